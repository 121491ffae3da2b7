/* Socket options of level IPPROTO_IP for the INET sockets that do not keep
 * their own: reading and writing the values, the locks each option takes,
 * and the router-alert chain raw sockets join. */
#include <korvu/capability.h>
#include <korvu/compat.h>
#include <korvu/errno.h>
#include <korvu/inet_connection_sock.h>
#include <korvu/inet_sock.h>
#include <korvu/inetdevice.h>
#include <korvu/ip.h>
#include <korvu/jump_label.h>
#include <korvu/l3mdev.h>
#include <korvu/mroute.h>
#include <korvu/mutex.h>
#include <korvu/net_namespace.h>
#include <korvu/netdevice.h>
#include <korvu/netfilter.h>
#include <korvu/rtnetlink.h>
#include <korvu/skbuff.h>
#include <korvu/slab.h>
#include <korvu/sock.h>
#include <korvu/socket.h>
#include <korvu/sockptr.h>
#include <korvu/uaccess.h>
#include <korvu/xfrm.h>
#include <uapi/korvu/in.h>

/* Options 200 to 212 belong to multicast routing. */
#define MRT_BASE 200
#define MRT_MAX 212
#define SOL_IP 0
#define INET_ECN_MASK 3

/* Once a socket asks for a minimum TTL, receive paths start testing it. */
DEFINE_STATIC_KEY_FALSE(ip4_min_ttl);

/* Socket priority by TOS bits 1 to 4. */
static const u8 tos_priority[16] = {0, 0, 0, 0, 2, 2, 2, 2, 6, 6, 6, 6, 4, 4, 4, 4};

