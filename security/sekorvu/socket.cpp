// The type-enforcement module's socket hooks: each socket's class and SID,
// the permission each socket call needs, the port and node checks of bind
// and connect, the Unix-domain checks, and the peer labels user space can
// read back.
//
// A socket's record is written when it is created, paired, accepted or
// connected, with the socket locked or not yet visible to others; the
// checks only read it. The socket inode's label mirrors the socket's for
// the file-level checks and is written under the inode label's spinlock.
#include <korvu/cred.h>
#include <korvu/errno.h>
#include <korvu/flow.h>
#include <korvu/hvk_audit.h>
#include <korvu/hvk_hooks.h>
#include <korvu/in.h>
#include <korvu/inet_sock.h>
#include <korvu/net.h>
#include <korvu/net_namespace.h>
#include <korvu/request_sock.h>
#include <korvu/seqlock.h>
#include <korvu/skbuff.h>
#include <korvu/slab.h>
#include <korvu/sock.h>
#include <korvu/sockptr.h>
#include <korvu/zaridave.h>
#include <uapi/korvu/if_ether.h>
#include <uapi/korvu/in6.h>
#include <uapi/korvu/socket.h>

#include "include/avc.h"
#include "include/netcache.h"
#include "include/netlabel.h"
#include "include/netlink.h"
#include "include/objsec.h"
#include "include/security.h"
#include "include/xfrm.h"

// Answers each socket call or arriving packet with an access decision between two SIDs. Creation
// picks a class from family, type and protocol and a SID from the task, and stores both on the
// socket and its inode. Calls made by a task check that task against the socket, while port, node,
// packet and Unix-domain checks use the socket or the remote peer as the source. A connection
// request carries its own SID and its peer's until the new socket takes them over, and the peer
// query hands that label back. Policy capabilities and reference counters decide which packet
// checks run at all.
#define SEK_IPPROTO_MPTCP 262
#define SEK_SOCK_DCCP 6
#define SEKINITSID_ANY_SOCKET 8

/* Packet-marking rules that hold one of the module's SIDs. */
static atomic_t sekorvu_secmark_refcount = ATOMIC_INIT(0);

namespace {

// Read afresh on each call, so the class given to a new socket follows the policy state at that
// moment, while existing sockets keep the class stored in their record.
bool extsockclass(void)
{
	return sekorvu_state.policycap[POLICYDB_CAP_EXTSOCKCLASS];
}

/* The families that have a class of their own once the policy asks for
 * them, in the order of their classes. */
constexpr struct {
	// Raw family number. The table is scanned only after the switch in
	// socket_type_to_security_class has found no case, so an entry for a family handled there
	// would have no effect.
	int family;
	u16 sclass;
} ext_family_classes[] = {
	{3, SECCLASS_AX25_SOCKET},	    {4, SECCLASS_IPX_SOCKET},	     {6, SECCLASS_NETROM_SOCKET},
	{8, SECCLASS_ATMPVC_SOCKET},	    {9, SECCLASS_X25_SOCKET},	     {11, SECCLASS_ROSE_SOCKET},
	{12, SECCLASS_DECNET_SOCKET},	    {20, SECCLASS_ATMSVC_SOCKET},    {21, SECCLASS_RDS_SOCKET},
	{23, SECCLASS_IRDA_SOCKET},	    {24, SECCLASS_PPPOX_SOCKET},     {26, SECCLASS_LLC_SOCKET},
	{29, SECCLASS_CAN_SOCKET},	    {30, SECCLASS_TIPC_SOCKET},	     {31, SECCLASS_BLUETOOTH_SOCKET},
	{32, SECCLASS_IUCV_SOCKET},	    {33, SECCLASS_RXRPC_SOCKET},     {34, SECCLASS_ISDN_SOCKET},
	{35, SECCLASS_PHONET_SOCKET},	    {36, SECCLASS_IEEE802154_SOCKET}, {37, SECCLASS_CAIF_SOCKET},
	{38, SECCLASS_ALG_SOCKET},	    {39, SECCLASS_NFC_SOCKET},	     {40, SECCLASS_VSOCK_SOCKET},
	{41, SECCLASS_KCM_SOCKET},	    {42, SECCLASS_QIPCRTR_SOCKET},   {43, SECCLASS_SMC_SOCKET},
	{44, SECCLASS_XDP_SOCKET},	    {45, SECCLASS_MCTP_SOCKET},
};

/* Netlink protocols with a class of their own; the rest are netlink_socket. */
constexpr u16 netlink_classes[] = {
	SECCLASS_NETLINK_ROUTE_SOCKET,
	0,
	0,
	0,
	SECCLASS_NETLINK_TCPDIAG_SOCKET,
	SECCLASS_NETLINK_NFLOG_SOCKET,
	SECCLASS_NETLINK_XFRM_SOCKET,
	SECCLASS_NETLINK_SEKORVU_SOCKET,
	SECCLASS_NETLINK_ISCSI_SOCKET,
	SECCLASS_NETLINK_AUDIT_SOCKET,
	SECCLASS_NETLINK_FIB_LOOKUP_SOCKET,
	SECCLASS_NETLINK_CONNECTOR_SOCKET,
	SECCLASS_NETLINK_NETFILTER_SOCKET,
	0,
	SECCLASS_NETLINK_DNRT_SOCKET,
	SECCLASS_NETLINK_KOBJECT_UEVENT_SOCKET,
	SECCLASS_NETLINK_GENERIC_SOCKET,
	0,
	SECCLASS_NETLINK_SCSITRANSPORT_SOCKET,
	0,
	SECCLASS_NETLINK_RDMA_SOCKET,
	SECCLASS_NETLINK_CRYPTO_SOCKET,
};

bool is_inet(int family)
{
	return family == AF_INET || family == AF_INET6;
}

} // namespace

