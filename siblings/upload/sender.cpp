// The delivery state machine (see sender.h): its transitions, over the batch sizing (batch_sizer.h) and the
// status it keeps in ROOT/var/outbox/delivery.json (delivery_status.h).

#include "sender.h"

#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <random>

#include "agent_layout.h"
#include "json_ptr.h"
#include "settings_file.h"
#include "utc_text.h"
#include "wyr_runtime.h"
#include "wyrbase.h"

namespace upload {
namespace {

// The length of the UTF-8 character at s[i] (of n bytes) and its code point, or 0 when the bytes there are
// not one (a stray continuation byte, an overlong form, a surrogate, beyond U+10FFFF, cut off).
size_t utf8_char(const unsigned char *s, size_t i, size_t n, uint32_t *cp) {
    const unsigned char c = s[i];
    size_t len;
    uint32_t v, min;
    if (c < 0x80) {
        *cp = c;
        return 1;
    } else if ((c & 0xe0) == 0xc0) {
        len = 2, v = c & 0x1f, min = 0x80;
    } else if ((c & 0xf0) == 0xe0) {
        len = 3, v = c & 0x0f, min = 0x800;
    } else if ((c & 0xf8) == 0xf0) {
        len = 4, v = c & 0x07, min = 0x10000;
    } else {
        return 0;
    }
    if (n - i < len) return 0;
    for (size_t k = 1; k < len; k++) {
        if ((s[i + k] & 0xc0) != 0x80) return 0;
        v = (v << 6) | (s[i + k] & 0x3f);
    }
    if (v < min || v > 0x10ffff || (v >= 0xd800 && v <= 0xdfff)) return 0;
    *cp = v;
    return len;
}

class SystemClock : public Clock {
  public:
    SystemClock() : rng_(std::random_device{}()) {}
    int64_t monotonic_ms() override {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
            .count();
    }
    int64_t wall_ms() override {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
            .count();
    }
    uint64_t random() override { return rng_(); }

