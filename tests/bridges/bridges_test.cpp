// The sibling bridges against real libraries in a temporary ROOT/bin: plug-ins absent, present without
// their export, appearing later; the start-up retries counted rather than slept; first use from many
// threads at once; the shared process capture module never closed under a cached address; the upload
// gate's reading of the switch record, and the real switch plug-in following its settings file.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "bridge_test_support.h"
#include "os.h"
#include "plugins/bridge_loader.h"
#include "plugins/cap_process_utils.h"
#include "plugins/module_switch.h"
#include "plugins/upload2mgr.h"
#include "wyrbase.h"

namespace {

// Each module name is its stem plus ".dll": TempRoot::install takes the stem, the loader takes the
// full name. Change both of a pair together, or the installed library is not found under the name
// that is opened.
constexpr const char *kUploadModule = "nox_upload2mgr.2.dll";
constexpr const char *kCapModule = "nox_cap_process.4.dll";
constexpr const char *kSwitchModule = "nox_module_switch.1.dll";
constexpr const char *kUploadStem = "nox_upload2mgr.2";
constexpr const char *kCapStem = "nox_cap_process.4";
constexpr const char *kSwitchStem = "nox_module_switch.1";

// The code the base library's loader leaves for a library that is not in bin/, and for a missing export.
int open_error(const char *module) {
    // The code is read straight after the open, before dll_close can overwrite it. The answer
    // means something only while the module is absent, so tests call this before they install the
    // library.
    void *h = dll_open(module);
    const int err = os_last_error();
    if (h != nullptr) dll_close(h);
    return err;
}

// Gets the missing-export code by really failing a lookup: the built library goes into a scratch
// root under a probe name and is asked for a name it does not export. The result is -1 when the
// library does not open or the name turns out to exist, so a broken set-up cannot pass for a real
// code.
int lookup_error(const std::string &built) {
    bt::TempRoot scratch;
    scratch.install(built, "nox_lookup_probe");
    void *h = dll_open("nox_lookup_probe.dll");
    if (h == nullptr) return -1;
    const void *addr = dll_get_addr(h, "no_such_export_anywhere");
    // Read before dll_close, which may set a code of its own.
    const int err = os_last_error();
    dll_close(h);
    return addr == nullptr ? err : -1;
}

// Nothing is put between message and number, so the message must end in its own space: "errno: "
// and 2 give "errno: 2".
std::string errno_text(const char *message, int err) {
    return std::string(message) + std::to_string(err);
}

// Polls every 10 ms for up to two seconds. The condition is tested before the deadline, so one
// that already holds returns true without a sleep. It can be called some two hundred times and
// must bear being repeated.
bool wait_until(const std::function<bool()> &done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// Gives every test fresh bridges, a counting loader and an empty list of sleeps. The members
// outlive TearDown, so the temporary root is still there while the upload plug-in is being
// stopped.
class BridgeTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The bridges keep addresses and handles for the whole process; without the reset, a
        // module found by an earlier test would still answer here and the counts would be wrong.
        hs_bridges_reset();
        bt::use_counting_loader(true);
        bt::clear_sleeps();
    }
    void TearDown() override {
        // The upload plug-in's sender, started by its first upload, stops before its root goes.
        if (void *up = dll_open(kUploadModule)) {
            // The export is looked up again because this handle is the test's own. A library
            // without it is simply closed.
            auto stop = reinterpret_cast<void (*)()>(dll_get_addr(up, "nox_upload2mgr_uninit"));
            if (stop != nullptr) stop();
            dll_close(up);
        }
        hs_bridges_reset();
        bt::use_counting_loader(false);
    }

    bt::LoadCounts &counts() { return bt::load_counts(); }

    bt::TempRoot root_;
    bt::LogCapture log_;
};