// Pure mapping without side effects apart from reading the policy capability.
// sekorvu_socket_create and sekorvu_socket_post_create both call it with the same kind of
// arguments and rely on getting the same class, so that the class checked is the class stored.
extern "C" u16 socket_type_to_security_class(int family, int type, int protocol)
{
	switch (family) {
	case AF_UNIX:
		if (type == SOCK_STREAM || type == SOCK_SEQPACKET)
			return SECCLASS_UNIX_STREAM_SOCKET;
		// Raw Unix sockets share the datagram class; a type outside these four falls back to the
		// generic class.
		if (type == SOCK_DGRAM || type == SOCK_RAW)
			return SECCLASS_UNIX_DGRAM_SOCKET;
		return SECCLASS_SOCKET;
	case AF_INET:
	case AF_INET6:
		if (type == SOCK_STREAM || type == SOCK_SEQPACKET) {
			// Protocol 0 asks for the default of the type, which is TCP for a stream socket, so it
			// must land in the same class as an explicit IPPROTO_TCP.
			if (protocol == 0 || protocol == IPPROTO_TCP || protocol == SEK_IPPROTO_MPTCP)
				return SECCLASS_TCP_SOCKET;
			// Without the capability an SCTP socket is classed as raw IP, as a policy that has not
			// asked for the extra classes expects. The SCTP handling elsewhere keys on this class
			// and so stays off too.
			if (extsockclass() && protocol == IPPROTO_SCTP)
				return SECCLASS_SCTP_SOCKET;
			return SECCLASS_RAWIP_SOCKET;
		}
		if (type == SOCK_DGRAM) {
			if (protocol == 0 || protocol == IPPROTO_UDP)
				return SECCLASS_UDP_SOCKET;
			// ICMP datagram sockets follow the same rule: their own class with the capability, raw
			// IP without it.
			if (extsockclass() && (protocol == IPPROTO_ICMP || protocol == IPPROTO_ICMPV6))
				return SECCLASS_ICMP_SOCKET;
			return SECCLASS_RAWIP_SOCKET;
		}
		if (type == SEK_SOCK_DCCP)
			return SECCLASS_DCCP_SOCKET;
		return SECCLASS_RAWIP_SOCKET;
	case AF_NETLINK:
		// Rejects negative and too large protocols before indexing; a 0 entry marks a protocol
		// without its own class. Protocol 9 gives the audit class, while protocols 1 and 40 both
		// end at the generic netlink class.
		if (protocol >= 0 && protocol < (int)ARRAY_SIZE(netlink_classes) && netlink_classes[protocol])
			return netlink_classes[protocol];
		return SECCLASS_NETLINK_SOCKET;
	case AF_PACKET:
		return SECCLASS_PACKET_SOCKET;
	case AF_KEY:
		return SECCLASS_KEY_SOCKET;
	case AF_APPLETALK:
		return SECCLASS_APPLETALK_SOCKET;
	}
	// Families in the switch above have their class whatever the capability says; only the ones in
	// the table depend on it.
	if (extsockclass())
		for (const auto &f : ext_family_classes)
			if (f.family == family)
				return f.sclass;
	return SECCLASS_SOCKET;
}

namespace {

/* The SID a new socket of this class gets from the creating task. */
int socket_sockcreate_sid(const struct task_security_struct *tsec, u16 secclass, u32 *socksid)
{
	// A SID the task has set for its new sockets wins over the policy's transition rules.
	// Otherwise the task's SID serves as both source and target, and the class selects the rule.
	if (tsec->sockcreate_sid > SECSID_NULL) {
		*socksid = tsec->sockcreate_sid;
		return 0;
	}
	return security_transition_sid(tsec->sid, tsec->sid, secclass, nullptr, socksid);
}

// Fills caller-owned storage. The audit record keeps a pointer to net, so both must outlive the
// check, and a caller may still add ports, addresses and family to net afterwards and have them
// reported.
void net_audit(struct common_audit_data *ad, struct hvk_network_audit *net, const struct sock *sk)
{
	*net = {};
	ad->type = HVK_AUDIT_DATA_NET;
	ad->u.net = net;
	net->sk = sk;
}

} // namespace

int sock_has_perm(struct sock *sk, u32 perms)
{
	// The source of the check is the current task rather than the socket's creator, so a
	// descriptor handed to another task is judged by the task that uses it.
	struct sk_security_struct *sksec = sekorvu_sock(sk);

	/* Kernel sockets pass; so do sockets of the initial context unless
	 * the policy gives user space that context too. */
	if (sksec->sid == SECINITSID_KERNEL ||
	    (sksec->sid == SECINITSID_INIT && !sekorvu_state.policycap[POLICYDB_CAP_USERSPACE_INITIAL_CONTEXT]))
		return 0;
	// Built after the early return, so exempt sockets do not pay for clearing the audit data.
	struct common_audit_data ad;
	struct hvk_network_audit net;
	net_audit(&ad, &net, sk);
	return avc_has_perm(current_sid(), sksec->sid, sksec->sclass, perms, &ad);
}

