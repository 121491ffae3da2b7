/* BPF programs attached to cgroups of the unified hierarchy: the calls
 * of the bpf system call that attach, detach and list them, the cgroup
 * core's calls as groups come and go, and the runners the hooks call.
 * A hook tests cgroup_bpf_enabled(type) before it calls a runner: the key
 * is on only while some group has a program of that type. */
#pragma once

#include <korvu/bpf-cgroup-defs.h>
#include <korvu/bpf.h>
#include <korvu/jump_label.h>
#include <korvu/rbtree.h>
#include <korvu/spinlock_types.h>
#include <korvu/sockptr.h>
#include <korvu/types.h>
#include <uapi/korvu/bpf.h>

struct bpf_prog;
struct bpf_prog_array_item;
struct bpf_sock_ops_kern;
struct cgroup;
struct ctl_table;
struct ctl_table_header;
struct sk_buff;
struct sock;
struct sockaddr;
struct task_struct;

/* One run of a group's array, reachable from the running task: the item
 * now running and the verdict being built. */
struct bpf_cg_run_ctx {
	struct bpf_run_ctx run_ctx;
	const struct bpf_prog_array_item *prog_item;
	int retval;
};

/* The kernel side of a sysctl program's context: the entry, the value it
 * holds now and, for a write, the value being written (which a program may
 * replace). */
struct bpf_sysctl_kern {
	struct ctl_table_header *head;
	const struct ctl_table *table;
	char *cur_val;
	size_t cur_len;
	char *new_val;
	size_t new_len;
	int new_updated;
	int write;
	loff_t *ppos;
	/* Scratch for a rewritten store that needs a second register. */
	u64 tmp_reg;
};

/* The kernel side of a socket-option program's context: the value shown
 * to programs (optval .. optval_end) and what they may change. */
struct bpf_sockopt_kern {
	struct sock *sk;
	u8 *optval;
	u8 *optval_end;
	s32 level;
	s32 optname;
	s32 optlen;
	/* The task the run began in: its run context holds the verdict. */
	struct task_struct *current_task;
	/* Scratch for a rewritten store that needs a second register. */
	u64 tmp_reg;
};

/* A program's return bits above the verdict: congestion notification on
 * egress, the skipped port-capability check on bind. */
#define BPF_RET_SET_CN (1 << 0)
#define BPF_RET_BIND_NO_CAP_NET_BIND_SERVICE (1 << 0)

/* A program attached to a group through a link: the link holds the
 * group until it is detached or the group is released (NULL after). */
struct bpf_cgroup_link {
	struct bpf_link link;
	struct cgroup *cgroup;
	enum bpf_attach_type type;
};

/* Cgroup storage: one value per cgroup (and, with 16-byte keys, per
 * attach type) made when a program using the map is attached, and handed
 * to the program without a lookup. */
enum bpf_cgroup_storage_type {
	BPF_CGROUP_STORAGE_SHARED,
	BPF_CGROUP_STORAGE_PERCPU,
	__BPF_CGROUP_STORAGE_MAX
};

struct bpf_cgroup_storage_map {
	struct bpf_map map;
	spinlock_t lock;	/* root, list; taken with bottom halves off */
	struct rb_root root;	/* storages by key */
	struct list_head list;	/* every storage, newest first */
};

/* A shared value, replaced whole by an update and freed after readers. */
struct bpf_storage_buffer {
	struct rcu_head rcu;
	char data[] __attribute__((aligned(8)));
};

struct bpf_cgroup_storage {
	union {
		struct bpf_storage_buffer __rcu *buf;
		void __percpu *percpu_buf;
	};
	struct bpf_cgroup_storage_map *map;
	struct bpf_cgroup_storage_key key;
	struct list_head list_map; /* in the map's list, under its lock */
	struct list_head list_cg;  /* in the cgroup's storages */
	struct rb_node node;	   /* in the map's tree, under its lock */
	struct rcu_head rcu;
};

