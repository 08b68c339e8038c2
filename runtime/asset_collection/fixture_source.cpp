/* The fixture source: serves each asset type from a JSON document in one folder (DIR/<type name>.json), the
 * way a sample host is replayed in the default run and in tests. Files are read in bounded chunks so that a
 * large document keeps reporting progress and honours the time limit while it loads. */
#include <cstring>
#include <memory>
#include <string>
#include <utility>

#include "asset_source.h"
#include "file_os.h"
#include "json_ptr.h"
#include "utf8_text.h"
#include "wyr_runtime.h"

namespace asset_collection {
namespace {

constexpr uint64_t kMaxDocumentBytes = 64ull * 1024 * 1024;
constexpr size_t kReadChunk = 1024 * 1024;
// The member every served document carries: the fixture folder it was read from.
constexpr const char *kFixtureMember = "fixture_source";

struct FileCloser {
    void operator()(std::FILE *f) const { std::fclose(f); }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

using nox::json_ptr;

// 1-based line and column of `offset` in `text`, for a parse error a person can find.
void position_of(const std::string &text, size_t offset, size_t *line, size_t *column) {
    *line = 1;
    *column = 1;
    for (size_t i = 0; i < offset && i < text.size(); ++i) {
        if (text[i] == '\n') {
            ++*line;
            *column = 1;
        } else {
            ++*column;
        }
    }
}

// True when the text opens more than the parser's nesting limit of arrays and objects before `offset`
// (strings skipped): the parse then failed for its depth, not for its syntax.
bool nested_too_deeply(const std::string &text, size_t offset) {
    size_t depth = 0;
    bool in_string = false;
    for (size_t i = 0; i <= offset && i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            if (c == '\\') {
                ++i;
            } else if (c == '"') {
                in_string = false;
            }
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > CJSON_NESTING_LIMIT) return true;
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return false;
}

class FixtureSource final : public AssetSource {
  public:
    explicit FixtureSource(std::filesystem::path dir) : dir_(std::move(dir)) {}

    int collect(int32_t type, CollectLevel level, CollectContext &ctx, cJSON **out) const override;

  private:
    int read_document(const std::filesystem::path &path, CollectContext &ctx, std::string *text) const;

