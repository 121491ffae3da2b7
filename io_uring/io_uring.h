/* Submission rings inside the kernel: the ring context, the request, the
 * per-task context and the operation table, shared by the files of this
 * directory only (other subsystems see include/korvu/io_uring.h).
 *
 * Locks, in the order they nest: uring_lock (mutex: submission, the
 * request cache, registration, task-work runs), then completion_lock
 * (spinlock: CQ slot reservation outside uring_lock, the overflow list,
 * cq_extra and the drain list). A second ring's uring_lock is never
 * waited for while one is held. */
#pragma once

#include <korvu/atomic.h>
#include <korvu/bvec.h>
#include <korvu/completion.h>
#include <korvu/hrtimer.h>
#include <korvu/io_uring.h>
#include <korvu/io_uring/cmd.h>
#include <korvu/ktime.h>
#include <korvu/list.h>
#include <korvu/llist.h>
#include <korvu/mutex.h>
#include <korvu/nospec.h>
#include <korvu/poll.h>
#include <korvu/percpu-refcount.h>
#include <korvu/rcupdate.h>
#include <korvu/refcount.h>
#include <korvu/signal_types.h>
#include <korvu/slab.h>
#include <korvu/spinlock.h>
#include <korvu/task_work.h>
#include <korvu/timekeeping.h>
#include <korvu/types.h>
#include <korvu/uio.h>
#include <korvu/wait.h>
#include <korvu/workqueue.h>
#include <korvu/xarray.h>
#include <uapi/korvu/io_uring.h>

struct file;
struct page;
struct task_struct;
struct user_struct;
struct sk_buff;
struct ubuf_info;
struct mm_struct;
struct cred;
struct io_kiocb;
struct __kernel_timespec;

static_assert(sizeof(struct io_uring_params) == 120);
static_assert(sizeof(struct io_uring_sqe) == 64);
static_assert(sizeof(struct io_uring_cqe) == 16);
static_assert(sizeof(struct io_uring_getevents_arg) == 24);
static_assert(sizeof(struct io_uring_rsrc_register) == 32);
static_assert(sizeof(struct io_uring_rsrc_update) == 16);
static_assert(sizeof(struct io_uring_rsrc_update2) == 32);
static_assert(sizeof(struct io_uring_probe) == 16);
static_assert(sizeof(struct io_uring_file_index_range) == 16);

/* Sizes and limits of the ring. */
constexpr unsigned int IORING_MAX_ENTRIES = 32768;
constexpr unsigned int IORING_MAX_CQ_ENTRIES = 2 * IORING_MAX_ENTRIES;
constexpr unsigned int IORING_SETUP_FLAGS_MASK = 0x1ffff;
constexpr unsigned int IORING_ENTER_FLAGS_MASK = 0x3f;
constexpr unsigned int IO_RINGFD_REG_MAX = 16;

struct io_uring {
	u32 head;
	u32 tail;
};

/* The shared ring header; the CQE array starts at byte 64. */
struct io_rings {
	struct io_uring sq, cq;
	u32 sq_ring_mask, cq_ring_mask;
	u32 sq_ring_entries, cq_ring_entries;
	u32 sq_dropped;
	atomic_t sq_flags;
	u32 cq_flags;
	u32 cq_overflow;
	u8 __pad[16];
	struct io_uring_cqe cqes[];
};
static_assert(offsetof(struct io_rings, sq_dropped) == 32);
static_assert(offsetof(struct io_rings, sq_flags) == 36);
static_assert(offsetof(struct io_rings, cq_overflow) == 44);
static_assert(offsetof(struct io_rings, cqes) == 64);

/* Bits of check_cq. */
constexpr unsigned int IO_CHECK_CQ_OVERFLOW_BIT = 0;
constexpr unsigned int IO_CHECK_CQ_DROPPED_BIT = 1;

struct io_overflow_cqe {
	struct list_head list;
	struct io_uring_cqe cqe; /* followed by two words on 32-byte rings */
};

/* The completion a request will post. */
struct io_cqe {
	u64 user_data;
	s32 res;
	union {
		u32 flags;
		int fd; /* before issue: the SQE's descriptor */
	};
};

/* Request flags; bits 0 to 6 are the SQE flags. */
enum {
	REQ_F_FIXED_FILE_BIT = IOSQE_FIXED_FILE_BIT,
	REQ_F_IO_DRAIN_BIT = IOSQE_IO_DRAIN_BIT,
	REQ_F_LINK_BIT = IOSQE_IO_LINK_BIT,
	REQ_F_HARDLINK_BIT = IOSQE_IO_HARDLINK_BIT,
	REQ_F_FORCE_ASYNC_BIT = IOSQE_ASYNC_BIT,
	REQ_F_BUFFER_SELECT_BIT = IOSQE_BUFFER_SELECT_BIT,
	REQ_F_CQE_SKIP_BIT = IOSQE_CQE_SKIP_SUCCESS_BIT,
	REQ_F_FAIL_BIT = 8,
	REQ_F_INFLIGHT_BIT,
	REQ_F_CUR_POS_BIT,
	REQ_F_NOWAIT_BIT,
	REQ_F_LINK_TIMEOUT_BIT,
	REQ_F_NEED_CLEANUP_BIT,
	REQ_F_POLLED_BIT,
	REQ_F_BUFFER_SELECTED_BIT,
	REQ_F_BUFFER_RING_BIT,
	REQ_F_REISSUE_BIT,
	REQ_F_CREDS_BIT,
	REQ_F_REFCOUNT_BIT,
	REQ_F_ARM_LTIMEOUT_BIT,
	REQ_F_ASYNC_DATA_BIT,
	REQ_F_SKIP_LINK_CQES_BIT,
	REQ_F_SINGLE_POLL_BIT,
	REQ_F_DOUBLE_POLL_BIT,
	REQ_F_MULTISHOT_BIT,
	REQ_F_APOLL_MULTISHOT_BIT,
	REQ_F_CLEAR_POLLIN_BIT,
	REQ_F_HASH_LOCKED_BIT,
	REQ_F_SUPPORT_NOWAIT_BIT,
	REQ_F_ISREG_BIT,
	REQ_F_POLL_NO_LAZY_BIT,
	REQ_F_CAN_POLL_BIT,
	REQ_F_BL_EMPTY_BIT,
	REQ_F_BL_NO_RECYCLE_BIT,
	REQ_F_BUFFERS_COMMIT_BIT,
	REQ_F_BUF_MORE_BIT,
};
static_assert(REQ_F_BUF_MORE_BIT == 36);

