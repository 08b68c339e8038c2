// host-state-agent: a small agent that lays out an agent root, loads the host state plug-in from the
// root's bin folder, starts it, watches the liveness of the modules that registered, and on a stop signal
// (or after --stop-after) tells the plug-in through the IPC channel that the agent is stopping.

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "agent_health.h"
#include "agent_layout.h"
#include "agent_os.h"
#include "agent_version.h"
#include "asset_collection_runtime.h"
#include "config_check.h"
#include "ipc_handler.h"
#include "ipc_runtime.h"
#include "log_settings.h"
#include "nox_dirs.h"
#include "service.h"
#include "settings_file.h"
#include "wyr_runtime.h"
#include "wyrbase.h"

namespace {

const char kVersion[] = HOST_STATE_AGENT_VERSION;
const char kPluginBase[] = "nox_host_state.3";
constexpr int kStatusWaitMs = 5000;
constexpr int kWatchPeriodMs = 1000;

struct Options {
    std::string root;
    std::string bin;  // where the plug-in and the libraries are loaded from (see use_library_folder)
    std::string assets;
    long stop_after = 0;        // seconds; 0 runs until a stop signal
    bool check_config = false;  // read the settings files, report their problems and exit
};

void usage(FILE *to) {
    fprintf(
        to,
        "usage: host-state-agent [--root DIR] [--assets DIR] [--stop-after SECONDS]\n"
        "       host-state-agent --check-config [--root DIR]\n"
        "       host-state-agent --help | --version\n"
        "\n"
        "Runs an agent with the host state plug-in from the agent root (default: the folder above the\n"
        "one that holds this program) until SIGINT/SIGTERM; SIGHUP opens the log again (after logrotate\n"
        "renamed it) and reads ROOT/etc/log.conf again. One agent per root.\n"
        "  --root DIR          agent root: DIR/bin holds the plug-in and its libraries; a data root\n"
        "                      without bin (etc, var) takes them from this program's folder\n"
        "  --assets DIR        serve asset documents from DIR/<TYPE>.json, for example the sample\n"
        "                      host in ROOT/share/host_state/fixtures (default: inventory this host)\n"
        "  --stop-after N      stop by itself after N seconds\n"
        "  --check-config      read every settings file of ROOT/etc as the agent would, print each\n"
        "                      problem as FILE:LINE: KEY: what is wrong, and exit 0 (all good) or 1;\n"
        "                      writes nothing and starts nothing\n"
        "Log: ROOT/var/log/agent/host_state/host_state.log   Outbox: ROOT/var/outbox/\n"
        "\n"
        "Log settings, read at start and on SIGHUP from ROOT/etc/log.conf (one `key = value` a line; see\n"
        "ROOT/etc/log.conf.example; a bad line is reported and the level is then info):\n"
        "  level = crit|err|info|debug   the most detailed severity written (default debug: every line)\n"
        "  rotate_size = SIZE            rotate the log when it passes SIZE bytes; K, M, G allowed,\n"
        "                                64K to 4G (default 10M); 5 rotated files are kept\n");
    fputs(agent::service_usage(), to);
}

// 0 parsed, 1 --help/--version answered, -1 bad arguments (already reported).
int parse(int argc, char **argv, Options &o) {
    for (int i = 1; i < argc; i++) {
        const std::string a = argv[i];
        auto value = [&](const char *name) -> const char * {
            if (i + 1 >= argc) {
                fprintf(stderr, "host-state-agent: %s needs a value\n", name);
                return nullptr;
            }
            return argv[++i];
        };
        if (a == "--help" || a == "-h") {
            usage(stdout);
            return 1;
        } else if (a == "--version") {
            printf("host-state-agent %s\n", kVersion);
            return 1;
        } else if (a == "--check-config") {
            o.check_config = true;
        } else if (a == "--root") {
            const char *v = value("--root");
            if (v == nullptr) return -1;
            o.root = v;
        } else if (a == "--assets") {
            const char *v = value("--assets");
            if (v == nullptr) return -1;
            o.assets = v;
        } else if (a == "--stop-after") {
            const char *v = value("--stop-after");
            if (v == nullptr) return -1;
            char *end = nullptr;
            errno = 0;
            const long n = strtol(v, &end, 10);
            if (*v < '0' || *v > '9' || *end != '\0' || errno != 0 || n <= 0 || n > 100000000L) {
                fprintf(stderr,
                        "host-state-agent: --stop-after wants a whole number of seconds above 0, not '%s'\n",
                        v);
                return -1;
            }
            o.stop_after = n;
        } else {
            fprintf(stderr, "host-state-agent: unknown argument '%s' (see --help)\n", a.c_str());
            return -1;
        }
    }
    return 0;
}

// Where the plug-in, the sibling plug-ins and the runtime libraries come from: ROOT/bin when the root has
// one (a whole agent in one folder, as on Linux), else the program's own folder, when the root is a data
// root beside an installation (programs under Program Files, etc and var under ProgramData). A data root
// has its etc folder already (the installer makes it), so that a mistyped --root is refused rather than
// laid out.
bool use_library_folder(Options &o) {
    if (agent::is_dir(o.root + "/bin")) {
        o.bin = o.root + "/bin";
        return true;
    }
    const std::string self = agent::program_path();
    const size_t cut = self.find_last_of("/\\");
    if (!agent::is_dir(o.root + "/etc") || cut == std::string::npos) {
        fprintf(stderr,
                "host-state-agent: '%s' is not an agent root: it has neither a bin nor an etc folder\n",
                o.root.c_str());
        return false;
    }
    o.bin = self.substr(0, cut);
    if (wyr_set_library_dir(o.bin.c_str()) != 0) {
        fprintf(stderr, "host-state-agent: unusable program folder '%s'\n", o.bin.c_str());
        return false;
    }
    return true;
}

// The agent root: --root, else the program's default root (the installed data root on Windows).
bool resolve_root(Options &o) {
    std::string root = o.root;
    if (root.empty()) {
        root = agent::default_root();
        if (root.empty()) {
            fprintf(stderr, "host-state-agent: cannot tell where this program lives; pass --root DIR\n");
            return false;
        }
    }
    if (wyr_set_agent_root(root.c_str()) != 0) {
        fprintf(stderr, "host-state-agent: unusable agent root '%s'\n", root.c_str());
        return false;
    }
    char buf[4096];
    if (wyr_get_agent_root(buf, sizeof buf) != 0) {
        fprintf(stderr, "host-state-agent: agent root path too long: '%s'\n", root.c_str());
        return false;
    }
    o.root = buf;
    return use_library_folder(o);
}

bool lay_out_root(const std::string &root) {
    // Modes whatever the umask: the agent's user and group, var/run its user alone.
    const std::pair<const char *, int> dirs[] = {{agent_layout::kEtcRel, 0750},
                                                 {agent_layout::kDataRel, 0750},
                                                 {agent_layout::kPluginLogRel, 0750},
                                                 {agent_layout::kOutboxRel, 0750},
                                                 {agent_layout::kRunRel, 0700}};
    // Each folder is made from the root without following links: one that is a link to somewhere else,
    // or someone else's, is refused here, before anything is written through it; one of the agent's own
    // that others may write is tightened, and a line says so.
    for (const auto &d : dirs) {
        nox::DirHandle h = nox::kNoDir;
        std::string why, notes;
        const bool ok = nox::open_dir_below_root(root, agent_layout::under(root, d.first), true, d.second, &h,
                                                 &why, &notes);
        for (size_t at = 0, end; (end = notes.find('\n', at)) != std::string::npos; at = end + 1)
            fprintf(stderr, "host-state-agent: %s\n", notes.substr(at, end - at).c_str());
        if (!ok) {
            fprintf(stderr, "host-state-agent: cannot use '%s/%s': %s\n", root.c_str(), d.first, why.c_str());
            return false;
        }
        nox::close_dir(h);
    }
    return true;
}

// One agent per root, whatever spelling of its path each was started with: the second exits here, before
// it writes anything.
bool hold_root(const std::string &root) {
    long pid = 0;
    std::string why;
    switch (agent::lock_root(root, &pid, &why)) {
        case agent::RootLock::held:
            return true;
        case agent::RootLock::taken:
            if (pid > 0) {
                agent::tell_operator(LOG_ERR,
                                     "another agent runs on this root (pid " + std::to_string(pid) + ")");
            } else {
                // Not written yet, or ROOT/var/run was removed under it.
                agent::tell_operator(LOG_ERR, "another agent runs on this root (pid not known)");
            }
            return false;
        case agent::RootLock::failed:
            break;
    }
    agent::tell_operator(LOG_ERR, "cannot lock the agent root: " + why);
    return false;
}

// The log settings of ROOT/etc/log.conf, before the first line is logged and again on SIGHUP; what cannot
// be used is reported (on standard error at start, in the log later) by line number, never by content.
void apply_log_settings(const std::string &root, bool to_log) {
    const std::string path = agent_layout::under(root, agent_layout::kLogSettingsRel);
    auto say = [&](const std::string &line) {
        if (to_log) {
            WYR_LOG(LOG_ERR, "%s", line.c_str());
        } else {
            agent::tell_operator(LOG_ERR, line);
        }
    };
    std::string text;
    agent::LogSettings s;
    constexpr size_t kMaxLogSettings = 64 * 1024;
    const nox_settings::Opened r = nox_settings::read_settings_file(root, path, kMaxLogSettings, &text);
    if (r == nox_settings::Opened::kOk) {
        std::vector<std::string> problems;
        s = agent::parse_log_settings(text, &problems);
        for (const std::string &p : problems) say(path + ": " + p);
    } else if (r != nox_settings::Opened::kMissing) {
        say(r == nox_settings::Opened::kOutsideRoot
                ? path + " is a link out of the agent root: refused"
                : path + " " + nox_settings::opened_why(r, kMaxLogSettings));
        s.level = agent::kFallbackLevel;
        s.fell_back = true;
    }
    if (s.fell_back) say(path + ": the log level is info until the file is mended");
    wyr_autolog_set_level(s.level);
    wyr_autolog_set_limit(s.rotate_size);
}

// SIGHUP, as logrotate's postrotate sends it: the log is opened again by its name (the old file was renamed),
// and the log settings are read again. The other settings files are watched by the modules that read them.
void reload(const std::string &root) {
    const int reopened = wyr_autolog_reopen();
    apply_log_settings(root, true);
    if (reopened == 0) {
        WYR_LOG(LOG_INFO, "reload: log reopened, log settings read again");
    } else {
        WYR_LOG(LOG_ERR, "reload: the log cannot be opened again; lines go on to the file open before");
    }
}

// Warns once per lapse about every registered module that has not reported within its limit.
class LivenessWatch {
  public:
    void check() {
        wyr_module_state mods[32];
        const int n = wyr_keepalive_list(mods, 32);
        const int64_t now = wyr_monotonic_ms();
        for (int i = 0; i < n && i < 32; i++) {
            const wyr_module_state &m = mods[i];
            const int64_t since = m.last_report_ms != 0 ? m.last_report_ms : m.registered_ms;
            const bool late = now - since > int64_t{m.limit_seconds} * 1000;
            bool &warned = warned_[m.name];
            if (late && !warned) {
                WYR_LOG(LOG_ERR, "module %s has not reported for %I64d s (limit %d s)", m.name,
                        static_cast<int64_t>((now - since) / 1000), m.limit_seconds);
            } else if (!late && warned) {
                WYR_LOG(LOG_INFO, "module %s reports again", m.name);
            }
            warned = late;
        }
    }

