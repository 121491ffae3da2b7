/* The I/O scheduler interface: an elevator attached to a multi-queue
 * request queue takes requests (which then hold scheduler tags) and
 * hands them back for dispatch. No scheduler is part of the system;
 * loadable ones fill in these operations. */
#pragma once

#include <korvu/blk-mq.h>
#include <korvu/list.h>
#include <korvu/mutex.h>

struct elevator_queue;
struct elevator_type;
struct io_cq;

struct elevator_mq_ops {
	int (*init_sched)(struct request_queue *, struct elevator_type *);
	void (*exit_sched)(struct elevator_queue *);
	int (*init_hctx)(struct blk_mq_hw_ctx *, unsigned int);
	void (*exit_hctx)(struct blk_mq_hw_ctx *, unsigned int);
	void (*depth_updated)(struct blk_mq_hw_ctx *);
	bool (*allow_merge)(struct request_queue *, struct request *, struct bio *);
	bool (*bio_merge)(struct request_queue *, struct bio *, unsigned int);
	int (*request_merge)(struct request_queue *q, struct request **, struct bio *);
	void (*request_merged)(struct request_queue *, struct request *, int);
	void (*requests_merged)(struct request_queue *, struct request *, struct request *);
	void (*limit_depth)(blk_opf_t, struct blk_mq_alloc_data *);
	void (*prepare_request)(struct request *);
	void (*finish_request)(struct request *);
	void (*insert_requests)(struct blk_mq_hw_ctx *hctx, struct list_head *list, blk_insert_t flags);
	struct request *(*dispatch_request)(struct blk_mq_hw_ctx *);
	bool (*has_work)(struct blk_mq_hw_ctx *);
	void (*completed_request)(struct request *, u64);
	void (*requeue_request)(struct request *);
	struct request *(*former_request)(struct request_queue *, struct request *);
	struct request *(*next_request)(struct request_queue *, struct request *);
	void (*init_icq)(struct io_cq *);
	void (*exit_icq)(struct io_cq *);
};

struct elevator_type {
	struct elevator_mq_ops ops;
	const char *elevator_name;
	struct list_head list;
};

struct elevator_queue {
	struct elevator_type *type;
	void *elevator_data;
	struct mutex sysfs_lock;
	unsigned long flags;
};

#include <korvu/spinlock_types.h>

extern "C" {
extern struct list_head elv_list;
extern spinlock_t elv_list_lock;
/* The registered type of that name; the caller holds elv_list_lock. */
struct elevator_type *__elevator_find(const char *name);
int blk_mq_init_sched(struct request_queue *q, struct elevator_type *e);
void blk_mq_exit_sched(struct request_queue *q, struct elevator_queue *e);
void blk_mq_sched_free_rqs(struct request_queue *q);
void blk_mq_sched_tags_teardown(struct request_queue *q, unsigned int flags);
}
