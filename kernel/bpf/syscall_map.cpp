/* Map objects: creation with its permission rules, the two reference
 * counts and the deferred free, ids and descriptors with their access
 * modes, the descriptor's file operations (fdinfo, mmap, poll), freezing,
 * the element commands with the routines that move one value between a
 * map and a caller, the generic batch commands, the records of special
 * fields, and the accounted memory routines map types allocate with.
 *
 * Locking: map_idr_lock (bottom halves off; interrupts saved for removal)
 * guards map_idr and the moment an id is published or withdrawn;
 * freeze_mutex orders freezing against writers and writable mappings;
 * owner_lock guards owner. The counts are atomic. Each map type locks its
 * own contents. */
#include <korvu/anon_inodes.h>
#include <korvu/bpf-cgroup.h>
#include <korvu/bpf.h>
#include <korvu/btf.h>
#include <korvu/bug.h>
#include <korvu/capability.h>
#include <korvu/cpumask.h>
#include <korvu/ctype.h>
#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/fcntl.h>
#include <korvu/file.h>
#include <korvu/guard.h>
#include <korvu/idr.h>
#include <korvu/kernel.h>
#include <korvu/memcontrol.h>
#include <korvu/mm.h>
#include <korvu/module.h>
#include <korvu/nodemask.h>
#include <korvu/nospec.h>
#include <korvu/percpu.h>
#include <korvu/preempt.h>
#include <korvu/rcupdate.h>
#include <korvu/sched.h>
#include <korvu/security.h>
#include <korvu/seq_file.h>
#include <korvu/slab.h>
#include <korvu/string.h>
#include <korvu/uaccess.h>
#include <korvu/vmalloc.h>
#include <korvu/workqueue.h>
#include <uapi/korvu/fcntl.h>
#include <uapi/korvu/poll.h>

#include <korvu/bpf_local_storage.h>

#include "core_internal.h"
#include "syscall_internal.h"

extern "C" {

// Entries hold no reference on their maps, so a map found here may already have a refcnt of 0; a
// lookup must take its reference with __bpf_map_inc_not_zero while it holds the lock.
DEFINE_IDR(map_idr);
DEFINE_SPINLOCK(map_idr_lock);

/* The map types built so far; every other type number is refused. */
const struct bpf_map_ops *const bpf_map_types[__MAX_BPF_MAP_TYPE] = {
	nullptr, /* BPF_MAP_TYPE_UNSPEC */
	&htab_map_ops, /* BPF_MAP_TYPE_HASH */
	&array_map_ops, /* BPF_MAP_TYPE_ARRAY */
	&prog_array_map_ops, /* BPF_MAP_TYPE_PROG_ARRAY */
	nullptr,
	&htab_percpu_map_ops, /* BPF_MAP_TYPE_PERCPU_HASH */
	&percpu_array_map_ops, /* BPF_MAP_TYPE_PERCPU_ARRAY */
	&stack_trace_map_ops, /* BPF_MAP_TYPE_STACK_TRACE */
	&cgroup_array_map_ops, /* BPF_MAP_TYPE_CGROUP_ARRAY */
	&htab_lru_map_ops, /* BPF_MAP_TYPE_LRU_HASH */
	&htab_lru_percpu_map_ops, /* BPF_MAP_TYPE_LRU_PERCPU_HASH */
	&trie_map_ops, /* BPF_MAP_TYPE_LPM_TRIE */
	&array_of_maps_map_ops, /* BPF_MAP_TYPE_ARRAY_OF_MAPS */
	&htab_of_maps_map_ops, /* BPF_MAP_TYPE_HASH_OF_MAPS */
	nullptr,
	nullptr,
	nullptr,
	nullptr,
	nullptr,
	&cgroup_storage_map_ops, /* BPF_MAP_TYPE_CGROUP_STORAGE */
	nullptr,
	&cgroup_storage_map_ops, /* BPF_MAP_TYPE_PERCPU_CGROUP_STORAGE */
	&queue_map_ops, /* BPF_MAP_TYPE_QUEUE */
	&stack_map_ops, /* BPF_MAP_TYPE_STACK */
	nullptr,
	nullptr,
	nullptr,
	&ringbuf_map_ops, /* BPF_MAP_TYPE_RINGBUF */
	&inode_storage_map_ops, /* BPF_MAP_TYPE_INODE_STORAGE */
	&task_storage_map_ops, /* BPF_MAP_TYPE_TASK_STORAGE */
	&bloom_filter_map_ops, /* BPF_MAP_TYPE_BLOOM_FILTER */
	&user_ringbuf_map_ops, /* BPF_MAP_TYPE_USER_RINGBUF */
	&cgrp_storage_map_ops, /* BPF_MAP_TYPE_CGRP_STORAGE */
};
// The rows above are placed by position, so a shifted row would give a type the operations of
// another. The assertion pins the listed enum numbers to the slots they were counted for. It does
// not look at the rows themselves, so adding a type still means counting them.
static_assert(BPF_MAP_TYPE_PROG_ARRAY == 3 && BPF_MAP_TYPE_PERCPU_HASH == 5 && BPF_MAP_TYPE_PERCPU_ARRAY == 6 && BPF_MAP_TYPE_CGROUP_ARRAY == 8 && BPF_MAP_TYPE_ARRAY_OF_MAPS == 12 && BPF_MAP_TYPE_HASH_OF_MAPS == 13 && BPF_MAP_TYPE_STACK_TRACE == 7 && BPF_MAP_TYPE_LRU_PERCPU_HASH == 10 && BPF_MAP_TYPE_LPM_TRIE == 11 && BPF_MAP_TYPE_CGROUP_STORAGE == 19 && BPF_MAP_TYPE_PERCPU_CGROUP_STORAGE == 21 && BPF_MAP_TYPE_QUEUE == 22 && BPF_MAP_TYPE_STACK == 23 && BPF_MAP_TYPE_RINGBUF == 27 && BPF_MAP_TYPE_INODE_STORAGE == 28 && BPF_MAP_TYPE_TASK_STORAGE == 29 && BPF_MAP_TYPE_BLOOM_FILTER == 30 && BPF_MAP_TYPE_USER_RINGBUF == 31 && BPF_MAP_TYPE_CGRP_STORAGE == 32);

} // extern "C"

/* ---- cookies ---- */

struct cookie_batch {
	// Values from next up to, but not including, end are still unused; next == end means the batch
	// is spent, which also holds for the zeroed state at boot.
	u64 next;
	u64 end;
	// Nonzero while a call is running on this processor, which is how an interrupting call knows
	// to leave next and end alone.
	int nesting;
};

static DEFINE_PER_CPU(struct cookie_batch, bpf_map_cookie);
static atomic64_t bpf_map_cookie_forward;
static atomic64_t bpf_map_cookie_backward;

/* Each processor hands out values of a batch it reserved; a call nested
 * inside another on the same processor counts down from all ones. */
static u64 bpf_map_gen_cookie(void)
{
	struct cookie_batch *b;
	u64 v;

	// Without preemption the task stays on this processor and no other task gets at its batch.
	// What can still cut in is an interrupting context, which finishes before this one resumes, so
	// plain increments are enough.
	preempt_disable();
	b = this_cpu_ptr(&bpf_map_cookie);
	// The outermost call sees 0 here. A nested one may have stopped it halfway through a refill,
	// so it takes its value from the shared backward counter instead.
	if (b->nesting++) {
		// The counter starts at 0, so the first nested value is 2^64 - 1 and the next 2^64 - 2,
		// far from the forward values.
		v = (u64)atomic64_dec_return(&bpf_map_cookie_backward);
	} else {
		if (b->next == b->end) {
			// The first reservation returns 4096, so end is 4097, next is 1, and the batch yields
			// 1 to 4096; the next processor to ask gets 4097 to 8192. The + 1 keeps 0 from being
			// handed out.
			b->end = (u64)atomic64_add_return(4096, &bpf_map_cookie_forward) + 1;
			b->next = b->end - 4096;
		}
		v = b->next++;
	}
	b->nesting--;
	preempt_enable();
	return v;
}

/* ---- memory ---- */

/* The accounting flag, while groups account BPF memory at all. */
static gfp_t bpf_memcg_flags(void) { return memcg_bpf_enabled() ? __GFP_ACCOUNT : 0; }

// Returns zeroed memory from one of two allocators, or null; bpf_map_area_free works out later
// which one it was.
static void *__bpf_map_area_alloc(u64 size, int numa_node, bool mmapable)
{
	const gfp_t gfp = __GFP_NOWARN | __GFP_ZERO | bpf_memcg_flags();

	// The size is 64 bits wide, so one that would not fit the allocators' size_t is refused here
	// rather than cut short.
	if (size >= SIZE_MAX)
		return nullptr;
	// Memory to be mapped into user space has to consist of whole pages, so it skips the object
	// allocator whatever its size.
	if (mmapable)
		return bpf_vm_alloc(size, GFP_KERNEL | gfp, numa_node, true);
	/* Small areas try the object allocator without retries, so that a
	 * large request never wakes the out-of-memory killer. */
	if (size <= (PAGE_SIZE << 3)) {
		// With 4 KiB pages the limit is 32768 bytes. A failure here is not final: the request
		// falls through to the page-wise allocator below.
		void *area = kmalloc_node(size, GFP_USER | __GFP_NORETRY | gfp, numa_node);

		if (area)
			return area;
	}
	return bpf_vm_alloc(size, GFP_KERNEL | __GFP_RETRY_MAYFAIL | gfp, numa_node, false);
}

