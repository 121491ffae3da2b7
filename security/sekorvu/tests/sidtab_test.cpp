/*
 * Checks the table that gives each context a number, its SID, and finds the context again from the
 * number. The tests before the last one fill a Table with contexts that differ by type, so the
 * type read back tells which context a SID led to. They cover growth, the fallback for unknown
 * SIDs, racing writers, freezing, the cache of texts and the statistics. The last test starts from
 * a loaded policy instead and lets policydb_load_isids fill a bare sidtab.
 */
#include <gtest/gtest.h>

#include <map>
#include <thread>

#include <host/log_capture.h>
#include <korvu/rcupdate.h>
#include <korvu/slab.h>
#include <korvu/string.h>

#include "../ss/sidtab.h"
#include "policy_image.h"

namespace {

using namespace te;

/* A table whose contexts differ by type; initial SIDs as asked. */
struct Table {
	struct sidtab s;
	HeapObjects heap;
	Table()
	{
		sekorvu_test_caches();
		sidtab_init(&s);
	}
	~Table() { sidtab_destroy(&s); }
	Table(const Table &) = delete;

	// Has no categories and no text, so it owns no memory: it can be returned by value and needs
	// no context_destroy.
	static struct context ctx(u32 type)
	{
		struct context c;
		context_init(&c);
		c.user = 1;
		c.role = 1;
		c.type = type;
		return c;
	}
	u32 add(u32 type)
	{
		struct context c = ctx(type);
		u32 sid = 0;
		EXPECT_EQ(sidtab_context_to_sid(&s, &c, &sid), 0);
		return sid;
	}
	void initial(u32 sid, u32 type)
	{
		struct context c = ctx(type);
		ASSERT_EQ(sidtab_set_initial(&s, sid, &c), 0);
	}
};

TEST(Sidtab, SidsCountFromTwentyEightAndTheTreeGrows)
{
	Table t;
	// Numbers 1 to 27 are kept for initial SIDs, so the first added context gets 28.
	EXPECT_EQ(t.add(1000), 28u);
	EXPECT_EQ(t.s.roots[1].ptr_inner, nullptr);
	// A leaf holds 39 entries, SIDs 28 to 66, so the tree still has a single leaf after this loop.
	for (u32 i = 1; i < 39; i++)
		EXPECT_EQ(t.add(1000 + i), 28 + i);
	EXPECT_EQ(t.s.roots[1].ptr_inner, nullptr);
	EXPECT_EQ(t.add(2000), 67u); /* the 40th: first entry of the second leaf */
	ASSERT_NE(t.s.roots[1].ptr_inner, nullptr);
	// The old leaf is hung under the new root, not copied, so pointers to its entries stay valid
	// as the tree grows.
	EXPECT_EQ(t.s.roots[1].ptr_inner->entries[0].ptr_leaf, t.s.roots[0].ptr_leaf);
	EXPECT_NE(t.s.roots[1].ptr_inner->entries[1].ptr_leaf, nullptr);
	EXPECT_EQ(t.s.count, 40u);

	/* Every SID gives back its context, every context its SID. */
	for (u32 i = 0; i < 39; i++) {
		struct context *c = sidtab_search(&t.s, 28 + i);
		ASSERT_NE(c, nullptr);
		EXPECT_EQ(c->type, 1000 + i);
		EXPECT_EQ(t.add(1000 + i), 28 + i);
	}
	EXPECT_EQ(sidtab_search(&t.s, 67)->type, 2000u);
	EXPECT_EQ(t.s.count, 40u);

	/* Far enough for a third height. */
	for (u32 i = 0; i < 20000; i++)
		t.add(10000 + i);
	// 20040 entries at 39 to a leaf make 514 leaves, more than one inner node holds.
	ASSERT_NE(t.s.roots[2].ptr_inner, nullptr);
	EXPECT_EQ(sidtab_search(&t.s, 28 + 40 + 19999)->type, 10000u + 19999);
}

TEST(Sidtab, UnknownSidsReadAsUnlabeled)
{
	Table t;
	EXPECT_EQ(sidtab_search_entry(&t.s, 0), nullptr); /* no unlabeled yet */
	EXPECT_EQ(sidtab_search_entry(&t.s, 3), nullptr);
	t.initial(SECINITSID_UNLABELED, 77);
	t.initial(SECINITSID_KERNEL, 78);
	u32 known = t.add(5);

	struct context text;
	context_init(&text);
	text.str = kstrdup("u:r:gone_t", GFP_KERNEL);
	text.len = strlen(text.str) + 1;
	u32 gone = 0;
	LogCapture log;
	ASSERT_EQ(sidtab_context_to_sid(&t.s, &text, &gone), 0);
	EXPECT_NE(log.text().find("SEKorvu:  Context u:r:gone_t is not valid (left unmapped).\n"), std::string::npos);

	struct sidtab_entry *unlabeled = &t.s.isids[SECINITSID_UNLABELED - 1].entry;
	const struct {
		const char *what;
		u32 sid;
		// The two differ only for an entry that holds mere text, which the normal search treats as
		// unlabeled. With known 28 and gone 29, known + 5 is 33 and lies above both.
		struct sidtab_entry *normal, *force;
	} cases[] = {
		{"SID 0", 0, unlabeled, unlabeled},
		{"an unset initial SID", 5, unlabeled, unlabeled},
		{"above the highest", known + 5, unlabeled, unlabeled},
		{"text-only", gone, unlabeled, sidtab_search_entry_force(&t.s, gone)},
		{"kernel", 1, &t.s.isids[0].entry, &t.s.isids[0].entry},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.what);
		EXPECT_EQ(sidtab_search_entry(&t.s, c.sid), c.normal);
		EXPECT_EQ(sidtab_search_entry_force(&t.s, c.sid), c.force);
	}
	EXPECT_STREQ(sidtab_search_entry_force(&t.s, gone)->context.str, "u:r:gone_t");
	EXPECT_EQ(sidtab_search(&t.s, known)->type, 5u);
	context_destroy(&text);
}

