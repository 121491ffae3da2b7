// Path choice of a multipath head under the three I/O policies, over a
// fixture of one head with a path per controller, and the parsing of the
// policy names.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include <korvu/nvme.h>
#include <korvu/topology.h>

namespace nvme_multipath_test {

// Drives path selection and asymmetric-access (ANA) log parsing on hand-built kernel structures,
// with no device behind them. Paths links namespaces into a head, and its tests change controller
// states, flags or access states between picks to see whether the choice follows. Because one head
// serves many picks, the path it remembers carries over from one pick to the next, so the order of
// picks within a test matters. The second half serialises logs as raw bytes with Log, and Ana
// hands them to the parser and checks what reached the namespaces.
enum Ana : u8 { OPT = NVME_ANA_OPTIMIZED, NONOPT = NVME_ANA_NONOPTIMIZED, INACC = NVME_ANA_INACCESSIBLE };

struct Paths : ::testing::Test {
	struct nvme_subsystem subsys = {};
	struct nvme_ns_head head = {};
	// Owns the controllers and namespaces, while the head's list and current_path hold plain
	// pointers into them. Clearing these vectors therefore leaves the head dangling until its list
	// is initialised again.
	std::vector<std::unique_ptr<struct nvme_ctrl>> ctrls;
	std::vector<std::unique_ptr<struct nvme_ns>> ns;

	void SetUp() override
	{
		INIT_LIST_HEAD(&head.list);
		ASSERT_EQ(0, init_srcu_struct(&head.srcu));
		head.subsys = &subsys;
	}
	void TearDown() override { cleanup_srcu_struct(&head.srcu); }

	// A path through a new live controller; returns its index.
	size_t add(Ana state, int depth = 0)
	{
		auto c = std::make_unique<struct nvme_ctrl>();
		c->state = NVME_CTRL_LIVE;
		// No controller has a home node, so node distance gives no path an advantage in the NUMA
		// tests.
		c->numa_node = NUMA_NO_NODE;
		atomic_set(&c->nr_active, depth);
		auto n = std::make_unique<struct nvme_ns>();
		n->ctrl = c.get();
		n->head = &head;
		n->ana_state = static_cast<enum nvme_ana_state>(state);
		set_bit(NVME_NS_READY, &n->flags);
		// Appending keeps list order equal to index order, so "first" in the tests means the
		// lowest index.
		list_add_tail(&n->siblings, &head.list);
		// Moving the unique_ptr leaves the object where it is, so n->ctrl and the list links stay
		// valid when the vectors grow.
		ctrls.push_back(std::move(c));
		ns.push_back(std::move(n));
		return ns.size() - 1;
	}

