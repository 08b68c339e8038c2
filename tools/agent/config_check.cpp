// The settings check (see config_check.h).

#include "config_check.h"

#include <string.h>

#include "agent_layout.h"
#include "asset_collection_runtime.h"
#include "log_settings.h"
#include "outbox_os.h"
#include "settings.h"  // the upload plug-in's settings
#include "settings_file.h"

namespace agent {

namespace {

// The limits the readers of each file take.
constexpr size_t kMaxLogSettings = 64 * 1024;
constexpr size_t kMaxUploadSettings = 1 << 20;
constexpr size_t kMaxSwitchSettings = 4096;
constexpr size_t kMaxCollectionSettings = 64 * 1024;

// Reads `path` as its consumer does: kOk with *text; a refused file is one problem line. A missing file is
// no problem: every consumer then keeps its defaults.
bool read(const std::string &root, const std::string &path, size_t max, std::string *text,
          std::vector<std::string> *problems) {
    const nox_settings::Opened r = nox_settings::read_settings_file(root, path, max, text);
    if (r == nox_settings::Opened::kOk) return true;
    if (r != nox_settings::Opened::kMissing)
        problems->push_back(path + ": " + nox_settings::opened_why(r, max));
    return false;
}

void check_log(const std::string &root, std::vector<std::string> *problems) {
    const std::string path = agent_layout::under(root, agent_layout::kLogSettingsRel);
    std::string text;
    if (!read(root, path, kMaxLogSettings, &text, problems)) return;
    for (const std::string &p : check_log_settings(text)) problems->push_back(path + ":" + p);
}

// The upload plug-in's parser stops at the first bad line and says "KEY (line N): why",
// "line N is not key = value" or what is wrong with the whole file.
void check_upload(const std::string &root, std::vector<std::string> *problems) {
    const std::string path = agent_layout::under(root, agent_layout::kUploadSettingsRel);
    std::string text;
    if (!read(root, path, kMaxUploadSettings, &text, problems)) return;
    const upload::ReadFileFn read_pem = upload::read_small_file;  // as the plug-in reads them
    upload::Settings s;
    std::string error;
    if (upload::parse_settings(text, agent_layout::under(root, agent_layout::kEtcRel), read_pem, &s, &error))
        return;
    const std::string kLine = "line ", kNotKeyValue = " is not key = value";
    const size_t open = error.find(" (line ");
    const size_t close = open == std::string::npos ? open : error.find("): ", open);
    if (error.compare(0, kLine.size(), kLine) == 0 && error.size() > kNotKeyValue.size() &&
        error.compare(error.size() - kNotKeyValue.size(), kNotKeyValue.size(), kNotKeyValue) == 0) {
        const std::string n = error.substr(kLine.size(), error.size() - kNotKeyValue.size() - kLine.size());
        problems->push_back(path + ":" + n + ": not key = value");
    } else if (close != std::string::npos) {
        const std::string key = error.substr(0, open);
        const std::string n = error.substr(open + 7, close - open - 7);
        problems->push_back(path + ":" + n + ": " + key + ": " + error.substr(close + 3));
    } else {
        problems->push_back(path + ": " + error);
    }
}

// module_switch.conf: exactly one "upload = on|off" line, as the module switch takes it.
bool parse_on_off(const nox_settings::Line &line, const nox_settings::Key &, void *, void *, std::string *) {
    const std::string value = nox_settings::lower(line.value);
    return value == "on" || value == "off";
}

struct Switch {
    int upload = 0;
};

const nox_settings::Key kSwitchKeys[] = {
    {"upload", parse_on_off, 0, 0, nox_settings::member<&Switch::upload>, "is on or off"},
};

void check_switch(const std::string &root, std::vector<std::string> *problems) {
    const std::string path = agent_layout::under(root, "etc/module_switch.conf");
    std::string text;
    if (!read(root, path, kMaxSwitchSettings, &text, problems)) return;
    if (memchr(text.data(), '\0', text.size()) != nullptr) {
        problems->push_back(path + ": holds a NUL byte");
        return;
    }
    Switch s;
    bool told = false;
    nox_settings::parse_settings_text(text, kSwitchKeys, 1, &s, nullptr, [&](const nox_settings::Problem &p) {
        const std::string where = path + ":" + std::to_string(p.line->number) + ": ";
        const std::string &key = p.line->key;
        if (p.kind == nox_settings::Problem::kNoKeyValue) {
            problems->push_back(where + "not key = value");
        } else if (p.kind == nox_settings::Problem::kUnknown) {
            problems->push_back(where + (nox_settings::key_shown(key) ? key : std::string("a setting")) +
                                ": unknown setting (the one setting is upload)");
        } else if (p.kind == nox_settings::Problem::kTwice) {
            problems->push_back(where + key + ": given twice (first on line " + std::to_string(p.first_line) +
                                ")");
        } else {
            problems->push_back(where + key + ": " + p.why);
        }
        told = true;
        return true;
    });
    bool has_upload = false;
    nox_settings::for_each_line(text, [&](const nox_settings::Line &line) {
        has_upload = has_upload || line.key == "upload";
        return true;
    });
    if (!told && !has_upload) problems->push_back(path + ": holds no upload = on or upload = off line");
}

// asset_collection.conf: checked by the asset library itself, through the table of keys it reads the file
// with, so that the check knows every key the library takes and judges each value as the library does.
struct CollectionCheck {
    const std::string *path;
    std::vector<std::string> *problems;
};

void collection_problem(void *context, int line, int kind, const char *key, const char *what) {
    const auto *c = static_cast<const CollectionCheck *>(context);
    const std::string where = *c->path + ":" + std::to_string(line) + ": ";
    const std::string shown = key[0] != '\0' ? key : "a setting";
    if (kind == ASSET_SETTINGS_NOT_KEY_VALUE) {
        c->problems->push_back(where + "not a `key = value` line");
    } else if (kind == ASSET_SETTINGS_UNKNOWN_KEY) {
        c->problems->push_back(where + shown + ": unknown key");
    } else {
        c->problems->push_back(where + shown + ": " + what);
    }
}

void check_collection(const std::string &root, std::vector<std::string> *problems) {
    const std::string path = agent_layout::under(root, "etc/asset_collection.conf");
    std::string text;
    if (!read(root, path, kMaxCollectionSettings, &text, problems)) return;
    CollectionCheck check{&path, problems};
    (void)asset_collection_check_settings(text.data(), text.size(), collection_problem, &check);
}

}  // namespace

std::vector<std::string> check_config(const std::string &root) {
    std::vector<std::string> problems;
    check_log(root, &problems);
    check_upload(root, &problems);
    check_switch(root, &problems);
    check_collection(root, &problems);
    return problems;
}

}  // namespace agent
