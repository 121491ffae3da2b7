/* The IPv6 UDP socket: its protocol record and the datagram operations
 * of the family, option routing, set-up and teardown, the "udp6" file,
 * and the registration of the receive handler and socket switch row. */
#include <korvu/errno.h>
#include <korvu/inet_common.h>
#include <korvu/ipv6.h>
#include <korvu/net.h>
#include <korvu/proc_fs.h>
#include <korvu/protocol.h>
#include <korvu/seq_file.h>
#include <korvu/sock.h>
#include <korvu/socket.h>
#include <korvu/udp.h>
#include <uapi/korvu/in.h>
#include <uapi/korvu/socket.h>
#include <uapi/korvu/udp.h>

namespace {

struct udp_seq_afinfo udp6_seq_afinfo = {
	.family = AF_INET6,
	.udp_table = nullptr,
};

const struct inet6_protocol udpv6_protocol = {
	.handler = udpv6_rcv,
	.err_handler = udpv6_err,
	.flags = INET6_PROTO_NOPOLICY | INET6_PROTO_FINAL,
	.secret = 0,
};

struct inet_protosw udpv6_protosw = {
	.list = {},
	.type = SOCK_DGRAM,
	.protocol = IPPROTO_UDP,
	.prot = &udpv6_prot,
	.ops = &inet6_dgram_ops,
	.flags = INET_PROTOSW_PERMANENT,
};

} // namespace

