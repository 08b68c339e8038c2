// The delivery state machine (see sender.h) and the status file ROOT/var/outbox/delivery.json that it
// keeps: replaced whole on every change, so that a reader never sees half of it.

#include "sender.h"

#include <stdio.h>
#include <string.h>

#include <chrono>
#include <random>

#include "json_ptr.h"
#include "utc_text.h"
#include "wyrbase.h"

namespace upload {
namespace {

// Days since 1970-01-01 of a civil date (proleptic Gregorian, any year); the way back is utc_text.h's.
int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// What may be shown of a server's answer: printable ASCII, bounded.
std::string printable(const std::string &s, size_t max) {
    std::string out;
    size_t len = s.size();
    while (len > 0 && (s[len - 1] == '\n' || s[len - 1] == '\r' || s[len - 1] == ' ')) len--;
    for (size_t i = 0; i < len && out.size() < max; i++) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        out += (c >= 0x20 && c < 0x7f) ? static_cast<char>(c) : '.';
    }
    return out;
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

uint64_t number_of(const cJSON *obj, const char *name) {
    const cJSON *v = cJSON_GetObjectItemCaseSensitive(obj, name);
    return cJSON_IsNumber(v) && v->valuedouble >= 0 ? static_cast<uint64_t>(v->valuedouble) : 0;
}

}  // namespace

std::unique_ptr<Clock> system_clock() {
    return std::unique_ptr<Clock>(new SystemClock());
}

std::string utc_text(int64_t ms) {
    if (ms == 0) return "";
    int64_t days = ms / 86400000, rem = ms % 86400000;
    if (rem < 0) {
        rem += 86400000;
        days--;
    }
    int y, m, d;
    nox::civil_from_days(days, &y, &m, &d);
    char buf[64];
    snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", y, m, d, static_cast<int>(rem / 3600000),
             static_cast<int>(rem / 60000 % 60), static_cast<int>(rem / 1000 % 60),
             static_cast<int>(rem % 1000));
    return buf;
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
    if (m == 0 || day < 1 || day > 31 || hh > 23 || mm > 59 || ss > 60 || year < 1970) return -1;
    const int64_t at =
        (days_from_civil(year, m, static_cast<unsigned>(day)) * 86400 + hh * 3600 + mm * 60 + ss) * 1000;
    const int64_t wait = at - now_wall_ms;
    if (wait < 0) return 0;
    return wait > kRetryAfterMaxMs ? kRetryAfterMaxMs : wait;
}

Sender::Sender(SenderDeps deps) : d_(std::move(deps)) {}
Sender::~Sender() = default;

void Sender::set_state(const std::string &state, const std::string &detail) {
    const bool changed = state != state_ || detail != detail_;
    state_ = state;
    detail_ = detail;
    write_status(changed);
}

void Sender::poll_settings() {
    const std::string path = root_ + "/" + kSettingsRel;
    std::string text;
    Settings s;
    std::string error;
    const int r = read_settings_file(root_, path, 1 << 20, &text, &error);
    bool ok = true;
    if (r == 0) {
        text.clear();  // no file: no url
    } else if (r < 0) {
        ok = false;
    }
    if (ok) ok = parse_settings(text, root_ + "/etc", d_.read_file, &s, &error);
    // What decides: the file, the token and certificates it names, and the outcome.
    const std::string key = std::to_string(r) + '\n' + text + '\n' + s.authorization + '\n' + error;
    if (settings_seen_ && key == settings_key_) return;
    settings_seen_ = true;
    settings_key_ = key;
    transport_.reset();
    transport_error_.clear();
    have_batch_ = false;
    attempts_ = 0;
    next_attempt_ = 0;
    if (!ok) {
        settings_ok_ = false;
        WYR_LOG(LOG_ERR,
                "upload: %s: %s; delivery waits until the file is fixed (nothing is dropped meanwhile)",
                path.c_str(), error.c_str());
        set_state("settings_error", path + ": " + error);
        return;
    }
    settings_ok_ = true;
    settings_ = std::move(s);
    d_.outbox->set_limits(settings_.limits);
    if (settings_.url.empty()) {
        WYR_LOG(LOG_INFO, "upload: no url in %s: the outbox %s is kept for another program to ship",
                path.c_str(), d_.outbox->path().c_str());
    } else {
        WYR_LOG(LOG_INFO, "upload: delivering %s to %s", d_.outbox->path().c_str(), settings_.url.c_str());
    }
}

