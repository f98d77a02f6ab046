/*
 * Trims and upper-cases text into a key, using ICU only when a byte of 0x80 or above occurs. Other
 * text goes through trim_ascii and to_upper_ascii, with no conversion to UTF-16 and back.
 */
#include "common/text.hpp"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

namespace tickwell::text {

namespace {

bool is_plain_ascii(std::string_view s) noexcept {
    for (char c : s) {
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    }
    return true;
}

}  // namespace

std::string unicode_key(std::string_view s) {
    if (is_plain_ascii(s)) return to_upper_ascii(trim_ascii(s));

    // fromUTF8 reads each malformed sequence as U+FFFD.
    icu::UnicodeString wide =
        icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
    int32_t begin = 0;
    int32_t end = wide.length();
    while (begin < end && u_isUWhiteSpace(wide.char32At(begin))) begin = wide.moveIndex32(begin, 1);
    // Steps back by whole code points, since one may take two UTF-16 units.
    while (end > begin) {
        const int32_t last = wide.moveIndex32(end, -1);
        if (!u_isUWhiteSpace(wide.char32At(last))) break;
        end = last;
    }
    icu::UnicodeString trimmed(wide, begin, end - begin);
    // The root locale keeps the key independent of the user's language; Turkish rules would turn i
    // into a dotted capital.
    trimmed.toUpper(icu::Locale::getRoot());
    std::string out;
    trimmed.toUTF8String(out);
    return out;
}

}  // namespace tickwell::text