namespace {

constexpr bool is_mroute_option(int optname) { return optname >= MRT_BASE && optname <= MRT_MAX; }

bool is_int_option(int optname)
{
	switch (optname) {
	case IP_TOS:
	case IP_TTL:
	case IP_HDRINCL:
	case IP_ROUTER_ALERT:
	case IP_RECVOPTS:
	case IP_RETOPTS:
	case IP_PKTINFO:
	case IP_MTU_DISCOVER:
	case IP_RECVERR:
	case IP_RECVTTL:
	case IP_RECVTOS:
	case IP_FREEBIND:
	case IP_PASSSEC:
	case IP_TRANSPARENT:
	case IP_RECVORIGDSTADDR:
	case IP_MINTTL:
	case IP_NODEFRAG:
	case IP_CHECKSUM:
	case IP_BIND_ADDRESS_NO_PORT:
	case IP_RECVFRAGSIZE:
	case IP_RECVERR_RFC4884:
	case IP_MULTICAST_TTL:
	case IP_MULTICAST_LOOP:
	case IP_MULTICAST_ALL:
	case IP_UNICAST_IF:
	case IP_LOCAL_PORT_RANGE:
		return true;
	}
	return false;
}

bool is_mc_option(int optname) { return optname >= IP_ADD_MEMBERSHIP && optname <= MCAST_MSFILTER; }

/* Flag options and the flag bit each one sets. */
int flag_bit(int optname)
{
	switch (optname) {
	case IP_RECVOPTS:
		return INET_FLAGS_RECVOPTS;
	case IP_RETOPTS:
		return INET_FLAGS_RETOPTS;
	case IP_PKTINFO:
		return INET_FLAGS_PKTINFO;
	case IP_RECVERR:
		return INET_FLAGS_RECVERR;
	case IP_RECVTTL:
		return INET_FLAGS_TTL;
	case IP_RECVTOS:
		return INET_FLAGS_TOS;
	case IP_FREEBIND:
		return INET_FLAGS_FREEBIND;
	case IP_PASSSEC:
		return INET_FLAGS_PASSSEC;
	case IP_TRANSPARENT:
		return INET_FLAGS_TRANSPARENT;
	case IP_RECVORIGDSTADDR:
		return INET_FLAGS_ORIGDSTADDR;
	case IP_NODEFRAG:
		return INET_FLAGS_NODEFRAG;
	case IP_CHECKSUM:
		return INET_FLAGS_CHECKSUM;
	case IP_BIND_ADDRESS_NO_PORT:
		return INET_FLAGS_BIND_ADDRESS_NO_PORT;
	case IP_RECVFRAGSIZE:
		return INET_FLAGS_RECVFRAGSIZE;
	case IP_RECVERR_RFC4884:
		return INET_FLAGS_RECVERR_RFC4884;
	case IP_MULTICAST_LOOP:
		return INET_FLAGS_MC_LOOP;
	case IP_MULTICAST_ALL:
		return INET_FLAGS_MC_ALL;
	case IP_HDRINCL:
		return INET_FLAGS_HDRINCL;
	case IP_ROUTER_ALERT:
		return INET_FLAGS_RTALERT;
	}
	return -1;
}

void free_options_rcu(struct rcu_head *head) { kfree(container_of(head, struct ip_options_rcu, rcu)); }

void free_ra_rcu(struct rcu_head *head)
{
	struct ip_ra_chain *ra = container_of(head, struct ip_ra_chain, rcu);

	sock_put(ra->saved_sk);
	kfree(ra);
}

int set_mcast_if(struct sock *sk, sockptr_t optval, unsigned int optlen)
{
	struct inet_sock *inet = inet_sk(sk);
	struct ip_mreqn mreq = {};
	struct net_device *dev;
	int ifindex;

	if (sk->sk_type == SOCK_STREAM || optlen < sizeof(struct in_addr))
		return -EINVAL;
	if (optlen >= sizeof(struct ip_mreqn)) {
		if (copy_from_sockptr(&mreq, optval, sizeof(mreq)))
			return -EFAULT;
	} else if (optlen >= sizeof(struct ip_mreq)) {
		if (copy_from_sockptr(&mreq, optval, sizeof(struct ip_mreq)))
			return -EFAULT;
	} else if (copy_from_sockptr(&mreq.imr_address, optval, sizeof(struct in_addr))) {
		return -EFAULT;
	}

	if (!mreq.imr_ifindex) {
		if (mreq.imr_address.s_addr == htonl(INADDR_ANY)) {
			inet->mc_index = 0;
			inet->mc_addr = 0;
			return 0;
		}
		dev = __ip_dev_find(sock_net(sk), mreq.imr_address.s_addr, true);
		if (dev)
			mreq.imr_ifindex = dev->ifindex;
	} else {
		dev = dev_get_by_index(sock_net(sk), mreq.imr_ifindex);
	}
	if (!dev)
		return -EADDRNOTAVAIL;
	ifindex = mreq.imr_ifindex;
	rcu_read_lock();
	int midx = l3mdev_master_ifindex_rcu(dev);
	rcu_read_unlock();
	dev_put(dev);
	if (sk->sk_bound_dev_if && ifindex != sk->sk_bound_dev_if && midx != sk->sk_bound_dev_if)
		return -EINVAL;
	inet->mc_index = ifindex;
	inet->mc_addr = mreq.imr_address.s_addr;
	return 0;
}

int set_ucast_if(struct sock *sk, sockptr_t optval, unsigned int optlen)
{
	struct net_device *dev;
	__be32 raw;
	int ifindex;

	if (optlen != sizeof(int))
		return -EINVAL;
	if (copy_from_sockptr(&raw, optval, sizeof(raw)))
		return -EFAULT;
	ifindex = (int)ntohl(raw);
	if (!ifindex) {
		WRITE_ONCE(inet_sk(sk)->uc_index, 0);
		return 0;
	}
	dev = dev_get_by_index(sock_net(sk), ifindex);
	if (!dev)
		return -EADDRNOTAVAIL;
	rcu_read_lock();
	int midx = l3mdev_master_ifindex_rcu(dev);
	rcu_read_unlock();
	dev_put(dev);
	if (sk->sk_bound_dev_if && midx != sk->sk_bound_dev_if)
		return -EINVAL;
	WRITE_ONCE(inet_sk(sk)->uc_index, ifindex);
	return 0;
}

int set_options(struct sock *sk, sockptr_t optval, unsigned int optlen)
{
	struct inet_sock *inet = inet_sk(sk);
	struct ip_options_rcu *opt = nullptr;
	struct ip_options_rcu *old;
	int err;

	if (optlen > 40)
		return -EINVAL;
	err = ip_options_get(sock_net(sk), &opt, optval, optlen);
	if (err)
		return err;
	old = rcu_dereference_protected(inet->inet_opt, 1);
	/* A connection's segment size makes room for its options. An IPv6
	 * socket counts them only while connected to a real IPv4 peer (not
	 * 127.0.0.6, which stands for an IPv6 one). */
	if (inet_test_bit(INET_FLAGS_IS_ICSK, sk) &&
	    (sk->sk_family == PF_INET ||
	     (!((1 << sk->sk_state) & (TCPF_STATE(TCP_LISTEN) | TCPF_STATE(TCP_CLOSE))) &&
	      inet->inet_daddr != htonl(0x7f000006)))) {
		struct inet_connection_sock *icsk = inet_csk(sk);
		if (old)
			icsk->icsk_ext_hdr_len = (u16)(icsk->icsk_ext_hdr_len - old->opt.optlen);
		if (opt)
			icsk->icsk_ext_hdr_len = (u16)(icsk->icsk_ext_hdr_len + opt->opt.optlen);
		icsk->icsk_sync_mss(sk, icsk->icsk_pmtu_cookie);
	}
	rcu_assign_pointer(inet->inet_opt, opt);
	if (old)
		call_rcu(&old->rcu, free_options_rcu);
	return 0;
}

/* The options taken under the socket lock. */
int set_locked(struct sock *sk, int optname, sockptr_t optval, unsigned int optlen, int val)
{
	struct inet_sock *inet = inet_sk(sk);

	switch (optname) {
	case IP_OPTIONS:
		return set_options(sk, optval, optlen);
	case IP_CHECKSUM:
		if (val) {
			if (!inet_test_bit(INET_FLAGS_CHECKSUM, sk)) {
				inet->convert_csum++;
				inet_set_bit(INET_FLAGS_CHECKSUM, sk);
			}
		} else if (inet_test_bit(INET_FLAGS_CHECKSUM, sk)) {
			if (inet->convert_csum > 0)
				inet->convert_csum--;
			inet_clear_bit(INET_FLAGS_CHECKSUM, sk);
		}
		return 0;
	case IP_MULTICAST_IF:
		return set_mcast_if(sk, optval, optlen);
	case IP_UNICAST_IF:
		return set_ucast_if(sk, optval, optlen);
	case IP_IPSEC_POLICY:
	case IP_XFRM_POLICY:
		if (!sockopt_ns_capable(sock_net(sk)->user_ns, CAP_NET_ADMIN))
			return -EPERM;
		return xfrm_user_policy(sk, optname, optval, optlen);
	}
	if (is_mc_option(optname))
		return ip_mcast_setsockopt(sk, optname, optval, optlen);
	return -ENOPROTOOPT;
}

/* The options that need no lock: a single store or an atomic bit. Returns
 * 1 when optname is not one of them. */
int set_unlocked(struct sock *sk, int optname, unsigned int optlen, int val)
{
	struct inet_sock *inet = inet_sk(sk);

	switch (optname) {
	case IP_TTL:
		if (optlen < 1)
			return -EINVAL;
		if (val != -1 && (val < 1 || val > 255))
			return -EINVAL;
		WRITE_ONCE(inet->uc_ttl, val);
		return 0;
	case IP_HDRINCL:
	case IP_NODEFRAG:
		if (sk->sk_type != SOCK_RAW)
			return -ENOPROTOOPT;
		break;
	case IP_MTU_DISCOVER:
		return ip_sock_set_mtu_discover(sk, val);
	case IP_RECVERR:
		inet_assign_bit(INET_FLAGS_RECVERR, sk, val);
		if (!val)
			skb_errqueue_purge(&sk->sk_error_queue);
		return 0;
	case IP_FREEBIND:
		if (optlen < 1)
			return -EINVAL;
		break;
	case IP_TRANSPARENT:
		if (val && !sockopt_ns_capable(sock_net(sk)->user_ns, CAP_NET_RAW) &&
		    !sockopt_ns_capable(sock_net(sk)->user_ns, CAP_NET_ADMIN))
			return -EPERM;
		if (optlen < 1)
			return -EINVAL;
		break;
	case IP_MINTTL:
		if (optlen < 1)
			return -EINVAL;
		if (val < 0 || val > 255)
			return -EINVAL;
		if (val)
			static_branch_enable(&ip4_min_ttl);
		WRITE_ONCE(inet->min_ttl, val);
		return 0;
	case IP_RECVFRAGSIZE:
		if (sk->sk_type != SOCK_DGRAM && sk->sk_type != SOCK_RAW)
			return -EINVAL;
		break;
	case IP_RECVERR_RFC4884:
	case IP_MULTICAST_ALL:
		if (optname == IP_MULTICAST_ALL && optlen < 1)
			return -EINVAL;
		if (val < 0 || val > 1)
			return -EINVAL;
		break;
	case IP_MULTICAST_TTL:
		if (sk->sk_type == SOCK_STREAM || optlen < 1)
			return -EINVAL;
		if (val == -1)
			val = 1;
		if (val < 0 || val > 255)
			return -EINVAL;
		WRITE_ONCE(inet->mc_ttl, val);
		return 0;
	case IP_MULTICAST_LOOP:
		if (optlen < 1)
			return -EINVAL;
		break;
	case IP_LOCAL_PORT_RANGE: {
		u32 range = (u32)val;
		u16 lo = range & 0xffff, hi = range >> 16;

		if (optlen != sizeof(int))
			return -EINVAL;
		if (hi && hi < lo)
			return -EINVAL;
		WRITE_ONCE(inet->local_port_range, range);
		return 0;
	}
	case IP_RECVOPTS:
	case IP_RETOPTS:
	case IP_PKTINFO:
	case IP_RECVTTL:
	case IP_RECVTOS:
	case IP_PASSSEC:
	case IP_RECVORIGDSTADDR:
	case IP_BIND_ADDRESS_NO_PORT:
		break;
	default:
		return 1;
	}
	inet_assign_bit(flag_bit(optname), sk, val);
	return 0;
}

/* Writes an integer option back: one byte when the caller offered fewer
 * than four and the value fits, else up to four bytes of it. */
int put_int(sockptr_t optval, sockptr_t optlen, int len, int val)
{
	if (len < (int)sizeof(int) && len > 0 && val >= 0 && val <= 255) {
		unsigned char ucval = (unsigned char)val;

		len = 1;
		if (copy_to_sockptr(optlen, &len, sizeof(int)))
			return -EFAULT;
		if (copy_to_sockptr(optval, &ucval, 1))
			return -EFAULT;
		return 0;
	}
	len = min_t(unsigned int, sizeof(int), (unsigned int)len);
	if (copy_to_sockptr(optlen, &len, sizeof(int)))
		return -EFAULT;
	if (copy_to_sockptr(optval, &val, len))
		return -EFAULT;
	return 0;
}

int get_options(struct sock *sk, sockptr_t optval, sockptr_t optlen, int len)
{
	unsigned char buf[sizeof(struct ip_options) + 40];
	struct ip_options *opt = (struct ip_options *)buf;
	struct ip_options_rcu *inet_opt;

	opt->optlen = 0;
	rcu_read_lock();
	inet_opt = rcu_dereference(inet_sk(sk)->inet_opt);
	if (inet_opt)
		memcpy(buf, &inet_opt->opt, sizeof(struct ip_options) + inet_opt->opt.optlen);
	rcu_read_unlock();

	if (opt->optlen == 0) {
		len = 0;
		return copy_to_sockptr(optlen, &len, sizeof(int)) ? -EFAULT : 0;
	}
	ip_options_undo(opt);
	len = min_t(unsigned int, len, opt->optlen);
	if (copy_to_sockptr(optlen, &len, sizeof(int)))
		return -EFAULT;
	if (copy_to_sockptr(optval, opt->__data, len))
		return -EFAULT;
	return 0;
}

int get_pktoptions(struct sock *sk, sockptr_t optval, sockptr_t optlen, int len)
{
	struct inet_sock *inet = inet_sk(sk);
	struct msghdr msg = {};

	if (sk->sk_type != SOCK_STREAM)
		return -ENOPROTOOPT;
	/* Control messages go to user memory only: this option is read by
	 * programs, never by the kernel's own callers. */
	if (sockptr_is_kernel(optval))
		return -EINVAL;
	msg.msg_control_user = optval.user;
	msg.msg_control_is_user = true;
	msg.msg_controllen = len;
	msg.msg_flags = in_compat_syscall() ? MSG_CMSG_COMPAT : 0;

	if (inet_test_bit(INET_FLAGS_PKTINFO, sk)) {
		struct in_pktinfo info = {};

		info.ipi_addr.s_addr = inet->inet_rcv_saddr;
		info.ipi_spec_dst.s_addr = inet->inet_rcv_saddr;
		info.ipi_ifindex = inet->mc_index;
		put_cmsg(&msg, SOL_IP, IP_PKTINFO, sizeof(info), &info);
	}
	if (inet_test_bit(INET_FLAGS_TTL, sk)) {
		int hlim = READ_ONCE(inet->mc_ttl);

		put_cmsg(&msg, SOL_IP, IP_TTL, sizeof(hlim), &hlim);
	}
	if (inet_test_bit(INET_FLAGS_TOS, sk)) {
		int tos = READ_ONCE(inet->rcv_tos);

		put_cmsg(&msg, SOL_IP, IP_TOS, sizeof(tos), &tos);
	}
	len -= msg.msg_controllen;
	return copy_to_sockptr(optlen, &len, sizeof(int)) ? -EFAULT : 0;
}

} // namespace

