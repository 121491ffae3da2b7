// Reverse mapping: how anonymous records and their chains link regions
// across split, fork and exit, and how folios' mapping counts and the
// mapped-page statistics move as mappings come and go.
#include <gtest/gtest.h>

#include <vector>

#include <korvu/vmstat.h>

#include "user_mm.h"

namespace rmap_test {

namespace {

class Rmap : public UserMm {
protected:
	void TearDown() override
	{
		/* Children first: their records hold references on the root. */
		for (auto it = copies_.rbegin(); it != copies_.rend(); ++it) {
			unlink_anon_vmas(*it);
			vm_area_free(*it);
		}
		UserMm::TearDown();
	}

	/* A process's copy of parent made by fork (or a region split off). */
	struct vm_area_struct *fork_of(struct vm_area_struct *parent)
	{
		struct vm_area_struct *child = vm_area_dup(parent);

		EXPECT_NE(child, nullptr);
		EXPECT_EQ(anon_vma_fork(child, parent), 0);
		copies_.push_back(child);
		return child;
	}
	void exit_of(struct vm_area_struct *vma)
	{
		unlink_anon_vmas(vma);
		std::erase(copies_, vma);
		vm_area_free(vma);
	}

	static std::vector<struct anon_vma *> chain(struct vm_area_struct *vma)
	{
		std::vector<struct anon_vma *> v;
		struct anon_vma_chain *avc;

		list_for_each_entry(avc, &vma->anon_vma_chain, same_vma)
			v.push_back(avc->anon_vma);
		return v;
	}
	/* The regions an anonymous record reaches through its tree. */
	static std::vector<struct vm_area_struct *> reached(struct anon_vma *av)
	{
		std::vector<struct vm_area_struct *> v;
		struct anon_vma_chain *avc;

		anon_vma_interval_tree_foreach(avc, &av->rb_root, 0, ULONG_MAX)
			v.push_back(avc->vma);
		return v;
	}

	std::vector<struct vm_area_struct *> copies_;
};

using Vmas = std::vector<struct vm_area_struct *>;
using Records = std::vector<struct anon_vma *>;

TEST_F(Rmap, PrepareMakesARootOfItsOwn)
{
	ASSERT_EQ(anon_vma_prepare(vma_), 0);
	struct anon_vma *av = vma_->anon_vma;

	ASSERT_NE(av, nullptr);
	EXPECT_EQ(av->root, av);
	EXPECT_EQ(av->parent, av);
	EXPECT_EQ(atomic_read(&av->refcount), 1);
	/* The self-link of a root, and this region. */
	EXPECT_EQ(av->num_children, 1u);
	EXPECT_EQ(av->num_active_vmas, 1u);
	EXPECT_EQ(chain(vma_), Records{av});
	EXPECT_EQ(reached(av), Vmas{vma_});
	/* Already prepared: nothing changes. */
	ASSERT_EQ(anon_vma_prepare(vma_), 0);
	EXPECT_EQ(vma_->anon_vma, av);
	EXPECT_EQ(chain(vma_).size(), 1u);
}

TEST_F(Rmap, CloneLinksACopyAndUnlinkUndoesIt)
{
	ASSERT_EQ(anon_vma_prepare(vma_), 0);
	struct anon_vma *av = vma_->anon_vma;
	struct vm_area_struct *copy = vm_area_dup(vma_);

	/* A split half keeps the record and links to it. */
	ASSERT_EQ(anon_vma_clone(copy, vma_), 0);
	copies_.push_back(copy);
	EXPECT_EQ(copy->anon_vma, av);
	EXPECT_EQ(av->num_active_vmas, 2u);
	EXPECT_EQ(chain(copy), Records{av});
	EXPECT_EQ(reached(av).size(), 2u);

	exit_of(copy);
	EXPECT_EQ(av->num_active_vmas, 1u);
	EXPECT_EQ(reached(av), Vmas{vma_});
	EXPECT_EQ(atomic_read(&av->refcount), 1);
}

TEST_F(Rmap, ForkMakesAChildRecordUnderTheRoot)
{
	ASSERT_EQ(anon_vma_prepare(vma_), 0);
	struct anon_vma *root = vma_->anon_vma;
	struct vm_area_struct *child = fork_of(vma_);
	struct anon_vma *av = child->anon_vma;

	ASSERT_NE(av, root);
	EXPECT_EQ(av->root, root);
	EXPECT_EQ(av->parent, root);
	EXPECT_EQ(av->num_active_vmas, 1u);
	EXPECT_EQ(av->num_children, 0u);
	EXPECT_EQ(root->num_children, 2u);
	/* The child holds one reference on the root. */
	EXPECT_EQ(atomic_read(&root->refcount), 2);
	/* Newest first: the child's own record, then the parent's. */
	EXPECT_EQ(chain(child), (Records{av, root}));
	EXPECT_EQ(reached(root).size(), 2u);
	EXPECT_EQ(reached(av), Vmas{child});

	/* The child exits: its record goes, the root is as before. */
	exit_of(child);
	EXPECT_EQ(root->num_children, 1u);
	EXPECT_EQ(atomic_read(&root->refcount), 1);
	EXPECT_EQ(reached(root), Vmas{vma_});
}

TEST_F(Rmap, ForkWithoutRecordLinksNothing)
{
	struct vm_area_struct *child = fork_of(vma_);

	EXPECT_EQ(child->anon_vma, nullptr);
	EXPECT_TRUE(list_empty(&child->anon_vma_chain));
}

TEST_F(Rmap, RepeatedForksReuseAnIdleGeneration)
{
	ASSERT_EQ(anon_vma_prepare(vma_), 0);
	struct vm_area_struct *c = fork_of(vma_);
	struct anon_vma *mid = c->anon_vma;
	struct vm_area_struct *d = fork_of(c);

	/* c exits; its record still holds d's folios but no region uses it,
	 * and it has one child: d's next fork takes it instead of growing. */
	exit_of(c);
	EXPECT_EQ(mid->num_active_vmas, 0u);
	EXPECT_EQ(mid->num_children, 1u);
	struct vm_area_struct *e = fork_of(d);
	EXPECT_EQ(e->anon_vma, mid);
	EXPECT_EQ(mid->num_active_vmas, 1u);
	EXPECT_EQ(chain(e).size(), 3u);
}

/* ---- mapping counts ---- */

class MapCounts : public Rmap {
protected:
	static long stat(enum node_stat_item item)
	{
		refresh_cpu_vm_stats(false);
		return (long)node_page_state(NODE_DATA(0), item);
	}
	struct folio *new_folio(unsigned int order)
	{
		struct folio *f = folio_alloc(GFP_KERNEL, order);

