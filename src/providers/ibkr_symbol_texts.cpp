#include "providers/ibkr_symbol_texts.hpp"

#include "common/text.hpp"

#include <iterator>

namespace tickwell::providers {

std::uint64_t SymbolTextHolds::hold(const std::string& key, const std::string& text) {
    Texts& texts = holds_[key];
    const std::string client_key = text::unicode_key(text);
    // A text held again gets a new token, so that an earlier request's undo leaves it alone.
    const bool was_held = texts.erase(client_key);
    const std::uint64_t token = ++next_token_;
    texts.insert_or_assign(client_key, Hold{text, token});
    return was_held ? 0 : token;
}

void SymbolTextHolds::undo(const std::string& key, const std::string& text, std::uint64_t token) {
    const auto entry = holds_.find(key);
    if (token == 0 || entry == holds_.end()) return;
    Texts& texts = entry->second;
    const auto held = texts.find(text::unicode_key(text));
    if (held == texts.end() || held->second.token != token) return;
    texts.erase(held);
    if (texts.empty()) holds_.erase(entry);
}

std::optional<std::string> SymbolTextHolds::release(const std::string& key,
                                                    const std::string& text) {
    const auto entry = holds_.find(key);
    if (entry == holds_.end()) return std::nullopt;
    Texts& texts = entry->second;
    texts.erase(text::unicode_key(text));
    if (texts.empty()) {
        holds_.erase(entry);
        return std::nullopt;
    }
    return std::prev(texts.end())->second.text;
}

}  // namespace tickwell::providers
