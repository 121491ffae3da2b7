/*
 * Checks the life of a credential set: preparing, committing, overriding, copying at fork and
 * exec, and dropping at exit. Most tests edit a prepared copy, install it on the current task and
 * then look at reference counts, process counts and the parent-death signal. The connector and
 * keyring functions are defined here as counters, so a commit's notifications can be compared with
 * a table. CredTest puts the boot set back after each test, but process counts moved by a test
 * have to be restored by the test itself.
 */
#include <gtest/gtest.h>

#include <korvu/cn_proc.h>
#include <korvu/cred.h>
#include <korvu/sched.h>
#include <korvu/sched/user.h>
#include <korvu/user_namespace.h>

#include "cred_fixture.h"

// What the commit told its neighbours: connector events and keyring hooks.
static int uid_events, gid_events, fsuid_hooks, fsgid_hooks;

extern "C" {
void proc_id_connector(struct task_struct *task, int which_id)
{
	// The two kinds are counted apart, so a gid change reported as a uid event would show up in
	// both totals.
	if (which_id == PROC_EVENT_UID)
		uid_events++;
	if (which_id == PROC_EVENT_GID)
		gid_events++;
}
void key_fsuid_changed(struct cred *) { fsuid_hooks++; }
void key_fsgid_changed(struct cred *) { fsgid_hooks++; }
}

