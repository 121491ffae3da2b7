/* Protocol sockets.
 *
 * Every protocol socket is one sock, which begins with the sock_common head
 * it shares with request and time-wait sockets and which each protocol
 * embeds at the start of its own record. A transport describes itself with
 * one proto: operations plus the parameters of its memory accounting.
 *
 * Two counts keep a socket: skc_refcnt counts users (tables, timers,
 * lookups) and its last drop calls sk_free; sk_wmem_alloc counts transmit
 * memory in flight plus one unit of the socket's own, and the record is
 * destroyed only when both reached zero.
 *
 * Locking: sk_lock is a two-level owner lock. A task owns the socket
 * (owned = 1) for as long as a system call works on it while the receive
 * path, which only takes sk_lock.slock with soft interrupts off, parks
 * what arrives meanwhile on the backlog; release_sock replays it. A packet
 * queue's own lock nests inside slock. sk_callback_lock guards sk_socket,
 * sk_wq and sk_user_data against the wake-up callbacks.
 */
#pragma once

#include <korvu/atomic.h>
#include <korvu/bitops.h>
#include <korvu/busy_poll.h>
#include <korvu/dst.h>
#include <korvu/jump_label.h>
#include <korvu/kernel.h>
#include <korvu/list.h>
#include <korvu/list_nulls.h>
#include <korvu/mutex.h>
#include <korvu/net.h>
#include <korvu/net_namespace.h>
#include <korvu/netdevice.h>
#include <korvu/irqflags.h>
#include <korvu/percpu.h>
#include <korvu/percpu_counter.h>
#include <korvu/poll.h>
#include <korvu/rcupdate.h>
#include <korvu/refcount.h>
#include <korvu/rwlock.h>
#include <korvu/skbuff.h>
#include <korvu/slab.h>
#include <korvu/spinlock.h>
#include <korvu/timer.h>
#include <korvu/uidgid.h>
#include <korvu/wait.h>
#include <korvu/xarray.h>

struct proto;
struct cred;
struct pid;
struct dst_entry;
struct sk_filter;
struct sock_reuseport;
struct request_sock_ops;
struct timewait_sock_ops;
struct inet_hashinfo;
struct mem_cgroup;
struct cgroup;
struct sk_psock;
struct sockcm_cookie;
struct xfrm_policy;
struct bpf_local_storage;

/* Connection states, in TCP's numbering, which every family uses. */
enum {
	/* Numbering starts at 1, so bit 0 of a TCPF_STATE mask stays unused and no valid state reads
	   as zero. TCP_LISTEN comes out as 10 and TCP_MAX_STATES as 14. Inserting a state in the
	   middle would renumber the ones after it and break the match with TCP's own numbers. */
	TCP_ESTABLISHED = 1,
	TCP_SYN_SENT,
	TCP_SYN_RECV,
	TCP_FIN_WAIT1,
	TCP_FIN_WAIT2,
	TCP_TIME_WAIT,
	TCP_CLOSE,
	TCP_CLOSE_WAIT,
	TCP_LAST_ACK,
	TCP_LISTEN,
	TCP_CLOSING,
	TCP_NEW_SYN_RECV,
	TCP_BOUND_INACTIVE,
	TCP_MAX_STATES
};
/* Turns a state into a one-bit mask, so that membership in a set of states is one AND instead of a
   chain of comparisons: TCPF_STATE(TCP_LISTEN) is 1 << 10 = 1024. */
#define TCPF_STATE(s) (1 << (s))

/* sk_shutdown bits. */
#define RCV_SHUTDOWN 1
/* Together with RCV_SHUTDOWN these are the shutdown(2) arguments 0, 1 and 2 plus one: reading
   gives 1, writing gives 2, and both give 3, the full mask. */
#define SEND_SHUTDOWN 2
#define SHUTDOWN_MASK 3

/* sk_userlocks bits. */
#define SOCK_SNDBUF_LOCK 1
#define SOCK_RCVBUF_LOCK 2
/* Covers just the two buffer-size locks. The address and port locks share the same byte, so code
   clearing one group must leave the other group's bits alone. */
#define SOCK_BUF_LOCK_MASK (SOCK_SNDBUF_LOCK | SOCK_RCVBUF_LOCK)
#define SOCK_BINDADDR_LOCK 4
#define SOCK_BINDPORT_LOCK 8

/* Smallest buffers, and the overhead of a packet record. */
#define SOCK_MIN_SNDBUF 4608
#define SOCK_MIN_RCVBUF 2304
#define SK_WMEM_MAX 212992
#define SK_RMEM_MAX 212992
/* Unit of the protocol-wide memory charge. It must stay a power of two equal to 1 <<
   SK_MEM_QUANTUM_SHIFT, because sk_mem_pages rounds up with this value and divides with the shift. */
#define SK_MEM_QUANTUM 4096
#define SK_MEM_QUANTUM_SHIFT 12
/* Direction argument of __sk_mem_schedule: sk_wmem_schedule passes the send kind and
   sk_rmem_schedule the receive kind. */
#define SK_MEM_SEND 0
#define SK_MEM_RECV 1
#define SOCK_SKB_OVERHEAD 576
/* Minus one second in nanoseconds. Zero is not used because it is what a packet without a stamp
   carries in sock_recv_timestamp. */
#define SK_DEFAULT_STAMP (-1L * 1000000000L)
/* The largest positive long, meaning a wait without limit. sock_intr_errno compares with exactly
   this value to tell an endless wait from a timed one. */
#define MAX_SCHEDULE_TIMEOUT_SOCK ((long)(~0UL >> 1))

/* Bit numbers for sk_flags, not masks: use them through sock_flag, sock_set_flag and
   sock_reset_flag, or shift them first as SK_FLAGS_TIMESTAMP does. All of them must fit in one
   unsigned long, so on a 32-bit machine the last usable number is 31. */
enum sock_flags {
	SOCK_DEAD,
	SOCK_DONE,
	SOCK_URGINLINE,
	SOCK_KEEPOPEN,
	SOCK_LINGER,
	SOCK_DESTROY,
	SOCK_BROADCAST,
	SOCK_TIMESTAMP,
	SOCK_ZAPPED,
	SOCK_USE_WRITE_QUEUE,
	SOCK_DBG,
	SOCK_RCVTSTAMP,
	SOCK_RCVTSTAMPNS,
	SOCK_LOCALROUTE,
	SOCK_MEMALLOC,
	SOCK_TIMESTAMPING_RX_SOFTWARE,
	SOCK_FASYNC,
	SOCK_RXQ_OVFL,
	SOCK_ZEROCOPY,
	SOCK_WIFI_STATUS,
	SOCK_NOFCS,
	SOCK_FILTER_LOCKED,
	SOCK_SELECT_ERR_QUEUE,
	SOCK_RCU_FREE,
	SOCK_TXTIME,
	SOCK_XDP,
	SOCK_TSTAMP_NEW,
	SOCK_RCVMARK,
};

enum sk_pacing {
	SK_PACING_NONE = 0,
	SK_PACING_NEEDED = 1,
	SK_PACING_FQ = 2,
};

/* The head has to stay first in every kind of socket, because a table lookup can return a request
   or time-wait socket through a struct sock pointer. Until sk_fullsock says yes, only the fields
   of this head may be touched, and its unions must be read according to the kind of socket. */
