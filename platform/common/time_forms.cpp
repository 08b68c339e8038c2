// The time forms: the UTC time text with milliseconds and the epoch milliseconds, both from one clock
// reading, so that the two name the same instant. Every header snapshot and envelope stamps them, so the
// text of the current second is kept: within a second a reading costs the clock and a copy.

#include "time_forms.h"

#include <atomic>
#include <cstring>

#include "utc_text.h"
#include "wyrbase.h"

namespace {

// ---- module state -----------------------------------------------------------------------------------------
// The date of the day read last, shared by every thread without a lock.
nox::UtcDayCache g_day{0};

// The first 20 characters of the text of the second read last ("YYYY-MM-DDTHH:MM:SS."), shared by every
// thread without a lock as a sequence lock over atomic words: a writer makes version odd, writes, and makes
// it even again; a reader takes the words only when version was even and unchanged around its reads. On
// x86 every one of these loads and stores is a plain move. Only
// a four-digit year is kept; any other second is written the long way each time.
struct SecondText {
    std::atomic<uint64_t> version{0};
    std::atomic<int64_t> second{INT64_MIN};
    std::atomic<uint64_t> words[3] = {};  // the 20 characters, then 4 zero bytes
};
alignas(64) SecondText g_second;

static_assert(nox::kUtcHeadLen == 8 + 8 + 4, "the head is two words and a half");

// "000Z" to "999Z": the text's last four characters for each millisecond.
struct MsecTexts {
    char text[1000][4];
    constexpr MsecTexts() : text() {
        for (int i = 0; i < 1000; i++) {
            text[i][0] = static_cast<char>('0' + i / 100);
            text[i][1] = static_cast<char>('0' + i / 10 % 10);
            text[i][2] = static_cast<char>('0' + i % 10);
            text[i][3] = 'Z';
        }
    }
};
constexpr MsecTexts kMsecTexts;

// The words go straight into the text, each from its register (a copy through a buffer would read two
// stores with one load, which the processor cannot forward). A torn read is written over by the caller.
bool read_kept_head(int64_t second, char *text) {
    const uint64_t v = g_second.version.load(std::memory_order_acquire);
    if ((v & 1) != 0 || g_second.second.load(std::memory_order_acquire) != second) return false;
    // Acquire loads (the second's too), so that the version is read again only after them all; a load
    // that takes a writer's store then finds the version that writer made odd, or a later one.
    const uint64_t w0 = g_second.words[0].load(std::memory_order_acquire);
    const uint64_t w1 = g_second.words[1].load(std::memory_order_acquire);
    const uint32_t w2 = static_cast<uint32_t>(g_second.words[2].load(std::memory_order_acquire));
    memcpy(text, &w0, sizeof w0);
    memcpy(text + 8, &w1, sizeof w1);
    memcpy(text + 16, &w2, sizeof w2);
    return g_second.version.load(std::memory_order_relaxed) == v;
}

// One writer at a time; a thread that finds another writing leaves the text to it.
void keep_head(int64_t second, const char *text) {
    uint64_t v = g_second.version.load(std::memory_order_relaxed);
    if ((v & 1) != 0 || !g_second.version.compare_exchange_strong(v, v + 1, std::memory_order_relaxed))
        return;
    uint64_t w[3] = {0, 0, 0};
    memcpy(w, text, nox::kUtcHeadLen);
    // Release stores: a reader that takes one of them also sees the odd version stored before it.
    g_second.second.store(second, std::memory_order_release);
    for (int i = 0; i < 3; i++) g_second.words[i].store(w[i], std::memory_order_release);
    g_second.version.store(v + 2, std::memory_order_release);
}

}  // namespace

extern "C" int64_t utc_fields_to_epoch_seconds(const os_utc_time *t) {
    // Without the C library's time zone handling.
    const int64_t days = nox::days_from_civil(t->year, t->month, t->day);
    return days * 86400 + int64_t{t->hour} * 3600 + int64_t{t->minute} * 60 + t->second;
}

extern "C" int get_cur_timestamp(char *text, uint64_t *ms) {
    int64_t second = 0;
    int msec = 0;
    // The clock read cannot fail on a working system; if it ever does, say so rather than stamp a
    // made-up time.
    if (os_utc_clock(&second, &msec) != 0) return -1;
    // The millisecond field is not added: the number is whole seconds, a multiple of 1000.
    *ms = static_cast<uint64_t>(second) * 1000u;
    const bool msec_fits = msec >= 0 && msec <= 999;
    if (!msec_fits || !read_kept_head(second, text)) {
        const nox::UtcFields f = nox::utc_fields_of(second, g_day);
        if (!msec_fits || !nox::write_utc_head(text, f.year, f.month, f.day, f.hour, f.minute, f.second)) {
            // A field wider than its place (a year past 9999): the formatter widens it.
            str_snprintf(text, TIME_TEXT_SIZE, "%04d-%02d-%02dT%02d:%02d:%02d.%03ldZ", f.year, f.month, f.day,
                         f.hour, f.minute, f.second, static_cast<long>(msec));
            return 0;
        }
        keep_head(second, text);
    }
    // The milliseconds and "Z" as one word from the table, then the terminator.
    memcpy(text + nox::kUtcHeadLen, kMsecTexts.text[msec], 4);
    text[nox::kUtcTextLen] = '\0';
    return 0;
}
