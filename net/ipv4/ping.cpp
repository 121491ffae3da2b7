/* Ping sockets: ICMP echo without a raw socket. Each socket holds one
 * 16-bit echo identifier, allocated like a port in one table shared by
 * every namespace and both families; the identifier of every request the
 * socket sends is overwritten with it, and echo replies and ICMP errors
 * find their socket by it.
 *
 * ping_table.lock serialises identifier allocation, insertion, removal
 * and the proc walk; it is only taken in process context. Replies and
 * errors look sockets up under RCU without it, which SOCK_RCU_FREE on
 * every hashed socket makes safe. */
#include <korvu/bpf-cgroup.h>
#include <korvu/cred.h>
#include <korvu/errno.h>
#include <korvu/fs.h>
#include <korvu/guard.h>
#include <korvu/icmp.h>
#include <korvu/in.h>
#include <korvu/inet_common.h>
#include <korvu/inet_sock.h>
#include <korvu/ip.h>
#include <korvu/ip_fib.h>
#include <korvu/ipv6.h>
#include <korvu/l3mdev.h>
#include <korvu/net_namespace.h>
#include <korvu/netdevice.h>
#include <korvu/ping.h>
#include <korvu/printk.h>
#include <korvu/raw.h>
#include <korvu/rculist.h>
#include <korvu/route.h>
#include <korvu/sched.h>
#include <korvu/security.h>
#include <korvu/seq_file.h>
#include <korvu/skbuff.h>
#include <korvu/slab.h>
#include <korvu/sock.h>
#include <korvu/string.h>
#include <korvu/udp.h>
#include <korvu/uidgid.h>
#include <uapi/korvu/if_ether.h>
#include <uapi/korvu/in.h>
#include <uapi/korvu/rtnetlink.h>
#include <uapi/korvu/socket.h>

extern "C" {
/* Empty buckets are all-zero heads. */
struct ping_table ping_table = {.hash = {}, .lock = __SPIN_LOCK_UNLOCKED(ping_table.lock)};
// Function pointers the IPv6 paths call into. This code neither fills them in nor tests them for
// null, so they must be set before an AF_INET6 ping socket binds, gets an error or reads ancillary
// data.
struct pingv6_ops pingv6_ops;
}

namespace {

/* The identifier last handed out automatically; under ping_table.lock. */
u16 ping_port_rover;

// Mixing the namespace into the hash spreads equal identifiers of different namespaces over the
// buckets. Unrelated sockets can still share a bucket, so whoever walks one must compare both the
// namespace and inet_num.
struct hlist_head *ping_hashslot(struct ping_table *table, const struct net *net, unsigned int num)
{
	return &table->hash[(num + net_hash_mix(net)) & PING_HTABLE_MASK];
}

/* The requests a ping socket of family may send. */
bool ping_supported(int family, int type, int code)
{
	// ping_common_sendmsg checks outgoing requests with this and ping_err checks the request
	// quoted in an error, so a type added here is opened in both directions.
	return (family == AF_INET && type == ICMP_ECHO && code == 0) ||
	       (family == AF_INET && type == ICMP_EXT_ECHO && code == 0) ||
	       (family == AF_INET6 && type == 128 && code == 0) || (family == AF_INET6 && type == 160 && code == 0);
}

// Both ends are included, and low above high gives an empty range: with low 1 and high 0, neither
// group 0 nor group 1 passes.
bool group_in_range(kgid_t group, kgid_t low, kgid_t high)
{
	return __kgid_val(low) <= __kgid_val(group) && __kgid_val(group) <= __kgid_val(high);
}

// Returns 0 if sk may bind to uaddr. For an address that needs a scope it also binds the socket to
// that device, a side effect ping_bind has to undo when it then finds no identifier.
int ping_check_bind_addr6(struct sock *sk, struct sockaddr *uaddr, int addr_len)
{
	auto *addr = (struct sockaddr_in6 *)uaddr;
	struct net *net = sock_net(sk);

	if (addr_len < (int)sizeof(*addr))
		return -EINVAL;
	if (addr->sin6_family != AF_INET6)
		return -EAFNOSUPPORT;
	pr_debug("ping_check_bind_addr(sk=%p,addr=%pI6c,port=%d)\n", sk, &addr->sin6_addr, ntohs(addr->sin6_port));

	const int addr_type = ipv6_addr_type(&addr->sin6_addr);
	const bool scoped = ipv6_addr_needs_scope(&addr->sin6_addr);
	// Only the wildcard or a unicast address will do, and an address that needs a scope, such as a
	// link-local one, is ambiguous without an interface index.
	if ((addr_type != IPV6_ADDR_ANY && !(addr_type & IPV6_ADDR_UNICAST)) || (scoped && !addr->sin6_scope_id))
		return -EINVAL;

	rcu_read_lock();
	struct net_device *dev = nullptr;
	// The scope in the address wins over the device the socket is already bound to. With neither,
	// dev stays null and ipv6_chk_addr is not tied to a device.
	const int ifindex = addr->sin6_scope_id ? (int)addr->sin6_scope_id : sk->sk_bound_dev_if;
	if (ifindex) {
		dev = dev_get_by_index_rcu(net, ifindex);
		if (!dev) {
			rcu_read_unlock();
			return -ENODEV;
		}
	}
	// dev was looked up without taking a reference, so it may be used only until rcu_read_unlock.
	const bool found = pingv6_ops.ipv6_chk_addr(net, &addr->sin6_addr, dev, scoped) != 0;
	rcu_read_unlock();

	if (!ipv6_can_nonlocal_bind(net, sk) && !found && addr_type != IPV6_ADDR_ANY)
		return -EADDRNOTAVAIL;
	if (scoped)
		sk->sk_bound_dev_if = (int)addr->sin6_scope_id;
	return 0;
}

// Checks that sk may bind to uaddr without claiming an identifier. IPv6 sockets are handed on to
// ping_check_bind_addr6.
int ping_check_bind_addr(struct sock *sk, struct sockaddr *uaddr, int addr_len)
{
	struct net *net = sock_net(sk);

	if (sk->sk_family == AF_INET6)
		return ping_check_bind_addr6(sk, uaddr, addr_len);
	if (sk->sk_family != AF_INET)
		return -EAFNOSUPPORT;

	auto *addr = (struct sockaddr_in *)uaddr;
	if (addr_len < (int)sizeof(*addr))
		return -EINVAL;
	// AF_UNSPEC passes as AF_INET only together with the wildcard address; with a specific address
	// it is refused.
	if (addr->sin_family != AF_INET && !(addr->sin_family == AF_UNSPEC && addr->sin_addr.s_addr == htonl(INADDR_ANY)))
		return -EAFNOSUPPORT;
	pr_debug("ping_check_bind_addr(sk=%p,addr=%pI4,port=%d)\n", sk, &addr->sin_addr.s_addr, ntohs(addr->sin_port));
	if (addr->sin_addr.s_addr == htonl(INADDR_ANY))
		return 0;

	// A socket bound to a device in an L3 domain has its address judged by that domain's table; a
	// result of 0 means there is none, and the local table is used.
	u32 tb_id = l3mdev_fib_table_by_index(net, sk->sk_bound_dev_if);
	if (!tb_id)
		tb_id = RT_TABLE_LOCAL;
	unsigned int type = inet_addr_type_table(net, addr->sin_addr.s_addr, tb_id);
	// Multicast and broadcast addresses are refused before the nonlocal exceptions below are
	// looked at, so neither the sysctl nor the freebind and transparent flags can let them
	// through.
	if (type == RTN_MULTICAST || type == RTN_BROADCAST)
		return -EADDRNOTAVAIL;
	if (type != RTN_LOCAL && !READ_ONCE(net->ipv4.sysctl_ip_nonlocal_bind) &&
	    !inet_test_bit(INET_FLAGS_FREEBIND, sk) && !inet_test_bit(INET_FLAGS_TRANSPARENT, sk))
		return -EADDRNOTAVAIL;
	return 0;
}

/* Queues skb on sk, which takes it: 0, or why it was dropped. */
enum skb_drop_reason __ping_queue_rcv_skb(struct sock *sk, struct sk_buff *skb)
{
	enum skb_drop_reason reason;