extern "C" {

extern struct static_key_false cgroup_bpf_enabled_key[MAX_CGROUP_BPF_ATTACH_TYPE];

/* The cgroup attach type of a program, or a negative error; the claim
 * and release of a security-hook slot. */
int bpf_cgroup_atype_find(enum bpf_attach_type attach_type, u32 attach_btf_id);
void bpf_cgroup_atype_get(u32 attach_btf_id, int cgroup_atype);
void bpf_cgroup_atype_put(int cgroup_atype);

int cgroup_bpf_inherit(struct cgroup *cgrp);
void cgroup_bpf_offline(struct cgroup *cgrp);

int cgroup_bpf_prog_attach(const union bpf_attr *attr, enum bpf_prog_type ptype, struct bpf_prog *prog);
int cgroup_bpf_prog_detach(const union bpf_attr *attr, enum bpf_prog_type ptype);
int cgroup_bpf_prog_query(const union bpf_attr *attr, union bpf_attr __user *uattr, u32 uattr_size);
/* BPF_LINK_CREATE for cgroup program types: the new link's descriptor. */
int cgroup_bpf_link_attach(const union bpf_attr *attr, struct bpf_prog *prog);

/* 0 when the device programs of the current task's group allow the
 * access (access bits and device type as the device controller gives
 * them), -EPERM or a program's error when one refuses. */
int __cgroup_bpf_check_dev_permission(short dev_type, u32 major, u32 minor, short access,
				      enum cgroup_bpf_attach_type atype);

/* The runners of the socket, packet and address hooks: 0 when every
 * program allowed, -EPERM or a program's error otherwise (egress gives
 * transmit codes when congestion is told, see the runner). */
int __cgroup_bpf_run_filter_skb(struct sock *sk, struct sk_buff *skb, enum cgroup_bpf_attach_type atype);
int __cgroup_bpf_run_filter_sk(struct sock *sk, enum cgroup_bpf_attach_type atype);
/* Bodies of the security-hook shims: the group of the socket in the
 * first argument, of its sock, or of the current task. */
unsigned int __cgroup_bpf_run_hvk_sock(const void *ctx, const struct bpf_insn *insn);
unsigned int __cgroup_bpf_run_hvk_socket(const void *ctx, const struct bpf_insn *insn);
unsigned int __cgroup_bpf_run_hvk_current(const void *ctx, const struct bpf_insn *insn);
int __cgroup_bpf_run_filter_sock_addr(struct sock *sk, struct sockaddr *uaddr, int *uaddrlen,
				      enum cgroup_bpf_attach_type atype, void *t_ctx, u32 *flags);
int __cgroup_bpf_run_filter_sock_ops(struct sock *sk, struct bpf_sock_ops_kern *sock_ops,
				     enum cgroup_bpf_attach_type atype);
/* 0 when the sysctl programs allow the access; *buf and *pcount may then
 * hold the value a program wrote instead (the old buffer freed). */
int __cgroup_bpf_run_filter_sysctl(struct ctl_table_header *head, const struct ctl_table *table, int write,
				   char **buf, size_t *pcount, loff_t *ppos, enum cgroup_bpf_attach_type atype);
/* setsockopt: 0 to go on to the protocol (with *level, *optname, *optlen
 * and, when set, *kernel_optval, which the caller frees, as the programs
 * left them), 1 when a program answered the call, or an error. */
int __cgroup_bpf_run_filter_setsockopt(struct sock *sk, int *level, int *optname, sockptr_t optval, int *optlen,
				       char **kernel_optval);
/* getsockopt after the protocol's retval: the call's result. */
int __cgroup_bpf_run_filter_getsockopt(struct sock *sk, int level, int optname, sockptr_t optval, sockptr_t optlen,
				       int max_optlen, int retval);
int __cgroup_bpf_run_filter_getsockopt_kern(struct sock *sk, int level, int optname, void *optval, int *optlen,
					    int retval);
u32 __bpf_prog_run_save_cb(const struct bpf_prog *prog, const struct sk_buff *skb);

const struct bpf_func_proto *cgroup_common_func_proto(enum bpf_func_id func_id, const struct bpf_prog *prog);
const struct bpf_func_proto *cgroup_current_func_proto(enum bpf_func_id func_id, const struct bpf_prog *prog);

extern const struct bpf_map_ops cgroup_storage_map_ops;
int bpf_percpu_cgroup_storage_copy(struct bpf_map *map, void *key, void *value);
int bpf_percpu_cgroup_storage_update(struct bpf_map *map, void *key, void *value, u64 flags);
int bpf_cgroup_storage_assign(struct bpf_prog_aux *aux, struct bpf_map *map);
struct bpf_cgroup_storage *cgroup_storage_lookup(struct bpf_cgroup_storage_map *map, void *key, bool locked);
/* NULL when prog uses no map of the kind, or ERR_PTR(-ENOMEM). */
struct bpf_cgroup_storage *bpf_cgroup_storage_alloc(struct bpf_prog *prog, enum bpf_cgroup_storage_type stype);
void bpf_cgroup_storage_free(struct bpf_cgroup_storage *storage);
void bpf_cgroup_storage_link(struct bpf_cgroup_storage *storage, struct cgroup *cgroup, enum bpf_attach_type type);
void bpf_cgroup_storage_unlink(struct bpf_cgroup_storage *storage);

extern const struct bpf_verifier_ops cg_dev_verifier_ops;
extern const struct bpf_prog_ops cg_dev_prog_ops;
extern const struct bpf_verifier_ops cg_skb_verifier_ops;
extern const struct bpf_prog_ops cg_skb_prog_ops;
extern const struct bpf_verifier_ops cg_sock_verifier_ops;
extern const struct bpf_prog_ops cg_sock_prog_ops;
extern const struct bpf_verifier_ops cg_sock_addr_verifier_ops;
extern const struct bpf_prog_ops cg_sock_addr_prog_ops;
extern const struct bpf_verifier_ops cg_sockopt_verifier_ops;
extern const struct bpf_prog_ops cg_sockopt_prog_ops;
extern const struct bpf_verifier_ops cg_sysctl_verifier_ops;
extern const struct bpf_prog_ops cg_sysctl_prog_ops;

} // extern "C"

