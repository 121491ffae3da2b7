// The multi-generation LRU's ageing: finding the folios accessed since the
// last generation opened by walking the page tables of the address spaces,
// clearing accessed bits and moving the folios straight into the youngest
// generation; Bloom filters that keep the walk away from PMD tables with
// few young entries; and look-around, which scans the neighbours of a young
// entry that the reverse map found.
//
// The walker holds mmap_lock for reading (taken only by trylock) and takes
// PTE and PMD table locks only by trylock, so it never waits on a task that
// is faulting or changing mappings. It moves folios with compare and
// exchange on the flag word and never touches lruvec lists; counter updates
// are batched in the walk buffer and applied under the lruvec lock at the
// end (reset_batch_size).
//
// Each memory group keeps its own list of the address spaces its tasks
// own; the root's holds the rest.
// Until huge pages: no PMD entry is a leaf mapping a folio.
#include <korvu/bug.h>
#include <korvu/fs_file.h>
#include <korvu/mm.h>
#include <korvu/mmap_lock.h>
#include <korvu/mmu_notifier.h>
#include <korvu/pagemap.h>
#include <korvu/pagewalk.h>
#include <korvu/pgtable.h>
#include <korvu/rmap.h>
#include <korvu/sched/mm.h>
#include <korvu/slab.h>

#include "filemap_internal.h"
#include "lru_gen_internal.h"
#include "memcontrol-internal.h"
#include "vmscan_internal.h"

/* ---- the list of address spaces ---- */

static struct lru_gen_mm_list mm_list = {
	.fifo = LIST_HEAD_INIT(mm_list.fifo),
	.lock = __SPIN_LOCK_UNLOCKED(mm_list.lock),
};

/* A group's address spaces are on its own list; the root's, and those
 * added before the root group existed, are on the global one. */
static struct lru_gen_mm_list *get_mm_list(struct mem_cgroup *memcg)
{
	if (mem_cgroup_is_root(memcg))
		return &mm_list;
	return &memcg->mm_list;
}
static struct lru_gen_mm_state *get_mm_state(struct lruvec *lruvec) { return &lruvec->mm_state; }

static struct mm_struct *get_next_mm(struct lru_gen_mm_walk *walk)
{
	int key;
	struct mm_struct *mm;
	struct pglist_data *pgdat = lruvec_pgdat(walk->lruvec);
	struct lru_gen_mm_state *mm_state = get_mm_state(walk->lruvec);

	mm = list_entry(mm_state->head, struct mm_struct, lru_gen.list);
	key = pgdat->node_id % BITS_PER_LONG;

	/* Has not run since its last walk for this node. */
	if (!walk->force_scan && !test_bit(key, &mm->lru_gen.bitmap))
		return nullptr;
	clear_bit(key, &mm->lru_gen.bitmap);

	return atomic_inc_not_zero(&mm->mm_users) ? mm : nullptr;
}