	pr_debug("ping_queue_rcv_skb(sk=%p,sk->num=%d,skb=%p)\n", sk, inet_sk(sk)->inet_num, skb);
	// On failure the skb is freed here with the reason the queueing gave, so callers must not
	// touch or free it after either outcome.
	if (sock_queue_rcv_skb_reason(sk, skb, &reason) < 0) {
		kfree_skb_reason(skb, reason);
		pr_debug("ping_queue_rcv_skb -> failed\n");
		return reason;
	}
	return SKB_NOT_DROPPED_YET;
}

/* Finishes the queued datagram: the header, with the sum of everything,
 * goes in front of the payload of the first packet. */
int ping_v4_push_pending_frames(struct sock *sk, struct pingfakehdr *pfh, struct flowi4 *fl4)
{
	struct sk_buff *skb = skb_peek(&sk->sk_write_queue);

	if (!skb)
		return 0;
	// wcheck already holds the sum of the payload that ping_getfrag copied. The header is added
	// while its checksum field is still 0, as ping_v4_sendmsg left it; a non-zero field would
	// spoil the result.
	pfh->wcheck = csum_partial(&pfh->icmph, sizeof(struct icmphdr), pfh->wcheck);
	pfh->icmph.checksum = csum_fold(pfh->wcheck);
	memcpy(skb_transport_header(skb), &pfh->icmph, sizeof(struct icmphdr));
	skb->ip_summed = CHECKSUM_NONE;
	return ip_push_pending_frames(sk, fl4);
}


// Returns the first socket of the reader's namespace and family in bucket start or later, or
// nullptr. state->bucket is left at the bucket of the hit, which ping_get_next continues from and
// ping_v4_seq_show prints. The caller holds ping_table.lock.
struct sock *ping_get_first(struct seq_file *seq, int start)
{
	auto *state = (struct ping_iter_state *)seq->private_;
	struct net *net = seq_file_net(seq);

	for (state->bucket = start; state->bucket < PING_HTABLE_SIZE; ++state->bucket) {
		struct sock *sk;

		sk_for_each(sk, &ping_table.hash[state->bucket])
			if (net_eq(sock_net(sk), net) && sk->sk_family == state->family)
				return sk;
	}
	return nullptr;
}

// Finishes the chain sk is on, skipping other namespaces and families, then goes on with the
// bucket after it. sk must still be hashed, which holding ping_table.lock since ping_seq_start
// ensures.
struct sock *ping_get_next(struct seq_file *seq, struct sock *sk)
{
	auto *state = (struct ping_iter_state *)seq->private_;
	struct net *net = seq_file_net(seq);

	do {
		sk = sk_next(sk);
	} while (sk && (!net_eq(sock_net(sk), net) || sk->sk_family != state->family));
	if (sk)
		return sk;
	return ping_get_first(seq, state->bucket + 1);
}

// Walks from the start of the table, so a read that resumes late costs a step for each socket
// before it. pos counts from 0: 2 gives the third matching socket, and a pos past the end gives
// nullptr.
struct sock *ping_get_idx(struct seq_file *seq, loff_t pos)
{
	struct sock *sk = ping_get_first(seq, 0);

