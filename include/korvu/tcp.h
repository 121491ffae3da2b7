/* TCP: its socket record, its start-up tables, its congestion-control
 * registry and its upper-layer protocol list, and what the socket layer
 * asks of it. */
#pragma once

#include <korvu/hrtimer.h>
#include <korvu/inetpeer.h>
#include <korvu/inet_connection_sock.h>
#include <korvu/list.h>
#include <korvu/memcontrol.h>
#include <korvu/percpu_counter.h>
#include <korvu/proc_fs.h>
#include <korvu/rbtree.h>
#include <korvu/siphash.h>
#include <korvu/rstreason.h>
#include <korvu/seqlock.h>
#include <korvu/sock.h>
#include <korvu/win_minmax.h>
#include <uapi/korvu/tcp.h>

#define TCP_CA_UNSPEC 0
#define TCP_CA_NAME_MAX 16
#define TCP_ULP_NAME_MAX 16

struct module;
struct request_sock;
struct tcp_request_sock_ops;
struct ack_sample;
struct rate_sample;
union tcp_cc_info;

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

/* Congestion-avoidance states. */
enum tcp_ca_state {
	TCP_CA_Open = 0,
	TCP_CA_Disorder = 1,
	TCP_CA_CWR = 2,
	TCP_CA_Recovery = 3,
	TCP_CA_Loss = 4,
};

enum tcp_ca_event {
	CA_EVENT_TX_START,
	CA_EVENT_CWND_RESTART,
	CA_EVENT_COMPLETE_CWR,
	CA_EVENT_LOSS,
	CA_EVENT_ECN_NO_CE,
	CA_EVENT_ECN_IS_CE,
};

/* Any user may select the algorithm; its connections must send ECT. */
#define TCP_CONG_NON_RESTRICTED 0x1
#define TCP_CONG_NEEDS_ECN 0x2
#define TCP_CONG_MASK (TCP_CONG_NON_RESTRICTED | TCP_CONG_NEEDS_ECN)

/* One congestion-control algorithm. */
struct tcp_congestion_ops {
	u32 (*ssthresh)(struct sock *sk);
	void (*cong_avoid)(struct sock *sk, u32 ack, u32 acked);
	void (*set_state)(struct sock *sk, u8 new_state);
	void (*cwnd_event)(struct sock *sk, enum tcp_ca_event ev);
	void (*in_ack_event)(struct sock *sk, u32 flags);
	void (*pkts_acked)(struct sock *sk, const struct ack_sample *sample);
	u32 (*min_tso_segs)(struct sock *sk);
	void (*cong_control)(struct sock *sk, u32 ack, int flag, const struct rate_sample *rs);
	u32 (*undo_cwnd)(struct sock *sk);
	u32 (*sndbuf_expand)(struct sock *sk);
	size_t (*get_info)(struct sock *sk, u32 ext, int *attr, union tcp_cc_info *info);
	char name[TCP_CA_NAME_MAX];
	struct module *owner;
	struct list_head list;
	u32 key;
	u32 flags;
	void (*init)(struct sock *sk);
	void (*release)(struct sock *sk);
};

struct tcp_sack_block {
	u32 start_seq;
	u32 end_seq;
};

/* Options received from the peer. */
struct tcp_options_received {
	int ts_recent_stamp;
	u32 ts_recent;
	u32 rcv_tsval;
	u32 rcv_tsecr;
	u16 saw_tstamp : 1, tstamp_ok : 1, dsack : 1, wscale_ok : 1, sack_ok : 3, smc_ok : 1, snd_wscale : 4,
		rcv_wscale : 4;
	u8 saw_unknown : 1, unused : 7;
	u8 num_sacks;
	u16 user_mss;
	u16 mss_clamp;
};

/* One TCP endpoint; the groups keep what one path touches together. */
struct tcp_sock {
	struct inet_connection_sock inet_conn;

	/* Read mostly on transmit. */
	u32 max_window;
	u32 rcv_ssthresh;
	u32 reordering;
	u32 notsent_lowat;
	u16 gso_segs;
	struct sk_buff *lost_skb_hint;
	struct sk_buff *retransmit_skb_hint;

	/* Read on transmit and receive. */
	u32 tsoffset;
	u32 snd_wnd;
	u32 mss_cache;
	u32 snd_cwnd;
	u32 prr_out;
	u32 lost_out;
	u32 sacked_out;
	u16 tcp_header_len;
	u8 scaling_ratio;
	u8 chrono_type : 2, repair : 1, tcp_usec_ts : 1, is_sack_reneg : 1, is_cwnd_limited : 1;

	/* Read mostly on receive. */
	u32 copied_seq;
	u32 rcv_tstamp;
	u32 snd_wl1;
	u32 tlp_high_seq;
	u32 rttvar_us;
	u32 retrans_out;
	u16 advmss;
	u16 urg_data;
	u32 lost;
	struct minmax rtt_min;
	struct rb_root out_of_order_queue;
	u32 snd_ssthresh;
	u8 recvmsg_inq : 1;

	/* Written on transmit. */
	u32 segs_out;
	u32 data_segs_out;
	u64 bytes_sent;
	u32 snd_sml;
	u32 chrono_start;
	u32 chrono_stat[3];
	u32 write_seq;
	u32 pushed_seq;
	u32 lsndtime;
	u32 mdev_us;
	u32 rtt_seq;
	u64 tcp_wstamp_ns;
	struct list_head tsorted_sent_queue;
	struct sk_buff *highest_sack;
	u8 ecn_flags;

	/* Written on transmit and receive. */
	u8 nonagle : 4, rate_app_limited : 1;
	__be32 pred_flags;
	u64 tcp_clock_cache;
	u64 tcp_mstamp;
	u32 rcv_nxt;
	u32 snd_nxt;
	u32 snd_una;
	u32 window_clamp;
	u32 srtt_us;
	u32 packets_out;
	u32 snd_up;
	u32 delivered;
	u32 delivered_ce;
	u32 app_limited;
	u32 rcv_wnd;
	struct tcp_options_received rx_opt;

	/* Written on receive. */
	u64 bytes_received;
	u32 segs_in;
	u32 data_segs_in;
	u32 rcv_wup;
	u32 max_packets_out;
	u32 cwnd_usage_seq;
	u32 rate_delivered;
	u32 rate_interval_us;
	u32 rcv_rtt_last_tsecr;
	u64 first_tx_mstamp;
	u64 delivered_mstamp;
	u64 bytes_acked;
	struct {
		u32 rtt_us;
		u32 seq;
		u64 time;
	} rcv_rtt_est;
	struct {
		int space;
		u32 seq;
		u64 time;
	} rcvq_space;

	/* The rest. */
	u32 dsack_dups;
	u32 compressed_ack_rcv_nxt;
	struct list_head tsq_node;
	struct {
		u64 mstamp;
		u32 rtt_us;
		u32 end_seq;
		u32 last_delivered;
		u8 reo_wnd_steps;
		u8 reo_wnd_persist : 5, dsack_seen : 1, advanced : 1;
	} rack;
	u8 compressed_ack;
	u8 dup_ack_counter : 2, tlp_retrans : 1, thin_lto : 1, fastopen_connect : 1, fastopen_no_cookie : 1,
		fastopen_client_fail : 2;
	u8 frto : 1;
	u8 repair_queue;
	u8 save_syn : 2, syn_data : 1, syn_fastopen : 1, syn_fastopen_exp : 1, syn_fastopen_ch : 1,
		syn_data_acked : 1;
	u8 keepalive_probes;
	u32 tcp_tx_delay;
	u32 mdev_max_us;
	u32 reord_seen;
	u32 snd_cwnd_cnt;
	u32 snd_cwnd_clamp;
	u32 snd_cwnd_used;
	u32 snd_cwnd_stamp;
	u32 prior_cwnd;
	u32 prr_delivered;
	u32 last_oow_ack_time;
	struct hrtimer pacing_timer;
	struct hrtimer compressed_ack_timer;
	struct sk_buff *ooo_last_skb;
	struct tcp_sack_block duplicate_sack[1];
	struct tcp_sack_block selective_acks[4];
	struct tcp_sack_block recv_sack_cache[4];
	int lost_cnt_hint;
	u32 prior_ssthresh;
	u32 high_seq;
	u32 retrans_stamp;
	u32 undo_marker;
	int undo_retrans;
	u64 bytes_retrans;
	u32 total_retrans;
	u32 rto_stamp;
	u16 total_rto;
	u16 total_rto_recoveries;
	u32 total_rto_time;
	u32 urg_seq;
	unsigned int keepalive_time;
	unsigned int keepalive_intvl;
	int linger2;
	u8 bpf_sock_ops_cb_flags;
	u8 bpf_chg_cc_inprogress : 1;
	u16 timeout_rehash;
	u32 rcv_ooopack;
	struct {
		u32 probe_seq_start;
		u32 probe_seq_end;
	} mtu_probe;
	u32 plb_rehash;
	u32 mtu_info;
	bool is_mptcp;
	bool syn_smc;
	bool (*smc_hs_congested)(const struct sock *sk);
	const void *af_specific;
	void __rcu *md5sig_info;
	void *fastopen_req;
	struct request_sock __rcu *fastopen_rsk;
	void *saved_syn;
};

static inline struct tcp_sock *tcp_sk(const struct sock *sk) { return (struct tcp_sock *)sk; }

static inline u32 tcp_snd_cwnd(const struct tcp_sock *tp) { return tp->snd_cwnd; }
static inline void tcp_snd_cwnd_set(struct tcp_sock *tp, u32 val)
{
	WARN_ON_ONCE((int)val <= 0);
	tp->snd_cwnd = val;
}

/* What one acknowledgement showed, OR-ed together by its processing steps;
 * the callers may preset SLOWPATH, UPDATE_TS_RECENT and NO_CHALLENGE_ACK. */
#define ACKF_DATA 0x00001
#define ACKF_WIN_UPDATE 0x00002
#define ACKF_DATA_ACKED 0x00004
#define ACKF_RETRANS_DATA_ACKED 0x00008
#define ACKF_SYN_ACKED 0x00010
#define ACKF_DATA_SACKED 0x00020
#define ACKF_ECE 0x00040
#define ACKF_LOST_RETRANS 0x00080
#define ACKF_SLOWPATH 0x00100
#define ACKF_ORIG_SACK_ACKED 0x00200
#define ACKF_SND_UNA_ADVANCED 0x00400
#define ACKF_DSACKING_ACK 0x00800
#define ACKF_SET_XMIT_TIMER 0x01000
#define ACKF_SACK_RENEGING 0x02000
#define ACKF_UPDATE_TS_RECENT 0x04000
#define ACKF_NO_CHALLENGE_ACK 0x08000
#define ACKF_ACK_MAYBE_DELAYED 0x10000
#define ACKF_DSACK_TLP 0x20000
#define ACKF_ACKED (ACKF_DATA_ACKED | ACKF_SYN_ACKED)
#define ACKF_NOT_DUP (ACKF_DATA | ACKF_WIN_UPDATE | ACKF_ACKED)
#define ACKF_CA_ALERT (ACKF_DATA_SACKED | ACKF_ECE | ACKF_DSACKING_ACK)
#define ACKF_FORWARD_PROGRESS (ACKF_ACKED | ACKF_DATA_SACKED)

/* Events told to a congestion module's in_ack_event. */
enum tcp_ca_ack_event_flags {
	CA_ACK_SLOWPATH = 1 << 0,
	CA_ACK_WIN_UPDATE = 1 << 1,
	CA_ACK_ECE = 1 << 2,
};

/* One delivery-rate sample, filled while an acknowledgement is processed. */
struct rate_sample {
	u64 prior_mstamp;
	u32 prior_delivered;
	u32 prior_delivered_ce;
	s32 delivered;
	s32 delivered_ce;
	long interval_us;
	u32 snd_interval_us;
	u32 rcv_interval_us;
	long rtt_us;
	int losses;
	u32 acked_sacked;
	u32 prior_in_flight;
	u32 last_end_seq;
	bool is_app_limited;
	bool is_retrans;
	bool is_ack_delayed;
};

/* What a congestion module's pkts_acked learns of one acknowledgement. */
struct ack_sample {
	u32 pkts_acked;
	s32 rtt_us;
	u32 in_flight;
};

/* Socket-operation callbacks a connection asked for. */
#define BPF_SOCK_OPS_RTT_CB_FLAG 8
#define BPF_SOCK_OPS_RTT_CB 12

/* The RTO bounds and the longest probe back-off shift. */
#define TCP_RTO_MAX ((unsigned)(120 * HZ))
#define TCP_RTO_MIN ((unsigned)(HZ / 5))

