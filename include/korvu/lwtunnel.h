/* Route encapsulations: the registry of kinds and the state one route
 * carries, with the hooks its handlers are diverted through. */
#pragma once

#include <korvu/atomic.h>
#include <korvu/rcupdate.h>
#include <korvu/types.h>
#include <uapi/korvu/rtnetlink.h>

struct module;
struct net;
struct nlattr;
struct netlink_ext_ack;
struct sk_buff;
struct sock;

#define LWTUNNEL_STATE_OUTPUT_REDIRECT 0x1
#define LWTUNNEL_STATE_INPUT_REDIRECT 0x2
#define LWTUNNEL_STATE_XMIT_REDIRECT 0x4

/* What a transmit hook tells its caller. */
enum {
	LWTUNNEL_XMIT_DONE = 0,
	LWTUNNEL_XMIT_CONTINUE = 0x100,
};

struct lwtunnel_state {
	u16 type;
	u16 flags;
	u16 headroom;
	atomic_t refcnt;
	int (*orig_output)(struct net *net, struct sock *sk, struct sk_buff *skb);
	int (*orig_input)(struct sk_buff *skb);
	struct rcu_head rcu;
	u8 data[];
};

struct lwtunnel_encap_ops {
	int (*build_state)(struct net *net, struct nlattr *encap, unsigned int family, const void *cfg,
			   struct lwtunnel_state **ts, struct netlink_ext_ack *extack);
	void (*destroy_state)(struct lwtunnel_state *lws);
	int (*output)(struct net *net, struct sock *sk, struct sk_buff *skb);
	int (*input)(struct sk_buff *skb);
	int (*fill_encap)(struct sk_buff *skb, struct lwtunnel_state *lwtstate);
	int (*get_encap_size)(struct lwtunnel_state *lwtstate);
	int (*cmp_encap)(struct lwtunnel_state *a, struct lwtunnel_state *b);
	int (*xmit)(struct sk_buff *skb);
	struct module *owner;
};

extern "C" {
int lwtunnel_encap_add_ops(const struct lwtunnel_encap_ops *op, unsigned int num);
int lwtunnel_encap_del_ops(const struct lwtunnel_encap_ops *op, unsigned int encap_type);
struct lwtunnel_state *lwtunnel_state_alloc(int encap_len);
int lwtunnel_build_state(struct net *net, u16 encap_type, struct nlattr *encap, unsigned int family, const void *cfg,
			 struct lwtunnel_state **lws, struct netlink_ext_ack *extack);
void lwtstate_free(struct lwtunnel_state *lws);
/* Called with rtnl_mutex held, which it may drop and retake around a
 * module load. */
int lwtunnel_valid_encap_type(u16 encap_type, struct netlink_ext_ack *extack);
int lwtunnel_valid_encap_type_attr(struct nlattr *attr, int remaining, struct netlink_ext_ack *extack);
int lwtunnel_fill_encap(struct sk_buff *skb, struct lwtunnel_state *lwtstate, int encap_attr, int encap_type_attr);
int lwtunnel_get_encap_size(struct lwtunnel_state *lwtstate);
int lwtunnel_cmp_encap(struct lwtunnel_state *a, struct lwtunnel_state *b);
int lwtunnel_output(struct net *net, struct sock *sk, struct sk_buff *skb);
int lwtunnel_input(struct sk_buff *skb);
int lwtunnel_xmit(struct sk_buff *skb);
}

/* What an encapsulation that takes over output or transmit adds in
 * front, when that leaves something of mtu. */
static inline unsigned int lwtunnel_headroom(const struct lwtunnel_state *lws, unsigned int mtu)
{
	if (lws && (lws->flags & (LWTUNNEL_STATE_OUTPUT_REDIRECT | LWTUNNEL_STATE_XMIT_REDIRECT)) &&
	    lws->headroom < mtu)
		return lws->headroom;
	return 0;
}

static inline struct lwtunnel_state *lwtstate_get(struct lwtunnel_state *lws)
{
	if (lws)
		atomic_inc(&lws->refcnt);
	return lws;
}

static inline void lwtstate_put(struct lwtunnel_state *lws)
{
	if (lws && atomic_dec_and_test(&lws->refcnt))
		lwtstate_free(lws);
}
