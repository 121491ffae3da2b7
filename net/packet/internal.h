/* Packet sockets: the socket record and what the files of net/packet share.
 *
 * Lock order: the socket lock, then bind_lock (a spin lock over num,
 * ifindex, prot_hook, the running flag and cached_dev), then a fanout
 * group's lock. pg_vec_lock (a mutex) serialises ring set-up, tear-down and
 * mapping; the ring swap itself happens under the ring queue's spin lock,
 * which the receive paths hold while they touch a ring's head. The receive
 * functions run under RCU without bind_lock: unregistering the hook and then
 * synchronize_net() is what makes a change safe for them. */
#pragma once

#include <korvu/atomic.h>
#include <korvu/bitops.h>
#include <korvu/completion.h>
#include <korvu/mutex.h>
#include <korvu/netdevice.h>
#include <korvu/percpu.h>
#include <korvu/skbuff.h>
#include <korvu/sock.h>
#include <korvu/spinlock.h>
#include <korvu/timer.h>
#include <korvu/workqueue.h>
#include <uapi/korvu/if_packet.h>
#include <uapi/korvu/virtio_net.h>

struct bpf_prog;

/* A group sharing one protocol hook; members are linked into arr while
 * their own hook would be running. */
struct packet_fanout {
	struct net *net;
	unsigned int num_members;
	u32 max_num_members;
	u16 id;
	u8 type;
	u8 flags;
	union {
		atomic_t rr_cur;
		struct bpf_prog __rcu *bpf_prog;
	};
	struct list_head list;
	spinlock_t lock; /* arr, num_members, bpf_prog replacement */
	refcount_t sk_ref;
	struct packet_type prot_hook;
	struct sock __rcu *arr[];
};

#define ROLLOVER_HLEN 16

struct packet_rollover {
	int sock;
	atomic_long_t num;
	atomic_long_t num_huge;
	atomic_long_t num_failed;
	u32 history[ROLLOVER_HLEN];
};

struct pgv {
	char *buffer;
};

struct packet_pg_vec_free;

/* The allocation that carries a block vector; rings store &pg_vec[0]. */
struct packet_pg_vec {
	struct packet_pg_vec_free *deferred;
	unsigned int order;
	unsigned int len;
	struct pgv pg_vec[];
};

struct packet_pg_vec_free {
	struct delayed_work work;
	struct sock *sk;
	struct packet_pg_vec *vec;
};

/* The block core of a version-3 receive ring. */
struct tpacket_kbdq_core {
	struct pgv *pkbdq;
	unsigned int feature_req_word;
	unsigned int hdrlen;
	unsigned char reset_pending_on_curr_blk;
	unsigned char delete_blk_timer;
	unsigned short kactive_blk_num;
	unsigned short blk_sizeof_priv;
	unsigned short last_kactive_blk_num;
	char *pkblk_start;
	char *pkblk_end;
	int kblk_size;
	unsigned int max_frame_len;
	unsigned int knum_blocks;
	uint64_t knxt_seq_num;
	char *prev;
	char *nxt_offset;
	struct sk_buff *skb;
	rwlock_t blk_fill_in_prog_lock;
	unsigned short retire_blk_tov;
	unsigned short version;
	unsigned long tov_in_jiffies;
	struct timer_list retire_blk_timer;
};

struct packet_ring_buffer {
	struct pgv *pg_vec;
	unsigned int head;
	unsigned int frames_per_block;
	unsigned int frame_size;
	unsigned int frame_max;
	unsigned int pg_vec_order;
	unsigned int pg_vec_pages;
	unsigned int pg_vec_len;
	unsigned int __percpu *pending_refcnt;
	union {
		unsigned long *rx_owner_map;
		struct tpacket_kbdq_core prb_bdqc;
	};
};

/* One device membership of a socket; newest first. */
struct packet_mclist {
	struct packet_mclist *next;
	int ifindex;
	int count;
	unsigned short type;
	unsigned short alen;
	unsigned char addr[32];
};

enum packet_sock_flags {
	PACKET_SOCK_ORIGDEV,
	PACKET_SOCK_AUXDATA,
	PACKET_SOCK_TX_HAS_OFF,
	PACKET_SOCK_TP_LOSS,
	PACKET_SOCK_RUNNING,
	PACKET_SOCK_PRESSURE,
	PACKET_SOCK_QDISC_BYPASS,
};

