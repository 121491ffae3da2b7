// The access check before one task looks into another: matching IDs, the
// tracing capability, and whether the target's memory may be shown.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <korvu/capability.h>
#include <korvu/cred.h>
#include <korvu/errno.h>
#include <korvu/ptrace.h>
#include <korvu/sched.h>
#include <korvu/sched/signal.h>

#include "cred_fixture.h"

namespace ptrace_test {

namespace {

using cred_fixture::CredTest;

// A task of another process, without an address space, whose objective
// user and group IDs are all owner.
struct Target {
	// The record ends in a variable-sized area: it cannot be a member.
	struct task_struct &task = *(struct task_struct *)calloc(1, sizeof(struct task_struct));
	struct signal_struct signal = {};
	struct cred cred = {};

	Target(unsigned owner, bool dumpable)
	{
		cred.uid = cred.euid = cred.suid = cred.fsuid = KUIDT_INIT(owner);
		cred.gid = cred.egid = cred.sgid = cred.fsgid = KGIDT_INIT(owner);
		cred.user_ns = &init_user_ns;
		task.signal = &signal;
		task.real_cred = task.cred = &cred;
		task.user_dumpable = dumpable;
		spin_lock_init(&task.alloc_lock);
	}
	~Target() { free(&task); }
};

TEST_F(CredTest, PtraceAccessNeedsMatchingIdsAndADumpableTarget)
{
	struct Case {
		const char *what;
		unsigned target_owner;
		bool dumpable;
		unsigned caller_uid, caller_fsuid;
		bool can_trace;
		unsigned int mode;
		int result;
	} cases[] = {
		{"same IDs, dumpable", 1000, true, 1000, 1000, false, PTRACE_MODE_ATTACH_REALCREDS, 0},
		{"same IDs, not dumpable", 1000, false, 1000, 1000, false, PTRACE_MODE_READ_REALCREDS, -EPERM},
		{"same IDs, not dumpable, with the capability", 1000, false, 1000, 1000, true,
		 PTRACE_MODE_READ_REALCREDS, 0},
		{"another user", 2000, true, 1000, 1000, false, PTRACE_MODE_READ_REALCREDS, -EPERM},
		{"another user, with the capability", 2000, true, 1000, 1000, true, PTRACE_MODE_ATTACH_REALCREDS, 0},
		{"file-system ID matches, asked for", 2000, true, 1000, 2000, false, PTRACE_MODE_READ_FSCREDS, 0},
		{"file-system ID matches, real IDs asked for", 2000, true, 1000, 2000, false,
		 PTRACE_MODE_READ_REALCREDS, -EPERM},
		{"no kind of IDs named", 1000, true, 1000, 1000, true, PTRACE_MODE_READ, -EPERM},
		{"both kinds of IDs named", 1000, true, 1000, 1000, true,
		 PTRACE_MODE_READ | PTRACE_MODE_FSCREDS | PTRACE_MODE_REALCREDS, -EPERM},
	};

	for (const auto &c : cases) {
		Target target(c.target_owner, c.dumpable);

		commit_edited([&c](struct cred *cr) {
			cr->uid = cr->euid = cr->suid = KUIDT_INIT(c.caller_uid);
			cr->fsuid = KUIDT_INIT(c.caller_fsuid);
			// Group IDs go with the user IDs of the same number.
			cr->gid = cr->egid = cr->sgid = KGIDT_INIT(c.caller_uid);
			cr->fsgid = KGIDT_INIT(c.caller_fsuid);
			cr->cap_effective = c.can_trace ? init_cred.cap_effective : CAP_EMPTY_SET;
		});
		EXPECT_EQ(__ptrace_may_access(&target.task, c.mode), c.result) << c.what;
		EXPECT_EQ(ptrace_may_access(&target.task, c.mode), c.result == 0) << c.what;
	}
}

TEST_F(CredTest, PtraceAccessToTheOwnGroupIsAlwaysAllowed)
{
	Target thread(2000, false);

	thread.task.signal = current->signal;
	commit_edited([](struct cred *cr) { cr->cap_effective = CAP_EMPTY_SET; });
	EXPECT_EQ(__ptrace_may_access(&thread.task, PTRACE_MODE_ATTACH_REALCREDS), 0);
}

} // namespace

} // namespace ptrace_test
