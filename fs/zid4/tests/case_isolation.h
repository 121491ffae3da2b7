// What one case of a zid4 host program must not hand to the next. Run
// together, the suites share one process, and a state a case leaves
// behind (the module's mount-message limit spent, a lock still held)
// would fail a later case that did nothing wrong.
#pragma once

#include <gtest/gtest.h>

#include <korvu/lockdep.h>

#include "../zid4.h"

namespace case_isolation {

struct Listener : ::testing::EmptyTestEventListener {
	// Every case counts its mount and unmount lines afresh, as after
	// start-up.
	void OnTestStart(const ::testing::TestInfo &) override
	{
		zid4_mount_msg_ratelimit = RATELIMIT_STATE_INIT(zid4_mount_msg_ratelimit, 30 * HZ, 64);
	}
#ifdef CONFIG_DEBUG_SPINLOCK
	// A case that ends holding a lock fails, naming where it took it;
	// the checker then forgets the lock, so that later cases, which run
	// without it, are judged on what they take themselves.
	void OnTestEnd(const ::testing::TestInfo &info) override
	{
		struct lock_holders *lists[2] = {lockdep_task_holders(), lockdep_cpu_holders()};
		for (struct lock_holders *h : lists) {
			for (unsigned int i = 0; i < h->nr; i++)
				ADD_FAILURE() << info.test_suite_name() << "." << info.name()
					      << " ended holding the lock taken at " << (void *)h->held[i].ip;
			h->nr = 0;
		}
	}
#endif
};

inline const bool installed = [] {
	::testing::UnitTest::GetInstance()->listeners().Append(new Listener);
	return true;
}();

} // namespace case_isolation
