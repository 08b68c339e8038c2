/* The UTC time texts, each form named once: the millisecond form "YYYY-MM-DDTHH:MM:SS.mmmZ" (log lines,
 * envelopes, the delivery status), the second form "YYYY-MM-DDTHH:MM:SSZ" (the times in inventory
 * documents) and the compact millisecond form "YYYYMMDDTHHMMSS.mmmZ" (file names that sort by time). The
 * millisecond form is written digit by digit for the callers that stamp it on every record: the same text
 * as the format "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ" gives, whenever every field fits its width. Below
 * them, the calendar of an epoch second (the date kept per day for the stampers) and its way back. Header
 * only: the plug-in and the agent's libraries each compile their own copy, so none imports it from
 * another. */
#ifndef NOX_UTC_TEXT_H
#define NOX_UTC_TEXT_H

#ifdef __cplusplus

#include <stdint.h>
#include <stdio.h>

#include <atomic>
#include <string>

namespace nox {

/* Characters of the text without its terminator, and of the part before the milliseconds
 * ("YYYY-MM-DDTHH:MM:SS."). */
constexpr int kUtcTextLen = 24;
constexpr int kUtcHeadLen = 20;

namespace utc_text_detail {
inline void put2(char *out, int v) {
    out[0] = static_cast<char>('0' + v / 10);
    out[1] = static_cast<char>('0' + v % 10);
}
}  // namespace utc_text_detail

/* Writes the 20 characters before the milliseconds into head (no terminator). False, and nothing written,
 * when a field does not fit its fixed width (a year outside 0..9999, a two-digit field outside 0..99):
 * the caller then formats the text the long way, which widens the field as printf does. */
inline bool write_utc_head(char *head, int year, int month, int day, int hour, int minute, int second) {
    if (year < 0 || year > 9999 || month < 0 || month > 99 || day < 0 || day > 99 || hour < 0 || hour > 99 ||
        minute < 0 || minute > 99 || second < 0 || second > 99) {
        return false;
    }
    utc_text_detail::put2(head, year / 100);
    utc_text_detail::put2(head + 2, year % 100);
    head[4] = '-';
    utc_text_detail::put2(head + 5, month);
    head[7] = '-';
    utc_text_detail::put2(head + 8, day);
    head[10] = 'T';
    utc_text_detail::put2(head + 11, hour);
    head[13] = ':';
    utc_text_detail::put2(head + 14, minute);
    head[16] = ':';
    utc_text_detail::put2(head + 17, second);
    head[19] = '.';
    return true;
}

/* Writes the milliseconds, "Z" and the terminator after a head written above (out[20..24]). False, and
 * nothing written, when msec is outside 0..999. */
inline bool write_utc_tail(char *out, int msec) {
    if (msec < 0 || msec > 999) return false;
    out[kUtcHeadLen] = static_cast<char>('0' + msec / 100);
    utc_text_detail::put2(out + kUtcHeadLen + 1, msec % 100);
    out[kUtcHeadLen + 3] = 'Z';
    out[kUtcTextLen] = '\0';
    return true;
}

/* A UTC calendar second. */
struct UtcFields {
    int year, month, day, hour, minute, second;
};

/* The date of the day a caller asked for last, in one word that every thread may read and write without a
 * lock: a valid bit, the day number since 1970-01-01 and year, month and day. Zero: nothing kept. */
using UtcDayCache = std::atomic<uint64_t>;

/* Days since 1970-01-01 to a civil date (proleptic Gregorian), valid for any day count. */
inline void civil_from_days(int64_t z, int *y, int *m, int *d) {
    z += 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const int64_t doe = z - era * 146097;
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const int64_t mp = (5 * doy + 2) / 153;
    *d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    *m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    *y = static_cast<int>(yoe + era * 400 + (*m <= 2 ? 1 : 0));
}

namespace utc_text_detail {
inline int64_t floor_div(int64_t a, int64_t b) {
    return a >= 0 ? a / b : -((-a + b - 1) / b);
}
// The hour, minute and second of an epoch second into *f; its day since 1970-01-01.
inline int64_t time_of_day(int64_t secs, UtcFields *f) {
    const int64_t days = floor_div(secs, 86400);
    const int64_t sod = secs - days * 86400;
    f->hour = static_cast<int>(sod / 3600);
    f->minute = static_cast<int>(sod / 60 % 60);
    f->second = static_cast<int>(sod % 60);
    return days;
}
}  // namespace utc_text_detail

/* Days since 1970-01-01 of a civil date (proleptic Gregorian, any year): civil_from_days the other way. */
inline int64_t days_from_civil(int64_t y, int m, int d) {
    y -= m <= 2 ? 1 : 0;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const int64_t yoe = y - era * 400;
    const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

/* The UTC calendar fields of an epoch second, worked out afresh. */
inline UtcFields utc_fields_of(int64_t secs) {
    UtcFields f;
    civil_from_days(utc_text_detail::time_of_day(secs, &f), &f.year, &f.month, &f.day);
    return f;
}

/* The UTC calendar fields of an epoch second. The date is worked out once per day and kept in `cache`;
 * the time of day is plain arithmetic. */
inline UtcFields utc_fields_of(int64_t secs, UtcDayCache &cache) {
    UtcFields f;
    const int64_t days = utc_text_detail::time_of_day(secs, &f);
    constexpr uint64_t kValid = 1ull << 63;
    const uint64_t key = static_cast<uint64_t>(static_cast<uint32_t>(days)) << 23;
    const uint64_t kept = cache.load(std::memory_order_relaxed);
    if ((kept & kValid) != 0 && (kept & (0xffffffffull << 23)) == key && days >= INT32_MIN &&
        days <= INT32_MAX) {
        f.year = static_cast<int>((kept >> 9) & 0x3fff);
        f.month = static_cast<int>((kept >> 5) & 0xf);
        f.day = static_cast<int>(kept & 0x1f);
        return f;
    }
    civil_from_days(days, &f.year, &f.month, &f.day);
    if (f.year >= 0 && f.year <= 9999 && days >= INT32_MIN && days <= INT32_MAX) {
        cache.store(kValid | key | (static_cast<uint64_t>(f.year) << 9) |
                        (static_cast<uint64_t>(f.month) << 5) | static_cast<uint64_t>(f.day),
                    std::memory_order_relaxed);
    }
    return f;
}

/* The millisecond form of f and msec (0..999) into out (at least 32 bytes, terminated): digit by digit
 * when every field fits its width, else through the C library, which widens a field as printf does. */
inline void write_utc_millis(char *out, size_t size, const UtcFields &f, int msec) {
    if (size > static_cast<size_t>(kUtcTextLen) &&
        write_utc_head(out, f.year, f.month, f.day, f.hour, f.minute, f.second) && write_utc_tail(out, msec))
        return;
    snprintf(out, size, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", f.year, f.month, f.day, f.hour, f.minute,
             f.second, msec);
}

/* The forms of a time that may be unknown: "" for 0 and for any time before the epoch, which no clock of
 * ours reads and which stands for "not known" in the records they come from. */

/* "YYYY-MM-DDTHH:MM:SS.mmmZ" of an epoch millisecond. */
inline std::string utc_millis_text(int64_t epoch_ms) {
    if (epoch_ms <= 0) return std::string();
    const int64_t secs = utc_text_detail::floor_div(epoch_ms, 1000);
    char buf[64];
    write_utc_millis(buf, sizeof buf, utc_fields_of(secs), static_cast<int>(epoch_ms - secs * 1000));
    return buf;
}

/* "YYYY-MM-DDTHH:MM:SSZ" of an epoch second. */
inline std::string utc_seconds_text(int64_t epoch_seconds) {
    if (epoch_seconds <= 0) return std::string();
    const UtcFields f = utc_fields_of(epoch_seconds);
    char buf[64];
    snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02dZ", f.year, f.month, f.day, f.hour, f.minute,
             f.second);
    return buf;
}

/* "YYYYMMDDTHHMMSS.mmmZ" of any epoch millisecond: a time that sorts and is a valid file name everywhere. */
inline std::string utc_compact_text(int64_t epoch_ms) {
    const int64_t secs = utc_text_detail::floor_div(epoch_ms, 1000);
    const UtcFields f = utc_fields_of(secs);
    char buf[64];
    snprintf(buf, sizeof buf, "%04d%02d%02dT%02d%02d%02d.%03dZ", f.year, f.month, f.day, f.hour, f.minute,
             f.second, static_cast<int>(epoch_ms - secs * 1000));
    return buf;
}

}  // namespace nox

#endif

#endif