		EXPECT_NE(f, nullptr);
		folios_.push_back(f);
		return f;
	}
	void TearDown() override
	{
		for (struct folio *f : folios_)
			folio_put(f);
		Rmap::TearDown();
	}
	std::vector<struct folio *> folios_;
};

TEST_F(MapCounts, SmallFolioCountsEachMapping)
{
	ASSERT_EQ(anon_vma_prepare(vma_), 0);
	struct folio *f = new_folio(0);
	long anon = stat(NR_ANON_MAPPED);

	EXPECT_FALSE(folio_mapped(f));
	folio_add_new_anon_rmap(f, vma_, BASE + 3 * K, RMAP_EXCLUSIVE);
	EXPECT_EQ(folio_mapcount(f), 1);
	EXPECT_TRUE(folio_test_anon(f));
	EXPECT_TRUE(folio_test_swapbacked(f));
	EXPECT_TRUE(PageAnonExclusive(&f->page));
	EXPECT_EQ(folio_anon_vma(f), vma_->anon_vma);
	EXPECT_EQ(f->index, vma_->vm_pgoff + 3);
	EXPECT_EQ(stat(NR_ANON_MAPPED), anon + 1);

	/* A second mapping (as after fork) is not a newly mapped page. */
	folio_add_anon_rmap_pte(f, &f->page, vma_, BASE + 3 * K, RMAP_NONE);
	EXPECT_EQ(folio_mapcount(f), 2);
	EXPECT_EQ(stat(NR_ANON_MAPPED), anon + 1);
	folio_remove_rmap_pte(f, &f->page, vma_);
	EXPECT_EQ(folio_mapcount(f), 1);
	EXPECT_EQ(stat(NR_ANON_MAPPED), anon + 1);
	folio_remove_rmap_pte(f, &f->page, vma_);
	EXPECT_FALSE(folio_mapped(f));
	EXPECT_EQ(stat(NR_ANON_MAPPED), anon);
	/* The record pointer stays until the folio is freed. */
	EXPECT_EQ(folio_anon_vma(f), vma_->anon_vma);
}

TEST_F(MapCounts, SharedNewFolioPointsAtTheRoot)
{
	ASSERT_EQ(anon_vma_prepare(vma_), 0);
	struct vm_area_struct *child = fork_of(vma_);
	struct folio *shared = new_folio(0), *own = new_folio(0);

	folio_add_new_anon_rmap(shared, child, BASE, RMAP_NONE);
	folio_add_new_anon_rmap(own, child, BASE + K, RMAP_EXCLUSIVE);
	EXPECT_EQ(folio_anon_vma(shared), vma_->anon_vma);
	EXPECT_FALSE(PageAnonExclusive(&shared->page));
	EXPECT_EQ(folio_anon_vma(own), child->anon_vma);
	/* Write faults move an exclusive folio to the region's own record. */
	folio_move_anon_rmap(shared, child);
	EXPECT_EQ(folio_anon_vma(shared), child->anon_vma);
	folio_remove_rmap_pte(shared, &shared->page, child);
	folio_remove_rmap_pte(own, &own->page, child);
}

TEST_F(MapCounts, DroppableFolioIsNotSwapBacked)
{
	ASSERT_EQ(anon_vma_prepare(vma_), 0);
	struct folio *f = new_folio(0);

	vm_flags_set(vma_, VM_DROPPABLE);
	folio_add_new_anon_rmap(f, vma_, BASE, RMAP_EXCLUSIVE);
	EXPECT_FALSE(folio_test_swapbacked(f));
	folio_remove_rmap_pte(f, &f->page, vma_);
}

TEST_F(MapCounts, LargeFolioCountsPagesAndWholeMappings)
{
	ASSERT_EQ(anon_vma_prepare(vma_), 0);
	struct folio *f = new_folio(2);
	long anon = stat(NR_ANON_MAPPED), thps = stat(NR_ANON_THPS);

	/* A new folio is mapped whole; once unmapped it stays anonymous. */
	folio_add_new_anon_rmap(f, vma_, BASE, RMAP_NONE);
	EXPECT_EQ(folio_mapcount(f), 4);
	EXPECT_EQ(stat(NR_ANON_MAPPED), anon + 4);
	folio_remove_rmap_ptes(f, &f->page, 4, vma_);
	EXPECT_FALSE(folio_mapped(f));
	EXPECT_EQ(stat(NR_ANON_MAPPED), anon);

	/* Two of four pages mapped by PTEs. */
	folio_add_anon_rmap_ptes(f, folio_page(f, 1), 2, vma_, BASE + K, RMAP_EXCLUSIVE);
	EXPECT_EQ(folio_mapcount(f), 2);
	EXPECT_EQ(atomic_read(&f->_nr_pages_mapped), 2);
	EXPECT_TRUE(PageAnonExclusive(folio_page(f, 1)) && PageAnonExclusive(folio_page(f, 2)));
	EXPECT_FALSE(PageAnonExclusive(folio_page(f, 0)));
	EXPECT_EQ(stat(NR_ANON_MAPPED), anon + 2);

	/* A whole mapping on top counts only the two pages not yet mapped,
	 * and all four as mapped whole. */
	folio_add_anon_rmap_pmd(f, &f->page, vma_, BASE, RMAP_NONE);
	EXPECT_EQ(folio_mapcount(f), 3);
	EXPECT_EQ(atomic_read(&f->_nr_pages_mapped), ENTIRELY_MAPPED + 2);
	EXPECT_EQ(stat(NR_ANON_MAPPED), anon + 4);
	EXPECT_EQ(stat(NR_ANON_THPS), thps + 4);

	/* Another PTE of a page the whole mapping covers changes no total. */
	folio_add_anon_rmap_ptes(f, folio_page(f, 0), 1, vma_, BASE, RMAP_NONE);
	EXPECT_EQ(stat(NR_ANON_MAPPED), anon + 4);
	EXPECT_EQ(atomic_read(&f->_nr_pages_mapped), ENTIRELY_MAPPED + 3);

	/* Dropping the whole mapping leaves the three PTE-mapped pages. */
	folio_remove_rmap_pmd(f, &f->page, vma_);
	EXPECT_EQ(stat(NR_ANON_THPS), thps);
	EXPECT_EQ(stat(NR_ANON_MAPPED), anon + 3);
	EXPECT_EQ(atomic_read(&f->_nr_pages_mapped), 3);

	folio_remove_rmap_ptes(f, folio_page(f, 0), 3, vma_);
	EXPECT_FALSE(folio_mapped(f));
	EXPECT_EQ(atomic_read(&f->_nr_pages_mapped), 0);
	EXPECT_EQ(stat(NR_ANON_MAPPED), anon);
}

} // namespace

} // namespace rmap_test
