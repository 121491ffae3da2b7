/* Until socket diagnostics: a socket's cookie is the next value of a
 * counter that starts at 1, taken the first time it is asked for; there is
 * no diagnostics netlink socket, so nobody listens for destructions and a
 * socket handed over is destroyed at once. */
#include <korvu/atomic.h>
#include <korvu/sock.h>
#include <korvu/sock_diag.h>

static atomic64_t cookie_gen;

extern "C" {

u64 __sock_gen_cookie(struct sock *sk)
{
	u64 res = atomic64_read(&sk->sk_cookie);

	if (!res) {
		u64 fresh = atomic64_inc_return(&cookie_gen);

		res = atomic64_cmpxchg(&sk->sk_cookie, 0, fresh) ?: fresh;
	}
	return res;
}

u64 sock_gen_cookie(struct sock *sk)
{
	preempt_disable();
	u64 cookie = __sock_gen_cookie(sk);
	preempt_enable();
	return cookie;
}

bool sock_diag_has_destroy_listeners(const struct sock *sk) { return false; }

void sock_diag_broadcast_destroy(struct sock *sk) { sk_destruct(sk); }

} // extern "C"
