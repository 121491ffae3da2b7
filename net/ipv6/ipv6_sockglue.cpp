/* Setting the IPPROTO_IPV6 socket options, the setsockopt and getsockopt
 * the IPv6 transports install, and the Router Alert socket list.
 *
 * Options that are one store or one flag bit are set without the socket
 * lock; the rest run under it, and those that change device state
 * (memberships, turning into an IPv4 socket) take the routing-netlink
 * lock first. A failed set leaves the previous value in place. */
#include <korvu/addrconf.h>
#include <korvu/capability.h>
#include <korvu/compat.h>
#include <korvu/errno.h>
#include <korvu/inet_common.h>
#include <korvu/inet_connection_sock.h>
#include <korvu/inet_hashtables.h>
#include <korvu/inet_sock.h>
#include <korvu/ip.h>
#include <korvu/ipv6.h>
#include <korvu/jump_label.h>
#include <korvu/l3mdev.h>
#include <korvu/net_namespace.h>
#include <korvu/netdevice.h>
#include <korvu/netfilter.h>
#include <korvu/rtnetlink.h>
#include <korvu/skbuff.h>
#include <korvu/slab.h>
#include <korvu/sock.h>
#include <korvu/socket.h>
#include <korvu/sockptr.h>
#include <korvu/tcp.h>
#include <korvu/uaccess.h>
#include <korvu/udp.h>
#include <korvu/xfrm.h>
#include <uapi/korvu/in.h>
#include <uapi/korvu/in6.h>

#include "ipv6_sockglue_internal.h"

using namespace ipv6_sockglue;

extern "C" {
// List of Router Alert sockets, one entry per socket. ip6_ra_control changes it with ip6_ra_lock
// held for writing, and each entry owns a reference on its socket.
struct ip6_ra_chain *ip6_ra_chain;
DEFINE_RWLOCK(ip6_ra_lock);
// The first nonzero IPV6_MINHOPCOUNT turns this key on. Setting the option back to 0 on one socket
// leaves it on, because the key is shared by all sockets.
DEFINE_STATIC_KEY_FALSE(ip6_min_hopcount);
}

