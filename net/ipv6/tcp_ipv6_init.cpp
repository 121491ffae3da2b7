/* TCP over IPv6 wired in: the protocol record and the socket switch row
 * of AF_INET6 stream sockets, their socket operations, the handler of
 * next header 6, each namespace's control socket for replies without a
 * full socket, and /proc/net/tcp6.
 */
#include <korvu/cred.h>
#include <korvu/errno.h>
#include <korvu/fs_file.h>
#include <korvu/inet6_hashtables.h>
#include <korvu/inet_common.h>
#include <korvu/inet_connection_sock.h>
#include <korvu/inet_hashtables.h>
#include <korvu/inet_timewait_sock.h>
#include <korvu/ip.h>
#include <korvu/ipv6.h>
#include <korvu/jiffies.h>
#include <korvu/net.h>
#include <korvu/net_namespace.h>
#include <korvu/proc_fs.h>
#include <korvu/protocol.h>
#include <korvu/seq_file.h>
#include <korvu/sock.h>
#include <korvu/tcp.h>
#include <korvu/time.h>
#include <korvu/uidgid.h>
#include <uapi/korvu/in.h>
#include <uapi/korvu/in6.h>
#include <uapi/korvu/socket.h>

namespace {

constexpr int TCP_MAX_HEADER = 256; // link, IPv6 and TCP headers with options

const struct inet6_protocol tcpv6_protocol = {
	.handler = tcp_v6_rcv,
	.err_handler = tcp_v6_err,
	.flags = INET6_PROTO_NOPOLICY | INET6_PROTO_FINAL,
	.secret = 0,
};

struct inet_protosw tcpv6_protosw = {
	.list = {},
	.type = SOCK_STREAM,
	.protocol = IPPROTO_TCP,
	.prot = &tcpv6_prot,
	.ops = &inet6_stream_ops,
	.flags = INET_PROTOSW_PERMANENT | INET_PROTOSW_ICSK,
};

struct tcp_seq_afinfo tcp6_seq_afinfo = {
	.family = AF_INET6,
};

struct user_namespace *seq_user_ns(struct seq_file *seq) { return seq->file->f_cred->user_ns; }

/* A time left in clock ticks; one already past shows as 0. */
unsigned long tcp6_ticks_left(unsigned long expires)
{
	const long delta = (long)(expires - jiffies);
	return (unsigned long)jiffies_to_clock_t(delta > 0 ? (unsigned long)delta : 0UL);
}

/* Four stored words each shown as a host-order number. */
void tcp6_seq_addr(u32 out[4], const u8 *addr)
{
	memcpy(out, addr, 16);
}

void get_openreq6(struct seq_file *seq, const struct request_sock *req, int i)
{
	const struct inet_request_sock *ireq = inet_rsk(req);
	u32 src[4], dest[4];

	tcp6_seq_addr(src, req->__req_common.skc_v6_rcv_saddr);
	tcp6_seq_addr(dest, req->__req_common.skc_v6_daddr);
	seq_printf(seq,
		   "%4d: %08X%08X%08X%08X:%04X %08X%08X%08X%08X:%04X %02X %08X:%08X %02X:%08lX %08X %5u %8d %d %d "
		   "%pK\n",
		   i, src[0], src[1], src[2], src[3], ireq->ir_num, dest[0], dest[1], dest[2], dest[3],
		   ntohs(ireq->ir_rmt_port), TCP_SYN_RECV, 0, 0, 1, tcp6_ticks_left(req->rsk_timer.expires),
		   req->num_timeout, from_kuid_munged(seq_user_ns(seq), sock_i_uid(req->rsk_listener)), 0, 0, 0,
		   req);
}

void get_tcp6_sock(struct seq_file *seq, struct sock *sk, int i)
{
	const struct inet_sock *inet = inet_sk(sk);
	struct tcp_seq_sock_info info;
	u32 src[4], dest[4];

	tcp_seq_sock_info(seq, sk, &info);
	tcp6_seq_addr(src, sk->sk_v6_rcv_saddr);
	tcp6_seq_addr(dest, sk->sk_v6_daddr);
	seq_printf(seq,
		   "%4d: %08X%08X%08X%08X:%04X %08X%08X%08X%08X:%04X %02X %08X:%08X %02X:%08lX %08X %5u %8d %lu %d "
		   "%pK %lu %lu %u %u %d\n",
		   i, src[0], src[1], src[2], src[3], ntohs(inet->inet_sport), dest[0], dest[1], dest[2], dest[3],
		   ntohs(inet->inet_dport), info.state, info.tx_queue, info.rx_queue, info.timer_active,
		   info.timer_delta, info.retransmits, info.uid, info.probes_out, info.ino, info.refcnt, sk, info.rto,
		   info.ato, info.quick, info.cwnd, info.last);
}

void get_timewait6_sock(struct seq_file *seq, const struct inet_timewait_sock *tw, int i)
{
	u32 src[4], dest[4];

	tcp6_seq_addr(src, tw->__tw_common.skc_v6_rcv_saddr);
	tcp6_seq_addr(dest, tw->__tw_common.skc_v6_daddr);
	seq_printf(seq,
		   "%4d: %08X%08X%08X%08X:%04X %08X%08X%08X%08X:%04X %02X %08X:%08X %02X:%08lX %08X %5d %8d %d %d "
		   "%pK\n",
		   i, src[0], src[1], src[2], src[3], ntohs(tw->tw_sport), dest[0], dest[1], dest[2], dest[3],
		   ntohs(tw->tw_dport), tw->tw_substate, 0, 0, 3, tcp6_ticks_left(tw->tw_timer.expires), 0, 0, 0, 0,
		   refcount_read(&tw->tw_refcnt), tw);
}

const struct seq_operations tcp6_seq_ops = {
	.start = tcp_seq_start,
	.stop = tcp_seq_stop,
	.next = tcp_seq_next,
	.show = tcp6_seq_show,
};

struct pernet_operations tcpv6_net_ops = {
	.init = tcpv6_net_init,
	.exit = tcpv6_net_exit,
};

} // namespace

