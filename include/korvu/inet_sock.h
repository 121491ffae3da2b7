/* The IPv4 part of every IPv4 socket, its IP options and its corked-send
 * state. */
#pragma once

#include <korvu/flow.h>
#include <korvu/rcupdate.h>
#include <korvu/sock.h>
#include <korvu/string.h>
#include <korvu/types.h>

struct ip_mc_socklist;

/* Parsed IP options: offsets from the start of the IPv4 header, 0 when the
 * option is absent. Records held outside a packet carry the option bytes
 * in __data, counted as if a 20-byte header preceded them. */
struct ip_options {
	__be32 faddr;
	__be32 nexthop;
	unsigned char optlen;
	unsigned char srr;
	unsigned char rr;
	unsigned char ts;
	unsigned char is_strictroute : 1, srr_is_hit : 1, is_changed : 1, rr_needaddr : 1, ts_needtime : 1,
		ts_needaddr : 1;
	unsigned char router_alert;
	unsigned char cipso;
	unsigned char __pad2;
	unsigned char __data[0];
};

/* A socket's options, replaced whole and freed after a grace period. */
struct ip_options_rcu {
	struct rcu_head rcu;
	struct ip_options opt;
};

/* Room for the options of a reply. */
struct ip_options_data {
	struct ip_options_rcu opt;
	char data[40];
};

/* Corking state: what the first piece of a corked datagram fixed. */
struct inet_cork {
	unsigned int flags;
	__be32 addr;
	struct ip_options *opt;
	unsigned int fragsize;
	int length;
	struct dst_entry *dst;
	u8 tx_flags;
	__u8 ttl;
	s16 tos;
	char priority;
	__u16 gso_size;
	u64 transmit_time;
	u32 mark;
};

#define IPCORK_OPT 1

struct inet_cork_full {
	struct inet_cork base;
	struct flowi fl;
};

/* Per-send IPv4 control data. */
struct ipcm_cookie {
	struct sockcm_cookie sockc;
	__be32 addr;
	int oif;
	struct ip_options_rcu *opt;
	__u8 protocol;
	__u8 ttl;
	s16 tos;
	char priority;
	__u16 gso_size;
};

static inline void ipcm_init(struct ipcm_cookie *ipcm)
{
	*ipcm = (struct ipcm_cookie){};
	ipcm->tos = -1;
}

struct inet_sock {
	struct sock sk;
	void *pinet6;
	unsigned long inet_flags;
	__be32 inet_saddr;
	s16 uc_ttl;
	__be16 inet_sport;
	struct ip_options_rcu __rcu *inet_opt;
	atomic_t inet_id;
	__u8 tos;
	__u8 min_ttl;
	__u8 mc_ttl;
	__u8 pmtudisc;
	__u8 rcv_tos;
	__u8 convert_csum;
	int uc_index;
	int mc_index;
	__be32 mc_addr;
	u32 local_port_range;
	struct ip_mc_socklist __rcu *mc_list;
	struct inet_cork_full cork;
};

#define inet_daddr sk.__sk_common.skc_daddr
#define inet_rcv_saddr sk.__sk_common.skc_rcv_saddr
#define inet_dport sk.__sk_common.skc_dport
#define inet_num sk.__sk_common.skc_num

enum {
	INET_FLAGS_PKTINFO = 0,
	INET_FLAGS_TTL = 1,
	INET_FLAGS_TOS = 2,
	INET_FLAGS_RECVOPTS = 3,
	INET_FLAGS_RETOPTS = 4,
	INET_FLAGS_PASSSEC = 5,
	INET_FLAGS_ORIGDSTADDR = 6,
	INET_FLAGS_CHECKSUM = 7,
	INET_FLAGS_RECVFRAGSIZE = 8,
	INET_FLAGS_RECVERR = 9,
	INET_FLAGS_RECVERR_RFC4884 = 10,
	INET_FLAGS_FREEBIND = 11,
	INET_FLAGS_HDRINCL = 12,
	INET_FLAGS_MC_LOOP = 13,
	INET_FLAGS_MC_ALL = 14,
	INET_FLAGS_TRANSPARENT = 15,
	INET_FLAGS_IS_ICSK = 16,
	INET_FLAGS_NODEFRAG = 17,
	INET_FLAGS_BIND_ADDRESS_NO_PORT = 18,
	INET_FLAGS_DEFER_CONNECT = 19,
	INET_FLAGS_MC6_LOOP = 20,
	INET_FLAGS_RECVERR6_RFC4884 = 21,
	INET_FLAGS_MC6_ALL = 22,
	INET_FLAGS_AUTOFLOWLABEL_SET = 23,
	INET_FLAGS_AUTOFLOWLABEL = 24,
	INET_FLAGS_DONTFRAG = 25,
	INET_FLAGS_RECVERR6 = 26,
	INET_FLAGS_REPFLOW = 27,
	INET_FLAGS_RTALERT_ISOLATE = 28,
	INET_FLAGS_SNDFLOW = 29,
	INET_FLAGS_RTALERT = 30,
};

