/* Until classifier blocks, chains and actions: a filter chain is a list
 * of classify operations tried in order for the packet's protocol; the
 * first verdict that is not "no match" ends it. No block asks for
 * software classification, so the switch stays off. */
#include <korvu/jump_label.h>
#include <korvu/rcupdate.h>
#include <korvu/sch_generic.h>
#include <korvu/skbuff.h>
#include <uapi/korvu/if_ether.h>

extern "C" {

DEFINE_STATIC_KEY_FALSE(tcf_sw_enabled_key);

int tcf_classify(struct sk_buff *skb, const struct tcf_block *block, const struct tcf_proto *tp,
		 struct tcf_result *res, bool compat_mode)
{
	for (; tp; tp = rcu_dereference(tp->next)) {
		if (tp->protocol != skb->protocol && tp->protocol != htons(ETH_P_ALL))
			continue;
		int err = tp->classify(skb, tp, res);
		if (err >= 0)
			return err;
	}
	return TC_ACT_UNSPEC;
}

} // extern "C"
