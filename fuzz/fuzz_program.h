// The one function each fuzz program of fuzz/CMakeLists.txt's nox_fuzz() defines: runs one input through
// its parser and checks what the parser must always do. Empty when every check held, else what went wrong.
// Crashes, leaks and reads or writes past a buffer are the sanitizers' to find.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

std::string fuzz_one(const uint8_t *data, size_t size);
