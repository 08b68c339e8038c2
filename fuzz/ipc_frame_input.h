// One fuzz input for the IPC endpoint's request assembly (the bytes of one connection as they arrive),
// run through the endpoint's own frame parser (ipc_wire, Intake) with no socket.
//
// Input layout: byte 0 chooses how the stream is cut into reads (0: as few reads as the parser allows;
// otherwise the seed of the read sizes, 1 to 64 bytes each); the rest is what the peer sends. An empty
// input is an empty stream.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Runs one input and checks what the assembly must always do: the same outcome however the bytes are cut
// into reads, the outcome the header's checks call for, a whole message kept exactly with its terminating
// zero, a refusal that is a well-formed answer naming the reason and logged once, and never a byte taken
// beyond what the request announces. Empty when it held, else what went wrong.
std::string run_ipc_frame_input(const uint8_t *data, size_t size);
