// Address-space and region records as process creation hands them out:
// the object caches, a new empty address space, a copy of one for a forked
// child, its user and count references, and region records.
//
// mm_users counts the users of the mappings; together they hold one
// mm_count reference, which keeps the record. A fork copies the regions
// with the parent's mmap_lock held for writing throughout (the child's is
// taken second, nested), so no fault or mapping change runs meanwhile.
#include <korvu/aio.h>
#include <korvu/huge_mm.h>
#include <korvu/path.h>
#include <arch/mmu_context.h>
#include <arch/pgtable.h>
#include <korvu/init.h>
#include <korvu/completion.h>
#include <korvu/jiffies.h>
#include <korvu/hugetlb.h>
#include <korvu/mm.h>
#include <korvu/userfaultfd_k.h>
#include <korvu/mmap_lock.h>
#include <korvu/mmu_notifier.h>
#include <korvu/pgtable.h>
#include <korvu/sched.h>
#include <korvu/percpu.h>
#include <korvu/sched/mm.h>
#include <korvu/slab.h>
#include <korvu/string.h>
#include <korvu/swap.h>
#include <korvu/fs.h>
#include <korvu/mempolicy.h>
#include <korvu/rmap.h>
#include <korvu/sched/signal.h>
#include <korvu/sched/task.h>
#include <korvu/user_namespace.h>
#include <korvu/xarray.h>
#include <korvu/fdtable.h>
#include <korvu/fs_struct.h>
#include <korvu/futex.h>
#include <korvu/nsproxy.h>
#include <korvu/workqueue.h>
#include <korvu/uaccess.h>
#include <korvu/init.h>
#include <korvu/kstrtox.h>
#include <korvu/err.h>
#include <korvu/file.h>
#include <korvu/ptrace.h>
#include <korvu/rwsem.h>

