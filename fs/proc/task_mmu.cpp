// Address-space sizes of a task: the memory lines of /proc/PID/status and
// the page counts of statm and stat.
//
// The resident-set counters are plain atomics, so the exact and the cheap
// reads are the same value; both clamp a counter caught below zero by a
// racing update to 0.
#include <korvu/huge_mm.h>
#include <korvu/hugetlb.h>
#include <korvu/mm.h>
#include <korvu/mempolicy.h>
#include <korvu/pgtable.h>
#include <korvu/dcache.h>
#include <korvu/fs_file.h>
#include <korvu/kdev_t.h>
#include <korvu/mm_inline.h>
#include <korvu/mmap_lock.h>
#include <korvu/mmu_notifier.h>
#include <korvu/pagewalk.h>
#include <korvu/ptrace.h>
#include <korvu/sched/task.h>
#include <korvu/seq_file.h>
#include <korvu/shmem_fs.h>
#include <korvu/slab.h>
#include <korvu/string.h>
#include <korvu/swap.h>
#include <korvu/swapops.h>
#include <korvu/uaccess.h>
#include <korvu/kstrtox.h>
#include <korvu/capability.h>
#include <korvu/user_namespace.h>
#include <arch/tlbflush.h>

#include "internal.h"

/* A resident-set counter, never below zero. */
static unsigned long mm_counter(struct mm_struct *mm, int member)
{
	long v = atomic_long_read(&mm->rss_stat[member]);

	return v > 0 ? (unsigned long)v : 0;
}

/* Pages to kB, with the width that keeps the status columns aligned. */
static void seq_put_kb(struct seq_file *m, const char *label, unsigned long pages)
{
	seq_put_decimal_ull_width(m, label, (unsigned long long)pages << (PAGE_SHIFT - 10), 8);
}

/* The text span in bytes: whole pages from the first to the last code byte. */
static unsigned long text_span(const struct mm_struct *mm)
{
	return PAGE_ALIGN(mm->end_code) - (mm->start_code & PAGE_MASK);
}

extern "C" {

void task_mem(struct seq_file *m, struct mm_struct *mm)
{
	unsigned long text, lib, swap, anon, file, shmem;
	unsigned long hiwater_vm, total_vm, hiwater_rss, total_rss;

	anon = mm_counter(mm, MM_ANONPAGES);
	file = mm_counter(mm, MM_FILEPAGES);
	shmem = mm_counter(mm, MM_SHMEMPAGES);

	/* The peaks are recorded only when a size shrinks; the current size
	 * may be above them. */
	hiwater_vm = total_vm = mm->total_vm;
	if (hiwater_vm < mm->hiwater_vm)
		hiwater_vm = mm->hiwater_vm;
	hiwater_rss = total_rss = anon + file + shmem;
	if (hiwater_rss < mm->hiwater_rss)
		hiwater_rss = mm->hiwater_rss;

	/* Code beyond the main program's text is library code. */
	text = text_span(mm) >> 10;
	if (text > mm->exec_vm << (PAGE_SHIFT - 10))
		text = mm->exec_vm << (PAGE_SHIFT - 10);
	lib = (mm->exec_vm << (PAGE_SHIFT - 10)) - text;

	swap = mm_counter(mm, MM_SWAPENTS);
	seq_put_kb(m, "VmPeak:\t", hiwater_vm);
	seq_put_kb(m, " kB\nVmSize:\t", total_vm);
	seq_put_kb(m, " kB\nVmLck:\t", mm->locked_vm);
	seq_put_kb(m, " kB\nVmPin:\t", (unsigned long)atomic64_read(&mm->pinned_vm));
	seq_put_kb(m, " kB\nVmHWM:\t", hiwater_rss);
	seq_put_kb(m, " kB\nVmRSS:\t", total_rss);
	seq_put_kb(m, " kB\nRssAnon:\t", anon);
	seq_put_kb(m, " kB\nRssFile:\t", file);
	seq_put_kb(m, " kB\nRssShmem:\t", shmem);
	seq_put_kb(m, " kB\nVmData:\t", mm->data_vm);
	seq_put_kb(m, " kB\nVmStk:\t", mm->stack_vm);
	seq_put_decimal_ull_width(m, " kB\nVmExe:\t", text, 8);
	seq_put_decimal_ull_width(m, " kB\nVmLib:\t", lib, 8);
	seq_put_decimal_ull_width(m, " kB\nVmPTE:\t", mm_pgtables_bytes(mm) >> 10, 8);
	seq_put_kb(m, " kB\nVmSwap:\t", swap);
	seq_puts(m, " kB\n");
	hugetlb_report_usage(m, mm);
}

unsigned long task_vsize(struct mm_struct *mm) { return PAGE_SIZE * mm->total_vm; }

unsigned long task_statm(struct mm_struct *mm, unsigned long *shared, unsigned long *text, unsigned long *data,
			 unsigned long *resident)
{
	*shared = mm_counter(mm, MM_FILEPAGES) + mm_counter(mm, MM_SHMEMPAGES);
	*text = text_span(mm) >> PAGE_SHIFT;
	*data = mm->data_vm + mm->stack_vm;
	*resident = *shared + mm_counter(mm, MM_ANONPAGES);
	return mm->total_vm;
}

} // extern "C"

/*
 * The memory-map files: maps, smaps, smaps_rollup and numa_maps.
 *
 * An open file keeps the address-space record (not its pages) from open
 * to release; the task, a user count and mmap_lock are held only from
 * maps_start to maps_stop, one buffer fill at a time. The file position is the
 * start address of the next area to show, or MAPS_END once all are
 * shown, so a later read restarts where the last one stopped and sees the
 * areas as they are then.
 */

#define MAPS_END (~0UL)

struct proc_maps_private {
	struct inode *inode;
	struct task_struct *task; /* counted, between maps_start and maps_stop */
	struct mm_struct *mm;     /* the record, from open to release */
	/* The task's own policy, referenced between maps_start and
	 * maps_stop: numa_maps shows it for areas without one. */
	struct mempolicy *task_mempolicy;
};

