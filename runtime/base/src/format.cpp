// Bounded formatting with the agent's extra conversions. Callers write Windows-style sizes (%I64u,
// %I32d, %Iu); each conversion is rewritten into the platform's own (PRIu64, ...) and the C library
// formats the result, so flags, width and precision keep their C meaning on every OS.

#include <inttypes.h>
#include <limits.h>
#include <stdarg.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>

#include <string>
#include <vector>

#include "base_internal.h"
#include "wyr_runtime.h"

namespace wyr {
namespace {

enum class Size { kNone, kI64, kI32, kIptr, kHH, kH, kL, kLL, kJ, kZ, kT, kLongDouble };

bool is_flag(char c) {
    return c == '-' || c == '+' || c == ' ' || c == '#' || c == '0';
}
bool is_digit(char c) {
    return c >= '0' && c <= '9';
}
bool is_int_conv(char c) {
    return c == 'd' || c == 'i' || c == 'u' || c == 'o' || c == 'x' || c == 'X';
}
bool is_float_conv(char c) {
    return c == 'f' || c == 'F' || c == 'e' || c == 'E' || c == 'g' || c == 'G' || c == 'a' || c == 'A';
}

// The platform's conversion for one of our sized integers, e.g. PRIu64 for 'u' at 64 bits.
const char *sized_conversion(Size size, char conv) {
    switch (size) {
        case Size::kI64:
            switch (conv) {
                case 'd':
                    return PRId64;
                case 'i':
                    return PRIi64;
                case 'u':
                    return PRIu64;
                case 'o':
                    return PRIo64;
                case 'x':
                    return PRIx64;
                default:
                    return PRIX64;
            }
        case Size::kI32:
            switch (conv) {
                case 'd':
                    return PRId32;
                case 'i':
                    return PRIi32;
                case 'u':
                    return PRIu32;
                case 'o':
                    return PRIo32;
                case 'x':
                    return PRIx32;
                default:
                    return PRIX32;
            }
        default:
            switch (conv) {
                case 'd':
                    return PRIdPTR;
                case 'i':
                    return PRIiPTR;
                case 'u':
                    return PRIuPTR;
                case 'o':
                    return PRIoPTR;
                case 'x':
                    return PRIxPTR;
                default:
                    return PRIXPTR;
            }
    }
}

const char *size_text(Size size) {
    switch (size) {
        case Size::kHH:
            return "hh";
        case Size::kH:
            return "h";
        case Size::kL:
            return "l";
        case Size::kLL:
            return "ll";
        case Size::kJ:
            return "j";
        case Size::kZ:
            return "z";
        case Size::kT:
            return "t";
        case Size::kLongDouble:
            return "L";
        default:
            return "";
    }
}

// Whether a length modifier and a conversion make a pair the C library defines.
bool valid_pair(Size size, char conv) {
    if (is_int_conv(conv)) return size != Size::kLongDouble;
    if (size == Size::kI64 || size == Size::kI32 || size == Size::kIptr) return false;
    if (conv == 'c' || conv == 's') return size == Size::kNone || size == Size::kL;
    if (conv == 'p') return size == Size::kNone;
    if (is_float_conv(conv)) return size == Size::kNone || size == Size::kL || size == Size::kLongDouble;
    return false;  // %n (writes through an argument) and anything unknown
}

// The rest of a format from `p` on as literal text: every '%' doubled.
void append_literal(const char *p, std::string &out) {
    for (; *p != '\0'; ++p) {
        out += *p;
        if (*p == '%') out += '%';
    }
}

// Whether translate_format would change `fmt`: a Windows-style size (%I64u, %I32d, %Iu) to rewrite, or a
// conversion the C library must not see (%n, an unknown letter, an unfinished conversion), which
// translation turns into literal text. Reads the format the way translate_format does, never past its
// terminator, and allocates nothing.
bool needs_translation(const char *fmt) {
    const char *p = fmt;
    while (*p != '\0') {
        if (*p++ != '%') continue;
        if (*p == '%') {
            ++p;
            continue;
        }
        while (is_flag(*p)) ++p;
        if (*p == '*') {
            ++p;
        } else {
            while (is_digit(*p)) ++p;
        }
        if (*p == '.') {
            ++p;
            if (*p == '*') {
                ++p;
            } else {
                while (is_digit(*p)) ++p;
            }
        }
        Size size = Size::kNone;
        if (p[0] == 'I') return true;
        if (p[0] == 'h') {
            size = p[1] == 'h' ? Size::kHH : Size::kH;
            p += size == Size::kHH ? 2 : 1;
        } else if (p[0] == 'l') {
            size = p[1] == 'l' ? Size::kLL : Size::kL;
            p += size == Size::kLL ? 2 : 1;
        } else if (p[0] == 'j' || p[0] == 'z' || p[0] == 't' || p[0] == 'L') {
            size = p[0] == 'j'   ? Size::kJ
                   : p[0] == 'z' ? Size::kZ
                   : p[0] == 't' ? Size::kT
                                 : Size::kLongDouble;
            p += 1;
        }
        if (*p == '\0' || !valid_pair(size, *p)) return true;
        ++p;
    }
    return false;
}

constexpr size_t kMaxGuess = 64u * 1024 * 1024;  // what a guess may allocate ahead of the real length

}  // namespace

struct Conversion {
    Size size = Size::kNone;
    char conv = 0;
    bool star_width = false;
    bool star_precision = false;
    size_t width = 0;     // written in the format; 0 when absent
    long precision = -1;  // written in the format; -1 when absent
};

namespace {

// Saturating: a silly width must not overflow the guess below (the C library refuses it anyway).
template <typename T>
void add_digit(T &value, char digit, std::string &out) {
    out += digit;
    if (value < 100000000) value = static_cast<T>(value * 10 + (digit - '0'));
}

size_t bounded_strlen(const char *s, long precision) {
    if (precision < 0) return strlen(s);
    // memchr stops at the first match, so it reads no further than the terminator or the precision.
    const void *end = memchr(s, '\0', static_cast<size_t>(precision));
    return end != nullptr ? static_cast<size_t>(static_cast<const char *>(end) - s)
                          : static_cast<size_t>(precision);
}

size_t bounded_wcslen(const wchar_t *s, long precision) {
    size_t n = 0;
    while ((precision < 0 || n < static_cast<size_t>(precision)) && s[n] != L'\0') ++n;
    return n;
}

// An upper bound of the formatted length, reading each argument as its conversion says (texts are
// measured, within their precision: "%.*s" may point at text without a terminator).
size_t estimate_length(const std::string &translated, const std::vector<Conversion> &conversions,
                       va_list ap) {
    size_t total = translated.size();
    for (const Conversion &c : conversions) {
        size_t width = c.width;
        long precision = c.precision;
        if (c.star_width) {
            const int w = va_arg(ap, int);
            width = w < 0 ? static_cast<size_t>(-static_cast<long>(w)) : static_cast<size_t>(w);
        }
        if (c.star_precision) {
            const int p = va_arg(ap, int);
            precision = p < 0 ? -1 : p;
        }
        const size_t digits = precision > 0 ? static_cast<size_t>(precision) : 0;
        size_t body = 0;
        if (c.conv == 's' && c.size == Size::kL) {
            const wchar_t *w = va_arg(ap, const wchar_t *);
            body = w != nullptr ? bounded_wcslen(w, precision) * MB_LEN_MAX : 8;
        } else if (c.conv == 's') {
            const char *text = va_arg(ap, const char *);
            body = text != nullptr ? bounded_strlen(text, precision) : 8;
        } else if (c.conv == 'c' && c.size == Size::kL) {
            (void)va_arg(ap, int);  // wint_t as passed: promoted to int where it is narrower
            body = MB_LEN_MAX;
        } else if (c.conv == 'c') {
            (void)va_arg(ap, int);
            body = 1;
        } else if (c.conv == 'p') {
            (void)va_arg(ap, void *);
            body = 4 + 2 * sizeof(void *);
        } else if (is_float_conv(c.conv)) {
            if (c.size == Size::kLongDouble) {
                (void)va_arg(ap, long double);
                body = 5000 + digits;  // %Lf of the largest long double
            } else {
                (void)va_arg(ap, double);
                body = 330 + digits;  // %f of the largest double
            }
        } else {
            switch (c.size) {
                case Size::kL:
                    (void)va_arg(ap, unsigned long);
                    break;
                case Size::kLL:
                    (void)va_arg(ap, unsigned long long);
                    break;
                case Size::kJ:
                    (void)va_arg(ap, uintmax_t);
                    break;
                case Size::kZ:
                    (void)va_arg(ap, size_t);
                    break;
                case Size::kT:
                    (void)va_arg(ap, ptrdiff_t);
                    break;
                case Size::kI64:
                    (void)va_arg(ap, uint64_t);
                    break;
                case Size::kI32:
                    (void)va_arg(ap, uint32_t);
                    break;
                case Size::kIptr:
                    (void)va_arg(ap, uintptr_t);
                    break;
                default:
                    (void)va_arg(ap, unsigned int);
                    break;
            }
            body = 32 + digits;  // 22 octal digits of 64 bits, sign or prefix, and the precision's zeros
        }
        total += body > width ? body : width;
        if (total > kMaxGuess) return kMaxGuess;
    }
    return total;
}

}  // namespace

void translate_format(const char *fmt, std::string &out, std::vector<Conversion> *conversions) {
    out.clear();
    out.reserve(strlen(fmt) + 16);
    if (conversions != nullptr) conversions->clear();
    const char *p = fmt;
    while (*p != '\0') {
        if (*p != '%') {
            out += *p++;
            continue;
        }
        const char *conv_start = p++;
        if (*p == '%') {
            out += "%%";
            ++p;
            continue;
        }
        Conversion c;
        const size_t out_start = out.size();
        out += '%';
        while (*p != '\0' && is_flag(*p)) out += *p++;
        if (*p == '*') {
            c.star_width = true;
            out += *p++;
        } else {
            while (is_digit(*p)) add_digit(c.width, *p++, out);
        }
        if (*p == '.') {
            out += *p++;
            c.precision = 0;
            if (*p == '*') {
                c.star_precision = true;
                out += *p++;
            } else {
                while (is_digit(*p)) add_digit(c.precision, *p++, out);
            }
        }
        // Each look-ahead below reads a character only after the one before it was found not to be
        // the terminator, so an unfinished conversion never reads past the format.
        if (p[0] == 'I') {
            if (p[1] == '6' && p[2] == '4') {
                c.size = Size::kI64;
                p += 3;
            } else if (p[1] == '3' && p[2] == '2') {
                c.size = Size::kI32;
                p += 3;
            } else {
                c.size = Size::kIptr;
                p += 1;
            }
        } else if (p[0] == 'h') {
            c.size = p[1] == 'h' ? Size::kHH : Size::kH;
            p += c.size == Size::kHH ? 2 : 1;
        } else if (p[0] == 'l') {
            c.size = p[1] == 'l' ? Size::kLL : Size::kL;
            p += c.size == Size::kLL ? 2 : 1;
        } else if (p[0] == 'j' || p[0] == 'z' || p[0] == 't' || p[0] == 'L') {
            c.size = p[0] == 'j'   ? Size::kJ
                     : p[0] == 'z' ? Size::kZ
                     : p[0] == 't' ? Size::kT
                                   : Size::kLongDouble;
            p += 1;
        }
        c.conv = *p;
        if (c.conv == '\0' || !valid_pair(c.size, c.conv)) {
            out.resize(out_start);
            append_literal(conv_start, out);
            return;
        }
        ++p;
        if (c.size == Size::kI64 || c.size == Size::kI32 || c.size == Size::kIptr) {
            out += sized_conversion(c.size, c.conv);
        } else {
            out += size_text(c.size);
            out += c.conv;
        }
        if (conversions != nullptr) conversions->push_back(c);
    }
}

bool format_append(const char *fmt, va_list ap, std::string &out) {
    std::string translated;
    std::vector<Conversion> conversions;
    translate_format(fmt, translated, &conversions);

    va_list args;
    va_copy(args, ap);
    const size_t guess = estimate_length(translated, conversions, args);
    va_end(args);

    const size_t base = out.size();
    char small[512];
    if (guess < sizeof small) {
        va_copy(args, ap);
        const int n = vsnprintf(small, sizeof small, translated.c_str(), args);
        va_end(args);
        if (n < 0) return false;
        if (static_cast<size_t>(n) < sizeof small) {
            out.append(small, static_cast<size_t>(n));
            return true;
        }
    }
    // Room for the whole text on the first try: the C library's counting pass (a null or short buffer)
    // costs many times a plain formatting pass on long texts.
    size_t room = guess < sizeof small ? sizeof small * 2 : guess;
    for (int attempt = 0; attempt < 2; ++attempt) {
        out.resize(base + room);
        va_copy(args, ap);
        // Writing the terminator over out[base + room] is allowed: the string already holds one there.
        const int n = vsnprintf(&out[base], room + 1, translated.c_str(), args);
        va_end(args);
        if (n < 0) break;
        if (static_cast<size_t>(n) <= room) {
            out.resize(base + static_cast<size_t>(n));
            return true;
        }
        room = static_cast<size_t>(n);
    }
    out.resize(base);
    return false;
}

}  // namespace wyr

