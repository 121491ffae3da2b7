// The timer migration hierarchy on made-up machines: the tree built for N
// CPUs on one or more nodes, and the walks that hand the global timers of
// idle CPUs to an active one (or to the last CPU to go idle).
//
// The CPUs' records are reached through their per-CPU offsets (CPU 0 keeps
// the real one); their global timers live in a model wheel that stands in
// for the timer wheel's remote functions at the link.
#include <korvu/bitops.h>
#include <korvu/errno.h>
#include <korvu/hrtimer.h>
#include <korvu/irqflags.h>
#include <korvu/percpu.h>
#include <korvu/slab.h>
#include <korvu/tmigr.h>
#include <host/log_capture.h>

#include "../timer_internal.h"
#include "../timer_migration.h"

namespace tmigr_test {

constexpr u64 NEVER = (u64)KTIME_MAX;
constexpr unsigned int kMaxCpus = 72;

/* Each CPU's pending global timers, as its wheel would hold them. */
struct ModelWheel {
	std::multiset<u64> timers[kMaxCpus];
	u64 now = 0;
	std::vector<unsigned int> expired_on;

	u64 first(unsigned int cpu) const { return timers[cpu].empty() ? NEVER : *timers[cpu].begin(); }
};

ModelWheel *wheel;

} // namespace tmigr_test

extern "C" {

void __wrap_timer_expire_remote(unsigned int cpu)
{
	using namespace tmigr_test;
	auto &t = wheel->timers[cpu];

	wheel->expired_on.push_back(cpu);
	t.erase(t.begin(), t.upper_bound(wheel->now));
}

void __wrap_timer_lock_remote_bases(unsigned int cpu) {}
void __wrap_timer_unlock_remote_bases(unsigned int cpu) {}

void __wrap_fetch_next_timer_interrupt_remote(unsigned long basej, u64 basem, struct timer_events *tevt,
					      unsigned int cpu)
{
	tevt->local = tmigr_test::NEVER;
	tevt->global = tmigr_test::wheel->first(cpu);
}

} // extern "C"

namespace tmigr_test {

union tmigr_state state_of(const struct tmigr_group *g)
{
	union tmigr_state s;

	s.state = (u32)atomic_read(&g->migr_state);
	return s;
}

class Hierarchy : public ::testing::Test {
protected:
	void SetUp() override
	{
		wheel = &wheel_;
		std::copy(host_static_per_cpu_offset, host_static_per_cpu_offset + kMaxCpus, saved_offsets_);
		saved_record_ = tmigr_cpu;
		memset(&tmigr_cpu, 0, sizeof(tmigr_cpu));
		memset(records_, 0, sizeof(records_));
		ncpus_ = 0;
		/* CPU 0 keeps the real record; the others get one here. */
		for (unsigned int cpu = 1; cpu < kMaxCpus; cpu++)
			host_static_per_cpu_offset[cpu] = (unsigned long)&records_[cpu] - (unsigned long)&tmigr_cpu;
	}

	void TearDown() override
	{
		for (unsigned int lvl = 0; lvl < levels_; lvl++) {
			struct tmigr_group *g, *n;

			list_for_each_entry_safe(g, n, &tmigr_level_list[lvl], list) {
				list_del(&g->list);
				kfree(g);
			}
		}
		kfree(tmigr_level_list);
		tmigr_level_list = nullptr;
		levels_ = 0;
		tmigr_hierarchy_levels = 0;
		tmigr_crossnode_level = 0;
		std::copy(saved_offsets_, saved_offsets_ + kMaxCpus, host_static_per_cpu_offset);
		tmigr_cpu = saved_record_;
		wheel = nullptr;
		EXPECT_EQ(log_.text().find("WARNING"), std::string::npos) << log_.text();
	}

	/* Sizes the tree; CPUs join later with Join. */
	void Size(unsigned int ncpus, unsigned int nnodes)
	{
		ASSERT_EQ(tmigr_size_hierarchy(ncpus, nnodes), 0);
		levels_ = tmigr_hierarchy_levels;
	}

