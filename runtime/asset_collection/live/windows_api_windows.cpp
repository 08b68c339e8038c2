/* The running system behind WindowsApi: the platform's own calls only (process list, tokens, the TCP and UDP
 * tables, the account database, the adapters, the registry, the service manager, version resources). No
 * program is ever started. What a call refuses (a protected process, another user's key) is left out, never
 * a failure of the whole answer. */
// winsock2.h comes before windows.h, which would otherwise bring the old socket header.
#include <winsock2.h>

#include <windows.h>
#include <ws2tcpip.h>

#include <iphlpapi.h>
#include <lm.h>
#include <sddl.h>
#include <tlhelp32.h>
#include <winternl.h>

#include <cstring>
#include <memory>
#include <vector>

#include "nox_identity.h"
#include "nox_utf16.h"
#include "windows_host.h"

namespace asset_collection {
namespace live {
namespace {

// Trailing NULs are cut first because some callers pass lengths or buffers that still count the
// terminator. An empty view gives an empty string.
std::string utf8(std::wstring_view w) {
    while (!w.empty() && w.back() == L'\0') w.remove_suffix(1);
    std::string out;
    if (!nox::to_utf8(w, &out)) {
        // An unpaired surrogate (names are not checked by the system): keep what converts, mark the rest.
        std::wstring fixed(w);
        // Each surrogate becomes a question mark, halves of a valid pair included, so a character
        // outside the basic plane turns into two marks. Embedded NULs are replaced as well, but
        // only on this path.
        for (wchar_t &c : fixed) {
            if ((c >= 0xD800 && c <= 0xDFFF) || c == L'\0') c = L'?';
        }
        nox::to_utf8(fixed, &out);
    }
    return out;
}

// The system calls in this code leave optional text fields null, and this overload turns them into
// empty strings. It needs a terminated string; text with a known length goes through the view
// overload.
std::string utf8(const wchar_t *w) {
    return w != nullptr ? utf8(std::wstring_view(w)) : std::string();
}

// Both failure values have to be tested: OpenProcess reports failure with null, while
// CreateToolhelp32Snapshot returns INVALID_HANDLE_VALUE, which unique_ptr sees as a non-null
// pointer and hands to this deleter.
struct HandleCloser {
    void operator()(HANDLE h) const {
        if (h != nullptr && h != INVALID_HANDLE_VALUE) CloseHandle(h);
    }
};
using UniqueHandle = std::unique_ptr<void, HandleCloser>;

// Buffers from the NetUser calls are allocated by the network management library and have to go
// back through NetApiBufferFree, not delete or LocalFree.
struct NetBufferFree {
    void operator()(void *p) const {
        if (p != nullptr) NetApiBufferFree(p);
    }
};

// No null test is needed here, since unique_ptr runs its deleter only for a non-null key. A key
// that open_key never set is therefore left alone.
struct KeyCloser {
    void operator()(HKEY k) const { RegCloseKey(k); }
};
using UniqueKey = std::unique_ptr<std::remove_pointer_t<HKEY>, KeyCloser>;

uint64_t filetime_value(const FILETIME &f) {
    // The high half is widened before the shift, because shifting a 32-bit value by 32 is
    // undefined. With high 1 and low 0 the result is 4294967296, counted in 100-nanosecond ticks.
    return (static_cast<uint64_t>(f.dwHighDateTime) << 32) | f.dwLowDateTime;
}

std::string sid_text(PSID sid) {
    return nox::sid_text(sid, "");
}

// DOMAIN\name of a SID (its text when it cannot be looked up), through one table for the process.
std::string account_of(PSID sid) {
    static SidNames *const names =
        new SidNames;  // never released: collections may run while the process exits
    // The SID's text is the key into the table, so a SID that has no text form ends here with an
    // empty name and is never looked up.
    const std::string text = sid_text(sid);
    if (text.empty()) return text;
    return names->of(text, [sid](const std::string &fallback) {
        // Names that do not fit these buffers make the lookup fail, and the fallback is returned
        // in their place. Domain "PC" with name "Ann" gives "PC\Ann"; an empty domain gives "Ann"
        // alone.
        wchar_t name[256];
        wchar_t domain[256];
        DWORD name_len = 256, domain_len = 256;
        SID_NAME_USE use;
        if (!LookupAccountSidW(nullptr, sid, name, &name_len, domain, &domain_len, &use)) return fallback;
        return domain_len > 0 ? utf8(domain) + "\\" + utf8(name) : utf8(name);
    });
}

/* ---- processes ---------------------------------------------------------------------------------------- */

typedef LONG(NTAPI *NtQueryInformationProcessFn)(HANDLE, ULONG, PVOID, ULONG, PULONG);

// The function is looked up by name in ntdll, which is loaded in every Windows process, once for
// the whole run. The result may be null, so callers must test it before use.
NtQueryInformationProcessFn nt_query_process() {
    static const NtQueryInformationProcessFn fn =
        reinterpret_cast<NtQueryInformationProcessFn>(reinterpret_cast<void *>(
            GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtQueryInformationProcess")));
    return fn;
}

// For this information class the system fills the buffer with a UNICODE_STRING header followed by
// the characters it points to.
constexpr ULONG kProcessCommandLineInformation = 60;

// The command line: asked of the system (Windows 8.1 and later), else read from the process's parameter
// block, which needs the right to read its memory.
std::string command_line_of(HANDLE process) {
    NtQueryInformationProcessFn query = nt_query_process();
    if (query == nullptr) return std::string();
    std::vector<unsigned char> buf(4096);
    ULONG need = 0;
    LONG status =
        query(process, kProcessCommandLineInformation, buf.data(), static_cast<ULONG>(buf.size()), &need);
    // One retry with the size the system reported, if that is below 1 MiB: a need of 6000 bytes
    // grows the 4096-byte buffer and asks again. Any other failure keeps its status and drops to
    // the parameter block below.
    if (status != 0 && need > buf.size() && need < (1u << 20)) {
        buf.resize(need);
        status =
            query(process, kProcessCommandLineInformation, buf.data(), static_cast<ULONG>(buf.size()), &need);
    }
    if (status == 0) {
        // The string's Buffer points into buf, so the text must be converted before buf is resized
        // or destroyed. Length counts bytes, not characters: 20 means 10 wchar_t.
        const UNICODE_STRING *s = reinterpret_cast<const UNICODE_STRING *>(buf.data());
        return utf8(std::wstring_view(s->Buffer, s->Length / sizeof(wchar_t)));
    }
    // The fallback follows three links in the other process: its environment block, the parameters
    // that block points to, then the text. These addresses mean nothing in this process, so each
    // one goes through ReadProcessMemory, and a handle opened with only the limited right ends in
    // an empty string.
    PROCESS_BASIC_INFORMATION basic;
    if (query(process, ProcessBasicInformation, &basic, sizeof basic, nullptr) != 0 ||
        basic.PebBaseAddress == nullptr)
        return std::string();
    PEB peb;
    RTL_USER_PROCESS_PARAMETERS params;
    SIZE_T got = 0;
    if (!ReadProcessMemory(process, basic.PebBaseAddress, &peb, sizeof peb, &got) || got != sizeof peb ||
        peb.ProcessParameters == nullptr ||
        !ReadProcessMemory(process, peb.ProcessParameters, &params, sizeof params, &got) ||
        got != sizeof params)
        return std::string();
    const USHORT len = params.CommandLine.Length;
    if (len == 0 || params.CommandLine.Buffer == nullptr) return std::string();
    std::wstring text(len / sizeof(wchar_t), L'\0');
    // The process may be changing or exiting while it is read, so a partial copy is discarded and
    // not reported as a shortened command line.
    if (!ReadProcessMemory(process, params.CommandLine.Buffer, &text[0], len, &got) || got != len)
        return std::string();
    return utf8(text);
}

std::string image_of(HANDLE process) {
    std::wstring path(1024, L'\0');
    // Buffers of 1024, 4096 and 16384 characters are tried in turn. The length is set anew each
    // time because the call takes the capacity in it and returns the path length without the
    // terminator. Any error other than a short buffer ends the loop at once.
    for (int attempt = 0; attempt < 3; ++attempt) {
        DWORD len = static_cast<DWORD>(path.size());
        if (QueryFullProcessImageNameW(process, 0, &path[0], &len))
            return utf8(std::wstring_view(path.data(), len));
        if (GetLastError() != ERROR_INSUFFICIENT_BUFFER) break;
        path.resize(path.size() * 4);
    }
    return std::string();
}

std::string token_user_of(HANDLE process) {
    const nox::Sid sid = nox::process_user_sid(process);
    return sid.empty() ? std::string() : account_of(const_cast<unsigned char *>(sid.data()));
}

/* ---- sockets ------------------------------------------------------------------------------------------ */

std::string address_text(int family, const void *addr) {
    // The IPv6 text length is the larger of the two, so one buffer serves both families. The
    // address is read in network byte order, as the socket tables and sockaddr structures store
    // it.
    char buf[INET6_ADDRSTRLEN];
    return inet_ntop(family, const_cast<void *>(addr), buf, sizeof buf) != nullptr ? std::string(buf)
                                                                                   : std::string();
}

// One of the owner tables; the system says how large it is, and the size may grow between the two calls.
template <typename Call>
bool read_table(Call call, std::vector<unsigned char> *buf) {
    // The first call passes no buffer and a size of zero, so it normally answers
    // ERROR_INSUFFICIENT_BUFFER and fills in the size the loop starts from.
    DWORD size = 0;
    DWORD rc = call(nullptr, &size);
    for (int attempt = 0; attempt < 4 && rc == ERROR_INSUFFICIENT_BUFFER; ++attempt) {
        // The extra 4096 bytes absorb sockets opened between the calls: a reported 10000 gives a
        // buffer of 14096. If the table outgrows even that, the call updates size and the loop
        // tries again, four times at most.
        buf->assign(size + 4096, 0);
        size = static_cast<DWORD>(buf->size());
        rc = call(buf->data(), &size);
    }
    return rc == NO_ERROR && !buf->empty();
}

// The tables keep the port in network order in the low 16 bits, and the upper bits are masked off
// as they may hold anything. Port 80 reads as 0x5000 on a little-endian machine, and ntohs turns
// it into 0x0050.
uint32_t port_of(DWORD raw) {
    return ntohs(static_cast<u_short>(raw & 0xffff));
}

/* ---- registry ----------------------------------------------------------------------------------------- */

RegistryResult open_key(RegistryHive hive, RegistryView view, const std::string &path, UniqueKey *out) {
    std::wstring w;
    if (!nox::to_utf16(path, &w)) return RegistryResult::kFailed;
    // A 32-bit and a 64-bit program see different copies of some keys. The flag picks the copy
    // regardless of how this program was built; a view that is neither k64 nor k32 leaves the
    // default for the process.
    REGSAM access = KEY_READ;
    if (view == RegistryView::k64) access |= KEY_WOW64_64KEY;
    if (view == RegistryView::k32) access |= KEY_WOW64_32KEY;
    HKEY key = nullptr;
    const LONG rc = RegOpenKeyExW(hive == RegistryHive::kLocalMachine ? HKEY_LOCAL_MACHINE : HKEY_USERS,
                                  w.c_str(), 0, access, &key);
    // An absent key and a refused one are kept apart so that the caller can tell "not there" from
    // "not allowed to look". *out is set only when the result is kOk.
    if (rc == ERROR_FILE_NOT_FOUND || rc == ERROR_PATH_NOT_FOUND) return RegistryResult::kNotFound;
    if (rc == ERROR_ACCESS_DENIED) return RegistryResult::kDenied;
    if (rc != ERROR_SUCCESS) return RegistryResult::kFailed;
    out->reset(key);
    return RegistryResult::kOk;
}

/* ---- the system --------------------------------------------------------------------------------------- */

class SystemApi final : public WindowsApi {
  public:
    // Each fact is gathered independently, and one that cannot be read keeps the value *out
    // already had. Only the computer name decides the result.
    bool os_facts(OsFacts *out) const override {
        wchar_t name[256];
        DWORD len = 256;
        if (GetComputerNameExW(ComputerNamePhysicalDnsHostname, name, &len) && len > 0) {
            out->computer_name = utf8(std::wstring_view(name, len));
        } else {
            // The failed call may have overwritten len with the size it wanted, so the capacity is
            // restored before the older call uses the same buffer.
            len = 256;
            if (GetComputerNameW(name, &len)) out->computer_name = utf8(std::wstring_view(name, len));
        }
        typedef LONG(NTAPI * RtlGetVersionFn)(RTL_OSVERSIONINFOW *);
        // RtlGetVersion reports the real system version, whereas GetVersionEx answers according to
        // the compatibility manifest of the calling program.
        const RtlGetVersionFn get_version = reinterpret_cast<RtlGetVersionFn>(
            reinterpret_cast<void *>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "RtlGetVersion")));
        RTL_OSVERSIONINFOW v;
        std::memset(&v, 0, sizeof v);
        v.dwOSVersionInfoSize = sizeof v;
        if (get_version != nullptr && get_version(&v) == 0) {
            out->major = v.dwMajorVersion;
            out->minor = v.dwMinorVersion;
            out->build = v.dwBuildNumber;
        }
        SYSTEM_INFO si;
        // The native variant describes the machine even when a 32-bit build runs under WOW64,
        // where GetSystemInfo would describe the emulated processor.
        GetNativeSystemInfo(&si);
        switch (si.wProcessorArchitecture) {
            case PROCESSOR_ARCHITECTURE_AMD64:
                out->architecture = "x86_64";
                break;
            case PROCESSOR_ARCHITECTURE_ARM64:
                out->architecture = "arm64";
                break;
            case PROCESSOR_ARCHITECTURE_INTEL:
                out->architecture = "x86";
                break;
            case PROCESSOR_ARCHITECTURE_ARM:
                out->architecture = "arm";
                break;
            default:
                out->architecture = "unknown";
        }
        // Counting over all processor groups matters on machines with more than 64 logical
        // processors, because dwNumberOfProcessors covers a single group. That field is used only
        // when the count fails and returns 0.
        const DWORD active = GetActiveProcessorCount(ALL_PROCESSOR_GROUPS);
        out->cpu_count = active != 0 ? active : si.dwNumberOfProcessors;
        MEMORYSTATUSEX m;
        // The call fails unless the structure carries its own size beforehand.
        m.dwLength = sizeof m;
        if (GlobalMemoryStatusEx(&m)) out->memory_total_bytes = m.ullTotalPhys;
        out->uptime_seconds = GetTickCount64() / 1000;
        FILETIME now;
        GetSystemTimeAsFileTime(&now);
        // Boot time is derived, not read: current time minus uptime, both in seconds. At 1000000
        // with 3600 seconds of uptime it is 996400. Both parts are rounded to whole seconds, so
        // repeated calls can differ by one.
        out->boot_time = filetime_epoch(filetime_value(now)) - static_cast<int64_t>(out->uptime_seconds);
        return !out->computer_name.empty();
    }

    bool memory(MemoryFacts *out) const override {
        MEMORYSTATUSEX m;
        m.dwLength = sizeof m;
        if (!GlobalMemoryStatusEx(&m)) return false;
        out->total_phys = m.ullTotalPhys;
        out->avail_phys = m.ullAvailPhys;
        // Despite their names, the page file fields hold the commit limit and what is left of it,
        // which is physical memory and page files together.
        out->total_commit = m.ullTotalPageFile;
        out->avail_commit = m.ullAvailPageFile;
        return true;
    }

    std::vector<VolumeFacts> fixed_volumes() const override {
        // Every volume with the folders it is mounted on (a drive letter, or a folder of another volume such
        // as C:\\Data), then the drive letters the volume list did not give (a system that lists none).
        std::vector<VolumeMounts> volumes;
        wchar_t name[MAX_PATH];
        const HANDLE find = FindFirstVolumeW(name, MAX_PATH);
        if (find != INVALID_HANDLE_VALUE) {
            do {
                // Inside this do-while, continue jumps to the FindNextVolumeW condition, so a
                // skipped volume still moves the search on and cannot loop forever.
                if (GetDriveTypeW(name) != DRIVE_FIXED) continue;
                VolumeMounts v;
                v.volume = utf8(name);
                std::vector<wchar_t> paths(1024);
                DWORD need = 0;
                if (!GetVolumePathNamesForVolumeNameW(name, paths.data(), static_cast<DWORD>(paths.size()),
                                                      &need)) {
                    // Only a buffer that was too small is worth a second try, and need then holds
                    // the size in characters. Volumes with another error or a list above 65536
                    // characters are left out.
                    if (GetLastError() != ERROR_MORE_DATA || need > 65536) continue;
                    paths.assign(need, L'\0');
                    if (!GetVolumePathNamesForVolumeNameW(name, paths.data(), need, &need)) continue;
                }
                // The paths stand one after another, each with its terminator, and an empty string
                // ends the list. A volume mounted nowhere yields no paths but is still added.
                for (const wchar_t *p = paths.data(); *p != L'\0'; p += wcslen(p) + 1)
                    v.paths.push_back(utf8(p));
                volumes.push_back(std::move(v));
            } while (FindNextVolumeW(find, name, MAX_PATH));
            FindVolumeClose(find);
        }
        std::vector<std::string> letters;
        wchar_t drives[512];
        const DWORD n = GetLogicalDriveStringsW(511, drives);
        // The call returns 0 on failure and a number above 511 when the buffer is too small. In
        // both cases drives has no usable content and must not be walked.
        if (n != 0 && n <= 511) {
            for (const wchar_t *d = drives; *d != L'\0'; d += wcslen(d) + 1) {
                if (GetDriveTypeW(d) == DRIVE_FIXED) letters.push_back(utf8(d));
            }
        }
        std::vector<VolumeFacts> out;
        for (const MountPoint &m : mount_points(volumes, letters)) {
            std::wstring path;
            if (!nox::to_utf16(m.path, &path)) continue;
            VolumeFacts v;
            v.mount_point = m.path;
            ULARGE_INTEGER avail, total, free;
            // The first figure is what the calling user may still use, which can be below the free
            // total where quotas apply. Both are kept, as available_bytes and free_bytes.
            if (!GetDiskFreeSpaceExW(path.c_str(), &avail, &total, &free))
                continue;  // not ready, no permission
            v.total_bytes = total.QuadPart;
            v.free_bytes = free.QuadPart;
            v.available_bytes = avail.QuadPart;
            wchar_t guid[64];
            // Mount points that came from the volume list already know their volume; those known
            // only by drive letter are asked for it here. If that fails the device stays empty and
            // the volume is still reported.
            if (!m.volume.empty()) {
                v.device = m.volume;
            } else if (GetVolumeNameForVolumeMountPointW(path.c_str(), guid, 64)) {
                v.device = utf8(guid);
            }
            wchar_t fs[64];
            if (GetVolumeInformationW(path.c_str(), nullptr, 0, nullptr, nullptr, nullptr, fs, 64))
                v.file_system = utf8(fs);
            out.push_back(std::move(v));
        }
        return out;
    }

    bool processes(std::vector<ProcessEntry> *out) const override {
        // The snapshot is a frozen list, so processes may have ended by the time process_details
        // opens them, and their ids may even belong to new processes.
        UniqueHandle snap(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
        if (snap.get() == INVALID_HANDLE_VALUE) return false;
        PROCESSENTRY32W e;
        // Process32FirstW fails if the size is not set before the call.
        e.dwSize = sizeof e;
        for (BOOL ok = Process32FirstW(snap.get(), &e); ok; ok = Process32NextW(snap.get(), &e)) {
            ProcessEntry p;
            p.pid = e.th32ProcessID;
            p.ppid = e.th32ParentProcessID;
            p.name = utf8(e.szExeFile);
            out->push_back(std::move(p));
        }
        return true;
    }

    ProcessDetails process_details(uint32_t pid, bool simple) const override {
        ProcessDetails d;
        if (pid == 0) return d;  // the idle process is no process to open
        // Reading the memory (the command line on older systems) needs more than the limited right; ask for
        // it first and settle for less.
        HANDLE raw =
            simple ? nullptr
                   : OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, static_cast<DWORD>(pid));
        // Reached with a null handle both in simple mode and when the stronger rights were
        // refused. With the limited right the path can still be read, and usually the user as
        // well.
        if (raw == nullptr)
            raw = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
        if (raw == nullptr) return d;
        UniqueHandle process(raw);
        // Set as soon as a handle exists, so empty fields together with opened mean that a later
        // query failed, not that the process was out of reach.
        d.opened = true;
        d.path = image_of(raw);
        if (simple) return d;
        d.user = token_user_of(raw);
        d.cmdline = command_line_of(raw);
        // GetProcessTimes needs all four outputs even though only the creation time is used. On
        // failure start_time keeps its default.
        FILETIME created, exited, kernel, user;
        if (GetProcessTimes(raw, &created, &exited, &kernel, &user))
            d.start_time = filetime_epoch(filetime_value(created));
        return d;
    }

    bool sockets(std::vector<SocketEntry> *out) const override {
        // One readable table is enough for success, so a system without IPv6 still reports its
        // IPv4 sockets. False means that none of the four tables could be read.
        bool any = false;
        std::vector<unsigned char> buf;
        if (read_table(
                [](void *b, DWORD *s) {
                    // The listener class leaves out established connections, so each entry is a
                    // port that accepts connections. FALSE leaves the table unsorted.
                    return GetExtendedTcpTable(b, s, FALSE, AF_INET, TCP_TABLE_OWNER_PID_LISTENER, 0);
                },
                &buf)) {
            any = true;
            const auto *t = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID *>(buf.data());
            for (DWORD i = 0; i < t->dwNumEntries; ++i) {
                const auto &r = t->table[i];
                out->push_back(
                    {"tcp", address_text(AF_INET, &r.dwLocalAddr), port_of(r.dwLocalPort), r.dwOwningPid});
            }
        }
        if (read_table(
                [](void *b, DWORD *s) {
                    return GetExtendedTcpTable(b, s, FALSE, AF_INET6, TCP_TABLE_OWNER_PID_LISTENER, 0);
                },
                &buf)) {
            any = true;
            const auto *t = reinterpret_cast<const MIB_TCP6TABLE_OWNER_PID *>(buf.data());
            for (DWORD i = 0; i < t->dwNumEntries; ++i) {
                const auto &r = t->table[i];
                out->push_back(
                    {"tcp6", address_text(AF_INET6, r.ucLocalAddr), port_of(r.dwLocalPort), r.dwOwningPid});
            }
        }
        if (read_table(
                [](void *b, DWORD *s) {
                    // UDP has no listening state, so this table holds every bound endpoint,
                    // including short-lived ports that clients use for sending.
                    return GetExtendedUdpTable(b, s, FALSE, AF_INET, UDP_TABLE_OWNER_PID, 0);
                },
                &buf)) {
            any = true;
            const auto *t = reinterpret_cast<const MIB_UDPTABLE_OWNER_PID *>(buf.data());
            for (DWORD i = 0; i < t->dwNumEntries; ++i) {
                const auto &r = t->table[i];
                out->push_back(
                    {"udp", address_text(AF_INET, &r.dwLocalAddr), port_of(r.dwLocalPort), r.dwOwningPid});
            }
        }
        if (read_table(
                [](void *b, DWORD *s) {
                    return GetExtendedUdpTable(b, s, FALSE, AF_INET6, UDP_TABLE_OWNER_PID, 0);
                },
                &buf)) {
            any = true;
            const auto *t = reinterpret_cast<const MIB_UDP6TABLE_OWNER_PID *>(buf.data());
            for (DWORD i = 0; i < t->dwNumEntries; ++i) {
                const auto &r = t->table[i];
                out->push_back(
                    {"udp6", address_text(AF_INET6, r.ucLocalAddr), port_of(r.dwLocalPort), r.dwOwningPid});
            }
        }
        return any;
    }

    bool users(std::vector<UserEntry> *out) const override {
        // The resume handle carries the position from one batch to the next and must start at 0.
        // Resetting it inside the loop would read the first batch again and again.
        DWORD resume = 0;
        NET_API_STATUS status;
        do {
            LPBYTE raw = nullptr;
            DWORD read = 0, total = 0;
            status = NetUserEnum(nullptr, 0, FILTER_NORMAL_ACCOUNT, &raw, MAX_PREFERRED_LENGTH, &read, &total,
                                 &resume);
            // The buffer is owned before the status is examined, so it is released on the early
            // return as well as at the end of each batch.
            std::unique_ptr<void, NetBufferFree> buf(raw);
            // If a later batch fails, the accounts found so far stand and count as success. Only a
            // failure with nothing in *out is reported.
            if (status != NERR_Success && status != ERROR_MORE_DATA) return !out->empty();
            const auto *names = reinterpret_cast<const USER_INFO_0 *>(raw);
            for (DWORD i = 0; i < read; ++i) out->push_back(user_entry(names[i].usri0_name));
        } while (status == ERROR_MORE_DATA);
        return true;
    }

    bool adapters(std::vector<AdapterAddresses> *out, uint32_t *default_index) const override {
        *default_index = 0;
        ULONG size = 32768;
        std::vector<unsigned char> buf;
        ULONG rc = ERROR_BUFFER_OVERFLOW;
        // Each call that finds the buffer too small writes the needed size into size, and the next
        // attempt allocates that much. Four attempts cover adapters appearing in between.
        for (int attempt = 0; attempt < 4 && rc == ERROR_BUFFER_OVERFLOW; ++attempt) {
            buf.assign(size, 0);
            rc = GetAdaptersAddresses(
                AF_UNSPEC, GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER,
                nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES *>(buf.data()), &size);
        }
        if (rc != NO_ERROR) return false;
        // The adapters and their addresses form linked lists inside buf, so everything is copied
        // out before buf goes away.
        for (const auto *a = reinterpret_cast<const IP_ADAPTER_ADDRESSES *>(buf.data()); a != nullptr;
             a = a->Next) {
            AdapterAddresses e;
            // IfIndex is 0 on an interface without IPv4, and its IPv6 index then identifies it.
            e.index = a->IfIndex != 0 ? a->IfIndex : a->Ipv6IfIndex;
            e.loopback = a->IfType == IF_TYPE_SOFTWARE_LOOPBACK;
            e.up = a->OperStatus == IfOperStatusUp;
            for (const auto *u = a->FirstUnicastAddress; u != nullptr; u = u->Next) {
                const sockaddr *sa = u->Address.lpSockaddr;
                if (sa == nullptr) continue;
                if (sa->sa_family == AF_INET) {
                    e.v4.push_back(
                        address_text(AF_INET, &reinterpret_cast<const sockaddr_in *>(sa)->sin_addr));
                } else if (sa->sa_family == AF_INET6) {
                    e.v6.push_back(
                        address_text(AF_INET6, &reinterpret_cast<const sockaddr_in6 *>(sa)->sin6_addr));
                }
            }
            out->push_back(std::move(e));
        }
        // The interface the system would send to 0.0.0.0 through: the default route's. Nothing is sent.
        sockaddr_in any;
        std::memset(&any, 0, sizeof any);
        any.sin_family = AF_INET;
        DWORD index = 0;
        // Without an IPv4 route the index stays 0, which is not a failure: the adapters are still
        // returned.
        if (GetBestInterfaceEx(reinterpret_cast<sockaddr *>(&any), &index) == NO_ERROR)
            *default_index = index;
        return true;
    }

    RegistryResult subkeys(RegistryHive hive, RegistryView view, const std::string &path,
                           std::vector<std::string> *out) const override {
        UniqueKey key;
        const RegistryResult r = open_key(hive, view, path, &key);
        if (r != RegistryResult::kOk) return r;
        wchar_t name[256];
        for (DWORD i = 0;; ++i) {
            // The call replaces len with the length of the name it found, so the capacity has to
            // be restored for every key. Otherwise a short name would make the next longer one
            // fail.
            DWORD len = 256;
            const LONG rc = RegEnumKeyExW(key.get(), i, name, &len, nullptr, nullptr, nullptr, nullptr);
            if (rc == ERROR_NO_MORE_ITEMS) break;
            if (rc == ERROR_MORE_DATA) continue;  // a name beyond the registry's own limit
            // An error midway keeps the names already read and counts as success; with nothing in
            // *out it is a failure.
            if (rc != ERROR_SUCCESS) return out->empty() ? RegistryResult::kFailed : RegistryResult::kOk;
            out->push_back(utf8(std::wstring_view(name, len)));
        }
        return RegistryResult::kOk;
    }

    RegistryResult values(RegistryHive hive, RegistryView view, const std::string &path,
                          RegistryValues *out) const override {
        UniqueKey key;
        const RegistryResult r = open_key(hive, view, path, &key);
        if (r != RegistryResult::kOk) return r;
        // This buffer is shared by all values of the key and only ever grows, so after one large
        // value the following ones fit without a second call.
        std::vector<unsigned char> data(8192);
        wchar_t name[16384];
        // The bound on the index also guarantees an end, since a value that keeps failing is
        // skipped with continue and not treated as the end of the list.
        for (DWORD i = 0; i < 1024; ++i) {
            DWORD name_len = 16384;
            DWORD type = 0;
            DWORD size = static_cast<DWORD>(data.size());
            LONG rc = RegEnumValueW(key.get(), i, name, &name_len, nullptr, &type, data.data(), &size);
            // A value of up to 1 MiB gets one retry with the reported size. A larger one keeps its
            // error and is skipped below.
            if (rc == ERROR_MORE_DATA && size <= (1u << 20)) {
                data.resize(size);
                // The first call may have changed name_len, so the full capacity is given again.
                name_len = 16384;
                rc = RegEnumValueW(key.get(), i, name, &name_len, nullptr, &type, data.data(), &size);
            }
            if (rc == ERROR_NO_MORE_ITEMS) break;
            if (rc != ERROR_SUCCESS) continue;
            RegistryValue v;
            if (type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ) {
                const wchar_t *w = reinterpret_cast<const wchar_t *>(data.data());
                size_t n = size / sizeof(wchar_t);
                // Reading stops at the first NUL or at the end of the data. For a REG_MULTI_SZ
                // holding "a" and "b" this keeps only "a".
                size_t end = 0;
                while (end < n && w[end] != L'\0') ++end;  // the stored text may lack its terminator
                v.text = utf8(std::wstring_view(w, end));
                v.expandable = type == REG_EXPAND_SZ;
            } else if (type == REG_DWORD && size == 4) {
                // The bytes are copied out rather than read through a cast pointer, and the 32-bit
                // number is then widened without a sign.
                uint32_t d;
                std::memcpy(&d, data.data(), 4);
                v.is_number = true;
                v.number = d;
            } else if (type == REG_QWORD && size == 8) {
                std::memcpy(&v.number, data.data(), 8);
                v.is_number = true;
            } else {
                // Binary data, other types and numbers of an unexpected size are left out of the
                // map entirely, not stored as empty values.
                continue;
            }
            (*out)[utf8(std::wstring_view(name, name_len))] = std::move(v);
        }
        return RegistryResult::kOk;
    }

    std::vector<ServiceEntry> services() const override {
        std::vector<ServiceEntry> out;
        // Asks only for the rights to connect and list, which ordinary users normally have. If
        // even those are refused the list is empty.
        SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ENUMERATE_SERVICE | SC_MANAGER_CONNECT);
        if (scm == nullptr) return out;
        // The list comes in batches: ERROR_MORE_DATA says more follow from where the resume handle points.
        // A buffer too small for even one entry grows to what the system asks for.
        std::vector<unsigned char> buf(64 * 1024);
        DWORD resume = 0;
        for (int batch = 0; batch < 4096; ++batch) {
            DWORD need = 0, count = 0;
            const BOOL ok =
                EnumServicesStatusExW(scm, SC_ENUM_PROCESS_INFO, SERVICE_WIN32, SERVICE_STATE_ALL, buf.data(),
                                      static_cast<DWORD>(buf.size()), &need, &count, &resume, nullptr);
            // ERROR_MORE_DATA is a failure by return value only: the entries that fitted are valid
            // and are handled below before the next batch.
            if (!ok && GetLastError() != ERROR_MORE_DATA) break;
            // The names in each entry point into buf, so they are converted before the next call
            // overwrites it.
            const auto *s = reinterpret_cast<const ENUM_SERVICE_STATUS_PROCESSW *>(buf.data());
            for (DWORD i = 0; i < count; ++i) {
                ServiceEntry e;
                e.name = utf8(s[i].lpServiceName);
                e.display_name = utf8(s[i].lpDisplayName);
                e.running = s[i].ServiceStatusProcess.dwCurrentState == SERVICE_RUNNING;
                // The process id is 0 for a service that is not running. Several services can
                // share one id when they run in the same host process.
                e.pid = s[i].ServiceStatusProcess.dwProcessId;
                e.image_path = image_path_of(scm, s[i].lpServiceName);
                out.push_back(std::move(e));
            }
            if (ok) break;
            if (count == 0) {
                // With no entry delivered, growing is the only way forward: a need of 100000
                // replaces the 65536-byte buffer and the same position is asked for again. If need
                // is no larger than the buffer, or above 8 MiB, the loop stops instead of
                // repeating itself.
                if (need <= buf.size() || need > (8u << 20)) break;
                buf.assign(need, 0);
            }
        }
        CloseServiceHandle(scm);
        return out;
    }