namespace {

// Runs before there is a socket, so it works out the SID the socket would get, checks create
// against that, and passes no audit data. Nothing is kept; sekorvu_socket_post_create works out
// class and SID again.
int sekorvu_socket_create(int family, int type, int protocol, int kern)
{
	// Sockets the kernel makes for itself are not charged to whichever task happens to be running.
	if (kern)
		return 0;
	const struct task_security_struct *tsec = sekorvu_cred(current_cred());
	u16 secclass = socket_type_to_security_class(family, type, protocol);
	u32 newsid;
	int err = socket_sockcreate_sid(tsec, secclass, &newsid);
	if (err)
		return err;
	return avc_has_perm(tsec->sid, newsid, secclass, SOCKET__CREATE, nullptr);
}

// Labels the new inode and, when present, the protocol socket with the same class and SID. An
// error from the SID lookup leaves both untouched; an error from the labelled-networking step
// comes after the labels are written.
int sekorvu_socket_post_create(struct socket *sock, int family, int type, int protocol, int kern)
{
	const struct task_security_struct *tsec = sekorvu_cred(current_cred());
	struct inode_security_struct *isec = sekorvu_inode(SOCK_INODE(sock));
	u16 sclass = socket_type_to_security_class(family, type, protocol);
	// Kernel sockets keep this SID, which is what later lets sock_has_perm pass them without a
	// check.
	u32 sid = SECINITSID_KERNEL;
	int err = 0;

	if (!kern) {
		err = socket_sockcreate_sid(tsec, sclass, &sid);
		if (err)
			return err;
	}
	isec->sclass = sclass;
	isec->sid = sid;
	isec->initialized = LABEL_INITIALIZED;
	// The socket may have no protocol part yet; then only the inode is labelled.
	if (sock->sk) {
		struct sk_security_struct *sksec = sekorvu_sock(sock->sk);
		sksec->sclass = sclass;
		sksec->sid = sid;
		// Starts the association state at unset, so that a reused or fresh record does not look as
		// if it already had an association.
		if (sclass == SECCLASS_SCTP_SOCKET)
			sksec->sctp_assoc_state = SCTP_ASSOC_UNSET;
		err = sekorvu_netlbl_socket_post_create(sock->sk, family);
	}
	return err;
}

// Each end's peer is the other end's own SID, so both records must already have their SIDs when
// this runs. No permission is checked here.
int sekorvu_socket_socketpair(struct socket *socka, struct socket *sockb)
{
	struct sk_security_struct *sksec_a = sekorvu_sock(socka->sk);
	struct sk_security_struct *sksec_b = sekorvu_sock(sockb->sk);

	sksec_a->peer_sid = sksec_b->sid;
	sksec_b->peer_sid = sksec_a->sid;
	return 0;
}

/* A port below the unprivileged start or the automatic range, or above
 * the range, is one the policy labels for binding. */
bool port_needs_name_bind(struct net *net, u16 snum)
{
	int low, high;
	unsigned int seq;
	// The two bounds are read under the sequence lock and read again if a writer changed them
	// meanwhile; otherwise an old low could be paired with a new high.
	do {
		seq = read_seqbegin(&net->ipv4.ip_local_ports.lock);
		low = net->ipv4.ip_local_ports.range[0];
		high = net->ipv4.ip_local_ports.range[1];
	} while (read_seqretry(&net->ipv4.ip_local_ports.lock, seq));
	// The larger of the two lower limits counts. With a range of 32768 to 60999 and an
	// unprivileged start of 1024 the floor is 32768: ports 8080 and 61000 need the check, port
	// 40000 does not. If the range began at 500, the floor would be 1024 and port 800 would still
	// need it.
	int floor = low > net->ipv4.sysctl_ip_prot_sock ? low : net->ipv4.sysctl_ip_prot_sock;
	return snum < floor || snum > high;
}

int address_family_error(const struct sk_security_struct *sksec)
{
	// SCTP reports a wrong address family as an invalid argument, the other classes as an
	// unsupported family; bind and connect share this choice.
	return sksec->sclass == SECCLASS_SCTP_SOCKET ? -EINVAL : -EAFNOSUPPORT;
}

} // namespace

// Three checks in turn: the task may bind the socket, the socket may take the port, and the socket
// may use the local address. The last two have the socket's SID as the source, and the first
// failure ends the call.
extern "C" int __sekorvu_socket_bind(struct sock *sk, struct sockaddr *address, int addrlen)
{
	struct sk_security_struct *sksec = sekorvu_sock(sk);
	u16 family = sk->sk_family;
	int err = sock_has_perm(sk, SOCKET__BIND);
	if (err)
		return err;
	if (!is_inet(family))
		return 0;
	// The family field itself must lie within the given length before it is read; the full size is
	// checked per family below.
	if (addrlen < (int)sizeof(address->sa_family))
		return -EINVAL;

	// Taken from the address, not the socket, because the two can differ: an IPv6 socket given an
	// AF_INET address is checked as IPv4 from here on.
	u16 family_sa = address->sa_family;
	u16 snum;
	const void *addrp;
	struct common_audit_data ad;
	struct hvk_network_audit net;
	net_audit(&ad, &net, sk);

	switch (family_sa) {
	case AF_UNSPEC:
	case AF_INET: {
		// AF_UNSPEC is read through the IPv4 layout, so it needs that length as well.
		if (addrlen < (int)sizeof(struct sockaddr_in))
			return -EINVAL;
		auto *addr4 = reinterpret_cast<struct sockaddr_in *>(address);
		if (family_sa == AF_UNSPEC) {
			if (family == AF_INET6) {
				/* An IPv6 socket takes no IPv4 wildcard. */
				if (addrlen < (int)sizeof(struct sockaddr_in6))
					return -EINVAL;
				return address_family_error(sksec);
			}
			/* Only the any address stands for IPv4 without saying so. */
			if (addr4->sin_addr.s_addr != htonl(INADDR_ANY))
				return address_family_error(sksec);
			// From here the address counts as plain IPv4, so that the audit data and the node
			// lookup see a family they can use.
			family_sa = AF_INET;
		}
		snum = ntohs(addr4->sin_port);
		// Points into the caller's address, which must therefore stay in place until the node
		// lookup below.
		addrp = &addr4->sin_addr.s_addr;
		// The audit data keeps the port in network byte order, whereas snum was converted to host
		// order for the range comparison and the port lookup.
		net.sport = addr4->sin_port;
		net.fam.v4.saddr = addr4->sin_addr.s_addr;
		break;
	}
	case AF_INET6: {
		if (addrlen < (int)sizeof(struct sockaddr_in6))
			return -EINVAL;
		auto *addr6 = reinterpret_cast<struct sockaddr_in6 *>(address);
		snum = ntohs(addr6->sin6_port);
		addrp = &addr6->sin6_addr;
		net.sport = addr6->sin6_port;
		net.fam.v6.saddr = addr6->sin6_addr;
		break;
	}
	default:
		return address_family_error(sksec);
	}
	net.family = family_sa;

	// Port 0 asks for an automatic port, so there is no chosen port to check. Ports inside the
	// automatic range skip the check as well, since a program may be given one of them without
	// asking.
	if (snum && port_needs_name_bind(sock_net(sk), snum)) {
		u32 sid;
		err = sek_netport_sid(sk->sk_protocol, snum, &sid);
		if (err)
			return err;
		err = avc_has_perm(sksec->sid, sid, sksec->sclass, SOCKET__NAME_BIND, &ad);
		if (err)
			return err;
	}

	/* Every class of an IPv4 or IPv6 socket has node_bind at one bit. */
	u32 sid;
	// Done for each IPv4 or IPv6 bind that gets this far, also when the port needed no check,
	// since the address matters independently of the port.
	err = sek_netnode_sid(addrp, family_sa, &sid);
	if (err)
		return err;
	return avc_has_perm(sksec->sid, sid, sksec->sclass, TCP_SOCKET__NODE_BIND, &ad);
}

