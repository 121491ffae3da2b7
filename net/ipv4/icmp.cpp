/* ICMP output accounting and the namespace-wide rate limit that sits in
 * front of the per-host one: a bucket refilled by the clock, checked
 * without locks. */
#include <korvu/atomic.h>
#include <korvu/icmp.h>
#include <korvu/jiffies.h>
#include <korvu/net_namespace.h>
#include <korvu/random.h>
#include <korvu/snmp.h>

extern "C" {

void icmp_out_count(struct net *net, unsigned char type)
{
	atomic_long_inc(&net->mib.icmpmsg_statistics->mibs[256 + type]);
	SNMP_INC_STATS(net->mib.icmp_statistics, ICMP_MIB_OUTMSGS);
}

bool icmp_global_allow(struct net *net)
{
	u32 delta, now, oldstamp;
	int incr, new_credit, old, burst;

	/* Credit left: no need to look at the clock. */
	if (atomic_read(&net->ipv4.icmp_global_credit) > 0)
		return true;

	now = (u32)jiffies;
	oldstamp = READ_ONCE(net->ipv4.icmp_global_stamp);
	delta = now - oldstamp;
	if (delta > 250)
		delta = 250;
	/* Refill at most every 1/50 s, so that the arithmetic stays coarse. */
	if (delta < 5)
		return false;

	incr = (int)((u64)READ_ONCE(net->ipv4.sysctl_icmp_msgs_per_sec) * delta / 250);
	if (!incr)
		return false;

	if (cmpxchg(&net->ipv4.icmp_global_stamp, oldstamp, now) == oldstamp) {
		old = atomic_read(&net->ipv4.icmp_global_credit);
		burst = READ_ONCE(net->ipv4.sysctl_icmp_msgs_burst);
		do {
			new_credit = old + incr;
			if (new_credit > burst)
				new_credit = burst;
		} while (!atomic_try_cmpxchg(&net->ipv4.icmp_global_credit, &old, new_credit));
	}
	return true;
}

void icmp_global_consume(struct net *net)
{
	int credits = (int)get_random_u32_below(3);

	/* Racy callers may overdraw: the bucket is a limit, not a count. */
	if (credits)
		atomic_sub(credits, &net->ipv4.icmp_global_credit);
}

} // extern "C"
