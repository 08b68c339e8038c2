// The UTF-8 rules (utf8_rules.h).

#include "utf8_rules.h"

namespace nox {

size_t utf8_sequence(const unsigned char *p, size_t n, size_t *bad_len) {
    const unsigned char b0 = p[0];
    *bad_len = 1;
    if (b0 < 0x80) return 1;
    size_t need = 0;
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 1;
    } else if (b0 == 0xE0) {
        need = 2;
        lo = 0xA0;  // below: overlong
    } else if (b0 == 0xED) {
        need = 2;
        hi = 0x9F;  // above: UTF-16 surrogates
    } else if (b0 >= 0xE1 && b0 <= 0xEF) {
        need = 2;
    } else if (b0 == 0xF0) {
        need = 3;
        lo = 0x90;  // below: overlong
    } else if (b0 >= 0xF1 && b0 <= 0xF3) {
        need = 3;
    } else if (b0 == 0xF4) {
        need = 3;
        hi = 0x8F;  // above: beyond U+10FFFF
    } else {
        return 0;  // 0x80..0xC1 and 0xF5..0xFF never start a sequence
    }
    for (size_t k = 1; k <= need; ++k) {
        if (k >= n) {
            *bad_len = k;  // cut short by the end of the text
            return 0;
        }
        const unsigned char b = p[k];
        const unsigned char min = k == 1 ? lo : 0x80;
        const unsigned char max = k == 1 ? hi : 0xBF;
        if (b < min || b > max) {
            *bad_len = k;
            return 0;
        }
    }
    return need + 1;
}

}  // namespace nox
