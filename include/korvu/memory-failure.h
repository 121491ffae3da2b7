/* What memory-failure handling offers the rest of the system. */
#pragma once

#include <korvu/atomic.h>

extern "C" {
extern atomic_long_t num_poisoned_pages;
void num_poisoned_pages_inc(unsigned long pfn);
void num_poisoned_pages_sub(unsigned long pfn, long i);
struct folio;
/* Removes every user mapping of a locked poisoned folio; 0 when none is
 * left. */
int unmap_poisoned_folio(struct folio *folio, unsigned long pfn, bool must_kill);
/* Hands a frame an uncorrectable error was met in to the handling, from
 * any context. */
void memory_failure_queue(unsigned long pfn, int flags);
}
