// In-kernel test of the runner itself: a case that an assertion ends
// inside a mutex's section fails, the runner names the lock and gives the
// mutex back, so the cases after it neither hang nor inherit it.
#include <korvu/ktest.h>
#include <korvu/mutex.h>

namespace ktest_runner_ktest {

static DEFINE_MUTEX(section);

/* What a case under the routing-netlink lock does when a check fails. */
static void leaves_the_mutex_held(struct ktest *t)
{
	mutex_lock(&section);
	KTEST_ASSERT(t, false);
	mutex_unlock(&section);
}

KTEST(ktest_runner, a_case_ended_inside_a_mutex_fails_and_the_mutex_is_free_again)
{
	static const struct ktest_case inner = {"ktest_runner_inner", "leaves_the_mutex_held", leaves_the_mutex_held, 0};
	struct ktest inner_t = {"ktest_runner_inner.leaves_the_mutex_held", 0, nullptr, 0, 0};

	ktest_run_case(&inner, &inner_t);
	/* The assertion, and the lock left held. */
	KTEST_EXPECT_EQ(t, inner_t.failures, 2);
	KTEST_EXPECT(t, !mutex_is_locked(&section));
	KTEST_ASSERT(t, mutex_trylock(&section));
	mutex_unlock(&section);
}

} // namespace ktest_runner_ktest
