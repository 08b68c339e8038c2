// A stand-in for the module switch plug-in whose record the tests write byte by byte, to try the gate's
// reading of each field.

#include "nox_export.h"

extern "C" {
alignas(8) NOX_EXPORT unsigned char g_ms_conf[80];
}