  private:
    std::mt19937_64 rng_;
};

}  // namespace

std::unique_ptr<Clock> system_clock() {
    return std::unique_ptr<Clock>(new SystemClock());
}

int64_t Sender::backoff_ms(int attempt, uint64_t r) {
    if (attempt < 1) attempt = 1;
    int64_t ceiling = kBackoffMinMs;
    for (int i = 1; i < attempt && ceiling < kBackoffMaxMs; i++) ceiling *= 2;
    if (ceiling > kBackoffMaxMs) ceiling = kBackoffMaxMs;
    return kBackoffMinMs + static_cast<int64_t>(r % static_cast<uint64_t>(ceiling - kBackoffMinMs + 1));
}

int64_t Sender::retry_after_ms(const std::string &v, int64_t now_wall_ms) {
    if (v.empty()) return -1;
    if (v.find_first_not_of("0123456789") == std::string::npos) {
        if (v.size() > 9) return kRetryAfterMaxMs;
        const int64_t s = std::stoll(v);
        return s * 1000 > kRetryAfterMaxMs ? kRetryAfterMaxMs : s * 1000;
    }
    // An HTTP date: "Sun, 06 Nov 1994 08:49:37 GMT".
    static const char *const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    char wday[4], mon[4], zone[4];
    int day = 0, year = 0, hh = 0, mm = 0, ss = 0;
    if (sscanf(v.c_str(), "%3s, %d %3s %d %d:%d:%d %3s", wday, &day, mon, &year, &hh, &mm, &ss, zone) != 8 ||
        strcmp(zone, "GMT") != 0)
        return -1;
    unsigned m = 0;
    for (unsigned i = 0; i < 12; i++) {
        if (strcmp(mon, kMonths[i]) == 0) m = i + 1;
    }
    // An HTTP date's year has four digits and its time no sign: anything else is no date (and could
    // overflow the milliseconds).
    if (m == 0 || day < 1 || day > 31 || hh < 0 || hh > 23 || mm < 0 || mm > 59 || ss < 0 || ss > 60 ||
        year < 1970 || year > 9999)
        return -1;
    const int64_t at =
        (nox::days_from_civil(year, static_cast<int>(m), day) * 86400 + hh * 3600 + mm * 60 + ss) * 1000;
    const int64_t wait = at - now_wall_ms;
    if (wait < 0) return 0;
    return wait > kRetryAfterMaxMs ? kRetryAfterMaxMs : wait;
}

bool Sender::content_refused(const PostResult &res) {
    if (res.status == 400 || res.status == 413 || res.status == 422) return true;
    if (res.status != 500) return false;
    // ClickHouse: the exception code in its header, else "Code: N" at the start of the body (18.16 sends no
    // header). Only errors of reading the lines' values count, never the store's own trouble (memory, too
    // many parts, timeouts, a missing table): those are retried.
    std::string code = res.exception_code;
    if (code.empty() && res.body_head.compare(0, 6, "Code: ") == 0) {
        size_t e = 6;
        while (e < res.body_head.size() && e < 12 && res.body_head[e] >= '0' && res.body_head[e] <= '9') e++;
        code = res.body_head.substr(6, e - 6);
    }
    while (!code.empty() && (code.back() == ' ' || code.back() == '\r')) code.pop_back();
    if (code.empty() || code.size() > 5 || code.find_first_not_of("0123456789") != std::string::npos)
        return false;
    static const int kContent[] = {
        6,    // CANNOT_PARSE_TEXT
        19,   // SIZE_OF_FIXED_STRING_DOESNT_MATCH
        25,   // CANNOT_PARSE_ESCAPE_SEQUENCE
        26,   // CANNOT_PARSE_QUOTED_STRING
        27,   // CANNOT_PARSE_INPUT_ASSERTION_FAILED (not JSON, a value of the wrong type)
        38,   // CANNOT_PARSE_DATE
        41,   // CANNOT_PARSE_DATETIME
        53,   // TYPE_MISMATCH
        69,   // ARGUMENT_OUT_OF_BOUND
        70,   // CANNOT_CONVERT_TYPE
        72,   // CANNOT_PARSE_NUMBER
        117,  // INCORRECT_DATA (an unknown field, a malformed row)
        130,  // CANNOT_READ_ARRAY_FROM_TEXT
        131,  // TOO_LARGE_STRING_SIZE
        190,  // SIZES_OF_ARRAYS_DOESNT_MATCH
        321,  // VALUE_IS_OUT_OF_RANGE_OF_DATA_TYPE
        349,  // CANNOT_INSERT_NULL_IN_ORDINARY_COLUMN
        376,  // CANNOT_PARSE_UUID
        407,  // DECIMAL_OVERFLOW
        441,  // CANNOT_PARSE_DOMAIN_VALUE_FROM_STRING
    };
    const int n = std::stoi(code);
    for (int c : kContent) {
        if (c == n) return true;
    }
    return false;
}

std::string Sender::shown_answer(const std::string &body, const std::vector<std::string> &secrets,
                                 size_t max) {
    std::string text = body;
    // Longest first, so that a secret holding another is hidden whole.
    std::vector<std::string> hidden;
    for (const std::string &secret : secrets) {
        if (!secret.empty()) hidden.push_back(secret);
    }
    std::sort(hidden.begin(), hidden.end(),
              [](const std::string &a, const std::string &b) { return a.size() > b.size(); });
    // A head the transport cut off may end in a secret's first bytes: those go too.
    if (text.size() >= kBodyHeadBytes) {
        for (const std::string &secret : hidden) {
            for (size_t k = std::min(secret.size() - 1, text.size()); k > 0; k--) {
                if (text.compare(text.size() - k, k, secret, 0, k) == 0) {
                    text.resize(text.size() - k);
                    break;
                }
            }
        }
    }
    for (const std::string &secret : hidden) {
        for (size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at + 3))
            text.replace(at, secret.size(), "***");
    }
    // One line of valid UTF-8: controls (C0, DEL, C1) and the Unicode line breaks as blanks.
    std::string line;
    const unsigned char *u = reinterpret_cast<const unsigned char *>(text.data());
    for (size_t i = 0; i < text.size();) {
        uint32_t cp = 0;
        const size_t len = utf8_char(u, i, text.size(), &cp);
        if (len == 0) {
            line += '?';
            i++;
        } else if (cp < 0x20 || (cp >= 0x7f && cp < 0xa0) || cp == 0x2028 || cp == 0x2029) {
            line += ' ';
            i += len;
        } else {
            line.append(text, i, len);
            i += len;
        }
    }
    size_t b = line.find_first_not_of(' ');
    if (b == std::string::npos) return std::string();
    size_t e = line.find_last_not_of(' ') + 1;
    if (e - b <= max) return line.substr(b, e - b);
    // Cut before the character that would cross `max`: every character here is valid UTF-8.
    size_t cut = b + max;
    while (cut > b && (static_cast<unsigned char>(line[cut]) & 0xc0) == 0x80) cut--;
    e = cut;
    while (e > b && line[e - 1] == ' ') e--;
    return line.substr(b, e - b);
}

