// Scheduling requests: which policy and parameter combinations are valid,
// which the nice and real-time priority limits admit without the
// capability, and the sized request record's copy rules.
#include <gtest/gtest.h>

#include <memory>

#include <korvu/capability.h>
#include <korvu/cred.h>
#include <korvu/errno.h>
#include <korvu/sched.h>
#include <korvu/sched/signal.h>
#include <uapi/korvu/resource.h>

#include "../../tests/cred_fixture.h"
#include "../sched_attr.h"

namespace sched_attr_test {

namespace {

using cred_fixture::CredTest;

// Exercises the permission check for a change of scheduling policy and the copying of its
// parameter record, by direct calls on tasks and records built in memory. In the permission tests
// a Target becomes a bare task_struct and a Request becomes a sched_attr, and check() hands both
// to sched_check_request as if from user space or from the kernel. These tests share the caller's
// own limits and credentials, so what one of them changes there would reach the next without the
// fixture's restore. The copy tests use a UserRecord as the user's memory, and the last test reads
// parameters back from a task.
constexpr u64 SUGOV = SCHED_FLAG_SUGOV;

// A target task: its own policy and priority, the caller's limits and
// (unless given others) the caller's credentials.
struct Target {
	int policy = SCHED_NORMAL;
	int nice = 0;
	unsigned int rt_priority = 0;
	bool reset_on_fork = false;
};

class SchedAttrTest : public CredTest {
protected:
	void SetUp() override
	{
		CredTest::SetUp();
		// The limits sit in current's signal struct, which outlives the test, so both are kept
		// whole here and put back in TearDown.
		saved_nice = current->signal->rlim[RLIMIT_NICE];
		saved_rtprio = current->signal->rlim[RLIMIT_RTPRIO];
	}

	void TearDown() override
	{
		current->signal->rlim[RLIMIT_NICE] = saved_nice;
		current->signal->rlim[RLIMIT_RTPRIO] = saved_rtprio;
		CredTest::TearDown();
	}

	// Sets the soft limits only; the hard ones keep their values. The tasks from task() share
	// current's signal struct, so a limit set here holds for caller and target alike, whichever of
	// the two the check reads.
	void limits(unsigned long nice, unsigned long rtprio)
	{
		current->signal->rlim[RLIMIT_NICE].rlim_cur = nice;
		current->signal->rlim[RLIMIT_RTPRIO].rlim_cur = rtprio;
	}

	// Empties the effective set alone. Without this call the caller passes the checks whatever its
	// limits are, so a test that expects -EPERM must call it first.
	void drop_capabilities()
	{
		commit_edited([](struct cred *c) { c->cap_effective = CAP_EMPTY_SET; });
	}

	// Builds the target in task_mem. Each call frees the task of the call before, so a pointer
	// from an earlier call must not be used after the next one.
	struct task_struct *task(const Target &t)
	{
		task_mem.reset(new struct task_struct());
		struct task_struct *p = task_mem.get();

		p->policy = (unsigned int)t.policy;
		p->static_prio = NICE_TO_PRIO(t.nice);
		p->rt_priority = t.rt_priority;
		p->sched_reset_on_fork = t.reset_on_fork;
		p->signal = current->signal;
		// Borrowed from current, with no reference taken. The limit test drops its capabilities
		// before it builds any task, so its targets carry the credentials then in force.
		p->real_cred = p->cred = current->real_cred;
		return p;
	}

