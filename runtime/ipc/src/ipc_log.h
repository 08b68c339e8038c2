/* The IPC libraries' one logging call: error_output of the base library with the calling file and line. */
#ifndef WYR_IPC_LOG_H
#define WYR_IPC_LOG_H

#include "wyrbase.h"

#define IPC_LOG(severity, ...) error_output((severity), __FILE__, __LINE__, __VA_ARGS__)

#endif
