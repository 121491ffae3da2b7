/* The IPv4 socket operations: the family-level rules (address family,
 * socket and transport states, privileged ports) checked between the
 * socket calls and a transport's proto record, and the operation tables
 * datagram and raw sockets are made with.
 *
 * Bind, autobind and getname run under the socket lock; the transport
 * state may only move from TCP_CLOSE while it is held. */
#include <korvu/bpf-cgroup.h>
#include <korvu/capability.h>
#include <korvu/arp.h>
#include <korvu/errno.h>
#include <korvu/igmp.h>
#include <korvu/inet_common.h>
#include <korvu/inet_connection_sock.h>
#include <korvu/inet_hashtables.h>
#include <korvu/ip.h>
#include <korvu/ipv6.h>
#include <korvu/route.h>
#include <korvu/inet_sock.h>
#include <korvu/inetdevice.h>
#include <korvu/ip_fib.h>
#include <korvu/l3mdev.h>
#include <korvu/net_namespace.h>
#include <korvu/rps.h>
#include <korvu/sched.h>
#include <korvu/security.h>
#include <korvu/socket.h>
#include <korvu/tcp.h>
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
	u32 flags = BIND_WITH_LOCK;
	int err;

	if (sk->sk_prot->bind)
		return sk->sk_prot->bind(sk, uaddr, addr_len);
	if (addr_len < (int)sizeof(struct sockaddr_in))
		return -EINVAL;
	/* The group's programs may rewrite the address first. */
	err = BPF_CGROUP_RUN_PROG_INET_BIND_LOCK(sk, uaddr, &addr_len, CGROUP_INET4_BIND, &flags);
	if (err)
		return err;
	return __inet_bind(sk, uaddr, addr_len, flags);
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
		if (!(flags & BIND_FROM_BPF)) {
			err = BPF_CGROUP_RUN_SK_PROG(sk, CGROUP_INET4_POST_BIND);
			if (err) {
				inet->inet_saddr = inet->inet_rcv_saddr = 0;
				if (sk->sk_prot->put_port)
					sk->sk_prot->put_port(sk);
				goto out;
			}
		}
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
	if (BPF_CGROUP_PRE_CONNECT_ENABLED(sk)) {
		int err = sk->sk_prot->pre_connect(sk, uaddr, addr_len);

		if (err)
			return err;
	}
	if (READ_ONCE(inet_sk(sk)->inet_num) == 0 && inet_autobind(sk))
		return -EAGAIN;
	return sk->sk_prot->connect(sk, uaddr, addr_len);
}

