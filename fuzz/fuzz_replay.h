// What the replaying fuzz tests share: a corpus folder read in name order, inputs shown as hex, and the
// bounded mutation run (fixed seed, at most 50,000 inputs or 2 s).
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace fuzz_replay {

using Input = std::vector<uint8_t>;
using Corpus = std::vector<std::pair<std::string, Input>>;

// Every file of DIR, as (name, bytes), sorted by name.
inline Corpus load_corpus(const char *dir) {
    Corpus out;
    for (const auto &entry : std::filesystem::directory_iterator(dir)) {
        if (!entry.is_regular_file()) continue;
        std::ifstream f(entry.path(), std::ios::binary);
        out.emplace_back(entry.path().filename().string(),
                         Input(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()));
    }
    std::sort(out.begin(), out.end());
    return out;
}

// The first 512 bytes of an input in hex, "..." after them when there are more.
inline std::string hex(const Input &in) {
    constexpr size_t kShown = 512;
    std::string h;
    for (size_t i = 0; i < in.size() && i < kShown; i++)
        h += "0123456789abcdef"[in[i] >> 4], h += "0123456789abcdef"[in[i] & 15];
    if (in.size() > kShown) h += "...";
    return h;
}

// Mutations of the corpus: mostly MUTATE(last input, rng), every eighth from a corpus input again. RUN gives
// a fault's text ("" when the input kept every promise); the first fault fails the test with its input.
template <class Mutate, class Run>
void run_mutations(const Corpus &corpus, uint32_t seed, Mutate mutate, Run run) {
    ASSERT_FALSE(corpus.empty());
    std::mt19937 rng(seed);
    constexpr int kMaxRuns = 50000;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    int runs = 0;
    Input in = corpus[0].second;
    for (; runs < kMaxRuns && std::chrono::steady_clock::now() < deadline; runs++) {
        if (runs % 8 == 0) in = corpus[rng() % corpus.size()].second;
        in = mutate(in, rng);
        const std::string fault = run(in);
        if (!fault.empty()) FAIL() << fault << " for input " << hex(in);
    }
    EXPECT_GT(runs, 100);
    testing::Test::RecordProperty("runs", runs);
}

}  // namespace fuzz_replay
