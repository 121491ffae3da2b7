// In-kernel tests of MMU notifiers: a subscriber of a fresh address space
// hears of munmap before and after the entries go, and the tear-down
// releases it.
#include <korvu/ktest.h>
#include <korvu/ktest_mm.h>
#include <korvu/mm.h>
#include <korvu/mmu_notifier.h>
#include <uapi/korvu/mman.h>

namespace mmu_notifier_ktest {

// One Listener is attached to an address space twice, as a whole-space subscriber and as a range
// subscriber, and its callbacks append letters to one shared log. The test unmaps a mapping, then
// checks the letters' order, the reported bounds and the sequence count. Both subscriptions must
// end before the function returns, since the Listener lives on its stack.
constexpr unsigned long K = PAGE_SIZE;

struct Listener {
	// Embedded by value: callbacks get a pointer to this member and step back to the Listener with
	// container_of.
	struct mmu_notifier sub;
	struct mmu_interval_notifier range_sub;
	char log[8];
	int n;
	unsigned long start, end;
	int event;
	bool saw_mapping_at_start;
	unsigned long range_seq;
};

static void note(Listener *l, char c)
{
	// The last byte stays zero, so seven letters fit and later ones are dropped silently.
	if (l->n < (int)sizeof(l->log) - 1)
		l->log[l->n++] = c;
}

static int on_start(struct mmu_notifier *sub, const struct mmu_notifier_range *range)
{
	Listener *l = container_of(sub, Listener, sub);

	note(l, 's');
	l->start = range->start;
	l->end = range->end;
	l->event = range->event;
	return 0;
}

static void on_end(struct mmu_notifier *sub, const struct mmu_notifier_range *range) { note(container_of(sub, Listener, sub), 'e'); }

static void on_release(struct mmu_notifier *sub, struct mm_struct *mm) { note(container_of(sub, Listener, sub), 'r'); }

static const struct mmu_notifier_ops listener_ops = {
	.release = on_release, .invalidate_range_start = on_start, .invalidate_range_end = on_end};

static bool on_range(struct mmu_interval_notifier *sub, const struct mmu_notifier_range *range, unsigned long cur_seq)
{
	Listener *l = container_of(sub, Listener, range_sub);

	// Storing the new count in the subscriber is what lets mmu_interval_read_retry() find an
	// earlier read stale.
	mmu_interval_set_seq(sub, cur_seq);
	l->range_seq = cur_seq;
	note(l, 'i');
	return true;
}

static const struct mmu_interval_notifier_ops range_ops = {on_range};

static void munmap_is_bracketed(struct mm_struct *mm, void *arg)
{
	struct ktest *t = (struct ktest *)arg;
	Listener l = {};
	unsigned long addr, seq;

	addr = vm_mmap(nullptr, 0, 16 * K, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, 0);
	KTEST_ASSERT(t, !IS_ERR_VALUE(addr));
	l.sub.ops = &listener_ops;
	KTEST_ASSERT(t, mmu_notifier_register(&l.sub, mm) == 0);
	// Covers only page 4 of the 16, so the unmap overlaps this range without sharing its bounds.
	KTEST_ASSERT(t, mmu_interval_notifier_insert(&l.range_sub, mm, addr + 4 * K, K, &range_ops) == 0);
	seq = mmu_interval_read_begin(&l.range_sub);

	KTEST_EXPECT_EQ(t, vm_munmap(addr, 16 * K), 0);
	/* The range subscriber first, then start and end around the zap. */
	KTEST_EXPECT(t, l.n == 3 && l.log[0] == 'i' && l.log[1] == 's' && l.log[2] == 'e');
	KTEST_EXPECT_EQ(t, l.start, addr);
	KTEST_EXPECT_EQ(t, l.end, addr + 16 * K);
	KTEST_EXPECT_EQ(t, l.event, (int)MMU_NOTIFY_UNMAP);
	KTEST_EXPECT(t, mmu_interval_read_retry(&l.range_sub, seq));
	// The count is odd while an invalidation hitting a range subscriber runs, and on_range saved
	// it then.
	KTEST_EXPECT_EQ(t, l.range_seq & 1, 1UL);

	mmu_interval_notifier_remove(&l.range_sub);
	mmu_notifier_unregister(&l.sub, mm);
	/* Unregistering a linked subscriber releases it once. */
	KTEST_EXPECT(t, l.n == 4 && l.log[3] == 'r');
}

KTEST(mmu_notifier, munmap_is_bracketed_by_start_and_end)
{
	KTEST_ASSERT(t, ktest_run_on_fresh_mm(munmap_is_bracketed, t));
}

} // namespace mmu_notifier_ktest
