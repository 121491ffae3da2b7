// The LRU lists' front end: per-CPU folio batches, the list moves applied
// from them, access marking, reclaim-cost bookkeeping and the release of
// folios whose last reference goes.
//
// Hot paths (faults, page-cache insertion, folio_mark_accessed, write-back
// completion, advice) never take an lruvec lock themselves: they drop the
// folio, with an extra reference, into one of six small batches of their
// CPU, and a batch is applied under one lock hold when it fills up (31
// folios), when the folio is large, when batching is switched off, or when
// it is drained.
//
// Locking: the batches before lock_irq are guarded by the local lock
// (pre-emption off); lru_move_tail by lock_irq (interrupts off), because
// write-back completion fills it from interrupt context. Applying a batch
// takes the lruvec lock with interrupts saved, after the local lock. The
// test-and-clear of the LRU flag at apply time is the synchronisation with
// isolation: whoever clears it first owns the folio's list position.
#include <korvu/buffer_head.h>
#include <korvu/bug.h>
#include <korvu/cpu.h>
#include <korvu/cpumask.h>
#include <korvu/huge_mm.h>
#include <korvu/hugetlb.h>
#include <korvu/local_lock.h>
#include <korvu/memcontrol.h>
#include <korvu/mm.h>
#include <korvu/mm_inline.h>
#include <korvu/mutex.h>
#include <korvu/pagemap.h>
#include <korvu/rcupdate.h>
#include <korvu/rcutree.h>
#include <korvu/smp.h>
#include <korvu/swap.h>
#include <korvu/tlb.h>
#include <korvu/vmstat.h>
#include <korvu/workqueue.h>
#include <trace/events/pagemap.h>

namespace {

struct lru_fbatches {
	/* Guards the batches up to lock_irq. */
	local_lock_t lock;
	struct folio_batch lru_add;
	struct folio_batch lru_deactivate_file;
	struct folio_batch lru_deactivate;
	struct folio_batch lru_lazyfree;
	struct folio_batch lru_activate;
	/* Guards lru_move_tail, filled from interrupt context. */
	local_lock_t lock_irq;
	struct folio_batch lru_move_tail;
};

} // namespace

static DEFINE_PER_CPU(struct lru_fbatches, cpu_fbatches);
static DEFINE_PER_CPU(struct work_struct, lru_add_drain_work);

extern "C" {

/* While non-zero every folio added to a batch is applied at once. */
atomic_t lru_disable_count;
int page_cluster;
const int page_cluster_max = 31;

} // extern "C"

/* ---- applying batches ---- */

/* Clears the LRU state a folio must not carry into the allocator. An
 * inconsistent folio (active and unevictable) keeps both for the bad-page
 * report. */
static void lru_flags_clear_for_free(struct folio *folio)
{
	folio_clear_lru(folio);
	if (folio_test_active(folio) && folio_test_unevictable(folio))
		return;
	folio_clear_active(folio);
	folio_clear_unevictable(folio);
}

static void lru_add(struct lruvec *lruvec, struct folio *folio)
{
	bool was_unevictable = folio_test_clear_unevictable(folio);
	long nr_pages = folio_nr_pages(folio);
	struct address_space *mapping;
	bool evictable;

	rcu_read_lock();
	mapping = folio_test_anon(folio) ? nullptr : READ_ONCE(folio->mapping);
	evictable = !(mapping && mapping_unevictable(mapping)) && !folio_test_mlocked(folio);
	rcu_read_unlock();

	if (evictable) {
		if (was_unevictable)
			__count_vm_events(UNEVICTABLE_PGRESCUED, nr_pages);
	} else {
		folio_clear_active(folio);
		folio_set_unevictable(folio);
		/* The LRU link holds the lock count while unevictable. */
		folio->mlock_count = 0;
		if (!was_unevictable)
			__count_vm_events(UNEVICTABLE_PGCULLED, nr_pages);
	}
	lruvec_add_folio(lruvec, folio);
	trace_mm_lru_insertion(folio);
}

