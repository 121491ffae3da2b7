// What in-kernel tests of per-namespace state share: counting the live
// namespaces and waiting for dropped ones to go.
#pragma once

#include <korvu/guard.h>
#include <korvu/jiffies.h>
#include <korvu/net_namespace.h>
#include <korvu/rwsem.h>
#include <korvu/sched.h>

inline int count_nets(void)
{
	int n = 0;
	struct net *net;
	Guard<struct rw_semaphore, Read> r(&net_rwsem);
	for_each_net(net)
		n++;
	return n;
}

/* Namespaces go away on a work queue: wait until at most `want` are
 * left, within a bound no healthy machine comes near. */
inline bool nets_settle_to(int want)
{
	for (int i = 0; i < 3000 && count_nets() > want; i++)
		schedule_timeout_uninterruptible(msecs_to_jiffies(10));
	net_ns_barrier();
	return count_nets() == want;
}
