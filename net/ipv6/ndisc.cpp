/* IPv6 neighbour discovery, the shared part: the neighbour table of IPv6
 * next hops with its entry set-up, proxy entries and hooks, the mapping
 * of multicast groups to link-layer addresses, and what every ND message
 * goes through: allocation, the IPv6 header and checksum, sending, and
 * building and parsing options. The namespace's ND socket only pays for
 * the packets and gives their hop limit. */
#include <korvu/ndisc.h>

#include <korvu/addrconf.h>
#include <korvu/dst.h>
#include <korvu/errno.h>
#include <korvu/icmpv6.h>
#include <korvu/inet_common.h>
#include <korvu/inet_sock.h>
#include <korvu/init.h>
#include <korvu/ip.h>
#include <korvu/ip6_fib.h>
#include <korvu/ip6_route.h>
#include <korvu/ipv6.h>
#include <korvu/jiffies.h>
#include <korvu/net.h>
#include <korvu/net_namespace.h>
#include <korvu/netdevice.h>
#include <korvu/netfilter.h>
#include <korvu/netlink.h>
#include <korvu/printk.h>
#include <korvu/sched.h>
#include <korvu/snmp.h>
#include <korvu/sock.h>
#include <korvu/string.h>
#include <korvu/sysctl.h>
#include <uapi/korvu/if_addr.h>
#include <uapi/korvu/if_arp.h>
#include <uapi/korvu/in6.h>
#include <uapi/korvu/rtnetlink.h>

#include "ndisc_internal.h"

namespace {

void ndisc_solicit(struct neighbour *neigh, struct sk_buff *skb);
void ndisc_error_report(struct neighbour *neigh, struct sk_buff *skb);
int ndisc_constructor(struct neighbour *neigh);
int pndisc_constructor(struct pneigh_entry *n);
void pndisc_destructor(struct pneigh_entry *n);
void pndisc_redo(struct sk_buff *skb);

const struct neigh_ops ndisc_generic_ops = {
	.family = AF_INET6,
	.solicit = ndisc_solicit,
	.error_report = ndisc_error_report,
	.output = neigh_resolve_output,
	.connected_output = neigh_connected_output,
};

const struct neigh_ops ndisc_hh_ops = {
	.family = AF_INET6,
	.solicit = ndisc_solicit,
	.error_report = ndisc_error_report,
	.output = neigh_resolve_output,
	.connected_output = neigh_resolve_output,
};

const struct neigh_ops ndisc_direct_ops = {
	.family = AF_INET6,
	.solicit = nullptr,
	.error_report = nullptr,
	.output = neigh_direct_output,
	.connected_output = neigh_direct_output,
};

} // namespace

