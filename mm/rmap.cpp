// Reverse mapping of anonymous memory, and the mapping counts of folios.
//
// Each region that received anonymous memory has an anon_vma; fork makes a
// child record per generation, so the records of one process family form
// a tree whose root's rwsem is the only lock ever taken (it guards every
// record's interval tree, num_children and num_active_vmas). A region
// reaches every record whose folios it may map through its anon_vma_chain
// list (newest first); each record finds its regions through the interval
// tree of those chain records.
//
// A folio's mapping word says where it belongs: an anonymous folio holds
// its anon_vma with tag 1, written in one store so that lock-free readers
// see pointer and tag together. The records come from a cache whose memory
// stays an anon_vma across an RCU grace period, so a reader that found one
// through a folio may still touch it after it was freed.
//
// Mapping counts are biased by -1 (a fresh page reads -1: unmapped). The
// caller of every add or remove holds the lock of the entries it changes.
#include <korvu/bug.h>
#include <korvu/init.h>
#include <korvu/memcontrol.h>
#include <korvu/mm.h>
#include <korvu/mmap_lock.h>
#include <korvu/mmzone.h>
#include <korvu/pgtable.h>
#include <korvu/rcupdate.h>
#include <korvu/rmap.h>
#include <korvu/slab.h>
#include <korvu/vmstat.h>
#include <trace/events/migrate.h>

#include "vma.h"

static struct kmem_cache *anon_vma_cachep;
static struct kmem_cache *anon_vma_chain_cachep;

/* ---- records ---- */

static struct anon_vma *anon_vma_alloc(void)
{
	struct anon_vma *anon_vma = (struct anon_vma *)kmem_cache_alloc(anon_vma_cachep, GFP_KERNEL);

	if (!anon_vma)
		return nullptr;
	atomic_set(&anon_vma->refcount, 1);
	anon_vma->num_children = 0;
	anon_vma->num_active_vmas = 0;
	anon_vma->parent = anon_vma;
	/* A fresh record is its own root until fork says otherwise. */
	anon_vma->root = anon_vma;
	return anon_vma;
}

static void anon_vma_free(struct anon_vma *anon_vma)
{
	VM_BUG_ON(atomic_read(&anon_vma->refcount));
	/*
	 * A reader that found this record through a folio without taking a
	 * reference may still hold the root for reading; the memory stays an
	 * anon_vma, but the lock must not be dropped under it. Taking and
	 * releasing the root waits it out.
	 */
	might_sleep();
	if (rwsem_is_locked(&anon_vma->root->rwsem)) {
		anon_vma_lock_write(anon_vma);
		anon_vma_unlock_write(anon_vma);
	}
	kmem_cache_free(anon_vma_cachep, anon_vma);
}

static struct anon_vma_chain *anon_vma_chain_alloc(gfp_t gfp)
{
	return (struct anon_vma_chain *)kmem_cache_alloc(anon_vma_chain_cachep, gfp);
}

static void anon_vma_chain_free(struct anon_vma_chain *avc) { kmem_cache_free(anon_vma_chain_cachep, avc); }

static void anon_vma_chain_link(struct vm_area_struct *vma, struct anon_vma_chain *avc, struct anon_vma *anon_vma)
{
	avc->vma = vma;
	avc->anon_vma = anon_vma;
	list_add(&avc->same_vma, &vma->anon_vma_chain);
	anon_vma_interval_tree_insert(avc, &anon_vma->rb_root);
}

/* Keeps one root locked across consecutive records of a region's list;
 * all of them should share it. */
static struct anon_vma *lock_anon_vma_root(struct anon_vma *root, struct anon_vma *anon_vma)
{
	struct anon_vma *new_root = anon_vma->root;

	if (new_root != root) {
		if (WARN_ON_ONCE(root))
			up_write(&root->rwsem);
		root = new_root;
		down_write(&root->rwsem);
	}
	return root;
}

static void unlock_anon_vma_root(struct anon_vma *root)
{
	if (root)
		up_write(&root->rwsem);
}

static void anon_vma_ctor(void *data)
{
	struct anon_vma *anon_vma = (struct anon_vma *)data;

	init_rwsem(&anon_vma->rwsem);
	atomic_set(&anon_vma->refcount, 0);
	anon_vma->rb_root = RB_ROOT_CACHED;
}

