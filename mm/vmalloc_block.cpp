// vm_map_ram and vmap blocks: small mappings carved from per-CPU 1 MiB
// blocks by bumping an offset, so the common case takes one spinlock and
// no tree search. Freed pieces are only marked dirty; their TLB entries go
// in batches, and a block returns to the area allocator when all of it is
// dirty or a purge finds it fragmented.
#include <korvu/bitmap.h>
#include <korvu/bug.h>
#include <korvu/cpumask.h>
#include <korvu/err.h>
#include <korvu/kernel.h>
#include <korvu/mm.h>
#include <korvu/percpu-defs.h>
#include <korvu/rculist.h>
#include <korvu/rcupdate.h>
#include <korvu/slab.h>
#include <korvu/smp.h>
#include <korvu/topology.h>

#include "vmalloc_internal.h"

extern "C" {

// Requests of up to VMAP_MAX_ALLOC pages are served from blocks and larger ones get an area of
// their own; vm_unmap_ram repeats the size test to pick the matching release. A block with unused
// space sits on the free list of the CPU that made it, and an xarray chosen by address lets any
// CPU find it when freeing. Space goes from free to used to dirty and is not reused within a
// block. vb->lock guards the counters and is taken before the queue lock.
static DEFINE_PER_CPU(struct vmap_block_queue, vmap_block_queue);

/* Blocks are spread over the CPUs' xarrays by address, whoever made them. */
static struct xarray *addr_to_vb_xa(unsigned long addr)
{
	unsigned int index = (addr / VMAP_BLOCK_SIZE) % nr_cpu_ids;

	// nr_cpu_ids is one above the highest possible CPU, so a gap in the mask has a possible CPU
	// after it. With CPUs 0, 1 and 3, index 2 moves on to 3.
	if (!cpu_possible(index))
		index = cpumask_next(index, cpu_possible_mask);
	return &per_cpu(vmap_block_queue, index).vmap_blocks;
}

static unsigned long addr_to_vb_idx(unsigned long addr)
{
	// Counts from VMALLOC_START rounded down to a block boundary, so every address inside one
	// aligned block gives the same index.
	addr -= VMALLOC_START & ~(VMAP_BLOCK_SIZE - 1);
	return addr / VMAP_BLOCK_SIZE;
}

static void *vmap_block_vaddr(unsigned long va_start, unsigned long pages_off)
{
	unsigned long addr = va_start + (pages_off << PAGE_SHIFT);

	BUG_ON(addr_to_vb_idx(addr) != addr_to_vb_idx(va_start));
	return (void *)addr;
}

struct vmap_block *vmap_block_of(unsigned long addr)
{
	return (struct vmap_block *)xa_load(addr_to_vb_xa(addr), addr_to_vb_idx(addr));
}

void vmap_block_queues_init(void)
{
	unsigned int cpu;

	for_each_possible_cpu(cpu) {
		struct vmap_block_queue *vbq = per_cpu_ptr(&vmap_block_queue, cpu);

		spin_lock_init(&vbq->lock);
		INIT_LIST_HEAD(&vbq->free);
		xa_init(&vbq->vmap_blocks);
	}
}

// The first 1 << order pages belong to the caller from the start, so a purge that meets the block
// in the xarray sees free + dirty below VMAP_BBMAP_BITS and leaves it alone. Failures come back as
// an ERR_PTR.
static void *new_vmap_block(unsigned int order, gfp_t gfp_mask)
{
	struct vmap_block_queue *vbq;
	struct vmap_block *vb;
	struct vmap_area *va;
	struct xarray *xa;
	int err;

	vb = (struct vmap_block *)kmalloc(sizeof(*vb), gfp_mask);
	if (!vb)
		return ERR_PTR(-ENOMEM);

	va = alloc_vmap_area(VMAP_BLOCK_SIZE, VMAP_BLOCK_SIZE, VMALLOC_START, VMALLOC_END, numa_node_id(), gfp_mask,
			     VMAP_RAM_BLOCK, nullptr);
	if (IS_ERR(va)) {
		kfree(vb);
		return ERR_CAST(va);
	}

	spin_lock_init(&vb->lock);
	vb->va = va;
	BUG_ON(VMAP_BBMAP_BITS <= (1UL << order));
	vb->free = VMAP_BBMAP_BITS - (1UL << order);
	vb->dirty = 0;
	vb->dirty_min = VMAP_BBMAP_BITS;
	vb->dirty_max = 0;
	bitmap_zero(vb->used_map, VMAP_BBMAP_BITS);
	bitmap_set(vb->used_map, 0, 1U << order);
	INIT_LIST_HEAD(&vb->free_list);
	INIT_LIST_HEAD(&vb->purge);
	vb->cpu = raw_smp_processor_id();

	xa = addr_to_vb_xa(va->va_start);
	err = xa_insert(xa, addr_to_vb_idx(va->va_start), vb, gfp_mask);
	if (err) {
		kfree(vb);
		free_vmap_area(va);
		return ERR_PTR(err);
	}

	/* Only now may a purge find it on the free list. */
	vbq = per_cpu_ptr(&vmap_block_queue, vb->cpu);
	spin_lock(&vbq->lock);
	list_add_tail_rcu(&vb->free_list, &vbq->free);
	spin_unlock(&vbq->lock);

	return vmap_block_vaddr(va->va_start, 0);
}

// The block must be off its free list by now. Erasing it from the xarray stops new lookups, while
// kfree_rcu keeps the memory valid for readers still walking a list.
void free_vmap_block(struct vmap_block *vb)
{
	unsigned long va_start = vb->va->va_start;
	struct vmap_block *tmp;
	struct vmap_node *vn;

	tmp = (struct vmap_block *)xa_erase(addr_to_vb_xa(va_start), addr_to_vb_idx(va_start));
	BUG_ON(tmp != vb);

	vn = addr_to_node(va_start);
	spin_lock(&vn->busy.lock);
	unlink_va(vb->va, &vn->busy.root);
	spin_unlock(&vn->busy.lock);

	/* The entries are clear already; the purge flushes the TLB. */
	free_vmap_area_noflush(vb->va);
	kfree_rcu(vb, callback_head);
}

/* Called with vb->lock held. */
bool purge_fragmented_block(struct vmap_block *vb, struct list_head *purge_list, bool force_purge)
{
	struct vmap_block_queue *vbq = per_cpu_ptr(&vmap_block_queue, vb->cpu);

	/* Live mappings keep a block; an all-dirty one is freed by vb_free. */
	if (vb->free + vb->dirty != VMAP_BBMAP_BITS || vb->dirty == VMAP_BBMAP_BITS)
		return false;
	/* Much never-used space keeps it in service. */
	if (!(force_purge || vb->free < VMAP_PURGE_THRESHOLD))
		return false;

	// With free at 0 vb_alloc passes the block by, and with dirty full another purge does too, so
	// it can wait on purge_list after vb->lock is dropped. The first test proved that free was
	// nonzero, so the block is still on its free list and can be unlinked.
	WRITE_ONCE(vb->free, 0);
	WRITE_ONCE(vb->dirty, VMAP_BBMAP_BITS);
	vb->dirty_min = 0;
	vb->dirty_max = VMAP_BBMAP_BITS;
	spin_lock(&vbq->lock);
	list_del_rcu(&vb->free_list);
	spin_unlock(&vbq->lock);
	list_add_tail(&vb->purge, purge_list);
	return true;
}

static void free_purged_blocks(struct list_head *purge_list)
{
	struct vmap_block *vb, *n;

	list_for_each_entry_safe(vb, n, purge_list, purge) {
		list_del(&vb->purge);
		free_vmap_block(vb);
	}
}

static void purge_fragmented_blocks(unsigned int cpu)
{
	struct vmap_block_queue *vbq = per_cpu_ptr(&vmap_block_queue, cpu);
	struct vmap_block *vb;
	LIST_HEAD(purge);

	rcu_read_lock();
	list_for_each_entry_rcu(vb, &vbq->free, free_list) {
		unsigned long free = READ_ONCE(vb->free);
		unsigned long dirty = READ_ONCE(vb->dirty);

		// An unlocked first look; purge_fragmented_block repeats the test under vb->lock before it
		// acts.
		if (free + dirty != VMAP_BBMAP_BITS || dirty == VMAP_BBMAP_BITS)
			continue;
		spin_lock(&vb->lock);
		purge_fragmented_block(vb, &purge, true);
		spin_unlock(&vb->lock);
	}
	rcu_read_unlock();
	free_purged_blocks(&purge);
}

void purge_fragmented_blocks_allcpus(void)
{
	unsigned int cpu;

	for_each_possible_cpu(cpu)
		purge_fragmented_blocks(cpu);
}

static void *vb_alloc(unsigned long size, gfp_t gfp_mask)
{
	struct vmap_block_queue *vbq;
	struct vmap_block *vb;
	void *vaddr = nullptr;
	unsigned int order;

	BUG_ON(offset_in_page(size));
	BUG_ON(size > PAGE_SIZE * VMAP_MAX_ALLOC);
	if (WARN_ON(size == 0))
		return nullptr;
	order = get_order(size);

	rcu_read_lock();
	vbq = this_cpu_ptr(&vmap_block_queue);
	list_for_each_entry_rcu(vb, &vbq->free, free_list) {
		unsigned long pages_off;

		if (READ_ONCE(vb->free) < (1UL << order))
			continue;

		spin_lock(&vb->lock);
		// Another task may have taken the space since the unlocked test, so it is repeated under
		// the lock.
		if (vb->free < (1UL << order)) {
			spin_unlock(&vb->lock);
			continue;
		}

		// Pieces are handed out upward from the block's start. With 256 bits and free at 252, a
		// three-page request rounds to order 2, gets offset 4 and leaves free at 248.
		pages_off = VMAP_BBMAP_BITS - vb->free;
		vaddr = vmap_block_vaddr(vb->va->va_start, pages_off);
		WRITE_ONCE(vb->free, vb->free - (1UL << order));
		bitmap_set(vb->used_map, (unsigned int)pages_off, 1U << order);
		if (vb->free == 0) {
			spin_lock(&vbq->lock);
			list_del_rcu(&vb->free_list);
			spin_unlock(&vbq->lock);
		}
		spin_unlock(&vb->lock);
		break;
	}
	rcu_read_unlock();

	if (!vaddr)
		vaddr = new_vmap_block(order, gfp_mask);
	return vaddr;
}

// size must match the one given to vb_alloc, since get_order recovers the reserved slots from it:
// a three-page piece clears four bits and adds four to dirty.
static void vb_free(unsigned long addr, unsigned long size)
{
	unsigned int order = get_order(size);
	unsigned long offset = (addr & (VMAP_BLOCK_SIZE - 1)) >> PAGE_SHIFT;
	struct vmap_block *vb = vmap_block_of(addr);

	BUG_ON(!vb);

	spin_lock(&vb->lock);
	bitmap_clear(vb->used_map, (unsigned int)offset, 1U << order);
	spin_unlock(&vb->lock);

	// Entries are cleared before the piece is counted as dirty. In the other order
	// _vm_unmap_aliases could flush and reset the range while the old entries could still refill
	// the TLB.
	vunmap_range_noflush(addr, addr + size);

	spin_lock(&vb->lock);
	vb->dirty_min = min(vb->dirty_min, offset);
	vb->dirty_max = max(vb->dirty_max, offset + (1UL << order));
	WRITE_ONCE(vb->dirty, vb->dirty + (1UL << order));
	// All slots dirty means all were handed out, so free is 0 and the block has already left its
	// free list.
	if (vb->dirty == VMAP_BBMAP_BITS) {
		BUG_ON(vb->free);
		spin_unlock(&vb->lock);
		free_vmap_block(vb);
	} else {
		spin_unlock(&vb->lock);
	}
}

void _vm_unmap_aliases(unsigned long start, unsigned long end, int flush)
{
	LIST_HEAD(purge_list);
	unsigned int cpu;

	if (!vmap_initialized)
		return;

	mutex_lock(&vmap_purge_lock);
	for_each_possible_cpu(cpu) {
		struct vmap_block_queue *vbq = per_cpu_ptr(&vmap_block_queue, cpu);
		unsigned long idx;
		void *entry;

		rcu_read_lock();
		xa_for_each(&vbq->vmap_blocks, idx, entry) {
			struct vmap_block *vb = (struct vmap_block *)entry;

			spin_lock(&vb->lock);
			if (!purge_fragmented_block(vb, &purge_list, false) && vb->dirty_max &&
			    vb->dirty != VMAP_BBMAP_BITS) {
				unsigned long va_start = vb->va->va_start;

				// Widens the caller's range to one hull, then empties the block's own range so it
				// is not flushed again. With 4 KiB pages, dirty_min 4 and dirty_max 12 add
				// va_start + 0x4000 up to va_start + 0xc000.
				start = min(start, va_start + (vb->dirty_min << PAGE_SHIFT));
				end = max(end, va_start + (vb->dirty_max << PAGE_SHIFT));
				vb->dirty_min = VMAP_BBMAP_BITS;
				vb->dirty_max = 0;
				flush = 1;
			}
			spin_unlock(&vb->lock);
		}
		rcu_read_unlock();
	}
	free_purged_blocks(&purge_list);

	// The hull goes to the lazy purge first; a separate flush follows when that returns false and
	// there is a range to flush.
	if (!__purge_vmap_area_lazy(start, end, false) && flush)
		flush_tlb_kernel_range(start, end);
	mutex_unlock(&vmap_purge_lock);
}

void vm_unmap_aliases(void) { _vm_unmap_aliases(ULONG_MAX, 0, 0); }

void vm_unmap_ram(const void *mem, unsigned int count)
{
	unsigned long size = (unsigned long)count << PAGE_SHIFT;
	unsigned long addr = (unsigned long)mem;
	struct vmap_area *va;

	BUG_ON(!addr);
	BUG_ON(addr < VMALLOC_START);
	BUG_ON(addr > VMALLOC_END);
	BUG_ON(!PAGE_ALIGNED(addr));

	// count must equal the one given to vm_map_ram, as it alone tells a block piece from a
	// separate area.
	if (count <= VMAP_MAX_ALLOC) {
		vb_free(addr, size);
		return;
	}

	va = find_unlink_vmap_area(addr);
	if (WARN_ON_ONCE(!va))
		return;
	vunmap_range_noflush(va->va_start, va->va_end);
	free_vmap_area_noflush(va);
}

void *vm_map_ram(struct page **pages, unsigned int count, int node)
{
	unsigned long size = (unsigned long)count << PAGE_SHIFT;
	unsigned long addr;
	void *mem;

	if (count <= VMAP_MAX_ALLOC) {
		mem = vb_alloc(size, GFP_KERNEL);
		// vb_alloc returns null for a zero size and an ERR_PTR when new_vmap_block fails, so both
		// are tested.
		if (IS_ERR_OR_NULL(mem))
			return nullptr;
		addr = (unsigned long)mem;
	} else {
		struct vmap_area *va = alloc_vmap_area(size, PAGE_SIZE, VMALLOC_START, VMALLOC_END, node, GFP_KERNEL,
						       VMAP_AREA_RAM, nullptr);

		if (IS_ERR(va))
			return nullptr;
		addr = va->va_start;
		mem = (void *)addr;
	}

	if (vmap_small_pages_range_noflush(addr, addr + size, PAGE_KERNEL, pages) < 0) {
		vm_unmap_ram(mem, count);
		return nullptr;
	}
	return mem;
}

/* Tests: drop every block record (their areas go with the trees). */
void vmap_blocks_reset_for_test(void)
{
	unsigned int cpu;

	for_each_possible_cpu(cpu) {
		struct vmap_block_queue *vbq = per_cpu_ptr(&vmap_block_queue, cpu);
		unsigned long idx;
		void *entry;

		// Records are freed at once, without an RCU delay, so no other user of the blocks may be
		// running. The list head is reset afterwards because the freed records were still linked
		// to it.
		xa_for_each(&vbq->vmap_blocks, idx, entry) {
			xa_erase(&vbq->vmap_blocks, idx);
			kfree(entry);
		}
		INIT_LIST_HEAD(&vbq->free);
	}
}

} // extern "C"
