// Regions of an address space: lookups in the region tree and the
// per-region write lock.
//
// The tree (mm->mm_mt) stores each region over [vm_start, vm_end - 1];
// mmap_lock orders every change of it. Lock-free readers walk it under
// RCU and confirm what they find with the region lock (vm_lock_seq against
// mm_lock_seq, or the detached mark).
#include <arch/mmu_context.h>
#include <arch/pkeys.h>
#include <arch/ptrace.h>
#include <korvu/mount.h>
#include <korvu/bug.h>
#include <korvu/capability.h>
#include <korvu/sched/signal.h>
#include <korvu/fs_file.h>
#include <korvu/shmem_fs.h>
#include <korvu/file.h>
#include <korvu/fs.h>
#include <korvu/huge_mm.h>
#include <korvu/hugetlb.h>
#include <korvu/init.h>
#include <korvu/kstrtox.h>
#include <korvu/memfd.h>
#include <korvu/mm.h>
#include <korvu/userfaultfd_k.h>
#include <korvu/mempolicy.h>
#include <korvu/mmap_lock.h>
#include <korvu/mm_fault.h>
#include <korvu/notifier.h>
#include <korvu/printk.h>
#include <korvu/vmstat.h>
#include <korvu/mutex.h>
#include <korvu/mmu_notifier.h>
#include <korvu/moduleparam.h>
#include <korvu/pgtable.h>
#include <korvu/rmap.h>
#include <korvu/tlb.h>
#include <korvu/sched.h>
#include <uapi/korvu/capability.h>
#include <uapi/korvu/mman.h>
#include <uapi/korvu/resource.h>

#include "vma.h"
#include <korvu/syscalls.h>
#include <korvu/security.h>

extern "C" {

struct vm_area_struct *find_vma(struct mm_struct *mm, unsigned long addr)
{
	unsigned long index = addr;

	mmap_assert_locked(mm);
	return (struct vm_area_struct *)mt_find(&mm->mm_mt, &index, ULONG_MAX);
}

struct vm_area_struct *find_vma_intersection(struct mm_struct *mm, unsigned long start_addr, unsigned long end_addr)
{
	unsigned long index = start_addr;

	mmap_assert_locked(mm);
	if (end_addr <= start_addr)
		return nullptr;
	return (struct vm_area_struct *)mt_find(&mm->mm_mt, &index, end_addr - 1);
}

struct vm_area_struct *find_vma_prev(struct mm_struct *mm, unsigned long addr, struct vm_area_struct **pprev)
{
	struct vm_area_struct *vma;
	MA_STATE(mas, &mm->mm_mt, addr, addr);

	vma = (struct vm_area_struct *)mas_walk(&mas);
	*pprev = (struct vm_area_struct *)mas_prev(&mas, 0);
	if (!vma)
		vma = (struct vm_area_struct *)mas_next(&mas, ULONG_MAX);
	return vma;
}

/* Waits out readers that locked the region without mmap_lock, then marks
 * it write-locked for the rest of this mmap_lock write hold. */
void __vma_start_write(struct vm_area_struct *vma, unsigned int mm_lock_seq)
{
	WARN_ON_ONCE(!mmap_lock_is_write_locked(vma->vm_mm));
	down_write(&vma->vm_lock->lock);
	WRITE_ONCE(vma->vm_lock_seq, mm_lock_seq);
	up_write(&vma->vm_lock->lock);
}

} // extern "C"

/* ---- where new mappings go ---- */

