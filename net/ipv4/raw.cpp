/* Raw IPv4 sockets: one table for every namespace, keyed by protocol with
 * the namespace mixed in, and the receive path that hands each matching
 * socket a copy of a local packet, IP header included. */
#include <korvu/cred.h>
#include <korvu/errno.h>
#include <korvu/igmp.h>
#include <korvu/fs.h>
#include <korvu/panic.h>
#include <korvu/proc_fs.h>
#include <korvu/seq_file.h>
#include <korvu/user_namespace.h>
#include <korvu/icmp.h>
#include <korvu/inet_common.h>
#include <korvu/inet_sock.h>
#include <korvu/ip.h>
#include <korvu/ip_fib.h>
#include <korvu/l3mdev.h>
#include <korvu/net_namespace.h>
#include <korvu/netdevice.h>
#include <korvu/raw.h>
#include <korvu/rculist.h>
#include <korvu/route.h>
#include <korvu/skbuff.h>
#include <korvu/sock.h>
#include <korvu/sockptr.h>
#include <korvu/string.h>
#include <korvu/uaccess.h>
#include <korvu/udp.h>
#include <uapi/korvu/in.h>
#include <uapi/korvu/rtnetlink.h>
#include <uapi/korvu/socket.h>

extern "C" {
/* Empty buckets are all-zero heads. */
struct raw_hashinfo raw_v4_hashinfo = {.lock = __SPIN_LOCK_UNLOCKED(raw_v4_hashinfo.lock), .ht = {}};
}

namespace {

/* Whether the ICMP filter of sk keeps skb away from it; a header too short
 * to read a type is kept away. */
bool icmp_filtered(struct sock *sk, const struct sk_buff *skb)
{
	// Room for a copy of the ICMP header, used when the packet does not hold those bytes in one
	// contiguous piece.
	u8 hdr[8];
	const u8 *icmp = (const u8 *)skb_header_pointer(skb, skb_transport_offset(skb), sizeof(hdr), hdr);

	if (!icmp)
		return true;
	// The filter is a 32-bit mask in which a set bit blocks that type: 0x100 has bit 8 set and
	// keeps echo requests away. Types from 32 up have no bit, and shifting by them would be
	// undefined, so they pass.
	if (icmp[0] < 32)
		return raw_sk(sk)->filter.data & (1u << icmp[0]);
	return false;
}

} // namespace

