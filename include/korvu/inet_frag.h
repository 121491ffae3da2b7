/* Reassembly queues shared by the IP families: a family describes its
 * queue record once (inet_frags), each namespace keeps one directory per
 * family (fqdir) with the memory budget, the lifetime and a hash table of
 * queues (inet_frag_queue). A queue holds its fragments in a red-black
 * tree of runs: only a run's first buffer is a tree node, the rest hang
 * off next_frag. */
#pragma once

#include <korvu/atomic.h>
#include <korvu/completion.h>
#include <korvu/ip.h>
#include <korvu/ktime.h>
#include <korvu/llist.h>
#include <korvu/rbtree.h>
#include <korvu/rcupdate.h>
#include <korvu/refcount.h>
#include <korvu/rhashtable.h>
#include <korvu/skbuff.h>
#include <korvu/spinlock.h>
#include <korvu/timer.h>
#include <korvu/types.h>
#include <korvu/workqueue.h>
#include <uapi/korvu/in6.h>

struct net;
struct kmem_cache;

/* One per namespace and family. */
struct fqdir {
	/* No new queue while mem exceeds high_thresh; 0 stops creation.
	 * low_thresh only bounds high_thresh in the settings. */
	long high_thresh;
	long low_thresh;
	int timeout;
	int max_dist;
	struct inet_frags *f;
	struct net *net;
	bool dead;
	struct rhashtable rhashtable;
	/* Queue records plus the true size of every queued fragment. */
	atomic_long_t mem;
	struct work_struct destroy_work;
	struct llist_node free_list;
};

/* One per family, static. */
struct inet_frags {
	unsigned int qsize;
	void (*constructor)(struct inet_frag_queue *q, const void *arg);
	void (*destructor)(struct inet_frag_queue *q);
	void (*frag_expire)(struct timer_list *t);
	struct kmem_cache *frags_cachep;
	const char *frags_cache_name;
	struct rhashtable_params rhash_params;
	/* 1 for the family, 1 per live directory; completion at 0. */
	refcount_t refcnt;
	struct completion completion;
};

struct frag_v4_compare_key {
	__be32 saddr;
	__be32 daddr;
	u32 user;
	u32 vif;
	__be16 id;
	u16 protocol;
};
static_assert(sizeof(struct frag_v4_compare_key) == 20);

struct frag_v6_compare_key {
	struct in6_addr saddr;
	struct in6_addr daddr;
	u32 user;
	__be32 id;
	u32 iif;
};

#define INET_FRAG_FIRST_IN 1
#define INET_FRAG_LAST_IN 2
#define INET_FRAG_COMPLETE 4
#define INET_FRAG_HASH_DEAD 8
#define INET_FRAG_DROP 16

/* The common part of a family's queue record, first in it. */
struct inet_frag_queue {
	struct rhash_head node;
	union {
		struct frag_v4_compare_key v4;
		struct frag_v6_compare_key v6;
	} key;
	struct timer_list timer;
	/* Protects everything below. */
	spinlock_t lock;
	/* 2 from creation: the table's and the timer's; no others. */
	refcount_t refcnt;
	struct rb_root rb_fragments;
	struct sk_buff *fragments_tail;
	struct sk_buff *last_run_head;
	ktime_t stamp;
	int len;
	int meat;
	u8 tstamp_type;
	u8 flags;
	u16 max_size;
	struct fqdir *fqdir;
	struct rcu_head rcu;
};

/* The control block of a queued fragment: the family's own block, then
 * the run links. */
struct ipfrag_skb_cb {
	struct inet_skb_parm h;
	struct sk_buff *next_frag;
	int frag_run_len;
	int ip_defrag_offset;
};
static_assert(sizeof(struct ipfrag_skb_cb) <= sizeof(((struct sk_buff *)nullptr)->cb));

#define FRAG_CB(skb) ((struct ipfrag_skb_cb *)((skb)->cb))

/* Insertion results. */
#define IPFRAG_OK 0
#define IPFRAG_DUP 1
#define IPFRAG_OVERLAP 2

extern "C" {
int inet_frags_init(struct inet_frags *f);
void inet_frags_fini(struct inet_frags *f);

int fqdir_init(struct fqdir **fqdirp, struct inet_frags *f, struct net *net);
void fqdir_pre_exit(struct fqdir *fqdir);
void fqdir_exit(struct fqdir *fqdir);

/* Found or made, under the caller's RCU read lock; null when over the
 * budget, dying or out of memory. */
struct inet_frag_queue *inet_frag_find(struct fqdir *fqdir, void *key);
/* Caller holds q->lock; adds to *refs the references to drop. */
void inet_frag_kill(struct inet_frag_queue *q, int *refs);
void inet_frag_destroy(struct inet_frag_queue *q);
unsigned int inet_frag_rbtree_purge(struct rb_root *root, enum skb_drop_reason reason);
void inet_frag_queue_flush(struct inet_frag_queue *q, enum skb_drop_reason reason);
int inet_frag_queue_insert(struct inet_frag_queue *q, struct sk_buff *skb, int offset, int end);
void *inet_frag_reasm_prepare(struct inet_frag_queue *q, struct sk_buff *skb, struct sk_buff *parent);
void inet_frag_reasm_finish(struct inet_frag_queue *q, struct sk_buff *head, void *reasm_data,
			    bool try_coalesce);
struct sk_buff *inet_frag_pull_head(struct inet_frag_queue *q);
/* Notes the datagram length a fragment ending at end implies (last: it
 * is the final fragment); false when that contradicts what came before. */
bool inet_frag_note_end(struct inet_frag_queue *q, int end, bool last);
/* Cuts skb to its payload (pull bytes of headers in front, end - offset
 * bytes kept) and files it at [offset, end): 0, a negative errno when it
 * could not be cut, or IPFRAG_DUP / IPFRAG_OVERLAP from the insertion.
 * *dev is the buffer's device, which the tree node overlays; *prev_tail
 * the queue's tail before. */
int inet_frag_queue_cut_insert(struct inet_frag_queue *q, struct sk_buff *skb, unsigned int pull, int offset,
			       int end, struct net_device **dev, struct sk_buff **prev_tail);
/* Counts a fragment just inserted into the queue. */
void inet_frag_note_queued(struct inet_frag_queue *q, const struct sk_buff *skb);
/* Caller holds q->lock in the expiry timer: marks and kills the queue;
 * true when the loss is still to be counted and reported. */
bool inet_frag_expire_claim(struct inet_frag_queue *q, int *refs);

/* What the set of ECN code points seen (one bit each: not-ECT, ECT(1),
 * ECT(0), CE) ORs into the reassembled header; 0xff: an invalid mix. */
extern const u8 ip_frag_ecn_table[16];
}

/* Whether every byte of the datagram has come. */
static inline bool inet_frag_all_in(const struct inet_frag_queue *q)
{
	return q->flags == (INET_FRAG_FIRST_IN | INET_FRAG_LAST_IN) && q->meat == q->len;
}

/* Drops refs references; the last one destroys the queue. */
static inline void inet_frag_putn(struct inet_frag_queue *q, int refs)
{
	if (refs && refcount_sub_and_test(refs, &q->refcnt))
		inet_frag_destroy(q);
}

static inline long frag_mem_limit(const struct fqdir *fqdir) { return atomic_long_read(&fqdir->mem); }
static inline void sub_frag_mem_limit(struct fqdir *fqdir, long val) { atomic_long_sub(val, &fqdir->mem); }
static inline void add_frag_mem_limit(struct fqdir *fqdir, long val) { atomic_long_add(val, &fqdir->mem); }
