// Legacy asynchronous I/O: contexts, their completion rings, submission,
// cancellation and one-shot poll requests.
//
// A context (kioctx) owns a ring of completion events in pages of a file
// of the internal "aio" file system, mapped shared into its process; the
// context ID is the ring's user address. Each process keeps its contexts
// in a table hung off its address space, written under mm->ioctx_lock and
// read under RCU.
//
// Two reference counts govern a context's life. users is held by the
// table entry and by every lookup in progress; killing the context drops
// the table's reference, and its last put cancels the cancellable
// requests. reqs is held once per request in flight plus once while users
// lives; its last put tells io_destroy or the exiting process, and the
// record is freed after an RCU grace period.
//
// Locks, in the order they nest:
//   ring_lock (mutex)     ring readers, set-up and page migration (which
//                         only try-locks it);
//   ctx_lock (irq)        the list of cancellable requests;
//   a wait queue's lock   of a polled file, taken under ctx_lock; the poll
//                         wake-up, which runs under it, only try-locks
//                         ctx_lock;
//   completion_lock (irq) the ring's tail, the event slots and the page
//                         array against migration.
// Every request owns one free ring slot from submission until its event
// has been reaped, so the ring never overflows.
#include <korvu/aio.h>
#include <korvu/anon_inodes.h>
#include <korvu/blkdev.h>
#include <korvu/bug.h>
#include <korvu/compat.h>
#include <korvu/completion.h>
#include <korvu/cpumask.h>
#include <korvu/cred.h>
#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/eventfd.h>
#include <korvu/file.h>
#include <korvu/fs.h>
#include <korvu/fs_context.h>
#include <korvu/fs_super.h>
#include <korvu/hrtimer.h>
#include <korvu/init.h>
#include <korvu/iocontext.h>
#include <korvu/irqflags.h>
#include <korvu/ktime.h>
#include <korvu/migrate.h>
#include <korvu/mm.h>
#include <korvu/mm_types.h>
#include <korvu/mmap_lock.h>
#include <korvu/mount.h>
#include <korvu/mutex.h>
#include <korvu/nospec.h>
#include <korvu/pagemap.h>
#include <korvu/panic.h>
#include <korvu/percpu-refcount.h>
#include <korvu/poll.h>
#include <korvu/printk.h>
#include <korvu/rcupdate.h>
#include <korvu/refcount.h>
#include <korvu/sched.h>
#include <korvu/sched/signal.h>
#include <korvu/signal.h>
#include <korvu/slab.h>
#include <korvu/spinlock.h>
#include <korvu/string.h>
#include <korvu/syscalls.h>
#include <korvu/sysctl.h>
#include <korvu/time.h>
#include <korvu/uaccess.h>
#include <korvu/uio.h>
#include <korvu/wait.h>
#include <korvu/workqueue.h>
#include <korvu/writeback.h>
#include <uapi/korvu/aio_abi.h>
#include <uapi/korvu/mman.h>
#include <uapi/korvu/poll.h>

constexpr unsigned int AIO_RING_MAGIC = 0xa10a10a1;
constexpr unsigned int AIO_RING_COMPAT_FEATURES = 1;
constexpr unsigned int AIO_RING_INCOMPAT_FEATURES = 0;
/* The page array built into the context serves rings this small. */
constexpr long AIO_RING_PAGES = 8;
/* io_cancel refuses requests whose aio_key is not this. */
constexpr unsigned int KIOCB_KEY = 0;
/* Batches larger than this issue their block I/O under one plug. */
constexpr long AIO_PLUG_THRESHOLD = 2;
/* The poll bits a request can ask for and report. */
constexpr __poll_t AIO_POLL_BITS = 0x27ff;

/* The ring header at the start of the mapping; the events follow it. */
struct aio_ring {
	unsigned int id;
	unsigned int nr;
	unsigned int head;
	unsigned int tail;
	unsigned int magic;
	unsigned int compat_features;
	unsigned int incompat_features;
	unsigned int header_length;
	struct io_event io_events[];
};
static_assert(sizeof(struct aio_ring) == 32);

constexpr unsigned long AIO_EVENTS_PER_PAGE = PAGE_SIZE / sizeof(struct io_event);
constexpr unsigned long AIO_EVENTS_FIRST_PAGE = (PAGE_SIZE - sizeof(struct aio_ring)) / sizeof(struct io_event);
/* The header takes the place of one event. */
constexpr unsigned long AIO_EVENTS_OFFSET = AIO_EVENTS_PER_PAGE - AIO_EVENTS_FIRST_PAGE;

struct kioctx_table {
	struct rcu_head rcu;
	unsigned int nr;
	struct kioctx *table[];
};

struct kioctx_cpu {
	unsigned int reqs_available;
};

struct ctx_rq_wait {
	struct completion comp;
	atomic_t count;
};

struct kioctx {
	struct percpu_ref users;
	atomic_t dead;
	struct percpu_ref reqs;
	unsigned long user_id;
	struct kioctx_cpu __percpu *cpu;
	unsigned int req_batch;
	unsigned int max_reqs;
	unsigned int nr_events;
	unsigned long mmap_base;
	unsigned long mmap_size;
	struct folio **ring_folios;
	long nr_pages;
	struct rcu_work free_rwork;
	struct ctx_rq_wait *rq_wait;

	alignas(64) atomic_t reqs_available;

	alignas(64) spinlock_t ctx_lock;
	struct list_head active_reqs;

	alignas(64) struct mutex ring_lock;
	wait_queue_head_t wait;

	alignas(64) unsigned int tail;
	unsigned int completed_events;
	spinlock_t completion_lock;

	struct folio *internal_folios[AIO_RING_PAGES];
	struct file *aio_ring_file;
	unsigned int id;
};

struct fsync_iocb {
	struct file *file;
	struct work_struct work;
	bool datasync;
	struct cred *creds;
};

struct poll_iocb {
	struct file *file;
	/* The queue the request is on; NULL (release) once that queue is
	 * about to be freed. */
	struct wait_queue_head *head;
	__poll_t events;
	bool cancelled;
	bool work_scheduled;
	bool work_need_resched;
	struct wait_queue_entry wait;
	struct work_struct work;
};

/* The request. Every member of the union starts with the file. */
struct aio_kiocb {
	union {
		struct file *ki_filp;
		struct kiocb rw;
		struct fsync_iocb fsync;
		struct poll_iocb poll;
	};
	struct kioctx *ki_ctx;
	kiocb_cancel_fn *ki_cancel;
	struct io_event ki_res;
	struct list_head ki_list; /* on ki_ctx->active_reqs while cancellable */
	refcount_t ki_refcnt;
	struct eventfd_ctx *ki_eventfd;
};

/* One io_getevents sleeper and how many more events it needs. */
struct aio_waiter {
	struct wait_queue_entry w;
	size_t min_nr;
};

/* The sum of max_reqs over all live contexts. */
static DEFINE_SPINLOCK(aio_nr_lock);
static unsigned long aio_nr;
static unsigned long aio_max_nr = 0x10000;

static const struct ctl_table aio_sysctls[] = {
	{
		.procname = "aio-nr",
		.data = &aio_nr,
		.maxlen = sizeof(aio_nr),
		.mode = 0444,
		.proc_handler = proc_doulongvec_minmax,
	},
	{
		.procname = "aio-max-nr",
		.data = &aio_max_nr,
		.maxlen = sizeof(aio_max_nr),
		.mode = 0644,
		.proc_handler = proc_doulongvec_minmax,
	},
};

static struct kmem_cache *kiocb_cachep;
static struct kmem_cache *kioctx_cachep;
static struct vfsmount *aio_mnt;

static struct aio_ring *ring_header(struct kioctx *ctx)
{
	return static_cast<struct aio_ring *>(folio_address(ctx->ring_folios[0]));
}

/* ---- the ring file and its mapping ---- */

