/* The Windows collectors against the system they run on (under Wine in CI): this test's own process with its
 * path, user and command line, sockets it listens on, uninstall keys it writes into the registry, the
 * version the system reports, the accounts and addresses; and IIS's configuration from a copy laid out under
 * a host root. */
#include <winsock2.h>

#include <windows.h>
#include <ws2tcpip.h>

#include <sddl.h>

#include <set>
#include <string>
#include <vector>

#include "nox_utf16.h"
#include "test_support.h"

namespace ac_test {
namespace {

// A failed conversion is recorded with EXPECT, which does not end the test, because ASSERT cannot
// be used in a function that returns a value. The caller then carries on with whatever out holds.
std::string utf8_of(const std::wstring &w) {
    std::string out;
    EXPECT_TRUE(nox::to_utf8(w, &out));
    return out;
}

// The SID comes from this process's access token in its text form, "S-1-...". Each failing step
// ends in an empty string, and the token handle is closed on both outcomes of the query.
std::string own_user_sid() {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return std::string();
    // TokenUser fills in a TOKEN_USER followed by the SID it points to, so the buffer has to be
    // larger than the struct itself. A SID takes at most 68 bytes, which 512 covers. User.Sid
    // points into buf and is valid no longer than buf is.
    unsigned char buf[512];
    DWORD len = 0;
    std::string out;
    if (GetTokenInformation(token, TokenUser, buf, sizeof buf, &len)) {
        LPWSTR text = nullptr;
        // The system allocates the string, so it is copied into out first and then released with
        // LocalFree.
        if (ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER *>(buf)->User.Sid, &text)) {
            out = utf8_of(text);
            LocalFree(text);
        }
    }
    CloseHandle(token);
    return out;
}

// len goes in as the buffer size in wide characters. The name comes back without a domain, which
// is why the process test strips the part before the backslash from the collected user before it
// compares.
std::string own_user_name() {
    wchar_t name[256];
    DWORD len = 256;
    return GetUserNameW(name, &len) ? utf8_of(name) : std::string();
}

// Fixture for the tests that go through get_assetinfo, the library's public entry point. The base
// class supplies root_, the folder the IIS test builds its host tree in.
class LiveWindows : public AssetCollectionTest {
  protected:
    // A fatal failure here makes the framework skip the test body, so no test runs if the source
    // could not be set.
    void SetUp() override {
        AssetCollectionTest::SetUp();
        ASSERT_EQ(asset_collection_set_source(nullptr), 0);
    }
    // TearDown runs after a failed ASSERT too, so a host root set by the IIS test does not outlast
    // that test. It is cleared before the base class does its own teardown.
    void TearDown() override {
        asset_collection_set_host_root(nullptr);
        AssetCollectionTest::TearDown();
    }
    // raw starts as null and its ownership passes to the json_ptr, so a call that writes nothing
    // yields an empty pointer. The return code is checked with EXPECT, which lets the test go on;
    // callers therefore assert the document before they look into it.
    json_ptr collect(int32_t type, const char *option = nullptr, int expected = 0) {
        cJSON *raw = nullptr;
        EXPECT_EQ(get_assetinfo(type, &raw, option, 600, 5, nullptr), expected) << "type " << type;
        return json_ptr(raw);
    }
};

TEST_F(LiveWindows, OwnProcessWithPathUserAndCommandLine) {
    wchar_t self[MAX_PATH];
    // The return value is the length without the terminator, and the string below is built from
    // exactly that many characters.
    const DWORD n = GetModuleFileNameW(nullptr, self, MAX_PATH);
    ASSERT_GT(n, 0u);
    const std::string path = utf8_of(std::wstring(self, n));
    json_ptr doc = collect(E_HOST_PROCESS);
    ASSERT_TRUE(doc);
    const cJSON *mine = nullptr;
    for (const cJSON *p : list_of(doc.get())) {
        if (number_of(p, "pid") == GetCurrentProcessId()) mine = p;
    }
    ASSERT_NE(mine, nullptr) << "pid " << GetCurrentProcessId() << " not listed";
    EXPECT_EQ(text_of(mine, "process_path"), path);
    // The expected name is what follows the last backslash: "C:\t\a.exe" gives "a.exe".
    EXPECT_EQ(text_of(mine, "name"), path.substr(path.find_last_of('\\') + 1));
    const std::string user = text_of(mine, "user");
    const std::string name = own_user_name();
    ASSERT_FALSE(name.empty());
    // The user may be "DOMAIN\name" or a bare name. Without a backslash find returns npos, npos +
    // 1 wraps to 0, and the whole text is compared.
    EXPECT_EQ(user.substr(user.find('\\') + 1), name) << user;
    // GetCommandLineW gives the line as the process was started with it, quotes included, so the
    // collector has to report it unparsed.
    EXPECT_EQ(text_of(mine, "cmdline"), utf8_of(GetCommandLineW()));
    EXPECT_EQ(text_of(mine, "process_md5"), "");
    // A UTC stamp such as "2024-05-02T06:14:09Z" has 20 characters. The length is what can be
    // checked when the start time differs from run to run.
    EXPECT_EQ(text_of(mine, "start_time").size(), 20u) << text_of(mine, "start_time");

    // The new document replaces the first one, and mine points into that first one, so it must not
    // be used from here on. path is a copy and stays usable.
    doc = collect(E_HOST_PROCESS, "simple_level");
    ASSERT_TRUE(doc);
    bool found = false;
    for (const cJSON *p : list_of(doc.get())) {
        if (number_of(p, "pid") != GetCurrentProcessId()) continue;
        found = true;
        EXPECT_EQ(text_of(p, "process_path"), path);
        // At the simple level the field is absent altogether, which member() shows as null; an
        // empty user string would fail here.
        EXPECT_EQ(member(p, "user"), nullptr);
    }
    EXPECT_TRUE(found);
}

// Sockets this test holds: a TCP listener on 127.0.0.1 and one on ::1 (where the system has IPv6), and a
// bound UDP socket, each on a port the system picks.
class Sockets {
  public:
    // Winsock has to be started before the first socket call. An open() that fails leaves its port
    // at 0, and the test goes by that: 0 is an error for the two IPv4 sockets and means "no IPv6
    // here" for tcp6.
    Sockets() {
        WSADATA w;
        WSAStartup(MAKEWORD(2, 2), &w);
        tcp4_ = open(AF_INET, SOCK_STREAM, IPPROTO_TCP, &tcp4_port_);
        tcp6_ = open(AF_INET6, SOCK_STREAM, IPPROTO_TCP, &tcp6_port_);
        udp4_ = open(AF_INET, SOCK_DGRAM, IPPROTO_UDP, &udp4_port_);
    }
    // The sockets stay open for the object's whole life, which keeps their ports listed while the
    // collector runs. They are closed before WSACleanup ends the use of Winsock.
    ~Sockets() {
        for (SOCKET s : {tcp4_, tcp6_, udp4_}) {
            if (s != INVALID_SOCKET) closesocket(s);
        }
        WSACleanup();
    }
    // Port numbers in host byte order, ready to compare with the collected local_port; 0 where the
    // socket could not be opened.
    uint32_t tcp4_port_ = 0, tcp6_port_ = 0, udp4_port_ = 0;