// A handle of the test's own on a scripted library the bridges also open (the same image), to script it
// and read it back.
class ScriptedCap {
  public:
    // Opened with dll_open directly, which the counting loader does not see: the first MD5 test
    // makes one of these and still expects two opens.
    ScriptedCap() : h_(dll_open(kCapModule)) {}
    ~ScriptedCap() {
        if (h_ != nullptr) dll_close(h_);
    }
    // A copy would close the same handle a second time.
    ScriptedCap(const ScriptedCap &) = delete;
    ScriptedCap &operator=(const ScriptedCap &) = delete;

    // The other methods use the handle and the addresses found in it without a check, so a test
    // asserts this first.
    bool ok() const { return h_ != nullptr; }
    // Sets the statuses that successive start-up calls will return. The last one goes on being
    // given when the list runs out: the "never ready" case scripts a single -100 and expects it
    // eleven times.
    void script(const std::vector<int32_t> &answers) {
        auto fn = reinterpret_cast<void (*)(const int32_t *, int)>(dll_get_addr(h_, "test_cap_script"));
        fn(answers.data(), static_cast<int>(answers.size()));
    }
    int init_calls() { return reinterpret_cast<int (*)()>(dll_get_addr(h_, "test_cap_init_calls"))(); }
    // As the tests use it, index 0 is read after a start-up call, and 1 and 2 after an MD5
    // request, where they hold the buffer size and 0.
    int64_t last_arg(int which) {
        return reinterpret_cast<int64_t (*)(int)>(dll_get_addr(h_, "test_cap_last_arg"))(which);
    }

  private:
    void *h_;
};

// ---- upload ----------------------------------------------------------------------------------------------

TEST_F(BridgeTest, UploadPluginAbsentFailsEveryCallUntilItAppears) {
    // Built before the install below, while opening the module still fails.
    const std::string line = errno_text("load upload2mgr module failed, errno: ", open_error(kUploadModule));
    EXPECT_EQ(upload2mgr("{\"a\":1}", 7), -100);
    EXPECT_EQ(upload2mgr("{\"a\":1}", 7), -100);
    EXPECT_EQ(log_.count("LOG_CRIT", line, "upload2mgr.cpp"), 2);
    // A failed open is not remembered: two calls make two opens and two log lines. That is what
    // lets a plug-in that arrives later be picked up without a restart.
    EXPECT_EQ(counts().opens(kUploadModule), 2);

    root_.install(NOX_UPLOAD_SIB, kUploadStem);
    EXPECT_EQ(upload2mgr("{\"a\":2}", 7), 0);
    EXPECT_EQ(upload2mgr("{\"a\":3}", 7), 0);
    EXPECT_EQ(counts().opens(kUploadModule), 3);  // found once, then only called
    EXPECT_EQ(counts().closes(kUploadModule), 0);
    // Only the accepted calls are in the outbox. The two refused with -100 were not kept back and
    // sent once the plug-in appeared.
    EXPECT_EQ(root_.outbox_lines(), (std::vector<std::string>{"{\"a\":2}", "{\"a\":3}"}));
}

TEST_F(BridgeTest, UploadPluginWithoutItsExportIsClosedAndTriedAgain) {
    root_.install(NOX_TEST_EMPTY_SIB, kUploadStem);
    const std::string line =
        errno_text("load upload2mgr _upload2mgr symbol failed, errno: ", lookup_error(NOX_TEST_EMPTY_SIB));
    EXPECT_EQ(upload2mgr("{}", 2), -100);
    // Opens and closes go in step, 1 and 1, then 2 and 2. Since no handle is kept after the failed
    // lookup, the library installed further down is opened afresh by the next call.
    EXPECT_EQ(counts().closes(kUploadModule), 1);
    EXPECT_EQ(upload2mgr("{}", 2), -100);
    EXPECT_EQ(counts().opens(kUploadModule), 2);
    EXPECT_EQ(counts().closes(kUploadModule), 2);
    EXPECT_EQ(log_.count("LOG_CRIT", line, "upload2mgr.cpp"), 2);

    root_.install(NOX_UPLOAD_SIB, kUploadStem);
    EXPECT_EQ(upload2mgr("{}", 2), 0);
    EXPECT_EQ(root_.outbox_lines(), std::vector<std::string>{"{}"});
}

