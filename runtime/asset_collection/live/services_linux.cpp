/* Servers and what they serve: database and web servers found among the processes by name, with their
 * listening ports and the version of the package that installed them (read from the dpkg database: no
 * binary found on the host is ever run); web sites from the servers' configuration files; web frameworks
 * and applications from marker files in the sites' folders. */
#include <algorithm>
#include <cstring>
#include <map>
#include <set>

#include "collect_shared.h"
#include "linux_host.h"
#include "web_config.h"
#include "web_documents.h"
#include "web_markers.h"

namespace asset_collection {
namespace live {
namespace {

// How a server's command line names its configuration file.
enum class ConfigOption {
    kNone,
    kPostgres,       // -c config_file=FILE (also -cconfig_file=FILE, --config_file=FILE, --config-file=FILE);
                     // else DATADIR/postgresql.conf of -D DATADIR, or of the folder it runs in
    kMysql,          // --defaults-file=FILE
    kClickHouse,     // --config-file=FILE, --config=FILE, -C FILE
    kMongo,          // --config FILE, --config=FILE, -f FILE
    kRedis,          // the first argument, when it is a file name
    kElasticsearch,  // -Des.path.conf=DIR (its elasticsearch.yml); OpenSearch: -Dopensearch.path.conf=DIR
};

struct ServerKind {
    const char *process;  // the process's name, or the executable's file name
    const char *label;    // what the inventory calls it
    bool database;
    const char
        *packages;       // dpkg packages that install it, comma-separated; "name-" matches "name-<digit>..."
    const char *config;  // its main configuration file, or ""
    ConfigOption option = ConfigOption::kNone;  // how its command line may name another one
    // Where one executable serves several programs: the word its command line must hold after the
    // program ("server" for `clickhouse server`), or the main class a Java server runs.
    const char *subcommand = "";
    const char *java_class = "";
};

constexpr ServerKind kServers[] = {
    {"mysqld", "MySQL", true,
     "mysql-server-core-,mysql-community-server-core,mariadb-server-core,mariadb-server-core-,percona-server-"
     "server",
     "/etc/mysql/my.cnf", ConfigOption::kMysql},
    {"mariadbd", "MariaDB", true, "mariadb-server-core,mariadb-server-core-,mariadb-server",
     "/etc/mysql/my.cnf", ConfigOption::kMysql},
    {"postgres", "PostgreSQL", true, "postgresql-", "/etc/postgresql", ConfigOption::kPostgres},
    {"postmaster", "PostgreSQL", true, "postgresql-", "/etc/postgresql", ConfigOption::kPostgres},
    {"redis-server", "Redis", true, "redis-server,redis-tools", "/etc/redis/redis.conf",
     ConfigOption::kRedis},
    {"mongod", "MongoDB", true, "mongodb-org-server,mongodb-server-core,mongodb-server", "/etc/mongod.conf",
     ConfigOption::kMongo},
    {"clickhouse-server", "ClickHouse", true, "clickhouse-server,clickhouse-common-static",
     "/etc/clickhouse-server/config.xml", ConfigOption::kClickHouse},
    {"clickhouse", "ClickHouse", true, "clickhouse-server,clickhouse-common-static",
     "/etc/clickhouse-server/config.xml", ConfigOption::kClickHouse, "server"},
    {"java", "Elasticsearch", true, "elasticsearch", "/etc/elasticsearch/elasticsearch.yml",
     ConfigOption::kElasticsearch, "", "org.elasticsearch.bootstrap.Elasticsearch"},
    {"java", "OpenSearch", true, "opensearch", "/etc/opensearch/opensearch.yml", ConfigOption::kElasticsearch,
     "", "org.opensearch.bootstrap.OpenSearch"},
    {"memcached", "Memcached", true, "memcached", "/etc/memcached.conf"},
    {"nginx", "nginx", false, "nginx-core,nginx-full,nginx-light,nginx-extras,nginx,nginx-common",
     "/etc/nginx/nginx.conf"},
    {"apache2", "Apache", false, "apache2-bin,apache2", "/etc/apache2/apache2.conf"},
    {"httpd", "Apache", false, "apache2-bin", "/etc/httpd/conf/httpd.conf"},
    {"lighttpd", "lighttpd", false, "lighttpd", "/etc/lighttpd/lighttpd.conf"},
    {"caddy", "Caddy", false, "caddy", "/etc/caddy/Caddyfile"},
};

// The second word of a command line ("server" of "/usr/bin/clickhouse server --daemon").
std::string_view second_word(std::string_view cmdline) {
    const size_t gap = cmdline.find(' ');
    if (gap == std::string_view::npos) return std::string_view();
    cmdline.remove_prefix(gap + 1);
    return cmdline.substr(0, cmdline.find(' '));
}

const ServerKind *kind_of(const ProcessInfo &p) {
    const std::string exe = base_name(p.path);
    for (const ServerKind &k : kServers) {
        if (p.name != k.process && exe != k.process) continue;
        if (*k.subcommand != '\0' && second_word(p.cmdline) != k.subcommand) continue;
        if (*k.java_class != '\0' && p.cmdline.find(k.java_class) == std::string::npos) continue;
        return &k;
    }
    return nullptr;
}

// "1:10.11.6-0+deb12u1" -> "10.11.6": the upstream version, without epoch and packaging revision.
std::string upstream_version(std::string v) {
    const size_t colon = v.find(':');
    if (colon != std::string::npos) v.erase(0, colon + 1);
    const size_t dash = v.rfind('-');
    if (dash != std::string::npos && dash > 0) v.resize(dash);
    const size_t plus = v.find("+dfsg");
    if (plus != std::string::npos) v.resize(plus);
    return v;
}

// The package that installed a server, and its version; a versioned family ("postgresql-") prefers the
// member whose version appears in the executable's path (/usr/lib/postgresql/15/bin/postgres).
bool package_of(const ServerKind &k, const std::string &path,
                const std::unordered_map<std::string, std::string> &packages, std::string *name,
                std::string *version) {
    std::string_view list = k.packages;
    while (!list.empty()) {
        const size_t comma = list.find(',');
        const std::string want(list.substr(0, comma));
        list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
        if (want.back() != '-') {
            const auto it = packages.find(want);
            if (it == packages.end()) continue;
            *name = it->first;
            *version = it->second;
            return true;
        }
        std::vector<std::string> family;
        for (const auto &p : packages) {
            if (p.first.size() > want.size() && p.first.compare(0, want.size(), want) == 0 &&
                std::isdigit(static_cast<unsigned char>(p.first[want.size()])))
                family.push_back(p.first);
        }
        if (family.empty()) continue;
        std::sort(family.begin(), family.end());
        std::string chosen = family.back();
        for (const std::string &f : family) {
            if (path.find("/" + f.substr(want.size()) + "/") != std::string::npos) chosen = f;
        }
        *name = chosen;
        *version = packages.at(chosen);
        return true;
    }
    return false;
}

struct ServerInstance {
    const ServerKind *kind = nullptr;
    const char *label = nullptr;  // the kind's, or MariaDB for a mysqld that MariaDB's packages installed
    const ProcessInfo *main = nullptr;  // the process whose parent is not of the same kind
    std::set<uint32_t> ports;
    std::string package;
    std::string version;
};

// The arguments of a process, as /proc/PID/cmdline holds them (NUL-separated).
std::vector<std::string> arguments_of(const HostView &host, int64_t pid) {
    std::vector<std::string> args;
    std::string text;
    if (!host.read("/proc/" + std::to_string(pid) + "/cmdline", &text)) return args;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\0', start);
        if (end == std::string::npos) end = text.size();
        args.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return args;
}

// The value of an option given as "NAME=VALUE", "NAME VALUE" or, for a one-letter NAME, "NAMEVALUE", at
// args[*i] (which moves past a separate value). False when args[*i] is not that option.
bool option_value(const std::vector<std::string> &args, size_t *i, const char *name, std::string *value) {
    const std::string &a = args[*i];
    const size_t n = strlen(name);
    if (a.compare(0, n, name) != 0) return false;
    if (a.size() == n) {
        if (*i + 1 >= args.size()) return false;
        *value = args[++*i];
        return true;
    }
    if (a[n] == '=') {
        *value = a.substr(n + 1);
        return true;
    }
    if (n == 2 && name[0] == '-' && name[1] != '-') {  // -CFILE, -fFILE
        *value = a.substr(n);
        return true;
    }
    return false;
}

// The folder a process runs in (a running PostgreSQL server's is its data folder), or "".
std::string folder_of(const HostView &host, int64_t pid) {
    std::string cwd;
    if (!host.read_link("/proc/" + std::to_string(pid) + "/cwd", &cwd) || cwd.empty() || cwd[0] != '/')
        return std::string();
    return cwd;
}

// The configuration file that a server's command line names, or "" when it names none. The last one given
// wins, as with the servers' own option parsing. A relative PostgreSQL name is taken from the data folder
// (-D), as the server takes it; other relative names are not reported. PostgreSQL without config_file
// reads postgresql.conf in its data folder: the one -D names, else the folder the server runs in (the
// postmaster moves into its data folder).
std::string config_from_command_line(const HostView &host, int64_t pid, const ServerKind &k,
                                     const std::vector<std::string> &args) {
    std::string file, data_dir, value;
    for (size_t i = 1; i < args.size(); ++i) {
        const std::string &a = args[i];
        switch (k.option) {
            case ConfigOption::kMysql:
                if (a.compare(0, 16, "--defaults-file=") == 0) file = a.substr(16);
                break;
            case ConfigOption::kClickHouse:
                if (option_value(args, &i, "--config-file", &value) ||
                    option_value(args, &i, "--config", &value) || option_value(args, &i, "-C", &value))
                    file = value;
                break;
            case ConfigOption::kMongo:
                if (option_value(args, &i, "--config", &value) || option_value(args, &i, "-f", &value))
                    file = value;
                break;
            case ConfigOption::kRedis:  // redis-server [FILE] [--option value ...]
                if (i == 1 && !a.empty() && a[0] != '-' &&
                    (a.find('/') != std::string::npos ||
                     (a.size() > 5 && a.compare(a.size() - 5, 5, ".conf") == 0)))
                    file = a;
                break;
            case ConfigOption::kElasticsearch:
                for (const char *key : {"-Des.path.conf=", "-Dopensearch.path.conf="}) {
                    if (a.compare(0, strlen(key), key) == 0)
                        file = a.substr(strlen(key)) + "/" + base_name(k.config);
                }
                break;
            case ConfigOption::kPostgres: {
                std::string setting;
                if (a == "-c") {
                    setting = i + 1 < args.size() ? args[i + 1] : std::string();
                    ++i;
                } else if (a.compare(0, 2, "-c") == 0) {
                    setting = a.substr(2);
                } else if (a.compare(0, 2, "--") == 0) {
                    setting = a.substr(2);
                } else if (option_value(args, &i, "-D", &value)) {
                    data_dir = value;
                }
                for (const char *key : {"config_file=", "config-file="})
                    if (setting.compare(0, strlen(key), key) == 0) file = setting.substr(strlen(key));
                break;
            }
            case ConfigOption::kNone:
                break;
        }
    }
    if (k.option == ConfigOption::kPostgres && (data_dir.empty() || data_dir[0] != '/')) {
        const std::string cwd = folder_of(host, pid);
        data_dir = data_dir.empty() ? cwd : cwd.empty() ? std::string() : cwd + "/" + data_dir;
    }
    if (k.option == ConfigOption::kPostgres && file.empty() && !data_dir.empty())
        return data_dir + "/postgresql.conf";
    if (file.empty() || file[0] == '/') return file;
    if (k.option == ConfigOption::kPostgres && !data_dir.empty() && data_dir[0] == '/')
        return data_dir + "/" + file;
    return std::string();
}

// The sites of every server whose configuration is found; *truncated is set when a walk met a limit.
int read_all_sites(const HostView &host, Pacer &pace, std::vector<WebSite> *sites, bool *truncated) {
    const std::string nginx = nginx_main_config(host);
    if (!nginx.empty() && read_nginx_sites(host, nginx, pace, sites, truncated) != 0) return -1;
    const std::string apache = apache_main_config(host);
    if (!apache.empty() && read_apache_sites(host, apache, pace, sites, truncated) != 0) return -1;
    return 0;
}

// Servers among the processes: one instance per process tree of a kind (a master and its workers).
int find_servers(const HostView &host, Pacer &pace, std::vector<ProcessInfo> *procs,
                 std::vector<ServerInstance> *out) {
    if (read_processes(host, false, pace, procs) != 0) return -1;
    std::unordered_map<int64_t, const ProcessInfo *> by_pid;
    for (const ProcessInfo &p : *procs) by_pid.emplace(p.pid, &p);
    std::unordered_map<int64_t, size_t> instance_of;  // pid -> index in out
    for (const ProcessInfo &p : *procs) {
        const ServerKind *k = kind_of(p);
        if (k == nullptr) continue;
        const auto parent = by_pid.find(p.ppid);
        if (parent != by_pid.end() && kind_of(*parent->second) != nullptr &&
            std::string(kind_of(*parent->second)->label) == k->label)
            continue;  // a worker: counted with its master below
        ServerInstance s;
        s.kind = k;
        s.main = &p;
        instance_of.emplace(p.pid, out->size());
        out->push_back(std::move(s));
    }
    if (out->empty()) return 0;
    std::vector<SocketInfo> sockets;
    if (read_sockets(host, pace, &sockets) != 0) return -1;
    give_ports(by_pid, instance_of, sockets, out);
    std::unordered_map<std::string, std::string> packages;
    read_package_versions(host, &packages);
    for (ServerInstance &s : *out) {
        std::string full;
        if (package_of(*s.kind, s.main->path, packages, &s.package, &full))
            s.version = upstream_version(full);
        s.label = s.kind->label;
        if (std::strcmp(s.label, "MySQL") == 0 && s.package.compare(0, 7, "mariadb") == 0)
            s.label = "MariaDB";
    }
    return 0;
}

int collect_servers(bool databases, const HostView &host, CollectContext &ctx, cJSON **out) {
    Pacer pace(ctx);
    std::vector<ProcessInfo> procs;
    std::vector<ServerInstance> servers;
    if (find_servers(host, pace, &procs, &servers) != 0) return -1;
    std::vector<WebSite> sites;  // for the web servers' site counts
    bool truncated = false;
    if (!databases && read_all_sites(host, pace, &sites, &truncated) != 0) return -1;
    json_ptr list = new_array();
    for (const ServerInstance &s : servers) {
        if (s.kind->database != databases) continue;
        cJSON *e = add_object(list.get());
        add_text(e, databases ? "type" : "name", s.label);
        add_text(e, "process_name", s.main->name);
        add_text(e, "version", s.version);
        add_text(e, "package", s.package);
        add_number(e, "pid", static_cast<double>(s.main->pid));
        add_text(e, "user", s.main->user);
        add_text(e, "process_path", s.main->path);
        // The file the server was told to read, else its usual place when that exists.
        std::string config =
            config_from_command_line(host, s.main->pid, *s.kind, arguments_of(host, s.main->pid));
        if (config.empty() && (host.is_file(s.kind->config) || host.is_dir(s.kind->config)))
            config = s.kind->config;
        add_text(e, "config_file", config);
        add_number(e, "port", s.ports.empty() ? 0 : *s.ports.begin());
        cJSON *ports = add_array(e, "listen_ports");
        for (const uint32_t p : s.ports) cJSON_AddItemToArray(ports, cJSON_CreateNumber(p));
        if (!databases) {
            const size_t count =
                static_cast<size_t>(std::count_if(sites.begin(), sites.end(), [&](const WebSite &w) {
                    return w.web_service == s.kind->label;
                }));
            add_number(e, "site_count", static_cast<double>(count));
        }
    }
    if (cJSON_GetArraySize(list.get()) == 0) return -2;
    *out = list_document(std::move(list), truncated).release();
    return 0;
}

// The sites of nginx and Apache as the documents show them.
int gather_sites(const HostView &host, Pacer &pace, std::vector<SiteRecord> *out, bool *truncated) {
    std::vector<WebSite> sites;
    if (read_all_sites(host, pace, &sites, truncated) != 0) return -1;
    for (const WebSite &w : sites) out->push_back(site_record(w));
    return 0;
}

int collect_sites(const HostView &host, CollectContext &ctx, cJSON **out) {
    Pacer pace(ctx);
    std::vector<SiteRecord> sites;
    bool truncated = false;
    if (gather_sites(host, pace, &sites, &truncated) != 0) return -1;
    return site_document(sites, SiteFields::kCommon, truncated, out);
}

/* ---- frameworks and applications --------------------------------------------------------------------- */

// Site folders are absolute host paths, read through the host view.
class HostFolders : public SiteFolders {
  public:
    explicit HostFolders(const HostView &host) : host_(host) {}