struct sock_common {
	union {
		/* Overlays both IPv4 addresses so that a lookup can compare the pair with a single 64-bit
		   load. The order of the two members below is therefore part of the comparison value and
		   differs in effect between big and little endian. */
		__u64 skc_addrpair;
		struct {
			__be32 skc_daddr;
			__be32 skc_rcv_saddr;
		};
	};
	union {
		unsigned int skc_hash;
		__u16 skc_u16hashes[2];
	};
	union {
		/* The same device for the ports. Note the mixed byte order: skc_dport is in network order
		   while skc_num is in host order, so a value to compare with must be built the same way. */
		__u32 skc_portpair;
		struct {
			__be16 skc_dport;
			__u16 skc_num;
		};
	};
	unsigned short skc_family;
	/* Volatile because the state is also read without the socket lock; every access is a real
	   load, but two reads in a row may still see different states. */
	volatile unsigned char skc_state;
	unsigned char skc_reuse : 4;
	unsigned char skc_reuseport : 1;
	unsigned char skc_ipv6only : 1;
	unsigned char skc_net_refcnt : 1;
	int skc_bound_dev_if;
	/* The two nodes share storage, so a socket can be on one of these lists at a time, not on
	   both. */
	union {
		struct hlist_node skc_bind_node;
		struct hlist_node skc_portaddr_node;
	};
	struct proto *skc_prot;
	struct net *skc_net;
	u8 skc_v6_daddr[16];
	u8 skc_v6_rcv_saddr[16];
	atomic64_t skc_cookie;
	/* What this word holds depends on the kind of socket. On one that stores a listener or another
	   pointer here, sock_flag would test bits of an address, which is why the flag helpers are
	   meant for full sockets. */
	union {
		unsigned long skc_flags;
		struct sock *skc_listener;
		void *skc_tw_dr;
	};
	/* Zero-sized markers that take no space: from here to skc_dontcopy_end lie the table links,
	   the queue mappings and the reference count. These belong to one socket alone; copying them
	   into another would give it links into a table it was never added to and a count of someone
	   else's users. A new field's position relative to the markers decides whether it is copied. */
	int skc_dontcopy_begin[0];
	union {
		struct hlist_node skc_node;
		struct hlist_nulls_node skc_nulls_node;
	};
	/* 0xffff means that no queue is recorded; sk_tx_queue_clear and sk_rx_queue_clear store that
	   value. */
	unsigned short skc_tx_queue_mapping;
	unsigned short skc_rx_queue_mapping;
	union {
		int skc_incoming_cpu;
		u32 skc_rcv_wnd;
		u32 skc_tw_rcv_nxt;
	};
	/* Counts users only. Memory in flight is tracked apart in sk_wmem_alloc, so this can reach
	   zero while packets still point at the socket. */
	refcount_t skc_refcnt;
	int skc_dontcopy_end[0];
	union {
		u32 skc_rxhash;
		u32 skc_window_clamp;
		u32 skc_tw_snd_nxt;
	};
};

typedef struct {
	spinlock_t slock;
	/* Nonzero while a task owns the socket. It is the long-term half of the lock: the owner can
	   sleep with it set, which would be impossible while holding slock. */
	int owned;
	/* Where tasks wait for owned to clear. It is not the queue on which readers and writers wait
	   for data or space; that one is reached through sk_wq. */
	wait_queue_head_t wq;
} socket_lock_t;

struct page_frag {
	struct page *page;
	u32 offset;
	u32 size;
};

struct sock_cgroup_data {
	struct cgroup *cgroup;
	u32 classid;
	u16 prioidx;
};

/* Fields are grouped by direction and by whether they are read or written, so that the receive and
   transmit paths on different processors disturb each other's cache lines less. Put a new field in
   the group that matches its hottest use. */
struct sock {
	struct sock_common __sk_common;
#define sk_node __sk_common.skc_node
#define sk_nulls_node __sk_common.skc_nulls_node
#define sk_refcnt __sk_common.skc_refcnt
#define sk_tx_queue_mapping __sk_common.skc_tx_queue_mapping
#define sk_rx_queue_mapping __sk_common.skc_rx_queue_mapping
#define sk_dontcopy_begin __sk_common.skc_dontcopy_begin
#define sk_dontcopy_end __sk_common.skc_dontcopy_end
#define sk_hash __sk_common.skc_hash
#define sk_portpair __sk_common.skc_portpair
#define sk_num __sk_common.skc_num
#define sk_dport __sk_common.skc_dport
#define sk_addrpair __sk_common.skc_addrpair
#define sk_daddr __sk_common.skc_daddr
#define sk_rcv_saddr __sk_common.skc_rcv_saddr
#define sk_family __sk_common.skc_family
#define sk_state __sk_common.skc_state
#define sk_reuse __sk_common.skc_reuse
#define sk_reuseport __sk_common.skc_reuseport
#define sk_ipv6only __sk_common.skc_ipv6only
#define sk_net_refcnt __sk_common.skc_net_refcnt
#define sk_bound_dev_if __sk_common.skc_bound_dev_if
#define sk_bind_node __sk_common.skc_bind_node
#define sk_prot __sk_common.skc_prot
#define sk_net __sk_common.skc_net
#define sk_v6_daddr __sk_common.skc_v6_daddr
#define sk_v6_rcv_saddr __sk_common.skc_v6_rcv_saddr
#define sk_cookie __sk_common.skc_cookie
#define sk_incoming_cpu __sk_common.skc_incoming_cpu
#define sk_flags __sk_common.skc_flags
#define sk_rxhash __sk_common.skc_rxhash
	/* Written on receive. */
	atomic_t sk_drops;
	/* Negative when no peek offset is in use; otherwise the byte position at which the next peek
	   starts. See sk_peek_offset. */
	__s32 sk_peek_off;
	struct sk_buff_head sk_error_queue;
	struct sk_buff_head sk_receive_queue;
	struct {
		/* Bytes of received packets charged to the socket, known elsewhere as sk_rmem_alloc. It
		   sits beside len because sk_rcvqueues_full adds the two for each arriving packet. */
		atomic_t rmem_alloc;
		int len;
		/* Singly linked through skb->next. The tail decides whether the list is empty (see
		   sk_add_backlog_tail), so whoever detaches the list must clear tail as well as head. */
		struct sk_buff *head;
		struct sk_buff *tail;
	} sk_backlog;
#define sk_rmem_alloc sk_backlog.rmem_alloc
	/* Read on receive. */
	struct dst_entry __rcu *sk_rx_dst;
	int sk_rx_dst_ifindex;
	u32 sk_rx_dst_cookie;
	unsigned int sk_ll_usec;
	unsigned int sk_napi_id;
	u16 sk_busy_poll_budget;
	u8 sk_prefer_busy_poll;
	u8 sk_userlocks;
	int sk_rcvbuf;
	struct sk_filter __rcu *sk_filter;
	/* One pointer with two views: sk_wq for readers that go through RCU, and sk_wq_raw for
	   sk_set_bit and sk_clear_bit, which dereference it directly. */
	union {
		struct socket_wq __rcu *sk_wq;
		struct socket_wq *sk_wq_raw;
	};
	void (*sk_data_ready)(struct sock *sk);
	/* How long a blocking receive waits; sock_rcvtimeo replaces it with 0 for a non-blocking call,
	   and MAX_SCHEDULE_TIMEOUT_SOCK means no limit. */
	long sk_rcvtimeo;
	int sk_rcvlowat;
	/* Read by both directions. */
	int sk_err;
	struct socket *sk_socket;
	struct mem_cgroup *sk_memcg;
	struct xfrm_policy __rcu *sk_policy[2];
	/* Written by both directions. */
	socket_lock_t sk_lock;
	/* Bytes the socket may keep charged even when idle. sk_mem_reclaim holds back the part of it
	   that is not in use. */
	u32 sk_reserved_mem;
	/* Bytes already charged to the protocol in whole quanta but not yet used by a packet.
	   sk_mem_charge takes from it and sk_mem_uncharge gives back, so most packets never touch the
	   shared counter. */
	int sk_forward_alloc;
	u32 sk_tsflags;
	/* Written on transmit. */
	int sk_write_pending;
	atomic_t sk_omem_alloc;
	int sk_sndbuf;
	/* Bytes sitting in the stream's send queue, changed through sk_wmem_queued_add. Unlike
	   sk_wmem_alloc it has no extra unit of its own, so an empty queue reads 0. */
	int sk_wmem_queued;
	/* Carries one unit for the socket itself, so an idle socket reads 1, not 0. sk_wmem_alloc_get
	   subtracts that unit; code reading the count directly must allow for it. */
	refcount_t sk_wmem_alloc;
	unsigned long sk_tsq_flags;
	/* The two members overlap, so the protocol decides which is valid and the other must not be
	   read. */
	union {
		struct sk_buff *sk_send_head;
		struct rb_root tcp_rtx_queue;
	};
	struct sk_buff_head sk_write_queue;
	u32 sk_dst_pending_confirm;
	u32 sk_pacing_status;
	struct page_frag sk_frag;
	struct timer_list sk_timer;
	unsigned long sk_pacing_rate;
	atomic_t sk_zckey;
	atomic_t sk_tskey;
	/* Read on transmit. */
	unsigned long sk_max_pacing_rate;
	long sk_sndtimeo;
	u32 sk_priority;
	u32 sk_mark;
	struct dst_entry __rcu *sk_dst_cache;
	netdev_features_t sk_route_caps;
	struct sk_buff *(*sk_validate_xmit_skb)(struct sock *sk, struct net_device *dev, struct sk_buff *skb);
	u16 sk_gso_type;
	u16 sk_gso_max_segs;
	unsigned int sk_gso_max_size;
	gfp_t sk_allocation;
	u32 sk_txhash;
	u8 sk_pacing_shift;
	bool sk_use_task_frag;
	/* Flags. */
	u8 sk_gso_disabled : 1;
	u8 sk_kern_sock : 1;
	u8 sk_no_check_tx : 1;
	u8 sk_no_check_rx : 1;
	u8 sk_shutdown;
	u16 sk_type;
	u16 sk_protocol;
	unsigned long sk_lingertime;
	struct proto *sk_prot_creator;
	rwlock_t sk_callback_lock;
	/* An error kept aside from sk_err: sock_error neither returns nor clears it. */
	int sk_err_soft;
	/* Connections waiting to be accepted. Changed by plain read and write in sk_acceptq_added and
	   sk_acceptq_removed, so the callers must serialize themselves. */
	u32 sk_ack_backlog;
	u32 sk_max_ack_backlog;
	kuid_t sk_uid;
	spinlock_t sk_peer_lock;
	int sk_bind_phc;
	struct pid *sk_peer_pid;
	const struct cred *sk_peer_cred;
	ktime_t sk_stamp;
	/* Lets a sleeping task notice a disconnect: sk_wait_event compares the value from before and
	   after its sleep. A plain state check could miss a disconnect followed by a quick reconnect. */
	int sk_disconnects;
	u8 sk_txrehash;
	u8 sk_clockid;
	u8 sk_txtime_deadline_mode : 1;
	u8 sk_txtime_report_errors : 1;
	u8 sk_txtime_unused : 6;
	/* Bit 0 can carry SK_USER_DATA_NOCOPY, so the stored pointer must be aligned to at least two
	   bytes and the bit must be masked off before the pointer is followed. */
	void *sk_user_data;
	void *sk_security;
	struct sock_cgroup_data sk_cgrp_data;
	/* Callbacks. */
	void (*sk_state_change)(struct sock *sk);
	void (*sk_write_space)(struct sock *sk);
	void (*sk_error_report)(struct sock *sk);
	int (*sk_backlog_rcv)(struct sock *sk, struct sk_buff *skb);
	void (*sk_destruct)(struct sock *sk);
	/* The rest. */
	struct sock_reuseport __rcu *sk_reuseport_cb;
	struct bpf_local_storage __rcu *sk_bpf_storage;
	struct rcu_head sk_rcu;
	struct xarray sk_user_frags;
};

