/* Symbol visibility for the agent's libraries and plug-ins.
 * A library compiled with its *_BUILDING macro exports the names its header marks; everyone else sees plain
 * declarations (no dllimport on functions, so the same header links against a DLL's import library, a shared
 * object, or the static test doubles). */
#ifndef NOX_EXPORT_H
#define NOX_EXPORT_H

#if defined(_WIN32)
#define NOX_EXPORT __declspec(dllexport)
#else
#define NOX_EXPORT __attribute__((visibility("default")))
#endif

#endif
