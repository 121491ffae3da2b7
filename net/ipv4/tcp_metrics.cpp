/* The TCP metrics cache: what past connections learned of a path (RTT and
 * its variance, slow-start threshold, window limit, reordering) and what a
 * fast-open client learned of a server (its MSS, its cookie, lost SYNs),
 * kept per (source, destination, namespace) and used to start new
 * connections.
 *
 * The table is one global array of bucket chains sized at start-up. Lookups
 * run under RCU without locks; creating or recycling an entry holds
 * tcp_metrics_lock (soft interrupts off) and looks again under it, so no
 * pair gets two entries. A chain never grows past six entries: a seventh
 * pair takes over the bucket's oldest entry in place, which readers may
 * see half-rewritten; that is accepted for hints like these. The fast-open
 * fields of every entry are read and written under fastopen_seqlock so a
 * reader sees one consistent MSS, cookie and loss history.
 */
#include <korvu/dst.h>
#include <korvu/init.h>
#include <korvu/inet_connection_sock.h>
#include <korvu/inet_sock.h>
#include <korvu/jiffies.h>
#include <korvu/kstrtox.h>
#include <korvu/mm.h>
#include <korvu/net_namespace.h>
#include <korvu/netdevice.h>
#include <korvu/netlink.h>
#include <korvu/panic.h>
#include <korvu/rcupdate.h>
#include <korvu/request_sock.h>
#include <korvu/seqlock.h>
#include <korvu/slab.h>
#include <korvu/sock.h>
#include <korvu/spinlock.h>
#include <korvu/string.h>
#include <korvu/tcp.h>
#include <korvu/time64.h>
#include <uapi/korvu/rtnetlink.h>
#include <uapi/korvu/socket.h>

extern "C" {
DEFINE_SPINLOCK(tcp_metrics_lock);
DEFINE_SEQLOCK(fastopen_seqlock);
}

namespace {

/* An entry is refreshed from its route after an hour. */
constexpr unsigned long TCP_METRICS_TIMEOUT = 60 * 60 * HZ;
/* Passing more entries than this in a chain means the chain is full. */
constexpr int TCP_METRICS_RECLAIM_DEPTH = 5;
struct tcp_metrics_block *const TCP_METRICS_RECLAIM_PTR = (struct tcp_metrics_block *)0x1UL;

/* Without the boot parameter: 16384 buckets on machines of 512 MiB or
 * more, else 8192. */
unsigned int default_hash_entries(void)
{
	return totalram_pages() >= (512UL << 20) / PAGE_SIZE ? 16384 : 8192;
}

bool dst_metric_is_locked(const struct dst_entry *dst, int metric)
{
	return dst_metric_raw(dst, RTAX_LOCK) & (1U << metric);
}

/* ::ffff:a.b.c.d */
bool v4mapped(const u8 *a)
{
	u32 w[4];
	memcpy(w, a, sizeof(w));
	return w[0] == 0 && w[1] == 0 && w[2] == htonl(0x0000ffff);
}

struct net *tm_net(const struct tcp_metrics_block *tm) { return READ_ONCE(tm->tcpm_net); }

void tcpm_check_stamp(struct tcp_metrics_block *tm, const struct dst_entry *dst)
{
	if (tm && time_after(jiffies, READ_ONCE(tm->tcpm_stamp) + TCP_METRICS_TIMEOUT))
		tcpm_suck_dst(tm, dst, false);
}

/* A new entry at the head of its bucket, or the bucket's oldest taken
 * over when the chain is full. */
struct tcp_metrics_block *tcpm_new(const struct dst_entry *dst, const struct inetpeer_addr *saddr,
				   const struct inetpeer_addr *daddr, unsigned int hash)
{
	struct net *net = dev_net(dst->dev);
	struct tcp_metrics_block *tm;
	bool reclaim = false;

	Guard<spinlock_t, Bh> guard(&tcp_metrics_lock);

	/* Another processor may have made it while this one waited. */
	tm = __tcp_get_metrics(saddr, daddr, net, hash);
	if (tm == TCP_METRICS_RECLAIM_PTR) {
		reclaim = true;
		tm = nullptr;
	}
	if (tm) {
		tcpm_check_stamp(tm, dst);
		return tm;
	}

	if (reclaim) {
		struct tcp_metrics_block *oldest = rcu_dereference_protected(tcp_metrics_hash[hash].chain, true);
		for (tm = rcu_dereference_protected(oldest->tcpm_next, true); tm;
		     tm = rcu_dereference_protected(tm->tcpm_next, true)) {
			if (time_before(tm->tcpm_stamp, oldest->tcpm_stamp))
				oldest = tm;
		}
		tm = oldest;
	} else {
		tm = (struct tcp_metrics_block *)kzalloc(sizeof(struct tcp_metrics_block), GFP_ATOMIC);
		if (!tm)
			return nullptr;
	}
	WRITE_ONCE(tm->tcpm_net, net);
	tm->tcpm_saddr = *saddr;
	tm->tcpm_daddr = *daddr;
	tcpm_suck_dst(tm, dst, reclaim);

	if (!reclaim) {
		tm->tcpm_next = tcp_metrics_hash[hash].chain;
		rcu_assign_pointer(tcp_metrics_hash[hash].chain, tm);
	}
	return tm;
}

/* The entry of a request's address pair, refreshed when old. Caller
 * holds RCU. */
struct tcp_metrics_block *tcp_get_metrics_req(struct request_sock *req, const struct dst_entry *dst)
{
	const struct inet_request_sock *ireq = inet_rsk(req);
	struct inetpeer_addr saddr, daddr;