	while (sk && pos) {
		sk = ping_get_next(seq, sk);
		--pos;
	}
	return sk;
}

void *ping_v4_seq_start(struct seq_file *seq, loff_t *pos) { return ping_seq_start(seq, pos, AF_INET); }

int ping_v4_seq_show(struct seq_file *seq, void *v)
{
	// Pairs with seq_pad below, which fills the line with spaces up to this width so that every
	// line comes out the same length.
	seq_setwidth(seq, 127);
	if (v == SEQ_START_TOKEN) {
		seq_puts(seq, "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout "
			      "inode ref pointer drops");
	} else {
		auto *sp = (struct sock *)v;
		const struct inet_sock *inet = inet_sk(sp);

		seq_printf(seq, "%5d: %08X:%04X %08X:%04X %02X %08X:%08X %02X:%08lX %08X %5u %8d %lu %d %pK %u",
			   ((struct ping_iter_state *)seq->private_)->bucket, inet->inet_rcv_saddr,
			   ntohs(inet->inet_sport), inet->inet_daddr, ntohs(inet->inet_dport), sp->sk_state,
			   sk_wmem_alloc_get(sp), sk_rmem_alloc_get(sp), 0, 0UL, 0,
			   from_kuid_munged(seq_reader_user_ns(seq), sock_i_uid(sp)), 0, sock_i_ino(sp),
			   refcount_read(&sp->sk_refcnt), sp, atomic_read(&sp->sk_drops));
	}
	seq_pad(seq, '\n');
	return 0;
}

int ping_v4_proc_init_net(struct net *net)
{
	if (!proc_create_net("icmp", 0444, net->proc_net, &ping_v4_seq_ops, sizeof(struct ping_iter_state)))
		return -ENOMEM;
	return 0;
}

void ping_v4_proc_exit_net(struct net *net) { remove_proc_entry("icmp", net->proc_net); }

// A namespace gets only a proc entry and no memory of its own, since the sockets of all namespaces
// live in the one ping_table.
struct pernet_operations ping_v4_net_ops = {
	.init = ping_v4_proc_init_net,
	.exit = ping_v4_proc_exit_net,
	.id = nullptr,
	.size = 0,
};

} // namespace

