/* Scalable bitmaps of tags: words on cache lines of their own, per-CPU
 * search hints, deferred frees folded in bulk, and (sbitmap_queue) eight
 * wait queues woken in batches when tags run out. */
#pragma once

#include <korvu/atomic.h>
#include <korvu/compiler.h>
#include <korvu/gfp_types.h>
#include <korvu/spinlock_types.h>
#include <korvu/types.h>
#include <korvu/wait.h>

// Splits a tag number into a word index (its high bits) and a bit position (its low shift bits),
// so the inline helpers need just sb->shift and sb->map to reach a tag's bit. A tag counts as in
// use while its bit is set in word and not in cleared, so it can be freed either directly in word
// or by marking cleared. sbitmap_queue wraps such a bitmap with wait queues, and sbq_wait_ptr
// spreads callers over them in rotation.
struct seq_file;

// Must stay a power of two, because sbq_wait_ptr wraps its index with a mask of this value minus
// one.
#define SBQ_WAIT_QUEUES 8
#define SBQ_WAKE_BATCH 8
#define SBITMAP_CACHELINE 64

struct sbitmap_word {
	/* Allocated bits; alone on its cache line. */
	unsigned long word;
	/* Bits freed but not yet taken out of word; folded under swap_lock. */
	alignas(SBITMAP_CACHELINE) unsigned long cleared;
	raw_spinlock_t swap_lock;
} __attribute__((aligned(SBITMAP_CACHELINE)));

struct sbitmap {
	unsigned int depth;
	// Each word holds 1 << shift tags. The masks are built in one unsigned long, so with 64-bit
	// words shift may be at most 6.
	unsigned int shift;
	unsigned int map_nr;
	bool round_robin;
	struct sbitmap_word *map;
	unsigned int __percpu *alloc_hint;
};

struct sbq_wait_state {
	struct wait_queue_head wait;
} __attribute__((aligned(SBITMAP_CACHELINE)));

struct sbitmap_queue {
	struct sbitmap sb;
	unsigned int wake_batch;
	atomic_t wake_index;
	// An array of SBQ_WAIT_QUEUES elements, as sbq_wait_ptr picks from 0 to 7.
	struct sbq_wait_state *ws;
	atomic_t ws_active;
	unsigned int min_shallow_depth;
	atomic_t completion_cnt;
	atomic_t wakeup_cnt;
};

struct sbq_wait {
	struct sbitmap_queue *sbq;
	struct wait_queue_entry wait;
};

extern "C" {

int sbitmap_init_node(struct sbitmap *sb, unsigned int depth, int shift, gfp_t flags, int node,
		      bool round_robin, bool alloc_hint);
void sbitmap_free(struct sbitmap *sb);
void sbitmap_resize(struct sbitmap *sb, unsigned int depth);
int sbitmap_get(struct sbitmap *sb);
int sbitmap_get_shallow(struct sbitmap *sb, unsigned long shallow_depth);
bool sbitmap_any_bit_set(const struct sbitmap *sb);
unsigned int __sbitmap_weight(const struct sbitmap *sb, bool set);
unsigned int sbitmap_weight(const struct sbitmap *sb);
void sbitmap_show(struct sbitmap *sb, struct seq_file *m);
void sbitmap_bitmap_show(struct sbitmap *sb, struct seq_file *m);

int sbitmap_queue_init_node(struct sbitmap_queue *sbq, unsigned int depth, int shift, bool round_robin,
			    gfp_t flags, int node);
void sbitmap_queue_free(struct sbitmap_queue *sbq);
void sbitmap_queue_resize(struct sbitmap_queue *sbq, unsigned int depth);
void sbitmap_queue_min_shallow_depth(struct sbitmap_queue *sbq, unsigned int min_shallow_depth);
void sbitmap_queue_recalculate_wake_batch(struct sbitmap_queue *sbq, unsigned int users);
int __sbitmap_queue_get(struct sbitmap_queue *sbq);
int sbitmap_queue_get_shallow(struct sbitmap_queue *sbq, unsigned int shallow_depth);
unsigned long __sbitmap_queue_get_batch(struct sbitmap_queue *sbq, int nr_tags, unsigned int *offset);
void sbitmap_queue_clear(struct sbitmap_queue *sbq, unsigned int nr, unsigned int cpu);
void sbitmap_queue_clear_batch(struct sbitmap_queue *sbq, int offset, int *tags, int nr_tags);
void sbitmap_queue_wake_up(struct sbitmap_queue *sbq, int nr);
void sbitmap_queue_wake_all(struct sbitmap_queue *sbq);
void sbitmap_prepare_to_wait(struct sbitmap_queue *sbq, struct sbq_wait_state *ws, struct sbq_wait *sbq_wait,
			     int state);
void sbitmap_finish_wait(struct sbitmap_queue *sbq, struct sbq_wait_state *ws, struct sbq_wait *sbq_wait);
void sbitmap_add_wait_queue(struct sbitmap_queue *sbq, struct sbq_wait_state *ws, struct sbq_wait *sbq_wait);
void sbitmap_del_wait_queue(struct sbq_wait *sbq_wait);
void sbitmap_queue_show(struct sbitmap_queue *sbq, struct seq_file *m);

} // extern "C"