/* The first area at or after addr; updates the position. */
static struct vm_area_struct *maps_find(struct proc_maps_private *priv, loff_t *ppos, unsigned long addr)
{
	struct vm_area_struct *vma = find_vma(priv->mm, addr);

	*ppos = vma ? (loff_t)vma->vm_start : (loff_t)MAPS_END;
	return vma;
}

static void *maps_start(struct seq_file *m, loff_t *ppos)
{
	struct proc_maps_private *priv = (struct proc_maps_private *)m->private_;
	unsigned long last_addr = (unsigned long)*ppos;
	struct mm_struct *mm;
	struct vm_area_struct *vma;

	if (last_addr == MAPS_END)
		return nullptr;
	priv->task = get_proc_task(priv->inode);
	if (!priv->task)
		return ERR_PTR(-ESRCH);
	mm = priv->mm;
	if (!mm || !mmget_not_zero(mm)) {
		put_task_struct(priv->task);
		priv->task = nullptr;
		return nullptr;
	}
	if (mmap_read_lock_killable(mm)) {
		mmput(mm);
		put_task_struct(priv->task);
		priv->task = nullptr;
		return ERR_PTR(-EINTR);
	}
	task_lock(priv->task);
	priv->task_mempolicy = priv->task->mempolicy;
	mpol_get(priv->task_mempolicy);
	task_unlock(priv->task);
	vma = maps_find(priv, ppos, last_addr);
	return vma;
}

static void *maps_next(struct seq_file *m, void *v, loff_t *ppos)
{
	struct proc_maps_private *priv = (struct proc_maps_private *)m->private_;
	struct vm_area_struct *vma = (struct vm_area_struct *)v;

	return maps_find(priv, ppos, vma->vm_end);
}

static void maps_stop(struct seq_file *m, void *v)
{
	struct proc_maps_private *priv = (struct proc_maps_private *)m->private_;
	struct mm_struct *mm = priv->mm;

	if (!priv->task)
		return;
	mpol_put(priv->task_mempolicy);
	priv->task_mempolicy = nullptr;
	mmap_read_unlock(mm);
	mmput(mm);
	put_task_struct(priv->task);
	priv->task = nullptr;
}

static int proc_maps_open(struct inode *inode, struct file *file, const struct seq_operations *ops,
			  size_t size = sizeof(struct proc_maps_private))
{
	struct proc_maps_private *priv = (struct proc_maps_private *)__seq_open_private(file, ops, size);

	if (!priv)
		return -ENOMEM;
	priv->inode = inode;
	priv->mm = proc_mem_open(inode, PTRACE_MODE_READ);
	if (IS_ERR(priv->mm)) {
		int err = (int)PTR_ERR(priv->mm);

		seq_release_private(inode, file);
		return err;
	}
	return 0;
}

static int proc_map_release(struct inode *inode, struct file *file)
{
	struct seq_file *seq = (struct seq_file *)file->private_data;
	struct proc_maps_private *priv = (struct proc_maps_private *)seq->private_;

	if (priv->mm)
		mmdrop(priv->mm);
	return seq_release_private(inode, file);
}

/* "start-end perms offset major:minor inode ", padded to the name column. */
static void show_vma_header_prefix(struct seq_file *m, unsigned long start, unsigned long end, vm_flags_t flags,
				   unsigned long long pgoff, dev_t dev, unsigned long ino)
{
	seq_setwidth(m, 25 + sizeof(void *) * 6 - 1);
	seq_put_hex_ll(m, nullptr, start, 8);
	seq_put_hex_ll(m, "-", end, 8);
	seq_putc(m, ' ');
	seq_putc(m, flags & VM_READ ? 'r' : '-');
	seq_putc(m, flags & VM_WRITE ? 'w' : '-');
	seq_putc(m, flags & VM_EXEC ? 'x' : '-');
	seq_putc(m, flags & VM_MAYSHARE ? 's' : 'p');
	seq_put_hex_ll(m, " ", pgoff, 8);
	seq_put_hex_ll(m, " ", MAJOR(dev), 2);
	seq_put_hex_ll(m, ":", MINOR(dev), 2);
	seq_put_decimal_ull(m, " ", ino);
	seq_putc(m, ' ');
}

/* The file the user opened, for a stacked backing file the upper one. */
static const struct path *file_user_path(struct file *file)
{
	return (file->f_mode & FM_BACKING) ? backing_file_user_path(file) : &file->f_path;
}

/* The name of an area that maps no file, or NULL. */
static const char *vma_special_name(struct vm_area_struct *vma)
{
	struct mm_struct *mm = vma->vm_mm;
	const char *name = nullptr;

	if (vma->vm_ops && vma->vm_ops->name)
		name = vma->vm_ops->name(vma);
	if (!name)
		name = arch_vma_name(vma);
	if (name)
		return name;
	if (!mm)
		return "[vdso]";
	if (vma->vm_start <= mm->brk && vma->vm_end >= mm->start_brk)
		return "[heap]";
	if (vma->vm_start <= mm->start_stack && vma->vm_end >= mm->start_stack)
		return "[stack]";
	return nullptr;
}

static void show_map_vma(struct seq_file *m, struct vm_area_struct *vma)
{
	struct file *file = vma->vm_file;
	unsigned long long pgoff = 0;
	unsigned long ino = 0;
	dev_t dev = 0;
	const char *name = nullptr;

	if (file) {
		const struct inode *inode = d_inode(file_user_path(file)->dentry);

		dev = inode->i_sb->s_dev;
		ino = inode->i_ino;
		pgoff = (unsigned long long)vma->vm_pgoff << PAGE_SHIFT;
	}
	show_vma_header_prefix(m, vma->vm_start, vma->vm_end, vma->vm_flags, pgoff, dev, ino);
	if (file) {
		seq_pad(m, ' ');
		seq_path(m, file_user_path(file), "\n");
	} else if ((name = vma_special_name(vma)) != nullptr) {
		seq_pad(m, ' ');
		seq_puts(m, name);
	}
	seq_putc(m, '\n');
}

static int show_map(struct seq_file *m, void *v)
{
	show_map_vma(m, (struct vm_area_struct *)v);
	return 0;
}