/* sk_user_data with bit 0 set is not inherited by clones. */
#define SK_USER_DATA_NOCOPY 1UL

/* One record serves all sockets of a transport, reached through sk_prot. Some members may be null,
   and the helpers in this header test for that: without memory_allocated there is no memory
   accounting, without memory_pressure the protocol is never under pressure, and without
   sock_is_readable it has no data of its own. */
struct proto {
	void (*close)(struct sock *sk, long timeout);
	int (*pre_connect)(struct sock *sk, struct sockaddr *uaddr, int addr_len);
	int (*connect)(struct sock *sk, struct sockaddr *uaddr, int addr_len);
	int (*disconnect)(struct sock *sk, int flags);
	struct sock *(*accept)(struct sock *sk, struct proto_accept_arg *arg);
	int (*ioctl)(struct sock *sk, int cmd, int *karg);
	int (*init)(struct sock *sk);
	void (*destroy)(struct sock *sk);
	void (*shutdown)(struct sock *sk, int how);
	int (*setsockopt)(struct sock *sk, int level, int optname, sockptr_t optval, unsigned int optlen);
	int (*getsockopt)(struct sock *sk, int level, int optname, char __user *optval, int __user *option);
	void (*keepalive)(struct sock *sk, int valbool);
	int (*compat_ioctl)(struct sock *sk, unsigned int cmd, unsigned long arg);
	int (*sendmsg)(struct sock *sk, struct msghdr *msg, size_t len);
	int (*recvmsg)(struct sock *sk, struct msghdr *msg, size_t len, int flags, int *addr_len);
	void (*splice_eof)(struct socket *sock);
	int (*bind)(struct sock *sk, struct sockaddr *addr, int addr_len);
	int (*bind_add)(struct sock *sk, struct sockaddr *addr, int addr_len);
	int (*backlog_rcv)(struct sock *sk, struct sk_buff *skb);
	bool (*bpf_bypass_getsockopt)(int level, int optname);
	void (*release_cb)(struct sock *sk);
	int (*hash)(struct sock *sk);
	void (*unhash)(struct sock *sk);
	void (*rehash)(struct sock *sk);
	int (*get_port)(struct sock *sk, unsigned short snum);
	void (*put_port)(struct sock *sk);
	int (*psock_update_sk_prot)(struct sock *sk, struct sk_psock *psock, bool restore);
	unsigned int inuse_idx;
	int (*forward_alloc_get)(const struct sock *sk);
	bool (*stream_memory_free)(const struct sock *sk, int wake);
	bool (*sock_is_readable)(struct sock *sk);
	void (*enter_memory_pressure)(struct sock *sk);
	void (*leave_memory_pressure)(struct sock *sk);
	/* Shared page count of the whole protocol and at the same time the switch for accounting,
	   tested by sk_has_account. A protocol that sets it must also provide per_cpu_fw_alloc and
	   sysctl_mem, since the charge helpers use those without a test. */
	atomic_long_t *memory_allocated;
	/* Each processor's pages not yet folded into memory_allocated. It can be negative when a
	   processor has released more than it charged. */
	int __percpu *per_cpu_fw_alloc;
	struct percpu_counter *sockets_allocated;
	unsigned long *memory_pressure;
	/* Array of limits in pages, read by index through sk_prot_mem_limits and comparable with
	   sk_memory_allocated. */
	long *sysctl_mem;
	int *sysctl_wmem;
	int *sysctl_rmem;
	u32 sysctl_wmem_offset;
	u32 sysctl_rmem_offset;
	int max_header;
	bool no_autobind;
	struct kmem_cache *slab;
	unsigned int obj_size;
	unsigned int ipv6_pinfo_offset;
	slab_flags_t slab_flags;
	unsigned int useroffset;
	unsigned int usersize;
	unsigned int __percpu *orphan_count;
	struct request_sock_ops *rsk_prot;
	struct timewait_sock_ops *twsk_prot;
	/* Which table pointer is valid depends on the protocol that owns the record; generic code
	   cannot tell from the union itself. */
	union {
		struct inet_hashinfo *hashinfo;
		void *udp_table;
		void *raw_hash;
		void *smc_hash;
	} h;
	struct module *owner;
	char name[32];
	struct list_head node;
	int (*diag_destroy)(struct sock *sk, int err);
};

/* Control messages of level SOL_SOCKET a send may carry. */
struct sockcm_cookie {
	u64 transmit_time;
	u32 mark;
	u32 tsflags;
};

/* Starts a send with no transmit time and no mark, and with a single snapshot of the socket's
   timestamping flags. Control messages are then applied to this copy, so they affect one send and
   leave the socket's own settings unchanged. */
static inline void sockcm_init(struct sockcm_cookie *sockc, const struct sock *sk)
{
	*sockc = (struct sockcm_cookie){.transmit_time = 0, .mark = 0, .tsflags = READ_ONCE(sk->sk_tsflags)};
}

/* ---- inline helpers ---- */

static inline struct net *sock_net(const struct sock *sk) { return READ_ONCE(sk->sk_net); }
static inline void sock_net_set(struct sock *sk, struct net *net) { WRITE_ONCE(sk->sk_net, net); }

/* Reads one bit without any lock; the answer can be out of date as soon as it is returned unless
   the caller holds something that keeps the flag from changing. */
static inline bool sock_flag(const struct sock *sk, enum sock_flags flag)
{
	return test_bit(flag, &sk->sk_flags);
}
/* Atomic on the whole word, so setters of different flags do not lose each other's updates even
   without a common lock. */
static inline void sock_set_flag(struct sock *sk, enum sock_flags flag) { set_bit(flag, &sk->sk_flags); }
static inline void sock_reset_flag(struct sock *sk, enum sock_flags flag) { clear_bit(flag, &sk->sk_flags); }
static inline void sock_valbool_flag(struct sock *sk, enum sock_flags bit, int valbool)
{
	if (valbool)
		sock_set_flag(sk, bit);
	else
		sock_reset_flag(sk, bit);
}

/* The caller must already have a reference or be otherwise sure that the count is above zero:
   refcount_inc cannot bring back a socket whose count has dropped to zero. */
static inline void sock_hold(struct sock *sk) { refcount_inc(&sk->sk_refcnt); }
/* Drops a reference that is known not to be the last. It never frees; where the count might reach
   zero, sock_put is the one to call. */
static inline void __sock_put(struct sock *sk) { refcount_dec(&sk->sk_refcnt); }

/* Transmit bytes in flight without the socket's own unit: a count of 1 gives 0, and after a charge
   of 2000 bytes a count of 2001 gives 2000. */
