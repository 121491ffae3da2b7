/* Socket diagnostics and socket cookies. */
#pragma once

#include <korvu/types.h>

struct sock;

extern "C" {
u64 __sock_gen_cookie(struct sock *sk);
u64 sock_gen_cookie(struct sock *sk);
/* Whether the namespace's diagnostics socket has listeners for the
 * destruction of sockets of this kind. */
bool sock_diag_has_destroy_listeners(const struct sock *sk);
void sock_diag_broadcast_destroy(struct sock *sk);
}
