// Soft interrupts on one processor: the order of a pass, the limits of one
// call, where pending kinds run (bottom-half enable, interrupt exit) and
// where they do not, and the repair of a handler that leaves the context
// counter changed. ksoftirqd does not exist in the host program, so what
// a call leaves over stays pending.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <host/log_capture.h>

#include <korvu/bottom_half.h>
#include <korvu/hardirq.h>
#include <korvu/interrupt.h>
#include <korvu/irqflags.h>
#include <korvu/jiffies.h>
#include <korvu/kernel_stat.h>
#include <korvu/sched.h>

namespace softirq_test {

std::vector<int> ran;
/* What the next handler run does besides logging. */
void (*extra)(int nr);
int counts_seen;

template <int N> void action()
{
	ran.push_back(N);
	counts_seen = preempt_count();
	if (extra)
		extra(N);
}

/* Installs a logging handler on every kind for one test. */
class Handlers {
public:
	Handlers()
	{
		ran.clear();
		extra = nullptr;
		install(std::make_integer_sequence<int, NR_SOFTIRQS>());
	}
	~Handlers()
	{
		set_softirq_pending(0);
		for (int nr = 0; nr < NR_SOFTIRQS; nr++)
			open_softirq(nr, nullptr);
		extra = nullptr;
	}

private:
	template <int... N> static void install(std::integer_sequence<int, N...>) { (open_softirq(N, action<N>), ...); }
};

TEST(Softirq, APassRunsThePendingKindsInNumberOrder)
{
	static const struct {
		std::vector<int> raised, order;
	} cases[] = {
		{{RCU_SOFTIRQ, TASKLET_SOFTIRQ, HI_SOFTIRQ}, {HI_SOFTIRQ, TASKLET_SOFTIRQ, RCU_SOFTIRQ}},
		{{TIMER_SOFTIRQ, TIMER_SOFTIRQ}, {TIMER_SOFTIRQ}},
		{{SCHED_SOFTIRQ, NET_RX_SOFTIRQ, HRTIMER_SOFTIRQ, NET_TX_SOFTIRQ},
		 {NET_TX_SOFTIRQ, NET_RX_SOFTIRQ, SCHED_SOFTIRQ, HRTIMER_SOFTIRQ}},
	};
	Handlers handlers;

	for (const auto &c : cases) {
		unsigned int before = kstat_softirqs_cpu(c.order[0], 0);

		ran.clear();
		local_bh_disable();
		for (int nr : c.raised)
			raise_softirq(nr);
		EXPECT_TRUE(ran.empty());
		local_bh_enable();
		EXPECT_EQ(ran, c.order);
		EXPECT_EQ(kstat_softirqs_cpu(c.order[0], 0), before + 1);
		EXPECT_EQ(local_softirq_pending(), 0);
	}
}

TEST(Softirq, OneCallStopsAfterTenPassesAJiffyOrAReschedule)
{
	static const struct {
		const char *name;
		void (*extra)(int nr);
		size_t runs;
	} cases[] = {
		{"restarts", [](int nr) { raise_softirq_irqoff(nr); }, 10},
		{"a jiffy went by",
		 [](int nr) {
			 jiffies_64 += 1;
			 raise_softirq_irqoff(nr);
		 },
		 1},
		{"reschedule asked",
		 [](int nr) {
			 set_tsk_need_resched(current);
			 raise_softirq_irqoff(nr);
		 },
		 1},
	};
	Handlers handlers;
	const u64 saved = jiffies_64;

	for (const auto &c : cases) {
		ran.clear();
		extra = c.extra;
		local_bh_disable();
		raise_softirq(BLOCK_SOFTIRQ);
		local_bh_enable();
		extra = nullptr;
		clear_tsk_need_resched(current);
		EXPECT_EQ(ran.size(), c.runs) << c.name;
		/* What is left waits for the next chance. */
		EXPECT_EQ(local_softirq_pending(), 1u << BLOCK_SOFTIRQ) << c.name;
		set_softirq_pending(0);
	}
	jiffies_64 = saved;
}

TEST(Softirq, OnlyTheLastBottomHalfEnableRunsTheKinds)
{
	Handlers handlers;

	local_bh_disable();
	local_bh_disable();
	raise_softirq(TIMER_SOFTIRQ);
	local_bh_enable();
	EXPECT_TRUE(ran.empty());
	EXPECT_TRUE(in_softirq());
	local_bh_enable();
	EXPECT_EQ(ran, std::vector<int>{TIMER_SOFTIRQ});
	/* Inside the handler: serving, with the enable's pre-emption count
	 * still held. */
	EXPECT_EQ(counts_seen, SOFTIRQ_OFFSET + 1);
	EXPECT_EQ(preempt_count(), 0);

	/* The plain re-enable never runs anything. */
	ran.clear();
	local_bh_disable();
	raise_softirq(TIMER_SOFTIRQ);
	_local_bh_enable();
	EXPECT_TRUE(ran.empty());
	EXPECT_EQ(preempt_count(), 0);
	do_softirq();
	EXPECT_EQ(ran, std::vector<int>{TIMER_SOFTIRQ});
}

TEST(Softirq, InterruptExitRunsWhatTheHandlerRaised)
{
	Handlers handlers;

	extra = [](int nr) { EXPECT_FALSE(irqs_disabled()); };
	local_irq_disable();
	irq_enter_rcu();
	raise_softirq_irqoff(NET_RX_SOFTIRQ);
	/* Nested interrupts leave it for the outermost. */
	irq_enter_rcu();
	irq_exit_rcu();
	EXPECT_TRUE(ran.empty());
	irq_exit_rcu();
	EXPECT_TRUE(irqs_disabled());
	local_irq_enable();
	EXPECT_EQ(ran, std::vector<int>{NET_RX_SOFTIRQ});
	EXPECT_EQ(counts_seen, SOFTIRQ_OFFSET);
	EXPECT_FALSE(in_interrupt());

	/* With bottom halves disabled by the interrupted task, it waits. */
	ran.clear();
	local_bh_disable();
	local_irq_disable();
	irq_enter_rcu();
	raise_softirq_irqoff(NET_RX_SOFTIRQ);
	irq_exit_rcu();
	local_irq_enable();
	EXPECT_TRUE(ran.empty());
	local_bh_enable();
	EXPECT_EQ(ran, std::vector<int>{NET_RX_SOFTIRQ});
}

TEST(Softirq, AHandlerThatChangesTheCounterIsReportedAndRepaired)
{
	Handlers handlers;
	LogCapture log;

	extra = [](int nr) { preempt_count_add(1); };
	local_bh_disable();
	raise_softirq(BLOCK_SOFTIRQ);
	local_bh_enable();
	EXPECT_NE(log.text().find("softirq: huh, entered softirq 4 BLOCK "), std::string::npos) << log.text();
	EXPECT_NE(log.text().find(" with preempt_count 00000101, exited with 00000102?\n"), std::string::npos)
		<< log.text();
	EXPECT_EQ(preempt_count(), 0);
}

} // namespace softirq_test
