/* LRU trace events (trace system "pagemap"): a folio put on its list and a
 * folio activated.
 *
 * Until tracing: each event is an empty hook under its own name; the text formats are fixed here for it. */
#pragma once

#include <korvu/compiler.h>

struct folio;

/* Flag letters: mapped, anonymous or file, swap cache, swap-backed, mapped
 * to disk, private data. */
#define MM_LRU_INSERTION_PRINT_FMT "folio=%p pfn=0x%lx lru=%d flags=%s%s%s%s%s%s\n"
#define MM_LRU_ACTIVATE_PRINT_FMT "folio=%p pfn=0x%lx\n"

static __always_inline void trace_mm_lru_insertion(struct folio *folio) {}
static __always_inline void trace_mm_lru_activate(struct folio *folio) {}
