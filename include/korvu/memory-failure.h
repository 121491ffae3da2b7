/* What memory-failure handling offers the rest of the system. */
#pragma once

#include <korvu/atomic.h>

/* Flags of memory_failure and soft_offline_page. */
#define MF_COUNT_INCREASED 0x01
#define MF_ACTION_REQUIRED 0x02
#define MF_SW_SIMULATED 0x20

extern "C" {
extern atomic_long_t num_poisoned_pages;
void num_poisoned_pages_inc(unsigned long pfn);
void num_poisoned_pages_sub(unsigned long pfn, long i);
/* Handles a poisoned page frame, or takes a page out of use softly; with
 * MF_COUNT_INCREASED the caller's pin is the call's to drop. */
int memory_failure(unsigned long pfn, int flags);
int soft_offline_page(unsigned long pfn, int flags);
struct folio;
/* Removes every user mapping of a locked poisoned folio; 0 when none is
 * left. */
int unmap_poisoned_folio(struct folio *folio, unsigned long pfn, bool must_kill);
/* Hands a frame an uncorrectable error was met in to the handling, from
 * any context. */
void memory_failure_queue(unsigned long pfn, int flags);
}
