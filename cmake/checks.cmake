# Checks of how the tree holds together, as CTest tests under the "image"
# label. They read the objects the build made (run them after building):
#
#   checks.symbols.*   no stand-in (weak definition) beside another
#                      definition of its name, in each image and in the
#                      host library (tools/check-symbols.py)
#   checks.tree.*      no weak symbol outside a *_provisional.cpp, no
#                      function declared in an image .cpp (its owner's
#                      header declares it), no __KORVU_HOST__ outside
#                      arch/host and its few headers (tools/check-tree.py)
#   checks.provisional every *_provisional.cpp says what it stands in for
#                      as "Until <owner>: ..." (tools/provisional.py, which
#                      also lists every such limit and its owner's state)
#   checks.decls       no name declared with different types in two files
#                      of the test image (tools/check-decls.py, over the
#                      test image's objects)
#   checks.comments    every comment of the kernel's sources in the house
#                      voice: no first person, contractions, emoticons,
#                      exclamations, informal asides or citations of
#                      numbered documents (tools/check-comments.py, whose
#                      short allow-list says why each entry needs its word)
#   checks.selftest    the checks themselves, on seeded faults
#   checks.debian      Debian's packages taken by name only: the package
#                      lists, and no download or pinned version elsewhere
#                      (tools/check-debian.sh)
#   checks.debian.selftest  that check on seeded trees, and the download
#                      recipes on a list naming a dropped version or a
#                      package the archive lacks, and on a cache holding an
#                      older or damaged .deb (asks the archive: seconds)
find_package(Python3 REQUIRED COMPONENTS Interpreter)

set(_checks_dir ${CMAKE_BINARY_DIR}/checks)
set(_tools ${KORVU_ROOT}/tools)

foreach(pair "vmkorvu:kernel" "vmkorvu-test:kernel_test")
  string(REPLACE ":" ";" pair "${pair}")
  list(GET pair 0 img)
  list(GET pair 1 lib)
  file(GENERATE OUTPUT ${_checks_dir}/${img}.objects CONTENT "$<JOIN:$<TARGET_OBJECTS:${lib}>,\n>\n")
  add_test(NAME checks.symbols.${img}
    COMMAND ${Python3_EXECUTABLE} ${_tools}/check-symbols.py @${_checks_dir}/${img}.objects)
endforeach()
add_test(NAME checks.symbols.host
  COMMAND ${Python3_EXECUTABLE} ${_tools}/check-symbols.py $<TARGET_FILE:korvu_host>)

file(GENERATE OUTPUT ${_checks_dir}/vmkorvu-test.sources
  CONTENT "$<JOIN:$<TARGET_PROPERTY:kernel_test,SOURCES>,\n>\n")
add_test(NAME checks.tree.locals
  COMMAND ${Python3_EXECUTABLE} ${_tools}/check-tree.py --root ${KORVU_ROOT}
          --sources ${_checks_dir}/vmkorvu-test.sources locals)
add_test(NAME checks.tree.weak
  COMMAND ${Python3_EXECUTABLE} ${_tools}/check-tree.py --root ${KORVU_ROOT} weak)
add_test(NAME checks.tree.host
  COMMAND ${Python3_EXECUTABLE} ${_tools}/check-tree.py --root ${KORVU_ROOT} host)
add_test(NAME checks.provisional
  COMMAND ${Python3_EXECUTABLE} ${_tools}/provisional.py --root ${KORVU_ROOT} check)
add_test(NAME checks.comments
  COMMAND ${Python3_EXECUTABLE} ${_tools}/check-comments.py --root ${KORVU_ROOT})

# The test image's C++ objects carry, besides their code, each unit's
# declarations and types as the link-time optimiser reads them (-flto
# -ffat-lto-objects, cmake/korvu.cmake), which lto-dump merges as the
# optimiser would. The image is linked from the code alone: the linker
# drops the optimiser's sections. The third-party libraries (C) are left
# out.
string(REGEX MATCH "^[0-9]+" _cxx_major "${CMAKE_CXX_COMPILER_VERSION}")
find_program(KORVU_LTO_DUMP NAMES lto-dump-${_cxx_major} lto-dump REQUIRED)
file(GENERATE OUTPUT ${_checks_dir}/vmkorvu-test.lto-objects
  CONTENT "$<JOIN:$<FILTER:$<TARGET_OBJECTS:kernel_test>,INCLUDE,\\.cpp\\.o$>,\n>\n")
add_test(NAME checks.decls
  COMMAND ${Python3_EXECUTABLE} ${_tools}/check-decls.py ${KORVU_LTO_DUMP} @${_checks_dir}/vmkorvu-test.lto-objects)

add_test(NAME checks.selftest
  COMMAND ${Python3_EXECUTABLE} ${_tools}/tests/checks_test.py ${_tools} ${CMAKE_CXX_COMPILER} ${KORVU_LTO_DUMP})

add_test(NAME checks.debian COMMAND ${_tools}/check-debian.sh ${KORVU_ROOT})
add_test(NAME checks.debian.selftest
  COMMAND ${Python3_EXECUTABLE} ${_tools}/tests/check_debian_test.py ${KORVU_ROOT} ${KORVU_DEB_APT})

set_tests_properties(checks.debian checks.debian.selftest PROPERTIES LABELS image TIMEOUT 300)
set_tests_properties(checks.symbols.vmkorvu checks.symbols.vmkorvu-test checks.symbols.host checks.tree.weak checks.tree.host checks.provisional
  checks.comments checks.tree.locals checks.decls checks.selftest
  PROPERTIES LABELS image TIMEOUT 120)
