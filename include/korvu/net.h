/* The file-facing socket and the family registry.
 *
 * A socket lives in sockfs together with its inode (socket_alloc); the file
 * of a socket is a socket file exactly when its operations are
 * socket_file_ops, and its private_data is then the socket. A family
 * registers a net_proto_family whose create routine installs the family's
 * proto_ops and the protocol socket (sock) behind the socket.
 */
#pragma once

#include <korvu/fs.h>
#include <korvu/poll.h>
#include <korvu/rcupdate.h>
#include <korvu/socket.h>
#include <korvu/sockptr.h>
#include <korvu/wait.h>

/* Connects file descriptors to protocol families through two objects: a socket, which the file
   side sees, and a sock, which holds the protocol's side. Calls reach a family through the
   proto_ops table in socket::ops, so code here needs no knowledge of the protocol. A
   net_proto_family must be registered under its number before sockets of that family can be
   created, since its create routine is what fills in ops and sk. Kernel code has its own entry
   points beside the file operations, working on a socket pointer instead of a descriptor. */
struct poll_table_struct;
struct pipe_inode_info;
struct inode;
struct file;
struct net;
struct module;
struct seq_file;
struct vm_area_struct;
struct sk_buff;
struct sock;
struct kvec;
struct fasync_struct;
struct ifreq;
struct read_descriptor_t;

/* Bounds the family numbers: pf_family_names has this many entries, so a number used as an index
   must lie in 0 to NPROTO - 1. */
#define NPROTO AF_MAX

typedef enum {
	/* Zero on purpose, so that a zero-filled socket reads as free. */
	SS_FREE = 0,
	SS_UNCONNECTED,
	SS_CONNECTING,
	SS_CONNECTED,
	SS_DISCONNECTING
} socket_state;

#define SOCK_MAX (SOCK_PACKET + 1)
/* The type argument of a socket call also carries flags above its low four bits. For example,
   0x801 masked with 0xf leaves type 1, and the rest, 0x800, is a flag. Mask before comparing with
   SOCK_MAX. */
#define SOCK_TYPE_MASK 0xf

/* Bits of socket::flags. */
#define SOCK_NOSPACE 2
/* These are bit positions for test_bit and its relatives, not masks: 3 stands for the value 1 << 3
   = 8. */
#define SOCK_PASSCRED 3
#define SOCK_PASSSEC 4
#define SOCK_SUPPORT_ZC 5
#define SOCK_CUSTOM_SOCKOPT 6
#define SOCK_PASSPIDFD 7

/* Bits of socket_wq::flags. */
#define SOCKWQ_ASYNC_NOSPACE 0
#define SOCKWQ_ASYNC_WAITDATA 1

/* How sock_wake_async notifies. */
enum {
	SOCK_WAKE_IO,
	SOCK_WAKE_WAITD,
	SOCK_WAKE_SPACE,
	SOCK_WAKE_URG,
};

/* Sleepers wait on wait, while files that asked for signals hang on fasync_list. Both live here
   with the async flags, which is why sock_wake_async can work from this record without the socket. */
struct socket_wq {
	wait_queue_head_t wait;
	struct fasync_struct *fasync_list;
	unsigned long flags;
	struct rcu_head rcu;
};

struct socket {
	socket_state state;
	short type;
	unsigned long flags;
	struct file *file;
	struct sock *sk;
	const struct proto_ops *ops;
	/* Held by value, so the wait queue lives exactly as long as the socket, and nobody may still
	   be queued on it when the socket's memory goes. */
	struct socket_wq wq;
};

/* What accept passes down to the family. */
struct proto_accept_arg {
	int flags;
	int err;
	int is_empty;
	bool kern;
};

/* The state of an actor-driven read: the bytes handed to the actor so
 * far, the bytes still wanted (0 stops the reader after the current
 * buffer), the actor's own data, and an error it reports. */
struct read_descriptor_t {
	size_t written;
	size_t count;
	/* Both members share one pointer's storage. The actor must read the member its caller set,
	   because nothing records which one that was. */
	union {
		char __user *buf;
		void *data;
	} arg;
	int error;
};
/* Lets the type be named with or without the struct keyword; both spellings are the same type. */
typedef struct read_descriptor_t read_descriptor_t;
typedef int (*sk_read_actor_t)(struct read_descriptor_t *, struct sk_buff *, unsigned int, size_t);
typedef int (*skb_read_actor_t)(struct sock *, struct sk_buff *);

