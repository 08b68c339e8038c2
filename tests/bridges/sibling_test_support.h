// Data the sibling tests share: envelope lines that check themselves, and a digest too long to recompute
// by hand.
#ifndef SIBLING_TEST_SUPPORT_H
#define SIBLING_TEST_SUPPORT_H

#include <cstdio>
#include <string>

#include "wyrbase.h"

namespace sibt {

// MD5 of 3 MiB + 7 bytes of 'a' (crosses the plug-in's 1 MiB reads), as md5sum computes it.
constexpr const char *kMd5ThreeMiBPlus7a = "0f1e73b266306a333f55a71e1fbf5c47";

// A JSON-ish line of thread t's i-th envelope: its length runs from a few bytes to about 200 KiB, and its
// body repeats one letter, so a torn or mixed line is seen at once.
inline std::string envelope_line(int t, int i) {
    const size_t body = (static_cast<size_t>(i) * 7919u + static_cast<size_t>(t) * 104729u) % 200000u;
    return "{\"t\":" + std::to_string(t) + ",\"i\":" + std::to_string(i) + ",\"n\":" + std::to_string(body) +
           ",\"b\":\"" + std::string(body, static_cast<char>('a' + (t + i) % 26)) + "\"}";
}

inline bool parse_envelope_line(const std::string &line, int *t, int *i) {
    if (std::sscanf(line.c_str(), "{\"t\":%d,\"i\":%d,", t, i) != 2) return false;
    return line == envelope_line(*t, *i);
}

// A sibling opened from ROOT/bin for the length of a test.
class Loaded {
  public:
    explicit Loaded(const char *module) : h_(dll_open(module)) {}
    ~Loaded() {
        if (h_ != nullptr) dll_close(h_);
    }
    Loaded(const Loaded &) = delete;
    Loaded &operator=(const Loaded &) = delete;

    bool ok() const { return h_ != nullptr; }
    template <typename Fn>
    Fn fn(const char *symbol) const {
        return reinterpret_cast<Fn>(dll_get_addr(h_, symbol));
    }

  private:
    void *h_;
};

}  // namespace sibt

#endif