  private:
    // Binds to the loopback address with port 0, lets the system choose a free port and reads that
    // port back with getsockname. *port is written on success alone.
    static SOCKET open(int family, int type, int protocol, uint32_t *port) {
        SOCKET s = socket(family, type, protocol);
        if (s == INVALID_SOCKET) return s;
        // Zeroing the storage leaves the port field at 0, which is what asks bind for a free port.
        sockaddr_storage a{};
        int len;
        if (family == AF_INET) {
            auto *v4 = reinterpret_cast<sockaddr_in *>(&a);
            v4->sin_family = AF_INET;
            // INADDR_LOOPBACK is in host byte order and has to be swapped; in6addr_loopback in the
            // other branch is already in network order.
            v4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            len = sizeof *v4;
        } else {
            auto *v6 = reinterpret_cast<sockaddr_in6 *>(&a);
            v6->sin6_family = AF_INET6;
            v6->sin6_addr = in6addr_loopback;
            len = sizeof *v6;
        }
        // The order matters: listen needs a bound socket, and the port is known to getsockname
        // after bind. A datagram socket skips listen, which it does not support. The first step
        // that fails ends the chain, and the socket is closed here because the caller gets no
        // handle to close.
        if (bind(s, reinterpret_cast<sockaddr *>(&a), len) != 0 ||
            (type == SOCK_STREAM && listen(s, 4) != 0) ||
            getsockname(s, reinterpret_cast<sockaddr *>(&a), &len) != 0) {
            closesocket(s);
            return INVALID_SOCKET;
        }
        *port = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in *>(&a)->sin_port
                                        : reinterpret_cast<sockaddr_in6 *>(&a)->sin6_port);
        return s;
    }
    SOCKET tcp4_ = INVALID_SOCKET, tcp6_ = INVALID_SOCKET, udp4_ = INVALID_SOCKET;
};