extern "C" {

// Copies at most size bytes: a longer value is cut, not refused, and a length of 0 leaves the
// filter as it was.
int raw_set_filter(void *filter, size_t size, sockptr_t optval, unsigned int optlen)
{
	if (optlen > size)
		optlen = (unsigned int)size;
	/* A shorter value replaces only its leading bytes. */
	if (copy_from_sockptr(filter, optval, optlen))
		return -EFAULT;
	return 0;
}

// optlen works in both directions: it brings the room the caller has and takes back the number of
// bytes given. With a filter of 4 bytes, a caller offering 16 gets 4, and one offering 2 gets the
// first 2.
int raw_get_filter(const void *filter, size_t size, char __user *optval, int __user *optlen)
{
	int len;

	if (get_user(len, optlen))
		return -EFAULT;
	// Has to precede the comparison with size: a negative length would pass that test and become a
	// huge count in copy_to_user.
	if (len < 0)
		return -EINVAL;
	if (len > (int)size)
		len = (int)size;
	// The length is stored before the data, so a fault while copying the data leaves optlen
	// already updated.
	if (put_user(len, optlen) || copy_to_user(optval, filter, len))
		return -EFAULT;
	return 0;
}

// Options of other levels belong to IP. At the raw level an unknown option gives -ENOPROTOOPT,
// while the known one on a socket for another protocol gives -EOPNOTSUPP.
int raw_setsockopt(struct sock *sk, int level, int optname, sockptr_t optval, unsigned int optlen)
{
	if (level != SOL_RAW)
		return ip_setsockopt(sk, level, optname, optval, optlen);
	if (optname != ICMP_FILTER)
		return -ENOPROTOOPT;
	if (inet_sk(sk)->inet_num != IPPROTO_ICMP)
		return -EOPNOTSUPP;
	return raw_set_filter(&raw_sk(sk)->filter, sizeof(struct icmp_filter), optval, optlen);
}

// Applies the same tests as raw_setsockopt, in the same order, so an option fails alike for
// reading and writing.
int raw_getsockopt(struct sock *sk, int level, int optname, char __user *optval, int __user *optlen)
{
	if (level != SOL_RAW)
		return ip_getsockopt(sk, level, optname, optval, optlen);
	if (optname != ICMP_FILTER)
		return -ENOPROTOOPT;
	if (inet_sk(sk)->inet_num != IPPROTO_ICMP)
		return -EOPNOTSUPP;
	return raw_get_filter(&raw_sk(sk)->filter, sizeof(struct icmp_filter), optval, optlen);
}

int raw_sk_init(struct sock *sk)
{
	/* The protocol number is the raw socket's port, fixed at creation:
	 * a disconnect keeps the socket in its bucket, so it goes on
	 * receiving. */
	sk->sk_userlocks |= SOCK_BINDPORT_LOCK;
	// A zero mask blocks no type, so a new ICMP socket receives them all until a filter is set.
	if (inet_sk(sk)->inet_num == IPPROTO_ICMP)
		memset(&raw_sk(sk)->filter, 0, sizeof(raw_sk(sk)->filter));
	return 0;
}

// Router-alert handling is switched off while the socket is still valid; sk must not be touched
// after sk_common_release, which may drop the last reference.
void raw_close(struct sock *sk, long timeout)
{
	(void)timeout;
	ip_ra_control(sk, 0, nullptr);
	sk_common_release(sk);
}

// Throws away data that was queued for sending but not yet sent, under the socket lock because
// senders work on the same queue.
void raw_destroy(struct sock *sk)
{
	lock_sock(sk);
	ip_flush_pending_frames(sk);
	release_sock(sk);
}

int raw_recvmsg(struct sock *sk, struct msghdr *msg, size_t len, int flags, int *addr_len)
{
	struct sk_buff *skb;
	size_t copied;
	int err;

	if (flags & MSG_OOB)
		return -EOPNOTSUPP;
	// Reads the errors that raw_err queued through ip_icmp_error, not ordinary packets.
	if (flags & MSG_ERRQUEUE)
		return ip_recv_error(sk, msg, (int)len, addr_len);

	skb = skb_recv_datagram(sk, flags, &err);
	if (!skb)
		return err;
	copied = skb->len;
	// A datagram larger than the buffer is cut and marked; the rest is not kept for the next read.
	if (len < copied) {
		msg->msg_flags |= MSG_TRUNC;
		copied = len;
	}
	err = skb_copy_datagram_msg(skb, 0, msg, copied);
	if (err)
		goto out;
	sock_recv_cmsgs(msg, sk, skb);
	// The saved packet begins with its IP header, so the sender comes from there. The port stays 0
	// from the memset, as raw packets have none.
	if (msg->msg_name) {
		struct sockaddr_in *sin = (struct sockaddr_in *)msg->msg_name;

		memset(sin, 0, sizeof(*sin));
		sin->sin_family = AF_INET;
		sin->sin_addr.s_addr = ip_hdr(skb)->saddr;
		*addr_len = sizeof(*sin);
	}
	// The mask covers the flag bits from 0 to INET_FLAGS_RECVFRAGSIZE; with none of them set, the
	// control message work is skipped.
	if (READ_ONCE(inet_sk(sk)->inet_flags) & ((1ul << (INET_FLAGS_RECVFRAGSIZE + 1)) - 1))
		ip_cmsg_recv_offset(msg, sk, skb, 0, 0);
	// With MSG_TRUNC the caller learns the real size: a 1500-byte datagram read into 100 bytes
	// returns 1500 instead of 100.
	err = (flags & MSG_TRUNC) ? (int)skb->len : (int)copied;
out:
	// A failed copy also comes through here, so the packet is released on both paths.
	skb_free_datagram(sk, skb);
	return err;
}

int raw_bind(struct sock *sk, struct sockaddr *uaddr, int addr_len)
{
	struct sockaddr_in *addr = (struct sockaddr_in *)uaddr;
	struct net *net = sock_net(sk);
	u32 tb_id = RT_TABLE_LOCAL;
	unsigned int type;
	int err = -EINVAL;

	lock_sock(sk);
	// A connected socket cannot be bound, and a short address must not be read beyond its end;
	// both give the -EINVAL set above.
	if (sk->sk_state != TCP_CLOSE || addr_len < (int)sizeof(struct sockaddr_in))
		goto out;
	// For a socket tied to a device with a routing table of its own, the address must be local in
	// that table; a result of 0 keeps the local table.
	if (sk->sk_bound_dev_if) {
		u32 l3 = l3mdev_fib_table_by_index(net, sk->sk_bound_dev_if);

		if (l3)
			tb_id = l3;
	}
	type = inet_addr_type_table(net, addr->sin_addr.s_addr, tb_id);
	err = -EADDRNOTAVAIL;
	// An address that is not this host's is refused unless the namespace setting or a socket flag
	// permits it. Address 0 means any and passes, as do multicast and broadcast addresses.
	if (!READ_ONCE(net->ipv4.sysctl_ip_nonlocal_bind) && !inet_test_bit(INET_FLAGS_FREEBIND, sk) &&
	    !inet_test_bit(INET_FLAGS_TRANSPARENT, sk) && addr->sin_addr.s_addr && type != RTN_LOCAL &&
	    type != RTN_MULTICAST && type != RTN_BROADCAST)
		goto out;
	// raw_v4_match compares incoming packets with inet_rcv_saddr, while inet_saddr is the source
	// for sending; they differ for multicast and broadcast.
	inet_sk(sk)->inet_rcv_saddr = addr->sin_addr.s_addr;
	inet_sk(sk)->inet_saddr = addr->sin_addr.s_addr;
	/* The device chooses the source of multicast and broadcast sends. */
	if (type == RTN_MULTICAST || type == RTN_BROADCAST)
		inet_sk(sk)->inet_saddr = 0;
	// A cached route may have been chosen for the previous source address.
	sk_dst_reset(sk);
	err = 0;
out:
	release_sock(sk);
	return err;
}

void raw_hashinfo_init(struct raw_hashinfo *hashinfo)
{
	spin_lock_init(&hashinfo->lock);
	for (int i = 0; i < RAW_HTABLE_SIZE; i++)
		INIT_HLIST_HEAD(&hashinfo->ht[i]);
}

u32 raw_hashfunc(const struct net *net, u32 proto)
{
	// The 32-bit product wraps and its top RAW_HTABLE_LOG bits form the bucket; a log of 8 would
	// shift by 24 and give 0 to 255. Insertion, delivery and error lookup must all use this
	// function to meet in the same bucket.
	return ((proto ^ net_hash_mix(net)) * 0x61C88647u) >> (32 - RAW_HTABLE_LOG);
}

int raw_hash_sk(struct sock *sk)
{
	auto *h = (struct raw_hashinfo *)sk->sk_prot->h.raw_hash;
	struct hlist_head *head = &h->ht[raw_hashfunc(sock_net(sk), inet_sk(sk)->inet_num)];

	spin_lock(&h->lock);
	// The table owns this reference until raw_unhash_sk gives it back.
	sock_hold(sk);
	hlist_add_head_rcu(&sk->sk_node, head);
	// Packet readers walk the chain under RCU without taking references, so the socket's memory
	// has to outlive a grace period.
	sock_set_flag(sk, SOCK_RCU_FREE);
	spin_unlock(&h->lock);
	// Feeds the "RAW: inuse" figure of sockstat.
	sock_prot_inuse_add(sock_net(sk), sk->sk_prot, 1);
	return 0;
}

void raw_unhash_sk(struct sock *sk)
{
	auto *h = (struct raw_hashinfo *)sk->sk_prot->h.raw_hash;
	bool was_hashed = false;

	spin_lock(&h->lock);
	// A socket that is not in the table is left alone. Since hlist_del_init_rcu marks it as
	// unhashed, a second call drops neither the reference nor the count again.
	if (sk_hashed(sk)) {
		hlist_del_init_rcu(&sk->sk_node);
		/* The table's reference cannot be the last one. */
		WARN_ON(refcount_read(&sk->sk_refcnt) == 1);
		__sock_put(sk);
		was_hashed = true;
	}
	spin_unlock(&h->lock);
	if (was_hashed)
		sock_prot_inuse_add(sock_net(sk), sk->sk_prot, -1);
}

// raddr is the far end and laddr this host's address. A zero address in the socket acts as a
// wildcard, so an unbound, unconnected socket matches on namespace, protocol and device alone.
bool raw_v4_match(struct net *net, const struct sock *sk, unsigned short num, __be32 raddr, __be32 laddr, int dif,
		  int sdif)
{
	const struct inet_sock *inet = inet_sk(sk);
	int bound = READ_ONCE(sk->sk_bound_dev_if);

	if (!net_eq(sock_net(sk), net) || inet->inet_num != num)
		return false;
	if (inet->inet_daddr && inet->inet_daddr != raddr)
		return false;
	if (inet->inet_rcv_saddr && inet->inet_rcv_saddr != laddr)
		return false;
	return raw_sk_bound_dev_eq(net, bound, dif, sdif);
}

// Returns 1 if a matching socket had room in its receive buffer, even if its filter then refused
// the packet. The caller keeps skb; sockets receive clones.
int raw_local_deliver(struct sk_buff *skb, int protocol)
{
	struct net *net = dev_net(skb->dev);
	const struct iphdr *iph = ip_hdr(skb);
	struct hlist_head *head = &raw_v4_hashinfo.ht[raw_hashfunc(net, protocol)];
	int sdif = inet_sdif(skb);
	int dif = inet_iif(skb);
	struct sock *sk;
	int delivered = 0;

	rcu_read_lock();
	hlist_for_each_entry_rcu(sk, head, sk_node) {
		if (!raw_v4_match(net, sk, protocol, iph->saddr, iph->daddr, dif, sdif))
			continue;
		/* A full socket costs no clone. */
		if (atomic_read(&sk->sk_rmem_alloc) >= READ_ONCE(sk->sk_rcvbuf)) {
			// Shown in the drops column of the "raw" proc file.
			atomic_inc(&sk->sk_drops);
			continue;
		}
		delivered = 1;
		if (iph->protocol == IPPROTO_ICMP && icmp_filtered(sk, skb))
			continue;
		// Applies the socket's multicast membership and source lists.
		if (!ip_mc_sf_allow(sk, iph->daddr, iph->saddr, skb->dev->ifindex, sdif))
			continue;
		// Sleeping is not allowed inside the RCU section, hence GFP_ATOMIC. If no clone can be
		// made, this socket misses the packet and the walk goes on.
		struct sk_buff *clone = skb_clone(skb, GFP_ATOMIC);
		if (clone)
			raw_rcv(sk, clone);
	}
	rcu_read_unlock();
	return delivered;
}

// Takes over skb in both outcomes: it is queued, or freed with the reason and 1 returned. It also
// serves as the backlog handler in raw_prot.
int raw_rcv_skb(struct sock *sk, struct sk_buff *skb)
{
	enum skb_drop_reason reason;

	// Must precede queueing, because a reader may take the packet as soon as it is on the queue.
	ipv4_pktinfo_prepare(sk, skb, true);
	if (sock_queue_rcv_skb_reason(sk, skb, &reason) < 0) {
		kfree_skb_reason(skb, reason);
		return 1;
	}
	return 0;
}

int raw_rcv(struct sock *sk, struct sk_buff *skb)
{
	/* Until IPsec policies: no inbound policy refuses a packet. */
	nf_conntrack_put(skb->_nfct);
	// Cleared after the put so that freeing the packet does not drop the same reference twice.
	skb->_nfct = 0;
	// Moves the start back over the IP header: with a 20-byte header, data moves back by 20 and
	// len grows by 20.
	skb_push(skb, skb->data - skb_network_header(skb));
	raw_rcv_skb(sk, skb);
	return 0;
}

} // extern "C"

