/* Hash table maps: up to max_entries keys of a fixed size in a chained
 * table of a power-of-two number of buckets, each value a plain value or,
 * in per-CPU maps, one copy per possible processor.
 *
 * Elements are preallocated at creation (the default) and recycled
 * through a per-processor free list, or allocated on demand
 * (BPF_F_NO_PREALLOC) and freed after an RCU grace period. A plain map
 * keeps one spare element per processor, so that replacing a key swaps
 * the old element for the spare without touching the free list.
 *
 * Locking: each bucket has a raw spin lock, taken with interrupts off by
 * writers (update, delete). Readers (lookups, get-next-key) take no lock
 * and run under RCU; every chain ends in a nulls marker naming its
 * bucket, so that a reader whose element was freed and reused in another
 * bucket meanwhile notices and walks the bucket again. Eight per-processor
 * depth counters, chosen by hash, make a writer that re-enters the map on
 * the same processor (a tracing program firing inside a map operation)
 * fail with -EBUSY instead of deadlocking on its own bucket. */
#include <korvu/bpf.h>
#include <korvu/bpf_insn.h>
#include <korvu/capability.h>
#include <korvu/compiler.h>
#include <korvu/cpumask.h>
#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/jhash.h>
#include <korvu/kernel.h>
#include <korvu/list_nulls.h>
#include <korvu/bitops.h>
#include <korvu/percpu.h>
#include <korvu/percpu_counter.h>
#include <korvu/preempt.h>
#include <korvu/random.h>
#include <korvu/rculist.h>
#include <korvu/rcupdate.h>
#include <korvu/sched.h>
#include <korvu/slab.h>
#include <korvu/spinlock.h>
#include <korvu/string.h>
#include <korvu/uaccess.h>

#include "bpf_lru_list.h"
#include "percpu_freelist.h"

// A power of two, so that the mask below can pick a counter from the low bits of the hash. Buckets
// share counters: in a map of 16 buckets, buckets 5 and 13 both use counter 5, so a writer that
// re-enters the map on the other of the two gets -EBUSY as well.
#define HASHTAB_MAP_LOCK_COUNT 8
#define HASHTAB_MAP_LOCK_MASK (HASHTAB_MAP_LOCK_COUNT - 1)
/* The per-processor element counter's batch. */
#define PERCPU_COUNTER_BATCH 32
/* The largest per-CPU value copy. */
#define HTAB_PERCPU_VALUE_MAX (32 << 10)
/* A register move with this offset turns a per-CPU address into this
 * processor's. */
#define BPF_ADDR_PERCPU (-1)

// One chain and the lock its writers take. The head is set up with the bucket's own index as its
// end marker, which is what lockless walks compare against.
struct bucket {
	struct hlist_nulls_head head;
	raw_spinlock_t raw_lock; /* the chain's links */
};

// One entry of the map: this header, the key padded to a multiple of 8 bytes, then the value, or
// in per-CPU maps a pointer to the per-CPU copies. The value has no field of its own as its offset
// depends on the key size; elem_value finds it.
struct htab_elem {
	union {
		struct hlist_nulls_node hash_node;
		/* While free, the chain link's first word stays intact for
		 * readers that still walk through the element. */
		struct {
			void *padding;
			union {
				struct pcpu_freelist_node fnode;
				// Links elements that a batch deletion has unlinked but not yet given back. The
				// same word later carries the map's address to the RCU callback of an on-demand
				// element, so the link must be read before the element is freed.
				struct htab_elem *batch_flink;
			};
		};
	};
	union {
		/* On-demand elements go back after a grace period. */
		struct rcu_head rcu;
		/* LRU maps' elements, always preallocated. */
		struct bpf_lru_node lru_node;
	};
	// The full hash, not just the bucket number. Walks compare it before the key, which spares
	// most memcmp calls, and an eviction finds the element's bucket from it without hashing the
	// key again.
	u32 hash;
	char key[] __aligned(8);
};

// A hash map of any of the five kinds this code serves. The generic part is embedded, and to_htab
// gets from it back to the whole, so pointers to map handed to the rest of the kernel must stay
// inside this structure.
struct bpf_htab {
	struct bpf_map map;
	struct bucket *buckets;
	// The one array that holds all preallocated elements, spares included; elements are never
	// freed singly from it. On-demand maps do not set it up and allocate each element by itself.
	void *elems;
	union {
		struct pcpu_freelist freelist; /* preallocated, not LRU */
		struct bpf_lru lru; /* LRU maps */
	};
	// One spare element per processor, for preallocated plain maps and hashes of maps. It is
	// exchanged under a bucket lock with interrupts off, so nothing else on the processor runs
	// between reading the spare and storing the replaced element.
	struct htab_elem *__percpu *extra_elems;
	// This counter or the atomic one below holds the number of elements, as use_percpu_counter
	// says. Both are kept up to date for on-demand maps alone: a preallocated map is full when its
	// pool has no element left.
	struct percpu_counter pcount;
	atomic_t count;
	bool use_percpu_counter;
	// A power of two below 1 << 28, so that hash & (n_buckets - 1) is a valid bucket index.
	u32 n_buckets;
	u32 elem_size;
	// Mixed into each key's hash. It is random per map, or 0 with BPF_F_ZERO_SEED, which makes the
	// same keys fall into the same buckets in every such map. It must not change once elements are
	// linked, or they could no longer be found.
	u32 hashrnd;
	// Depth counters, one int per processor in each of the eight. A counter is not zero while its
	// processor is between htab_lock_bucket and htab_unlock_bucket for a bucket that maps to it.
	int __percpu *map_locked[HASHTAB_MAP_LOCK_COUNT];
};

static struct bpf_htab *to_htab(const struct bpf_map *map) { return container_of(map, struct bpf_htab, map); }

static bool htab_is_percpu(const struct bpf_htab *htab)
{
	return htab->map.map_type == BPF_MAP_TYPE_PERCPU_HASH || htab->map.map_type == BPF_MAP_TYPE_LRU_PERCPU_HASH;
}

static bool htab_is_lru(const struct bpf_htab *htab)
{
	return htab->map.map_type == BPF_MAP_TYPE_LRU_HASH || htab->map.map_type == BPF_MAP_TYPE_LRU_PERCPU_HASH;
}

static bool htab_is_prealloc(const struct bpf_htab *htab) { return !(htab->map.map_flags & BPF_F_NO_PREALLOC); }

// The kinds that replace an element by a new one and so need a spare when preallocated. Per-CPU
// maps write an existing element in place, and LRU maps take the new element from the LRU. The
// flag is not looked at here: callers ask only about preallocated maps.
static bool htab_has_extra_elems(const struct bpf_htab *htab)
{
	return htab->map.map_type == BPF_MAP_TYPE_HASH || htab->map.map_type == BPF_MAP_TYPE_HASH_OF_MAPS;
}

// The room a key takes up, so that the value after it starts on an 8-byte boundary: a 5-byte key
// takes 8 bytes, a 12-byte key 16.
static u32 key_area(const struct bpf_map *map) { return round_up((u32)map->key_size, 8u); }

static void *elem_value(const struct bpf_htab *htab, struct htab_elem *l) { return l->key + key_area(&htab->map); }

// Per-CPU maps keep a pointer where other maps keep the value. It belongs to the element:
// preallocated elements keep theirs through every reuse, on-demand ones get it in alloc_htab_elem
// and lose it with the element.
static void __percpu *htab_elem_get_ptr(const struct bpf_htab *htab, struct htab_elem *l)
{
	return *(void __percpu **)elem_value(htab, l);
}

static void htab_elem_set_ptr(const struct bpf_htab *htab, struct htab_elem *l, void __percpu *pptr)
{
	*(void __percpu **)elem_value(htab, l) = pptr;
}

static struct htab_elem *get_htab_elem(const struct bpf_htab *htab, u32 i)
{
	// The index is widened first, since the product can pass 32 bits: element 3,000,000 of 2,000
	// bytes lies 6,000,000,000 bytes into the array.
	return (struct htab_elem *)((char *)htab->elems + (u64)i * htab->elem_size);
}

static u32 htab_map_hash(const void *key, u32 key_len, u32 hashrnd)
{
	// Keys made of whole 32-bit words take the word-wise hash. The two functions need not agree on
	// the same bytes, but the key size is fixed for a map, so one map uses one of them throughout.
	if (key_len % 4 == 0)
		return jhash2((const u32 *)key, key_len / 4, hashrnd);
	return jhash(key, key_len, hashrnd);
}

static struct bucket *__select_bucket(const struct bpf_htab *htab, u32 hash)
{
	// With 16 buckets, a hash of 29 (binary 11101) selects bucket 13. The mask works only because
	// n_buckets is a power of two.
	return &htab->buckets[hash & (htab->n_buckets - 1)];
}

static struct hlist_nulls_head *select_bucket(const struct bpf_htab *htab, u32 hash)
{
	return &__select_bucket(htab, hash)->head;
}

/* 0 with the bucket locked and interrupts saved in *pflags, or -EBUSY when
 * this processor is inside an operation of the same depth counter. */
static int htab_lock_bucket(const struct bpf_htab *htab, struct bucket *b, u32 hash, unsigned long *pflags)
{
	unsigned long flags;

	// The mask may not be wider than the bucket index. With 4 buckets, hashes 1 and 5 share bucket
	// 1; masked with 7 they would use counters 1 and 5, and a re-entry on the same bucket would go
	// unnoticed and spin on a lock its own processor holds. It also lets a bucket index stand in
	// for the hash, as the batch walk does: hash 29 and its bucket 13 of 16 both give counter 5.
	hash = hash & min_t(u32, HASHTAB_MAP_LOCK_MASK, htab->n_buckets - 1);
	// The processor must not change from here until the unlock, since the counter belongs to it.
	// Interrupts go off as well, so that an interrupt handler here cannot enter the map while the
	// lock is held.
	preempt_disable();
	local_irq_save(flags);
	if (unlikely(this_cpu_read(*htab->map_locked[hash]) != 0)) {
		local_irq_restore(flags);
		preempt_enable();
		return -EBUSY;
	}
	// Raised before the lock is taken: code that interrupts this processor even with interrupts
	// off then finds the counter set and backs out, rather than spinning on the lock.
	this_cpu_inc(*htab->map_locked[hash]);
	raw_spin_lock(&b->raw_lock);
	*pflags = flags;
	return 0;
}

static void htab_unlock_bucket(const struct bpf_htab *htab, struct bucket *b, u32 hash, unsigned long flags)
{
	// Must give the same counter as the lock did, so the caller passes the same hash, or the same
	// bucket index, to both.
	hash = hash & min_t(u32, HASHTAB_MAP_LOCK_MASK, htab->n_buckets - 1);
	// The exact reverse of locking. Were the counter lowered first, a re-entry just before the
	// lock's release would find it at zero and spin on a lock that its own processor holds.
	raw_spin_unlock(&b->raw_lock);
	this_cpu_dec(*htab->map_locked[hash]);
	local_irq_restore(flags);
	preempt_enable();
}

