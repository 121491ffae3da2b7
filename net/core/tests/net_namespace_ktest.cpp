// In-kernel tests of network namespaces: a hundred namespaces made and
// destroyed run every per-namespace operation's set-up and teardown once
// each, give each its own generic data, and leave the namespace list as
// it was; operations registered while namespaces exist visit each; a
// failing set-up is undone for the operations before it; each namespace
// has its own generic-netlink socket and port-id space; the teardown of
// a batch of namespaces dropped at once waits for RCU callbacks as often
// as one namespace's does, and the lock checker forgets their tables.
#include <korvu/errno.h>
#include <korvu/jiffies.h>
#include <korvu/ktest.h>
#include <korvu/lockdep.h>
#include <korvu/net.h>
#include <korvu/net_namespace.h>
#include <korvu/netlink.h>
#include <korvu/rcutree.h>
#include <korvu/rwsem.h>
#include <korvu/sched.h>
#include <korvu/socket.h>
#include <korvu/string.h>
#include <korvu/user_namespace.h>

#include "net_namespace_ktest.h"

namespace net_namespace_ktest {

namespace {

struct Counts {
	atomic_t inits, exits, data_ok;
};
Counts counts;
unsigned int test_id;

struct TestData {
	struct net *owner;
};

int count_init(struct net *net)
{
	auto *d = (TestData *)net_generic(net, test_id);
	if (d && d->owner == nullptr) {
		d->owner = net;
		atomic_inc(&counts.data_ok);
	}
	atomic_inc(&counts.inits);
	return 0;
}

void count_exit(struct net *net)
{
	auto *d = (TestData *)net_generic(net, test_id);
	if (d && d->owner != net)
		atomic_dec(&counts.data_ok);
	atomic_inc(&counts.exits);
}

struct pernet_operations count_ops = {
	.init = count_init,
	.exit = count_exit,
	.id = &test_id,
	.size = sizeof(TestData),
};

/* Teardown runs on a work queue: wait for it, within a bound no healthy
 * machine comes near. */
bool wait_for_exits(int want)
{
	for (int i = 0; i < 3000 && atomic_read(&counts.exits) < want; i++)
		schedule_timeout_uninterruptible(msecs_to_jiffies(10));
	net_ns_barrier();
	return atomic_read(&counts.exits) == want;
}

/* Namespaces other cases dropped go away on the work queue: wait until
 * only the first is left, so counts start from a known state. */
bool settle(void) { return nets_settle_to(1); }

} // namespace

KTEST(net_namespace, hundred_namespaces_come_and_go_without_leaks)
{
	KTEST_ASSERT(t, settle());
	counts = {};
	int before = count_nets();
	KTEST_ASSERT_EQ(t, register_pernet_subsys(&count_ops), 0);
	/* Registration visited the namespaces already there. */
	KTEST_EXPECT_EQ(t, atomic_read(&counts.inits), before);

	static struct net *nets[100];
	for (auto &net : nets) {
		net = copy_net_ns(CL_NEW_NET_NS, &init_user_ns, &init_net);
		KTEST_ASSERT(t, !IS_ERR(net));
	}
	KTEST_EXPECT_EQ(t, count_nets(), before + 100);
	KTEST_EXPECT_EQ(t, atomic_read(&counts.inits), before + 100);
	KTEST_EXPECT_EQ(t, atomic_read(&counts.data_ok), before + 100);
	/* Cookies are distinct and never 0. */
	for (int i = 0; i < 100; i++) {
		KTEST_EXPECT_NE(t, nets[i]->net_cookie, 0ULL);
		if (i)
			KTEST_EXPECT_NE(t, nets[i]->net_cookie, nets[i - 1]->net_cookie);
	}

	for (auto *net : nets)
		put_net(net);
	KTEST_EXPECT(t, wait_for_exits(100));
	KTEST_EXPECT_EQ(t, count_nets(), before);
	/* Each namespace's data was its own until the end. */
	KTEST_EXPECT_EQ(t, atomic_read(&counts.data_ok), before + 100);

	unregister_pernet_subsys(&count_ops);
	KTEST_EXPECT_EQ(t, atomic_read(&counts.exits), 100 + before);
}

namespace {

/* Each teardown run hands its whole batch to exit_batch once. */
atomic_t teardowns;

void count_teardown(struct list_head *) { atomic_inc(&teardowns); }

struct pernet_operations teardown_ops = {.exit_batch = count_teardown};

/* The rcu_barrier() rounds the teardown of n namespaces, dropped
 * together, takes, and the teardown runs they went in. */
unsigned long teardown_rounds(struct net **nets, int n, int *runs)
{
	for (int i = 0; i < n; i++)
		nets[i] = copy_net_ns(CL_NEW_NET_NS, &init_user_ns, &init_net);
	unsigned long before = rcu_barrier_rounds();
	int runs_before = atomic_read(&teardowns);
	for (int i = 0; i < n; i++)
		if (!IS_ERR(nets[i]))
			put_net(nets[i]);
	settle();
	*runs = atomic_read(&teardowns) - runs_before;
	return rcu_barrier_rounds() - before;
}

#ifdef CONFIG_PROVE_LOCKING
/* The lock checker's entries for the locks of the namespaces' Unix
 * socket tables (the checker's biggest class under namespace churn). */
void count_unix_table(const void *, const char *name, void *arg)
{
	if (name && !strcmp(name, "&table->locks[i]"))
		++*(unsigned int *)arg;
}

unsigned int unix_table_locks(void)
{
	unsigned int n = 0;

	lockdep_locks_walk(count_unix_table, &n);
	return n;
}
#endif

} // namespace

/* A machine whose users drop namespaces faster than one teardown a
 * round of RCU callbacks would see them pile up: a teardown's waits are
 * its batch's, not its namespaces'. The work queue may take the first
 * one alone, and a host that holds the dropping processor back while a
 * teardown runs splits the batch further, so the waits are judged per
 * teardown run; other work (a cache's teardown) may wait for callbacks
 * in the same window, hence the round or two of slack, where waiting
 * per namespace would be some thirty rounds over. Each namespace's
 * locks (its socket tables have hundreds) leave the lock checker's map
 * with it. */
KTEST(net_namespace, a_batch_of_namespaces_waits_as_often_as_one)
{
	static struct net *nets[32];

	KTEST_ASSERT(t, settle());
	KTEST_ASSERT_EQ(t, register_pernet_subsys(&teardown_ops), 0);
#ifdef CONFIG_PROVE_LOCKING
	unsigned int known = unix_table_locks();
#endif
	int one_runs = 0, batch_runs = 0;
	unsigned long one = teardown_rounds(nets, 1, &one_runs);
	KTEST_EXPECT(t, !IS_ERR(nets[0]));
	unsigned long batch = teardown_rounds(nets, 32, &batch_runs);
	for (auto *net : nets)
		KTEST_EXPECT(t, !IS_ERR(net));
	KTEST_EXPECT(t, settle());
	unregister_pernet_subsys(&teardown_ops);
	KTEST_EXPECT_EQ(t, one_runs, 1);
	KTEST_EXPECT_GE(t, batch_runs, 1);
	KTEST_EXPECT_LE(t, batch, (unsigned long)batch_runs * one + 2);
	pr_info("net_namespace: one namespace %lu rounds; 32 namespaces %lu rounds in %d teardowns\n", one, batch,
		batch_runs);
#ifdef CONFIG_PROVE_LOCKING
	KTEST_EXPECT_EQ(t, unix_table_locks(), known);
#endif
}

KTEST(net_namespace, without_the_flag_the_old_namespace_is_shared)
{
	struct net *net = copy_net_ns(0, &init_user_ns, &init_net);
	KTEST_EXPECT(t, net == &init_net);
	put_net(net);
}

namespace {

/* Set-up fails only for the namespace made while this is set. */
bool failing;

int fail_init(struct net *net) { return READ_ONCE(failing) ? -ENOSPC : 0; }

struct pernet_operations fail_ops = {.init = fail_init};

} // namespace

KTEST(net_namespace, failed_setup_is_undone)
{
	KTEST_ASSERT(t, settle());
	counts = {};
	KTEST_ASSERT_EQ(t, register_pernet_subsys(&count_ops), 0);
	if (register_pernet_subsys(&fail_ops)) {
		unregister_pernet_subsys(&count_ops);
		KTEST_ASSERT(t, !"fail_ops registered");
	}
	int inits = atomic_read(&counts.inits), exits = atomic_read(&counts.exits), nets = count_nets();
	WRITE_ONCE(failing, true);
	struct net *net = copy_net_ns(CL_NEW_NET_NS, &init_user_ns, &init_net);
	WRITE_ONCE(failing, false);
	KTEST_EXPECT_EQ(t, PTR_ERR(net), -ENOSPC);
	/* The counting record, registered before, ran and was undone. */
	KTEST_EXPECT_EQ(t, atomic_read(&counts.inits), inits + 1);
	KTEST_EXPECT_EQ(t, atomic_read(&counts.exits), exits + 1);
	KTEST_EXPECT_EQ(t, count_nets(), nets);
	unregister_pernet_subsys(&fail_ops);
	unregister_pernet_subsys(&count_ops);
}

KTEST(net_namespace, each_namespace_has_its_own_netlink)
{
	struct net *net = copy_net_ns(CL_NEW_NET_NS, &init_user_ns, &init_net);
	KTEST_ASSERT(t, !IS_ERR(net));
	KTEST_EXPECT(t, net->genl_sock != nullptr);
	KTEST_EXPECT(t, net->genl_sock != init_net.genl_sock);

	/* One port id, once in each namespace. */
	struct socket *a, *b, *c;
	KTEST_ASSERT_EQ(t, sock_create_kern(&init_net, AF_NETLINK, SOCK_RAW, NETLINK_USERSOCK, &a), 0);
	KTEST_ASSERT_EQ(t, sock_create_kern(&init_net, AF_NETLINK, SOCK_RAW, NETLINK_USERSOCK, &b), 0);
	KTEST_ASSERT_EQ(t, sock_create_kern(net, AF_NETLINK, SOCK_RAW, NETLINK_USERSOCK, &c), 0);
	struct sockaddr_nl addr = {.nl_family = AF_NETLINK, .nl_pad = 0, .nl_pid = 0x6b01, .nl_groups = 0};
	KTEST_EXPECT_EQ(t, kernel_bind(a, (struct sockaddr *)&addr, sizeof(addr)), 0);
	KTEST_EXPECT_EQ(t, kernel_bind(b, (struct sockaddr *)&addr, sizeof(addr)), -EADDRINUSE);
	KTEST_EXPECT_EQ(t, kernel_bind(c, (struct sockaddr *)&addr, sizeof(addr)), 0);
	sock_release(a);
	sock_release(b);
	sock_release(c);
	put_net(net);
}

/* Ids are given on demand, lowest free first, once per peer and per
 * giver; a peer's death frees its ids in every survivor for reuse. */
KTEST(net_namespace, ids_are_local_lowest_free_and_die_with_the_peer)
{
	KTEST_ASSERT(t, settle());
	net_ns_barrier();
	struct net *a = copy_net_ns(CL_NEW_NET_NS, &init_user_ns, &init_net);
	KTEST_ASSERT(t, !IS_ERR(a));
	struct net *b = copy_net_ns(CL_NEW_NET_NS, &init_user_ns, &init_net);
	KTEST_ASSERT(t, !IS_ERR(b));

	KTEST_EXPECT_EQ(t, peernet2id(&init_net, a), -1);
	KTEST_EXPECT(t, !peernet_has_id(&init_net, a));
	KTEST_EXPECT_EQ(t, peernet2id_alloc(&init_net, a, GFP_KERNEL), 0);
	KTEST_EXPECT_EQ(t, peernet2id_alloc(&init_net, a, GFP_KERNEL), 0);
	KTEST_EXPECT_EQ(t, peernet2id_alloc(&init_net, b, GFP_KERNEL), 1);
	KTEST_EXPECT(t, peernet_has_id(&init_net, a));
	KTEST_EXPECT_EQ(t, peernet2id(&init_net, b), 1);
	/* Id 0 is a real id, not "not found". */
	KTEST_EXPECT_EQ(t, peernet2id(&init_net, a), 0);

	/* Another giver numbers on its own. */
	KTEST_EXPECT_EQ(t, peernet2id(a, b), -1);
	KTEST_EXPECT_EQ(t, peernet2id_alloc(a, b, GFP_KERNEL), 0);
	KTEST_EXPECT_EQ(t, peernet2id_alloc(b, &init_net, GFP_KERNEL), 0);
	KTEST_EXPECT_EQ(t, peernet2id(b, a), -1);

	struct net *got = get_net_ns_by_id(&init_net, 1);
	KTEST_EXPECT(t, got == b);
	if (got)
		put_net(got);
	KTEST_EXPECT(t, get_net_ns_by_id(&init_net, 2) == nullptr);
	KTEST_EXPECT(t, get_net_ns_by_id(&init_net, -1) == nullptr);

	/* b dies: init and a lose their ids for it, a's id for init stays. */
	put_net(b);
	for (int i = 0; i < 3000 && count_nets() > 2; i++)
		schedule_timeout_uninterruptible(msecs_to_jiffies(10));
	net_ns_barrier();
	KTEST_EXPECT_EQ(t, count_nets(), 2);
	KTEST_EXPECT(t, get_net_ns_by_id(&init_net, 1) == nullptr);
	KTEST_EXPECT(t, get_net_ns_by_id(a, 0) == nullptr);
	KTEST_EXPECT_EQ(t, peernet2id(&init_net, a), 0);

	/* The freed id is the lowest free one again. */
	struct net *c = copy_net_ns(CL_NEW_NET_NS, &init_user_ns, &init_net);
	KTEST_ASSERT(t, !IS_ERR(c));
	KTEST_EXPECT_EQ(t, peernet2id_alloc(&init_net, c, GFP_KERNEL), 1);
	put_net(c);
	put_net(a);
	KTEST_EXPECT(t, settle());
	net_ns_barrier();
	KTEST_EXPECT(t, get_net_ns_by_id(&init_net, 0) == nullptr);
	KTEST_EXPECT(t, get_net_ns_by_id(&init_net, 1) == nullptr);
}

} // namespace net_namespace_ktest
