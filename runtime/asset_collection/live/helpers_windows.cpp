/* The Windows collectors' helpers: the host's files under the host root (read through one handle that is
 * checked to be a regular disk file, so a pipe or device cannot stall a collection), JSON adders and texts.
 */
#include <windows.h>

#include <cstdio>
#include <ctime>
#include <new>

#include "nox_utf16.h"
#include "windows_host.h"

namespace asset_collection {
namespace live {

namespace {

struct HandleCloser {
    void operator()(HANDLE h) const {
        if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    }
};

bool is_absolute(std::string_view p) {
    return p.size() >= 3 && ((p[0] >= 'A' && p[0] <= 'Z') || (p[0] >= 'a' && p[0] <= 'z')) && p[1] == ':' &&
           (p[2] == '\\' || p[2] == '/');
}

DWORD attributes_of(const std::string &path) {
    std::wstring w;
    if (path.empty() || !nox::to_utf16(path, &w)) return INVALID_FILE_ATTRIBUTES;
    return GetFileAttributesW(w.c_str());
}

}  // namespace

std::string HostFiles::at(std::string_view host_path) const {
    if (!is_absolute(host_path)) return std::string();
    // ".." is not resolved here: a path that climbs out of the root under a test is refused as a whole.
    for (size_t at = 0; (at = host_path.find("..", at)) != std::string_view::npos; at += 2) {
        const bool starts = at == 0 || host_path[at - 1] == '\\' || host_path[at - 1] == '/';
        const bool ends = at + 2 == host_path.size() || host_path[at + 2] == '\\' || host_path[at + 2] == '/';
        if (starts && ends) return std::string();
    }
    if (root_.empty()) return std::string(host_path);
    std::string out = root_;
    out += '\\';
    out += static_cast<char>(host_path[0] >= 'a' ? host_path[0] - 'a' + 'A' : host_path[0]);
    out.append(host_path.substr(2));
    return out;
}

bool HostFiles::read(std::string_view host_path, std::string *out, size_t limit) const {
    std::wstring w;
    const std::string path = at(host_path);
    if (path.empty() || !nox::to_utf16(path, &w)) return false;
    const HANDLE h =
        CreateFileW(w.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    std::unique_ptr<void, HandleCloser> file(h);
    LARGE_INTEGER size;
    if (GetFileType(h) != FILE_TYPE_DISK || !GetFileSizeEx(h, &size) || size.QuadPart < 0 ||
        static_cast<uint64_t>(size.QuadPart) > limit)
        return false;
    out->assign(static_cast<size_t>(size.QuadPart), '\0');
    size_t got = 0;
    while (got < out->size()) {
        DWORD n = 0;
        const DWORD want = static_cast<DWORD>(std::min<size_t>(out->size() - got, 1u << 20));
        if (!ReadFile(h, &(*out)[got], want, &n, nullptr)) return false;
        if (n == 0) break;  // shortened meanwhile
        got += n;
    }
    out->resize(got);
    return true;
}

bool HostFiles::is_file(std::string_view host_path) const {
    const DWORD a = attributes_of(at(host_path));
    return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

bool HostFiles::is_dir(std::string_view host_path) const {
    const DWORD a = attributes_of(at(host_path));
    return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

/* ---- JSON --------------------------------------------------------------------------------------------- */

namespace {
cJSON *checked(cJSON *item) {
    if (item == nullptr) throw std::bad_alloc();
    return item;
}
void attach(cJSON *obj, const char *name, cJSON *item) {
    if (!cJSON_AddItemToObject(obj, name, item)) {
        cJSON_Delete(item);
        throw std::bad_alloc();
    }
}
void append(cJSON *array, cJSON *item) {
    if (!cJSON_AddItemToArray(array, item)) {
        cJSON_Delete(item);
        throw std::bad_alloc();
    }
}
}  // namespace

void put_text(cJSON *obj, const char *name, std::string_view value) {
    attach(obj, name, checked(cJSON_CreateString(std::string(value).c_str())));
}

void put_number(cJSON *obj, const char *name, double value) {
    attach(obj, name, checked(cJSON_CreateNumber(value)));
}

void put_bool(cJSON *obj, const char *name, bool value) {
    attach(obj, name, checked(cJSON_CreateBool(value ? 1 : 0)));
}

cJSON *put_array(cJSON *obj, const char *name) {
    cJSON *a = checked(cJSON_CreateArray());
    attach(obj, name, a);
    return a;
}

cJSON *put_object(cJSON *array) {
    cJSON *o = checked(cJSON_CreateObject());
    append(array, o);
    return o;
}

void push_text(cJSON *array, std::string_view value) {
    append(array, checked(cJSON_CreateString(std::string(value).c_str())));
}

nox::json_ptr make_object() {
    return nox::json_ptr(checked(cJSON_CreateObject()));
}

nox::json_ptr make_array() {
    return nox::json_ptr(checked(cJSON_CreateArray()));
}

nox::json_ptr make_list_document(nox::json_ptr list) {
    nox::json_ptr doc = make_object();
    put_number(doc.get(), "count", cJSON_GetArraySize(list.get()));
    attach(doc.get(), "list", list.release());
    return doc;
}

/* ---- text --------------------------------------------------------------------------------------------- */

std::string epoch_text(int64_t epoch_seconds) {
    if (epoch_seconds <= 0) return std::string();
    const __time64_t t = epoch_seconds;
    struct tm tm;
    if (_gmtime64_s(&tm, &t) != 0) return std::string();
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02dZ", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    return buf;
}

int64_t filetime_epoch(uint64_t filetime) {
    constexpr uint64_t kEpoch1970 = 116444736000000000ULL;  // 1970-01-01 in 100 ns steps since 1601
    if (filetime <= kEpoch1970) return 0;
    return static_cast<int64_t>((filetime - kEpoch1970) / 10000000ULL);
}

std::string lower_ascii(std::string_view s) {
    std::string out(s);
    for (char &c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

std::string leaf_name(std::string_view path) {
    const size_t sep = path.find_last_of("\\/");
    return std::string(sep == std::string_view::npos ? path : path.substr(sep + 1));
}

std::string parent_folder(std::string_view path) {
    const size_t sep = path.find_last_of("\\/");
    if (sep == std::string_view::npos) return std::string();
    if (sep == 2 && path[1] == ':') return std::string(path.substr(0, 3));  // "C:\"
    return std::string(path.substr(0, sep));
}

}  // namespace live
}  // namespace asset_collection
