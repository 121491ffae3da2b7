/* The IPv6 next hop and route key, as next-hop objects embed them; the
 * rest of the IPv6 routing records are in <korvu/ip6_fib.h>. */
#pragma once

#include <korvu/ip_fib.h>
#include <korvu/percpu.h>
#include <korvu/rcupdate.h>
#include <korvu/types.h>
#include <uapi/korvu/in6.h>

struct rt6_info;
struct rt6_exception_bucket;

/* An IPv6 next hop. */
struct fib6_nh {
	struct fib_nh_common nh_common;
	unsigned long last_probe;
	/* One cached copy of the route per CPU, changed by exchange. */
	struct rt6_info *__rcu *__percpu rt6i_pcpu;
	/* Bit 0 marks the buckets as flushed. */
	struct rt6_exception_bucket __rcu *rt6i_exception_bucket;
};

struct rt6key {
	struct in6_addr addr;
	int plen;
};