  private:
    std::map<std::string, bool> warned_;
};

// The upload plug-in is loaded at start-up, as the agent loads its plug-ins, and its sender started, so that
// what an earlier run left in the outbox goes out before the plug-in's first upload. The plug-in's own
// dll_open of the same name later finds this module. A missing upload plug-in is logged; the plug-in then
// reports it on each upload as it always does.
using UploadStopFn = void (*)(void);
UploadStopFn start_upload_plugin() {
    void *up = dll_open("nox_upload2mgr.2.dll");
    if (up == nullptr) {
        WYR_LOG(LOG_ERR, "cannot load the upload plug-in nox_upload2mgr.2: error %d", errno);
        return nullptr;
    }
    using InitFn = int32_t (*)(void);
    auto init = reinterpret_cast<InitFn>(dll_get_addr(up, "nox_upload2mgr_init"));
    auto stop = reinterpret_cast<UploadStopFn>(dll_get_addr(up, "nox_upload2mgr_uninit"));
    if (init == nullptr || stop == nullptr) {
        WYR_LOG(LOG_ERR,
                "the upload plug-in has no nox_upload2mgr_init/nox_upload2mgr_uninit; delivery starts with "
                "the first upload");
        return nullptr;
    }
    const int32_t r = init();
    if (r != 0) WYR_LOG(LOG_ERR, "nox_upload2mgr_init failed: %d", r);
    return stop;
}

// Tells the plug-in that the agent stops: status 1, then a status request, answered within 5 s.
void announce_stop(const std::string &root) {
    set_wyr_status(1);
    wyr_ipc_answer answer{};
    const int r =
        wyr_ipc_call(root.c_str(), "host_hdl", IPC_REQ_STATUS, 0, nullptr, 0, kStatusWaitMs, &answer);
    if (r != 0) {
        WYR_LOG(LOG_ERR, "stop: status request to host_hdl failed: %d", r);
        fprintf(stderr, "host-state-agent: the plug-in did not answer the stop status request (%d)\n", r);
    } else if (answer.status != 0) {
        WYR_LOG(LOG_ERR, "stop: status request to host_hdl refused: %d %.*s", answer.status,
                static_cast<int>(answer.text_len), answer.text != nullptr ? answer.text : "");
    } else {
        WYR_LOG(LOG_INFO, "stop: host_hdl answered %.*s, agent status %d", static_cast<int>(answer.text_len),
                answer.text != nullptr ? answer.text : "", get_wyr_status());
    }
    wyr_ipc_answer_free(&answer);
}

}  // namespace

