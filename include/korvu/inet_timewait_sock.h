/* TIME_WAIT sockets: what remains of a closed connection while its last
 * segments may still arrive, and the per-namespace accounting of them. */
#pragma once

#include <korvu/refcount.h>
#include <korvu/sock.h>
#include <korvu/timer.h>

struct inet_hashinfo;
struct inet_bind_bucket;
struct inet_bind2_bucket;

/* The namespace's TCP table set and its time-wait accounting; a socket
 * whose transport names no table set uses this one's. */
struct inet_timewait_death_row {
	refcount_t tw_refcount;
	struct inet_hashinfo *hashinfo;
	int sysctl_max_tw_buckets;
};

/* A closed connection's 4-tuple and port, kept busy for the time-wait
 * period; the common part lets the established hash hold it. */
struct inet_timewait_sock {
	struct sock_common __tw_common;
#define tw_family __tw_common.skc_family
#define tw_state __tw_common.skc_state
#define tw_reuse __tw_common.skc_reuse
#define tw_reuseport __tw_common.skc_reuseport
#define tw_ipv6only __tw_common.skc_ipv6only
#define tw_bound_dev_if __tw_common.skc_bound_dev_if
#define tw_node __tw_common.skc_nulls_node
#define tw_bind_node __tw_common.skc_bind_node
#define tw_refcnt __tw_common.skc_refcnt
#define tw_hash __tw_common.skc_hash
#define tw_prot __tw_common.skc_prot
#define tw_net __tw_common.skc_net
#define tw_daddr __tw_common.skc_daddr
#define tw_rcv_saddr __tw_common.skc_rcv_saddr
#define tw_dport __tw_common.skc_dport
#define tw_num __tw_common.skc_num
#define tw_cookie __tw_common.skc_cookie
#define tw_dr __tw_common.skc_tw_dr
	u32 tw_mark;
	u8 tw_substate;
	u8 tw_rcv_wscale;
	__be16 tw_sport;
	u32 tw_transparent : 1, tw_flowlabel : 20, tw_usec_ts : 1, tw_pad : 2, tw_tos : 8;
	u32 tw_txhash;
	u32 tw_priority;
	struct timer_list tw_timer;
	struct inet_bind_bucket *tw_tb;
	struct inet_bind2_bucket *tw_tb2;
};

static inline struct inet_timewait_sock *inet_twsk(const struct sock *sk)
{
	return (struct inet_timewait_sock *)sk;
}

extern "C" {
/* A time-wait socket for the closing socket, not yet visible; NULL at the
 * namespace's limit or without memory. */
struct inet_timewait_sock *inet_twsk_alloc(const struct sock *sk, struct inet_timewait_death_row *dr,
					   const int state);
/* Puts the time-wait socket in the closing socket's place in the bind and
 * established hashes and arms its timer. */
void inet_twsk_hashdance_schedule(struct inet_timewait_sock *tw, struct sock *sk, struct inet_hashinfo *hashinfo,
				  int timeo);
/* Arms (rearm false) or moves (rearm true, only while pending) the
 * time-wait timer. */
void __inet_twsk_schedule(struct inet_timewait_sock *tw, int timeo, bool rearm);
/* Kills the time-wait socket now if its timer was pending, then drops
 * the caller's reference. */
void inet_twsk_deschedule_put(struct inet_timewait_sock *tw);
/* Takes the time-wait socket off its bind buckets; the caller holds both
 * bucket locks. */
void inet_twsk_bind_unhash(struct inet_timewait_sock *tw, struct inet_hashinfo *hashinfo);
void inet_twsk_put(struct inet_timewait_sock *tw);
/* Frees a time-wait socket whose last reference was dropped. */
void inet_twsk_free(struct sock *sk);
/* Removes the time-wait and request sockets of namespaces without users
 * from the table set. */
void inet_twsk_purge(struct inet_hashinfo *hashinfo);
}