// The length is the caller's, and the plug-in's status comes back as it is.
TEST_F(BridgeTest, UploadPassesLengthAndStatusThrough) {
    root_.install(NOX_UPLOAD_SIB, kUploadStem);
    // Seven bytes end at the closing brace, so "tail" must not reach the outbox.
    EXPECT_EQ(upload2mgr("{\"k\":1}tail", 7), 0);
    // The nine bytes contain a line break. The plug-in's own -3 reaches the caller, unlike the
    // bridge's -100, and the outbox gains no line.
    EXPECT_EQ(upload2mgr("two\nlines", 9), -3);
    EXPECT_EQ(root_.outbox_lines(), std::vector<std::string>{"{\"k\":1}"});
}

// ---- process capture -------------------------------------------------------------------------------------

TEST_F(BridgeTest, Md5PluginAbsentThenAppearing) {
    const std::string line = errno_text("load cap process module failed, errno: ", open_error(kCapModule));
    char digest[HS_MD5_TEXT_SIZE] = {0};
    EXPECT_EQ(get_file_md5("/bin/sh", digest), -100);
    EXPECT_EQ(log_.count("LOG_CRIT", line, "cap_process_utils.cpp"), 1);

    root_.install(NOX_TEST_CAP_FULL, kCapStem);
    EXPECT_EQ(get_file_md5("/bin/sh", digest), 0);
    EXPECT_STREQ(digest, "0123456789abcdef0123456789abcdef");
    // -2 comes from the plug-in. The bridge's own -100 would mean that the plug-in was not reached
    // at all.
    EXPECT_EQ(get_file_md5("missing", digest), -2);
    ScriptedCap cap;
    ASSERT_TRUE(cap.ok());
    EXPECT_EQ(cap.last_arg(1), HS_MD5_TEXT_SIZE);
    EXPECT_EQ(cap.last_arg(2), 0);
    // One failed open and one that succeeded; the later requests reuse the address found by the
    // second.
    EXPECT_EQ(counts().opens(kCapModule), 2);
}

TEST_F(BridgeTest, Md5PluginWithoutItsExportIsClosedAndTriedAgain) {
    root_.install(NOX_TEST_EMPTY_SIB, kCapStem);
    const std::string line =
        errno_text("load cap process symbol: get_md5_info failed, errno: ", lookup_error(NOX_TEST_EMPTY_SIB));
    char digest[HS_MD5_TEXT_SIZE];
    EXPECT_EQ(get_file_md5("/bin/sh", digest), -100);
    EXPECT_EQ(get_file_md5("/bin/sh", digest), -100);
    EXPECT_EQ(log_.count("LOG_CRIT", line, "cap_process_utils.cpp"), 2);
    EXPECT_EQ(counts().opens(kCapModule), 2);
    // No other bridge has an address in the module here, so each failed lookup closes it. The
    // shared case further down expects no close at all.
    EXPECT_EQ(counts().closes(kCapModule), 2);
}

// One start-up scenario: the statuses the plug-in gives in turn, the status the caller must get,
// and the total number of attempts. The waits follow from the last, one fewer than the attempts.
struct InitCase {
    const char *label;
    std::vector<int32_t> answers;
    int32_t result;
    int attempts;
};