extern "C" {

static struct kmem_cache *mm_cachep;
/* Thread-group records and handler tables; kept by the task code in
 * kernel/fork.cpp. */
struct kmem_cache *signal_cachep;
struct kmem_cache *sighand_cachep;
static struct kmem_cache *vm_area_cachep;
static struct kmem_cache *vma_lock_cachep;

/* Address-space flags a child does not inherit: bits 11-23, 25-27, 29. */
#define MMF_NOT_INHERITED 0x2efff800UL
/* Set on a copy that failed part-way. */
#define MMF_UNSTABLE 22
/* The memory-deny-write-execute bit and the bit that keeps it from
 * being inherited. */
#define MMF_HAS_MDWE_NO_INHERIT 29
/* The only region flag a child's default flags keep: no huge pages. */
#define VM_NOHUGEPAGE_DEF 0x40000000UL

const struct vm_operations_struct vma_dummy_vm_ops = {};

/* ---- regions ---- */

static bool vma_lock_alloc(struct vm_area_struct *vma)
{
	vma->vm_lock = (struct vma_lock *)kmem_cache_alloc(vma_lock_cachep, GFP_KERNEL);
	if (!vma->vm_lock)
		return false;
	init_rwsem(&vma->vm_lock->lock);
	vma->vm_lock_seq = UINT_MAX;
	return true;
}

struct vm_area_struct *vm_area_alloc(struct mm_struct *mm)
{
	struct vm_area_struct *vma = (struct vm_area_struct *)kmem_cache_zalloc(vm_area_cachep, GFP_KERNEL);

	if (!vma)
		return nullptr;
	if (!vma_lock_alloc(vma)) {
		kmem_cache_free(vm_area_cachep, vma);
		return nullptr;
	}
	vma->vm_mm = mm;
	vma->vm_ops = &vma_dummy_vm_ops;
	INIT_LIST_HEAD(&vma->anon_vma_chain);
	return vma;
}

struct vm_area_struct *vm_area_dup(struct vm_area_struct *orig)
{
	struct vm_area_struct *n = (struct vm_area_struct *)kmem_cache_alloc(vm_area_cachep, GFP_KERNEL);

	if (!n)
		return nullptr;
	memcpy((void *)n, orig, sizeof(*n));
	if (!vma_lock_alloc(n)) {
		kmem_cache_free(vm_area_cachep, n);
		return nullptr;
	}
	INIT_LIST_HEAD(&n->anon_vma_chain);
	n->shared.rb = {};
	n->shared.rb_subtree_last = 0;
	n->detached = false;
	return n;
}

void __vm_area_free(struct vm_area_struct *vma)
{
	kmem_cache_free(vma_lock_cachep, vma->vm_lock);
	kmem_cache_free(vm_area_cachep, vma);
}

static void vm_area_free_rcu_cb(struct rcu_head *head)
{
	__vm_area_free(container_of(head, struct vm_area_struct, vm_rcu));
}

/* Lock-free readers may still hold the region: free after a grace
 * period. */
void vm_area_free(struct vm_area_struct *vma) { call_rcu(&vma->vm_rcu, vm_area_free_rcu_cb); }

/* ---- address spaces ---- */

int init_new_context(struct task_struct *tsk, struct mm_struct *mm)
{
	mm->context.ctx_id = (u64)atomic64_inc_return(&last_mm_ctx_id);
	atomic64_set(&mm->context.tlb_gen, 0);
	mm->context.next_trim_cpumask = jiffies + HZ;
	init_rwsem(&mm->context.ldt_usr_sem);
	mutex_init(&mm->context.lock);
	/* A fork copies the parent's record: the table is copied later. */
	mm->context.ldt = nullptr;
	mm->context.execute_only_pkey = -1;
	mm->context.pkey_allocation_map = 1;
	return 0;
}

void destroy_context(struct mm_struct *mm) { destroy_context_ldt(mm); }

extern "C" {
/* Core-dump filter of address spaces created without a parent one. */
unsigned long default_dump_filter = (0x33UL << MMF_DUMP_FILTER_SHIFT) & MMF_DUMP_FILTER_MASK;
}

static int coredump_filter_setup(char *s)
{
	default_dump_filter = (simple_strtoul(s, nullptr, 0) << MMF_DUMP_FILTER_SHIFT) & MMF_DUMP_FILTER_MASK;
	return 1;
}
__setup("coredump_filter=", coredump_filter_setup);

/* ---- concurrency-ID state of an address space ---- */

void mm_init_cid(struct mm_struct *mm)
{
	unsigned int cpu;

	for_each_possible_cpu(cpu) {
		struct mm_cid *slot = per_cpu_ptr(mm->pcpu_cid, cpu);

		slot->cid = MM_CID_UNSET;
		slot->time = 0;
	}
	cpumask_clear(mm_cidmask(mm));
}

int mm_alloc_cid(struct mm_struct *mm)
{
	mm->pcpu_cid = alloc_percpu(struct mm_cid);
	if (!mm->pcpu_cid)
		return -ENOMEM;
	mm->mm_cid_next_scan = 0;
	mm_init_cid(mm);
	return 0;
}

void mm_destroy_cid(struct mm_struct *mm)
{
	free_percpu(mm->pcpu_cid);
	mm->pcpu_cid = nullptr;
}

static struct mm_struct *mm_init(struct mm_struct *mm, struct task_struct *p, struct user_namespace *user_ns)
{
	mt_init_flags(&mm->mm_mt, MT_FLAGS_ALLOC_RANGE | MT_FLAGS_USE_RCU | MT_FLAGS_LOCK_EXTERN);
	atomic_set(&mm->mm_users, 1);
	atomic_set(&mm->mm_count, 1);
	mmap_init_lock(mm);
	INIT_LIST_HEAD(&mm->mmlist);
	spin_lock_init(&mm->page_table_lock);
	spin_lock_init(&mm->arg_lock);
	spin_lock_init(&mm->ioctx_lock);
	seqcount_init(&mm->write_protect_seq);
	mm->task_size = task_size_max();
	mm->map_count = 0;
	mm->locked_vm = 0;
	atomic64_set(&mm->pinned_vm, 0);
	atomic_long_set(&mm->pgtables_bytes, 0);
	for (int i = 0; i < NR_MM_COUNTERS; i++)
		atomic_long_set(&mm->rss_stat[i], 0);
	cpumask_clear(mm_cpumask(mm));
	mm->ioctx_table = nullptr;
	mm->owner = p;
	mm->exe_file = nullptr;
	mm->notifier_subscriptions = nullptr;
	mm->iommu_mm = nullptr;
	atomic_set(&mm->tlb_flush_pending, 0);
	mm->uprobes_state.xol_area = nullptr;
	atomic_long_set(&mm->hugetlb_usage, 0);

	if (current->mm) {
		unsigned long flags = current->mm->flags & ~(unsigned long)(MMF_NOT_INHERITED);

		if (test_bit(MMF_HAS_MDWE_NO_INHERIT, &current->mm->flags))
			flags &= ~(1UL << MMF_HAS_MDWE);
		mm->flags = flags;
		mm->def_flags = current->mm->def_flags & VM_NOHUGEPAGE_DEF;
	} else {
		mm->flags = default_dump_filter;
		mm->def_flags = 0;
	}
	if (!pgd_alloc(mm))
		return nullptr;
	if (init_new_context(p, mm))
		goto fail_nocontext;
	if (mm_alloc_cid(mm))
		goto fail_cid;
	mm->user_ns = get_user_ns(user_ns);
	INIT_LIST_HEAD(&mm->lru_gen.list);
	return mm;

fail_cid:
	destroy_context(mm);
fail_nocontext:
	pgd_free(mm, mm->pgd);
	return nullptr;
}

struct mm_struct *mm_alloc(void)
{
	struct mm_struct *mm = (struct mm_struct *)kmem_cache_zalloc(mm_cachep, GFP_KERNEL);

	if (!mm)
		return nullptr;
	if (!mm_init(mm, current, current_user_ns())) {
		kmem_cache_free(mm_cachep, mm);
		return nullptr;
	}
	return mm;
}

static void check_mm(struct mm_struct *mm)
{
	for (int i = 0; i < NR_MM_COUNTERS; i++) {
		long x = atomic_long_read(&mm->rss_stat[i]);

		if (unlikely(x))
			pr_alert("BUG: Bad rss-counter state mm:%p type:%d val:%ld\n", mm, i, x);
	}
	if (mm_pgtables_bytes(mm))
		pr_alert("BUG: non-zero pgtables_bytes on freeing mm: %ld\n", (long)mm_pgtables_bytes(mm));
}

/* The record goes once no CPU can still have it loaded lazily. */
void __mmdrop(struct mm_struct *mm)
{
	WARN_ON_ONCE(mm == current->mm);
	WARN_ON_ONCE(mm == &init_mm);
	mmu_notifier_subscriptions_destroy(mm);
	check_mm(mm);
	pgd_free(mm, mm->pgd);
	destroy_context(mm);
	mm_destroy_cid(mm);
	put_user_ns(mm->user_ns);
	kmem_cache_free(mm_cachep, mm);
}

void mmdrop(struct mm_struct *mm)
{
	if (unlikely(atomic_dec_and_test(&mm->mm_count)))
		__mmdrop(mm);
}

static void __mmput(struct mm_struct *mm)
{
	exit_aio(mm);
	khugepaged_exit(mm);
	exit_mmap(mm);
	mm_put_huge_zero_folio(mm);
	/* Its swap entries went with its page tables. */
	mmlist_del(mm);
	set_mm_exe_file(mm, nullptr);
	mmdrop(mm);
}

void mmput(struct mm_struct *mm)
{
	might_sleep();
	if (atomic_dec_and_test(&mm->mm_users))
		__mmput(mm);
}

static void mmput_async_fn(struct work_struct *work) { __mmput(container_of(work, struct mm_struct, async_put_work)); }

/* For callers that may not sleep: the teardown runs from a work item. */
void mmput_async(struct mm_struct *mm)
{
	if (atomic_dec_and_test(&mm->mm_users)) {
		INIT_WORK(&mm->async_put_work, mmput_async_fn);
		schedule_work(&mm->async_put_work);
	}
}

/* The address space of a task with a user reference, or NULL for a
 * kernel thread or a task that has none. */
struct mm_struct *get_task_mm(struct task_struct *task)
{
	struct mm_struct *mm;

	if (task->flags & PF_KTHREAD)
		return nullptr;
	task_lock(task);
	mm = task->mm;
	if (mm)
		mmget(mm);
	task_unlock(task);
	return mm;
}

struct mm_struct *mm_access(struct task_struct *task, unsigned int mode)
{
	struct mm_struct *mm;
	int err;

	/* An exec in flight could change what the check sees. */
	err = down_read_killable(&task->signal->exec_update_lock);
	if (err)
		return (struct mm_struct *)ERR_PTR(err);
	mm = get_task_mm(task);
	if (!mm) {
		mm = (struct mm_struct *)ERR_PTR(-ESRCH);
	} else if (mm != current->mm && !ptrace_may_access(task, mode)) {
		mmput(mm);
		mm = (struct mm_struct *)ERR_PTR(-EACCES);
	}
	up_read(&task->signal->exec_update_lock);
	return mm;
}

/* exe_file changes only while the address space is not yet installed or
 * is being torn down, neither of which overlaps a holder's reference. */
int set_mm_exe_file(struct mm_struct *mm, struct file *new_exe_file)
{
	struct file *old = mm->exe_file;

	if (new_exe_file) {
		/* Nobody else can reach mm: no lock orders the change. */
		if (exe_file_deny_write_access(new_exe_file))
			return -EACCES;
		get_file(new_exe_file);
	}
	mm->exe_file = new_exe_file;
	if (old) {
		exe_file_allow_write_access(old);
		fput(old);
	}
	return 0;
}

struct file *get_mm_exe_file(struct mm_struct *mm)
{
	struct file *exe_file;

	rcu_read_lock();
	exe_file = READ_ONCE(mm->exe_file);
	if (exe_file)
		get_file(exe_file);
	rcu_read_unlock();
	return exe_file;
}

/* Replaces the executable of a live address space (prctl): refused
 * while the old one is still mapped, which would leave /proc/PID/exe
 * naming a file the process no longer runs from. */
int replace_mm_exe_file(struct mm_struct *mm, struct file *new_exe_file)
{
	struct vm_area_struct *vma;
	struct file *old_exe_file;
	int ret = 0;

	old_exe_file = get_mm_exe_file(mm);
	if (old_exe_file) {
		VMA_ITERATOR(vmi, mm, 0);

		mmap_read_lock(mm);
		for_each_vma(vmi, vma) {
			if (!vma->vm_file)
				continue;
			if (path_equal(&vma->vm_file->f_path, &old_exe_file->f_path)) {
				ret = -EBUSY;
				break;
			}
		}
		mmap_read_unlock(mm);
		fput(old_exe_file);
		if (ret)
			return ret;
	}

	get_file(new_exe_file);
	mmap_write_lock(mm);
	old_exe_file = mm->exe_file;
	mm->exe_file = new_exe_file;
	mmap_write_unlock(mm);
	if (old_exe_file)
		fput(old_exe_file);
	return 0;
}

struct file *get_task_exe_file(struct task_struct *task)
{
	struct file *exe_file = nullptr;
	struct mm_struct *mm;

	if (task->flags & PF_KTHREAD)
		return nullptr;
	task_lock(task);
	mm = task->mm;
	if (mm)
		exe_file = get_mm_exe_file(mm);
	task_unlock(task);
	return exe_file;
}

/* The task stops using mm (exit or exec): clear the child-TID word for
 * whoever waits on it, and let a vfork parent go on. */
void mm_release(struct task_struct *tsk, struct mm_struct *mm)
{
	if (tsk->clear_child_tid) {
		/* Only another user of the address space can see the word; a
		 * thread joining this one sleeps on it. */
		if (atomic_read(&mm->mm_users) > 1) {
			(void)put_user(0, tsk->clear_child_tid);
			do_futex((u32 __user *)tsk->clear_child_tid, FUTEX_WAKE, 1, nullptr, nullptr, 0, 0);
		}
		tsk->clear_child_tid = nullptr;
	}
	if (tsk->vfork_done) {
		struct completion *vfork_done;

		task_lock(tsk);
		vfork_done = tsk->vfork_done;
		tsk->vfork_done = nullptr;
		task_unlock(tsk);
		if (vfork_done)
			complete(vfork_done);
	}
}

void exit_mm_release(struct task_struct *tsk, struct mm_struct *mm)
{
	futex_exit_release(tsk);
	mm_release(tsk, mm);
}

void exec_mm_release(struct task_struct *tsk, struct mm_struct *mm)
{
	futex_exec_release(tsk);
	mm_release(tsk, mm);
}

} // extern "C"