extern "C" {

void lru_gen_init_mm(struct mm_struct *mm)
{
	INIT_LIST_HEAD(&mm->lru_gen.list);
	mm->lru_gen.bitmap = 0;
	mm->lru_gen.memcg = nullptr;
}

void lru_gen_add_mm(struct mm_struct *mm)
{
	int nid;
	struct mem_cgroup *memcg = get_mem_cgroup_from_mm(mm);
	struct lru_gen_mm_list *list = get_mm_list(memcg);

	VM_WARN_ON_ONCE(!list_empty(&mm->lru_gen.list));
	mm->lru_gen.memcg = memcg;

	spin_lock(&list->lock);
	for_each_node_state(nid, N_MEMORY) {
		struct lruvec *lruvec = mem_cgroup_lruvec(memcg, NODE_DATA(nid));
		struct lru_gen_mm_state *mm_state = get_mm_state(lruvec);

		/* Added since the last pass: walked with force. */
		if (mm_state->tail == &list->fifo)
			mm_state->tail = &mm->lru_gen.list;
	}
	list_add_tail(&mm->lru_gen.list, &list->fifo);
	spin_unlock(&list->lock);
}

void lru_gen_del_mm(struct mm_struct *mm)
{
	int nid;
	struct lru_gen_mm_list *list;
	struct mem_cgroup *memcg;

	if (list_empty(&mm->lru_gen.list))
		return;

	memcg = mm->lru_gen.memcg;
	list = get_mm_list(memcg);

	spin_lock(&list->lock);
	for_each_node(nid) {
		struct lruvec *lruvec = mem_cgroup_lruvec(memcg, NODE_DATA(nid));
		struct lru_gen_mm_state *mm_state;

		if (!NODE_DATA(nid))
			continue;
		mm_state = get_mm_state(lruvec);
		/* The pass goes on with the next address space. */
		if (mm_state->head == &mm->lru_gen.list)
			mm_state->head = mm_state->head->prev;
		if (mm_state->tail == &mm->lru_gen.list)
			mm_state->tail = mm_state->tail->next;
	}
	list_del_init(&mm->lru_gen.list);
	spin_unlock(&list->lock);

	mem_cgroup_put(mm->lru_gen.memcg);
	mm->lru_gen.memcg = nullptr;
}

/* The owner of the address space moved to another group, or the address
 * space got another owner: it follows to that group's list. */
void lru_gen_migrate_mm(struct mm_struct *mm)
{
	struct mem_cgroup *memcg;

	if (mem_cgroup_disabled() || list_empty(&mm->lru_gen.list))
		return;
	rcu_read_lock();
	memcg = mem_cgroup_from_task(rcu_dereference(mm->owner));
	rcu_read_unlock();
	if (memcg == mm->lru_gen.memcg)
		return;
	lru_gen_del_mm(mm);
	lru_gen_add_mm(mm);
}

} // extern "C"

/* ---- Bloom filters ---- */

#define BLOOM_FILTER_SHIFT 15
#define BLOOM_FILTER_BITS (1UL << BLOOM_FILTER_SHIFT)

static int filter_gen_from_seq(unsigned long seq) { return (int)(seq % NR_BLOOM_FILTERS); }

static void get_item_key(void *item, int *key)
{
	u32 hash = (u32)(((unsigned long)item * 0x61C8864680B583EBUL) >> (64 - BLOOM_FILTER_SHIFT * 2));

	key[0] = (int)(hash & (BLOOM_FILTER_BITS - 1));
	key[1] = (int)(hash >> BLOOM_FILTER_SHIFT);
}

static void reset_bloom_filter(struct lru_gen_mm_state *mm_state, unsigned long seq)
{
	unsigned long *filter;
	int gen = filter_gen_from_seq(seq);

	filter = READ_ONCE(mm_state->filters[gen]);
	if (filter) {
		bitmap_clear(filter, 0, BLOOM_FILTER_BITS);
		return;
	}
	filter = (unsigned long *)kzalloc(BITS_TO_LONGS(BLOOM_FILTER_BITS) * sizeof(unsigned long),
					  __GFP_HIGH | __GFP_NOMEMALLOC | __GFP_NOWARN);
	WRITE_ONCE(mm_state->filters[gen], filter);
}

extern "C" {

void lru_gen_free_bloom_filters(struct lru_gen_mm_state *mm_state)
{
	for (int i = 0; i < NR_BLOOM_FILTERS; i++) {
		kfree(mm_state->filters[i]);
		mm_state->filters[i] = nullptr;
	}
}

void update_bloom_filter(struct lru_gen_mm_state *mm_state, unsigned long seq, void *item)
{
	int key[2];
	unsigned long *filter;
	int gen = filter_gen_from_seq(seq);

	filter = READ_ONCE(mm_state->filters[gen]);
	if (!filter)
		return;
	get_item_key(item, key);
	if (!test_bit(key[0], filter))
		set_bit(key[0], filter);
	if (!test_bit(key[1], filter))
		set_bit(key[1], filter);
}

/* An absent filter lets everything through. */
bool test_bloom_filter(struct lru_gen_mm_state *mm_state, unsigned long seq, void *item)
{
	int key[2];
	unsigned long *filter;
	int gen = filter_gen_from_seq(seq);

	filter = READ_ONCE(mm_state->filters[gen]);
	if (!filter)
		return true;
	get_item_key(item, key);
	return test_bit(key[0], filter) && test_bit(key[1], filter);
}

} // extern "C"