extern "C" {

/* Guard gap below growing-down stacks: 256 pages. */
unsigned long stack_guard_gap = 256UL << PAGE_SHIFT;

/* The lowest address a user mapping may take. Until security modules:
 * the tunable lives here, at their fixed floor. */
unsigned long mmap_min_addr = 65536;

int cmdline_parse_stack_guard_gap(char *p)
{
	char *endptr;
	unsigned long val = simple_strtoul(p, &endptr, 10);

	if (!*endptr)
		stack_guard_gap = val << PAGE_SHIFT;
	return 1;
}
__setup("stack_guard_gap=", cmdline_parse_stack_guard_gap);

/* The event of a search; a no-op hook until there is a trace framework. */
static void trace_vm_unmapped_area(unsigned long addr, struct vm_unmapped_area_info *info) {}

/* The free length a search needs: the request plus room to align it and
 * to leave its start gap. False when that wraps. */
static bool search_length(const struct vm_unmapped_area_info *info, unsigned long *length)
{
	*length = info->length + info->align_mask + info->start_gap;
	return *length >= info->length;
}

/*
 * Lowest fitting range. The tree search knows nothing of guard gaps, so a
 * candidate too close below a stack, or one whose aligned start falls
 * inside the region before it, moves the search above that region.
 */
static unsigned long unmapped_area(struct mm_struct *mm, struct vm_unmapped_area_info *info)
{
	unsigned long length, gap, low_limit;
	struct vm_area_struct *tmp;
	VMA_ITERATOR(vmi, mm, 0);

	if (!search_length(info, &length))
		return -ENOMEM;
	low_limit = max(info->low_limit, mmap_min_addr);
retry:
	mas_reset(&vmi.mas);
	if (low_limit >= info->high_limit ||
	    mas_empty_area(&vmi.mas, low_limit, info->high_limit - 1, length))
		return -ENOMEM;
	gap = vma_iter_addr(&vmi) + info->start_gap;
	gap += (info->align_offset - gap) & info->align_mask;
	tmp = vma_next(&vmi);
	if (tmp && (tmp->vm_flags & VM_STARTGAP_FLAGS)) {
		if (vm_start_gap(tmp) < gap + length - 1) {
			low_limit = tmp->vm_end;
			goto retry;
		}
	} else {
		tmp = vma_prev(&vmi);
		if (tmp && vm_end_gap(tmp) > gap) {
			low_limit = tmp->vm_end;
			goto retry;
		}
	}
	return gap;
}

/* Highest fitting range, with the same corrections from above. */
static unsigned long unmapped_area_topdown(struct mm_struct *mm, struct vm_unmapped_area_info *info)
{
	unsigned long length, gap, gap_end, low_limit, high_limit;
	struct vm_area_struct *tmp;
	VMA_ITERATOR(vmi, mm, 0);

	if (!search_length(info, &length))
		return -ENOMEM;
	low_limit = max(info->low_limit, mmap_min_addr);
	high_limit = info->high_limit;
retry:
	mas_reset(&vmi.mas);
	if (low_limit >= high_limit || mas_empty_area_rev(&vmi.mas, low_limit, high_limit - 1, length))
		return -ENOMEM;
	gap_end = vma_iter_end(&vmi);
	gap = gap_end - info->length;
	gap -= (gap - info->align_offset) & info->align_mask;
	tmp = vma_next(&vmi);
	if (tmp && (tmp->vm_flags & VM_STARTGAP_FLAGS)) {
		if (vm_start_gap(tmp) < gap_end) {
			high_limit = vm_start_gap(tmp);
			goto retry;
		}
	} else {
		tmp = vma_prev(&vmi);
		if (tmp && vm_end_gap(tmp) > gap) {
			high_limit = tmp->vm_start;
			goto retry;
		}
	}
	return gap;
}

unsigned long vm_unmapped_area(struct vm_unmapped_area_info *info)
{
	unsigned long addr;

	if (info->flags & VM_UNMAPPED_AREA_TOPDOWN)
		addr = unmapped_area_topdown(current->mm, info);
	else
		addr = unmapped_area(current->mm, info);
	trace_vm_unmapped_area(addr, info);
	return addr;
}

/* A new shadow stack keeps a page free below itself. */
static unsigned long stack_guard_placement(vm_flags_t vm_flags)
{
	return (vm_flags & VM_SHADOW_STACK) ? PAGE_SIZE : 0;
}

/*
 * What both placements decide before searching: a length that cannot fit
 * (-ENOMEM), a fixed address (as given), or a page-aligned hint that is
 * free, clear of the guard gap of the region above and inside
 * [mmap_min_addr, mmap_end). True with *addr the answer; false when a
 * search must be made.
 */
static bool fixed_or_hint(struct mm_struct *mm, unsigned long *addr, unsigned long len, unsigned long flags,
			  unsigned long mmap_end)
{
	struct vm_area_struct *vma, *prev;
	unsigned long a;

	if (len > mmap_end - mmap_min_addr) {
		*addr = -ENOMEM;
		return true;
	}
	if (flags & MAP_FIXED)
		return true;
	if (!*addr)
		return false;
	a = PAGE_ALIGN(*addr);
	vma = find_vma_prev(mm, a, &prev);
	if (mmap_end - len >= a && a >= mmap_min_addr && (!vma || a + len <= vm_start_gap(vma)) &&
	    (!prev || a >= vm_end_gap(prev))) {
		*addr = a;
		return true;
	}
	return false;
}

/* The bottom-up base of the legacy layout: a third of the address space. */
static unsigned long legacy_base(unsigned long task_size) { return PAGE_ALIGN(task_size / 3); }

unsigned long generic_get_unmapped_area(struct file *filp, unsigned long addr, unsigned long len,
					unsigned long pgoff, unsigned long flags, vm_flags_t vm_flags)
{
	struct mm_struct *mm = current->mm;
	const unsigned long mmap_end = mm->task_size;
	struct vm_unmapped_area_info info = {};

	if (fixed_or_hint(mm, &addr, len, flags, mmap_end))
		return addr;
	info.length = len;
	info.low_limit = mm->mmap_base;
	info.high_limit = mmap_end;
	info.start_gap = stack_guard_placement(vm_flags);
	return vm_unmapped_area(&info);
}

unsigned long generic_get_unmapped_area_topdown(struct file *filp, unsigned long addr, unsigned long len,
						unsigned long pgoff, unsigned long flags, vm_flags_t vm_flags)
{
	struct mm_struct *mm = current->mm;
	const unsigned long mmap_end = mm->task_size;
	struct vm_unmapped_area_info info = {};

	if (fixed_or_hint(mm, &addr, len, flags, mmap_end))
		return addr;
	info.flags = VM_UNMAPPED_AREA_TOPDOWN;
	info.length = len;
	info.low_limit = PAGE_SIZE;
	info.high_limit = mm->mmap_base;
	info.start_gap = stack_guard_placement(vm_flags);
	addr = vm_unmapped_area(&info);
	/* Nothing below the base: fall back to the legacy layout's range.
	 * Errors are the only results that are not page aligned. */
	if (offset_in_page(addr)) {
		VM_BUG_ON(addr != (unsigned long)-ENOMEM);
		info.flags = 0;
		info.low_limit = legacy_base(mmap_end);
		info.high_limit = mmap_end;
		addr = vm_unmapped_area(&info);
	}
	return addr;
}

/* The address space's default placement: the x86 pair, by layout. */
unsigned long mm_get_unmapped_area_vmflags(struct mm_struct *mm, struct file *filp, unsigned long addr,
					   unsigned long len, unsigned long pgoff, unsigned long flags,
					   vm_flags_t vm_flags)
{
	if (test_bit(MMF_TOPDOWN, &mm->flags))
		return arch_get_unmapped_area_topdown(filp, addr, len, pgoff, flags, vm_flags);
	return arch_get_unmapped_area(filp, addr, len, pgoff, flags, vm_flags);
}

unsigned long mm_get_unmapped_area(struct mm_struct *mm, struct file *filp, unsigned long addr, unsigned long len,
				   unsigned long pgoff, unsigned long flags)
{
	return mm_get_unmapped_area_vmflags(mm, filp, addr, len, pgoff, flags, 0);
}

/*
 * The address of a new mapping. Huge-page files place their mappings
 * themselves; a mapping of whole 2 MiB pieces without a hint is placed so
 * that its pieces can be mapped by huge entries; anything else takes the
 * address space's default placement. Anonymous mappings have no offset.
 */
unsigned long __get_unmapped_area(struct file *file, unsigned long addr, unsigned long len, unsigned long pgoff,
				  unsigned long flags, vm_flags_t vm_flags)
{
	struct mm_struct *mm = current->mm;

	if (len > mm->task_size)
		return -ENOMEM;
	if (!file)
		pgoff = 0;
	/* Huge-page files place their mappings on their page size. */
	if (file && is_file_hugepages(file))
		addr = file->f_op->get_unmapped_area(file, addr, len, pgoff, flags);
	else if (!addr && !(flags & MAP_FIXED) && IS_ALIGNED(len, PMD_SIZE))
		addr = thp_get_unmapped_area_vmflags(file, addr, len, pgoff, flags, vm_flags);
	else
		addr = mm_get_unmapped_area_vmflags(mm, file, addr, len, pgoff, flags, vm_flags);
	if (IS_ERR_VALUE(addr))
		return addr;
	if (addr > mm->task_size - len)
		return -ENOMEM;
	if (offset_in_page(addr))
		return -EINVAL;
	/* The security modules guard the lowest pages. */
	int err = security_mmap_addr(addr);
	if (err)
		return (unsigned long)(long)err;
	return addr;
}

unsigned long get_unmapped_area(struct file *file, unsigned long addr, unsigned long len, unsigned long pgoff,
				unsigned long flags)
{
	return __get_unmapped_area(file, addr, len, pgoff, flags, 0);
}

} // extern "C"

/* ---- creating mappings ---- */

extern "C" {

} // extern "C"

/* "ignore_rlimit_data": data mappings past the data limit are only warned
 * about. */
static bool ignore_rlimit_data;
core_param(ignore_rlimit_data, ignore_rlimit_data, bool, 0);

