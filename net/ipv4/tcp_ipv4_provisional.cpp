/* Until TCP over IPv4: its checksum operation is whole, the pseudo
 * header of the connection's addresses. */
#include <korvu/inet_sock.h>
#include <korvu/skbuff.h>
#include <korvu/tcp.h>

extern "C" void tcp_v4_send_check(struct sock *sk, struct sk_buff *skb)
{
	const struct inet_sock *inet = inet_sk(sk);

	__tcp_v4_send_check(skb, inet->inet_saddr, inet->inet_daddr);
}