namespace {

constexpr int SOL_IP_LEVEL = 0;
constexpr int INET_ECN_MASK = 3;
/* Longest sticky header: 255 units of 8 bytes. */
constexpr unsigned int MAX_STICKY_HDR = 8 * 255;
// Bounds what IPV6_2292PKTOPTIONS may allocate, and keeps the sum with the struct size well within
// an int.
constexpr unsigned int MAX_PKTOPTIONS = 64 * 1024;

/* Gives back the socket's share of an option set it no longer holds. */
void opt_release(struct sock *sk, struct ipv6_txoptions *opt)
{
	// Null is accepted so that callers can pass on the result of ipv6_update_options directly,
	// even when the socket had no options before.
	if (!opt)
		return;
	// The charge is returned before the reference is dropped, since opt may not be touched
	// afterwards. tot_len must still be the size that was charged at allocation.
	atomic_sub(opt->tot_len, &sk->sk_omem_alloc);
	// Freed only after a grace period, because a sender may still be reading the old set under
	// RCU.
	if (refcount_dec_and_test(&opt->refcnt))
		kfree_rcu(opt, rcu);
}

// Asked before the socket lock is taken, as the routing-netlink lock has to be the outer one.
// set_locked does not take that lock itself, so an option that needs it must be listed here.
bool needs_rtnl(int optname)
{
	switch (optname) {
	case IPV6_ADDRFORM:
	case IPV6_ADD_MEMBERSHIP:
	case IPV6_DROP_MEMBERSHIP:
	case IPV6_JOIN_ANYCAST:
	case IPV6_LEAVE_ANYCAST:
		return true;
	}
	// The same range that set_locked hands to mcast_setsockopt; the two tests have to agree.
	return optname >= MCAST_JOIN_GROUP && optname <= MCAST_MSFILTER;
}

/* The three stored preference bits are the values of TMP, PUBLIC and
 * COA; the rest only constrain what may be asked together. */
int set_srcprefs(struct ipv6_pinfo *np, int val)
{
	u8 bits = 0;

	// At most one of the three may be given. TMP together with PUBLIC matches no case and ends in
	// -EINVAL.
	switch (val & (IPV6_PREFER_SRC_TMP | IPV6_PREFER_SRC_PUBLIC | IPV6_PREFER_SRC_PUBTMP_DEFAULT)) {
	case IPV6_PREFER_SRC_TMP:
		bits |= IPV6_PREFER_SRC_TMP;
		break;
	case IPV6_PREFER_SRC_PUBLIC:
		bits |= IPV6_PREFER_SRC_PUBLIC;
		break;
	// Asking for the default and asking for nothing both store no bit, which clears an earlier TMP
	// or PUBLIC.
	case IPV6_PREFER_SRC_PUBTMP_DEFAULT:
	case 0:
		break;
	default:
		return -EINVAL;
	}
	switch (val & (IPV6_PREFER_SRC_COA | IPV6_PREFER_SRC_HOME)) {
	case IPV6_PREFER_SRC_COA:
		bits |= IPV6_PREFER_SRC_COA;
		break;
	case IPV6_PREFER_SRC_HOME:
	case 0:
		break;
	default:
		return -EINVAL;
	}
	// The CGA pair is only checked for contradiction; neither bit is stored.
	if ((val & (IPV6_PREFER_SRC_CGA | IPV6_PREFER_SRC_NONCGA)) == (IPV6_PREFER_SRC_CGA | IPV6_PREFER_SRC_NONCGA))
		return -EINVAL;
	// Replaces all three low bits at once, so a call giving only COA also drops a TMP set earlier.
	// Nothing is written until every check has passed.
	WRITE_ONCE(np->srcprefs, (u8)((READ_ONCE(np->srcprefs) & ~7u) | bits));
	return 0;
}

// Zero clears the choice without any lookup. A nonzero index must name an existing device that
// fits the one the socket is bound to.
int set_mcast_oif(struct sock *sk, int val)
{
	if (val) {
		struct net_device *dev = dev_get_by_index(sock_net(sk), val);
		if (!dev)
			return -ENODEV;
		// The lookup of the layer 3 master needs an RCU read section; the device reference alone
		// does not cover the master.
		rcu_read_lock();
		const int midx = l3mdev_master_ifindex_rcu(dev);
		rcu_read_unlock();
		dev_put(dev);
		// A socket bound to device 3 may choose 3 itself, or a device 5 whose layer 3 master is 3;
		// other devices are refused.
		if (sk->sk_bound_dev_if && sk->sk_bound_dev_if != val && midx != sk->sk_bound_dev_if)
			return -EINVAL;
	}
	WRITE_ONCE(inet6_sk(sk)->mcast_oif, val);
	return 0;
}

// The index comes in network byte order, so the bytes are read again here instead of using the
// caller's val. Index 3 arrives as the bytes 0, 0, 0, 3.
int set_ucast_oif(struct sock *sk, sockptr_t optval, unsigned int optlen)
{
	__be32 raw;

	if (optlen != sizeof(int))
		return -EINVAL;
	if (copy_from_sockptr(&raw, optval, sizeof(raw)))
		return -EFAULT;
	const int ifindex = (int)ntohl(raw);
	if (ifindex) {
		struct net_device *dev = dev_get_by_index(sock_net(sk), ifindex);
		if (!dev)
			return -EADDRNOTAVAIL;
		dev_put(dev);
		// A bound socket refuses every nonzero index, even that of its own device; only 0, which
		// clears the choice, gets through.
		if (sk->sk_bound_dev_if)
			return -EINVAL;
	}
	WRITE_ONCE(inet6_sk(sk)->ucast_oif, ifindex);
	return 0;
}

/* The options that take no lock. Returns 1 when optname is not one of
 * them. */
int set_unlocked(struct sock *sk, int optname, sockptr_t optval, unsigned int optlen, int val)
{
	struct ipv6_pinfo *np = inet6_sk(sk);
	const bool valbool = val != 0;
	// With fewer than four bytes the caller never filled val, which is then 0. Options that must
	// not mistake this for a real 0 test short_int first.
	const bool short_int = optlen < sizeof(int);

	switch (optname) {
	case IPV6_UNICAST_HOPS:
		if (short_int || val < -1 || val > 255)
			return -EINVAL;
		// -1 is kept as it is, which is why the field is signed and wider than a byte.
		WRITE_ONCE(np->hop_limit, (s16)val);
		return 0;
	case IPV6_MULTICAST_IF:
		if (sk->sk_type == SOCK_STREAM)
			return -ENOPROTOOPT;
		if (short_int)
			return -EINVAL;
		return set_mcast_oif(sk, val);
	case IPV6_MULTICAST_HOPS:
		if (sk->sk_type == SOCK_STREAM)
			return -ENOPROTOOPT;
		if (short_int || val < -1 || val > 255)
			return -EINVAL;
		// This field is a byte and cannot hold -1, so the default is stored as its value, 1.
		WRITE_ONCE(np->mcast_hops, (u8)(val == -1 ? 1 : val));
		return 0;
	case IPV6_MULTICAST_LOOP:
	case IPV6_RECVERR_RFC4884:
		if (short_int || val < 0 || val > 1)
			return -EINVAL;
		break;
	case IPV6_MTU_DISCOVER:
		if (short_int || val < IPV6_PMTUDISC_DONT || val > IPV6_PMTUDISC_OMIT)
			return -EINVAL;
		WRITE_ONCE(np->pmtudisc, (u8)val);
		return 0;
	case IPV6_MTU:
		if (short_int || (val && val < IPV6_MIN_MTU))
			return -EINVAL;
		// ip6_fragment reads this as an upper limit on fragment size, and it only ever lowers the
		// MTU there. 0 means no limit.
		WRITE_ONCE(np->frag_size, (u32)val);
		return 0;
	case IPV6_RECVERR:
		if (short_int)
			return -EINVAL;
		inet_assign_bit(INET_FLAGS_RECVERR6, sk, valbool);
		// Errors already queued are thrown away, so none turns up after the socket has stopped
		// asking for them.
		if (!valbool)
			skb_errqueue_purge(&sk->sk_error_queue);
		return 0;
	case IPV6_MULTICAST_ALL:
	case IPV6_ROUTER_ALERT_ISOLATE:
	case IPV6_FLOWINFO_SEND:
		if (short_int)
			return -EINVAL;
		break;
	// There is no length check, so a short value counts as 0 and clears the flag.
	case IPV6_DONTFRAG:
		break;
	case IPV6_AUTOFLOWLABEL:
		inet_assign_bit(INET_FLAGS_AUTOFLOWLABEL, sk, valbool);
		// Records that the socket made a choice, so an explicit 0 can be told from never having
		// set the option.
		inet_set_bit(INET_FLAGS_AUTOFLOWLABEL_SET, sk);
		return 0;
	case IPV6_ADDR_PREFERENCES:
		if (short_int)
			return -EINVAL;
		return set_srcprefs(np, val);
	case IPV6_MINHOPCOUNT:
		if (short_int || val < 0 || val > 255)
			return -EINVAL;
		// The key goes on before the limit is stored, so that code guarded by the key is active
		// once the limit is visible.
		if (val)
			static_branch_enable(&ip6_min_hopcount);
		WRITE_ONCE(np->min_hopcount, (u8)val);
		return 0;
	case IPV6_UNICAST_IF:
		return set_ucast_oif(sk, optval, optlen);
	default:
		return 1;
	}
	// Reached only by the cases that break out of the switch. flag_bit must know each of them.
	inet_assign_bit(flag_bit(optname), sk, valbool);
	return 0;
}

/* IPV6_ADDRFORM: a connected socket whose peer is an IPv4-mapped
 * address becomes the plain IPv4 socket it talks like. */
int set_addrform(struct sock *sk, unsigned int optlen, int val)
{
	struct net *net = sock_net(sk);
	struct ipv6_pinfo *np = inet6_sk(sk);

	if (optlen < sizeof(int) || val != PF_INET)
		return -EINVAL;
	if (sk->sk_type == SOCK_RAW)
		return -ENOPROTOOPT;
	if (sk->sk_protocol == IPPROTO_UDP || sk->sk_protocol == IPPROTO_UDPLITE) {
		// A datagram is still being assembled with IPv6 addressing, and the family cannot change
		// underneath it.
		if (udp_sk(sk)->pending == AF_INET6)
			return -EBUSY;
	} else if (sk->sk_protocol == IPPROTO_TCP) {
		// Something else has replaced the protocol operations, and overwriting them with tcp_prot
		// would cut it out.
		if (sk->sk_prot != &tcpv6_prot)
			return -EBUSY;
	} else {
		return -ENOPROTOOPT;
	}
	// Connected UDP sockets carry this state as well, so the one test serves both protocols.
	if (sk->sk_state != TCP_ESTABLISHED)
		return -ENOTCONN;
	if (ipv6_only_sock(sk) || !ipv6_addr_v4mapped((const struct in6_addr *)&sk->sk_v6_daddr))
		return -EADDRNOTAVAIL;

	// Memberships are dropped while the socket is still IPv6. This relies on the routing-netlink
	// lock that needs_rtnl asked for.
	__ipv6_sock_mc_close(sk);
	__ipv6_sock_ac_close(sk);

	struct proto *prot;
	if (sk->sk_protocol == IPPROTO_TCP)
		prot = &tcp_prot;
	else if (sk->sk_protocol == IPPROTO_UDPLITE)
		prot = &udplite_prot;
	else
		prot = &udp_prot;
	// The in-use counts are moved before sk_prot is overwritten, as the old protocol is read from
	// it.
	sock_prot_inuse_add(net, sk->sk_prot, -1);
	sock_prot_inuse_add(net, prot, 1);
	WRITE_ONCE(sk->sk_prot, prot);
	if (sk->sk_protocol == IPPROTO_TCP) {
		struct inet_connection_sock *icsk = inet_csk(sk);
		icsk->icsk_af_ops = &ipv4_specific;
		if (sk->sk_socket)
			WRITE_ONCE(sk->sk_socket->ops, &inet_stream_ops);
		// Once this is stored, a thread waiting in do_ipv6_setsockopt sees the new family after it
		// gets the lock and backs out.
		WRITE_ONCE(sk->sk_family, PF_INET);
		// Works out the segment size again from the known path MTU. It has to follow the switch of
		// icsk_af_ops, whose header sizes it uses.
		tcp_sync_mss(sk, icsk->icsk_pmtu_cookie);
	} else {
		if (sk->sk_socket)
			WRITE_ONCE(sk->sk_socket->ops, &inet_dgram_ops);
		WRITE_ONCE(sk->sk_family, PF_INET);
	}
	// These bits ask for IPv6 control messages, which an IPv4 socket does not deliver.
	WRITE_ONCE(np->rxopt.all, 0);
	inet6_cleanup_sock(sk);
	return 0;
}

/* IPV6_2292PKTOPTIONS: sticky options given as control messages. */
int set_pktoptions(struct sock *sk, sockptr_t optval, unsigned int optlen)
{
	// With optlen 0 this stays null, and installing null removes the whole sticky set.
	struct ipv6_txoptions *opt = nullptr;

	if (optlen > MAX_PKTOPTIONS)
		return -EINVAL;
	if (optlen) {
		// One allocation holds the struct and, right behind it, the caller's control messages.
		// tot_len covers both, so a later opt_release returns the full charge.
		const int size = (int)(sizeof(*opt) + optlen);
		opt = (struct ipv6_txoptions *)sock_kmalloc(sk, size, GFP_KERNEL);
		if (!opt)
			return -ENOBUFS;
		memset(opt, 0, sizeof(*opt));
		refcount_set(&opt->refcnt, 1);
		opt->tot_len = size;
		int err = -EFAULT;
		if (!copy_from_sockptr(opt + 1, optval, optlen)) {
			struct msghdr msg = {};
			struct flowi6 fl6 = {};
			struct ipcm6_cookie ipc6 = {};

			msg.msg_controllen = optlen;
			msg.msg_control = (void *)(opt + 1);
			fl6.flowi6_oif = sk->sk_bound_dev_if;
			fl6.flowi6_mark = sk->sk_mark;
			ipc6.opt = opt;
			sockcm_init(&ipc6.sockc, sk);
			// Parses the copied bytes as if they came with a send, filling opt through ipc6. The
			// flow and the cookie are scratch and are dropped afterwards.
			err = ip6_datagram_send_ctl(sock_net(sk), sk, &msg, &fl6, &ipc6);
		}
		if (err) {
			// No reader has seen this set yet, so it is freed at once, without the grace period
			// opt_release allows for.
			sock_kfree_s(sk, opt, opt->tot_len);
			return err;
		}
	}
	opt_release(sk, ipv6_update_options(sk, opt));
	return 0;
}

/* Options 54, 55, 57 and 59: one extension header of the socket's sticky
 * set, replaced or (with no bytes) removed. */
int set_sticky_hdr(struct sock *sk, int optname, sockptr_t optval, unsigned int optlen)
{
	struct ipv6_pinfo *np = inet6_sk(sk);
	struct ipv6_opt_hdr *hdr = nullptr;

	if ((int)optlen > 0) {
		// Allowed lengths are the multiples of 8 from 8 to 2040.
		if (sockptr_is_null(optval) || optlen < 2 || (optlen & 7) || optlen > MAX_STICKY_HDR)
			return -EINVAL;
		hdr = (struct ipv6_opt_hdr *)kmalloc(optlen, GFP_KERNEL);
		if (!hdr)
			return -ENOMEM;
		if (copy_from_sockptr(hdr, optval, optlen)) {
			kfree(hdr);
			return -EFAULT;
		}
		// The header's own length byte must not claim more than was copied. A length byte of 1
		// means 16 bytes, so it is refused when optlen is 8.
		if ((unsigned int)ipv6_optlen(hdr) > optlen) {
			kfree(hdr);
			return -EINVAL;
		}
	}

	// The socket lock is held by do_ipv6_setsockopt, so the pointer is read without an RCU read
	// section.
	struct ipv6_txoptions *opt = rcu_dereference_protected(np->opt, 1);
	// Builds a new set from the old one with this header exchanged. The old set stays installed
	// until ipv6_update_options, so any failure before that changes nothing.
	opt = ipv6_renew_options(sk, opt, optname, hdr);
	kfree(hdr);
	if (IS_ERR(opt))
		return (int)PTR_ERR(opt);

	// A null opt is not an error: it means no options are left, so there is no routing header to
	// check.
	if (optname == IPV6_RTHDR && opt && opt->srcrt) {
		const struct ipv6_rt_hdr *rth = opt->srcrt;
		/* Only a home-address header with its one segment; this host
		 * has no segment routing to vouch for a type 4 one. */
		if (rth->type != IPV6_SRCRT_TYPE_2 || rth->hdrlen != 2 || rth->segments_left != 1) {
			// Only the new, uninstalled set is released here; the socket keeps its previous one.
			opt_release(sk, opt);
			return -EINVAL;
		}
	}
	opt_release(sk, ipv6_update_options(sk, opt));
	return 0;
}

/* IPV6_PKTINFO as a socket option: the source and device every send
 * starts from. */
int set_sticky_pktinfo(struct sock *sk, sockptr_t optval, unsigned int optlen)
{
	struct in6_pktinfo pkt;

	if (optlen < sizeof(pkt) || sockptr_is_null(optval))
		return -EINVAL;
	if (copy_from_sockptr(&pkt, optval, sizeof(pkt)))
		return -EFAULT;
	// The index must be the bound device or one whose layer 3 master is the bound device, the same
	// rule as in set_mcast_oif.
	if (sk->sk_bound_dev_if && pkt.ipi6_ifindex != sk->sk_bound_dev_if &&
	    l3mdev_master_ifindex_by_index(sock_net(sk), pkt.ipi6_ifindex) != sk->sk_bound_dev_if)
		return -EINVAL;
	struct ipv6_pinfo *np = inet6_sk(sk);
	np->sticky_pktinfo.ipi6_ifindex = pkt.ipi6_ifindex;
	np->sticky_pktinfo.ipi6_addr = pkt.ipi6_addr;
	return 0;
}

int set_membership(struct sock *sk, int optname, sockptr_t optval, unsigned int optlen)
{
	struct ipv6_mreq mreq;

	if (optlen < sizeof(mreq))
		return -EINVAL;
	// Connection-oriented sockets cannot join or leave multicast groups; the anycast options are
	// not held to this.
	if ((optname == IPV6_ADD_MEMBERSHIP || optname == IPV6_DROP_MEMBERSHIP) &&
	    inet_test_bit(INET_FLAGS_IS_ICSK, sk))
		return -EPROTO;
	if (copy_from_sockptr(&mreq, optval, sizeof(mreq)))
		return -EFAULT;
	switch (optname) {
	case IPV6_ADD_MEMBERSHIP:
		return ipv6_sock_mc_join(sk, mreq.ipv6mr_ifindex, &mreq.ipv6mr_multiaddr);
	case IPV6_DROP_MEMBERSHIP:
		return ipv6_sock_mc_drop(sk, mreq.ipv6mr_ifindex, &mreq.ipv6mr_multiaddr);
	case IPV6_JOIN_ANYCAST:
		return ipv6_sock_ac_join(sk, mreq.ipv6mr_ifindex, &mreq.ipv6mr_multiaddr);
	}
	return ipv6_sock_ac_drop(sk, mreq.ipv6mr_ifindex, &mreq.ipv6mr_multiaddr);
}

/* The options taken under the socket lock (and, for some, the
 * routing-netlink lock before it). */
int set_locked(struct sock *sk, int optname, sockptr_t optval, unsigned int optlen, int val)
{
	struct ipv6_pinfo *np = inet6_sk(sk);
	struct net *net = sock_net(sk);
	const bool valbool = val != 0;
	const bool short_int = optlen < sizeof(int);

	// A nonzero mask means the option is one bit of rxopt, so all of these are handled here ahead
	// of the switch.
	const u16 mask = rxopt_mask(optname);
	if (mask) {
		if (short_int && optname != IPV6_RECVFRAGSIZE)
			return -EINVAL;
		const u16 all = READ_ONCE(np->rxopt.all);
		// The whole word is rewritten to change one bit. The socket lock keeps two such updates
		// from losing each other's bit.
		WRITE_ONCE(np->rxopt.all, (u16)(valbool ? all | mask : all & ~mask));
		return 0;
	}

	int err;
	switch (optname) {
	case IPV6_ADDRFORM:
		return set_addrform(sk, optlen, val);
	case IPV6_2292PKTOPTIONS:
		return set_pktoptions(sk, optval, optlen);
	case IPV6_ADD_MEMBERSHIP:
	case IPV6_DROP_MEMBERSHIP:
	case IPV6_JOIN_ANYCAST:
	case IPV6_LEAVE_ANYCAST:
		return set_membership(sk, optname, optval, optlen);
	case IPV6_ROUTER_ALERT:
		if (short_int)
			return -EINVAL;
		err = ip6_ra_control(sk, val);
		if (!err)
			inet_assign_bit(INET_FLAGS_RTALERT, sk, valbool);
		return err;
	case IPV6_V6ONLY:
		// inet_num is nonzero once the socket has a port, and by then the choice can no longer be
		// changed.
		if (short_int || inet_sk(sk)->inet_num)
			return -EINVAL;
		sk->sk_ipv6only = valbool;
		return 0;
	case IPV6_FLOWLABEL_MGR:
		return ipv6_flowlabel_opt(sk, optval, (int)optlen);
	case IPV6_IPSEC_POLICY:
	case IPV6_XFRM_POLICY:
		if (!sockopt_ns_capable(net->user_ns, CAP_NET_ADMIN))
			return -EPERM;
		return xfrm_user_policy(sk, optname, optval, (int)optlen);
	case IPV6_PKTINFO:
		return set_sticky_pktinfo(sk, optval, optlen);
	case IPV6_HOPOPTS:
	case IPV6_RTHDRDSTOPTS:
	case IPV6_DSTOPTS:
		if (!sockopt_ns_capable(net->user_ns, CAP_NET_RAW))
			return -EPERM;
		return set_sticky_hdr(sk, optname, optval, optlen);
	// Needs no capability, unlike the three headers above, but set_sticky_hdr accepts only one
	// narrow form of it.
	case IPV6_RTHDR:
		return set_sticky_hdr(sk, optname, optval, optlen);
	case IPV6_TCLASS:
		if (short_int || val < -1 || val > 255)
			return -EINVAL;
		if (val == -1)
			val = 0;
		/* The connection's congestion bits are its own. */
		if (sk->sk_type == SOCK_STREAM)
			val = (val & ~INET_ECN_MASK) | (np->tclass & INET_ECN_MASK);
		// The cached route was looked up with the old class, so a real change drops it; setting
		// the same value again keeps it.
		if (np->tclass != (u8)val) {
			WRITE_ONCE(np->tclass, (u8)val);
			sk_dst_reset(sk);
		}
		return 0;
	case IPV6_TRANSPARENT:
		// Either capability is enough, and turning the option off needs none.
		if (valbool && !sockopt_ns_capable(net->user_ns, CAP_NET_RAW) &&
		    !sockopt_ns_capable(net->user_ns, CAP_NET_ADMIN))
			return -EPERM;
		if (short_int)
			return -EINVAL;
		inet_assign_bit(INET_FLAGS_TRANSPARENT, sk, valbool);
		return 0;
	case IPV6_FREEBIND:
		if (short_int)
			return -EINVAL;
		inet_assign_bit(INET_FLAGS_FREEBIND, sk, valbool);
		return 0;
	}
	if (optname >= MCAST_JOIN_GROUP && optname <= MCAST_MSFILTER)
		return mcast_setsockopt(sk, optname, optval, optlen);
	return -ENOPROTOOPT;
}

} // namespace

