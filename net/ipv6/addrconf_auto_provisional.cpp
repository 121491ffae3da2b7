/* Until IPv6 autoconfiguration: a duplicate found for an address only
 * marks it failed, and advertised prefixes configure nothing. */
#include <korvu/addrconf.h>
#include <korvu/spinlock.h>
#include <uapi/korvu/if_addr.h>

extern "C" {

/* Until duplicate-address detection: marked failed, the reference dropped. */
void addrconf_dad_failure(struct sk_buff *, struct inet6_ifaddr *ifp)
{
	spin_lock_bh(&ifp->lock);
	ifp->state = INET6_IFADDR_STATE_ERRDAD;
	ifp->flags |= IFA_F_DADFAILED;
	spin_unlock_bh(&ifp->lock);
	if (refcount_dec_and_test(&ifp->refcnt))
		inet6_ifa_finish_destroy(ifp);
}

/* Until prefix autoconfiguration: ignored. */
void addrconf_prefix_rcv(struct net_device *, u8 *, int, bool) {}

} // extern "C"