    std::string file_version(const std::string &path) const override {
        std::wstring w;
        if (!nox::to_utf16(path, &w) || w.empty()) return std::string();
        DWORD ignored = 0;
        const DWORD size = GetFileVersionInfoSizeW(w.c_str(), &ignored);
        if (size == 0 || size > (16u << 20)) return std::string();
        std::vector<unsigned char> buf(size);
        if (!GetFileVersionInfoW(w.c_str(), 0, size, buf.data())) return std::string();
        // After the query this points into buf and is not freed separately. The path "\" selects
        // the fixed block, which does not depend on language.
        VS_FIXEDFILEINFO *fixed = nullptr;
        UINT len = 0;
        if (!VerQueryValueW(buf.data(), L"\\", reinterpret_cast<void **>(&fixed), &len) || fixed == nullptr ||
            len < sizeof *fixed)
            return std::string();
        // The number comes from the product version fields, not the file version fields. Each
        // 32-bit half packs two parts: 0x00060003 and 0x25800000 give "6.3.9600.0".
        return std::to_string(HIWORD(fixed->dwProductVersionMS)) + "." +
               std::to_string(LOWORD(fixed->dwProductVersionMS)) + "." +
               std::to_string(HIWORD(fixed->dwProductVersionLS)) + "." +
               std::to_string(LOWORD(fixed->dwProductVersionLS));
    }