static inline int sk_wmem_alloc_get(const struct sock *sk) { return refcount_read(&sk->sk_wmem_alloc) - 1; }
static inline int sk_rmem_alloc_get(const struct sock *sk) { return atomic_read(&sk->sk_backlog.rmem_alloc); }
static inline bool sk_has_allocations(const struct sock *sk) { return sk_wmem_alloc_get(sk) || sk_rmem_alloc_get(sk); }

/* False for time-wait and new-request sockets, which are smaller records that share only the
   common head. The mask is the complement of bits 6 and 12, so a state of 1 (established) gives 2,
   which is true, and a state of 6 gives 0. Check this before reading any field outside
   __sk_common. */
static inline bool sk_fullsock(const struct sock *sk)
{
	return (1 << sk->sk_state) & ~(TCPF_STATE(TCP_TIME_WAIT) | TCPF_STATE(TCP_NEW_SYN_RECV));
}

/* Meaningful to the receive path only while it holds slock; without it a task may take or give up
   ownership right after the test. */
static inline bool sock_owned_by_user(const struct sock *sk) { return sk->sk_lock.owned; }
static inline bool sock_owned_by_user_nocheck(const struct sock *sk) { return sk->sk_lock.owned; }
static inline bool sock_allow_reclassification(const struct sock *csk) { return !csk->sk_lock.owned; }

/* Can yield null once the socket has lost its wait queue; skwq_has_sleeper accepts that, sk_sleep
   does not. The caller must be inside an RCU read section or otherwise keep the queue alive. */
static inline struct socket_wq *sk_sleep_wq(struct sock *sk) { return rcu_dereference_raw(sk->sk_wq); }
/* Forms the address without a null test, so the caller must know that sk_wq is set, as it is for a
   task working through an open socket. */
static inline wait_queue_head_t *sk_sleep(struct sock *sk) { return &rcu_dereference_raw(sk->sk_wq)->wait; }

/* Whether anyone sleeps on the socket's wait queue; the barrier pairs with
 * the one a waiter issues after joining it. */
static inline bool skwq_has_sleeper(struct socket_wq *wq)
{
	/* The null test comes first because a wake-up can arrive after the socket was detached from
	   its wait queue. */
	return wq && wq_has_sleeper(&wq->wait);
}

/* Signals tasks that asked for asynchronous notice. The flag is tested before entering the RCU
   section, so sockets without such tasks pay for one bit test only. */
static inline void sk_wake_async(const struct sock *sk, int how, int band)
{
	if (sock_flag(sk, SOCK_FASYNC)) {
		rcu_read_lock();
		sock_wake_async(rcu_dereference(sk->sk_wq), how, band);
		rcu_read_unlock();
	}
}
/* For callers already inside an RCU read section, such as the wake-up callbacks; it takes none
   itself, and the dereference of sk_wq relies on theirs. */
static inline void sk_wake_async_rcu(const struct sock *sk, int how, int band)
{
	if (unlikely(sock_flag(sk, SOCK_FASYNC)))
		sock_wake_async(rcu_dereference(sk->sk_wq), how, band);
}

static inline long sock_rcvtimeo(const struct sock *sk, bool noblock) { return noblock ? 0 : READ_ONCE(sk->sk_rcvtimeo); }
static inline long sock_sndtimeo(const struct sock *sk, bool noblock) { return noblock ? 0 : READ_ONCE(sk->sk_sndtimeo); }
/* Number of bytes a receive must collect before it returns. With a low-water mark of 1 and a
   length of 100 it is 1; with waitall it is 100; a mark of 500 is cut to 100, since more than the
   buffer can never arrive. A result of 0 becomes 1, so that a zero length or mark does not count
   as already satisfied. */
static inline int sock_rcvlowat(const struct sock *sk, int waitall, int len)
{
	int v = waitall ? len : min_t(int, READ_ONCE(sk->sk_rcvlowat), len);
	return v ?: 1;
}
/* An endless wait can be restarted after a signal without changing its meaning. A timed one would
   begin again with the full timeout, so the caller gets -EINTR instead. */
static inline int sock_intr_errno(long timeo) { return timeo == MAX_SCHEDULE_TIMEOUT_SOCK ? -ERESTARTSYS : -EINTR; }

static inline int sock_error(struct sock *sk)
{
	int err;

	/* The cheap read comes first so that the usual case, no error, avoids an atomic write to a
	   shared cache line. */
	if (likely(!READ_ONCE(sk->sk_err)))
		return 0;
	/* Fetches and clears in one step, so that of several readers just one reports the error. If
	   another took it after the test above, this yields 0 and the function returns 0. sk_err holds
	   a positive number; the result is negated. */
	err = xchg(&sk->sk_err, 0);
	return -err;
}

static inline int sk_unused_reserved_mem(const struct sock *sk)
{
	int unused_mem;

	if (likely(!sk->sk_reserved_mem))
		return 0;
	/* What is left of the reservation after queued and received bytes: 8192 reserved with 3000
	   queued and 2000 received leaves 3192. With 6000 and 4000 the difference is negative and the
	   function returns 0. */
	unused_mem = sk->sk_reserved_mem - sk->sk_wmem_queued - atomic_read(&sk->sk_rmem_alloc);
	return unused_mem > 0 ? unused_mem : 0;
}
static inline bool sk_has_account(struct sock *sk) { return !!sk->sk_prot->memory_allocated; }
/* Rounds up to whole quanta: 0 gives 0, 1 and 4096 give 1, 4097 gives 2. */
static inline int sk_mem_pages(int amt) { return (amt + SK_MEM_QUANTUM - 1) >> SK_MEM_QUANTUM_SHIFT; }
/* The sum is a plain read and a separate store, so two writers would lose an update and must be
   excluded by the socket lock. WRITE_ONCE only serves readers that look without the lock. A
   negative val takes bytes away. */
static inline void sk_forward_alloc_add(struct sock *sk, int val)
{
	WRITE_ONCE(sk->sk_forward_alloc, sk->sk_forward_alloc + val);
}
static inline bool sk_under_memory_pressure(const struct sock *sk)
{
	return sk->sk_prot->memory_pressure && READ_ONCE(*sk->sk_prot->memory_pressure);
}

static inline void sk_tx_queue_clear(struct sock *sk) { WRITE_ONCE(sk->sk_tx_queue_mapping, 0xffff); }
static inline void sk_rx_queue_clear(struct sock *sk) { WRITE_ONCE(sk->sk_rx_queue_mapping, 0xffff); }

static inline bool sk_is_stream_unix(const struct sock *sk)
{
	return sk->sk_family == AF_UNIX && sk->sk_type == SOCK_STREAM;
}
/* Type and protocol are both needed: other protocols also offer stream sockets in these families.
   6 is TCP's IP protocol number. */
static inline bool sk_is_tcp(const struct sock *sk)
{
	return (sk->sk_family == AF_INET || sk->sk_family == AF_INET6) && sk->sk_type == SOCK_STREAM &&
	       sk->sk_protocol == 6;
}
/* The same test for datagrams; 17 is UDP's IP protocol number, and a datagram socket of another
   protocol fails it. */
static inline bool sk_is_udp(const struct sock *sk)
{
	return (sk->sk_family == AF_INET || sk->sk_family == AF_INET6) && sk->sk_type == SOCK_DGRAM &&
	       sk->sk_protocol == 17;
}
static inline bool sk_is_inet(const struct sock *sk)
{
	return sk->sk_family == AF_INET || sk->sk_family == AF_INET6;
}

/* The owner lock. */
extern "C" void lock_sock_nested(struct sock *sk, int subclass);
/* Takes ownership, not just the spinlock, so the caller may sleep afterwards. Must be paired with
   release_sock, which handles the packets parked meanwhile. Code that holds two sockets at once
   needs lock_sock_nested with another subclass, so that lock checking does not take it for a
   deadlock. */
static inline void lock_sock(struct sock *sk) { lock_sock_nested(sk, 0); }

/* Takes the short half of the lock only and does not disable soft interrupts, so they must be off
   already. Holding it does not mean that no task owns the socket: test sock_owned_by_user next,
   and if it is true, queue the packet on the backlog instead of processing it. */
static inline void bh_lock_sock(struct sock *sk) { spin_lock(&sk->sk_lock.slock); }
static inline void bh_unlock_sock(struct sock *sk) { spin_unlock(&sk->sk_lock.slock); }
static inline void bh_lock_sock_nested(struct sock *sk) { spin_lock(&sk->sk_lock.slock); }

static inline void sk_acceptq_removed(struct sock *sk) { WRITE_ONCE(sk->sk_ack_backlog, sk->sk_ack_backlog - 1); }
static inline void sk_acceptq_added(struct sock *sk) { WRITE_ONCE(sk->sk_ack_backlog, sk->sk_ack_backlog + 1); }
static inline bool sk_acceptq_is_full(const struct sock *sk)
{
	/* The comparison is strict, so a limit of 0 still lets one connection wait and a limit of 128
	   is full at 129. Read without the lock, hence only a momentary answer. */
	return READ_ONCE(sk->sk_ack_backlog) > READ_ONCE(sk->sk_max_ack_backlog);
}

