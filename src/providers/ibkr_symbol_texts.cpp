#include "providers/ibkr_symbol_texts.hpp"

#include "common/text.hpp"

#include <iterator>

namespace tickwell::providers {

std::uint64_t SymbolTextHolds::hold(const std::string& key, const std::string& text) {
    Texts& texts = _holds[key];
    const std::string client_key = text::unicode_key(text);
    // A text held again gets a new token, so that an earlier request's undo leaves it alone.
    const bool was_held = texts.erase(client_key);
    const std::uint64_t token = ++_next_token;
    texts.insert_or_assign(client_key, Hold{text, token});
    return was_held ? 0 : token;
}

void SymbolTextHolds::undo(const std::string& key, const std::string& text, std::uint64_t token) {
    const auto entry = _holds.find(key);
    if (token == 0 || entry == _holds.end()) return;
    Texts& texts = entry->second;
    const auto held = texts.find(text::unicode_key(text));
    if (held == texts.end() || held->second.token != token) return;
    texts.erase(held);
    if (texts.empty()) _holds.erase(entry);
}

std::optional<std::string> SymbolTextHolds::release(const std::string& key,
                                                    const std::string& text) {
    const auto entry = _holds.find(key);
    if (entry == _holds.end()) return std::nullopt;
    Texts& texts = entry->second;
    texts.erase(text::unicode_key(text));
    if (texts.empty()) {
        _holds.erase(entry);
        return std::nullopt;
    }
    return std::prev(texts.end())->second.text;
}

}  // namespace tickwell::providers
