/* Socket diagnostics and socket cookies: the families' diagnostic
 * handlers register here, and requests on netlink protocol 4 reach them
 * through the namespace's diagnostics socket. */
#pragma once

#include <korvu/types.h>

struct module;
struct net;
struct netlink_ext_ack;
struct nlmsghdr;
struct sk_buff;
struct sock;

/* A family's diagnostics: dump lists or gets sockets, get_info describes
 * one (for destruction announcements), destroy destroys sockets. */
struct sock_diag_handler {
	struct module *owner;
	u8 family;
	int (*dump)(struct sk_buff *skb, struct nlmsghdr *nlh);
	int (*get_info)(struct sk_buff *skb, struct sock *sk);
	int (*destroy)(struct sk_buff *skb, struct nlmsghdr *nlh);
};

/* The answer to the two older IPv4 request types. */
struct sock_diag_inet_compat {
	struct module *owner;
	int (*fn)(struct sk_buff *skb, const struct nlmsghdr *nlh);
};

/* Both cookie words all ones: the caller names no particular socket. */
#define INET_DIAG_NOCOOKIE (~0U)

extern "C" {
int sock_diag_register(const struct sock_diag_handler *hndl);
void sock_diag_unregister(const struct sock_diag_handler *hndl);
void sock_diag_register_inet_compat(const struct sock_diag_inet_compat *ptr);
void sock_diag_unregister_inet_compat(const struct sock_diag_inet_compat *ptr);

void sock_diag_rcv(struct sk_buff *skb);
int sock_diag_rcv_msg(struct sk_buff *skb, struct nlmsghdr *nlh, struct netlink_ext_ack *extack);
int sock_diag_bind(struct net *net, int group);
int sock_diag_destroy(struct sock *sk, int err);

u64 __sock_gen_cookie(struct sock *sk);
u64 sock_gen_cookie(struct sock *sk);
void sock_diag_save_cookie(struct sock *sk, u32 *cookie);
int sock_diag_check_cookie(struct sock *sk, const u32 *cookie);
int sock_diag_put_meminfo(struct sock *sk, struct sk_buff *skb, int attrtype);
int sock_diag_put_filterinfo(bool may_report_filterinfo, struct sock *sk, struct sk_buff *skb, int attrtype);

/* Whether the namespace's diagnostics socket has listeners for the
 * destruction of sockets of this kind. */
bool sock_diag_has_destroy_listeners(const struct sock *sk);
/* Takes over the destruction of sk, announcing it first. */
void sock_diag_broadcast_destroy(struct sock *sk);
}