struct packet_sock {
	struct sock sk;
	struct packet_fanout *fanout;
	union tpacket_stats_u stats;
	struct packet_ring_buffer rx_ring;
	struct packet_ring_buffer tx_ring;
	int copy_thresh;
	spinlock_t bind_lock;
	struct mutex pg_vec_lock;
	unsigned long flags;
	int ifindex;
	u8 vnet_hdr_sz;
	__be16 num;
	struct packet_rollover *rollover;
	struct packet_mclist *mclist;
	atomic_long_t mapped;
	enum tpacket_versions tp_version;
	unsigned int tp_hdrlen;
	unsigned int tp_reserve;
	unsigned int tp_tstamp;
	struct completion skb_completion;
	struct net_device __rcu *cached_dev;
	struct packet_type prot_hook;
	atomic_t tp_drops;
};

static inline struct packet_sock *pkt_sk(struct sock *sk) { return (struct packet_sock *)sk; }

static inline bool packet_sock_flag(const struct packet_sock *po, enum packet_sock_flags flag)
{
	return test_bit(flag, &po->flags);
}

static inline void packet_sock_flag_set(struct packet_sock *po, enum packet_sock_flags flag, bool val)
{
	assign_bit(flag, &po->flags, val);
}

/* The per-packet address record in the control block while a packet sits
 * on a receive queue; origlen overlays sll_family and sll_protocol until
 * the packet is read. */
struct packet_skb_cb {
	union {
		struct sockaddr_pkt pkt;
		union {
			unsigned int origlen;
			struct sockaddr_ll ll;
		};
	} sa;
};

#define PACKET_SKB_CB(skb) ((struct packet_skb_cb *)((skb)->cb))

/* Room levels of the receive test. */
enum {
	ROOM_NONE,
	ROOM_LOW,
	ROOM_NORMAL,
};

/* The shift that makes "normal" room a quarter of the buffer or ring. */
#define ROOM_POW_OFF 2

extern "C" {
int packet_create(struct net *net, struct socket *sock, int protocol, int kern);
int packet_bind(struct socket *sock, struct sockaddr *uaddr, int addr_len);
int packet_bind_spkt(struct socket *sock, struct sockaddr *uaddr, int addr_len);
void __register_prot_hook(struct sock *sk);
void __unregister_prot_hook(struct sock *sk, bool sync);
int packet_getname(struct socket *sock, struct sockaddr *uaddr, int peer);
int packet_getname_spkt(struct socket *sock, struct sockaddr *uaddr, int peer);
int packet_ioctl(struct socket *sock, unsigned int cmd, unsigned long arg);
int packet_notifier(struct notifier_block *self, unsigned long msg, void *ptr);
int packet_release(struct socket *sock);
void packet_sock_destruct(struct sock *sk);

int packet_rcv(struct sk_buff *skb, struct net_device *dev, struct packet_type *pt, struct net_device *orig_dev);
int packet_rcv_spkt(struct sk_buff *skb, struct net_device *dev, struct packet_type *pt,
		    struct net_device *orig_dev);
int __packet_rcv_has_room(const struct packet_sock *po, const struct sk_buff *skb);
int packet_rcv_has_room(struct packet_sock *po, struct sk_buff *skb);
void __packet_rcv_try_clear_pressure(struct packet_sock *po);
int packet_recvmsg(struct socket *sock, struct msghdr *msg, size_t len, int flags);
__poll_t packet_poll(struct file *file, struct socket *sock, struct poll_table_struct *wait);
u16 vlan_get_tci(const struct sk_buff *skb, struct net_device *dev);

int packet_sendmsg(struct socket *sock, struct msghdr *msg, size_t len);
int packet_sendmsg_spkt(struct socket *sock, struct msghdr *msg, size_t len);
int packet_xmit(const struct packet_sock *po, struct sk_buff *skb);
struct sk_buff *nf_hook_direct_egress(struct sk_buff *skb);
void packet_parse_headers(struct sk_buff *skb, struct socket *sock);

int packet_setsockopt(struct socket *sock, int level, int optname, sockptr_t optval, unsigned int optlen);
int packet_getsockopt(struct socket *sock, int level, int optname, char __user *optval, int __user *optlen);
int packet_dev_mc(struct net_device *dev, struct packet_mclist *i, int what);
void *packet_seq_start(struct seq_file *seq, loff_t *pos);
void *packet_seq_next(struct seq_file *seq, void *v, loff_t *pos);
void packet_seq_stop(struct seq_file *seq, void *v);
int packet_seq_show(struct seq_file *seq, void *v);
extern const struct seq_operations packet_seq_ops;
/* The socket operations of the two kinds: SOCK_PACKET's and the rest. */
extern const struct proto_ops packet_ops;
extern const struct proto_ops packet_ops_spkt;
}

