// Changing the shape of an address space: splitting a region, merging a
// new range into its neighbours, and removing the regions of a range.
//
// Caller holds mmap_lock for writing throughout. Every region whose bounds
// change is write-locked first, so lock-free fault handlers back off. All
// allocations (region records, tree nodes) happen before any region
// changes, so a failure leaves the address space as it was, apart from
// splits an earlier step of the same caller completed.
//
// A file region sits in its file's interval tree (mapping->i_mmap, under
// i_mmap_rwsem) and an anonymous one's chains in its record's tree, both
// keyed by page offset: every change of a region's bounds takes it out of
// both trees and puts it back, with the file's lock taken before the
// record's. A reverse-map walk must never find a gap where pages are
// still mapped, so a region that takes over part of a range joins the
// file's tree before the part leaves it. There are no uprobes to tell.
#include <korvu/fs.h>
#include <korvu/fs_file.h>
#include <korvu/huge_mm.h>
#include <korvu/hugetlb.h>
#include <korvu/mempolicy.h>
#include <korvu/mm.h>
#include <korvu/mmap_lock.h>
#include <korvu/pgtable.h>
#include <korvu/rmap.h>
#include <korvu/sched.h>
#include <korvu/tlb.h>

#include <korvu/userfaultfd_k.h>

#include "vma.h"

