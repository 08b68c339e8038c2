// Fuzzing of the IPC command handler that runs in every build's test run, with no fuzzing engine: every
// corpus input is replayed, then mutations of them (fixed seed, bounded in count and time) with random
// codes, messages and lengths. Run under AddressSanitizer it also catches reads past the message.

#include <gtest/gtest.h>

#include <iterator>
#include <random>
#include <vector>

#include "cmd_handler_input.h"
#include "fuzz_replay.h"

namespace {

using fuzz_replay::Corpus;
using fuzz_replay::Input;

Corpus load_corpus() {
    return fuzz_replay::load_corpus(CMD_HANDLER_CORPUS_DIR);
}

std::string run(const Input &in) {
    return run_cmd_handler_input(in.data(), in.size());
}

TEST(CmdHandlerFuzz, CorpusReplays) {
    const auto corpus = load_corpus();
    ASSERT_GE(corpus.size(), 20u) << "corpus missing at " << CMD_HANDLER_CORPUS_DIR;
    for (const auto &c : corpus) EXPECT_EQ(run(c.second), "") << c.first;
}

// Codes the mutations prefer: the table, its neighbours and the extremes.
const int32_t kCodes[] = {0,    1,    5,    6,    12,   13,   16,   17,   18,        19,        20,
                          2000, 2001, 2002, 3000, 3001, 3002, 3003, 3004, INT32_MIN, INT32_MAX, -1};
// Characters that steer the conversions.
const char kChars[] = "0123456789 \t+-xX\0\xff";

Input mutate(const Input &seed, std::mt19937 &rng) {
    Input in = seed;
    if (in.size() < 5) in.resize(5, 0);
    auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
    switch (pick(6)) {
        case 0: {  // another code
            const int32_t code = pick(4) == 0 ? static_cast<int32_t>(rng()) : kCodes[pick(std::size(kCodes))];
            const uint32_t u = static_cast<uint32_t>(code);
            for (int i = 0; i < 4; i++) in[static_cast<size_t>(i)] = static_cast<uint8_t>(u >> (8 * i));
            break;
        }
        case 1:  // other flags
            in[4] = static_cast<uint8_t>(rng());
            break;
        case 2: {  // a new length: cut or grow with steering characters
            const size_t len = pick(4) == 0 ? pick(300) : pick(20);
            in.resize(5 + len);
            for (size_t i = 5; i < in.size(); i++)
                if (in[i] == 0 || pick(3) == 0) in[i] = static_cast<uint8_t>(kChars[pick(sizeof kChars - 1)]);
            break;
        }
        case 3:  // random bytes in the message
            for (size_t i = 5; i < in.size(); i++)
                if (pick(4) == 0) in[i] = static_cast<uint8_t>(rng());
            break;
        case 4:  // one steering character in or out
            if (in.size() > 5 && pick(2) == 0) {
                in.erase(in.begin() + static_cast<long>(5 + pick(in.size() - 5)));
            } else {
                in.insert(in.begin() + static_cast<long>(5 + pick(in.size() - 4)),
                          static_cast<uint8_t>(kChars[pick(sizeof kChars - 1)]));
            }
            break;
        default:  // everything at once
            in[4] = static_cast<uint8_t>(rng() & 7);
            in.resize(5 + pick(140));
            for (size_t i = 5; i < in.size(); i++)
                in[i] = static_cast<uint8_t>(kChars[pick(sizeof kChars - 1)]);
            break;
    }
    return in;
}

TEST(CmdHandlerFuzz, MutationsKeepTheHandlersPromises) {
    fuzz_replay::run_mutations(load_corpus(), 20261222, mutate, run);
}

}  // namespace
