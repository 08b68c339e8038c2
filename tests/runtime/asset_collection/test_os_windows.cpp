/* Windows side of the asset collection tests' helpers: a file is kept from being read by holding it open
 * without sharing, as another program might; its attributes stay readable. */
#include <windows.h>

#include "test_support.h"

namespace ac_test {

std::shared_ptr<void> block_reading(const fs::path &file) {
    HANDLE h =
        CreateFileW(file.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return nullptr;
    return std::shared_ptr<void>(h, [](void *held) { CloseHandle(held); });
}

}  // namespace ac_test