/* ---- a pass over the list ---- */

static void reset_mm_stats(struct lru_gen_mm_walk *walk, bool last)
{
	struct lru_gen_mm_state *mm_state = get_mm_state(walk->lruvec);

	for (int i = 0; i < NR_MM_STATS; i++) {
		WRITE_ONCE(mm_state->stats[0][i], mm_state->stats[0][i] + walk->mm_stats[i]);
		walk->mm_stats[i] = 0;
	}
	(void)last;
}

static bool iterate_mm_list(struct lru_gen_mm_walk *walk, struct mm_struct **iter)
{
	bool first = false;
	bool last = false;
	struct mm_struct *mm = nullptr;
	struct lruvec *lruvec = walk->lruvec;
	struct mem_cgroup *memcg = lruvec_memcg(lruvec);
	struct lru_gen_mm_list *list = get_mm_list(memcg);
	struct lru_gen_mm_state *mm_state = get_mm_state(lruvec);

	spin_lock(&list->lock);

	VM_WARN_ON_ONCE(mm_state->seq + 1 < walk->seq);

	/* This generation was aged already. */
	if (walk->seq <= mm_state->seq)
		goto done;

	if (!mm_state->head)
		mm_state->head = &list->fifo;
	if (mm_state->head == &list->fifo)
		first = true;

	do {
		mm_state->head = mm_state->head->next;
		if (mm_state->head == &list->fifo) {
			WRITE_ONCE(mm_state->seq, mm_state->seq + 1);
			last = true;
			break;
		}
		/* Address spaces added since the last pass are walked whole. */
		if (!mm_state->tail || mm_state->tail == mm_state->head) {
			mm_state->tail = mm_state->head->next;
			walk->force_scan = true;
		}
	} while (!(mm = get_next_mm(walk)));
done:
	if (*iter || last)
		reset_mm_stats(walk, last);
	spin_unlock(&list->lock);

	if (mm && first)
		reset_bloom_filter(mm_state, walk->seq + 1);
	if (*iter)
		mmput_async(*iter);
	*iter = mm;
	return last;
}

/* Ends the current pass without a walk. */
static bool iterate_mm_list_nowalk(struct lruvec *lruvec, unsigned long seq)
{
	bool success = false;
	struct mem_cgroup *memcg = lruvec_memcg(lruvec);
	struct lru_gen_mm_list *list = get_mm_list(memcg);
	struct lru_gen_mm_state *mm_state = get_mm_state(lruvec);

	spin_lock(&list->lock);
	if (seq > mm_state->seq) {
		mm_state->head = nullptr;
		mm_state->tail = nullptr;
		WRITE_ONCE(mm_state->seq, mm_state->seq + 1);
		success = true;
	}
	spin_unlock(&list->lock);
	return success;
}

/* ---- batch accounting ---- */

extern "C" {

void update_batch_size(struct lru_gen_mm_walk *walk, struct folio *folio, int old_gen, int new_gen)
{
	int type = folio_is_file_lru(folio);
	int zone = folio_zonenum(folio);
	int delta = (int)folio_nr_pages(folio);

	VM_WARN_ON_ONCE(old_gen >= (int)MAX_NR_GENS);
	VM_WARN_ON_ONCE(new_gen >= (int)MAX_NR_GENS);

	walk->batched++;
	walk->nr_pages[old_gen][type][zone] -= delta;
	walk->nr_pages[new_gen][type][zone] += delta;
}

/* Caller holds the lruvec lock. */
void reset_batch_size(struct lru_gen_mm_walk *walk)
{
	int gen, type, zone;
	struct lruvec *lruvec = walk->lruvec;
	struct lru_gen_folio *lrugen = &lruvec->lrugen;

	walk->batched = 0;
	for_each_gen_type_zone(gen, type, zone) {
		int delta = walk->nr_pages[gen][type][zone];

		if (!delta)
			continue;
		walk->nr_pages[gen][type][zone] = 0;
		WRITE_ONCE(lrugen->nr_pages[gen][type][zone], lrugen->nr_pages[gen][type][zone] + delta);
		lru_gen_classic_size(lruvec, type * LRU_INACTIVE_FILE + (lru_gen_is_active(lruvec, gen) ? 1 : 0),
				     zone, delta);
	}
}

/* Until hypervisor guests: no Xen PV guest hides non-leaf accessed bits. */
bool should_clear_pmd_young(void) { return static_branch_likely(&lru_gen_caps[LRU_GEN_NONLEAF_YOUNG]); }

} // extern "C"

