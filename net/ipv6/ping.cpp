/* ICMPv6 echo sockets: the IPv6 send path of ping sockets, the IPv6
 * routines the family-neutral ping code reaches through pingv6_ops, the
 * socket switch entry and /proc/net/icmp6. Identifiers, the table, bind,
 * replies and errors are the shared code's. */
#include <korvu/addrconf.h>
#include <korvu/bpf-cgroup.h>
#include <korvu/errno.h>
#include <korvu/icmpv6.h>
#include <korvu/inet_common.h>
#include <korvu/inet_sock.h>
#include <korvu/ip6_route.h>
#include <korvu/ipv6.h>
#include <korvu/l3mdev.h>
#include <korvu/net_namespace.h>
#include <korvu/netdevice.h>
#include <korvu/ping.h>
#include <korvu/protocol.h>
#include <korvu/raw.h>
#include <korvu/security.h>
#include <korvu/seq_file.h>
#include <korvu/skbuff.h>
#include <korvu/sock.h>
#include <korvu/string.h>
#include <korvu/udp.h>
#include <uapi/korvu/in.h>
#include <uapi/korvu/in6.h>
#include <uapi/korvu/socket.h>

namespace {

/* What the shared code gets while IPv6 is not running. */
int dummy_ipv6_recv_error(struct sock *, struct msghdr *, int, int *) { return -EAFNOSUPPORT; }
void dummy_ip6_datagram_recv_ctl(struct sock *, struct msghdr *, struct sk_buff *) {}
int dummy_icmpv6_err_convert(u8, u8, int *) { return -EAFNOSUPPORT; }
void dummy_ipv6_icmp_error(struct sock *, struct sk_buff *, int, __be16, u32, u8 *) {}
int dummy_ipv6_chk_addr(struct net *, const void *, const struct net_device *, int) { return 0; }

// The table entry takes the address as an untyped pointer, so this adapter gives ipv6_chk_addr the
// matching signature instead of calling it through a cast function pointer.
int chk_addr(struct net *net, const void *addr, const struct net_device *dev, int strict)
{
	return ipv6_chk_addr(net, (const struct in6_addr *)addr, dev, strict);
}

void set_pingv6_ops(bool running)
{
	if (running) {
		pingv6_ops.ipv6_recv_error = ipv6_recv_error;
		pingv6_ops.ip6_datagram_recv_common_ctl = ip6_datagram_recv_common_ctl;
		pingv6_ops.ip6_datagram_recv_specific_ctl = ip6_datagram_recv_specific_ctl;
		pingv6_ops.icmpv6_err_convert = icmpv6_err_convert;
		pingv6_ops.ipv6_icmp_error = ipv6_icmp_error;
		pingv6_ops.ipv6_chk_addr = chk_addr;
	} else {
		pingv6_ops.ipv6_recv_error = dummy_ipv6_recv_error;
		pingv6_ops.ip6_datagram_recv_common_ctl = dummy_ip6_datagram_recv_ctl;
		pingv6_ops.ip6_datagram_recv_specific_ctl = dummy_ip6_datagram_recv_ctl;
		pingv6_ops.icmpv6_err_convert = dummy_icmpv6_err_convert;
		pingv6_ops.ipv6_icmp_error = dummy_ipv6_icmp_error;
		pingv6_ops.ipv6_chk_addr = dummy_ipv6_chk_addr;
	}
}

const struct seq_operations ping_v6_seq_ops = {
	.start = ping_v6_seq_start,
	.stop = ping_seq_stop,
	.next = ping_seq_next,
	.show = ping_v6_seq_show,
};

struct pernet_operations ping_v6_net_ops = {
	.init = ping_v6_proc_init_net,
	.exit = ping_v6_proc_exit_net,
	.id = nullptr,
	.size = 0,
};

struct inet_protosw pingv6_protosw = {
	.list = LIST_HEAD_INIT(pingv6_protosw.list),
	.type = SOCK_DGRAM,
	.protocol = IPPROTO_ICMPV6,
	.prot = &pingv6_prot,
	.ops = &inet6_sockraw_ops,
	.flags = INET_PROTOSW_REUSE,
};

} // namespace

