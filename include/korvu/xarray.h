/* The XArray: an array of pointer-sized entries indexed by unsigned long.
 *
 * Writers serialise on xa_lock; readers walk under the RCU read lock alone
 * and restart their walk when they meet the retry entry. The cursor (struct
 * xa_state) lives on the caller's stack and carries failures inside it, so
 * a sequence of cursor operations needs only one error check at its end. */
#pragma once

#include <korvu/bitops.h>
#include <korvu/bug.h>
#include <korvu/compiler.h>
#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/gfp_types.h>
#include <korvu/list.h>
#include <korvu/rcupdate.h>
#include <korvu/spinlock.h>
#include <korvu/types.h>

struct list_lru;

/*
 * Entry encoding, by the low two bits of the word:
 *   00  a pointer of the user's (4-byte aligned); 0 is the empty entry;
 *   x1  a value entry: an integer carried in the word itself;
 *   10  an internal entry: siblings, the retry and zero entries, node
 *       pointers and error numbers.
 */
static inline void *xa_mk_value(unsigned long v)
{
	/* Encoding shifts left by one, so the top bit of v is lost. A negative v would not survive the
	   round trip through xa_to_value. For example, 5 becomes 11, and 11 >> 1 gives 5 again. */
	WARN_ON((long)v < 0);
	return (void *)((v << 1) | 1);
}

static inline unsigned long xa_to_value(const void *entry) { return (unsigned long)entry >> 1; }
/* Tests bit 0 alone because bit 1 already belongs to the integer: 1 is stored as 3 and 2 as 5, and
   both must be recognised. */
static inline bool xa_is_value(const void *entry) { return (unsigned long)entry & 1; }

/* The pointer must be 4-byte aligned and the tag below 4, or the two overlap. Tags 1 and 3 make
   the word look like a value entry and tag 2 like an internal one, so whoever stores tagged
   pointers must know which kind an array holds. */
static inline void *xa_tag_pointer(void *p, unsigned long tag) { return (void *)((unsigned long)p | tag); }
static inline void *xa_untag_pointer(void *entry) { return (void *)((unsigned long)entry & ~3UL); }
static inline unsigned int xa_pointer_tag(void *entry) { return (unsigned long)entry & 3UL; }

/* Multiplies by four and adds 2, so the order of the numbers is kept and the range checks below
   can compare whole words: 256 becomes 1026 and 257 becomes 1030. */
static inline void *xa_mk_internal(unsigned long v) { return (void *)((v << 2) | 2); }
static inline unsigned long xa_to_internal(const void *entry) { return (unsigned long)entry >> 2; }
static inline bool xa_is_internal(const void *entry) { return ((unsigned long)entry & 3) == 2; }

#define XA_ZERO_ENTRY xa_mk_internal(257)
#define XA_RETRY_ENTRY xa_mk_internal(256)

static inline bool xa_is_zero(const void *entry) { return unlikely(entry == XA_ZERO_ENTRY); }
static inline bool xa_is_retry(const void *entry) { return unlikely(entry == XA_RETRY_ENTRY); }

/* Entries at or below the retry entry belong to the array itself. */
static inline bool xa_is_advanced(const void *entry)
{
	/* Sibling entries (at most 250) and the retry entry (1026) pass. The zero entry (1030) and
	   node pointers lie above the bound and do not. */
	return xa_is_internal(entry) && (entry <= XA_RETRY_ENTRY);
}

static inline bool xa_is_err(const void *entry)
{
	/* A negative errno becomes a word at the very top of the unsigned range, above node pointers:
	   -12 is stored as -46. The unsigned comparison therefore needs just a lower bound. */
	return unlikely(xa_is_internal(entry) && entry >= xa_mk_internal(-MAX_ERRNO));
}

static inline int xa_err(void *entry)
{
	/* The signed shift restores the sign: -46 >> 2 is -12. Whatever is not an error entry, NULL
	   included, gives 0, so the result of a store can be passed in directly. */
	if (xa_is_err(entry))
		return (long)entry >> 2;
	return 0;
}