// Holds the permission checks alone, without the labelled-networking step, so that connect and a
// fast-open send can share them. Each caller does that step itself once this returns 0.
extern "C" int sekorvu_socket_connect_helper(struct socket *sock, struct sockaddr *address, int addrlen)
{
	struct sock *sk = sock->sk;
	struct sk_security_struct *sksec = sekorvu_sock(sk);
	int err = sock_has_perm(sk, SOCKET__CONNECT);
	if (err)
		return err;
	if (addrlen < (int)sizeof(address->sa_family))
		return -EINVAL;
	/* A disconnect names no peer. */
	if (address->sa_family == AF_UNSPEC)
		return 0;
	// Only these classes have the port check on connect; others, such as UDP, are done after the
	// task's connect permission.
	if (sksec->sclass != SECCLASS_TCP_SOCKET && sksec->sclass != SECCLASS_DCCP_SOCKET &&
	    sksec->sclass != SECCLASS_SCTP_SOCKET)
		return 0;

	__be16 port;
	switch (address->sa_family) {
	// The family comes from the address, and each case makes sure the whole structure is there
	// before the port is read.
	case AF_INET:
		if (addrlen < (int)sizeof(struct sockaddr_in))
			return -EINVAL;
		port = reinterpret_cast<struct sockaddr_in *>(address)->sin_port;
		break;
	case AF_INET6:
		if (addrlen < (int)sizeof(struct sockaddr_in6))
			return -EINVAL;
		port = reinterpret_cast<struct sockaddr_in6 *>(address)->sin6_port;
		break;
	default:
		return address_family_error(sksec);
	}

	u32 sid;
	// Every port is looked up here, with no exemption for the automatic range as in bind, because
	// the remote port names the service being reached.
	err = sek_netport_sid(sk->sk_protocol, ntohs(port), &sid);
	if (err)
		return err;
	struct common_audit_data ad;
	struct hvk_network_audit net;
	net_audit(&ad, &net, sk);
	// Kept in network byte order for the audit data, while the lookup above used the host order.
	net.dport = port;
	net.family = address->sa_family;
	// The TCP constant is used for all three classes let through above, which works only while the
	// name_connect bit is the same in each.
	return avc_has_perm(sksec->sid, sid, sksec->sclass, TCP_SOCKET__NAME_CONNECT, &ad);
}