static inline struct inet_sock *inet_sk(const struct sock *sk) { return (struct inet_sock *)sk; }

/* The state as a lock-free reader sees it, paired with inet_sk_state_store. */
static inline int inet_sk_state_load(const struct sock *sk) { return smp_load_acquire(&sk->sk_state); }

/* A send's control record with the socket's own defaults: mark,
 * timestamping flags, bound device and source address. */
static inline void ipcm_init_sk(struct ipcm_cookie *ipcm, const struct inet_sock *inet)
{
	ipcm_init(ipcm);
	ipcm->sockc.mark = READ_ONCE(inet->sk.sk_mark);
	ipcm->sockc.tsflags = READ_ONCE(inet->sk.sk_tsflags);
	ipcm->oif = READ_ONCE(inet->sk.sk_bound_dev_if);
	ipcm->addr = inet->inet_saddr;
}

/* A send without options of its own uses the socket's, copied under RCU:
 * a concurrent option change frees the ones it replaces. */
static inline void ipcm_use_sock_options(struct ipcm_cookie *ipcm, struct inet_sock *inet, struct ip_options_data *copy)
{
	if (ipcm->opt)
		return;
	rcu_read_lock();
	struct ip_options_rcu *inet_opt = rcu_dereference(inet->inet_opt);
	if (inet_opt) {
		memcpy(copy, inet_opt, sizeof(*inet_opt) + inet_opt->opt.optlen);
		ipcm->opt = &copy->opt;
	}
	rcu_read_unlock();
}

static inline bool inet_test_bit(int nr, const struct sock *sk)
{
	return test_bit(nr, &inet_sk(sk)->inet_flags);
}
static inline void inet_set_bit(int nr, struct sock *sk) { set_bit(nr, &inet_sk(sk)->inet_flags); }
static inline void inet_clear_bit(int nr, struct sock *sk) { clear_bit(nr, &inet_sk(sk)->inet_flags); }
static inline void inet_assign_bit(int nr, struct sock *sk, bool val)
{
	if (val)
		inet_set_bit(nr, sk);
	else
		inet_clear_bit(nr, sk);
}

/* A transparent socket, or one writing its own headers, may send from an
 * address no local device has. */
static inline u8 inet_sk_flowi_flags(const struct sock *sk)
{
	return inet_test_bit(INET_FLAGS_TRANSPARENT, sk) || inet_test_bit(INET_FLAGS_HDRINCL, sk) ? FLOWI_FLAG_ANYSRC
												   : 0;
}

/* The flow an IPv4 socket's packet routes by, with an input device of
 * loopback as every locally sent packet has; ports and ICMP fields the
 * caller adds after. */
static inline void inet_flow_init(struct flowi4 *fl4, const struct sock *sk, int oif, u32 mark, u8 tos, u8 scope,
				  u8 proto, u8 flags, __be32 daddr, __be32 saddr)
{
	*fl4 = {};
	fl4->flowi4_oif = oif;
	fl4->flowi4_iif = 1; /* the loopback device */
	fl4->flowi4_mark = mark;
	fl4->flowi4_tos = tos;
	fl4->flowi4_scope = scope;
	fl4->flowi4_proto = proto;
	fl4->flowi4_flags = flags;
	fl4->flowi4_uid = sk->sk_uid;
	fl4->daddr = daddr;
	fl4->saddr = saddr;
}

/* Path-MTU discovery modes. */
enum {
	IP_PMTUDISC_DONT = 0,
	IP_PMTUDISC_WANT = 1,
	IP_PMTUDISC_DO = 2,
	IP_PMTUDISC_PROBE = 3,
	IP_PMTUDISC_INTERFACE = 4,
	IP_PMTUDISC_OMIT = 5,
};

/* The socket's mode uses the route's path MTU. */
static inline bool ip_sk_use_pmtu(const struct sock *sk) { return READ_ONCE(inet_sk(sk)->pmtudisc) < IP_PMTUDISC_PROBE; }

/* The socket's mode lets datagrams grow past the MTU and be fragmented. */
static inline bool ip_sk_ignore_df(const struct sock *sk)
{
	u8 pmtudisc = READ_ONCE(inet_sk(sk)->pmtudisc);

	return pmtudisc < IP_PMTUDISC_DO || pmtudisc == IP_PMTUDISC_OMIT;
}

/* One router-alert socket of a namespace's chain. */
struct ip_ra_chain {
	struct ip_ra_chain __rcu *next;
	struct sock *sk;
	union {
		void (*destructor)(struct sock *);
		struct sock *saved_sk;
	};
	struct rcu_head rcu;
};

extern "C" {
/* The destructor of every IPv4 socket. */
void inet_sock_destruct(struct sock *sk);
}