/* The map's own group, referenced, or the root's for a map made while
 * nothing was accounted. */
static struct mem_cgroup *bpf_map_get_memcg(const struct bpf_map *map)
{
	// A reference is taken in this branch and not for the root group; bpf_map_put_memcg tests the
	// same field to decide whether there is one to drop.
	if (map->objcg)
		return get_mem_cgroup_from_objcg((struct obj_cgroup *)map->objcg);
	return root_mem_cgroup;
}

static void bpf_map_put_memcg(const struct bpf_map *map, struct mem_cgroup *memcg)
{
	if (map->objcg)
		mem_cgroup_put(memcg);
}

/* Allocations for a map are charged to the group it was made in, whichever
 * task makes them later: that group is lent to the current context around
 * each one. */
template <typename Alloc> static auto bpf_map_accounted(const struct bpf_map *map, Alloc alloc)
{
	struct mem_cgroup *memcg = bpf_map_get_memcg(map);
	// The group that was active before is kept and put back afterwards, rather than cleared, so
	// that this also works inside a section that has already lent a group.
	struct mem_cgroup *old = set_active_memcg(memcg);
	auto ret = alloc();

	set_active_memcg(old);
	bpf_map_put_memcg(map, memcg);
	return ret;
}

extern "C" {

void *bpf_map_area_alloc(u64 size, int numa_node) { return __bpf_map_area_alloc(size, numa_node, false); }

void *bpf_map_area_mmapable_alloc(u64 size, int numa_node) { return __bpf_map_area_alloc(size, numa_node, true); }

// Accepts null, so error paths may call it for an area that was never allocated.
void bpf_map_area_free(void *area)
{
	if (!area)
		return;
	// The size alone does not tell where an area came from, since a small one may have fallen back
	// to the page-wise allocator; the address does.
	if (is_vmalloc_addr(area))
		bpf_vm_free(area);
	else
		kfree(area);
}

void *bpf_map_kmalloc_node(const struct bpf_map *map, size_t size, gfp_t flags, int node)
{
	return bpf_map_accounted(map, [&] { return kmalloc_node(size, flags | __GFP_ACCOUNT, node); });
}

void *bpf_map_kzalloc(const struct bpf_map *map, size_t size, gfp_t flags)
{
	return bpf_map_accounted(map, [&] { return kzalloc(size, flags | __GFP_ACCOUNT); });
}

void *bpf_map_kvcalloc(struct bpf_map *map, size_t n, size_t size, gfp_t flags)
{
	size_t bytes;

	// The product is used for nothing but this test: a count and size whose product wraps must not
	// end in a buffer smaller than the caller will index.
	if (__builtin_mul_overflow(n, size, &bytes))
		return nullptr;
	return bpf_map_accounted(map, [&] { return kvcalloc(n, size, flags | __GFP_ACCOUNT); });
}

void __percpu *bpf_map_alloc_percpu(const struct bpf_map *map, size_t size, size_t align, gfp_t flags)
{
	return bpf_map_accounted(map, [&] { return __alloc_percpu_gfp(size, align, flags | __GFP_ACCOUNT); });
}

// Fills pages with nr_pages single pages or with none: on failure the ones already obtained are
// given back.
int bpf_map_alloc_pages(const struct bpf_map *map, gfp_t gfp, int nid, unsigned long nr_pages, struct page **pages)
{
	return bpf_map_accounted(map, [&] {
		for (unsigned long i = 0; i < nr_pages; i++) {
			pages[i] = alloc_pages_node(nid, gfp | __GFP_ACCOUNT, 0);
			if (!pages[i]) {
				// If the page at index 3 fails, this frees 2, 1 and 0. The array keeps those stale
				// pointers, so a caller must not use it after -ENOMEM.
				while (i)
					__free_page(pages[--i]);
				return -ENOMEM;
			}
		}
		return 0;
	});
}

} // extern "C"

// A record pointer has three states: null, an error pointer, or a record whose fields may be read.
// Code that depends on special fields being present tests with this rather than against null.
static bool rec_is_real(const struct btf_record *rec) { return rec && !IS_ERR(rec); }

/* ---- references and the final free ---- */

static void bpf_map_free_deferred(struct work_struct *work)
{
	// The record and the type information are read out first because nothing may be read from the
	// map once map_free has run.
	struct bpf_map *map = container_of(work, struct bpf_map, work);
	struct btf_record *rec = map->record;
	struct btf *btf = map->btf;

	security_bpf_map_free(map);
	if (map->objcg)
		obj_cgroup_put((struct obj_cgroup *)map->objcg);
	// The last reference is gone, so nobody else can be looking at owner and its lock is not
	// needed.
	kfree(map->owner);
	/* map_free still finds the record and the type information. */
	map->ops->map_free(map);
	btf_record_free(rec);
	btf_put(btf);
}

// The last put may come from a context that must not sleep, while the work item runs in process
// context, where the map type's free routine may.
static void bpf_map_free_in_work(struct bpf_map *map)
{
	INIT_WORK(&map->work, bpf_map_free_deferred);
	queue_work(system_unbound_wq, &map->work);
}

// RCU callbacks must not sleep either, so this one does no more than queue the work.
static void bpf_map_free_rcu_gp(struct rcu_head *rcu)
{
	bpf_map_free_in_work(container_of(rcu, struct bpf_map, rcu));
}

/* A tasks-trace grace period covers a normal one in this system. */
static void bpf_map_free_mult_rcu_gp(struct rcu_head *rcu) { bpf_map_free_rcu_gp(rcu); }

extern "C" {

// Withdraws the id; calling it for a map that never had one, or has lost it already, does nothing.
void bpf_map_free_id(struct bpf_map *map)
{
	unsigned long flags;

	if (!map->id)
		return;
	// Interrupts are saved and restored because a last reference can be dropped with them already
	// off.
	spin_lock_irqsave(&map_idr_lock, flags);
	idr_remove(&map_idr, map->id);
	map->id = 0;
	spin_unlock_irqrestore(&map_idr_lock, flags);
}

// Clearing the pointer lets the final free, which hands the field to btf_record_free again, find
// null instead of freed memory.
void bpf_map_free_record(struct bpf_map *map)
{
	btf_record_free(map->record);
	map->record = nullptr;
}

// Dropping the last reference withdraws the id, waits for whatever readers the map's flags name,
// and ends in bpf_map_free_deferred on a workqueue. The caller must not touch the map afterwards.
void bpf_map_put(struct bpf_map *map)
{
	if (!atomic64_dec_and_test(&map->refcnt))
		return;
	/* The id goes at once: nobody finds a dying map by id. */
	bpf_map_free_id(map);
	WARN_ON_ONCE(atomic64_read(&map->sleepable_refcnt));
	// The tasks-trace flag is tested first because that grace period covers the normal one too, so
	// a map with both flags set waits once.
	if (READ_ONCE(map->free_after_mult_rcu_gp))
		call_rcu_tasks_trace(&map->rcu, bpf_map_free_mult_rcu_gp);
	else if (READ_ONCE(map->free_after_rcu_gp))
		call_rcu(&map->rcu, bpf_map_free_rcu_gp);
	else
		bpf_map_free_in_work(map);
}

// The usercnt tracks the references held on behalf of user space. When it reaches zero the map may
// live on through refcnt, and the type's hook gets its chance to let go of things that depend on
// user space.
void bpf_map_put_uref(struct bpf_map *map)
{
	if (atomic64_dec_and_test(&map->usercnt) && map->ops->map_release_uref)
		map->ops->map_release_uref(map);
}

void bpf_map_put_with_uref(struct bpf_map *map)
{
	// The user reference goes first: bpf_map_put may start the free, and the hook called from here
	// still needs the map.
	bpf_map_put_uref(map);
	bpf_map_put(map);
}

void bpf_map_inc(struct bpf_map *map) { atomic64_inc(&map->refcnt); }

// A user reference always comes with an ordinary one, which is why the two are raised together
// here and dropped together in bpf_map_put_with_uref.
void bpf_map_inc_with_uref(struct bpf_map *map)
{
	atomic64_inc(&map->refcnt);
	atomic64_inc(&map->usercnt);
}

// The caller must guarantee that the memory of the map is still there, for instance by holding
// map_idr_lock around a lookup by id.
struct bpf_map *__bpf_map_inc_not_zero(struct bpf_map *map, bool uref)
{
	// A count that has reached zero must not be revived, because the free is already on its way.
	if (!atomic64_inc_not_zero(&map->refcnt))
		return (struct bpf_map *)ERR_PTR(-ENOENT);
	if (uref)
		atomic64_inc(&map->usercnt);
	return map;
}

struct bpf_map *bpf_map_inc_not_zero(struct bpf_map *map)
{
	// A published map has to pass through this lock to lose its id before its free is scheduled,
	// so it cannot vanish between the test and the increment.
	Guard<spinlock_t, Bh> g(&map_idr_lock);

	return __bpf_map_inc_not_zero(map, false);
}

// The writecnt covers writable mappings as well as write commands in progress; map_freeze refuses
// while it is nonzero.
bool bpf_map_write_active(const struct bpf_map *map) { return atomic64_read(&map->writecnt) != 0; }

// Returns the length of the name, 0 for an empty one, or -EINVAL. On failure dst may hold the part
// copied so far.
int bpf_obj_name_cpy(char *dst, const char *src, unsigned int size)
{
	const char *end = src + size;
	const char *orig_src = src;

	// The fill supplies the terminating NUL and leaves no stale bytes behind a short name.
	memset(dst, 0, size);
	/* Letters, digits, '.' and '_' only, and a NUL within size bytes. */
	while (src < end && *src) {
		if (!isalnum(*src) && *src != '_' && *src != '.')
			return -EINVAL;
		*dst++ = *src++;
	}
	// Reaching the end means that no NUL was found. With a size of 16, a name of 15 characters
	// passes and returns 15, while one of 16 is refused.
	if (src == end)
		return -EINVAL;
	return (int)(src - orig_src);
}

// Turns the map's access flags into an open mode: neither flag gives read and write, and both
// together contradict each other.
int bpf_get_file_flag(int flags)
{
	if ((flags & BPF_F_RDONLY) && (flags & BPF_F_WRONLY))
		return -EINVAL;
	if (flags & BPF_F_RDONLY)
		return O_RDONLY;
	if (flags & BPF_F_WRONLY)
		return O_WRONLY;
	return O_RDWR;
}

} // extern "C"

