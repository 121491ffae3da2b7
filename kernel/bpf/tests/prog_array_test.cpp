// Program arrays: the shared empty array, copies that exclude and include
// programs, removal in place by the placeholder, and the id copies with
// their room checks.
#include <gtest/gtest.h>

#include <vector>

#include <korvu/bpf.h>
#include <korvu/errno.h>
#include <korvu/rcupdate.h>

namespace prog_array_test {

namespace {

struct Progs {
	std::vector<struct bpf_prog *> p;

	explicit Progs(int n)
	{
		for (int i = 0; i < n; i++) {
			p.push_back(bpf_prog_alloc(bpf_prog_size(1), 0));
			p.back()->aux->id = 100 + i;
		}
	}
	~Progs()
	{
		for (struct bpf_prog *fp : p)
			__bpf_prog_free(fp);
	}
};

/* An array of the given programs, built by copies as an owner would. */
struct bpf_prog_array *build(const std::vector<struct bpf_prog *> &progs)
{
	struct bpf_prog_array *array = nullptr;

	for (struct bpf_prog *fp : progs) {
		struct bpf_prog_array *next;

		EXPECT_EQ(bpf_prog_array_copy(array, nullptr, fp, fp->aux->id * 10, &next), 0);
		bpf_prog_array_free(array);
		array = next;
	}
	return array;
}

std::vector<u32> ids(struct bpf_prog_array *array, u32 cnt, int *err)
{
	std::vector<u32> out(cnt, 0xffffffff);
	u32 prog_cnt = 0;

	*err = bpf_prog_array_copy_info(array, out.data(), cnt, &prog_cnt);
	out.resize(prog_cnt < cnt ? prog_cnt : cnt);
	return out;
}

} // namespace

TEST(BpfProgArray, NoProgramsIsTheSharedEmptyArray)
{
	struct bpf_prog_array *a = bpf_prog_array_alloc(0, GFP_KERNEL), *b = bpf_prog_array_alloc(0, GFP_KERNEL);

	EXPECT_EQ(a, b);
	EXPECT_EQ(bpf_prog_array_length(a), 0);
	EXPECT_TRUE(bpf_prog_array_is_empty(a));
	/* Freeing it does nothing; it is still there for the next caller. */
	bpf_prog_array_free(a);
	bpf_prog_array_free_sleepable(a);
	bpf_prog_array_free(nullptr);
	synchronize_rcu();
	EXPECT_EQ(bpf_prog_array_alloc(0, GFP_KERNEL)->items[0].prog, nullptr);
}

TEST(BpfProgArray, CopiesExcludeAndIncludeInOrder)
{
	Progs p(3);
	struct bpf_prog_array *a = build(p.p), *b;

	ASSERT_NE(a, nullptr);
	EXPECT_EQ(bpf_prog_array_length(a), 3);
	EXPECT_EQ(a->items[1].bpf_cookie, 1010u);

	struct {
		struct bpf_prog *exclude, *include;
		int err;
	} refused[] = {{nullptr, p.p[1], -EEXIST}, {p.p[0], p.p[2], -EEXIST}};
	for (auto &c : refused)
		EXPECT_EQ(bpf_prog_array_copy(a, c.exclude, c.include, 0, &b), c.err);

	/* Excluding the middle one keeps the order and the cookies. */
	ASSERT_EQ(bpf_prog_array_copy(a, p.p[1], nullptr, 0, &b), 0);
	EXPECT_EQ(bpf_prog_array_length(b), 2);
	EXPECT_EQ(b->items[0].prog, p.p[0]);
	EXPECT_EQ(b->items[1].prog, p.p[2]);
	EXPECT_EQ(b->items[1].bpf_cookie, 1020u);
	EXPECT_EQ(b->items[2].prog, nullptr);
	/* The middle one is absent now. */
	struct bpf_prog_array *c;
	EXPECT_EQ(bpf_prog_array_copy(b, p.p[1], nullptr, 0, &c), -ENOENT);

	/* Excluding the only program and including none gives no array. */
	struct bpf_prog_array *one = build({p.p[0]});
	c = (struct bpf_prog_array *)0x1;
	EXPECT_EQ(bpf_prog_array_copy(one, p.p[0], nullptr, 0, &c), 0);
	EXPECT_EQ(c, nullptr);

	bpf_prog_array_free(a);
	bpf_prog_array_free(b);
	bpf_prog_array_free(one);
	synchronize_rcu();
}

TEST(BpfProgArray, RemovalInPlaceLeavesThePlaceholder)
{
	Progs p(3);
	struct bpf_prog_array *a = build(p.p), *b;

	bpf_prog_array_delete_safe(a, p.p[0]);
	EXPECT_EQ(bpf_prog_array_length(a), 2);
	EXPECT_EQ(a->items[0].prog, &dummy_bpf_prog);
	/* A reader that runs the placeholder gets 1. */
	EXPECT_EQ(bpf_prog_run(a->items[0].prog, nullptr), 1u);
	/* Index 0 counts only real programs: it is the second item now. */
	EXPECT_EQ(bpf_prog_array_update_at(a, 0, p.p[0]), 0);
	EXPECT_EQ(a->items[1].prog, p.p[0]);
	EXPECT_EQ(bpf_prog_array_update_at(a, -1, p.p[0]), -EINVAL);
	EXPECT_EQ(bpf_prog_array_update_at(a, 2, p.p[0]), -ENOENT);
	EXPECT_EQ(bpf_prog_array_delete_safe_at(a, 1), 0);
	EXPECT_EQ(bpf_prog_array_delete_safe_at(a, 0), 0);
	EXPECT_TRUE(bpf_prog_array_is_empty(a));
	EXPECT_EQ(bpf_prog_array_length(a), 0);
	/* A program not in the array: nothing happens. */
	bpf_prog_array_delete_safe(a, p.p[2]);
	/* Copies drop the placeholders. */
	ASSERT_EQ(bpf_prog_array_copy(a, nullptr, p.p[2], 7, &b), 0);
	EXPECT_EQ(bpf_prog_array_length(b), 1);
	EXPECT_EQ(b->items[0].prog, p.p[2]);
	EXPECT_EQ(b->items[1].prog, nullptr);
	bpf_prog_array_free(a);
	bpf_prog_array_free_sleepable(b);
	synchronize_rcu();
}

TEST(BpfProgArray, IdCopiesSayWhenThereWasNoRoom)
{
	Progs p(3);
	struct bpf_prog_array *a = build(p.p);
	int err;

	EXPECT_EQ(ids(a, 3, &err), (std::vector<u32>{100, 101, 102}));
	EXPECT_EQ(err, 0);
	EXPECT_EQ(ids(a, 2, &err), (std::vector<u32>{100, 101}));
	EXPECT_EQ(err, -ENOSPC);
	EXPECT_EQ(ids(a, 0, &err).size(), 0u);
	EXPECT_EQ(err, 0);
	EXPECT_EQ(ids(nullptr, 4, &err).size(), 0u);
	EXPECT_EQ(err, 0);

	/* A placeholder after the last program copied still counts as
	 * more to come. */
	bpf_prog_array_delete_safe(a, p.p[2]);
	EXPECT_EQ(ids(a, 2, &err), (std::vector<u32>{100, 101}));
	EXPECT_EQ(err, -ENOSPC);
	/* One placeholder skipped on the way. */
	bpf_prog_array_delete_safe(a, p.p[0]);
	EXPECT_EQ(ids(a, 4, &err), (std::vector<u32>{101}));
	EXPECT_EQ(err, 0);

	/* To user memory: all slots are written, the unused ones 0. */
	u32 out[4] = {9, 9, 9, 9};
	EXPECT_EQ(bpf_prog_array_copy_to_user(a, (u32 __user *)out, 4), 0);
	EXPECT_EQ(out[0], 101u);
	EXPECT_EQ(out[1], 0u);
	EXPECT_EQ(out[3], 0u);
	bpf_prog_array_free(a);
	synchronize_rcu();
}

} // namespace prog_array_test
