// The outbox's failing steps, made at the platform's system call table (os_faults.h): one table per OS
// (outbox_faults_posix.cpp, outbox_faults_windows.cpp) for the tests in outbox_faults_test.cpp.
#pragma once

#include <vector>

#include "os_faults.h"

// Appends to an open segment: `code` is the NOX_UPLOAD_* status append answers.
std::vector<ReplaceFault> append_faults();

// Storing the sender's position (a replace of the folder's file): `replaced` when the step fails after
// the new position is in place (the folder's sync).
std::vector<ReplaceFault> position_faults();