#define IO_REQ_F(name) (1ull << REQ_F_##name##_BIT)
constexpr u64 REQ_F_FIXED_FILE = IO_REQ_F(FIXED_FILE);
constexpr u64 REQ_F_IO_DRAIN = IO_REQ_F(IO_DRAIN);
constexpr u64 REQ_F_LINK = IO_REQ_F(LINK);
constexpr u64 REQ_F_HARDLINK = IO_REQ_F(HARDLINK);
constexpr u64 REQ_F_FORCE_ASYNC = IO_REQ_F(FORCE_ASYNC);
constexpr u64 REQ_F_BUFFER_SELECT = IO_REQ_F(BUFFER_SELECT);
constexpr u64 REQ_F_CQE_SKIP = IO_REQ_F(CQE_SKIP);
constexpr u64 REQ_F_FAIL = IO_REQ_F(FAIL);
constexpr u64 REQ_F_INFLIGHT = IO_REQ_F(INFLIGHT);
constexpr u64 REQ_F_CUR_POS = IO_REQ_F(CUR_POS);
constexpr u64 REQ_F_NOWAIT = IO_REQ_F(NOWAIT);
constexpr u64 REQ_F_NEED_CLEANUP = IO_REQ_F(NEED_CLEANUP);
constexpr u64 REQ_F_POLLED = IO_REQ_F(POLLED);
constexpr u64 REQ_F_BUFFER_SELECTED = IO_REQ_F(BUFFER_SELECTED);
constexpr u64 REQ_F_REISSUE = IO_REQ_F(REISSUE);
constexpr u64 REQ_F_CREDS = IO_REQ_F(CREDS);
constexpr u64 REQ_F_REFCOUNT = IO_REQ_F(REFCOUNT);
constexpr u64 REQ_F_ASYNC_DATA = IO_REQ_F(ASYNC_DATA);
constexpr u64 REQ_F_SKIP_LINK_CQES = IO_REQ_F(SKIP_LINK_CQES);
constexpr u64 REQ_F_MULTISHOT = IO_REQ_F(MULTISHOT);
constexpr u64 REQ_F_APOLL_MULTISHOT = IO_REQ_F(APOLL_MULTISHOT);
constexpr u64 REQ_F_SUPPORT_NOWAIT = IO_REQ_F(SUPPORT_NOWAIT);
constexpr u64 REQ_F_ISREG = IO_REQ_F(ISREG);
constexpr u64 REQ_F_CAN_POLL = IO_REQ_F(CAN_POLL);
constexpr u64 REQ_F_LINK_TIMEOUT = IO_REQ_F(LINK_TIMEOUT);
constexpr u64 REQ_F_SINGLE_POLL = IO_REQ_F(SINGLE_POLL);
constexpr u64 REQ_F_DOUBLE_POLL = IO_REQ_F(DOUBLE_POLL);
constexpr u64 REQ_F_CLEAR_POLLIN = IO_REQ_F(CLEAR_POLLIN);
constexpr u64 REQ_F_HASH_LOCKED = IO_REQ_F(HASH_LOCKED);
constexpr u64 REQ_F_POLL_NO_LAZY = IO_REQ_F(POLL_NO_LAZY);
constexpr u64 REQ_F_ARM_LTIMEOUT = IO_REQ_F(ARM_LTIMEOUT);
constexpr u64 REQ_F_BUFFER_RING = IO_REQ_F(BUFFER_RING);
constexpr u64 REQ_F_BUFFERS_COMMIT = IO_REQ_F(BUFFERS_COMMIT);
constexpr u64 REQ_F_BL_EMPTY = IO_REQ_F(BL_EMPTY);
constexpr u64 REQ_F_BL_NO_RECYCLE = IO_REQ_F(BL_NO_RECYCLE);
constexpr u64 REQ_F_BUF_MORE = IO_REQ_F(BUF_MORE);
/* The flags whose clean-up a freed request must run. */
constexpr u64 IO_REQ_CLEAN_FLAGS =
	REQ_F_BUFFER_SELECTED | REQ_F_NEED_CLEANUP | REQ_F_POLLED | REQ_F_INFLIGHT | REQ_F_CREDS | REQ_F_ASYNC_DATA;
constexpr u64 IO_REQ_LINK_FLAGS = REQ_F_LINK | REQ_F_HARDLINK;
/* A finishing request with one of these disarms its linked timeout or
 * fails its chain, under completion_lock. */
constexpr u64 IO_DISARM_MASK = REQ_F_ARM_LTIMEOUT | REQ_F_LINK_TIMEOUT | REQ_F_FAIL;

/* Issue results besides 0 and negative errors. */
constexpr int IOU_OK = 0;
constexpr int IOU_ISSUE_SKIP_COMPLETE = -529;
constexpr int IOU_REQUEUE = -3072;
constexpr int IOU_STOP_MULTISHOT = -125;

/* Work-item flags of the worker pool. */
constexpr unsigned int IO_WQ_WORK_CANCEL = 1;
constexpr unsigned int IO_WQ_WORK_HASHED = 2;
constexpr unsigned int IO_WQ_WORK_UNBOUND = 4;
constexpr unsigned int IO_WQ_WORK_CONCURRENT = 16;
constexpr unsigned int IO_WQ_HASH_SHIFT = 24;

struct io_wq_work_node {
	struct io_wq_work_node *next;
};

struct io_wq_work {
	struct io_wq_work_node list;
	atomic_t flags;
	int cancel_seq;
};

struct io_wq_work_list {
	struct io_wq_work_node *first;
	struct io_wq_work_node *last;
};

static inline bool wq_list_empty(const struct io_wq_work_list *list) { return !list->first; }

static inline void wq_list_add_tail(struct io_wq_work_node *node, struct io_wq_work_list *list)
{
	node->next = nullptr;
	if (!list->first)
		list->first = node;
	else
		list->last->next = node;
	list->last = node;
}

static inline void wq_list_add_head(struct io_wq_work_node *node, struct io_wq_work_list *list)
{
	node->next = list->first;
	if (!node->next)
		list->last = node;
	list->first = node;
}

static inline void wq_list_add_after(struct io_wq_work_node *node, struct io_wq_work_node *pos,
				     struct io_wq_work_list *list)
{
	node->next = pos->next;
	pos->next = node;
	if (!node->next)
		list->last = node;
}

/* Cuts first..last out of the list; prev is the node before first. */
static inline void wq_list_cut(struct io_wq_work_list *list, struct io_wq_work_node *last,
			       struct io_wq_work_node *prev)
{
	if (!prev)
		list->first = last->next;
	else
		prev->next = last->next;
	if (last == list->last)
		list->last = prev;
	last->next = nullptr;
}

constexpr unsigned int IO_WQ_HASH_ORDER = 6;
constexpr unsigned int IO_WQ_NR_HASH_BUCKETS = 1u << IO_WQ_HASH_ORDER;

/* The hashed-work state shared by the pools of one ring: bit n of map is
 * set while a worker runs items of bucket n. */
struct io_wq_hash {
	refcount_t refs;
	unsigned long map;
	struct wait_queue_head wait;
};

typedef struct io_wq_work *(free_work_fn)(struct io_wq_work *);
typedef void(io_wq_work_fn)(struct io_wq_work *);
typedef bool(work_cancel_fn)(struct io_wq_work *, void *);

struct io_wq_data {
	struct io_wq_hash *hash;
	struct task_struct *task;
	io_wq_work_fn *do_work;
	free_work_fn *free_work;
};

enum {
	IO_WQ_ACCT_BOUND = 0,
	IO_WQ_ACCT_UNBOUND = 1,
	IO_WQ_ACCT_NR = 2,
};
enum { IO_WQ_BOUND = 0, IO_WQ_UNBOUND = 1 };

enum io_wq_cancel {
	IO_WQ_CANCEL_OK = 0,
	IO_WQ_CANCEL_RUNNING = 1,
	IO_WQ_CANCEL_NOTFOUND = 2,
};

/* Task-work state handed to callbacks; the runner holds uring_lock. */
struct io_tw_state {};
typedef void (*io_req_tw_func_t)(struct io_kiocb *req, struct io_tw_state *ts);

struct io_task_work {
	struct llist_node node;
	io_req_tw_func_t func;
};

/* One registered buffer: its user range and the pinned pages behind it. */
struct io_mapped_ubuf {
	u64 ubuf;
	unsigned int len;
	unsigned int nr_bvecs;
	unsigned int folio_shift;
	refcount_t refs;
	unsigned long acct_pages;
	struct bio_vec bvec[];
};

struct io_rsrc_data;

/* A generation of registered resources: requests that used a fixed
 * file or buffer hold it, so an item replaced meanwhile is released only
 * after they are done. */
struct io_rsrc_node {
	struct io_ring_ctx *ctx;
	int refs;
	bool empty;
	u16 type;
	struct list_head node;
	u64 tag;
	void *item;
};

struct io_rsrc_data {
	struct io_ring_ctx *ctx;
	u64 *tags;
	unsigned int nr;
	u16 rsrc_type;
	bool quiesce;
};

struct io_fixed_file {
	/* The file with its nowait (bit 0) and regular (bit 1) flags. */
	unsigned long file_ptr;
};

static inline struct file *io_slot_file(struct io_fixed_file *slot) { return (struct file *)(slot->file_ptr & ~3ul); }

