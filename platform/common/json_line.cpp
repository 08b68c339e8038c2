// The stored line check (json_line.h): a JSON checker over the bytes as they are, with the UTF-8 rules of
// utf8_rules.h inside texts.

#include "json_line.h"

#include <string.h>

#include "utf8_rules.h"

namespace nox {
namespace {

// Bytes that stand for themselves inside a JSON text: printable ASCII but the quote and the backslash.
struct PlainTable {
    bool t[256];
    PlainTable() {
        for (int c = 0; c < 256; c++) t[c] = c >= 0x20 && c < 0x7f && c != '"' && c != '\\';
    }
};
const PlainTable kPlainTable;
const bool *const kPlain = kPlainTable.t;

// A JSON checker that allocates nothing but its nesting stack: the grammar of RFC 8259 and UTF-8 without
// overlong forms, surrogates or code points above U+10FFFF.
class LineChecker {
  public:
    LineChecker(const char *p, size_t n) : p_(reinterpret_cast<const unsigned char *>(p)), n_(n) {}

    bool check(std::string *why) {
        blanks();
        if (i_ >= n_ || p_[i_] != '{')
            return fail(why, i_ >= n_ ? "holds no JSON object" : "does not begin with {");
        std::string stack;  // '{' or '[' per open level
        for (;;) {
            // A value.
            blanks();
            if (i_ >= n_) return fail(why, "ends inside a value");
            const unsigned char c = p_[i_];
            if (c == '{' || c == '[') {
                i_++;
                blanks();
                if (i_ < n_ && p_[i_] == (c == '{' ? '}' : ']')) {
                    i_++;  // empty: a whole value
                } else {
                    stack.push_back(static_cast<char>(c));
                    if (c == '{' && !member_name()) return fail(why, what_);
                    continue;  // its first value
                }
            } else if (c == '"') {
                if (!string()) return fail(why, what_);
            } else if (c == '-' || (c >= '0' && c <= '9')) {
                if (!number()) return fail(why, what_);
            } else if (!literal("true") && !literal("false") && !literal("null")) {
                return fail(why, "holds something that is not a JSON value");
            }
            // After a value: a comma, or the end of its object or array.
            for (;;) {
                blanks();
                if (stack.empty()) {
                    if (i_ != n_) return fail(why, "has more after the end of its object");
                    return true;
                }
                if (i_ >= n_) return fail(why, "ends before its object is closed (cut off)");
                const char open = stack.back();
                if (p_[i_] == ',') {
                    i_++;
                    if (open == '{' && !member_name()) return fail(why, what_);
                    break;
                }
                if (p_[i_] == (open == '{' ? '}' : ']')) {
                    i_++;
                    stack.pop_back();
                    continue;
                }
                return fail(why,
                            open == '{' ? "misses a , or } in an object" : "misses a , or ] in an array");
            }
        }
    }

  private:
    bool fail(std::string *why, const char *what) {
        *why = std::string(what) + " at byte " + std::to_string(i_);
        return false;
    }
    void blanks() {
        while (i_ < n_ && (p_[i_] == ' ' || p_[i_] == '\t' || p_[i_] == '\r' || p_[i_] == '\n')) i_++;
    }
    bool literal(const char *word) {
        const size_t len = strlen(word);
        if (n_ - i_ < len || memcmp(p_ + i_, word, len) != 0) return false;
        i_ += len;
        return true;
    }
    // "name" and ':' of an object member.
    bool member_name() {
        blanks();
        if (i_ >= n_ || p_[i_] != '"') {
            what_ = "misses a member name in an object";
            return false;
        }
        if (!string()) return false;
        blanks();
        if (i_ >= n_ || p_[i_] != ':') {
            what_ = "misses a : after a member name";
            return false;
        }
        i_++;
        return true;
    }
    bool number() {
        auto digits = [&] {
            const size_t from = i_;
            while (i_ < n_ && p_[i_] >= '0' && p_[i_] <= '9') i_++;
            return i_ > from;
        };
        what_ = "holds a malformed number";
        if (p_[i_] == '-') i_++;
        if (i_ < n_ && p_[i_] == '0') {
            i_++;
        } else if (!digits()) {
            return false;
        }
        if (i_ < n_ && p_[i_] == '.') {
            i_++;
            if (!digits()) return false;
        }
        if (i_ < n_ && (p_[i_] == 'e' || p_[i_] == 'E')) {
            i_++;
            if (i_ < n_ && (p_[i_] == '+' || p_[i_] == '-')) i_++;
            if (!digits()) return false;
        }
        return true;
    }
    static bool hex(unsigned char c) {
        return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'f');
    }
    bool string() {
        i_++;  // the opening quote
        while (i_ < n_) {
            // Most of a line is text of plain printable ASCII: skipped a byte at a time without branches.
            while (i_ < n_ && kPlain[p_[i_]]) i_++;
            if (i_ >= n_) break;
            const unsigned char c = p_[i_];
            if (c == '"') {
                i_++;
                return true;
            }
            if (c < 0x20) {
                what_ = "holds a control character in a text";
                return false;
            }
            if (c == '\\') {
                if (i_ + 1 >= n_) break;
                const unsigned char e = p_[i_ + 1];
                if (e == 'u') {
                    if (n_ - i_ < 6 || !hex(p_[i_ + 2]) || !hex(p_[i_ + 3]) || !hex(p_[i_ + 4]) ||
                        !hex(p_[i_ + 5])) {
                        what_ = "holds a malformed \\u escape";
                        return false;
                    }
                    i_ += 6;
                    continue;
                }
                if (strchr("\"\\/bfnrt", e) == nullptr || e == 0) {
                    what_ = "holds an unknown escape in a text";
                    return false;
                }
                i_ += 2;
                continue;
            }
            if (c < 0x80) {
                i_++;
                continue;
            }
            size_t bad = 0;
            const size_t len = utf8_sequence(p_ + i_, n_ - i_, &bad);
            if (len == 0) {
                what_ = "is not valid UTF-8";
                return false;
            }
            i_ += len;
        }
        what_ = "ends inside a text (cut off)";
        return false;
    }

    const unsigned char *p_;
    size_t n_;
    size_t i_ = 0;
    const char *what_ = "";
};

}  // namespace

bool json_object_line(const char *text, size_t len, std::string *why) {
    return LineChecker(text, len).check(why);
}

size_t whole_object_after_torn_start(const char *p, size_t n) {
    int tries = 0;
    for (size_t at = 1; at < n && tries < 256; at++) {
        if (p[at] != '{') continue;
        tries++;
        std::string why;
        if (LineChecker(p + at, n - at).check(&why)) return at;
    }
    return 0;
}

}  // namespace nox
