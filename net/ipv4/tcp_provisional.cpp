/* Until TCP: no TCP socket exists, so nothing reaches these; TCP's
 * connection socket holds the real request queue, fast-open marks and
 * sequence numbers. */
#include <korvu/request_sock.h>
#include <korvu/tcp.h>

extern "C" {

struct request_sock_queue *reqsk_listener_queue(struct sock *listener)
{
	WARN_ONCE(1, "fast-open request without TCP\n");
	static struct request_sock_queue none;
	(void)listener;
	return &none;
}

void tcp_clear_fastopen_rsk(struct sock *child) { (void)child; }

void tcp_rsk_clear_tfo_listener(struct request_sock *req) { (void)req; }

u32 tcp_tskey_start(const struct sock *sk, bool next_seq)
{
	(void)sk;
	(void)next_seq;
	return 0;
}

} // extern "C"

/* Until TCP congestion control: no algorithm is registered, so no key
 * names one. */
extern "C" const char *tcp_ca_get_name_by_key(u32 key, char *buffer)
{
	(void)key;
	(void)buffer;
	return nullptr;
}

/* Until TCP congestion control: no name matches an algorithm. */
extern "C" u32 tcp_ca_get_key_by_name(const char *name, bool *ecn_ca)
{
	(void)name;
	*ecn_ca = false;
	return TCP_CA_UNSPEC;
}
