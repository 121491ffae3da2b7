// In-kernel tests of the chains whose callbacks may sleep, with real
// threads: a blocking (and an SRCU) callback sleeps inside the chain while
// another task calls the same chain.
#include <korvu/completion.h>
#include <korvu/kthread.h>
#include <korvu/ktest.h>
#include <korvu/notifier.h>

namespace notifier_ktest {

/* The first call sleeps until released; every call counts. */
struct Sleeper {
	struct notifier_block nb;
	struct completion entered, release;
	int calls;
};

static int sleeper_fn(struct notifier_block *nb, unsigned long event, void *data)
{
	Sleeper *s = container_of(nb, Sleeper, nb);

	if (s->calls++ == 0) {
		complete(&s->entered);
		wait_for_completion(&s->release);
	}
	return NOTIFY_OK;
}

template <typename Head> struct Chain;

template <> struct Chain<struct blocking_notifier_head> {
	static int call(struct blocking_notifier_head *h) { return blocking_notifier_call_chain(h, 1, nullptr); }
};

template <> struct Chain<struct srcu_notifier_head> {
	static int call(struct srcu_notifier_head *h) { return srcu_notifier_call_chain(h, 1, nullptr); }
};

template <typename Head> struct Caller {
	Head *head;
	int ret;
	struct completion done;
};

template <typename Head> static int caller_fn(void *arg)
{
	Caller<Head> *c = (Caller<Head> *)arg;

	c->ret = Chain<Head>::call(c->head);
	complete(&c->done);
	return 0;
}

/* One task sleeps in the callback; a second call of the chain is not held
 * up by it; the first finishes once released. */
template <typename Head> static void sleep_inside(struct ktest *t, Head *head, Sleeper *s)
{
	Caller<Head> first = {head, -1, {}}, second = {head, -1, {}};

	init_completion(&first.done);
	init_completion(&second.done);
	KTEST_ASSERT(t, !IS_ERR(kthread_run(caller_fn<Head>, &first, "notifier-first")));
	wait_for_completion(&s->entered);
	KTEST_ASSERT(t, !IS_ERR(kthread_run(caller_fn<Head>, &second, "notifier-second")));
	wait_for_completion(&second.done);
	KTEST_EXPECT_EQ(t, second.ret, NOTIFY_OK);
	KTEST_EXPECT(t, !completion_done(&first.done));
	complete(&s->release);
	wait_for_completion(&first.done);
	KTEST_EXPECT_EQ(t, first.ret, NOTIFY_OK);
	KTEST_EXPECT_EQ(t, s->calls, 2);
}

static void init_sleeper(Sleeper *s)
{
	*s = {{sleeper_fn, nullptr, 0}, {}, {}, 0};
	init_completion(&s->entered);
	init_completion(&s->release);
}

} // namespace notifier_ktest

using namespace notifier_ktest;

KTEST(notifier, blocking_callback_sleeps)
{
	static BLOCKING_NOTIFIER_HEAD(head);
	static Sleeper s;

	init_sleeper(&s);
	KTEST_ASSERT_EQ(t, blocking_notifier_chain_register(&head, &s.nb), 0);
	sleep_inside(t, &head, &s);
	KTEST_EXPECT_EQ(t, blocking_notifier_chain_unregister(&head, &s.nb), 0);
	KTEST_EXPECT_EQ(t, blocking_notifier_call_chain(&head, 1, nullptr), NOTIFY_DONE);
}

KTEST(notifier, srcu_callback_sleeps)
{
	static struct srcu_notifier_head head;
	static Sleeper s;

	srcu_init_notifier_head(&head);
	init_sleeper(&s);
	KTEST_ASSERT_EQ(t, srcu_notifier_chain_register(&head, &s.nb), 0);
	sleep_inside(t, &head, &s);
	KTEST_EXPECT_EQ(t, srcu_notifier_chain_unregister(&head, &s.nb), 0);
	KTEST_EXPECT_EQ(t, srcu_notifier_call_chain(&head, 1, nullptr), NOTIFY_DONE);
}
