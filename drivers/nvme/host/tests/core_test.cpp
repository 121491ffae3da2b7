// The controller state machine: every (old, new) pair is tried from a
// fresh controller driven into the old state along allowed edges, and
// exactly the listed edges may move it; a refused move leaves the state.
#include <gtest/gtest.h>

#include <set>
#include <utility>
#include <vector>

#include <korvu/errno.h>
#include <korvu/device.h>
#include <korvu/device/bus.h>
#include <korvu/device/class.h>
#include <korvu/kernfs.h>
#include <korvu/nvme.h>
#include <korvu/radix-tree.h>
#include <korvu/sysfs.h>

namespace nvme_core_test {

using S = enum nvme_ctrl_state;

// Each pair is (old, new). No state is paired with itself, so a move to the current state counts
// as refused; no edge leads back to NEW, and DELETING_NOIO has no way out.
const std::set<std::pair<S, S>> kAllowed = {
	{NVME_CTRL_CONNECTING, NVME_CTRL_LIVE},
	{NVME_CTRL_NEW, NVME_CTRL_RESETTING},       {NVME_CTRL_LIVE, NVME_CTRL_RESETTING},
	{NVME_CTRL_NEW, NVME_CTRL_CONNECTING},      {NVME_CTRL_RESETTING, NVME_CTRL_CONNECTING},
	{NVME_CTRL_LIVE, NVME_CTRL_DELETING},       {NVME_CTRL_RESETTING, NVME_CTRL_DELETING},
	{NVME_CTRL_CONNECTING, NVME_CTRL_DELETING}, {NVME_CTRL_DELETING, NVME_CTRL_DELETING_NOIO},
	{NVME_CTRL_DEAD, NVME_CTRL_DELETING_NOIO},  {NVME_CTRL_DELETING, NVME_CTRL_DEAD},
};

// A path of allowed moves from NEW to each state.
const std::vector<S> kPathTo[] = {
	{},
	{NVME_CTRL_CONNECTING, NVME_CTRL_LIVE},
	{NVME_CTRL_RESETTING},
	{NVME_CTRL_CONNECTING},
	{NVME_CTRL_CONNECTING, NVME_CTRL_DELETING},
	{NVME_CTRL_CONNECTING, NVME_CTRL_DELETING, NVME_CTRL_DELETING_NOIO},
	{NVME_CTRL_CONNECTING, NVME_CTRL_DELETING, NVME_CTRL_DEAD},
};

// The target's enum value indexes kPathTo, so the table must keep the order of the enum. A failed
// ASSERT here returns from this helper alone: the calling test is marked failed but runs on.
void drive_to(struct nvme_ctrl *c, S target)
{
	// The callers' controllers are plain uninitialised structs, so this comes before any move. NEW
	// has an empty path, and the last assert then checks this call's result directly.
	nvme_init_ctrl_state(c);
	for (S s : kPathTo[target])
		ASSERT_TRUE(nvme_change_ctrl_state(c, s)) << "path to " << target << " via " << s;
	ASSERT_EQ(c->state, target);
}

TEST(NvmeCtrlState, OnlyAllowedEdgesMove)
{
	for (unsigned from = NVME_CTRL_NEW; from <= NVME_CTRL_DEAD; from++) {
		for (unsigned to = NVME_CTRL_NEW; to <= NVME_CTRL_DEAD; to++) {
			struct nvme_ctrl c;
			drive_to(&c, S(from));
			// For example, NEW to LIVE is not listed: the call must return false and the state
			// must still be NEW, although LIVE can be reached through CONNECTING.
			bool want = kAllowed.count({S(from), S(to)}) != 0;
			EXPECT_EQ(nvme_change_ctrl_state(&c, S(to)), want) << from << " -> " << to;
			EXPECT_EQ(c.state, want ? S(to) : S(from)) << from << " -> " << to;
		}
	}
}

TEST(NvmeCtrlState, OutOfRangeStatesAreRefused)
{
	struct nvme_ctrl c;
	drive_to(&c, NVME_CTRL_LIVE);
	// DEAD is 6, so 7 is the first value past the enum.
	EXPECT_FALSE(nvme_change_ctrl_state(&c, S(7)));
	EXPECT_EQ(c.state, NVME_CTRL_LIVE);
	// Written directly, since no allowed move leads to an unknown state. From there every target
	// must be refused.
	c.state = S(9);
	for (unsigned to = NVME_CTRL_NEW; to <= NVME_CTRL_DEAD; to++)
		EXPECT_FALSE(nvme_change_ctrl_state(&c, S(to))) << to;
}

TEST(NvmeCtrlState, Names)
{
	const char *want[] = {"new", "live", "resetting", "connecting", "deleting", "deleting (no IO)", "dead"};
	for (unsigned s = NVME_CTRL_NEW; s <= NVME_CTRL_DEAD; s++)
		EXPECT_STREQ(nvme_ctrl_state_name(S(s)), want[s]);
	EXPECT_STREQ(nvme_ctrl_state_name(S(7)), "unknown state");
}

// Reset scheduling, against a controller whose reset work brings it back
// LIVE or leaves it where a failed reset would. (Work queued here runs
// at once, in the caller.)
struct ResetCtrl {
	struct nvme_ctrl ctrl;
	// When false, the work returns with the controller still RESETTING.
	bool come_back = true;
	int runs = 0;

	explicit ResetCtrl(S state)
	{
		drive_to(&ctrl, state);
		INIT_WORK(&ctrl.reset_work, work);
	}

