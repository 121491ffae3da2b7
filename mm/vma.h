/* Region changes inside the memory code: the merge state, the removal
 * state, and the operations mm/vma.cpp offers to mmap.cpp and memory.cpp. */
#pragma once

#include <korvu/mm.h>
#include <korvu/mmap_lock.h>

enum vma_merge_state {
	VMA_MERGE_START,
	VMA_MERGE_ERROR_NOMEM,
	VMA_MERGE_NOMERGE,
	VMA_MERGE_SUCCESS,
};

enum vma_merge_flags {
	VMG_FLAG_DEFAULT = 0,
	/* Only grow prev; the cursor already sits on it. */
	VMG_FLAG_JUST_EXPAND = 1 << 0,
};

struct anon_vma_name;

/* A proposed range and its attributes, and the result of merging it. */
struct vma_merge_struct {
	struct mm_struct *mm;
	struct vma_iterator *vmi;
	unsigned long pgoff;
	struct vm_area_struct *prev;
	struct vm_area_struct *next;
	struct vm_area_struct *vma;
	unsigned long start;
	unsigned long end;
	unsigned long flags;
	struct file *file;
	struct anon_vma *anon_vma;
	/* The region whose anonymous pages come into the range (a move): a
	 * neighbour without records that grows over it takes its records. */
	struct vm_area_struct *anon_src;
	struct mempolicy *policy;
	struct vm_userfaultfd_ctx uffd_ctx;
	struct anon_vma_name *anon_name;
	enum vma_merge_flags merge_flags;
	enum vma_merge_state state;
	/* On memory shortage leave things unmerged and report no error. */
	bool give_up_on_oom : 1;
};

/* A new range [start, end) to place between prev and next. */
#define VMG_STATE(name, mm_, vmi_, start_, end_, flags_, pgoff_) \
	struct vma_merge_struct name = {                          \
		.mm = mm_,                                        \
		.vmi = vmi_,                                      \
		.pgoff = pgoff_,                                  \
		.prev = nullptr,                                  \
		.next = nullptr,                                  \
		.vma = nullptr,                                   \
		.start = start_,                                  \
		.end = end_,                                      \
		.flags = flags_,                                  \
		.file = nullptr,                                  \
		.anon_vma = nullptr,                              \
		.policy = nullptr,                                \
		.uffd_ctx = {},                                   \
		.anon_name = nullptr,                             \
		.merge_flags = VMG_FLAG_DEFAULT,                  \
		.state = VMA_MERGE_START,                         \
		.give_up_on_oom = false,                          \
	}

/* The removal of [start, end): gathered regions and their totals. */
struct vma_munmap_struct {
	struct vma_iterator *vmi;
	struct vm_area_struct *vma;
	struct vm_area_struct *prev;
	struct vm_area_struct *next;
	struct list_head *uf;
	unsigned long start;
	unsigned long end;
	unsigned long unmap_start;
	unsigned long unmap_end;
	int vma_count;
	bool unlock;
	bool clear_ptes;
	unsigned long nr_pages;
	unsigned long locked_vm;
	unsigned long nr_accounted;
	unsigned long exec_vm;
	unsigned long stack_vm;
	unsigned long data_vm;
};

/* Regions of one file, unlinked from its interval tree under one lock. */
struct unlink_vma_file_batch {
	int count;
	struct vm_area_struct *vmas[8];
};

extern "C" {
/* Merging, splitting and modifying (vma.cpp). */
struct vm_area_struct *vma_merge_new_range(struct vma_merge_struct *vmg);
struct vm_area_struct *vma_merge_extend(struct vma_iterator *vmi, struct vm_area_struct *vma,
					unsigned long delta);
int vma_expand(struct vma_merge_struct *vmg);
int vma_shrink(struct vma_iterator *vmi, struct vm_area_struct *vma, unsigned long start, unsigned long end,
	       pgoff_t pgoff);
int __split_vma(struct vma_iterator *vmi, struct vm_area_struct *vma, unsigned long addr, int new_below);
int split_vma(struct vma_iterator *vmi, struct vm_area_struct *vma, unsigned long addr, int new_below);
struct vm_area_struct *vma_modify(struct vma_merge_struct *vmg);
struct vm_area_struct *vma_modify_flags(struct vma_iterator *vmi, struct vm_area_struct *prev,
					struct vm_area_struct *vma, unsigned long start, unsigned long end,
					unsigned long new_flags);
struct vm_area_struct *vma_modify_policy(struct vma_iterator *vmi, struct vm_area_struct *prev,
					 struct vm_area_struct *vma, unsigned long start, unsigned long end,
					 struct mempolicy *new_pol);
struct vm_area_struct *vma_modify_flags_uffd(struct vma_iterator *vmi, struct vm_area_struct *prev,
					     struct vm_area_struct *vma, unsigned long start, unsigned long end,
					     unsigned long new_flags, struct vm_userfaultfd_ctx new_ctx,
					     bool give_up_on_oom);
/* Gives [start, end) of vma the flags newflags, locked or not (mlock.cpp). */
int mlock_fixup(struct vma_iterator *vmi, struct vm_area_struct *vma, struct vm_area_struct **prev,
		unsigned long start, unsigned long end, vm_flags_t newflags);
struct vm_area_struct *copy_vma(struct vm_area_struct **vmap, unsigned long addr, unsigned long len,
				pgoff_t pgoff, bool *need_rmap_locks);
struct anon_vma *find_mergeable_anon_vma(struct vm_area_struct *vma);
int mm_take_all_locks(struct mm_struct *mm);
void mm_drop_all_locks(struct mm_struct *mm);

/* Removing (vma.cpp). */
int do_vmi_align_munmap(struct vma_iterator *vmi, struct vm_area_struct *vma, struct mm_struct *mm,
			unsigned long start, unsigned long end, struct list_head *uf, bool unlock);
int vms_gather_munmap_vmas(struct vma_munmap_struct *vms, struct ma_state *mas_detach);
void vms_complete_munmap_vmas(struct vma_munmap_struct *vms, struct ma_state *mas_detach);
void vms_clean_up_area(struct vma_munmap_struct *vms, struct ma_state *mas_detach);
void reattach_vmas(struct ma_state *mas_detach);
void unmap_region(struct ma_state *mas, struct vm_area_struct *vma, struct vm_area_struct *prev,
		  struct vm_area_struct *next);
void remove_vma(struct vm_area_struct *vma, bool unreachable);
void unlink_file_vma(struct vm_area_struct *vma);
void unlink_file_vma_batch_init(struct unlink_vma_file_batch *vb);
void unlink_file_vma_batch_add(struct unlink_vma_file_batch *vb, struct vm_area_struct *vma);
void unlink_file_vma_batch_final(struct unlink_vma_file_batch *vb);

/* Brk (mmap.cpp). */
int do_brk_flags(struct vma_iterator *vmi, struct vm_area_struct *brkvma, unsigned long addr, unsigned long len,
		 unsigned long flags);
int check_brk_limits(unsigned long oldbrk, unsigned long len);
}