extern "C" {

int sysctl_max_map_count = 65530;

/* ---- the file's tree of its regions ---- */

/* A shared region that may be written counts as a writer of its file. */
static bool vma_shared_maywrite(const struct vm_area_struct *vma)
{
	return (vma->vm_flags & (VM_SHARED | VM_MAYWRITE)) == (VM_SHARED | VM_MAYWRITE);
}

/* Caller holds mapping->i_mmap_rwsem for writing. */
static void __vma_link_file(struct vm_area_struct *vma, struct address_space *mapping)
{
	if (vma_shared_maywrite(vma))
		atomic_inc(&mapping->i_mmap_writable);
	vma_interval_tree_insert(vma, &mapping->i_mmap);
}

/* Caller holds mapping->i_mmap_rwsem for writing. */
static void __remove_shared_vm_struct(struct vm_area_struct *vma, struct address_space *mapping)
{
	if (vma_shared_maywrite(vma))
		atomic_dec(&mapping->i_mmap_writable);
	vma_interval_tree_remove(vma, &mapping->i_mmap);
}

void vma_link_file(struct vm_area_struct *vma)
{
	struct address_space *mapping;

	if (!vma->vm_file)
		return;
	mapping = vma->vm_file->f_mapping;
	down_write(&mapping->i_mmap_rwsem);
	__vma_link_file(vma, mapping);
	up_write(&mapping->i_mmap_rwsem);
}

void unlink_file_vma(struct vm_area_struct *vma)
{
	struct address_space *mapping;

	if (!vma->vm_file)
		return;
	mapping = vma->vm_file->f_mapping;
	down_write(&mapping->i_mmap_rwsem);
	__remove_shared_vm_struct(vma, mapping);
	up_write(&mapping->i_mmap_rwsem);
}

void unlink_file_vma_batch_init(struct unlink_vma_file_batch *vb) { vb->count = 0; }

/* All regions of a batch map the same file: one lock round for all. */
static void unlink_file_vma_batch_process(struct unlink_vma_file_batch *vb)
{
	struct address_space *mapping = vb->vmas[0]->vm_file->f_mapping;

	down_write(&mapping->i_mmap_rwsem);
	for (int i = 0; i < vb->count; i++)
		__remove_shared_vm_struct(vb->vmas[i], mapping);
	up_write(&mapping->i_mmap_rwsem);
	vb->count = 0;
}

void unlink_file_vma_batch_add(struct unlink_vma_file_batch *vb, struct vm_area_struct *vma)
{
	if (!vma->vm_file)
		return;
	if (vb->count > 0 &&
	    (vb->count == (int)ARRAY_SIZE(vb->vmas) || vb->vmas[0]->vm_file != vma->vm_file))
		unlink_file_vma_batch_process(vb);
	vb->vmas[vb->count++] = vma;
}

void unlink_file_vma_batch_final(struct unlink_vma_file_batch *vb)
{
	if (vb->count > 0)
		unlink_file_vma_batch_process(vb);
}

/* ---- bounds changes under the reverse-map locks ---- */

/*
 * Moves vma to [start, end) at pgoff. Its file's tree and the chains of
 * its anonymous record are keyed by its offsets, so it leaves and rejoins
 * them. A region split off it (ins, same file) joins the file's tree in
 * the same lock hold, so the split part is never missing from it.
 */
static void vma_set_range_locked(struct vm_area_struct *vma, unsigned long start, unsigned long end, pgoff_t pgoff,
				 struct vm_area_struct *ins = nullptr, unsigned long split = 0)
{
	struct address_space *mapping = vma->vm_file ? vma->vm_file->f_mapping : nullptr;
	struct anon_vma *anon_vma = vma->anon_vma;

	/* Huge entries across the new boundaries become tables first. */
	vma_adjust_trans_huge(vma, start, end, 0);
	if (mapping) {
		down_write(&mapping->i_mmap_rwsem);
		/* A huge-page table shared across the split point would
		 * span both parts. */
		if (split && (vma->vm_flags & VM_HUGETLB))
			hugetlb_split(vma, split);
		if (ins)
			__vma_link_file(ins, mapping);
		vma_interval_tree_remove(vma, &mapping->i_mmap);
	}
	if (anon_vma) {
		anon_vma_lock_write(anon_vma);
		anon_vma_interval_tree_pre_update_vma(vma);
	}
	vma->vm_start = start;
	vma->vm_end = end;
	vma->vm_pgoff = pgoff;
	if (anon_vma) {
		anon_vma_interval_tree_post_update_vma(vma);
		anon_vma_unlock_write(anon_vma);
	}
	if (mapping) {
		vma_interval_tree_insert(vma, &mapping->i_mmap);
		up_write(&mapping->i_mmap_rwsem);
	}
}

/* ---- splitting ---- */

int __split_vma(struct vma_iterator *vmi, struct vm_area_struct *vma, unsigned long addr, int new_below)
{
	struct vm_area_struct *n;
	int err;

	WARN_ON(vma->vm_start >= addr);
	WARN_ON(vma->vm_end <= addr);
	if (vma->vm_ops && vma->vm_ops->may_split) {
		err = vma->vm_ops->may_split(vma, addr);
		if (err)
			return err;
	}
	n = vm_area_dup(vma);
	if (!n)
		return -ENOMEM;
	if (new_below) {
		n->vm_end = addr;
	} else {
		n->vm_start = addr;
		n->vm_pgoff += (addr - vma->vm_start) >> PAGE_SHIFT;
	}
	err = -ENOMEM;
	vma_iter_config(vmi, n->vm_start, n->vm_end);
	if (vma_iter_prealloc(vmi, n))
		goto out_free_vma;
	err = vma_dup_policy(vma, n);
	if (err)
		goto out_free_vmi;
	err = anon_vma_clone(n, vma);
	if (err)
		goto out_free_mpol;
	if (n->vm_file)
		get_file(n->vm_file);
	if (n->vm_ops && n->vm_ops->open)
		n->vm_ops->open(n);

	vma_start_write(vma);
	vma_start_write(n);
	if (new_below)
		vma_set_range_locked(vma, addr, vma->vm_end, vma->vm_pgoff + ((addr - vma->vm_start) >> PAGE_SHIFT), n,
				     addr);
	else
		vma_set_range_locked(vma, vma->vm_start, addr, vma->vm_pgoff, n, addr);
	vma_iter_store(vmi, n);
	vma->vm_mm->map_count++;
	/* Leave the cursor next to the split point, on the part that
	 * stays below it. */
	if (new_below)
		vma_next(vmi);
	else
		vma_prev(vmi);
	return 0;

out_free_mpol:
	mpol_put(vma_policy(n));
out_free_vmi:
	vma_iter_free(vmi);
out_free_vma:
	__vm_area_free(n);
	return err;
}

/* A split on behalf of a change of part of a region: refused at the
 * region-count limit. */
int split_vma(struct vma_iterator *vmi, struct vm_area_struct *vma, unsigned long addr, int new_below)
{
	if (vma->vm_mm->map_count >= sysctl_max_map_count)
		return -ENOMEM;
	return __split_vma(vmi, vma, addr, new_below);
}

/* ---- merging a new range ---- */

/* Same attributes apart from soft-dirty, and no special mapping. */
static bool is_mergeable_vma(struct vm_area_struct *vma, struct vma_merge_struct *vmg)
{
	if ((vma->vm_flags ^ vmg->flags) & ~VM_SOFTDIRTY)
		return false;
	if (!mpol_equal(vma_policy(vma), vmg->policy))
		return false;
	if (vma->vm_file != vmg->file)
		return false;
	return vma->vm_userfaultfd_ctx.ctx == vmg->uffd_ctx.ctx;
}

/* A region without a record may take one that is not shared with a
 * forked generation (one chain link). */
static bool is_mergeable_anon_vma(struct anon_vma *a, struct anon_vma *b, struct vm_area_struct *vma)
{
	if ((!a || !b) && (!vma || list_is_singular(&vma->anon_vma_chain) || list_empty(&vma->anon_vma_chain)))
		return true;
	return a == b;
}

/*
 * Whether a neighbour b (touching a, on either side) could one day merge
 * with a, so that a may share its anonymous record now: same attributes
 * apart from access rights and soft-dirty, offsets continuing across the
 * boundary, and a record not shared with a forked generation.
 */
static bool anon_vma_compatible(struct vm_area_struct *a, struct vm_area_struct *b)
{
	struct vm_area_struct *lo = a->vm_end == b->vm_start ? a : b, *hi = lo == a ? b : a;

	return lo->vm_end == hi->vm_start && mpol_equal(vma_policy(a), vma_policy(b)) &&
	       a->vm_file == b->vm_file &&
	       !((a->vm_flags ^ b->vm_flags) & ~(VM_ACCESS_FLAGS | VM_SOFTDIRTY)) &&
	       lo->vm_pgoff + vma_pages(lo) == hi->vm_pgoff;
}

static struct anon_vma *reusable_anon_vma(struct vm_area_struct *old, struct vm_area_struct *a,
					  struct vm_area_struct *b)
{
	if (anon_vma_compatible(a, b) && old->anon_vma && list_is_singular(&old->anon_vma_chain))
		return old->anon_vma;
	return nullptr;
}

struct anon_vma *find_mergeable_anon_vma(struct vm_area_struct *vma)
{
	struct anon_vma *anon_vma = nullptr;
	struct vm_area_struct *prev, *next;
	VMA_ITERATOR(vmi, vma->vm_mm, vma->vm_end);

	next = vma_iter_load(&vmi);
	if (next && next->vm_start == vma->vm_end) {
		anon_vma = reusable_anon_vma(next, vma, next);
		if (anon_vma)
			return anon_vma;
	}
	vma_iter_set(&vmi, vma->vm_start);
	prev = vma_prev(&vmi);
	if (prev && prev->vm_end == vma->vm_start)
		anon_vma = reusable_anon_vma(prev, prev, vma);
	return anon_vma;
}

static bool can_merge_left(struct vma_merge_struct *vmg)
{
	struct vm_area_struct *prev = vmg->prev;

	return prev && prev->vm_end == vmg->start && is_mergeable_vma(prev, vmg) &&
	       is_mergeable_anon_vma(vmg->anon_vma, prev->anon_vma, prev) &&
	       prev->vm_pgoff + vma_pages(prev) == vmg->pgoff;
}

static bool can_merge_right(struct vma_merge_struct *vmg, bool left)
{
	struct vm_area_struct *next = vmg->next;

	if (!next || next->vm_start != vmg->end || !is_mergeable_vma(next, vmg) ||
	    !is_mergeable_anon_vma(vmg->anon_vma, next->anon_vma, next) ||
	    vmg->pgoff + ((vmg->end - vmg->start) >> PAGE_SHIFT) != next->vm_pgoff)
		return false;
	/* Merging all three: prev and next must agree too. */
	return !left || !vmg->prev->anon_vma || !next->anon_vma || vmg->prev->anon_vma == next->anon_vma;
}

/* A region about to cover pages of src takes src's records of anonymous
 * pages when it has none: without them its pages could be neither found
 * by the reverse map nor copied by fork. */
static int vma_adopt_anon_vma(struct vm_area_struct *dst, struct vm_area_struct *src)
{
	int err;

	if (!src || !src->anon_vma || dst->anon_vma)
		return 0;
	dst->anon_vma = src->anon_vma;
	err = anon_vma_clone(dst, src);
	if (err)
		dst->anon_vma = nullptr;
	return err;
}

/* Frees a region merged into its neighbour, which already covers its
 * range (so the file's tree never lacks it). */
static void vma_merge_away(struct vm_area_struct *survivor, struct vm_area_struct *gone)
{
	vma_start_write(gone);
	vma_mark_detached(gone, true);
	if (gone->vm_file) {
		unlink_file_vma(gone);
		fput(gone->vm_file);
	}
	if (gone->anon_vma)
		anon_vma_merge(survivor, gone);
	survivor->vm_mm->map_count--;
	mpol_put(vma_policy(gone));
	vm_area_free(gone);
}

int vma_expand(struct vma_merge_struct *vmg)
{
	struct vm_area_struct *vma = vmg->vma, *next = vmg->next;
	/* When next itself is the region that grows, nothing goes. */
	bool remove_next = next && next != vma && vmg->end == next->vm_end;
	int err;

	/* Whose anonymous pages the grown region will map without having
	 * their records: the region it swallows, or the one moved in. */
	struct vm_area_struct *src = remove_next && next->anon_vma ? next : vmg->anon_src;

	vma_start_write(vma);
	if (remove_next)
		vma_start_write(next);
	err = vma_adopt_anon_vma(vma, src);
	if (err)
		return err;
	/* A just-expand merge comes with the cursor on the region it grows. */
	if (vmg->merge_flags & VMG_FLAG_JUST_EXPAND)
		vma_iter_aim(vmg->vmi, vmg->start, vmg->end);
	else
		vma_iter_config(vmg->vmi, vmg->start, vmg->end);
	if (vma_iter_prealloc(vmg->vmi, vma)) {
		if (!vmg->give_up_on_oom)
			vmg->state = VMA_MERGE_ERROR_NOMEM;
		return -ENOMEM;
	}
	vma_set_range_locked(vma, vmg->start, vmg->end, vmg->pgoff);
	vma_iter_store(vmg->vmi, vma);
	if (remove_next)
		vma_merge_away(vma, next);
	return 0;
}

/* Shrinks vma to [start, end) at pgoff; one of its bounds stays. */
int vma_shrink(struct vma_iterator *vmi, struct vm_area_struct *vma, unsigned long start, unsigned long end,
	       pgoff_t pgoff)
{
	WARN_ON(vma->vm_start != start && vma->vm_end != end);
	/* The part that goes leaves the tree. */
	if (vma->vm_start < start)
		vma_iter_config(vmi, vma->vm_start, start);
	else
		vma_iter_config(vmi, end, vma->vm_end);
	if (vma_iter_prealloc(vmi, nullptr))
		return -ENOMEM;
	vma_start_write(vma);
	vma_iter_clear(vmi);
	vma_set_range_locked(vma, start, end, pgoff);
	return 0;
}

/*
 * The region that now covers the new range [start, end), grown from prev
 * and/or next, or NULL when no neighbour can take it (state says why).
 */
struct vm_area_struct *vma_merge_new_range(struct vma_merge_struct *vmg)
{
	bool just_expand = vmg->merge_flags & VMG_FLAG_JUST_EXPAND;
	unsigned long start = vmg->start, end = vmg->end;
	pgoff_t pgoff = vmg->pgoff;
	bool left, right;

	mmap_assert_write_locked(vmg->mm);
	vmg->state = VMA_MERGE_NOMERGE;
	if ((vmg->flags & VM_SPECIAL) || (!vmg->prev && !vmg->next))
		return nullptr;
	left = can_merge_left(vmg);
	right = !just_expand && can_merge_right(vmg, left);
	vmg->vma = nullptr;
	if (right) {
		vmg->end = vmg->next->vm_end;
		vmg->vma = vmg->next;
		vmg->pgoff = vmg->next->vm_pgoff - ((end - start) >> PAGE_SHIFT);
	}
	if (left) {
		vmg->start = vmg->prev->vm_start;
		vmg->vma = vmg->prev;
		vmg->pgoff = vmg->prev->vm_pgoff;
		/* A next that must be closed stays; only prev grows. */
		if (right && vmg->next->vm_ops && vmg->next->vm_ops->close)
			vmg->end = end;
	}
	if (vmg->vma && !vma_expand(vmg)) {
		vmg->state = VMA_MERGE_SUCCESS;
		return vmg->vma;
	}
	if (!just_expand) {
		vmg->vma = nullptr;
		vmg->start = start;
		vmg->end = end;
		vmg->pgoff = pgoff;
	}
	return nullptr;
}

/* Grows vma by delta bytes at its end when nothing keeps it from it. */
struct vm_area_struct *vma_merge_extend(struct vma_iterator *vmi, struct vm_area_struct *vma, unsigned long delta)
{
	VMG_STATE(vmg, vma->vm_mm, vmi, vma->vm_end, vma->vm_end + delta, vma->vm_flags,
		  vma->vm_pgoff + vma_pages(vma));

	vmg.prev = vma;
	vmg.next = vma_next(vmi);
	vmg.anon_vma = vma->anon_vma;
	vmg.policy = vma_policy(vma);
	vmg.file = vma->vm_file;
	vmg.uffd_ctx = vma->vm_userfaultfd_ctx;
	vma_prev(vmi);
	return vma_merge_new_range(&vmg);
}

/* A region for [addr, addr + len) with the contents of *vmap, for a move
 * (mremap): merged into a compatible neighbour at the new place when it
 * can be, else a duplicate linked there, into its file's tree too. */
struct vm_area_struct *copy_vma(struct vm_area_struct **vmap, unsigned long addr, unsigned long len, pgoff_t pgoff,
				bool *need_rmap_locks)
{
	struct vm_area_struct *vma = *vmap, *new_vma;
	const unsigned long vma_start = vma->vm_start;
	struct mm_struct *mm = vma->vm_mm;
	VMA_ITERATOR(vmi, mm, addr);
	VMG_STATE(vmg, mm, &vmi, addr, addr + len, vma->vm_flags, pgoff);

	/* An anonymous region never faulted takes offsets that follow its
	 * new address, so it can merge there. */
	if (vma_is_anonymous(vma) && !vma->anon_vma)
		vmg.pgoff = addr >> PAGE_SHIFT;
	if (find_vma_intersection(mm, addr, addr + len))
		return nullptr;
	vmg.file = vma->vm_file;
	vmg.anon_vma = vma->anon_vma;
	vmg.anon_src = vma;
	vmg.policy = vma_policy(vma);
	vmg.uffd_ctx = vma->vm_userfaultfd_ctx;
	vmg.next = vma_next(&vmi);
	vmg.prev = vma_prev(&vmi);
	if (vmg.prev)
		vma_next(&vmi);
	new_vma = vma_merge_new_range(&vmg);
	if (new_vma) {
		/* The source itself may be what grew over the new range. */
		if (vma_start >= new_vma->vm_start && vma_start < new_vma->vm_end)
			*vmap = vma = new_vma;
		/* A copy at or before the source in reverse-map order could be
		 * walked past while entries move: lock the walkers out. */
		*need_rmap_locks = new_vma->vm_pgoff <= vma->vm_pgoff;
		return new_vma;
	}
	if (vmg.state == VMA_MERGE_ERROR_NOMEM)
		return nullptr;
	new_vma = vm_area_dup(vma);
	if (!new_vma)
		return nullptr;
	new_vma->vm_start = addr;
	new_vma->vm_end = addr + len;
	new_vma->vm_pgoff = vmg.pgoff;
	if (vma_dup_policy(vma, new_vma))
		goto out_free_vma;
	if (anon_vma_clone(new_vma, vma))
		goto out_free_mempol;
	if (new_vma->vm_file)
		get_file(new_vma->vm_file);
	if (new_vma->vm_ops && new_vma->vm_ops->open)
		new_vma->vm_ops->open(new_vma);
	if (vma_link(mm, new_vma))
		goto out_vma_link;
	*need_rmap_locks = false;
	return new_vma;

out_vma_link:
	if (new_vma->vm_ops && new_vma->vm_ops->close) {
		new_vma->vm_ops->close(new_vma);
		/* Closed: nothing may call into the driver again. */
		new_vma->vm_ops = &vma_dummy_vm_ops;
	}
	if (new_vma->vm_file)
		fput(new_vma->vm_file);
	unlink_anon_vmas(new_vma);
out_free_mempol:
	mpol_put(vma_policy(new_vma));
out_free_vma:
	__vm_area_free(new_vma);
	return nullptr;
}

/* ---- removing ---- */

void remove_vma(struct vm_area_struct *vma, bool unreachable)
{
	might_sleep();
	if (vma->vm_ops && vma->vm_ops->close) {
		vma->vm_ops->close(vma);
		vma->vm_ops = &vma_dummy_vm_ops;
	}
	if (vma->vm_file)
		fput(vma->vm_file);
	mpol_put(vma_policy(vma));
	if (unreachable)
		__vm_area_free(vma);
	else
		vm_area_free(vma);
}

/* Removes the page-table entries of the regions in mas_detach from
 * [start, end) and the tables between floor and ceiling. */
static void clear_ptes(struct mm_struct *mm, struct ma_state *mas, struct vm_area_struct *first,
		       unsigned long start, unsigned long end, unsigned long floor, unsigned long ceiling,
		       bool mm_wr_locked)
{
	struct mmu_gather tlb;

	lru_add_drain();
	tlb_gather_mmu(&tlb, mm);
	update_hiwater_rss(mm);
	unmap_vmas(&tlb, mas, first, start, end, end, mm_wr_locked);
	mas_set(mas, 1);
	free_pgtables(&tlb, mas, first, floor, ceiling, mm_wr_locked);
	tlb_finish_mmu(&tlb);
}

void unmap_region(struct ma_state *mas, struct vm_area_struct *vma, struct vm_area_struct *prev,
		  struct vm_area_struct *next)
{
	clear_ptes(vma->vm_mm, mas, vma, vma->vm_start, vma->vm_end, prev ? prev->vm_end : FIRST_USER_ADDRESS,
		   next ? next->vm_start : USER_PGTABLES_CEILING, true);
}

void reattach_vmas(struct ma_state *mas_detach)
{
	void *vma;

	mas_set(mas_detach, 0);
	mas_for_each(mas_detach, vma, ULONG_MAX)
		vma_mark_detached((struct vm_area_struct *)vma, false);
	__mt_destroy(mas_detach->tree);
}

int vms_gather_munmap_vmas(struct vma_munmap_struct *vms, struct ma_state *mas_detach)
{
	struct vm_area_struct *next = nullptr;
	struct mm_struct *mm = vms->vma->vm_mm;
	int error;

	if (vms->start > vms->vma->vm_start) {
		/* A hole in the middle adds a region. */
		if (vms->end < vms->vma->vm_end && mm->map_count >= sysctl_max_map_count)
			return -ENOMEM;
		if (vms->vma->vm_flags & VM_SEALED)
			return -EPERM;
		error = __split_vma(vms->vmi, vms->vma, vms->start, 1);
		if (error)
			return error;
	}
	vms->prev = vma_prev(vms->vmi);
	vms->unmap_start = vms->prev ? vms->prev->vm_end : 0;
	vma_next(vms->vmi);

	next = vms->vma;
	do {
		if (next->vm_flags & VM_SEALED) {
			error = -EPERM;
			goto fail;
		}
		if (next->vm_end > vms->end) {
			error = __split_vma(vms->vmi, next, vms->end, 0);
			if (error)
				goto fail;
		}
		if (vms->uf) {
			error = userfaultfd_unmap_prep(next, vms->start, vms->end, vms->uf);
			if (error)
				goto fail;
		}
		vma_start_write(next);
		mas_set(mas_detach, vms->vma_count++);
		error = mas_store_gfp(mas_detach, next, GFP_KERNEL);
		if (error)
			goto fail;
		vma_mark_detached(next, true);
		vms->nr_pages += vma_pages(next);
		if (next->vm_flags & VM_LOCKED)
			vms->locked_vm += vma_pages(next);
		if (next->vm_flags & VM_ACCOUNT)
			vms->nr_accounted += vma_pages(next);
		if (is_exec_mapping(next->vm_flags))
			vms->exec_vm += vma_pages(next);
		else if (is_stack_mapping(next->vm_flags))
			vms->stack_vm += vma_pages(next);
		else if (is_data_mapping(next->vm_flags))
			vms->data_vm += vma_pages(next);
	} while ((next = vma_find(vms->vmi, vms->end)) != nullptr);

	vms->next = vma_next(vms->vmi);
	vms->unmap_end = vms->next ? vms->next->vm_start : 0;
	vma_iter_set(vms->vmi, vms->start);
	vms->clear_ptes = true;
	return 0;

fail:
	reattach_vmas(mas_detach);
	return error;
}

static void vms_clear_ptes(struct vma_munmap_struct *vms, struct ma_state *mas_detach, bool mm_wr_locked)
{
	struct vm_area_struct *first;

	if (!vms->clear_ptes)
		return;
	mas_set(mas_detach, 0);
	first = (struct vm_area_struct *)mas_find(mas_detach, ULONG_MAX);
	mas_set(mas_detach, 1);
	clear_ptes(first->vm_mm, mas_detach, first, vms->start, vms->end, vms->unmap_start, vms->unmap_end,
		   mm_wr_locked);
	vms->clear_ptes = false;
}

void vms_clean_up_area(struct vma_munmap_struct *vms, struct ma_state *mas_detach)
{
	void *entry;

	if (!vms->nr_pages)
		return;
	vms_clear_ptes(vms, mas_detach, true);
	mas_set(mas_detach, 0);
	mas_for_each(mas_detach, entry, ULONG_MAX) {
		struct vm_area_struct *vma = (struct vm_area_struct *)entry;

		if (vma->vm_ops && vma->vm_ops->close) {
			vma->vm_ops->close(vma);
			vma->vm_ops = &vma_dummy_vm_ops;
		}
	}
}

void vms_complete_munmap_vmas(struct vma_munmap_struct *vms, struct ma_state *mas_detach)
{
	void *vma;
	struct mm_struct *mm = current->mm;

	if (vms->vma)
		mm = vms->vma->vm_mm;
	mm->map_count -= vms->vma_count;
	mm->locked_vm -= vms->locked_vm;
	if (vms->unlock)
		mmap_write_downgrade(mm);
	if (vms->nr_pages) {
		vms_clear_ptes(vms, mas_detach, !vms->unlock);
		update_hiwater_vm(mm);
		mm->total_vm -= vms->nr_pages;
		mm->exec_vm -= vms->exec_vm;
		mm->stack_vm -= vms->stack_vm;
		mm->data_vm -= vms->data_vm;
		mas_set(mas_detach, 0);
		mas_for_each(mas_detach, vma, ULONG_MAX)
			remove_vma((struct vm_area_struct *)vma, false);
		vm_unacct_memory((long)vms->nr_accounted);
	}
	if (vms->unlock)
		mmap_read_unlock(mm);
	__mt_destroy(mas_detach->tree);
}

int do_vmi_align_munmap(struct vma_iterator *vmi, struct vm_area_struct *vma, struct mm_struct *mm,
			unsigned long start, unsigned long end, struct list_head *uf, bool unlock)
{
	struct maple_tree mt_detach;
	MA_STATE(mas_detach, &mt_detach, 0, 0);
	struct vma_munmap_struct vms;
	int error;

	mt_init_flags(&mt_detach, vmi->mas.tree->ma_flags & MT_FLAGS_LOCK_MASK);
	init_vma_munmap(&vms, vmi, vma, start, end, uf, unlock);
	error = vms_gather_munmap_vmas(&vms, &mas_detach);
	if (error)
		return error;
	error = vma_iter_clear_gfp(vmi, start, end, GFP_KERNEL);
	if (error) {
		reattach_vmas(&mas_detach);
		return error;
	}
	vms_complete_munmap_vmas(&vms, &mas_detach);
	return 0;
}

int do_vmi_munmap(struct vma_iterator *vmi, struct mm_struct *mm, unsigned long start, size_t len,
		  struct list_head *uf, bool unlock)
{
	unsigned long end;
	struct vm_area_struct *vma;

	if (offset_in_page(start) || start > mm->task_size || len > mm->task_size - start)
		return -EINVAL;
	end = start + PAGE_ALIGN(len);
	if (end == start)
		return -EINVAL;
	vma = vma_find(vmi, end);
	if (!vma) {
		if (unlock)
			mmap_write_unlock(mm);
		return 0;
	}
	return do_vmi_align_munmap(vmi, vma, mm, start, end, uf, unlock);
}

int do_munmap(struct mm_struct *mm, unsigned long start, size_t len, struct list_head *uf)
{
	VMA_ITERATOR(vmi, mm, start);

	return do_vmi_munmap(&vmi, mm, start, len, uf, false);
}

int __vm_munmap(unsigned long start, size_t len, bool unlock)
{
	struct mm_struct *mm = current->mm;
	int ret;
	VMA_ITERATOR(vmi, mm, start);
	LIST_HEAD(uf);

	if (mmap_write_lock_killable(mm))
		return -EINTR;
	ret = do_vmi_munmap(&vmi, mm, start, len, &uf, unlock);
	if (ret || !unlock)
		mmap_write_unlock(mm);
	userfaultfd_unmap_complete(mm, &uf);
	return ret;
}

int vm_munmap(unsigned long start, size_t len) { return __vm_munmap(start, len, false); }

long sys_munmap(unsigned long addr, size_t len) { return (int)__vm_munmap(addr, len, true); }

/* ---- modifying part of a region ---- */

/* Moves vma to [start, end) at pgoff and stores it over that range. */
static int vma_move_and_store(struct vma_iterator *vmi, struct vm_area_struct *vma, unsigned long start,
			      unsigned long end, pgoff_t pgoff)
{
	vma_start_write(vma);
	vma_set_range_locked(vma, start, end, pgoff);
	vma_iter_config(vmi, start, end);
	return vma_iter_store_gfp(vmi, vma, GFP_KERNEL);
}

/*
 * Merges the modified range [start, end) of vmg->vma with a neighbour
 * that has the proposed attributes; NULL when none can take it.
 * Until merge preallocation: the new bounds are stored one region at a
 * time with ordinary allocations rather than from one preallocation.
 */
static struct vm_area_struct *vma_merge_existing_range(struct vma_merge_struct *vmg)
{
	struct vm_area_struct *vma = vmg->vma, *prev = vmg->prev, *next;
	bool left_side = vmg->start == vma->vm_start, right_side = vmg->end == vma->vm_end;
	bool whole = left_side && right_side, left, right;
	bool closes = vma->vm_ops && vma->vm_ops->close;

	vmg->state = VMA_MERGE_NOMERGE;
	if ((vmg->flags & VM_SPECIAL) || (!left_side && !right_side))
		return nullptr;
	vmg->next = next = right_side ? vma_next(vmg->vmi) : nullptr;
	left = left_side && can_merge_left(vmg);
	right = right_side && can_merge_right(vmg, left);
	/* A region with a close operation must not disappear. */
	if (whole && closes)
		goto abort;
	if (left && right && next->vm_ops && next->vm_ops->close)
		right = false;
	if (left && right) {
		vma_start_write(prev);
		if (vma_adopt_anon_vma(prev, vma->anon_vma ? vma : next) ||
		    vma_move_and_store(vmg->vmi, prev, prev->vm_start, next->vm_end, prev->vm_pgoff))
			goto nomem;
		vma_merge_away(prev, vma);
		vma_merge_away(prev, next);
		vmg->state = VMA_MERGE_SUCCESS;
		return prev;
	}
	if (left) {
		vma_start_write(prev);
		if (vma_adopt_anon_vma(prev, vma) ||
		    vma_move_and_store(vmg->vmi, prev, prev->vm_start, vmg->end, prev->vm_pgoff))
			goto nomem;
		if (whole)
			vma_merge_away(prev, vma);
		else
			vma_set_range_locked(vma, vmg->end, vma->vm_end,
					     vma->vm_pgoff + ((vmg->end - vma->vm_start) >> PAGE_SHIFT));
		vmg->state = VMA_MERGE_SUCCESS;
		return prev;
	}
	if (right) {
		vma_start_write(next);
		if (vma_adopt_anon_vma(next, vma))
			goto nomem;
		if (whole) {
			if (vma_move_and_store(vmg->vmi, next, vma->vm_start, next->vm_end, vma->vm_pgoff))
				goto nomem;
			vma_merge_away(next, vma);
		} else {
			/* next takes the range over before vma gives it up. */
			vma_start_write(vma);
			if (vma_move_and_store(vmg->vmi, next, vmg->start, next->vm_end, vmg->pgoff))
				goto nomem;
			vma_set_range_locked(vma, vma->vm_start, vmg->start, vma->vm_pgoff);
		}
		vmg->state = VMA_MERGE_SUCCESS;
		return next;
	}
	goto abort;
nomem:
	if (!vmg->give_up_on_oom)
		vmg->state = VMA_MERGE_ERROR_NOMEM;
abort:
	/* Looking at next moved the cursor past vma: put it back, so that
	 * the caller's split and walk go on from vma and not from beyond
	 * next. */
	vma_iter_set(vmg->vmi, vma->vm_start);
	vma_iter_load(vmg->vmi);
	return nullptr;
}

/* The region holding [start, end) of vmg->vma, merged with a neighbour
 * where the new attributes allow, else split out of it; the old
 * attributes are still in place for the caller to change. */
struct vm_area_struct *vma_modify(struct vma_merge_struct *vmg)
{
	struct vm_area_struct *vma = vmg->vma, *merged;
	int err;

	merged = vma_merge_existing_range(vmg);
	if (merged)
		return merged;
	if (vmg->state == VMA_MERGE_ERROR_NOMEM)
		return (struct vm_area_struct *)ERR_PTR(-ENOMEM);
	if (vma->vm_start < vmg->start) {
		err = split_vma(vmg->vmi, vma, vmg->start, 1);
		if (err)
			return (struct vm_area_struct *)ERR_PTR(err);
	}
	if (vma->vm_end > vmg->end) {
		err = split_vma(vmg->vmi, vma, vmg->end, 0);
		if (err)
			return (struct vm_area_struct *)ERR_PTR(err);
	}
	return vma;
}

/* A merge state for [start, end) of vma with vma's attributes, for the
 * caller to change one of them. */
static void vmg_for_part_of(struct vma_merge_struct *vmg, struct vm_area_struct *prev, struct vm_area_struct *vma)
{
	vmg->prev = prev;
	vmg->vma = vma;
	vmg->file = vma->vm_file;
	vmg->anon_vma = vma->anon_vma;
	vmg->policy = vma_policy(vma);
	vmg->uffd_ctx = vma->vm_userfaultfd_ctx;
}

struct vm_area_struct *vma_modify_flags(struct vma_iterator *vmi, struct vm_area_struct *prev,
					struct vm_area_struct *vma, unsigned long start, unsigned long end,
					unsigned long new_flags)
{
	VMG_STATE(vmg, vma->vm_mm, vmi, start, end, new_flags,
		  vma->vm_pgoff + ((start - vma->vm_start) >> PAGE_SHIFT));

	vmg_for_part_of(&vmg, prev, vma);
	return vma_modify(&vmg);
}

struct vm_area_struct *vma_modify_policy(struct vma_iterator *vmi, struct vm_area_struct *prev,
					 struct vm_area_struct *vma, unsigned long start, unsigned long end,
					 struct mempolicy *new_pol)
{
	VMG_STATE(vmg, vma->vm_mm, vmi, start, end, vma->vm_flags,
		  vma->vm_pgoff + ((start - vma->vm_start) >> PAGE_SHIFT));

	vmg_for_part_of(&vmg, prev, vma);
	vmg.policy = new_pol;
	return vma_modify(&vmg);
}

struct vm_area_struct *vma_modify_flags_uffd(struct vma_iterator *vmi, struct vm_area_struct *prev,
					     struct vm_area_struct *vma, unsigned long start, unsigned long end,
					     unsigned long new_flags, struct vm_userfaultfd_ctx new_ctx,
					     bool give_up_on_oom)
{
	VMG_STATE(vmg, vma->vm_mm, vmi, start, end, new_flags,
		  vma->vm_pgoff + ((start - vma->vm_start) >> PAGE_SHIFT));

	vmg_for_part_of(&vmg, prev, vma);
	vmg.uffd_ctx = new_ctx;
	/* Detaching must not fail for want of memory: the region then keeps
	 * its own record instead of merging. */
	if (give_up_on_oom)
		vmg.give_up_on_oom = true;
	return vma_modify(&vmg);
}

} // extern "C"
