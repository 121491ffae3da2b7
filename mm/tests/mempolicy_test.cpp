// Memory policies: the mode, flag and node-mask arguments of
// set_mempolicy and get_mempolicy as a program passes them, the node
// arithmetic of relative masks and interleaving, and policy comparison.
#include <gtest/gtest.h>

#include <korvu/err.h>
#include <korvu/mempolicy.h>
#include <korvu/mm.h>
#include <korvu/mm_fault.h>
#include <korvu/sched.h>
#include <korvu/topology.h>

#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "user_mm.h"

namespace mempolicy_test {

namespace {

/* A node mask in the user format: bit n of the words is node n. */
std::vector<unsigned long> user_mask(std::initializer_list<int> nodes, unsigned long words = 16)
{
	std::vector<unsigned long> m(words);

	for (int n : nodes)
		m[n / 64] |= 1UL << (n % 64);
	return m;
}

nodemask_t mask(std::initializer_list<int> nodes)
{
	nodemask_t m;

	nodes_clear(m);
	for (int n : nodes)
		node_set(n, m);
	return m;
}

std::vector<int> nodes_of(const nodemask_t &m)
{
	std::vector<int> v;
	int n;

	for_each_node_mask(n, m)
		v.push_back(n);
	return v;
}

class Policies : public ::testing::Test {
protected:
	void SetUp() override
	{
		numa_policy_init_once();
		/* Start-up leaves the boot task interleaving. */
		numa_default_policy();
	}
	void TearDown() override { numa_default_policy(); }

