/* Callback lists of RCU.
 *
 * A CPU keeps its callbacks in one rcu_segcblist: a single singly-linked
 * list cut into four consecutive segments by four tail pointers, each
 * segment waiting for a different grace period. When grace periods end,
 * whole segments move toward the head in constant time. A plain counted
 * rcu_cblist carries callbacks between lists and holds those being run.
 *
 * The owner protects both kinds (interrupts off on the owning CPU, an
 * offload lock, or the hot-plug lock when merging); only the segmented
 * list's total length is read by other CPUs, hence atomic. */
#pragma once

#include <korvu/atomic.h>
#include <korvu/rcupdate.h>
#include <korvu/types.h>

struct rcu_cblist {
	struct rcu_head *head;
	struct rcu_head **tail; /* next field of the last callback, or &head */
	long len;
};

#define RCU_CBLIST_INITIALIZER(n) { .head = NULL, .tail = &(n).head, .len = 0 }

/* Segments in list order. */
#define RCU_DONE_TAIL 0       /* ready to invoke */
#define RCU_WAIT_TAIL 1       /* waiting for gp_seq[1] */
#define RCU_NEXT_READY_TAIL 2 /* waiting for the later gp_seq[2] */
#define RCU_NEXT_TAIL 3       /* newly queued, no grace period yet */
#define RCU_CBLIST_NSEGS 4
#define SEG_DONE RCU_DONE_TAIL
#define SEG_WAIT RCU_WAIT_TAIL
#define SEG_NEXT_READY RCU_NEXT_READY_TAIL
#define SEG_NEXT RCU_NEXT_TAIL

#define CBLIST_ENABLED 0x1
#define CBLIST_OFFLOADED 0x2

struct rcu_segcblist {
	struct rcu_head *head;
	/* tails[i] ends segment i: the next field of its last callback, or
	 * the end of the previous segment (&head for segment 0) if empty. */
	struct rcu_head **tails[RCU_CBLIST_NSEGS];
	unsigned long gp_seq[RCU_CBLIST_NSEGS]; /* meaningful for 1 and 2 */
	/* At least the sum of seglen: callbacks taken out to be run stay
	 * counted until they have run, so len == 0 read remotely means none
	 * is queued or running. */
	atomic_long_t len;
	long seglen[RCU_CBLIST_NSEGS];
	u8 flags;
};

#define RCU_SEGCBLIST_INITIALIZER(n)                                                 \
	{                                                                            \
		.head = NULL,                                                        \
		.tails = { &(n).head, &(n).head, &(n).head, &(n).head },             \
		.gp_seq = {}, .len = ATOMIC_LONG_INIT(0), .seglen = {},              \
		.flags = CBLIST_ENABLED,                                             \
	}

extern "C" {
void rcu_cblist_init(struct rcu_cblist *rclp);
void rcu_cblist_enqueue(struct rcu_cblist *rclp, struct rcu_head *rhp);
void rcu_cblist_flush_enqueue(struct rcu_cblist *drclp, struct rcu_cblist *srclp,
			      struct rcu_head *rhp);
struct rcu_head *rcu_cblist_dequeue(struct rcu_cblist *rclp);

void rcu_segcblist_init(struct rcu_segcblist *rsclp);
void rcu_segcblist_disable(struct rcu_segcblist *rsclp);
bool rcu_segcblist_ready_cbs(struct rcu_segcblist *rsclp);
bool rcu_segcblist_pend_cbs(struct rcu_segcblist *rsclp);
struct rcu_head *rcu_segcblist_first_cb(struct rcu_segcblist *rsclp);
struct rcu_head *rcu_segcblist_first_pend_cb(struct rcu_segcblist *rsclp);
bool rcu_segcblist_nextgp(struct rcu_segcblist *rsclp, unsigned long *lp);
long rcu_segcblist_get_seglen(struct rcu_segcblist *rsclp, int seg);
long rcu_segcblist_n_segment_cbs(struct rcu_segcblist *rsclp);
void rcu_segcblist_add_len(struct rcu_segcblist *rsclp, long v);
void rcu_segcblist_inc_len(struct rcu_segcblist *rsclp);
void rcu_segcblist_enqueue(struct rcu_segcblist *rsclp, struct rcu_head *rhp);
bool rcu_segcblist_entrain(struct rcu_segcblist *rsclp, struct rcu_head *rhp);
void rcu_segcblist_extract_done_cbs(struct rcu_segcblist *rsclp, struct rcu_cblist *rclp);
void rcu_segcblist_extract_pend_cbs(struct rcu_segcblist *rsclp, struct rcu_cblist *rclp);
void rcu_segcblist_insert_count(struct rcu_segcblist *rsclp, struct rcu_cblist *rclp);
void rcu_segcblist_insert_done_cbs(struct rcu_segcblist *rsclp, struct rcu_cblist *rclp);
void rcu_segcblist_insert_pend_cbs(struct rcu_segcblist *rsclp, struct rcu_cblist *rclp);
void rcu_segcblist_advance(struct rcu_segcblist *rsclp, unsigned long seq);
bool rcu_segcblist_accelerate(struct rcu_segcblist *rsclp, unsigned long seq);
void rcu_segcblist_merge(struct rcu_segcblist *dst_rsclp, struct rcu_segcblist *src_rsclp);
}

/* Cheap queries the hot paths inline. */
static inline long rcu_segcblist_n_cbs(struct rcu_segcblist *rsclp)
{
	return atomic_long_read(&rsclp->len);
}

static inline bool rcu_segcblist_is_enabled(struct rcu_segcblist *rsclp)
{
	return rsclp->flags & CBLIST_ENABLED;
}

static inline bool rcu_segcblist_is_offloaded(struct rcu_segcblist *rsclp)
{
	return rsclp->flags & CBLIST_OFFLOADED;
}

static inline bool rcu_segcblist_empty(struct rcu_segcblist *rsclp)
{
	return !READ_ONCE(rsclp->head);
}

/* True if segment seg and every later one are empty. */
static inline bool rcu_segcblist_restempty(struct rcu_segcblist *rsclp, int seg)
{
	return !READ_ONCE(*READ_ONCE(rsclp->tails[seg]));
}

static inline bool rcu_segcblist_segempty(struct rcu_segcblist *rsclp, int seg)
{
	if (seg == RCU_DONE_TAIL)
		return &rsclp->head == rsclp->tails[RCU_DONE_TAIL];
	return rsclp->tails[seg - 1] == rsclp->tails[seg];
}
