// Host tests of the commit charge and its sysctl handlers, stack-top
// randomisation, folio copies, pointer descriptions, the slab allocator's
// user-copy window check and the page-offline lock.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>

#include <host/log_capture.h>

#include <korvu/gfp.h>
#include <korvu/mm.h>
#include <korvu/printk.h>
#include <korvu/rwsem.h>
#include <korvu/sched.h>
#include <korvu/slab.h>
#include <korvu/sprintf.h>
#include <korvu/sysctl.h>

#include "../slab.h"

namespace util_test {

namespace {

// Runs memory-management helpers against the host build and compares their results, log text or
// process death with values worked out by hand. Several settings under test are globals shared by
// the whole program, so tests that change them save the old values and put them back. Message
// checks capture the log around one call, and heap checks first turn an object address into its
// slab. That lookup gives null for memory whose folio is not a slab. Objects are freed before the
// cache that made them is destroyed.
struct slab *virt_to_slab_for_test(const void *p)
{
	struct folio *folio = virt_to_folio(p);

	return folio_test_slab(folio) ? folio_slab(folio) : nullptr;
}

/* Puts the overcommit settings back after a test. */
class Overcommit : public ::testing::Test {
protected:
	void TearDown() override
	{
		sysctl_overcommit_memory = policy_;
		sysctl_overcommit_ratio = ratio_;
		sysctl_overcommit_kbytes = kbytes_;
		sysctl_admin_reserve_kbytes = admin_;
		// The tests also assign the policy variable directly, which leaves the batch alone, so the
		// batch has to be recomputed from the restored policy.
		mm_compute_batch(policy_);
	}

private:
	// The initialisers run when the fixture is constructed, once per test and before its body, so
	// they capture the values from before any change.
	int policy_ = sysctl_overcommit_memory, ratio_ = sysctl_overcommit_ratio;
	unsigned long kbytes_ = sysctl_overcommit_kbytes, admin_ = sysctl_admin_reserve_kbytes;
};

// Each row sits on one side of a boundary. Under the strict policy the total must stay below the
// limit: with 4000 kB, or 1000 pages of 4 KiB, a total of 999 passes and 1000 is refused. Without
// admin rights the 100 reserved pages come off first, so 899 passes and 900 is refused. Guessing
// compares the request alone with RAM, so exactly all of RAM still passes.
TEST_F(Overcommit, CommitCheckFollowsThePolicy)
{
	const long ram = (long)totalram_pages();
	const long base = (long)vm_memory_committed();
	ASSERT_GT(ram, 1000);
	// An absolute limit of 1000 pages, 100 of them kept for the administrator.
	const long limit = 1000 - base, half = ram / 2 - base;
	static const struct {
		int policy, ratio;
		unsigned long kbytes;
		bool admin;
		long pages; // relative to the limit of the case
		int expected;
	} cases[] = {
		{OVERCOMMIT_GUESS, 50, 0, false, 0, 0},
		{OVERCOMMIT_GUESS, 50, 0, false, 1, -ENOMEM},
		{OVERCOMMIT_ALWAYS, 50, 0, false, 1000000, 0},
		{OVERCOMMIT_NEVER, 50, 4000, true, -1, 0},
		{OVERCOMMIT_NEVER, 50, 4000, true, 0, -ENOMEM},
		{OVERCOMMIT_NEVER, 50, 4000, false, -101, 0},
		{OVERCOMMIT_NEVER, 50, 4000, false, -100, -ENOMEM},
		{OVERCOMMIT_NEVER, 50, 0, true, -1, 0},
		{OVERCOMMIT_NEVER, 50, 0, true, 0, -ENOMEM},
	};
	// 400 kB is 100 pages of 4 KiB, the gap between the admin and non-admin rows.
	sysctl_admin_reserve_kbytes = 400;
	bool reported = false;
	for (const auto &c : cases) {
		SCOPED_TRACE(testing::Message() << "policy " << c.policy << " kbytes " << c.kbytes << " pages "
						<< c.pages);
		sysctl_overcommit_memory = c.policy;
		sysctl_overcommit_ratio = c.ratio;
		sysctl_overcommit_kbytes = c.kbytes;
		// Turns the row's relative figure into a request: from RAM when guessing, from the
		// absolute limit when kbytes is set, otherwise from half of RAM, which matches the ratio
		// of 50.
		long pages = c.pages + (c.policy == OVERCOMMIT_GUESS ? ram : c.kbytes ? limit : half);
		if (c.policy == OVERCOMMIT_ALWAYS)
			pages = c.pages;

		LogCapture log;
		EXPECT_EQ(__vm_enough_memory(nullptr, pages, c.admin), c.expected);
		// A refused request leaves no charge behind.
		EXPECT_EQ((long)vm_memory_committed(), base + (c.expected ? 0 : pages));
		if (c.expected == 0) {
			// Without giving the charge back, base would be too low for the rows that follow.
			vm_unacct_memory(pages);
		} else if (!reported) {
			// Only the first refusal has its message checked; here that is the guessing row that
			// asks for one page more than RAM.
			char want[160];
			snprintf(want, sizeof(want),
				 "__vm_enough_memory: pid: 0, comm: swapper/0, bytes: %lu not enough memory for the "
				 "allocation\n",
				 (unsigned long)pages * PAGE_SIZE);
			EXPECT_NE(log.text().find(want), std::string::npos) << log.text();
			reported = true;
		}
	}
	// The limit: an absolute size wins over the ratio; no swap exists.
	sysctl_overcommit_kbytes = 4000;
	EXPECT_EQ(vm_commit_limit(), 1000u);
	sysctl_overcommit_kbytes = 0;
	sysctl_overcommit_ratio = 25;
	EXPECT_EQ(vm_commit_limit(), totalram_pages() * 25 / 100);
}

// Passes the text with its length and no terminating zero. The text must fit the 32-byte buffer.
// Only the handler's status is returned.
int write_entry(const struct ctl_table *t, const char *text)
{
	char buf[32];
	size_t len = strlen(text);
	loff_t pos = 0;

	memcpy(buf, text, len);
	return t->proc_handler(t, 1, buf, &len, &pos);
}

// The handler sets len to the bytes it produced and moves pos, which is why the same pos is used
// for the second call.
std::string read_entry(const struct ctl_table *t)
{
	char buf[32] = {};
	size_t len = sizeof(buf) - 1;
	loff_t pos = 0;

	EXPECT_EQ(t->proc_handler(t, 0, buf, &len, &pos), 0);
	// A second read finds the end.
	size_t more = sizeof(buf);
	EXPECT_EQ(t->proc_handler(t, 0, buf + len, &more, &pos), 0);
	EXPECT_EQ(more, 0u);
	return std::string(buf, len);
}

TEST_F(Overcommit, SysctlHandlers)
{
	// Lower and upper bounds for the policy entry; they are what makes 3 and -1 invalid below,
	// while x fails as a number.
	static int zero = 0, two = 2;
	// The entries as the mapping code registers them.
	const struct ctl_table policy = {"overcommit_memory", &sysctl_overcommit_memory, sizeof(int), 0644,
					 overcommit_policy_handler, nullptr, &zero, &two};
	const struct ctl_table ratio = {"overcommit_ratio", &sysctl_overcommit_ratio, sizeof(int), 0644,
					overcommit_ratio_handler, nullptr, nullptr, nullptr};
	const struct ctl_table kbytes = {"overcommit_kbytes", &sysctl_overcommit_kbytes, sizeof(unsigned long),
					 0644, overcommit_kbytes_handler, nullptr, nullptr, nullptr};

	ASSERT_EQ(write_entry(&policy, "0\n"), 0);
	// Taken under policy 0, so the batch for policy 2 has something to be compared with.
	int guess_batch = vm_committed_as_batch;
	ASSERT_EQ(write_entry(&policy, "2\n"), 0);
	EXPECT_EQ(sysctl_overcommit_memory, OVERCOMMIT_NEVER);
	EXPECT_EQ(read_entry(&policy), "2\n");
	// The strict policy reads the charge closely: a smaller batch.
	EXPECT_LE(vm_committed_as_batch, guess_batch);
	EXPECT_GE(vm_committed_as_batch, 32);
	for (const char *bad : {"3", "-1", "x"})
		EXPECT_EQ(write_entry(&policy, bad), -EINVAL) << bad;
	// Writing nothing is no change.
	EXPECT_EQ(write_entry(&policy, ""), 0);
	EXPECT_EQ(sysctl_overcommit_memory, OVERCOMMIT_NEVER);

	// The ratio and the absolute size exclude each other.
	sysctl_overcommit_kbytes = 100;
	ASSERT_EQ(write_entry(&ratio, "60\n"), 0);
	EXPECT_EQ(sysctl_overcommit_ratio, 60);
	EXPECT_EQ(sysctl_overcommit_kbytes, 0u);
	// Written without a newline on purpose: the handler accepts that, yet reading the entry back
	// adds one.
	ASSERT_EQ(write_entry(&kbytes, "4096"), 0);
	EXPECT_EQ(sysctl_overcommit_kbytes, 4096u);
	EXPECT_EQ(sysctl_overcommit_ratio, 0);
	EXPECT_EQ(read_entry(&kbytes), "4096\n");
	// 4096 kB divided by 4 kB a page gives 1024 pages.
	EXPECT_EQ(vm_commit_limit(), 1024u);
	// A rejected write changes neither.
	EXPECT_EQ(write_entry(&ratio, "many"), -EINVAL);
	EXPECT_EQ(sysctl_overcommit_kbytes, 4096u);
	EXPECT_EQ(write_entry(&kbytes, "-"), -EINVAL);
	EXPECT_EQ(sysctl_overcommit_ratio, 0);
}

TEST(Util, RandomizeStackTop)
{
	// The top is not page-aligned; rounding it up to the next 4 KiB border gives the second value.
	const unsigned long top = 0x7ffd12345678UL, aligned = 0x7ffd12346000UL;
	unsigned int saved = current->flags;

	current->flags &= ~PF_RANDOMIZE;
	EXPECT_EQ(randomize_stack_top(top), aligned);

	current->flags |= PF_RANDOMIZE;
	std::set<unsigned long> seen;
	for (int i = 0; i < 64; i++) {
		unsigned long t = randomize_stack_top(top);
		EXPECT_EQ(t % PAGE_SIZE, 0u);
		EXPECT_LE(t, aligned);
		// At most 16 GiB below.
		EXPECT_GT(t, aligned - (1UL << 34));
		seen.insert(t);
	}
	// 16 GiB holds about four million page positions, so 64 draws should hardly ever repeat; half
	// of them being distinct is a loose bound.
	EXPECT_GT(seen.size(), 32u);
	current->flags = saved;
}

// Order 2 means four pages. Since 7 * 4096 is a multiple of 256, i * 7 alone would repeat
// identically in each page; adding the page number makes the pages differ, so copying one page
// four times would fail. The zeroed destination exposes a page that was skipped.
TEST(Util, FolioCopyCopiesEveryPage)
{
	struct folio *src = folio_alloc(GFP_KERNEL, 2), *dst = folio_alloc(GFP_KERNEL | __GFP_ZERO, 2);
	ASSERT_NE(src, nullptr);
	ASSERT_NE(dst, nullptr);
	unsigned char *s = (unsigned char *)folio_address(src), *d = (unsigned char *)folio_address(dst);
	for (size_t i = 0; i < 4 * PAGE_SIZE; i++)
		s[i] = (unsigned char)(i * 7 + i / PAGE_SIZE);
	folio_copy(dst, src);
	EXPECT_EQ(memcmp(s, d, 4 * PAGE_SIZE), 0);
	folio_put(src);
	folio_put(dst);
}

// Returns what follows the marker, 7 characters long, or the whole log if the marker is absent, so
// a failed comparison shows what was printed.
std::string dump(void *p)
{
	LogCapture log;
	// The description continues the caller's line.
	pr_info("object:");
	mem_dump_obj(p);
	size_t at = log.text().find("object:");
	return at == std::string::npos ? log.text() : log.text().substr(at + 7);
}

TEST(Util, MemDumpObjDescribesAnyPointer)
{
	static const struct {
		void *p;
		const char *text;
	} cases[] = {
		{nullptr, " NULL pointer\n"},
		{ZERO_SIZE_PTR, " zero-size pointer\n"},
		{(void *)100, " non-paged memory\n"},
	};
	for (const auto &c : cases)
		EXPECT_EQ(dump(c.p), c.text);

	char *p = (char *)kmalloc(64, GFP_KERNEL);
	ASSERT_NE(p, nullptr);
	char want[128];
	snprintf(want, sizeof(want), " slab kmalloc-64 start %px pointer offset 8 size 64\n", p);
	EXPECT_EQ(dump(p + 8), want);
	kfree(p);

	// Large blocks are not slab objects.
	void *big = kmalloc(3 * PAGE_SIZE, GFP_KERNEL);
	ASSERT_NE(big, nullptr);
	EXPECT_FALSE(kmem_dump_obj(big));
	EXPECT_EQ(dump(big), " non-slab/vmalloc memory\n");
	kfree(big);
}

// With a left red zone the slot begins red_left_pad bytes before the pointer the caller gets. The
// lookup must report that slot start even from the object's last byte, 39.
TEST(Util, ObjectInfoSkipsTheLeftRedZone)
{
	struct kmem_cache *s = kmem_cache_create("dump_redzone", 40, 0, SLAB_RED_ZONE, nullptr);
	ASSERT_NE(s, nullptr);
	char *objs[3];
	for (auto &o : objs)
		ASSERT_NE(o = (char *)kmem_cache_alloc(s, GFP_KERNEL), nullptr);
	for (char *o : objs) {
		struct kmem_obj_info kp = {};
		__kmem_obj_info(&kp, o + 39, virt_to_slab_for_test(o));
		EXPECT_EQ(kp.kp_slab_cache, s);
		EXPECT_EQ(kp.kp_data_offset, s->red_left_pad);
		EXPECT_EQ((char *)kp.kp_objp, o - s->red_left_pad);
	}
	char want[160];
	// The start is the slot's, but the pointer offset of 4 counts from the object itself, and the
	// size is the 40 bytes requested, without padding.
	snprintf(want, sizeof(want), " slab dump_redzone start %px data offset %u pointer offset 4 size 40\n",
		 objs[1] - s->red_left_pad, s->red_left_pad);
	EXPECT_EQ(dump(objs[1] + 4), want);
	for (char *o : objs)
		kmem_cache_free(s, o);
	kmem_cache_destroy(s);
}

/* A cache whose objects may be copied to user space only in bytes
 * [16, 40). */
class HeapCheck : public ::testing::Test {
protected:
	void SetUp() override
	{
		s_ = kmem_cache_create_usercopy("heapcheck", 64, 0, 0, 16, 24, nullptr);
		ASSERT_NE(s_, nullptr);
		for (auto &o : objs_)
			ASSERT_NE(o = (char *)kmem_cache_alloc(s_, GFP_KERNEL), nullptr);
	}
	void TearDown() override
	{
		for (char *o : objs_)
			kmem_cache_free(s_, o);
		kmem_cache_destroy(s_);
	}
	// A refused copy ends the process, so simply returning means it was allowed. Passing true
	// selects the copy to user space, reported as exposure.
	void check(char *o, unsigned long offset, unsigned long n)
	{
		__check_heap_object(o + offset, n, virt_to_slab_for_test(o), true);
	}

