/* Transparent-huge-page trace events (trace system "thp"): a huge PMD
 * replaced by a migration entry, and the entry replaced again by a huge
 * PMD of the destination folio. Both records hold addr then pmd.
 *
 * Until the trace-event framework has event files: each event is an empty
 * hook under its own name; the text format is fixed here for it. */
#pragma once

#include <korvu/compiler.h>

#define MIGRATION_PMD_PRINT_FMT "addr=%lx, pmd=%lx"

static __always_inline void trace_set_migration_pmd(unsigned long addr, unsigned long pmd) {}
static __always_inline void trace_remove_migration_pmd(unsigned long addr, unsigned long pmd) {}
