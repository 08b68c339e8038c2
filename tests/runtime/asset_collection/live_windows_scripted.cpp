/* The Windows collectors against a scripted system (a WindowsApi whose answers each test sets): processes
 * that cannot be opened or vanish, registry keys that cannot be read, sockets without an owner, adapters in
 * any order, the time limit and the progress reports. The program links the library's own objects, so the
 * collectors are called directly. */
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "asset_collection_runtime.h"
#include "json_ptr.h"
#include "live/windows_host.h"
#include "nox_test_support.h"

namespace {

using namespace asset_collection;
using namespace asset_collection::live;
namespace fs = std::filesystem;
using nox_test::list_of;
using nox_test::member;
using nox_test::number_of;
using nox_test::text_of;

// Milliseconds of the manual clock. It stands still unless a test or slow_progress moves it, and
// it is not reset between tests, so tests may depend on differences but not on its absolute value.
std::atomic<int64_t> g_now{1000000};
// The library takes the clock as a plain function pointer, which can carry no state; that is why
// the time is a global.
int64_t manual_now() {
    return g_now.load();
}
// Counts the progress reports of one test; SetUp sets it back to 0.
std::atomic<int> g_progress{0};
void count_progress() {
    g_progress.fetch_add(1);
}
// Ties time to the number of reports, so a collector reaches its time limit at a repeatable point
// without any real waiting.
void slow_progress() {  // each report takes a second of the manual clock
    g_progress.fetch_add(1);
    g_now.fetch_add(1000);
}

// Stands in for the system: the overrides hand out copies of the fields below, which a test fills
// in beforehand. Where an "ok" flag exists, the data is copied out even when the flag makes the
// call fail, so a collector has to go by the return value.
struct ScriptedApi final : WindowsApi {
    OsFacts os;
    bool os_ok = true;
    MemoryFacts mem;
    std::vector<VolumeFacts> volumes;
    std::vector<ProcessEntry> procs;
    std::map<uint32_t, ProcessDetails> details;  // a pid missing here cannot be opened
    std::vector<SocketEntry> socks;
    bool socks_ok = true;
    std::vector<UserEntry> accounts;
    bool users_ok = true;
    std::vector<AdapterAddresses> nics;
    uint32_t default_index = 0;
    // A key is readable unless a test sets another result. Its list of subkeys and the keys
    // themselves are separate: a name listed under a parent needs its own element in the map to
    // have values.
    struct Key {
        RegistryResult result = RegistryResult::kOk;
        std::vector<std::string> subkeys;
        RegistryValues values;
    };
    std::map<std::string, Key> keys;  // "HKLM64\path", "HKLM32\path", "HKLM\path", "HKU\path"
    std::vector<ServiceEntry> svcs;
    std::map<std::string, std::string> versions;
    std::string windows = "C:\\Windows";
    // Records the process id and the simple flag of each process_details call, in call order. It
    // is mutable because the interface method is const.
    mutable std::vector<std::pair<uint32_t, bool>> detail_calls;

    bool os_facts(OsFacts *out) const override {
        *out = os;
        return os_ok;
    }
    bool memory(MemoryFacts *out) const override {
        *out = mem;
        return true;
    }
    std::vector<VolumeFacts> fixed_volumes() const override { return volumes; }
    // An empty list counts as failure, so clearing procs is how a test makes the process list
    // unavailable.
    bool processes(std::vector<ProcessEntry> *out) const override {
        *out = procs;
        return !procs.empty();
    }
    // A process id without an element in details gets default-constructed details, just as a
    // process that cannot be opened would. For the simple form the user, command line and start
    // time are wiped, leaving the path.
    ProcessDetails process_details(uint32_t pid, bool simple) const override {
        detail_calls.emplace_back(pid, simple);
        const auto it = details.find(pid);
        ProcessDetails d = it != details.end() ? it->second : ProcessDetails();
        if (simple) {
            d.user.clear();
            d.cmdline.clear();
            d.start_time = 0;
        }
        return d;
    }
    bool sockets(std::vector<SocketEntry> *out) const override {
        *out = socks;
        return socks_ok;
    }
    bool users(std::vector<UserEntry> *out) const override {
        *out = accounts;
        return users_ok;
    }
    bool adapters(std::vector<AdapterAddresses> *out, uint32_t *index) const override {
        *out = nics;
        *index = default_index;
        return true;
    }
    // Builds the map key for a registry path. The 64-bit view of "SOFTWARE\X" is
    // "HKLM64\SOFTWARE\X"; for HKEY_USERS the view is ignored. An empty path gives "HKU\", under
    // which the tests list the user hives.
    static std::string key_name(RegistryHive hive, RegistryView view, const std::string &path) {
        if (hive == RegistryHive::kUsers) return "HKU\\" + path;
        return std::string(view == RegistryView::k64   ? "HKLM64\\"
                           : view == RegistryView::k32 ? "HKLM32\\"
                                                       : "HKLM\\") +
               path;
    }
    // A path the test did not script is kNotFound. A scripted one fills *out first and then
    // returns its result, which may be kDenied.
    RegistryResult subkeys(RegistryHive hive, RegistryView view, const std::string &path,
                           std::vector<std::string> *out) const override {
        const auto it = keys.find(key_name(hive, view, path));
        if (it == keys.end()) return RegistryResult::kNotFound;
        *out = it->second.subkeys;
        return it->second.result;
    }
    RegistryResult values(RegistryHive hive, RegistryView view, const std::string &path,
                          RegistryValues *out) const override {
        const auto it = keys.find(key_name(hive, view, path));
        if (it == keys.end()) return RegistryResult::kNotFound;
        *out = it->second.values;
        return it->second.result;
    }
    std::vector<ServiceEntry> services() const override { return svcs; }
    // The path has to match a scripted one exactly, including case; otherwise the version is
    // empty.
    std::string file_version(const std::string &path) const override {
        const auto it = versions.find(path);
        return it != versions.end() ? it->second : std::string();
    }
    // Knows three variables and leaves others such as %LOCALAPPDATA% as they are.
    // "%SystemDrive%\docs" becomes "C:\docs".
    std::string expand_environment(const std::string &text) const override {
        std::string out = text;
        for (const auto &v : {std::make_pair(std::string("%SystemDrive%"), std::string("C:")),
                              std::make_pair(std::string("%ProgramData%"), std::string("C:\\ProgramData")),
                              std::make_pair(std::string("%SystemRoot%"), std::string("C:\\Windows"))}) {
            // The search starts again from the front after each replacement. It ends because none
            // of the replacement texts contains a variable.
            for (size_t at; (at = out.find(v.first)) != std::string::npos;)
                out.replace(at, v.first.size(), v.second);
        }
        return out;
    }
    std::string windows_folder() const override { return windows; }

    // operator[] creates the key as readable if it is new, but does not add it to its parent's
    // subkeys. A test has to list the name there too, or the collector will not come across it.
    void set_text(const std::string &key, const std::string &name, const std::string &value) {
        keys[key].values[name].text = value;
    }
    void set_expandable(const std::string &key, const std::string &name, const std::string &value) {
        RegistryValue &v = keys[key].values[name];
        v.text = value;
        v.expandable = true;
    }
    // text stays empty for a number, so a collector that reads the text alone gets nothing.
    void set_number(const std::string &key, const std::string &name, uint64_t value) {
        RegistryValue &v = keys[key].values[name];
        v.is_number = true;
        v.number = value;
    }
};

// The names come in document order, so comparing them fixes the order of the fields as well as
// which fields there are.
std::vector<std::string> names_of(const cJSON *entry) {
    std::vector<std::string> out;
    for (const cJSON *m = entry->child; m != nullptr; m = m->next) out.push_back(m->string);
    return out;
}
// A missing member or one that is not an array gives an empty list. An element that is not a
// string gets a placeholder, so it shows up in the comparison instead of vanishing.
std::vector<std::string> texts_of(const cJSON *o, const char *name) {
    std::vector<std::string> out;
    const cJSON *a = member(o, name);
    for (const cJSON *e = cJSON_IsArray(a) ? a->child : nullptr; e != nullptr; e = e->next)
        out.push_back(cJSON_IsString(e) ? e->valuestring : "(not text)");
    return out;
}

// Base of the tests that call the collectors directly. The framework builds a new fixture for each
// test, so api starts out blank every time, while the clock and counter above are shared.
class Scripted : public ::testing::Test {
  protected:
    void SetUp() override {
        asset_collection_set_clock(&manual_now);
        g_progress = 0;
    }
    void TearDown() override { asset_collection_set_clock(nullptr); }