extern "C" {

/* Whether npages more of flags' kind fit the caller's address-space and
 * data limits. */
bool may_expand_vm(struct mm_struct *mm, vm_flags_t flags, unsigned long npages)
{
	if (mm->total_vm + npages > rlimit(RLIMIT_AS) >> PAGE_SHIFT)
		return false;
	if (is_data_mapping(flags) && mm->data_vm + npages > rlimit(RLIMIT_DATA) >> PAGE_SHIFT) {
		/* A limit of 0 with room under the maximum: workaround for
		 * programs that set it so and then map their data. */
		if (rlimit(RLIMIT_DATA) == 0 && mm->data_vm + npages <= rlimit_max(RLIMIT_DATA) >> PAGE_SHIFT)
			return true;
		pr_warn_once("mmap: %s (%d): VmData %lu exceed data ulimit %lu. Update limits%s.\n", current->comm,
			     current->pid, (mm->data_vm + npages) << PAGE_SHIFT, rlimit(RLIMIT_DATA),
			     ignore_rlimit_data ? "" : " or use boot option ignore_rlimit_data");
		return ignore_rlimit_data;
	}
	return true;
}

void vm_stat_account(struct mm_struct *mm, vm_flags_t flags, long npages)
{
	WRITE_ONCE(mm->total_vm, READ_ONCE(mm->total_vm) + npages);
	if (is_exec_mapping(flags))
		mm->exec_vm += npages;
	else if (is_stack_mapping(flags))
		mm->stack_vm += npages;
	else if (is_data_mapping(flags))
		mm->data_vm += npages;
}

/* The bits a protection change keeps from the old protection. */
void vma_set_page_prot(struct vm_area_struct *vma)
{
	unsigned long keep = pgprot_val(vma->vm_page_prot) & (_PAGE_CHG_MASK & ~PTE_PFN_MASK);
	pgprot_t prot = __pgprot(pgprot_val(vm_get_page_prot(vma->vm_flags)) | keep);

	if (vma_wants_writenotify(vma, prot))
		prot = __pgprot(pgprot_val(vm_get_page_prot(vma->vm_flags & ~VM_SHARED)) | keep);
	WRITE_ONCE(vma->vm_page_prot.pgprot, pgprot_val(prot));
}

/* Shared writable regions whose first write must fault. Nothing maps a
 * file yet and anonymous shared memory needs no notification, so only
 * the operation hooks and userfaultfd write protection ask for it. */
bool vma_wants_writenotify(struct vm_area_struct *vma, pgprot_t vm_page_prot)
{
	if ((vma->vm_flags & (VM_WRITE | VM_SHARED)) != (VM_WRITE | VM_SHARED))
		return false;
	if (vma->vm_ops && (vma->vm_ops->page_mkwrite || vma->vm_ops->pfn_mkwrite))
		return true;
	if (pgprot_val(vm_page_prot) != pgprot_val(vm_get_page_prot(vma->vm_flags)))
		return false;
	/* Soft-dirty tracking sees writes by their faults. */
	if (!(vma->vm_flags & (VM_SOFTDIRTY | VM_HUGETLB)))
		return true;
	return (vma->vm_flags & VM_UFFD_WP) != 0;
}

bool vma_needs_dirty_tracking(struct vm_area_struct *vma)
{
	if ((vma->vm_flags & (VM_WRITE | VM_SHARED)) != (VM_WRITE | VM_SHARED))
		return false;
	return vma->vm_ops && (vma->vm_ops->page_mkwrite || vma->vm_ops->pfn_mkwrite);
}

/*
 * Tries to merge the range vmg describes into its neighbours, next being
 * the first region above its start that the cursor, set at the start, has
 * just found. The cursor is left on prev: a new region is stored in the
 * gap just after it, often in the same leaf.
 */
static struct vm_area_struct *merge_found(struct vma_merge_struct *vmg, struct vma_iterator *vmi,
					  struct vm_area_struct *next)
{
	vmg->next = next;
	vmg->prev = vma_prev(vmi);
	return vma_merge_new_range(vmg);
}

static struct vm_area_struct *merge_new(struct vma_merge_struct *vmg, struct vma_iterator *vmi)
{
	vma_iter_set(vmi, vmg->start);
	return merge_found(vmg, vmi, vma_next(vmi));
}

/*
 * Undoes a file's mapping operation that failed: no hook of the file is
 * called again, the region lets its file go, and whatever a driver put
 * into the range before failing is zapped. The region was never stored,
 * so the page-table walk gets an empty tree to go on with.
 */
static void undo_file_mapping(struct vm_area_struct *vma, struct vm_area_struct *prev, struct vm_area_struct *next)
{
	struct maple_tree none;
	MA_STATE(mas, &none, 0, 0);

	mt_init_flags(&none, 0);
	vma->vm_ops = &vma_dummy_vm_ops;
	fput(vma->vm_file);
	vma->vm_file = nullptr;
	unmap_region(&mas, vma, prev, next);
	__mt_destroy(&none);
}

/*
 * Maps [addr, addr + len) with vm_flags, replacing what was there, and
 * returns addr or an error. A file region holds a reference to its file
 * and sits in the file's tree of regions; shared anonymous memory is an
 * unlinked tmpfs file.
 */
static unsigned long __mmap_region(struct file *file, unsigned long addr, unsigned long len, vm_flags_t vm_flags,
				   unsigned long pgoff, struct list_head *uf)
{
	struct mm_struct *mm = current->mm;
	unsigned long end = addr + len, charged = 0, pglen = len >> PAGE_SHIFT;
	struct vm_area_struct *vma, *merged, *next;
	int error = -ENOMEM;
	VMA_ITERATOR(vmi, mm, addr);
	VMG_STATE(vmg, mm, &vmi, addr, end, vm_flags, pgoff);

	if (!may_expand_vm(mm, vm_flags, pglen))
		return -ENOMEM;
	/* Whatever lies in the range goes first; the first region above addr
	 * is otherwise the next neighbour. */
	next = vma_next(&vmi);
	if (next && next->vm_start < end) {
		error = do_munmap(mm, addr, len, uf);
		if (error)
			return error;
		error = -ENOMEM;
		vma_iter_set(&vmi, addr);
		next = vma_next(&vmi);
	}
	if (accountable_mapping(file, vm_flags)) {
		if (__vm_enough_memory(mm, (long)pglen, 0))
			return -ENOMEM;
		charged = pglen;
		vm_flags |= VM_ACCOUNT;
		vmg.flags = vm_flags;
	}
	vmg.file = file;
	vma = merge_found(&vmg, &vmi, next);
	if (vma)
		goto expanded;

	vma = vm_area_alloc(mm);
	if (!vma)
		goto unacct;
	vma->vm_start = addr;
	vma->vm_end = end;
	vm_flags_init(vma, vm_flags);
	vma->vm_page_prot = vm_get_page_prot(vm_flags);
	vma->vm_pgoff = pgoff;
	/* Nothing changed the tree since the cursor found prev. */
	vma_iter_aim(&vmi, addr, end);
	if (vma_iter_prealloc(&vmi, vma))
		goto free_vma;

	if (file) {
		vma->vm_file = get_file(file);
		error = file->f_op->mmap(file, vma);
		if (error) {
			undo_file_mapping(vma, vmg.prev, vmg.next);
			goto free_iter_vma;
		}
		/* The operation may not move the region. */
		WARN_ON(addr != vma->vm_start);
		if (vma->vm_flags != vm_flags && vmg.prev) {
			/* New flags may match a neighbour's after all. */
			vma_iter_free(&vmi);
			vmg.flags = vma->vm_flags;
			vmg.state = VMA_MERGE_START;
			merged = merge_new(&vmg, &vmi);
			if (merged) {
				fput(vma->vm_file);
				mpol_put(vma_policy(vma));
				__vm_area_free(vma);
				vma = merged;
				goto expanded;
			}
			vma_iter_config(&vmi, addr, end);
			error = -ENOMEM;
			if (vma_iter_prealloc(&vmi, vma)) {
				undo_file_mapping(vma, vmg.prev, vmg.next);
				goto free_vma;
			}
		}
		vm_flags = vma->vm_flags;
	} else if (vm_flags & VM_SHARED) {
		error = shmem_zero_setup(vma);
		if (error)
			goto free_iter_vma;
	} else {
		vma_set_anonymous(vma);
	}
	vma_start_write(vma);
	vma_iter_store(&vmi, vma);
	mm->map_count++;
	vma_link_file(vma);

expanded:
	vm_stat_account(mm, vm_flags, (long)pglen);
	if (vm_flags & VM_LOCKED)
		mm->locked_vm += pglen;
	/* New memory counts as written for soft-dirty tracking. */
	vm_flags_set(vma, VM_SOFTDIRTY);
	vma_set_page_prot(vma);
	return addr;

free_iter_vma:
	vma_iter_free(&vmi);
free_vma:
	if (vma->vm_file)
		fput(vma->vm_file);
	__vm_area_free(vma);
unacct:
	if (charged)
		vm_unacct_memory((long)charged);
	return (unsigned long)error;
}

/* A write seal makes the count negative: no new writer then. */
static bool mapping_map_writable(atomic_t *writable)
{
	int old = atomic_read(writable);

	do {
		if (old < 0)
			return false;
	} while (!atomic_try_cmpxchg(writable, &old, old + 1));
	return true;
}

unsigned long mmap_region(struct file *file, unsigned long addr, unsigned long len, vm_flags_t vm_flags,
			  unsigned long pgoff, struct list_head *uf)
{
	struct mm_struct *mm = current->mm;
	/* A writable shared mapping holds off write seals while it is made;
	 * the region itself counts as a writer once it is linked. */
	atomic_t *writable = nullptr;
	unsigned long ret;

	if (test_bit(MMF_HAS_MDWE, &mm->flags) && (vm_flags & (VM_WRITE | VM_EXEC)) == (VM_WRITE | VM_EXEC))
		return -EACCES;
	/* A sealed memory file refuses writable shared mappings. */
	if (file) {
		int err = memfd_check_seals_mmap(file, &vm_flags);
		if (err)
			return (unsigned long)err;
	}
	if (file && (vm_flags & (VM_SHARED | VM_MAYWRITE)) == (VM_SHARED | VM_MAYWRITE)) {
		writable = &file->f_mapping->i_mmap_writable;
		if (!mapping_map_writable(writable))
			return -EPERM;
	}
	ret = __mmap_region(file, addr, len, vm_flags, pgoff, uf);
	if (writable)
		atomic_dec(writable);
	return ret;
}

/* The personality bit that makes readable memory executable. */
#define READ_IMPLIES_EXEC 0x0400000

/* Region flags from the protection and mapping flags of a call. */
static vm_flags_t calc_vm_prot_bits(unsigned long prot) { return prot & (PROT_READ | PROT_WRITE | PROT_EXEC); }
static vm_flags_t calc_vm_flag_bits(unsigned long flags)
{
	return ((flags & MAP_GROWSDOWN) ? VM_GROWSDOWN : 0) | ((flags & MAP_LOCKED) ? VM_LOCKED : 0) |
	       ((flags & MAP_SYNC) ? VM_SYNC : 0) | ((flags & MAP_STACK) ? VM_NOHUGEPAGE : 0);
}

/* Whether file's mount forbids running what it holds. */
static bool mount_noexec(const struct file *file)
{
	const struct vfsmount *mnt = file->f_path.mnt;

	return mnt && ((mnt->mnt_flags & MNT_NOEXEC) || (mnt->mnt_sb->s_iflags & SB_I_NOEXEC));
}

/* The largest byte offset a mapping of file may reach. */
static unsigned long long file_mmap_size_max(struct file *file, struct inode *inode)
{
	if (S_ISREG(inode->i_mode) || S_ISBLK(inode->i_mode) || S_ISSOCK(inode->i_mode))
		return (unsigned long long)OFFSET_MAX;
	if (file->f_op->fop_flags & FOP_F_UNSIGNED_OFFSET)
		return ~0ULL;
	return ULONG_MAX;
}

/* Whether [pgoff, pgoff + len) in pages lies inside what file can map. */
static bool file_mmap_ok(struct file *file, struct inode *inode, unsigned long pgoff, unsigned long len)
{
	unsigned long long maxsize = file_mmap_size_max(file, inode);

	if (maxsize && len > maxsize)
		return false;
	maxsize -= len;
	return pgoff <= maxsize >> PAGE_SHIFT;
}

/*
 * What the file and its open mode allow of a mapping: the mapping type
 * against the file's read and write rights, the mount's exec right and
 * the flags the file knows. Adjusts the region flags; 0 or an error.
 */
static long file_mapping_checks(struct file *file, unsigned long len, unsigned long pgoff, unsigned long *flags,
				vm_flags_t *vm_flags)
{
	struct inode *inode = file_inode(file);
	/* No file declares synchronous faults: MAP_SYNC is never valid. */
	const unsigned long flags_mask = LEGACY_MAP_MASK;

	if (!file_mmap_ok(file, inode, pgoff, len))
		return -EOVERFLOW;
	switch (*flags & MAP_TYPE) {
	case MAP_SHARED:
		/* The old call ignored flags it did not know; so does this
		 * one. */
		*flags &= LEGACY_MAP_MASK;
		[[fallthrough]];
	case MAP_SHARED_VALIDATE:
		if (*flags & ~flags_mask)
			return -EOPNOTSUPP;
		if (*vm_flags & VM_WRITE) {
			if (!(file->f_mode & FM_WRITE))
				return -EACCES;
			if (IS_SWAPFILE(inode))
				return -ETXTBSY;
		}
		/* Writes could not keep an append-only file's past intact. */
		if (IS_APPEND(inode) && (file->f_mode & FM_WRITE))
			return -EACCES;
		*vm_flags |= VM_SHARED | VM_MAYSHARE;
		if (!(file->f_mode & FM_WRITE))
			*vm_flags &= ~(VM_MAYWRITE | VM_SHARED);
		[[fallthrough]];
	case MAP_PRIVATE:
		if (!(file->f_mode & FM_READ))
			return -EACCES;
		if (mount_noexec(file)) {
			if (*vm_flags & VM_EXEC)
				return -EPERM;
			*vm_flags &= ~VM_MAYEXEC;
		}
		if (!file->f_op->mmap)
			return -ENODEV;
		if (*vm_flags & VM_GROWSDOWN)
			return -EINVAL;
		return 0;
	default:
		return -EINVAL;
	}
}

unsigned long do_mmap(struct file *file, unsigned long addr, unsigned long len, unsigned long prot,
		      unsigned long flags, vm_flags_t vm_flags, unsigned long pgoff, unsigned long *populate,
		      struct list_head *uf)
{
	struct mm_struct *mm = current->mm;
	int pkey = 0;

	*populate = 0;
	mmap_assert_write_locked(mm);
	if (!len)
		return -EINVAL;
	if ((prot & PROT_READ) && (current->personality & READ_IMPLIES_EXEC) &&
	    !(file && mount_noexec(file)))
		prot |= PROT_EXEC;
	if (flags & MAP_FIXED_NOREPLACE)
		flags |= MAP_FIXED;
	if (!(flags & MAP_FIXED)) {
		addr &= PAGE_MASK;
		if (addr && addr < mmap_min_addr)
			addr = PAGE_ALIGN(mmap_min_addr);
	}
	len = PAGE_ALIGN(len);
	if (!len)
		return -ENOMEM;
	if ((pgoff + (len >> PAGE_SHIFT)) < pgoff)
		return -EOVERFLOW;
	if (mm->map_count > sysctl_max_map_count)
		return -ENOMEM;
	/* Execute-only memory gets the key that denies reading it. */
	if (prot == PROT_EXEC) {
		pkey = execute_only_pkey(mm);
		if (pkey < 0)
			pkey = 0;
	}
	vm_flags |= calc_vm_prot_bits(prot) | ((vm_flags_t)pkey << VM_PKEY_SHIFT) | calc_vm_flag_bits(flags) |
		    mm->def_flags | VM_MAYREAD | VM_MAYWRITE | VM_MAYEXEC;
	if (file) {
		long err = file_mapping_checks(file, len, pgoff, &flags, &vm_flags);

		if (err)
			return (unsigned long)err;
	} else {
		switch (flags & MAP_TYPE) {
		case MAP_SHARED:
			if (vm_flags & VM_GROWSDOWN)
				return -EINVAL;
			vm_flags |= VM_SHARED | VM_MAYSHARE;
			pgoff = 0;
			break;
		case MAP_DROPPABLE:
			if ((flags & (MAP_LOCKED | MAP_HUGETLB)) || (vm_flags & VM_GROWSDOWN))
				return -EINVAL;
			vm_flags |= VM_DROPPABLE | VM_NORESERVE | VM_WIPEONFORK | VM_DONTDUMP;
			[[fallthrough]];
		case MAP_PRIVATE:
			/* Anonymous offsets follow the address, so neighbours
			 * merge. */
			pgoff = addr >> PAGE_SHIFT;
			break;
		default:
			return -EINVAL;
		}
	}
	addr = __get_unmapped_area(file, addr, len, pgoff, flags, vm_flags);
	if (IS_ERR_VALUE(addr))
		return addr;
	if (!file && (flags & MAP_TYPE) != MAP_SHARED)
		pgoff = addr >> PAGE_SHIFT;
	if ((flags & MAP_FIXED_NOREPLACE) && find_vma_intersection(mm, addr, addr + len))
		return -EEXIST;
	if ((flags & MAP_LOCKED) && !can_do_mlock())
		return -EPERM;
	if ((vm_flags & VM_LOCKED) && !mlock_future_ok(mm, vm_flags, len))
		return -EAGAIN;
	if (flags & MAP_NORESERVE)
		vm_flags |= VM_NORESERVE;
	addr = mmap_region(file, addr, len, vm_flags, pgoff, uf);
	if (!IS_ERR_VALUE(addr) && ((vm_flags & VM_LOCKED) || (flags & (MAP_POPULATE | MAP_NONBLOCK)) == MAP_POPULATE))
		*populate = len;
	return addr;
}

unsigned long vm_mmap_pgoff(struct file *file, unsigned long addr, unsigned long len, unsigned long prot,
			    unsigned long flag, unsigned long pgoff)
{
	struct mm_struct *mm = current->mm;
	unsigned long ret, populate;
	LIST_HEAD(uf);

	/* Asked before the lock: a module may read the file to judge it. */
	int err = security_mmap_file(file, prot, flag);
	if (err)
		return (unsigned long)err;
	if (mmap_write_lock_killable(mm))
		return -EINTR;
	ret = do_mmap(file, addr, len, prot, flag, 0, pgoff, &populate, &uf);
	mmap_write_unlock(mm);
	userfaultfd_unmap_complete(mm, &uf);
	/* Locked mappings and MAP_POPULATE arrive resident. */
	if (populate)
		mm_populate(ret, populate);
	return ret;
}

unsigned long vm_mmap(struct file *file, unsigned long addr, unsigned long len, unsigned long prot,
		      unsigned long flag, unsigned long offset)
{
	if (offset_in_page(offset) || offset + PAGE_ALIGN(len) < offset)
		return -EINVAL;
	return vm_mmap_pgoff(file, addr, len, prot, flag, offset >> PAGE_SHIFT);
}

/* A mapping call with its offset in pages: a file mapping takes the file
 * behind fd; anonymous ones ignore fd. */
unsigned long ksys_mmap_pgoff(unsigned long addr, unsigned long len, unsigned long prot, unsigned long flags,
			      unsigned long fd, unsigned long pgoff)
{
	struct file *file = nullptr;
	unsigned long ret;

	if (!(flags & MAP_ANONYMOUS)) {
		file = fget((unsigned int)fd);
		if (!file)
			return -EBADF;
		if (is_file_hugepages(file)) {
			len = ALIGN(len, hugetlb_file_page_size(file));
		} else if (unlikely(flags & MAP_HUGETLB)) {
			fput(file);
			return -EINVAL;
		}
	} else if (flags & MAP_HUGETLB) {
		/* Anonymous huge pages come from an unnamed file of the
		 * internal mount of their size. */
		int page_size_log = (int)((flags >> MAP_HUGE_SHIFT) & MAP_HUGE_MASK);
		struct hstate *hs = hstate_sizelog(page_size_log);

		if (!hs)
			return -EINVAL;
		len = ALIGN(len, huge_page_size(hs));
		file = hugetlb_file_setup("anon_hugepage", len, VM_NORESERVE, HUGETLB_ANONHUGE_INODE, page_size_log);
		if (IS_ERR(file))
			return (unsigned long)PTR_ERR(file);
	}
	ret = vm_mmap_pgoff(file, addr, len, prot, flags, pgoff);
	if (file)
		fput(file);
	return ret;
}

/* munmap(addr, len) and brk(addr), as the system-call entry reaches them. */
long __x64_sys_munmap(const struct pt_regs *regs) { return sys_munmap(regs->di, regs->si); }
long __x64_sys_brk(const struct pt_regs *regs) { return (long)sys_brk(regs->di); }

/* ---- the legacy re-mapping call ---- */

/* Whether [start, end) is covered, without gaps, by regions like vma (same
 * file and flags) from vma on. Caller holds mmap_lock. */
static bool same_regions_cover(struct mm_struct *mm, struct vm_area_struct *vma, unsigned long end)
{
	struct vm_area_struct *next = vma;
	unsigned long covered = vma->vm_end;

	while (covered < end) {
		next = find_vma(mm, covered);
		if (!next || next->vm_start != covered || next->vm_file != vma->vm_file ||
		    next->vm_flags != vma->vm_flags)
			return false;
		covered = next->vm_end;
	}
	return true;
}

/*
 * Non-linear file mappings are gone: the call maps the range anew, linearly,
 * from pgoff. Only shared file mappings can be re-mapped; shared anonymous
 * memory is one too, through its tmpfs file.
 */
long sys_remap_file_pages(unsigned long start, unsigned long size, unsigned long prot, unsigned long pgoff,
			  unsigned long flags)
{
	struct mm_struct *mm = current->mm;
	struct vm_area_struct *vma;
	unsigned long ret = -EINVAL, populate = 0;
	vm_flags_t vm_flags;
	struct file *file;

	pr_warn_once("mmap: %s (%d) uses deprecated remap_file_pages() syscall. See Documentation/mm/remap_file_pages.rst.\n",
		     current->comm, task_pid_nr(current));
	if (prot)
		return -EINVAL;
	start &= PAGE_MASK;
	size &= PAGE_MASK;
	if (start + size <= start)
		return -EINVAL;
	if (pgoff + (size >> PAGE_SHIFT) < pgoff)
		return -EINVAL;

	if (mmap_read_lock_killable(mm))
		return -EINTR;
	vma = vma_lookup(mm, start);
	if (!vma || !(vma->vm_flags & VM_SHARED) || !vma->vm_file) {
		mmap_read_unlock(mm);
		return -EINVAL;
	}
	prot |= (vma->vm_flags & VM_READ) ? PROT_READ : 0;
	prot |= (vma->vm_flags & VM_WRITE) ? PROT_WRITE : 0;
	prot |= (vma->vm_flags & VM_EXEC) ? PROT_EXEC : 0;
	flags = (flags & MAP_NONBLOCK) | MAP_SHARED | MAP_FIXED | MAP_POPULATE;
	if (vma->vm_flags & VM_LOCKED)
		flags |= MAP_LOCKED;
	vm_flags = vma->vm_flags;
	file = get_file(vma->vm_file);
	mmap_read_unlock(mm);

	/* The lock was dropped: the range must still be what it was. */
	if (mmap_write_lock_killable(mm)) {
		fput(file);
		return -EINTR;
	}
	vma = vma_lookup(mm, start);
	if (vma && vma->vm_flags == vm_flags && vma->vm_file == file &&
	    (start + size <= vma->vm_end || same_regions_cover(mm, vma, start + size)))
		ret = do_mmap(file, start, size, prot, flags, 0, pgoff, &populate, nullptr);
	mmap_write_unlock(mm);
	fput(file);
	if (populate)
		mm_populate(ret, populate);
	return IS_ERR_VALUE(ret) ? (long)ret : 0;
}

/* ---- the heap ---- */

int check_brk_limits(unsigned long addr, unsigned long len)
{
	unsigned long mapped_addr = get_unmapped_area(nullptr, addr, len, 0, MAP_FIXED);

	if (IS_ERR_VALUE(mapped_addr))
		return (int)mapped_addr;
	return mlock_future_ok(current->mm, current->mm->def_flags, len) ? 0 : -EAGAIN;
}

bool mlock_future_ok(struct mm_struct *mm, unsigned long flags, unsigned long bytes)
{
	if (!(flags & VM_LOCKED) || capable(CAP_IPC_LOCK))
		return true;
	return mm->locked_vm + (bytes >> PAGE_SHIFT) <= rlimit(RLIMIT_MEMLOCK) >> PAGE_SHIFT;
}

/* Grows the heap region brkvma by [addr, addr + len), or maps it anew. */
int do_brk_flags(struct vma_iterator *vmi, struct vm_area_struct *vma, unsigned long addr, unsigned long len,
		 unsigned long flags)
{
	struct mm_struct *mm = current->mm;
	unsigned long pglen = len >> PAGE_SHIFT;

	flags |= VM_DATA_DEFAULT_FLAGS | VM_ACCOUNT | mm->def_flags;
	if (!may_expand_vm(mm, flags, pglen))
		return -ENOMEM;
	if (mm->map_count > sysctl_max_map_count)
		return -ENOMEM;
	if (__vm_enough_memory(mm, (long)pglen, 0))
		return -ENOMEM;
	if (vma && vma->vm_end == addr) {
		VMG_STATE(vmg, mm, vmi, addr, addr + len, flags, addr >> PAGE_SHIFT);

		vmg.prev = vma;
		vmg.merge_flags = VMG_FLAG_JUST_EXPAND;
		/* Callers that found vma with this cursor leave it there. */
		if (vmi->mas.status != ma_active || vma_iter_addr(vmi) != vma->vm_start) {
			vma_iter_set(vmi, vma->vm_start);
			vma_iter_load(vmi);
		}
		if (vma_merge_new_range(&vmg))
			goto out;
		if (vmg.state == VMA_MERGE_ERROR_NOMEM)
			goto unacct_fail;
	}
	vma = vm_area_alloc(mm);
	if (!vma)
		goto unacct_fail;
	vma_set_anonymous(vma);
	vma->vm_start = addr;
	vma->vm_end = addr + len;
	vma->vm_pgoff = addr >> PAGE_SHIFT;
	vm_flags_init(vma, flags);
	vma->vm_page_prot = vm_get_page_prot(flags);
	vma_start_write(vma);
	if (vma_iter_store_gfp(vmi, vma, GFP_KERNEL)) {
		__vm_area_free(vma);
		goto unacct_fail;
	}
	mm->map_count++;
out:
	mm->total_vm += pglen;
	mm->data_vm += pglen;
	if (flags & VM_LOCKED)
		mm->locked_vm += pglen;
	vm_flags_set(vma, VM_SOFTDIRTY);
	return 0;

unacct_fail:
	vm_unacct_memory((long)pglen);
	return -ENOMEM;
}

/*
 * Moves the end of the heap. Shrinking unmaps the pages above the new
 * end; growing maps anonymous memory up to it, keeping a guard gap below
 * the next region. The result is the new end, or the old one when the
 * request cannot be met.
 */
unsigned long sys_brk(unsigned long brk)
{
	struct mm_struct *mm = current->mm;
	unsigned long newbrk, oldbrk, origbrk;
	struct vm_area_struct *brkvma, *next;
	bool populate;
	VMA_ITERATOR(vmi, mm, 0);
	LIST_HEAD(uf);

	if (mmap_write_lock_killable(mm))
		return -EINTR;
	origbrk = mm->brk;
	if (brk < mm->start_brk)
		goto out;
	/* The data limit covers the data segment and the heap together. */
	if ((mm->end_data - mm->start_data) + (brk - mm->start_brk) > rlimit(RLIMIT_DATA))
		goto out;
	newbrk = PAGE_ALIGN(brk);
	oldbrk = PAGE_ALIGN(mm->brk);
	/* Within the last page: no mapping changes, but the new end holds. */
	if (oldbrk == newbrk) {
		mm->brk = brk;
		mmap_write_unlock(mm);
		return brk;
	}
	if (brk <= mm->brk) {
		vma_iter_init(&vmi, mm, newbrk);
		brkvma = vma_find(&vmi, oldbrk);
		if (!brkvma || brkvma->vm_start >= oldbrk)
			goto out;
		mm->brk = brk;
		/* The unmapping releases the lock when it succeeds. */
		vma_iter_set(&vmi, newbrk);
		if (do_vmi_munmap(&vmi, mm, newbrk, oldbrk - newbrk, &uf, true))
			goto out;
		userfaultfd_unmap_complete(mm, &uf);
		return brk;
	}
	if (check_brk_limits(oldbrk, newbrk - oldbrk))
		goto out;
	vma_iter_init(&vmi, mm, oldbrk);
	next = vma_find(&vmi, newbrk + PAGE_SIZE + stack_guard_gap);
	if (next && newbrk + PAGE_SIZE > vm_start_gap(next))
		goto out;
	brkvma = vma_prev_limit(&vmi, mm->start_brk);
	if (do_brk_flags(&vmi, brkvma, oldbrk, newbrk - oldbrk, 0) < 0)
		goto out;
	mm->brk = brk;
	populate = mm->def_flags & VM_LOCKED;
	mmap_write_unlock(mm);
	/* After mlockall(MCL_FUTURE) the heap is resident as it grows. */
	if (populate)
		mm_populate(oldbrk, newbrk - oldbrk);
	return brk;
out:
	mm->brk = origbrk;
	mmap_write_unlock(mm);
	userfaultfd_unmap_complete(mm, &uf);
	return origbrk;
}

/* A heap-like mapping for kernel callers (program loaders). */
int vm_brk_flags(unsigned long addr, unsigned long request, unsigned long flags)
{
	struct mm_struct *mm = current->mm;
	struct vm_area_struct *vma;
	unsigned long len = PAGE_ALIGN(request);
	int ret;
	VMA_ITERATOR(vmi, mm, addr);

	if (len < request || (flags & ~VM_EXEC))
		return -EINVAL;
	if (!len)
		return 0;
	if (mmap_write_lock_killable(mm))
		return -EINTR;
	ret = check_brk_limits(addr, len);
	if (!ret)
		ret = do_vmi_munmap(&vmi, mm, addr, len, nullptr, false);
	if (!ret) {
		vma = vma_prev(&vmi);
		ret = do_brk_flags(&vmi, vma, addr, len, flags);
	}
	const bool populate = !ret && (mm->def_flags & VM_LOCKED);

	mmap_write_unlock(mm);
	if (populate)
		mm_populate(addr, len);
	return ret;
}

/* ---- tear-down ---- */

/* The mappings of an address space whose last user is gone. */
void exit_mmap(struct mm_struct *mm)
{
	struct mmu_gather tlb;
	struct vm_area_struct *vma;
	unsigned long nr_accounted = 0;
	int count = 0;
	VMA_ITERATOR(vmi, mm, 0);

	mmu_notifier_release(mm);
	mmap_read_lock(mm);
	arch_exit_mmap(mm);
	vma = vma_next(&vmi);
	if (!vma || unlikely(xa_is_zero(vma))) {
		mmap_read_unlock(mm);
		mmap_write_lock(mm);
		goto destroy;
	}
	lru_add_drain();
	tlb_gather_mmu_fullmm(&tlb, mm);
	unmap_vmas(&tlb, &vmi.mas, vma, 0, ULONG_MAX, ULONG_MAX, false);
	mmap_read_unlock(mm);
	set_bit(MMF_OOM_SKIP, &mm->flags);
	mmap_write_lock(mm);
	mt_clear_in_rcu(&mm->mm_mt);
	vma_iter_set(&vmi, vma->vm_end);
	free_pgtables(&tlb, &vmi.mas, vma, FIRST_USER_ADDRESS, USER_PGTABLES_CEILING, true);
	tlb_finish_mmu(&tlb);

	/* Nobody can find the regions any more: free them at once. */
	vma_iter_set(&vmi, vma->vm_end);
	do {
		if (vma->vm_flags & VM_ACCOUNT)
			nr_accounted += vma_pages(vma);
		remove_vma(vma, true);
		count++;
		cond_resched();
		vma = vma_next(&vmi);
	} while (vma && likely(!xa_is_zero(vma)));
	BUG_ON(count != mm->map_count);
destroy:
	__mt_destroy(&mm->mm_mt);
	mmap_write_unlock(mm);
	vm_unacct_memory((long)nr_accounted);
}

} // extern "C"

