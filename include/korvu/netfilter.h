/* The netfilter hook core: ordered hook functions per family and hook
 * point, published as flat arrays that the packet paths walk under RCU. */
#pragma once

#include <korvu/jump_label.h>
#include <korvu/sockptr.h>
#include <korvu/rcupdate.h>
#include <korvu/types.h>

struct sk_buff;
struct net;
struct net_device;
struct sock;
struct list_head;

enum {
	NFPROTO_UNSPEC = 0,
	NFPROTO_INET = 1,
	NFPROTO_IPV4 = 2,
	NFPROTO_ARP = 3,
	NFPROTO_NETDEV = 5,
	NFPROTO_BRIDGE = 7,
	NFPROTO_IPV6 = 10,
	NFPROTO_NUMPROTO,
};

enum nf_inet_hooks {
	NF_INET_PRE_ROUTING,
	NF_INET_LOCAL_IN,
	NF_INET_FORWARD,
	NF_INET_LOCAL_OUT,
	NF_INET_POST_ROUTING,
	NF_INET_NUMHOOKS,
	NF_INET_INGRESS = NF_INET_NUMHOOKS,
};

enum nf_dev_hooks {
	NF_NETDEV_INGRESS,
	NF_NETDEV_EGRESS,
};

/* The ARP hooks. */
#define NF_ARP_IN 0
#define NF_ARP_OUT 1
#define NF_ARP_FORWARD 2
#define NF_ARP_NUMHOOKS 3

enum nf_ip_hook_priorities {
	NF_IP_PRI_FIRST = INT_MIN,
	NF_IP_PRI_RAW_BEFORE_DEFRAG = -450,
	NF_IP_PRI_CONNTRACK_DEFRAG = -400,
	NF_IP_PRI_RAW = -300,
	NF_IP_PRI_SEKORVU_FIRST = -225,
	NF_IP_PRI_CONNTRACK = -200,
	NF_IP_PRI_MANGLE = -150,
	NF_IP_PRI_NAT_DST = -100,
	NF_IP_PRI_FILTER = 0,
	NF_IP_PRI_SECURITY = 50,
	NF_IP_PRI_NAT_SRC = 100,
	NF_IP_PRI_SEKORVU_LAST = 225,
	NF_IP_PRI_CONNTRACK_HELPER = 300,
	NF_IP_PRI_CONNTRACK_CONFIRM = INT_MAX,
	NF_IP_PRI_LAST = INT_MAX,
};

/* Verdicts: the low byte is the code, the high half a number that goes
 * with it (an error for drop and stolen, a queue for queue). */
#define NF_DROP 0
#define NF_ACCEPT 1
#define NF_STOLEN 2
#define NF_QUEUE 3
#define NF_REPEAT 4
#define NF_STOP 5
#define NF_MAX_VERDICT NF_STOP
#define NF_VERDICT_MASK 0x000000ff
#define NF_VERDICT_FLAG_QUEUE_BYPASS 0x00008000
#define NF_VERDICT_QMASK 0xffff0000
#define NF_VERDICT_QBITS 16
#define NF_VERDICT_BITS 16
#define NF_QUEUE_NR(x) ((((x) << 16) & NF_VERDICT_QMASK) | NF_QUEUE)
#define NF_DROP_ERR(x) (((-(x)) << 16) | NF_DROP)

#define NF_MAX_HOOKS 1024

struct nf_hook_state;
typedef unsigned int nf_hookfn(void *priv, struct sk_buff *skb, const struct nf_hook_state *state);

enum nf_hook_ops_type : u8 {
	NF_HOOK_OP_UNDEFINED,
	NF_HOOK_OP_NF_TABLES,
	NF_HOOK_OP_BPF,
};

struct nf_hook_ops {
	nf_hookfn *hook;
	struct net_device *dev;
	void *priv;
	u8 pf;
	enum nf_hook_ops_type hook_ops_type : 8;
	unsigned int hooknum;
	int priority;
};

struct nf_hook_state {
	u8 hook;
	u8 pf;
	struct net_device *in;
	struct net_device *out;
	struct sock *sk;
	struct net *net;
	int (*okfn)(struct net *, struct sock *, struct sk_buff *);
};

struct nf_hook_entry {
	nf_hookfn *hook;
	void *priv;
};

struct nf_hook_entries_rcu_head {
	struct rcu_head head;
	void *allocation;
};

/* One block: the count, the entries, then as many registration pointers,
 * then the record that frees the block after a grace period. */
struct nf_hook_entries {
	u16 num_hook_entries;
	struct nf_hook_entry hooks[];
};

static inline struct nf_hook_ops **nf_hook_entries_get_hook_ops(const struct nf_hook_entries *e)
{
	unsigned int n = e->num_hook_entries;
	const void *hook_end = &e->hooks[n];
	return (struct nf_hook_ops **)hook_end;
}

struct nf_ct_hook {
	int (*update)(struct net *net, struct sk_buff *skb);
	void (*destroy)(unsigned long nfct);
	bool (*get_tuple_skb)(void *tuple, const struct sk_buff *skb);
	void (*attach)(struct sk_buff *nskb, const struct sk_buff *skb);
	void (*set_closing)(unsigned long nfct);
	int (*confirm)(struct sk_buff *skb);
};

