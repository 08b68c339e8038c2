/* The system calls behind the file operations of the platform layer (nox_file.h, and os.h's files on top
 * of it). Each OS's bindings reach them through one table of named entries, so that a test can put its own
 * function in place of one entry, make exactly that step fail, and check the cleanup path. Every library
 * that links the file operations holds its own table. Only tests change the table, and only while no file
 * operation runs.
 *
 * The entries carry the system's names: on POSIX "openat" (as int (*)(int, const char *, int, mode_t)),
 * "fstat", "fstatat", "read", "pread", "write", "writev", "fdatasync", "fsync", "ftruncate", "fchmod",
 * "close", "renameat", "unlinkat"; on Windows "CreateFileW", "GetFileType", "GetFileInformationByHandle",
 * "GetFileAttributesExW", "ReadFile", "WriteFile", "SetFilePointerEx", "SetEndOfFile", "FlushFileBuffers",
 * "CloseHandle", "MoveFileExW", "DeleteFileW" (each as a plain function of the API's arguments). A
 * replacement has the signature of the call it replaces. */
#ifndef NOX_OS_SYSCALL_H
#define NOX_OS_SYSCALL_H

#ifdef __cplusplus
extern "C" {
#endif

/* Any function pointer, as the table holds it; converted back to the entry's own type before a call. */
typedef void (*os_syscall_ptr)(void);

/* Puts fn in place of the named entry; fn null puts the system's own back. A null name puts every entry
 * back. 0, or -1 for a name the table does not have. */
int os_set_syscall(const char *name, os_syscall_ptr fn);

/* The function the named entry calls now, or null for a name the table does not have. */
os_syscall_ptr os_get_syscall(const char *name);

/* The name of the entry after `name` (null: the first entry), or null after the last one. */
const char *os_next_syscall(const char *name);

#ifdef __cplusplus
}
#endif

#endif
