// Mapping, unmapping and the heap on a real address space: how regions
// split and merge, the limits and errors of munmap, and brk.
#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include <korvu/gfp.h>
#include <korvu/mempolicy.h>
#include <korvu/mm.h>
#include <korvu/mm_fault.h>
#include <korvu/mmap_lock.h>
#include <korvu/notifier.h>
#include <korvu/pgtable.h>
#include <korvu/rmap.h>
#include <korvu/vmstat.h>
#include <korvu/sched.h>
#include <uapi/korvu/mman.h>
#include <uapi/korvu/resource.h>

#include "../../lib/tests/alloc_failures.h"
#include "../vma.h"
#include "user_mm.h"

namespace vma_test {

namespace {

using Ranges = std::vector<std::pair<unsigned long, unsigned long>>;

constexpr unsigned long K = UserMm::K, BASE = UserMm::BASE;

class Mappings : public UserMm {
protected:
	Mappings() : UserMm(0) {}

	/* An anonymous private mapping at a fixed page offset from BASE. */
	unsigned long map(unsigned long page, unsigned long pages, unsigned long prot = PROT_READ | PROT_WRITE,
			  unsigned long flags = 0)
	{
		return vm_mmap(nullptr, BASE + page * K, pages * K, prot, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED | flags,
			       0);
	}
	int unmap(unsigned long page, unsigned long pages) { return vm_munmap(BASE + page * K, pages * K); }

