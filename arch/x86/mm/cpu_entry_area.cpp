// The CPU entry area: one fixed region with, for every possible CPU, the
// read-only aliases of its GDT and TSS, its entry stack, its exception
// stacks behind unmapped guard pages and, on Intel, its debug store.
//
// Set up once on the boot CPU during trap set-up, before other CPUs start,
// for every possible CPU (also those that come online later); nothing here
// changes afterwards, so no lock is needed.
#include <arch/cpu_entry_area.h>
#include <arch/cpufeature.h>
#include <arch/desc.h>
#include <arch/kaslr.h>
#include <arch/pgtable.h>
#include <arch/setup.h>
#include <korvu/cc_platform.h>
#include <korvu/cpumask.h>
#include <korvu/init.h>
#include <korvu/percpu.h>
#include <korvu/random.h>

static_assert(sizeof(struct cea_exception_stacks) == 19 * PAGE_SIZE);
static_assert(sizeof(struct tss_struct) == 5 * PAGE_SIZE);
static_assert(sizeof(struct cpu_entry_area) == 59 * PAGE_SIZE);
static_assert(offsetof(struct cpu_entry_area, estacks) == 7 * PAGE_SIZE);
static_assert(offsetof(struct cpu_entry_area, cpu_debug_buffers) == 27 * PAGE_SIZE);
static_assert(CEA_MAX_SLOTS == 2274876);

extern "C" {

DEFINE_PER_CPU(unsigned int, _cea_offset);
DEFINE_PER_CPU(struct cea_exception_stacks *, cea_exception_stacks);

struct cpu_entry_area *get_cpu_entry_area(int cpu)
{
	unsigned long va = CPU_ENTRY_AREA_PER_CPU + per_cpu(_cea_offset, cpu) * CPU_ENTRY_AREA_SIZE;

	return (struct cpu_entry_area *)va;
}

void cea_set_pte(void *cea_vaddr, phys_addr_t pa, pgprot_t flags)
{
	pte_t pte = pfn_pte(pa >> PAGE_SHIFT, flags);

	if (boot_cpu_has(X86_FEATURE_PGE) && (pgprot_val(flags) & _PAGE_PRESENT))
		pte = pte_set_flags(pte, _PAGE_GLOBAL);
	set_pte_vaddr((unsigned long)cea_vaddr, pte);
}

/* Per-CPU memory need not be physically contiguous: each page is looked
 * up on its own. */
void cea_map_percpu_pages(void *cea_vaddr, void *ptr, int pages, pgprot_t prot)
{
	for (; pages; pages--, cea_vaddr = (char *)cea_vaddr + PAGE_SIZE, ptr = (char *)ptr + PAGE_SIZE)
		cea_set_pte(cea_vaddr, per_cpu_ptr_to_phys(ptr), prot);
}

} // extern "C"

/* A slot uniformly below CEA_MAX_SLOTS: multiply-and-shift, redrawing the
 * few products that would favour low slots. */
static unsigned int cea_random_slot(void)
{
	constexpr u64 range = CEA_MAX_SLOTS;
	constexpr u32 threshold = (u32)((1ULL << 32) % range);
	u64 m;

	do
		m = (u64)get_random_u32() * range;
	while ((u32)m < threshold);
	return (unsigned int)(m >> 32);
}

static void __init init_cea_offsets(void)
{
	unsigned int i, cea;

	if (!kaslr_memory_enabled()) {
		for_each_possible_cpu(i)
			per_cpu(_cea_offset, i) = i;
		return;
	}

	/* Unassigned slots read 0, so slot 0 is never chosen either. */
	for_each_possible_cpu(i) {
	again:
		cea = cea_random_slot();
		for (unsigned int j = 0; j <= i; j++) {
			if (!cpu_possible(j))
				continue;
			if (per_cpu(_cea_offset, j) == cea)
				goto again;
		}
		per_cpu(_cea_offset, i) = cea;
	}
}

static void __init setup_cpu_entry_area(unsigned int cpu)
{
	struct cpu_entry_area *cea = get_cpu_entry_area(cpu);
	struct exception_stacks *estacks = &per_cpu(exception_stacks, cpu);
	pgprot_t ro = cea_pgprot(CEA_PROT_RO), rw = cea_pgprot(CEA_PROT_RW);

	cea_set_pte(&cea->gdt, per_cpu_ptr_to_phys(get_cpu_gdt_rw(cpu)), ro);
	cea_map_percpu_pages(&cea->entry_stack_page, &per_cpu(entry_stack_storage, cpu), 1, rw);
	cea_map_percpu_pages(&cea->tss, &per_cpu(cpu_tss_rw, cpu), sizeof(struct tss_struct) / PAGE_SIZE,
			     ro);

	per_cpu(cea_exception_stacks, cpu) = &cea->estacks;
	constexpr int stack_pages = EXCEPTION_STKSZ / PAGE_SIZE;
	cea_map_percpu_pages(cea->estacks.DF_stack, estacks->DF_stack, stack_pages, rw);
	cea_map_percpu_pages(cea->estacks.NMI_stack, estacks->NMI_stack, stack_pages, rw);
	cea_map_percpu_pages(cea->estacks.DB_stack, estacks->DB_stack, stack_pages, rw);
	cea_map_percpu_pages(cea->estacks.MCE_stack, estacks->MCE_stack, stack_pages, rw);
	if (cc_platform_has(CC_ATTR_GUEST_STATE_ENCRYPT)) {
		cea_map_percpu_pages(cea->estacks.VC_stack, estacks->VC_stack, stack_pages, rw);
		cea_map_percpu_pages(cea->estacks.VC2_stack, estacks->VC2_stack, stack_pages, rw);
	}

	/* The performance code installs and removes its buffers later with
	 * cea_set_pte alone: build every table level now. */
	if (boot_cpu_data.x86_vendor == X86_VENDOR_INTEL) {
		cea_map_percpu_pages(&cea->cpu_debug_store, &per_cpu(cpu_debug_store, cpu), 1, rw);
		for (unsigned int i = 0; i < sizeof(struct debug_store_buffers) / PAGE_SIZE; i++)
			cea_set_pte((char *)&cea->cpu_debug_buffers + i * PAGE_SIZE, 0,
				    cea_pgprot(CEA_PROT_NONE));
	}
}

extern "C" void __init setup_cpu_entry_areas(void)
{
	unsigned int cpu;

	/* set_pte_vaddr builds the table levels below a root entry only: give
	 * the region its root entry first. */
	populate_extra_pte(CPU_ENTRY_AREA_BASE);
	init_cea_offsets();
	for_each_possible_cpu(cpu)
		setup_cpu_entry_area(cpu);
}
