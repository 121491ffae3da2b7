/* Local (Unix-domain) sockets.
 *
 * A unix_sock begins with its sock. Every socket of a namespace sits in
 * one bucket of the namespace table (unbound and path-bound sockets in
 * 0-255, abstract ones in 256-511); path-bound sockets are also in the
 * global path table by inode. Locks, outermost first: bindlock, the
 * bucket locks (two in index order), the state lock of one socket (two
 * in address order), a receive queue's lock; iolock serialises readers.
 */
#pragma once

#include <korvu/atomic.h>
#include <korvu/mutex.h>
#include <korvu/net.h>
#include <korvu/path.h>
#include <korvu/refcount.h>
#include <korvu/scm.h>
#include <korvu/sock.h>
#include <korvu/spinlock.h>
#include <korvu/wait.h>
#include <uapi/korvu/un.h>

struct unix_vertex;
struct unix_edge;

struct unix_address {
	refcount_t refcnt;
	int len;
	struct sockaddr_un name[];
};

/* The control block of every buffer queued to a local socket. */
struct unix_skb_parms {
	struct pid *pid;
	kuid_t uid;
	kgid_t gid;
	struct scm_fp_list *fp;
	u32 secid;
	u32 consumed;
};

struct scm_stat {
	atomic_t nr_fds;
	unsigned long nr_unix_fds;
};

#define UNIXCB(skb) (*(struct unix_skb_parms *)&((skb)->cb))

struct unix_sock {
	struct sock sk;
	struct unix_address *addr;
	struct path path;
	struct mutex iolock, bindlock;
	struct sock *peer;
	struct sock *listener;
	struct unix_vertex *vertex;
	spinlock_t lock;
	struct socket_wq peer_wq;
#define peer_wait peer_wq.wait
	wait_queue_entry_t peer_wake;
	struct scm_stat scm_stat;
	struct sk_buff *oob_skb;
};

/* The collector's view of a socket with descriptors in flight. */
struct unix_vertex {
	struct list_head edges;
	struct list_head entry;
	struct list_head scc_entry;
	unsigned long out_degree;
	unsigned long index;
	unsigned long scc_index;
};

struct unix_edge {
	struct unix_sock *predecessor;
	struct unix_sock *successor;
	struct list_head vertex_entry;
	struct list_head stack_entry;
};

static inline struct unix_sock *unix_sk(const struct sock *sk) { return (struct unix_sock *)sk; }
#define unix_peer(sk) (unix_sk(sk)->peer)

#define unix_state_lock(s) spin_lock(&unix_sk(s)->lock)
#define unix_state_unlock(s) spin_unlock(&unix_sk(s)->lock)
#define unix_state_lock_nested(s, sub) spin_lock_nested(&unix_sk(s)->lock, sub)

static inline unsigned int unix_skb_len(const struct sk_buff *skb) { return skb->len - UNIXCB(skb).consumed; }

/* A socket that asks for credentials or process descriptors of its
 * senders, or passes its own. */
static inline bool unix_wants_creds(const struct socket *sock)
{
	return test_bit(SOCK_PASSCRED, &sock->flags) || test_bit(SOCK_PASSPIDFD, &sock->flags);
}

