/* TCP's upper-layer protocols: the list of registered ones (read under
 * RCU, changed under tcp_ulp_list_lock), its text listing and the release
 * of a socket's. */
#include <korvu/errno.h>
#include <korvu/guard.h>
#include <korvu/module.h>
#include <korvu/printk.h>
#include <korvu/rculist.h>
#include <korvu/string.h>
#include <korvu/tcp.h>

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
