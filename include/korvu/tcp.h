/* What the socket layer asks of TCP. */
#pragma once

#include <korvu/sock.h>

#define TCP_CA_UNSPEC 0
#define TCP_CA_NAME_MAX 16
#define TCP_ULP_NAME_MAX 16

struct module;
struct request_sock;

/* An upper-layer protocol that takes over a connection's operations; a
 * listener's may only be one that can clone itself onto children. */
struct tcp_ulp_ops {
	struct list_head list;
	int (*init)(struct sock *sk);
	void (*update)(struct sock *sk, struct proto *p, void (*write_space)(struct sock *sk));
	void (*release)(struct sock *sk);
	int (*get_info)(struct sock *sk, struct sk_buff *skb);
	size_t (*get_info_size)(const struct sock *sk);
	void (*clone)(const struct request_sock *req, struct sock *newsk, const gfp_t priority);
	char name[TCP_ULP_NAME_MAX];
	struct module *owner;
};

extern "C" {
/* The name of the congestion-control algorithm with that key, or NULL. */
const char *tcp_ca_get_name_by_key(u32 key, char *buffer);
/* The key of the congestion-control algorithm of that name, or
 * TCP_CA_UNSPEC; *ecn_ca tells whether it needs ECN. */
u32 tcp_ca_get_key_by_name(const char *name, bool *ecn_ca);
/* The first key of a TCP socket's transmit time stamps: its next send
 * sequence number, or its oldest unacknowledged one. */
u32 tcp_tskey_start(const struct sock *sk, bool next_seq);
}
