// Audit in the running kernel: started at boot with its delivery thread,
// records over the rate limit counted lost, and the login identity of a
// task set, renewed by a privileged task and cleared.
#include <korvu/audit.h>
#include <korvu/jiffies.h>
#include <korvu/ktest.h>
#include <korvu/rcupdate.h>
#include <korvu/sched.h>
#include <korvu/sched/signal.h>
#include <korvu/string.h>

#include "../audit_internal.h"

namespace audit_ktest {

KTEST(audit, started_with_its_delivery_thread)
{
	KTEST_EXPECT_EQ(t, audit_initialized, 1);
	bool found = false;
	struct task_struct *p;
	rcu_read_lock();
	for_each_process(p)
		if (!strcmp(p->comm, "kauditd"))
			found = true;
	rcu_read_unlock();
	KTEST_EXPECT(t, found);
}

KTEST(audit, records_over_the_rate_limit_are_lost)
{
	const u32 saved_limit = audit_rate_limit;
	const u32 saved_failure = audit_failure;

	/* Quiet losses: the counter is what is looked at. */
	audit_failure = 0;
	audit_rate_limit = 5;
	/* Start a fresh second: hand over records until one is refused and
	 * a second has passed since, so the next one resets the counter. */
	unsigned int lost0 = (unsigned int)atomic_read(&audit_lost);
	for (int i = 0; i < 20 && (unsigned int)atomic_read(&audit_lost) == lost0; i++)
		audit_log(nullptr, GFP_KERNEL, AUDIT_KERNEL, "ktest=rate_prime");
	if ((unsigned int)atomic_read(&audit_lost) == lost0) {
		audit_rate_limit = saved_limit;
		audit_failure = saved_failure;
		KTEST_SKIP(t, "no record was refused while priming");
	}
	schedule_timeout_uninterruptible(HZ + 2);

	unsigned long start = jiffies;
	lost0 = (unsigned int)atomic_read(&audit_lost);
	for (int i = 0; i < 12; i++)
		audit_log(nullptr, GFP_KERNEL, AUDIT_KERNEL, "ktest=rate n=%d", i);
	unsigned int lost = (unsigned int)atomic_read(&audit_lost) - lost0;
	bool within_second = time_before(jiffies, start + HZ);
	audit_rate_limit = saved_limit;
	audit_failure = saved_failure;
	if (!within_second)
		KTEST_SKIP(t, "the twelve records took more than a second");
	/* The first resets the count and passes, four more pass, the sixth
	 * and every later one within the second are lost. */
	KTEST_EXPECT_EQ(t, lost, 7U);
}

KTEST(audit, login_uid_set_renewed_and_cleared)
{
	const kuid_t saved_uid = current->loginuid;
	const unsigned int saved_ses = current->sessionid;

	current->loginuid = INVALID_UID;
	current->sessionid = AUDIT_SID_UNSET;
	KTEST_ASSERT_EQ(t, audit_set_loginuid(KUIDT_INIT(1000)), 0);
	KTEST_EXPECT_EQ(t, __kuid_val(audit_get_loginuid(current)), 1000U);
	unsigned int first = audit_get_sessionid(current);
	KTEST_EXPECT_NE(t, first, AUDIT_SID_UNSET);
	/* Set already: a privileged task may set it again, in a new session. */
	KTEST_ASSERT_EQ(t, audit_set_loginuid(KUIDT_INIT(1001)), 0);
	KTEST_EXPECT_GT(t, audit_get_sessionid(current), first);
	/* Clearing leaves no session. */
	KTEST_ASSERT_EQ(t, audit_set_loginuid(INVALID_UID), 0);
	KTEST_EXPECT_EQ(t, audit_get_sessionid(current), AUDIT_SID_UNSET);
	KTEST_EXPECT(t, !uid_valid(audit_get_loginuid(current)));

	current->loginuid = saved_uid;
	current->sessionid = saved_ses;
}

} // namespace audit_ktest
