/* IPv6 neighbour discovery: the neighbour table of IPv6 next hops, the
 * messages that resolve neighbours, find routers and redirect, and the
 * options they carry. */
#pragma once

#include <korvu/neighbour.h>
#include <korvu/skbuff.h>
#include <korvu/types.h>
#include <uapi/korvu/icmpv6.h>
#include <uapi/korvu/in6.h>

struct in6_addr;
struct net_device;
struct netlink_ext_ack;
struct ctl_table;
struct inet6_dev;
struct prefix_info;
struct net;

/* Message types. */
#define NDISC_ROUTER_SOLICITATION 133
#define NDISC_ROUTER_ADVERTISEMENT 134
#define NDISC_NEIGHBOUR_SOLICITATION 135
#define NDISC_NEIGHBOUR_ADVERTISEMENT 136
#define NDISC_REDIRECT 137

/* Option types. */
enum {
	__ND_OPT_PREFIX_INFO_END = 0,
	ND_OPT_SOURCE_LL_ADDR = 1,
	ND_OPT_TARGET_LL_ADDR = 2,
	ND_OPT_PREFIX_INFO = 3,
	ND_OPT_REDIRECT_HDR = 4,
	ND_OPT_MTU = 5,
	ND_OPT_NONCE = 14,
	__ND_OPT_ARRAY_MAX,
	ND_OPT_ROUTE_INFO = 24,
	ND_OPT_RDNSS = 25,
	ND_OPT_DNSSL = 31,
	ND_OPT_6CO = 34,
	ND_OPT_CAPTIVE_PORTAL = 37,
	ND_OPT_PREF64 = 38,
	__ND_OPT_MAX
};

/* Router preference of an advertisement's flags byte (bits 4-3). */
#define ICMPV6_ROUTER_PREF_LOW 0x3
#define ICMPV6_ROUTER_PREF_MEDIUM 0x0
#define ICMPV6_ROUTER_PREF_HIGH 0x1
#define ICMPV6_ROUTER_PREF_INVALID 0x2

/* Node type a receiving device marks a packet with (skb->ndisc_nodetype). */
#define NDISC_NODETYPE_UNSPEC 0
#define NDISC_NODETYPE_HOST 1
#define NDISC_NODETYPE_NODEFAULT 2
#define NDISC_NODETYPE_DEFAULT 3

/* Solicitations, advertisements and redirects after the IPv6 header.
 * An advertisement keeps its R, S and O flags in byte 4 (the first data
 * byte of the ICMPv6 header); a router advertisement its hop limit,
 * flags and router lifetime there. */
struct nd_msg {
	struct icmp6hdr icmph;
	struct in6_addr target;
	u8 opt[];
};

struct rs_msg {
	struct icmp6hdr icmph;
	u8 opt[];
};

struct ra_msg {
	struct icmp6hdr icmph;
	__be32 reachable_time;
	__be32 retrans_timer;
};

struct rd_msg {
	struct icmp6hdr icmph;
	struct in6_addr target;
	struct in6_addr dest;
	u8 opt[];
};

#define ND_NA_FLAG_ROUTER 0x80
#define ND_NA_FLAG_SOLICITED 0x40
#define ND_NA_FLAG_OVERRIDE 0x20
#define ND_RA_FLAG_MANAGED 0x80
#define ND_RA_FLAG_OTHER 0x40

/* The option header: length counts units of 8 bytes, header included. */
struct nd_opt_hdr {
	__u8 nd_opt_type;
	__u8 nd_opt_len;
} __attribute__((packed));

/* A parsed option list. Slot 0 of the array holds the last prefix
 * option, the others the first option of their type. */
struct ndisc_options {
	struct nd_opt_hdr *nd_opt_array[__ND_OPT_ARRAY_MAX];
	struct nd_opt_hdr *nd_opts_ri;
	struct nd_opt_hdr *nd_opts_ri_end;
	struct nd_opt_hdr *nd_useropts;
	struct nd_opt_hdr *nd_useropts_end;
};

#define nd_opts_src_lladdr nd_opt_array[ND_OPT_SOURCE_LL_ADDR]
#define nd_opts_tgt_lladdr nd_opt_array[ND_OPT_TARGET_LL_ADDR]
#define nd_opts_pi nd_opt_array[ND_OPT_PREFIX_INFO]
#define nd_opts_pi_end nd_opt_array[__ND_OPT_PREFIX_INFO_END]
#define nd_opts_rh nd_opt_array[ND_OPT_REDIRECT_HDR]
#define nd_opts_mtu nd_opt_array[ND_OPT_MTU]
#define nd_opts_nonce nd_opt_array[ND_OPT_NONCE]

