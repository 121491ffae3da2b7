// In-kernel tests of port reuse groups: joining keeps slot order and the
// group id, leaving moves the last member into the gap and the last one
// out frees the group, growth doubles up to the 16-bit limit where a
// closed member makes room, closed members come back, selection by hash
// skips connected members and honours incoming processors, and TCP
// listeners stay as closed members for migration when the namespace asks.
#include <korvu/bottom_half.h>
#include <korvu/ktest.h>
#include <korvu/net.h>
#include <korvu/net_namespace.h>
#include <korvu/printk.h>
#include <korvu/rcupdate.h>
#include <korvu/slab.h>
#include <korvu/smp.h>
#include <korvu/snmp.h>
#include <korvu/sock.h>
#include <korvu/sock_reuseport.h>
#include <korvu/vmalloc.h>
#include <uapi/korvu/in.h>
#include <uapi/korvu/socket.h>

namespace sock_reuseport_ktest {

namespace {

/* Bare listeners of the initial namespace: the group code reads only
 * their group pointer, state, incoming processor, protocol, hash and
 * namespace. */
struct fake_socks {
	struct sock *socks;
	unsigned int n;

	bool init(unsigned int count)
	{
		n = count;
		socks = (struct sock *)vzalloc(count * sizeof(struct sock));
		if (!socks)
			return false;
		for (unsigned int i = 0; i < n; i++) {
			socks[i].sk_incoming_cpu = -1;
			socks[i].sk_state = TCP_LISTEN;
			socks[i].sk_reuseport = 1;
			sock_net_set(&socks[i], &init_net);
			refcount_set(&socks[i].sk_refcnt, 1);
		}
		return true;
	}

	struct sock *operator[](unsigned int i) { return &socks[i]; }