TEST(Sidtab, InitialSidsSharingAContext)
{
	Table t;
	t.initial(5, 9);
	t.initial(2, 9);
	t.initial(27, 10);
	struct context c = Table::ctx(9);
	EXPECT_EQ(context_to_sid(&t.s, &c, context_compute_hash(&c)), 5u); /* the one put in first */
	// Adding finds an initial SID before making a new one, so count stays 0.
	EXPECT_EQ(t.add(9), 5u);
	EXPECT_EQ(sidtab_search(&t.s, 2)->type, 9u);
	EXPECT_EQ(sidtab_search(&t.s, 5)->type, 9u);
	EXPECT_EQ(t.add(10), 27u);
	EXPECT_EQ(t.s.count, 0u);
	struct context x = Table::ctx(1);
	EXPECT_EQ(sidtab_set_initial(&t.s, 0, &x), -EINVAL);
	EXPECT_EQ(sidtab_set_initial(&t.s, 28, &x), -EINVAL);
}

/* Writers racing on the same contexts get one SID per context. */
TEST(Sidtab, ConcurrentAdditionsAgree)
{
	Table t;
	constexpr int threads = 4, contexts = 300;
	std::vector<std::vector<u32>> sids(threads, std::vector<u32>(contexts));
	std::vector<std::thread> workers;
	for (int w = 0; w < threads; w++)
		workers.emplace_back([&, w] {
			for (int i = 0; i < contexts; i++) {
				// 7 and 300 share no factor, so each worker visits all 300 contexts once, from its
				// own start: worker 1 begins at 13, then 20.
				int k = (i * 7 + w * 13) % contexts;
				struct context c = Table::ctx(100 + k);
				u32 sid = 0;
				// Each worker writes only its own row, so sids needs no lock; a failed call leaves
				// 0 there.
				if (sidtab_context_to_sid(&t.s, &c, &sid) == 0)
					sids[w][k] = sid;
			}
		});
	for (auto &th : workers)
		th.join();
	EXPECT_EQ(t.s.count, (u32)contexts);
	for (int k = 0; k < contexts; k++) {
		for (int w = 1; w < threads; w++)
			EXPECT_EQ(sids[w][k], sids[0][k]) << k;
		EXPECT_EQ(sidtab_search(&t.s, sids[0][k])->type, 100u + k);
	}
}

TEST(Sidtab, AFrozenTableAddsNothing)
{
	Table t;
	u32 old = t.add(1);
	unsigned long flags;
	sidtab_freeze_begin(&t.s, &flags);
	sidtab_freeze_end(&t.s, &flags);
	struct context c = Table::ctx(2);
	u32 sid = 99;
	// Freezing outlasts sidtab_freeze_end: a new context is refused, though one already in the
	// table is still found.
	EXPECT_EQ(sidtab_context_to_sid(&t.s, &c, &sid), -ESTALE);
	EXPECT_EQ(t.add(1), old);
	EXPECT_EQ(t.s.count, 1u);
}