extern "C" {

// Gives sk the identifier ident, or a free one if ident is 0, and hashes sk if it is not hashed
// yet. Returns -EADDRINUSE, with the socket unchanged, when the identifier is taken or none is
// left. The lock is held from the search to the insertion, so two sockets cannot both find the
// same identifier free.
int ping_get_port(struct sock *sk, unsigned short ident)
{
	struct net *net = sock_net(sk);
	struct hlist_head *hlist;
	struct sock *sk2;

	Guard<spinlock_t> guard(&ping_table.lock);
	if (ident == 0) {
		// The search starts after the last identifier given out, so a freed one is not reused at
		// once. The u16 wraps: with the rover at 65535, result becomes 0 and the loop moves it on
		// to 1.
		u16 result = ping_port_rover + 1;
		u32 i;

		// 65536 rounds cover all 65535 usable identifiers even though 0 is skipped. Running out of
		// rounds is what tells the check below that nothing was free.
		for (i = 0; i < (1u << 16); i++, result++) {
			if (!result)
				result++; /* 0 means unbound */
			hlist = ping_hashslot(&ping_table, net, result);
			pr_debug("hash(%u) = %u\n", result, (unsigned int)(hlist - ping_table.hash));
			bool taken = false;
			sk_for_each(sk2, hlist) {
				// An automatic identifier must be unused in the namespace by either family; unlike
				// an explicit one, it is never shared through sk_reuse.
				if (net_eq(sock_net(sk2), net) && inet_sk(sk2)->inet_num == result) {
					taken = true;
					break;
				}
			}
			if (!taken) {
				ping_port_rover = ident = result;
				break;
			}
		}
		if (i >= (1u << 16))
			return -EADDRINUSE;
	} else {
		hlist = ping_hashslot(&ping_table, net, ident);
		sk_for_each(sk2, hlist) {
			if (sk2 == sk || !net_eq(sock_net(sk2), net) || inet_sk(sk2)->inet_num != ident)
				continue;
			// Sharing an identifier needs sk_reuse on both sockets; one without it is enough to
			// refuse.
			if (!sk2->sk_reuse || !sk->sk_reuse)
				return -EADDRINUSE;
		}
	}

	pr_debug("found port/ident = %d\n", ident);
	inet_sk(sk)->inet_num = ident;
	if (sk_unhashed(sk)) {
		pr_debug("was not hashed\n");
		// The table holds its own reference, which ping_unhash drops.
		sock_hold(sk);
		// ping_lookup returns the first match, so position decides who receives when sockets share
		// an identifier. At the head the newest socket wins; at the tail the earlier ones keep
		// winning.
		struct hlist_node *last = hlist->first;
		/* A reuse-port IPv6 socket goes behind the others. */
		if (sk->sk_reuseport && sk->sk_family == AF_INET6 && last) {
			while (last->next)
				last = last->next;
			hlist_add_behind_rcu(&sk->sk_node, last);
		} else {
			hlist_add_head_rcu(&sk->sk_node, hlist);
		}
		sock_set_flag(sk, SOCK_RCU_FREE);
		sock_prot_inuse_add(net, sk->sk_prot, 1);
	}
	return 0;
}

int ping_hash(struct sock *sk)
{
	pr_debug("ping_hash(sk->port=%u)\n", inet_sk(sk)->inet_num);
	/* Sockets enter the table through ping_get_port only. */
	WARN_ON_ONCE(1);
	return 0;
}

// Undoes ping_get_port. A socket that is not hashed is left alone, so a repeated call does not
// drop the reference or the in-use count twice.
void ping_unhash(struct sock *sk)
{
	struct inet_sock *isk = inet_sk(sk);

	pr_debug("ping_unhash(isk=%p,isk->num=%u)\n", isk, isk->inet_num);
	Guard<spinlock_t> guard(&ping_table.lock);
	if (sk_hashed(sk)) {
		hlist_del_init_rcu(&sk->sk_node);
		// This drops the table's reference only. sk is still written below, so the caller must
		// hold a reference of its own.
		sock_put(sk);
		// Back to 0, which means unbound to ping_bind.
		isk->inet_num = 0;
		isk->inet_sport = 0;
		sock_prot_inuse_add(sock_net(sk), sk->sk_prot, -1);
	}
}

// Decides who may create a ping socket: the effective group or one of the supplementary groups
// must lie in the namespace's ping_group_range, otherwise the result is -EACCES.
int ping_init_sock(struct sock *sk)
{
	struct net *net = sock_net(sk);
	kgid_t group = current_egid();
	kgid_t low, high;
	unsigned int seq;

	if (sk->sk_family == AF_INET6)
		sk->sk_ipv6only = 1;

	// The two limits are read again if a writer changed them meanwhile, so a new low is never
	// paired with an old high.
	do {
		seq = read_seqbegin(&net->ipv4.ping_group_range.lock);
		low = net->ipv4.ping_group_range.range[0];
		high = net->ipv4.ping_group_range.range[1];
	} while (read_seqretry(&net->ipv4.ping_group_range.lock, seq));

	if (group_in_range(group, low, high))
		return 0;

	struct group_info *groups = get_group_info(current_cred()->group_info);
	int ret = -EACCES;
	for (int i = 0; i < groups->ngroups; i++) {
		if (group_in_range(groups->gid[i], low, high)) {
			ret = 0;
			break;
		}
	}
	put_group_info(groups);
	return ret;
}

void ping_close(struct sock *sk, long timeout)
{
	(void)timeout;
	pr_debug("ping_close(sk=%p,sk->num=%u)\n", inet_sk(sk), inet_sk(sk)->inet_num);
	pr_debug("isk->refcnt = %d\n", refcount_read(&sk->sk_refcnt));
	sk_common_release(sk);
}

int ping_pre_connect(struct sock *sk, struct sockaddr *uaddr, int addr_len)
{
	// The length is checked first because the cgroup program is given the address as an IPv4 one.
	if (addr_len < (int)sizeof(struct sockaddr_in))
		return -EINVAL;
	return BPF_CGROUP_RUN_SA_PROG_LOCK(sk, uaddr, &addr_len, CGROUP_INET4_CONNECT);
}

// Binds sk to an address and an identifier, where port 0 asks for an automatic one. A socket can
// be bound only once, as a non-zero inet_num gives -EINVAL.
int ping_bind(struct sock *sk, struct sockaddr *uaddr, int addr_len)
{
	struct inet_sock *isk = inet_sk(sk);
	// Read before the address check, which may change the bound device, so that there is an old
	// value to go back to.
	int dif = sk->sk_bound_dev_if;
	int err = ping_check_bind_addr(sk, uaddr, addr_len);

	if (err)
		return err;

	lock_sock(sk);
	err = -EINVAL;
	if (isk->inet_num != 0)
		goto out;

	{
		/* The port sits at the same place in both families' addresses. */
		auto *addr = (struct sockaddr_in *)uaddr;
		unsigned short snum = ntohs(addr->sin_port);

		err = -EADDRINUSE;
		// On success the socket is in the table with inet_num set.
		if (ping_get_port(sk, snum) != 0) {
			/* A failed bind leaves the socket as it was. */
			sk->sk_bound_dev_if = dif;
			goto out;
		}
		bool any;
		if (sk->sk_family == AF_INET6) {
			const struct in6_addr *a6 = &((struct sockaddr_in6 *)uaddr)->sin6_addr;

			inet6_sk(sk)->saddr = *a6;
			memcpy(sk->sk_v6_rcv_saddr, a6, 16);
			any = ipv6_addr_any(a6);
		} else {
			isk->inet_rcv_saddr = isk->inet_saddr = addr->sin_addr.s_addr;
			any = !isk->inet_rcv_saddr;
		}
		pr_debug("after bind(): num = %hu, dif = %d\n", isk->inet_num, sk->sk_bound_dev_if);
		err = 0;
		// The locks record what the user chose explicitly: a wildcard address or an automatic
		// identifier sets none.
		if (!any)
			sk->sk_userlocks |= SOCK_BINDADDR_LOCK;
		if (snum)
			sk->sk_userlocks |= SOCK_BINDPORT_LOCK;
		// The network-order copy of the identifier is what ping_v4_sendmsg writes into each
		// request, so it must follow inet_num.
		isk->inet_sport = htons(isk->inet_num);
		isk->inet_daddr = 0;
		isk->inet_dport = 0;
		if (sk->sk_family == AF_INET6)
			memset(sk->sk_v6_daddr, 0, 16);
		// A cached route may have been chosen for the old source address or device.
		sk_dst_reset(sk);
	}
out:
	release_sock(sk);
	pr_debug("ping_v4_bind -> %d\n", err);
	return err;
}

// Finds the socket for an identifier in host byte order, or nullptr. The caller must be inside
// rcu_read_lock and stay there while it uses the result, because no reference is taken.
struct sock *ping_lookup(struct net *net, struct sk_buff *skb, u16 ident)
{
	struct hlist_head *hslot = ping_hashslot(&ping_table, net, ident);
	struct sock *sk;
	int dif, sdif;

	const bool v6 = skb->protocol == htons(ETH_P_IPV6);
	if (v6) {
		dif = inet6_iif(skb);
		sdif = inet6_sdif(skb);
		pr_debug("try to find: num = %d, daddr = %pI6c, dif = %d\n", (int)ident, &ipv6_hdr(skb)->daddr, dif);
	} else if (skb->protocol == htons(ETH_P_IP)) {
		dif = inet_iif(skb);
		sdif = inet_sdif(skb);
		pr_debug("try to find: num = %d, daddr = %pI4, dif = %d\n", (int)ident, &ip_hdr(skb)->daddr, dif);
	} else {
		return nullptr;
	}

	hlist_for_each_entry_rcu(sk, hslot, sk_node) {
		struct inet_sock *isk = inet_sk(sk);

		pr_debug("iterate\n");
		// Both families share the buckets and identifiers, so without the family test an IPv4
		// packet could reach an IPv6 socket.
		if (!net_eq(sock_net(sk), net) || isk->inet_num != ident || sk->sk_family != (v6 ? AF_INET6 : AF_INET))
			continue;
		if (v6) {
			const auto *rcv = (const struct in6_addr *)sk->sk_v6_rcv_saddr;

			pr_debug("found: %p: num=%d, daddr=%pI6c, dif=%d\n", sk, (int)isk->inet_num, rcv,
				 sk->sk_bound_dev_if);
			// A wildcard socket takes any destination address; a bound one takes only its own.
			if (!ipv6_addr_any(rcv) && !ipv6_addr_equal(rcv, &ipv6_hdr(skb)->daddr))
				continue;
		} else {
			pr_debug("found: %p: num=%d, daddr=%pI4, dif=%d\n", sk, (int)isk->inet_num, &isk->inet_rcv_saddr,
				 sk->sk_bound_dev_if);
			if (isk->inet_rcv_saddr && isk->inet_rcv_saddr != ip_hdr(skb)->daddr)
				continue;
		}
		// A device-bound socket accepts either the receiving device or its secondary index. With
		// dif 5 and sdif 3, sockets bound to 5, to 3 or to no device match, and one bound to 4
		// does not.
		if (sk->sk_bound_dev_if && sk->sk_bound_dev_if != dif && sk->sk_bound_dev_if != sdif)
			continue;
		return sk;
	}
	return nullptr;
}

// Delivers an echo reply to the socket holding its identifier. The result is SKB_NOT_DROPPED_YET
// or the drop reason. The socket gets a clone, so the original skb stays with the caller in either
// case.
enum skb_drop_reason ping_rcv(struct sk_buff *skb)
{
	enum skb_drop_reason reason = SKB_DROP_REASON_NO_SOCKET;
	struct net *net = dev_net(skb->dev);
	auto *icmph = (struct icmphdr *)skb_transport_header(skb);

	pr_debug("ping_rcv(skb=%p,id=%04x,seq=%04x)\n", skb, ntohs(icmph->un.echo.id), ntohs(icmph->un.echo.sequence));
	/* The reader gets the ICMP header and what follows it. */
	skb_push(skb, skb->data - (u8 *)icmph);

	rcu_read_lock();
	struct sock *sk = ping_lookup(net, skb, ntohs(icmph->un.echo.id));
	if (sk) {
		struct sk_buff *skb2 = skb_clone(skb, GFP_ATOMIC);

		pr_debug("rcv on socket %p\n", sk);
		reason = skb2 ? __ping_queue_rcv_skb(sk, skb2) : SKB_DROP_REASON_NOMEM;
	}
	rcu_read_unlock();
	if (reason)
		pr_debug("no socket, dropping\n");
	return reason;
}

// Passes an ICMP error to the socket whose request caused it. offset leads from skb->data to the
// ICMP header of the quoted request, which supplies the identifier, while type and code come from
// the error itself.
void ping_err(struct sk_buff *skb, int offset, u32 info)
{
	struct net *net = dev_net(skb->dev);
	int family, type, code;
	struct icmphdr *icmph;

	/* Both ICMP headers start with type and code. */
	family = skb->protocol == htons(ETH_P_IPV6) ? AF_INET6 : AF_INET;
	type = ((struct icmphdr *)skb_transport_header(skb))->type;
	code = ((struct icmphdr *)skb_transport_header(skb))->code;
	icmph = (struct icmphdr *)(skb->data + offset);

	/* Only errors about requests ping sockets send concern them. */
	if (!ping_supported(family, icmph->type, icmph->code))
		return;
	pr_debug("ping_err(proto=0x%x,type=%d,code=%d,id=%04x,seq=%04x)\n", ntohs(skb->protocol), type, code,
		 ntohs(icmph->un.echo.id), ntohs(icmph->un.echo.sequence));

	rcu_read_lock();
	struct sock *sk = ping_lookup(net, skb, ntohs(icmph->un.echo.id));
	if (!sk) {
		pr_debug("no socket, dropping\n");
		rcu_read_unlock();
		return;
	}
	pr_debug("err on socket %p\n", sk);

	bool harderr = false;
	int err;
	if (family == AF_INET6) {
		harderr = pingv6_ops.icmpv6_err_convert((u8)type, (u8)code, &err) != 0;
		// Without the receive-error option only a hard error on a connected socket is reported.
		// With it, every error is also put on the error queue.
		if (!inet_test_bit(INET_FLAGS_RECVERR6, sk)) {
			if (!harderr || sk->sk_state != TCP_ESTABLISHED)
				goto out;
		} else {
			pingv6_ops.ipv6_icmp_error(sk, skb, err, 0, info, (u8 *)icmph);
		}
		goto report;
	}
	switch (type) {
	case ICMP_DEST_UNREACH:
		if (code == ICMP_FRAG_NEEDED) {
			// The path MTU is updated even when the socket has discovery turned off; only the
			// report to the user is skipped then.
			ipv4_sk_update_pmtu(skb, sk, info);
			if (READ_ONCE(inet_sk(sk)->pmtudisc) == IP_PMTUDISC_DONT)
				goto out;
			err = EMSGSIZE;
			harderr = true;
			break;
		}
		err = EHOSTUNREACH;
		// The bound keeps a code from the network from indexing past the table. A larger code
		// stays a soft EHOSTUNREACH.
		if (code <= NR_ICMP_UNREACH) {
			err = icmp_err_convert[code].errno;
			harderr = icmp_err_convert[code].fatal;
		}
		break;
	case ICMP_SOURCE_QUENCH:
		err = EREMOTEIO;
		break;
	case ICMP_REDIRECT:
		// The route is updated whatever the error options say. A redirect is never a hard error,
		// so without the receive-error option nothing more happens.
		ipv4_sk_redirect(skb, sk);
		err = EREMOTEIO;
		break;
	case ICMP_PARAMETERPROB:
		err = EPROTO;
		harderr = true;
		break;
	default: /* time exceeded and the rest */
		err = EHOSTUNREACH;
		break;
	}

	if (!inet_test_bit(INET_FLAGS_RECVERR, sk)) {
		if (!harderr || sk->sk_state != TCP_ESTABLISHED)
			goto out;
	} else {
		ip_icmp_error(sk, skb, err, 0, info, (u8 *)icmph);
	}
report:
	// sk_err holds the positive errno and must be set before sk_error_report wakes those waiting
	// on the socket.
	WRITE_ONCE(sk->sk_err, err);
	sk_error_report(sk);
out:
	rcu_read_unlock();
}

// The backlog handler reports only success or failure, so the drop reason is reduced to 0 or -1.
int ping_queue_rcv_skb(struct sock *sk, struct sk_buff *skb) { return __ping_queue_rcv_skb(sk, skb) ? -1 : 0; }

// Checks a send for either family and copies the caller's ICMP header out. len counts that header,
// so a len of 64 with an 8-byte header leaves 56 bytes of payload.
int ping_common_sendmsg(int family, struct msghdr *msg, size_t len, void *user_icmph, size_t icmph_len)
{
	if (len > 0xFFFF)
		return -EMSGSIZE;
	if (len < icmph_len)
		return -EINVAL;
	if (msg->msg_flags & MSG_OOB)
		return -EOPNOTSUPP;
	/* All or nothing: a short copy leaves the message where it was. */
	if (memcpy_from_msg(user_icmph, msg, (int)icmph_len))
		return -EFAULT;
	auto *h = (const u8 *)user_icmph;
	if (!ping_supported(family, h[0], h[1]))
		return -EINVAL;
	return 0;
}

// Called back while packets are built, to copy the next fraglen payload bytes to their place and
// sum them on the way. offset can be ignored because the iterator keeps its own position.
int ping_getfrag(void *from, char *to, int offset, int fraglen, int odd, struct sk_buff *skb)
{
	auto *pfh = (struct pingfakehdr *)from;

	(void)offset;
	if (!csum_and_copy_from_iter_full(to, fraglen, &pfh->wcheck, &pfh->msg->msg_iter))
		return -EFAULT;
	/* IPv6 finishes the sum of every packet itself; IPv4 sums the whole
	 * datagram into the header of its first packet. */
	if (pfh->family == AF_INET6) {
		skb->csum = csum_block_add(skb->csum, pfh->wcheck, odd);
		skb->ip_summed = CHECKSUM_NONE;
		pfh->wcheck = 0;
	}
	return 0;
}

// Sends one echo request: checks the message, settles addresses and options, routes it, then
// builds and pushes the packets under the socket lock. Returns len, ICMP header included, or a
// negative error.
int ping_v4_sendmsg(struct sock *sk, struct msghdr *msg, size_t len)
{
	struct net *net = sock_net(sk);
	struct inet_sock *inet = inet_sk(sk);
	struct ip_options_data opt_copy;
	struct icmphdr user_icmph;
	struct pingfakehdr pfh;
	struct ipcm_cookie ipc;
	struct rtable *rt = nullptr;
	struct flowi4 fl4;
	bool free_opt = false;
	__be32 daddr, faddr, saddr;
	u8 tos, scope;
	int err;

	pr_debug("ping_v4_sendmsg(sk=%p,sk->num=%u)\n", inet, inet->inet_num);
	err = ping_common_sendmsg(AF_INET, msg, len, &user_icmph, sizeof(user_icmph));
	if (err)
		return err;

	if (msg->msg_name) {
		auto *usin = (struct sockaddr_in *)msg->msg_name;

		if (msg->msg_namelen < (int)sizeof(*usin))
			return -EINVAL;
		if (usin->sin_family != AF_INET)
			return -EAFNOSUPPORT;
		daddr = usin->sin_addr.s_addr;
	} else {
		// Without an address in the message the socket must be connected.
		if (sk->sk_state != TCP_ESTABLISHED)
			return -EDESTADDRREQ;
		daddr = inet->inet_daddr;
	}

	ipcm_init_sk(&ipc, inet);

	if (msg->msg_controllen) {
		err = ip_cmsg_send(sk, msg, &ipc, false);
		if (err) {
			// Parsing can fail after options were already allocated, so they are freed here too.
			kfree(ipc.opt);
			return err;
		}
		// Only options from the control message are heap memory to be freed at the end. This has
		// to be settled before ipcm_use_sock_options, which can supply the socket's own options
		// through opt_copy on the stack.
		if (ipc.opt)
			free_opt = true;
	}
	ipcm_use_sock_options(&ipc, inet, &opt_copy);

	// ipc.addr carries the source address up to here and the destination from the next line on, so
	// the source must be saved first.
	saddr = ipc.addr;
	ipc.addr = faddr = daddr;

	if (ipc.opt && ipc.opt->opt.srr) {
		err = -EINVAL;
		if (!daddr)
			goto out_free;
		// With source routing the route is looked up for the first hop, while ipc.addr keeps the
		// final destination.
		faddr = ipc.opt->opt.faddr;
	}
	tos = (u8)((ipc.tos != -1 ? ipc.tos : READ_ONCE(inet->tos)) & IPTOS_RT_MASK);
	// Link scope limits the lookup to directly reachable destinations, as the don't-route flags
	// and a strict source route demand.
	scope = (sock_flag(sk, SOCK_LOCALROUTE) || (msg->msg_flags & MSG_DONTROUTE) ||
		 (ipc.opt && ipc.opt->opt.is_strictroute))
			? RT_SCOPE_LINK
			: RT_SCOPE_UNIVERSE;

	if (ipv4_is_multicast(daddr)) {
		// An L3 master device named by the caller only selects the domain, so it too gives way to
		// the socket's multicast interface.
		if (!ipc.oif || netif_index_is_l3_master(net, ipc.oif))
			ipc.oif = READ_ONCE(inet->mc_index);
		if (!saddr)
			saddr = READ_ONCE(inet->mc_addr);
	} else if (!ipc.oif) {
		ipc.oif = READ_ONCE(inet->uc_index);
	}

	inet_flow_init(&fl4, sk, ipc.oif, ipc.sockc.mark, tos, scope, sk->sk_protocol,
		       inet_test_bit(INET_FLAGS_TRANSPARENT, sk) ? FLOWI_FLAG_ANYSRC : 0, faddr, saddr);
	fl4.fl4_icmp_type = user_icmph.type;
	fl4.fl4_icmp_code = user_icmph.code;

	security_sk_classify_flow(sk, &fl4.__fl_common);
	rt = ip_route_output_flow(net, &fl4, sk);
	if (IS_ERR(rt)) {
		err = PTR_ERR(rt);
		rt = nullptr;
		if (err == -ENETUNREACH)
			IP_INC_STATS(net, IPSTATS_MIB_OUTNOROUTES);
		goto out_free;
	}

	// Set ahead of the test: sending to a broadcast address needs SOCK_BROADCAST on the socket.
	err = -EACCES;
	if ((rt->rt_flags & RTCF_BROADCAST) && !sock_flag(sk, SOCK_BROADCAST))
		goto out;

	if ((msg->msg_flags & MSG_CONFIRM) && (msg->msg_flags & MSG_PROBE) && rt->dst.ops->confirm_neigh)
		rt->dst.ops->confirm_neigh(&rt->dst, &fl4.daddr);

	// For an unspecified destination, the address the route lookup settled on is used.
	if (!ipc.addr)
		ipc.addr = fl4.daddr;

	// The write queue belongs to the socket, so the lock is held from the first append to the push
	// or flush; otherwise two senders could mix their fragments.
	lock_sock(sk);
	pfh.icmph.type = user_icmph.type;
	pfh.icmph.code = user_icmph.code;
	pfh.icmph.checksum = 0;
	pfh.icmph.un.echo.id = inet->inet_sport; /* the socket's identifier, whatever the caller wrote */
	pfh.icmph.un.echo.sequence = user_icmph.un.echo.sequence;
	pfh.msg = msg;
	pfh.wcheck = 0;
	pfh.family = AF_INET;

	// len includes the ICMP header, whose room is reserved in the first packet and filled only by
	// ping_v4_push_pending_frames, once the whole payload has been summed. rt goes by address, so
	// the release at out acts on whatever is left in it.
	err = ip_append_data(sk, &fl4, ping_getfrag, &pfh, (int)len, sizeof(struct icmphdr), &ipc, &rt,
			     msg->msg_flags);
	if (err)
		ip_flush_pending_frames(sk);
	else
		err = ping_v4_push_pending_frames(sk, &pfh, &fl4);
	release_sock(sk);

out:
	ip_rt_put(rt);
out_free:
	if (free_opt)
		kfree(ipc.opt);
	return err ? err : (int)len;
}

// Reads one queued message, ICMP header included, and returns the number of bytes copied. With
// MSG_ERRQUEUE it reads the queue that ping_err fills instead.
int ping_recvmsg(struct sock *sk, struct msghdr *msg, size_t len, int flags, int *addr_len)
{
	struct inet_sock *isk = inet_sk(sk);
	int family = sk->sk_family;
	struct sk_buff *skb;
	size_t copied;
	int err;

	pr_debug("ping_recvmsg(sk=%p,sk->num=%u)\n", isk, isk->inet_num);
	if (flags & MSG_OOB)
		return -EOPNOTSUPP;
	if (flags & MSG_ERRQUEUE)
		return family == AF_INET6 ? pingv6_ops.ipv6_recv_error(sk, msg, (int)len, addr_len)
					  : inet_recv_error(sk, msg, (int)len, addr_len);

	skb = skb_recv_datagram(sk, flags, &err);
	if (!skb)
		goto out;

	copied = skb->len;
	// The rest of a message that does not fit is lost: 84 bytes read into a buffer of 64 return 64
	// with MSG_TRUNC set.
	if (copied > len) {
		msg->msg_flags |= MSG_TRUNC;
		copied = len;
	}
	err = skb_copy_datagram_msg(skb, 0, msg, (int)copied);
	if (err)
		goto done;

	sock_recv_timestamp(msg, sk, skb);

	if (family == AF_INET) {
		if (msg->msg_name) {
			auto *sin = (struct sockaddr_in *)msg->msg_name;

			memset(sin, 0, sizeof(*sin));
			sin->sin_family = AF_INET;
			sin->sin_addr.s_addr = ip_hdr(skb)->saddr;
			*addr_len = sizeof(*sin);
		}
		// The mask covers every flag bit from 0 up to INET_FLAGS_RECVFRAGSIZE; if that were bit 8,
		// it would be 0x1FF. It relies on the flags that ask for control messages being numbered
		// in that range.
		if (READ_ONCE(isk->inet_flags) & ((1ul << (INET_FLAGS_RECVFRAGSIZE + 1)) - 1))
			ip_cmsg_recv_offset(msg, sk, skb, 0, 0);
	} else if (family == AF_INET6) {
		struct ipv6_pinfo *np = inet6_sk(sk);

		if (msg->msg_name) {
			auto *sin6 = (struct sockaddr_in6 *)msg->msg_name;
			const struct ipv6hdr *ip6 = ipv6_hdr(skb);

			memset(sin6, 0, sizeof(*sin6));
			sin6->sin6_family = AF_INET6;
			sin6->sin6_addr = ip6->saddr;
			// The flow label is filled in only on request; otherwise the memset leaves it 0.
			if (inet_test_bit(INET_FLAGS_SNDFLOW, sk))
				sin6->sin6_flowinfo = ip6_flowinfo(ip6);
			if (ipv6_addr_needs_scope(&ip6->saddr))
				sin6->sin6_scope_id = (u32)inet6_iif(skb);
			*addr_len = sizeof(*sin6);
		}
		if (np->rxopt.all)
			pingv6_ops.ip6_datagram_recv_common_ctl(sk, msg, skb);
		if (skb->protocol == htons(ETH_P_IPV6) && np->rxopt.all)
			pingv6_ops.ip6_datagram_recv_specific_ctl(sk, msg, skb);
		else if (skb->protocol == htons(ETH_P_IP) &&
			 (READ_ONCE(isk->inet_flags) & ((1ul << (INET_FLAGS_RECVFRAGSIZE + 1)) - 1)))
			ip_cmsg_recv_offset(msg, sk, skb, 0, 0);
	}
	err = (int)copied;

done:
	skb_free_datagram(sk, skb);
out:
	pr_debug("ping_recvmsg -> %d\n", err);
	return err;
}

// Takes ping_table.lock, which stays held until ping_seq_stop. Position 0 is the header line, so
// position n is socket n - 1: 1 gives the first socket.
void *ping_seq_start(struct seq_file *seq, loff_t *pos, sa_family_t family)
{
	auto *state = (struct ping_iter_state *)seq->private_;

	state->bucket = 0;
	state->family = family;
	spin_lock(&ping_table.lock);
	return *pos ? ping_get_idx(seq, *pos - 1) : SEQ_START_TOKEN;
}

// The position moves on even at the end of the table, so a later start resumes past the last
// socket instead of showing it again.
void *ping_seq_next(struct seq_file *seq, void *v, loff_t *pos)
{
	++*pos;
	if (v == SEQ_START_TOKEN)
		return ping_get_first(seq, 0);
	return ping_get_next(seq, (struct sock *)v);
}

// Unlocks whatever v is, because ping_seq_start takes the lock even when it finds no socket.
void ping_seq_stop(struct seq_file *seq, void *v)
{
	(void)seq;
	(void)v;
	spin_unlock(&ping_table.lock);
}

const struct seq_operations ping_v4_seq_ops = {
	.start = ping_v4_seq_start,
	.stop = ping_seq_stop,
	.next = ping_seq_next,
	.show = ping_v4_seq_show,
};

// unhash and put_port are the same function, so a socket may pass through both; the second call
// finds it unhashed and does nothing.
struct proto ping_prot = {
	.close = ping_close,
	.pre_connect = ping_pre_connect,
	.connect = ip4_datagram_connect,
	.disconnect = __udp_disconnect,
	.init = ping_init_sock,
	.setsockopt = ip_setsockopt,
	.getsockopt = ip_getsockopt,
	.sendmsg = ping_v4_sendmsg,
	.recvmsg = ping_recvmsg,
	.bind = ping_bind,
	.backlog_rcv = ping_queue_rcv_skb,
	.release_cb = ip4_datagram_release_cb,
	.hash = ping_hash,
	.unhash = ping_unhash,
	.get_port = ping_get_port,
	.put_port = ping_unhash,
	.obj_size = sizeof(struct inet_sock),
	.name = "PING",
};

// Must run before the first socket is hashed, as it empties every bucket without releasing what is
// in it.
void ping_init(void)
{
	Guard<spinlock_t> guard(&ping_table.lock);
	for (auto &head : ping_table.hash)
		INIT_HLIST_HEAD(&head);
}

int ping_proc_init(void) { return register_pernet_subsys(&ping_v4_net_ops); }

void ping_proc_exit(void) { unregister_pernet_subsys(&ping_v4_net_ops); }

} // extern "C"
