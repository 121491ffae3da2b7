// Sleepable RCU's size policy and combining tree.
//
// The tree mirrors the geometry of RCU's own node tree: the same levels,
// node counts and fan-outs, so each CPU's leaf is found by division. A
// domain's size state only grows (0, then 1 when asked, then 2 to 8, one
// step per grace-period end); the release store of each new state pairs
// with the acquire loads of the request and dispatch paths, which then see
// the tree built.
#undef MODULE_PARAM_PREFIX
#define MODULE_PARAM_PREFIX "srcutree."

#include <korvu/jiffies.h>
#include <korvu/kernel.h>
#include <korvu/moduleparam.h>
#include <korvu/printk.h>
#include <korvu/slab.h>

#include "srcutree_size.h"
#include "tree.h"

extern "C" {
int convert_to_big = SRCU_SIZING_AUTO;
int big_cpu_lim = 128;
int small_contention_lim = 100;
}
module_param(convert_to_big, int, 0444);
module_param(big_cpu_lim, int, 0444);
module_param(small_contention_lim, int, 0444);

static const char *const srcu_size_state_names[] = {
	"SRCU_SIZE_SMALL",     "SRCU_SIZE_ALLOC",     "SRCU_SIZE_WAIT_BARRIER",
	"SRCU_SIZE_WAIT_CALL", "SRCU_SIZE_WAIT_CBS1", "SRCU_SIZE_WAIT_CBS2",
	"SRCU_SIZE_WAIT_CBS3", "SRCU_SIZE_WAIT_CBS4", "SRCU_SIZE_BIG",
};
static_assert(ARRAY_SIZE(srcu_size_state_names) == SRCU_SIZE_BIG + 1);

extern "C" {

const char *srcu_size_state_name(int state)
{
	if (state < 0 || state >= (int)ARRAY_SIZE(srcu_size_state_names))
		return "SRCU_SIZE_???";
	return srcu_size_state_names[state];
}

bool init_srcu_struct_nodes(struct srcu_struct *ssp, gfp_t gfp_flags)
{
	struct srcu_usage *sup = ssp->srcu_sup;
	int levelspread[RCU_NUM_LVL_MAX];
	struct srcu_node *leaves;
	struct srcu_node *snp;
	unsigned int cpu;

	rcu_init_geometry();
	sup->node = (struct srcu_node *)kcalloc(rcu_num_nodes, sizeof(*sup->node), gfp_flags);
	if (!sup->node)
		return false;
	rcu_init_levelspread(levelspread);

	sup->level[0] = &sup->node[0];
	for (int i = 1; i < rcu_num_lvls; i++)
		sup->level[i] = sup->level[i - 1] + num_rcu_lvl[i - 1];

	for (int i = 0; i < rcu_num_lvls; i++) {
		snp = sup->level[i];
		for (int j = 0; j < num_rcu_lvl[i]; j++, snp++) {
			spin_lock_init(&snp->lock);
			for (int k = 0; k < (int)ARRAY_SIZE(snp->srcu_have_cbs); k++) {
				snp->srcu_have_cbs[k] = SRCU_SNP_INIT_SEQ;
				snp->srcu_data_have_cbs[k] = 0;
			}
			snp->srcu_gp_seq_needed_exp = SRCU_SNP_INIT_SEQ;
			snp->grplo = -1;
			snp->grphi = -1;
			snp->srcu_parent = i ? sup->level[i - 1] + j / levelspread[i - 1] : nullptr;
		}
	}

	leaves = sup->level[rcu_num_lvls - 1];
	for_each_possible_cpu(cpu) {
		struct srcu_data *sdp = per_cpu_ptr(ssp->sda, cpu);

		sdp->mynode = &leaves[cpu / levelspread[rcu_num_lvls - 1]];
		for (snp = sdp->mynode; snp; snp = snp->srcu_parent) {
			if (snp->grplo < 0)
				snp->grplo = cpu;
			snp->grphi = cpu;
		}
		sdp->grpmask = 1UL << (cpu - sdp->mynode->grplo);
	}
	smp_store_release(&sup->srcu_size_state, SRCU_SIZE_WAIT_BARRIER);
	return true;
}

void spin_lock_irqsave_check_contention(struct srcu_struct *ssp)
{
	struct srcu_usage *sup = ssp->srcu_sup;
	unsigned long j;

	if (!(READ_ONCE(convert_to_big) & SRCU_SIZING_CONTEND) || sup->srcu_size_state)
		return;
	j = jiffies;
	if (sup->srcu_size_jiffies != j) {
		sup->srcu_size_jiffies = j;
		sup->srcu_n_lock_retries = 0;
	}
	if (++sup->srcu_n_lock_retries > (unsigned long)small_contention_lim)
		smp_store_release(&sup->srcu_size_state, SRCU_SIZE_ALLOC);
}

/* Interrupts stay off from a successful try on. */
static bool spin_trylock_irqsave_flags(spinlock_t *lock, unsigned long *flags)
{
	local_irq_save(*flags);
	if (spin_trylock(lock))
		return true;
	local_irq_restore(*flags);
	return false;
}

void spin_lock_irqsave_ssp_contention(struct srcu_struct *ssp, unsigned long *flags)
{
	if (spin_trylock_irqsave_flags(&ssp->srcu_sup->lock, flags))
		return;
	spin_lock_irqsave(&ssp->srcu_sup->lock, *flags);
	spin_lock_irqsave_check_contention(ssp);
}

/* The domain's lock is only borrowed for the count: a record lock is never
 * held together with it. */
void spin_lock_irqsave_sdp_contention(struct srcu_data *sdp, unsigned long *flags)
{
	struct srcu_struct *ssp = sdp->ssp;

	if (spin_trylock_irqsave_flags(&sdp->lock, flags))
		return;
	spin_lock_irqsave(&ssp->srcu_sup->lock, *flags);
	spin_lock_irqsave_check_contention(ssp);
	spin_unlock_irqrestore(&ssp->srcu_sup->lock, *flags);
	spin_lock_irqsave(&sdp->lock, *flags);
}

} // extern "C"

