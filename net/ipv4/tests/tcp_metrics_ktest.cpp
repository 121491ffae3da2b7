// In-kernel tests of the TCP metrics cache: lookups that miss, create,
// hit and refresh from the route after an hour, per namespace; a mapped
// IPv6 connection sharing its IPv4 pair's entry; a full bucket recycling
// its oldest entry; a new connection seeded from its entry (RTO from a
// cached RTT, the 3 s fallback, locked window, thresholds, reordering);
// the fast-open cache; proven peers; and a namespace's entries leaving
// with it. Entries are made in namespaces of the test's own, through a
// route record whose metrics the case sets.
#include <korvu/dst.h>
#include <korvu/err.h>
#include <korvu/inet_connection_sock.h>
#include <korvu/inet_sock.h>
#include <korvu/jiffies.h>
#include <korvu/ktest.h>
#include <korvu/net_namespace.h>
#include <korvu/netdevice.h>
#include <korvu/netlink.h>
#include <korvu/printk.h>
#include <korvu/rcupdate.h>
#include <korvu/sched.h>
#include <korvu/request_sock.h>
#include <korvu/slab.h>
#include <korvu/string.h>
#include <korvu/tcp.h>
#include <uapi/korvu/rtnetlink.h>
#include <uapi/korvu/socket.h>

namespace tcp_metrics_ktest {

namespace {

/* A namespace with a route record on its loopback device. */
struct fixture {
	struct net *net = nullptr;
	u32 metrics[RTAX_MAX] = {};
	struct dst_entry dst = {};

