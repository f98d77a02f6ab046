#include "frame_scanner.hpp"

#include <charconv>
#include <cstddef>

namespace tickwell::load {

namespace {

// A cursor over the frame's text. Every step returns false on text it does not expect.
class Cursor {
public:
    explicit Cursor(std::string_view text) : text_(text) {}

    bool at_end() {
        skip_space();
        return pos_ == text_.size();
    }

    bool take(char c) {
        skip_space();
        if (pos_ < text_.size() && text_[pos_] == c) {
            ++pos_;
            return true;
        }
        return false;
    }

    // A string's raw text between the quotes; escapes are left as they are.
    bool string(std::string_view& out) {
        if (!take('"')) return false;
        const std::size_t start = pos_;
        while (pos_ < text_.size() && text_[pos_] != '"') pos_ += text_[pos_] == '\\' ? 2U : 1U;
        if (pos_ >= text_.size()) return false;
        out = text_.substr(start, pos_ - start);
        ++pos_;
        return true;
    }

    // A scalar: its number, or NaN for null, true, false or a string.
    bool scalar(double& out) {
        skip_space();
        out = StampedQuote::nan();
        if (pos_ >= text_.size()) return false;
        std::string_view ignored;
        if (text_[pos_] == '"') return string(ignored);
        for (const std::string_view word : {"null", "true", "false"}) {
            if (text_.substr(pos_, word.size()) == word) {
                pos_ += word.size();
                return true;
            }
        }
        const char* end = text_.data() + text_.size();
        const auto [ptr, error] = std::from_chars(text_.data() + pos_, end, out);
        if (error != std::errc()) return false;
        pos_ = static_cast<std::size_t>(ptr - text_.data());
        return true;
    }

    // Any value, nested or not.
    bool skip_value() {
        skip_space();
        if (pos_ >= text_.size()) return false;
        const char open = text_[pos_];
        if (open != '{' && open != '[') {
            double ignored = 0;
            return scalar(ignored);
        }
        const char close = open == '{' ? '}' : ']';
        ++pos_;
        if (take(close)) return true;
        do {
            std::string_view key;
            if (open == '{' && !(string(key) && take(':'))) return false;
            if (!skip_value()) return false;
        } while (take(','));
        return take(close);
    }

private:
    void skip_space() {
        while (pos_ < text_.size() &&
               (text_[pos_] == ' ' || text_[pos_] == '\n' || text_[pos_] == '\r' || text_[pos_] == '\t')) {
            ++pos_;
        }
    }

    std::string_view text_;
    std::size_t pos_ = 0;
};

// Where a field of the member goes: the sequence or the stamp of a side, or nowhere.
double* slot_of(std::string_view field, StampedQuote& quote) {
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
            continue;
        }
        StampedQuote quote;
        if (!scan_fields(cursor, quote)) return false;
        visit(key, quote);
    } while (cursor.take(','));
    return cursor.take('}') && cursor.at_end();
}

}  // namespace tickwell::load
