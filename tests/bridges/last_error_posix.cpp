// The last error code as the bridges read it on POSIX: errno, as the real OS binding answers.

#include <errno.h>

#include "os.h"

extern "C" int os_last_error(void) {
    return errno;
}
