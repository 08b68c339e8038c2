// Outside Windows the agent host is only the agent: a service manager (systemd) runs it as it is, and the
// lines an operator acts on go to standard error, in journald's form when it is the journal's stream.

#include <errno.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include "operator_copy.h"
#include "service.h"
#include "wyr_runtime.h"

namespace agent {

namespace {

// The journal's form when JOURNAL_STREAM names this process's standard error: a standard error redirected
// elsewhere (a file, a terminal) keeps plain lines even where the variable was inherited.
StderrForm detect_form() {
    struct stat st;
    if (fstat(STDERR_FILENO, &st) != 0) return StderrForm::plain;
    return journal_stream_is(getenv("JOURNAL_STREAM"), static_cast<uint64_t>(st.st_dev),
                             static_cast<uint64_t>(st.st_ino))
               ? StderrForm::journal
               : StderrForm::plain;
}

StderrForm stderr_form() {
    static const StderrForm form = detect_form();
    return form;
}

// One write for the whole line, so that lines of several threads never interleave.
void write_stderr(const std::string &line) {
    size_t done = 0;
    while (done < line.size()) {
        const ssize_t n = write(STDERR_FILENO, line.data() + done, line.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        done += static_cast<size_t>(n);
    }
}

void copy_line(int severity, const char *text) {
    try {
        uint64_t held_back = 0;
        if (!copy_passes(&held_back)) return;
        std::string out;
        if (held_back > 0) out = stderr_line(stderr_form(), WYR_LOG_WARNING, held_back_text(held_back));
        out += stderr_line(stderr_form(), severity, text);
        write_stderr(out);
    } catch (...) {
        // Out of memory: the log file has the line.
    }
}

}  // namespace

int run_program(int argc, char **argv, AgentMain agent_main) {
    return agent_main(argc, argv);
}

const char *service_usage() {
    return "";
}

void service_running(const char *, const std::string &) {}

void copy_operator_lines() {
    stderr_form();
    wyr_autolog_set_copy(copy_line);
}

void tell_operator(int severity, const std::string &text) {
    write_stderr(stderr_line(stderr_form(), severity, text));
}

}  // namespace agent