	static void work(struct work_struct *w)
	{
		// The work item is found by its address inside the struct, so a ResetCtrl must stay where
		// it was built.
		ResetCtrl *r = container_of(w, ResetCtrl, ctrl.reset_work);
		r->runs++;
		EXPECT_EQ(r->ctrl.state, NVME_CTRL_RESETTING);
		// LIVE has no edge from RESETTING, so the way back takes two moves.
		if (r->come_back && nvme_change_ctrl_state(&r->ctrl, NVME_CTRL_CONNECTING))
			nvme_change_ctrl_state(&r->ctrl, NVME_CTRL_LIVE);
	}
};

class NvmeReset : public ::testing::Test {
protected:
	/* The core's classes need the device model under them; both are set
	 * up once per process, as at boot. */
	void SetUp() override
	{
		// Shared by all tests of the fixture and set only after the last step, so a setup that
		// stopped at a failed assert is not taken for a finished one.
		static bool done;

		if (done)
			return;
		if (!radix_tree_node_cachep)
			radix_tree_init();
		// The order is bottom up: sysfs rests on kernfs, the device model on sysfs, and the NVMe
		// core on the device model.
		kernfs_init();
		ASSERT_EQ(sysfs_init(), 0);
		ASSERT_EQ(devices_init(), 0);
		ASSERT_EQ(buses_init(), 0);
		ASSERT_EQ(classes_init(), 0);
		ASSERT_EQ(nvme_core_init(), 0);
		done = true;
	}
};

TEST_F(NvmeReset, ALiveControllerIsResetOnceAndComesBack)
{
	ResetCtrl r(NVME_CTRL_LIVE);
	EXPECT_EQ(nvme_reset_ctrl(&r.ctrl), 0);
	EXPECT_EQ(r.runs, 1);
	EXPECT_EQ(r.ctrl.state, NVME_CTRL_LIVE);
}

TEST_F(NvmeReset, RefusedOutsideTheStatesAResetMayStartFrom)
{
	// RESETTING is among them: a reset under way is not disturbed.
	for (S from : {NVME_CTRL_RESETTING, NVME_CTRL_CONNECTING, NVME_CTRL_DELETING, NVME_CTRL_DELETING_NOIO,
		       NVME_CTRL_DEAD}) {
		ResetCtrl r(from);
		EXPECT_EQ(nvme_reset_ctrl(&r.ctrl), -EBUSY) << from;
		// This second call relies on the first having left the state alone; the run count below
		// covers both.
		EXPECT_EQ(nvme_reset_ctrl_sync(&r.ctrl), -EBUSY) << from;
		EXPECT_EQ(r.ctrl.state, from);
		EXPECT_EQ(r.runs, 0) << from;
	}
}

TEST_F(NvmeReset, TrySchedOnlyForAControllerAlreadyResetting)
{
	ResetCtrl live(NVME_CTRL_LIVE);
	EXPECT_EQ(nvme_try_sched_reset(&live.ctrl), -EBUSY);
	EXPECT_EQ(live.runs, 0);
	EXPECT_EQ(live.ctrl.state, NVME_CTRL_LIVE);

	ResetCtrl r(NVME_CTRL_LIVE);
	// The move is made by hand because nvme_try_sched_reset only queues the work for a controller
	// already in RESETTING; the LIVE one above was refused.
	ASSERT_TRUE(nvme_change_ctrl_state(&r.ctrl, NVME_CTRL_RESETTING));
	EXPECT_EQ(nvme_try_sched_reset(&r.ctrl), 0);
	EXPECT_EQ(r.runs, 1);
	EXPECT_EQ(r.ctrl.state, NVME_CTRL_LIVE);
}

TEST_F(NvmeReset, SyncTellsWhetherTheControllerCameBack)
{
	ResetCtrl ok(NVME_CTRL_LIVE);
	EXPECT_EQ(nvme_reset_ctrl_sync(&ok.ctrl), 0);
	EXPECT_EQ(ok.ctrl.state, NVME_CTRL_LIVE);

	ResetCtrl failed(NVME_CTRL_LIVE);
	failed.come_back = false;
	// The reset was accepted and its work ran once, but the controller did not end up LIVE, hence
	// an error other than the -EBUSY of a refused reset.
	EXPECT_EQ(nvme_reset_ctrl_sync(&failed.ctrl), -ENETRESET);
	EXPECT_EQ(failed.runs, 1);
	EXPECT_EQ(failed.ctrl.state, NVME_CTRL_RESETTING);
}

TEST_F(NvmeReset, WaitResetOwnsALiveControllerAndGivesUpOnATerminalOne)
{
	ResetCtrl live(NVME_CTRL_LIVE);
	EXPECT_TRUE(nvme_wait_reset(&live.ctrl));
	EXPECT_EQ(live.ctrl.state, NVME_CTRL_RESETTING);
	// No terminal state has an edge to RESETTING, so the call must return false instead of waiting
	// for one.
	for (S from : {NVME_CTRL_DELETING, NVME_CTRL_DELETING_NOIO, NVME_CTRL_DEAD}) {
		ResetCtrl r(from);
		EXPECT_FALSE(nvme_wait_reset(&r.ctrl)) << from;
		EXPECT_EQ(r.ctrl.state, from);
	}
}

TEST(NvmeStateTerminal, DeletingDeletingNoioAndDeadOnly)
{
	const bool want[] = {false, false, false, false, true, true, true};
	for (unsigned s = NVME_CTRL_NEW; s <= NVME_CTRL_DEAD; s++) {
		struct nvme_ctrl c;
		nvme_init_ctrl_state(&c);
		// Set directly, as only the predicate is under test and no path is needed. The state
		// indexes want: 3 (CONNECTING) gives false, 4 (DELETING) true.
		c.state = S(s);
		EXPECT_EQ(nvme_state_terminal(&c), want[s]) << s;
	}
}

} // namespace nvme_core_test
