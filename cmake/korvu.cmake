# Build helpers shared by every directory.
#
#   kernel_sources(files...)   compiled into both images only
#   shared_sources(files...)   compiled into both images and the host library
#   host_only_sources(files...) the host library only (arch/host)
#   ktest_sources(files...)    in-kernel test cases: the test image only
#   host_test(name files...)   a GoogleTest program over the host library
#
# Two images come from the same sources: vmkorvu, the one users boot, and
# vmkorvu-test, which adds the in-kernel test cases and the debugging
# checks (KORVU_DEBUG_DEFS) that the host build has as well.

# The release: three numbers, the second of them 12 (what 2.6-only
# programs are shown depends on it), and the build suffix.
set(KORVU_RELEASE "6.12.0-korvu")
set(KORVU_ROOT ${CMAKE_SOURCE_DIR})
set(KORVU_GEN ${CMAKE_BINARY_DIR}/include)

find_program(KORVU_LD ld REQUIRED)

# Every flag is set per target: the flags CMake adds per build type
# (RelWithDebInfo's -O2 -g -DNDEBUG, Debug's -g) must reach no target.
foreach(lang C CXX ASM)
  foreach(cfg DEBUG RELEASE RELWITHDEBINFO MINSIZEREL)
    set(CMAKE_${lang}_FLAGS_${cfg} "" CACHE STRING "" FORCE)
  endforeach()
endforeach()

# ccache, when present, makes rebuilds after a branch switch cheap. The
# precompiled headers of the tests need its sloppiness settings. No base
# directory: it would make paths relative, and file names in messages must
# stay those the prefix map gives.
find_program(KORVU_CCACHE ccache)
if(KORVU_CCACHE)
  set(_launcher ${CMAKE_COMMAND} -E env
      CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
      ${KORVU_CCACHE})
  set(CMAKE_C_COMPILER_LAUNCHER ${_launcher})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${_launcher})
endif()

set(KORVU_WARN
  -Wall -Wextra -Werror
  -Wno-unused-parameter -Wno-missing-field-initializers -Wno-invalid-offsetof)

# The checks that cost time on every call and only find faults: sleeping
# in atomic context, locks asserted held that are not, memory-code
# invariants, the scheduler's own invariants. On in the test image and the
# host build, off in vmkorvu.
set(KORVU_DEBUG_DEFS CONFIG_DEBUG_ATOMIC_SLEEP CONFIG_DEBUG_SPINLOCK CONFIG_DEBUG_VM CONFIG_DEBUG_SCHED)

set(KORVU_KERNEL_CXXFLAGS
  -std=gnu++20 -O2 -g
  -ffreestanding -fno-exceptions -fno-rtti -nostdlib
  -mno-red-zone -mgeneral-regs-only -mcmodel=kernel -fno-pic -fno-pie
  -fno-stack-protector -fno-threadsafe-statics -fno-use-cxa-atexit
  -mpreferred-stack-boundary=3 -mskip-rax-setup
  -fno-strict-aliasing -fno-strict-overflow -fno-delete-null-pointer-checks
  -fno-common -fasynchronous-unwind-tables -fcf-protection=none
  -fmacro-prefix-map=${KORVU_ROOT}/=
  # ccache with a base directory compiles "../dir/file.cpp" from build/
  -fmacro-prefix-map=../=
  ${KORVU_WARN})

set(KORVU_KERNEL_ASFLAGS -D__ASSEMBLY__ -g -fno-pic -Wa,--noexecstack)

set(KORVU_SANITIZE -fsanitize=address,undefined -fno-sanitize-recover=all)

# The host library is optimised a little (the tests run its code for most of
# their time); the test programs themselves are compiled without
# optimisation, which halves their compile time.
set(KORVU_HOST_LIB_OPT -O1 $<$<CXX_COMPILER_ID:GNU>:-fno-var-tracking-assignments>)
set(KORVU_HOST_TEST_OPT -O0)

# A separate tree (make fuzz) builds the host library with clang's coverage
# instrumentation for libFuzzer targets; nothing else is built there.
option(KORVU_FUZZ "Build the libFuzzer targets (clang only)" OFF)
if(KORVU_FUZZ)
  set(KORVU_SANITIZE -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all)
  set(KORVU_WARN -Wall -Wno-unused-parameter -Wno-missing-field-initializers -Wno-invalid-offsetof)
endif()

# Line tables only: sanitizer reports keep file:line, and a clean build
# stays small enough for a CI disk (full debug information made every test
# binary some 40 MB).
set(KORVU_HOST_FLAGS
  -std=gnu++20 -g1 -fno-omit-frame-pointer ${KORVU_SANITIZE}
  -fmacro-prefix-map=${KORVU_ROOT}/=
  -fmacro-prefix-map=../=
  ${KORVU_WARN})

