/* TIME_WAIT sockets: what remains of a closed connection while its last
 * segments may still arrive, and the per-namespace accounting of them. */
#pragma once

#include <korvu/refcount.h>

struct inet_hashinfo;
struct inet_timewait_sock;
struct sock;

/* The namespace's TCP table set and its time-wait accounting; a socket
 * whose transport names no table set uses this one's. */
struct inet_timewait_death_row {
	refcount_t tw_refcount;
	struct inet_hashinfo *hashinfo;
	int sysctl_max_tw_buckets;
};

extern "C" {
/* Frees a time-wait socket whose last reference was dropped. */
void inet_twsk_free(struct sock *sk);
}
