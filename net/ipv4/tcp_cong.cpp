/* TCP's congestion-control registry.
 *
 * Algorithms are records on tcp_cong_list, read under RCU and changed
 * under tcp_cong_list_lock; removal waits for a grace period, so a reader
 * may see a record that is going away but never a freed one. A
 * connection holds a reference on the provider of its record from
 * assignment to clean-up; each namespace holds one on its default's.
 */
#include <korvu/capability.h>
#include <korvu/errno.h>
#include <korvu/guard.h>
#include <korvu/init.h>
#include <korvu/inet_sock.h>
#include <korvu/ipv6.h>
#include <korvu/jhash.h>
#include <korvu/module.h>
#include <korvu/net_namespace.h>
#include <korvu/printk.h>
#include <korvu/rculist.h>
#include <korvu/slab.h>
#include <korvu/string.h>
#include <korvu/tcp.h>
#include <korvu/user_namespace.h>
#include <trace/events/tcp.h>

struct tracepoint __tracepoint_tcp_cong_state_set = TRACEPOINT_INIT(tcp_cong_state_set);

namespace {

DEFINE_SPINLOCK(tcp_cong_list_lock);
LIST_HEAD(tcp_cong_list);

/* The key is the hash of the whole name field, trailing zeros included,
 * seeded with the name's length. */
u32 tcp_ca_key(const char name[TCP_CA_NAME_MAX])
{
	u32 words[TCP_CA_NAME_MAX / 4];

	memcpy(words, name, TCP_CA_NAME_MAX);
	return jhash2(words, TCP_CA_NAME_MAX / 4, strlen(name));
}

/* ECT(0) on every packet for algorithms that need ECN, no ECN bits
 * otherwise: in the IPv4 TOS byte and, for an IPv6 socket, in its
 * traffic class too. */
void tcp_ca_set_ecn(struct sock *sk, const struct tcp_congestion_ops *ca)
{
	struct inet_sock *inet = inet_sk(sk);
	struct ipv6_pinfo *np = sk->sk_family == AF_INET6 ? inet6_sk(sk) : nullptr;

	if (ca->flags & TCP_CONG_NEEDS_ECN) {
		WRITE_ONCE(inet->tos, inet->tos | 2);
		if (np)
			WRITE_ONCE(np->tclass, np->tclass | 2);
	} else {
		WRITE_ONCE(inet->tos, inet->tos & ~3);
		if (np)
			WRITE_ONCE(np->tclass, np->tclass & ~3);
	}
}

} // namespace

/* Appends " name" (or "name" first) while the text fits; false when it
 * would reach maxlen. */
bool tcp_listing_add(char *buf, size_t maxlen, size_t *offs, const char *name)
{
	const char *sep = *offs ? " " : "";
	size_t need = strlen(sep) + strlen(name);

	if (*offs + need >= maxlen) {
		WARN_ONCE(1, "TCP: listing truncated at %zu bytes\n", maxlen);
		return false;
	}
	*offs += snprintf(buf + *offs, maxlen - *offs, "%s%s", sep, name);
	return true;
}


