// Windows side of the agent host's OS services.

#include <windows.h>

#include <stdio.h>
#include <stdlib.h>

#include <string>

#include "agent_layout.h"
#include "agent_os.h"
#include "nox_dirs.h"
#include "nox_utf16.h"

namespace agent {

// The agent's paths are UTF-8; text that does not convert becomes "", which names no file.
static std::wstring wide(const std::string &s) {
    std::wstring w;
    nox::to_utf16(s, &w);
    return w;
}

static std::string narrow(const std::wstring &w) {
    std::string s;
    nox::to_utf8(w, &s);
    return s;
}

static std::string last_error_text() {
    const DWORD e = GetLastError();
    char buf[256] = {0};
    FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, e, 0, buf, sizeof buf,
                   nullptr);
    std::string s = buf;
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
    return "error " + std::to_string(e) + (s.empty() ? "" : ": " + s);
}

std::string program_path() {
    std::wstring buf(32768, L'\0');
    const DWORD n = GetModuleFileNameW(nullptr, &buf[0], static_cast<DWORD>(buf.size()));
    if (n == 0 || n >= buf.size()) return std::string();
    buf.resize(n);
    return narrow(buf);
}

namespace {

// The installer's record of an installation: the product's entry in Programs and Features (HKLM, writable
// by administrators only) names the programs' folder (InstallLocation) and the data root (DataRoot).
const wchar_t kInstalledKey[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\HostStateAgent";

// A text value of the installer's record, or empty.
std::wstring installed_value(const wchar_t *name) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kInstalledKey, 0, KEY_QUERY_VALUE | KEY_WOW64_64KEY, &key) !=
        ERROR_SUCCESS)
        return std::wstring();
    std::wstring value(4096, L'\0');
    DWORD type = 0;
    DWORD bytes = static_cast<DWORD>((value.size() - 1) * sizeof(wchar_t));
    const LONG r = RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE *>(&value[0]), &bytes);
    RegCloseKey(key);
    if (r != ERROR_SUCCESS || type != REG_SZ) return std::wstring();
    value.resize(bytes / sizeof(wchar_t));
    while (!value.empty() && value.back() == L'\0') value.pop_back();
    return value;
}

// Whether two paths name the same existing folder, however each is spelt (case, short names, a trailing
// separator, a link on the way).
bool same_folder(const std::wstring &a, const std::wstring &b) {
    BY_HANDLE_FILE_INFORMATION info[2];
    const std::wstring *paths[2] = {&a, &b};
    for (int i = 0; i < 2; i++) {
        const HANDLE h = CreateFileW(paths[i]->c_str(), FILE_READ_ATTRIBUTES,
                                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                     OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
        if (h == INVALID_HANDLE_VALUE) return false;
        const bool ok = GetFileInformationByHandle(h, &info[i]) != 0;
        CloseHandle(h);
        if (!ok || (info[i].dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) return false;
    }
    return info[0].dwVolumeSerialNumber == info[1].dwVolumeSerialNumber &&
           info[0].nFileIndexHigh == info[1].nFileIndexHigh && info[0].nFileIndexLow == info[1].nFileIndexLow;
}

}  // namespace

std::string default_root() {
    const std::string self = program_path();
    const size_t cut = self.find_last_of("/\\");
    if (cut != std::string::npos) {
        const std::wstring installed = installed_value(L"InstallLocation");
        const std::wstring data_root = installed_value(L"DataRoot");
        if (!installed.empty() && !data_root.empty() && same_folder(wide(self.substr(0, cut)), installed))
            return narrow(data_root);
    }
    return root_above_program();
}

void *load_library(const std::string &path, std::string &error) {
    // A full path, and the plug-in's own imports resolved from its folder and System32 only: never the
    // current folder or PATH.
    HMODULE h = LoadLibraryExW(wide(path).c_str(), nullptr,
                               LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (h == nullptr) error = last_error_text();
    return reinterpret_cast<void *>(h);
}

void *find_entry(void *library, const char *name, std::string &error) {
    FARPROC p = GetProcAddress(static_cast<HMODULE>(library), name);
    if (p == nullptr) error = last_error_text();
    return reinterpret_cast<void *>(p);
}

std::string library_file_name(const std::string &base) {
    return base + ".dll";
}

static HANDLE stop_event = nullptr;

static BOOL WINAPI on_console_event(DWORD type) {
    (void)type;
    if (stop_event != nullptr) SetEvent(stop_event);
    return TRUE;
}

void hold_stop_signals() {
    stop_event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    SetConsoleCtrlHandler(on_console_event, TRUE);
}

// A stop asked for by the service manager (service_windows.cpp) wakes wait_for_stop as Ctrl-C does.
void request_stop() {
    if (stop_event != nullptr) SetEvent(stop_event);
}

bool wait_for_stop(int timeout_ms) {
    if (stop_event == nullptr) {
        Sleep(static_cast<DWORD>(timeout_ms));
        return false;
    }
    return WaitForSingleObject(stop_event, static_cast<DWORD>(timeout_ms)) == WAIT_OBJECT_0;
}

Signal wait_for_signal(int timeout_ms) {
    return wait_for_stop(timeout_ms) ? Signal::stop : Signal::none;
}

namespace {

// The holder's process id, in ROOT\var\run\agent.lock, for the message a second agent shows; 0 when the
// file is missing or holds no number.
long read_holder_pid(const std::string &dir) {
    const std::wstring path = wide(dir + "\\" + agent_layout::kLockName);
    const HANDLE r =
        CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (r == INVALID_HANDLE_VALUE) return 0;
    char text[32] = {0};
    DWORD got = 0;
    long pid = 0;
    if (ReadFile(r, text, sizeof text - 1, &got, nullptr) && got > 0) pid = strtol(text, nullptr, 10);
    CloseHandle(r);
    return pid;
}

// Writes this process's id into ROOT\var\run\agent.lock, kept open shared with readers only, so that the
// file and its folder stay while the agent runs. Only what a second agent shows depends on it.
void write_holder_pid(const std::string &dir) {
    const std::wstring path = wide(dir + "\\" + agent_layout::kLockName);
    // Never closed, not inherited by programs the agent starts.
    const HANDLE h = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                                 OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) return;
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(h, &info) ||
        (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) != 0) {
        CloseHandle(h);  // a link or a folder in its place: the id is not written through it
        return;
    }
    char text[32];
    const int len = snprintf(text, sizeof text, "%lu\r\n", static_cast<unsigned long>(GetCurrentProcessId()));
    DWORD put = 0;
    if (!SetEndOfFile(h) || !WriteFile(h, text, static_cast<DWORD>(len), &put, nullptr)) {
        // The hold is there all the same; only the id a second agent would show is missing.
    }
}

}  // namespace