void Sender::load_counters() {
    counters_loaded_ = true;
    std::string text;
    if (d_.read_file(root_ + "/" + kOutboxRel + "/" + kStatusName, 1 << 20, &text) != 1) return;
    nox::json_ptr j(cJSON_ParseWithLength(text.data(), text.size()));
    if (!j) return;
    delivered_ = number_of(j.get(), "delivered_envelopes");
    delivered_batches_ = number_of(j.get(), "delivered_batches");
    rejected_ = number_of(j.get(), "rejected_envelopes");
    rejected_batches_ = number_of(j.get(), "rejected_batches");
    base_dropped_ = number_of(j.get(), "dropped_envelopes");
    base_dropped_segments_ = number_of(j.get(), "dropped_segments");
    base_refused_ = number_of(j.get(), "refused_envelopes");
}

void Sender::write_status(bool force) {
    if (root_.empty()) return;
    const int64_t now = d_.clock->monotonic_ms();
    // Within a second of the last write nothing is due unless forced: the document is not even made.
    if (!force && last_status_write_ >= 0 && now - last_status_write_ < 1000) return;
    const Figures f = d_.outbox->figures();
    nox::json_ptr j(cJSON_CreateObject());
    if (!j) return;
    cJSON *o = j.get();
    cJSON_AddStringToObject(o, "url", settings_ok_ ? settings_.url.c_str() : "");
    cJSON_AddStringToObject(o, "state", state_.c_str());
    cJSON_AddStringToObject(o, "detail", detail_.c_str());
    cJSON_AddNumberToObject(o, "queued_envelopes", static_cast<double>(f.queued_envelopes));
    cJSON_AddNumberToObject(o, "queued_bytes", static_cast<double>(f.queued_bytes));
    cJSON_AddNumberToObject(o, "segments", static_cast<double>(f.segments));
    cJSON_AddStringToObject(o, "last_attempt_time", utc_text(last_attempt_wall_).c_str());
    cJSON_AddStringToObject(o, "last_attempt_status", last_attempt_result_.c_str());
    cJSON_AddStringToObject(o, "last_success_time", utc_text(last_success_wall_).c_str());
    cJSON_AddStringToObject(o, "last_error", last_error_.c_str());
    cJSON_AddStringToObject(o, "last_error_time", utc_text(last_error_wall_).c_str());
    const int64_t next =
        state_ == "retrying" && next_attempt_ > now ? d_.clock->wall_ms() + (next_attempt_ - now) : 0;
    cJSON_AddStringToObject(o, "next_attempt_time", utc_text(next).c_str());
    cJSON_AddNumberToObject(o, "delivered_envelopes", static_cast<double>(delivered_));
    cJSON_AddNumberToObject(o, "delivered_batches", static_cast<double>(delivered_batches_));
    cJSON_AddNumberToObject(o, "dropped_envelopes", static_cast<double>(base_dropped_ + f.dropped_envelopes));
    cJSON_AddNumberToObject(o, "dropped_segments",
                            static_cast<double>(base_dropped_segments_ + f.dropped_segments));
    cJSON_AddNumberToObject(o, "rejected_envelopes", static_cast<double>(rejected_));
    cJSON_AddNumberToObject(o, "rejected_batches", static_cast<double>(rejected_batches_));
    cJSON_AddNumberToObject(o, "refused_envelopes", static_cast<double>(base_refused_ + f.refused_envelopes));
    cJSON_AddStringToObject(o, "last_refusal", f.last_refusal.c_str());
    cJSON_AddStringToObject(o, "last_refusal_time", utc_text(f.last_refusal_ms).c_str());
    char *body = cJSON_Print(o);
    if (body == nullptr) return;
    std::string text(body);
    cJSON_free(body);
    // Queue figures alone change with every append: those are written at most once a second.
    const bool due = last_status_write_ < 0 || now - last_status_write_ >= kStatusHeartbeatMs ||
                     (text != last_status_body_ && now - last_status_write_ >= 1000);
    if (!force && !due) return;
    last_status_body_ = text;
    last_status_write_ = now;
    // The time of this write, last, so that a reader can tell a status nobody keeps any more.
    text.erase(text.rfind('}'));
    while (!text.empty() && (text.back() == '\n' || text.back() == '\t')) text.pop_back();
    const int64_t wall = d_.clock->wall_ms();
    text += ",\n\t\"updated_time\":\t\"" + utc_text(wall) + "\",\n\t\"updated_timestamp\":\t" +
            std::to_string(wall) + "\n}\n";
    std::string why;
    d_.outbox->store_file(kStatusName, text, &why);
}

