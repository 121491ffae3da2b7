// The out-of-memory killer's choice over task sets made by hand: the
// largest footprint wins, oom_score_adj scales it by the memory allowed,
// init, kernel threads and opted-out tasks are never chosen, a task whose
// memory is gone is passed over, and a victim still exiting holds back any
// new choice until the reaper has given up on it.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <memory>
#include <vector>

#include <korvu/mm.h>
#include <korvu/mm_types.h>
#include <korvu/oom.h>
#include <korvu/sched.h>
#include <korvu/sched/signal.h>

namespace oom_test {

namespace {

constexpr unsigned long kTotalPages = 1000 * 1000;

// One single-threaded process with its own address space.
struct Proc {
	struct task_struct &task = *(struct task_struct *)calloc(1, sizeof(struct task_struct));
	struct signal_struct signal = {};
	struct mm_struct &mm = *(struct mm_struct *)calloc(1, sizeof(struct mm_struct));

	Proc(int pid, long rss, short adj)
	{
		task.pid = task.tgid = pid;
		task.signal = &signal;
		task.mm = &mm;
		/* References that the choice takes and drops never free it. */
		refcount_set(&task.usage, 100);
		spin_lock_init(&task.alloc_lock);
		INIT_LIST_HEAD(&signal.thread_head);
		list_add_tail(&task.thread_node, &signal.thread_head);
		signal.oom_score_adj = adj;
		atomic_long_set(&mm.rss_stat[MM_ANONPAGES], rss);
		atomic_set(&mm.mm_users, 1);
	}
	~Proc()
	{
		free(&mm);
		free(&task);
	}
	Proc(const Proc &) = delete;
};

// What a scan of the set in order chooses: the task, nullptr for none, or
// the abort mark.
struct task_struct *choose(const std::vector<std::unique_ptr<Proc>> &set, long *points = nullptr)
{
	struct oom_control oc = {};

	oc.order = 0;
	oc.totalpages = kTotalPages;
	oc.chosen_points = LONG_MIN;
	for (auto &p : set)
		if (oom_evaluate_task(&p->task, &oc))
			break;
	if (points)
		*points = oc.chosen_points;
	return oc.chosen;
}

struct task_struct *const kAbort = (struct task_struct *)-1UL;

enum class Mark { none, init, kthread, no_mm, skip_mm, exiting_victim, reaped_victim, origin };

struct Member {
	long rss;
	short adj;
	Mark mark;
};

struct Case {
	const char *what;
	std::vector<Member> set;
	int chosen; /* index in set, -1 none, -2 abort */
};

const Case kCases[] = {
	{"the largest footprint", {{100, 0, Mark::none}, {5000, 0, Mark::none}, {300, 0, Mark::none}}, 1},
	{"equal footprints: the later one", {{400, 0, Mark::none}, {400, 0, Mark::none}}, 1},
	{"+1000 adds all memory to a small task", {{10, 1000, Mark::none}, {90000, 0, Mark::none}}, 0},
	{"+500 adds half", {{10, 500, Mark::none}, {600000, 0, Mark::none}}, 1},
	{"-999 all but hides a large task", {{900000, -999, Mark::none}, {2000, 0, Mark::none}}, 1},
	{"-1000 is never chosen, even alone", {{900000, OOM_SCORE_ADJ_MIN, Mark::none}}, -1},
	{"init is never chosen", {{900000, 0, Mark::init}, {10, 0, Mark::none}}, 1},
	{"a kernel thread is never chosen", {{10, 0, Mark::none}, {900000, 1000, Mark::kthread}}, 0},
	{"a task whose memory is gone is passed over", {{900000, 0, Mark::no_mm}, {10, 0, Mark::none}}, 1},
	{"an address space already reaped is passed over", {{900000, 0, Mark::skip_mm}, {10, 0, Mark::none}}, 1},
	{"an exiting victim holds the choice back",
	 {{10, 0, Mark::none}, {20, 0, Mark::exiting_victim}, {900000, 0, Mark::none}},
	 -2},
	{"a victim the reaper gave up on is passed over",
	 {{10, 0, Mark::none}, {900000, 0, Mark::reaped_victim}, {20, 0, Mark::none}},
	 2},
	{"a task that asked to go first goes first", {{900000, 0, Mark::none}, {1, -999, Mark::origin}}, 1},
};

} // namespace

TEST(OomChoice, VictimSelectionOverTaskSets)
{
	for (const Case &c : kCases) {
		SCOPED_TRACE(c.what);
		std::vector<std::unique_ptr<Proc>> set;
		struct mm_struct victim_mm = {};

		for (size_t i = 0; i < c.set.size(); i++) {
			const Member &m = c.set[i];
			auto p = std::make_unique<Proc>((int)(100 + i), m.rss, m.adj);

			switch (m.mark) {
			case Mark::none:
				break;
			case Mark::init:
				p->task.pid = p->task.tgid = 1;
				break;
			case Mark::kthread:
				p->task.flags |= PF_KTHREAD;
				break;
			case Mark::no_mm:
				p->task.mm = nullptr;
				break;
			case Mark::skip_mm:
				set_bit(MMF_OOM_SKIP, &p->mm.flags);
				break;
			case Mark::exiting_victim:
				p->signal.oom_mm = &victim_mm;
				break;
			case Mark::reaped_victim:
				p->signal.oom_mm = &victim_mm;
				set_bit(MMF_OOM_SKIP, &victim_mm.flags);
				break;
			case Mark::origin:
				p->signal.oom_flag_origin = true;
				break;
			}
			set.push_back(std::move(p));
		}
		struct task_struct *want = c.chosen == -1 ? nullptr : c.chosen == -2 ? kAbort : &set[c.chosen]->task;
		EXPECT_EQ(choose(set), want);
	}
}

TEST(OomChoice, BadnessCountsEveryKindOfPageAndScalesTheAdjustment)
{
	Proc p(100, 700, 0);

	atomic_long_set(&p.mm.rss_stat[MM_FILEPAGES], 200);
	atomic_long_set(&p.mm.rss_stat[MM_SHMEMPAGES], 50);
	atomic_long_set(&p.mm.rss_stat[MM_SWAPENTS], 40);
	atomic_long_set(&p.mm.pgtables_bytes, 10 * PAGE_SIZE);
	EXPECT_EQ(oom_badness(&p.task, kTotalPages), 700 + 200 + 50 + 40 + 10);
	/* One unit of adjustment is a thousandth of the memory allowed. */
	p.signal.oom_score_adj = 3;
	EXPECT_EQ(oom_badness(&p.task, kTotalPages), 1000 + 3 * 1000);
	p.signal.oom_score_adj = -1;
	EXPECT_EQ(oom_badness(&p.task, 5000), 1000 - 5);
	/* A negative score still ranks: it is not the "never" value. */
	p.signal.oom_score_adj = -999;
	EXPECT_LT(oom_badness(&p.task, kTotalPages), 0);
	EXPECT_NE(oom_badness(&p.task, kTotalPages), LONG_MIN);
	p.signal.oom_score_adj = OOM_SCORE_ADJ_MIN;
	EXPECT_EQ(oom_badness(&p.task, kTotalPages), LONG_MIN);
}

} // namespace oom_test
