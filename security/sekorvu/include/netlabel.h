/* The module's use of labelled networking (netlabel.cpp). */
#pragma once

#include <korvu/types.h>

/* The prototypes below use these types only through pointers, so naming them is enough; a source
   file that looks inside one must include its definition itself. */
struct common_audit_data;
struct netlbl_hvk_secattr;
struct request_sock;
struct sctp_association;
struct sk_buff;
struct sk_security_struct;
struct sock;
struct sockaddr;
struct socket;

extern "C" {
void sekorvu_netlbl_cache_invalidate(void);
void sekorvu_netlbl_err(struct sk_buff *skb, u16 family, int error, int gateway);
void sekorvu_netlbl_sk_security_reset(struct sk_security_struct *sksec);
/* The record owns its nlbl_secattr, which is made on first need, so the pointer may still be null
   for a socket that never needed one. */
void sekorvu_netlbl_sk_security_free(struct sk_security_struct *sksec);
int sekorvu_netlbl_skbuff_getsid(struct sk_buff *skb, u16 family, u32 *type, u32 *sid);
int sekorvu_netlbl_skbuff_setsid(struct sk_buff *skb, u16 family, u32 sid);
int sekorvu_netlbl_inet_conn_request(struct request_sock *req, u16 family);
void sekorvu_netlbl_inet_csk_clone(struct sock *sk, u16 family);
int sekorvu_netlbl_sctp_assoc_request(struct sctp_association *asoc, struct sk_buff *skb);
void sekorvu_netlbl_sctp_sk_clone(struct sock *sk, struct sock *newsk);
/* The socket's record, made from its SID on first use; NULL with *err. */
struct netlbl_hvk_secattr *sekorvu_netlbl_sock_genattr(struct sock *sk, int *err);
int sekorvu_netlbl_socket_post_create(struct sock *sk, u16 family);
/* Caller holds the socket's lock. */
int sekorvu_netlbl_socket_connect_locked(struct sock *sk, struct sockaddr *addr);
/* The lock rule above is stated for the _locked form, which is the one for code already holding
   the socket's lock. */
int sekorvu_netlbl_socket_connect(struct sock *sk, struct sockaddr *addr);
int sekorvu_netlbl_socket_setsockopt(struct socket *sock, int level, int optname);
/* Takes the socket's record, which sekorvu_sock() finds from the socket. */
int sekorvu_netlbl_sock_rcv_skb(struct sk_security_struct *sksec, struct sk_buff *skb, u16 family,
				struct common_audit_data *ad);
}
