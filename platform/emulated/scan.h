// Parallel inclusive sum of 32-bit integers on the emulation device's workers.
#pragma once

#include <cstddef>
#include <cstdint>

namespace emu {

// Bytes of scratch memory that InclusiveScan needs on up to `workers` threads.
std::size_t InclusiveScanScratchBytes(int workers);

// Writes out[i] = in[0] + ... + in[i] for i < n, wrapping modulo 2^32, on up to `workers`
// threads; out may equal in. `scratch` holds InclusiveScanScratchBytes(workers) bytes.
void InclusiveScan(std::int32_t* out, const std::int32_t* in, std::size_t n, void* scratch, int workers);

}  // namespace emu