struct io_file_table {
	struct io_fixed_file *files;
	unsigned long *bitmap;
	unsigned int alloc_hint;
};

struct io_submit_link {
	struct io_kiocb *head;
	struct io_kiocb *last;
};

/* Records a ring keeps, at most, of each kind: the asynchronous states
 * of reads, writes and messages, and the smaller sets of poll states,
 * futex waits and resource nodes. */
constexpr unsigned int IO_ALLOC_CACHE_MAX = 128;
constexpr unsigned int IO_POLL_ALLOC_CACHE_MAX = 32;
constexpr unsigned int IO_FUTEX_ALLOC_CACHE_MAX = 32;
constexpr unsigned int IO_RSRC_NODE_CACHE_MAX = 32;

/* Freed per-request records a ring keeps for its next requests, so a
 * busy ring stops allocating; a bounded stack used under uring_lock. */
struct io_alloc_cache {
	void **entries;
	unsigned int nr_cached;
	unsigned int max_cached;
};

/* False when memory ran out. */
static inline bool io_alloc_cache_init(struct io_alloc_cache *cache, unsigned int max_nr)
{
	cache->entries = (void **)kmalloc_array(max_nr, sizeof(void *), GFP_KERNEL);
	cache->nr_cached = 0;
	cache->max_cached = cache->entries ? max_nr : 0;
	return cache->entries != nullptr;
}

static inline void *io_alloc_cache_get(struct io_alloc_cache *cache)
{
	return cache->nr_cached ? cache->entries[--cache->nr_cached] : nullptr;
}

/* False when the cache is full: the caller frees the record. */
static inline bool io_alloc_cache_put(struct io_alloc_cache *cache, void *entry)
{
	if (cache->nr_cached >= cache->max_cached)
		return false;
	cache->entries[cache->nr_cached++] = entry;
	return true;
}

static inline void io_alloc_cache_free(struct io_alloc_cache *cache, void (*free)(const void *))
{
	void *entry;

	while ((entry = io_alloc_cache_get(cache)))
		free(entry);
	kfree(cache->entries);
	cache->entries = nullptr;
	cache->max_cached = 0;
}

struct io_submit_state {
	struct io_wq_work_node free_list;
	struct io_wq_work_node compl_reqs;
	struct io_wq_work_node *compl_last;
	struct io_submit_link link;
	bool plug_started;
	bool need_plug;
	bool cq_flush;
	u16 submit_nr;
};

struct io_defer_entry {
	struct list_head list;
	struct io_kiocb *req;
	u32 seq;
};

/* A cancellation hash table: requests by user_data. */
struct io_hash_bucket {
	spinlock_t lock;
	struct hlist_head list;
};

struct io_hash_table {
	struct io_hash_bucket *hbs;
	unsigned int hash_bits;
};

/* What a cancellation matches (see io_cancel_req_match). */
struct io_cancel_data {
	struct io_ring_ctx *ctx;
	u64 data;
	struct file *file;
	u8 opcode;
	u32 flags;
	int seq;
};

/* One registration of a request on a file's wait queue. */
struct io_poll {
	struct file *file;
	struct wait_queue_head *head;
	__poll_t events;
	int retries;
	struct wait_queue_entry wait;
};

/* The retry-on-readiness state of a request. */
struct async_poll {
	struct io_poll poll;
	struct io_poll *double_poll;
};

enum {
	IO_APOLL_OK = 0,
	IO_APOLL_ABORTED = 1,
	IO_APOLL_READY = 2,
};

/* The mark a ring's own completion posting puts on its wake-ups. */
constexpr unsigned long EPOLL_RING_WAKE = 0x8000000;

struct io_ring_ctx {
	/* Read mostly. */
	unsigned int flags;
	unsigned int drain_next : 1;
	unsigned int restricted : 1;
	unsigned int off_timeout_used : 1;
	unsigned int drain_active : 1;
	unsigned int has_evfd : 1;
	unsigned int task_complete : 1;
	unsigned int lockless_cq : 1;
	unsigned int syscall_iopoll : 1;
	unsigned int poll_activated : 1;
	unsigned int drain_disabled : 1;
	unsigned int compat : 1;
	unsigned int iowq_limits_set : 1;
	/* Worker limits (bound, unbound) for the pools of member tasks. */
	u32 iowq_limits[2];
	struct task_struct *submitter_task;
	struct io_rings *rings;
	/* Armed requests by user_data: cancel_table under its bucket locks,
	 * cancel_table_locked under uring_lock. */
	struct io_hash_table cancel_table;
	struct io_hash_table cancel_table_locked;
	atomic_t cancel_seq;
	/* The registered eventfd (under RCU) and the CQ tail it last saw. */
	struct io_ev_fd __rcu *io_ev_fd;
	unsigned int evfd_last_cq_tail;
	/* Hashed-work state of the task pools of this ring, under uring_lock. */
	struct io_wq_hash *hash_map;
	struct percpu_ref refs;
	int clockid;
	s64 clock_offset;
	enum task_work_notify_mode notify_method;
	/* The submission thread serving this ring (SQPOLL), the credentials
	 * it submits with, its idle time in ticks, this ring's place in the
	 * thread's ring list, and the tasks waiting for SQ space. */
	struct io_sq_data *sq_data;
	const struct cred *sq_creds;
	unsigned int sq_thread_idle;
	struct list_head sqd_list;
	struct wait_queue_head sqo_sq_wait;

	/* Submission side, under uring_lock. */
	struct mutex uring_lock;
	u32 *sq_array;
	struct io_uring_sqe *sq_sqes;
	unsigned int cached_sq_head;
	unsigned int sq_entries;
	struct io_rsrc_node *rsrc_node;
	struct io_file_table file_table;
	struct io_mapped_ubuf **user_bufs;
	unsigned int nr_user_files;
	unsigned int nr_user_bufs;
	struct io_submit_state submit_state;
	/* Asynchronous records of reads and writes, of socket messages, and
	 * the retry states of requests waiting for readiness. */
	struct io_alloc_cache rw_cache;
	struct io_alloc_cache netmsg_cache;
	struct io_alloc_cache apoll_cache;
	/* SQE copies of pass-through commands, and the commands a
	 * cancellation asks their drivers about (linked by hash_node). */
	struct io_alloc_cache uring_cache;
	struct hlist_head cancelable_uring_cmd;
	/* Polled requests queued to their devices (IORING_SETUPF_IOPOLL),
	 * linked through comp_list, completed ones first; whether they are
	 * on more than one file. */
	struct io_wq_work_list iopoll_list;
	bool poll_multi_queue;

	/* Completion posting. */
	struct io_uring_cqe *cqe_cached;
	struct io_uring_cqe *cqe_sentinel;
	unsigned int cached_cq_tail;
	unsigned int cq_entries;
	int cq_extra;

	/* Timeouts: timeout_lock (interrupts off) guards timeout_list. */
	spinlock_t timeout_lock;
	struct list_head timeout_list;
	/* Armed linked timeouts. */
	struct list_head ltimeout_list;
	u32 cq_last_tm_flush;

	/* Waiters and remote task-work producers. */
	struct llist_head work_llist;
	unsigned long check_cq;
	atomic_t cq_wait_nr;
	atomic_t cq_timeouts;
	struct wait_queue_head cq_wait;