static const struct seq_operations proc_pid_maps_op = {
	.start = maps_start,
	.stop = maps_stop,
	.next = maps_next,
	.show = show_map,
};

static int pid_maps_open(struct inode *inode, struct file *file) { return proc_maps_open(inode, file, &proc_pid_maps_op); }

/* What smaps sums over an area's pages. Sizes in bytes; the proportional
 * sizes in bytes shifted left by PSS_SHIFT, so that a page shared by n
 * mappers adds its share without losing precision. */
#define PSS_SHIFT 12

struct mem_size_stats {
	unsigned long resident;
	unsigned long shared_clean;
	unsigned long shared_dirty;
	unsigned long private_clean;
	unsigned long private_dirty;
	unsigned long referenced;
	unsigned long anonymous;
	unsigned long lazyfree;
	unsigned long anonymous_thp;
	unsigned long shmem_thp;
	unsigned long file_thp;
	unsigned long swap;
	unsigned long shared_hugetlb;
	unsigned long private_hugetlb;
	unsigned long ksm;
	u64 pss;
	u64 pss_anon;
	u64 pss_file;
	u64 pss_shmem;
	u64 pss_dirty;
	u64 pss_locked;
	u64 swap_pss;
};

static void smaps_page_accumulate(struct mem_size_stats *mss, struct folio *folio, unsigned long size, u64 pss,
				  bool dirty, bool locked, bool priv)
{
	mss->pss += pss;
	if (folio_test_anon(folio))
		mss->pss_anon += pss;
	else if (folio_test_swapbacked(folio))
		mss->pss_shmem += pss;
	else
		mss->pss_file += pss;
	if (locked)
		mss->pss_locked += pss;
	if (dirty || PageDirty(&folio->page)) {
		mss->pss_dirty += pss;
		if (priv)
			mss->private_dirty += size;
		else
			mss->shared_dirty += size;
	} else {
		if (priv)
			mss->private_clean += size;
		else
			mss->shared_clean += size;
	}
}

static void smaps_account(struct mem_size_stats *mss, struct page *page, bool young, bool dirty, bool locked,
			  bool present)
{
	struct folio *folio = page_folio(page);
	unsigned long size = PAGE_SIZE;

	if (folio_test_anon(folio)) {
		mss->anonymous += size;
		if (!folio_test_swapbacked(folio) && !dirty && !PageDirty(&folio->page))
			mss->lazyfree += size;
	}
	if (folio_test_ksm(folio))
		mss->ksm += size;
	mss->resident += size;
	if (young || page_flag_test(&folio->page, PG_young) || page_flag_test(&folio->page, PG_referenced))
		mss->referenced += size;

	/* A page nobody else holds is private whatever its map count says. */
	if (folio_ref_count(folio) == 1 || !present) {
		smaps_page_accumulate(mss, folio, size, (u64)size << PSS_SHIFT, dirty, locked, present);
		return;
	}
	int mapcount = atomic_read(page_mapcount_atomic(page)) + 1;
	if (mapcount >= 2)
		smaps_page_accumulate(mss, folio, size, ((u64)size << PSS_SHIFT) / (u64)mapcount, dirty, locked, false);
	else
		smaps_page_accumulate(mss, folio, size, (u64)size << PSS_SHIFT, dirty, locked, true);
}

/* The swap of the file pages behind [addr, end) of a tmpfs area. */
static void smaps_shmem_swap(struct mem_size_stats *mss, struct vm_area_struct *vma, unsigned long addr,
			     unsigned long end)
{
	pgoff_t first = linear_page_index(vma, addr);
	pgoff_t last = linear_page_index(vma, end);

	mss->swap += shmem_partial_swap_usage(vma->vm_file->f_mapping, first, last);
}

static int smaps_pte_hole(unsigned long addr, unsigned long end, int depth, struct mm_walk *walk)
{
	(void)depth;
	smaps_shmem_swap((struct mem_size_stats *)walk->private_, walk->vma, addr, end);
	return 0;
}

static int smaps_pte_entry(pte_t *pte, unsigned long addr, unsigned long next, struct mm_walk *walk)
{
	struct mem_size_stats *mss = (struct mem_size_stats *)walk->private_;
	struct vm_area_struct *vma = walk->vma;
	bool locked = !!(vma->vm_flags & VM_LOCKED);
	pte_t ptent = ptep_get(pte);
	struct page *page;

	if (pte_present(ptent)) {
		page = vm_normal_page(vma, addr, ptent);
		if (page)
			smaps_account(mss, page, pte_young(ptent), pte_dirty(ptent), locked, true);
	} else if (is_swap_pte(ptent)) {
		swp_entry_t entry = pte_to_swp_entry(ptent);

		/* Only a real swap slot is counted, shared out among the
		 * entries that hold it. */
		if (!non_swap_entry(entry)) {
			int mappers = swp_swapcount(entry);

			mss->swap += PAGE_SIZE;
			if (mappers >= 2)
				mss->swap_pss += ((u64)PAGE_SIZE << PSS_SHIFT) / (u64)mappers;
			else
				mss->swap_pss += (u64)PAGE_SIZE << PSS_SHIFT;
		}
	} else if (walk->ops->pte_hole && pte_none(ptent)) {
		/* A tmpfs page never faulted in here may sit in swap. */
		smaps_shmem_swap(mss, vma, addr, addr + PAGE_SIZE);
	}
	return 0;
}

/* A huge entry is counted whole, page by page, and not descended into:
 * reading the report must not split it. */
static int smaps_pmd_entry(pmd_t *pmd, unsigned long addr, unsigned long end, struct mm_walk *walk)
{
	struct mem_size_stats *mss = (struct mem_size_stats *)walk->private_;
	struct vm_area_struct *vma = walk->vma;
	spinlock_t *ptl = pmd_trans_huge_lock(pmd, vma);
	struct page *page;
	pmd_t entry;

	if (!ptl)
		return 0;
	entry = *pmd;
	page = pmd_present(entry) ? vm_normal_page_pmd(vma, addr, entry) : nullptr;
	if (page) {
		for (unsigned long i = 0; i < HPAGE_PMD_NR; i++)
			smaps_account(mss, page + i, pmd_young(entry), pmd_dirty(entry), vma->vm_flags & VM_LOCKED, true);
		if (folio_test_anon(page_folio(page)))
			mss->anonymous_thp += HPAGE_PMD_SIZE;
		else if (folio_test_swapbacked(page_folio(page)))
			mss->shmem_thp += HPAGE_PMD_SIZE;
		else
			mss->file_thp += HPAGE_PMD_SIZE;
	}
	spin_unlock(ptl);
	walk->action = ACTION_CONTINUE;
	return 0;
}

