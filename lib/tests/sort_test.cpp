#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include <korvu/bsearch.h>
#include <korvu/extable.h>
#include <korvu/module.h>
#include <korvu/sort.h>

namespace sort_test {

namespace {

int cmp_calls, swap_calls;

// Elements of any size carry their key in the first 4 bytes (unaligned
// reads through memcpy) and a payload pattern derived from it behind.
int key_of(const void *p)
{
	int k;
	memcpy(&k, p, sizeof(k));
	return k;
}

int cmp_key(const void *a, const void *b)
{
	cmp_calls++;
	return key_of(a) < key_of(b) ? -1 : key_of(a) > key_of(b);
}

int cmp_key_r(const void *a, const void *b, const void *priv)
{
	int dir = *(const int *)priv;
	cmp_calls++;
	return dir * cmp_key(a, b);
}

void swap_count(void *a, void *b, int size)
{
	swap_calls++;
	std::vector<char> t(size);
	memcpy(t.data(), a, size);
	memcpy(a, b, size);
	memcpy(b, t.data(), size);
}

void swap_count_r(void *a, void *b, int size, const void *priv)
{
	EXPECT_NE(priv, nullptr);
	swap_count(a, b, size);
}

std::vector<char> make_array(std::mt19937 &rng, size_t num, size_t size, int range)
{
	std::vector<char> v(num * size + 1); // +1: an odd base below
	for (size_t i = 0; i < num; i++) {
		int k = (int)(rng() % range);
		char *e = v.data() + 1 + i * size;
		memcpy(e, &k, 4);
		for (size_t j = 4; j < size; j++)
			e[j] = (char)(k * 31 + j);
	}
	return v;
}

// Sorted by key, the payload travelled with its key, nothing lost.
void expect_sorted_permutation(const std::vector<char> &before, const std::vector<char> &after,
			       size_t num, size_t size)
{
	auto elems = [&](const std::vector<char> &v) {
		std::vector<std::string> out;
		for (size_t i = 0; i < num; i++)
			out.emplace_back(v.data() + 1 + i * size, size);
		return out;
	};
	std::vector<std::string> a = elems(before), b = elems(after);
	for (size_t i = 1; i < num; i++)
		ASSERT_LE(key_of(b[i - 1].data()), key_of(b[i].data())) << "at " << i;
	std::sort(a.begin(), a.end());
	std::sort(b.begin(), b.end());
	EXPECT_EQ(a, b);
}

TEST(Sort, RandomArraysOfEverySizeClass)
{
	std::mt19937 rng(11);
	// 8- and 16-byte elements take 64-bit swaps, 12 takes 32-bit, 6 and 5
	// bytes; the base is deliberately misaligned.
	for (size_t size : {4, 5, 6, 8, 12, 16, 24}) {
		for (size_t num : {2, 3, 4, 5, 7, 8, 9, 16, 31, 100, 257}) {
			for (int range : {3, 1000000}) {
				std::vector<char> v = make_array(rng, num, size, range);
				std::vector<char> before = v;
				sort(v.data() + 1, num, size, cmp_key, nullptr);
				SCOPED_TRACE(testing::Message() << "size " << size << " num " << num);
				expect_sorted_permutation(before, v, num, size);
			}
		}
	}
}

TEST(Sort, NothingToDo)
{
	int one = 5;
	cmp_calls = swap_calls = 0;
	sort(nullptr, 0, 4, cmp_key, swap_count);
	sort(&one, 1, 4, cmp_key, swap_count);
	sort(&one, 7, 0, cmp_key, swap_count);
	EXPECT_EQ(cmp_calls, 0);
	EXPECT_EQ(swap_calls, 0);
}

TEST(Sort, TwoElementsTakeOneComparison)
{
	for (auto [x, y] : {std::pair{1, 2}, std::pair{2, 1}}) {
		int v[2] = {x, y};
		cmp_calls = 0;
		sort(v, 2, sizeof(int), cmp_key, nullptr);
		EXPECT_EQ(cmp_calls, 1);
		EXPECT_EQ(v[0], 1);
		EXPECT_EQ(v[1], 2);
	}
}

TEST(Sort, PrivateArgumentAndCallerSwap)
{
	std::mt19937 rng(12);
	std::vector<int> v(500);
	for (int &x : v)
		x = (int)(rng() % 1000);
	std::vector<int> want = v;
	std::sort(want.begin(), want.end(), std::greater<int>());

	int descending = -1;
	swap_calls = 0;
	sort_r(v.data(), v.size(), sizeof(int), cmp_key_r, swap_count_r, &descending);
	EXPECT_EQ(v, want);
	EXPECT_GT(swap_calls, 0);
}

// The bottom-up sift costs about one comparison per level; a sift that
// tests both children on the way down would need about twice as many.
TEST(Sort, ComparisonsStayNearNLogN)
{
	std::mt19937 rng(13);
	const size_t n = 10000;
	std::vector<int> v(n);
	for (int &x : v)
		x = (int)rng();
	cmp_calls = 0;
	sort(v.data(), n, sizeof(int), cmp_key, nullptr);
	EXPECT_TRUE(std::is_sorted(v.begin(), v.end()));
	EXPECT_LT(cmp_calls, (int)(1.2 * n * std::log2(n))) << "calls " << cmp_calls;
}

TEST(Bsearch, FindsEveryElementAndNothingElse)
{
	std::vector<int> v;
	for (int i = 0; i < 200; i++)
		v.push_back(2 * i);
	for (size_t num = 0; num <= v.size(); num += (num < 10 ? 1 : 37)) {
		for (int key = -1; key <= 2 * (int)num; key++) {
			int *hit = (int *)bsearch(&key, v.data(), num, sizeof(int), cmp_key);
			if (key >= 0 && key % 2 == 0 && key < 2 * (int)num) {
				ASSERT_NE(hit, nullptr) << "key " << key << " num " << num;
				EXPECT_EQ(*hit, key);
			} else {
				EXPECT_EQ(hit, nullptr) << "key " << key << " num " << num;
			}
		}
	}

	// No elements and no array. (Called through a pointer: this unit sees
	// the C library's declaration too, which marks the array non-null.)
	void *(*search)(const void *, const void *, size_t, size_t, cmp_func_t) = bsearch;
	int key = 0;
	cmp_calls = 0;
	EXPECT_EQ(search(&key, nullptr, 0, sizeof(int), cmp_key), nullptr);
	EXPECT_EQ(cmp_calls, 0);
}

// A table whose entries point into a fake code area, as the image's would.
// Both live in one object so that the relative fields fit in 32 bits.
struct Table {
	char code[4096];
	exception_table_entry e[400];
	size_t n = 0;