/* TCP's defaults. */
#define TCP_INIT_CWND 10
#define TCP_MSS_DEFAULT 536U
#define TCP_INFINITE_SSTHRESH 0x7fffffff
#define TCP_TIMEOUT_INIT ((unsigned)(1 * HZ))
#define TCP_DELACK_MAX ((unsigned)(HZ / 5))
#define TCP_RTO_MAX ((unsigned)(120 * HZ))
#define TCP_SYNACK_RETRIES 5

/* TCP's request socket: the connection being set up, what it agreed and
 * whether it is a fast-open request a listener's child still needs. */
struct tcp_request_sock {
	struct inet_request_sock req;
	const struct tcp_request_sock_ops *af_specific;
	u64 snt_synack;
	bool tfo_listener;
	bool is_mptcp;
	bool req_usec_ts;
	bool drop_req;
	u32 txhash;
	u32 rcv_isn;
	u32 snt_isn;
	u32 ts_off;
	u32 last_oow_ack_time;
	u32 rcv_nxt;
	u8 syn_tos;
};

static inline struct tcp_request_sock *tcp_rsk(const struct request_sock *req)
{
	return (struct tcp_request_sock *)req;
}

/* Sequence-number order, modulo 2^32. */
static inline bool before(u32 seq1, u32 seq2) { return (s32)(seq1 - seq2) < 0; }
static inline bool after(u32 seq2, u32 seq1) { return before(seq1, seq2); }
/* Whether seq2 <= seq1 <= seq3 in sequence order. */
static inline bool between(u32 seq1, u32 seq2, u32 seq3) { return seq3 - seq2 >= seq1 - seq2; }

static inline bool tcp_in_slow_start(const struct tcp_sock *tp) { return tcp_snd_cwnd(tp) < tp->snd_ssthresh; }

/* Whether the window, not the application, limits sending; in slow start
 * a window under twice the most sent at once still counts. */
static inline bool tcp_is_cwnd_limited(const struct sock *sk)
{
	const struct tcp_sock *tp = tcp_sk(sk);

	if (tp->is_cwnd_limited)
		return true;
	if (tcp_in_slow_start(tp))
		return tcp_snd_cwnd(tp) < 2 * tp->max_packets_out;
	return false;
}

/* CUBIC's state in a connection's congestion private area. */
struct bictcp {
	u32 cnt;
	u32 last_max_cwnd;
	u32 last_cwnd;
	u32 last_time;
	u32 bic_origin_point;
	u32 bic_K;
	u32 delay_min;
	u32 epoch_start;
	u32 ack_cnt;
	u32 tcp_cwnd;
	u16 unused;
	u8 sample_cnt;
	u8 found;
	u32 round_start;
	u32 end_seq;
	u32 last_ack;
	u32 curr_rtt;
};

/* The window that much receive-buffer space holds, once per-buffer
 * overhead is taken off. */
static inline int tcp_win_from_space(const struct sock *sk, s64 space)
{
	return (int)((space * tcp_sk(sk)->scaling_ratio) >> 8);
}

/* The protocol's pressure, or that of the socket's memory group or one
 * of its ancestors. */
static inline bool tcp_under_memory_pressure(const struct sock *sk)
{
	if (mem_cgroup_sockets_enabled() && sk->sk_memcg && mem_cgroup_under_socket_pressure(sk->sk_memcg))
		return true;
	return sk->sk_prot && sk_under_memory_pressure(sk);
}

/* Under memory pressure the offered window stops growing past four
 * segments, unless memory reserved for the socket still covers more. */
static inline void tcp_adjust_rcv_ssthresh(struct sock *sk)
{
	struct tcp_sock *tp = tcp_sk(sk);

	tp->rcv_ssthresh = tp->rcv_ssthresh < 4U * tp->advmss ? tp->rcv_ssthresh : 4U * tp->advmss;
	int unused = sk_unused_reserved_mem(sk);
	if (unused > 0 && (u32)tcp_win_from_space(sk, unused) > tp->rcv_ssthresh)
		tp->rcv_ssthresh = (u32)tcp_win_from_space(sk, unused);
}

/* The smallest delayed-acknowledgement time-out, and the quick
 * acknowledgements a data event and an ECN event may ask for. */
#define TCP_ATO_MIN ((unsigned)(HZ / 25))
#define TCP_MAX_QUICKACKS 16U
#define TCP_ECN_QUICKACKS 2U

/* ecn_flags */
#define TCP_ECN_OK 1
#define TCP_ECN_QUEUE_CWR 2
#define TCP_ECN_DEMAND_CWR 4
#define TCP_ECN_SEEN 8

/* Quick acknowledgements for about half a window of segments, at most
 * max_quickacks. */
static inline void tcp_incr_quickack(struct sock *sk, unsigned int max_quickacks)
{
	struct inet_connection_sock *icsk = inet_csk(sk);
	unsigned int quickacks = tcp_sk(sk)->rcv_wnd / (2 * icsk->icsk_ack.rcv_mss);

	if (quickacks == 0)
		quickacks = 2;
	quickacks = quickacks < max_quickacks ? quickacks : max_quickacks;
	if (quickacks > icsk->icsk_ack.quick)
		icsk->icsk_ack.quick = (u8)quickacks;
}

static inline void tcp_enter_quickack_mode(struct sock *sk, unsigned int max_quickacks)
{
	struct inet_connection_sock *icsk = inet_csk(sk);

	tcp_incr_quickack(sk, max_quickacks);
	icsk->icsk_ack.pingpong = 0;
	icsk->icsk_ack.ato = TCP_ATO_MIN;
}

/* TCP header flags, as in byte 13 of the header. */
#define TCPHDR_FIN 0x01
#define TCPHDR_SYN 0x02
#define TCPHDR_RST 0x04
#define TCPHDR_PSH 0x08
#define TCPHDR_ACK 0x10
#define TCPHDR_URG 0x20
#define TCPHDR_ECE 0x40
#define TCPHDR_CWR 0x80

/* The 32-bit word at offset 12 of a header (data offset, reserved bits,
 * flags, window) in network order: several flags are tested in one go. */
static inline __be32 tcp_flag_word(const struct tcphdr *th) { return ((const __be32 *)th)[3]; }
/* Header flags (TCPHDR_*) where they sit in that word. */
static inline __be32 tcp_flag_word_bits(u32 flags) { return htonl(flags << 16); }

/* Per-buffer TCP state, kept in the control area while TCP holds the
 * buffer; its first 24 bytes are the IP layer's once the packet leaves. */
struct tcp_skb_cb {
	u32 seq;
	u32 end_seq;
	u16 tcp_gso_segs;
	u16 tcp_gso_size;
	u8 tcp_flags;
	u8 sacked;
	u8 ip_dsfield;
	u8 txstamp_ack : 1, eor : 1, has_rxtstamp : 1, unused : 5;
	u32 ack_seq;
	union {
		struct {
			u32 is_app_limited : 1, delivered_ce : 20, unused : 11;
			u32 delivered;
			u64 first_tx_mstamp;
			u64 delivered_mstamp;
		} tx;
		u8 header[24];
	};
};
static_assert(sizeof(struct tcp_skb_cb) <= sizeof(((struct sk_buff *)nullptr)->cb), "TCP's control block fits");
#define TCP_SKB_CB(__skb) ((struct tcp_skb_cb *)&((__skb)->cb[0]))

enum tcp_skb_cb_sacked_flags {
	TCPCB_SACKED_ACKED = 1,
	TCPCB_SACKED_RETRANS = 2,
	TCPCB_LOST = 4,
	TCPCB_TAGBITS = TCPCB_SACKED_ACKED | TCPCB_SACKED_RETRANS | TCPCB_LOST,
	TCPCB_REPAIRED = 16,
	TCPCB_EVER_RETRANS = 128,
	TCPCB_RETRANS = TCPCB_SACKED_RETRANS | TCPCB_EVER_RETRANS | TCPCB_REPAIRED,
};

static inline int tcp_skb_pcount(const struct sk_buff *skb) { return TCP_SKB_CB(skb)->tcp_gso_segs; }

/* Options an outgoing segment carries, sized before the header is
 * written. */
#define OUTOPT_SACK_PERM 0x001
#define OUTOPT_TIMESTAMP 0x002
#define OUTOPT_MD5 0x004
#define OUTOPT_WSCALE 0x008
#define OUTOPT_FASTOPEN_COOKIE 0x100
#define OUTOPT_SMC 0x200
#define OUTOPT_MPTCP 0x400

#define MAX_TCP_OPTION_SPACE 40
#define TCPOLEN_MSS_ALIGNED 4
#define TCPOLEN_TSTAMP_ALIGNED 12
#define TCPOLEN_WSCALE_ALIGNED 4
#define TCPOLEN_SACKPERM_ALIGNED 4
#define TCPOLEN_SACK_BASE_ALIGNED 4
#define TCPOLEN_SACK_PERBLOCK 8
#define TCPOLEN_MD5SIG_ALIGNED 20
#define TCPOLEN_EXP_SMC_BASE_ALIGNED 8
#define TCPOLEN_FASTOPEN_BASE 2
#define TCPOLEN_EXP_FASTOPEN_BASE 4
#define TCP_MIN_SND_MSS 48
#define TCP_MIN_ADVMSS 88

struct tcp_fastopen_cookie {
	u64 val[2];
	s8 len;
	bool exp;
};

struct mptcp_out_options {
	u16 suboptions;
};

struct tcp_out_options {
	u16 options;
	u16 mss;
	u8 ws;
	u8 num_sack_blocks;
	u8 hash_size;
	u8 bpf_opt_len;
	u8 *hash_location;
	u32 tsval, tsecr;
	struct tcp_fastopen_cookie *fastopen_cookie;
	struct mptcp_out_options mptcp;
};

/* A socket's fast-open request: the cookie its SYN carries. */
struct tcp_fastopen_request {
	struct tcp_fastopen_cookie cookie;
	struct msghdr *data;
	size_t size;
	int copied;
	struct ubuf_info *uarg;
};

/* The key that signs a segment; only MD5 keys occur. */
enum tcp_key_type { TCP_KEY_NONE = 0, TCP_KEY_MD5 = 1, TCP_KEY_AO = 2 };
struct tcp_md5sig_key;
struct tcp_key {
	union {
		struct tcp_md5sig_key *md5_key;
		void *ao_key;
	};
	enum tcp_key_type type;
};
static inline bool tcp_key_is_md5(const struct tcp_key *key) { return key->type == TCP_KEY_MD5; }

/* Where a connection's time goes. */
enum tcp_chrono {
	TCP_CHRONO_UNSPEC = 0,
	TCP_CHRONO_BUSY = 1,
	TCP_CHRONO_RWND_LIMITED = 2,
	TCP_CHRONO_SNDBUF_LIMITED = 3,
	__TCP_CHRONO_MAX,
};

/* The option bytes of a SYN, with the options chosen into *opts. */
unsigned int tcp_syn_options(struct sock *sk, struct sk_buff *skb, struct tcp_out_options *opts,
			     struct tcp_key *key);
/* The window field of a non-SYN segment; moves the offered window. */
u16 tcp_select_window(struct sock *sk);

/* Appends a name to a space-separated listing of at most maxlen bytes
 * (its end included); false, with a one-time warning, once it would not
 * fit. */
bool tcp_listing_add(char *buf, size_t maxlen, size_t *offs, const char *name);

