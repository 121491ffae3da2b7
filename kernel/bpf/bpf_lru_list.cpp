/* The LRU engine of the LRU hash maps.
 *
 * Every list adds at its head, so the tail holds the oldest nodes. A
 * rotation, run before free nodes are taken, moves unreferenced active
 * nodes to the inactive list and referenced inactive ones back to the
 * active list; a shrink frees unreferenced inactive nodes whose elements
 * the owner unlinks. Each pass inspects at most nr_scans nodes.
 *
 * Lock order: a processor's local list, then the global list, then
 * (inside the owner's callback) a bucket lock of the hash table. Stealing
 * from other processors' local lists holds one of them at a time. */
#include <korvu/bug.h>
#include <korvu/cpumask.h>
#include <korvu/errno.h>
#include <korvu/irqflags.h>
#include <korvu/kernel.h>
#include <korvu/list.h>
#include <korvu/percpu.h>
#include <korvu/smp.h>
#include <korvu/spinlock.h>

#include "bpf_lru_list.h"

/* Nodes a per-processor list reclaims at once when it has none free. */
#define PERCPU_FREE_TARGET 4
// Equal to the free target, so a first shrink pass reaches its goal of 4 only when each node it
// inspects can be freed; one referenced or refused node makes the batch come up short.
#define PERCPU_NR_SCANS PERCPU_FREE_TARGET
// Upper bound of a common LRU's batch. The batch in use is target_free, which bpf_lru_populate
// works out from the map's size.
#define LOCAL_FREE_TARGET 128
#define LOCAL_NR_SCANS LOCAL_FREE_TARGET

// The local types follow the global ones in the enum, so the first local type is subtracted to
// index this two-entry array: free is 3 - 3 = 0 and pending is 4 - 3 = 1.
static struct list_head *local_free_list(struct bpf_lru_locallist *loc_l)
{
	return &loc_l->lists[BPF_LRU_LOCAL_LIST_T_FREE - BPF_LRU_LOCAL_LIST_T_FREE];
}

static struct list_head *local_pending_list(struct bpf_lru_locallist *loc_l)
{
	return &loc_l->lists[BPF_LRU_LOCAL_LIST_T_PENDING - BPF_LRU_LOCAL_LIST_T_FREE];
}

static bool is_local_type(u8 type) { return type >= BPF_LRU_LOCAL_LIST_T_FREE; }

// Only active (0) and inactive (1) have a counter. Without this test a move to or from the free
// list (2) would index past the end of counts.
static bool counted(u8 type) { return type < NR_BPF_LRU_LIST_COUNT; }

// The offset is counted from the node, not from the start of the element around it. Both callers
// stamp under the lock of the list that takes the node, before a reclaim can pick it again.
static void stamp_hash(const struct bpf_lru *lru, struct bpf_lru_node *node, u32 hash)
{
	*(u32 *)((char *)node + lru->hash_offset) = hash;
}

// Wraps around after the last possible processor: with 0, 1 and 3 possible, 3 follows 1 and 0
// follows 3. The stealing loop depends on this to come back to where it began.
static unsigned int next_possible_cpu(unsigned int cpu)
{
	cpu = cpumask_next((int)cpu, cpu_possible_mask);
	return cpu < nr_cpu_ids ? cpu : cpumask_first(cpu_possible_mask);
}

/* Steps the rotation cursor off a node that leaves the inactive list. */
static void step_cursor(struct bpf_lru_list *l, struct bpf_lru_node *node)
{
	// The cursor is a pointer into a node's own links. Left on a node that moves away, it would
	// lead the next rotation along another list. It may land on the list head itself, which the
	// rotation skips.
	if (&node->list == l->next_inactive_rotation)
		l->next_inactive_rotation = l->next_inactive_rotation->prev;
}

/* A node coming back from a local pending list. */
static void __bpf_lru_node_move_in(struct bpf_lru_list *l, struct bpf_lru_node *node, enum bpf_lru_list_type tgt)
{
	// Local lists have no counters, so only the target's count changes here, and no cursor step is
	// needed because the cursor never rests on a pending node.
	if (WARN_ON_ONCE(!is_local_type(node->type)) || WARN_ON_ONCE(is_local_type(tgt)))
		return;
	if (counted(tgt))
		l->counts[tgt]++;
	node->ref = 0;
	node->type = (u8)tgt;
	list_move(&node->list, &l->lists[tgt]);
}