/* ---- the descriptor ---- */

static ssize_t bpf_dummy_read(struct file *filp, char *buf, size_t siz, loff_t *ppos) { return -EINVAL; }

// Elements are reached through the element commands or a mapping, never through plain reads and
// writes on the descriptor.
static ssize_t bpf_dummy_write(struct file *filp, const char *buf, size_t siz, loff_t *ppos) { return -EINVAL; }

// Runs when the last reference to the open file goes, not at each close. The type's hook comes
// first, while the file's two references still hold the map.
static int bpf_map_release(struct inode *inode, struct file *filp)
{
	struct bpf_map *map = (struct bpf_map *)filp->private_data;

	if (map->ops->map_release)
		map->ops->map_release(map, filp);
	bpf_map_put_with_uref(map);
	return 0;
}

static void bpf_map_show_fdinfo(struct seq_file *m, struct file *filp)
{
	struct bpf_map *map = (struct bpf_map *)filp->private_data;
	u32 type = 0, jited = 0;

	// The owner's fields are copied under the lock and printed after it is released, which keeps
	// the spinlock section short.
	spin_lock(&map->owner_lock);
	if (map->owner) {
		type = map->owner->type;
		jited = map->owner->jited;
	}
	spin_unlock(&map->owner_lock);

	seq_printf(m,
		   "map_type:\t%u\nkey_size:\t%u\nvalue_size:\t%u\nmax_entries:\t%u\nmap_flags:\t%#x\n"
		   "map_extra:\t%#llx\nmemlock:\t%llu\nmap_id:\t%u\nfrozen:\t%u\n",
		   map->map_type, map->key_size, map->value_size, map->max_entries, map->map_flags,
		   (unsigned long long)map->map_extra, (unsigned long long)map->ops->map_mem_usage(map), map->id,
		   READ_ONCE(map->frozen));
	// A type of 0 here means that no owner was recorded, and the owner lines are left out.
	if (type) {
		seq_printf(m, "owner_prog_type:\t%u\n", type);
		seq_printf(m, "owner_jited:\t%u\n", jited);
	}
}

// Called when an existing mapping is duplicated, as by fork or a split, and not for the first
// mmap, which bpf_map_mmap counts itself.
static void bpf_map_mmap_open(struct vm_area_struct *vma)
{
	struct bpf_map *map = (struct bpf_map *)vma->vm_file->private_data;

	// Tests VM_MAYWRITE and not VM_WRITE because mprotect can switch the latter off and on during
	// the mapping's life; the count has to balance with what the close handler sees.
	if (vma->vm_flags & VM_MAYWRITE)
		atomic64_inc(&map->writecnt);
}

static void bpf_map_mmap_close(struct vm_area_struct *vma)
{
	struct bpf_map *map = (struct bpf_map *)vma->vm_file->private_data;

	if (vma->vm_flags & VM_MAYWRITE)
		atomic64_dec(&map->writecnt);
}

static const struct vm_operations_struct bpf_map_default_vmops = {
	.open = bpf_map_mmap_open,
	.close = bpf_map_mmap_close,
};

// Maps the contents of a map type that supports it. A writable mapping counts as a writer for as
// long as it exists, which blocks freezing.
static int bpf_map_mmap(struct file *filp, struct vm_area_struct *vma)
{
	struct bpf_map *map = (struct bpf_map *)filp->private_data;
	int err = 0;

	// A value with special fields is never mapped, since user space could then read and overwrite
	// locks and kernel pointers directly.
	if (!map->ops->map_mmap || rec_is_real(map->record))
		return -ENOTSUPP;
	if (!(vma->vm_flags & VM_SHARED))
		return -EINVAL;

	// Testing frozen and raising writecnt must happen as one step against map_freeze, which tests
	// writecnt and sets frozen under the same mutex.
	mutex_lock(&map->freeze_mutex);
	if (vma->vm_flags & VM_WRITE) {
		if (map->frozen) {
			err = -EPERM;
			goto out;
		}
		/* A map read-only for programs is never written by them, and
		 * user space may not write it behind the verifier's back. */
		if (map->map_flags & BPF_F_RDONLY_PROG) {
			err = -EACCES;
			goto out;
		}
		// Raised before the type's own mmap routine runs, so a freeze that starts in between
		// already finds the map busy.
		atomic64_inc(&map->writecnt);
	}
out:
	mutex_unlock(&map->freeze_mutex);
	if (err)
		return err;

	// Set before map_mmap is called, so a type may still install operations of its own; those then
	// have to keep writecnt balanced.
	vma->vm_ops = &bpf_map_default_vmops;
	vma->vm_private_data = map;
	vm_flags_clear(vma, VM_MAYEXEC);
	/* A mapping made without write can never be made writable. */
	if (!(vma->vm_flags & VM_WRITE))
		vm_flags_clear(vma, VM_MAYWRITE);

	err = map->ops->map_mmap(map, vma);
	// The close handler does not run for a mapping that failed to come about, so the count is
	// taken back here.
	if (err && (vma->vm_flags & VM_WRITE))
		atomic64_dec(&map->writecnt);
	return err;
}

static unsigned int bpf_map_poll(struct file *filp, struct poll_table_struct *pts)
{
	struct bpf_map *map = (struct bpf_map *)filp->private_data;

	// A type without a poll routine reports an error condition instead of leaving the caller to
	// wait for an event that cannot come.
	if (map->ops->map_poll)
		return map->ops->map_poll(map, filp, pts);
	return POLLERR;
}

static unsigned long bpf_get_unmapped_area(struct file *filp, unsigned long addr, unsigned long len,
					   unsigned long pgoff, unsigned long flags)
{
	struct bpf_map *map = (struct bpf_map *)filp->private_data;

	if (map->ops->map_get_unmapped_area)
		return map->ops->map_get_unmapped_area(filp, addr, len, pgoff, flags);
	return mm_get_unmapped_area(current->mm, filp, addr, len, pgoff, flags);
}

extern "C" {

const struct file_operations bpf_map_fops = {
	.read = bpf_dummy_read,
	.write = bpf_dummy_write,
	.poll = bpf_map_poll,
	.mmap = bpf_map_mmap,
	.release = bpf_map_release,
	.get_unmapped_area = bpf_get_unmapped_area,
	.show_fdinfo = bpf_map_show_fdinfo,
};

// The new descriptor takes over the caller's refcnt and usercnt, which bpf_map_release drops
// later. On failure both stay with the caller, who has to put them.
int bpf_map_new_fd(struct bpf_map *map, int flags)
{
	unsigned int fmode = 0;
	int ret;

	// The access mode is a small number and not a set of bits: O_RDONLY is 0, O_WRONLY is 1 and
	// O_RDWR is 2. Testing for "not write-only" and "not read-only" gives O_RDWR both modes.
	if ((flags & O_ACCMODE) != O_WRONLY)
		fmode |= FM_READ;
	if ((flags & O_ACCMODE) != O_RDONLY)
		fmode |= FM_WRITE;
	ret = security_bpf_map(map, fmode);
	if (ret < 0)
		return ret;
	return anon_inode_getfd("bpf-map", &bpf_map_fops, map, flags | O_CLOEXEC);
}

// On success the caller holds the file and not the map: the map stays alive through the file's
// reference until fput. On failure *filep is left unset.
struct bpf_map *__bpf_map_get(int fd, struct file **filep)
{
	struct file *file = fget((unsigned int)fd);

	if (!file)
		return (struct bpf_map *)ERR_PTR(-EBADF);
	// The operations table is what proves that private_data points to a map; a descriptor of
	// another kind must not be read any further.
	if (file->f_op != &bpf_map_fops) {
		fput(file);
		return (struct bpf_map *)ERR_PTR(-EINVAL);
	}
	*filep = file;
	return (struct bpf_map *)file->private_data;
}

struct bpf_map *bpf_map_get(u32 ufd)
{
	struct file *file;
	struct bpf_map *map = __bpf_map_get((int)ufd, &file);

	if (IS_ERR(map))
		return map;
	// The file's reference may be the last one if another thread closes the descriptor, so the
	// map's own has to be taken before fput.
	bpf_map_inc(map);
	fput(file);
	return map;
}

struct bpf_map *bpf_map_get_with_uref(u32 ufd)
{
	struct file *file;
	struct bpf_map *map = __bpf_map_get((int)ufd, &file);

	if (IS_ERR(map))
		return map;
	bpf_map_inc_with_uref(map);
	fput(file);
	return map;
}

// Freezing does not matter here, as a frozen map can still be read.
bool bpf_map_file_readable(const struct bpf_map *map, const struct file *file) { return file->f_mode & FM_READ; }

// Needs both a descriptor opened for writing and a map that is not frozen, so a descriptor that
// once allowed writing stops doing so after map_freeze.
bool bpf_map_file_writable(const struct bpf_map *map, const struct file *file)
{
	return (file->f_mode & FM_WRITE) && !READ_ONCE(map->frozen);
}

// Finds the first live map whose id is *id or higher, stores that id in *id and returns the map
// with a reference, or null when none is left.
struct bpf_map *bpf_map_get_curr_or_next(u32 *id)
{
	struct bpf_map *map;

	Guard<spinlock_t, Bh> g(&map_idr_lock);
	for (;;) {
		int next = (int)*id;

		map = (struct bpf_map *)idr_get_next(&map_idr, &next);
		if (!map)
			return nullptr;
		*id = (u32)next;
		// A map whose count is zero but whose id is not yet withdrawn is passed over. With *id at
		// 5, a dying map 5 and a live map 9, the first round moves *id to 6 and the second returns
		// map 9 with *id at 9.
		if (!IS_ERR(__bpf_map_inc_not_zero(map, false)))
			return map;
		(*id)++;
	}
}

} // extern "C"

