// The System V identifier allocator: indexes come from a cyclic window, a
// wrap of the window starts a new sequence number (so a reused index gets
// a new identifier), the sequence itself wraps below the largest positive
// identifier, a requested identifier is taken as asked, keys are unique,
// and the limits hold. A random walk against a model checks uniqueness,
// the window and the largest index after every step.
#include <gtest/gtest.h>

#include <korvu/ipc_namespace.h>
#include <korvu/radix-tree.h>
#include <korvu/slab.h>

#include "../util.h"

#include <map>
#include <random>
#include <set>
#include <vector>

namespace ipc_util_test {

namespace {

struct Ids {
	struct ipc_ids ids = {};
	std::vector<struct kern_ipc_perm *> objects;

	Ids()
	{
		/* The index allocator keeps its entries in radix-tree nodes. */
		if (!radix_tree_node_cachep)
			radix_tree_init();
		ipc_init_ids(&ids);
	}
	~Ids()
	{
		for (struct kern_ipc_perm *p : objects)
			delete p;
		idr_destroy(&ids.ipcs_idr);
		rhashtable_destroy(&ids.key_ht);
	}
	/* A new object's identifier, or the error. */
	int add(key_t key = IPC_PRIVATE, int limit = 1 << 30)
	{
		struct kern_ipc_perm *p = new kern_ipc_perm();
		int idx;

		p->key = key;
		idx = ipc_addid(&ids, p, limit);
		if (idx < 0) {
			delete p;
			return idx;
		}
		/* It comes back locked, in an RCU section. */
		spin_unlock(&p->lock);
		rcu_read_unlock();
		objects.push_back(p);
		return p->id;
	}
	struct kern_ipc_perm *find(int id)
	{
		for (struct kern_ipc_perm *p : objects) {
			if (p->id == id && !p->deleted)
				return p;
		}
		return nullptr;
	}
	void remove(int id)
	{
		struct kern_ipc_perm *p = find(id);

		ASSERT_NE(p, nullptr);
		ipc_rmid(&ids, p);
	}
};

constexpr int SEQ = 1 << IPCMNI_SHIFT;

TEST(IpcIds, TheFirstObjectsTakeIndexesInOrderInSequenceZero)
{
	Ids s;

	for (int i = 0; i < 64; i++)
		ASSERT_EQ(s.add(), i);
	EXPECT_EQ(s.ids.in_use, 64);
	EXPECT_EQ(ipc_get_maxidx(&s.ids), 63);
}

TEST(IpcIds, AReusedIndexComesOnlyAfterTheWindowWrapsWithANewSequence)
{
	Ids s;
	std::vector<int> first;

	for (int i = 0; i < 64; i++)
		first.push_back(s.add());
	for (int id : first)
		s.remove(id);
	EXPECT_EQ(ipc_get_maxidx(&s.ids), -1);
	/* The window is 64 wide: the cursor wraps at once, to index 0 of
	 * sequence 1. */
	EXPECT_EQ(s.add(), SEQ + 0);
	EXPECT_EQ(s.add(), SEQ + 1);
	/* The old identifiers are stale. */
	EXPECT_TRUE(IS_ERR(ipc_obtain_object_check(&s.ids, first[0])));
	EXPECT_FALSE(IS_ERR(ipc_obtain_object_idr(&s.ids, first[0])));
	EXPECT_FALSE(IS_ERR(ipc_obtain_object_check(&s.ids, SEQ + 0)));
	EXPECT_TRUE(IS_ERR(ipc_obtain_object_check(&s.ids, 5)));
}

TEST(IpcIds, ASmallSetCyclesWithinTheMinimumWindow)
{
	Ids s;
	int prev = -1;

	/* One object at a time: indexes climb to 63, then wrap. */
	for (int i = 0; i < 130; i++) {
		int id = s.add();

		ASSERT_GE(id, 0);
		EXPECT_EQ(id & (SEQ - 1), i % 64) << i;
		EXPECT_EQ(id >> IPCMNI_SHIFT, i / 64) << i;
		EXPECT_NE(id, prev);
		s.remove(id);
		prev = id;
	}
}

TEST(IpcIds, TheSequenceWrapsBeforeIdentifiersTurnNegative)
{
	Ids s;

	/* The largest sequence, 65535 with the default shift, is never
	 * used: the one after 65534 is 0. */
	s.ids.seq = (unsigned short)(ipcid_seq_max() - 2);
	s.ids.last_idx = 63;
	int id = s.add();
	EXPECT_EQ(id >> IPCMNI_SHIFT, ipcid_seq_max() - 1);
	EXPECT_GT(id, 0);
	s.remove(id);
	s.ids.last_idx = 63;
	id = s.add();
	EXPECT_EQ(id >> IPCMNI_SHIFT, 0);
	EXPECT_GE(id, 0);
}

TEST(IpcIds, ARequestedIdentifierIsTakenAsAsked)
{
	Ids s;

	ASSERT_EQ(s.add(), 0);
	s.ids.next_id = 3 * SEQ + 5;
	EXPECT_EQ(s.add(), 3 * SEQ + 5);
	EXPECT_EQ(s.ids.next_id, -1);
	/* The set's own sequence and cursor are left alone. */
	EXPECT_EQ(s.ids.seq, 0);
	EXPECT_EQ(s.add(), 1);
	/* Taken: the next free index above, with that sequence. */
	s.ids.next_id = 3 * SEQ + 5;
	EXPECT_EQ(s.add(), 3 * SEQ + 6);
	EXPECT_EQ(ipc_get_maxidx(&s.ids), 6);
}

TEST(IpcIds, KeysAreUniqueAndLimitsHold)
{
	Ids s;

	int a = s.add(0x1234);
	ASSERT_GE(a, 0);
	EXPECT_EQ(s.add(0x1234), -EEXIST);
	/* The refused object's index is free again, but the cursor has
	 * moved past it. */
	EXPECT_EQ(s.ids.in_use, 1);
	EXPECT_EQ(ipc_get_maxidx(&s.ids), 0);
	int b = s.add(0x1235);
	EXPECT_EQ(b, 2);
	EXPECT_EQ(s.add(IPC_PRIVATE, 2), -ENOSPC);
	/* A removed key may be used again. */
	s.remove(a);
	EXPECT_GE(s.add(0x1234), 0);
	/* A key made private leaves the table. */
	struct kern_ipc_perm *p = s.find(b);
	ASSERT_NE(p, nullptr);
	ipc_set_key_private(&s.ids, p);
	EXPECT_EQ(p->key, IPC_PRIVATE);
	EXPECT_GE(s.add(0x1235), 0);
}

TEST(IpcIds, RandomAddsAndRemovesKeepTheInvariants)
{
	Ids s;
	std::mt19937 rng(4701);
	std::map<int, int> live; /* index -> identifier */
	std::set<int> ever;
	int last_idx = -1;
	unsigned int seq = 0;

	for (int step = 0; step < 20000; step++) {
		if (live.empty() || (rng() % 3 && live.size() < 3000)) {
			int window = (int)live.size() * 3 / 2;

			if (window < ipc_min_cycle)
				window = ipc_min_cycle;
			if (window > ipc_mni)
				window = ipc_mni;
			int id = s.add();

			ASSERT_GE(id, 0) << step;
			int idx = id & (SEQ - 1);
			ASSERT_LT(idx, window) << step;
			ASSERT_EQ(live.count(idx), 0u) << step;
			/* A new sequence exactly when the cursor wrapped. */
			if (idx <= last_idx)
				seq = (seq + 1) % (unsigned int)ipcid_seq_max();
			ASSERT_EQ((unsigned int)(id >> IPCMNI_SHIFT), seq) << step;
			last_idx = idx;
			live[idx] = id;
			ever.insert(id);
		} else {
			auto it = live.begin();
			std::advance(it, rng() % live.size());
			s.remove(it->second);
			live.erase(it);
		}
		ASSERT_EQ(s.ids.in_use, (int)live.size());
		ASSERT_EQ(ipc_get_maxidx(&s.ids), live.empty() ? -1 : live.rbegin()->first) << step;
	}
	for (auto &[idx, id] : live)
		ASSERT_FALSE(IS_ERR(ipc_obtain_object_check(&s.ids, id)));
}

} // namespace

} // namespace ipc_util_test
