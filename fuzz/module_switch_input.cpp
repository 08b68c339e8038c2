// One fuzz input for the module switch's settings file: its bytes as ROOT/etc/module_switch.conf, polled as
// the switch's watcher polls it.
//
// What must hold: the published record is one of the switch's states (not restricted; in force with both
// upload flags equal, 0 or 1), it changes only when the file does, and the same bytes always give the same
// state.
#include <cstring>
#include <string>

#include "fuzz_files.h"
#include "fuzz_program.h"
#include "switch_record.h"
#include "wyr_runtime.h"

namespace {

fuzz_files::Scratch &scratch() {
    static fuzz_files::Scratch s;
    static const bool root_set = wyr_set_agent_root(s.root().c_str()) == 0;
    if (!root_set) abort();
    return s;
}

std::string state() {
    const unsigned in_force = g_ms_conf.in_force.load();
    const int f0 = g_ms_conf.upload_flag0.load(), f1 = g_ms_conf.upload_flag1.load();
    return std::to_string(in_force) + "/" + std::to_string(f0) + "/" + std::to_string(f1);
}

}  // namespace

std::string fuzz_one(const uint8_t *data, size_t size) {
    fuzz_files::File f;
    f.name = "module_switch.conf";
    f.bytes.assign(reinterpret_cast<const char *>(data), size);
    scratch().fill({f}, "etc");
    ms::poll_settings();
    const std::string first = state();
    const unsigned in_force = g_ms_conf.in_force.load();
    if (in_force > 1) return "in force is " + first;
    if (in_force == 1 && (g_ms_conf.upload_flag0.load() != g_ms_conf.upload_flag1.load() ||
                          g_ms_conf.upload_flag0.load() > 1 || g_ms_conf.upload_flag0.load() < 0))
        return "the upload flags disagree: " + first;
    const uint32_t generation = g_ms_conf.generation.load();
    ms::poll_settings();
    if (g_ms_conf.generation.load() != generation || state() != first)
        return "the record changed with the file unchanged";
    return "";
}