extern "C" {

void __init anon_vma_init(void)
{
	anon_vma_cachep = kmem_cache_create("anon_vma", sizeof(struct anon_vma), 0,
					    SLAB_TYPESAFE_BY_RCU | SLAB_PANIC | SLAB_ACCOUNT, anon_vma_ctor);
	anon_vma_chain_cachep = kmem_cache_create("anon_vma_chain", sizeof(struct anon_vma_chain), 8,
						  SLAB_PANIC | SLAB_ACCOUNT, nullptr);
}

int __anon_vma_prepare(struct vm_area_struct *vma)
{
	struct mm_struct *mm = vma->vm_mm;
	struct anon_vma *anon_vma, *allocated = nullptr;
	struct anon_vma_chain *avc;

	mmap_assert_locked(mm);
	might_sleep();
	avc = anon_vma_chain_alloc(GFP_KERNEL);
	if (!avc)
		return -ENOMEM;

	anon_vma = find_mergeable_anon_vma(vma);
	if (!anon_vma) {
		anon_vma = allocated = anon_vma_alloc();
		if (unlikely(!anon_vma)) {
			anon_vma_chain_free(avc);
			return -ENOMEM;
		}
		/* The root's link to itself. */
		anon_vma->num_children++;
	}

	anon_vma_lock_write(anon_vma);
	/* Other threads of the process may be preparing the same region. */
	spin_lock(&mm->page_table_lock);
	if (likely(!vma->anon_vma)) {
		vma->anon_vma = anon_vma;
		anon_vma_chain_link(vma, avc, anon_vma);
		anon_vma->num_active_vmas++;
		allocated = nullptr;
		avc = nullptr;
	}
	spin_unlock(&mm->page_table_lock);
	anon_vma_unlock_write(anon_vma);

	if (unlikely(allocated))
		put_anon_vma(allocated);
	if (unlikely(avc))
		anon_vma_chain_free(avc);
	return 0;
}

int anon_vma_clone(struct vm_area_struct *dst, struct vm_area_struct *src)
{
	struct anon_vma_chain *avc, *pavc;
	struct anon_vma *root = nullptr;

	/* Oldest record first, so that the reuse rule picks the oldest. */
	list_for_each_entry_reverse(pavc, &src->anon_vma_chain, same_vma) {
		struct anon_vma *anon_vma;

		avc = anon_vma_chain_alloc(GFP_NOWAIT | __GFP_NOWARN);
		if (unlikely(!avc)) {
			unlock_anon_vma_root(root);
			root = nullptr;
			avc = anon_vma_chain_alloc(GFP_KERNEL);
			if (!avc)
				goto enomem_failure;
		}
		anon_vma = pavc->anon_vma;
		root = lock_anon_vma_root(root, anon_vma);
		anon_vma_chain_link(dst, avc, anon_vma);

		/*
		 * A record that no region uses any more and that has at most
		 * one child can serve dst, so that a process forking over and
		 * over while its older generations exit keeps a shallow tree.
		 */
		if (!dst->anon_vma && src->anon_vma && anon_vma->num_children < 2 && anon_vma->num_active_vmas == 0)
			dst->anon_vma = anon_vma;
	}
	if (dst->anon_vma)
		dst->anon_vma->num_active_vmas++;
	unlock_anon_vma_root(root);
	return 0;

enomem_failure:
	/* dst's record may be src's (after a split): it must not lose the
	 * count taken for src. */
	dst->anon_vma = nullptr;
	unlink_anon_vmas(dst);
	return -ENOMEM;
}

int anon_vma_fork(struct vm_area_struct *vma, struct vm_area_struct *pvma)
{
	struct anon_vma_chain *avc;
	struct anon_vma *anon_vma;
	int error;

	if (!pvma->anon_vma)
		return 0;

	/* The copy still holds the parent's pointer. */
	vma->anon_vma = nullptr;
	error = anon_vma_clone(vma, pvma);
	if (error)
		return error;
	if (vma->anon_vma)
		return 0;

	anon_vma = anon_vma_alloc();
	if (!anon_vma)
		goto out_error;
	anon_vma->num_active_vmas++;
	avc = anon_vma_chain_alloc(GFP_KERNEL);
	if (!avc)
		goto out_error_free_anon_vma;

	anon_vma->root = pvma->anon_vma->root;
	anon_vma->parent = pvma->anon_vma;
	/* A child keeps its root alive; the root's lock serves both. */
	get_anon_vma(anon_vma->root);
	vma->anon_vma = anon_vma;
	anon_vma_lock_write(anon_vma);
	anon_vma_chain_link(vma, avc, anon_vma);
	anon_vma->parent->num_children++;
	anon_vma_unlock_write(anon_vma);
	return 0;

out_error_free_anon_vma:
	put_anon_vma(anon_vma);
out_error:
	unlink_anon_vmas(vma);
	return -ENOMEM;
}

void unlink_anon_vmas(struct vm_area_struct *vma)
{
	struct anon_vma_chain *avc, *next;
	struct anon_vma *root = nullptr;

	list_for_each_entry_safe(avc, next, &vma->anon_vma_chain, same_vma) {
		struct anon_vma *anon_vma = avc->anon_vma;

		root = lock_anon_vma_root(root, anon_vma);
		anon_vma_interval_tree_remove(avc, &anon_vma->rb_root);

		/* An emptied record is released below, outside the lock. */
		if (RB_EMPTY_ROOT(&anon_vma->rb_root.rb_root)) {
			anon_vma->parent->num_children--;
			continue;
		}
		list_del(&avc->same_vma);
		anon_vma_chain_free(avc);
	}
	if (vma->anon_vma) {
		vma->anon_vma->num_active_vmas--;
		/* The region may live on; its next fault prepares a record. */
		vma->anon_vma = nullptr;
	}
	unlock_anon_vma_root(root);

	/* Freeing a record may take its root's lock. */
	list_for_each_entry_safe(avc, next, &vma->anon_vma_chain, same_vma) {
		struct anon_vma *anon_vma = avc->anon_vma;

		VM_WARN_ON(anon_vma->num_children);
		VM_WARN_ON(anon_vma->num_active_vmas);
		put_anon_vma(anon_vma);
		list_del(&avc->same_vma);
		anon_vma_chain_free(avc);
	}
}

void __put_anon_vma(struct anon_vma *anon_vma)
{
	struct anon_vma *root = anon_vma->root;

	anon_vma_free(anon_vma);
	if (root != anon_vma && atomic_dec_and_test(&root->refcount))
		anon_vma_free(root);
}

/* The record of a mapped anonymous folio, with a reference, or NULL. The
 * folio may be unmapped and its record freed at any moment: the reference
 * is taken only on a live count, and the mapping is checked again after. */
struct anon_vma *folio_get_anon_vma(struct folio *folio)
{
	struct anon_vma *anon_vma = nullptr;
	unsigned long anon_mapping;

	rcu_read_lock();
	anon_mapping = (unsigned long)READ_ONCE(folio->mapping);
	if ((anon_mapping & PAGE_MAPPING_FLAGS) != PAGE_MAPPING_ANON)
		goto out;
	if (!folio_mapped(folio))
		goto out;

	anon_vma = (struct anon_vma *)(anon_mapping - PAGE_MAPPING_ANON);
	if (!atomic_inc_not_zero(&anon_vma->refcount)) {
		anon_vma = nullptr;
		goto out;
	}
	/* Unmapped meanwhile: the record may since be another one. The type-
	 * safe cache makes the increment harmless either way. */
	if (!folio_mapped(folio)) {
		rcu_read_unlock();
		put_anon_vma(anon_vma);
		return nullptr;
	}
out:
	rcu_read_unlock();
	return anon_vma;
}

struct anon_vma *folio_lock_anon_vma_read(struct folio *folio, struct rmap_walk_control *rwc)
{
	struct anon_vma *anon_vma, *root_anon_vma;
	unsigned long anon_mapping;

retry:
	rcu_read_lock();
	anon_mapping = (unsigned long)READ_ONCE(folio->mapping);
	if ((anon_mapping & PAGE_MAPPING_FLAGS) != PAGE_MAPPING_ANON || !folio_mapped(folio)) {
		rcu_read_unlock();
		return nullptr;
	}

	anon_vma = (struct anon_vma *)(anon_mapping - PAGE_MAPPING_ANON);
	root_anon_vma = READ_ONCE(anon_vma->root);
	if (down_read_trylock(&root_anon_vma->rwsem)) {
		/* Moved to another record meanwhile: look again. */
		if (unlikely((unsigned long)READ_ONCE(folio->mapping) != anon_mapping)) {
			up_read(&root_anon_vma->rwsem);
			rcu_read_unlock();
			goto retry;
		}
		/* Once it is unmapped the record may be freed meanwhile. */
		if (!folio_mapped(folio)) {
			up_read(&root_anon_vma->rwsem);
			rcu_read_unlock();
			return nullptr;
		}
		rcu_read_unlock();
		return anon_vma;
	}

	if (rwc && rwc->try_lock) {
		rcu_read_unlock();
		rwc->contended = true;
		return nullptr;
	}

	/* Sleeping for the lock needs a reference to keep the record. */
	if (!atomic_inc_not_zero(&anon_vma->refcount)) {
		rcu_read_unlock();
		return nullptr;
	}
	if (!folio_mapped(folio)) {
		rcu_read_unlock();
		put_anon_vma(anon_vma);
		return nullptr;
	}
	rcu_read_unlock();
	anon_vma_lock_read(anon_vma);

	if (unlikely((unsigned long)READ_ONCE(folio->mapping) != anon_mapping)) {
		anon_vma_unlock_read(anon_vma);
		put_anon_vma(anon_vma);
		goto retry;
	}
	/* This reference may be the last: then drop it with the lock released,
	 * as freeing takes the root's lock. */
	if (atomic_dec_and_test(&anon_vma->refcount)) {
		anon_vma_unlock_read(anon_vma);
		__put_anon_vma(anon_vma);
		return nullptr;
	}
	return anon_vma;
}

} // extern "C"

