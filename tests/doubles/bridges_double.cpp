// Doubles of the sibling bridges: scripted answers, recorded calls.

#include <cstring>

#include "doubles.h"
#include "plugins/cap_process_utils.h"
#include "plugins/module_switch.h"
#include "plugins/upload2mgr.h"

using dbl::bridges;

extern "C" int32_t upload2mgr(const char *text, uint32_t length) {
    dbl::Bridges &b = bridges();
    b.uploads.emplace_back(text, length);
    b.upload_lengths.push_back(length);
    const size_t n = b.uploads.size();
    // The nth upload takes the nth scripted result. With two results scripted, the third and later
    // uploads get 0.
    return n <= b.upload_results.size() ? b.upload_results[n - 1] : 0;
}

// A path with no scripted hash returns md5_missing and leaves md5_out untouched.
extern "C" int32_t get_file_md5(const char *path, char *md5_out) {
    dbl::Bridges &b = bridges();
    b.md5_paths.push_back(path);
    auto it = b.md5.find(path);
    if (it == b.md5.end()) return b.md5_missing;
    // The extra byte carries the terminator, so the caller's buffer must hold the scripted hash
    // plus one; nothing here checks its size.
    memcpy(md5_out, it->second.c_str(), it->second.size() + 1);
    return 0;
}

extern "C" int32_t init_process_info(void) {
    bridges().init_process_calls++;
    return bridges().init_process_result;
}

extern "C" const void *get_ms_conf(void) {
    return nullptr;
}

extern "C" bool module_switch_open(void) {
    bridges().switch_calls++;
    return bridges().switch_open;
}