extern "C" {

struct neigh_table nd_tbl = {
	.family = AF_INET6,
	.entry_size = 0,
	.key_len = sizeof(struct in6_addr),
	.protocol = htons(0x86dd),
	.hash = ndisc_hash,
	.key_eq = ndisc_key_eq,
	.constructor = ndisc_constructor,
	.pconstructor = pndisc_constructor,
	.pdestructor = pndisc_destructor,
	.proxy_redo = pndisc_redo,
	.is_multicast = ndisc_is_multicast,
	.allow_add = ndisc_allow_add,
	.id = "ndisc_cache",
	.parms = {
		.net = nullptr,
		.dev = nullptr,
		.dev_tracker = {},
		.list = {},
		.neigh_setup = nullptr,
		.tbl = &nd_tbl,
		.sysctl_table = nullptr,
		.dead = 0,
		.refcnt = {},
		.callback_head = {},
		.reachable_time = 30 * HZ,
		.qlen = 0,
		.data = {
			[NEIGH_VAR_MCAST_PROBES] = 3,
			[NEIGH_VAR_UCAST_PROBES] = 3,
			[NEIGH_VAR_APP_PROBES] = 0,
			[NEIGH_VAR_MCAST_REPROBES] = 0,
			[NEIGH_VAR_RETRANS_TIME] = 1 * HZ,
			[NEIGH_VAR_BASE_REACHABLE_TIME] = 30 * HZ,
			[NEIGH_VAR_DELAY_PROBE_TIME] = 5 * HZ,
			[NEIGH_VAR_INTERVAL_PROBE_TIME_MS] = 5 * HZ,
			[NEIGH_VAR_GC_STALETIME] = 60 * HZ,
			[NEIGH_VAR_QUEUE_LEN_BYTES] = 212992,
			[NEIGH_VAR_PROXY_QLEN] = 64,
			[NEIGH_VAR_ANYCAST_DELAY] = 1 * HZ,
			[NEIGH_VAR_PROXY_DELAY] = (8 * HZ) / 10,
			[NEIGH_VAR_LOCKTIME] = 0,
		},
		.data_state = {},
	},
	.gc_interval = 30 * HZ,
	.gc_thresh1 = 128,
	.gc_thresh2 = 512,
	.gc_thresh3 = 1024,
};

u32 ndisc_hash(const void *pkey, const struct net_device *dev, u32 *hash_rnd)
{
	const u32 *p32 = (const u32 *)pkey;
	const uintptr_t d = (uintptr_t)dev;
	const u32 hash_dev = (u32)d ^ (u32)(d >> 32);

	return ((p32[0] ^ hash_dev) * hash_rnd[0]) + (p32[1] * hash_rnd[1]) + (p32[2] * hash_rnd[2]) +
	       (p32[3] * hash_rnd[3]);
}

bool ndisc_key_eq(const struct neighbour *n, const void *pkey)
{
	return !memcmp(n->primary_key, pkey, sizeof(struct in6_addr));
}

int ndisc_is_multicast(const void *pkey) { return ((const u8 *)pkey)[0] == 0xff; }

bool ndisc_allow_add(const struct net_device *dev, struct netlink_ext_ack *extack)
{
	rcu_read_lock();
	struct inet6_dev *idev = __in6_dev_get(dev);
	bool ok = idev && !READ_ONCE(idev->cnf.disable_ipv6);
	rcu_read_unlock();
	if (!ok)
		NL_SET_ERR_MSG(extack, "IPv6 is disabled on this device");
	return ok;
}

int ndisc_mc_map(const struct in6_addr *addr, char *buf, struct net_device *dev, int dir)
{
	switch (dev->type) {
	case ARPHRD_ETHER:
	case ARPHRD_IEEE802:
	case ARPHRD_FDDI:
		buf[0] = 0x33;
		buf[1] = 0x33;
		memcpy(buf + 2, &addr->s6_addr[12], 4);
		return 0;
	case ARPHRD_ARCNET:
		buf[0] = 0x00;
		return 0;
	case ARPHRD_INFINIBAND: {
		const u8 *bc = dev->broadcast;
		buf[0] = 0x00;
		buf[1] = (char)0xff;
		buf[2] = (char)0xff;
		buf[3] = (char)0xff;
		buf[4] = (char)0xff;
		buf[5] = (char)(0x10 | (bc[5] & 0x0f));
		buf[6] = 0x60;
		buf[7] = 0x1b;
		buf[8] = (char)bc[8];
		buf[9] = (char)bc[9];
		memcpy(buf + 10, &addr->s6_addr[6], 10);
		return 0;
	}
	case ARPHRD_IPGRE: {
		static const u8 zero[4] = {};
		if (memcmp(dev->broadcast, zero, 4)) {
			memcpy(buf, dev->broadcast, 4);
			return 0;
		}
		if (ipv6_addr_v4mapped(addr)) {
			memcpy(buf, &addr->s6_addr[12], 4);
			return 0;
		}
		return -EINVAL;
	}
	default:
		if (dir) {
			memcpy(buf, dev->broadcast, dev->addr_len);
			return 0;
		}
	}
	return -EINVAL;
}

} // extern "C"