static inline bool xa_is_sibling(const void *entry)
{
	/* A sibling holds the slot number of the real entry, which lies in a lower slot of the same
	   node, so 62 is the largest number needed. The 63 is XA_CHUNK_SIZE - 1 and must change with
	   the node size. */
	return xa_is_internal(entry) && (entry < xa_mk_internal(63));
}

static inline void *xa_mk_sibling(unsigned int offset) { return xa_mk_internal(offset); }
static inline unsigned long xa_to_sibling(const void *entry) { return xa_to_internal(entry); }

/* Range of an allocation; both bounds are inclusive. */
struct xa_limit {
	u32 max;
	u32 min;
};

/* Takes the minimum first although the structure declares max first; the named initialisers keep
   the two from being swapped. */
#define XA_LIMIT(_min, _max) (struct xa_limit) { .max = (_max), .min = (_min) }
#define xa_limit_32b XA_LIMIT(0, UINT_MAX)
#define xa_limit_31b XA_LIMIT(0, INT_MAX)
#define xa_limit_16b XA_LIMIT(0, 0xffff)

typedef unsigned int xa_mark_t;
#define XA_MARK_0 ((xa_mark_t)0U)
#define XA_MARK_1 ((xa_mark_t)1U)
#define XA_MARK_2 ((xa_mark_t)2U)
/* Not a stored mark: it lies above XA_MARK_MAX and has no bitmap in the node. It is the filter
   value with which the iterators ask for entries whatever their marks. */
#define XA_PRESENT ((xa_mark_t)8U)
#define XA_MARK_MAX XA_MARK_2
/* Arrays that track free indices use mark 0 for that, which leaves marks 1 and 2 to their users. */
#define XA_FREE_MARK XA_MARK_0

enum xa_lock_type {
	XA_LOCK_IRQ = 1,
	XA_LOCK_BH = 2,
};

/* These flags take bits 0 to 5 of xa_flags. New ones must stay below __GFP_BITS_SHIFT, where the
   head-level marks begin. */
#define XA_FLAGS_LOCK_IRQ ((gfp_t)XA_LOCK_IRQ)
#define XA_FLAGS_LOCK_BH ((gfp_t)XA_LOCK_BH)
#define XA_FLAGS_TRACK_FREE ((gfp_t)4U)
#define XA_FLAGS_ZERO_BUSY ((gfp_t)8U)
#define XA_FLAGS_ALLOC_WRAPPED ((gfp_t)16U)
#define XA_FLAGS_ACCOUNT ((gfp_t)32U)
/* The head-level mark bits sit above the allocation flags. */
#define XA_FLAGS_MARK(mark) ((gfp_t)((1U << __GFP_BITS_SHIFT) << (unsigned)(mark)))

/* An empty allocating array has free indices from the start, so the free mark is preset at the
   head: 4 | 0x2000000 = 0x2000004. */
#define XA_FLAGS_ALLOC (XA_FLAGS_TRACK_FREE | XA_FLAGS_MARK(XA_FREE_MARK))
/* Index 0 counts as busy here, so allocation starts at 1 and 0 can serve as "no id". */
#define XA_FLAGS_ALLOC1 (XA_FLAGS_TRACK_FREE | XA_FLAGS_ZERO_BUSY)

/* Pins __GFP_BITS_SHIFT to 25: 1 << 25 is 0x2000000 and 1 << 27 is 0x8000000. A change in the
   number of gfp bits would move the marks, and it stops the build here. */
static_assert(XA_FLAGS_MARK(0) == 0x2000000 && XA_FLAGS_MARK(2) == 0x8000000);

struct xarray {
	spinlock_t xa_lock;
	/* Low bits hold the settings given at initialisation; the bits from XA_FLAGS_MARK up change at
	   run time as marks come and go, so the word is not constant. */
	gfp_t xa_flags;
	/* NULL when the array is empty, a tagged node pointer when there is a tree, or an entry kept
	   here directly without a node. A cursor on such a direct entry has a NULL xa_node. */
	void __rcu *xa_head;
};

#define XARRAY_INIT(name, flags) { .xa_lock = __SPIN_LOCK_UNLOCKED(name.xa_lock), .xa_flags = flags, .xa_head = nullptr }