	/* The regions as page ranges from BASE, checked against map_count. */
	Ranges regions()
	{
		Ranges r;
		struct vm_area_struct *vma;
		VMA_ITERATOR(vmi, mm_, 0);

		mmap_read_lock(mm_);
		for_each_vma(vmi, vma)
			r.push_back({(vma->vm_start - BASE) / K, (vma->vm_end - BASE) / K});
		EXPECT_EQ((size_t)mm_->map_count, r.size());
		mmap_read_unlock(mm_);
		return r;
	}
	struct vm_area_struct *at(unsigned long page)
	{
		mmap_read_lock(mm_);
		struct vm_area_struct *vma = vma_lookup(mm_, BASE + page * K);
		mmap_read_unlock(mm_);
		return vma;
	}
};

TEST_F(Mappings, CompatibleNeighboursMergeAndOthersDoNot)
{
	ASSERT_EQ(map(0, 4), BASE);
	ASSERT_EQ(map(8, 4), BASE + 8 * K);
	EXPECT_EQ(regions(), (Ranges{{0, 4}, {8, 12}}));
	/* The range between them joins all three. */
	ASSERT_EQ(map(4, 4), BASE + 4 * K);
	EXPECT_EQ(regions(), (Ranges{{0, 12}}));
	EXPECT_EQ(at(10)->vm_pgoff, (BASE >> PAGE_SHIFT));
	/* Other protections stay apart, on either side. */
	ASSERT_EQ(map(12, 2, PROT_READ), BASE + 12 * K);
	ASSERT_EQ(map(14, 2), BASE + 14 * K);
	EXPECT_EQ(regions(), (Ranges{{0, 12}, {12, 14}, {14, 16}}));
	EXPECT_EQ(mm_->total_vm, 16UL);
}

/* A new range that touches one compatible neighbour grows that neighbour
 * instead of adding a region; the tree and the count stay right for what
 * follows (unmapping, a further mapping). */
TEST_F(Mappings, NewRangeMergesIntoOneNeighbour)
{
	const struct {
		const char *what;
		Ranges before;		/* mapped first, in order */
		std::pair<unsigned long, unsigned long> added;
		Ranges after;
	} cases[] = {
		{"prev only", {{0, 4}}, {4, 8}, {{0, 8}}},
		{"next only", {{4, 8}}, {0, 4}, {{0, 8}}},
		{"next only, prev apart", {{0, 2}, {6, 8}}, {3, 6}, {{0, 2}, {3, 8}}},
		{"prev only, next apart", {{0, 2}, {6, 8}}, {2, 4}, {{0, 4}, {6, 8}}},
	};

	for (const auto &c : cases) {
		for (const auto &r : c.before)
			ASSERT_EQ(map(r.first, r.second - r.first), BASE + r.first * K) << c.what;
		ASSERT_EQ(map(c.added.first, c.added.second - c.added.first), BASE + c.added.first * K) << c.what;
		EXPECT_EQ(regions(), c.after) << c.what;
		struct vm_area_struct *grown = at(c.added.first);
		ASSERT_NE(grown, nullptr) << c.what;
		/* Offsets follow addresses across the whole merged region. */
		EXPECT_EQ(grown->vm_pgoff, grown->vm_start >> PAGE_SHIFT) << c.what;
		unsigned long pages = 0;
		for (const auto &r : c.after)
			pages += r.second - r.first;
		EXPECT_EQ(mm_->total_vm, pages) << c.what;
		/* The tree still holds live regions: unmap a page in the middle
		 * of the merged one, then everything. */
		EXPECT_EQ(unmap(c.added.first, 1), 0) << c.what;
		EXPECT_EQ(unmap(0, 16), 0) << c.what;
		EXPECT_EQ(regions(), Ranges{}) << c.what;
		EXPECT_EQ(mm_->total_vm, 0UL) << c.what;
	}
}

/* Placed mappings of the same kind are laid top-down, each right below
 * the last: each grows the one above it. */
TEST_F(Mappings, PlacedMappingsGrowTheOneAbove)
{
	unsigned long a = vm_mmap(nullptr, 0, 4 * K, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, 0);
	unsigned long b = vm_mmap(nullptr, 0, 4 * K, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, 0);
	unsigned long c = vm_mmap(nullptr, 0, 4 * K, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, 0);

	ASSERT_EQ(b + 4 * K, a);
	ASSERT_EQ(c + 4 * K, b);
	EXPECT_EQ(mm_->map_count, 1);
	mmap_read_lock(mm_);
	struct vm_area_struct *vma = find_vma(mm_, c);
	ASSERT_NE(vma, nullptr);
	EXPECT_EQ(vma->vm_start, c);
	EXPECT_EQ(vma->vm_end, a + 4 * K);
	EXPECT_EQ(find_vma(mm_, a), vma);
	mmap_read_unlock(mm_);
	EXPECT_EQ(vm_munmap(b, 4 * K), 0);
	EXPECT_EQ(mm_->map_count, 2);
}

/* A copy of a region at a new place, the first step of a move: merged
 * into what it touches there (the source itself included) or linked as a
 * region of its own, and refused over anything mapped. */
TEST_F(Mappings, CopiedRegionsJoinWhatTheyTouch)
{
	const struct {
		const char *what;
		Ranges before;
		unsigned long source; /* a page of the region copied */
		std::pair<unsigned long, unsigned long> target;
		bool made;
		Ranges after;
		bool source_became_copy; /* *vmap names the merged region */
		bool need_rmap_locks;
	} cases[] = {
		{"into free space", {{0, 4}}, 0, {10, 14}, true, {{0, 4}, {10, 14}}, false, false},
		{"over a mapped range", {{0, 4}, {10, 12}}, 0, {9, 13}, false, {{0, 4}, {10, 12}}, false, false},
		{"beside a neighbour above the source", {{0, 4}, {8, 10}}, 0, {10, 14}, true, {{0, 4}, {8, 14}}, false,
		 false},
		{"right below the source", {{4, 8}}, 4, {0, 4}, true, {{0, 8}}, true, true},
		{"right above the source", {{0, 4}}, 0, {4, 8}, true, {{0, 8}}, true, true},
	};

	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		for (const auto &r : c.before)
			ASSERT_EQ(map(r.first, r.second - r.first), BASE + r.first * K);
		struct vm_area_struct *source = at(c.source), *vma = source;
		unsigned long addr = BASE + c.target.first * K, len = (c.target.second - c.target.first) * K;
		bool need_rmap_locks = !c.need_rmap_locks;

		mmap_write_lock(mm_);
		struct vm_area_struct *copy = copy_vma(&vma, addr, len, vma->vm_pgoff, &need_rmap_locks);
		/* The pages a move brings, counted by its caller: the unmap
		 * below takes them off again, so the address-space limit sees
		 * the true size in the next case. */
		if (copy)
			vm_stat_account(mm_, copy->vm_flags, (long)(len >> PAGE_SHIFT));
		mmap_write_unlock(mm_);
		EXPECT_EQ(copy != nullptr, c.made);
		EXPECT_EQ(regions(), c.after);
		if (copy) {
			EXPECT_EQ(copy, at(c.target.first));
			/* Never faulted: offsets follow the new addresses, which
			 * is what let it merge. */
			EXPECT_EQ(copy->vm_pgoff + (addr - copy->vm_start) / K, addr >> PAGE_SHIFT);
			EXPECT_EQ(vma == copy, c.source_became_copy);
			EXPECT_EQ(need_rmap_locks, c.need_rmap_locks);
		} else {
			EXPECT_EQ(vma, source);
		}
		EXPECT_EQ(unmap(0, 16), 0);
	}
}

/* Out of memory at any step of making the copy leaves the address space as
 * it was, and every open of the copy is matched by a close. */
TEST_F(Mappings, FailedCopyUndoesItsSteps)
{
	static int opens, closes;
	static const struct vm_operations_struct counting_ops = {
		.open = [](struct vm_area_struct *) { opens++; },
		.close = [](struct vm_area_struct *) { closes++; },
	};
	bool made = false;

	for (long after = 0; after < 16 && !made; after++) {
		SCOPED_TRACE("allocations before the failures: " + std::to_string(after));
		ASSERT_EQ(map(0, 4), BASE);
		struct vm_area_struct *vma = at(0);
		bool need_rmap_locks;

		vma->vm_ops = &counting_ops;
		opens = closes = 0;
		mmap_write_lock(mm_);
		{
			AllocFailures failures(after, 1000);
			made = copy_vma(&vma, BASE + 8 * K, 4 * K, vma->vm_pgoff, &need_rmap_locks) != nullptr;
		}
		mmap_write_unlock(mm_);
		if (made) {
			EXPECT_EQ(regions(), (Ranges{{0, 4}, {8, 12}}));
			EXPECT_EQ(opens, 1);
			EXPECT_EQ(closes, 0);
		} else {
			EXPECT_EQ(regions(), (Ranges{{0, 4}}));
			EXPECT_EQ(opens, closes);
		}
		/* Unmapping closes what is left; the table is the test's. */
		EXPECT_EQ(unmap(0, 16), 0);
	}
	EXPECT_TRUE(made) << "the copy never succeeded";
}

TEST_F(Mappings, MappingOverAMappingReplacesIt)
{
	ASSERT_EQ(map(0, 8), BASE);
	ASSERT_EQ(map(2, 2, PROT_READ), BASE + 2 * K);
	EXPECT_EQ(regions(), (Ranges{{0, 2}, {2, 4}, {4, 8}}));
	EXPECT_EQ(at(2)->vm_flags & VM_ACCESS_FLAGS, VM_READ);
	EXPECT_EQ(mm_->total_vm, 8UL);
	/* Without replacing: refused when anything is there. */
	EXPECT_EQ(map(3, 4, PROT_READ, MAP_FIXED_NOREPLACE), (unsigned long)-EEXIST);
}

TEST_F(Mappings, UnmapSplitsAndHonoursTheRegionLimit)
{
	int saved = sysctl_max_map_count;

	ASSERT_EQ(map(0, 10), BASE);
	ASSERT_EQ(unmap(4, 2), 0);
	EXPECT_EQ(regions(), (Ranges{{0, 4}, {6, 10}}));
	EXPECT_EQ(at(6)->vm_pgoff, (BASE >> PAGE_SHIFT) + 6);
	EXPECT_EQ(mm_->total_vm, 8UL);

	/* At the limit a hole in the middle is refused, whole... */
	sysctl_max_map_count = 2;
	EXPECT_EQ(unmap(7, 1), -ENOMEM);
	EXPECT_EQ(regions(), (Ranges{{0, 4}, {6, 10}}));
	/* ...but the head or tail of a region can go. */
	EXPECT_EQ(unmap(6, 1), 0);
	EXPECT_EQ(unmap(3, 1), 0);
	EXPECT_EQ(regions(), (Ranges{{0, 3}, {7, 10}}));
	sysctl_max_map_count = saved;

	/* One call over several regions and the gap between. */
	EXPECT_EQ(unmap(1, 8), 0);
	EXPECT_EQ(regions(), (Ranges{{0, 1}, {9, 10}}));
	EXPECT_EQ(mm_->total_vm, 2UL);
}

TEST_F(Mappings, UnmapArguments)
{
	ASSERT_EQ(map(0, 4), BASE);
	const struct {
		unsigned long start;
		size_t len;
		int result;
		Ranges after;
	} cases[] = {
		{BASE + 8 * K, K, 0, {{0, 4}}},			/* nothing there */
		{BASE, 0, -EINVAL, {{0, 4}}},			/* empty */
		{BASE + 1, K, -EINVAL, {{0, 4}}},		/* unaligned start */
		{~0UL & PAGE_MASK, 2 * K, -EINVAL, {{0, 4}}},	/* beyond the space */
		{BASE + 3 * K, 1, 0, {{0, 3}}},			/* length rounded up */
	};

	for (const auto &c : cases) {
		EXPECT_EQ(vm_munmap(c.start, c.len), c.result) << std::hex << c.start << " " << c.len;
		EXPECT_EQ(regions(), c.after) << std::hex << c.start << " " << c.len;
	}
}

TEST_F(Mappings, SealedRegionsStayMapped)
{
	ASSERT_EQ(map(0, 4), BASE);
	ASSERT_EQ(map(4, 4, PROT_READ), BASE + 4 * K);
	mmap_write_lock(mm_);
	vm_flags_set(vma_lookup(mm_, BASE + 4 * K), VM_SEALED);
	mmap_write_unlock(mm_);
	EXPECT_EQ(unmap(0, 8), -EPERM);
	EXPECT_EQ(unmap(5, 1), -EPERM);
	EXPECT_EQ(regions(), (Ranges{{0, 4}, {4, 8}}));
	EXPECT_EQ(map(6, 1), (unsigned long)-EPERM);
}

TEST_F(Mappings, PlacedMappingsKeepClearOfEachOther)
{
	unsigned long a = vm_mmap(nullptr, 0, 16 * K, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, 0);
	unsigned long b = vm_mmap(nullptr, 0, 16 * K, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, 0);

	ASSERT_FALSE(IS_ERR_VALUE(a));
	ASSERT_FALSE(IS_ERR_VALUE(b));
	/* Top-down below the base, the second right under the first. */
	EXPECT_LE(a + 16 * K, mm_->mmap_base);
	EXPECT_EQ(b + 16 * K, a);
	EXPECT_EQ(vm_mmap(nullptr, 0, 0, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, 0), (unsigned long)-EINVAL);
	EXPECT_EQ(vm_mmap(nullptr, 0, K, PROT_READ, MAP_ANONYMOUS, 0), (unsigned long)-EINVAL);
}

TEST_F(Mappings, BrkGrowsShrinksAndStopsBelowAStack)
{
	mm_->start_brk = mm_->brk = BASE;
	EXPECT_EQ(sys_brk(BASE + 3 * K + 5), BASE + 3 * K + 5);
	EXPECT_EQ(regions(), (Ranges{{0, 4}}));
	/* Moving the end within its last page, up and down: C libraries
	 * round the heap's end to a page this way and check the result. */
	EXPECT_EQ(sys_brk(BASE + 4 * K - 16), BASE + 4 * K - 16);
	EXPECT_EQ(mm_->brk, BASE + 4 * K - 16);
	EXPECT_EQ(sys_brk(BASE + 3 * K + 5), BASE + 3 * K + 5);
	EXPECT_EQ(regions(), (Ranges{{0, 4}}));
	EXPECT_EQ(sys_brk(BASE + 6 * K), BASE + 6 * K);
	EXPECT_EQ(regions(), (Ranges{{0, 6}}));
	EXPECT_EQ(mm_->data_vm, 6UL);
	EXPECT_EQ(sys_brk(BASE + 2 * K), BASE + 2 * K);
	EXPECT_EQ(regions(), (Ranges{{0, 2}}));
	EXPECT_EQ(mm_->data_vm, 2UL);
	/* Below the start: the current end stays. */
	EXPECT_EQ(sys_brk(BASE - K), BASE + 2 * K);

	/* A stack above: the heap keeps its guard gap and a page clear. */
	unsigned long gap_pages = stack_guard_gap / K;
	unsigned long stack = 2 + gap_pages + 4;
	ASSERT_EQ(map(stack, 4, PROT_READ | PROT_WRITE, MAP_GROWSDOWN), BASE + stack * K);
	EXPECT_EQ(sys_brk(BASE + (stack - gap_pages) * K), BASE + 2 * K);
	EXPECT_EQ(sys_brk(BASE + (stack - gap_pages - 1) * K), BASE + (stack - gap_pages - 1) * K);
	EXPECT_EQ(regions(), (Ranges{{0, stack - gap_pages - 1}, {stack, stack + 4}}));
}

/* The flags of [page, page + pages) changed the way a protection change
 * does it: modify, then set the flags on the region returned. */
int change_flags(struct mm_struct *mm, unsigned long page, unsigned long pages, vm_flags_t set, vm_flags_t clear)
{
	unsigned long start = BASE + page * K, end = start + pages * K;
	struct vm_area_struct *vma, *prev;

	mmap_write_lock(mm);
	vma = find_vma_prev(mm, start, &prev);
	VMA_ITERATOR(vmi, mm, start);
	vma_iter_load(&vmi);
	vma = vma_modify_flags(&vmi, prev, vma, start, end, (vma->vm_flags | set) & ~clear);
	if (!IS_ERR(vma))
		vm_flags_reset(vma, (vma->vm_flags | set) & ~clear);
	mmap_write_unlock(mm);
	return IS_ERR(vma) ? (int)PTR_ERR(vma) : 0;
}

TEST_F(Mappings, ModifiedRangesSplitAndMergeBack)
{
	int saved = sysctl_max_map_count;

	ASSERT_EQ(map(0, 9), BASE);
	/* The middle third: three regions; back again: one. */
	EXPECT_EQ(change_flags(mm_, 3, 3, 0, VM_WRITE), 0);
	EXPECT_EQ(regions(), (Ranges{{0, 3}, {3, 6}, {6, 9}}));
	EXPECT_EQ(at(4)->vm_flags & VM_WRITE, 0UL);
	EXPECT_EQ(at(6)->vm_pgoff, (BASE >> PAGE_SHIFT) + 6);
	EXPECT_EQ(change_flags(mm_, 3, 3, VM_WRITE, 0), 0);
	EXPECT_EQ(regions(), (Ranges{{0, 9}}));

	/* The head of a region given the flags of the one before moves the
	 * boundary; the count stays. */
	EXPECT_EQ(change_flags(mm_, 5, 4, 0, VM_WRITE), 0);
	EXPECT_EQ(regions(), (Ranges{{0, 5}, {5, 9}}));
	EXPECT_EQ(change_flags(mm_, 5, 2, VM_WRITE, 0), 0);
	EXPECT_EQ(regions(), (Ranges{{0, 7}, {7, 9}}));
	EXPECT_EQ(at(7)->vm_pgoff, (BASE >> PAGE_SHIFT) + 7);
	/* The tail given the flags of the one after. */
	EXPECT_EQ(change_flags(mm_, 6, 1, 0, VM_WRITE), 0);
	EXPECT_EQ(regions(), (Ranges{{0, 6}, {6, 9}}));

	/* At the limit a split is refused and nothing changes. */
	sysctl_max_map_count = 2;
	EXPECT_EQ(change_flags(mm_, 2, 1, VM_EXEC, 0), -ENOMEM);
	EXPECT_EQ(regions(), (Ranges{{0, 6}, {6, 9}}));
	sysctl_max_map_count = saved;
	/* Regions differing only in soft-dirty merge. */
	EXPECT_EQ(change_flags(mm_, 6, 3, VM_WRITE, VM_SOFTDIRTY), 0);
	EXPECT_EQ(regions(), (Ranges{{0, 9}}));
}

/* A walk over every region that modifies each one in turn (as releasing a
 * fault handler's registrations does) leaves the cursor on the region
 * returned, whether it merged, split or stayed whole, so the walk reaches
 * every region after it. */
TEST_F(Mappings, ModifyingWalkVisitsEveryRegion)
{
	constexpr unsigned long RW = PROT_READ | PROT_WRITE;
	struct Layout {
		const char *what;
		Ranges marked;	       /* regions given VM_UFFD_MISSING, each its own */
		Ranges unmarked;       /* plain regions between them */
		unsigned long prot;    /* of the plain regions */
		Ranges after;
	};
	const Layout layouts[] = {
		{"apart, nothing merges", {{0, 1}, {2, 3}, {4, 5}}, {}, RW, {{0, 1}, {2, 3}, {4, 5}}},
		{"touching a region of another protection", {{0, 1}, {2, 3}}, {{1, 2}}, PROT_READ,
		 {{0, 1}, {1, 2}, {2, 3}}},
		{"merging into the region after", {{0, 1}, {3, 4}}, {{1, 2}}, RW, {{0, 2}, {3, 4}}},
		{"merging into the region before", {{1, 2}, {3, 4}}, {{0, 1}}, RW, {{0, 2}, {3, 4}}},
		{"joining the regions on both sides", {{0, 1}, {2, 3}, {4, 5}}, {{1, 2}, {3, 4}}, RW, {{0, 5}}},
	};

	for (const Layout &l : layouts) {
		SCOPED_TRACE(l.what);
		for (auto [a, b] : l.marked) {
			ASSERT_EQ(map(a, b - a), BASE + a * K);
			ASSERT_EQ(change_flags(mm_, a, b - a, VM_UFFD_MISSING, 0), 0);
		}
		for (auto [a, b] : l.unmarked)
			ASSERT_EQ(map(a, b - a, l.prot), BASE + a * K);
		/* Marked regions stay apart from each other and the rest. */
		ASSERT_EQ(regions().size(), l.marked.size() + l.unmarked.size());

		struct vm_area_struct *vma, *prev = nullptr;
		int visited = 0;
		VMA_ITERATOR(vmi, mm_, 0);

		mmap_write_lock(mm_);
		for_each_vma(vmi, vma) {
			if (!(vma->vm_flags & VM_UFFD_MISSING)) {
				prev = vma;
				continue;
			}
			visited++;
			vma = vma_modify_flags(&vmi, prev, vma, vma->vm_start, vma->vm_end,
					       vma->vm_flags & ~VM_UFFD_MISSING);
			ASSERT_FALSE(IS_ERR(vma));
			vm_flags_reset(vma, vma->vm_flags & ~VM_UFFD_MISSING);
			prev = vma;
		}
		mmap_write_unlock(mm_);
		EXPECT_EQ(visited, (int)l.marked.size());
		EXPECT_EQ(regions(), l.after);
		for (auto [a, b] : l.marked)
			EXPECT_EQ(at(a)->vm_flags & VM_UFFD_MISSING, 0UL) << "page " << a;
		ASSERT_EQ(unmap(0, 8), 0);
	}
}

/* A region that has had anonymous memory: growth keeps its record's tree
 * keys in step. */
struct FakeAnon {
	struct anon_vma av = {};