extern "C" int wyr_vsnprintf(char *buf, size_t size, const char *fmt, va_list ap) {
    if (buf == nullptr || fmt == nullptr || size == 0) return -1;
    try {
        // Most formats have nothing to translate: the C library takes them as they are, with no copy.
        std::string translated;
        const bool translate = wyr::needs_translation(fmt);
        if (translate) wyr::translate_format(fmt, translated, nullptr);
        const int n = vsnprintf(buf, size, translate ? translated.c_str() : fmt, ap);
        if (n < 0) {
            buf[0] = '\0';
            return -1;
        }
        // Some C libraries leave a truncated result unterminated; terminate it here in every case.
        const size_t stored = static_cast<size_t>(n) < size ? static_cast<size_t>(n) : size - 1;
        buf[stored] = '\0';
        return static_cast<int>(stored);
    } catch (...) {
        buf[0] = '\0';
        return -1;
    }
}

extern "C" int str_snprintf(char *buf, size_t size, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    const int n = wyr_vsnprintf(buf, size, fmt, ap);
    va_end(ap);
    return n;
}

extern "C" char *wyr_vasprintf(const char *fmt, va_list ap) {
    if (fmt == nullptr) return nullptr;
    try {
        std::string text;
        if (!wyr::format_append(fmt, ap, text)) return nullptr;
        char *copy = static_cast<char *>(malloc(text.size() + 1));
        if (copy != nullptr) memcpy(copy, text.c_str(), text.size() + 1);
        return copy;
    } catch (...) {
        return nullptr;
    }
}
