/* TCP's upper-layer protocols: the list of registered ones (read under
 * RCU, changed under tcp_ulp_list_lock), attaching one to a socket (the
 * caller owns it; a socket keeps its protocol for life), its text
 * listing and the release of a socket's. */
#include <korvu/capability.h>
#include <korvu/errno.h>
#include <korvu/guard.h>
#include <korvu/module.h>
#include <korvu/printk.h>
#include <korvu/rculist.h>
#include <korvu/string.h>
#include <korvu/net.h>
#include <korvu/tcp.h>
#include <korvu/user_namespace.h>

namespace {

DEFINE_SPINLOCK(tcp_ulp_list_lock);
LIST_HEAD(tcp_ulp_list);

struct tcp_ulp_ops *tcp_ulp_find(const char *name)
{
	struct tcp_ulp_ops *e;

	list_for_each_entry_rcu(e, &tcp_ulp_list, list)
		if (strcmp(e->name, name) == 0)
			return e;
	return nullptr;
}

/* The protocol of that name with its module pinned, or NULL; an
 * administrator's request may load it first. */
const struct tcp_ulp_ops *ulp_find_autoload(const char *name)
{
	const struct tcp_ulp_ops *ulp;

	rcu_read_lock();
	ulp = tcp_ulp_find(name);
	if (!ulp && capable(CAP_NET_ADMIN)) {
		rcu_read_unlock();
		request_module("tcp-ulp-%s", name);
		rcu_read_lock();
		ulp = tcp_ulp_find(name);
	}
	if (!ulp || !try_module_get(ulp->owner))
		ulp = nullptr;
	rcu_read_unlock();
	return ulp;
}

} // namespace

extern "C" {

int tcp_register_ulp(struct tcp_ulp_ops *ulp)
{
	Guard<spinlock_t> g(&tcp_ulp_list_lock);
	if (tcp_ulp_find(ulp->name))
		return -EEXIST;
	list_add_tail_rcu(&ulp->list, &tcp_ulp_list);
	return 0;
}

void tcp_unregister_ulp(struct tcp_ulp_ops *ulp)
{
	{
		Guard<spinlock_t> g(&tcp_ulp_list_lock);
		list_del_rcu(&ulp->list);
	}
	synchronize_rcu();
}

int tcp_set_ulp(struct sock *sk, const char *name)
{
	struct inet_connection_sock *icsk = inet_csk(sk);
	int err;

	const struct tcp_ulp_ops *ulp_ops = ulp_find_autoload(name);
	if (!ulp_ops)
		return -ENOENT;

	err = -EEXIST;
	if (icsk->icsk_ulp_ops)
		goto out_err;
	/* The protocol may replace the send path: no zero-copy sends. */
	if (sk->sk_socket)
		clear_bit(SOCK_SUPPORT_ZC, &sk->sk_socket->flags);
	/* A listener's children would start without its state. */
	err = -ENOTCONN;
	if (!ulp_ops->clone && sk->sk_state == TCP_LISTEN)
		goto out_err;
	err = ulp_ops->init(sk);
	if (err)
		goto out_err;
	icsk->icsk_ulp_ops = ulp_ops;
	return 0;
out_err:
	module_put(ulp_ops->owner);
	return err;
}

void tcp_update_ulp(struct sock *sk, struct proto *proto, void (*write_space)(struct sock *sk))
{
	struct inet_connection_sock *icsk = inet_csk(sk);

	if (icsk->icsk_ulp_ops && icsk->icsk_ulp_ops->update)
		icsk->icsk_ulp_ops->update(sk, proto, write_space);
}

void tcp_get_available_ulp(char *buf, size_t maxlen)
{
	struct tcp_ulp_ops *ulp;
	size_t offs = 0;

	*buf = '\0';
	rcu_read_lock();
	list_for_each_entry_rcu(ulp, &tcp_ulp_list, list)
		if (!tcp_listing_add(buf, maxlen, &offs, ulp->name))
			break;
	rcu_read_unlock();
}

void tcp_cleanup_ulp(struct sock *sk)
{
	struct inet_connection_sock *icsk = inet_csk(sk);

	/* The socket is being destroyed: nobody else sees it, so no lock. */
	if (!icsk->icsk_ulp_ops)
		return;
	if (icsk->icsk_ulp_ops->release)
		icsk->icsk_ulp_ops->release(sk);
	module_put(icsk->icsk_ulp_ops->owner);
	icsk->icsk_ulp_ops = nullptr;
}

} // extern "C"
