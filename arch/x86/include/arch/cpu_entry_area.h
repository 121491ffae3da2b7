/* The CPU entry area: a fixed 512 GiB region of kernel virtual memory that
 * holds, for every possible CPU, read-only aliases of its GDT and TSS, its
 * entry stack, its exception stacks behind unmapped guard pages and, on
 * Intel, its debug-store pages. The first page is the read-only IDT. */
#pragma once

#include <arch/page_types.h>
#include <arch/pgtable_types.h>
#include <arch/pgtable.h>
#include <arch/processor.h>
#include <korvu/percpu-defs.h>
#include <korvu/types.h>

#define CPU_ENTRY_AREA_BASE 0xfffffe0000000000UL
#define CPU_ENTRY_AREA_MAP_SIZE (1UL << 39)
#define CPU_ENTRY_AREA_RO_IDT CPU_ENTRY_AREA_BASE
#define CPU_ENTRY_AREA_PER_CPU (CPU_ENTRY_AREA_RO_IDT + PAGE_SIZE)

/* The exception stacks as the entry area lays them out: each stack
 * behind a guard page that is never mapped, so running off one faults.
 * The per-CPU backing has the same layout, so the stacks keep their
 * offsets in the alias. */
struct cea_exception_stacks : exception_stacks {};

/* Room for the branch-trace and event-sampling buffers the performance
 * code installs later. */
struct debug_store_buffers {
	char bts_buffer[16 * PAGE_SIZE];
	char pebs_buffer[16 * PAGE_SIZE];
};

/* One CPU's page-sized debug store. */
struct debug_store {
	char page[PAGE_SIZE];
} __aligned(PAGE_SIZE);

struct cpu_entry_area {
	char gdt[PAGE_SIZE];
	struct entry_stack_page entry_stack_page;
	struct tss_struct tss;
	struct cea_exception_stacks estacks;
	struct debug_store cpu_debug_store;
	struct debug_store_buffers cpu_debug_buffers;
};

#define CPU_ENTRY_AREA_SIZE (sizeof(struct cpu_entry_area))
/* Whole areas that fit behind the IDT page. */
#define CEA_MAX_SLOTS ((CPU_ENTRY_AREA_MAP_SIZE - PAGE_SIZE) / CPU_ENTRY_AREA_SIZE)

/* Protections of the aliases, before the encryption bit and the kernel
 * mask are applied. */
#define CEA_PROT_RO 0x8000000000000121ULL
#define CEA_PROT_RW 0x8000000000000163ULL
#define CEA_PROT_NONE 0x120ULL

/* One of the above, encrypted where memory is and within the kernel's
 * mask. */
static inline pgprot_t cea_pgprot(u64 prot)
{
	return __pgprot((prot | sme_me_mask) & __default_kernel_pte_mask);
}

extern "C" {
/* Slot of each CPU's area, and where its exception stacks are mapped. */
DECLARE_PER_CPU(unsigned int, _cea_offset);
DECLARE_PER_CPU(struct cea_exception_stacks *, cea_exception_stacks);
DECLARE_PER_CPU_PAGE_ALIGNED(struct debug_store, cpu_debug_store);

struct cpu_entry_area *get_cpu_entry_area(int cpu);
void cea_set_pte(void *cea_vaddr, phys_addr_t pa, pgprot_t flags);
void cea_map_percpu_pages(void *cea_vaddr, void *ptr, int pages, pgprot_t prot);
/* Assigns the slots and maps the areas of every possible CPU; trap
 * set-up calls it once at boot. */
void setup_cpu_entry_areas(void);
}
