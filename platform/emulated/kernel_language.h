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

// Constant-initialised inline thread-locals: reading them needs no TLS wrapper call.
inline thread_local constinit uint3 threadIdx{0, 0, 0};
inline thread_local constinit uint3 blockIdx{0, 0, 0};
inline thread_local constinit dim3 blockDim{1, 1, 1};
inline thread_local constinit dim3 gridDim{1, 1, 1};

// Block-wide barrier: returns once every thread of the block that has not ended has reached it.
void __syncthreads();