/* Hooks a device type may give (net_device::ndisc_ops), all optional. */
struct ndisc_ops {
	int (*parse_options)(const struct net_device *dev, struct nd_opt_hdr *nd_opt, struct ndisc_options *ndopts);
	void (*update)(const struct net_device *dev, struct neighbour *n, u32 flags, u8 icmp6_type,
		       const struct ndisc_options *ndopts);
	int (*opt_addr_space)(const struct net_device *dev, u8 icmp6_type, struct neighbour *neigh, u8 *ha_buf,
			      u8 **ha);
	void (*fill_addr_option)(const struct net_device *dev, struct sk_buff *skb, u8 icmp6_type, const u8 *ha);
	void (*prefix_rcv_add_addr)(struct net *net, struct net_device *dev, const struct prefix_info *pinfo,
				    struct inet6_dev *in6_dev, struct in6_addr *addr, int addr_type, u32 addr_flags,
				    bool sllao, bool tokenized, __u32 valid_lft, u32 prefered_lft,
				    bool dev_addr_generated);
};

/* Bytes of an option carrying len bytes after its header, in units of 8. */
#define NDISC_OPT_SPACE(len) (((len) + 2 + 7) & ~7)

/* InfiniBand link-layer options start with two zero bytes. */
static inline int ndisc_addr_option_pad(unsigned short type) { return type == 32 ? 2 : 0; }

static inline int __ndisc_opt_addr_space(unsigned char addr_len, int pad) { return NDISC_OPT_SPACE(addr_len + pad); }

static inline const struct ndisc_ops *ndisc_dev_ops(const struct net_device *dev)
{
	return (const struct ndisc_ops *)dev->ndisc_ops;
}

static inline int ndisc_ops_parse_options(const struct net_device *dev, struct nd_opt_hdr *nd_opt,
					  struct ndisc_options *ndopts)
{
	const struct ndisc_ops *ops = ndisc_dev_ops(dev);

	return ops && ops->parse_options ? ops->parse_options(dev, nd_opt, ndopts) : 0;
}

static inline void ndisc_ops_update(const struct net_device *dev, struct neighbour *n, u32 flags, u8 icmp6_type,
				    const struct ndisc_options *ndopts)
{
	const struct ndisc_ops *ops = ndisc_dev_ops(dev);

	if (ops && ops->update)
		ops->update(dev, n, flags, icmp6_type, ndopts);
}

static inline int ndisc_ops_opt_addr_space(const struct net_device *dev, u8 icmp6_type)
{
	const struct ndisc_ops *ops = ndisc_dev_ops(dev);

	return ops && ops->opt_addr_space ? ops->opt_addr_space(dev, icmp6_type, nullptr, nullptr, nullptr) : 0;
}

static inline int ndisc_ops_redirect_opt_addr_space(const struct net_device *dev, struct neighbour *neigh,
						    u8 *ha_buf, u8 **ha)
{
	const struct ndisc_ops *ops = ndisc_dev_ops(dev);

	return ops && ops->opt_addr_space ? ops->opt_addr_space(dev, NDISC_REDIRECT, neigh, ha_buf, ha) : 0;
}

static inline void ndisc_ops_fill_addr_option(const struct net_device *dev, struct sk_buff *skb, u8 icmp6_type)
{
	const struct ndisc_ops *ops = ndisc_dev_ops(dev);

	if (ops && ops->fill_addr_option)
		ops->fill_addr_option(dev, skb, icmp6_type, nullptr);
}

static inline void ndisc_ops_fill_redirect_addr_option(const struct net_device *dev, struct sk_buff *skb,
						       const u8 *ha)
{
	const struct ndisc_ops *ops = ndisc_dev_ops(dev);

	if (ops && ops->fill_addr_option)
		ops->fill_addr_option(dev, skb, NDISC_REDIRECT, ha);
}

/* Bytes of dev's link-layer option in a message of icmp6_type. */
static inline int ndisc_opt_addr_space(const struct net_device *dev, u8 icmp6_type)
{
	return __ndisc_opt_addr_space(dev->addr_len, ndisc_addr_option_pad(dev->type)) +
	       ndisc_ops_opt_addr_space(dev, icmp6_type);
}

/* The address in a link-layer option, or NULL when its size is not
 * exactly dev's. */
