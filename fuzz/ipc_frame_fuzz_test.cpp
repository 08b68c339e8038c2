// Fuzzing of the IPC endpoint's request assembly that runs in every build's test run, with no fuzzing
// engine: every corpus input is replayed, then mutations of them (fixed seed, bounded in count and time)
// that aim at the header's fields, the message's length and how the bytes are cut into reads. Run under
// AddressSanitizer it also catches reads and writes past the header or the message.

#include <gtest/gtest.h>

#include <array>
#include <iterator>
#include <random>
#include <vector>

#include "fuzz_replay.h"
#include "ipc_frame_input.h"
#include "ipc_runtime.h"

namespace {

using fuzz_replay::Corpus;
using fuzz_replay::Input;

Corpus load_corpus() {
    return fuzz_replay::load_corpus(IPC_FRAME_CORPUS_DIR);
}

TEST(IpcFrameFuzz, CorpusReplays) {
    const auto corpus = load_corpus();
    ASSERT_GE(corpus.size(), 15u) << "corpus missing at " << IPC_FRAME_CORPUS_DIR;
    for (const auto &c : corpus)
        EXPECT_EQ(run_ipc_frame_input(c.second.data(), c.second.size()), "") << c.first;
}

// Byte offsets of the header's fields in the stream (after the byte that chooses the reads).
constexpr size_t kMagic = 1, kVersion = 5, kReserved = 7, kKind = 9, kFlags = 17, kLen = 21, kName = 25;
constexpr size_t kHeaderEnd = 1 + WYR_IPC_REQUEST_HEADER_SIZE;

const uint32_t kLengths[] = {0,
                             1,
                             2,
                             127,
                             128,
                             4096,
                             WYR_IPC_MAX_MESSAGE - 1,
                             WYR_IPC_MAX_MESSAGE,
                             WYR_IPC_MAX_MESSAGE + 1,
                             0x7fffffffu,
                             0x80000000u,
                             0xffffffffu};
const uint32_t kKinds[] = {0, 1, 2, 3, 4, 5, 8, 0xffffffffu};

void put32(Input *in, size_t off, uint32_t v) {
    if (in->size() < off + 4) in->resize(off + 4, 0);
    for (int i = 0; i < 4; ++i) (*in)[off + static_cast<size_t>(i)] = static_cast<uint8_t>(v >> (8 * i));
}

Input mutate(const Input &seed, std::mt19937 &rng) {
    Input in = seed;
    auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
    switch (pick(9)) {
        case 0:  // another way of cutting the reads
            if (in.empty()) in.push_back(0);
            in[0] = static_cast<uint8_t>(rng());
            break;
        case 1:  // the message's length, near the limits, and bytes to go with it or not
            put32(&in, kLen, kLengths[pick(std::size(kLengths))]);
            if (pick(2) == 0) in[kFlags] ^= 1;
            if (pick(2) == 0) in.resize(kHeaderEnd + pick(300), static_cast<uint8_t>('m'));
            break;
        case 2:  // another kind or flags
            put32(&in, pick(2) == 0 ? kKind : kFlags,
                  pick(3) == 0 ? static_cast<uint32_t>(rng()) : kKinds[pick(std::size(kKinds))]);
            break;
        case 3:  // magic, version or reserved off by a bit
            if (in.size() < kHeaderEnd) in.resize(kHeaderEnd, 0);
            in[(std::array<size_t, 3>{kMagic, kVersion, kReserved})[pick(3)] + pick(2)] ^=
                static_cast<uint8_t>(1u << pick(8));
            break;
        case 4:  // the handler name: empty, unterminated, bytes outside printable ASCII
            if (in.size() < kHeaderEnd) in.resize(kHeaderEnd, 0);
            for (size_t i = kName; i < kHeaderEnd; ++i)
                if (pick(3) == 0) in[i] = static_cast<uint8_t>(pick(2) == 0 ? 0 : rng());
            break;
        case 5:  // cut short or grown
            in.resize(pick(4) == 0 ? pick(kHeaderEnd + 1) : in.size() + pick(64),
                      static_cast<uint8_t>(rng()));
            break;
        case 6:  // random bytes anywhere
            for (size_t i = 0; i < in.size(); ++i)
                if (pick(16) == 0) in[i] = static_cast<uint8_t>(rng());
            break;
        case 7:  // a byte in or out
            if (!in.empty() && pick(2) == 0) {
                in.erase(in.begin() + static_cast<long>(pick(in.size())));
            } else {
                in.insert(in.begin() + static_cast<long>(pick(in.size() + 1)), static_cast<uint8_t>(rng()));
            }
            break;
        default: {  // a whole valid request with a random message, for the assembly's good path
            in.assign(kHeaderEnd, 0);
            in[0] = static_cast<uint8_t>(rng());
            put32(&in, kMagic, WYR_IPC_REQUEST_MAGIC);
            in[kVersion] = WYR_IPC_VERSION;
            put32(&in, kKind, kKinds[1 + pick(4)]);
            const uint32_t len =
                static_cast<uint32_t>(pick(4) == 0 ? pick(WYR_IPC_MAX_MESSAGE + 1) : pick(200));
            put32(&in, kFlags, 1);
            put32(&in, kLen, len);
            for (size_t i = 0; i < 1 + pick(WYR_IPC_NAME_SIZE - 1); ++i)
                in[kName + i] = static_cast<uint8_t>('a' + pick(26));
            for (uint32_t i = 0; i < len; ++i) in.push_back(static_cast<uint8_t>(rng()));
            break;
        }
    }
    return in;
}

TEST(IpcFrameFuzz, MutationsKeepTheAssemblysPromises) {
    fuzz_replay::run_mutations(load_corpus(), 20261225, mutate,
                               [](const Input &in) { return run_ipc_frame_input(in.data(), in.size()); });
}

}  // namespace
