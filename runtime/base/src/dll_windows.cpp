// Dynamic loading on Windows. A library is named by its bare file name and loaded by full path from the
// agent root's bin folder; its own imports resolve from that folder and System32 only, never from the
// current folder, PATH or the system search order. GetLastError carries the reason for a null answer.

#include <windows.h>

#include <string.h>

#include <string>

#include "base_internal.h"
#include "nox_utf16.h"
#include "wyrbase.h"

namespace {

constexpr DWORD kSearchFlags = LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32;

bool same_letters(const char *a, const char *b, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        if ((a[i] | 0x20) != (b[i] | 0x20)) return false;
    }
    return true;
}

// A name Windows would take for a device ("NUL", "com1.dll", ...), whatever follows its first dot.
bool is_device_name(const char *name) {
    const char *dot = strchr(name, '.');
    const size_t stem = dot != nullptr ? static_cast<size_t>(dot - name) : strlen(name);
    static const char *const kPlain[] = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"};
    for (const char *d : kPlain) {
        if (stem == strlen(d) && same_letters(name, d, stem)) return true;
    }
    return stem == 4 && (same_letters(name, "COM", 3) || same_letters(name, "LPT", 3)) && name[3] >= '0' &&
           name[3] <= '9';
}

// Beyond a bare name: nothing the Win32 path rules would rewrite (trailing dots or spaces are dropped by
// them) or refuse, and no device, so that the file checked is the file loaded.
bool is_windows_file_name(const char *name) {
    for (const char *p = name; *p != '\0'; ++p) {
        const unsigned char c = static_cast<unsigned char>(*p);
        if (c < 0x20 || strchr("<>\"|?*", c) != nullptr) return false;
    }
    const char last = name[strlen(name) - 1];
    return last != '.' && last != ' ' && !is_device_name(name);
}

}  // namespace

extern "C" void *dll_open(const char *name) {
    if (!wyr::is_bare_file_name(name) || !is_windows_file_name(name)) {
        SetLastError(ERROR_INVALID_NAME);
        return nullptr;
    }
    try {
        const std::string bin = wyr::agent_library_dir();
        if (bin.empty()) {
            SetLastError(ERROR_MOD_NOT_FOUND);
            return nullptr;
        }
        std::wstring path;
        if (!nox::to_utf16(bin + "\\" + name, &path)) {
            SetLastError(ERROR_INVALID_NAME);
            return nullptr;
        }
        if (GetFileAttributesW(path.c_str()) == INVALID_FILE_ATTRIBUTES) {
            const DWORD err = GetLastError();
            // Other reasons (access denied, a name too long) stay as the system gave them.
            SetLastError(err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND ? ERROR_MOD_NOT_FOUND
                                                                                    : err);
            return nullptr;
        }
        // Without an extension the loader would append ".dll"; a trailing dot tells it not to.
        if (strchr(name, '.') == nullptr) path += L'.';
        // No "missing DLL" dialog box may stop the agent: failures come back as error codes only.
        DWORD old_mode = 0;
        const BOOL mode_set = SetThreadErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX, &old_mode);
        HMODULE module = LoadLibraryExW(path.c_str(), nullptr, kSearchFlags);
        const DWORD err = GetLastError();
        if (mode_set) SetThreadErrorMode(old_mode, nullptr);
        if (module == nullptr) SetLastError(err != 0 ? err : ERROR_MOD_NOT_FOUND);
        return reinterpret_cast<void *>(module);
    } catch (...) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);  // only the strings above can throw, out of memory
        return nullptr;
    }
}

extern "C" void *dll_get_addr(void *handle, const char *symbol) {
    if (handle == nullptr || symbol == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    FARPROC addr = GetProcAddress(static_cast<HMODULE>(handle), symbol);
    if (addr == nullptr) {
        SetLastError(ERROR_PROC_NOT_FOUND);
        return nullptr;
    }
    // The agent's C code keeps symbols as data pointers; on Windows both have the same size.
    void *out = nullptr;
    static_assert(sizeof out == sizeof addr, "a symbol address fits a data pointer");
    memcpy(&out, &addr, sizeof out);
    return out;
}

extern "C" int dll_close(void *handle) {
    if (handle == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return -1;
    }
    return FreeLibrary(static_cast<HMODULE>(handle)) ? 0 : -1;
}
