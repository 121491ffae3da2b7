/* Until ICMPv6: no error leaves the host; each one is only counted, by
 * type and code, and the last one's pointer or MTU is kept, so that
 * tests see what would have been sent. */
#include <korvu/atomic.h>
#include <korvu/icmpv6.h>
#include <korvu/ipv6.h>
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