/* ---- the walk callbacks ---- */

static bool should_skip_vma_flags(struct vm_area_struct *vma, struct lru_gen_mm_walk *walk)
{
	struct address_space *mapping;

	if (!(vma->vm_flags & VM_ACCESS_FLAGS))
		return true;
	if (vma->vm_flags & (VM_HUGETLB | VM_SEQ_READ | VM_RAND_READ | VM_LOCKED | VM_SPECIAL))
		return true;
	if (vma->vm_file && (vma->vm_file->f_mode & FM_NOREUSE))
		return true;
	if (vma_is_anonymous(vma))
		return !walk->can_swap;

	if (WARN_ON_ONCE(!vma->vm_file || !vma->vm_file->f_mapping))
		return true;
	mapping = vma->vm_file->f_mapping;
	if (mapping_unevictable(mapping))
		return true;
	if (shmem_mapping(mapping))
		return !walk->can_swap;
	/* Special mappings such as DAX have nothing to read back. */
	return !mapping->a_ops->read_folio;
}

static int should_skip_vma(unsigned long start, unsigned long end, struct mm_walk *args)
{
	return should_skip_vma_flags(args->vma, (struct lru_gen_mm_walk *)args->private_);
}

/* Continues in the same table across small regions instead of going back
 * to the upper level. */
static bool get_next_vma(unsigned long mask, unsigned long size, struct mm_walk *args, unsigned long *vm_start,
			 unsigned long *vm_end)
{
	unsigned long start = ALIGN(*vm_end, size);
	unsigned long end = (start | ~mask) + 1;
	VMA_ITERATOR(vmi, args->mm, start);

	VM_WARN_ON_ONCE(mask & size);
	VM_WARN_ON_ONCE((start & mask) != (*vm_start & mask));

	for_each_vma(vmi, args->vma) {
		if (end && end <= args->vma->vm_start)
			return false;
		if (should_skip_vma(args->vma->vm_start, args->vma->vm_end, args))
			continue;
		*vm_start = max(start, args->vma->vm_start);
		*vm_end = min(end - 1, args->vma->vm_end - 1) + 1;
		return true;
	}
	return false;
}

static unsigned long get_pte_pfn(pte_t pte, struct vm_area_struct *vma, unsigned long addr,
				 struct pglist_data *pgdat)
{
	unsigned long pfn = pte_pfn(pte);

	if (!pte_present(pte) || is_zero_pfn(pfn))
		return -1UL;
	if (WARN_ON_ONCE(pte_devmap(pte) || pte_special(pte)))
		return -1UL;
	if (!pte_young(pte) && !mm_has_notifiers(vma->vm_mm))
		return -1UL;
	if (WARN_ON_ONCE(!pfn_valid(pfn)))
		return -1UL;
	if (pfn < pgdat->node_start_pfn || pfn >= pgdat_end_pfn(pgdat))
		return -1UL;
	return pfn;
}

static struct folio *get_pfn_folio(unsigned long pfn, struct mem_cgroup *memcg, struct pglist_data *pgdat,
				   bool can_swap)
{
	struct folio *folio = pfn_folio(pfn);

	if (folio_nid(folio) != pgdat->node_id)
		return nullptr;
	if (!mem_cgroup_same(folio_memcg(folio), memcg))
		return nullptr;
	/* File regions may hold anonymous copy-on-write pages. */
	if (!folio_is_file_lru(folio) && !can_swap)
		return nullptr;
	return folio;
}