#define DEFINE_XARRAY_FLAGS(name, flags) struct xarray name = XARRAY_INIT(name, flags)
#define DEFINE_XARRAY(name) DEFINE_XARRAY_FLAGS(name, 0)
#define DEFINE_XARRAY_ALLOC(name) DEFINE_XARRAY_FLAGS(name, XA_FLAGS_ALLOC)
#define DEFINE_XARRAY_ALLOC1(name) DEFINE_XARRAY_FLAGS(name, XA_FLAGS_ALLOC1)

/* Overwrites the head without freeing what hangs from it, and resets the lock. Use it before the
   array is shared, and not on one that still has nodes. */
static inline void xa_init_flags(struct xarray *xa, gfp_t flags)
{
	spin_lock_init(&xa->xa_lock);
	xa->xa_flags = flags;
	xa->xa_head = nullptr;
}

static inline void xa_init(struct xarray *xa) { xa_init_flags(xa, 0); }
/* Looks at the head alone. An array whose sole content is a reserved index is not empty, although
   that index reads as NULL. */
static inline bool xa_empty(const struct xarray *xa) { return xa->xa_head == nullptr; }
static inline bool xa_marked(const struct xarray *xa, xa_mark_t mark)
{
	/* Answers from the head-level bit without walking the tree. Without xa_lock the answer may be
	   out of date by the time it is used. */
	return xa->xa_flags & XA_FLAGS_MARK(mark);
}

/* All users of one array must agree on the variant: if the lock is also taken in interrupt
   context, the others have to disable interrupts while holding it, or they can deadlock on their
   own CPU. */
#define xa_trylock(xa) spin_trylock(&(xa)->xa_lock)
#define xa_lock(xa) spin_lock(&(xa)->xa_lock)
#define xa_unlock(xa) spin_unlock(&(xa)->xa_lock)
#define xa_lock_bh(xa) spin_lock_bh(&(xa)->xa_lock)
#define xa_unlock_bh(xa) spin_unlock_bh(&(xa)->xa_lock)
#define xa_lock_irq(xa) spin_lock_irq(&(xa)->xa_lock)
#define xa_unlock_irq(xa) spin_unlock_irq(&(xa)->xa_lock)
/* Has to be a macro, because spin_lock_irqsave assigns to the flags variable by name. */
#define xa_lock_irqsave(xa, flags) spin_lock_irqsave(&(xa)->xa_lock, flags)
#define xa_unlock_irqrestore(xa, flags) spin_unlock_irqrestore(&(xa)->xa_lock, flags)

/* Tree geometry: 64 slots per node, 6 index bits per level. */
#define XA_CHUNK_SHIFT 6
#define XA_CHUNK_SIZE (1UL << XA_CHUNK_SHIFT)
#define XA_CHUNK_MASK (XA_CHUNK_SIZE - 1)
#define XA_MAX_MARKS 3
/* One bit per slot: one long on 64-bit machines, two on 32-bit ones. */
#define XA_MARK_LONGS BITS_TO_LONGS(XA_CHUNK_SIZE)

struct xa_node {
	/* Number of index bits resolved below this node: 0 for a leaf, then 6, 12 and so on. The slot
	   is (index >> shift) & 63, so index 200 uses slot 3 at shift 6 and slot 8 in the leaf. */
	unsigned char shift;
	unsigned char offset;
	unsigned char count;
	unsigned char nr_values;
	struct xa_node __rcu *parent;
	struct xarray *array;
	/* The list links and the RCU head share storage, so a node must be off its list before it is
	   queued for freeing. */
	union {
		struct list_head private_list;
		struct rcu_head rcu_head;
	};
	void __rcu *slots[XA_CHUNK_SIZE];
	/* Two names for the same bitmaps: a bit set through one is seen through the other. */
	union {
		unsigned long tags[XA_MAX_MARKS][XA_MARK_LONGS];
		unsigned long marks[XA_MAX_MARKS][XA_MARK_LONGS];
	};
};

/* A node handed to RCU for freeing names this as its array. */
#define XA_RCU_FREE ((struct xarray *)1)

typedef void (*xa_update_node_t)(struct xa_node *node);