namespace {

int ndisc_constructor(struct neighbour *neigh)
{
	auto *addr = (struct in6_addr *)&neigh->primary_key;
	struct net_device *dev = neigh->dev;
	bool is_multicast = ipv6_addr_is_multicast(addr);

	struct inet6_dev *in6_dev = in6_dev_get(dev);
	if (!in6_dev)
		return -EINVAL;

	struct neigh_parms *parms = in6_dev->nd_parms;
	if (parms) {
		refcount_inc(&parms->refcnt);
		neigh_parms_put(neigh->parms);
		neigh->parms = parms;
	}

	neigh->type = is_multicast ? RTN_MULTICAST : RTN_UNICAST;
	if (!dev->header_ops) {
		neigh->nud_state = NUD_NOARP;
		neigh->ops = &ndisc_direct_ops;
		neigh->output = neigh_direct_output;
	} else {
		if (is_multicast) {
			neigh->nud_state = NUD_NOARP;
			ndisc_mc_map(addr, (char *)neigh->ha, dev, 1);
		} else if (dev->flags & (IFF_NOARP | IFF_LOOPBACK)) {
			neigh->nud_state = NUD_NOARP;
			memcpy(neigh->ha, dev->dev_addr, dev->addr_len);
			if (dev->flags & IFF_LOOPBACK)
				neigh->type = RTN_LOCAL;
		} else if (dev->flags & IFF_POINTOPOINT) {
			neigh->nud_state = NUD_NOARP;
			memcpy(neigh->ha, dev->broadcast, dev->addr_len);
		}
		neigh->ops = dev->header_ops->cache ? &ndisc_hh_ops : &ndisc_generic_ops;
		neigh->output = (neigh->nud_state & NUD_VALID) ? neigh->ops->connected_output : neigh->ops->output;
	}
	in6_dev_put(in6_dev);
	return 0;
}

int pndisc_constructor(struct pneigh_entry *n)
{
	auto *addr = (struct in6_addr *)&n->key;
	struct net_device *dev = n->dev;

	/* The entry joins a group on its device: one without a device or
	 * IPv6 record has none to join. */
	if (!dev || !__in6_dev_get(dev))
		return -EINVAL;
	struct in6_addr maddr;
	ndisc_solicited_node(addr, &maddr);
	ipv6_dev_mc_inc(dev, &maddr);
	return 0;
}

void pndisc_destructor(struct pneigh_entry *n)
{
	auto *addr = (struct in6_addr *)&n->key;
	struct net_device *dev = n->dev;

	if (!dev || !__in6_dev_get(dev))
		return;
	struct in6_addr maddr;
	ndisc_solicited_node(addr, &maddr);
	ipv6_dev_mc_dec(dev, &maddr);
}

void pndisc_redo(struct sk_buff *skb)
{
	enum skb_drop_reason reason = ndisc_recv_ns(skb);

	kfree_skb_reason(skb, reason);
}

/* The source of a solicitation: the queued packet's own when it is this host's
 * and usable on dev, else none (the sender chooses). */
const struct in6_addr *ndisc_solicit_source(struct net_device *dev, struct sk_buff *skb, struct in6_addr *buf)
{
	if (!skb)
		return nullptr;
	const struct in6_addr *saddr = &ipv6_hdr(skb)->saddr;
	struct inet6_ifaddr *ifp = ipv6_get_ifaddr(dev_net(dev), saddr, dev, 1);
	if (!ifp)
		return nullptr;
	bool usable = !(ifp->flags & (IFA_F_TENTATIVE | IFA_F_OPTIMISTIC));
	ndisc_ifa_put(ifp);
	if (!usable)
		return nullptr;
	*buf = *saddr;
	return buf;
}

void ndisc_solicit(struct neighbour *neigh, struct sk_buff *skb)
{
	struct net_device *dev = neigh->dev;
	auto *target = (struct in6_addr *)&neigh->primary_key;
	struct in6_addr saddr_buf;
	const struct in6_addr *saddr = ndisc_solicit_source(dev, skb, &saddr_buf);
	int probes = atomic_read(&neigh->probes);

	if (probes < NEIGH_VAR(neigh->parms, UCAST_PROBES)) {
		if (!(READ_ONCE(neigh->nud_state) & NUD_VALID))
			pr_debug("ICMPv6: %s: trying to ucast probe in NUD_INVALID: %pI6\n", __func__, target);
		ndisc_send_ns(dev, target, target, saddr, 0);
	} else if (probes - NEIGH_VAR(neigh->parms, UCAST_PROBES) < NEIGH_VAR(neigh->parms, APP_PROBES)) {
		neigh_app_ns(neigh);
	} else {
		struct in6_addr mcaddr;
		ndisc_solicited_node(target, &mcaddr);
		ndisc_send_ns(dev, target, &mcaddr, saddr, 0);
	}
}

void ndisc_error_report(struct neighbour *neigh, struct sk_buff *skb)
{
	(void)neigh;
	struct dst_entry *dst = skb_dst(skb);

	if (dst && dst->ops->link_failure)
		dst->ops->link_failure(skb);
	kfree_skb_reason(skb, SKB_DROP_REASON_NEIGH_FAILED);
}

/* One more ICMPv6 message of type sent, in the namespace and on idev:
 * the per-type counts of sent messages follow the 256 received ones. */
void ndisc_count_out(struct net *net, struct inet6_dev *idev, u8 type)
{
	if (net->mib.icmpv6msg_statistics)
		atomic_long_inc(&net->mib.icmpv6msg_statistics->mibs[256 + type]);
	if (net->mib.icmpv6_statistics)
		SNMP_INC_STATS(net->mib.icmpv6_statistics, ICMP6_MIB_OUTMSGS);
	if (idev && idev->stats.icmpv6msgdev)
		atomic_long_inc(&idev->stats.icmpv6msgdev->mibs[256 + type]);
	if (idev && idev->stats.icmpv6dev)
		atomic_long_inc(&idev->stats.icmpv6dev->mibs[ICMP6_MIB_OUTMSGS]);
}

} // namespace

