// The local descriptor table of an address space: modify_ldt reads and
// writes it, fork copies it, switching address spaces loads it.
//
// An ldt_struct never changes once installed: a write builds a new table,
// publishes the pointer with a release store and has every CPU running
// the address space reload it, then frees the old one. A CPU therefore
// always sees a whole table. context.ldt_usr_sem serialises modify_ldt
// writers and excludes its readers; context.lock serialises installation
// against fork's copy.
//
// Without page-table isolation the table is loaded from its own memory,
// so no alias mapping is needed and slot stays -1; with it, through an
// alias the user-mode root maps too.
#include <arch/cpufeature.h>
#include <arch/desc.h>
#include <arch/pgtable.h>
#include <arch/pti.h>
#include <arch/mmu_context.h>
#include <arch/processor.h>
#include <arch/segment.h>
#include <arch/special_insns.h>
#include <arch/tlbflush.h>
#include <korvu/bug.h>
#include <korvu/errno.h>
#include <korvu/gfp.h>
#include <korvu/kernel.h>
#include <korvu/mm.h>
#include <korvu/mutex.h>
#include <korvu/rwsem.h>
#include <korvu/sched.h>
#include <korvu/slab.h>
#include <korvu/smp.h>
#include <korvu/string.h>
#include <korvu/pgtable.h>
#include <korvu/tlb.h>
#include <korvu/syscalls.h>
#include <korvu/uaccess.h>
#include <korvu/vmalloc.h>

#include "tls.h"

/* Bytes modify_ldt func 2 reports for the default table. */
static constexpr unsigned long DEFAULT_LDT_BYTES = 128;

int ldt_desc_from_user(struct desc_struct *desc, const struct user_desc *info, bool oldmode)
{
	/* Conforming code segments only as a not-present placeholder. */
	if (info->contents == 3 && (oldmode || !info->seg_not_present))
		return -EINVAL;

	if ((!oldmode && LDT_empty(info)) || (oldmode && !info->base_addr && !info->limit)) {
		memset(desc, 0, sizeof(*desc));
		return 0;
	}
	/* 16-bit segments are not supported. */
	if (!info->seg_32bit)
		return -EINVAL;
	ldt_desc_fill(desc, info);
	if (oldmode)
		desc->avl = 0;
	return 0;
}

extern "C" {

void fill_user_desc(struct user_desc *info, int idx, const struct desc_struct *desc)
{
	memset(info, 0, sizeof(*info));
	info->entry_number = idx;
	info->base_addr = (unsigned int)get_desc_base(desc);
	info->limit = desc->limit0 | (desc->limit1 << 16);
	info->seg_32bit = desc->d;
	info->contents = desc->type >> 2;
	info->read_exec_only = !(desc->type & 2);
	info->limit_in_pages = desc->g;
	info->seg_not_present = !desc->p;
	info->useable = desc->avl;
	info->lm = desc->l;
}

} // extern "C"

static bool ldt_entries_in_page(unsigned int nr_entries) { return nr_entries * LDT_ENTRY_SIZE <= PAGE_SIZE; }

static struct ldt_struct *alloc_ldt_struct(unsigned int nr_entries)
{
	struct ldt_struct *ldt;

	if (nr_entries > LDT_ENTRIES)
		return nullptr;
	ldt = (struct ldt_struct *)kmalloc(sizeof(*ldt), GFP_KERNEL_ACCOUNT);
	if (!ldt)
		return nullptr;
	if (ldt_entries_in_page(nr_entries))
		ldt->entries = (struct desc_struct *)get_zeroed_page(GFP_KERNEL_ACCOUNT);
	else
		ldt->entries = (struct desc_struct *)__vmalloc(nr_entries * LDT_ENTRY_SIZE,
								GFP_KERNEL_ACCOUNT | __GFP_ZERO);
	if (!ldt->entries) {
		kfree(ldt);
		return nullptr;
	}
	ldt->nr_entries = nr_entries;
	ldt->slot = -1;
	pvop_alloc_ldt(ldt->entries, nr_entries);
	return ldt;
}

/* Also reached from the final put of an address space, which may not
 * sleep: a large array goes through the deferred free. */
