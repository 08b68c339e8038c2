// One fuzz input for the web servers' configuration reader (nginx, or Apache when built with FUZZ_APACHE):
// a host root of one or more files (fuzz_files.h), the main configuration at its usual place, read as the
// inventory reads it. An input that is no container is the main configuration alone.
//
// What must hold: the walk ends (includes that loop or nest thousands deep are cut at the limits), every
// site is the server's, names the file that declares it as a host path of a file inside the root, and has
// a port of 0 to 65535.
#include <string>
#include <vector>

#include "ac_internal.h"
#include "fuzz_files.h"
#include "fuzz_program.h"
#include "web_config.h"

namespace {

using asset_collection::CollectContext;
using namespace asset_collection::live;

#ifdef FUZZ_APACHE
const char kService[] = "Apache";
const char kMain[] = "etc/apache2/apache2.conf";
#else
const char kService[] = "nginx";
const char kMain[] = "etc/nginx/nginx.conf";
#endif

fuzz_files::Scratch &scratch() {
    static fuzz_files::Scratch s;
    return s;
}

}  // namespace

std::string fuzz_one(const uint8_t *data, size_t size) {
    scratch().fill(fuzz_files::split(data, size, kMain));
    const HostView host(scratch().root());
#ifdef FUZZ_APACHE
    const std::string main = apache_main_config(host);
#else
    const std::string main = nginx_main_config(host);
#endif
    if (main.empty()) return "";
    CollectContext ctx(kService, nullptr, 0);
    Pacer pace(ctx);
    std::vector<WebSite> sites;
    bool truncated = false;
#ifdef FUZZ_APACHE
    const int r = read_apache_sites(host, main, pace, &sites, &truncated);
#else
    const int r = read_nginx_sites(host, main, pace, &sites, &truncated);
#endif
    if (r != 0) return "the reader failed without a time limit: " + std::to_string(r);
    for (const WebSite &w : sites) {
        if (w.web_service != kService) return "a site of another server: " + w.web_service;
        if (w.port > 65535) return "a port beyond 65535: " + std::to_string(w.port);
        if (w.domain.empty()) return "a site without a domain";
        std::string real;
        if (w.config_file.empty() || w.config_file[0] != '/' || !host.resolve(w.config_file, &real) ||
            !host.is_file(real))
            return "a site declared by no file inside the root: " + w.config_file;
    }
    return "";
}
