# Build helpers shared by every directory.
#
#   kernel_sources(files...)   compiled into both images only
#   shared_sources(files...)   compiled into both images and the host library
#   host_only_sources(files...) the host library only (arch/host)
#   ktest_sources(files...)    in-kernel test cases: the test image only
#   kbench_sources(files...)   in-kernel benchmark cases: the test and the
#                              benchmark images
#   host_test(name files...)   a GoogleTest program over the host library
#   korvu_boot_test(name ...)  a test that boots an image under QEMU and
#                              checks what it prints (see below)
#   ktest_suite(suite ...)     what an in-kernel suite needs besides its
#                              own boot (see further down)
#
# Two images come from the same sources: vmkorvu, the one users boot, and
# vmkorvu-test, which adds the in-kernel test cases and the debugging
# checks (KORVU_DEBUG_DEFS) that the host build has as well. make bench
# links a third, vmkorvu-bench: vmkorvu's objects and the benchmark cases,
# and a fourth, vmkorvu-nopatch: vmkorvu's sources with code patching off.
#
# A name whose owner is not built yet gets a stand-in, written so that the
# owner's arrival removes it cleanly:
#   - at the owner's path under the owner's name: one file per owner,
#     <owner's directory>/<owner>_provisional.cpp (security/device_cgroup_provisional.cpp,
#     fs/notify/fsnotify_provisional.cpp), registered like the owner's
#     sources will be;
#   - declared only in the owner's header (include/korvu/<owner>.h), never
#     in the caller's;
#   - each definition __weak (nowhere else: checks.tree.weak), the smallest
#     honest behaviour, and the file or definition opening with
#     /* Until <owner>: what holds meanwhile */ (tools/provisional.py
#     lists them and names those whose owner now exists).
# Once the owner defines the name, checks.symbols.* fail until the stand-in
# is deleted. Fakes that only the host build needs live in arch/host,
# strong, with what each gives up in arch/host/README.
#
# Tests are defined beside the code they test: host tests and in-kernel
# cases in the directory's CMakeLists.txt, boot tests in the tests/
# CMakeLists.txt of that directory (added with add_subdirectory(tests)).
#
# A boot test:
#
#   korvu_boot_test(boot.rodata_off
#     APPEND "rodata=off @TOKEN@"
#     STATUS ${KORVU_EXIT_PANIC}
#     EXPECT_ORDER "Kernel memory protection disabled\\.$" "${KORVU_NO_INIT}$"
#     REJECT "Write protecting")
#
#   TEST_IMAGE         boot vmkorvu-test (the in-kernel cases) instead of vmkorvu
#   APPEND TEXT        kernel command line after "console=ttyS0 earlyprintk=serial";
#                      "@TOKEN@" becomes a token unique to the run
#   CMDLINE TEXT       the whole command line instead, for tests of the
#                      console options themselves
#   MACHINE M          QEMU machine (default q35)
#   STATUS N           QEMU's exit status: 1 (the default) is a clean stop
#                      through isa-debug-exit, ${KORVU_EXIT_PANIC} a panic,
#                      0 a reset or power-off
#   TIMEOUT S          limit for a hung guest (default 60): wall-clock
#                      seconds, plus the time QEMU waited for a host
#                      processor (tools/qemu-test.sh)
#   EXPECT RE...       extended regular expressions the output must match
#   EXPECT_ORDER RE... ones that must match in this order
#   REJECT RE...       ones that must not match
#   INITRD FILE        the initramfs handed over with -initrd
#   QEMU ARGS...       more QEMU arguments (-smp 4, -cpu max, -m 2G, ...)
#   SERIAL SCRIPT      type SCRIPT into the serial console instead
#                      (tools/serial-session.py; EXPECT and the rest do
#                      not apply, the script holds the checks)
#   LABELS L...        labels besides "qemu"
#
# The serial output goes to build/qemu-logs/NAME.log; a failed run's log
# is kept as well, in build/qemu-logs/failed/.
#
# In-kernel cases need no test definition: every suite (the part of
# KTEST(suite, name) before the comma) is a test of its own, ktest.SUITE,
# run in a boot it shares with a few other suites; ktest_suite() (below)
# declares what else a suite needs.
# KTEST_SUITES lists the suites and KTEST_COUNT_<suite> holds the number
# of cases a suite's sources define.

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

# ccache, when present, makes rebuilds after a branch switch cheap, and
# lets a fresh clone anywhere on the machine reuse what another clone
# compiled: with the tree as its base directory, ccache gives the compiler
# paths relative to the build directory, so that neither its hash nor the
# objects hold the tree's absolute path. File names in messages (__FILE__)
# stay relative to the tree through the prefix maps below
# (KORVU_PREFIX_MAPS: "../", "../../", ... for the nested build
# directories), the debugging information's through -fdebug-prefix-map.
# The precompiled headers of the tests need the sloppiness settings.
# The settings go through env(1), which starts in a tenth of the time
# "cmake -E env" takes: a build runs the launcher some 4,000 times.
find_program(KORVU_CCACHE ccache)
find_program(KORVU_ENV env)
if(KORVU_CCACHE AND KORVU_ENV)
  set(_launcher ${KORVU_ENV}
      CCACHE_BASEDIR=${KORVU_ROOT}
      CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
      CCACHE_PCH_EXTSUM=true
      ${KORVU_CCACHE})
  set(CMAKE_C_COMPILER_LAUNCHER ${_launcher})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${_launcher})
endif()
# GCC applies the last map that matches: the longest prefix comes last.
set(KORVU_PREFIX_MAPS -fmacro-prefix-map=${KORVU_ROOT}/= -fdebug-prefix-map=${KORVU_ROOT}/=)
set(_up "")
foreach(depth RANGE 1 6)
  string(APPEND _up "../")
  list(APPEND KORVU_PREFIX_MAPS -fmacro-prefix-map=${_up}=)
endforeach()

set(KORVU_WARN
  -Wall -Wextra -Werror
  -Wno-unused-parameter -Wno-missing-field-initializers -Wno-invalid-offsetof)

# The checks that cost time on every call and only find faults: sleeping
# in atomic context, locks asserted held that are not, locks taken in an
# order that can deadlock, memory-code invariants, the scheduler's own
# invariants. On in the test image and the
# host build, off in vmkorvu.
set(KORVU_DEBUG_DEFS CONFIG_DEBUG_ATOMIC_SLEEP CONFIG_DEBUG_SPINLOCK CONFIG_PROVE_LOCKING CONFIG_DEBUG_VM
  CONFIG_DEBUG_SCHED)

set(KORVU_KERNEL_CXXFLAGS
  -std=gnu++20 -O2
  -ffreestanding -fno-exceptions -fno-rtti -nostdlib
  -mno-red-zone -mgeneral-regs-only -mcmodel=kernel -fno-pic -fno-pie
  -fno-stack-protector -fno-threadsafe-statics -fno-use-cxa-atexit
  -mpreferred-stack-boundary=3 -mskip-rax-setup
  -fno-strict-aliasing -fno-strict-overflow -fno-delete-null-pointer-checks
  -fno-common -fasynchronous-unwind-tables -fcf-protection=none
  -fmacro-prefix-map=${KORVU_ROOT}/=
  # ccache with a base directory compiles "../dir/file.cpp" from build/
  -fmacro-prefix-map=../=
  # Every function and variable another file uses is declared once, in its
  # owner's header: a definition without a declaration is an error.
  -Wmissing-declarations
#
  ${KORVU_PREFIX_MAPS}
  ${KORVU_WARN})

set(KORVU_KERNEL_ASFLAGS -D__ASSEMBLY__ -g -fno-pic -Wa,--noexecstack ${KORVU_PREFIX_MAPS})

# An undefined-behaviour check traps where it fails instead of calling the
# sanitizer's reporting library: each check site otherwise carries a
# writable record of its source position and types, which doubled the
# size of every host test program (each links the whole host library).
# The trap is reported by AddressSanitizer as "ILL" with the stack and the
# file and line of the check (arch/host/testlib/sanitizer_options.cpp);
# -DKORVU_UBSAN_REPORTS=ON brings back the library's own messages, which
# also name the check and its operands.
option(KORVU_UBSAN_REPORTS "Host undefined-behaviour checks report through the sanitizer library instead of trapping" OFF)
set(KORVU_SANITIZE -fsanitize=address,undefined -fno-sanitize-recover=all)
if(NOT KORVU_UBSAN_REPORTS)
  list(APPEND KORVU_SANITIZE -fsanitize-undefined-trap-on-error)