TEST_F(LiveWindows, PortsThisTestListensOn) {
    // held has to live until the collector has returned, since its destructor closes the sockets.
    Sockets held;
    ASSERT_NE(held.tcp4_port_, 0u);
    ASSERT_NE(held.udp4_port_, 0u);
    json_ptr doc = collect(E_HOST_PORT_LISTENING);
    ASSERT_TRUE(doc);
    struct Want {
        const char *protocol, *ip;
        uint32_t port;
    };
    std::vector<Want> want = {{"tcp", "127.0.0.1", held.tcp4_port_}, {"udp", "127.0.0.1", held.udp4_port_}};
    // The IPv6 listener is expected when it could be opened, so the test also passes on a system
    // without IPv6.
    if (held.tcp6_port_ != 0) want.push_back({"tcp6", "::1", held.tcp6_port_});
    for (const Want &w : want) {
        SCOPED_TRACE(std::string(w.protocol) + " " + std::to_string(w.port));
        const cJSON *found = nullptr;
        for (const cJSON *e : list_of(doc.get())) {
            // Both protocol and port have to match, because TCP and UDP number their ports
            // separately and the system may hand the same number to each.
            if (text_of(e, "protocol") == w.protocol && number_of(e, "local_port") == w.port) found = e;
        }
        ASSERT_NE(found, nullptr);
        EXPECT_EQ(text_of(found, "local_ip"), w.ip);
        // The owner is told where the system tells it (Windows does; Wine 8 does not).
        if (member(found, "pid") != nullptr) {
            EXPECT_EQ(number_of(found, "pid"), GetCurrentProcessId());
            EXPECT_NE(text_of(found, "process_path").find(".exe"), std::string::npos);
        }
    }
}

// Uninstall entries this test writes (machine-wide when it may, and for its own user), removed again.
class UninstallKeys {
  public:
    explicit UninstallKeys(const std::wstring &tag) : tag_(tag) {}
    // Deletes the keys that add() recorded, in the 64-bit view they were created in. It also runs
    // when an ASSERT leaves the test early, so no entries stay behind in the registry. The keys
    // have no subkeys, which RegDeleteKeyExW would refuse to delete.
    ~UninstallKeys() {
        for (const auto &k : made_) RegDeleteKeyExW(k.first, k.second.c_str(), KEY_WOW64_64KEY, 0);
    }
    // Returns false when the key cannot be created, as may happen under HKEY_LOCAL_MACHINE for a
    // user without administrator rights.
    bool add(HKEY root, const std::wstring &entry,
             const std::vector<std::pair<std::wstring, std::wstring>> &texts, DWORD system_component = 0) {
        const std::wstring path = L"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\" + entry;
        HKEY key = nullptr;
        // KEY_WOW64_64KEY picks the 64-bit view whatever the bitness of the test. Without it a
        // 32-bit build would be redirected to the 32-bit view, and the machine entry would not be
        // expected as "x64".
        if (RegCreateKeyExW(root, path.c_str(), 0, nullptr, 0, KEY_WRITE | KEY_WOW64_64KEY, nullptr, &key,
                            nullptr) != ERROR_SUCCESS)
            return false;
        // Recorded as soon as the key exists, before its values are written, so the destructor
        // knows of it.
        made_.emplace_back(root, path);
        for (const auto &t : texts) {
            // The size is in bytes and includes the terminator: "1.0" is (3 + 1) * 2 = 8 bytes.
            RegSetValueExW(key, t.first.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE *>(t.second.c_str()),
                           static_cast<DWORD>((t.second.size() + 1) * sizeof(wchar_t)));
        }
        // The text is stored with its %NAME% parts intact; expanding them is left to whoever reads
        // the value.
        for (const auto &t : expandable_) {
            RegSetValueExW(key, t.first.c_str(), 0, REG_EXPAND_SZ,
                           reinterpret_cast<const BYTE *>(t.second.c_str()),
                           static_cast<DWORD>((t.second.size() + 1) * sizeof(wchar_t)));
        }
        for (const auto &n : numbers_)
            RegSetValueExW(key, n.first.c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE *>(&n.second), 4);
        // Emptied after use so that queued values go into one entry and not into the following
        // ones as well.
        expandable_.clear();
        numbers_.clear();
        // With 0 the value is not written at all, so an ordinary entry has no SystemComponent.
        if (system_component != 0) {
            RegSetValueExW(key, L"SystemComponent", 0, REG_DWORD,
                           reinterpret_cast<const BYTE *>(&system_component), sizeof system_component);
        }
        RegCloseKey(key);
        return true;
    }