/* ---- stack growth ---- */

extern "C" {


/*
 * Grows the stack region vma down to cover address. Its own limit, the
 * address-space limits and the guard gap above an accessible region below
 * it decide; the region keeps its anonymous record's tree keys in step.
 * Caller holds mmap_lock for writing.
 */
int expand_downwards(struct vm_area_struct *vma, unsigned long address)
{
	struct mm_struct *mm = vma->vm_mm;
	struct vm_area_struct *prev;
	int error = 0;
	VMA_ITERATOR(vmi, mm, vma->vm_start);

	if (!(vma->vm_flags & VM_GROWSDOWN))
		return -EFAULT;
	address &= PAGE_MASK;
	if (address < mmap_min_addr)
		return -EPERM;
	prev = vma_prev(&vmi);
	if (prev && !(prev->vm_flags & VM_GROWSDOWN) && vma_is_accessible(prev) &&
	    address - prev->vm_end < stack_guard_gap)
		return -ENOMEM;
	vma_iter_config(&vmi, address, vma->vm_end);
	if (vma_iter_prealloc(&vmi, vma))
		return -ENOMEM;
	if (unlikely(anon_vma_prepare(vma))) {
		vma_iter_free(&vmi);
		return -ENOMEM;
	}
	vma_start_write(vma);
	anon_vma_lock_write(vma->anon_vma);
	if (address < vma->vm_start) {
		unsigned long size = vma->vm_end - address, grow = (vma->vm_start - address) >> PAGE_SHIFT;

		error = -ENOMEM;
		if (grow <= vma->vm_pgoff && may_expand_vm(mm, vma->vm_flags, grow) &&
		    size <= rlimit(RLIMIT_STACK) && (!(vma->vm_flags & VM_LOCKED) ||
						      mlock_future_ok(mm, vma->vm_flags, grow << PAGE_SHIFT)) &&
		    !__vm_enough_memory(mm, (long)grow, 0)) {
			spin_lock(&mm->page_table_lock);
			if (vma->vm_flags & VM_LOCKED)
				mm->locked_vm += grow;
			vm_stat_account(mm, vma->vm_flags, (long)grow);
			anon_vma_interval_tree_pre_update_vma(vma);
			vma->vm_start = address;
			vma->vm_pgoff -= grow;
			vma_iter_store(&vmi, vma);
			anon_vma_interval_tree_post_update_vma(vma);
			spin_unlock(&mm->page_table_lock);
			error = 0;
		}
	}
	anon_vma_unlock_write(vma->anon_vma);
	vma_iter_free(&vmi);
	return error;
}

int expand_stack_locked(struct vm_area_struct *vma, unsigned long address)
{
	return expand_downwards(vma, address);
}

/* The region containing addr, grown down to it when it is a stack just
 * above; NULL otherwise. Caller holds mmap_lock for writing. */
struct vm_area_struct *find_extend_vma_locked(struct mm_struct *mm, unsigned long addr)
{
	struct vm_area_struct *vma, *prev;

	addr &= PAGE_MASK;
	vma = find_vma_prev(mm, addr, &prev);
	if (vma && vma->vm_start <= addr)
		return vma;
	if (!vma || expand_stack_locked(vma, addr))
		return nullptr;
	return vma;
}

/*
 * The fault path's growth: the caller's read hold of mmap_lock becomes a
 * write hold (dropped and retaken, so the region is looked up again) and
 * is downgraded back on success. NULL, with no lock held, on failure.
 */
struct vm_area_struct *expand_stack(struct mm_struct *mm, unsigned long addr)
{
	struct vm_area_struct *vma, *prev;

	mmap_read_unlock(mm);
	if (mmap_write_lock_killable(mm))
		return nullptr;
	addr &= PAGE_MASK;
	vma = find_vma_prev(mm, addr, &prev);
	if (vma && vma->vm_start <= addr)
		goto success;
	if (vma && !expand_downwards(vma, addr))
		goto success;
	mmap_write_unlock(mm);
	return nullptr;
success:
	mmap_write_downgrade(mm);
	return vma;
}

/* Moves a region, the new program's stack, down by shift: the region grows
 * down over the new range, its page tables move there (the pages stay the
 * same frames), the tables left empty are freed and the region shrinks to
 * the new range. A short move fails with -ENOMEM, leaving what moved; the
 * caller then tears the address space down. Caller holds mmap_lock for
 * writing. */
int relocate_vma_down(struct vm_area_struct *vma, unsigned long shift)
{
	struct mm_struct *mm = vma->vm_mm;
	const unsigned long old_start = vma->vm_start, old_end = vma->vm_end, length = old_end - old_start;
	const unsigned long new_start = old_start - shift, new_end = old_end - shift;
	VMA_ITERATOR(vmi, mm, new_start);
	VMG_STATE(vmg, mm, &vmi, new_start, old_end, 0, vma->vm_pgoff);
	struct vm_area_struct *next;
	struct mmu_gather tlb;

	BUG_ON(new_start > new_end);
	/* Nothing may lie between the new start and the region. */
	if (vma != vma_next(&vmi))
		return -EFAULT;
	vma_iter_prev_range(&vmi);
	vmg.vma = vma;
	if (vma_expand(&vmg))
		return -ENOMEM;
	if (move_page_tables(vma, old_start, vma, new_start, length, false, true) != length)
		return -ENOMEM;

	lru_add_drain();
	tlb_gather_mmu(&tlb, mm);
	next = vma_next(&vmi);
	/* Overlapping ranges free only what lies above the new end. */
	free_pgd_range(&tlb, new_end > old_start ? new_end : old_start, old_end, new_end,
		       next ? next->vm_start : USER_PGTABLES_CEILING);
	tlb_finish_mmu(&tlb);

	vma_prev(&vmi);
	return vma_shrink(&vmi, vma, new_start, new_end, vma->vm_pgoff);
}

/*
 * Taking every lock of an address space, for registering a secondary MMU:
 * every region write-locked, then every file mapping's i_mmap_rwsem and
 * every anonymous root's rwsem, each once. mm_all_locks_mutex keeps two
 * takers from deadlocking on each other's order. Until file mappings in
 * mm_take_all_locks: a file mapping's i_mmap_rwsem is not taken.
 */
static DEFINE_MUTEX(mm_all_locks_mutex);

/* Whether the root is taken here: the lowest bit of its tree pointer. */
static unsigned long *anon_vma_lock_mark(struct anon_vma *root)
{
	return (unsigned long *)&root->rb_root.rb_root.rb_node;
}

static void vm_lock_anon_vma(struct anon_vma *anon_vma)
{
	struct anon_vma *root = anon_vma->root;

	if (test_bit(0, anon_vma_lock_mark(root)))
		return;
	down_write(&root->rwsem);
	BUG_ON(__test_and_set_bit(0, anon_vma_lock_mark(root)));
}

static void vm_unlock_anon_vma(struct anon_vma *anon_vma)
{
	struct anon_vma *root = anon_vma->root;

	if (!test_bit(0, anon_vma_lock_mark(root)))
		return;
	/* Cleared before the unlock, since the unlock may let the record
	 * go. */
	__clear_bit(0, anon_vma_lock_mark(root));
	up_write(&root->rwsem);
}

/* Caller holds mmap_lock for writing. 0, or -EINTR (nothing held). */
int mm_take_all_locks(struct mm_struct *mm)
{
	struct vm_area_struct *vma;
	struct anon_vma_chain *avc;
	VMA_ITERATOR(vmi, mm, 0);

	mmap_assert_write_locked(mm);
	mutex_lock(&mm_all_locks_mutex);

	for_each_vma(vmi, vma) {
		if (signal_pending(current))
			goto out_unlock;
		vma_start_write(vma);
	}
	vma_iter_init(&vmi, mm, 0);
	for_each_vma(vmi, vma) {
		if (signal_pending(current))
			goto out_unlock;
		if (vma->anon_vma)
			list_for_each_entry(avc, &vma->anon_vma_chain, same_vma)
				vm_lock_anon_vma(avc->anon_vma);
	}
	return 0;

out_unlock:
	mm_drop_all_locks(mm);
	return -EINTR;
}

/* The region write locks stay until mmap_lock is released. */
void mm_drop_all_locks(struct mm_struct *mm)
{
	struct vm_area_struct *vma;
	struct anon_vma_chain *avc;
	VMA_ITERATOR(vmi, mm, 0);

	mmap_assert_write_locked(mm);
	for_each_vma(vmi, vma)
		if (vma->anon_vma)
			list_for_each_entry(avc, &vma->anon_vma_chain, same_vma)
				vm_unlock_anon_vma(avc->anon_vma);
	mutex_unlock(&mm_all_locks_mutex);
}

} // extern "C"

