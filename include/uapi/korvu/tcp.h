/* The TCP header; its fields are in network byte order, the flag bits
 * laid out for a little-endian machine. */
#pragma once

/* Fixes the binary form in which a segment header and the records of the TCP socket options pass
   between kernel and programs. A program names an option by number at level SOL_TCP and exchanges
   the value that belongs to it, such as tcp_info for TCP_INFO or tcp_repair_opt entries for
   TCP_REPAIR_OPTIONS. The size checks stop the build when a record changes length, but swapping
   two fields of equal size passes them, so the field order has to be kept by hand. */
struct tcphdr {
	unsigned short source;
	unsigned short dest;
	unsigned int seq;
	unsigned int ack_seq;
	/* Bit-fields fill from the lowest bit here, so res1 is the low half of the first byte, doff
	   its high half, and the flags are the second byte from fin (0x01) to cwr (0x80). doff counts
	   32-bit words: a first byte of 0x50 gives 5, which is 5 * 4 = 20 bytes and means no options
	   follow. */
	unsigned short res1 : 4, doff : 4, fin : 1, syn : 1, rst : 1, psh : 1, ack : 1, urg : 1, ece : 1, cwr : 1;
	unsigned short window;
	unsigned short check;
	unsigned short urg_ptr;
};
static_assert(sizeof(struct tcphdr) == 20);

/* Options of level SOL_TCP (IPPROTO_TCP). */
#define SOL_TCP 6
#define TCP_NODELAY 1
#define TCP_MAXSEG 2
#define TCP_CORK 3
#define TCP_KEEPIDLE 4
#define TCP_KEEPINTVL 5
#define TCP_KEEPCNT 6
#define TCP_SYNCNT 7
#define TCP_LINGER2 8
#define TCP_DEFER_ACCEPT 9
#define TCP_WINDOW_CLAMP 10
#define TCP_INFO 11
#define TCP_QUICKACK 12
#define TCP_CONGESTION 13
#define TCP_MD5SIG 14
#define TCP_THIN_LINEAR_TIMEOUTS 16
#define TCP_THIN_DUPACK 17
#define TCP_USER_TIMEOUT 18
#define TCP_REPAIR 19
#define TCP_REPAIR_QUEUE 20
#define TCP_QUEUE_SEQ 21
#define TCP_REPAIR_OPTIONS 22
#define TCP_FASTOPEN 23
#define TCP_TIMESTAMP 24
#define TCP_NOTSENT_LOWAT 25
#define TCP_CC_INFO 26
#define TCP_SAVE_SYN 27
#define TCP_SAVED_SYN 28
#define TCP_REPAIR_WINDOW 29
#define TCP_FASTOPEN_CONNECT 30
#define TCP_ULP 31
#define TCP_MD5SIG_EXT 32
#define TCP_FASTOPEN_KEY 33
#define TCP_FASTOPEN_NO_COOKIE 34
#define TCP_ZEROCOPY_RECEIVE 35
#define TCP_INQ 36
/* The control message carries the same number as the option, so the two must change together. */
#define TCP_CM_INQ TCP_INQ
#define TCP_TX_DELAY 37
#define TCP_AO_INFO 40
#define TCP_AO_GET_KEYS 41
#define TCP_AO_REPAIR 42
#define TCP_IS_MPTCP 43

/* Values of TCP_REPAIR and TCP_REPAIR_QUEUE. */
#define TCP_REPAIR_ON 1
#define TCP_REPAIR_OFF 0
#define TCP_REPAIR_OFF_NO_WP -1
/* The numbers are those a program passes, so the order is fixed. TCP_QUEUES_NR is 3, one past the
   last queue, and serves as an exclusive upper bound. */
enum {
	TCP_NO_QUEUE,
	TCP_RECV_QUEUE,
	TCP_SEND_QUEUE,
	TCP_QUEUES_NR,
};

/* Codes of TCP_REPAIR_OPTIONS entries (the TCP option kinds they stand
 * for). */
#define TCPOPT_MSS 2
#define TCPOPT_WINDOW 3
#define TCPOPT_SACK_PERM 4
#define TCPOPT_TIMESTAMP 8

struct tcp_repair_opt {
	unsigned int opt_code;
	unsigned int opt_val;
};
static_assert(sizeof(struct tcp_repair_opt) == 8);

struct tcp_repair_window {
	unsigned int snd_wl1;
	unsigned int snd_wnd;
	unsigned int max_window;
	unsigned int rcv_wnd;
	unsigned int rcv_wup;
};
static_assert(sizeof(struct tcp_repair_window) == 20);

/* The record of TCP_ZEROCOPY_RECEIVE; msg_flags may carry only this. */
#define TCP_CMSG_TS 2
/* The user addresses are 64-bit integers and not pointers, which keeps the record at 64 bytes for
   32-bit programs too. Each of them sits on a multiple of 8 (0, 24 and 40), so there is no hidden
   padding. */
struct tcp_zerocopy_receive {
	unsigned long long address;
	unsigned int length;
	unsigned int recv_skip_hint;
	unsigned int inq;
	int err;
	unsigned long long copybuf_address;
	int copybuf_len;
	unsigned int flags;
	unsigned long long msg_control;
	unsigned long long msg_controllen;
	unsigned int msg_flags;
	unsigned int reserved;
};
static_assert(sizeof(struct tcp_zerocopy_receive) == 64);