/* Both walks see the same entries; the tmpfs one also asks the file about
 * the holes, for pages of a private writable mapping never faulted in. */
static const struct mm_walk_ops smaps_walk_ops = {
	.pmd_entry = smaps_pmd_entry,
	.pte_entry = smaps_pte_entry,
	.walk_lock = PGWALK_RDLOCK,
};

static const struct mm_walk_ops smaps_shmem_walk_ops = {
	.pmd_entry = smaps_pmd_entry,
	.pte_entry = smaps_pte_entry,
	.pte_hole = smaps_pte_hole,
	.walk_lock = PGWALK_RDLOCK,
};

/* Caller holds mmap_lock for reading. */
static void smap_gather_stats(struct vm_area_struct *vma, struct mem_size_stats *mss, unsigned long start)
{
	if (start >= vma->vm_end)
		return;
	if (vma->vm_flags & VM_HUGETLB)
		return;
	const struct mm_walk_ops *ops = &smaps_walk_ops;
	if (vma->vm_file && shmem_mapping(vma->vm_file->f_mapping)) {
		unsigned long shmem_swapped = shmem_swap_usage(vma);

		/* The file's count is exact for the whole area unless a
		 * private writable mapping may have replaced some of its pages
		 * by anonymous copies; then the holes are asked one by one. */
		if (!start && (!shmem_swapped || (vma->vm_flags & VM_SHARED) || !(vma->vm_flags & VM_WRITE)))
			mss->swap += shmem_swapped;
		else
			ops = &smaps_shmem_walk_ops;
	}
	walk_page_range(vma->vm_mm, start ? start : vma->vm_start, vma->vm_end, ops, mss);
}

/* The statistics lines; rollup adds the split of the proportional size. */
static void __show_smap(struct seq_file *m, const struct mem_size_stats *mss, bool rollup)
{
	auto kb = [m](const char *label, unsigned long bytes, unsigned int width) {
		seq_put_decimal_ull_width(m, label, bytes >> 10, width);
	};
	auto pss_kb = [m](const char *label, u64 pss) {
		seq_put_decimal_ull_width(m, label, pss >> (10 + PSS_SHIFT), 8);
	};

	kb("Rss:            ", mss->resident, 8);
	pss_kb(" kB\nPss:            ", mss->pss);
	pss_kb(" kB\nPss_Dirty:      ", mss->pss_dirty);
	if (rollup) {
		pss_kb(" kB\nPss_Anon:       ", mss->pss_anon);
		pss_kb(" kB\nPss_File:       ", mss->pss_file);
		pss_kb(" kB\nPss_Shmem:      ", mss->pss_shmem);
	}
	kb(" kB\nShared_Clean:   ", mss->shared_clean, 8);
	kb(" kB\nShared_Dirty:   ", mss->shared_dirty, 8);
	kb(" kB\nPrivate_Clean:  ", mss->private_clean, 8);
	kb(" kB\nPrivate_Dirty:  ", mss->private_dirty, 8);
	kb(" kB\nReferenced:     ", mss->referenced, 8);
	kb(" kB\nAnonymous:      ", mss->anonymous, 8);
	kb(" kB\nKSM:            ", mss->ksm, 8);
	kb(" kB\nLazyFree:       ", mss->lazyfree, 8);
	kb(" kB\nAnonHugePages:  ", mss->anonymous_thp, 8);
	kb(" kB\nShmemPmdMapped: ", mss->shmem_thp, 8);
	kb(" kB\nFilePmdMapped:  ", mss->file_thp, 8);
	kb(" kB\nShared_Hugetlb: ", mss->shared_hugetlb, 8);
	kb(" kB\nPrivate_Hugetlb: ", mss->private_hugetlb, 7);
	kb(" kB\nSwap:           ", mss->swap, 8);
	pss_kb(" kB\nSwapPss:        ", mss->swap_pss);
	pss_kb(" kB\nLocked:         ", mss->pss_locked);
	seq_puts(m, " kB\n");
}

/* The two-letter names of the area flags, by bit; empty ones are never
 * printed. */
static const char vm_flag_mnemonics[64][2] = {
	{'r', 'd'}, {'w', 'r'}, {'e', 'x'}, {'s', 'h'}, {'m', 'r'}, {'m', 'w'}, {'m', 'e'}, {'m', 's'},
	{'g', 'd'}, {'u', 'm'}, {'p', 'f'}, {'?', '?'}, {'u', 'w'}, {'l', 'o'}, {'i', 'o'}, {'s', 'r'},
	{'r', 'r'}, {'d', 'c'}, {'d', 'e'}, {'l', 'f'}, {'a', 'c'}, {'n', 'r'}, {'h', 't'}, {'s', 'f'},
	{'a', 'r'}, {'w', 'f'}, {'d', 'd'}, {'s', 'd'}, {'m', 'm'}, {'h', 'g'}, {'n', 'h'}, {'m', 'g'},
	{0, 0},	    {0, 0},	{0, 0},	    {0, 0},	{'?', '?'}, {'s', 's'}, {'u', 'i'}, {'?', '?'},
	{'d', 'p'}, {'?', '?'}, {'?', '?'}, {'?', '?'}, {'?', '?'}, {'?', '?'}, {'?', '?'}, {'?', '?'},
	{'?', '?'}, {'?', '?'}, {'?', '?'}, {'?', '?'}, {'?', '?'}, {'?', '?'}, {'?', '?'}, {'?', '?'},
	{'?', '?'}, {'?', '?'}, {'?', '?'}, {'?', '?'}, {'?', '?'}, {'?', '?'}, {'?', '?'}, {'s', 'l'},
};

