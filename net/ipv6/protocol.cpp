/* IPv6's next-header and offload registries: one slot per protocol
 * number, changed only by compare-and-exchange and read under RCU, so a
 * removal waits for the readers that may still hold the old handler. */
#include <korvu/atomic.h>
#include <korvu/inet.h>
#include <korvu/inet_sock.h>
#include <korvu/ip6_route.h>
#include <korvu/ipv6_stubs.h>
#include <korvu/netdevice.h>
#include <korvu/protocol.h>
#include <korvu/string.h>
#include <korvu/tcp.h>

namespace {

template <typename T> int slot_add(const T __rcu **slot, const T *prot)
{
	return !cmpxchg((const T **)slot, (const T *)nullptr, prot) ? 0 : -1;
}

template <typename T> int slot_del(const T __rcu **slot, const T *prot)
{
	int ret = cmpxchg((const T **)slot, prot, (const T *)nullptr) == prot ? 0 : -1;

	/* Readers that fetched the handler finish before it may go. */
	synchronize_net();
	return ret;
}

} // namespace

extern "C" {

const struct inet6_protocol __rcu *inet6_protos[256];
const struct net_offload __rcu *inet6_offloads[256];

int inet6_add_protocol(const struct inet6_protocol *prot, unsigned char protocol)
{
	return slot_add(&inet6_protos[protocol], prot);
}

int inet6_del_protocol(const struct inet6_protocol *prot, unsigned char protocol)
{
	return slot_del(&inet6_protos[protocol], prot);
}

int inet6_add_offload(const struct net_offload *prot, unsigned char protocol)
{
	return slot_add(&inet6_offloads[protocol], prot);
}

int inet6_del_offload(const struct net_offload *prot, unsigned char protocol)
{
	return slot_del(&inet6_offloads[protocol], prot);
}

void __tcpv6_gso_segment_csum(struct sk_buff *seg, struct in6_addr *oldip, const struct in6_addr *newip,
			      __be16 *oldport, __be16 newport)
{
	struct tcphdr *th = tcp_hdr(seg);

	if (memcmp(oldip, newip, sizeof(*newip))) {
		inet_proto_csum_replace16(&th->check, seg, oldip->s6_addr32, newip->s6_addr32, true);
		*oldip = *newip;
	}
	if (*oldport != newport) {
		/* A port is one 16-bit word of the sum; the zero half of the
		 * widened value adds nothing. */
		inet_proto_csum_replace4(&th->check, seg, (__be32)*oldport, (__be32)newport, false);
		*oldport = newport;
	}
}

int __nf_ip6_route(struct net *net, struct dst_entry **dst, struct flowi *fl, bool strict)
{
	/* A strict lookup goes on behalf of a socket bound to an interface,
	 * which makes the route honour the flow's output interface. */
	static struct inet_sock fake_sk;
	alignas(8) static const unsigned char fake_pinfo[256] = {};
	static bool fake_ready;

	if (strict && !fake_ready) {
		fake_sk.sk.sk_bound_dev_if = 1;
		fake_sk.pinet6 = (void *)fake_pinfo;
		fake_ready = true;
	}
	struct dst_entry *result = ip6_route_output(net, strict ? &fake_sk.sk : nullptr, &fl->u.ip6);
	const int err = result->error;
	if (err)
		dst_release(result);
	else
		*dst = result;
	return err;
}

} // extern "C"
