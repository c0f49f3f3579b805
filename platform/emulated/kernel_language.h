// The few CUDA C++ words that the kernels use, for kernels compiled by g++ and run by the
// emulation device. One OpenMP worker runs one block at a time, so per-block state (the block
// index, `__shared__` storage) lives in thread-local storage of the worker; the thread index is
// set by the worker before it runs each GPU thread of the block.
#pragma once

struct uint3 {
    unsigned int x, y, z;
};

struct dim3 {
    unsigned int x, y, z;
    constexpr dim3(unsigned int vx = 1, unsigned int vy = 1, unsigned int vz = 1) : x(vx), y(vy), z(vz) {}
};

#define __global__
#define __device__
#define __host__
// One copy per worker, hence per running block; the fibers of a block share it.
#define __shared__ static thread_local

namespace emu::detail {

// One coordinate of an index variable, held in a 64-bit integer: the kernels' int and unsigned
// stores may alias an unsigned int but not this, so the compiler keeps the index in a register
// across them instead of reading it again after each. Reads as unsigned int, as on a GPU.
struct IndexCoordinate {
    unsigned long long value;
    constexpr operator unsigned int() const { return static_cast<unsigned int>(value); }
    constexpr IndexCoordinate& operator=(unsigned int v) {
        value = v;
        return *this;
    }
};

// threadIdx, blockIdx, blockDim or gridDim: reads as uint3 or dim3, and its coordinates as
// unsigned int.
struct IndexVariable {
    IndexCoordinate x, y, z;
    constexpr operator uint3() const { return uint3{x, y, z}; }
    constexpr operator dim3() const { return dim3(x, y, z); }
    constexpr IndexVariable& operator=(uint3 v) {
        x = v.x, y = v.y, z = v.z;
        return *this;
    }
    constexpr IndexVariable& operator=(dim3 v) {
        x = v.x, y = v.y, z = v.z;
        return *this;
    }
};

}  // namespace emu::detail

// Constant-initialised inline thread-locals: reading them needs no TLS wrapper call.
inline thread_local constinit emu::detail::IndexVariable threadIdx{{0}, {0}, {0}};
inline thread_local constinit emu::detail::IndexVariable blockIdx{{0}, {0}, {0}};
inline thread_local constinit emu::detail::IndexVariable blockDim{{1}, {1}, {1}};
inline thread_local constinit emu::detail::IndexVariable gridDim{{1}, {1}, {1}};

// Block-wide barrier: returns once every thread of the block that has not ended has reached it.
void __syncthreads();
