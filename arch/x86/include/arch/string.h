/* The x86 memory routines that replace the generic ones. */
#pragma once

#include <korvu/types.h>

#define __HAVE_ARCH_MEMCPY 1
#define __HAVE_ARCH_MEMMOVE 1
#define __HAVE_ARCH_MEMSET 1

extern "C" {
void *__memcpy(void *to, const void *from, size_t len);
void *__memmove(void *dest, const void *src, size_t count);
void *__memset(void *s, int c, size_t n);
void *memcpy_orig(void *to, const void *from, size_t len);
void *memset_orig(void *s, int c, size_t n);
void clear_page_rep(void *page);
void clear_page_orig(void *page);
void clear_page_erms(void *page);
/* One 4 KiB page zeroed by the form the processor does fastest. */
void clear_page(void *page);
void copy_page(void *to, void *from);
}
