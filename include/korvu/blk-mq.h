/* The multi-queue request engine: requests preallocated per tag, tag
 * sets shared by a driver's queues, hardware contexts fed from per-CPU
 * software queues, and the driver operations that take requests. */
#pragma once

#include <korvu/blkdev.h>
#include <korvu/cpumask.h>
#include <korvu/list.h>
#include <korvu/llist.h>
#include <korvu/mutex.h>
#include <korvu/rbtree.h>
#include <korvu/sbitmap.h>
#include <korvu/spinlock.h>
#include <korvu/wait.h>
#include <korvu/workqueue.h>

// Ties requests, software and hardware contexts, tag maps and tag sets together, and supplies the
// small inline helpers that connect them. A request points to its queue, to the software context
// of one CPU and to a hardware context. The flags of an operation select a hctx_type, which
// indexes the software context's hctxs and so yields the hardware context; that in turn leads to
// the tag maps, tags or sched_tags. A request's queuelist and rq_next share storage, so only one
// of them can link it at a time. The rq_list helpers take no lock, so callers have to serialise
// access to a list themselves.
struct blk_mq_tags;
struct blk_flush_queue;
struct srcu_struct;
struct pci_dev;
struct device;
struct kobject;

typedef u32 req_flags_t;

/* Request-engine flags, by bit. */
enum rqf_flags {
	__RQF_STARTED,
	__RQF_FLUSH_SEQ,
	__RQF_MIXED_MERGE,
	__RQF_DONTPREP,
	__RQF_SCHED_TAGS,
	__RQF_USE_SCHED,
	__RQF_FAILED,
	__RQF_QUIET,
	__RQF_IO_STAT,
	__RQF_PM,
	__RQF_HASHED,
	__RQF_STATS,
	__RQF_SPECIAL_PAYLOAD,
	__RQF_ZONE_WRITE_PLUGGING,
	__RQF_TIMED_OUT,
	__RQF_RESV,
	// Equals the number of flags above, 16, as long as it stays last. It may not grow past 32,
	// because the masks are kept in req_flags_t, a u32.
	__RQF_BITS,
};

// The enumerators are bit positions and these are the masks: __RQF_SCHED_TAGS is 4, RQF_SCHED_TAGS
// is 0x10. Testing rq_flags against a position instead would compile and look at the wrong bits.
#define RQF_STARTED (1u << __RQF_STARTED)
#define RQF_FLUSH_SEQ (1u << __RQF_FLUSH_SEQ)
#define RQF_MIXED_MERGE (1u << __RQF_MIXED_MERGE)
#define RQF_DONTPREP (1u << __RQF_DONTPREP)
#define RQF_SCHED_TAGS (1u << __RQF_SCHED_TAGS)
#define RQF_USE_SCHED (1u << __RQF_USE_SCHED)
#define RQF_FAILED (1u << __RQF_FAILED)
#define RQF_QUIET (1u << __RQF_QUIET)
#define RQF_IO_STAT (1u << __RQF_IO_STAT)
#define RQF_PM (1u << __RQF_PM)
#define RQF_HASHED (1u << __RQF_HASHED)
#define RQF_STATS (1u << __RQF_STATS)
#define RQF_SPECIAL_PAYLOAD (1u << __RQF_SPECIAL_PAYLOAD)
#define RQF_ZONE_WRITE_PLUGGING (1u << __RQF_ZONE_WRITE_PLUGGING)
#define RQF_TIMED_OUT (1u << __RQF_TIMED_OUT)
#define RQF_RESV (1u << __RQF_RESV)

// The underlying type is fixed to u32 because blk_mq_rq_state loads the field through a u32
// pointer; another width would break that cast.
enum mq_rq_state : u32 {
	MQ_RQ_IDLE = 0,
	MQ_RQ_IN_FLIGHT = 1,
	MQ_RQ_COMPLETE = 2,
};

enum rq_end_io_ret {
	RQ_END_IO_NONE,
	RQ_END_IO_FREE,
};

struct request;
typedef enum rq_end_io_ret(rq_end_io_fn)(struct request *, blk_status_t);

// Tag 0 is a real tag, so "no tag" has to be negative. Passed as an unsigned tag it becomes the
// largest value, and blk_mq_tag_is_reserved then answers false for it.
#define BLK_MQ_NO_TAG (-1)