static void lru_move_tail(struct lruvec *lruvec, struct folio *folio)
{
	if (folio_test_unevictable(folio))
		return;
	lruvec_del_folio(lruvec, folio);
	folio_clear_active(folio);
	lruvec_add_folio_tail(lruvec, folio);
	__count_vm_events(PGROTATED, folio_nr_pages(folio));
}

static void lru_activate(struct lruvec *lruvec, struct folio *folio)
{
	long nr_pages = folio_nr_pages(folio);

	if (folio_test_active(folio) || folio_test_unevictable(folio))
		return;
	lruvec_del_folio(lruvec, folio);
	folio_set_active(folio);
	lruvec_add_folio(lruvec, folio);
	trace_mm_lru_activate(folio);
	__count_vm_events(PGACTIVATE, nr_pages);
	__count_memcg_events(lruvec_memcg(lruvec), PGACTIVATE, nr_pages);
}

static void lru_deactivate_file(struct lruvec *lruvec, struct folio *folio)
{
	bool active = folio_test_active(folio) || lru_gen_enabled();
	long nr_pages = folio_nr_pages(folio);

	if (folio_test_unevictable(folio) || folio_mapped(folio))
		return;
	lruvec_del_folio(lruvec, folio);
	folio_clear_active(folio);
	folio_clear_referenced(folio);
	if (folio_test_writeback(folio) || folio_test_dirty(folio)) {
		/* Reclaim finds it at the tail once its write-back ends. */
		lruvec_add_folio(lruvec, folio);
		folio_set_reclaim(folio);
	} else {
		lruvec_add_folio_tail(lruvec, folio);
		__count_vm_events(PGROTATED, nr_pages);
	}
	if (active) {
		__count_vm_events(PGDEACTIVATE, nr_pages);
		__count_memcg_events(lruvec_memcg(lruvec), PGDEACTIVATE, nr_pages);
	}
}

static void lru_deactivate(struct lruvec *lruvec, struct folio *folio)
{
	long nr_pages = folio_nr_pages(folio);

	if (folio_test_unevictable(folio) || !(folio_test_active(folio) || lru_gen_enabled()))
		return;
	lruvec_del_folio(lruvec, folio);
	folio_clear_active(folio);
	folio_clear_referenced(folio);
	lruvec_add_folio(lruvec, folio);
	__count_vm_events(PGDEACTIVATE, nr_pages);
	__count_memcg_events(lruvec_memcg(lruvec), PGDEACTIVATE, nr_pages);
}

static void lru_lazyfree(struct lruvec *lruvec, struct folio *folio)
{
	long nr_pages = folio_nr_pages(folio);

	if (!folio_test_anon(folio) || !folio_test_swapbacked(folio) || folio_test_swapcache(folio) ||
	    folio_test_unevictable(folio))
		return;
	lruvec_del_folio(lruvec, folio);
	folio_clear_active(folio);
	folio_clear_referenced(folio);
	/* Now a clean file folio to reclaim: freed without being written. */
	folio_clear_swapbacked(folio);
	lruvec_add_folio(lruvec, folio);
	__count_vm_events(PGLAZYFREE, nr_pages);
	__count_memcg_events(lruvec_memcg(lruvec), PGLAZYFREE, nr_pages);
}

extern "C" {

void folio_batch_move_lru(struct folio_batch *fbatch, move_fn_t move_fn)
{
	struct lruvec *lruvec = nullptr;
	unsigned long flags = 0;

	for (unsigned int i = 0; i < folio_batch_count(fbatch); i++) {
		struct folio *folio = fbatch->folios[i];

		/* Isolated meanwhile: only the batch's reference is dropped. */
		if (move_fn != lru_add && !folio_test_clear_lru(folio))
			continue;
		lruvec = folio_lruvec_relock_irqsave(folio, lruvec, &flags);
		move_fn(lruvec, folio);
		folio_set_lru(folio);
	}
	if (lruvec)
		unlock_page_lruvec_irqrestore(lruvec, flags);
	folios_put_refs(fbatch, nullptr);
}

void __folio_batch_add_and_move(struct folio_batch *fbatch, struct folio *folio, move_fn_t move_fn,
				bool disable_irq)
{
	unsigned long flags = 0;

	folio_get(folio);
	if (disable_irq)
		local_lock_irqsave(&cpu_fbatches.lock_irq, flags);
	else
		local_lock(&cpu_fbatches.lock);
	/* fbatch names the batch of the CPU the lock pinned the task to. */
	if (!folio_batch_add(fbatch, folio) || folio_test_large(folio) || atomic_read(&lru_disable_count))
		folio_batch_move_lru(fbatch, move_fn);
	if (disable_irq)
		local_unlock_irqrestore(&cpu_fbatches.lock_irq, flags);
	else
		local_unlock(&cpu_fbatches.lock);
}

} // extern "C"

