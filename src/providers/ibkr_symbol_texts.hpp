#pragma once

#include "common/ordered_map.hpp"

#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace tickwell::providers {

struct IBKRProviderTestAccess;

// The symbol texts under which an instrument is held, per instrument key. Texts are compared
// by their client key (trimmed, upper-cased), the way the streaming server counts its holds;
// each keeps the exact text of its latest subscribe, most recently subscribed last. A text is
// held from its subscribe, whatever that subscribe's outcome, until it is released: the caller
// releases every text it subscribed once nobody holds it.
class SymbolTextHolds {
public:
    // Records `text` for the instrument as its most recent text.
    void hold(const std::string& key, const std::string& text);

    // Drops `text`. Returns the exact text of the most recent remaining hold, or absent when
    // no text holds the instrument any more (the instrument's record is then gone).
    std::optional<std::string> release(const std::string& key, const std::string& text);

    bool held(const std::string& key) const { return _holds.contains(key); }

    // The exact texts that hold the instrument, the most recently subscribed last.
    std::vector<std::string> texts(const std::string& key) const;

private:
    friend struct IBKRProviderTestAccess;

    // Client key to exact text.
    using Texts = OrderedMap<std::string, std::string>;

    std::unordered_map<std::string, Texts> _holds;
};

}  // namespace tickwell::providers