int inet_release(struct socket *sock)
{
	struct sock *sk = sock->sk;

	if (!sk)
		return 0;
	if (!sk->sk_kern_sock)
		BPF_CGROUP_RUN_SK_PROG(sk, CGROUP_INET_SOCK_RELEASE);
	ip_mc_drop_socket(sk);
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
	int sin_addr_len = sizeof(*sin);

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
		BPF_CGROUP_RUN_SA_PROG(sk, (struct sockaddr *)sin, &sin_addr_len, CGROUP_INET4_GETPEERNAME);
	} else {
		__be32 addr = inet->inet_rcv_saddr;
		if (!addr)
			addr = inet->inet_saddr;
		sin->sin_port = inet->inet_sport;
		sin->sin_addr.s_addr = addr;
		BPF_CGROUP_RUN_SA_PROG(sk, (struct sockaddr *)sin, &sin_addr_len, CGROUP_INET4_GETSOCKNAME);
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
		return arp_ioctl(net, cmd, p);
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
	if (sk->sk_family == AF_INET)
		return ip_recv_error(sk, msg, len, addr_len);
	if (sk->sk_family == AF_INET6)
		return ipv6_recv_error(sk, msg, len, addr_len);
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

/* Sleeps until the connection leaves the handshake states, a signal
 * arrives or the time runs out; the socket lock is given up while asleep.
 * Returns the time left. */
static long inet_wait_for_connect(struct sock *sk, long timeo, int writebias)
{
	DEFINE_WAIT_FUNC(wait, woken_wake_function);

	add_wait_queue(sk_sleep(sk), &wait);
	sk->sk_write_pending += writebias;
	while ((1 << sk->sk_state) & (TCPF_STATE(TCP_SYN_SENT) | TCPF_STATE(TCP_SYN_RECV))) {
		release_sock(sk);
		timeo = wait_woken(&wait, TASK_INTERRUPTIBLE, timeo);
		lock_sock(sk);
		if (signal_pending(current) || !timeo)
			break;
	}
	remove_wait_queue(sk_sleep(sk), &wait);
	sk->sk_write_pending -= writebias;
	return timeo;
}

int __inet_stream_connect(struct socket *sock, struct sockaddr *uaddr, int addr_len, int flags, int is_sendmsg)
{
	struct sock *sk = sock->sk;
	int err;
	long timeo;

	if (uaddr) {
		if (addr_len < (int)sizeof(uaddr->sa_family))
			return -EINVAL;
		if (uaddr->sa_family == AF_UNSPEC) {
			sk->sk_disconnects++;
			err = sk->sk_prot->disconnect(sk, flags);
			sock->state = err ? SS_DISCONNECTING : SS_UNCONNECTED;
			return err;
		}
	}

	switch (sock->state) {
	default:
		return -EINVAL;
	case SS_CONNECTED:
		return -EISCONN;
	case SS_CONNECTING:
		if (inet_test_bit(INET_FLAGS_DEFER_CONNECT, sk))
			err = is_sendmsg ? -EINPROGRESS : -EISCONN;
		else
			err = -EALREADY;
		/* A second connect waits for the first one's handshake. */
		break;
	case SS_UNCONNECTED:
		if (sk->sk_state != TCP_CLOSE)
			return -EISCONN;
		/* The group's connect programs may refuse or rewrite the
		 * address first. */
		if (BPF_CGROUP_PRE_CONNECT_ENABLED(sk)) {
			err = sk->sk_prot->pre_connect(sk, uaddr, addr_len);
			if (err)
				return err;
		}
		err = sk->sk_prot->connect(sk, uaddr, addr_len);
		if (err < 0)
			return err;
		sock->state = SS_CONNECTING;
		if (!err && inet_test_bit(INET_FLAGS_DEFER_CONNECT, sk))
			return 0;
		/* The handshake goes on whether or not the caller waits for it. */
		err = -EINPROGRESS;
		break;
	}

	timeo = sock_sndtimeo(sk, flags & O_NONBLOCK);

	if ((1 << sk->sk_state) & (TCPF_STATE(TCP_SYN_SENT) | TCPF_STATE(TCP_SYN_RECV))) {
		/* Data riding on a fast-open SYN is a pending write. */
		const struct tcp_fastopen_request *fo =
			sk->sk_protocol == IPPROTO_TCP ? (const struct tcp_fastopen_request *)tcp_sk(sk)->fastopen_req
						       : nullptr;
		int writebias = fo && fo->data ? 1 : 0;
		int dis = sk->sk_disconnects;

		if (!timeo || !inet_wait_for_connect(sk, timeo, writebias))
			return err;
		if (signal_pending(current))
			return sock_intr_errno(timeo);
		if (dis != sk->sk_disconnects)
			return -EPIPE;
	}

	/* A reset, a time-out, an ICMP error or another thread's disconnect
	 * closed the connection meanwhile. */
	if (sk->sk_state == TCP_CLOSE) {
		err = sock_error(sk) ?: -ECONNABORTED;
		sock->state = SS_UNCONNECTED;
		sk->sk_disconnects++;
		if (sk->sk_prot->disconnect(sk, flags))
			sock->state = SS_DISCONNECTING;
		return err;
	}

	sock->state = SS_CONNECTED;
	return 0;
}

int inet_stream_connect(struct socket *sock, struct sockaddr *uaddr, int addr_len, int flags)
{
	lock_sock(sock->sk);
	int err = __inet_stream_connect(sock, uaddr, addr_len, flags, 0);
	release_sock(sock->sk);
	return err;
}

int __inet_listen_sk(struct sock *sk, int backlog)
{
	unsigned char old_state = sk->sk_state;

	if (!((1 << old_state) & (TCPF_STATE(TCP_CLOSE) | TCPF_STATE(TCP_LISTEN))))
		return -EINVAL;

	/* A second listen only changes the backlog. */
	WRITE_ONCE(sk->sk_max_ack_backlog, backlog);
	if (old_state != TCP_LISTEN) {
		/* Fast open without the socket option: the queue takes the
		 * backlog (within the system's limit) and the namespace gets
		 * its key. */
		struct net *net = sock_net(sk);
		int tcp_fastopen = READ_ONCE(net->ipv4.sysctl_tcp_fastopen);
		struct fastopen_queue *fastopenq = &inet_csk(sk)->icsk_accept_queue.fastopenq;
		if ((tcp_fastopen & TFO_SERVER_WO_SOCKOPT1) && (tcp_fastopen & TFO_SERVER_ENABLE) &&
		    !fastopenq->max_qlen) {
			WRITE_ONCE(fastopenq->max_qlen, min(backlog, READ_ONCE(net->core.sysctl_somaxconn)));
			tcp_fastopen_init_key_once(net);
		}
		int err = inet_csk_listen_start(sk);
		if (err)
			return err;
		/* Until BPF control groups: no socket-operations program
		 * hears of the listen. */
	}
	return 0;
}

int inet_listen(struct socket *sock, int backlog)
{
	struct sock *sk = sock->sk;
	int err = -EINVAL;

	lock_sock(sk);
	if (sock->state == SS_UNCONNECTED && sock->type == SOCK_STREAM)
		err = __inet_listen_sk(sk, backlog);
	release_sock(sk);
	return err;
}

void __inet_accept(struct socket *sock, struct socket *newsock, struct sock *newsk)
{
	inet_record_flow(newsk);
	WARN_ON(!((1 << newsk->sk_state) &
		  (TCPF_STATE(TCP_ESTABLISHED) | TCPF_STATE(TCP_SYN_RECV) | TCPF_STATE(TCP_FIN_WAIT1) |
		   TCPF_STATE(TCP_FIN_WAIT2) | TCPF_STATE(TCP_CLOSE_WAIT) | TCPF_STATE(TCP_CLOSE) |
		   TCPF_STATE(TCP_CLOSING))));
	if (test_bit(SOCK_SUPPORT_ZC, &sock->flags))
		set_bit(SOCK_SUPPORT_ZC, &newsock->flags);
	sock_graft(newsk, newsock);
	newsock->state = SS_CONNECTED;
}

int inet_accept(struct socket *sock, struct socket *newsock, struct proto_accept_arg *arg)
{
	struct sock *sk1 = sock->sk, *sk2;

	/* What the transport returns when it gives no reason. */
	arg->err = -EINVAL;
	sk2 = READ_ONCE(sk1->sk_prot)->accept(sk1, arg);
	if (!sk2)
		return arg->err;

	lock_sock(sk2);
	__inet_accept(sock, newsock, sk2);
	release_sock(sk2);
	return 0;
}

/* With the dynamic-address setting, a connecting socket whose source
 * address no longer routes takes the new route's source. */
static int inet_sk_reselect_saddr(struct sock *sk)
{
	struct inet_sock *inet = inet_sk(sk);
	__be32 old_saddr = inet->inet_saddr;
	__be32 daddr = inet->inet_daddr;
	struct flowi4 *fl4 = &inet->cork.fl.u.ip4;
	struct ip_options_rcu *inet_opt;
	struct rtable *rt;
	__be32 new_saddr;
	int err;

	inet_opt = rcu_dereference_protected(inet->inet_opt, lockdep_sock_is_held(sk));
	if (inet_opt && inet_opt->opt.srr)
		daddr = inet_opt->opt.faddr;

	/* Route once without a source to learn the one it would pick, then
	 * again with the interface restored. */
	int oif = fl4->flowi4_oif;
	fl4->saddr = 0;
	fl4->daddr = daddr;
	rt = ip_route_output_key_hash(sock_net(sk), fl4, nullptr);
	if (IS_ERR(rt))
		return PTR_ERR(rt);
	ip_rt_put(rt);
	fl4->flowi4_oif = oif;
	new_saddr = fl4->saddr;
	rt = ip_route_output_flow(sock_net(sk), fl4, sk);
	if (IS_ERR(rt))
		return PTR_ERR(rt);

	if (new_saddr == old_saddr) {
		sk_setup_caps(sk, &rt->dst);
		return 0;
	}

	err = inet_bhash2_update_saddr(sk, &new_saddr, AF_INET);
	if (err) {
		ip_rt_put(rt);
		return err;
	}
	sk_setup_caps(sk, &rt->dst);

	if (READ_ONCE(sock_net(sk)->ipv4.sysctl_ip_dynaddr) > 1)
		pr_info("IPv4: %s(): shifting inet->saddr from %pI4 to %pI4\n", "inet_sk_reselect_saddr", &old_saddr,
			&new_saddr);

	/* The flow's hash covered the old address. */
	sk->sk_prot->unhash(sk);
	return sk->sk_prot->hash(sk);
}

int inet_sk_rebuild_header(struct sock *sk)
{
	struct inet_sock *inet = inet_sk(sk);
	struct rtable *rt = (struct rtable *)__sk_dst_check(sk, 0);
	struct ip_options_rcu *inet_opt;
	struct flowi4 *fl4;
	__be32 daddr;
	int err;

	if (rt)
		return 0;

	rcu_read_lock();
	inet_opt = rcu_dereference(inet->inet_opt);
	daddr = inet->inet_daddr;
	if (inet_opt && inet_opt->opt.srr)
		daddr = inet_opt->opt.faddr;
	rcu_read_unlock();

	fl4 = &inet->cork.fl.u.ip4;
	inet_flow_init(fl4, sk, sk->sk_bound_dev_if, READ_ONCE(sk->sk_mark), READ_ONCE(inet->tos) & IPTOS_RT_MASK,
		       sock_flag(sk, SOCK_LOCALROUTE) ? RT_SCOPE_LINK : RT_SCOPE_UNIVERSE, sk->sk_protocol,
		       inet_sk_flowi_flags(sk), daddr, inet->inet_saddr);
	fl4->fl4_dport = inet->inet_dport;
	fl4->fl4_sport = inet->inet_sport;
	security_sk_classify_flow(sk, &fl4->__fl_common);
	rt = ip_route_output_flow(sock_net(sk), fl4, sk);
	if (!IS_ERR(rt)) {
		err = 0;
		sk_setup_caps(sk, &rt->dst);
	} else {
		err = PTR_ERR(rt);
		sk->sk_route_caps = 0;
		/* Only a connecting socket whose address is not its user's
		 * choice may move to another source address. */
		if (!READ_ONCE(sock_net(sk)->ipv4.sysctl_ip_dynaddr) || sk->sk_state != TCP_SYN_SENT ||
		    (sk->sk_userlocks & SOCK_BINDADDR_LOCK) || (err = inet_sk_reselect_saddr(sk)) != 0)
			WRITE_ONCE(sk->sk_err_soft, -err);
	}
	return err;
}

/* Datagram sockets: UDP's readiness, which looks past bad datagrams. */
const struct proto_ops inet_dgram_ops = {
	.family = PF_INET,
	.owner = nullptr,
	.release = inet_release,
	.bind = inet_bind,
	.connect = inet_dgram_connect,
	.socketpair = sock_no_socketpair,
	.accept = sock_no_accept,
	.getname = inet_getname,
	.poll = udp_poll,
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
	.read_skb = udp_read_skb,
	.sendmsg_locked = nullptr,
	.set_rcvlowat = nullptr,
};

/* Stream sockets: TCP's readiness, splicing and reading by an actor. */
const struct proto_ops inet_stream_ops = {
	.family = PF_INET,
	.owner = nullptr,
	.release = inet_release,
	.bind = inet_bind,
	.connect = inet_stream_connect,
	.socketpair = sock_no_socketpair,
	.accept = inet_accept,
	.getname = inet_getname,
	.poll = tcp_poll,
	.ioctl = inet_ioctl,
	.compat_ioctl = inet_compat_ioctl,
	.gettstamp = sock_gettstamp,
	.listen = inet_listen,
	.shutdown = inet_shutdown,
	.setsockopt = sock_common_setsockopt,
	.getsockopt = sock_common_getsockopt,
	.show_fdinfo = nullptr,
	.sendmsg = inet_sendmsg,
	.recvmsg = inet_recvmsg,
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