extern "C" {
/* The global table set, memory thresholds, orphan limit and counters. */
extern long sysctl_tcp_mem[3];
extern int sysctl_tcp_max_orphans;
extern struct percpu_counter tcp_sockets_allocated;
extern unsigned int __percpu tcp_orphan_count;

/* TCP's start-up: its tables, limits and built-in algorithms. */
void tcp_init(void);
/* The defaults of a new TCP socket. */
void tcp_init_sock(struct sock *sk);
/* The orphan-count timer: sums the per-processor counts and re-arms. */
void tcp_orphan_update(struct timer_list *unused);
/* Handler of "thash_entries=": 1 when the text is a number. */
int set_thash_entries(char *str);

/* The congestion-control registry. Lookups run under RCU (or the list
 * lock); a connection holds a reference on its algorithm's provider. */
extern struct tcp_congestion_ops tcp_reno;
int tcp_register_congestion_control(struct tcp_congestion_ops *ca);
void tcp_unregister_congestion_control(struct tcp_congestion_ops *ca);
int tcp_set_default_congestion_control(struct net *net, const char *name);
struct tcp_congestion_ops *tcp_ca_find(const char *name);
struct tcp_congestion_ops *tcp_ca_find_autoload(const char *name);
struct tcp_congestion_ops *tcp_ca_find_key(u32 key);
/* The name of the congestion-control algorithm with that key, or NULL. */
const char *tcp_ca_get_name_by_key(u32 key, char *buffer);
/* The key of the congestion-control algorithm of that name, or
 * TCP_CA_UNSPEC; *ecn_ca tells whether it needs ECN. */
u32 tcp_ca_get_key_by_name(const char *name, bool *ecn_ca);
void tcp_assign_congestion_control(struct sock *sk);
void tcp_init_congestion_control(struct sock *sk);
void tcp_cleanup_congestion_control(struct sock *sk);
void tcp_get_available_congestion_control(char *buf, size_t maxlen);
void tcp_get_allowed_congestion_control(char *buf, size_t maxlen);
void tcp_get_default_congestion_control(struct net *net, char *name);
void tcp_cong_avoid_ai(struct tcp_sock *tp, u32 w, u32 acked);
u32 tcp_slow_start(struct tcp_sock *tp, u32 acked);
u32 tcp_reno_ssthresh(struct sock *sk);
void tcp_reno_cong_avoid(struct sock *sk, u32 ack, u32 acked);
u32 tcp_reno_undo_cwnd(struct sock *sk);
int tcp_congestion_default(void);

/* The upper-layer protocol list. */
int tcp_register_ulp(struct tcp_ulp_ops *type);
void tcp_unregister_ulp(struct tcp_ulp_ops *type);
void tcp_get_available_ulp(char *buf, size_t maxlen);
void tcp_cleanup_ulp(struct sock *sk);

/* The first key of a TCP socket's transmit time stamps: its next send
 * sequence number, or its oldest unacknowledged one. */
u32 tcp_tskey_start(const struct sock *sk, bool next_seq);
/* The transmit timers of a new socket, and the segment size for a path
 * MTU. */
void tcp_init_xmit_timers(struct sock *sk);
unsigned int tcp_sync_mss(struct sock *sk, u32 pmtu);

/* Segment transmission: the receive window offered now, the option
 * bytes of an established segment, the segment size, idle restart,
 * time-in-state accounting and the delayed-acknowledgement bound. */
u32 __tcp_select_window(struct sock *sk);
unsigned int tcp_established_options(struct sock *sk, struct sk_buff *skb, struct tcp_out_options *opts,
				     struct tcp_key *key);
void bpf_skops_hdr_opt_len(struct sock *sk, struct sk_buff *skb, struct request_sock *req,
			   struct sk_buff *syn_skb, int synack_type, struct tcp_out_options *opts,
			   unsigned int *remaining);
void bpf_skops_write_hdr_opt(struct sock *sk, struct sk_buff *skb, struct request_sock *req,
			     struct sk_buff *syn_skb, int synack_type, struct tcp_out_options *opts);
void tcp_chrono_start(struct sock *sk, const enum tcp_chrono type);
void tcp_chrono_stop(struct sock *sk, const enum tcp_chrono type);
u32 tcp_delack_max(const struct sock *sk);
unsigned int tcp_current_mss(struct sock *sk);
void tcp_cwnd_restart(struct sock *sk, s32 delta);
/* The initial congestion window: the route's, or 10. */
u32 tcp_init_cwnd(const struct tcp_sock *tp, const struct dst_entry *dst);

/* What a segment of new data tells the receiver: acknowledgement
 * timing, its round-trip estimate, ECN marks and room to grow the
 * offered window. */
void tcp_event_data_recv(struct sock *sk, struct sk_buff *skb);
void tcp_grow_window(struct sock *sk, const struct sk_buff *skb, bool adjust);
void __tcp_ecn_check_ce(struct sock *sk, const struct sk_buff *skb);
/* The receive segment size, from the segments that arrive. */
void tcp_measure_rcv_mss(struct sock *sk, const struct sk_buff *skb);

/* CUBIC, the default congestion control. */
extern struct tcp_congestion_ops cubictcp;
void cubictcp_init(struct sock *sk);
u32 cubictcp_recalc_ssthresh(struct sock *sk);
void cubictcp_cong_avoid(struct sock *sk, u32 ack, u32 acked);
void cubictcp_state(struct sock *sk, u8 new_state);
void cubictcp_cwnd_event(struct sock *sk, enum tcp_ca_event event);
void cubictcp_acked(struct sock *sk, const struct ack_sample *sample);
int cubictcp_register(void);
void cubictcp_unregister(void);
/* Acknowledgement processing. */
bool tcp_ack_update_rtt(struct sock *sk, const int flag, long seq_rtt_us, long sack_rtt_us, long ca_rtt_us,
			struct rate_sample *rs);
void tcp_in_ack_event(struct sock *sk, int flag);
bool tcp_challenge_ack_allowed(struct net *net);
void clean_acked_data_enable(struct inet_connection_sock *icsk, void (*cad)(struct sock *sk, u32 ack_seq));
void clean_acked_data_disable(struct inet_connection_sock *icsk);
void clean_acked_data_flush(void);
}

static inline struct tcphdr *tcp_hdr(const struct sk_buff *skb) { return (struct tcphdr *)skb_transport_header(skb); }

/* What SACK tagging found during one acknowledgement. */
struct tcp_sacktag_state {
	u64 first_sackt;
	u64 last_sackt;
	u32 reord;
	u32 sack_delivered;
	int flag;
	unsigned int mss_now;
	struct rate_sample *rate;
};

extern "C" {
/* Processes the acknowledgement of an incoming segment on a synchronised
 * connection: 1 when taken, 0 for an old one (only its SACK blocks
 * count), a negated drop reason when too old or for data never sent. The
 * segment's control block holds its sequence, end and acknowledgement
 * numbers and, in sacked, the offset of its SACK option (0: none). */
int tcp_ack(struct sock *sk, const struct sk_buff *skb, int flag);
void tcp_ack_tstamp(struct sock *sk, struct sk_buff *skb, const struct sk_buff *ack_skb, u32 prior_snd_una);
void __tcp_ack_snd_check(struct sock *sk, int ofo_possible);
}

/* Retransmission requests from loss recovery to the transmit side. */
enum { REXMIT_NONE = 0, REXMIT_LOST = 1, REXMIT_NEW = 2 };

extern "C" {
/* What acknowledgement processing asks of the engine half: SACK tagging,
 * delivery counting and rate samples, RACK, loss probes, pacing,
 * challenge ACKs, recovery retransmission and head trimming. */
int tcp_sacktag_write_queue(struct sock *sk, const struct sk_buff *ack_skb, u32 prior_snd_una,
			    struct tcp_sacktag_state *state);
void tcp_send_challenge_ack(struct sock *sk);
u32 tcp_newly_delivered(struct sock *sk, u32 prior_delivered, int flag);
void tcp_xmit_recovery(struct sock *sk, int rexmit);
void tcp_rate_gen(struct sock *sk, u32 delivered, u32 lost, bool is_sack_reneg, struct rate_sample *rs);
void tcp_rate_skb_delivered(struct sock *sk, struct sk_buff *skb, struct rate_sample *rs);
void tcp_rack_advance(struct tcp_sock *tp, u8 sacked, u32 end_seq, u64 xmit_time);
void tcp_rack_update_reo_wnd(struct sock *sk, struct rate_sample *rs);
void tcp_process_tlp_ack(struct sock *sk, u32 ack, int flag);
bool tcp_schedule_loss_probe(struct sock *sk, bool advancing_rto);
void tcp_update_pacing_rate(struct sock *sk);
int tcp_trim_head(struct sock *sk, struct sk_buff *skb, u32 len);

/* Undo, state changes and loss marking under loss recovery. */
void tcp_undo_cwnd_reduction(struct sock *sk, bool unmark_loss);
bool tcp_try_undo_recovery(struct sock *sk);
bool tcp_try_undo_loss(struct sock *sk, bool frto_undo);
void tcp_try_keep_open(struct sock *sk);
void tcp_try_to_open(struct sock *sk, int flag);
void tcp_set_ca_state(struct sock *sk, const u8 ca_state);
void tcp_newreno_mark_lost(struct sock *sk, bool snd_una_advanced);
bool tcp_rack_mark_lost(struct sock *sk);
void tcp_mark_head_lost(struct sock *sk, int packets, int mark_head);
void tcp_mark_skb_lost(struct sock *sk, struct sk_buff *skb);
void tcp_simple_retransmit(struct sock *sk);

/* Loss recovery. */
void tcp_identify_packet_loss(struct sock *sk, int *ack_flag);
void tcp_fastretrans_alert(struct sock *sk, const u32 prior_snd_una, int num_dupack, int *ack_flag, int *rexmit);
void tcp_cwnd_reduction(struct sock *sk, int newly_acked_sacked, int newly_lost, int flag);
void tcp_check_sack_reordering(struct sock *sk, const u32 low_seq, const int ts);
void tcp_enter_loss(struct sock *sk);
void tcp_enter_recovery(struct sock *sk, bool ece_ack);
void tcp_enter_cwr(struct sock *sk);
void tcp_add_reno_sack(struct sock *sk, int num_dupack, bool ece_ack);
void tcp_clear_retrans(struct tcp_sock *tp);

/* The transmit side's timers, window restart and time-in-state
 * accounting. */
void tcp_rearm_rto(struct sock *sk);
/* Time left until the head of the retransmission queue times out, in
 * microseconds; the full time-out (reported once) when there is none. */
s64 tcp_rto_delta_us(const struct sock *sk);
void tcp_chrono_stop(struct sock *sk, const enum tcp_chrono type);
void tcp_cwnd_restart(struct sock *sk, s32 delta);
/* The receive window offered now, and acknowledgements now or delayed. */
u32 __tcp_select_window(struct sock *sk);
void tcp_send_ack(struct sock *sk);
void tcp_send_delayed_ack(struct sock *sk);
}

/* An ACK due while a task held the socket goes out when it releases it. */
#define TCP_ACK_DEFERRED 6

/* The slow-start threshold now: the reduced one during window reduction,
 * else at least three quarters of the window. */
u32 tcp_current_ssthresh(const struct sock *sk);

/* The smallest RTO of a connection in microseconds: its own, unless its
 * route locks the RTO-minimum metric. */
u32 tcp_rto_min_us(const struct sock *sk);

/* SYN cookies: a listener whose SYN queue overflowed answers without
 * state; the returning ACK's cookie rebuilds the request. */
struct iphdr;
struct dst_entry;
struct request_sock_ops;

extern "C" {
/* The IPv4 TCP request-socket operations. */
extern struct request_sock_ops tcp_request_sock_ops;

/* The cookie for a SYN; *mssp becomes the MSS of the class encoded. */
u32 __cookie_v4_init_sequence(const struct iphdr *iph, const struct tcphdr *th, u16 *mssp);
u32 cookie_v4_init_sequence(const struct sk_buff *skb, u16 *mssp);
/* The MSS the ACK's cookie carries, or 0 when it is invalid or old. */
int __cookie_v4_check(const struct iphdr *iph, const struct tcphdr *th);
/* A cookie SYN-ACK's timestamp (ns), its low bits carrying the options. */
u64 cookie_init_timestamp(struct request_sock *req, u64 now);
/* Whether the options echoed in an ACK's timestamp are acceptable now. */
bool cookie_timestamp_decode(const struct net *net, struct tcp_options_received *opt);
struct request_sock *cookie_tcp_reqsk_alloc(const struct request_sock_ops *ops, struct sock *sk,
					    struct sk_buff *skb, struct tcp_options_received *tcp_opt, int mss,
					    u32 tsoff);
struct request_sock *cookie_bpf_check(struct sock *sk, struct sk_buff *skb);
struct sock *tcp_get_cookie_sock(struct sock *sk, struct sk_buff *skb, struct request_sock *req,
				 struct dst_entry *dst);
/* The listener (not a cookie ACK), the new child, or NULL (dropped). */
struct sock *cookie_v4_check(struct sock *sk, struct sk_buff *skb);

/* The family-neutral cookie: a keyed hash of the family's tuple (key c,
 * 0 or 1, with the time slot count) offsets the peer's sequence, the
 * slot and the 24 data bits. The check gives the data, or (u32)-1 for a
 * cookie two or more slots old. */
typedef u32 (*syncookie_hash_t)(const void *tuple, u32 count, int c);
u32 tcp_syn_cookie_make(syncookie_hash_t hash, const void *tuple, u32 sseq, u32 data);
u32 tcp_syn_cookie_check(syncookie_hash_t hash, const void *tuple, u32 cookie, u32 sseq);
/* True unless the listener (or its reuse group) overflowed its SYN queue
 * between two minutes ago and one second from now. */
bool tcp_synq_no_recent_overflow(const struct sock *sk);
/* A cookie request's window, scale and ECN from the listener and route. */
void cookie_tcp_req_window(struct sock *sk, struct request_sock *req, const struct dst_entry *dst, bool from_bpf);
}

/* How long after a listener's last SYN-queue overflow (the reuse
 * group's stamp, or its own in ts_recent_stamp) cookies are honoured. */
#define TCP_SYNCOOKIE_VALID (2 * 60 * HZ)

