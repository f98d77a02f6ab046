/*
 * Keeps, per instrument, an ordered list of the texts it is held under, so that the newest is read
 * off the end. hold adds or moves a text there, and release removes one and returns the text now
 * last.
 */
#include "providers/ibkr_symbol_texts.hpp"

#include "common/text.hpp"

#include <iterator>

namespace tickwell::providers {

void SymbolTextHolds::hold(const std::string& key, const std::string& text) {
    Texts& texts = _holds[key];
    const std::string client_key = text::unicode_key(text);
    // A text held again moves to the end: it is the most recent one.
    texts.erase(client_key);
    texts.insert_or_assign(client_key, text);
}

std::vector<std::string> SymbolTextHolds::texts(const std::string& key) const {
    std::vector<std::string> held;
    if (const auto entry = _holds.find(key); entry != _holds.end()) {
        for (const auto& [client_key, text] : entry->second) held.push_back(text);
    }
    return held;
}

std::optional<std::string> SymbolTextHolds::release(const std::string& key,
                                                    const std::string& text) {
    const auto entry = _holds.find(key);
    if (entry == _holds.end()) return std::nullopt;
    Texts& texts = entry->second;
    texts.erase(text::unicode_key(text));
    // The empty record must go, since held() tests only for the key, not for texts under it.
    if (texts.empty()) {
        _holds.erase(entry);
        return std::nullopt;
    }
    return std::prev(texts.end())->second;
}

}  // namespace tickwell::providers