    // Runs one collector in a context of its own and checks its return code. When an error is
    // expected, the output pointer has to have stayed null. On success the document passes to the
    // caller, who asserts it before use because the checks here do not stop the test.
    template <typename Collect>
    nox::json_ptr run(Collect collect, int expected = 0, int32_t limit = 600,
                      asset_progress_fn progress = &count_progress) {
        CollectContext ctx("TEST", progress, limit);
        cJSON *raw = nullptr;
        EXPECT_EQ(collect(ctx, &raw), expected);
        if (expected != 0) {
            EXPECT_EQ(raw, nullptr);
        }
        return nox::json_ptr(raw);
    }

    ScriptedApi api;
};

TEST_F(Scripted, ProcessesListEveryProcessWithWhatCanBeRead) {
    // Process id, parent id and name, as the system's process list gives them. Details are
    // scripted for 612 alone.
    api.procs = {{0, 0, "[System Process]"}, {4, 0, "System"}, {612, 4, "svc.exe"}, {700, 612, "gone.exe"}};
    api.details[612] = {true, "C:\\Program Files\\Svc\\svc.exe", "NT AUTHORITY\\SYSTEM", "svc.exe -k net",
                        1714630449};
    // 4 is protected and 700 exits before it is opened: neither has details.
    nox::json_ptr doc =
        run([&](CollectContext &c, cJSON **o) { return collect_processes(api, CollectLevel::kFull, c, o); });
    ASSERT_TRUE(doc);
    const auto procs = list_of(doc.get());
    ASSERT_EQ(procs.size(), 4u);
    EXPECT_EQ(number_of(doc.get(), "count"), 4);
    // The full form has these eight fields in this order. process_md5 is among them although it is
    // expected to be empty.
    EXPECT_EQ(names_of(procs[2]), (std::vector<std::string>{"pid", "ppid", "name", "user", "cmdline",
                                                            "start_time", "process_path", "process_md5"}));
    EXPECT_EQ(text_of(procs[2], "process_path"), "C:\\Program Files\\Svc\\svc.exe");
    EXPECT_EQ(text_of(procs[2], "user"), "NT AUTHORITY\\SYSTEM");
    EXPECT_EQ(text_of(procs[2], "cmdline"), "svc.exe -k net");
    // 1714630449 seconds after 1970 is 2024-05-02, 06:14:09 UTC.
    EXPECT_EQ(text_of(procs[2], "start_time"), "2024-05-02T06:14:09Z");
    EXPECT_EQ(text_of(procs[2], "process_md5"), "");
    // Rows 1 and 3 are the processes without details: they keep their place and their name, and
    // the rest is empty.
    for (const size_t i : {size_t{1}, size_t{3}}) {
        SCOPED_TRACE(i);
        EXPECT_EQ(text_of(procs[i], "name"), i == 1 ? "System" : "gone.exe");
        EXPECT_EQ(text_of(procs[i], "user"), "");
        EXPECT_EQ(text_of(procs[i], "process_path"), "");
        EXPECT_EQ(text_of(procs[i], "start_time"), "");
    }
    EXPECT_EQ(number_of(procs[3], "ppid"), 612);

    // Cleared so that the check below sees the calls of the simple run and not those of the full
    // one.
    api.detail_calls.clear();
    doc = run(
        [&](CollectContext &c, cJSON **o) { return collect_processes(api, CollectLevel::kSimple, c, o); });
    ASSERT_TRUE(doc);
    // The simple form leaves out the user, command line, start time and hash fields instead of
    // giving them empty.
    EXPECT_EQ(names_of(list_of(doc.get())[2]),
              (std::vector<std::string>{"pid", "ppid", "name", "process_path"}));
    for (const auto &call : api.detail_calls)
        EXPECT_TRUE(call.second) << "the simple form asks for paths only";

    // An empty process list makes processes() fail, which is reported as -1, a failure, and not as
    // -2, nothing found.
    api.procs.clear();
    run([&](CollectContext &c, cJSON **o) { return collect_processes(api, CollectLevel::kFull, c, o); }, -1);
}

// Volumes: each mount point once, a volume mounted on a folder as well as on its letter, drive letters the
// volume list lacks last.
TEST(MountPoints, VolumesOnLettersAndFolders) {
    // Each volume comes with the places it is mounted on. Volume 2 lists a folder ahead of its
    // letter on purpose, to show that the result puts the letter first.
    const std::vector<VolumeMounts> volumes = {
        {"\\\\?\\Volume{1}\\", {"C:\\"}},
        {"\\\\?\\Volume{2}\\", {"C:\\Data\\", "D:\\", "C:\\Mirror\\"}},
        {"\\\\?\\Volume{3}\\", {"C:\\Backups\\"}},  // on a folder only
        {"\\\\?\\Volume{4}\\", {}},                 // mounted nowhere: not reachable
    };
    std::vector<std::string> seen;
    for (const MountPoint &m : mount_points(volumes, {"c:\\", "D:\\", "E:\\"}))
        seen.push_back(m.path + " " + m.volume);
    EXPECT_EQ(seen, (std::vector<std::string>{
                        "C:\\ \\\\?\\Volume{1}\\",
                        "D:\\ \\\\?\\Volume{2}\\",
                        "C:\\Data\\ \\\\?\\Volume{2}\\",
                        "C:\\Mirror\\ \\\\?\\Volume{2}\\",
                        "C:\\Backups\\ \\\\?\\Volume{3}\\",
                        "E:\\ ",
                    }));
}

// Account look-ups: each SID once while its entry lasts, failures too; a later run looks again.
TEST_F(Scripted, SidNamesAreLookedUpOncePerRun) {
    SidNames names;
    std::map<std::string, int> asked;
    // Counts how often each SID is asked for. For an unknown account the lookup returns the SID
    // itself, and that answer has to be remembered like a real name.
    const auto lookup = [&](const std::string &sid) {
        ++asked[sid];
        return sid == "S-1-5-21-9-9-9-1001" ? std::string("CORP\\alice") : sid;  // the other is unknown
    };
    // The manual clock does not move in this loop, so no entry can expire and a second lookup
    // would mean the memory was not used.
    for (int i = 0; i < 1000; ++i) {
        EXPECT_EQ(names.of("S-1-5-21-9-9-9-1001", lookup), "CORP\\alice");
        EXPECT_EQ(names.of("S-1-5-21-9-9-9-1002", lookup), "S-1-5-21-9-9-9-1002");
    }
    EXPECT_EQ(asked, (std::map<std::string, int>{{"S-1-5-21-9-9-9-1001", 1}, {"S-1-5-21-9-9-9-1002", 1}}));
    // Moves the clock by exactly one lifetime, the boundary case: an entry of that age already
    // counts as expired.
    g_now.fetch_add(SidNames::kLifetimeMs);
    EXPECT_EQ(names.of("S-1-5-21-9-9-9-1001", lookup), "CORP\\alice");
    EXPECT_EQ(asked["S-1-5-21-9-9-9-1001"], 2) << "an entry past its lifetime is looked up again";
}

// The running system's service list (Wine's service manager under Wine): every service once, read in
// batches that the resume handle carries on from.
TEST(SystemServices, EveryServiceOnce) {
    // Asks the real system instead of the scripted one, so the checks are limited to what holds on
    // any Windows.
    const std::vector<ServiceEntry> services = system_api().services();
    ASSERT_FALSE(services.empty());
    std::set<std::string> names;
    // insert reports false in second for a name seen before, which would show a batch that was
    // read twice.
    for (const ServiceEntry &s : services) EXPECT_TRUE(names.insert(s.name).second) << s.name;
    EXPECT_EQ(names.count("RpcSs"), 1u) << "the RPC service every system runs";
}

TEST_F(Scripted, TimeLimitAndProgress) {
    // Process ids 8, 12, 16 and so on up to 4004: 1000 entries.
    for (uint32_t pid = 8; pid < 8 + 4 * 1000; pid += 4) api.procs.push_back({pid, 4, "w.exe"});
    nox::json_ptr doc =
        run([&](CollectContext &c, cJSON **o) { return collect_processes(api, CollectLevel::kFull, c, o); });
    ASSERT_TRUE(doc);
    // One report per hundred entries makes ten for the 1000, even though none of the processes can
    // be opened.
    EXPECT_GE(g_progress.load(), 10) << "at least once per hundred entries";

    // Past the limit every process is still listed, as the process list has it, and the list is marked.
    for (const ProcessEntry &p : api.procs) api.details[p.pid] = {true, "C:\\w.exe", "U\\u", "w.exe", 1};
    api.detail_calls.clear();
    g_progress = 0;
    // Each report moves the clock by 1000 ms, so a limit of 5 seconds is passed after a handful of
    // reports, well before the end of the list.
    doc = run([&](CollectContext &c, cJSON **o) { return collect_processes(api, CollectLevel::kFull, c, o); },
              0, 5, &slow_progress);
    ASSERT_TRUE(doc);
    // The bound leaves about seven reports for the part read up to the limit and ten for a list of
    // 1000 entries at one per hundred.
    EXPECT_LE(g_progress.load(), 7 + 10) << "no process read in detail after the limit";
    EXPECT_TRUE(cJSON_IsTrue(member(doc.get(), "truncated")));
    const auto procs = list_of(doc.get());
    ASSERT_EQ(procs.size(), 1000u);
    // Details are asked for once per process in list order, so the number of calls is also the
    // index of the first process left without details. The path checks below look at both sides of
    // that border.
    const size_t read = api.detail_calls.size();
    EXPECT_GE(read, 200u);
    EXPECT_LE(read, 350u) << "details stop soon after the limit";
    EXPECT_EQ(text_of(procs[read - 1], "process_path"), "C:\\w.exe");
    EXPECT_EQ(text_of(procs[read], "process_path"), "");
    EXPECT_EQ(text_of(procs[999], "name"), "w.exe");
    // The last process is 8 + 4 * 999 = 4004, so the tail of the list was not cut off.
    EXPECT_EQ(number_of(procs[999], "pid"), 8 + 4 * 999);

    // Without a limit the same slow walk goes to the end, unmarked.
    doc = run([&](CollectContext &c, cJSON **o) { return collect_processes(api, CollectLevel::kFull, c, o); },
              0, 0, &slow_progress);
    ASSERT_TRUE(doc);
    // A complete list has no "truncated" member at all; it is not there with the value false.
    EXPECT_EQ(member(doc.get(), "truncated"), nullptr);
}

TEST_F(Scripted, PortsWithAndWithoutOwner) {
    // The process list supplies the names and details the paths. 4 has a name but no details, so
    // its port gets a name and an empty path.
    api.procs = {{4, 0, "System"}, {900, 4, "nginx.exe"}};
    api.details[900] = {true, "C:\\nginx\\nginx.exe", "", "", 0};
    // One socket for each kind of owner: one that can be opened, one that cannot, none at all
    // (process id 0) and one missing from the process list.
    api.socks = {{"tcp", "0.0.0.0", 80, 900},
                 {"tcp6", "::", 445, 4},
                 {"udp", "0.0.0.0", 5353, 0},
                 {"udp6", "::1", 161, 1234}};
    nox::json_ptr doc = run([&](CollectContext &c, cJSON **o) { return collect_ports(api, c, o); });
    ASSERT_TRUE(doc);
    const auto ports = list_of(doc.get());
    ASSERT_EQ(ports.size(), 4u);
    EXPECT_EQ(names_of(ports[0]), (std::vector<std::string>{"protocol", "local_ip", "local_port", "pid",
                                                            "process_name", "process_path"}));
    EXPECT_EQ(text_of(ports[0], "process_name"), "nginx.exe");
    EXPECT_EQ(text_of(ports[0], "process_path"), "C:\\nginx\\nginx.exe");
    EXPECT_EQ(text_of(ports[1], "process_name"), "System");
    EXPECT_EQ(text_of(ports[1], "process_path"), "") << "System has no image to open";
    // With process id 0 the three owner fields are left out, not filled with 0 and empty strings.
    EXPECT_EQ(names_of(ports[2]), (std::vector<std::string>{"protocol", "local_ip", "local_port"}))
        << "no owner";
    EXPECT_EQ(number_of(ports[3], "pid"), 1234) << "an owner gone from the process list keeps its pid";
    EXPECT_EQ(text_of(ports[3], "process_name"), "");

    // An empty but successful socket list means nothing was found, -2. A list that could not be
    // read is a failure, -1, even though it is just as empty.
    api.socks.clear();
    run([&](CollectContext &c, cJSON **o) { return collect_ports(api, c, o); }, -2);
    api.socks_ok = false;
    run([&](CollectContext &c, cJSON **o) { return collect_ports(api, c, o); }, -1);
}

// Walks the sources of installed software: both machine-wide views and the users' hives. A key
// that cannot be read costs its own entries and nothing else.
TEST_F(Scripted, SoftwareFromBothViewsAndEveryUserWithUnreadableKeysSkipped) {
    const std::string u = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall";
    const std::string alice = "S-1-5-21-1-2-3-1001";
    const std::string bob = "S-1-5-21-1-2-3-1002";
    // The root of HKEY_USERS. Besides the two users it lists the default profile, the system
    // account and the "_Classes" hive that Windows keeps next to a user's own; none of these may
    // add entries to the result.
    api.keys["HKU\\"].subkeys = {".DEFAULT", "S-1-5-18", alice, alice + "_Classes", bob};
    // Of these five entries {7-Zip} alone is listed. KB123 names a parent entry, Driver is marked
    // as a system component, NoName has no DisplayName and Locked cannot be read.
    api.keys["HKLM64\\" + u].subkeys = {"{7-Zip}", "KB123", "Driver", "NoName", "Locked"};
    api.set_text("HKLM64\\" + u + "\\{7-Zip}", "DisplayName", "7-Zip 23.01 (x64)");
    api.set_text("HKLM64\\" + u + "\\{7-Zip}", "DisplayVersion", "23.01");
    api.set_text("HKLM64\\" + u + "\\{7-Zip}", "Publisher", "Igor Pavlov");
    api.set_text("HKLM64\\" + u + "\\{7-Zip}", "InstallDate", "20240502");
    api.set_text("HKLM64\\" + u + "\\KB123", "DisplayName", "Update for 7-Zip");
    api.set_text("HKLM64\\" + u + "\\KB123", "ParentKeyName", "{7-Zip}");
    api.set_text("HKLM64\\" + u + "\\Driver", "DisplayName", "Chipset driver");
    api.set_number("HKLM64\\" + u + "\\Driver", "SystemComponent", 1);
    api.set_text("HKLM64\\" + u + "\\NoName", "DisplayVersion", "1.0");
    // This element makes the key exist and refuse access, which differs from a key that is missing
    // from the map.
    api.keys["HKLM64\\" + u + "\\Locked"].result = RegistryResult::kDenied;
    api.keys["HKLM32\\" + u].subkeys = {"Notepad++"};
    api.set_text("HKLM32\\" + u + "\\Notepad++", "DisplayName", "Notepad++ (32-bit x86)");
    api.set_text("HKLM32\\" + u + "\\Notepad++", "InstallDate", "2024/05/02");
    api.keys["HKU\\" + alice + "\\" + u].subkeys = {"Code"};
    api.set_text("HKU\\" + alice + "\\" + u + "\\Code", "DisplayName", "Editor (User)");
    api.keys["HKU\\" + bob + "\\" + u].result = RegistryResult::kDenied;  // another user's hive

    nox::json_ptr doc = run([&](CollectContext &c, cJSON **o) { return collect_software(api, c, o); });
    ASSERT_TRUE(doc);
    const auto list = list_of(doc.get());
    std::vector<std::string> names;
    for (const cJSON *e : list) names.push_back(text_of(e, "name"));
    // The order of the result is part of the check: the 64-bit view, then the 32-bit view, then
    // the users.
    EXPECT_EQ(names,
              (std::vector<std::string>{"7-Zip 23.01 (x64)", "Notepad++ (32-bit x86)", "Editor (User)"}));
    ASSERT_EQ(list.size(), 3u);
    // The fields are there even when the registry has no value for them: {7-Zip} was given no
    // InstallLocation, EstimatedSize or UninstallString.
    EXPECT_EQ(names_of(list[0]),
              (std::vector<std::string>{"name", "version", "architecture", "publisher", "install_date",
                                        "install_location", "uninstall_entry", "size_bytes",
                                        "uninstall_command", "user_sid"}));
    EXPECT_EQ(text_of(list[0], "version"), "23.01");
    EXPECT_EQ(text_of(list[0], "architecture"), "x64");
    EXPECT_EQ(text_of(list[0], "publisher"), "Igor Pavlov");
    // Eight digits are taken as year, month and day: "20240502" becomes "2024-05-02". The second
    // entry's "2024/05/02" is not in that form and is passed through.
    EXPECT_EQ(text_of(list[0], "install_date"), "2024-05-02");
    EXPECT_EQ(text_of(list[0], "uninstall_entry"), "{7-Zip}");
    // An entry from a machine-wide view belongs to no user, so its SID is empty. Alice's entry
    // carries the name of the hive it was found in.
    EXPECT_EQ(text_of(list[0], "user_sid"), "");
    EXPECT_EQ(text_of(list[1], "architecture"), "x86");
    EXPECT_EQ(text_of(list[1], "install_date"), "2024/05/02") << "a date in another form stays as it is";
    EXPECT_EQ(text_of(list[2], "user_sid"), alice);

    // No key readable at all: nothing found.
    api.keys.clear();
    // With the map empty each key is kNotFound, and the collector reports nothing found instead of
    // a failure.
    run([&](CollectContext &c, cJSON **o) { return collect_software(api, c, o); }, -2);
}

TEST_F(Scripted, SoftwareValuesAsTheProgramsListShowsThem) {
    const std::string u = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall";
    const std::string alice = "S-1-5-21-1-2-3-1001";
    api.keys["HKU\\"].subkeys = {alice};
    // Key prefixes of the three places an entry can come from in this test.
    const std::string m64 = "HKLM64\\" + u, m32 = "HKLM32\\" + u, user = "HKU\\" + alice + "\\" + u;
    api.keys[m64].subkeys = {"Expanded", "NumberVersion", "MajorMinor", "MajorOnly", "Both"};
    api.set_text(m64 + "\\Expanded", "DisplayName", "Expanded Tool");
    api.set_text(m64 + "\\Expanded", "DisplayVersion", "3.1");
    // Machine-wide values of the expandable kind are expanded: this one becomes
    // "C:\Tools\Expanded".
    api.set_expandable(m64 + "\\Expanded", "InstallLocation", "%SystemDrive%\\Tools\\Expanded");
    api.set_expandable(m64 + "\\Expanded", "UninstallString", "\"%ProgramData%\\Exp\\uninst.exe\" /S");
    // EstimatedSize is in KiB, so 2048 is reported as 2048 * 1024 = 2097152 bytes.
    api.set_number(m64 + "\\Expanded", "EstimatedSize", 2048);
    api.set_text(m64 + "\\NumberVersion", "DisplayName", "Number Version");
    api.set_number(m64 + "\\NumberVersion", "DisplayVersion", 17);
    api.set_text(m64 + "\\MajorMinor", "DisplayName", "Major Minor");
    // There is no DisplayVersion here, so the version is put together from the two numbers: 5 and
    // 2 give "5.2". The MajorOnly entry below has no minor part and gives "9", not "9.0".
    api.set_number(m64 + "\\MajorMinor", "VersionMajor", 5);
    api.set_number(m64 + "\\MajorMinor", "VersionMinor", 2);
    api.set_text(m64 + "\\MajorOnly", "DisplayName", "Major Only");
    api.set_number(m64 + "\\MajorOnly", "VersionMajor", 9);
    // The same entry in both views (a system whose two views show one key): listed once.
    api.set_text(m64 + "\\Both", "DisplayName", "Shared Key");
    api.set_text(m64 + "\\Both", "DisplayVersion", "1.0");
    // "Both" repeats the entry name, display name and version of the 64-bit view and is dropped
    // here. "Other" has the same display name and version under another key name, so the display
    // name alone must not decide.
    api.keys[m32].subkeys = {"Both", "Other"};
    api.set_text(m32 + "\\Both", "DisplayName", "Shared Key");
    api.set_text(m32 + "\\Both", "DisplayVersion", "1.0");
    api.set_text(m32 + "\\Other", "DisplayName", "Shared Key");  // another entry of the same name: kept
    api.set_text(m32 + "\\Other", "DisplayVersion", "1.0");
    // A user's own value names that user's folders: kept as stored, not this process's.
    api.keys[user].subkeys = {"Both"};
    api.set_text(user + "\\Both", "DisplayName", "Shared Key");
    api.set_text(user + "\\Both", "DisplayVersion", "1.0");
    // The entry has the same key name, display name and version as the machine-wide one and is
    // still listed, since it belongs to a user. The variable would expand to the folders of
    // whoever runs the collector, so it has to stay in the text.
    api.set_expandable(user + "\\Both", "InstallLocation", "%LOCALAPPDATA%\\Shared");

    nox::json_ptr doc = run([&](CollectContext &c, cJSON **o) { return collect_software(api, c, o); });
    ASSERT_TRUE(doc);
    std::vector<std::string> seen;
    // Joins the fields of interest into one line per entry, so a single comparison covers order,
    // content and duplicates.
    for (const cJSON *e : list_of(doc.get()))
        seen.push_back(text_of(e, "uninstall_entry") + "|" + text_of(e, "name") + "|" +
                       text_of(e, "version") + "|" + text_of(e, "architecture") + "|" +
                       text_of(e, "install_location") + "|" + text_of(e, "uninstall_command") + "|" +
                       std::to_string(static_cast<long long>(number_of(e, "size_bytes"))));
    // The expected lines read entry, name, version, architecture, location, uninstall command and
    // size. The architecture is empty for the user's entry because a user's hive does not tell it.
    EXPECT_EQ(seen,
              (std::vector<std::string>{
                  "Expanded|Expanded Tool|3.1|x64|C:\\Tools\\Expanded|\"C:\\ProgramData\\Exp\\uninst.exe\" "
                  "/S|2097152",
                  "NumberVersion|Number Version|17|x64|||0",
                  "MajorMinor|Major Minor|5.2|x64|||0",
                  "MajorOnly|Major Only|9|x64|||0",
                  "Both|Shared Key|1.0|x64|||0",
                  "Other|Shared Key|1.0|x86|||0",
                  "Both|Shared Key|1.0||%LOCALAPPDATA%\\Shared||0",
              }));
}

TEST_F(Scripted, UsersWithFlagsAndGroups) {
    // detailed says that the account's flags could be read. The second account leaves it unset and
    // gets a name, a full name and groups.
    UserEntry admin;
    admin.name = "Administrator";
    admin.sid = "S-1-5-21-1-2-3-500";
    admin.detailed = true;
    admin.disabled = true;
    admin.password_never_expires = true;
    admin.last_logon = 1714630449;
    admin.groups = {"Administrators"};
    UserEntry plain;
    plain.name = "alice";
    plain.full_name = "Alice Liddell";
    plain.groups = {"Users", "Remote Desktop Users"};
    api.accounts = {admin, plain};
    nox::json_ptr doc = run([&](CollectContext &c, cJSON **o) { return collect_users(api, c, o); });
    ASSERT_TRUE(doc);
    const auto list = list_of(doc.get());
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(names_of(list[0]),
              (std::vector<std::string>{"name", "sid", "full_name", "comment", "home_dir", "disabled",
                                        "locked", "password_never_expires", "last_logon", "groups"}));
    EXPECT_TRUE(cJSON_IsTrue(member(list[0], "disabled")));
    // locked was not set for the first account, but its flags were read, so the field is there and
    // false. For the second account the flag fields are missing, which keeps "unknown" apart from
    // "no".
    EXPECT_TRUE(cJSON_IsFalse(member(list[0], "locked")));
    EXPECT_TRUE(cJSON_IsTrue(member(list[0], "password_never_expires")));
    EXPECT_EQ(text_of(list[0], "last_logon"), "2024-05-02T06:14:09Z");
    EXPECT_EQ(member(list[1], "disabled"), nullptr) << "flags that could not be read are not made up";
    EXPECT_EQ(text_of(list[1], "last_logon"), "");
    EXPECT_EQ(texts_of(list[1], "groups"), (std::vector<std::string>{"Users", "Remote Desktop Users"}));

    // A failing account list is -1 although accounts still holds two entries, so the return value
    // decides and not the data.
    api.users_ok = false;
    run([&](CollectContext &c, cJSON **o) { return collect_users(api, c, o); }, -1);
}

TEST_F(Scripted, AddressesPrimaryFromTheDefaultRoute) {
    // One set of adapters with the two results it has to give. An empty expected text stands for
    // the return code -2.
    struct Case {
        const char *name;
        std::vector<AdapterAddresses> nics;
        uint32_t default_index;
        const char *host_ip;  // "" for nothing found
        const char *ip_list;
    };
    const std::vector<Case> cases = {
        {"default route on the second adapter",
         {{1, true, true, {"127.0.0.1"}, {"::1"}},
          {7, false, true, {"10.0.0.5"}, {"fe80::1"}},
          {9, false, true, {"192.0.2.10", "192.0.2.11"}, {"2001:db8::10"}}},
         9,
         "192.0.2.10",
         "192.0.2.10,192.0.2.11,10.0.0.5,2001:db8::10,fe80::1"},
        {"no default route: the first adapter that is up",
         {{3, false, false, {"10.9.9.9"}, {}}, {4, false, true, {"169.254.3.4", "172.16.0.2"}, {}}},
         0,
         "172.16.0.2",
         "172.16.0.2,169.254.3.4,10.9.9.9"},
        {"only IPv6", {{5, false, true, {}, {"2001:db8::5"}}}, 5, "", "2001:db8::5"},
        {"only loopback", {{1, true, true, {"127.0.0.1"}, {"::1"}}}, 1, "", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        api.nics = c.nics;
        api.default_index = c.default_index;
        // The expected code follows from the expected text. With IPv6 alone this call has to
        // return -2 while the list below still succeeds, so the two are checked separately.
        nox::json_ptr ip = run([&](CollectContext &x, cJSON **o) { return collect_host_ip(api, x, o); },
                               *c.host_ip != '\0' ? 0 : -2);
        if (ip) {
            EXPECT_EQ(text_of(ip.get(), "host_ip"), c.host_ip);
        }
        nox::json_ptr list = run([&](CollectContext &x, cJSON **o) { return collect_ip_list(api, x, o); },
                                 *c.ip_list != '\0' ? 0 : -2);
        if (list) {
            EXPECT_EQ(text_of(list.get(), "ip_list"), c.ip_list);
        }
    }
}

TEST_F(Scripted, HostInfoTakesTheRealVersion) {
    api.os.computer_name = "web01";
    // minor is not set, and the version is expected with a 0 in its place: "10.0.22631".
    api.os.major = 10;
    // Windows 11 still calls itself version 10.0 and differs by its build number, which starts at
    // 22000. At 22631 the product name's "10" has to be reported as "11".
    api.os.build = 22631;
    api.os.architecture = "x86_64";
    api.os.cpu_count = 8;
    api.os.memory_total_bytes = 17179869184ULL;
    api.os.boot_time = 1714630449;
    const std::string v = "HKLM\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";
    api.set_text(v, "ProductName", "Windows 10 Pro");  // what Windows 11 keeps in its version key
    api.set_text(v, "DisplayVersion", "23H2");
    api.set_text(v, "EditionID", "Professional");
    // The update revision is appended to the build: 22631 and 3007 give the os_build "22631.3007".
    api.set_number(v, "UBR", 3007);
    // Processor names are often padded with blanks; the expected cpu_model has none at its end.
    api.set_text("HKLM\\HARDWARE\\DESCRIPTION\\System\\CentralProcessor\\0", "ProcessorNameString",
                 "Intel(R) Xeon(R) E-2236 CPU @ 3.40GHz   ");
    nox::json_ptr doc = run([&](CollectContext &c, cJSON **o) { return collect_host_info(api, c, o); });
    ASSERT_TRUE(doc);
    const std::map<std::string, std::string> texts = {
        {"host_name", "web01"},
        {"os_name", "Windows 11 Pro"},
        {"os_version", "10.0.22631"},
        {"os_build", "22631.3007"},
        {"os_display_version", "23H2"},
        {"os_edition", "Professional"},
        {"kernel_release", "10.0.22631"},
        {"architecture", "x86_64"},
        {"cpu_model", "Intel(R) Xeon(R) E-2236 CPU @ 3.40GHz"},
        {"boot_time", "2024-05-02T06:14:09Z"},
    };
    for (const auto &t : texts) EXPECT_EQ(text_of(doc.get(), t.first.c_str()), t.second) << t.first;
    EXPECT_EQ(number_of(doc.get(), "cpu_count"), 8);
    // 17179869184 is 2^34, 16 GiB. It does not fit in 32 bits, and a double holds it exactly.
    EXPECT_EQ(number_of(doc.get(), "memory_total_bytes"), 17179869184.0);

    // Without the basic facts there is no host information: the registry values are still
    // scripted, yet the result is -1.
    api.os_ok = false;
    run([&](CollectContext &c, cJSON **o) { return collect_host_info(api, c, o); }, -1);
}

TEST_F(Scripted, StatusMemoryPageFileAndVolumes) {
    // The values are total and available memory, then the total and available commit limit. Total
    // swap is 24000 - 16000 = 8000, and the memory in use is 12000 of 16000, or 75 percent.
    api.mem = {16000, 4000, 24000, 10000};  // 12000 of memory in use, 14000 committed: 2000 in the page files
    api.os.uptime_seconds = 3600;
    // The three sizes are the total, the free space and the part of it this user may use. The last
    // two differ where quotas apply.
    api.volumes = {{"C:\\", "\\\\?\\Volume{1}\\", "NTFS", 1000, 250, 200}};
    nox::json_ptr doc = run([&](CollectContext &c, cJSON **o) { return collect_host_status(api, c, o); });
    ASSERT_TRUE(doc);
    EXPECT_EQ(number_of(doc.get(), "uptime_seconds"), 3600);
    EXPECT_EQ(number_of(doc.get(), "memory_used_bytes"), 12000);
    EXPECT_EQ(number_of(doc.get(), "memory_usage_percent"), 75);
    EXPECT_EQ(number_of(doc.get(), "swap_total_bytes"), 8000);
    EXPECT_EQ(number_of(doc.get(), "swap_used_bytes"), 2000);
    const cJSON *disks = member(doc.get(), "disk_list");
    ASSERT_EQ(cJSON_GetArraySize(disks), 1);
    EXPECT_EQ(text_of(disks->child, "mount_point"), "C:\\");
    EXPECT_EQ(number_of(disks->child, "used_bytes"), 750);
    // 750 used against 750 + 200 the user could have is 78.94..., rounded to 78.9. Measured
    // against the total of 1000 it would be 75.
    EXPECT_EQ(number_of(disks->child, "usage_percent"), 78.9);  // used of what this user could still use
}

/* ---- servers and IIS -------------------------------------------------------------------------------------
 */

constexpr const char *kIisConfig = R"(<?xml version="1.0" encoding="UTF-8"?>
<configuration>
  <system.applicationHost>
    <applicationPools><add name="DefaultAppPool" /></applicationPools>
    <sites>
      <site name="Default Web Site" id="1" serverAutoStart="true">
        <application path="/" applicationPool="DefaultAppPool">
          <virtualDirectory path="/" physicalPath="%SystemDrive%\inetpub\wwwroot" />
          <virtualDirectory path="/media" physicalPath="D:\media" />
        </application>
        <application path="/blog">
          <virtualDirectory path="/" physicalPath="%SystemDrive%\sites\blog" />
        </application>
        <bindings>
          <binding protocol="http" bindingInformation="*:80:" />
          <binding protocol="https" bindingInformation="*:443:www.example.com" />
        </bindings>
      </site>
      <site name="Intranet" id="2">
        <application path="/">
          <virtualDirectory path="/" physicalPath="%ProgramData%\intranet\" />
        </application>
        <bindings>
          <binding protocol="http" bindingInformation="192.0.2.5:8080:intranet.example" />
          <binding protocol="http" bindingInformation="[2001:db8::5]:8080:intranet.example" />
          <binding protocol="http" bindingInformation="*:8081:wiki.example" />
        </bindings>
      </site>
      <site name="Services" id="3">
        <bindings><binding protocol="net.tcp" bindingInformation="808:*" /></bindings>
      </site>
      <siteDefaults><logFile directory="%SystemDrive%\inetpub\logs" /></siteDefaults>
      <applicationDefaults applicationPool="DefaultAppPool" />
      <virtualDirectoryDefaults allowSubDirConfig="true" />
    </sites>
  </system.applicationHost>
</configuration>
)";

// Adds a folder tree that plays the host's drives, so the collectors that read files find what a
// test wrote. Drive C: is the folder "C" under root_.
class ScriptedFiles : public Scripted {
  protected:
    // Two random numbers in the folder name keep tests that run at the same time out of each
    // other's files.
    void SetUp() override {
        Scripted::SetUp();
        std::random_device rd;
        root_ = fs::temp_directory_path() / ("ac_win_" + std::to_string(rd()) + std::to_string(rd()));
        fs::create_directories(root_ / "C" / "Windows" / "System32" / "inetsrv" / "config");
    }
    void TearDown() override {
        std::error_code ec;
        // The error_code form does not throw, so a file that cannot be deleted does not fail the
        // test or keep the base teardown from running.
        fs::remove_all(root_, ec);
        Scripted::TearDown();
    }
    // Creates the missing parent folders and replaces a file that is already there. Binary mode
    // keeps "\n" as written instead of turning it into "\r\n". The file is closed, and so flushed,
    // when the function returns.
    void write(const fs::path &rel, const std::string &text) {
        fs::create_directories((root_ / rel).parent_path());
        std::ofstream f(root_ / rel, std::ios::binary);
        f << text;
    }
    HostFiles files() const { return HostFiles(root_.u8string()); }