/* Fast open: the server's cookie keys, the client's decision to send
 * data in its SYN, and the pause after black holes. */
#define TCP_FASTOPEN_KEY_LENGTH 16
#define TCP_FASTOPEN_KEY_MAX 2
#define TCP_FASTOPEN_KEY_BUF_LENGTH (TCP_FASTOPEN_KEY_LENGTH * TCP_FASTOPEN_KEY_MAX)
#define TCP_FASTOPEN_COOKIE_MIN 4
#define TCP_FASTOPEN_COOKIE_MAX 16
#define TCP_FASTOPEN_COOKIE_SIZE 8

/* "tcp_fastopen" bits beside the client and server switches. */
#define TFO_CLIENT_NO_COOKIE 4
#define TFO_SERVER_COOKIE_NOT_REQD 0x200
#define TFO_SERVER_WO_SOCKOPT1 0x400

/* Why a client's SYN carried no data, or its data was lost. */
enum tcp_fastopen_client_fail {
	TFO_STATUS_UNSPEC,
	TFO_COOKIE_UNAVAILABLE,
	TFO_DATA_NOT_ACKED,
	TFO_SYN_RETRANSMITTED,
};

/* A key set, replaced whole and freed (zeroed) after a grace period. */
struct tcp_fastopen_context {
	siphash_key_t key[TCP_FASTOPEN_KEY_MAX];
	int num;
	struct rcu_head rcu;
};

extern "C" {
void tcp_fastopen_init_key_once(struct net *net);
int tcp_fastopen_reset_cipher(struct net *net, struct sock *sk, void *primary_key, void *backup_key);
int tcp_fastopen_get_cipher(struct net *net, struct inet_connection_sock *icsk, u64 *key);
void tcp_fastopen_destroy_cipher(struct sock *sk);
void tcp_fastopen_ctx_destroy(struct net *net);
void tcp_fastopen_ctx_free(struct rcu_head *head);
void tcp_fastopen_add_skb(struct sock *sk, struct sk_buff *skb);
bool tcp_fastopen_cookie_check(struct sock *sk, u16 *mss, struct tcp_fastopen_cookie *cookie);
bool tcp_fastopen_defer_connect(struct sock *sk, int *err);
void tcp_fastopen_active_disable(struct sock *sk);
bool tcp_fastopen_active_should_disable(struct sock *sk);
void tcp_fastopen_active_disable_ofo_check(struct sock *sk);
bool tcp_fastopen_active_detect_blackhole(struct sock *sk, bool expired);
}

/* The server's cookie for an IPv4 address pair under key `index` of a
 * context; false when the context has no such key. */
bool tcp_fastopen_cookie_gen_v4(const struct tcp_fastopen_context *ctx, int index, __be32 saddr, __be32 daddr,
				struct tcp_fastopen_cookie *foc);
/* Checks a presented cookie against the listener's keys (its own, else
 * the namespace's): 0 invalid, 1 valid under the primary key, 2 under
 * the backup; *valid_foc gets the primary key's cookie when there is a
 * key at all. */
int tcp_fastopen_cookie_gen_check_v4(struct sock *sk, __be32 saddr, __be32 daddr,
				     const struct tcp_fastopen_cookie *orig, struct tcp_fastopen_cookie *valid_foc);

/* The metrics cache: what past connections learned of a path. */
enum tcp_metric_index {
	TCP_METRIC_RTT,
	TCP_METRIC_RTTVAR,
	TCP_METRIC_SSTHRESH,
	TCP_METRIC_CWND,
	TCP_METRIC_REORDERING,
	TCP_METRIC_RTT_US,
	TCP_METRIC_RTTVAR_US,
	__TCP_METRIC_MAX,
};
#define TCP_METRIC_MAX (__TCP_METRIC_MAX - 1)
#define TCP_METRIC_MAX_KERNEL (TCP_METRIC_REORDERING + 1)

#include <uapi/korvu/tcp_metrics.h>

struct tcp_fastopen_metrics {
	u16 mss;
	u16 syn_loss : 10, try_exp : 2;
	unsigned long last_syn_loss;
	struct tcp_fastopen_cookie cookie;
};

/* One cache entry, keyed by (source, destination, namespace). */
struct tcp_metrics_block {
	struct tcp_metrics_block __rcu *tcpm_next;
	struct net *tcpm_net;
	struct inetpeer_addr tcpm_saddr;
	struct inetpeer_addr tcpm_daddr;
	unsigned long tcpm_stamp;
	u32 tcpm_lock;
	u32 tcpm_vals[TCP_METRIC_MAX_KERNEL];
	struct tcp_fastopen_metrics tcpm_fastopen;
	struct rcu_head rcu_head;
};

struct tcpm_hash_bucket {
	struct tcp_metrics_block __rcu *chain;
};

struct nlattr;

extern "C" {
/* The table and its size: 2^tcp_metrics_hash_log buckets. */
extern struct tcpm_hash_bucket *tcp_metrics_hash;
extern unsigned int tcp_metrics_hash_log;
extern unsigned int tcpmhash_entries;
void tcp_metrics_init(void);

struct tcp_metrics_block *__tcp_get_metrics(const struct inetpeer_addr *saddr, const struct inetpeer_addr *daddr,
					    struct net *net, unsigned int hash);
/* Caller holds RCU. */
struct tcp_metrics_block *tcp_get_metrics(struct sock *sk, struct dst_entry *dst, bool create);
bool addr_same(const struct inetpeer_addr *a, const struct inetpeer_addr *b);
void tcp_init_metrics(struct sock *sk);
bool tcp_peer_is_proven(struct request_sock *req, struct dst_entry *dst);
void tcpm_suck_dst(struct tcp_metrics_block *tm, const struct dst_entry *dst, bool fastopen_clear);
void tcp_fastopen_cache_get(struct sock *sk, u16 *mss, struct tcp_fastopen_cookie *cookie);
void tcp_fastopen_cache_set(struct sock *sk, u16 mss, struct tcp_fastopen_cookie *cookie, bool syn_lost,
			    u16 try_exp);
int set_tcpmhash_entries(char *str);
int parse_nl_saddr(struct nlattr **attrs, struct inetpeer_addr *addr);
/* Every change of a chain (soft interrupts off); the fast-open fields. */
extern spinlock_t tcp_metrics_lock;
extern seqlock_t fastopen_seqlock;
}

/* The bucket of a destination's hash in a namespace. */
static inline unsigned int tcpm_bucket(u32 h, const struct net *net)
{
	h ^= net_hash_mix(net);
	if (!tcp_metrics_hash_log)
		return 0;
	return (h * 0x61C88647U) >> (32 - tcp_metrics_hash_log);
}

static inline bool tcp_metric_locked(const struct tcp_metrics_block *tm, enum tcp_metric_index idx)
{
	return READ_ONCE(tm->tcpm_lock) & (1U << idx);
}

static inline u32 tcp_metric_get(const struct tcp_metrics_block *tm, enum tcp_metric_index idx)
{
	return READ_ONCE(tm->tcpm_vals[idx]);
}

static inline void tcp_metric_set(struct tcp_metrics_block *tm, enum tcp_metric_index idx, u32 val)
{
	WRITE_ONCE(tm->tcpm_vals[idx], val);
}


/* Counting in the namespace's TCP statistics. */
#ifndef TCP_INC_STATS
#define TCP_INC_STATS(net, field) SNMP_INC_STATS((net)->mib.tcp_statistics, field)
#define __TCP_INC_STATS(net, field) SNMP_INC_STATS((net)->mib.tcp_statistics, field)
#define TCP_ADD_STATS(net, field, val) SNMP_ADD_STATS((net)->mib.tcp_statistics, field, val)
#endif

extern "C" {
/* The receive backlog of an owned socket, the socket filter step, the
 * cached input route, and the checksum set-up of an outgoing IPv4
 * segment: the pseudo header's sum in the field, to be completed from
 * the transport header. tcp_add_backlog runs with the socket's spin lock
 * held and releases it when it refuses (true, with *reason set). */
bool tcp_add_backlog(struct sock *sk, struct sk_buff *skb, enum skb_drop_reason *reason);
int tcp_filter(struct sock *sk, struct sk_buff *skb);
void inet_sk_rx_dst_set(struct sock *sk, const struct sk_buff *skb);
void __tcp_v4_send_check(struct sk_buff *skb, __be32 saddr, __be32 daddr);
}

/* Header prediction applies again once nothing unusual is pending on the
 * receive side. */
static inline void tcp_fast_path_check(struct sock *sk)
{
	struct tcp_sock *tp = tcp_sk(sk);

	if (RB_EMPTY_ROOT(&tp->out_of_order_queue) && tp->rcv_wnd &&
	    atomic_read(&sk->sk_rmem_alloc) < READ_ONCE(sk->sk_rcvbuf) && !tp->urg_data && !tp->is_mptcp)
		tp->pred_flags = htonl((u32)(tp->tcp_header_len << 26) | 0x00100000U | (tp->snd_wnd >> tp->rx_opt.snd_wscale));
}

extern "C" {
/* Data reception: in-sequence data onto the receive queue, the
 * out-of-order tree, SACK and D-SACK upkeep, the peer's FIN and the
 * wake-ups. tcp_data_queue consumes the buffer in every case. */
void tcp_data_queue(struct sock *sk, struct sk_buff *skb);
void tcp_dsack_extend(struct sock *sk, u32 seq, u32 end_seq);
void tcp_fin(struct sock *sk);
void tcp_data_ready(struct sock *sk);
void tcp_check_space(struct sock *sk);
void tcp_done_with_error(struct sock *sk, int err);
/* Frees a dropped buffer, counting its segments as the socket's drops. */
void tcp_drop_reason(struct sock *sk, struct sk_buff *skb, enum skb_drop_reason reason);
/* Appends from's payload to to when in sequence; true when merged. */
bool tcp_try_coalesce(struct sock *sk, struct sk_buff *to, struct sk_buff *from, bool *fragstolen);
/* Appends an in-sequence buffer, advancing rcv_nxt; 1 when it was merged
 * into the tail (the caller frees what is left of it). */
int tcp_queue_rcv(struct sock *sk, struct sk_buff *skb, bool *fragstolen);
/* Admits size bytes of receive memory, collapsing and pruning the queues
 * when the buffer is full; 0 when admitted, -1 otherwise. */
int tcp_try_rmem_schedule(struct sock *sk, const struct sk_buff *skb, int size);
/* Rewrites the buffers from head up to tail covering [start, end) into
 * compact ones; list is the receive queue, or NULL for the tree root. */
void tcp_collapse(struct sock *sk, struct sk_buff_head *list, struct rb_root *root, struct sk_buff *head,
		  struct sk_buff *tail, u32 start, u32 end);
struct sk_buff *tcp_collapse_one(struct sock *sk, struct sk_buff *skb, struct sk_buff_head *list, struct rb_root *root);

/* What data reception asks of the rest of TCP: the detector of the
 * peer's spurious retransmissions, the pending compressed ACK, state
 * changes, time-wait, the end of a connection, the write queue's purge
 * and the send buffer's growth. */
void tcp_rcv_spurious_retrans(struct sock *sk, const struct sk_buff *skb);
void tcp_sack_compress_send_ack(struct sock *sk);
void tcp_set_state(struct sock *sk, int state);
void tcp_time_wait(struct sock *sk, int state, int timeo);
void tcp_done(struct sock *sk);
void tcp_write_queue_purge(struct sock *sk);
void tcp_sndbuf_expand(struct sock *sk);
}

/* urg_data: the urgent byte in its low bits, and its state. */
#ifndef TCP_URG_VALID
#define TCP_URG_VALID 0x0100
#define TCP_URG_NOTYET 0x0200
#define TCP_URG_READ 0x0400
#endif

extern "C" {
/* Reading the receive queue outside the receive call: the buffer holding
 * seq (buffers read to their end are freed on the way), the actor-driven
 * reader, the window-update ACK after reading, the queue-size ioctls, the
 * readable-bytes hint and the zero-copy checks. */
struct sk_buff *tcp_recv_skb(struct sock *sk, u32 seq, u32 *off);
/* Frees a receive-queue buffer read to its end; the readable bytes (up
 * to an out-of-line urgent byte, without the FIN). */
void tcp_eat_recv_skb(struct sock *sk, struct sk_buff *skb);
int tcp_inq(struct sock *sk);
int __tcp_read_sock(struct sock *sk, read_descriptor_t *desc, sk_read_actor_t recv_actor, bool noack, u32 *copied_seq);
int tcp_read_sock(struct sock *sk, read_descriptor_t *desc, sk_read_actor_t recv_actor);
int tcp_read_sock_noack(struct sock *sk, read_descriptor_t *desc, sk_read_actor_t recv_actor, bool noack,
			u32 *copied_seq);
void __tcp_cleanup_rbuf(struct sock *sk, int copied);
void tcp_cleanup_rbuf(struct sock *sk, int copied);
int tcp_ioctl(struct sock *sk, int cmd, int *karg);
int tcp_inq_hint(struct sock *sk);
bool can_map_frag(const skb_frag_t *frag);
int tcp_downgrade_zcopy_pure(struct sock *sk, struct sk_buff *skb);
/* Receive-buffer auto-tuning after data was copied to the reader. */
void tcp_rcv_space_adjust(struct sock *sk);
}

