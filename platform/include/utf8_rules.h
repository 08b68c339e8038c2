// The one set of UTF-8 rules of the agent's programs: well-formed sequences only (no overlong forms, no
// UTF-16 surrogates, nothing above U+10FFFF, no sequence cut short). The asset library repairs host texts
// with it and the upload plug-in checks stored lines with it, so that what one hands out the other takes.
#ifndef NOX_UTF8_RULES_H
#define NOX_UTF8_RULES_H

#include <stddef.h>

namespace nox {

// The length (1 to 4) of the well-formed sequence at the start of p[0..n) (n >= 1), or 0 when there is
// none. On 0, *bad_len (>= 1) is the length of its maximal ill-formed subpart: the lead byte and the
// continuation bytes that could still have belonged to a well-formed sequence.
size_t utf8_sequence(const unsigned char *p, size_t n, size_t *bad_len);

}  // namespace nox

#endif
