# Checks of how the tree holds together, as CTest tests under the "image"
# label. They read the objects the build made (run them after building):
#
#   checks.symbols.*   no stand-in (weak definition) beside another
#                      definition of its name, in each image and in the
#                      host library (tools/check-symbols.py)
#   checks.tree.*      no weak symbol outside a *_provisional.cpp, no
#                      __KORVU_HOST__ outside arch/host and its few headers
#                      (tools/check-tree.py)
#   checks.selftest    the checks themselves, on seeded faults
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

add_test(NAME checks.tree.weak
  COMMAND ${Python3_EXECUTABLE} ${_tools}/check-tree.py --root ${KORVU_ROOT} weak)

add_test(NAME checks.selftest
  COMMAND ${Python3_EXECUTABLE} ${_tools}/tests/checks_test.py ${_tools} ${CMAKE_CXX_COMPILER})

set_tests_properties(checks.symbols.vmkorvu checks.symbols.vmkorvu-test checks.symbols.host checks.tree.weak
  checks.selftest
  PROPERTIES LABELS image TIMEOUT 120)
