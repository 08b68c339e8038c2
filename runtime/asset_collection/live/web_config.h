/* The web servers' configuration as far as the inventory needs it: the sites of nginx and Apache, read
 * from their configuration files under the host root with the files they include; the same readers on
 * every OS. */
#ifndef AC_WEB_CONFIG_H
#define AC_WEB_CONFIG_H

#include <string>
#include <vector>

#include "host_view.h"

namespace asset_collection {
namespace live {

struct WebPath {
    std::string virtual_path;
    std::string physical_path;
};

struct WebSite {
    std::string web_service;  // "nginx" or "Apache"
    std::string domain;       // first server name, "*" for a catch-all
    std::vector<std::string> aliases;
    uint32_t port = 80;
    bool https = false;
    std::string config_file;  // host path of the file that declares it
    std::vector<WebPath> paths;
};

// The limits of one server's configuration walk: includes are followed this deep, at most this many files
// of at most this size each are read, and this much in all. A file that includes itself (on the current
// include chain) is skipped. Reaching a limit is logged once with the file and the limit, and the walk
// reports itself truncated; what was read until then stands.
constexpr int kMaxIncludeDepth = 16;
// nginx blocks ({ ... }) nest at most this deep within one file; a deeper block is skipped whole, as a
// limit reached.
constexpr int kMaxBlockDepth = 64;
constexpr size_t kMaxConfigFiles = 65536;
constexpr size_t kMaxConfigFileBytes = HostView::kLargeFile;
constexpr uint64_t kMaxConfigTotalBytes = uint64_t{1} << 30;

// Main configuration files of each server that exist on the host (host paths).
std::string nginx_main_config(const HostView &host);
std::string apache_main_config(const HostView &host);

// Sites of one server; a file that cannot be read is skipped. -1 on the time limit. *truncated is set
// (never cleared) when a limit above left files unread.
int read_nginx_sites(const HostView &host, const std::string &main_config, Pacer &pace,
                     std::vector<WebSite> *out, bool *truncated);
int read_apache_sites(const HostView &host, const std::string &main_config, Pacer &pace,
                      std::vector<WebSite> *out, bool *truncated);

}  // namespace live
}  // namespace asset_collection

#endif
