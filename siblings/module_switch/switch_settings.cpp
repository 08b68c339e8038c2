// The module switch plug-in: publishes whether uploading is allowed in the exported record g_ms_conf,
// from ROOT/etc/module_switch.conf. The file holds one line "upload=on" or "upload=off" (blank lines and
// comments aside, in the settings dialect of settings_file.h); without the file uploading is not
// restricted. Content that is not valid
// keeps the state in force: a file caught half-written, or mistyped, must not flip the switch.

#include <string.h>

#include <mutex>
#include <string>

#include "settings_file.h"
#include "switch_record.h"
#include "wyr_runtime.h"

ms::ConfRecord g_ms_conf = {{'N', 'O', 'X', 'M', 'S', 'W', '1', '\0'}, 0, {}, 0, 0, {}, 0, {}, 0, {}};

namespace ms {
namespace {

constexpr size_t kMaxSettings = 4096;

enum class Decision { kNoFile, kOn, kOff, kInvalid, kUnreadable, kOutsideRoot };

// What the last poll saw, so that only a change is applied and logged. Written only under g_poll_mu;
// fixed buffers, so nothing is released while the process exits.
std::mutex g_poll_mu;
bool g_seen = false;
Decision g_seen_kind = Decision::kNoFile;
char g_seen_text[kMaxSettings + 1];  // what was read, up to one byte past the limit
size_t g_seen_len = 0;

bool parse_on_off(const nox_settings::Line &line, const nox_settings::Key &, void *member, void *,
                  std::string *) {
    const std::string value = nox_settings::lower(line.value);
    if (value != "on" && value != "off") return false;
    *static_cast<Decision *>(member) = value == "on" ? Decision::kOn : Decision::kOff;
    return true;
}

struct Switch {
    Decision upload = Decision::kInvalid;
};

// The one key of module_switch.conf: name, parse, min, max, member, what a bad value is told.
const nox_settings::Key kKeys[] = {
    {"upload", parse_on_off, 0, 0, nox_settings::member<&Switch::upload>, "is on or off"},
};

// Exactly one "upload = on|off" line; anything else that is not blank or a comment makes it invalid.
Decision parse(const std::string &text) {
    if (memchr(text.data(), '\0', text.size()) != nullptr) return Decision::kInvalid;
    Switch found;
    const bool valid = nox_settings::parse_settings_text(text, kKeys, 1, &found, nullptr,
                                                         [](const nox_settings::Problem &) { return false; });
    return valid ? found.upload : Decision::kInvalid;
}

// Flags first, then the in-force field: a reader between the two stores sees either the old decision or
// the new one, never a third.
void apply(Decision d) {
    if (d == Decision::kNoFile) {
        g_ms_conf.in_force.store(0);
    } else {
        const int16_t allowed = d == Decision::kOn ? 1 : 0;
        g_ms_conf.upload_flag0.store(allowed);
        g_ms_conf.upload_flag1.store(allowed);
        g_ms_conf.in_force.store(1);
    }
    g_ms_conf.generation.fetch_add(1);
}

const char *state_text() {
    if (g_ms_conf.in_force.load() == 0) return "not restricted";
    return g_ms_conf.upload_flag0.load() != 0 ? "on" : "off";
}

}  // namespace

void poll_settings() {
    try {
        std::lock_guard<std::mutex> lock(g_poll_mu);
        char root[4096];
        if (wyr_get_agent_root(root, sizeof root) != 0) return;  // nowhere to look yet: keep the state
        const std::string path = std::string(root) + "/etc/module_switch.conf";

        // Read up to one byte past the limit, so that a file over it is told by what was read of it.
        std::string read;
        const nox_settings::Opened r = nox_settings::read_settings_file(root, path, kMaxSettings + 1, &read);
        const char *text = read.data();
        size_t len = read.size();
        Decision d;
        if (r == nox_settings::Opened::kMissing) {
            d = Decision::kNoFile;
            len = 0;
        } else if (r == nox_settings::Opened::kOutsideRoot) {
            d = Decision::kOutsideRoot;
            len = 0;
        } else if (r != nox_settings::Opened::kOk &&
                   (r != nox_settings::Opened::kTooLarge || len <= kMaxSettings)) {
            d = Decision::kUnreadable;
            len = 0;
        } else if (len > kMaxSettings) {
            d = Decision::kInvalid;
        } else {
            d = parse(read);
        }
        if (g_seen && d == g_seen_kind && len == g_seen_len && memcmp(text, g_seen_text, len) == 0) return;
        g_seen = true;
        g_seen_kind = d;
        // A file over the limit is remembered by what was read of it (the limit and one byte more), so
        // that it is reported once, not at every poll, and again only when that part changes.
        g_seen_len = len <= kMaxSettings + 1 ? len : 0;
        memcpy(g_seen_text, text, g_seen_len);

        switch (d) {
            case Decision::kInvalid:
                if (len > kMaxSettings) {
                    WYR_LOG(LOG_ERR, "module switch: %s is larger than %u bytes; upload stays %s",
                            path.c_str(), static_cast<unsigned>(kMaxSettings), state_text());
                    return;
                }
                WYR_LOG(LOG_ERR,
                        "module switch: %s holds no single upload=on or upload=off line; upload stays %s",
                        path.c_str(), state_text());
                return;
            case Decision::kOutsideRoot:
                WYR_LOG(
                    LOG_ERR,
                    "module switch: %s leads out of the agent root (a link to a file elsewhere): refused; "
                    "upload stays %s",
                    path.c_str(), state_text());
                return;
            case Decision::kUnreadable:
                WYR_LOG(LOG_ERR, "module switch: %s cannot be read; upload stays %s", path.c_str(),
                        state_text());
                return;
            default:
                apply(d);
                WYR_LOG(LOG_INFO, "module switch: upload %s (%s)", state_text(), path.c_str());
                return;
        }
    } catch (...) {
        // Out of memory: the state in force stays; the next poll tries again.
    }
}

}  // namespace ms
