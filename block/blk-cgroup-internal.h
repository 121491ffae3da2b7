/* What the io controller's files share among themselves. */
#pragma once

#include <korvu/blk-cgroup.h>
#include <korvu/mutex.h>

extern "C" {

extern struct blkcg_policy *blkcg_policy[BLKCG_MAX_POLS];
extern struct list_head all_blkcgs;
extern struct mutex blkcg_pol_register_mutex;
extern struct mutex blkcg_pol_mutex;

/* Groups: creation under the queue lock and RCU with the parent's group
 * present, creation of every missing ancestor down to blkcg, destruction
 * under the queue lock and the cgroup's lock. */
struct blkcg_gq *blkg_create(struct blkcg *blkcg, struct gendisk *disk, struct blkcg_gq *new_blkg);
struct blkcg_gq *blkg_lookup_create(struct blkcg *blkcg, struct gendisk *disk);
void blkg_destroy(struct blkcg_gq *blkg);

/* The work queue of bios punted to their group's worker, at start-up. */
int blkcg_punt_bio_init(void);

/* The controller's files and statistics flush. */
int blkcg_print_stat(struct seq_file *sf, void *v);
int blkcg_reset_stats(struct cgroup_subsys_state *css, struct cftype *cftype, u64 val);
void blkcg_rstat_flush(struct cgroup_subsys_state *css, int cpu);

} // extern "C"