static bool ptep_clear_young_notify(struct vm_area_struct *vma, unsigned long addr, pte_t *pte)
{
	bool young = ptep_test_and_clear_young(vma, addr, pte);

	young |= mmu_notifier_clear_young(vma->vm_mm, addr, addr + PAGE_SIZE) != 0;
	return young;
}

/* The processor's cache line, in bytes. */
#define L1_CACHE_BYTES 64

/* At least one young entry per cache line of entries, on average. */
static bool suitable_to_scan(int total, int young)
{
	int n = clamp_t(int, L1_CACHE_BYTES / (int)sizeof(pte_t), 2, 8);

	return young * n >= total;
}

/* A young entry's dirtiness is the folio's. */
static void walk_update_folio(struct lru_gen_mm_walk *walk, struct folio *folio, int new_gen, bool dirty)
{
	int old_gen;

	if (!folio)
		return;
	if (dirty && !folio_test_dirty(folio) &&
	    !(folio_test_anon(folio) && folio_test_swapbacked(folio) && !folio_test_swapcache(folio)))
		folio_mark_dirty(folio);

	if (walk) {
		old_gen = folio_update_gen(folio, new_gen);
		if (old_gen >= 0 && old_gen != new_gen)
			update_batch_size(walk, folio, old_gen, new_gen);
	} else {
		/* Without a buffer: the access is recorded, or the folio is
		 * queued to move up to the youngest generation. */
		old_gen = folio_lru_gen(folio);
		if (old_gen < 0)
			folio_set_referenced(folio);
		else if (old_gen != new_gen)
			folio_activate(folio);
	}
}

static bool walk_pte_range(pmd_t *pmd, unsigned long start, unsigned long end, struct mm_walk *args)
{
	int i;
	pte_t *pte;
	spinlock_t *ptl;
	unsigned long addr;
	int total = 0;
	int young = 0;
	struct lru_gen_mm_walk *walk = (struct lru_gen_mm_walk *)args->private_;
	struct mem_cgroup *memcg = lruvec_memcg(walk->lruvec);
	struct pglist_data *pgdat = lruvec_pgdat(walk->lruvec);
	int new_gen = lru_gen_from_seq(walk->seq);

	pte = pte_offset_map_nolock(args->mm, pmd, start & PMD_MASK, &ptl);
	if (!pte)
		return false;
	/* Never waits on a task that is faulting. */
	if (!spin_trylock(ptl)) {
		pte_unmap(pte);
		return false;
	}

restart:
	for (i = (int)pte_index(start), addr = start; addr != end; i++, addr += PAGE_SIZE) {
		unsigned long pfn;
		struct folio *folio;
		pte_t ptent = ptep_get(pte + i);

		total++;
		walk->mm_stats[MM_LEAF_TOTAL]++;

		pfn = get_pte_pfn(ptent, args->vma, addr, pgdat);
		if (pfn == -1UL)
			continue;
		folio = get_pfn_folio(pfn, memcg, pgdat, walk->can_swap);
		if (!folio)
			continue;

		if (!ptep_test_and_clear_young(args->vma, addr, pte + i) &&
		    !mmu_notifier_clear_young(args->mm, addr, addr + PAGE_SIZE))
			continue;

		young++;
		walk->mm_stats[MM_LEAF_YOUNG]++;
		walk_update_folio(walk, folio, new_gen, pte_dirty(ptent));
	}

	if (i < (int)PTRS_PER_PTE && get_next_vma(PMD_MASK, PAGE_SIZE, args, &start, &end))
		goto restart;

	spin_unlock(ptl);
	pte_unmap(pte);
	return suitable_to_scan(total, young);
}

/* A batch of up to 1 + 64 + 1 non-leaf PMD entries whose accessed bits
 * are cleared under one PMD lock hold. */
static void walk_pmd_range_locked(pud_t *pud, unsigned long addr, struct vm_area_struct *vma,
				  struct mm_walk *args, unsigned long *bitmap, unsigned long *first)
{
	int i;
	pmd_t *pmd;
	spinlock_t *ptl;
	struct lru_gen_mm_walk *walk = (struct lru_gen_mm_walk *)args->private_;

	VM_WARN_ON_ONCE(pud_leaf(*pud));

