// Per-CPU reference counts on the host's one processor: the initial
// states, the switch to atomic mode after a grace period with its
// confirmation, the single release after a kill, and the count kept by
// exit.
#include <korvu/gfp.h>
#include <korvu/percpu-refcount.h>
#include <korvu/rcupdate.h>

namespace percpu_refcount_test {

struct Probe {
	struct percpu_ref ref;
	int released = 0;
	int confirmed = 0;
	/* How many releases had run when the confirmation came. */
	int released_at_confirm = -1;
};

static Probe *probe_of(struct percpu_ref *ref) { return reinterpret_cast<Probe *>(ref); }

static void release(struct percpu_ref *ref) { probe_of(ref)->released++; }

static void confirm(struct percpu_ref *ref)
{
	Probe *p = probe_of(ref);

	p->confirmed++;
	p->released_at_confirm = p->released;
}

static_assert(offsetof(Probe, ref) == 0);

TEST(PercpuRef, InitialStates)
{
	struct Case {
		const char *what;
		unsigned int flags;
		bool percpu, dying, zero;
	};
	const Case cases[] = {
		{"per-CPU", 0, true, false, false},
		{"atomic", PERCPU_REF_INIT_ATOMIC, false, false, false},
		{"dead", PERCPU_REF_INIT_DEAD, false, true, true},
	};
	for (const Case &c : cases) {
		Probe p;
		unsigned long __percpu *pc;

		ASSERT_EQ(percpu_ref_init(&p.ref, release, c.flags, GFP_KERNEL), 0) << c.what;
		rcu_read_lock();
		EXPECT_EQ(__ref_is_percpu(&p.ref, &pc), c.percpu) << c.what;
		rcu_read_unlock();
		EXPECT_EQ(percpu_ref_is_dying(&p.ref), c.dying) << c.what;
		EXPECT_EQ(percpu_ref_is_zero(&p.ref), c.zero) << c.what;
		EXPECT_EQ(percpu_ref_tryget_live(&p.ref), !c.dying) << c.what;
		if (!c.dying)
			percpu_ref_put(&p.ref);
		percpu_ref_exit(&p.ref);
		EXPECT_EQ(p.released, 0) << c.what;
	}
}

TEST(PercpuRef, DeadReinitsToOneInPerCpuMode)
{
	Probe p;
	unsigned long __percpu *pc;

	ASSERT_EQ(percpu_ref_init(&p.ref, release, PERCPU_REF_INIT_DEAD, GFP_KERNEL), 0);
	percpu_ref_reinit(&p.ref);
	rcu_read_lock();
	EXPECT_TRUE(__ref_is_percpu(&p.ref, &pc));
	rcu_read_unlock();
	EXPECT_FALSE(percpu_ref_is_dying(&p.ref));
	/* Killing drops the one reference reinit made: released once. */
	percpu_ref_kill(&p.ref);
	rcu_barrier();
	EXPECT_EQ(p.released, 1);
	EXPECT_TRUE(percpu_ref_is_zero(&p.ref));
	percpu_ref_exit(&p.ref);
}

TEST(PercpuRef, KillConfirmsAfterTheGracePeriodThenReleasesOnce)
{
	Probe p;

	ASSERT_EQ(percpu_ref_init(&p.ref, release, 0, GFP_KERNEL), 0);
	/* Gets and puts in per-CPU mode, unbalanced for now. */
	percpu_ref_get_many(&p.ref, 5);
	percpu_ref_put_many(&p.ref, 2);
	percpu_ref_kill_and_confirm(&p.ref, confirm);
	EXPECT_TRUE(percpu_ref_is_dying(&p.ref));
	EXPECT_FALSE(percpu_ref_tryget_live(&p.ref));
	rcu_barrier();
	EXPECT_EQ(p.confirmed, 1);
	EXPECT_EQ(p.released_at_confirm, 0);
	EXPECT_EQ(p.released, 0);
	/* Three left; tryget still works on a non-zero dead count. */
	EXPECT_TRUE(percpu_ref_tryget(&p.ref));
	percpu_ref_put_many(&p.ref, 3);
	EXPECT_EQ(p.released, 0);
	percpu_ref_put(&p.ref);
	EXPECT_EQ(p.released, 1);
	EXPECT_TRUE(percpu_ref_is_zero(&p.ref));
	percpu_ref_exit(&p.ref);
	/* The count left at exit stays readable. */
	EXPECT_TRUE(percpu_ref_is_zero(&p.ref));
}

TEST(PercpuRef, ExitKeepsTheCountItFound)
{
	Probe p;

	ASSERT_EQ(percpu_ref_init(&p.ref, release, PERCPU_REF_INIT_ATOMIC, GFP_KERNEL), 0);
	percpu_ref_get(&p.ref);
	percpu_ref_exit(&p.ref);
	EXPECT_FALSE(percpu_ref_is_zero(&p.ref));
	EXPECT_EQ(p.ref.percpu_count_ptr >> __PERCPU_REF_FLAG_BITS, 2u);
}

TEST(PercpuRef, SwitchesBackAndForthKeepTheCount)
{
	Probe p;

	ASSERT_EQ(percpu_ref_init(&p.ref, release, PERCPU_REF_ALLOW_REINIT, GFP_KERNEL), 0);
	percpu_ref_get_many(&p.ref, 4);
	/* The host cannot sleep: the grace period is run by hand. */
	percpu_ref_switch_to_atomic(&p.ref, confirm);
	EXPECT_EQ(p.confirmed, 0);
	rcu_barrier();
	EXPECT_EQ(p.confirmed, 1);
	EXPECT_EQ(atomic_long_read(&p.ref.data->count), 5);
	percpu_ref_switch_to_percpu(&p.ref);
	percpu_ref_put_many(&p.ref, 4);
	percpu_ref_kill(&p.ref);
	rcu_barrier();
	EXPECT_EQ(p.released, 1);
	percpu_ref_exit(&p.ref);
}

} // namespace percpu_refcount_test