RootLock lock_root(const std::string &root, long *pid, std::string *why) {
    *pid = 0;
    nox::DirHandle run = nox::kNoDir;
    std::string dir = root + "\\" + agent_layout::kRunRel;
    for (size_t i = root.size(); i < dir.size(); i++) dir[i] = dir[i] == '/' ? '\\' : dir[i];
    if (!nox::open_dir_below_root(root, dir, false, 0, &run, why)) return RootLock::failed;
    // The hold is a handle on the root folder itself, asking to add files (a right sharing is checked
    // for) while sharing it with readers only: a second agent's same open, and any open that would
    // rename or remove the root, fail with a sharing violation, while others may still read, list and
    // look at it (access and attribute opens are not share-checked). Removing var\run therefore never
    // frees it. Never closed: the hold lasts as long as the process, and goes with it however it ends.
    const HANDLE h = CreateFileW(wide(root).c_str(), FILE_ADD_FILE | SYNCHRONIZE, FILE_SHARE_READ, nullptr,
                                 OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        if (GetLastError() != ERROR_SHARING_VIOLATION) {
            *why = root + ": " + last_error_text();
            return RootLock::failed;
        }
        *pid = read_holder_pid(dir);
        return RootLock::taken;
    }
    write_holder_pid(dir);
    return RootLock::held;
}

bool make_dirs(const std::string &path, int mode) {
    (void)mode;  // folder access on Windows follows the parent's ACL
    for (size_t i = 0; i <= path.size(); i++) {
        if (i == path.size() || ((path[i] == '/' || path[i] == '\\') && i > 0 && path[i - 1] != ':')) {
            const std::wstring part = wide(path.substr(0, i));
            if (!CreateDirectoryW(part.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS &&
                GetLastError() != ERROR_ACCESS_DENIED)
                return false;
        }
    }
    return is_dir(path);
}

bool is_dir(const std::string &path) {
    const DWORD a = GetFileAttributesW(wide(path).c_str());
    return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

bool is_file(const std::string &path) {
    const DWORD a = GetFileAttributesW(wide(path).c_str());
    return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

std::string write_refusal(const std::string &dir) {
    const std::wstring w = wide(dir);
    wchar_t volume[MAX_PATH + 1];
    DWORD flags = 0;
    if (GetVolumePathNameW(w.c_str(), volume, MAX_PATH + 1) &&
        GetVolumeInformationW(volume, nullptr, 0, nullptr, nullptr, &flags, nullptr, 0) &&
        (flags & FILE_READ_ONLY_VOLUME))
        return "read-only";
    ULARGE_INTEGER available;
    if (GetDiskFreeSpaceExW(w.c_str(), &available, nullptr, nullptr) && available.QuadPart == 0)
        return "full";
    return std::string();
}

bool read_file_part(const std::string &path, uint64_t offset, size_t cap, std::string *out, uint64_t *size) {
    // Shared every way, so the agent may go on writing and rotating the file.
    HANDLE h =
        CreateFileW(wide(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    LARGE_INTEGER sz;
    bool ok = GetFileSizeEx(h, &sz) != 0;
    if (ok) *size = static_cast<uint64_t>(sz.QuadPart);
    out->clear();
    if (ok && offset < *size) {
        LARGE_INTEGER at;
        at.QuadPart = static_cast<LONGLONG>(offset);
        ok = SetFilePointerEx(h, at, nullptr, FILE_BEGIN) != 0;
        uint64_t want = *size - offset < cap ? *size - offset : cap;
        if (want > 0x7fffffff) want = 0x7fffffff;
        out->resize(static_cast<size_t>(want));
        DWORD got = 0;
        if (ok && want > 0) ok = ReadFile(h, &(*out)[0], static_cast<DWORD>(want), &got, nullptr) != 0;
        out->resize(ok ? got : 0);
    }
    CloseHandle(h);
    return ok;
}

long process_id() {
    return static_cast<long>(GetCurrentProcessId());
}

void sleep_ms(int ms) {
    Sleep(static_cast<DWORD>(ms));
}

// Set by the service mode: reports the service stopped before the process ends.
void (*exit_hook)(int status) = nullptr;

void exit_now(int status) {
    if (exit_hook != nullptr) exit_hook(status);
    fflush(nullptr);
    TerminateProcess(GetCurrentProcess(), static_cast<UINT>(status));
    ExitProcess(static_cast<UINT>(status));
}

}  // namespace agent