    std::filesystem::path dir_;
};

int FixtureSource::read_document(const std::filesystem::path &path, CollectContext &ctx,
                                 std::string *text) const {
    const std::string shown = path.u8string();
    std::FILE *raw = nullptr;
    FileStatus st;
    std::string why;
    switch (open_regular_file(path, &raw, &st, &why)) {
        case FileResult::kNotFound:
            WYR_LOG(LOG_DEBUG, "asset document %s not found", shown.c_str());
            return -2;
        case FileResult::kFailed:
            WYR_LOG(LOG_ERR, "asset document %s cannot be read: %s", shown.c_str(), why.c_str());
            return -1;
        case FileResult::kOk:
            break;
    }
    FilePtr file(raw);
    if (st.size > kMaxDocumentBytes) {
        WYR_LOG(LOG_ERR, "asset document %s cannot be read: larger than 64 MiB", shown.c_str());
        return -1;
    }

    text->clear();
    text->reserve(static_cast<size_t>(st.size) + 1);
    char chunk[4096];
    size_t since_report = 0;
    for (;;) {
        const size_t n = std::fread(chunk, 1, sizeof chunk, file.get());
        text->append(chunk, n);
        if (text->size() > kMaxDocumentBytes) {  // it grew while we read
            WYR_LOG(LOG_ERR, "asset document %s cannot be read: larger than 64 MiB", shown.c_str());
            return -1;
        }
        since_report += n;
        if (since_report >= kReadChunk) {
            since_report = 0;
            ctx.progress();
            if (ctx.expired()) return -1;
        }
        if (n < sizeof chunk) break;
    }
    if (std::ferror(file.get())) {
        WYR_LOG(LOG_ERR, "asset document %s cannot be read: read error", shown.c_str());
        return -1;
    }
    return 0;
}

int FixtureSource::collect(int32_t type, CollectLevel level, CollectContext &ctx, cJSON **out) const {
    (void)type;
    (void)level;  // the reduced form is cut from the full document by the caller
    std::error_code ec;
    if (!std::filesystem::is_directory(dir_, ec)) {
        WYR_LOG(LOG_ERR, "asset fixture folder %s does not exist", dir_.u8string().c_str());
        return -1;
    }
    const std::filesystem::path path = dir_ / (std::string(ctx.type_name()) + ".json");
    const std::string shown = path.u8string();

    std::string text;
    const int rc = read_document(path, ctx, &text);
    if (rc != 0) return rc;

    // cJSON would stop at an embedded NUL and take the rest for the end of the text.
    if (std::memchr(text.data(), '\0', text.size()) != nullptr) {
        WYR_LOG(LOG_ERR, "asset document %s cannot be parsed: it contains a NUL byte", shown.c_str());
        return -1;
    }
    // Texts in documents are UTF-8; a file that is not is refused whole rather than half-read.
    size_t bad = 0;
    if (!is_utf8(text, &bad)) {
        size_t line = 0;
        size_t column = 0;
        position_of(text, bad, &line, &column);
        WYR_LOG(LOG_ERR, "asset document %s cannot be parsed: invalid UTF-8 at line %s, column %s",
                shown.c_str(), std::to_string(line).c_str(), std::to_string(column).c_str());
        return -1;
    }
    // The length includes the terminator: cJSON then rejects anything after the top-level value.
    const char *end = nullptr;
    const unsigned long long failed_before = wyr_json_alloc_failures();
    json_ptr doc(cJSON_ParseWithLengthOpts(text.c_str(), text.size() + 1, &end, 1));
    if (!doc && wyr_json_alloc_failures() != failed_before) {
        // The parser stops where its memory ran out, which says nothing of the text there.
        WYR_LOG(LOG_ERR, "asset document %s cannot be parsed: out of memory (%s bytes)", shown.c_str(),
                std::to_string(text.size()).c_str());
        return -1;
    }
    if (!doc) {
        size_t line = 0;
        size_t column = 0;
        const size_t offset =
            end != nullptr && end >= text.c_str() ? static_cast<size_t>(end - text.c_str()) : 0;
        position_of(text, offset, &line, &column);
        if (nested_too_deeply(text, offset)) {
            WYR_LOG(LOG_ERR,
                    "asset document %s cannot be parsed: nested too deeply (more than %d levels) at line %s, "
                    "column %s",
                    shown.c_str(), CJSON_NESTING_LIMIT, std::to_string(line).c_str(),
                    std::to_string(column).c_str());
            return -1;
        }
        WYR_LOG(LOG_ERR, "asset document %s cannot be parsed: invalid JSON at line %s, column %s",
                shown.c_str(), std::to_string(line).c_str(), std::to_string(column).c_str());
        return -1;
    }
    if (!cJSON_IsObject(doc.get())) {
        WYR_LOG(LOG_ERR, "asset document %s is not usable: its top level is not a JSON object",
                shown.c_str());
        return -1;
    }
    // A sample host's document must not pass for this host's: the envelope the plug-in builds around it
    // carries this machine's host id, so the document itself says where it came from.
    if (!cJSON_HasObjectItem(doc.get(), kFixtureMember)) {
        const std::string folder = dir_.u8string();
        cJSON *mark = cJSON_CreateString(folder.c_str());
        if (mark == nullptr || !cJSON_AddItemToObject(doc.get(), kFixtureMember, mark)) {
            cJSON_Delete(mark);
            WYR_LOG(LOG_ERR, "asset document %s: out of memory", shown.c_str());
            return -1;
        }
    }
    ctx.progress();
    if (ctx.expired()) return -1;
    *out = doc.release();
    return 0;
}

}  // namespace

std::shared_ptr<const AssetSource> make_fixture_source(std::filesystem::path dir) {
    return std::make_shared<const FixtureSource>(std::move(dir));
}

}  // namespace asset_collection
