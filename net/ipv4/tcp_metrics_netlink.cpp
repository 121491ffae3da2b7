/* The TCP metrics cache: what a finished connection folds back in, and
 * the "tcp_metrics" generic netlink family that reads and deletes
 * entries.
 *
 * Readers walk the chains under RCU; every unlink takes tcp_metrics_lock
 * with soft interrupts off and frees after a grace period. Values are
 * single words read and written once, so a reader may see a mix of an
 * entry's old and new metrics, never a torn one.
 */
#include <korvu/capability.h>
#include <korvu/errno.h>
#include <korvu/genetlink.h>
#include <korvu/guard.h>
#include <korvu/jiffies.h>
#include <korvu/net_namespace.h>
#include <korvu/netlink.h>
#include <korvu/panic.h>
#include <korvu/rcupdate.h>
#include <korvu/sched.h>
#include <korvu/skbuff.h>
#include <korvu/slab.h>
#include <korvu/sock.h>
#include <korvu/string.h>
#include <korvu/tcp.h>
#include <uapi/korvu/genetlink.h>
#include <uapi/korvu/in.h>
#include <uapi/korvu/tcp_metrics.h>

namespace {

// Keeps per-destination TCP measurements in a hash table whose chains are shared between network
// namespaces, so each walk here compares the namespace itself. tcp_update_metrics blends a closing
// connection's figures into its cached entry. In the other direction, netlink requests are parsed
// into an address and a hash, the hash picks one bucket, and tcp_metrics_fill_info turns a
// matching entry into attributes. Delete and flush unlink entries under the lock while readers may
// still be standing on them. The family has to be registered through tcp_metrics_nl_register
// before requests can arrive.
constexpr u32 TCP_INFINITE_SSTHRESH_LIMIT = 0x7fffffff;
constexpr unsigned int IPV6_ADDR_LEN = 16;

struct genl_family tcp_metrics_nl_family;

// Indexed by attribute number, so the order of the rows matters. For NLA_BINARY the length is only
// an upper bound, which is why nl_ipv6_addr checks the exact size itself.
const struct nla_policy tcp_metrics_nl_policy[TCP_METRICS_ATTR_MAX + 1] = {
	{},
	{.type = NLA_U32},                                                // ADDR_IPV4
	{.type = NLA_BINARY, .validation_type = 0, .len = IPV6_ADDR_LEN}, // ADDR_IPV6
	{}, {}, {}, {}, {}, {}, {}, {},
	{.type = NLA_U32},                                                // SADDR_IPV4
	{.type = NLA_BINARY, .validation_type = 0, .len = IPV6_ADDR_LEN}, // SADDR_IPV6
	{},
};

inline struct net *tm_net(const struct tcp_metrics_block *tm) { return READ_ONCE(tm->tcpm_net); }

/* The 16-byte attribute, exactly: shorter ones are refused. */
int nl_ipv6_addr(const struct nlattr *a, struct inetpeer_addr *addr)
{
	if (nla_len(a) != (int)IPV6_ADDR_LEN)
		return -EINVAL;
	*addr = {};
	memcpy(&addr->a6, nla_data(a), IPV6_ADDR_LEN);
	addr->family = AF_INET6;
	return 0;
}

/* The destination of a request and the hash its bucket comes from;
 * -EAFNOSUPPORT without one. */
int parse_nl_daddr(struct genl_info *info, struct inetpeer_addr *addr, u32 *hash)
{
	// IPv4 wins when a request carries both families.
	struct nlattr *a = info->attrs[TCP_METRICS_ATTR_ADDR_IPV4];

	if (a) {
		*addr = {};
		// The IPv4 hash is the address word itself, the IPv6 one the XOR of its four words. Get
		// and delete search a single bucket, so an entry is found only if it was inserted under
		// the same folding.
		inetpeer_set_addr_v4(addr, nla_get_in_addr(a));
		*hash = (u32)nla_get_in_addr(a);
		return 0;
	}
	a = info->attrs[TCP_METRICS_ATTR_ADDR_IPV6];
	if (a) {
		int err = nl_ipv6_addr(a, addr);

		// A malformed address must stay distinct from a missing one: delete answers a missing
		// destination by flushing the namespace.
		if (err)
			return err;
		*hash = addr->key[0] ^ addr->key[1] ^ addr->key[2] ^ addr->key[3];
		return 0;
	}
	return -EAFNOSUPPORT;
}

/* The optional source: none given matches any. */
int parse_nl_src(struct genl_info *info, struct inetpeer_addr *addr, bool *given)
{
	struct nlattr *a6 = info->attrs[TCP_METRICS_ATTR_SADDR_IPV6];

	*given = false;
	// The IPv6 source counts only when no IPv4 source is present. Otherwise parse_nl_saddr
	// decides, and a nonzero result from it is taken as no source given.
	if (!info->attrs[TCP_METRICS_ATTR_SADDR_IPV4] && a6) {
		int err = nl_ipv6_addr(a6, addr);

		if (err)
			return err;
		*given = true;
		return 0;
	}
	*given = !parse_nl_saddr(info->attrs, addr);
	return 0;
}

bool tm_matches(const struct tcp_metrics_block *tm, const struct net *net, const struct inetpeer_addr *daddr,
		const struct inetpeer_addr *saddr, bool src)
{
	// The source is compared only when one was given; without it the caller's saddr was never
	// filled in.
	return net_eq(tm_net(tm), net) && addr_same(&tm->tcpm_daddr, daddr) &&
	       (!src || addr_same(&tm->tcpm_saddr, saddr));
}

// Returns 0 or a negative error, and on error leaves whatever was already added in the message.
// The caller has to discard it: the dump cancels the entry, get frees the whole buffer.
int tcp_metrics_fill_info(struct sk_buff *msg, struct tcp_metrics_block *tm)
{
	switch (tm->tcpm_daddr.family) {
	case AF_INET:
		if (nla_put_u32(msg, TCP_METRICS_ATTR_ADDR_IPV4, tm->tcpm_daddr.key[0]) < 0 ||
		    nla_put_u32(msg, TCP_METRICS_ATTR_SADDR_IPV4, tm->tcpm_saddr.key[0]) < 0)
			return -EMSGSIZE;
		break;
	case AF_INET6:
		if (nla_put(msg, TCP_METRICS_ATTR_ADDR_IPV6, IPV6_ADDR_LEN, &tm->tcpm_daddr.a6) < 0 ||
		    nla_put(msg, TCP_METRICS_ATTR_SADDR_IPV6, IPV6_ADDR_LEN, &tm->tcpm_saddr.a6) < 0)
			return -EMSGSIZE;
		break;
	default:
		return -EAFNOSUPPORT;
	}

	// The unsigned subtraction stays right when jiffies wraps between the stamp and now.
	if (nla_put_u64_64bit(msg, TCP_METRICS_ATTR_AGE, jiffies_to_msecs(jiffies - READ_ONCE(tm->tcpm_stamp)),
			      TCP_METRICS_ATTR_PAD) < 0)
		return -EMSGSIZE;

	struct nlattr *nest = nla_nest_start_noflag(msg, TCP_METRICS_ATTR_VALS);
	if (!nest)
		return -EMSGSIZE;
	int n = 0;
	for (int i = 0; i < TCP_METRIC_MAX_KERNEL; i++) {
		u32 val = tcp_metric_get(tm, (enum tcp_metric_index)i);

		// Zero means nothing is cached for this metric, so it is left out instead of being
		// reported as a value.
		if (!val)
			continue;
		if (i == TCP_METRIC_RTT || i == TCP_METRIC_RTTVAR) {
			/* Microseconds first, then the old millisecond form,
			 * never 0 for a cached value. */
			int us = i == TCP_METRIC_RTT ? TCP_METRIC_ATTR_RTT_US : TCP_METRIC_ATTR_RTTVAR_US;
			if (nla_put_u32(msg, us, val) < 0)
				goto nla_put_failure;
			n++;
			// A cached 2500 goes out as 2500 and then as 2; a cached 400 would divide to 0 and is
			// raised to 1.
			val = max(val / 1000, 1U);
		}
		// Attribute numbers inside the nest start at 1, one above the kernel's index.
		if (nla_put_u32(msg, i + 1, val) < 0)
			goto nla_put_failure;
		n++;
	}
	// With no metric written the nest is taken back, so the reader never gets an empty one.
	if (n)
		nla_nest_end(msg, nest);
	else
		nla_nest_cancel(msg, nest);

	{
		struct tcp_fastopen_metrics tfom_copy;
		unsigned int seq;

		// The fast-open fields span several words, so they are copied under the sequence lock and
		// copied again if a writer interfered. The puts below then work on one consistent
		// snapshot.
		do {
			seq = read_seqbegin(&fastopen_seqlock);
			tfom_copy = tm->tcpm_fastopen;
		} while (read_seqretry(&fastopen_seqlock, seq));

		if (tfom_copy.mss && nla_put_u16(msg, TCP_METRICS_ATTR_FOPEN_MSS, tfom_copy.mss) < 0)
			return -EMSGSIZE;
		if (tfom_copy.syn_loss &&
		    (nla_put_u16(msg, TCP_METRICS_ATTR_FOPEN_SYN_DROPS, tfom_copy.syn_loss) < 0 ||
		     nla_put_u64_64bit(msg, TCP_METRICS_ATTR_FOPEN_SYN_DROP_TS,
				       jiffies_to_msecs(jiffies - tfom_copy.last_syn_loss), TCP_METRICS_ATTR_PAD) < 0))
			return -EMSGSIZE;
		if (tfom_copy.cookie.len > 0 &&
		    nla_put(msg, TCP_METRICS_ATTR_FOPEN_COOKIE, tfom_copy.cookie.len, &tfom_copy.cookie.val) < 0)
			return -EMSGSIZE;
	}
	return 0;

nla_put_failure:
	return -EMSGSIZE;
}

int tcp_metrics_dump_info(struct sk_buff *skb, struct netlink_callback *cb, struct tcp_metrics_block *tm)
{
	void *hdr = genlmsg_put(skb, NETLINK_CB(cb->skb).portid, cb->nlh->nlmsg_seq, &tcp_metrics_nl_family,
				NLM_F_MULTI, TCP_METRICS_CMD_GET);
	if (!hdr)
		return -EMSGSIZE;
	if (tcp_metrics_fill_info(skb, tm) < 0) {
		// Trims the half-written entry, so the buffer ends after the last complete one.
		genlmsg_cancel(skb, hdr);
		return -EMSGSIZE;
	}
	genlmsg_end(skb, hdr);
	return 0;
}

int tcp_metrics_nl_dump(struct sk_buff *skb, struct netlink_callback *cb)
{
	struct net *net = sock_net(skb->sk);
	unsigned int max_rows = 1U << tcp_metrics_hash_log;
	unsigned int row, s_row = (unsigned int)cb->args[0];
	// The resume position is a row and a place in its chain. Starting col at s_col keeps it
	// defined when the loop does not run at all.
	int s_col = (int)cb->args[1], col = s_col;
	int res = 0;

	for (row = s_row; row < max_rows; row++, s_col = 0) {
		struct tcp_metrics_block *tm;
		struct tcpm_hash_bucket *hb = tcp_metrics_hash + row;

		rcu_read_lock();
		for (col = 0, tm = rcu_dereference(hb->chain); tm; tm = rcu_dereference(tm->tcpm_next), col++) {
			// Entries of other namespaces are skipped but still advance col, so the saved place
			// counts the whole chain.
			if (!net_eq(tm_net(tm), net))
				continue;
			if (col < s_col)
				continue;
			res = tcp_metrics_dump_info(skb, cb, tm);
			if (res < 0) {
				rcu_read_unlock();
				goto done;
			}
		}
		rcu_read_unlock();
	}

done:
	// If the third entry of row 5 does not fit, 5 and 2 are saved and the next call starts with
	// that same entry. After a full walk row equals max_rows, so a further call writes nothing.
	cb->args[0] = row;
	cb->args[1] = col;
	// A full buffer is not an error once something was written: the positive length asks netlink
	// to call again. The error itself is returned only when not even one entry fitted.
	return res < 0 && skb->len ? (int)skb->len : res;
}

int tcp_metrics_nl_cmd_get(struct sk_buff *skb, struct genl_info *info)
{
	struct inetpeer_addr saddr, daddr;
	struct net *net = genl_info_net(info);
	bool src;
	u32 hash;
	int ret;

	(void)skb;
	ret = parse_nl_daddr(info, &daddr, &hash);
	if (ret < 0)
		return ret;
	ret = parse_nl_src(info, &saddr, &src);
	if (ret < 0)
		return ret;

	// Allocated before the RCU section because GFP_KERNEL may sleep.
	struct sk_buff *msg = nlmsg_new(NLMSG_DEFAULT_SIZE, GFP_KERNEL);
	if (!msg)
		return -ENOMEM;
	void *reply = genlmsg_put(msg, info->snd_portid, info->snd_seq, &tcp_metrics_nl_family, 0,
				  info->genlhdr->cmd);
	if (!reply)
		goto nla_put_failure;

	hash = tcpm_bucket(hash, net);
	ret = -ESRCH;
	rcu_read_lock();
	for (struct tcp_metrics_block *tm = rcu_dereference(tcp_metrics_hash[hash].chain); tm;
	     tm = rcu_dereference(tm->tcpm_next)) {
		if (tm_matches(tm, net, &daddr, &saddr, src)) {
			// Filled inside the read section, since the entry may be freed once it ends. Without a
			// source the first match in the chain is the answer.
			ret = tcp_metrics_fill_info(msg, tm);
			break;
		}
	}
	rcu_read_unlock();
	if (ret < 0)
		goto out_free;

	genlmsg_end(msg, reply);
	// genlmsg_reply consumes the message even on failure, so it must not be freed here.
	return genlmsg_reply(msg, info);

nla_put_failure:
	ret = -EMSGSIZE;
out_free:
	kfree_skb(msg);
	return ret;
}

int tcp_metrics_nl_cmd_del(struct sk_buff *skb, struct genl_info *info)
{
	struct inetpeer_addr saddr, daddr;
	struct net *net = genl_info_net(info);
	bool src, found = false;
	u32 hash;
	int ret;

	(void)skb;
	ret = parse_nl_daddr(info, &daddr, &hash);
	if (ret == -EAFNOSUPPORT) {
		/* No destination: the whole namespace goes. */
		tcp_metrics_flush_all(net);
		return 0;
	}
	if (ret < 0)
		return ret;
	ret = parse_nl_src(info, &saddr, &src);
	if (ret < 0)
		return ret;

	hash = tcpm_bucket(hash, net);
	{
		Guard<spinlock_t, Bh> guard(&tcp_metrics_lock);
		struct tcp_metrics_block __rcu **pp = &tcp_metrics_hash[hash].chain;
		struct tcp_metrics_block *tm;

		// pp points at the link leading to the current entry, so the head needs no special case.
		// The walk goes on after a match: without a source, each entry for the destination is
		// removed.
		while ((tm = rcu_dereference_protected(*pp, true))) {
			if (tm_matches(tm, net, &daddr, &saddr, src)) {
				// The removed entry keeps its own next pointer, so a reader standing on it can
				// still finish the chain.
				rcu_assign_pointer(*pp, rcu_dereference_protected(tm->tcpm_next, true));
				kfree_rcu(tm, rcu_head);
				found = true;
			} else {
				pp = &tm->tcpm_next;
			}
		}
	}
	return found ? 0 : -ESRCH;
}

// Reading is open to unprivileged users, while deleting needs the administrator's capability.
const struct genl_small_ops tcp_metrics_nl_ops[] = {
	{
		.doit = tcp_metrics_nl_cmd_get,
		.dumpit = tcp_metrics_nl_dump,
		.cmd = TCP_METRICS_CMD_GET,
		.internal_flags = 0,
		.flags = 0,
		.validate = GENL_DONT_VALIDATE_STRICT | GENL_DONT_VALIDATE_DUMP,
	},
	{
		.doit = tcp_metrics_nl_cmd_del,
		.dumpit = nullptr,
		.cmd = TCP_METRICS_CMD_DEL,
		.internal_flags = 0,
		.flags = GENL_ADMIN_PERM,
		.validate = GENL_DONT_VALIDATE_STRICT | GENL_DONT_VALIDATE_DUMP,
	},
};

} // namespace