TEST_F(BridgeTest, InitRetriesOnlyWhileThePluginIsNotReady) {
    root_.install(NOX_TEST_CAP_FULL, kCapStem);
    // -100 is the only status that is retried; -7 and 3 come back after one call. The last case
    // gives -100 ten times and 0 at the eleventh attempt, the last one allowed.
    const InitCase cases[] = {
        {"ready at the fourth attempt", {-100, -100, -100, 0}, 0, 4},
        {"other status at once", {-7}, -7, 1},
        {"positive status at once", {3}, 3, 1},
        {"never ready", {-100}, -100, 11},
        {"ready at the last attempt", {-100, -100, -100, -100, -100, -100, -100, -100, -100, -100, 0}, 0, 11},
    };
    for (const InitCase &c : cases) {
        SCOPED_TRACE(c.label);
        hs_bridges_reset();
        bt::clear_sleeps();
        // Made before the start-up call and held through it, so that the bridge opens the image
        // that was just scripted. Without a handle on it the image could be unloaded and its
        // script lost.
        ScriptedCap cap;
        ASSERT_TRUE(cap.ok());
        cap.script(c.answers);
        EXPECT_EQ(init_process_info(), c.result);
        EXPECT_EQ(cap.init_calls(), c.attempts);
        EXPECT_EQ(cap.last_arg(0), 1);
        // A wait stands between two attempts and none follows the last: four attempts give three
        // waits of 1000, a single attempt gives an empty list.
        EXPECT_EQ(bt::sleeps(), std::vector<uint32_t>(static_cast<size_t>(c.attempts - 1), 1000u));
    }
}

TEST_F(BridgeTest, InitWithThePluginAbsentTriesElevenTimes) {
    // A module that cannot be opened counts as not ready, so the same loop runs to its end: eleven
    // opens, eleven log lines, ten waits.
    EXPECT_EQ(init_process_info(), -100);
    EXPECT_EQ(log_.count("LOG_CRIT", "load cap process module failed", "cap_process_utils.cpp"), 11);
    EXPECT_EQ(bt::sleeps(), std::vector<uint32_t>(10, 1000u));
    EXPECT_EQ(counts().opens(kCapModule), 11);
}

TEST_F(BridgeTest, InitWithoutItsExportClosesTheModuleEachTime) {
    root_.install(NOX_TEST_EMPTY_SIB, kCapStem);
    EXPECT_EQ(init_process_info(), -100);
    EXPECT_EQ(log_.count("LOG_CRIT", "load cap_process symbol failed", "cap_process_utils.cpp"), 11);
    EXPECT_EQ(bt::sleeps(), std::vector<uint32_t>(10, 1000u));
    EXPECT_EQ(counts().opens(kCapModule), 11);
    // With no cached address in the module, every attempt closes what it opened, so no handle is
    // left behind by the retries.
    EXPECT_EQ(counts().closes(kCapModule), 11);
}

TEST_F(BridgeTest, Md5AfterStartUpOpensNothingMore) {
    root_.install(NOX_TEST_CAP_FULL, kCapStem);
    EXPECT_EQ(init_process_info(), 0);
    char digest[HS_MD5_TEXT_SIZE];
    EXPECT_EQ(get_file_md5("/bin/sh", digest), 0);
    EXPECT_EQ(get_file_md5("/bin/sh", digest), 0);
    // The MD5 bridge finds its export through the handle that start-up opened; the two bridges
    // share one open.
    EXPECT_EQ(counts().opens(kCapModule), 1);
    EXPECT_EQ(counts().closes(kCapModule), 0);
}