/* ---- creation ---- */

static int bpf_map_attr_numa_node(const union bpf_attr *attr)
{
	// The attribute means something only with its flag set; a bare 0 would otherwise read as a
	// request for node 0.
	return (attr->map_flags & BPF_F_NUMA_NODE) ? (int)attr->numa_node : NUMA_NO_NODE;
}

// Consulted for types that map_type_permitted has no rule for. A type listed in neither place is
// refused there.
static bool map_type_needs_cap_bpf(enum bpf_map_type type)
{
	switch (type) {
	case BPF_MAP_TYPE_STACK_TRACE:
	case BPF_MAP_TYPE_LRU_HASH:
	case BPF_MAP_TYPE_LRU_PERCPU_HASH:
	case BPF_MAP_TYPE_LPM_TRIE:
	case BPF_MAP_TYPE_CPUMAP:
	case BPF_MAP_TYPE_REUSEPORT_SOCKARRAY:
	case BPF_MAP_TYPE_QUEUE:
	case BPF_MAP_TYPE_STACK:
	case BPF_MAP_TYPE_SK_STORAGE:
	case BPF_MAP_TYPE_STRUCT_OPS:
	case BPF_MAP_TYPE_INODE_STORAGE:
	case BPF_MAP_TYPE_TASK_STORAGE:
	case BPF_MAP_TYPE_BLOOM_FILTER:
	case BPF_MAP_TYPE_CGRP_STORAGE:
	case BPF_MAP_TYPE_ARENA:
		return true;
	default:
		return false;
	}
}

/* 0 when the caller may create a map of this type, else -EPERM. */
static int map_type_permitted(enum bpf_map_type type, const struct bpf_token *token)
{
	// The first group is open to callers without a capability, provided that map_create's general
	// test on unprivileged use has let them through.
	switch (type) {
	case BPF_MAP_TYPE_HASH:
	case BPF_MAP_TYPE_ARRAY:
	case BPF_MAP_TYPE_PROG_ARRAY:
	case BPF_MAP_TYPE_PERF_EVENT_ARRAY:
	case BPF_MAP_TYPE_PERCPU_HASH:
	case BPF_MAP_TYPE_PERCPU_ARRAY:
	case BPF_MAP_TYPE_CGROUP_ARRAY:
	case BPF_MAP_TYPE_ARRAY_OF_MAPS:
	case BPF_MAP_TYPE_HASH_OF_MAPS:
	case BPF_MAP_TYPE_CGROUP_STORAGE:
	case BPF_MAP_TYPE_PERCPU_CGROUP_STORAGE:
	case BPF_MAP_TYPE_RINGBUF:
	case BPF_MAP_TYPE_USER_RINGBUF:
		return 0;
	case BPF_MAP_TYPE_DEVMAP:
	case BPF_MAP_TYPE_SOCKMAP:
	case BPF_MAP_TYPE_XSKMAP:
	case BPF_MAP_TYPE_SOCKHASH:
	case BPF_MAP_TYPE_DEVMAP_HASH:
		return bpf_token_capable(token, CAP_NET_ADMIN) ? 0 : -EPERM;
	default:
		if (map_type_needs_cap_bpf(type))
			return bpf_token_capable(token, CAP_BPF) ? 0 : -EPERM;
		// A type added to bpf_map_types without a rule in this switch or in map_type_needs_cap_bpf
		// ends up here and cannot be created by anyone.
		WARN_ONCE(1, "unsupported map type %d", type);
		return -EPERM;
	}
}

/* Whether every special field of a record suits the map type. */
static bool map_fields_supported(const struct bpf_map *map, const struct btf_record *rec)
{
	static const enum bpf_map_type lock_types[] = {
		BPF_MAP_TYPE_HASH,	    BPF_MAP_TYPE_ARRAY,		BPF_MAP_TYPE_CGROUP_STORAGE, BPF_MAP_TYPE_SK_STORAGE,
		BPF_MAP_TYPE_INODE_STORAGE, BPF_MAP_TYPE_TASK_STORAGE, BPF_MAP_TYPE_CGRP_STORAGE,
	};
	static const enum bpf_map_type async_graph_types[] = {
		BPF_MAP_TYPE_HASH,
		BPF_MAP_TYPE_LRU_HASH,
		BPF_MAP_TYPE_ARRAY,
	};
	static const enum bpf_map_type kptr_types[] = {
		BPF_MAP_TYPE_HASH,	     BPF_MAP_TYPE_PERCPU_HASH,	BPF_MAP_TYPE_LRU_HASH,
		BPF_MAP_TYPE_LRU_PERCPU_HASH, BPF_MAP_TYPE_ARRAY,	BPF_MAP_TYPE_PERCPU_ARRAY,
		BPF_MAP_TYPE_SK_STORAGE,     BPF_MAP_TYPE_INODE_STORAGE, BPF_MAP_TYPE_TASK_STORAGE,
		BPF_MAP_TYPE_CGRP_STORAGE,
	};
	// Looks the map's own type up in one of the lists above.
	auto in = [map](const enum bpf_map_type *types, size_t n) {
		for (size_t i = 0; i < n; i++)
			if (types[i] == map->map_type)
				return true;
		return false;
	};

	// A single field that does not suit the map type is enough to refuse the whole record.
	for (u32 i = 0; i < rec->cnt; i++) {
		bool ok;

		switch (rec->fields[i].type) {
		case BPF_SPIN_LOCK:
			ok = in(lock_types, ARRAY_SIZE(lock_types));
			break;
		case BPF_TIMER:
		case BPF_WORKQUEUE:
		case BPF_LIST_HEAD:
		case BPF_RB_ROOT:
			ok = in(async_graph_types, ARRAY_SIZE(async_graph_types));
			break;
		case BPF_KPTR_UNREF:
		case BPF_KPTR_REF:
		case BPF_KPTR_PERCPU:
		case BPF_REFCOUNT:
			ok = in(kptr_types, ARRAY_SIZE(kptr_types));
			break;
		// A kind without a case is refused, so extending the mask that map_check_btf passes to
		// btf_parse_fields also means adding a case here.
		default:
			ok = false;
			break;
		}
		if (!ok)
			return false;
	}
	return true;
}

/* The key and value types against the sizes the map was made with, the
 * special fields of the value, then the map type's own check. The record
 * found is the map's; a failure frees it. */
