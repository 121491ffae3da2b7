/* Sleepable RCU's size policy, shared by the grace-period code and its
 * tests: when a domain grows its combining tree, and the tree itself.
 *
 * A domain starts small: one update-side lock, every callback on the boot
 * CPU's record. Asked to grow (at initialisation, from the statistics dump,
 * or because its lock is contended), it allocates the tree at the end of
 * its next grace period and moves one size state per grace-period end
 * until the tree is fully in use (SRCU_SIZE_BIG). */
#pragma once

#include <korvu/gfp_types.h>
#include <korvu/srcutree.h>

#include "tree.h"

/* A tree slot or expedited request never set. */
#define SRCU_SNP_INIT_SEQ 0x2

static inline bool srcu_invl_snp_seq(unsigned long s) { return s == SRCU_SNP_INIT_SEQ; }

/* Values of the size policy "srcutree.convert_to_big". */
#define SRCU_SIZING_NONE 0	/* never grow */
#define SRCU_SIZING_INIT 1	/* grow at initialisation */
#define SRCU_SIZING_TORTURE 2	/* grow when the statistics are dumped */
#define SRCU_SIZING_AUTO 3	/* decided by srcu_init */
#define SRCU_SIZING_CONTEND 0x10 /* also grow on lock contention */

/* The boot CPU's record carries every callback of a small domain. */
#define SRCU_BOOT_CPU 0

extern "C" {
extern int convert_to_big;
extern int big_cpu_lim;
extern int small_contention_lim;

/* Builds the tree and links every CPU's record to its leaf; false if
 * the nodes could not be allocated. Leaves the size state at
 * SRCU_SIZE_WAIT_BARRIER. */
bool init_srcu_struct_nodes(struct srcu_struct *ssp, gfp_t gfp_flags);

/* Counts a contended acquisition of the domain's lock, which the caller
 * holds, and asks for the tree once there were too many in one jiffy. */
void spin_lock_irqsave_check_contention(struct srcu_struct *ssp);

/* Lock the domain's lock or sdp's lock with interrupts saved in *flags,
 * counting a failed first try as contention. */
void spin_lock_irqsave_ssp_contention(struct srcu_struct *ssp, unsigned long *flags);
void spin_lock_irqsave_sdp_contention(struct srcu_data *sdp, unsigned long *flags);

/* "SRCU_SIZE_SMALL" ... "SRCU_SIZE_BIG", or "SRCU_SIZE_???". */
const char *srcu_size_state_name(int state);
}

static inline int srcu_sizing_policy(void) { return READ_ONCE(convert_to_big) & ~SRCU_SIZING_CONTEND; }

/* Settles the automatic policy from the number of CPU ids; called once by
 * srcu_init. */
void srcu_size_policy_decide(void);

/* Moves a small domain to SRCU_SIZE_ALLOC; its next grace-period end
 * builds the tree. */
void srcu_transition_to_big(struct srcu_struct *ssp);

/* The size step of a grace-period end that saw size state ss_state:
 * builds the tree out of SRCU_SIZE_ALLOC (staying there if memory is
 * short), else moves one state on; small and big domains stay. The caller
 * holds srcu_cb_mutex, so grace-period ends step one at a time. */
void srcu_size_step_at_gp_end(struct srcu_struct *ssp, int ss_state);

/* Every node breadth-first, root first. */
#define srcu_for_each_node_breadth_first(ssp, snp)                                            \
	for ((snp) = &(ssp)->srcu_sup->node[0]; (snp) < &(ssp)->srcu_sup->node[rcu_num_nodes]; \
	     (snp)++)