	/* Open a batch. */
	if (*first == -1UL) {
		*first = addr;
		bitmap_zero(bitmap, MIN_LRU_BATCH);
		return;
	}

	i = addr == -1UL ? 0 : (int)(pmd_index(addr) - pmd_index(*first));
	if (i && i <= (int)MIN_LRU_BATCH) {
		__set_bit(i - 1, bitmap);
		return;
	}

	pmd = pmd_offset(pud, *first);
	ptl = pmd_lockptr(args->mm, pmd);
	if (!spin_trylock(ptl))
		goto done;

	i = 0;
	do {
		pmd_t entry = pmdp_get(pmd + i);

		addr = i ? (*first & PMD_MASK) + i * PMD_SIZE : *first;

		if (!pmd_present(entry))
			goto next;
		/* Until huge pages no entry is a leaf: only non-leaf accessed
		 * bits are cleared. */
		if (!pmd_trans_huge(entry)) {
			if (!walk->force_scan && should_clear_pmd_young() && !mm_has_notifiers(args->mm))
				pmdp_test_and_clear_young(vma, addr, pmd + i);
			goto next;
		}
next:
		i = i > (int)MIN_LRU_BATCH ? 0 : (int)find_next_bit(bitmap, MIN_LRU_BATCH, i) + 1;
	} while (i <= (int)MIN_LRU_BATCH);

	spin_unlock(ptl);
done:
	*first = -1UL;
}

static void walk_pmd_range(pud_t *pud, unsigned long start, unsigned long end, struct mm_walk *args)
{
	int i;
	pmd_t *pmd;
	unsigned long next;
	unsigned long addr;
	struct vm_area_struct *vma;
	unsigned long bitmap[BITS_TO_LONGS(MIN_LRU_BATCH)];
	unsigned long first = -1UL;
	struct lru_gen_mm_walk *walk = (struct lru_gen_mm_walk *)args->private_;
	struct lru_gen_mm_state *mm_state = get_mm_state(walk->lruvec);

	VM_WARN_ON_ONCE(pud_leaf(*pud));

	/* The PMD table may be freed meanwhile without the mmap read lock's
	 * protection of the upper levels: read the pointer once. */
	pmd = pmd_offset(pud, start & PUD_MASK);
restart:
	vma = args->vma;
	for (i = (int)pmd_index(start), addr = start; addr != end; i++, addr = next) {
		pmd_t val = pmdp_get(pmd + i);

		next = pmd_addr_end(addr, end);

		if (!pmd_present(val) || is_huge_zero_pmd(val)) {
			walk->mm_stats[MM_LEAF_TOTAL]++;
			continue;
		}
		if (pmd_trans_huge(val)) {
			walk->mm_stats[MM_LEAF_TOTAL]++;
			continue;
		}

		if (!walk->force_scan && should_clear_pmd_young() && !mm_has_notifiers(args->mm)) {
			if (!pmd_young(val))
				continue;
			walk_pmd_range_locked(pud, addr, vma, args, bitmap, &first);
		}

		if (!walk->force_scan && !test_bloom_filter(mm_state, walk->seq, pmd + i))
			continue;

		walk->mm_stats[MM_NONLEAF_FOUND]++;
		if (!walk_pte_range(&val, addr, next, args))
			continue;

		walk->mm_stats[MM_NONLEAF_ADDED]++;
		/* Worth walking next time too. */
		update_bloom_filter(mm_state, walk->seq + 1, pmd + i);
	}

	walk_pmd_range_locked(pud, -1UL, vma, args, bitmap, &first);

	if (i < (int)PTRS_PER_PMD && get_next_vma(PUD_MASK, PMD_SIZE, args, &start, &end))
		goto restart;
}

