/* How the sibling bridges reach the base library's loader. Production code always goes through the base
 * library (dll_open, dll_get_addr, dll_close); a test may put a loader of its own in between, for example
 * to count opens and closes, and may bring every bridge back to its first-use state. */
#ifndef HS_BRIDGE_LOADER_H
#define HS_BRIDGE_LOADER_H

#ifdef __cplusplus
extern "C" {
#endif

typedef struct hs_module_loader {
    void *(*open)(const char *name);                     /* as dll_open */
    void *(*get_addr)(void *handle, const char *symbol); /* as dll_get_addr */
    int (*close)(void *handle);                          /* as dll_close */
} hs_module_loader;

/* Every later open, lookup and close of the bridges goes through `loader` (null: the base library's own).
 * The record must outlive its use. For tests. */
void hs_bridges_set_loader(const hs_module_loader *loader);

/* Forgets every cached address and closes every module the bridges hold open, as if the plug-in had just
 * been loaded. For tests only: no bridge call may be running or start while it runs. */
void hs_bridges_reset(void);

#ifdef __cplusplus
}
#endif

#endif