    std::string expand_environment(const std::string &text) const override {
        std::wstring w;
        // Text without a percent sign is returned as it is, which spares the conversion. Every
        // failure below also returns the original text, so the result can still contain unexpanded
        // names.
        if (text.find('%') == std::string::npos || !nox::to_utf16(text, &w)) return text;
        const DWORD n = ExpandEnvironmentStringsW(w.c_str(), nullptr, 0);
        if (n == 0 || n > 32768) return text;
        std::wstring out(n, L'\0');
        // The environment can change between the two calls. A count above n says the text no
        // longer fits, and out is then not used.
        const DWORD got = ExpandEnvironmentStringsW(w.c_str(), &out[0], n);
        if (got == 0 || got > n) return text;
        // Both counts include the terminator. If "%SystemRoot%\a" becomes "C:\Windows\a", n is 13
        // and the string is cut to 12 characters.
        out.resize(got - 1);
        return utf8(out);
    }

    std::string windows_folder() const override {
        wchar_t buf[MAX_PATH];
        // This asks for the shared Windows folder, where GetWindowsDirectoryW may give a private
        // one per user on a terminal server. A result of MAX_PATH or more means the path did not
        // fit, and the usual location is returned.
        const UINT n = GetSystemWindowsDirectoryW(buf, MAX_PATH);
        return n > 0 && n < MAX_PATH ? utf8(std::wstring_view(buf, n)) : std::string("C:\\Windows");
    }