# --- the kernel images' objects ---
# One object library per image; the test image's adds the test cases and
# the debugging checks. A third image, built only by `make bench`, is the
# shipped one plus the benchmark cases, so that figures are those of what
# users boot.
foreach(img kernel kernel_test kernel_bench)
  add_library(${img} OBJECT)
  target_include_directories(${img} PRIVATE
    ${KORVU_ROOT}/include ${KORVU_ROOT}/arch/x86/include ${KORVU_GEN})
  target_compile_definitions(${img} PRIVATE __KORVU__)
  target_compile_options(${img} PRIVATE
    $<$<COMPILE_LANGUAGE:CXX>:${KORVU_KERNEL_CXXFLAGS}>
    $<$<COMPILE_LANGUAGE:ASM>:${KORVU_KERNEL_ASFLAGS}>)
endforeach()
target_compile_definitions(kernel_test PRIVATE CONFIG_KTEST ${KORVU_DEBUG_DEFS})
set_target_properties(kernel_bench PROPERTIES EXCLUDE_FROM_ALL ON)

# --- the same sources for the host ---
# arch/host/include comes before arch/x86/include: the host layer replaces the
# hardware-bound headers (port I/O, CPUID, page mapping) and the pure layout
# headers of x86 (boot parameters, descriptors) are shared.
add_library(korvu_host_flags INTERFACE)
target_include_directories(korvu_host_flags INTERFACE
  ${KORVU_ROOT}/include ${KORVU_ROOT}/arch/host/include
  ${KORVU_ROOT}/arch/x86/include ${KORVU_GEN})
target_compile_definitions(korvu_host_flags INTERFACE __KORVU_HOST__ ${KORVU_DEBUG_DEFS})
target_compile_options(korvu_host_flags INTERFACE ${KORVU_HOST_FLAGS})
target_link_options(korvu_host_flags INTERFACE -fsanitize=address,undefined)

add_library(korvu_host STATIC)
target_link_libraries(korvu_host PUBLIC korvu_host_flags)
target_compile_options(korvu_host PRIVATE ${KORVU_HOST_LIB_OPT})

# The same host sources once more, optimised and without the sanitizers,
# for benchmarks only (built by `make bench`).
add_library(korvu_host_bench STATIC EXCLUDE_FROM_ALL)
target_include_directories(korvu_host_bench PUBLIC
  ${KORVU_ROOT}/include ${KORVU_ROOT}/arch/host/include
  ${KORVU_ROOT}/arch/x86/include ${KORVU_GEN})
target_compile_definitions(korvu_host_bench PUBLIC __KORVU_HOST__)
target_compile_options(korvu_host_bench PUBLIC -std=gnu++20 -O2 -g -DNDEBUG ${KORVU_WARN})

function(kernel_sources)
  target_sources(kernel PRIVATE ${ARGN})
  target_sources(kernel_test PRIVATE ${ARGN})
  target_sources(kernel_bench PRIVATE ${ARGN})
endfunction()

function(shared_sources)
  kernel_sources(${ARGN})
  target_sources(korvu_host PRIVATE ${ARGN})
  target_sources(korvu_host_bench PRIVATE ${ARGN})
endfunction()

function(host_only_sources)
  target_sources(korvu_host PRIVATE ${ARGN})
  target_sources(korvu_host_bench PRIVATE ${ARGN})
endfunction()

function(ktest_sources)
  target_sources(kernel_test PRIVATE ${ARGN})
endfunction()

# In-kernel benchmark cases and their runner: in the benchmark image, and
# in the test image so that every build compiles them.
function(kbench_sources)
  target_sources(kernel_test PRIVATE ${ARGN})
  target_sources(kernel_bench PRIVATE ${ARGN})
endfunction()

find_package(GTest REQUIRED)
include(GoogleTest)

# The test programs share one precompiled header (GoogleTest and the C++
# library), built once by this otherwise empty target.
add_library(korvu_test_pch OBJECT ${KORVU_ROOT}/arch/host/testlib/pch.cpp)
target_link_libraries(korvu_test_pch PRIVATE korvu_host_flags GTest::gtest)
target_compile_options(korvu_test_pch PRIVATE ${KORVU_HOST_TEST_OPT})
target_precompile_headers(korvu_test_pch PRIVATE ${KORVU_ROOT}/arch/host/testlib/pch.h)

# Test programs are listed in ctest when it runs, not while building: the
# build does not start every program once more to ask for its cases.
#
# Test files are compiled a few at a time in one unit (most of a test file's
# cost is GoogleTest's templates, instantiated once per unit). Each test file
# therefore keeps its helpers in a namespace named after the file, and
# #undefs what it #defines.
function(korvu_add_gtest name)
  target_compile_options(${name} PRIVATE ${KORVU_HOST_TEST_OPT})
  set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 6)
  if(NOT "NO_PCH" IN_LIST ARGN)
    target_precompile_headers(${name} REUSE_FROM korvu_test_pch)
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS host TIMEOUT 120)
endfunction()

function(host_test name)
  add_executable(${name} ${ARGN})
  target_link_libraries(${name} PRIVATE korvu_host korvu_host_testlib GTest::gtest GTest::gtest_main)
  korvu_add_gtest(${name})
endfunction()