struct scm_timestamping_internal;
struct pipe_inode_info;

extern "C" {
/* The receive engine of a synchronized connection and the checks every
 * segment of one passes first; urgent data; the fast-open option. */
void tcp_rcv_established(struct sock *sk, struct sk_buff *skb);
bool tcp_validate_incoming(struct sock *sk, struct sk_buff *skb, const struct tcphdr *th, int syn_inerr);
void tcp_urg(struct sock *sk, struct sk_buff *skb, const struct tcphdr *th);
void tcp_parse_fastopen_option(int len, const unsigned char *cookie, bool syn, struct tcp_fastopen_cookie *foc,
			       bool exp_opt);
}

extern "C" {
/* The non-established states' receive machine and its neighbours. */
void tcp_rcv_synrecv_state_fastopen(struct sock *sk);
/* The FIN-WAIT-2 lifetime of an orphan (ticks). */
int tcp_fin_time(const struct sock *sk);
/* What the machine asks of the send side, the socket calls and the
 * metrics cache. */
int tcp_send_synack(struct sock *sk);
void tcp_shutdown(struct sock *sk, int how);
void tcp_update_metrics(struct sock *sk);
}

extern "C" {
/* Repair mode: data written straight into the receive queue. */
int tcp_send_rcvq(struct sock *sk, struct msghdr *msg, size_t size);
}

/* A sent buffer's departure time in microseconds. */
static inline u64 tcp_skb_timestamp_us(const struct sk_buff *skb) { return skb->skb_mstamp_ns / NSEC_PER_USEC; }

/* The start of the highest SACKed buffer's successor: snd_una with
 * nothing SACKed, snd_nxt when the hint ran off the queue. */
static inline u32 tcp_highest_sack_seq(const struct tcp_sock *tp)
{
	if (!tp->sacked_out)
		return tp->snd_una;
	if (!tp->highest_sack)
		return tp->snd_nxt;
	return TCP_SKB_CB(tp->highest_sack)->seq;
}

extern "C" {
/* The SACK scoreboard's steps: a walk over the queue for one block, the
 * marking of one buffer, the split at a block edge, and the accounting
 * of data shifted into a SACKed neighbour. */
struct sk_buff *tcp_sacktag_walk(struct sk_buff *skb, struct sock *sk, struct tcp_sack_block *next_dup,
				 struct tcp_sacktag_state *state, u32 start_seq, u32 end_seq, bool dup_sack_in);
u8 tcp_sacktag_one(struct sock *sk, struct tcp_sacktag_state *state, u8 sacked, u32 start_seq, u32 end_seq,
		   int dup_sack, int pcount, u64 xmit_time);
int tcp_match_skb_to_sack(struct sock *sk, struct sk_buff *skb, u32 start_seq, u32 end_seq);
/* Takes a buffer off the retransmission queue and frees it, returning
 * its charge. */
void tcp_rtx_queue_unlink_and_free(struct sk_buff *skb, struct sock *sk);
bool tcp_shifted_skb(struct sock *sk, struct sk_buff *prev, struct sk_buff *skb, struct tcp_sacktag_state *state,
		     unsigned int pcount, int shifted, int mss, bool dup_sack);
}

extern "C" {
/* RACK's loss scan and its reordering timer; the whole window resent
 * without a congestion response; the retransmission of marked data. */
void tcp_rack_detect_loss(struct sock *sk, u32 *reo_timeout);
s32 tcp_rack_skb_timeout(struct tcp_sock *tp, struct sk_buff *skb, u32 reo_wnd);
void tcp_rack_reo_timeout(struct sock *sk);
void tcp_non_congestion_loss_retransmit(struct sock *sk);
void tcp_xmit_retransmit_queue(struct sock *sk);
}

extern "C" {
/* Ends a connection whose retransmissions or probes went unanswered too
 * long; kills an orphan that holds too much (1 when it did). */
void tcp_write_err(struct sock *sk);
int tcp_out_of_resources(struct sock *sk, bool do_reset);
}

extern "C" {
/* The receive call and the in-kernel readers of the receive queue. */
int tcp_recvmsg(struct sock *sk, struct msghdr *msg, size_t len, int flags, int *addr_len);
int tcp_recvmsg_locked(struct sock *sk, struct msghdr *msg, size_t len, int flags,
		       struct scm_timestamping_internal *tss, int *cmsg_flags);
void tcp_recv_timestamp(struct msghdr *msg, const struct sock *sk, struct scm_timestamping_internal *tss);
void tcp_update_recv_tstamps(struct sk_buff *skb, struct scm_timestamping_internal *tss);
int tcp_peek_len(struct socket *sock);
int tcp_read_skb(struct sock *sk, skb_read_actor_t recv_actor);
void tcp_read_done(struct sock *sk, size_t len);
ssize_t tcp_splice_read(struct socket *sock, loff_t *ppos, struct pipe_inode_info *pipe, size_t len,
			unsigned int flags);
}

/* Closing: the time-outs of an orphan, the close-time defaults of the
 * socket options, and the fast-open switch bits. */
#define TCP_FIN_TIMEOUT (60 * HZ)
#define TCP_FIN_TIMEOUT_MAX (120 * HZ)
#define TCP_TIMEWAIT_LEN (60 * HZ)
#define TCP_KEEPALIVE_TIME (120 * 60 * HZ)
#define TCP_KEEPALIVE_INTVL (75 * HZ)
#define TCP_KEEPALIVE_PROBES 9
#define TCP_SYN_RETRIES 6
#define MAX_TCP_KEEPIDLE 32767
#define MAX_TCP_KEEPINTVL 32767
#define MAX_TCP_KEEPCNT 127
#define MAX_TCP_SYNCNT 127
#define MAX_TCP_WINDOW 32767U
#define TCP_MIN_RCVMSS 536U
#define TFO_CLIENT_ENABLE 1
#define TFO_SERVER_ENABLE 2
#define TCP_MAX_WSCALE 14

/* nonagle bits. */
#define TCP_NAGLE_OFF 1
#define TCP_NAGLE_CORK 2
#define TCP_NAGLE_PUSH 4

/* The states a teardown answers with a reset. */
#define TCP_RESET_STATES                                                                              \
	(TCPF_STATE(TCP_ESTABLISHED) | TCPF_STATE(TCP_SYN_RECV) | TCPF_STATE(TCP_FIN_WAIT1) |         \
	 TCPF_STATE(TCP_FIN_WAIT2) | TCPF_STATE(TCP_CLOSE_WAIT))

/* Where /proc/net/tcp's walk stands: in the listener or the established
 * hash, at which bucket and how far into it. */
enum tcp_seq_states {
	TCP_SEQ_STATE_LISTENING,
	TCP_SEQ_STATE_ESTABLISHED,
};

struct tcp_iter_state {
	struct seq_net_private p;
	enum tcp_seq_states state;
	struct sock *syn_wait_sk;
	int bucket, offset, sbucket, num;
	loff_t last_pos;
};

/* Which sockets a "tcp" file lists. */
struct tcp_seq_afinfo {
	sa_family_t family;
};

/* What a full socket's line in a "tcp" file shows besides its addresses
 * and ports, read without the socket lock; times in clock ticks. */
struct tcp_seq_sock_info {
	int state;
	u32 tx_queue;
	int rx_queue;
	int timer_active;
	unsigned long timer_delta;
	u32 retransmits;
	u32 uid;
	u32 probes_out;
	unsigned long ino;
	int refcnt;
	unsigned long rto;
	unsigned long ato;
	unsigned int quick;
	u32 cwnd;
	int last;
};

extern "C" {
/* Whether any socket asked for a transmit delay since start-up. */
extern int tcp_tx_delay_enabled;
/* Since when TCP is under memory pressure (a tick, never 0), or 0. */
extern unsigned long tcp_memory_pressure;
/* The orphan count as last summed. */
extern int tcp_orphan_cache;

/* Closing, disconnecting and aborting. */
void tcp_close(struct sock *sk, long timeout);
void __tcp_close(struct sock *sk, long timeout);
int tcp_disconnect(struct sock *sk, int flags);
int tcp_abort(struct sock *sk, int err);
void tcp_done(struct sock *sk);
bool tcp_check_oom(const struct sock *sk, int shift);
void tcp_enter_memory_pressure(struct sock *sk);
void tcp_free_fastopen_req(struct tcp_sock *tp);

/* Socket options of level SOL_TCP; other levels go to the address
 * family. */
int do_tcp_setsockopt(struct sock *sk, int level, int optname, sockptr_t optval, unsigned int optlen);
int do_tcp_getsockopt(struct sock *sk, int level, int optname, sockptr_t optval, sockptr_t optlen);
int tcp_setsockopt(struct sock *sk, int level, int optname, sockptr_t optval, unsigned int optlen);
int tcp_getsockopt(struct sock *sk, int level, int optname, char __user *optval, int __user *optlen);
bool tcp_bpf_bypass_getsockopt(int level, int optname);
void __tcp_sock_set_nodelay(struct sock *sk, bool on);
void __tcp_sock_set_cork(struct sock *sk, bool on);

/* Connection information. */
void tcp_get_info(struct sock *sk, struct tcp_info *info);
void tcp_get_info_chrono_stats(const struct tcp_sock *tp, struct tcp_info *info);
struct sk_buff *tcp_get_timestamping_opt_stats(const struct sock *sk, const struct sk_buff *orig_skb,
					       const struct sk_buff *ack_skb);

/* The /proc/net/tcp walk and file. */
void *listening_get_first(struct seq_file *seq);
void *listening_get_next(struct seq_file *seq, void *cur);
void *established_get_first(struct seq_file *seq);
void *established_get_next(struct seq_file *seq, void *cur);
void *tcp_get_idx(struct seq_file *seq, loff_t pos);
void tcp_seq_sock_info(struct seq_file *seq, struct sock *sk, struct tcp_seq_sock_info *info);
void *tcp_seq_start(struct seq_file *seq, loff_t *pos);
void *tcp_seq_next(struct seq_file *seq, void *v, loff_t *pos);
void tcp_seq_stop(struct seq_file *seq, void *v);
int tcp4_seq_show(struct seq_file *seq, void *v);
int tcp4_proc_init(void);
void tcp4_proc_exit(void);

/* What closing and the options ask of the rest of TCP: state changes,
 * senders of FIN, reset and window probe, the time-wait hand-over, the
 * write-queue purge, and the per-socket settings with their side
 * effects. */
void tcp_set_state(struct sock *sk, int state);
void tcp_send_fin(struct sock *sk);
void tcp_send_active_reset(struct sock *sk, gfp_t priority, enum sk_rst_reason reason);
void tcp_send_window_probe(struct sock *sk);
void tcp_time_wait(struct sock *sk, int state, int timeo);
void tcp_write_queue_purge(struct sock *sk);
void tcp_mtup_init(struct sock *sk);
int tcp_set_congestion_control(struct sock *sk, const char *name, bool load, bool cap_net_admin);
int tcp_set_ulp(struct sock *sk, const char *name);
int tcp_sock_set_keepidle_locked(struct sock *sk, int val);
int tcp_set_window_clamp(struct sock *sk, int val);
int tcp_zerocopy_receive(struct sock *sk, struct tcp_zerocopy_receive *zc, struct scm_timestamping_internal *tss);
/* Finishing a socket with an error, the read side's window update and
 * queue hint, pushing queued data, and fast open's keys. */
void tcp_done_with_error(struct sock *sk, int err);
void tcp_cleanup_rbuf(struct sock *sk, int copied);
int tcp_inq_hint(struct sock *sk);
void __tcp_push_pending_frames(struct sock *sk, unsigned int cur_mss, int nonagle);
void tcp_fastopen_init_key_once(struct net *net);
int tcp_fastopen_reset_cipher(struct net *net, struct sock *sk, void *primary_key, void *backup_key);
int tcp_fastopen_get_cipher(struct net *net, struct inet_connection_sock *icsk, u64 *key);
void tcp_fastopen_active_disable_ofo_check(struct sock *sk);
}
/* Deferred work a timer or a transmit completion leaves for the socket's
 * owner (bits of sk_tsq_flags); TCP_ACK_DEFERRED is bit 6. */