static int agent_main(int argc, char **argv) {
    Options opt;
    const int parsed = parse(argc, argv, opt);
    if (parsed != 0) return parsed > 0 ? 0 : 2;
    if (opt.check_config) {
        // Only reads: the root is neither laid out nor locked.
        if (!resolve_root(opt)) return 1;
        const std::vector<std::string> problems = agent::check_config(opt.root);
        for (const std::string &p : problems) fprintf(stderr, "%s\n", p.c_str());
        if (!problems.empty()) return 1;
        printf("host-state-agent: the settings of %s/%s are good\n", opt.root.c_str(), agent_layout::kEtcRel);
        return 0;
    }
    if (!resolve_root(opt) || !lay_out_root(opt.root) || !hold_root(opt.root)) return 1;
    // The agent's libraries log into the plug-in's log folder from the start; the plug-in sets up the same
    // folder again when it starts.
    apply_log_settings(opt.root, false);
    const std::string log_dir = agent_layout::under(opt.root, agent_layout::kPluginLogRel);
    if (autolog_init(log_dir.c_str(), 5) != 0) {
        const std::string log_file = log_dir + "/" + agent_layout::kPluginLogName;
        std::error_code ec;
        const std::filesystem::file_status st = std::filesystem::symlink_status(log_file, ec);
        if (!ec && std::filesystem::exists(st) && !std::filesystem::is_regular_file(st)) {
            fprintf(stderr, "host-state-agent: cannot write the log: %s is not a regular file: refused\n",
                    log_file.c_str());
        } else {
            fprintf(stderr, "host-state-agent: cannot write the log in '%s'\n", log_dir.c_str());
        }
        return 1;
    }

    // Without --assets the library inventories the live host (a null source).
    const std::string assets = opt.assets.empty() ? "live host" : opt.assets;
    if (asset_collection_set_source(opt.assets.empty() ? nullptr : opt.assets.c_str()) != 0) {
        fprintf(stderr, "host-state-agent: asset folder '%s' does not exist\n", assets.c_str());
        return 1;
    }
    // From here the log's operator lines are shown on standard error too; the refusal above says the same
    // as the asset library's line, once.
    agent::copy_operator_lines();

    const std::string plugin = opt.bin + "/" + agent::library_file_name(kPluginBase);
    if (!agent::is_file(plugin)) {
        fprintf(stderr, "host-state-agent: plug-in '%s' not found\n", plugin.c_str());
        return 1;
    }

    agent::hold_stop_signals();
    const int64_t started_wall_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count();
    const int64_t started_mono_ms = wyr_monotonic_ms();
    const int ipc = ipc_endpoint_start();
    if (ipc == -3) {
        agent::tell_operator(
            LOG_ERR, "another agent is running on '" + opt.root + "' (it answers on its IPC endpoint)");
        return 1;
    }
    if (ipc != 0) {
        fprintf(stderr,
                "host-state-agent: cannot open the IPC endpoint under '%s/%s'; the log says why: %s\n",
                opt.root.c_str(), agent_layout::kRunRel, log_dir.c_str());
        return 1;
    }

    // host-state-ctl health asks this handler for the agent's own figures.
    if (!agent::register_health_handler(kVersion, started_wall_ms, started_mono_ms))
        WYR_LOG(LOG_ERR, "cannot register the IPC handler \"agent\": host-state-ctl health sees less");

    std::string error;
    void *lib = agent::load_library(plugin, error);
    if (lib == nullptr) {
        fprintf(stderr, "host-state-agent: cannot load '%s': %s\n", plugin.c_str(), error.c_str());
        ipc_endpoint_stop();
        return 1;
    }
    using entry_fn = int32_t (*)(void);
    auto init = reinterpret_cast<entry_fn>(agent::find_entry(lib, "nox_host_state_init", error));
    if (init == nullptr) {
        fprintf(stderr, "host-state-agent: '%s' has no entry nox_host_state_init: %s\n", plugin.c_str(),
                error.c_str());
        ipc_endpoint_stop();
        return 1;
    }

    printf("host-state-agent %s: agent root %s\n  log:    %s/%s/%s\n  outbox: %s/%s/\n  assets: %s\n",
           kVersion, opt.root.c_str(), opt.root.c_str(), agent_layout::kPluginLogRel,
           agent_layout::kPluginLogName, opt.root.c_str(), agent_layout::kOutboxRel, assets.c_str());
    fflush(stdout);

    const UploadStopFn stop_upload = start_upload_plugin();
    const int32_t started = init();
    if (started != 0) {
        fprintf(stderr, "host-state-agent: nox_host_state_init failed: %d\n", started);
        ipc_endpoint_stop();
        agent::exit_now(1);
    }
    WYR_LOG(LOG_INFO, "host-state-agent %s started the plug-in (root %s)", kVersion, opt.root.c_str());
    agent::service_running(kVersion, opt.root);

    LivenessWatch watch;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(opt.stop_after);
    for (;;) {
        int wait = kWatchPeriodMs;
        if (opt.stop_after > 0) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                                  deadline - std::chrono::steady_clock::now())
                                  .count();
            if (left <= 0) break;
            if (left < wait) wait = static_cast<int>(left);
        }
        const agent::Signal sig = agent::wait_for_signal(wait);
        if (sig == agent::Signal::stop) break;
        if (sig == agent::Signal::reload) reload(opt.root);
        watch.check();
    }

    WYR_LOG(LOG_INFO, "host-state-agent stopping");
    announce_stop(opt.root);
    ipc_endpoint_stop();
    if (stop_upload != nullptr) stop_upload();  // a batch in flight is abandoned; the position stays right
    WYR_LOG(LOG_INFO, "host-state-agent stopped");
    // The plug-in's worker has no stop: the process ends under it.
    agent::exit_now(0);
}

int main(int argc, char **argv) {
    return agent::run_program(argc, argv, agent_main);
}