// The driver's own data is looked for directly behind this record, see blk_mq_rq_to_pdu. Whoever
// allocates a request for a driver that uses it has to reserve that room as well; a bare struct
// request has none.
struct request {
	struct request_queue *q;
	struct blk_mq_ctx *mq_ctx;
	struct blk_mq_hw_ctx *mq_hctx;
	// The operation code in the REQ_OP_MASK bits, combined with the REQ_ modifiers. Comparing the
	// whole field with an operation fails as soon as one modifier is set, so go through req_op.
	blk_opf_t cmd_flags;
	// Takes RQF_ masks only. The REQ_ flags of cmd_flags are a separate set, and the compiler does
	// not catch a mix-up of the two.
	req_flags_t rq_flags;
	int tag;
	int internal_tag;
	unsigned int timeout;
	unsigned int __data_len;
	sector_t __sector;
	struct bio *bio;
	struct bio *biotail;
	// Adding a request to an rq_list overwrites part of queuelist, so it must have left its
	// list_head list first. rq_list_pop leaves a null link behind, not a valid list node:
	// initialise queuelist or add it to a list before calling anything that reads it.
	union {
		struct list_head queuelist;
		struct request *rq_next;
	};
	struct block_device *part;
	u64 alloc_time_ns;
	u64 start_time_ns;
	u64 io_start_time_ns;
	u16 wbt_flags;
	u16 stats_sectors;
	u16 nr_phys_segments;
	u16 nr_integrity_segments;
	enum mq_rq_state state;
	atomic_t ref;
	unsigned long deadline;
	// A request cannot be in a hash chain and on a lockless list at once; take it out of the hash
	// before ipi_list is used.
	union {
		struct hlist_node hash;
		struct llist_node ipi_list;
	};
	// Writing special_vec destroys the tree links, so a request must be out of its red-black tree
	// before it is given a vector of its own.
	union {
		struct rb_node rb_node;
		struct bio_vec special_vec;
	};
	struct {
		void *icq;
		void *priv[2];
	} elv;
	// Lies outside the unions above, so this state survives while the request moves between lists,
	// hash and tree.
	struct {
		unsigned int seq;
		rq_end_io_fn *saved_end_io;
	} flush;
	u64 fifo_time;
	rq_end_io_fn *end_io;
	void *end_io_data;
};

// The function hides the enumeration of the same name: after this line the type has to be written
// "enum req_op".
static inline enum req_op req_op(const struct request *rq) { return bio_op_of(rq->cmd_flags); }
// The modifiers are masked off first, so a driver command is recognised whatever flags were added
// to it.
static inline bool blk_op_is_passthrough(blk_opf_t op)
{
	op &= REQ_OP_MASK;
	return op == REQ_OP_DRV_IN || op == REQ_OP_DRV_OUT;
}
static inline bool blk_rq_is_passthrough(const struct request *rq) { return blk_op_is_passthrough(rq->cmd_flags); }
static inline sector_t blk_rq_pos(const struct request *rq) { return rq->__sector; }
static inline unsigned int blk_rq_bytes(const struct request *rq) { return rq->__data_len; }
// Counts units of 512 bytes whatever the device's logical block size: 4096 bytes give 8. A
// remainder below 512 is dropped.
static inline unsigned int blk_rq_sectors(const struct request *rq) { return rq->__data_len >> 9; }
static inline bool op_is_flush(blk_opf_t op) { return op & (REQ_FUA | REQ_PREFLUSH); }
// A read counts as synchronous by its operation alone. Other operations need one of the three
// flags: a plain write gives false, a write with REQ_FUA gives true.
static inline bool op_is_sync(blk_opf_t op)
{
	return (op & REQ_OP_MASK) == REQ_OP_READ || (op & (REQ_SYNC | REQ_FUA | REQ_PREFLUSH));
}
// Adding 1 steps over one whole struct request, and blk_mq_rq_from_pdu steps back by the same
// amount. It therefore needs the exact start of the driver data; a pointer to a member further
// inside yields a wrong request.
static inline void *blk_mq_rq_to_pdu(struct request *rq) { return rq + 1; }
static inline struct request *blk_mq_rq_from_pdu(void *pdu) { return (struct request *)pdu - 1; }
// The acquire load keeps later reads from moving ahead of it. Where the state was stored with
// release ordering, a caller that sees the new state also sees what was written to the request
// before that store.
static inline enum mq_rq_state blk_mq_rq_state(const struct request *rq)
{
	return (enum mq_rq_state)__atomic_load_n((const u32 *)&rq->state, __ATOMIC_ACQUIRE);
}
// Also true in MQ_RQ_COMPLETE, so it does not tell whether the request is still in flight; compare
// with MQ_RQ_IN_FLIGHT for that.
static inline bool blk_mq_request_started(const struct request *rq) { return blk_mq_rq_state(rq) != MQ_RQ_IDLE; }

// Sets up the rule the other helpers keep: head and tail are either both null or both set. A list
// that was not initialised may have a stray tail, which rq_list_add_tail would write through.
static inline void rq_list_init(struct rq_list *rl) { rl->head = rl->tail = nullptr; }
static inline bool rq_list_empty(const struct rq_list *rl) { return rl->head == nullptr; }
static inline struct request *rq_list_peek(struct rq_list *rl) { return rl->head; }
// Adding A to an empty list makes it head and tail; adding B then sets A's rq_next to B and moves
// tail to B. The request must not be on the list already: adding the tail a second time would link
// it to itself, and a walk would never end.
static inline void rq_list_add_tail(struct rq_list *rl, struct request *rq)
{
	// The storage may still hold an old queuelist pointer, and the walk stops only at a null link.
	rq->rq_next = nullptr;
	if (rl->tail)
		rl->tail->rq_next = rq;
	else
		rl->head = rq;
	rl->tail = rq;
}
static inline void rq_list_add_head(struct rq_list *rl, struct request *rq)
{
	rq->rq_next = rl->head;
	rl->head = rq;
	// An empty list gets its tail here as well. If tail stayed null, the next rq_list_add_tail
	// would take the list for empty and overwrite head, losing this request.
	if (!rl->tail)
		rl->tail = rq;
}
// Takes requests from the front, so together with rq_list_add_tail the order is first in, first
// out. Returns null on an empty list and leaves it unchanged.
static inline struct request *rq_list_pop(struct rq_list *rl)
{
	struct request *rq = rl->head;
	if (rq) {
		rl->head = rq->rq_next;
		// Once the last request is gone, tail has to go too. Otherwise the next rq_list_add_tail
		// would append behind the popped request while head stayed null, and the list would look
		// empty.
		if (!rl->head)
			rl->tail = nullptr;
		// Cuts the popped request off from the rest, so a walk that starts at it does not run on
		// into the list.
		rq->rq_next = nullptr;
	}
	return rq;
}
// Reads the link of pos after the body has run, so the body must not free pos or put it on another
// list. To consume a list, loop on rq_list_pop instead. After a full walk pos is null.
#define rq_list_for_each(rl, pos) for (pos = (rl)->head; pos; pos = pos->rq_next)

