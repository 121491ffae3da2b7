/* Until TIME_WAIT sockets: no connection ever closes into TIME_WAIT, so
 * no time-wait socket exists to be freed; one reaching here is a fault
 * and is kept rather than freed with the wrong record size. */
#include <korvu/inet_timewait_sock.h>
#include <korvu/bug.h>
#include <korvu/printk.h>

extern "C" void inet_twsk_free(struct sock *sk)
{
	WARN_ONCE(1, "time-wait socket %p freed without time-wait sockets\n", sk);
}