/* Appends in constant time; the caller holds slock. The packet is only linked here: neither
   sk_backlog.len nor a limit is looked at, so checking for room, for instance with
   sk_rcvqueues_full, and keeping the length are up to the caller. */
static inline void sk_add_backlog_tail(struct sock *sk, struct sk_buff *skb)
{
	if (!sk->sk_backlog.tail)
		WRITE_ONCE(sk->sk_backlog.head, skb);
	else
		sk->sk_backlog.tail->next = skb;
	WRITE_ONCE(sk->sk_backlog.tail, skb);
	/* The packet may arrive with a leftover link from an earlier list; without this, replaying the
	   backlog would run on into foreign packets. */
	skb->next = nullptr;
}

/* Counts both parked and queued bytes, so a sender cannot exceed the limit by keeping the socket
   owned. The new packet's size is not included: with exactly limit bytes in use the answer is
   still false, and one more packet may go over. */
static inline bool sk_rcvqueues_full(const struct sock *sk, unsigned int limit)
{
	unsigned int qsize = sk->sk_backlog.len + atomic_read(&sk->sk_rmem_alloc);
	return qsize > limit;
}

static inline bool sock_writeable(const struct sock *sk)
{
	/* Reports space only when less than half the send buffer is in use: with sk_sndbuf at 212992
	   the count must be below 106496. The margin keeps writers from being woken for each freed
	   packet. */
	return (int)refcount_read(&sk->sk_wmem_alloc) < (READ_ONCE(sk->sk_sndbuf) >> 1);
}

/* Free bytes of the send buffer. It is 0 after the sending side was shut down, and also when usage
   has passed the limit, which can happen if the buffer was made smaller while packets were in
   flight. */
static inline unsigned long sock_wspace(struct sock *sk)
{
	int amt = 0;

	if (!(sk->sk_shutdown & SEND_SHUTDOWN)) {
		amt = sk->sk_sndbuf - (int)refcount_read(&sk->sk_wmem_alloc);
		if (amt < 0)
			amt = 0;
	}
	return amt;
}

static inline void sk_set_bit(int nr, struct sock *sk)
{
	/* The two asynchronous bits matter only to sockets with SOCK_FASYNC, so the others skip the
	   atomic write to a shared word. Any other bit is set regardless. sk_wq_raw is followed
	   without a null test. */
	if ((nr == SOCKWQ_ASYNC_NOSPACE || nr == SOCKWQ_ASYNC_WAITDATA) && !sock_flag(sk, SOCK_FASYNC))
		return;
	set_bit(nr, &sk->sk_wq_raw->flags);
}
static inline void sk_clear_bit(int nr, struct sock *sk)
{
	/* Must use the same condition as sk_set_bit, so that both sides skip the same bits. */
	if ((nr == SOCKWQ_ASYNC_NOSPACE || nr == SOCKWQ_ASYNC_WAITDATA) && !sock_flag(sk, SOCK_FASYNC))
		return;
	clear_bit(nr, &sk->sk_wq_raw->flags);
}

/* Half of the queued bytes, meant to be compared with sk_stream_wspace. The two are equal when the
   queue fills two thirds of the buffer: with a buffer of 9000 and 6000 queued both are 3000. The
   threshold follows the queue, so no separate limit is needed. */
static inline int sk_stream_min_wspace(const struct sock *sk) { return READ_ONCE(sk->sk_wmem_queued) >> 1; }
static inline int sk_stream_wspace(const struct sock *sk)
{
	/* Negative when more is queued than the buffer allows, for example after sk_sndbuf was
	   lowered; callers must keep it signed. */
	return READ_ONCE(sk->sk_sndbuf) - READ_ONCE(sk->sk_wmem_queued);
}

static inline void sk_drops_add(struct sock *sk, const struct sk_buff *skb) { atomic_inc(&sk->sk_drops); }

