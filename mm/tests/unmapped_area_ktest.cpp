// In-kernel tests of where new mappings go: the top-down and bottom-up
// searches, hints, fixed requests, the low window, the guard gap below
// stacks, and the alignment of file mappings some processors need.
#include <arch/mmap_align.h>
#include <arch/page.h>
#include <arch/ptrace.h>
#include <korvu/ktest.h>
#include <korvu/ktest_mm.h>
#include <korvu/mm.h>
#include <korvu/mmap_lock.h>
#include <korvu/sched.h>
#include <korvu/string.h>
#include <uapi/korvu/errno.h>
#include <uapi/korvu/mman.h>
#include <uapi/korvu/resource.h>

namespace unmapped_area_ktest {

constexpr unsigned long K = PAGE_SIZE, BASE = 0x10000000;
constexpr bool both_layouts[] = {true, false};

static void pick_layout(struct mm_struct *mm, bool topdown)
{
	const struct rlimit stack = {8UL << 20, RLIM_INFINITY};

	arch_pick_mmap_layout(mm, &stack);
	if (topdown)
		set_bit(MMF_TOPDOWN, &mm->flags);
	else
		clear_bit(MMF_TOPDOWN, &mm->flags);
}

static unsigned long map(unsigned long addr, unsigned long len, unsigned long flags = 0)
{
	return vm_mmap(nullptr, addr, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | flags, 0);
}

static void top_down(struct mm_struct *mm, void *arg)
{
	struct ktest *t = (struct ktest *)arg;
	unsigned long a, b, c;

	pick_layout(mm, true);
	a = map(0, 4 * K);
	b = map(0, 4 * K, MAP_PRIVATE);
	KTEST_ASSERT(t, !IS_ERR_VALUE(a) && !IS_ERR_VALUE(b));
	/* Each new mapping goes right below the last, under the base; the
	 * two merge into one region. */
	KTEST_EXPECT_EQ(t, a + 4 * K, mm->mmap_base);
	KTEST_EXPECT_EQ(t, b + 4 * K, a);
	KTEST_EXPECT_EQ(t, mm->map_count, 1);
	/* Above 4 GiB when asked, in the low window when asked. */
	c = map(0, K, MAP_ABOVE4G);
	KTEST_EXPECT_GE(t, c, 0x100000000UL);
	c = map(0, K, MAP_32BIT);
	KTEST_EXPECT(t, c >= 0x40000000UL && c + K <= 0x80000000UL);
	/* Larger than the space: refused. */
	KTEST_EXPECT_EQ(t, arch_get_unmapped_area_topdown(nullptr, 0, task_size_64bit(1) + K, 0, 0, 0),
			(unsigned long)-ENOMEM);
}

KTEST(unmapped_area, top_down_layout_fills_downwards_from_the_base)
{
	KTEST_ASSERT(t, ktest_run_on_fresh_mm(top_down, t));
}

static void bottom_up(struct mm_struct *mm, void *arg)
{
	struct ktest *t = (struct ktest *)arg;
	unsigned long a, b;

	pick_layout(mm, false);
	a = map(0, 4 * K);
	b = map(0, 2 * K);
	KTEST_EXPECT_EQ(t, a, mm->mmap_legacy_base);
	KTEST_EXPECT_EQ(t, b, a + 4 * K);
}

KTEST(unmapped_area, legacy_layout_fills_upwards_from_its_base)
{
	KTEST_ASSERT(t, ktest_run_on_fresh_mm(bottom_up, t));
}

/* Hints in both layouts: a free hint is taken (rounded to a page, up for
 * the bottom-up search and down for the top-down one), an occupied one is
 * not, and the guard gap below a stack is kept free. */
static void hints(struct mm_struct *mm, void *arg)
{
	struct ktest *t = (struct ktest *)arg;
	const unsigned long stack_top = BASE + 1024 * K;
	const unsigned long gap = stack_guard_gap;
	static const struct {
		bool topdown;
		unsigned long hint, len, want; /* want 0: anywhere but the hint */
	} cases[] = {
		{true, BASE + 8 * K, K, BASE + 8 * K},
		{false, BASE + 8 * K, K, BASE + 8 * K},
		{true, BASE + 8 * K + 5, K, BASE + 8 * K},
		{false, BASE + 8 * K + 5, K, BASE + 9 * K},
		{true, BASE, K, 0},		/* occupied */
		{false, BASE + 3 * K, 2 * K, 0}, /* runs into the region */
		{true, BASE + 4 * K, K, BASE + 4 * K}, /* right after it */
	};

	KTEST_ASSERT_EQ(t, map(BASE, 4 * K, MAP_FIXED), BASE);
	for (const auto &c : cases) {
		unsigned long got;

		pick_layout(mm, c.topdown);
		mmap_write_lock(mm);
		got = c.topdown ? arch_get_unmapped_area_topdown(nullptr, c.hint, c.len, 0, 0, 0) :
				  arch_get_unmapped_area(nullptr, c.hint, c.len, 0, 0, 0);
		mmap_write_unlock(mm);
		if (c.want)
			KTEST_EXPECT_EQ(t, got, c.want);
		else
			KTEST_EXPECT(t, !IS_ERR_VALUE(got) && (got + c.len <= BASE || got >= BASE + 4 * K));
	}

	/* A stack keeps the gap below itself free of hinted mappings. */
	KTEST_ASSERT_EQ(t, map(stack_top - 4 * K, 4 * K, MAP_FIXED | MAP_GROWSDOWN), stack_top - 4 * K);
	for (bool topdown : both_layouts) {
		unsigned long in_gap, below_gap;

		pick_layout(mm, topdown);
		in_gap = map(stack_top - 4 * K - gap, K);
		below_gap = map(stack_top - 4 * K - gap - K, K);
		KTEST_EXPECT_NE(t, in_gap, stack_top - 4 * K - gap);
		KTEST_EXPECT_EQ(t, below_gap, stack_top - 4 * K - gap - K);
		KTEST_EXPECT_EQ(t, vm_munmap(in_gap, K), 0);
		KTEST_EXPECT_EQ(t, vm_munmap(below_gap, K), 0);
	}
}

KTEST(unmapped_area, hints_are_taken_when_free)
{
	KTEST_ASSERT(t, ktest_run_on_fresh_mm(hints, t));
}

/* Fixed requests: replace what is there, or fail with MAP_FIXED_NOREPLACE;
 * and the call's entry takes whole-page offsets only. */
static void fixed_requests(struct mm_struct *mm, void *arg)
{
	struct ktest *t = (struct ktest *)arg;
	struct pt_regs regs = {};

	pick_layout(mm, true);
	KTEST_ASSERT_EQ(t, map(BASE, 4 * K, MAP_FIXED), BASE);
	KTEST_EXPECT_EQ(t, map(BASE + 2 * K, 4 * K, MAP_FIXED_NOREPLACE), (unsigned long)-EEXIST);
	KTEST_EXPECT_EQ(t, map(BASE + 4 * K, 4 * K, MAP_FIXED_NOREPLACE), BASE + 4 * K);
	KTEST_EXPECT_EQ(t, map(BASE + 2 * K, 4 * K, MAP_FIXED), BASE + 2 * K);
	KTEST_EXPECT_EQ(t, mm->map_count, 1);

	regs.di = BASE + 64 * K;
	regs.si = 2 * K;
	regs.dx = PROT_READ;
	regs.r10 = MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED;
	regs.r8 = (unsigned long)-1;
	regs.r9 = 100;
	KTEST_EXPECT_EQ(t, __x64_sys_mmap(&regs), -EINVAL);
	regs.r9 = 0;
	KTEST_EXPECT_EQ(t, __x64_sys_mmap(&regs), (long)(BASE + 64 * K));
	/* A file mapping needs an open descriptor. */
	regs.r10 = MAP_PRIVATE;
	regs.r8 = 1000;
	KTEST_EXPECT_EQ(t, __x64_sys_mmap(&regs), -EBADF);
	regs.di = BASE + 64 * K;
	regs.si = 2 * K;
	KTEST_EXPECT_EQ(t, __x64_sys_munmap(&regs), 0);
	KTEST_EXPECT_EQ(t, mm->map_count, 1);
}

KTEST(unmapped_area, fixed_requests_replace_or_refuse)
{
	KTEST_ASSERT(t, ktest_run_on_fresh_mm(fixed_requests, t));
}

/* Saves and restores the alignment state and the task's randomisation
 * flag around a test that changes them. */
struct align_state {
	struct va_alignment saved = va_align;
	unsigned int flags = current->flags;
	~align_state()
	{
		va_align = saved;
		current->flags = flags;
	}
};

static void file_alignment(struct mm_struct *mm, void *arg)
{
	struct ktest *t = (struct ktest *)arg;
	struct file *some_file = (struct file *)&some_file; /* only tested for non-null */
	static const unsigned long pgoffs[] = {0, 1, 5};
	align_state guard;

	pick_layout(mm, true);
	va_align = {ALIGN_VA_32 | ALIGN_VA_64, 0x7000, 0x3000};
	current->flags |= PF_RANDOMIZE;
	KTEST_EXPECT_EQ(t, get_align_mask(), 0x7000UL);
	mmap_write_lock(mm);
	for (bool topdown : both_layouts) {
		for (unsigned long pgoff : pgoffs) {
			unsigned long a = topdown ? arch_get_unmapped_area_topdown(some_file, 0, 3 * K, pgoff, 0, 0) :
						    arch_get_unmapped_area(some_file, 0, 3 * K, pgoff, 0, 0);

			KTEST_ASSERT(t, !IS_ERR_VALUE(a));
			/* The address aliases its file offset plus the forced bits. */
			KTEST_EXPECT_EQ(t, a & 0x7000, ((pgoff << PAGE_SHIFT) + 0x3000) & 0x7000);
		}
	}
	mmap_write_unlock(mm);

	/* When the mask applies. */
	static const struct {
		int flags;
		bool randomize;
		unsigned long want;
	} cases[] = {
		{-1, true, 0}, {ALIGN_VA_32, true, 0}, {ALIGN_VA_64, true, 0x7000}, {ALIGN_VA_64, false, 0}, {0, true, 0},
	};
	for (const auto &c : cases) {
		va_align.flags = c.flags;
		current->flags = c.randomize ? (guard.flags | PF_RANDOMIZE) : (guard.flags & ~PF_RANDOMIZE);
		KTEST_EXPECT_EQ(t, get_align_mask(), c.want);
	}
}

KTEST(unmapped_area, file_mappings_are_aligned_when_the_processor_needs_it)
{
	KTEST_ASSERT(t, ktest_run_on_fresh_mm(file_alignment, t));
}

KTEST(unmapped_area, align_option_values)
{
	static const struct {
		int before;
		const char *value;
		int after;
	} cases[] = {
		{3, "32", ALIGN_VA_32}, {3, "64", ALIGN_VA_64}, {3, "off", 0}, {0, "on", ALIGN_VA_32 | ALIGN_VA_64},
		{2, "bogus", 2},	{2, "", 2},		  {-1, "on", -1},
	};
	align_state guard;

	for (const auto &c : cases) {
		char buf[8];

		strscpy(buf, c.value, sizeof(buf));
		va_align.flags = c.before;
		KTEST_EXPECT_EQ(t, control_va_addr_alignment(buf), 1);
		KTEST_EXPECT_EQ(t, va_align.flags, c.after);
	}
}

} // namespace unmapped_area_ktest
