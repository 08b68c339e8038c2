/* The fixed-width UTC time text "YYYY-MM-DDTHH:MM:SS.mmmZ" written digit by digit, for the callers that
 * stamp it on every record: the same text as the format "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ" gives,
 * whenever every field fits its width. Header only: the plug-in and the agent's base library each
 * compile their own copy, so neither imports it from the other. */
#ifndef NOX_UTC_TEXT_H
#define NOX_UTC_TEXT_H

#ifdef __cplusplus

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

}  // namespace nox

#endif

#endif