static int map_check_btf(struct bpf_map *map, struct bpf_token *token, const struct btf *btf, u32 btf_key_id,
			 u32 btf_value_id)
{
	const struct btf_type *key_type, *value_type;
	u32 key_size, value_size;
	int ret = 0;

	key_type = btf_type_id_size(btf, &btf_key_id, &key_size);
	// A key id of 0 means that the caller described no key. That passes only if the map type has a
	// check of its own to judge it, and the check is then handed type 0 as the key type.
	if (btf_key_id) {
		if (!key_type || key_size != map->key_size)
			return -EINVAL;
	} else {
		key_type = btf_type_by_id(btf, 0);
		if (!map->ops->map_check_btf)
			return -EINVAL;
	}
	value_type = btf_type_id_size(btf, &btf_value_id, &value_size);
	if (!value_type || value_size != map->value_size)
		return -EINVAL;

	// The record is stored in the map at once because the type's check further down receives the
	// map and may need it there.
	map->record = btf_parse_fields(btf, value_type,
				       BPF_SPIN_LOCK | BPF_TIMER | BPF_KPTR | BPF_LIST_HEAD | BPF_RB_ROOT |
					       BPF_REFCOUNT | BPF_WORKQUEUE,
				       map->value_size);
	if (rec_is_real(map->record)) {
		// Special fields need the capability even in map types that are otherwise open to callers
		// without it.
		if (!bpf_token_capable(token, CAP_BPF)) {
			ret = -EPERM;
			goto free_record;
		}
		// Programs must be able to both read and write such fields, so a map restricted to one
		// direction cannot carry them.
		if (map->map_flags & (BPF_F_RDONLY_PROG | BPF_F_WRONLY_PROG)) {
			ret = -EACCES;
			goto free_record;
		}
		if (!map_fields_supported(map, map->record)) {
			ret = -EOPNOTSUPP;
			goto free_record;
		}
	}
	ret = btf_check_and_fixup_fields(btf, map->record);
	if (ret < 0)
		goto free_record;
	if (map->ops->map_check_btf) {
		ret = map->ops->map_check_btf(map, btf, key_type, value_type);
		if (ret < 0)
			goto free_record;
	}
	return ret;
// Resetting the pointer matters: after a failure map_create still calls bpf_map_free_unpublished,
// which passes map->record to btf_record_free once more.
free_record:
	btf_record_free(map->record);
	map->record = nullptr;
	return ret;
}

/* The free of a map that never got an id. */
static void bpf_map_free_unpublished(struct bpf_map *map)
{
	// As in the deferred free, both pointers are saved before map_free. There is no group
	// reference to drop, because map_create sets objcg only after the id exists.
	struct btf_record *rec = map->record;
	struct btf *btf = map->btf;

	map->ops->map_free(map);
	btf_record_free(rec);
	btf_put(btf);
}

// Checks the attributes, settles the token and permissions, allocates, attaches type information,
// publishes the id and opens a descriptor, in that order. Returns the descriptor or a negative
// error. Until the id is published a failure may free the map directly; afterwards the reference
// counts have to do it.
extern "C" int map_create(union bpf_attr *attr)
{
	const struct bpf_map_ops *ops;
	struct bpf_token *token = nullptr;
	int numa_node = bpf_map_attr_numa_node(attr);
	u32 map_type = attr->map_type;
	struct bpf_map *map;
	bool token_flag;
	int f_flags;
	int err;

	// Bytes beyond the fields this command uses must be zero, so a caller that sets something
	// unknown here gets an error instead of having it silently ignored.
	if (bpf_attr_tail_nonzero(attr, 80))
		return -EINVAL;

	// The flag concerns this command and not the map, so it is remembered and removed before the
	// type's check and allocation routines see the flags.
	token_flag = attr->map_flags & BPF_F_TOKEN_FD;
	attr->map_flags &= ~BPF_F_TOKEN_FD;

	if (attr->btf_vmkorvu_value_type_id) {
		if (attr->map_type != BPF_MAP_TYPE_STRUCT_OPS || attr->btf_key_type_id || attr->btf_value_type_id ||
		    attr->map_extra)
			return -EINVAL;
	} else if (attr->btf_key_type_id && !attr->btf_value_type_id) {
		// A key type alone is useless. A value type without a key type gets through here and is
		// judged in map_check_btf.
		return -EINVAL;
	}
	if (attr->map_type != BPF_MAP_TYPE_BLOOM_FILTER && attr->map_type != BPF_MAP_TYPE_ARENA && attr->map_extra)
		return -EINVAL;

	// The mode limits the descriptor returned at the end, through the file's mode bits.
	f_flags = bpf_get_file_flag((int)attr->map_flags);
	if (f_flags < 0)
		return f_flags;

	// The cast lets a single comparison reject negative nodes as well: -2 becomes 4294967294, far
	// beyond nr_node_ids. The range test has to come before node_online, which uses the number as
	// an index.
	if (numa_node != NUMA_NO_NODE && ((unsigned int)numa_node >= nr_node_ids || !node_online(numa_node)))
		return -EINVAL;

	if (map_type >= __MAX_BPF_MAP_TYPE)
		return -EINVAL;
	// The branch above can be mispredicted, so the index is also clamped in a way that holds under
	// speculative execution before it reaches the table.
	map_type = (u32)array_index_nospec(map_type, (u32)__MAX_BPF_MAP_TYPE);
	ops = bpf_map_types[map_type];
	if (!ops)
		return -EINVAL;
	if (ops->map_alloc_check) {
		err = ops->map_alloc_check(attr);
		if (err)
			return err;
	}
	/* No device can take a map: offload is refused by the type's table
	 * having no offload operations. */
	if (attr->map_ifindex)
		return -EOPNOTSUPP;
	// The fdinfo routine calls map_mem_usage without testing for it, so a type lacking it must not
	// get as far as a descriptor.
	if (!ops->map_mem_usage)
		return -EINVAL;

	if (token_flag) {
		token = bpf_token_get_from_fd((u32)attr->map_token_fd);
		if (IS_ERR(token))
			return (int)PTR_ERR(token);
		// A token that does not cover this command or map type is not an error: it is dropped, and
		// the caller goes on with the rights it has itself.
		if (!bpf_token_allow_cmd(token, BPF_MAP_CREATE) ||
		    !bpf_token_allow_map_type(token, (enum bpf_map_type)attr->map_type)) {
			bpf_token_put(token);
			token = nullptr;
		}
	}

	err = -EPERM;
	// With unprivileged use switched off, CAP_BPF is needed whatever the type; the rule for the
	// type is then applied on top.
	if (sysctl_unprivileged_bpf_disabled && !bpf_token_capable(token, CAP_BPF))
		goto put_token;
	err = map_type_permitted((enum bpf_map_type)map_type, token);
	if (err)
		goto put_token;

	map = ops->map_alloc(attr);
	if (IS_ERR(map)) {
		err = (int)PTR_ERR(map);
		goto put_token;
	}
	// Set straight after allocation because each failure from here on frees the map through
	// map->ops.
	map->ops = ops;
	map->map_type = (enum bpf_map_type)map_type;

	err = bpf_obj_name_cpy(map->name, attr->map_name, sizeof(attr->map_name));
	if (err < 0)
		goto free_map;

	map->cookie = bpf_map_gen_cookie();
	// These first references belong to the descriptor that is opened at the end.
	atomic64_set(&map->refcnt, 1);
	atomic64_set(&map->usercnt, 1);
	mutex_init(&map->freeze_mutex);
	spin_lock_init(&map->owner_lock);

	if (attr->btf_key_type_id || attr->btf_value_type_id || attr->btf_vmkorvu_value_type_id) {
		struct btf *btf = btf_get_by_fd((int)attr->btf_fd);

		if (IS_ERR(btf)) {
			err = (int)PTR_ERR(btf);
			goto free_map;
		}
		// Type information of the kernel itself is not accepted as the description of a user's
		// map. The reference must be put by hand here, as the map does not own it yet.
		if (btf_is_kernel(btf)) {
			btf_put(btf);
			err = -EACCES;
			goto free_map;
		}
		// From here the map owns the reference, and the failure paths drop it through
		// bpf_map_free_unpublished.
		map->btf = btf;
		if (attr->btf_value_type_id) {
			err = map_check_btf(map, token, btf, attr->btf_key_type_id, attr->btf_value_type_id);
			if (err)
				goto free_map;
		}
		map->btf_key_type_id = attr->btf_key_type_id;
		map->btf_value_type_id = attr->btf_value_type_id;
		map->btf_vmkorvu_value_type_id = attr->btf_vmkorvu_value_type_id;
	}

	err = security_bpf_map_create(map, attr, token);
	if (err)
		goto free_map;

	// Memory for the table is set aside while sleeping is still allowed; under the spinlock the
	// allocation has to be atomic.
	idr_preload(GFP_KERNEL);
	spin_lock_bh(&map_idr_lock);
	// Numbering starts at 1, which leaves 0 free to mean "no id". The cyclic search puts off the
	// reuse of an id that was just released.
	err = idr_alloc_cyclic(&map_idr, map, 1, BPF_ID_MAX, GFP_ATOMIC);
	// The id is stored under the same lock, so whoever finds the map in the table also sees its
	// id.
	if (err > 0)
		map->id = (u32)err;
	spin_unlock_bh(&map_idr_lock);
	idr_preload_end();
	if (err < 0)
		goto free_map_sec;
	if (memcg_bpf_enabled()) {
		struct obj_cgroup *objcg = current_obj_cgroup();

		/* A task of the root group charges nowhere. */
		if (objcg)
			obj_cgroup_get(objcg);
		map->objcg = objcg;
	}

	bpf_token_put(token);
	err = bpf_map_new_fd(map, f_flags);
	if (err < 0) {
		/* Visible by id already: only the reference count may free it. */
		bpf_map_put_with_uref(map);
	}
	return err;

// The labels undo the steps in reverse and fall through, so each failure enters at the last step
// that had succeeded.
free_map_sec:
	security_bpf_map_free(map);
free_map:
	bpf_map_free_unpublished(map);
put_token:
	bpf_token_put(token);
	return err;
}

/* ---- element commands ---- */

