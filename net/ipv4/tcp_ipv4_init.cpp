/* TCP over IPv4 wired in: the protocol record stream sockets use, the
 * receive handler of protocol 6, the per-processor control sockets of
 * the stateless replies and the socket's init operation.
 */
#include <korvu/errno.h>
#include <korvu/gro.h>
#include <korvu/inet_common.h>
#include <korvu/inet_connection_sock.h>
#include <korvu/inet_hashtables.h>
#include <korvu/ip.h>
#include <korvu/net_namespace.h>
#include <korvu/panic.h>
#include <korvu/percpu.h>
#include <korvu/printk.h>
#include <korvu/protocol.h>
#include <korvu/sock.h>
#include <korvu/tcp.h>
#include <korvu/time.h>
#include <uapi/korvu/in.h>

namespace {

constexpr int TCP_MAX_HEADER = 256; // link, IP and TCP headers with options

} // namespace

extern "C" {

const struct net_protocol tcp_protocol = {
	.handler = tcp_v4_rcv,
	.err_handler = tcp_v4_err,
	.no_policy = 1,
	.icmp_strict_tag_validation = 1,
	.secret = 0,
};

struct proto tcp_prot = {
	.close = tcp_close,
	.pre_connect = tcp_v4_pre_connect,
	.connect = tcp_v4_connect,
	.disconnect = tcp_disconnect,
	.accept = inet_csk_accept,
	.ioctl = tcp_ioctl,
	.init = tcp_v4_init_sock,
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
	.backlog_rcv = tcp_v4_do_rcv,
	.bpf_bypass_getsockopt = tcp_bpf_bypass_getsockopt,
	.release_cb = tcp_release_cb,
	.hash = inet_hash,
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
	.obj_size = sizeof(struct tcp_sock),
	.ipv6_pinfo_offset = 0,
	.slab_flags = SLAB_TYPESAFE_BY_RCU,
	.useroffset = 0,
	.usersize = 0,
	.orphan_count = &tcp_orphan_count,
	.rsk_prot = &tcp_request_sock_ops,
	.twsk_prot = &tcp_timewait_sock_ops,
	.h = {.hashinfo = nullptr},
	.owner = nullptr,
	.name = "TCP",
	.node = {},
	.diag_destroy = tcp_abort,
};

int tcp_v4_init_sock(struct sock *sk)
{
	tcp_init_sock(sk);
	inet_csk(sk)->icsk_af_ops = &ipv4_specific;
	/* Until MD5 signature keys: the socket has no signing operations. */
	return 0;
}

void tcp_v4_init(void)
{
	unsigned int cpu;

	for_each_possible_cpu(cpu) {
		struct sock *sk;

		if (inet_ctl_sock_create(&sk, PF_INET, SOCK_RAW, IPPROTO_TCP, &init_net) < 0)
			panic("Failed to create the TCP control socket.\n");
		sock_set_flag(sk, SOCK_USE_WRITE_QUEUE);
		/* Replies carry the DF bit and identification 0,
		 * and leave by the monotonic clock. */
		sk->sk_clockid = CLOCK_MONOTONIC;
		inet_sk(sk)->pmtudisc = IP_PMTUDISC_DO;
		per_cpu(ipv4_tcp_sk, cpu) = sk;
	}
	/* Until BPF iterators: there is no "tcp" iterator target to
	 * register. */
}

} // extern "C"
