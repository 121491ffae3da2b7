# Lists a host test program's GoogleTest suites as ctest tests, one
# process per suite: starting a sanitized program costs more than most of
# its cases, so a process per case spent most of the host tier's time
# starting up. Suites named in EACH_CASE hold start-up state that no case
# may inherit from another: those get a process per case.
#
# Included with EXE (the program), NAME (the tests' prefix), OUT (the
# file written), DIR and EACH_CASE (Suite;Suite..., or empty) set, by
# ctest when it starts (see korvu_add_gtest), so the build does not start
# every program to ask for its cases; included, not run by cmake -P, which
# cost a process more for each of some 160 programs. ctest's own
# language has no policies set: include() gives this file a scope of its
# own for them.
cmake_policy(VERSION 3.20)

foreach(var EXE NAME OUT DIR)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "host-suites.cmake: ${var} not given")
  endif()
endforeach()

# The leak check at exit, the longest part of a listing, finds nothing in
# one; the tests themselves keep it.
execute_process(COMMAND env ASAN_OPTIONS=handle_sigill=1:detect_leaks=0 "${EXE}" --gtest_list_tests
  WORKING_DIRECTORY "${DIR}"
  OUTPUT_VARIABLE listing ERROR_VARIABLE errors RESULT_VARIABLE rc
  TIMEOUT 60)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${EXE} --gtest_list_tests failed (${rc}):\n${listing}${errors}")
endif()

# Brackets of a level no name holds, for the generated file's strings.
set(q "[==[")
set(e "]==]")
# Two of make test's slots: a host program keeps its processor busy, where
# a boot, which takes one, mostly waits (Makefile).
set(props "PROPERTIES WORKING_DIRECTORY ${q}${DIR}${e} LABELS host PROCESSORS 2")
set(text "")
set(suite "")
string(REPLACE "\n" ";" lines "${listing}")
foreach(line IN LISTS lines)
  # Printed parameters follow "  # ": they may hold addresses.
  string(REGEX REPLACE "  #.*" "" line "${line}")
  if(line MATCHES "^([^ ].*)\\.$")
    set(suite "${CMAKE_MATCH_1}")
    if(NOT suite IN_LIST EACH_CASE)
      # A suite runs all its cases in turn: the time limit is the sum's.
      string(APPEND text
        "add_test(${q}${NAME}.${suite}${e} ${q}${EXE}${e} ${q}--gtest_filter=${suite}.*${e})\n"
        "set_tests_properties(${q}${NAME}.${suite}${e} ${props} TIMEOUT 600)\n")
    endif()
  elseif(line MATCHES "^  ([^ ]+)$" AND suite IN_LIST EACH_CASE)
    set(case "${suite}.${CMAKE_MATCH_1}")
    string(APPEND text
      "add_test(${q}${NAME}.${case}${e} ${q}${EXE}${e} ${q}--gtest_filter=${case}${e})\n"
      "set_tests_properties(${q}${NAME}.${case}${e} ${props} TIMEOUT 120)\n")
  endif()
endforeach()
if(text STREQUAL "")
  message(FATAL_ERROR "${EXE} lists no test")
endif()
foreach(name IN LISTS EACH_CASE)
  if(NOT "${listing}" MATCHES "(^|\n)${name}\.")
    message(FATAL_ERROR "${EXE} has no suite ${name}, which EACH_CASE names")
  endif()
endforeach()
file(WRITE "${OUT}" "${text}")
