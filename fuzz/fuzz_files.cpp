// The fuzz input container and the scratch folder (fuzz_files.h).
#include "fuzz_files.h"

#include <cstdlib>
#include <fstream>
#include <random>
#include <system_error>

namespace fuzz_files {

namespace fs = std::filesystem;

namespace {

bool starts_line(const std::string &s, size_t at) {
    return s.compare(at, 4, "=== ") == 0;
}

File parse_head(const std::string &head) {
    File f;
    const size_t arrow = head.find(" -> ");
    if (arrow != std::string::npos) {
        f.name = head.substr(0, arrow);
        f.link_target = head.substr(arrow + 4);
    } else {
        f.name = head;
    }
    if (!f.name.empty() && f.name.back() == '/') f.folder = true;
    return f;
}

}  // namespace

std::vector<File> split(const uint8_t *data, size_t size, const std::string &single_name) {
    const std::string in(reinterpret_cast<const char *>(data), size);
    std::vector<File> out;
    if (!starts_line(in, 0)) {
        File f;
        f.name = single_name;
        f.bytes = in;
        out.push_back(std::move(f));
        return out;
    }
    size_t at = 0;
    while (at < in.size() && out.size() < kMaxFiles) {
        // at: the start of a "=== " line.
        const size_t head_end = in.find('\n', at);
        const std::string head =
            in.substr(at + 4, head_end == std::string::npos ? std::string::npos : head_end - at - 4);
        File f = parse_head(head);
        if (head_end == std::string::npos) {
            out.push_back(std::move(f));
            break;
        }
        size_t body = head_end + 1, next = body;
        for (;;) {
            if (starts_line(in, next)) break;
            const size_t nl = in.find('\n', next);
            if (nl == std::string::npos) {
                next = in.size();
                break;
            }
            next = nl + 1;
        }
        // The line end before the next head is the file's own.
        f.bytes = in.substr(body, next - body);
        out.push_back(std::move(f));
        at = next;
    }
    return out;
}

std::string safe_name(const std::string &name) {
    std::string out, part;
    auto flush = [&] {
        if (!part.empty() && part != "." && part != "..") {
            if (part.size() > 80) part.resize(80);
            if (!out.empty()) out += '/';
            out += part;
        }
        part.clear();
    };
    for (char c : name) {
        if (c == '/' || c == '\\') {
            flush();
            continue;
        }
        const unsigned char u = static_cast<unsigned char>(c);
        const bool bad = u < 0x20 || c == ':' || c == '*' || c == '?' || c == '"' || c == '<' || c == '>' ||
                         c == '|' || u == 0x7f;
        part += bad ? '_' : c;
    }
    flush();
    return out;
}

Scratch::Scratch() {
    std::error_code ec;
    fs::path base = fs::temp_directory_path(ec);
#ifndef _WIN32
    if (fs::is_directory("/dev/shm", ec)) base = "/dev/shm";
#endif
    std::random_device rd;
    for (int i = 0; i < 100; ++i) {
        path_ = base / ("nox_fuzz_" + std::to_string(rd()) + std::to_string(rd()));
        if (fs::create_directory(path_, ec)) {
            // Its real location: readers compare resolved paths with it.
            path_ = fs::canonical(path_, ec);
            return;
        }
    }
    std::abort();
}

Scratch::~Scratch() {
    std::error_code ec;
    fs::remove_all(path_, ec);
}

std::string Scratch::root() const {
    std::string s = path_.generic_u8string();
    return s;
}

void Scratch::fill(const std::vector<File> &files, const std::string &under) {
    std::error_code ec;
    for (const auto &entry : fs::directory_iterator(path_, ec)) fs::remove_all(entry.path(), ec);
    const fs::path top = under.empty() ? path_ : path_ / fs::u8path(under);
    fs::create_directories(top, ec);
    for (const File &f : files) {
        const std::string name = safe_name(f.name);
        if (name.empty()) continue;
        const fs::path p = top / fs::u8path(name);
        fs::create_directories(p.parent_path(), ec);
        if (f.folder) {
            fs::create_directories(p, ec);
            continue;
        }
        if (!f.link_target.empty()) {
#ifndef _WIN32
            fs::create_symlink(fs::u8path(f.link_target), p, ec);
#endif
            continue;
        }
        if (fs::is_directory(p, ec)) continue;
        std::ofstream out(p, std::ios::binary | std::ios::trunc);
        out.write(f.bytes.data(), static_cast<std::streamsize>(f.bytes.size()));
    }
}

}  // namespace fuzz_files
