/* The timer migration hierarchy's inner forms: each entry point of
 * <korvu/tmigr.h> works on the calling CPU's record and the jiffies
 * snapshot; these take both as arguments, so that the tree can be driven
 * for any CPU of a made-up machine. */
#pragma once

#include <korvu/list.h>
#include <korvu/tmigr.h>
#include <korvu/types.h>

extern "C" {
/* One list per level, the newest group first. Guarded by tmigr_mutex. */
extern struct list_head *tmigr_level_list;
extern unsigned int tmigr_hierarchy_levels;
/* Levels below this one join CPUs of one node only. */
extern unsigned int tmigr_crossnode_level;
}

/* Sizes the tree for ncpus possible CPUs on nnodes nodes and makes the
 * level lists; -ENOMEM without them. */
int tmigr_size_hierarchy(unsigned int ncpus, unsigned int nnodes);
/* Gives cpu's record its first state and attaches it to a chain of groups
 * on node (first preparation only). */
int tmigr_prepare_on_node(unsigned int cpu, int node);

u64 tmigr_deactivate_cpu(struct tmigr_cpu *tmc, u64 nextexp);
void tmigr_activate_cpu(struct tmigr_cpu *tmc);
u64 tmigr_new_timer_cpu(struct tmigr_cpu *tmc, u64 nextexp);
u64 tmigr_quick_check_cpu(struct tmigr_cpu *tmc, u64 nextevt);
bool tmigr_remote_due(struct tmigr_cpu *tmc, u64 now);
void tmigr_handle_remote_at(struct tmigr_cpu *tmc, u64 now, unsigned long basej);
/* The CPU joins with its local timer base idle or not. */
void tmigr_online_cpu(struct tmigr_cpu *tmc, bool idle);
/* Returns the first global expiry of the tree if the CPU was the last
 * active one, KTIME_MAX otherwise. */
u64 tmigr_offline_cpu(struct tmigr_cpu *tmc);
