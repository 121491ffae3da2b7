/* Counting switches of costly packet-path stages: receive time stamps,
 * the ingress and egress hooks and the BPF "tcx" hooks. Each stage sits
 * behind a static key that is on only while somebody needs it. The
 * classifier entry the ingress and egress hooks share lives here too.
 *
 * Time-stamp users may come and go in atomic context, where a key cannot
 * be switched: the change is counted in netstamp_needed_deferred and
 * applied by a work item, the only place the key changes. Once the key is
 * on, further users are counted in netstamp_wanted without the work. */
#include <korvu/atomic.h>
#include <korvu/jump_label.h>
#include <korvu/netdevice.h>
#include <korvu/percpu.h>
#include <korvu/sch_generic.h>
#include <korvu/skbuff.h>
#include <korvu/tcx.h>
#include <korvu/workqueue.h>

namespace {

static_assert(sizeof(struct tc_skb_cb) <= sizeof(((struct sk_buff *)0)->cb), "fits the control block");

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

int tc_run(struct tcx_entry *entry, struct sk_buff *skb, enum skb_drop_reason *drop_reason)
{
	struct mini_Qdisc *miniq = rcu_dereference(entry->miniq);
	struct gnet_stats_basic_sync *bstats;
	struct tcf_result res;
	int ret;

	/* Hardware-offloaded filters alone leave the packet to the device. */
	if (!miniq || !static_branch_unlikely(&tcf_sw_enabled_key))
		return TC_ACT_UNSPEC;
	if (miniq->block && !atomic_read(&miniq->block->useswcnt))
		return TC_ACT_UNSPEC;

	/* A drop the classifiers give no reason for keeps the caller's. */
	tc_skb_cb(skb)->mru = 0;
	tc_skb_cb(skb)->post_ct = false;
	tc_skb_cb(skb)->drop_reason = (u32)*drop_reason;

	bstats = this_cpu_ptr(miniq->cpu_bstats);
	bstats->bytes += qdisc_skb_cb(skb)->pkt_len;
	bstats->packets += skb_is_gso(skb) ? skb_shinfo(skb)->gso_segs : 1;

	ret = tcf_classify(skb, miniq->block, miniq->filter_list, &res, false);
	switch (ret) {
	case TC_ACT_SHOT:
		*drop_reason = (enum skb_drop_reason)tc_skb_cb(skb)->drop_reason;
		this_cpu_ptr(miniq->cpu_qstats)->drops++;
		break;
	case TC_ACT_OK:
	case TC_ACT_RECLASSIFY:
		skb->tc_index = (u16)TC_H_MIN(res.classid);
		break;
	}
	return ret;
}

} // extern "C"
