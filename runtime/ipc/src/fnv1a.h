/* FNV-1a, in the two widths the endpoint derives names from: 32 bits for the host id's fallback, 64 bits
 * for the Windows pipe name. Both are stored or seen by peers, so the constants are the published ones. */
#ifndef WYR_IPC_FNV1A_H
#define WYR_IPC_FNV1A_H

#include <cstdint>
#include <string>

namespace wyr_ipc {

template <typename Word, Word kBasis, Word kPrime>
Word fnv1a(const std::string &bytes) {
    Word h = kBasis;
    for (unsigned char c : bytes) {
        h ^= c;
        h *= kPrime;
    }
    return h;
}

inline uint32_t fnv1a32(const std::string &bytes) {
    return fnv1a<uint32_t, 2166136261u, 16777619u>(bytes);
}

inline uint64_t fnv1a64(const std::string &bytes) {
    return fnv1a<uint64_t, 14695981039346656037ull, 1099511628211ull>(bytes);
}

}  // namespace wyr_ipc

#endif
