/* Migration trace events (trace system "migrate"): one migrate_pages call
 * with its counts, and migration entries written in place of page-table
 * entries and replaced again.
 *
 * Until tracing: each event is an empty hook under its own name; the text formats and the symbolic names
 * are fixed here for it. */
#pragma once

#include <korvu/compiler.h>

enum migrate_mode {
	MIGRATE_ASYNC,
	MIGRATE_SYNC_LIGHT,
	MIGRATE_SYNC,
};

enum migrate_reason {
	MR_COMPACTION,
	MR_MEMORY_FAILURE,
	MR_MEMORY_HOTPLUG,
	MR_SYSCALL,
	MR_MEMPOLICY_MBIND,
	MR_NUMA_MISPLACED,
	MR_CONTIG_RANGE,
	MR_LONGTERM_PIN,
	MR_DEMOTION,
	MR_VAZAD,
	MR_TYPES
};

#define MIGRATE_MODE_NAMES {MIGRATE_ASYNC, "MIGRATE_ASYNC"}, {MIGRATE_SYNC_LIGHT, "MIGRATE_SYNC_LIGHT"}, \
	{ MIGRATE_SYNC, "MIGRATE_SYNC" }
#define MIGRATE_REASON_NAMES {MR_COMPACTION, "compaction"}, {MR_MEMORY_FAILURE, "memory_failure"}, \
	{MR_MEMORY_HOTPLUG, "memory_hotplug"}, {MR_SYSCALL, "syscall_or_cpuset"}, \
	{MR_MEMPOLICY_MBIND, "mempolicy_mbind"}, {MR_NUMA_MISPLACED, "numa_misplaced"}, \
	{MR_CONTIG_RANGE, "contig_range"}, {MR_LONGTERM_PIN, "longterm_pin"}, {MR_DEMOTION, "demotion"}, \
	{ MR_VAZAD, "vazad" }

#define MM_MIGRATE_PAGES_PRINT_FMT                                                                       \
	"nr_succeeded=%lu nr_failed=%lu nr_thp_succeeded=%lu nr_thp_failed=%lu nr_thp_split=%lu nr_split=%lu " \
	"mode=%s reason=%s"
#define MM_MIGRATE_PAGES_START_PRINT_FMT "mode=%s reason=%s"
#define MIGRATION_PTE_PRINT_FMT "addr=%lx, pte=%lx order=%d"

static __always_inline void trace_mm_migrate_pages(unsigned long succeeded, unsigned long failed,
						   unsigned long thp_succeeded, unsigned long thp_failed,
						   unsigned long thp_split, unsigned long large_folio_split,
						   enum migrate_mode mode, int reason)
{
}
static __always_inline void trace_mm_migrate_pages_start(enum migrate_mode mode, int reason) {}
static __always_inline void trace_set_migration_pte(unsigned long addr, unsigned long pte, int order) {}
static __always_inline void trace_remove_migration_pte(unsigned long addr, unsigned long pte, int order) {}