	void add(unsigned int insn_off, unsigned int fixup_off, int data)
	{
		e[n].insn = (int)((long)(code + insn_off) - (long)&e[n].insn);
		e[n].fixup = (int)((long)(code + fixup_off) - (long)&e[n].fixup);
		e[n].data = data;
		n++;
	}
	unsigned long at(unsigned int off) const { return (unsigned long)(code + off); }
};

TEST(Extable, SortKeepsAbsoluteAddresses)
{
	std::mt19937 rng(21);
	auto tp = std::make_unique<Table>();
	Table &t = *tp;
	std::vector<unsigned int> offs(300);
	for (unsigned int i = 0; i < offs.size(); i++)
		offs[i] = i * 13;
	std::shuffle(offs.begin(), offs.end(), rng);
	for (unsigned int off : offs)
		t.add(off, 4000 - off / 2, (int)off * 7);

	sort_extable(t.e, t.e + t.n);

	for (size_t i = 0; i < t.n; i++) {
		unsigned long insn = ex_to_insn(&t.e[i]);
		unsigned int off = (unsigned int)(insn - t.at(0));
		ASSERT_EQ(off, i * 13);
		EXPECT_EQ(ex_fixup_addr(&t.e[i]), t.at(4000 - off / 2));
		EXPECT_EQ(t.e[i].data, (int)off * 7);
	}

	for (unsigned int i = 0; i < offs.size(); i++) {
		const exception_table_entry *hit = search_extable(t.e, t.n, t.at(i * 13));
		ASSERT_EQ(hit, &t.e[i]);
		// Between two instructions: nothing.
		EXPECT_EQ(search_extable(t.e, t.n, t.at(i * 13 + 1)), nullptr);
	}
	EXPECT_EQ(search_extable(t.e, 0, t.at(0)), nullptr);
	sort_extable(t.e, t.e); // empty: nothing happens
}

TEST(Extable, TrimDropsInitEntriesAtBothEnds)
{
	struct module m = {};
	auto tp = std::make_unique<Table>();
	Table &t = *tp;
	// Init text [0, 100), init data [3000, 3100), init read-only [3500, 3600).
	for (unsigned int off : {3590u, 10u, 200u, 3050u, 50u, 3200u, 3550u})
		t.add(off, 0, 0);
	sort_extable(t.e, t.e + t.n);

	m.mem[MOD_INIT_TEXT] = {t.code, 100};
	m.mem[MOD_INIT_DATA] = {t.code + 3000, 100};
	m.mem[MOD_INIT_RODATA] = {t.code + 3500, 100};
	m.mem[MOD_TEXT] = {t.code + 100, 2900};
	m.extable = t.e;
	m.num_exentries = (unsigned int)t.n;

	trim_init_extable(&m);
	ASSERT_EQ(m.num_exentries, 3u);
	EXPECT_EQ(m.extable, &t.e[2]);
	EXPECT_EQ(ex_to_insn(&m.extable[0]), t.at(200));
	EXPECT_EQ(ex_to_insn(&m.extable[1]), t.at(3050)); // init, but inside: stays
	EXPECT_EQ(ex_to_insn(&m.extable[2]), t.at(3200));

	// Only init entries: nothing is left.
	auto allp = std::make_unique<Table>();
	Table &all = *allp;
	for (unsigned int off : {5u, 3001u, 3599u})
		all.add(off, 0, 0);
	m.mem[MOD_INIT_TEXT] = {all.code, 100};
	m.mem[MOD_INIT_DATA] = {all.code + 3000, 100};
	m.mem[MOD_INIT_RODATA] = {all.code + 3500, 100};
	m.extable = all.e;
	m.num_exentries = 3;
	trim_init_extable(&m);
	EXPECT_EQ(m.num_exentries, 0u);
}

} // namespace

} // namespace sort_test
