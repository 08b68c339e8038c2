// Common fixture of the plug-in's unit tests: fresh doubles and fresh module state for every test.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "catalogue.h"
#include "collection.h"
#include "commands.h"
#include "doubles.h"
#include "envelope.h"
#include "host_header.h"
#include "host_state.h"
#include "liveness.h"
#include "scheduler.h"
#include "seq_file.h"
#include "status_handlers.h"
#include "tables.h"
#include "test_hooks.h"
#include "web_site_list.h"

class PluginTest : public ::testing::Test {
  protected:
    void SetUp() override {
        dbl::reset();
        host_state_reset_for_tests();
    }
    void TearDown() override { dbl::reset(); }
};

// Sets the process's time zone (a POSIX TZ string, so no zone database is needed) for one scope and puts
// the old one back.
class ScopedTz {
  public:
    explicit ScopedTz(const char *zone) {
        const char *old = getenv("TZ");
        had_ = old != nullptr;
        if (had_) old_ = old;
        set(zone);
    }
    ~ScopedTz() { set(had_ ? old_.c_str() : nullptr); }
    ScopedTz(const ScopedTz &) = delete;
    ScopedTz &operator=(const ScopedTz &) = delete;

  private:
    static void set(const char *zone) {
#ifdef _WIN32
        _putenv_s("TZ", zone != nullptr ? zone : "");
#else
        if (zone != nullptr) {
            setenv("TZ", zone, 1);
        } else {
            unsetenv("TZ");
        }
#endif
        tzset();
    }
    bool had_ = false;
    std::string old_;
};

// Header snapshots on `threads` threads at once, `each` per thread: the numbers of the snapshots that
// succeeded, per thread, in *taken. The threads are the caller's to join.
inline std::vector<std::thread> take_snapshots(int threads, int each,
                                               std::vector<std::vector<uint64_t>> *taken) {
    taken->assign(static_cast<size_t>(threads), {});
    std::vector<std::thread> out;
    for (int t = 0; t < threads; t++)
        out.emplace_back([taken, t, each] {
            std::vector<uint64_t> &mine = (*taken)[static_cast<size_t>(t)];
            mine.reserve(static_cast<size_t>(each));
            for (int i = 0; i < each; i++) {
                log_qor_header snap{};
                if (get_log_qor_header_util(&snap) == 0) mine.push_back(snap.seq_id);
            }
        });
    return out;
}

// Every number of take_snapshots' threads, sorted.
inline std::vector<uint64_t> all_sorted(const std::vector<std::vector<uint64_t>> &taken) {
    std::vector<uint64_t> all;
    for (const auto &v : taken) all.insert(all.end(), v.begin(), v.end());
    std::sort(all.begin(), all.end());
    return all;
}
