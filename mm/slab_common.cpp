// The registry of object caches: creation with merging into compatible
// caches, destruction, the kmalloc size classes and their caches, bucket
// sets, and the helpers on kmalloc objects.
#include <korvu/bug.h>
#include <korvu/cpu.h>
#include <korvu/init.h>
#include <korvu/kernel.h>
#include <korvu/memcontrol.h>
#include <korvu/panic.h>
#include <korvu/printk.h>
#include <korvu/random.h>
#include <korvu/rcupdate.h>
#include <korvu/sprintf.h>
#include <korvu/string.h>

#include "slab.h"
#include "internal.h"

extern "C" {

/* Boot values: see slab_set_defaults(). */
int slab_state;
// Walked and changed under slab_mutex once the system is up. New caches go in at the head, so a
// reverse walk meets the oldest first.
LIST_HEAD(slab_caches);
DEFINE_MUTEX(slab_mutex);
bool slab_nomerge;
bool (*failslab_hook)(struct kmem_cache *s, size_t size, gfp_t flags);
struct kmem_cache *kmem_buckets_cache;
// Indexed by type, then by the class index of kmalloc_index_of(). Slot 0 stays NULL, and slots of
// different types may hold the same cache, so a pointer here is not proof of a separate cache.
struct kmem_cache *kmalloc_caches[NR_KMALLOC_TYPES][KMALLOC_SHIFT_HIGH + 1];

/* Entry i covers sizes 8i+1 to 8i+8. */
const u8 kmalloc_size_index[24] = {
	3, 4, 5, 5, 6, 6, 6, 6, 1, 1, 1, 1, 7, 7, 7, 7, 2, 2, 2, 2, 2, 2, 2, 2,
};

// The order of the names must match the values of enum kmalloc_cache_type, because
// new_kmalloc_cache() picks one with name[type]. What follows the first dash of the normal name is
// reused by kmem_buckets_create() as the size suffix.
#define INIT_KMALLOC_INFO(__size, __short)                                                    \
	{{"kmalloc-" #__short, "kmalloc-rcl-" #__short, "dma-kmalloc-" #__short, "kmalloc-cg-" #__short, \
	  "kmalloc-no-objext-" #__short},                                                        \
	 __size}

// Must agree with kmalloc_index_of(). A request of 100 bytes reads kmalloc_size_index[12], which
// is 7, the 128-byte class; 200 bytes gives fls64(199) = 8, the 256-byte class. From index 3 on,
// entry i has size 1 << i.
const struct kmalloc_info_struct kmalloc_info[22] = {
	{{nullptr, nullptr, nullptr, nullptr, nullptr}, 0},
	INIT_KMALLOC_INFO(96, 96),
	INIT_KMALLOC_INFO(192, 192),
	INIT_KMALLOC_INFO(8, 8),
	INIT_KMALLOC_INFO(16, 16),
	INIT_KMALLOC_INFO(32, 32),
	INIT_KMALLOC_INFO(64, 64),
	INIT_KMALLOC_INFO(128, 128),
	INIT_KMALLOC_INFO(256, 256),
	INIT_KMALLOC_INFO(512, 512),
	INIT_KMALLOC_INFO(1024, 1k),
	INIT_KMALLOC_INFO(2048, 2k),
	INIT_KMALLOC_INFO(4096, 4k),
	INIT_KMALLOC_INFO(8192, 8k),
	INIT_KMALLOC_INFO(16384, 16k),
	INIT_KMALLOC_INFO(32768, 32k),
	INIT_KMALLOC_INFO(65536, 64k),
	INIT_KMALLOC_INFO(131072, 128k),
	INIT_KMALLOC_INFO(262144, 256k),
	INIT_KMALLOC_INFO(524288, 512k),
	INIT_KMALLOC_INFO(1048576, 1M),
	INIT_KMALLOC_INFO(2097152, 2M),
};

bool slab_is_available(void) { return slab_state >= UP; }

} // extern "C"

/* Down, with the boot parameters' defaults and no failure asked for. The
 * caches are left alone: kmem_cache_init makes them once, and host
 * programs keep theirs running over every boot of their memory. */
void slab_set_defaults(void)
{
	slab_state = DOWN;
	slab_nomerge = false;
	failslab_hook = nullptr;
	slub_set_defaults();
}

extern "C" {

/* ---- alignment and merging ---- */

unsigned int calculate_alignment(slab_flags_t flags, unsigned int align, unsigned int size)
{
	if (flags & SLAB_HWCACHE_ALIGN) {
		unsigned int ralign = (unsigned int)slab_cache_line_size();

		// Small objects may share a cache line as long as none straddles two. With 64-byte lines a
		// 20-byte object gets 32: 20 <= 32 halves once, 20 <= 16 fails. A 40-byte object keeps 64.
		while (size <= ralign / 2)
			ralign /= 2;
		align = max(align, ralign);
	}
	align = max(align, (unsigned int)sizeof(unsigned long long));
	// Rounds up an alignment that is no multiple of the pointer size: 12 becomes 16.
	return ALIGN(align, sizeof(void *));
}

// Tells whether an existing cache must stay private to its creator. A constructor or a user-copy
// window belongs to one kind of object, and a negative refcount marks a boot cache that is not
// counted by users.
int slab_unmergeable(struct kmem_cache *s)
{
	if (slab_nomerge || (s->flags & SLAB_NEVER_MERGE))
		return 1;
	if (s->ctor)
		return 1;
	if (s->usersize)
		return 1;
	if (s->refcount < 0)
		return 1;
	return 0;
}

/* An existing cache that can serve objects of this layout. Caller holds
 * slab_mutex. */
static struct kmem_cache *find_mergeable(unsigned int size, unsigned int align, slab_flags_t flags,
					 const char *name, void (*ctor)(void *))
{
	struct kmem_cache *s;

	if (slab_nomerge || ctor)
		return nullptr;
	if (flags & SLAB_NEVER_MERGE)
		return nullptr;

	// Brings the request to the slot size it would get as a cache of its own, so that it compares
	// with s->size. With SLAB_HWCACHE_ALIGN and 64-byte lines, 20 bytes become 24, the alignment
	// 32 and the size 32.
	size = ALIGN(size, sizeof(void *));
	align = calculate_alignment(flags, align, size);
	size = ALIGN(size, align);

	list_for_each_entry_reverse(s, &slab_caches, list) {
		if (slab_unmergeable(s))
			continue;
		if (size > s->size)
			continue;
		// These flags decide which memory the slabs come from and how it is accounted, so both
		// sides must agree on them exactly.
		if ((flags & SLAB_MERGE_SAME) != (s->flags & SLAB_MERGE_SAME))
			continue;
		// Slots lie s->size apart, so a size that is no multiple of the alignment would misplace
		// later objects. The mask works for power-of-two alignments.
		if ((s->size & ~(align - 1)) != s->size)
			continue;
		// Less than one pointer of waste per slot is accepted. As both sizes are multiples of an
		// alignment of at least 8, that means equal sizes: a request of 100 bytes aligned to 8
		// becomes 104 and fits a 104-byte cache, not a 112-byte one.
		if (s->size - size >= sizeof(void *))
			continue;
		return s;
	}
	return nullptr;
}

/* ---- creation ---- */

static const char *copy_cache_name(const char *name)
{
	// A name in read-only data outlives the cache and is kept as it is; other names are copied, so
	// the caller may free its own after creation.
	if (is_kernel_rodata((unsigned long)name))
		return name;
	return kstrdup(name, GFP_KERNEL);
}

// Must make the same test as copy_cache_name(), or a string constant would be passed to kfree().
static void free_cache_name(const char *name)
{
	if (!is_kernel_rodata((unsigned long)name))
		kfree(name);
}

// Returns a cache that fits, shared or new, holding slab_mutex from the search to the insertion so
// that no other creator gets in between. It may rewrite align, useroffset and usersize in the
// caller's args. On failure it returns NULL, or panics if SLAB_PANIC is set.
struct kmem_cache *__kmem_cache_create_args(const char *name, unsigned int object_size,
					    struct kmem_cache_args *args, slab_flags_t flags)
{
	struct kmem_cache *s = nullptr;
	const char *cache_name = nullptr;
	int err;

	mutex_lock(&slab_mutex);

	if (flags & ~CACHE_CREATE_MASK) {
		err = -EINVAL;
		goto out_unlock;
	}

	// A window that does not fit the object is dropped with a warning and creation goes on without
	// one. Object size 64, usersize 48 and useroffset 24 fail the last test, as 16 < 24. The
	// second test must precede the third, whose subtraction would otherwise wrap.
	if (WARN_ON(!args->usersize && args->useroffset) || WARN_ON(object_size < args->usersize) ||
	    WARN_ON(object_size - args->usersize < args->useroffset))
		args->usersize = args->useroffset = 0;

	if (!args->usersize) {
		s = find_mergeable(object_size, args->align, flags, name, args->ctor);
		if (s) {
			// One more user: kmem_cache_destroy() has to be called once per creation before the
			// cache goes. The shared record takes on the largest object size among its users, so
			// sizes reported for it can exceed what one creator asked for.
			s->refcount++;
			s->object_size = max(s->object_size, object_size);
			s->inuse = max(s->inuse, ALIGN(object_size, sizeof(void *)));
			goto out_unlock;
		}
	}

	cache_name = copy_cache_name(name);
	if (!cache_name) {
		err = -ENOMEM;
		goto out_unlock;
	}
	args->align = calculate_alignment(flags, args->align, object_size);
	if (WARN_ON(args->useroffset + args->usersize > object_size))
		args->useroffset = args->usersize = 0;
	// A caller-chosen place for the free pointer must start inside the object, be pointer-aligned
	// and come with SLAB_TYPESAFE_BY_RCU. In a 64-byte object offset 8 passes and 12 is refused.
	if (args->use_freeptr_offset &&
	    (args->freeptr_offset >= object_size || !(flags & SLAB_TYPESAFE_BY_RCU) ||
	     !IS_ALIGNED(args->freeptr_offset, sizeof(void *)))) {
		err = -EINVAL;
		goto out_free_name;
	}

	s = (struct kmem_cache *)kmem_cache_alloc_noprof(kmem_cache, GFP_KERNEL | __GFP_ZERO);
	if (!s) {
		err = -ENOMEM;
		goto out_free_name;
	}
	err = do_kmem_cache_create(s, cache_name, object_size, args, flags);
	if (err) {
		kmem_cache_free(kmem_cache, s);
		// The exit path takes a non-NULL s for success, so the freed record must not be left in
		// it.
		s = nullptr;
		goto out_free_name;
	}
	s->refcount = 1;
	list_add(&s->list, &slab_caches);
	mutex_unlock(&slab_mutex);
	return s;

out_free_name:
	free_cache_name(cache_name);
// A merge also arrives here, with s set and err unassigned; it returns before err is read.
out_unlock:
	mutex_unlock(&slab_mutex);
	if (s)
		return s;
	if (flags & SLAB_PANIC)
		panic("%s: Failed to create slab '%s'. Error %d\n", "__kmem_cache_create_args", name, err);
	pr_warn("%s(%s) failed with error %d\n", "__kmem_cache_create_args", name, err);
	dump_stack();
	return nullptr;
}

struct kmem_cache *kmem_cache_create_usercopy(const char *name, unsigned int size, unsigned int align,
					      slab_flags_t flags, unsigned int useroffset,
					      unsigned int usersize, void (*ctor)(void *))
{
	struct kmem_cache_args args = {};

	args.align = align;
	args.useroffset = useroffset;
	args.usersize = usersize;
	args.ctor = ctor;
	return __kmem_cache_create_args(name, size, &args, flags);
}

struct kmem_cache *kmem_cache_create(const char *name, unsigned int size, unsigned int align, slab_flags_t flags,
				     void (*ctor)(void *))
{
	return kmem_cache_create_usercopy(name, size, align, flags, 0, 0, ctor);
}

// Sets up a record supplied by the caller, without merging, copying the name or adding it to
// slab_caches. Failure panics, since boot cannot go on without these caches.
void create_boot_cache(struct kmem_cache *s, const char *name, unsigned int size, slab_flags_t flags,
		       unsigned int useroffset, unsigned int usersize)
{
	struct kmem_cache_args args = {};
	unsigned int align = sizeof(unsigned long long);
	int err;

	/* kmalloc caches align to the largest power of two dividing their
	 * size: kmalloc-96 gives 32 bytes, kmalloc-192 64. */
	if (flags & SLAB_KMALLOC)
		align = max(align, 1U << (ffs(size) - 1));
	args.align = calculate_alignment(flags, align, size);
	args.useroffset = useroffset;
	args.usersize = usersize;
	err = do_kmem_cache_create(s, name, size, &args, flags);
	if (err)
		panic("Creation of kmalloc slab %s size=%u failed. Reason %d\n", name, size, err);
	// Bars merging and makes kmem_cache_destroy() ignore the cache. new_kmalloc_cache() replaces
	// it with 1 afterwards.
	s->refcount = -1;
}

/* ---- freelist randomisation ---- */

/* A random permutation of the slot numbers 0 to count - 1. */
/* A value uniform in 0 to ceil - 1 from the random word r: the high half of
 * ceil x r, drawn afresh for the few r that would favour some values. */
static u32 uniform_below(u32 r, u32 ceil)
{
	u64 m = (u64)ceil * r;

	if ((u32)m < ceil) {
		// Equals 2^32 mod ceil, computed in 32 bits. For ceil 3 it is 1, so just a low half of 0
		// is redrawn, leaving 2^32 - 1 words, which 3 divides evenly. The division is skipped when
		// the low half is at least ceil, as bound is smaller than that.
		u32 bound = -ceil % ceil;

		while ((u32)m < bound)
			m = (u64)ceil * get_random_u32();
	}
	return (u32)(m >> 32);
}

int cache_random_seq_create(struct kmem_cache *cachep, unsigned int count, gfp_t gfp)
{
	unsigned int *list;
	u32 *draws;

	// Fewer than two slots have no order to shuffle, and an existing sequence is kept. Success can
	// therefore leave random_seq NULL.
	if (count < 2 || cachep->random_seq)
		return 0;
	list = (unsigned int *)kcalloc(count, sizeof(*list), gfp);
	draws = (u32 *)kmalloc_array(count, sizeof(*draws), gfp);
	if (!list || !draws) {
		kfree(list);
		kfree(draws);
		return -ENOMEM;
	}
	/* All the draws in one request: until the generator is ready, every
	 * request extracts from the pool afresh, thousands at start-up. */
	get_random_bytes(draws, count * sizeof(*draws));
	for (unsigned int i = 0; i < count; i++)
		list[i] = i;
	// Swaps slot i with one of 0 to i, itself included, which makes all orders equally likely: for
	// count 3 there are 3 x 2 = 6 outcomes, one per permutation.
	for (unsigned int i = count - 1; i > 0; i--) {
		unsigned int j = uniform_below(draws[i], i + 1);
		unsigned int t = list[i];

		list[i] = list[j];
		list[j] = t;
	}
	// The draws would reveal the slot order, so they are wiped before the memory is reused.
	kfree_sensitive(draws);
	cachep->random_seq = list;
	return 0;
}

void cache_random_seq_destroy(struct kmem_cache *cachep)
{
	kfree(cachep->random_seq);
	cachep->random_seq = nullptr;
}

/* ---- destruction ---- */

void slab_kmem_cache_release(struct kmem_cache *s)
{
	// The record goes last, as both the release and the name are reached through it.
	__kmem_cache_release(s);
	free_cache_name(s->name);
	kmem_cache_free(kmem_cache, s);
}

void kmem_cache_destroy(struct kmem_cache *s)
{
	int err;

	if (unlikely(!s) || s->refcount < 0)
		return;

	/* No deferred free may still be aimed at this cache. */
	rcu_barrier();
	kvfree_rcu_barrier();
	mutex_lock(&slab_mutex);
	// Of two creators merged into one cache, the first to destroy it takes the count from 2 to 1
	// and leaves; the second does the teardown.
	s->refcount--;
	if (s->refcount) {
		mutex_unlock(&slab_mutex);
		return;
	}
	err = __kmem_cache_shutdown(s);
	WARN(err, "%s %s: Slab cache still has objects when called from %pS", "kmem_cache_destroy", s->name,
	     __builtin_return_address(0));
	// Unlinked even if objects remain, so that no later creation can merge into a cache being torn
	// down.
	list_del(&s->list);
	mutex_unlock(&slab_mutex);

	/* Objects remain: the cache, its name and slabs are kept, unreachable. */
	if (err)
		return;
	// Slabs of such a cache are freed by RCU callbacks that may still need the record; wait for
	// them before releasing it. This is done after slab_mutex is dropped.
	if (s->flags & SLAB_TYPESAFE_BY_RCU)
		rcu_barrier();
	slab_kmem_cache_release(s);
}

int kmem_cache_shrink(struct kmem_cache *s) { return __kmem_cache_shrink(s); }

/* The out-of-memory report's view of slab memory nothing can reclaim. It
 * runs with memory short and must not wait for the registry. */
void dump_unreclaimable_slab(void)
{
	struct kmem_cache *s;
	struct slabinfo sinfo;

	if (!mutex_trylock(&slab_mutex)) {
		pr_warn("excessive unreclaimable slab but cannot dump stats\n");
		return;
	}
	pr_info("Unreclaimable slab info:\n");
	pr_info("Name                      Used          Total\n");
	list_for_each_entry(s, &slab_caches, list) {
		if (s->flags & SLAB_RECLAIM_ACCOUNT)
			continue;
		get_slabinfo(s, &sinfo);
		// Counts whole slots, padding included, and rounds down: 21 slots of 192 bytes are 4032
		// bytes and print as 3KB.
		if (sinfo.num_objs > 0)
			pr_info("%-17s %10luKB %10luKB\n", s->name, (sinfo.active_objs * s->size) / 1024,
				(sinfo.num_objs * s->size) / 1024);
	}
	mutex_unlock(&slab_mutex);
}

unsigned int kmem_cache_size(struct kmem_cache *s) { return s->object_size; }

/* ---- kmalloc caches ---- */

void setup_kmalloc_cache_index_table(void) {}

// Fills one slot of kmalloc_caches. The normal type must be filled first for the same idx, because
// other types may copy its pointer instead of getting a cache.
static void new_kmalloc_cache(int idx, enum kmalloc_cache_type type)
{
	slab_flags_t flags = 0;
	struct kmem_cache *s;

	switch (type) {
	case KMALLOC_RECLAIM:
		flags = SLAB_RECLAIM_ACCOUNT;
		break;
	case KMALLOC_CGROUP:
		/* With kernel-memory accounting off the normal caches serve. */
		if (mem_cgroup_kmem_disabled()) {
			kmalloc_caches[type][idx] = kmalloc_caches[KMALLOC_NORMAL][idx];
			return;
		}
		flags = SLAB_ACCOUNT;
		break;
	case KMALLOC_DMA:
		flags = SLAB_CACHE_DMA;
		break;
	case KMALLOC_NO_OBJ_EXT:
		kmalloc_caches[type][idx] = kmalloc_caches[KMALLOC_NORMAL][idx];
		return;
	default:
		flags = SLAB_NO_MERGE;
		break;
	}
	// A slot that is already filled keeps its cache.
	if (kmalloc_caches[type][idx])
		return;

	s = (struct kmem_cache *)kmem_cache_alloc_noprof(kmem_cache, GFP_NOWAIT | __GFP_ZERO);
	if (!s)
		panic("Out of memory when creating slab %s\n", kmalloc_info[idx].name[type]);
	// The whole object is declared open to user copies, from offset 0 to the class size.
	create_boot_cache(s, kmalloc_info[idx].name[type], kmalloc_info[idx].size, flags | SLAB_KMALLOC, 0,
			  kmalloc_info[idx].size);
	list_add(&s->list, &slab_caches);
	s->refcount = 1;
	kmalloc_caches[type][idx] = s;
}

void create_kmalloc_caches(void)
{
	/* Index 0 is no size; 1 and 2 are the 96- and 192-byte classes. */
	for (int type = KMALLOC_NORMAL; type < NR_KMALLOC_TYPES; type++)
		for (int i = 1; i <= KMALLOC_SHIFT_HIGH; i++)
			new_kmalloc_cache(i, (enum kmalloc_cache_type)type);
	// From here slab_is_available() answers true.
	slab_state = UP;
	kmem_buckets_cache = kmem_cache_create("kmalloc_buckets", sizeof(kmem_buckets), 0, SLAB_NO_MERGE, nullptr);
}

kmem_buckets *kmem_buckets_create(const char *name, slab_flags_t flags, unsigned int useroffset,
				  unsigned int usersize, void (*ctor)(void *))
{
	// Bit i is set when this call created the cache in slot i. Slots that share a cache leave
	// theirs clear, so the failure path destroys each cache once.
	unsigned long mask = 0;
	kmem_buckets *b;

	if (WARN_ON(!kmem_buckets_cache))
		return nullptr;
	b = (kmem_buckets *)kmem_cache_alloc_noprof(kmem_buckets_cache, GFP_KERNEL | __GFP_ZERO);
	if (WARN_ON(!b))
		return nullptr;
	// Keeps the set apart from other caches of the same size.
	flags |= SLAB_NO_MERGE;

	for (unsigned int idx = 0; idx <= KMALLOC_SHIFT_HIGH; idx++) {
		struct kmem_cache *normal = kmalloc_caches[KMALLOC_NORMAL][idx];
		struct kmem_cache_args args = {};
		const char *short_size;
		unsigned int size, aligned_idx;
		char *cache_name;

		if (!normal || !normal->object_size)
			continue;
		size = normal->object_size;
		short_size = strchr(normal->name, '-');
		if (WARN_ON(!short_size))
			goto fail;
		short_size++;
		// Cuts the window to the class. With useroffset 16 and usersize 100, the 8-byte class gets
		// no window, the 64-byte class 48 bytes and the 256-byte class the full 100.
		if (useroffset >= size) {
			args.useroffset = args.usersize = 0;
		} else {
			args.useroffset = useroffset;
			args.usersize = min(size - useroffset, usersize);
		}
		// The slot a request of this size looks in: for 96 bytes, (96 - 1) / 8 = 11 gives index 1.
		aligned_idx = kmalloc_index_of(size);
		if (!(*b)[aligned_idx]) {
			cache_name = kasprintf(GFP_KERNEL, "%s-%s", name, short_size);
			if (WARN_ON(!cache_name))
				goto fail;
			args.ctor = ctor;
			(*b)[aligned_idx] = __kmem_cache_create_args(cache_name, size, &args, flags);
			// Creation took its own copy of this heap string, so it is freed whether or not
			// creation succeeded.
			kfree(cache_name);
			if (WARN_ON(!(*b)[aligned_idx]))
				goto fail;
			mask |= 1UL << aligned_idx;
		}
		if (idx != aligned_idx)
			(*b)[idx] = (*b)[aligned_idx];
	}
	return b;

fail:
	for (unsigned int idx = 0; idx <= KMALLOC_SHIFT_HIGH; idx++)
		if (mask & (1UL << idx))
			kmem_cache_destroy((*b)[idx]);
	kmem_cache_free(kmem_buckets_cache, b);
	return nullptr;
}

/* ---- helpers on kmalloc objects ---- */

size_t kmalloc_size_roundup(size_t size)
{
	// The usable size a request would get: 100 gives 128, and a large request of five pages gives
	// eight. Zero and sizes beyond KMALLOC_MAX_SIZE come back unchanged.
	if (size && size <= KMALLOC_MAX_CACHE_SIZE)
		return kmalloc_info[kmalloc_index_of(size)].size;
	if (size > KMALLOC_MAX_CACHE_SIZE && size <= KMALLOC_MAX_SIZE)
		return PAGE_SIZE << get_order(size);
	return size;
}

gfp_t kmalloc_fix_flags(gfp_t flags)
{
	gfp_t invalid_mask = flags & (__GFP_HIGHMEM | GFP_DMA32 | ~__GFP_BITS_MASK);

	flags &= ~invalid_mask;
	pr_warn("Unexpected gfp: %#x (%pGg). Fixing up to gfp: %#x (%pGg). Fix your code!\n", invalid_mask,
		&invalid_mask, flags, &flags);
	dump_stack();
	return flags;
}

void kfree_sensitive(const void *p)
{
	size_t ks;

	if (unlikely(ZERO_OR_NULL_PTR(p)))
		return;
	// Covers the full usable size, which may be more than the caller asked for.
	ks = ksize(p);
	memset((void *)p, 0, ks);
	/* A clear the compiler may not drop as a dead store. */
	asm volatile("" : : "r"(p) : "memory");
	kfree(p);
}

void *krealloc_noprof(const void *p, size_t new_size, gfp_t flags)
{
	size_t ks = 0;
	void *ret;

	if (unlikely(!new_size)) {
		kfree(p);
		return ZERO_SIZE_PTR;
	}
	if (!ZERO_OR_NULL_PTR(p)) {
		ks = ksize(p);
		if (ks >= new_size) {
			/* Grows or shrinks in place: what the caller no longer
			 * owns is wiped, what it gains is zeroed on request. */
			if (new_size < ks)
				memset((char *)p + new_size, 0, ks - new_size);
			return (void *)p;
		}
	}
	// Zeroing is left out here because the copy overwrites the front; the tail is cleared below.
	// Growing from 64 to 100 bytes copies 64 and, with __GFP_ZERO, clears the last 36.
	ret = __kmalloc_node_track_caller_noprof(new_size, nullptr, flags & ~__GFP_ZERO, NUMA_NO_NODE,
						 (unsigned long)__builtin_return_address(0));
	// The old object is untouched on failure and still belongs to the caller.
	if (!ret)
		return nullptr;
	if (ks)
		memcpy(ret, p, ks);
	if (flags & __GFP_ZERO)
		memset((char *)ret + ks, 0, new_size - ks);
	kfree(p);
	return ret;
}

bool kmem_dump_obj(void *object)
{
	struct kmem_obj_info kp = {};
	struct folio *folio;
	unsigned long ptroffs;

	// Catches NULL and other tiny values, ZERO_SIZE_PTR among them, before an address is turned
	// into a folio.
	if ((unsigned long)object < PAGE_SIZE)
		return false;
	if (!slab_addr_valid(object))
		return false;
	folio = slab_virt_to_folio(object);
	if (!folio || !folio_test_slab(folio))
		return false;

	/* The sampling allocator, once it exists, describes its own objects
	 * first. */
	__kmem_obj_info(&kp, object, folio_slab(folio));
	// kp started zeroed, so a field left at zero means unknown and its part of the line is
	// omitted.
	if (kp.kp_slab_cache)
		pr_cont(" slab%s %s", "", kp.kp_slab_cache->name);
	else
		pr_cont(" slab%s", "");
	if (kp.kp_objp)
		pr_cont(" start %px", kp.kp_objp);
	if (kp.kp_data_offset)
		pr_cont(" data offset %lu", kp.kp_data_offset);
	if (kp.kp_objp) {
		// Measured from the start of the data, not of the slot: a pointer 24 bytes into a slot
		// whose data begins at 16 prints offset 8.
		ptroffs = (unsigned long)((char *)object - (char *)kp.kp_objp) - kp.kp_data_offset;
		pr_cont(" pointer offset %lu", ptroffs);
	}
	if (kp.kp_slab_cache && kp.kp_slab_cache->object_size)
		pr_cont(" size %u", kp.kp_slab_cache->object_size);
	if (kp.kp_ret)
		pr_cont(" allocated at %pS\n", kp.kp_ret);
	else
		pr_cont("\n");
	// The trace ends at the first empty entry or after KS_ADDRS_COUNT entries.
	for (int i = 0; i < KS_ADDRS_COUNT && kp.kp_stack[i]; i++)
		pr_info("    %pS\n", kp.kp_stack[i]);
	if (kp.kp_free_stack[0])
		pr_cont(" Free path:\n");
	for (int i = 0; i < KS_ADDRS_COUNT && kp.kp_free_stack[i]; i++)
		pr_info("    %pS\n", kp.kp_free_stack[i]);
	return true;
}

} // extern "C"

/* ---- boot parameters ---- */

static int __init setup_slab_nomerge(char *str)
{
	slab_nomerge = true;
	// Returning 1 tells the parameter parser that the option was handled.
	return 1;
}
__setup("slab_nomerge", setup_slab_nomerge);

static int __init setup_slub_nomerge(char *str) { return setup_slab_nomerge(str); }
__setup("slub_nomerge", setup_slub_nomerge);

static int __init setup_slab_merge(char *str)
{
	// All four spellings write the same flag, so the one handled last decides. It is consulted
	// when a cache is created; caches already merged stay so.
	slab_nomerge = false;
	return 1;
}
__setup("slab_merge", setup_slab_merge);

static int __init setup_slub_merge(char *str) { return setup_slab_merge(str); }
__setup("slub_merge", setup_slub_merge);
