/* UDP-Lite over IPv6: the IPv6 UDP code with UDP-Lite's table, protocol
 * records and "udplite6" file; the shared code branches on the protocol
 * where the two differ (coverage, software checksums, counters). */
#include <korvu/errno.h>
#include <korvu/inet_common.h>
#include <korvu/ipv6.h>
#include <korvu/net_namespace.h>
#include <korvu/printk.h>
#include <korvu/proc_fs.h>
#include <korvu/protocol.h>
#include <korvu/sock.h>
#include <korvu/udp.h>
#include <uapi/korvu/in.h>

namespace {

struct udp_seq_afinfo udplite6_seq_afinfo = {
	.family = AF_INET6,
	.udp_table = &udplite_table,
};

const struct inet6_protocol udplitev6_protocol = {
	.handler = udplitev6_rcv,
	.err_handler = udplitev6_err,
	.flags = INET6_PROTO_NOPOLICY | INET6_PROTO_FINAL,
	.secret = 0,
};

struct inet_protosw udplite6_protosw = {
	.list = {},
	.type = SOCK_DGRAM,
	.protocol = IPPROTO_UDPLITE,
	.prot = &udplitev6_prot,
	.ops = &inet6_dgram_ops,
	.flags = INET_PROTOSW_PERMANENT,
};

struct pernet_operations udplite6_net_ops = {
	.init = udplite6_proc_init_net,
	.exit = udplite6_proc_exit_net,
	.id = nullptr,
	.size = 0,
};

} // namespace

extern "C" {

int udplitev6_rcv(struct sk_buff *skb) { return __udp6_lib_rcv(skb, &udplite_table, IPPROTO_UDPLITE); }

int udplitev6_err(struct sk_buff *skb, struct inet6_skb_parm *opt, u8 type, u8 code, int offset, __be32 info)
{
	return __udp6_lib_err(skb, opt, type, code, offset, info, &udplite_table);
}

int udplitev6_sk_init(struct sock *sk)
{
	static bool warned;

	udpv6_init_sock(sk);
	if (!warned) {
		warned = true;
		pr_warn("UDPLite6: UDP-Lite is deprecated and scheduled to be removed in 2025, please contact the "
			"netdev mailing list\n");
	}
	return 0;
}

struct proto udplitev6_prot = {
	.close = udp_lib_close,
	.connect = ip6_datagram_connect,
	.disconnect = udp_disconnect,
	.ioctl = udp_ioctl,
	.init = udplitev6_sk_init,
	.destroy = udpv6_destroy_sock,
	.setsockopt = udpv6_setsockopt,
	.getsockopt = udpv6_getsockopt,
	.sendmsg = udpv6_sendmsg,
	.recvmsg = udpv6_recvmsg,
	.hash = udp_lib_hash,
	.unhash = udp_lib_unhash,
	.rehash = udp_v6_rehash,
	.get_port = udp_v6_get_port,
	.memory_allocated = &udp_memory_allocated,
	.sysctl_mem = sysctl_udp_mem,
	.sysctl_wmem_offset = offsetof(struct net, ipv4.sysctl_udp_wmem_min),
	.sysctl_rmem_offset = offsetof(struct net, ipv4.sysctl_udp_rmem_min),
	.obj_size = sizeof(struct udp6_sock),
	.ipv6_pinfo_offset = offsetof(struct udp6_sock, inet6),
	.h = {.udp_table = &udplite_table},
	.name = "UDPLITEv6",
};

int udplitev6_init(void)
{
	/* UDP-Lite shares UDP's memory accounting. */
	udplitev6_prot.per_cpu_fw_alloc = udp_memory_per_cpu_fw_alloc;
	int err = proto_register(&udplitev6_prot, 1);
	if (err)
		return err;
	err = inet6_add_protocol(&udplitev6_protocol, IPPROTO_UDPLITE);
	if (err)
		goto out_proto;
	err = inet6_register_protosw(&udplite6_protosw);
	if (err)
		goto out_protocol;
	return 0;

out_protocol:
	inet6_del_protocol(&udplitev6_protocol, IPPROTO_UDPLITE);
out_proto:
	proto_unregister(&udplitev6_prot);
	return err;
}

void udplitev6_exit(void)
{
	inet6_unregister_protosw(&udplite6_protosw);
	inet6_del_protocol(&udplitev6_protocol, IPPROTO_UDPLITE);
	proto_unregister(&udplitev6_prot);
}

int udplite6_proc_init_net(struct net *net)
{
	if (!proc_create_net_data("udplite6", 0444, net->proc_net, &udp6_seq_ops, sizeof(struct udp_iter_state),
				  &udplite6_seq_afinfo))
		return -ENOMEM;
	return 0;
}

void udplite6_proc_exit_net(struct net *net) { remove_proc_entry("udplite6", net->proc_net); }

int udplite6_proc_init(void) { return register_pernet_subsys(&udplite6_net_ops); }

void udplite6_proc_exit(void) { unregister_pernet_subsys(&udplite6_net_ops); }

} // extern "C"
