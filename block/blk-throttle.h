/* The I/O throttler's records: per queue, per group and per service queue
 * (a group's own, or the queue's top level, where released bios wait to
 * be issued). */
#pragma once

#include <korvu/blk-cgroup.h>
#include <korvu/rbtree.h>
#include <korvu/timer.h>
#include <korvu/workqueue.h>

/* A bio queue of one source group on a target service queue. */
struct throtl_qnode {
	struct list_head node;
	struct bio_list bios;
	struct throtl_grp *tg;
};

struct throtl_service_queue {
	struct throtl_service_queue *parent_sq;
	struct list_head queued[2];
	unsigned int nr_queued[2];
	struct rb_root_cached pending_tree;
	unsigned int nr_pending;
	unsigned long first_pending_disptime;
	struct timer_list pending_timer;
};

enum tg_state_flags {
	THROTL_TG_PENDING = 1 << 0,
	THROTL_TG_WAS_EMPTY = 1 << 1,
	THROTL_TG_CANCELING = 1 << 2,
};

struct throtl_grp {
	struct blkg_policy_data pd;
	struct rb_node rb_node;
	struct throtl_data *td;
	struct throtl_service_queue service_queue;
	struct throtl_qnode qnode_on_self[2];
	struct throtl_qnode qnode_on_parent[2];
	unsigned long disptime;
	unsigned int flags;
	bool has_rules_bps[2];
	bool has_rules_iops[2];
	u64 bps[2];
	unsigned int iops[2];
	u64 bytes_disp[2];
	unsigned int io_disp[2];
	s64 carryover_bytes[2];
	int carryover_ios[2];
	unsigned long slice_start[2];
	unsigned long slice_end[2];
	struct blkg_rwstat stat_bytes;
	struct blkg_rwstat stat_ios;
};

struct throtl_data {
	struct throtl_service_queue service_queue;
	struct request_queue *queue;
	unsigned int nr_queued[2];
	unsigned int throtl_slice;
	struct work_struct dispatch_work;
};

extern "C" {

extern struct blkcg_policy blkcg_policy_throtl;

int blk_throtl_init(struct gendisk *disk);
void blk_throtl_exit(struct gendisk *disk);
void blk_throtl_cancel_bios(struct gendisk *disk);
bool __blk_throtl_bio(struct bio *bio);

/* The allowances of a limit over elapsed jiffies. */
u64 calculate_bytes_allowed(u64 bps_limit, unsigned long jiffy_elapsed);
unsigned int calculate_io_allowed(u32 iops_limit, unsigned long jiffy_elapsed);
/* Whether tg may dispatch bio now; else *wait is the jiffies until then. */
bool tg_may_dispatch(struct throtl_grp *tg, struct bio *bio, unsigned long *wait);
void throtl_charge_bio(struct throtl_grp *tg, struct bio *bio);
void throtl_trim_slice(struct throtl_grp *tg, bool rw);
void tg_update_has_rules(struct throtl_grp *tg);
/* Parses an io.max body over v (rbps, wbps, riops, wiops): 0, or the
 * error with v partly changed. */
int tg_parse_limit(char *body, u64 v[4]);

} // extern "C"

static inline struct throtl_grp *pd_to_tg(struct blkg_policy_data *pd)
{
	return pd ? container_of(pd, struct throtl_grp, pd) : nullptr;
}

static inline struct throtl_grp *blkg_to_tg(struct blkcg_gq *blkg) { return pd_to_tg(blkg_to_pd(blkg, &blkcg_policy_throtl)); }

static inline struct blkcg_gq *tg_to_blkg(struct throtl_grp *tg) { return pd_to_blkg(&tg->pd); }

static inline bool blk_throtl_activated(struct request_queue *q)
{
	return q->td != nullptr && blkcg_policy_enabled(q, &blkcg_policy_throtl);
}

/* The gate every bio passes after association: whether the throttler must
 * look at it. */
static inline bool blk_should_throtl(struct bio *bio)
{
	struct request_queue *q = bdev_get_queue(bio->bi_bdev);
	struct throtl_grp *tg;
	int rw = op_is_write(bio->bi_opf);

	if (!blk_throtl_activated(q) || !bio->bi_blkg)
		return false;
	tg = blkg_to_tg(bio->bi_blkg);
	if (!tg)
		return false;
	/* The legacy files count what the gate saw. */
	if (io_cgrp_subsys.root != &cgrp_dfl_root) {
		if (!bio_flagged(bio, BIO_CGROUP_ACCT)) {
			bio_set_flag(bio, BIO_CGROUP_ACCT);
			blkg_rwstat_add(&tg->stat_bytes, bio->bi_opf, bio->bi_iter.bi_size);
		}
		blkg_rwstat_add(&tg->stat_ios, bio->bi_opf, 1);
	}
	if (tg->has_rules_iops[rw])
		return true;
	if (tg->has_rules_bps[rw] && !bio_flagged(bio, BIO_BPS_THROTTLED))
		return true;
	return false;
}