	spinlock_t completion_lock;
	struct list_head cq_overflow_list;
	struct list_head defer_list;
	unsigned int file_alloc_start;
	unsigned int file_alloc_end;
	struct wait_queue_head poll_wq;
	struct io_rsrc_data *file_data;
	struct io_rsrc_data *buf_data;
	struct list_head rsrc_ref_list;
	struct wait_queue_head rsrc_quiesce_wq;
	unsigned int rsrc_quiesce;
	struct user_struct *user;
	struct mm_struct *mm_account;
	struct llist_head fallback_llist;
	struct work_struct fallback_work;
	struct work_struct exit_work;
	struct list_head tctx_list;
	struct completion ref_comp;
	/* Registered credentials by id (1 to 65535), under uring_lock. */
	struct xarray personalities;
	u32 pers_next;
	/* Provided-buffer groups by id (kbuf.cpp), under uring_lock; read
	 * under RCU by mmap. */
	struct xarray io_bl_xa;
	/* Waiting futex and waitid requests (futex.cpp, waitid.cpp), linked
	 * through hash_node, under uring_lock. */
	struct hlist_head futex_list;
	/* Receive queues (NAPI instances) the ring's polled sockets use,
	 * busy-polled by waiters and the SQPOLL thread (napi.cpp): the list in
	 * the order seen, walked under RCU, and a 16-bucket table by id, both
	 * changed under napi_lock; the budget and mode, read without locks;
	 * whether new instances are recorded. */
	struct list_head napi_list;
	spinlock_t napi_lock;
	ktime_t napi_busy_poll_dt;
	bool napi_prefer_busy_poll;
	bool napi_enabled;
	struct hlist_head napi_ht[16];
	/* Wait records of single futex waits, under uring_lock. */
	struct io_alloc_cache futex_cache;
	/* Free resource nodes, under uring_lock. */
	struct io_alloc_cache rsrc_node_cache;
	struct hlist_head waitid_list;
	u16 n_ring_pages;
	u16 n_sqe_pages;
	struct page **ring_pages;
	struct page **sqe_pages;
};

/* The request: one per SQE in flight. Of it only the 56 bytes after the
 * file pointer, the operation's command area, are per-operation. */
struct io_cmd_data {
	struct file *file;
	u8 data[56];
};

struct io_kiocb {
	union {
		struct file *file;
		struct io_cmd_data cmd;
	};
	u8 opcode;
	u8 iopoll_completed;
	/* The group to select from, then the selected buffer's id. */
	u16 buf_index;
	/* The group of a selected buffer, for giving it back. */
	u16 kbuf_bgid;
	struct io_buffer *kbuf;
	unsigned int nr_tw;
	u64 flags;
	struct io_cqe cqe;
	struct io_ring_ctx *ctx;
	struct task_struct *task;
	struct io_mapped_ubuf *imu;
	union {
		struct io_wq_work_node comp_list;
		__poll_t apoll_events;
	};
	struct io_rsrc_node *rsrc_node;
	atomic_t refs;
	/* Ownership of an armed request (poll.cpp). */
	atomic_t poll_refs;
	struct async_poll *apoll;
	struct hlist_node hash_node;
	bool cancel_seq_set;
	struct io_task_work io_task_work;
	struct callback_head callback_head;
	void *async_data;
	struct io_kiocb *link;
	const struct cred *creds;
	struct io_wq_work work;
	struct {
		u64 extra1;
		u64 extra2;
	} big_cqe;
};

/* Hands a finished request's asynchronous record (with whatever it keeps
 * for reuse) to the ring's cache; false when the cache is full and the
 * request keeps the record, freed with it. Caller holds uring_lock. */
static inline bool io_req_async_data_recycle(struct io_kiocb *req, struct io_alloc_cache *cache)
{
	if (!io_alloc_cache_put(cache, req->async_data))
		return false;
	req->async_data = nullptr;
	req->flags &= ~(REQ_F_ASYNC_DATA | REQ_F_NEED_CLEANUP);
	return true;
}

/* Gives the request the registered buffer at index and holds the current
 * resource generation for it; -EFAULT past the registered buffers. */
static inline int io_req_fixed_buf(struct io_kiocb *req, unsigned int index)
{
	struct io_ring_ctx *ctx = req->ctx;

	if (unlikely(index >= ctx->nr_user_bufs))
		return -EFAULT;
	index = array_index_nospec(index, ctx->nr_user_bufs);
	req->imu = ctx->user_bufs[index];
	if (!req->rsrc_node) {
		req->rsrc_node = ctx->rsrc_node;
		ctx->rsrc_node->refs++;
	}
	return 0;
}

/* The per-operation view of the command area. */
template <typename T> static inline T *io_kiocb_to_cmd(struct io_kiocb *req)
{
	static_assert(sizeof(T) <= sizeof(req->cmd));
	return reinterpret_cast<T *>(&req->cmd);
}

/* The request whose command area cmd is. */
template <typename T> static inline struct io_kiocb *cmd_to_io_kiocb(T *cmd)
{
	return reinterpret_cast<struct io_kiocb *>(reinterpret_cast<char *>(cmd) - offsetof(struct io_kiocb, cmd));
}

/* A task waiting for completions (wait.cpp), on its stack. */
struct io_wait_queue {
	struct wait_queue_entry wq;
	struct io_ring_ctx *ctx;
	unsigned int cq_tail;
	unsigned int cq_min_tail;
	unsigned int nr_timeouts;
	int hit_timeout;
	ktime_t min_timeout;
	ktime_t timeout;
	struct hrtimer t;
	/* The busy-poll budget and mode of this wait (napi.cpp). */
	ktime_t napi_busy_poll_dt;
	bool napi_prefer_busy_poll;
};

static inline bool io_should_wake(struct io_wait_queue *iowq)
{
	struct io_ring_ctx *ctx = iowq->ctx;
	int dist = (int)(READ_ONCE(ctx->rings->cq.tail) - iowq->cq_tail);

	return dist >= 0 || (unsigned int)atomic_read(&ctx->cq_timeouts) != iowq->nr_timeouts;
}

static inline ktime_t io_get_time(struct io_ring_ctx *ctx)
{
	if (ctx->clockid == CLOCK_MONOTONIC)
		return ktime_get();
	return ktime_add_ns(ktime_get(), (u64)ctx->clock_offset);
}

struct io_wq;
struct io_buffer_list;

/* What a buffer selection gave: the group whose ring head still waits
 * for the transfer's length (or NULL), and the user address. */
struct io_br_sel {
	struct io_buffer_list *buf_list;
	void __user *addr;
};

/* A submission thread and the rings it serves (one thread group's rings
 * only). lock is held by the thread while it works; parking takes it to
 * keep the thread between passes. Ordered before any ring's uring_lock. */
enum {
	IO_SQ_THREAD_SHOULD_STOP = 0,
	IO_SQ_THREAD_SHOULD_PARK = 1,
};

struct io_sq_data {
	refcount_t refs;
	atomic_t park_pending;
	struct mutex lock;
	struct list_head ctx_list;
	struct task_struct *thread;
	struct wait_queue_head wait;
	unsigned int sq_thread_idle;
	int sq_cpu;
	pid_t task_pid;
	pid_t task_tgid;
	u64 work_time;
	unsigned long state;
	struct completion exited;
};

/* Per-task context. */
struct io_uring_task {
	int cached_refs;
	struct io_ring_ctx *last;
	struct io_wq *io_wq;
	struct file *registered_rings[IO_RINGFD_REG_MAX];
	/* The rings this task used (io_tctx_node), owner only. */
	struct list_head ctx_nodes;
	struct wait_queue_head wait;
	atomic_t in_cancel;
	atomic_t inflight_tracked;
	atomic_long_t inflight;
	struct llist_head task_list;
	struct callback_head task_work;
};

struct io_tctx_node {
	struct list_head ctx_node;	/* in the ring's tctx_list */
	struct list_head task_node; /* in the task's ctx_nodes */
	struct task_struct *task;
	struct io_ring_ctx *ctx;
};

/* The operation table. */
struct io_issue_def {
	unsigned needs_file : 1;
	unsigned plug : 1;
	unsigned hash_reg_file : 1;
	unsigned unbound_nonreg_file : 1;
	unsigned pollin : 1;
	unsigned pollout : 1;
	unsigned poll_exclusive : 1;
	unsigned buffer_select : 1;
	unsigned audit_skip : 1;
	unsigned ioprio : 1;
	unsigned iopoll : 1;
	unsigned iopoll_queue : 1;
	unsigned vectored : 1;
	unsigned short async_size;
	int (*issue)(struct io_kiocb *req, unsigned int issue_flags);
	int (*prep)(struct io_kiocb *req, const struct io_uring_sqe *sqe);
};