static int walk_pud_range(p4d_t *p4d, unsigned long start, unsigned long end, struct mm_walk *args)
{
	int i;
	pud_t *pud;
	unsigned long addr;
	unsigned long next;
	struct lru_gen_mm_walk *walk = (struct lru_gen_mm_walk *)args->private_;

	pud = pud_offset(p4d, start & P4D_MASK);
restart:
	for (i = (int)pud_index(start), addr = start; addr != end; i++, addr = next) {
		pud_t val = __pud(READ_ONCE(pud[i].pud));

		next = pud_addr_end(addr, end);
		if (!pud_present(val) || WARN_ON_ONCE(pud_leaf(val)))
			continue;

		walk_pmd_range(&val, addr, next, args);

		if (need_resched() || walk->batched >= (int)MAX_LRU_BATCH) {
			end = (addr | ~PUD_MASK) + 1;
			goto done;
		}
	}

	if (i < (int)PTRS_PER_PUD && get_next_vma(P4D_MASK, PUD_SIZE, args, &start, &end))
		goto restart;

	end = round_up(end, P4D_SIZE);
done:
	if (!end || !args->vma)
		return 1;

	walk->next_addr = max(end, args->vma->vm_start);
	return -EAGAIN;
}

static const struct mm_walk_ops lru_gen_walk_ops = {
	.pgd_entry = nullptr,
	.p4d_entry = walk_pud_range,
	.pud_entry = nullptr,
	.pmd_entry = nullptr,
	.pte_entry = nullptr,
	.pte_hole = nullptr,
	.hugetlb_entry = nullptr,
	.test_walk = should_skip_vma,
	.pre_vma = nullptr,
	.post_vma = nullptr,
	.walk_lock = PGWALK_RDLOCK,
};

static void walk_mm(struct mm_struct *mm, struct lru_gen_mm_walk *walk)
{
	int err;
	struct lruvec *lruvec = walk->lruvec;

	walk->next_addr = FIRST_USER_ADDRESS;

	do {
		unsigned long seq = READ_ONCE(lruvec->lrugen.max_seq);

		err = -EBUSY;

		/* Someone else aged meanwhile. */
		if (walk->seq != seq)
			break;

		/* Never waits for a writer of the address space. */
		if (mmap_read_trylock(mm)) {
			err = walk_page_range(mm, walk->next_addr, ULONG_MAX, &lru_gen_walk_ops, walk);
			mmap_read_unlock(mm);
		}

		if (walk->batched) {
			spin_lock_irq(&lruvec->lru_lock);
			reset_batch_size(walk);
			spin_unlock_irq(&lruvec->lru_lock);
		}

		cond_resched();
	} while (err == -EAGAIN);
}