	// The index of the path chosen, or -1 for none.
	int pick(enum nvme_iopolicy policy)
	{
		subsys.iopolicy = policy;
		// The path lookup runs inside an SRCU read section, so head.srcu must have been
		// initialised by SetUp.
		int idx = srcu_read_lock(&head.srcu);
		struct nvme_ns *p = nvme_find_path(&head);
		srcu_read_unlock(&head.srcu, idx);
		for (size_t i = 0; i < ns.size(); i++)
			if (ns[i].get() == p)
				return (int)i;
		// -2 marks a path that is not among this fixture's namespaces, which keeps a stray pointer
		// distinct from "no path" in a failure message.
		return p ? -2 : -1;
	}
	// The picks run one after another on the same head, so each one starts from the path the
	// previous one left behind.
	std::vector<int> picks(enum nvme_iopolicy policy, int n)
	{
		std::vector<int> v;
		for (int i = 0; i < n; i++)
			v.push_back(pick(policy));
		return v;
	}
};

TEST_F(Paths, NumaTakesTheFirstOptimizedAndCachesIt)
{
	add(NONOPT);
	add(OPT);
	add(OPT);
	EXPECT_EQ(1, pick(NVME_IOPOLICY_NUMA));
	EXPECT_EQ(ns[1].get(), head.current_path[numa_node_id()]);
	EXPECT_EQ(1, pick(NVME_IOPOLICY_NUMA));
	// The cached path going away sends the search on.
	clear_bit(NVME_NS_READY, &ns[1]->flags);
	// Index 2 is the remaining optimized path. Once it goes too, the non-optimized index 0 is
	// accepted, and with that gone there is none.
	EXPECT_EQ(2, pick(NVME_IOPOLICY_NUMA));
	clear_bit(NVME_NS_READY, &ns[2]->flags);
	EXPECT_EQ(0, pick(NVME_IOPOLICY_NUMA));
	clear_bit(NVME_NS_READY, &ns[0]->flags);
	EXPECT_EQ(-1, pick(NVME_IOPOLICY_NUMA));
}

TEST_F(Paths, DisabledPathsAreNeverChosen)
{
	const struct {
		const char *what;
		enum nvme_ctrl_state state;
		bool ready, ana_pending;
		Ana ana;
		bool usable;
	} cases[] = {
		{"live", NVME_CTRL_LIVE, true, false, OPT, true},
		{"deleting still serves", NVME_CTRL_DELETING, true, false, OPT, true},
		{"resetting", NVME_CTRL_RESETTING, true, false, OPT, false},
		{"connecting", NVME_CTRL_CONNECTING, true, false, OPT, false},
		{"dead", NVME_CTRL_DEAD, true, false, OPT, false},
		{"not ready", NVME_CTRL_LIVE, false, false, OPT, false},
		{"ana pending", NVME_CTRL_LIVE, true, true, OPT, false},
		{"inaccessible", NVME_CTRL_LIVE, true, false, INACC, false},
	};
	for (auto policy : {NVME_IOPOLICY_NUMA, NVME_IOPOLICY_RR, NVME_IOPOLICY_QD}) {
		for (const auto &c : cases) {
			// Each case needs a fresh path: the list is initialised again because its nodes were
			// just freed, and current_path is zeroed because it may still point to one of them.
			ns.clear();
			ctrls.clear();
			INIT_LIST_HEAD(&head.list);
			memset(head.current_path, 0, sizeof(head.current_path));
			add(c.ana);
			ctrls[0]->state = c.state;
			if (!c.ready)
				clear_bit(NVME_NS_READY, &ns[0]->flags);
			if (c.ana_pending)
				set_bit(NVME_NS_ANA_PENDING, &ns[0]->flags);
			EXPECT_EQ(c.usable ? 0 : -1, pick(policy)) << c.what << " policy " << policy;
		}
	}
}

TEST_F(Paths, RoundRobinAlternatesBetweenOptimizedPaths)
{
	add(OPT);
	add(OPT);
	add(OPT);
	EXPECT_EQ((std::vector<int>{0, 1, 2, 0, 1, 2}), picks(NVME_IOPOLICY_RR, 6));
	// A path that becomes unusable is skipped.
	ctrls[1]->state = NVME_CTRL_RESETTING;
	// The six picks above ended on index 2, so the next one wraps to 0, then passes over 1 to
	// reach 2.
	EXPECT_EQ((std::vector<int>{0, 2, 0, 2}), picks(NVME_IOPOLICY_RR, 4));
}

TEST_F(Paths, RoundRobinKeepsTheOptimizedPath)
{
	add(OPT);
	add(NONOPT);
	// A usable non-optimized path does not join the rotation while an optimized one exists. It is
	// chosen only once index 0 turns inaccessible.
	EXPECT_EQ((std::vector<int>{0, 0, 0}), picks(NVME_IOPOLICY_RR, 3));
	ns[0]->ana_state = NVME_ANA_INACCESSIBLE;
	EXPECT_EQ((std::vector<int>{1, 1}), picks(NVME_IOPOLICY_RR, 2));
	// The optimized path back: it is taken again at once.
	ns[0]->ana_state = NVME_ANA_OPTIMIZED;
	EXPECT_EQ((std::vector<int>{0, 0}), picks(NVME_IOPOLICY_RR, 2));
}

TEST_F(Paths, RoundRobinWithOnePath)
{
	add(OPT);
	EXPECT_EQ((std::vector<int>{0, 0}), picks(NVME_IOPOLICY_RR, 2));
	ctrls[0]->state = NVME_CTRL_RESETTING;
	// The only path is also the one used last, so it must be checked again rather than reused.
	EXPECT_EQ(-1, pick(NVME_IOPOLICY_RR));
}

// Depth is compared only within the same access state: an optimized path with 9 requests beats an
// idle non-optimized one, and an idle inaccessible path loses to a non-optimized one with 2.
TEST_F(Paths, QueueDepthTakesTheLeastBusyOptimizedPath)
{
	const struct {
		const char *what;
		std::vector<std::pair<Ana, int>> paths;
		int want;
	} cases[] = {
		{"smaller depth", {{OPT, 3}, {OPT, 1}, {OPT, 2}}, 1},
		{"first on ties", {{OPT, 2}, {OPT, 2}}, 0},
		{"idle optimized", {{OPT, 0}, {OPT, 0}}, 0},
		{"optimized over idle non-optimized", {{NONOPT, 0}, {OPT, 9}}, 1},
		{"non-optimized only without optimized", {{NONOPT, 4}, {INACC, 0}, {NONOPT, 2}}, 2},
		{"nothing usable", {{INACC, 0}}, -1},
	};
	for (const auto &c : cases) {
		ns.clear();
		ctrls.clear();
		INIT_LIST_HEAD(&head.list);
		for (auto [ana, depth] : c.paths)
			add(ana, depth);
		EXPECT_EQ(c.want, pick(NVME_IOPOLICY_QD)) << c.what;
		// Nothing is cached under this policy.
		EXPECT_EQ(nullptr, head.current_path[numa_node_id()]) << c.what;
	}
}

// Without the parameter flag the whole text must match, apart from one trailing newline. With it,
// extra characters after a name are accepted, but a shortened name such as "num" is not.
TEST(NvmeIopolicy, Names)
{
	const struct {
		const char *text;
		bool parameter;
		int want;
	} cases[] = {
		{"numa", false, NVME_IOPOLICY_NUMA},
		{"round-robin\n", false, NVME_IOPOLICY_RR},
		{"queue-depth", false, NVME_IOPOLICY_QD},
		{"roundrobin", false, -EINVAL},
		{"numa2", false, -EINVAL},
		{"round-robin\n\n", false, -EINVAL},
		{"", false, -EINVAL},
		// The parameter compares over the length of the name only.
		{"numa2", true, NVME_IOPOLICY_NUMA},
		{"queue-depthx", true, NVME_IOPOLICY_QD},
		{"roundrobin", true, -EINVAL},
		{"num", true, -EINVAL},
	};
	for (const auto &c : cases)
		EXPECT_EQ(c.want, nvme_iopolicy_parse(c.text, c.parameter)) << '"' << c.text << "\" " << c.parameter;
}

} // namespace nvme_multipath_test