static void put_aio_ring_file(struct kioctx *ctx)
{
	struct file *aio_ring_file = ctx->aio_ring_file;
	struct address_space *i_mapping;

	if (!aio_ring_file)
		return;
	truncate_setsize(file_inode(aio_ring_file), 0);
	/* Migration looks the context up through the mapping. */
	i_mapping = aio_ring_file->f_mapping;
	spin_lock(&i_mapping->i_private_lock);
	i_mapping->i_private_data = nullptr;
	ctx->aio_ring_file = nullptr;
	spin_unlock(&i_mapping->i_private_lock);
	fput(aio_ring_file);
}

static void aio_free_ring(struct kioctx *ctx)
{
	put_aio_ring_file(ctx);
	for (long i = 0; i < ctx->nr_pages; i++) {
		if (ctx->ring_folios[i]) {
			folio_put(ctx->ring_folios[i]);
			ctx->ring_folios[i] = nullptr;
		}
	}
	if (ctx->ring_folios && ctx->ring_folios != ctx->internal_folios) {
		kfree(ctx->ring_folios);
		ctx->ring_folios = nullptr;
	}
}

/* The context ID follows the ring when the process moves it. */
static int aio_ring_mremap(struct vm_area_struct *vma)
{
	struct file *file = vma->vm_file;
	struct mm_struct *mm = vma->vm_mm;
	struct kioctx_table *table;
	int res = -EINVAL;

	spin_lock(&mm->ioctx_lock);
	rcu_read_lock();
	table = rcu_dereference(mm->ioctx_table);
	if (table) {
		for (unsigned int i = 0; i < table->nr; i++) {
			struct kioctx *ctx = rcu_dereference(table->table[i]);

			if (ctx && ctx->aio_ring_file == file) {
				if (!atomic_read(&ctx->dead)) {
					ctx->user_id = ctx->mmap_base = vma->vm_start;
					res = 0;
				}
				break;
			}
		}
	}
	rcu_read_unlock();
	spin_unlock(&mm->ioctx_lock);
	return res;
}

static const struct vm_operations_struct aio_ring_vm_ops = {
	.mremap = aio_ring_mremap,
	.fault = filemap_fault,
	.map_pages = filemap_map_pages,
	.page_mkwrite = filemap_page_mkwrite,
};

static int aio_ring_mmap(struct file *file, struct vm_area_struct *vma)
{
	vm_flags_set(vma, VM_DONTEXPAND);
	vma->vm_ops = &aio_ring_vm_ops;
	return 0;
}

static const struct file_operations aio_ring_fops = {
	.mmap = aio_ring_mmap,
};

static int aio_migrate_folio(struct address_space *mapping, struct folio *dst, struct folio *src,
			     enum migrate_mode mode)
{
	struct kioctx *ctx;
	unsigned long flags;
	pgoff_t idx;
	int rc = 0;

	/* The private lock keeps the context from going away meanwhile. */
	spin_lock(&mapping->i_private_lock);
	ctx = static_cast<struct kioctx *>(mapping->i_private_data);
	if (!ctx) {
		rc = -EINVAL;
		goto out;
	}
	/* Set-up or a reader holds the ring: try again later. */
	if (!mutex_trylock(&ctx->ring_lock)) {
		rc = -EAGAIN;
		goto out;
	}
	idx = src->index;
	if (idx < (pgoff_t)ctx->nr_pages) {
		if (ctx->ring_folios[idx] != src)
			rc = -EAGAIN;
	} else {
		rc = -EINVAL;
	}
	if (rc)
		goto out_unlock;

	BUG_ON(folio_test_writeback(src));
	folio_get(dst);
	rc = folio_migrate_mapping(mapping, dst, src, 1);
	if (rc) {
		folio_put(dst);
		goto out_unlock;
	}
	/* Completions write events into the page: none may land in the
	 * old one after the copy. */
	spin_lock_irqsave(&ctx->completion_lock, flags);
	folio_copy(dst, src);
	folio_migrate_flags(dst, src);
	BUG_ON(ctx->ring_folios[idx] != src);
	ctx->ring_folios[idx] = dst;
	spin_unlock_irqrestore(&ctx->completion_lock, flags);
	folio_put(src);

out_unlock:
	mutex_unlock(&ctx->ring_lock);
out:
	spin_unlock(&mapping->i_private_lock);
	return rc;
}

static const struct address_space_operations aio_ctx_aops = {
	.dirty_folio = noop_dirty_folio,
	.migrate_folio = aio_migrate_folio,
};

static struct file *aio_private_file(struct kioctx *ctx, long nr_pages)
{
	struct inode *inode = alloc_anon_inode(aio_mnt->mnt_sb);
	struct file *file;

	if (IS_ERR(inode))
		return static_cast<struct file *>(ERR_CAST(inode));
	inode->i_mapping->a_ops = &aio_ctx_aops;
	inode->i_mapping->i_private_data = ctx;
	inode->i_size = PAGE_SIZE * nr_pages;
	file = alloc_file_pseudo(inode, aio_mnt, "[aio]", O_RDWR, &aio_ring_fops);
	if (IS_ERR(file))
		iput(inode);
	return file;
}

/* Creates the ring file, its pages and its mapping. Caller holds
 * ctx->ring_lock. */
static int aio_setup_ring(struct kioctx *ctx, unsigned int nr_events)
{
	struct mm_struct *mm = current->mm;
	struct aio_ring *ring;
	unsigned long size, populate;
	struct file *file;
	long nr_pages, i;

	nr_events += 2; /* one slot stays empty, and room for the header */
	size = sizeof(struct aio_ring) + sizeof(struct io_event) * (unsigned long)nr_events;
	nr_pages = (long)PFN_UP(size);
	file = aio_private_file(ctx, nr_pages);
	if (IS_ERR(file)) {
		ctx->aio_ring_file = nullptr;
		return -ENOMEM;
	}
	ctx->aio_ring_file = file;
	nr_events = (unsigned int)((PAGE_SIZE * nr_pages - sizeof(struct aio_ring)) / sizeof(struct io_event));

	ctx->ring_folios = ctx->internal_folios;
	if (nr_pages > AIO_RING_PAGES) {
		ctx->ring_folios = static_cast<struct folio **>(kcalloc(nr_pages, sizeof(struct folio *), GFP_KERNEL));
		if (!ctx->ring_folios) {
			put_aio_ring_file(ctx);
			return -ENOMEM;
		}
	}
	for (i = 0; i < nr_pages; i++) {
		struct folio *folio = __filemap_get_folio(file->f_mapping, i,
							  FGP_LOCK_FOLIO | FGP_MARK_ACCESSED | FGP_CREATE,
							  GFP_USER | __GFP_ZERO);

		if (IS_ERR(folio))
			break;
		memset(folio_address(folio), 0, PAGE_SIZE);
		folio_mark_uptodate(folio);
		folio_unlock(folio);
		ctx->ring_folios[i] = folio;
	}
	ctx->nr_pages = i;
	if (unlikely(i != nr_pages)) {
		aio_free_ring(ctx);
		return -ENOMEM;
	}

	ctx->mmap_size = nr_pages * PAGE_SIZE;
	if (mmap_write_lock_killable(mm)) {
		ctx->mmap_size = 0;
		aio_free_ring(ctx);
		return -EINTR;
	}
	ctx->mmap_base = do_mmap(ctx->aio_ring_file, 0, ctx->mmap_size, PROT_READ | PROT_WRITE, MAP_SHARED, 0, 0,
				 &populate, nullptr);
	mmap_write_unlock(mm);
	if (IS_ERR_VALUE(ctx->mmap_base)) {
		ctx->mmap_size = 0;
		aio_free_ring(ctx);
		return -ENOMEM;
	}

	ctx->user_id = ctx->mmap_base;
	ctx->nr_events = nr_events;

	ring = ring_header(ctx);
	ring->nr = nr_events;
	ring->id = ~0U;
	ring->head = ring->tail = 0;
	ring->magic = AIO_RING_MAGIC;
	ring->compat_features = AIO_RING_COMPAT_FEATURES;
	ring->incompat_features = AIO_RING_INCOMPAT_FEATURES;
	ring->header_length = sizeof(struct aio_ring);
	return 0;
}

/* ---- contexts ---- */