#define cgroup_bpf_enabled(atype) static_branch_unlikely(&cgroup_bpf_enabled_key[atype])

/* The hooks' calls: nothing unless some group has a program of the type. */
#define BPF_CGROUP_RUN_PROG_INET_INGRESS(sk, skb)                                          \
	({                                                                                 \
		int __ret = 0;                                                             \
		if (cgroup_bpf_enabled(CGROUP_INET_INGRESS))                               \
			__ret = __cgroup_bpf_run_filter_skb(sk, skb, CGROUP_INET_INGRESS); \
		__ret;                                                                     \
	})

#define BPF_CGROUP_RUN_PROG_INET_EGRESS(sk, skb)                                          \
	({                                                                                \
		int __ret = 0;                                                            \
		if (cgroup_bpf_enabled(CGROUP_INET_EGRESS) && (sk) && (sk) == (skb)->sk) \
			__ret = __cgroup_bpf_run_filter_skb(sk, skb, CGROUP_INET_EGRESS); \
		__ret;                                                                    \
	})

#define BPF_CGROUP_RUN_PROG_SYSCTL(head, table, write, buf, count, pos)                                     \
	({                                                                                              \
		int __ret = 0;                                                                          \
		if (cgroup_bpf_enabled(CGROUP_SYSCTL))                                                  \
			__ret = __cgroup_bpf_run_filter_sysctl(head, table, write, buf, count, pos,     \
							       CGROUP_SYSCTL);                          \
		__ret;                                                                                  \
	})

/* The same for a socket whose lock the caller does not hold; a send's
 * programs may also set the source address (t_ctx). */
