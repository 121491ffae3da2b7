/* Port reuse groups: sockets sharing one port. */
#pragma once

#include <korvu/types.h>

struct sock;

extern "C" {
void reuseport_detach_sock(struct sock *sk);
int reuseport_detach_prog(struct sock *sk);
void reuseport_update_incoming_cpu(struct sock *sk, int val);
}
