// The time forms: the UTC time text with milliseconds and the epoch milliseconds, both from one clock
// reading, so that the two name the same instant.

#include "time_forms.h"

#include "utc_text.h"
#include "wyrbase.h"

extern "C" int64_t utc_fields_to_epoch_seconds(const os_utc_time *t) {
    // Days from the civil date (proleptic Gregorian), counted from 1970-01-01, without any table or the
    // C library's time zone handling.
    int64_t y = t->year;
    const int64_t m = t->month;
    y -= m <= 2 ? 1 : 0;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const int64_t yoe = y - era * 400;
    const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + t->day - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    const int64_t days = era * 146097 + doe - 719468;
    return days * 86400 + int64_t{t->hour} * 3600 + int64_t{t->minute} * 60 + t->second;
}

extern "C" int get_cur_timestamp(char *text, uint64_t *ms) {
    os_utc_time now{};
    // The clock read cannot fail on a working system; if it ever does, say so rather than stamp a
    // made-up time.
    if (os_utc_now(&now) != 0) return -1;
    // The millisecond field is not added: the number is whole seconds, a multiple of 1000.
    *ms = static_cast<uint64_t>(utc_fields_to_epoch_seconds(&now)) * 1000u;
    if (!nox::write_utc_head(text, now.year, now.month, now.day, now.hour, now.minute, now.second) ||
        !nox::write_utc_tail(text, now.msec)) {
        // A field wider than its place (a year past 9999): the formatter widens it.
        str_snprintf(text, TIME_TEXT_SIZE, "%04d-%02d-%02dT%02d:%02d:%02d.%03ldZ", now.year, now.month,
                     now.day, now.hour, now.minute, now.second, static_cast<long>(now.msec));
    }
    return 0;
}
