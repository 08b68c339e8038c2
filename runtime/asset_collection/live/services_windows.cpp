/* Servers and what they serve on Windows: database and web servers found among the processes by image name
 * and among the services (IIS is its W3SVC service), with their listening ports and the version from the
 * executable's version resource (no binary found on the host is ever run); IIS's sites from its
 * applicationHost.config, and those of a running nginx or Apache from its configuration through the same
 * readers as on Linux; web frameworks and applications from marker files in the sites' folders. */
#include <algorithm>
#include <set>
#include <unordered_map>

#include "collect_shared.h"
#include "web_config.h"
#include "web_markers.h"
#include "windows_host.h"

namespace asset_collection {
namespace live {
namespace {

struct ServerKind {
    const char *image;  // lower-case file name of the executable
    const char *label;  // what the inventory calls it
    bool database;
    // Configuration files relative to the executable's folder, first found wins ("" ends the list).
    const char *config[3];
    // How its command line names its configuration ("" ends the list): "--opt=" takes the rest of the
    // argument, "-x" the next argument; `file` is appended to a folder (PostgreSQL's data folder).
    struct Option {
        const char *flag;
        const char *file;
    } options[3];
};

constexpr ServerKind kServers[] = {
    {"mysqld.exe",
     "MySQL",
     true,
     {"..\\my.ini", "..\\my.cnf", ""},
     {{"--defaults-file=", ""}, {"", ""}, {"", ""}}},
    {"mariadbd.exe",
     "MariaDB",
     true,
     {"..\\data\\my.ini", "..\\my.ini", ""},
     {{"--defaults-file=", ""}, {"", ""}, {"", ""}}},
    {"postgres.exe",
     "PostgreSQL",
     true,
     {"", "", ""},
     {{"--config-file=", ""}, {"-D", "postgresql.conf"}, {"--pgdata=", "postgresql.conf"}}},
    {"redis-server.exe", "Redis", true, {"redis.windows-service.conf", "redis.windows.conf", ""}, {{"", ""}}},
    {"mongod.exe",
     "MongoDB",
     true,
     {"mongod.cfg", "", ""},
     {{"--config=", ""}, {"--config", ""}, {"-f", ""}}},
    {"sqlservr.exe", "SQL Server", true, {"", "", ""}, {{"", ""}}},
    {"oracle.exe", "Oracle", true, {"", "", ""}, {{"", ""}}},
    {"memcached.exe", "memcached", true, {"", "", ""}, {{"", ""}}},
    {"nginx.exe", "nginx", false, {"conf\\nginx.conf", "", ""}, {{"-c", ""}, {"", ""}, {"", ""}}},
    {"httpd.exe", "Apache", false, {"..\\conf\\httpd.conf", "", ""}, {{"-f", ""}, {"", ""}, {"", ""}}},
};

const ServerKind *kind_of(const std::string &name, const std::string &path) {
    const std::string image = lower_ascii(name);
    const std::string exe = lower_ascii(leaf_name(path));
    for (const ServerKind &k : kServers) {
        if (image == k.image || exe == k.image) return &k;
    }
    return nullptr;
}

// The arguments of a Windows command line, split as the C runtime splits them: blanks separate outside
// quotes; 2n backslashes before a quote stand for n and the quote opens or closes, 2n+1 for n and a quote.
std::vector<std::string> command_arguments(std::string_view line) {
    std::vector<std::string> args;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
        if (i >= line.size()) break;
        std::string arg;
        bool quoted = false;
        while (i < line.size() && (quoted || (line[i] != ' ' && line[i] != '\t'))) {
            size_t slashes = 0;
            while (i < line.size() && line[i] == '\\') {
                ++slashes;
                ++i;
            }
            if (i < line.size() && line[i] == '"') {
                arg.append(slashes / 2, '\\');
                if (slashes % 2 == 1) {
                    arg += '"';
                } else {
                    quoted = !quoted;
                }
                ++i;
            } else {
                arg.append(slashes, '\\');
                if (i < line.size() && (quoted || (line[i] != ' ' && line[i] != '\t'))) arg += line[i++];
            }
        }
        args.push_back(std::move(arg));
    }
    return args;
}

std::string join_windows(const std::string &dir, const std::string &rel) {
    if (dir.empty() || rel.empty()) return rel;
    return dir + (dir.back() == '\\' ? "" : "\\") + rel;
}

bool is_absolute_windows(const std::string &p) {
    return p.size() >= 3 && p[1] == ':' && (p[2] == '\\' || p[2] == '/');
}

// The configuration a server's command line names, relative ones taken from the executable's folder.
std::string config_from_command_line(const ServerKind &k, const std::string &exe,
                                     const std::string &cmdline) {
    const std::vector<std::string> args = command_arguments(cmdline);
    for (size_t i = 1; i < args.size(); ++i) {
        for (const ServerKind::Option &o : k.options) {
            const std::string_view flag = o.flag;
            if (flag.empty()) break;
            std::string value;
            if (flag.back() == '=') {
                if (args[i].compare(0, flag.size(), flag) != 0) continue;
                value = args[i].substr(flag.size());
            } else {
                if (args[i] != flag || i + 1 >= args.size()) continue;
                value = args[i + 1];
            }
            if (value.empty()) continue;
            if (!is_absolute_windows(value)) value = join_windows(parent_folder(exe), value);
            if (*o.file != '\0') value = join_windows(value, o.file);
            for (char &c : value) {
                if (c == '/') c = '\\';
            }
            return value;
        }
    }
    return std::string();
}

// The configuration its command line names, else the first file of the stock layout that exists ("..\"
// steps taken on the executable's folder).
std::string config_of(const ServerKind &k, const std::string &exe, const std::string &cmdline,
                      const HostFiles &files) {
    if (exe.empty()) return std::string();
    const std::string named = config_from_command_line(k, exe, cmdline);
    if (!named.empty()) return named;
    for (const char *rel : k.config) {
        if (*rel == '\0') break;
        std::string dir = parent_folder(exe);
        std::string_view r = rel;
        while (r.compare(0, 3, "..\\") == 0 && !dir.empty()) {
            dir = parent_folder(dir);
            r.remove_prefix(3);
        }
        if (dir.empty()) continue;
        const std::string candidate = join_windows(dir, std::string(r));
        if (files.is_file(candidate)) return candidate;
    }
    return std::string();
}

struct Instance {
    const ServerKind *kind = nullptr;
    uint32_t pid = 0;
    std::string process_name;
    std::string path;
    std::string user;
    std::string cmdline;
    std::string service;
    std::set<uint32_t> ports;
};

// Servers among the processes (one per process tree of a kind: a master and its workers) and the services
// that run them.
int find_servers(const WindowsApi &api, Pacer &pace, std::vector<Instance> *out) {
    std::vector<ProcessEntry> procs;
    if (!api.processes(&procs)) return 0;
    std::unordered_map<uint32_t, const ProcessEntry *> by_pid;
    for (const ProcessEntry &p : procs) by_pid.emplace(p.pid, &p);
    std::unordered_map<uint32_t, size_t> instance_of;
    for (const ProcessEntry &p : procs) {
        if (!pace.step()) return -1;
        const ServerKind *k = kind_of(p.name, "");
        if (k == nullptr) continue;
        const auto parent = by_pid.find(p.ppid);
        if (parent != by_pid.end() && kind_of(parent->second->name, "") == k) continue;  // a worker
        const ProcessDetails d = api.process_details(p.pid, false);
        Instance i;
        i.kind = k;
        i.pid = p.pid;
        i.process_name = p.name;
        i.path = d.path;
        i.user = d.user;
        i.cmdline = d.cmdline;
        instance_of.emplace(p.pid, out->size());
        out->push_back(std::move(i));
    }
    if (out->empty()) return 0;
    for (const ServiceEntry &s : api.services()) {
        if (!s.running || s.pid == 0) continue;
        const auto it = instance_of.find(s.pid);
        if (it != instance_of.end()) (*out)[it->second].service = s.name;
    }
    std::vector<SocketEntry> sockets;
    api.sockets(&sockets);
    give_ports(by_pid, instance_of, sockets, out);
    return 0;
}

// A worker process of IIS: the application pool it serves and the account it runs as.
struct IisWorker {
    uint32_t pid = 0;
    std::string pool;
    std::string user;
};

// The application pool of a w3wp.exe command line (-ap "POOL"), "" when it names none.
std::string application_pool_of(const std::string &cmdline) {
    const std::vector<std::string> args = command_arguments(cmdline);
    for (size_t i = 1; i + 1 < args.size(); ++i) {
        if (lower_ascii(args[i]) == "-ap") return args[i + 1];
    }
    return std::string();
}

// IIS's sites, when its configuration is there; -1 only on the time limit.
int read_iis_sites(const WindowsApi &api, const HostFiles &files, CollectContext &ctx,
                   std::vector<IisSite> *sites, std::string *config) {
    *config = iis_config_path(api);
    std::string xml;
    if (!files.read(*config, &xml, 16u << 20)) {
        config->clear();
        return 0;
    }
    std::string why;
    if (!parse_iis_config(xml, api, sites, &why)) {
        WYR_LOG(LOG_ERR, "asset %s: %s cannot be read: %s", ctx.type_name(), files.at(*config).c_str(),
                why.c_str());
        sites->clear();
        return 0;
    }
    return ctx.expired() ? -1 : 0;
}

std::string iis_version(const WindowsApi &api) {
    RegistryValues v;
    if (api.values(RegistryHive::kLocalMachine, RegistryView::kNative, "SOFTWARE\\Microsoft\\InetStp", &v) !=
        RegistryResult::kOk)
        return std::string();
    const auto major = v.find("MajorVersion");
    const auto minor = v.find("MinorVersion");
    if (major == v.end() || !major->second.is_number) return std::string();
    return std::to_string(major->second.number) + "." +
           std::to_string(minor != v.end() && minor->second.is_number ? minor->second.number : 0);
}

const IisBinding *web_binding(const IisSite &s) {
    for (const IisBinding &b : s.bindings) {
        if (b.port != 0) return &b;
    }
    return nullptr;
}

// A path of a server's configuration as a Windows path: "/C/x" and "C:/x" become "C:\\x"; a relative one is
// taken from `base`, the server's own folder.
std::string windows_path(const std::string &config_path, const std::string &base) {
    std::string p = host_path_form(config_path);
    if (p.size() >= 2 && p[0] == '/' && p.size() >= 2 && (p.size() == 2 || p[2] == '/') &&
        ((p[1] >= 'A' && p[1] <= 'Z') || (p[1] >= 'a' && p[1] <= 'z'))) {
        p = std::string(1, p[1]) + ":" + (p.size() == 2 ? "/" : p.substr(2));
    } else if (!p.empty() && p.front() != '/' && !base.empty()) {
        p = base + "/" + p;
    }
    for (char &c : p) {
        if (c == '/') c = '\\';
    }
    return p;
}

// The sites of IIS (from its configuration) and of every running nginx and Apache whose configuration is
// found; *iis_config is IIS's configuration file, "" without one. -1 only on the time limit. *truncated is
// set when a configuration walk met one of its limits.
int gather_sites(const WindowsApi &api, const HostFiles &files, CollectContext &ctx, Pacer &pace,
                 std::vector<SiteRecord> *out, bool *truncated, std::string *iis_config = nullptr) {
    std::vector<IisSite> iis;
    std::string config;
    if (read_iis_sites(api, files, ctx, &iis, &config) != 0) return -1;
    if (iis_config != nullptr) *iis_config = config;
    for (IisSite &s : iis) {
        const IisBinding *main = web_binding(s);
        SiteRecord r;
        r.name = s.name;
        r.domain = main != nullptr && !main->host.empty() ? main->host : "*";
        std::set<std::string> seen;
        if (main != nullptr) seen.insert(main->host);
        for (const IisBinding &b : s.bindings) {
            if (!b.host.empty() && seen.insert(b.host).second) r.aliases.push_back(b.host);
        }
        r.port = main != nullptr ? main->port : 0;
        r.protocol = main != nullptr ? main->protocol : std::string();
        r.web_service = "IIS";
        r.config_file = config;
        r.site_id = s.id;
        r.bindings = std::move(s.bindings);
        r.paths = std::move(s.paths);
        out->push_back(std::move(r));
    }
    std::vector<Instance> servers;
    if (find_servers(api, pace, &servers) != 0) return -1;
    const HostView &view = files.view();
    for (const Instance &i : servers) {
        const std::string label = i.kind->label;
        if ((label != "nginx" && label != "Apache") || i.path.empty()) continue;
        const std::string main = config_of(*i.kind, i.path, i.cmdline, files);
        if (main.empty()) continue;
        // nginx takes relative paths from its own folder, Apache from its ServerRoot (above bin\).
        const std::string base =
            label == "nginx" ? parent_folder(i.path) : parent_folder(parent_folder(i.path));
        std::vector<WebSite> sites;
        const int rc = label == "nginx"
                           ? read_nginx_sites(view, host_path_form(main), pace, &sites, truncated)
                           : read_apache_sites(view, host_path_form(main), pace, &sites, truncated);
        if (rc != 0) return -1;
        for (const WebSite &w : sites) {
            SiteRecord r = site_record(w);
            r.config_file = windows_path(w.config_file, base);
            for (WebPath &p : r.paths) p.physical_path = windows_path(p.physical_path, base);
            out->push_back(std::move(r));
        }
    }
    return 0;
}

int collect_servers(bool databases, const WindowsApi &api, const HostFiles &files, CollectContext &ctx,
                    cJSON **out) {
    Pacer pace(ctx);
    std::vector<Instance> servers;
    if (find_servers(api, pace, &servers) != 0) return -1;
    std::vector<SiteRecord> sites;  // for the web servers' site counts
    bool truncated = false;
    if (!databases && !servers.empty() && gather_sites(api, files, ctx, pace, &sites, &truncated) != 0)
        return -1;
    nox::json_ptr list = new_array();
    for (const Instance &s : servers) {
        if (s.kind->database != databases) continue;
        cJSON *e = add_object(list.get());
        add_text(e, databases ? "type" : "name", s.kind->label);
        add_text(e, "process_name", s.process_name);
        add_text(e, "version", api.file_version(s.path));
        add_text(e, "package", "");
        add_number(e, "pid", s.pid);
        add_text(e, "user", s.user);
        add_text(e, "process_path", s.path);
        add_text(e, "config_file", config_of(*s.kind, s.path, s.cmdline, files));
        add_number(e, "port", s.ports.empty() ? 0 : *s.ports.begin());
        cJSON *ports = add_array(e, "listen_ports");
        for (const uint32_t p : s.ports) cJSON_AddItemToArray(ports, cJSON_CreateNumber(p));
        add_text(e, "service_name", s.service);
        if (!databases) {
            const auto count = std::count_if(sites.begin(), sites.end(), [&](const SiteRecord &w) {
                return w.web_service == s.kind->label;
            });
            add_number(e, "site_count", static_cast<double>(count));
        }
    }
    if (!databases) {
        // IIS: its service, when it runs, with the sites of its configuration and its worker processes
        // (w3wp.exe, one per running application pool: -ap "POOL" on its command line).
        std::vector<IisWorker> workers;
        std::vector<ProcessEntry> procs;
        if (api.processes(&procs)) {
            for (const ProcessEntry &p : procs) {
                if (lower_ascii(p.name) != "w3wp.exe") continue;
                const ProcessDetails d = api.process_details(p.pid, false);
                workers.push_back({p.pid, application_pool_of(d.cmdline), d.user});
            }
        }
        for (const ServiceEntry &svc : api.services()) {
            if (lower_ascii(svc.name) != "w3svc" || !svc.running) continue;
            std::vector<IisSite> iis;
            std::string config;
            if (read_iis_sites(api, files, ctx, &iis, &config) != 0) return -1;
            std::set<uint32_t> ports;
            for (const IisSite &site : iis) {
                for (const IisBinding &b : site.bindings) {
                    if (b.port != 0) ports.insert(b.port);
                }
            }
            // The service's ImagePath as stored (%SystemRoot%\system32\svchost.exe), expanded.
            const std::string image = api.expand_environment(svc.image_path);
            cJSON *e = add_object(list.get());
            add_text(e, "name", "IIS");
            add_text(e, "process_name", leaf_name(image));
            add_text(e, "version", iis_version(api));
            add_text(e, "package", "");
            add_number(e, "pid", svc.pid);
            add_text(e, "user", "");
            add_text(e, "process_path", image);
            add_text(e, "config_file", config);
            add_number(e, "port", ports.empty() ? 0 : *ports.begin());
            cJSON *jp = add_array(e, "listen_ports");
            for (const uint32_t p : ports) cJSON_AddItemToArray(jp, cJSON_CreateNumber(p));
            add_text(e, "service_name", svc.name);
            add_number(e, "site_count", static_cast<double>(iis.size()));
            cJSON *pools = add_array(e, "application_pools");
            for (const IisWorker &w : workers) {
                cJSON *o = add_object(pools);
                add_text(o, "name", w.pool);
                add_number(o, "pid", w.pid);
                add_text(o, "user", w.user);
            }
        }
    }
    if (cJSON_GetArraySize(list.get()) == 0) return -2;
    *out = list_document(std::move(list), truncated).release();
    return 0;
}

int collect_sites(const WindowsApi &api, const HostFiles &files, CollectContext &ctx, cJSON **out) {
    Pacer pace(ctx);
    std::vector<SiteRecord> sites;
    bool truncated = false;
    if (gather_sites(api, files, ctx, pace, &sites, &truncated) != 0) return -1;
    return site_document(sites, SiteFields::kWithIis, truncated, out);
}

/* ---- frameworks and applications --------------------------------------------------------------------- */

std::string marker_path(const std::string &dir, const char *rel) {
    std::string out = dir;
    if (!out.empty() && out.back() != '\\') out += '\\';
    for (const char *c = rel; *c != '\0'; ++c) out += *c == '/' ? '\\' : *c;
    return out;
}

// Site folders are Windows paths, read through the host's files; names are told apart without case.
class WindowsFolders : public SiteFolders {
  public:
    explicit WindowsFolders(const HostFiles &files) : files_(files) {}