static inline void init_vma_munmap(struct vma_munmap_struct *vms, struct vma_iterator *vmi,
				   struct vm_area_struct *vma, unsigned long start, unsigned long end,
				   struct list_head *uf, bool unlock)
{
	*vms = {};
	vms->vmi = vmi;
	vms->vma = vma;
	if (vma) {
		vms->start = start;
		vms->end = end;
	}
	vms->unlock = unlock;
	vms->uf = uf;
}

/* Preallocates nodes for storing vma over its range. */
static inline int vma_iter_prealloc(struct vma_iterator *vmi, struct vm_area_struct *vma)
{
	return mas_preallocate(&vmi->mas, vma, GFP_KERNEL);
}

/* Aims the cursor at [index, last) for a preallocation and store. The
 * cursor walks again from the root: a store through a cursor left on
 * another slot would write from that slot. */
static inline void vma_iter_config(struct vma_iterator *vmi, unsigned long index, unsigned long last)
{
	mas_reset(&vmi->mas);
	__mas_set_range(&vmi->mas, index, last - 1);
}

/* Aims the cursor at [index, last) like vma_iter_config, but a cursor that
 * a lookup has just placed in the node the store lands in walks on from
 * there instead of from the root. The caller guarantees that the tree has
 * not changed since the lookup. */
static inline void vma_iter_aim(struct vma_iterator *vmi, unsigned long index, unsigned long last)
{
	mas_set_range_from_cursor(&vmi->mas, index, last - 1);
}

static inline void vma_iter_reset(struct vma_iterator *vmi) { mas_reset(&vmi->mas); }

static inline void vma_iter_invalidate(struct vma_iterator *vmi) { mas_pause(&vmi->mas); }

/* Stores vma over its range with the preallocated nodes. */
static inline void vma_iter_store(struct vma_iterator *vmi, struct vm_area_struct *vma)
{
	if (vmi->mas.status != ma_start && (vmi->mas.index > vma->vm_start || vmi->mas.last < vma->vm_start))
		vma_iter_invalidate(vmi);
	__mas_set_range(&vmi->mas, vma->vm_start, vma->vm_end - 1);
	mas_store_prealloc(&vmi->mas, vma);
}

static inline int vma_iter_store_gfp(struct vma_iterator *vmi, struct vm_area_struct *vma, gfp_t gfp)
{
	if (vmi->mas.status != ma_start && (vmi->mas.index > vma->vm_start || vmi->mas.last < vma->vm_start))
		vma_iter_invalidate(vmi);
	__mas_set_range(&vmi->mas, vma->vm_start, vma->vm_end - 1);
	mas_store_gfp(&vmi->mas, vma, gfp);
	return mas_is_err(&vmi->mas) ? -ENOMEM : 0;
}

static inline int vma_iter_clear_gfp(struct vma_iterator *vmi, unsigned long start, unsigned long end, gfp_t gfp)
{
	__mas_set_range(&vmi->mas, start, end - 1);
	mas_store_gfp(&vmi->mas, nullptr, gfp);
	return mas_is_err(&vmi->mas) ? -ENOMEM : 0;
}

static inline void vma_iter_clear(struct vma_iterator *vmi)
{
	mas_store_prealloc(&vmi->mas, nullptr);
}

static inline struct vm_area_struct *vma_iter_load(struct vma_iterator *vmi)
{
	return (struct vm_area_struct *)mas_walk(&vmi->mas);
}

static inline struct vm_area_struct *vma_prev_limit(struct vma_iterator *vmi, unsigned long min)
{
	return (struct vm_area_struct *)mas_prev(&vmi->mas, min);
}

/* Accountable: not huge-page files, and of noreserve, shared and write
 * only write set. */
static inline bool accountable_mapping(struct file *file, vm_flags_t vm_flags)
{
	return (vm_flags & (VM_NORESERVE | VM_SHARED | VM_WRITE)) == VM_WRITE;
}