/* Polled completions collected by a driver. */
struct io_comp_batch {
	struct rq_list req_list;
	bool need_ts;
	void (*complete)(struct io_comp_batch *);
};

// Used as an array index in blk_mq_tag_set and blk_mq_ctx, whose arrays have HCTX_MAX_TYPES, so 3,
// entries. A new type goes before HCTX_MAX_TYPES, and every such array then gains an entry that
// has to be set up.
enum hctx_type {
	HCTX_TYPE_DEFAULT,
	HCTX_TYPE_READ,
	HCTX_TYPE_POLL,
	HCTX_MAX_TYPES,
};

// Carries one allocation through the functions that find a tag and set up the request.
// blk_mq_tags_from_data depends on rq_flags and hctx, so both have to be set before it is called.
struct blk_mq_alloc_data {
	struct request_queue *q;
	blk_mq_req_flags_t flags;
	unsigned int shallow_depth;
	blk_opf_t cmd_flags;
	req_flags_t rq_flags;
	unsigned int nr_tags;
	struct rq_list *cached_rqs;
	struct blk_mq_ctx *ctx;
	struct blk_mq_hw_ctx *hctx;
};

/* Tag-set flags (masks). */
#define BLK_MQ_F_SHOULD_MERGE (1u << 0)
#define BLK_MQ_F_TAG_QUEUE_SHARED (1u << 1)
#define BLK_MQ_F_STACKING (1u << 2)
#define BLK_MQ_F_TAG_HCTX_SHARED (1u << 3)
#define BLK_MQ_F_BLOCKING (1u << 4)
#define BLK_MQ_F_NO_SCHED (1u << 5)
#define BLK_MQ_F_NO_SCHED_BY_DEFAULT (1u << 6)
// Bits 0 to 6 are the flags above, so the policy starts at bit 7. BLK_TAG_ALLOC_RR is therefore
// passed as 1 << 7, or 0x80.
#define BLK_MQ_F_ALLOC_POLICY_START_BIT 7
#define BLK_TAG_ALLOC_FIFO 0
#define BLK_TAG_ALLOC_RR 1
// With flags 0x81 the shift leaves 1, BLK_TAG_ALLOC_RR; with 0x01 it leaves 0, BLK_TAG_ALLOC_FIFO.
// Only one bit is kept, so a third policy would need a wider mask.
#define BLK_MQ_FLAG_TO_ALLOC_POLICY(flags) (((flags) >> BLK_MQ_F_ALLOC_POLICY_START_BIT) & 1)

/* Hardware-context state bits. */
enum {
	// Bit numbers for test_bit and its relatives on the context's state word, unlike the BLK_MQ_F_
	// values, which are ready masks.
	BLK_MQ_S_STOPPED,
	BLK_MQ_S_TAG_ACTIVE,
	BLK_MQ_S_SCHED_RESTART,
	BLK_MQ_S_INACTIVE,
};

#define BLK_MQ_MAX_DEPTH 10240
#define BLK_MQ_NO_HCTX_IDX (-1U)

enum blk_eh_timer_return {
	BLK_EH_DONE,
	BLK_EH_RESET_TIMER,
};

struct blk_mq_queue_data {
	struct request *rq;
	bool last;
};

struct blk_mq_queue_map {
	unsigned int *mq_map;
	unsigned int nr_queues;
	unsigned int queue_offset;
};

struct blk_mq_tag_set;
struct blk_mq_hw_ctx;

struct blk_mq_ops {
	blk_status_t (*queue_rq)(struct blk_mq_hw_ctx *, const struct blk_mq_queue_data *);
	void (*commit_rqs)(struct blk_mq_hw_ctx *);
	// The requests arrive chained through rq_next, so their queuelist is not usable until they
	// have been taken off this list.
	void (*queue_rqs)(struct rq_list *rqlist);
	int (*get_budget)(struct request_queue *);
	void (*put_budget)(struct request_queue *, int);
	void (*set_rq_budget_token)(struct request *, int);
	int (*get_rq_budget_token)(struct request *);
	enum blk_eh_timer_return (*timeout)(struct request *);
	int (*poll)(struct blk_mq_hw_ctx *, struct io_comp_batch *);
	void (*complete)(struct request *);
	int (*init_hctx)(struct blk_mq_hw_ctx *, void *, unsigned int);
	void (*exit_hctx)(struct blk_mq_hw_ctx *, unsigned int);
	int (*init_request)(struct blk_mq_tag_set *set, struct request *, unsigned int, unsigned int);
	void (*exit_request)(struct blk_mq_tag_set *set, struct request *, unsigned int);
	void (*cleanup_rq)(struct request *);
	bool (*busy)(struct request_queue *);
	void (*map_queues)(struct blk_mq_tag_set *set);
	void (*show_rq)(struct seq_file *m, struct request *rq);
};

