// Runs one fuzz input through the endpoint's request assembly and compares it with what the documented
// layout calls for. Reads and writes past a buffer are AddressSanitizer's to find.

#include "ipc_frame_input.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <vector>

#include "ipc_io_thread.h"
#include "ipc_wire.h"
#include "wyrbase.h"

namespace {

using wyr_ipc::Intake;

// The parser's log lines, kept here instead of in a log file.
std::vector<std::string> g_lines;

// What one pass over the stream left behind. run_ipc_frame_input compares two passes field by
// field, except for reads, which naturally differs with the cutting.
struct Outcome {
    Intake::State state = Intake::State::reading;
    size_t taken = 0;  // bytes of the stream the parser took
    size_t reads = 0;
    std::string header;   // the decoded header's fields, when the header was whole
    std::string message;  // the kept message including its terminating zero
    std::string refusal;
};

// Turns the header into one string so that two passes can be compared with a single !=. The name
// goes in at its full size, so bytes after a zero in it count too.
std::string fields(const wyr_ipc::RequestHeader &h) {
    char buf[160];
    std::snprintf(buf, sizeof buf, "%08x/%u/%u/%u/%d/%u/%u/", static_cast<unsigned>(h.magic),
                  static_cast<unsigned>(h.version), static_cast<unsigned>(h.reserved),
                  static_cast<unsigned>(h.kind), static_cast<int>(h.cmd), static_cast<unsigned>(h.flags),
                  static_cast<unsigned>(h.msg_len));
    return buf + std::string(h.name, sizeof h.name);
}

// Feeds the stream as reads of the sizes `cut` gives (never more than the parser asks for), until the
// request is whole or refused or the stream ends.
template <typename Cut>
Outcome assemble(const uint8_t *s, size_t n, Cut &&cut, std::string *fault) {
    // Each round asks the parser how much it wants, copies at most that much to next(), then
    // reports it through arrived(), which gives the new state. The loop ends at complete or bad,
    // so bytes behind the request stay untaken and show up as taken < n.
    Outcome o;
    Intake in;
    while (in.state() == Intake::State::reading && o.taken < n) {
        const size_t missing = in.missing();
        // With nothing missing k would stay 0, and the loop would never end.
        if (missing == 0) {
            *fault = "the parser reads and wants no byte";
            return o;
        }
        size_t k = cut(missing);
        // A cut of 0 means all that is wanted. With 100 missing, a cut of 64 and 10 bytes left in
        // the stream, k becomes 10; it is at least 1 here, so every round advances.
        if (k == 0 || k > missing) k = missing;
        if (k > n - o.taken) k = n - o.taken;
        std::memcpy(in.next(), s + o.taken, k);
        o.taken += k;
        ++o.reads;
        o.state = in.arrived(k);
    }
    o.state = in.state();
    // The loop may have stopped because the stream ran out, before its own check could see this
    // state.
    if (o.state == Intake::State::reading && in.missing() == 0) *fault = "reading with nothing missing";
    if (o.taken >= WYR_IPC_REQUEST_HEADER_SIZE) o.header = fields(in.header());
    if (o.state == Intake::State::complete) o.message.assign(in.message()->data(), in.message()->size());
    if (o.state == Intake::State::bad) o.refusal = in.refusal();
    return o;
}

uint32_t le32(const uint8_t *p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

// What the documented layout says of the stream: the outcome, the bytes taken, the message, the refusal.
std::string check_against_layout(const uint8_t *s, size_t n, const Outcome &o, size_t log_lines) {
    const size_t hs = WYR_IPC_REQUEST_HEADER_SIZE;
    if (n < hs) {
        if (o.state != Intake::State::reading || o.taken != n)
            return "a cut-off header did not wait for more";
        return log_lines == 0 ? "" : "a cut-off header was logged";
    }
    const wyr_ipc::RequestHeader h = wyr_ipc::decode_request(s);
    unsigned char again[WYR_IPC_REQUEST_HEADER_SIZE];
    wyr_ipc::encode_request(h, again);
    if (std::memcmp(again, s, hs) != 0) return "the header does not encode back to its bytes";
    // The round trip above cannot notice two fields swapped alike in decoding and encoding, so
    // these two are also read straight from their offsets.
    if (h.msg_len != le32(s + 20) || h.kind != le32(s + 8))
        return "a header field decoded from the wrong bytes";

    std::string why;
    if (wyr_ipc::check_request(h, &why) != WYR_IPC_ST_ANSWERED) {
        // Taking exactly hs bytes shows that no message byte was consumed before the refusal.
        if (o.state != Intake::State::bad || o.taken != hs)
            return "a bad header (" + why + ") was not refused";
        const std::string r = o.refusal;
        wyr_ipc::AnswerHeader a;
        if (r.size() >= WYR_IPC_ANSWER_HEADER_SIZE)
            a = wyr_ipc::decode_answer(reinterpret_cast<const unsigned char *>(r.data()));
        // The size comparison must stay first: for a refusal shorter than an answer header, a was
        // never decoded, and the || stops before reading it.
        if (r.size() != WYR_IPC_ANSWER_HEADER_SIZE + why.size() || a.magic != WYR_IPC_ANSWER_MAGIC ||
            a.version != WYR_IPC_VERSION || a.status != WYR_IPC_ST_BAD_REQUEST || a.code != 0 ||
            a.req_id != 0 || a.output_len != 0 || a.text_len != why.size() ||
            r.compare(WYR_IPC_ANSWER_HEADER_SIZE, why.size(), why) != 0)
            return "the refusal is not the answer frame for \"" + why + "\"";
        // g_lines still holds the lines of the first pass here; the caller clears it only after
        // this check.
        if (log_lines != 1 || g_lines[0] != "ipc request rejected: " + why)
            return "the refusal was not logged once";
        return "";
    }
    if (log_lines != 0) return "a good header was logged";
    if (h.msg_len > WYR_IPC_MAX_MESSAGE) return "a message over the limit passed the checks";
    const bool has_msg = (h.flags & WYR_IPC_FLAG_MESSAGE) != 0;
    // Without the message flag the request ends at the header, whatever msg_len says.
    const size_t whole = hs + (has_msg ? h.msg_len : 0);
    if (n < whole) {
        if (o.state != Intake::State::reading || o.taken != n)
            return "a cut-off message did not wait for more";
        return "";
    }
    if (o.state != Intake::State::complete || o.taken != whole)
        return "a whole request was not complete at its end";
    if (!has_msg) return o.message.empty() ? "" : "a request without a message kept one";
    // A message of 200 bytes is kept as 201, and an empty one as a single zero.
    if (o.message.size() != h.msg_len + 1u || o.message.back() != '\0' ||
        std::memcmp(o.message.data(), s + hs, h.msg_len) != 0)
        return "the message was not kept exactly, with its terminating zero";
    return "";
}

}  // namespace

// Stands in for the logger under its C name. Lines are cut at 1023 characters.
extern "C" void error_output(int, const char *, int, const char *fmt, ...) {
    char line[1024];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(line, sizeof line, fmt, ap);
    va_end(ap);
    g_lines.emplace_back(line);
}

std::string run_ipc_frame_input(const uint8_t *data, size_t size) {
    const uint8_t seed = size > 0 ? data[0] : 0;
    const uint8_t *s = size > 0 ? data + 1 : data;
    const size_t n = size > 0 ? size - 1 : 0;
    std::string fault;

    g_lines.clear();
    // The read sizes depend on the seed alone, so a fault can be replayed. Seed 1 starts x at
    // 2654435762, and the first cut is 32 bytes.
    uint32_t x = seed * 2654435761u + 1u;
    const Outcome cut = assemble(
        s, n,
        [&](size_t) {
            if (seed == 0) return size_t{0};
            x = x * 1103515245u + 12345u;
            return static_cast<size_t>((x >> 16) % 64 + 1);
        },
        &fault);
    if (!fault.empty()) return fault;
    const size_t log_lines = g_lines.size();
    const std::string against = check_against_layout(s, n, cut, log_lines);
    if (!against.empty()) return against;

    // However the bytes come, the outcome is the same.
    g_lines.clear();
    // Single bytes put a read boundary at every position, including inside header fields and
    // between header and message.
    const Outcome bytewise = assemble(
        s, n, [](size_t) { return size_t{1}; }, &fault);
    if (!fault.empty()) return fault;
    if (bytewise.state != cut.state || bytewise.taken != cut.taken || bytewise.header != cut.header ||
        bytewise.message != cut.message || bytewise.refusal != cut.refusal || g_lines.size() != log_lines)
        return "the outcome depends on how the bytes were cut into reads";
    // Seed 0 grants each request in full, so a third read means missing() asked for less than the
    // rest of the header or message.
    if (seed == 0 && cut.reads > 2) return "more reads than the header and the message";
    g_lines.clear();
    return "";
}
