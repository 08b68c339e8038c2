/* What the asset collection library offers the agent's own programs and tests beyond the plug-in's imports:
 * where the documents come from, the clock it measures time limits and settings checks with, and the format
 * of its settings file. */
#ifndef ASSET_COLLECTION_RUNTIME_H
#define ASSET_COLLECTION_RUNTIME_H

#include <stddef.h>
#include <stdint.h>

#include "asset_collection.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Where documents come from. By default, and after a call with a null `fixture_dir`, the live host: each
 * asset type is collected from the machine the library runs on (on Linux from /proc, /etc and the dpkg
 * database under the host root below; on Windows through the system's own interfaces: the process list,
 * the socket tables, the account database, the adapters, the registry, IIS's configuration). The members of
 * each type's document are listed in runtime/asset_collection/README.md. With a folder, documents are served
 * from it instead: one file per asset type, DIR/<type name>.json (for example DIR/HOST_INFO.json); a type
 * without a file has nothing to be found (-2). 0, or -1 when the folder does not exist (the source is then
 * left as it was). */
ASSET_COLLECTION_API int asset_collection_set_source(const char *fixture_dir);

/* The folder the live source reads the host's files under, as if it were "/": a copy of /proc, /etc and
 * /var/lib/dpkg laid out for a test, say. Null (the default) is the real "/". Paths that the host's files
 * name (web server includes, links) are followed only while they stay inside this folder. On the real
 * root, facts that no file holds (the machine type, the addresses when /proc/net/fib_trie is missing) are
 * asked of the OS. On Windows a host path X:\path is read at DIR\X\path (IIS's configuration, the sites'
 * folders); the registry, processes and sockets are always the running system's. 0, or -1 when `dir` is not
 * a folder (the root is then left as it was). */
ASSET_COLLECTION_API int asset_collection_set_host_root(const char *dir);

/* Replaces the library's clock: milliseconds of a monotonic clock. Time limits of get_assetinfo and the
 * pause between two looks at the settings file are measured with it. Null restores the steady clock. */
ASSET_COLLECTION_API void asset_collection_set_clock(int64_t (*now_ms)(void));

/* The last collection of an asset type: a call of get_assetinfo with an output location. */
typedef struct asset_collection_run {
    int32_t type;
    int32_t result;           /* what get_assetinfo returned: 0 a document, -2 nothing found, else failure */
    int32_t simple;           /* 1 for "simple_level", 0 for a full collection */
    int64_t finished_wall_ms; /* UTC epoch milliseconds when it returned */
    int64_t duration_ms;      /* how long it took, by the library's clock */
} asset_collection_run;

/* Copies the last collection of each type that was collected since the library was loaded, in type order,
 * into out (at most cap) and returns how many it copied. */
ASSET_COLLECTION_API int asset_collection_last_runs(asset_collection_run *out, int cap);

/* Settings file: ROOT/etc/asset_collection.conf, in the settings dialect of every ROOT/etc file
 * (settings_file.h): one `key = value` per line; blank lines and comments (from a `#` at the start of a line
 * or after a blank to the end of the line) are ignored, spaces and tabs around keys and values too.
 *
 *     # collect and upload host info (bit 1) and processes (bit 3) once
 *     upload_mask = 0xA
 *     # mark these tasks as due
 *     pending = HOST_SOFTWARE, HOST_WEB_SITE
 *
 * upload_mask  a 32-bit mask, decimal or hexadecimal with 0x; bit k asks for asset type k. The last valid
 *              line wins.
 * pending      comma-separated type names (HOST_INFO to PROC_TYPE, exact spelling) whose tasks become due.
 *              Several lines add up.
 * watch        on or off (default on): whether the sources of the watch_types are watched (below). The
 *              last valid line wins.
 * watch_types  comma-separated names from HOST_USER, HOST_PORT_LISTENING, HOST_SOFTWARE, HOST_DATABASE,
 *              HOST_WEB_SERVICE, HOST_WEB_SITE (default all of them); an empty value watches none. The last
 *              line wins. Without the file, or with one that is ignored as a whole, the defaults hold.
 * Unknown keys, malformed lines, bad values and unknown names are logged and ignored; a file over 64 KiB
 * is logged and ignored as a whole.
 *
 * Every change of the file (its modification time, size or identity; a file that appears counts, also the
 * one found at the first look) is one new request: get_upload_asset_flag returns that file's mask on its
 * first call after the change and 0 from then on until the next change (requests that nobody collected yet
 * add up), and the named tasks' pending flags are set once. A pending flag is cleared by the next call of
 * get_assetinfo for that type with no output location. The file is looked at (its status only, unless it
 * changed) by get_upload_asset_flag, get_asset_task_list and get_assetinfo, at most once per 500 ms. A
 * changed file that cannot be read for now (another program holds it without sharing, or it may not be
 * read) is read again at each look until it can be, its problem logged once.
 *
 * Change-driven collection. While documents come from the live host (not from a fixture folder) and watch is
 * on, the library watches what each of the watch_types is read from (runtime/asset_collection/README.md
 * names the sources per OS) and flags that type when its source changed: an event-driven source (inotify,
 * registry and folder notifications) once it has been quiet for 10 s of the library's clock (and, for dpkg,
 * once dpkg's and apt's locks are free), a source compared by a fingerprint (the listening sockets; on
 * Windows also the accounts) as soon as a look, at most one per 50 s, finds it different from the last.
 * Nothing is flagged for what was there when the watches were set. The watches are looked at, without
 * blocking and without a thread of the library's own, by get_upload_asset_flag and get_asset_task_list,
 * which set them (at their first call, and again after the host root or the settings changed), and by
 * get_assetinfo before it collects a watched type, which only reads those already set.
 *
 * When a bit is cleared: get_upload_asset_flag returns the settings file's request (above) together with
 * every type flagged since its last call, and clears them as it hands them out; the caller then collects
 * each set type once. A type is flagged again only by a change seen after that. A document of a watched type
 * collected through get_assetinfo with an output location (the plug-in's schedule, say) takes every change
 * seen before the collection began with it: that change's flag, raised or still settling, is dropped. So
 * one minute tick collects a type at most once for its changes, and a burst of changes is one collection,
 * or two when the tick falls inside the burst. */

/* The settings file's text checked as the library reads it, applying nothing: each line it cannot use (or a
 * name on it that it skips) is handed to `problem` with its line number, its kind, the key (empty where it
 * may not be shown: not a short word of letters, digits and '_') and, for a bad value or name, what is
 * wrong (never the value). Answers how many problems there were; -1 on a null text or callback. */
enum asset_settings_problem_kind {
    ASSET_SETTINGS_NOT_KEY_VALUE = 0, /* not a `key = value` line */
    ASSET_SETTINGS_UNKNOWN_KEY = 1,
    ASSET_SETTINGS_BAD_VALUE = 2,
    ASSET_SETTINGS_BAD_NAME = 3 /* a name of pending or watch_types, skipped; the rest of the line holds */
};
typedef void (*asset_settings_problem_fn)(void *context, int line, int kind, const char *key,
                                          const char *what);
ASSET_COLLECTION_API int asset_collection_check_settings(const char *text, size_t size,
                                                         asset_settings_problem_fn problem, void *context);

#ifdef __cplusplus
}
#endif

#endif