namespace nvme_ana_test {

// An asymmetric-access log built group by group.
struct Log {
	// Starts as a zeroed 16-byte response header, so the group count begins at 0.
	std::vector<u8> bytes = std::vector<u8>(16, 0);
	// Appends one descriptor followed by its 4-byte identifiers, so two identifiers add sizeof(d)
	// + 8 bytes. Returning the log lets calls be chained.
	Log &group(u32 grpid, u8 state, std::vector<u32> nsids)
	{
		struct nvme_ana_group_desc d = {};
		d.grpid = grpid;
		d.nnsids = (u32)nsids.size();
		d.state = state;
		const u8 *p = reinterpret_cast<const u8 *>(&d);
		bytes.insert(bytes.end(), p, p + sizeof(d));
		for (u32 n : nsids) {
			const u8 *q = reinterpret_cast<const u8 *>(&n);
			bytes.insert(bytes.end(), q, q + 4);
		}
		// The header is looked up after the inserts, since they may have moved the buffer.
		reinterpret_cast<struct nvme_ana_rsp_hdr *>(bytes.data())->ngrps++;
		return *this;
	}
};

// A live controller with namespaces 1 to 4, all waiting for their state.
struct Ana : ::testing::Test {
	struct nvme_ctrl ctrl = {};
	struct nvme_subsystem subsys = {};
	struct nvme_ns_head heads[4] = {};
	struct nvme_ns ns[4] = {};
	std::vector<u8> buf;

	void SetUp() override
	{
		ctrl.state = NVME_CTRL_LIVE;
		ctrl.anagrpmax = 8;
		ctrl.subsys = &subsys;
		INIT_LIST_HEAD(&ctrl.namespaces);
		ASSERT_EQ(0, init_srcu_struct(&ctrl.srcu));
		for (int i = 0; i < 4; i++) {
			heads[i].ns_id = (unsigned int)i + 1;
			heads[i].subsys = &subsys;
			ns[i].head = &heads[i];
			ns[i].ctrl = &ctrl;
			set_bit(NVME_NS_ANA_PENDING, &ns[i].flags);
			list_add_tail(&ns[i].list, &ctrl.namespaces);
		}
	}
	void TearDown() override { cleanup_srcu_struct(&ctrl.srcu); }

