/* The vocabulary of page faults shared by the fault paths and their
 * callers: what kind of access faulted (fault flags) and what became of it
 * (fault results). */
#pragma once

#include <arch/pgtable_types.h>
#include <korvu/spinlock_types.h>
#include <korvu/mm_types.h>
#include <korvu/types.h>

enum fault_flag {
	FAULT_FLAG_WRITE = 1 << 0,
	FAULT_FLAG_MKWRITE = 1 << 1,
	FAULT_FLAG_ALLOW_RETRY = 1 << 2,
	FAULT_FLAG_RETRY_NOWAIT = 1 << 3,
	FAULT_FLAG_KILLABLE = 1 << 4,
	FAULT_FLAG_TRIED = 1 << 5,
	FAULT_FLAG_USER = 1 << 6,
	FAULT_FLAG_REMOTE = 1 << 7,
	FAULT_FLAG_INSTRUCTION = 1 << 8,
	FAULT_FLAG_INTERRUPTIBLE = 1 << 9,
	FAULT_FLAG_UNSHARE = 1 << 10,
	FAULT_FLAG_ORIG_PTE_VALID = 1 << 11,
	FAULT_FLAG_VMA_LOCK = 1 << 12,
};

/* What a user-space fault may always do: drop the lock and retry, and be
 * ended by a signal while it waits. */
#define FAULT_FLAG_DEFAULT (FAULT_FLAG_ALLOW_RETRY | FAULT_FLAG_KILLABLE | FAULT_FLAG_INTERRUPTIBLE)

typedef unsigned int vm_fault_t;

enum vm_fault_reason {
	VM_FAULT_OOM = 0x000001,
	VM_FAULT_SIGBUS = 0x000002,
	VM_FAULT_MAJOR = 0x000004,
	VM_FAULT_HWPOISON = 0x000010,
	VM_FAULT_HWPOISON_LARGE = 0x000020,
	VM_FAULT_SIGSEGV = 0x000040,
	VM_FAULT_NOPAGE = 0x000100,
	VM_FAULT_LOCKED = 0x000200,
	VM_FAULT_RETRY = 0x000400,
	VM_FAULT_FALLBACK = 0x000800,
	VM_FAULT_DONE_COW = 0x001000,
	VM_FAULT_NEEDDSYNC = 0x002000,
	VM_FAULT_COMPLETED = 0x004000,
	VM_FAULT_HINDEX_MASK = 0x0f0000,
};

/* The results that end a fault unsuccessfully, and those that end the
 * handler's work either way. */
#define VM_FAULT_ERROR \
	(VM_FAULT_OOM | VM_FAULT_SIGBUS | VM_FAULT_SIGSEGV | VM_FAULT_HWPOISON | VM_FAULT_HWPOISON_LARGE | \
	 VM_FAULT_FALLBACK)
#define VM_FAULT_SET_HINDEX(x) ((vm_fault_t)(x) << 16)
#define VM_FAULT_GET_HINDEX(x) (((vm_fault_t)(x) >> 16) & 0xf)

static_assert(VM_FAULT_ERROR == 0x873);
static_assert(FAULT_FLAG_DEFAULT == 0x214);

struct vm_area_struct;
struct page;

/* A frame number (low 52 bits) with what kind of frame it is on top:
 * device and mapped together name a frame of a device page map. */
typedef struct {
	u64 val;
} pfn_t;
#define PFN_SPECIAL (1ULL << 59)
#define PFN_MAP (1ULL << 60)
#define PFN_DEV (1ULL << 61)
#define PFN_FLAGS_MASK (0xfffULL << 52)
static inline pfn_t __pfn_to_pfn_t(unsigned long pfn, u64 flags) { return (pfn_t){pfn | flags}; }
static inline unsigned long pfn_t_to_pfn(pfn_t pfn) { return (unsigned long)(pfn.val & ~PFN_FLAGS_MASK); }
struct pt_regs;
struct mm_struct;

/*
 * One fault in progress, on the stack of the walk. vma to real_address
 * never change during the fault; the handlers set the rest.
 */
struct vm_fault {
	struct vm_area_struct *vma;
	gfp_t gfp_mask;
	pgoff_t pgoff;
	/* Rounded down to the page; real_address as reported. */
	unsigned long address;
	unsigned long real_address;
	unsigned int flags;
	pmd_t *pmd;
	pud_t *pud;
	/* The entry as read without the lock, confirmed under it. */
	union {
		pte_t orig_pte;
		pmd_t orig_pmd;
	};
	struct page *cow_page;
	struct page *page;
	/* Mapped while non-NULL; ptl is its table's lock. */
	pte_t *pte;
	spinlock_t *ptl;
	/* A table allocated before a page lock was taken. */
	pgtable_t prealloc_pte;
};

/* The results that stop a handler: errors, and "done" or "retry". */
#define VM_FAULT_STOP (VM_FAULT_ERROR | VM_FAULT_NOPAGE | VM_FAULT_RETRY)
static_assert(VM_FAULT_STOP == 0xd73);