#define folio_batch_add_and_move(folio, op, on_irq) \
	__folio_batch_add_and_move(&this_cpu_ptr(&cpu_fbatches)->op, folio, op, on_irq)

extern "C" {

void folio_add_lru(struct folio *folio)
{
	VM_BUG_ON_FOLIO(folio_test_active(folio) && folio_test_unevictable(folio), folio);
	VM_BUG_ON_FOLIO(folio_test_lru(folio), folio);

	/* A folio faulted in lands in the youngest generation. */
	if (lru_gen_enabled() && !folio_test_unevictable(folio) && lru_gen_in_fault() &&
	    !(current->flags & PF_MEMALLOC))
		folio_set_active(folio);
	folio_batch_add_and_move(folio, lru_add, false);
}

/* A folio of a locked region goes straight to the unevictable list. */
void folio_add_lru_vma(struct folio *folio, struct vm_area_struct *vma)
{
	VM_BUG_ON_FOLIO(folio_test_lru(folio), folio);

	if (unlikely((vma->vm_flags & (VM_LOCKED | VM_SPECIAL)) == VM_LOCKED))
		mlock_new_folio(folio);
	else
		folio_add_lru(folio);
}

void folio_activate(struct folio *folio)
{
	if (folio_test_active(folio) || folio_test_unevictable(folio) || !folio_test_lru(folio))
		return;
	folio_batch_add_and_move(folio, lru_activate, false);
}

void deactivate_file_folio(struct folio *folio)
{
	if (folio_test_unevictable(folio) || !folio_test_lru(folio))
		return;
	folio_batch_add_and_move(folio, lru_deactivate_file, false);
}

void folio_deactivate(struct folio *folio)
{
	if (folio_test_unevictable(folio) || !folio_test_lru(folio) ||
	    !(folio_test_active(folio) || lru_gen_enabled()))
		return;
	folio_batch_add_and_move(folio, lru_deactivate, false);
}

void folio_mark_lazyfree(struct folio *folio)
{
	if (!folio_test_anon(folio) || !folio_test_swapbacked(folio) || !folio_test_lru(folio) ||
	    folio_test_swapcache(folio) || folio_test_unevictable(folio))
		return;
	folio_batch_add_and_move(folio, lru_lazyfree, false);
}

/* Write-back completion of a folio reclaim marked: it goes to the tail, to
 * be freed next. */
void folio_rotate_reclaimable(struct folio *folio)
{
	if (folio_test_locked(folio) || folio_test_dirty(folio) || folio_test_unevictable(folio) ||
	    !folio_test_lru(folio))
		return;
	folio_batch_add_and_move(folio, lru_move_tail, true);
}

} // extern "C"

/* ---- access marking ---- */

/* Under generations: the first access sets referenced, the second the
 * working-set mark, later ones count up to 3 in the flag word. */
static void lru_gen_inc_refs(struct folio *folio)
{
	unsigned long new_flags, old_flags = READ_ONCE(folio->flags);

	if (folio_test_unevictable(folio))
		return;
	if (!folio_test_referenced(folio)) {
		folio_set_referenced(folio);
		return;
	}
	if (!folio_test_workingset(folio)) {
		folio_set_workingset(folio);
		return;
	}
	do {
		if ((old_flags & LRU_REFS_MASK) == LRU_REFS_MASK)
			break;
		new_flags = old_flags + (1UL << LRU_REFS_PGOFF);
	} while (!try_cmpxchg(&folio->flags, &old_flags, new_flags));
}

