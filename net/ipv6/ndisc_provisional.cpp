/* Until IPv6 neighbour discovery: the table "ndisc_cache" is registered in
 * its slot with its defaults and its default sysctl directory, so entries
 * and settings can be kept, listed and changed; no solicitation is ever
 * sent (an unresolved entry fails once its probes are spent), there is no
 * answer by proxy, and every device accepts entries. A device's entries go
 * when it goes down or away, and on an address change. */
#include <korvu/ndisc.h>

#include <korvu/init.h>
#include <korvu/jiffies.h>
#include <korvu/netdevice.h>
#include <korvu/socket.h>
#include <korvu/string.h>
#include <korvu/sysctl.h>
#include <uapi/korvu/in6.h>
#include <uapi/korvu/rtnetlink.h>

u32 ndisc_hash(const void *pkey, const struct net_device *dev, u32 *hash_rnd)
{
	const u32 *p32 = (const u32 *)pkey;

	return ((p32[0] ^ (u32)dev->ifindex) * hash_rnd[0]) + (p32[1] * hash_rnd[1]) + (p32[2] * hash_rnd[2]) +
	       (p32[3] * hash_rnd[3]);
}

bool ndisc_key_eq(const struct neighbour *n, const void *pkey)
{
	return !memcmp(n->primary_key, pkey, sizeof(struct in6_addr));
}

int ndisc_is_multicast(const void *pkey) { return ((const u8 *)pkey)[0] == 0xff; }

static void ndisc_solicit(struct neighbour *neigh, struct sk_buff *skb) {}

static void ndisc_error_report(struct neighbour *neigh, struct sk_buff *skb) { kfree_skb(skb); }

static const struct neigh_ops ndisc_generic_ops = {
	.family = AF_INET6,
	.solicit = ndisc_solicit,
	.error_report = ndisc_error_report,
	.output = neigh_resolve_output,
	.connected_output = neigh_connected_output,
};

static const struct neigh_ops ndisc_direct_ops = {
	.family = AF_INET6,
	.solicit = nullptr,
	.error_report = nullptr,
	.output = neigh_direct_output,
	.connected_output = neigh_direct_output,
};

static int ndisc_constructor(struct neighbour *neigh)
{
	struct net_device *dev = neigh->dev;

	neigh->type = ndisc_is_multicast(neigh->primary_key) ? RTN_MULTICAST : RTN_UNICAST;
	if (!dev->header_ops) {
		neigh->nud_state = NUD_NOARP;
		neigh->ops = &ndisc_direct_ops;
		neigh->output = neigh_direct_output;
		return 0;
	}
	/* Loopback and no-ARP links still frame: to their own address. */
	if (dev->flags & (IFF_NOARP | IFF_LOOPBACK)) {
		neigh->nud_state = NUD_NOARP;
		memcpy(neigh->ha, dev->dev_addr, dev->addr_len);
	}
	neigh->ops = &ndisc_generic_ops;
	neigh->output = (neigh->nud_state & NUD_VALID) ? neigh->ops->connected_output : neigh->ops->output;
	return 0;
}

struct neigh_table nd_tbl = {
	.family = AF_INET6,
	.entry_size = 0,
	.key_len = sizeof(struct in6_addr),
	.protocol = htons(0x86dd),
	.hash = ndisc_hash,
	.key_eq = ndisc_key_eq,
	.constructor = ndisc_constructor,
	.pconstructor = nullptr,
	.pdestructor = nullptr,
	.proxy_redo = nullptr,
	.is_multicast = ndisc_is_multicast,
	.allow_add = nullptr,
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

static int ndisc_netdev_event(struct notifier_block *self, unsigned long event, void *ptr)
{
	struct net_device *dev = ((struct netdev_notifier_info *)ptr)->dev;

	switch (event) {
	case NETDEV_CHANGEADDR:
		neigh_changeaddr(&nd_tbl, dev);
		break;
	case NETDEV_DOWN:
	case NETDEV_UNREGISTER:
		neigh_ifdown(&nd_tbl, dev);
		break;
	}
	return NOTIFY_DONE;
}

static struct notifier_block ndisc_netdev_notifier = {
	.notifier_call = ndisc_netdev_event,
	.next = nullptr,
	.priority = 0,
};

int __init ndisc_init(void)
{
	neigh_table_init(NEIGH_ND_TABLE, &nd_tbl);
	register_netdevice_notifier(&ndisc_netdev_notifier);
	return neigh_sysctl_register(nullptr, &nd_tbl.parms, nullptr);
}

extern "C" void ndisc_send_ns(struct net_device *, const struct in6_addr *, const struct in6_addr *,
			      const struct in6_addr *, u64)
{
}

/* Until neighbour discovery's own handler: the four timing files of a
 * device's directory convert their units and nothing more. */
int ndisc_ifinfo_sysctl_change(const struct ctl_table *ctl, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
	if (!strcmp(ctl->procname, "retrans_time"))
		return neigh_proc_dointvec_userhz_jiffies(ctl, write, buffer, lenp, ppos);
	if (!strcmp(ctl->procname, "retrans_time_ms"))
		return neigh_proc_dointvec_ms_jiffies(ctl, write, buffer, lenp, ppos);
	return neigh_proc_base_reachable_time(ctl, write, buffer, lenp, ppos);
}
