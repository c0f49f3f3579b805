# The hip flavour: src/unique.cu and the platform's HIP sources compiled by the ROCm clang for AMD
# GPUs through CMake's HIP language, linked against the installed HIP runtime. Included from the
# root before the targets exist, so the settings below apply to every target of the build.
#
# Debian installs ROCm under /usr with its CMake packages in the multiarch library folder, where
# CMake's HIP language (which expects <root>/lib/cmake/hip-lang) does not look, and the clang on
# PATH may not be the one ROCm was built with; both are found here before the language is
# enabled. An installation under /opt/rocm needs none of it and takes the same path.

find_program(UNIQUE_HIPCC hipcc)
find_program(UNIQUE_HIPCONFIG hipconfig)
if(NOT UNIQUE_HIPCC OR NOT UNIQUE_HIPCONFIG)
    message(FATAL_ERROR "The hip flavour needs ROCm's hipcc and hipconfig on PATH (Debian: UNIQUE_GPU=hip bash scripts/install-deps.sh)")
endif()

# Any architecture: it only makes hipcc name its compiler without asking for the machine's GPU.
set(UNIQUE_HIP_PROBE_ARCHITECTURE gfx900)

# The clang that the installed hipcc drives: the ROCm release's own compiler.
if(NOT CMAKE_HIP_COMPILER AND "$ENV{HIPCXX}" STREQUAL "")
    execute_process(COMMAND ${CMAKE_COMMAND} -E env HIPCC_VERBOSE=1
                            ${UNIQUE_HIPCC} --offload-arch=${UNIQUE_HIP_PROBE_ARCHITECTURE} -E -x c++ /dev/null -o /dev/null
                    OUTPUT_VARIABLE hipcc_says ERROR_VARIABLE hipcc_says RESULT_VARIABLE hipcc_status)
    if(NOT hipcc_status EQUAL 0 OR NOT hipcc_says MATCHES "hipcc-cmd: *\"?([^\" ]+)")
        message(FATAL_ERROR "hipcc does not name the clang it drives:\n${hipcc_says}")
    endif()
    # Where a versioned name links to it, the compiler itself: the HIP package looks for the
    # compiler's runtime libraries beside it.
    set(hip_clang "${CMAKE_MATCH_1}")
    if(IS_SYMLINK "${hip_clang}")
        file(READ_SYMLINK "${hip_clang}" target)
        get_filename_component(hip_clang "${target}" ABSOLUTE BASE_DIR "${CMAKE_MATCH_1}/..")
    endif()
    set(CMAKE_HIP_COMPILER "${hip_clang}" CACHE FILEPATH "The ROCm clang that compiles HIP")
endif()

execute_process(COMMAND ${UNIQUE_HIPCONFIG} --rocmpath OUTPUT_VARIABLE UNIQUE_ROCM_PATH OUTPUT_STRIP_TRAILING_WHITESPACE)

# The ROCm device library (ocml.bc and the ISA libraries, one per GPU processor the toolchain
# builds for): the ROCm clang finds it under /opt/rocm by itself, Debian's under the multiarch
# folder only when told.
find_path(UNIQUE_ROCM_DEVICE_LIBS ocml.bc
          PATHS "${UNIQUE_ROCM_PATH}"
          PATH_SUFFIXES amdgcn/bitcode lib/amdgcn/bitcode lib/${CMAKE_LIBRARY_ARCHITECTURE}/amdgcn/bitcode
          NO_DEFAULT_PATH REQUIRED)
set(CMAKE_HIP_FLAGS_INIT "--rocm-path=${UNIQUE_ROCM_PATH} --rocm-device-lib-path=${UNIQUE_ROCM_DEVICE_LIBS}")