extern "C" {

struct timewait_sock_ops tcp6_timewait_sock_ops = {
	.twsk_slab = nullptr,
	.twsk_slab_name = nullptr,
	.twsk_obj_size = sizeof(struct tcp_timewait_sock),
	.twsk_destructor = tcp_twsk_destructor,
};

/* Stream sockets of the family: IPv6 names, TCP's readiness, splicing
 * and reading by an actor. */
const struct proto_ops inet6_stream_ops = {
	.family = PF_INET6,
	.owner = nullptr,
	.release = inet6_release,
	.bind = inet6_bind,
	.connect = inet_stream_connect,
	.socketpair = sock_no_socketpair,
	.accept = inet_accept,
	.getname = inet6_getname,
	.poll = tcp_poll,
	.ioctl = inet6_ioctl,
	.compat_ioctl = inet6_compat_ioctl,
	.gettstamp = sock_gettstamp,
	.listen = inet_listen,
	.shutdown = inet_shutdown,
	.setsockopt = sock_common_setsockopt,
	.getsockopt = sock_common_getsockopt,
	.show_fdinfo = nullptr,
	.sendmsg = inet6_sendmsg,
	.recvmsg = inet6_recvmsg,
	.mmap = sock_no_mmap,
	.splice_read = tcp_splice_read,
	.splice_eof = inet_splice_eof,
	.set_peek_off = sk_set_peek_off,
	.peek_len = tcp_peek_len,
	.read_sock = tcp_read_sock,
	.read_skb = tcp_read_skb,
	.sendmsg_locked = tcp_sendmsg_locked,
	.set_rcvlowat = tcp_set_rcvlowat,
};

struct proto tcpv6_prot = {
	.close = tcp_close,
	.pre_connect = tcp_v6_pre_connect,
	.connect = tcp_v6_connect,
	.disconnect = tcp_disconnect,
	.accept = inet_csk_accept,
	.ioctl = tcp_ioctl,
	.init = tcp_v6_init_sock,
	.destroy = tcp_v4_destroy_sock,
	.shutdown = tcp_shutdown,
	.setsockopt = tcp_setsockopt,
	.getsockopt = tcp_getsockopt,
	.keepalive = tcp_set_keepalive,
	.compat_ioctl = nullptr,
	.sendmsg = tcp_sendmsg,
	.recvmsg = tcp_recvmsg,
	.splice_eof = tcp_splice_eof,
	.bind = nullptr,
	.bind_add = nullptr,
	.backlog_rcv = tcp_v6_do_rcv,
	.bpf_bypass_getsockopt = tcp_bpf_bypass_getsockopt,
	.release_cb = tcp_release_cb,
	.hash = inet6_hash,
	.unhash = inet_unhash,
	.rehash = nullptr,
	.get_port = inet_csk_get_port,
	.put_port = inet_put_port,
	/* Until socket maps: no map takes TCP sockets over. */
	.psock_update_sk_prot = nullptr,
	.inuse_idx = 0,
	.forward_alloc_get = nullptr,
	.stream_memory_free = tcp_stream_memory_free,
	.sock_is_readable = nullptr,
	.enter_memory_pressure = tcp_enter_memory_pressure,
	.leave_memory_pressure = tcp_leave_memory_pressure,
	.memory_allocated = &tcp_memory_allocated,
	.per_cpu_fw_alloc = &tcp_memory_per_cpu_fw_alloc,
	.sockets_allocated = &tcp_sockets_allocated,
	.memory_pressure = &tcp_memory_pressure,
	.sysctl_mem = sysctl_tcp_mem,
	.sysctl_wmem = nullptr,
	.sysctl_rmem = nullptr,
	.sysctl_wmem_offset = offsetof(struct net, ipv4.sysctl_tcp_wmem),
	.sysctl_rmem_offset = offsetof(struct net, ipv4.sysctl_tcp_rmem),
	.max_header = TCP_MAX_HEADER,
	.no_autobind = true,
	.slab = nullptr,
	.obj_size = sizeof(struct tcp6_sock),
	.ipv6_pinfo_offset = offsetof(struct tcp6_sock, inet6),
	.slab_flags = SLAB_TYPESAFE_BY_RCU,
	.useroffset = 0,
	.usersize = 0,
	.orphan_count = &tcp_orphan_count,
	.rsk_prot = &tcp6_request_sock_ops,
	.twsk_prot = &tcp6_timewait_sock_ops,
	.h = {.hashinfo = nullptr},
	.owner = nullptr,
	.name = "TCPv6",
	.node = {},
	.diag_destroy = tcp_abort,
};

int tcp_v6_init_sock(struct sock *sk)
{
	tcp_init_sock(sk);
	inet_csk(sk)->icsk_af_ops = &ipv6_specific;
	/* Until MD5 signature keys: the socket has no signing operations. */
	return 0;
}

int tcpv6_net_init(struct net *net)
{
	struct sock *sk;
	int err = inet_ctl_sock_create(&sk, PF_INET6, SOCK_RAW, IPPROTO_TCP, net);

	if (err == -ESOCKTNOSUPPORT || err == -EPROTONOSUPPORT) {
		/* Until raw IPv6 sockets: no control socket can be made, and
		 * replies without a full socket are not sent. */
		net->ipv6.tcp_sk = nullptr;
		return 0;
	}
	if (err)
		return err;
	/* Replies leave by the monotonic clock. */
	sk->sk_clockid = CLOCK_MONOTONIC;
	net->ipv6.tcp_sk = sk;
	return 0;
}

void tcpv6_net_exit(struct net *net)
{
	if (net->ipv6.tcp_sk)
		sock_release(net->ipv6.tcp_sk->sk_socket);
	net->ipv6.tcp_sk = nullptr;
}

int tcp6_seq_show(struct seq_file *seq, void *v)
{
	auto *st = (struct tcp_iter_state *)seq->private_;
	auto *sk = (struct sock *)v;

	if (v == SEQ_START_TOKEN) {
		seq_puts(seq, "  sl  local_address                         remote_address                        st "
			      "tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n");
		return 0;
	}
	if (sk->sk_state == TCP_TIME_WAIT)
		get_timewait6_sock(seq, inet_twsk(sk), st->num);
	else if (sk->sk_state == TCP_NEW_SYN_RECV)
		get_openreq6(seq, inet_reqsk(sk), st->num);
	else
		get_tcp6_sock(seq, sk, st->num);
	return 0;
}

int tcp6_proc_init(struct net *net)
{
	if (!proc_create_net_data("tcp6", 0444, net->proc_net, &tcp6_seq_ops, sizeof(struct tcp_iter_state),
				  &tcp6_seq_afinfo))
		return -ENOMEM;
	return 0;
}

void tcp6_proc_exit(struct net *net) { remove_proc_entry("tcp6", net->proc_net); }

int tcpv6_init(void)
{
	int err = inet6_add_protocol(&tcpv6_protocol, IPPROTO_TCP);
	if (err)
		return err;
	err = inet6_register_protosw(&tcpv6_protosw);
	if (err)
		goto out_protocol;
	err = register_pernet_subsys(&tcpv6_net_ops);
	if (err)
		goto out_protosw;
	/* Until multipath TCP: there is nothing to start over IPv6. */
	return 0;

out_protosw:
	inet6_unregister_protosw(&tcpv6_protosw);
out_protocol:
	inet6_del_protocol(&tcpv6_protocol, IPPROTO_TCP);
	return err;
}

void tcpv6_exit(void)
{
	unregister_pernet_subsys(&tcpv6_net_ops);
	inet6_unregister_protosw(&tcpv6_protosw);
	inet6_del_protocol(&tcpv6_protocol, IPPROTO_TCP);
}

} // extern "C"
