// In-kernel tests of the IPv4 family: the receive-handler table, the
// socket switch table and creation through it (with a test transport on
// socket types no real IPv4 transport uses), control sockets, and the
// per-namespace counters and defaults.
#include <korvu/errno.h>
#include <korvu/ip.h>
#include <korvu/inet_common.h>
#include <korvu/inet_connection_sock.h>
#include <korvu/lockdep.h>
#include <korvu/spinlock.h>
#include <korvu/ktest.h>
#include <korvu/net.h>
#include <korvu/net_namespace.h>
#include <korvu/protocol.h>
#include <korvu/sock.h>
#include <korvu/string.h>
#include <korvu/user_namespace.h>
#include <uapi/korvu/socket.h>

namespace af_inet_ktest {

namespace {

// The protocol numbers the tests claim: unassigned ones no transport takes.
constexpr unsigned char PROTO_A = 253;
constexpr unsigned char PROTO_B = 254;

int handler_a(struct sk_buff *) { return 0; }
int handler_b(struct sk_buff *) { return 0; }
const struct net_protocol prot_a = {.handler = handler_a};
const struct net_protocol prot_b = {.handler = handler_b};

KTEST(inet_family, handler_slot_holds_one_handler)
{
	KTEST_ASSERT_EQ(t, inet_add_protocol(&prot_a, PROTO_A), 0);
	// A second handler is refused and the first stays.
	KTEST_EXPECT_EQ(t, inet_add_protocol(&prot_b, PROTO_A), -1);
	KTEST_EXPECT(t, rcu_access_pointer(inet_protos[PROTO_A]) == &prot_a);
	// Removing the wrong one fails and leaves the slot alone.
	KTEST_EXPECT_EQ(t, inet_del_protocol(&prot_b, PROTO_A), -1);
	KTEST_EXPECT(t, rcu_access_pointer(inet_protos[PROTO_A]) == &prot_a);
	KTEST_EXPECT_EQ(t, inet_del_protocol(&prot_a, PROTO_A), 0);
	KTEST_EXPECT(t, rcu_access_pointer(inet_protos[PROTO_A]) == nullptr);
	// The slot is free again.
	KTEST_EXPECT_EQ(t, inet_add_protocol(&prot_b, PROTO_A), 0);
	KTEST_EXPECT_EQ(t, inet_del_protocol(&prot_b, PROTO_A), 0);
}

// A transport that counts what creation calls.
struct calls {
	int hash;
	int unhash;
	int init;
	int init_result;
	int hash_result;
};
calls seen;

int t_hash(struct sock *)
{
	seen.hash++;
	return seen.hash_result;
}
void t_unhash(struct sock *) { seen.unhash++; }
int t_init(struct sock *)
{
	seen.init++;
	return seen.init_result;
}

struct proto test_prot = {
	.init = t_init,
	.hash = t_hash,
	.unhash = t_unhash,
	.obj_size = sizeof(struct inet_sock),
	.name = "KTESTINET",
};

int t_release(struct socket *sock)
{
	if (sock->sk)
		sk_common_release(sock->sk);
	return 0;
}

// Two operation tables, so a test can tell which row served a socket.
struct proto_ops ops_1 = {.family = PF_INET, .release = t_release};
struct proto_ops ops_2 = {.family = PF_INET, .release = t_release};
struct proto_ops ops_3 = {.family = PF_INET, .release = t_release};

bool registered;
void register_test_prot()
{
	if (!registered && proto_register(&test_prot, 1) == 0)
		registered = true;
}

struct created {
	int err;
	const struct proto_ops *ops;
	int protocol;
	bool hdrincl;
	unsigned int reuse;
	__be16 sport;
};

created create(int type, int protocol)
{
	struct socket *sock = nullptr;
	created c = {};

	c.err = sock_create_kern(&init_net, PF_INET, type, protocol, &sock);
	if (c.err)
		return c;
	c.ops = sock->ops;
	c.protocol = sock->sk->sk_protocol;
	c.hdrincl = inet_test_bit(INET_FLAGS_HDRINCL, sock->sk);
	c.reuse = sock->sk->sk_reuse;
	c.sport = inet_sk(sock->sk)->inet_sport;
	sock_release(sock);
	return c;
}

// Type 4 (reliable datagrams) has no IPv4 transport; the rows below live
// for the rest of the boot, since permanent rows cannot be removed.
constexpr unsigned short T = SOCK_RDM;
struct inet_protosw perm_a = {.type = T, .protocol = PROTO_A, .prot = &test_prot, .ops = &ops_1,
			      .flags = INET_PROTOSW_PERMANENT};
struct inet_protosw perm_a_again = {.type = T, .protocol = PROTO_A, .prot = &test_prot, .ops = &ops_2,
				    .flags = INET_PROTOSW_PERMANENT};
struct inet_protosw loose_b = {.type = T, .protocol = PROTO_B, .prot = &test_prot, .ops = &ops_2,
			       .flags = INET_PROTOSW_REUSE};
struct inet_protosw loose_b_newer = {.type = T, .protocol = PROTO_B, .prot = &test_prot, .ops = &ops_3,
				     .flags = 0};
struct inet_protosw bad_type = {.type = 11, .protocol = PROTO_A, .prot = &test_prot, .ops = &ops_1, .flags = 0};

KTEST(inet_family, switch_rows_choose_the_transport)
{
	register_test_prot();
	KTEST_ASSERT(t, registered);

	// Nothing registered for the type: the type is unsupported.
	KTEST_EXPECT_EQ(t, create(T, 0).err, -ESOCKTNOSUPPORT);

	inet_register_protosw(&perm_a);
	inet_register_protosw(&perm_a_again); // refused: overrides a permanent row
	inet_register_protosw(&bad_type);     // ignored
	inet_register_protosw(&loose_b);
	inet_register_protosw(&loose_b_newer); // met before loose_b
	inet_register_protosw(&loose_b);       // already listed: refused, the list stays whole

	struct row {
		int protocol;
		int err;
		const struct proto_ops *ops;
		int got_protocol;
		unsigned int reuse;
	};
	const row rows[] = {
		{0, 0, &ops_1, PROTO_A, 0},            // 0 takes the first named row
		{PROTO_A, 0, &ops_1, PROTO_A, 0},      // the permanent row kept its place
		{PROTO_B, 0, &ops_3, PROTO_B, 0},      // the newest loose row first
		{17, -EPROTONOSUPPORT, nullptr, 0, 0}, // rows exist, none matches
		{262, -EPROTONOSUPPORT, nullptr, 0, 0},
		{IPPROTO_MAX, -EINVAL, nullptr, 0, 0},
		{-1, -EINVAL, nullptr, 0, 0},
	};
	for (const row &r : rows) {
		created c = create(T, r.protocol);
		KTEST_EXPECT_EQ(t, c.err, r.err);
		if (r.err)
			continue;
		KTEST_EXPECT(t, c.ops == r.ops);
		KTEST_EXPECT_EQ(t, c.protocol, r.got_protocol);
		KTEST_EXPECT_EQ(t, c.reuse, r.reuse);
	}

	// Removing the newer loose row uncovers the older, which allows reuse.
	inet_unregister_protosw(&loose_b_newer);
	created c = create(T, PROTO_B);
	KTEST_EXPECT_EQ(t, c.err, 0);
	KTEST_EXPECT(t, c.ops == &ops_2);
	KTEST_EXPECT_EQ(t, c.reuse, 1u);
	inet_unregister_protosw(&loose_b);
	KTEST_EXPECT_EQ(t, create(T, PROTO_B).err, -EPROTONOSUPPORT);

	// A permanent row cannot be removed.
	inet_unregister_protosw(&perm_a);
	KTEST_EXPECT_EQ(t, create(T, PROTO_A).err, 0);

	// A type with no rows at all.
	KTEST_EXPECT_EQ(t, create(SOCK_SEQPACKET, 0).err, -ESOCKTNOSUPPORT);
}

KTEST(inet_family, raw_sockets_are_hashed_at_creation)
{
	register_test_prot();
	KTEST_ASSERT(t, registered);
	struct inet_protosw raw_any = {.type = SOCK_RAW, .protocol = IPPROTO_IP, .prot = &test_prot, .ops = &ops_1,
				       .flags = INET_PROTOSW_REUSE};
	inet_register_protosw(&raw_any);

	// A wildcard row never serves a request for protocol 0.
	KTEST_EXPECT_EQ(t, create(SOCK_RAW, 0).err, -EPROTONOSUPPORT);

	memset(&seen, 0, sizeof(seen));
	created c = create(SOCK_RAW, IPPROTO_RAW);
	KTEST_EXPECT_EQ(t, c.err, 0);
	KTEST_EXPECT_EQ(t, c.protocol, IPPROTO_RAW);
	KTEST_EXPECT(t, c.hdrincl);
	KTEST_EXPECT_EQ(t, c.sport, htons(IPPROTO_RAW));
	KTEST_EXPECT_EQ(t, seen.hash, 1);
	KTEST_EXPECT_EQ(t, seen.init, 1);

	c = create(SOCK_RAW, PROTO_A);
	KTEST_EXPECT_EQ(t, c.err, 0);
	KTEST_EXPECT(t, !c.hdrincl);

	// A failing hash or init releases the new socket and returns the error.
	memset(&seen, 0, sizeof(seen));
	seen.hash_result = -EADDRINUSE;
	KTEST_EXPECT_EQ(t, create(SOCK_RAW, PROTO_A).err, -EADDRINUSE);
	KTEST_EXPECT_EQ(t, seen.init, 0);
	KTEST_EXPECT_EQ(t, seen.unhash, 1);
	memset(&seen, 0, sizeof(seen));
	seen.init_result = -ENOBUFS;
	KTEST_EXPECT_EQ(t, create(SOCK_RAW, PROTO_A).err, -ENOBUFS);
	KTEST_EXPECT_EQ(t, seen.unhash, 1);

	memset(&seen, 0, sizeof(seen));
	struct sock *ctl = nullptr;
	KTEST_EXPECT_EQ(t, inet_ctl_sock_create(&ctl, PF_INET, SOCK_RAW, PROTO_B, &init_net), 0);
	KTEST_ASSERT(t, ctl != nullptr);
	KTEST_EXPECT_EQ(t, seen.unhash, 1); // taken out of the transport's table
	KTEST_EXPECT_EQ(t, ctl->sk_allocation, GFP_ATOMIC);
	KTEST_EXPECT(t, !ctl->sk_use_task_frag);
	sock_release(ctl->sk_socket);

	inet_unregister_protosw(&raw_any);
	/* Its row gone, the system's own raw sockets serve the type again. */
	created back = create(SOCK_RAW, PROTO_A);
	KTEST_EXPECT_EQ(t, back.err, 0);
	KTEST_EXPECT(t, back.ops == &inet_sockraw_ops);
	KTEST_EXPECT_EQ(t, back.protocol, PROTO_A);
}

/* A connection socket's queue locks are set up by the family's create
 * operation, as a clone's are, for IPv4 and IPv6 alike, so the checker
 * knows both; a datagram socket is no connection socket. */
KTEST(inet_family, connection_sockets_get_their_queue_locks)
{
	const struct {
		int family, type, protocol;
		bool icsk;
	} rows[] = {
		{AF_INET, SOCK_STREAM, IPPROTO_TCP, true},
		{AF_INET6, SOCK_STREAM, IPPROTO_TCP, true},
		{AF_INET, SOCK_DGRAM, IPPROTO_UDP, false},
	};
	for (const auto &r : rows) {
		struct socket *sock = nullptr;
		KTEST_ASSERT_EQ(t, sock_create_kern(&init_net, r.family, r.type, r.protocol, &sock), 0);
		struct sock *sk = sock->sk;
		KTEST_EXPECT_EQ(t, (bool)inet_test_bit(INET_FLAGS_IS_ICSK, sk), r.icsk);
		if (r.icsk) {
			struct request_sock_queue *queue = &inet_csk(sk)->icsk_accept_queue;
			KTEST_EXPECT(t, lockdep_lock_known(&queue->rskq_lock));
			KTEST_EXPECT(t, lockdep_lock_known(&queue->fastopenq.lock));
			/* Taken once each, as the accept and fast-open paths do. */
			spin_lock_bh(&queue->rskq_lock);
			spin_unlock_bh(&queue->rskq_lock);
			spin_lock_bh(&queue->fastopenq.lock);
			spin_unlock_bh(&queue->fastopenq.lock);
		}
		sock_release(sock);
	}
}

KTEST(inet_family, namespace_counters_and_defaults)
{
	struct net *net = copy_net_ns(CL_NEW_NET_NS, &init_user_ns, &init_net);
	KTEST_ASSERT(t, !IS_ERR(net));

	void *tcp = net->mib.tcp_statistics;
	KTEST_EXPECT_EQ(t, snmp_fold_field(tcp, TCP_MIB_RTOALGORITHM), 1ul);
	KTEST_EXPECT_EQ(t, snmp_fold_field(tcp, TCP_MIB_RTOMIN), 200ul);
	KTEST_EXPECT_EQ(t, snmp_fold_field(tcp, TCP_MIB_RTOMAX), 120000ul);
	KTEST_EXPECT_EQ(t, (long)snmp_fold_field(tcp, TCP_MIB_MAXCONN), -1l);
	KTEST_EXPECT_EQ(t, snmp_fold_field(tcp, TCP_MIB_ACTIVEOPENS), 0ul);

	// Counts made on any CPU add up.
	unsigned long before = snmp_fold_field(net->mib.ip_statistics, IPSTATS_MIB_INPKTS);
	for (int i = 0; i < 5; i++)
		IP_INC_STATS(net, IPSTATS_MIB_INPKTS);
	KTEST_EXPECT_EQ(t, snmp_fold_field(net->mib.ip_statistics, IPSTATS_MIB_INPKTS), before + 5);
	KTEST_EXPECT(t, net->mib.icmpmsg_statistics != nullptr);

	KTEST_EXPECT_EQ(t, net->ipv4.sysctl_ip_default_ttl, 64);
	KTEST_EXPECT_EQ(t, net->ipv4.ip_local_ports.range[0], 32768);
	KTEST_EXPECT_EQ(t, net->ipv4.ip_local_ports.range[1], 60999);
	KTEST_EXPECT_EQ(t, net->ipv4.sysctl_ip_prot_sock, 1024);
	KTEST_EXPECT_EQ(t, net->ipv4.sysctl_igmp_max_memberships, 20);
	KTEST_EXPECT_EQ(t, net->ipv4.sysctl_ip_early_demux, 1);
	// The ping range starts empty.
	KTEST_EXPECT(t, gid_gt(net->ipv4.ping_group_range.range[0], net->ipv4.ping_group_range.range[1]));
	put_net(net);

	u32 ms = ntohl(inet_current_timestamp());
	KTEST_EXPECT_LT(t, ms, 86400000u);
}

} // namespace

} // namespace af_inet_ktest
