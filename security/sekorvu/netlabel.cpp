// The module's side of labelled networking: a socket's SID becomes the
// label record that the labelling layer puts on the socket, a connection,
// a connection request or a packet, and the record read from a received
// packet becomes a SID that the socket must be allowed to receive from.
//
// A socket's state says how its packets are labelled: by the socket's own
// options once labelled at creation, one by one when its label depends on
// the destination, or for one peer once connected. The state and the
// socket's record change with the socket locked; packet paths only read
// them.
#include <korvu/errno.h>
#include <korvu/hvk_audit.h>
#include <korvu/in.h>
#include <korvu/ip.h>
#include <korvu/ipv6.h>
#include <korvu/request_sock.h>
#include <korvu/sctp.h>
#include <korvu/skbuff.h>
#include <korvu/sock.h>
#include <korvu/zaridave.h>
#include <uapi/korvu/in6.h>

#include "include/avc.h"
#include "include/netlabel.h"
#include "include/objsec.h"
#include "include/security.h"

/* The record's label is worth caching in the labelling layer. */
static bool secattr_cacheable(const struct netlbl_hvk_secattr *secattr)
{
	return secattr->flags & (NLBL_SECATTR_F_MLS_LVL | NLBL_SECATTR_F_MLS_CAT | NLBL_SECATTR_F_SECID);
}

/* The SID of a received record, caching its label when it can. */
static int sekorvu_netlbl_sidlookup_cached(struct sk_buff *skb, u16 family, struct netlbl_hvk_secattr *secattr,
					   u32 *sid)
{
	int rc = security_netlbl_secattr_to_sid(secattr, sid);
	if (rc == 0 && secattr_cacheable(secattr) && (secattr->flags & NLBL_SECATTR_F_CACHE))
		netlbl_cache_add(skb, family, secattr);
	return rc;
}

/* A fresh record for a SID; the caller frees it. */
static struct netlbl_hvk_secattr *sekorvu_netlbl_sid_to_secattr(u32 sid, int *err)
{
	struct netlbl_hvk_secattr *secattr = netlbl_secattr_alloc(GFP_ATOMIC);
	if (!secattr) {
		*err = -ENOMEM;
		return nullptr;
	}
	*err = security_netlbl_sid_to_secattr(sid, secattr);
	if (*err) {
		netlbl_secattr_free(secattr);
		return nullptr;
	}
	return secattr;
}

