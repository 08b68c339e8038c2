// The agent host's few OS services: where its program lives, loading the plug-in by full path, and
// waiting for a stop signal.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace agent {

// Absolute path of the running program, or empty.
std::string program_path();
// The folder above the one that holds the running program (ROOT for ROOT/bin/program), or empty.
std::string root_above_program();
// The agent root of a program started without --root, or empty. On Windows, a program in the folder the
// installer put the programs in takes the data root the installer recorded (where the service keeps etc and
// var); anywhere else, and on every other OS, the folder above the program's own folder.
std::string default_root();

// Loads a library by full path and looks up one entry. Null with a reason in `error` on failure.
void *load_library(const std::string &path, std::string &error);
void *find_entry(void *library, const char *name, std::string &error);

// The platform's file name of a shared library: "nox_host_state.3" -> "nox_host_state.3.so".
std::string library_file_name(const std::string &base);

// Stop signals (SIGINT, SIGTERM; Ctrl-C on Windows) and the reload signal (SIGHUP; none on Windows) are held
// for wait_for_signal from now on; call before any thread starts so that every thread inherits it.
void hold_stop_signals();
enum class Signal { none, stop, reload };
// Waits up to timeout_ms for a held signal: which came, or none.
Signal wait_for_signal(int timeout_ms);
// Waits up to timeout_ms for a stop signal: true when one came (a reload signal meanwhile is dropped).
bool wait_for_stop(int timeout_ms);

// One agent per root: the root folder itself held exclusively for the life of the process (flock on
// POSIX, whatever spelling of the root reached it; on Windows a handle whose share mode keeps a second
// agent's, and any rename or removal of the root, out), so that removing anything below the root never
// lets a second agent in. The holder's process id is written in ROOT/var/run/agent.lock for the message a
// second agent shows. The folder var/run must exist.
enum class RootLock { held, taken, failed };
// held: this process holds it. taken: another process does; *pid is its id (0 when it is not known: not
// written yet, or var/run removed since). failed: *why says why.
RootLock lock_root(const std::string &root, long *pid, std::string *why);

// Creates a folder and its parents with the given mode; true when it exists afterwards as a folder.
bool make_dirs(const std::string &path, int mode);
bool is_dir(const std::string &path);
bool is_file(const std::string &path);
// What keeps anything from being written in the folder's file system: "read-only", "full" (no space left
// for this user), or "" (none known).
std::string write_refusal(const std::string &dir);

// Reads at most `cap` bytes of a file from byte `offset` on into `out` (replacing it), and its whole size
// into *size. False when the file cannot be opened or read. Others may be writing it meanwhile.
bool read_file_part(const std::string &path, uint64_t offset, size_t cap, std::string *out, uint64_t *size);
// This process's id.
long process_id();
// Sleeps the calling thread.
void sleep_ms(int ms);
// Ends the process at once, without static destructors: the plug-in's worker runs until the process ends.
[[noreturn]] void exit_now(int status);

}  // namespace agent