struct io_cold_def {
	const char *name;
	void (*cleanup)(struct io_kiocb *req);
	void (*fail)(struct io_kiocb *req);
};

extern const struct io_issue_def io_issue_defs[];
extern const struct io_cold_def io_cold_defs[];

extern "C" {
const char *io_uring_get_opcode(u8 opcode);
bool io_uring_op_supported(u8 opcode);
int io_eopnotsupp_prep(struct io_kiocb *req, const struct io_uring_sqe *sqe);
int io_no_issue(struct io_kiocb *req, unsigned int issue_flags);
bool io_alloc_async_data(struct io_kiocb *req);
void io_uring_optable_init(void);

/* Completion ring (cqring.cpp). */
bool io_cqe_cache_refill(struct io_ring_ctx *ctx, bool overflow);
bool io_fill_cqe_aux(struct io_ring_ctx *ctx, u64 user_data, s32 res, u32 cflags);
bool io_cqring_event_overflow(struct io_ring_ctx *ctx, u64 user_data, s32 res, u32 cflags, u64 extra1,
			      u64 extra2);
bool io_fill_cqe_req(struct io_ring_ctx *ctx, struct io_kiocb *req);
void io_req_cqe_overflow(struct io_kiocb *req);
bool __io_cqring_overflow_move(struct io_ring_ctx *ctx, bool dying);
void io_commit_cqring(struct io_ring_ctx *ctx);
unsigned int io_sqring_entries(struct io_ring_ctx *ctx);
bool io_get_sqe(struct io_ring_ctx *ctx, const struct io_uring_sqe **sqe);
size_t rings_size(unsigned int flags, unsigned int sq_entries, unsigned int cq_entries, size_t *sq_offset);

/* Ring core (io_uring.cpp). */
void io_cq_unlock_post(struct io_ring_ctx *ctx);
bool io_post_aux_cqe(struct io_ring_ctx *ctx, u64 user_data, s32 res, u32 cflags);
void io_add_aux_cqe(struct io_ring_ctx *ctx, u64 user_data, s32 res, u32 cflags);
void io_req_task_work_add_remote(struct io_kiocb *req, struct io_ring_ctx *ctx, unsigned int flags);
struct io_kiocb *io_alloc_remote_req(void);
void io_free_remote_req(struct io_kiocb *req);
void __io_submit_flush_completions(struct io_ring_ctx *ctx);
void __io_cqring_overflow_flush(struct io_ring_ctx *ctx, bool dying);
void __io_req_task_work_add(struct io_kiocb *req, unsigned int flags);
void io_req_task_complete(struct io_kiocb *req, struct io_tw_state *ts);
void io_req_task_submit(struct io_kiocb *req, struct io_tw_state *ts);
void io_req_task_queue(struct io_kiocb *req);
/* Completes the request with res from its ring's task work. */
void io_req_queue_tw_complete(struct io_kiocb *req, s32 res);
void io_req_task_queue_fail(struct io_kiocb *req, int ret);
void io_req_defer_failed(struct io_kiocb *req, s32 res);
bool io_req_post_cqe(struct io_kiocb *req, s32 res, u32 cflags);
void io_flush_timeouts(struct io_ring_ctx *ctx);
void io_disarm_next(struct io_kiocb *req);
void io_queue_linked_timeout(struct io_kiocb *req);
void io_fail_links(struct io_kiocb *req);
void io_put_req(struct io_kiocb *req);
bool io_kill_timeouts(struct io_ring_ctx *ctx, struct task_struct *task, bool cancel_all);
int io_issue_sqe(struct io_kiocb *req, unsigned int issue_flags);
void io_queue_iowq(struct io_kiocb *req);
int io_submit_sqes(struct io_ring_ctx *ctx, unsigned int nr);
bool io_run_task_work(void);
void tctx_task_work(struct callback_head *cb);
int io_run_task_work_sig(struct io_ring_ctx *ctx);
void io_uring_drop_tctx_refs(struct task_struct *task);
int __io_uring_add_tctx_node_from_submit(struct io_ring_ctx *ctx);
void io_uring_del_tctx_node(unsigned long index);
void io_uring_clean_tctx(struct io_uring_task *tctx);
void io_uring_unreg_ringfd(void);
int io_ringfd_register(struct io_ring_ctx *ctx, void __user *arg, unsigned int nr_args);
int io_ringfd_unregister(struct io_ring_ctx *ctx, void __user *arg, unsigned int nr_args);
long io_uring_setup(u32 entries, struct io_uring_params __user *params);
bool io_is_uring_fops(struct file *file);
int io_ring_add_registered_file(struct io_uring_task *tctx, struct file *file, int start, int end);
int __io_uring_add_tctx_node(struct io_ring_ctx *ctx);
void io_ring_ctx_wait_and_kill(struct io_ring_ctx *ctx);
bool io_match_task_safe(struct io_kiocb *head, struct task_struct *task, bool cancel_all);
int io_unregister_personality(struct io_ring_ctx *ctx, unsigned int id);
struct io_wq_work *io_wq_free_work(struct io_wq_work *work);
void io_wq_submit_work(struct io_wq_work *work);

/* The unpacked wait argument of io_uring_enter. */
struct ext_arg {
	size_t argsz;
	const struct __kernel_timespec __user *ts;
	const sigset_t __user *sig;
	ktime_t min_time;
};

void io_cqring_overflow_flush(struct io_ring_ctx *ctx);
int io_run_local_work_locked(struct io_ring_ctx *ctx, int min_events);
int io_run_local_work(struct io_ring_ctx *ctx, int min_events);
bool io_allowed_run_tw(struct io_ring_ctx *ctx);
/* Waiting (wait.cpp). */
int io_cqring_wait(struct io_ring_ctx *ctx, int min_events, u32 flags, struct ext_arg *ext_arg);
int io_iopoll_check(struct io_ring_ctx *ctx, unsigned int min_events);

/* Ring memory (memmap.cpp). */
void *io_pages_map(struct page ***out_pages, unsigned short *npages, size_t size);
void io_pages_unmap(void *ptr, struct page ***pages, unsigned short *npages, bool put_pages);
struct page **io_pin_pages(unsigned long uaddr, unsigned long len, int *npages);
void *__io_uaddr_map(struct page ***out_pages, unsigned short *npages, unsigned long uaddr, size_t size);
void io_rings_free(struct io_ring_ctx *ctx);
int io_uring_mmap(struct file *file, struct vm_area_struct *vma);
unsigned long io_uring_get_unmapped_area(struct file *file, unsigned long addr, unsigned long len,
					 unsigned long pgoff, unsigned long flags);

/* Registered files and buffers (rsrc.cpp, filetable.cpp). */
struct io_rsrc_node *io_rsrc_node_alloc(struct io_ring_ctx *ctx);
void io_rsrc_node_destroy(struct io_ring_ctx *ctx, struct io_rsrc_node *node);
void io_rsrc_node_ref_zero(struct io_rsrc_node *node);
int io_sqe_files_register(struct io_ring_ctx *ctx, void __user *arg, unsigned int nr_args, u64 __user *tags);
int io_sqe_files_unregister(struct io_ring_ctx *ctx);
void __io_sqe_files_unregister(struct io_ring_ctx *ctx);
int io_register_files_update(struct io_ring_ctx *ctx, void __user *arg, unsigned int nr_args);
int io_register_file_alloc_range(struct io_ring_ctx *ctx, void __user *arg);
int __io_fixed_fd_install(struct io_ring_ctx *ctx, struct file *file, unsigned int file_slot);
int io_fixed_fd_remove(struct io_ring_ctx *ctx, unsigned int offset);
int io_fixed_fd_install(struct io_kiocb *req, unsigned int issue_flags, struct file *file, unsigned int file_slot);
int io_install_file(struct io_kiocb *req, unsigned int issue_flags, struct file *file, int fd, unsigned int file_slot);
int io_sqe_buffers_register(struct io_ring_ctx *ctx, void __user *arg, unsigned int nr_args, u64 __user *tags);
int io_sqe_buffers_unregister(struct io_ring_ctx *ctx);
void __io_sqe_buffers_unregister(struct io_ring_ctx *ctx);
int io_register_clone_buffers(struct io_ring_ctx *ctx, void __user *arg);
int io_register_rsrc(struct io_ring_ctx *ctx, void __user *arg, unsigned int size, unsigned int type);
int io_register_rsrc_update(struct io_ring_ctx *ctx, void __user *arg, unsigned int size, unsigned int type);
int io_import_fixed(int ddir, struct iov_iter *iter, struct io_mapped_ubuf *imu, u64 buf_addr, size_t len);
struct file *io_file_get_fixed(struct io_kiocb *req, int fd, unsigned int issue_flags);
struct file *io_uring_register_get_file(unsigned int fd, bool registered);
struct file *io_file_get_normal(struct io_kiocb *req, int fd);
u64 io_file_get_flags(struct file *file);

/* Eventfd signalling (eventfd.cpp) and the fdinfo text (fdinfo.cpp). */
struct seq_file;
void io_eventfd_signal(struct io_ring_ctx *ctx);
void io_eventfd_flush_signal(struct io_ring_ctx *ctx);
void io_eventfd_do_signal(struct rcu_head *rcu);
int io_eventfd_register(struct io_ring_ctx *ctx, void __user *arg, unsigned int eventfd_async);
int io_eventfd_unregister(struct io_ring_ctx *ctx);
void io_uring_show_fdinfo(struct seq_file *m, struct file *file);

/* Polling (poll.cpp). */
int io_arm_poll_handler(struct io_kiocb *req, unsigned int issue_flags);
void io_poll_task_func(struct io_kiocb *req, struct io_tw_state *ts);
void io_poll_free_apoll(struct io_kiocb *req);
int io_poll_cancel(struct io_ring_ctx *ctx, struct io_cancel_data *cd, unsigned int issue_flags);
bool io_poll_remove_all(struct io_ring_ctx *ctx, struct task_struct *tsk, bool cancel_all);
int io_poll_issue(struct io_kiocb *req, struct io_tw_state *ts);

/* Cancellation (cancel.cpp). */
bool io_cancel_req_match(struct io_kiocb *req, struct io_cancel_data *cd);
int io_try_cancel(struct io_uring_task *tctx, struct io_cancel_data *cd, unsigned int issue_flags);
int io_sync_cancel(struct io_ring_ctx *ctx, void __user *arg);
void init_hash_table(struct io_hash_table *table, unsigned int size);
int io_timeout_cancel(struct io_ring_ctx *ctx, struct io_cancel_data *cd);

/* Task work runs shared with the submission thread (io_uring.cpp). */
struct llist_node *io_handle_tw_list(struct llist_node *node, unsigned int *count, unsigned int max_entries);
struct llist_node *tctx_task_work_run(struct io_uring_task *tctx, unsigned int max_entries, unsigned int *count);
void io_uring_cancel_generic(bool cancel_all, struct io_sq_data *sqd);
bool io_cancel_ctx_cb(struct io_wq_work *work, void *data);
int io_uring_alloc_task_context(struct task_struct *task, struct io_ring_ctx *ctx);

/* Futex and waitid requests (futex.cpp, waitid.cpp). */
int io_cancel_remove(struct io_ring_ctx *ctx, struct io_cancel_data *cd, unsigned int issue_flags,
		     struct hlist_head *list, bool (*cancel)(struct io_kiocb *req));
bool io_cancel_remove_all(struct io_ring_ctx *ctx, struct task_struct *task, bool cancel_all,
			  struct hlist_head *list, bool (*cancel)(struct io_kiocb *req));
int io_futex_cancel(struct io_ring_ctx *ctx, struct io_cancel_data *cd, unsigned int issue_flags);
bool io_futex_remove_all(struct io_ring_ctx *ctx, struct task_struct *task, bool cancel_all);
bool io_futex_cache_init(struct io_ring_ctx *ctx);
void io_futex_cache_free(struct io_ring_ctx *ctx);
int io_waitid_cancel(struct io_ring_ctx *ctx, struct io_cancel_data *cd, unsigned int issue_flags);
bool io_waitid_remove_all(struct io_ring_ctx *ctx, struct task_struct *task, bool cancel_all);

/* Provided buffers (kbuf.cpp). */
void io_put_bl(struct io_ring_ctx *ctx, struct io_buffer_list *bl);
void io_destroy_buffers(struct io_ring_ctx *ctx);
int io_register_pbuf_ring(struct io_ring_ctx *ctx, void __user *arg);
int io_unregister_pbuf_ring(struct io_ring_ctx *ctx, void __user *arg);
int io_register_pbuf_status(struct io_ring_ctx *ctx, void __user *arg);
int io_pbuf_mmap(struct file *file, struct vm_area_struct *vma);
struct io_buffer_list *io_pbuf_get_bl(struct io_ring_ctx *ctx, unsigned long bgid);
bool io_kbuf_commit(struct io_kiocb *req, struct io_buffer_list *bl, int len, int nr);
struct io_br_sel io_buffer_select(struct io_kiocb *req, size_t *len, unsigned int issue_flags);
/* A selection of several buffers (a bundle): the vector array to fill and
 * its capacity, the bytes wanted (0: no limit) and those selected, and
 * whether the last buffer was cut short. With KBUF_MODE_EXPAND a longer
 * array may be allocated; KBUF_MODE_FREE says the current one was and is
 * freed when replaced. */
struct buf_sel_arg {
	struct iovec *iovs;
	size_t out_len;
	size_t max_len;
	u16 nr_iovs;
	u16 mode;
	u16 partial_map;
};
constexpr u16 KBUF_MODE_EXPAND = 1;
constexpr u16 KBUF_MODE_FREE = 2;
int io_buffers_select(struct io_kiocb *req, struct buf_sel_arg *arg, struct io_br_sel *sel, unsigned int issue_flags);
int io_buffers_peek(struct io_kiocb *req, struct buf_sel_arg *arg, struct io_br_sel *sel);
unsigned int __io_put_kbufs(struct io_kiocb *req, struct io_buffer_list *bl, int len, int nbufs);
void io_kbuf_recycle(struct io_kiocb *req, unsigned int issue_flags);
void io_kbuf_recycle_legacy(struct io_kiocb *req, unsigned int issue_flags);
void io_kbuf_drop_legacy(struct io_kiocb *req);

/* The submission thread (sqpoll.cpp). */
int io_sq_offload_create(struct io_ring_ctx *ctx, struct io_uring_params *p);
void io_sq_thread_park(struct io_sq_data *sqd);
void io_sq_thread_unpark(struct io_sq_data *sqd);
void io_sq_thread_stop(struct io_sq_data *sqd);
void io_put_sq_data(struct io_sq_data *sqd);
void io_sq_thread_finish(struct io_ring_ctx *ctx);
void io_sqpoll_wait_sq(struct io_ring_ctx *ctx);
int io_sqpoll_wq_cpu_affinity(struct io_ring_ctx *ctx, struct cpumask *mask);
u64 io_sq_cpu_usec(struct task_struct *tsk);

/* Worker pool (io-wq.cpp). */
struct io_wq *io_wq_create(unsigned int bounded, struct io_wq_data *data);
void io_wq_exit_start(struct io_wq *wq);
void io_wq_put_and_exit(struct io_wq *wq);
void io_wq_put_hash(struct io_wq_hash *hash);
void io_wq_enqueue(struct io_wq *wq, struct io_wq_work *work);
void io_wq_hash_work(struct io_wq_work *work, void *val);
enum io_wq_cancel io_wq_cancel_cb(struct io_wq *wq, work_cancel_fn *cancel, void *data, bool cancel_all);
int io_wq_max_workers(struct io_wq *wq, int *new_count);
int io_wq_cpu_affinity(struct io_uring_task *tctx, struct cpumask *mask);
bool io_wq_worker_stopped(void);
bool io_wq_current_is_worker(void);

/* NAPI busy polling (napi.cpp). */
struct socket;
void io_napi_init(struct io_ring_ctx *ctx);
void io_napi_free(struct io_ring_ctx *ctx);
int io_register_napi(struct io_ring_ctx *ctx, void __user *arg);
int io_unregister_napi(struct io_ring_ctx *ctx, void __user *arg);
void __io_napi_add(struct io_ring_ctx *ctx, struct socket *sock);
void __io_napi_busy_loop(struct io_ring_ctx *ctx, struct io_wait_queue *iowq);
int io_napi_sqpoll_busy_poll(struct io_ring_ctx *ctx);

/* Zero-copy send notifications (notif.cpp) and their memory charge. */
struct io_kiocb *io_alloc_task_req(struct io_ring_ctx *ctx);
struct io_kiocb *io_alloc_notif(struct io_ring_ctx *ctx);
void io_tx_ubuf_complete(struct sk_buff *skb, struct ubuf_info *uarg, bool success);
int io_link_skb(struct sk_buff *skb, struct ubuf_info *uarg);
void io_notif_tw_complete(struct io_kiocb *notif, struct io_tw_state *ts);
int io_sg_from_iter(struct sk_buff *skb, struct iov_iter *from, size_t length);
int io_sg_from_iter_iovec(struct sk_buff *skb, struct iov_iter *from, size_t length);
int __io_account_mem(struct user_struct *user, unsigned long nr_pages);
void __io_unaccount_mem(struct user_struct *user, unsigned long nr_pages);
}