/* ---- mapping counts ---- */

/* Statistics of the pages that became (or stopped being) mapped, at the
 * node and at the folio's memory group. */
extern "C" void __folio_mod_stat(struct folio *folio, int nr, int nr_pmdmapped)
{
	bool anon = folio_test_anon(folio);

	if (nr)
		__lruvec_stat_mod_folio(folio, anon ? NR_ANON_MAPPED : NR_FILE_MAPPED, nr);
	if (nr_pmdmapped) {
		enum node_stat_item item;

		if (anon) {
			__lruvec_stat_mod_folio(folio, NR_ANON_THPS, nr_pmdmapped);
		} else {
			/* Memory groups keep no count of file pages mapped huge:
			 * the node's alone. */
			item = folio_test_swapbacked(folio) ? NR_SHMEM_PMDMAPPED : NR_FILE_PMDMAPPED;
			__mod_node_page_state(folio_pgdat(folio), item, nr_pmdmapped);
		}
	}
}

/* The pages newly mapped by nr_pages PTEs from page on: how many the
 * statistics count. */
static int __folio_add_rmap_ptes(struct folio *folio, struct page *page, int nr_pages)
{
	atomic_t *mapped = &folio->_nr_pages_mapped;
	int first = 0, nr = 0;

	if (!folio_test_large(folio))
		return atomic_inc_and_test(page_mapcount_atomic(page)) ? 1 : 0;

	for (int i = 0; i < nr_pages; i++)
		first += atomic_inc_and_test(page_mapcount_atomic(page + i));
	if (first) {
		int n = atomic_add_return(first, mapped);

		/* Pages already counted through a PMD mapping stay counted. */
		if (n < ENTIRELY_MAPPED)
			nr = first;
	}
	atomic_add(nr_pages, &folio->_large_mapcount);
	return nr;
}