    // Values the next add() writes as REG_EXPAND_SZ and REG_DWORD.
    void expandable(const std::wstring &name, const std::wstring &value) {
        expandable_.emplace_back(name, value);
    }
    void number(const std::wstring &name, DWORD value) { numbers_.emplace_back(name, value); }

  private:
    std::wstring tag_;
    std::vector<std::pair<HKEY, std::wstring>> made_;
    std::vector<std::pair<std::wstring, std::wstring>> expandable_;
    std::vector<std::pair<std::wstring, DWORD>> numbers_;
};

TEST_F(LiveWindows, SoftwareFromUninstallKeysMachineAndUser) {
    // The process id in the tag keeps the entries of two runs at the same time apart and tells
    // them from the software really installed.
    const std::wstring tag = L"NoxTest" + std::to_wstring(GetCurrentProcessId());
    UninstallKeys keys(tag);
    keys.expandable(L"InstallLocation", L"%SystemRoot%\\NoxTool");
    keys.number(L"EstimatedSize", 300);
    // Creating the machine-wide key may be refused. The result is kept so that its checks are
    // skipped in that case and the per-user ones still run.
    const bool machine = keys.add(HKEY_LOCAL_MACHINE, tag + L"Machine",
                                  {{L"DisplayName", L"Nox Machine Tool"},
                                   {L"DisplayVersion", L"2.4.1"},
                                   {L"Publisher", L"Nox Test"},
                                   {L"InstallDate", L"20240502"}});
    ASSERT_TRUE(keys.add(HKEY_CURRENT_USER, tag + L"User",
                         {{L"DisplayName", L"Nox User Tool"}, {L"DisplayVersion", L"1.0"}}));
    // Stores DisplayVersion as a REG_DWORD where an installer would normally write text; the
    // collector has to turn 42 into "42".
    keys.number(L"DisplayVersion", 42);
    ASSERT_TRUE(keys.add(HKEY_CURRENT_USER, tag + L"Number", {{L"DisplayName", L"Nox Number Version"}}));
    ASSERT_TRUE(keys.add(HKEY_CURRENT_USER, tag + L"Hidden", {{L"DisplayName", L"Nox Hidden Part"}}, 1));
    json_ptr doc = collect(E_HOST_SOFTWARE);
    ASSERT_TRUE(doc);
    // The list also holds whatever is installed on the system, so the test's entries are looked up
    // by key name. The pointers belong to doc.
    std::map<std::string, const cJSON *> by_entry;
    for (const cJSON *e : list_of(doc.get())) by_entry[text_of(e, "uninstall_entry")] = e;
    const std::string t = utf8_of(tag);
    if (machine) {
        // The count is asserted before operator[] is used, which would otherwise insert a null
        // pointer for a missing entry.
        ASSERT_EQ(by_entry.count(t + "Machine"), 1u);
        const cJSON *m = by_entry[t + "Machine"];
        EXPECT_EQ(text_of(m, "name"), "Nox Machine Tool");
        EXPECT_EQ(text_of(m, "version"), "2.4.1");
        EXPECT_EQ(text_of(m, "publisher"), "Nox Test");
        EXPECT_EQ(text_of(m, "install_date"), "2024-05-02");
        EXPECT_EQ(text_of(m, "architecture"), "x64");
        EXPECT_EQ(text_of(m, "user_sid"), "");
        // REG_EXPAND_SZ as the system expands it; EstimatedSize in KiB.
        wchar_t root[MAX_PATH];
        ASSERT_GT(GetEnvironmentVariableW(L"SystemRoot", root, MAX_PATH), 0u);
        EXPECT_EQ(text_of(m, "install_location"), utf8_of(std::wstring(root) + L"\\NoxTool"));
        // 300 KiB is 300 * 1024 = 307200 bytes.
        EXPECT_EQ(number_of(m, "size_bytes"), 300.0 * 1024);
    }
    ASSERT_EQ(by_entry.count(t + "Number"), 1u);
    EXPECT_EQ(text_of(by_entry[t + "Number"], "version"), "42") << "a REG_DWORD DisplayVersion";
    ASSERT_EQ(by_entry.count(t + "User"), 1u) << "the user's own hive under HKEY_USERS";
    EXPECT_EQ(text_of(by_entry[t + "User"], "name"), "Nox User Tool");
    // HKEY_CURRENT_USER is a view of the subkey of HKEY_USERS named after the user's SID, so an
    // entry written through the first has to come back carrying that SID.
    EXPECT_EQ(text_of(by_entry[t + "User"], "user_sid"), own_user_sid());
    EXPECT_EQ(by_entry.count(t + "Hidden"), 0u) << "system components are left out";
}

