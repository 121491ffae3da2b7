/* Initial sequence numbers, timestamp offsets and port-search offsets
 * from one boot-time secret: a keyed hash of the connection's addresses
 * and ports, plus a clock so a new incarnation of a tuple starts ahead of
 * the old one. The secret never leaves this file. */
#include <korvu/jiffies.h>
#include <korvu/net_namespace.h>
#include <korvu/once.h>
#include <korvu/random.h>
#include <korvu/secure_seq.h>
#include <korvu/siphash.h>
#include <korvu/string.h>
#include <korvu/timekeeping.h>

namespace {

siphash_key_t net_secret;

void net_secret_fill(void) { get_random_bytes(&net_secret, sizeof(net_secret)); }

void net_secret_init(void) { DO_ONCE(net_secret_fill); }

/* The sequence space advances one step every 64 ns. */
u32 seq_scale(u32 seq) { return seq + (u32)(ktime_get_real_ns() >> 6); }

/* Ten seconds at 250 ticks a second. */
u32 port_time_seed(void) { return (u32)(get_jiffies_64() / 2500); }

union tcp_seq_and_ts_off seq_from_hash(const struct net *net, u64 h)
{
	union tcp_seq_and_ts_off st;

	st.seq = seq_scale((u32)h);
	st.ts_off = READ_ONCE(net->ipv4.sysctl_tcp_timestamps) == 1 ? (u32)(h >> 32) : 0;
	return st;
}

/* A 32-bit host word laid out least significant byte first. */
void put_host_word(u8 *p, u32 v)
{
	for (int i = 0; i < 4; i++)
		p[i] = (u8)(v >> (8 * i));
}

/* The hashed bytes of a connection: source, destination, then the ports
 * in the order each family's form lays them. */
u64 hash_v4_tuple(__be32 saddr, __be32 daddr, __be16 sport, __be16 dport)
{
	u8 in[12];

	net_secret_init();
	memcpy(in, &saddr, 4);
	memcpy(in + 4, &daddr, 4);
	memcpy(in + 8, &dport, 2);
	memcpy(in + 10, &sport, 2);
	return siphash(in, sizeof(in), &net_secret);
}

u64 hash_v6_tuple(const __be32 *saddr, const __be32 *daddr, __be16 sport, __be16 dport)
{
	u8 in[36];

	net_secret_init();
	memcpy(in, saddr, 16);
	memcpy(in + 16, daddr, 16);
	memcpy(in + 32, &sport, 2);
	memcpy(in + 34, &dport, 2);
	return siphash(in, sizeof(in), &net_secret);
}

} // namespace

extern "C" {

union tcp_seq_and_ts_off secure_tcp_seq_and_ts_off(const struct net *net, __be32 saddr, __be32 daddr,
						   __be16 sport, __be16 dport)
{
	return seq_from_hash(net, hash_v4_tuple(saddr, daddr, sport, dport));
}

union tcp_seq_and_ts_off secure_tcpv6_seq_and_ts_off(const struct net *net, const __be32 *saddr,
						     const __be32 *daddr, __be16 sport, __be16 dport)
{
	return seq_from_hash(net, hash_v6_tuple(saddr, daddr, sport, dport));
}

u64 secure_ipv4_port_ephemeral(__be32 saddr, __be32 daddr, __be16 dport)
{
	u8 in[16] = {};

	net_secret_init();
	memcpy(in, &saddr, 4);
	memcpy(in + 4, &daddr, 4);
	memcpy(in + 8, &dport, 2);
	put_host_word(in + 12, port_time_seed());
	return siphash(in, sizeof(in), &net_secret);
}

u64 secure_ipv6_port_ephemeral(const __be32 *saddr, const __be32 *daddr, __be16 dport)
{
	u8 in[38];

	net_secret_init();
	memcpy(in, saddr, 16);
	memcpy(in + 16, daddr, 16);
	put_host_word(in + 32, port_time_seed());
	memcpy(in + 36, &dport, 2);
	return siphash(in, sizeof(in), &net_secret);
}

u64 secure_dccp_sequence_number(__be32 saddr, __be32 daddr, __be16 sport, __be16 dport)
{
	return (hash_v4_tuple(saddr, daddr, sport, dport) + ktime_get_real_ns()) & ((1ULL << 48) - 1);
}

u64 secure_dccpv6_sequence_number(__be32 *saddr, __be32 *daddr, __be16 sport, __be16 dport)
{
	return (hash_v6_tuple(saddr, daddr, sport, dport) + ktime_get_real_ns()) & ((1ULL << 48) - 1);
}

} // extern "C"
