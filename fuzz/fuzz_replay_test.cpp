// The replaying test of every nox_fuzz() program, with no fuzzing engine: each corpus input is run through
// the program's fuzz_one. In the sanitizer build (FUZZ_MUTATIONS) mutations of the corpus follow, bounded
// in count and time with a fixed seed: bytes flipped, put in, taken out or repeated, and pieces of another
// input spliced in (which, for inputs of several files, trades whole files and include lines).
#include <gtest/gtest.h>

#include <random>

#include "fuzz_program.h"
#include "fuzz_replay.h"

// Each program's own: where its corpus lies and the seed of its mutations (written by CMake, nox_fuzz()).
extern const char *const fuzz_replay_corpus_dir;
extern const unsigned fuzz_replay_seed;

namespace {

using fuzz_replay::Corpus;
using fuzz_replay::Input;

TEST(Fuzz, CorpusReplays) {
    const Corpus corpus = fuzz_replay::load_corpus(fuzz_replay_corpus_dir);
    ASSERT_GE(corpus.size(), 3u) << "corpus missing at " << fuzz_replay_corpus_dir;
    for (const auto &c : corpus) EXPECT_EQ(fuzz_one(c.second.data(), c.second.size()), "") << c.first;
}

#ifdef FUZZ_MUTATIONS
Input mutate(const Corpus &corpus, const Input &seed, std::mt19937 &rng) {
    Input in = seed;
    auto pick = [&](size_t n) { return n == 0 ? size_t{0} : static_cast<size_t>(rng() % n); };
    static const char *const kBytes[] = {"\n",
                                         "=== ",
                                         " ",
                                         "\t",
                                         "\\",
                                         "\"",
                                         "'",
                                         "{",
                                         "}",
                                         ";",
                                         "#",
                                         ":",
                                         "=",
                                         "/",
                                         "..",
                                         "*",
                                         "\0",
                                         "\xff",
                                         "\xc3",
                                         "0",
                                         "-1",
                                         "4294967296",
                                         "18446744073709551616",
                                         "include ",
                                         "Include "};
    switch (pick(7)) {
        case 0:  // bytes flipped
            for (int i = 0, n = 1 + static_cast<int>(pick(4)); i < n && !in.empty(); ++i)
                in[pick(in.size())] ^= static_cast<uint8_t>(1u << pick(8));
            break;
        case 1: {  // a token put in
            const char *t = kBytes[pick(std::size(kBytes))];
            const size_t len = t[0] == '\0' ? 1 : std::char_traits<char>::length(t);
            in.insert(in.begin() + static_cast<long>(pick(in.size() + 1)), t, t + len);
            break;
        }
        case 2:  // a stretch taken out
            if (!in.empty()) {
                const size_t at = pick(in.size());
                const size_t n = 1 + pick(std::min<size_t>(in.size() - at, 64));
                in.erase(in.begin() + static_cast<long>(at), in.begin() + static_cast<long>(at + n));
            }
            break;
        case 3:  // a stretch repeated
            if (!in.empty() && in.size() < 65536) {
                const size_t at = pick(in.size());
                const size_t n = 1 + pick(std::min<size_t>(in.size() - at, 256));
                const Input piece(in.begin() + static_cast<long>(at), in.begin() + static_cast<long>(at + n));
                for (size_t k = 0, times = 1 + pick(8); k < times; ++k)
                    in.insert(in.begin() + static_cast<long>(at), piece.begin(), piece.end());
            }
            break;
        case 4: {  // a piece of another input spliced in
            const Input &other = corpus[pick(corpus.size())].second;
            if (!other.empty()) {
                const size_t at = pick(other.size());
                const size_t n = 1 + pick(std::min<size_t>(other.size() - at, 512));
                in.insert(in.begin() + static_cast<long>(pick(in.size() + 1)),
                          other.begin() + static_cast<long>(at), other.begin() + static_cast<long>(at + n));
            }
            break;
        }
        case 5:  // a random byte anywhere
            if (!in.empty()) in[pick(in.size())] = static_cast<uint8_t>(rng());
            break;
        default:  // cut short
            in.resize(pick(in.size() + 1));
            break;
    }
    return in;
}

TEST(Fuzz, MutationsKeepTheParsersPromises) {
    const Corpus corpus = fuzz_replay::load_corpus(fuzz_replay_corpus_dir);
    fuzz_replay::run_mutations(
        corpus, fuzz_replay_seed, [&](const Input &in, std::mt19937 &rng) { return mutate(corpus, in, rng); },
        [](const Input &in) { return fuzz_one(in.data(), in.size()); });
}
#endif

}  // namespace
