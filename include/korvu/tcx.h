/* A device's per-direction hook entry: classifiers (and BPF programs)
 * run on ingress or egress. */
#pragma once

#include <korvu/rcupdate.h>
#include <korvu/sch_generic.h>
#include <korvu/skbuff.h>

/* Until BPF programs: the entry carries no program bundle, only the
 * classifier discipline. */
struct tcx_entry {
	struct mini_Qdisc __rcu *miniq;
	bool miniq_active;
	struct rcu_head rcu;
};

extern "C" {
/* Bottom halves off, under RCU: the classifier verdict, or TC_ACT_UNSPEC
 * when no classifier ran; a drop stores its reason in *drop_reason. */
int tc_run(struct tcx_entry *entry, struct sk_buff *skb, enum skb_drop_reason *drop_reason);
}