	struct rlimit saved_nice, saved_rtprio;
	std::unique_ptr<struct task_struct> task_mem;
};

struct Request {
	int policy;
	unsigned int priority;
	int nice;
	u64 flags;
};

// The reset-on-fork bit goes in twice, as an argument of its own and within attr.sched_flags,
// while the other flags travel only in attr. With user false the request counts as the kernel's
// own, which skips the limits but not the range checks.
int check(struct task_struct *p, const Request &r, bool user)
{
	struct sched_attr attr = {};

	attr.sched_policy = (u32)r.policy;
	attr.sched_priority = r.priority;
	attr.sched_nice = r.nice;
	attr.sched_flags = r.flags;
	return sched_check_request(p, r.policy, r.flags & SCHED_FLAG_RESET_ON_FORK, &attr, user);
}

// The caller keeps its capabilities here, so a refusal comes from the values and not from the
// limits. The last row fixes the order of checks: FIFO at priority 0 with a clamp flag gives
// -EINVAL, not the -EOPNOTSUPP of the clamp.
TEST_F(SchedAttrTest, PoliciesTakeOnlyTheirPriorityRange)
{
	struct {
		const char *what;
		Request req;
		bool user;
		int result;
	} const cases[] = {
		{"normal at priority 0", {SCHED_NORMAL, 0, 0, 0}, true, 0},
		{"normal at priority 1", {SCHED_NORMAL, 1, 0, 0}, true, -EINVAL},
		{"batch at priority 0", {SCHED_BATCH, 0, 5, 0}, true, 0},
		{"idle at priority 0", {SCHED_IDLE, 0, 0, 0}, true, 0},
		{"idle at priority 3", {SCHED_IDLE, 3, 0, 0}, true, -EINVAL},
		{"FIFO at priority 0", {SCHED_FIFO, 0, 0, 0}, true, -EINVAL},
		{"FIFO at priority 1", {SCHED_FIFO, 1, 0, 0}, true, 0},
		{"FIFO at priority 99", {SCHED_FIFO, 99, 0, 0}, true, 0},
		{"FIFO at priority 100", {SCHED_FIFO, 100, 0, 0}, true, -EINVAL},
		{"RR at priority 50", {SCHED_RR, 50, 0, 0}, true, 0},
		{"normal at priority 100", {SCHED_NORMAL, 100, 0, 0}, true, -EINVAL},
		{"deadline with a real-time priority", {SCHED_DEADLINE, 1, 0, 0}, true, -EINVAL},
		{"deadline without parameters", {SCHED_DEADLINE, 0, 0, 0}, false, -EINVAL},
		{"policy 4", {4, 0, 0, 0}, true, -EINVAL},
		{"policy 7", {7, 0, 0, 0}, false, -EINVAL},
		{"a negative policy", {-2, 0, 0, 0}, false, -EINVAL},
		{"reset on fork", {SCHED_FIFO, 10, 0, SCHED_FLAG_RESET_ON_FORK}, true, 0},
		{"an unknown flag", {SCHED_NORMAL, 0, 0, 0x80}, true, -EINVAL},
		{"a flag above the governor's", {SCHED_NORMAL, 0, 0, 0x20000000}, false, -EINVAL},
		{"the governor's flag from user space", {SCHED_NORMAL, 0, 0, SUGOV}, true, -EINVAL},
		{"the governor's flag from the kernel", {SCHED_NORMAL, 0, 0, SUGOV}, false, 0},
		{"clamping the minimum", {SCHED_NORMAL, 0, 0, SCHED_FLAG_UTIL_CLAMP_MIN}, true, -EOPNOTSUPP},
		{"clamping the maximum", {SCHED_NORMAL, 0, 0, SCHED_FLAG_UTIL_CLAMP_MAX}, false, -EOPNOTSUPP},
		{"a range error before the clamp", {SCHED_FIFO, 0, 0, SCHED_FLAG_UTIL_CLAMP_MAX}, true, -EINVAL},
	};
	struct task_struct *p = task({});

	for (const auto &c : cases)
		EXPECT_EQ(check(p, c.req, c.user), c.result) << c.what;
}

// A nice limit of n admits nice values down to 20 - n: 25 allows -5 and refuses -6, 20 allows 0,
// and 19 stops at 1, so an idle task at nice 0 may not leave. That last refusal holds for FIFO
// too, although the real-time limit of 10 would admit priority 1. With a real-time limit of 0 a
// FIFO task may keep or lower its priority, but not change to RR even at a lower one.
TEST_F(SchedAttrTest, LimitsAdmitRequestsWithoutTheCapability)
{
	struct {
		const char *what;
		unsigned long nice_limit, rtprio_limit;
		Target target;
		Request req;
		int result;
	} const cases[] = {
		{"FIFO with no real-time limit", 0, 0, {}, {SCHED_FIFO, 1, 0, 0}, -EPERM},
		{"FIFO up to the limit", 0, 10, {}, {SCHED_FIFO, 10, 0, 0}, 0},
		{"FIFO above the limit", 0, 10, {}, {SCHED_FIFO, 11, 0, 0}, -EPERM},
		{"a FIFO task lowering itself", 0, 0, {SCHED_FIFO, 0, 10}, {SCHED_FIFO, 5, 0, 0}, 0},
		{"a FIFO task keeping its level", 0, 0, {SCHED_FIFO, 0, 10}, {SCHED_FIFO, 10, 0, 0}, 0},
		{"a FIFO task raising itself", 0, 0, {SCHED_FIFO, 0, 10}, {SCHED_FIFO, 11, 0, 0}, -EPERM},
		{"FIFO to RR without a limit", 0, 0, {SCHED_FIFO, 0, 10}, {SCHED_RR, 5, 0, 0}, -EPERM},
		{"raising nice freely", 0, 0, {}, {SCHED_NORMAL, 0, 19, 0}, 0},
		{"lowering nice with limit 0", 0, 0, {}, {SCHED_NORMAL, 0, -1, 0}, -EPERM},
		{"lowering nice to the limit", 25, 0, {}, {SCHED_BATCH, 0, -5, 0}, 0},
		{"lowering nice past the limit", 25, 0, {}, {SCHED_NORMAL, 0, -6, 0}, -EPERM},
		{"an idle request ignores nice", 0, 0, {}, {SCHED_IDLE, 0, -20, 0}, 0},
		{"leaving idle at a permitted nice", 20, 0, {SCHED_IDLE, 0}, {SCHED_NORMAL, 0, 0, 0}, 0},
		{"leaving idle at a refused nice", 19, 0, {SCHED_IDLE, 0}, {SCHED_NORMAL, 0, 0, 0}, -EPERM},
		{"leaving idle for FIFO within its limit", 19, 10, {SCHED_IDLE, 0}, {SCHED_FIFO, 1, 0, 0}, -EPERM},
		{"staying idle", 0, 0, {SCHED_IDLE, 0}, {SCHED_IDLE, 0, 0, 0}, 0},
		{"keeping reset on fork", 0, 0, {SCHED_NORMAL, 0, 0, true},
		 {SCHED_NORMAL, 0, 0, SCHED_FLAG_RESET_ON_FORK}, 0},
		{"clearing reset on fork", 0, 0, {SCHED_NORMAL, 0, 0, true}, {SCHED_NORMAL, 0, 0, 0}, -EPERM},
		{"setting reset on fork", 0, 0, {}, {SCHED_NORMAL, 0, 0, SCHED_FLAG_RESET_ON_FORK}, 0},
	};

	drop_capabilities();
	for (const auto &c : cases) {
		// Set anew for each row, as the limits of the row before would otherwise still apply.
		limits(c.nice_limit, c.rtprio_limit);
		EXPECT_EQ(check(task(c.target), c.req, true), c.result) << c.what;
		/* The capability lifts every limit, and the kernel needs none. */
		EXPECT_EQ(check(task(c.target), c.req, false), 0) << c.what;
	}
}

TEST_F(SchedAttrTest, TheCapabilityLiftsTheLimits)
{
	limits(0, 0);
	EXPECT_EQ(check(task({}), {SCHED_FIFO, 99, 0, 0}, true), 0);
	EXPECT_EQ(check(task({}), {SCHED_NORMAL, 0, -20, 0}, true), 0);
	EXPECT_EQ(check(task({SCHED_NORMAL, 0, 0, true}), {SCHED_NORMAL, 0, 0, 0}, true), 0);
}

TEST_F(SchedAttrTest, AnotherUsersTaskNeedsTheCapability)
{
	struct task_struct *p = task({});
	struct cred *other = prepare_creds();

	ASSERT_NE(other, nullptr);
	// Both ids must differ from the caller's, since a match with either makes the caller an owner.
	other->uid = other->euid = KUIDT_INIT(4242);
	p->real_cred = p->cred = other;
	// Limits this wide admit any nice value, so the -EPERM below can only come from ownership.
	limits(40, 99);
	EXPECT_EQ(check(p, {SCHED_NORMAL, 0, 5, 0}, true), 0);
	drop_capabilities();
	EXPECT_EQ(check(p, {SCHED_NORMAL, 0, 5, 0}, true), -EPERM);
	EXPECT_EQ(check(p, {SCHED_NORMAL, 0, 5, 0}, false), 0);
	/* The caller's effective user matching the target's real one is
	 * ownership too. */
	other->uid = current_cred()->euid;
	// The target's effective user is still 4242, so only the real one matches.
	EXPECT_EQ(check(p, {SCHED_NORMAL, 0, 5, 0}, true), 0);
	// Drops the reference from prepare_creds. The task took none of its own, so p must not be
	// checked after this.
	put_cred(other);
}

// Policy 7 has a range of 0 to 0 here although a request for it is refused above; 4, 8 and -1 are
// errors for both calls.
TEST(SchedAttrRange, PriorityRangesPerPolicy)
{
	struct {
		int policy;
		long max, min;
	} const cases[] = {
		{SCHED_FIFO, 99, 1}, {SCHED_RR, 99, 1},	 {SCHED_NORMAL, 0, 0}, {SCHED_BATCH, 0, 0},
		{SCHED_IDLE, 0, 0},  {SCHED_DEADLINE, 0, 0}, {7, 0, 0},		{4, -EINVAL, -EINVAL},
		{8, -EINVAL, -EINVAL}, {-1, -EINVAL, -EINVAL},
	};

	for (const auto &c : cases) {
		EXPECT_EQ(__do_sys_sched_get_priority_max(c.policy), c.max) << c.policy;
		EXPECT_EQ(__do_sys_sched_get_priority_min(c.policy), c.min) << c.policy;
	}
}

// A user record of up to 128 bytes, filled with a pattern past the known
// fields so that a copy of too many bytes shows.
struct UserRecord {
	// The byte view reaches past the end of sched_attr, where a larger record's unknown tail lies.
	union {
		struct sched_attr attr;
		unsigned char bytes[128];
	};

