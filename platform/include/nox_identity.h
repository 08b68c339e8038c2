/* Who the agent is and whom it trusts, on every OS: its own account (POSIX: the effective uid; Windows: the
 * user SID of its token), an account in its text form, and the three trust rules below, each written once
 * and held by every check that needs it (the folder walk below the root, the secret settings files, the
 * IPC endpoint). POSIX reads the rules through owners and mode bits, Windows through SIDs and DACLs, so
 * that the same rule says the same thing on both. */
#ifndef NOX_IDENTITY_H
#define NOX_IDENTITY_H

#include <string>
#include <vector>

namespace nox {

// The trust rules. Each names who, besides the agent's own account, is trusted for one use.
enum class Trust {
    // What may own the agent root and the folders below it, or write in them (and own a link below the
    // root and every folder on the way to its target): root and the agent's user (POSIX); SYSTEM,
    // Administrators, TrustedInstaller (which owns the system's own folders) and the agent's account
    // (Windows). Anyone else could change what the agent writes or reads there.
    kRootKeeper,
    // What may read a secret (a settings file holding a key or a password): its owner alone (POSIX: no
    // read bit for group or others; root reads everything anyway); its owner, SYSTEM and Administrators
    // (Windows), who may read every file anyway.
    kSecretReader,
    // Who may be at the other end of the agent's IPC endpoint: the agent's own user and root (POSIX); the
    // agent's own account and SYSTEM (Windows). Administrators are not: an administrator talks to the agent
    // as the agent's user (runuser, or the service's account).
    kEndpointPeer,
};

#ifdef _WIN32
// An account's SID as bytes (a copy; empty when it could not be read).
using Sid = std::vector<unsigned char>;

// This process's user SID, read once (empty when the token cannot be read).
const Sid &own_user_sid();

// The user SID of the token of `process` (a HANDLE opened with PROCESS_QUERY_LIMITED_INFORMATION); empty
// on failure, GetLastError then saying why.
Sid process_user_sid(void *process);

// A SID (a PSID) in its text form ("S-1-5-18"), or `fallback` when it is null, invalid or cannot be shown.
std::string sid_text(const void *sid, const char *fallback = "(unknown)");

// Whether the account `sid` is trusted by `rule` for an agent running as `own` (its SID); `owner` is the
// owner of the object looked at (kSecretReader), null elsewhere. A null or invalid `sid` is never trusted.
bool sid_trusted(Trust rule, const void *sid, const void *own, const void *owner = nullptr);

// True when the DACL `dacl` (an ACL*; null: no DACL, which lets everyone in) grants any of `rights` (an
// ACCESS_MASK) to an account that `rule` does not trust (sid_trusted with `own` and `owner`); *who then
// names the first such account and its rights ("S-1-5-32-545 (0x6)"), and *sid (when given) points to its
// SID inside the DACL (null for a null DACL). Entries that only pass to what is made inside (inherit-only)
// do not count: what the agent makes gets its own DACL.
bool dacl_grants_others(const void *dacl, Trust rule, const void *own, const void *owner,
                        unsigned long rights, std::string *who, const void **sid = nullptr);

// What lets someone add to, change, take away or re-permission a folder or what is in it.
constexpr unsigned long kWriteRights =
    0x2 | 0x4 | 0x10 | 0x40 | 0x100 | 0x10000 | 0x40000 | 0x80000 | 0x40000000 | 0x10000000 | 0x02000000;
// What lets someone take away or change what is in a folder, or the folder itself (deleting, renaming,
// changing its permissions or owner), but not add to it.
constexpr unsigned long kReplaceRights =
    0x40 | 0x10000 | 0x40000 | 0x80000 | 0x40000000 | 0x10000000 | 0x02000000;
// What lets someone read a file's data.
constexpr unsigned long kReadRights = 0x1 | 0x80000000 | 0x10000000 | 0x02000000;
#else
// The agent's own account: the effective uid.
unsigned own_uid();

// Whether the account `uid` is trusted by `rule` for an agent running as `own`; `owner` is the owner of the
// object looked at (kSecretReader).
bool uid_trusted(Trust rule, unsigned uid, unsigned own, unsigned owner = 0);

// Who besides the owner the mode bits `mode` let do what `rule` guards (kRootKeeper: write, kSecretReader:
// read): "others" when the others' bit is set, else "its group" when the group's is, else null (nobody).
// kEndpointPeer is not a matter of modes (the socket's folder is kRootKeeper's): null.
const char *mode_grants_others(Trust rule, unsigned mode);

// A mode in the form `ls -l` people compare with: four octal digits ("0750").
std::string mode_text(unsigned mode);
#endif

}  // namespace nox

#endif
