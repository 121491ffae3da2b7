// What host tests of TCP on buffers need once per process: the buffer
// caches and the initial namespace's counters.
#pragma once

#include <korvu/net_namespace.h>
#include <korvu/percpu.h>
#include <korvu/skbuff.h>
#include <korvu/snmp.h>

inline void tcp_host_env_init()
{
	static bool started;
	if (!started) {
		skb_init();
		started = true;
	}
	if (!init_net.mib.net_statistics)
		init_net.mib.net_statistics = alloc_percpu(struct korvu_mib);
	if (!init_net.mib.tcp_statistics)
		init_net.mib.tcp_statistics = alloc_percpu(struct tcp_mib);
}
