/* UDP-Lite over IPv4: UDP whose checksum may cover only the start of the
 * datagram (its length field carries the coverage). Everything but the
 * registration is the UDP code, which branches on the protocol where the
 * two differ; UDP-Lite has a socket table of its own, shared by every
 * namespace, its protocol records and its statistics. */
#include <korvu/errno.h>
#include <korvu/inet_common.h>
#include <korvu/init.h>
#include <korvu/ip.h>
#include <korvu/net_namespace.h>
#include <korvu/printk.h>
#include <korvu/proc_fs.h>
#include <korvu/protocol.h>
#include <korvu/sock.h>
#include <korvu/udp.h>
#include <uapi/korvu/in.h>

extern "C" {

struct udp_table udplite_table;

int udplite_rcv(struct sk_buff *skb) { return __udp4_lib_rcv(skb, &udplite_table, IPPROTO_UDPLITE); }

int udplite_err(struct sk_buff *skb, u32 info) { return __udp4_lib_err(skb, info, &udplite_table); }

int udplite_sk_init(struct sock *sk)
{
	static bool warned;

	udp_init_sock(sk);
	if (!warned) {
		warned = true;
		pr_warn("UDPLite: UDP-Lite is deprecated and scheduled to be removed in 2025, please contact the "
			"netdev mailing list\n");
	}
	return 0;
}

struct proto udplite_prot = {
	.close = udp_lib_close,
	.connect = ip4_datagram_connect,
	.disconnect = udp_disconnect,
	.ioctl = udp_ioctl,
	.init = udplite_sk_init,
	.destroy = udp_destroy_sock,
	.setsockopt = udp_setsockopt,
	.getsockopt = udp_getsockopt,
	.sendmsg = udp_sendmsg,
	.recvmsg = udp_recvmsg,
	.release_cb = ip4_datagram_release_cb,
	.hash = udp_lib_hash,
	.unhash = udp_lib_unhash,
	.rehash = udp_v4_rehash,
	.get_port = udp_v4_get_port,
	.memory_allocated = &udp_memory_allocated,
	.sysctl_mem = sysctl_udp_mem,
	.sysctl_wmem_offset = offsetof(struct net, ipv4.sysctl_udp_wmem_min),
	.sysctl_rmem_offset = offsetof(struct net, ipv4.sysctl_udp_rmem_min),
	.obj_size = sizeof(struct udp_sock),
	.h = {.udp_table = &udplite_table},
	.name = "UDP-Lite",
};

} // extern "C"

static const struct net_protocol udplite_protocol = {
	.handler = udplite_rcv,
	.err_handler = udplite_err,
	.no_policy = 1,
};

static struct inet_protosw udplite4_protosw = {
	.list = {},
	.type = SOCK_DGRAM,
	.protocol = IPPROTO_UDPLITE,
	.prot = &udplite_prot,
	.ops = &inet_dgram_ops,
	.flags = INET_PROTOSW_PERMANENT,
};

static struct udp_seq_afinfo udplite4_seq_afinfo = {
	.family = AF_INET,
	.udp_table = &udplite_table,
};

extern "C" {

int udplite4_proc_init_net(struct net *net)
{
	if (!proc_create_net_data("udplite", 0444, net->proc_net, &udp_seq_ops, sizeof(struct udp_iter_state),
				  &udplite4_seq_afinfo))
		return -ENOMEM;
	return 0;
}

void udplite4_proc_exit_net(struct net *net) { remove_proc_entry("udplite", net->proc_net); }

} // extern "C"

static struct pernet_operations udplite4_net_ops = {
	.init = udplite4_proc_init_net,
	.exit = udplite4_proc_exit_net,
};

extern "C" void __init udplite4_register(void)
{
	/* UDP-Lite shares UDP's memory accounting. */
	udplite_prot.per_cpu_fw_alloc = udp_memory_per_cpu_fw_alloc;
	udp_table_init(&udplite_table, "UDP-Lite");
	if (proto_register(&udplite_prot, 1))
		goto out_register_err;
	if (inet_add_protocol(&udplite_protocol, IPPROTO_UDPLITE) < 0)
		goto out_unregister_proto;
	inet_register_protosw(&udplite4_protosw);
	if (register_pernet_subsys(&udplite4_net_ops))
		pr_err("UDPLite: %s: Cannot register /proc!\n", __func__);
	return;

out_unregister_proto:
	proto_unregister(&udplite_prot);
out_register_err:
	pr_crit("UDPLite: %s: Cannot add UDP-Lite protocol\n", __func__);
}
