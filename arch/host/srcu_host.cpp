// Sleepable RCU for the host build, which has no scheduler or work queues
// to run grace periods with: the program runs on one thread without
// pre-emption, so while an updater runs no reader of any domain can be
// inside its section elsewhere, and every grace period passes at once.
// Domains therefore need no per-CPU state here; callbacks run when queued.
#include <korvu/srcu.h>

/* Grace periods passed, in the cookie encoding of the polling calls. */
static unsigned long host_srcu_gp_seq;

extern "C" {

int init_srcu_struct(struct srcu_struct *ssp)
{
	ssp->srcu_idx = 0;
	ssp->sda = nullptr;
	ssp->srcu_sup = nullptr;
	return 0;
}

void cleanup_srcu_struct(struct srcu_struct *ssp) {}

int __srcu_read_lock(struct srcu_struct *ssp)
{
	barrier();
	return 0;
}

void __srcu_read_unlock(struct srcu_struct *ssp, int idx) { barrier(); }

void synchronize_srcu(struct srcu_struct *ssp) { host_srcu_gp_seq += 4; }

void synchronize_srcu_expedited(struct srcu_struct *ssp) { synchronize_srcu(ssp); }

void call_srcu(struct srcu_struct *ssp, struct rcu_head *rhp, rcu_callback_t func)
{
	synchronize_srcu(ssp);
	func(rhp);
}

void srcu_barrier(struct srcu_struct *ssp) {}

unsigned long srcu_batches_completed(struct srcu_struct *ssp) { return host_srcu_gp_seq >> 1; }

unsigned long get_state_synchronize_srcu(struct srcu_struct *ssp) { return host_srcu_gp_seq + 4; }

unsigned long start_poll_synchronize_srcu(struct srcu_struct *ssp)
{
	unsigned long cookie = get_state_synchronize_srcu(ssp);

	synchronize_srcu(ssp);
	return cookie;
}

bool poll_state_synchronize_srcu(struct srcu_struct *ssp, unsigned long cookie)
{
	return cookie == RCU_GET_STATE_COMPLETED || (long)(host_srcu_gp_seq - cookie) >= 0;
}

void srcutorture_get_gp_data(struct srcu_struct *ssp, int *flags, unsigned long *gp_seq)
{
	*flags = 0;
	*gp_seq = host_srcu_gp_seq;
}

void srcu_torture_stats_print(struct srcu_struct *ssp, const char *tt, const char *tf) {}

void srcu_init(void) {}

} // extern "C"
