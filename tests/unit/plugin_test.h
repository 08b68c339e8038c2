// Common fixture of the plug-in's unit tests: fresh doubles and fresh module state for every test.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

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