// Each bridge's missing export would close the shared module; it stays open while the other bridge has an
// address in it, and those calls go on working (through a closed module they would crash).
TEST_F(BridgeTest, SharedModuleStaysOpenWhileTheOtherAddressIsCached) {
    root_.install(NOX_TEST_CAP_NO_MD5, kCapStem);
    EXPECT_EQ(init_process_info(), 0);
    char digest[HS_MD5_TEXT_SIZE];
    EXPECT_EQ(get_file_md5("/bin/sh", digest), -100);
    EXPECT_EQ(get_file_md5("/bin/sh", digest), -100);
    EXPECT_EQ(log_.count("LOG_CRIT",
                         errno_text("load cap process symbol: get_md5_info failed, errno: ",
                                    lookup_error(NOX_TEST_CAP_NO_MD5)),
                         "cap_process_utils.cpp"),
              2);
    EXPECT_EQ(counts().closes(kCapModule), 0);
    EXPECT_EQ(counts().opens(kCapModule), 1);  // the kept handle is looked up again, not reopened
    EXPECT_EQ(init_process_info(), 0);

    // The same in the other order: now the MD5 address is cached and the start-up export is
    // missing. The reset must come before the install, because a kept handle is looked up again
    // and not reopened, so the new library would go unnoticed.
    hs_bridges_reset();
    // Starts the counts again; the single open expected below belongs to this half alone.
    bt::use_counting_loader(true);
    bt::clear_sleeps();
    root_.install(NOX_TEST_CAP_NO_INIT, kCapStem);
    EXPECT_EQ(get_file_md5("/bin/sh", digest), 0);
    EXPECT_EQ(init_process_info(), -100);
    // All eleven start-up attempts fail on the kept handle, with ten waits between them, and none
    // of them closes it.
    EXPECT_EQ(bt::sleeps().size(), 10u);
    EXPECT_EQ(counts().closes(kCapModule), 0);
    EXPECT_EQ(counts().opens(kCapModule), 1);
    EXPECT_EQ(get_file_md5("/bin/sh", digest), 0);
    EXPECT_STREQ(digest, "0123456789abcdef0123456789abcdef");
}

// ---- first use from many threads
// ---------------------------------------------------------------------------

struct FirstUseCase {
    const char *label;
    const char *built;
    const char *stem;
    const char *module;
    std::function<bool()> call;
};

TEST_F(BridgeTest, ThreadsMeetingAnEmptySlotLoadTheModuleOnce) {
    const FirstUseCase cases[] = {
        {"upload", NOX_UPLOAD_SIB, kUploadStem, kUploadModule,
         [] { return upload2mgr("{\"t\":1}", 7) == 0; }},
        {"md5", NOX_TEST_CAP_FULL, kCapStem, kCapModule,
         [] {
             char digest[HS_MD5_TEXT_SIZE];
             return get_file_md5("/bin/sh", digest) == 0;
         }},
        {"start-up", NOX_TEST_CAP_FULL, kCapStem, kCapModule, [] { return init_process_info() == 0; }},
        {"switch", NOX_TEST_SWITCH_RECORD, kSwitchStem, kSwitchModule,
         [] { return get_ms_conf() != nullptr; }},
    };
    constexpr int kThreads = 16;
    for (const FirstUseCase &c : cases) {
        SCOPED_TRACE(c.label);
        hs_bridges_reset();
        bt::use_counting_loader(true);
        root_.install(c.built, c.stem);
        // Each open takes a while, so that threads without a guard would all be inside it together.
        counts().open_delay_ms.store(20);
        // Holds the threads back until all of them exist; otherwise the first could finish loading
        // before the last is started.
        std::atomic<bool> go{false};
        std::atomic<int> ok{0};
        std::vector<std::thread> threads;
        for (int i = 0; i < kThreads; ++i) {
            // The threads use c, go and ok by reference, so they must be joined before this pass
            // of the loop ends.
            threads.emplace_back([&] {
                while (!go.load()) std::this_thread::yield();
                if (c.call()) ok.fetch_add(1);
            });
        }
        go.store(true);
        for (std::thread &t : threads) t.join();
        EXPECT_EQ(ok.load(), kThreads);
        // One thread opens the module and the other fifteen get its result. None may fail because
        // the load was still under way, which is why all sixteen calls must succeed.
        EXPECT_EQ(counts().opens(c.module), 1);
        EXPECT_EQ(counts().closes(c.module), 0);
    }
    // Only the upload case writes to the outbox: sixteen calls, sixteen lines, none lost or
    // doubled.
    EXPECT_EQ(root_.outbox_lines().size(), static_cast<size_t>(kThreads));
}

// ---- module switch
// -----------------------------------------------------------------------------------------

struct GateCase {
    const char *label;
    int32_t selector;
    uint16_t in_force;
    int16_t flag34;
    int16_t flag76;
    bool open;
};

