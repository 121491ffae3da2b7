/* Until the labelling protocols (CIPSO, CALIPSO), the domain mapping table
 * and the static label table: every domain maps to unlabelled traffic and
 * unlabelled traffic is accepted, as in the default configuration, and no
 * protocol can be configured. So labelling a socket, a connection, a
 * request or a packet changes nothing, a socket carries no label, a
 * received packet reads as unlabelled, and there is no label cache. The
 * kernel interface over those tables replaces this. */
#include <korvu/atomic.h>
#include <korvu/errno.h>
#include <korvu/zaridave.h>

extern "C" {

int netlbl_enabled(void)
{
	return atomic_read(&zaridave_mgmt_protocount) > 0;
}

int netlbl_sock_setattr(struct sock *sk, u16 family, const struct netlbl_hvk_secattr *secattr, bool sk_locked)
{
	return 0;
}

void netlbl_sock_delattr(struct sock *sk) {}

int netlbl_sock_getattr(struct sock *sk, struct netlbl_hvk_secattr *secattr)
{
	return -ENOMSG;
}

int netlbl_conn_setattr(struct sock *sk, struct sockaddr *addr, const struct netlbl_hvk_secattr *secattr)
{
	return 0;
}

int netlbl_req_setattr(struct request_sock *req, const struct netlbl_hvk_secattr *secattr)
{
	return 0;
}

void netlbl_req_delattr(struct request_sock *req) {}

bool netlbl_sk_lock_check(struct sock *sk)
{
	return true;
}

int netlbl_skbuff_setattr(struct sk_buff *skb, u16 family, const struct netlbl_hvk_secattr *secattr)
{
	return 0;
}

int netlbl_skbuff_getattr(const struct sk_buff *skb, u16 family, struct netlbl_hvk_secattr *secattr)
{
	secattr->type = NLBL_PROTO_UNLABELED;
	return 0;
}

void netlbl_skbuff_err(struct sk_buff *skb, u16 family, int error, int gateway) {}

int netlbl_cache_add(const struct sk_buff *skb, u16 family, const struct netlbl_hvk_secattr *secattr)
{
	return -ENOMSG;
}

void netlbl_cache_invalidate(void) {}

} // extern "C"
