/* IPv4 multicast group memberships of this host: the per-device group
 * records with their merged source filters and IGMP state, and the
 * per-socket memberships that feed them. */
#pragma once

#include <korvu/byteorder.h>
#include <korvu/rcupdate.h>
#include <korvu/refcount.h>
#include <korvu/sockptr.h>
#include <korvu/spinlock.h>
#include <korvu/timer.h>
#include <korvu/types.h>
#include <uapi/korvu/igmp.h>
#include <uapi/korvu/in.h>

struct in_device;
struct net;
struct net_device;
struct notifier_block;
struct sk_buff;
struct sock;

/* One source mentioned by some user of a group (or a deleted one still to
 * be reported). */
struct ip_sf_list {
	struct ip_sf_list *sf_next;
	unsigned long sf_count[2]; /* [0] exclude-mode users, [1] include-mode users */
	__be32 sf_inaddr;
	unsigned char sf_gsresp;
	unsigned char sf_oldin;
	unsigned char sf_crcount;
	struct rcu_head rcu;
};

/* One group joined on one device (or a deleted group on mc_tomb). */
struct ip_mc_list {
	struct in_device *interface;
	__be32 multiaddr;
	unsigned int sfmode; /* MCAST_INCLUDE or MCAST_EXCLUDE */
	struct ip_sf_list *sources;
	struct ip_sf_list *tomb;
	unsigned long sfcount[2];
	union {
		struct ip_mc_list *next;
		struct ip_mc_list __rcu *next_rcu;
	};
	struct ip_mc_list __rcu *next_hash;
	struct timer_list timer;
	int users;
	refcount_t refcnt;
	spinlock_t lock; /* sources, counts, timer state and the bytes below */
	char tm_running;
	char reporter;
	char unsolicit_count;
	char loaded;
	unsigned char gsquery;
	unsigned char crcount;
	struct rcu_head rcu;
};

/* A socket's sources for one membership; replaced whole when it grows. */
struct ip_sf_socklist {
	unsigned int sl_max;
	unsigned int sl_count;
	struct rcu_head rcu;
	__be32 sl_addr[];
};

#define IP_SFLSIZE(count) (sizeof(struct ip_sf_socklist) + (count) * sizeof(__be32))
#define IP_SFBLOCK 10 /* source-list growth step */

/* One membership of a socket. */
struct ip_mc_socklist {
	struct ip_mc_socklist __rcu *next_rcu;
	struct ip_mreqn multi;
	unsigned int sfmode;
	struct ip_sf_socklist __rcu *sflist;
	struct rcu_head rcu;
};

#define IGMP_V1_ROUTER_PRESENT_TIMEOUT (400 * HZ)
#define IGMP_V2_ROUTER_PRESENT_TIMEOUT (400 * HZ)
#define IGMP_QUERY_INTERVAL (125 * HZ)
#define IGMP_QUERY_RESPONSE_INTERVAL (10 * HZ)
#define IGMP_V2_UNSOLICITED_REPORT_INTERVAL (10 * HZ)
#define IGMP_V3_UNSOLICITED_REPORT_INTERVAL (1 * HZ)
#define IGMP_QUERY_ROBUSTNESS_VARIABLE 2

#define IGMP_SIZE (sizeof(struct igmphdr) + sizeof(struct iphdr) + 4)