/* ---- regions built by their callers ---- */

extern "C" {

/* Caller holds mmap_lock for writing. */
int vma_link(struct mm_struct *mm, struct vm_area_struct *vma)
{
	VMA_ITERATOR(vmi, mm, 0);

	vma_iter_config(&vmi, vma->vm_start, vma->vm_end);
	if (vma_iter_prealloc(&vmi, vma))
		return -ENOMEM;
	vma_start_write(vma);
	vma_iter_store(&vmi, vma);
	vma_link_file(vma);
	mm->map_count++;
	return 0;
}

/* Inserts a region its caller built; -ENOMEM when it overlaps another or
 * cannot be charged or stored. Caller holds mmap_lock for writing. */
int insert_vm_struct(struct mm_struct *mm, struct vm_area_struct *vma)
{
	unsigned long charged = vma_pages(vma);

	if (find_vma_intersection(mm, vma->vm_start, vma->vm_end))
		return -ENOMEM;
	if ((vma->vm_flags & VM_ACCOUNT) && __vm_enough_memory(mm, (long)charged, 0))
		return -ENOMEM;
	/* Anonymous memory's offsets follow its addresses, so neighbours can
	 * merge; it must not have met a page yet. */
	if (vma_is_anonymous(vma)) {
		BUG_ON(vma->anon_vma);
		vma->vm_pgoff = vma->vm_start >> PAGE_SHIFT;
	}
	if (vma_link(mm, vma)) {
		if (vma->vm_flags & VM_ACCOUNT)
			vm_unacct_memory((long)charged);
		return -ENOMEM;
	}
	return 0;
}

} // extern "C"