namespace {

int sekorvu_socket_bind(struct socket *sock, struct sockaddr *address, int addrlen)
{
	return __sekorvu_socket_bind(sock->sk, address, addrlen);
}

// Permission comes first, so a refused connect never reaches the labelled-networking setup.
int sekorvu_socket_connect(struct socket *sock, struct sockaddr *address, int addrlen)
{
	int err = sekorvu_socket_connect_helper(sock, address, addrlen);
	if (err)
		return err;
	return sekorvu_netlbl_socket_connect(sock->sk, address);
}

int sekorvu_socket_listen(struct socket *sock, int backlog)
{
	return sock_has_perm(sock->sk, SOCKET__LISTEN);
}

// The permission is checked on the listening socket. The new inode then starts with the listener's
// class and SID; sekorvu_sock_graft replaces that SID with the socket's own for IPv4, IPv6 and
// Unix sockets.
int sekorvu_socket_accept(struct socket *sock, struct socket *newsock)
{
	int err = sock_has_perm(sock->sk, SOCKET__ACCEPT);
	if (err)
		return err;
	struct inode_security_struct *isec = sekorvu_inode(SOCK_INODE(sock));
	// Class and SID are copied under the lock so that they belong together even if the listener's
	// inode is relabelled at the same time.
	spin_lock(&isec->lock);
	u16 sclass = isec->sclass;
	u32 sid = isec->sid;
	spin_unlock(&isec->lock);
	struct inode_security_struct *newisec = sekorvu_inode(SOCK_INODE(newsock));
	newisec->sclass = sclass;
	newisec->sid = sid;
	newisec->initialized = LABEL_INITIALIZED;
	return 0;
}

// Write permission is asked for on each send, so a policy change or a new task using the
// descriptor takes effect on an already open socket.
int sekorvu_socket_sendmsg(struct socket *sock, struct msghdr *msg, int size)
{
	struct sock *sk = sock->sk;
	int err = sock_has_perm(sk, SOCKET__WRITE);
	if (err)
		return err;
	/* A fast-open send connects as it sends: the connect checks apply. */
	if (msg->msg_name && (msg->msg_flags & MSG_FASTOPEN) && is_inet(sk->sk_family) &&
	    sk->sk_type == SOCK_STREAM && (sk->sk_protocol == IPPROTO_TCP || sk->sk_protocol == SEK_IPPROTO_MPTCP)) {
		// The address is passed with its own length, so the helper's size checks apply here just
		// as in a plain connect.
		auto *addr = static_cast<struct sockaddr *>(msg->msg_name);
		err = sekorvu_socket_connect_helper(sock, addr, msg->msg_namelen);
		if (err)
			return err;
		return sekorvu_netlbl_socket_connect(sk, addr);
	}
	return 0;
}

int sekorvu_socket_recvmsg(struct socket *sock, struct msghdr *msg, int size, int flags)
{
	return sock_has_perm(sock->sk, SOCKET__READ);
}

int sekorvu_socket_getsockname(struct socket *sock)
{
	return sock_has_perm(sock->sk, SOCKET__GETATTR);
}

int sekorvu_socket_getpeername(struct socket *sock)
{
	return sock_has_perm(sock->sk, SOCKET__GETATTR);
}

int sekorvu_socket_setsockopt(struct socket *sock, int level, int optname)
{
	int err = sock_has_perm(sock->sk, SOCKET__SETOPT);
	if (err)
		return err;
	// The second step looks at level and option name, so that labelled networking can refuse an
	// option that the general setopt permission would allow.
	return sekorvu_netlbl_socket_setsockopt(sock, level, optname);
}

int sekorvu_socket_getsockopt(struct socket *sock, int level, int optname)
{
	return sock_has_perm(sock->sk, SOCKET__GETOPT);
}

int sekorvu_socket_shutdown(struct socket *sock, int how)
{
	return sock_has_perm(sock->sk, SOCKET__SHUTDOWN);
}

/* Receive checks. */

} // namespace

/* Per-packet peer checks apply once anything can label a packet: the
 * policy asks for them always, labelled networking has a setup, or some
 * IPsec policy or state carries a label. */
bool sekorvu_peerlbl_enabled(void)
{
	// Any one of the three conditions is enough. When none holds, sekorvu_socket_sock_rcv_skb
	// skips the peer label lookup for each packet.
	return sekorvu_state.policycap[POLICYDB_CAP_ALWAYSNETWORK] || netlbl_enabled() ||
	       atomic_read(&sekorvu_xfrm_refcount) > 0;
}

bool sekorvu_secmark_enabled(void)
{
	// While at least one marking rule holds a reference the marks are checked; the capability
	// forces the check even with no such rule.
	return sekorvu_state.policycap[POLICYDB_CAP_ALWAYSNETWORK] || atomic_read(&sekorvu_secmark_refcount);
}

/* The peer may come in through the receiving interface and from the
 * packet's source node. */
int sekorvu_inet_sys_rcv_skb(struct net *ns, int ifindex, char *addrp, u16 family, u32 peer_sid,
			     struct common_audit_data *ad)
{
	// The peer's SID is the source in both checks and the local socket plays no part. The
	// interface is checked before the node, and a refusal there spares the node lookup.
	u32 if_sid, node_sid;
	int err = sek_netif_sid(ns, ifindex, &if_sid);
	if (err)
		return err;
	err = avc_has_perm(peer_sid, if_sid, SECCLASS_NETIF, NETIF__INGRESS, ad);
	if (err)
		return err;
	err = sek_netnode_sid(addrp, family, &node_sid);
	if (err)
		return err;
	return avc_has_perm(peer_sid, node_sid, SECCLASS_NODE, NODE__RECVFROM, ad);
}