	if (ireq->ireq_family != AF_INET)
		return nullptr;
	saddr = {};
	daddr = {};
	inetpeer_set_addr_v4(&saddr, ireq->ir_loc_addr);
	inetpeer_set_addr_v4(&daddr, ireq->ir_rmt_addr);

	struct net *net = dev_net(dst->dev);
	struct tcp_metrics_block *tm =
		__tcp_get_metrics(&saddr, &daddr, net, tcpm_bucket((u32)ireq->ir_rmt_addr, net));
	if (tm == TCP_METRICS_RECLAIM_PTR)
		return nullptr;
	tcpm_check_stamp(tm, dst);
	return tm;
}

/* The smallest RTO in ticks: the route's locked minimum, or the socket's. */
u32 tcp_rto_min_jiffies(const struct sock *sk, const struct dst_entry *dst)
{
	if (dst && dst_metric_is_locked(dst, RTAX_RTO_MIN))
		return (u32)msecs_to_jiffies(dst_metric_raw(dst, RTAX_RTO_MIN));
	return inet_csk(sk)->icsk_rto_min;
}

/* A namespace's entries leave with it, so a later namespace at the same
 * address never inherits them. */
void tcp_net_metrics_exit(struct net *net)
{
	Guard<spinlock_t, Bh> guard(&tcp_metrics_lock);

	for (unsigned int row = 0; row < (1U << tcp_metrics_hash_log); row++) {
		struct tcp_metrics_block __rcu **pp = &tcp_metrics_hash[row].chain;
		struct tcp_metrics_block *tm;

		while ((tm = rcu_dereference_protected(*pp, true))) {
			if (net_eq(tm_net(tm), net)) {
				rcu_assign_pointer(*pp, rcu_dereference_protected(tm->tcpm_next, true));
				kfree_rcu(tm, rcu_head);
			} else {
				pp = &tm->tcpm_next;
			}
		}
	}
}

struct pernet_operations tcp_net_metrics_ops = {
	.exit = tcp_net_metrics_exit,
};

/* After a SYN was retransmitted, or with SYN cookies, the RTO starts at
 * 3 s. */
constexpr u32 TCP_TIMEOUT_FALLBACK = 3 * HZ;

} // namespace