/*
 * The cursor. xa_node is a node, NULL (at the head), or one of the states
 * below, or an error entry.
 */
struct xa_state {
	struct xarray *xa;
	unsigned long xa_index;
	/* With xa_sibs, describes the size of the entry to store: it fills xa_sibs + 1 neighbouring
	   slots in a node of this shift. Both are 0 for an ordinary single-index entry. */
	unsigned char xa_shift;
	unsigned char xa_sibs;
	unsigned char xa_offset;
	unsigned char xa_pad;
	struct xa_node *xa_node;
	struct xa_node *xa_alloc;
	xa_update_node_t xa_update;
	struct list_lru *xa_lru;
};

/* Uses the encoding of xa_mk_internal, which lets xas_error hand xa_node straight to xa_err. */
#define XA_ERROR(errno) ((struct xa_node *)(((unsigned long)(errno) << 2) | 2UL))
/* Nodes are aligned, so words with low bits set cannot be mistaken for one. BOUNDS (1) and RESTART
   (3) differ in bit 1, which xas_frozen tests. */
#define XAS_BOUNDS ((struct xa_node *)1UL)
#define XAS_RESTART ((struct xa_node *)3UL)

#define __XA_STATE(array, index, shift, sibs) { \
	.xa = array,                            \
	.xa_index = index,                      \
	.xa_shift = shift,                      \
	.xa_sibs = sibs,                        \
	.xa_offset = 0,                         \
	.xa_pad = 0,                            \
	.xa_node = XAS_RESTART,                 \
	.xa_alloc = nullptr,                    \
	.xa_update = nullptr,                   \
	.xa_lru = nullptr,                      \
}

#define XA_STATE(name, array, index) struct xa_state name = __XA_STATE(array, index, 0, 0)

/* Rounds the index down to the start of the entry and splits the order into whole levels and
   slots. For order 9 and index 1000 the index becomes 512, the shift 6 and the siblings 7: eight
   slots of 64 indices make 512. */
#define XA_STATE_ORDER(name, array, index, order)                                    \
	struct xa_state name = __XA_STATE(array,                                     \
		(index >> order) << order,                                           \
		(unsigned char)(order - (order % XA_CHUNK_SHIFT)),                   \
		(unsigned char)((1U << (order % XA_CHUNK_SHIFT)) - 1))

#define xas_marked(xas, mark) xa_marked((xas)->xa, (mark))
#define xas_trylock(xas) xa_trylock((xas)->xa)
#define xas_lock(xas) xa_lock((xas)->xa)
#define xas_unlock(xas) xa_unlock((xas)->xa)
#define xas_lock_bh(xas) xa_lock_bh((xas)->xa)
#define xas_unlock_bh(xas) xa_unlock_bh((xas)->xa)
#define xas_lock_irq(xas) xa_lock_irq((xas)->xa)
#define xas_unlock_irq(xas) xa_unlock_irq((xas)->xa)
#define xas_lock_irqsave(xas, flags) xa_lock_irqsave((xas)->xa, flags)
#define xas_unlock_irqrestore(xas, flags) xa_unlock_irqrestore((xas)->xa, flags)

/* Gives 0 for a node, for NULL and for the bounds and restart states, since 1 and 3 are not
   internal entries. */
static inline int xas_error(const struct xa_state *xas) { return xa_err(xas->xa_node); }

/* Replaces the cursor's position, so the error stays until xas_reset, xas_set or xas_set_order
   puts the restart state in its place. */
static inline void xas_set_err(struct xa_state *xas, long err) { xas->xa_node = XA_ERROR(err); }

/* Bounds, restart or error: the cursor holds no position. */
static inline bool xas_invalid(const struct xa_state *xas) { return (unsigned long)xas->xa_node & 3; }
/* True also for a NULL xa_node, the entry at the head. Use xas_is_node before following the
   pointer. */
static inline bool xas_valid(const struct xa_state *xas) { return !xas_invalid(xas); }

static inline bool xas_is_node(const struct xa_state *xas)
{
	return xas_valid(xas) && xas->xa_node;
}