/* The element of key in a chain. Caller holds the bucket's lock. */
static struct htab_elem *lookup_elem_raw(struct hlist_nulls_head *head, u32 hash, const void *key, u32 key_size)
{
	struct hlist_nulls_node *n;
	struct htab_elem *l;

	// Writers are shut out by the lock, so no element can move to another chain during the walk
	// and the end marker needs no check.
	hlist_nulls_for_each_entry(l, n, head, hash_node)
		if (l->hash == hash && !memcmp(l->key, key, key_size))
			return l;
	return nullptr;
}

/* The same without the lock, under RCU: a walk that ends in another
 * bucket's marker followed an element moved meanwhile, and starts over. */
static struct htab_elem *lookup_nulls_elem_raw(struct hlist_nulls_head *head, u32 hash, const void *key,
					       u32 key_size, u32 n_buckets)
{
	struct hlist_nulls_node *n;
	struct htab_elem *l;

again:
	for (n = rcu_dereference_raw(head->first); !is_a_nulls(n); n = rcu_dereference_raw(n->next)) {
		l = hlist_nulls_entry(n, struct htab_elem, hash_node);
		if (l->hash == hash && !memcmp(l->key, key, key_size))
			return l;
	}
	// The marker names the bucket where the walk ended. With 16 buckets and a hash of 29 it must
	// be 13; if it is 6, the walk was carried into bucket 6 by a reused element and may have
	// passed over the key, so a miss cannot be reported yet.
	if (unlikely(get_nulls_value(n) != (hash & (n_buckets - 1))))
		goto again;
	return nullptr;
}

/* ---- element counts ---- */

static bool is_map_full(struct bpf_htab *htab)
{
	// Needed for on-demand maps only, before a new key is added. A preallocated map learns that it
	// is full from an empty free list.
	if (htab->use_percpu_counter)
		return __percpu_counter_compare(&htab->pcount, htab->map.max_entries, PERCPU_COUNTER_BATCH) >= 0;
	return atomic_read(&htab->count) >= (int)htab->map.max_entries;
}

static void inc_elem_count(struct bpf_htab *htab)
{
	if (htab->use_percpu_counter)
		percpu_counter_add_batch(&htab->pcount, 1, PERCPU_COUNTER_BATCH);
	else
		atomic_inc(&htab->count);
}

static void dec_elem_count(struct bpf_htab *htab)
{
	if (htab->use_percpu_counter)
		percpu_counter_add_batch(&htab->pcount, -1, PERCPU_COUNTER_BATCH);
	else
		atomic_dec(&htab->count);
}

// A second count, kept per processor in the generic map if it has one, and separate from pcount
// and count: it plays no part in deciding whether the map is full. It rises when an element is
// taken for a key and falls when the element is given back, for preallocated maps too.
static void bpf_map_inc_elem_count(struct bpf_map *map)
{
	if (map->elem_count)
		this_cpu_inc(*map->elem_count);
}

static void bpf_map_dec_elem_count(struct bpf_map *map)
{
	if (map->elem_count)
		this_cpu_dec(*map->elem_count);
}

/* ---- creation ---- */

extern "C" {

// Checks the request before anything is allocated, so it reads the kind and flags from attr rather
// than from a map. htab_map_alloc relies on it: the sizes it adds up and rounds are known here to
// be non-zero and small enough.
int htab_map_alloc_check(union bpf_attr *attr)
{
	bool percpu = attr->map_type == BPF_MAP_TYPE_PERCPU_HASH || attr->map_type == BPF_MAP_TYPE_LRU_PERCPU_HASH;
	bool lru = attr->map_type == BPF_MAP_TYPE_LRU_HASH || attr->map_type == BPF_MAP_TYPE_LRU_PERCPU_HASH;
	bool percpu_lru = attr->map_flags & BPF_F_NO_COMMON_LRU;
	bool prealloc = !(attr->map_flags & BPF_F_NO_PREALLOC);
	bool zero_seed = attr->map_flags & BPF_F_ZERO_SEED;
	const u32 allowed = BPF_F_NO_PREALLOC | BPF_F_NO_COMMON_LRU | BPF_F_NUMA_NODE | BPF_F_RDONLY | BPF_F_WRONLY |
			    BPF_F_RDONLY_PROG | BPF_F_WRONLY_PROG | BPF_F_ZERO_SEED;
	int numa_node = (attr->map_flags & BPF_F_NUMA_NODE) ? (int)attr->numa_node : NUMA_NO_NODE;

	// A fixed seed makes the placement of keys predictable, so it is kept to administrators.
	if (zero_seed && !capable(CAP_SYS_ADMIN))
		return -EPERM;
	// Unknown flags are refused, and so is a map that programs could neither read nor write: each
	// of the two program flags is fine alone, both together are not.
	if ((attr->map_flags & ~allowed) ||
	    (attr->map_flags & (BPF_F_RDONLY_PROG | BPF_F_WRONLY_PROG)) == (BPF_F_RDONLY_PROG | BPF_F_WRONLY_PROG))
		return -EINVAL;
	if (!lru && percpu_lru)
		return -EINVAL;
	// The LRU hands out and takes back elements of one array, so its maps cannot allocate on
	// demand.
	if (lru && !prealloc)
		return -ENOTSUPP;
	// Per-CPU values and per-processor LRU lists are spread over the processors, which a single
	// chosen memory node would contradict.
	if (numa_node != NUMA_NO_NODE && (percpu || percpu_lru))
		return -EINVAL;
	if (!attr->max_entries || !attr->key_size || !attr->value_size)
		return -EINVAL;
	// Header, key and value together must stay within one kmalloc allocation, which on-demand
	// elements are. The sum is made in 64 bits, since two 32-bit sizes could wrap: 0xffffffff + 1
	// would come out as 0.
	if ((u64)attr->key_size + attr->value_size >= KMALLOC_MAX_SIZE - sizeof(struct htab_elem))
		return -E2BIG;
	// The limit is on the rounded copy: a value of 32768 bytes passes, one of 32769 rounds up to
	// 32776 and is refused.
	if (percpu && round_up(attr->value_size, 8) > HTAB_PERCPU_VALUE_MAX)
		return -E2BIG;
	return 0;
}

} // extern "C"

// Frees the per-CPU copies of the first num_entries elements. The count lets a failed
// prealloc_init undo just the part it has done, since later elements hold no copies yet.
static void htab_free_prealloced_percpu(struct bpf_htab *htab, u32 num_entries)
{
	for (u32 i = 0; i < num_entries; i++) {
		free_percpu(htab_elem_get_ptr(htab, get_htab_elem(htab, i)));
		cond_resched();
	}
}

// With 1000 entries and 8 processors a plain map gets 1008 elements, an LRU or per-CPU map 1000.
// Creation, destruction and the memory report all take the number from here, so that they agree on
// the length of the array.
static u32 prealloc_count(const struct bpf_htab *htab)
{
	return htab->map.max_entries + (htab_has_extra_elems(htab) ? num_possible_cpus() : 0);
}

// The per-CPU copies go first, as their pointers are stored in the elements; the array goes last.
static void prealloc_destroy(struct bpf_htab *htab)
{
	if (htab_is_percpu(htab))
		htab_free_prealloced_percpu(htab, prealloc_count(htab));
	if (htab_is_lru(htab))
		bpf_lru_destroy(&htab->lru);
	else
		pcpu_freelist_destroy(&htab->freelist);
	bpf_map_area_free(htab->elems);
}

static bool htab_lru_map_delete_node(void *arg, struct bpf_lru_node *node);
static void htab_lru_push_free(struct bpf_htab *htab, struct htab_elem *elem);

// Builds the element array, then the per-CPU copies, then the LRU or free list over the array. On
// failure it undoes its own steps, so the caller must not call prealloc_destroy after an error
// from here.
static int prealloc_init(struct bpf_htab *htab)
{
	u32 num_entries = prealloc_count(htab);
	int err = -ENOMEM;

	htab->elems = bpf_map_area_alloc((u64)htab->elem_size * num_entries, htab->map.numa_node);
	if (!htab->elems)
		return -ENOMEM;
	if (htab_is_percpu(htab)) {
		u32 size = round_up((u32)htab->map.value_size, 8u);

		for (u32 i = 0; i < num_entries; i++) {
			void __percpu *pptr = bpf_map_alloc_percpu(&htab->map, size, 8, GFP_USER | __GFP_NOWARN);

			if (!pptr) {
				// Element i got no copies, so only those before it are released, and the jump goes
				// past the label that would free them for the whole array.
				htab_free_prealloced_percpu(htab, i);
				goto free_elems;
			}
			htab_elem_set_ptr(htab, get_htab_elem(htab, i), pptr);
			cond_resched();
		}
	}
	if (htab_is_lru(htab)) {
		// The LRU deals in nodes, not elements. It is told how far the hash lies from a node
		// within an element, and given the function to call when it wants a linked element back,
		// with the map as its argument.
		err = bpf_lru_init(&htab->lru, htab->map.map_flags & BPF_F_NO_COMMON_LRU,
				   offsetof(struct htab_elem, hash) - offsetof(struct htab_elem, lru_node),
				   htab_lru_map_delete_node, htab);
		if (err)
			goto free_percpu;
		bpf_lru_populate(&htab->lru, htab->elems, offsetof(struct htab_elem, lru_node), htab->elem_size,
				 num_entries);
		return 0;
	}
	err = pcpu_freelist_init(&htab->freelist);
	if (err)
		goto free_percpu;
	pcpu_freelist_populate(&htab->freelist, (char *)htab->elems + offsetof(struct htab_elem, fnode),
			       htab->elem_size, num_entries);
	return 0;
free_percpu:
	if (htab_is_percpu(htab))
		htab_free_prealloced_percpu(htab, num_entries);
free_elems:
	bpf_map_area_free(htab->elems);
	return err;
}

// Called by alloc_htab_elem alone, under a bucket lock and so with interrupts off. Null means that
// all max_entries elements are in use, which the caller reports as -E2BIG.
static struct htab_elem *pop_free_elem(struct bpf_htab *htab)
{
	struct pcpu_freelist_node *n = __pcpu_freelist_pop(&htab->freelist);

	return n ? container_of(n, struct htab_elem, fnode) : nullptr;
}

// Takes the spares out of the pool at creation, before the map can be used. That leaves exactly
// max_entries elements in the pool, which is how the limit is kept without counting.
static int alloc_extra_elems(struct bpf_htab *htab)
{
	struct htab_elem *__percpu *pptr;
	unsigned int cpu;

	pptr = (struct htab_elem *__percpu *)bpf_map_alloc_percpu(&htab->map, sizeof(struct htab_elem *), 8,
								   GFP_USER | __GFP_NOWARN);
	if (!pptr)
		return -ENOMEM;
	for_each_possible_cpu(cpu) {
		/* The pool holds a spare for every processor beyond max_entries. */
		struct pcpu_freelist_node *n = pcpu_freelist_pop(&htab->freelist);

		*per_cpu_ptr(pptr, cpu) = container_of(n, struct htab_elem, fnode);
	}
	htab->extra_elems = pptr;
	return 0;
}