struct proto_ops {
	int family;
	struct module *owner;
	int (*release)(struct socket *sock);
	int (*bind)(struct socket *sock, struct sockaddr *myaddr, int sockaddr_len);
	int (*connect)(struct socket *sock, struct sockaddr *vaddr, int sockaddr_len, int flags);
	int (*socketpair)(struct socket *sock1, struct socket *sock2);
	int (*accept)(struct socket *sock, struct socket *newsock, struct proto_accept_arg *arg);
	int (*getname)(struct socket *sock, struct sockaddr *addr, int peer);
	__poll_t (*poll)(struct file *file, struct socket *sock, struct poll_table_struct *wait);
	int (*ioctl)(struct socket *sock, unsigned int cmd, unsigned long arg);
	int (*compat_ioctl)(struct socket *sock, unsigned int cmd, unsigned long arg);
	/* The two flags pick one of four layouts for the user's buffer: microseconds or nanoseconds,
	   each with 32-bit or 64-bit time fields. */
	int (*gettstamp)(struct socket *sock, void __user *userstamp, bool timeval, bool time32);
	int (*listen)(struct socket *sock, int len);
	int (*shutdown)(struct socket *sock, int flags);
	/* A sockptr_t can hold a user or a kernel address, so one routine serves both system calls and
	   kernel callers. getsockopt below takes plain user pointers instead. */
	int (*setsockopt)(struct socket *sock, int level, int optname, sockptr_t optval, unsigned int optlen);
	int (*getsockopt)(struct socket *sock, int level, int optname, char __user *optval, int __user *optlen);
	void (*show_fdinfo)(struct seq_file *m, struct socket *sock);
	int (*sendmsg)(struct socket *sock, struct msghdr *m, size_t total_len);
	int (*recvmsg)(struct socket *sock, struct msghdr *m, size_t total_len, int flags);
	int (*mmap)(struct file *file, struct socket *sock, struct vm_area_struct *vma);
	ssize_t (*splice_read)(struct socket *sock, loff_t *ppos, struct pipe_inode_info *pipe, size_t len,
			       unsigned int flags);
	void (*splice_eof)(struct socket *sock);
	int (*set_peek_off)(struct sock *sk, int val);
	int (*peek_len)(struct socket *sock);
	int (*read_sock)(struct sock *sk, struct read_descriptor_t *desc, sk_read_actor_t recv_actor);
	/* Unlike read_sock, this passes no descriptor, offset or length: the actor gets the whole
	   buffer and has to keep its own progress elsewhere. */
	int (*read_skb)(struct sock *sk, skb_read_actor_t recv_actor);
	/* Takes the protocol's sock, not the socket, as do the other operations that work below the
	   file layer, such as read_sock and set_rcvlowat. */
	int (*sendmsg_locked)(struct sock *sk, struct msghdr *msg, size_t size);
	int (*set_rcvlowat)(struct sock *sk, int val);
};

struct net_proto_family {
	int family;
	int (*create)(struct net *net, struct socket *sock, int protocol, int kern);
	struct module *owner;
};

/* A socket and its inode, one object of "sock_inode_cache". */
struct socket_alloc {
	struct socket socket;
	struct inode vfs_inode;
};

/* Valid only for an inode embedded in a socket_alloc. The conversion is pure pointer arithmetic
   with no check, so an inode of another filesystem, or null, yields a meaningless pointer rather
   than an error. */
static inline struct socket *SOCKET_I(struct inode *inode)
{
	/* Subtracts the member's offset: were vfs_inode at offset 0x80, an inode at 0x1080 would give
	   the record at 0x1000. */
	struct socket_alloc *a = container_of(inode, struct socket_alloc, vfs_inode);

	/* The record lies before the inode the pointer came from; hide that
	 * from the compiler's object-bounds checks. */
	asm("" : "+r"(a));
	return &a->socket;
}
/* The reverse of SOCKET_I, with the same condition: a socket that is not part of a socket_alloc,
   such as one on the stack, has no inode behind it. */
static inline struct inode *SOCK_INODE(struct socket *socket)
{
	return &container_of(socket, struct socket_alloc, socket)->vfs_inode;
}

#define SOCKFS_MAGIC 0x534F434B

struct ratelimit_state;

/* The bridge and VLAN modules' ioctl hooks. */
typedef int (*br_ioctl_hook_t)(struct net *net, unsigned int cmd, void __user *uarg);
/* Gets no command number, unlike the bridge hook, so the handler has only the argument to tell
   requests apart. */
typedef int (*vlan_ioctl_hook_t)(struct net *net, void __user *arg);

