// The test thread owning a hand-built TCP connection's socket, as a
// process owns one through a system call: a timer that fires meanwhile (a
// retransmission, a loss probe, a reordering or zero-window time-out, a
// delayed ACK) only leaves its work for the owner. What the steps in
// between left behind is judged before any timer runs, however long the
// host holds this processor back. The fixtures' connections derive from
// it.
#pragma once
#include <korvu/hrtimer.h>
#include <korvu/jiffies.h>
#include <korvu/sock.h>
#include <korvu/tcp.h>

namespace tcp_owned {

struct owned_sock {
	struct sock *sk = nullptr;
	bool held = false;

	void hold()
	{
		lock_sock(sk);
		held = true;
	}
	// Handed back: what the timers left meanwhile runs now.
	void release()
	{
		held = false;
		release_sock(sk);
	}
	// Handed back at the end of a case, its timers stopped: what they
	// left is dropped with the references they took, for a case that
	// has judged what it wanted and built a state no timer may act on.
	void forget()
	{
		// A handler running on another processor finishes first.
		inet_csk_clear_xmit_timers_sync(sk);
		if (hrtimer_cancel(&tcp_sk(sk)->compressed_ack_timer))
			__sock_put(sk);
		sk->sk_lock.owned = 0;
		held = false;
		static const int deferred[] = {TCP_TSQ_DEFERRED, TCP_WRITE_TIMER_DEFERRED, TCP_DELACK_TIMER_DEFERRED};
		for (int bit : deferred)
			if (test_and_clear_bit(bit, &sk->sk_tsq_flags))
				__sock_put(sk);
	}
};

// The retransmission timer armed: pending, or on a held socket perhaps
// fired already and left for the owner.
[[maybe_unused]] static inline bool xmit_timer_armed(struct sock *sk)
{
	return timer_pending(&inet_csk(sk)->icsk_retransmit_timer) ||
	       test_bit(TCP_WRITE_TIMER_DEFERRED, &sk->sk_tsq_flags);
}

// A timer due at most `most` jiffies from now: a stall of the host since
// it was armed only brings it nearer, and one its owner holds back may be
// overdue.
[[maybe_unused]] static inline bool due_within(unsigned long when, unsigned long most)
{
	return time_before_eq(when, jiffies + most);
}

} // namespace tcp_owned
