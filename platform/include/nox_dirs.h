/* Folders below the agent root, opened without following links: a folder of ROOT/var turned into a link
 * (or a junction) to somewhere else must not make the agent write outside its root. Compiled into each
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

// Walks `dir` from `root` one part at a time without following links (POSIX: openat from the root with
// O_NOFOLLOW | O_DIRECTORY; Windows: each part opened as itself, reparse points refused), creating the
// parts that are missing when `create` (POSIX mode `mode`). Both paths absolute and normalised; the root
// itself and what lies above it are taken as they are. A `dir` that is not below `root` is opened as given.
// Returns true with *out (POSIX: the folder's descriptor, to be closed with close_dir; Windows: kNoDir),
// or false with *why saying which part was refused and why, e.g.
// "/opt/agent/var/data is a link, not a folder (links below the agent root are refused)".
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
#endif

// The part of `path` after its last separator, and the folder before it ("/a/b/c" -> "/a/b", "c").
// False when there is no separator or nothing after it.
bool split_parent(const std::string &path, std::string *dir, std::string *name);

}  // namespace nox

#endif