	/* Members leave; the last one out frees the group. */
	void fini()
	{
		for (unsigned int i = 0; i < n; i++)
			reuseport_detach_sock(&socks[i]);
		rcu_barrier();
		vfree(socks);
	}
};

struct sock_reuseport *group(struct sock *sk) { return rcu_dereference_protected(sk->sk_reuseport_cb, 1); }

/* The group and its slots as listed: listening slots first. */
bool slots_are(struct ktest *t, struct sock_reuseport *reuse, struct sock *const *want, unsigned int n)
{
	KTEST_EXPECT_EQ(t, reuse->num_socks, n);
	if (reuse->num_socks != n)
		return false;
	for (unsigned int i = 0; i < n; i++)
		if (reuse->socks[i] != want[i]) {
			pr_err("reuseport slot %u holds %p, not %p\n", i, reuse->socks[i], want[i]);
			return false;
		}
	return true;
}

/* Turns listening member sk into a closed member, as a TCP listener
 * that keeps its requests for migration is. */
void close_member(struct sock_reuseport *reuse, struct sock *sk)
{
	unsigned int i;

	for (i = 0; i < reuse->num_socks; i++)
		if (reuse->socks[i] == sk)
			break;
	reuse->socks[i] = reuse->socks[reuse->num_socks - 1];
	reuse->num_socks--;
	reuse->socks[reuse->max_socks - reuse->num_closed_socks - 1] = sk;
	reuse->num_closed_socks++;
}

} // namespace

/* Joining appends in order under one id; a join from a group of several
 * listeners is refused; leaving fills the gap with the last member; the
 * wildcard flag is only ever raised; the last member out frees it. */
KTEST(reuseport, join_and_leave)
{
	static struct fake_socks s;
	KTEST_ASSERT(t, s.init(6));

	KTEST_ASSERT_EQ(t, reuseport_alloc(s[0], false), 0);
	struct sock_reuseport *reuse = group(s[0]);
	KTEST_ASSERT(t, reuse != nullptr);
	KTEST_EXPECT_EQ(t, reuse->max_socks, 128);
	KTEST_EXPECT_EQ(t, reuse->bind_inany, 0u);
	KTEST_EXPECT_EQ(t, reuseport_alloc(s[0], true), 0);
	KTEST_EXPECT_EQ(t, reuse->bind_inany, 1u);
	KTEST_EXPECT_EQ(t, reuseport_alloc(s[0], false), 0);
	KTEST_EXPECT_EQ(t, reuse->bind_inany, 1u);
	KTEST_EXPECT(t, group(s[0]) == reuse);

	/* The member has no group yet: it gets one, then the joiner. */
	KTEST_ASSERT_EQ(t, reuseport_add_sock(s[2], s[1], false), 0);
	struct sock_reuseport *other = group(s[1]);
	KTEST_ASSERT(t, other != nullptr && other != reuse);
	KTEST_EXPECT(t, other->reuseport_id != reuse->reuseport_id);

	KTEST_ASSERT_EQ(t, reuseport_add_sock(s[3], s[0], false), 0);
	KTEST_ASSERT_EQ(t, reuseport_add_sock(s[4], s[0], false), 0);
	struct sock *order1[] = {s[0], s[3], s[4]};
	KTEST_EXPECT(t, slots_are(t, reuse, order1, 3));
	/* s[2] shares its group with s[1]: it may not leave it to join. */
	KTEST_EXPECT_EQ(t, reuseport_add_sock(s[2], s[0], false), -EBUSY);
	KTEST_EXPECT(t, group(s[2]) == other);

	/* Alone in its own group, a socket may join another one. */
	KTEST_ASSERT_EQ(t, reuseport_alloc(s[5], false), 0);
	KTEST_ASSERT_EQ(t, reuseport_add_sock(s[5], s[0], false), 0);
	KTEST_EXPECT(t, group(s[5]) == reuse);

	reuseport_detach_sock(s[3]);
	KTEST_EXPECT(t, group(s[3]) == nullptr);
	struct sock *order2[] = {s[0], s[5], s[4]};
	KTEST_EXPECT(t, slots_are(t, reuse, order2, 3));
	/* Leaving twice, or without a group, changes nothing. */
	reuseport_detach_sock(s[3]);
	KTEST_EXPECT_EQ(t, reuse->num_socks, 3);

	s.fini();
}

/* The 129th member doubles a group of 128 slots, in order, under the
 * same id, with every member pointing at the new group. */
KTEST(reuseport, growth_keeps_order)
{
	static struct fake_socks s;
	KTEST_ASSERT(t, s.init(129));

	KTEST_ASSERT_EQ(t, reuseport_alloc(s[0], false), 0);
	unsigned int id = group(s[0])->reuseport_id;
	for (unsigned int i = 1; i < 129; i++)
		KTEST_ASSERT_EQ(t, reuseport_add_sock(s[i], s[i - 1], false), 0);
	struct sock_reuseport *reuse = group(s[0]);
	KTEST_EXPECT_EQ(t, reuse->max_socks, 256);
	KTEST_EXPECT_EQ(t, reuse->num_socks, 129);
	KTEST_EXPECT_EQ(t, reuse->reuseport_id, id);
	bool ordered = true, same = true;
	for (unsigned int i = 0; i < 129; i++) {
		ordered &= reuse->socks[i] == s[i];
		same &= group(s[i]) == reuse;
	}
	KTEST_EXPECT(t, ordered);
	KTEST_EXPECT(t, same);
	s.fini();
}

/* A full group of 32,768 slots cannot double: a join fails, unless a
 * closed member can go, and then the one that closed last leaves. */
KTEST(reuseport, full_group_drops_the_last_closed)
{
	for (int with_closed = 0; with_closed < 2; with_closed++) {
		static struct fake_socks s;
		/* 0 and 1 members; 2 and 3 closed; 4 the joiner. The other
		 * slots repeat member 1. */
		KTEST_ASSERT(t, s.init(5));
		KTEST_ASSERT_EQ(t, reuseport_alloc(s[0], false), 0);
		struct sock_reuseport *reuse = group(s[0]);
		struct sock_reuseport *big = __reuseport_alloc(32768);
		KTEST_ASSERT(t, big != nullptr);
		big->reuseport_id = reuse->reuseport_id;
		big->socks[0] = s[0];
		for (unsigned int i = 1; i < 32768; i++)
			big->socks[i] = s[1];
		big->num_socks = 32768;
		rcu_assign_pointer(s[0]->sk_reuseport_cb, big);
		rcu_assign_pointer(s[1]->sk_reuseport_cb, big);
		kfree(reuse);
		if (with_closed) {
			/* s[3] closed first, s[2] last: s[2] sits first in the
			 * closed section. */
			big->num_socks = 32766;
			big->socks[32767] = s[3];
			big->socks[32766] = s[2];
			big->num_closed_socks = 2;
			rcu_assign_pointer(s[2]->sk_reuseport_cb, big);
			rcu_assign_pointer(s[3]->sk_reuseport_cb, big);
		}

		int err = reuseport_add_sock(s[4], s[0], false);
		if (!with_closed) {
			KTEST_EXPECT_EQ(t, err, -ENOMEM);
			KTEST_EXPECT(t, group(s[4]) == nullptr);
		} else {
			KTEST_EXPECT_EQ(t, err, 0);
			KTEST_EXPECT(t, group(s[0]) == big);
			KTEST_EXPECT_EQ(t, big->max_socks, 32768);
			KTEST_EXPECT(t, group(s[2]) == nullptr);
			KTEST_EXPECT(t, group(s[3]) == big);
			KTEST_EXPECT_EQ(t, big->num_closed_socks, 1);
			KTEST_EXPECT(t, big->socks[32767] == s[3]);
			KTEST_EXPECT_EQ(t, big->num_socks, 32767);
			KTEST_EXPECT(t, big->socks[32766] == s[4]);
		}
		/* Empty it by hand: only two distinct members hold 32,766 slots. */
		big->num_socks = 1;
		big->num_closed_socks = 0;
		RCU_INIT_POINTER(s[1]->sk_reuseport_cb, nullptr);
		RCU_INIT_POINTER(s[3]->sk_reuseport_cb, nullptr);
		RCU_INIT_POINTER(s[4]->sk_reuseport_cb, nullptr);
		s.fini();
	}
}

/* A closed member listening again comes back: into its own group when it
 * asks for a new one (another id, the others stay), or into the listening
 * section when it joins its old group; the old group goes with its last. */
KTEST(reuseport, closed_members_come_back)
{
	static struct fake_socks s;
	KTEST_ASSERT(t, s.init(3));
	KTEST_ASSERT_EQ(t, reuseport_alloc(s[0], false), 0);
	KTEST_ASSERT_EQ(t, reuseport_add_sock(s[1], s[0], false), 0);
	KTEST_ASSERT_EQ(t, reuseport_add_sock(s[2], s[0], false), 0);
	struct sock_reuseport *reuse = group(s[0]);

	close_member(reuse, s[1]);
	KTEST_EXPECT_EQ(t, reuseport_add_sock(s[1], s[2], false), 0);
	KTEST_EXPECT(t, group(s[1]) == reuse);
	KTEST_EXPECT_EQ(t, reuse->num_closed_socks, 0);
	struct sock *order[] = {s[0], s[2], s[1]};
	KTEST_EXPECT(t, slots_are(t, reuse, order, 3));

	close_member(reuse, s[2]);
	KTEST_EXPECT_EQ(t, reuseport_alloc(s[2], true), 0);
	struct sock_reuseport *own = group(s[2]);
	KTEST_ASSERT(t, own != nullptr && own != reuse);
	KTEST_EXPECT(t, own->reuseport_id != reuse->reuseport_id);
	KTEST_EXPECT_EQ(t, own->bind_inany, 1u);
	KTEST_EXPECT_EQ(t, reuse->num_closed_socks, 0);
	struct sock *rest[] = {s[0], s[1]};
	KTEST_EXPECT(t, slots_are(t, reuse, rest, 2));

	/* With nothing to migrate to, stopping leaves the group at once. */
	reuseport_stop_listen_sock(s[0]);
	KTEST_EXPECT(t, group(s[0]) == nullptr);
	struct sock *last[] = {s[1]};
	KTEST_EXPECT(t, slots_are(t, reuse, last, 1));
	s.fini();
}

/* Selection by hash: the scaled start slot, wrapping; connected members
 * are skipped; with incoming processors counted, a member on this
 * processor wins over the first eligible one. */
KTEST(reuseport, select_by_hash)
{
	static struct fake_socks s;
	KTEST_ASSERT(t, s.init(4));
	rcu_read_lock();
	KTEST_EXPECT(t, reuseport_select_sock(s[0], 1, nullptr, 0) == nullptr);
	rcu_read_unlock();

	KTEST_ASSERT_EQ(t, reuseport_alloc(s[0], false), 0);
	rcu_read_lock();
	KTEST_EXPECT(t, reuseport_select_sock(s[0], 0xffffffffu, nullptr, 0) == s[0]);
	rcu_read_unlock();
	for (unsigned int i = 1; i < 4; i++)
		KTEST_ASSERT_EQ(t, reuseport_add_sock(s[i], s[0], false), 0);

	struct case_t {
		u32 hash;
		unsigned int connected; /* bit i: member i is connected */
		int want;               /* member index, -1 none */
	} cases[] = {
		{0x00000000u, 0, 0}, {0xffffffffu, 0, 3}, {0x80000000u, 0, 2}, {0x40000000u, 0, 1},
		{0x80000000u, 0x4, 3}, {0xffffffffu, 0x8, 0}, {0xffffffffu, 0xf, -1}, {0x0u, 0x7, 3},
	};
	for (const auto &c : cases) {
		for (unsigned int i = 0; i < 4; i++)
			s[i]->sk_state = (c.connected & (1u << i)) ? TCP_ESTABLISHED : TCP_LISTEN;
		rcu_read_lock();
		struct sock *got = reuseport_select_sock(s[0], c.hash, nullptr, 0);
		rcu_read_unlock();
		struct sock *want = c.want < 0 ? nullptr : s[(unsigned int)c.want];
		KTEST_EXPECT(t, got == want);
		if (got != want)
			pr_err("reuseport select case: hash %#x connected %#x\n", c.hash, c.connected);
	}
	for (unsigned int i = 0; i < 4; i++)
		s[i]->sk_state = TCP_LISTEN;

	/* Member 2 wants this processor: it wins from start slot 0. */
	struct sock_reuseport *reuse = group(s[0]);
	local_bh_disable();
	int cpu = smp_processor_id();
	reuseport_update_incoming_cpu(s[2], cpu);
	KTEST_EXPECT_EQ(t, reuse->incoming_cpu, 1);
	rcu_read_lock();
	KTEST_EXPECT(t, reuseport_select_sock(s[0], 0, nullptr, 0) == s[2]);
	rcu_read_unlock();
	/* Another processor: the first eligible from the start slot. */
	reuseport_update_incoming_cpu(s[2], cpu + 1);
	KTEST_EXPECT_EQ(t, reuse->incoming_cpu, 1);
	rcu_read_lock();
	KTEST_EXPECT(t, reuseport_select_sock(s[0], 0, nullptr, 0) == s[0]);
	rcu_read_unlock();
	local_bh_enable();
	reuseport_update_incoming_cpu(s[2], -1);
	KTEST_EXPECT_EQ(t, reuse->incoming_cpu, 0);
	/* Leaving with a processor set gives its count back. */
	reuseport_update_incoming_cpu(s[3], 0);
	KTEST_EXPECT_EQ(t, reuse->incoming_cpu, 1);
	reuseport_detach_sock(s[3]);
	KTEST_EXPECT_EQ(t, reuse->incoming_cpu, 0);

	/* Only closed members: nobody to select, nothing to migrate to. */
	close_member(reuse, s[0]);
	close_member(reuse, s[1]);
	close_member(reuse, s[2]);
	rcu_read_lock();
	KTEST_EXPECT(t, reuseport_select_sock(s[0], 0, nullptr, 0) == nullptr);
	KTEST_EXPECT(t, reuseport_migrate_sock(s[0], s[1], nullptr) == nullptr);
	rcu_read_unlock();
	s.fini();
}

/* A TCP listener that stops stays in its group, closed, only where its
 * namespace lets requests migrate; migration then takes another listener
 * by the migrating socket's hash, with a reference, and every failure
 * but a missing group is counted. */
KTEST(reuseport, tcp_listeners_stay_for_migration_when_asked)
{
	static struct fake_socks s;
	KTEST_ASSERT(t, s.init(3));
	for (unsigned int i = 0; i < 3; i++)
		s[i]->sk_protocol = IPPROTO_TCP;
	struct sock *migrating = s[2];
	const u8 saved = init_net.ipv4.sysctl_tcp_migrate_req;
	auto failures = [] { return snmp_fold_field(init_net.mib.net_statistics, KORVU_MIB_TCPMIGRATEREQFAILURE); };
	const unsigned long failed0 = failures();

	rcu_read_lock();
	KTEST_EXPECT(t, reuseport_migrate_sock(s[0], migrating, nullptr) == nullptr);
	rcu_read_unlock();
	KTEST_EXPECT_EQ(t, failures() - failed0, 0ul);

	KTEST_ASSERT_EQ(t, reuseport_alloc(s[0], false), 0);
	KTEST_ASSERT_EQ(t, reuseport_add_sock(s[1], s[0], false), 0);
	struct sock_reuseport *reuse = group(s[0]);

	WRITE_ONCE(init_net.ipv4.sysctl_tcp_migrate_req, 0);
	reuseport_stop_listen_sock(s[0]);
	KTEST_EXPECT(t, group(s[0]) == nullptr);
	KTEST_EXPECT_EQ(t, reuse->num_closed_socks, 0);
	KTEST_ASSERT_EQ(t, reuseport_add_sock(s[0], s[1], false), 0);

	WRITE_ONCE(init_net.ipv4.sysctl_tcp_migrate_req, 1);
	reuseport_stop_listen_sock(s[0]);
	KTEST_EXPECT(t, group(s[0]) == reuse);
	KTEST_EXPECT_EQ(t, reuse->num_closed_socks, 1);
	struct sock *listening[] = {s[1]};
	KTEST_EXPECT(t, slots_are(t, reuse, listening, 1));
	migrating->sk_hash = 0x12345678;
	rcu_read_lock();
	struct sock *nsk = reuseport_migrate_sock(s[0], migrating, nullptr);
	rcu_read_unlock();
	KTEST_EXPECT(t, nsk == s[1]);
	KTEST_EXPECT_EQ(t, refcount_read(&s[1]->sk_refcnt), 2u);
	refcount_set(&s[1]->sk_refcnt, 1);
	KTEST_EXPECT_EQ(t, failures() - failed0, 0ul);

	/* Switched off again: the closed member's requests cannot move. */
	WRITE_ONCE(init_net.ipv4.sysctl_tcp_migrate_req, 0);
	rcu_read_lock();
	KTEST_EXPECT(t, reuseport_migrate_sock(s[0], migrating, nullptr) == nullptr);
	rcu_read_unlock();
	KTEST_EXPECT_EQ(t, failures() - failed0, 1ul);
	WRITE_ONCE(init_net.ipv4.sysctl_tcp_migrate_req, saved);
	s.fini();
}

/* Program detach errors, and the group a real socket leaves when it is
 * freed. */
KTEST(reuseport, detach_prog_and_socket_free)
{
	static struct fake_socks s;
	KTEST_ASSERT(t, s.init(2));
	s[0]->sk_reuseport = 0;
	KTEST_EXPECT_EQ(t, reuseport_detach_prog(s[0]), -EINVAL);
	KTEST_EXPECT_EQ(t, reuseport_detach_prog(s[1]), -ENOENT);
	KTEST_ASSERT_EQ(t, reuseport_alloc(s[1], false), 0);
	KTEST_EXPECT_EQ(t, reuseport_detach_prog(s[1]), -ENOENT);

	struct socket *sock;
	KTEST_ASSERT_EQ(t, sock_create_kern(&init_net, AF_UNIX, SOCK_DGRAM, 0, &sock), 0);
	KTEST_ASSERT_EQ(t, reuseport_add_sock(sock->sk, s[1], false), 0);
	struct sock_reuseport *reuse = group(s[1]);
	KTEST_EXPECT_EQ(t, reuse->num_socks, 2);
	sock_release(sock);
	synchronize_rcu();
	KTEST_EXPECT_EQ(t, reuse->num_socks, 1);
	KTEST_EXPECT(t, reuse->socks[0] == s[1]);
	s.fini();
}

} // namespace sock_reuseport_ktest
