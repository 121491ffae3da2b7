// Identity changes, resource limits and priorities of the calling process:
// who may set which ID to what, which limits may be set, and nice values.
#include <gtest/gtest.h>

#include <functional>

#include <korvu/capability.h>
#include <korvu/cred.h>
#include <korvu/errno.h>
#include <korvu/fdtable.h>
#include <korvu/resource.h>
#include <korvu/sched.h>
#include <korvu/sched/signal.h>
#include <korvu/sys.h>
#include <korvu/mm.h>
#include <korvu/sched/task.h>
#include <uapi/korvu/sysinfo.h>

#include "cred_fixture.h"

namespace sys_test {

namespace {

using cred_fixture::CredTest;

// Runs the ID, limit, priority and sysinfo calls directly in the host program and compares the
// credentials or limits they leave with tables of expected values. Four IDs, user or group, travel
// together in one value, so a single comparison shows both what moved and what stayed. The
// fixtures commit a known credential set before a call, and the result is read back from the
// current task. Tasks and limits are shared between tests, so whatever a test changes there has to
// be put back.
struct Ids {
	unsigned r, e, s, fs;
	bool operator==(const Ids &o) const { return r == o.r && e == o.e && s == o.s && fs == o.fs; }
};

// GoogleTest prints values through this, so a failed case shows all four IDs instead of raw bytes.
std::ostream &operator<<(std::ostream &os, const Ids &ids)
{
	return os << "{" << ids.r << ", " << ids.e << ", " << ids.s << ", " << ids.fs << "}";
}

// Both readers have the same signature, so run() can take either one and serve the user and the
// group tables.
Ids user_ids(const struct cred *c) { return {c->uid.val, c->euid.val, c->suid.val, c->fsuid.val}; }
Ids group_ids(const struct cred *c) { return {c->gid.val, c->egid.val, c->sgid.val, c->fsgid.val}; }

// -1 as an unsigned ID. The setre and setres calls take it as "do not change", setuid refuses it,
// and setfsuid matches it with nothing and so only reports the old ID.
constexpr unsigned LEAVE = 0xffffffff;

// One identity call, made with or without the capabilities, and the IDs
// it leaves.
struct IdCase {
	const char *what;
	bool privileged;
	std::function<long()> call;
	// Not always 0 on success: the setfsuid and setfsgid cases expect the previous file-system ID
	// here.
	long result;
	Ids after;
};

class IdentityTest : public CredTest {
protected:
	// The credentials are set up again for each case, so the order of a table does not matter.
	// current_cred() is read after the call, since a change can install a new set and a pointer
	// taken earlier would show the old one.
	template <size_t N> void run(const IdCase (&cases)[N], Ids (*read)(const struct cred *))
	{
		for (const auto &c : cases) {
			become(c.privileged);
			EXPECT_EQ(c.call(), c.result) << c.what;
			EXPECT_EQ(read(current_cred()), c.after) << c.what;
		}
	}

