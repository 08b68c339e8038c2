// How the agent host shows the lines an operator acts on where operators look: on standard error as plain
// "host-state-agent: ..." lines, or in journald's form ("<3>host-state-agent: ...") when standard error is
// the journal's stream, and in the Event Log when the agent runs as a Windows service. The base library
// picks the lines (wyr_autolog_set_copy); this part only shapes them, the same on every OS.
#pragma once

#include <stdint.h>

#include <string>

namespace agent {

// The form of a line on standard error.
enum class StderrForm { plain, journal };

// The Event Log's kind of entry for a line.
enum class EventKind { error, warning, information };

// journald's priority of a log severity, as sd-daemon(3) prefixes it: crit 2, err 3, warning 4, info 6,
// debug 7 (6 for any other number).
int journal_priority(int severity);

// One line for standard error, ending in a line end: "host-state-agent: TEXT" after "<N>" in the journal's
// form.
std::string stderr_line(StderrForm form, int severity, const std::string &text);

// Whether JOURNAL_STREAM ("DEVICE:INODE" in decimal, as systemd sets it for a service whose standard
// error goes to the journal) names the stream with this device and inode. Null, empty or malformed: no.
bool journal_stream_is(const char *journal_stream, uint64_t dev, uint64_t ino);

// The Event Log's kind for a log severity: crit and err are errors, a warning a warning.
EventKind event_kind(int severity);

// Keeps a flood of operator lines (a local client sending refused commands in a loop) off standard error
// and the journal: `burst` lines pass at once, then one each `refill_ms`; the lines held back are counted,
// and the next line that passes is preceded by one that says how many (held_back_line). Times are a
// monotonic clock's milliseconds, given by the caller. Not thread-safe: the caller serialises.
class CopyGuard {
  public:
    CopyGuard(int burst, int64_t refill_ms) : burst_(burst), refill_ms_(refill_ms), tokens_(burst) {}
    // Whether a line at now_ms passes; when it does, *held_back is how many were held back before it.
    bool admit(int64_t now_ms, uint64_t *held_back);

  private:
    int burst_;
    int64_t refill_ms_;
    int tokens_;
    int64_t last_refill_ms_ = -1;
    uint64_t held_back_ = 0;
};

// The guard of this process's copy: 20 lines at once, then one each 3 s. True when a line passes now, with
// *held_back the count of those held back before it.
constexpr int kCopyBurst = 20;
constexpr int64_t kCopyRefillMs = 3000;
bool copy_passes(uint64_t *held_back);

// "N operator lines not shown here (the log has them)", the text of the line before the next that passes.
std::string held_back_text(uint64_t count);

}  // namespace agent
