/* Until the networking trace points: each event is a bare tracepoint
 * record (a flag and one probe) at its call sites; the tracing core's
 * records, formats and BPF attachment replace these. */
#include <trace/events/skb.h>
#include <trace/events/sock.h>
#include <trace/events/udp.h>

extern "C" {
struct tracepoint __tracepoint_consume_skb = TRACEPOINT_INIT(consume_skb);
struct tracepoint __tracepoint_kfree_skb = TRACEPOINT_INIT(kfree_skb);
struct tracepoint __tracepoint_skb_copy_datagram_iovec = TRACEPOINT_INIT(skb_copy_datagram_iovec);
struct tracepoint __tracepoint_sock_exceed_buf_limit = TRACEPOINT_INIT(sock_exceed_buf_limit);
struct tracepoint __tracepoint_sock_rcvqueue_full = TRACEPOINT_INIT(sock_rcvqueue_full);
struct tracepoint __tracepoint_sk_data_ready = TRACEPOINT_INIT(sk_data_ready);
struct tracepoint __tracepoint_sock_send_length = TRACEPOINT_INIT(sock_send_length);
struct tracepoint __tracepoint_sock_recv_length = TRACEPOINT_INIT(sock_recv_length);
struct tracepoint __tracepoint_inet_sk_error_report = TRACEPOINT_INIT(inet_sk_error_report);
struct tracepoint __tracepoint_udp_fail_queue_rcv_skb = TRACEPOINT_INIT(udp_fail_queue_rcv_skb);
}
