/* The pieces of the Windows transport that have a rule of their own: how an agent root becomes a pipe
 * name, and which users may talk to the agent. Kept apart so that the tests can hold them to the rules
 * with inputs the running system cannot produce (another user's SID). */
#ifndef WYR_IPC_TRANSPORT_WINDOWS_H
#define WYR_IPC_TRANSPORT_WINDOWS_H

#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

namespace wyr_ipc {
namespace win {

// FNV-1a, 64 bits.
uint64_t fnv1a64(const std::string &bytes);

// The root as the pipe name is derived from it, in UTF-8: absolute, backslashes, no "\\?\" prefix, no
// trailing separator (but "c:\"), lower case. Empty when root is not valid UTF-8 or has no full path.
std::string normalized_root(const std::string &root);

// "\\.\pipe\nox-agent-" and 16 lower-case hex digits of fnv1a64(normalized_root(root)); empty when the
// root cannot be normalised.
std::string pipe_name(const std::string &root);

// Whether a peer running as user `peer` may talk to an agent running as `own`: the same user, or the
// system (S-1-5-18). When not, *refusal holds the answer text, which names the peer's SID.
bool peer_sid_allowed(PSID peer, PSID own, std::string *refusal);

// The user SID of a process's or this process's token, as a copy (empty on failure; GetLastError says why).
std::vector<unsigned char> process_user_sid(DWORD pid);
std::vector<unsigned char> own_user_sid();

// UTF-8 to UTF-16; false for text that is not valid UTF-8.
bool to_wide(const std::string &s, std::wstring *out);
std::string to_utf8(const std::wstring &s);

}  // namespace win
}  // namespace wyr_ipc

#endif
