// Dynamic loading on POSIX. A library is named by its bare file name and opened from the agent root's
// bin folder only, never through the loader's search order; the Windows ".dll" suffix the agent's
// components use maps to ".so". errno carries the reason for a null answer; nothing is logged here.

#include <dlfcn.h>
#include <errno.h>
#include <string.h>
#include <sys/stat.h>

#include <string>

#include "base_internal.h"
#include "wyrbase.h"

namespace {

bool ends_with_dll(const std::string &name) {
    if (name.size() < 4) return false;
    const char *tail = name.c_str() + name.size() - 4;
    return tail[0] == '.' && (tail[1] | 0x20) == 'd' && (tail[2] | 0x20) == 'l' && (tail[3] | 0x20) == 'l';
}

}  // namespace

extern "C" void *dll_open(const char *name) {
    if (!wyr::is_bare_file_name(name)) {
        errno = EINVAL;
        return nullptr;
    }
    try {
        std::string file = name;
        if (ends_with_dll(file)) file.replace(file.size() - 4, 4, ".so");
        const std::string bin = wyr::agent_library_dir();
        if (bin.empty()) {
            errno = ENOENT;
            return nullptr;
        }
        const std::string path = bin + "/" + file;
        struct stat st;
        if (stat(path.c_str(), &st) != 0) {
            if (errno == ENOTDIR) errno = ENOENT;  // other reasons (EACCES, ...) stay as they are
            return nullptr;
        }
        void *handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (handle == nullptr) {
            dlerror();  // the loader's own message is not kept: callers log the error code
            errno = ENOEXEC;
            return nullptr;
        }
        return handle;
    } catch (...) {
        errno = ENOMEM;
        return nullptr;
    }
}

extern "C" void *dll_get_addr(void *handle, const char *symbol) {
    if (handle == nullptr || symbol == nullptr) {
        errno = EINVAL;
        return nullptr;
    }
    dlerror();
    void *addr = dlsym(handle, symbol);
    if (addr == nullptr) {
        dlerror();
        errno = ENOENT;
    }
    return addr;
}

extern "C" int dll_close(void *handle) {
    if (handle == nullptr) {
        errno = EINVAL;
        return -1;
    }
    if (dlclose(handle) != 0) {
        dlerror();
        errno = EINVAL;
        return -1;
    }
    return 0;
}