  private:
    static UserEntry user_entry(const wchar_t *name) {
        UserEntry u;
        u.name = utf8(name);
        LPBYTE raw = nullptr;
        // Level 4 has everything; where it is refused, level 1 (flags, home) and a look-up of the SID.
        if (NetUserGetInfo(nullptr, name, 4, &raw) == NERR_Success) {
            std::unique_ptr<void, NetBufferFree> buf(raw);
            const auto *i = reinterpret_cast<const USER_INFO_4 *>(raw);
            // The SID and the strings lie inside the buffer that buf owns, so they are copied
            // while this block is active.
            u.sid = sid_text(i->usri4_user_sid);
            u.full_name = utf8(i->usri4_full_name);
            u.comment = utf8(i->usri4_comment);
            u.home_dir = utf8(i->usri4_home_dir);
            set_flags(i->usri4_flags, &u);
            // Only level 4 supplies the last logon, the full name and the SID directly. After the
            // level 1 branch the first two keep their defaults and the SID is looked up below.
            u.last_logon = i->usri4_last_logon;
        } else if (NetUserGetInfo(nullptr, name, 1, &raw) == NERR_Success) {
            std::unique_ptr<void, NetBufferFree> buf(raw);
            const auto *i = reinterpret_cast<const USER_INFO_1 *>(raw);
            u.comment = utf8(i->usri1_comment);
            u.home_dir = utf8(i->usri1_home_dir);
            set_flags(i->usri1_flags, &u);
        }
        // Runs after level 1, after both levels were refused, and when level 4 gave a SID without
        // a text form. LookupAccountNameW requires the domain buffer even though the domain is not
        // used here.
        if (u.sid.empty()) {
            unsigned char sid[SECURITY_MAX_SID_SIZE];
            DWORD sid_len = sizeof sid;
            wchar_t domain[256];
            DWORD domain_len = 256;
            SID_NAME_USE use;
            if (LookupAccountNameW(nullptr, name, sid, &sid_len, domain, &domain_len, &use))
                u.sid = sid_text(sid);
        }
        // raw may still hold the address that the blocks above have already released. Without this
        // reset, a failed group query that left it untouched would free the same buffer again in
        // the else branch.
        raw = nullptr;
        DWORD read = 0, total = 0;
        // The indirect flag adds local groups the user belongs to through a global group, so the
        // list can be longer than the direct memberships.
        if (NetUserGetLocalGroups(nullptr, name, 0, LG_INCLUDE_INDIRECT, &raw, MAX_PREFERRED_LENGTH, &read,
                                  &total) == NERR_Success) {
            std::unique_ptr<void, NetBufferFree> buf(raw);
            const auto *g = reinterpret_cast<const LOCALGROUP_USERS_INFO_0 *>(raw);
            for (DWORD i = 0; i < read; ++i) u.groups.push_back(utf8(g[i].lgrui0_name));
        } else if (raw != nullptr) {
            NetApiBufferFree(raw);
        }
        return u;
    }