// Gives the number of valid bits in one word; index must be below map_nr. With depth 100, shift 6
// and map_nr 2, word 0 has 64 bits and word 1 has 100 - 64 = 36.
static inline unsigned int __map_depth(const struct sbitmap *sb, unsigned int index)
{
	if (index == sb->map_nr - 1)
		return sb->depth - (index << sb->shift);
	return 1U << sb->shift;
}

static inline void sbitmap_clear_bit(struct sbitmap *sb, unsigned int bitnr)
{
	// With shift 6, tag 70 is bit 6 of word 1. Release ordering keeps the freer's earlier writes
	// ahead of the cleared bit.
	__atomic_fetch_and(&sb->map[bitnr >> sb->shift].word, ~(1UL << (bitnr & ((1U << sb->shift) - 1))),
			   __ATOMIC_RELEASE);
}

static inline void sbitmap_set_bit(struct sbitmap *sb, unsigned int bitnr)
{
	__atomic_fetch_or(&sb->map[bitnr >> sb->shift].word, 1UL << (bitnr & ((1U << sb->shift) - 1)), __ATOMIC_RELAXED);
}

// Leaves word alone, so the tag still looks taken to a search of word until the two masks are
// folded.
static inline void sbitmap_deferred_clear_bit(struct sbitmap *sb, unsigned int bitnr)
{
	__atomic_fetch_or(&sb->map[bitnr >> sb->shift].cleared, 1UL << (bitnr & ((1U << sb->shift) - 1)),
			  __ATOMIC_RELEASE);
}

static inline bool sbitmap_test_bit(const struct sbitmap *sb, unsigned int bitnr)
{
	const struct sbitmap_word *w = &sb->map[bitnr >> sb->shift];
	unsigned long bit = 1UL << (bitnr & ((1U << sb->shift) - 1));
	// With word 0b0110 and cleared 0b0010, tag 1 reads as free and tag 2 as in use. The two loads
	// are separate, so the answer may be stale under concurrent changes.
	return (__atomic_load_n(&w->word, __ATOMIC_RELAXED) & ~__atomic_load_n(&w->cleared, __ATOMIC_RELAXED) & bit) !=
	       0;
}

static inline struct sbq_wait_state *sbq_wait_ptr(struct sbitmap_queue *sbq, atomic_t *wait_index)
{
	int old = atomic_read(wait_index);
	// A failed exchange is ignored: another caller has moved the index, and both may share a
	// queue. After 7 the index returns to 0. It must start within 0 to 7, since old is used
	// unmasked below.
	atomic_cmpxchg(wait_index, old, (old + 1) & (SBQ_WAIT_QUEUES - 1));
	return &sbq->ws[old];
}