# CMake's HIP language reads <root>/lib/cmake/hip-lang. Where ROCm keeps it elsewhere, a root in
# the build tree forwards to the installed package and its dependencies.
if(NOT CMAKE_HIP_COMPILER_ROCM_ROOT)
    if(EXISTS "${UNIQUE_ROCM_PATH}/lib/cmake/hip-lang/hip-lang-config.cmake")
        set(CMAKE_HIP_COMPILER_ROCM_ROOT "${UNIQUE_ROCM_PATH}")
    else()
        set(package_dirs "")
        foreach(package hip-lang amd_comgr AMDDeviceLibs)
            string(TOLOWER "${package}" lower)
            find_path(UNIQUE_ROCM_${package}_DIR NAMES ${package}-config.cmake ${package}Config.cmake
                      PATHS "${UNIQUE_ROCM_PATH}"
                      PATH_SUFFIXES lib/${CMAKE_LIBRARY_ARCHITECTURE}/cmake/${package} lib/cmake/${package}
                      NO_DEFAULT_PATH REQUIRED)
            string(APPEND package_dirs "set(${package}_DIR \"${UNIQUE_ROCM_${package}_DIR}\")\n")
        endforeach()
        set(forwarding_root "${CMAKE_BINARY_DIR}/rocm-root")
        file(WRITE "${forwarding_root}/lib/cmake/hip-lang/hip-lang-config.cmake"
             "# Forwards CMake's HIP language to the installed package (cmake/hip.cmake).\n${package_dirs}"
             "include(\"${UNIQUE_ROCM_hip-lang_DIR}/hip-lang-config.cmake\")\n")
        file(WRITE "${forwarding_root}/lib/cmake/hip-lang/hip-lang-config-version.cmake"
             "include(\"${UNIQUE_ROCM_hip-lang_DIR}/hip-lang-config-version.cmake\")\n")
        set(CMAKE_HIP_COMPILER_ROCM_ROOT "${forwarding_root}")
    endif()
endif()

# rocPRIM before 5.4 takes these RDNA processors for ones with DPP broadcasts, which gfx10 lacks,
# and the compiler refuses its warp primitives for them (tried with 5.3.3).
find_package(rocprim CONFIG REQUIRED)
set(UNIQUE_ROCPRIM_UNBUILDABLE "")
if(rocprim_VERSION VERSION_LESS 5.4)
    set(UNIQUE_ROCPRIM_UNBUILDABLE gfx1013 gfx1032 gfx1033 gfx1034 gfx1035)
endif()

# The GPU processors of the default build: every one that the installed toolchain builds for
# (its device library holds an ISA library for it) and that the installed HIP runtime knows, from
# the first that rocPRIM builds for (gfx8: its kernels use instructions that gfx7 lacks), less
# those that this rocPRIM cannot be built for.
function(unique_default_hip_architectures out)
    file(GLOB isa_libraries RELATIVE "${UNIQUE_ROCM_DEVICE_LIBS}" "${UNIQUE_ROCM_DEVICE_LIBS}/oclc_isa_version_*.bc")
    find_library(UNIQUE_HIP_RUNTIME_LIBRARY amdhip64 PATHS "${UNIQUE_ROCM_PATH}/lib" REQUIRED)
    get_filename_component(runtime "${UNIQUE_HIP_RUNTIME_LIBRARY}" REALPATH)
    file(STRINGS "${runtime}" runtime_processors REGEX "^gfx[0-9a-f]+$")
    set(architectures "")
    foreach(library ${isa_libraries})
        string(REGEX REPLACE "^oclc_isa_version_([0-9a-f]+)\\.bc$" "gfx\\1" processor "${library}")
        if(processor IN_LIST runtime_processors AND NOT processor MATCHES "^gfx[67][0-9a-f][0-9a-f]$"
           AND NOT processor IN_LIST UNIQUE_ROCPRIM_UNBUILDABLE)
            list(APPEND architectures ${processor})
        endif()
    endforeach()
    # As the processors' generations go: gfx803, gfx909, gfx90a, gfx1010 (shorter names first).
    set(keyed "")
    foreach(processor ${architectures})
        string(LENGTH "${processor}" length)
        list(APPEND keyed "${length}${processor}")
    endforeach()
    list(SORT keyed)
    list(TRANSFORM keyed REPLACE "^[0-9]" "" OUTPUT_VARIABLE architectures)
    if(NOT architectures)
        message(FATAL_ERROR "No GPU processor that both the device library (${UNIQUE_ROCM_DEVICE_LIBS}) and the HIP runtime (${runtime}) support")
    endif()
    set(${out} "${architectures}" PARENT_SCOPE)