extern "C" {
extern __u32 sysctl_wmem_max;
extern __u32 sysctl_rmem_max;
extern __u32 sysctl_wmem_default;
extern __u32 sysctl_rmem_default;
extern int sysctl_tstamp_allow_data;
extern struct static_key_false memalloc_socks_key;
extern struct static_key_false net_high_order_alloc_disable_key;

/* Records, protocols and the final free. */
struct sock *sk_alloc(struct net *net, int family, gfp_t priority, struct proto *prot, int kern);
struct sock *sk_prot_alloc(struct proto *prot, gfp_t priority, int family);
void sock_init_data_uid(struct socket *sock, struct sock *sk, kuid_t uid);
void sock_init_data(struct socket *sock, struct sock *sk);
struct sock *sk_clone_lock(const struct sock *sk, const gfp_t priority);
void sk_free_unlock_clone(struct sock *sk);
void sk_free(struct sock *sk);
/* The final free, once sk_wmem_alloc reached zero. */
void __sk_free(struct sock *sk);
void sk_destruct(struct sock *sk);
void sk_common_release(struct sock *sk);
void sk_net_refcnt_upgrade(struct sock *sk);
void sk_setup_caps(struct sock *sk, struct dst_entry *dst);
struct dst_entry *__sk_dst_check(struct sock *sk, u32 cookie);
struct dst_entry *sk_dst_check(struct sock *sk, u32 cookie);
bool sk_mc_loop(const struct sock *sk);
void sk_reset_timer(struct sock *sk, struct timer_list *timer, unsigned long expires);
void sk_stop_timer(struct sock *sk, struct timer_list *timer);
void sk_stop_timer_sync(struct sock *sk, struct timer_list *timer);
void sk_send_sigurg(struct sock *sk);
void __receive_sock(struct file *file);
void sk_error_report(struct sock *sk);
bool sk_busy_loop_end(void *p, unsigned long start_time);
kuid_t sock_i_uid(struct sock *sk);
unsigned long __sock_i_ino(struct sock *sk);
unsigned long sock_i_ino(struct sock *sk);
int sk_set_peek_off(struct sock *sk, int val);
/* Moves the socket's flows to another path: when its transmit hash is set
 * and in automatic mode (sk_txrehash 1), a new random non-zero one; true
 * when it changed. */
bool sk_txhash_repath(struct sock *sk);
int sock_bind_add(struct sock *sk, struct sockaddr *addr, int addr_len);
int sock_common_getsockopt(struct socket *sock, int level, int optname, char __user *optval, int __user *optlen);
int sock_common_setsockopt(struct socket *sock, int level, int optname, sockptr_t optval, unsigned int optlen);
int sock_common_recvmsg(struct socket *sock, struct msghdr *msg, size_t size, int flags);
int proto_register(struct proto *prot, int alloc_slab);
void proto_unregister(struct proto *prot);
int sock_prot_inuse_get(struct net *net, struct proto *proto);
int sock_inuse_get(struct net *net);
int sock_load_diag_module(int family, int protocol);
void sock_prot_inuse_add(const struct net *net, const struct proto *prot, int val);
void sock_inuse_add(const struct net *net, int val);
void sock_def_destruct(struct sock *sk);
void sock_orphan(struct sock *sk);
void sock_graft(struct sock *sk, struct socket *parent);
void sock_put(struct sock *sk);
void sock_edemux(struct sk_buff *skb);
void tcp_wfree(struct sk_buff *skb);
void sock_gen_put(struct sock *sk);

/* Lock, backlog and memory. */
void __lock_sock(struct sock *sk);
/* The result says how the lock is held and must be passed unchanged to unlock_sock_fast. True
   means full ownership; false means only slock is held with soft interrupts off, so the caller
   must not sleep until it unlocks. */
bool __lock_sock_fast(struct sock *sk);
void release_sock(struct sock *sk);
void __release_sock(struct sock *sk);
void __sk_flush_backlog(struct sock *sk);
int __sk_backlog_rcv(struct sock *sk, struct sk_buff *skb);
void sockopt_lock_sock(struct sock *sk);
void sockopt_release_sock(struct sock *sk);
bool sockopt_ns_capable(struct user_namespace *ns, int cap);
bool sockopt_capable(int cap);
int __sk_receive_skb(struct sock *sk, struct sk_buff *skb, const int nested, unsigned int trim_cap,
		     bool refcounted);
int __sk_mem_schedule(struct sock *sk, int size, int kind);
int __sk_mem_raise_allocated(struct sock *sk, int size, int amt, int kind);
void __sk_mem_reduce_allocated(struct sock *sk, int amount);
void __sk_mem_reclaim(struct sock *sk, int amount);
void sk_leave_memory_pressure(struct sock *sk);
void sk_enter_memory_pressure(struct sock *sk);
void sk_set_memalloc(struct sock *sk);
void sk_clear_memalloc(struct sock *sk);
struct sk_buff *sock_wmalloc(struct sock *sk, unsigned long size, int force, gfp_t priority);
void skb_set_owner_w(struct sk_buff *skb, struct sock *sk);
void sock_wfree(struct sk_buff *skb);
void __sock_wfree(struct sk_buff *skb);
void skb_orphan_partial(struct sk_buff *skb);
void sock_efree(struct sk_buff *skb);
void sock_pfree(struct sk_buff *skb);
void sock_rfree(struct sk_buff *skb);
void sock_ofree(struct sk_buff *skb);
/* The destructor of error-queue packets: their receive charge. */
void sock_rmem_free(struct sk_buff *skb);
void skb_set_owner_r(struct sk_buff *skb, struct sock *sk);
int __sock_queue_rcv_skb(struct sock *sk, struct sk_buff *skb);
int sock_queue_rcv_skb_reason(struct sock *sk, struct sk_buff *skb, enum skb_drop_reason *reason);
void *sock_kmalloc(struct sock *sk, int size, gfp_t priority);
void sock_kfree_s(struct sock *sk, void *mem, int size);
void sock_kzfree_s(struct sock *sk, void *mem, int size);
struct sk_buff *sock_omalloc(struct sock *sk, unsigned long size, gfp_t priority);
struct sk_buff *sock_alloc_send_pskb(struct sock *sk, unsigned long header_len, unsigned long data_len,
				     int noblock, int *errcode, int max_page_order);
bool skb_page_frag_refill(unsigned int sz, struct page_frag *pfrag, gfp_t gfp);
bool sk_page_frag_refill(struct sock *sk, struct page_frag *pfrag);
void sk_get_meminfo(const struct sock *sk, u32 *meminfo);
void sock_def_readable(struct sock *sk);
void sock_def_write_space(struct sock *sk);
void sock_def_wakeup(struct sock *sk);
void sock_def_error_report(struct sock *sk);
void sk_stream_moderate_sndbuf_locked(struct sock *sk);

/* Generic options. */
int sk_setsockopt(struct sock *sk, int level, int optname, sockptr_t optval, unsigned int optlen);
int sock_setsockopt(struct socket *sock, int level, int optname, sockptr_t optval, unsigned int optlen);
int sk_getsockopt(struct sock *sk, int level, int optname, sockptr_t optval, sockptr_t optlen);
int sock_set_timeout(long *timeo_p, sockptr_t optval, int optlen, bool old_timeval);
int sock_copy_user_timeval(struct __kernel_sock_timeval *tv, sockptr_t optval, int optlen, bool old_timeval);
int sock_get_timeout(long timeo, void *optval, bool old_timeval);
void sock_set_timestamp(struct sock *sk, int optname, bool valbool);
void __sock_set_timestamps(struct sock *sk, bool val, bool new_flag, bool ns);
void sock_enable_timestamp(struct sock *sk, enum sock_flags flag);
void sock_enable_timestamps(struct sock *sk);
int sock_set_timestamping(struct sock *sk, int optname, struct so_timestamping timestamping);
int sock_gettstamp(struct socket *sock, void __user *userstamp, bool timeval, bool time32);
int sock_bindtoindex_locked(struct sock *sk, int ifindex);
int sock_bindtoindex(struct sock *sk, int ifindex, bool lock_sk);
bool sk_capable(const struct sock *sk, int cap);
bool sk_ns_capable(const struct sock *sk, struct user_namespace *user_ns, int cap);
bool sk_net_capable(const struct sock *sk, int cap);
int sock_cmsg_send(struct sock *sk, struct msghdr *msg, struct sockcm_cookie *sockc);
int __sock_cmsg_send(struct sock *sk, struct cmsghdr *cmsg, struct sockcm_cookie *sockc);
int sock_recv_errqueue(struct sock *sk, struct msghdr *msg, int len, int level, int type);
int sk_ioctl(struct sock *sk, unsigned int cmd, void __user *arg);
int sock_ioctl_inout(struct sock *sk, unsigned int cmd, void __user *arg, void *karg, size_t size);
int ip6mr_sk_ioctl(struct sock *sk, unsigned int cmd, void __user *arg);
int sock_devmem_dontneed(struct sock *sk, sockptr_t optval, unsigned int optlen);
void sock_set_reuseaddr(struct sock *sk);
void sock_set_reuseport(struct sock *sk);
void sock_no_linger(struct sock *sk);
void sock_set_priority(struct sock *sk, u32 priority);
void sock_set_sndtimeo(struct sock *sk, s64 secs);
void sock_set_keepalive(struct sock *sk);
void sock_set_rcvbuf(struct sock *sk, int val);
void sock_set_mark(struct sock *sk, u32 val);

/* Datagram helpers. */
/* What the hashing copy feeds: a hash context the caller owns. */
struct datagram_hash {
	/* The callback is given the context itself, so an implementation can embed this struct in a
	   larger one and find its own state from the pointer. */
	void (*update)(struct datagram_hash *hash, const void *data, size_t len);
};

struct sk_buff *skb_recv_datagram(struct sock *sk, unsigned int flags, int *err);
struct sk_buff *__skb_recv_datagram(struct sock *sk, struct sk_buff_head *sk_queue, unsigned int flags,
				    int *off, int *err);
struct sk_buff *__skb_try_recv_datagram(struct sock *sk, struct sk_buff_head *queue, unsigned int flags,
					int *off, int *err, struct sk_buff **last);
struct sk_buff *__skb_try_recv_from_queue(struct sock *sk, struct sk_buff_head *queue, unsigned int flags,
					  int *off, int *err, struct sk_buff **last);
int __skb_wait_for_more_packets(struct sock *sk, struct sk_buff_head *queue, int *err, long *timeo_p,
				const struct sk_buff *skb);
int receiver_wake_function(wait_queue_entry_t *wait, unsigned int mode, int sync, void *key);
void skb_free_datagram(struct sock *sk, struct sk_buff *skb);
int skb_kill_datagram(struct sock *sk, struct sk_buff *skb, unsigned int flags);
int __sk_queue_drop_skb(struct sock *sk, struct sk_buff_head *sk_queue, struct sk_buff *skb, unsigned int flags,
			void (*destructor)(struct sock *sk, struct sk_buff *skb));
int __skb_datagram_iter(const struct sk_buff *skb, int offset, struct iov_iter *to, int len, bool fault_short,
			size_t (*cb)(const void *, size_t, void *, struct iov_iter *), void *data);
int skb_copy_datagram_iter(const struct sk_buff *from, int offset, struct iov_iter *to, int size);
int skb_copy_and_hash_datagram_iter(const struct sk_buff *skb, int offset, struct iov_iter *to, int len,
				    void *hash);
int skb_copy_and_csum_datagram_msg(struct sk_buff *skb, int hlen, struct msghdr *msg);
size_t simple_copy_to_iter(const void *addr, size_t bytes, void *data, struct iov_iter *i);
size_t hash_and_copy_to_iter(const void *addr, size_t bytes, void *hashp, struct iov_iter *i);
size_t csum_and_copy_to_iter(const void *addr, size_t bytes, void *csstate, struct iov_iter *i);
int skb_copy_datagram_from_iter(struct sk_buff *skb, int offset, struct iov_iter *from, int len);
int skb_copy_datagram_from_iter_full(struct sk_buff *skb, int offset, struct iov_iter *from, int len);
int zerocopy_fill_skb_from_iter(struct sk_buff *skb, struct iov_iter *from, size_t length);
int __zerocopy_sg_from_iter(struct msghdr *msg, struct sock *sk, struct sk_buff *skb, struct iov_iter *from,
			    size_t length);
int zerocopy_sg_from_iter(struct sk_buff *skb, struct iov_iter *frm);
__poll_t datagram_poll(struct file *file, struct socket *sock, struct poll_table_struct *wait);

/* Stream waits. */
int sk_stream_wait_connect(struct sock *sk, long *timeo_p);
int sk_stream_wait_memory(struct sock *sk, long *timeo_p);
void sk_stream_wait_close(struct sock *sk, long timeout);
int sk_wait_data(struct sock *sk, long *timeo, const struct sk_buff *skb);
void sk_stream_write_space(struct sock *sk);
int sk_stream_error(struct sock *sk, int flags, int err);
void sk_stream_kill_queues(struct sock *sk);
}

/* The checksum state passed while copying with checksum. */
struct csum_state {
	/* The sum so far, with off as the number of bytes already covered. The Internet checksum works
	   on 16-bit words, so a piece that begins at an odd offset counts with its bytes swapped; when
	   data arrives in several pieces the offset must therefore travel with the sum. */
	__wsum csum;
	size_t off;
};