/* Between the files of net/packet. */
/* What both receive functions do first: drop looped-back and foreign
 * packets, move the data start to what the socket type sees, apply the
 * filter to the snap length. */
enum { PACKET_RCV_DROP, PACKET_RCV_RESTORE, PACKET_RCV_GO };
int packet_rcv_start(struct sk_buff *skb, struct net_device *dev, const struct sock *sk, unsigned int *snaplen);
/* The source hardware address by the device's header parser; its length. */
int packet_parse_hwaddr(const struct sk_buff *skb, const struct net_device *dev, unsigned char *haddr);
/* Rings: frames, the ring receive, set-up and tear-down, mapping. */
extern "C" int tpacket_rcv(struct sk_buff *skb, struct net_device *dev, struct packet_type *pt,
			   struct net_device *orig_dev);
extern "C" int packet_mmap(struct file *file, struct socket *sock, struct vm_area_struct *vma);
bool __tpacket_has_room(const struct packet_sock *po, int pow_off);
bool __tpacket_v3_has_room(const struct packet_sock *po, int pow_off);
bool packet_rx_ring_readable(struct packet_sock *po);
void *packet_current_frame(struct packet_sock *po, struct packet_ring_buffer *rb, int status);
void packet_increment_head(struct packet_ring_buffer *buff);
void packet_set_frame_status(struct packet_sock *po, void *frame, int status);
int packet_get_frame_status(const struct packet_sock *po, void *frame);
unsigned int tpacket_get_timestamp(struct sk_buff *skb, struct timespec64 *ts, unsigned int flags);
void free_pg_vec(struct pgv *pg_vec, unsigned int order, unsigned int len);
/* The page under an address of a ring block, mapped directly or not. */
struct page *pgv_to_page(void *addr);
unsigned int packet_read_pending(const struct packet_ring_buffer *rb);
/* Where a received packet goes in its frame: the link header at *macoff,
 * the network header (maclen bytes later) at *netoff; a raw socket's
 * virtio-net header of vnet_hdr_sz bytes sits just below the link header. */
void tpacket_frame_offsets(const struct packet_sock *po, unsigned int maclen, unsigned int vnet_hdr_sz,
			   unsigned int *macoff, unsigned int *netoff);
int packet_check_ring_req(const struct packet_sock *po, const union tpacket_req_u *req_u);
int packet_set_ring(struct sock *sk, union tpacket_req_u *req_u, int closing, int tx_ring);
void packet_release_rings(struct sock *sk);
/* Sends the frames the user marked in the transmit ring. */
int tpacket_snd(struct packet_sock *po, struct msghdr *msg);
/* Link sk into / unlink it from its group's member array; caller holds
 * bind_lock. */
void __fanout_link(struct sock *sk, struct packet_sock *po);
void __fanout_unlink(struct sock *sk, struct packet_sock *po);
/* Join a group (the fanout option) / leave it at release: the group is
 * returned when sk was its last member, for freeing after readers left. */
int fanout_add(struct sock *sk, struct fanout_args *args);
struct packet_fanout *fanout_release(struct sock *sk);
void fanout_release_data(struct packet_fanout *f);
bool match_fanout_group(struct packet_type *ptype, struct sock *sk);
/* Undo and free the memberships of sk naming ifindex (all with -1 for
 * "every index" at release); caller holds the routing-netlink lock. */
void packet_flush_mclist_ifindex(struct sock *sk, int ifindex);
/* The virtio-net header: built for a reader (copied to msg, *len reduced
 * by its size), read from a sender's message, checked, applied. */
int packet_vnet_hdr_from_skb(const struct sk_buff *skb, struct virtio_net_hdr *hdr);
int packet_rcv_vnet(struct msghdr *msg, const struct sk_buff *skb, size_t *len, int vnet_hdr_sz);
int packet_snd_vnet_check(struct virtio_net_hdr *vnet_hdr, size_t len);
int packet_snd_vnet_parse(struct msghdr *msg, size_t *len, struct virtio_net_hdr *vnet_hdr, int vnet_hdr_sz);
void packet_vnet_set_protocol(struct sk_buff *skb, const struct virtio_net_hdr *hdr);
extern "C" int virtio_net_hdr_to_skb(struct sk_buff *skb, const struct virtio_net_hdr *hdr);
/* The packet protocol of the socket layer's control-message level. */
#define PACKET_TX_TIMESTAMP 16