static void show_smap_vma_flags(struct seq_file *m, struct vm_area_struct *vma)
{
	seq_puts(m, "VmFlags: ");
	for (unsigned int i = 0; i < 64; i++) {
		if (!vm_flag_mnemonics[i][0] || !(vma->vm_flags & (1UL << i)))
			continue;
		seq_putc(m, vm_flag_mnemonics[i][0]);
		seq_putc(m, vm_flag_mnemonics[i][1]);
		seq_putc(m, ' ');
	}
	seq_putc(m, '\n');
}

static int show_smap(struct seq_file *m, void *v)
{
	struct vm_area_struct *vma = (struct vm_area_struct *)v;
	struct mem_size_stats mss = {};
	unsigned long page_kb = vma_kernel_pagesize(vma) >> 10;

	smap_gather_stats(vma, &mss, 0);
	show_map_vma(m, vma);
	seq_put_decimal_ull_width(m, "Size:           ", (vma->vm_end - vma->vm_start) >> 10, 8);
	seq_put_decimal_ull_width(m, " kB\nKernelPageSize: ", page_kb, 8);
	seq_put_decimal_ull_width(m, " kB\nMMUPageSize:    ", page_kb, 8);
	seq_puts(m, " kB\n");
	__show_smap(m, &mss, false);
	/* Huge pages of any order, as the current settings allow them. */
	seq_put_decimal_ull_width(m, "THPeligible:    ",
				  thp_vma_allowable_orders(vma, vma->vm_flags, TVA_SMAPS | TVA_ENFORCE_SYSFS,
							   THP_ORDERS_ALL_ANON | THP_ORDERS_ALL_FILE_DEFAULT |
								   THP_ORDERS_ALL_SPECIAL) != 0,
				  8);
	seq_putc(m, '\n');
	show_smap_vma_flags(m, vma);
	return 0;
}

static const struct seq_operations proc_pid_smaps_op = {
	.start = maps_start,
	.stop = maps_stop,
	.next = maps_next,
	.show = show_smap,
};

static int pid_smaps_open(struct inode *inode, struct file *file)
{
	return proc_maps_open(inode, file, &proc_pid_smaps_op);
}

static int show_smaps_rollup(struct seq_file *m, void *v)
{
	struct proc_maps_private *priv = (struct proc_maps_private *)m->private_;
	struct mem_size_stats mss = {};
	struct mm_struct *mm = priv->mm;
	struct vm_area_struct *vma;
	unsigned long vma_start = 0, last_vma_end = 0;
	int ret;

	TaskRef task(get_proc_task(priv->inode));
	if (!task)
		return -ESRCH;
	if (!mm || !mmget_not_zero(mm))
		return -ESRCH;
	ret = mmap_read_lock_killable(mm);
	if (ret) {
		mmput(mm);
		return ret;
	}
	vma = find_vma(mm, 0);
	if (vma)
		vma_start = vma->vm_start;
	for (; vma; vma = find_vma(mm, last_vma_end)) {
		/* An area that grew or merged since is gathered from where
		 * the last one ended. */
		smap_gather_stats(vma, &mss, vma->vm_start < last_vma_end ? last_vma_end : 0);
		last_vma_end = vma->vm_end;
	}
	show_vma_header_prefix(m, vma_start, last_vma_end, 0, 0, 0, 0);
	seq_pad(m, ' ');
	seq_puts(m, "[rollup]\n");
	__show_smap(m, &mss, true);
	mmap_read_unlock(mm);
	mmput(mm);
	return 0;
}

static int smaps_rollup_open(struct inode *inode, struct file *file)
{
	struct proc_maps_private *priv =
		(struct proc_maps_private *)kzalloc(sizeof(struct proc_maps_private), GFP_KERNEL_ACCOUNT);
	int ret;

	if (!priv)
		return -ENOMEM;
	ret = single_open(file, show_smaps_rollup, priv);
	if (ret)
		goto out_free;
	priv->inode = inode;
	priv->mm = proc_mem_open(inode, PTRACE_MODE_READ);
	if (IS_ERR_OR_NULL(priv->mm)) {
		ret = priv->mm ? (int)PTR_ERR(priv->mm) : -ESRCH;
		single_release(inode, file);
		goto out_free;
	}
	return 0;
out_free:
	kfree(priv);
	return ret;
}

static int smaps_rollup_release(struct inode *inode, struct file *file)
{
	struct seq_file *seq = (struct seq_file *)file->private_data;
	struct proc_maps_private *priv = (struct proc_maps_private *)seq->private_;

	if (priv->mm)
		mmdrop(priv->mm);
	kfree(priv);
	return single_release(inode, file);
}

/*
 * numa_maps: per area its policy and where its resident pages live.
 */

struct numa_maps {
	unsigned long pages;
	unsigned long anon;
	unsigned long active;
	unsigned long writeback;
	unsigned long mapcount_max;
	unsigned long dirty;
	unsigned long swapcache;
	unsigned long node[MAX_NUMNODES];
};

struct numa_maps_private {
	struct proc_maps_private proc_maps;
	struct numa_maps md;
};

static void gather_stats(struct page *page, struct numa_maps *md, bool pte_dirty, unsigned long nr_pages)
{
	struct folio *folio = page_folio(page);
	int count = atomic_read(page_mapcount_atomic(page)) + 1;

	md->pages += nr_pages;
	if (pte_dirty || folio_test_dirty(folio))
		md->dirty += nr_pages;
	if (folio_test_swapcache(folio))
		md->swapcache += nr_pages;
	if (folio_test_active(folio) || folio_test_unevictable(folio))
		md->active += nr_pages;
	if (folio_test_writeback(folio))
		md->writeback += nr_pages;
	if (folio_test_anon(folio))
		md->anon += nr_pages;
	if ((unsigned long)count > md->mapcount_max)
		md->mapcount_max = (unsigned long)count;
	md->node[folio_nid(folio)] += nr_pages;
}

/* The page an entry maps, when it is one numa_maps counts. */
static struct page *can_gather_numa_stats(pte_t pte, struct vm_area_struct *vma, unsigned long addr)
{
	struct page *page;

