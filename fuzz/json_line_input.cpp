// One fuzz input for the outbox's line checker: the input is one stored line (its bytes, no line end).
//
// What must hold: a refusal says why; where a torn line is said to hold a whole object from some byte on,
// the checker takes that rest as one; and a line taken as an object stays one with blanks around it.
#include <string>

#include "fuzz_program.h"
#include "json_line.h"

std::string fuzz_one(const uint8_t *data, size_t size) {
    const char *text = reinterpret_cast<const char *>(data);
    std::string why;
    const bool whole = nox::json_object_line(text, size, &why);
    if (!whole && why.empty()) return "a refused line without a reason";
    if (whole) {
        const std::string padded = " \t" + std::string(text, size) + "\r\n ";
        std::string why2;
        if (!nox::json_object_line(padded.data(), padded.size(), &why2))
            return "an object with blanks around it is refused: " + why2;
    }
    const size_t at = nox::whole_object_after_torn_start(text, size);
    if (at > size) return "a torn line's object begins past its end";
    if (at > 0) {
        std::string why3;
        if (!nox::json_object_line(text + at, size - at, &why3))
            return "the object after a torn start is no object: " + why3;
    }
    return "";
}