	/* The mode get_mempolicy reports for the calling task. */
	static long reported_mode()
	{
		int mode = -1;
		long err = kernel_get_mempolicy(&mode, nullptr, 0, 0, 0);

		return err ? err : mode;
	}
};

TEST_F(Policies, SetMempolicyChecksModeFlagsAndMask)
{
	const int S = MPOL_FLAG_STATIC, R = MPOL_FLAG_RELATIVE, B = MPOL_FLAG_BALANCING;
	struct Case {
		const char *what;
		int mode;
		std::vector<unsigned long> nmask; /* empty: a null pointer */
		unsigned long maxnode;
		long result;
		long reported; /* the mode get_mempolicy gives after success */
	};
	const Case cases[] = {
		{"preferred with no node is local", MPOL_PREFERRED, user_mask({}), 1025, 0, MPOL_LOCAL},
		{"... but not with static nodes", MPOL_PREFERRED | S, user_mask({}), 1025, -EINVAL, 0},
		{"default with a node", MPOL_DEFAULT, user_mask({0}), 1025, -EINVAL, 0},
		{"default with none removes the policy", MPOL_DEFAULT, {}, 0, 0, MPOL_DEFAULT},
		{"mode 7", MPOL_MAX, user_mask({0}), 1025, -EINVAL, 0},
		{"static and relative", MPOL_BIND | S | R, user_mask({0}), 1025, -EINVAL, 0},
		{"balancing with interleave", MPOL_INTERLEAVE | B, user_mask({0}), 1025, -EINVAL, 0},
		{"balancing with bind shows only the mode flag", MPOL_BIND | B, user_mask({0}), 1025, 0, MPOL_BIND | B},
		{"static bind keeps its flag", MPOL_BIND | S, user_mask({0}), 1025, 0, MPOL_BIND | S},
		{"interleave", MPOL_INTERLEAVE, user_mask({0}), 1025, 0, MPOL_INTERLEAVE},
		{"local with a node", MPOL_LOCAL, user_mask({0}), 1025, -EINVAL, 0},
		{"bind with no node", MPOL_BIND, user_mask({}), 1025, -EINVAL, 0},
		{"bind to a node without memory only", MPOL_BIND, user_mask({MAX_NUMNODES - 1}), 1025, -EINVAL, 0},
		{"maxnode 1 is an empty mask", MPOL_PREFERRED, user_mask({0}), 1, 0, MPOL_LOCAL},
		{"maxnode 0 with a mask wraps", MPOL_PREFERRED, user_mask({0}), 0, -EINVAL, 0},
		{"node bits above 1023 set", MPOL_BIND, user_mask({0, 1500}, 32), 2049, -EINVAL, 0},
		{"node bits above 1023 clear", MPOL_BIND, user_mask({0}, 32), 2049, 0, MPOL_BIND},
		{"a set bit past maxnode is ignored", MPOL_BIND, user_mask({0, 1500}, 32), 1500, 0, MPOL_BIND},
		{"more than a page of bits", MPOL_BIND, user_mask({0}, 600), 32770, -EINVAL, 0},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		/* Start from an interleave policy, which a failure keeps. */
		ASSERT_EQ(kernel_set_mempolicy(MPOL_INTERLEAVE, user_mask({0}).data(), 65), 0);
		EXPECT_EQ(kernel_set_mempolicy(c.mode, c.nmask.empty() ? nullptr : c.nmask.data(), c.maxnode), c.result);
		EXPECT_EQ(reported_mode(), c.result ? (long)MPOL_INTERLEAVE : c.reported);
	}

	/* The internal migrate-on-fault bits are kept inside. */
	ASSERT_EQ(kernel_set_mempolicy(MPOL_BIND | B, user_mask({0}).data(), 65), 0);
	EXPECT_EQ(current->mempolicy->flags, B | MPOL_FLAG_MIGRATE_ON_FAULT | MPOL_FLAG_REF_NODE);
}

TEST_F(Policies, GetMempolicyMaskBufferAndFlags)
{
	std::vector<unsigned long> out(8, ~0UL);
	int mode = -1;

	ASSERT_EQ(kernel_set_mempolicy(MPOL_BIND, user_mask({0}).data(), 65), 0);
	/* A buffer too small for the possible nodes. */
	if (nr_node_ids > 1) {
		EXPECT_EQ(kernel_get_mempolicy(&mode, out.data(), nr_node_ids - 1, 0, 0), -EINVAL);
	}
	/* A larger one: the node words, then zeroes. */
	ASSERT_EQ(kernel_get_mempolicy(&mode, out.data(), 8 * 64 + 1, 0, 0), 0);
	EXPECT_EQ(mode, MPOL_BIND);
	EXPECT_EQ(out[0], 1UL);
	for (size_t i = 1; i < out.size(); i++)
		EXPECT_EQ(out[i], 0UL) << i;
	/* More than a page of bits beyond the node words. */
	EXPECT_EQ(kernel_get_mempolicy(&mode, out.data(), PAGE_SIZE * 8 + 65, 0, 0), -EINVAL);

	struct Case {
		unsigned long addr, flags;
		long result;
	} const bad[] = {
		{0, MPOL_GET_NODE, -EINVAL},				 /* not interleaving */
		{0, MPOL_GET_MEMS_ALLOWED | MPOL_GET_NODE, -EINVAL},
		{0, 8, -EINVAL},					 /* unknown flag */
		{0x1000, 0, -EINVAL},					 /* an address without GET_ADDR */
	};
	for (const Case &c : bad)
		EXPECT_EQ(kernel_get_mempolicy(&mode, nullptr, 0, c.addr, c.flags), c.result) << c.flags;

	/* Interleaving reports the node it uses next. */
	ASSERT_EQ(kernel_set_mempolicy(MPOL_INTERLEAVE, user_mask({0}).data(), 65), 0);
	EXPECT_EQ(kernel_get_mempolicy(&mode, nullptr, 0, 0, MPOL_GET_NODE), 0);
	EXPECT_EQ(mode, 0);
	/* The allowed nodes: every node with memory. */
	out.assign(8, ~0UL);
	EXPECT_EQ(kernel_get_mempolicy(&mode, out.data(), 8 * 64 + 1, 0, MPOL_GET_MEMS_ALLOWED), 0);
	EXPECT_EQ(mode, 0);
	EXPECT_EQ(out[0], node_states[N_MEMORY].bits[0]);
}

TEST(PolicyNodes, RelativeMasksFoldOntoTheAllowedNodes)
{
	struct Case {
		std::initializer_list<int> user, allowed;
		std::vector<int> want;
	} const cases[] = {
		{{0, 2}, {4, 5, 6}, {4, 6}},
		{{3}, {4, 5, 6}, {4}},
		{{1, 4}, {7, 9}, {9, 7}},
	};
	for (const Case &c : cases) {
		nodemask_t user = mask(c.user), allowed = mask(c.allowed), got;
		std::vector<int> want = c.want;

		mpol_relative_nodemask(&got, &user, &allowed);
		std::sort(want.begin(), want.end());
		EXPECT_EQ(nodes_of(got), want);
	}
}

TEST(PolicyNodes, InterleaveChoosesByIndexOrInTurn)
{
	struct mempolicy pol = {};

	pol.mode = MPOL_INTERLEAVE;
	pol.nodes = mask({1, 3, 4});
	EXPECT_EQ(interleave_nid(&pol, 5), 4U);
	EXPECT_EQ(interleave_nid(&pol, 6), 1U);

	/* In turn after the task's last node, wrapping. */
	pol.nodes = mask({0, 2});
	short saved = current->il_prev;
	current->il_prev = 2;
	EXPECT_EQ(interleave_nodes(&pol), 0U);
	EXPECT_EQ(interleave_nodes(&pol), 2U);
	EXPECT_EQ(current->il_prev, 2);

	/* With every weight 1, weighted interleaving by index is plain
	 * interleaving. */
	pol.mode = MPOL_WEIGHTED_INTERLEAVE;
	std::vector<unsigned int> got;
	for (pgoff_t i = 0; i < 4; i++)
		got.push_back(weighted_interleave_nid(&pol, i));
	EXPECT_EQ(got, (std::vector<unsigned int>{0, 2, 0, 2}));
	current->il_prev = saved;
}

TEST(PolicyNodes, EqualityLooksAtWhatTheModeUses)
{
	struct mempolicy a = {}, b = {};

	a.mode = b.mode = MPOL_BIND;
	a.home_node = b.home_node = NUMA_NO_NODE;
	a.nodes = b.nodes = mask({1, 2});
	EXPECT_TRUE(__mpol_equal(&a, &b));
	b.nodes = mask({1});
	EXPECT_FALSE(__mpol_equal(&a, &b));
	/* Local policies ignore their (empty) nodes. */
	a.mode = b.mode = MPOL_LOCAL;
	EXPECT_TRUE(__mpol_equal(&a, &b));
	b.home_node = 0;
	EXPECT_FALSE(__mpol_equal(&a, &b));
	b.home_node = NUMA_NO_NODE;
	/* With a mode flag the user's masks must match too. */
	a.mode = b.mode = MPOL_BIND;
	a.flags = b.flags = MPOL_FLAG_STATIC;
	a.nodes = b.nodes = mask({1});
	a.w.user_nodemask = mask({1, 5});
	b.w.user_nodemask = mask({1});
	EXPECT_FALSE(__mpol_equal(&a, &b));
	EXPECT_FALSE(__mpol_equal(&a, nullptr));
}

TEST(PolicyNodes, NearestNode)
{
	EXPECT_EQ(numa_nearest_node(0, NR_NODE_STATES), -EINVAL);
	EXPECT_EQ(numa_nearest_node(NUMA_NO_NODE, N_MEMORY), NUMA_NO_NODE);
	EXPECT_EQ(numa_nearest_node(first_memory_node, N_MEMORY), first_memory_node);
}

/* Where a hinting fault would move a folio of this node, by the policy of
 * its region: only migrate-on-fault policies move anything, and only to a
 * node other than the folio's own. */
TEST(PolicyNodes, MisplacedFoliosByPolicy)
{
	const int here = numa_node_id(), other = here + 1;
	const unsigned short MOF = MPOL_FLAG_MIGRATE_ON_FAULT, REF = MPOL_FLAG_REF_NODE;
	struct page *page = alloc_page(GFP_KERNEL);
	struct Case {
		const char *what;
		unsigned short mode, flags;
		std::vector<int> nodes;
		unsigned long page_index; /* of the address in the region */
		int result;
	} cases[] = {
		{"no migrate-on-fault", MPOL_INTERLEAVE, 0, {other}, 0, NUMA_NO_NODE},
		{"preferred elsewhere", MPOL_PREFERRED, MOF, {other}, 0, other},
		{"preferred here", MPOL_PREFERRED, MOF, {here}, 0, NUMA_NO_NODE},
		{"local", MPOL_LOCAL, MOF, {}, 0, NUMA_NO_NODE},
		{"interleave to here", MPOL_INTERLEAVE, MOF, {here, other}, 0, NUMA_NO_NODE},
		{"interleave to the other", MPOL_INTERLEAVE, MOF, {here, other}, 1, other},
		{"bind here", MPOL_BIND, MOF, {here, other}, 0, NUMA_NO_NODE},
		/* No memory on the other node: nowhere to go. */
		{"bind elsewhere", MPOL_BIND, MOF, {other}, 0, NUMA_NO_NODE},
		{"follow the CPU, allowed", MPOL_BIND, MOF | REF, {here}, 0, NUMA_NO_NODE},
		{"follow the CPU, not allowed", MPOL_PREFERRED_MANY, MOF | REF, {other}, 0, NUMA_NO_NODE},
	};

	ASSERT_NE(page, nullptr);
	ASSERT_EQ(page_to_nid(page), here);
	for (const auto &c : cases) {
		struct mempolicy pol = {};
		struct vm_area_struct vma = {};
		struct vm_fault vmf = {};

		atomic_set(&pol.refcnt, 1);
		pol.mode = c.mode;
		pol.flags = c.flags;
		pol.home_node = NUMA_NO_NODE;
		nodes_clear(pol.nodes);
		for (int n : c.nodes)
			node_set(n, pol.nodes);
		vma.vm_start = 0x10000000;
		vma.vm_end = vma.vm_start + 16 * PAGE_SIZE;
		vma.vm_policy = &pol;
		vmf.vma = &vma;
		EXPECT_EQ(mpol_misplaced(page_folio(page), &vmf, vma.vm_start + c.page_index * PAGE_SIZE), c.result)
			<< c.what;
	}
	__free_page(page);
}

/* One range of a shared-policy tree as the test sees it: its pages and
 * the mode of its policy. */
struct Range {
	pgoff_t start, end;
	unsigned short mode;
	bool operator==(const Range &) const = default;
};

std::vector<Range> tree_of(struct shared_policy *sp)
{
	std::vector<Range> v;

	for (struct rb_node *n = rb_first(&sp->root); n; n = rb_next(n)) {
		struct sp_node *sn = rb_entry(n, struct sp_node, nd);

		EXPECT_TRUE(sn->policy->flags & MPOL_FLAG_SHARED);
		v.push_back({sn->start, sn->end, sn->policy->mode});
	}
	return v;
}

/* Setting policies on file page ranges one after another: overlaps are
 * trimmed, split or removed, and a null policy clears a range back to the
 * default. Lookups see the policy of the range covering a page. */
TEST_F(Policies, SharedPolicyRangesReplaceOverlaps)
{
	struct Set {
		pgoff_t start, end;
		unsigned short mode; /* MPOL_DEFAULT: no policy */
	};
	const struct {
		const char *what;
		std::vector<Set> sets;
		std::vector<Range> tree;
	} cases[] = {
		{"split in three", {{10, 20, MPOL_BIND}, {12, 15, MPOL_INTERLEAVE}},
		 {{10, 12, MPOL_BIND}, {12, 15, MPOL_INTERLEAVE}, {15, 20, MPOL_BIND}}},
		{"cover exactly", {{10, 20, MPOL_BIND}, {10, 20, MPOL_INTERLEAVE}}, {{10, 20, MPOL_INTERLEAVE}}},
		{"trim the head", {{10, 20, MPOL_BIND}, {5, 12, MPOL_INTERLEAVE}},
		 {{5, 12, MPOL_INTERLEAVE}, {12, 20, MPOL_BIND}}},
		{"trim the tail", {{10, 20, MPOL_BIND}, {18, 30, MPOL_INTERLEAVE}},
		 {{10, 18, MPOL_BIND}, {18, 30, MPOL_INTERLEAVE}}},
		{"swallow several", {{0, 4, MPOL_BIND}, {4, 8, MPOL_BIND}, {8, 12, MPOL_BIND}, {2, 10, MPOL_INTERLEAVE}},
		 {{0, 2, MPOL_BIND}, {2, 10, MPOL_INTERLEAVE}, {10, 12, MPOL_BIND}}},
		{"clear a middle", {{10, 20, MPOL_BIND}, {12, 15, MPOL_DEFAULT}},
		 {{10, 12, MPOL_BIND}, {15, 20, MPOL_BIND}}},
		{"clear everything", {{10, 20, MPOL_BIND}, {30, 40, MPOL_BIND}, {0, 50, MPOL_DEFAULT}}, {}},
		{"adjacent stay apart", {{0, 5, MPOL_BIND}, {5, 10, MPOL_INTERLEAVE}},
		 {{0, 5, MPOL_BIND}, {5, 10, MPOL_INTERLEAVE}}},
	};

	for (const auto &c : cases) {
		struct shared_policy sp;

		mpol_shared_policy_init(&sp, nullptr);
		for (const auto &set : c.sets) {
			struct mempolicy pol = {};
			struct vm_area_struct vma = {};

			atomic_set(&pol.refcnt, 1);
			pol.mode = set.mode;
			pol.home_node = NUMA_NO_NODE;
			node_set(0, pol.nodes);
			vma.vm_start = 0x10000000;
			vma.vm_end = vma.vm_start + (set.end - set.start) * PAGE_SIZE;
			vma.vm_pgoff = set.start;
			ASSERT_EQ(mpol_set_shared_policy(&sp, &vma, set.mode == MPOL_DEFAULT ? nullptr : &pol), 0)
				<< c.what;
			/* The tree keeps copies of its own. */
			EXPECT_EQ(atomic_read(&pol.refcnt), 1) << c.what;
		}
		EXPECT_EQ(tree_of(&sp), c.tree) << c.what;
		for (pgoff_t i = 0; i < 60; i++) {
			unsigned short want = (unsigned short)MPOL_DEFAULT;
			struct mempolicy *got = mpol_shared_policy_lookup(&sp, i);

			for (const auto &r : c.tree)
				if (i >= r.start && i < r.end)
					want = r.mode;
			EXPECT_EQ(got ? got->mode : (unsigned short)MPOL_DEFAULT, want) << c.what << " page " << i;
			if (got) {
				EXPECT_EQ(atomic_read(&got->refcnt), 2) << c.what;
				mpol_put(got);
			}
		}
		mpol_free_shared_policy(&sp);
		EXPECT_EQ(sp.root.rb_node, nullptr) << c.what;
	}
}

/* A mount policy becomes one range over the whole file. */
TEST_F(Policies, SharedPolicyFromMountPolicyCoversTheFile)
{
	nodemask_t nodes = mask({0});
	struct mempolicy *mount = mpol_new(MPOL_BIND, 0, &nodes);
	struct shared_policy sp;
	struct mempolicy *got;

	ASSERT_FALSE(IS_ERR(mount));
	mount->w.user_nodemask = nodes;
	mpol_shared_policy_init(&sp, mount);
	EXPECT_EQ(tree_of(&sp), (std::vector<Range>{{0, ~0UL, MPOL_BIND}}));
	got = mpol_shared_policy_lookup(&sp, 123456);
	ASSERT_NE(got, nullptr);
	EXPECT_EQ(nodes_of(got->nodes), std::vector<int>{0});
	mpol_put(got);
	mpol_free_shared_policy(&sp);
}

} // namespace

} // namespace mempolicy_test