void Sender::failed(const std::string &what, const std::string &retry_after, uint64_t lines) {
    attempts_++;
    int64_t wait = backoff_ms(attempts_, d_.clock->random());
    const int64_t ra = retry_after_ms(retry_after, d_.clock->wall_ms());
    if (ra > wait) wait = ra;
    next_attempt_ = d_.clock->monotonic_ms() + wait;
    last_error_ = what;
    last_error_wall_ = d_.clock->wall_ms();
    const int sev = what != last_failure_ ? LOG_ERR : LOG_DEBUG;  // a repeat of the same failure is quieter
    last_failure_ = what;
    WYR_LOG(sev, "upload: a batch of %I64u envelopes to %s failed: %s; attempt %d, next in %I64d ms", lines,
            settings_.url.c_str(), what.c_str(), attempts_, wait);
    set_state("retrying", what);
}

int64_t Sender::step() {
    const int64_t now = d_.clock->monotonic_ms();
    const std::string root = d_.root ? d_.root() : std::string();
    if (root.empty()) return kSettingsPollMs;
    if (root != root_) {
        root_ = root;
        settings_seen_ = false;
        counters_loaded_ = false;
        next_poll_ = now;
        have_batch_ = false;
    }
    std::string why;
    if (d_.outbox->ensure_open(root_, &why) != 0) {
        if (why != outbox_error_) WYR_LOG(LOG_ERR, "upload: %s; delivery waits", why.c_str());
        outbox_error_ = why;
        set_state("outbox_error", why);
        return kSettingsPollMs;
    }
    outbox_error_.clear();
    if (!counters_loaded_) load_counters();
    if (now >= next_poll_) {
        poll_settings();
        next_poll_ = now + kSettingsPollMs;
    }
    const int64_t to_poll = next_poll_ - now;
    if (!settings_ok_) {
        set_state("settings_error", detail_);
        return to_poll;
    }
    if (settings_.url.empty()) {
        set_state("no_url",
                  "no url in " + root_ + "/" + kSettingsRel + ": the outbox is kept for another program");
        return to_poll;
    }
    if (next_attempt_ > now) {
        write_status(false);
        return next_attempt_ - now < to_poll ? next_attempt_ - now : to_poll;
    }
    if (!transport_) {
        std::string error;
        transport_ = d_.transport(settings_, &error);
        if (!transport_) {
            if (error != transport_error_)
                WYR_LOG(LOG_ERR, "upload: no transport for %s: %s", settings_.url.c_str(), error.c_str());
            transport_error_ = error;
            last_error_ = error;
            last_error_wall_ = d_.clock->wall_ms();
            set_state("transport_error", error);
            return to_poll;
        }
    }
    if (have_batch_ && !d_.outbox->still_queued(batch_)) have_batch_ = false;  // dropped by the cap meanwhile
    if (!have_batch_) {
        const int r =
            d_.outbox->next_batch(settings_.batch_max_envelopes, settings_.batch_max_bytes, &batch_, &why);
        if (r < 0) {
            failed(why, std::string(), 0);
            return next_attempt_ - now;
        }
        if (r == 0) {
            if (d_.outbox->store_position(&why) != 0) WYR_LOG(LOG_ERR, "upload: %s", why.c_str());
            set_state("idle", "everything is delivered");
            return to_poll < kStatusHeartbeatMs ? to_poll : kStatusHeartbeatMs;
        }
        have_batch_ = true;
    }
    set_state("sending", "");
    const PostResult res = transport_->post(batch_.data);
    last_attempt_wall_ = d_.clock->wall_ms();
    if (res.kind == PostResult::Kind::kAborted) return 0;  // stopping: the position stays where it is
    if (res.kind != PostResult::Kind::kAnswered) {
        static const char *const kKinds[] = {"answered",    "timeout", "connection failed",
                                             "TLS failure", "aborted", "failure"};
        last_attempt_result_ = std::string(kKinds[static_cast<int>(res.kind)]) + ": " + res.error;
        failed(last_attempt_result_, std::string(), batch_.lines);
        return next_attempt_ - d_.clock->monotonic_ms();
    }
    const long st = res.status;
    last_attempt_result_ = std::to_string(st);
    if (st >= 200 && st < 300) {
        if (attempts_ > 0) {
            WYR_LOG(LOG_INFO, "upload: delivery to %s works again after %d failed attempts",
                    settings_.url.c_str(), attempts_);
        }
        attempts_ = 0;
        last_failure_.clear();
        // While batches follow each other, the position is stored at most every kPositionStoreMs (a crash
        // sends at most that much again); it is stored at once when the queue runs empty or the thread stops.
        const int64_t t = d_.clock->monotonic_ms();
        const bool store = last_position_store_ < 0 || t - last_position_store_ >= kPositionStoreMs;
        if (store) last_position_store_ = t;
        if (d_.outbox->commit(batch_, store, &why) != 0) {
            WYR_LOG(LOG_ERR, "upload: %s; delivered batches may be sent again after a restart", why.c_str());
        }
        delivered_ += batch_.lines;
        delivered_batches_++;
        last_success_wall_ = last_attempt_wall_;
        have_batch_ = false;
        write_status(false);  // at most once a second while batches follow each other
        return 0;
    }
    if (st == 408 || st == 429 || st >= 500 || st < 200 || (st >= 300 && st < 400)) {
        failed("HTTP " + std::to_string(st) + (st < 400 ? " (not accepted: redirects are not followed)" : ""),
               res.retry_after, batch_.lines);
        return next_attempt_ - d_.clock->monotonic_ms();
    }
    // Any other 4xx: the server will never take this batch; it is kept aside and delivery goes on.
    std::string where;
    const int kept = d_.outbox->reject(batch_, &where, &why);
    if (kept == -1) {
        failed("HTTP " + std::to_string(st) + ", and the batch cannot be put aside: " + why, std::string(),
               batch_.lines);
        return next_attempt_ - d_.clock->monotonic_ms();
    }
    if (kept == -2)
        WYR_LOG(LOG_ERR, "upload: %s; a rejected batch may be put aside again after a restart", why.c_str());
    attempts_ = 0;
    rejected_ += batch_.lines;
    rejected_batches_++;
    last_error_ = "HTTP " + std::to_string(st) + ": " + printable(res.body_head, 200);
    last_error_wall_ = last_attempt_wall_;
    WYR_LOG(LOG_ERR, "upload: %s refused a batch of %I64u envelopes with status %ld: \"%s\"; kept in %s",
            settings_.url.c_str(), batch_.lines, st, printable(res.body_head, 200).c_str(), where.c_str());
    have_batch_ = false;
    write_status(true);
    return 0;
}

void Sender::stopped() {
    std::string why;
    if (d_.outbox->store_position(&why) != 0) WYR_LOG(LOG_ERR, "upload: %s", why.c_str());
    set_state("stopped", "the agent stopped delivery");
}

}  // namespace upload