extern "C" {

// With a namespace, drops its entries; with null, drops those whose namespace has a reference
// count of zero. It may sleep between rows, so it must not be called from atomic context.
void tcp_metrics_flush_all(struct net *net)
{
	unsigned int max_rows = 1U << tcp_metrics_hash_log;

	for (unsigned int row = 0; row < max_rows; row++) {
		struct tcpm_hash_bucket *hb = tcp_metrics_hash + row;

		// Only tests the pointer without following it, so empty rows cost neither the lock nor a
		// read section.
		if (!rcu_access_pointer(hb->chain))
			continue;
		{
			// Taken anew for each row, which bounds the time soft interrupts are off and lets
			// cond_resched run unlocked.
			Guard<spinlock_t, Bh> guard(&tcp_metrics_lock);
			struct tcp_metrics_block __rcu **pp = &hb->chain;
			struct tcp_metrics_block *tm;

			while ((tm = rcu_dereference_protected(*pp, true))) {
				struct net *tmnet = tm_net(tm);
				bool match = net ? net_eq(tmnet, net) : !refcount_read(&tmnet->ns.count);

				if (match) {
					rcu_assign_pointer(*pp, rcu_dereference_protected(tm->tcpm_next, true));
					kfree_rcu(tm, rcu_head);
				} else {
					pp = &tm->tcpm_next;
				}
			}
		}
		cond_resched();
	}
}

int tcp_metrics_nl_register(void)
{
	struct genl_family *f = &tcp_metrics_nl_family;

	strscpy(f->name, TCP_METRICS_GENL_NAME, GENL_NAMSIZ);
	f->hdrsize = 0;
	f->version = TCP_METRICS_GENL_VERSION;
	f->maxattr = TCP_METRICS_ATTR_MAX;
	f->policy = tcp_metrics_nl_policy;
	f->netnsok = 1;
	// Handlers may run side by side without the generic netlink mutex, so the table relies on its
	// own lock and RCU.
	f->parallel_ops = 1;
	f->resv_start_op = TCP_METRICS_CMD_DEL + 1;
	f->small_ops = tcp_metrics_nl_ops;
	f->n_small_ops = ARRAY_SIZE(tcp_metrics_nl_ops);
	return genl_register_family(f);
}

// Replaces the weak empty version. tcp_time_wait calls it before tcp_done, while the socket still
// has its route and congestion state.
void tcp_update_metrics(struct sock *sk)
{
	const struct inet_connection_sock *icsk = inet_csk(sk);
	struct dst_entry *dst = rcu_dereference_protected(sk->sk_dst_cache, true);
	struct tcp_sock *tp = tcp_sk(sk);
	struct net *net = sock_net(sk);
	struct tcp_metrics_block *tm;
	unsigned long rtt;
	u32 val;
	int m;

	/* The path worked: its neighbour is confirmed with the next packet. */
	if (!READ_ONCE(sk->sk_dst_pending_confirm))
		WRITE_ONCE(sk->sk_dst_pending_confirm, 1);
	if (READ_ONCE(net->ipv4.sysctl_tcp_nometrics_save) || !dst)
		return;

	// Held to the end of the function because tm is used until the stamp is written.
	rcu_read_lock();
	if (icsk->icsk_backoff || !tp->srtt_us) {
		/* A connection that timed out knows nothing good of the
		 * path: what was cached is forgotten rather than kept. */
		tm = tcp_get_metrics(sk, dst, false);
		if (tm && !tcp_metric_locked(tm, TCP_METRIC_RTT))
			tcp_metric_set(tm, TCP_METRIC_RTT, 0);
		goto out_unlock;
	}
	tm = tcp_get_metrics(sk, dst, true);
	if (!tm)
		goto out_unlock;

	rtt = tcp_metric_get(tm, TCP_METRIC_RTT);
	// Cached minus measured, so positive when this connection was faster. Taken before the cached
	// value changes, as the variance below needs the old difference.
	m = (int)(rtt - tp->srtt_us);

	/* Smoothed towards this connection's round trip, an eighth of the
	 * way when it was shorter, at once when longer. */
	if (!tcp_metric_locked(tm, TCP_METRIC_RTT)) {
		// Cached 800 and measured 400 give 800 - 50 = 750; cached 400 and measured 800 give 800.
		// An empty cache holds 0 and so takes the measurement whole.
		if (m <= 0)
			rtt = tp->srtt_us;
		else
			rtt -= (unsigned long)(m >> 3);
		tcp_metric_set(tm, TCP_METRIC_RTT, (u32)rtt);
	}

	if (!tcp_metric_locked(tm, TCP_METRIC_RTTVAR)) {
		unsigned long var;

		if (m < 0)
			m = -m;
		// The variance sample is half the distance from the cached round trip, but at least the
		// connection's own mdev_us. It rises at once and falls by a quarter: a sample of 200 turns
		// 100 into 200, and 400 into 350.
		m >>= 1;
		if (m < (int)tp->mdev_us)
			m = (int)tp->mdev_us;
		var = tcp_metric_get(tm, TCP_METRIC_RTTVAR);
		if ((unsigned long)m >= var)
			var = (unsigned long)m;
		else
			var -= (var - (unsigned long)m) >> 2;
		tcp_metric_set(tm, TCP_METRIC_RTTVAR, (u32)var);
	}

	{
		bool ssthresh_save = !READ_ONCE(net->ipv4.sysctl_tcp_no_ssthresh_metrics_save);
		u32 cwnd = tcp_snd_cwnd(tp);

		if (tp->snd_ssthresh >= TCP_INFINITE_SSTHRESH_LIMIT) {
			/* Still in the first slow start: the window reached is
			 * a floor for the next connection. */
			val = tcp_metric_get(tm, TCP_METRIC_SSTHRESH);
			// Raises an existing threshold only: with a window of 40, a cached 15 becomes 20 and a
			// cached 0 stays 0.
			if (ssthresh_save && !tcp_metric_locked(tm, TCP_METRIC_SSTHRESH) && val && (cwnd >> 1) > val)
				tcp_metric_set(tm, TCP_METRIC_SSTHRESH, cwnd >> 1);
			if (!tcp_metric_locked(tm, TCP_METRIC_CWND)) {
				val = tcp_metric_get(tm, TCP_METRIC_CWND);
				if (cwnd > val)
					tcp_metric_set(tm, TCP_METRIC_CWND, cwnd);
			}
		} else if (!tcp_in_slow_start(tp) && icsk->icsk_ca_state == TCP_CA_Open) {
			// Past slow start and undisturbed, the threshold is stored even if none was cached,
			// unlike in the other two branches.
			if (ssthresh_save && !tcp_metric_locked(tm, TCP_METRIC_SSTHRESH))
				tcp_metric_set(tm, TCP_METRIC_SSTHRESH, max(cwnd >> 1, tp->snd_ssthresh));
			if (!tcp_metric_locked(tm, TCP_METRIC_CWND)) {
				val = tcp_metric_get(tm, TCP_METRIC_CWND);
				// Averages old and new: 10 and 30 give 20. An empty cache counts as 0, so a first
				// window of 30 is stored as 15.
				tcp_metric_set(tm, TCP_METRIC_CWND, (val + cwnd) >> 1);
			}
		} else {
			/* After a loss: the threshold it found says more than
			 * the window. */
			if (!tcp_metric_locked(tm, TCP_METRIC_CWND)) {
				val = tcp_metric_get(tm, TCP_METRIC_CWND);
				tcp_metric_set(tm, TCP_METRIC_CWND, (val + tp->snd_ssthresh) >> 1);
			}
			if (ssthresh_save && !tcp_metric_locked(tm, TCP_METRIC_SSTHRESH)) {
				val = tcp_metric_get(tm, TCP_METRIC_SSTHRESH);
				if (val && tp->snd_ssthresh > val)
					tcp_metric_set(tm, TCP_METRIC_SSTHRESH, tp->snd_ssthresh);
			}
			if (!tcp_metric_locked(tm, TCP_METRIC_REORDERING)) {
				val = tcp_metric_get(tm, TCP_METRIC_REORDERING);
				// Only ever raised, and a degree equal to the namespace's default is not recorded.
				if (val < tp->reordering && tp->reordering != (u32)READ_ONCE(net->ipv4.sysctl_tcp_reordering))
					tcp_metric_set(tm, TCP_METRIC_REORDERING, tp->reordering);
			}
		}
	}
	// Restarts the age that netlink reports. The timed-out path above skips this, so forgetting a
	// round trip does not make the entry look fresh.
	WRITE_ONCE(tm->tcpm_stamp, jiffies);
out_unlock:
	rcu_read_unlock();
}

} // extern "C"