	/* A CPU comes up as the hot-plug steps bring it: prepared by a CPU
	 * that runs, then online and running. */
	void Join(unsigned int cpu, int node = 0)
	{
		ASSERT_EQ(tmigr_prepare_on_node(cpu, node), 0);
		tmigr_online_cpu(tmc(cpu), false);
	}

	void Boot(unsigned int ncpus, unsigned int nnodes = 1, int (*node_of)(unsigned int) = nullptr)
	{
		Size(ncpus, nnodes);
		for (unsigned int cpu = 0; cpu < ncpus; cpu++)
			Join(cpu, node_of ? node_of(cpu) : 0);
		ncpus_ = ncpus;
	}

	static struct tmigr_cpu *tmc(unsigned int cpu) { return per_cpu_ptr(&tmigr_cpu, cpu); }

	static std::vector<struct tmigr_group *> level(unsigned int lvl)
	{
		std::vector<struct tmigr_group *> v;
		struct tmigr_group *g;

		list_for_each_entry(g, &tmigr_level_list[lvl], list)
			v.push_back(g);
		return v;
	}

	static struct tmigr_group *top_of(struct tmigr_group *g)
	{
		while (g->parent)
			g = g->parent;
		return g;
	}

	/* The structure every tree keeps: one top, at most eight children
	 * per group with distinct bits, levels one apart, and each group's
	 * active mask and migrator matching its children's activity. */
	void CheckTree()
	{
		std::map<struct tmigr_group *, u8> child_bits, active_bits;
		std::set<struct tmigr_group *> tops;

		for (unsigned int cpu = 0; cpu < ncpus_; cpu++) {
			struct tmigr_cpu *t = tmc(cpu);
			struct tmigr_group *g = t->tmgroup;

			ASSERT_NE(g, nullptr) << "cpu " << cpu;
			EXPECT_EQ(__builtin_popcount(t->groupmask), 1) << "cpu " << cpu;
			EXPECT_FALSE(child_bits[g] & t->groupmask) << "cpu " << cpu << " shares its bit";
			child_bits[g] |= t->groupmask;
			if (t->online && !t->idle)
				active_bits[g] |= t->groupmask;
			tops.insert(top_of(g));
		}
		ASSERT_EQ(tops.size(), 1u);
		for (unsigned int lvl = 0; lvl < levels_; lvl++) {
			for (struct tmigr_group *g : level(lvl)) {
				EXPECT_EQ(g->level, lvl);
				EXPECT_LE(g->num_children, (unsigned int)TMIGR_CHILDREN_PER_GROUP);
				if (g->parent) {
					EXPECT_EQ(g->parent->level, lvl + 1);
					EXPECT_FALSE(child_bits[g->parent] & g->groupmask) << "group bit shared";
					child_bits[g->parent] |= g->groupmask;
				}
			}
		}
		/* Activity, from the bottom up. */
		for (unsigned int lvl = 0; lvl < levels_; lvl++) {
			for (struct tmigr_group *g : level(lvl)) {
				union tmigr_state s = state_of(g);

				EXPECT_EQ(s.active, active_bits[g]) << "level " << lvl;
				if (s.active) {
					EXPECT_TRUE(s.migrator & s.active) << "level " << lvl;
				} else {
					EXPECT_EQ(s.migrator, MIGRATOR_NONE) << "level " << lvl;
				}
				if (g->parent && s.active)
					active_bits[g->parent] |= g->groupmask;
			}
		}
	}

