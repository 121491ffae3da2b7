#include <gtest/gtest.h>

#include <korvu/rcupdate.h>
#include <korvu/slab.h>

namespace update_test {

namespace {

struct obj {
	int payload[3];
	struct rcu_head rcu;
};

int callbacks_run;

void count_cb(struct rcu_head *) { callbacks_run++; }

TEST(Rcu, CallbacksWaitForOpenReadSections)
{
	struct rcu_head h;

	callbacks_run = 0;
	rcu_read_lock();
	call_rcu(&h, count_cb);
	synchronize_rcu(); // a reader is still inside: nothing may run
	EXPECT_EQ(callbacks_run, 0);
	rcu_read_unlock();
	synchronize_rcu();
	EXPECT_EQ(callbacks_run, 1);
}

TEST(Rcu, KfreeRcuFreesTheWholeObject)
{
	// The sanitizer reports a leak or a bad free if the object's start is
	// not recovered from the head's position inside it.
	for (int i = 0; i < 200; i++) {
		auto *o = (struct obj *)kmalloc(sizeof(struct obj), GFP_KERNEL);
		ASSERT_NE(o, nullptr);
		kfree_rcu(o, rcu);
	}
	rcu_barrier();
}

} // namespace

} // namespace update_test
