/* kernfs on the host: the name hash and its reserved values, the order of
 * a directory's children against a model under random adds, renames and
 * removals, the path text between nodes and path walks. */
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include <host/log_capture.h>
#include <korvu/attr.h>
#include <korvu/err.h>
#include <korvu/kernfs.h>
#include <korvu/radix-tree.h>
#include <korvu/rcupdate.h>

#include "../kernfs-internal.h"

namespace {

constexpr unsigned int kDot = 0, kDotDot = 1, kEnd = 0x7fffffff;

TEST(KernfsNameHash, StaysClearOfTheReservedPositions)
{
	/* Every hash lands in 2..2147483646, whatever name and tag. */
	std::mt19937 rng(26);
	for (int i = 0; i < 20000; i++) {
		std::string name;
		int len = (int)(rng() % 12);
		for (int j = 0; j < len; j++)
			name += (char)(1 + rng() % 255);
		const void *ns = (i & 1) ? (const void *)(uintptr_t)(rng() | 1) : nullptr;
		unsigned int h = kernfs_name_hash(name.c_str(), ns);
		ASSERT_GE(h, 2u) << name;
		ASSERT_LT(h, kEnd) << name;
		ASSERT_NE(h, kDot);
		ASSERT_NE(h, kDotDot);
	}
}

TEST(KernfsNameHash, Table)
{
	/* The empty name with no tag mixes to 0 and is lifted to the first
	 * free position; the others are worked out from the definition. */
	struct Case {
		const char *name;
		uintptr_t ns;
		unsigned int want;
	};
	auto reference = [](const char *s, uintptr_t ns) {
		unsigned long long h = ns;
		for (const unsigned char *p = (const unsigned char *)s; *p; p++)
			h = (h + ((unsigned long long)*p << 4) + (*p >> 4)) * 11;
		unsigned int r = (unsigned int)((h * 0x61C8864680B583EBull) >> 32) & 0x7fffffff;
		return r < 2 ? r + 2 : (r >= 0x7fffffff ? 0x7ffffffe : r);
	};
	const Case cases[] = {
		{"", 0, 2},
		{"a", 0, reference("a", 0)},
		{"power", 0, reference("power", 0)},
		{"power", 0x1000, reference("power", 0x1000)},
		{"\xff\xfe", 0, reference("\xff\xfe", 0)},
	};
	for (const Case &c : cases)
		EXPECT_EQ(kernfs_name_hash(c.name, (const void *)c.ns), c.want) << c.name;
	/* The tag is part of the key: one name, two tags, two positions. */
	EXPECT_NE(kernfs_name_hash("eth0", (const void *)0x1000), kernfs_name_hash("eth0", (const void *)0x2000));
}

/* A root for one test, destroyed (and its memory released) at the end. */
class KernfsTree : public ::testing::Test {
protected:
	void SetUp() override
	{
		/* Node ids live in radix-tree nodes. */
		if (!radix_tree_node_cachep)
			radix_tree_init();
		kernfs_init();
		root_ = kernfs_create_root(nullptr, 0, nullptr);
		ASSERT_FALSE(IS_ERR(root_));
		top_ = kernfs_root_to_node(root_);
	}
	void TearDown() override
	{
		kernfs_destroy_root(root_);
		rcu_barrier();
	}
	struct kernfs_node *mkdir(struct kernfs_node *parent, const char *name, const void *ns = nullptr)
	{
		return kernfs_create_dir_ns(parent, name, 0755, GLOBAL_ROOT_UID, GLOBAL_ROOT_GID, nullptr, ns);
	}
	std::string path(struct kernfs_node *to, struct kernfs_node *from)
	{
		char buf[256];
		int n = kernfs_path_from_node(to, from, buf, sizeof(buf));
		return n < 0 ? "error " + std::to_string(n) : std::string(buf);
	}