std::vector<std::string> Sender::secrets() const {
    std::vector<std::string> out;
    for (const std::string *v : {&settings_.password, &settings_.token, &settings_.authorization}) {
        if (!v->empty()) out.push_back(*v);
    }
    const size_t blank = settings_.authorization.find(' ');
    if (blank != std::string::npos) out.push_back(settings_.authorization.substr(blank + 1));
    for (const std::string &url : settings_.urls) {
        for (const std::string &secret : url_secrets(url)) out.push_back(secret);
    }
    return out;
}

bool Sender::url_failed(const std::string &what) {
    if (++url_failures_ < kUrlFailuresToSwitch || settings_.urls.size() < 2) return false;
    const std::string from = shown_url(settings_.url);
    url_index_ = (url_index_ + 1) % settings_.urls.size();
    url_failures_ = 0;
    use_url(&settings_, url_index_);
    transport_.reset();
    transport_error_.clear();
    const int64_t now = d_.clock->monotonic_ms();
    next_attempt_ = now;  // the next url is tried at once; the back-off goes on counting
    const bool loud = last_switch_log_ < 0 || now - last_switch_log_ >= kUrlSwitchLogMs;
    if (loud) last_switch_log_ = now;
    WYR_LOG(loud ? WYR_LOG_WARNING : LOG_DEBUG,
            "upload: %s failed %d times in a row (%s): delivery goes on to %s (url %d of %d in upload.conf)",
            from.c_str(), kUrlFailuresToSwitch, what.c_str(), shown_url(settings_.url).c_str(),
            static_cast<int>(url_index_ + 1), static_cast<int>(settings_.urls.size()));
    write_status(true);
    return true;
}

Sender::Sender(SenderDeps deps) : d_(std::move(deps)) {}
Sender::~Sender() = default;

void Sender::set_state(DeliveryState state, const std::string &detail) {
    write_status(status_.set(state, detail));
}