extern "C" {

struct tcpm_hash_bucket *tcp_metrics_hash;
unsigned int tcp_metrics_hash_log;
unsigned int tcpmhash_entries;

bool addr_same(const struct inetpeer_addr *a, const struct inetpeer_addr *b)
{
	if (a->family != b->family)
		return false;
	if (a->family == AF_INET)
		return a->key[0] == b->key[0];
	return !memcmp(a->key, b->key, sizeof(a->key));
}

struct tcp_metrics_block *__tcp_get_metrics(const struct inetpeer_addr *saddr, const struct inetpeer_addr *daddr,
					    struct net *net, unsigned int hash)
{
	struct tcp_metrics_block *tm;
	int depth = 0;

	for (tm = rcu_dereference_check(tcp_metrics_hash[hash].chain, true); tm;
	     tm = rcu_dereference_check(tm->tcpm_next, true)) {
		if (addr_same(&tm->tcpm_saddr, saddr) && addr_same(&tm->tcpm_daddr, daddr) &&
		    net_eq(tm_net(tm), net))
			return tm;
		depth++;
	}
	return depth > TCP_METRICS_RECLAIM_DEPTH ? TCP_METRICS_RECLAIM_PTR : nullptr;
}

struct tcp_metrics_block *tcp_get_metrics(struct sock *sk, struct dst_entry *dst, bool create)
{
	struct inetpeer_addr saddr = {}, daddr = {};
	u32 hash;

	if (sk->sk_family == AF_INET || (sk->sk_family == AF_INET6 && v4mapped(sk->sk_v6_daddr))) {
		/* A mapped IPv6 connection shares its IPv4 pair's entry. */
		inetpeer_set_addr_v4(&saddr, sk->sk_family == AF_INET ? inet_sk(sk)->inet_saddr : sk->sk_rcv_saddr);
		inetpeer_set_addr_v4(&daddr, sk->sk_daddr);
		hash = (u32)sk->sk_daddr;
	} else if (sk->sk_family == AF_INET6) {
		memcpy(&saddr.a6, sk->sk_v6_rcv_saddr, sizeof(saddr.a6));
		saddr.family = AF_INET6;
		memcpy(&daddr.a6, sk->sk_v6_daddr, sizeof(daddr.a6));
		daddr.family = AF_INET6;
		hash = daddr.key[0] ^ daddr.key[1] ^ daddr.key[2] ^ daddr.key[3];
	} else {
		return nullptr;
	}

	struct net *net = dev_net(dst->dev);
	unsigned int bucket = tcpm_bucket(hash, net);
	struct tcp_metrics_block *tm = __tcp_get_metrics(&saddr, &daddr, net, bucket);
	if (tm == TCP_METRICS_RECLAIM_PTR)
		tm = nullptr;
	if (!tm && create)
		return tcpm_new(dst, &saddr, &daddr, bucket);
	tcpm_check_stamp(tm, dst);
	return tm;
}

void tcpm_suck_dst(struct tcp_metrics_block *tm, const struct dst_entry *dst, bool fastopen_clear)
{
	static const struct {
		int rtax;
		enum tcp_metric_index idx;
		u32 scale;
	} map[] = {
		/* The route keeps times in ms (×8 and ×4), the cache in µs. */
		{RTAX_RTT, TCP_METRIC_RTT, (u32)USEC_PER_MSEC},
		{RTAX_RTTVAR, TCP_METRIC_RTTVAR, (u32)USEC_PER_MSEC},
		{RTAX_SSTHRESH, TCP_METRIC_SSTHRESH, 1},
		{RTAX_CWND, TCP_METRIC_CWND, 1},
		{RTAX_REORDERING, TCP_METRIC_REORDERING, 1},
	};
	u32 locks = 0;

	WRITE_ONCE(tm->tcpm_stamp, jiffies);
	for (const auto &m : map) {
		if (dst_metric_is_locked(dst, m.rtax))
			locks |= 1U << m.idx;
		WRITE_ONCE(tm->tcpm_vals[m.idx], dst_metric_raw(dst, m.rtax) * m.scale);
	}
	WRITE_ONCE(tm->tcpm_lock, locks);

	if (fastopen_clear) {
		write_seqlock(&fastopen_seqlock);
		tm->tcpm_fastopen.mss = 0;
		tm->tcpm_fastopen.syn_loss = 0;
		tm->tcpm_fastopen.try_exp = 0;
		tm->tcpm_fastopen.cookie.exp = false;
		tm->tcpm_fastopen.cookie.len = 0;
		write_sequnlock(&fastopen_seqlock);
	}
}

bool tcp_peer_is_proven(struct request_sock *req, struct dst_entry *dst)
{
	if (!dst)
		return false;
	rcu_read_lock();
	struct tcp_metrics_block *tm = tcp_get_metrics_req(req, dst);
	bool proven = tm && tcp_metric_get(tm, TCP_METRIC_RTT);
	rcu_read_unlock();
	return proven;
}

void tcp_init_metrics(struct sock *sk)
{
	struct tcp_sock *tp = tcp_sk(sk);
	struct net *net = sock_net(sk);
	u32 crtt = 0;

	rcu_read_lock();
	struct dst_entry *dst = rcu_dereference(sk->sk_dst_cache);
	WRITE_ONCE(sk->sk_dst_pending_confirm, 1);
	tp->snd_ssthresh = TCP_INFINITE_SSTHRESH;

	struct tcp_metrics_block *tm = dst ? tcp_get_metrics(sk, dst, false) : nullptr;
	if (tm) {
		if (tcp_metric_locked(tm, TCP_METRIC_CWND))
			tp->snd_cwnd_clamp = tcp_metric_get(tm, TCP_METRIC_CWND);

		u32 val = READ_ONCE(net->ipv4.sysctl_tcp_no_ssthresh_metrics_save)
				  ? 0
				  : tcp_metric_get(tm, TCP_METRIC_SSTHRESH);
		if (val)
			tp->snd_ssthresh = min(val, tp->snd_cwnd_clamp);

		val = tcp_metric_get(tm, TCP_METRIC_REORDERING);
		if (val)
			tp->reordering = val;

		crtt = tcp_metric_get(tm, TCP_METRIC_RTT);
	}

	if (crtt > tp->srtt_us) {
		/* The cache knows a longer RTT than the handshake measured:
		 * start the RTO from it, leaving the estimator alone. */
		crtt /= 8 * USEC_PER_SEC / HZ;
		inet_csk(sk)->icsk_rto = crtt + max(2 * crtt, tcp_rto_min_jiffies(sk, dst));
	} else if (tp->srtt_us == 0) {
		tp->rttvar_us = jiffies_to_usecs(TCP_TIMEOUT_FALLBACK);
		tp->mdev_us = tp->rttvar_us;
		tp->mdev_max_us = tp->rttvar_us;
		inet_csk(sk)->icsk_rto = TCP_TIMEOUT_FALLBACK;
	}
	rcu_read_unlock();
}

void tcp_fastopen_cache_get(struct sock *sk, u16 *mss, struct tcp_fastopen_cookie *cookie)
{
	rcu_read_lock();
	struct dst_entry *dst = rcu_dereference(sk->sk_dst_cache);
	struct tcp_metrics_block *tm = dst ? tcp_get_metrics(sk, dst, false) : nullptr;
	if (tm) {
		struct tcp_fastopen_metrics *tfom = &tm->tcpm_fastopen;
		unsigned int seq;

		do {
			seq = read_seqbegin(&fastopen_seqlock);
			if (tfom->mss)
				*mss = tfom->mss;
			*cookie = tfom->cookie;
			if (cookie->len <= 0 && tfom->try_exp == 1)
				cookie->exp = true;
		} while (read_seqretry(&fastopen_seqlock, seq));
	}
	rcu_read_unlock();
}

void tcp_fastopen_cache_set(struct sock *sk, u16 mss, struct tcp_fastopen_cookie *cookie, bool syn_lost,
			    u16 try_exp)
{
	if (!rcu_access_pointer(sk->sk_dst_cache))
		return;

	rcu_read_lock();
	struct dst_entry *dst = rcu_dereference(sk->sk_dst_cache);
	struct tcp_metrics_block *tm = dst ? tcp_get_metrics(sk, dst, true) : nullptr;
	if (tm) {
		struct tcp_fastopen_metrics *tfom = &tm->tcpm_fastopen;

		write_seqlock_bh(&fastopen_seqlock);
		if (mss)
			tfom->mss = mss;
		if (cookie && cookie->len > 0)
			tfom->cookie = *cookie;
		else if (try_exp > tfom->try_exp && tfom->cookie.len <= 0 && !tfom->cookie.exp)
			tfom->try_exp = try_exp & 3;
		if (syn_lost) {
			tfom->syn_loss = (tfom->syn_loss + 1) & 0x3ff;
			tfom->last_syn_loss = jiffies;
		} else {
			tfom->syn_loss = 0;
		}
		write_sequnlock_bh(&fastopen_seqlock);
	}
	rcu_read_unlock();
}

int set_tcpmhash_entries(char *str)
{
	unsigned int entries;

	if (!str || !*str)
		return 0;
	if (kstrtouint(str, 0, &entries))
		return 0;
	tcpmhash_entries = entries;
	return 1;
}

int parse_nl_saddr(struct nlattr **attrs, struct inetpeer_addr *addr)
{
	struct nlattr *a = attrs[TCP_METRICS_ATTR_SADDR_IPV4];

	if (a) {
		*addr = {};
		inetpeer_set_addr_v4(addr, nla_get_in_addr(a));
		return 0;
	}
	a = attrs[TCP_METRICS_ATTR_SADDR_IPV6];
	if (a) {
		*addr = {};
		nla_memcpy(&addr->a6, a, sizeof(addr->a6));
		addr->family = AF_INET6;
		return 0;
	}
	return -EAFNOSUPPORT;
}

void tcp_metrics_init(void)
{
	unsigned int slots = tcpmhash_entries ? tcpmhash_entries : default_hash_entries();

	/* A power of two, at least one bucket. */
	tcp_metrics_hash_log = 0;
	while ((1U << tcp_metrics_hash_log) < slots && tcp_metrics_hash_log < 24)
		tcp_metrics_hash_log++;
	size_t size = sizeof(struct tcpm_hash_bucket) << tcp_metrics_hash_log;
	tcp_metrics_hash = (struct tcpm_hash_bucket *)kvzalloc(size, GFP_KERNEL);
	if (!tcp_metrics_hash)
		panic("Could not allocate the tcp_metrics hash table\n");
	if (register_pernet_subsys(&tcp_net_metrics_ops))
		panic("Could not register tcp_net_metrics_ops\n");
	if (tcp_metrics_nl_register())
		panic("Could not register tcp_metrics generic netlink\n");
}

} // extern "C"

__setup("tcpmhash_entries=", set_tcpmhash_entries);