    fs::path root_;
};

TEST_F(ScriptedFiles, IisSitesBindingsAndVirtualDirectories) {
    write("C/Windows/System32/inetsrv/config/applicationHost.config", kIisConfig);
    nox::json_ptr doc = run(
        [&](CollectContext &c, cJSON **o) { return collect_services(E_HOST_WEB_SITE, api, files(), c, o); });
    ASSERT_TRUE(doc);
    const auto sites = list_of(doc.get());
    ASSERT_EQ(sites.size(), 3u);
    struct Want {
        const char *name, *domain;
        double port;
        const char *protocol;
        std::vector<std::string> aliases;
        std::vector<std::pair<std::string, std::string>> paths;
    };
    // The first web binding supplies domain, port and protocol, and further host names become
    // aliases. The second site has intranet.example on two addresses, so the name is not repeated
    // as an alias. The third has a net.tcp binding alone and therefore no web port or protocol,
    // but is still listed.
    const Want want[] = {
        {"Default Web Site",
         "*",
         80,
         "http",
         {"www.example.com"},
         {{"/", "C:\\inetpub\\wwwroot"}, {"/media", "D:\\media"}, {"/blog", "C:\\sites\\blog"}}},
        {"Intranet",
         "intranet.example",
         8080,
         "http",
         {"wiki.example"},
         {{"/", "C:\\ProgramData\\intranet\\"}}},
        {"Services", "*", 0, "", {}, {}},
    };
    // The loop indexes sites directly, which is why the size is asserted to be 3 above.
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(want[i].name);
        EXPECT_EQ(text_of(sites[i], "name"), want[i].name);
        EXPECT_EQ(text_of(sites[i], "domain"), want[i].domain);
        EXPECT_EQ(number_of(sites[i], "port"), want[i].port);
        EXPECT_EQ(text_of(sites[i], "protocol"), want[i].protocol);
        EXPECT_EQ(text_of(sites[i], "web_service"), "IIS");
        EXPECT_EQ(text_of(sites[i], "config_file"),
                  "C:\\Windows\\System32\\inetsrv\\config\\applicationHost.config");
        EXPECT_EQ(texts_of(sites[i], "aliases"), want[i].aliases);
        std::vector<std::pair<std::string, std::string>> paths;
        const cJSON *v = member(sites[i], "virtual_path_list");
        ASSERT_TRUE(cJSON_IsArray(v));
        // A directory's path is joined to its application's: "/" inside the application "/blog"
        // becomes "/blog". A trailing backslash in the physical path is kept.
        for (const cJSON *p = v->child; p != nullptr; p = p->next)
            paths.emplace_back(text_of(p, "virtual_path"), text_of(p, "physical_path"));
        EXPECT_EQ(paths, want[i].paths);
    }
    const cJSON *bindings = member(sites[1], "bindings");
    ASSERT_EQ(cJSON_GetArraySize(bindings), 3);
    // An IPv6 address has colons of its own, so "[2001:db8::5]:8080:intranet.example" cannot be
    // cut at its first colon; the brackets mark where the address ends.
    EXPECT_EQ(text_of(cJSON_GetArrayItem(bindings, 1), "address"), "[2001:db8::5]");
    // A net.tcp binding is not in the address:port:host form, so its text is reported whole as the
    // address.
    EXPECT_EQ(text_of(cJSON_GetArrayItem(member(sites[2], "bindings"), 0), "address"), "808:*");

