// RCU-synchronisation records: the states a record goes through as
// writers enter and leave, and the grace periods in between. A grace
// period here ends at the first synchronize_rcu() with no read-side
// section open; an open section holds the callbacks back.
#include <gtest/gtest.h>

#include <korvu/rcu_sync.h>

namespace sync_test {

namespace {

enum { kIdle, kEnter, kPassed, kExit, kReplay };

/* Lets the pending callbacks run (one grace period, as far as the record
 * can tell). */
void grace_period() { synchronize_rcu(); }

/* Holds the callbacks back while it checks. */
int state_with_reader_inside(struct rcu_sync *rs)
{
	rcu_read_lock();
	synchronize_rcu();
	int state = rs->gp_state;
	rcu_read_unlock();
	return state;
}

TEST(RcuSync, FirstWriterPaysTheGracePeriodLastOneReopensAfterAnother)
{
	struct rcu_sync rs;

	rcu_sync_init(&rs);
	EXPECT_TRUE(rcu_sync_is_idle(&rs));
	rcu_sync_enter(&rs);
	EXPECT_EQ(rs.gp_state, kPassed);
	EXPECT_FALSE(rcu_sync_is_idle(&rs));
	rcu_sync_enter(&rs); // a second writer goes straight in
	EXPECT_EQ(rs.gp_count, 2);
	rcu_sync_exit(&rs);
	EXPECT_EQ(rs.gp_state, kPassed);
	rcu_sync_exit(&rs);
	EXPECT_EQ(rs.gp_state, kExit);
	/* Readers stay on the slow path until a grace period has passed. */
	EXPECT_EQ(state_with_reader_inside(&rs), kExit);
	grace_period();
	EXPECT_TRUE(rcu_sync_is_idle(&rs));
}

TEST(RcuSync, WriterComingBackBeforeTheGracePeriodReusesIt)
{
	struct rcu_sync rs;

	rcu_sync_init(&rs);
	rcu_sync_enter(&rs);
	rcu_sync_exit(&rs);
	rcu_sync_enter(&rs); // no wait: readers are still on the slow path
	EXPECT_EQ(rs.gp_state, kExit);
	rcu_sync_exit(&rs);
	EXPECT_EQ(rs.gp_state, kReplay); // one more grace period owed, no second callback
	EXPECT_EQ(state_with_reader_inside(&rs), kReplay);
	grace_period();
	EXPECT_TRUE(rcu_sync_is_idle(&rs));

	/* A writer inside when the callback runs keeps the slow path. */
	rcu_sync_enter(&rs);
	rcu_sync_exit(&rs);
	rcu_sync_enter(&rs);
	grace_period();
	EXPECT_EQ(rs.gp_state, kPassed);
	rcu_sync_exit(&rs);
	grace_period();
	EXPECT_TRUE(rcu_sync_is_idle(&rs));
}

TEST(RcuSync, DestroyWaitsForThePendingReturnToIdle)
{
	struct rcu_sync rs;

	rcu_sync_init(&rs);
	rcu_sync_enter(&rs);
	rcu_sync_exit(&rs);
	rcu_sync_enter(&rs);
	rcu_sync_exit(&rs);
	ASSERT_EQ(rs.gp_state, kReplay);
	rcu_sync_dtor(&rs);
	EXPECT_TRUE(rcu_sync_is_idle(&rs));
}

} // namespace

} // namespace sync_test