static inline u8 *ndisc_opt_addr_data(struct nd_opt_hdr *p, const struct net_device *dev)
{
	int pad = ndisc_addr_option_pad(dev->type);

	if ((p->nd_opt_len << 3) != __ndisc_opt_addr_space(dev->addr_len, pad))
		return nullptr;
	return (u8 *)(p + 1) + pad;
}

extern "C" {
extern struct neigh_table nd_tbl;

/* Table operations: hash and compare a 16-byte key. */
u32 ndisc_hash(const void *pkey, const struct net_device *dev, u32 *hash_rnd);
bool ndisc_key_eq(const struct neighbour *n, const void *pkey);
int ndisc_is_multicast(const void *pkey);
/* Whether entries may be added on dev (IPv6 running there). */
bool ndisc_allow_add(const struct net_device *dev, struct netlink_ext_ack *extack);

/* The link-layer address of multicast addr into buf; 0 or -EINVAL. */
int ndisc_mc_map(const struct in6_addr *addr, char *buf, struct net_device *dev, int dir);
/* A packet with room for the link-layer and IPv6 headers and len bytes
 * of message at its data pointer; NULL on failure. */
struct sk_buff *ndisc_alloc_skb(struct net_device *dev, int len);
/* Checksums, heads with an IPv6 header and sends the message in skb. */
void ndisc_send_skb(struct sk_buff *skb, const struct in6_addr *daddr, const struct in6_addr *saddr);
/* Appends a link-layer address option of data_len bytes after pad zeros. */
void __ndisc_fill_addr_option(struct sk_buff *skb, int type, const void *data, int data_len, int pad);
/* Files the options of opt into ndopts; NULL when the list is malformed. */
struct ndisc_options *ndisc_parse_options(const struct net_device *dev, u8 *opt, int opt_len,
					  struct ndisc_options *ndopts);
/* The next option after cur of cur's type before end, or NULL. */
struct nd_opt_hdr *ndisc_next_option(struct nd_opt_hdr *cur, struct nd_opt_hdr *end);
/* Updates neigh from a message of icmp6_type and tells the device. */
void ndisc_update(const struct net_device *dev, struct neighbour *neigh, const u8 *lladdr, u8 new_state, u32 flags,
		  u8 icmp6_type, struct ndisc_options *ndopts);
/* The per-device and default neighbour settings' handler. */
int ndisc_ifinfo_sysctl_change(const struct ctl_table *ctl, int write, void *buffer, size_t *lenp, loff_t *ppos);

int ndisc_init(void);
int ndisc_late_init(void);
void ndisc_late_cleanup(void);
void ndisc_cleanup(void);

/* A neighbour solicitation for solicit from saddr, with a nonce option
 * when nonce is nonzero; NULL when it cannot be built. */
struct sk_buff *ndisc_ns_create(struct net_device *dev, const struct in6_addr *solicit, const struct in6_addr *saddr,
				u64 nonce);
/* A neighbour solicitation for solicit, to daddr, from saddr or a chosen
 * source when NULL. */
void ndisc_send_ns(struct net_device *dev, const struct in6_addr *solicit, const struct in6_addr *daddr,
		   const struct in6_addr *saddr, u64 nonce);
/* A neighbour advertisement for solicited_addr to daddr. */
void ndisc_send_na(struct net_device *dev, const struct in6_addr *daddr, const struct in6_addr *solicited_addr,
		   bool router, bool solicited, bool override, bool inc_opt);
/* Unsolicited advertisements of every usable address of dev. */
void ndisc_send_unsol_na(struct net_device *dev);
enum skb_drop_reason ndisc_recv_ns(struct sk_buff *skb);
enum skb_drop_reason ndisc_recv_na(struct sk_buff *skb);

/* Every received neighbour-discovery message enters here. */
enum skb_drop_reason ndisc_rcv(struct sk_buff *skb);
/* A router solicitation from saddr to daddr. */
void ndisc_send_rs(struct net_device *dev, const struct in6_addr *saddr, const struct in6_addr *daddr);
enum skb_drop_reason ndisc_recv_rs(struct sk_buff *skb);
enum skb_drop_reason ndisc_router_discovery(struct sk_buff *skb);
enum skb_drop_reason ndisc_redirect_rcv(struct sk_buff *skb);
/* Tells the source of forwarded skb that target is a better first hop. */
void ndisc_send_redirect(struct sk_buff *skb, const struct in6_addr *target);
}