extern "C" {

void sekorvu_netlbl_cache_invalidate(void)
{
	netlbl_cache_invalidate();
}

void sekorvu_netlbl_err(struct sk_buff *skb, u16 family, int error, int gateway)
{
	netlbl_skbuff_err(skb, family, error, gateway);
}

void sekorvu_netlbl_sk_security_reset(struct sk_security_struct *sksec)
{
	sksec->nlbl_state = NLBL_UNSET;
}

void sekorvu_netlbl_sk_security_free(struct sk_security_struct *sksec)
{
	if (!sksec->nlbl_secattr)
		return;
	netlbl_secattr_free(sksec->nlbl_secattr);
	sksec->nlbl_secattr = nullptr;
	sksec->nlbl_state = NLBL_UNSET;
}

int sekorvu_netlbl_skbuff_getsid(struct sk_buff *skb, u16 family, u32 *type, u32 *sid)
{
	struct netlbl_hvk_secattr secattr;

	if (!netlbl_enabled()) {
		*type = 0;
		*sid = SECSID_NULL;
		return 0;
	}
	netlbl_secattr_init(&secattr);
	int rc = netlbl_skbuff_getattr(skb, family, &secattr);
	if (rc == 0 && secattr.flags != 0)
		rc = sekorvu_netlbl_sidlookup_cached(skb, family, &secattr, sid);
	else
		*sid = SECSID_NULL;
	*type = secattr.type;
	netlbl_secattr_destroy(&secattr);
	return rc;
}

int sekorvu_netlbl_skbuff_setsid(struct sk_buff *skb, u16 family, u32 sid)
{
	struct sock *sk = skb->sk;

	/* A pending connection request speaks for its listener. */
	if (sk && !sk_fullsock(sk) && sk->sk_state == TCP_NEW_SYN_RECV)
		sk = inet_reqsk(sk)->rsk_listener;
	if (sk && sk_fullsock(sk)) {
		struct sk_security_struct *sksec = sekorvu_sock(sk);
		if (sksec->nlbl_state != NLBL_REQSKB)
			return 0;
		struct netlbl_hvk_secattr *cached = sksec->nlbl_secattr;
		if (cached && (cached->flags & NLBL_SECATTR_F_SECID) && cached->attr.secid == sid)
			return netlbl_skbuff_setattr(skb, family, cached);
	}
	int rc;
	struct netlbl_hvk_secattr *secattr = sekorvu_netlbl_sid_to_secattr(sid, &rc);
	if (!secattr)
		return rc;
	rc = netlbl_skbuff_setattr(skb, family, secattr);
	netlbl_secattr_free(secattr);
	return rc;
}

int sekorvu_netlbl_inet_conn_request(struct request_sock *req, u16 family)
{
	if (family != AF_INET && family != AF_INET6)
		return 0;
	int rc;
	struct netlbl_hvk_secattr *secattr = sekorvu_netlbl_sid_to_secattr(req->secid, &rc);
	if (!secattr)
		return rc;
	rc = netlbl_req_setattr(req, secattr);
	netlbl_secattr_free(secattr);
	return rc;
}

void sekorvu_netlbl_inet_csk_clone(struct sock *sk, u16 family)
{
	struct sk_security_struct *sksec = sekorvu_sock(sk);
	sksec->nlbl_state = family == AF_INET || family == AF_INET6 ? NLBL_LABELED : NLBL_UNSET;
}

/* An incoming association labels the socket for its peer: the source of
 * the packet that asked for it. */
int sekorvu_netlbl_sctp_assoc_request(struct sctp_association *asoc, struct sk_buff *skb)
{
	struct sock *sk = asoc->sk;
	const u16 family = sk->sk_family;
	struct sk_security_struct *sksec = sekorvu_sock(sk);
	struct sockaddr_in addr4 = {};
	struct sockaddr_in6 addr6 = {};
	struct sockaddr *addr;

	if (family != AF_INET && family != AF_INET6)
		return 0;
	int rc;
	struct netlbl_hvk_secattr *secattr = sekorvu_netlbl_sid_to_secattr(asoc->secid, &rc);
	if (!secattr)
		return rc;
	if (ip_hdr(skb)->version == 4) {
		addr4.sin_family = AF_INET;
		addr4.sin_addr.s_addr = ip_hdr(skb)->saddr;
		addr = reinterpret_cast<struct sockaddr *>(&addr4);
	} else if (ip_hdr(skb)->version == 6) {
		addr6.sin6_family = AF_INET6;
		addr6.sin6_addr = ipv6_hdr(skb)->saddr;
		addr = reinterpret_cast<struct sockaddr *>(&addr6);
	} else {
		rc = -EAFNOSUPPORT;
		goto out;
	}
	rc = netlbl_conn_setattr(sk, addr, secattr);
	if (rc == 0)
		sksec->nlbl_state = NLBL_LABELED;
out:
	netlbl_secattr_free(secattr);
	return rc;
}

void sekorvu_netlbl_sctp_sk_clone(struct sock *sk, struct sock *newsk)
{
	sekorvu_sock(newsk)->nlbl_state = sekorvu_sock(sk)->nlbl_state;
}

struct netlbl_hvk_secattr *sekorvu_netlbl_sock_genattr(struct sock *sk, int *err)
{
	struct sk_security_struct *sksec = sekorvu_sock(sk);

	*err = 0;
	if (sksec->nlbl_secattr)
		return sksec->nlbl_secattr;
	sksec->nlbl_secattr = sekorvu_netlbl_sid_to_secattr(sksec->sid, err);
	return sksec->nlbl_secattr;
}

int sekorvu_netlbl_socket_post_create(struct sock *sk, u16 family)
{
	struct sk_security_struct *sksec = sekorvu_sock(sk);

	if (family != AF_INET && family != AF_INET6)
		return 0;
	int rc;
	struct netlbl_hvk_secattr *secattr = sekorvu_netlbl_sock_genattr(sk, &rc);
	if (!secattr)
		return rc;
	rc = netlbl_sock_setattr(sk, family, secattr, true);
	switch (rc) {
	case 0:
		sksec->nlbl_state = NLBL_LABELED;
		break;
	case -EDESTADDRREQ:
		/* The label depends on where each packet goes. */
		sksec->nlbl_state = NLBL_REQSKB;
		rc = 0;
		break;
	}
	return rc;
}

int sekorvu_netlbl_socket_connect_locked(struct sock *sk, struct sockaddr *addr)
{
	struct sk_security_struct *sksec = sekorvu_sock(sk);

	if (sksec->nlbl_state != NLBL_REQSKB && sksec->nlbl_state != NLBL_CONNLABELED)
		return 0;
	/* A disconnect: back to labelling packet by packet. */
	if (addr->sa_family == AF_UNSPEC) {
		netlbl_sock_delattr(sk);
		sksec->nlbl_state = NLBL_REQSKB;
		return 0;
	}
	int rc;
	struct netlbl_hvk_secattr *secattr = sekorvu_netlbl_sock_genattr(sk, &rc);
	if (!secattr)
		return rc;
	rc = netlbl_conn_setattr(sk, addr, secattr);
	if (rc == 0)
		sksec->nlbl_state = NLBL_CONNLABELED;
	return rc;
}

int sekorvu_netlbl_socket_connect(struct sock *sk, struct sockaddr *addr)
{
	lock_sock(sk);
	int rc = sekorvu_netlbl_socket_connect_locked(sk, addr);
	release_sock(sk);
	return rc;
}

int sekorvu_netlbl_socket_setsockopt(struct socket *sock, int level, int optname)
{
	struct sock *sk = sock->sk;
	struct sk_security_struct *sksec = sekorvu_sock(sk);

	if (!((level == IPPROTO_IP && optname == IP_OPTIONS) || (level == IPPROTO_IPV6 && optname == IPV6_HOPOPTS)))
		return 0;
	if (sksec->nlbl_state != NLBL_LABELED && sksec->nlbl_state != NLBL_CONNLABELED)
		return 0;
	/* Options that carry the socket's label on the wire stay as they are. */
	struct netlbl_hvk_secattr secattr;
	netlbl_secattr_init(&secattr);
	lock_sock(sk);
	int rc = netlbl_sock_getattr(sk, &secattr);
	release_sock(sk);
	if (rc == 0)
		rc = -EACCES;
	else if (rc == -ENOMSG)
		rc = 0;
	netlbl_secattr_destroy(&secattr);
	return rc;
}

int sekorvu_netlbl_sock_rcv_skb(struct sk_security_struct *sksec, struct sk_buff *skb, u16 family,
				struct common_audit_data *ad)
{
	struct netlbl_hvk_secattr secattr;
	u32 nlbl_sid;

	if (!netlbl_enabled())
		return 0;
	netlbl_secattr_init(&secattr);
	int rc = netlbl_skbuff_getattr(skb, family, &secattr);
	if (rc == 0 && secattr.flags != 0)
		rc = sekorvu_netlbl_sidlookup_cached(skb, family, &secattr, &nlbl_sid);
	else
		nlbl_sid = SECINITSID_UNLABELED;
	netlbl_secattr_destroy(&secattr);
	if (rc != 0)
		return rc;
	rc = avc_has_perm(sksec->sid, nlbl_sid, sksec->sclass, SOCKET__RECVFROM, ad);
	if (rc && nlbl_sid != SECINITSID_UNLABELED)
		netlbl_skbuff_err(skb, family, rc, 0);
	return rc;
}

} // extern "C"