extern "C" {
extern const struct file_operations socket_file_ops;
extern const char *const pf_family_names[NPROTO];

/* The shared rate limit of networking messages. */
int net_ratelimit(void);
extern struct ratelimit_state net_ratelimit_state;

/* Socket objects and files. */
struct socket *sock_alloc(void);
struct file *sock_alloc_file(struct socket *sock, int flags, const char *dname);
struct socket *sock_from_file(struct file *file);
/* The return value is only a pointer, so the reason for a failure comes back through err. */
struct socket *sockfd_lookup(int fd, int *err);
void sock_release(struct socket *sock);
int sock_wake_async(struct socket_wq *wq, int how, int band);
int sock_register(const struct net_proto_family *fam);
void sock_unregister(int family);
bool sock_is_registered(int family);
/* The general form, where the caller names both the namespace and whether the socket is the
   kernel's own. sock_create takes neither, and sock_create_kern takes the namespace only. The
   socket comes back through res because the return value is the status. */
int __sock_create(struct net *net, int family, int type, int protocol, struct socket **res, int kern);
int sock_create(int family, int type, int protocol, struct socket **res);
int sock_create_kern(struct net *net, int family, int type, int protocol, struct socket **res);
int sock_create_lite(int family, int type, int protocol, struct socket **res);
int update_socket_protocol(int family, int type, int protocol);
int sock_init(void);

/* The file operations of socket files that other parts implement. */
ssize_t sock_read_iter(struct kiocb *iocb, struct iov_iter *to);
ssize_t sock_write_iter(struct kiocb *iocb, struct iov_iter *from);
long sock_ioctl(struct file *file, unsigned int cmd, unsigned long arg);
long compat_sock_ioctl(struct file *file, unsigned int cmd, unsigned long arg);
void socket_seq_show(struct seq_file *seq);

/* Messages. */
int sock_sendmsg(struct socket *sock, struct msghdr *msg);
/* Takes no length, although proto_ops::recvmsg wants one: the size has to come from the message's
   own iterator, which must be set up first. kernel_recvmsg takes a kvec array and a length
   instead. */
int sock_recvmsg(struct socket *sock, struct msghdr *msg, int flags);
int kernel_sendmsg(struct socket *sock, struct msghdr *msg, struct kvec *vec, size_t num, size_t len);
int kernel_sendmsg_locked(struct sock *sk, struct msghdr *msg, struct kvec *vec, size_t num, size_t len);
int kernel_recvmsg(struct socket *sock, struct msghdr *msg, struct kvec *vec, size_t num, size_t len, int flags);
void __sock_recv_cmsgs(struct msghdr *msg, struct sock *sk, struct sk_buff *skb);
void __sock_recv_timestamp(struct msghdr *msg, struct sock *sk, struct sk_buff *skb);
void __sock_tx_timestamp(u32 tsflags, __u8 *tx_flags);

/* Kernel-internal calls. */
int kernel_bind(struct socket *sock, struct sockaddr *addr, int addrlen);
int kernel_listen(struct socket *sock, int backlog);
/* Hands back a new socket through newsock, whereas proto_ops::accept fills in one that already
   exists. */
int kernel_accept(struct socket *sock, struct socket **newsock, int flags);
int kernel_connect(struct socket *sock, struct sockaddr *addr, int addrlen, int flags);
/* No buffer size is passed, so addr must have room for the longest address the family can write; a
   sockaddr_storage is large enough, a bare sockaddr is not. This and kernel_getpeername are the
   two sides that proto_ops::getname tells apart by its peer argument. */
int kernel_getsockname(struct socket *sock, struct sockaddr *addr);
int kernel_getpeername(struct socket *sock, struct sockaddr *addr);
int kernel_sock_shutdown(struct socket *sock, int how);
u32 kernel_sock_ip_overhead(struct sock *sk);
/* The length is signed here but unsigned in proto_ops::setsockopt. A negative one has to be
   refused before it is passed on, as -1 would arrive as 4294967295. */
int do_sock_setsockopt(struct socket *sock, bool compat, int level, int optname, sockptr_t optval, int optlen);
int do_sock_getsockopt(struct socket *sock, bool compat, int level, int optname, sockptr_t optval,
		       sockptr_t optlen);
struct file *do_accept(struct file *file, struct proto_accept_arg *arg, struct sockaddr __user *upeer_sockaddr,
		       int __user *upeer_addrlen, int flags);

/* Ioctls. */
long sock_do_ioctl(struct net *net, struct socket *sock, unsigned int cmd, unsigned long arg);
int br_ioctl_call(struct net *net, unsigned int cmd, void __user *uarg);
void brioctl_set(br_ioctl_hook_t hook);
void vlan_ioctl_set(vlan_ioctl_hook_t hook);
/* The request's data pointer comes back separately through ifrdata, so that it can be kept as a
   user address apart from the kernel copy in ifr. */
int get_user_ifreq(struct ifreq *ifr, void __user **ifrdata, void __user *arg);
int put_user_ifreq(struct ifreq *ifr, void __user *arg);

/* Default operations for families without them. */
int sock_no_bind(struct socket *sock, struct sockaddr *saddr, int len);
int sock_no_connect(struct socket *sock, struct sockaddr *saddr, int len, int flags);
int sock_no_socketpair(struct socket *sock1, struct socket *sock2);
int sock_no_accept(struct socket *sock, struct socket *newsock, struct proto_accept_arg *arg);
int sock_no_getname(struct socket *sock, struct sockaddr *saddr, int peer);
int sock_no_ioctl(struct socket *sock, unsigned int cmd, unsigned long arg);
int sock_no_listen(struct socket *sock, int backlog);
int sock_no_shutdown(struct socket *sock, int how);
int sock_no_sendmsg(struct socket *sock, struct msghdr *m, size_t len);
int sock_no_sendmsg_locked(struct sock *sk, struct msghdr *msg, size_t len);
int sock_no_recvmsg(struct socket *sock, struct msghdr *m, size_t len, int flags);
int sock_no_mmap(struct file *file, struct socket *sock, struct vm_area_struct *vma);
}