extern "C" {

struct sk_buff *ndisc_alloc_skb(struct net_device *dev, int len)
{
	int hlen = (int)ll_reserved_space(dev);
	int tlen = dev->needed_tailroom;
	struct sock *sk = dev_net(dev)->ipv6.ndisc_sk;

	struct sk_buff *skb = alloc_skb(hlen + (int)sizeof(struct ipv6hdr) + len + tlen, GFP_ATOMIC);
	if (!skb)
		return nullptr;
	skb->protocol = htons(0x86dd);
	skb->dev = dev;
	skb_reserve(skb, hlen + (int)sizeof(struct ipv6hdr));
	skb_reset_transport_header(skb);
	/* Charged to the ND socket, never held back by its send buffer. */
	if (sk)
		skb_set_owner_w(skb, sk);
	return skb;
}

void ndisc_send_skb(struct sk_buff *skb, const struct in6_addr *daddr, const struct in6_addr *saddr)
{
	struct dst_entry *dst = skb_dst(skb);
	struct net *net = dev_net(skb->dev);
	struct sock *sk = net->ipv6.ndisc_sk;
	auto *icmp6h = (struct icmp6hdr *)skb_transport_header(skb);
	u8 type = icmp6h->icmp6_type;

	if (!dst) {
		struct flowi6 fl6;
		int oif = skb->dev->ifindex;

		icmpv6_flow_init(sk, &fl6, type, saddr, daddr, oif);
		dst = icmp6_dst_alloc(skb->dev, &fl6);
		if (IS_ERR(dst)) {
			kfree_skb(skb);
			return;
		}
		skb_dst_set(skb, dst);
	}

	icmp6h->icmp6_cksum = 0;
	icmp6h->icmp6_cksum = csum_ipv6_magic(saddr, daddr, skb->len, NEXTHDR_ICMP, csum_partial(icmp6h, skb->len, 0));

	rcu_read_lock();
	struct inet6_dev *idev = __in6_dev_get(skb->dev);
	int tclass = idev ? READ_ONCE(idev->cnf.ndisc_tclass) : 0;
	int hop_limit = sk ? inet6_sk(sk)->hop_limit : 255;
	unsigned int len = skb->len;

	skb_push(skb, sizeof(struct ipv6hdr));
	skb_reset_network_header(skb);
	struct ipv6hdr *hdr = ipv6_hdr(skb);
	ip6_flow_hdr(hdr, (unsigned int)tclass, 0);
	hdr->payload_len = htons((u16)len);
	hdr->nexthdr = NEXTHDR_ICMP;
	hdr->hop_limit = (u8)hop_limit;
	hdr->saddr = *saddr;
	hdr->daddr = *daddr;

	idev = dst_rt6_info(dst)->rt6i_idev;
	IP6_INC_STATS(net, idev, IPSTATS_MIB_OUTREQUESTS);
	int err = NF_HOOK(NFPROTO_IPV6, NF_INET_LOCAL_OUT, net, sk, skb, nullptr, dst->dev, dst_output);
	if (!err)
		ndisc_count_out(net, idev, type);
	rcu_read_unlock();
}

void __ndisc_fill_addr_option(struct sk_buff *skb, int type, const void *data, int data_len, int pad)
{
	int space = __ndisc_opt_addr_space((unsigned char)data_len, pad);
	auto *opt = (u8 *)skb_put(skb, (unsigned int)space);

	opt[0] = (u8)type;
	opt[1] = (u8)(space >> 3);
	memset(opt + 2, 0, (size_t)pad);
	opt += pad;
	space -= pad;
	memcpy(opt + 2, data, (size_t)data_len);
	data_len += 2;
	opt += data_len;
	space -= data_len;
	if (space > 0)
		memset(opt, 0, (size_t)space);
}

} // extern "C"