endif()

# The host library is optimised a little (the tests run its code for most of
# their time); the test programs themselves are compiled without
# optimisation, which halves their compile time.
set(KORVU_HOST_LIB_OPT -O1 $<$<CXX_COMPILER_ID:GNU>:-fno-var-tracking-assignments>)
set(KORVU_HOST_TEST_OPT -O0)

# A separate tree (make fuzz) builds the host library with clang's coverage
# instrumentation for libFuzzer targets; nothing else is built there.
# KORVU_FUZZ_OPT is the host library's optimisation there (-O0 halves the
# compile time, for a tree that is only built).
option(KORVU_FUZZ "Build the libFuzzer targets (clang only)" OFF)
set(KORVU_FUZZ_OPT -O1 CACHE STRING "Optimisation of the fuzz tree's host library")
if(KORVU_FUZZ)
  set(KORVU_HOST_LIB_OPT ${KORVU_FUZZ_OPT})
  set(KORVU_SANITIZE -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all)
  set(KORVU_WARN -Wall -Wno-unused-parameter -Wno-missing-field-initializers -Wno-invalid-offsetof)
endif()

# Line tables only: sanitizer reports keep file:line, and a clean build
# stays small enough for a CI disk (full debug information made every test
# binary some 40 MB).
set(KORVU_HOST_FLAGS
  -std=gnu++20 -g1 -fno-omit-frame-pointer ${KORVU_SANITIZE}
  ${KORVU_PREFIX_MAPS}
  ${KORVU_WARN})

# --- the kernel images' objects ---
# One object library per image; the test image's adds the test cases and
# the debugging checks. A third image, built only by `make bench`, is the
# shipped one plus the benchmark cases, so that figures are those of what
# users boot: it links the shipped image's objects and kernel_bench, which
# holds the benchmark cases alone.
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
# Debugging information changes no generated code. The images users boot
# carry all of it, for a debugger's view of their variables; the test
# image, compiled in every build beside it, carries line tables and
# function names only (addr2line still names file and line), which
# compile in three quarters of the time.
set(KORVU_TEST_IMAGE_DEBUG -g1 CACHE STRING "Debugging information of the test image's objects (-g for variables too)")
target_compile_options(kernel PRIVATE $<$<COMPILE_LANGUAGE:CXX>:-g>)
target_compile_options(kernel_bench PRIVATE $<$<COMPILE_LANGUAGE:CXX>:-g>)
target_compile_options(kernel_test PRIVATE $<$<COMPILE_LANGUAGE:CXX>:${KORVU_TEST_IMAGE_DEBUG}>)
# The test image's objects also hold their declarations for the link-time
# optimiser, which checks.decls reads to find a name declared with two
# types in two files (cmake/checks.cmake); nothing is optimised at link
# time. Writing them costs a few per cent of the compile, where a
# separate compile for the check cost half of one.
target_compile_options(kernel_test PRIVATE $<$<COMPILE_LANGUAGE:CXX>:-flto -ffat-lto-objects>)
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
# Not position-independent: every case is a process of its own, and a
# position-independent test program spends a fifth of its start applying
# its 780,000 relocations (the program lies far below the host library's
# memory, which starts at 32 TiB).
target_link_options(korvu_host_flags INTERFACE -fsanitize=address,undefined -no-pie)
# Host programs link with LLVM's linker, in about a quarter of the time
# the default linker takes (a build links some hundred of them over the
# host library), or else with gold, in a third; the host's read-only-data
# check reads the program's own headers, so any order of sections holds.
# (The fuzz tree, built with clang, keeps its default.)
find_program(KORVU_LD_LLD ld.lld)
find_program(KORVU_LD_GOLD ld.gold)
# Their debugging information (line tables) is kept compressed: a sixth
# of each program's size, read as it is by the sanitizers' symbolizer,
# addr2line and gdb.
if(KORVU_LD_LLD)
  target_link_options(korvu_host_flags INTERFACE $<$<CXX_COMPILER_ID:GNU>:-fuse-ld=lld -Wl,--compress-debug-sections=zlib>)
elseif(KORVU_LD_GOLD)
  target_link_options(korvu_host_flags INTERFACE $<$<CXX_COMPILER_ID:GNU>:-fuse-ld=gold -Wl,--compress-debug-sections=zlib>)
endif()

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
# Without strict aliasing, as the image: packet headers are read through
# the types of their words.
target_compile_options(korvu_host_bench PUBLIC -std=gnu++20 -O2 -g -DNDEBUG -fno-strict-aliasing
  ${KORVU_PREFIX_MAPS} ${KORVU_WARN})

# Each program linking the host kernel starts with the capability module
# registered, as the image does at start-up.
target_sources(korvu_host INTERFACE ${KORVU_ROOT}/arch/host/testlib/security_start.cpp)
target_sources(korvu_host_bench INTERFACE ${KORVU_ROOT}/arch/host/testlib/security_start.cpp)

function(kernel_sources)
  target_sources(kernel PRIVATE ${ARGN})
  target_sources(kernel_test PRIVATE ${ARGN})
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
# library), built once by this otherwise empty target. Its headers are
# named as <...> includes, read from pch.h: the header CMake generates
# then holds no path of the tree, and ccache finds the test programs'
# objects that a clone elsewhere compiled (with pch.h itself named, every
# object of a fresh clone missed).
add_library(korvu_test_pch OBJECT ${KORVU_ROOT}/arch/host/testlib/pch.cpp)
target_link_libraries(korvu_test_pch PRIVATE korvu_host_flags GTest::gtest)
target_compile_options(korvu_test_pch PRIVATE ${KORVU_HOST_TEST_OPT})
file(STRINGS ${KORVU_ROOT}/arch/host/testlib/pch.h _pch_lines REGEX "^#include <[^>]+>$")
set_property(DIRECTORY ${KORVU_ROOT} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${KORVU_ROOT}/arch/host/testlib/pch.h)
set(_pch_headers "")
foreach(l IN LISTS _pch_lines)
  string(REGEX REPLACE "^#include " "" h "${l}")
  list(APPEND _pch_headers "${h}")
endforeach()
target_precompile_headers(korvu_test_pch PRIVATE ${_pch_headers})
# GCC's header is not the same twice; ccache keys the test objects on the
# digest tools/pch-sum.sh writes beside it (CCACHE_PCH_EXTSUM above).
if(KORVU_CCACHE AND KORVU_ENV)
  set_target_properties(korvu_test_pch PROPERTIES
    CXX_COMPILER_LAUNCHER "${KORVU_ROOT}/tools/pch-sum.sh;${KORVU_ROOT};${_launcher}")
endif()