/* Operations. */
int io_nop_prep(struct io_kiocb *req, const struct io_uring_sqe *sqe);
int io_nop(struct io_kiocb *req, unsigned int issue_flags);
int io_fsync_prep(struct io_kiocb *req, const struct io_uring_sqe *sqe);
int io_fsync(struct io_kiocb *req, unsigned int issue_flags);
int io_sfr_prep(struct io_kiocb *req, const struct io_uring_sqe *sqe);
int io_sync_file_range(struct io_kiocb *req, unsigned int issue_flags);
int io_fallocate_prep(struct io_kiocb *req, const struct io_uring_sqe *sqe);
int io_fallocate(struct io_kiocb *req, unsigned int issue_flags);
int io_ftruncate_prep(struct io_kiocb *req, const struct io_uring_sqe *sqe);
int io_ftruncate(struct io_kiocb *req, unsigned int issue_flags);
int io_fadvise_prep(struct io_kiocb *req, const struct io_uring_sqe *sqe);
int io_fadvise(struct io_kiocb *req, unsigned int issue_flags);
int io_madvise_prep(struct io_kiocb *req, const struct io_uring_sqe *sqe);
int io_madvise(struct io_kiocb *req, unsigned int issue_flags);
int io_files_update_prep(struct io_kiocb *req, const struct io_uring_sqe *sqe);
int io_files_update(struct io_kiocb *req, unsigned int issue_flags);
int io_timeout_prep(struct io_kiocb *req, const struct io_uring_sqe *sqe);
int io_timeout(struct io_kiocb *req, unsigned int issue_flags);
int io_timeout_remove_prep(struct io_kiocb *req, const struct io_uring_sqe *sqe);
int io_timeout_remove(struct io_kiocb *req, unsigned int issue_flags);
int io_link_timeout_prep(struct io_kiocb *req, const struct io_uring_sqe *sqe);
int io_prep_read(struct io_kiocb *req, const struct io_uring_sqe *sqe);
int io_prep_write(struct io_kiocb *req, const struct io_uring_sqe *sqe);
int io_prep_readv(struct io_kiocb *req, const struct io_uring_sqe *sqe);
int io_prep_writev(struct io_kiocb *req, const struct io_uring_sqe *sqe);
int io_prep_read_fixed(struct io_kiocb *req, const struct io_uring_sqe *sqe);
int io_prep_write_fixed(struct io_kiocb *req, const struct io_uring_sqe *sqe);
int io_read(struct io_kiocb *req, unsigned int issue_flags);
int io_write(struct io_kiocb *req, unsigned int issue_flags);
void io_readv_writev_cleanup(struct io_kiocb *req);
void io_rw_cache_free(const void *entry);
void io_netmsg_cache_free(const void *entry);
struct io_async_msghdr;
int io_bundle_nbufs(struct io_async_msghdr *kmsg, int ret);
int io_do_iopoll(struct io_ring_ctx *ctx, bool force_nonspin);
void io_iopoll_try_reap_events(struct io_ring_ctx *ctx);
int io_poll_add_prep(struct io_kiocb *req, const struct io_uring_sqe *sqe);
int io_poll_add(struct io_kiocb *req, unsigned int issue_flags);
int io_poll_remove_prep(struct io_kiocb *req, const struct io_uring_sqe *sqe);
int io_poll_remove(struct io_kiocb *req, unsigned int issue_flags);
int io_async_cancel_prep(struct io_kiocb *req, const struct io_uring_sqe *sqe);
int io_openat_prep(struct io_kiocb *req, const struct io_uring_sqe *sqe);
int io_openat(struct io_kiocb *req, unsigned int issue_flags);
int io_openat2_prep(struct io_kiocb *req, const struct io_uring_sqe *sqe);
int io_openat2(struct io_kiocb *req, unsigned int issue_flags);
void io_open_cleanup(struct io_kiocb *req);
int io_close_prep(struct io_kiocb *req, const struct io_uring_sqe *sqe);
int io_close(struct io_kiocb *req, unsigned int issue_flags);
int io_statx_prep(struct io_kiocb *req, const struct io_uring_sqe *sqe);
int io_statx(struct io_kiocb *req, unsigned int issue_flags);
void io_statx_cleanup(struct io_kiocb *req);
int io_fsetxattr_prep(struct io_kiocb *req, const struct io_uring_sqe *sqe);
int io_fsetxattr(struct io_kiocb *req, unsigned int issue_flags);
int io_setxattr_prep(struct io_kiocb *req, const struct io_uring_sqe *sqe);
int io_setxattr(struct io_kiocb *req, unsigned int issue_flags);
int io_fgetxattr_prep(struct io_kiocb *req, const struct io_uring_sqe *sqe);
int io_fgetxattr(struct io_kiocb *req, unsigned int issue_flags);
int io_getxattr_prep(struct io_kiocb *req, const struct io_uring_sqe *sqe);
int io_getxattr(struct io_kiocb *req, unsigned int issue_flags);
void io_xattr_cleanup(struct io_kiocb *req);
int io_renameat_prep(struct io_kiocb *req, const struct io_uring_sqe *sqe);
int io_renameat(struct io_kiocb *req, unsigned int issue_flags);
int io_unlinkat_prep(struct io_kiocb *req, const struct io_uring_sqe *sqe);
int io_unlinkat(struct io_kiocb *req, unsigned int issue_flags);
int io_mkdirat_prep(struct io_kiocb *req, const struct io_uring_sqe *sqe);
int io_mkdirat(struct io_kiocb *req, unsigned int issue_flags);
int io_symlinkat_prep(struct io_kiocb *req, const struct io_uring_sqe *sqe);
int io_symlinkat(struct io_kiocb *req, unsigned int issue_flags);
int io_linkat_prep(struct io_kiocb *req, const struct io_uring_sqe *sqe);
int io_linkat(struct io_kiocb *req, unsigned int issue_flags);
void io_path_cleanup(struct io_kiocb *req);
int io_sendmsg_prep(struct io_kiocb *req, const struct io_uring_sqe *sqe);
int io_recvmsg_prep(struct io_kiocb *req, const struct io_uring_sqe *sqe);
int io_accept_prep(struct io_kiocb *req, const struct io_uring_sqe *sqe);
int io_connect_prep(struct io_kiocb *req, const struct io_uring_sqe *sqe);
int io_socket_prep(struct io_kiocb *req, const struct io_uring_sqe *sqe);
int io_bind_prep(struct io_kiocb *req, const struct io_uring_sqe *sqe);
int io_listen_prep(struct io_kiocb *req, const struct io_uring_sqe *sqe);
int io_shutdown_prep(struct io_kiocb *req, const struct io_uring_sqe *sqe);
int io_sendmsg(struct io_kiocb *req, unsigned int issue_flags);
int io_recvmsg(struct io_kiocb *req, unsigned int issue_flags);
int io_send(struct io_kiocb *req, unsigned int issue_flags);
int io_recv(struct io_kiocb *req, unsigned int issue_flags);
int io_accept(struct io_kiocb *req, unsigned int issue_flags);
int io_connect(struct io_kiocb *req, unsigned int issue_flags);
int io_socket(struct io_kiocb *req, unsigned int issue_flags);
int io_bind(struct io_kiocb *req, unsigned int issue_flags);
int io_listen(struct io_kiocb *req, unsigned int issue_flags);
int io_shutdown(struct io_kiocb *req, unsigned int issue_flags);
void io_sendmsg_recvmsg_cleanup(struct io_kiocb *req);
void io_sendrecv_fail(struct io_kiocb *req);
int io_send_zc_prep(struct io_kiocb *req, const struct io_uring_sqe *sqe);
int io_send_zc(struct io_kiocb *req, unsigned int issue_flags);
int io_sendmsg_zc(struct io_kiocb *req, unsigned int issue_flags);
void io_send_zc_cleanup(struct io_kiocb *req);
int io_msg_ring_prep(struct io_kiocb *req, const struct io_uring_sqe *sqe);
int io_msg_ring(struct io_kiocb *req, unsigned int issue_flags);
void io_msg_ring_cleanup(struct io_kiocb *req);
int io_async_cancel(struct io_kiocb *req, unsigned int issue_flags);
int io_epoll_ctl_prep(struct io_kiocb *req, const struct io_uring_sqe *sqe);
int io_epoll_ctl(struct io_kiocb *req, unsigned int issue_flags);
int io_install_fixed_fd_prep(struct io_kiocb *req, const struct io_uring_sqe *sqe);
int io_install_fixed_fd(struct io_kiocb *req, unsigned int issue_flags);
int io_splice_prep(struct io_kiocb *req, const struct io_uring_sqe *sqe);
int io_splice(struct io_kiocb *req, unsigned int issue_flags);
int io_tee_prep(struct io_kiocb *req, const struct io_uring_sqe *sqe);
int io_tee(struct io_kiocb *req, unsigned int issue_flags);
int io_waitid_prep(struct io_kiocb *req, const struct io_uring_sqe *sqe);
int io_waitid(struct io_kiocb *req, unsigned int issue_flags);
int io_futex_prep(struct io_kiocb *req, const struct io_uring_sqe *sqe);
int io_futex_wait(struct io_kiocb *req, unsigned int issue_flags);
int io_futex_wake(struct io_kiocb *req, unsigned int issue_flags);
int io_futexv_prep(struct io_kiocb *req, const struct io_uring_sqe *sqe);
int io_futexv_wait(struct io_kiocb *req, unsigned int issue_flags);
int io_provide_buffers_prep(struct io_kiocb *req, const struct io_uring_sqe *sqe);
int io_provide_buffers(struct io_kiocb *req, unsigned int issue_flags);
int io_remove_buffers_prep(struct io_kiocb *req, const struct io_uring_sqe *sqe);
int io_remove_buffers(struct io_kiocb *req, unsigned int issue_flags);
int io_uring_cmd_prep(struct io_kiocb *req, const struct io_uring_sqe *sqe);
int io_uring_cmd(struct io_kiocb *req, unsigned int issue_flags);
bool io_uring_try_cancel_uring_cmd(struct io_ring_ctx *ctx, struct task_struct *task, bool cancel_all);
void io_rw_fail(struct io_kiocb *req);