	bool setup(struct ktest *t)
	{
		net = copy_net_ns(CL_NEW_NET_NS, &init_user_ns, &init_net);
		if (IS_ERR(net)) {
			net = nullptr;
			return false;
		}
		dst.dev = net->loopback_dev;
		dst_init_metrics(&dst, metrics, true);
		return dst.dev != nullptr;
	}
	void set_metric(int rtax, u32 v, bool locked = false)
	{
		metrics[rtax - 1] = v;
		if (locked)
			metrics[RTAX_LOCK - 1] |= 1U << rtax;
	}
	~fixture()
	{
		if (net) {
			put_net(net);
			net_ns_barrier();
		}
	}
};

/* A connection record in the fixture's namespace, from saddr to daddr
 * (host order), its cached route the fixture's. */
struct conn {
	struct tcp_sock *tp = (struct tcp_sock *)kzalloc(sizeof(struct tcp_sock), GFP_KERNEL);
	conn(fixture &f, u32 saddr, u32 daddr, int family = AF_INET)
	{
		if (!tp)
			return;
		struct sock *s = sk();
		s->sk_net = f.net;
		s->sk_family = (unsigned short)family;
		inet_sk(s)->inet_saddr = htonl(saddr);
		s->sk_rcv_saddr = htonl(saddr);
		s->sk_daddr = htonl(daddr);
		if (family == AF_INET6) {
			/* ::ffff:daddr and ::ffff:saddr */
			u8 *d = (u8 *)s->sk_v6_daddr, *r = (u8 *)s->sk_v6_rcv_saddr;
			memset(d, 0, 16);
			memset(r, 0, 16);
			d[10] = d[11] = r[10] = r[11] = 0xff;
			__be32 bd = htonl(daddr), bs = htonl(saddr);
			memcpy(d + 12, &bd, 4);
			memcpy(r + 12, &bs, 4);
		}
		inet_csk(s)->icsk_rto_min = TCP_RTO_MIN;
		inet_csk(s)->icsk_rto = TCP_TIMEOUT_INIT;
		tp->snd_cwnd_clamp = ~0U;
		tp->reordering = 3;
		RCU_INIT_POINTER(s->sk_dst_cache, &f.dst);
	}
	~conn() { kfree(tp); }
	struct sock *sk() { return (struct sock *)tp; }
};

unsigned int bucket_of(u32 daddr_host, const struct net *net)
{
	u32 h = (u32)htonl(daddr_host) ^ net_hash_mix(net);
	return (h * 0x61C88647U) >> (32 - tcp_metrics_hash_log);
}

int chain_length(unsigned int bucket)
{
	int n = 0;
	rcu_read_lock();
	for (struct tcp_metrics_block *tm = rcu_dereference(tcp_metrics_hash[bucket].chain); tm;
	     tm = rcu_dereference(tm->tcpm_next))
		n++;
	rcu_read_unlock();
	return n;
}

/* Whether ENTRY is still linked in BUCKET: the buckets are shared by
 * every namespace, so their lengths move with other namespaces' entries. */
bool in_chain(unsigned int bucket, const struct tcp_metrics_block *entry)
{
	bool found = false;
	rcu_read_lock();
	for (struct tcp_metrics_block *tm = rcu_dereference(tcp_metrics_hash[bucket].chain); tm && !found;
	     tm = rcu_dereference(tm->tcpm_next))
		found = tm == entry;
	rcu_read_unlock();
	return found;
}

struct tcp_metrics_block *lookup(struct sock *sk, struct dst_entry *dst, bool create)
{
	rcu_read_lock();
	struct tcp_metrics_block *tm = tcp_get_metrics(sk, dst, create);
	rcu_read_unlock();
	return tm;
}

constexpr u32 LOCAL = 0x0A000001;

} // namespace

KTEST(tcp_metrics, lookups_miss_create_hit_and_refresh)
{
	fixture f, other;
	KTEST_ASSERT(t, f.setup(t) && other.setup(t));
	f.set_metric(RTAX_RTT, 8 * 50);	   // 50 ms as the route keeps it
	f.set_metric(RTAX_RTTVAR, 4 * 10); // 10 ms
	f.set_metric(RTAX_CWND, 20, true);
	f.set_metric(RTAX_REORDERING, 7);

	conn a(f, LOCAL, 0xC0000201);
	KTEST_ASSERT(t, a.tp != nullptr);
	KTEST_EXPECT(t, lookup(a.sk(), &f.dst, false) == nullptr);

	struct tcp_metrics_block *tm = lookup(a.sk(), &f.dst, true);
	KTEST_ASSERT(t, tm != nullptr);
	KTEST_EXPECT(t, tm->tcpm_net == f.net);
	KTEST_EXPECT_EQ(t, tm->tcpm_saddr.family, (u16)AF_INET);
	KTEST_EXPECT_EQ(t, tm->tcpm_daddr.a4.addr, htonl(0xC0000201));
	KTEST_EXPECT_EQ(t, tm->tcpm_vals[TCP_METRIC_RTT], 8U * 50 * 1000);
	KTEST_EXPECT_EQ(t, tm->tcpm_vals[TCP_METRIC_RTTVAR], 4U * 10 * 1000);
	KTEST_EXPECT_EQ(t, tm->tcpm_vals[TCP_METRIC_CWND], 20U);
	KTEST_EXPECT_EQ(t, tm->tcpm_vals[TCP_METRIC_REORDERING], 7U);
	KTEST_EXPECT_EQ(t, tm->tcpm_lock, 1U << TCP_METRIC_CWND);

	/* The same pair hits, in its bucket; a second lookup creates nothing. */
	unsigned int b = bucket_of(0xC0000201, f.net);
	int len = chain_length(b);
	KTEST_EXPECT(t, lookup(a.sk(), &f.dst, true) == tm);
	KTEST_EXPECT(t, lookup(a.sk(), &f.dst, false) == tm);
	KTEST_EXPECT_EQ(t, chain_length(b), len);
	rcu_read_lock();
	KTEST_EXPECT(t, __tcp_get_metrics(&tm->tcpm_saddr, &tm->tcpm_daddr, f.net, b) == tm);
	rcu_read_unlock();

	/* Another source, another namespace: misses. */
	conn other_src(f, LOCAL + 1, 0xC0000201);
	KTEST_EXPECT(t, lookup(other_src.sk(), &f.dst, false) == nullptr);
	conn other_net(other, LOCAL, 0xC0000201);
	KTEST_EXPECT(t, lookup(other_net.sk(), &other.dst, false) == nullptr);

	/* A mapped IPv6 connection of the same pair shares the entry. */
	conn mapped(f, LOCAL, 0xC0000201, AF_INET6);
	KTEST_EXPECT(t, lookup(mapped.sk(), &f.dst, false) == tm);

	/* Learned values stay within the hour, the route's come back after.
	 * A minute within it, so that no stall of the host before the
	 * lookup ends the hour. */
	tm->tcpm_vals[TCP_METRIC_RTT] = 123456;
	f.set_metric(RTAX_RTT, 8 * 70);
	tm->tcpm_stamp = jiffies - 60 * 60 * HZ + 60 * HZ;
	KTEST_EXPECT(t, lookup(a.sk(), &f.dst, false) == tm);
	KTEST_EXPECT_EQ(t, tm->tcpm_vals[TCP_METRIC_RTT], 123456U);
	tm->tcpm_stamp = jiffies - 60 * 60 * HZ - 1;
	KTEST_EXPECT(t, lookup(a.sk(), &f.dst, false) == tm);
	KTEST_EXPECT_EQ(t, tm->tcpm_vals[TCP_METRIC_RTT], 8U * 70 * 1000);

	/* The namespace's entries go with it. */
	unsigned int ob = bucket_of(0xC0000201, other.net);
	struct tcp_metrics_block *otm = lookup(other_net.sk(), &other.dst, true);
	KTEST_EXPECT(t, otm && in_chain(ob, otm));
	put_net(other.net);
	other.net = nullptr;
	/* The namespace is dismantled on a work queue. Its entry is looked
	 * for by identity: one run counted the bucket and saw an earlier
	 * case's namespace take its own entry out of it as well. */
	for (int i = 0; i < 3000 && in_chain(ob, otm); i++) {
		net_ns_barrier();
		schedule_timeout_uninterruptible(msecs_to_jiffies(10));
	}
	KTEST_EXPECT(t, !in_chain(ob, otm));
}

KTEST(tcp_metrics, a_full_bucket_recycles_its_oldest_entry)
{
	fixture f;
	KTEST_ASSERT(t, f.setup(t));

	/* Seven destinations of one bucket, and one that holds nothing yet:
	 * the table is shared with every namespace, and one still being
	 * dismantled may have left an entry anywhere. */
	u32 daddr[7];
	unsigned int target = bucket_of(0xC6336400, f.net);
	for (u32 a = 0xC6336400; a < 0xC6336400 + 256 && chain_length(target); a++)
		target = bucket_of(a, f.net);
	KTEST_ASSERT(t, chain_length(target) == 0);
	int n = 0;
	for (u32 a = 0xC6336400; n < 7 && a < 0xC6336400 + (1U << 24); a++)
		if (bucket_of(a, f.net) == target)
			daddr[n++] = a;
	KTEST_ASSERT(t, n == 7);
	struct tcp_metrics_block *tm[7];
	for (int i = 0; i < 6; i++) {
		conn c(f, LOCAL, daddr[i]);
		tm[i] = lookup(c.sk(), &f.dst, true);
		KTEST_ASSERT(t, tm[i] != nullptr);
		/* Distinct ages; the third is the oldest. */
		tm[i]->tcpm_stamp = jiffies - (i == 2 ? 5000 : 100 + i);
		tm[i]->tcpm_fastopen.mss = 1400;
		tm[i]->tcpm_fastopen.cookie.len = 8;
	}
	KTEST_EXPECT_EQ(t, chain_length(target), 6);

	conn seventh(f, LOCAL, daddr[6]);
	tm[6] = lookup(seventh.sk(), &f.dst, true);
	KTEST_EXPECT(t, tm[6] == tm[2]);
	KTEST_EXPECT_EQ(t, chain_length(target), 6);
	KTEST_EXPECT_EQ(t, tm[6]->tcpm_daddr.a4.addr, htonl(daddr[6]));
	/* The taken-over entry keeps nothing of its fast-open past. */
	KTEST_EXPECT_EQ(t, tm[6]->tcpm_fastopen.mss, 0);
	KTEST_EXPECT_EQ(t, tm[6]->tcpm_fastopen.cookie.len, 0);

	conn third(f, LOCAL, daddr[2]);
	KTEST_EXPECT(t, lookup(third.sk(), &f.dst, false) == nullptr);
	conn first(f, LOCAL, daddr[0]);
	KTEST_EXPECT(t, lookup(first.sk(), &f.dst, false) == tm[0]);
}

KTEST(tcp_metrics, a_new_connection_starts_from_its_entry)
{
	fixture f;
	KTEST_ASSERT(t, f.setup(t));
	const struct {
		const char *what;
		bool entry;
		u32 cached_rtt;	 // 8 x microseconds
		u32 srtt_us;	 // from the handshake
		u32 rto_min;	 // the socket's, in ticks
		u32 route_rto_min_ms; // locked on the route when non-zero
		u32 want_rto;
		bool fallback;
	} rows[] = {
		/* 300 ms cached, none measured: 75 + max(150, 50) ticks. */
		{"cached RTT, no handshake sample", true, 8 * 300000, 0, TCP_RTO_MIN, 0, 225, false},
		/* 40 ms cached: 10 + max(20, 50). */
		{"short cached RTT under the floor", true, 8 * 40000, 0, TCP_RTO_MIN, 0, 60, false},
		{"route's locked minimum", true, 8 * 40000, 0, TCP_RTO_MIN, 400, 110, false},
		{"handshake longer than the cache", true, 8 * 40000, 8 * 100000, TCP_RTO_MIN, 0, TCP_TIMEOUT_INIT,
		 false},
		{"no entry, no sample", false, 0, 0, TCP_RTO_MIN, 0, 3 * HZ, true},
		{"entry without RTT, no sample", true, 0, 0, TCP_RTO_MIN, 0, 3 * HZ, true},
		{"no entry, a sample", false, 0, 8 * 100000, TCP_RTO_MIN, 0, TCP_TIMEOUT_INIT, false},
	};
	u32 d = 0xC0000A00;
	for (const auto &r : rows) {
		pr_info("tcp_metrics row: %s\n", r.what);
		f.set_metric(RTAX_RTO_MIN, r.route_rto_min_ms);
		f.metrics[RTAX_LOCK - 1] = r.route_rto_min_ms ? 1U << RTAX_RTO_MIN : 0;
		conn c(f, LOCAL, ++d);
		KTEST_ASSERT(t, c.tp != nullptr);
		if (r.entry) {
			struct tcp_metrics_block *tm = lookup(c.sk(), &f.dst, true);
			KTEST_ASSERT(t, tm != nullptr);
			tm->tcpm_vals[TCP_METRIC_RTT] = r.cached_rtt;
		}
		c.tp->srtt_us = r.srtt_us;
		c.tp->rttvar_us = 12345;
		inet_csk(c.sk())->icsk_rto_min = r.rto_min;
		tcp_init_metrics(c.sk());
		KTEST_EXPECT_EQ(t, inet_csk(c.sk())->icsk_rto, r.want_rto);
		KTEST_EXPECT_EQ(t, c.tp->snd_ssthresh, (u32)TCP_INFINITE_SSTHRESH);
		KTEST_EXPECT_EQ(t, c.sk()->sk_dst_pending_confirm, 1U);
		if (r.fallback) {
			KTEST_EXPECT_EQ(t, c.tp->rttvar_us, 3000000U);
			KTEST_EXPECT_EQ(t, c.tp->mdev_us, 3000000U);
			KTEST_EXPECT_EQ(t, c.tp->mdev_max_us, 3000000U);
		} else {
			/* The estimator is left alone. */
			KTEST_EXPECT_EQ(t, c.tp->rttvar_us, 12345U);
		}
	}
	f.set_metric(RTAX_RTO_MIN, 0);
	f.metrics[RTAX_LOCK - 1] = 0;

	/* Locked window, thresholds (ignored by default) and reordering. */
	const u8 saved = f.net->ipv4.sysctl_tcp_no_ssthresh_metrics_save;
	for (int save = 0; save < 2; save++) {
		f.net->ipv4.sysctl_tcp_no_ssthresh_metrics_save = save ? 0 : 1;
		conn c(f, LOCAL, ++d);
		struct tcp_metrics_block *tm = lookup(c.sk(), &f.dst, true);
		KTEST_ASSERT(t, tm != nullptr);
		tm->tcpm_vals[TCP_METRIC_CWND] = 30;
		tm->tcpm_lock = 1U << TCP_METRIC_CWND;
		tm->tcpm_vals[TCP_METRIC_SSTHRESH] = 50;
		tm->tcpm_vals[TCP_METRIC_REORDERING] = 9;
		c.tp->srtt_us = 8 * 1000;
		tcp_init_metrics(c.sk());
		KTEST_EXPECT_EQ(t, c.tp->snd_cwnd_clamp, 30U);
		/* Used, the threshold is capped at the window limit. */
		KTEST_EXPECT_EQ(t, c.tp->snd_ssthresh, save ? 30U : (u32)TCP_INFINITE_SSTHRESH);
		KTEST_EXPECT_EQ(t, c.tp->reordering, 9U);
	}
	f.net->ipv4.sysctl_tcp_no_ssthresh_metrics_save = saved;
}

KTEST(tcp_metrics, the_fast_open_cache_and_proven_peers)
{
	fixture f;
	KTEST_ASSERT(t, f.setup(t));
	conn c(f, LOCAL, 0xC0000301);
	KTEST_ASSERT(t, c.tp != nullptr);

	u16 mss = 536;
	struct tcp_fastopen_cookie got = {};
	got.len = 0;
	tcp_fastopen_cache_get(c.sk(), &mss, &got);
	KTEST_EXPECT_EQ(t, mss, 536);
	KTEST_EXPECT_EQ(t, got.len, 0);

	/* A failed attempt to learn the option form asks for the other. */
	tcp_fastopen_cache_set(c.sk(), 0, nullptr, true, 1);
	tcp_fastopen_cache_get(c.sk(), &mss, &got);
	KTEST_EXPECT(t, got.exp);
	KTEST_EXPECT_EQ(t, mss, 536);

	struct tcp_fastopen_cookie cookie = {};
	cookie.len = 8;
	cookie.val[0] = 0x1122334455667788ULL;
	tcp_fastopen_cache_set(c.sk(), 1400, &cookie, true, 0);
	struct tcp_metrics_block *tm = lookup(c.sk(), &f.dst, false);
	KTEST_ASSERT(t, tm != nullptr);
	KTEST_EXPECT_EQ(t, tm->tcpm_fastopen.syn_loss, 2);
	got = {};
	tcp_fastopen_cache_get(c.sk(), &mss, &got);
	KTEST_EXPECT_EQ(t, mss, 1400);
	KTEST_EXPECT_EQ(t, got.len, 8);
	KTEST_EXPECT_EQ(t, got.val[0], 0x1122334455667788ULL);
	KTEST_EXPECT(t, !got.exp);
	/* With the cookie cached, the client may send data in its SYN. */
	struct tcp_fastopen_cookie asked = {};
	u16 cmss = 536;
	KTEST_EXPECT(t, tcp_fastopen_cookie_check(c.sk(), &cmss, &asked));
	KTEST_EXPECT_EQ(t, asked.len, 8);
	KTEST_EXPECT_EQ(t, cmss, 1400);

	/* A cookie held, try_exp no longer moves; a good SYN clears losses. */
	tcp_fastopen_cache_set(c.sk(), 0, nullptr, false, 2);
	KTEST_EXPECT_EQ(t, tm->tcpm_fastopen.try_exp, 1);
	KTEST_EXPECT_EQ(t, tm->tcpm_fastopen.syn_loss, 0);
	KTEST_EXPECT_EQ(t, tm->tcpm_fastopen.mss, 1400);

	/* A peer is proven once its entry holds an RTT. */
	struct inet_request_sock ireq = {};
	struct request_sock *req = &ireq.req;
	ireq.ireq_family = AF_INET;
	ireq.ir_loc_addr = htonl(LOCAL);
	ireq.ir_rmt_addr = htonl(0xC0000301);
	tm->tcpm_vals[TCP_METRIC_RTT] = 0;
	KTEST_EXPECT(t, !tcp_peer_is_proven(req, &f.dst));
	tm->tcpm_vals[TCP_METRIC_RTT] = 8000;
	KTEST_EXPECT(t, tcp_peer_is_proven(req, &f.dst));
	KTEST_EXPECT(t, !tcp_peer_is_proven(req, nullptr));
	ireq.ir_rmt_addr = htonl(0xC0000302);
	KTEST_EXPECT(t, !tcp_peer_is_proven(req, &f.dst));
}

KTEST(tcp_metrics, boot_parameter_and_netlink_source_addresses)
{
	const unsigned int saved = tcpmhash_entries;
	const struct {
		const char *text;
		int ret;
		unsigned int value;
	} rows[] = {
		{"4096", 1, 4096}, {"0x100", 1, 256}, {"010", 1, 8}, {"", 0, 7}, {"many", 0, 7}, {"12k", 0, 7},
	};
	for (const auto &r : rows) {
		pr_info("tcp_metrics row: \"%s\"\n", r.text);
		tcpmhash_entries = 7;
		char buf[16];
		strscpy(buf, r.text, sizeof(buf));
		KTEST_EXPECT_EQ(t, set_tcpmhash_entries(buf), r.ret);
		KTEST_EXPECT_EQ(t, tcpmhash_entries, r.value);
	}
	tcpmhash_entries = saved;
	/* The table start-up made: a power of two of buckets. */
	KTEST_EXPECT(t, tcp_metrics_hash != nullptr);
	KTEST_EXPECT_GE(t, tcp_metrics_hash_log, 1U);

	struct {
		struct nlattr hdr;
		u8 data[16];
	} v4 = {}, v6 = {};
	v4.hdr.nla_len = NLA_HDRLEN + 4;
	v4.hdr.nla_type = TCP_METRICS_ATTR_SADDR_IPV4;
	__be32 a = htonl(0x0A000063);
	memcpy(v4.data, &a, 4);
	v6.hdr.nla_len = NLA_HDRLEN + 16;
	v6.hdr.nla_type = TCP_METRICS_ATTR_SADDR_IPV6;
	for (int i = 0; i < 16; i++)
		v6.data[i] = (u8)(0x20 + i);

	struct nlattr *attrs[TCP_METRICS_ATTR_MAX + 1] = {};
	struct inetpeer_addr addr;
	KTEST_EXPECT_EQ(t, parse_nl_saddr(attrs, &addr), -EAFNOSUPPORT);
	attrs[TCP_METRICS_ATTR_SADDR_IPV6] = &v6.hdr;
	KTEST_EXPECT_EQ(t, parse_nl_saddr(attrs, &addr), 0);
	KTEST_EXPECT_EQ(t, addr.family, (u16)AF_INET6);
	KTEST_EXPECT_EQ(t, memcmp(&addr.a6, v6.data, 16), 0);
	/* With both, the IPv4 address is taken. */
	attrs[TCP_METRICS_ATTR_SADDR_IPV4] = &v4.hdr;
	KTEST_EXPECT_EQ(t, parse_nl_saddr(attrs, &addr), 0);
	KTEST_EXPECT_EQ(t, addr.family, (u16)AF_INET);
	KTEST_EXPECT_EQ(t, addr.a4.addr, a);
	KTEST_EXPECT_EQ(t, addr.a4.vif, 0);

	/* Same family and address words; an IPv4 entry ignores the rest. */
	struct inetpeer_addr x = {}, y = {};
	inetpeer_set_addr_v4(&x, a);
	inetpeer_set_addr_v4(&y, a);
	y.key[2] = 99;
	KTEST_EXPECT(t, addr_same(&x, &y));
	y.family = AF_INET6;
	KTEST_EXPECT(t, !addr_same(&x, &y));
	x.family = AF_INET6;
	KTEST_EXPECT(t, !addr_same(&x, &y));
	y.key[2] = 0;
	KTEST_EXPECT(t, addr_same(&x, &y));
}

} // namespace tcp_metrics_ktest