/* ---- special mappings: pages the kernel supplies ---- */

static const struct vm_special_mapping *special_mapping(struct vm_area_struct *vma)
{
	return (const struct vm_special_mapping *)vma->vm_private_data;
}

static void special_mapping_close(struct vm_area_struct *vma)
{
	const struct vm_special_mapping *sm = special_mapping(vma);

	if (sm->close)
		sm->close(sm, vma);
}

static const char *special_mapping_name(struct vm_area_struct *vma) { return special_mapping(vma)->name; }

static int special_mapping_mremap(struct vm_area_struct *new_vma)
{
	const struct vm_special_mapping *sm = special_mapping(new_vma);

	if (WARN_ON_ONCE(current->mm != new_vma->vm_mm))
		return -EFAULT;
	return sm->mremap ? sm->mremap(sm, new_vma) : 0;
}

/* The pages are whole: a part of them means nothing. */
static int special_mapping_split(struct vm_area_struct *vma, unsigned long addr) { return -EINVAL; }

static vm_fault_t special_mapping_fault(struct vm_fault *vmf)
{
	const struct vm_special_mapping *sm = special_mapping(vmf->vma);
	struct page **pages;
	pgoff_t pgoff;

	if (sm->fault)
		return sm->fault(sm, vmf->vma, vmf);
	pages = sm->pages;
	for (pgoff = vmf->pgoff; pgoff && *pages; ++pages)
		pgoff--;
	if (!*pages)
		return VM_FAULT_SIGBUS;
	get_page(*pages);
	vmf->page = *pages;
	return 0;
}

