/* Socket filters: a program attached to a socket that may drop or trim
 * each packet it receives. */
#pragma once

#include <korvu/refcount.h>
#include <korvu/rcupdate.h>
#include <korvu/types.h>

struct sock;
struct sk_buff;
struct bpf_prog;
struct sock_fprog_kern;
struct sock_reuseport;
struct net;

struct sk_filter {
	refcount_t refcnt;
	struct rcu_head rcu;
	struct bpf_prog *prog;
};

/* The classic program description programs pass (struct sock_fprog). */
struct sock_fprog {
	unsigned short len;
	void __user *filter;
};

typedef union {
	void *kernel;
	void __user *user;
} bpf_sockptr_unused;

extern "C" {
/* 0 (keep, possibly trimmed to no less than cap) or a negative error
 * (drop). */
int sk_filter_trim_cap(struct sock *sk, struct sk_buff *skb, unsigned int cap);
bool sk_filter_charge(struct sock *sk, struct sk_filter *fp);
void sk_filter_uncharge(struct sock *sk, struct sk_filter *fp);
int sk_attach_filter(struct sock_fprog *fprog, struct sock *sk);
int sk_attach_bpf(u32 ufd, struct sock *sk);
int sk_reuseport_attach_filter(struct sock_fprog *fprog, struct sock *sk);
int sk_reuseport_attach_bpf(u32 ufd, struct sock *sk);
int sk_detach_filter(struct sock *sk);
int sk_get_filter(struct sock *sk, void __user *filter, unsigned int len);
int copy_bpf_fprog_from_user(struct sock_fprog *dst, void __user *src, int len);
/* Socket-local storage of BPF programs. */
void bpf_sk_storage_free(struct sock *sk);
int bpf_sk_storage_clone(const struct sock *sk, struct sock *newsk);
}

static inline int sk_filter(struct sock *sk, struct sk_buff *skb) { return sk_filter_trim_cap(sk, skb, 1); }
