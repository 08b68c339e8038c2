// The outbox on Windows: the line and its '\n' go out in one WriteFile at the end of the file, then
// FlushFileBuffers; anything that failed cuts the file back to its old size.

#include <windows.h>

#include <stdlib.h>
#include <string.h>

#include <memory>

#include "nox_siblings.h"
#include "nox_utf16.h"
#include "outbox.h"

namespace outbox {
namespace {

struct HandleCloser {
    void operator()(HANDLE h) const { CloseHandle(h); }
};
using Handle = std::unique_ptr<void, HandleCloser>;

bool make_dir(const std::wstring &path) {
    return CreateDirectoryW(path.c_str(), nullptr) || GetLastError() == ERROR_ALREADY_EXISTS;
}

bool cut_back(HANDLE h, LARGE_INTEGER size) {
    return SetFilePointerEx(h, size, nullptr, FILE_BEGIN) && SetEndOfFile(h) && FlushFileBuffers(h);
}

}  // namespace

int append_line(const std::string &dir, const std::string &file, const char *text, uint32_t len,
                int *os_error) {
    std::wstring wdir, wfile;
    if (!nox::to_utf16(dir, &wdir) || !nox::to_utf16(file, &wfile)) {
        *os_error = ERROR_NO_UNICODE_TRANSLATION;
        return NOX_UPLOAD_NO_OUTBOX;
    }
    const size_t cut = wdir.find_last_of(L"/\\");
    if ((cut != std::wstring::npos && cut > 0 && !make_dir(wdir.substr(0, cut))) || !make_dir(wdir)) {
        *os_error = static_cast<int>(GetLastError());
        return NOX_UPLOAD_NO_OUTBOX;
    }
    // Others may read the outbox while we write it; nobody else writes it.
    Handle h(CreateFileW(wfile.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr));
    if (h.get() == INVALID_HANDLE_VALUE) {
        h.release();
        *os_error = static_cast<int>(GetLastError());
        return NOX_UPLOAD_NO_OUTBOX;
    }
    LARGE_INTEGER old_size;
    if (GetFileType(h.get()) != FILE_TYPE_DISK || !GetFileSizeEx(h.get(), &old_size)) {
        *os_error = static_cast<int>(GetLastError());
        return NOX_UPLOAD_NO_OUTBOX;
    }
    if (len == 0xffffffffu) {  // the line with its '\n' would not fit one WriteFile
        *os_error = ERROR_INVALID_PARAMETER;
        return NOX_UPLOAD_WRITE_FAILED;
    }
    const DWORD want = len + 1;
    std::unique_ptr<char, decltype(&free)> line(static_cast<char *>(malloc(want)), &free);
    if (!line) {
        *os_error = ERROR_NOT_ENOUGH_MEMORY;
        return NOX_UPLOAD_WRITE_FAILED;
    }
    memcpy(line.get(), text, len);
    line.get()[len] = '\n';

    LARGE_INTEGER zero;
    zero.QuadPart = 0;
    DWORD written = 0;
    int status = 0;
    if (!SetFilePointerEx(h.get(), zero, nullptr, FILE_END) ||
        !WriteFile(h.get(), line.get(), want, &written, nullptr) || written != want) {
        *os_error = static_cast<int>(GetLastError());
        status = NOX_UPLOAD_WRITE_FAILED;
    } else if (!FlushFileBuffers(h.get())) {
        *os_error = static_cast<int>(GetLastError());
        status = NOX_UPLOAD_SYNC_FAILED;
    }
    if (status != 0) cut_back(h.get(), old_size);
    return status;
}

}  // namespace outbox
