/* Folders below the agent root, opened part by part: a folder of ROOT/var turned into a link (or a
 * junction) to somewhere others may change must not make the agent write there. Compiled into each
 * library that writes below the root (the base library's log, the plug-in's sequence file, the IPC
 * runtime, the agent host); the same names on every OS. */
#ifndef NOX_DIRS_H
#define NOX_DIRS_H

#include <stdint.h>

#include <string>

namespace nox {

// An open folder: a descriptor opened with O_DIRECTORY on POSIX; on Windows nothing is held (-1 when
// the walk succeeded), the walk itself being the check.
using DirHandle = intptr_t;
constexpr DirHandle kNoDir = -1;

// Walks `dir` from `root` one part at a time (POSIX: openat from the root with O_NOFOLLOW | O_DIRECTORY;
// Windows: each part looked at as itself), creating the parts that are missing when `create` (POSIX: mode
// `mode` whatever the umask; Windows: a protected DACL for SYSTEM, Administrators and the agent's account).
// A link on the way (Windows: a reparse point) is followed only when the link and every folder of its
// target are kept as the root's keepers (nox_identity.h: Trust::kRootKeeper) keep them: they own them, no
// one else may change them; any other is refused. Every folder found below the root (not made by the walk)
// is held by hold_dir_below_root: the agent's own is tightened, anyone else's refused. On Windows the root
// itself is also refused when its DACL lets anyone else write in it. Both paths absolute and normalised;
// the root itself and what lies above it are otherwise taken as they are. A `dir` that is not below `root`
// is opened as given.
// Returns true with *out (POSIX: the folder's descriptor, to be closed with close_dir; Windows: kNoDir) and
// a line for each folder tightened appended to *notes (each ending in '\n'; on standard error when `notes`
// is null), or false with *why saying which part was refused and why, e.g.
// "/opt/agent/var/data is a link to /tmp/x: refused, /tmp may be written by others (mode 1777) (...)".
bool open_dir_below_root(const std::string &root, const std::string &dir, bool create, int mode,
                         DirHandle *out, std::string *why, std::string *notes = nullptr);
void close_dir(DirHandle d);

// The rule for a folder found below the agent root, `d` as open_dir_below_root opened it (POSIX; Windows:
// the folder is named by `path`, and looked at through a handle of its own). A folder of the agent's own
// account that anyone else may write is tightened: POSIX: to `mode` (the walk's: 0750, ROOT/var/run 0700),
// through the open descriptor; Windows: to the protected DACL of agent_folder_sddl. It gets one line on
// *notes (or standard error), e.g. "/opt/agent/var/outbox was writable by others (mode 0777): tightened to
// 0750". Refused, false with *why naming the folder and its owner: POSIX: a folder of anyone but root or the
// agent's user (who may write in it whatever its mode), e.g. "/opt/agent/var/outbox belongs to uid 1001
// (alice) and may be written by others (mode 0777): refused (...)", and a folder of root's that others may
// write, which an agent that is not root cannot put right; Windows: a folder of anyone else's whose DACL
// lets anyone else write in it (an owner alone is not refused there: an installer's folders belong to
// Administrators or the installing account).
bool hold_dir_below_root(DirHandle d, const std::string &path, int mode, std::string *why,
                         std::string *notes = nullptr);

#ifdef _WIN32
// The DACL the agent gives every folder it makes below the root, in SDDL: protected (nothing inherited from
// above), full access for SYSTEM, Administrators and the account `own_sid` (its text form, "S-1-5-...")
// only, inherited by every file and folder made in it.
std::wstring agent_folder_sddl(const std::wstring &own_sid);
#endif

// The part of `path` after its last separator, and the folder before it ("/a/b/c" -> "/a/b", "c").
// False when there is no separator or nothing after it.
bool split_parent(const std::string &path, std::string *dir, std::string *name);

}  // namespace nox

#endif