extern "C" {

void __ip_sock_set_tos(struct sock *sk, int val)
{
	u8 old = READ_ONCE(inet_sk(sk)->tos);

	if (sk->sk_type == SOCK_STREAM) {
		val &= ~INET_ECN_MASK;
		val |= old & INET_ECN_MASK;
	}
	if (old != (u8)val) {
		WRITE_ONCE(inet_sk(sk)->tos, (u8)val);
		WRITE_ONCE(sk->sk_priority, tos_priority[(val >> 1) & 0xf]);
		sk_dst_reset(sk);
	}
}

void ip_sock_set_tos(struct sock *sk, int val)
{
	sockopt_lock_sock(sk);
	__ip_sock_set_tos(sk, val);
	sockopt_release_sock(sk);
}

void ip_sock_set_freebind(struct sock *sk) { inet_set_bit(INET_FLAGS_FREEBIND, sk); }
void ip_sock_set_recverr(struct sock *sk) { inet_set_bit(INET_FLAGS_RECVERR, sk); }
void ip_sock_set_pktinfo(struct sock *sk) { inet_set_bit(INET_FLAGS_PKTINFO, sk); }

int ip_sock_set_mtu_discover(struct sock *sk, int val)
{
	if ((unsigned int)val > IP_PMTUDISC_OMIT)
		return -EINVAL;
	WRITE_ONCE(inet_sk(sk)->pmtudisc, (u8)val);
	return 0;
}

int ip_ra_control(struct sock *sk, unsigned char on, void (*destructor)(struct sock *))
{
	struct ip_ra_chain *ra, *new_ra = nullptr;
	struct ip_ra_chain __rcu **rap;
	struct net *net = sock_net(sk);

	if (sk->sk_type != SOCK_RAW || inet_sk(sk)->inet_num == IPPROTO_RAW)
		return -EINVAL;
	if (on) {
		new_ra = (struct ip_ra_chain *)kzalloc(sizeof(*new_ra), GFP_KERNEL);
		if (!new_ra)
			return -ENOMEM;
	}

	mutex_lock(&net->ipv4.ra_mutex);
	for (rap = &net->ipv4.ra_chain; (ra = rcu_dereference_protected(*rap, 1)) != nullptr; rap = &ra->next) {
		if (ra->sk != sk)
			continue;
		if (on) {
			mutex_unlock(&net->ipv4.ra_mutex);
			kfree(new_ra);
			return -EADDRINUSE;
		}
		RCU_INIT_POINTER(*rap, ra->next);
		ra->sk = nullptr;
		mutex_unlock(&net->ipv4.ra_mutex);
		if (ra->destructor)
			ra->destructor(sk);
		ra->saved_sk = sk;
		call_rcu(&ra->rcu, free_ra_rcu);
		return 0;
	}
	if (!new_ra) {
		mutex_unlock(&net->ipv4.ra_mutex);
		return -ENOBUFS;
	}
	new_ra->sk = sk;
	new_ra->destructor = destructor;
	RCU_INIT_POINTER(new_ra->next, nullptr);
	rcu_assign_pointer(*rap, new_ra);
	sock_hold(sk);
	mutex_unlock(&net->ipv4.ra_mutex);
	return 0;
}

int do_ip_setsockopt(struct sock *sk, int level, int optname, sockptr_t optval, unsigned int optlen)
{
	int val = 0;
	int err;

	(void)level;
	if (is_int_option(optname)) {
		if (optlen >= sizeof(int)) {
			if (copy_from_sockptr(&val, optval, sizeof(val)))
				return -EFAULT;
		} else if (optlen >= 1) {
			unsigned char ucval;

			if (copy_from_sockptr(&ucval, optval, 1))
				return -EFAULT;
			val = ucval;
		}
	}

	if (optname == IP_ROUTER_ALERT) {
		err = ip_ra_control(sk, val ? 1 : 0, nullptr);
		if (!err)
			inet_assign_bit(INET_FLAGS_RTALERT, sk, val);
		return err;
	}
	if (is_mroute_option(optname))
		return ip_mroute_setsockopt(sk, optname, optval, optlen);

	err = set_unlocked(sk, optname, optlen, val);
	if (err <= 0)
		return err;
	if (optname == IP_TOS) {
		ip_sock_set_tos(sk, val);
		return 0;
	}

	bool need_rtnl = is_mc_option(optname);
	if (need_rtnl)
		rtnl_lock();
	sockopt_lock_sock(sk);
	err = set_locked(sk, optname, optval, optlen, val);
	sockopt_release_sock(sk);
	if (need_rtnl)
		rtnl_unlock();
	return err;
}

int ip_setsockopt(struct sock *sk, int level, int optname, sockptr_t optval, unsigned int optlen)
{
	int err;

	if (level != SOL_IP)
		return -ENOPROTOOPT;
	err = do_ip_setsockopt(sk, level, optname, optval, optlen);
	if (err == -ENOPROTOOPT && optname != IP_HDRINCL && optname != IP_IPSEC_POLICY &&
	    optname != IP_XFRM_POLICY && !is_mroute_option(optname))
		err = nf_setsockopt(sk, PF_INET, optname, optval, optlen);
	return err;
}

int do_ip_getsockopt(struct sock *sk, int level, int optname, sockptr_t optval, sockptr_t optlen)
{
	struct inet_sock *inet = inet_sk(sk);
	int val, len, err = 0;

	if (level != SOL_IP)
		return -EOPNOTSUPP;
	if (is_mroute_option(optname))
		return ip_mroute_getsockopt(sk, optname, optval, optlen);
	if (copy_from_sockptr(&len, optlen, sizeof(int)))
		return -EFAULT;
	if (len < 0)
		return -EINVAL;

	int bit = flag_bit(optname);
	if (bit >= 0)
		return put_int(optval, optlen, len, inet_test_bit(bit, sk));

	switch (optname) {
	case IP_TOS:
		val = READ_ONCE(inet->tos);
		break;
	case IP_TTL:
		val = READ_ONCE(inet->uc_ttl);
		if (val < 0)
			val = READ_ONCE(sock_net(sk)->ipv4.sysctl_ip_default_ttl);
		break;
	case IP_MINTTL:
		val = READ_ONCE(inet->min_ttl);
		break;
	case IP_MULTICAST_TTL:
		val = READ_ONCE(inet->mc_ttl);
		break;
	case IP_UNICAST_IF:
		val = (int)htonl((u32)READ_ONCE(inet->uc_index));
		break;
	case IP_MTU_DISCOVER:
		val = READ_ONCE(inet->pmtudisc);
		break;
	case IP_LOCAL_PORT_RANGE:
		val = (int)READ_ONCE(inet->local_port_range);
		break;
	case IP_OPTIONS:
		return get_options(sk, optval, optlen, len);
	case IP_MULTICAST_IF: {
		__be32 addr = READ_ONCE(inet->mc_addr);

		len = min_t(unsigned int, len, sizeof(struct in_addr));
		if (copy_to_sockptr(optlen, &len, sizeof(int)))
			return -EFAULT;
		if (copy_to_sockptr(optval, &addr, len))
			return -EFAULT;
		return 0;
	}
	case IP_MTU: {
		struct dst_entry *dst;

		val = 0;
		rcu_read_lock();
		dst = rcu_dereference(sk->sk_dst_cache);
		if (dst && dst_hold_safe(dst)) {
			rcu_read_unlock();
			val = dst->ops->mtu(dst);
			dst_release(dst);
		} else {
			rcu_read_unlock();
		}
		if (!val)
			return -ENOTCONN;
		break;
	}
	case IP_PKTOPTIONS:
		sockopt_lock_sock(sk);
		err = get_pktoptions(sk, optval, optlen, len);
		sockopt_release_sock(sk);
		return err;
	case IP_PROTOCOL:
		sockopt_lock_sock(sk);
		val = sk->sk_protocol;
		sockopt_release_sock(sk);
		break;
	case IP_MSFILTER:
	case MCAST_MSFILTER:
		rtnl_lock();
		sockopt_lock_sock(sk);
		err = ip_mcast_getsockopt(sk, optname, optval, optlen, len);
		sockopt_release_sock(sk);
		rtnl_unlock();
		return err;
	default:
		return -ENOPROTOOPT;
	}
	return put_int(optval, optlen, len, val);
}

int ip_getsockopt(struct sock *sk, int level, int optname, char __user *optval, int __user *optlen)
{
	int err = do_ip_getsockopt(sk, level, optname, USER_SOCKPTR(optval), USER_SOCKPTR(optlen));

	if (err == -ENOPROTOOPT && optname != IP_PKTOPTIONS && !is_mroute_option(optname)) {
		int len;

		if (get_user(len, optlen))
			return -EFAULT;
		err = nf_getsockopt(sk, PF_INET, optname, optval, &len);
		if (err >= 0 && put_user(len, optlen))
			return -EFAULT;
	}
	return err;
}

} // extern "C"