# A libFuzzer program over the instrumented host library, built and run by
# `make fuzz` only.
add_custom_target(fuzzers)
function(fuzz_target name)
  if(NOT KORVU_FUZZ)
    return()
  endif()
  add_executable(${name} EXCLUDE_FROM_ALL ${ARGN})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
  target_link_libraries(${name} PRIVATE korvu_host)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  add_dependencies(fuzzers ${name})
endfunction()

# A Google Benchmark program over the optimised host library, built and run
# by `make bench` (not part of `make test`).
find_package(benchmark QUIET)
add_custom_target(benchmarks)
function(host_benchmark name)
  if(NOT benchmark_FOUND)
    return()
  endif()
  add_executable(${name} EXCLUDE_FROM_ALL ${ARGN})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
  target_link_libraries(${name} PRIVATE korvu_host_bench benchmark::benchmark benchmark::benchmark_main)
  add_dependencies(benchmarks ${name})
endfunction()

# --- build identity, fixed at configure time ---
string(TIMESTAMP KORVU_BUILD_DATE "%a %b %d %H:%M:%S UTC %Y" UTC)
cmake_host_system_information(RESULT KORVU_BUILD_HOST QUERY HOSTNAME)
if(DEFINED ENV{USER})
  set(KORVU_BUILD_USER $ENV{USER})
else()
  set(KORVU_BUILD_USER "builder")
endif()
execute_process(COMMAND ${CMAKE_CXX_COMPILER} --version OUTPUT_VARIABLE _cc ERROR_QUIET)
string(REGEX REPLACE "\n.*" "" KORVU_COMPILER "${_cc}")
execute_process(COMMAND ${KORVU_LD} --version OUTPUT_VARIABLE _ld ERROR_QUIET)
string(REGEX REPLACE "\n.*" "" KORVU_LINKER "${_ld}")
configure_file(${KORVU_ROOT}/init/compile.h.in ${KORVU_GEN}/generated/compile.h @ONLY)

# --- final link of vmkorvu ---
# Three links (tools/link-vmkorvu.sh) put the image's own symbol table and
# its unwind tables, generated by the tools under tools/, into it. The
# links before the last use the script preprocessed with
# KORVU_UNWIND_INPUTS, which keeps the call-frame information for the
# conversion.
function(korvu_link_image)
  set(lds_src ${KORVU_ROOT}/arch/x86/kernel/vmkorvu.lds.S)
  set(lds ${CMAKE_BINARY_DIR}/vmkorvu.lds)
  set(lds_unwind ${CMAKE_BINARY_DIR}/vmkorvu-unwind.lds)
  foreach(variant final unwind)
    if(variant STREQUAL final)
      set(out ${lds})
      set(defs "")
    else()
      set(out ${lds_unwind})
      set(defs -DKORVU_UNWIND_INPUTS)
    endif()
    add_custom_command(OUTPUT ${out}
      COMMAND ${CMAKE_C_COMPILER} -E -P -x c -D__ASSEMBLY__ -D__LINKER_SCRIPT__ ${defs}
              -I${KORVU_ROOT}/include -I${KORVU_ROOT}/arch/x86/include ${lds_src} -o ${out}
      DEPENDS ${lds_src}
      IMPLICIT_DEPENDS C ${lds_src}
      COMMENT "Preprocessing the linker script (${variant})")
  endforeach()
  set(link ${KORVU_ROOT}/tools/link-vmkorvu.sh)
  # Object libraries built with flags of their own (third-party code) that
  # every image links as well.
  get_property(extra_libs GLOBAL PROPERTY KORVU_IMAGE_OBJECT_LIBRARIES)
  set(extra_objs "")
  foreach(lib IN LISTS extra_libs)
    list(APPEND extra_objs $<TARGET_OBJECTS:${lib}>)
  endforeach()
  foreach(img vmkorvu vmkorvu-test vmkorvu-bench)
    set(all ALL)
    if(img STREQUAL vmkorvu)
      set(objs kernel)
      set(target image)
    elseif(img STREQUAL vmkorvu-test)
      set(objs kernel_test)
      set(target test_image)
    else()
      set(objs kernel_bench)
      set(target bench_image)
      set(all "")
    endif()
    add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/${img}
      COMMAND ${link} --ld ${KORVU_LD} --cc ${CMAKE_C_COMPILER}
              --kallsyms $<TARGET_FILE:kallsyms> --orc $<TARGET_FILE:orc>
              --lds ${lds} --lds-unwind ${lds_unwind} --work ${CMAKE_BINARY_DIR}/link/${img}
              --map ${CMAKE_BINARY_DIR}/${img}.map --out ${CMAKE_BINARY_DIR}/${img}
              -- $<TARGET_OBJECTS:${objs}> ${extra_objs}
      DEPENDS ${objs} $<TARGET_OBJECTS:${objs}> ${extra_libs} ${extra_objs} ${lds} ${lds_unwind} kallsyms orc ${link}
      COMMAND_EXPAND_LISTS
      COMMENT "Linking ${img} with its symbol and unwind tables")
    add_custom_target(${target} ${all} DEPENDS ${CMAKE_BINARY_DIR}/${img})
  endforeach()
  add_dependencies(benchmarks bench_image)
endfunction()
