// The last error code as the bridges read it on Windows: GetLastError, as the real OS binding answers.

#include <windows.h>

#include "os.h"

extern "C" int os_last_error(void) {
    return static_cast<int>(GetLastError());
}
