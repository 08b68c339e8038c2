// upload_driver: a small agent host for the upload plug-in alone. It loads the plug-in from ROOT/bin,
// starts its sender, hands it COUNT numbered envelopes, and prints each number once `_upload2mgr` has
// answered 0 for it (so what it printed is what the plug-in promised to deliver), and then "handed over N"
// on stderr; with --drain it then waits until the delivery status shows nothing queued and nothing held in
// memory. The kill -9 rounds, the outbox disk faults and the benchmark drive it.
//
//   upload_driver ROOT FIRST COUNT [--drain SECONDS] [--quiet]

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include "agent_layout.h"
#include "json_ptr.h"
#include "nox_siblings.h"
#include "wyr_runtime.h"
#include "wyrbase.h"

namespace {

// The envelope of number i: its own identity and a body that tells a torn or mixed line at once.
std::string envelope(unsigned long long i) {
    const size_t pad = 100 + static_cast<size_t>(i % 900);
    return "{\"send_time\":\"2026-12-24T00:00:00.000Z\",\"host_uuid\":\"driver\",\"seq_id\":\"" +
           std::to_string(i) + "\",\"message\":\"" + std::string(pad, static_cast<char>('a' + i % 26)) +
           "\"}";
}

int64_t wall_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Envelopes still queued or held in memory by the status written since `since` (-1 while there is none
// that recent).
long long queued(const std::string &root, int64_t since) {
    std::ifstream in(agent_layout::under(root, agent_layout::kOutboxRel) + "/" + agent_layout::kStatusName,
                     std::ios::binary);
    std::string text;
    char buf[4096];
    while (in.read(buf, sizeof buf) || in.gcount() > 0) text.append(buf, static_cast<size_t>(in.gcount()));
    const nox::json_ptr status(cJSON_ParseWithLength(text.data(), text.size()));
    if (!status) return -1;
    const cJSON *state = cJSON_GetObjectItemCaseSensitive(status.get(), "state");
    const cJSON *updated = cJSON_GetObjectItemCaseSensitive(status.get(), "updated_timestamp");
    const cJSON *n = cJSON_GetObjectItemCaseSensitive(status.get(), "queued_envelopes");
    if (!cJSON_IsString(state) || strcmp(state->valuestring, "idle") != 0 || !cJSON_IsNumber(updated) ||
        updated->valuedouble < static_cast<double>(since) || !cJSON_IsNumber(n))
        return -1;
    const cJSON *held = cJSON_GetObjectItemCaseSensitive(status.get(), "held_envelopes");
    const long long held_n =
        cJSON_IsNumber(held) && held->valuedouble > 0 ? static_cast<long long>(held->valuedouble) : 0;
    return static_cast<long long>(n->valuedouble) + held_n;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 4) {
        fprintf(stderr, "usage: upload_driver ROOT FIRST COUNT [--drain SECONDS] [--quiet]\n");
        return 2;
    }
    const std::string root = argv[1];
    const unsigned long long first = strtoull(argv[2], nullptr, 10);
    const unsigned long long count = strtoull(argv[3], nullptr, 10);
    long drain = -1;
    bool quiet = false;
    for (int i = 4; i < argc; i++) {
        if (strcmp(argv[i], "--drain") == 0 && i + 1 < argc) {
            drain = strtol(argv[++i], nullptr, 10);
        } else if (strcmp(argv[i], "--quiet") == 0) {
            quiet = true;
        }
    }
    if (wyr_set_agent_root(root.c_str()) != 0) return 1;
    const std::string log_dir = agent_layout::under(root, agent_layout::kPluginLogRel);
    autolog_init(log_dir.c_str(), 5);
    void *lib = dll_open("nox_upload2mgr.2.dll");
    if (lib == nullptr) {
        fprintf(stderr, "upload_driver: cannot load nox_upload2mgr.2 from %s/bin\n", root.c_str());
        return 1;
    }
    auto init = reinterpret_cast<decltype(&nox_upload2mgr_init)>(dll_get_addr(lib, "nox_upload2mgr_init"));
    auto uninit =
        reinterpret_cast<decltype(&nox_upload2mgr_uninit)>(dll_get_addr(lib, "nox_upload2mgr_uninit"));
    auto upload = reinterpret_cast<decltype(&_upload2mgr)>(dll_get_addr(lib, "_upload2mgr"));
    if (init == nullptr || uninit == nullptr || upload == nullptr || init() != 0) return 1;
    for (unsigned long long i = first; i < first + count; i++) {
        const std::string e = envelope(i);
        if (upload(1, e.data(), static_cast<uint32_t>(e.size()), 1) == 0 && !quiet) {
            printf("%llu\n", i);
            fflush(stdout);
        }
    }
    fprintf(stderr, "upload_driver: handed over %llu envelopes\n", count);
    fflush(stderr);
    int rc = 0;
    if (drain >= 0) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(drain);
        const int64_t since = wall_ms();
        while (queued(root, since) != 0) {
            if (std::chrono::steady_clock::now() > until) {
                fprintf(stderr, "upload_driver: delivery not idle with nothing queued after %ld s\n", drain);
                rc = 3;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    uninit();
    return rc;
}