/* A PMD mapping of the whole folio: *nr_pmdmapped gets the pages that
 * became PMD-mapped, the result the pages that became mapped at all. */
static int __folio_add_rmap_pmd(struct folio *folio, int *nr_pmdmapped)
{
	atomic_t *mapped = &folio->_nr_pages_mapped;
	int nr = 0;

	*nr_pmdmapped = 0;
	if (atomic_inc_and_test(&folio->_entire_mapcount)) {
		int n = atomic_add_return(ENTIRELY_MAPPED, mapped);

		/* Above twice the mark a racing PMD add got ahead: it counts. */
		if (n < 2 * ENTIRELY_MAPPED) {
			*nr_pmdmapped = (int)folio_nr_pages(folio);
			nr = *nr_pmdmapped - (n & FOLIO_PAGES_MAPPED);
			if (nr < 0)
				nr = 0;
		}
	}
	atomic_inc(&folio->_large_mapcount);
	return nr;
}

static bool folio_mlock_eligible(struct vm_area_struct *vma)
{
	return (vma->vm_flags & (VM_LOCKED | VM_IO | VM_DONTEXPAND | VM_PFNMAP | VM_MIXEDMAP)) == VM_LOCKED;
}

static void folio_add_rmap_mlock(struct folio *folio, struct vm_area_struct *vma)
{
	/* A large folio is mlocked by reclaim's reference check instead. */
	if (!folio_test_large(folio) && folio_mlock_eligible(vma))
		mlock_folio(folio);
}

