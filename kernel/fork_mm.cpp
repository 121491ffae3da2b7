// Address-space and region records as process creation hands them out:
// the object caches, a new empty address space, its user and count
// references, and region records.
//
// Provisional: no process is created with an address space of its own
// yet (fork does not copy one, exec does not build one); kernel threads
// get fresh address spaces from mm_alloc and borrow them with
// kthread_use_mm. The last user reference tears the mappings down at once
// (no asynchronous put).
#include <arch/mmu_context.h>
#include <arch/pgtable.h>
#include <korvu/init.h>
#include <korvu/jiffies.h>
#include <korvu/mm.h>
#include <korvu/mmap_lock.h>
#include <korvu/mmu_notifier.h>
#include <korvu/pgtable.h>
#include <korvu/sched.h>
#include <korvu/slab.h>
#include <korvu/string.h>

extern "C" {

static struct kmem_cache *mm_cachep;
static struct kmem_cache *vm_area_cachep;
static struct kmem_cache *vma_lock_cachep;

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
	mm->context.execute_only_pkey = -1;
	mm->context.pkey_allocation_map = 1;
	return 0;
}

void destroy_context(struct mm_struct *mm) {}

static struct mm_struct *mm_init(struct mm_struct *mm, struct task_struct *p)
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
	mm->def_flags = 0;
	for (int i = 0; i < NR_MM_COUNTERS; i++)
		atomic_long_set(&mm->rss_stat[i], 0);
	cpumask_clear(mm_cpumask(mm));
	if (!pgd_alloc(mm))
		return nullptr;
	if (init_new_context(p, mm)) {
		pgd_free(mm, mm->pgd);
		return nullptr;
	}
	return mm;
}

struct mm_struct *mm_alloc(void)
{
	struct mm_struct *mm = (struct mm_struct *)kmem_cache_zalloc(mm_cachep, GFP_KERNEL);

	if (!mm)
		return nullptr;
	if (!mm_init(mm, current)) {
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
	kmem_cache_free(mm_cachep, mm);
}

void mmdrop(struct mm_struct *mm)
{
	if (unlikely(atomic_dec_and_test(&mm->mm_count)))
		__mmdrop(mm);
}

void mmput(struct mm_struct *mm)
{
	might_sleep();
	if (atomic_dec_and_test(&mm->mm_users)) {
		exit_mmap(mm);
		mmdrop(mm);
	}
}

/* The caches of address spaces and regions, created once at start-up. */
void proc_caches_init(void)
{
	if (mm_cachep)
		return;
	mm_cachep = kmem_cache_create("mm_struct", sizeof(struct mm_struct), alignof(struct mm_struct),
				      SLAB_HWCACHE_ALIGN | SLAB_PANIC | SLAB_ACCOUNT, nullptr);
	vm_area_cachep = kmem_cache_create("vm_area_struct", sizeof(struct vm_area_struct),
					   alignof(struct vm_area_struct), SLAB_PANIC | SLAB_ACCOUNT, nullptr);
	vma_lock_cachep = kmem_cache_create("vma_lock", sizeof(struct vma_lock), alignof(struct vma_lock),
					    SLAB_PANIC | SLAB_ACCOUNT, nullptr);
	mmap_init();
}

} // extern "C"