namespace {

/* Audit data naming the receiving interface and the packet's source. */
int rcv_audit(struct sk_buff *skb, u16 family, struct common_audit_data *ad, struct hvk_network_audit *net,
	      char **addrp)
{
	// Cleared by hand rather than through net_audit, since there is no socket to record. On
	// success the caller gets the address pointer that the node check needs.
	memset(net, 0, sizeof(*net));
	ad->type = HVK_AUDIT_DATA_NET;
	ad->u.net = net;
	net->netif = skb->skb_iif;
	net->family = family;
	return sekorvu_parse_skb(skb, ad, addrp, 1, nullptr);
}

/* Without network_peer_controls: the packet's mark, its labelled-
 * networking label as a recvfrom of the socket's class. */
int sekorvu_sock_rcv_skb_compat(struct sock *sk, struct sk_buff *skb, u16 family)
{
	struct sk_security_struct *sksec = sekorvu_sock(sk);
	u32 sk_sid = sksec->sid;
	struct common_audit_data ad;
	struct hvk_network_audit net;
	char *addrp;

	int err = rcv_audit(skb, family, &ad, &net, &addrp);
	if (err)
		return err;
	// The mark is an independent source of labels, so it is checked even when labelled networking
	// and IPsec have nothing to say about the packet.
	if (sekorvu_secmark_enabled()) {
		err = avc_has_perm(sk_sid, skb->secmark, SECCLASS_PACKET, PACKET__RECV, &ad);
		if (err)
			return err;
	}
	err = sekorvu_netlbl_sock_rcv_skb(sksec, skb, family, &ad);
	if (err)
		return err;
	// IPsec comes last; the packet is accepted only if the mark, the network label and the IPsec
	// check all agree.
	return sekorvu_xfrm_sock_rcv_skb(sk_sid, skb, &ad);
}

// Decides with the socket's SID and never the current task, as packets may arrive while an
// unrelated task is running. Returning 0 accepts the packet.
int sekorvu_socket_sock_rcv_skb(struct sock *sk, struct sk_buff *skb)
{
	struct sk_security_struct *sksec = sekorvu_sock(sk);
	u16 family = sk->sk_family;
	u32 sk_sid = sksec->sid;
	struct common_audit_data ad;
	struct hvk_network_audit net;
	char *addrp;
	int err;

	if (family != PF_INET && family != PF_INET6)
		return 0;
	/* An IPv6 socket may take IPv4 packets. */
	if (family == PF_INET6 && skb->protocol == htons(ETH_P_IP))
		family = PF_INET;
	// The older policy model has its own set of checks, and exactly one of the two models is
	// applied to a packet.
	if (!sekorvu_state.policycap[POLICYDB_CAP_NETPEER])
		return sekorvu_sock_rcv_skb_compat(sk, skb, family);

	bool secmark_active = sekorvu_secmark_enabled();
	bool peerlbl_active = sekorvu_peerlbl_enabled();
	// Leaves before the packet is parsed, which keeps the cost low when nothing can label packets.
	if (!secmark_active && !peerlbl_active)
		return 0;

	err = rcv_audit(skb, family, &ad, &net, &addrp);
	if (err)
		return err;
	if (peerlbl_active) {
		u32 peer_sid;
		// The label is needed first because the interface, node and peer checks below all use it.
		err = sekorvu_skb_peerlbl_sid(skb, family, &peer_sid);
		if (err)
			return err;
		err = sekorvu_inet_sys_rcv_skb(sock_net(sk), skb->skb_iif, addrp, family, peer_sid, &ad);
		if (!err)
			err = avc_has_perm(sk_sid, peer_sid, SECCLASS_PEER, PEER__RECV, &ad);
		if (err) {
			// Gives labelled networking the chance to react to the refused packet. A refusal by
			// the mark check further down does not come this way.
			sekorvu_netlbl_err(skb, family, err, 0);
			return err;
		}
	}
	// Reached only when the peer checks passed or were not needed; err is still 0 if marks are
	// off, since each earlier error has returned.
	if (secmark_active)
		err = avc_has_perm(sk_sid, skb->secmark, SECCLASS_PACKET, PACKET__RECV, &ad);
	return err;
}

// Three records are involved: the connecting socket, the listener, and the new server-side socket.
// The check runs between the first two, and nothing is written until it passes.
int sekorvu_socket_unix_stream_connect(struct sock *sock, struct sock *other, struct sock *newsk)
{
	struct sk_security_struct *sksec_sock = sekorvu_sock(sock);
	struct sk_security_struct *sksec_other = sekorvu_sock(other);
	struct sk_security_struct *sksec_new = sekorvu_sock(newsk);
	struct common_audit_data ad;
	struct hvk_network_audit net;
	net_audit(&ad, &net, other);

	int err = avc_has_perm(sksec_sock->sid, sksec_other->sid, sksec_other->sclass,
			       UNIX_STREAM_SOCKET__CONNECTTO, &ad);
	if (err)
		return err;
	/* The server's end of the connection: the listener's label at the
	 * client's level. */
	sksec_new->peer_sid = sksec_sock->sid;
	// Must come before the client's peer label is set, because the client has to see the SID
	// computed here and not the listener's own. If a listener at level s0 is reached by a client
	// at s3, the new socket has the listener's label at s3.
	err = security_sid_mls_copy(sksec_other->sid, sksec_sock->sid, &sksec_new->sid);
	if (err)
		return err;
	sksec_sock->peer_sid = sksec_new->sid;
	return 0;
}

int sekorvu_socket_unix_may_send(struct socket *sock, struct socket *other)
{
	struct sk_security_struct *ssec = sekorvu_sock(sock->sk);
	struct sk_security_struct *osec = sekorvu_sock(other->sk);
	struct common_audit_data ad;
	struct hvk_network_audit net;
	net_audit(&ad, &net, other->sk);
	// Both sides are sockets: the sender's own SID is the source here, not that of the task doing
	// the send.
	return avc_has_perm(ssec->sid, osec->sid, osec->sclass, SOCKET__SENDTO, &ad);
}

} // namespace

/* The peer label of a received packet: its IPsec label and its
 * labelled-networking label, resolved into one. */
extern "C" int sekorvu_skb_peerlbl_sid(struct sk_buff *skb, u16 family, u32 *sid)
{
	// Each failure is turned into -EACCES, so callers see one error whatever the source of trouble
	// was. When the two labels cannot be reconciled, the resolve step fails and the packet counts
	// as unlabelable, which is logged.
	u32 nlbl_sid, nlbl_type, xfrm_sid;

	int err = sekorvu_xfrm_skb_sid(skb, &xfrm_sid);
	if (unlikely(err))
		return -EACCES;
	err = sekorvu_netlbl_skbuff_getsid(skb, family, &nlbl_type, &nlbl_sid);
	if (unlikely(err))
		return -EACCES;
	err = security_net_peersid_resolve(nlbl_sid, nlbl_type, xfrm_sid, sid);
	if (unlikely(err)) {
		pr_warn("SEKorvu: failure in sekorvu_skb_peerlbl_sid(), unable to determine packet's peer label\n");
		return -EACCES;
	}
	return 0;
}

// Gives the SID for the local end of a connection: the listener's label at the peer's level, or
// the listener's SID unchanged when the packet has no label.
extern "C" int sekorvu_conn_sid(u32 sk_sid, u32 skb_sid, u32 *conn_sid)
{
	if (skb_sid == SECSID_NULL) {
		*conn_sid = sk_sid;
		return 0;
	}
	return security_sid_mls_copy(sk_sid, skb_sid, conn_sid);
}

