# The cuda flavour: src/unique.cu and the platform's CUDA sources compiled by nvcc for real GPUs,
# linked against the installed CUDA runtime. Included from the root before the targets exist, so
# the settings below apply to every target of the build.

# Real code for the first architecture of each major that the installed nvcc supports, plus PTX
# of the newest for GPUs after it; nvcc itself resolves the list (-arch=all-major).
if(NOT DEFINED CMAKE_CUDA_ARCHITECTURES)
    set(CMAKE_CUDA_ARCHITECTURES all-major)
endif()

# The static runtime by default: the programs then need the driver only, not a toolkit at a fixed
# place, and can be moved to other machines.
set(CMAKE_CUDA_RUNTIME_LIBRARY Static CACHE STRING "How CUDA programs link the CUDA runtime: Static, Shared or None")

enable_language(CUDA)
find_package(CUDAToolkit REQUIRED)

# C++20 for CUDA sources too. CMake before 3.26 knows no C++20 flag for nvcc; nvcc 12 and later
# take the usual one.
if(NOT DEFINED CMAKE_CUDA20_STANDARD_COMPILE_OPTION)
    set(CMAKE_CUDA20_STANDARD_COMPILE_OPTION -std=c++20)
    set(CMAKE_CUDA20_EXTENSION_COMPILE_OPTION -std=c++20)
endif()
set(CMAKE_CUDA_STANDARD 20)
set(CMAKE_CUDA_STANDARD_REQUIRED ON)
set(CMAKE_CUDA_EXTENSIONS OFF)

# nvcc reads a comma in the value of -I, -Xcompiler and its other list options as a separator, so
# a source or build path with a comma would break the build in obscure ways.
foreach(path "${CMAKE_SOURCE_DIR}" "${CMAKE_BINARY_DIR}")
    if(path MATCHES ",")
        message(FATAL_ERROR "The cuda flavour cannot be built from or into a path with a comma (nvcc splits its options at commas): ${path}")
    endif()
endforeach()

# Host code under nvcc gets the warnings and the source prefix map of the C++ build, so reports
# name src/unique.cu as they do there; one option per -Xcompiler, since nvcc splits its value.
add_compile_options("$<$<COMPILE_LANGUAGE:CUDA>:-Xcompiler=-Wall;-Xcompiler=-Wextra;-Xcompiler=${UNIQUE_PREFIX_MAP}>")

# The benchmark kernels run with at most 32 registers per thread, the cap they are written for; the CUB
# kernels behind the plans keep their own launch bounds. .ci/cuda.sh checks the compiled result.
set(UNIQUE_KERNEL_REGISTER_CAP 32)
set_source_files_properties(src/unique.cu PROPERTIES COMPILE_OPTIONS "-maxrregcount=${UNIQUE_KERNEL_REGISTER_CAP}")

# The cuda flavour's own tests, under tests/cuda.
enable_testing()