namespace cred_test {

namespace {

using cred_fixture::CredTest;

struct CommitCase {
	const char *name;
	void (*edit)(struct cred *c);
	bool loses_pdeath; // dumpability and the parent-death signal go
	int uid_ev, gid_ev, fsuid_hook, fsgid_hook;
};

// One event covers all ids of its kind: changing sgid and fsgid together gives a single gid event,
// plus the fsgid hook. A change of the real uid is announced but leaves the signal alone, as does
// a shrinking permitted set.
const CommitCase commit_cases[] = {
	{"nothing changes", [](struct cred *) {}, false, 0, 0, 0, 0},
	{"fsuid alone", [](struct cred *c) { c->fsuid = KUIDT_INIT(7); }, true, 1, 0, 1, 0},
	{"egid alone", [](struct cred *c) { c->egid = KGIDT_INIT(7); }, true, 0, 1, 0, 0},
	{"real uid alone", [](struct cred *c) { c->uid = KUIDT_INIT(7); }, false, 1, 0, 0, 0},
	{"saved gid and fsgid", [](struct cred *c) { c->sgid = c->fsgid = KGIDT_INIT(7); }, true, 0, 1, 0, 1},
	{"permitted set shrinks", [](struct cred *c) { cap_lower(c->cap_permitted, CAP_SYS_ADMIN); }, false, 0, 0,
	 0, 0},
};

// The explicit TearDown in the loop is followed by the fixture's own after the test. That is
// balanced: with init_cred already current, it takes two references and puts two.
TEST_F(CredTest, CommitTellsExactlyWhatChanged)
{
	for (const auto &tc : commit_cases) {
		SCOPED_TRACE(tc.name);
		uid_events = gid_events = fsuid_hooks = fsgid_hooks = 0;
		// Any non-zero signal would do; it must be set before the commit so that clearing it can
		// be seen.
		current->pdeath_signal = 9;

		commit_edited(tc.edit);

		EXPECT_EQ(current->pdeath_signal, tc.loses_pdeath ? 0 : 9);
		EXPECT_EQ(uid_events, tc.uid_ev);
		EXPECT_EQ(gid_events, tc.gid_ev);
		EXPECT_EQ(fsuid_hooks, tc.fsuid_hook);
		EXPECT_EQ(fsgid_hooks, tc.fsgid_hook);
		// Each case starts from the boot set again.
		TearDown();
	}
}

// The capability is dropped first because the boot set already holds it, and raising it again
// would otherwise be no gain. The signal is set between the commits, so only the second one can
// clear it.
TEST_F(CredTest, GainingPermittedCapabilitiesLosesTheParentDeathSignal)
{
	commit_edited([](struct cred *c) { cap_lower(c->cap_permitted, CAP_SYS_ADMIN); });
	current->pdeath_signal = 9;
	commit_edited([](struct cred *c) { cap_raise(c->cap_permitted, CAP_SYS_ADMIN); });
	EXPECT_EQ(current->pdeath_signal, 0);
}

// The new set is full of capabilities, but they apply in a child namespace that the same user
// created, so the commit does not treat them as more privilege and the signal stays.
TEST_F(CredTest, EnteringAChildNamespaceOwnedByOurselvesIsNoGain)
{
	struct cred *c = prepare_creds();

	ASSERT_NE(c, nullptr);
	ASSERT_EQ(create_user_ns(c), 0);
	EXPECT_EQ(c->user_ns->parent, &init_user_ns);
	EXPECT_TRUE(cap_isidentical(c->cap_permitted, CAP_FULL_SET));
	current->pdeath_signal = 9;
	commit_creds(c);
	EXPECT_EQ(current->pdeath_signal, 9);
}

TEST_F(CredTest, ChangingUserMovesTheProcessCount)
{
	struct user_struct *u = alloc_uid(KUIDT_INIT(1000));
	// This reference is kept by the test until the end, so the record outlives the committed set
	// and its count can still be corrected after TearDown.
	struct ucounts *uc = alloc_ucounts(&init_user_ns, KUIDT_INIT(1000));

	ASSERT_NE(u, nullptr);
	ASSERT_NE(uc, nullptr);
	long root_before = get_rlimit_value(&init_ucounts, UCOUNT_RLIMIT_NPROC);
	commit_edited([&](struct cred *c) {
		// Drops the reference the copy holds on the old user before the pointer is overwritten.
		free_uid(c->user);
		c->user = u; // the set takes the test's reference
		c->uid = c->euid = KUIDT_INIT(1000);
		// The ids must be changed first, since the record is expected to be the one for uid 1000.
		ASSERT_EQ(set_cred_ucounts(c), 0);
		EXPECT_EQ(c->ucounts, uc);
	});
	EXPECT_EQ(get_rlimit_value(uc, UCOUNT_RLIMIT_NPROC), 1);
	EXPECT_EQ(get_rlimit_value(&init_ucounts, UCOUNT_RLIMIT_NPROC), root_before - 1);
	// Puts the boot pointers back directly instead of through a commit, so no process count moves.
	TearDown();
	// The count stays with the records; giving the user back is the
	// identity calls' business. Undo it by hand here.
	dec_rlimit_ucounts(uc, UCOUNT_RLIMIT_NPROC, 1);
	inc_rlimit_ucounts(&init_ucounts, UCOUNT_RLIMIT_NPROC, 1);
	put_ucounts(uc);
}

TEST_F(CredTest, OverrideChangesOnlyTheSubjectiveSet)
{
	struct cred *alt = prepare_creds();

	ASSERT_NE(alt, nullptr);
	alt->fsuid = KUIDT_INIT(42);
	// The override takes a reference of its own: usage goes from 1 to 2, back to 1 on revert, and
	// the last put releases the set.
	const struct cred *old = override_creds(alt);
	EXPECT_EQ(old, &init_cred);
	EXPECT_EQ(current_fsuid().val, 42u);
	EXPECT_EQ(current->real_cred, &init_cred);
	EXPECT_EQ(atomic_long_read(&alt->usage), 2);
	revert_creds(old);
	EXPECT_EQ(current->cred, &init_cred);
	EXPECT_EQ(atomic_long_read(&alt->usage), 1);
	put_cred(alt);
}

// A stand-in child: copy_creds finds the parent's pointers copied into it.
struct ChildTask {
	struct task_struct t = {};
	// No references are taken for these pointers. copy_creds adds two for a thread, or replaces
	// both pointers for a process.
	ChildTask() { t.cred = t.real_cred = current->cred; }
};

TEST_F(CredTest, ThreadsShareTheSetAndProcessesGetTheirOwn)
{
	long usage = atomic_long_read(&init_cred.usage);
	long nproc = get_rlimit_value(&init_ucounts, UCOUNT_RLIMIT_NPROC);
	ChildTask thread, process;

	ASSERT_EQ(copy_creds(&thread.t, CL_THREAD), 0);
	EXPECT_EQ(thread.t.cred, &init_cred);
	EXPECT_EQ(thread.t.real_cred, &init_cred);
	EXPECT_EQ(atomic_long_read(&init_cred.usage), usage + 2);

	ASSERT_EQ(copy_creds(&process.t, 0), 0);
	EXPECT_NE(process.t.cred, &init_cred);
	EXPECT_EQ(process.t.cred, process.t.real_cred);
	EXPECT_EQ(atomic_long_read(&process.t.cred->usage), 2);
	EXPECT_EQ(process.t.cred->process_keyring, nullptr);
	// Both kinds of child count as a process, the thread on the shared set and the other through
	// its own.
	EXPECT_EQ(get_rlimit_value(&init_ucounts, UCOUNT_RLIMIT_NPROC), nproc + 2);

	exit_creds(&thread.t);
	exit_creds(&process.t);
	EXPECT_EQ(thread.t.cred, nullptr);
	EXPECT_EQ(atomic_long_read(&init_cred.usage), usage);
	// The two counts added by copy_creds are taken back here, after exit_creds has dropped only
	// the sets.
	dec_rlimit_ucounts(&init_ucounts, UCOUNT_RLIMIT_NPROC, 2);
}

TEST_F(CredTest, ExitDropsOneReferenceFromEachOfTwoDifferentSets)
{
	struct cred *a = prepare_creds(), *b = prepare_creds();
	struct task_struct t = {};

	ASSERT_NE(a, nullptr);
	ASSERT_NE(b, nullptr);
	// Each set now has two references, one for the task and one for the test, so the counts can
	// still be read after exit_creds.
	get_cred(a);
	get_cred(b);
	t.real_cred = a;
	t.cred = b;
	exit_creds(&t);
	EXPECT_EQ(atomic_long_read(&a->usage), 1);
	EXPECT_EQ(atomic_long_read(&b->usage), 1);
	put_cred(a);
	put_cred(b);
}

TEST_F(CredTest, ForkIntoANewUserNamespaceGetsItsOwnCountRecord)
{
	ChildTask child;

	// The child's pointers were taken before this commit and still name the boot set. The owner
	// 1000 expected below shows that the copy is made from the current task's set.
	commit_edited([](struct cred *c) { c->uid = c->euid = c->fsuid = KUIDT_INIT(1000); });
	ASSERT_EQ(copy_creds(&child.t, CL_NEW_USER_NS), 0);
	const struct cred *c = child.t.cred;
	EXPECT_EQ(c->user_ns->parent, &init_user_ns);
	EXPECT_EQ(c->user_ns->owner.val, 1000u);
	EXPECT_EQ(c->ucounts->ns, c->user_ns);
	EXPECT_EQ(c->ucounts->uid.val, 1000u);
	EXPECT_EQ(get_rlimit_value(c->ucounts, UCOUNT_RLIMIT_NPROC), 1);
	// Must come before exit_creds, which drops the child's references to the set that c points to.
	dec_rlimit_ucounts(c->ucounts, UCOUNT_RLIMIT_NPROC, 1);
	exit_creds(&child.t);
}

TEST_F(CredTest, KernelCredentialsCarryNoKeys)
{
	EXPECT_EQ(prepare_kernel_cred(nullptr), nullptr);
	struct cred *k = prepare_kernel_cred(current);
	ASSERT_NE(k, nullptr);
	EXPECT_EQ(k->jit_keyring, 1);
	EXPECT_EQ(k->session_keyring, nullptr);
	EXPECT_EQ(k->user_ns, &init_user_ns);
	put_cred(k);
}

// Effective uid 5 and gid 6 are copied into the saved and file system ids, while the real uid
// stays 0. The copy is never installed, so abort_creds gives it back.
TEST_F(CredTest, ExecCopyTakesTheEffectiveIdentityForSavedAndFileSystem)
{
	commit_edited([](struct cred *c) {
		c->euid = KUIDT_INIT(5);
		c->egid = KGIDT_INIT(6);
	});
	struct cred *e = prepare_exec_creds();
	ASSERT_NE(e, nullptr);
	EXPECT_EQ(e->suid.val, 5u);
	EXPECT_EQ(e->fsuid.val, 5u);
	EXPECT_EQ(e->sgid.val, 6u);
	EXPECT_EQ(e->fsgid.val, 6u);
	EXPECT_EQ(e->uid.val, 0u);
	abort_creds(e);
}

// Owns one reference to a group list holding the ids in the order given. The table and the two
// sets below borrow the bare pointer, so the object has to outlive them.
struct GroupList {
	struct group_info *gi;
	explicit GroupList(std::initializer_list<unsigned> ids)
	{
		gi = groups_alloc((int)ids.size());
		int i = 0;
		for (unsigned id : ids)
			gi->gid[i++] = KGIDT_INIT(id);
	}
	~GroupList() { put_group_info(gi); }
};

TEST(Cred, FileSystemIdentityOrder)
{
	GroupList empty({}), a({5, 7}), b({5, 9}), big({5, 7, 1}), high({0xFFFFFFF0u});
	struct cred x = {}, y = {};

	struct Case {
		unsigned xu, yu, xg, yg;
		struct group_info *xl, *yl;
		int want;
	} cases[] = {
		{1, 2, 0, 0, nullptr, nullptr, -1}, // fsuid decides first
		{2, 1, 0, 9, nullptr, nullptr, 1},
		{0xFFFFFFFFu, 1, 0, 0, nullptr, nullptr, 1}, // unsigned
		{1, 1, 3, 4, a.gi, a.gi, -1},		      // then fsgid
		{1, 1, 3, 3, nullptr, empty.gi, -1},	      // no list before a list
		{1, 1, 3, 3, empty.gi, nullptr, 1},
		{1, 1, 3, 3, a.gi, b.gi, -1}, // element by element
		{1, 1, 3, 3, big.gi, a.gi, 1}, // longer after shorter
		{1, 1, 3, 3, high.gi, empty.gi, 1},
		{1, 1, 3, 3, a.gi, a.gi, 0},
	};
	for (const auto &c : cases) {
		x.fsuid = KUIDT_INIT(c.xu);
		y.fsuid = KUIDT_INIT(c.yu);
		x.fsgid = KGIDT_INIT(c.xg);
		y.fsgid = KGIDT_INIT(c.yg);
		x.group_info = c.xl;
		y.group_info = c.yl;
		EXPECT_EQ(cred_fscmp(&x, &y), c.want) << c.xu << " " << c.yu << " " << c.xg << " " << c.yg;
		// Swapping the arguments must flip the sign, which a usable ordering needs; equal sets
		// give 0 both ways.
		EXPECT_EQ(cred_fscmp(&y, &x), -c.want);
	}
	EXPECT_EQ(cred_fscmp(&x, &x), 0);
}

TEST_F(CredTest, TaskCredReferenceClearsTheNoGracePeriodMark)
{
	struct cred *c = prepare_creds();

	ASSERT_NE(c, nullptr);
	c->non_rcu = 1;
	struct task_struct t = {};
	// The task borrows the test's single reference, so the usage of 2 below comes from
	// get_task_cred alone and two puts release the set.
	t.real_cred = t.cred = c;
	const struct cred *got = get_task_cred(&t);
	EXPECT_EQ(got, c);
	EXPECT_EQ(c->non_rcu, 0);
	EXPECT_EQ(atomic_long_read(&c->usage), 2);
	put_cred(got);
	put_cred(c);
}

} // namespace

} // namespace cred_test