extern "C" u32 bpf_map_value_size(const struct bpf_map *map)
{
	// Per-processor maps exchange one slot for each possible processor, online or not. A 12-byte
	// value on 4 possible processors gives round_up(12, 8) * 4 = 64 bytes.
	if (bpf_map_is_percpu(map->map_type))
		return round_up((u32)map->value_size, 8u) * num_possible_cpus();
	switch (map->map_type) {
	// For these types the caller passes and receives a u32, whatever the map itself stores in its
	// slots.
	case BPF_MAP_TYPE_PROG_ARRAY:
	case BPF_MAP_TYPE_PERF_EVENT_ARRAY:
	case BPF_MAP_TYPE_CGROUP_ARRAY:
	case BPF_MAP_TYPE_ARRAY_OF_MAPS:
	case BPF_MAP_TYPE_HASH_OF_MAPS:
		return sizeof(u32);
	default:
		return map->value_size;
	}
}

/* A kernel copy of a key from the caller: NULL for a map without keys,
 * an error pointer on failure. */
static void *copy_key(const struct bpf_map *map, bpfptr_t ukey)
{
	void *key;

	// A null result is a success here, so callers must test with IS_ERR; kvfree accepts the null
	// later on.
	if (!map->key_size) {
		if (!bpfptr_is_null(ukey))
			return ERR_PTR(-EINVAL);
		return nullptr;
	}
	key = kvmalloc(map->key_size, GFP_USER | __GFP_NOWARN);
	if (!key)
		return ERR_PTR(-ENOMEM);
	if (copy_from_bpfptr(key, ukey, map->key_size)) {
		kvfree(key);
		return ERR_PTR(-EFAULT);
	}
	return key;
}

// The size has to come from bpf_map_value_size and not from value_size, or a per-processor value
// would be cut short.
static void *copy_value(bpfptr_t uvalue, u32 size)
{
	void *value = kvmalloc(size, GFP_USER | __GFP_NOWARN);

	if (!value)
		return ERR_PTR(-ENOMEM);
	if (copy_from_bpfptr(value, uvalue, size)) {
		kvfree(value);
		return ERR_PTR(-EFAULT);
	}
	return value;
}

// Copies one element into value, which must have room for bpf_map_value_size bytes. The single
// lookup and the generic batch lookup share it, and each checks the flags beforehand.
extern "C" int bpf_map_copy_value(struct bpf_map *map, void *key, void *value, u64 flags)
{
	void *ptr;
	int err = 0;

	// Keeps tracing programs from running on this processor for the moment; one that fired while
	// the map's locks were held could enter the same map and deadlock.
	bpf_disable_instrumentation();
	switch (map->map_type) {
	// These types have no keys. For a bloom filter the value is the question and not the answer,
	// and the return code tells whether it may be present.
	case BPF_MAP_TYPE_QUEUE:
	case BPF_MAP_TYPE_STACK:
	case BPF_MAP_TYPE_BLOOM_FILTER:
		err = (int)map->ops->map_peek_elem(map, value);
		break;
	case BPF_MAP_TYPE_PERCPU_HASH:
	case BPF_MAP_TYPE_LRU_PERCPU_HASH:
		err = bpf_percpu_hash_copy(map, key, value);
		break;
	case BPF_MAP_TYPE_PERCPU_ARRAY:
		err = bpf_percpu_array_copy(map, key, value);
		break;
	case BPF_MAP_TYPE_PROG_ARRAY:
	case BPF_MAP_TYPE_PERF_EVENT_ARRAY:
	case BPF_MAP_TYPE_CGROUP_ARRAY:
	case BPF_MAP_TYPE_ARRAY_OF_MAPS:
		err = bpf_fd_array_map_lookup_elem(map, key, (u32 *)value);
		break;
	case BPF_MAP_TYPE_HASH_OF_MAPS:
		err = bpf_fd_htab_map_lookup_elem(map, key, (u32 *)value);
		break;
	case BPF_MAP_TYPE_STACK_TRACE:
		err = bpf_stackmap_copy(map, key, value);
		break;
	case BPF_MAP_TYPE_PERCPU_CGROUP_STORAGE:
		err = bpf_percpu_cgroup_storage_copy(map, key, value);
		break;
	default:
		// The lookup returns a pointer into the map, so the read section has to last until the
		// copy is finished.
		rcu_read_lock();
		if (map->ops->map_lookup_elem_sys_only)
			ptr = map->ops->map_lookup_elem_sys_only(map, key);
		else
			ptr = map->ops->map_lookup_elem(map, key);
		if (IS_ERR(ptr)) {
			err = (int)PTR_ERR(ptr);
		} else if (!ptr) {
			err = -ENOENT;
		} else {
			/* The callers checked that BPF_F_LOCK comes only with a
			 * spin lock in the value. */
			if (flags & BPF_F_LOCK)
				copy_map_value_locked(map, value, ptr, true);
			else
				copy_map_value(map, value, ptr);
			// The buffer comes from kvmalloc without being zeroed. Initialising the special fields
			// of the copy keeps stale heap bytes and live lock or pointer state out of what the
			// caller gets.
			bpf_obj_init(map->record, value);
		}
		rcu_read_unlock();
		break;
	}
	bpf_enable_instrumentation();
	return err;
}

// Stores one element for the single update and the generic batch update; value must hold
// bpf_map_value_size bytes. Both callers raised writecnt before the call.
extern "C" int bpf_map_update_value(struct bpf_map *map, struct file *map_file, void *key, void *value, u64 flags)
{
	int err;

	/* A program array's slot changes take its poke mutex, so they run
	 * without the instrumentation count. */
	if (map->map_type == BPF_MAP_TYPE_PROG_ARRAY)
		return bpf_fd_array_map_update_elem(map, map_file, key, value, flags);
	bpf_disable_instrumentation();
	switch (map->map_type) {
	case BPF_MAP_TYPE_QUEUE:
	case BPF_MAP_TYPE_STACK:
	case BPF_MAP_TYPE_BLOOM_FILTER:
		err = (int)map->ops->map_push_elem(map, value, flags);
		break;
	case BPF_MAP_TYPE_PERCPU_HASH:
	case BPF_MAP_TYPE_LRU_PERCPU_HASH:
		err = bpf_percpu_hash_update(map, key, value, flags);
		break;
	case BPF_MAP_TYPE_PERCPU_ARRAY:
		err = bpf_percpu_array_update(map, key, value, flags);
		break;
	case BPF_MAP_TYPE_PERF_EVENT_ARRAY:
	case BPF_MAP_TYPE_CGROUP_ARRAY:
	case BPF_MAP_TYPE_ARRAY_OF_MAPS:
		err = bpf_fd_array_map_update_elem(map, map_file, key, value, flags);
		break;
	case BPF_MAP_TYPE_HASH_OF_MAPS:
		err = bpf_fd_htab_map_update_elem(map, map_file, key, value, flags);
		break;
	case BPF_MAP_TYPE_PERCPU_CGROUP_STORAGE:
		err = bpf_percpu_cgroup_storage_update(map, key, value, flags);
		break;
	default:
		rcu_read_lock();
		err = (int)map->ops->map_update_elem(map, key, value, flags);
		rcu_read_unlock();
		break;
	}
	bpf_enable_instrumentation();
	return err;
}

/* The map behind the element attributes' descriptor, with the file held
 * in *file. */
static struct bpf_map *element_map(u32 fd, struct file **file) { return __bpf_map_get((int)fd, file); }

extern "C" int map_lookup_elem(union bpf_attr *attr)
{
	struct file *file;
	struct bpf_map *map;
	void *key, *value;
	u32 value_size;
	int err;

	// The descriptor with its padding, the key, the value and the flags take 8 bytes each, which
	// makes 32. Commands that use fewer fields pass a smaller number.
	if (bpf_attr_tail_nonzero(attr, 32))
		return -EINVAL;
	if (attr->flags & ~BPF_F_LOCK)
		return -EINVAL;
	map = element_map(attr->map_fd, &file);
	if (IS_ERR(map))
		return (int)PTR_ERR(map);
	if (!bpf_map_file_readable(map, file)) {
		err = -EPERM;
		goto err_put;
	}
	// This is the test bpf_map_copy_value relies on when it takes the locked path.
	if ((attr->flags & BPF_F_LOCK) && !btf_record_has_field(map->record, BPF_SPIN_LOCK)) {
		err = -EINVAL;
		goto err_put;
	}

	key = copy_key(map, USER_BPFPTR((void __user *)(unsigned long)attr->key));
	if (IS_ERR(key)) {
		err = (int)PTR_ERR(key);
		goto err_put;
	}
	value_size = bpf_map_value_size(map);
	err = -ENOMEM;
	value = kvmalloc(value_size, GFP_USER | __GFP_NOWARN);
	if (!value)
		goto free_key;

	// The caller's value is read in as the item to look for, and nothing is copied back; the
	// result is the return code.
	if (map->map_type == BPF_MAP_TYPE_BLOOM_FILTER) {
		if (copy_from_user(value, (const void __user *)(unsigned long)attr->value, value_size))
			err = -EFAULT;
		else
			err = bpf_map_copy_value(map, key, value, attr->flags);
		goto free_value;
	}
	err = bpf_map_copy_value(map, key, value, attr->flags);
	if (err)
		goto free_value;
	err = -EFAULT;
	if (copy_to_user((void __user *)(unsigned long)attr->value, value, value_size) != 0)
		goto free_value;
	err = 0;

free_value:
	kvfree(value);
free_key:
	kvfree(key);
err_put:
	fput(file);
	return err;
}

