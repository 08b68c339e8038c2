// Whether a stored line is one complete JSON object in valid UTF-8 (utf8_rules.h): the check the upload
// plug-in makes of every line before it sends it.
#ifndef NOX_JSON_LINE_H
#define NOX_JSON_LINE_H

#include <stddef.h>

#include <string>

namespace nox {

// Whether text[0..len) is one complete JSON object (the grammar of RFC 8259) in valid UTF-8, blanks around
// it allowed; else false with *why saying what is wrong and at which byte. Allocates nothing but its
// nesting stack.
bool json_object_line(const char *text, size_t len, std::string *why);

// Where, in a line that is not an object, a whole object begins that runs to the line's end: what is left
// when a crash cut a line off and the next line was written right after it. 0 when there is none.
size_t whole_object_after_torn_start(const char *text, size_t len);

}  // namespace nox

#endif
