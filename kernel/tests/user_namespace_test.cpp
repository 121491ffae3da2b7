#include <gtest/gtest.h>

#include <host/seq_read.h>

#include <korvu/capability.h>
#include <korvu/cred.h>
#include <korvu/errno.h>
#include <korvu/sched.h>
#include <korvu/seq_file.h>
#include <korvu/user_namespace.h>

#include "cred_fixture.h"

namespace user_namespace_test {

namespace {

using cred_fixture::CredTest;
using cred_fixture::MapFile;
using cred_fixture::write_map;

// A namespace made by the current task, with a set of its own inside it.
struct Userns {
	struct cred *inside = nullptr;
	struct user_namespace *ns = nullptr;
	int err;

	Userns()
	{
		inside = prepare_creds();
		err = create_user_ns(inside);
		ns = err ? nullptr : inside->user_ns;
	}
	~Userns() { put_cred(inside); }
};

// Maps the parent's root as the namespace's root, as its own process
// with setgroups denied (the self-mapping every namespace root may do).
void map_own_root(struct user_namespace *ns, const struct cred *inside)
{
	loff_t pos = 0;

	ASSERT_EQ(proc_setgroups_write_ns(ns, "deny", 4, &pos), 4);
	ASSERT_EQ(write_map(ns, MapFile::uid, "0 0 1", inside), 5);
	ASSERT_EQ(write_map(ns, MapFile::gid, "0 0 1", inside), 5);
}

struct MapCase {
	const char *text;
	long want; // 0: accepted (the byte count)
};

// A task whose root lies below its mount namespace's root is chrooted and
// may make no user namespace; given the namespace's root back, it may.
TEST_F(CredTest, AChrootedTaskMakesNoUserNamespace)
{
	struct path top = current->fs->root;

	current->fs->root = { &root_->mnt, x_ };
	{
		Userns u;
		EXPECT_EQ(u.err, -EPERM);
	}
	current->fs->root = top;
	Userns u;
	EXPECT_EQ(u.err, 0);
}

TEST_F(CredTest, MapTextRules)
{
	const MapCase cases[] = {
		{"0 1000 1\n", 0},
		{"0 1000 1", 0},
		{"  0\t1000 \v1 \r\n", 0},
		{"0 1000 10\n20 2000 5\n", 0},
		{"0 0 4294967295\n", 0},
		{"1 0 4294967295\n", -EINVAL}, // would reach 0xFFFFFFFF
		{"0 1000 0\n", -EINVAL},
		{"0 1000 1x\n", -EINVAL},
		{"0 1000 1 5\n", -EINVAL},
		{"0 1000 1 x\n", -EINVAL},
		{"0 1000\n", -EINVAL},
		{"0x10 1000 1\n", -EINVAL},
		{"-1 1000 1\n", -EINVAL},
		{"4294967295 1000 1\n", -EINVAL},
		{"0 4294967295 1\n", -EINVAL},
		{"0 1000 10\n5 2000 10\n", -EINVAL},  // inside ranges overlap
		{"0 1000 10\n20 1005 10\n", -EINVAL}, // outside ranges overlap
		{"0 1000 1\n\n", -EINVAL},
		{"", -EINVAL},
		{"\n", -EINVAL},
		{"4294967296 1000 1\n", 0}, // the low 32 bits of what was read
	};
	for (const auto &tc : cases) {
		Userns u;
		ASSERT_EQ(u.err, 0);
		long got = write_map(u.ns, MapFile::uid, tc.text);
		EXPECT_EQ(got, tc.want ? tc.want : (long)strlen(tc.text)) << '"' << tc.text << '"';
		// A refused text leaves the map writable.
		EXPECT_EQ(u.ns->uid_map.nr_extents == 0, tc.want != 0) << tc.text;
	}
}

TEST_F(CredTest, MapIsWrittenOnceFromPositionZero)
{
	Userns u;
	ASSERT_EQ(u.err, 0);
	EXPECT_EQ(write_map(u.ns, MapFile::uid, "0 1000 1", current_cred(), 1), -EINVAL);
	EXPECT_EQ(write_map(u.ns, MapFile::uid, "0 1000 1"), 8);
	EXPECT_EQ(write_map(u.ns, MapFile::uid, "1 2000 1"), -EPERM);
	EXPECT_EQ(write_map(&init_user_ns, MapFile::uid, "0 0 1"), -EPERM);
	std::string big(4096, ' ');
	EXPECT_EQ(write_map(u.ns, MapFile::gid, big.c_str()), -EINVAL);
}

// Every extent maps its own IDs both ways, and the IDs around it only
// where another extent holds them.
void check_map(struct user_namespace *ns, const std::vector<std::array<u32, 3>> &extents)
{
	auto inside_of = [&](u32 outside) -> u32 {
		for (auto &e : extents)
			if (outside >= e[1] && outside - e[1] < e[2])
				return e[0] + (outside - e[1]);
		return (u32)-1;
	};
	auto outside_of = [&](u32 inside) -> u32 {
		for (auto &e : extents)
			if (inside >= e[0] && inside - e[0] < e[2])
				return e[1] + (inside - e[0]);
		return (u32)-1;
	};
	for (auto &e : extents) {
		for (u32 in : {e[0] - 1, e[0], e[0] + 1, e[0] + e[2] - 1, e[0] + e[2]}) {
			EXPECT_EQ(make_kuid(ns, in).val, outside_of(in)) << in;
		}
		for (u32 out : {e[1] - 1, e[1], e[1] + e[2] - 1, e[1] + e[2]}) {
			EXPECT_EQ(from_kuid(ns, KUIDT_INIT(out)), inside_of(out)) << out;
		}
		// A range inside one extent maps; one reaching past it does not.
		EXPECT_EQ(map_id_range_down(&ns->uid_map, e[0], e[2]), e[1]);
		EXPECT_EQ(map_id_range_down(&ns->uid_map, e[0], e[2] + 1), (u32)-1);
	}
}

std::string map_text(const std::vector<std::array<u32, 3>> &extents)
{
	std::string s;
	for (auto &e : extents)
		s += std::to_string(e[0]) + " " + std::to_string(e[1]) + " " + std::to_string(e[2]) + "\n";
	return s;
}

TEST_F(CredTest, ExtentEdgesMapBothWays)
{
	// Written out of order; adjacent extents on both sides.
	std::vector<std::array<u32, 3>> few = {{100, 5000, 10}, {0, 1000, 50}, {50, 9000, 50}};
	Userns small;
	ASSERT_EQ(write_map(small.ns, MapFile::uid, map_text(few).c_str()), (long)map_text(few).size());
	check_map(small.ns, few);

	// Six extents switch to the sorted arrays.
	std::vector<std::array<u32, 3>> many;
	for (u32 i = 0; i < 40; i++)
		many.push_back({(39 - i) * 100, 100000 + i * 1000, 7 + i});
	Userns large;
	ASSERT_EQ(write_map(large.ns, MapFile::uid, map_text(many).c_str()), (long)map_text(many).size());
	EXPECT_EQ(large.ns->uid_map.nr_extents, 40u);
	check_map(large.ns, many);
	EXPECT_EQ(from_kuid_munged(large.ns, KUIDT_INIT(1)), 65534u);
}

TEST_F(CredTest, AtMost340Extents)
{
	std::vector<std::array<u32, 3>> extents;
	for (u32 i = 0; i < 341; i++)
		extents.push_back({i * 2, 10000 + i * 2, 1});
	Userns over, full;
	EXPECT_EQ(write_map(over.ns, MapFile::uid, map_text(extents).c_str()), -EINVAL);
	extents.pop_back();
	std::string text = map_text(extents);
	ASSERT_LT(text.size(), 4096u);
	EXPECT_EQ(write_map(full.ns, MapFile::uid, text.c_str()), (long)text.size());
	check_map(full.ns, extents);
}

TEST_F(CredTest, OutsideRangesMustLieInOneParentExtent)
{
	Userns parent;
	ASSERT_EQ(write_map(parent.ns, MapFile::uid, "0 1000 10\n10 5000 10\n"), 21);
	ASSERT_EQ(write_map(parent.ns, MapFile::gid, "0 0 1\n"), 6);
	// A child of parent, made from inside it by global user 1000 (its
	// root).
	parent.inside->euid = KUIDT_INIT(1000);
	const struct cred *saved = override_creds(parent.inside);
	Userns child;
	revert_creds(saved);
	ASSERT_EQ(child.err, 0);
	ASSERT_EQ(child.ns->parent, parent.ns);

	// Written from the parent, in the parent's numbering.
	EXPECT_EQ(write_map(child.ns, MapFile::uid, "0 5 10\n", parent.inside), -EPERM); // straddles two
	EXPECT_EQ(write_map(child.ns, MapFile::uid, "0 12 3\n"), -EPERM); // from outside both
	EXPECT_EQ(write_map(child.ns, MapFile::uid, "0 12 3\n", parent.inside), 7);
	// Stored as global IDs: inside 0 is parent 12 is global 5002.
	EXPECT_EQ(make_kuid(child.ns, 0).val, 5002u);
	EXPECT_EQ(from_kuid(child.ns, KUIDT_INIT(5004)), 2u);
	EXPECT_EQ(from_kuid(child.ns, KUIDT_INIT(5005)), (u32)-1);
}

// An unprivileged user (euid 1000, no capabilities) in the initial
// namespace who creates a namespace.
class Unprivileged : public CredTest {
protected:
	void SetUp() override
	{
		CredTest::SetUp();
		commit_edited([](struct cred *c) {
			c->uid = c->euid = c->suid = c->fsuid = KUIDT_INIT(1000);
			c->gid = c->egid = c->sgid = c->fsgid = KGIDT_INIT(1000);
			c->cap_effective = c->cap_permitted = CAP_EMPTY_SET;
		});
	}
};

TEST_F(Unprivileged, SelfMappingNeedsNoPrivilege)
{
	Userns u;
	ASSERT_EQ(u.err, 0);
	EXPECT_EQ(write_map(u.ns, MapFile::uid, "0 1000 2\n"), -EPERM); // more than oneself
	EXPECT_EQ(write_map(u.ns, MapFile::uid, "0 1001 1\n"), -EPERM); // someone else
	EXPECT_EQ(write_map(u.ns, MapFile::uid, "0 1000 1\n"), 9);
	EXPECT_EQ(write_map(u.ns, MapFile::uid, "0 1000 1\n"), -EPERM);
	EXPECT_EQ(make_kuid(u.ns, 0).val, 1000u);
}

TEST_F(Unprivileged, OwnGroupMapsOnlyOnceSetgroupsIsDenied)
{
	Userns u;
	loff_t pos = 0;
	ASSERT_EQ(u.err, 0);
	EXPECT_EQ(write_map(u.ns, MapFile::gid, "0 1000 1\n"), -EPERM);
	ASSERT_EQ(proc_setgroups_write_ns(u.ns, "deny", 4, &pos), 4);
	EXPECT_EQ(write_map(u.ns, MapFile::gid, "0 1000 1\n"), 9);
	EXPECT_FALSE(userns_may_setgroups(u.ns));
}

TEST_F(Unprivileged, MappingTheParentsRootNeedsTheFileCapabilityRight)
{
	// Made without CAP_SETFCAP: even the namespace's own root may not map
	// the parent's user 0.
	Userns u;
	EXPECT_FALSE(u.ns->parent_could_setfcap);
	EXPECT_EQ(write_map(u.ns, MapFile::uid, "0 0 1\n", u.inside), -EPERM);
	EXPECT_EQ(write_map(u.ns, MapFile::projid, "0 0 1\n", u.inside), 6);
}

TEST_F(CredTest, CreatorWithFileCapabilityRightMayMapRoot)
{
	Userns u;
	EXPECT_TRUE(u.ns->parent_could_setfcap);
	EXPECT_EQ(write_map(u.ns, MapFile::uid, "0 0 1\n", u.inside), 6);
}

TEST_F(CredTest, SetgroupsControl)
{
	struct Step {
		const char *text;
		long want;
	};
	auto run = [](struct user_namespace *ns, std::initializer_list<Step> steps) {
		for (const Step &s : steps) {
			loff_t pos = 0;
			EXPECT_EQ(proc_setgroups_write_ns(ns, s.text, strlen(s.text), &pos), s.want) << s.text;
		}
	};
	Userns a, b, c;
	run(a.ns, {{"allow\n", 6}, {"deny  ", 6}, {"allow", -EPERM}, {"deny", 4}});
	run(b.ns, {{"allowx", -EINVAL}, {"no", -EINVAL}, {"allow allow", -EINVAL}, {"deny\n\n\n\n", -EINVAL}});
	ASSERT_EQ(write_map(c.ns, MapFile::gid, "0 0 10"), 6);
	run(c.ns, {{"deny", -EPERM}, {"allow", 5}});
	EXPECT_TRUE(userns_may_setgroups(c.ns));
	EXPECT_FALSE(userns_may_setgroups(b.ns)); // no gid map yet
}

std::string read_map(struct user_namespace *ns)
{
	static const struct seq_operations ops = {uid_m_start, m_stop, m_next, uid_m_show};

	return host::seq_read_text(&ops, ns);
}

TEST_F(CredTest, MapReadsShowOutsideIdsInTheReadersView)
{
	Userns a, sibling;
	ASSERT_EQ(write_map(a.ns, MapFile::uid, "0 1000 10\n"), 10);
	ASSERT_EQ(write_map(sibling.ns, MapFile::uid, "0 2000 10\n"), 10);
	const char *from_parent = "         0       1000         10\n";
	EXPECT_EQ(read_map(a.ns), from_parent);

	const struct cred *saved = override_creds(a.inside);
	EXPECT_EQ(read_map(a.ns), from_parent); // its own: the parent's view
	revert_creds(saved);

	saved = override_creds(sibling.inside);
	EXPECT_EQ(read_map(a.ns), "         0 4294967295         10\n");
	revert_creds(saved);
}

TEST_F(CredTest, NestingStopsAt33Levels)
{
	struct cred *c = prepare_creds();
	int level = 0, err;

	// Each level's root can be named in the next.
	while ((err = create_user_ns(c)) == 0) {
		level++;
		map_own_root(c->user_ns, c);
	}
	EXPECT_EQ(err, -ENOSPC);
	EXPECT_EQ(level, 33);
	EXPECT_EQ(c->user_ns->level, 33);
	EXPECT_TRUE(in_userns(&init_user_ns, c->user_ns));
	EXPECT_FALSE(in_userns(c->user_ns, c->user_ns->parent));
	put_cred(c); // releases the whole chain
}

TEST_F(CredTest, NamespaceCountLimitsClimbTheChain)
{
	// root made a, whose root (a.inside) makes namespaces below it.
	Userns a;
	map_own_root(a.ns, a.inside);
	struct ucounts *first = alloc_ucounts(a.ns, GLOBAL_ROOT_UID);

	// The limit of an ancestor level stops creation anywhere below it,
	// and the level below is left as it was.
	init_user_ns.ucount_max[UCOUNT_USER_NAMESPACES] =
		atomic_long_read(&init_ucounts.ucount[UCOUNT_USER_NAMESPACES]);
	struct cred *c = prepare_creds();
	put_user_ns(c->user_ns);
	c->user_ns = get_user_ns(a.ns);
	EXPECT_EQ(create_user_ns(c), -ENOSPC);
	EXPECT_EQ(atomic_long_read(&first->ucount[UCOUNT_USER_NAMESPACES]), 0);
	init_user_ns.ucount_max[UCOUNT_USER_NAMESPACES] = INT_MAX;

	// A limit of 0 in a stops every user there; a failed charge at the
	// second level leaves the first untouched.
	a.ns->ucount_max[UCOUNT_USER_NAMESPACES] = 0;
	EXPECT_EQ(create_user_ns(c), -ENOSPC);
	a.ns->ucount_max[UCOUNT_USER_NAMESPACES] = INT_MAX;
	EXPECT_EQ(create_user_ns(c), 0);
	EXPECT_EQ(atomic_long_read(&first->ucount[UCOUNT_USER_NAMESPACES]), 1);
	put_cred(c);
	rcu_barrier();
	EXPECT_EQ(atomic_long_read(&first->ucount[UCOUNT_USER_NAMESPACES]), 0);
	put_ucounts(first);
}

// --- Count records ----------------------------------------------------------

TEST_F(CredTest, CountRecordsAreSharedPerPair)
{
	struct ucounts *a = alloc_ucounts(&init_user_ns, KUIDT_INIT(77));
	struct ucounts *b = alloc_ucounts(&init_user_ns, KUIDT_INIT(77));
	struct ucounts *c = alloc_ucounts(&init_user_ns, KUIDT_INIT(78));

	EXPECT_EQ(a, b);
	EXPECT_NE(a, c);
	EXPECT_EQ(atomic_read(&a->count), 2);
	put_ucounts(a);
	put_ucounts(b);
	put_ucounts(c);

	struct user_struct *u1 = alloc_uid(KUIDT_INIT(77)), *u2 = alloc_uid(KUIDT_INIT(77));
	EXPECT_EQ(u1, u2);
	EXPECT_EQ(find_user(KUIDT_INIT(79)), nullptr);
	free_uid(u1);
	free_uid(u2);
	EXPECT_EQ(find_user(KUIDT_INIT(77)), nullptr);
}

// A record in a namespace below the initial one, made by user 500.
struct ChildRecord {
	Userns u;
	struct ucounts *rec;
	struct ucounts *parent_rec;
	ChildRecord()
	{
		rec = alloc_ucounts(u.ns, KUIDT_INIT(9));
		parent_rec = u.ns->ucounts;
	}
	~ChildRecord() { put_ucounts(rec); }
};

TEST_F(CredTest, ResourceChargesStopAtTheParentsCeiling)
{
	ChildRecord r;
	long parent_before = get_rlimit_value(r.parent_rec, UCOUNT_RLIMIT_SIGPENDING);

	// The ceiling applies to the level above the record.
	set_userns_rlimit_max(r.u.ns, UCOUNT_RLIMIT_SIGPENDING, parent_before + 2);
	EXPECT_EQ(inc_rlimit_get_ucounts(r.rec, UCOUNT_RLIMIT_SIGPENDING, false), 1);
	EXPECT_EQ(inc_rlimit_get_ucounts(r.rec, UCOUNT_RLIMIT_SIGPENDING, false), 2);
	EXPECT_EQ(atomic_read(&r.rec->count), 2); // the charge holds a reference
	EXPECT_EQ(inc_rlimit_get_ucounts(r.rec, UCOUNT_RLIMIT_SIGPENDING, false), 0);
	EXPECT_EQ(get_rlimit_value(r.rec, UCOUNT_RLIMIT_SIGPENDING), 2);
	EXPECT_EQ(get_rlimit_value(r.parent_rec, UCOUNT_RLIMIT_SIGPENDING), parent_before + 2);
	EXPECT_TRUE(is_rlimit_overlimit(r.rec, UCOUNT_RLIMIT_SIGPENDING, 1));
	EXPECT_FALSE(is_rlimit_overlimit(r.rec, UCOUNT_RLIMIT_SIGPENDING, 2));

	EXPECT_EQ(inc_rlimit_get_ucounts(r.rec, UCOUNT_RLIMIT_SIGPENDING, true), 3);
	for (int i = 0; i < 3; i++)
		dec_rlimit_put_ucounts(r.rec, UCOUNT_RLIMIT_SIGPENDING);
	EXPECT_EQ(get_rlimit_value(r.rec, UCOUNT_RLIMIT_SIGPENDING), 0);
	EXPECT_EQ(get_rlimit_value(r.parent_rec, UCOUNT_RLIMIT_SIGPENDING), parent_before);
	EXPECT_EQ(atomic_read(&r.rec->count), 1);
}

TEST_F(CredTest, PlainResourceChargesReportOverflowAndZero)
{
	ChildRecord r;
	set_userns_rlimit_max(r.u.ns, UCOUNT_RLIMIT_NPROC, 0);
	long parent_before = get_rlimit_value(r.parent_rec, UCOUNT_RLIMIT_NPROC);

	// Over the ceiling above: the charge stays, the result says so.
	EXPECT_EQ(inc_rlimit_ucounts(r.rec, UCOUNT_RLIMIT_NPROC, 1), LONG_MAX);
	EXPECT_EQ(get_rlimit_value(r.parent_rec, UCOUNT_RLIMIT_NPROC), parent_before + 1);
	set_userns_rlimit_max(r.u.ns, UCOUNT_RLIMIT_NPROC, ULONG_MAX);
	EXPECT_EQ(inc_rlimit_ucounts(r.rec, UCOUNT_RLIMIT_NPROC, 2), 3);
	EXPECT_EQ(inc_rlimit_ucounts(nullptr, UCOUNT_RLIMIT_NPROC, 2), 0);

	EXPECT_FALSE(dec_rlimit_ucounts(r.rec, UCOUNT_RLIMIT_NPROC, 2));
	EXPECT_TRUE(dec_rlimit_ucounts(r.rec, UCOUNT_RLIMIT_NPROC, 1));
	EXPECT_EQ(get_rlimit_value(r.parent_rec, UCOUNT_RLIMIT_NPROC), parent_before);
}

} // namespace

} // namespace user_namespace_test
