/* The IPv6 socket family: the protocol switch that maps a socket type
 * and protocol to a transport, socket creation through it, binding,
 * release, names, the family's ioctl and message entry points, each
 * namespace's core IPv6 defaults, and the start-up of IPv6.
 *
 * The switch is 11 lists, one per socket type. Writers hold
 * inetsw6_lock with soft interrupts off; inet6_create reads under RCU and
 * leaves RCU before anything that sleeps. Permanent rows come first in
 * each list; a later row goes right behind them, so the newest
 * non-permanent row is met first. */
#define MODULE_PARAM_PREFIX "ipv6."

#include <korvu/addrconf.h>
#include <korvu/barrier.h>
#include <korvu/bpf-cgroup.h>
#include <korvu/calipso.h>
#include <korvu/capability.h>
#include <korvu/errno.h>
#include <korvu/guard.h>
#include <korvu/icmpv6.h>
#include <korvu/inet_common.h>
#include <korvu/inet_connection_sock.h>
#include <korvu/inet_hashtables.h>
#include <korvu/init.h>
#include <korvu/ip6_fib.h>
#include <korvu/ip6_route.h>
#include <korvu/ip_fib.h>
#include <korvu/ipv6.h>
#include <korvu/ipv6_stubs.h>
#include <korvu/l3mdev.h>
#include <korvu/module.h>
#include <korvu/moduleparam.h>
#include <korvu/ndisc.h>
#include <korvu/net.h>
#include <korvu/net_namespace.h>
#include <korvu/netdevice.h>
#include <korvu/netfilter_ipv6.h>
#include <korvu/percpu.h>
#include <korvu/ping.h>
#include <korvu/printk.h>
#include <korvu/protocol.h>
#include <korvu/raw.h>
#include <korvu/rculist.h>
#include <korvu/rtnetlink.h>
#include <korvu/security.h>
#include <korvu/slab.h>
#include <korvu/snmp.h>
#include <korvu/sock.h>
#include <korvu/spinlock.h>
#include <korvu/tcp.h>
#include <korvu/uaccess.h>
#include <korvu/udp.h>
#include <uapi/korvu/in6.h>
#include <uapi/korvu/ipv6_route.h>
#include <uapi/korvu/socket.h>
#include <uapi/korvu/sockios.h>

/* "ipv6.disable=1": the family is not started at all. */
int disable_ipv6_mod;
// Mode 0444 makes it readable but not changeable at run time, as inet6_init looks at it once.
module_param_named(disable, disable_ipv6_mod, int, 0444);
/* "ipv6.disable_ipv6=1" and "ipv6.autoconf=0": what every namespace's
 * "default" device settings start with. */
struct ipv6_params ipv6_defaults = {
	.disable_ipv6 = 0,
	.autoconf = 1,
};
module_param_named(disable_ipv6, ipv6_defaults.disable_ipv6, int, 0444);
module_param_named(autoconf, ipv6_defaults.autoconf, int, 0444);

namespace {

constexpr unsigned short SOCK_TYPES = 11;
/* Protocol numbers a socket may ask for: next-header values and the
 * multipath transport's 262. */
constexpr int PROTO_LIMIT = 263;
/* The address length before sin6_scope_id. */
constexpr int SIN6_LEN_RFC2133 = 24;

// The heads are set up first thing in inet6_init, and inet6_register_protosw must not run before
// that, as it walks them.
struct list_head inetsw6[SOCK_TYPES];
DEFINE_SPINLOCK(inetsw6_lock);

} // namespace

