/* Until IPv4 route messages and the IPv4 FIB notifier chain: route
 * changes are not reported to routing-netlink listeners, and no consumer
 * can join the IPv4 chain, so none is told and none refuses. */
#include <korvu/ip_fib.h>

extern "C" {

void rtmsg_fib(int event, __be32 key, struct fib_alias *fa, int dst_len, u32 tb_id, const struct nl_info *info,
	       unsigned int nlm_flags)
{
}

int call_fib4_notifiers(struct net *net, enum fib_event_type event_type, struct fib_notifier_info *info)
{
	return 0;
}

} // extern "C"
