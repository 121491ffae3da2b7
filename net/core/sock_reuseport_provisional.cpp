/* Until port reuse groups: no socket joins one, so there is nothing to
 * leave or detach; the incoming-CPU option records the value only. */
#include <korvu/errno.h>
#include <korvu/sock.h>
#include <korvu/sock_reuseport.h>

extern "C" {

void reuseport_detach_sock(struct sock *sk) {}
int reuseport_detach_prog(struct sock *sk) { return -ENOENT; }
void reuseport_update_incoming_cpu(struct sock *sk, int val) { WRITE_ONCE(sk->sk_incoming_cpu, val); }

} // extern "C"