	// The tail is zero unless a test writes to it, which is what lets a size of 64 be accepted.
	// Nice is out of range and the clamp values are not zero, so that clamping, and fields left
	// out of the copy, show in the result.
	UserRecord(u32 size, u64 flags = 0)
	{
		memset(bytes, 0, sizeof(bytes));
		attr.size = size;
		attr.sched_policy = SCHED_FIFO;
		attr.sched_flags = flags;
		attr.sched_priority = 7;
		attr.sched_nice = -30;
		attr.sched_util_min = 11;
		attr.sched_util_max = 22;
	}
	struct sched_attr __user *user() { return (struct sched_attr __user *)&attr; }
};

// Sizes 0 and VER0 end before the clamp fields, so the 11 in the record must not arrive. A size
// that is refused is overwritten with VER1, which tells the caller what the kernel supports.
TEST(SchedAttrCopy, SizesFollowTheVersionRules)
{
	struct {
		const char *what;
		u32 size;
		int result;
		u32 size_after;     // the user's size field afterwards
		u32 util_min_seen;  // the clamp field as copied in
	} const cases[] = {
		{"size 0 is the first version", 0, 0, 0, 0},
		{"the first version", SCHED_ATTR_SIZE_VER0, 0, SCHED_ATTR_SIZE_VER0, 0},
		{"the second version", SCHED_ATTR_SIZE_VER1, 0, SCHED_ATTR_SIZE_VER1, 11},
		{"a larger record with zeroes", 64, 0, 64, 11},
		{"below the first version", 40, -E2BIG, SCHED_ATTR_SIZE_VER1, 0},
		{"above a page", 5000, -E2BIG, SCHED_ATTR_SIZE_VER1, 0},
	};

	for (const auto &c : cases) {
		// A size of 5000 claims more than the 128 bytes that exist, so that row relies on the size
		// being refused before the rest is read.
		UserRecord rec(c.size);
		// Left uninitialised, so a clamp field that reads 0 after a short copy was cleared by the
		// copy itself.
		struct sched_attr kattr;

		EXPECT_EQ(sched_copy_attr(rec.user(), &kattr), c.result) << c.what;
		EXPECT_EQ(rec.attr.size, c.size_after) << c.what;
		if (c.result)
			continue;
		EXPECT_EQ(kattr.sched_policy, (u32)SCHED_FIFO) << c.what;
		EXPECT_EQ(kattr.sched_priority, 7u) << c.what;
		EXPECT_EQ(kattr.sched_util_min, c.util_min_seen) << c.what;
		EXPECT_EQ(kattr.sched_nice, -20) << c.what << ": nice is clamped";
	}
}

TEST(SchedAttrCopy, UnknownTrailingBytesMustBeZero)
{
	UserRecord rec(64);
	struct sched_attr kattr;

	// The last byte of the 64, so the check has to cover the whole tail; the same record with a
	// zero there is accepted in the test above.
	rec.bytes[63] = 1;
	EXPECT_EQ(sched_copy_attr(rec.user(), &kattr), -E2BIG);
	EXPECT_EQ(rec.attr.size, (u32)SCHED_ATTR_SIZE_VER1);
}

// The clamp fields lie beyond the first version, so a short record that sets the flag promises
// values it does not hold. The copy accepts the flag with the full size; it is sched_check_request
// that answers -EOPNOTSUPP.
TEST(SchedAttrCopy, ClampFlagsNeedTheSecondVersion)
{
	struct sched_attr kattr;
	UserRecord short_rec(SCHED_ATTR_SIZE_VER0, SCHED_FLAG_UTIL_CLAMP_MIN);
	UserRecord full_rec(SCHED_ATTR_SIZE_VER1, SCHED_FLAG_UTIL_CLAMP_MIN);

	EXPECT_EQ(sched_copy_attr(short_rec.user(), &kattr), -EINVAL);
	EXPECT_EQ(sched_copy_attr(full_rec.user(), &kattr), 0);
}

TEST(SchedAttrCopy, CopyOutGivesTheSmallerSize)
{
	struct sched_attr kattr = {};
	UserRecord small(0), large(0);

	kattr.sched_policy = SCHED_RR;
	kattr.sched_util_max = 5;
	// The fill overwrites the size field as well, so the size reported afterwards must come from
	// the copy, and any byte it leaves alone still reads 0xaa.
	memset(small.bytes, 0xaa, sizeof(small.bytes));
	ASSERT_EQ(sched_attr_copy_to_user(small.user(), &kattr, SCHED_ATTR_SIZE_VER0), 0);
	EXPECT_EQ(small.attr.size, (u32)SCHED_ATTR_SIZE_VER0);
	EXPECT_EQ(small.attr.sched_policy, (u32)SCHED_RR);
	EXPECT_EQ(small.attr.sched_util_max, 0xaaaaaaaau) << "past the caller's size";

	memset(large.bytes, 0xaa, sizeof(large.bytes));
	// The caller offers 128 bytes but the kernel knows only VER1, so the smaller of the two is
	// copied and reported.
	ASSERT_EQ(sched_attr_copy_to_user(large.user(), &kattr, 128), 0);
	EXPECT_EQ(large.attr.size, (u32)SCHED_ATTR_SIZE_VER1);
	EXPECT_EQ(large.attr.sched_util_max, 5u);
	EXPECT_EQ(large.bytes[SCHED_ATTR_SIZE_VER1], 0xaa) << "the caller's extra bytes are left alone";
}

TEST(SchedAttrParams, KeepParametersReadsThePolicysOwnValues)
{
	auto p = std::make_unique<struct task_struct>();
	struct sched_attr attr = {};

	p->policy = SCHED_DEADLINE;
	p->dl.dl_runtime = 1000;
	p->dl.dl_deadline = 2000;
	p->dl.dl_period = 3000;
	p->dl.flags = SCHED_FLAG_RECLAIM;
	// The overrun flag is not set on the task, so it must vanish: the deadline flags are replaced
	// by the task's own, while reset on fork is kept from the request.
	attr.sched_flags = SCHED_FLAG_RESET_ON_FORK | SCHED_FLAG_DL_OVERRUN;
	get_params(p.get(), &attr);
	EXPECT_EQ(attr.sched_runtime, 1000u);
	EXPECT_EQ(attr.sched_deadline, 2000u);
	EXPECT_EQ(attr.sched_period, 3000u);
	EXPECT_EQ(attr.sched_flags, (u64)(SCHED_FLAG_RESET_ON_FORK | SCHED_FLAG_RECLAIM));

	// Cleared so that no deadline value lingers. The task still holds its deadline fields, so a
	// runtime of 3000000 rather than 1000 shows that the policy decides which fields are read.
	attr = {};
	p->policy = SCHED_BATCH;
	p->static_prio = NICE_TO_PRIO(7);
	p->se.slice = 3000000;
	get_params(p.get(), &attr);
	EXPECT_EQ(attr.sched_nice, 7);
	EXPECT_EQ(attr.sched_runtime, 3000000u);
	EXPECT_EQ(attr.sched_priority, 0u);
}

} // namespace

} // namespace sched_attr_test