namespace {

int sekorvu_socket_getpeersec_stream(struct socket *sock, sockptr_t optval, sockptr_t optlen, unsigned int len)
{
	struct sk_security_struct *sksec = sekorvu_sock(sock->sk);
	u32 peer_sid = SECSID_NULL;

	// Other classes keep SECSID_NULL and so report that the option is not available, even though
	// their record has a peer_sid field set at allocation.
	if (sksec->sclass == SECCLASS_UNIX_STREAM_SOCKET || sksec->sclass == SECCLASS_TCP_SOCKET ||
	    sksec->sclass == SECCLASS_SCTP_SOCKET)
		peer_sid = sksec->peer_sid;
	if (peer_sid == SECSID_NULL)
		return -ENOPROTOOPT;

	// The conversion allocates the string and this function owns it; every path after a successful
	// conversion reaches the kfree below.
	char *scontext = nullptr;
	u32 scontext_len;
	int err = security_sid_to_context(peer_sid, &scontext, &scontext_len);
	if (err)
		return err;
	// With a context of 30 bytes and a buffer of 16 the result is -ERANGE, nothing is copied to
	// optval, and optlen is set to 30 so that the caller can try again with enough room.
	if (scontext_len > len)
		err = -ERANGE;
	else if (copy_to_sockptr(optval, scontext, scontext_len))
		err = -EFAULT;
	/* The length is written also when the buffer was too small. */
	if (copy_to_sockptr(optlen, &scontext_len, sizeof(scontext_len)))
		err = -EFAULT;
	kfree(scontext);
	return err;
}

int sekorvu_socket_getpeersec_dgram(struct socket *sock, struct sk_buff *skb, u32 *secid)
{
	u32 peer_secid = SECSID_NULL;
	u16 family;

	// The packet's protocol is preferred to the socket's family, because an IPv6 socket can
	// receive IPv4 packets. With neither a packet of a known protocol nor a socket there is
	// nothing to go on.
	if (skb && skb->protocol == htons(ETH_P_IP))
		family = AF_INET;
	else if (skb && skb->protocol == htons(ETH_P_IPV6))
		family = AF_INET6;
	else if (sock)
		family = sock->sk->sk_family;
	else {
		*secid = SECSID_NULL;
		return -EINVAL;
	}
	// Unix datagrams carry no network label, so the SID comes from the inode of the socket passed
	// in; network packets go through the combined peer lookup.
	if (sock && family == AF_UNIX)
		peer_secid = sekorvu_inode(SOCK_INODE(sock))->sid;
	else if (skb)
		sekorvu_skb_peerlbl_sid(skb, family, &peer_secid);
	*secid = peer_secid;
	// SECSID_NULL is the starting value and means that no label was found, so the caller gets an
	// error rather than an empty label.
	return peer_secid == SECSID_NULL ? -ENOPROTOOPT : 0;
}

// Gives a new record defined values until post_create, a clone or a graft labels it: a socket that
// none of them reaches stays unlabeled and of the generic class.
int sekorvu_sk_alloc_security(struct sock *sk, int family, gfp_t priority)
{
	struct sk_security_struct *sksec = sekorvu_sock(sk);
	sksec->peer_sid = SECINITSID_UNLABELED;
	sksec->sid = SECINITSID_UNLABELED;
	sksec->sclass = SECCLASS_SOCKET;
	sekorvu_netlbl_sk_security_reset(sksec);
	return 0;
}

void sekorvu_sk_free_security(struct sock *sk)
{
	sekorvu_netlbl_sk_security_free(sekorvu_sock(sk));
}

// A missing socket is answered with a fixed SID, so callers need not test for null before asking.
void sekorvu_sk_getsecid(const struct sock *sk, u32 *secid)
{
	*secid = sk ? sekorvu_sock(sk)->sid : SEKINITSID_ANY_SOCKET;
}

void sekorvu_sock_graft(struct sock *sk, struct socket *parent)
{
	struct inode_security_struct *isec = sekorvu_inode(SOCK_INODE(parent));
	struct sk_security_struct *sksec = sekorvu_sock(sk);

	// The labels travel in both directions: for these families the socket's SID goes to the inode,
	// because a connection may have a SID of its own, such as one at the peer's level.
	if (sk->sk_family == AF_INET || sk->sk_family == AF_INET6 || sk->sk_family == AF_UNIX)
		isec->sid = sksec->sid;
	// The class goes the other way, from the inode to the socket, for all families.
	sksec->sclass = isec->sclass;
}

} // namespace

/* The plain copy of a socket's labels into its clone. */
extern "C" void sekorvu_sk_clone_security(const struct sock *sk, struct sock *newsk)
{
	struct sk_security_struct *sksec = sekorvu_sock(sk);
	struct sk_security_struct *newsksec = sekorvu_sock(newsk);
	newsksec->sid = sksec->sid;
	newsksec->peer_sid = sksec->peer_sid;
	newsksec->sclass = sksec->sclass;
	/* The copy owns no record of its own yet. */
	newsksec->nlbl_secattr = nullptr;
	// Must follow the clearing of the pointer: the clone would otherwise share the original's
	// record, and freeing both sockets would release it twice.
	sekorvu_netlbl_sk_security_reset(newsksec);
}

/* Connection requests and packet marking, for the transport and filter
 * paths that label them. */
extern "C" int sekorvu_inet_conn_request(const struct sock *sk, struct sk_buff *skb, struct request_sock *req)
{
	struct sk_security_struct *sksec = sekorvu_sock(sk);
	// The request's family is used rather than the listener's, since an IPv6 listener can receive
	// an IPv4 request.
	u16 family = req->rsk_ops->family;
	u32 peersid, connsid;

	int err = sekorvu_skb_peerlbl_sid(skb, family, &peersid);
	if (err)
		return err;
	err = sekorvu_conn_sid(sksec->sid, peersid, &connsid);
	if (err)
		return err;
	// Both SIDs wait in the request until sekorvu_inet_csk_clone copies them, so the new socket
	// needs no second look at the packet.
	req->secid = connsid;
	req->peer_secid = peersid;
	return sekorvu_netlbl_inet_conn_request(req, family);
}

