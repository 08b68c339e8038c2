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

}  // namespace agent
