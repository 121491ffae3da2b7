// The tracing map's comparators in the image, through its sort: keys of
// each width and signedness come out in their type's order both ways
// (negative values before positive ones only where the type is signed),
// a sort by a sum breaks ties by a signed key part, and a variable read
// once is unset after.
#include <korvu/err.h>
#include <korvu/kernel.h>
#include <korvu/ktest.h>
#include <korvu/sprintf.h>
#include <korvu/string.h>
#include <korvu/tracing_map.h>

namespace tracing_map_ktest {

struct cmp_case {
	const char *name;
	int size, is_signed;
	tracing_map_cmp_fn_t cmp;
	u64 ascending[5]; /* bit patterns, in the type's order */
};

static const struct cmp_case cmp_cases[] = {
	{"s8", 1, 1, tracing_map_cmp_s8, {0x80, 0xff, 0, 5, 0x7f}},
	{"u8", 1, 0, tracing_map_cmp_u8, {0, 1, 5, 0x80, 0xff}},
	{"s16", 2, 1, tracing_map_cmp_s16, {0x8000, (u16)-300, 0, 300, 0x7fff}},
	{"u16", 2, 0, tracing_map_cmp_u16, {0, 0xff, 0x100, 0x8000, 0xffff}},
	{"s32", 4, 1, tracing_map_cmp_s32, {0x80000000, (u32)-65536, 0, 65536, 0x7fffffff}},
	{"u32", 4, 0, tracing_map_cmp_u32, {0, 65536, 0x80000000, 0xfffffffe, 0xffffffff}},
	{"s64", 8, 1, tracing_map_cmp_s64, {1ULL << 63, (u64) - (1LL << 40), 0, 1ULL << 40, ~0ULL >> 1}},
	{"u64", 8, 0, tracing_map_cmp_u64, {0, 1ULL << 40, 1ULL << 63, ~0ULL - 1, ~0ULL}},
};

/* Inserted out of order, so that the sort has something to do. */
static const int insert_order[5] = {3, 0, 4, 1, 2};

static u64 key_of(const void *key, int size)
{
	u64 v = 0;
	memcpy(&v, key, size);
	return v;
}

} // namespace tracing_map_ktest

using namespace tracing_map_ktest;

KTEST(trace, map_sorts_keys_by_width_and_sign)
{
	for (const struct cmp_case &c : cmp_cases) {
		KTEST_EXPECT_EQ(t, (void *)tracing_map_cmp_num(c.size, c.is_signed), (void *)c.cmp);
		struct tracing_map *map = tracing_map_create(7, sizeof(u64), nullptr, nullptr);
		KTEST_ASSERT(t, !IS_ERR(map));
		int key_field = tracing_map_add_key_field(map, 0, c.cmp);
		KTEST_ASSERT_GE(t, key_field, 0);
		/* A map holds at least one value besides its key. */
		KTEST_ASSERT_GE(t, tracing_map_add_sum_field(map), 0);
		KTEST_ASSERT_EQ(t, tracing_map_init(map), 0);
		for (int i : insert_order) {
			u64 key = c.ascending[i];
			KTEST_ASSERT_NE(t, tracing_map_insert(map, &key), nullptr);
		}
		for (int pass = 0; pass < 2; pass++) {
			bool descending = pass;
			struct tracing_map_sort_key sort = {(unsigned int)key_field, descending};
			struct tracing_map_sort_entry **e;
			int n = tracing_map_sort_entries(map, &sort, 1, &e);
			KTEST_ASSERT_EQ(t, n, 5);
			for (int i = 0; i < n; i++) {
				u64 want = c.ascending[descending ? n - 1 - i : i];
				if (key_of(e[i]->key, c.size) != want) {
					char what[96];
					snprintf(what, sizeof(what), "%s %s: entry %d is %#llx, not %#llx", c.name,
						 descending ? "descending" : "ascending", i,
						 (unsigned long long)key_of(e[i]->key, c.size), (unsigned long long)want);
					ktest_fail(t, __FILE__, __LINE__, what);
				}
			}
			tracing_map_destroy_sort_entries(e, n);
		}
		tracing_map_destroy(map);
	}
}

/* Sum first, most hits first; among equal sums the signed 16-bit part of
 * the key decides, negative first. */
KTEST(trace, map_breaks_ties_of_a_sum_by_a_signed_key)
{
	struct key {
		u32 id;
		s16 tie;
		u16 pad;
	};
	static const struct {
		struct key k;
		int hits;
	} in[] = {{{1, 5, 0}, 10}, {{2, -3, 0}, 10}, {{3, 7, 0}, 20}, {{4, -100, 0}, 10}, {{5, 0, 0}, 5}};
	static const u32 want[] = {3, 4, 2, 1, 5};
	struct tracing_map *map = tracing_map_create(7, sizeof(struct key), nullptr, nullptr);
	KTEST_ASSERT(t, !IS_ERR(map));
	KTEST_ASSERT_GE(t, tracing_map_add_key_field(map, offsetof(struct key, id), tracing_map_cmp_u32), 0);
	int tie = tracing_map_add_key_field(map, offsetof(struct key, tie), tracing_map_cmp_s16);
	int sum = tracing_map_add_sum_field(map);
	KTEST_ASSERT_GE(t, tie, 0);
	KTEST_ASSERT_GE(t, sum, 0);
	KTEST_ASSERT_EQ(t, tracing_map_init(map), 0);
	for (auto &i : in) {
		struct key k = i.k;
		struct tracing_map_elt *elt = tracing_map_insert(map, &k);
		KTEST_ASSERT_NE(t, elt, nullptr);
		tracing_map_update_sum(elt, sum, i.hits);
	}
	struct tracing_map_sort_key keys[2] = {{(unsigned int)sum, true}, {(unsigned int)tie, false}};
	struct tracing_map_sort_entry **e;
	int n = tracing_map_sort_entries(map, keys, 2, &e);
	KTEST_ASSERT_EQ(t, n, (int)ARRAY_SIZE(want));
	for (int i = 0; i < n; i++)
		KTEST_EXPECT_EQ(t, ((struct key *)e[i]->key)->id, want[i]);
	tracing_map_destroy_sort_entries(e, n);
	tracing_map_destroy(map);
}

KTEST(trace, map_variable_read_once_is_taken)
{
	struct tracing_map *map = tracing_map_create(7, sizeof(u32), nullptr, nullptr);
	KTEST_ASSERT(t, !IS_ERR(map));
	KTEST_ASSERT_GE(t, tracing_map_add_key_field(map, 0, tracing_map_cmp_u32), 0);
	KTEST_ASSERT_GE(t, tracing_map_add_sum_field(map), 0);
	int var = tracing_map_add_var(map);
	KTEST_ASSERT_GE(t, var, 0);
	KTEST_ASSERT_EQ(t, tracing_map_init(map), 0);
	u32 key = 7;
	struct tracing_map_elt *elt = tracing_map_insert(map, &key);
	KTEST_ASSERT_NE(t, elt, nullptr);
	tracing_map_set_var(elt, var, 1234);
	KTEST_EXPECT(t, tracing_map_var_set(elt, var));
	KTEST_EXPECT_EQ(t, tracing_map_read_var(elt, var), 1234ULL);
	KTEST_EXPECT(t, tracing_map_var_set(elt, var));
	KTEST_EXPECT_EQ(t, tracing_map_read_var_once(elt, var), 1234ULL);
	KTEST_EXPECT(t, !tracing_map_var_set(elt, var));
	tracing_map_set_var(elt, var, 99);
	KTEST_EXPECT(t, tracing_map_var_set(elt, var));
	tracing_map_destroy(map);
}