namespace {

/* One socket's share of an ICMP error about a datagram it sent. */
void raw_err(struct sock *sk, struct sk_buff *skb, u32 info)
{
	const auto *icmph = (const struct icmphdr *)skb_transport_header(skb);
	int type = icmph->type;
	int code = icmph->code;
	bool harderr = false;
	int err = 0;

	// Path MTU and redirect news updates routing before the test below, so it takes effect even
	// for a socket that will not be told of the error.
	if (type == ICMP_DEST_UNREACH && code == ICMP_FRAG_NEEDED)
		ipv4_sk_update_pmtu(skb, sk, info);
	else if (type == ICMP_REDIRECT) {
		ipv4_sk_redirect(skb, sk);
		return;
	}

	bool recverr = inet_test_bit(INET_FLAGS_RECVERR, sk);
	// Without IP_RECVERR an unconnected socket hears nothing, since it has no single peer to which
	// the error would belong.
	if (!recverr && sk->sk_state != TCP_ESTABLISHED)
		return;

	switch (type) {
	case ICMP_SOURCE_QUENCH:
		return;
	case ICMP_PARAMETERPROB:
		err = EPROTO;
		harderr = true;
		break;
	case ICMP_DEST_UNREACH:
		err = EHOSTUNREACH;
		// A code beyond the table keeps EHOSTUNREACH and is not used as an index into
		// icmp_err_convert.
		if (code > NR_ICMP_UNREACH)
			break;
		if (code == ICMP_FRAG_NEEDED) {
			// Too large a datagram counts as a hard error unless the socket has turned path MTU
			// discovery off.
			harderr = inet_sk(sk)->pmtudisc != IP_PMTUDISC_DONT;
			err = EMSGSIZE;
		} else {
			err = icmp_err_convert[code].errno;
			harderr = icmp_err_convert[code].fatal;
		}
		break;
	default:
		err = EHOSTUNREACH;
		break;
	}

	if (recverr) {
		const struct iphdr *iph = (const struct iphdr *)skb->data;
		// ihl counts 32-bit words, so 5 skips 20 bytes. A socket that writes its own IP header
		// gets that header back as part of its payload.
		u8 *payload = skb->data + iph->ihl * 4;

		if (inet_test_bit(INET_FLAGS_HDRINCL, sk))
			payload = skb->data;
		ip_icmp_error(sk, skb, err, 0, info, payload);
	}
	// Soft errors, such as an exceeded time to live, reach just the sockets that asked for
	// IP_RECVERR.
	if (recverr || harderr) {
		WRITE_ONCE(sk->sk_err, err);
		sk_error_report(sk);
	}
}

/* The table a proc file walks: the one of its family. */
struct raw_hashinfo *seq_hashinfo(struct seq_file *seq)
{
	return (struct raw_hashinfo *)pde_data(file_inode(seq->file));
}

/* The first socket of the reader's namespace from bucket on. */
struct sock *raw_get_first(struct seq_file *seq, int bucket)
{
	auto *state = (struct raw_iter_state *)seq->private_;
	struct raw_hashinfo *h = seq_hashinfo(seq);
	struct net *net = seq_file_net(seq);