enum tsq_enum {
	TSQ_THROTTLED = 0,
	TSQ_QUEUED = 1,
	TCP_TSQ_DEFERRED = 2,
	TCP_WRITE_TIMER_DEFERRED = 3,
	TCP_DELACK_TIMER_DEFERRED = 4,
	TCP_MTU_REDUCED_DEFERRED = 5,
};

/* The queues a sent or unsent buffer sits in. */
enum tcp_queue {
	TCP_FRAG_IN_WRITE_QUEUE = 0,
	TCP_FRAG_IN_RTX_QUEUE = 1,
};

/* Timer constants in jiffies: the longest delayed ACK, the shortest
 * remaining probe interval, the retry after local congestion. */
#define TCP_DELACK_MIN TCP_ATO_MIN
#define TCP_TIMEOUT_MIN 2U
#define TCP_RESOURCE_PROBE_INTERVAL ((unsigned)(HZ / 2))
/* Room an ACK or probe buffer reserves for the headers below TCP. */
#define MAX_TCP_HEADER 256U
/* The true size that marks a buffer as a pure ACK. */
#define TCP_PURE_ACK_TRUESIZE 2U

/* Whether the buffer was marked a pure ACK when it was built. */
static inline bool skb_is_tcp_pure_ack(const struct sk_buff *skb) { return skb->truesize == TCP_PURE_ACK_TRUESIZE; }
static inline void skb_set_tcp_pure_ack(struct sk_buff *skb) { skb->truesize = TCP_PURE_ACK_TRUESIZE; }

/* Segments in flight: sent, not acknowledged, not selectively
 * acknowledged nor thought lost, plus retransmissions. */
static inline unsigned int tcp_packets_in_flight(const struct tcp_sock *tp)
{
	return tp->packets_out - (tp->sacked_out + tp->lost_out) + tp->retrans_out;
}

/* The segment count of a buffer cut at mss_now. */
static inline void tcp_set_skb_tso_segs(struct sk_buff *skb, unsigned int mss_now)
{
	if (skb->len <= mss_now) {
		TCP_SKB_CB(skb)->tcp_gso_segs = 1;
		TCP_SKB_CB(skb)->tcp_gso_size = 0;
	} else {
		TCP_SKB_CB(skb)->tcp_gso_segs = (u16)DIV_ROUND_UP(skb->len, mss_now);
		TCP_SKB_CB(skb)->tcp_gso_size = (u16)mss_now;
	}
}

/* The MSS a buffer was cut with (0 for a single segment). */
static inline int tcp_skb_mss(const struct sk_buff *skb) { return TCP_SKB_CB(skb)->tcp_gso_size; }

/* Now in the connection's TCP-timestamp clock (ms, or µs). */
static inline u32 tcp_time_stamp_ts(const struct tcp_sock *tp)
{
	return (u32)(tp->tcp_usec_ts ? tp->tcp_mstamp : tp->tcp_mstamp / 1000);
}

/* A buffer's departure time in the connection's timestamp clock. */
static inline u32 tcp_skb_timestamp_ts(bool usec_ts, const struct sk_buff *skb)
{
	return (u32)(usec_ts ? skb->skb_mstamp_ns / 1000 : skb->skb_mstamp_ns / 1000000);
}

/* The retransmission time-out with the current back-off. */
static inline unsigned long tcp_probe0_base(const struct sock *sk)
{
	return max((unsigned long)inet_csk(sk)->icsk_rto, (unsigned long)TCP_RTO_MIN);
}

/* The transmit queue's unsent head, or NULL. */
static inline struct sk_buff *tcp_send_head(const struct sock *sk) { return skb_peek(&sk->sk_write_queue); }
static inline struct sk_buff *tcp_rtx_queue_head(const struct sock *sk) { return skb_rb_first(&sk->tcp_rtx_queue); }

/* Sends a buffer with the socket's own rcv_nxt. */
extern "C" int __tcp_transmit_skb(struct sock *sk, struct sk_buff *skb, int clone_it, gfp_t gfp_mask, u32 rcv_nxt);
static inline int tcp_transmit_skb(struct sock *sk, struct sk_buff *skb, int clone_it, gfp_t gfp_mask)
{
	return __tcp_transmit_skb(sk, skb, clone_it, gfp_mask, tcp_sk(sk)->rcv_nxt);
}

extern "C" {
/* Segment transmission: bookkeeping after new data left, pushing the
 * write queue, and a pure ACK for rcv_nxt. */
void tcp_event_new_data_sent(struct sock *sk, struct sk_buff *skb);
void __tcp_send_ack(struct sock *sk, u32 rcv_nxt, u16 flags);

/* Retransmission and splitting of queued buffers, and the counters a
 * changed segment count moves. */
int __tcp_retransmit_skb(struct sock *sk, struct sk_buff *skb, int segs);
int tcp_fragment(struct sock *sk, enum tcp_queue tcp_queue, struct sk_buff *skb, u32 len, unsigned int mss_now,
		 gfp_t gfp);
void tcp_fragment_tstamp(struct sk_buff *skb, struct sk_buff *skb2);
void tcp_adjust_pcount(struct sock *sk, const struct sk_buff *skb, int decr);
int __pskb_trim_head(struct sk_buff *skb, int len);
/* Charges send memory that must not fail. */
void sk_forced_mem_schedule(struct sock *sk, int size);

/* The delayed-ACK and compressed-ACK timers, the time-based give-up test
 * and the zero-window probe interval within the user time-out. */
void tcp_delack_timer(struct timer_list *t);
void tcp_delack_timer_handler(struct sock *sk);
enum hrtimer_restart tcp_compressed_ack_kick(struct hrtimer *timer);
bool retransmits_timed_out(struct sock *sk, unsigned int boundary, unsigned int timeout);
u32 tcp_clamp_probe0_to_user_timeout(const struct sock *sk, u32 when);

/* What segment transmission asks of the engine half: option writing,
 * the IPv4 checksum, send-time and rate bookkeeping, the send engine,
 * the sequence tree, the clock, compressed-ACK flush and buffers. */
void tcp_options_write(struct tcphdr *th, struct tcp_sock *tp, const struct tcp_request_sock *tcprsk,
		       struct tcp_out_options *opts, struct tcp_key *key);
void tcp_v4_send_check(struct sock *sk, struct sk_buff *skb);
void tcp_update_skb_after_send(struct sock *sk, struct sk_buff *skb, u64 prior_wstamp);
void tcp_rate_skb_sent(struct sock *sk, struct sk_buff *skb);
bool tcp_write_xmit(struct sock *sk, unsigned int mss_now, int nonagle, int push_one, gfp_t gfp);
void tcp_rbtree_insert(struct rb_root *root, struct sk_buff *skb);
void tcp_mstamp_refresh(struct tcp_sock *tp);
void tcp_sack_compress_send_ack(struct sock *sk);
struct sk_buff *tcp_stream_alloc_skb(struct sock *sk, int size, gfp_t gfp, bool force_schedule);
bool tcp_skb_can_collapse(const struct sk_buff *to, const struct sk_buff *from);
int tcp_skb_shift(struct sk_buff *to, struct sk_buff *from, int pcount, int shiftlen);
void tcp_skb_collapse_tstamp(struct sk_buff *skb, const struct sk_buff *next_skb);
/* Wakes writers once acknowledgements freed send space. */
void tcp_check_space(struct sock *sk);

/* The transmit timer and what it runs: dispatch, retransmission with
 * back-off, zero-window probes, keepalive and pacing. */
void tcp_write_timer(struct timer_list *t);
void tcp_write_timer_handler(struct sock *sk);
void tcp_retransmit_timer(struct sock *sk);
void tcp_keepalive_timer(struct timer_list *t);
enum hrtimer_restart tcp_pace_kick(struct hrtimer *timer);
int tcp_retransmit_skb(struct sock *sk, struct sk_buff *skb, int segs);
void tcp_send_probe0(struct sock *sk);
int tcp_write_wakeup(struct sock *sk, int mib);
int tcp_xmit_probe_skb(struct sock *sk, int urgent, int mib);
/* Runs, on release, the work timers left for the socket's owner. */
void tcp_release_cb(struct sock *sk);
}

/* Opening connections: a listener's requests and their children, the
 * handshake's end on both sides and the active open. */
#include <korvu/percpu.h>
#include <korvu/secure_seq.h>
#include <korvu/snmp.h>

struct flowi;
struct dst_entry;
struct tcp_md5sig_key;

/* What a SYN-ACK answers: a queued request, a fast-open child, or a
 * cookie that keeps no state. */
enum tcp_synack_type {
	TCP_SYNACK_NORMAL = 0,
	TCP_SYNACK_FASTOPEN = 1,
	TCP_SYNACK_COOKIE = 2,
};

/* What an address family gives TCP's handling of a SYN on a listener. */
struct tcp_request_sock_ops {
	u16 mss_clamp;
	struct tcp_md5sig_key *(*req_md5_lookup)(const struct sock *sk, const struct sock *addr_sk);
	int (*calc_md5_hash)(char *location, const struct tcp_md5sig_key *md5, const struct sock *sk,
			     const struct sk_buff *skb);
	u32 (*cookie_init_seq)(const struct sk_buff *skb, u16 *mss);
	struct dst_entry *(*route_req)(const struct sock *sk, struct sk_buff *skb, struct flowi *fl,
				       struct request_sock *req, u32 tw_isn);
	union tcp_seq_and_ts_off (*init_seq_and_ts_off)(const struct net *net, const struct sk_buff *skb);
	int (*send_synack)(const struct sock *sk, struct dst_entry *dst, struct flowi *fl, struct request_sock *req,
			   struct tcp_fastopen_cookie *foc, enum tcp_synack_type synack_type, struct sk_buff *syn_skb);
};


/* Sock-ops events reported when a connection is established. */
#define BPF_SOCK_OPS_ACTIVE_ESTABLISHED_CB 4
#define BPF_SOCK_OPS_PASSIVE_ESTABLISHED_CB 5

/* The SYN-ACK time-out a new request starts with, and the largest. */
#define TCP_TIMEOUT_MAX ((unsigned)(120 * HZ))

#ifndef TCP_INC_STATS
#define TCP_INC_STATS(net, field) SNMP_INC_STATS((net)->mib.tcp_statistics, field)
#define __TCP_INC_STATS(net, field) SNMP_INC_STATS((net)->mib.tcp_statistics, field)
#endif

extern "C" {
/* The initial sequence number chosen when a time-wait socket gave its
 * tuple to a new SYN on this processor; 0 when none. */
DECLARE_PER_CPU(u32, tcp_tw_isn);

/* A SYN on a listener: answered from a request socket, a cookie or a
 * fast-open child, or dropped and counted; always 0. */
int tcp_conn_request(struct request_sock_ops *rsk_ops, const struct tcp_request_sock_ops *af_ops, struct sock *sk,
		     struct sk_buff *skb);
/* The MSS a stateless cookie for this SYN would encode; 0 for none. */
u16 tcp_get_syncookie_mss(struct request_sock_ops *rsk_ops, const struct tcp_request_sock_ops *af_ops,
			  struct sock *sk, struct tcphdr *th);

/* A segment for a request socket: the new child (locked), the listener
 * (answer with a reset), the fast-open child itself, or NULL (taken). */
struct sock *tcp_check_req(struct sock *sk, struct sk_buff *skb, struct request_sock *req, bool fastopen,
			   bool *req_stolen);
/* The child of a completed handshake, locked, or NULL. */
struct sock *tcp_create_openreq_child(const struct sock *sk, struct request_sock *req, struct sk_buff *skb);
/* The child's congestion control: the route's, or the default. */
void tcp_ca_openreq_child(struct sock *sk, const struct dst_entry *dst);
/* Gives the segment to the new child and releases it and the caller's
 * reference; the drop reason of its processing. */
int tcp_child_process(struct sock *parent, struct sock *child, struct sk_buff *skb);

/* Establishment: the active side's end of the handshake, what both
 * sides set up before data, and the receive segment estimate. */
void tcp_finish_connect(struct sock *sk, struct sk_buff *skb);
void tcp_init_transfer(struct sock *sk, int bpf_op, struct sk_buff *skb);
void tcp_initialize_rcv_mss(struct sock *sk);

/* Sends the SYN of a socket that connect routed and numbered. */
int tcp_connect(struct sock *sk);

/* What opening connections asks of the rest of TCP: option parsing, the
 * SYN-flood decision, the request's window, fast open on a listener,
 * proven peers, out-of-window rate limits, replies for requests, the
 * state machine of a new child, state changes, MTU probing, buffer
 * growth, metrics, send buffers and the send queues. */
void tcp_parse_options(const struct net *net, const struct sk_buff *skb, struct tcp_options_received *opt_rx,
		       int estab, struct tcp_fastopen_cookie *foc);
u16 tcp_parse_mss_option(const struct tcphdr *th, u16 user_mss);
bool tcp_syn_flood_action(struct sock *sk, const char *proto);
void tcp_select_initial_window(const struct sock *sk, int space, u32 mss, u32 *rcv_wnd, u32 *window_clamp,
			       int wscale_ok, u8 *rcv_wscale, u32 init_rcv_wnd);
void tcp_openreq_init_rwin(struct request_sock *req, const struct sock *sk_listener, const struct dst_entry *dst);
struct sock *tcp_try_fastopen(struct sock *sk, struct sk_buff *skb, struct request_sock *req,
			      struct tcp_fastopen_cookie *foc, const struct dst_entry *dst);
bool tcp_peer_is_proven(struct request_sock *req, struct dst_entry *dst);
bool tcp_oow_rate_limited(struct net *net, const struct sk_buff *skb, int mib_idx, u32 *last_oow_ack_time);
void tcp_reqsk_send_challenge_ack(struct sock *sk, struct sk_buff *skb, struct request_sock *req);
void tcp_synack_rtt_meas(struct sock *sk, struct request_sock *req);
int tcp_rcv_state_process(struct sock *sk, struct sk_buff *skb);
void tcp_reset(struct sock *sk, struct sk_buff *skb);
void tcp_mtup_init(struct sock *sk);
void tcp_init_metrics(struct sock *sk);
bool tcp_fastopen_cookie_check(struct sock *sk, u16 *mss, struct tcp_fastopen_cookie *cookie);
int tcp_wmem_schedule(struct sock *sk, int copy);
}

