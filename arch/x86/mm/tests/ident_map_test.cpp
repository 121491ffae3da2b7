// Host tests of the identity-map builder: which leaves a range gets, at
// which offset, and that every table it took is given back.
#include <gtest/gtest.h>

#include <set>

#include <arch/init.h>
#include <arch/pgtable.h>
#include <korvu/errno.h>
#include <korvu/gfp.h>
#include <korvu/mm.h>

namespace ident_map_test {

const unsigned long GiB = 1UL << 30, MiB = 1UL << 20;
const unsigned long LEAF = _PAGE_PRESENT | _PAGE_RW | _PAGE_PSE;

/* Hands out zeroed pages, optionally failing after a number of them, and
 * checks that what comes back was handed out. */
struct Tables {
	std::set<void *> live;
	int fail_after = -1;

	static void *alloc(void *ctx)
	{
		Tables *t = (Tables *)ctx;

		if (t->fail_after == 0)
			return nullptr;
		if (t->fail_after > 0)
			t->fail_after--;
		void *p = (void *)get_zeroed_page(GFP_KERNEL);
		if (p)
			t->live.insert(p);
		return p;
	}
	static void release(void *page, void *ctx)
	{
		Tables *t = (Tables *)ctx;

		EXPECT_EQ(t->live.erase(page), 1u) << page;
		free_page((unsigned long)page);
	}
	struct x86_mapping_info info(unsigned long offset, bool gbpages)
	{
		struct x86_mapping_info i = {alloc, release, this, LEAF, offset, gbpages, 0};
		return i;
	}
};

unsigned long *table_of(unsigned long entry) { return (unsigned long *)__va(entry & PTE_PFN_MASK); }

/* The leaves below one root entry, as (virtual offset within the entry,
 * physical address, size). */
struct Leaf {
	unsigned long phys, size;
};

std::vector<Leaf> leaves_under(unsigned long root_entry)
{
	std::vector<Leaf> out;
	unsigned long *pud = table_of(root_entry);

	for (int i = 0; i < 512; i++) {
		if (!(pud[i] & _PAGE_PRESENT))
			continue;
		if (pud[i] & _PAGE_PSE) {
			out.push_back({pud[i] & PTE_PFN_MASK, GiB});
			continue;
		}
		unsigned long *pmd = table_of(pud[i]);
		for (int j = 0; j < 512; j++)
			if (pmd[j] & _PAGE_PRESENT)
				out.push_back({pmd[j] & PTE_PFN_MASK, 2 * MiB});
	}
	return out;
}

TEST(IdentMap, LeavesFollowTheRangesAlignment)
{
	const struct {
		unsigned long start, end;
		bool gbpages;
		size_t gib_leaves, mib_leaves;
	} cases[] = {
		{0, 3 * GiB, true, 3, 0},
		{512 * MiB, 3 * GiB, true, 2, 256},
		{0, 2 * GiB, false, 0, 1024},
		/* Never more than asked: a partial GiB gets 2 MiB leaves. */
		{0, GiB + 2 * MiB, true, 1, 1},
		/* A start inside a 2 MiB block maps the whole block. */
		{MiB, 3 * MiB, true, 0, 2},
	};

	for (const auto &c : cases) {
		Tables t;
		pgd_t *root = (pgd_t *)Tables::alloc(&t);
		struct x86_mapping_info info = t.info(0, c.gbpages);

		ASSERT_EQ(kernel_ident_mapping_init(&info, root, c.start, c.end), 0);
		unsigned long root0 = ((unsigned long *)root)[0];
		EXPECT_TRUE(root0 & _PAGE_NOPTISHADOW);
		EXPECT_EQ(info.kernpg_flag, _KERNPG_TABLE & __default_kernel_pte_mask);

		size_t gib = 0, mib = 0;
		unsigned long covered_from = ~0UL, covered_to = 0;
		for (const Leaf &l : leaves_under(root0)) {
			(l.size == GiB ? gib : mib)++;
			if (l.phys < covered_from)
				covered_from = l.phys;
			if (l.phys + l.size > covered_to)
				covered_to = l.phys + l.size;
		}
		EXPECT_EQ(gib, c.gib_leaves) << std::hex << c.start << "-" << c.end;
		EXPECT_EQ(mib, c.mib_leaves) << std::hex << c.start << "-" << c.end;
		EXPECT_EQ(covered_from, c.start & ~(2 * MiB - 1));
		EXPECT_GE(covered_to, c.end);

		kernel_ident_mapping_free(&info, root);
		EXPECT_TRUE(t.live.empty());
	}
}

TEST(IdentMap, AnOffsetMovesTheVirtualSideOnly)
{
	Tables t;
	pgd_t *root = (pgd_t *)Tables::alloc(&t);
	const unsigned long offset = 0xffff888000000000UL;
	struct x86_mapping_info info = t.info(offset, true);

	ASSERT_EQ(kernel_ident_mapping_init(&info, root, GiB, 2 * GiB), 0);
	unsigned long *r = (unsigned long *)root;
	const unsigned long slot = (offset + GiB) >> 39 & 511;
	for (int i = 0; i < 512; i++)
		EXPECT_EQ(r[i] != 0, (unsigned long)i == slot) << i;
	unsigned long *pud = table_of(r[slot]);
	EXPECT_EQ(pud[((offset + GiB) >> 30) & 511], GiB | LEAF);
	kernel_ident_mapping_free(&info, root);
	EXPECT_TRUE(t.live.empty());
}

TEST(IdentMap, ExistingEntriesAreKept)
{
	Tables t;
	pgd_t *root = (pgd_t *)Tables::alloc(&t);
	struct x86_mapping_info info = t.info(0, true);

	ASSERT_EQ(kernel_ident_mapping_init(&info, root, 4 * MiB, 8 * MiB), 0);
	size_t before = t.live.size();
	/* The second request shares the tables and adds the other blocks. */
	ASSERT_EQ(kernel_ident_mapping_init(&info, root, 0, GiB), 0);
	EXPECT_EQ(t.live.size(), before);
	EXPECT_EQ(leaves_under(((unsigned long *)root)[0]).size(), 512u);
	kernel_ident_mapping_free(&info, root);
	EXPECT_TRUE(t.live.empty());
}

TEST(IdentMap, AllocationFailureLeavesFreeableTables)
{
	for (int fail_after : {0, 1}) {
		Tables t;
		pgd_t *root = (pgd_t *)Tables::alloc(&t);
		struct x86_mapping_info info = t.info(0, false);

		t.fail_after = fail_after;
		EXPECT_EQ(kernel_ident_mapping_init(&info, root, 0, 4 * GiB), -ENOMEM);
		kernel_ident_mapping_free(&info, root);
		EXPECT_TRUE(t.live.empty()) << fail_after;
	}
}

} // namespace ident_map_test
