// The control tool's "delivery" request over a status file of the agent root: what it draws from the
// status's numbers, and that numbers no long long holds draw nothing.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "delivery.h"

namespace {

namespace fs = std::filesystem;

class CtlDelivery : public ::testing::Test {
  protected:
    void SetUp() override {
        std::random_device rd;
        root_ = fs::temp_directory_path() / ("ctl_delivery_" + std::to_string(rd()) + std::to_string(rd()));
        fs::create_directories(root_ / "var" / "outbox");
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(root_, ec);
    }
    // Prints the status `json` as host-state-ctl delivery does: its output, the answer in *r.
    std::string print(const std::string &json, int *r) {
        std::ofstream(root_ / "var" / "outbox" / "delivery.json", std::ios::binary) << json;
        ::testing::internal::CaptureStdout();
        *r = ctl::print_delivery(root_.u8string());
        return ::testing::internal::GetCapturedStdout();
    }
    fs::path root_;
};

TEST_F(CtlDelivery, NumbersBeyondRangeDrawNothing) {
    const struct {
        const char *label;
        std::string json;
        bool held_shown;
        bool dropped_shown;
    } cases[] = {
        {"in range", R"({"state":"retrying","held_envelopes":3,"hold_dropped_envelopes":2})", true, true},
        {"beyond", R"({"state":"retrying","held_envelopes":1e300,"hold_dropped_envelopes":9.3e18})", false,
         false},
        {"infinite", R"({"state":"retrying","held_envelopes":1e400,"hold_dropped_envelopes":-1e400})", false,
         false},
        {"stale far past", R"({"state":"retrying","updated_timestamp":-1e300,"held_envelopes":-5})", false,
         false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        int r = -1;
        const std::string out = print(c.json, &r);
        EXPECT_EQ(r, 0);
        EXPECT_EQ(out.find("held in memory: 3 envelopes") != std::string::npos, c.held_shown) << out;
        EXPECT_EQ(out.find("dropped: 2 envelopes") != std::string::npos, c.dropped_shown) << out;
        EXPECT_EQ(out.find("not updated for"), std::string::npos) << out;
    }
}

TEST_F(CtlDelivery, SizesBeyondRangeShowAsNothing) {
    int r = -1;
    const std::string out = print(
        R"({"state":"retrying","held_envelopes":3,"held_bytes":1e300,"memory_hold_max_bytes":-1e19})", &r);
    EXPECT_EQ(r, 0);
    EXPECT_NE(out.find("held in memory: 3 envelopes (0 of at most 0 bytes)"), std::string::npos) << out;
}

TEST_F(CtlDelivery, AStaleStatusIsTold) {
    int r = -1;
    const std::string out = print(R"({"state":"retrying","updated_timestamp":1000})", &r);
    EXPECT_EQ(r, 0);
    EXPECT_NE(out.find("warning: not updated for"), std::string::npos) << out;
}

}  // namespace