    static void set_flags(DWORD flags, UserEntry *u) {
        // Set nowhere else in this class, so a false value here means neither level could be read
        // and the three flags below are unknown, not false.
        u->detailed = true;
        u->disabled = (flags & UF_ACCOUNTDISABLE) != 0;
        u->locked = (flags & UF_LOCKOUT) != 0;
        u->password_never_expires = (flags & UF_DONT_EXPIRE_PASSWD) != 0;
    }

    // The executable of a service's command line: a quoted first word, else the longest prefix ending in
    // ".exe". Kernel drivers' "\SystemRoot\..." forms are not services of this list.
    static std::string image_path_of(SC_HANDLE scm, const wchar_t *name) {
        SC_HANDLE svc = OpenServiceW(scm, name, SERVICE_QUERY_CONFIG);
        if (svc == nullptr) return std::string();
        DWORD need = 0;
        // Called without a buffer only to learn the size; need stays 0 if the query fails for
        // another reason, and the image path is then empty.
        QueryServiceConfigW(svc, nullptr, 0, &need);
        std::string out;
        if (need > 0 && need < (1u << 20)) {
            std::vector<unsigned char> buf(need);
            if (QueryServiceConfigW(svc, reinterpret_cast<QUERY_SERVICE_CONFIGW *>(buf.data()), need,
                                    &need)) {
                const std::string cmd =
                    utf8(reinterpret_cast<QUERY_SERVICE_CONFIGW *>(buf.data())->lpBinaryPathName);
                if (!cmd.empty() && cmd.front() == '"') {
                    // For "C:\A b\x.exe" -k in quotes as shown around the path, the text between
                    // the quotes is taken, spaces included. Without a closing quote everything
                    // after the first one is kept.
                    const size_t close = cmd.find('"', 1);
                    out = cmd.substr(1, close == std::string::npos ? std::string::npos : close - 1);
                } else {
                    // The search runs on a lower-case copy so that ".EXE" matches too, while the
                    // result is cut from cmd and keeps its spelling. The offset is valid in both
                    // only as long as they have the same length.
                    const std::string lower = lower_ascii(cmd);
                    const size_t exe = lower.find(".exe");
                    // The cut falls after the four characters of ".exe", so "C:\w\svc.exe -k net"
                    // gives "C:\w\svc.exe". A command without that ending is cut at its first
                    // space, or kept whole if it has none.
                    out = exe != std::string::npos ? cmd.substr(0, exe + 4) : cmd.substr(0, cmd.find(' '));
                }
            }
        }
        CloseServiceHandle(svc);
        return out;
    }
};

}  // namespace

// Every caller gets the same object. It has no fields and its methods are const, and C++
// guarantees that the static is created once even when several threads arrive together.
const WindowsApi &system_api() {
    static const SystemApi *api =
        new SystemApi;  // never released: collections may run while the process exits
    return *api;
}

}  // namespace live
}  // namespace asset_collection