extern "C" void sekorvu_inet_csk_clone(struct sock *newsk, const struct request_sock *req)
{
	// Replaces the SIDs inherited from the listener with those of the request. The class is left
	// alone, as it is the same for both.
	struct sk_security_struct *newsksec = sekorvu_sock(newsk);
	newsksec->sid = req->secid;
	newsksec->peer_sid = req->peer_secid;
	sekorvu_netlbl_inet_csk_clone(newsk, req->rsk_ops->family);
}

extern "C" void sekorvu_inet_conn_established(struct sock *sk, struct sk_buff *skb)
{
	u16 family = sk->sk_family;
	/* An IPv6 socket may carry IPv4 traffic. */
	if (family == AF_INET6 && skb->protocol == htons(ETH_P_IP))
		family = AF_INET;
	// Written straight into the record, from where sekorvu_socket_getpeersec_stream later reads it
	// for TCP and SCTP sockets.
	sekorvu_skb_peerlbl_sid(skb, family, &sekorvu_sock(sk)->peer_sid);
}

extern "C" void sekorvu_req_classify_flow(const struct request_sock *req, struct flowi_common *flic)
{
	// Uses the connection's SID instead of the listener's, so that replies sent before the new
	// socket exists are already classified under the label that socket will have.
	flic->flowic_secid = req->secid;
}

extern "C" int sekorvu_secmark_relabel_packet(u32 sid)
{
	// Asks whether the task installing a marking rule may put this SID on packets; it is a check
	// on the rule's author, made without a packet at hand.
	return avc_has_perm(current_sid(), sid, SECCLASS_PACKET, PACKET__RELABELTO, nullptr);
}

extern "C" void sekorvu_secmark_refcount_inc(void)
{
	// Each increment needs a matching decrement when the rule goes away. A count left too high
	// keeps the mark check running for every received packet; one too low could switch it off
	// while rules remain.
	atomic_inc(&sekorvu_secmark_refcount);
}

extern "C" void sekorvu_secmark_refcount_dec(void)
{
	atomic_dec(&sekorvu_secmark_refcount);
}

// Binds the functions above to the framework's hook names. A hook that is not listed is never
// called, so a new check has to be added here too.
struct security_hook_list sekorvu_socket_hooks[] = {
	HVK_HOOK_INIT(unix_stream_connect, sekorvu_socket_unix_stream_connect),
	HVK_HOOK_INIT(unix_may_send, sekorvu_socket_unix_may_send),
	HVK_HOOK_INIT(socket_create, sekorvu_socket_create),
	HVK_HOOK_INIT(socket_post_create, sekorvu_socket_post_create),
	HVK_HOOK_INIT(socket_socketpair, sekorvu_socket_socketpair),
	HVK_HOOK_INIT(socket_bind, sekorvu_socket_bind),
	HVK_HOOK_INIT(socket_connect, sekorvu_socket_connect),
	HVK_HOOK_INIT(socket_listen, sekorvu_socket_listen),
	HVK_HOOK_INIT(socket_accept, sekorvu_socket_accept),
	HVK_HOOK_INIT(socket_sendmsg, sekorvu_socket_sendmsg),
	HVK_HOOK_INIT(socket_recvmsg, sekorvu_socket_recvmsg),
	HVK_HOOK_INIT(socket_getsockname, sekorvu_socket_getsockname),
	HVK_HOOK_INIT(socket_getpeername, sekorvu_socket_getpeername),
	HVK_HOOK_INIT(socket_getsockopt, sekorvu_socket_getsockopt),
	HVK_HOOK_INIT(socket_setsockopt, sekorvu_socket_setsockopt),
	HVK_HOOK_INIT(socket_shutdown, sekorvu_socket_shutdown),
	HVK_HOOK_INIT(socket_sock_rcv_skb, sekorvu_socket_sock_rcv_skb),
	HVK_HOOK_INIT(socket_getpeersec_stream, sekorvu_socket_getpeersec_stream),
	HVK_HOOK_INIT(socket_getpeersec_dgram, sekorvu_socket_getpeersec_dgram),
	HVK_HOOK_INIT(sk_alloc_security, sekorvu_sk_alloc_security),
	HVK_HOOK_INIT(sk_free_security, sekorvu_sk_free_security),
	HVK_HOOK_INIT(sk_clone_security, sekorvu_sk_clone_security),
	HVK_HOOK_INIT(sock_graft, sekorvu_sock_graft),
	HVK_HOOK_INIT(sk_getsecid, sekorvu_sk_getsecid),
	HVK_HOOK_INIT(inet_conn_request, sekorvu_inet_conn_request),
	HVK_HOOK_INIT(inet_csk_clone, sekorvu_inet_csk_clone),
	HVK_HOOK_INIT(inet_conn_established, sekorvu_inet_conn_established),
	HVK_HOOK_INIT(secmark_relabel_packet, sekorvu_secmark_relabel_packet),
	HVK_HOOK_INIT(secmark_refcount_inc, sekorvu_secmark_refcount_inc),
	HVK_HOOK_INIT(secmark_refcount_dec, sekorvu_secmark_refcount_dec),
	HVK_HOOK_INIT(req_classify_flow, sekorvu_req_classify_flow),
	HVK_HOOK_INIT(netlink_send, sekorvu_netlink_send),
};

const int sekorvu_socket_hooks_count = ARRAY_SIZE(sekorvu_socket_hooks);