/* Moves a node between the lists of l. Caller holds l->lock. */
static void __bpf_lru_node_move(struct bpf_lru_list *l, struct bpf_lru_node *node, enum bpf_lru_list_type tgt)
{
	if (WARN_ON_ONCE(is_local_type(node->type)) || WARN_ON_ONCE(is_local_type(tgt)))
		return;
	// A move to the same type leaves the counts alone, but the list_move below still carries the
	// node to the head, which is how a referenced active node gains another round.
	if (node->type != tgt) {
		if (counted(node->type))
			l->counts[node->type]--;
		if (counted(tgt))
			l->counts[tgt]++;
		node->type = (u8)tgt;
	}
	node->ref = 0;
	// Must come before list_move, since the step reads the node's old neighbour.
	step_cursor(l, node);
	list_move(&node->list, &l->lists[tgt]);
}

/* Moves a node of l to a free list, global or local. Caller holds l->lock. */
static void __bpf_lru_node_move_to_free(struct bpf_lru_list *l, struct bpf_lru_node *node,
					struct list_head *free_list, enum bpf_lru_list_type tgt_free_type)
{
	if (WARN_ON_ONCE(is_local_type(node->type)))
		return;
	step_cursor(l, node);
	// The old type selects the counter, so it may be overwritten only after this.
	if (counted(node->type))
		l->counts[node->type]--;
	node->type = (u8)tgt_free_type;
	list_move(&node->list, free_list);
}

// Walks from the oldest active node: a referenced one loses its mark and returns to the head, an
// unreferenced one drops to the inactive list.
static void __bpf_lru_list_rotate_active(struct bpf_lru *lru, struct bpf_lru_list *l)
{
	struct list_head *active = &l->lists[BPF_LRU_LIST_T_ACTIVE];
	struct bpf_lru_node *node, *tmp_node, *first_node;
	unsigned int i = 0;

	// Remembers the original head, because requeued nodes land in front of it and would be met
	// again. With A B C from head to tail and C referenced, C goes in front of A, and the walk
	// ends after A instead of reaching C twice.
	first_node = list_first_entry(active, struct bpf_lru_node, list);
	list_for_each_entry_safe_reverse(node, tmp_node, active, list) {
		if (node->ref)
			__bpf_lru_node_move(l, node, BPF_LRU_LIST_T_ACTIVE);
		else
			__bpf_lru_node_move(l, node, BPF_LRU_LIST_T_INACTIVE);
		if (++i == lru->nr_scans || node == first_node)
			break;
	}
}

// Resumes at the cursor and moves towards the head, wrapping round to the tail. Referenced nodes
// become active; the others keep their place, so their age order survives.
static void __bpf_lru_list_rotate_inactive(struct bpf_lru *lru, struct bpf_lru_list *l)
{
	struct list_head *inactive = &l->lists[BPF_LRU_LIST_T_INACTIVE];
	struct list_head *cur, *last, *next = inactive;
	unsigned int i = 0;

	if (list_empty(inactive))
		return;
	// The last node of a full circle is the one just behind the cursor. With A B C and the cursor
	// on B, the walk is B, A, C and last is C; with the cursor on C, the head is stepped over and
	// last is A.
	last = l->next_inactive_rotation->next;
	if (last == inactive)
		last = last->next;
	cur = l->next_inactive_rotation;
	while (i < lru->nr_scans) {
		if (cur == inactive) {
			cur = cur->prev;
			continue;
		}
		struct bpf_lru_node *node = list_entry(cur, struct bpf_lru_node, list);

		// Taken before the move, after which cur's links belong to the active list.
		next = cur->prev;
		if (node->ref)
			__bpf_lru_node_move(l, node, BPF_LRU_LIST_T_ACTIVE);
		if (cur == last)
			break;
		cur = next;
		i++;
	}
	l->next_inactive_rotation = next;
}