extern "C" {

bool ipv6_mod_enabled(void) { return disable_ipv6_mod == 0; }

// A sel of 0 or more registers the socket for that value; a negative one removes its entry. A
// socket can have only one entry, so changing the value means removing it first.
int ip6_ra_control(struct sock *sk, int sel)
{
	struct ip6_ra_chain *ra, *new_ra = nullptr, **rap;

	if (sk->sk_type != SOCK_RAW || inet_sk(sk)->inet_num != IPPROTO_RAW)
		return -ENOPROTOOPT;
	if (sel >= 0) {
		// Allocated before the lock is taken, since GFP_KERNEL may sleep and the lock may not be
		// held across that.
		new_ra = (struct ip6_ra_chain *)kzalloc(sizeof(*new_ra), GFP_KERNEL);
		if (!new_ra)
			return -ENOMEM;
	}

	write_lock_bh(&ip6_ra_lock);
	// rap points at the link itself, so removing the first entry and appending to an empty list
	// need no special case. When the loop runs out, it is the tail link.
	for (rap = &ip6_ra_chain; (ra = *rap) != nullptr; rap = &ra->next) {
		if (ra->sk != sk)
			continue;
		if (sel >= 0) {
			write_unlock_bh(&ip6_ra_lock);
			kfree(new_ra);
			return -EADDRINUSE;
		}
		*rap = ra->next;
		write_unlock_bh(&ip6_ra_lock);
		sock_put(sk);
		kfree(ra);
		return 0;
	}
	// A negative sel found no entry to remove.
	if (!new_ra) {
		write_unlock_bh(&ip6_ra_lock);
		return -ENOBUFS;
	}
	new_ra->sk = sk;
	new_ra->sel = sel;
	*rap = new_ra;
	// Taken before the lock is dropped, so nobody can remove the entry and put a reference it does
	// not yet have.
	sock_hold(sk);
	write_unlock_bh(&ip6_ra_lock);
	return 0;
}

int do_ipv6_setsockopt(struct sock *sk, int level, int optname, sockptr_t optval, unsigned int optlen)
{
	int val = 0;

	(void)level;
	if (!sockptr_is_null(optval) && optlen >= sizeof(int) && copy_from_sockptr(&val, optval, sizeof(val)))
		return -EFAULT;
	if (is_mroute_opt(optname))
		return -ENOPROTOOPT;

	int err = set_unlocked(sk, optname, optval, optlen, val);
	// 0 and negative codes are final answers; only 1 goes on to the locked options.
	if (err <= 0)
		return err;

	// Kept in a variable so that the unlock matches the lock. The two locks are released in the
	// reverse order.
	const bool rtnl = needs_rtnl(optname);
	if (rtnl)
		rtnl_lock();
	sockopt_lock_sock(sk);
	/* IPV6_ADDRFORM on another thread may have made it an IPv4 socket
	 * while this one waited for the lock. */
	if (sk->sk_family != AF_INET6)
		err = -ENOPROTOOPT;
	else
		err = set_locked(sk, optname, optval, optlen, val);
	sockopt_release_sock(sk);
	if (rtnl)
		rtnl_unlock();
	return err;
}

int ipv6_setsockopt(struct sock *sk, int level, int optname, sockptr_t optval, unsigned int optlen)
{
	if (level == SOL_IP_LEVEL && sk->sk_type != SOCK_RAW)
		return ip_setsockopt(sk, level, optname, optval, optlen);
	if (level != IPPROTO_IPV6)
		return -ENOPROTOOPT;
	int err = do_ipv6_setsockopt(sk, level, optname, optval, optlen);
	// An option unknown here may belong to a netfilter module. The two policy options are left
	// out, so their own error reaches the caller.
	if (err == -ENOPROTOOPT && optname != IPV6_IPSEC_POLICY && optname != IPV6_XFRM_POLICY)
		err = nf_setsockopt(sk, PF_INET6, optname, optval, optlen);
	return err;
}

int ipv6_getsockopt(struct sock *sk, int level, int optname, char __user *optval, int __user *optlen)
{
	if (level == SOL_IP_LEVEL && sk->sk_type != SOCK_RAW)
		return ip_getsockopt(sk, level, optname, optval, optlen);
	if (level != IPPROTO_IPV6)
		return -ENOPROTOOPT;
	int err = do_ipv6_getsockopt(sk, level, optname, USER_SOCKPTR(optval), USER_SOCKPTR(optlen));
	if (err == -ENOPROTOOPT && optname != IPV6_2292PKTOPTIONS) {
		int len;

		// nf_getsockopt works on a kernel copy of the length, which is written back to the user
		// only on success.
		if (get_user(len, optlen))
			return -EFAULT;
		err = nf_getsockopt(sk, PF_INET6, optname, optval, &len);
		if (err >= 0)
			err = put_user(len, optlen) ? -EFAULT : 0;
	}
	return err;
}

int compat_rawv6_ioctl(struct sock *sk, unsigned int cmd, unsigned long arg)
{
	(void)sk;
	(void)cmd;
	(void)arg;
	/* The queue sizes (SIOCOUTQ, SIOCINQ) are the native ioctl's, and
	 * every other command would be multicast routing's, which this host
	 * does not do: the caller falls back to the native path. */
	return -ENOIOCTLCMD;
}

} // extern "C"
