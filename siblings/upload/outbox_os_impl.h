// What the outbox's file work keeps of an open segment, the same on every OS (outbox_os_common.cpp and each
// OS's outbox_os_*.cpp).
#ifndef NOX_UPLOAD_OUTBOX_OS_IMPL_H
#define NOX_UPLOAD_OUTBOX_OS_IMPL_H

#include "nox_file.h"
#include "outbox_os.h"

namespace upload {

struct AppendFile::Impl {
    nox::File file;
};

}  // namespace upload

#endif
