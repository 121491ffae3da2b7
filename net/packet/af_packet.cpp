/* Packet sockets: creation, binding to a protocol and a device, the
 * protocol hook registered with the device core, reactions to device
 * events, addresses, ioctls, release and the family's registration.
 *
 * A socket receives exactly while PACKET_SOCK_RUNNING is set: then its own
 * hook (or its fanout group's) is registered with the device core, and the
 * registration holds one socket reference. ifindex 0 means every device,
 * -1 a device that went away (the socket stays unhooked until bound again).
 * Every socket sits on its namespace's sklist from creation to release. */
#include <korvu/capability.h>
#include <korvu/errno.h>
#include <korvu/inet_common.h>
#include <korvu/init.h>
#include <korvu/net.h>
#include <korvu/net_namespace.h>
#include <korvu/netdevice.h>
#include <korvu/printk.h>
#include <korvu/proc_fs.h>
#include <korvu/rculist.h>
#include <korvu/rtnetlink.h>
#include <korvu/skbuff.h>
#include <korvu/slab.h>
#include <korvu/sock.h>
#include <korvu/string.h>
#include <korvu/uaccess.h>
#include <korvu/user_namespace.h>
#include <uapi/korvu/capability.h>
#include <uapi/korvu/socket.h>
#include <uapi/korvu/sockios.h>

#include "internal.h"

// Creates packet sockets, hooks them to the receive path and keeps that hook in step with binds,
// device events and release. Creation hooks the socket at once if a protocol was given and puts it
// on the namespace list, which the device notifier walks. Bind, the notifier and release change
// the hook, its device and the bound index under bind_lock, while the address calls read the index
// without it. Release unhooks the socket and waits for receive readers before it frees the
// rollover state and an emptied fanout group.
static_assert(sizeof(struct sockaddr_ll) == 20);
static_assert(sizeof(struct sockaddr_pkt) == 18);
// The per-packet data is kept in the skb's cb scratch area and must fit there.
static_assert(sizeof(struct packet_skb_cb) <= sizeof(((struct sk_buff *)0)->cb));
// With the sock at offset 0, one allocation of obj_size bytes can be addressed as either
// structure.
static_assert(offsetof(struct packet_sock, sk) == 0);

extern "C" {
struct proto packet_proto = {
	.obj_size = sizeof(struct packet_sock),
	.owner = nullptr,
	.name = "PACKET",
};
}

/* ---- the protocol hook ---- */

void __register_prot_hook(struct sock *sk)
{
	struct packet_sock *po = pkt_sk(sk);

	lockdep_assert_held(&po->bind_lock);
	// A second registration would put the same hook on the list twice and take a second reference.
	if (packet_sock_flag(po, PACKET_SOCK_RUNNING))
		return;
	if (po->fanout)
		__fanout_link(sk, po);
	else
		dev_add_pack(&po->prot_hook);
	// Keeps the socket alive while the receive path can reach it through the hook;
	// __unregister_prot_hook gives it back.
	sock_hold(sk);
	packet_sock_flag_set(po, PACKET_SOCK_RUNNING, true);
}

/* With sync, bind_lock is dropped around the wait for receive-path
 * readers: the only sleep under it. */
void __unregister_prot_hook(struct sock *sk, bool sync)
{
	struct packet_sock *po = pkt_sk(sk);

	lockdep_assert_held(&po->bind_lock);
	packet_sock_flag_set(po, PACKET_SOCK_RUNNING, false);
	if (po->fanout)
		__fanout_unlink(sk, po);
	else
		__dev_remove_pack(&po->prot_hook);
	// This drops the hook's reference without freeing the socket, so the caller must still hold
	// one of its own.
	__sock_put(sk);
	if (sync) {
		// Others can take bind_lock during the wait, so the caller must check again what it read
		// before, as packet_do_bind does with the device.
		spin_unlock(&po->bind_lock);
		synchronize_net();
		spin_lock(&po->bind_lock);
	}
}

static void register_prot_hook(struct sock *sk)
{
	if (!packet_sock_flag(pkt_sk(sk), PACKET_SOCK_RUNNING))
		__register_prot_hook(sk);
}

