# Compiles text policies with te-policy (or profiles with pp-policy) and
# writes them as byte arrays of a header for the in-kernel tests.
# cmake -DTOOL=te-policy -DOUT=header -DNAMES="a;b" -DSOURCES="a.te;b.te" -P embed_policies.cmake
set(text "/* Made by embed_policies.cmake from text policies. */\n#pragma once\n\n")
foreach(name src IN ZIP_LISTS NAMES SOURCES)
  execute_process(COMMAND ${TOOL} compile ${src} ${OUT}.${name}.pol RESULT_VARIABLE rc ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${TOOL} refused ${src}: ${err}")
  endif()
  file(READ ${OUT}.${name}.pol hex HEX)
  file(REMOVE ${OUT}.${name}.pol)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(APPEND text "static const unsigned char ${name}[] = {${bytes}};\n")
endforeach()
file(WRITE ${OUT}.tmp "${text}")
file(RENAME ${OUT}.tmp ${OUT})