extern "C" {

// Only the leading permanent rows are walked, up to the first other row; last_perm ends on the
// final one, or on the list head if there is none, and the new row is linked right behind it. A
// protocol number held by a permanent row is refused with -EPERM.
int inet6_register_protosw(struct inet_protosw *p)
{
	struct list_head *lh;
	struct list_head *last_perm;
	const int protocol = p->protocol;

	if (p->type >= SOCK_TYPES) {
		pr_err("IPv6: Ignoring attempt to register invalid socket type %d\n", p->type);
		return -EINVAL;
	}

	Guard<spinlock_t, Bh> guard(&inetsw6_lock);
	if (inet_protosw_listed(&inetsw6[p->type], p)) {
		pr_err("IPv6: Ignoring attempt to register protocol %d twice\n", protocol);
		return -EEXIST;
	}
	last_perm = &inetsw6[p->type];
	list_for_each(lh, &inetsw6[p->type]) {
		struct inet_protosw *answer = list_entry(lh, struct inet_protosw, list);
		if (!(answer->flags & INET_PROTOSW_PERMANENT))
			break;
		if (protocol == answer->protocol) {
			pr_err("IPv6: Attempt to override permanent protocol %d\n", protocol);
			return -EPERM;
		}
		last_perm = lh;
	}
	list_add_rcu(&p->list, last_perm);
	return 0;
}

// Returns only after the RCU readers that could have found the row are done, so the caller may
// then free it. synchronize_net sleeps and therefore runs after the lock is released.
void inet6_unregister_protosw(struct inet_protosw *p)
{
	if (p->flags & INET_PROTOSW_PERMANENT) {
		pr_err("IPv6: Attempt to unregister permanent protocol %d\n", p->protocol);
		return;
	}
	{
		Guard<spinlock_t, Bh> guard(&inetsw6_lock);
		list_del_rcu(&p->list);
	}
	synchronize_net();
}

// Each buffer pointer is taken with xchg, which leaves null behind, so a second call or a
// concurrent taker finds nothing and nothing is freed twice.
void inet6_cleanup_sock(struct sock *sk)
{
	struct ipv6_pinfo *np = inet6_sk(sk);

	kfree_skb(xchg(&np->pktoptions, nullptr));
	kfree_skb(xchg(&np->rxpmtu, nullptr));
	fl6_free_socklist(sk);
	struct ipv6_txoptions *opt = xchg((struct ipv6_txoptions **)&np->opt, nullptr);
	if (opt) {
		// The charge is given back even if others still hold the options; the block itself goes
		// with its last reference, after a grace period for RCU readers.
		atomic_sub(opt->tot_len, &sk->sk_omem_alloc);
		if (refcount_dec_and_test(&opt->refcnt))
			kfree_rcu(opt, rcu);
	}
}

void inet6_sock_destruct(struct sock *sk)
{
	inet6_cleanup_sock(sk);
	inet_sock_destruct(sk);
}

// inet_protosw_find returns a row with the RCU read lock held, but an error without it, hence the
// unlocks here. What is needed from the row is copied before unlocking, since sk_alloc may sleep
// and the row may vanish. Once sk_alloc has succeeded, failures must go through out_release.
int inet6_create(struct net *net, struct socket *sock, int protocol, int kern)
{
	struct inet_protosw *answer;
	struct proto *answer_prot;
	unsigned char answer_flags;
	int err = 0;

	if (protocol < 0 || protocol >= PROTO_LIMIT)
		return -EINVAL;
	if (sock->type >= SOCK_TYPES)
		return -ESOCKTNOSUPPORT;

	answer = inet_protosw_find(&inetsw6[sock->type], PF_INET6, sock->type, &protocol);
	if (IS_ERR(answer))
		return (int)PTR_ERR(answer);

	if (sock->type == SOCK_RAW && !kern && !ns_capable(net->user_ns, CAP_NET_RAW)) {
		rcu_read_unlock();
		return -EPERM;
	}

	sock->ops = answer->ops;
	answer_prot = answer->prot;
	answer_flags = answer->flags;
	rcu_read_unlock();

	WARN_ON_ONCE(answer_prot->slab == nullptr);

	struct sock *sk = sk_alloc(net, PF_INET6, GFP_KERNEL, answer_prot, kern);
	if (!sk)
		return -ENOBUFS;

	sock_init_data(sock, sk);

	if (answer_flags & INET_PROTOSW_REUSE)
		sk->sk_reuse = 1; /* SK_CAN_REUSE */

	struct inet_sock *inet = inet_sk(sk);
	if (answer_flags & INET_PROTOSW_ICSK)
		inet_init_csk_locks(sk);
	inet_assign_bit(INET_FLAGS_IS_ICSK, sk, answer_flags & INET_PROTOSW_ICSK);

	// For raw sockets the port number field holds the protocol. With IPPROTO_RAW the sender
	// supplies the IP header itself.
	if (sock->type == SOCK_RAW) {
		inet->inet_num = protocol;
		if (protocol == IPPROTO_RAW)
			inet_set_bit(INET_FLAGS_HDRINCL, sk);
	}

	sk->sk_destruct = inet6_sock_destruct;
	sk->sk_family = PF_INET6;
	sk->sk_protocol = protocol;
	sk->sk_backlog_rcv = answer_prot->backlog_rcv;

	// The IPv6 part lies inside the same allocation, at the offset the transport declares; a wrong
	// offset would make the writes below overwrite the transport's own fields. pinet6 is set
	// before the transport's init runs.
	struct ipv6_pinfo *np = (struct ipv6_pinfo *)((char *)sk + answer_prot->ipv6_pinfo_offset);
	inet->pinet6 = np;
	np->hop_limit = -1;
	np->mcast_hops = 1;
	inet_set_bit(INET_FLAGS_MC6_LOOP, sk);
	inet_set_bit(INET_FLAGS_MC6_ALL, sk);
	np->pmtudisc = 1; /* IPV6_PMTUDISC_WANT */
	inet_assign_bit(INET_FLAGS_REPFLOW, sk, READ_ONCE(net->ipv6.sysctl.flowlabel_reflect) & 1);
	sk->sk_ipv6only = READ_ONCE(net->ipv6.sysctl.bindv6only);
	sk->sk_txrehash = READ_ONCE(net->core.sysctl_txrehash);

	/* The IPv4 side of the same socket, for mapped addresses. */
	inet->uc_ttl = -1;
	inet_set_bit(INET_FLAGS_MC_LOOP, sk);
	inet->mc_ttl = 1;
	inet->mc_index = 0;
	inet->mc_list = nullptr;
	inet->rcv_tos = 0;
	inet->pmtudisc = READ_ONCE(net->ipv4.sysctl_ip_no_pmtu_disc) ? IP_PMTUDISC_DONT : IP_PMTUDISC_WANT;

	if (inet->inet_num) {
		/* A raw socket's number is its protocol: it is reachable at once. */
		inet->inet_sport = htons(inet->inet_num);
		err = sk->sk_prot->hash(sk);
		if (err)
			goto out_release;
	}
	if (sk->sk_prot->init) {
		err = sk->sk_prot->init(sk);
		if (err)
			goto out_release;
	}
	/* A user's socket passes its group's creation programs. */
	if (!kern) {
		err = BPF_CGROUP_RUN_SK_PROG(sk, CGROUP_INET_SOCK_CREATE);
		if (err)
			goto out_release;
	}
	return 0;

out_release:
	// sk_common_release gives up the socket, so sock->sk is cleared to keep the caller from
	// touching freed memory.
	sk_common_release(sk);
	sock->sk = nullptr;
	return err;
}

// Checks come first, then the addresses are written, then the port is taken. If get_port or the
// group's program refuses, the addresses and sk_ipv6only are put back, so that the bind can be
// tried again. Without BIND_WITH_LOCK the caller must already hold the socket lock.
int __inet6_bind(struct sock *sk, struct sockaddr *uaddr, int addr_len, u32 flags)
{
	auto *addr = (struct sockaddr_in6 *)uaddr;
	struct inet_sock *inet = inet_sk(sk);
	struct ipv6_pinfo *np = inet6_sk(sk);
	struct net *net = sock_net(sk);
	const bool saved_ipv6only = sk->sk_ipv6only;
	__be32 v4addr = 0;
	int err = 0;

	if (addr->sin6_family != AF_INET6)
		return -EAFNOSUPPORT;
	const int addr_type = ipv6_addr_type(&addr->sin6_addr);
	if ((addr_type & IPV6_ADDR_MULTICAST) && sk->sk_type == SOCK_STREAM)
		return -EINVAL;

	const unsigned short snum = ntohs(addr->sin6_port);
	// Ports below sysctl_ip_prot_sock need CAP_NET_BIND_SERVICE: with a limit of 1024, port 80
	// does and 8080 does not. Port 0 asks for a free port and passes.
	if (!(flags & BIND_NO_CAP_NET_BIND_SERVICE) && snum && snum < READ_ONCE(net->ipv4.sysctl_ip_prot_sock) &&
	    !ns_capable(net->user_ns, CAP_NET_BIND_SERVICE))
		return -EACCES;

	if (flags & BIND_WITH_LOCK)
		lock_sock(sk);

	// inet_num is zero until a port is assigned, so this refuses a second bind as well as one on a
	// socket in use.
	if (sk->sk_state != TCP_CLOSE || inet->inet_num) {
		err = -EINVAL;
		goto out;
	}

	if (addr_type & IPV6_ADDR_MAPPED) {
		if (sk->sk_ipv6only) {
			err = -EINVAL;
			goto out;
		}
		memcpy(&v4addr, &addr->sin6_addr.s6_addr[12], 4);
		if (sk->sk_bound_dev_if) {
			struct net_device *dev = dev_get_by_index_rcu(net, sk->sk_bound_dev_if);
			if (!dev) {
				err = -ENODEV;
				goto out;
			}
		}
		const u32 tb_id = l3mdev_fib_table_by_index(net, sk->sk_bound_dev_if);
		const unsigned int chk = inet_addr_type_table(net, v4addr, tb_id ? tb_id : RT_TABLE_LOCAL);
		const bool nonlocal = READ_ONCE(net->ipv4.sysctl_ip_nonlocal_bind) ||
				      inet_test_bit(INET_FLAGS_FREEBIND, sk) ||
				      inet_test_bit(INET_FLAGS_TRANSPARENT, sk);
		// The same demands as for an IPv4 bind: the address must be local, multicast or broadcast,
		// or zero for any, unless non-local binding is allowed.
		if (!nonlocal && v4addr && chk != RTN_LOCAL && chk != RTN_MULTICAST &&
		    chk != RTN_BROADCAST) {
			err = -EADDRNOTAVAIL;
			goto out;
		}
	} else {
		if (addr_type != IPV6_ADDR_ANY) {
			// A link-local address can exist on several links at once, so a device is needed. The
			// scope id replaces a device set earlier, and is read only if the caller's address is
			// long enough to hold it, since 24-byte addresses without it are accepted.
			if (ipv6_addr_needs_scope(&addr->sin6_addr)) {
				if (addr_len >= (int)sizeof(struct sockaddr_in6) && addr->sin6_scope_id)
					sk->sk_bound_dev_if = (int)addr->sin6_scope_id;
				if (!sk->sk_bound_dev_if) {
					err = -EINVAL;
					goto out;
				}
			}
			struct net_device *dev = nullptr;
			rcu_read_lock();
			if (sk->sk_bound_dev_if) {
				dev = dev_get_by_index_rcu(net, sk->sk_bound_dev_if);
				if (!dev) {
					rcu_read_unlock();
					err = -ENODEV;
					goto out;
				}
			}
			// dev is used without a reference, so its lookup and this check share one RCU section.
			// Multicast addresses are exempt, as they are not looked up among the assigned ones.
			if (!(addr_type & IPV6_ADDR_MULTICAST) && !ipv6_can_nonlocal_bind(net, sk) &&
			    !ipv6_chk_addr(net, &addr->sin6_addr, dev, 0)) {
				rcu_read_unlock();
				err = -EADDRNOTAVAIL;
				goto out;
			}
			rcu_read_unlock();
			/* A specific address answers only IPv6. */
			v4addr = htonl(0x7f000006);
		}
	}

	// For :: v4addr stays 0, so a socket that is not IPv6-only also takes IPv4 traffic to any
	// address.
	inet->inet_rcv_saddr = v4addr;
	inet->inet_saddr = v4addr;
	memcpy(sk->sk_v6_rcv_saddr, &addr->sin6_addr, 16);
	// A group cannot be a source address, so np->saddr keeps its old value and only the receive
	// address is set.
	if (!(addr_type & IPV6_ADDR_MULTICAST))
		np->saddr = addr->sin6_addr;
	if (addr_type != IPV6_ADDR_ANY && addr_type != IPV6_ADDR_MAPPED)
		sk->sk_ipv6only = 1;

	// With port 0 and one of the no-port settings, choosing a port is put off, so inet_num stays 0
	// and the post-bind program does not run either.
	if (snum || !(inet_test_bit(INET_FLAGS_BIND_ADDRESS_NO_PORT, sk) || (flags & BIND_FORCE_ADDRESS_NO_PORT))) {
		err = sk->sk_prot->get_port(sk, snum);
		if (err) {
			sk->sk_ipv6only = saved_ipv6only;
			inet_reset_saddr(sk);
			goto out;
		}
		if (!(flags & BIND_FROM_BPF)) {
			err = BPF_CGROUP_RUN_SK_PROG(sk, CGROUP_INET6_POST_BIND);
			if (err) {
				sk->sk_ipv6only = saved_ipv6only;
				inet_reset_saddr(sk);
				// The port was taken above and has to be given back, for protocols that provide
				// put_port.
				if (sk->sk_prot->put_port)
					sk->sk_prot->put_port(sk);
				goto out;
			}
		}
	}

	// Records which of address and port the user chose, so that code resetting the socket can tell
	// them from automatic choices.
	if (addr_type != IPV6_ADDR_ANY)
		sk->sk_userlocks |= SOCK_BINDADDR_LOCK;
	if (snum)
		sk->sk_userlocks |= SOCK_BINDPORT_LOCK;
	inet->inet_sport = htons(inet->inet_num);
	inet->inet_dport = 0;
	inet->inet_daddr = 0;
out:
	if (flags & BIND_WITH_LOCK)
		release_sock(sk);
	return err;
}

// A transport with its own bind takes over whole, length check and programs included. The minimum
// of 24 bytes is 2 + 2 + 4 + 16 for family, port, flow information and address. The length is
// checked before the programs run, as they work on the address.
int inet6_bind_sk(struct sock *sk, struct sockaddr *uaddr, int addr_len)
{
	u32 flags = BIND_WITH_LOCK;
	int err;

	if (sk->sk_prot->bind)
		return sk->sk_prot->bind(sk, uaddr, addr_len);
	if (addr_len < SIN6_LEN_RFC2133)
		return -EINVAL;
	/* The group's programs may rewrite the address first. */
	err = BPF_CGROUP_RUN_PROG_INET_BIND_LOCK(sk, uaddr, &addr_len, CGROUP_INET6_BIND, &flags);
	if (err)
		return err;
	return __inet6_bind(sk, uaddr, addr_len, flags);
}

int inet6_bind(struct socket *sock, struct sockaddr *uaddr, int addr_len)
{
	return inet6_bind_sk(sock->sk, uaddr, addr_len);
}

int inet6_release(struct socket *sock)
{
	if (!sock->sk)
		return -EINVAL;
	/* The socket's multicast and anycast memberships go with it. */
	ipv6_sock_mc_close(sock->sk);
	ipv6_sock_ac_close(sock->sk);
	// Comes last, as the socket may be gone after this call and the two closes above need it.
	return inet_release(sock);
}

// peer 0 asks for the local name, 1 for the connected peer; another non-zero value skips the state
// test and needs just a destination port. The socket lock keeps address and port from changing
// between the reads.
int inet6_getname(struct socket *sock, struct sockaddr *uaddr, int peer)
{
	auto *sin = (struct sockaddr_in6 *)uaddr;
	struct sock *sk = sock->sk;
	struct inet_sock *inet = inet_sk(sk);
	struct ipv6_pinfo *np = inet6_sk(sk);
	int sin_addr_len = sizeof(*sin);

	sin->sin6_family = AF_INET6;
	sin->sin6_flowinfo = 0;
	sin->sin6_scope_id = 0;
	lock_sock(sk);
	if (peer) {
		if (!inet->inet_dport ||
		    (((1 << sk->sk_state) & ((1 << TCP_CLOSE) | (1 << TCP_SYN_SENT))) && peer == 1)) {
			release_sock(sk);
			return -ENOTCONN;
		}
		sin->sin6_port = inet->inet_dport;
		memcpy(&sin->sin6_addr, sk->sk_v6_daddr, 16);
		if (inet_test_bit(INET_FLAGS_SNDFLOW, sk))
			sin->sin6_flowinfo = np->flow_label;
		BPF_CGROUP_RUN_SA_PROG(sk, (struct sockaddr *)sin, &sin_addr_len, CGROUP_INET6_GETPEERNAME);
	} else {
		// A socket bound to no address may still have a source address in use, which is then
		// reported instead of ::.
		memcpy(&sin->sin6_addr, sk->sk_v6_rcv_saddr, 16);
		if (ipv6_addr_any(&sin->sin6_addr))
			sin->sin6_addr = np->saddr;
		sin->sin6_port = inet->inet_sport;
		BPF_CGROUP_RUN_SA_PROG(sk, (struct sockaddr *)sin, &sin_addr_len, CGROUP_INET6_GETSOCKNAME);
	}
	// The device number goes out only with addresses that mean nothing without a link; for others
	// it stays 0.
	if (ipv6_addr_needs_scope(&sin->sin6_addr))
		sin->sin6_scope_id = (u32)sk->sk_bound_dev_if;
	release_sock(sk);
	return sizeof(*sin);
}

// Route requests are copied in here, while the address requests get the user pointer and do their
// own copying. Other commands go to the transport, or return -ENOIOCTLCMD if it has no ioctl.
int inet6_ioctl(struct socket *sock, unsigned int cmd, unsigned long arg)
{
	struct sock *sk = sock->sk;
	void __user *p = (void __user *)arg;

	switch (cmd) {
	case SIOCADDRT:
	case SIOCDELRT: {
		struct in6_rtmsg rtmsg;

		if (copy_from_user(&rtmsg, p, sizeof(rtmsg)))
			return -EFAULT;
		return ipv6_route_ioctl(sock_net(sk), cmd, &rtmsg);
	}
	case SIOCSIFADDR:
		return addrconf_add_ifaddr(sock_net(sk), p);
	case SIOCDIFADDR:
		return addrconf_del_ifaddr(sock_net(sk), p);
	case SIOCSIFDSTADDR:
		return addrconf_set_dstaddr(sock_net(sk), p);
	default:
		if (!sk->sk_prot->ioctl)
			return -ENOIOCTLCMD;
		return sk_ioctl(sk, cmd, p);
	}
}

// Route requests are widened field by field, since the native record is laid out differently.
// Unlike in inet6_ioctl, unknown commands are not passed to the transport.
int inet6_compat_ioctl(struct socket *sock, unsigned int cmd, unsigned long arg)
{
	switch (cmd) {
	case SIOCADDRT:
	case SIOCDELRT: {
		/* The 32-bit record: the expiry is 32 bits wide, so nothing
		 * pads it and every later field sits 8 bytes earlier. */
		struct compat_in6_rtmsg {
			struct in6_addr dst, src, gateway;
			u32 type;
			u16 dst_len, src_len;
			u32 metric, info, flags;
			s32 ifindex;
		} c;
		// 48 bytes of addresses, 4 for type, 4 for the two lengths, 12 for metric, info and flags,
		// 4 for ifindex. If padding crept in, the copy would put the caller's fields in the wrong
		// places.
		static_assert(sizeof(c) == 72);
		struct in6_rtmsg rtmsg;

		if (copy_from_user(&c, (void __user *)arg, sizeof(c)))
			return -EFAULT;
		rtmsg.rtmsg_dst = c.dst;
		rtmsg.rtmsg_src = c.src;
		rtmsg.rtmsg_gateway = c.gateway;
		rtmsg.rtmsg_type = c.type;
		rtmsg.rtmsg_dst_len = c.dst_len;
		rtmsg.rtmsg_src_len = c.src_len;
		rtmsg.rtmsg_metric = c.metric;
		rtmsg.rtmsg_info = c.info;
		rtmsg.rtmsg_flags = c.flags;
		rtmsg.rtmsg_ifindex = c.ifindex;
		return ipv6_route_ioctl(sock_net(sock->sk), cmd, &rtmsg);
	}
	/* The address request is laid out alike for 32-bit callers. */
	case SIOCSIFADDR:
	case SIOCDIFADDR:
	case SIOCSIFDSTADDR:
		return inet6_ioctl(sock, cmd, arg);
	default:
		return -ENOIOCTLCMD;
	}
}

int inet6_sendmsg(struct socket *sock, struct msghdr *msg, size_t size)
{
	struct sock *sk = sock->sk;

	if (unlikely(inet_send_prepare(sk)))
		return -EAGAIN;
	return sk->sk_prot->sendmsg(sk, msg, size);
}

// addr_len starts at 0 and is filled in by the transport if it reports a sender; after an error
// msg_namelen is left as it was.
int inet6_recvmsg(struct socket *sock, struct msghdr *msg, size_t size, int flags)
{
	struct sock *sk = sock->sk;
	int addr_len = 0;

	int err = sk->sk_prot->recvmsg(sk, msg, size, flags, &addr_len);
	if (err >= 0)
		msg->msg_namelen = addr_len;
	return err;
}

int inet6_sk_rebuild_header(struct sock *sk)
{
	struct ipv6_pinfo *np = inet6_sk(sk);
	struct inet_sock *inet = inet_sk(sk);

	if (__sk_dst_check(sk, np->dst_cookie))
		return 0;

	struct flowi6 fl6 = {};
	fl6.flowi6_proto = sk->sk_protocol;
	memcpy(fl6.daddr, sk->sk_v6_daddr, 16);
	memcpy(fl6.saddr, &np->saddr, 16);
	fl6.flowlabel = np->flow_label;
	fl6.flowi6_oif = sk->sk_bound_dev_if;
	fl6.flowi6_mark = sk->sk_mark;
	fl6.fl6_dport = inet->inet_dport;
	fl6.fl6_sport = inet->inet_sport;
	fl6.__fl_common.flowic_uid = sk->sk_uid;
	security_sk_classify_flow(sk, &fl6.__fl_common);
	/* Until sticky routing headers: the flow is not sent towards a first
	 * hop of its own. */
	struct dst_entry *dst = ip6_route_output(sock_net(sk), sk, &fl6);
	// The lookup reports failure through dst->error on an entry that still has to be released.
	// sk_err_soft holds the code as a positive number: -ENETUNREACH is returned but stored as
	// ENETUNREACH.
	if (dst->error) {
		const int err = dst->error;
		dst_release(dst);
		sk->sk_route_caps = 0;
		WRITE_ONCE(sk->sk_err_soft, -err);
		return err;
	}
	np->daddr_cache = nullptr;
	np->saddr_cache = nullptr;
	sk_setup_caps(sk, dst);
	return 0;
}

int inet6_net_init(struct net *net)
{
	auto &s = net->ipv6.sysctl;

	s.bindv6only = 0;
	s.icmpv6_time = HZ;
	s.icmpv6_echo_ignore_all = 0;
	s.icmpv6_echo_ignore_multicast = 0;
	s.icmpv6_echo_ignore_anycast = 0;
	s.icmpv6_error_anycast_as_unicast = 0;
	/* Every informational and error type up to 127 is limited, except
	 * Packet Too Big, which path-MTU discovery must always get. */
	memset(s.icmpv6_ratemask, 0, sizeof(s.icmpv6_ratemask));
	// Sets bit type % BITS_PER_LONG of word type / BITS_PER_LONG: with 64-bit words, type 1 is bit
	// 1 of word 0 and type 127 is bit 63 of word 1.
	for (unsigned int type = 0; type < 128; type++)
		if (type != 2)
			s.icmpv6_ratemask[type / BITS_PER_LONG] |= 1UL << (type % BITS_PER_LONG);
	s.icmpv6_ratemask_ptr = s.icmpv6_ratemask;
	s.flowlabel_consistency = 1;
	s.auto_flowlabels = 1;
	s.flowlabel_state_ranges = 0;
	s.flowlabel_reflect = 0;
	s.idgen_retries = 3;
	s.idgen_delay = HZ;
	s.max_dst_opts_cnt = IP6_DEFAULT_MAX_DST_OPTS_CNT;
	s.max_hbh_opts_cnt = IP6_DEFAULT_MAX_HBH_OPTS_CNT;
	s.max_dst_opts_len = IP6_DEFAULT_MAX_DST_OPTS_LEN;
	s.max_hbh_opts_len = IP6_DEFAULT_MAX_HBH_OPTS_LEN;
	s.fib_notify_on_flag_change = 0;
	s.ioam6_id = 0xFFFFFF;
	s.ioam6_id_wide = (1ULL << 56) - 1;
	atomic_set(&net->ipv6.fib6_sernum, 1);
	/* The counters are set up by ipv6_mib_net_ops; here the socket
	 * tables' files. */
	int err = tcp6_proc_init(net);
	if (err)
		return err;
	err = ac6_proc_init(net);
	if (err)
		goto out_tcp6;
	err = udp6_proc_init(net);
	if (err)
		goto out_ac6;
	return 0;
// The labels fall through and undo what had succeeded, newest first; a failing tcp6_proc_init
// leaves nothing to undo.
out_ac6:
	ac6_proc_exit(net);
out_tcp6:
	tcp6_proc_exit(net);
	return err;
}

void inet6_net_exit(struct net *net)
{
	udp6_proc_exit(net);
	ac6_proc_exit(net);
	tcp6_proc_exit(net);
}

} // extern "C"