static void free_map_locked(struct bpf_htab *htab)
{
	for (int i = 0; i < HASHTAB_MAP_LOCK_COUNT; i++)
		free_percpu(htab->map_locked[i]);
}

extern "C" {

// Creates the map in steps: sizes, buckets, depth counters, element counter, then the elements if
// preallocated. The labels at the end undo them in reverse order, so a new step needs its undoing
// at the matching place. Errors come back as error pointers, not as null.
struct bpf_map *htab_map_alloc(union bpf_attr *attr)
{
	bool percpu = attr->map_type == BPF_MAP_TYPE_PERCPU_HASH || attr->map_type == BPF_MAP_TYPE_LRU_PERCPU_HASH;
	bool percpu_lru = attr->map_flags & BPF_F_NO_COMMON_LRU;
	struct bpf_htab *htab;
	int err = -ENOMEM;

	htab = (struct bpf_htab *)bpf_map_area_alloc(sizeof(*htab), NUMA_NO_NODE);
	if (!htab)
		return (struct bpf_map *)ERR_PTR(-ENOMEM);
	bpf_map_init_from_attr(&htab->map, attr);

	if (percpu_lru) {
		/* Whole per-processor shares; rounded down if up overflows. */
		u32 cpus = num_possible_cpus();
		// For 100 entries on 8 processors this gives 104, that is 13 each. It is computed in 64
		// bits because rounding a number near the 32-bit limit up could otherwise wrap to 0.
		u64 up = round_up((u64)htab->map.max_entries, (u64)cpus);

		htab->map.max_entries = up > U32_MAX ? htab->map.max_entries / cpus * cpus : (u32)up;
	}
	err = -E2BIG;
	// Must precede the rounding below: more than 1 << 31 entries would round up to 1 << 32, which
	// becomes 0 in n_buckets and would pass the next check.
	if (htab->map.max_entries > 1u << 31)
		goto free_htab;
	htab->n_buckets = (u32)__roundup_pow_of_two(htab->map.max_entries);
	// The largest table thus has 1 << 27 buckets: a map of exactly 1 << 27 entries is accepted,
	// one entry more rounds up to 1 << 28 and is refused.
	if (htab->n_buckets >= 1u << 28)
		goto free_htab;
	// A 5-byte key and a 12-byte value take the header plus 8 plus 16 bytes; in a per-CPU map the
	// header plus 8 plus one pointer, whatever the value size.
	htab->elem_size = (u32)(sizeof(struct htab_elem) + key_area(&htab->map) +
				(percpu ? sizeof(void *) : round_up((u32)htab->map.value_size, 8u)));

	err = -ENOMEM;
	htab->buckets = (struct bucket *)bpf_map_area_alloc((u64)htab->n_buckets * sizeof(struct bucket),
							    htab->map.numa_node);
	if (!htab->buckets)
		goto free_htab;
	for (int i = 0; i < HASHTAB_MAP_LOCK_COUNT; i++) {
		htab->map_locked[i] = (int __percpu *)bpf_map_alloc_percpu(&htab->map, sizeof(int), sizeof(int),
									   GFP_USER);
		if (!htab->map_locked[i])
			goto free_map_locked;
	}
	htab->hashrnd = (htab->map.map_flags & BPF_F_ZERO_SEED) ? 0 : get_random_u32();
	for (u32 i = 0; i < htab->n_buckets; i++) {
		// Each chain gets its own index as its end marker, the number that lockless lookups check
		// their walk against.
		INIT_HLIST_NULLS_HEAD(&htab->buckets[i].head, i);
		raw_spin_lock_init(&htab->buckets[i].raw_lock);
		cond_resched();
	}
	/* Large maps count per processor, so that updates do not contend on
	 * one counter. */
	htab->use_percpu_counter = attr->max_entries / 2 > num_online_cpus() * PERCPU_COUNTER_BATCH;
	// The per-processor counter is used once half the entries exceed 32 per online processor. With
	// 8 processors that limit is 256, so a map of 514 entries uses it and one of 513 (half is 256)
	// does not.
	if (htab->use_percpu_counter) {
		err = percpu_counter_init(&htab->pcount, 0, GFP_KERNEL);
		if (err)
			goto free_map_locked;
	}
	if (htab_is_prealloc(htab)) {
		err = prealloc_init(htab);
		if (err)
			goto free_counter;
		if (htab_has_extra_elems(htab)) {
			err = alloc_extra_elems(htab);
			if (err)
				goto free_prealloc;
		}
	}
	return &htab->map;

free_prealloc:
	prealloc_destroy(htab);
free_counter:
	if (htab->use_percpu_counter)
		percpu_counter_destroy(&htab->pcount);
free_map_locked:
	free_map_locked(htab);
	bpf_map_area_free(htab->buckets);
free_htab:
	bpf_map_area_free(htab);
	return (struct bpf_map *)ERR_PTR(err);
}

} // extern "C"

/* ---- lookups ---- */

extern "C" {

// Finds the element, not the value, and needs no lock but RCU. The typed lookups step from it to
// their kind of value, and the instruction sequences built below call it directly, so its result
// must stay the start of an element.
void *__htab_map_lookup_elem(struct bpf_map *map, void *key)
{
	struct bpf_htab *htab = to_htab(map);
	u32 key_size = map->key_size;
	u32 hash = htab_map_hash(key, key_size, htab->hashrnd);

	return lookup_nulls_elem_raw(select_bucket(htab, hash), hash, key, key_size, htab->n_buckets);
}

} // extern "C"

static void *htab_map_lookup_elem(struct bpf_map *map, void *key)
{
	struct htab_elem *l = (struct htab_elem *)__htab_map_lookup_elem(map, key);

	return l ? elem_value(to_htab(map), l) : nullptr;
}

static void *htab_percpu_map_lookup_elem(struct bpf_map *map, void *key)
{
	struct htab_elem *l = (struct htab_elem *)__htab_map_lookup_elem(map, key);

	// The copy of the processor that runs this; the result is right only as long as the caller
	// stays on it.
	return l ? this_cpu_ptr((char __percpu *)htab_elem_get_ptr(to_htab(map), l)) : nullptr;
}

static void *htab_percpu_map_lookup_percpu_elem(struct bpf_map *map, void *key, u32 cpu)
{
	struct htab_elem *l;

	// Checked before the lookup, since per_cpu_ptr has no copy to point to for a processor number
	// past the end.
	if (cpu >= nr_cpu_ids)
		return nullptr;
	l = (struct htab_elem *)__htab_map_lookup_elem(map, key);
	return l ? per_cpu_ptr((char __percpu *)htab_elem_get_ptr(to_htab(map), l), cpu) : nullptr;
}

static struct bpf_insn call_kernel_func(const void *fn)
{
	// A call instruction holds a 32-bit distance from __bpf_call_base rather than an address, so
	// the function has to lie within 2 GB of it.
	return bpf_insn_make(BPF_JMP | BPF_CALL, 0, 0, 0, (s32)((const u8 *)fn - (const u8 *)__bpf_call_base));
}

/* R0 = __htab_map_lookup_elem(R1, R2), then the value area's address. */
static int htab_map_gen_lookup(struct bpf_map *map, struct bpf_insn *insn_buf)
{
	// The jump skips the addition when nothing was found. Without it a null result would become a
	// small non-null address, and the program's null check would pass.
	struct bpf_insn *insn = insn_buf;

	*insn++ = call_kernel_func((const void *)__htab_map_lookup_elem);
	*insn++ = bpf_insn_make(BPF_JMP | BPF_JEQ | BPF_K, BPF_REG_0, 0, 1, 0);
	*insn++ = bpf_alu64_imm(BPF_ADD, BPF_REG_0, (s32)(offsetof(struct htab_elem, key) + key_area(map)));
	return (int)(insn - insn_buf);
}

/* The same, then this processor's copy of the value. */
static int htab_percpu_map_gen_lookup(struct bpf_map *map, struct bpf_insn *insn_buf)
{
	struct bpf_insn *insn = insn_buf;

	// The last move needs the JIT to turn a per-CPU address into this processor's. Where it
	// cannot, the error leaves the lookup to be made by other means.
	if (!bpf_jit_supports_percpu_insn())
		return -EOPNOTSUPP;
	*insn++ = call_kernel_func((const void *)__htab_map_lookup_elem);
	*insn++ = bpf_insn_make(BPF_JMP | BPF_JEQ | BPF_K, BPF_REG_0, 0, 3, 0);
	*insn++ = bpf_alu64_imm(BPF_ADD, BPF_REG_0, (s32)(offsetof(struct htab_elem, key) + key_area(map)));
	*insn++ = bpf_ldx_mem(BPF_DW, BPF_REG_0, BPF_REG_0, 0);
	*insn++ = bpf_alu64_reg(BPF_MOV, BPF_REG_0, BPF_REG_0, BPF_ADDR_PERCPU);
	// Five instructions: the call, the jump over the other three on a miss, the addition, the load
	// of the per-CPU pointer, and the move that resolves it.
	return (int)(insn - insn_buf);
}

/* ---- elements ---- */

/* Gives a removed element back. Preallocated ones return to the pool at
 * once (readers cope with reuse); on-demand ones after a grace period. */
static void htab_elem_free_rcu(struct rcu_head *head)
{
	struct htab_elem *l = container_of(head, struct htab_elem, rcu);
	// free_htab_elem left the map's address in this word. The map must therefore outlive the
	// callback, which is why htab_map_free waits for pending callbacks before it takes anything
	// down.
	struct bpf_htab *htab = *(struct bpf_htab **)&l->batch_flink;

	if (htab_is_percpu(htab))
		free_percpu(htab_elem_get_ptr(htab, l));
	kfree(l);
}

// Releases what special fields in the value hold, such as timers, in every processor's copy for
// per-CPU maps. A map without a record of such fields has nothing to release. The element's memory
// is left alone.
static void free_special_fields(struct bpf_htab *htab, struct htab_elem *l)
{
	if (IS_ERR_OR_NULL(htab->map.record))
		return;
	if (htab_is_percpu(htab)) {
		void __percpu *pptr = htab_elem_get_ptr(htab, l);
		unsigned int cpu;

		for_each_possible_cpu(cpu)
			bpf_obj_free_fields(htab->map.record, per_cpu_ptr((char __percpu *)pptr, cpu));
	} else {
		bpf_obj_free_fields(htab->map.record, elem_value(htab, l));
	}
}