extern "C" {

struct nd_opt_hdr *ndisc_next_option(struct nd_opt_hdr *cur, struct nd_opt_hdr *end)
{
	if (!cur || !end || cur >= end)
		return nullptr;
	int type = cur->nd_opt_type;
	do {
		cur = (struct nd_opt_hdr *)((u8 *)cur + (cur->nd_opt_len << 3));
	} while (cur < end && cur->nd_opt_type != type);
	return cur <= end && cur->nd_opt_type == type ? cur : nullptr;
}

struct ndisc_options *ndisc_parse_options(const struct net_device *dev, u8 *opt, int opt_len,
					  struct ndisc_options *ndopts)
{
	auto *nd_opt = (struct nd_opt_hdr *)opt;

	if (!nd_opt || opt_len < 0 || !ndopts)
		return nullptr;
	memset(ndopts, 0, sizeof(*ndopts));
	while (opt_len) {
		if (opt_len < (int)sizeof(struct nd_opt_hdr))
			return nullptr;
		int l = nd_opt->nd_opt_len << 3;
		if (opt_len < l || l == 0)
			return nullptr;
		if (ndisc_ops_parse_options(dev, nd_opt, ndopts))
			goto next_opt;
		switch (nd_opt->nd_opt_type) {
		case ND_OPT_SOURCE_LL_ADDR:
		case ND_OPT_TARGET_LL_ADDR:
		case ND_OPT_MTU:
		case ND_OPT_NONCE:
		case ND_OPT_REDIRECT_HDR:
			/* A repeat of a single option is ignored. */
			if (!ndopts->nd_opt_array[nd_opt->nd_opt_type])
				ndopts->nd_opt_array[nd_opt->nd_opt_type] = nd_opt;
			break;
		case ND_OPT_PREFIX_INFO:
			ndopts->nd_opts_pi_end = nd_opt;
			if (!ndopts->nd_opt_array[nd_opt->nd_opt_type])
				ndopts->nd_opt_array[nd_opt->nd_opt_type] = nd_opt;
			break;
		case ND_OPT_ROUTE_INFO:
			ndopts->nd_opts_ri_end = nd_opt;
			if (!ndopts->nd_opts_ri)
				ndopts->nd_opts_ri = nd_opt;
			break;
		default:
			break;
		}
		if (ndisc_option_is_useropt(nd_opt)) {
			ndopts->nd_useropts_end = nd_opt;
			if (!ndopts->nd_useropts)
				ndopts->nd_useropts = nd_opt;
		}
next_opt:
		opt_len -= l;
		nd_opt = (struct nd_opt_hdr *)((u8 *)nd_opt + l);
	}
	return ndopts;
}

void ndisc_update(const struct net_device *dev, struct neighbour *neigh, const u8 *lladdr, u8 new_state, u32 flags,
		  u8 icmp6_type, struct ndisc_options *ndopts)
{
	__neigh_update(neigh, lladdr, new_state, flags, 0, nullptr);
	ndisc_ops_update(dev, neigh, flags, icmp6_type, ndopts);
}

} // extern "C"