extern "C" int map_update_elem(union bpf_attr *attr, bpfptr_t uattr)
{
	// Calls can come from the kernel as well as from user space, and is_kernel decides which kind
	// of address the key and value pointers are taken for.
	bpfptr_t ukey = make_bpfptr(attr->key, uattr.is_kernel);
	bpfptr_t uvalue = make_bpfptr(attr->value, uattr.is_kernel);
	struct file *file;
	struct bpf_map *map;
	void *key, *value;
	int err;

	if (bpf_attr_tail_nonzero(attr, 32))
		return -EINVAL;
	map = element_map(attr->map_fd, &file);
	if (IS_ERR(map))
		return (int)PTR_ERR(map);
	// Counted before the permission test, so a freeze that begins while the command is running
	// finds a writer and gives up with -EBUSY.
	atomic64_inc(&map->writecnt);
	if (!bpf_map_file_writable(map, file)) {
		err = -EPERM;
		goto err_put;
	}
	// Just this flag is checked here; the others are left to the map type's update routine.
	if ((attr->flags & BPF_F_LOCK) && !btf_record_has_field(map->record, BPF_SPIN_LOCK)) {
		err = -EINVAL;
		goto err_put;
	}

	key = copy_key(map, ukey);
	if (IS_ERR(key)) {
		err = (int)PTR_ERR(key);
		goto err_put;
	}
	value = copy_value(uvalue, bpf_map_value_size(map));
	if (IS_ERR(value)) {
		err = (int)PTR_ERR(value);
		goto free_key;
	}
	err = bpf_map_update_value(map, file, key, value, attr->flags);
	// Programs may still be using the inner map that was replaced. Waiting for a grace period
	// means that they are done with it when the command returns.
	if (!err && (map->map_type == BPF_MAP_TYPE_ARRAY_OF_MAPS || map->map_type == BPF_MAP_TYPE_HASH_OF_MAPS))
		synchronize_rcu();
	kvfree(value);
free_key:
	kvfree(key);
err_put:
	atomic64_dec(&map->writecnt);
	fput(file);
	return err;
}

extern "C" int map_delete_elem(union bpf_attr *attr, bpfptr_t uattr)
{
	bpfptr_t ukey = make_bpfptr(attr->key, uattr.is_kernel);
	struct file *file;
	struct bpf_map *map;
	void *key;
	int err;

	if (bpf_attr_tail_nonzero(attr, 16))
		return -EINVAL;
	map = element_map(attr->map_fd, &file);
	if (IS_ERR(map))
		return (int)PTR_ERR(map);
	atomic64_inc(&map->writecnt);
	if (!bpf_map_file_writable(map, file)) {
		err = -EPERM;
		goto err_put;
	}
	key = copy_key(map, ukey);
	if (IS_ERR(key)) {
		err = (int)PTR_ERR(key);
		goto err_put;
	}
	// Clearing a program array slot can take a mutex, which may sleep, and sleeping is not allowed
	// inside the RCU read section of the other branch.
	if (map->map_type == BPF_MAP_TYPE_PROG_ARRAY || map->map_type == BPF_MAP_TYPE_STRUCT_OPS) {
		err = (int)map->ops->map_delete_elem(map, key);
	} else {
		bpf_disable_instrumentation();
		rcu_read_lock();
		err = (int)map->ops->map_delete_elem(map, key);
		rcu_read_unlock();
		bpf_enable_instrumentation();
	}
	if (!err && (map->map_type == BPF_MAP_TYPE_ARRAY_OF_MAPS || map->map_type == BPF_MAP_TYPE_HASH_OF_MAPS))
		synchronize_rcu();
	kvfree(key);
err_put:
	atomic64_dec(&map->writecnt);
	fput(file);
	return err;
}

extern "C" int map_get_next_key(union bpf_attr *attr)
{
	void __user *ukey = (void __user *)(unsigned long)attr->key;
	struct file *file;
	struct bpf_map *map;
	void *key = nullptr, *next_key;
	int err;

	if (bpf_attr_tail_nonzero(attr, 24))
		return -EINVAL;
	map = element_map(attr->map_fd, &file);
	if (IS_ERR(map))
		return (int)PTR_ERR(map);
	if (!bpf_map_file_readable(map, file)) {
		err = -EPERM;
		goto err_put;
	}
	// A null key asks for the first key of the map and is passed on as null.
	if (ukey) {
		key = copy_key(map, USER_BPFPTR(ukey));
		if (IS_ERR(key)) {
			err = (int)PTR_ERR(key);
			goto err_put;
		}
	}
	err = -ENOMEM;
	// A map without keys still gets a real one-byte buffer instead of a zero-sized allocation.
	next_key = kvmalloc(map->key_size ? map->key_size : 1, GFP_USER);
	if (!next_key)
		goto free_key;

	rcu_read_lock();
	err = map->ops->map_get_next_key(map, key, next_key);
	rcu_read_unlock();
	// Copied after the read section has ended, because access to user memory can fault and sleep.
	if (!err && copy_to_user((void __user *)(unsigned long)attr->next_key, next_key, map->key_size))
		err = -EFAULT;
	kvfree(next_key);
free_key:
	kvfree(key);
err_put:
	fput(file);
	return err;
}

extern "C" int map_lookup_and_delete_elem(union bpf_attr *attr)
{
	struct file *file;
	struct bpf_map *map;
	void *key, *value;
	u32 value_size;
	int err;

	if (bpf_attr_tail_nonzero(attr, 32))
		return -EINVAL;
	if (attr->flags & ~BPF_F_LOCK)
		return -EINVAL;
	map = element_map(attr->map_fd, &file);
	if (IS_ERR(map))
		return (int)PTR_ERR(map);
	atomic64_inc(&map->writecnt);
	// The command both reveals and removes an element, so the descriptor needs both modes.
	if (!bpf_map_file_readable(map, file) || !bpf_map_file_writable(map, file)) {
		err = -EPERM;
		goto err_put;
	}
	if (attr->flags && (map->map_type == BPF_MAP_TYPE_QUEUE || map->map_type == BPF_MAP_TYPE_STACK)) {
		err = -EINVAL;
		goto err_put;
	}
	if ((attr->flags & BPF_F_LOCK) && !btf_record_has_field(map->record, BPF_SPIN_LOCK)) {
		err = -EINVAL;
		goto err_put;
	}
	key = copy_key(map, USER_BPFPTR((void __user *)(unsigned long)attr->key));
	if (IS_ERR(key)) {
		err = (int)PTR_ERR(key);
		goto err_put;
	}
	value_size = bpf_map_value_size(map);
	err = -ENOMEM;
	value = kvmalloc(value_size, GFP_USER | __GFP_NOWARN);
	if (!value)
		goto free_key;

	// Stays in place for types outside the switch and for hash types that lack the operation.
	err = -ENOTSUPP;
	switch (map->map_type) {
	case BPF_MAP_TYPE_QUEUE:
	case BPF_MAP_TYPE_STACK:
		err = (int)map->ops->map_pop_elem(map, value);
		break;
	case BPF_MAP_TYPE_HASH:
	case BPF_MAP_TYPE_PERCPU_HASH:
	case BPF_MAP_TYPE_LRU_HASH:
	case BPF_MAP_TYPE_LRU_PERCPU_HASH:
		if (!map->ops->map_lookup_and_delete_elem)
			break;
		bpf_disable_instrumentation();
		rcu_read_lock();
		err = map->ops->map_lookup_and_delete_elem(map, key, value, attr->flags);
		rcu_read_unlock();
		bpf_enable_instrumentation();
		break;
	default:
		break;
	}
	if (!err && copy_to_user((void __user *)(unsigned long)attr->value, value, value_size))
		err = -EFAULT;
	kvfree(value);
free_key:
	kvfree(key);
err_put:
	atomic64_dec(&map->writecnt);
	fput(file);
	return err;
}

extern "C" int map_freeze(const union bpf_attr *attr)
{
	struct file *file;
	struct bpf_map *map;
	int err = 0;

	if (bpf_attr_tail_nonzero(attr, 4))
		return -EINVAL;
	map = element_map(attr->map_fd, &file);
	if (IS_ERR(map))
		return (int)PTR_ERR(map);
	// Special fields change through the kernel's own actions, so a value that contains them cannot
	// be promised to stay constant.
	if (map->map_type == BPF_MAP_TYPE_STRUCT_OPS || rec_is_real(map->record)) {
		err = -ENOTSUPP;
		goto out;
	}
	if (!bpf_map_file_writable(map, file)) {
		err = -EPERM;
		goto out;
	}
	mutex_lock(&map->freeze_mutex);
	// A frozen map normally fails the writable test above with -EPERM; testing again under the
	// mutex catches a second caller that passed it at the same time. Nothing here ever clears
	// frozen.
	if (bpf_map_write_active(map) || READ_ONCE(map->frozen))
		err = -EBUSY;
	else
		WRITE_ONCE(map->frozen, true);
	mutex_unlock(&map->freeze_mutex);
out:
	fput(file);
	return err;
}

/* ---- batches ---- */

