/* The I/O scheduler interface: an elevator attached to a multi-queue
 * request queue takes requests (which then hold scheduler tags) and
 * hands them back for dispatch. No scheduler is part of the system;
 * loadable ones fill in these operations. */
#pragma once

#include <korvu/blk-mq.h>
#include <korvu/list.h>
#include <korvu/mutex.h>
#include <korvu/sysfs.h>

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

struct elevator_queue;

struct elv_fs_entry {
	struct attribute attr;
	ssize_t (*show)(struct elevator_queue *, char *);
	ssize_t (*store)(struct elevator_queue *, const char *, size_t);
};

#define ELV_NAME_MAX 16

struct elevator_type {
	struct kmem_cache *icq_cache;
	struct elevator_mq_ops ops;
	size_t icq_size;
	size_t icq_align;
	struct elv_fs_entry *elevator_attrs;
	const char *elevator_name;
	const char *elevator_alias;
	struct module *elevator_owner;
	char icq_cache_name[ELV_NAME_MAX + 6];
	struct list_head list;
};

#define ELV_HASH_BITS 6

struct elevator_queue {
	struct elevator_type *type;
	void *elevator_data;
	/* The "iosched" directory under "queue"; its release frees the
	 * record and lets go of the type's module. */
	struct kobject kobj;
	struct mutex sysfs_lock;
	unsigned long flags;
	struct hlist_head hash[1 << ELV_HASH_BITS];
};

/* Bit of elevator_queue::flags: its directory is in sysfs. */
#define ELEVATOR_FLAG_REGISTERED 0

#include <korvu/spinlock_types.h>

extern "C" {
extern struct list_head elv_list;
extern spinlock_t elv_list_lock;
/* The registered type of that name or alias; the caller holds elv_list_lock. */
struct elevator_type *__elevator_find(const char *name);
int elv_register(struct elevator_type *e);
void elv_unregister(struct elevator_type *e);
struct elevator_queue *elevator_alloc(struct request_queue *q, struct elevator_type *e);
/* Release of the elevator's kobject: a scheduler whose set-up fails
 * after elevator_alloc drops the record with kobject_put(&eq->kobj). */
void elevator_release(struct kobject *kobj);
int elv_register_queue(struct request_queue *q, bool uevent);
void elv_unregister_queue(struct request_queue *q);
ssize_t elv_attr_show(struct kobject *kobj, struct attribute *attr, char *page);
ssize_t elv_attr_store(struct kobject *kobj, struct attribute *attr, const char *page, size_t length);
/* Sort trees of requests by start sector, for schedulers. */
void elv_rb_add(struct rb_root *root, struct request *rq);
void elv_rb_del(struct rb_root *root, struct request *rq);
struct request *elv_rb_find(struct rb_root *root, sector_t sector);
struct request *elv_rb_former_request(struct request_queue *q, struct request *rq);
struct request *elv_rb_latter_request(struct request_queue *q, struct request *rq);
void elevator_init_mq(struct request_queue *q);
int elevator_switch(struct request_queue *q, struct elevator_type *new_e);
void elevator_disable(struct request_queue *q);
int elv_iosched_load_module(struct gendisk *disk, const char *buf, size_t count);
ssize_t elv_iosched_store(struct gendisk *disk, const char *buf, size_t count);
ssize_t elv_iosched_show(struct gendisk *disk, char *page);
/* Tears down the queue's scheduler when the queue goes away; the caller
 * has it frozen. */
void elevator_exit(struct request_queue *q);
void elv_rqhash_add(struct request_queue *q, struct request *rq);
void elv_rqhash_del(struct request_queue *q, struct request *rq);
void elv_rqhash_reposition(struct request_queue *q, struct request *rq);
struct request *elv_rqhash_find(struct request_queue *q, sector_t offset);
bool elv_bio_merge_ok(struct request *rq, struct bio *bio);
bool elv_attempt_insert_merge(struct request_queue *q, struct request *rq, struct list_head *free);
void elv_merged_request(struct request_queue *q, struct request *rq, int type);
void elv_merge_requests(struct request_queue *q, struct request *rq, struct request *next);
struct request *elv_former_request(struct request_queue *q, struct request *rq);
struct request *elv_latter_request(struct request_queue *q, struct request *rq);
int elevator_setup(char *str);
/* Merges the bio through the elevator's choice of request; a request
 * absorbed on the way is returned through merged_request for the caller
 * to free. */
bool blk_mq_sched_try_merge(struct request_queue *q, struct bio *bio, unsigned int nr_segs, struct request **merged_request);
int blk_mq_init_sched(struct request_queue *q, struct elevator_type *e);
void blk_mq_exit_sched(struct request_queue *q, struct elevator_queue *e);
void blk_mq_sched_free_rqs(struct request_queue *q);
void blk_mq_sched_tags_teardown(struct request_queue *q, unsigned int flags);
}