static inline bool xas_not_node(struct xa_node *node) { return ((unsigned long)node & 3) || !node; }
/* True for errors and for the restart state, false for bounds and real nodes. */
static inline bool xas_frozen(struct xa_node *node) { return (unsigned long)node & 2; }
/* Covers NULL, BOUNDS and RESTART, the words 0, 1 and 3. Errors are huge as unsigned numbers and
   do not match. */
static inline bool xas_top(struct xa_node *node) { return node <= XAS_RESTART; }

static inline void xas_reset(struct xa_state *xas) { xas->xa_node = XAS_RESTART; }

static inline bool xas_retry(struct xa_state *xas, const void *entry)
{
	/* A zero entry means there is nothing to see at this index, but the position is still good, so
	   the cursor is left alone. */
	if (xa_is_zero(entry))
		return true;
	if (!xa_is_retry(entry))
		return false;
	/* The node that held a retry entry can no longer be relied on, so the next operation must walk
	   down from the head again. */
	xas_reset(xas);
	return true;
}

static inline void xas_set(struct xa_state *xas, unsigned long index)
{
	xas->xa_index = index;
	/* Forces a fresh walk and clears an earlier error. The size in xa_shift and xa_sibs is kept. */
	xas->xa_node = XAS_RESTART;
}

/* Moves within the current node without a new walk. The new index must belong to that node, since
   xa_node is not changed: in the leaf for 64 to 127, index 70 gives offset 6. */
static inline void xas_advance(struct xa_state *xas, unsigned long index)
{
	unsigned char shift = xas_is_node(xas) ? xas->xa_node->shift : 0;

	xas->xa_index = index;
	xas->xa_offset = (index >> shift) & XA_CHUNK_MASK;
}

static inline void xas_set_order(struct xa_state *xas, unsigned long index, unsigned int order)
{
	/* Shifting by the full word width is undefined in C. An entry of that order covers the whole
	   index space, so its start is 0. */
	xas->xa_index = order < BITS_PER_LONG ? (index >> order) << order : 0;
	xas->xa_shift = order - (order % XA_CHUNK_SHIFT);
	xas->xa_sibs = (1 << (order % XA_CHUNK_SHIFT)) - 1;
	xas->xa_node = XAS_RESTART;
}

static inline void xas_set_update(struct xa_state *xas, xa_update_node_t update) { xas->xa_update = update; }
static inline void xas_set_lru(struct xa_state *xas, struct list_lru *lru) { xas->xa_lru = lru; }

/* Slot accessors: readers use RCU, writers hold xa_lock. */
static inline void *xa_head(const struct xarray *xa) { return rcu_dereference(xa->xa_head); }
/* A plain load is enough under xa_lock, because no other writer can change the word meanwhile. */
static inline void *xa_head_locked(const struct xarray *xa) { return xa->xa_head; }
static inline void *xa_entry(const struct xarray *xa, const struct xa_node *node, unsigned int offset)
{
	return rcu_dereference(node->slots[offset]);
}
static inline void *xa_entry_locked(const struct xarray *xa, const struct xa_node *node, unsigned int offset)
{
	return node->slots[offset];
}
static inline struct xa_node *xa_parent(const struct xarray *xa, const struct xa_node *node)
{
	return rcu_dereference(node->parent);
}
static inline struct xa_node *xa_parent_locked(const struct xarray *xa, const struct xa_node *node)
{
	return node->parent;
}

/* Relies on nodes being at least 4-byte aligned: the two low bits are free, and setting bit 1
   makes the word an internal entry. */
static inline void *xa_mk_node(const struct xa_node *node) { return (void *)((unsigned long)node | 2); }
static inline struct xa_node *xa_to_node(const void *entry)
{
	return (struct xa_node *)((unsigned long)entry - 2);
}
/* The bound keeps out siblings, retry and zero entries, the largest being 1030. Error entries also
   exceed it, so test xa_is_err first where one may occur. */
static inline bool xa_is_node(const void *entry) { return xa_is_internal(entry) && (unsigned long)entry > 4096; }