void Sender::poll_settings() {
    const std::string path = agent_layout::under(root_, agent_layout::kUploadSettingsRel);
    std::string text;
    Settings s;
    std::string error;
    const nox_settings::Opened r = nox_settings::read_settings_file(root_, path, 1 << 20, &text);
    bool ok = true;
    if (r == nox_settings::Opened::kMissing) {
        text.clear();  // no file: no url
    } else if (r != nox_settings::Opened::kOk) {
        error = nox_settings::opened_why(r, 1 << 20);
        ok = false;
    }
    // Every file the settings name is read through here, so that a new token or certificate (its bytes or
    // only its time) counts as a change: delivery tries again at once.
    std::string files = settings_stamp(path);
    const ReadFileFn read = [&](const std::string &p, size_t max, std::string *out) {
        const int got = d_.read_file(p, max, out);
        files += '\n' + p + ' ' + std::to_string(got) + ' ' + std::to_string(std::hash<std::string>()(*out)) +
                 ' ' + settings_stamp(p);
        return got;
    };
    if (ok) ok = parse_settings(text, root_ + "/etc", read, &s, &error);
    // What decides: the file, the files it names, the credentials read from the secret files (which are
    // read apart, never through `read`), and the outcome.
    const std::string key = std::to_string(static_cast<int>(r)) + '\n' + text + '\n' + files + '\n' +
                            std::to_string(std::hash<std::string>()(s.authorization)) + '\n' + error;
    if (settings_seen_ && key == settings_key_) return;
    settings_seen_ = true;
    settings_key_ = key;
    transport_.reset();
    transport_error_.clear();
    have_batch_ = false;
    sizer_.restart();
    attempts_ = 0;
    next_attempt_ = 0;
    if (!ok) {
        settings_ok_ = false;
        status_.set_urls(std::vector<std::string>());
        WYR_LOG(LOG_ERR,
                "upload: %s: %s; delivery waits until the file is fixed (nothing is dropped meanwhile)",
                path.c_str(), error.c_str());
        set_state(DeliveryState::kSettingsError, path + ": " + error);
        return;
    }
    settings_ok_ = true;
    // The url in use stays when the new settings still name it: a reload does not move back to a url that
    // failed.
    const std::string in_use = settings_.url;
    settings_ = std::move(s);
    url_index_ = 0;
    url_failures_ = 0;
    for (size_t i = 0; i < settings_.urls.size(); i++) {
        if (settings_.urls[i] == in_use) url_index_ = i;
    }
    if (!settings_.urls.empty()) use_url(&settings_, url_index_);
    std::vector<std::string> shown;
    for (const std::string &url : settings_.urls) shown.push_back(shown_url(url));
    status_.set_urls(shown);
    d_.outbox->set_limits(settings_.limits);
    if (settings_.url.empty()) {
        WYR_LOG(LOG_INFO, "upload: no url in %s: the outbox %s is kept for another program to ship",
                path.c_str(), d_.outbox->path().c_str());
    } else if (settings_.urls.size() < 2) {
        WYR_LOG(LOG_INFO, "upload: delivering %s to %s", d_.outbox->path().c_str(),
                shown_url(settings_.url).c_str());
    } else {
        WYR_LOG(LOG_INFO,
                "upload: delivering %s to %s (url %d of %d: the next is used after %d failures in a row)",
                d_.outbox->path().c_str(), shown_url(settings_.url).c_str(), static_cast<int>(url_index_ + 1),
                static_cast<int>(settings_.urls.size()), kUrlFailuresToSwitch);
    }
}

std::string Sender::settings_stamp(const std::string &path) const {
    return file_stamp(path);
}

void Sender::load_counters() {
    counters_loaded_ = true;
    std::string text;
    const std::string path =
        agent_layout::under(root_, agent_layout::kOutboxRel) + "/" + agent_layout::kStatusName;
    if (d_.read_file(path, 1 << 20, &text) == 1) status_.load(text);
}

void Sender::write_status(bool force) {
    if (root_.empty()) return;
    const int64_t now = d_.clock->monotonic_ms();
    if (status_.quiet(now, force)) return;
    const DeliveryState st = status_.state();
    const int64_t next = (st == DeliveryState::kRetrying || st == DeliveryState::kAuthError ||
                          st == DeliveryState::kRejectsAll) &&
                                 next_attempt_ > now
                             ? d_.clock->wall_ms() + (next_attempt_ - now)
                             : 0;
    const Figures f = d_.outbox->figures();
    const std::string text = status_.render(f, settings_ok_ ? shown_url(settings_.url) : std::string(), next,
                                            now, d_.clock->wall_ms(), force);
    if (text.empty()) return;
    std::string why;
    if (!d_.outbox->store_file(agent_layout::kStatusName, text, &why)) {
        // Kept in memory, written again at the next change or heartbeat; the file's updated_time shows
        // how old what a reader sees is.
        if (why != status_write_error_)
            WYR_LOG(LOG_ERR, "upload: %s; the delivery status is kept in memory until it can be written",
                    why.c_str());
        status_write_error_ = why;
        status_.unwritten();  // tried again within a second
        return;
    }
    if (!status_write_error_.empty())
        WYR_LOG(LOG_INFO, "upload: the delivery status is written again (%s before)",
                status_write_error_.c_str());
    status_write_error_.clear();
}

