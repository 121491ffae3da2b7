// In-kernel tests of routing event consumers: a consumer joining while
// nothing changes gets the family's whole state, then every later event,
// each exactly once; a change during the replay flushes it and replays
// again, and five such changes in a row give -EBUSY with the consumer
// left off the chain; a dump error is returned; a callback's notifier
// error comes back as the negative error; a family registers once per
// namespace.
#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/fib_notifier.h>
#include <korvu/ktest.h>
#include <korvu/net_namespace.h>
#include <korvu/notifier.h>

namespace fib_notifier_ktest {

namespace {

constexpr int kt_family = 250;

/* A family whose state is `routes` entries, numbered 1..routes. */
struct kt_family_state {
	unsigned int seq;
	int routes;
	/* Changes made from inside the next dumps, one per dump. */
	int changes_during_dump;
	int dump_error;
} fam;

struct kt_consumer {
	struct notifier_block nb;
	int seen[16];
	int events;
	int flushes;
	int reply;
} consumer;

struct kt_info {
	struct fib_notifier_info info;
	int route;
};

int kt_event(struct notifier_block *nb, unsigned long event, void *ptr)
{
	auto *c = container_of(nb, struct kt_consumer, nb);
	auto *ki = (struct kt_info *)ptr;

	if (ki->info.family != kt_family)
		return NOTIFY_DONE;
	c->events++;
	if (ki->route >= 0 && ki->route < 16)
		c->seen[ki->route]++;
	return c->reply;
}

void kt_flush(struct notifier_block *nb)
{
	auto *c = container_of(nb, struct kt_consumer, nb);
	c->flushes++;
	memset(c->seen, 0, sizeof(c->seen));
	c->events = 0;
}

unsigned int kt_seq_read(struct net *net) { return fam.seq; }

int kt_dump(struct net *net, struct notifier_block *nb, struct netlink_ext_ack *extack)
{
	if (fam.dump_error)
		return fam.dump_error;
	for (int r = 1; r <= fam.routes; r++) {
		struct kt_info ki = {{kt_family, extack}, r};
		int err = call_fib_notifier(nb, FIB_EVENT_ENTRY_ADD, &ki.info);
		if (err)
			return err;
	}
	if (fam.changes_during_dump) {
		fam.changes_during_dump--;
		fam.seq++;
	}
	return 0;
}

const struct fib_notifier_ops kt_tmpl = {
	.family = kt_family,
	.list = {},
	.fib_seq_read = kt_seq_read,
	.fib_dump = kt_dump,
	.owner = nullptr,
	.rcu = {},
};

void reset(int routes)
{
	fam = {};
	fam.routes = routes;
	consumer = {};
	consumer.nb.notifier_call = kt_event;
	consumer.reply = NOTIFY_DONE;
}

/* A new route of the family, announced as the family would. */
int announce(int route)
{
	fam.seq++;
	struct kt_info ki = {{kt_family, nullptr}, route};
	return call_fib_notifiers(&init_net, FIB_EVENT_ENTRY_ADD, &ki.info);
}

} // namespace

KTEST(fib_notifier, replay_then_every_event_once)
{
	reset(3);
	struct fib_notifier_ops *ops = fib_notifier_ops_register(&kt_tmpl, &init_net);
	KTEST_ASSERT(t, !IS_ERR(ops));
	KTEST_ASSERT_EQ(t, register_fib_notifier(&init_net, &consumer.nb, kt_flush, nullptr), 0);
	for (int r = 1; r <= 3; r++)
		KTEST_EXPECT_EQ(t, consumer.seen[r], 1);
	KTEST_EXPECT_EQ(t, consumer.flushes, 0);
	KTEST_EXPECT_EQ(t, announce(4), 0);
	KTEST_EXPECT_EQ(t, consumer.seen[4], 1);
	KTEST_EXPECT_EQ(t, consumer.events, 4);

	/* Off the chain, it hears nothing more. */
	KTEST_EXPECT_EQ(t, unregister_fib_notifier(&init_net, &consumer.nb), 0);
	KTEST_EXPECT_EQ(t, announce(5), 0);
	KTEST_EXPECT_EQ(t, consumer.seen[5], 0);
	fib_notifier_ops_unregister(ops);
}

/* n changes during replays: fewer than five end in a clean picture after
 * n flushes; five give up. */
KTEST(fib_notifier, changes_during_replay_retry)
{
	static const struct {
		int changes;
		int ret;
		int flushes;
	} cases[] = {{1, 0, 1}, {4, 0, 4}, {5, -EBUSY, 5}, {9, -EBUSY, 5}};

	for (const auto &c : cases) {
		reset(2);
		fam.changes_during_dump = c.changes;
		struct fib_notifier_ops *ops = fib_notifier_ops_register(&kt_tmpl, &init_net);
		KTEST_ASSERT(t, !IS_ERR(ops));
		KTEST_EXPECT_EQ(t, register_fib_notifier(&init_net, &consumer.nb, kt_flush, nullptr), c.ret);
		KTEST_EXPECT_EQ(t, consumer.flushes, c.flushes);
		if (c.ret == 0) {
			KTEST_EXPECT_EQ(t, consumer.seen[1], 1);
			KTEST_EXPECT_EQ(t, consumer.seen[2], 1);
			unregister_fib_notifier(&init_net, &consumer.nb);
		} else {
			/* Not on the chain: a later event is not delivered. */
			int before = consumer.events;
			announce(7);
			KTEST_EXPECT_EQ(t, consumer.events, before);
			KTEST_EXPECT_EQ(t, unregister_fib_notifier(&init_net, &consumer.nb), -ENOENT);
		}
		fib_notifier_ops_unregister(ops);
	}
}

KTEST(fib_notifier, dump_error_is_returned)
{
	reset(2);
	fam.dump_error = -ENOMEM;
	struct fib_notifier_ops *ops = fib_notifier_ops_register(&kt_tmpl, &init_net);
	KTEST_ASSERT(t, !IS_ERR(ops));
	KTEST_EXPECT_EQ(t, register_fib_notifier(&init_net, &consumer.nb, kt_flush, nullptr), -ENOMEM);

	/* A consumer refusing a replayed entry fails its registration. */
	fam.dump_error = 0;
	consumer.reply = notifier_from_errno(-EINVAL);
	KTEST_EXPECT_EQ(t, register_fib_notifier(&init_net, &consumer.nb, kt_flush, nullptr), -EINVAL);
	KTEST_EXPECT_EQ(t, consumer.seen[1], 1);
	KTEST_EXPECT_EQ(t, consumer.seen[2], 0);
	KTEST_EXPECT_EQ(t, unregister_fib_notifier(&init_net, &consumer.nb), -ENOENT);
	fib_notifier_ops_unregister(ops);
}

/* What a callback returns, as the announcing caller sees it. */
KTEST(fib_notifier, callback_results_convert)
{
	static const struct {
		int reply;
		int ret;
	} cases[] = {
		{NOTIFY_DONE, 0},
		{NOTIFY_OK, 0},
		{NOTIFY_BAD, -EPERM},
		{notifier_from_errno(-EINVAL), -EINVAL},
		{notifier_from_errno(-EOPNOTSUPP), -EOPNOTSUPP},
		{NOTIFY_STOP_MASK | NOTIFY_OK, 0},
	};

	reset(0);
	KTEST_ASSERT_EQ(t, register_fib_notifier(&init_net, &consumer.nb, kt_flush, nullptr), 0);
	for (const auto &c : cases) {
		consumer.reply = c.reply;
		KTEST_EXPECT_EQ(t, announce(1), c.ret);
		struct kt_info ki = {{kt_family, nullptr}, 1};
		KTEST_EXPECT_EQ(t, call_fib_notifier(&consumer.nb, FIB_EVENT_RULE_ADD, &ki.info), c.ret);
	}
	unregister_fib_notifier(&init_net, &consumer.nb);
}

KTEST(fib_notifier, family_registers_once)
{
	struct fib_notifier_ops *first = fib_notifier_ops_register(&kt_tmpl, &init_net);
	KTEST_ASSERT(t, !IS_ERR(first));
	KTEST_EXPECT(t, first != &kt_tmpl);
	struct fib_notifier_ops *second = fib_notifier_ops_register(&kt_tmpl, &init_net);
	KTEST_EXPECT_EQ(t, PTR_ERR(second), -EEXIST);

	/* The first still replays. */
	reset(1);
	KTEST_EXPECT_EQ(t, register_fib_notifier(&init_net, &consumer.nb, kt_flush, nullptr), 0);
	KTEST_EXPECT_EQ(t, consumer.seen[1], 1);
	unregister_fib_notifier(&init_net, &consumer.nb);
	fib_notifier_ops_unregister(first);
}

} // namespace fib_notifier_ktest