extern "C" {
void *xas_start(struct xa_state *xas);
void *xas_load(struct xa_state *xas);
void *xas_store(struct xa_state *xas, void *entry);
void *xas_create(struct xa_state *xas, bool allow_root);
void xas_create_range(struct xa_state *xas);
void *xas_alloc(struct xa_state *xas, unsigned int shift);
void xas_free_nodes(struct xa_state *xas, struct xa_node *top);
/* Called with the lock dropped after an operation that may have run out of memory; while it
   returns true, take the lock and repeat the operation. */
bool xas_nomem(struct xa_state *xas, gfp_t gfp);
bool __xas_nomem(struct xa_state *xas, gfp_t gfp);
void xas_destroy(struct xa_state *xas);
bool xas_get_mark(const struct xa_state *xas, xa_mark_t mark);
void xas_set_mark(const struct xa_state *xas, xa_mark_t mark);
void xas_clear_mark(const struct xa_state *xas, xa_mark_t mark);
void xas_init_marks(const struct xa_state *xas);
void *xas_find(struct xa_state *xas, unsigned long max);
void *xas_find_marked(struct xa_state *xas, unsigned long max, xa_mark_t mark);
void *xas_find_conflict(struct xa_state *xas);
void *__xas_next(struct xa_state *xas);
void *__xas_prev(struct xa_state *xas);
void xas_pause(struct xa_state *xas);
int xas_get_order(struct xa_state *xas);
void xas_split_alloc(struct xa_state *xas, void *entry, unsigned int order, gfp_t gfp);
void xas_split(struct xa_state *xas, void *entry, unsigned int order);

void *xa_load(struct xarray *xa, unsigned long index);
void *xa_store(struct xarray *xa, unsigned long index, void *entry, gfp_t gfp);
/* In the __xa_ calls the caller holds xa_lock, taken with the variant that suits the array, as the
   wrappers below do. */
void *__xa_store(struct xarray *xa, unsigned long index, void *entry, gfp_t gfp);
void *xa_erase(struct xarray *xa, unsigned long index);
void *__xa_erase(struct xarray *xa, unsigned long index);
void *__xa_cmpxchg(struct xarray *xa, unsigned long index, void *old, void *entry, gfp_t gfp);
int __xa_insert(struct xarray *xa, unsigned long index, void *entry, gfp_t gfp);
void *xa_store_range(struct xarray *xa, unsigned long first, unsigned long last, void *entry, gfp_t gfp);
int xa_get_order(struct xarray *xa, unsigned long index);
void *xa_find(struct xarray *xa, unsigned long *indexp, unsigned long max, xa_mark_t filter);
void *xa_find_after(struct xarray *xa, unsigned long *indexp, unsigned long max, xa_mark_t filter);
unsigned int xa_extract(struct xarray *xa, void **dst, unsigned long start, unsigned long max,
			unsigned int n, xa_mark_t filter);
void xa_destroy(struct xarray *xa);
void xa_delete_node(struct xa_node *node, xa_update_node_t update);
bool xa_get_mark(struct xarray *xa, unsigned long index, xa_mark_t mark);
void xa_set_mark(struct xarray *xa, unsigned long index, xa_mark_t mark);
void xa_clear_mark(struct xarray *xa, unsigned long index, xa_mark_t mark);
void __xa_set_mark(struct xarray *xa, unsigned long index, xa_mark_t mark);
void __xa_clear_mark(struct xarray *xa, unsigned long index, xa_mark_t mark);
int __xa_alloc(struct xarray *xa, u32 *id, void *entry, struct xa_limit limit, gfp_t gfp);
int __xa_alloc_cyclic(struct xarray *xa, u32 *id, void *entry, struct xa_limit limit, u32 *next, gfp_t gfp);
}

/* The cursor's quick paths: stay in the current leaf while they can. */
static inline void *xas_reload(struct xa_state *xas)
{
	struct xa_node *node = xas->xa_node;
	void *entry;
	unsigned int offset;

	/* A NULL node means the entry sits in the head itself. The cursor must be valid here: the
	   bounds, restart and error states would be followed as if they were nodes. */
	if (!node)
		return xa_head(xas->xa);
	offset = (xas->xa_index >> node->shift) & XA_CHUNK_MASK;
	entry = xa_entry(xas->xa, node, offset);
	if (!xa_is_sibling(entry))
		return entry;
	/* A sibling names the slot of the real entry directly, so one more load is enough. */
	offset = xa_to_sibling(entry);
	return xa_entry(xas->xa, node, offset);
}