extern "C" {

const struct vm_operations_struct special_mapping_vmops = {
	.close = special_mapping_close,
	.may_split = special_mapping_split,
	.mremap = special_mapping_mremap,
	.fault = special_mapping_fault,
	.name = special_mapping_name,
};

/* Caller holds mmap_lock for writing. */
struct vm_area_struct *_install_special_mapping(struct mm_struct *mm, unsigned long addr, unsigned long len,
						 unsigned long vm_flags, const struct vm_special_mapping *sm)
{
	struct vm_area_struct *vma = vm_area_alloc(mm);

	if (!vma)
		return (struct vm_area_struct *)ERR_PTR(-ENOMEM);
	vma->vm_start = addr;
	vma->vm_end = addr + len;
	vma->vm_pgoff = 0;
	vm_flags_init(vma, (vm_flags | mm->def_flags | VM_DONTEXPAND | VM_SOFTDIRTY) & ~VM_LOCKED_MASK);
	vma->vm_page_prot = vm_get_page_prot(vma->vm_flags);
	vma->vm_ops = &special_mapping_vmops;
	vma->vm_private_data = (void *)sm;
	if (insert_vm_struct(mm, vma)) {
		/* Never visible to anyone: freed at once. */
		__vm_area_free(vma);
		return (struct vm_area_struct *)ERR_PTR(-ENOMEM);
	}
	vm_stat_account(mm, vma->vm_flags, (long)(len >> PAGE_SHIFT));
	return vma;
}

bool vma_is_special_mapping(const struct vm_area_struct *vma, const struct vm_special_mapping *sm)
{
	return vma->vm_private_data == sm && vma->vm_ops == &special_mapping_vmops;
}

} // extern "C"