	if (!pte_present(pte))
		return nullptr;
	page = vm_normal_page(vma, addr, pte);
	if (!page || is_zone_device_page(page) || PageReserved(page))
		return nullptr;
	if (!node_state(page_to_nid(page), N_MEMORY))
		return nullptr;
	return page;
}

static int gather_pte_stats(pte_t *pte, unsigned long addr, unsigned long next, struct mm_walk *walk)
{
	struct numa_maps *md = (struct numa_maps *)walk->private_;
	pte_t ptent = ptep_get(pte);
	struct page *page = can_gather_numa_stats(ptent, walk->vma, addr);

	if (page)
		gather_stats(page, md, pte_dirty(ptent), 1);
	return 0;
}

static const struct mm_walk_ops show_numa_ops = {
	.pte_entry = gather_pte_stats,
	.walk_lock = PGWALK_RDLOCK,
};

static int show_numa_map(struct seq_file *m, void *v)
{
	struct numa_maps_private *numa_priv = (struct numa_maps_private *)m->private_;
	struct vm_area_struct *vma = (struct vm_area_struct *)v;
	struct numa_maps *md = &numa_priv->md;
	struct file *file = vma->vm_file;
	struct mm_struct *mm = vma->vm_mm;
	char buffer[64];
	struct mempolicy *pol;
	pgoff_t ilx;
	int nid;

	if (!mm)
		return 0;
	memset(md, 0, sizeof(*md));

	pol = __get_vma_policy(vma, vma->vm_start, &ilx);
	if (pol) {
		mpol_to_str(buffer, sizeof(buffer), pol);
		mpol_cond_put(pol);
	} else {
		mpol_to_str(buffer, sizeof(buffer), numa_priv->proc_maps.task_mempolicy);
	}

	seq_printf(m, "%08lx %s", vma->vm_start, buffer);
	if (file) {
		seq_puts(m, " file=");
		seq_path(m, file_user_path(file), "\n\t= ");
	} else if (vma->vm_start <= mm->brk && vma->vm_end >= mm->start_brk) {
		seq_puts(m, " heap");
	} else if (vma->vm_start <= mm->start_stack && vma->vm_end >= mm->start_stack) {
		seq_puts(m, " stack");
	}
	if (vma->vm_flags & VM_HUGETLB)
		seq_puts(m, " huge");

	walk_page_range(vma->vm_mm, vma->vm_start, vma->vm_end, &show_numa_ops, md);

	if (!md->pages)
		goto out;
	if (md->anon)
		seq_printf(m, " anon=%lu", md->anon);
	if (md->dirty)
		seq_printf(m, " dirty=%lu", md->dirty);
	if (md->pages != md->anon && md->pages != md->dirty)
		seq_printf(m, " mapped=%lu", md->pages);
	if (md->mapcount_max > 1)
		seq_printf(m, " mapmax=%lu", md->mapcount_max);
	if (md->swapcache)
		seq_printf(m, " swapcache=%lu", md->swapcache);
	if (md->active < md->pages && !(vma->vm_flags & VM_HUGETLB))
		seq_printf(m, " active=%lu", md->active);
	if (md->writeback)
		seq_printf(m, " writeback=%lu", md->writeback);
	for_each_node_state(nid, N_MEMORY)
		if (md->node[nid])
			seq_printf(m, " N%d=%lu", nid, md->node[nid]);
	seq_printf(m, " kernelpagesize_kB=%lu", vma_kernel_pagesize(vma) >> 10);
out:
	seq_putc(m, '\n');
	return 0;
}

static const struct seq_operations proc_pid_numa_maps_op = {
	.start = maps_start,
	.stop = maps_stop,
	.next = maps_next,
	.show = show_numa_map,
};

static int pid_numa_maps_open(struct inode *inode, struct file *file)
{
	return proc_maps_open(inode, file, &proc_pid_numa_maps_op, sizeof(struct numa_maps_private));
}

extern "C" {

const struct file_operations proc_pid_maps_operations = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = pid_maps_open,
	.release = proc_map_release,
};

const struct file_operations proc_pid_smaps_operations = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = pid_smaps_open,
	.release = proc_map_release,
};

const struct file_operations proc_pid_smaps_rollup_operations = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = smaps_rollup_open,
	.release = smaps_rollup_release,
};

const struct file_operations proc_pid_numa_maps_operations = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = pid_numa_maps_open,
	.release = proc_map_release,
};

} // extern "C"

/*
 * The page map: one 64-bit entry per virtual page, at offset (address /
 * 4096) * 8; and clear_refs, which clears accessed bits or the resident
 * peak.
 */

#define PM_ENTRY_BYTES sizeof(u64)
#define PM_PFRAME_MASK ((1ULL << 55) - 1)
#define PM_SOFT_DIRTY (1ULL << 55)
#define PM_MMAP_EXCLUSIVE (1ULL << 56)
#define PM_UFFD_WP (1ULL << 57)
#define PM_FILE (1ULL << 61)
#define PM_SWAP (1ULL << 62)
#define PM_PRESENT (1ULL << 63)
#define PAGEMAP_WALK_SIZE PMD_SIZE
#define PM_BUFFER_ENTRIES (PAGEMAP_WALK_SIZE >> PAGE_SHIFT)
/* A walk result that only says the buffer is full. */
#define PM_END_OF_BUFFER 1

struct pagemapread {
	int pos, len;
	u64 *buffer;
	bool show_pfn;
};

static int add_to_pagemap(u64 entry, struct pagemapread *pm)
{
	pm->buffer[pm->pos++] = entry;
	return pm->pos >= pm->len ? PM_END_OF_BUFFER : 0;
}

static int pagemap_pte_hole(unsigned long start, unsigned long end, int depth, struct mm_walk *walk)
{
	struct pagemapread *pm = (struct pagemapread *)walk->private_;
	/* Inside an area not written since its soft-dirty bits were cleared,
	 * a page without tables is clean; a new area is dirty as a whole. */
	u64 entry = walk->vma && (walk->vma->vm_flags & VM_SOFTDIRTY) ? PM_SOFT_DIRTY : 0;
	int err = 0;

	for (unsigned long addr = start; addr < end; addr += PAGE_SIZE) {
		err = add_to_pagemap(entry, pm);
		if (err)
			break;
	}
	return err;
}