extern "C" {

/* kswapd's buffer lives in its node; other reclaimers allocate one for the
 * duration of a request. */
struct lru_gen_mm_walk *set_mm_walk(struct pglist_data *pgdat, bool force_alloc)
{
	struct lru_gen_mm_walk *walk = current->reclaim_state ? current->reclaim_state->mm_walk : nullptr;

	if (pgdat && current_is_kswapd()) {
		VM_WARN_ON_ONCE(walk);
		walk = &pgdat->mm_walk;
	} else if (!walk && force_alloc) {
		VM_WARN_ON_ONCE(current_is_kswapd());
		walk = (struct lru_gen_mm_walk *)kzalloc(sizeof(*walk),
							 __GFP_HIGH | __GFP_NOMEMALLOC | __GFP_NOWARN);
	}

	if (current->reclaim_state)
		current->reclaim_state->mm_walk = walk;
	return walk;
}

void clear_mm_walk(void)
{
	struct lru_gen_mm_walk *walk;

	if (!current->reclaim_state)
		return;
	walk = current->reclaim_state->mm_walk;

	VM_WARN_ON_ONCE(walk && memchr_inv(walk->nr_pages, 0, sizeof(walk->nr_pages)));
	VM_WARN_ON_ONCE(walk && memchr_inv(walk->mm_stats, 0, sizeof(walk->mm_stats)));

	current->reclaim_state->mm_walk = nullptr;
	if (!current_is_kswapd())
		kfree(walk);
}

bool try_to_inc_max_seq(struct lruvec *lruvec, unsigned long seq, bool can_swap, bool force_scan)
{
	bool success;
	struct lru_gen_mm_walk *walk;
	struct mm_struct *mm = nullptr;
	struct lru_gen_mm_state *mm_state = get_mm_state(lruvec);

	VM_WARN_ON_ONCE(seq > READ_ONCE(lruvec->lrugen.max_seq));

	/* Another caller is ageing this generation already. */
	if (seq <= READ_ONCE(mm_state->seq))
		return false;

	/* Without page-table walking, or without a buffer: end the pass and
	 * rely on look-around. */
	if (!static_branch_likely(&lru_gen_caps[LRU_GEN_MM_WALK])) {
		success = iterate_mm_list_nowalk(lruvec, seq);
		goto done;
	}

	walk = set_mm_walk(nullptr, true);
	if (!walk) {
		success = iterate_mm_list_nowalk(lruvec, seq);
		goto done;
	}

	walk->lruvec = lruvec;
	walk->seq = seq;
	walk->can_swap = can_swap;
	walk->force_scan = force_scan;

	do {
		success = iterate_mm_list(walk, &mm);
		if (mm)
			walk_mm(mm, walk);
	} while (mm);
done:
	if (success) {
		success = inc_max_seq(lruvec, seq, can_swap, force_scan);
		WARN_ON_ONCE(!success);
	}
	return success;
}

bool lru_gen_look_around(struct page_vma_mapped_walk *pvmw)
{
	int i;
	unsigned long start;
	unsigned long end;
	struct lru_gen_mm_walk *walk;
	int young = 1;
	pte_t *pte = pvmw->pte;
	unsigned long addr = pvmw->address;
	struct vm_area_struct *vma = pvmw->vma;
	struct folio *folio = pfn_folio(pvmw->pfn);
	bool can_swap = !folio_is_file_lru(folio);
	struct mem_cgroup *memcg = folio_memcg(folio);
	struct pglist_data *pgdat = folio_pgdat(folio);
	struct lruvec *lruvec = mem_cgroup_lruvec(memcg, pgdat);
	struct lru_gen_mm_state *mm_state = get_mm_state(lruvec);
	unsigned long max_seq = READ_ONCE(lruvec->lrugen.max_seq);
	int gen = lru_gen_from_seq(max_seq);

	lockdep_assert_held(pvmw->ptl);
	VM_WARN_ON_ONCE_FOLIO(folio_test_lru(folio), folio);

	if (!ptep_clear_young_notify(vma, addr, pte))
		return false;

	if (spin_is_contended(pvmw->ptl))
		return true;
	if (vma->vm_flags & VM_SPECIAL)
		return true;

	/* Batch mode inside a reclaim request. */
	walk = current->reclaim_state ? current->reclaim_state->mm_walk : nullptr;

	start = max(addr & PMD_MASK, vma->vm_start);
	end = min(addr | ~PMD_MASK, vma->vm_end - 1) + 1;

	if (end - start == PAGE_SIZE)
		return true;

	if (end - start > MIN_LRU_BATCH * PAGE_SIZE) {
		if (addr - start < MIN_LRU_BATCH * PAGE_SIZE / 2)
			end = start + MIN_LRU_BATCH * PAGE_SIZE;
		else if (end - addr < MIN_LRU_BATCH * PAGE_SIZE / 2)
			start = end - MIN_LRU_BATCH * PAGE_SIZE;
		else {
			start = addr - MIN_LRU_BATCH * PAGE_SIZE / 2;
			end = addr + MIN_LRU_BATCH * PAGE_SIZE / 2;
		}
	}

	pte -= (addr - start) / PAGE_SIZE;

	for (i = 0, addr = start; addr != end; i++, addr += PAGE_SIZE) {
		unsigned long pfn;
		pte_t ptent = ptep_get(pte + i);

		pfn = get_pte_pfn(ptent, vma, addr, pgdat);
		if (pfn == -1UL)
			continue;
		folio = get_pfn_folio(pfn, memcg, pgdat, can_swap);
		if (!folio)
			continue;
		if (!ptep_clear_young_notify(vma, addr, pte + i))
			continue;
		young++;
		walk_update_folio(walk, folio, gen, pte_dirty(ptent));
	}

	/* Worth walking next time. */
	if (suitable_to_scan(i, young))
		update_bloom_filter(mm_state, max_seq, pvmw->pmd);
	return true;
}

} // extern "C"