	// The loop variable lives in the iterator state, because raw_get_next resumes from it and
	// raw_seq_show prints it. The table lock must be held.
	for (state->bucket = bucket; state->bucket < RAW_HTABLE_SIZE; ++state->bucket) {
		struct sock *sk;

		sk_for_each(sk, &h->ht[state->bucket])
			if (net_eq(sock_net(sk), net))
				return sk;
	}
	return nullptr;
}

struct sock *raw_get_next(struct seq_file *seq, struct sock *sk)
{
	struct net *net = seq_file_net(seq);

	do {
		sk = sk_next(sk);
	} while (sk && !net_eq(sock_net(sk), net));
	if (sk)
		return sk;
	// The chain is used up, so the search goes on in the following bucket.
	return raw_get_first(seq, ((struct raw_iter_state *)seq->private_)->bucket + 1);
}

// Counts from the head of the table: pos 0 is the first socket, and null means that there are
// fewer sockets than asked for.
struct sock *raw_get_idx(struct seq_file *seq, loff_t pos)
{
	struct sock *sk = raw_get_first(seq, 0);

	while (sk && pos) {
		sk = raw_get_next(seq, sk);
		--pos;
	}
	return sk;
}

int raw_seq_show(struct seq_file *seq, void *v)
{
	if (v == SEQ_START_TOKEN) {
		seq_puts(seq, "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout "
			      "inode ref pointer drops\n");
		return 0;
	}
	auto *sp = (struct sock *)v;
	const struct inet_sock *inet = inet_sk(sp);

	// The port column of the local address carries the protocol number, so an ICMP socket shows
	// 0001. Columns without meaning for raw sockets print as zero to keep the layout.
	seq_printf(seq, "%4d: %08X:%04X %08X:%04X %02X %08X:%08X %02X:%08lX %08X %5u %8d %lu %d %pK %u\n",
		   ((struct raw_iter_state *)seq->private_)->bucket, inet->inet_rcv_saddr, inet->inet_num,
		   inet->inet_daddr, 0, sp->sk_state, sk_wmem_alloc_get(sp), sk_rmem_alloc_get(sp), 0, 0UL, 0,
		   from_kuid_munged(seq_reader_user_ns(seq), sock_i_uid(sp)), 0, sock_i_ino(sp),
		   refcount_read(&sp->sk_refcnt), sp, atomic_read(&sp->sk_drops));
	return 0;
}

const struct seq_operations raw_seq_ops = {
	.start = raw_seq_start,
	.stop = raw_seq_stop,
	.next = raw_seq_next,
	.show = raw_seq_show,
};

int raw_init_net(struct net *net)
{
	// The last argument is the table that seq_hashinfo later fetches; the size reserves a
	// raw_iter_state for each open file.
	if (!proc_create_net_data("raw", 0444, net->proc_net, &raw_seq_ops, sizeof(struct raw_iter_state),
				  &raw_v4_hashinfo))
		return -ENOMEM;
	return 0;
}

void raw_exit_net(struct net *net) { remove_proc_entry("raw", net->proc_net); }

struct pernet_operations raw_net_ops = {
	.init = raw_init_net,
	.exit = raw_exit_net,
	.id = nullptr,
	.size = 0,
};

int raw_sysctl_init(struct net *net)
{
	net->ipv4.sysctl_raw_l3mdev_accept = 1;
	return 0;
}

struct pernet_operations raw_sysctl_ops = {
	.init = raw_sysctl_init,
	.id = nullptr,
	.size = 0,
};

} // namespace