static void free_ioctx(struct work_struct *work)
{
	struct kioctx *ctx = container_of(to_rcu_work(work), struct kioctx, free_rwork);

	aio_free_ring(ctx);
	free_percpu(ctx->cpu);
	percpu_ref_exit(&ctx->reqs);
	percpu_ref_exit(&ctx->users);
	kmem_cache_free(kioctx_cachep, ctx);
}

static void free_ioctx_reqs(struct percpu_ref *ref)
{
	struct kioctx *ctx = container_of(ref, struct kioctx, reqs);

	if (ctx->rq_wait && atomic_dec_and_test(&ctx->rq_wait->count))
		complete(&ctx->rq_wait->comp);
	/* Lockless lookups and migrations may still look at it. */
	INIT_RCU_WORK(&ctx->free_rwork, free_ioctx);
	queue_rcu_work(system_wq, &ctx->free_rwork);
}

/* The last user is gone: cancel what can be cancelled, then let reqs
 * drain. */
static void free_ioctx_users(struct percpu_ref *ref)
{
	struct kioctx *ctx = container_of(ref, struct kioctx, users);
	unsigned long flags;

	spin_lock_irqsave(&ctx->ctx_lock, flags);
	while (!list_empty(&ctx->active_reqs)) {
		struct aio_kiocb *req = list_first_entry(&ctx->active_reqs, struct aio_kiocb, ki_list);

		req->ki_cancel(&req->rw);
		list_del_init(&req->ki_list);
	}
	spin_unlock_irqrestore(&ctx->ctx_lock, flags);

	percpu_ref_kill(&ctx->reqs);
	percpu_ref_put(&ctx->reqs);
}

static int ioctx_add_table(struct kioctx *ctx, struct mm_struct *mm)
{
	struct kioctx_table *table, *old;

	spin_lock(&mm->ioctx_lock);
	table = rcu_dereference_raw(mm->ioctx_table);
	for (;;) {
		unsigned int new_nr;

		if (table) {
			for (unsigned int i = 0; i < table->nr; i++) {
				if (!rcu_access_pointer(table->table[i])) {
					ctx->id = i;
					rcu_assign_pointer(table->table[i], ctx);
					spin_unlock(&mm->ioctx_lock);
					/* Lookups read the slot from here. */
					ring_header(ctx)->id = ctx->id;
					return 0;
				}
			}
		}
		new_nr = (table ? table->nr : 1) * 4;
		spin_unlock(&mm->ioctx_lock);

		table = static_cast<struct kioctx_table *>(
			kzalloc(sizeof(*table) + sizeof(struct kioctx *) * new_nr, GFP_KERNEL));
		if (!table)
			return -ENOMEM;
		table->nr = new_nr;

		spin_lock(&mm->ioctx_lock);
		old = rcu_dereference_raw(mm->ioctx_table);
		if (!old) {
			rcu_assign_pointer(mm->ioctx_table, table);
		} else if (table->nr > old->nr) {
			memcpy(table->table, old->table, old->nr * sizeof(struct kioctx *));
			rcu_assign_pointer(mm->ioctx_table, table);
			kfree_rcu(old, rcu);
		} else {
			/* Another thread grew it meanwhile. */
			kfree(table);
			table = old;
		}
	}
}

static void aio_nr_sub(unsigned int nr)
{
	spin_lock(&aio_nr_lock);
	if (WARN_ON(aio_nr - nr > aio_nr))
		aio_nr = 0;
	else
		aio_nr -= nr;
	spin_unlock(&aio_nr_lock);
}

static struct kioctx *ioctx_alloc(unsigned int nr_events)
{
	struct mm_struct *mm = current->mm;
	unsigned int max_reqs = nr_events;
	unsigned int cpus = num_possible_cpus();
	struct kioctx *ctx;
	int err = -ENOMEM;

	/* Half of the slots may sit in other processors' stocks. */
	nr_events = max(nr_events, cpus * 4);
	nr_events *= 2;
	if (nr_events > 0x10000000U / sizeof(struct io_event)) {
		pr_debug("%s: EINVAL: ctx %lu nr_events %u\n", __func__, 0UL, nr_events);
		return static_cast<struct kioctx *>(ERR_PTR(-EINVAL));
	}
	if (!nr_events || (unsigned long)max_reqs > READ_ONCE(aio_max_nr))
		return static_cast<struct kioctx *>(ERR_PTR(-EAGAIN));

	ctx = static_cast<struct kioctx *>(kmem_cache_zalloc(kioctx_cachep, GFP_KERNEL));
	if (!ctx)
		return static_cast<struct kioctx *>(ERR_PTR(-ENOMEM));
	ctx->max_reqs = max_reqs;
	spin_lock_init(&ctx->ctx_lock);
	spin_lock_init(&ctx->completion_lock);
	mutex_init(&ctx->ring_lock);
	/* Migration must not touch a half-built ring. */
	mutex_lock(&ctx->ring_lock);
	init_waitqueue_head(&ctx->wait);
	INIT_LIST_HEAD(&ctx->active_reqs);

	if (percpu_ref_init(&ctx->users, free_ioctx_users, 0, GFP_KERNEL))
		goto err;
	if (percpu_ref_init(&ctx->reqs, free_ioctx_reqs, 0, GFP_KERNEL))
		goto err;
	ctx->cpu = alloc_percpu(struct kioctx_cpu);
	if (!ctx->cpu)
		goto err;

	err = aio_setup_ring(ctx, nr_events);
	if (err < 0)
		goto err;

	atomic_set(&ctx->reqs_available, (int)ctx->nr_events - 1);
	ctx->req_batch = (ctx->nr_events - 1) / (cpus * 4);
	if (ctx->req_batch < 1)
		ctx->req_batch = 1;

	spin_lock(&aio_nr_lock);
	if (aio_nr + ctx->max_reqs > READ_ONCE(aio_max_nr) || aio_nr + ctx->max_reqs < aio_nr) {
		spin_unlock(&aio_nr_lock);
		err = -EAGAIN;
		goto err_ctx;
	}
	aio_nr += ctx->max_reqs;
	spin_unlock(&aio_nr_lock);

	percpu_ref_get(&ctx->users); /* io_setup drops it */
	percpu_ref_get(&ctx->reqs);  /* free_ioctx_users drops it */

	err = ioctx_add_table(ctx, mm);
	if (err)
		goto err_cleanup;

	mutex_unlock(&ctx->ring_lock);
	return ctx;

err_cleanup:
	aio_nr_sub(ctx->max_reqs);
err_ctx:
	atomic_set(&ctx->dead, 1);
	if (ctx->mmap_size)
		vm_munmap(ctx->mmap_base, ctx->mmap_size);
	aio_free_ring(ctx);
err:
	mutex_unlock(&ctx->ring_lock);
	free_percpu(ctx->cpu);
	percpu_ref_exit(&ctx->reqs);
	percpu_ref_exit(&ctx->users);
	kmem_cache_free(kioctx_cachep, ctx);
	pr_debug("%s: error allocating ioctx %d\n", __func__, err);
	return static_cast<struct kioctx *>(ERR_PTR(err));
}

/* Takes the context out of the table; its requests are cancelled and
 * drained once the last lookup is gone. wait, when given, is told after
 * all of them have been freed. */
static int kill_ioctx(struct mm_struct *mm, struct kioctx *ctx, struct ctx_rq_wait *wait)
{
	struct kioctx_table *table;

	spin_lock(&mm->ioctx_lock);
	if (atomic_xchg(&ctx->dead, 1)) {
		spin_unlock(&mm->ioctx_lock);
		return -EINVAL;
	}
	table = rcu_dereference_raw(mm->ioctx_table);
	WARN_ON(ctx != rcu_access_pointer(table->table[ctx->id]));
	RCU_INIT_POINTER(table->table[ctx->id], nullptr);
	spin_unlock(&mm->ioctx_lock);

	/* Sleepers in read_events find it dead. */
	wake_up_all(&ctx->wait);

	aio_nr_sub(ctx->max_reqs);
	if (ctx->mmap_size)
		vm_munmap(ctx->mmap_base, ctx->mmap_size);

	ctx->rq_wait = wait;
	percpu_ref_kill(&ctx->users);
	return 0;
}