/* The inner map a hash of maps element holds. */
static void *fd_htab_map_get_ptr(const struct bpf_map *map, struct htab_elem *l)
{
	// Read once, as a writer may be replacing the pointer while lookups run without the lock. The
	// pointer fills the value area of 8 bytes although the map's value size is 4.
	return READ_ONCE(*(void **)elem_value(to_htab(map), l));
}

// Gives back an element that the caller has already unlinked, for all maps but LRU ones. What the
// value holds is released first, because a preallocated element may be handed to another writer
// the moment it is on the free list.
static void free_htab_elem(struct bpf_htab *htab, struct htab_elem *l)
{
	if (htab->map.map_type == BPF_MAP_TYPE_HASH_OF_MAPS)
		htab->map.ops->map_fd_put_ptr(&htab->map, fd_htab_map_get_ptr(&htab->map, l), true);
	free_special_fields(htab, l);
	bpf_map_dec_elem_count(&htab->map);
	if (htab_is_prealloc(htab)) {
		pcpu_freelist_push(&htab->freelist, &l->fnode);
		return;
	}
	// Lowered at once and not in the callback, so a deleted element makes room for a new key
	// before its memory is returned.
	dec_elem_count(htab);
	/* The chain link stays readable until the grace period ends; the
	 * map is noted in the free-list word, unused by on-demand maps. */
	*(struct bpf_htab **)&l->batch_flink = htab;
	call_rcu(&l->rcu, htab_elem_free_rcu);
}

/* Every processor's copy from a system-call buffer (onallcpus), or the
 * current processor's from a program's value. */
static void pcpu_copy_value(struct bpf_htab *htab, void __percpu *pptr, const void *value, bool onallcpus)
{
	// A program updates the copy of its own processor only; the others keep their values. The
	// system call supplies one chunk per possible processor, each rounded up to 8 bytes: with
	// 12-byte values the chunks start at 0, 16, 32 and so on.
	if (!onallcpus) {
		void *ptr = this_cpu_ptr((char __percpu *)pptr);

		copy_map_value(&htab->map, ptr, value);
		bpf_obj_free_fields(htab->map.record, ptr);
	} else {
		u32 size = round_up((u32)htab->map.value_size, 8u);
		unsigned int cpu;
		int off = 0;

		for_each_possible_cpu(cpu) {
			void *ptr = per_cpu_ptr((char __percpu *)pptr, cpu);

			copy_map_value(&htab->map, ptr, (const char *)value + off);
			bpf_obj_free_fields(htab->map.record, ptr);
			off += (int)size;
		}
	}
}

/* A new element's copies: the value in the current processor's (or each
 * processor's own chunk), every other one zeroed. */
static void pcpu_init_value(struct bpf_htab *htab, void __percpu *pptr, const void *value, bool onallcpus)
{
	if (onallcpus) {
		pcpu_copy_value(htab, pptr, value, true);
		return;
	}
	unsigned int current_cpu = raw_smp_processor_id(), cpu;

	for_each_possible_cpu(cpu) {
		void *ptr = per_cpu_ptr((char __percpu *)pptr, cpu);

		// The other copies are cleared since a recycled element still has the values of the key it
		// held before, which would otherwise show up under the new key on those processors.
		if (cpu == current_cpu)
			copy_map_value(&htab->map, ptr, value);
		else
			memset(ptr, 0, htab->map.value_size);
	}
}

/* A new element for key and value, or an error pointer: -E2BIG when the
 * map is full, -ENOMEM. Caller holds the bucket's lock. */
static struct htab_elem *alloc_htab_elem(struct bpf_htab *htab, void *key, void *value, u32 key_size, u32 hash,
					 bool percpu, bool onallcpus, struct htab_elem *old_elem)
{
	u32 size = (u32)htab->map.value_size;
	bool prealloc = htab_is_prealloc(htab);
	struct htab_elem *l_new;
	void __percpu *pptr;

	if (prealloc) {
		if (old_elem) {
			/* A replacement swaps with this processor's spare. */
			struct htab_elem **pl_new = this_cpu_ptr(htab->extra_elems);

			// Nothing after this exchange can fail for a replacement, and that must stay so: the
			// old element is already recorded as the spare while still linked, and the caller
			// unlinks it only after success. Neither pool nor counts change, as one element takes
			// the other's place.
			l_new = *pl_new;
			*pl_new = old_elem;
		} else {
			l_new = pop_free_elem(htab);
			if (!l_new)
				return (struct htab_elem *)ERR_PTR(-E2BIG);
			bpf_map_inc_elem_count(&htab->map);
		}
	} else {
		if (is_map_full(htab) && !old_elem)
			/* A replacement may go past max_entries for a moment. */
			return (struct htab_elem *)ERR_PTR(-E2BIG);
		// Counted before the allocation and taken back if it fails, so that the count never lags
		// behind elements that exist.
		inc_elem_count(htab);
		l_new = (struct htab_elem *)bpf_map_kmalloc_node(&htab->map, htab->elem_size, GFP_NOWAIT | __GFP_NOWARN,
								 htab->map.numa_node);
		if (!l_new) {
			dec_elem_count(htab);
			return (struct htab_elem *)ERR_PTR(-ENOMEM);
		}
		bpf_map_inc_elem_count(&htab->map);
	}

	memcpy(l_new->key, key, key_size);
	if (percpu) {
		if (prealloc) {
			// A preallocated element keeps the copies it was given at creation, so only their
			// contents are set below.
			pptr = htab_elem_get_ptr(htab, l_new);
		} else {
			pptr = bpf_map_alloc_percpu(&htab->map, round_up(size, 8u), 8, GFP_NOWAIT | __GFP_NOWARN);
			if (!pptr) {
				bpf_map_dec_elem_count(&htab->map);
				dec_elem_count(htab);
				kfree(l_new);
				return (struct htab_elem *)ERR_PTR(-ENOMEM);
			}
			htab_elem_set_ptr(htab, l_new, pptr);
		}
		pcpu_init_value(htab, pptr, value, onallcpus);
	} else if (htab->map.map_type == BPF_MAP_TYPE_HASH_OF_MAPS) {
		// The value passed in is the inner map's pointer, put there by
		// bpf_fd_htab_map_update_elem, so 8 bytes are copied and not the map's value size of 4.
		// The value area was rounded up to 8 and has room for it.
		memcpy(elem_value(htab, l_new), value, sizeof(void *));
	} else {
		copy_map_value(&htab->map, elem_value(htab, l_new), value);
	}
	// Together with the key this completes the element. It must be set before the caller links the
	// element, as walks compare the hash first.
	l_new->hash = hash;
	return l_new;
}

/* A writer's start: the key's bucket locked and its element (or NULL) in
 * op; 0, or -EBUSY on re-entry. */
struct bucket_op {
	struct bucket *b;
	u32 hash;
	unsigned long flags;
	struct htab_elem *l;
};

// Hashes the key before taking the lock, to keep the locked part short. On success the caller must
// end with unlock_op, whether or not an element was found; on -EBUSY nothing is held and op->l is
// not set.
static int lock_and_find(struct bpf_htab *htab, const void *key, struct bucket_op *op)
{
	u32 key_size = htab->map.key_size;
	int ret;

	op->hash = htab_map_hash(key, key_size, htab->hashrnd);
	op->b = __select_bucket(htab, op->hash);
	ret = htab_lock_bucket(htab, op->b, op->hash, &op->flags);
	if (ret)
		return ret;
	op->l = lookup_elem_raw(&op->b->head, op->hash, key, key_size);
	return 0;
}

static void unlock_op(struct bpf_htab *htab, const struct bucket_op *op)
{
	htab_unlock_bucket(htab, op->b, op->hash, op->flags);
}

/* Every processor's copy into value, at a stride of the value size
 * rounded up to a multiple of 8 bytes. */
static void percpu_copy_out(struct bpf_htab *htab, struct htab_elem *l, void *value)
{
	u32 size = round_up((u32)htab->map.value_size, 8u);
	void __percpu *pptr = htab_elem_get_ptr(htab, l);
	unsigned int cpu;
	int off = 0;

	for_each_possible_cpu(cpu) {
		copy_map_value(&htab->map, (char *)value + off, per_cpu_ptr((char __percpu *)pptr, cpu));
		off += (int)size;
	}
}

// BPF_F_LOCK is masked out, leaving the choice of insert only, replace only or either. Without a
// lock the answer can be out of date at once, so htab_map_update_elem asks again under the bucket
// lock.
static int check_flags(struct htab_elem *l_old, u64 map_flags)
{
	if (l_old && (map_flags & ~BPF_F_LOCK) == BPF_NOEXIST)
		return -EEXIST;
	if (!l_old && (map_flags & ~BPF_F_LOCK) == BPF_EXIST)
		return -ENOENT;
	return 0;
}

// Inserts a key or replaces its element by a new one, so a reader sees the old value or the new
// one, never a mixture. With BPF_F_LOCK an existing element is instead written in place under the
// spin lock inside its value, and a new one is made only when the key is absent.
static long htab_map_update_elem(struct bpf_map *map, void *key, void *value, u64 map_flags)
{
	struct bpf_htab *htab = to_htab(map);
	struct htab_elem *l_new;
	void *old_map_ptr = nullptr;
	struct bucket_op op;
	int ret;

	// With the lock bit masked out, the values left are 0 (either), 1 (insert only) and 2 (replace
	// only); 3 and above are refused.
	if (unlikely((map_flags & ~BPF_F_LOCK) > BPF_EXIST))
		return -EINVAL;
	if (unlikely(map_flags & BPF_F_LOCK)) {
		u32 hash = htab_map_hash(key, map->key_size, htab->hashrnd);
		struct htab_elem *l_old;

		// The flag needs a spin lock inside the value; without one there is nothing to write
		// under.
		if (!btf_record_has_field(map->record, BPF_SPIN_LOCK))
			return -EINVAL;
		/* An existing element takes the value under its own lock,
		 * without the bucket's. */
		l_old = lookup_nulls_elem_raw(select_bucket(htab, hash), hash, key, map->key_size, htab->n_buckets);
		ret = check_flags(l_old, map_flags);
		if (ret)
			return ret;
		if (l_old) {
			copy_map_value_locked(map, elem_value(htab, l_old), value, false);
			return 0;
		}
	}
	ret = lock_and_find(htab, key, &op);
	if (ret)
		return ret;
	ret = check_flags(op.l, map_flags);
	if (ret)
		goto err;
	/* Inserted by another writer since the search without the lock. */
	if (op.l && (map_flags & BPF_F_LOCK)) {
		copy_map_value_locked(map, elem_value(htab, op.l), value, false);
		// Despite the label this is the successful end: ret is 0 from check_flags, and the element
		// was updated in place, so nothing is linked or freed.
		goto err;
	}
	l_new = alloc_htab_elem(htab, key, value, map->key_size, op.hash, false, false, op.l);
	if (IS_ERR(l_new)) {
		ret = (int)PTR_ERR(l_new);
		goto err;
	}
	/* The new element goes in first, so that a reader sees one of the
	 * two values, never neither. */
	hlist_nulls_add_head_rcu(&l_new->hash_node, &op.b->head);
	if (op.l) {
		// Unlinking leaves the element's own next link as it was, so a reader standing on it still
		// reaches the rest of the chain.
		hlist_nulls_del_rcu(&op.l->hash_node);
		/* A preallocated element replaced becomes this processor's
		 * spare: its inner map is taken out here and released once
		 * the bucket is unlocked. */
		if (htab_is_prealloc(htab)) {
			free_special_fields(htab, op.l);
			if (map->map_type == BPF_MAP_TYPE_HASH_OF_MAPS)
				old_map_ptr = fd_htab_map_get_ptr(map, op.l);
		}
	}
	// From here the old element of a preallocated map is this processor's spare and may be reused
	// at any time, so it must not be touched again; that is why its inner map was saved
	// beforehand. An on-demand one still belongs to this call.
	unlock_op(htab, &op);
	if (old_map_ptr)
		map->ops->map_fd_put_ptr(map, old_map_ptr, true);
	if (op.l && !htab_is_prealloc(htab))
		free_htab_elem(htab, op.l);
	return 0;
err:
	unlock_op(htab, &op);
	return ret;
}