    // A configuration the XML reader refuses, or none: no sites.
    write("C/Windows/System32/inetsrv/config/applicationHost.config",
          "<configuration><sites></configuration>");
    run([&](CollectContext &c, cJSON **o) { return collect_services(E_HOST_WEB_SITE, api, files(), c, o); },
        -2);
    // With the file gone the result is the same as for a broken one: nothing found, not an error.
    fs::remove(root_ / "C/Windows/System32/inetsrv/config/applicationHost.config");
    run([&](CollectContext &c, cJSON **o) { return collect_services(E_HOST_WEB_SITE, api, files(), c, o); },
        -2);
}

// Control characters that a configuration writes as character references (those XML allows) are shown as
// blanks, as on Linux; the letters of other scripts stay.
TEST_F(ScriptedFiles, IisTextsAreShownThroughTheSameRuleAsOnLinux) {
    write("C/Windows/System32/inetsrv/config/applicationHost.config",
          "<configuration><system.applicationHost><sites>"
          "<site name=\"Caf\xC3\xA9&#9;Site\" id=\"4&#13;\"><application path=\"/\">"
          "<virtualDirectory path=\"/a&#9;\" physicalPath=\"D:\\www&#10;a\" /></application>"
          "<bindings><binding protocol=\"http\" bindingInformation=\"*:80:shop&#127;.example\" /></bindings>"
          "</site></sites></system.applicationHost></configuration>");
    nox::json_ptr doc = run(
        [&](CollectContext &c, cJSON **o) { return collect_services(E_HOST_WEB_SITE, api, files(), c, o); });
    ASSERT_TRUE(doc);
    ASSERT_EQ(list_of(doc.get()).size(), 1u);
    const cJSON *site = list_of(doc.get())[0];
    EXPECT_EQ(text_of(site, "name"), "Caf\xC3\xA9 Site");
    EXPECT_EQ(text_of(site, "site_id"), "4 ");
    EXPECT_EQ(text_of(site, "domain"), "shop .example");
    EXPECT_EQ(text_of(cJSON_GetArrayItem(member(site, "bindings"), 0), "host"), "shop .example");
    const cJSON *path = cJSON_GetArrayItem(member(site, "virtual_path_list"), 0);
    EXPECT_EQ(text_of(path, "virtual_path"), "/a ");
    EXPECT_EQ(text_of(path, "physical_path"), "D:\\www a");
}