static inline void sk_mem_reclaim(struct sock *sk)
{
	int reclaimable;

	if (!sk_has_account(sk))
		return;
	/* Only what is neither in use nor reserved may go back: 10000 spare bytes with 3192 unused
	   from the reservation leave 6808. */
	reclaimable = sk->sk_forward_alloc - sk_unused_reserved_mem(sk);
	/* Less than one quantum is kept, since the protocol is charged in whole pages and small
	   remainders will serve the next packet. The cast keeps the comparison signed; reclaimable can
	   be below zero. */
	if (reclaimable >= (int)SK_MEM_QUANTUM)
		__sk_mem_reclaim(sk, reclaimable);
}
/* Uses up bytes obtained earlier by sk_wmem_schedule or sk_rmem_schedule. It does not check that
   enough are there, so the schedule call must come first and succeed. */
static inline void sk_mem_charge(struct sock *sk, int size)
{
	if (!sk_has_account(sk))
		return;
	sk_forward_alloc_add(sk, -size);
}
static inline void sk_mem_uncharge(struct sock *sk, int size)
{
	if (!sk_has_account(sk))
		return;
	sk_forward_alloc_add(sk, size);
	/* Giving back follows each uncharge at once, so an idle socket does not sit on pages other
	   sockets of the protocol could use. */
	sk_mem_reclaim(sk);
}
/* Makes sure that size bytes can be charged, but does not charge them; sk_mem_charge does that
   afterwards. Protocols without accounting always succeed. */
static inline bool sk_wmem_schedule(struct sock *sk, int size)
{
	int delta;

	if (!sk_has_account(sk))
		return true;
	/* Only the shortfall is requested: for 5000 bytes with 3000 in hand, 2000. When the spare
	   bytes suffice, delta is zero or negative and the shared counter is not touched. */
	delta = size - sk->sk_forward_alloc;
	return delta <= 0 || __sk_mem_schedule(sk, delta, SK_MEM_SEND);
}
static inline bool sk_rmem_schedule(struct sock *sk, struct sk_buff *skb, int size)
{
	int delta;

	if (!sk_has_account(sk))
		return true;
	delta = size - sk->sk_forward_alloc;
	/* The order matters: a normal charge is tried first, and only if it is refused does a packet
	   from the emergency memory reserve pass anyway. Such a packet may be the one that lets the
	   system free memory, so dropping it for lack of memory could stall that. */
	return delta <= 0 || __sk_mem_schedule(sk, delta, SK_MEM_RECV) || skb_pfmemalloc(skb);
}

static inline void release_sock_fast_unlock(struct sock *sk) { spin_unlock_bh(&sk->sk_lock.slock); }
static inline bool lock_sock_fast(struct sock *sk) { return __lock_sock_fast(sk); }
/* slow is the value lock_sock_fast returned. Passing the wrong one would either leave the socket
   owned or give up an ownership never taken. */
static inline void unlock_sock_fast(struct sock *sk, bool slow)
{
	if (slow)
		release_sock(sk);
	else
		spin_unlock_bh(&sk->sk_lock.slock);
}

static inline void sock_recv_cmsgs(struct msghdr *msg, struct sock *sk, struct sk_buff *skb)
{
	__sock_recv_cmsgs(msg, sk, skb);
}

static inline void sk_stream_moderate_sndbuf(struct sock *sk) { sk_stream_moderate_sndbuf_locked(sk); }
/* The sleep step of every socket wait: the owner lock is given up while
 * the task sleeps on the woken-flag entry, and a disconnect meanwhile
 * (sk_disconnects moved) turns the result into -EPIPE. The caller holds
 * the socket and has joined its wait queue with wait. */
#define sk_wait_event(__sk, __timeo, __condition, __wait)                                   \
	({                                                                                  \
		int __rc, __dis = (__sk)->sk_disconnects;                                   \
		release_sock(__sk);                                                         \
		__rc = __condition;                                                         \
		if (!__rc)                                                                  \
			*(__timeo) = wait_woken(__wait, TASK_INTERRUPTIBLE, *(__timeo));    \
		lock_sock(__sk);                                                            \
		__rc = __dis != (__sk)->sk_disconnects ? -EPIPE : __condition;              \
		__rc;                                                                       \
	})


/* val is signed: positive when a packet is queued, negative when it leaves. The update is not
   atomic and needs the socket owned; readers without the lock see whole values through WRITE_ONCE. */
static inline void sk_wmem_queued_add(struct sock *sk, int val)
{
	WRITE_ONCE(sk->sk_wmem_queued, sk->sk_wmem_queued + val);
}

/* Registers on the socket's wait queue; the barrier orders the
 * registration before the caller's reads of the socket state, pairing
 * with the one wakers issue before looking for sleepers. */
static inline void sock_poll_wait(struct file *filp, struct socket *sock, poll_table *p)
{
	/* With nothing to register, as when poll already has a result, the barrier is skipped too,
	   since no sleep can follow that a wake-up might miss. */
	if (!poll_does_not_wait(p)) {
		poll_wait(filp, &sock->wq.wait, p);
		smp_mb();
	}
}

static inline int skb_copy_datagram_msg(const struct sk_buff *from, int offset, struct msghdr *msg, int size)
{
	return skb_copy_datagram_iter(from, offset, &msg->msg_iter, size);
}
/* All or nothing: 0 if len bytes were copied, otherwise -EFAULT, in which case the message
   iterator is not advanced. */
static inline int memcpy_from_msg(void *data, struct msghdr *msg, int len)
{
	return copy_from_iter_full(data, len, &msg->msg_iter) ? 0 : -EFAULT;
}
static inline int memcpy_to_msg(struct msghdr *msg, void *data, int len)
{
	/* A short copy is reported as -EFAULT although some bytes may already have reached the user's
	   buffer and moved the iterator on. The cast avoids comparing a signed with an unsigned value. */
	return copy_to_iter(data, len, &msg->msg_iter) == (size_t)len ? 0 : -EFAULT;
}

/* Drops the cached route; the caller owns the socket. */
static inline void __sk_dst_reset(struct sock *sk)
{
	/* The exchange hands each old pointer to exactly one caller, so two resets at once cannot both
	   release the same reference. */
	struct dst_entry *old = (struct dst_entry *)xchg((void **)&sk->sk_dst_cache, (void *)nullptr);

	/* The recorded transmit queue was chosen for the old route's device and may not exist on the
	   next one. The pending neighbour confirmation below likewise belonged to the old route. */
	sk_tx_queue_clear(sk);
	WRITE_ONCE(sk->sk_dst_pending_confirm, 0);
	dst_release(old);
}
static inline void sk_dst_reset(struct sock *sk) { __sk_dst_reset(sk); }

/* Installs a route as the socket's cached route, taking over the caller's
 * reference and dropping the old route's. */
/* The user a flow is routed for: the socket's, else the root of the
 * namespace's user namespace. */
static inline kuid_t sock_net_uid(const struct net *net, const struct sock *sk)
{
	/* A null socket is allowed, for traffic the kernel sends without one. */
	if (sk)
		return sk->sk_uid;
	/* Id 0 need not be mapped in the user namespace; make_kuid then returns an invalid id, and the
	   global root stands in so that the lookup still has a valid user. */
	kuid_t uid = make_kuid(net->user_ns, 0);
	return uid_valid(uid) ? uid : GLOBAL_ROOT_UID;
}

/* The socket's cached route with a reference, or none. */
static inline struct dst_entry *sk_dst_get(const struct sock *sk)
{
	struct dst_entry *dst;

	/* The read section keeps the route's memory valid between loading the pointer and taking the
	   reference. */
	rcu_read_lock();
	dst = rcu_dereference(sk->sk_dst_cache);
	/* dst_hold_safe fails when the count has already dropped to zero, meaning that the route is
	   being freed; that is treated as having no route. A result that is not null must be given
	   back with dst_release. */
	if (dst && !dst_hold_safe(dst))
		dst = nullptr;
	rcu_read_unlock();
	return dst;
}

/* The queue and the pending confirmation are cleared here for the same reason as in
   __sk_dst_reset. The exchange gives each concurrent caller a different old route, so each is
   released once. */
static inline void sk_dst_set(struct sock *sk, struct dst_entry *dst)
{
	sk_tx_queue_clear(sk);
	WRITE_ONCE(sk->sk_dst_pending_confirm, 0);
	struct dst_entry *old = (struct dst_entry *)xchg((void **)&sk->sk_dst_cache, (void *)dst);
	dst_release(old);
}