	struct kernfs_root *root_ = nullptr;
	struct kernfs_node *top_ = nullptr;
};

using Key = std::tuple<unsigned int, uintptr_t, std::string>;

/* The children in tree order, checked against the model. */
void expect_children(struct kernfs_node *dir, const std::set<Key> &model)
{
	std::vector<Key> seen;
	for (struct rb_node *n = rb_first(&dir->dir.children); n; n = rb_next(n)) {
		struct kernfs_node *kn = rb_entry(n, struct kernfs_node, rb);
		ASSERT_EQ(kn->parent, dir);
		ASSERT_EQ(kn->hash, kernfs_name_hash(kn->name, kn->ns));
		seen.emplace_back(kn->hash, (uintptr_t)kn->ns, kn->name);
	}
	ASSERT_EQ(seen, std::vector<Key>(model.begin(), model.end()));
}

TEST_F(KernfsTree, SiblingOrderFollowsTheModel)
{
	/* Random adds, renames and removals in a tagged directory; the tree
	 * order must always be (hash, tag, name), duplicates refused. */
	struct kernfs_node *dir = mkdir(top_, "dir");
	ASSERT_FALSE(IS_ERR(dir));
	kernfs_enable_ns(dir);

	std::mt19937 rng(7);
	std::set<Key> model;
	std::vector<struct kernfs_node *> nodes;
	const void *tags[] = {(const void *)0x1000, (const void *)0x2000};
	auto random_name = [&] { return "n" + std::to_string(rng() % 300); };

	for (int step = 0; step < 3000; step++) {
		unsigned int op = rng() % 10;
		if (op < 6 || nodes.empty()) {
			std::string name = random_name();
			const void *ns = tags[rng() % 2];
			Key key(kernfs_name_hash(name.c_str(), ns), (uintptr_t)ns, name);
			struct kernfs_node *kn = mkdir(dir, name.c_str(), ns);
			if (model.count(key)) {
				ASSERT_EQ(PTR_ERR(kn), -EEXIST) << name;
			} else {
				ASSERT_FALSE(IS_ERR(kn)) << name;
				model.insert(key);
				nodes.push_back(kn);
			}
		} else if (op < 8) {
			size_t i = rng() % nodes.size();
			struct kernfs_node *kn = nodes[i];
			Key old_key(kn->hash, (uintptr_t)kn->ns, kn->name);
			std::string name = random_name();
			const void *ns = tags[rng() % 2];
			Key key(kernfs_name_hash(name.c_str(), ns), (uintptr_t)ns, name);
			int ret = kernfs_rename_ns(kn, dir, name.c_str(), ns);
			if (key == old_key) {
				ASSERT_EQ(ret, 0);
			} else if (model.count(key)) {
				ASSERT_EQ(ret, -EEXIST);
			} else {
				ASSERT_EQ(ret, 0);
				model.erase(old_key);
				model.insert(key);
			}
		} else {
			size_t i = rng() % nodes.size();
			struct kernfs_node *kn = nodes[i];
			model.erase(Key(kn->hash, (uintptr_t)kn->ns, kn->name));
			kernfs_remove(kn);
			nodes.erase(nodes.begin() + (long)i);
		}
		ASSERT_NO_FATAL_FAILURE(expect_children(dir, model));
		ASSERT_EQ(dir->dir.subdirs, model.size());
	}

	/* Lookups find exactly the model's entries. */
	for (const Key &k : model) {
		const void *ns = (const void *)std::get<1>(k);
		struct kernfs_node *kn = kernfs_find_and_get_ns(dir, std::get<2>(k).c_str(), ns);
		ASSERT_NE(kn, nullptr);
		kernfs_put(kn);
	}
}

TEST_F(KernfsTree, NamespaceMismatchIsRefused)
{
	LogCapture log;
	struct kernfs_node *plain = mkdir(top_, "plain");
	ASSERT_FALSE(IS_ERR(plain));
	EXPECT_EQ(kernfs_find_ns(plain, "x", (const void *)0x10), nullptr);
	EXPECT_NE(log.text().find("kernfs: ns invalid in 'plain' for 'x'"), std::string::npos) << log.text();
	EXPECT_EQ(PTR_ERR(mkdir(plain, "y", (const void *)0x10)), -EINVAL);

	struct kernfs_node *tagged = mkdir(top_, "tagged");
	kernfs_enable_ns(tagged);
	EXPECT_EQ(PTR_ERR(mkdir(tagged, "z")), -EINVAL);
	EXPECT_NE(log.text().find("kernfs: ns required in 'tagged' for 'z'"), std::string::npos);
}

TEST_F(KernfsTree, PathTextBetweenNodes)
{
	struct kernfs_node *a = mkdir(top_, "a");
	struct kernfs_node *b = mkdir(a, "b");
	struct kernfs_node *c = mkdir(b, "c");
	struct kernfs_node *d = mkdir(a, "d");

	EXPECT_EQ(path(d, c), "/../../d");
	EXPECT_EQ(path(c, nullptr), "/a/b/c");
	EXPECT_EQ(path(c, c), "/");
	EXPECT_EQ(path(top_, nullptr), "/");
	EXPECT_EQ(path(c, d), "/../b/c");
	EXPECT_EQ(path(nullptr, c), "(null)");

	/* A small buffer: "/.." pieces fail at once, names are cut. */
	char small[5];
	EXPECT_EQ(kernfs_path_from_node(d, c, small, sizeof(small)), -E2BIG);
	EXPECT_EQ(kernfs_path_from_node(c, nullptr, small, sizeof(small)), 4);
	EXPECT_STREQ(small, "/a/b");

	char name[8];
	EXPECT_EQ(kernfs_name(top_, name, sizeof(name)), 1);
	EXPECT_STREQ(name, "/");
	EXPECT_EQ(kernfs_name(nullptr, name, sizeof(name)), 6);
	EXPECT_STREQ(name, "(null)");
}

TEST_F(KernfsTree, WalkFollowsComponents)
{
	struct kernfs_node *a = mkdir(top_, "a");
	struct kernfs_node *b = mkdir(a, "b");

	struct Case {
		std::string path;
		struct kernfs_node *want;
	} cases[] = {
		{"", top_}, {"/", top_}, {"a", a}, {"//a///b/", b}, {"a/x", nullptr},
		{"a/b/..", nullptr}, {std::string(4096, 'a'), nullptr}, {std::string(4094, '/') + "a", a},
	};
	for (const Case &c : cases) {
		struct kernfs_node *kn = kernfs_walk_and_get(top_, c.path.c_str());
		EXPECT_EQ(kn, c.want) << c.path.size() << ": " << c.path.substr(0, 20);
		if (kn) {
			EXPECT_GE(atomic_read(&kn->count), 2);
			kernfs_put(kn);
		}
	}
}

TEST_F(KernfsTree, PathTooLongForMessages)
{
	/* A path that does not fit the message buffer is not cut silently. */
	struct kernfs_node *kn = top_;
	std::string comp(250, 'x');
	for (int i = 0; i < 20; i++)
		kn = mkdir(kn, comp.c_str());
	LogCapture log;
	pr_info("path ");
	pr_cont_kernfs_path(kn);
	pr_cont(" top ");
	pr_cont_kernfs_path(top_);
	pr_cont(" name ");
	pr_cont_kernfs_name(kn);
	pr_cont("\n");
	EXPECT_NE(log.text().find("path (name too long) top / name " + comp + "\n"), std::string::npos) << log.text();
}

TEST_F(KernfsTree, DeactivatedRootHidesNodesUntilActivated)
{
	struct kernfs_root *root = kernfs_create_root(nullptr, KERNFS_ROOT_CREATE_DEACTIVATED, nullptr);
	ASSERT_FALSE(IS_ERR(root));
	struct kernfs_node *top = kernfs_root_to_node(root);
	struct kernfs_node *a = mkdir(top, "a");
	struct kernfs_node *b = mkdir(a, "b");
	ASSERT_FALSE(IS_ERR(b));

	EXPECT_EQ(kernfs_get_active(b), nullptr);
	EXPECT_EQ(kernfs_find_and_get_node_by_id(root, b->id), nullptr);

	kernfs_activate(top);
	ASSERT_EQ(kernfs_get_active(b), b);
	kernfs_put_active(b);
	struct kernfs_node *found = kernfs_find_and_get_node_by_id(root, b->id);
	EXPECT_EQ(found, b);
	kernfs_put(found);

	/* Removed: its id finds nothing any more. */
	u64 id = b->id;
	kernfs_remove(b);
	EXPECT_EQ(kernfs_find_and_get_node_by_id(root, id), nullptr);
	kernfs_destroy_root(root);
}

TEST_F(KernfsTree, RenameRules)
{
	struct kernfs_node *a = mkdir(top_, "a");
	struct kernfs_node *b = mkdir(top_, "b");
	struct kernfs_node *empty = kernfs_create_empty_dir(top_, "mnt");
	ASSERT_FALSE(IS_ERR(empty));

	EXPECT_EQ(kernfs_rename(top_, a, "x"), -EINVAL);
	EXPECT_EQ(kernfs_rename(a, empty, "a"), -ENOENT);
	EXPECT_EQ(PTR_ERR(mkdir(empty, "c")), -ENOENT);
	EXPECT_EQ(kernfs_rename(a, top_, "b"), -EEXIST);
	unsigned long rev = top_->dir.rev;
	EXPECT_EQ(kernfs_rename(a, top_, "a"), 0);
	EXPECT_EQ(top_->dir.rev, rev);

	ASSERT_EQ(kernfs_rename(a, b, "moved"), 0);
	struct kernfs_node *found = kernfs_find_and_get(b, "moved");
	EXPECT_EQ(found, a);
	kernfs_put(found);
	EXPECT_EQ(kernfs_find_and_get(top_, "a"), nullptr);
	EXPECT_EQ(path(a, nullptr), "/b/moved");
	EXPECT_EQ(top_->dir.subdirs, 2u);
	EXPECT_EQ(b->dir.subdirs, 1u);
}

TEST_F(KernfsTree, RemovalTakesTheSubtreeAndTouchesTheParent)
{
	struct kernfs_node *a = mkdir(top_, "a");
	struct kernfs_node *b = mkdir(a, "b");
	mkdir(b, "c");
	mkdir(a, "d");
	/* Give the top directory times to compare. */
	struct iattr ia = {};
	ia.ia_valid = ATTR_MTIME | ATTR_CTIME;
	ia.ia_mtime.tv_sec = 12345;
	ia.ia_ctime.tv_sec = 6789;
	ASSERT_EQ(kernfs_setattr(top_, &ia), 0);

	EXPECT_EQ(kernfs_remove_by_name(top_, "nothing"), -ENOENT);
	EXPECT_EQ(kernfs_remove_by_name(top_, "a"), 0);
	EXPECT_EQ(kernfs_find_and_get(top_, "a"), nullptr);
	EXPECT_EQ(top_->dir.subdirs, 0u);
	EXPECT_NE(top_->iattr->ia_mtime.tv_sec, 12345);
	EXPECT_EQ(top_->iattr->ia_mtime.tv_sec, top_->iattr->ia_ctime.tv_sec);
	EXPECT_EQ(top_->iattr->ia_mtime.tv_nsec, top_->iattr->ia_ctime.tv_nsec);

	LogCapture log;
	EXPECT_EQ(kernfs_remove_by_name(nullptr, "gone"), -ENOENT);
	EXPECT_NE(log.text().find("kernfs: can not remove 'gone', no directory"), std::string::npos);
}

} // namespace