static inline void *xas_next_entry(struct xa_state *xas, unsigned long max)
{
	struct xa_node *node = xas->xa_node;
	void *entry;

	/* The quick path needs a leaf whose slot matches the index. They can differ after a
	   multi-index entry, where the offset is that of its first slot; stepping both by one would
	   then go wrong. */
	if (unlikely(xas_not_node(node) || node->shift || xas->xa_offset != (xas->xa_index & XA_CHUNK_MASK)))
		return xas_find(xas, max);

	/* Skips empty slots within the leaf. From index 70 at offset 6, with slot 7 empty and slot 8
	   in use, it returns slot 8 and leaves the cursor at index 72. */
	do {
		if (unlikely(xas->xa_index >= max))
			return xas_find(xas, max);
		if (unlikely(xas->xa_offset == XA_CHUNK_MASK))
			return xas_find(xas, max);
		/* Looks ahead before moving, so that on an internal entry xas_find takes over from an
		   unchanged cursor. */
		entry = xa_entry(xas->xa, node, xas->xa_offset + 1);
		if (unlikely(xa_is_internal(entry)))
			return xas_find(xas, max);
		xas->xa_offset++;
		xas->xa_index++;
	} while (!entry);

	return entry;
}

static inline void *xas_next_marked(struct xa_state *xas, unsigned long max, xa_mark_t mark)
{
	return xas_find_marked(xas, max, mark);
}

enum {
	XA_CHECK_SCHED = 4096,
};

/* Iterate over present (or marked) entries, under RCU or the lock. */
#define xas_for_each(xas, entry, max) \
	for (entry = xas_find(xas, max); entry; entry = xas_next_entry(xas, max))

/* Under RCU alone the body may be given a retry entry; pass each entry to xas_retry first and
   continue when it returns true. */
#define xas_for_each_marked(xas, entry, max, mark) \
	for (entry = xas_find_marked(xas, max, mark); entry; entry = xas_next_marked(xas, max, mark))

/* Needs no separate first step: the same call starts the search and carries it on, until it
   returns NULL. */
#define xas_for_each_conflict(xas, entry) while ((entry = xas_find_conflict(xas)))

static inline void *xas_next(struct xa_state *xas)
{
	struct xa_node *node = xas->xa_node;

	/* Slot 63 is the last of a leaf; the next index lies in another node, which __xas_next has to
	   find. */
	if (unlikely(xas_not_node(node) || node->shift || xas->xa_offset == XA_CHUNK_MASK))
		return __xas_next(xas);
	xas->xa_index++;
	xas->xa_offset++;
	/* Returns the slot as it is, NULL included. Unlike in xas_next_entry, NULL does not mean the
	   end, and the entry may be an internal one. */
	return xa_entry(xas->xa, node, xas->xa_offset);
}

static inline void *xas_prev(struct xa_state *xas)
{
	struct xa_node *node = xas->xa_node;

	/* Mirror of xas_next: slot 0 has no left neighbour in this node, as when going from index 64
	   back to 63. */
	if (unlikely(xas_not_node(node) || node->shift || xas->xa_offset == 0))
		return __xas_prev(xas);
	xas->xa_index--;
	xas->xa_offset--;
	return xa_entry(xas->xa, node, xas->xa_offset);
}

/* Whole-array wrappers that take the lock themselves. */
#define xa_for_each_range(xa, index, entry, start, last)                                   \
	for (index = start, entry = xa_find(xa, &index, last, XA_PRESENT); entry;          \
	     entry = xa_find_after(xa, &index, last, XA_PRESENT))

/* No cursor lives across the body: each step searches anew from the index variable. Changing that
   variable in the body therefore changes where the loop goes on. */
#define xa_for_each_start(xa, index, entry, start) xa_for_each_range(xa, index, entry, start, ULONG_MAX)
#define xa_for_each(xa, index, entry) xa_for_each_start(xa, index, entry, 0)