// Needs 80 writable bytes at rec. The non-zero filling shows up a read that is too wide or
// misplaced: a clear two-byte flag read as four bytes could take in 0xA5 bytes and look set. The
// fields are copied in the machine's own byte order.
void write_record(unsigned char *rec, const GateCase &c) {
    std::memset(rec, 0xA5, 80);  // bytes the gate must not care about
    std::memcpy(rec + HS_MS_SELECTOR_OFFSET, &c.selector, 4);
    std::memcpy(rec + HS_MS_IN_FORCE_OFFSET, &c.in_force, 2);
    std::memcpy(rec + HS_MS_FLAG0_OFFSET, &c.flag34, 2);
    std::memcpy(rec + HS_MS_FLAG1_OFFSET, &c.flag76, 2);
}

TEST_F(BridgeTest, GateReadsTheRecordFieldsAtTheirOffsetsAndWidths) {
    root_.install(NOX_TEST_SWITCH_RECORD, kSwitchStem);
    // get_ms_conf gives the address of the record inside the plug-in, so writing through it
    // changes what the gate reads next.
    auto *rec = static_cast<unsigned char *>(const_cast<void *>(get_ms_conf()));
    ASSERT_NE(rec, nullptr);
    // The odd values check the widths. Selector 0x10000 has a zero low half: cut to 16 bits it
    // would choose flag34, which is 0, and close the gate. In_force 0x0100 cut to its low byte
    // would be 0 and open it.
    const GateCase cases[] = {
        {"not in force: allowed whatever the flags", 0, 0, 0, 0, true},
        {"not in force, selector 1", 1, 0, 0, 0, true},
        {"selector 0 reads 34 (0), not 76", 0, 1, 0, 1, false},
        {"selector 1 reads 76", 1, 1, 0, 1, true},
        {"selector 0, flag 34 set", 0, 1, 1, 0, true},
        {"selector 1, flag 76 clear", 1, 1, 1, 0, false},
        {"negative selector counts as non-zero", -1, 1, 0, -1, true},
        {"in force only in its high byte", 0, 0x0100, 0, 0, false},
        {"selector non-zero only in its high half", 0x10000, 1, 0, 1, true},
        {"flag 34 set only in its high byte", 0, 1, 0x0100, 0, true},
        {"flag 76 set only in its high byte", 1, 1, 0, 0x0100, true},
    };
    for (const GateCase &c : cases) {
        write_record(rec, c);
        EXPECT_EQ(module_switch_open(), c.open) << c.label;
    }
    EXPECT_EQ(get_ms_conf(), rec);
    EXPECT_EQ(counts().opens(kSwitchModule), 1);
}

// Without a record, envelopes still go out; every evaluation tries the module again.
TEST_F(BridgeTest, GateWithoutTheSwitchPluginAllowsUploading) {
    const std::string line = errno_text("load switch module failed, errno: ", open_error(kSwitchModule));
    EXPECT_EQ(get_ms_conf(), nullptr);
    EXPECT_TRUE(module_switch_open());
    EXPECT_TRUE(module_switch_open());
    // One direct request and two gate evaluations make three failed loads. The line about the
    // unreachable record comes from the gate alone, hence two.
    EXPECT_EQ(log_.count("LOG_ERR", line, "module_switch.cpp"), 3);
    EXPECT_EQ(log_.count("LOG_ERR", "module_switch record unreachable, upload allowed", "module_switch.cpp"),
              2);
    EXPECT_EQ(counts().opens(kSwitchModule), 3);

    root_.install(NOX_TEST_SWITCH_RECORD, kSwitchStem);
    auto *rec = static_cast<unsigned char *>(const_cast<void *>(get_ms_conf()));
    ASSERT_NE(rec, nullptr);
    // In force, selector 0, flag34 clear: the gate must close, which shows that it has left its
    // answer for a missing record and reads the new one.
    write_record(rec, GateCase{"closed", 0, 1, 0, 0, false});
    EXPECT_FALSE(module_switch_open());
}