extern "C" {

struct tcp_congestion_ops *tcp_ca_find(const char *name)
{
	struct tcp_congestion_ops *e;

	list_for_each_entry_rcu(e, &tcp_cong_list, list)
		if (strcmp(e->name, name) == 0)
			return e;
	return nullptr;
}

struct tcp_congestion_ops *tcp_ca_find_autoload(const char *name)
{
	struct tcp_congestion_ops *ca = tcp_ca_find(name);

	/* Only an administrator may have an algorithm loaded by naming it. */
	if (!ca && ns_capable(&init_user_ns, CAP_NET_ADMIN)) {
		rcu_read_unlock();
		request_module("tcp_%s", name);
		rcu_read_lock();
		ca = tcp_ca_find(name);
	}
	return ca;
}

struct tcp_congestion_ops *tcp_ca_find_key(u32 key)
{
	struct tcp_congestion_ops *e;

	list_for_each_entry_rcu(e, &tcp_cong_list, list)
		if (e->key == key)
			return e;
	return nullptr;
}

int tcp_validate_congestion_control(struct tcp_congestion_ops *ca)
{
	/* What every algorithm must give. */
	if (!ca->ssthresh || !ca->undo_cwnd || !(ca->cong_avoid || ca->cong_control)) {
		pr_err("TCP: %s does not implement required ops\n", ca->name);
		return -EINVAL;
	}
	return 0;
}

int tcp_register_congestion_control(struct tcp_congestion_ops *ca)
{
	const int ret = tcp_validate_congestion_control(ca);
	if (ret)
		return ret;
	/* A name that fills its field has no end to hash or compare. */
	BUG_ON(strnlen(ca->name, TCP_CA_NAME_MAX) >= TCP_CA_NAME_MAX);
	ca->key = tcp_ca_key(ca->name);

	Guard<spinlock_t> g(&tcp_cong_list_lock);
	if (ca->key == TCP_CA_UNSPEC || tcp_ca_find_key(ca->key)) {
		pr_notice("TCP: %s already registered or non-unique key\n", ca->name);
		return -EEXIST;
	}
	list_add_tail_rcu(&ca->list, &tcp_cong_list);
	pr_debug("TCP: %s registered\n", ca->name);
	return 0;
}

void tcp_unregister_congestion_control(struct tcp_congestion_ops *ca)
{
	{
		Guard<spinlock_t> g(&tcp_cong_list_lock);
		list_del_rcu(&ca->list);
	}
	/* Readers that found it finish before its provider may go. */
	synchronize_rcu();
}

int tcp_set_default_congestion_control(struct net *net, const char *name)
{
	struct tcp_congestion_ops *ca;
	const struct tcp_congestion_ops *prev;
	int ret;

	rcu_read_lock();
	ca = tcp_ca_find_autoload(name);
	if (!ca) {
		ret = -ENOENT;
	} else if (!try_module_get(ca->owner)) {
		ret = -EBUSY;
	} else if (!net_eq(net, &init_net) && !(ca->flags & TCP_CONG_NON_RESTRICTED)) {
		/* Only the initial namespace may open a restricted algorithm
		 * to everyone by making it its default. */
		module_put(ca->owner);
		ret = -EPERM;
	} else {
		prev = xchg(&net->ipv4.tcp_congestion_control, ca);
		if (prev)
			module_put(prev->owner);
		/* The default may be chosen by anyone. */
		ca->flags |= TCP_CONG_NON_RESTRICTED;
		ret = 0;
	}
	rcu_read_unlock();
	return ret;
}

u32 tcp_ca_get_key_by_name(const char *name, bool *ecn_ca)
{
	const struct tcp_congestion_ops *ca;
	u32 key = TCP_CA_UNSPEC;

	rcu_read_lock();
	ca = tcp_ca_find_autoload(name);
	if (ca) {
		key = ca->key;
		*ecn_ca = ca->flags & TCP_CONG_NEEDS_ECN;
	}
	rcu_read_unlock();
	return key;
}

const char *tcp_ca_get_name_by_key(u32 key, char *buffer)
{
	const struct tcp_congestion_ops *ca;
	const char *ret = nullptr;

	rcu_read_lock();
	ca = tcp_ca_find_key(key);
	if (ca) {
		strscpy(buffer, ca->name, TCP_CA_NAME_MAX);
		ret = buffer;
	}
	rcu_read_unlock();
	return ret;
}

void tcp_assign_congestion_control(struct sock *sk)
{
	struct net *net = sock_net(sk);
	struct inet_connection_sock *icsk = inet_csk(sk);
	const struct tcp_congestion_ops *ca;

	rcu_read_lock();
	ca = rcu_dereference(net->ipv4.tcp_congestion_control);
	/* Until BPF structure operations: every provider is a module (or
	 * built in), so its reference is a module reference. */
	if (unlikely(!ca || !try_module_get(ca->owner)))
		ca = &tcp_reno;
	icsk->icsk_ca_ops = ca;
	rcu_read_unlock();

	memset(icsk->icsk_ca_priv, 0, sizeof(icsk->icsk_ca_priv));
	tcp_ca_set_ecn(sk, ca);
}

void tcp_init_congestion_control(struct sock *sk)
{
	struct inet_connection_sock *icsk = inet_csk(sk);

	tcp_sk(sk)->prior_ssthresh = 0;
	if (icsk->icsk_ca_ops->init)
		icsk->icsk_ca_ops->init(sk);
	tcp_ca_set_ecn(sk, icsk->icsk_ca_ops);
	icsk->icsk_ca_initialized = 1;
}

void tcp_cleanup_congestion_control(struct sock *sk)
{
	struct inet_connection_sock *icsk = inet_csk(sk);

	if (icsk->icsk_ca_ops->release)
		icsk->icsk_ca_ops->release(sk);
	module_put(icsk->icsk_ca_ops->owner);
}

void tcp_get_available_congestion_control(char *buf, size_t maxlen)
{
	struct tcp_congestion_ops *ca;
	size_t offs = 0;

	*buf = '\0';
	rcu_read_lock();
	list_for_each_entry_rcu(ca, &tcp_cong_list, list)
		if (!tcp_listing_add(buf, maxlen, &offs, ca->name))
			break;
	rcu_read_unlock();
}

void tcp_get_allowed_congestion_control(char *buf, size_t maxlen)
{
	struct tcp_congestion_ops *ca;
	size_t offs = 0;

	*buf = '\0';
	rcu_read_lock();
	list_for_each_entry_rcu(ca, &tcp_cong_list, list) {
		if (!(ca->flags & TCP_CONG_NON_RESTRICTED))
			continue;
		if (!tcp_listing_add(buf, maxlen, &offs, ca->name))
			break;
	}
	rcu_read_unlock();
}

void tcp_get_default_congestion_control(struct net *net, char *name)
{
	const struct tcp_congestion_ops *ca;

	rcu_read_lock();
	ca = rcu_dereference(net->ipv4.tcp_congestion_control);
	strscpy(name, ca ? ca->name : tcp_reno.name, TCP_CA_NAME_MAX);
	rcu_read_unlock();
}

int tcp_update_congestion_control(struct tcp_congestion_ops *ca, struct tcp_congestion_ops *old_ca)
{
	struct tcp_congestion_ops *existing;
	int ret = 0;

	ca->key = tcp_ca_key(ca->name);
	{
		Guard<spinlock_t> g(&tcp_cong_list_lock);
		existing = tcp_ca_find_key(old_ca->key);
		if (ca->key == TCP_CA_UNSPEC || !existing || strcmp(existing->name, ca->name)) {
			pr_notice("TCP: %s not registered or non-unique key\n", ca->name);
			ret = -EINVAL;
		} else if (existing != old_ca) {
			pr_notice("TCP: invalid old congestion control algorithm to replace\n");
			ret = -EINVAL;
		} else {
			/* The new record is in the list before the old one leaves,
			 * so a lookup by name never misses. */
			list_add_tail_rcu(&ca->list, &tcp_cong_list);
			list_del_rcu(&existing->list);
			pr_debug("TCP: %s updated\n", ca->name);
		}
	}
	if (!ret)
		synchronize_rcu();
	return ret;
}

int tcp_set_allowed_congestion_control(char *val)
{
	struct tcp_congestion_ops *ca;
	char *saved_clone, *clone, *name;
	int ret = 0;

	saved_clone = clone = kstrdup(val, GFP_USER);
	if (!clone)
		return -ENOMEM;

	{
		Guard<spinlock_t> g(&tcp_cong_list_lock);
		/* Every name must be known before anything changes. */
		while ((name = strsep(&clone, " ")) && *name) {
			ca = tcp_ca_find(name);
			if (!ca) {
				ret = -ENOENT;
				goto out;
			}
		}
		list_for_each_entry_rcu(ca, &tcp_cong_list, list)
			ca->flags &= ~TCP_CONG_NON_RESTRICTED;
		while ((name = strsep(&val, " ")) && *name) {
			ca = tcp_ca_find(name);
			WARN_ON(!ca);
			if (ca)
				ca->flags |= TCP_CONG_NON_RESTRICTED;
		}
	out:;
	}
	kfree(saved_clone);
	return ret;
}

int tcp_set_congestion_control(struct sock *sk, const char *name, bool load, bool cap_net_admin)
{
	struct inet_connection_sock *icsk = inet_csk(sk);
	const struct tcp_congestion_ops *ca;
	int err = 0;

	if (icsk->icsk_ca_dst_locked)
		return -EPERM;

	rcu_read_lock();
	ca = load ? tcp_ca_find_autoload(name) : tcp_ca_find(name);
	if (ca == icsk->icsk_ca_ops) {
		icsk->icsk_ca_setsockopt = 1;
	} else if (!ca) {
		err = -ENOENT;
	} else if (!((ca->flags & TCP_CONG_NON_RESTRICTED) || cap_net_admin)) {
		err = -EPERM;
	} else if (!try_module_get(ca->owner)) {
		err = -EBUSY;
	} else {
		tcp_cleanup_congestion_control(sk);
		icsk->icsk_ca_ops = ca;
		icsk->icsk_ca_setsockopt = 1;
		memset(icsk->icsk_ca_priv, 0, sizeof(icsk->icsk_ca_priv));
		tcp_ca_set_ecn(sk, ca);
		if (!((1 << sk->sk_state) & (TCPF_STATE(TCP_CLOSE) | TCPF_STATE(TCP_LISTEN))))
			tcp_init_congestion_control(sk);
	}
	rcu_read_unlock();
	return err;
}

void tcp_set_ca_state(struct sock *sk, const u8 ca_state)
{
	struct inet_connection_sock *icsk = inet_csk(sk);

	trace_tcp_cong_state_set(sk, ca_state);
	if (icsk->icsk_ca_ops && icsk->icsk_ca_ops->set_state)
		icsk->icsk_ca_ops->set_state(sk, ca_state);
	icsk->icsk_ca_state = ca_state & 0x1f;
}

void tcp_cong_avoid_ai(struct tcp_sock *tp, u32 w, u32 acked)
{
	/* Credit left from a larger w earlier counts as one segment. */
	if (tp->snd_cwnd_cnt >= w) {
		tp->snd_cwnd_cnt = 0;
		tcp_snd_cwnd_set(tp, tcp_snd_cwnd(tp) + 1);
	}
	tp->snd_cwnd_cnt += acked;
	if (tp->snd_cwnd_cnt >= w) {
		u32 delta = tp->snd_cwnd_cnt / w;

		tp->snd_cwnd_cnt -= delta * w;
		tcp_snd_cwnd_set(tp, tcp_snd_cwnd(tp) + delta);
	}
	tcp_snd_cwnd_set(tp, min(tcp_snd_cwnd(tp), tp->snd_cwnd_clamp));
}

/* Slow start: one segment per segment acknowledged, up to the threshold;
 * returns what is left of acked beyond it. */
u32 tcp_slow_start(struct tcp_sock *tp, u32 acked)
{
	u32 cwnd = min(tcp_snd_cwnd(tp) + acked, tp->snd_ssthresh);

	acked -= cwnd - tcp_snd_cwnd(tp);
	tcp_snd_cwnd_set(tp, min(cwnd, tp->snd_cwnd_clamp));
	return acked;
}

void tcp_reno_cong_avoid(struct sock *sk, u32 ack, u32 acked)
{
	struct tcp_sock *tp = tcp_sk(sk);

	if (!tcp_is_cwnd_limited(sk))
		return;
	if (tcp_snd_cwnd(tp) < tp->snd_ssthresh) {
		acked = tcp_slow_start(tp, acked);
		if (!acked)
			return;
	}
	tcp_cong_avoid_ai(tp, tcp_snd_cwnd(tp), acked);
}

u32 tcp_reno_ssthresh(struct sock *sk)
{
	const struct tcp_sock *tp = tcp_sk(sk);

	return max(tcp_snd_cwnd(tp) >> 1U, 2U);
}

u32 tcp_reno_undo_cwnd(struct sock *sk)
{
	const struct tcp_sock *tp = tcp_sk(sk);

	return max(tcp_snd_cwnd(tp), tp->prior_cwnd);
}

struct tcp_congestion_ops tcp_reno = {
	.ssthresh = tcp_reno_ssthresh,
	.cong_avoid = tcp_reno_cong_avoid,
	.undo_cwnd = tcp_reno_undo_cwnd,
	.name = "reno",
	.owner = nullptr,
	.flags = TCP_CONG_NON_RESTRICTED,
};

int tcp_congestion_default(void)
{
	/* CUBIC registered at device start-up; from now on new connections
	 * of the initial namespace use it. */
	tcp_set_default_congestion_control(&init_net, "cubic");
	return 0;
}

} // extern "C"

late_initcall(tcp_congestion_default);