namespace {

// Also serves to undo a partly failed ipv6_mib_net_init: free_percpu and kfree ignore null, so it
// does not matter which allocations are missing. Clearing the pointers keeps a second call from
// freeing twice.
void ipv6_mib_net_exit(struct net *net)
{
	free_percpu(net->mib.udplite_stats_in6);
	free_percpu(net->mib.udp_stats_in6);
	kfree(net->mib.icmpv6msg_statistics);
	free_percpu(net->mib.icmpv6_statistics);
	free_percpu(net->mib.ipv6_statistics);
	net->mib.udplite_stats_in6 = nullptr;
	net->mib.udp_stats_in6 = nullptr;
	net->mib.icmpv6msg_statistics = nullptr;
	net->mib.icmpv6_statistics = nullptr;
	net->mib.ipv6_statistics = nullptr;
}

int ipv6_mib_net_init(struct net *net)
{
	net->mib.ipv6_statistics = alloc_percpu(struct ipstats_mib);
	net->mib.icmpv6_statistics = alloc_percpu(struct icmpv6_mib);
	net->mib.icmpv6msg_statistics = (struct icmpv6msg_mib *)kzalloc(sizeof(struct icmpv6msg_mib), GFP_KERNEL);
	net->mib.udp_stats_in6 = alloc_percpu(struct udp_mib);
	net->mib.udplite_stats_in6 = alloc_percpu(struct udp_mib);
	if (!net->mib.ipv6_statistics || !net->mib.icmpv6_statistics || !net->mib.icmpv6msg_statistics ||
	    !net->mib.udp_stats_in6 || !net->mib.udplite_stats_in6) {
		ipv6_mib_net_exit(net);
		return -ENOMEM;
	}
	return 0;
}

struct pernet_operations ipv6_mib_net_ops = {
	.init = ipv6_mib_net_init,
	.exit = ipv6_mib_net_exit,
};

struct pernet_operations inet6_net_ops = {
	.init = inet6_net_init,
	.exit = inet6_net_exit,
};

const struct net_proto_family inet6_family_ops = {
	.family = PF_INET6,
	.create = inet6_create,
	.owner = nullptr,
};

/* The operations other code reaches IPv6 through once it runs. Those not
 * built yet keep the answers they gave before start-up: the IPsec
 * receive hooks. */
struct ipv6_stub ipv6_stub_impl;

// Starts from a copy of the table in force, so slots not set here keep its functions. It is called
// last in inet6_init, when the code behind the slots has been started, because other code may use
// the new table as soon as the pointer moves.
void ipv6_stub_publish(void)
{
	ipv6_stub_impl = *ipv6_stub;
	ipv6_stub_impl.ipv6_sock_mc_join = ipv6_sock_mc_join;
	ipv6_stub_impl.ipv6_sock_mc_drop = ipv6_sock_mc_drop;
	ipv6_stub_impl.ipv6_dst_lookup_flow = ip6_dst_lookup_flow;
	ipv6_stub_impl.ipv6_route_input = ipv6_route_input;
	ipv6_stub_impl.fib6_get_table = fib6_get_table;
	ipv6_stub_impl.fib6_lookup = fib6_lookup;
	ipv6_stub_impl.fib6_table_lookup = fib6_table_lookup;
	ipv6_stub_impl.fib6_select_path = fib6_select_path;
	ipv6_stub_impl.ip6_mtu_from_fib6 = ip6_mtu_from_fib6;
	ipv6_stub_impl.fib6_nh_init = fib6_nh_init;
	ipv6_stub_impl.fib6_nh_release = fib6_nh_release;
	ipv6_stub_impl.fib6_nh_release_dsts = fib6_nh_release_dsts;
	/* Callers hold no table lock; this one takes it. */
	ipv6_stub_impl.fib6_update_sernum = fib6_update_sernum_stub;
	ipv6_stub_impl.ip6_del_rt = ip6_del_rt;
	ipv6_stub_impl.fib6_rt_update = fib6_rt_update;
	ipv6_stub_impl.ndisc_send_na = ndisc_send_na;
	ipv6_stub_impl.nd_tbl = &nd_tbl;
	ipv6_stub_impl.ipv6_fragment = ip6_fragment;
	ipv6_stub_impl.ip6_xmit = ip6_xmit;
	ipv6_stub_impl.ipv6_dev_find = ipv6_dev_find;
	ipv6_stub_impl.udpv6_encap_enable = udpv6_encap_enable;
	/* Whoever sees the new pointer sees every slot filled. */
	smp_wmb();
	WRITE_ONCE(ipv6_stub, &ipv6_stub_impl);
}

// The lists are set up even if IPv6 is disabled, so that a later inet6_register_protosw finds
// valid, empty lists. A step that fails jumps to the label that undoes the step before it; a new
// step needs its own label at the mirrored place below. Publishing the stub stays last, as nothing
// here undoes it.
int inet6_init(void)
{
	for (auto &head : inetsw6)
		INIT_LIST_HEAD(&head);
	if (disable_ipv6_mod) {
		pr_info("IPv6: Loaded, but administratively disabled, reboot required to enable\n");
		return 0;
	}

	int err = proto_register(&tcpv6_prot, 1);
	if (err)
		return err;
	err = proto_register(&rawv6_prot, 1);
	if (err)
		goto out_unregister_tcp_proto;
	err = proto_register(&pingv6_prot, 1);
	if (err)
		goto out_raw_proto;
	/* Control sockets are raw sockets: their entry comes first. */
	err = rawv6_init();
	if (err)
		goto out_ping_proto;
	err = sock_register(&inet6_family_ops);
	if (err)
		goto out_rawv6;
	err = register_pernet_subsys(&ipv6_mib_net_ops);
	if (err)
		goto out_sock;
	err = register_pernet_subsys(&inet6_net_ops);
	if (err)
		goto out_mib;
	err = icmpv6_init();
	if (err)
		goto out_net;
	err = ndisc_init();
	if (err)
		goto out_icmp;
	err = igmp6_init();
	if (err)
		goto out_ndisc;
	err = ipv6_netfilter_init();
	if (err)
		goto out_igmp6;
	err = raw6_proc_init();
	if (err)
		goto out_netfilter;
	err = udplite6_proc_init();
	if (err)
		goto out_raw6_proc;
	err = ipv6_misc_proc_init();
	if (err)
		goto out_udplite6_proc;
	err = if6_proc_init();
	if (err)
		goto out_misc_proc;
	err = ip6_route_init();
	if (err)
		goto out_if6_proc;
	err = ndisc_late_init();
	if (err)
		goto out_route;
	err = ip6_flowlabel_init();
	if (err)
		goto out_ndisc_late;
	err = ipv6_anycast_init();
	if (err)
		goto out_flowlabel;
	err = addrconf_init();
	if (err)
		goto out_anycast;
	err = udpv6_init();
	if (err)
		goto out_addrconf;
	err = udplitev6_init();
	if (err)
		goto out_udpv6;
	err = udpv6_offload_init();
	if (err)
		goto out_udplitev6;
	err = ipv6_packet_init();
	if (err)
		goto out_udpv6_offload;
	err = pingv6_init();
	if (err)
		goto out_packet;
	err = igmp6_late_init();
	if (err)
		goto out_ping;
	err = calipso_init();
	if (err)
		goto out_igmp6_late;
	err = ipv6_sysctl_register();
	if (err)
		goto out_calipso;
	err = tcpv6_init();
	if (err)
		goto out_sysctl;
	ipv6_stub_publish();
	return 0;

// The chain runs in reverse start order by falling through. If ipv6_netfilter_init fails, for
// example, control enters at out_igmp6 and undoes igmp6, ndisc, icmpv6, the two namespace
// registrations, the family, and then the raw, ping and TCP registrations.
out_sysctl:
	ipv6_sysctl_unregister();
out_calipso:
	calipso_exit();
out_igmp6_late:
	igmp6_late_cleanup();
out_ping:
	pingv6_exit();
out_packet:
	ipv6_packet_cleanup();
out_udpv6_offload:
	udpv6_offload_exit();
out_udplitev6:
	udplitev6_exit();
out_udpv6:
	udpv6_exit();
out_addrconf:
	addrconf_cleanup();
out_anycast:
	ipv6_anycast_cleanup();
out_flowlabel:
	ip6_flowlabel_cleanup();
out_ndisc_late:
	ndisc_late_cleanup();
out_route:
	ip6_route_cleanup();
out_if6_proc:
	if6_proc_exit();
out_misc_proc:
	ipv6_misc_proc_exit();
out_udplite6_proc:
	udplite6_proc_exit();
out_raw6_proc:
	raw6_proc_exit();
out_netfilter:
	ipv6_netfilter_fini();
out_igmp6:
	igmp6_cleanup();
out_ndisc:
	ndisc_cleanup();
out_icmp:
	icmpv6_cleanup();
out_net:
	unregister_pernet_subsys(&inet6_net_ops);
out_mib:
	unregister_pernet_subsys(&ipv6_mib_net_ops);
out_sock:
	// Drops the netlink handlers registered for the family in one go, whichever step had added
	// them.
	rtnl_unregister_all(PF_INET6);
	sock_unregister(PF_INET6);
out_rawv6:
	rawv6_exit();
out_ping_proto:
	proto_unregister(&pingv6_prot);
out_raw_proto:
	proto_unregister(&rawv6_prot);
out_unregister_tcp_proto:
	proto_unregister(&tcpv6_prot);
	return err;
}

} // namespace

fs_initcall(inet6_init);