extern "C" long __htab_percpu_map_update_elem(struct bpf_map *map, void *key, void *value, u64 map_flags,
					      bool onallcpus)
{
	struct bpf_htab *htab = to_htab(map);
	struct htab_elem *l_new;
	struct bucket_op op;
	int ret;

	if (unlikely(map_flags > BPF_EXIST))
		return -EINVAL;
	ret = lock_and_find(htab, key, &op);
	if (ret)
		return ret;
	ret = check_flags(op.l, map_flags);
	if (ret)
		goto out;
	if (op.l) {
		// An existing key keeps its element and has its copies overwritten, so no spare is needed
		// and pointers from earlier lookups see the new value.
		pcpu_copy_value(htab, htab_elem_get_ptr(htab, op.l), value, onallcpus);
	} else {
		l_new = alloc_htab_elem(htab, key, value, map->key_size, op.hash, true, onallcpus, nullptr);
		if (IS_ERR(l_new)) {
			ret = (int)PTR_ERR(l_new);
			goto out;
		}
		hlist_nulls_add_head_rcu(&l_new->hash_node, &op.b->head);
	}
out:
	unlock_op(htab, &op);
	return ret;
}

static long htab_percpu_map_update_elem(struct bpf_map *map, void *key, void *value, u64 map_flags)
{
	return __htab_percpu_map_update_elem(map, key, value, map_flags, false);
}

/* Unlinks key's element and gives it back, outside the bucket lock. */
static long htab_delete(struct bpf_map *map, void *key, bool lru)
{
	struct bpf_htab *htab = to_htab(map);
	struct bucket_op op;
	int ret;

	ret = lock_and_find(htab, key, &op);
	if (ret)
		return ret;
	if (op.l)
		hlist_nulls_del_rcu(&op.l->hash_node);
	unlock_op(htab, &op);
	if (!op.l)
		return -ENOENT;
	if (lru)
		htab_lru_push_free(htab, op.l);
	else
		free_htab_elem(htab, op.l);
	return 0;
}

static long htab_map_delete_elem(struct bpf_map *map, void *key) { return htab_delete(map, key, false); }

/* Copies the element's value (every processor's copy for per-CPU maps)
 * and deletes it. */
static int __htab_map_lookup_and_delete_elem(struct bpf_map *map, void *key, void *value, bool is_lru_map,
					     bool is_percpu, u64 flags)
{
	struct bpf_htab *htab = to_htab(map);
	struct bucket_op op;
	int ret;

	if ((flags & ~BPF_F_LOCK) || ((flags & BPF_F_LOCK) && !btf_record_has_field(map->record, BPF_SPIN_LOCK)))
		return -EINVAL;
	// Copying and unlinking happen under one hold of the bucket lock, so no other update or delete
	// of the key can come between them.
	ret = lock_and_find(htab, key, &op);
	if (ret)
		return ret;
	if (!op.l) {
		ret = -ENOENT;
		goto out;
	}
	if (is_percpu)
		percpu_copy_out(htab, op.l, value);
	else if (flags & BPF_F_LOCK)
		copy_map_value_locked(map, value, elem_value(htab, op.l), true);
	else
		copy_map_value(map, value, elem_value(htab, op.l));
	hlist_nulls_del_rcu(&op.l->hash_node);
	if (is_lru_map) {
		/* The LRU's locks come before bucket locks. */
		unlock_op(htab, &op);
		htab_lru_push_free(htab, op.l);
		return 0;
	}
	free_htab_elem(htab, op.l);
out:
	unlock_op(htab, &op);
	return ret;
}

static int htab_map_lookup_and_delete_elem(struct bpf_map *map, void *key, void *value, u64 flags)
{
	return __htab_map_lookup_and_delete_elem(map, key, value, false, false, flags);
}

static int htab_percpu_map_lookup_and_delete_elem(struct bpf_map *map, void *key, void *value, u64 flags)
{
	return __htab_map_lookup_and_delete_elem(map, key, value, false, true, flags);
}

static int htab_lru_map_lookup_and_delete_elem(struct bpf_map *map, void *key, void *value, u64 flags)
{
	return __htab_map_lookup_and_delete_elem(map, key, value, true, false, flags);
}

static int htab_lru_percpu_map_lookup_and_delete_elem(struct bpf_map *map, void *key, void *value, u64 flags)
{
	return __htab_map_lookup_and_delete_elem(map, key, value, true, true, flags);
}

/* The elements of a chain, read without its lock. */
static u32 bucket_size(struct hlist_nulls_head *head)
{
	struct hlist_nulls_node *n;
	u32 count = 0;

	for (n = rcu_dereference_raw(head->first); !is_a_nulls(n); n = rcu_dereference_raw(n->next))
		count++;
	return count;
}

/* Whole buckets from the one in in_batch on, while they fit in count:
 * their keys and values copied out (and the elements deleted when asked),
 * the next bucket in out_batch. -ENOENT when the walk is complete, -ENOSPC
 * when the first bucket does not fit. */
static int __htab_map_lookup_and_delete_batch(struct bpf_map *map, const union bpf_attr *attr,
					      union bpf_attr __user *uattr, bool do_delete, bool is_lru_map,
					      bool is_percpu)
{
	struct bpf_htab *htab = to_htab(map);
	u32 bucket_cnt, total, key_size, value_size;
	void *keys = nullptr, *values = nullptr, *dst_key, *dst_val;
	void __user *uvalues = (void __user *)(unsigned long)attr->batch.values;
	void __user *ukeys = (void __user *)(unsigned long)attr->batch.keys;
	void __user *ubatch = (void __user *)(unsigned long)attr->batch.in_batch;
	u32 batch, max_count, size, bucket_size_cap = 5;
	struct htab_elem *node_to_free = nullptr;
	struct hlist_nulls_node *n;
	struct htab_elem *l;
	struct bucket *b;
	unsigned long flags = 0;
	bool locked = false;
	int ret = 0;

	/* No value has a spin lock to copy under yet. */
	if (attr->batch.elem_flags || attr->batch.flags)
		return -EINVAL;
	max_count = attr->batch.count;
	if (!max_count)
		return 0;
	// The user's count is cleared first, so that an early error reports no elements; the real
	// total is written at the end.
	if (put_user(0, &uattr->batch.count))
		return -EFAULT;
	batch = 0;
	if (ubatch && copy_from_user(&batch, ubatch, sizeof(batch)))
		return -EFAULT;
	// A finished walk hands back n_buckets as its next bucket, so calling again with it ends here
	// with -ENOENT.
	if (batch >= htab->n_buckets)
		return -ENOENT;

	key_size = map->key_size;
	value_size = map->value_size;
	size = round_up(value_size, 8u);
	// A per-CPU value takes one rounded chunk per possible processor in the user's buffer: 12
	// bytes on 4 processors make 4 x 16 = 64.
	if (is_percpu)
		value_size = size * num_possible_cpus();
	total = 0;

alloc:
	// Starts with room for 5 elements, enough for most chains, and comes back here with the exact
	// length of a longer one. Nothing can be allocated under the bucket lock, so the lock is
	// dropped first and the bucket is counted anew afterwards.
	keys = kvmalloc_array(bucket_size_cap, key_size, GFP_USER | __GFP_NOWARN);
	values = kvmalloc_array(bucket_size_cap, value_size, GFP_USER | __GFP_NOWARN);
	if (!keys || !values) {
		ret = -ENOMEM;
		goto after_loop;
	}

again:
	// Keeps tracing programs from running on this processor while a bucket is locked, where their
	// own map operations could be turned away with -EBUSY. It must be undone on each way out,
	// before user memory is touched.
	bpf_disable_instrumentation();
	rcu_read_lock();
again_nocopy:
	dst_key = keys;
	dst_val = values;
	b = &htab->buckets[batch];
	bucket_cnt = bucket_size(&b->head);
	if (bucket_cnt) {
		// The bucket index is passed for the hash: both select the same depth counter, and the
		// unlock below uses the index as well.
		ret = htab_lock_bucket(htab, b, batch, &flags);
		if (ret) {
			rcu_read_unlock();
			bpf_enable_instrumentation();
			goto after_loop;
		}
		locked = true;
		/* The count under the lock is the one copied. */
		bucket_cnt = 0;
		hlist_nulls_for_each_entry(l, n, &b->head, hash_node)
			bucket_cnt++;
	}
	// Buckets are never split, since a later call can resume only at a bucket's start. With a
	// count of 10 and 8 already copied, a bucket of 3 ends the call with 8 elements and success,
	// and out_batch names that bucket. As the first bucket with a count of 2 it gives -ENOSPC, and
	// the caller must offer more room.
	if (bucket_cnt > max_count - total) {
		if (total == 0)
			ret = -ENOSPC;
		if (locked)
			htab_unlock_bucket(htab, b, batch, flags);
		rcu_read_unlock();
		bpf_enable_instrumentation();
		goto after_loop;
	}
	if (bucket_cnt > bucket_size_cap) {
		bucket_size_cap = bucket_cnt;
		if (locked)
			htab_unlock_bucket(htab, b, batch, flags);
		locked = false;
		rcu_read_unlock();
		bpf_enable_instrumentation();
		kvfree(keys);
		kvfree(values);
		goto alloc;
	}
	// The bucket was empty when counted, so it was never locked and there is nothing to copy or
	// unlock.
	if (!locked)
		goto next_batch;

	hlist_nulls_for_each_entry(l, n, &b->head, hash_node) {
		memcpy(dst_key, l->key, key_size);
		if (is_percpu)
			percpu_copy_out(htab, l, dst_val);
		else if (map->map_type == BPF_MAP_TYPE_HASH_OF_MAPS)
			*(u32 *)dst_val = map->ops->map_fd_sys_lookup_elem(fd_htab_map_get_ptr(map, l));
		else
			copy_map_value(map, dst_val, elem_value(htab, l));
		if (do_delete) {
			// Allowed during the walk, as the element's next link survives both the unlinking and
			// batch_flink, which shares another word of the union.
			hlist_nulls_del_rcu(&l->hash_node);
			l->batch_flink = node_to_free;
			node_to_free = l;
		}
		dst_key = (char *)dst_key + key_size;
		dst_val = (char *)dst_val + value_size;
	}
	htab_unlock_bucket(htab, b, batch, flags);
	locked = false;
	// Given back after the unlock because the LRU may not be entered under a bucket lock. The link
	// is read before the element is freed, as freeing reuses that word.
	while (node_to_free) {
		l = node_to_free;
		node_to_free = node_to_free->batch_flink;
		if (is_lru_map)
			htab_lru_push_free(htab, l);
		else
			free_htab_elem(htab, l);
	}

next_batch:
	/* An empty bucket is passed over without leaving the section. */
	if (!bucket_cnt && batch + 1 < htab->n_buckets) {
		batch++;
		goto again_nocopy;
	}
	rcu_read_unlock();
	bpf_enable_instrumentation();
	// User memory may fault and sleep, so the copy waits until the lock, the RCU section and the
	// instrumentation guard are gone. Offsets count whole elements already delivered: with 8 done
	// and 4-byte keys, the next key goes to byte 32.
	if (bucket_cnt && (copy_to_user((char __user *)ukeys + (u64)total * key_size, keys, (u64)key_size * bucket_cnt) ||
			   copy_to_user((char __user *)uvalues + (u64)total * value_size, values,
					(u64)value_size * bucket_cnt))) {
		ret = -EFAULT;
		goto after_loop;
	}
	total += bucket_cnt;
	batch++;
	if (batch >= htab->n_buckets) {
		ret = -ENOENT;
		goto after_loop;
	}
	goto again;

after_loop:
	// After a fault the user's count stays at the 0 written at the start. On other ends, errors
	// included, the next bucket and the number of elements delivered are stored, so the caller can
	// go on from there.
	if (ret == -EFAULT)
		goto out;
	ubatch = (void __user *)(unsigned long)attr->batch.out_batch;
	if (copy_to_user(ubatch, &batch, sizeof(batch)) || put_user(total, &uattr->batch.count))
		ret = -EFAULT;
out:
	kvfree(keys);
	kvfree(values);
	return ret;
}