namespace mempolicy_test {

namespace {

/* The text form, with nodes 0-3 holding memory. */
class PolicyText : public ::testing::Test {
protected:
	nodemask_t saved;

	void SetUp() override
	{
		numa_policy_init_once();
		saved = node_states[N_MEMORY];
		for (int n = 0; n < 4; n++)
			node_set(n, node_states[N_MEMORY]);
	}
	void TearDown() override { node_states[N_MEMORY] = saved; }

	static std::string text_of(struct mempolicy *pol, int maxlen = 64)
	{
		char buffer[64];

		memset(buffer, 'x', sizeof(buffer));
		mpol_to_str(buffer, maxlen, pol);
		return std::string(buffer, strnlen(buffer, sizeof(buffer)));
	}
};

TEST_F(PolicyText, ParsesModesFlagsAndNodes)
{
	const int none = -1;
	struct Case {
		const char *text;
		int result;
		int mode; /* none: no record (the default policy) */
		unsigned short flags;
		std::vector<int> nodes;
	} const cases[] = {
		{"bind:0-2", 0, MPOL_BIND, 0, {0, 1, 2}},
		{"bind:1,3", 0, MPOL_BIND, 0, {1, 3}},
		{"bind=static:1", 0, MPOL_BIND, MPOL_FLAG_STATIC, {1}},
		{"bind:1=static", 0, MPOL_BIND, MPOL_FLAG_STATIC, {1}},
		{"interleave=relative:0,2", 0, MPOL_INTERLEAVE, MPOL_FLAG_RELATIVE, {0, 2}},
		{"interleave", 0, MPOL_INTERLEAVE, 0, {0, 1, 2, 3}},
		{"weighted interleave", 0, MPOL_WEIGHTED_INTERLEAVE, 0, {0, 1, 2, 3}},
		{"prefer:2", 0, MPOL_PREFERRED, 0, {2}},
		{"prefer", 0, MPOL_LOCAL, 0, {}},
		{"prefer (many):1-2", 0, MPOL_PREFERRED_MANY, 0, {1, 2}},
		{"local", 0, MPOL_LOCAL, 0, {}},
		{"default", 0, none, 0, {}},
		/* The default mode never looks at its flags. */
		{"default=foo", 0, none, 0, {}},
		{"prefer:1,2", 1, none, 0, {}},
		{"prefer:1-2", 1, none, 0, {}},
		{"local:0", 1, none, 0, {}},
		{"default:0", 1, none, 0, {}},
		{"bind", 1, none, 0, {}},
		{"prefer (many)", 1, none, 0, {}},
		{"bind=foo:1", 1, none, 0, {}},
		{"bind=static|relative:1", 1, none, 0, {}},
		{"bind:7", 1, none, 0, {}}, /* no memory there */
		{"bind:x", 1, none, 0, {}},
		{"bind:", 1, none, 0, {}},
		{"Bind:1", 1, none, 0, {}},
		{"interleave:", 1, none, 0, {}},
		{"", 1, none, 0, {}},
	};

	for (const Case &c : cases) {
		std::string text = c.text;
		struct mempolicy *pol = (struct mempolicy *)0x1; /* must be set on success */

		EXPECT_EQ(mpol_parse_str(text.data(), &pol), c.result) << c.text;
		/* The caller's text comes back as it was. */
		EXPECT_EQ(text, c.text);
		if (c.result)
			continue;
		if (c.mode == none) {
			EXPECT_EQ(pol, nullptr) << c.text;
			continue;
		}
		ASSERT_NE(pol, nullptr) << c.text;
		EXPECT_EQ(pol->mode, c.mode) << c.text;
		EXPECT_EQ(pol->flags, c.flags) << c.text;
		EXPECT_EQ(nodes_of(pol->nodes), c.nodes) << c.text;
		mpol_put(pol);
	}
}

TEST_F(PolicyText, PrintsModeFlagsAndNodes)
{
	struct Case {
		unsigned short mode, flags;
		std::initializer_list<int> nodes;
		const char *text;
	} const cases[] = {
		{MPOL_BIND, MPOL_FLAG_STATIC | MPOL_FLAG_BALANCING, {0, 1, 2, 3}, "bind=static|balancing:0-3"},
		{MPOL_BIND, MPOL_FLAG_BALANCING, {1, 3}, "bind=balancing:1,3"},
		{MPOL_INTERLEAVE, MPOL_FLAG_RELATIVE, {0, 2}, "interleave=relative:0,2"},
		{MPOL_PREFERRED, 0, {2}, "prefer:2"},
		{MPOL_PREFERRED_MANY, 0, {1, 2}, "prefer (many):1-2"},
		{MPOL_WEIGHTED_INTERLEAVE, 0, {0, 1}, "weighted interleave:0-1"},
		/* Internal flags never show. */
		{MPOL_LOCAL, MPOL_FLAG_SHARED, {}, "local"},
		{MPOL_DEFAULT, 0, {}, "default"},
	};

	for (const Case &c : cases) {
		struct mempolicy pol = {};

		pol.mode = c.mode;
		pol.flags = c.flags;
		pol.nodes = mask(c.nodes);
		EXPECT_EQ(text_of(&pol), c.text);
	}
	EXPECT_EQ(text_of(nullptr), "default");
	EXPECT_EQ(text_of(&default_policy), "default");
	/* A task without a policy of its own uses its node's preferred
	 * record, which stands for the default too. */
	numa_default_policy();
	struct mempolicy *pol = get_task_policy(current);
	ASSERT_EQ(pol->mode, MPOL_PREFERRED);
	EXPECT_EQ(text_of(pol), "default");
}

/* What one prints the other reads back to an equal policy. */
TEST_F(PolicyText, PrintedTextParsesBack)
{
	for (const char *text : {"bind=static:0-2", "interleave:1,3", "prefer:3", "local", "prefer (many)=relative:0-1",
				 "weighted interleave:0-3"}) {
		std::string s = text;
		struct mempolicy *pol = nullptr;

		ASSERT_EQ(mpol_parse_str(s.data(), &pol), 0) << text;
		EXPECT_EQ(text_of(pol), text);
		mpol_put(pol);
	}
}

/* Output never passes the buffer size, and stays a string. */
TEST_F(PolicyText, PrintingStopsAtTheBufferSize)
{
	struct mempolicy pol = {};

	pol.mode = MPOL_BIND;
	pol.flags = MPOL_FLAG_STATIC;
	pol.nodes = mask({0, 2});
	for (int maxlen = 1; maxlen <= 17; maxlen++) {
		std::string whole = "bind=static:0,2";
		std::string got = text_of(&pol, maxlen);

		EXPECT_EQ(got, whole.substr(0, (size_t)maxlen - 1)) << maxlen;
	}
}

} // namespace

} // namespace mempolicy_test