/* Caller holds l->lock. */
static void __bpf_lru_list_rotate(struct bpf_lru *lru, struct bpf_lru_list *l)
{
	// Active nodes are demoted only while they outnumber the inactive ones: 10 against 3 rotates,
	// 5 against 5 does not. Nodes demoted here can already be seen by the inactive rotation that
	// follows.
	if (l->counts[BPF_LRU_LIST_T_INACTIVE] < l->counts[BPF_LRU_LIST_T_ACTIVE])
		__bpf_lru_list_rotate_active(lru, l);
	__bpf_lru_list_rotate_inactive(lru, l);
}

static unsigned int __bpf_lru_list_shrink_inactive(struct bpf_lru *lru, struct bpf_lru_list *l,
						   unsigned int tgt_nshrink, struct list_head *free_list,
						   enum bpf_lru_list_type tgt_free_type)
{
	struct list_head *inactive = &l->lists[BPF_LRU_LIST_T_INACTIVE];
	struct bpf_lru_node *node, *tmp_node;
	unsigned int nshrinked = 0, i = 0;

	list_for_each_entry_safe_reverse(node, tmp_node, inactive, list) {
		if (node->ref) {
			__bpf_lru_node_move(l, node, BPF_LRU_LIST_T_ACTIVE);
		} else if (lru->del_from_htab(lru->del_arg, node)) {
			// Reached only once the owner has unlinked the element. A node the owner refuses stays
			// where it is, yet still uses up one of the nr_scans inspections.
			__bpf_lru_node_move_to_free(l, node, free_list, tgt_free_type);
			if (++nshrinked == tgt_nshrink)
				break;
		}
		if (++i == lru->nr_scans)
			break;
	}
	return nshrinked;
}

/* Frees up to tgt_nshrink unreferenced inactive nodes into free_list, or
 * failing that any one node the owner gives up. Caller holds l->lock. */
static unsigned int __bpf_lru_list_shrink(struct bpf_lru *lru, struct bpf_lru_list *l, unsigned int tgt_nshrink,
					  struct list_head *free_list, enum bpf_lru_list_type tgt_free_type)
{
	struct list_head *force_shrink_list;
	struct bpf_lru_node *node, *tmp_node;
	unsigned int nshrinked;

	nshrinked = __bpf_lru_list_shrink_inactive(lru, l, tgt_nshrink, free_list, tgt_free_type);
	if (nshrinked)
		return nshrinked;
	// The forced pass ignores reference marks and has no scan limit. The first pass may have
	// emptied the inactive list by promoting all of it, in which case the victim comes from the
	// active list.
	if (!list_empty(&l->lists[BPF_LRU_LIST_T_INACTIVE]))
		force_shrink_list = &l->lists[BPF_LRU_LIST_T_INACTIVE];
	else
		force_shrink_list = &l->lists[BPF_LRU_LIST_T_ACTIVE];
	list_for_each_entry_safe_reverse(node, tmp_node, force_shrink_list, list) {
		if (lru->del_from_htab(lru->del_arg, node)) {
			__bpf_lru_node_move_to_free(l, node, free_list, tgt_free_type);
			return 1;
		}
	}
	return 0;
}

/* This processor's pending nodes back to the global lists. Caller holds
 * both locks. */
static void __local_list_flush(struct bpf_lru_list *l, struct bpf_lru_locallist *loc_l)
{
	struct bpf_lru_node *node, *tmp_node;

	// Goes from the oldest to the newest, so that adding each node at a global head keeps their
	// relative age.
	list_for_each_entry_safe_reverse(node, tmp_node, local_pending_list(loc_l), list) {
		if (node->ref)
			__bpf_lru_node_move_in(l, node, BPF_LRU_LIST_T_ACTIVE);
		else
			__bpf_lru_node_move_in(l, node, BPF_LRU_LIST_T_INACTIVE);
	}
}

/* Up to target_free global free nodes into the local free list. Caller
 * holds the local list's lock. */