static inline void req_set_fail(struct io_kiocb *req)
{
	req->flags |= REQ_F_FAIL;
	if (req->flags & REQ_F_CQE_SKIP) {
		req->flags &= ~REQ_F_CQE_SKIP;
		req->flags |= REQ_F_SKIP_LINK_CQES;
	}
}

static inline void io_req_set_res(struct io_kiocb *req, s32 res, u32 cflags)
{
	req->cqe.res = res;
	req->cqe.flags = cflags;
}

static inline bool io_cqe32(const struct io_ring_ctx *ctx) { return ctx->flags & IORING_SETUPF_CQE32; }

/* The user-visible number of CQEs waiting to be reaped. */
/* Queues a finished request for the next batch of CQEs (uring_lock). */
static inline void io_req_add_compl_list(struct io_kiocb *req)
{
	struct io_submit_state *state = &req->ctx->submit_state;

	req->comp_list.next = nullptr;
	if (!state->compl_reqs.next)
		state->compl_reqs.next = &req->comp_list;
	else
		state->compl_last->next = &req->comp_list;
	state->compl_last = &req->comp_list;
}

static inline unsigned int io_cqring_events(const struct io_ring_ctx *ctx)
{
	return READ_ONCE(ctx->rings->cq.tail) - READ_ONCE(ctx->rings->cq.head);
}

