/*
 * Explains missing crypto quotes by putting a readable text where a bid or ask would stand.
 * _with_crypto_quote_diagnostics decides whether a record qualifies and changes it in place,
 * taking the wording from _crypto_quote_message.
 */
#include "providers/ibkr_crypto_quotes.hpp"

#include "providers/symbols.hpp"

namespace tickwell::providers {

std::string detail::_crypto_quote_message(const tws::Contract* contract,
                                          std::optional<std::string_view> side, bool feed_error) {
    std::string message = "#VALUE! No ";
    // An absent side equals neither literal and so ends in the BID/ASK branch.
    if (side == "bid") {
        message += "BID";
    } else if (side == "ask") {
        message += "ASK";
    } else {
        message += "BID/ASK";
    }
    if (feed_error) message += " depth";
    const std::string venue = _clean_symbol_text(
        contract == nullptr ? std::nullopt : std::optional<std::string_view>(contract->exchange));
    if (!venue.empty()) message += " (" + venue + ")";
    return message;
}

Json& detail::_with_crypto_quote_diagnostics(const tws::Ticker& ticker, Json& fields) {
    const tws::Contract* contract = ticker.contract.get();
    if (contract == nullptr || contract->secType != tws::sec_type::CRYPTO) return fields;
    bool has_activity = false;
    for (const char* key : {"last", "close", "open", "high", "low"}) {
        const auto value = fields.find(key);
        has_activity = has_activity || (value != fields.end() && !value->is_null());
    }
    // Without any trade value the record is returned untouched, so its missing quotes stay null or
    // absent.
    if (!has_activity) return fields;
    for (const char* side : {"bid", "ask"}) {
        // Indexing adds an absent side as null, so absent and null sides both get the text; an
        // existing quote is kept.
        Json& value = fields[side];
        if (value.is_null()) value = _crypto_quote_message(contract, side);
    }
    return fields;
}

}  // namespace tickwell::providers