static void free_ldt_struct(struct ldt_struct *ldt)
{
	if (!ldt)
		return;
	pvop_free_ldt(ldt->entries, ldt->nr_entries);
	if (ldt_entries_in_page(ldt->nr_entries))
		free_page((unsigned long)ldt->entries);
	else
		vfree_atomic(ldt->entries);
	kfree(ldt);
}

/*
 * Under page-table isolation the user-mode root maps none of the kernel's
 * own memory, so the processor reads the table through an alias in a root
 * slot of the address space's own (both roots share it): two 64 KiB slots,
 * so that a new table is mapped before the old one goes.
 */
static unsigned long ldt_base_addr(void) { return (pgtable_l5_enabled() ? -112UL : -240UL) << PGDIR_SHIFT; }

static constexpr unsigned long LDT_SLOT_STRIDE = LDT_ENTRIES * LDT_ENTRY_SIZE;

static void *ldt_slot_va(int slot) { return (void *)(ldt_base_addr() + (unsigned long)slot * LDT_SLOT_STRIDE); }

static unsigned int ldt_pages(const struct ldt_struct *ldt)
{
	return (unsigned int)DIV_ROUND_UP(ldt->nr_entries * LDT_ENTRY_SIZE, PAGE_SIZE);
}

/* The locked entry for va in mm, its tables made as needed; NULL when out
 * of memory. */
static pte_t *ldt_pte_lock(struct mm_struct *mm, unsigned long va, spinlock_t **ptl)
{
	pgd_t *pgd = pgd_offset(mm, va);
	p4d_t *p4d = p4d_alloc(mm, pgd, va);
	pud_t *pud = p4d ? pud_alloc(mm, p4d, va) : nullptr;
	pmd_t *pmd = pud ? pmd_alloc(mm, pud, va) : nullptr;

	if (!pmd || pte_alloc(mm, pmd))
		return nullptr;
	return pte_offset_map_lock(mm, pmd, va, ptl);
}

static int map_ldt_struct(struct mm_struct *mm, struct ldt_struct *ldt, int slot)
{
	const bool is_vmalloc = is_vmalloc_addr(ldt->entries);
	pgd_t *pgd;

	if (!boot_cpu_has(X86_FEATURE_PTI))
		return 0;
	for (unsigned int i = 0; i < ldt_pages(ldt); i++) {
		const char *src = (const char *)ldt->entries + ((unsigned long)i << PAGE_SHIFT);
		unsigned long pfn = is_vmalloc ? vmalloc_to_pfn(src) : virt_to_pfn(src);
		unsigned long va = (unsigned long)ldt_slot_va(slot) + ((unsigned long)i << PAGE_SHIFT);
		spinlock_t *ptl;
		pte_t *ptep = ldt_pte_lock(mm, va, &ptl);

		if (!ptep)
			return -ENOMEM;
		/* Read-only, and not global: the alias is this address
		 * space's alone. */
		set_pte_at(mm, va, ptep, pfn_pte(pfn, __pgprot(__PAGE_KERNEL & ~(_PAGE_RW | _PAGE_GLOBAL))));
		pte_unmap_unlock(ptep, ptl);
	}
	/* The user-mode root shares the slot's tables. */
	pgd = pgd_offset(mm, ldt_base_addr());
	kernel_to_user_pgdp(pgd)->pgd = pgd_val(*pgd);
	ldt->slot = slot;
	return 0;
}

static void unmap_ldt_struct(struct mm_struct *mm, struct ldt_struct *ldt)
{
	unsigned long va;

	if (!ldt || ldt->slot < 0)
		return;
	va = (unsigned long)ldt_slot_va(ldt->slot);
	for (unsigned int i = 0; i < ldt_pages(ldt); i++) {
		spinlock_t *ptl;
		pte_t *ptep = ldt_pte_lock(mm, va + ((unsigned long)i << PAGE_SHIFT), &ptl);

		if (WARN_ON_ONCE(!ptep))
			continue;
		pte_clear(mm, va + ((unsigned long)i << PAGE_SHIFT), ptep);
		pte_unmap_unlock(ptep, ptl);
	}
	flush_tlb_mm_range(mm, va, va + ((unsigned long)ldt_pages(ldt) << PAGE_SHIFT), PAGE_SHIFT, false);
}

/* The alias slot's tables, at the end of the address space or of a
 * failed copy. */