TEST_F(ScriptedFiles, IisDocumentTypeDefinitionsAreRefused) {
    write("C/Windows/System32/inetsrv/config/applicationHost.config",
          "<?xml version=\"1.0\"?><!DOCTYPE c [<!ENTITY x "
          "\"D:\\evil\">]><configuration><system.applicationHost>"
          "<sites><site name=\"a\" id=\"1\"><application path=\"/\"><virtualDirectory path=\"/\" "
          "physicalPath=\"&x;\" /></application></site></sites></system.applicationHost></configuration>");
    // The XML is well formed and has a site that could be listed, so -2 shows that the document
    // type definition alone makes the reader turn down the whole file. The entity is not expanded
    // into a path.
    run([&](CollectContext &c, cJSON **o) { return collect_services(E_HOST_WEB_SITE, api, files(), c, o); },
        -2);
}

TEST_F(ScriptedFiles, DatabasesAndWebServices) {
    // Process id, parent and name. The two w3wp.exe are IIS worker processes, which the result
    // shows as application pools and not as web services of their own.
    api.procs = {{4, 0, "System"},          {500, 4, "services.exe"}, {620, 500, "mysqld.exe"},
                 {621, 620, "mysqld.exe"},  // a child of the same kind counts with its parent
                 {700, 500, "svchost.exe"}, {800, 500, "nginx.exe"},  {900, 700, "w3wp.exe"},
                 {901, 700, "w3wp.exe"}};
    // The pool's name is read from the -ap argument. The second worker's pool has a blank in its
    // name, so the quotes have to be respected.
    api.details[900] = {true, "C:\\Windows\\System32\\inetsrv\\w3wp.exe", "IIS APPPOOL\\DefaultAppPool",
                        "c:\\windows\\system32\\inetsrv\\w3wp.exe -ap \"DefaultAppPool\" -v \"v4.0\" -l "
                        "\"webengine4.dll\" -a \\\\.\\pipe\\iisipm1 -h "
                        "\"C:\\inetpub\\temp\\apppools\\DefaultAppPool\\DefaultAppPool.config\" -w \"\" -m 0",
                        0};
    api.details[901] = {true, "C:\\Windows\\System32\\inetsrv\\w3wp.exe", "IIS APPPOOL\\Shop Pool",
                        "w3wp.exe -ap \"Shop Pool\" -v \"\"", 0};
    api.details[620] = {true, "C:\\MySQL\\bin\\mysqld.exe", "NT AUTHORITY\\NETWORK SERVICE", "", 0};
    api.details[800] = {true, "C:\\nginx\\nginx.exe", "WEB\\svc", "", 0};
    api.versions["C:\\MySQL\\bin\\mysqld.exe"] = "8.0.36.0";
    // MySQL's ports are spread over parent and child, and its UDP socket has to be left out. Port
    // 80 belongs to nginx here.
    api.socks = {{"tcp", "0.0.0.0", 3306, 620},
                 {"tcp", "0.0.0.0", 33060, 621},
                 {"udp", "0.0.0.0", 3306, 620},
                 {"tcp", "0.0.0.0", 80, 800}};
    // The web service runs in svchost.exe, process 700, for which no details are scripted. Its
    // path can therefore come from the service's own image path, which has to be expanded first.
    api.svcs = {
        {"MySQL80", "MySQL80", "C:\\MySQL\\bin\\mysqld.exe", 620, true},
        {"W3SVC", "World Wide Web Publishing Service", "%SystemRoot%\\system32\\svchost.exe", 700, true}};
    // There is no minor version in the key, and the expected version is "10.0".
    api.set_number("HKLM\\SOFTWARE\\Microsoft\\InetStp", "MajorVersion", 10);
    // The file lies in the folder above bin, where the program is; the collector has to look there
    // for a server whose command line names no configuration.
    write("C/MySQL/my.ini", "[mysqld]\n");
    write("C/nginx/conf/nginx.conf", "events {}\n");
    write("C/Windows/System32/inetsrv/config/applicationHost.config", kIisConfig);

    nox::json_ptr db = run(
        [&](CollectContext &c, cJSON **o) { return collect_services(E_HOST_DATABASE, api, files(), c, o); });
    ASSERT_TRUE(db);
    const auto dbs = list_of(db.get());
    // The two mysqld.exe make one database, reported with the parent's process id.
    ASSERT_EQ(dbs.size(), 1u);
    EXPECT_EQ(text_of(dbs[0], "type"), "MySQL");
    EXPECT_EQ(text_of(dbs[0], "version"), "8.0.36.0");
    EXPECT_EQ(number_of(dbs[0], "pid"), 620);
    EXPECT_EQ(text_of(dbs[0], "config_file"), "C:\\MySQL\\my.ini");
    EXPECT_EQ(text_of(dbs[0], "service_name"), "MySQL80");
    // Of the two TCP ports, 3306 and 33060, the main port is the parent's.
    EXPECT_EQ(number_of(dbs[0], "port"), 3306);
    EXPECT_EQ(cJSON_GetArraySize(member(dbs[0], "listen_ports")), 2)
        << "TCP only, the worker's port included";

    nox::json_ptr web = run([&](CollectContext &c, cJSON **o) {
        return collect_services(E_HOST_WEB_SERVICE, api, files(), c, o);
    });
    ASSERT_TRUE(web);
    const auto webs = list_of(web.get());
    ASSERT_EQ(webs.size(), 2u);
    EXPECT_EQ(text_of(webs[0], "name"), "nginx");
    EXPECT_EQ(text_of(webs[0], "config_file"), "C:\\nginx\\conf\\nginx.conf");
    EXPECT_EQ(text_of(webs[1], "name"), "IIS");
    EXPECT_EQ(text_of(webs[1], "version"), "10.0");
    // The count covers the sites in the configuration, including the one without a web binding.
    EXPECT_EQ(number_of(webs[1], "site_count"), 3);
    EXPECT_EQ(number_of(webs[1], "port"), 80);
    // The ports come from the bindings of the web protocols: 8080 appears in two bindings and
    // counts once, and 808 of the net.tcp binding is left out.
    EXPECT_EQ(cJSON_GetArraySize(member(webs[1], "listen_ports")), 4) << "80, 443, 8080, 8081";
    EXPECT_EQ(text_of(webs[1], "process_path"), "C:\\Windows\\system32\\svchost.exe") << "ImagePath expanded";
    EXPECT_EQ(text_of(webs[1], "process_name"), "svchost.exe");
    // "Shop Pool" is not in the configuration above, so the list has to be made from the running
    // workers. Their order is that of the process list.
    std::vector<std::string> pools;
    for (const cJSON *p = member(webs[1], "application_pools")->child; p != nullptr; p = p->next)
        pools.push_back(text_of(p, "name") + " " + std::to_string(static_cast<int>(number_of(p, "pid"))) +
                        " " + text_of(p, "user"));
    EXPECT_EQ(pools, (std::vector<std::string>{"DefaultAppPool 900 IIS APPPOOL\\DefaultAppPool",
                                               "Shop Pool 901 IIS APPPOOL\\Shop Pool"}));

    // The configuration files stay on disk; with neither a process nor a service they are not
    // enough for a result.
    api.procs = {{4, 0, "System"}};
    api.svcs.clear();
    run([&](CollectContext &c, cJSON **o) { return collect_services(E_HOST_DATABASE, api, files(), c, o); },
        -2);
    run([&](CollectContext &c,
            cJSON **o) { return collect_services(E_HOST_WEB_SERVICE, api, files(), c, o); },
        -2);
}