static void unregister_prot_hook(struct sock *sk, bool sync)
{
	if (packet_sock_flag(pkt_sk(sk), PACKET_SOCK_RUNNING))
		__unregister_prot_hook(sk, sync);
}

/* The hook could not run on its device: tell the owner asynchronously. */
static void packet_report_netdown(struct sock *sk)
{
	WRITE_ONCE(sk->sk_err, ENETDOWN);
	// An orphaned socket has no owner to wake, so the error is only stored.
	if (!sock_flag(sk, SOCK_DEAD))
		sk_error_report(sk);
}

/* ---- binding ---- */

static int packet_do_bind(struct sock *sk, const char *name, int ifindex, __be16 proto)
{
	struct packet_sock *po = pkt_sk(sk);
	struct net_device *dev = nullptr;
	bool need_rehook;
	bool unlisted = false;
	int ret = 0;

	lock_sock(sk);
	spin_lock(&po->bind_lock);
	rcu_read_lock();

	// Protocol 0 keeps the current one, so a bind can change the device alone.
	if (!proto)
		proto = po->num;
	// A group member shares the group's hook, whose protocol and device were fixed when the group
	// was made, so it cannot be bound elsewhere on its own.
	if (po->fanout) {
		ret = -EINVAL;
		goto out_unlock;
	}
	// With neither a name nor an index dev stays null, which binds to every device.
	if (name) {
		dev = dev_get_by_name_rcu(sock_net(sk), name);
		if (!dev) {
			ret = -ENODEV;
			goto out_unlock;
		}
	} else if (ifindex) {
		dev = dev_get_by_index_rcu(sock_net(sk), ifindex);
		if (!dev) {
			ret = -ENODEV;
			goto out_unlock;
		}
	}

	need_rehook = po->prot_hook.type != proto || po->prot_hook.dev != dev;
	if (!need_rehook)
		goto out_unlock;

	// Keeps dev valid while the RCU section and bind_lock are given up below; both later branches
	// drop this reference.
	dev_hold(dev);
	if (packet_sock_flag(po, PACKET_SOCK_RUNNING)) {
		// The unhook below sleeps, which is not allowed inside an RCU read section.
		rcu_read_unlock();
		/* Nothing is received while the hook changes. */
		WRITE_ONCE(po->num, 0);
		// With num at 0, a NETDEV_UP that arrives while the lock is dropped does not hook the
		// socket again, because the notifier registers only sockets with a protocol.
		__unregister_prot_hook(sk, true);
		rcu_read_lock();
		// The device may have been unregistered during the wait. Its index is then no longer
		// found, and the bind ends with no device and index -1 instead of hooking to a dead one.
		if (dev)
			unlisted = !dev_get_by_index_rcu(sock_net(sk), dev->ifindex);
	}

	WARN_ON(packet_sock_flag(po, PACKET_SOCK_RUNNING));
	WRITE_ONCE(po->num, proto);
	po->prot_hook.type = proto;
	dev_put(po->prot_hook.dev);

	if (unlisted) {
		po->prot_hook.dev = nullptr;
		WRITE_ONCE(po->ifindex, -1);
		rcu_assign_pointer(po->cached_dev, nullptr);
		dev_put(dev);
	} else {
		// The hook takes a reference of its own, and the temporary one from above is then dropped.
		dev_hold(dev);
		po->prot_hook.dev = dev;
		WRITE_ONCE(po->ifindex, dev ? dev->ifindex : 0);
		rcu_assign_pointer(po->cached_dev, dev);
		dev_put(dev);
	}

	if (proto == 0 || !need_rehook)
		goto out_unlock;
	// Binding to a device that is down still returns 0, but the socket gets ENETDOWN. Since num
	// and ifindex are already set, a later NETDEV_UP for that device hooks it.
	if (!unlisted && (!dev || (dev->flags & IFF_UP)))
		register_prot_hook(sk);
	else
		packet_report_netdown(sk);

out_unlock:
	rcu_read_unlock();
	spin_unlock(&po->bind_lock);
	release_sock(sk);
	return ret;
}

