/* Who may talk to the agent over its pipe on Windows, and the security that keeps everyone else out: the
 * users of tokens, the peer rule (the agent's own user or SYSTEM), the protected DACLs of the pipe and of
 * ROOT\var\run, and the client's check of the process that serves a pipe. Kept apart so that the tests can
 * hold the rule to inputs the running system cannot produce (another user's SID). */
#ifndef WYR_IPC_PIPE_SECURITY_WINDOWS_H
#define WYR_IPC_PIPE_SECURITY_WINDOWS_H

#include <windows.h>

#include <string>
#include <vector>

namespace wyr_ipc {
namespace win {

// Whether a peer running as user `peer` may talk to an agent running as `own`: the same user, or the
// system (S-1-5-18). When not, *refusal holds the answer text, which names the peer's SID.
bool peer_sid_allowed(PSID peer, PSID own, std::string *refusal);

// The user SID of a process's or this process's token, as a copy (empty on failure; GetLastError says why).
std::vector<unsigned char> process_user_sid(DWORD pid);
std::vector<unsigned char> own_user_sid();

// A SID in its text form ("S-1-5-18"), or "(unknown)".
std::string sid_text(PSID sid);

// The pipe's security descriptor: full access for SYSTEM and, unless the agent runs as SYSTEM itself, for
// `own`; protected, so nothing is inherited. Null on failure; released with LocalFree.
PSECURITY_DESCRIPTOR pipe_security(PSID own);

// Creates the folder `dir` (and its parents) and leaves it open to `own` and SYSTEM only, like the POSIX
// folder's 0700; a folder that was there before is narrowed, a reparse point in its place refused. 0, or
// -1 with the reason logged.
int make_private_dir(const std::string &dir, PSID own);

// Whether the process at the server end of a client's pipe runs as this user or as SYSTEM: anyone may
// create a pipe of a free name, so a pipe found under the agent's name proves nothing by itself.
bool pipe_server_allowed(HANDLE pipe);

// Whether the process at the client end of a server's pipe may talk to this agent; when not, *refusal
// holds the answer text.
bool pipe_client_allowed(HANDLE pipe, std::string *refusal);

}  // namespace win
}  // namespace wyr_ipc

#endif