TEST_F(LiveWindows, HostInfoVersionFromTheSystem) {
    typedef LONG(NTAPI * RtlGetVersionFn)(RTL_OSVERSIONINFOW *);
    // RtlGetVersion is looked up at run time in ntdll.dll, which each Windows process has loaded.
    // Unlike GetVersionEx, its answer does not depend on the program's manifest.
    const auto get_version = reinterpret_cast<RtlGetVersionFn>(
        reinterpret_cast<void *>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "RtlGetVersion")));
    ASSERT_NE(get_version, nullptr);
    RTL_OSVERSIONINFOW v{};
    // The size field has to be set before the call; it tells the function which form of the
    // structure it was given.
    v.dwOSVersionInfoSize = sizeof v;
    ASSERT_EQ(get_version(&v), 0);
    json_ptr doc = collect(E_HOST_INFO);
    ASSERT_TRUE(doc);
    EXPECT_EQ(text_of(doc.get(), "os_version"), std::to_string(v.dwMajorVersion) + "." +
                                                    std::to_string(v.dwMinorVersion) + "." +
                                                    std::to_string(v.dwBuildNumber));
    EXPECT_EQ(text_of(doc.get(), "os_id"), "windows");
    EXPECT_NE(text_of(doc.get(), "host_name"), "");
    EXPECT_NE(text_of(doc.get(), "os_name"), "");
    EXPECT_GT(number_of(doc.get(), "cpu_count"), 0);
    EXPECT_GT(number_of(doc.get(), "memory_total_bytes"), 0);
    EXPECT_EQ(text_of(doc.get(), "boot_time").size(), 20u);

    json_ptr status = collect(E_HOST_STATUS);
    ASSERT_TRUE(status);
    EXPECT_GT(number_of(status.get(), "memory_total_bytes"), 0);
    const cJSON *disks = member(status.get(), "disk_list");
    ASSERT_GE(cJSON_GetArraySize(disks), 1);
    // Dropping the letter leaves ":\", so the check holds for whichever drive comes first. The
    // array size is asserted above because child is null for an empty array.
    EXPECT_EQ(text_of(disks->child, "mount_point").substr(1), ":\\");
}

TEST_F(LiveWindows, OwnAccountAndAddresses) {
    json_ptr doc = collect(E_HOST_USER);
    ASSERT_TRUE(doc);
    const cJSON *me = nullptr;
    for (const cJSON *u : list_of(doc.get())) {
        // Windows account names ignore case, so the two spellings may differ.
        if (_stricmp(text_of(u, "name").c_str(), own_user_name().c_str()) == 0) me = u;
    }
    ASSERT_NE(me, nullptr) << own_user_name();
    EXPECT_EQ(text_of(me, "sid"), own_user_sid());
    EXPECT_TRUE(cJSON_IsArray(member(me, "groups")));

    cJSON *raw = nullptr;
    const int rc = get_assetinfo(E_HOST_IP, &raw, nullptr, 600, 5, nullptr);  // either outcome, checked below
    json_ptr ip(raw);
    // ip owns the first document now. Clearing raw keeps a second call that writes nothing from
    // putting the same pointer under two owners.
    raw = nullptr;
    ASSERT_EQ(get_assetinfo(E_IP_LIST, &raw, nullptr, 600, 5, nullptr), 0);
    json_ptr list(raw);
    const std::string ips = text_of(list.get(), "ip_list");
    EXPECT_EQ(ips.find("127.0.0.1"), std::string::npos) << ips;
    EXPECT_EQ(ips.find("::1,"), std::string::npos) << ips;
    if (rc == 0) {
        const std::string host_ip = text_of(ip.get(), "host_ip");
        // Compares the first host_ip.size() characters of the list, so the primary address has to
        // stand at its very start.
        EXPECT_EQ(ips.compare(0, host_ip.size(), host_ip), 0) << "the primary address leads: " << ips;
    } else {
        EXPECT_EQ(rc, -2) << "a host without IPv4 has nothing to give";
    }
}