void srcu_size_policy_decide(void)
{
	if (srcu_sizing_policy() != SRCU_SIZING_AUTO)
		return;
	if (nr_cpu_ids >= (unsigned int)big_cpu_lim) {
		WRITE_ONCE(convert_to_big, SRCU_SIZING_INIT);
		pr_info("rcu: %s: Setting srcu_struct sizes to big.\n", "srcu_init");
	} else {
		WRITE_ONCE(convert_to_big, SRCU_SIZING_NONE | SRCU_SIZING_CONTEND);
		pr_info("rcu: %s: Setting srcu_struct sizes based on contention.\n", "srcu_init");
	}
}

void srcu_transition_to_big(struct srcu_struct *ssp)
{
	struct srcu_usage *sup = ssp->srcu_sup;
	unsigned long flags;

	if (smp_load_acquire(&sup->srcu_size_state) != SRCU_SIZE_SMALL)
		return;
	spin_lock_irqsave(&sup->lock, flags);
	if (sup->srcu_size_state == SRCU_SIZE_SMALL)
		smp_store_release(&sup->srcu_size_state, SRCU_SIZE_ALLOC);
	spin_unlock_irqrestore(&sup->lock, flags);
}

void srcu_size_step_at_gp_end(struct srcu_struct *ssp, int ss_state)
{
	struct srcu_usage *sup = ssp->srcu_sup;

	if (ss_state == SRCU_SIZE_SMALL || ss_state == SRCU_SIZE_BIG)
		return;
	if (ss_state == SRCU_SIZE_ALLOC)
		init_srcu_struct_nodes(ssp, GFP_KERNEL); /* short of memory: the next end retries */
	else
		smp_store_release(&sup->srcu_size_state, ss_state + 1);
}