TEST_F(BridgeTest, GateWithoutTheRecordExportClosesTheModule) {
    root_.install(NOX_TEST_EMPTY_SIB, kSwitchStem);
    const std::string line =
        errno_text("module_switch load g_ms_conf symbol failed, errno: ", lookup_error(NOX_TEST_EMPTY_SIB));
    // A module without the record is treated like an absent one: uploading stays allowed, and the
    // useless handle is closed.
    EXPECT_TRUE(module_switch_open());
    EXPECT_EQ(log_.count("LOG_ERR", line, "module_switch.cpp"), 1);
    EXPECT_EQ(counts().closes(kSwitchModule), 1);
}

// The real switch plug-in: its settings are read when it is loaded and followed while it runs; the gate
// sees each change from the next evaluation on. A reader thread evaluates the gate all along.
TEST_F(BridgeTest, SwitchPluginFollowsItsSettingsFile) {
    // Written before the first load, with a comment line and blanks around the equals sign, both
    // of which the plug-in has to accept.
    bt::write_file(root_.switch_settings(), "# uploads held back\nupload = off\n");
    root_.install(NOX_SWITCH_SIB, kSwitchStem);
    EXPECT_FALSE(module_switch_open());  // in force from the moment the record can be had

    std::atomic<bool> stop{false};
    std::atomic<int> evaluations{0};
    // Results are ignored, since the answer changes under way. While this thread runs the test
    // uses EXPECT and not ASSERT: an early return would destroy a thread that is not joined, which
    // ends the process.
    std::thread reader([&] {
        while (!stop.load()) {
            module_switch_open();
            evaluations.fetch_add(1);
        }
    });

    bt::write_file(root_.switch_settings(), "upload=on\n");
    EXPECT_TRUE(wait_until([] { return module_switch_open(); }));
    // Upper case, mixed case and a Windows line end must still read as off.
    bt::write_file(root_.switch_settings(), "UPLOAD=Off\r\n");
    EXPECT_TRUE(wait_until([] { return !module_switch_open(); }));

    // Garbage keeps what is in force.
    bt::write_file(root_.switch_settings(), "upload=of\n");
    // Waits for the error line because the gate alone proves nothing: it was closed before the bad
    // text was written. Only after the line is it known that the text was read and the gate stayed
    // closed.
    EXPECT_TRUE(wait_until([&] {
        for (const bt::LogLine &l : log_.lines("switch_settings.cpp")) {
            if (l.severity == "LOG_ERR" &&
                l.text.find("holds no single upload=on or upload=off line") != std::string::npos) {
                return true;
            }
        }
        return false;
    }));
    EXPECT_FALSE(module_switch_open());

    // No file: not restricted.
    std::filesystem::remove(root_.switch_settings());
    EXPECT_TRUE(wait_until([] { return module_switch_open(); }));
    // The record stays reachable when the file is gone; only its in-force field goes back to 0.
    const auto *rec = static_cast<const unsigned char *>(get_ms_conf());
    // Read as the gate reads it: the watcher stores the field atomically.
    EXPECT_EQ(
        __atomic_load_n(reinterpret_cast<const uint16_t *>(rec + HS_MS_IN_FORCE_OFFSET), __ATOMIC_RELAXED),
        0);
    // Eight bytes: the seven characters of the tag and its terminating zero.
    EXPECT_EQ(std::memcmp(rec, "NOXMSW1", 8), 0);

    stop.store(true);
    reader.join();
    EXPECT_GT(evaluations.load(), 0);
    // Every change came through the record of the module already loaded; the bridge did not open
    // it again.
    EXPECT_EQ(counts().opens(kSwitchModule), 1);
}

TEST_F(BridgeTest, SwitchPluginWithoutSettingsDoesNotRestrict) {
    root_.install(NOX_SWITCH_SIB, kSwitchStem);
    EXPECT_TRUE(module_switch_open());
    // The file first appears after the plug-in was loaded, and its only line has no line end; both
    // must be coped with.
    bt::write_file(root_.switch_settings(), "upload=off");
    EXPECT_TRUE(wait_until([] { return !module_switch_open(); }));
}

}  // namespace