struct user_namespace *seq_reader_user_ns(struct seq_file *seq)
{
	// User ids are shown as the opener of the file sees them, with the initial user namespace as
	// fallback.
	return seq->file && seq->file->f_cred ? seq->file->f_cred->user_ns : &init_user_ns;
}

extern "C" {

// Offers an ICMP error to every matching socket. skb->data must point at the IP header quoted
// inside the error, and skb stays with the caller.
void raw_icmp_error(struct sk_buff *skb, int protocol, u32 info)
{
	struct net *net = dev_net(skb->dev);
	int dif = skb->dev->ifindex;
	int sdif = inet_sdif(skb);
	struct hlist_head *head = &raw_v4_hashinfo.ht[raw_hashfunc(net, protocol)];
	struct sock *sk;

	rcu_read_lock();
	hlist_for_each_entry_rcu(sk, head, sk_node) {
		const struct iphdr *iph = (const struct iphdr *)skb->data;

		/* The embedded header is of a datagram this host sent. */
		if (!raw_v4_match(net, sk, protocol, iph->daddr, iph->saddr, dif, sdif))
			continue;
		raw_err(sk, skb, info);
	}
	rcu_read_unlock();
}

// Reports err to waiters and then disconnects, all under the socket lock.
int raw_abort(struct sock *sk, int err)
{
	lock_sock(sk);
	WRITE_ONCE(sk->sk_err, err);
	sk_error_report(sk);
	__udp_disconnect(sk, 0);
	release_sock(sk);
	return 0;
}

void *raw_seq_start(struct seq_file *seq, loff_t *pos)
{
	// Held until raw_seq_stop, so sockets cannot enter or leave the table while a batch is shown.
	spin_lock(&seq_hashinfo(seq)->lock);
	// Position 0 is the heading, which shifts the sockets by one: position 3 asks for index 2, the
	// third socket.
	return *pos ? raw_get_idx(seq, *pos - 1) : SEQ_START_TOKEN;
}

void *raw_seq_next(struct seq_file *seq, void *v, loff_t *pos)
{
	// Advanced even at the end of the list, so that a later start does not repeat the last socket.
	++*pos;
	if (v == SEQ_START_TOKEN)
		return raw_get_first(seq, 0);
	return raw_get_next(seq, (struct sock *)v);
}

void raw_seq_stop(struct seq_file *seq, void *v)
{
	(void)v;
	spin_unlock(&seq_hashinfo(seq)->lock);
}

// raw_hash_sk and raw_unhash_sk reach the table through .h, whereas delivery and error lookup name
// raw_v4_hashinfo directly; both must mean the same table.
struct proto raw_prot = {
	.close = raw_close,
	.connect = ip4_datagram_connect,
	.disconnect = __udp_disconnect,
	.ioctl = raw_ioctl,
	.init = raw_sk_init,
	.destroy = raw_destroy,
	.setsockopt = raw_setsockopt,
	.getsockopt = raw_getsockopt,
	.compat_ioctl = compat_raw_ioctl,
	.sendmsg = raw_sendmsg,
	.recvmsg = raw_recvmsg,
	.bind = raw_bind,
	.backlog_rcv = raw_rcv_skb,
	.release_cb = ip4_datagram_release_cb,
	.hash = raw_hash_sk,
	.unhash = raw_unhash_sk,
	.obj_size = sizeof(struct raw_sock),
	/* Only the filter word is ever copied to or from user memory. */
	.useroffset = offsetof(struct raw_sock, filter),
	.usersize = sizeof(struct icmp_filter),
	.h = {.raw_hash = &raw_v4_hashinfo},
	.name = "RAW",
	.diag_destroy = raw_abort,
};

// Sets the default for the initial namespace directly, then registers raw_sysctl_ops to give other
// namespaces the same value. A failure halts the system.
void raw_init(void)
{
	init_net.ipv4.sysctl_raw_l3mdev_accept = 1;
	if (register_pernet_subsys(&raw_sysctl_ops))
		panic("RAW: failed to init sysctl parameters.\n");
}

int raw_proc_init(void) { return register_pernet_subsys(&raw_net_ops); }

void raw_proc_exit(void) { unregister_pernet_subsys(&raw_net_ops); }

} // extern "C"
