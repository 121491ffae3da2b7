/*
 * Checks who passes a capability test and how the capability and group system calls change the
 * task's credentials. Most tests run on the fixture's current task and edit its credential set
 * step by step, so later calls in a test depend on what earlier ones dropped. Where the asker must
 * be someone else, a set built on the stack is handed to the check directly, or hung on a file or
 * a task as opener or tracer. Nested user namespaces are created for real, and their holders keep
 * them alive until the test ends.
 */
#include <gtest/gtest.h>

#include <korvu/capability.h>
#include <korvu/cred.h>
#include <korvu/errno.h>
#include <korvu/fs.h>
#include <korvu/sched.h>
#include <korvu/security.h>
#include <korvu/user_namespace.h>

#include "cred_fixture.h"

namespace capability_test {

namespace {

using cred_fixture::CredTest;

// A namespace created by a set with the given effective user, below
// parent_set's namespace; the set itself is released again.
struct ChildNs {
	struct user_namespace *ns = nullptr;

	ChildNs(const struct cred *parent_set, unsigned owner)
	{
		struct cred *c = prepare_creds();

		// The prepared set holds a reference on its namespace, so that one is given back before a
		// counted reference to the parent takes its place. Without the swap, the child would be
		// created below the caller's own namespace.
		put_user_ns(c->user_ns);
		c->user_ns = get_user_ns(parent_set->user_ns);
		c->euid = KUIDT_INIT(owner);
		EXPECT_EQ(create_user_ns(c), 0);
		// create_user_ns has put the new namespace into the set. A reference of our own is needed
		// here because put_cred drops the set's.
		ns = get_user_ns(c->user_ns);
		put_cred(c);
	}
	~ChildNs() { put_user_ns(ns); }
};

// A credential set of the test's own to ask about, in namespace ns.
struct Asker {
	struct cred c = {};
	// Borrows ns without taking a reference, so the namespace must outlive the asker. The set
	// lives on the stack and must not be given to put_cred.
	Asker(struct user_namespace *ns, unsigned euid, u64 effective)
	{
		c.user_ns = ns;
		c.euid = KUIDT_INIT(euid);
		c.cap_effective.val = effective;
	}
};

TEST_F(CredTest, CapabilityRuleAcrossNestedNamespaces)
{
	// init --(owner 1000)--> a --(owner 2000)--> b;  init --(owner 3000)--> s
	ChildNs a(current_cred(), 1000);
	// b's creator must be someone a can name.
	ASSERT_EQ(cred_fixture::write_map(a.ns, cred_fixture::MapFile::uid, "0 0 4294967295"), 14);
	// 14 is the length of the line written, so the whole map was accepted. It maps ids from 0
	// upward to themselves, which gives owner 2000 a value inside a.
	ASSERT_EQ(cred_fixture::write_map(a.ns, cred_fixture::MapFile::gid, "0 0 4294967295"), 14);
	// Only the namespace of this set is used to create b; the owner comes from the second
	// argument.
	Asker in_a_root(a.ns, 0, CAP_VALID_MASK);
	ChildNs b(&in_a_root.c, 2000);
	ChildNs s(current_cred(), 3000);

	struct Case {
		const char *what;
		struct user_namespace *asker_ns;
		unsigned euid;
		u64 effective;
		struct user_namespace *target;
		bool allowed;
	} cases[] = {
		{"own namespace, bit set", &init_user_ns, 5, 1ULL << CAP_SYS_ADMIN, &init_user_ns, true},
		{"own namespace, bit clear", &init_user_ns, 0, ~(1ULL << CAP_SYS_ADMIN) & CAP_VALID_MASK,
		 &init_user_ns, false},
		{"owner of a child, no capabilities", &init_user_ns, 1000, 0, a.ns, true},
		{"owner of a child covers its descendants", &init_user_ns, 1000, 0, b.ns, true},
		{"not the owner, no capabilities", &init_user_ns, 1001, 0, a.ns, false},
		{"capability in an ancestor covers descendants", &init_user_ns, 7, 1ULL << CAP_SYS_ADMIN, b.ns, true},
		{"full set inside a reaches nothing above", a.ns, 0, CAP_VALID_MASK, &init_user_ns, false},
		{"full set inside a reaches nothing beside", a.ns, 0, CAP_VALID_MASK, s.ns, false},
		{"owner of b inside a", a.ns, 2000, 0, b.ns, true},
		{"from below, the parent is out of reach", b.ns, 0, CAP_VALID_MASK, a.ns, false},
		{"sibling owner has nothing in a", &init_user_ns, 3000, 0, a.ns, false},
	};
	// Ownership counts for the owner sitting in the parent namespace. For euid 1000 in init asking
	// about b, the walk goes from b up to a, whose parent is init and whose owner is 1000, so the
	// answer is yes.
	for (const auto &tc : cases) {
		Asker who(tc.asker_ns, tc.euid, tc.effective);
		EXPECT_EQ(security_capable(&who.c, tc.target, CAP_SYS_ADMIN, CAP_OPT_NONE) == 0, tc.allowed) << tc.what;
	}
}

TEST_F(CredTest, OnlyChecksOfTheCallerRecordPrivilege)
{
	// Cleared first, so that a set flag can only come from the checks below.
	current->flags &= ~TASKF_SUPERPRIV;
	EXPECT_TRUE(has_capability(current, CAP_SYS_ADMIN));
	EXPECT_TRUE(has_ns_capability_noaudit(current, &init_user_ns, CAP_SETUID));
	EXPECT_FALSE(current->flags & TASKF_SUPERPRIV);

	EXPECT_TRUE(ns_capable(&init_user_ns, CAP_SYS_ADMIN));
	EXPECT_TRUE(current->flags & TASKF_SUPERPRIV);

	// A refused check must leave the flag clear, so it starts clear again.
	current->flags &= ~TASKF_SUPERPRIV;
	commit_edited([](struct cred *c) { c->cap_effective = CAP_EMPTY_SET; });
	EXPECT_FALSE(capable(CAP_SYS_ADMIN));
	EXPECT_FALSE(current->flags & TASKF_SUPERPRIV);
}

TEST_F(CredTest, FileChecksAskTheOpener)
{
	Asker opener(&init_user_ns, 1000, 0);
	struct file f = {};

	f.f_cred = &opener.c;
	EXPECT_FALSE(file_ns_capable(&f, &init_user_ns, CAP_SYS_ADMIN));
	// Only the opener's set changes between the two checks, so the answer must come from it and
	// not from the running task.
	opener.c.cap_effective.val = 1ULL << CAP_SYS_ADMIN;
	EXPECT_TRUE(file_ns_capable(&f, &init_user_ns, CAP_SYS_ADMIN));
}

TEST_F(CredTest, UntracedTaskIsPtracerCapable)
{
	// A zeroed task has no tracer credentials, which counts as permitted; once a set is attached,
	// its capabilities decide.
	struct task_struct t = {};
	Asker tracer(&init_user_ns, 1000, 0);

	EXPECT_TRUE(ptracer_capable(&t, &init_user_ns));
	t.ptracer_cred = &tracer.c;
	EXPECT_FALSE(ptracer_capable(&t, &init_user_ns));
}

// capget and capset through user memory.
struct CapCall {
	struct __user_cap_header_struct hdr = {};
	struct __user_cap_data_struct data[2] = {};
	explicit CapCall(u32 version, int pid = 0) { hdr = {version, pid}; }
	long get() { return __do_sys_capget(&hdr, data); }
	long set() { return __do_sys_capset(&hdr, data); }
};

TEST_F(CredTest, CapgetVersions)
{
	CapCall probe(0);
	// A null data pointer makes this a version query: it succeeds although 0 is no valid version,
	// and the preferred one is written back.
	EXPECT_EQ(__do_sys_capget(&probe.hdr, nullptr), 0);
	EXPECT_EQ(probe.hdr.version, (u32)CAP_HEADER_V3);

	CapCall bad(0x1234);
	EXPECT_EQ(bad.get(), -EINVAL);
	EXPECT_EQ(bad.hdr.version, (u32)CAP_HEADER_V3);

	// Version 1 copies one record; the second stays as it was.
	CapCall v1(CAP_HEADER_V1);
	v1.data[1].effective = 0xABCD;
	ASSERT_EQ(v1.get(), 0);
	EXPECT_EQ(v1.data[0].effective, 0xFFFFFFFFu);
	EXPECT_EQ(v1.data[1].effective, 0xABCDu);

	CapCall v3(CAP_HEADER_V3);
	ASSERT_EQ(v3.get(), 0);
	// The second record carries capabilities 32 and up, hence the shift.
	EXPECT_EQ(v3.data[1].permitted, (u32)(CAP_VALID_MASK >> 32));
	EXPECT_EQ(v3.data[0].inheritable, 0u);

	CapCall negative(CAP_HEADER_V3, -1);
	EXPECT_EQ(negative.get(), -EINVAL);
	CapCall unknown(CAP_HEADER_V3, 31999);
	EXPECT_EQ(unknown.get(), -ESRCH);
}

TEST_F(CredTest, CapsetRules)
{
	// High bits beyond the last capability are ignored.
	CapCall drop(CAP_HEADER_V3);
	// The initialisers are effective, permitted, inheritable, so this keeps all permitted bits and
	// empties the effective set.
	drop.data[0] = {0, 0xFFFFFFFF, 0};
	drop.data[1] = {0, 0xFFFFFFFF, 0};
	ASSERT_EQ(drop.set(), 0);
	EXPECT_EQ(current_cred()->cap_permitted.val, CAP_VALID_MASK);
	EXPECT_EQ(current_cred()->cap_effective.val, 0u);

	// Version 1 leaves the high words zero: capability 38 is lost.
	CapCall v1(CAP_HEADER_V1);
	v1.data[0] = {0, 0xFFFFFFFF, 0};
	ASSERT_EQ(v1.set(), 0);
	EXPECT_FALSE(cap_raised(current_cred()->cap_permitted, CAP_PERFMON));

	// Nothing once dropped comes back, and effective stays in permitted.
	CapCall regain(CAP_HEADER_V3);
	// Capability 38 is bit 38 - 32 = 6 of the second record.
	regain.data[1] = {0, 1u << (CAP_PERFMON - 32), 0};
	EXPECT_EQ(regain.set(), -EPERM);
	CapCall beyond(CAP_HEADER_V3);
	// Permitted is requested as empty here, so even one effective bit lies outside it.
	beyond.data[0] = {1u << CAP_SETUID, 0, 0};
	EXPECT_EQ(beyond.set(), -EPERM);

	CapCall other(CAP_HEADER_V3, 4242);
	EXPECT_EQ(other.set(), -EPERM);
}

TEST_F(CredTest, CapsetInheritableStaysInsideTheBoundingSet)
{
	commit_edited([](struct cred *c) { cap_lower(c->cap_bset, CAP_SYS_TIME); });
	CapCall add(CAP_HEADER_V3);
	add.data[0] = {0, 0xFFFFFFFF, 1u << CAP_SYS_TIME};
	add.data[1] = {0, 0xFFFFFFFF, 0};
	EXPECT_EQ(add.set(), -EPERM);
	// Only the inheritable bit differs from the refused call, which pins that refusal on the
	// bounding set.
	add.data[0].inheritable = 1u << CAP_CHOWN;
	EXPECT_EQ(add.set(), 0);
	EXPECT_EQ(current_cred()->cap_inheritable.val, 1u << CAP_CHOWN);
}

// --- Supplementary groups ---------------------------------------------------

TEST_F(CredTest, SetgroupsThenGetgroups)
{
	// Unsorted and with a duplicate: the list comes back sorted, and both 10s are kept.
	gid_t in[] = {30, 10, 20, 10};
	gid_t out[8] = {};

	ASSERT_EQ(__do_sys_setgroups(4, in), 0);
	EXPECT_EQ(__do_sys_getgroups(0, nullptr), 4);
	EXPECT_EQ(__do_sys_getgroups(3, out), -EINVAL);
	// A marker just past the four results shows that nothing more is written, even though the
	// buffer has room for eight.
	out[4] = 77;
	ASSERT_EQ(__do_sys_getgroups(8, out), 4);
	EXPECT_EQ(std::vector<gid_t>(out, out + 5), (std::vector<gid_t>{10, 10, 20, 30, 77}));

	EXPECT_TRUE(in_group_p(KGIDT_INIT(20)));
	EXPECT_FALSE(in_group_p(KGIDT_INIT(15)));

	ASSERT_EQ(__do_sys_setgroups(0, nullptr), 0);
	EXPECT_EQ(__do_sys_getgroups(0, nullptr), 0);
	EXPECT_EQ(__do_sys_getgroups(-1, out), -EINVAL);
	EXPECT_EQ(__do_sys_setgroups(-1, in), -EINVAL);
	EXPECT_EQ(__do_sys_setgroups(NGROUPS_MAX + 1, in), -EINVAL);
}

TEST_F(CredTest, GroupMembershipUsesFileSystemOrEffectiveGroup)
{
	// Three distinct ids show which field each check reads; the real group 1 satisfies neither
	// in_group_p nor in_egroup_p.
	commit_edited([](struct cred *c) {
		c->gid = KGIDT_INIT(1);
		c->fsgid = KGIDT_INIT(2);
		c->egid = KGIDT_INIT(3);
	});
	EXPECT_TRUE(in_group_p(KGIDT_INIT(2)));
	EXPECT_FALSE(in_group_p(KGIDT_INIT(1)));
	EXPECT_FALSE(in_group_p(KGIDT_INIT(3)));
	EXPECT_TRUE(in_egroup_p(KGIDT_INIT(3)));
	EXPECT_FALSE(in_egroup_p(KGIDT_INIT(2)));
}

TEST_F(CredTest, SetgroupsNeedsTheCapability)
{
	gid_t one[] = {5};

	commit_edited([](struct cred *c) { cap_lower(c->cap_effective, CAP_SETGID); });
	EXPECT_EQ(__do_sys_setgroups(1, one), -EPERM);
}

TEST(Groups, SearchFindsExactlyTheMembers)
{
	struct group_info *gi = groups_alloc(5);
	// Ids above 0x7FFFFFFF are included so that sort and search must agree on the order of large
	// unsigned values.
	const unsigned ids[] = {0xFFFFFFFEu, 3, 9, 1, 0x80000000u};

	for (int i = 0; i < 5; i++)
		gi->gid[i] = KGIDT_INIT(ids[i]);
	groups_sort(gi);
	for (unsigned id : ids)
		EXPECT_EQ(groups_search(gi, KGIDT_INIT(id)), 1) << id;
	// Absent ids from below the smallest member, from the gaps between members, and from above the
	// largest.
	for (unsigned id : {0u, 2u, 4u, 10u, 0x7FFFFFFFu, 0xFFFFFFFFu})
		EXPECT_EQ(groups_search(gi, KGIDT_INIT(id)), 0) << id;
	EXPECT_EQ(groups_search(nullptr, KGIDT_INIT(3)), 0);
	put_group_info(gi);
	EXPECT_EQ(groups_alloc(-1), nullptr);
}

} // namespace

} // namespace capability_test
