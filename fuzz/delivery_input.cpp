// One fuzz input for the control tool's "delivery" request: ROOT/var/outbox with delivery.json and the
// rejected/ folder (fuzz_files.h; an input that is no container is delivery.json alone), printed as
// host-state-ctl delivery prints it.
//
// What must hold: the request answers 0 (a status was there) or 1 (none), whatever the status holds.
#include <string>

#include "delivery.h"
#include "fuzz_files.h"
#include "fuzz_program.h"

namespace {

fuzz_files::Scratch &scratch() {
    static fuzz_files::Scratch s;
    return s;
}

}  // namespace

std::string fuzz_one(const uint8_t *data, size_t size) {
    scratch().fill(fuzz_files::split(data, size, "delivery.json"), "var/outbox");
    const int r = ctl::print_delivery(scratch().root());
    if (r != 0 && r != 1) return "the request answered " + std::to_string(r);
    return "";
}