static void free_ldt_pgtables(struct mm_struct *mm)
{
	const unsigned long start = ldt_base_addr(), end = start + PGDIR_SIZE;
	struct mmu_gather tlb;

	if (!boot_cpu_has(X86_FEATURE_PTI))
		return;
	tlb_gather_mmu_fullmm(&tlb, mm);
	free_pgd_range(&tlb, start, end, start, end);
	tlb_finish_mmu(&tlb);
	kernel_to_user_pgdp(pgd_offset(mm, start))->pgd = 0;
}

extern "C" {

/* The para-virtual table's entry for writing one local-table entry, and
 * the host build's write itself. */
void native_write_ldt_entry(struct desc_struct *ldt, int entry, const void *desc)
{
	memcpy(&ldt[entry], desc, 8);
}

/* The para-virtual table's entry for loading the local table (set_ldt),
 * and the host build's load itself: a 16-byte system descriptor in GDT
 * entries 10 and 11, written through the table too. */
void native_set_ldt(const void *addr, unsigned int entries)
{
	unsigned long base = (unsigned long)addr;
	u64 desc[2];

	if (!entries) {
		native_load_ldt(0);
		return;
	}
	desc[0] = make_segment_desc((u32)base, entries * LDT_ENTRY_SIZE - 1, 0x80 | DESC_LDT, 0);
	desc[1] = base >> 32;
	write_gdt_entry((struct desc_struct *)get_current_gdt_rw(), GDT_ENTRY_LDT, desc, DESC_LDT);
	native_load_ldt(GDT_ENTRY_LDT * 8);
}

void load_mm_ldt(struct mm_struct *mm)
{
	/* Pairs with the release store of install_ldt. */
	struct ldt_struct *ldt = smp_load_acquire(&mm->context.ldt);

	if (ldt && ldt->slot >= 0)
		set_ldt(ldt_slot_va(ldt->slot), ldt->nr_entries);
	else if (ldt)
		set_ldt(ldt->entries, ldt->nr_entries);
	else
		set_ldt(nullptr, 0);
}

void switch_ldt(struct mm_struct *prev, struct mm_struct *next)
{
	/* Most address spaces have none: then there is nothing to change. */
	if ((prev && prev->context.ldt) || next->context.ldt)
		load_mm_ldt(next);
}

} // extern "C"

/* Runs on each CPU of the address space after a new table is published. */
static void flush_ldt(void *info)
{
	struct mm_struct *mm = (struct mm_struct *)info;

	if (this_cpu_read(cpu_tlbstate.loaded_mm) != mm)
		return;
	load_mm_ldt(mm);
	/* DS and ES keep a cached copy of an LDT descriptor (bit 2 of the
	 * selector) until they are loaded again. */
	unsigned short sel = savesegment(ds);
	if (sel & 4)
		loadsegment(ds, sel);
	sel = savesegment(es);
	if (sel & 4)
		loadsegment(es, sel);
}

static void install_ldt(struct mm_struct *mm, struct ldt_struct *ldt)
{
	mutex_lock(&mm->context.lock);
	smp_store_release(&mm->context.ldt, ldt);
	on_each_cpu_mask(mm_cpumask(mm), flush_ldt, mm, true);
	mutex_unlock(&mm->context.lock);
}

extern "C" {

int ldt_dup_context(struct mm_struct *old_mm, struct mm_struct *mm)
{
	struct ldt_struct *new_ldt;
	int retval = 0;

	if (!old_mm)
		return 0;
	mutex_lock(&old_mm->context.lock);
	if (!old_mm->context.ldt)
		goto out_unlock;
	new_ldt = alloc_ldt_struct(old_mm->context.ldt->nr_entries);
	if (!new_ldt) {
		retval = -ENOMEM;
		goto out_unlock;
	}
	memcpy(new_ldt->entries, old_mm->context.ldt->entries, new_ldt->nr_entries * LDT_ENTRY_SIZE);
	retval = map_ldt_struct(mm, new_ldt, 0);
	if (retval) {
		free_ldt_pgtables(mm);
		free_ldt_struct(new_ldt);
		goto out_unlock;
	}
	mm->context.ldt = new_ldt;
out_unlock:
	mutex_unlock(&old_mm->context.lock);
	return retval;
}

void destroy_context_ldt(struct mm_struct *mm)
{
	free_ldt_struct(mm->context.ldt);
	mm->context.ldt = nullptr;
}

void ldt_arch_exit_mmap(struct mm_struct *mm) { free_ldt_pgtables(mm); }

} // extern "C"