int packet_bind(struct socket *sock, struct sockaddr *uaddr, int addr_len)
{
	struct sockaddr_ll *sll = (struct sockaddr_ll *)uaddr;

	if (addr_len < (int)sizeof(struct sockaddr_ll))
		return -EINVAL;
	if (sll->sll_family != AF_PACKET)
		return -EINVAL;
	return packet_do_bind(sock->sk, nullptr, sll->sll_ifindex, sll->sll_protocol);
}

int packet_bind_spkt(struct socket *sock, struct sockaddr *uaddr, int addr_len)
{
	// One byte more than the 14 of sa_data, because a name may fill them all without a terminating
	// zero.
	char name[sizeof(uaddr->sa_data) + 1];

	/* The old form names a device in the 14 bytes after the family; the
	 * family itself is not checked. */
	if (addr_len != sizeof(struct sockaddr))
		return -EINVAL;
	memcpy(name, uaddr->sa_data, sizeof(uaddr->sa_data));
	name[sizeof(uaddr->sa_data)] = 0;
	// The old address form carries no protocol, so 0 keeps the one the socket already has, such as
	// the one given at creation.
	return packet_do_bind(sock->sk, name, 0, 0);
}

/* ---- addresses ---- */

int packet_getname_spkt(struct socket *sock, struct sockaddr *uaddr, int peer)
{
	struct sock *sk = sock->sk;
	struct net_device *dev;

	if (peer)
		return -EOPNOTSUPP;
	uaddr->sa_family = AF_PACKET;
	// Clearing first leaves an empty name when no device is found. A name of more than 13
	// characters is cut to keep its terminating zero.
	memset(uaddr->sa_data, 0, sizeof(uaddr->sa_data));
	rcu_read_lock();
	dev = dev_get_by_index_rcu(sock_net(sk), READ_ONCE(pkt_sk(sk)->ifindex));
	if (dev)
		strscpy(uaddr->sa_data, dev->name, sizeof(uaddr->sa_data));
	rcu_read_unlock();
	return sizeof(*uaddr);
}

/* A device address longer than sll_addr continues into the caller's
 * storage, which the socket layer sizes for any address family. */
int packet_getname(struct socket *sock, struct sockaddr *uaddr, int peer)
{
	struct sock *sk = sock->sk;
	struct packet_sock *po = pkt_sk(sk);
	struct sockaddr_ll *sll = (struct sockaddr_ll *)uaddr;
	struct net_device *dev;
	int ifindex;

	if (peer)
		return -EOPNOTSUPP;
	// Read once, so that the index reported and the device looked up agree even if a bind runs at
	// the same time.
	ifindex = READ_ONCE(po->ifindex);
	sll->sll_family = AF_PACKET;
	sll->sll_ifindex = ifindex;
	sll->sll_protocol = READ_ONCE(po->num);
	sll->sll_pkttype = 0;
	rcu_read_lock();
	dev = dev_get_by_index_rcu(sock_net(sk), ifindex);
	if (dev) {
		sll->sll_hatype = dev->type;
		sll->sll_halen = dev->addr_len;
		memcpy(sll->sll_addr, dev->dev_addr, dev->addr_len);
	} else {
		sll->sll_hatype = 0;
		sll->sll_halen = 0;
	}
	rcu_read_unlock();
	// The address starts at offset 12, so a device with a 6-byte address gives 18 and a socket
	// without a device 12.
	return offsetof(struct sockaddr_ll, sll_addr) + sll->sll_halen;
}

/* ---- ioctls ---- */

