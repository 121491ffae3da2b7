/* The IPv4 receive and offload handler tables. A slot changes only by
 * compare-and-exchange, so two transports racing for one protocol number
 * cannot both win; readers on the packet path use RCU. */
#include <korvu/atomic.h>
#include <korvu/inetdevice.h>
#include <korvu/netdevice.h>
#include <korvu/protocol.h>
#include <korvu/route.h>

extern "C" {

const struct net_protocol __rcu *inet_protos[MAX_INET_PROTOS];
const struct net_offload __rcu *inet_offloads[MAX_INET_PROTOS];

} // extern "C"

namespace {

template <typename T> int table_add(const T **table, const T *prot, unsigned char protocol)
{
	return !cmpxchg(&table[protocol], (const T *)nullptr, prot) ? 0 : -1;
}

/* Waits for a grace period even when the slot held something else, so a
 * caller may free what it passed in either case. */
template <typename T> int table_del(const T **table, const T *prot, unsigned char protocol)
{
	int ret = (cmpxchg(&table[protocol], prot, (const T *)nullptr) == prot) ? 0 : -1;

	synchronize_net();
	return ret;
}

} // namespace

extern "C" {

int inet_add_protocol(const struct net_protocol *prot, unsigned char protocol)
{
	return table_add(inet_protos, prot, protocol);
}

int inet_del_protocol(const struct net_protocol *prot, unsigned char protocol)
{
	return table_del(inet_protos, prot, protocol);
}

int inet_add_offload(const struct net_offload *prot, unsigned char protocol)
{
	return table_add(inet_offloads, prot, protocol);
}

int inet_del_offload(const struct net_offload *prot, unsigned char protocol)
{
	return table_del(inet_offloads, prot, protocol);
}

} // extern "C"

extern "C" void ip_init(void)
{
	/* Until the inet peer store and IGMP: they need nothing set up. */
	ip_rt_init();
}
