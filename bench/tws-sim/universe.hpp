#pragma once

#include "tws/contract.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace tickwell::sim {

// One instrument the simulated workstation knows.
struct SimInstrument {
    std::string label;       // the symbol text a spreadsheet client types for it
    tws::Contract contract;  // as contract details describe it
    double base_price = 0;   // its close, open, high and low are drawn around this
};

// The generated instruments: stocks T0000, T0001, ... (SMART, USD, primary NASDAQ), a call
// on T0000, an ES future and the crypto pair BTC/USD on PAXOS. Contract ids: stock i has
// 100000 + i, the option 200001, the future 300001, the pair 400001.
class Universe {
public:
    explicit Universe(int stocks);

    const std::vector<SimInstrument>& instruments() const noexcept { return _instruments; }

    // The index of the instrument a request names: by contract id when it carries one, else
    // by security type, symbol, expiry (a future's month or day, an option's day), strike and
    // right, exchange and currency (empty ones match). Nothing when it names none.
    std::optional<std::size_t> find(const tws::Contract& requested) const;

    // The contract a reply for `requested` describes: the instrument's, with the exchange
    // asked for when one was (a SMART request stays SMART).
    tws::Contract answer(std::size_t index, const tws::Contract& requested) const;

private:
    bool _matches(const SimInstrument& instrument, const tws::Contract& requested) const;

    std::vector<SimInstrument> _instruments;
    std::unordered_map<int, std::size_t> _by_con_id;
    std::unordered_multimap<std::string, std::size_t> _by_symbol;
};

}  // namespace tickwell::sim
