/* ICMPv6: the errors and replies the stack sends, the receive handler,
 * the conversion of errors for sockets and the rate limits. */
#pragma once

#include <korvu/atomic.h>
#include <korvu/ipv6_stubs.h>
#include <korvu/proc_fs.h>
#include <korvu/skbuff.h>
#include <korvu/snmp.h>
#include <korvu/types.h>
#include <uapi/korvu/icmpv6.h>
#include <uapi/korvu/in6.h>

struct ctl_table;
struct dst_entry;
struct flowi6;
struct inet6_skb_parm;
struct net;
struct sock;

/* Counting ICMPv6 messages: the namespace's counters and, when there is
 * one with counters, the device record's. */
#define ICMP6_INC_STATS(net, idev, field)                                                                  \
	do {                                                                                               \
		struct inet6_dev *_idev6 = (idev);                                                         \
		if (_idev6 && _idev6->stats.icmpv6dev)                                                     \
			atomic_long_inc(&_idev6->stats.icmpv6dev->mibs[field]);                          \
		SNMP_INC_STATS((net)->mib.icmpv6_statistics, field);                                       \
	} while (0)
#define __ICMP6_INC_STATS(net, idev, field) ICMP6_INC_STATS(net, idev, field)
#define ICMP6MSG_INC_STATS(net, idev, slot)                                                                \
	do {                                                                                               \
		struct inet6_dev *_idev6 = (idev);                                                         \
		if (_idev6 && _idev6->stats.icmpv6msgdev)                                                  \
			atomic_long_inc(&_idev6->stats.icmpv6msgdev->mibs[slot]);                          \
		atomic_long_inc(&(net)->mib.icmpv6msg_statistics->mibs[slot]);                             \
	} while (0)
#define ICMP6MSGIN_INC_STATS(net, idev, type) ICMP6MSG_INC_STATS(net, idev, (type) & 0xff)
#define ICMP6MSGOUT_INC_STATS(net, idev, type) ICMP6MSG_INC_STATS(net, idev, 256 + ((type) & 0xff))

static inline struct icmp6hdr *icmp6_hdr(const struct sk_buff *skb)
{
	return (struct icmp6hdr *)skb_transport_header(skb);
}

/* Whether a type is an error message (below 128). */
static inline bool icmpv6_is_err(int type) { return type >= 0 && type < 128; }

/* The offending packet while an error quoting it is appended: the
 * packet, the offset its copy starts at and the type being sent. */
struct icmpv6_msg {
	struct sk_buff *skb;
	int offset;
	u8 type;
};

extern "C" {
/* An ICMPv6 message of type and code about skb (left to the caller) to
 * its source; force_saddr, when given, is the message's source and parm
 * the packet's control block. */
void icmp6_send(struct sk_buff *skb, u8 type, u8 code, __u32 info, const struct in6_addr *force_saddr,
		const struct inet6_skb_parm *parm);
/* An error about skb (left to the caller) to its source. */
void icmpv6_send(struct sk_buff *skb, u8 type, u8 code, __u32 info);
/* A parameter problem pointing at pos; frees skb with reason. */
void icmpv6_param_prob_reason(struct sk_buff *skb, u8 code, int pos, enum skb_drop_reason reason);
/* A parameter problem pointing at pos; frees skb. */
void icmpv6_param_prob(struct sk_buff *skb, u8 code, int pos);
/* An IPv6 error for a packet that came back inside an IPv4 error whose
 * outer header is nhs bytes long; 0 when one was sent, 1 otherwise. */
int ip6_err_gen_icmpv6_unreach(struct sk_buff *skb, int nhs, int type, unsigned int data_len);
/* icmpv6_send for devices that may have translated the source. */
void icmpv6_ndo_send(struct sk_buff *skb_in, u8 type, u8 code, __u32 info);
/* A flow for an ICMPv6 message of type from saddr to daddr out of oif. */
void icmpv6_flow_init(const struct sock *sk, struct flowi6 *fl6, u8 type, const struct in6_addr *saddr,
		      const struct in6_addr *daddr, int oif);
/* The route of an error about skb, IPsec applied; or an error pointer. */
struct dst_entry *icmpv6_route_lookup(struct net *net, struct sk_buff *skb, struct sock *sk, struct flowi6 *fl6);
/* Whether a message of type may go: the namespace-wide check (which
 * says whether the per-destination one applies) and the per-destination
 * one. */
bool icmpv6_global_allow(struct net *net, int type, bool *apply_ratelimit);
bool icmpv6_xrlim_allow(struct sock *sk, u8 type, struct flowi6 *fl6, bool apply_ratelimit);
/* Copies part of the quoted packet (from is a struct icmpv6_msg). */
int icmpv6_getfrag(void *from, char *to, int offset, int len, int odd, struct sk_buff *skb);
/* Checksums the corked message behind thdr (len bytes) and sends it. */
void icmpv6_push_pending_frames(struct sock *sk, struct flowi6 *fl6, struct icmp6hdr *thdr, int len);
/* Control sockets and the next-header-58 handler; and their removal. */
int icmpv6_init(void);
void icmpv6_cleanup(void);
/* The namespace's copy of the net/ipv6/icmp table, or NULL. */
struct ctl_table *ipv6_icmp_sysctl_init(struct net *net);
size_t ipv6_icmp_sysctl_table_size(void);

/* The next-header-58 receive handler; always 0. */
int icmpv6_rcv(struct sk_buff *skb);
/* Answers an echo request; SKB_CONSUMED when a reply went. */
enum skb_drop_reason icmpv6_echo_reply(struct sk_buff *skb);
/* Hands an error to the protocol of the packet it quotes. */
enum skb_drop_reason icmpv6_notify(struct sk_buff *skb, u8 type, u8 code, __be32 info);
/* Errors about ICMPv6 messages this host sent. */
int icmpv6_err(struct sk_buff *skb, struct inet6_skb_parm *opt, u8 type, u8 code, int offset, __be32 info);
/* The errno of an error for sockets; 1 when it is fatal. */
int icmpv6_err_convert(u8 type, u8 code, int *err);
}

/* /proc/net/igmp6 and /proc/net/mcfilter6, which MLD's namespace set-up
 * creates: their walks and per-open state. */
struct seq_operations;
struct inet6_dev;
struct ifmcaddr6;
struct igmp6_mc_iter_state {
	struct seq_net_private p;
	struct net_device *dev;
	struct inet6_dev *idev;
};
struct igmp6_mcf_iter_state {
	struct seq_net_private p;
	struct net_device *dev;
	struct inet6_dev *idev;
	struct ifmcaddr6 *im;
};
extern "C" {
extern const struct seq_operations igmp6_mc_seq_ops;
extern const struct seq_operations igmp6_mcf_seq_ops;
}