TEST(Sidtab, TheTextCacheKeepsTheLastTwoHundredFiftySix)
{
	Table t;
	std::vector<u32> sids;
	// One text more than the 256 the cache keeps, so the last put has to evict.
	for (u32 i = 0; i < 257; i++) {
		sids.push_back(t.add(i + 1));
		std::string text = "u:r:t" + std::to_string(i);
		struct sidtab_entry *e = sidtab_search_entry(&t.s, sids.back());
		sidtab_sid2str_put(&t.s, e, text.c_str(), (u32)text.size() + 1);
		if (i == 100) {
			/* Handing out the first text makes it the most recent. */
			char *out = nullptr;
			u32 len = 0;
			ASSERT_EQ(sidtab_sid2str_get(&t.s, sidtab_search_entry(&t.s, sids[0]), &out, &len), 0);
			EXPECT_STREQ(out, "u:r:t0");
			EXPECT_EQ(len, 7u);
			kfree(out);
		}
	}
	u32 len = 0;
	char *out = nullptr;
	/* The 257th text pushed out the least recently used: the second. */
	EXPECT_EQ(sidtab_sid2str_get(&t.s, sidtab_search_entry(&t.s, sids[1]), &out, &len), -ENOENT);
	EXPECT_EQ(sidtab_sid2str_get(&t.s, sidtab_search_entry(&t.s, sids[0]), nullptr, &len), 0);
	EXPECT_EQ(len, 7u);
	ASSERT_EQ(sidtab_sid2str_get(&t.s, sidtab_search_entry(&t.s, sids[256]), &out, &len), 0);
	EXPECT_STREQ(out, "u:r:t256");
	kfree(out);
	EXPECT_EQ(t.s.cache_free_slots, 0u);
	// Waits for RCU callbacks still pending, so memory whose release was put off is freed before
	// the table goes.
	rcu_barrier();
}

TEST(Sidtab, HashStatistics)
{
	Table t;
	/* Contexts whose hashes land three in bucket 5 and one in bucket 9. */
	std::map<u32, int> want = {{5, 3}, {9, 1}};
	// Tries types in turn and adds just those that fall in a bucket still short, until both are
	// filled.
	for (u32 type = 1; !want.empty(); type++) {
		struct context c = Table::ctx(type);
		// Repeats the table's own bucket choice: the top 9 bits of a 32-bit product, 0 to 511. If
		// that changes, this has to follow.
		u32 bucket = (context_compute_hash(&c) * 0x61C88647u) >> 23;
		auto it = want.find(bucket);
		if (it == want.end())
			continue;
		t.add(type);
		if (--it->second == 0)
			want.erase(it);
	}
	char page[4096];
	int n = sidtab_hash_stats(&t.s, page);
	EXPECT_STREQ(page, "entries: 4\nbuckets used: 2/512\nlongest chain: 3\n");
	EXPECT_EQ(n, (int)strlen(page));
}

/* Initial SIDs from a loaded policy: "init" follows "kernel" unless the
 * policy has the capability to name it. */
TEST(Sidtab, InitialSidsFromThePolicy)
{
	const struct {
		const char *what;
		bool own_init;
		u32 extra_sid;
		int rc;
		u32 init_type; /* of SID 7; 0: unset */
		const char *message;
	} cases[] = {
		{"without the capability", false, 7, 0, 1, nullptr},
		{"with the capability", true, 7, 0, 2, nullptr},
		{"a SID with no name", false, 4, 0, 1, nullptr},
		{"a SID past the names", true, 40, 0, 0, nullptr},
		{"SID 0", false, 0, -EINVAL, 0, "SEKorvu:  SID 0 was assigned a context.\n"},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.what);
		Policy p = sample(33, false);
		// Without the capability SID 7 takes kernel's type 1, even though the extra context gives
		// it type 2; with the capability that 2 stands. With the capability but no context for 7,
		// it stays unset.
		p.policycaps = c.own_init ? Bits{8} : Bits{0};
		Ocon extra = p.ocons[1]; /* sid 2, an object context of type t2 */
		extra.a = c.extra_sid;
		p.ocons.push_back(extra);
		Image img = write(p);
		Loaded l(img);
		ASSERT_EQ(l.rc, 0) << l.log;
		HeapObjects heap;
		struct sidtab s;
		LogCapture log;
		EXPECT_EQ(policydb_load_isids(&l.db, &s), c.rc);
		if (c.message)
			EXPECT_NE(log.text().find(c.message), std::string::npos) << log.text();
		if (c.rc)
			continue;
		EXPECT_EQ(sidtab_search(&s, 1)->type, 1u);
		EXPECT_EQ(sidtab_search(&s, 2)->type, 2u);
		EXPECT_EQ(s.isids[SECINITSID_INIT - 1].set, c.init_type ? 1 : 0);
		if (c.init_type)
			EXPECT_EQ(s.isids[SECINITSID_INIT - 1].entry.context.type, c.init_type);
		EXPECT_EQ(s.isids[3].set, 0);
		sidtab_destroy(&s);
	}
}

} // namespace
