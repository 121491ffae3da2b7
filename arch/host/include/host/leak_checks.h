/* Whether the leak checker runs in this host program (GCC and clang say so
 * differently), and its interface when it does. */
#pragma once

#if defined(__SANITIZE_ADDRESS__)
#define HOST_LEAK_CHECKS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define HOST_LEAK_CHECKS 1
#endif
#endif

#ifdef HOST_LEAK_CHECKS
#include <sanitizer/lsan_interface.h>
#endif