extern "C" {

int ping_v6_pre_connect(struct sock *sk, struct sockaddr *uaddr, int addr_len)
{
	// The scope id may be missing: the 24 bytes up to the end of the address are enough, though
	// ping_v6_sendmsg asks for the full structure. The check comes first because the cgroup
	// program is handed the address to read.
	if (addr_len < (int)offsetof(struct sockaddr_in6, sin6_scope_id))
		return -EINVAL;
	return BPF_CGROUP_RUN_SA_PROG_LOCK(sk, uaddr, &addr_len, CGROUP_INET6_CONNECT);
}

int ping_v6_sendmsg(struct sock *sk, struct msghdr *msg, size_t len)
{
	struct inet_sock *inet = inet_sk(sk);
	struct ipv6_pinfo *np = inet6_sk(sk);
	struct net *net = sock_net(sk);
	struct icmp6hdr user_icmph;
	struct pingfakehdr pfh;
	struct ipv6_txoptions opt_space;
	struct ipcm6_cookie ipc6;
	struct dst_entry *dst;
	struct flowi6 fl6;
	const struct in6_addr *daddr;
	int oif = 0;
	int err;

	// This checks the request and copies the caller's ICMPv6 header into user_icmph; the rest of
	// the payload stays in msg until ping_getfrag collects it.
	err = ping_common_sendmsg(AF_INET6, msg, len, &user_icmph, sizeof(user_icmph));
	if (err)
		return err;

	memset(&fl6, 0, sizeof(fl6));
	if (msg->msg_name) {
		auto *u = (struct sockaddr_in6 *)msg->msg_name;

		if (msg->msg_namelen < (int)sizeof(*u))
			return -EINVAL;
		if (u->sin6_family != AF_INET6)
			return -EAFNOSUPPORT;
		daddr = &u->sin6_addr;
		if (inet_test_bit(INET_FLAGS_SNDFLOW, sk))
			fl6.flowlabel = u->sin6_flowinfo & IPV6_FLOWINFO_MASK;
		// The scope id is used only for addresses that need one; for others it is ignored, and the
		// interface comes from the socket's settings below.
		if (ipv6_addr_needs_scope(daddr))
			oif = (int)u->sin6_scope_id;
	} else {
		if (sk->sk_state != TCP_ESTABLISHED)
			return -EDESTADDRREQ;
		daddr = (const struct in6_addr *)sk->sk_v6_daddr;
		fl6.flowlabel = np->flow_label;
	}

	// The interface is the first one set among the address's scope, the bound device, the sticky
	// packet info and finally the multicast or unicast default. It may still be 0, which leaves
	// the choice to routing.
	if (!oif)
		oif = sk->sk_bound_dev_if;
	if (!oif)
		oif = np->sticky_pktinfo.ipi6_ifindex;
	if (!oif && ipv6_addr_is_multicast(daddr))
		oif = READ_ONCE(np->mcast_oif);
	else if (!oif)
		oif = READ_ONCE(np->ucast_oif);

	// A scoped address is meaningless without an interface, and an IPv4-mapped one does not belong
	// on an ICMPv6 socket. A bound socket may use another interface only if that interface's L3
	// master is the bound device.
	if ((ipv6_addr_needs_scope(daddr) && !oif) || ipv6_addr_v4mapped(daddr) ||
	    (oif && sk->sk_bound_dev_if && oif != sk->sk_bound_dev_if &&
	     l3mdev_master_ifindex_by_index(net, oif) != sk->sk_bound_dev_if))
		return -EINVAL;

	ipcm6_init_sk(&ipc6, sk);
	ipc6.sockc.mark = READ_ONCE(sk->sk_mark);
	fl6.flowi6_oif = oif;

	if (msg->msg_controllen) {
		// Control messages can change the flow and the cookie, so they are read after the socket's
		// defaults are in place and before the flow is completed. The option space lives on this
		// stack frame.
		memset(&opt_space, 0, sizeof(opt_space));
		opt_space.tot_len = sizeof(opt_space);
		ipc6.opt = &opt_space;
		err = ip6_datagram_send_ctl(net, sk, msg, &fl6, &ipc6);
		if (err)
			return err;
		/* Only the settings count: echo requests carry no options. */
		ipc6.opt = nullptr;
	}

	fl6.flowi6_proto = IPPROTO_ICMPV6;
	memcpy(fl6.saddr, &np->saddr, 16);
	memcpy(fl6.daddr, daddr, 16);
	fl6.flowi6_mark = ipc6.sockc.mark;
	fl6.flowi6_uid = sk->sk_uid;
	fl6.fl6_icmp_type = user_icmph.icmp6_type;
	fl6.fl6_icmp_code = user_icmph.icmp6_code;
	security_sk_classify_flow(sk, &fl6.__fl_common);
	// A negative value means that no control message set the traffic class, so the socket's own
	// applies; 0 is a real choice and is kept. The hop limit further down follows the same rule,
	// but needs the route first.
	if (ipc6.tclass < 0)
		ipc6.tclass = np->tclass;
	fl6.flowlabel = ip6_make_flowinfo((unsigned int)ipc6.tclass, fl6.flowlabel);

	dst = ip6_sk_dst_lookup_flow(sk, &fl6, daddr, false);
	if (IS_ERR(dst))
		return (int)PTR_ERR(dst);

	// This runs after the lookup and fills in the interface only if the flow still has none. The
	// destination is taken from the flow, not from the caller's address.
	if (!fl6.flowi6_oif && ipv6_addr_is_multicast(fl6_daddr(&fl6)))
		fl6.flowi6_oif = READ_ONCE(np->mcast_oif);
	else if (!fl6.flowi6_oif)
		fl6.flowi6_oif = READ_ONCE(np->ucast_oif);

	pfh.icmph.type = user_icmph.icmp6_type;
	pfh.icmph.code = user_icmph.icmp6_code;
	// The checksum starts at 0 because it can only be computed once the payload has been gathered.
	pfh.icmph.checksum = 0;
	/* The socket's identifier, whatever the caller wrote. */
	pfh.icmph.un.echo.id = inet->inet_sport;
	pfh.icmph.un.echo.sequence = user_icmph.icmp6_sequence;
	pfh.msg = msg;
	pfh.wcheck = 0;
	pfh.family = AF_INET6;

	if (ipc6.hlimit < 0)
		ipc6.hlimit = (s16)ip6_sk_dst_hoplimit(np, &fl6, dst);

	// The lock covers both queueing and sending, because the pending frames belong to the socket
	// and two senders would otherwise mix their data.
	lock_sock(sk);
	// The length already includes the ICMPv6 header, which is passed separately as the transport
	// header size: 64 bytes of data are sent with a len of 72.
	err = ip6_append_data(sk, ping_getfrag, &pfh, len, sizeof(struct icmp6hdr), &ipc6, &fl6, dst_rt6_info(dst),
			      MSG_DONTWAIT);
	if (err) {
		ICMP6_INC_STATS(net, __in6_dev_get(dst->dev), ICMP6_MIB_OUTERRORS);
		// A failed append may leave part of the message queued; it is dropped so that it cannot
		// become the start of the next one.
		ip6_flush_pending_frames(sk);
	} else {
		struct icmp6hdr hdr;

		memcpy(&hdr, &pfh.icmph, sizeof(hdr));
		icmpv6_push_pending_frames(sk, &fl6, &hdr, (int)len);
	}
	release_sock(sk);
	dst_release(dst);
	return err ? err : (int)len;
}

void *ping_v6_seq_start(struct seq_file *seq, loff_t *pos) { return ping_seq_start(seq, pos, AF_INET6); }

int ping_v6_seq_show(struct seq_file *seq, void *v)
{
	if (v == SEQ_START_TOKEN) {
		seq_puts(seq, IPV6_SEQ_DGRAM_HEADER);
		return 0;
	}
	auto *sp = (struct sock *)v;
	const struct inet_sock *inet = inet_sk(sp);

	// Ports are stored in network order and printed in host order; for these sockets the source
	// port is the echo identifier.
	__ip6_dgram_sock_seq_show(seq, sp, ntohs(inet->inet_sport), ntohs(inet->inet_dport), sk_rmem_alloc_get(sp),
				  ((struct ping_iter_state *)seq->private_)->bucket);
	return 0;
}

int ping_v6_proc_init_net(struct net *net)
{
	if (!proc_create_net("icmp6", 0444, net->proc_net, &ping_v6_seq_ops, sizeof(struct ping_iter_state)))
		return -ENOMEM;
	return 0;
}

void ping_v6_proc_exit_net(struct net *net) { remove_proc_entry("icmp6", net->proc_net); }

// Most handlers come from the shared ping code. The object is sized as a raw6_sock, and
// ipv6_pinfo_offset tells the IPv6 code where its part lies within it, so the two fields must name
// the same structure.
struct proto pingv6_prot = {
	.close = ping_close,
	.pre_connect = ping_v6_pre_connect,
	.connect = ip6_datagram_connect_v6_only,
	.disconnect = __udp_disconnect,
	.init = ping_init_sock,
	.setsockopt = ipv6_setsockopt,
	.getsockopt = ipv6_getsockopt,
	.sendmsg = ping_v6_sendmsg,
	.recvmsg = ping_recvmsg,
	.bind = ping_bind,
	.backlog_rcv = ping_queue_rcv_skb,
	.hash = ping_hash,
	.unhash = ping_unhash,
	.get_port = ping_get_port,
	.put_port = ping_unhash,
	.obj_size = sizeof(struct raw6_sock),
	.ipv6_pinfo_offset = offsetof(struct raw6_sock, inet6),
	.name = "PINGv6",
};

int pingv6_init(void)
{
	int err = register_pernet_subsys(&ping_v6_net_ops);

	if (err)
		return err;
	set_pingv6_ops(true);
	return inet6_register_protosw(&pingv6_protosw);
}

void pingv6_exit(void)
{
	set_pingv6_ops(false);
	unregister_pernet_subsys(&ping_v6_net_ops);
	inet6_unregister_protosw(&pingv6_protosw);
}

} // extern "C"