/* ---- copying an address space at fork ---- */

/* Copies every region of oldmm into mm, with the page-table entries that
 * faults could not re-create. Returns 0 or a negative error; on failure
 * mm holds what was copied up to a zero marker, for the teardown. Every
 * failure leaves the loop with mpnt at the first region not copied: the
 * tree still points at the parent's region there, so the marker must
 * cover it. */
static int dup_mmap(struct mm_struct *mm, struct mm_struct *oldmm)
{
	struct vm_area_struct *mpnt, *tmp;
	unsigned long charge = 0;
	int retval = 0;
	LIST_HEAD(uf);
	VMA_ITERATOR(vmi, mm, 0);
	VMA_ITERATOR(old_vmi, oldmm, 0);

	if (mmap_write_lock_killable(oldmm))
		return -EINTR;
	/* Not contended: nobody else can reach the new address space. */
	mmap_write_lock_nested(mm, SINGLE_DEPTH_NESTING);
	khugepaged_fork(mm, oldmm);

	if (oldmm->exe_file) {
		mm->exe_file = get_file(oldmm->exe_file);
		/* The copy runs the program too; a writer that slipped in is
		 * only reported. */
		if (exe_file_deny_write_access(mm->exe_file))
			pr_warn_once("exe_file_deny_write_access() failed in %s\n", "dup_mm_exe_file");
	}
	mm->total_vm = oldmm->total_vm;
	mm->data_vm = oldmm->data_vm;
	mm->exec_vm = oldmm->exec_vm;
	mm->stack_vm = oldmm->stack_vm;

	retval = __mt_dup(&oldmm->mm_mt, &mm->mm_mt, GFP_KERNEL);
	if (unlikely(retval))
		goto out;
	mt_clear_in_rcu(vmi.mas.tree);

	for_each_vma(old_vmi, mpnt) {
		vma_start_write(mpnt);
		if (mpnt->vm_flags & VM_DONTCOPY) {
			__mas_set_range(&vmi.mas, mpnt->vm_start, mpnt->vm_end - 1);
			mas_store_gfp(&vmi.mas, nullptr, GFP_KERNEL);
			if (unlikely(mas_is_err(&vmi.mas))) {
				retval = -ENOMEM;
				goto loop_out;
			}
			vm_stat_account(mm, mpnt->vm_flags, -(long)vma_pages(mpnt));
			continue;
		}
		charge = 0;
		if (fatal_signal_pending(current)) {
			retval = -EINTR;
			goto loop_out;
		}
		if (mpnt->vm_flags & VM_ACCOUNT) {
			unsigned long len = vma_pages(mpnt);

			if (__vm_enough_memory(oldmm, (long)len, 0))
				goto fail_nomem;
			charge = len;
		}
		tmp = vm_area_dup(mpnt);
		if (!tmp)
			goto fail_nomem;
		if (vma_dup_policy(mpnt, tmp))
			goto fail_nomem_policy;
		tmp->vm_mm = mm;
		/* A child never owns the parent's huge-page reservations nor
		 * its region lock. */
		if (tmp->vm_flags & VM_HUGETLB)
			hugetlb_dup_vma_private(tmp);
		if (tmp->vm_flags & VM_WIPEONFORK) {
			/* The child starts with this region empty. */
			tmp->anon_vma = nullptr;
		} else if (anon_vma_fork(tmp, mpnt)) {
			goto fail_nomem_anon_vma_fork;
		}
		vm_flags_clear(tmp, VM_LOCKED | VM_LOCKONFAULT);
		if (dup_userfaultfd(tmp, &uf)) {
			unlink_anon_vmas(tmp);
			goto fail_nomem_anon_vma_fork;
		}
		__mas_set_range(&vmi.mas, tmp->vm_start, tmp->vm_end - 1);
		mas_store(&vmi.mas, tmp);
		mm->map_count++;
		if (tmp->vm_file) {
			struct address_space *mapping = tmp->vm_file->f_mapping;

			get_file(tmp->vm_file);
			/* The copy follows the original in the file's tree, so a
			 * reverse-map walk meets the parent's mapping first. */
			down_write(&mapping->i_mmap_rwsem);
			if ((tmp->vm_flags & (VM_SHARED | VM_MAYWRITE)) == (VM_SHARED | VM_MAYWRITE))
				atomic_inc(&mapping->i_mmap_writable);
			vma_interval_tree_insert_after(tmp, mpnt, &mapping->i_mmap);
			up_write(&mapping->i_mmap_rwsem);
		}
		if (tmp->vm_ops && tmp->vm_ops->open)
			tmp->vm_ops->open(tmp);

		if (!(tmp->vm_flags & VM_WIPEONFORK))
			retval = copy_page_range(tmp, mpnt);
		if (retval) {
			mpnt = vma_next(&old_vmi);
			goto loop_out;
		}
	}
	/* Everything was copied: the teardown needs no marker. */
	mpnt = nullptr;

	if (!retval) {
		mm->context.pkey_allocation_map = oldmm->context.pkey_allocation_map;
		mm->context.execute_only_pkey = oldmm->context.execute_only_pkey;
		retval = ldt_dup_context(oldmm, mm);
	}
loop_out:
	vma_iter_free(&vmi);
	if (!retval) {
		mt_set_in_rcu(vmi.mas.tree);
	} else if (mpnt) {
		/* The teardown stops at this marker: nothing after it was
		 * copied and its regions belong to the parent. */
		mas_set_range(&vmi.mas, mpnt->vm_start, mpnt->vm_end - 1);
		mas_store(&vmi.mas, XA_ZERO_ENTRY);
		set_bit(MMF_OOM_SKIP, &mm->flags);
	}
	if (retval)
		set_bit(MMF_UNSTABLE, &mm->flags);
out:
	mmap_write_unlock(mm);
	/* The parent's private writable entries became read-only. */
	flush_tlb_mm(oldmm);
	mmap_write_unlock(oldmm);
	/* A manager that follows forks hears of the child now; the fork
	 * waits until it has read that. */
	if (!retval)
		dup_userfaultfd_complete(&uf);
	else
		dup_userfaultfd_fail(&uf);
	return retval;

fail_nomem_anon_vma_fork:
	mpol_put(vma_policy(tmp));
fail_nomem_policy:
	__vm_area_free(tmp);
fail_nomem:
	retval = -ENOMEM;
	vm_unacct_memory((long)charge);
	goto loop_out;
}