/* Either of these holds one use of system-wide receive stamping. */
#define SK_FLAGS_TIMESTAMP ((1UL << SOCK_TIMESTAMP) | (1UL << SOCK_TIMESTAMPING_RX_SOFTWARE))

/* Local sockets are stamped on queueing, without the device layer. */
static inline bool sock_needs_netstamp(const struct sock *sk) { return sk->sk_family > AF_UNIX; }

static inline ktime_t sock_read_timestamp(struct sock *sk) { return READ_ONCE(sk->sk_stamp); }
static inline void sock_write_timestamp(struct sock *sk, ktime_t kt) { WRITE_ONCE(sk->sk_stamp, kt); }

/* Time stamps of a received packet: as control messages when asked for,
 * else only remembered for SIOCGSTAMP. */
static inline void sock_recv_timestamp(struct msghdr *msg, struct sock *sk, struct sk_buff *skb)
{
	ktime_t kt = skb->tstamp;
	struct skb_shared_hwtstamps *hwtstamps = skb_hwtstamps(skb);
	/* Read once, so that all the conditions below judge the same set of flags even if a setsockopt
	   call changes them meanwhile. */
	u32 tsflags = READ_ONCE(sk->sk_tsflags);

	/* The first two tests ask for reporting whether or not the packet has a stamp. The third also
	   needs a software stamp and the fourth a hardware one, because those flags only choose which
	   stamps to report and have nothing to show without one. */
	if (sock_flag(sk, SOCK_RCVTSTAMP) || (tsflags & SOF_TIMESTAMPING_RX_SOFTWARE) ||
	    (kt && tsflags & SOF_TIMESTAMPING_SOFTWARE) ||
	    (hwtstamps->hwtstamp && (tsflags & SOF_TIMESTAMPING_RAW_HARDWARE)))
		__sock_recv_timestamp(msg, sk, skb);
	else
		sock_write_timestamp(sk, kt);
}

extern "C" {
struct sk_buff *sock_dequeue_err_skb(struct sock *sk);
int ipmr_sk_ioctl(struct sock *sk, unsigned int cmd, void __user *arg);
}

/* The protocols' page charges. */
static inline long sk_memory_allocated(const struct sock *sk)
{
	/* Reads the shared count alone and leaves out what the processors still cache, so it can be
	   off by up to the reserve less one page for each processor, in either direction. */
	return atomic_long_read(sk->sk_prot->memory_allocated);
}

/* Adds delta pages to this CPU's cache of the protocol's charge and folds
 * the cache into the shared count once it passes the reserve either way. */
static inline void sk_memory_allocated_change(const struct sock *sk, int delta)
{
	struct proto *proto = sk->sk_prot;
	int rsv = READ_ONCE(net_hotdata.sysctl_mem_pcpu_rsv);
	unsigned long flags;
	int *cache, val;

	/* Keeps the task on this processor and interrupts out between reading and writing the cache.
	   An interrupt that charged memory in between would have its change overwritten. */
	local_irq_save(flags);
	cache = this_cpu_ptr(proto->per_cpu_fw_alloc);
	/* With a reserve of 256 and 250 cached, adding 10 gives 260, which goes to the shared count
	   and leaves the cache at 0. Adding 5 gives 255, which merely stays in the cache. */
	val = *cache + delta;
	if (val >= rsv || val <= -rsv) {
		*cache = 0;
		atomic_long_add(val, proto->memory_allocated);
	} else {
		*cache = val;
	}
	local_irq_restore(flags);
}
static inline void sk_memory_allocated_add(const struct sock *sk, int val) { sk_memory_allocated_change(sk, val); }
/* val is the positive number of pages to give back; the sign is turned here. */
static inline void sk_memory_allocated_sub(const struct sock *sk, int val) { sk_memory_allocated_change(sk, -val); }

static inline long sk_prot_mem_limits(const struct sock *sk, int index) { return READ_ONCE(sk->sk_prot->sysctl_mem[index]); }

/* Table membership through sk_node (one reference held by the table) and
 * sk_bind_node. */
static inline bool sk_unhashed(const struct sock *sk) { return hlist_unhashed(&sk->sk_node); }
static inline bool sk_hashed(const struct sock *sk) { return !sk_unhashed(sk); }
/* Links without taking a reference: for callers that hand over one they already hold. */
static inline void __sk_add_node(struct sock *sk, struct hlist_head *list) { hlist_add_head(&sk->sk_node, list); }
static inline void sk_add_node(struct sock *sk, struct hlist_head *list)
{
	/* The reference is taken before the socket becomes visible, so nobody can find it in the table
	   without the table's reference being counted. */
	sock_hold(sk);
	__sk_add_node(sk, list);
}
static inline bool __sk_del_node_init(struct sock *sk)
{
	if (sk_hashed(sk)) {
		/* Resets the node as well as unlinking it, so sk_unhashed becomes true and a second call
		   returns false instead of corrupting the list. */
		hlist_del_init(&sk->sk_node);
		return true;
	}
	return false;
}
/* Returns whether the socket was in the table and drops the table's reference only then, so
   repeated calls do not drop it twice. The caller needs a reference of its own, since __sock_put
   cannot free. */
static inline bool sk_del_node_init(struct sock *sk)
{
	bool rc = __sk_del_node_init(sk);

	if (rc) {
		/* The table's reference cannot be the last one. */
		WARN_ON(refcount_read(&sk->sk_refcnt) == 1);
		__sock_put(sk);
	}
	return rc;
}
static inline void sk_add_bind_node(struct sock *sk, struct hlist_head *list)
{
	/* Unlike sk_add_node, this takes no reference, so the socket must be taken off the bind list
	   before it is freed. */
	hlist_add_head(&sk->sk_bind_node, list);
}
/* Leaves the node's pointers as they were, so nothing shows afterwards that it was removed; call
   it once, and only for a linked socket. */
static inline void __sk_del_bind_node(struct sock *sk) { __hlist_del(&sk->sk_bind_node); }

/* The step to the next socket reads the current one, so the loop body must not unlink or free it
   and go on. */
#define sk_for_each(__sk, list) hlist_for_each_entry(__sk, list, sk_node)
#define sk_for_each_bound(__sk, list) hlist_for_each_entry(__sk, list, sk_bind_node)

/* The peek offset: negative means none; a plain read moves it back by
 * what it took, a peek forward by what it saw. */
static inline int sk_peek_offset(const struct sock *sk, int flags)
{
	/* A peek may get a negative value, which means that no offset is in use and not a position.
	   Plain reads always start at 0. */
	if (unlikely(flags & MSG_PEEK))
		return READ_ONCE(sk->sk_peek_off);
	return 0;
}
static inline void sk_peek_offset_bwd(struct sock *sk, int val)
{
	int off = READ_ONCE(sk->sk_peek_off);

	if (unlikely(off >= 0)) {
		/* Stops at 0: an offset of 100 becomes 70 after 30 bytes are taken, and 0 after 150. The
		   read and the write are separate, so callers must serialize their updates. */
		off = max_t(s32, off - val, 0);
		WRITE_ONCE(sk->sk_peek_off, off);
	}
}
/* Negating val turns the subtraction into an addition: an offset of 100 and a peek of 30 give 130.
   With no offset in use it does nothing. */
static inline void sk_peek_offset_fwd(struct sock *sk, int val) { sk_peek_offset_bwd(sk, -val); }

/* Whether a socket-map protocol holds data of its own for the reader. */
static inline bool sk_is_readable(struct sock *sk)
{
	/* Loaded once because a socket map can replace sk_prot at run time; testing one record and
	   calling through another could follow a null pointer. */
	const struct proto *prot = READ_ONCE(sk->sk_prot);

	if (prot->sock_is_readable)
		return prot->sock_is_readable(sk);
	return false;
}

static inline struct sk_buff *sock_alloc_send_skb(struct sock *sk, unsigned long size, int noblock, int *errcode)
{
	/* Requests the whole size as linear header space with no paged data, so a large size needs one
	   large contiguous allocation. */
	return sock_alloc_send_pskb(sk, size, 0, noblock, errcode, 0);
}

/* For lists known to have an entry. On an empty one it would compute a bogus address from a null
   pointer, not return null; sk_head makes that test. */
static inline struct sock *__sk_head(const struct hlist_head *head)
{
	return hlist_entry(head->first, struct sock, sk_node);
}
static inline struct sock *sk_head(const struct hlist_head *head) { return hlist_empty(head) ? nullptr : __sk_head(head); }
static inline struct sock *sk_next(const struct sock *sk)
{
	/* Gives null at the end of the list. It takes no reference, so the caller's lock or RCU
	   section must keep the next socket in place. */
	return hlist_entry_safe(sk->sk_node.next, struct sock, sk_node);
}
