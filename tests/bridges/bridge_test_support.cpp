// The bridge and sibling tests' helpers (see bridge_test_support.h).

#include "bridge_test_support.h"

#include <algorithm>
#include <fstream>
#include <random>
#include <system_error>

#include "wyr_runtime.h"

namespace bt {

// The random part separates concurrent test processes and the counter separates folders within
// one. create_directory returns false for a folder that already exists, so the loop ends only with
// one made here.
TempDir::TempDir() {
    static std::atomic<unsigned> counter{0};
    std::random_device rd;
    for (;;) {
        path_ = fs::temp_directory_path() /
                ("nox_bridges_" + std::to_string(rd()) + "_" + std::to_string(counter++));
        std::error_code ec;
        if (fs::create_directory(path_, ec)) break;
    }
}

TempDir::~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
}

// The previous root is read before it is replaced; if there was none, restore_ stays false and the
// destructor has nothing to put back.
TempRoot::TempRoot() {
    char buf[4096];
    restore_ = wyr_get_agent_root(buf, sizeof buf) == 0;
    if (restore_) saved_root_ = buf;
    fs::create_directories(bin());
    wyr_set_agent_root(utf8(path()).c_str());
}

// The body runs before dir_ is destroyed, so the old root is back in force before the folder is
// deleted. Nested roots must end in reverse order of creation.
TempRoot::~TempRoot() {
    if (restore_) wyr_set_agent_root(saved_root_.c_str());
}

std::string library_suffix() {
#ifdef _WIN32
    return ".dll";
#else
    return ".so";
#endif
}

// Copying to a staging name and renaming within the same folder means the final name never shows a
// half-written library, and a file already there is replaced, not written into.
void TempRoot::install(const std::string &built, const std::string &stem) const {
    const fs::path target = bin() / (stem + library_suffix());
    const fs::path staging = bin() / (stem + ".staging");
    fs::copy_file(fs::u8path(built), staging, fs::copy_options::overwrite_existing);
    fs::rename(staging, target);
}

void TempRoot::uninstall(const std::string &stem) const {
    std::error_code ec;
    fs::remove(bin() / (stem + library_suffix()), ec);
}

std::vector<fs::path> TempRoot::outbox_files() const {
    std::vector<fs::path> segments;
    std::error_code ec;
    for (const fs::directory_entry &e : fs::directory_iterator(outbox_dir(), ec)) {
        const std::string name = e.path().filename().string();
        const std::string suffix = agent_layout::kQueueSuffix;
        if (name.rfind(agent_layout::kSegmentPrefix, 0) == 0 && name.size() > suffix.size() &&
            name.substr(name.size() - suffix.size()) == suffix)
            segments.push_back(e.path());
    }
    std::sort(segments.begin(), segments.end());
    if (fs::exists(outbox_dir() / agent_layout::kLegacyName, ec))
        segments.insert(segments.begin(), outbox_dir() / agent_layout::kLegacyName);
    return segments;
}

std::string TempRoot::outbox_text() const {
    std::string text;
    for (const fs::path &p : outbox_files()) text += read_file(p);
    return text;
}

std::vector<std::string> TempRoot::outbox_lines() const {
    std::vector<std::string> lines;
    for (const fs::path &p : outbox_files()) {
        for (std::string &l : read_lines(p)) lines.push_back(std::move(l));
    }
    return lines;
}

void write_file(const fs::path &p, const std::string &content) {
    fs::create_directories(p.parent_path());
    // Binary mode keeps line ends as given on Windows too.
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

// ---- log -------------------------------------------------------------------------------------------------

namespace {

// The program's log folder; lives until the program ends.
const fs::path &log_file() {
    static TempDir dir;
    static const fs::path file = [] {
        autolog_init(utf8(dir.path()).c_str(), 0);
        wyr_autolog_set_limit(0);  // never rotated: every test reads the whole log
        return dir.path() / "host_state.log";
    }();
    return file;
}

// "<time> <severity> <file>:<line> <text>"
LogLine parse_line(const std::string &raw) {
    // For "T LOG_ERR a.cpp:12 disk full" the spaces found are a=1, b=9 and c=18, giving severity
    // "LOG_ERR", file "a.cpp" and text "disk full". A line with fewer than three spaces goes whole
    // into text, leaving the other fields empty.
    LogLine l;
    const size_t a = raw.find(' ');
    const size_t b = a == std::string::npos ? a : raw.find(' ', a + 1);
    const size_t c = b == std::string::npos ? b : raw.find(' ', b + 1);
    if (c == std::string::npos) {
        l.text = raw;
        return l;
    }
    l.severity = raw.substr(a + 1, b - a - 1);
    const std::string where = raw.substr(b + 1, c - b - 1);
    l.file = where.substr(0, where.rfind(':'));
    l.text = raw.substr(c + 1);
    return l;
}

}  // namespace

// Calling log_file() here also sets up the log on first use, so a capture is made before the code
// whose lines it should see.
LogCapture::LogCapture() {
    mark_ = read_lines(log_file()).size();
}

std::vector<LogLine> LogCapture::lines(const std::string &file) const {
    const std::vector<std::string> raw = read_lines(log_file());
    std::vector<LogLine> out;
    // The mark is a line count, which stays valid as an index because the log only grows.
    for (size_t i = mark_; i < raw.size(); ++i) {
        LogLine l = parse_line(raw[i]);
        if (file.empty() || l.file == file) out.push_back(std::move(l));
    }
    return out;
}

int LogCapture::count(const std::string &severity, const std::string &text, const std::string &file) const {
    int n = 0;
    for (const LogLine &l : lines(file)) {
        if (l.severity == severity && l.text == text) ++n;
    }
    return n;
}

}  // namespace bt