struct blk_mq_tag_set {
	const struct blk_mq_ops *ops;
	struct blk_mq_queue_map map[HCTX_MAX_TYPES];
	unsigned int nr_maps;
	unsigned int nr_hw_queues;
	unsigned int queue_depth;
	unsigned int reserved_tags;
	unsigned int cmd_size;
	int numa_node;
	unsigned int timeout;
	unsigned int flags;
	void *driver_data;
	struct blk_mq_tags **tags;
	struct blk_mq_tags *shared_tags;
	struct mutex tag_list_lock;
	struct list_head tag_list;
	struct srcu_struct *srcu;
};

struct blk_mq_tags {
	unsigned int nr_tags;
	unsigned int nr_reserved_tags;
	unsigned int active_queues;
	struct sbitmap_queue bitmap_tags;
	struct sbitmap_queue breserved_tags;
	struct request **rqs;
	struct request **static_rqs;
	struct list_head page_list;
	spinlock_t lock;
};

struct blk_mq_hw_ctx {
	spinlock_t lock;
	struct list_head dispatch;
	unsigned long state;
	struct delayed_work run_work;
	cpumask_var_t cpumask;
	int next_cpu;
	int next_cpu_batch;
	unsigned long flags;
	void *sched_data;
	struct request_queue *queue;
	struct blk_flush_queue *fq;
	void *driver_data;
	struct sbitmap ctx_map;
	struct blk_mq_ctx *dispatch_from;
	unsigned int dispatch_busy;
	unsigned short type;
	// hctx_for_each_ctx visits exactly the first nr_ctx entries of ctxs, so an entry has to be
	// filled in before it is counted here.
	unsigned short nr_ctx;
	struct blk_mq_ctx **ctxs;
	spinlock_t dispatch_wait_lock;
	struct wait_queue_entry dispatch_wait;
	atomic_t wait_index;
	// Two separate maps: a tag number means something only together with the map it came from.
	// blk_mq_tags_from_data chooses between them by RQF_SCHED_TAGS.
	struct blk_mq_tags *tags;
	struct blk_mq_tags *sched_tags;
	int numa_node;
	unsigned int queue_num;
	atomic_t nr_active;
	struct hlist_node cpuhp_online;
	struct hlist_node cpuhp_dead;
	/* Directory "%u" under "mq"; its release frees the context. */
	struct kobject kobj;
	struct list_head hctx_list;
};

struct blk_mq_ctx {
	spinlock_t lock;
	struct list_head rq_lists[HCTX_MAX_TYPES];
	unsigned int cpu;
	unsigned short index_hw[HCTX_MAX_TYPES];
	// Indexed by hctx_type. blk_mq_map_queue returns the entry as it stands, with no fallback, so
	// a type without hardware queues of its own still needs a usable context here, or the caller
	// gets whatever the slot holds.
	struct blk_mq_hw_ctx *hctxs[HCTX_MAX_TYPES];
	struct request_queue *queue;
	struct blk_mq_ctxs *ctxs;
	/* Directory "cpu%u" under its hardware queue's; holds a reference
	 * on the ctxs record, which is freed after the last context. */
	struct kobject kobj;
};

// The software contexts live in one per-CPU area and cannot be freed one by one. This record gives
// that area a single reference-counted lifetime.
struct blk_mq_ctxs {
	struct kobject kobj;
	struct blk_mq_ctx __percpu *queue_ctx;
};

/* Flush sequencing: one per hardware context. */
#define REQ_FSEQ_PREFLUSH (1u << 0)
#define REQ_FSEQ_DATA (1u << 1)
#define REQ_FSEQ_POSTFLUSH (1u << 2)
#define REQ_FSEQ_DONE (1u << 3)
// Adds up to 7 and leaves out REQ_FSEQ_DONE, which is 8: the mask covers the three steps but not
// the end mark.
#define REQ_FSEQ_ACTIONS (REQ_FSEQ_PREFLUSH | REQ_FSEQ_DATA | REQ_FSEQ_POSTFLUSH)
// In timer ticks, with HZ ticks to a second, so five seconds at every tick rate.
#define FLUSH_PENDING_TIMEOUT (5 * HZ)

struct blk_flush_queue {
	spinlock_t mq_flush_lock;
	// One bit each, so the value is always a legal index into flush_queue[2], and flipping it
	// selects the other list. Both bits share one memory unit and a write to one rewrites the
	// other, so writers of either need the same lock.
	unsigned int flush_pending_idx : 1;
	unsigned int flush_running_idx : 1;
	blk_status_t rq_status;
	unsigned long flush_pending_since;
	struct list_head flush_queue[2];
	unsigned long flush_data_in_flight;
	struct request *flush_rq;
};

/* Time-out walk state. */
struct blk_expired_data {
	bool has_timedout_rq;
	unsigned long next;
	unsigned long timeout_start;
};

