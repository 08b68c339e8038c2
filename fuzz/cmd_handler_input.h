// One fuzz input for the IPC command handler, run against the unit-test doubles.
//
// Input layout: bytes 0-3 the command code (signed 32-bit, little-endian); byte 4 flags (bit 0: hand over
// a null message, bit 1: start-up is over, bit 2: the account tables exist); the rest is the message,
// handed over as a heap buffer of exactly its length without a terminator. Shorter inputs are padded
// with zeros.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Runs one input and checks what the handler must always do. Empty when it held, else what went wrong.
std::string run_cmd_handler_input(const uint8_t *data, size_t size);
