// Internal seams of the base library: what the portable sources need from the per-OS files
// (*_posix.cpp, *_windows.cpp) and what the portable sources share with one another.
#ifndef WYRBASE_BASE_INTERNAL_H
#define WYRBASE_BASE_INTERNAL_H

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

namespace wyr {

// ---- formatting (format.cpp) ----------------------------------------------------------------------

struct Conversion;

// Rewrites a format with our extra conversions (%I64u, %I32d, %Iu, ...) into the platform's own. A
// conversion the platform must not see (%n, an unknown or unfinished one) ends the translation: the rest
// of the format is kept as literal text and consumes no argument. `conversions`, when given, receives
// what each conversion reads.
void translate_format(const char *fmt, std::string &out, std::vector<Conversion> *conversions);

// Appends the whole formatted text of fmt (our conversions included) to out; false, with out as it was,
// when the C library refuses the format.
bool format_append(const char *fmt, va_list ap, std::string &out);

// ---- agent root (paths.cpp) -----------------------------------------------------------------------

// The agent root's bin folder, absolute and normalised; empty when the root is unknown.
std::string agent_bin_dir();
// The folder dll_open loads from: the one set by wyr_set_library_dir, else agent_bin_dir().
std::string agent_library_dir();
// The agent root itself, absolute and normalised; empty when it is unknown.
std::string agent_root();
// `path` made absolute and normalised as the agent root is; empty when it cannot be made absolute.
std::string absolute_normal(const std::string &path);

// A bare file name as dll_open accepts it: not empty, no separator, no drive colon, no "..".
bool is_bare_file_name(const char *name);

// ---- per-OS services --------------------------------------------------------------------------------

// Path of this library as the loader knows it (may be relative); empty when it cannot be found.
std::string os_library_path();
// An absolute form of a path whose os_root_prefix is 0: under the current folder, or on Windows also under
// the current drive (a path that starts with one separator) or under that drive's own current folder
// ("C:x"). Empty when it cannot be made.
std::string os_absolute(const std::string &relative);
// Length of the root prefix of an absolute path, 0 for a relative path. On POSIX the prefix is "/"; on
// Windows it is a drive ("C:" and a separator), a share (two separators, server, share, separator) or
// either of them behind the long-path prefix (two separators, "?" or ".", a separator).
size_t os_root_prefix(const std::string &path);
// The platform's path separator.
char os_separator();

// Log file handles: a file descriptor on POSIX, a HANDLE on Windows.
using OsFile = intptr_t;
constexpr OsFile kNoFile = -1;
// Opens (creating it owner/group-readable) a regular file for appending, without following a link in
// its last component; *size gets its current size. Paths are UTF-8.
OsFile os_log_open(const std::string &path, uint64_t *size);
// Writes all of data. A regular file gets the whole of it at its end or none of it: a write cut short (a
// full disk, a file size limit) is taken back by cutting the file to its size before. False on an error,
// with *why, when given, saying what the OS reported in lower case ("no space left on device").
bool os_log_write(OsFile f, const char *data, size_t len, std::string *why = nullptr);
void os_log_close(OsFile f);
// Standard error, or kNoFile when the process has none.
OsFile os_stderr();
// Rotation steps: renames `from` over `to` (replacing it), removes a file. False when it did not happen.
bool os_log_rename(const std::string &from, const std::string &to);
bool os_log_remove(const std::string &path);

// The OS's own last error code beside errno (GetLastError on Windows; nothing more on POSIX), kept
// across a call that must not disturb what its caller reads next.
uint32_t os_save_last_error();
void os_restore_last_error(uint32_t saved);

// ---- liveness (keepalive.cpp) -----------------------------------------------------------------------

// The address range [*lo, *hi) of the library image (or program) that holds `addr`. False, and both 0,
// when it is not known. Per OS (keepalive_posix.cpp, keepalive_windows.cpp).
bool image_range_of(const void *addr, uintptr_t *lo, uintptr_t *hi);

// A module registers with the address range of its caller's image, found once here; a report names the
// caller by a code address, which is matched against the ranges with no look-up of its own.
int keepalive_register(const char *name, int limit_seconds, uintptr_t image_lo, uintptr_t image_hi);
int keepalive_report(const void *caller);

}  // namespace wyr

#endif