/* A folio not yet on its list is looked for in this CPU's add batch, where
 * marking it active makes the add put it on the active list. */
static void __lru_cache_activate_folio(struct folio *folio)
{
	struct folio_batch *fbatch;

	local_lock(&cpu_fbatches.lock);
	fbatch = &this_cpu_ptr(&cpu_fbatches)->lru_add;
	for (int i = (int)folio_batch_count(fbatch) - 1; i >= 0; i--) {
		if (fbatch->folios[i] == folio) {
			folio_set_active(folio);
			break;
		}
	}
	local_unlock(&cpu_fbatches.lock);
}

extern "C" {

void folio_mark_accessed(struct folio *folio)
{
	if (lru_gen_enabled()) {
		lru_gen_inc_refs(folio);
		return;
	}

	if (!folio_test_referenced(folio)) {
		folio_set_referenced(folio);
	} else if (folio_test_unevictable(folio)) {
		/* Unevictable folios are never activated. */
	} else if (!folio_test_active(folio)) {
		if (folio_test_lru(folio))
			folio_activate(folio);
		else
			__lru_cache_activate_folio(folio);
		folio_clear_referenced(folio);
		workingset_activation(folio);
	}
	if (folio_test_idle(folio))
		folio_clear_idle(folio);
}

/* ---- reclaim cost ---- */

void lru_note_cost(struct lruvec *lruvec, bool file, unsigned int nr_io, unsigned int nr_rotated)
{
	unsigned long cost = (unsigned long)nr_io * SWAP_CLUSTER_MAX + nr_rotated;

	/* Up to the root; without memory groups the node's lruvec is it. */
	do {
		unsigned long lrusize;

		spin_lock_irq(&lruvec->lru_lock);
		if (file)
			lruvec->file_cost += cost;
		else
			lruvec->anon_cost += cost;
		lrusize = lruvec_page_state(lruvec, NR_INACTIVE_ANON) + lruvec_page_state(lruvec, NR_ACTIVE_ANON) +
			  lruvec_page_state(lruvec, NR_INACTIVE_FILE) + lruvec_page_state(lruvec, NR_ACTIVE_FILE);
		/* Decay, so that the balance follows recent behaviour. */
		if (lruvec->file_cost + lruvec->anon_cost > lrusize / 4) {
			lruvec->file_cost /= 2;
			lruvec->anon_cost /= 2;
		}
		spin_unlock_irq(&lruvec->lru_lock);
	} while (false);
}

void lru_note_cost_refault(struct folio *folio)
{
	lru_note_cost(folio_lruvec(folio), folio_is_file_lru(folio), (unsigned int)folio_nr_pages(folio), 0);
}

/* ---- draining ---- */

/* Caller holds this CPU's batch lock, or the CPU is dead. */
void lru_add_drain_cpu(int cpu)
{
	struct lru_fbatches *fbatches = per_cpu_ptr(&cpu_fbatches, cpu);
	struct folio_batch *fbatch = &fbatches->lru_add;

	if (folio_batch_count(fbatch))
		folio_batch_move_lru(fbatch, lru_add);

	fbatch = &fbatches->lru_move_tail;
	/* A racing interrupt may have drained it already: harmless. */
	if (folio_batch_count(fbatch)) {
		unsigned long flags;

		local_lock_irqsave(&cpu_fbatches.lock_irq, flags);
		folio_batch_move_lru(fbatch, lru_move_tail);
		local_unlock_irqrestore(&cpu_fbatches.lock_irq, flags);
	}

	fbatch = &fbatches->lru_deactivate_file;
	if (folio_batch_count(fbatch))
		folio_batch_move_lru(fbatch, lru_deactivate_file);
	fbatch = &fbatches->lru_deactivate;
	if (folio_batch_count(fbatch))
		folio_batch_move_lru(fbatch, lru_deactivate);
	fbatch = &fbatches->lru_lazyfree;
	if (folio_batch_count(fbatch))
		folio_batch_move_lru(fbatch, lru_lazyfree);
	fbatch = &fbatches->lru_activate;
	if (folio_batch_count(fbatch))
		folio_batch_move_lru(fbatch, lru_activate);
}

void lru_add_drain(void)
{
	local_lock(&cpu_fbatches.lock);
	lru_add_drain_cpu((int)smp_processor_id());
	local_unlock(&cpu_fbatches.lock);
	mlock_drain_local();
}

/* Pre-emption stays off so that the zone's per-CPU free pages drained are
 * this CPU's. */
void lru_add_drain_cpu_zone(struct zone *zone)
{
	local_lock(&cpu_fbatches.lock);
	lru_add_drain_cpu((int)smp_processor_id());
	drain_local_pages(zone);
	local_unlock(&cpu_fbatches.lock);
	mlock_drain_local();
}

} // extern "C"

