/* The IPv4 handler tables: one receive handler and one offload handler
 * set per protocol number, published under RCU. */
#pragma once

#include <korvu/gro.h>
#include <korvu/list.h>
#include <korvu/rcupdate.h>
#include <korvu/types.h>

struct sk_buff;
struct net;
struct sock;
struct dst_entry;
struct flowi;

#define MAX_INET_PROTOS 256

/* A transport's receive handler. A negative result -p asks for the packet
 * to be delivered again as protocol p. */
struct net_protocol {
	int (*handler)(struct sk_buff *skb);
	int (*err_handler)(struct sk_buff *skb, u32 info);
	unsigned int no_policy : 1, icmp_strict_tag_validation : 1;
	u32 secret;
};

struct net_offload {
	struct offload_callbacks callbacks;
	unsigned int flags;
	u32 secret;
};

struct proto;
struct proto_ops;

/* One row of the socket switch table: a socket type and protocol number
 * and the transport that serves them. */
struct inet_protosw {
	struct list_head list;
	unsigned short type;
	unsigned short protocol;
	struct proto *prot;
	const struct proto_ops *ops;
	unsigned char flags;
};

/* Whether row is already on a type's list: adding a linked row again
 * would tie the list into a loop. Called under the table's lock. */
static inline bool inet_protosw_listed(const struct list_head *head, const struct inet_protosw *row)
{
	for (const struct list_head *lh = head->next; lh != head; lh = lh->next)
		if (lh == &row->list)
			return true;
	return false;
}

#define INET_PROTOSW_REUSE 0x01
#define INET_PROTOSW_PERMANENT 0x02
#define INET_PROTOSW_ICSK 0x04

extern "C" {
extern const struct net_protocol __rcu *inet_protos[MAX_INET_PROTOS];
extern const struct net_offload __rcu *inet_offloads[MAX_INET_PROTOS];

int inet_add_protocol(const struct net_protocol *prot, unsigned char protocol);
int inet_del_protocol(const struct net_protocol *prot, unsigned char protocol);
int inet_add_offload(const struct net_offload *prot, unsigned char protocol);
int inet_del_offload(const struct net_offload *prot, unsigned char protocol);

int ip_route_me_harder(struct net *net, struct sock *sk, struct sk_buff *skb, unsigned int addr_type);
int nf_ip_route(struct net *net, struct dst_entry **dst, struct flowi *fl, bool strict);
void ip_init(void);

/* The row of a family's switch list for a socket of type that serves
 * *protocol: an exact match, the first row for a request of 0 (whose
 * protocol *protocol then becomes), or a wildcard row for a named one;
 * the family's modules are asked for when none serves. Returned with the
 * RCU read lock held; an error pointer (-ESOCKTNOSUPPORT for an empty
 * list, else -EPROTONOSUPPORT) without it. */
struct inet_protosw *inet_protosw_find(struct list_head *rows, int family, int type, int *protocol);
void inet_register_protosw(struct inet_protosw *p);
void inet_unregister_protosw(struct inet_protosw *p);

/* IPv4's layer of segmentation and receive merging; the transports are
 * found in inet_offloads by the header's protocol byte. */
int ipv4_offload_init(void);
struct sk_buff *inet_gso_segment(struct sk_buff *skb, netdev_features_t features);
struct sk_buff *inet_gro_receive(struct list_head *head, struct sk_buff *skb);
int inet_gro_complete(struct sk_buff *skb, int nhoff);
struct sk_buff *ipip_gso_segment(struct sk_buff *skb, netdev_features_t features);
struct sk_buff *ipip_gro_receive(struct list_head *head, struct sk_buff *skb);
int ipip_gro_complete(struct sk_buff *skb, int nhoff);
/* The later packets of a split chain take the first's addresses and
 * ports when a translation on the way changed them; fix rewrites one
 * address and port with the transport's checksum. */
struct sk_buff *inet_gso_segment_list_csum(struct sk_buff *segs, void (*fix)(struct sk_buff *seg, __be32 *oldip,
									     __be32 newip, __be16 *oldport,
									     __be16 newport));
}
