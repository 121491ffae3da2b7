/* The IPv4 socket family: the protocol switch table that maps a socket
 * type and protocol to a transport, socket creation through it, the
 * per-namespace counters and defaults, and the family's start-up.
 *
 * The switch table is 11 lists, one per socket type. Writers hold
 * inetsw_lock with soft interrupts off; inet_create reads under RCU and
 * leaves RCU before anything that sleeps. Permanent rows come first in
 * each list; a later row goes right behind them, so the newest
 * non-permanent row is met first. */
#include <korvu/bpf-cgroup.h>
#include <korvu/capability.h>
#include <korvu/guard.h>
#include <korvu/arp.h>
#include <korvu/igmp.h>
#include <korvu/inet_common.h>
#include <korvu/inet_connection_sock.h>
#include <korvu/inetdevice.h>
#include <korvu/init.h>
#include <korvu/icmp.h>
#include <korvu/ip.h>
#include <korvu/ip_tunnels.h>
#include <korvu/module.h>
#include <korvu/mroute.h>
#include <korvu/net.h>
#include <korvu/net_namespace.h>
#include <korvu/percpu.h>
#include <korvu/printk.h>
#include <korvu/ping.h>
#include <korvu/protocol.h>
#include <korvu/route.h>
#include <korvu/raw.h>
#include <korvu/rculist.h>
#include <korvu/slab.h>
#include <korvu/sock.h>
#include <korvu/spinlock.h>
#include <korvu/timekeeping.h>
#include <korvu/tcp.h>
#include <korvu/udp.h>
#include <uapi/korvu/if_ether.h>
#include <uapi/korvu/socket.h>

namespace {

// Bounds every index into inetsw; both inet_create and inet_register_protosw check a type against
// it.
constexpr unsigned short SOCK_TYPES = 11;

// inet_init makes these lists usable before it registers the first row.
struct list_head inetsw[SOCK_TYPES];
DEFINE_SPINLOCK(inetsw_lock);

} // namespace

