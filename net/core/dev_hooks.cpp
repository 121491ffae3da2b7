/* Counting switches of costly packet-path stages: receive time stamps,
 * the ingress and egress hooks and the BPF "tcx" hooks. Each stage sits
 * behind a static key that is on only while somebody needs it.
 *
 * Time-stamp users may come and go in atomic context, where a key cannot
 * be switched: the change is counted in netstamp_needed_deferred and
 * applied by a work item, the only place the key changes. Once the key is
 * on, further users are counted in netstamp_wanted without the work. */
#include <korvu/atomic.h>
#include <korvu/jump_label.h>
#include <korvu/netdevice.h>
#include <korvu/workqueue.h>

namespace {

atomic_t netstamp_needed_deferred;
atomic_t netstamp_wanted;

} // namespace

extern "C" {

DEFINE_STATIC_KEY_FALSE(ingress_needed_key);
DEFINE_STATIC_KEY_FALSE(egress_needed_key);
DEFINE_STATIC_KEY_FALSE(tcx_needed_key);

void netstamp_clear(struct work_struct *work)
{
	int deferred = atomic_xchg(&netstamp_needed_deferred, 0);
	int wanted = atomic_add_return(deferred, &netstamp_wanted);

	if (wanted > 0)
		static_branch_enable(&netstamp_needed_key);
	else
		static_branch_disable(&netstamp_needed_key);
}

DECLARE_WORK(netstamp_work, netstamp_clear);

void net_enable_timestamp(void)
{
	int wanted = atomic_read(&netstamp_wanted);

	while (wanted > 0) {
		if (atomic_try_cmpxchg(&netstamp_wanted, &wanted, wanted + 1))
			return;
	}
	atomic_inc(&netstamp_needed_deferred);
	schedule_work(&netstamp_work);
}

void net_disable_timestamp(void)
{
	int wanted = atomic_read(&netstamp_wanted);

	while (wanted > 1) {
		if (atomic_try_cmpxchg(&netstamp_wanted, &wanted, wanted - 1))
			return;
	}
	atomic_dec(&netstamp_needed_deferred);
	schedule_work(&netstamp_work);
}

void net_inc_ingress_queue(void) { static_branch_inc(&ingress_needed_key); }
void net_dec_ingress_queue(void) { static_branch_dec(&ingress_needed_key); }
void net_inc_egress_queue(void) { static_branch_inc(&egress_needed_key); }
void net_dec_egress_queue(void) { static_branch_dec(&egress_needed_key); }
void tcx_inc(void) { static_branch_inc(&tcx_needed_key); }
void tcx_dec(void) { static_branch_dec(&tcx_needed_key); }

} // extern "C"