    std::string folder_of(const std::string &physical_path) const override {
        if (physical_path.empty() || physical_path.front() != '/') return std::string();
        std::string dir = physical_path;
        while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
        return dir;
    }

    std::string marker_home(const std::string &dir, const Marker &m) const override {
        std::string parent = dir.substr(0, dir.find_last_of('/'));
        if (parent.empty()) parent = "/";
        for (const std::string &base : {dir, parent}) {
            const std::string path = (base == "/" ? "" : base) + "/" + m.file;
            std::string real;
            if (host_.resolve(path, &real) && (host_.is_file(real) || host_.is_dir(real))) return base;
        }
        return std::string();
    }

    std::string marker_version(const std::string &home, const Marker &m) const override {
        if (*m.version_file == '\0') return std::string();
        std::string real;
        std::string text;
        if (!host_.resolve((home == "/" ? "" : home) + "/" + m.version_file, &real) ||
            !host_.read(real, &text, 1u << 20))
            return std::string();
        return version_after(text, m.version_key);
    }

    std::string folder_key(const std::string &home) const override { return home; }

  private:
    const HostView &host_;
};

int collect_frames_or_apps(bool apps, const HostView &host, CollectContext &ctx, cJSON **out) {
    Pacer pace(ctx);
    std::vector<SiteRecord> sites;
    bool truncated = false;
    if (gather_sites(host, pace, &sites, &truncated) != 0) return -1;
    return marker_document(apps, sites, HostFolders(host), pace, truncated, out);
}

}  // namespace

int collect_services(int32_t type, const HostView &host, CollectContext &ctx, cJSON **out) {
    switch (type) {
        case E_HOST_DATABASE:
            return collect_servers(true, host, ctx, out);
        case E_HOST_WEB_SERVICE:
            return collect_servers(false, host, ctx, out);
        case E_HOST_WEB_SITE:
            return collect_sites(host, ctx, out);
        case E_HOST_WEB_FRAME:
            return collect_frames_or_apps(false, host, ctx, out);
        default:
            return collect_frames_or_apps(true, host, ctx, out);
    }
}

}  // namespace live
}  // namespace asset_collection
