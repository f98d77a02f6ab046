/*
 * Walks the text of a server frame once, from left to right, and hands the stamped numbers of each
 * symbol to a visitor without building a document. scan_market_frame drives a Cursor over the
 * top-level object, skips members whose key starts with '_' and passes the others to scan_fields,
 * which stores the values that slot_of finds a place for. The Cursor holds the only position, and
 * a false from a step ends the scan. Strings come out as views into the frame's text, so they last
 * no longer than that text.
 */
#include "frame_scanner.hpp"

#include <charconv>
#include <cstddef>

namespace tickwell::load {

namespace {

// A cursor over the frame's text. Every step returns false on text it does not expect.
class Cursor {
public:
    explicit Cursor(std::string_view text) : _text(text) {}

    bool at_end() {
        _skip_space();
        return _pos == _text.size();
    }

    // Moves past `c` only when it is next, so callers can use it to try an alternative, such as an
    // empty object, and go on when it fails.
    bool take(char c) {
        _skip_space();
        if (_pos < _text.size() && _text[_pos] == c) {
            ++_pos;
            return true;
        }
        return false;
    }

    // A string's raw text between the quotes; escapes are left as they are.
    bool string(std::string_view& out) {
        if (!take('"')) return false;
        const std::size_t start = _pos;
        while (_pos < _text.size() && _text[_pos] != '"') _pos += _text[_pos] == '\\' ? 2U : 1U;
        // An escape advances two characters, so a backslash at the very end leaves `_pos` one
        // beyond the size; hence >= and not ==.
        if (_pos >= _text.size()) return false;
        out = _text.substr(start, _pos - start);
        ++_pos;
        return true;
    }

    // A scalar: its number, or NaN for null, true, false or a string.
    bool scalar(double& out) {
        _skip_space();
        // NaN is set first because the string and word branches return without writing `out`.
        out = StampedQuote::nan();
        if (_pos >= _text.size()) return false;
        std::string_view ignored;
        if (_text[_pos] == '"') return string(ignored);
        for (const std::string_view word : {"null", "true", "false"}) {
            if (_text.substr(_pos, word.size()) == word) {
                _pos += word.size();
                return true;
            }
        }
        const char* end = _text.data() + _text.size();
        const auto [ptr, error] = std::from_chars(_text.data() + _pos, end, out);
        if (error != std::errc()) return false;
        // Continues right after the number. In "1.5}" the conversion stops at the brace, which the
        // caller then takes.
        _pos = static_cast<std::size_t>(ptr - _text.data());
        return true;
    }

    // Any value, nested or not.
    bool skip_value() {
        // Calls itself for each nested value, so the stack depth follows the nesting of the text.
        _skip_space();
        if (_pos >= _text.size()) return false;
        const char open = _text[_pos];
        if (open != '{' && open != '[') {
            double ignored = 0;
            return scalar(ignored);
        }
        const char close = open == '{' ? '}' : ']';
        ++_pos;
        if (take(close)) return true;
        do {
            std::string_view key;
            // Object members need a key and a colon before the value; array elements go straight
            // to the value.
            if (open == '{' && !(string(key) && take(':'))) return false;
            if (!skip_value()) return false;
        } while (take(','));
        return take(close);
    }

private:
    void _skip_space() {
        while (_pos < _text.size() && (_text[_pos] == ' ' || _text[_pos] == '\n' ||
                                       _text[_pos] == '\r' || _text[_pos] == '\t')) {
            ++_pos;
        }
    }

    std::string_view _text;
    std::size_t _pos = 0;
};

// Where a field of the member goes: the sequence or the stamp of a side, or nowhere.
double* slot_of(std::string_view field, StampedQuote& quote) {
    // Both tables are in the order of StampedQuote's arrays, since `side` indexes all of them.
    // "bidlots" goes to stamp_micros[0], while "bidsize" matches neither table and gets no slot.
    static constexpr std::string_view kSeq[] = {"bid", "ask", "last"};
    static constexpr std::string_view kStamp[] = {"bidlots", "asklots", "lastlots"};
    for (std::size_t side = 0; side < StampedQuote::kSides; ++side) {
        if (field == kSeq[side]) return &quote.seq[side];
        if (field == kStamp[side]) return &quote.stamp_micros[side];
    }
    return nullptr;
}

bool scan_fields(Cursor& cursor, StampedQuote& quote) {
    if (!cursor.take('{')) return false;
    if (cursor.take('}')) return true;
    do {
        std::string_view field;
        double value = 0;
        if (!(cursor.string(field) && cursor.take(':') && cursor.scalar(value))) return false;
        // A field without a slot has still been parsed, so a malformed value fails the frame
        // whatever its name. When a field repeats, the last value stays.
        if (double* slot = slot_of(field, quote)) *slot = value;
    } while (cursor.take(','));
    return cursor.take('}');
}

}  // namespace

bool scan_market_frame(std::string_view text, const QuoteVisitor& visit) {
    Cursor cursor(text);
    if (!cursor.take('{')) return false;
    if (cursor.take('}')) return cursor.at_end();
    do {
        std::string_view key;
        if (!(cursor.string(key) && cursor.take(':'))) return false;
        if (!key.empty() && key.front() == '_') {
            if (!cursor.skip_value()) return false;
            // In a do-while, continue jumps to the condition, so the comma after the skipped
            // member is still taken.
            continue;
        }
        StampedQuote quote;
        if (!scan_fields(cursor, quote)) return false;
        // Runs only after the member's closing brace, so a visitor gets no half-read quote. `key`
        // points into `text` and must be copied to be kept.
        visit(key, quote);
    } while (cursor.take(','));
    return cursor.take('}') && cursor.at_end();
}

}  // namespace tickwell::load