namespace {

/* At most five warnings in all, never twice running for one program. */
void ndisc_warn_deprecated_sysctl(const struct ctl_table *ctl, const char *func, const char *dev_name)
{
	static char warncomm[TASK_COMM_LEN];
	static int warned;

	if (strcmp(warncomm, current->comm) && warned < 5) {
		strscpy(warncomm, current->comm, sizeof(warncomm));
		pr_warn("ICMPv6: process `%s' is using deprecated sysctl (%s) net.ipv6.neigh.%s.%s - use "
			"net.ipv6.neigh.%s.%s_ms instead\n",
			warncomm, func, dev_name, ctl->procname, dev_name, ctl->procname);
		warned++;
	}
}

} // namespace

extern "C" {

int ndisc_ifinfo_sysctl_change(const struct ctl_table *ctl, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
	auto *dev = (struct net_device *)ctl->extra1;
	int ret;

	if (!strcmp(ctl->procname, "retrans_time") || !strcmp(ctl->procname, "base_reachable_time"))
		ndisc_warn_deprecated_sysctl(ctl, "syscall", dev ? dev->name : "default");

	/* IPv6's retrans_time is a plain count of jiffies. */
	if (!strcmp(ctl->procname, "retrans_time"))
		ret = neigh_proc_dointvec(ctl, write, buffer, lenp, ppos);
	else if (!strcmp(ctl->procname, "base_reachable_time"))
		ret = neigh_proc_dointvec_jiffies(ctl, write, buffer, lenp, ppos);
	else if (!strcmp(ctl->procname, "retrans_time_ms") || !strcmp(ctl->procname, "base_reachable_time_ms"))
		ret = neigh_proc_dointvec_ms_jiffies(ctl, write, buffer, lenp, ppos);
	else
		ret = -1;

	if (write && ret == 0) {
		auto *p = (struct neigh_parms *)ctl->extra2;
		if (p && ctl->data == &NEIGH_VAR(p, BASE_REACHABLE_TIME))
			p->reachable_time = (int)neigh_rand_reach_time((unsigned long)NEIGH_VAR(p, BASE_REACHABLE_TIME));
	}
	struct inet6_dev *idev;
	if (write && ret == 0 && dev && (idev = in6_dev_get(dev))) {
		WRITE_ONCE(idev->tstamp, jiffies);
		inet6_ifinfo_notify(RTM_NEWLINK, idev);
		in6_dev_put(idev);
	}
	return ret;
}

} // extern "C"