static int pagemap_pte_entry(pte_t *pte, unsigned long addr, unsigned long next, struct mm_walk *walk)
{
	struct pagemapread *pm = (struct pagemapread *)walk->private_;
	pte_t ptent = ptep_get(pte);
	struct page *page = nullptr;
	u64 frame = 0, flags = 0;

	if (pte_present(ptent)) {
		if (pm->show_pfn)
			frame = pte_pfn(ptent);
		flags |= PM_PRESENT;
		page = vm_normal_page(walk->vma, addr, ptent);
		if (pte_soft_dirty(ptent))
			flags |= PM_SOFT_DIRTY;
		if (pte_uffd_wp(ptent))
			flags |= PM_UFFD_WP;
	} else if (is_swap_pte(ptent)) {
		swp_entry_t entry = pte_to_swp_entry(ptent);
		unsigned long offset = swp_offset(entry);

		if (pte_swp_soft_dirty(ptent))
			flags |= PM_SOFT_DIRTY;
		if (pte_swp_uffd_wp(ptent) || pte_marker_uffd_wp(ptent))
			flags |= PM_UFFD_WP;
		/* A migration or poison entry names a frame, and so a page. */
		if (is_pfn_swap_entry(entry)) {
			offset = swp_offset_pfn(entry);
			page = pfn_to_page(offset);
		}
		if (pm->show_pfn)
			frame = swp_type(entry) | ((u64)offset << 5);
		flags |= PM_SWAP;
	}
	if (page) {
		if (!folio_test_anon(page_folio(page)))
			flags |= PM_FILE;
		if ((flags & PM_PRESENT) && atomic_read(page_mapcount_atomic(page)) == 0)
			flags |= PM_MMAP_EXCLUSIVE;
	}
	if (walk->vma->vm_flags & VM_SOFTDIRTY)
		flags |= PM_SOFT_DIRTY;
	return add_to_pagemap((frame & PM_PFRAME_MASK) | flags, pm);
}

static const struct mm_walk_ops pagemap_ops = {
	.pte_entry = pagemap_pte_entry,
	.pte_hole = pagemap_pte_hole,
	.walk_lock = PGWALK_RDLOCK,
};

static ssize_t pagemap_read(struct file *file, char __user *buf, size_t count, loff_t *ppos)
{
	struct mm_struct *mm = (struct mm_struct *)file->private_data;
	struct pagemapread pm;
	unsigned long src, svpfn, start_vaddr, end_vaddr;
	ssize_t ret = 0, copied = 0;

	if (!mm || !mmget_not_zero(mm))
		return 0;
	if ((*ppos % PM_ENTRY_BYTES) || (count % PM_ENTRY_BYTES)) {
		ret = -EINVAL;
		goto out_mm;
	}
	if (!count)
		goto out_mm;
	/* Frame numbers tell where memory sits: only for administrators. */
	pm.show_pfn = file_ns_capable(file, &init_user_ns, CAP_SYS_ADMIN);
	pm.len = (int)PM_BUFFER_ENTRIES;
	pm.buffer = (u64 *)kmalloc_array((size_t)pm.len, PM_ENTRY_BYTES, GFP_KERNEL);
	ret = -ENOMEM;
	if (!pm.buffer)
		goto out_mm;

	src = (unsigned long)*ppos;
	svpfn = src / PM_ENTRY_BYTES;
	end_vaddr = mm->task_size;
	if (svpfn > mm->task_size >> PAGE_SHIFT)
		start_vaddr = end_vaddr;
	else
		start_vaddr = svpfn << PAGE_SHIFT;
	if (start_vaddr < end_vaddr) {
		unsigned long end = start_vaddr + ((count / PM_ENTRY_BYTES) << PAGE_SHIFT);

		if (end >= start_vaddr && end < mm->task_size)
			end_vaddr = end;
	}
	ret = 0;
	while (count && start_vaddr < end_vaddr) {
		unsigned long end;
		size_t len;

		pm.pos = 0;
		end = (start_vaddr + PAGEMAP_WALK_SIZE) & PMD_MASK;
		if (end < start_vaddr || end > end_vaddr)
			end = end_vaddr;
		ret = mmap_read_lock_killable(mm);
		if (ret)
			goto out_free;
		ret = walk_page_range(mm, start_vaddr, end, &pagemap_ops, &pm);
		mmap_read_unlock(mm);
		start_vaddr = end;
		len = (size_t)pm.pos * PM_ENTRY_BYTES;
		if (len > count)
			len = count;
		if (copy_to_user(buf, pm.buffer, len)) {
			ret = -EFAULT;
			goto out_free;
		}
		copied += (ssize_t)len;
		buf += len;
		count -= len;
		*ppos += (loff_t)len;
		if (ret && ret != PM_END_OF_BUFFER)
			break;
		ret = 0;
	}
	if (!ret || ret == PM_END_OF_BUFFER)
		ret = copied;
out_free:
	kfree(pm.buffer);
out_mm:
	mmput(mm);
	return ret;
}

static int pagemap_open(struct inode *inode, struct file *file)
{
	struct mm_struct *mm = proc_mem_open(inode, PTRACE_MODE_READ);

	if (IS_ERR_OR_NULL(mm))
		return mm ? (int)PTR_ERR(mm) : -ESRCH;
	file->private_data = mm;
	return 0;
}

static int pagemap_release(struct inode *inode, struct file *file)
{
	struct mm_struct *mm = (struct mm_struct *)file->private_data;

	if (mm)
		mmdrop(mm);
	return 0;
}

enum clear_refs_types {
	CLEAR_REFS_ALL = 1,
	CLEAR_REFS_ANON,
	CLEAR_REFS_MAPPED,
	CLEAR_REFS_SOFT_DIRTY,
	CLEAR_REFS_MM_HIWATER_RSS,
	CLEAR_REFS_LAST,
};

