/* What memory-failure handling offers the rest of the system. */
#pragma once

#include <korvu/atomic.h>

extern "C" {
extern atomic_long_t num_poisoned_pages;
void num_poisoned_pages_inc(unsigned long pfn);
void num_poisoned_pages_sub(unsigned long pfn, long i);
}