#define BPF_CGROUP_RUN_SA_PROG_T_CTX_LOCK(sk, uaddr, uaddrlen, atype, t_ctx)                             \
	({                                                                                               \
		int __ret = 0;                                                                           \
		if (cgroup_bpf_enabled(atype)) {                                                         \
			lock_sock(sk);                                                                   \
			__ret = __cgroup_bpf_run_filter_sock_addr(sk, uaddr, uaddrlen, atype, t_ctx, nullptr); \
			release_sock(sk);                                                                \
		}                                                                                        \
		__ret;                                                                                   \
	})

#define BPF_CGROUP_RUN_SA_PROG_LOCK(sk, uaddr, uaddrlen, atype) \
	BPF_CGROUP_RUN_SA_PROG_T_CTX_LOCK(sk, uaddr, uaddrlen, atype, nullptr)

/* Whether a connect must run the protocol's pre-connect step, where the
 * connect programs run. */
#define BPF_CGROUP_PRE_CONNECT_ENABLED(sk)                                                  \
	((sk)->sk_prot->pre_connect &&                                                      \
	 (cgroup_bpf_enabled(CGROUP_INET4_CONNECT) || cgroup_bpf_enabled(CGROUP_INET6_CONNECT)))

#define BPF_CGROUP_RUN_PROG_SETSOCKOPT(sock, level, optname, optval, optlen, kernel_optval)           \
	({                                                                                             \
		int __ret = 0;                                                                         \
		if (cgroup_bpf_enabled(CGROUP_SETSOCKOPT))                                             \
			__ret = __cgroup_bpf_run_filter_setsockopt(sock, level, optname, optval, optlen, \
								   kernel_optval);                     \
		__ret;                                                                                 \
	})

/* The length the caller's buffer has, read only when programs will look. */
#define BPF_CGROUP_GETSOCKOPT_MAX_OPTLEN(optlen)                                      \
	({                                                                            \
		int __ret = 0;                                                        \
		if (cgroup_bpf_enabled(CGROUP_GETSOCKOPT))                            \
			copy_from_sockptr(&__ret, optlen, sizeof(int));               \
		__ret;                                                                \
	})

#define BPF_CGROUP_RUN_PROG_GETSOCKOPT(sock, level, optname, optval, optlen, max_optlen, retval)         \
	({                                                                                              \
		int __ret = retval;                                                                     \
		if (cgroup_bpf_enabled(CGROUP_GETSOCKOPT))                                              \
			__ret = __cgroup_bpf_run_filter_getsockopt(sock, level, optname, optval, optlen, \
								   max_optlen, retval);                 \
		__ret;                                                                                  \
	})

#define BPF_CGROUP_RUN_SK_PROG(sk, atype)                        \
	({                                                       \
		int __ret = 0;                                   \
		if (cgroup_bpf_enabled(atype))                   \
			__ret = __cgroup_bpf_run_filter_sk(sk, atype); \
		__ret;                                           \
	})

/* A bind's programs run with the socket locked; one that returns 3 lets
 * the bind skip its check of the privileged-port capability. */
#define BPF_CGROUP_RUN_PROG_INET_BIND_LOCK(sk, uaddr, uaddrlen, atype, bind_flags)                        \
	({                                                                                               \
		u32 __flags = 0;                                                                         \
		int __ret = 0;                                                                           \
		if (cgroup_bpf_enabled(atype)) {                                                         \
			lock_sock(sk);                                                                   \
			__ret = __cgroup_bpf_run_filter_sock_addr(sk, uaddr, uaddrlen, atype, nullptr, &__flags); \
			release_sock(sk);                                                                \
			if (__flags & BPF_RET_BIND_NO_CAP_NET_BIND_SERVICE)                              \
				*(bind_flags) |= BIND_NO_CAP_NET_BIND_SERVICE;                           \
		}                                                                                        \
		__ret;                                                                                   \
	})

#define BPF_CGROUP_RUN_SA_PROG(sk, uaddr, uaddrlen, atype)                                               \
	({                                                                                               \
		int __ret = 0;                                                                           \
		if (cgroup_bpf_enabled(atype))                                                           \
			__ret = __cgroup_bpf_run_filter_sock_addr(sk, uaddr, uaddrlen, atype, nullptr, nullptr); \
		__ret;                                                                                   \
	})
