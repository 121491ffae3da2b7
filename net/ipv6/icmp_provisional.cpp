/* Until ICMPv6: no error leaves the host; each one is only counted, by
 * type and code, and the last one's pointer or MTU is kept, so that
 * tests see what would have been sent. */
#include <korvu/addrconf.h>
#include <korvu/atomic.h>
#include <korvu/icmpv6.h>
#include <korvu/flow.h>
#include <korvu/ipv6.h>
#include <korvu/net_namespace.h>
#include <korvu/slab.h>
#include <korvu/sysctl.h>
#include <korvu/flow.h>
#include <korvu/seq_file.h>
#include <korvu/string.h>

extern "C" {

struct icmpv6_unsent icmpv6_unsent;

void icmpv6_send(struct sk_buff *skb, u8 type, u8 code, __u32 info)
{
	(void)skb;
	if (type < ARRAY_SIZE(icmpv6_unsent.count) && code < ARRAY_SIZE(icmpv6_unsent.count[0]))
		atomic_inc(&icmpv6_unsent.count[type][code]);
	WRITE_ONCE(icmpv6_unsent.last_info, info);
}

void icmpv6_param_prob(struct sk_buff *skb, u8 code, int pos)
{
	icmpv6_send(skb, ICMPV6_PARAMPROB, code, (__u32)pos);
	kfree_skb(skb);
}


/* Until the per-device statistics files: a device has none to add or
 * take away. */
int snmp6_register_dev(struct inet6_dev *) { return 0; }
int snmp6_unregister_dev(struct inet6_dev *) { return 0; }

} // extern "C"

/* Until ICMPv6 settings, address labels and per-device counter files:
 * net/ipv6/icmp holds "ratelimit" alone, the label table stays empty
 * and no device gets a file under /proc/net/dev_snmp6. */

extern "C" {

struct ctl_table *ipv6_icmp_sysctl_init(struct net *net)
{
	auto *table = static_cast<struct ctl_table *>(kzalloc(sizeof(struct ctl_table), GFP_KERNEL));
	if (!table)
		return nullptr;
	table->procname = "ratelimit";
	table->data = &net->ipv6.sysctl.icmpv6_time;
	table->maxlen = sizeof(int);
	table->mode = 0644;
	table->proc_handler = proc_dointvec_ms_jiffies;
	return table;
}

size_t ipv6_icmp_sysctl_table_size(void) { return 1; }

int ipv6_addr_label_init(void) { return 0; }

void ipv6_addr_label_cleanup(void) {}

int ipv6_addr_label_rtnl_register(void) { return 0; }

int snmp6_register_dev(struct inet6_dev *) { return 0; }

int snmp6_unregister_dev(struct inet6_dev *) { return 0; }
/* Until ICMPv6: the flow without its type or security classification. */
void icmpv6_flow_init(const struct sock *, struct flowi6 *fl6, u8, const struct in6_addr *saddr,
		      const struct in6_addr *daddr, int oif)
{
	memset(fl6, 0, sizeof(*fl6));
	memcpy(fl6->saddr, saddr, sizeof(fl6->saddr));
	memcpy(fl6->daddr, daddr, sizeof(fl6->daddr));
	fl6->flowi6_proto = NEXTHDR_ICMP;
	fl6->flowi6_oif = oif;
}

/* Until ICMPv6 receive: no transport hears of errors. */
enum skb_drop_reason icmpv6_notify(struct sk_buff *, u8, u8, __be32) { return SKB_DROP_REASON_NOT_SPECIFIED; }

} // extern "C"

/* Until ICMPv6: a flow names only what its fields say. */
extern "C" void icmpv6_flow_init(const struct sock *, struct flowi6 *fl6, u8 type, const struct in6_addr *saddr,
				 const struct in6_addr *daddr, int oif)
{
	memset(fl6, 0, sizeof(*fl6));
	memcpy(fl6->saddr, saddr, sizeof(fl6->saddr));
	memcpy(fl6->daddr, daddr, sizeof(fl6->daddr));
	fl6->flowi6_proto = NEXTHDR_ICMP;
	fl6->fl6_icmp_type = type;
	fl6->fl6_icmp_code = 0;
	fl6->flowi6_oif = oif;
}

/* Until the IPv6 /proc files: /proc/net/igmp6 and /proc/net/mcfilter6
 * read empty. */
namespace {
void *igmp6_empty_start(struct seq_file *, loff_t *) { return nullptr; }
void *igmp6_empty_next(struct seq_file *, void *, loff_t *pos)
{
	++*pos;
	return nullptr;
}
void igmp6_empty_stop(struct seq_file *, void *) {}
int igmp6_empty_show(struct seq_file *, void *) { return 0; }
} // namespace

extern "C" {
const struct seq_operations igmp6_mc_seq_ops = {
	.start = igmp6_empty_start,
	.stop = igmp6_empty_stop,
	.next = igmp6_empty_next,
	.show = igmp6_empty_show,
};
const struct seq_operations igmp6_mcf_seq_ops = igmp6_mc_seq_ops;
}