static int htab_map_lookup_batch(struct bpf_map *map, const union bpf_attr *attr, union bpf_attr __user *uattr)
{
	return __htab_map_lookup_and_delete_batch(map, attr, uattr, false, false, false);
}

static int htab_map_lookup_and_delete_batch(struct bpf_map *map, const union bpf_attr *attr,
					    union bpf_attr __user *uattr)
{
	return __htab_map_lookup_and_delete_batch(map, attr, uattr, true, false, false);
}

static int htab_percpu_map_lookup_batch(struct bpf_map *map, const union bpf_attr *attr,
					union bpf_attr __user *uattr)
{
	return __htab_map_lookup_and_delete_batch(map, attr, uattr, false, false, true);
}

static int htab_percpu_map_lookup_and_delete_batch(struct bpf_map *map, const union bpf_attr *attr,
						   union bpf_attr __user *uattr)
{
	return __htab_map_lookup_and_delete_batch(map, attr, uattr, true, false, true);
}

static int htab_lru_map_lookup_batch(struct bpf_map *map, const union bpf_attr *attr, union bpf_attr __user *uattr)
{
	return __htab_map_lookup_and_delete_batch(map, attr, uattr, false, true, false);
}

static int htab_lru_map_lookup_and_delete_batch(struct bpf_map *map, const union bpf_attr *attr,
						union bpf_attr __user *uattr)
{
	return __htab_map_lookup_and_delete_batch(map, attr, uattr, true, true, false);
}

static int htab_lru_percpu_map_lookup_batch(struct bpf_map *map, const union bpf_attr *attr,
					    union bpf_attr __user *uattr)
{
	return __htab_map_lookup_and_delete_batch(map, attr, uattr, false, true, true);
}

static int htab_lru_percpu_map_lookup_and_delete_batch(struct bpf_map *map, const union bpf_attr *attr,
						       union bpf_attr __user *uattr)
{
	return __htab_map_lookup_and_delete_batch(map, attr, uattr, true, true, true);
}

/* Calls callback_fn(map, key, value, ctx, 0) on each element, bucket by
 * bucket, until it returns non-zero: the number of calls. The next link is
 * read first, so the callback may delete the element it is given. */
extern "C" long bpf_for_each_hash_elem(struct bpf_map *map, void *callback_fn, void *callback_ctx, u64 flags)
{
	u64 (*callback)(u64, u64, u64, u64, u64) = (u64(*)(u64, u64, u64, u64, u64))callback_fn;
	struct bpf_htab *htab = to_htab(map);
	bool is_percpu = htab_is_percpu(htab);
	long num_elems = 0;

	if (flags)
		return -EINVAL;
	// Keeps the walk on one processor, so that all callbacks are shown the copies of the same one.
	if (is_percpu)
		migrate_disable();
	for (u32 i = 0; i < htab->n_buckets; i++) {
		struct hlist_nulls_node *n, *next;
		bool stop = false;

		// One read section per bucket, so that a large table does not hold up grace periods for
		// the whole walk.
		rcu_read_lock();
		for (n = rcu_dereference_raw(htab->buckets[i].head.first); !is_a_nulls(n); n = next) {
			struct htab_elem *elem = hlist_nulls_entry(n, struct htab_elem, hash_node);
			void *val;

			next = rcu_dereference_raw(n->next);
			if (is_percpu)
				val = this_cpu_ptr((char __percpu *)htab_elem_get_ptr(htab, elem));
			else
				val = elem_value(htab, elem);
			// Counted before the call, so the element on which the callback stops is included in
			// the result.
			num_elems++;
			if (callback((u64)(unsigned long)map, (u64)(unsigned long)elem->key, (u64)(unsigned long)val,
				     (u64)(unsigned long)callback_ctx, 0)) {
				stop = true;
				break;
			}
		}
		rcu_read_unlock();
		if (stop)
			break;
	}
	if (is_percpu)
		migrate_enable();
	return num_elems;
}

// Steps through the keys in chain order, bucket by bucket, without a lock. A null key asks for the
// first one, and so in effect does a key no longer in the map: if the key of the last step was
// deleted meanwhile, the walk starts over and may return keys already seen.
static int htab_map_get_next_key(struct bpf_map *map, void *key, void *next_key)
{
	struct bpf_htab *htab = to_htab(map);
	struct htab_elem *l, *next_l;
	struct hlist_nulls_head *head;
	u32 hash, key_size = map->key_size;
	int i = 0;

	if (!key)
		goto find_first_elem;
	hash = htab_map_hash(key, key_size, htab->hashrnd);
	head = select_bucket(htab, hash);
	l = lookup_nulls_elem_raw(head, hash, key, key_size, htab->n_buckets);
	if (!l)
		goto find_first_elem;
	{
		struct hlist_nulls_node *n = rcu_dereference_raw(l->hash_node.next);

		if (!is_a_nulls(n)) {
			next_l = hlist_nulls_entry(n, struct htab_elem, hash_node);
			memcpy(next_key, next_l->key, key_size);
			return 0;
		}
	}
	// The key was the last of its chain, so the search goes on with the bucket after it: for
	// bucket 13 of 16 it starts at 14, and after bucket 15 it ends with -ENOENT.
	i = (int)(hash & (htab->n_buckets - 1)) + 1;
find_first_elem:
	for (; i < (int)htab->n_buckets; i++) {
		struct hlist_nulls_node *n = rcu_dereference_raw(htab->buckets[i].head.first);

		if (!is_a_nulls(n)) {
			next_l = hlist_nulls_entry(n, struct htab_elem, hash_node);
			memcpy(next_key, next_l->key, key_size);
			return 0;
		}
	}
	return -ENOENT;
}

/* ---- LRU maps ---- */

/* Unlinks the element of node when its bucket can be locked on this
 * processor: the LRU's request to give up an element. */
static bool htab_lru_map_delete_node(void *arg, struct bpf_lru_node *node)
{
	struct bpf_htab *htab = (struct bpf_htab *)arg;
	struct htab_elem *l = container_of(node, struct htab_elem, lru_node), *cur;
	struct hlist_nulls_node *n;
	unsigned long flags;
	struct bucket *b;
	bool found = false;

	b = __select_bucket(htab, l->hash);
	// The LRU may be asking from inside an operation on the same processor that already holds a
	// bucket of this counter. Refusing makes it look for another element instead of deadlocking.
	if (htab_lock_bucket(htab, b, l->hash, &flags))
		return false;
	hlist_nulls_for_each_entry(cur, n, &b->head, hash_node) {
		// Compares addresses, not keys: the LRU wants this very element. It may not be on the
		// chain, having been taken but not linked yet, or unlinked by a delete that has not given
		// it back; then false tells the LRU to leave it alone.
		if (cur == l) {
			hlist_nulls_del_rcu(&l->hash_node);
			free_special_fields(htab, l);
			bpf_map_dec_elem_count(&htab->map);
			found = true;
			break;
		}
	}
	htab_unlock_bucket(htab, b, l->hash, flags);
	return found;
}

/* A free element for key, evicting one if need be; NULL when none can be
 * had. Taken before any bucket lock, as evicting locks buckets. */
static struct htab_elem *prealloc_lru_pop(struct bpf_htab *htab, void *key, u32 hash)
{
	// No line here stores the element's hash: it is handed to the LRU, which learnt at creation
	// where the hash lies beside its node.
	struct bpf_lru_node *node = bpf_lru_pop_free(&htab->lru, hash);
	struct htab_elem *l;

	if (!node)
		return nullptr;
	bpf_map_inc_elem_count(&htab->map);
	l = container_of(node, struct htab_elem, lru_node);
	memcpy(l->key, key, htab->map.key_size);
	return l;
}

// For elements that held a value. Must be called without a bucket lock, and only after the element
// has been unlinked or if it never was linked.
static void htab_lru_push_free(struct bpf_htab *htab, struct htab_elem *elem)
{
	free_special_fields(htab, elem);
	bpf_map_dec_elem_count(&htab->map);
	bpf_lru_push_free(&htab->lru, &elem->lru_node);
}

/* An element taken but never linked goes back as it is. */
static void htab_lru_push_unused(struct bpf_htab *htab, struct htab_elem *elem)
{
	bpf_map_dec_elem_count(&htab->map);
	bpf_lru_push_free(&htab->lru, &elem->lru_node);
}