/* Insertion flag. */
typedef unsigned int blk_insert_t;
#define BLK_MQ_INSERT_AT_HEAD 1u

// Receives a request and the caller's own pointer. The walks below pass that pointer on as priv,
// so callback and caller have to agree on its type; the compiler does not check it.
typedef bool(busy_tag_iter_fn)(struct request *, void *);

/* Busy walks of one queue, and of one tag map. */
struct bt_iter_data {
	struct blk_mq_hw_ctx *hctx;
	struct request_queue *q;
	busy_tag_iter_fn *fn;
	void *data;
	bool reserved;
};

struct bt_tags_iter_data {
	struct blk_mq_tags *tags;
	busy_tag_iter_fn *fn;
	void *data;
	unsigned int flags;
};

#define BLKDEV_MAX_SCHED_DEPTH 2048
// The mask is 0xffff. BLK_MQ_MAX_DEPTH is 10240, so a tag within that depth fits into these 16
// bits and leaves the upper half of a u32 for something else.
#define BLK_MQ_UNIQUE_TAG_BITS 16
#define BLK_MQ_UNIQUE_TAG_MASK ((1u << BLK_MQ_UNIQUE_TAG_BITS) - 1)

// The ", true" keeps the loop going whatever pointer was read, so a null entry does not end it but
// reaches the body. The table is read only after the bound check; with no hardware queues hctx is
// never assigned.
#define queue_for_each_hw_ctx(q, hctx, i) \
	for ((i) = 0; (i) < (q)->nr_hw_queues && ((hctx) = (q)->hctx_table[i], true); (i)++)

// Same form as the walk above: the entry is loaded only while i is below nr_ctx. A context with no
// software queues leaves ctx unassigned, so do not use it after the loop.
#define hctx_for_each_ctx(hctx, ctx, i) \
	for ((i) = 0; (i) < (hctx)->nr_ctx && ((ctx) = (hctx)->ctxs[(i)], true); (i)++)