/* The context whose ring is mapped at ctx_id, with a users reference. */
static struct kioctx *lookup_ioctx(unsigned long ctx_id)
{
	struct aio_ring __user *ring = reinterpret_cast<struct aio_ring __user *>(ctx_id);
	struct mm_struct *mm = current->mm;
	struct kioctx *ctx, *ret = nullptr;
	struct kioctx_table *table;
	unsigned int id;

	if (get_user(id, &ring->id))
		return nullptr;

	rcu_read_lock();
	table = rcu_dereference(mm->ioctx_table);
	if (!table || id >= table->nr)
		goto out;
	id = array_index_nospec(id, table->nr);
	ctx = rcu_dereference(table->table[id]);
	if (ctx && ctx->user_id == ctx_id) {
		if (percpu_ref_tryget_live(&ctx->users))
			ret = ctx;
	}
out:
	rcu_read_unlock();
	return ret;
}

extern "C" void exit_aio(struct mm_struct *mm)
{
	struct kioctx_table *table = rcu_dereference_raw(mm->ioctx_table);
	struct ctx_rq_wait wait;
	int skipped = 0;

	if (!table)
		return;
	atomic_set(&wait.count, (int)table->nr);
	init_completion(&wait.comp);
	for (unsigned int i = 0; i < table->nr; i++) {
		struct kioctx *ctx = rcu_dereference_protected(table->table[i], true);

		if (!ctx) {
			skipped++;
			continue;
		}
		/* The whole address space goes anyway, and it may not be
		 * the caller's: do not unmap the ring. */
		ctx->mmap_size = 0;
		kill_ioctx(mm, ctx, &wait);
	}
	if (!atomic_sub_and_test(skipped, &wait.count))
		wait_for_completion(&wait.comp);
	RCU_INIT_POINTER(mm->ioctx_table, nullptr);
	kfree(table);
}

/* ---- free request slots ---- */

static bool __get_reqs_available(struct kioctx *ctx)
{
	struct kioctx_cpu *kcpu;
	unsigned long flags;
	bool ret = false;

	local_irq_save(flags);
	kcpu = this_cpu_ptr(ctx->cpu);
	if (!kcpu->reqs_available) {
		int avail = atomic_read(&ctx->reqs_available);

		do {
			if (avail < (int)ctx->req_batch)
				goto out;
		} while (!atomic_try_cmpxchg(&ctx->reqs_available, &avail, avail - (int)ctx->req_batch));
		kcpu->reqs_available += ctx->req_batch;
	}
	ret = true;
	kcpu->reqs_available--;
out:
	local_irq_restore(flags);
	return ret;
}

static void put_reqs_available(struct kioctx *ctx, unsigned int nr)
{
	struct kioctx_cpu *kcpu;
	unsigned long flags;

	local_irq_save(flags);
	kcpu = this_cpu_ptr(ctx->cpu);
	kcpu->reqs_available += nr;
	while (kcpu->reqs_available >= ctx->req_batch * 2) {
		kcpu->reqs_available -= ctx->req_batch;
		atomic_add((int)ctx->req_batch, &ctx->reqs_available);
	}
	local_irq_restore(flags);
}

/* Gives back the slots of events reaped since the last refill. head is
 * the process's and may hold anything. Caller holds completion_lock. */
static void refill_reqs_available(struct kioctx *ctx, unsigned int head, unsigned int tail)
{
	unsigned int events_in_ring, completed;

	head %= ctx->nr_events;
	if (head <= tail)
		events_in_ring = tail - head;
	else
		events_in_ring = ctx->nr_events - (head - tail);

	completed = ctx->completed_events;
	if (events_in_ring < completed)
		completed -= events_in_ring;
	else
		completed = 0;
	if (!completed)
		return;
	ctx->completed_events -= completed;
	put_reqs_available(ctx, completed);
}

/* A process that reaps by writing the ring's head gets its slots back
 * here, when a submission runs short. */
static void user_refill_reqs_available(struct kioctx *ctx)
{
	spin_lock_irq(&ctx->completion_lock);
	if (ctx->completed_events)
		refill_reqs_available(ctx, READ_ONCE(ring_header(ctx)->head), ctx->tail);
	spin_unlock_irq(&ctx->completion_lock);
}

static bool get_reqs_available(struct kioctx *ctx)
{
	if (__get_reqs_available(ctx))
		return true;
	user_refill_reqs_available(ctx);
	return __get_reqs_available(ctx);
}

/* ---- completion and reaping ---- */

static void aio_complete(struct aio_kiocb *iocb)
{
	struct kioctx *ctx = iocb->ki_ctx;
	struct aio_ring *ring;
	struct io_event *ev_page, *event;
	unsigned int tail, pos, head, avail;
	unsigned long flags;

	spin_lock_irqsave(&ctx->completion_lock, flags);
	tail = ctx->tail;
	pos = tail + (unsigned int)AIO_EVENTS_OFFSET;
	if (++tail >= ctx->nr_events)
		tail = 0;
	ev_page = static_cast<struct io_event *>(folio_address(ctx->ring_folios[pos / AIO_EVENTS_PER_PAGE]));
	event = ev_page + pos % AIO_EVENTS_PER_PAGE;
	*event = iocb->ki_res;

	/* The event before the tail that publishes it. */
	smp_wmb();
	ctx->tail = tail;
	ring = ring_header(ctx);
	head = READ_ONCE(ring->head);
	WRITE_ONCE(ring->tail, tail);

	ctx->completed_events++;
	if (ctx->completed_events > 1)
		refill_reqs_available(ctx, head, tail);

	head %= ctx->nr_events;
	avail = tail > head ? tail - head : tail + ctx->nr_events - head;
	spin_unlock_irqrestore(&ctx->completion_lock, flags);

	if (iocb->ki_eventfd)
		eventfd_signal(iocb->ki_eventfd);

	/* The tail before the unlocked test for sleepers; pairs with the
	 * barrier of prepare_to_wait_event. */
	smp_mb();
	if (waitqueue_active(&ctx->wait)) {
		struct aio_waiter *curr, *next;

		spin_lock_irqsave(&ctx->wait.lock, flags);
		list_for_each_entry_safe(curr, next, &ctx->wait.head, w.entry) {
			if (avail >= curr->min_nr) {
				wake_up_process(static_cast<struct task_struct *>(curr->w.private_));
				list_del_init_careful(&curr->w.entry);
			}
		}
		spin_unlock_irqrestore(&ctx->wait.lock, flags);
	}
}

static void iocb_destroy(struct aio_kiocb *iocb)
{
	if (iocb->ki_eventfd)
		eventfd_ctx_put(iocb->ki_eventfd);
	if (iocb->ki_filp)
		fput(iocb->ki_filp);
	percpu_ref_put(&iocb->ki_ctx->reqs);
	kmem_cache_free(kiocb_cachep, iocb);
}

/* The last of the submitter's and the completion's references writes the
 * event: both the submission has returned and the operation is done. */
static void iocb_put(struct aio_kiocb *iocb)
{
	if (refcount_dec_and_test(&iocb->ki_refcnt)) {
		aio_complete(iocb);
		iocb_destroy(iocb);
	}
}

static long aio_read_events_ring(struct kioctx *ctx, struct io_event __user *event, long nr)
{
	struct aio_ring *ring;
	unsigned int head, tail;
	long ret = 0;

	mutex_lock(&ctx->ring_lock);
	ring = ring_header(ctx);
	head = READ_ONCE(ring->head);
	tail = READ_ONCE(ring->tail);
	/* The tail before the events it covers. */
	smp_rmb();
	if (head == tail)
		goto out;

	head %= ctx->nr_events;
	tail %= ctx->nr_events;
	while (ret < nr && head != tail) {
		long avail = (long)((head <= tail ? tail : ctx->nr_events) - head);
		unsigned long pos = head + AIO_EVENTS_OFFSET;
		struct io_event *ev = static_cast<struct io_event *>(folio_address(ctx->ring_folios[pos / AIO_EVENTS_PER_PAGE]));

		pos %= AIO_EVENTS_PER_PAGE;
		avail = min(avail, nr - ret);
		avail = min(avail, (long)(AIO_EVENTS_PER_PAGE - pos));
		if (copy_to_user(event + ret, ev + pos, sizeof(*ev) * (unsigned long)avail)) {
			ret = -EFAULT;
			goto out;
		}
		ret += avail;
		head = (head + (unsigned int)avail) % ctx->nr_events;
	}
	WRITE_ONCE(ring->head, head);
out:
	mutex_unlock(&ctx->ring_lock);
	return ret;
}

