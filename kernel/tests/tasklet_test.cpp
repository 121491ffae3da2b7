// Tasklets on the host: the hand-over of a dead CPU's lists. The dead CPU
// is CPU 1, whose two list heads the case places in a buffer of its own
// through CPU 1's per-CPU offset (on the host every CPU shares CPU 0's
// static per-CPU variables otherwise).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include <host/log_capture.h>

#include <korvu/bottom_half.h>
#include <korvu/interrupt.h>
#include <korvu/percpu.h>

namespace tasklet_test {

std::string ran;

struct Named {
	struct tasklet_struct t;
	char name;
};

void log_name(struct tasklet_struct *t) { ran += container_of(t, Named, t)->name; }

/* CPU 1's two list heads, apart from CPU 0's, for one case. */
class DeadCpu {
public:
	DeadCpu() : saved_(host_static_per_cpu_offset[1])
	{
		lo_ = (std::min)((char *)&tasklet_vec, (char *)&tasklet_hi_vec);
		char *end = (std::max)((char *)&tasklet_vec, (char *)&tasklet_hi_vec) + sizeof(struct tasklet_head);

		area_.assign(end - lo_, 0);
		host_static_per_cpu_offset[1] = (unsigned long)area_.data() - (unsigned long)lo_;
		for (struct tasklet_head *h : {&per_cpu(tasklet_vec, 1), &per_cpu(tasklet_hi_vec, 1)}) {
			h->head = nullptr;
			h->tail = &h->head;
		}
	}
	~DeadCpu() { host_static_per_cpu_offset[1] = saved_; }

	/* As if n had been scheduled on CPU 1 before it died. */
	static void pending(struct tasklet_head *h, Named *n)
	{
		set_bit(TASKLET_STATE_SCHED, &n->t.state);
		n->t.next = nullptr;
		*h->tail = &n->t;
		h->tail = &n->t.next;
	}

private:
	unsigned long saved_;
	char *lo_;
	std::vector<char> area_;
};

/* The tasklet kinds' handlers for one case. */
class TaskletHandlers {
public:
	TaskletHandlers()
	{
		ran.clear();
		softirq_init();
	}
	~TaskletHandlers()
	{
		set_softirq_pending(0);
		open_softirq(HI_SOFTIRQ, nullptr);
		open_softirq(TASKLET_SOFTIRQ, nullptr);
	}
};

TEST(Tasklet, ADeadCpusTaskletsRunAfterThisCpusOwnInTheirOrder)
{
	TaskletHandlers handlers;
	DeadCpu cpu1;
	Named t[6];
	const char names[] = "abcdef";

	for (int i = 0; i < 6; i++) {
		t[i].name = names[i];
		tasklet_setup(&t[i].t, log_name);
	}
	local_bh_disable();
	tasklet_schedule(&t[0].t);    /* a: this CPU, normal */
	tasklet_hi_schedule(&t[1].t); /* b: this CPU, high */
	DeadCpu::pending(&per_cpu(tasklet_vec, 1), &t[2]);
	DeadCpu::pending(&per_cpu(tasklet_vec, 1), &t[3]);
	DeadCpu::pending(&per_cpu(tasklet_hi_vec, 1), &t[4]);
	EXPECT_EQ(takeover_tasklets(1), 0);

	/* The dead CPU's lists are empty, and both kinds are raised. */
	EXPECT_EQ(per_cpu(tasklet_vec, 1).head, nullptr);
	EXPECT_EQ(per_cpu(tasklet_vec, 1).tail, &per_cpu(tasklet_vec, 1).head);
	EXPECT_EQ(per_cpu(tasklet_hi_vec, 1).head, nullptr);
	EXPECT_EQ(local_softirq_pending() & ((1u << HI_SOFTIRQ) | (1u << TASKLET_SOFTIRQ)),
		  (1u << HI_SOFTIRQ) | (1u << TASKLET_SOFTIRQ));
	/* The tails moved too: a tasklet scheduled now goes last. */
	tasklet_schedule(&t[5].t);
	local_bh_enable();

	EXPECT_EQ(ran, "beacdf");
	for (auto &n : t)
		EXPECT_EQ(n.t.state, 0ul) << n.name;
}

TEST(Tasklet, AHandOverOfEmptyListsStillRaisesBothKinds)
{
	TaskletHandlers handlers;
	DeadCpu cpu1;

	local_bh_disable();
	EXPECT_EQ(takeover_tasklets(1), 0);
	EXPECT_EQ(local_softirq_pending() & ((1u << HI_SOFTIRQ) | (1u << TASKLET_SOFTIRQ)),
		  (1u << HI_SOFTIRQ) | (1u << TASKLET_SOFTIRQ));
	local_bh_enable();
	EXPECT_EQ(ran, "");
	EXPECT_EQ(this_cpu_ptr(&tasklet_vec)->head, nullptr);
	EXPECT_EQ(this_cpu_ptr(&tasklet_vec)->tail, &this_cpu_ptr(&tasklet_vec)->head);
}

/* Clearing SCHED when it is clear (running a tasklet nobody scheduled)
 * is a usage error, reported once with the function's form. */
TEST(Tasklet, ClearingAnUnsetSchedBitWarnsOnceAndRefuses)
{
	Named n;
	LogCapture log;

	n.name = 'w';
	tasklet_setup(&n.t, log_name);
	EXPECT_FALSE(tasklet_clear_sched(&n.t));
	EXPECT_NE(log.text().find("tasklet SCHED state not set: callback "), std::string::npos) << log.text();
	log.clear();
	EXPECT_FALSE(tasklet_clear_sched(&n.t));
	EXPECT_EQ(log.text().find("tasklet SCHED state not set"), std::string::npos);

	set_bit(TASKLET_STATE_SCHED, &n.t.state);
	EXPECT_TRUE(tasklet_clear_sched(&n.t));
	EXPECT_EQ(n.t.state, 0ul);
}

} // namespace tasklet_test