TEST_F(ScriptedFiles, ConfigurationNamedOnTheCommandLine) {
    struct Case {
        const char *image, *path, *cmdline, *config;
    };
    const Case cases[] = {
        {"mysqld.exe", "C:\\Program Files\\MySQL\\bin\\mysqld.exe",
         "\"C:\\Program Files\\MySQL\\bin\\mysqld.exe\" --defaults-file=\"C:\\ProgramData\\MySQL\\my.ini\" "
         "MySQL80",
         "C:\\ProgramData\\MySQL\\my.ini"},
        {"postgres.exe", "C:\\PG\\bin\\postgres.exe", "C:\\PG\\bin\\postgres.exe -D \"C:\\PG\\data dir\"",
         "C:\\PG\\data dir\\postgresql.conf"},
        {"postgres.exe", "C:\\PG\\bin\\postgres.exe", "postgres.exe \"--config-file=D:/pg/main.conf\"",
         "D:\\pg\\main.conf"},
        {"nginx.exe", "C:\\nginx\\nginx.exe", "nginx.exe -c conf\\alt.conf", "C:\\nginx\\conf\\alt.conf"},
        {"httpd.exe", "C:\\Apache24\\bin\\httpd.exe", "httpd.exe -k runservice", ""},  // stock file absent
        {"mysqld.exe", "C:\\MySQL\\bin\\mysqld.exe", "mysqld.exe \"--defaults-file=a\\\"b\\\\\"",
         "C:\\MySQL\\bin\\a\"b\\"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.cmdline);
        // The same process id is used in each round, so its details are replaced and nothing
        // carries over from the case before.
        api.procs = {{4, 0, "System"}, {620, 4, c.image}};
        api.details[620] = {true, c.path, "", c.cmdline, 0};
        // nginx and httpd are web servers, the other images databases; the flag picks the
        // collector that should find them.
        const bool db = std::string(c.image) != "nginx.exe" && std::string(c.image) != "httpd.exe";
        nox::json_ptr doc = run([&](CollectContext &x, cJSON **o) {
            return collect_services(db ? E_HOST_DATABASE : E_HOST_WEB_SERVICE, api, files(), x, o);
        });
        ASSERT_TRUE(doc);
        ASSERT_EQ(list_of(doc.get()).size(), 1u);
        EXPECT_EQ(text_of(list_of(doc.get())[0], "config_file"), c.config);
    }
}