extern "C" {

// On success it returns with the RCU read lock still held, and the caller must release it; on
// error the lock is already released. A request for protocol 0 takes the first row with a real
// protocol and writes that number back, so a stream socket with 0 becomes TCP. 0 never matches a
// row that is itself 0, so a raw socket must name its protocol.
struct inet_protosw *inet_protosw_find(struct list_head *rows, int family, int type, int *protocol)
{
	for (int tries = 0;; tries++) {
		struct inet_protosw *answer;

		// The lock is taken anew for each walk because loading a module can sleep, and the list
		// may have changed meanwhile.
		rcu_read_lock();
		list_for_each_entry_rcu(answer, rows, list) {
			if (*protocol == answer->protocol) {
				if (*protocol != IPPROTO_IP)
					return answer;
			} else {
				if (*protocol == IPPROTO_IP) {
					*protocol = answer->protocol;
					return answer;
				}
				// A row with protocol 0 accepts any protocol; the caller's number stays as it was.
				if (answer->protocol == IPPROTO_IP)
					return answer;
			}
		}
		const int err = list_empty(rows) ? -ESOCKTNOSUPPORT : -EPROTONOSUPPORT;
		rcu_read_unlock();
		// Three walks with a module request after each of the first two; the error comes from the
		// last walk.
		if (tries == 2)
			return (struct inet_protosw *)ERR_PTR(err);
		/* First the exact type, then any type of the protocol. */
		if (tries == 0)
			request_module("net-pf-%d-proto-%d-type-%d", family, *protocol, type);
		else
			request_module("net-pf-%d-proto-%d", family, *protocol);
	}
}

void inet_sock_destruct(struct sock *sk)
{
	struct inet_sock *inet = inet_sk(sk);

	// The queues are emptied first because queued buffers are charged to the socket, and the
	// checks below expect those charges to be gone.
	skb_queue_purge_reason(&sk->sk_receive_queue, SKB_DROP_REASON_QUEUE_PURGE);
	skb_queue_purge_reason(&sk->sk_error_queue, SKB_DROP_REASON_QUEUE_PURGE);
	// With the reservation cleared, the reclaim can give that memory back too.
	sk->sk_reserved_mem = 0;
	sk_mem_reclaim(sk);

	// A stream socket that is not closed, or any socket not marked dead, may still be in use: it
	// is reported and its options and routes are left alone.
	if (sk->sk_type == SOCK_STREAM && sk->sk_state != TCP_CLOSE) {
		pr_err("IPv4: Attempt to release TCP socket in state %d %p\n", sk->sk_state, sk);
		return;
	}
	if (!sock_flag(sk, SOCK_DEAD)) {
		pr_err("IPv4: Attempt to release alive inet socket %p\n", sk);
		return;
	}

	WARN_ON_ONCE(atomic_read(&sk->sk_rmem_alloc));
	WARN_ON_ONCE(refcount_read(&sk->sk_wmem_alloc) > 1);
	WARN_ON_ONCE(sk->sk_wmem_queued);
	WARN_ON_ONCE(sk->sk_prot->forward_alloc_get ? sk->sk_prot->forward_alloc_get(sk) : sk->sk_forward_alloc);

	struct ip_options_rcu *opt = rcu_dereference_protected(inet->inet_opt, 1);
	// Readers under RCU may still be looking at the options, so they are freed only after a grace
	// period.
	if (opt)
		kfree_rcu(opt, rcu);
	__sk_dst_reset(sk);
	// Swapping in null takes the route out in one step, so its reference is dropped once.
	struct dst_entry *rx = (struct dst_entry *)xchg((void **)&sk->sk_rx_dst, (void *)nullptr);
	if (rx)
		dst_release(rx);
}

// kern marks a socket made by the kernel itself: it skips both the raw-socket capability check and
// the control-group program.
int inet_create(struct net *net, struct socket *sock, int protocol, int kern)
{
	struct inet_protosw *answer;
	struct proto *answer_prot;
	unsigned char answer_flags;
	struct inet_sock *inet;
	struct sock *sk;
	int err = 0;

	if (protocol < 0 || protocol >= IPPROTO_MAX)
		return -EINVAL;
	sock->state = SS_UNCONNECTED;
	if (sock->type >= SOCK_TYPES)
		return -ESOCKTNOSUPPORT;

	// May replace protocol 0 by the real number, and returns with the RCU read lock held, so each
	// path below has to release it.
	answer = inet_protosw_find(&inetsw[sock->type], PF_INET, sock->type, &protocol);
	if (IS_ERR(answer))
		return (int)PTR_ERR(answer);

	if (sock->type == SOCK_RAW && !kern && !ns_capable(net->user_ns, CAP_NET_RAW)) {
		rcu_read_unlock();
		return -EPERM;
	}

	// What is needed from the row is copied out under RCU; after the unlock the row may be
	// unregistered, and the allocation below may sleep.
	sock->ops = answer->ops;
	answer_prot = answer->prot;
	answer_flags = answer->flags;
	rcu_read_unlock();

	WARN_ON_ONCE(answer_prot->slab == nullptr);

	sk = sk_alloc(net, PF_INET, GFP_KERNEL, answer_prot, kern);
	if (!sk)
		return -ENOMEM;

	if (answer_flags & INET_PROTOSW_REUSE)
		sk->sk_reuse = 1; /* SK_CAN_REUSE */

	inet = inet_sk(sk);
	if (answer_flags & INET_PROTOSW_ICSK)
		inet_init_csk_locks(sk);
	inet_assign_bit(INET_FLAGS_IS_ICSK, sk, answer_flags & INET_PROTOSW_ICSK);
	inet_clear_bit(INET_FLAGS_NODEFRAG, sk);

	// For a raw socket the protocol takes the place of a port. With IPPROTO_RAW the sender
	// supplies the IP header itself.
	if (sock->type == SOCK_RAW) {
		inet->inet_num = protocol;
		if (protocol == IPPROTO_RAW)
			inet_set_bit(INET_FLAGS_HDRINCL, sk);
	}

	atomic_set(&inet->inet_id, 0);
	inet->pmtudisc = READ_ONCE(net->ipv4.sysctl_ip_no_pmtu_disc) ? IP_PMTUDISC_DONT : IP_PMTUDISC_WANT;

	// This fills in the general defaults and ties sk to sock, so the family's own values are set
	// after it.
	sock_init_data(sock, sk);
	sk->sk_destruct = inet_sock_destruct;
	sk->sk_protocol = protocol;
	sk->sk_backlog_rcv = sk->sk_prot->backlog_rcv;
	sk->sk_txrehash = READ_ONCE(net->core.sysctl_txrehash);

	// -1 means that no TTL was chosen for this socket; multicast starts at 1 and so stays on the
	// local network.
	inet->uc_ttl = -1;
	inet_set_bit(INET_FLAGS_MC_LOOP, sk);
	inet->mc_ttl = 1;
	inet_set_bit(INET_FLAGS_MC_ALL, sk);
	inet->mc_index = 0;
	inet->mc_list = nullptr;
	inet->rcv_tos = 0;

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

// sk_common_release gives up the socket; clearing sock->sk keeps the caller from reaching it
// again.
out_release:
	sk_common_release(sk);
	sock->sk = nullptr;
	return err;
}

// The row is linked in, not copied, so p must stay valid until inet_unregister_protosw returns.
// Refusals are only logged; the caller gets no result.
void inet_register_protosw(struct inet_protosw *p)
{
	struct list_head *lh;
	struct inet_protosw *answer;
	struct list_head *last_perm;
	int protocol = p->protocol;

	if (p->type >= SOCK_TYPES) {
		pr_err("IPv4: Ignoring attempt to register invalid socket type %d\n", p->type);
		return;
	}

	// The guard holds the lock to the end of the function, the early returns included.
	Guard<spinlock_t, Bh> guard(&inetsw_lock);
	if (inet_protosw_listed(&inetsw[p->type], p)) {
		pr_err("IPv4: Ignoring attempt to register protocol %d twice\n", protocol);
		return;
	}
	last_perm = &inetsw[p->type];
	// last_perm ends at the last permanent row, or at the list head if there is none. With
	// permanent UDP and ordinary ICMP in the datagram list, a new row lands between them. Only
	// permanent rows are checked for the same protocol, so a new row can shadow an ordinary one.
	list_for_each(lh, &inetsw[p->type]) {
		answer = list_entry(lh, struct inet_protosw, list);
		if (!(answer->flags & INET_PROTOSW_PERMANENT))
			break;
		if (protocol == answer->protocol) {
			pr_err("IPv4: Attempt to override permanent protocol %d\n", protocol);
			return;
		}
		last_perm = lh;
	}
	list_add_rcu(&p->list, last_perm);
}

void inet_unregister_protosw(struct inet_protosw *p)
{
	if (p->flags & INET_PROTOSW_PERMANENT) {
		pr_err("IPv4: Attempt to unregister permanent protocol %d\n", p->protocol);
		return;
	}
	{
		Guard<spinlock_t, Bh> guard(&inetsw_lock);
		list_del_rcu(&p->list);
	}
	// This waits for readers that may still see the row and can sleep, so it comes after the lock
	// is dropped. Afterwards the row's memory may be reused.
	synchronize_net();
}

// *sk is set only when the result is 0. The socket allocates with GFP_ATOMIC because it is used
// where sleeping is not allowed.
int inet_ctl_sock_create(struct sock **sk, unsigned short family, unsigned short type, unsigned char protocol,
			 struct net *net)
{
	struct socket *sock;
	int rc = sock_create_kern(net, family, type, protocol, &sock);

	if (rc == 0) {
		*sk = sock->sk;
		(*sk)->sk_allocation = GFP_ATOMIC;
		(*sk)->sk_use_task_frag = false;
		/* Input must never find a control socket. */
		(*sk)->sk_prot->unhash(*sk);
		/* Replies leave through a control socket while the receiving
		 * socket's spin lock is held: the control sockets' locks are
		 * a class of their own, initialised here. */
		spin_lock_init(&(*sk)->sk_lock.slock);
	}
	return rc;
}

// offt counts unsigned longs, not bytes. Possible CPUs are summed rather than online ones, so
// counts from a CPU that went offline are kept. Without a lock the total is only a snapshot.
unsigned long snmp_fold_field(void __percpu *mib, int offt)
{
	unsigned long res = 0;
	unsigned int i;

	for_each_possible_cpu(i)
		res += ((unsigned long *)per_cpu_ptr(mib, i))[offt];
	return res;
}

/* Milliseconds since midnight UTC, as the timestamp option carries them. */
__be32 inet_current_timestamp(void)
{
	struct timespec64 ts;
	u32 secs;
	u32 msecs;

	ktime_get_real_ts64(&ts);
	// At 01:02:03.456 this gives 3723 seconds and a result of 3723456. The largest value,
	// 86399999, fits easily in 32 bits.
	secs = (u32)(ts.tv_sec % 86400);
	msecs = secs * 1000 + (u32)(ts.tv_nsec / 1000000);
	return htonl(msecs);
}

// Either all the counters exist on return or none do.
int ipv4_mib_init_net(struct net *net)
{
	struct netns_mib *mib = &net->mib;

	mib->tcp_statistics = alloc_percpu(struct tcp_mib);
	if (!mib->tcp_statistics)
		goto err_tcp_mib;
	mib->ip_statistics = alloc_percpu(struct ipstats_mib);
	if (!mib->ip_statistics)
		goto err_ip_mib;
	mib->net_statistics = alloc_percpu(struct korvu_mib);
	if (!mib->net_statistics)
		goto err_net_mib;
	mib->udp_statistics = alloc_percpu(struct udp_mib);
	if (!mib->udp_statistics)
		goto err_udp_mib;
	mib->udplite_statistics = alloc_percpu(struct udp_mib);
	if (!mib->udplite_statistics)
		goto err_udplite_mib;
	mib->icmp_statistics = alloc_percpu(struct icmp_mib);
	if (!mib->icmp_statistics)
		goto err_icmp_mib;
	mib->icmpmsg_statistics = (struct icmpmsg_mib *)kzalloc(sizeof(struct icmpmsg_mib), GFP_KERNEL);
	if (!mib->icmpmsg_statistics)
		goto err_icmpmsg_mib;

	/* The constants TCP reports, folded from this CPU's copy alone. */
	SNMP_ADD_STATS(mib->tcp_statistics, TCP_MIB_RTOALGORITHM, 1);
	// The retransmission limits are in milliseconds: 200 and 120000, which is two minutes. A
	// MAXCONN of -1 says there is no fixed limit.
	SNMP_ADD_STATS(mib->tcp_statistics, TCP_MIB_RTOMIN, 200);
	SNMP_ADD_STATS(mib->tcp_statistics, TCP_MIB_RTOMAX, 120000);
	SNMP_ADD_STATS(mib->tcp_statistics, TCP_MIB_MAXCONN, -1);
	return 0;

// Each label is named after the allocation that failed and falls through to free the earlier ones,
// newest first. A new counter needs its label at the matching place.
err_icmpmsg_mib:
	free_percpu(mib->icmp_statistics);
err_icmp_mib:
	free_percpu(mib->udplite_statistics);
err_udplite_mib:
	free_percpu(mib->udp_statistics);
err_udp_mib:
	free_percpu(mib->net_statistics);
err_net_mib:
	free_percpu(mib->ip_statistics);
err_ip_mib:
	free_percpu(mib->tcp_statistics);
err_tcp_mib:
	return -ENOMEM;
}

void ipv4_mib_exit_net(struct net *net)
{
	struct netns_mib *mib = &net->mib;

	kfree(mib->icmpmsg_statistics);
	free_percpu(mib->icmp_statistics);
	free_percpu(mib->udplite_statistics);
	free_percpu(mib->udp_statistics);
	free_percpu(mib->net_statistics);
	free_percpu(mib->ip_statistics);
	free_percpu(mib->tcp_statistics);
	// ipv4_mib_init_net does not allocate this one, but it is released here, so whoever sets the
	// pointer must not free it as well.
	free_percpu(mib->mptcp_statistics);
}

// Sets each new namespace's defaults: 32768 to 60999 for automatically chosen local ports, and
// 1024 as the first port that needs no privilege.
int inet_init_net(struct net *net)
{
	struct netns_ipv4 *v4 = &net->ipv4;

	seqlock_init(&v4->ip_local_ports.lock);
	v4->ip_local_ports.range[0] = 32768;
	v4->ip_local_ports.range[1] = 60999;

	/* An empty range: no group may open ping sockets until it is set. */
	seqlock_init(&v4->ping_group_range.lock);
	v4->ping_group_range.range[0] = make_kgid(&init_user_ns, 1);
	v4->ping_group_range.range[1] = make_kgid(&init_user_ns, 0);

	v4->sysctl_ip_default_ttl = IPDEFTTL;
	v4->sysctl_ip_fwd_update_priority = 1;
	v4->sysctl_ip_dynaddr = 0;
	v4->sysctl_ip_early_demux = 1;
	v4->sysctl_udp_early_demux = 1;
	v4->sysctl_tcp_early_demux = 1;
	v4->sysctl_tcp_timestamps = 1;
	v4->sysctl_nexthop_compat_mode = 1;
	v4->sysctl_ip_prot_sock = 1024;
	v4->sysctl_igmp_max_memberships = 20;
	v4->sysctl_igmp_max_msf = 10;
	v4->sysctl_igmp_qrv = 2;
	v4->sysctl_igmp_llm_reports = 1;

	mutex_init(&v4->ra_mutex);
	return 0;
}

} // extern "C"

