// host-state-ctl: sends one request of the host state plug-in's control channel (status, run status or a
// numbered command with its message) to the agent running under an agent root, prints the answer, and
// tells by its exit status how the request went.

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "agent_layout.h"
#include "agent_os.h"
#include "asset_collection.h"
#include "delivery.h"
#include "health.h"
#include "ipc_runtime.h"
#include "wyr_runtime.h"

namespace {

const char kHandler[] = "host_hdl";
constexpr long kDefaultTimeoutSeconds = 30;
// Large enough for command 0 (twelve collections of up to 600 s each) and still a whole int of ms.
constexpr long kMaxTimeoutSeconds = 2000000;
constexpr long kDefaultWaitSeconds = 3;
constexpr long kMaxWaitSeconds = 86400;
// The plug-in refuses messages of this many bytes or more.
constexpr size_t kPluginMessageLimit = 128;
const std::string kLogFile =
    std::string("/") + agent_layout::kPluginLogRel + "/" + agent_layout::kPluginLogName;
// The upload plug-in's delivery status, read by ctl::print_delivery.
const std::string kDeliveryFile =
    std::string("/") + agent_layout::kOutboxRel + "/" + agent_layout::kStatusName;
// The asset types a collection command names: 1 to 12 (0 runs them all).
constexpr int kLastType = E_HOST_WEB_APP;
const char kVersion[] = NOX_VERSION;

// Exit statuses; the help text lists them.
enum Exit {
    kExitAnswered = 0,
    kExitOther = 1,  // a malformed answer, an unusable root, output that could not be written
    kExitUsage = 2,
    kExitNoAgent = 3,
    kExitRefused = 4,
    kExitEndpointError = 5,
    kExitTimeout = 6
};

struct Options {
    std::string root;
    long timeout_seconds = kDefaultTimeoutSeconds;
    long wait_seconds = kDefaultWaitSeconds;
    uint32_t kind = 0;
    int32_t cmd = 0;
    std::string message;           // a command's message; always sent for commands, empty when none was given
    bool delivery = false;         // the delivery status file, no request
    bool replay_rejected = false;  // put rejected files back in front of the outbox's queue
    bool health = false;           // one verdict on the agent, from its answers and its files
    bool metrics = false;          // the same figures in Prometheus' text format
    bool json = false;             // health: the verdict as JSON
    std::vector<std::string> replay;  // their names; empty: all of them
};

void usage(FILE *to) {
    fprintf(
        to,
        "usage: host-state-ctl [OPTIONS] status\n"
        "       host-state-ctl [OPTIONS] run-status\n"
        "       host-state-ctl [OPTIONS] cmd CODE [MESSAGE]\n"
        "       host-state-ctl [OPTIONS] delivery\n"
        "       host-state-ctl [OPTIONS] replay-rejected [FILE...]\n"
        "       host-state-ctl --help | --version\n"
        "\n"
        "Sends one request to the host state plug-in of the agent running under the agent root (default:\n"
        "the folder above the one that holds this program) and prints the answer. Options may come before\n"
        "or after the request; after \"--\" every word is the request's own (a MESSAGE such as \"--wait\").\n"
        "  --root DIR          agent root of the running agent\n"
        "  --timeout SECONDS   wait at most this long for the answer (default %ld; 0: no limit)\n"
        "  --wait SECONDS      cmd: follow the plug-in's log at most this long for the command's last\n"
        "                      line (default %ld)\n"
        "\n"
        "Requests:\n"
        "  health              one screen on the agent: version, pid, uptime; the plug-in alive; the\n"
        "                      sequence store; delivery (state, queue, oldest queued, last success, last\n"
        "                      error, failing since); rejected/; each type's last collection. Exit 0\n"
        "                      healthy, 1 degraded (the problems listed last), 2 not running. --json\n"
        "                      prints the same as one JSON object\n"
        "  metrics             the figures of health in Prometheus' text format (for node_exporter's\n"
        "                      textfile collector); exit 0 whenever they were printed, also when the\n"
        "                      agent is not running (host_state_up 0)\n"
        "  status              status request; prints the answer (recv_succ), after the plug-in's\n"
        "                      warnings, if any (\"sequence store failing since ...\": the sequence\n"
        "                      file cannot be written; numbers go on, a crash may repeat them)\n"
        "  run-status          prints the plug-in's run statistics (16 blocks) and the answer; per type:\n"
        "                        run_times           fetches of the header's IP texts (HOST_IP, IP_LIST\n"
        "                                            only; collections do not count here)\n"
        "                        exec_failed         asset library calls that failed (not 'nothing found')\n"
        "                        format_msg_failed   documents that could not be made into an envelope\n"
        "                        upload_times        envelopes handed to the upload plug-in\n"
        "                        upload_failed_times of those, the ones it refused\n"
        "  delivery            prints the upload plug-in's delivery status (ROOT%s,\n"
        "                      read from disk: it shows a stopped agent's last state too) and what\n"
        "                      ROOT/var/outbox/rejected/ holds\n"
        "  replay-rejected [FILE...]\n"
        "                      moves the named files of rejected/ (default: all of them) back in front of\n"
        "                      the outbox's queue, once the receiver takes them; a running agent sends them\n"
        "                      within seconds\n"
        "  cmd CODE [MESSAGE]  numbered command; CODE is a decimal 32-bit number, MESSAGE is sent as\n"
        "                      given (an empty message without it, at most %u bytes)\n"
        "\n"
        "Command codes:\n"
        "  0     IPC_CMD_COLL_ALL            collect and upload types 1 to 12\n",
        kDefaultTimeoutSeconds, kDefaultWaitSeconds, kDeliveryFile.c_str(), WYR_IPC_MAX_MESSAGE);
    // The asset types by the asset library's names.
    for (int type = 1; type <= kLastType; type++) {
        const char *note = type == 1             ? "1 to 12: collect and upload that one type"
                           : type == E_HOST_CRON ? "(collects nothing on this platform)"
                                                 : "";
        if (*note == '\0') {
            fprintf(to, "  %-5d %s\n", type, asset_type_name(type));
        } else {
            fprintf(to, "  %-5d %-27s %s\n", type, asset_type_name(type), note);
        }
    }
    fprintf(
        to,
        "  17    IPC_CMD_PRINT_HEADER        print the host header to the log\n"
        "  18    IPC_CMD_PRINT_USER_HASH     print the user table to the log\n"
        "  19    IPC_CMD_PRINT_USERGRP_HASH  print the user group table to the log\n"
        "  2001  IPC_CMD_REALTIME_COLL       collect now; MESSAGE: the asset type number (0 to 12)\n"
        "  3001  IPC_CMD_DUMP_PROC_TYPE      log a process's type; MESSAGE: a process id\n"
        "  3002  IPC_CMD_DUMP_WEB_SITE_LIST  log the web site list\n"
        "  3003  IPC_CMD_RESET_TIMER         the next scheduler tick runs every periodic task\n"
        "The plug-in answers no command itself: the tool prints \"sent\" once the agent has taken it and\n"
        "the plug-in has run it, then the lines the command logged (from its \"recv ipc cmd\" line to its\n"
        "last line, or what came within --wait) from ROOT%s. It\n"
        "warns on standard error, and still sends, when CODE is not one of the plug-in's commands or the\n"
        "plug-in will refuse the message (128 bytes or more; for 2001 a type outside 0 to 12).\n"
        "\n"
        "Exit status: 0 answered, 1 other failure, 2 wrong arguments, 3 no agent running, 4 refused by\n"
        "the endpoint, 5 the endpoint answered an error, 6 no answer in time.\n",
        kLogFile.c_str());
}

int bad_usage(const std::string &why) {
    fprintf(stderr, "host-state-ctl: %s\n\n", why.c_str());
    usage(stderr);
    return kExitUsage;
}

// A whole decimal number, optional sign, nothing else; false when it is not one or lies outside [lo, hi].
bool parse_number(const char *s, long long lo, long long hi, long long &out) {
    const char *p = s;
    if (*p == '+' || *p == '-') p++;
    if (*p < '0' || *p > '9') return false;
    char *end = nullptr;
    errno = 0;
    const long long v = strtoll(s, &end, 10);
    if (errno != 0 || end == nullptr || *end != '\0' || v < lo || v > hi) return false;
    out = v;
    return true;
}

bool is_option(const std::string &a) {
    return a == "--root" || a == "--timeout" || a == "--wait";
}

// kExitAnswered when parsed, -1 when --help or --version was answered, else the exit status of the error
// it reported. Options come before or after the request. Before the request word a word beginning with
// "-" must be an option; after it, only words beginning with "--" are taken for options, so that a CODE or
// MESSAGE may be negative ("cmd -7", "cmd 2001 -1"); after "--" every word is the request's.
int parse(int argc, char **argv, Options &o) {
    std::vector<std::string> words;
    bool options_end = false;
    for (int i = 1; i < argc; i++) {
        const std::string a = argv[i];
        if (!options_end && a == "--") {
            options_end = true;
            continue;
        }
        const bool looks_like_option =
            !options_end && a.size() >= 2 && a[0] == '-' && (words.empty() || a[1] == '-');
        if (!looks_like_option) {
            words.push_back(a);
            continue;
        }
        if (a == "--help" || a == "-h") {
            usage(stdout);
            return -1;
        }
        if (a == "--version") {
            printf("host-state-ctl %s\n", kVersion);
            return -1;
        }
        if (a == "--json") {
            o.json = true;
            continue;
        }
        if (!is_option(a)) return bad_usage("unknown option '" + a + "'");
        if (i + 1 >= argc) return bad_usage(a + " needs a value");
        const char *v = argv[++i];
        if (a == "--root") {
            if (*v == '\0') return bad_usage("--root needs a folder");
            o.root = v;
        } else if (a == "--wait") {
            long long n = 0;
            if (!parse_number(v, 0, kMaxWaitSeconds, n) || *v == '-' || *v == '+')
                return bad_usage("--wait wants whole seconds from 0 to 86400, not '" + std::string(v) + "'");
            o.wait_seconds = static_cast<long>(n);
        } else {
            long long n = 0;
            if (!parse_number(v, 0, kMaxTimeoutSeconds, n) || *v == '-' || *v == '+')
                return bad_usage("--timeout wants whole seconds from 0 to 2000000, not '" + std::string(v) +
                                 "'");
            o.timeout_seconds = static_cast<long>(n);
        }
    }
    if (words.empty()) return bad_usage("no request given");
    if (o.json && words[0] != "health") return bad_usage("--json goes with 'health' only");
    const std::string &request = words[0];
    const size_t rest = words.size() - 1;
    if (request == "status" || request == "run-status") {
        if (rest != 0) return bad_usage("'" + request + "' takes no arguments");
        o.kind = request == "status" ? IPC_REQ_STATUS : IPC_REQ_RUN_STATUS;
        return kExitAnswered;
    }
    if (request == "health" || request == "metrics") {
        if (rest != 0) return bad_usage("'" + request + "' takes no arguments");
        o.health = request == "health";
        o.metrics = request == "metrics";
        return kExitAnswered;
    }
    if (request == "delivery") {
        if (rest != 0) return bad_usage("'delivery' takes no arguments");
        o.delivery = true;
        return kExitAnswered;
    }
    if (request == "replay-rejected") {
        o.replay_rejected = true;
        o.replay.assign(words.begin() + 1, words.end());
        return kExitAnswered;
    }
    if (request != "cmd") return bad_usage("unknown request '" + request + "'");
    if (rest < 1 || rest > 2) return bad_usage("cmd wants CODE and at most one MESSAGE");
    long long code = 0;
    if (!parse_number(words[1].c_str(), INT32_MIN, INT32_MAX, code))
        return bad_usage("CODE must be a decimal 32-bit number, not '" + words[1] + "'");
    o.kind = IPC_REQ_COMMAND;
    o.cmd = static_cast<int32_t>(code);
    if (rest == 2) {
        const std::string &msg = words[2];
        if (msg.size() > WYR_IPC_MAX_MESSAGE) {
            fprintf(stderr, "host-state-ctl: the message has %lu bytes; the endpoint takes at most %u\n",
                    static_cast<unsigned long>(msg.size()), WYR_IPC_MAX_MESSAGE);
            return kExitUsage;
        }
        o.message = msg;
    }
    return kExitAnswered;
}

// The agent root: --root, else the program's default root (agent_os.h); normalised as the agent does it,
// so that both derive the same endpoint.
int resolve_root(Options &o) {
    std::string root = o.root;
    if (root.empty()) {
        root = agent::default_root();
        if (root.empty()) {
            fprintf(stderr, "host-state-ctl: cannot tell where this program lives; pass --root DIR\n");
            return kExitOther;
        }
    } else if (!agent::is_dir(root)) {
        fprintf(stderr, "host-state-ctl: agent root '%s' is not a folder\n", root.c_str());
        return kExitUsage;
    }
    char buf[4096];
    if (wyr_set_agent_root(root.c_str()) != 0 || wyr_get_agent_root(buf, sizeof buf) != 0) {
        fprintf(stderr, "host-state-ctl: unusable agent root '%s'\n", root.c_str());
        return kExitOther;
    }
    o.root = buf;
    return kExitAnswered;
}

const char *status_name(int status) {
    switch (status) {
        case WYR_IPC_ST_BAD_REQUEST:
            return "bad request";
        case WYR_IPC_ST_TRUNCATED:
            return "request cut off";
        case WYR_IPC_ST_TIMEOUT:
            return "request did not arrive in time";
        case WYR_IPC_ST_NO_HANDLER:
            return "no such handler (is the plug-in loaded?)";
        case WYR_IPC_ST_NO_SLOT:
            return "the handler does not take this request";
        case WYR_IPC_ST_REFUSED:
            return "refused";
        case WYR_IPC_ST_BUSY:
            return "endpoint busy";
        case WYR_IPC_ST_STOPPING:
            return "agent stopping";
        default:
            return "unknown status";
    }
}

// Why a file that is there cannot be read ("permission denied"), or empty when it can be read or is not
// there at all: a request that reads a file tells the two apart.
std::string unreadable_reason(const std::string &path) {
    errno = 0;
    std::ifstream in(std::filesystem::u8path(path), std::ios::binary);
    if (in) return std::string();
    const int err = errno;
    std::error_code ec;
    if (!std::filesystem::exists(std::filesystem::u8path(path), ec) && !ec) return std::string();
    if (err == EACCES || err == EPERM || ec == std::errc::permission_denied) return "permission denied";
    return err != 0 ? strerror(err) : "it cannot be opened";
}

// ---- what a command will do, and the log lines it caused --------------------------------------------------

bool is_plugin_command(int32_t code) {
    return (code >= 0 && code <= kLastType) || code == 17 || code == 18 || code == 19 || code == 2001 ||
           (code >= 3001 && code <= 3003);
}

// The asset type a 2001 message names as the plug-in reads it (leading blanks, a sign, digits; anything
// after them is ignored), or -1 when it names none of 0 to 12.
int realtime_type(const std::string &msg) {
    const char *p = msg.c_str();
    while (*p == ' ' || (*p >= '\t' && *p <= '\r')) p++;
    const char *digits = *p == '+' || *p == '-' ? p + 1 : p;
    if (*digits < '0' || *digits > '9') return -1;
    errno = 0;
    const long long v = strtoll(p, nullptr, 10);
    return errno == 0 && v >= 0 && v <= kLastType ? static_cast<int>(v) : -1;
}

// Warns of what the plug-in will not run; the command is sent all the same.
void warn_about(const Options &o) {
    if (!is_plugin_command(o.cmd))
        fprintf(
            stderr,
            "host-state-ctl: warning: %d is not a command of the plug-in (see --help); it will do nothing\n",
            o.cmd);
    if (o.message.size() >= kPluginMessageLimit) {
        fprintf(
            stderr,
            "host-state-ctl: warning: the plug-in refuses messages of %u bytes or more (this one has %lu)\n",
            static_cast<unsigned>(kPluginMessageLimit), static_cast<unsigned long>(o.message.size()));
    } else if (o.cmd == 2001 && realtime_type(o.message) < 0) {
        fprintf(stderr,
                "host-state-ctl: warning: 2001 collects asset types 0 to 12; the plug-in will refuse '%s'\n",
                o.message.c_str());
    }
}

// How the lines of one command end: the first line holding one of `last` after the command's first line;
// for a collection, its finish line or one of its failure lines once the run of the last type has begun.
struct CommandEnd {
    std::string first;              // "recv ipc cmd CODE"
    std::vector<std::string> last;  // lines that end the command wherever they come
    std::string run_start;          // a collection's "start coll run TYPE" (empty when not a collection)
    std::vector<std::string> run_last;
};

CommandEnd command_end(const Options &o) {
    CommandEnd e;
    e.first = "recv ipc cmd " + std::to_string(o.cmd);
    e.last = {"recv msg is null", "recv ipc msg len exceed"};
    if (o.message.size() >= kPluginMessageLimit) return e;
    int type = -1;
    switch (o.cmd) {
        case 17:
            e.last.push_back("==end print qor_header");
            break;
        case 18:
            e.last.push_back("==end print user hash");
            break;
        case 19:
            e.last.push_back("==end print usergrp hash");
            break;
        case 3001:
        case 3002:
        case 3003:
            e.last.push_back("##################debug " + std::to_string(o.cmd) + " end");
            break;
        case 2001:
            for (const char *refusal : {"error msg: ", "msg strtol error", "recv error realtime task type"})
                e.last.push_back(refusal);
            type = realtime_type(o.message);
            break;
        default:
            if (o.cmd >= 0 && o.cmd <= kLastType) type = o.cmd;
            break;
    }
    if (type >= 0) {
        // The names the collections log (asset_collection.h); 0 runs 1 to 12 in turn.
        const std::string name = asset_type_name(type == 0 ? kLastType : type);
        e.run_start = "start coll run " + name;
        e.run_last = {"coll run " + name + " finish",       "assetinfo result is zero",
                      "get_assetinfo " + name + " failed!", "format_info failed!",
                      "windows not support E_HOST_CRON",    "[coll_run] params error!"};
    }
    return e;
}

bool holds_any(const std::string &line, const std::vector<std::string> &texts) {
    for (const std::string &t : texts)
        if (line.find(t) != std::string::npos) return true;
    return false;
}

// Follows the plug-in's log from `offset` (its size when the command was sent) until the command's last
// line or the deadline, and prints the command's lines: from its first line on. Lines of other work that
// the plug-in logged meanwhile are printed too when they fall in between; the log cannot tell them apart.
void follow_log(const Options &o, uint64_t offset, std::chrono::steady_clock::time_point deadline) {
    const std::string path = o.root + kLogFile;
    const CommandEnd end = command_end(o);
    std::string pending;
    bool started = false, in_run = false;
    for (;;) {
        std::string chunk;
        uint64_t size = 0;
        if (agent::read_file_part(path, offset, 1 << 20, &chunk, &size)) {
            if (size < offset) {
                offset = 0;  // rotated meanwhile: the new file holds the lines from here on
                pending.clear();
                continue;
            }
            offset += chunk.size();
            pending += chunk;
        }
        size_t nl;
        while ((nl = pending.find('\n')) != std::string::npos) {
            std::string line = pending.substr(0, nl);
            pending.erase(0, nl + 1);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            if (!started) {
                started = line.find(end.first) != std::string::npos;
                if (!started) continue;
            }
            printf("%s\n", line.c_str());
            if (!end.run_start.empty() && line.find(end.run_start) != std::string::npos) in_run = true;
            if (holds_any(line, end.last) || (in_run && holds_any(line, end.run_last))) {
                fflush(stdout);
                return;
            }
        }
        fflush(stdout);
        if (std::chrono::steady_clock::now() >= deadline) return;
        agent::sleep_ms(50);
    }
}

// Writes bytes as they came, ending with a line feed.
void print_block(const char *p, uint32_t len) {
    if (p == nullptr || len == 0) return;
    fwrite(p, 1, len, stdout);
    if (p[len - 1] != '\n') fputc('\n', stdout);
}

int print_answer(const Options &o, const wyr_ipc_answer &a) {
    print_block(a.output, a.output_len);
    if (a.text_len > 0) {
        print_block(a.text, a.text_len);
    } else if (o.kind == IPC_REQ_COMMAND) {
        // The command handler never answers itself: the endpoint's answer says only that the agent took
        // the command and the handler returned.
        fputs("sent\n", stdout);
    }
    if (a.code != 0) printf("code: %d\n", a.code);
    if (fflush(stdout) != 0 || ferror(stdout)) {
        fprintf(stderr, "host-state-ctl: cannot write the answer: %s\n", strerror(errno));
        return kExitOther;
    }
    return kExitAnswered;
}

int send(const Options &o) {
    const char *msg = nullptr;
    uint32_t len = 0;
    if (o.kind == IPC_REQ_COMMAND) {
        // Never null for a command: the plug-in runs no command on a null message.
        msg = o.message.c_str();
        len = static_cast<uint32_t>(o.message.size());
    }
    const int timeout_ms = static_cast<int>(o.timeout_seconds * 1000);
    uint64_t log_offset = 0;
    const auto sent_at = std::chrono::steady_clock::now();
    if (o.kind == IPC_REQ_COMMAND) {
        warn_about(o);
        std::string none;
        if (!agent::read_file_part(o.root + kLogFile, UINT64_MAX, 0, &none, &log_offset)) {
            log_offset = 0;
            const std::string why = unreadable_reason(o.root + kLogFile);
            if (!why.empty())
                fprintf(stderr,
                        "host-state-ctl: warning: cannot read %s%s: %s; the command's lines are not shown\n",
                        o.root.c_str(), kLogFile.c_str(), why.c_str());
        }
    }
    wyr_ipc_answer a{};
    const int r = wyr_ipc_call(o.root.c_str(), kHandler, o.kind, o.cmd, msg, len, timeout_ms, &a);
    int rc = kExitOther;
    switch (r) {
        case 0:
            if (a.status == WYR_IPC_ST_ANSWERED) {
                rc = print_answer(o, a);
                if (rc == kExitAnswered && o.kind == IPC_REQ_COMMAND)
                    follow_log(o, log_offset, sent_at + std::chrono::seconds(o.wait_seconds));
            } else {
                fprintf(stderr, "host-state-ctl: the agent's endpoint answered status %d (%s): %.*s\n",
                        a.status, status_name(a.status), static_cast<int>(a.text_len),
                        a.text != nullptr ? a.text : "");
                rc = kExitEndpointError;
            }
            break;
        case -2:
            fprintf(stderr, "host-state-ctl: no agent is running under '%s'\n", o.root.c_str());
            rc = kExitNoAgent;
            break;
        case -3:
            if (a.text_len > 0) {
                fprintf(stderr, "host-state-ctl: the agent's endpoint refused the request: %.*s\n",
                        static_cast<int>(a.text_len), a.text);
            } else {
                fprintf(stderr,
                        "host-state-ctl: the agent's endpoint under '%s' refused the request (it admits only "
                        "the agent's own user)\n",
                        o.root.c_str());
            }
            rc = kExitRefused;
            break;
        case -4:
            fprintf(stderr, "host-state-ctl: no answer within %ld s (see --timeout)\n", o.timeout_seconds);
            rc = kExitTimeout;
            break;
        case -5:
            fprintf(stderr, "host-state-ctl: the agent sent a malformed or cut-off answer\n");
            break;
        default:
            fprintf(stderr, "host-state-ctl: cannot address the agent's endpoint under '%s' (%d)\n",
                    o.root.c_str(), r);
            break;
    }
    wyr_ipc_answer_free(&a);
    return rc;
}

// health and metrics: each request to the agent waits at most --timeout, and 10 s by default.
int health(const Options &o) {
    constexpr long kHealthTimeoutSeconds = 10;
    const long t = o.timeout_seconds == kDefaultTimeoutSeconds ? kHealthTimeoutSeconds : o.timeout_seconds;
    const int timeout_ms = t == 0 ? 0 : static_cast<int>(t * 1000);
    const nox::json_ptr doc = ctl::assess_health(ctl::gather_health(o.root, timeout_ms));
    if (!doc) {
        fprintf(stderr, "host-state-ctl: out of memory\n");
        return kExitOther;
    }
    std::string text;
    if (o.metrics) {
        text = ctl::health_metrics(doc.get());
    } else if (o.json) {
        char *p = cJSON_Print(doc.get());
        if (p == nullptr) return kExitOther;
        text = std::string(p) + "\n";
        cJSON_free(p);
    } else {
        text = ctl::health_screen(doc.get());
    }
    fwrite(text.data(), 1, text.size(), stdout);
    if (fflush(stdout) != 0 || ferror(stdout)) {
        fprintf(stderr, "host-state-ctl: cannot write the answer: %s\n", strerror(errno));
        return kExitOther;
    }
    if (o.metrics) return kExitAnswered;
    const cJSON *exit = cJSON_GetObjectItemCaseSensitive(doc.get(), "exit");
    return cJSON_IsNumber(exit) ? static_cast<int>(exit->valuedouble) : kExitOther;
}

}  // namespace

int main(int argc, char **argv) {
    Options opt;
    const int parsed = parse(argc, argv, opt);
    if (parsed < 0) return kExitAnswered;
    if (parsed != kExitAnswered) return parsed;
    const int resolved = resolve_root(opt);
    if (resolved != kExitAnswered) return resolved;
    if (opt.delivery) {
        // A status file that is there but may not be read is not one that was never written.
        const std::string why = unreadable_reason(opt.root + kDeliveryFile);
        if (!why.empty()) {
            fprintf(stderr, "host-state-ctl: cannot read %s%s: %s\n", opt.root.c_str(), kDeliveryFile.c_str(),
                    why.c_str());
            return kExitOther;
        }
        return ctl::print_delivery(opt.root);
    }
    if (opt.replay_rejected) return ctl::replay_rejected(opt.root, opt.replay);
    if (opt.health || opt.metrics) return health(opt);
    return send(opt);
}