extern "C" {

const struct proto_ops inet6_dgram_ops = {
	.family = PF_INET6,
	.owner = nullptr,
	.release = inet6_release,
	.bind = inet6_bind,
	.connect = inet_dgram_connect,
	.socketpair = sock_no_socketpair,
	.accept = sock_no_accept,
	.getname = inet6_getname,
	.poll = udp_poll,
	.ioctl = inet6_ioctl,
	.compat_ioctl = inet6_compat_ioctl,
	.gettstamp = sock_gettstamp,
	.listen = sock_no_listen,
	.shutdown = inet_shutdown,
	.setsockopt = sock_common_setsockopt,
	.getsockopt = sock_common_getsockopt,
	.show_fdinfo = nullptr,
	.sendmsg = inet6_sendmsg,
	.recvmsg = inet6_recvmsg,
	.mmap = sock_no_mmap,
	.splice_read = nullptr,
	.splice_eof = inet_splice_eof,
	.set_peek_off = udp_set_peek_off,
	.peek_len = nullptr,
	.read_sock = nullptr,
	.read_skb = udp_read_skb,
	.sendmsg_locked = nullptr,
	.set_rcvlowat = nullptr,
};

int udpv6_setsockopt(struct sock *sk, int level, int optname, sockptr_t optval, unsigned int optlen)
{
	if (level == SOL_UDP || level == SOL_UDPLITE || level == SOL_SOCKET)
		return udp_lib_setsockopt(sk, level, optname, optval, optlen, udp_v6_push_pending_frames);
	return ipv6_setsockopt(sk, level, optname, optval, optlen);
}

int udpv6_getsockopt(struct sock *sk, int level, int optname, char __user *optval, int __user *optlen)
{
	if (level == SOL_UDP || level == SOL_UDPLITE)
		return udp_lib_getsockopt(sk, level, optname, optval, optlen);
	return ipv6_getsockopt(sk, level, optname, optval, optlen);
}

void udpv6_destruct_sock(struct sock *sk)
{
	udp_destruct_common(sk);
	inet6_sock_destruct(sk);
}

int udpv6_init_sock(struct sock *sk)
{
	udp_init_sock(sk);
	sk->sk_destruct = udpv6_destruct_sock;
	return 0;
}

void udpv6_destroy_sock(struct sock *sk)
{
	struct udp_sock *up = udp_sk(sk);

	lock_sock(sk);
	/* A dead socket is no longer aborted from outside. */
	sock_set_flag(sk, SOCK_DEAD);
	udp_v6_flush_pending_frames(sk);
	release_sock(sk);

	if (static_branch_unlikely(&udpv6_encap_needed_key)) {
		if (up->encap_type) {
			void (*encap_destroy)(struct sock *sk) = READ_ONCE(up->encap_destroy);

			if (encap_destroy)
				encap_destroy(sk);
		}
		if (udp_test_bit(ENCAP_ENABLED, sk)) {
			static_branch_dec(&udpv6_encap_needed_key);
			udp_encap_disable();
		}
	}
}

struct proto udpv6_prot = {
	.close = udp_lib_close,
	.pre_connect = udpv6_pre_connect,
	.connect = ip6_datagram_connect,
	.disconnect = udp_disconnect,
	.ioctl = udp_ioctl,
	.init = udpv6_init_sock,
	.destroy = udpv6_destroy_sock,
	.setsockopt = udpv6_setsockopt,
	.getsockopt = udpv6_getsockopt,
	.sendmsg = udpv6_sendmsg,
	.recvmsg = udpv6_recvmsg,
	.splice_eof = udpv6_splice_eof,
	.release_cb = ip6_datagram_release_cb,
	.hash = udp_lib_hash,
	.unhash = udp_lib_unhash,
	.rehash = udp_v6_rehash,
	.get_port = udp_v6_get_port,
	.put_port = udp_lib_unhash,
	/* Until socket maps: no map takes UDP sockets over. */
	.psock_update_sk_prot = nullptr,
	.memory_allocated = &udp_memory_allocated,
	.per_cpu_fw_alloc = nullptr,
	.sysctl_mem = sysctl_udp_mem,
	.sysctl_wmem_offset = offsetof(struct net, ipv4.sysctl_udp_wmem_min),
	.sysctl_rmem_offset = offsetof(struct net, ipv4.sysctl_udp_rmem_min),
	.obj_size = sizeof(struct udp6_sock),
	.ipv6_pinfo_offset = offsetof(struct udp6_sock, inet6),
	.h = {.udp_table = nullptr},
	.name = "UDPv6",
	.diag_destroy = udp_abort,
};

int udp6_seq_show(struct seq_file *seq, void *v)
{
	if (v == SEQ_START_TOKEN) {
		seq_puts(seq, "  sl  local_address                         remote_address                        st "
			      "tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode ref pointer drops\n");
		return 0;
	}
	auto *sk = (struct sock *)v;
	const struct inet_sock *inet = inet_sk(sk);
	const int bucket = ((struct udp_iter_state *)seq->private_)->bucket;

	__ip6_dgram_sock_seq_show(seq, sk, ntohs(inet->inet_sport), ntohs(inet->inet_dport), udp_rqueue_get(sk),
				  bucket);
	return 0;
}

const struct seq_operations udp6_seq_ops = {
	.start = udp_seq_start,
	.stop = udp_seq_stop,
	.next = udp_seq_next,
	.show = udp6_seq_show,
};

int udp6_proc_init(struct net *net)
{
	if (!proc_create_net_data("udp6", 0444, net->proc_net, &udp6_seq_ops, sizeof(struct udp_iter_state),
				  &udp6_seq_afinfo))
		return -ENOMEM;
	return 0;
}

void udp6_proc_exit(struct net *net) { remove_proc_entry("udp6", net->proc_net); }

int udpv6_init(void)
{
	/* IPv6 UDP shares IPv4 UDP's memory accounting. */
	udpv6_prot.per_cpu_fw_alloc = udp_memory_per_cpu_fw_alloc;
	int err = proto_register(&udpv6_prot, 1);
	if (err)
		return err;
	err = inet6_add_protocol(&udpv6_protocol, IPPROTO_UDP);
	if (err)
		goto out_proto;
	err = inet6_register_protosw(&udpv6_protosw);
	if (err)
		goto out_protocol;
	return 0;

out_protocol:
	inet6_del_protocol(&udpv6_protocol, IPPROTO_UDP);
out_proto:
	proto_unregister(&udpv6_prot);
	return err;
}

void udpv6_exit(void)
{
	inet6_unregister_protosw(&udpv6_protosw);
	inet6_del_protocol(&udpv6_protocol, IPPROTO_UDP);
	proto_unregister(&udpv6_prot);
}

} // extern "C"