namespace {

// Once registered, a request for a PF_INET socket reaches inet_create through this record.
const struct net_proto_family inet_family_ops = {
	.family = PF_INET,
	.create = inet_create,
	.owner = nullptr,
};

struct pernet_operations ipv4_mib_ops = {
	.init = ipv4_mib_init_net,
	.exit = ipv4_mib_exit_net,
	.id = nullptr,
	.size = 0,
};

struct packet_type ip_packet_type = {
	.type = htons(ETH_P_IP),
	.func = ip_rcv,
	.list_func = ip_list_rcv,
};

// There is no exit step, since inet_init_net allocates nothing.
struct pernet_operations af_inet_ops = {
	.init = inet_init_net,
	.id = nullptr,
	.size = 0,
};

/* The rows of the transports that exist, registered in this order. */
struct inet_protosw inetsw_array[] = {
	{
		.list = {},
		.type = SOCK_STREAM,
		.protocol = IPPROTO_TCP,
		.prot = &tcp_prot,
		.ops = &inet_stream_ops,
		.flags = INET_PROTOSW_PERMANENT | INET_PROTOSW_ICSK,
	},
	{
		.list = {},
		.type = SOCK_DGRAM,
		.protocol = IPPROTO_UDP,
		.prot = &udp_prot,
		.ops = &inet_dgram_ops,
		.flags = INET_PROTOSW_PERMANENT,
	},
	{
		.list = {},
		.type = SOCK_DGRAM,
		.protocol = IPPROTO_ICMP,
		.prot = &ping_prot,
		.ops = &inet_sockraw_ops,
		.flags = INET_PROTOSW_REUSE,
	},
	{
		.list = {},
		.type = SOCK_RAW,
		.protocol = IPPROTO_IP, /* any */
		.prot = &raw_prot,
		.ops = &inet_sockraw_ops,
		.flags = INET_PROTOSW_REUSE,
	},
};

const struct net_protocol udp_protocol = {
	.handler = udp_rcv,
	.err_handler = udp_err,
	.no_policy = 1,
	.icmp_strict_tag_validation = 0,
	.secret = 0,
};

// ICMP errors about IGMP packets have no handler.
const struct net_protocol igmp_protocol = {
	.handler = igmp_rcv,
	.err_handler = nullptr,
	.no_policy = 0,
	.icmp_strict_tag_validation = 0,
	.secret = 0,
};

/* The proc files, in order. Start-up goes on without them when one cannot
 * be made; those made before it go again. */
void inet_proc_init(void)
{
	if (raw_proc_init())
		return;
	if (tcp4_proc_init()) {
		raw_proc_exit();
		return;
	}
	if (udp4_proc_init()) {
		tcp4_proc_exit();
		raw_proc_exit();
		return;
	}
	if (ping_proc_init()) {
		udp4_proc_exit();
		tcp4_proc_exit();
		raw_proc_exit();
		return;
	}
	if (ip_misc_proc_init()) {
		ping_proc_exit();
		udp4_proc_exit();
		tcp4_proc_exit();
		raw_proc_exit();
	}
}

/* The transports registered, in order; undone in reverse when one fails. */
struct proto *const inet_transports[] = {&tcp_prot, &udp_prot, &raw_prot, &ping_prot};

// Only failures up to the registration of the family are undone and returned. Later ones are
// logged and start-up goes on, or they panic where IPv4 cannot run without the part.
int inet_init(void)
{
	unsigned int registered = 0;
	int rc = 0;

	// registered counts the successes, so the unwinding at the end skips the transport that
	// failed.
	for (; registered < ARRAY_SIZE(inet_transports); registered++) {
		rc = proto_register(inet_transports[registered], 1);
		if (rc)
			goto out_unregister;
	}

	rc = sock_register(&inet_family_ops);
	if (rc)
		goto out_unregister;
	ip_static_sysctl_init();

	if (inet_add_protocol(&udp_protocol, IPPROTO_UDP) < 0)
		pr_crit("%s: Cannot add UDP protocol\n", __func__);
	if (inet_add_protocol(&tcp_protocol, IPPROTO_TCP) < 0)
		pr_crit("%s: Cannot add TCP protocol\n", __func__);

	// The heads must be set up before any row is added, as inet_register_protosw walks the list.
	for (auto &head : inetsw)
		INIT_LIST_HEAD(&head);
	for (auto &row : inetsw_array)
		inet_register_protosw(&row);

	if (inet_add_protocol(&icmp_protocol, IPPROTO_ICMP) < 0)
		pr_crit("IPv4: %s: Cannot add ICMP protocol\n", __func__);
	if (inet_add_protocol(&igmp_protocol, IPPROTO_IGMP) < 0)
		pr_crit("IPv4: %s: Cannot add IGMP protocol\n", __func__);

	arp_init();
	ip_init();
	tcp_init();
	tcp_v4_init();
	udp_init();
	udplite4_register();
	raw_init();
	ping_init();

	if (register_pernet_subsys(&ipv4_mib_ops))
		panic("%s: Cannot init ipv4 mibs\n", __func__);

	// An IPv4 control socket is made through inet_create, so the switch table and the transports
	// have to be ready by now.
	if (icmp_init() < 0)
		panic("Failed to create the ICMP control socket.\n");

	if (ip_mr_init())
		pr_crit("IPv4: %s: Cannot init ipv4 mroute\n", __func__);

	if (register_pernet_subsys(&af_inet_ops))
		pr_crit("IPv4: %s: Cannot init ipv4 inet pernet ops\n", __func__);

	/* After the transports' namespace set-up, whose records the
	 * settings point into. */
	if (sysctl_ipv4_init())
		pr_crit("IPv4: %s: Cannot register the settings\n", __func__);

	ipfrag_init();

	/* After the transports: each namespace gets a datagram socket. */
	if (igmp_mc_init())
		pr_crit("IPv4: %s: Cannot init IGMP\n", __func__);

	// From here on received IPv4 frames reach ip_rcv, so the protocol handlers and counters are
	// set up before it.
	dev_add_pack(&ip_packet_type);
	inet_proc_init();
	ip_tunnel_core_init();
	return 0;

out_unregister:
	// Testing before the decrement visits index registered - 1 down to 0, and nothing when the
	// first registration failed.
	while (registered--)
		proto_unregister(inet_transports[registered]);
	return rc;
}

} // namespace

fs_initcall(inet_init);
