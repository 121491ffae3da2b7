/* What the socket layer asks of TCP. */
#pragma once

#include <korvu/sock.h>

extern "C" {
/* The first key of a TCP socket's transmit time stamps: its next send
 * sequence number, or its oldest unacknowledged one. */
u32 tcp_tskey_start(const struct sock *sk, bool next_seq);
}
