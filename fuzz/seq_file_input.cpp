// One fuzz input for the plug-in's sequence file: its bytes as ROOT/var/data/seq_temp.log, loaded as the
// plug-in loads it at start-up.
//
// What must hold: a number is taken exactly when the text read (its first 31 bytes) is 1 to 20 digits that
// fit in 64 bits, with blanks around them only, and is neither 0 nor the all-ones value; and it is that
// number.
#include <filesystem>
#include <fstream>
#include <string>

#include "doubles.h"
#include "fuzz_files.h"
#include "fuzz_program.h"
#include "seq_file.h"

namespace {

fuzz_files::Scratch &scratch() {
    static fuzz_files::Scratch s;
    return s;
}

// What the file's text says, read independently of the plug-in.
bool expected_number(const std::string &text, uint64_t *out) {
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    size_t b = 0, e = text.size();
    while (b < e && blank(text[b])) ++b;
    while (e > b && blank(text[e - 1])) --e;
    const std::string digits = text.substr(b, e - b);
    if (digits.empty() || digits.size() > 20 || digits.find_first_not_of("0123456789") != std::string::npos)
        return false;
    if (digits.size() == 20 && digits > "18446744073709551615") return false;
    *out = std::stoull(digits);
    return seq_is_number(*out);
}

}  // namespace

std::string fuzz_one(const uint8_t *data, size_t size) {
    fuzz_files::File f;
    f.name = "seq_temp.log";
    f.bytes.assign(reinterpret_cast<const char *>(data), size);
    scratch().fill({f}, "var/data");
    std::filesystem::create_directories(scratch().path() / "bin");
    dbl::state().bin_dir = (scratch().path() / "bin").string();
    uint64_t loaded = 7;
    const int r = read_seq_from_file(&loaded);
    uint64_t want = 0;
    const bool number = size > 0 && expected_number(f.bytes.substr(0, 31), &want);
    if (r == 0 && !number) return "a number taken from a text that holds none: " + std::to_string(loaded);
    if (r == 0 && loaded != want) return "took " + std::to_string(loaded) + " for " + std::to_string(want);
    if (r != 0 && loaded != 7) return "the number changed on a refusal";
    if (r != 0 && number && size <= 31) return "a number refused: " + std::to_string(want);
    return "";
}
