#pragma once

#include "common/ordered_map.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>

namespace tickwell::providers {

// The symbol texts under which an instrument is held, per instrument key. Texts are compared
// by their client key (trimmed, upper-cased), the way the streaming server counts its holds;
// each keeps the exact text of its latest subscribe, most recently subscribed last.
class SymbolTextHolds {
public:
    // Records `text` for the instrument as its most recent text. Returns the token of a new
    // hold, or 0 when the text was held already.
    std::uint64_t hold(const std::string& key, const std::string& text);

    // Takes back the hold that `hold` returned `token` for, unless the text was released and
    // held anew since.
    void undo(const std::string& key, const std::string& text, std::uint64_t token);

    // Drops `text`. Returns the exact text of the most recent remaining hold, or absent when
    // no text holds the instrument any more (the instrument's record is then gone).
    std::optional<std::string> release(const std::string& key, const std::string& text);

    bool held(const std::string& key) const { return _holds.contains(key); }

private:
    struct Hold {
        std::string text;
        std::uint64_t token = 0;
    };
    using Texts = OrderedMap<std::string, Hold>;

    std::unordered_map<std::string, Texts> _holds;
    std::uint64_t _next_token = 0;
};

}  // namespace tickwell::providers