/* TCP over IPv4: the receive entry, connection set-up, stateless replies,
 * ICMP errors, time-wait sockets, registration and the socket calls. */
#include <korvu/inet_timewait_sock.h>

struct tcp_timewait_sock {
	struct inet_timewait_sock tw_sk;
	u32 tw_rcv_wnd;
	u32 tw_ts_offset;
	u32 tw_ts_recent;
	u32 tw_last_oow_ack_time;
	int tw_ts_recent_stamp;
	u32 tw_tx_delay;
	struct tcp_md5sig_key *tw_md5_key;
};

static inline struct tcp_timewait_sock *tcp_twsk(const struct sock *sk)
{
	return (struct tcp_timewait_sock *)sk;
}

/* What a segment reaching a time-wait socket calls for. */
enum tcp_tw_status {
	TCP_TW_SUCCESS = 0,
	TCP_TW_RST = 1,
	TCP_TW_ACK = 2,
	TCP_TW_SYN = 3,
};

/* The flag byte of a header (byte 13). */
static inline u8 tcp_flag_byte(const struct tcphdr *th) { return ((const u8 *)th)[13]; }

/* The connection's clock in its time-stamp unit (ms, or µs). */
static inline u32 tcp_clock_ts(bool usec_ts)
{
	u64 ns = ktime_get_ns();

	return usec_ts ? (u32)(ns / NSEC_PER_USEC) : (u32)(ns / NSEC_PER_MSEC);
}

/* Segments in, and data segments in, counted under the socket lock. */
static inline void tcp_segs_in(struct tcp_sock *tp, const struct sk_buff *skb)
{
	u16 segs = skb_shinfo(skb)->gso_segs ? skb_shinfo(skb)->gso_segs : 1;

	WRITE_ONCE(tp->segs_in, tp->segs_in + segs);
	if (skb->len > tcp_hdr(skb)->doff * 4U)
		WRITE_ONCE(tp->data_segs_in, tp->data_segs_in + segs);
}

extern "C" {
extern struct proto tcp_prot;
extern struct timewait_sock_ops tcp_timewait_sock_ops;
extern const struct inet_connection_sock_af_ops ipv4_specific;
extern const struct tcp_request_sock_ops tcp_request_sock_ipv4_ops;
extern unsigned long tcp_memory_pressure;
extern atomic_long_t tcp_memory_allocated;
DECLARE_PER_CPU(int, tcp_memory_per_cpu_fw_alloc);
/* Each processor's raw socket for replies without a full socket. */
DECLARE_PER_CPU(struct sock *, ipv4_tcp_sk);
/* Protocol 6's receive and ICMP error handlers. */
extern const struct net_protocol tcp_protocol;

/* Receive entry: the protocol handler, the backlog receive, the early
 * socket look-up, and the control block's fill and restore. */
int tcp_v4_rcv(struct sk_buff *skb);
int tcp_v4_do_rcv(struct sock *sk, struct sk_buff *skb);
int tcp_v4_early_demux(struct sk_buff *skb);
void tcp_v4_fill_cb(struct sk_buff *skb, const struct iphdr *iph, const struct tcphdr *th);
void tcp_v4_restore_cb(struct sk_buff *skb);
enum sk_rst_reason sk_rst_reason_from_drop(enum skb_drop_reason reason);
/* Signature checks of a segment: the drop reason, 0 to accept. */
enum skb_drop_reason tcp_inbound_hash(struct sock *sk, const struct request_sock *req, const struct sk_buff *skb);

/* A listener's dropped SYN or ACK, counted; and the time of the last
 * SYN-queue overflow, which validates cookies. */
void tcp_listendrop(struct sock *sk);
void tcp_synq_overflow(const struct sock *sk);
/* The IP options of a received segment as a reply must echo them; NULL
 * without any or when they cannot be echoed. */
struct ip_options_rcu *tcp_v4_save_options(struct net *net, struct sk_buff *skb);

/* Connection set-up. */
int tcp_v4_pre_connect(struct sock *sk, struct sockaddr *uaddr, int addr_len);
int tcp_v4_connect(struct sock *sk, struct sockaddr *uaddr, int addr_len);
union tcp_seq_and_ts_off tcp_v4_init_seq_and_ts_off(const struct net *net, const struct sk_buff *skb);
int tcp_v4_conn_request(struct sock *sk, struct sk_buff *skb);
struct dst_entry *tcp_v4_route_req(const struct sock *sk, struct sk_buff *skb, struct flowi *fl,
				   struct request_sock *req, u32 tw_isn);
int tcp_v4_send_synack(const struct sock *sk, struct dst_entry *dst, struct flowi *fl, struct request_sock *req,
		       struct tcp_fastopen_cookie *foc, enum tcp_synack_type synack_type, struct sk_buff *syn_skb);
void tcp_v4_reqsk_destructor(struct request_sock *req);
struct sock *tcp_v4_syn_recv_sock(const struct sock *sk, struct sk_buff *skb, struct request_sock *req,
				  struct dst_entry *dst, struct request_sock *req_unhash, bool *own_req);
u16 tcp_v4_get_syncookie(struct sock *sk, struct iphdr *iph, struct tcphdr *th, u32 *cookie);
int tcp_twsk_unique(struct sock *sk, struct sock *sktw, void *twp);

/* Stateless replies through the per-processor control sockets. */
void tcp_v4_send_reset(const struct sock *sk, struct sk_buff *skb, int reason);
void tcp_v4_send_ack(const struct sock *sk, struct sk_buff *skb, u32 seq, u32 ack, u32 win, u32 tsval, u32 tsecr,
		     int oif, struct tcp_key *key, int reply_flags, u8 tos, u32 txhash);
void tcp_v4_reqsk_send_ack(const struct sock *sk, struct sk_buff *skb, struct request_sock *req);

/* ICMP errors and the path MTU. */
int tcp_v4_err(struct sk_buff *skb, u32 info);
void tcp_req_err(struct sock *sk, u32 seq, bool abort);
void tcp_v4_mtu_reduced(struct sock *sk);
void tcp_ld_RTO_revert(struct sock *sk, u32 seq);

/* Time-wait sockets. */
enum tcp_tw_status tcp_timewait_state_process(struct inet_timewait_sock *tw, struct sk_buff *skb,
					      const struct tcphdr *th, u32 *tw_isn);
void tcp_twsk_destructor(struct sock *sk);
void tcp_twsk_purge(struct list_head *net_exit_list);

/* Start-up and the socket's own operations. */
void tcp_v4_init(void);
int tcp_v4_init_sock(struct sock *sk);
int tcpv4_offload_init(void);
/* Segmentation and receive merging of TCP buffers (IPv4 and the
 * family-independent halves). */
struct sk_buff *tcp4_gso_segment(struct sk_buff *skb, netdev_features_t features);
struct sk_buff *tcp_gso_segment(struct sk_buff *skb, netdev_features_t features);
void __tcpv4_gso_segment_csum(struct sk_buff *seg, __be32 *oldip, __be32 newip, __be16 *oldport, __be16 newport);
struct sk_buff *tcp4_gro_receive(struct list_head *head, struct sk_buff *skb);
struct tcphdr *tcp_gro_pull_header(struct sk_buff *skb);
struct sk_buff *tcp_gro_lookup(struct list_head *head, struct tcphdr *th);
struct sk_buff *tcp_gro_receive(struct list_head *head, struct sk_buff *skb, struct tcphdr *th);
int tcp4_gro_complete(struct sk_buff *skb, int thoff);
void tcp_gro_complete(struct sk_buff *skb);
void tcp_v4_destroy_sock(struct sock *sk);
void tcp_shutdown(struct sock *sk, int how);
__poll_t tcp_poll(struct file *file, struct socket *sock, struct poll_table_struct *wait);
int tcp_set_rcvlowat(struct sock *sk, int val);
void tcp_sock_set_cork(struct sock *sk, bool on);
void tcp_sock_set_nodelay(struct sock *sk);
int tcp_sock_set_syncnt(struct sock *sk, int val);
int tcp_sock_set_user_timeout(struct sock *sk, int val);
int tcp_sock_set_keepidle(struct sock *sk, int val);
int tcp_sock_set_keepintvl(struct sock *sk, int val);
int tcp_sock_set_keepcnt(struct sock *sk, int val);
void tcp_leave_memory_pressure(struct sock *sk);
int tcp_orphan_count_sum(void);
/* Moves a closing socket by the close table; true when a FIN is due. */
bool tcp_close_state(struct sock *sk);
/* The FIN-WAIT-2 lifetime of an orphan. */
int tcp_fin_time(const struct sock *sk);
/* Stops a TCP hrtimer, dropping the reference a pending one held; and
 * all of a connection's timers. */
void tcp_stop_hrtimer(struct sock *sk, struct hrtimer *timer);
void tcp_clear_xmit_timers(struct sock *sk);

/* Saves what the connection learnt about its peer; the "tcp_metrics"
 * family, and the removal of a namespace's entries (NULL: of every dead
 * namespace). */
void tcp_update_metrics(struct sock *sk);
int tcp_metrics_nl_register(void);
void tcp_metrics_flush_all(struct net *net);
/* The SYN-ACK's time-out, the established receive path, and the
 * receive call and keep-alive the socket's operations name. */
void tcp_syn_ack_timeout(const struct request_sock *req);
void tcp_rcv_established(struct sock *sk, struct sk_buff *skb);
int tcp_recvmsg(struct sock *sk, struct msghdr *msg, size_t len, int flags, int *addr_len);
void tcp_set_keepalive(struct sock *sk, int val);
}

/* The send side: the send call and its queueing steps, the transmit
 * engine and its small-queue machinery, control segments, segment sizes
 * and MTU probing, delivery-rate sampling, retransmission of lost data
 * and the tail loss probe. */
struct ubuf_info;
struct tasklet_struct;

/* The peer's window right edge. */
static inline u32 tcp_wnd_end_seq(const struct tcp_sock *tp) { return tp->snd_una + tp->snd_wnd; }
static inline struct sk_buff *tcp_write_queue_tail(const struct sock *sk) { return skb_peek_tail(&sk->sk_write_queue); }
static inline bool tcp_write_queue_empty(const struct sock *sk) { return skb_queue_empty(&sk->sk_write_queue); }
/* The smallest round trip seen lately, in microseconds (~0U: none). */
static inline u32 tcp_min_rtt(const struct tcp_sock *tp) { return minmax_get(&tp->rtt_min); }
/* Whether more bytes may be appended to a queued buffer. */
static inline bool tcp_skb_can_collapse_to(const struct sk_buff *skb) { return !TCP_SKB_CB(skb)->eor; }
static inline void tcp_skb_pcount_set(struct sk_buff *skb, int segs) { TCP_SKB_CB(skb)->tcp_gso_segs = (u16)segs; }

/* The pending pacing delay in jiffies. */
static inline unsigned long tcp_pacing_delay(const struct sock *sk)
{
	const struct tcp_sock *tp = tcp_sk(sk);
	return tp->tcp_wstamp_ns > tp->tcp_clock_cache ? nsecs_to_jiffies(tp->tcp_wstamp_ns - tp->tcp_clock_cache) : 0;
}

/* Arms the transmit timer for that kind, the pending pacing delay added,
 * at most max_when from now. */
static inline void tcp_reset_xmit_timer(struct sock *sk, const int what, unsigned long when,
					const unsigned long max_when)
{
	inet_csk_reset_xmit_timer(sk, what, when + tcp_pacing_delay(sk), max_when);
}

