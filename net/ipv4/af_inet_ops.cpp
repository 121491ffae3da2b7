/* The IPv4 socket operations: the family-level rules (address family,
 * socket and transport states, privileged ports) checked between the
 * socket calls and a transport's proto record, and the operation tables
 * datagram and raw sockets are made with.
 *
 * Bind, autobind and getname run under the socket lock; the transport
 * state may only move from TCP_CLOSE while it is held. */
#include <korvu/capability.h>
#include <korvu/errno.h>
#include <korvu/inet_common.h>
#include <korvu/inet_sock.h>
#include <korvu/inetdevice.h>
#include <korvu/ip_fib.h>
#include <korvu/l3mdev.h>
#include <korvu/net_namespace.h>
#include <korvu/rps.h>
#include <korvu/sched.h>
#include <korvu/socket.h>
#include <korvu/uaccess.h>
#include <korvu/udp.h>
#include <uapi/korvu/if.h>
#include <uapi/korvu/in.h>
#include <uapi/korvu/route.h>
#include <uapi/korvu/rtnetlink.h>
#include <uapi/korvu/sockios.h>

namespace {

/* The receive-steering record of an established flow, so the packets of a
 * flow are steered to the processor that reads it. */
void inet_record_flow(const struct sock *sk)
{
	if (!static_branch_unlikely(&rfs_needed))
		return;
	if (READ_ONCE(sk->sk_state) != TCP_ESTABLISHED)
		return;
	sock_rps_record_flow_hash(READ_ONCE(sk->sk_rxhash));
}

bool inet_can_nonlocal_bind(struct net *net, const struct sock *sk)
{
	return READ_ONCE(net->ipv4.sysctl_ip_nonlocal_bind) || inet_test_bit(INET_FLAGS_FREEBIND, sk) ||
	       inet_test_bit(INET_FLAGS_TRANSPARENT, sk);
}

bool inet_port_requires_bind_service(struct net *net, unsigned short port)
{
	return port && port < READ_ONCE(net->ipv4.sysctl_ip_prot_sock);
}

} // namespace

