// The symbol grammar: any text either parses into an instrument whose key and canonical
// symbol can be formed, or is refused with InvalidArgumentError (the text a client sees).
#include "common/errors.hpp"
#include "providers/symbols.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    try {
        const auto spec = tickwell::providers::detail::_spec_from_symbol(text);
        const auto again = tickwell::providers::InstrumentSpec::from_symbol(text);
        (void)spec.key();
        (void)spec.canonical_symbol();
        (void)spec.hash();
        (void)again.key();
    } catch (const tickwell::InvalidArgumentError&) {
        // refused with a message for the user
    }
    return 0;
}