/* Whether the last transmission of a sent buffer (its fast clone) is
 * still queued below TCP; counts and sets TSQ_THROTTLED when it is. */
bool skb_fclone_busy(const struct sock *sk, const struct sk_buff *skb);
bool skb_still_in_host_queue(struct sock *sk, const struct sk_buff *skb);
static inline struct sk_buff *tcp_rtx_queue_tail(const struct sock *sk)
{
	return rb_entry_safe(rb_last(&sk->tcp_rtx_queue), struct sk_buff, rbnode);
}

/* The sequence a segment without data carries: snd_nxt, or the right
 * edge of a window that shrank below it. */
u32 tcp_acceptable_seq(const struct sock *sk);
/* An allocation for the socket keeps its permission to use the
 * emergency reserves. */
gfp_t tcp_gfp(const struct sock *sk, gfp_t gfp);

/* Whether the next departure must wait for pacing; arms the pacing timer
 * (with a socket reference) when it is not yet armed. */
bool tcp_pacing_check(struct sock *sk);

/* Sends an MTU probe from the head of the write queue when the search
 * asks for one: -1 not now, 0 wait for the windows, 1 sent. */
int tcp_mtu_probe(struct sock *sk);

extern "C" {
int tcp_sendmsg(struct sock *sk, struct msghdr *msg, size_t size);
int tcp_sendmsg_locked(struct sock *sk, struct msghdr *msg, size_t size);
unsigned int tcp_send_mss(struct sock *sk, int *size_goal, int flags);
void tcp_push(struct sock *sk, int flags, int mss_now, int nonagle, int size_goal);
void tcp_mark_push(struct tcp_sock *tp, struct sk_buff *skb);
void tcp_skb_entail(struct sock *sk, struct sk_buff *skb);
void tcp_remove_empty_skb(struct sock *sk);
int tcp_sendmsg_fastopen(struct sock *sk, struct msghdr *msg, int *copied, size_t size, struct ubuf_info *uarg);
void tcp_splice_eof(struct socket *sock);
bool tcp_stream_memory_free(const struct sock *sk, int wake);
/* Repair mode: data written straight into the receive queue. */
int tcp_send_rcvq(struct sock *sk, struct msghdr *msg, size_t size);

void tcp_push_one(struct sock *sk, unsigned int mss_now);
u32 tcp_tso_segs(struct sock *sk, unsigned int mss_now);
bool tcp_small_queue_check(struct sock *sk, const struct sk_buff *skb, unsigned int factor);
void tcp_tsq_handler(struct sock *sk);
void tcp_tsq_write(struct sock *sk);
void tcp_tasklet_func(struct tasklet_struct *t);
void tcp_tasklet_init(void);

struct sk_buff *tcp_make_synack(const struct sock *sk, struct dst_entry *dst, struct request_sock *req,
				struct tcp_fastopen_cookie *foc, enum tcp_synack_type synack_type,
				struct sk_buff *syn_skb);
int tcp_rtx_synack(const struct sock *sk, struct request_sock *req);
int tcp_send_synack(struct sock *sk);
void tcp_send_dupack(struct sock *sk, const struct sk_buff *skb);

int tcp_mtu_to_mss(struct sock *sk, int pmtu);
int tcp_mss_to_mtu(struct sock *sk, int mss);

void tcp_rate_check_app_limited(struct sock *sk);

int tcp_validate_congestion_control(struct tcp_congestion_ops *ca);
int tcp_update_congestion_control(struct tcp_congestion_ops *ca, struct tcp_congestion_ops *old_ca);
int tcp_set_allowed_congestion_control(char *val);

void tcp_update_ulp(struct sock *sk, struct proto *p, void (*write_space)(struct sock *sk));

void tcp_xmit_retransmit_queue(struct sock *sk);
void tcp_send_loss_probe(struct sock *sk);
}

/* TCP over IPv6: receive, errors, the opens, control segments,
 * signatures, registration and /proc/net/tcp6. */
#include <korvu/ipv6.h>
#include <uapi/korvu/if_ether.h>

struct inet6_skb_parm;
struct ipv6hdr;
struct seq_file;

/* Whether a received segment came over IPv6, and then its flow label. */
static inline bool tcp_skb_flowlabel(const struct sk_buff *skb, u32 *label)
{
	if (skb->protocol != htons(ETH_P_IPV6))
		return false;
	*label = be32_to_cpu(ip6_flowlabel(ipv6_hdr(skb)));
	return true;
}

/* A segment that came over IPv6 leaves its flow label with the
 * connection, for the duplicate-data check to compare against. */
static inline void tcp_save_lrcv_flowlabel(struct sock *sk, const struct sk_buff *skb)
{
	u32 label;

	if (tcp_skb_flowlabel(skb, &label))
		inet_csk(sk)->icsk_ack.lrcv_flowlabel = label;
}

/* An IPv6 TCP socket: the connection, then its IPv6 state, which the
 * protocol record's ipv6_pinfo_offset points inet_sock's pinet6 at. */
struct tcp6_sock {
	struct tcp_sock tcp;
	struct ipv6_pinfo inet6;
};

/* The IPv6 control block of a received segment, moved behind TCP's
 * fields when the segment entered TCP; and the interfaces it came in
 * by: the one lookups use (the enslaved device under a layer-3 master)
 * and the master's. */
static inline struct inet6_skb_parm *tcp_v6_cb_h6(const struct sk_buff *skb)
{
	static_assert(sizeof(struct inet6_skb_parm) <= sizeof(TCP_SKB_CB(skb)->header));
	return (struct inet6_skb_parm *)TCP_SKB_CB(skb)->header;
}
static inline int tcp_v6_iif(const struct sk_buff *skb) { return tcp_v6_cb_h6(skb)->iif; }
static inline bool tcp_v6_l3_slave(const struct sk_buff *skb)
{
	return tcp_v6_cb_h6(skb)->flags & IP6SKB_L3SLAVE;
}
static inline int tcp_v6_iif_l3_slave(const struct sk_buff *skb)
{
	return tcp_v6_l3_slave(skb) ? skb->skb_iif : tcp_v6_iif(skb);
}
static inline int tcp_v6_sdif(const struct sk_buff *skb) { return tcp_v6_l3_slave(skb) ? tcp_v6_iif(skb) : 0; }
/* The same for a packet whose IPv6 block is still in place. */
static inline int tcp_v6_pkt_dif(const struct sk_buff *skb)
{
	return (IP6CB(skb)->flags & IP6SKB_L3SLAVE) ? skb->skb_iif : IP6CB(skb)->iif;
}
static inline int tcp_v6_pkt_sdif(const struct sk_buff *skb)
{
	return (IP6CB(skb)->flags & IP6SKB_L3SLAVE) ? IP6CB(skb)->iif : 0;
}

/* The MSS a peer is assumed to take without an MSS option: the IPv6
 * minimum MTU less the fixed headers. */
#define TCP_V6_MSS_DEFAULT (1280 - 40 - 20)

extern "C" {
extern struct proto tcpv6_prot;
/* The stream socket operations of the IPv6 family. */
extern const struct proto_ops inet6_stream_ops;
/* Native IPv6 connections, and IPv6 sockets talking to an IPv4 peer
 * through a mapped address. */
extern const struct inet_connection_sock_af_ops ipv6_specific;
extern const struct inet_connection_sock_af_ops ipv6_mapped;
extern const struct tcp_request_sock_ops tcp_request_sock_ipv6_ops;
extern struct request_sock_ops tcp6_request_sock_ops;
extern struct timewait_sock_ops tcp6_timewait_sock_ops;

/* Receive entry: the protocol handler, the per-socket step (also the
 * backlog handler), the early socket look-up, ICMPv6 errors, a smaller
 * path MTU, and the control block's fill and restore. */
int tcp_v6_rcv(struct sk_buff *skb);
int tcp_v6_do_rcv(struct sock *sk, struct sk_buff *skb);
void tcp_v6_early_demux(struct sk_buff *skb);
/* 0, or -ENOENT when no socket sent the quoted segment. */
int tcp_v6_err(struct sk_buff *skb, struct inet6_skb_parm *opt, u8 type, u8 code, int offset, __be32 info);
void tcp_v6_mtu_reduced(struct sock *sk);
void tcp_v6_fill_cb(struct sk_buff *skb, const struct ipv6hdr *hdr, const struct tcphdr *th);
void tcp_v6_restore_cb(struct sk_buff *skb);

/* Opening: the active side, and the passive side's family hooks. */
int tcp_v6_pre_connect(struct sock *sk, struct sockaddr *uaddr, int addr_len);
int tcp_v6_connect(struct sock *sk, struct sockaddr *uaddr, int addr_len);
int tcp_v6_conn_request(struct sock *sk, struct sk_buff *skb);
struct dst_entry *tcp_v6_route_req(const struct sock *sk, struct sk_buff *skb, struct flowi *fl,
				   struct request_sock *req, u32 tw_isn);
union tcp_seq_and_ts_off tcp_v6_init_seq_and_ts_off(const struct net *net, const struct sk_buff *skb);
int tcp_v6_send_synack(const struct sock *sk, struct dst_entry *dst, struct flowi *fl, struct request_sock *req,
		       struct tcp_fastopen_cookie *foc, enum tcp_synack_type synack_type, struct sk_buff *syn_skb);
struct sock *tcp_v6_syn_recv_sock(const struct sock *sk, struct sk_buff *skb, struct request_sock *req,
				  struct dst_entry *dst, struct request_sock *req_unhash, bool *own_req);
/* Makes a child that IPv4 created for a mapped listener an IPv6 socket
 * with an IPv4 peer. */
void tcp_v6_mapped_child_init(struct sock *child, const struct sock *sk);
/* The MSS the cookie encodes, 0 when none can be made. */
u16 tcp_v6_get_syncookie(struct sock *sk, struct ipv6hdr *iph, struct tcphdr *th, u32 *cookie);
void tcp_v6_reqsk_destructor(struct request_sock *req);

/* Control segments sent without a full socket, from the namespace's
 * control socket; and the checksum set-up of a full socket's segment. */
void tcp_v6_send_response(const struct sock *sk, struct sk_buff *skb, u32 seq, u32 ack, u32 win, u32 tsval,
			  u32 tsecr, int oif, int rst, u8 tclass, __be32 label, u32 priority, u32 txhash,
			  struct tcp_key *key);
void tcp_v6_send_reset(const struct sock *sk, struct sk_buff *skb, int reason);
void tcp_v6_reqsk_send_ack(const struct sock *sk, struct sk_buff *skb, struct request_sock *req);
void tcp_v6_send_check(struct sock *sk, struct sk_buff *skb);
void __tcp_v6_send_check(struct sk_buff *skb, const struct in6_addr *saddr, const struct in6_addr *daddr);
/* Whether the segment's route delivers it to this host. */
bool tcp_v6_unicast_destination(const struct sk_buff *skb);

/* Signature keys for IPv6 peers. */
struct tcp_md5sig_key *tcp_v6_md5_lookup(const struct sock *sk, const struct sock *addr_sk);
/* 0, or 1 with the 16 bytes zeroed. */
int tcp_v6_md5_hash_skb(char *md5_hash, const struct tcp_md5sig_key *key, const struct sock *sk,
			const struct sk_buff *skb);
int tcp_v6_parse_md5_keys(struct sock *sk, int optname, sockptr_t optval, int optlen);

/* Registration, the namespace's control socket and /proc/net/tcp6. */
int tcp_v6_init_sock(struct sock *sk);
int tcpv6_init(void);
void tcpv6_exit(void);
int tcpv6_net_init(struct net *net);
void tcpv6_net_exit(struct net *net);
int tcp6_proc_init(struct net *net);
void tcp6_proc_exit(struct net *net);
int tcp6_seq_show(struct seq_file *seq, void *v);

/* Segmentation and receive merging over IPv6. */
struct sk_buff *tcp6_gro_receive(struct list_head *head, struct sk_buff *skb);
int tcp6_gro_complete(struct sk_buff *skb, int thoff);
struct sk_buff *tcp6_gso_segment(struct sk_buff *skb, netdev_features_t features);
int tcpv6_offload_init(void);

/* SYN cookies over IPv6. */
u32 __cookie_v6_init_sequence(const struct ipv6hdr *iph, const struct tcphdr *th, u16 *mssp);
u32 cookie_v6_init_sequence(const struct sk_buff *skb, u16 *mssp);
/* The MSS a valid cookie carries, else 0. */
int __cookie_v6_check(const struct ipv6hdr *iph, const struct tcphdr *th);
/* The listener (not a cookie ACK), the new child, or NULL (dropped). */
struct sock *cookie_v6_check(struct sock *sk, struct sk_buff *skb);
}
