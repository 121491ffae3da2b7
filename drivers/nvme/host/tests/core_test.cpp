// The controller state machine: every (old, new) pair is tried from a
// fresh controller driven into the old state along allowed edges, and
// exactly the listed edges may move it; a refused move leaves the state.
#include <gtest/gtest.h>

#include <set>
#include <utility>
#include <vector>

#include <korvu/nvme.h>

namespace nvme_core_test {

using S = enum nvme_ctrl_state;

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

void drive_to(struct nvme_ctrl *c, S target)
{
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
	EXPECT_FALSE(nvme_change_ctrl_state(&c, S(7)));
	EXPECT_EQ(c.state, NVME_CTRL_LIVE);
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

} // namespace nvme_core_test
