// One fuzz input for IIS's applicationHost.config (Windows only): the file's bytes, read with the system's
// XML reader as the inventory reads them.
//
// What must hold: a refusal says why; every binding has a port of 0 to 65535; a site's texts hold no
// control characters but blanks (they are shown as blanks).
#include <string>
#include <vector>

#include "fuzz_program.h"
#include "windows_host.h"

namespace {

using namespace asset_collection::live;

bool has_control(const std::string &s) {
    for (unsigned char c : s) {
        if (c < 0x20 || c == 0x7f) return true;
    }
    return false;
}

}  // namespace

std::string fuzz_one(const uint8_t *data, size_t size) {
    const std::string xml(reinterpret_cast<const char *>(data), size);
    std::vector<IisSite> sites;
    std::string why;
    if (!parse_iis_config(xml, system_api(), &sites, &why))
        return why.empty() ? "a refusal without a reason" : "";
    for (const IisSite &s : sites) {
        if (has_control(s.name) || has_control(s.id)) return "a site's name or id with a control character";
        for (const IisBinding &b : s.bindings) {
            if (b.port > 65535) return "a binding's port beyond 65535";
        }
    }
    return "";
}