static void bpf_lru_list_pop_free_to_local(struct bpf_lru *lru, struct bpf_lru_locallist *loc_l)
{
	struct bpf_lru_list *l = &lru->common_lru.lru_list;
	struct bpf_lru_node *node, *tmp_node;
	unsigned int nfree = 0;

	// Interrupts are already off, as the caller took the local lock with irqsave.
	raw_spin_lock(&l->lock);
	// Flushing comes first so that this processor's handed-out nodes take part in the rotation and
	// can be reclaimed by the shrink.
	__local_list_flush(l, loc_l);
	__bpf_lru_list_rotate(lru, l);
	list_for_each_entry_safe(node, tmp_node, &l->lists[BPF_LRU_LIST_T_FREE], list) {
		__bpf_lru_node_move_to_free(l, node, local_free_list(loc_l), BPF_LRU_LOCAL_LIST_T_FREE);
		if (++nfree == lru->target_free)
			break;
	}
	// Asks only for the shortfall: with a target of 128 and 100 free nodes found, 28. The result
	// is not needed, because the caller pops the local list again and sees whether anything
	// arrived.
	if (nfree < lru->target_free)
		__bpf_lru_list_shrink(lru, l, lru->target_free - nfree, local_free_list(loc_l),
				      BPF_LRU_LOCAL_LIST_T_FREE);
	raw_spin_unlock(&l->lock);
}

static void __local_list_add_pending(struct bpf_lru *lru, struct bpf_lru_locallist *loc_l, unsigned int cpu,
				     struct bpf_lru_node *node, u32 hash)
{
	stamp_hash(lru, node, hash);
	// bpf_lru_push_free finds the local list and its lock through this number, so it has to name
	// the processor whose pending list holds the node.
	node->cpu = (u16)cpu;
	node->type = BPF_LRU_LOCAL_LIST_T_PENDING;
	node->ref = 0;
	list_add(&node->list, local_pending_list(loc_l));
}

static struct bpf_lru_node *__local_list_pop_free(struct bpf_lru_locallist *loc_l)
{
	struct bpf_lru_node *node = list_first_entry_or_null(local_free_list(loc_l), struct bpf_lru_node, list);

	if (node)
		list_del(&node->list);
	return node;
}

/* A pending node of another processor whose element the owner gives up:
 * an unreferenced one first, else any. Caller holds that local list. */
static struct bpf_lru_node *__local_list_pop_pending(struct bpf_lru *lru, struct bpf_lru_locallist *loc_l)
{
	struct bpf_lru_node *node;
	bool ignore_ref = false;

again:
	list_for_each_entry_reverse(node, local_pending_list(loc_l), list) {
		if ((!node->ref || ignore_ref) && lru->del_from_htab(lru->del_arg, node)) {
			// Unlinking during a plain walk is fine because the function returns at once and never
			// follows the node's links again.
			list_del(&node->list);
			return node;
		}
	}
	if (!ignore_ref) {
		ignore_ref = true;
		goto again;
	}
	return nullptr;
}

static struct bpf_lru_node *bpf_percpu_lru_pop_free(struct bpf_lru *lru, u32 hash)
{
	struct bpf_lru_node *node = nullptr;
	struct bpf_lru_list *l;
	unsigned long flags;

	l = this_cpu_ptr(lru->percpu_lru);
	raw_spin_lock_irqsave(&l->lock, flags);
	__bpf_lru_list_rotate(lru, l);
	if (list_empty(&l->lists[BPF_LRU_LIST_T_FREE]))
		__bpf_lru_list_shrink(lru, l, PERCPU_FREE_TARGET, &l->lists[BPF_LRU_LIST_T_FREE], BPF_LRU_LIST_T_FREE);
	if (!list_empty(&l->lists[BPF_LRU_LIST_T_FREE])) {
		node = list_first_entry(&l->lists[BPF_LRU_LIST_T_FREE], struct bpf_lru_node, list);
		stamp_hash(lru, node, hash);
		node->ref = 0;
		// Per-processor lists have no pending stage: a node counts as inactive from the moment it
		// is handed out and must be referenced to become active. Its cpu stays as populated, so it
		// returns to this same list.
		__bpf_lru_node_move(l, node, BPF_LRU_LIST_T_INACTIVE);
	}
	raw_spin_unlock_irqrestore(&l->lock, flags);
	return node;
}

static struct bpf_lru_node *bpf_common_lru_pop_free(struct bpf_lru *lru, u32 hash)
{
	struct bpf_common_lru *clru = &lru->common_lru;
	struct bpf_lru_locallist *loc_l, *steal_loc_l;
	unsigned int cpu = raw_smp_processor_id(), first_steal, steal;
	struct bpf_lru_node *node;
	unsigned long flags;

