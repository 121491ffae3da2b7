// vmalloc and vfree: virtual areas described by a vm_struct, populated
// with separately allocated pages and mapped into the kernel's tables.
#include <korvu/bug.h>
#include <korvu/err.h>
#include <korvu/gfp.h>
#include <korvu/hardirq.h>
#include <korvu/kernel.h>
#include <korvu/llist.h>
#include <korvu/mm.h>
#include <korvu/nodemask.h>
#include <korvu/percpu-defs.h>
#include <korvu/printk.h>
#include <korvu/slab.h>
#include <korvu/string.h>
#include <korvu/topology.h>

#include <arch/cpufeature.h>

#include "internal.h"
#include "vmalloc_internal.h"

/* ioremap areas are aligned to their size up to this order. */
#define IOREMAP_MAX_ORDER 30

/* Pages requested per bulk call. */
#define VMALLOC_BULK_BATCH 100U

// Allocation reserves an address range, fills a page array, maps the pages and then clears the
// not-ready flag; the vmalloc wrappers differ in flags, alignment and node. The vm_struct ties the
// steps together: reservation creates it, population hangs pages and nr_pages on it, and vfree
// reads both back. Teardown unlinks and unmaps the area before its pages are released. Frees from
// interrupt context wait on a per-CPU list for a work item, so vfree_deferred_init has to run
// before the first of them.
struct vfree_deferred {
	struct llist_head list;
	struct work_struct wq;
};

