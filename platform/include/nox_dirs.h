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
// target belong to root or the agent's user (Windows: SYSTEM, Administrators or the agent's account) and no
// one else may change them; any other is refused. On Windows the root and every part found there are also
// refused when their DACL lets anyone else write in them. Both paths absolute and normalised; the root
// itself and what lies above it are taken as they are. A `dir` that is not below `root` is opened as given.
// Returns true with *out (POSIX: the folder's descriptor, to be closed with close_dir; Windows: kNoDir),
// or false with *why saying which part was refused and why, e.g.
// "/opt/agent/var/data is a link to /tmp/x: refused, /tmp may be written by others (mode 1777) (...)".
bool open_dir_below_root(const std::string &root, const std::string &dir, bool create, int mode,
                         DirHandle *out, std::string *why);
void close_dir(DirHandle d);

#ifdef _WIN32
// The DACL the agent gives every folder it makes below the root, in SDDL: protected (nothing inherited from
// above), full access for SYSTEM, Administrators and the account `own_sid` (its text form, "S-1-5-...")
// only, inherited by every file and folder made in it.
std::wstring agent_folder_sddl(const std::wstring &own_sid);

// True when the DACL `dacl` (an ACL*; null: no DACL, which lets everyone in) lets a SID other than SYSTEM,
// Administrators, TrustedInstaller and `own_sid` (a SID*) write in the folder, delete it or change its
// permissions; *who then names the first such SID and the rights it has ("S-1-5-32-545 (0x6)"). Entries that
// only pass to what is made inside (inherit-only) do not count: what the agent makes gets its own DACL.
bool dacl_lets_others_write(const void *dacl, const void *own_sid, std::string *who);

// The same for any of `rights` (an ACCESS_MASK). kWriteRights: what dacl_lets_others_write looks for;
// kReplaceRights: what lets someone take away or change what is in a folder, or the folder itself (deleting,
// renaming, changing its permissions or owner), but not add to it.
bool dacl_grants_others(const void *dacl, const void *own_sid, unsigned long rights, std::string *who);
constexpr unsigned long kWriteRights =
    0x2 | 0x4 | 0x10 | 0x40 | 0x100 | 0x10000 | 0x40000 | 0x80000 | 0x40000000 | 0x10000000 | 0x02000000;
constexpr unsigned long kReplaceRights =
    0x40 | 0x10000 | 0x40000 | 0x80000 | 0x40000000 | 0x10000000 | 0x02000000;
#endif

// The part of `path` after its last separator, and the folder before it ("/a/b/c" -> "/a/b", "c").
// False when there is no separator or nothing after it.
bool split_parent(const std::string &path, std::string *dir, std::string *name);

}  // namespace nox

#endif