extern "C" {

extern struct workqueue_struct *kblockd_workqueue;
extern unsigned long blk_timeout_mask;

/* Tag sets and maps. */
int blk_mq_alloc_tag_set(struct blk_mq_tag_set *set);
int blk_mq_alloc_sq_tag_set(struct blk_mq_tag_set *set, const struct blk_mq_ops *ops, unsigned int queue_depth,
			    unsigned int set_flags);
void blk_mq_free_tag_set(struct blk_mq_tag_set *set);
void blk_mq_map_queues(struct blk_mq_queue_map *qmap);
void blk_mq_map_hw_queues(struct blk_mq_queue_map *qmap, struct device *dev, unsigned int offset);
void blk_mq_pci_map_queues(struct blk_mq_queue_map *qmap, struct pci_dev *pdev, int offset);
/* CPUs to hardware queues from the interrupt affinity of a virtio
 * device's queues, from queue first_vec on. */
struct virtio_device;
void blk_mq_virtio_map_queues(struct blk_mq_queue_map *qmap, struct virtio_device *vdev, int first_vec);
int blk_mq_hw_queue_to_node(struct blk_mq_queue_map *qmap, unsigned int index);
void blk_mq_update_queue_map(struct blk_mq_tag_set *set);
void blk_mq_update_tag_set_shared(struct blk_mq_tag_set *set, bool shared);
void queue_set_hctx_shared(struct request_queue *q, bool shared);

/* Tag maps and request pools. */
struct blk_mq_tags *blk_mq_init_tags(unsigned int total_tags, unsigned int reserved_tags, int node, int alloc_policy);
int blk_mq_init_bitmaps(struct sbitmap_queue *bitmap_tags, struct sbitmap_queue *breserved_tags, unsigned int queue_depth,
			unsigned int reserved, int node, int alloc_policy);
void blk_mq_free_tags(struct blk_mq_tags *tags);
unsigned int blk_mq_get_tag(struct blk_mq_alloc_data *data);
unsigned long blk_mq_get_tags(struct blk_mq_alloc_data *data, int nr_tags, unsigned int *offset);
void blk_mq_put_tag(struct blk_mq_tags *tags, struct blk_mq_ctx *ctx, unsigned int tag);
void blk_mq_put_tags(struct blk_mq_tags *tags, int *tag_array, int nr_tags);
bool __blk_mq_alloc_driver_tag(struct request *rq);
bool blk_mq_get_budget_and_tag(struct request *rq);
void __blk_mq_tag_busy(struct blk_mq_hw_ctx *hctx);
void __blk_mq_tag_idle(struct blk_mq_hw_ctx *hctx);
struct blk_mq_tags *blk_mq_alloc_map_and_rqs(struct blk_mq_tag_set *set, unsigned int hctx_idx, unsigned int depth);
bool __blk_mq_alloc_map_and_rqs(struct blk_mq_tag_set *set, int hctx_idx);
void blk_mq_free_rqs(struct blk_mq_tag_set *set, struct blk_mq_tags *tags, unsigned int hctx_idx);
void blk_mq_free_rq_map(struct blk_mq_tags *tags);
void blk_mq_free_map_and_rqs(struct blk_mq_tag_set *set, struct blk_mq_tags *tags, unsigned int hctx_idx);
void __blk_mq_free_map_and_rqs(struct blk_mq_tag_set *set, unsigned int hctx_idx);
struct request *blk_mq_find_and_get_req(struct blk_mq_tags *tags, unsigned int bitnr);
void blk_mq_queue_tag_busy_iter(struct request_queue *q, busy_tag_iter_fn *fn, void *priv);
void blk_mq_all_tag_iter(struct blk_mq_tags *tags, busy_tag_iter_fn *fn, void *priv);
void blk_mq_tagset_busy_iter(struct blk_mq_tag_set *tagset, busy_tag_iter_fn *fn, void *priv);
bool bt_iter(struct sbitmap *bitmap, unsigned int bitnr, void *data);
bool bt_tags_iter(struct sbitmap *bitmap, unsigned int bitnr, void *data);
bool blk_mq_tagset_count_completed_rqs(struct request *rq, void *data);
void blk_mq_tagset_wait_completed_request(struct blk_mq_tag_set *tagset);
int blk_mq_tag_update_depth(struct blk_mq_hw_ctx *hctx, struct blk_mq_tags **tagsptr, unsigned int tdepth,
			    bool can_grow);
void blk_mq_tag_resize_shared_tags(struct blk_mq_tag_set *set, unsigned int size);
void blk_mq_tag_update_sched_shared_tags(struct request_queue *q);
void blk_mq_tag_wakeup_all(struct blk_mq_tags *tags, bool include_reserve);
int blk_mq_get_hctx_node(struct blk_mq_tag_set *set, unsigned int hctx_idx);
u32 blk_mq_unique_tag(struct request *rq);

/* Requests. */
struct request *blk_mq_alloc_request(struct request_queue *q, blk_opf_t opf, blk_mq_req_flags_t flags);
struct request *blk_mq_alloc_request_hctx(struct request_queue *q, blk_opf_t opf, blk_mq_req_flags_t flags,
					  unsigned int hctx_idx);
struct request *__blk_mq_alloc_requests(struct blk_mq_alloc_data *data);
struct request *blk_mq_rq_ctx_init(struct blk_mq_alloc_data *data, struct blk_mq_tags *tags, unsigned int tag);
void blk_mq_free_request(struct request *rq);
void __blk_mq_free_request(struct request *rq);
void blk_mq_finish_request(struct request *rq);
void blk_mq_put_rq_ref(struct request *rq);
void blk_mq_free_plug_rqs(struct blk_plug *plug);
void blk_rq_init(struct request_queue *q, struct request *rq);

/* Dispatch. */
void blk_mq_run_hw_queue(struct blk_mq_hw_ctx *hctx, bool async);
void blk_mq_delay_run_hw_queue(struct blk_mq_hw_ctx *hctx, unsigned long msecs);
void blk_mq_run_hw_queues(struct request_queue *q, bool async);
void blk_mq_delay_run_hw_queues(struct request_queue *q, unsigned long msecs);
void blk_mq_run_work_fn(struct work_struct *work);
void blk_mq_sched_dispatch_requests(struct blk_mq_hw_ctx *hctx);
int __blk_mq_sched_dispatch_requests(struct blk_mq_hw_ctx *hctx);
bool blk_mq_dispatch_rq_list(struct blk_mq_hw_ctx *hctx, struct list_head *list, unsigned int nr_budgets);
bool blk_mq_hctx_has_pending(struct blk_mq_hw_ctx *hctx);
void blk_mq_hctx_mark_pending(struct blk_mq_hw_ctx *hctx, struct blk_mq_ctx *ctx);
void blk_mq_flush_busy_ctxs(struct blk_mq_hw_ctx *hctx, struct list_head *list);
struct request *blk_mq_dequeue_from_ctx(struct blk_mq_hw_ctx *hctx, struct blk_mq_ctx *start);
void blk_mq_sched_mark_restart_hctx(struct blk_mq_hw_ctx *hctx);
void __blk_mq_sched_restart(struct blk_mq_hw_ctx *hctx);
int blk_mq_dispatch_wake(struct wait_queue_entry *wait, unsigned int mode, int flags, void *key);
void blk_mq_commit_rqs(struct blk_mq_hw_ctx *hctx, int queued, bool from_schedule);
void blk_mq_stop_hw_queue(struct blk_mq_hw_ctx *hctx);
void blk_mq_stop_hw_queues(struct request_queue *q);
void blk_mq_start_hw_queue(struct blk_mq_hw_ctx *hctx);
void blk_mq_start_hw_queues(struct request_queue *q);
void blk_mq_start_stopped_hw_queue(struct blk_mq_hw_ctx *hctx, bool async);
void blk_mq_start_stopped_hw_queues(struct request_queue *q, bool async);

/* Completion. */
void blk_mq_complete_request(struct request *rq);
bool blk_mq_complete_request_remote(struct request *rq);
void blk_mq_end_request(struct request *rq, blk_status_t error);
void __blk_mq_end_request(struct request *rq, blk_status_t error);
// Has the signature of the complete member of io_comp_batch, so it can be stored there directly.
void blk_mq_end_request_batch(struct io_comp_batch *iob);
void blk_account_io_start(struct request *req);
void blk_account_io_completion(struct request *req, unsigned int bytes);
void blk_account_io_done(struct request *req, u64 now);
unsigned int blk_mq_in_flight(struct request_queue *q, struct block_device *part);
void blk_mq_in_flight_rw(struct request_queue *q, struct block_device *part, unsigned int inflight[2]);
bool blk_mq_queue_inflight(struct request_queue *q);
int blk_mq_poll(struct request_queue *q, blk_qc_t cookie, struct io_comp_batch *iob, unsigned int flags);
int blk_hctx_poll(struct request_queue *q, struct blk_mq_hw_ctx *hctx, struct io_comp_batch *iob, unsigned int flags);
blk_status_t blk_execute_rq(struct request *rq, bool at_head);
void blk_execute_rq_nowait(struct request *rq, bool at_head);
void blk_mq_start_request(struct request *rq);
bool blk_update_request(struct request *req, blk_status_t error, unsigned int nr_bytes);
int blk_softirq_cpu_dead(unsigned int cpu);
bool blk_rq_is_poll(struct request *rq);
int blk_rq_poll(struct request *rq, struct io_comp_batch *iob, unsigned int poll_flags);
void blk_steal_bios(struct bio_list *list, struct request *rq);
void blk_rq_unprep_clone(struct request *rq);
int blk_rq_prep_clone(struct request *rq, struct request *rq_src, struct bio_set *bs, gfp_t gfp_mask,
		      int (*bio_ctr)(struct bio *, struct bio *, void *), void *data);
void blk_mq_update_nr_hw_queues(struct blk_mq_tag_set *set, int nr_hw_queues);
int blk_mq_update_nr_requests(struct request_queue *q, unsigned int nr);

/* Plugging, insertion and issue. */
void blk_add_rq_to_plug(struct blk_plug *plug, struct request *rq);
void blk_mq_flush_plug_list(struct blk_plug *plug, bool from_schedule);
void blk_mq_insert_request(struct request *rq, blk_insert_t flags);
blk_status_t blk_mq_request_issue_directly(struct request *rq, bool last);
void blk_mq_try_issue_directly(struct blk_mq_hw_ctx *hctx, struct request *rq);
void blk_mq_try_issue_list_directly(struct blk_mq_hw_ctx *hctx, struct list_head *list);
blk_status_t blk_insert_cloned_request(struct request *rq);

/* Freezing, quiescing, requeueing, time-outs. */
bool blk_freeze_queue_start(struct request_queue *q);
bool blk_freeze_queue_start_non_owner(struct request_queue *q);
bool __blk_freeze_queue_start(struct request_queue *q, struct task_struct *owner);
void blk_mq_freeze_queue_wait(struct request_queue *q);
int blk_mq_freeze_queue_wait_timeout(struct request_queue *q, unsigned long timeout);
void blk_freeze_queue(struct request_queue *q);
void blk_mq_freeze_queue(struct request_queue *q);
void __blk_mq_unfreeze_queue(struct request_queue *q, bool force_atomic);
void blk_mq_unfreeze_queue(struct request_queue *q);
void blk_mq_unfreeze_queue_non_owner(struct request_queue *q);
void blk_mq_quiesce_queue_nowait(struct request_queue *q);
void blk_mq_quiesce_queue(struct request_queue *q);
void blk_mq_unquiesce_queue(struct request_queue *q);
void blk_mq_quiesce_tagset(struct blk_mq_tag_set *set);
void blk_mq_unquiesce_tagset(struct blk_mq_tag_set *set);
void blk_mq_wait_quiesce_done(struct blk_mq_tag_set *set);
void blk_mq_wake_waiters(struct request_queue *q);
void __blk_mq_requeue_request(struct request *rq);
void blk_mq_requeue_request(struct request *rq, bool kick_requeue_list);
void blk_mq_kick_requeue_list(struct request_queue *q);
void blk_mq_delay_kick_requeue_list(struct request_queue *q, unsigned long msecs);
void blk_mq_requeue_work(struct work_struct *work);
void blk_mq_cancel_work_sync(struct request_queue *q);
void blk_add_timer(struct request *req);
void blk_abort_request(struct request *req);
// This and blk_mq_handle_expired have the form of busy_tag_iter_fn, so either can be handed to
// blk_mq_queue_tag_busy_iter with its state in priv.
bool blk_mq_check_expired(struct request *rq, void *priv);
bool blk_mq_handle_expired(struct request *rq, void *priv);
void blk_mq_timeout_work(struct work_struct *work);
unsigned long blk_rq_timeout(unsigned long timeout);
int blk_timeout_init(void);

/* Flush sequencing. */
bool blk_insert_flush(struct request *rq);
void blk_flush_complete_seq(struct request *rq, struct blk_flush_queue *fq, unsigned int seq, blk_status_t error);
struct blk_flush_queue *blk_alloc_flush_queue(int node, int cmd_size, gfp_t flags);
void blk_free_flush_queue(struct blk_flush_queue *fq);
bool is_flush_rq(struct request *rq);
// This and the next function have the type rq_end_io_fn and can be stored in a request's end_io;
// changing the signature means changing that type too.
enum rq_end_io_ret flush_end_io(struct request *flush_rq, blk_status_t error);
enum rq_end_io_ret mq_flush_data_end_io(struct request *rq, blk_status_t error);

/* Queue set-up, contexts and hot-plug. */
struct request_queue *blk_mq_alloc_queue(struct blk_mq_tag_set *set, struct queue_limits *lim, void *queuedata);
int blk_mq_init_allocated_queue(struct blk_mq_tag_set *set, struct request_queue *q);
struct gendisk *__blk_mq_alloc_disk(struct blk_mq_tag_set *set, struct queue_limits *lim, void *queuedata,
				    struct lock_class_key *lkclass);
struct gendisk *blk_mq_alloc_disk_for_queue(struct request_queue *q, struct lock_class_key *lkclass);
void blk_mq_realloc_hw_ctxs(struct blk_mq_tag_set *set, struct request_queue *q);
struct blk_mq_hw_ctx *blk_mq_alloc_and_init_hctx(struct blk_mq_tag_set *set, struct request_queue *q, int hctx_idx,
						 int node);
void blk_mq_exit_hctx(struct request_queue *q, struct blk_mq_tag_set *set, struct blk_mq_hw_ctx *hctx,
		      unsigned int hctx_idx);
void __blk_mq_remove_cpuhp(struct blk_mq_hw_ctx *hctx);
void blk_mq_map_swqueue(struct request_queue *q);
void blk_mq_destroy_queue(struct request_queue *q);
void blk_mq_exit_queue(struct request_queue *q);
void blk_mq_release(struct request_queue *q);
// A handler gets only the list node, and a hardware context has two, cpuhp_online and cpuhp_dead.
// It has to name the member the node really is when it works back to the context; the other one
// gives a wrong address.
int blk_mq_hctx_notify_online(unsigned int cpu, struct hlist_node *node);
int blk_mq_hctx_notify_offline(unsigned int cpu, struct hlist_node *node);
int blk_mq_hctx_notify_dead(unsigned int cpu, struct hlist_node *node);
bool blk_mq_has_request(struct request *rq, void *data);
void blk_mq_hctx_set_fq_lock_class(struct blk_mq_hw_ctx *hctx, struct lock_class_key *key);
int blk_mq_init(void);

/* Merging into queued requests. */
bool blk_mq_sched_bio_merge(struct request_queue *q, struct bio *bio, unsigned int nr_segs);
bool blk_mq_sched_try_insert_merge(struct request_queue *q, struct request *rq, struct list_head *free);

} // extern "C"