# Test programs are listed in ctest when it runs, not while building: the
# build does not start every program once more to ask for its cases.
#
# Test files are compiled a few at a time in one unit (most of a test file's
# cost is GoogleTest's templates, instantiated once per unit;
# korvu_gtest_units). Each test file therefore keeps its helpers in a
# namespace named after the file, and #undefs what it #defines.
function(korvu_add_gtest name)
  target_compile_options(${name} PRIVATE ${KORVU_HOST_TEST_OPT})
  # The sanitizers' settings for every test program.
  target_sources(${name} PRIVATE ${KORVU_ROOT}/arch/host/testlib/sanitizer_options.cpp)
  set_property(GLOBAL APPEND PROPERTY KORVU_GTEST_PROGRAMS ${name})
  if(NOT "NO_PCH" IN_LIST ARGN)
    target_precompile_headers(${name} REUSE_FROM korvu_test_pch)
  endif()
  # One ctest test per suite, PROGRAM.SUITE (cmake/host-suites.cmake),
  # or per case for the suites the program's KORVU_EACH_CASE property
  # names (set it with host_test_each_case). The list is made when ctest
  # starts and again whenever the program is newer; it comes after every
  # other test: see cmake/host-tests.
  set(exe $<TARGET_FILE:${name}>)
  set(list_file ${CMAKE_CURRENT_BINARY_DIR}/${name}_suites.cmake)
  set(include_file ${CMAKE_CURRENT_BINARY_DIR}/${name}_include.cmake)
  set(script ${KORVU_ROOT}/cmake/host-suites.cmake)
  file(GENERATE OUTPUT ${include_file} CONTENT
"if(EXISTS [==[${exe}]==])
  if(NOT EXISTS [==[${list_file}]==] OR
     NOT [==[${list_file}]==] IS_NEWER_THAN [==[${exe}]==] OR
     NOT [==[${list_file}]==] IS_NEWER_THAN [==[${script}]==] OR
     NOT [==[${list_file}]==] IS_NEWER_THAN \${CMAKE_CURRENT_LIST_FILE})
    set(EXE [==[${exe}]==])
    set(NAME ${name})
    set(OUT [==[${list_file}]==])
    set(DIR [==[${CMAKE_CURRENT_BINARY_DIR}]==])
    set(EACH_CASE [==[$<TARGET_PROPERTY:${name},KORVU_EACH_CASE>]==])
    include([==[${script}]==])
  endif()
  include([==[${list_file}]==])
else()
  add_test(${name}_NOT_BUILT ${name}_NOT_BUILT)
endif()
")
  set_property(GLOBAL APPEND PROPERTY KORVU_GTEST_INCLUDES ${include_file})
endfunction()

# The test programs' units, once every directory has listed its sources:
# six C++ files to a unit, in the order given, each unit a file that
# includes them by their paths in the tree. CMake's own unity build
# names them by absolute path, which made every unit a ccache miss in a
# clone at another path. A file with options of its own, or marked
# SKIP_UNITY_BUILD_INCLUSION, is compiled alone, as CMake's would.
function(korvu_gtest_units)
  get_property(programs GLOBAL PROPERTY KORVU_GTEST_PROGRAMS)
  set(own_props SKIP_UNITY_BUILD_INCLUSION COMPILE_OPTIONS COMPILE_DEFINITIONS COMPILE_FLAGS INCLUDE_DIRECTORIES)
  foreach(name IN LISTS programs)
    get_target_property(sources ${name} SOURCES)
    get_target_property(src_dir ${name} SOURCE_DIR)
    set(unit_dir ${CMAKE_BINARY_DIR}/units/${name})
    set(kept "")
    set(batch "")
    set(in_batch 0)
    set(units 0)
    foreach(src IN LISTS sources)
      if(src MATCHES "^\\$<")
        list(APPEND kept "${src}")
        continue()
      endif()
      get_filename_component(path "${src}" ABSOLUTE BASE_DIR ${src_dir})
      file(RELATIVE_PATH rel ${KORVU_ROOT} "${path}")
      set(alone FALSE)
      if(NOT path MATCHES "\\.(cpp|cc|cxx)$" OR rel MATCHES "^\\.\\./")
        set(alone TRUE)
      endif()
      foreach(p IN LISTS own_props)
        get_source_file_property(v "${path}" DIRECTORY ${src_dir} ${p})
        if(v)
          set(alone TRUE)
        endif()
      endforeach()
      if(alone)
        list(APPEND kept "${path}")
        continue()
      endif()
      string(APPEND batch "#include \"${rel}\"\n")
      math(EXPR in_batch "${in_batch} + 1")
      if(in_batch EQUAL 6)
        _korvu_gtest_unit()
      endif()
    endforeach()
    if(in_batch GREATER 0)
      _korvu_gtest_unit()
    endif()
    set_property(TARGET ${name} PROPERTY SOURCES ${kept})
  endforeach()
endfunction()

# Writes the unit of the files gathered in korvu_gtest_units (rewritten
# only when it changes, so that a new configure recompiles nothing). The
# unit names its files by their paths in the tree, found through the
# tree's root searched last (-idirafter: after every other directory,
# so that it finds nothing the others would): ccache gives the compiler
# that root relative to the build directory, and __FILE__ is then the
# file's tree path after the prefix maps, as for every other source.
macro(_korvu_gtest_unit)
  set(unit ${unit_dir}/unit_${units}.cpp)
  file(CONFIGURE OUTPUT ${unit} CONTENT "/* Several test files compiled as one (korvu_gtest_units). */\n${batch}" @ONLY)
  set_source_files_properties(${unit} DIRECTORY ${src_dir} PROPERTIES COMPILE_OPTIONS "-idirafter;${KORVU_ROOT}")
  list(APPEND kept ${unit})
  math(EXPR units "${units} + 1")
  set(batch "")
  set(in_batch 0)
endmacro()

# korvu_test_path(PROGRAM NAME PATH): NAME, in PROGRAM's units, is PATH
# relative to the program's own directory, made whole at run time by
# beside_program() (arch/host/include/host/test_paths.h). An absolute path
# on the compile line made every unit of the program a ccache miss in a
# clone at another place.
function(korvu_test_path program name path)
  target_compile_definitions(${program} PRIVATE
    "${name}=\"$<PATH:RELATIVE_PATH,${path},$<TARGET_FILE_DIR:${program}>>\"")
  target_include_directories(${program} PRIVATE ${KORVU_ROOT}/arch/host/include)
endfunction()

function(host_test name)
  add_executable(${name} ${ARGN})
  target_link_libraries(${name} PRIVATE korvu_host korvu_host_testlib GTest::gtest GTest::gtest_main)
  korvu_add_gtest(${name})
endfunction()

# host_test_each_case(PROGRAM SUITE...): these suites' cases each run in a
# process of their own, for state that start-up sets once and no case may
# see another leave behind.
function(host_test_each_case name)
  set_property(TARGET ${name} APPEND PROPERTY KORVU_EACH_CASE ${ARGN})
endfunction()

# --- tests that boot the images under QEMU ---
set(KORVU_QEMU_TEST ${KORVU_ROOT}/tools/qemu-test.sh)
set(KORVU_SERIAL_SESSION ${KORVU_ROOT}/tools/serial-session.py)
set(KORVU_IMAGE ${CMAKE_BINARY_DIR}/vmkorvu)
set(KORVU_TEST_IMAGE ${CMAKE_BINARY_DIR}/vmkorvu-test)
set(KORVU_QEMU_LOGS ${CMAKE_BINARY_DIR}/qemu-logs)
# The initramfs images of usr/ (usr/CMakeLists.txt).
set(KORVU_INITRAMFS ${CMAKE_BINARY_DIR}/usr)

# Boots whose checks hold guest time against itself run with the guest's
# clock counting executed instructions, and with idle time skipped at once
# to the next timer ("sleep=off"): by default idle stretches follow the
# host's clock, and a host that holds QEMU up lengthens them. Four
# nanoseconds an instruction (shift=2): the counted processor runs at
# 250 MHz, so that the busy waits of start-up (the APIC timer's 100 ms
# calibration) and of the tests cost a quarter of the instructions they
# cost at one nanosecond, and the suites boot in a quarter of the time.
set(KORVU_ICOUNT -icount shift=2,sleep=off)

# isa-debug-exit statuses: (code << 1) | 1. A panic ends the run with 5, a
# restart (with -no-reboot) or a power-off with 0.
set(KORVU_EXIT_PANIC 5)
# A device left held past its unregistration, or the routing-netlink lock
# missing where it must be held: fails the ktest suites and the user
# programs' boots.
set(KORVU_REJECT_NETDEV "RTNL: assertion failed|unregister_netdevice: waiting for")
# The end of every start-up that finds no init program.
set(KORVU_NO_INIT "Kernel panic - not syncing: No working init found\\.  Try passing init= option to kernel\\. See Korvu Documentation/admin-guide/init\\.rst for guidance\\.")

# Words every boot test's command line carries after the console's. The
# crypto manager's start-up self-tests ("cryptomgr.notests" turns them
# off) are known-answer tests of code that is the same in every boot; they
# took about 600 M of the 1,070 M instructions to the shell prompt (the
# elliptic-curve signatures most of it), in each of some 270 boots.
# boot.crypto.fips and boot.crypto.fips_off run them, in FIPS mode and
# out of it, and the host tests run the same vectors.
set(KORVU_BOOT_WORDS "cryptomgr.notests")
# The same as a regular expression, for the tests that match the command line.
string(REPLACE "." "\\." KORVU_BOOT_WORDS_RE "${KORVU_BOOT_WORDS}")

# One argument as a bracket argument: taken as it is, whatever brackets,
# semicolons or dollar signs it holds.
function(_korvu_quote out value)
  set(eq "=")
  while("${value}" MATCHES "]${eq}]")
    string(APPEND eq "=")
  endwhile()
  set(${out} "[${eq}[${value}]${eq}]" PARENT_SCOPE)
endfunction()

function(korvu_boot_test name)
  # Parsed by hand, one argument at a time: a pattern is passed on exactly
  # as written, where a CMake list would split it at a semicolon and join
  # it with the next one after a lone square bracket.
  set(single MACHINE APPEND CMDLINE STATUS TIMEOUT INITRD SERIAL)
  set(multi EXPECT EXPECT_ORDER REJECT QEMU LABELS)
  set(arg_TEST_IMAGE FALSE)
  set(patterns "")
  set(kw "")
  set(npatterns 0)
  math(EXPR last "${ARGC} - 1")
  if(last LESS 1)
    set(last 0)
  endif()
  foreach(i RANGE 1 ${last})
    if(i EQUAL 0)
      break()
    endif()
    set(v "${ARGV${i}}")
    if(v STREQUAL "TEST_IMAGE")
      set(arg_TEST_IMAGE TRUE)
      set(kw "")
    elseif("${v}" IN_LIST single OR "${v}" IN_LIST multi)
      set(kw "${v}")
    elseif(kw STREQUAL "")
      message(FATAL_ERROR "korvu_boot_test(${name}): \"${v}\" follows no keyword")
    elseif(kw IN_LIST single)
      set(arg_${kw} "${v}")
      set(kw "")
    elseif(kw MATCHES "^(EXPECT|EXPECT_ORDER|REJECT)$")
      string(TOLOWER "--${kw}" option)
      string(REPLACE "_" "-" option "${option}")
      _korvu_quote(q "${v}")
      string(APPEND patterns " ${option} ${q}")
      math(EXPR npatterns "${npatterns} + 1")
    else()
      list(APPEND arg_${kw} "${v}")
    endif()
  endforeach()
  if(DEFINED arg_CMDLINE AND DEFINED arg_APPEND)
    message(FATAL_ERROR "korvu_boot_test(${name}): CMDLINE and APPEND exclude each other")
  endif()
  if(DEFINED arg_CMDLINE)
    set(cmdline "${arg_CMDLINE}")
  elseif(DEFINED arg_APPEND)
    set(cmdline "console=ttyS0 earlyprintk=serial ${KORVU_BOOT_WORDS} ${arg_APPEND}")
  else()
    set(cmdline "console=ttyS0 earlyprintk=serial ${KORVU_BOOT_WORDS}")
  endif()
  set(image ${KORVU_IMAGE})
  if(arg_TEST_IMAGE)
    set(image ${KORVU_TEST_IMAGE})
  endif()
  set(machine q35)
  if(DEFINED arg_MACHINE)
    set(machine ${arg_MACHINE})
  endif()
  set(timeout 60)
  if(DEFINED arg_TIMEOUT)
    set(timeout ${arg_TIMEOUT})
  endif()
  set(qemu ${arg_QEMU})
  if(DEFINED arg_INITRD)
    list(APPEND qemu -initrd ${arg_INITRD})
  endif()
  _korvu_quote(log "${KORVU_QEMU_LOGS}/${name}.log")
  _korvu_quote(image "${image}")
  _korvu_quote(qcmdline "${cmdline}")

  if(DEFINED arg_SERIAL)
    if(npatterns GREATER 0 OR DEFINED arg_STATUS)
      message(FATAL_ERROR "korvu_boot_test(${name}): a SERIAL script holds its own checks")
    endif()
    _korvu_quote(script "${arg_SERIAL}")
    set(code "${KORVU_SERIAL_SESSION} --timeout ${timeout} --machine ${machine} --log ${log} --append ${qcmdline} ${script} ${image}")
  else()
    set(status 1)
    if(DEFINED arg_STATUS)
      set(status ${arg_STATUS})
    endif()
    set(code "${KORVU_QEMU_TEST} --machine ${machine} --timeout ${timeout} --log ${log} --append ${qcmdline} --status ${status}${patterns} ${image}")
  endif()
  if(qemu)
    string(APPEND code " --")
    foreach(a IN LISTS qemu)
      _korvu_quote(q "${a}")
      string(APPEND code " ${q}")
    endforeach()
  endif()
  cmake_language(EVAL CODE "add_test(NAME ${name} COMMAND ${code})")
  # ctest's own limit is a last resort: the scripts stop a hung guest
  # themselves, after more than TIMEOUT when the host keeps QEMU waiting
  # (and a serial script's limit holds for each of its waits).
  math(EXPR ctest_timeout "${timeout} * 4 + 120")
  set(labels qemu ${arg_LABELS})
  # The limit as the cost, which ctest -j starts the dearest tests by
  # when it has no times of an earlier run (a fresh clone): the boots with
  # long limits are the long ones, and one of them started last would
  # leave the other processors idle while it runs.
  set_tests_properties(${name} PROPERTIES LABELS "${labels}" TIMEOUT ${ctest_timeout} COST ${timeout})
endfunction()

# The in-kernel suites and their case counts, read from the test sources
# (every *_ktest.cpp of the tree; image.ktest_sources_listed checks that
# each is in the test image). A boot runs exactly the cases its filter
# names, so a case missing from the image shows.
file(GLOB _top LIST_DIRECTORIES true RELATIVE ${KORVU_ROOT} ${KORVU_ROOT}/*)
set(KORVU_KTEST_FILES "")
foreach(dir IN LISTS _top)
  if(NOT IS_DIRECTORY ${KORVU_ROOT}/${dir} OR dir MATCHES "^(build.*|Testing|\\..*)$")
    continue()
  endif()
  file(GLOB_RECURSE _found CONFIGURE_DEPENDS ${KORVU_ROOT}/${dir}/*_ktest.cpp)
  list(APPEND KORVU_KTEST_FILES ${_found})
endforeach()
list(SORT KORVU_KTEST_FILES)
set(KTEST_SUITES "")
foreach(src IN LISTS KORVU_KTEST_FILES)
  set_property(DIRECTORY ${KORVU_ROOT} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${src})
  file(STRINGS ${src} _cases REGEX "^KTEST(_DESTRUCTIVE)?\\([a-z0-9_]+, *[a-z0-9_]+\\)")
  foreach(c IN LISTS _cases)
    if(c MATCHES "^KTEST_DESTRUCTIVE")
      continue()
    endif()
    string(REGEX REPLACE "^KTEST\\(([a-z0-9_]+),.*" "\\1" _suite "${c}")
    if(NOT _suite IN_LIST KTEST_SUITES)
      list(APPEND KTEST_SUITES ${_suite})
      set(KTEST_COUNT_${_suite} 0)
    endif()
    math(EXPR KTEST_COUNT_${_suite} "${KTEST_COUNT_${_suite}} + 1")
  endforeach()
endforeach()
list(SORT KTEST_SUITES)

# --- the in-kernel suites' boots ---
# Every suite runs on the machine that covers most: four processors of the
# emulated model with every feature (-smp 4 -cpu max: SMAP, SMEP, UMIP,
# FSGSBASE, protection keys, fast strings), and an invariant TSC, as every
# recent processor has: the other processors then take the boot
# processor's delay calibration instead of measuring their own, a quarter
# of a second of busy waiting in every boot (boot.smp.4 and
# boot.smp4.tsc_sync.* keep that path). QEMU's emulator does not announce
# the invariant TSC it has (its TSC follows the host's, idle or not):
# x-force-features makes it say so.
#
# A boot costs about a second of start-up before its first case, more than
# most suites take, so the suites of one machine can boot KORVU_KTEST_GROUP
# at a time (ktest=a.,b.,...), in ktest.group.CONFIG.N; each suite keeps its
# own test, ktest.SUITE (ktest.CONFIG.SUITE on another machine), which
# judges its own cases in that boot's log (tools/ktest-check.py): all of
# them ran, none failed, and none printed an oops, a panic or a lock
# warning. A case that brings the boot down fails its suite and the suites
# whose cases it kept from running; `ctest -R ktest.SUITE` runs the
# group's boot first. A suite that needs more says so, beside its code:
#
#   ktest_suite(SUITE [ICOUNT] [TIMEOUT S] [ON CONFIG] [ALSO CONFIG...]
#               [ALONE] [BECAUSE TEXT])
#
#   ICOUNT       boot under KORVU_ICOUNT ("-icount shift=2,sleep=off"):
#                the guest's clock counts executed instructions, so a busy
#                host can neither skew what each thread is charged nor
#                deliver a tick late (such a suite boots alone)
#   TIMEOUT S    limit for a hung guest (default 60, 240 with ICOUNT); a
#                group's boot has the sum of its suites' limits
#   ON CONFIG    run the suite in the configuration named instead of the
#                default one (its test keeps the name ktest.SUITE)
#   ALSO CONFIG  run the suite once more in each configuration named,
#                as ktest.CONFIG.SUITE:
#                  one_cpu  a single processor (-smp 1 -cpu max), for the
#                           paths taken only when a processor is alone
#                  qemu64   QEMU's default processor (-smp 4 -cpu qemu64):
#                           no XSAVE, SMAP, SMEP, UMIP or fast strings,
#                           for the fallbacks those features replace
#                  pti_on   page-table isolation forced on ("pti=on"),
#                           on two processors of QEMU's default model
#                  preempt_full  the full preemption model
#                           ("preempt=full"), on one processor of QEMU's
#                           default model
#                  smp2     two processors of QEMU's default model
#                  two_cpus two processors of the default boot's model,
#                           for suites whose cases keep every processor
#                           busy while one of them waits on all the
#                           others at each step (text patched under
#                           running callers): a guest of more processors
#                           than a small host has waits a host time slice
#                           for each descheduled one, at every step
#                           (ftrace's every-site switch took 2.6 s on four
#                           free host processors and 22 s on two)
#   ALONE        boot the suite without other suites, for one that needs a
#                machine nothing else has run on
#   BECAUSE TEXT why the suite needs ON, ALSO or ALONE (required with them)
#
# Several suites that need one more configuration for one reason say so
# together: ktest_also(CONFIG SUITE... BECAUSE TEXT).
#
# A configuration is its QEMU options, words it adds to the command line,
# the lines its boot must print (EXPECT: each fails every suite of a boot
# that lacks it), what its suites' cases must not print besides the
# tier's rejects (REJECT), and whether a skipped case fails its suite
# (NO_SKIP).
set(KORVU_KTEST_CONFIGS one_cpu qemu64 pti_on preempt_full smp2 two_cpus)
# The emulated model with every feature and the invariant TSC it has
# (see above): the booted processors take the boot processor's delay
# calibration, where each would otherwise busy-wait a quarter of a second
# measuring its own. The boots of the in-kernel and user tests run on it
# whenever their subject is not that calibration.
set(KORVU_QEMU_CPU_MAX -cpu max,+invtsc,x-force-features=on)
set(KORVU_KTEST_QEMU_default -smp 4 ${KORVU_QEMU_CPU_MAX})
set(KORVU_KTEST_QEMU_one_cpu -smp 1 -cpu max)
set(KORVU_KTEST_QEMU_qemu64 -smp 4 -cpu qemu64)
set(KORVU_KTEST_QEMU_pti_on -smp 2)
set(KORVU_KTEST_APPEND_pti_on "pti=on")
set(KORVU_KTEST_EXPECT_pti_on "Kernel/User page tables isolation: enabled$")
set(KORVU_KTEST_QEMU_preempt_full "")
set(KORVU_KTEST_APPEND_preempt_full "preempt=full")
set(KORVU_KTEST_EXPECT_preempt_full "Dynamic Preempt: full$")
set(KORVU_KTEST_REJECT_preempt_full "WARNING")
set(KORVU_KTEST_NO_SKIP_preempt_full TRUE)
set(KORVU_KTEST_QEMU_smp2 -smp 2)
set(KORVU_KTEST_EXPECT_smp2 "smp: Brought up 1 node, 2 CPUs$")
set(KORVU_KTEST_REJECT_smp2 "WARNING")
set(KORVU_KTEST_NO_SKIP_smp2 TRUE)
set(KORVU_KTEST_QEMU_two_cpus -smp 2 ${KORVU_QEMU_CPU_MAX})
set(KORVU_KTEST_EXPECT_two_cpus "smp: Brought up 1 node, 2 CPUs$")
# Thirty-two to a boot takes the in-kernel tier from 415 boots (one a suite) to
# 28 (sixteen: 40, eight: 64; a boot of four processors costs one and a
# half to two processor-seconds before its first case on a host of two);
# 1 boots every suite alone, as a suite that assumes a fresh machine would
# need (ALONE says so for one suite).
set(KORVU_KTEST_GROUP 32 CACHE STRING "In-kernel suites run in one boot (1: every suite boots alone)")
# The rejected expressions of every in-kernel suite, judged per case.
set(KORVU_KTEST_REJECT "ktest: FAIL|PANIC|Kernel panic|Oops|BUG: scheduling while atomic|corrupted preempt_count|${KORVU_REJECT_NETDEV}")

function(ktest_suite suite)
  cmake_parse_arguments(PARSE_ARGV 1 arg "ICOUNT;ALONE" "TIMEOUT;BECAUSE;ON" "ALSO")
  if(arg_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "ktest_suite(${suite}): unknown arguments ${arg_UNPARSED_ARGUMENTS}")
  endif()
  if(NOT suite IN_LIST KTEST_SUITES)
    message(FATAL_ERROR "ktest_suite(${suite}): no KTEST(${suite}, ...) case in the tree")
  endif()
  foreach(config IN LISTS arg_ALSO arg_ON)
    if(NOT config IN_LIST KORVU_KTEST_CONFIGS)
      message(FATAL_ERROR "ktest_suite(${suite}): unknown configuration ${config} (${KORVU_KTEST_CONFIGS})")
    endif()
  endforeach()
  if(arg_ON AND arg_ON IN_LIST arg_ALSO)
    message(FATAL_ERROR "ktest_suite(${suite}): ${arg_ON} is its own configuration (ON) already")
  endif()
  if(arg_ON AND NOT arg_BECAUSE)
    message(FATAL_ERROR "ktest_suite(${suite}): ON needs BECAUSE: say why the default boot does not suit it")
  endif()
  if(arg_ALSO AND NOT arg_BECAUSE)
    message(FATAL_ERROR "ktest_suite(${suite}): ALSO needs BECAUSE: say why the default boot does not cover it")
  endif()
  if(arg_ALONE AND NOT arg_BECAUSE)
    message(FATAL_ERROR "ktest_suite(${suite}): ALONE needs BECAUSE: say why it cannot share a boot")
  endif()
  get_property(seen GLOBAL PROPERTY KORVU_KTEST_DECLARED)
  if(suite IN_LIST seen)
    message(FATAL_ERROR "ktest_suite(${suite}): declared twice")
  endif()
  set_property(GLOBAL APPEND PROPERTY KORVU_KTEST_DECLARED ${suite})
  set_property(GLOBAL PROPERTY KORVU_KTEST_ICOUNT_${suite} ${arg_ICOUNT})
  set_property(GLOBAL PROPERTY KORVU_KTEST_ALONE_${suite} ${arg_ALONE})
  set_property(GLOBAL PROPERTY KORVU_KTEST_TIMEOUT_${suite} ${arg_TIMEOUT})
  set_property(GLOBAL PROPERTY KORVU_KTEST_ON_${suite} ${arg_ON})
  get_property(also GLOBAL PROPERTY KORVU_KTEST_ALSO_${suite})
  foreach(config IN LISTS arg_ALSO)
    if(config IN_LIST also)
      message(FATAL_ERROR "ktest_suite(${suite}): it runs in ${config} already (ktest_also)")
    endif()
  endforeach()
  if(arg_ON AND arg_ON IN_LIST also)
    message(FATAL_ERROR "ktest_suite(${suite}): it runs in ${arg_ON} already (ktest_also)")
  endif()
  set_property(GLOBAL APPEND PROPERTY KORVU_KTEST_ALSO_${suite} ${arg_ALSO})
endfunction()

# What every declaration that runs tests again elsewhere must give: a
# reason, and a configuration that exists (ktest_also, user_test_also).
function(korvu_also_check caller config known because)
  if(NOT because)
    message(FATAL_ERROR "${caller}(${config}): say BECAUSE: why the default boot does not cover them")
  endif()
  if(NOT config IN_LIST known)
    message(FATAL_ERROR "${caller}(${config}): unknown configuration (${known})")
  endif()
endfunction()

# Several suites once more in one configuration, for one reason.
function(ktest_also config)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "BECAUSE" "")
  korvu_also_check(ktest_also ${config} "${KORVU_KTEST_CONFIGS}" "${arg_BECAUSE}")
  foreach(suite IN LISTS arg_UNPARSED_ARGUMENTS)
    if(NOT suite IN_LIST KTEST_SUITES)
      message(FATAL_ERROR "ktest_also(${config}): no KTEST(${suite}, ...) case in the tree")
    endif()
    get_property(also GLOBAL PROPERTY KORVU_KTEST_ALSO_${suite})
    get_property(on GLOBAL PROPERTY KORVU_KTEST_ON_${suite})
    if(config IN_LIST also OR config STREQUAL on)
      message(FATAL_ERROR "ktest_also(${config}): ${suite} runs there already")
    endif()
    set_property(GLOBAL APPEND PROPERTY KORVU_KTEST_ALSO_${suite} ${config})
  endforeach()
endfunction()

# One boot of a group of suites, and a test per suite that reads its log.
function(_korvu_ktest_group config icount index suites)
  set(name ktest.group.${config}.${index})
  if(icount)
    set(name ktest.group.${config}_icount.${index})
  endif()
  set(filter "")
  set(limit 0)
  foreach(suite IN LISTS suites)
    string(APPEND filter "${suite}.,")
    get_property(l GLOBAL PROPERTY KORVU_KTEST_TIMEOUT_${suite})
    if(NOT l)
      if(icount)
        # Counting instructions makes the emulator slower, and far
        # slower on a loaded machine; the limit only stops a hung guest.
        set(l 240)
      else()
        set(l 60)
      endif()
    endif()
    math(EXPR limit "${limit} + ${l}")
  endforeach()
  string(REGEX REPLACE ",$" "" filter "${filter}")
  string(LENGTH "${filter}" len)
  # kernel/ktest.cpp keeps 1,023 bytes of the filter.
  if(len GREATER 1000)
    message(FATAL_ERROR "ktest group ${name}: the filter ktest=${filter} is too long for the kernel")
  endif()
  set(extra "")
  if(icount)
    set(extra ${KORVU_ICOUNT})
  endif()
  set(log ${KORVU_QEMU_LOGS}/${name}.log)
  set(result ${KORVU_QEMU_LOGS}/${name}.result)
  set(verdicts ${KORVU_QEMU_LOGS}/verdicts)
  set(judged "")
  set(tests "")
  foreach(suite IN LISTS suites)
    get_property(on GLOBAL PROPERTY KORVU_KTEST_ON_${suite})
    if(config STREQUAL default OR config STREQUAL on)
      set(test ktest.${suite})
    else()
      set(test ktest.${config}.${suite})
    endif()
    list(APPEND tests ${test})
    list(APPEND judged --suite ${test}=${suite}:${KTEST_COUNT_${suite}})
  endforeach()
  # What the configuration asks of its boots.
  set(reject "${KORVU_KTEST_REJECT}")
  if(KORVU_KTEST_REJECT_${config})
    string(APPEND reject "|${KORVU_KTEST_REJECT_${config}}")
  endif()
  foreach(e IN LISTS KORVU_KTEST_EXPECT_${config})
    list(APPEND judged --expect "${e}")
  endforeach()
  if(KORVU_KTEST_NO_SKIP_${config})
    list(APPEND judged --no-skip)
  endif()
  set(words "")
  if(KORVU_KTEST_APPEND_${config})
    set(words "${KORVU_KTEST_APPEND_${config}} ")
  endif()
  # "no_timer_check": the start-up check of the timer interrupt counts
  # ticks against the time-stamp counter, and a virtual processor that a
  # busy host leaves waiting sees too few of them; the boot tests keep
  # the check. "watchdog_thresh=60": a group boots long enough to meet a
  # host that stops an emulated processor for more than the twenty
  # seconds after which the soft-lockup detector would report it.
  add_test(NAME ${name} COMMAND ${KORVU_KTEST_PYTHON} ${KORVU_ROOT}/tools/ktest-check.py
    --log ${log} --result ${result} --verdicts ${verdicts} --kept-dir ${KORVU_QEMU_LOGS}/failed
    ${judged} --reject "${reject}"
    -- ${KORVU_QEMU_TEST} --machine q35 --timeout ${limit} --log ${log} --result ${result}
    --append "console=ttyS0 earlyprintk=serial ${KORVU_BOOT_WORDS} no_timer_check watchdog_thresh=60 ${words}ktest=${filter} @TOKEN@"
    ${KORVU_TEST_IMAGE} -- ${KORVU_KTEST_QEMU_${config}} ${extra})
  # As for every boot: ctest's limit is a last resort, and the dearest
  # boots start first on a fresh clone.
  math(EXPR ctest_timeout "${limit} * 4 + 120")
  set_tests_properties(${name} PROPERTIES LABELS "qemu;ktest" TIMEOUT ${ctest_timeout} COST ${limit}
    FIXTURES_SETUP ${name})
  # Each suite's verdict, shown whatever it is, and every boot of the
  # group since the suite's test last ran: `ctest --repeat until-fail:N`
  # boots the group N times before the suite's test judges them all.
  foreach(test IN LISTS tests)
    add_test(NAME ${test} COMMAND ${KORVU_KTEST_PYTHON} ${KORVU_ROOT}/tools/ktest-check.py
      --judge ${test} --verdicts ${verdicts})
    set_tests_properties(${test} PROPERTIES LABELS "qemu;ktest" FIXTURES_REQUIRED ${name} TIMEOUT 30 COST 0)
  endforeach()
endfunction()

# The groups, made once every directory has declared its suites: the
# suites of one machine (and of instruction counting or not) in the
# order of their names, KORVU_KTEST_GROUP to a boot, and those that must
# boot alone one to a boot.
function(korvu_ktest_boots)
  find_package(Python3 REQUIRED COMPONENTS Interpreter)
  # The judge starts once for every suite: the interpreter itself, not a
  # version manager's wrapper around it, and without the site packages
  # (it needs none), which took 140 ms a start against 15.
  execute_process(COMMAND ${Python3_EXECUTABLE} -c "import sys; print(sys.executable)"
    OUTPUT_VARIABLE python OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE rc)
  if(rc OR NOT EXISTS "${python}")
    set(python ${Python3_EXECUTABLE})
  endif()
  set(KORVU_KTEST_PYTHON ${python} -S)
  # The judge itself, on small logs of each fault it must charge to the
  # right suite.
  add_test(NAME tools.ktest_check COMMAND ${Python3_EXECUTABLE} ${KORVU_ROOT}/tools/tests/ktest_check_test.py
    ${KORVU_ROOT}/tools)
  set_tests_properties(tools.ktest_check PROPERTIES LABELS host TIMEOUT 60)
  set(keys "")
  foreach(suite IN LISTS KTEST_SUITES)
    get_property(icount GLOBAL PROPERTY KORVU_KTEST_ICOUNT_${suite})
    get_property(alone GLOBAL PROPERTY KORVU_KTEST_ALONE_${suite})
    get_property(also GLOBAL PROPERTY KORVU_KTEST_ALSO_${suite})
    get_property(home GLOBAL PROPERTY KORVU_KTEST_ON_${suite})
    if(NOT home)
      set(home default)
    endif()
    set(i 0)
    if(icount)
      set(i 1)
    endif()
    foreach(config ${home} ${also})
      # Suites that count instructions hold guest time against itself:
      # each boots alone, so that no thread or timer another suite left
      # behind takes a share of its processors.
      if(alone OR icount)
        list(APPEND keys ${config}/${i}/alone)
        list(APPEND _alone_${config}_${i} ${suite})
      else()
        list(APPEND keys ${config}/${i}/group)
        list(APPEND _group_${config}_${i} ${suite})
      endif()
    endforeach()
  endforeach()
  list(REMOVE_DUPLICATES keys)
  set(index 0)
  foreach(key IN LISTS keys)
    string(REPLACE "/" ";" parts "${key}")
    list(GET parts 0 config)
    list(GET parts 1 icount)
    list(GET parts 2 kind)
    set(size ${KORVU_KTEST_GROUP})
    if(kind STREQUAL alone)
      set(size 1)
    endif()
    set(members "")
    foreach(suite IN LISTS _${kind}_${config}_${icount})
      list(APPEND members ${suite})
      list(LENGTH members n)
      if(n GREATER_EQUAL size)
        math(EXPR index "${index} + 1")
        _korvu_ktest_group(${config} ${icount} ${index} "${members}")
        set(members "")
      endif()
    endforeach()
    if(members)
      math(EXPR index "${index} + 1")
      _korvu_ktest_group(${config} ${icount} ${index} "${members}")
    endif()
  endforeach()
endfunction()

# Every *_ktest.cpp of the tree is compiled into the test image: one left
# out of ktest_sources() would have its cases counted and never run. Called
# once every directory has listed its sources.
function(korvu_check_ktest_sources)
  get_target_property(sources kernel_test SOURCES)
  set(missing "")
  foreach(f IN LISTS KORVU_KTEST_FILES)
    if(NOT f IN_LIST sources)
      file(RELATIVE_PATH rel ${KORVU_ROOT} ${f})
      list(APPEND missing ${rel})
    endif()
  endforeach()
  add_test(NAME image.ktest_sources_listed
    COMMAND sh -c "for f; do echo \"$f: in no ktest_sources() list\"; done; [ $# -eq 0 ]" sh ${missing})
  set_tests_properties(image.ktest_sources_listed PROPERTIES LABELS image)
endfunction()

# A libFuzzer program over the instrumented host library, built and run by
# `make fuzz`:
#
#   fuzz_target(NAME [NO_HOST] [RUNS N] SOURCES...)
#
# NO_HOST: the target does not link the host library (it links what it
# needs itself). The ordinary build links the same sources, with the
# sanitized host library it has compiled already, to a driver of its own
# (arch/host/testlib/fuzz_replay.cpp), which the host test fuzz.NAME runs
# over a fixed sequence of N seeded inputs (1,000; fewer for a target
# whose every input costs a good part of a second): CI thus compiles and
# runs every target without compiling the host library once more with
# clang.
add_custom_target(fuzzers)
function(fuzz_target name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "NO_HOST" "RUNS" "")
  if(NOT arg_RUNS)
    set(arg_RUNS 1000)
  endif()
  if(KORVU_FUZZ)
    add_executable(${name} EXCLUDE_FROM_ALL ${arg_UNPARSED_ARGUMENTS})
    set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
    add_dependencies(fuzzers ${name})
  else()
    add_executable(${name} ${arg_UNPARSED_ARGUMENTS}
      ${KORVU_ROOT}/arch/host/testlib/fuzz_replay.cpp ${KORVU_ROOT}/arch/host/testlib/sanitizer_options.cpp)
    set(dir ${CMAKE_BINARY_DIR}/fuzz-replay)
    set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${dir})
    foreach(src IN LISTS arg_UNPARSED_ARGUMENTS)
      get_filename_component(path "${src}" ABSOLUTE)
      file(STRINGS ${path} init REGEX "LLVMFuzzerInitialize")
      if(init)
        target_compile_definitions(${name} PRIVATE KORVU_FUZZ_INITIALIZE)
      endif()
    endforeach()
    add_test(NAME fuzz.${name} COMMAND ${name} -runs=${arg_RUNS} WORKING_DIRECTORY ${dir})
    set_tests_properties(fuzz.${name} PROPERTIES LABELS host PROCESSORS 2 TIMEOUT 300)
  endif()
  if(NOT arg_NO_HOST)
    target_link_libraries(${name} PRIVATE korvu_host)
  endif()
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
# The shipped image's objects once more with code patching off, built only
# by `make bench` to measure what patching saves: static-key sites read
# their key, static calls go through their key's target, and alternatives
# keep the instructions they were compiled with (KORVU_NO_CODE_PATCHING,
# and the site headers of arch/x86/nopatch/include ahead of the x86 ones).
# A copy of kernel as every directory left it; without debugging
# information, which changes no generated code.
function(korvu_nopatch_objects)
  add_library(kernel_nopatch OBJECT EXCLUDE_FROM_ALL)
  foreach(prop SOURCES INCLUDE_DIRECTORIES COMPILE_DEFINITIONS COMPILE_OPTIONS)
    get_target_property(value kernel ${prop})
    if(value)
      set_property(TARGET kernel_nopatch PROPERTY ${prop} "${value}")
    endif()
  endforeach()
  get_target_property(opts kernel_nopatch COMPILE_OPTIONS)
  list(REMOVE_ITEM opts "$<$<COMPILE_LANGUAGE:CXX>:-g>")
  set_property(TARGET kernel_nopatch PROPERTY COMPILE_OPTIONS "${opts}")
  target_compile_definitions(kernel_nopatch PRIVATE KORVU_NO_CODE_PATCHING)
  target_include_directories(kernel_nopatch BEFORE PRIVATE ${KORVU_ROOT}/arch/x86/nopatch/include)
  get_target_property(deps kernel MANUALLY_ADDED_DEPENDENCIES)
  if(deps)
    add_dependencies(kernel_nopatch ${deps})
  endif()
endfunction()

# Function-entry call sites for the function tracer: every function of
# the shipped, test and benchmark images begins with a five-byte call to
# __fentry__, which the link lists in the __mcount_loc section
# (tools/mcount.cpp); start-up turns them into no-ops
# (kernel/trace/ftrace.cpp). The image without
# code patching keeps none, nor do the host build and the modules but
# those built with korvu_module(... FENTRY). The
# flags go on each source, keyed on the image's KORVU_FENTRY property,
# so that the files below can go without: the tracing code itself (all of
# kernel/trace but its tests), and what a processor runs while a site is
# being rewritten (the breakpoint
# handler and its search), which must not meet a site under rewrite, and
# the clock every trace record and graph frame reads.
set(KORVU_FENTRY_FLAGS -pg -mfentry)
set(KORVU_NOTRACE_SOURCES
  arch/x86/kernel/ftrace.cpp arch/x86/kernel/text_poke.cpp arch/x86/kernel/traps.cpp
  arch/x86/kernel/head64.cpp lib/bsearch.cpp kernel/kprobes.cpp arch/x86/kernel/kprobes/core.cpp
  arch/x86/kernel/kprobes/ftrace.cpp arch/x86/kernel/kprobes/opt.cpp arch/x86/kernel/kprobes/rethook.cpp
  kernel/sched/clock.cpp
  arch/x86/kernel/tsc.cpp)
function(korvu_fentry_sites)
  set(notrace "")
  foreach(f IN LISTS KORVU_NOTRACE_SOURCES)
    list(APPEND notrace ${KORVU_ROOT}/${f})
  endforeach()
  set(all "")
  foreach(img kernel kernel_test kernel_bench)
    set_property(TARGET ${img} PROPERTY KORVU_FENTRY ON)
    get_target_property(srcs ${img} SOURCES)
    list(APPEND all ${srcs})
  endforeach()
  list(REMOVE_DUPLICATES all)
  foreach(src IN LISTS all)
    if(NOT src MATCHES "\\.cpp$" OR src IN_LIST notrace OR src MATCHES "/kernel/trace/[^/]+$")
      continue()
    endif()
    foreach(flag IN LISTS KORVU_FENTRY_FLAGS)
      set_property(SOURCE ${src} APPEND PROPERTY COMPILE_OPTIONS "$<$<BOOL:$<TARGET_PROPERTY:KORVU_FENTRY>>:${flag}>")
    endforeach()
  endforeach()
endfunction()

function(korvu_link_image)
  korvu_fentry_sites()
  korvu_nopatch_objects()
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
  foreach(img vmkorvu vmkorvu-test vmkorvu-bench vmkorvu-nopatch)
    set(all ALL)
    if(img STREQUAL vmkorvu)
      set(objs kernel)
      set(target image)
    elseif(img STREQUAL vmkorvu-test)
      set(objs kernel_test)
      set(target test_image)
    elseif(img STREQUAL vmkorvu-nopatch)
      set(objs kernel_nopatch)
      set(target nopatch_image)
      set(all "")
    else()
      # The shipped image's own objects and the benchmark cases.
      set(objs kernel kernel_bench)
      set(target bench_image)
      set(all "")
    endif()
    set(image_objs "")
    foreach(lib IN LISTS objs)
      list(APPEND image_objs $<TARGET_OBJECTS:${lib}>)
    endforeach()
    add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/${img}
      COMMAND ${link} --ld ${KORVU_LD} --cc ${CMAKE_C_COMPILER}
              --kallsyms $<TARGET_FILE:kallsyms> --orc $<TARGET_FILE:orc> --mcount $<TARGET_FILE:mcount>
              --btfgen $<TARGET_FILE:btfgen>
              --lds ${lds} --lds-unwind ${lds_unwind} --work ${CMAKE_BINARY_DIR}/link/${img}
              --map ${CMAKE_BINARY_DIR}/${img}.map --out ${CMAKE_BINARY_DIR}/${img}
              -- ${image_objs} ${extra_objs}
      DEPENDS ${objs} ${image_objs} ${extra_libs} ${extra_objs} ${lds} ${lds_unwind} kallsyms orc mcount btfgen ${link}
      COMMAND_EXPAND_LISTS
      COMMENT "Linking ${img} with its symbol and unwind tables")
    add_custom_target(${target} ${all} DEPENDS ${CMAKE_BINARY_DIR}/${img})
  endforeach()
  # The exports modules are built against.
  add_custom_command(OUTPUT ${KORVU_SYMVERS}
    COMMAND $<TARGET_FILE:modpost> symvers ${CMAKE_BINARY_DIR}/vmkorvu ${KORVU_SYMVERS}
    DEPENDS ${CMAKE_BINARY_DIR}/vmkorvu modpost
    COMMENT "Listing the image's exports")
  add_custom_target(module_symvers ALL DEPENDS ${KORVU_SYMVERS})
  add_dependencies(benchmarks bench_image nopatch_image)
endfunction()

# --- loadable modules ---
# korvu_module(NAME SOURCES file... [INTREE] [USES module...]
#              [BAD_CRC symbol] [ALLOW_UNDEFINED] [XZ] [FENTRY])
# builds build/modules/NAME.ko from kernel sources compiled as a module
# (KORVU_MODULE): the objects linked into one, the record, symbol
# versions and module information generated by tools/modpost against
# the image's exports (build/vmkorvu.symvers) and those of the modules
# it USES, then the export tables sorted (tools/module.lds). XZ also
# writes NAME.ko.xz. FENTRY gives every function of the module a
# function-trace call site, listed by the compiler in __mcount_loc (one
# object per module: no folded inline copies to point into). BAD_CRC and ALLOW_UNDEFINED build the faulty images
# the loader's tests need. The target is module_NAME; every module
# target is in KORVU_MODULE_TARGETS.
set(KORVU_MODULES_DIR ${CMAKE_BINARY_DIR}/modules)
# The build's signing key and a key the image does not trust, made in
# the build directory by certs/CMakeLists.txt.
set(KORVU_CERTS_DIR ${CMAKE_BINARY_DIR}/certs)
set(KORVU_SIGNING_KEY ${KORVU_CERTS_DIR}/signing_key.pem)
set(KORVU_UNTRUSTED_KEY ${KORVU_CERTS_DIR}/untrusted_key.pem)
set(KORVU_SYMVERS ${CMAKE_BINARY_DIR}/vmkorvu.symvers)
set_property(GLOBAL PROPERTY KORVU_MODULE_TARGETS "")
set_property(GLOBAL PROPERTY KORVU_MODULE_FILES "")
function(korvu_module name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "INTREE;ALLOW_UNDEFINED;XZ;FENTRY" "BAD_CRC" "SOURCES;USES")
  set(dir ${KORVU_MODULES_DIR}/build/${name})
  set(lib kmod_${name})
  add_library(${lib} OBJECT ${arg_SOURCES})
  if(arg_FENTRY)
    target_compile_options(${lib} PRIVATE ${KORVU_FENTRY_FLAGS} -mrecord-mcount)
  endif()
  foreach(l ${lib} ${lib}_mod)
    if(l STREQUAL ${lib}_mod)
      add_library(${l} OBJECT ${dir}/${name}.mod.cpp)
    endif()
    target_include_directories(${l} PRIVATE ${KORVU_ROOT}/include ${KORVU_ROOT}/arch/x86/include ${KORVU_GEN})
    target_compile_definitions(${l} PRIVATE __KORVU__ KORVU_MODULE KBUILD_MODNAME="${name}")
    # No unwind tables: the loader registers none without the unwind
    # tool's conversion.
    target_compile_options(${l} PRIVATE ${KORVU_KERNEL_CXXFLAGS} -fno-asynchronous-unwind-tables -fno-unwind-tables)
  endforeach()
  set(args --name ${name} --symvers ${KORVU_SYMVERS})
  set(deps ${KORVU_SYMVERS})
  foreach(u IN LISTS arg_USES)
    list(APPEND args --symvers ${KORVU_MODULES_DIR}/build/${u}/${u}.symvers)
    list(APPEND deps ${KORVU_MODULES_DIR}/build/${u}/${u}.symvers module_${u})
  endforeach()
  if(arg_INTREE)
    list(APPEND args --intree)
  endif()
  if(arg_ALLOW_UNDEFINED)
    list(APPEND args --allow-undefined)
  endif()
  if(arg_BAD_CRC)
    list(APPEND args --bad-crc ${arg_BAD_CRC})
  endif()
  add_custom_command(OUTPUT ${dir}/${name}.o ${dir}/${name}.mod.cpp ${dir}/${name}.symvers
    COMMAND ${CMAKE_COMMAND} -E make_directory ${dir}
    COMMAND ${KORVU_LD} -r -o ${dir}/${name}.o $<TARGET_OBJECTS:${lib}>
    COMMAND $<TARGET_FILE:modpost> module ${args} ${dir}/${name}.o ${dir}/${name}.mod.cpp
    DEPENDS ${lib} $<TARGET_OBJECTS:${lib}> modpost ${deps}
    COMMAND_EXPAND_LISTS
    COMMENT "Generating the record of module ${name}")
  set(ko ${KORVU_MODULES_DIR}/${name}.ko)
  set(outs ${ko})
  set(cmds COMMAND ${KORVU_LD} -r -T ${KORVU_ROOT}/tools/module.lds -o ${ko} ${dir}/${name}.o $<TARGET_OBJECTS:${lib}_mod>
           COMMAND strip --strip-debug ${ko})
  if(arg_XZ)
    list(APPEND outs ${ko}.xz)
    list(APPEND cmds COMMAND xz --check=crc32 --lzma2=dict=1MiB -kf ${ko})
  endif()
  add_custom_command(OUTPUT ${outs}
    ${cmds}
    DEPENDS ${dir}/${name}.o ${lib}_mod $<TARGET_OBJECTS:${lib}_mod> ${KORVU_ROOT}/tools/module.lds
    COMMAND_EXPAND_LISTS
    COMMENT "Linking module ${name}")
  add_custom_target(module_${name} ALL DEPENDS ${outs})
  add_dependencies(${lib} module_symvers)
  set_property(GLOBAL APPEND PROPERTY KORVU_MODULE_TARGETS module_${name})
  set_property(GLOBAL APPEND PROPERTY KORVU_MODULE_FILES ${outs})
endfunction()

# korvu_signed_module_variants(NAME) writes build/modules/signed/: NAME.ko
# signed with the build's key, and the faulty copies the loader's tests
# refuse (kernel/module/tests/sign-variants.sh). They are listed in
# KORVU_SIGNED_MODULE_FILES, the target signed_NAME in
# KORVU_SIGNED_MODULE_TARGETS.
set_property(GLOBAL PROPERTY KORVU_SIGNED_MODULE_FILES "")
set_property(GLOBAL PROPERTY KORVU_SIGNED_MODULE_TARGETS "")
function(korvu_signed_module_variants name)
  set(out ${KORVU_MODULES_DIR}/signed)
  set(files "")
  foreach(v "" -untrusted -flipped -truncated)
    list(APPEND files ${out}/${name}${v}.ko)
  endforeach()
  add_custom_command(OUTPUT ${files}
    COMMAND ${KORVU_ROOT}/kernel/module/tests/sign-variants.sh $<TARGET_FILE:sign-module>
            ${KORVU_SIGNING_KEY} ${KORVU_UNTRUSTED_KEY} ${KORVU_MODULES_DIR}/${name}.ko ${out}
    DEPENDS ${KORVU_MODULES_DIR}/${name}.ko module_${name} sign-module signing_keys
            ${KORVU_SIGNING_KEY} ${KORVU_UNTRUSTED_KEY} ${KORVU_ROOT}/kernel/module/tests/sign-variants.sh
            ${KORVU_ROOT}/tools/pkcs7-sign.sh
    COMMENT "Signing module ${name} and its faulty copies")
  add_custom_target(signed_${name} ALL DEPENDS ${files})
  set_property(GLOBAL APPEND PROPERTY KORVU_SIGNED_MODULE_FILES ${files})
  set_property(GLOBAL APPEND PROPERTY KORVU_SIGNED_MODULE_TARGETS signed_${name})
endfunction()