	FakeAnon()
	{
		av.root = &av;
		init_rwsem(&av.rwsem);
		av.rb_root = RB_ROOT_CACHED;
	}
};

TEST_F(Mappings, StacksGrowDownToTheGuardGapOfTheRegionBelow)
{
	FakeAnon anon;
	unsigned long gap = stack_guard_gap / K, stack = 2 * gap + 100;

	ASSERT_EQ(map(0, 4), BASE);
	ASSERT_EQ(map(stack, 4, PROT_READ | PROT_WRITE, MAP_GROWSDOWN), BASE + stack * K);
	mmap_write_lock(mm_);
	struct vm_area_struct *st = vma_lookup(mm_, BASE + stack * K), *heap = vma_lookup(mm_, BASE);
	st->anon_vma = &anon.av;
	const struct {
		struct vm_area_struct *vma;
		unsigned long addr;
		int result;
		unsigned long start_page;
	} cases[] = {
		{heap, BASE + 100 * K, -EFAULT, stack},		/* not a stack */
		{st, BASE + (stack - 10) * K + 123, 0, stack - 10},	/* rounded down */
		{st, BASE + (stack - 5) * K, 0, stack - 10},		/* already covered */
		{st, BASE + (4 + gap) * K, 0, 4 + gap},			/* exactly at the gap */
		{st, BASE + (3 + gap) * K, -ENOMEM, 4 + gap},		/* inside the gap */
		{st, 4 * K, -EPERM, 4 + gap},				/* below the lowest address */
	};
	for (const auto &c : cases) {
		EXPECT_EQ(expand_downwards(c.vma, c.addr), c.result) << std::hex << c.addr;
		EXPECT_EQ(st->vm_start, BASE + c.start_page * K) << std::hex << c.addr;
	}
	/* The offset moved with the start; the tree holds the new range. */
	EXPECT_EQ(st->vm_pgoff, (BASE >> PAGE_SHIFT) + 4 + gap);
	EXPECT_EQ(find_vma(mm_, BASE + 5 * K), st);
	EXPECT_EQ(mm_->stack_vm, stack + 4 - (4 + gap));
	/* An inaccessible region below does not hold a stack back. */
	vm_flags_clear(heap, VM_ACCESS_FLAGS);
	EXPECT_EQ(expand_downwards(st, BASE + 4 * K), 0);
	EXPECT_EQ(st->vm_start, BASE + 4 * K);
	st->anon_vma = nullptr;
	mmap_write_unlock(mm_);
}

TEST_F(Mappings, SpecialMappingsServeTheirPagesWhole)
{
	struct page *pages[3] = {alloc_page(GFP_KERNEL), alloc_page(GFP_KERNEL), nullptr};
	const struct vm_special_mapping sm = {"[special]", pages, nullptr, nullptr, nullptr}, other = sm;
	const vm_flags_t flags = VM_READ | VM_MAYREAD | VM_LOCKED;

	ASSERT_TRUE(pages[0] && pages[1]);
	mmap_write_lock(mm_);
	struct vm_area_struct *vma = _install_special_mapping(mm_, BASE, 2 * K, flags, &sm);
	ASSERT_FALSE(IS_ERR(vma));
	EXPECT_TRUE(vma_is_special_mapping(vma, &sm));
	EXPECT_FALSE(vma_is_special_mapping(vma, &other));
	/* Never locked, never grown. */
	EXPECT_EQ(vma->vm_flags & (VM_LOCKED | VM_DONTEXPAND), VM_DONTEXPAND);
	EXPECT_STREQ(vma->vm_ops->name(vma), "[special]");
	EXPECT_EQ(mm_->total_vm, 2UL);

	/* Each page by its offset, with a reference; none past the end. */
	for (pgoff_t pgoff = 0; pgoff < 3; pgoff++) {
		struct vm_fault vmf = {};

		vmf.vma = vma;
		vmf.pgoff = pgoff;
		if (pgoff < 2) {
			EXPECT_EQ(vma->vm_ops->fault(&vmf), 0u) << pgoff;
			EXPECT_EQ(vmf.page, pages[pgoff]);
			EXPECT_EQ(page_ref_count(pages[pgoff]), 2);
			put_page(vmf.page);
		} else {
			EXPECT_EQ(vma->vm_ops->fault(&vmf), (unsigned int)VM_FAULT_SIGBUS);
		}
	}
	/* Nothing may overlap it. */
	EXPECT_EQ(PTR_ERR(_install_special_mapping(mm_, BASE + K, 2 * K, flags, &other)), -ENOMEM);
	mmap_write_unlock(mm_);
	EXPECT_EQ(regions(), (Ranges{{0, 2}}));

	/* Half of it cannot go; all of it can. */
	EXPECT_EQ(unmap(1, 1), -EINVAL);
	EXPECT_EQ(regions(), (Ranges{{0, 2}}));
	EXPECT_EQ(unmap(0, 2), 0);
	EXPECT_EQ(regions(), Ranges{});
	__free_page(pages[0]);
	__free_page(pages[1]);
}

TEST_F(Mappings, RemapFilePagesTakesOnlySharedFileRegions)
{
	/* Shared memory needs tmpfs, which this program lacks: a private
	 * region stands where the shared one would be. */
	ASSERT_EQ(map(0, 4), BASE);
	ASSERT_EQ(map(8, 4), BASE + 8 * K);
	const struct {
		const char *what;
		unsigned long start, size, prot, pgoff;
	} cases[] = {
		{"with a protection", BASE + 8 * K, 2 * K, PROT_READ, 0},
		{"empty after rounding", BASE + 8 * K, K - 1, 0, 0},
		{"offset wraps", BASE + 8 * K, 2 * K, 0, ~0UL},
		{"nothing mapped", BASE + 4 * K, K, 0, 0},
		{"private", BASE, 2 * K, 0, 0},
	};
	for (const auto &c : cases)
		EXPECT_EQ(sys_remap_file_pages(c.start, c.size, c.prot, c.pgoff, 0), -EINVAL) << c.what;
	EXPECT_EQ(regions(), (Ranges{{0, 4}, {8, 12}}));
}

/* A region's own policy of the given mode over this node. */
static void give_policy(struct mm_struct *mm, unsigned long page, unsigned short mode)
{
	nodemask_t nodes;

	nodes_clear(nodes);
	node_set(numa_node_id(), nodes);
	ASSERT_EQ(do_set_mempolicy(mode, 0, &nodes), 0);
	struct mempolicy *pol = mpol_dup(current->mempolicy);
	numa_default_policy();
	ASSERT_FALSE(IS_ERR_OR_NULL(pol));
	mmap_write_lock(mm);
	vma_lookup(mm, BASE + page * K)->vm_policy = pol;
	mmap_write_unlock(mm);
}

TEST_F(Mappings, HomeNodeOfBindPoliciesInARange)
{
	const unsigned long node = (unsigned long)numa_node_id();

	numa_policy_init_once();
	ASSERT_EQ(map(0, 8), BASE);
	ASSERT_EQ(map(8, 2, PROT_READ), BASE + 8 * K);
	ASSERT_EQ(map(12, 2), BASE + 12 * K);
	const struct {
		const char *what;
		unsigned long start, len, home, flags;
		long result;
	} refused[] = {
		{"unaligned", BASE + 1, K, node, 0, -EINVAL},
		{"flags", BASE, K, node, 1, -EINVAL},
		{"no such node", BASE, K, MAX_NUMNODES, 0, -EINVAL},
		{"wraps", BASE, ~0UL - 2 * K, node, 0, -EINVAL},
		{"empty", BASE, 0, node, 0, 0},
		{"no region has a policy", BASE, 14 * K, node, 0, -ENOENT},
	};
	for (const auto &c : refused)
		EXPECT_EQ(sys_set_mempolicy_home_node(c.start, c.len, c.home, c.flags), c.result) << c.what;

	/* Pages 2-5 of the bound region get the home; the region splits
	 * around them and the rest keeps the policy as it was. */
	give_policy(mm_, 0, MPOL_BIND);
	EXPECT_EQ(sys_set_mempolicy_home_node(BASE + 2 * K, 4 * K, node, 0), 0);
	EXPECT_EQ(regions(), (Ranges{{0, 2}, {2, 6}, {6, 8}, {8, 10}, {12, 14}}));
	EXPECT_EQ(at(2)->vm_policy->home_node, (int)node);
	EXPECT_EQ(at(0)->vm_policy->home_node, NUMA_NO_NODE);
	EXPECT_EQ(at(6)->vm_policy->home_node, NUMA_NO_NODE);
	EXPECT_EQ(at(6)->vm_policy->mode, (unsigned short)MPOL_BIND);
	/* Setting it over the rest makes the policies equal again: one
	 * region. */
	EXPECT_EQ(sys_set_mempolicy_home_node(BASE, 8 * K, node, 0), 0);
	EXPECT_EQ(regions(), (Ranges{{0, 8}, {8, 10}, {12, 14}}));

	/* Interleaving has no home. */
	give_policy(mm_, 12, MPOL_INTERLEAVE);
	EXPECT_EQ(sys_set_mempolicy_home_node(BASE + 12 * K, 2 * K, node, 0), -EOPNOTSUPP);
}

/* The commit reserves follow memory coming and going, unless the
 * administrator switched them off or set them to their cap. */
TEST(CommitReserves, FollowMemoryComingAndGoing)
{
	const unsigned long saved_user = sysctl_user_reserve_kbytes, saved_admin = sysctl_admin_reserve_kbytes;
	constexpr unsigned long ONLINE = 0, OFFLINE = 2, HUGE = ~0UL >> 1;
	const long free_pages = (long)global_zone_page_state(NR_FREE_PAGES);
	const unsigned long free_kb = free_pages > 0 ? (unsigned long)free_pages * (K / 1024) : 0;
	const unsigned long user = min(free_kb / 32, 131072UL), admin = min(free_kb / 32, 8192UL);
	const struct {
		unsigned long action, user_before, admin_before, user_after, admin_after;
	} cases[] = {
		{ONLINE, 1000, 1000, user, admin},		/* recomputed */
		{ONLINE, 0, 0, 0, 0},				/* switched off */
		{ONLINE, 131072, 8192, 131072, 8192},		/* at the cap */
		{OFFLINE, HUGE, 5, user, 5},			/* more than is free */
		{OFFLINE, 5, HUGE, 5, admin},
		{1, HUGE, HUGE, HUGE, HUGE},			/* other events */
	};

	for (const auto &c : cases) {
		sysctl_user_reserve_kbytes = c.user_before;
		sysctl_admin_reserve_kbytes = c.admin_before;
		EXPECT_EQ(reserve_mem_notifier(nullptr, c.action, nullptr), NOTIFY_OK);
		EXPECT_EQ(sysctl_user_reserve_kbytes, c.user_after) << c.action << " " << c.user_before;
		EXPECT_EQ(sysctl_admin_reserve_kbytes, c.admin_after) << c.action << " " << c.admin_before;
	}
	sysctl_user_reserve_kbytes = saved_user;
	sysctl_admin_reserve_kbytes = saved_admin;
}

/* Page-table pages counted on the nodes, every CPU's difference folded. */
unsigned long tables()
{
	refresh_cpu_vm_stats(true);
	return global_node_page_state(NR_PAGETABLE);
}

TEST_F(Mappings, UnmapAndTearDownFreeThePageTables)
{
	unsigned long before = tables();
	spinlock_t *ptl;

	ASSERT_EQ(map(0, 4), BASE);
	ASSERT_EQ(map(1 << 18, 4, PROT_READ), BASE + (1UL << 18) * K);
	/* Tables below both regions, as faults would build them. */
	for (unsigned long page : {0UL, 1UL << 18}) {
		pte_t *pte = get_locked_pte(mm_, BASE + page * K, &ptl);

		ASSERT_NE(pte, nullptr);
		pte_unmap_unlock(pte, ptl);
	}
	EXPECT_GT(tables(), before);
	/* Unmapping the first region frees its PTE and PMD tables (no other
	 * region lies in their gigabyte), not the PUD table both share. */
	unsigned long both = tables();
	EXPECT_EQ(unmap(0, 4), 0);
	EXPECT_EQ(tables(), both - 2);
	/* The tear-down frees the rest. */
	current->mm = saved_mm_;
	mmput(mm_);
	EXPECT_EQ(tables(), before);
	mm_ = mm_alloc();
	ASSERT_NE(mm_, nullptr);
}

} // namespace

} // namespace vma_test