/* The current CPU's software queue and its hardware context for an
 * operation. */
static inline struct blk_mq_ctx *blk_mq_get_ctx_on(struct request_queue *q, unsigned int cpu)
{
	// Nothing here pins the caller to a CPU. If it moves afterwards, the pointer still names the
	// context of the CPU passed in, not that of the one it now runs on.
	return per_cpu_ptr(q->queue_ctx, cpu);
}

static inline enum hctx_type blk_mq_get_hctx_type(blk_opf_t opf)
{
	// Tested before the operation, so a polled read goes to the poll queues and not to the read
	// queues.
	if (opf & REQ_POLLED)
		return HCTX_TYPE_POLL;
	if ((opf & REQ_OP_MASK) == REQ_OP_READ)
		return HCTX_TYPE_READ;
	return HCTX_TYPE_DEFAULT;
}

// A read without REQ_POLLED takes slot HCTX_TYPE_READ, a plain write slot HCTX_TYPE_DEFAULT. Only
// flags and software context matter; the current CPU is not consulted.
static inline struct blk_mq_hw_ctx *blk_mq_map_queue(blk_opf_t opf, struct blk_mq_ctx *ctx)
{
	return ctx->hctxs[blk_mq_get_hctx_type(opf)];
}

// The CPU of the software context the request belongs to, which need not be the one running now.
// mq_ctx must be set, as it is followed without a check.
static inline unsigned int blk_mq_rq_cpu(struct request *rq) { return rq->mq_ctx->cpu; }

