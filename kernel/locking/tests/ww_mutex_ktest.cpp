// In-kernel tests of the wound/wait mutexes: two contexts that want each
// other's locks, under each policy; the younger one backs off with
// -EDEADLK, releases what it holds and takes the contended lock alone.
#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/ktest.h>
#include <korvu/ww_mutex.h>

#include "lock_ktest.h"

namespace ww_mutex_ktest {

/* The older context, in its own thread: holds b, then wants a. */
struct elder {
	struct ww_class *cls;
	struct ww_mutex *a, *b;
	struct ww_acquire_ctx ctx;
	struct completion has_b, want_a, done;
	int ret_a;
};

static int elder_fn(void *arg)
{
	auto *e = (struct elder *)arg;

	ww_acquire_init(&e->ctx, e->cls);
	ww_mutex_lock(e->b, &e->ctx);
	complete(&e->has_b);
	wait_for_completion(&e->want_a);
	e->ret_a = ww_mutex_lock(e->a, &e->ctx);
	ww_mutex_unlock(e->a);
	ww_mutex_unlock(e->b);
	ww_acquire_fini(&e->ctx);
	complete(&e->done);
	return 0;
}

static int waiters(struct ww_mutex *m) { return ktest_waiters(&m->base.wait_list, &m->base.wait_lock); }

/* The younger context (this task) holds a; the older one then blocks on
 * a while holding b. check runs with both in place, before this task asks
 * for b. Returns the result of that request, after backing off as a
 * caller must and taking both locks in the end. */
template <typename Check>
static int conflict(struct ktest *t, struct ww_class *cls, Check check)
{
	static DEFINE_WW_MUTEX(a, cls);
	static DEFINE_WW_MUTEX(b, cls);
	static struct elder e;
	struct ww_acquire_ctx ctx;
	int ret;

	e = {};
	e.cls = cls;
	e.a = &a;
	e.b = &b;
	init_completion(&e.has_b);
	init_completion(&e.want_a);
	init_completion(&e.done);
	if (IS_ERR(kthread_run(elder_fn, &e, "ww-elder")))
		return -ENOMEM;
	wait_for_completion(&e.has_b);

	ww_acquire_init(&ctx, cls);
	KTEST_EXPECT(t, (long)(ctx.stamp - e.ctx.stamp) > 0); // younger
	KTEST_EXPECT_EQ(t, ww_mutex_lock(&a, &ctx), 0);
	complete(&e.want_a);
	KTEST_EXPECT(t, ktest_wait_until(waiters(&a) == 1));
	check(&ctx);

	ret = ww_mutex_lock(&b, &ctx);
	if (ret == -EDEADLK) {
		/* Back off: let go of everything, wait for b alone. */
		ww_mutex_unlock(&a);
		KTEST_EXPECT_EQ(t, ctx.acquired, 0u);
		ww_mutex_lock_slow(&b, &ctx);
		KTEST_EXPECT_EQ(t, ww_mutex_lock(&a, &ctx), 0);
	}
	wait_for_completion(&e.done);
	KTEST_EXPECT_EQ(t, e.ret_a, 0);
	KTEST_EXPECT_EQ(t, ctx.acquired, 2u);
	ww_mutex_unlock(&b);
	ww_mutex_unlock(&a);
	ww_acquire_fini(&ctx);
	KTEST_EXPECT(t, !ww_mutex_is_locked(&a) && !ww_mutex_is_locked(&b));
	return ret;
}

} // namespace ww_mutex_ktest

using namespace ww_mutex_ktest;

// Wait-die: the younger context holding a lock that asks for one the
// older holds dies at once; the older one waited for it meanwhile.
KTEST(ww_mutex, wait_die_younger_dies)
{
	static DEFINE_WD_CLASS(wd);
	int ret = conflict(t, &wd, [&](struct ww_acquire_ctx *ctx) { KTEST_EXPECT_EQ(t, ctx->wounded, 0); });

	KTEST_EXPECT_EQ(t, ret, -EDEADLK);
}

// Wound-wait: the older context blocking on the younger's lock wounds it;
// the younger backs off at its next blocking acquire, not before.
KTEST(ww_mutex, wound_wait_younger_is_wounded)
{
	static DEFINE_WW_CLASS(ww);
	int ret = conflict(t, &ww, [&](struct ww_acquire_ctx *ctx) { KTEST_EXPECT_EQ(t, ctx->wounded, 1); });

	KTEST_EXPECT_EQ(t, ret, -EDEADLK);
}

KTEST(ww_mutex, context_rules_without_contention)
{
	static DEFINE_WW_CLASS(ww);
	static DEFINE_WW_MUTEX(m, &ww);
	struct ww_acquire_ctx ctx;

	ww_acquire_init(&ctx, &ww);
	KTEST_EXPECT_EQ(t, ww_mutex_lock(&m, &ctx), 0);
	KTEST_EXPECT(t, m.ctx == &ctx);
	KTEST_EXPECT_EQ(t, ww_mutex_lock(&m, &ctx), -EALREADY);
	KTEST_EXPECT_EQ(t, ctx.acquired, 1u);
	ww_mutex_unlock(&m);
	KTEST_EXPECT(t, m.ctx == nullptr);
	KTEST_EXPECT_EQ(t, ctx.acquired, 0u);

	/* A context that holds nothing starts afresh. */
	ctx.wounded = 1;
	KTEST_EXPECT_EQ(t, ww_mutex_trylock(&m, &ctx), 1);
	KTEST_EXPECT_EQ(t, ctx.wounded, 0);
	ww_mutex_unlock(&m);

	/* Without a context it is a plain mutex. */
	KTEST_EXPECT_EQ(t, ww_mutex_lock(&m, nullptr), 0);
	KTEST_EXPECT(t, m.ctx == nullptr);
	ww_mutex_unlock(&m);
	KTEST_EXPECT_EQ(t, ctx.acquired, 0u);
	ww_acquire_fini(&ctx);
}