/* One read pass of read_events: true when the call is done. */
static bool aio_read_events(struct kioctx *ctx, long min_nr, long nr, struct io_event __user *event, long *i)
{
	long ret = aio_read_events_ring(ctx, event + *i, nr - *i);

	if (ret > 0)
		*i += ret;
	if (unlikely(atomic_read(&ctx->dead)))
		ret = -EINVAL;
	if (!*i)
		*i = ret;
	return ret < 0 || *i >= min_nr;
}

static long read_events(struct kioctx *ctx, long min_nr, long nr, struct io_event __user *event, ktime_t until)
{
	struct hrtimer_sleeper t;
	struct aio_waiter w;
	long ret = 0, ret2 = 0;

	aio_read_events(ctx, min_nr, nr, event, &ret);
	if (until == 0 || ret < 0 || ret >= min_nr)
		return ret;

	hrtimer_init_sleeper(&t, CLOCK_MONOTONIC, HRTIMER_MODE_REL);
	if (until != KTIME_MAX) {
		hrtimer_set_expires_range_ns(&t.timer, until, current->timer_slack_ns);
		hrtimer_sleeper_start_expires(&t, HRTIMER_MODE_REL);
	}

	init_wait(&w.w);
	for (;;) {
		long nr_got = ret;

		w.min_nr = (size_t)(min_nr - ret);
		ret2 = prepare_to_wait_event(&ctx->wait, &w.w, TASK_INTERRUPTIBLE);
		if (!ret2 && !READ_ONCE(t.task))
			ret2 = -ETIME;
		if (aio_read_events(ctx, min_nr, nr, event, &ret) || ret2)
			break;
		if (nr_got == ret)
			schedule();
	}
	finish_wait(&ctx->wait, &w.w);
	hrtimer_cancel(&t.timer);
	return ret;
}

static long do_io_getevents(aio_context_t ctx_id, long min_nr, long nr, struct io_event __user *events,
			    struct timespec64 *ts)
{
	ktime_t until = ts ? timespec64_to_ktime(*ts) : KTIME_MAX;
	struct kioctx *ioctx = lookup_ioctx(ctx_id);
	long ret = -EINVAL;

	if (!ioctx)
		return -EINVAL;
	if (likely(min_nr <= nr && min_nr >= 0))
		ret = read_events(ioctx, min_nr, nr, events, until);
	percpu_ref_put(&ioctx->users);
	return ret;
}

/* ---- submission ---- */

static struct aio_kiocb *aio_get_req(struct kioctx *ctx)
{
	struct aio_kiocb *req = static_cast<struct aio_kiocb *>(kmem_cache_alloc(kiocb_cachep, GFP_KERNEL));

	if (unlikely(!req))
		return nullptr;
	if (unlikely(!get_reqs_available(ctx))) {
		kmem_cache_free(kiocb_cachep, req);
		return nullptr;
	}
	percpu_ref_get(&ctx->reqs);
	req->ki_filp = nullptr;
	req->ki_ctx = ctx;
	req->ki_cancel = nullptr;
	INIT_LIST_HEAD(&req->ki_list);
	refcount_set(&req->ki_refcnt, 2);
	req->ki_eventfd = nullptr;
	return req;
}

static void aio_remove_iocb(struct aio_kiocb *iocb)
{
	struct kioctx *ctx = iocb->ki_ctx;
	unsigned long flags;

	spin_lock_irqsave(&ctx->ctx_lock, flags);
	list_del_init(&iocb->ki_list);
	spin_unlock_irqrestore(&ctx->ctx_lock, flags);
}

static void aio_complete_rw(struct kiocb *kiocb, long res)
{
	struct aio_kiocb *iocb = container_of(kiocb, struct aio_kiocb, rw);

	if (!list_empty_careful(&iocb->ki_list))
		aio_remove_iocb(iocb);
	if (kiocb->ki_flags & KI_F_WRITE) {
		struct inode *inode = file_inode(kiocb->ki_filp);

		if (S_ISREG(inode->i_mode))
			sb_end_write(inode->i_sb);
	}
	iocb->ki_res.res = res;
	iocb->ki_res.res2 = 0;
	iocb_put(iocb);
}

static int aio_prep_rw(struct kiocb *req, const struct iocb *iocb, int rw_type)
{
	int ret;

	req->ki_complete = aio_complete_rw;
	req->private_ = nullptr;
	req->ki_pos = iocb->aio_offset;
	req->ki_flags = (int)(req->ki_filp->f_iocb_flags | KI_F_AIO_RW);
	if (iocb->aio_flags & IOCB_FLAG_RESFD)
		req->ki_flags |= KI_F_EVENTFD;
	if (iocb->aio_flags & IOCB_FLAG_IOPRIO) {
		ret = ioprio_check_cap(iocb->aio_reqprio);
		if (ret) {
			pr_debug("%s: aio ioprio check cap error: %d\n", __func__, ret);
			return ret;
		}
		req->ki_ioprio = (u16)iocb->aio_reqprio;
	} else {
		req->ki_ioprio = get_current_ioprio();
	}
	ret = kiocb_set_rw_flags(req, iocb->aio_rw_flags, rw_type);
	if (unlikely(ret))
		return ret;
	/* Nobody polls for these completions. */
	req->ki_flags &= ~KI_F_POLLED;
	return 0;
}

static ssize_t aio_setup_rw(int rw, const struct iocb *iocb, struct iovec **iovec, bool vectored, bool compat,
			    struct iov_iter *iter)
{
	void __user *buf = reinterpret_cast<void __user *>((uintptr_t)iocb->aio_buf);
	size_t len = iocb->aio_nbytes;

	if (!vectored) {
		ssize_t ret = import_ubuf(rw, buf, len, iter);

		*iovec = nullptr;
		return ret;
	}
	return __import_iovec(rw, static_cast<const struct iovec __user *>(buf), (unsigned int)len, UIO_FASTIOV,
			      iovec, iter, compat);
}

static void aio_rw_done(struct kiocb *req, ssize_t ret)
{
	switch (ret) {
	case -EQUEUED:
		break;
	case -ERESTARTSYS:
	case -ERESTARTNOINTR:
	case -ERESTARTNOHAND:
	case -ERESTART_RESTARTBLOCK:
		/* Other requests may already be running: the call cannot be
		 * restarted. */
		ret = -EINTR;
		[[fallthrough]];
	default:
		req->ki_complete(req, ret);
	}
}

static int aio_read(struct kiocb *req, const struct iocb *iocb, bool vectored, bool compat)
{
	struct iovec inline_vecs[UIO_FASTIOV], *iovec = inline_vecs;
	struct iov_iter iter;
	struct file *file;
	ssize_t ret;

	ret = aio_prep_rw(req, iocb, READ);
	if (ret)
		return (int)ret;
	file = req->ki_filp;
	if (unlikely(!(file->f_mode & FM_READ)))
		return -EBADF;
	if (unlikely(!file->f_op->read_iter))
		return -EINVAL;

	ret = aio_setup_rw(ITER_DEST, iocb, &iovec, vectored, compat, &iter);
	if (ret < 0)
		return (int)ret;
	ret = rw_verify_area(READ, file, &req->ki_pos, iov_iter_count(&iter));
	if (!ret)
		aio_rw_done(req, file->f_op->read_iter(req, &iter));
	kfree(iovec);
	return (int)ret;
}

