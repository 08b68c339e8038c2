// Windows side of liveness: the caller of reg_module / update_module_time is identified by the module
// (DLL or program image) its return address lies in, so each plug-in reports for its own module. The
// module's range is found once, when it registers (its load address and the image size of its PE
// header); reports only compare addresses.

#include <windows.h>

#include "base_internal.h"
#include "wyrbase.h"

namespace wyr {

bool image_range_of(const void *addr, uintptr_t *lo, uintptr_t *hi) {
    *lo = 0;
    *hi = 0;
    HMODULE module = nullptr;
    // UNCHANGED_REFCOUNT: the module is only named here, not kept loaded.
    if (addr == nullptr || !GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                                                   GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                                               static_cast<LPCWSTR>(addr), &module)) {
        return false;
    }
    // An HMODULE is the image's load address, where its headers are mapped.
    const auto *base = reinterpret_cast<const unsigned char *>(module);
    const auto *dos = reinterpret_cast<const IMAGE_DOS_HEADER *>(base);
    if (dos->e_magic != IMAGE_DOS_SIGNATURE) return false;
    const auto *nt = reinterpret_cast<const IMAGE_NT_HEADERS *>(base + dos->e_lfanew);
    if (nt->Signature != IMAGE_NT_SIGNATURE) return false;
    *lo = reinterpret_cast<uintptr_t>(base);
    *hi = *lo + nt->OptionalHeader.SizeOfImage;
    return true;
}

}  // namespace wyr
