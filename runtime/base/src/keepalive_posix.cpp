// POSIX side of liveness: the caller of reg_module / update_module_time is identified by the library
// image its return address lies in, so each plug-in reports for its own module. The image's range is
// found once, when it registers (dl_iterate_phdr); reports only compare addresses.

#include <link.h>

#include "base_internal.h"
#include "wyrbase.h"

namespace {

struct RangeSearch {
    uintptr_t addr;
    uintptr_t lo;
    uintptr_t hi;
    bool found;
};

// The loaded segments of each image in turn; the one holding the address gives its whole span.
int find_image(struct dl_phdr_info *info, size_t, void *data) {
    RangeSearch *search = static_cast<RangeSearch *>(data);
    uintptr_t lo = UINTPTR_MAX, hi = 0;
    bool holds = false;
    for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr) &ph = info->dlpi_phdr[i];
        if (ph.p_type != PT_LOAD) continue;
        const uintptr_t start = static_cast<uintptr_t>(info->dlpi_addr + ph.p_vaddr);
        const uintptr_t end = start + static_cast<uintptr_t>(ph.p_memsz);
        if (start < lo) lo = start;
        if (end > hi) hi = end;
        if (search->addr >= start && search->addr < end) holds = true;
    }
    if (!holds) return 0;
    search->lo = lo;
    search->hi = hi;
    search->found = true;
    return 1;
}

}  // namespace

namespace wyr {

bool image_range_of(const void *addr, uintptr_t *lo, uintptr_t *hi) {
    *lo = 0;
    *hi = 0;
    if (addr == nullptr) return false;
    RangeSearch search{reinterpret_cast<uintptr_t>(addr), 0, 0, false};
    dl_iterate_phdr(find_image, &search);
    if (!search.found) return false;
    *lo = search.lo;
    *hi = search.hi;
    return true;
}

}  // namespace wyr