extern "C" {
extern struct static_key_false nf_hooks_needed[NFPROTO_NUMPROTO][NF_INET_NUMHOOKS];
extern const struct nf_ct_hook __rcu *nf_ct_hook;

int netfilter_init(void);

int nf_register_net_hook(struct net *net, const struct nf_hook_ops *ops);
void nf_unregister_net_hook(struct net *net, const struct nf_hook_ops *ops);
int nf_register_net_hooks(struct net *net, const struct nf_hook_ops *reg, unsigned int n);
void nf_unregister_net_hooks(struct net *net, const struct nf_hook_ops *reg, unsigned int n);
int nf_hook_entries_insert_raw(struct nf_hook_entries __rcu **pp, const struct nf_hook_ops *reg);
void nf_hook_entries_delete_raw(struct nf_hook_entries __rcu **pp, const struct nf_hook_ops *reg);

int nf_hook_slow(struct sk_buff *skb, struct nf_hook_state *state, const struct nf_hook_entries *e, unsigned int s);
void nf_hook_slow_list(struct list_head *head, struct nf_hook_state *state, const struct nf_hook_entries *e);
unsigned int accept_all(void *priv, struct sk_buff *skb, const struct nf_hook_state *state);

void nf_conntrack_destroy(unsigned long nfct);
void nf_ct_attach(struct sk_buff *nskb, const struct sk_buff *skb);
bool nf_ct_get_tuple_skb(void *dst_tuple, const struct sk_buff *skb);
void nf_ct_set_closing(unsigned long nfct);

/* Until the packet-queue registry: no queue handler takes a packet, so
 * a queue verdict drops it unless it asks to be let through. */
int nf_queue(struct sk_buff *skb, struct nf_hook_state *state, unsigned int index, unsigned int verdict);
void nf_queue_nf_hook_drop(struct net *net);
}

/* ---- running the hooks of one point from a packet path ---- */

#include <korvu/list.h>
#include <korvu/net_namespace.h>
#include <korvu/skbuff.h>

static inline void nf_hook_state_init(struct nf_hook_state *p, unsigned int hook, u8 pf, struct net_device *indev,
				      struct net_device *outdev, struct sock *sk, struct net *net,
				      int (*okfn)(struct net *, struct sock *, struct sk_buff *))
{
	p->hook = hook;
	p->pf = pf;
	p->in = indev;
	p->out = outdev;
	p->sk = sk;
	p->net = net;
	p->okfn = okfn;
}

static inline struct nf_hook_entries *nf_hook_head(const struct net *net, u8 pf, unsigned int hook)
{
	switch (pf) {
	case NFPROTO_IPV4:
		return rcu_dereference(net->nf.hooks_ipv4[hook]);
	case NFPROTO_IPV6:
		return rcu_dereference(net->nf.hooks_ipv6[hook]);
	case NFPROTO_ARP:
		return hook < NF_ARP_NUMHOOKS ? rcu_dereference(net->nf.hooks_arp[hook]) : nullptr;
	case NFPROTO_BRIDGE:
		return rcu_dereference(net->nf.hooks_bridge[hook]);
	default:
		return nullptr;
	}
}

/* 1 when the packet may go on (no hook, or every hook accepted it);
 * otherwise the hooks took or freed it and this is their result. */
static inline int nf_hook(u8 pf, unsigned int hook, struct net *net, struct sock *sk, struct sk_buff *skb,
			  struct net_device *indev, struct net_device *outdev,
			  int (*okfn)(struct net *, struct sock *, struct sk_buff *))
{
	int ret = 1;

	if (!static_branch_unlikely(&nf_hooks_needed[pf][hook]))
		return 1;
	rcu_read_lock();
	struct nf_hook_entries *e = nf_hook_head(net, pf, hook);
	if (e) {
		struct nf_hook_state state;

		nf_hook_state_init(&state, hook, pf, indev, outdev, sk, net, okfn);
		ret = nf_hook_slow(skb, &state, e, 0);
	}
	rcu_read_unlock();
	return ret;
}

static inline int NF_HOOK(u8 pf, unsigned int hook, struct net *net, struct sock *sk, struct sk_buff *skb,
			  struct net_device *in, struct net_device *out,
			  int (*okfn)(struct net *, struct sock *, struct sk_buff *))
{
	int ret = nf_hook(pf, hook, net, sk, skb, in, out, okfn);

	if (ret == 1)
		ret = okfn(net, sk, skb);
	return ret;
}

/* As NF_HOOK, but the hooks run only when cond holds. */
static inline int NF_HOOK_COND(u8 pf, unsigned int hook, struct net *net, struct sock *sk, struct sk_buff *skb,
			       struct net_device *in, struct net_device *out,
			       int (*okfn)(struct net *, struct sock *, struct sk_buff *), bool cond)
{
	int ret;

	if (!cond || ((ret = nf_hook(pf, hook, net, sk, skb, in, out, okfn)) == 1))
		ret = okfn(net, sk, skb);
	return ret;
}

/* The hooks over a list; packets they take leave the list. */
static inline void NF_HOOK_LIST(u8 pf, unsigned int hook, struct net *net, struct sock *sk, struct list_head *head,
				struct net_device *in, struct net_device *out,
				int (*okfn)(struct net *, struct sock *, struct sk_buff *))
{
	if (!static_branch_unlikely(&nf_hooks_needed[pf][hook]))
		return;
	rcu_read_lock();
	struct nf_hook_entries *e = nf_hook_head(net, pf, hook);
	if (e) {
		struct nf_hook_state state;

		nf_hook_state_init(&state, hook, pf, in, out, sk, net, okfn);
		nf_hook_slow_list(head, &state, e);
	}
	rcu_read_unlock();
}

extern "C" {
/* Socket options that netfilter modules register for family pf. */
int nf_setsockopt(struct sock *sk, u8 pf, int optval, sockptr_t opt, unsigned int len);
int nf_getsockopt(struct sock *sk, u8 pf, int optval, char __user *opt, int *len);
}

