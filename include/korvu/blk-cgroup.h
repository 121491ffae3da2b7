/* The block layer's I/O control groups: the io controller's per-cgroup
 * state, its per-(cgroup, queue) groups, the policies that attach data to
 * both, the statistics every group keeps and the per-device configuration
 * input the policies' files share. */
#pragma once

#include <korvu/atomic.h>
#include <korvu/bio.h>
#include <korvu/blkdev.h>
#include <korvu/cgroup.h>
#include <korvu/llist.h>
#include <korvu/percpu-refcount.h>
#include <korvu/percpu_counter.h>
#include <korvu/radix-tree.h>
#include <korvu/rculist.h>
#include <korvu/spinlock.h>
#include <korvu/workqueue.h>

struct bio;
struct gendisk;
struct seq_file;
struct blkcg_gq;
struct blkg_policy_data;
struct blkcg_policy_data;

#define BLKCG_MAX_POLS 6

/* Directions a group counts bytes and I/Os in. */
enum blkg_iostat_type {
	BLKG_IOSTAT_READ,
	BLKG_IOSTAT_WRITE,
	BLKG_IOSTAT_DISCARD,
	BLKG_IOSTAT_NR,
};

struct blkg_iostat {
	u64 bytes[BLKG_IOSTAT_NR];
	u64 ios[BLKG_IOSTAT_NR];
};

/* One CPU's counts of a group, or its aggregate. The six values are
 * read whole on this 64-bit machine, so no sequence counter guards them. */
struct blkg_iostat_set {
	struct blkcg_gq *blkg;
	struct llist_node lnode;
	int lqueued;
	struct blkg_iostat cur;
	struct blkg_iostat last;
};

/* The counters policies keep for their legacy files. */
enum blkg_rwstat_type {
	BLKG_RWSTAT_READ,
	BLKG_RWSTAT_WRITE,
	BLKG_RWSTAT_SYNC,
	BLKG_RWSTAT_ASYNC,
	BLKG_RWSTAT_DISCARD,
	BLKG_RWSTAT_NR,
};

struct blkg_rwstat {
	struct percpu_counter cpu_cnt[BLKG_RWSTAT_NR];
	atomic64_t aux_cnt[BLKG_RWSTAT_NR];
};

struct blkg_rwstat_sample {
	u64 cnt[BLKG_RWSTAT_NR];
};

/* The io controller's state of one cgroup. */
struct blkcg {
	struct cgroup_subsys_state css;
	spinlock_t lock;
	refcount_t online_pin;
	atomic_t congestion_count;
	struct radix_tree_root blkg_tree;
	struct blkcg_gq __rcu *blkg_hint;
	struct hlist_head blkg_list;
	struct blkcg_policy_data *cpd[BLKCG_MAX_POLS];
	struct list_head all_blkcgs_node;
	struct llist_head __percpu *lhead;
	struct list_head cgwb_list;
};

/* The header of a policy's data of one group. */
struct blkg_policy_data {
	struct blkcg_gq *blkg;
	int plid;
	bool online;
};

/* The header of a policy's data of one cgroup. */
struct blkcg_policy_data {
	struct blkcg *blkcg;
	int plid;
};

/* One cgroup on one request queue. */
struct blkcg_gq {
	struct request_queue *q;
	struct list_head q_node;
	struct hlist_node blkcg_node;
	struct blkcg *blkcg;
	struct blkcg_gq *parent;
	struct percpu_ref refcnt;
	bool online;
	struct blkg_iostat_set __percpu *iostat_cpu;
	struct blkg_iostat_set iostat;
	struct blkg_policy_data *pd[BLKCG_MAX_POLS];
	spinlock_t async_bio_lock;
	struct bio_list async_bios;
	union {
		struct work_struct async_bio_work;
		struct work_struct free_work;
	};
	atomic_t use_delay;
	atomic64_t delay_nsec;
	atomic64_t delay_start;
	u64 last_delay;
	int last_use;
	struct rcu_head callback_head;
};