static inline bool blk_mq_hctx_stopped(struct blk_mq_hw_ctx *hctx)
{
	// The usual case, a running queue, is answered here without paying for the barrier.
	if (!test_bit(BLK_MQ_S_STOPPED, &hctx->state))
		return false;
	/* Pairs with the barrier of a restart: read the bit again. */
	smp_mb();
	// If a restart cleared the bit between the two reads, this gives false and the caller goes on.
	// The barrier also orders what the caller stored before the call, such as a newly queued
	// request, ahead of this read.
	return test_bit(BLK_MQ_S_STOPPED, &hctx->state);
}

// Give a tag back to the same map it was taken from, so rq_flags must not change its
// RQF_SCHED_TAGS bit between the two. data->hctx has to be set.
static inline struct blk_mq_tags *blk_mq_tags_from_data(struct blk_mq_alloc_data *data)
{
	if (data->rq_flags & RQF_SCHED_TAGS)
		return data->hctx->sched_tags;
	return data->hctx->tags;
}

// Expects the tag-set masks; the flag's value, 8, turns into true on return.
static inline bool blk_mq_is_shared_tags(unsigned int flags) { return flags & BLK_MQ_F_TAG_HCTX_SHARED; }

// Reserved tags take the lowest numbers: with nr_reserved_tags 2, tags 0 and 1 are reserved and 2
// is the first ordinary one. With 0 the answer is false for every tag.
static inline bool blk_mq_tag_is_reserved(struct blk_mq_tags *tags, unsigned int tag)
{
	return tag < tags->nr_reserved_tags;
}