extern "C" {
vm_fault_t handle_mm_fault(struct vm_area_struct *vma, unsigned long address, unsigned int flags,
			   struct pt_regs *regs);
struct vm_area_struct *lock_vma_under_rcu(struct mm_struct *mm, unsigned long address);
struct vm_area_struct *lock_mm_and_find_vma(struct mm_struct *mm, unsigned long address, struct pt_regs *regs);
vm_fault_t __vmf_anon_prepare(struct vm_fault *vmf);
void print_vma_addr(const char *prefix, unsigned long ip);

vm_fault_t do_anonymous_page(struct vm_fault *vmf);
vm_fault_t do_fault(struct vm_fault *vmf);
vm_fault_t __do_fault(struct vm_fault *vmf);
vm_fault_t finish_fault(struct vm_fault *vmf);
void set_pte_range(struct vm_fault *vmf, struct folio *folio, struct page *page, unsigned int nr, unsigned long addr);
vm_fault_t do_set_pmd(struct vm_fault *vmf, struct page *page);
vm_fault_t do_page_mkwrite(struct vm_fault *vmf, struct folio *folio);
vm_fault_t fault_dirty_shared_page(struct vm_fault *vmf);
vm_fault_t do_wp_page(struct vm_fault *vmf);
vm_fault_t wp_page_reuse(struct vm_fault *vmf, struct folio *folio);
vm_fault_t finish_mkwrite_fault(struct vm_fault *vmf, struct folio *folio);
vm_fault_t do_swap_page(struct vm_fault *vmf);
/* do_swap_page's part for an entry naming a swap slot (mm/memory_swapin.cpp). */
vm_fault_t do_swap_page_entry(struct vm_fault *vmf, swp_entry_t entry);
/* A protection-none entry of an accessible region: a NUMA hinting fault.
 * Entered with vmf->pte mapped, unlocked; always 0. */
vm_fault_t do_numa_page(struct vm_fault *vmf);
struct folio;
/* The node the folio should move to, or NUMA_NO_NODE; notes the fault. */
int numa_migrate_check(struct folio *folio, struct vm_fault *vmf, unsigned long addr, int *flags, bool writable,
		       int *last_cpupid);

int vm_insert_page(struct vm_area_struct *vma, unsigned long addr, struct page *page);
int vm_insert_pages(struct vm_area_struct *vma, unsigned long addr, struct page **pages, unsigned long *num);
int vm_map_pages(struct vm_area_struct *vma, struct page **pages, unsigned long num);
int vm_map_pages_zero(struct vm_area_struct *vma, struct page **pages, unsigned long num);
vm_fault_t vmf_insert_pfn_prot(struct vm_area_struct *vma, unsigned long addr, unsigned long pfn, pgprot_t pgprot);
vm_fault_t vmf_insert_pfn(struct vm_area_struct *vma, unsigned long addr, unsigned long pfn);
vm_fault_t vmf_insert_mixed(struct vm_area_struct *vma, unsigned long addr, pfn_t pfn);
vm_fault_t vmf_insert_mixed_mkwrite(struct vm_area_struct *vma, unsigned long addr, pfn_t pfn);
int remap_pfn_range(struct vm_area_struct *vma, unsigned long addr, unsigned long pfn, unsigned long size,
		    pgprot_t prot);
int remap_pfn_range_notrack(struct vm_area_struct *vma, unsigned long addr, unsigned long pfn, unsigned long size,
			    pgprot_t prot);
int vm_iomap_memory(struct vm_area_struct *vma, phys_addr_t start, unsigned long len);

/* Called on each entry of a range; a non-zero result stops the walk. */
typedef int (*pte_fn_t)(pte_t *pte, unsigned long addr, void *data);
int apply_to_page_range(struct mm_struct *mm, unsigned long addr, unsigned long size, pte_fn_t fn, void *data);
int apply_to_existing_page_range(struct mm_struct *mm, unsigned long addr, unsigned long size, pte_fn_t fn,
				 void *data);

/* The frame behind an address of a frame mapping, found with its entry
 * locked (lock, ptep) until follow_pfnmap_end. */
struct follow_pfnmap_args {
	struct vm_area_struct *vma;	/* in */
	unsigned long address;		/* in */
	spinlock_t *lock;		/* out: held on success */
	pte_t *ptep;			/* out: the mapped entry, NULL above PTE level */
	unsigned long pfn;
	pgprot_t pgprot;
	bool writable;
	bool special;
};
int follow_pfnmap_start(struct follow_pfnmap_args *args);
void follow_pfnmap_end(struct follow_pfnmap_args *args);
int generic_access_phys(struct vm_area_struct *vma, unsigned long addr, void *buf, int len, int write);

/* Pages a read fault of a file maps around the faulting one. */
extern unsigned long fault_around_pages;
}