typedef struct blkcg_policy_data *(blkcg_pol_alloc_cpd_fn)(gfp_t gfp);
typedef void(blkcg_pol_free_cpd_fn)(struct blkcg_policy_data *cpd);
typedef struct blkg_policy_data *(blkcg_pol_alloc_pd_fn)(struct gendisk *disk, struct blkcg *blkcg, gfp_t gfp);
typedef void(blkcg_pol_init_pd_fn)(struct blkg_policy_data *pd);
typedef void(blkcg_pol_online_pd_fn)(struct blkg_policy_data *pd);
typedef void(blkcg_pol_offline_pd_fn)(struct blkg_policy_data *pd);
typedef void(blkcg_pol_free_pd_fn)(struct blkg_policy_data *pd);
typedef void(blkcg_pol_reset_pd_stats_fn)(struct blkg_policy_data *pd);
typedef void(blkcg_pol_stat_pd_fn)(struct blkg_policy_data *pd, struct seq_file *s);

/* A policy as it registers itself. */
struct blkcg_policy {
	int plid;
	struct cftype *dfl_cftypes;
	struct cftype *legacy_cftypes;
	blkcg_pol_alloc_cpd_fn *cpd_alloc_fn;
	blkcg_pol_free_cpd_fn *cpd_free_fn;
	blkcg_pol_alloc_pd_fn *pd_alloc_fn;
	blkcg_pol_init_pd_fn *pd_init_fn;
	blkcg_pol_online_pd_fn *pd_online_fn;
	blkcg_pol_offline_pd_fn *pd_offline_fn;
	blkcg_pol_free_pd_fn *pd_free_fn;
	blkcg_pol_reset_pd_stats_fn *pd_reset_stats_fn;
	blkcg_pol_stat_pd_fn *pd_stat_fn;
};

/* One write of a per-device control file, from parse to release. */
struct blkg_conf_ctx {
	char *input;
	char *body;
	struct block_device *bdev;
	struct blkcg_gq *blkg;
};

extern "C" {

extern struct blkcg blkcg_root;
extern struct cgroup_subsys_state *const blkcg_root_css;
extern bool blkcg_debug_stats;

/* Policies */
int blkcg_policy_register(struct blkcg_policy *pol);
void blkcg_policy_unregister(struct blkcg_policy *pol);
int blkcg_activate_policy(struct gendisk *disk, const struct blkcg_policy *pol);
void blkcg_deactivate_policy(struct gendisk *disk, const struct blkcg_policy *pol);

/* Disks and queues */
void blkg_init_queue(struct request_queue *q);
int blkcg_init_disk(struct gendisk *disk);
void blkcg_exit_disk(struct gendisk *disk);

/* Write-back contexts pinning a cgroup online */
void blkcg_pin_online(struct cgroup_subsys_state *blkcg_css);
void blkcg_unpin_online(struct cgroup_subsys_state *blkcg_css);
struct list_head *blkcg_get_cgwb_list(struct cgroup_subsys_state *css);

/* Configuration input */
void blkg_conf_init(struct blkg_conf_ctx *ctx, char *input);
int blkg_conf_open_bdev(struct blkg_conf_ctx *ctx);
int blkg_conf_prep(struct blkcg *blkcg, const struct blkcg_policy *pol, struct blkg_conf_ctx *ctx);
void blkg_conf_exit(struct blkg_conf_ctx *ctx);

/* Printing for policy files */
void blkcg_print_blkgs(struct seq_file *sf, struct blkcg *blkcg,
		       u64 (*prfill)(struct seq_file *, struct blkg_policy_data *, int), const struct blkcg_policy *pol,
		       int data, bool show_total);
u64 __blkg_prfill_u64(struct seq_file *sf, struct blkg_policy_data *pd, u64 v);
const char *blkg_dev_name(struct blkcg_gq *blkg);

/* Statistics */
void blk_cgroup_bio_start(struct bio *bio);
void __blkcg_rstat_flush(struct blkcg *blkcg, int cpu);
int blkg_rwstat_init(struct blkg_rwstat *rwstat, gfp_t gfp);
void blkg_rwstat_exit(struct blkg_rwstat *rwstat);
void blkg_rwstat_add(struct blkg_rwstat *rwstat, blk_opf_t opf, uint64_t val);
void blkg_rwstat_read(struct blkg_rwstat *rwstat, struct blkg_rwstat_sample *result);
u64 __blkg_prfill_rwstat(struct seq_file *sf, struct blkg_policy_data *pd, const struct blkg_rwstat_sample *rwstat);
u64 blkg_prfill_rwstat(struct seq_file *sf, struct blkg_policy_data *pd, int off);
void blkg_rwstat_recursive_sum(struct blkcg_gq *blkg, struct blkcg_policy *pol, int off,
			       struct blkg_rwstat_sample *sum);

/* Bios and their groups */
void bio_associate_blkg(struct bio *bio);
void bio_associate_blkg_from_css(struct bio *bio, struct cgroup_subsys_state *css);
void bio_clone_blkg_association(struct bio *dst, struct bio *src);
struct cgroup_subsys_state *bio_blkcg_css(struct bio *bio);
void blkcg_punt_bio_submit(struct bio *bio);
/* Whether the current task's I/O control group is congested. */
bool blk_cgroup_congested(void);

/* Issuer delay */
void blkcg_add_delay(struct blkcg_gq *blkg, u64 now, u64 delta);
void blkcg_set_delay(struct blkcg_gq *blkg, u64 delay);
void blkcg_clear_delay(struct blkcg_gq *blkg);
/* Has the current task wait, on its way back to user space, for its I/O
 * group's share of the disk. */
void blkcg_schedule_throttle(struct gendisk *disk, bool use_memdelay);
void blkcg_maybe_throttle_current(void);
void blkcg_exit(struct task_struct *tsk);

/* The group's release, when its last reference goes. */
void blkg_release(struct percpu_ref *ref);

} // extern "C"

