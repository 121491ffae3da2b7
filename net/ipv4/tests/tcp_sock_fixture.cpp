// The test transport of tcp_sock_fixture.h.
#include "tcp_sock_fixture.h"
#include "csk_test_table.h"
#include <korvu/bottom_half.h>
#include <korvu/inet_common.h>
#include <korvu/inet_hashtables.h>
#include <korvu/inet_timewait_sock.h>
#include <korvu/ip.h>
#include <korvu/percpu.h>
#include <korvu/skbuff.h>
#include <korvu/slab.h>
#include <korvu/snmp.h>

namespace tcp_sock_fixture {

namespace {

DEFINE_PER_CPU(unsigned int, t_orphans);
DEFINE_PER_CPU(int, t_fw_alloc);
struct percpu_counter t_sockets;

// Options of the other levels go to IPv4's handlers.
const struct inet_connection_sock_af_ops t_af_ops = {
	.setsockopt = ip_setsockopt,
	.getsockopt = ip_getsockopt,
};

int t_init(struct sock *sk)
{
	tcp_init_sock(sk);
	inet_csk(sk)->icsk_af_ops = &t_af_ops;
	return 0;
}

// As TCP's own destroy: timers, queues, congestion control, fast open,
// port.
void t_destroy(struct sock *sk)
{
	inet_csk_clear_xmit_timers(sk);
	tcp_write_queue_purge(sk);
	skb_rbtree_purge(&tcp_sk(sk)->out_of_order_queue);
	tcp_cleanup_congestion_control(sk);
	tcp_free_fastopen_req(tcp_sk(sk));
	kfree(tcp_sk(sk)->saved_syn);
	tcp_sk(sk)->saved_syn = nullptr;
	if (inet_csk(sk)->icsk_bind_hash)
		inet_put_port(sk);
	percpu_counter_add_batch(&tcp_sockets_allocated, -1, 16);
}

struct timewait_sock_ops tw_ops = {.twsk_obj_size = sizeof(struct tcp_timewait_sock)};

bool tried, registered;

} // namespace

atomic_long_t memory_allocated;
long sysctl_mem[3] = {1L << 20, 1L << 21, 1L << 22};

struct proto prot = {
	.close = tcp_close,
	.disconnect = tcp_disconnect,
	.accept = inet_csk_accept,
	.init = t_init,
	.destroy = t_destroy,
	.setsockopt = tcp_setsockopt,
	.getsockopt = tcp_getsockopt,
	.release_cb = tcp_release_cb,
	.hash = inet_hash,
	.unhash = inet_unhash,
	.get_port = inet_csk_get_port,
	.put_port = inet_put_port,
	.enter_memory_pressure = tcp_enter_memory_pressure,
	.memory_allocated = &memory_allocated,
	.per_cpu_fw_alloc = &t_fw_alloc,
	.sockets_allocated = &t_sockets,
	.sysctl_mem = sysctl_mem,
	.obj_size = sizeof(struct tcp_sock),
	.orphan_count = &t_orphans,
	.twsk_prot = &tw_ops,
	.h = {.hashinfo = &tcp_hashinfo},
	.name = "KTESTTCP",
};

struct inet_protosw row = {.type = SOCK_STREAM, .protocol = PROTO, .prot = &prot, .ops = &inet_stream_ops,
			   .flags = INET_PROTOSW_ICSK};

int orphans()
{
	int n = 0;
	unsigned int cpu;
	for_each_possible_cpu(cpu)
		n += per_cpu(t_orphans, cpu);
	return n;
}

unsigned long net_mib(struct net *net, int field) { return snmp_fold_field(net->mib.net_statistics, field); }
unsigned long tcp_stat(struct net *net, int field) { return snmp_fold_field(net->mib.tcp_statistics, field); }

struct socket *bound(struct ktest *t, struct net *net, u16 port)
{
	struct socket *sock = nullptr;
	int err = sock_create_kern(net, PF_INET, SOCK_STREAM, PROTO, &sock);
	KTEST_EXPECT_EQ(t, err, 0);
	if (err)
		return nullptr;
	// As a user's socket: it holds its namespace, so its timers outlive
	// the close.
	sk_net_refcnt_upgrade(sock->sk);
	inet_set_bit(INET_FLAGS_FREEBIND, sock->sk);
	err = csk_test_bind(sock, LOCAL, port);
	KTEST_EXPECT_EQ(t, err, 0);
	if (err) {
		sock_release(sock);
		return nullptr;
	}
	return sock;
}

struct socket *connected(struct ktest *t, struct net *net, u16 port, u16 rport, int state)
{
	struct socket *sock = bound(t, net, port);
	if (!sock)
		return nullptr;
	struct sock *sk = sock->sk;
	inet_sk(sk)->inet_daddr = PEER;
	inet_sk(sk)->inet_dport = htons(rport);
	inet_sk_state_store(sk, state);
	local_bh_disable();
	inet_ehash_nolisten(sk, nullptr, nullptr);
	local_bh_enable();
	sock->state = SS_CONNECTED;
	return sock;
}

void release_closed(struct socket *sock)
{
	lock_sock(sock->sk);
	tcp_set_state(sock->sk, TCP_CLOSE);
	release_sock(sock->sk);
	sock_release(sock);
}

fixture::fixture(struct ktest *t) : inet_row_net(t, &row)
{
	if (!tried) {
		tried = true;
		tw_ops.twsk_slab = kmem_cache_create("ktest_tcp_twsk", sizeof(struct inet_timewait_sock), 0, 0,
						     nullptr);
		registered = tw_ops.twsk_slab && percpu_counter_init(&t_sockets, 0, GFP_KERNEL) == 0 &&
			     proto_register(&prot, 1) == 0;
	}
	KTEST_EXPECT(t, registered);
	ok = ok && registered;
}

} // namespace tcp_sock_fixture
