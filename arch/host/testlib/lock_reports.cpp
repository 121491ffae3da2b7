// A possible deadlock the lock-order checker reports fails the running
// host test, whichever thread of it took the locks.
#include <gtest/gtest.h>

#include <korvu/lockdep.h>

namespace {

struct FailOnLockReport {
	FailOnLockReport()
	{
		lockdep_report_hook = [](const char *what) { ADD_FAILURE() << what << " (the report is above)"; };
	}
} fail_on_lock_report;

} // namespace