    std::string folder_of(const std::string &physical_path) const override {
        std::string dir = physical_path;
        while (dir.size() > 3 && (dir.back() == '\\' || dir.back() == '/')) dir.pop_back();
        return dir;
    }

    std::string marker_home(const std::string &dir, const Marker &m) const override {
        for (const std::string &base : {dir, parent_folder(dir)}) {
            if (base.empty()) continue;
            const std::string path = marker_path(base, m.file);
            if (files_.is_file(path) || files_.is_dir(path)) return base;
        }
        return std::string();
    }

    std::string marker_version(const std::string &home, const Marker &m) const override {
        std::string text;
        if (*m.version_file == '\0' || !files_.read(marker_path(home, m.version_file), &text, 1u << 20))
            return std::string();
        return version_after(text, m.version_key);
    }

    std::string folder_key(const std::string &home) const override { return lower_ascii(home); }

  private:
    const HostFiles &files_;
};

int collect_frames_or_apps(bool apps, const WindowsApi &api, const HostFiles &files, CollectContext &ctx,
                           cJSON **out) {
    Pacer pace(ctx);
    std::vector<SiteRecord> sites;
    bool truncated = false;
    if (gather_sites(api, files, ctx, pace, &sites, &truncated) != 0) return -1;
    return marker_document(apps, sites, WindowsFolders(files), pace, truncated, out);
}

}  // namespace

int collect_services(int32_t type, const WindowsApi &api, const HostFiles &files, CollectContext &ctx,
                     cJSON **out) {
    switch (type) {
        case E_HOST_DATABASE:
            return collect_servers(true, api, files, ctx, out);
        case E_HOST_WEB_SERVICE:
            return collect_servers(false, api, files, ctx, out);
        case E_HOST_WEB_SITE:
            return collect_sites(api, files, ctx, out);
        case E_HOST_WEB_FRAME:
            return collect_frames_or_apps(false, api, files, ctx, out);
        default:
            return collect_frames_or_apps(true, api, files, ctx, out);
    }
}

}  // namespace live
}  // namespace asset_collection
