/* Until TCP: no buffer is ever charged through TCP's transmit destructor;
 * it exists so that the buffer code can recognise it. */
#include <korvu/sock.h>

extern "C" {

void tcp_wfree(struct sk_buff *skb) { sock_wfree(skb); }

} // extern "C"