#define xa_for_each_marked(xa, index, entry, filter)                                         \
	for (index = 0, entry = xa_find(xa, &index, ULONG_MAX, filter); entry;               \
	     entry = xa_find_after(xa, &index, ULONG_MAX, filter))

static inline void *xa_store_bh(struct xarray *xa, unsigned long index, void *entry, gfp_t gfp)
{
	void *curr;

	xa_lock_bh(xa);
	/* The result is the previous entry or an error entry; check it with xa_err. */
	curr = __xa_store(xa, index, entry, gfp);
	xa_unlock_bh(xa);
	return curr;
}

static inline void *xa_store_irq(struct xarray *xa, unsigned long index, void *entry, gfp_t gfp)
{
	void *curr;

	xa_lock_irq(xa);
	curr = __xa_store(xa, index, entry, gfp);
	xa_unlock_irq(xa);
	return curr;
}

static inline void *xa_erase_irq(struct xarray *xa, unsigned long index)
{
	void *entry;

	xa_lock_irq(xa);
	entry = __xa_erase(xa, index);
	xa_unlock_irq(xa);
	return entry;
}

/* Compares and stores within one locked section. The swap took place if the returned entry equals
   old; otherwise the result is what was found there, or an error entry. */
static inline void *xa_cmpxchg(struct xarray *xa, unsigned long index, void *old, void *entry, gfp_t gfp)
{
	void *curr;

	xa_lock(xa);
	curr = __xa_cmpxchg(xa, index, old, entry, gfp);
	xa_unlock(xa);
	return curr;
}

static inline int xa_insert(struct xarray *xa, unsigned long index, void *entry, gfp_t gfp)
{
	int err;

	xa_lock(xa);
	err = __xa_insert(xa, index, entry, gfp);
	xa_unlock(xa);
	return err;
}

static inline int xa_insert_irq(struct xarray *xa, unsigned long index, void *entry, gfp_t gfp)
{
	int err;

	xa_lock_irq(xa);
	err = __xa_insert(xa, index, entry, gfp);
	xa_unlock_irq(xa);
	return err;
}

static inline int xa_alloc(struct xarray *xa, u32 *id, void *entry, struct xa_limit limit, gfp_t gfp)
{
	int err;

	xa_lock(xa);
	/* The chosen index is written through id; the array must have been set up with XA_FLAGS_ALLOC
	   or XA_FLAGS_ALLOC1. */
	err = __xa_alloc(xa, id, entry, limit, gfp);
	xa_unlock(xa);
	return err;
}

static inline int xa_alloc_irq(struct xarray *xa, u32 *id, void *entry, struct xa_limit limit, gfp_t gfp)
{
	int err;

	xa_lock_irq(xa);
	err = __xa_alloc(xa, id, entry, limit, gfp);
	xa_unlock_irq(xa);
	return err;
}

static inline int xa_alloc_cyclic(struct xarray *xa, u32 *id, void *entry, struct xa_limit limit,
				  u32 *next, gfp_t gfp)
{
	int err;

	xa_lock(xa);
	/* next carries the starting point from one call to the next and is handled under xa_lock, so
	   use it with this one array. */
	err = __xa_alloc_cyclic(xa, id, entry, limit, next, gfp);
	xa_unlock(xa);
	return err;
}

/* Reserving stores the zero entry: the index is occupied but reads NULL. */
static inline int xa_reserve(struct xarray *xa, unsigned long index, gfp_t gfp)
{
	/* An index already in use is left as it is and still gives 0, since the entry found there is
	   not an error. */
	return xa_err(xa_cmpxchg(xa, index, nullptr, XA_ZERO_ENTRY, gfp));
}

static inline void xa_release(struct xarray *xa, unsigned long index)
{
	/* Clears the index only while it still holds the zero entry; if a real entry has been stored
	   since, that entry stays. */
	xa_cmpxchg(xa, index, XA_ZERO_ENTRY, nullptr, 0);
}

static inline bool xa_track_free(const struct xarray *xa) { return xa->xa_flags & XA_FLAGS_TRACK_FREE; }
static inline bool xa_zero_busy(const struct xarray *xa) { return xa->xa_flags & XA_FLAGS_ZERO_BUSY; }
