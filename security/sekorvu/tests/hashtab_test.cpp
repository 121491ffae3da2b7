/*
 * Checks the chained hash table through its string-keyed symbol table wrapper: sizing, sorted
 * chains, duplicate refusal, visiting and copying. The tests own the names and data they insert
 * and tell entries apart by the address of their datum. A table with one chain makes the order of
 * entries predictable, while random names are compared with a std::map.
 */
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>

#include "../ss/symtab.h"
#include "sekorvu_test.h"

namespace {

// The destructor releases the table and its nodes; names and data stay with the test, which often
// keeps them on the stack.
struct Symtab {
	struct symtab s {};
	explicit Symtab(u32 hint)
	{
		sekorvu_test_caches();
		EXPECT_EQ(symtab_init(&s, hint), 0);
	}
	~Symtab() { hashtab_destroy(&s.table); }
	Symtab(const Symtab &) = delete;
};

TEST(Hashtab, SizeHintsRoundUpToPowersOfTwo)
{
	const struct {
		// A size of 0 means no chains are allocated. The last hint rounds up to 2^32, which does
		// not fit in 32 bits and wraps to 0, so it ends as such a table too.
		u32 hint, size;
	} cases[] = {{0, 0}, {1, 1}, {2, 2}, {5, 8}, {8, 8}, {9, 16}, {1000, 1024}, {(1u << 31) + 1, 0}};
	sekorvu_test_caches();
	for (auto c : cases) {
		struct hashtab h;
		ASSERT_EQ(hashtab_init(&h, c.hint), 0);
		EXPECT_EQ(h.size, c.size) << c.hint;
		EXPECT_EQ(h.nel, 0u);
		EXPECT_EQ(h.htable == nullptr, c.size == 0) << c.hint;
		hashtab_destroy(&h);
		EXPECT_EQ(h.htable, nullptr);
	}
}

TEST(Hashtab, TableWithoutChainsRefusesInsertionAndFindsNothing)
{
	Symtab t(0);
	char name[] = "a";
	int datum;
	EXPECT_EQ(symtab_insert(&t.s, name, &datum), -EINVAL);
	EXPECT_EQ(symtab_search(&t.s, "a"), nullptr);
	EXPECT_EQ(t.s.table.nel, 0u);
}

TEST(Hashtab, ChainsStaySortedAndRefuseDuplicates)
{
	Symtab t(1); /* one chain: every name shares it */
	char b[] = "b", a[] = "a", c[] = "c", a2[] = "a";
	int db, da, dc;
	ASSERT_EQ(symtab_insert(&t.s, b, &db), 0);
	// Inserted out of order, b before a, so the order read below comes from sorting and not from
	// insertion.
	ASSERT_EQ(symtab_insert(&t.s, a, &da), 0);
	ASSERT_EQ(symtab_insert(&t.s, c, &dc), 0);
	EXPECT_EQ(symtab_insert(&t.s, a2, &da), -EEXIST);
	EXPECT_EQ(t.s.table.nel, 3u);
	std::string order;
	for (struct hashtab_node *n = t.s.table.htable[0]; n; n = n->next)
		order += static_cast<char *>(n->key);
	EXPECT_EQ(order, "abc");
	EXPECT_EQ(symtab_search(&t.s, "b"), &db);
	EXPECT_EQ(symtab_search(&t.s, "bb"), nullptr);
}

TEST(Hashtab, SymbolHashIsTheTimesThirtyThreeXorHash)
{
	EXPECT_EQ(symhash(""), 5381u);
	// Worked through: 5381 * 33 = 177573, and XOR with 97, the code of 'a', gives 177604.
	EXPECT_EQ(symhash("a"), (5381u * 33) ^ 'a');
	EXPECT_EQ(symhash("ab"), (((5381u * 33) ^ 'a') * 33) ^ 'b');
}

/* Random names against a map: every inserted name is found with its datum,
 * every other one is not, and a map visits each entry once. */
TEST(Hashtab, RandomNamesAgreeWithAModel)
{
	std::mt19937 rng(99);
	Symtab t(64);
	std::map<std::string, int> model;
	// Each name has its own heap string, so its characters keep their address when the vector
	// grows. Moving a short std::string would move them.
	std::vector<std::unique_ptr<std::string>> keys;
	static int datums[500];
	for (int i = 0; i < 500; i++) {
		auto key = std::make_unique<std::string>("n" + std::to_string(rng() % 700));
		int rc = symtab_insert(&t.s, key->data(), &datums[i]);
		// With 500 draws from 700 names, repeats are expected. The first insertion keeps its
		// datum, so the model is not updated for a refused one.
		if (model.count(*key)) {
			EXPECT_EQ(rc, -EEXIST);
			continue;
		}
		ASSERT_EQ(rc, 0);
		model[*key] = i;
		keys.push_back(std::move(key));
	}
	EXPECT_EQ(t.s.table.nel, model.size());
	for (int i = 0; i < 700; i++) {
		std::string k = "n" + std::to_string(i);
		void *d = symtab_search(&t.s, k.c_str());
		if (model.count(k))
			EXPECT_EQ(d, &datums[model[k]]) << k;
		else
			EXPECT_EQ(d, nullptr) << k;
	}
	std::map<std::string, int> seen;
	ASSERT_EQ(hashtab_map(&t.s.table,
			      [](void *k, void *, void *arg) {
				      (*static_cast<std::map<std::string, int> *>(arg))[static_cast<char *>(k)]++;
				      // Zero tells the map to go on to the next entry.
				      return 0;
			      },
			      &seen),
		  0);
	EXPECT_EQ(seen.size(), model.size());
	for (auto &[k, n] : seen)
		EXPECT_EQ(n, 1) << k;
}

TEST(Hashtab, MapStopsAtTheFirstNonZeroResult)
{
	// With one sorted chain the visiting order is a, b, c, which makes the text gathered before
	// the stop exact.
	Symtab t(1);
	char a[] = "a", b[] = "b", c[] = "c";
	int d;
	ASSERT_EQ(symtab_insert(&t.s, a, &d), 0);
	ASSERT_EQ(symtab_insert(&t.s, b, &d), 0);
	ASSERT_EQ(symtab_insert(&t.s, c, &d), 0);
	std::string visited;
	auto stop_at_b = [](void *k, void *, void *arg) {
		*static_cast<std::string *>(arg) += static_cast<char *>(k);
		return strcmp(static_cast<char *>(k), "b") == 0 ? 42 : 0;
	};
	EXPECT_EQ(hashtab_map(&t.s.table, stop_at_b, &visited), 42);
	EXPECT_EQ(visited, "ab");
}

struct DupState {
	int copies = 0;
	// The default of -1 never equals the copy count, which starts at 0, so no copy fails.
	int fail_at = -1;
	int destroyed = 0;
};

TEST(Hashtab, DuplicateKeepsOrderAndUndoesAFailedCopy)
{
	Symtab t(4);
	static char names[8][4];
	int d[8];
	for (int i = 0; i < 8; i++) {
		snprintf(names[i], sizeof(names[i]), "k%d", i);
		ASSERT_EQ(symtab_insert(&t.s, names[i], &d[i]), 0);
	}
	auto copy = [](struct hashtab_node *n, const struct hashtab_node *o, void *arg) {
		auto *st = static_cast<DupState *>(arg);
		if (st->copies == st->fail_at)
			return -EINVAL;
		st->copies++;
		// Key and datum are shared with the original, so the destroy callback has nothing to free
		// and only counts.
		n->key = o->key;
		n->datum = o->datum;
		return 0;
	};
	auto destroy = [](void *, void *, void *arg) {
		static_cast<DupState *>(arg)->destroyed++;
		return 0;
	};

	DupState ok;
	struct hashtab copy_tab;
	ASSERT_EQ(hashtab_duplicate(&copy_tab, &t.s.table, copy, destroy, &ok), 0);
	EXPECT_EQ(copy_tab.size, t.s.table.size);
	EXPECT_EQ(copy_tab.nel, 8u);
	for (u32 i = 0; i < copy_tab.size; i++) {
		struct hashtab_node *a = t.s.table.htable[i], *b = copy_tab.htable[i];
		for (; a && b; a = a->next, b = b->next)
			EXPECT_EQ(a->key, b->key);
		// Both pointers are null only if the chains have the same length.
		EXPECT_EQ(a, b); /* both chains ended together */
	}
	hashtab_destroy(&copy_tab);

	DupState failing;
	// Five copies succeed and the sixth call fails. Just those five are destroyed, the callback's
	// -EINVAL reaches the caller as -ENOMEM, and the target is left empty, so it needs no
	// hashtab_destroy.
	failing.fail_at = 5;
	EXPECT_EQ(hashtab_duplicate(&copy_tab, &t.s.table, copy, destroy, &failing), -ENOMEM);
	EXPECT_EQ(failing.destroyed, 5);
	EXPECT_EQ(copy_tab.htable, nullptr);
	EXPECT_EQ(copy_tab.nel, 0u);
}

} // namespace
