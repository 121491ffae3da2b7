/* modtest_a signed with the build's key, as the build wrote it
 * (cmake/embed-bytes.cmake), for the in-kernel signature cases. */
#pragma once

#include <korvu/types.h>

extern "C" {
extern const u8 ktest_signed_module[];
extern const unsigned long ktest_signed_module_size;
}
