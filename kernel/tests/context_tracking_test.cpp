// Context tracking on one processor: the state word and the two nesting
// counts through idle, interrupts and NMIs nested in idle, and user-mode
// transitions on processors that track them and on those that do not.
#include <gtest/gtest.h>

#include <korvu/context_tracking.h>
#include <korvu/irqflags.h>
#include <korvu/sched.h>

namespace context_tracking_test {

struct Snapshot {
	int state;
	long nesting, nmi_nesting;
	bool watching;
	bool operator==(const Snapshot &) const = default;
};

std::ostream &operator<<(std::ostream &os, const Snapshot &s)
{
	return os << "{state " << s.state << ", nesting " << s.nesting << ", nmi_nesting " << s.nmi_nesting
		  << (s.watching ? ", watching}" : ", quiescent}");
}

Snapshot now()
{
	struct context_tracking *ct = this_cpu_ptr(&context_tracking);

	return {ct_state_word(), ct->nesting, ct->nmi_nesting, ct_rcu_watching()};
}

/* The counter relative to where the test started; the context bits as
 * they are. */
class Relative {
public:
	Relative() : base_(ct_state_word()) {}
	Snapshot operator()() const
	{
		Snapshot s = now();
		s.state -= base_;
		return s;
	}

private:
	int base_;
};

constexpr long kNormal = CT_NESTING_IRQ_NONIDLE;

TEST(ContextTracking, IdleAndInterruptsNestedInIdle)
{
	static const struct {
		const char *step;
		void (*op)();
		Snapshot after;
	} steps[] = {
		{"idle enter", ct_idle_enter, {5, 0, 0, false}},
		{"irq enter", ct_irq_enter, {9, 0, 1, true}},
		{"nmi enter", ct_nmi_enter, {9, 0, 3, true}},
		{"nmi exit", ct_nmi_exit, {9, 0, 1, true}},
		{"irq exit", ct_irq_exit, {13, 0, 0, false}},
		{"idle exit", ct_idle_exit, {16, 1, kNormal, true}},
		/* Outside idle, interrupts only nest. */
		{"irq enter, busy", ct_irq_enter_irqson, {16, 1, kNormal + 2, true}},
		{"irq exit, busy", ct_irq_exit_irqson, {16, 1, kNormal, true}},
	};
	Relative rel;

	ASSERT_EQ(now().nesting, 1);
	ASSERT_EQ(now().nmi_nesting, kNormal);
	ASSERT_EQ(ct_state_word() & CT_STATE_MASK, CT_STATE_KERNEL);
	local_irq_disable();
	for (const auto &s : steps) {
		s.op();
		EXPECT_EQ(rel(), s.after) << s.step;
	}
	local_irq_enable();
}

/* Runs fn as a task with an address space, on a CPU that tracks user mode
 * or not. */
template <typename Fn> void as_user_task(bool active, Fn fn)
{
	/* Only its presence is looked at. */
	static long address_space;
	struct mm_struct *saved_mm = current->mm;
	struct context_tracking *ct = this_cpu_ptr(&context_tracking);
	bool saved_active = ct->active;

	current->mm = (struct mm_struct *)&address_space;
	ct->active = active;
	fn();
	ct->active = saved_active;
	current->mm = saved_mm;
}

TEST(ContextTracking, UserModeOnATrackingCpuIsQuiescentAndEnteredOnce)
{
	as_user_task(true, [] {
		Relative rel;

		local_irq_disable();
		__ct_user_enter(CT_STATE_USER);
		EXPECT_EQ(rel(), (Snapshot{6, 0, 0, false}));
		__ct_user_enter(CT_STATE_USER);
		EXPECT_EQ(rel(), (Snapshot{6, 0, 0, false}));
		__ct_user_exit(CT_STATE_USER);
		EXPECT_EQ(rel(), (Snapshot{8, 1, kNormal, true}));
		/* Leaving a context the CPU is not in changes nothing. */
		__ct_user_exit(CT_STATE_GUEST);
		EXPECT_EQ(rel(), (Snapshot{8, 1, kNormal, true}));
		local_irq_enable();
	});
}

TEST(ContextTracking, UserModeOnANonTrackingCpuOnlyShowsTheContext)
{
	as_user_task(false, [] {
		Relative rel;

		local_irq_disable();
		__ct_user_enter(CT_STATE_USER);
		EXPECT_EQ(rel(), (Snapshot{CT_STATE_USER, 1, kNormal, true}));
		__ct_user_exit(CT_STATE_USER);
		EXPECT_EQ(rel(), (Snapshot{0, 1, kNormal, true}));
		local_irq_enable();
	});
}

TEST(ContextTracking, UserTransitionsAreIgnoredInInterruptContext)
{
	as_user_task(true, [] {
		Relative rel;

		preempt_count_add(HARDIRQ_OFFSET);
		ct_user_enter(CT_STATE_USER);
		preempt_count_sub(HARDIRQ_OFFSET);
		EXPECT_EQ(rel(), (Snapshot{0, 1, kNormal, true}));
	});
}

} // namespace context_tracking_test