endfunction()

# This machine's GPUs, as the ROCm runtime enumerates them; fails when there is none.
function(unique_native_hip_architectures out)
    find_program(UNIQUE_ROCM_AGENT_ENUMERATOR rocm_agent_enumerator PATHS "${UNIQUE_ROCM_PATH}/bin")
    set(found "")
    if(UNIQUE_ROCM_AGENT_ENUMERATOR)
        execute_process(COMMAND ${UNIQUE_ROCM_AGENT_ENUMERATOR} OUTPUT_VARIABLE agents ERROR_QUIET)
        string(REGEX MATCHALL "gfx[0-9a-f]+" agents "${agents}")
        list(REMOVE_ITEM agents gfx000)  # the CPU agent
        list(REMOVE_DUPLICATES agents)
        set(found "${agents}")
    endif()
    if(NOT found)
        message(FATAL_ERROR "CMAKE_HIP_ARCHITECTURES=native: rocm_agent_enumerator finds no AMD GPU on this machine "
                            "(is the amdgpu driver loaded and /dev/kfd readable?); name the processor instead, "
                            "for example -DCMAKE_HIP_ARCHITECTURES=gfx90a")
    endif()
    set(${out} "${found}" PARENT_SCOPE)
endfunction()

if(NOT DEFINED CMAKE_HIP_ARCHITECTURES)
    unique_default_hip_architectures(default_architectures)
    set(CMAKE_HIP_ARCHITECTURES "${default_architectures}" CACHE STRING "GPU processors to build for, or native")
elseif(CMAKE_HIP_ARCHITECTURES STREQUAL "native")
    unique_native_hip_architectures(native_architectures)
    set(CMAKE_HIP_ARCHITECTURES "${native_architectures}" CACHE STRING "GPU processors to build for, or native" FORCE)
endif()
message(STATUS "HIP architectures: ${CMAKE_HIP_ARCHITECTURES}")

enable_language(HIP)

# C++20 for HIP sources too; rocPRIM's headers need C++17 at least.
set(CMAKE_HIP_STANDARD 20)
set(CMAKE_HIP_STANDARD_REQUIRED ON)
set(CMAKE_HIP_EXTENSIONS OFF)

# HIP sources get the warnings and the source prefix map of the C++ build, so reports name
# src/unique.cu as they do there.
add_compile_options("$<$<COMPILE_LANGUAGE:HIP>:-Wall;-Wextra;${UNIQUE_PREFIX_MAP}>")

# The benchmark kernels run with at most 32 vector registers per thread, the bound that the cuda
# flavour's 32 registers are on AMD GPUs; rocPRIM's kernels keep their own launch bounds.
# hip/runtime.h puts the bound on every kernel of the program's source; .ci/hip.sh checks the
# compiled result.
set(UNIQUE_KERNEL_REGISTER_CAP 32)
# The program ignores some runtime results by design (the device choice's queries, a launch whose
# outcome it reads through the last error); HIP's error type is [[nodiscard]], CUDA's is not.
set_source_files_properties(src/unique.cu PROPERTIES
    COMPILE_DEFINITIONS "UNIQUE_KERNEL_REGISTER_CAP=${UNIQUE_KERNEL_REGISTER_CAP}"
    COMPILE_OPTIONS "-Wno-unused-result")

# The hip flavour's own tests, under tests/hip.
enable_testing()
