// The 64-bit atomic add the agent's C code uses on plain counters (sequence numbers and the like).

#include "wyrbase.h"

#if defined(_MSC_VER) && !defined(__clang__)
#include <intrin.h>
#endif

extern "C" uint64_t atomic_add_and_fetch_ptr(volatile uint64_t *p, uint64_t v) {
    if (p == nullptr) return 0;
#if defined(__GNUC__) || defined(__clang__)
    // GCC and Clang (MinGW-w64 included): a sequentially consistent read-modify-write.
    return __atomic_add_fetch(p, v, __ATOMIC_SEQ_CST);
#else
    return static_cast<uint64_t>(
               _InterlockedExchangeAdd64(reinterpret_cast<volatile __int64 *>(p), static_cast<__int64>(v))) +
           v;
#endif
}