/* The hugetlb flags live in the private word of the head page; bit 0: the
 * folio took a reservation that freeing it gives back. */
#define HPG_restore_reserve 0
static void folio_clear_hugetlb_restore_reserve(struct folio *folio) { clear_bit(HPG_restore_reserve, &folio->private_); }

static void __folio_set_anon(struct folio *folio, struct vm_area_struct *vma, unsigned long address, bool exclusive)
{
	struct anon_vma *anon_vma = vma->anon_vma;

	BUG_ON(!anon_vma);
	/* A folio that may be shared with other processes of the tree goes
	 * to the oldest record that may map it. */
	if (!exclusive)
		anon_vma = anon_vma->root;
	WRITE_ONCE(folio->mapping, (struct address_space *)((unsigned long)anon_vma + PAGE_MAPPING_ANON));
	folio->index = linear_page_index(vma, address);
}

extern "C" {

void folio_add_new_anon_rmap(struct folio *folio, struct vm_area_struct *vma, unsigned long address, rmap_t flags)
{
	const bool exclusive = flags & RMAP_EXCLUSIVE;
	int nr = 1, nr_pmdmapped = 0;

	VM_BUG_ON(address < vma->vm_start || address + folio_size(folio) > vma->vm_end);
	if (!folio_test_swapbacked(folio) && !(vma->vm_flags & VM_DROPPABLE))
		__folio_set_swapbacked(folio);
	__folio_set_anon(folio, vma, address, exclusive);

	if (likely(!folio_test_large(folio))) {
		atomic_set(&folio->_mapcount, 0);
		if (exclusive)
			SetPageAnonExclusive(&folio->page);
	} else if (folio_order(folio) < PMD_ORDER) {
		nr = (int)folio_nr_pages(folio);
		for (int i = 0; i < nr; i++) {
			struct page *page = folio_page(folio, i);

			atomic_set(page_mapcount_atomic(page), 0);
			if (exclusive)
				SetPageAnonExclusive(page);
		}
		atomic_set(&folio->_large_mapcount, nr - 1);
		atomic_set(&folio->_nr_pages_mapped, nr);
	} else {
		nr = nr_pmdmapped = (int)folio_nr_pages(folio);
		atomic_set(&folio->_entire_mapcount, 0);
		atomic_set(&folio->_large_mapcount, 0);
		atomic_set(&folio->_nr_pages_mapped, ENTIRELY_MAPPED);
		if (exclusive)
			SetPageAnonExclusive(&folio->page);
	}
	__folio_mod_stat(folio, nr, nr_pmdmapped);
}

void folio_add_anon_rmap_ptes(struct folio *folio, struct page *page, int nr_pages, struct vm_area_struct *vma,
			      unsigned long address, rmap_t flags)
{
	int nr = __folio_add_rmap_ptes(folio, page, nr_pages);

	__folio_mod_stat(folio, nr, 0);
	if (flags & RMAP_EXCLUSIVE)
		for (int i = 0; i < nr_pages; i++)
			SetPageAnonExclusive(page + i);
	folio_add_rmap_mlock(folio, vma);
}

void folio_add_anon_rmap_pmd(struct folio *folio, struct page *page, struct vm_area_struct *vma,
			     unsigned long address, rmap_t flags)
{
	int nr_pmdmapped, nr = __folio_add_rmap_pmd(folio, &nr_pmdmapped);

	__folio_mod_stat(folio, nr, nr_pmdmapped);
	if (flags & RMAP_EXCLUSIVE)
		SetPageAnonExclusive(page);
	folio_add_rmap_mlock(folio, vma);
}

void folio_add_file_rmap_ptes(struct folio *folio, struct page *page, int nr_pages, struct vm_area_struct *vma)
{
	__folio_mod_stat(folio, __folio_add_rmap_ptes(folio, page, nr_pages), 0);
	folio_add_rmap_mlock(folio, vma);
}

void folio_add_file_rmap_pmd(struct folio *folio, struct page *page, struct vm_area_struct *vma)
{
	int nr_pmdmapped, nr = __folio_add_rmap_pmd(folio, &nr_pmdmapped);

	__folio_mod_stat(folio, nr, nr_pmdmapped);
	folio_add_rmap_mlock(folio, vma);
}

} // extern "C"

