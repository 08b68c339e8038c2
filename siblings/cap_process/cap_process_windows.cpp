// The process capture plug-in on Windows: files through handles (identity from
// GetFileInformationByHandle and the change time from GetFileInformationByHandleEx on the same handle)
// and MD5 through CNG.

#include <windows.h>

#include <bcrypt.h>

#include <mutex>
#include <string>

#include "cap_process_os.h"
#include "nox_file.h"
#include "nox_siblings.h"
#include "nox_utf16.h"

namespace cap {
namespace {

// 100 ns ticks from 1601-01-01 to 1970-01-01.
constexpr int64_t kEpochTicks = 116444736000000000LL;

int64_t filetime_ns(uint64_t ticks) {
    return (static_cast<int64_t>(ticks) - kEpochTicks) * 100;
}

int64_t filetime_ns(const FILETIME &t) {
    return filetime_ns((static_cast<uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime);
}

HANDLE handle_of(const File &f) {
    return reinterpret_cast<HANDLE>(f.h);
}

bool fill_id(HANDLE h, FileId *id) {
    BY_HANDLE_FILE_INFORMATION info;
    FILE_BASIC_INFO basic;
    if (!GetFileInformationByHandle(h, &info) ||
        !GetFileInformationByHandleEx(h, FileBasicInfo, &basic, sizeof basic)) {
        return false;
    }
    id->device = info.dwVolumeSerialNumber;
    id->inode = (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    id->size = (static_cast<uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    id->mtime_ns = filetime_ns(info.ftLastWriteTime);
    id->ctime_ns = filetime_ns(static_cast<uint64_t>(basic.ChangeTime.QuadPart));
    return true;
}

// The algorithm provider, opened on first use and kept for the life of the process: closing it from
// DllMain would call into another library under the loader lock.
std::mutex g_provider_mu;
BCRYPT_ALG_HANDLE g_provider = nullptr;

BCRYPT_ALG_HANDLE provider() {
    std::lock_guard<std::mutex> lock(g_provider_mu);
    if (g_provider == nullptr) {
        BCRYPT_ALG_HANDLE h = nullptr;
        if (BCryptOpenAlgorithmProvider(&h, BCRYPT_MD5_ALGORITHM, nullptr, 0) >= 0) g_provider = h;
    }
    return g_provider;
}

}  // namespace

int open_file(const char *path, File *f, FileId *id) {
    // Others may go on using the file, even replace or delete it, while we hash it. A folder, a pipe or a
    // device is refused.
    nox::File file;
    int err = 0;
    const nox::FileOpen r = file.open(nullptr, path, nox::kFileRead | nox::kFileFollow, 0, nullptr, &err);
    if (r == nox::FileOpen::kNotRegular) return NOX_MD5_NOT_REGULAR;
    if (r != nox::FileOpen::kOk) return NOX_MD5_CANNOT_OPEN;
    f->h = file.release();
    f->open = true;
    if (!fill_id(handle_of(*f), id)) {
        close_file(f);
        return NOX_MD5_CANNOT_OPEN;
    }
    return 0;
}

void advise_sequential(const File &) {
    // Windows reads ahead of a file read from the start without being asked.
}

// The file id and change time come only from a handle on the Windows versions the agent supports (a
// look-up by name that gives them, GetFileInformationByName, is new in Windows 11 24H2), so every
// request opens the file and its identity is checked through that handle.
bool path_identity(const char *, FileId *) {
    return false;
}

bool file_identity(const File &f, FileId *id) {
    return fill_id(handle_of(f), id);
}

int read_file(const File &f, unsigned char *buf, size_t cap, size_t *got) {
    const DWORD want = cap > 0x40000000 ? 0x40000000 : static_cast<DWORD>(cap);
    DWORD n = 0;
    if (!ReadFile(handle_of(f), buf, want, &n, nullptr)) return NOX_MD5_READ_FAILED;
    *got = n;
    return 0;
}

bool rewind_file(const File &f) {
    LARGE_INTEGER zero;
    zero.QuadPart = 0;
    return SetFilePointerEx(handle_of(f), zero, nullptr, FILE_BEGIN) != 0;
}

void close_file(File *f) {
    if (!f->open) return;
    CloseHandle(handle_of(*f));
    f->open = false;
    f->h = -1;
}

Md5::Md5() = default;

Md5::~Md5() {
    if (impl_ != nullptr) BCryptDestroyHash(static_cast<BCRYPT_HASH_HANDLE>(impl_));
}

bool Md5::begin() {
    BCRYPT_ALG_HANDLE alg = provider();
    if (alg == nullptr) return false;
    BCRYPT_HASH_HANDLE h = nullptr;
    // No hash object buffer: CNG allocates and releases it itself.
    if (BCryptCreateHash(alg, &h, nullptr, 0, nullptr, 0, 0) < 0) return false;
    impl_ = h;
    return true;
}

bool Md5::update(const unsigned char *data, size_t len) {
    while (len > 0) {
        const ULONG part = len > 0x40000000 ? 0x40000000 : static_cast<ULONG>(len);
        if (BCryptHashData(static_cast<BCRYPT_HASH_HANDLE>(impl_), const_cast<PUCHAR>(data), part, 0) < 0) {
            return false;
        }
        data += part;
        len -= part;
    }
    return true;
}

bool Md5::finish(unsigned char digest[16]) {
    return BCryptFinishHash(static_cast<BCRYPT_HASH_HANDLE>(impl_), digest, 16, 0) >= 0;
}

bool md5_available() {
    return provider() != nullptr;
}

}  // namespace cap