void Sender::failed(const std::string &what, const std::string &retry_after, uint64_t lines,
                    DeliveryState state) {
    attempts_++;
    int64_t wait = backoff_ms(attempts_, d_.clock->random());
    const int64_t ra = retry_after_ms(retry_after, d_.clock->wall_ms());
    if (ra >= 0) {
        // At least what the server asks, plus full jitter over as long again (at most the back-off's
        // ceiling): a fleet told the same Retry-After does not come back in the same second.
        const int64_t spread = ra < kBackoffMaxMs ? ra : kBackoffMaxMs;
        const int64_t asked =
            ra + static_cast<int64_t>(d_.clock->random() % static_cast<uint64_t>(spread + 1));
        if (asked > wait) wait = asked;
    }
    const int64_t now = d_.clock->monotonic_ms();
    next_attempt_ = now + wait;
    status_.error(what, d_.clock->wall_ms());
    status_.failing(d_.clock->wall_ms());
    const bool auth = state == DeliveryState::kAuthError;
    // A repeat of the same failure is quieter; a refused token or certificate is said once a minute.
    const bool loud = auth ? last_auth_log_ < 0 || now - last_auth_log_ >= kAuthLogMs : what != last_failure_;
    if (auth && loud) last_auth_log_ = now;
    last_failure_ = what;
    if (auth) {
        WYR_LOG(loud ? LOG_ERR : LOG_DEBUG,
                "upload: %s refused the credentials: %s; the batch of %I64u envelopes waits (nothing is put "
                "aside), attempt %d, "
                "next in %I64d ms, or at once when upload.conf, the token or a certificate file changes",
                shown_url(settings_.url).c_str(), what.c_str(), lines, attempts_, wait);
    } else {
        WYR_LOG(loud ? LOG_ERR : LOG_DEBUG,
                "upload: a batch of %I64u envelopes to %s failed: %s; attempt %d, next in %I64d ms", lines,
                shown_url(settings_.url).c_str(), what.c_str(), attempts_, wait);
    }
    set_state(state, what);
}

// The batch in hand goes to rejected/: a stored line that is not JSON (`status` 0), or lines the server
// refused for their content.
void Sender::put_aside(const std::string &what, long status, const std::string &answer) {
    std::string where, why;
    const int kept = d_.outbox->reject(batch_, d_.clock->wall_ms(), &where, &why);
    if (kept == -1) {
        failed(what + ", and it cannot be put aside: " + why, std::string(), batch_.lines);
        return;
    }
    const uint64_t n = batch_.lines > 0 ? batch_.lines : 1;
    status_.rejected(n);
    if (status != 0) {
        aside_in_row_.push_back(where.substr(where.find_last_of("/\\") + 1));
        aside_lines_in_row_ += n;
    }
    status_.error(what, d_.clock->wall_ms());
    if (status == 0) {
        WYR_LOG(LOG_ERR, "upload: %s at offset %I64u: a line of %I64u bytes %s; not sent, kept in %s",
                batch_.name.c_str(), batch_.offset, static_cast<uint64_t>(batch_.data.size()),
                batch_.bad_reason.c_str(), where.c_str());
    } else {
        WYR_LOG(LOG_ERR,
                "upload: %s refused %I64u envelopes (%s at offset %I64u) with status %ld: \"%s\"; kept in %s",
                shown_url(settings_.url).c_str(), batch_.lines, batch_.name.c_str(), batch_.offset, status,
                answer.c_str(), where.c_str());
    }
    sizer_.put_aside(batch_.lines);
    have_batch_ = false;
    if (kept == -2) {
        // Kept, but the position past it is not on disk: nothing goes before it is.
        position_unstored_ = true;
        failed(why, std::string(), 0);
        return;
    }
    attempts_ = 0;
    write_status(true);
}