// Two sites whose folders are given through %SystemDrive%. The empty siteDefaults element is a
// child of sites but not a site, and the test expects two.
constexpr const char *kIisConfig = R"(<?xml version="1.0" encoding="UTF-8"?>
<configuration>
  <system.applicationHost>
    <sites>
      <site name="Default Web Site" id="1">
        <application path="/">
          <virtualDirectory path="/" physicalPath="%SystemDrive%\inetpub\wwwroot" />
          <virtualDirectory path="/docs" physicalPath="%SystemDrive%\docs" />
        </application>
        <application path="/shop">
          <virtualDirectory path="/" physicalPath="%SystemDrive%\sites\shop" />
        </application>
        <bindings>
          <binding protocol="http" bindingInformation="*:80:" />
          <binding protocol="https" bindingInformation="*:443:www.example.com" />
        </bindings>
      </site>
      <site name="Blog" id="2">
        <application path="/">
          <virtualDirectory path="/" physicalPath="%SystemDrive%\sites\blog" />
        </application>
        <bindings><binding protocol="http" bindingInformation="*:8080:blog.example.com" /></bindings>
      </site>
      <siteDefaults />
    </sites>
  </system.applicationHost>
</configuration>
)";

TEST_F(LiveWindows, IisConfigurationUnderAHostRoot) {
    wchar_t windows[MAX_PATH];
    const UINT n = GetSystemWindowsDirectoryW(windows, MAX_PATH);
    // More than two characters are needed for win[0] and win.substr(3) below: "C:\windows" gives
    // "C" and "windows".
    ASSERT_GT(n, 2u);
    std::string win = utf8_of(std::wstring(windows, n));  // "C:\windows"
    const fs::path host = root_ / "host";
    // A drive is a folder named by its capital letter under the host root, so "C:\windows" becomes
    // host/C/windows.
    const fs::path config = host / std::string(1, static_cast<char>(toupper(win[0]))) /
                            fs::u8path(win.substr(3)) / "System32" / "inetsrv" / "config";
    fs::create_directories(config);
    write_text(config / "applicationHost.config", kIisConfig);
    wchar_t drive[16];
    const DWORD dn = GetEnvironmentVariableW(L"SystemDrive", drive, 16);
    ASSERT_GT(dn, 0u);
    const std::string system_drive = utf8_of(std::wstring(drive, dn));
    const fs::path blog =
        host / std::string(1, static_cast<char>(toupper(system_drive[0]))) / "sites" / "blog";
    // The blog's folder is the one site folder created under the host root, so the application
    // search below can find one application.
    fs::create_directories(blog / "wp-includes");
    write_text(blog / "wp-includes" / "version.php", "<?php\n$wp_version = '6.5.2';\n");
    // From here on the collectors read files below host, until TearDown clears the root.
    ASSERT_EQ(asset_collection_set_host_root(utf8(host).c_str()), 0);

    json_ptr doc = collect(E_HOST_WEB_SITE);
    ASSERT_TRUE(doc);
    const auto sites = list_of(doc.get());
    ASSERT_EQ(sites.size(), 2u);
    // The first site's leading binding, "*:80:", names no host, which is reported as "*".
    EXPECT_EQ(text_of(sites[0], "domain"), "*");
    EXPECT_EQ(text_of(sites[1], "domain"), "blog.example.com");
    EXPECT_EQ(number_of(sites[1], "port"), 8080);
    std::vector<std::string> physical;
    // The virtual directories of both applications end up in one list, each with its application's
    // path in front: "/" inside "/shop" becomes "/shop".
    for (const cJSON *p = member(sites[0], "virtual_path_list")->child; p != nullptr; p = p->next)
        physical.push_back(text_of(p, "virtual_path") + "=" + text_of(p, "physical_path"));
    EXPECT_EQ(physical, (std::vector<std::string>{"/=" + system_drive + "\\inetpub\\wwwroot",
                                                  "/docs=" + system_drive + "\\docs",
                                                  "/shop=" + system_drive + "\\sites\\shop"}));

    json_ptr apps = collect(E_HOST_WEB_APP);
    ASSERT_TRUE(apps);
    ASSERT_EQ(list_of(apps.get()).size(), 1u);
    EXPECT_EQ(text_of(list_of(apps.get())[0], "name"), "WordPress");
    EXPECT_EQ(text_of(list_of(apps.get())[0], "version"), "6.5.2");
    EXPECT_EQ(text_of(list_of(apps.get())[0], "site"), "blog.example.com");
}

}  // namespace
}  // namespace ac_test