static int aio_write(struct kiocb *req, const struct iocb *iocb, bool vectored, bool compat)
{
	struct iovec inline_vecs[UIO_FASTIOV], *iovec = inline_vecs;
	struct iov_iter iter;
	struct file *file;
	ssize_t ret;

	ret = aio_prep_rw(req, iocb, WRITE);
	if (ret)
		return (int)ret;
	file = req->ki_filp;
	if (unlikely(!(file->f_mode & FM_WRITE)))
		return -EBADF;
	if (unlikely(!file->f_op->write_iter))
		return -EINVAL;

	ret = aio_setup_rw(ITER_SOURCE, iocb, &iovec, vectored, compat, &iter);
	if (ret < 0)
		return (int)ret;
	ret = rw_verify_area(WRITE, file, &req->ki_pos, iov_iter_count(&iter));
	if (!ret) {
		/* Held until the write completes (aio_complete_rw). */
		if (S_ISREG(file_inode(file)->i_mode))
			sb_start_write(file_inode(file)->i_sb);
		req->ki_flags |= KI_F_WRITE;
		aio_rw_done(req, file->f_op->write_iter(req, &iter));
	}
	kfree(iovec);
	return (int)ret;
}

static void aio_fsync_work(struct work_struct *work)
{
	struct aio_kiocb *iocb = container_of(work, struct aio_kiocb, fsync.work);
	const struct cred *old_cred = override_creds(iocb->fsync.creds);

	iocb->ki_res.res = vfs_fsync(iocb->fsync.file, iocb->fsync.datasync);
	revert_creds(old_cred);
	put_cred(iocb->fsync.creds);
	iocb_put(iocb);
}

static int aio_fsync(struct fsync_iocb *req, const struct iocb *iocb, bool datasync)
{
	if (unlikely(iocb->aio_buf || iocb->aio_offset || iocb->aio_nbytes || iocb->aio_rw_flags))
		return -EINVAL;
	if (unlikely(!req->file->f_op->fsync))
		return -EINVAL;
	req->creds = prepare_creds();
	if (!req->creds)
		return -ENOMEM;
	req->datasync = datasync;
	INIT_WORK(&req->work, aio_fsync_work);
	schedule_work(&req->work);
	return 0;
}

extern "C" void kiocb_set_cancel_fn(struct kiocb *iocb, kiocb_cancel_fn *cancel)
{
	struct aio_kiocb *req;
	struct kioctx *ctx;
	unsigned long flags;

	/* Requests of submission rings and synchronous calls pass through
	 * the same file-system code. */
	if (!(iocb->ki_flags & KI_F_AIO_RW))
		return;
	req = container_of(iocb, struct aio_kiocb, rw);
	if (WARN_ON_ONCE(!list_empty(&req->ki_list)))
		return;
	ctx = req->ki_ctx;
	spin_lock_irqsave(&ctx->ctx_lock, flags);
	list_add_tail(&req->ki_list, &ctx->active_reqs);
	req->ki_cancel = cancel;
	spin_unlock_irqrestore(&ctx->ctx_lock, flags);
}

/* ---- poll requests ---- */

struct aio_poll_table {
	struct poll_table_struct pt;
	struct aio_kiocb *iocb;
	bool queued;
	int error;
};

/* Locks the queue the request is on. The queue may be about to be freed,
 * but only after an RCU grace period, which makes taking its lock safe.
 * True, with the lock and the RCU section held, if the request is still
 * on it. */
static bool poll_iocb_lock_wq(struct poll_iocb *req)
{
	struct wait_queue_head *head;

	rcu_read_lock();
	head = smp_load_acquire(&req->head);
	if (head) {
		spin_lock(&head->lock);
		if (!list_empty(&req->wait.entry))
			return true;
		spin_unlock(&head->lock);
	}
	rcu_read_unlock();
	return false;
}

static void poll_iocb_unlock_wq(struct poll_iocb *req)
{
	spin_unlock(&req->head->lock);
	rcu_read_unlock();
}

static void aio_poll_complete_work(struct work_struct *work)
{
	struct poll_iocb *req = container_of(work, struct poll_iocb, work);
	struct aio_kiocb *iocb = container_of(req, struct aio_kiocb, poll);
	struct poll_table_struct pt = {._qproc = nullptr, ._key = req->events};
	struct kioctx *ctx = iocb->ki_ctx;
	__poll_t mask = 0;

	if (!READ_ONCE(req->cancelled))
		mask = vfs_poll(req->file, &pt) & req->events;

	spin_lock_irq(&ctx->ctx_lock);
	if (poll_iocb_lock_wq(req)) {
		if (!mask && !READ_ONCE(req->cancelled)) {
			/* Not ready: the next wake-up starts over, or one
			 * that came meanwhile runs the work again. */
			if (req->work_need_resched) {
				schedule_work(&req->work);
				req->work_need_resched = false;
			} else {
				req->work_scheduled = false;
			}
			poll_iocb_unlock_wq(req);
			spin_unlock_irq(&ctx->ctx_lock);
			return;
		}
		list_del_init(&req->wait.entry);
		poll_iocb_unlock_wq(req);
	}
	/* Otherwise the queue is gone and the request completes with what
	 * it has. */
	list_del_init(&iocb->ki_list);
	iocb->ki_res.res = mask & AIO_POLL_BITS;
	spin_unlock_irq(&ctx->ctx_lock);
	iocb_put(iocb);
}

/* Called with ctx_lock held. */
static int aio_poll_cancel(struct kiocb *iocb)
{
	struct aio_kiocb *aiocb = container_of(iocb, struct aio_kiocb, rw);
	struct poll_iocb *req = &aiocb->poll;

	if (poll_iocb_lock_wq(req)) {
		WRITE_ONCE(req->cancelled, true);
		if (!req->work_scheduled) {
			schedule_work(&aiocb->poll.work);
			req->work_scheduled = true;
		}
		poll_iocb_unlock_wq(req);
	}
	return 0;
}

static void aio_poll_put_work(struct work_struct *work)
{
	struct poll_iocb *req = container_of(work, struct poll_iocb, work);
	struct aio_kiocb *iocb = container_of(req, struct aio_kiocb, poll);

	iocb_put(iocb);
}

/* Runs under the polled queue's lock, maybe in interrupt context. */
static int aio_poll_wake(struct wait_queue_entry *wait, unsigned int mode, int sync, void *key)
{
	struct poll_iocb *req = container_of(wait, struct poll_iocb, wait);
	struct aio_kiocb *iocb = container_of(req, struct aio_kiocb, poll);
	__poll_t mask = key_to_poll(key);
	unsigned long flags;

	if (mask && !(mask & req->events))
		return 0;

	/* Complete inline if ctx_lock can be had; a plain lock would invert
	 * the order of ctx_lock before the queue's lock. */
	if (mask && !req->work_scheduled) {
		struct kioctx *ctx = iocb->ki_ctx;

		local_irq_save(flags);
		if (spin_trylock(&ctx->ctx_lock)) {
			list_del_init(&req->wait.entry);
			list_del_init(&iocb->ki_list);
			iocb->ki_res.res = mask & AIO_POLL_BITS;
			if (iocb->ki_eventfd && current->in_eventfd) {
				/* Signalling the counter from inside its own
				 * wake-up would recurse. */
				INIT_WORK(&req->work, aio_poll_put_work);
				schedule_work(&req->work);
				iocb = nullptr;
			}
			spin_unlock(&ctx->ctx_lock);
			local_irq_restore(flags);
			if (iocb)
				iocb_put(iocb);
			return 1;
		}
		local_irq_restore(flags);
	}

	if (req->work_scheduled) {
		req->work_need_resched = true;
	} else {
		schedule_work(&req->work);
		req->work_scheduled = true;
	}
	if (mask & POLLFREE) {
		/* The queue is about to go: get off it, and never touch it
		 * again once head is cleared. */
		WRITE_ONCE(req->cancelled, true);
		list_del_init(&req->wait.entry);
		smp_store_release(&req->head, nullptr);
	}
	return 1;
}

static void aio_poll_queue_proc(struct file *file, struct wait_queue_head *head, struct poll_table_struct *p)
{
	struct aio_poll_table *pt = container_of(p, struct aio_poll_table, pt);

	/* One request waits on one queue. */
	if (unlikely(pt->queued)) {
		pt->error = -EINVAL;
		return;
	}
	pt->queued = true;
	pt->error = 0;
	pt->iocb->poll.head = head;
	add_wait_queue(head, &pt->iocb->poll.wait);
}