	loc_l = per_cpu_ptr(clru->local_list, cpu);
	raw_spin_lock_irqsave(&loc_l->lock, flags);
	node = __local_list_pop_free(loc_l);
	if (!node) {
		bpf_lru_list_pop_free_to_local(lru, loc_l);
		node = __local_list_pop_free(loc_l);
	}
	if (node)
		__local_list_add_pending(lru, loc_l, cpu, node, hash);
	// Dropped before stealing. Two processors robbing each other while keeping their own locks
	// would deadlock.
	raw_spin_unlock_irqrestore(&loc_l->lock, flags);
	if (node)
		return node;

	/* Nothing here nor globally: take one from another processor. */
	first_steal = loc_l->next_steal;
	steal = first_steal;
	// Tries each possible processor at most once, free nodes before pending ones. A stolen node is
	// on no list until it is added to the local pending list below.
	do {
		steal_loc_l = per_cpu_ptr(clru->local_list, steal);
		raw_spin_lock_irqsave(&steal_loc_l->lock, flags);
		node = __local_list_pop_free(steal_loc_l);
		if (!node)
			node = __local_list_pop_pending(lru, steal_loc_l);
		raw_spin_unlock_irqrestore(&steal_loc_l->lock, flags);
		steal = next_possible_cpu(steal);
	} while (!node && steal != first_steal);
	// The next steal begins after the processor tried last, which spreads the losses.
	loc_l->next_steal = (u16)steal;
	if (node) {
		raw_spin_lock_irqsave(&loc_l->lock, flags);
		__local_list_add_pending(lru, loc_l, cpu, node, hash);
		raw_spin_unlock_irqrestore(&loc_l->lock, flags);
	}
	return node;
}

static void bpf_lru_list_init(struct bpf_lru_list *l)
{
	for (int i = 0; i < NR_BPF_LRU_LIST_T; i++)
		INIT_LIST_HEAD(&l->lists[i]);
	for (int i = 0; i < NR_BPF_LRU_LIST_COUNT; i++)
		l->counts[i] = 0;
	l->next_inactive_rotation = &l->lists[BPF_LRU_LIST_T_INACTIVE];
	raw_spin_lock_init(&l->lock);
}