/* ---- the commit reserves ---- */

extern "C" {

/* Free memory in KiB; a momentarily negative count is none. */
static unsigned long free_kbytes(void)
{
	long pages = (long)global_zone_page_state(NR_FREE_PAGES);

	return pages > 0 ? (unsigned long)pages << (PAGE_SHIFT - 10) : 0;
}

/* What an ordinary process may not take under strict accounting: 1/32 of
 * free memory, at most 128 MiB. */
static constexpr unsigned long user_reserve_cap = 1UL << 17;
/* What stays for the administrator to recover with: at most 8 MiB. */
static constexpr unsigned long admin_reserve_cap = 1UL << 13;

int init_user_reserve(void)
{
	sysctl_user_reserve_kbytes = min(free_kbytes() / 32, user_reserve_cap);
	return 0;
}
subsys_initcall(init_user_reserve);

int init_admin_reserve(void)
{
	sysctl_admin_reserve_kbytes = min(free_kbytes() / 32, admin_reserve_cap);
	return 0;
}
subsys_initcall(init_admin_reserve);

/* The memory hot-plug events the reserves follow. */
enum { RESERVE_MEM_ONLINE = 0, RESERVE_MEM_OFFLINE = 2 };

/*
 * Memory came or went. Coming: a reserve strictly between 0 and its cap
 * (so neither switched off nor set to the cap by the administrator) is
 * computed anew. Going: a reserve larger than what is free is computed
 * anew and reported.
 */
int reserve_mem_notifier(struct notifier_block *nb, unsigned long action, void *data)
{
	const unsigned long free = free_kbytes();

	switch (action) {
	case RESERVE_MEM_ONLINE:
		if (sysctl_user_reserve_kbytes > 0 && sysctl_user_reserve_kbytes < user_reserve_cap)
			init_user_reserve();
		if (sysctl_admin_reserve_kbytes > 0 && sysctl_admin_reserve_kbytes < admin_reserve_cap)
			init_admin_reserve();
		break;
	case RESERVE_MEM_OFFLINE:
		if (sysctl_user_reserve_kbytes > free) {
			init_user_reserve();
			pr_info("mmap: vm.user_reserve_kbytes reset to %lu\n", sysctl_user_reserve_kbytes);
		}
		if (sysctl_admin_reserve_kbytes > free) {
			init_admin_reserve();
			pr_info("mmap: vm.admin_reserve_kbytes reset to %lu\n", sysctl_admin_reserve_kbytes);
		}
		break;
	default:
		break;
	}
	return NOTIFY_OK;
}

/* Until memory hot-plug: there is no notifier chain to join;
 * reserve_mem_notifier waits for it. */
static int init_reserve_notifier(void) { return 0; }
subsys_initcall(init_reserve_notifier);

} // extern "C"

/* ---- system-call entries ---- */

SYSCALL_WRAP5(remap_file_pages, sys_remap_file_pages, unsigned long, start, unsigned long, size, unsigned long, prot, unsigned long, pgoff, unsigned long, flags)

/* 32-bit callers pass the same integers and pointers. */
SYSCALL_IA32_AS_X64(brk)
SYSCALL_IA32_AS_X64(munmap)
