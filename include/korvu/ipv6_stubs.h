/* What other code reaches of IPv6 whether or not it has started: address
 * classification, the final release of a device's IPv6 record, the
 * address notifier chains, the stub operation tables and the protocol
 * and offload registries. */
#pragma once

#include <korvu/atomic.h>
#include <korvu/err.h>
#include <korvu/list.h>
#include <korvu/mutex.h>
#include <korvu/netdevice.h>
#include <korvu/notifier.h>
#include <korvu/rcupdate.h>
#include <korvu/refcount.h>
#include <korvu/rwlock.h>
#include <korvu/skbuff.h>
#include <korvu/spinlock.h>
#include <korvu/timer.h>
#include <korvu/types.h>
#include <korvu/workqueue.h>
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

/* The secret stable-privacy interface identifiers are derived from. */
struct ipv6_stable_secret {
	bool initialized;
	struct in6_addr secret;
};

struct ctl_table_header;

/* A device's IPv6 settings, also the namespace's "all" and "default"
 * records. The first six are read on every packet and stay together at
 * the head. Times marked (j) are in jiffies. */
struct ipv6_devconf {
	s32 disable_ipv6;
	s32 hop_limit;
	s32 mtu6;
	s32 forwarding;
	s32 disable_policy;
	s32 proxy_ndp;

	s32 accept_ra;
	s32 accept_redirects;
	s32 autoconf;
	s32 dad_transmits;
	s32 rtr_solicits;
	s32 rtr_solicit_interval; /* (j) */
	s32 rtr_solicit_max_interval; /* (j) */
	s32 rtr_solicit_delay; /* (j) */
	s32 force_mld_version;
	s32 mldv1_unsolicited_report_interval; /* (j) */
	s32 mldv2_unsolicited_report_interval; /* (j) */
	s32 use_tempaddr;
	s32 temp_valid_lft;
	s32 temp_prefered_lft;
	s32 regen_min_advance;
	s32 regen_max_retry;
	s32 max_desync_factor;
	s32 max_addresses;
	s32 accept_ra_defrtr;
	u32 ra_defrtr_metric;
	s32 accept_ra_min_hop_limit;
	s32 accept_ra_min_lft;
	s32 accept_ra_pinfo;
	s32 ignore_routes_with_linkdown;
	s32 accept_ra_rtr_pref;
	s32 rtr_probe_interval; /* (j) */
	s32 accept_ra_rt_info_min_plen;
	s32 accept_ra_rt_info_max_plen;
	s32 accept_source_route;
	s32 accept_ra_from_local;
	s32 optimistic_dad;
	s32 use_optimistic;
	atomic_t mc_forwarding;
	s32 drop_unicast_in_l2_multicast;
	s32 accept_dad;
	s32 force_tllao;
	s32 ndisc_notify;
	s32 suppress_frag_ndisc;
	s32 accept_ra_mtu;
	s32 drop_unsolicited_na;
	s32 accept_untracked_na;
	struct ipv6_stable_secret stable_secret;
	s32 use_oif_addrs_only;
	s32 keep_addr_on_down;
	s32 seg6_enabled;
	s32 seg6_require_hmac;
	u32 enhanced_dad;
	u32 addr_gen_mode;
	s32 ndisc_tclass;
	s32 rpl_seg_enabled;
	u32 ioam6_id;
	u32 ioam6_id_wide;
	u8 ioam6_enabled;
	u8 ndisc_evict_nocarrier;
	u8 ra_honor_pio_life;
	u8 ra_honor_pio_pflag;
	struct ctl_table_header *sysctl_header;
};

struct ipstats_mib;
struct icmpv6_mib_device;
struct icmpv6msg_mib_device;
struct proc_dir_entry;

/* A device's counters: its /proc/net/dev_snmp6 file, per-CPU IPv6
 * counters and the atomic ICMPv6 ones. */
struct ipv6_devstat {
	struct proc_dir_entry *proc_dir_entry;
	struct ipstats_mib __percpu *ipv6;
	struct icmpv6_mib_device *icmpv6dev;
	struct icmpv6msg_mib_device *icmpv6msgdev;
};

/* if_flags of inet6_dev. */
#define IDEV_RS_SENT 0x10U
#define IDEV_RA_RCVD 0x20U
#define IDEV_RA_MANAGED 0x40U
#define IDEV_RA_OTHERCONF 0x80U
#define IDEV_READY 0x80000000U

struct ifmcaddr6;
struct ifacaddr6;
struct neigh_parms;

/* A device's IPv6 record, reached from its ip6_ptr. The device holds one
 * reference, each linked address one; the last put frees it. */
struct inet6_dev {
	struct net_device *dev;
	netdevice_tracker dev_tracker;

	/* Unicast addresses, widest scope first, newest first within one. */
	struct list_head addr_list;

	struct ifmcaddr6 __rcu *mc_list;
	struct ifmcaddr6 __rcu *mc_tomb;

	u8 mc_qrv;
	u8 mc_gq_running;
	u8 mc_ifc_count;
	u8 mc_dad_count;

	unsigned long mc_v1_seen;
	unsigned long mc_qi;
	unsigned long mc_qri;
	unsigned long mc_maxdelay;

	struct delayed_work mc_gq_work;
	struct delayed_work mc_ifc_work;
	struct delayed_work mc_dad_work;
	struct delayed_work mc_query_work;
	struct delayed_work mc_report_work;

	struct sk_buff_head mc_query_queue;
	struct sk_buff_head mc_report_queue;

	spinlock_t mc_query_lock;
	spinlock_t mc_report_lock;
	struct mutex mc_lock;

	struct ifacaddr6 __rcu *ac_list;
	/* Guards addr_list, tempaddr_list, if_flags, the solicitation state
	 * and ac_list; writers with bottom halves off. */
	rwlock_t lock;
	refcount_t refcnt;
	u32 if_flags;
	int dead;

	/* All ones until drawn. */
	u32 desync_factor;
	struct list_head tempaddr_list;

	struct in6_addr token;

	struct neigh_parms *nd_parms;
	struct ipv6_devconf cnf;
	struct ipv6_devstat stats;

	struct timer_list rs_timer;
	s32 rs_interval; /* (j) */
	u8 rs_probes;

	unsigned long tstamp;
	struct rcu_head rcu;

	unsigned int ra_mtu;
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