/* Bits of tcpi_options. */
#define TCPI_OPT_TIMESTAMPS 1
#define TCPI_OPT_SACK 2
#define TCPI_OPT_WSCALE 4
#define TCPI_OPT_ECN 8
#define TCPI_OPT_ECN_SEEN 16
#define TCPI_OPT_SYN_DATA 32
/* The seven bits add up to 127 and tcpi_options is one byte, so only 128 is still free; a further
   bit would not fit the field. */
#define TCPI_OPT_USEC_TS 64

/* A connection's state as TCP_INFO reports it; times in microseconds
 * unless named otherwise (the last_* fields are milliseconds). */
struct tcp_info {
	unsigned char tcpi_state;
	unsigned char tcpi_ca_state;
	unsigned char tcpi_retransmits;
	unsigned char tcpi_probes;
	unsigned char tcpi_backoff;
	unsigned char tcpi_options;
	unsigned char tcpi_snd_wscale : 4, tcpi_rcv_wscale : 4;
	/* These take three of the byte's eight bits, and tcpi_fastopen_client_fail can hold 0 to 3.
	   The byte ends the 8-byte group that puts tcpi_rto at offset 8. */
	unsigned char tcpi_delivery_rate_app_limited : 1, tcpi_fastopen_client_fail : 2;

	unsigned int tcpi_rto;
	unsigned int tcpi_ato;
	unsigned int tcpi_snd_mss;
	unsigned int tcpi_rcv_mss;

	unsigned int tcpi_unacked;
	unsigned int tcpi_sacked;
	unsigned int tcpi_lost;
	unsigned int tcpi_retrans;
	unsigned int tcpi_fackets;

	unsigned int tcpi_last_data_sent;
	unsigned int tcpi_last_ack_sent;
	unsigned int tcpi_last_data_recv;
	unsigned int tcpi_last_ack_recv;

	unsigned int tcpi_pmtu;
	unsigned int tcpi_rcv_ssthresh;
	unsigned int tcpi_rtt;
	unsigned int tcpi_rttvar;
	unsigned int tcpi_snd_ssthresh;
	unsigned int tcpi_snd_cwnd;
	unsigned int tcpi_advmss;
	unsigned int tcpi_reordering;

	unsigned int tcpi_rcv_rtt;
	unsigned int tcpi_rcv_space;

	unsigned int tcpi_total_retrans;

	/* The 8 leading bytes and 24 four-byte fields end at 104, a multiple of 8, so this field
	   follows without a gap. An odd number of four-byte fields before it would open a 4-byte hole
	   and shift the rest. */
	unsigned long long tcpi_pacing_rate;
	unsigned long long tcpi_max_pacing_rate;
	unsigned long long tcpi_bytes_acked;
	unsigned long long tcpi_bytes_received;
	unsigned int tcpi_segs_out;
	unsigned int tcpi_segs_in;

	unsigned int tcpi_notsent_bytes;
	unsigned int tcpi_min_rtt;
	unsigned int tcpi_data_segs_in;
	unsigned int tcpi_data_segs_out;

	unsigned long long tcpi_delivery_rate;

	unsigned long long tcpi_busy_time;
	unsigned long long tcpi_rwnd_limited;
	unsigned long long tcpi_sndbuf_limited;

	unsigned int tcpi_delivered;
	unsigned int tcpi_delivered_ce;

	unsigned long long tcpi_bytes_sent;
	unsigned long long tcpi_bytes_retrans;
	unsigned int tcpi_dsack_dups;
	unsigned int tcpi_reord_seen;

	unsigned int tcpi_rcv_ooopack;

	unsigned int tcpi_snd_wnd;
	unsigned int tcpi_rcv_wnd;

	unsigned int tcpi_rehash;

	unsigned short tcpi_total_rto;
	unsigned short tcpi_total_rto_recoveries;
	/* Ends the record at exactly 248 bytes. Since the record is aligned to 8, one more four-byte
	   field here would make it 256, with 4 bytes of tail padding. */
	unsigned int tcpi_total_rto_time;
};
static_assert(sizeof(struct tcp_info) == 248);

/* Attributes of the statistics that come with a transmit time stamp. */
enum {
	/* Values follow from position, 0 here up to 27 for TCP_NLA_REHASH. A new attribute belongs at
	   the end, because one put in between would renumber those after it for programs already
	   built. */
	TCP_NLA_PAD,
	TCP_NLA_BUSY,
	TCP_NLA_RWND_LIMITED,
	TCP_NLA_SNDBUF_LIMITED,
	TCP_NLA_DATA_SEGS_OUT,
	TCP_NLA_TOTAL_RETRANS,
	TCP_NLA_PACING_RATE,
	TCP_NLA_DELIVERY_RATE,
	TCP_NLA_SND_CWND,
	TCP_NLA_REORDERING,
	TCP_NLA_MIN_RTT,
	TCP_NLA_RECUR_RETRANS,
	TCP_NLA_DELIVERY_RATE_APP_LMT,
	TCP_NLA_SNDQ_SIZE,
	TCP_NLA_CA_STATE,
	TCP_NLA_SND_SSTHRESH,
	TCP_NLA_DELIVERED,
	TCP_NLA_DELIVERED_CE,
	TCP_NLA_BYTES_SENT,
	TCP_NLA_BYTES_RETRANS,
	TCP_NLA_DSACK_DUPS,
	TCP_NLA_REORD_SEEN,
	TCP_NLA_SRTT,
	TCP_NLA_TIMEOUT_REHASH,
	TCP_NLA_BYTES_NOTSENT,
	TCP_NLA_EDT,
	TCP_NLA_TTL,
	TCP_NLA_REHASH,
};
