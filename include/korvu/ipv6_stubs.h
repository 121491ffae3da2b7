/* What other code reaches of IPv6 whether or not it has started: address
 * classification, the final release of a device's IPv6 record, the
 * address notifier chains, the stub operation tables and the protocol
 * and offload registries. */
#pragma once

#include <korvu/err.h>
#include <korvu/list.h>
#include <korvu/netdevice.h>
#include <korvu/notifier.h>
#include <korvu/rcupdate.h>
#include <korvu/refcount.h>
#include <korvu/skbuff.h>
#include <korvu/timer.h>
#include <korvu/types.h>
#include <uapi/korvu/in6.h>

/* Type bits (low 16) and scope (bits 16 and up) of an address. */
#define IPV6_ADDR_ANY 0x0000U
#define IPV6_ADDR_UNICAST 0x0001U
#define IPV6_ADDR_MULTICAST 0x0002U
#define IPV6_ADDR_LOOPBACK 0x0010U
#define IPV6_ADDR_LINKLOCAL 0x0020U
#define IPV6_ADDR_SITELOCAL 0x0040U
#define IPV6_ADDR_COMPATv4 0x0080U
#define IPV6_ADDR_SCOPE_MASK 0x00f0U
#define IPV6_ADDR_MAPPED 0x1000U

#define IPV6_ADDR_SCOPE_NODELOCAL 0x01
#define IPV6_ADDR_SCOPE_LINKLOCAL 0x02
#define IPV6_ADDR_SCOPE_SITELOCAL 0x05
#define IPV6_ADDR_SCOPE_GLOBAL 0x0e

/* A device's IPv6 settings, as far as routing reads them. */
struct ipv6_devconf {
	int forwarding;
	int mtu6;
	int accept_redirects;
	int ignore_routes_with_linkdown;
	/* Jiffies between probes of a router that may be unreachable. */
	int rtr_probe_interval;
	/* Local host routes skip the IPsec policy check. */
	int disable_policy;
};

/* A device's IPv6 record, as far as its final release reads it. Until
 * IPv6 addressing: nothing creates one. */
struct inet6_dev {
	struct net_device *dev;
	struct list_head addr_list;
	void *mc_list;
	struct timer_list rs_timer;
	refcount_t refcnt;
	int dead;
	struct {
		void __percpu *ipv6;
		void *icmpv6dev;
		void *icmpv6msgdev;
	} stats;
	struct ipv6_devconf cnf;
	struct rcu_head rcu;
};

struct flowi6;
struct fib6_info;
struct fib6_nh;
struct fib6_config;
struct fib6_table;
struct fib6_result;
struct netlink_ext_ack;
struct neigh_table;
struct dst_entry;
struct xfrm_state;
struct ipv6_txoptions;
struct sock;
struct net;

