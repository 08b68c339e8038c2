// The agent root and the "@" paths under it. "@" stands for ROOT/bin; results are made absolute and
// normalised lexically (".", "..", repeated separators), both '/' and '\\' counting as separators on every
// OS so that the agent's Windows-style relative paths mean the same everywhere.

#include <string.h>

#include <mutex>
#include <string>
#include <vector>

#include "base_internal.h"
#include "wyr_runtime.h"

namespace wyr {
namespace {

constexpr size_t kMaxFileName = 255;

// The root, absolute and normalised. Computed from this library's location on first use unless the
// agent host has set it first; read and written under g_root_mu from any thread.
std::mutex g_root_mu;
std::string g_root;
bool g_root_known = false;
// The library folder set by the agent host, or empty for ROOT/bin; under g_root_mu.
std::string g_library_dir;

bool is_sep(char c) {
    return c == '/' || c == '\\';
}

std::string normalize(const std::string &path) {
    const size_t prefix = os_root_prefix(path);
    std::string out = path.substr(0, prefix);
    for (char &c : out) {
        if (is_sep(c)) c = os_separator();
    }
    const size_t root_len = out.size();
    std::vector<size_t> starts;  // where each kept component (with its leading separator) begins in out
    size_t i = prefix;
    while (i < path.size()) {
        while (i < path.size() && is_sep(path[i])) ++i;
        size_t j = i;
        while (j < path.size() && !is_sep(path[j])) ++j;
        if (j == i) break;
        const size_t len = j - i;
        if (len == 1 && path[i] == '.') {
            // nothing
        } else if (len == 2 && path[i] == '.' && path[i + 1] == '.') {
            // ".." above the root stays at the root, as the OS itself resolves it.
            if (!starts.empty()) {
                out.resize(starts.back());
                starts.pop_back();
            }
        } else {
            starts.push_back(out.size());
            if (out.size() > root_len || (root_len > 0 && !is_sep(out[root_len - 1]))) out += os_separator();
            out.append(path, i, len);
        }
        i = j;
    }
    return out;
}

std::string make_absolute(const std::string &path) {
    return os_root_prefix(path) > 0 ? path : os_absolute(path);
}

// The folder holding `path` (already normalised); the root itself has no parent above it.
std::string parent_of(const std::string &path) {
    const size_t root_len = os_root_prefix(path);
    size_t cut = path.size();
    while (cut > root_len && !is_sep(path[cut - 1])) --cut;
    while (cut > root_len && is_sep(path[cut - 1])) --cut;
    return path.substr(0, cut > root_len ? cut : root_len);
}

std::string current_root() {
    std::lock_guard<std::mutex> lock(g_root_mu);
    if (!g_root_known) {
        g_root_known = true;
        const std::string lib = os_library_path();
        if (!lib.empty()) {
            const std::string abs = make_absolute(lib);
            if (!abs.empty()) g_root = parent_of(parent_of(normalize(abs)));
        }
    }
    return g_root;
}

}  // namespace

std::string agent_root() {
    return current_root();
}

std::string absolute_normal(const std::string &path) {
    const std::string abs = make_absolute(path);
    return abs.empty() ? abs : normalize(abs);
}

std::string agent_bin_dir() {
    const std::string root = current_root();
    if (root.empty()) return root;
    return normalize(root + os_separator() + "bin");
}

std::string agent_library_dir() {
    {
        std::lock_guard<std::mutex> lock(g_root_mu);
        if (!g_library_dir.empty()) return g_library_dir;
    }
    return agent_bin_dir();
}

bool is_bare_file_name(const char *name) {
    if (name == nullptr || name[0] == '\0') return false;
    const size_t len = strlen(name);
    if (len > kMaxFileName) return false;
    if (strcmp(name, ".") == 0 || strstr(name, "..") != nullptr) return false;
    return strpbrk(name, "/\\:") == nullptr;
}

}  // namespace wyr

extern "C" int wyr_set_agent_root(const char *root) {
    if (root == nullptr || root[0] == '\0') return -1;
    try {
        const std::string abs = wyr::make_absolute(root);
        // On Windows an ill-formed share name ("\\server" alone) is not made absolute by the system.
        if (abs.empty() || wyr::os_root_prefix(abs) == 0) return -1;
        std::string normal = wyr::normalize(abs);
        std::lock_guard<std::mutex> lock(wyr::g_root_mu);
        wyr::g_root = std::move(normal);
        wyr::g_root_known = true;
        return 0;
    } catch (...) {
        return -1;
    }
}

extern "C" int wyr_set_library_dir(const char *dir) {
    if (dir == nullptr || dir[0] == '\0') return -1;
    try {
        const std::string abs = wyr::make_absolute(dir);
        if (abs.empty() || wyr::os_root_prefix(abs) == 0) return -1;
        std::string normal = wyr::normalize(abs);
        std::lock_guard<std::mutex> lock(wyr::g_root_mu);
        wyr::g_library_dir = std::move(normal);
        return 0;
    } catch (...) {
        return -1;
    }
}

extern "C" int wyr_get_agent_root(char *out, size_t size) {
    if (out == nullptr || size == 0) return -1;
    out[0] = '\0';
    try {
        const std::string root = wyr::current_root();
        if (root.empty() || root.size() >= size) return -1;
        memcpy(out, root.c_str(), root.size() + 1);
        return 0;
    } catch (...) {
        return -1;
    }
}

extern "C" int dirutils_path_transform(const char *in, char *out, size_t size) {
    if (out == nullptr || size == 0) return -1;
    out[0] = '\0';
    if (in == nullptr || in[0] != '@') return -1;
    try {
        const std::string bin = wyr::agent_bin_dir();
        if (bin.empty()) return -1;
        const std::string full = wyr::normalize(bin + wyr::os_separator() + (in + 1));
        if (full.size() >= size) return -1;
        memcpy(out, full.c_str(), full.size() + 1);
        return 0;
    } catch (...) {
        return -1;
    }
}