TEST_F(ScriptedFiles, FrameworksAndApplicationsInTheSitesFolders) {
    write("C/Windows/System32/inetsrv/config/applicationHost.config", kIisConfig);
    // This is the folder of the "/blog" application in the first site. The version has to be read
    // from the PHP source text.
    write("C/sites/blog/wp-includes/version.php", "<?php\n$wp_version = '6.5.2';\n");
    // A Python project often keeps its code one level above the folder that is served, so the
    // parent of a site's folder is searched as well. The path reported below is that parent.
    write("C/inetpub/manage.py", "#!/usr/bin/env python\n");  // the parent of wwwroot
    nox::json_ptr apps = run(
        [&](CollectContext &c, cJSON **o) { return collect_services(E_HOST_WEB_APP, api, files(), c, o); });
    ASSERT_TRUE(apps);
    ASSERT_EQ(list_of(apps.get()).size(), 1u);
    const cJSON *wp = list_of(apps.get())[0];
    EXPECT_EQ(text_of(wp, "name"), "WordPress");
    EXPECT_EQ(text_of(wp, "version"), "6.5.2");
    // The match is tied to the virtual path whose folder it was found in, not to the root of the
    // site.
    EXPECT_EQ(text_of(wp, "virtual_path"), "/blog");
    EXPECT_EQ(text_of(wp, "path"), "C:\\sites\\blog");
    nox::json_ptr frames = run(
        [&](CollectContext &c, cJSON **o) { return collect_services(E_HOST_WEB_FRAME, api, files(), c, o); });
    ASSERT_TRUE(frames);
    ASSERT_EQ(list_of(frames.get()).size(), 1u);
    EXPECT_EQ(text_of(list_of(frames.get())[0], "name"), "Django");
    EXPECT_EQ(text_of(list_of(frames.get())[0], "path"), "C:\\inetpub");
}