bool Sender::ready(int64_t now, int64_t *wait) {
    *wait = kSettingsPollMs;
    const std::string root = d_.root ? d_.root() : std::string();
    if (root.empty()) return false;
    if (root != root_) {
        root_ = root;
        settings_seen_ = false;
        counters_loaded_ = false;
        next_poll_ = now;
        have_batch_ = false;
        sizer_.forget_halves();
    }
    std::string why;
    if (d_.outbox->ensure_open(root_, &why) != 0) {
        if (why != outbox_error_) WYR_LOG(LOG_ERR, "upload: %s; delivery waits", why.c_str());
        outbox_error_ = why;
        set_state(DeliveryState::kOutboxError, why);
        return false;
    }
    outbox_error_.clear();
    if (!counters_loaded_) load_counters();
    if (now >= next_poll_) {
        // The folder removed or replaced, replay files put back: seen within a poll.
        if (d_.outbox->rescan(&why) != 0) {
            if (why != outbox_error_) WYR_LOG(LOG_ERR, "upload: %s; delivery waits", why.c_str());
            outbox_error_ = why;
            set_state(DeliveryState::kOutboxError, why);
            next_poll_ = now + kSettingsPollMs;
            return false;
        }
        poll_settings();
        next_poll_ = now + kSettingsPollMs;
    }
    const int64_t to_poll = next_poll_ - now;
    *wait = to_poll;
    if (!settings_ok_) {
        set_state(DeliveryState::kSettingsError, status_.detail());
        return false;
    }
    if (settings_.url.empty()) {
        set_state(DeliveryState::kNoUrl, "no url in " +
                                             agent_layout::under(root_, agent_layout::kUploadSettingsRel) +
                                             ": the outbox is kept for another program");
        return false;
    }
    if (next_attempt_ > now) {
        write_status(false);
        *wait = next_attempt_ - now < to_poll ? next_attempt_ - now : to_poll;
        return false;
    }
    if (position_unstored_) {
        // The server has batches whose position is not on disk: nothing more goes until it is.
        if (d_.outbox->store_position(&why) != 0) {
            failed(why + " (delivered batches are not sent again until it is stored)", std::string(), 0);
            *wait = next_attempt_ - now;
            return false;
        }
        WYR_LOG(WYR_LOG_WARNING, "upload: the position is stored again after %d failed attempts", attempts_);
        position_unstored_ = false;
        attempts_ = 0;
        last_failure_.clear();
    }
    if (!transport_) {
        std::string error;
        transport_ = d_.transport(settings_, &error);
        if (!transport_) {
            if (error != transport_error_)
                WYR_LOG(LOG_ERR, "upload: no transport for %s: %s", shown_url(settings_.url).c_str(),
                        error.c_str());
            transport_error_ = error;
            status_.error(error, d_.clock->wall_ms());
            status_.failing(d_.clock->wall_ms());
            set_state(DeliveryState::kTransportError, error);
            return false;
        }
    }
    return true;
}

bool Sender::take_batch(int64_t now, int64_t to_poll, int64_t *wait) {
    if (have_batch_ && !d_.outbox->still_queued(batch_)) {  // dropped by the cap meanwhile
        have_batch_ = false;
        sizer_.forget_halves();
    }
    if (!have_batch_) {
        std::string why;
        const uint64_t lines = sizer_.next_lines(settings_.batch_max_envelopes, settings_.drain_rate);
        const int r = d_.outbox->next_batch(lines, settings_.batch_max_bytes, &batch_, &why);
        if (r < 0) {
            failed(why, std::string(), 0);
            *wait = next_attempt_ - now;
            return false;
        }
        if (r == 0 && aside_in_row_.size() >= 2) {
            // Every line the receiver saw since its last success was refused, down to the last one queued.
            blame_receiver("the receiver refused every envelope queued", std::string());
            *wait = next_attempt_ - now;
            return false;
        }
        if (r == 0) {
            sizer_.forget_halves();
            if (d_.outbox->store_position(&why) != 0) {
                position_unstored_ = true;
                failed(why, std::string(), 0);
                *wait = next_attempt_ - now;
                return false;
            }
            set_state(DeliveryState::kIdle, "everything is delivered");
            *wait = to_poll < kStatusHeartbeatMs ? to_poll : kStatusHeartbeatMs;
            return false;
        }
        have_batch_ = true;
    }
    if (batch_.bad) {
        put_aside("a stored line is not an envelope: " + batch_.name + " at offset " +
                      std::to_string(batch_.offset) + " " + batch_.bad_reason,
                  0, std::string());
        *wait = 0;
        return false;
    }
    int64_t drain_wait = 0;
    if (!sizer_.drain_allows(now, batch_.lines, settings_.drain_rate, &drain_wait)) {
        set_state(DeliveryState::kSending,
                  "drain_rate " + std::to_string(settings_.drain_rate) + " envelopes per second");
        *wait = drain_wait < to_poll ? drain_wait : to_poll;
        return false;
    }
    return true;
}