static int aio_poll(struct aio_kiocb *aiocb, const struct iocb *iocb)
{
	struct kioctx *ctx = aiocb->ki_ctx;
	struct poll_iocb *req = &aiocb->poll;
	struct aio_poll_table apt;
	bool cancel = false;
	__poll_t mask;

	if ((u16)iocb->aio_buf != iocb->aio_buf)
		return -EINVAL;
	if (iocb->aio_offset || iocb->aio_nbytes || iocb->aio_rw_flags)
		return -EINVAL;

	INIT_WORK(&req->work, aio_poll_complete_work);
	req->events = ((__poll_t)iocb->aio_buf & AIO_POLL_BITS) | POLLERR | POLLHUP;
	req->head = nullptr;
	req->cancelled = false;
	req->work_scheduled = false;
	req->work_need_resched = false;

	apt.pt._qproc = aio_poll_queue_proc;
	apt.pt._key = req->events;
	apt.iocb = aiocb;
	apt.queued = false;
	/* A file that never queues the request cannot be polled this way. */
	apt.error = -EINVAL;

	init_waitqueue_func_entry(&req->wait, aio_poll_wake);

	mask = vfs_poll(req->file, &apt.pt) & req->events;
	spin_lock_irq(&ctx->ctx_lock);
	if (likely(apt.queued)) {
		bool on_queue = poll_iocb_lock_wq(req);

		if (!on_queue || req->work_scheduled) {
			/* A wake-up has already taken the request over. */
			if (apt.error) /* queued twice */
				cancel = true;
			apt.error = 0;
			mask = 0;
		}
		if (mask || apt.error)
			list_del_init(&req->wait.entry); /* completes now */
		else if (cancel)
			WRITE_ONCE(req->cancelled, true);
		else if (on_queue) {
			list_add_tail(&aiocb->ki_list, &ctx->active_reqs);
			aiocb->ki_cancel = aio_poll_cancel;
		}
		if (on_queue)
			poll_iocb_unlock_wq(req);
	}
	if (mask) {
		aiocb->ki_res.res = mask & AIO_POLL_BITS;
		apt.error = 0;
	}
	spin_unlock_irq(&ctx->ctx_lock);
	if (mask)
		iocb_put(aiocb);
	return apt.error;
}

static int __io_submit_one(struct kioctx *ctx, const struct iocb *iocb, struct iocb __user *user_iocb,
			   struct aio_kiocb *req, bool compat)
{
	req->ki_filp = fget(iocb->aio_fildes);
	if (unlikely(!req->ki_filp))
		return -EBADF;

	if (iocb->aio_flags & IOCB_FLAG_RESFD) {
		struct eventfd_ctx *eventfd = eventfd_ctx_fdget((int)iocb->aio_resfd);

		if (IS_ERR(eventfd))
			return (int)PTR_ERR(eventfd);
		req->ki_eventfd = eventfd;
	}

	if (unlikely(put_user(KIOCB_KEY, &user_iocb->aio_key))) {
		pr_debug("%s: EFAULT: aio_key\n", __func__);
		return -EFAULT;
	}

	req->ki_res.obj = (u64)(unsigned long)user_iocb;
	req->ki_res.data = iocb->aio_data;
	req->ki_res.res = 0;
	req->ki_res.res2 = 0;

	switch (iocb->aio_lio_opcode) {
	case IOCB_CMD_PREAD:
		return aio_read(&req->rw, iocb, false, compat);
	case IOCB_CMD_PWRITE:
		return aio_write(&req->rw, iocb, false, compat);
	case IOCB_CMD_PREADV:
		return aio_read(&req->rw, iocb, true, compat);
	case IOCB_CMD_PWRITEV:
		return aio_write(&req->rw, iocb, true, compat);
	case IOCB_CMD_FSYNC:
		return aio_fsync(&req->fsync, iocb, false);
	case IOCB_CMD_FDSYNC:
		return aio_fsync(&req->fsync, iocb, true);
	case IOCB_CMD_POLL:
		return aio_poll(req, iocb);
	default:
		pr_debug("%s: invalid aio operation %d\n", __func__, iocb->aio_lio_opcode);
		return -EINVAL;
	}
}

static int io_submit_one(struct kioctx *ctx, struct iocb __user *user_iocb, bool compat)
{
	struct aio_kiocb *req;
	struct iocb iocb;
	int err;

	if (unlikely(copy_from_user(&iocb, user_iocb, sizeof(iocb))))
		return -EFAULT;
	if (unlikely(iocb.aio_reserved2)) {
		pr_debug("%s: EINVAL: reserve field set\n", __func__);
		return -EINVAL;
	}
	if (unlikely((s64)iocb.aio_nbytes < 0)) {
		pr_debug("%s: EINVAL: overflow check\n", __func__);
		return -EINVAL;
	}

	req = aio_get_req(ctx);
	if (unlikely(!req))
		return -EAGAIN;

	err = __io_submit_one(ctx, &iocb, user_iocb, req, compat);

	/* The submitter's reference. */
	iocb_put(req);
	/* A request that failed at submission never used the completion
	 * reference: no event, and its slot goes back. */
	if (unlikely(err)) {
		iocb_destroy(req);
		put_reqs_available(ctx, 1);
	}
	return err;
}

/* ---- system calls ---- */

/* io_setup for every entry: the context value at ctxp is 64 bits wide
 * for 64-bit records and 32 bits for the 32-bit one. */
static long do_io_setup(unsigned int nr_events, void __user *ctxp, bool narrow)
{
	struct kioctx *ioctx;
	unsigned long ctx;
	long ret;

	if (narrow) {
		u32 v;

		ret = get_user(v, (u32 __user *)ctxp);
		ctx = v;
	} else {
		ret = get_user(ctx, (aio_context_t __user *)ctxp);
	}
	if (unlikely(ret))
		return ret;
	if (unlikely(ctx || nr_events == 0)) {
		pr_debug("%s: EINVAL: ctx %lu nr_events %u\n", __func__, ctx, nr_events);
		return -EINVAL;
	}
	ioctx = ioctx_alloc(nr_events);
	if (IS_ERR(ioctx))
		return PTR_ERR(ioctx);
	/* A 32-bit caller's ring lies below 4 GiB (its mappings are placed
	 * there), so its identifier fits the narrow record. */
	if (narrow)
		ret = put_user((u32)ioctx->user_id, (u32 __user *)ctxp);
	else
		ret = put_user(ioctx->user_id, (aio_context_t __user *)ctxp);
	if (ret)
		kill_ioctx(current->mm, ioctx, nullptr);
	percpu_ref_put(&ioctx->users);
	return ret;
}

SYSCALL_DEFINE2(io_setup, unsigned int, nr_events, aio_context_t __user *, ctxp)
{
	return do_io_setup(nr_events, ctxp, false);
}

SYSCALL_DEFINE1(io_destroy, aio_context_t, ctx)
{
	struct kioctx *ioctx = lookup_ioctx(ctx);
	struct ctx_rq_wait wait;
	int ret;

	if (likely(ioctx)) {
		init_completion(&wait.comp);
		atomic_set(&wait.count, 1);
		/* Only the kill that succeeded waits: it is the one whose
		 * waiter free_ioctx_reqs tells. */
		ret = kill_ioctx(current->mm, ioctx, &wait);
		percpu_ref_put(&ioctx->users);
		if (!ret)
			wait_for_completion(&wait.comp);
		return ret;
	}
	pr_debug("%s: EINVAL: invalid context id\n", __func__);
	return -EINVAL;
}

/* io_submit for every entry: the request pointers are 64-bit, or 32-bit
 * with the 32-bit vector layout (compat). */
