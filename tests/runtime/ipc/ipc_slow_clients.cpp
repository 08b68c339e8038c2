/* ipc_slow_clients: the crowd scenario (crowd.h) as a program for the fault suite. Without --root it
 * starts an endpoint of its own in a temporary agent root, with the test handlers and a short time limit,
 * and also checks the answer beyond 16 busy handlers; with --root it drives the running agent under that
 * root, whose time limit --limit-ms names. Prints the figures (round trips, the busy answer, when the crowd
 * was answered); exits 0 when order and outcome held, 1 when not, 2 on wrong arguments. The times are
 * figures, not conditions: their goals are bench_ipc_crowd's. */
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>

#include "crowd.h"
#include "ipc_runtime.h"
#include "ipc_test_support.h"
#include "wyr_runtime.h"

namespace {

void usage(FILE *to) {
    std::fprintf(
        to,
        "usage: ipc_slow_clients [--root DIR] [--handler NAME] [--slow N] [--idle N] [--interval-ms MS]\n"
        "                        [--calls N] [--limit-ms MS]\n"
        "  --root DIR       drive the agent running under DIR (default: an endpoint of this program's own)\n"
        "  --handler NAME   the handler asked for its status (default: probe; host_hdl with --root)\n"
        "  --slow N         connections sending one byte per interval (default 50)\n"
        "  --idle N         connections sending nothing (default 100)\n"
        "  --interval-ms MS the slow connections' pace (default 20)\n"
        "  --calls N        timed status calls of the good client (default 20)\n"
        "  --limit-ms MS    the endpoint's time limit per connection (default 3000; with --root 5000)\n");
}

bool number(const char *s, int lo, int hi, int *out) {
    char *end = nullptr;
    const long v = std::strtol(s, &end, 10);
    if (end == s || *end != '\0' || v < lo || v > hi) return false;
    *out = static_cast<int>(v);
    return true;
}

std::filesystem::path temporary_root() {
    std::random_device rd;
    std::error_code ec;
    for (int attempt = 0; attempt < 16; ++attempt) {
        char name[40];
        std::snprintf(name, sizeof name, "ipc-crowd-%08x", static_cast<unsigned>(rd()));
        std::filesystem::path p = std::filesystem::temp_directory_path(ec) / name;
        if (!ec && std::filesystem::create_directory(p, ec)) return p;
    }
    return std::filesystem::path();
}

}  // namespace

int main(int argc, char **argv) {
    ipc_test::CrowdOptions o;
    o.limit_ms = 0;
    bool handler_set = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--help" || a == "-h") {
            usage(stdout);
            return 0;
        }
        if (i + 1 >= argc) {
            usage(stderr);
            return 2;
        }
        const char *v = argv[++i];
        bool ok = true;
        if (a == "--root") {
            o.root = v;
        } else if (a == "--handler") {
            o.handler = v;
            handler_set = true;
        } else if (a == "--slow") {
            ok = number(v, 0, 10000, &o.slow);
        } else if (a == "--idle") {
            ok = number(v, 0, 10000, &o.idle);
        } else if (a == "--interval-ms") {
            ok = number(v, 1, 60000, &o.slow_interval_ms);
        } else if (a == "--calls") {
            ok = number(v, 1, 100000, &o.good_calls);
        } else if (a == "--limit-ms") {
            ok = number(v, 100, 600000, &o.limit_ms);
        } else {
            ok = false;
        }
        if (!ok) {
            std::fprintf(stderr, "ipc_slow_clients: bad argument %s %s\n", a.c_str(), v);
            usage(stderr);
            return 2;
        }
    }

    std::filesystem::path own_root;
    if (o.root.empty()) {
        own_root = temporary_root();
        if (own_root.empty() || wyr_set_agent_root(own_root.string().c_str()) != 0) {
            std::fprintf(stderr, "ipc_slow_clients: no temporary agent root\n");
            return 1;
        }
        o.root = own_root.string();
        if (o.limit_ms == 0) o.limit_ms = 3000;
        o.check_busy = true;
        ipc_endpoint_set_read_timeout_ms(o.limit_ms);
        if (reg_ipc_handler(o.handler.c_str(), &ipc_test::kTestOps) != 0) {
            std::fprintf(stderr, "ipc_slow_clients: cannot start the endpoint in %s\n", o.root.c_str());
            return 1;
        }
    } else {
        if (!handler_set) o.handler = "host_hdl";
        if (o.limit_ms == 0) o.limit_ms = 5000;
    }

    const ipc_test::CrowdFigures f = ipc_test::run_crowd(o);
    std::printf("%s", ipc_test::crowd_report(o, f).c_str());
    const std::vector<std::string> failures = ipc_test::crowd_failures(o, f);
    for (const std::string &s : failures) std::printf("FAIL: %s\n", s.c_str());

    if (!own_root.empty()) {
        ipc_endpoint_stop();
        std::error_code ec;
        std::filesystem::remove_all(own_root, ec);
    }
    return failures.empty() ? 0 : 1;
}