// Takes a new element even when the key exists, because the old one is replaced rather than
// overwritten. The value is filled in before the bucket is locked, so the locked part only checks
// the flags and changes links.
static long htab_lru_map_update_elem(struct bpf_map *map, void *key, void *value, u64 map_flags)
{
	struct bpf_htab *htab = to_htab(map);
	struct htab_elem *l_new;
	struct bucket_op op;
	u32 hash;
	int ret;

	if (unlikely(map_flags > BPF_EXIST))
		return -EINVAL;
	hash = htab_map_hash(key, map->key_size, htab->hashrnd);
	l_new = prealloc_lru_pop(htab, key, hash);
	if (!l_new)
		return -ENOMEM;
	copy_map_value(map, elem_value(htab, l_new), value);
	ret = lock_and_find(htab, key, &op);
	if (ret)
		goto err_unused;
	ret = check_flags(op.l, map_flags);
	if (ret) {
		unlock_op(htab, &op);
		goto err_unused;
	}
	hlist_nulls_add_head_rcu(&l_new->hash_node, &op.b->head);
	if (op.l) {
		// A replaced key counts as used, so its new element is marked; a key that is new to the
		// map starts unmarked and has to be looked up first.
		bpf_lru_node_set_ref(&l_new->lru_node);
		hlist_nulls_del_rcu(&op.l->hash_node);
	}
	unlock_op(htab, &op);
	if (op.l)
		htab_lru_push_free(htab, op.l);
	return 0;
err_unused:
	htab_lru_push_free(htab, l_new);
	return ret;
}

static long __htab_lru_percpu_map_update_elem(struct bpf_map *map, void *key, void *value, u64 map_flags,
					      bool onallcpus)
{
	struct bpf_htab *htab = to_htab(map);
	struct htab_elem *l_new = nullptr;
	struct bucket_op op;
	int ret;

	if (unlikely(map_flags > BPF_EXIST))
		return -EINVAL;
	/* An existing key is updated in place: it needs no element. */
	if (map_flags != BPF_EXIST) {
		// The element has to be taken before it is known whether the key exists, since that takes
		// the bucket lock. If the key turns out to be there, the element goes back unused at the
		// end.
		l_new = prealloc_lru_pop(htab, key, htab_map_hash(key, map->key_size, htab->hashrnd));
		if (!l_new)
			return -ENOMEM;
	}
	ret = lock_and_find(htab, key, &op);
	if (ret)
		goto err_unused;
	ret = check_flags(op.l, map_flags);
	if (ret)
		goto err_unlock;
	if (op.l) {
		bpf_lru_node_set_ref(&op.l->lru_node);
		pcpu_copy_value(htab, htab_elem_get_ptr(htab, op.l), value, onallcpus);
	} else {
		// l_new cannot be null here: it is null only for BPF_EXIST, and then an absent key has
		// already left with -ENOENT from check_flags.
		pcpu_init_value(htab, htab_elem_get_ptr(htab, l_new), value, onallcpus);
		hlist_nulls_add_head_rcu(&l_new->hash_node, &op.b->head);
		// The element now belongs to the chain; clearing the pointer keeps the common exit from
		// giving it back.
		l_new = nullptr;
	}
err_unlock:
	unlock_op(htab, &op);
err_unused:
	if (l_new)
		htab_lru_push_unused(htab, l_new);
	return ret;
}

static long htab_lru_percpu_map_update_elem(struct bpf_map *map, void *key, void *value, u64 map_flags)
{
	return __htab_lru_percpu_map_update_elem(map, key, value, map_flags, false);
}

static long htab_lru_map_delete_elem(struct bpf_map *map, void *key) { return htab_delete(map, key, true); }

/* Program lookups mark what they find; the system call's do not. */
static void *htab_lru_map_lookup_elem(struct bpf_map *map, void *key)
{
	struct htab_elem *l = (struct htab_elem *)__htab_map_lookup_elem(map, key);

	if (!l)
		return nullptr;
	bpf_lru_node_set_ref(&l->lru_node);
	return elem_value(to_htab(map), l);
}

// A system call that reads through the whole map would otherwise mark every element as used and
// leave the LRU no sign of which ones programs need.
static void *htab_lru_map_lookup_elem_sys(struct bpf_map *map, void *key) { return htab_map_lookup_elem(map, key); }

static void *htab_lru_percpu_map_lookup_elem(struct bpf_map *map, void *key)
{
	struct htab_elem *l = (struct htab_elem *)__htab_map_lookup_elem(map, key);

	if (!l)
		return nullptr;
	bpf_lru_node_set_ref(&l->lru_node);
	return this_cpu_ptr((char __percpu *)htab_elem_get_ptr(to_htab(map), l));
}

static void *htab_lru_percpu_map_lookup_percpu_elem(struct bpf_map *map, void *key, u32 cpu)
{
	struct htab_elem *l;

	if (cpu >= nr_cpu_ids)
		return nullptr;
	l = (struct htab_elem *)__htab_map_lookup_elem(map, key);
	if (!l)
		return nullptr;
	bpf_lru_node_set_ref(&l->lru_node);
	return per_cpu_ptr((char __percpu *)htab_elem_get_ptr(to_htab(map), l), cpu);
}

/* The inlined lookup, marking the reference bit when it is clear. */
static int htab_lru_map_gen_lookup(struct bpf_map *map, struct bpf_insn *insn_buf)
{
	// Offset of the mark from the start of the element. The sequence has six instructions; the
	// first jump skips the last four on a miss, the second skips the store when the mark is
	// already set, so that frequent lookups do not keep writing to a shared cache line.
	const s16 ref_off = (s16)(offsetof(struct htab_elem, lru_node) + offsetof(struct bpf_lru_node, ref));
	struct bpf_insn *insn = insn_buf;

	*insn++ = call_kernel_func((const void *)__htab_map_lookup_elem);
	*insn++ = bpf_insn_make(BPF_JMP | BPF_JEQ | BPF_K, BPF_REG_0, 0, 4, 0);
	*insn++ = bpf_ldx_mem(BPF_B, BPF_REG_1, BPF_REG_0, ref_off);
	*insn++ = bpf_insn_make(BPF_JMP | BPF_JNE | BPF_K, BPF_REG_1, 0, 1, 0);
	*insn++ = bpf_insn_make(BPF_ST | BPF_MEM | BPF_B, BPF_REG_0, 0, ref_off, 1);
	*insn++ = bpf_alu64_imm(BPF_ADD, BPF_REG_0, (s32)(offsetof(struct htab_elem, key) + key_area(map)));
	return (int)(insn - insn_buf);
}

/* ---- the system call's per-CPU copies ---- */

extern "C" {

// Fills one chunk per possible processor, so value must have room for the rounded value size times
// their number. The copies are read while programs may be writing them.
int bpf_percpu_hash_copy(struct bpf_map *map, void *key, void *value)
{
	struct htab_elem *l;
	int ret = -ENOENT;

	rcu_read_lock();
	l = (struct htab_elem *)__htab_map_lookup_elem(map, key);
	if (l) {
		percpu_copy_out(to_htab(map), l, value);
		ret = 0;
	}
	rcu_read_unlock();
	return ret;
}

int bpf_percpu_hash_update(struct bpf_map *map, void *key, void *value, u64 map_flags)
{
	int ret;

	rcu_read_lock();
	if (htab_is_lru(to_htab(map)))
		ret = (int)__htab_lru_percpu_map_update_elem(map, key, value, map_flags, true);
	else
		ret = (int)__htab_percpu_map_update_elem(map, key, value, map_flags, true);
	rcu_read_unlock();
	return ret;
}

} // extern "C"

/* ---- usage and the end ---- */

static u64 htab_map_mem_usage(const struct bpf_map *map)
{
	const struct bpf_htab *htab = to_htab(map);
	u32 value_size = round_up((u32)map->value_size, 8u);
	u64 num_entries, usage = sizeof(struct bpf_htab);

	usage += sizeof(struct bucket) * (u64)htab->n_buckets;
	usage += sizeof(int) * num_possible_cpus() * HASHTAB_MAP_LOCK_COUNT;
	if (htab_is_prealloc(htab)) {
		num_entries = prealloc_count(htab);
		usage += (u64)htab->elem_size * num_entries;
		if (htab_is_percpu(htab))
			usage += (u64)value_size * num_possible_cpus() * num_entries;
		else if (!htab_is_lru(htab))
			usage += sizeof(struct htab_elem *) * num_possible_cpus();
	} else {
		struct bpf_htab *h = (struct bpf_htab *)htab;

		num_entries = h->use_percpu_counter ? (u64)percpu_counter_sum(&h->pcount) : (u64)atomic_read(&h->count);
		usage += (htab->elem_size + sizeof(void *)) * num_entries;
		if (htab_is_percpu(htab))
			usage += (u64)(value_size * num_possible_cpus() + 2 * sizeof(void *)) * num_entries;
	}
	return usage;
}

// Frees the linked elements of an on-demand map at once, without a grace period, as no reader is
// left when the map is destroyed. The next link is read before the element is freed.
static void delete_all_elements(struct bpf_htab *htab)
{
	for (u32 i = 0; i < htab->n_buckets; i++) {
		struct hlist_nulls_head *head = &htab->buckets[i].head;
		struct hlist_nulls_node *n = head->first;

		while (!is_a_nulls(n)) {
			struct htab_elem *l = hlist_nulls_entry(n, struct htab_elem, hash_node);

			n = n->next;
			hlist_nulls_del_rcu(&l->hash_node);
			free_special_fields(htab, l);
			if (htab_is_percpu(htab))
				free_percpu(htab_elem_get_ptr(htab, l));
			kfree(l);
		}
		cond_resched();
	}
}

// Goes through the array and not the chains, so that elements in the pool and the spares are
// covered too. It must run before prealloc_destroy, which frees the memory the fields lie in.
static void htab_free_prealloced_fields(struct bpf_htab *htab)
{
	if (IS_ERR_OR_NULL(htab->map.record))
		return;
	for (u32 i = 0; i < prealloc_count(htab); i++) {
		free_special_fields(htab, get_htab_elem(htab, i));
		cond_resched();
	}
}

/* Timers in values stop with the last user reference, whichever element
 * holds them. Work items need no step: no kfunc offered to programs
 * starts one. */
static void htab_map_free_timers_and_wq(struct bpf_map *map)
{
	struct bpf_htab *htab = to_htab(map);

	if (!btf_record_has_field(map->record, BPF_TIMER))
		return;
	// Preallocated elements are all in one array and can be visited without RCU or the chains.
	// On-demand ones are reachable by their chains only, and programs may still be adding and
	// deleting, so that walk runs under RCU.
	if (htab_is_prealloc(htab)) {
		for (u32 i = 0; i < prealloc_count(htab); i++) {
			bpf_obj_free_timer(map->record, elem_value(htab, get_htab_elem(htab, i)));
			cond_resched();
		}
		return;
	}
	rcu_read_lock();
	for (u32 i = 0; i < htab->n_buckets; i++) {
		struct hlist_nulls_node *n;
		struct htab_elem *l;

		hlist_nulls_for_each_entry_rcu(l, n, &htab->buckets[i].head, hash_node)
			bpf_obj_free_timer(map->record, elem_value(htab, l));
	}
	rcu_read_unlock();
}