/* The operations other code calls IPv6 through, in this order. */
struct ipv6_stub {
	int (*ipv6_sock_mc_join)(struct sock *sk, int ifindex, const struct in6_addr *addr);
	int (*ipv6_sock_mc_drop)(struct sock *sk, int ifindex, const struct in6_addr *addr);
	struct dst_entry *(*ipv6_dst_lookup_flow)(struct net *net, const struct sock *sk, struct flowi6 *fl6,
						   const struct in6_addr *final_dst);
	int (*ipv6_route_input)(struct sk_buff *skb);
	struct fib6_table *(*fib6_get_table)(struct net *net, u32 id);
	int (*fib6_lookup)(struct net *net, int oif, struct flowi6 *fl6, struct fib6_result *res, int flags);
	int (*fib6_table_lookup)(struct net *net, struct fib6_table *table, int oif, struct flowi6 *fl6,
				 struct fib6_result *res, int flags);
	void (*fib6_select_path)(const struct net *net, struct fib6_result *res, struct flowi6 *fl6, int oif,
				 bool oif_match, const struct sk_buff *skb, int strict);
	u32 (*ip6_mtu_from_fib6)(const struct fib6_result *res, const struct in6_addr *daddr,
				 const struct in6_addr *saddr);
	int (*fib6_nh_init)(struct net *net, struct fib6_nh *fib6_nh, struct fib6_config *cfg, gfp_t gfp_flags,
			    struct netlink_ext_ack *extack);
	void (*fib6_nh_release)(struct fib6_nh *fib6_nh);
	void (*fib6_nh_release_dsts)(struct fib6_nh *fib6_nh);
	void (*fib6_update_sernum)(struct net *net, struct fib6_info *rt);
	int (*ip6_del_rt)(struct net *net, struct fib6_info *rt, bool skip_notify);
	void (*fib6_rt_update)(struct net *net, struct fib6_info *rt, struct nl_info *info);
	void (*udpv6_encap_enable)(void);
	void (*ndisc_send_na)(struct net_device *dev, const struct in6_addr *daddr,
			      const struct in6_addr *solicited_addr, bool router, bool solicited, bool override,
			      bool inc_opt);
	void (*xfrm6_local_rxpmtu)(struct sk_buff *skb, u32 mtu);
	int (*xfrm6_udp_encap_rcv)(struct sock *sk, struct sk_buff *skb);
	struct sk_buff *(*xfrm6_gro_udp_encap_rcv)(struct sock *sk, struct list_head *head, struct sk_buff *skb);
	int (*xfrm6_rcv_encap)(struct sk_buff *skb, int nexthdr, __be32 spi, int encap_type);
	struct neigh_table *nd_tbl;
	int (*ipv6_fragment)(struct net *net, struct sock *sk, struct sk_buff *skb,
			     int (*output)(struct net *, struct sock *, struct sk_buff *));
	struct net_device *(*ipv6_dev_find)(struct net *net, const struct in6_addr *addr, struct net_device *dev);
	int (*ip6_xmit)(const struct sock *sk, struct sk_buff *skb, struct flowi6 *fl6, u32 mark,
			struct ipv6_txoptions *opt, int tclass, u32 priority);
};

/* A next header's receive and error handlers. */
struct inet6_skb_parm;
struct inet6_protocol {
	int (*handler)(struct sk_buff *skb);
	int (*err_handler)(struct sk_buff *skb, struct inet6_skb_parm *opt, u8 type, u8 code, int offset,
			   __be32 info);
	unsigned int flags;
	u32 secret;
};
#define INET6_PROTO_NOPOLICY 0x1
#define INET6_PROTO_FINAL 0x2

struct net_offload;

extern "C" {
int __ipv6_addr_type(const struct in6_addr *addr);

void in6_dev_finish_destroy(struct inet6_dev *idev);

int register_inet6addr_notifier(struct notifier_block *nb);
int unregister_inet6addr_notifier(struct notifier_block *nb);
int inet6addr_notifier_call_chain(unsigned long val, void *v);
int register_inet6addr_validator_notifier(struct notifier_block *nb);
int unregister_inet6addr_validator_notifier(struct notifier_block *nb);
int inet6addr_validator_notifier_call_chain(unsigned long val, void *v);

/* The table IPv6 start-up replaces; until then every operation that
 * answers fails with -EAFNOSUPPORT. */
extern const struct ipv6_stub *ipv6_stub;

extern const struct inet6_protocol __rcu *inet6_protos[256];
extern const struct net_offload __rcu *inet6_offloads[256];
int inet6_add_protocol(const struct inet6_protocol *prot, unsigned char protocol);
int inet6_del_protocol(const struct inet6_protocol *prot, unsigned char protocol);
int inet6_add_offload(const struct net_offload *prot, unsigned char protocol);
int inet6_del_offload(const struct net_offload *prot, unsigned char protocol);

/* The output route of a netfilter flow; strict keeps it to the flow's
 * output interface. 0 with *dst set, or the route's error. */
struct flowi;
int __nf_ip6_route(struct net *net, struct dst_entry **dst, struct flowi *fl, bool strict);

/* A rewritten address or port of a TCP segment, its checksum fixed up. */
void __tcpv6_gso_segment_csum(struct sk_buff *seg, struct in6_addr *oldip, const struct in6_addr *newip,
			      __be16 *oldport, __be16 newport);
}