int packet_ioctl(struct socket *sock, unsigned int cmd, unsigned long arg)
{
	struct sock *sk = sock->sk;

	switch (cmd) {
	case SIOCOUTQ: {
		int amount = sk_wmem_alloc_get(sk);

		return put_user(amount, (int __user *)arg);
	}
	// Reports the length of the first queued packet, not the sum of the queue, and 0 when it is
	// empty. The queue lock keeps a reader from taking and freeing that packet before its length
	// is read.
	case SIOCINQ: {
		struct sk_buff *skb;
		int amount = 0;

		spin_lock_bh(&sk->sk_receive_queue.lock);
		skb = skb_peek(&sk->sk_receive_queue);
		if (skb)
			amount = skb->len;
		spin_unlock_bh(&sk->sk_receive_queue.lock);
		return put_user(amount, (int __user *)arg);
	}
	/* Routing, interface-address and ARP requests, as an IPv4 datagram
	 * socket answers them. */
	case SIOCADDRT:
	case SIOCDELRT:
	case 0x8914 ... 0x891C:
	case 0x8953 ... 0x8955:
		return inet_dgram_ops.ioctl(sock, cmd, arg);
	default:
		return -ENOIOCTLCMD;
	}
}

/* ---- device events ---- */

int packet_notifier(struct notifier_block *self, unsigned long msg, void *ptr)
{
	struct net_device *dev = static_cast<struct netdev_notifier_info *>(ptr)->dev;
	struct net *net = dev_net(dev);
	struct sock *sk;

	rcu_read_lock();
	hlist_for_each_entry_rcu(sk, &net->packet.sklist, sk_node) {
		struct packet_sock *po = pkt_sk(sk);

		switch (msg) {
		case NETDEV_UNREGISTER:
			if (po->mclist)
				packet_flush_mclist_ifindex(sk, dev->ifindex);
			// An unregister does all that a down event does and then also gives up the device.
			[[fallthrough]];
		case NETDEV_DOWN:
			// A socket bound to every device has ifindex 0, which no device has, so it keeps its
			// hook here.
			if (dev->ifindex == po->ifindex) {
				spin_lock(&po->bind_lock);
				// A device normally goes down before it is unregistered. The flag keeps the second
				// event from removing the hook or reporting the error again.
				if (packet_sock_flag(po, PACKET_SOCK_RUNNING)) {
					// No wait for readers here, since the walk itself is inside an RCU read
					// section.
					__unregister_prot_hook(sk, false);
					packet_report_netdown(sk);
				}
				if (msg == NETDEV_UNREGISTER) {
					rcu_assign_pointer(po->cached_dev, nullptr);
					// Not 0, which would mean every device; with -1 no later device event matches
					// this socket.
					WRITE_ONCE(po->ifindex, -1);
					dev_put(po->prot_hook.dev);
					po->prot_hook.dev = nullptr;
				}
				spin_unlock(&po->bind_lock);
			}
			break;
		case NETDEV_UP:
			if (dev->ifindex == po->ifindex) {
				spin_lock(&po->bind_lock);
				// A socket without a protocol stays unhooked, and one already running is left
				// alone by register_prot_hook.
				if (po->num)
					register_prot_hook(sk);
				spin_unlock(&po->bind_lock);
			}
			break;
		}
	}
	rcu_read_unlock();
	return NOTIFY_DONE;
}

static struct notifier_block packet_netdev_notifier = {
	.notifier_call = packet_notifier,
};

/* ---- creation, release, destruction ---- */

void packet_sock_destruct(struct sock *sk)
{
	struct packet_sock *po = pkt_sk(sk);

	skb_queue_purge_reason(&sk->sk_error_queue, SKB_DROP_REASON_QUEUE_PURGE);
	// Any charge left here would mean that a packet still refers to the socket about to be freed.
	WARN_ON(atomic_read(&sk->sk_backlog.rmem_alloc));
	WARN_ON(refcount_read(&sk->sk_wmem_alloc));
	free_percpu(po->tx_ring.pending_refcnt);
	po->tx_ring.pending_refcnt = nullptr;
	if (!sock_flag(sk, SOCK_DEAD))
		pr_err("af_packet: Attempt to release alive packet socket: %p\n", sk);
}

/* Appended at the tail so that the proc file lists creation order. */
static void packet_sklist_add(struct net *net, struct sock *sk)
{
	struct hlist_node *last = nullptr;
	struct hlist_node *n;

	// The list head keeps no tail pointer, so the last node is searched for. The mutex keeps it
	// last until the new node is linked.
	mutex_lock(&net->packet.sklist_lock);
	for (n = net->packet.sklist.first; n; n = n->next)
		last = n;
	// The list's own reference, dropped by packet_release when it takes the socket off.
	sock_hold(sk);
	if (last)
		hlist_add_behind_rcu(&sk->sk_node, last);
	else
		hlist_add_head_rcu(&sk->sk_node, &net->packet.sklist);
	mutex_unlock(&net->packet.sklist_lock);
}

