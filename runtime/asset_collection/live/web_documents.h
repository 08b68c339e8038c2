/* The web documents (HOST_WEB_SITE, HOST_WEB_FRAME, HOST_WEB_APP), built the same on every OS from one
 * record of a site, whichever server declares it. Every text drawn from a server's configuration or a
 * site's folder passes the same rule (printable) before it is shown. What differs per OS is only where a
 * site's folders are and how a marker file in them is read (SiteFolders). */
#ifndef AC_LIVE_WEB_DOCUMENTS_H
#define AC_LIVE_WEB_DOCUMENTS_H

#include <cstdint>
#include <string>
#include <vector>

#include <cjson/cJSON.h>

#include "host_view.h"
#include "web_config.h"
#include "web_markers.h"

namespace asset_collection {
namespace live {

// A binding of a site as IIS keeps it.
struct SiteBinding {
    std::string protocol;  // http, https, net.tcp, ...
    std::string address;   // "*" or an IP address
    uint32_t port = 0;
    std::string host;  // host header, "" for any
};

// One site as the documents show it.
struct SiteRecord {
    std::string name;
    std::string domain;  // first server name or host header, "*" for a catch-all
    std::vector<std::string> aliases;
    uint32_t port = 0;
    std::string protocol;               // "http" or "https"
    std::string web_service;            // "nginx", "Apache", "IIS"
    std::string config_file;            // the file that declares it, in the OS's path form
    std::string site_id;                // IIS's id; "" for the other servers
    std::vector<SiteBinding> bindings;  // IIS's; none for the other servers
    std::vector<WebPath> paths;         // physical paths in the OS's path form
};

// An nginx or Apache site as its configuration reader gives it.
SiteRecord site_record(const WebSite &w);

// The fields of a site entry: the Windows documents carry IIS's site id and bindings besides the others
// (empty for the other servers there).
enum class SiteFields { kCommon, kWithIis };

// The HOST_WEB_SITE document of `sites`; -2 when there are none.
int site_document(const std::vector<SiteRecord> &sites, SiteFields fields, bool truncated, cJSON **out);

// Where a site's folders are on one OS and how its marker files are found and read.
class SiteFolders {
  public:
    virtual ~SiteFolders() = default;
    // The folder a physical path names, without trailing separators; "" when it is not searched.
    virtual std::string folder_of(const std::string &physical_path) const = 0;
    // The folder (`dir` or its parent, where frameworks keep their code above a public root) that holds
    // the marker, or "".
    virtual std::string marker_home(const std::string &dir, const Marker &m) const = 0;
    // The marker's version read from its version file in `home`, or "".
    virtual std::string marker_version(const std::string &home, const Marker &m) const = 0;
    // What tells two folders apart (case folded where the OS's names are).
    virtual std::string folder_key(const std::string &home) const = 0;
};

// The HOST_WEB_FRAME (apps false) or HOST_WEB_APP document of the frameworks and applications found in
// the sites' folders, each (name, folder) once. -1 on the time limit, -2 when none is found.
int marker_document(bool apps, const std::vector<SiteRecord> &sites, const SiteFolders &folders, Pacer &pace,
                    bool truncated, cJSON **out);

}  // namespace live
}  // namespace asset_collection

#endif