static long do_io_submit(aio_context_t ctx_id, long nr, void __user *iocbpp, bool compat)
{
	struct kioctx *ctx;
	struct blk_plug plug;
	long ret = 0;
	long i = 0;

	if (unlikely(nr < 0))
		return -EINVAL;
	ctx = lookup_ioctx(ctx_id);
	if (unlikely(!ctx)) {
		pr_debug("%s: EINVAL: invalid context id\n", __func__);
		return -EINVAL;
	}
	if (nr > ctx->nr_events)
		nr = ctx->nr_events;
	if (nr > AIO_PLUG_THRESHOLD)
		blk_start_plug(&plug);
	for (i = 0; i < nr; i++) {
		struct iocb __user *user_iocb;
		int fault;

		if (compat) {
			compat_uptr_t p;

			fault = get_user(p, (compat_uptr_t __user *)iocbpp + i);
			user_iocb = (struct iocb __user *)compat_ptr(p);
		} else {
			fault = get_user(user_iocb, (struct iocb __user *__user *)iocbpp + i);
		}
		if (unlikely(fault)) {
			ret = -EFAULT;
			break;
		}
		ret = io_submit_one(ctx, user_iocb, compat);
		if (ret)
			break;
	}
	if (nr > AIO_PLUG_THRESHOLD)
		blk_finish_plug(&plug);
	percpu_ref_put(&ctx->users);
	return i ? i : ret;
}

SYSCALL_DEFINE3(io_submit, aio_context_t, ctx_id, long, nr, struct iocb __user *__user *, iocbpp)
{
	return do_io_submit(ctx_id, nr, iocbpp, false);
}

SYSCALL_DEFINE3(io_cancel, aio_context_t, ctx_id, struct iocb __user *, iocb, struct io_event __user *, result)
{
	u64 obj = (u64)(unsigned long)iocb;
	struct aio_kiocb *kiocb;
	struct kioctx *ctx;
	unsigned int key;
	int ret = -EINVAL;

	if (unlikely(get_user(key, &iocb->aio_key)))
		return -EFAULT;
	if (unlikely(key != KIOCB_KEY))
		return -EINVAL;
	ctx = lookup_ioctx(ctx_id);
	if (unlikely(!ctx))
		return -EINVAL;

	spin_lock_irq(&ctx->ctx_lock);
	list_for_each_entry(kiocb, &ctx->active_reqs, ki_list) {
		if (kiocb->ki_res.obj == obj) {
			ret = kiocb->ki_cancel(&kiocb->rw);
			list_del_init(&kiocb->ki_list);
			break;
		}
	}
	spin_unlock_irq(&ctx->ctx_lock);

	/* The event always arrives through the ring; result is not
	 * written. */
	if (!ret)
		ret = -EINPROGRESS;
	percpu_ref_put(&ctx->users);
	return ret;
}

static int aio_get_timeout(struct timespec64 *ts, const void __user *timeout, bool t32)
{
	if (t32)
		return get_old_timespec32(ts, timeout);
	return get_timespec64(ts, (const struct __kernel_timespec __user *)timeout);
}

static long aio_getevents(aio_context_t ctx_id, long min_nr, long nr, struct io_event __user *events,
			  const void __user *timeout, bool t32)
{
	struct timespec64 ts;
	long ret;

	if (timeout && unlikely(aio_get_timeout(&ts, timeout, t32)))
		return -EFAULT;
	ret = do_io_getevents(ctx_id, min_nr, nr, events, timeout ? &ts : nullptr);
	if (!ret && signal_pending(current))
		ret = -EINTR;
	return ret;
}

SYSCALL_DEFINE5(io_getevents, aio_context_t, ctx_id, long, min_nr, long, nr, struct io_event __user *, events,
		struct __kernel_timespec __user *, timeout)
{
	return aio_getevents(ctx_id, min_nr, nr, events, timeout, false);
}

/* io_pgetevents for every entry: t32 picks the 32-bit time record,
 * narrow_sig the 8-byte signal-set record of 32-bit callers. */
static long aio_pgetevents(aio_context_t ctx_id, long min_nr, long nr, struct io_event __user *events,
			   const void __user *timeout, bool t32, const void __user *usig, bool narrow_sig)
{
	const void __user *mask = nullptr;
	size_t size = 0;
	struct timespec64 ts;
	bool interrupted;
	long ret;

	if (timeout && unlikely(aio_get_timeout(&ts, timeout, t32)))
		return -EFAULT;
	if (usig && narrow_sig) {
		u32 rec[2];

		if (copy_from_user(rec, usig, sizeof(rec)))
			return -EFAULT;
		mask = compat_ptr(rec[0]);
		size = rec[1];
	} else if (usig) {
		struct __aio_sigset ksig;

		if (copy_from_user(&ksig, usig, sizeof(ksig)))
			return -EFAULT;
		mask = ksig.sigmask;
		size = ksig.sigsetsize;
	}
	if (narrow_sig)
		ret = set_compat_user_sigmask((const compat_sigset_t __user *)mask, size);
	else
		ret = set_user_sigmask((const sigset_t __user *)mask, size);
	if (ret)
		return ret;

	ret = do_io_getevents(ctx_id, min_nr, nr, events, timeout ? &ts : nullptr);

	/* A handler about to run keeps the temporary mask until it has. */
	interrupted = signal_pending(current);
	restore_saved_sigmask_unless(interrupted);
	if (interrupted && !ret)
		ret = -ERESTARTNOHAND;
	return ret;
}

SYSCALL_DEFINE6(io_pgetevents, aio_context_t, ctx_id, long, min_nr, long, nr, struct io_event __user *, events,
		struct __kernel_timespec __user *, timeout, const struct __aio_sigset __user *, usig)
{
	return aio_pgetevents(ctx_id, min_nr, nr, events, timeout, false, usig, false);
}

/* The 32-bit entries: arguments in bx, cx, dx, si, di, bp, 32 bits wide;
 * pointers and counts are widened from them, and the results fit 32 bits. */
static void __user *arg32_ptr(unsigned long reg) { return compat_ptr((compat_uptr_t)reg); }

long __x64_sys_io_getevents_time32(const struct pt_regs *regs)
{
	return aio_getevents(regs->di, (long)regs->si, (long)regs->dx, (struct io_event __user *)regs->r10,
			     (const void __user *)regs->r8, true);
}

long __ia32_compat_sys_io_setup(const struct pt_regs *regs)
{
	return do_io_setup((u32)regs->bx, arg32_ptr(regs->cx), true);
}

long __ia32_compat_sys_io_submit(const struct pt_regs *regs)
{
	return do_io_submit((u32)regs->bx, (s32)regs->cx, arg32_ptr(regs->dx), true);
}

static long ia32_getevents(const struct pt_regs *regs, bool t32)
{
	return aio_getevents((u32)regs->bx, (s32)regs->cx, (s32)regs->dx,
			     (struct io_event __user *)arg32_ptr(regs->si), arg32_ptr(regs->di), t32);
}

long __ia32_sys_io_getevents_time32(const struct pt_regs *regs) { return ia32_getevents(regs, true); }

static long ia32_pgetevents(const struct pt_regs *regs, bool t32, bool narrow_sig)
{
	return aio_pgetevents((u32)regs->bx, (s32)regs->cx, (s32)regs->dx,
			      (struct io_event __user *)arg32_ptr(regs->si), arg32_ptr(regs->di), t32,
			      arg32_ptr(regs->bp), narrow_sig);
}

long __ia32_compat_sys_io_pgetevents(const struct pt_regs *regs) { return ia32_pgetevents(regs, true, true); }
long __ia32_compat_sys_io_pgetevents_time64(const struct pt_regs *regs)
{
	return ia32_pgetevents(regs, false, true);
}

/* ---- start-up ---- */

static int aio_init_fs_context(struct fs_context *fc)
{
	if (!init_pseudo(fc, AIO_RING_MAGIC))
		return -ENOMEM;
	fc->s_iflags |= SB_I_NOEXEC;
	return 0;
}

static struct file_system_type aio_fs = {
	.name = "aio",
	.init_fs_context = aio_init_fs_context,
	.kill_sb = kill_anon_super,
};

static int __init aio_setup(void)
{
	aio_mnt = kern_mount(&aio_fs);
	if (IS_ERR(aio_mnt))
		panic("Failed to create aio fs mount.");
	kiocb_cachep = KMEM_CACHE(aio_kiocb, SLAB_HWCACHE_ALIGN | SLAB_PANIC);
	kioctx_cachep = KMEM_CACHE(kioctx, SLAB_HWCACHE_ALIGN | SLAB_PANIC);
	register_sysctl("fs", aio_sysctls);
	return 0;
}
device_initcall(aio_setup);