extern "C" {
/* Whether the device has joined mc_addr for traffic from src_addr of IP
 * protocol proto. Caller holds RCU. */
int ip_check_mc_rcu(struct in_device *in_dev, __be32 mc_addr, __be32 src_addr, u8 proto);

/* Group records; all but ip_ma_put under the routing-netlink lock. */
void ____ip_mc_inc_group(struct in_device *in_dev, __be32 addr, unsigned int mode, gfp_t gfp);
void __ip_mc_inc_group(struct in_device *in_dev, __be32 addr, gfp_t gfp);
void ip_mc_inc_group(struct in_device *in_dev, __be32 addr);
void __ip_mc_dec_group(struct in_device *in_dev, __be32 addr, gfp_t gfp);
void ip_mc_dec_group(struct in_device *in_dev, __be32 addr);
void ip_mc_init_dev(struct in_device *in_dev);
void ip_mc_up(struct in_device *in_dev);
void ip_mc_down(struct in_device *in_dev);
void ip_mc_destroy_dev(struct in_device *in_dev);
void ip_mc_unmap(struct in_device *in_dev);
void ip_mc_remap(struct in_device *in_dev);
int igmp_netdev_event(struct notifier_block *nb, unsigned long event, void *ptr);
void ip_ma_put(struct ip_mc_list *im);

/* Source filters; the group is found under RCU, its lock taken inside. */
int ip_mc_add_src(struct in_device *in_dev, __be32 *pmca, int sfmode, int sfcount, __be32 *psfsrc, int delta);
int ip_mc_del_src(struct in_device *in_dev, __be32 *pmca, int sfmode, int sfcount, __be32 *psfsrc, int delta);

/* Reports: 0 sent, -1 not. */
int igmp_send_report(struct in_device *in_dev, struct ip_mc_list *pmc, int type);
int igmpv3_send_report(struct in_device *in_dev, struct ip_mc_list *pmc);

/* Input, queries and timers. */
int igmp_rcv(struct sk_buff *skb);
void igmp_start_timer(struct ip_mc_list *im, int max_delay);
int ip_mc_check_igmp(struct sk_buff *skb);
int ip_mc_validate_checksum(struct sk_buff *skb, unsigned int offset, unsigned int len);

/* Socket memberships; all but ip_mc_sf_allow under the routing-netlink
 * lock. */
int ip_mc_join_group(struct sock *sk, struct ip_mreqn *imr);
int ip_mc_join_group_ssm(struct sock *sk, struct ip_mreqn *imr, unsigned int mode);
int ip_mc_leave_group(struct sock *sk, struct ip_mreqn *imr);
int ip_mc_source(int add, int omode, struct sock *sk, struct ip_mreq_source *mreqs, int ifindex);
int ip_mc_msfilter(struct sock *sk, struct ip_msfilter *msf, int ifindex);
int ip_mc_msfget(struct sock *sk, struct ip_msfilter *msf, sockptr_t optval, sockptr_t optlen);
int ip_mc_gsfget(struct sock *sk, struct group_filter *gsf, sockptr_t optval, size_t ss_offset);
int ip_mc_sf_allow(const struct sock *sk, __be32 loc_addr, __be32 rmt_addr, int dif, int sdif);
void ip_mc_drop_socket(struct sock *sk);

/* Start-up and the per-namespace files. */
int igmp_mc_init(void);
int igmp_net_init(struct net *net);
void igmp_net_exit(struct net *net);
}

/* The protocol-independent requests as 32-bit programs lay them out:
 * no padding after the interface index. */
struct compat_group_req {
	u32 gr_interface;
	struct __kernel_sockaddr_storage gr_group;
} __attribute__((packed, aligned(4)));
static_assert(sizeof(struct compat_group_req) == 132);

struct compat_group_source_req {
	u32 gsr_interface;
	struct __kernel_sockaddr_storage gsr_group;
	struct __kernel_sockaddr_storage gsr_source;
} __attribute__((packed, aligned(4)));
static_assert(sizeof(struct compat_group_source_req) == 260);

struct compat_group_filter {
	u32 gf_interface;
	struct __kernel_sockaddr_storage gf_group;
	u32 gf_fmode;
	u32 gf_numsrc;
	struct __kernel_sockaddr_storage gf_slist_flex[];
} __attribute__((packed, aligned(4)));
static_assert(offsetof(struct compat_group_filter, gf_fmode) == 132);
static_assert(offsetof(struct compat_group_filter, gf_slist_flex) == 140);