extern "C" {
extern atomic_long_t unix_nr_socks_count;
extern unsigned int unix_tot_inflight;
extern struct proto unix_dgram_proto;
extern struct proto unix_stream_proto;
extern const struct proto_ops unix_stream_ops;
extern const struct proto_ops unix_dgram_ops;
extern const struct proto_ops unix_seqpacket_ops;
extern const struct seq_operations unix_seq_ops;

/* The table, creation and addresses. */
struct sock *unix_peer_get(struct sock *sk);
long unix_inq_len(struct sock *sk);
long unix_outq_len(struct sock *sk);
int unix_autobind(struct sock *sk);
struct sock *unix_find_other(struct net *net, struct sockaddr_un *sunaddr, int addr_len, int type);
int unix_validate_addr(struct sockaddr_un *sunaddr, int addr_len);
void unix_copy_addr(struct msghdr *msg, struct sock *sk);
struct sock *unix_create1(struct net *net, struct socket *sock, int kern, int type);
void unix_release_sock(struct sock *sk, int embrion);
long unix_wait_for_peer(struct sock *other, long timeo);
void unix_dgram_disconnected(struct sock *sk, struct sock *other);
void unix_state_double_lock(struct sock *sk1, struct sock *sk2);
void unix_state_double_unlock(struct sock *sk1, struct sock *sk2);
bool unix_may_send(struct sock *sk, struct sock *osk);
bool unix_recvq_full_lockless(const struct sock *sk);
bool unix_writable(const struct sock *sk, unsigned char state);
void unix_write_space(struct sock *sk);
void init_peercred(struct sock *sk);

/* Transfer. */
int unix_stream_sendmsg(struct socket *sock, struct msghdr *msg, size_t len);
int unix_stream_recvmsg(struct socket *sock, struct msghdr *msg, size_t size, int flags);
int __unix_stream_recvmsg(struct sock *sk, struct msghdr *msg, size_t size, int flags);
ssize_t unix_stream_splice_read(struct socket *sock, loff_t *ppos, struct pipe_inode_info *pipe, size_t size,
				unsigned int flags);
__poll_t unix_poll(struct file *file, struct socket *sock, poll_table *wait);
int unix_stream_read_skb(struct sock *sk, skb_read_actor_t recv_actor);
int unix_dgram_sendmsg(struct socket *sock, struct msghdr *msg, size_t len);
int unix_seqpacket_sendmsg(struct socket *sock, struct msghdr *msg, size_t len);
int unix_dgram_recvmsg(struct socket *sock, struct msghdr *msg, size_t size, int flags);
int unix_seqpacket_recvmsg(struct socket *sock, struct msghdr *msg, size_t size, int flags);
int __unix_dgram_recvmsg(struct sock *sk, struct msghdr *msg, size_t size, int flags);
__poll_t unix_dgram_poll(struct file *file, struct socket *sock, poll_table *wait);
int unix_dgram_peer_wake_me(struct sock *sk, struct sock *other);
void unix_dgram_peer_wake_disconnect(struct sock *sk, struct sock *other);
void unix_dgram_peer_wake_disconnect_wakeup(struct sock *sk, struct sock *other);
int unix_dgram_peer_wake_relay(wait_queue_entry_t *q, unsigned int mode, int flags, void *key);
int unix_read_skb(struct sock *sk, skb_read_actor_t recv_actor);

/* Credentials and files. */
int unix_scm_to_skb(struct scm_cookie *scm, struct sk_buff *skb, bool send_fds);
void maybe_add_creds(struct sk_buff *skb, const struct sock *sk, const struct sock *other);
void unix_wfree(struct sk_buff *skb);
void unix_destruct_scm(struct sk_buff *skb);
void unix_detach_fds(struct scm_cookie *scm, struct sk_buff *skb);
void unix_peek_fds(struct scm_cookie *scm, struct sk_buff *skb);
bool unix_skb_scm_eq(struct sk_buff *skb, struct scm_cookie *scm);
void scm_stat_add(struct sock *sk, struct sk_buff *skb);
void scm_stat_del(struct sock *sk, struct sk_buff *skb);
void scm_recv_unix(struct socket *sock, struct msghdr *msg, struct scm_cookie *scm, int flags);
bool unix_passcred_enabled(const struct socket *sock, const struct sock *other);
void unix_show_fdinfo(struct seq_file *m, struct socket *sock);

/* The collector. */
int unix_prepare_fpl(struct scm_fp_list *fpl);
void unix_destroy_fpl(struct scm_fp_list *fpl);
void unix_peek_fpl(struct scm_fp_list *fpl);
void unix_add_edges(struct scm_fp_list *fpl, struct unix_sock *receiver);
void unix_del_edges(struct scm_fp_list *fpl);
void unix_update_edges(struct unix_sock *receiver);
void unix_gc(void);
void wait_for_unix_gc(struct scm_fp_list *fpl);

/* Per namespace: the proc file and the sysctl table. */
int unix_sysctl_register(struct net *net);
void unix_sysctl_unregister(struct net *net);
}

/* A socket that passes credentials needs a name for its receivers to see:
 * an unbound one gets an automatic name first. */
static inline int unix_autobind_for_creds(struct socket *sock)
{
	if (!unix_wants_creds(sock) || READ_ONCE(unix_sk(sock->sk)->addr))
		return 0;
	return unix_autobind(sock->sk);
}