/* Whether user space has filled every SQ slot the kernel has not yet
 * consumed. */
static inline bool io_sqring_full(const struct io_ring_ctx *ctx)
{
	const struct io_rings *r = ctx->rings;

	/* Orders a waiter's queueing before it reads the indices. */
	smp_mb();
	return READ_ONCE(r->sq.tail) - READ_ONCE(r->sq.head) == ctx->sq_entries;
}

/* Reserves the next CQE slot; NULL when the ring is full. Caller holds
 * completion_lock or, on a lockless ring, uring_lock. */
static inline struct io_uring_cqe *io_get_cqe_overflow(struct io_ring_ctx *ctx, bool overflow)
{
	if (ctx->cqe_cached >= ctx->cqe_sentinel && !io_cqe_cache_refill(ctx, overflow))
		return nullptr;
	struct io_uring_cqe *cqe = ctx->cqe_cached;
	ctx->cached_cq_tail++;
	ctx->cqe_cached += io_cqe32(ctx) ? 2 : 1;
	return cqe;
}

static inline struct io_uring_cqe *io_get_cqe(struct io_ring_ctx *ctx) { return io_get_cqe_overflow(ctx, false); }

/* Whether a request already matched in cancel pass seq; stamps it if
 * not. */
static inline bool io_cancel_match_sequence(struct io_kiocb *req, int sequence)
{
	if (req->cancel_seq_set && sequence == req->work.cancel_seq)
		return true;
	req->cancel_seq_set = true;
	req->work.cancel_seq = sequence;
	return false;
}

/* uring_lock around a step that a worker (unlocked) may also run. */
static inline void io_ring_submit_lock(struct io_ring_ctx *ctx, unsigned int issue_flags)
{
	if (issue_flags & IO_URING_F_UNLOCKED)
		mutex_lock(&ctx->uring_lock);
	lockdep_assert_held(&ctx->uring_lock);
}

static inline void io_ring_submit_unlock(struct io_ring_ctx *ctx, unsigned int issue_flags)
{
	lockdep_assert_held(&ctx->uring_lock);
	if (issue_flags & IO_URING_F_UNLOCKED)
		mutex_unlock(&ctx->uring_lock);
}

static inline bool io_file_can_poll(struct io_kiocb *req)
{
	if (req->flags & REQ_F_CAN_POLL)
		return true;
	if (req->file && req->file->f_op->poll) {
		req->flags |= REQ_F_CAN_POLL;
		return true;
	}
	return false;
}