TEST_F(ScriptedFiles, NginxAndApacheSitesThroughTheSameReadersAsOnLinux) {
    // 801 is a worker of the first nginx. It has no details, and its sites must not be listed a
    // second time.
    api.procs = {{4, 0, "System"}, {800, 4, "nginx.exe"}, {801, 800, "nginx.exe"}, {900, 4, "httpd.exe"}};
    api.details[800] = {true, "C:\\nginx\\nginx.exe", "", "", 0};
    api.details[900] = {true, "C:\\Apache24\\bin\\httpd.exe", "", "", 0};
    // Three forms of include are used: a relative file, a relative wildcard and an absolute path
    // with forward slashes. "root html" is relative to the program's folder and becomes
    // "C:\nginx\html".
    write("C/nginx/conf/nginx.conf",
          "events {}\nhttp {\n  include mime.types;\n  include sites/*.conf;\n  include "
          "C:/nginx/conf/extra.conf;\n"
          "  server { listen 80; server_name shop.example www.shop.example; root html;\n"
          "    location /static/ { alias D:/static/; } }\n}\n");
    write("C/nginx/conf/mime.types", "types { text/html html; }\n");
    // The ssl word on the listen line makes the protocol https. The root is written without
    // quotes, and its backslashes have to survive the reading.
    write("C/nginx/conf/sites/a.conf",
          "server { listen 8443 ssl; server_name api.example; root C:\\www\\api; }\n");
    // A wildcard does not match a name that starts with a dot, and the file below does not end in
    // ".conf", so neither of the two is included.
    write("C/nginx/conf/sites/.hidden.conf", "server { server_name hidden.example; }\n");
    write("C/nginx/conf/sites/b.conf.bak", "server { server_name backup.example; }\n");
    // Once C++ has read the literal, the file says "C:\\x\"y" in quotes. Undoing nginx's escapes
    // leaves C:\x"y as the root.
    write("C/nginx/conf/extra.conf",
          "server { listen 81; server_name extra.example; root \"C:\\\\x\\\"y\"; }\n");
    write("outside.conf", "server { server_name outside.example; }\n");  // above the drive: not reached
    // The relative Include is resolved against ServerRoot. The main server is a site too, with its
    // port taken from Listen.
    write("C/Apache24/conf/httpd.conf",
          "ServerRoot \"C:/Apache24\"\nListen 8088\nServerName intranet.example\nDocumentRoot "
          "\"C:/Apache24/htdocs\"\n"
          "Include conf/extra/httpd-vhosts.conf\n");
    // The virtual host's port comes from its opening tag, and "htdocs/docs" is completed from the
    // ServerRoot set in the main file.
    write(
        "C/Apache24/conf/extra/httpd-vhosts.conf",
        "<VirtualHost *:8089>\n  ServerName docs.example\n  DocumentRoot \"htdocs/docs\"\n</VirtualHost>\n");
    nox::json_ptr doc = run(
        [&](CollectContext &c, cJSON **o) { return collect_services(E_HOST_WEB_SITE, api, files(), c, o); });
    ASSERT_TRUE(doc);
    // A map sorts by domain, so the comparison does not depend on the order in which the servers
    // and files are read.
    std::map<std::string, const cJSON *> by_domain;
    for (const cJSON *e : list_of(doc.get())) by_domain[text_of(e, "domain")] = e;
    std::vector<std::string> domains;
    for (const auto &d : by_domain) domains.push_back(d.first);
    EXPECT_EQ(domains, (std::vector<std::string>{"api.example", "docs.example", "extra.example",
                                                 "intranet.example", "shop.example"}))
        << "hidden and backup files are not included, nor a file above the drive";
    struct Want {
        const char *domain, *service, *protocol, *config;
        double port;
        std::vector<std::pair<std::string, std::string>> paths;
    };
    // config_file is the file in which the server block stands, not the main file that includes
    // it. Forward slashes in paths come back as backslashes.
    const Want want[] = {
        {"shop.example",
         "nginx",
         "http",
         "C:\\nginx\\conf\\nginx.conf",
         80,
         {{"/", "C:\\nginx\\html"}, {"/static/", "D:\\static\\"}}},
        {"api.example", "nginx", "https", "C:\\nginx\\conf\\sites\\a.conf", 8443, {{"/", "C:\\www\\api"}}},
        {"extra.example", "nginx", "http", "C:\\nginx\\conf\\extra.conf", 81, {{"/", "C:\\x\"y"}}},
        {"intranet.example",
         "Apache",
         "http",
         "C:\\Apache24\\conf\\httpd.conf",
         8088,
         {{"/", "C:\\Apache24\\htdocs"}}},
        {"docs.example",
         "Apache",
         "http",
         "C:\\Apache24\\conf\\extra\\httpd-vhosts.conf",
         8089,
         {{"/", "C:\\Apache24\\htdocs\\docs"}}},
    };
    for (const Want &w : want) {
        SCOPED_TRACE(w.domain);
        // Asserted before operator[], which would insert a null pointer for a missing domain.
        ASSERT_EQ(by_domain.count(w.domain), 1u);
        const cJSON *e = by_domain[w.domain];
        EXPECT_EQ(text_of(e, "web_service"), w.service);
        EXPECT_EQ(text_of(e, "protocol"), w.protocol);
        EXPECT_EQ(text_of(e, "config_file"), w.config);
        EXPECT_EQ(number_of(e, "port"), w.port);
        std::vector<std::pair<std::string, std::string>> paths;
        for (const cJSON *p = member(e, "virtual_path_list")->child; p != nullptr; p = p->next)
            paths.emplace_back(text_of(p, "virtual_path"), text_of(p, "physical_path"));
        EXPECT_EQ(paths, w.paths);
    }
    EXPECT_EQ(texts_of(by_domain["shop.example"], "aliases"), (std::vector<std::string>{"www.shop.example"}));

    nox::json_ptr web = run([&](CollectContext &c, cJSON **o) {
        return collect_services(E_HOST_WEB_SERVICE, api, files(), c, o);
    });
    ASSERT_TRUE(web);
    // Two sites for Apache are its main server and the virtual host; the three for nginx are one
    // in the main file and two in included files.
    std::map<std::string, double> counts;
    for (const cJSON *e : list_of(web.get())) counts[text_of(e, "name")] = number_of(e, "site_count");
    EXPECT_EQ(counts, (std::map<std::string, double>{{"Apache", 2}, {"nginx", 3}}));

    api.procs = {{4, 0, "System"}};  // configurations of servers that do not run are not read
    run([&](CollectContext &c, cJSON **o) { return collect_services(E_HOST_WEB_SITE, api, files(), c, o); },
        -2);
}

TEST_F(ScriptedFiles, HostPathsStayUnderTheRoot) {
    write("C/inside.txt", "x");
    const HostFiles f = files();
    std::string text;
    // The drive letter's case, the kind of slash and dot parts make no difference. There is no
    // folder "a" in the tree, so ".." has to be resolved in the text of the path and not by the
    // file system.
    for (const char *good : {"C:\\inside.txt", "c:/inside.txt", "C:\\a\\..\\.\\inside.txt"}) {
        SCOPED_TRACE(good);
        text.clear();
        EXPECT_TRUE(f.read(good, &text));
        EXPECT_EQ(text, "x");
    }
    // The first two climb above the drive, the second after going down one level first. The others
    // do not start with a drive letter and colon: a relative path, a network share and a bare
    // letter. at() answers each with an empty string.
    for (const char *bad : {"C:\\..\\outside.txt", "C:\\a\\..\\..\\outside.txt", "relative\\path",
                            "\\\\server\\share\\x", "C"}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(f.at(bad), "");
        EXPECT_FALSE(f.read(bad, &text));
    }
    EXPECT_FALSE(f.read("C:\\", &text)) << "a folder is not read";
}

}  // namespace