#include <korvu/sched/numa_balancing.h>
#include <korvu/sysctl.h>

#include "../internal.h"

namespace mempolicy_test {

namespace {

/* The NUMA balancing switch: the boot parameter's verdict, and the
 * kernel.numa_balancing setting. The state is put back after each test. */
class BalancingSwitch : public ::testing::Test {
protected:
	int saved_mode;

	void SetUp() override { saved_mode = sysctl_numa_balancing_mode; }
	void TearDown() override
	{
		set_numabalancing_state(saved_mode != 0);
		sysctl_numa_balancing_mode = saved_mode;
	}

	static bool key_on() { return static_key_enabled(&sched_numa_balancing); }

	static int write_setting(const char *text)
	{
		char buf[16];
		size_t len = strlen(text);
		loff_t pos = 0;

		memcpy(buf, text, len + 1);
		return sched_core_sysctls[0].proc_handler(&sched_core_sysctls[0], 1, buf, &len, &pos);
	}
};

TEST_F(BalancingSwitch, BootParameterOverridesTheAutomaticChoice)
{
	struct Case {
		const char *value; /* NULL: "numa_balancing" without a value */
		int recognised;
		int mode_after; /* from a start of mode 4 */
	} const cases[] = {
		{"enable", 1, 1},
		{"disable", 1, 0},
		/* Not understood: the earlier verdict stands. */
		{"foo", 0, 0},
		{"", 0, 0},
		{nullptr, 0, 0},
		{"enable", 1, 1},
		{"Enable", 0, 1},
	};

	for (const Case &c : cases) {
		std::string value = c.value ? c.value : "";

		EXPECT_EQ(setup_numabalancing(c.value ? value.data() : nullptr), c.recognised) << value;
		sysctl_numa_balancing_mode = 4;
		check_numabalancing_enable();
		EXPECT_EQ(sysctl_numa_balancing_mode, c.mode_after) << value;
		EXPECT_EQ(key_on(), c.mode_after != 0) << value;
	}
}

TEST_F(BalancingSwitch, SettingTakesZeroToFourAndResetsTieringOnce)
{
	struct pglist_data *pgdat = NODE_DATA(first_memory_node);

	ASSERT_EQ(write_setting("0"), 0);
	EXPECT_FALSE(key_on());
	EXPECT_EQ(write_setting("5"), -EINVAL);
	EXPECT_EQ(write_setting("-1"), -EINVAL);
	EXPECT_EQ(sysctl_numa_balancing_mode, 0);

	/* Tiering switched on restarts the promotion threshold... */
	pgdat->nbp_threshold = 77;
	pgdat->nbp_th_start = 0;
	ASSERT_EQ(write_setting("3"), 0);
	EXPECT_EQ(sysctl_numa_balancing_mode, 3);
	EXPECT_TRUE(key_on());
	EXPECT_EQ(pgdat->nbp_threshold, 0u);
	/* ...once: while it stays on, the threshold is left alone. */
	pgdat->nbp_threshold = 77;
	ASSERT_EQ(write_setting("3"), 0);
	EXPECT_EQ(pgdat->nbp_threshold, 77u);
	ASSERT_EQ(write_setting("1"), 0);
	ASSERT_EQ(write_setting("2"), 0);
	EXPECT_EQ(pgdat->nbp_threshold, 0u);

	ASSERT_EQ(write_setting("4"), 0);
	EXPECT_EQ(sysctl_numa_balancing_mode, 4);
	EXPECT_TRUE(key_on());
	ASSERT_EQ(write_setting("0"), 0);
	EXPECT_FALSE(key_on());
}

} // namespace

} // namespace mempolicy_test