static void htab_map_free(struct bpf_map *map)
{
	struct bpf_htab *htab = to_htab(map);

	/* No program runs on the map and no system call holds it; elements
	 * deleted earlier may still wait for their grace period. */
	rcu_barrier();
	if (!htab_is_prealloc(htab)) {
		delete_all_elements(htab);
	} else {
		htab_free_prealloced_fields(htab);
		prealloc_destroy(htab);
	}
	// Only the array of pointers goes here; the spare elements themselves were part of the element
	// array freed above.
	free_percpu(htab->extra_elems);
	bpf_map_area_free(htab->buckets);
	if (htab->use_percpu_counter)
		percpu_counter_destroy(&htab->pcount);
	free_map_locked(htab);
	bpf_map_area_free(htab);
}

/* ---- hash of maps ---- */

static int fd_htab_map_alloc_check(union bpf_attr *attr)
{
	// To user space a value is a 32-bit number: a descriptor when written, an id when read. The
	// kernel stores a pointer in its place.
	if (attr->value_size != sizeof(u32))
		return -EINVAL;
	return htab_map_alloc_check(attr);
}

static struct bpf_map *htab_of_map_alloc(union bpf_attr *attr) { return bpf_map_of_maps_alloc(attr, htab_map_alloc); }

/* No program runs on the map any more: the inner maps go without
 * waiting for readers. */
static void htab_of_map_free(struct bpf_map *map)
{
	struct bpf_htab *htab = to_htab(map);

	bpf_map_meta_free(map->inner_map_meta);
	for (u32 i = 0; i < htab->n_buckets; i++) {
		struct hlist_nulls_node *n;
		struct htab_elem *l;

		// Linked elements are the only ones left with an inner map: a deleted element gave its map
		// up in free_htab_elem, and a replaced one in htab_map_update_elem.
		hlist_nulls_for_each_entry(l, n, &htab->buckets[i].head, hash_node)
			map->ops->map_fd_put_ptr(map, fd_htab_map_get_ptr(map, l), false);
		cond_resched();
	}
	htab_map_free(map);
}

static void *htab_of_map_lookup_elem(struct bpf_map *map, void *key)
{
	struct htab_elem *l = (struct htab_elem *)__htab_map_lookup_elem(map, key);

	return l ? fd_htab_map_get_ptr(map, l) : nullptr;
}

/* R0 = __htab_map_lookup_elem(R1, R2), then the inner map it holds. */
static int htab_of_map_gen_lookup(struct bpf_map *map, struct bpf_insn *insn_buf)
{
	// Four instructions. On a miss the jump skips the other two, so that the null result is
	// neither moved nor read through.
	struct bpf_insn *insn = insn_buf;

	*insn++ = call_kernel_func((const void *)__htab_map_lookup_elem);
	*insn++ = bpf_insn_make(BPF_JMP | BPF_JEQ | BPF_K, BPF_REG_0, 0, 2, 0);
	*insn++ = bpf_alu64_imm(BPF_ADD, BPF_REG_0, (s32)(offsetof(struct htab_elem, key) + key_area(map)));
	*insn++ = bpf_ldx_mem(BPF_DW, BPF_REG_0, BPF_REG_0, 0);
	return (int)(insn - insn_buf);
}

extern "C" int bpf_fd_htab_map_update_elem(struct bpf_map *map, struct file *map_file, void *key, void *value,
					   u64 map_flags)
{
	void *ptr;
	int ret;

	// Turns the descriptor in value into a pointer and takes hold of the inner map before the
	// outer one is changed. On success that hold passes to the element.
	ptr = map->ops->map_fd_get_ptr(map, map_file, (int)*(u32 *)value);
	if (IS_ERR(ptr))
		return (int)PTR_ERR(ptr);
	rcu_read_lock();
	ret = (int)htab_map_update_elem(map, key, &ptr, map_flags);
	rcu_read_unlock();
	// The update failed and no reader has seen the pointer, so the hold is dropped without waiting
	// for any.
	if (ret)
		map->ops->map_fd_put_ptr(map, ptr, false);
	return ret;
}

extern "C" int bpf_fd_htab_map_lookup_elem(struct bpf_map *map, void *key, u32 *value)
{
	return bpf_map_fd_lookup_id(map, key, value, htab_of_map_lookup_elem);
}

extern "C" {

const struct bpf_map_ops htab_map_ops = {
	.map_alloc_check = htab_map_alloc_check,
	.map_alloc = htab_map_alloc,
	.map_free = htab_map_free,
	.map_get_next_key = htab_map_get_next_key,
	.map_release_uref = htab_map_free_timers_and_wq,
	.map_lookup_batch = htab_map_lookup_batch,
	.map_lookup_and_delete_elem = htab_map_lookup_and_delete_elem,
	.map_lookup_and_delete_batch = htab_map_lookup_and_delete_batch,
	.map_update_batch = generic_map_update_batch,
	.map_delete_batch = generic_map_delete_batch,
	.map_lookup_elem = htab_map_lookup_elem,
	.map_update_elem = htab_map_update_elem,
	.map_delete_elem = htab_map_delete_elem,
	.map_gen_lookup = htab_map_gen_lookup,
	.map_meta_equal = bpf_map_meta_equal,
	.map_set_for_each_callback_args = map_set_for_each_callback_args,
	.map_for_each_callback = bpf_for_each_hash_elem,
	.map_mem_usage = htab_map_mem_usage,
};

// Shares creation, destruction and deletion with the plain map and differs where values are read
// or written, which must go through the per-CPU pointer.
const struct bpf_map_ops htab_percpu_map_ops = {
	.map_alloc_check = htab_map_alloc_check,
	.map_alloc = htab_map_alloc,
	.map_free = htab_map_free,
	.map_get_next_key = htab_map_get_next_key,
	.map_lookup_batch = htab_percpu_map_lookup_batch,
	.map_lookup_and_delete_elem = htab_percpu_map_lookup_and_delete_elem,
	.map_lookup_and_delete_batch = htab_percpu_map_lookup_and_delete_batch,
	.map_update_batch = generic_map_update_batch,
	.map_delete_batch = generic_map_delete_batch,
	.map_lookup_elem = htab_percpu_map_lookup_elem,
	.map_update_elem = htab_percpu_map_update_elem,
	.map_delete_elem = htab_map_delete_elem,
	.map_lookup_percpu_elem = htab_percpu_map_lookup_percpu_elem,
	.map_gen_lookup = htab_percpu_map_gen_lookup,
	.map_meta_equal = bpf_map_meta_equal,
	.map_set_for_each_callback_args = map_set_for_each_callback_args,
	.map_for_each_callback = bpf_for_each_hash_elem,
	.map_mem_usage = htab_map_mem_usage,
};

// The lookup for system calls has its own entry beside the one for programs, so that only the
// latter marks elements as used.
const struct bpf_map_ops htab_lru_map_ops = {
	.map_alloc_check = htab_map_alloc_check,
	.map_alloc = htab_map_alloc,
	.map_free = htab_map_free,
	.map_get_next_key = htab_map_get_next_key,
	.map_release_uref = htab_map_free_timers_and_wq,
	.map_lookup_elem_sys_only = htab_lru_map_lookup_elem_sys,
	.map_lookup_batch = htab_lru_map_lookup_batch,
	.map_lookup_and_delete_elem = htab_lru_map_lookup_and_delete_elem,
	.map_lookup_and_delete_batch = htab_lru_map_lookup_and_delete_batch,
	.map_update_batch = generic_map_update_batch,
	.map_delete_batch = generic_map_delete_batch,
	.map_lookup_elem = htab_lru_map_lookup_elem,
	.map_update_elem = htab_lru_map_update_elem,
	.map_delete_elem = htab_lru_map_delete_elem,
	.map_gen_lookup = htab_lru_map_gen_lookup,
	.map_meta_equal = bpf_map_meta_equal,
	.map_set_for_each_callback_args = map_set_for_each_callback_args,
	.map_for_each_callback = bpf_for_each_hash_elem,
	.map_mem_usage = htab_map_mem_usage,
};

const struct bpf_map_ops htab_lru_percpu_map_ops = {
	.map_alloc_check = htab_map_alloc_check,
	.map_alloc = htab_map_alloc,
	.map_free = htab_map_free,
	.map_get_next_key = htab_map_get_next_key,
	.map_lookup_batch = htab_lru_percpu_map_lookup_batch,
	.map_lookup_and_delete_elem = htab_lru_percpu_map_lookup_and_delete_elem,
	.map_lookup_and_delete_batch = htab_lru_percpu_map_lookup_and_delete_batch,
	.map_update_batch = generic_map_update_batch,
	.map_delete_batch = generic_map_delete_batch,
	.map_lookup_elem = htab_lru_percpu_map_lookup_elem,
	.map_update_elem = htab_lru_percpu_map_update_elem,
	.map_delete_elem = htab_lru_map_delete_elem,
	.map_lookup_percpu_elem = htab_lru_percpu_map_lookup_percpu_elem,
	.map_meta_equal = bpf_map_meta_equal,
	.map_set_for_each_callback_args = map_set_for_each_callback_args,
	.map_for_each_callback = bpf_for_each_hash_elem,
	.map_mem_usage = htab_map_mem_usage,
};

// Has no plain update entry, as a new value must first be turned from a descriptor into an inner
// map; bpf_fd_htab_map_update_elem does that and then uses the plain update. The get and put
// entries are the ones the code above calls to take and drop inner maps.
const struct bpf_map_ops htab_of_maps_map_ops = {
	.map_alloc_check = fd_htab_map_alloc_check,
	.map_alloc = htab_of_map_alloc,
	.map_free = htab_of_map_free,
	.map_get_next_key = htab_map_get_next_key,
	.map_lookup_batch = htab_map_lookup_batch,
	.map_lookup_and_delete_batch = htab_map_lookup_and_delete_batch,
	.map_update_batch = generic_map_update_batch,
	.map_delete_batch = generic_map_delete_batch,
	.map_lookup_elem = htab_of_map_lookup_elem,
	.map_delete_elem = htab_map_delete_elem,
	.map_fd_get_ptr = bpf_map_fd_get_ptr,
	.map_fd_put_ptr = bpf_map_fd_put_ptr,
	.map_gen_lookup = htab_of_map_gen_lookup,
	.map_fd_sys_lookup_elem = bpf_map_fd_sys_lookup_elem,
	.map_check_btf = map_check_no_btf,
	.map_mem_usage = htab_map_mem_usage,
};

} // extern "C"