namespace {

int ndisc_net_init(struct net *net)
{
	struct sock *sk;
	int err = inet_ctl_sock_create(&sk, PF_INET6, SOCK_RAW, NEXTHDR_ICMP, net);

	if (err < 0) {
		if (net_ratelimit())
			pr_err("ICMPv6: NDISC: Failed to initialize the control socket (err %d)\n", err);
		return err;
	}
	net->ipv6.ndisc_sk = sk;
	inet6_sk(sk)->hop_limit = 255;
	inet_clear_bit(INET_FLAGS_MC6_LOOP, sk);
	return 0;
}

void ndisc_net_exit(struct net *net)
{
	if (net->ipv6.ndisc_sk)
		sock_release(net->ipv6.ndisc_sk->sk_socket);
	net->ipv6.ndisc_sk = nullptr;
}

struct pernet_operations ndisc_net_ops = {
	.init = ndisc_net_init,
	.exit = ndisc_net_exit,
};

bool ndisc_notify_on(struct net *net, const struct inet6_dev *idev)
{
	const struct ipv6_devconf *all = net->ipv6.devconf_all;

	return idev && (READ_ONCE(idev->cnf.ndisc_notify) || (all && READ_ONCE(all->ndisc_notify)));
}

int ndisc_netdev_event(struct notifier_block *self, unsigned long event, void *ptr)
{
	(void)self;
	struct net_device *dev = static_cast<struct netdev_notifier_info *>(ptr)->dev;
	struct net *net = dev_net(dev);
	struct inet6_dev *idev;

	switch (event) {
	case NETDEV_CHANGEADDR:
		neigh_changeaddr(&nd_tbl, dev);
		fib6_run_gc(0, net, false);
		[[fallthrough]];
	case NETDEV_UP:
		idev = in6_dev_get(dev);
		if (!idev)
			break;
		if (ndisc_notify_on(net, idev))
			ndisc_send_unsol_na(dev);
		in6_dev_put(idev);
		break;
	case NETDEV_CHANGE: {
		auto *change_info = static_cast<struct netdev_notifier_change_info *>(ptr);
		if (change_info->flags_changed & IFF_NOARP)
			neigh_changeaddr(&nd_tbl, dev);
		if (!netif_carrier_ok(dev)) {
			const struct ipv6_devconf *all = net->ipv6.devconf_all;
			idev = in6_dev_get(dev);
			bool evict = !idev || (READ_ONCE(idev->cnf.ndisc_evict_nocarrier) &&
					       (!all || READ_ONCE(all->ndisc_evict_nocarrier)));
			if (idev)
				in6_dev_put(idev);
			if (evict)
				neigh_carrier_down(&nd_tbl, dev);
		}
		break;
	}
	case NETDEV_DOWN:
		neigh_ifdown(&nd_tbl, dev);
		fib6_run_gc(0, net, false);
		break;
	case NETDEV_NOTIFY_PEERS:
		ndisc_send_unsol_na(dev);
		break;
	default:
		break;
	}
	return NOTIFY_DONE;
}

struct notifier_block ndisc_netdev_notifier = {
	.notifier_call = ndisc_netdev_event,
	.next = nullptr,
	/* After address configuration has seen the event. */
	.priority = -5,
};

} // namespace

extern "C" {

int ndisc_init(void)
{
	int err = register_pernet_subsys(&ndisc_net_ops);
	if (err)
		return err;
	neigh_table_init(NEIGH_ND_TABLE, &nd_tbl);
	err = neigh_sysctl_register(nullptr, &nd_tbl.parms, ndisc_ifinfo_sysctl_change);
	if (err) {
		neigh_table_clear(NEIGH_ND_TABLE, &nd_tbl);
		unregister_pernet_subsys(&ndisc_net_ops);
	}
	return err;
}

int ndisc_late_init(void) { return register_netdevice_notifier(&ndisc_netdev_notifier); }

void ndisc_late_cleanup(void) { unregister_netdevice_notifier(&ndisc_netdev_notifier); }

void ndisc_cleanup(void)
{
	neigh_sysctl_unregister(&nd_tbl.parms);
	neigh_table_clear(NEIGH_ND_TABLE, &nd_tbl);
	unregister_pernet_subsys(&ndisc_net_ops);
}

} // extern "C"
