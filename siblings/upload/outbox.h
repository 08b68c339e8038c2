// The upload plug-in's outbox file, per OS: one line appended whole and made durable, or nothing at all.
#ifndef NOX_UPLOAD_OUTBOX_H
#define NOX_UPLOAD_OUTBOX_H

#include <stdint.h>

#include <string>

namespace outbox {

// Appends text[0..len) and '\n' to `file` in `dir` (both UTF-8; dir's parent exists), creating the folder
// and the file owner-only when missing. Answers 0 once the line is on disk, else an NOX_UPLOAD_* status
// with the OS error code in *os_error and the file as it was before the call. Callers serialise calls.
int append_line(const std::string &dir, const std::string &file, const char *text, uint32_t len,
                int *os_error);

}  // namespace outbox

#endif