/* What a removal leaves: statistics, the deferred split of an anonymous
 * large folio that is now only partly mapped, and munlock. */
static void folio_remove_rmap_finish(struct folio *folio, struct vm_area_struct *vma, int nr, int nr_pmdmapped,
				     bool partially_mapped)
{
	if (partially_mapped && folio_test_anon(folio) && !folio_test_partially_mapped(folio))
		deferred_split_folio(folio, true);
	__folio_mod_stat(folio, -nr, -nr_pmdmapped);
	if (vma->vm_flags & VM_LOCKED)
		munlock_folio(folio);
}

extern "C" {

void folio_remove_rmap_ptes(struct folio *folio, struct page *page, int nr_pages, struct vm_area_struct *vma)
{
	atomic_t *mapped = &folio->_nr_pages_mapped;
	int last = 0, nr = 0;
	bool partially_mapped = false;

	if (!folio_test_large(folio)) {
		nr = atomic_dec_return(page_mapcount_atomic(page)) < 0 ? 1 : 0;
		folio_remove_rmap_finish(folio, vma, nr, 0, false);
		return;
	}

	atomic_sub(nr_pages, &folio->_large_mapcount);
	for (int i = 0; i < nr_pages; i++)
		last += (atomic_dec_return(page_mapcount_atomic(page + i)) < 0);
	if (last) {
		int n = atomic_sub_return(last, mapped);

		if (n < ENTIRELY_MAPPED)
			nr = last;
	}
	partially_mapped = nr && atomic_read(mapped);
	folio_remove_rmap_finish(folio, vma, nr, 0, partially_mapped);
}

void folio_remove_rmap_pmd(struct folio *folio, struct page *page, struct vm_area_struct *vma)
{
	atomic_t *mapped = &folio->_nr_pages_mapped;
	int nr = 0, nr_pmdmapped = 0;

	atomic_dec(&folio->_large_mapcount);
	if (atomic_dec_return(&folio->_entire_mapcount) < 0) {
		int n = atomic_sub_return(ENTIRELY_MAPPED, mapped);

		/* At or above the mark a racing PMD add keeps it mapped. */
		if (n < ENTIRELY_MAPPED) {
			nr_pmdmapped = (int)folio_nr_pages(folio);
			nr = nr_pmdmapped - (n & FOLIO_PAGES_MAPPED);
			if (nr < 0)
				nr = 0;
		}
	}
	folio_remove_rmap_finish(folio, vma, nr, nr_pmdmapped, nr && nr < nr_pmdmapped);
}

void hugetlb_add_new_anon_rmap(struct folio *folio, struct vm_area_struct *vma, unsigned long address)
{
	BUG_ON(address < vma->vm_start || address >= vma->vm_end);
	atomic_set(&folio->_entire_mapcount, 0);
	atomic_set(&folio->_large_mapcount, 0);
	folio_clear_hugetlb_restore_reserve(folio);
	__folio_set_anon(folio, vma, address, true);
	SetPageAnonExclusive(&folio->page);
}

void hugetlb_add_anon_rmap(struct folio *folio, struct vm_area_struct *vma, unsigned long address, rmap_t flags)
{
	atomic_inc(&folio->_entire_mapcount);
	atomic_inc(&folio->_large_mapcount);
	if (flags & RMAP_EXCLUSIVE)
		SetPageAnonExclusive(&folio->page);
}

/* The folio became exclusive to vma: later walks look only there. Caller
 * holds the folio lock. */
void folio_move_anon_rmap(struct folio *folio, struct vm_area_struct *vma)
{
	void *anon_vma = vma->anon_vma;

	VM_BUG_ON(!anon_vma);
	WRITE_ONCE(folio->mapping, (struct address_space *)((unsigned long)anon_vma + PAGE_MAPPING_ANON));
}

} // extern "C"
