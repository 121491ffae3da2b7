// Provisional: the vmalloc area for per-CPU chunks until the vmalloc
// allocator exists.
//
// Virtual ranges are handed out upwards from the start of the vmalloc area
// and never reused; pages are mapped with 4 KiB entries in the kernel page
// tables, whose missing levels come from the page allocator (or from boot
// memory before it runs). This file goes away when the vmalloc allocator
// and its kernel page-table mapping provide these functions.
#include <arch/page.h>
#include <arch/page_types.h>
#include <arch/pgtable.h>
#include <arch/tlbflush.h>
#include <korvu/bug.h>
#include <korvu/errno.h>
#include <korvu/gfp.h>
#include <korvu/kernel.h>
#include <korvu/memblock.h>
#include <korvu/mm.h>
#include <korvu/slab.h>
#include <korvu/spinlock.h>
#include <korvu/vmalloc.h>

#include "percpu-internal.h"

/* The stand-in's share of the vmalloc area: 1 TiB half-way up, away from
 * its start, which other code probes as unmapped. */
#define VMSTUB_OFFSET (16UL << 40)
#define VMSTUB_SIZE (1UL << 40)

static DEFINE_SPINLOCK(vmstub_lock);
static unsigned long vmstub_next;

static unsigned long vmstub_start(void)
{
	return (pgtable_l5_enabled() ? __VMALLOC_BASE_L5 : __VMALLOC_BASE_L4) + VMSTUB_OFFSET;
}

/* Reserves size bytes aligned to align; 0 when the range is used up. */
static unsigned long vmstub_reserve(unsigned long size, unsigned long align)
{
	SpinLockIrqSave guard(&vmstub_lock);
	unsigned long start;

	if (!vmstub_next)
		vmstub_next = vmstub_start();
	start = ALIGN(vmstub_next, align ? align : PAGE_SIZE);
	if (start + size > vmstub_start() + VMSTUB_SIZE)
		return 0;
	vmstub_next = start + size;
	return start;
}

static void *vmstub_table_page(void)
{
	if (slab_is_available())
		return (void *)get_zeroed_page(GFP_KERNEL);
	return memblock_alloc(PAGE_SIZE, PAGE_SIZE);
}

/* The page-table entry of addr, with missing levels made when alloc. */
static pte_t *vmstub_pte(unsigned long addr, bool alloc)
{
	pgd_t *pgd = pgd_offset_k(addr);
	p4d_t *p4d;
	pud_t *pud;
	pmd_t *pmd;
	void *p;

	if (pgd_none(*pgd)) {
		if (!alloc || !(p = vmstub_table_page()))
			return nullptr;
		set_pgd(pgd, __pgd(__pa(p) | _KERNPG_TABLE));
	}
	p4d = p4d_offset(pgd, addr);
	if (p4d_none(*p4d)) {
		if (!alloc || !(p = vmstub_table_page()))
			return nullptr;
		set_p4d(p4d, __p4d(__pa(p) | _KERNPG_TABLE));
	}
	pud = pud_offset(p4d, addr);
	if (pud_none(*pud)) {
		if (!alloc || !(p = vmstub_table_page()))
			return nullptr;
		set_pud(pud, __pud(__pa(p) | _KERNPG_TABLE));
	}
	pmd = pmd_offset(pud, addr);
	if (pmd_none(*pmd)) {
		if (!alloc || !(p = vmstub_table_page()))
			return nullptr;
		set_pmd(pmd, __pmd(__pa(p) | _KERNPG_TABLE));
	}
	return pte_offset_kernel(pmd, addr);
}

extern "C" {

bool is_vmalloc_addr(const void *x)
{
	unsigned long addr = (unsigned long)x;

	return addr >= vmstub_start() && addr < vmstub_start() + VMSTUB_SIZE;
}

struct page *vmalloc_to_page(const void *addr)
{
	pte_t *pte;

	if (!is_vmalloc_addr(addr))
		return nullptr;
	pte = vmstub_pte((unsigned long)addr, false);
	if (!pte || !pte_present(*pte))
		return nullptr;
	return pfn_to_page((pte_val(*pte) & PTE_PFN_MASK) >> PAGE_SHIFT);
}

int vmap_pages_range_noflush(unsigned long addr, unsigned long end, pgprot_t prot, struct page **pages,
			     unsigned int page_shift)
{
	for (int i = 0; addr < end; addr += PAGE_SIZE, i++) {
		pte_t *pte = vmstub_pte(addr, true);

		if (!pte)
			return -ENOMEM;
		set_pte(pte, pfn_pte(page_to_pfn(pages[i]), prot));
	}
	return 0;
}

void vunmap_range_noflush(unsigned long start, unsigned long end)
{
	for (; start < end; start += PAGE_SIZE) {
		pte_t *pte = vmstub_pte(start, false);

		if (pte)
			set_pte(pte, __pte(0));
	}
}

void flush_tlb_kernel_range(unsigned long start, unsigned long end) { __flush_tlb_all(); }

void vm_area_register_early(struct vm_struct *vm, size_t align)
{
	unsigned long addr = vmstub_reserve(vm->size, align);

	BUG_ON(!addr);
	vm->addr = (void *)addr;
}

struct vm_struct **pcpu_get_vm_areas(const unsigned long *offsets, const size_t *sizes, int nr_vms, size_t align)
{
	struct vm_struct **vms;
	unsigned long span = 0, base;
	int i;

	/* One reservation keeps the areas congruent with the first chunk. */
	for (i = 0; i < nr_vms; i++)
		span = max(span, offsets[i] + sizes[i]);
	vms = (struct vm_struct **)kcalloc((size_t)nr_vms, sizeof(vms[0]), GFP_KERNEL);
	if (!vms)
		return nullptr;
	base = vmstub_reserve(span, align);
	if (!base)
		goto fail;
	for (i = 0; i < nr_vms; i++) {
		vms[i] = (struct vm_struct *)kzalloc(sizeof(*vms[i]), GFP_KERNEL);
		if (!vms[i])
			goto fail;
		vms[i]->addr = (void *)(base + offsets[i]);
		vms[i]->size = sizes[i];
		vms[i]->flags = VM_ALLOC;
	}
	return vms;

fail:
	for (i = 0; i < nr_vms; i++)
		kfree(vms[i]);
	kfree(vms);
	return nullptr;
}

void pcpu_free_vm_areas(struct vm_struct **vms, int nr_vms)
{
	for (int i = 0; i < nr_vms; i++) {
		unsigned long start = (unsigned long)vms[i]->addr;

		vunmap_range_noflush(start, start + vms[i]->size);
		kfree(vms[i]);
	}
	kfree(vms);
}

} // extern "C"
