/* Classic filter programs and socket filters: checking a program a user
 * hands in, keeping the submitted instructions, building a runnable
 * program from them; and a program attached to a socket that may drop or
 * trim each packet it receives. The program description users pass
 * (struct sock_fprog) is the user ABI's. */
#pragma once

#include <korvu/bpf.h>
#include <korvu/rcupdate.h>
#include <korvu/refcount.h>
#include <korvu/types.h>
#include <uapi/korvu/filter.h>

/* The program as supplied, kept beside the runnable one so that it can be
 * read back. */
struct sock_fprog_kern {
	u16 len;
	struct sock_filter *filter;
};

/* A caller's own check after the generic one: may refuse (non-zero) or
 * rewrite instructions in place. */
typedef int (*bpf_aux_classic_check_t)(struct sock_filter *filter, unsigned int flen);

/* The seccomp-data load a caller's check rewrites absolute loads into. */
#define BPF_LDX_CTX_W (BPF_LD | BPF_W | BPF_ABS | 0x01)
static_assert(BPF_LDX_CTX_W == 0x21);

extern "C" {
/* 0, or -EINVAL when the program is unsafe to run. */
int bpf_check_classic(const struct sock_filter *filter, unsigned int flen);
int bpf_prog_create(struct bpf_prog **pfp, struct sock_fprog_kern *fprog);
int bpf_prog_create_from_user(struct bpf_prog **pfp, struct sock_fprog *fprog, bpf_aux_classic_check_t trans,
			      bool save_orig);
void bpf_prog_destroy(struct bpf_prog *fp);
int bpf_prog_store_orig_filter(struct bpf_prog *fp, const struct sock_fprog *fprog);
/* Turns a checked classic program into a runnable one; an error pointer
 * releases nothing (the caller does). */
struct bpf_prog *bpf_classic_select_runtime(struct bpf_prog *fp, int *err);
}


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

typedef union {
	void *kernel;
	void __user *user;
} bpf_sockptr_unused;

extern "C" {
/* Packet bytes as BPF programs read and write them: 0 or -EFAULT (a failed
 * read leaves zeroes), -EINVAL for a store flag outside
 * BPF_F_RECOMPUTE_CSUM and BPF_F_INVALIDATE_HASH. */
int __bpf_skb_load_bytes(const struct sk_buff *skb, u32 offset, void *to, u32 len);
int __bpf_skb_store_bytes(struct sk_buff *skb, u32 offset, const void *from, u32 len, u64 flags);
/* 0 (keep, possibly trimmed to no less than cap) or a negative error
 * (drop). */
int sk_filter_trim_cap(struct sock *sk, struct sk_buff *skb, unsigned int cap);
bool sk_filter_charge(struct sock *sk, struct sk_filter *fp);
void sk_filter_uncharge(struct sock *sk, struct sk_filter *fp);
/* Frees a filter record, and its program, after the grace period. */
void sk_filter_release_rcu(struct rcu_head *rcu);
int sk_attach_filter(struct sock_fprog *fprog, struct sock *sk);
int sk_attach_bpf(u32 ufd, struct sock *sk);
int sk_reuseport_attach_filter(struct sock_fprog *fprog, struct sock *sk);
int sk_reuseport_attach_bpf(u32 ufd, struct sock *sk);
/* Releases a port reuse group's program. */
void sk_reuseport_prog_free(struct bpf_prog *prog);
int sk_detach_filter(struct sock *sk);
int sk_get_filter(struct sock *sk, void __user *filter, unsigned int len);
int copy_bpf_fprog_from_user(struct sock_fprog *dst, void __user *src, int len);
/* Socket-local storage of BPF programs. */
void bpf_sk_storage_free(struct sock *sk);
int bpf_sk_storage_clone(const struct sock *sk, struct sock *newsk);
}

static inline int sk_filter(struct sock *sk, struct sk_buff *skb) { return sk_filter_trim_cap(sk, skb, 1); }

/* ---- what packet programs of cgroups see ---- */

#include <korvu/sch_generic.h>
#include <korvu/skbuff.h>

struct sockaddr;

/* The control block as BPF programs use it: the queueing record, whose
 * 20-byte data area is the programs' scratch, then the end of the linear
 * data that direct packet access compares with. */
struct bpf_skb_data_end {
	struct qdisc_skb_cb qdisc_cb;
	void *data_meta;
	void *data_end;
};
static_assert(sizeof(struct bpf_skb_data_end) <= sizeof(((struct sk_buff *)0)->cb));

#define BPF_SKB_CB_LEN 20

static inline u8 *bpf_skb_cb(struct sk_buff *skb) { return qdisc_skb_cb(skb)->data; }

static inline void bpf_compute_data_pointers(struct sk_buff *skb)
{
	struct bpf_skb_data_end *cb = (struct bpf_skb_data_end *)skb->cb;

	cb->data_meta = skb->data;
	cb->data_end = skb->data + skb_headlen(skb);
}

/* The data end is computed for a run and the control block's old word
 * put back after it: the packet's owner may keep its own state there. */
static inline void bpf_compute_and_save_data_end(struct sk_buff *skb, void **saved_data_end)
{
	struct bpf_skb_data_end *cb = (struct bpf_skb_data_end *)skb->cb;

	*saved_data_end = cb->data_end;
	cb->data_end = skb->data + skb_headlen(skb);
}

static inline void bpf_restore_data_end(struct sk_buff *skb, void *saved_data_end)
{
	((struct bpf_skb_data_end *)skb->cb)->data_end = saved_data_end;
}

/* The kernel side of a socket-address program's context. */
struct bpf_sock_addr_kern {
	struct sock *sk;
	struct sockaddr *uaddr;
	/* Scratch for a rewritten store that needs a second register. */
	u64 tmp_reg;
	void *t_ctx;
	u32 uaddrlen;
};