struct clear_refs_private {
	enum clear_refs_types type;
};

/* Soft-dirty: the entry loses its soft-dirty bit and is write-protected,
 * so that the next write faults and marks it again. A writable page of a
 * copy-on-write area that may be pinned for DMA keeps its entry: making it
 * fault would break the copy away from the pinned page. */
static void clear_soft_dirty(struct vm_area_struct *vma, unsigned long addr, pte_t *pte)
{
	pte_t ptent = ptep_get(pte);

	if (pte_present(ptent)) {
		if (pte_write(ptent) && is_cow_mapping(vma->vm_flags) &&
		    test_bit(MMF_HAS_PINNED, &vma->vm_mm->flags)) {
			struct page *page = vm_normal_page(vma, addr, ptent);

			if (page && folio_maybe_dma_pinned(page_folio(page)))
				return;
		}
		/* Exchanged, not rewritten: a dirty bit the processor sets
		 * meanwhile is kept. */
		ptent = ptep_get_and_clear(vma->vm_mm, addr, pte);
		ptent = pte_clear_soft_dirty(pte_wrprotect(ptent));
		set_pte_at(vma->vm_mm, addr, pte, ptent);
	} else if (is_swap_pte(ptent)) {
		set_pte_at(vma->vm_mm, addr, pte, pte_swp_clear_soft_dirty(ptent));
	}
}

static int clear_refs_pte_entry(pte_t *pte, unsigned long addr, unsigned long next, struct mm_walk *walk)
{
	struct clear_refs_private *cp = (struct clear_refs_private *)walk->private_;
	pte_t ptent = ptep_get(pte);

	if (cp->type == CLEAR_REFS_SOFT_DIRTY) {
		clear_soft_dirty(walk->vma, addr, pte);
		return 0;
	}
	if (!pte_present(ptent))
		return 0;
	ptep_test_and_clear_young(walk->vma, addr, pte);
	struct page *page = vm_normal_page(walk->vma, addr, ptent);
	if (page) {
		struct folio *folio = page_folio(page);

		folio_test_clear_young(folio);
		folio_test_clear_referenced(folio);
	}
	return 0;
}

/* Which areas a type touches: 1 skips the area. */
static int clear_refs_test_walk(unsigned long start, unsigned long end, struct mm_walk *walk)
{
	struct clear_refs_private *cp = (struct clear_refs_private *)walk->private_;
	struct vm_area_struct *vma = walk->vma;

	if (vma->vm_flags & VM_PFNMAP)
		return 1;
	if (cp->type == CLEAR_REFS_ANON && vma->vm_file)
		return 1;
	if (cp->type == CLEAR_REFS_MAPPED && !vma->vm_file)
		return 1;
	return 0;
}

static const struct mm_walk_ops clear_refs_walk_ops = {
	.pte_entry = clear_refs_pte_entry,
	.test_walk = clear_refs_test_walk,
	.walk_lock = PGWALK_WRLOCK,
};

static ssize_t clear_refs_write(struct file *file, const char __user *buf, size_t count, loff_t *ppos)
{
	char buffer[13] = {};
	enum clear_refs_types type;
	struct mm_struct *mm;
	int itype, rv;

	if (count > sizeof(buffer) - 1)
		count = sizeof(buffer) - 1;
	if (copy_from_user(buffer, buf, count))
		return -EFAULT;
	rv = kstrtoint(strim(buffer), 10, &itype);
	if (rv < 0)
		return rv;
	type = (enum clear_refs_types)itype;
	if (type < CLEAR_REFS_ALL || type >= CLEAR_REFS_LAST)
		return -EINVAL;

	TaskRef task_ref(get_proc_task(file_inode(file)));
	struct task_struct *task = task_ref.get();
	if (!task)
		return -ESRCH;
	mm = get_task_mm(task);
	if (!mm)
		return (ssize_t)count;
	struct clear_refs_private cp = {.type = type};

	if (mmap_write_lock_killable(mm)) {
		count = (size_t)-EINTR;
		goto out_mm;
	}
	if (type == CLEAR_REFS_MM_HIWATER_RSS) {
		/* The peak restarts from what is resident now. */
		mm->hiwater_rss = atomic_long_read(&mm->rss_stat[MM_ANONPAGES]) +
				  atomic_long_read(&mm->rss_stat[MM_FILEPAGES]) +
				  atomic_long_read(&mm->rss_stat[MM_SHMEMPAGES]);
	} else {
		struct mmu_notifier_range range;

		if (type == CLEAR_REFS_SOFT_DIRTY) {
			struct vm_area_struct *vma;
			VMA_ITERATOR(vmi, mm, 0);

			/* Areas become clean as a whole; their protection is
			 * recomputed so that shared ones notify writes. */
			for_each_vma(vmi, vma) {
				if (!(vma->vm_flags & VM_SOFTDIRTY))
					continue;
				vm_flags_clear(vma, VM_SOFTDIRTY);
				vma_set_page_prot(vma);
			}
			inc_tlb_flush_pending(mm);
			mmu_notifier_range_init(&range, MMU_NOTIFY_SOFT_DIRTY, 0, mm, 0, -1UL);
			mmu_notifier_invalidate_range_start(&range);
		}
		walk_page_range(mm, 0, ULONG_MAX, &clear_refs_walk_ops, &cp);
		if (type == CLEAR_REFS_SOFT_DIRTY) {
			mmu_notifier_invalidate_range_end(&range);
			flush_tlb_mm(mm);
			dec_tlb_flush_pending(mm);
		} else {
			flush_tlb_mm(mm);
		}
	}
	mmap_write_unlock(mm);
out_mm:
	mmput(mm);
	return (ssize_t)count;
}

extern "C" {

const struct file_operations proc_pagemap_operations = {
	.llseek = mem_lseek,
	.read = pagemap_read,
	.unlocked_ioctl = do_pagemap_cmd,
	.compat_ioctl = do_pagemap_cmd,
	.open = pagemap_open,
	.release = pagemap_release,
};

const struct file_operations proc_clear_refs_operations = {
	.llseek = noop_llseek,
	.write = clear_refs_write,
};

} // extern "C"