int64_t Sender::step() {
    const int64_t now = d_.clock->monotonic_ms();
    int64_t wait = 0;
    if (!ready(now, &wait)) return wait;
    if (!take_batch(now, wait, &wait)) return wait;
    set_state(DeliveryState::kSending, "");
    const int64_t posted = d_.clock->monotonic_ms();
    const PostResult res = transport_->post(batch_.data);
    const int64_t took = d_.clock->monotonic_ms() - posted;
    return answered(res, took);
}

int64_t Sender::answered(const PostResult &res, int64_t took) {
    status_.attempted(d_.clock->wall_ms());
    if (res.kind == PostResult::Kind::kAborted) return 0;  // stopping: the position stays where it is
    if (res.kind != PostResult::Kind::kAnswered) {
        static const char *const kKinds[] = {"answered",    "timeout", "connection failed",
                                             "TLS failure", "aborted", "failure"};
        const std::string result = std::string(kKinds[static_cast<int>(res.kind)]) + ": " + res.error;
        status_.set_attempt_result(result);
        if (res.kind == PostResult::Kind::kTimeout) {
            if (sizer_.timed_out(batch_.lines)) {
                have_batch_ = false;
                attempts_ = 0;  // the smaller batch is a new try: its wait starts from 1 s again
                WYR_LOG(LOG_INFO, "upload: two timeouts in a row: batches of at most %I64u envelopes for now",
                        sizer_.slow_cap());
            }
        } else {
            sizer_.not_timed_out();
        }
        failed(result, std::string(), batch_.lines);
        const bool no_connection =
            res.kind == PostResult::Kind::kConnect || res.kind == PostResult::Kind::kTls;
        if (no_connection && url_failed(result)) return 0;
        return next_attempt_ - d_.clock->monotonic_ms();
    }
    sizer_.not_timed_out();
    const long st = res.status;
    const std::string answer = shown_answer(res.body_head, secrets());
    status_.set_attempt_result(st >= 500 && !answer.empty() ? std::to_string(st) + ": " + answer
                                                            : std::to_string(st));
    if (st < 500 || content_refused(res)) url_failures_ = 0;  // the server answers for itself
    if (st >= 200 && st < 300) {
        if (attempts_ > 0) {
            WYR_LOG(WYR_LOG_WARNING, "upload: delivery to %s works again after %d failed attempts",
                    shown_url(settings_.url).c_str(), attempts_);
        }
        attempts_ = 0;
        url_failures_ = 0;
        last_failure_.clear();
        last_auth_log_ = -1;
        if (sizer_.delivered(batch_.lines, took, settings_.timeout_seconds, settings_.batch_max_envelopes)) {
            WYR_LOG(LOG_INFO, "upload: batches are back to batch_max_envelopes (%I64u)",
                    settings_.batch_max_envelopes);
        }
        // While batches follow each other, the position is stored at most every kPositionStoreMs (a crash
        // sends at most that much again); it is stored at once when the queue runs empty or the thread stops.
        const int64_t t = d_.clock->monotonic_ms();
        const bool store = last_position_store_ < 0 || t - last_position_store_ >= kPositionStoreMs;
        if (store) last_position_store_ = t;
        status_.delivered(batch_.lines, status_.last_attempt_ms());
        have_batch_ = false;
        refused_in_row_ = 0;
        aside_in_row_.clear();
        aside_lines_in_row_ = 0;
        std::string why;
        if (d_.outbox->commit(batch_, store, &why) != 0) {
            // Delivered, but where delivery stands is not on disk: nothing more goes until it is.
            position_unstored_ = true;
            failed(why + " (delivered batches are not sent again until it is stored)", std::string(), 0);
            return next_attempt_ - d_.clock->monotonic_ms();
        }
        write_status(false);  // at most once a second while batches follow each other
        return 0;
    }
    if (st == 401 || st == 403 || st == 407) {
        // The token, the client certificate or the proxy's credentials are not (or no longer) accepted: the
        // batch waits for new ones, whatever is queued behind it.
        failed("HTTP " + std::to_string(st) + ": " + answer, std::string(), batch_.lines,
               DeliveryState::kAuthError);
        return next_attempt_ - d_.clock->monotonic_ms();
    }
    if (content_refused(res)) {
        if (refuses_everything(st, answer, res.retry_after)) return next_attempt_ - d_.clock->monotonic_ms();
        if (batch_.lines > 1) {
            // Some line of it is refused: its halves go on their own, until the refused lines are alone.
            if (sizer_.split(batch_.lines)) {
                WYR_LOG(
                    LOG_INFO,
                    "upload: %s refused a batch of %I64u envelopes with status %ld (\"%s\"): it is sent in "
                    "halves to find the refused lines",
                    shown_url(settings_.url).c_str(), batch_.lines, st, answer.c_str());
            }
            have_batch_ = false;
            attempts_ = 0;
            return 0;
        }
        put_aside("HTTP " + std::to_string(st) + ": " + answer, st, answer);
        return 0;
    }
    if (st == 408 || st == 429 || st >= 500 || st < 200 || (st >= 300 && st < 400)) {
        // A server error says what went wrong in its body's head (a store's "Code: N. DB::Exception: ...").
        const std::string what = "HTTP " + std::to_string(st) +
                                 (st < 400 ? " (not accepted: redirects are not followed)" : "") +
                                 (st >= 500 && !answer.empty() ? ": " + answer : "");
        failed(what, res.retry_after, batch_.lines);
        if (st >= 500 && url_failed(what)) return 0;
        return next_attempt_ - d_.clock->monotonic_ms();
    }
    // Any other 4xx: the server will never take this batch; it is kept aside and delivery goes on.
    if (refuses_everything(st, answer, res.retry_after)) return next_attempt_ - d_.clock->monotonic_ms();
    put_aside("HTTP " + std::to_string(st) + ": " + answer, st, answer);
    return 0;
}