static void lru_add_drain_per_cpu(struct work_struct *dummy)
{
	local_lock(&cpu_fbatches.lock);
	lru_add_drain_cpu((int)smp_processor_id());
	local_unlock(&cpu_fbatches.lock);
	/* Buffers kept for lookup pin their folios off the lists. */
	invalidate_bh_lrus_cpu();
	mlock_drain_local();
}

static bool cpu_needs_drain(unsigned int cpu)
{
	struct lru_fbatches *fbatches = per_cpu_ptr(&cpu_fbatches, cpu);

	return folio_batch_count(&fbatches->lru_add) || folio_batch_count(&fbatches->lru_move_tail) ||
	       folio_batch_count(&fbatches->lru_deactivate_file) || folio_batch_count(&fbatches->lru_deactivate) ||
	       folio_batch_count(&fbatches->lru_lazyfree) || folio_batch_count(&fbatches->lru_activate) ||
	       need_mlock_drain((int)cpu) || has_bh_in_lru((int)cpu, nullptr);
}

extern "C" {

void __lru_add_drain_all(bool force_all_cpus)
{
	/* Generation of drains: a caller whose folios a later-scheduled drain
	 * covers need not drain again. */
	static unsigned int lru_drain_gen;
	static struct cpumask has_work;
	static DEFINE_MUTEX(lock);
	unsigned int this_gen;
	unsigned int cpu;

	/* Before the per-CPU workqueue exists nothing runs beside the caller
	 * (start-up, or a program of simulated processors on one thread):
	 * every processor's batches are drained in place. */
	if (unlikely(!READ_ONCE(mm_percpu_wq))) {
		for_each_online_cpu(cpu)
			lru_add_drain_cpu((int)cpu);
		return;
	}

	smp_mb();
	this_gen = smp_load_acquire(&lru_drain_gen);

	mutex_lock(&lock);
	if (unlikely(this_gen != lru_drain_gen && !force_all_cpus))
		goto done;

	WRITE_ONCE(lru_drain_gen, lru_drain_gen + 1);
	smp_mb();

	cpumask_clear(&has_work);
	for_each_online_cpu(cpu) {
		struct work_struct *work = per_cpu_ptr(&lru_add_drain_work, cpu);

		if (cpu_needs_drain(cpu)) {
			INIT_WORK(work, lru_add_drain_per_cpu);
			queue_work_on((int)cpu, mm_percpu_wq, work);
			__cpumask_set_cpu(cpu, &has_work);
		}
	}
	for_each_cpu(cpu, &has_work)
		flush_work(per_cpu_ptr(&lru_add_drain_work, cpu));
done:
	mutex_unlock(&lock);
}

void lru_add_drain_all(void) { __lru_add_drain_all(false); }

/* Every CPU sees the count before the drain, so no folio can slip into a
 * batch behind it. */
void lru_cache_disable(void)
{
	atomic_inc(&lru_disable_count);
	synchronize_rcu_expedited();
	__lru_add_drain_all(true);
}

void lru_cache_enable(void) { atomic_dec(&lru_disable_count); }

/* ---- releasing folios ---- */

void __folio_put(struct folio *folio)
{
	if (unlikely(folio_test_hugetlb(folio))) {
		free_huge_folio(folio);
		return;
	}
	if (folio_test_lru(folio)) {
		unsigned long flags;
		struct lruvec *lruvec = folio_lruvec(folio);

		spin_lock_irqsave(&lruvec->lru_lock, flags);
		lruvec_del_folio(lruvec, folio);
		lru_flags_clear_for_free(folio);
		spin_unlock_irqrestore(&lruvec->lru_lock, flags);
	}
	folio_unqueue_deferred_split(folio);
	__mem_cgroup_uncharge(folio);
	free_unref_page(&folio->page, folio_order(folio));
}

void folios_put_refs(struct folio_batch *folios, unsigned int *refs)
{
	struct lruvec *lruvec = nullptr;
	unsigned long flags = 0;
	unsigned int i, j;

	for (i = 0, j = 0; i < folios->nr; i++) {
		struct folio *folio = folios->folios[i];
		unsigned int nr_refs = refs ? refs[i] : 1;

		if (!folio_ref_sub_and_test(folio, (int)nr_refs))
			continue;

		if (unlikely(folio_test_hugetlb(folio))) {
			if (lruvec) {
				unlock_page_lruvec_irqrestore(lruvec, flags);
				lruvec = nullptr;
			}
			free_huge_folio(folio);
			continue;
		}
		folio_unqueue_deferred_split(folio);
		if (folio_test_lru(folio)) {
			lruvec = folio_lruvec_relock_irqsave(folio, lruvec, &flags);
			lruvec_del_folio(lruvec, folio);
			lru_flags_clear_for_free(folio);
		}
		if (j != i)
			folios->folios[j] = folio;
		j++;
	}
	if (lruvec)
		unlock_page_lruvec_irqrestore(lruvec, flags);
	if (!j) {
		folio_batch_reinit(folios);
		return;
	}
	folios->nr = (unsigned char)j;
	__mem_cgroup_uncharge_folios(folios);
	free_unref_folios(folios);
}

/* Entries: a page or folio pointer with two flag bits; bit 1 says the next
 * entry holds a count of references to drop, shifted left by 2. */
void release_pages(struct encoded_page **pages, int nr)
{
	struct folio_batch fbatch;
	unsigned int refs[PAGEVEC_SIZE];

	folio_batch_init(&fbatch);
	for (int i = 0; i < nr; i++) {
		struct encoded_page *enc = pages[i];
		struct folio *folio = page_folio(encoded_page_ptr(enc));
		unsigned int nr_refs = 1;

		if (encoded_page_flags(enc) & ENCODED_PAGE_BIT_NR_PAGES_NEXT)
			nr_refs = (unsigned int)encoded_nr_pages(pages[++i]);

		refs[folio_batch_count(&fbatch)] = nr_refs;
		if (folio_batch_add(&fbatch, folio) > 0)
			continue;
		folios_put_refs(&fbatch, refs);
	}
	if (folio_batch_count(&fbatch))
		folios_put_refs(&fbatch, refs);
}

void put_pages_list(struct list_head *pages)
{
	struct folio_batch fbatch;
	struct folio *folio, *next;

	folio_batch_init(&fbatch);
	list_for_each_entry_safe(folio, next, pages, lru) {
		if (!folio_put_testzero(folio))
			continue;
		if (folio_test_hugetlb(folio)) {
			free_huge_folio(folio);
			continue;
		}
		/* The list link is reused by the allocator. */
		if (folio_batch_add(&fbatch, folio) > 0)
			continue;
		free_unref_folios(&fbatch);
	}
	if (folio_batch_count(&fbatch))
		free_unref_folios(&fbatch);
	INIT_LIST_HEAD(pages);
}

void __folio_batch_release(struct folio_batch *fbatch)
{
	if (!fbatch->percpu_pvec_drained) {
		lru_add_drain();
		fbatch->percpu_pvec_drained = true;
	}
	folios_put_refs(fbatch, nullptr);
}

/* Eight pages per swap read-ahead cluster, four on a machine below 16 MiB. */
void swap_setup(void)
{
	unsigned long megs = totalram_pages() >> (20 - PAGE_SHIFT);

	page_cluster = megs < 16 ? 2 : 3;
}

} // extern "C"