int packet_create(struct net *net, struct socket *sock, int protocol, int kern)
{
	__be16 proto = (__force __be16)protocol;
	struct packet_sock *po;
	struct sock *sk;

	// The capability is checked against the user namespace that owns the network namespace, not
	// the initial one.
	if (!ns_capable(net->user_ns, CAP_NET_RAW))
		return -EPERM;
	if (sock->type != SOCK_DGRAM && sock->type != SOCK_RAW && sock->type != SOCK_PACKET)
		return -ESOCKTNOSUPPORT;
	sock->state = SS_UNCONNECTED;

	sk = sk_alloc(net, PF_PACKET, GFP_KERNEL, &packet_proto, kern);
	if (!sk)
		return -ENOBUFS;
	sock->ops = sock->type == SOCK_PACKET ? &packet_ops_spkt : &packet_ops;
	po = pkt_sk(sk);
	po->tx_ring.pending_refcnt = alloc_percpu(unsigned int);
	if (!po->tx_ring.pending_refcnt) {
		sk_free(sk);
		return -ENOBUFS;
	}

	sock_init_data(sock, sk);
	init_completion(&po->skb_completion);
	sk->sk_family = PF_PACKET;
	po->num = proto;
	RCU_INIT_POINTER(po->cached_dev, nullptr);
	sk->sk_destruct = packet_sock_destruct;
	spin_lock_init(&po->bind_lock);
	mutex_init(&po->pg_vec_lock);
	po->rollover = nullptr;
	po->tp_version = TPACKET_V1;
	// The function, socket and namespace must be in place before the hook is registered below,
	// since packets can arrive at once.
	po->prot_hook.func = sock->type == SOCK_PACKET ? packet_rcv_spkt : packet_rcv;
	po->prot_hook.af_packet_priv = sk;
	po->prot_hook.af_packet_net = sock_net(sk);

	// With protocol 0 the socket stays silent until a bind names one. Otherwise it receives from
	// every device until it is bound to one.
	if (proto) {
		po->prot_hook.type = proto;
		spin_lock(&po->bind_lock);
		__register_prot_hook(sk);
		spin_unlock(&po->bind_lock);
	}

	packet_sklist_add(net, sk);
	sock_prot_inuse_add(net, &packet_proto, 1);
	return 0;
}

int packet_release(struct socket *sock)
{
	struct sock *sk = sock->sk;
	struct packet_fanout *f;
	struct packet_sock *po;
	struct net *net;

	if (!sk)
		return 0;
	net = sock_net(sk);
	po = pkt_sk(sk);

	mutex_lock(&net->packet.sklist_lock);
	if (sk_hashed(sk)) {
		hlist_del_init_rcu(&sk->sk_node);
		// A count of 1 would make the list's reference the last one, yet the reference from
		// creation must still be there.
		WARN_ON(refcount_read(&sk->sk_refcnt) == 1);
		__sock_put(sk);
	}
	mutex_unlock(&net->packet.sklist_lock);
	sock_prot_inuse_add(net, sk->sk_prot, -1);

	spin_lock(&po->bind_lock);
	// No wait at this point: synchronize_net further down covers the readers of this hook.
	unregister_prot_hook(sk, false);
	WRITE_ONCE(po->num, 0);
	rcu_assign_pointer(po->cached_dev, nullptr);
	dev_put(po->prot_hook.dev);
	po->prot_hook.dev = nullptr;
	spin_unlock(&po->bind_lock);

	// Taken only after bind_lock is released, because rtnl_lock may sleep.
	rtnl_lock();
	packet_flush_mclist_ifindex(sk, -1);
	rtnl_unlock();

	packet_release_rings(sk);

	// This clears po->fanout, so it must follow the unhooking, which needs the field to take the
	// socket out of its group.
	f = fanout_release(sk);
	// A reader that entered before the unhook may still use the rollover state or the group, so
	// both are freed only after this wait.
	synchronize_net();
	kfree(po->rollover);
	po->rollover = nullptr;
	if (f) {
		fanout_release_data(f);
		kvfree(f);
	}

	// Marks the socket dead, which packet_sock_destruct expects when the last reference goes.
	sock_orphan(sk);
	sock->sk = nullptr;
	skb_queue_purge_reason(&sk->sk_receive_queue, SKB_DROP_REASON_QUEUE_PURGE);
	sock_put(sk);
	return 0;
}

