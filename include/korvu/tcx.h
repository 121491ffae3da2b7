/* A device's per-direction hook entry: the BPF programs of the tc express
 * hook, run on ingress or egress ahead of the classifiers of the classic
 * queueing discipline that shares the entry. */
#pragma once

#include <korvu/bpf.h>
#include <korvu/bpf_mprog.h>
#include <korvu/netdevice.h>
#include <korvu/rcupdate.h>
#include <korvu/rtnetlink.h>
#include <korvu/sch_generic.h>
#include <korvu/skbuff.h>

/* The device publishes one of the bundle's two entries; the other is
 * where the next change is prepared. miniq and miniq_active belong to
 * the queueing discipline, under the networking lock. */
struct tcx_entry {
	struct mini_Qdisc __rcu *miniq;
	struct bpf_mprog_bundle bundle;
	bool miniq_active;
	struct rcu_head rcu;
};

/* A program attached through a link: dev is NULL once the link was
 * detached or its device went away. Changed under the networking lock. */
struct tcx_link {
	struct bpf_link link;
	struct net_device *dev;
	u32 location;
};

static inline struct tcx_entry *tcx_entry(struct bpf_mprog_entry *entry)
{
	return container_of(entry->parent, struct tcx_entry, bundle);
}

extern "C" {
/* Bottom halves off, under RCU: the classifier verdict, or TC_ACT_UNSPEC
 * when no classifier ran; a drop stores its reason in *drop_reason. */
int tc_run(struct tcx_entry *entry, struct sk_buff *skb, enum skb_drop_reason *drop_reason);

int tcx_prog_attach(const union bpf_attr *attr, struct bpf_prog *prog);
int tcx_prog_detach(const union bpf_attr *attr, struct bpf_prog *prog);
int tcx_prog_query(const union bpf_attr *attr, union bpf_attr __user *uattr);
int tcx_link_attach(const union bpf_attr *attr, struct bpf_prog *prog);
/* Caller holds the networking lock. */
void tcx_uninstall(struct net_device *dev, bool ingress);
}