	ModelWheel wheel_;
	unsigned int levels_ = 0;
	unsigned int ncpus_ = 0;

private:
	LogCapture log_;
	unsigned long saved_offsets_[kMaxCpus];
	struct tmigr_cpu saved_record_;
	struct tmigr_cpu records_[kMaxCpus] = {};
};

TEST_F(Hierarchy, LevelsFollowTheCpuAndNodeCounts)
{
	struct Case {
		unsigned int cpus, nodes, levels, crossnode;
	} cases[] = {
		{2, 1, 1, 1}, {4, 1, 1, 1},  {8, 1, 1, 1},  {9, 1, 2, 2},   {64, 1, 2, 2},
		{65, 1, 3, 3}, {16, 2, 2, 1}, {16, 4, 2, 1}, {72, 9, 3, 1},
	};
	for (const Case &c : cases) {
		ASSERT_EQ(tmigr_size_hierarchy(c.cpus, c.nodes), 0);
		EXPECT_EQ(tmigr_hierarchy_levels, c.levels) << c.cpus << " cpus, " << c.nodes << " nodes";
		EXPECT_EQ(tmigr_crossnode_level, c.crossnode) << c.cpus << " cpus, " << c.nodes << " nodes";
		kfree(tmigr_level_list);
		tmigr_level_list = nullptr;
	}
}

TEST_F(Hierarchy, NinthCpuAddsAGroupAndANewTop)
{
	Size(9, 1);
	ASSERT_EQ(levels_, 2u);
	for (unsigned int cpu = 0; cpu < 8; cpu++)
		Join(cpu);
	ncpus_ = 8;
	CheckTree();
	/* Eight CPUs use one level of the two. */
	ASSERT_EQ(level(0).size(), 1u);
	EXPECT_TRUE(level(1).empty());
	struct tmigr_group *old_top = level(0)[0];
	for (unsigned int cpu = 0; cpu < 8; cpu++) {
		EXPECT_EQ(tmc(cpu)->tmgroup, old_top);
		EXPECT_EQ(tmc(cpu)->groupmask, 1u << cpu);
	}

	Join(8);
	ncpus_ = 9;
	CheckTree();
	ASSERT_EQ(level(0).size(), 2u);
	ASSERT_EQ(level(1).size(), 1u);
	struct tmigr_group *top = level(1)[0];
	struct tmigr_group *fresh = tmc(8)->tmgroup;
	EXPECT_NE(fresh, old_top);
	EXPECT_EQ(old_top->parent, top);
	EXPECT_EQ(old_top->groupmask, 1u);
	EXPECT_EQ(fresh->parent, top);
	EXPECT_EQ(fresh->groupmask, 2u);
	EXPECT_EQ(tmc(8)->groupmask, 1u);
	EXPECT_EQ(top->num_children, 2u);
	/* The old top was marked active and is the top's migrator. */
	EXPECT_EQ(state_of(top).migrator, 1u);
	EXPECT_EQ(state_of(top).active, 3u);
}

TEST_F(Hierarchy, TreesOfManySizesKeepTheirShape)
{
	for (unsigned int n : {2u, 3u, 8u, 9u, 17u, 63u, 64u, 65u, 72u}) {
		SCOPED_TRACE(n);
		Boot(n);
		CheckTree();
		/* No more levels than needed for n CPUs. */
		unsigned int used = 0;
		for (unsigned int lvl = 0; lvl < levels_; lvl++)
			used += !level(lvl).empty();
		EXPECT_EQ(used, n <= 8 ? 1u : n <= 64 ? 2u : 3u);
		TearDown();
		SetUp();
	}
}

int half_node(unsigned int cpu) { return (int)(cpu / 8); }

TEST_F(Hierarchy, CpusOfDifferentNodesShareOnlyTheCrossNodeTop)
{
	const unsigned int order[] = {0, 8, 1, 9, 2, 10, 3, 11, 4, 12, 5, 13, 6, 14, 7, 15};

	Size(16, 2);
	ASSERT_EQ(tmigr_crossnode_level, 1u);
	for (unsigned int cpu : order)
		Join(cpu, half_node(cpu));
	ncpus_ = 16;
	CheckTree();
	for (unsigned int a = 0; a < 16; a++) {
		for (unsigned int b = 0; b < 16; b++) {
			bool same = tmc(a)->tmgroup == tmc(b)->tmgroup;

			EXPECT_EQ(same, half_node(a) == half_node(b)) << a << " and " << b;
		}
	}
	ASSERT_EQ(level(1).size(), 1u);
	EXPECT_EQ(level(1)[0]->numa_node, -1);
	for (struct tmigr_group *g : level(0))
		EXPECT_EQ(g->parent, level(1)[0]);
}

TEST_F(Hierarchy, WithoutATreeEveryEntryPassesThrough)
{
	/* A CPU never prepared (one possible CPU: no tree at all). */
	struct tmigr_cpu *t = tmc(0);

	EXPECT_EQ(tmigr_deactivate_cpu(t, 1234), 1234u);
	EXPECT_EQ(tmigr_new_timer_cpu(t, 99), 99u);
	EXPECT_EQ(tmigr_quick_check_cpu(t, 77), 77u);
	EXPECT_FALSE(tmigr_remote_due(t, NEVER - 1));
	tmigr_activate_cpu(t);
	tmigr_handle_remote_at(t, NEVER - 1, 0);
	EXPECT_EQ(t->tmgroup, nullptr);
}

TEST_F(Hierarchy, SecondCpuToSleepWakesForBothAndRequeuesTheOther)
{
	Boot(2);
	struct tmigr_group *g = tmc(0)->tmgroup;

	wheel_.timers[0] = {1000, 5000};
	wheel_.timers[1] = {2000};
	EXPECT_EQ(tmigr_deactivate_cpu(tmc(0), 1000), NEVER);
	EXPECT_EQ(g->next_expiry, 1000u);
	EXPECT_EQ(tmigr_deactivate_cpu(tmc(1), 2000), 1000u);
	EXPECT_EQ(tmc(1)->wakeup, 1000u);
	CheckTree();

	EXPECT_FALSE(tmigr_remote_due(tmc(1), 999));
	ASSERT_TRUE(tmigr_remote_due(tmc(1), 1000));
	wheel_.now = 1000;
	tmigr_handle_remote_at(tmc(1), 1000, 0);

	EXPECT_EQ(wheel_.expired_on, std::vector<unsigned int>{0});
	EXPECT_EQ(wheel_.timers[0], std::multiset<u64>{5000});
	/* CPU 0's next timer is queued again; CPU 1's own comes first. */
	EXPECT_EQ(tmc(0)->cpuevt.nextevt.expires, 5000);
	EXPECT_EQ(g->next_expiry, 2000u);
	EXPECT_EQ(tmc(1)->wakeup, 2000u);
	CheckTree();
}

TEST_F(Hierarchy, IdleWithoutGlobalTimerQueuesNoEvent)
{
	Boot(2);
	struct tmigr_group *g = tmc(0)->tmgroup;

	EXPECT_EQ(tmigr_deactivate_cpu(tmc(0), NEVER), NEVER);
	EXPECT_EQ(g->next_expiry, NEVER);
	EXPECT_EQ(timerqueue_getnext(&g->events), nullptr);
	EXPECT_EQ(tmigr_deactivate_cpu(tmc(1), NEVER), NEVER);
	EXPECT_EQ(tmc(1)->wakeup, NEVER);
	CheckTree();
}

TEST_F(Hierarchy, QuickCheckAnswersOnlyForTheLonelyActiveCpu)
{
	Boot(2);

	/* Two active CPUs: neither has to care for the other. */
	EXPECT_EQ(tmigr_quick_check_cpu(tmc(0), 5000), NEVER);
	tmigr_deactivate_cpu(tmc(1), 3000);
	EXPECT_EQ(tmigr_quick_check_cpu(tmc(0), 5000), 3000u);
	EXPECT_EQ(tmigr_quick_check_cpu(tmc(0), 2000), 2000u);
	/* Back from idle, CPU 1's event no longer counts. */
	tmigr_activate_cpu(tmc(1));
	EXPECT_EQ(tmigr_quick_check_cpu(tmc(0), 5000), NEVER);
	CheckTree();
}

TEST_F(Hierarchy, ActiveMigratorHandlesIdleSiblingsAcrossGroups)
{
	Boot(12);
	/* Everyone but CPU 9 (second group) sleeps with one timer each. */
	for (unsigned int cpu = 0; cpu < 12; cpu++) {
		if (cpu == 9)
			continue;
		wheel_.timers[cpu] = {100u + cpu};
		EXPECT_EQ(tmigr_deactivate_cpu(tmc(cpu), 100u + cpu), NEVER) << cpu;
	}
	CheckTree();
	EXPECT_FALSE(tmigr_remote_due(tmc(9), 99));
	ASSERT_TRUE(tmigr_remote_due(tmc(9), 100));
	wheel_.now = 105;
	tmigr_handle_remote_at(tmc(9), 105, 0);
	std::vector<unsigned int> handled = wheel_.expired_on;
	std::sort(handled.begin(), handled.end());
	EXPECT_EQ(handled, (std::vector<unsigned int>{0, 1, 2, 3, 4, 5}));
	EXPECT_EQ(tmigr_quick_check_cpu(tmc(9), NEVER), 106u);
	CheckTree();
}

TEST_F(Hierarchy, OfflineOfTheLastActiveCpuReportsTheFirstEvent)
{
	Boot(2);
	tmigr_deactivate_cpu(tmc(1), 700);
	EXPECT_EQ(tmigr_offline_cpu(tmc(0)), 700u);
	/* Back online it keeps its group and its bit. */
	struct tmigr_group *g = tmc(0)->tmgroup;
	u8 bit = tmc(0)->groupmask;
	ASSERT_EQ(tmigr_prepare_on_node(0, 0), 0);
	tmigr_online_cpu(tmc(0), false);
	EXPECT_EQ(tmc(0)->tmgroup, g);
	EXPECT_EQ(tmc(0)->groupmask, bit);
	EXPECT_EQ(state_of(g).migrator, bit);
	CheckTree();
}

// Random sleeps, wake-ups, new timers and remote expiry on a two-level
// tree, against the model wheel: the tree keeps its shape, and after every
// round of remote expiry no idle CPU has a global timer left that is due.
TEST_F(Hierarchy, RandomIdleCyclesNeverLeaveADueTimerBehind)
{
	constexpr unsigned int n = 20;
	std::mt19937 rng(2112);
	u64 now = 1000;

	Boot(n);
	for (int step = 0; step < 4000; step++) {
		unsigned int cpu = rng() % n;
		struct tmigr_cpu *t = tmc(cpu);
		auto &mine = wheel_.timers[cpu];

		switch (rng() % 4) {
		case 0:
		case 1:
			if (t->idle) {
				tmigr_activate_cpu(t);
			} else {
				/* An active CPU ran its own due timers. */
				mine.erase(mine.begin(), mine.upper_bound(now));
				if (rng() % 3)
					mine.insert(now + 1 + rng() % 500);
				tmigr_deactivate_cpu(t, wheel_.first(cpu));
			}
			break;
		case 2:
			if (t->idle) {
				u64 before = wheel_.first(cpu);

				mine.insert(now + 1 + rng() % 500);
				if (wheel_.first(cpu) != before)
					tmigr_new_timer_cpu(t, wheel_.first(cpu));
			}
			break;
		case 3: {
			u64 due = NEVER;

			for (unsigned int c = 0; c < n; c++) {
				if (tmc(c)->idle)
					due = std::min(due, wheel_.first(c));
			}
			if (due == NEVER)
				break;
			now = std::max(now, due);
			wheel_.now = now;
			for (unsigned int c = 0; c < n; c++) {
				if (tmigr_remote_due(tmc(c), now))
					tmigr_handle_remote_at(tmc(c), now, 0);
			}
			for (unsigned int c = 0; c < n; c++) {
				if (tmc(c)->idle) {
					ASSERT_GT(wheel_.first(c), now) << "step " << step << " cpu " << c;
				}
			}
			break;
		}
		}
		CheckTree();
		if (HasFailure())
			FAIL() << "step " << step;

		/* When all sleep, someone wakes up no later than the first
		 * timer. */
		u64 first = NEVER, wake = NEVER;
		bool all_idle = true;
		for (unsigned int c = 0; c < n; c++) {
			all_idle &= tmc(c)->idle;
			first = std::min(first, wheel_.first(c));
			wake = std::min(wake, tmc(c)->wakeup);
		}
		if (all_idle) {
			ASSERT_LE(wake, first) << "step " << step;
		}
	}
}

} // namespace tmigr_test
