/* Host build: kernel memory is ordinary memory the test set up, so the
 * fault-tolerant copies are plain copies. */
#pragma once

#include <korvu/types.h>

extern "C" {
long copy_from_kernel_nofault(void *dst, const void *src, size_t size);
long copy_to_kernel_nofault(void *dst, const void *src, size_t size);
}