	// Parses a copy of the log held in buf and sets ana_log_size to its exact length, so a
	// shortened log really ends where its bytes do. The controller's pointer is cleared
	// afterwards.
	int parse(const Log &l, unsigned int *changes)
	{
		buf = l.bytes;
		ctrl.ana_log_buf = buf.data();
		ctrl.ana_log_size = buf.size();
		int r = nvme_parse_ana_log(&ctrl, changes, nvme_update_ana_state);
		ctrl.ana_log_buf = nullptr;
		return r;
	}
};

TEST_F(Ana, GroupsSetTheirNamespacesStates)
{
	unsigned int changes = 0;
	Log l;
	l.group(1, NVME_ANA_OPTIMIZED, {1, 3}).group(2, NVME_ANA_NONOPTIMIZED, {2}).group(3, NVME_ANA_CHANGE, {});
	ASSERT_EQ(0, parse(l, &changes));
	// The one change counted comes from group 3, which is in the change state although it lists no
	// namespaces.
	EXPECT_EQ(1u, changes);
	const struct {
		u32 grpid;
		u8 state;
		bool pending;
	} want[] = {{1, NVME_ANA_OPTIMIZED, false}, {2, NVME_ANA_NONOPTIMIZED, false}, {1, NVME_ANA_OPTIMIZED, false},
		    {0, 0, true}};
	// Row i describes namespace i + 1. Namespace 3 shares group 1, and namespace 4 is in no group,
	// so it stays pending.
	for (int i = 0; i < 4; i++) {
		EXPECT_EQ(want[i].grpid, ns[i].ana_grpid) << "nsid " << i + 1;
		EXPECT_EQ(want[i].state, ns[i].ana_state) << "nsid " << i + 1;
		EXPECT_EQ(want[i].pending, test_bit(NVME_NS_ANA_PENDING, &ns[i].flags)) << "nsid " << i + 1;
	}
}

TEST_F(Ana, MalformedGroupStopsTheParseAfterTheGoodOnes)
{
	const struct {
		const char *what;
		Log log;
	} cases[] = {
		{"group 0", Log().group(1, NVME_ANA_OPTIMIZED, {1}).group(0, NVME_ANA_OPTIMIZED, {2})},
		{"group above anagrpmax", Log().group(1, NVME_ANA_OPTIMIZED, {1}).group(9, NVME_ANA_OPTIMIZED, {2})},
		{"state 0", Log().group(1, NVME_ANA_OPTIMIZED, {1}).group(2, 0, {2})},
		{"state 16", Log().group(1, NVME_ANA_OPTIMIZED, {1}).group(2, 16, {2})},
	};
	for (const auto &c : cases) {
		// The namespaces are shared by the cases, so the result of the previous parse is wiped
		// first. Otherwise the checks below could pass on old values.
		for (auto &n : ns) {
			n.ana_state = NVME_ANA_INVALID;
			n.ana_grpid = 0;
		}
		unsigned int changes = 0;
		EXPECT_EQ(-EINVAL, parse(c.log, &changes)) << c.what;
		EXPECT_EQ(NVME_ANA_OPTIMIZED, ns[0].ana_state) << c.what;
		EXPECT_EQ(NVME_ANA_INVALID, ns[1].ana_state) << c.what;
	}
}

TEST_F(Ana, NothingIsReadPastTheLog)
{
	unsigned int changes = 0;
	// Identifiers announced but cut off.
	Log cut;
	cut.group(1, NVME_ANA_OPTIMIZED, {1, 2, 3});
	// Drops the last of three identifiers while the descriptor still announces three.
	cut.bytes.resize(cut.bytes.size() - 4);
	EXPECT_EQ(-EINVAL, parse(cut, &changes));
	// More groups announced than the log holds.
	Log more;
	more.group(1, NVME_ANA_OPTIMIZED, {1});
	// The count says two groups, but the bytes end after the first.
	reinterpret_cast<struct nvme_ana_rsp_hdr *>(more.bytes.data())->ngrps = 2;
	EXPECT_EQ(-EINVAL, parse(more, &changes));
}

TEST_F(Ana, LookupFindsTheGroupHeader)
{
	Log l;
	l.group(1, NVME_ANA_OPTIMIZED, {1}).group(5, NVME_ANA_INACCESSIBLE, {2, 4});
	buf = l.bytes;
	ctrl.ana_log_buf = buf.data();
	ctrl.ana_log_size = buf.size();
	struct nvme_ana_group_desc d = {};
	d.grpid = 5;
	// The callback takes the wanted group from d.grpid and overwrites d with the matching header.
	// Here -ENXIO means found, as it ends the walk early, while 0 means the walk reached the end
	// without a match, as for group 7.
	EXPECT_EQ(-ENXIO, nvme_parse_ana_log(&ctrl, &d, nvme_lookup_ana_group_desc));
	EXPECT_EQ(NVME_ANA_INACCESSIBLE, d.state);
	EXPECT_EQ(2u, d.nnsids);
	d = {};
	d.grpid = 7;
	EXPECT_EQ(0, nvme_parse_ana_log(&ctrl, &d, nvme_lookup_ana_group_desc));
	ctrl.ana_log_buf = nullptr;
}

// The valid values are not contiguous: 5 falls in the gap between 4 and 15, and 16 lies past the
// end.
TEST(NvmeAnaNames, AllStates)
{
	const struct {
		unsigned int state;
		const char *name;
	} cases[] = {{0, "invalid state"}, {1, "optimized"},	     {2, "non-optimized"}, {3, "inaccessible"},
		     {4, "persistent-loss"}, {15, "change"}, {5, "invalid state"}, {16, "invalid state"}};
	for (const auto &c : cases)
		EXPECT_STREQ(c.name, nvme_ana_state_name(c.state)) << c.state;
}

} // namespace nvme_ana_test
