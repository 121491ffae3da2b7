/* Port reuse groups: sockets sharing one port, and the choice of the
 * member that receives each connection request or datagram. */
#pragma once

#include <korvu/rcupdate.h>
#include <korvu/types.h>

struct bpf_prog;
struct sk_buff;
struct sock;

/* Listening members fill the first num_socks slots; closed members (TCP
 * listeners kept for request migration) the last num_closed_socks. */
struct sock_reuseport {
	struct rcu_head rcu;

	u16 max_socks;
	u16 num_socks;
	u16 num_closed_socks;
	/* Members whose incoming processor is set. */
	u16 incoming_cpu;
	unsigned int synq_overflow_ts;
	unsigned int reuseport_id;
	unsigned int bind_inany : 1;
	unsigned int has_conns : 1;
	struct bpf_prog __rcu *prog;
	struct sock *socks[];
};

extern "C" {
int reuseport_alloc(struct sock *sk, bool bind_inany);
struct sock_reuseport *__reuseport_alloc(unsigned int max_socks);
int reuseport_add_sock(struct sock *sk, struct sock *sk2, bool bind_inany);
struct sock_reuseport *reuseport_grow(struct sock_reuseport *reuse);
int reuseport_resurrect(struct sock *sk, struct sock_reuseport *old_reuse, struct sock_reuseport *reuse,
			bool bind_inany);
void reuseport_detach_sock(struct sock *sk);
void reuseport_stop_listen_sock(struct sock *sk);
/* Under RCU: a member, NULL, or ERR_PTR(-ECONNREFUSED) when a selector
 * program refused. */
struct sock *reuseport_select_sock(struct sock *sk, u32 hash, struct sk_buff *skb, int hdr_len);
struct sock *reuseport_select_sock_by_hash(struct sock_reuseport *reuse, u32 hash, u16 num_socks);
struct sock *reuseport_migrate_sock(struct sock *sk, struct sock *migrating_sk, struct sk_buff *skb);
int reuseport_attach_prog(struct sock *sk, struct bpf_prog *prog);
int reuseport_detach_prog(struct sock *sk);
void reuseport_has_conns_set(struct sock *sk);
void reuseport_update_incoming_cpu(struct sock *sk, int val);
void reuseport_free_rcu(struct rcu_head *head);
}
