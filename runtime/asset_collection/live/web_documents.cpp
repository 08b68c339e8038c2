/* The web documents of both OSes from their site records (web_documents.h). */
#include "web_documents.h"

#include <set>
#include <utility>

#include "json_build.h"

namespace asset_collection {
namespace live {
namespace {

// A text from a configuration or a folder, as it is shown.
void add_shown(cJSON *obj, const char *name, const std::string &value) {
    add_text(obj, name, printable(value));
}

// An array member of one object per item, each filled by fill(object, item).
template <typename T, typename Fill>
void add_objects(cJSON *obj, const char *name, const std::vector<T> &items, Fill fill) {
    cJSON *array = add_array(obj, name);
    for (const T &item : items) fill(add_object(array), item);
}

// The entry of a framework (app false) or an application found at `home` from the site's path p.
void add_marker_entry(cJSON *list, bool app, const Marker &m, const std::string &version, const SiteRecord &s,
                      const WebPath &p, const std::string &home, const std::string &frame) {
    cJSON *e = add_object(list);
    add_text(e, "name", m.name);
    add_shown(e, "version", version);
    if (!app) add_text(e, "language", m.language);
    add_shown(e, "web_service", s.web_service);
    add_shown(e, "site", s.domain);
    if (app) add_shown(e, "virtual_path", p.virtual_path);
    add_shown(e, "path", home);
    if (app) add_text(e, "frame", frame);
}

}  // namespace

SiteRecord site_record(const WebSite &w) {
    SiteRecord r;
    r.name = w.domain;
    r.domain = w.domain;
    r.aliases = w.aliases;
    r.port = w.port;
    r.protocol = w.https ? "https" : "http";
    r.web_service = w.web_service;
    r.config_file = w.config_file;
    r.paths = w.paths;
    return r;
}

int site_document(const std::vector<SiteRecord> &sites, SiteFields fields, bool truncated, cJSON **out) {
    if (sites.empty()) return -2;
    json_ptr list = new_array();
    for (const SiteRecord &s : sites) {
        cJSON *e = add_object(list.get());
        add_shown(e, "name", s.name);
        add_shown(e, "domain", s.domain);
        cJSON *aliases = add_array(e, "aliases");
        for (const std::string &a : s.aliases) push_text(aliases, printable(a));
        add_number(e, "port", s.port);
        add_shown(e, "protocol", s.protocol);
        add_shown(e, "web_service", s.web_service);
        add_shown(e, "config_file", s.config_file);
        if (fields == SiteFields::kWithIis) {
            add_shown(e, "site_id", s.site_id);
            add_objects(e, "bindings", s.bindings, [](cJSON *j, const SiteBinding &b) {
                add_shown(j, "protocol", b.protocol);
                add_shown(j, "address", b.address);
                add_number(j, "port", b.port);
                add_shown(j, "host", b.host);
            });
        }
        add_objects(e, "virtual_path_list", s.paths, [](cJSON *v, const WebPath &p) {
            add_shown(v, "virtual_path", p.virtual_path);
            add_shown(v, "physical_path", p.physical_path);
        });
    }
    *out = list_document(std::move(list), truncated).release();
    return 0;
}

int marker_document(bool apps, const std::vector<SiteRecord> &sites, const SiteFolders &folders, Pacer &pace,
                    bool truncated, cJSON **out) {
    json_ptr list = new_array();
    std::set<std::pair<std::string, std::string>> seen;  // (name, folder key)
    for (const SiteRecord &s : sites) {
        for (const WebPath &p : s.paths) {
            if (!pace.step()) return -1;
            const std::string dir = folders.folder_of(p.physical_path);
            if (dir.empty()) continue;
            // The framework of the folder, also named by the applications found in it.
            std::string frame;
            for (const Marker &m : kFrames) {
                const std::string home = folders.marker_home(dir, m);
                if (home.empty()) continue;
                frame = m.name;
                if (!apps && seen.insert({m.name, folders.folder_key(home)}).second)
                    add_marker_entry(list.get(), false, m, folders.marker_version(home, m), s, p, home,
                                     frame);
                break;
            }
            if (!apps) continue;
            for (const Marker &m : kApps) {
                const std::string home = folders.marker_home(dir, m);
                if (home.empty() || !seen.insert({m.name, folders.folder_key(home)}).second) continue;
                add_marker_entry(list.get(), true, m, folders.marker_version(home, m), s, p, home, frame);
                break;
            }
        }
    }
    if (cJSON_GetArraySize(list.get()) == 0) return -2;
    *out = list_document(std::move(list), truncated).release();
    return 0;
}

}  // namespace live
}  // namespace asset_collection