extern "C" {

int inet_bind_sk(struct sock *sk, struct sockaddr *uaddr, int addr_len)
{
	/* Until BPF control groups: no bind program can be attached, so the
	 * address is never rewritten and the capability check always runs. */
	if (sk->sk_prot->bind)
		return sk->sk_prot->bind(sk, uaddr, addr_len);
	if (addr_len < (int)sizeof(struct sockaddr_in))
		return -EINVAL;
	return __inet_bind(sk, uaddr, addr_len, BIND_WITH_LOCK);
}

int inet_bind(struct socket *sock, struct sockaddr *uaddr, int addr_len)
{
	return inet_bind_sk(sock->sk, uaddr, addr_len);
}

int __inet_bind(struct sock *sk, struct sockaddr *uaddr, int addr_len, u32 flags)
{
	auto *addr = (struct sockaddr_in *)uaddr;
	struct inet_sock *inet = inet_sk(sk);
	struct net *net = sock_net(sk);
	(void)addr_len;

	if (addr->sin_family != AF_INET) {
		/* A zero family is taken only with the any address, which
		 * some programs have always passed. */
		if (addr->sin_family != AF_UNSPEC || addr->sin_addr.s_addr != 0)
			return -EAFNOSUPPORT;
	}

	u32 tb_id = l3mdev_fib_table_by_index(net, sk->sk_bound_dev_if);
	if (!tb_id)
		tb_id = RT_TABLE_LOCAL;
	unsigned int chk_addr_ret = inet_addr_type_table(net, addr->sin_addr.s_addr, tb_id);

	if (!inet_can_nonlocal_bind(net, sk) && addr->sin_addr.s_addr != 0 &&
	    chk_addr_ret != RTN_LOCAL && chk_addr_ret != RTN_MULTICAST && chk_addr_ret != RTN_BROADCAST)
		return -EADDRNOTAVAIL;

	unsigned short snum = ntohs(addr->sin_port);
	if (!(flags & BIND_NO_CAP_NET_BIND_SERVICE) && inet_port_requires_bind_service(net, snum) &&
	    !ns_capable(net->user_ns, CAP_NET_BIND_SERVICE))
		return -EACCES;

	if (flags & BIND_WITH_LOCK)
		lock_sock(sk);

	int err = -EINVAL;
	if (sk->sk_state != TCP_CLOSE || inet->inet_num)
		goto out;

	inet->inet_rcv_saddr = inet->inet_saddr = addr->sin_addr.s_addr;
	/* A socket bound to a broadcast or multicast address sends from
	 * the device's own address. */
	if (chk_addr_ret == RTN_MULTICAST || chk_addr_ret == RTN_BROADCAST)
		inet->inet_saddr = 0;

	if (snum || !(inet_test_bit(INET_FLAGS_BIND_ADDRESS_NO_PORT, sk) || (flags & BIND_FORCE_ADDRESS_NO_PORT))) {
		err = sk->sk_prot->get_port(sk, snum);
		if (err) {
			inet->inet_saddr = inet->inet_rcv_saddr = 0;
			goto out;
		}
		/* Until BPF control groups: no post-bind program runs. */
	}

	if (inet->inet_rcv_saddr)
		sk->sk_userlocks |= SOCK_BINDADDR_LOCK;
	if (snum)
		sk->sk_userlocks |= SOCK_BINDPORT_LOCK;
	inet->inet_sport = htons(inet->inet_num);
	inet->inet_daddr = 0;
	inet->inet_dport = 0;
	sk_dst_reset(sk);
	err = 0;
out:
	if (flags & BIND_WITH_LOCK)
		release_sock(sk);
	return err;
}

int inet_autobind(struct sock *sk)
{
	struct inet_sock *inet = inet_sk(sk);
	int err = 0;

	lock_sock(sk);
	if (!inet->inet_num) {
		if (sk->sk_prot->get_port(sk, 0))
			err = -EAGAIN;
		else
			inet->inet_sport = htons(inet->inet_num);
	}
	release_sock(sk);
	return err;
}

int inet_send_prepare(struct sock *sk)
{
	inet_record_flow(sk);
	if (READ_ONCE(inet_sk(sk)->inet_num) == 0 && !sk->sk_prot->no_autobind && inet_autobind(sk))
		return -EAGAIN;
	return 0;
}

int inet_dgram_connect(struct socket *sock, struct sockaddr *uaddr, int addr_len, int flags)
{
	struct sock *sk = sock->sk;

	if (addr_len < (int)sizeof(uaddr->sa_family))
		return -EINVAL;
	if (uaddr->sa_family == AF_UNSPEC)
		return sk->sk_prot->disconnect(sk, flags);
	/* Until BPF control groups: no connect program is attached, so
	 * pre_connect has nothing to run before. */
	if (READ_ONCE(inet_sk(sk)->inet_num) == 0 && inet_autobind(sk))
		return -EAGAIN;
	return sk->sk_prot->connect(sk, uaddr, addr_len);
}

int inet_release(struct socket *sock)
{
	struct sock *sk = sock->sk;

	if (!sk)
		return 0;
	/* Until IGMP: a socket joins no multicast group, so it has no
	 * membership to drop here. */
	long timeout = 0;
	if (sock_flag(sk, SOCK_LINGER) && !(current->flags & PF_EXITING))
		timeout = sk->sk_lingertime;
	sk->sk_prot->close(sk, timeout);
	sock->sk = nullptr;
	return 0;
}

int inet_shutdown(struct socket *sock, int how)
{
	struct sock *sk = sock->sk;
	int err = 0;

	/* 0, 1, 2 become the masks 1 (receive), 2 (send), 3 (both); the
	 * unsigned compare refuses negative values too. */
	how++;
	if ((unsigned int)(how - 1) > 2)
		return -EINVAL;

	lock_sock(sk);
	if (sock->state == SS_CONNECTING) {
		if ((1 << sk->sk_state) & ((1 << TCP_SYN_SENT) | (1 << TCP_SYN_RECV) | (1 << TCP_CLOSE)))
			sock->state = SS_DISCONNECTING;
		else
			sock->state = SS_CONNECTED;
	}

	switch (sk->sk_state) {
	case TCP_CLOSE:
		err = -ENOTCONN;
		/* A datagram socket still takes the mask: a reader waiting on
		 * it must be woken and told. */
		[[fallthrough]];
	default:
		WRITE_ONCE(sk->sk_shutdown, sk->sk_shutdown | how);
		if (sk->sk_prot->shutdown)
			sk->sk_prot->shutdown(sk, how);
		break;
	case TCP_LISTEN:
		if (!(how & RCV_SHUTDOWN))
			break;
		[[fallthrough]];
	case TCP_SYN_SENT:
		err = sk->sk_prot->disconnect(sk, O_NONBLOCK);
		sock->state = err ? SS_DISCONNECTING : SS_UNCONNECTED;
		break;
	}

	sk->sk_state_change(sk);
	release_sock(sk);
	return err;
}

int inet_getname(struct socket *sock, struct sockaddr *uaddr, int peer)
{
	struct sock *sk = sock->sk;
	struct inet_sock *inet = inet_sk(sk);
	auto *sin = (struct sockaddr_in *)uaddr;

	/* Until BPF control groups: no getname program rewrites the
	 * address. */
	lock_sock(sk);
	sin->sin_family = AF_INET;
	if (peer) {
		if (!inet->inet_dport ||
		    (((1 << sk->sk_state) & ((1 << TCP_CLOSE) | (1 << TCP_SYN_SENT))) && peer == 1)) {
			release_sock(sk);
			return -ENOTCONN;
		}
		sin->sin_port = inet->inet_dport;
		sin->sin_addr.s_addr = inet->inet_daddr;
	} else {
		__be32 addr = inet->inet_rcv_saddr;
		if (!addr)
			addr = inet->inet_saddr;
		sin->sin_port = inet->inet_sport;
		sin->sin_addr.s_addr = addr;
	}
	release_sock(sk);
	memset(sin->__pad, 0, sizeof(sin->__pad));
	return sizeof(*sin);
}

int inet_ioctl(struct socket *sock, unsigned int cmd, unsigned long arg)
{
	struct sock *sk = sock->sk;
	struct net *net = sock_net(sk);
	void __user *p = (void __user *)arg;
	struct ifreq ifr;
	int err;

	switch (cmd) {
	case SIOCADDRT:
	case SIOCDELRT: {
		struct rtentry rt;

		if (copy_from_user(&rt, p, sizeof(rt)))
			return -EFAULT;
		return ip_rt_ioctl(net, cmd, &rt);
	}
	case SIOCRTMSG:
		return -EINVAL;
	case SIOCDARP:
	case SIOCGARP:
	case SIOCSARP:
		/* Until ARP ioctls: neighbour entries are reached only through
		 * neighbour netlink. */
		return -EOPNOTSUPP;
	case SIOCGIFADDR:
	case SIOCGIFBRDADDR:
	case SIOCGIFNETMASK:
	case SIOCGIFDSTADDR:
	case SIOCGIFPFLAGS:
		if (copy_from_user(&ifr, p, sizeof(ifr)))
			return -EFAULT;
		err = devinet_ioctl(net, cmd, &ifr);
		if (!err && copy_to_user(p, &ifr, sizeof(ifr)))
			err = -EFAULT;
		return err;
	case SIOCSIFADDR:
	case SIOCSIFBRDADDR:
	case SIOCSIFNETMASK:
	case SIOCSIFDSTADDR:
	case SIOCSIFPFLAGS:
	case SIOCSIFFLAGS:
		if (copy_from_user(&ifr, p, sizeof(ifr)))
			return -EFAULT;
		return devinet_ioctl(net, cmd, &ifr);
	default:
		if (sk->sk_prot->ioctl)
			return sk_ioctl(sk, cmd, p);
		return -ENOIOCTLCMD;
	}
}

int inet_compat_ioctl(struct socket *sock, unsigned int cmd, unsigned long arg)
{
	struct sock *sk = sock->sk;

	switch (cmd) {
	case SIOCADDRT:
	case SIOCDELRT:
		/* Until 32-bit system calls: a 32-bit caller's rtentry
		 * has its own layout, which nothing converts. */
		return -EOPNOTSUPP;
	default:
		if (!sk->sk_prot->compat_ioctl)
			return -ENOIOCTLCMD;
		return sk->sk_prot->compat_ioctl(sk, cmd, arg);
	}
}

int inet_sendmsg(struct socket *sock, struct msghdr *msg, size_t size)
{
	struct sock *sk = sock->sk;

	if (unlikely(inet_send_prepare(sk)))
		return -EAGAIN;
	return sk->sk_prot->sendmsg(sk, msg, size);
}

void inet_splice_eof(struct socket *sock)
{
	struct sock *sk = sock->sk;

	if (unlikely(inet_send_prepare(sk)))
		return;
	if (sk->sk_prot->splice_eof)
		sk->sk_prot->splice_eof(sock);
}

int inet_recvmsg(struct socket *sock, struct msghdr *msg, size_t size, int flags)
{
	struct sock *sk = sock->sk;
	int addr_len = 0;

	if (likely(!(flags & MSG_ERRQUEUE)))
		inet_record_flow(sk);
	int err = sk->sk_prot->recvmsg(sk, msg, size, flags, &addr_len);
	if (err >= 0)
		msg->msg_namelen = addr_len;
	return err;
}

int inet_recv_error(struct sock *sk, struct msghdr *msg, int len, int *addr_len)
{
	/* Until the IPv4 error queue and IPv6: no error is ever queued on an
	 * IPv4 socket, so there is nothing to read. */
	(void)msg;
	(void)len;
	(void)addr_len;
	if (sk->sk_family == AF_INET)
		return -EAGAIN;
	return -EINVAL;
}

void inet_sk_set_state(struct sock *sk, int state)
{
	sk->sk_state = state;
}

void inet_sk_state_store(struct sock *sk, int newstate)
{
	smp_store_release(&sk->sk_state, newstate);
}

int udp_set_peek_off(struct sock *sk, int val)
{
	sk_set_peek_off(sk, val);
	/* The receive path reads this flag to take the peek offset into
	 * account without a look at the offset itself. */
	WRITE_ONCE(udp_sk(sk)->peeking_with_offset, val >= 0);
	return 0;
}

/* Until UDP's receive calls: datagram sockets wait on the generic
 * datagram readiness. */
const struct proto_ops inet_dgram_ops = {
	.family = PF_INET,
	.owner = nullptr,
	.release = inet_release,
	.bind = inet_bind,
	.connect = inet_dgram_connect,
	.socketpair = sock_no_socketpair,
	.accept = sock_no_accept,
	.getname = inet_getname,
	.poll = datagram_poll,
	.ioctl = inet_ioctl,
	.compat_ioctl = inet_compat_ioctl,
	.gettstamp = sock_gettstamp,
	.listen = sock_no_listen,
	.shutdown = inet_shutdown,
	.setsockopt = sock_common_setsockopt,
	.getsockopt = sock_common_getsockopt,
	.show_fdinfo = nullptr,
	.sendmsg = inet_sendmsg,
	.recvmsg = inet_recvmsg,
	.mmap = sock_no_mmap,
	.splice_read = nullptr,
	.splice_eof = inet_splice_eof,
	.set_peek_off = udp_set_peek_off,
	.peek_len = nullptr,
	.read_sock = nullptr,
	.read_skb = nullptr,
	.sendmsg_locked = nullptr,
	.set_rcvlowat = nullptr,
};

/* Raw and ping sockets: no peek offset, the generic datagram readiness. */
const struct proto_ops inet_sockraw_ops = {
	.family = PF_INET,
	.owner = nullptr,
	.release = inet_release,
	.bind = inet_bind,
	.connect = inet_dgram_connect,
	.socketpair = sock_no_socketpair,
	.accept = sock_no_accept,
	.getname = inet_getname,
	.poll = datagram_poll,
	.ioctl = inet_ioctl,
	.compat_ioctl = inet_compat_ioctl,
	.gettstamp = sock_gettstamp,
	.listen = sock_no_listen,
	.shutdown = inet_shutdown,
	.setsockopt = sock_common_setsockopt,
	.getsockopt = sock_common_getsockopt,
	.show_fdinfo = nullptr,
	.sendmsg = inet_sendmsg,
	.recvmsg = inet_recvmsg,
	.mmap = sock_no_mmap,
	.splice_read = nullptr,
	.splice_eof = inet_splice_eof,
	.set_peek_off = nullptr,
	.peek_len = nullptr,
	.read_sock = nullptr,
	.read_skb = nullptr,
	.sendmsg_locked = nullptr,
	.set_rcvlowat = nullptr,
};

} // extern "C"