extern "C" {

static DEFINE_PER_CPU(struct vfree_deferred, vfree_deferred);

static pgprot_t vmalloc_default_prot(void) { return __pgprot((__PAGE_KERNEL | sme_me_mask) & __default_kernel_pte_mask); }

/* ---- reservations ---- */

struct vm_struct *__get_vm_area_node(unsigned long size, unsigned long align, unsigned long shift,
				     unsigned long flags, unsigned long start, unsigned long end, int node,
				     gfp_t gfp_mask, const void *caller)
{
	// Kept before rounding, because vrealloc needs the size the caller asked for. With 4 KiB
	// pages, a 5000-byte request is rounded to 8192 and takes 12288 with its guard page, while
	// requested_size stays 5000.
	unsigned long requested_size = size;
	struct vmap_area *va;
	struct vm_struct *area;

	BUG_ON(in_interrupt());
	size = ALIGN(size, 1UL << shift);
	// Catches a zero request and also one so close to ULONG_MAX that ALIGN wrapped round to zero.
	if (!size)
		return nullptr;

	if (flags & VM_IOREMAP) {
		// Rounds up to the next power of two, replacing the caller's align. For 20480 bytes
		// fls64(20479) is 15, giving 32 KiB. This runs before the guard page is added, which could
		// otherwise double the alignment of a power-of-two size.
		int order = size > 1 ? fls64(size - 1) : 0;

		align = 1UL << clamp_t(int, order, PAGE_SHIFT, IOREMAP_MAX_ORDER);
	}

	area = (struct vm_struct *)kzalloc(sizeof(*area), gfp_mask & VMAP_RECLAIM_MASK);
	if (!area)
		return nullptr;

	if (!(flags & VM_NO_GUARD_PAGE))
		size += PAGE_SIZE;

	area->flags = flags;
	area->caller = caller;
	area->requested_size = requested_size;

	va = alloc_vmap_area(size, align, start, end, node, gfp_mask, 0, area);
	if (IS_ERR(va)) {
		kfree(area);
		return nullptr;
	}
	return area;
}

struct vm_struct *__get_vm_area_caller(unsigned long size, unsigned long flags, unsigned long start,
				       unsigned long end, const void *caller)
{
	return __get_vm_area_node(size, 1, PAGE_SHIFT, flags, start, end, NUMA_NO_NODE, GFP_KERNEL, caller);
}

struct vm_struct *get_vm_area(unsigned long size, unsigned long flags)
{
	// The return address has to be taken here; one level deeper it would name this wrapper instead
	// of its caller.
	return __get_vm_area_node(size, 1, PAGE_SHIFT, flags, VMALLOC_START, VMALLOC_END, NUMA_NO_NODE, GFP_KERNEL,
				  __builtin_return_address(0));
}

struct vm_struct *get_vm_area_caller(unsigned long size, unsigned long flags, const void *caller)
{
	return __get_vm_area_node(size, 1, PAGE_SHIFT, flags, VMALLOC_START, VMALLOC_END, NUMA_NO_NODE, GFP_KERNEL,
				  caller);
}

struct vm_struct *find_vm_area(const void *addr)
{
	struct vmap_area *va = find_vmap_area((unsigned long)addr);

	return va ? va->vm : nullptr;
}

// Unlinking comes first, so a second removal of the same address finds nothing. The page tables
// are then cleared over the whole range, guard page included, but the TLB flush is left for later.
// The vm_struct and its pages pass to the caller, who must free them.
struct vm_struct *remove_vm_area(const void *addr)
{
	struct vmap_area *va;
	struct vm_struct *vm;

	if (WARN(!PAGE_ALIGNED((unsigned long)addr), "Trying to vfree() bad address (%p)\n", addr))
		return nullptr;

	/* vm_map_ram areas have no vm_struct and are left to vm_unmap_ram. */
	va = find_unlink_vmap_area_with_vm((unsigned long)addr);
	if (!va)
		return nullptr;

	vm = va->vm;
	vunmap_range_noflush(va->va_start, va->va_end);
	free_vmap_area_noflush(va);
	return vm;
}

// Frees the record but not area->pages or the pages in it, so it suits areas that hold none.
void free_vm_area(struct vm_struct *area)
{
	struct vm_struct *ret = remove_vm_area(area->addr);

	BUG_ON(ret != area);
	kfree(area);
}

/* ---- freeing ---- */

static void free_page_array(struct page **pages)
{
	if (is_vmalloc_addr(pages))
		vfree(pages);
	else
		kfree(pages);
}

/*
 * Areas with VM_RESET_PERMS: stale aliases of the pages are flushed over
 * the hull of their direct-map addresses before the pages go back.
 */
static void vm_reset_perms(struct vm_struct *area)
{
	unsigned long start = ULONG_MAX, end = 0;
	unsigned int page_order = area->page_order;
	int flush_dmap = 0;

	// The array has an entry for each small page even under huge mappings, so this step visits
	// block heads: at order 9, entries 0, 512, 1024 and so on.
	for (unsigned int i = 0; i < area->nr_pages; i += 1U << page_order) {
		unsigned long addr = (unsigned long)page_address(area->pages[i]);

		if (addr) {
			unsigned long page_size = PAGE_SIZE << page_order;

			start = min(addr, start);
			end = max(addr + page_size, end);
			flush_dmap = 1;
		}
	}

	/* Direct-map permissions are reset here once the page-attribute
	 * code exists; until then the direct map is never changed. */
	_vm_unmap_aliases(start, end, flush_dmap);
}

void vfree(const void *addr)
{
	struct vm_struct *vm;

	// vm_reset_perms can take a mutex through _vm_unmap_aliases, which interrupt context rules
	// out, so the whole free is handed to the work item.
	if (in_interrupt()) {
		vfree_atomic(addr);
		return;
	}
	BUG_ON(in_nmi());
	if (!addr)
		return;

	vm = remove_vm_area(addr);
	if (!vm) {
		WARN(1, KERN_ERR "Trying to vfree() nonexistent vm area (%p)\n", addr);
		return;
	}

	if (vm->flags & VM_RESET_PERMS)
		vm_reset_perms(vm);
	/* Locks that lay in the area (a stack's, say) are forgotten. */
	lockdep_free_range(addr, vm->nr_pages << PAGE_SHIFT);

	// An area that was given no pages still has the zero nr_pages and null pages from kzalloc, so
	// this loop and the array free are skipped. Pages go back singly even after a huge mapping,
	// because split_page cut the blocks up at allocation.
	for (unsigned int i = 0; i < vm->nr_pages; i++) {
		struct page *page = vm->pages[i];

		BUG_ON(!page);
		__free_page(page);
	}
	if (!(vm->flags & VM_OWNS_PAGES))
		atomic_long_sub(vm->nr_pages, &nr_vmalloc_pages);
	if (vm->pages)
		free_page_array(vm->pages);
	kfree(vm);
}

static void delayed_vfree_work(struct work_struct *w)
{
	struct vfree_deferred *p = container_of(w, struct vfree_deferred, wq);
	struct llist_node *t, *llnode;

	t = llist_del_all(&p->list);
	while (t) {
		llnode = t;
		// The link lies inside the area about to be unmapped, so the next pointer must be read
		// before vfree.
		t = llist_next(t);
		vfree(llnode);
	}
}

// Writes into the area, which must therefore still be mapped and writable. llist_add returns true
// when the list was empty, so the first entry queues the work and later ones wait for the same
// run.
void vfree_atomic(const void *addr)
{
	struct vfree_deferred *p = this_cpu_ptr(&vfree_deferred);

	BUG_ON(in_nmi());
	if (!addr)
		return;

	/* The area's own first bytes link it into the list. */
	if (llist_add((struct llist_node *)addr, &p->list))
		queue_work(system_percpu_wq, &p->wq);
}

void vfree_deferred_init(void)
{
	unsigned int cpu;

	for_each_possible_cpu(cpu) {
		struct vfree_deferred *p = per_cpu_ptr(&vfree_deferred, cpu);

		init_llist_head(&p->list);
		INIT_WORK(&p->wq, delayed_vfree_work);
	}
}

/* ---- allocation ---- */

static unsigned int vm_area_alloc_pages(gfp_t gfp, int nid, unsigned int order, unsigned int nr_pages,
					struct page **pages)
{
	// Counts small pages, not blocks. When memory runs out the result is below nr_pages, and the
	// pages already stored are left for the caller to release.
	unsigned int nr_allocated = 0;

	if (!order) {
		while (nr_allocated < nr_pages) {
			unsigned int request = min(VMALLOC_BULK_BATCH, nr_pages - nr_allocated);
			int pref = nid == NUMA_NO_NODE ? numa_mem_id() : nid;
			unsigned int nr;

			nr = (unsigned int)alloc_pages_bulk_noprof(gfp, pref, nullptr, (int)request, nullptr,
								   pages + nr_allocated);
			nr_allocated += nr;
			/* A short batch: the single-page path may still find
			 * memory the bulk path would not take. */
			if (nr != request)
				break;
		}
	}

	while (nr_allocated < nr_pages) {
		struct page *page;

		if (nid == NUMA_NO_NODE)
			page = alloc_pages_noprof(gfp, order);
		else
			page = alloc_pages_node_noprof(nid, gfp, order);
		if (!page)
			break;

		/* Every 4 KiB page is freed on its own later. */
		if (order)
			split_page(page, order);
		for (unsigned int i = 0; i < (1U << order) && nr_allocated + i < nr_pages; i++)
			pages[nr_allocated + i] = page + i;
		nr_allocated += 1U << order;
	}

	return min(nr_allocated, nr_pages);
}

// On failure the area has already been freed, through free_vm_area if the page array is missing
// and through vfree afterwards, so the caller must not touch it after a nullptr.
static void *__vmalloc_area_node(struct vm_struct *area, gfp_t gfp_mask, pgprot_t prot, unsigned int page_shift,
				 int node)
{
	const gfp_t nested_gfp = (gfp_mask & VMAP_RECLAIM_MASK) | __GFP_ZERO;
	bool nofail = gfp_mask & __GFP_NOFAIL;
	unsigned long addr = (unsigned long)area->addr;
	unsigned long size = get_vm_area_size(area);
	unsigned int nr_small_pages = (unsigned int)(size >> PAGE_SHIFT);
	// With 4 KiB pages, 1 MiB needs 256 entries, or 2048 bytes, and uses kmalloc. 4 MiB needs 1024
	// entries, or 8192 bytes, and uses vmalloc, whose own two-page array takes 16 bytes and comes
	// from kmalloc.
	unsigned long array_size = (unsigned long)nr_small_pages * sizeof(struct page *);
	int ret;

	if (!(gfp_mask & (GFP_DMA | GFP_DMA32)))
		gfp_mask |= __GFP_HIGHMEM;

	/* A large array lives in vmalloc memory itself; it is much smaller
	 * than the area, so the recursion ends. */
	if (array_size > PAGE_SIZE)
		area->pages = (struct page **)__vmalloc_node_noprof(array_size, 1, nested_gfp, node, area->caller);
	else
		area->pages = (struct page **)kmalloc(array_size, nested_gfp);

	if (!area->pages) {
		warn_alloc(gfp_mask, nullptr, "vmalloc error: size %lu, failed to allocated page array size %lu",
			   (unsigned long)nr_small_pages * PAGE_SIZE, array_size);
		free_vm_area(area);
		return nullptr;
	}

	area->page_order = page_shift - PAGE_SHIFT;
	gfp_mask |= __GFP_NOWARN;
	// A huge attempt may fail, because __vmalloc_node_range_noprof retries with small pages;
	// page_order is then 0 and __GFP_NOFAIL stays in force.
	if (area->page_order)
		gfp_mask &= ~__GFP_NOFAIL;

	/* x86-64 has no high memory: the bit only widens the zone choice. */
	area->nr_pages = vm_area_alloc_pages(gfp_mask & ~__GFP_HIGHMEM, node, area->page_order, nr_small_pages,
					     area->pages);
	// Added before the shortfall check, because the fail path goes through vfree, which subtracts
	// nr_pages again.
	atomic_long_add(area->nr_pages, &nr_vmalloc_pages);

	if (area->nr_pages != nr_small_pages) {
		if (!area->page_order)
			warn_alloc(gfp_mask, nullptr, "vmalloc error: size %lu, failed to allocate pages",
				   (unsigned long)area->nr_pages * PAGE_SIZE);
		goto fail;
	}

	// nofail was read at entry, before the bit could be stripped from gfp_mask, so a huge mapping
	// is retried here as well.
	do {
		ret = __vmap_pages_range_noflush(addr, addr + size, prot, area->pages, page_shift);
	} while (nofail && ret < 0);

	if (ret < 0) {
		warn_alloc(gfp_mask, nullptr, "vmalloc error: size %lu, failed to map pages",
			   (unsigned long)area->nr_pages * PAGE_SIZE);
		goto fail;
	}
	return area->addr;

fail:
	vfree(area->addr);
	return nullptr;
}

void *__vmalloc_node_range_noprof(unsigned long size, unsigned long align, unsigned long start,
				  unsigned long end, gfp_t gfp_mask, pgprot_t prot, unsigned long vm_flags,
				  int node, const void *caller)
{
	const unsigned long real_size = size;
	const unsigned long real_align = align;
	unsigned int shift = PAGE_SHIFT;
	struct vm_struct *area;

	if (WARN_ON_ONCE(!size))
		return nullptr;

	if ((size >> PAGE_SHIFT) > totalram_pages()) {
		warn_alloc(gfp_mask, nullptr, "vmalloc error: size %lu, exceeds total pages", real_size);
		return nullptr;
	}

	if (vmap_allow_huge && (vm_flags & VM_HUGE_OK)) {
		unsigned long size_per_node = size;

		// With no node given, the size is shared out over the online nodes before the PMD test. On
		// two nodes 3 MiB counts as 1.5 MiB and keeps small pages, while 4 MiB counts as 2 MiB and
		// can go huge.
		if (node == NUMA_NO_NODE)
			size_per_node /= num_online_nodes();
		if (boot_cpu_has(X86_FEATURE_PSE) && size_per_node >= PMD_SIZE)
			shift = PMD_SHIFT;
		align = max(real_align, 1UL << shift);
	}

again:
	// real_size goes in unrounded because the callee rounds it for the current shift: 3 MiB takes
	// 4 MiB with huge pages but stays 3 MiB on the small-page retry.
	area = __get_vm_area_node(real_size, align, shift, VM_VMALLOC | VM_NOT_READY | vm_flags, start, end, node,
				  gfp_mask, caller);
	if (!area) {
		bool nofail = gfp_mask & __GFP_NOFAIL;

		warn_alloc(gfp_mask, nullptr, "vmalloc error: size %lu, vm_struct allocation failed%s", real_size,
			   nofail ? ". Retrying." : "");
		if (nofail)
			goto again;
		goto fail;
	}

	if (!__vmalloc_area_node(area, gfp_mask, prot, shift, node))
		goto fail;

	/* Readers test the flag without the area's help: everything above
	 * is visible before it goes. */
	smp_wmb();
	area->flags &= ~VM_NOT_READY;
	return area->addr;

fail:
	// Lowering shift makes this test false next time, so a small-page failure returns nullptr.
	if (shift > PAGE_SHIFT) {
		shift = PAGE_SHIFT;
		align = real_align;
		goto again;
	}
	return nullptr;
}

void *__vmalloc_node_noprof(unsigned long size, unsigned long align, gfp_t gfp_mask, int node, const void *caller)
{
	return __vmalloc_node_range_noprof(size, align, VMALLOC_START, VMALLOC_END, gfp_mask, vmalloc_default_prot(),
					   0, node, caller);
}

void *__vmalloc_noprof(unsigned long size, gfp_t gfp_mask)
{
	return __vmalloc_node_noprof(size, 1, gfp_mask, NUMA_NO_NODE, __builtin_return_address(0));
}

void *vmalloc_noprof(unsigned long size)
{
	return __vmalloc_node_noprof(size, 1, GFP_KERNEL, NUMA_NO_NODE, __builtin_return_address(0));
}

void *vzalloc_noprof(unsigned long size)
{
	return __vmalloc_node_noprof(size, 1, GFP_KERNEL | __GFP_ZERO, NUMA_NO_NODE, __builtin_return_address(0));
}

void *vmalloc_node_noprof(unsigned long size, int node)
{
	return __vmalloc_node_noprof(size, 1, GFP_KERNEL, node, __builtin_return_address(0));
}

void *vzalloc_node_noprof(unsigned long size, int node)
{
	return __vmalloc_node_noprof(size, 1, GFP_KERNEL | __GFP_ZERO, node, __builtin_return_address(0));
}

void *vmalloc_huge_noprof(unsigned long size, gfp_t gfp_mask)
{
	return __vmalloc_node_range_noprof(size, 1, VMALLOC_START, VMALLOC_END, gfp_mask, vmalloc_default_prot(),
					   VM_HUGE_OK, NUMA_NO_NODE, __builtin_return_address(0));
}

void *vmalloc_user_noprof(unsigned long size)
{
	return __vmalloc_node_range_noprof(size, PAGE_SIZE, VMALLOC_START, VMALLOC_END, GFP_KERNEL | __GFP_ZERO,
					   vmalloc_default_prot(), VM_USER, NUMA_NO_NODE,
					   __builtin_return_address(0));
}

void *vmalloc_32_noprof(unsigned long size)
{
	return __vmalloc_node_noprof(size, 1, GFP_KERNEL | GFP_DMA32, NUMA_NO_NODE, __builtin_return_address(0));
}

void *vmalloc_32_user_noprof(unsigned long size)
{
	return __vmalloc_node_range_noprof(size, PAGE_SIZE, VMALLOC_START, VMALLOC_END,
					   GFP_KERNEL | GFP_DMA32 | __GFP_ZERO, vmalloc_default_prot(), VM_USER,
					   NUMA_NO_NODE, __builtin_return_address(0));
}

// Keeps the address as long as the new size fits the mapped pages and otherwise moves the data to
// a new area. If that allocation fails, the old area stays intact and still belongs to the caller.
void *vrealloc_noprof(const void *p, size_t size, gfp_t flags)
{
	struct vm_struct *vm = nullptr;
	size_t alloced_size = 0;
	size_t old_size = 0;
	void *n;

	if (!size) {
		vfree(p);
		return nullptr;
	}

	if (p) {
		vm = find_vm_area(p);
		if (!vm) {
			WARN(1, "Trying to vrealloc() nonexistent vm area (%p)\n", p);
			return nullptr;
		}
		alloced_size = get_vm_area_size(vm);
		old_size = vm->requested_size;
		if (WARN(alloced_size < old_size, "vrealloc() has mismatched area vs requested sizes (%p)\n", p))
			return nullptr;
	}

	if (p && size <= old_size) {
		/* Shrinking: the cut-off tail must not leak old data. */
		if (want_init_on_free() || want_init_on_alloc(flags))
			memset((char *)p + size, 0, old_size - size);
		vm->requested_size = size;
		return (void *)p;
	}

	// With 4 KiB pages a 5000-byte area has 8192 mapped bytes, so growing to 8000 stays in place
	// and 9000 moves.
	if (p && size <= alloced_size) {
		vm->requested_size = size;
		return (void *)p;
	}

	n = __vmalloc_node_noprof(size, 1, flags, NUMA_NO_NODE, __builtin_return_address(0));
	if (!n)
		return nullptr;
	if (p) {
		// old_size is at most alloced_size, which is below size here, so the copy fits the new
		// area.
		memcpy(n, p, old_size);
		vfree(p);
	}
	return n;
}

} // extern "C"