/* ---- operation tables and start-up ---- */

extern "C" {
// Sockets of the old type refuse mmap and have no option handlers, so they poll as plain datagram
// sockets do.
const struct proto_ops packet_ops_spkt = {
	.family = PF_PACKET,
	.owner = nullptr,
	.release = packet_release,
	.bind = packet_bind_spkt,
	.connect = sock_no_connect,
	.socketpair = sock_no_socketpair,
	.accept = sock_no_accept,
	.getname = packet_getname_spkt,
	.poll = datagram_poll,
	.ioctl = packet_ioctl,
	.gettstamp = sock_gettstamp,
	.listen = sock_no_listen,
	.shutdown = sock_no_shutdown,
	.sendmsg = packet_sendmsg_spkt,
	.recvmsg = packet_recvmsg,
	.mmap = sock_no_mmap,
};

const struct proto_ops packet_ops = {
	.family = PF_PACKET,
	.owner = nullptr,
	.release = packet_release,
	.bind = packet_bind,
	.connect = sock_no_connect,
	.socketpair = sock_no_socketpair,
	.accept = sock_no_accept,
	.getname = packet_getname,
	.poll = packet_poll,
	.ioctl = packet_ioctl,
	.gettstamp = sock_gettstamp,
	.listen = sock_no_listen,
	.shutdown = sock_no_shutdown,
	.setsockopt = packet_setsockopt,
	.getsockopt = packet_getsockopt,
	.sendmsg = packet_sendmsg,
	.recvmsg = packet_recvmsg,
	.mmap = packet_mmap,
};

static const struct net_proto_family packet_family_ops = {
	.family = PF_PACKET,
	.create = packet_create,
	.owner = nullptr,
};
}

static int packet_net_init(struct net *net)
{
	// The lock and list must be ready before the proc entry below lets anyone read them.
	mutex_init(&net->packet.sklist_lock);
	INIT_HLIST_HEAD(&net->packet.sklist);
	if (!proc_create_net("packet", 0, net->proc_net, &packet_seq_ops, sizeof(struct seq_net_private)))
		return -ENOMEM;
	return 0;
}

static void packet_net_exit(struct net *net)
{
	remove_proc_entry("packet", net->proc_net);
	WARN_ON_ONCE(!hlist_empty(&net->packet.sklist));
}

static struct pernet_operations packet_net_ops = {
	.list = {},
	.init = packet_net_init,
	.pre_exit = nullptr,
	.exit = packet_net_exit,
	.exit_batch = nullptr,
	.id = nullptr,
	.size = 0,
};

static int __init packet_init(void)
{
	int rc;

	rc = register_pernet_subsys(&packet_net_ops);
	if (rc)
		goto out;
	rc = register_netdevice_notifier(&packet_netdev_notifier);
	if (rc)
		goto out_pernet;
	rc = proto_register(&packet_proto, 0);
	if (rc)
		goto out_notifier;
	// Last, because from here on sockets can be created, and they need the namespace list, the
	// notifier and the protocol.
	rc = sock_register(&packet_family_ops);
	if (rc)
		goto out_proto;
	return 0;

// The labels fall through, undoing the completed steps from the latest back: if the notifier
// registration fails, only the namespace step is undone.
out_proto:
	proto_unregister(&packet_proto);
out_notifier:
	unregister_netdevice_notifier(&packet_netdev_notifier);
out_pernet:
	unregister_pernet_subsys(&packet_net_ops);
out:
	return rc;
}

device_initcall(packet_init);