static int read_ldt(void __user *ptr, unsigned long bytecount)
{
	struct mm_struct *mm = current->mm;
	unsigned long entries_size;
	int retval;

	down_read(&mm->context.ldt_usr_sem);
	if (!mm->context.ldt) {
		retval = 0;
		goto out_unlock;
	}
	if (bytecount > LDT_ENTRY_SIZE * LDT_ENTRIES)
		bytecount = LDT_ENTRY_SIZE * LDT_ENTRIES;
	entries_size = min_t(unsigned long, mm->context.ldt->nr_entries * LDT_ENTRY_SIZE, bytecount);
	if (copy_to_user(ptr, mm->context.ldt->entries, entries_size) ||
	    clear_user((char __user *)ptr + entries_size, bytecount - entries_size)) {
		retval = -EFAULT;
		goto out_unlock;
	}
	retval = (int)bytecount;
out_unlock:
	up_read(&mm->context.ldt_usr_sem);
	return retval;
}

static int read_default_ldt(void __user *ptr, unsigned long bytecount)
{
	/* There is no default table: it reads as zeroes. */
	if (bytecount > DEFAULT_LDT_BYTES)
		bytecount = DEFAULT_LDT_BYTES;
	if (clear_user(ptr, bytecount))
		return -EFAULT;
	return (int)bytecount;
}

static int write_ldt(void __user *ptr, unsigned long bytecount, bool oldmode)
{
	struct mm_struct *mm = current->mm;
	struct ldt_struct *new_ldt, *old_ldt;
	unsigned int old_nr_entries, new_nr_entries;
	struct user_desc ldt_info;
	struct desc_struct ldt;
	int error;

	if (bytecount != sizeof(ldt_info))
		return -EINVAL;
	if (copy_from_user(&ldt_info, ptr, sizeof(ldt_info)))
		return -EFAULT;
	if (ldt_info.entry_number >= LDT_ENTRIES)
		return -EINVAL;
	error = ldt_desc_from_user(&ldt, &ldt_info, oldmode);
	if (error)
		return error;

	if (down_write_killable(&mm->context.ldt_usr_sem))
		return -EINTR;

	old_ldt = mm->context.ldt;
	old_nr_entries = old_ldt ? old_ldt->nr_entries : 0;
	new_nr_entries = max(ldt_info.entry_number + 1, old_nr_entries);

	error = -ENOMEM;
	new_ldt = alloc_ldt_struct(new_nr_entries);
	if (!new_ldt)
		goto out_unlock;
	if (old_ldt)
		memcpy(new_ldt->entries, old_ldt->entries, old_nr_entries * LDT_ENTRY_SIZE);
	write_ldt_entry(new_ldt->entries, (int)ldt_info.entry_number, &ldt);

	/* The old table stays mapped in its slot until every CPU has moved. */
	error = map_ldt_struct(mm, new_ldt, old_ldt ? !old_ldt->slot : 0);
	if (error) {
		if (!old_ldt)
			free_ldt_pgtables(mm);
		free_ldt_struct(new_ldt);
		goto out_unlock;
	}

	install_ldt(mm, new_ldt);
	unmap_ldt_struct(mm, old_ldt);
	free_ldt_struct(old_ldt);
	error = 0;
out_unlock:
	up_write(&mm->context.ldt_usr_sem);
	return error;
}

SYSCALL_DEFINE3(modify_ldt, int, func, void __user *, ptr, unsigned long, bytecount)
{
	int ret = -ENOSYS;

	switch (func) {
	case 0:
		ret = read_ldt(ptr, bytecount);
		break;
	case 1:
		ret = write_ldt(ptr, bytecount, true);
		break;
	case 2:
		ret = read_default_ldt(ptr, bytecount);
		break;
	case 0x11:
		ret = write_ldt(ptr, bytecount, false);
		break;
	}
	/* The call is declared to return int: errors reach the program
	 * zero-extended, as 32-bit values. */
	return (long)(unsigned int)ret;
}
