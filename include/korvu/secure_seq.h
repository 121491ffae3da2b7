/* Keyed initial sequence numbers, timestamp offsets and ephemeral-port
 * offsets: unguessable off-path, stable for one address and port tuple. */
#pragma once

#include <korvu/byteorder.h>
#include <korvu/types.h>

struct net;

union tcp_seq_and_ts_off {
	struct {
		u32 seq;
		u32 ts_off;
	};
	u64 hash64;
};
static_assert(sizeof(union tcp_seq_and_ts_off) == 8);

extern "C" {
union tcp_seq_and_ts_off secure_tcp_seq_and_ts_off(const struct net *net, __be32 saddr, __be32 daddr,
						   __be16 sport, __be16 dport);
union tcp_seq_and_ts_off secure_tcpv6_seq_and_ts_off(const struct net *net, const __be32 *saddr,
						     const __be32 *daddr, __be16 sport, __be16 dport);
u64 secure_ipv4_port_ephemeral(__be32 saddr, __be32 daddr, __be16 dport);
u64 secure_ipv6_port_ephemeral(const __be32 *saddr, const __be32 *daddr, __be16 dport);
u64 secure_dccp_sequence_number(__be32 saddr, __be32 daddr, __be16 sport, __be16 dport);
u64 secure_dccpv6_sequence_number(__be32 *saddr, __be32 *daddr, __be16 sport, __be16 dport);
}