// A bad line among good ones is isolated in a few refusals and put aside; a receiver that refuses every
// line (a wrong table, a schema that no longer fits) would have every envelope put aside one by one. So after
// kRefusedEverything refusals with no batch taken in between, the receiver is the problem: nothing more is
// split or put aside, what was put aside since its last success goes back in front of the queue, and the
// batch waits with the back-off. After each wait one more search may run; one line taken ends the state.
bool Sender::refuses_everything(long status, const std::string &answer, const std::string &retry_after) {
    refusal_ = "HTTP " + std::to_string(status) + ": " + answer;
    // Beyond the halvings a full batch takes to come down to one line: one bad line among good ones, found
    // by halving, never looks like a receiver that refuses everything.
    uint64_t halvings = 0;
    for (uint64_t n = settings_.batch_max_envelopes; n > 1; n = (n + 1) / 2) halvings++;
    const uint64_t kRefusedEverything = 20 + halvings;
    if (++refused_in_row_ < kRefusedEverything) return false;
    blame_receiver(
        "the receiver refused every envelope of the last " + std::to_string(kRefusedEverything) + " batches",
        retry_after);
    return true;
}

// What refuses_everything decided (or the queue ran empty with only refused lines taken since the last
// success): the lines put aside meanwhile go back, the batch waits.
void Sender::blame_receiver(const std::string &what, const std::string &retry_after) {
    std::string why;
    const size_t files = aside_in_row_.size();
    if (!aside_in_row_.empty() && d_.outbox->put_back(aside_in_row_, &why) != 0)
        WYR_LOG(LOG_ERR, "upload: %s", why.c_str());
    if (files > 0) status_.unrejected(aside_lines_in_row_, files);
    refused_in_row_ = 0;
    aside_in_row_.clear();
    aside_lines_in_row_ = 0;
    sizer_.forget_halves();
    have_batch_ = false;
    failed(what + " (" + refusal_ + "); nothing is put aside" +
               (files > 0 ? ", the " + std::to_string(files) + " put aside meanwhile are queued again" : ""),
           retry_after, batch_.lines, DeliveryState::kRejectsAll);
}

void Sender::stopped() {
    std::string why;
    if (d_.outbox->store_position(&why) != 0) WYR_LOG(LOG_ERR, "upload: %s", why.c_str());
    set_state(DeliveryState::kStopped, "the agent stopped delivery");
}

}  // namespace upload
