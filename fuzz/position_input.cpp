// One fuzz input for the outbox's position file: ROOT/var/outbox with the file "position" and the segments
// it may name (fuzz_files.h; an input that is no container is the position file alone), opened as the
// upload plug-in opens its outbox, then the first batch read from where the position points.
//
// What must hold: a record the parser takes is one it could have written (the same bytes again from the
// name and offset it gives), the outbox opens, and the batch after the position lies inside its segment.
#include <string>

#include "fuzz_files.h"
#include "fuzz_program.h"
#include "outbox.h"

namespace {

fuzz_files::Scratch &scratch() {
    static fuzz_files::Scratch s;
    return s;
}

}  // namespace

std::string fuzz_one(const uint8_t *data, size_t size) {
    const auto files = fuzz_files::split(data, size, "position");
    for (const auto &f : files) {
        if (fuzz_files::safe_name(f.name) != "position" || !f.link_target.empty()) continue;
        std::string name, digits;
        if (upload::parse_position_record(f.bytes, &name, &digits) && !name.empty()) {
            if (digits.size() > 20 || digits.find_first_not_of("0123456789") != std::string::npos)
                return "a record taken with an offset of other than digits";
            const bool canonical = digits.size() < 20 && (digits == "0" || digits[0] != '0');
            if (canonical && upload::position_record(name, std::stoull(digits)) != f.bytes)
                return "a record taken that would not be written so";
        }
    }
    scratch().fill(files, "var/outbox");
    upload::Outbox box;
    std::string why;
    if (box.ensure_open(scratch().root(), &why) != 0) return "";  // refused, and said why
    upload::Batch b;
    const int r = box.next_batch(100, 1 << 20, &b, &why);
    if (r == 1 && (b.end < b.offset || b.data.size() != b.end - b.offset))
        return "a batch that does not match its place in the segment";
    return "";
}