	// Distinct real, effective, saved and file-system IDs, so that each
	// rule shows which one it took; capabilities only when asked for.
	void become(bool privileged)
	{
		commit_edited([privileged](struct cred *c) {
			c->uid = KUIDT_INIT(1000);
			c->euid = KUIDT_INIT(1001);
			c->suid = KUIDT_INIT(1002);
			c->fsuid = KUIDT_INIT(1003);
			c->gid = KGIDT_INIT(100);
			c->egid = KGIDT_INIT(101);
			c->sgid = KGIDT_INIT(102);
			c->fsgid = KGIDT_INIT(103);
			// The effective set is what the permission checks consult, so emptying it is enough to
			// make the caller unprivileged.
			c->cap_effective = privileged ? init_cred.cap_effective : CAP_EMPTY_SET;
		});
	}
};

TEST_F(IdentityTest, UserIdChangesFollowThePermissionRules)
{
	const Ids start{1000, 1001, 1002, 1003};
	// Without the capability setuid takes only the real or saved ID and moves the effective and
	// file-system ones. setreuid also overwrites the saved ID when the real one is given or the
	// effective one becomes something other than the old real: 1002 is copied to the saved ID,
	// 1000 is not. setresuid accepts the old real, effective and saved IDs in any place. setfsuid
	// returns 1003 whether it worked or not, so only the IDs tell.
	const IdCase cases[] = {
		{"setuid to the real ID", false, [] { return __sys_setuid(1000); }, 0, {1000, 1000, 1002, 1000}},
		{"setuid to the saved ID", false, [] { return __sys_setuid(1002); }, 0, {1000, 1002, 1002, 1002}},
		{"setuid to the effective ID only", false, [] { return __sys_setuid(1001); }, -EPERM, start},
		{"setuid with the capability", true, [] { return __sys_setuid(5); }, 0, {5, 5, 5, 5}},
		{"setuid to no ID", true, [] { return __sys_setuid(LEAVE); }, -EINVAL, start},
		{"setreuid leaving both", false, [] { return __sys_setreuid(LEAVE, LEAVE); }, 0, {1000, 1001, 1002, 1001}},
		{"setreuid real to the effective", false, [] { return __sys_setreuid(1001, LEAVE); }, 0,
		 {1001, 1001, 1001, 1001}},
		{"setreuid real to the saved", false, [] { return __sys_setreuid(1002, LEAVE); }, -EPERM, start},
		{"setreuid effective to the saved", false, [] { return __sys_setreuid(LEAVE, 1002); }, 0,
		 {1000, 1002, 1002, 1002}},
		{"setreuid effective to the real keeps the saved", false, [] { return __sys_setreuid(LEAVE, 1000); }, 0,
		 {1000, 1000, 1002, 1000}},
		{"setreuid to a stranger", false, [] { return __sys_setreuid(LEAVE, 7); }, -EPERM, start},
		{"setresuid to what holds but the file-system ID", false,
		 [] { return __sys_setresuid(LEAVE, 1001, LEAVE); }, 0, {1000, 1001, 1002, 1001}},
		{"setresuid shuffling the old IDs", false, [] { return __sys_setresuid(1002, 1000, 1001); }, 0,
		 {1002, 1000, 1001, 1000}},
		{"setresuid to a stranger", false, [] { return __sys_setresuid(7, LEAVE, LEAVE); }, -EPERM, start},
		{"setresuid to a stranger with the capability", true, [] { return __sys_setresuid(7, LEAVE, LEAVE); }, 0,
		 {7, 1001, 1002, 1001}},
		{"setfsuid to the saved", false, [] { return __sys_setfsuid(1002); }, 1003, {1000, 1001, 1002, 1002}},
		{"setfsuid to a stranger", false, [] { return __sys_setfsuid(7); }, 1003, start},
		{"setfsuid as a query", false, [] { return __sys_setfsuid(LEAVE); }, 1003, start},
	};

	run(cases, user_ids);
}

TEST_F(IdentityTest, GroupIdChangesFollowThePermissionRules)
{
	const Ids start{100, 101, 102, 103};
	// The same rules for groups. The privilege still comes from the capability set, not from a
	// group ID.
	const IdCase cases[] = {
		{"setgid to the saved ID", false, [] { return __sys_setgid(102); }, 0, {100, 102, 102, 102}},
		{"setgid to the effective ID only", false, [] { return __sys_setgid(101); }, -EPERM, start},
		{"setgid with the capability", true, [] { return __sys_setgid(5); }, 0, {5, 5, 5, 5}},
		{"setregid real to the effective", false, [] { return __sys_setregid(101, LEAVE); }, 0,
		 {101, 101, 101, 101}},
		{"setregid to a stranger", false, [] { return __sys_setregid(7, LEAVE); }, -EPERM, start},
		{"setresgid shuffling the old IDs", false, [] { return __sys_setresgid(102, 100, 101); }, 0,
		 {102, 100, 101, 100}},
		{"setfsgid to the real", false, [] { return __sys_setfsgid(100); }, 103, {100, 101, 102, 100}},
	};

	run(cases, group_ids);
}

TEST_F(IdentityTest, SetresuidToWhatHoldsCopiesNothing)
{
	become(false);
	const struct cred *before = current_cred();

	EXPECT_EQ(__sys_setresuid(LEAVE, LEAVE, LEAVE), 0);
	// 100 and 102 are the real and saved group IDs already held. The file-system ID 103 differs
	// from the effective 101, but with the effective ID left alone that does not count as a
	// change.
	EXPECT_EQ(__sys_setresgid(100, LEAVE, 102), 0);
	// The same pointer means that no new credential set was installed.
	EXPECT_EQ(current_cred(), before);
	// The effective ID holds, but the file-system ID differs: a new set.
	EXPECT_EQ(__sys_setresuid(LEAVE, 1001, LEAVE), 0);
	EXPECT_NE(current_cred(), before);
}

// Leaving root takes its capabilities away; an effective ID that goes and
// comes back takes the effective set with it and brings it back from the
// permitted one; the file-system ID moves only the file capabilities.
TEST_F(IdentityTest, LeavingRootDropsCapabilities)
{
	// The bits expected to leave the effective set when the file-system ID leaves 0; used in the
	// last step of this test.
	constexpr u64 fs_caps = 0x10800021FULL;
	// Every step below begins with this, because the step before it has usually taken capabilities
	// or IDs away.
	auto as_root = [this](unsigned int securebits) {
		commit_edited([securebits](struct cred *c) {
			c->uid = c->euid = c->suid = c->fsuid = KUIDT_INIT(0);
			c->cap_permitted = c->cap_effective = init_cred.cap_permitted;
			c->cap_ambient = kernel_cap_t{1ULL << CAP_NET_BIND_SERVICE};
			c->securebits = securebits;
		});
	};
	const u64 all = init_cred.cap_permitted.val;

	as_root(0);
	EXPECT_EQ(__sys_setuid(65534), 0);
	EXPECT_EQ(current_cred()->cap_permitted.val, 0u);
	EXPECT_EQ(current_cred()->cap_effective.val, 0u);
	EXPECT_EQ(current_cred()->cap_ambient.val, 0u);
	// Neither the real nor the saved ID is 0 any more and the capability is gone, so there is no
	// way back.
	EXPECT_EQ(__sys_setuid(0), -EPERM);

	as_root(0);
	// The real ID stays 0, which is why the permitted set survives; the IDs are now {0, 1000,
	// 1000, 1000}.
	EXPECT_EQ(__sys_setreuid(LEAVE, 1000), 0);
	EXPECT_EQ(current_cred()->cap_permitted.val, all);
	EXPECT_EQ(current_cred()->cap_effective.val, 0u);
	// Allowed without any effective capability, because the real ID is still 0.
	EXPECT_EQ(__sys_setreuid(LEAVE, 0), 0);
	EXPECT_EQ(current_cred()->cap_effective.val, all);

	// Keep-capabilities keeps the permitted set, never the effective one.
	as_root(1U << 4);
	EXPECT_EQ(__sys_setresuid(1000, 1000, 1000), 0);
	EXPECT_EQ(current_cred()->cap_permitted.val, all);
	EXPECT_EQ(current_cred()->cap_effective.val, 0u);
	// The ambient set goes even though the permitted one stays.
	EXPECT_EQ(current_cred()->cap_ambient.val, 0u);

	// No fix-up at all.
	as_root(1U << 2);
	EXPECT_EQ(__sys_setuid(1000), 0);
	EXPECT_EQ(current_cred()->cap_effective.val, all);

	as_root(0);
	__sys_setfsuid(1000);
	EXPECT_EQ(current_cred()->cap_effective.val, all & ~fs_caps);
	// Allowed because the real ID is still 0; the bits taken out come back from the permitted set.
	__sys_setfsuid(0);
	EXPECT_EQ(current_cred()->cap_effective.val, all);
}

TEST_F(IdentityTest, GetresuidWritesRealEffectiveSaved)
{
	uid_t r = 0, e = 0, s = 0;
	gid_t gr = 0, ge = 0, gs = 0;

	become(false);
	EXPECT_EQ(__do_sys_getresuid(&r, &e, &s), 0);
	// The calls write three IDs, so the fourth is 0 on both sides. The extra parentheses keep the
	// commas in the braces from splitting the macro's arguments.
	EXPECT_EQ((Ids{r, e, s, 0}), (Ids{1000, 1001, 1002, 0}));
	EXPECT_EQ(__do_sys_getresgid(&gr, &ge, &gs), 0);
	EXPECT_EQ((Ids{gr, ge, gs, 0}), (Ids{100, 101, 102, 0}));
}

// Limits of the calling process; each case starts from the same stack
// limit, and the limit is put back afterwards.
class LimitTest : public CredTest {
protected:
	// The whole table, since the tests below change the stack, core and nice entries.
	struct rlimit saved[RLIM_NLIMITS];
	void SetUp() override
	{
		CredTest::SetUp();
		memcpy(saved, current->signal->rlim, sizeof(saved));
	}
	void TearDown() override
	{
		memcpy(current->signal->rlim, saved, sizeof(saved));
		CredTest::TearDown();
	}
};

TEST_F(LimitTest, NewLimitsAreValidatedBeforeTheyAreStored)
{
	// Soft 100, hard 200: against this a hard limit of 150 lowers, 200 keeps and 250 raises.
	const struct rlimit start = {100, 200};
	struct Case {
		const char *what;
		bool privileged;
		unsigned int resource;
		struct rlimit new_value;
		int result;
	} cases[] = {
		{"no such resource", true, RLIM_NLIMITS, {1, 1}, -EINVAL},
		{"soft above hard", true, RLIMIT_STACK, {300, 200}, -EINVAL},
		{"lowering needs no capability", false, RLIMIT_STACK, {50, 150}, 0},
		{"keeping the hard limit needs no capability", false, RLIMIT_STACK, {200, 200}, 0},
		{"raising the hard limit without the capability", false, RLIMIT_STACK, {50, 250}, -EPERM},
		{"raising the hard limit with the capability", true, RLIMIT_STACK, {50, RLIM_INFINITY}, 0},
		{"open files above the system ceiling", true, RLIMIT_NOFILE, {1, (unsigned long)sysctl_nr_open + 1},
		 -EPERM},
	};

	for (const auto &c : cases) {
		struct rlimit old = {}, value = c.new_value;
		// RLIM_NLIMITS is one past the last entry and must not index the table; that case watches
		// the stack entry instead.
		unsigned int index = c.resource < RLIM_NLIMITS ? c.resource : RLIMIT_STACK;
		struct rlimit before;

		commit_edited([&c](struct cred *cr) {
			cr->cap_effective = c.privileged ? init_cred.cap_effective : CAP_EMPTY_SET;
		});
		// Must come before the snapshot below, because an earlier case may have stored its own
		// stack limit.
		current->signal->rlim[RLIMIT_STACK] = start;
		before = current->signal->rlim[index];
		EXPECT_EQ(do_prlimit(current, c.resource, &value, &old), c.result) << c.what;
		const struct rlimit &now = current->signal->rlim[index];
		// On success the call hands back the pair it replaced and stores the new one; on refusal
		// the entry must be untouched.
		if (c.result == 0) {
			EXPECT_EQ(old.rlim_cur, before.rlim_cur) << c.what;
			EXPECT_EQ(old.rlim_max, before.rlim_max) << c.what;
			EXPECT_EQ(now.rlim_cur, value.rlim_cur) << c.what;
			EXPECT_EQ(now.rlim_max, value.rlim_max) << c.what;
		} else {
			EXPECT_EQ(now.rlim_cur, before.rlim_cur) << c.what;
			EXPECT_EQ(now.rlim_max, before.rlim_max) << c.what;
		}
	}
}

TEST_F(LimitTest, LimitCallsCopyTheRecords)
{
	struct rlimit value = {10, 20}, read = {};
	struct rlimit64 old64 = {};

	EXPECT_EQ(__do_sys_setrlimit(RLIMIT_CORE, &value), 0);
	EXPECT_EQ(__do_sys_getrlimit(RLIMIT_CORE, &read), 0);
	EXPECT_EQ(read.rlim_cur, 10u);
	EXPECT_EQ(read.rlim_max, 20u);
	// Both records absent: only the look-up and the checks.
	EXPECT_EQ(__do_sys_prlimit64(0, RLIMIT_CORE, nullptr, nullptr), 0);
	// Process 0 means the caller, and without a new record the call only reads: the 20 set above
	// comes back.
	EXPECT_EQ(__do_sys_prlimit64(0, RLIMIT_CORE, nullptr, &old64), 0);
	EXPECT_EQ(old64.rlim_max, 20u);
	EXPECT_EQ(__do_sys_getrlimit(RLIM_NLIMITS, &read), -EINVAL);
}

TEST_F(LimitTest, NiceValuesAreClampedAndLoweringThemIsPrivileged)
{
	// The priority is not part of the saved limits, so the test restores it itself.
	const int saved_prio = current->static_prio;
	struct Case {
		const char *what;
		bool privileged;
		int niceval;
		long result;
		int nice_after;
	} cases[] = {
		{"far above the range", false, 100, 0, 19},
		{"far below the range, privileged", true, -100, 0, -20},
		{"below the current value, unprivileged", false, -5, -EACCES, 0},
	};

	for (const auto &c : cases) {
		current->static_prio = NICE_TO_PRIO(0);
		// This limit is counted as 20 minus the nice value, so 0 leaves no room to go below the
		// current one and the capability alone decides.
		current->signal->rlim[RLIMIT_NICE] = {0, 0};
		commit_edited([&c](struct cred *cr) {
			cr->cap_effective = c.privileged ? init_cred.cap_effective : CAP_EMPTY_SET;
		});
		EXPECT_EQ(__do_sys_setpriority(PRIO_PROCESS, 0, c.niceval), c.result) << c.what;
		EXPECT_EQ(PRIO_TO_NICE(current->static_prio), c.nice_after) << c.what;
	}
	current->static_prio = NICE_TO_PRIO(0);
	// The call returns 20 minus the nice value, which keeps results positive: nice 0 reads as 20,
	// 19 as 1 and -20 as 40.
	EXPECT_EQ(__do_sys_getpriority(PRIO_PROCESS, 0), 20);
	EXPECT_EQ(__do_sys_setpriority(PRIO_USER + 1, 0, 0), -EINVAL);
	current->static_prio = saved_prio;
}

TEST(Sysinfo, SmallMachinesReportByteCounts)
{
	struct sysinfo info;

	// Filled with ones, so that a field the call leaves unwritten cannot pass for 0.
	memset(&info, 0xff, sizeof(info));
	ASSERT_EQ(do_sysinfo(&info), 0);
	EXPECT_EQ(info.mem_unit, 1u);
	EXPECT_EQ(info.totalram, totalram_pages() * PAGE_SIZE);
	EXPECT_LE(info.freeram, info.totalram);
	EXPECT_EQ(info.totalswap, 0u);
	// The field has 16 bits, so the expected count is cut the same way.
	EXPECT_EQ(info.procs, (unsigned short)nr_threads);
	EXPECT_EQ(info.pad, 0);
}

namespace uid16 {

using cred_fixture::CredTest;

// Must widen to the 32-bit -1, not to 65535, which would be an ordinary ID.
constexpr u16 MINUS_ONE = 0xffff;

class Uid16Test : public CredTest {
protected:
	void TearDown() override
	{
		// The overflow IDs are globals that outlive a test; left at other values they would change
		// what later tests read.
		overflowuid = overflowgid = 65534;
		CredTest::TearDown();
	}
	void become(unsigned uid, unsigned gid, bool privileged)
	{
		commit_edited([=](struct cred *c) {
			c->uid = c->euid = c->suid = c->fsuid = KUIDT_INIT(uid);
			c->gid = c->egid = c->sgid = c->fsgid = KGIDT_INIT(gid);
			c->cap_effective = privileged ? init_cred.cap_effective : CAP_EMPTY_SET;
		});
	}
};

// 0xffff arrives as -1: invalid where an ID is required, "leave" where the
// call allows it; the previous file-system ID comes back unnarrowed.
TEST_F(Uid16Test, IncomingIdsAreWidened)
{
	become(100000, 100000, true);
	EXPECT_EQ(__do_sys_setuid16(MINUS_ONE), -EINVAL);
	EXPECT_EQ(__do_sys_setgid16(MINUS_ONE), -EINVAL);
	EXPECT_EQ(__do_sys_setreuid16(MINUS_ONE, MINUS_ONE), 0);
	EXPECT_EQ(__do_sys_setregid16(MINUS_ONE, MINUS_ONE), 0);
	EXPECT_EQ(current_uid().val, 100000u);
	EXPECT_EQ(current_cred()->egid.val, 100000u);
	// 100000 does not fit in 16 bits, so this also shows that the return value is not cut.
	EXPECT_EQ(__do_sys_setfsuid16(MINUS_ONE), 100000);
	EXPECT_EQ(__do_sys_setfsgid16(MINUS_ONE), 100000);

	EXPECT_EQ(__do_sys_setresuid16(MINUS_ONE, 2000, MINUS_ONE), 0);
	EXPECT_EQ(user_ids(current_cred()), (Ids{100000, 2000, 100000, 2000}));
	// 0xfffe is an ordinary ID, one below the marker. The effective ID is left alone, so the
	// file-system ID stays at 100000.
	EXPECT_EQ(__do_sys_setresgid16(300, MINUS_ONE, 0xfffe), 0);
	EXPECT_EQ(group_ids(current_cred()), (Ids{300, 100000, 0xfffe, 100000}));
}

// IDs above 16 bits read as the current overflow ID, the rest as they are.
TEST_F(Uid16Test, OutgoingIdsAreNarrowed)
{
	u16 r = 0, e = 0, s = 0;

	become(100000, 70000, false);
	EXPECT_EQ(__do_sys_getuid16(), 65534);
	EXPECT_EQ(__do_sys_getgid16(), 65534);
	// Changed between calls to show that the value is looked up each time.
	overflowuid = 4242;
	overflowgid = 4343;
	EXPECT_EQ(__do_sys_geteuid16(), 4242);
	EXPECT_EQ(__do_sys_getegid16(), 4343);

	commit_edited([](struct cred *c) {
		c->euid = KUIDT_INIT(1001);
		// The largest ID that fits in 16 bits: it comes out unchanged and not as the overflow ID.
		c->sgid = KGIDT_INIT(65535);
	});
	EXPECT_EQ(__do_sys_getresuid16(&r, &e, &s), 0);
	EXPECT_EQ((Ids{r, e, s, 0}), (Ids{4242, 1001, 4242, 0}));
	EXPECT_EQ(__do_sys_getresgid16(&r, &e, &s), 0);
	EXPECT_EQ((Ids{r, e, s, 0}), (Ids{4343, 4343, 65535, 0}));
}

TEST_F(Uid16Test, SupplementaryGroupsInSixteenBits)
{
	// Out of order on purpose: the list reads back sorted below.
	u16 in[] = {300, 100, 200};
	u16 out[4] = {};
	u16 bad[] = {7, MINUS_ONE};

	// User ID 0 without the capability: the ID alone does not permit the change.
	become(0, 0, false);
	EXPECT_EQ(__do_sys_setgroups16(3, in), -EPERM);

	become(0, 0, true);
	// One more than the 65536 groups a process may have.
	EXPECT_EQ(__do_sys_setgroups16(65537, in), -EINVAL);
	EXPECT_EQ(__do_sys_setgroups16(-1, in), -EINVAL);
	EXPECT_EQ(__do_sys_setgroups16(2, bad), -EINVAL);
	EXPECT_EQ(__do_sys_setgroups16(3, in), 0);
	// A size of 0 asks only for the count, so no buffer is needed.
	EXPECT_EQ(__do_sys_getgroups16(0, nullptr), 3);
	// Room for two of three groups is an error, not a shortened list.
	EXPECT_EQ(__do_sys_getgroups16(2, out), -EINVAL);
	EXPECT_EQ(__do_sys_getgroups16(-1, out), -EINVAL);
	EXPECT_EQ(__do_sys_getgroups16(4, out), 3);
	EXPECT_EQ((Ids{out[0], out[1], out[2], out[3]}), (Ids{100, 200, 300, 0}));

	// A group set through the 32-bit call reads as the overflow ID.
	gid_t wide[] = {5, 90000};
	EXPECT_EQ(__do_sys_setgroups(2, wide), 0);
	EXPECT_EQ(__do_sys_getgroups16(2, out), 2);
	EXPECT_EQ((Ids{out[0], out[1], 0, 0}), (Ids{5, 65534, 0, 0}));

	// A count of 0 empties the list.
	EXPECT_EQ(__do_sys_setgroups16(0, nullptr), 0);
	EXPECT_EQ(__do_sys_getgroups16(0, nullptr), 0);
}

} // namespace uid16

} // namespace

} // namespace sys_test