	struct kmem_cache *s_ = nullptr;
	char *objs_[2] = {};
};

TEST_F(HeapCheck, CopiesStayInsideTheWindow)
{
	// The whole window, a tail ending exactly at 40, an empty copy at the end border, and the last
	// byte.
	static const struct {
		unsigned long offset, n;
	} allowed[] = {{16, 24}, {20, 20}, {40, 0}, {39, 1}};
	for (char *o : objs_)
		for (const auto &c : allowed)
			check(o, c.offset, c.n);
}

TEST_F(HeapCheck, CopiesOutsideTheWindowAbort)
{
	// One byte past the end, a start one byte early, and an end at 41.
	static const struct {
		unsigned long offset, n;
		const char *report;
	} refused[] = {
		{40, 1, "exposure attempt detected from SLUB object 'heapcheck' \\(offset 40, size 1\\)!"},
		{15, 2, "exposure attempt detected from SLUB object 'heapcheck' \\(offset 15, size 2\\)!"},
		{20, 21, "exposure attempt detected from SLUB object 'heapcheck' \\(offset 20, size 21\\)!"},
	};
	// The death check runs its statement in a child process, so the fixture's objects stay usable
	// here.
	for (const auto &c : refused)
		EXPECT_DEATH(check(objs_[1], c.offset, c.n), c.report);
}

// The window spans all 64 bytes, so the refusals come from leaving the object: one byte before it
// lies the red zone, and offset 1 plus 64 ends at 65. Passing false makes the reports speak of
// overwriting.
TEST(HeapCheckDeathTest, LeftRedZoneAndOverwrites)
{
	struct kmem_cache *s = kmem_cache_create_usercopy("heapcheck_rz", 64, 0, SLAB_RED_ZONE, 0, 64, nullptr);
	ASSERT_NE(s, nullptr);
	char *o = (char *)kmem_cache_alloc(s, GFP_KERNEL);
	ASSERT_NE(o, nullptr);
	struct slab *slab = virt_to_slab_for_test(o);
	__check_heap_object(o, 64, slab, false);
	EXPECT_DEATH(__check_heap_object(o - 1, 1, slab, false),
		     "overwrite attempt detected to SLUB object in left red zone 'heapcheck_rz'");
	EXPECT_DEATH(__check_heap_object(o + 1, 64, slab, false),
		     "overwrite attempt detected to SLUB object 'heapcheck_rz' \\(offset 1, size 64\\)!");
	kmem_cache_free(s, o);
	kmem_cache_destroy(s);
}

TEST(Util, ReadWriteLockAndPageOffline)
{
	DECLARE_RWSEM(sem);

	down_read(&sem);
	EXPECT_TRUE(down_read_trylock(&sem));
	EXPECT_FALSE(down_write_trylock(&sem));
	up_read(&sem);
	// One of the two readers still holds the lock, so a writer must keep failing until the second
	// release.
	EXPECT_FALSE(down_write_trylock(&sem));
	up_read(&sem);
	EXPECT_TRUE(down_write_trylock(&sem));
	EXPECT_FALSE(down_read_trylock(&sem));
	EXPECT_FALSE(down_write_trylock(&sem));
	up_write(&sem);
	EXPECT_TRUE(down_read_trylock(&sem));
	up_read(&sem);

	// Shared holders share (two tasks: one task's second read would wait
	// behind a queued writer that waits for its first); the exclusive
	// side gets in once they leave.
	page_offline_freeze();
	std::thread([] {
		page_offline_freeze();
		page_offline_thaw();
	}).join();
	page_offline_thaw();
	// Taking the exclusive side would block here if either shared hold had been left behind.
	page_offline_begin();
	page_offline_end();
}

} // namespace

} // namespace util_test