extern "C" {

struct mm_struct *dup_mm(struct task_struct *tsk, struct mm_struct *oldmm)
{
	struct mm_struct *mm;
	int err;

	mm = (struct mm_struct *)kmem_cache_alloc(mm_cachep, GFP_KERNEL);
	if (!mm)
		return nullptr;
	memcpy(mm, oldmm, sizeof(*mm));
	if (!mm_init(mm, tsk, mm->user_ns)) {
		kmem_cache_free(mm_cachep, mm);
		return nullptr;
	}
	err = dup_mmap(mm, oldmm);
	if (err)
		goto free_pt;
	mm->hiwater_rss = get_mm_rss(mm);
	mm->hiwater_vm = mm->total_vm;
	return mm;

free_pt:
	mm->binfmt = nullptr;
	mm->owner = nullptr;
	mmput(mm);
	return nullptr;
}

static void sighand_ctor(void *data)
{
	struct sighand_struct *sighand = (struct sighand_struct *)data;

	spin_lock_init(&sighand->siglock);
	init_waitqueue_head(&sighand->signalfd_wqh);
}

/* The caches of the records a fork copies, created once at start-up. */
void proc_caches_init(void)
{
	if (mm_cachep)
		return;
	/* A freed table may be reused while lock-free readers still look at
	 * it: its lock is set up once per object, never per allocation. */
	sighand_cachep = kmem_cache_create("sighand_cache", sizeof(struct sighand_struct), 0,
					   SLAB_HWCACHE_ALIGN | SLAB_PANIC | SLAB_TYPESAFE_BY_RCU | SLAB_ACCOUNT,
					   sighand_ctor);
	signal_cachep = kmem_cache_create("signal_cache", sizeof(struct signal_struct), 0,
					  SLAB_HWCACHE_ALIGN | SLAB_PANIC | SLAB_ACCOUNT, nullptr);
	files_cache_init();
	fs_cache_init();
	mm_cachep = kmem_cache_create("mm_struct", sizeof(struct mm_struct), alignof(struct mm_struct),
				      SLAB_HWCACHE_ALIGN | SLAB_PANIC | SLAB_ACCOUNT, nullptr);
	vm_area_cachep = kmem_cache_create("vm_area_struct", sizeof(struct vm_area_struct),
					   alignof(struct vm_area_struct), SLAB_PANIC | SLAB_ACCOUNT, nullptr);
	vma_lock_cachep = kmem_cache_create("vma_lock", sizeof(struct vma_lock), alignof(struct vma_lock),
					    SLAB_PANIC | SLAB_ACCOUNT, nullptr);
	mmap_init();
	nsproxy_cache_init();
}

} // extern "C"
