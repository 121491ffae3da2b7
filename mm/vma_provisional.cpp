/* Stand-in for a service re-mapping calls before its subsystem exists; a
 * weak definition the real one replaces:
 *
 * - Copying a region to a new place (the region-merging code of vma.cpp
 *   replaces): the copy joins a compatible neighbour at the new place when
 *   it can, else a duplicate of the region is linked there, into its
 *   file's tree of regions too. */
#include <korvu/compiler.h>
#include <korvu/fs_file.h>
#include <korvu/mempolicy.h>
#include <korvu/mm.h>
#include <korvu/rmap.h>

#include "vma.h"

extern "C" __weak struct vm_area_struct *copy_vma(struct vm_area_struct **vmap, unsigned long addr,
						  unsigned long len, pgoff_t pgoff, bool *need_rmap_locks)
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
	if (new_vma->vm_ops && new_vma->vm_ops->close)
		new_vma->vm_ops->close(new_vma);
	if (new_vma->vm_file)
		fput(new_vma->vm_file);
	unlink_anon_vmas(new_vma);
out_free_mempol:
	mpol_put(vma_policy(new_vma));
out_free_vma:
	__vm_area_free(new_vma);
	return nullptr;
}
