/* What the socket layer asks of TCP. */
#pragma once

#include <korvu/sock.h>

extern "C" {
/* The name of the congestion-control algorithm with that key, or NULL. */
const char *tcp_ca_get_name_by_key(u32 key, char *buffer);
/* The first key of a TCP socket's transmit time stamps: its next send
 * sequence number, or its oldest unacknowledged one. */
u32 tcp_tskey_start(const struct sock *sk, bool next_seq);
}