static inline struct blkcg *css_to_blkcg(struct cgroup_subsys_state *css)
{
	return css ? container_of(css, struct blkcg, css) : nullptr;
}

static inline struct blkcg *blkcg_parent(struct blkcg *blkcg) { return css_to_blkcg(blkcg->css.parent); }

/* The group of blkcg on q, or none; the caller is in an RCU read section. */
static inline struct blkcg_gq *blkg_lookup(struct blkcg *blkcg, struct request_queue *q)
{
	if (blkcg == &blkcg_root)
		return q->root_blkg;
	struct blkcg_gq *blkg = rcu_dereference_check(blkcg->blkg_hint, lockdep_is_held(&q->queue_lock));
	if (blkg && blkg->q == q)
		return blkg;
	blkg = static_cast<struct blkcg_gq *>(radix_tree_lookup(&blkcg->blkg_tree, q->id));
	if (blkg && blkg->q != q)
		blkg = nullptr;
	return blkg;
}

static inline struct blkg_policy_data *blkg_to_pd(struct blkcg_gq *blkg, const struct blkcg_policy *pol)
{
	return blkg ? blkg->pd[pol->plid] : nullptr;
}

static inline struct blkcg_policy_data *blkcg_to_cpd(struct blkcg *blkcg, const struct blkcg_policy *pol)
{
	return blkcg ? blkcg->cpd[pol->plid] : nullptr;
}

static inline struct blkcg_gq *pd_to_blkg(struct blkg_policy_data *pd) { return pd ? pd->blkg : nullptr; }

static inline bool blkcg_policy_enabled(struct request_queue *q, const struct blkcg_policy *pol)
{
	return pol && test_bit(pol->plid, &q->blkcg_pols);
}

/* Metadata and swap bios are issued as if by the root: never held back
 * behind a group's limit (they are charged all the same). */
static inline bool bio_issue_as_root(const struct bio *bio) { return bio->bi_opf & (REQ_META | REQ_SWAP); }

static inline void blkg_get(struct blkcg_gq *blkg) { percpu_ref_get(&blkg->refcnt); }
static inline bool blkg_tryget(struct blkcg_gq *blkg) { return blkg && percpu_ref_tryget(&blkg->refcnt); }
static inline void blkg_put(struct blkcg_gq *blkg) { percpu_ref_put(&blkg->refcnt); }

/* Walks the groups of blkcg's pre-order subtree on the queue of d_blkg
 * that exist and are online; the caller holds RCU. */
#define blkg_for_each_descendant_pre(d_blkg, pos_css, p_blkg)                                               \
	css_for_each_descendant_pre((pos_css), &(p_blkg)->blkcg->css)                                       \
		if (((d_blkg) = blkg_lookup(css_to_blkcg(pos_css), (p_blkg)->q)))

#define blkg_for_each_descendant_post(d_blkg, pos_css, p_blkg)                                              \
	css_for_each_descendant_post((pos_css), &(p_blkg)->blkcg->css)                                      \
		if (((d_blkg) = blkg_lookup(css_to_blkcg(pos_css), (p_blkg)->q)))