extern "C" {

struct bpf_lru_node *bpf_lru_pop_free(struct bpf_lru *lru, u32 hash)
{
	return lru->percpu ? bpf_percpu_lru_pop_free(lru, hash) : bpf_common_lru_pop_free(lru, hash);
}

void bpf_lru_push_free(struct bpf_lru *lru, struct bpf_lru_node *node)
{
	unsigned long flags;

	if (lru->percpu) {
		struct bpf_lru_list *l = per_cpu_ptr(lru->percpu_lru, node->cpu);

		raw_spin_lock_irqsave(&l->lock, flags);
		__bpf_lru_node_move(l, node, BPF_LRU_LIST_T_FREE);
		raw_spin_unlock_irqrestore(&l->lock, flags);
		return;
	}
	// A node already on a free list is refused with a warning.
	if (WARN_ON_ONCE(node->type == BPF_LRU_LIST_T_FREE || node->type == BPF_LRU_LOCAL_LIST_T_FREE))
		return;
	if (node->type == BPF_LRU_LOCAL_LIST_T_PENDING) {
		struct bpf_lru_locallist *loc_l = per_cpu_ptr(lru->common_lru.local_list, node->cpu);

		raw_spin_lock_irqsave(&loc_l->lock, flags);
		/* Its processor may have flushed it meanwhile. */
		if (node->type == BPF_LRU_LOCAL_LIST_T_PENDING) {
			node->type = BPF_LRU_LOCAL_LIST_T_FREE;
			node->ref = 0;
			list_move(&node->list, local_free_list(loc_l));
			raw_spin_unlock_irqrestore(&loc_l->lock, flags);
			return;
		}
		raw_spin_unlock_irqrestore(&loc_l->lock, flags);
	}
	struct bpf_lru_list *l = &lru->common_lru.lru_list;

	// Also reached by a node that was pending at the first look but was flushed before the local
	// lock was taken.
	raw_spin_lock_irqsave(&l->lock, flags);
	__bpf_lru_node_move(l, node, BPF_LRU_LIST_T_FREE);
	raw_spin_unlock_irqrestore(&l->lock, flags);
}

// Node i lies at buf + node_offset + i * elem_size, multiplied in 64 bits so that large maps do
// not wrap. No lock is taken, so this has to run after bpf_lru_init and before the lists are in
// use.
void bpf_lru_populate(struct bpf_lru *lru, void *buf, u32 node_offset, u32 elem_size, u32 nr_elems)
{
	u32 i = 0;

	if (lru->percpu) {
		// 1000 elements on 8 processors give 125 each; a remainder of the division is put on no
		// list.
		u32 pcpu_entries = nr_elems / num_possible_cpus();
		unsigned int cpu;

		for_each_possible_cpu(cpu) {
			struct bpf_lru_list *l = per_cpu_ptr(lru->percpu_lru, cpu);

			for (u32 j = 0; j < pcpu_entries; j++, i++) {
				struct bpf_lru_node *node =
					(struct bpf_lru_node *)((char *)buf + node_offset + (u64)i * elem_size);

				node->cpu = (u16)cpu;
				node->type = BPF_LRU_LIST_T_FREE;
				node->ref = 0;
				list_add(&node->list, &l->lists[BPF_LRU_LIST_T_FREE]);
			}
		}
		return;
	}
	struct bpf_lru_list *l = &lru->common_lru.lru_list;

	for (; i < nr_elems; i++) {
		struct bpf_lru_node *node = (struct bpf_lru_node *)((char *)buf + node_offset + (u64)i * elem_size);

		// The cpu field is left unset, as it is read only for pending nodes and is written when a
		// node becomes one.
		node->type = BPF_LRU_LIST_T_FREE;
		node->ref = 0;
		list_add(&node->list, &l->lists[BPF_LRU_LIST_T_FREE]);
	}
	// Half of a processor's even share, kept within 1 to 128: 1000 elements on 8 processors give
	// 62, 10000 give 625 and so 128, and 8 give 0 and so 1.
	lru->target_free = clamp(nr_elems / num_possible_cpus() / 2, 1u, (u32)LOCAL_FREE_TARGET);
}

int bpf_lru_init(struct bpf_lru *lru, bool percpu, u32 hash_offset, del_from_htab_func del_from_htab, void *del_arg)
{
	unsigned int cpu;

	if (percpu) {
		lru->percpu_lru = (struct bpf_lru_list __percpu *)alloc_percpu_gfp(struct bpf_lru_list, GFP_KERNEL);
		if (!lru->percpu_lru)
			return -ENOMEM;
		for_each_possible_cpu(cpu)
			bpf_lru_list_init(per_cpu_ptr(lru->percpu_lru, cpu));
		lru->nr_scans = PERCPU_NR_SCANS;
	} else {
		struct bpf_common_lru *clru = &lru->common_lru;

		clru->local_list = (struct bpf_lru_locallist __percpu *)alloc_percpu_gfp(struct bpf_lru_locallist,
											  GFP_KERNEL);
		if (!clru->local_list)
			return -ENOMEM;
		for_each_possible_cpu(cpu) {
			struct bpf_lru_locallist *loc_l = per_cpu_ptr(clru->local_list, cpu);

			for (int i = 0; i < NR_BPF_LRU_LOCAL_LIST_T; i++)
				INIT_LIST_HEAD(&loc_l->lists[i]);
			loc_l->next_steal = (u16)cpu;
			raw_spin_lock_init(&loc_l->lock);
		}
		bpf_lru_list_init(&clru->lru_list);
		lru->nr_scans = LOCAL_NR_SCANS;
	}
	// Tells which member of the union is in use; the pop, push, populate and destroy paths branch
	// on it.
	lru->percpu = percpu;
	lru->del_from_htab = del_from_htab;
	lru->del_arg = del_arg;
	lru->hash_offset = hash_offset;
	return 0;
}

// Releases the list heads only. The nodes live in the buffer given to bpf_lru_populate, which
// stays with the owner.
void bpf_lru_destroy(struct bpf_lru *lru)
{
	if (lru->percpu)
		free_percpu(lru->percpu_lru);
	else
		free_percpu(lru->common_lru.local_list);
}

} // extern "C"