static int batch_flags_ok(const struct bpf_map *map, const union bpf_attr *attr)
{
	// Despite the name, 0 means that the flags are acceptable and -EINVAL that they are not.
	if (attr->batch.elem_flags & ~BPF_F_LOCK)
		return -EINVAL;
	if ((attr->batch.elem_flags & BPF_F_LOCK) && !btf_record_has_field(map->record, BPF_SPIN_LOCK))
		return -EINVAL;
	return 0;
}

// Walks the map key by key from in_batch and copies out up to count elements. If the keys run out
// first, the error from map_get_next_key is returned, yet the count and the cursor are still
// written.
extern "C" int generic_map_lookup_batch(struct bpf_map *map, const union bpf_attr *attr,
					union bpf_attr __user *uattr)
{
	void __user *uobatch = (void __user *)(unsigned long)attr->batch.out_batch;
	void __user *ubatch = (void __user *)(unsigned long)attr->batch.in_batch;
	void __user *values = (void __user *)(unsigned long)attr->batch.values;
	void __user *keys = (void __user *)(unsigned long)attr->batch.keys;
	void *buf, *buf_prevkey, *prev_key, *key, *value;
	u32 value_size, cp, max_count;
	int err;

	err = batch_flags_ok(map, attr);
	if (err)
		return err;
	value_size = bpf_map_value_size(map);
	max_count = attr->batch.count;
	if (!max_count)
		return 0;
	// The count is both input and output. It is zeroed early so that a failure before the end does
	// not look like a full batch.
	if (put_user(0, &uattr->batch.count))
		return -EFAULT;

	// Two key buffers are needed, since finding the next key reads the previous one while it
	// writes the new one.
	buf_prevkey = kvmalloc(map->key_size, GFP_USER | __GFP_NOWARN);
	if (!buf_prevkey)
		return -ENOMEM;
	buf = kvmalloc(map->key_size + value_size, GFP_USER | __GFP_NOWARN);
	if (!buf) {
		kvfree(buf_prevkey);
		return -ENOMEM;
	}

	err = -EFAULT;
	prev_key = nullptr;
	if (ubatch && copy_from_user(buf_prevkey, ubatch, map->key_size))
		goto free_buf;
	if (ubatch)
		prev_key = buf_prevkey;
	key = buf;
	// The value keeps this place behind the first key buffer for the whole walk, even while the
	// two key pointers swap.
	value = (char *)key + map->key_size;

	for (cp = 0; cp < max_count;) {
		rcu_read_lock();
		err = map->ops->map_get_next_key(map, prev_key, key);
		rcu_read_unlock();
		if (err)
			break;
		err = bpf_map_copy_value(map, key, value, attr->batch.elem_flags);
		// The element was removed between finding its key and copying it. It is skipped without
		// being counted, which is why cp is not advanced in the loop header.
		if (err == -ENOENT)
			goto next_key;
		if (err)
			goto free_buf;
		if (copy_to_user((char __user *)keys + cp * map->key_size, key, map->key_size)) {
			err = -EFAULT;
			goto free_buf;
		}
		if (copy_to_user((char __user *)values + cp * value_size, value, value_size)) {
			err = -EFAULT;
			goto free_buf;
		}
		cp++;
next_key:
		// In the first round there may be no previous key, so the spare buffer stands in for the
		// swap. Starting with key at buf, round two has prev_key at buf and key at buf_prevkey,
		// and round three has them the other way round.
		if (!prev_key)
			prev_key = buf_prevkey;
		void *tmp = prev_key;

		prev_key = key;
		key = tmp;
		cond_resched();
	}
	if (err == -EFAULT)
		goto free_buf;
	// The last key visited becomes the cursor that the caller passes as in_batch to go on. With
	// nothing copied prev_key may still be null, so no cursor is written.
	if (copy_to_user(&uattr->batch.count, &cp, sizeof(cp)) ||
	    (cp && copy_to_user(uobatch, prev_key, map->key_size)))
		err = -EFAULT;

free_buf:
	kvfree(buf_prevkey);
	kvfree(buf);
	return err;
}

// Stores elements in array order and stops at the first failure; the elements before it stay in
// the map.
extern "C" int generic_map_update_batch(struct bpf_map *map, struct file *map_file, const union bpf_attr *attr,
					union bpf_attr __user *uattr)
{
	void __user *values = (void __user *)(unsigned long)attr->batch.values;
	void __user *keys = (void __user *)(unsigned long)attr->batch.keys;
	u32 value_size, cp, max_count;
	void *key, *value;
	int err;

	err = batch_flags_ok(map, attr);
	if (err)
		return err;
	value_size = bpf_map_value_size(map);
	max_count = attr->batch.count;
	if (!max_count)
		return 0;
	if (put_user(0, &uattr->batch.count))
		return -EFAULT;

	key = kvmalloc(map->key_size, GFP_USER | __GFP_NOWARN);
	if (!key)
		return -ENOMEM;
	value = kvmalloc(value_size, GFP_USER | __GFP_NOWARN);
	if (!value) {
		kvfree(key);
		return -ENOMEM;
	}
	// Here cp counts completed elements: if the third one fails, cp is 2, and the caller learns
	// that elements 0 and 1 are in place.
	for (cp = 0; cp < max_count; cp++) {
		err = -EFAULT;
		if (copy_from_user(key, (const char __user *)keys + cp * map->key_size, map->key_size) ||
		    copy_from_user(value, (const char __user *)values + cp * value_size, value_size))
			break;
		err = bpf_map_update_value(map, map_file, key, value, attr->batch.elem_flags);
		if (err)
			break;
		cond_resched();
	}
	// Written after failures too, since it is how the caller finds the element that failed.
	if (copy_to_user(&uattr->batch.count, &cp, sizeof(cp)))
		err = -EFAULT;
	kvfree(value);
	kvfree(key);
	return err;
}

// Deletes the listed keys one at a time and stops at the first that fails, a missing key included
// if the type reports that as an error; the count tells how far it got.
extern "C" int generic_map_delete_batch(struct bpf_map *map, const union bpf_attr *attr,
					union bpf_attr __user *uattr)
{
	void __user *keys = (void __user *)(unsigned long)attr->batch.keys;
	u32 cp, max_count;
	void *key;
	int err;

	err = batch_flags_ok(map, attr);
	if (err)
		return err;
	max_count = attr->batch.count;
	if (!max_count)
		return 0;
	if (put_user(0, &uattr->batch.count))
		return -EFAULT;
	key = kvmalloc(map->key_size, GFP_USER | __GFP_NOWARN);
	if (!key)
		return -ENOMEM;
	for (cp = 0; cp < max_count; cp++) {
		err = -EFAULT;
		if (copy_from_user(key, (const char __user *)keys + cp * map->key_size, map->key_size))
			break;
		bpf_disable_instrumentation();
		rcu_read_lock();
		err = (int)map->ops->map_delete_elem(map, key);
		rcu_read_unlock();
		bpf_enable_instrumentation();
		if (err)
			break;
		// A batch can be long, so the processor is offered to others between elements, outside the
		// read section.
		cond_resched();
	}
	if (copy_to_user(&uattr->batch.count, &cp, sizeof(cp)))
		err = -EFAULT;
	kvfree(key);
	return err;
}

extern "C" int bpf_map_do_batch(const union bpf_attr *attr, union bpf_attr __user *uattr, int cmd)
{
	bool has_read = cmd == BPF_MAP_LOOKUP_BATCH || cmd == BPF_MAP_LOOKUP_AND_DELETE_BATCH;
	// Everything except the plain lookup counts as writing, so an unexpected command would need
	// write access and then end in -ENOTSUPP.
	bool has_write = cmd != BPF_MAP_LOOKUP_BATCH;
	struct file *file;
	struct bpf_map *map;
	int err;

	if (bpf_attr_tail_nonzero(attr, 56))
		return -EINVAL;
	map = element_map(attr->batch.map_fd, &file);
	if (IS_ERR(map))
		return (int)PTR_ERR(map);
	if (has_write)
		atomic64_inc(&map->writecnt);
	if ((has_read && !bpf_map_file_readable(map, file)) || (has_write && !bpf_map_file_writable(map, file))) {
		err = -EPERM;
		goto err_put;
	}

	err = -ENOTSUPP;
	// Each command runs through the type's own hook; a type that leaves it null does not support
	// that batch.
	if (cmd == BPF_MAP_LOOKUP_BATCH && map->ops->map_lookup_batch)
		err = map->ops->map_lookup_batch(map, attr, uattr);
	else if (cmd == BPF_MAP_LOOKUP_AND_DELETE_BATCH && map->ops->map_lookup_and_delete_batch)
		err = map->ops->map_lookup_and_delete_batch(map, attr, uattr);
	else if (cmd == BPF_MAP_UPDATE_BATCH && map->ops->map_update_batch)
		err = map->ops->map_update_batch(map, file, attr, uattr);
	else if (cmd == BPF_MAP_DELETE_BATCH && map->ops->map_delete_batch)
		err = map->ops->map_delete_batch(map, attr, uattr);
err_put:
	if (has_write) {
		// One wait serves the whole batch. It does not depend on err, because a batch that failed
		// midway may already have replaced some inner maps.
		if (map->map_type == BPF_MAP_TYPE_ARRAY_OF_MAPS || map->map_type == BPF_MAP_TYPE_HASH_OF_MAPS)
			synchronize_rcu();
		atomic64_dec(&map->writecnt);
	}
	fput(file);
	return err;
}
