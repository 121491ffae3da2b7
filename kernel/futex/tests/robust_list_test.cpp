// The walk of a dying thread's robust list over crafted lists in "user"
// memory: the futexes it still owns are marked owner-died (the waiters
// bit kept), others' are untouched; a cycle, a list longer than the limit,
// an unreadable link and a misaligned word each end the walk without a
// fault or a loop, and the pending entry is handled as the rules say. The
// 32-bit layout is walked in memory below 4 GiB.
#include <gtest/gtest.h>

#include <host/user_memory.h>
#include <korvu/futex.h>
#include <korvu/gfp.h>
#include <korvu/mm.h>
#include <korvu/pid.h>
#include <korvu/pid_namespace.h>
#include <korvu/sched.h>

#include "../futex.h"

#include <sys/mman.h>

#include <cstddef>

namespace robust_list_test {

namespace {

/* A lock as a C library lays it out: the list link, then the word. */
struct Lock {
	struct robust_list link;
	u32 word;
	u32 pad;
};

constexpr long OFFSET = offsetof(Lock, word) - offsetof(Lock, link);

/* The locks live in pages of the simulated allocator, as a host test's
 * "user" memory must for the shared wake of a word with waiters to find
 * its page. */
struct LockArray {
	struct page *pages = nullptr;
	unsigned int order = 0;
	Lock *base = nullptr;
	size_t n = 0;

	explicit LockArray(size_t count) : n(count)
	{
		while ((PAGE_SIZE << order) < count * sizeof(Lock))
			order++;
		pages = alloc_pages(GFP_KERNEL | __GFP_ZERO, order);
		base = (Lock *)page_address(pages);
	}
	~LockArray() { __free_pages(pages, order); }
	LockArray(const LockArray &) = delete;
	LockArray &operator=(const LockArray &) = delete;
	Lock &operator[](size_t i) { return base[i]; }
	size_t size() const { return n; }
	bool empty() const { return !n; }
	Lock *begin() { return base; }
	Lock *end() { return base + n; }
};

struct Native {
	struct robust_list_head head;
	LockArray locks;

	explicit Native(size_t n) : locks(n) { head.futex_offset = OFFSET; }
	/* Links every lock in order, the last back to the head. */
	void chain()
	{
		head.list.next = locks.empty() ? &head.list : &locks[0].link;
		for (size_t i = 0; i < locks.size(); i++)
			locks[i].link.next = i + 1 < locks.size() ? &locks[i + 1].link : &head.list;
		head.list_op_pending = nullptr;
	}
	void set_all(u32 word)
	{
		for (Lock &k : locks)
			k.word = word;
	}
	/* The first entry whose word is not word, or -1. */
	long first_not(u32 word)
	{
		for (size_t i = 0; i < locks.size(); i++) {
			if (locks[i].word != word)
				return (long)i;
		}
		return -1;
	}
	void walk()
	{
		current->robust_list = &head;
		exit_robust_list(current);
		current->robust_list = nullptr;
	}
};

u32 tid() { return (u32)task_pid_vnr(current); }

/* The host's current thread is the idle task, whose number is 0 and so
 * would own every free lock; these tests run it as thread 4242. */
class RobustList : public ::testing::Test {
protected:
	alignas(struct pid) static inline unsigned char storage[sizeof(struct pid) + sizeof(struct upid)];
	struct pid *saved = nullptr;

	void SetUp() override
	{
		struct pid *pid = (struct pid *)storage;

		pid->level = 0;
		pid->numbers[0].nr = 4242;
		pid->numbers[0].ns = &init_pid_ns;
		saved = current->thread_pid;
		current->thread_pid = pid;
		ASSERT_EQ(tid(), 4242u);
	}
	void TearDown() override { current->thread_pid = saved; }
};

TEST_F(RobustList, OwnedLocksAreMarkedOwnerDiedOthersUntouched)
{
	Native l(4);
	const u32 me = tid(), other = me + 1;

	l.chain();
	l.locks[0].word = me;
	l.locks[1].word = me | FUTEX_WAITERS;
	l.locks[2].word = other | FUTEX_WAITERS;
	l.locks[3].word = 0;
	l.walk();
	EXPECT_EQ(l.locks[0].word, FUTEX_OWNER_DIED);
	EXPECT_EQ(l.locks[1].word, FUTEX_OWNER_DIED | FUTEX_WAITERS);
	EXPECT_EQ(l.locks[2].word, other | FUTEX_WAITERS);
	EXPECT_EQ(l.locks[3].word, 0u);
}

TEST_F(RobustList, PriorityInheritingEntriesAreMarkedToo)
{
	Native l(2);

	l.chain();
	l.locks[0].word = tid() | FUTEX_WAITERS;
	l.locks[1].word = tid();
	/* The PI bit on the link to the first entry. */
	l.head.list.next = (struct robust_list *)((unsigned long)&l.locks[0].link | 1);
	l.walk();
	EXPECT_EQ(l.locks[0].word, FUTEX_OWNER_DIED | FUTEX_WAITERS);
	EXPECT_EQ(l.locks[1].word, FUTEX_OWNER_DIED);
}

TEST_F(RobustList, ACycleStopsAtTheLimitAndThePendingEntryIsStillHandled)
{
	Native l(3);
	Lock pending = {{nullptr}, tid(), 0};

	l.chain();
	l.set_all(tid());
	/* Never back to the head. */
	l.locks[2].link.next = &l.locks[0].link;
	l.head.list_op_pending = &pending.link;
	l.walk();
	EXPECT_EQ(l.first_not(FUTEX_OWNER_DIED), -1);
	EXPECT_EQ(pending.word, FUTEX_OWNER_DIED);
}

TEST_F(RobustList, AtMostTheLimitOfEntriesIsWalked)
{
	Native l(3000);
	Lock pending = {{nullptr}, tid(), 0};

	l.chain();
	l.set_all(tid());
	l.head.list_op_pending = &pending.link;
	l.walk();
	for (size_t i = 0; i < l.locks.size(); i++)
		ASSERT_EQ(l.locks[i].word, i < ROBUST_LIST_LIMIT ? FUTEX_OWNER_DIED : tid()) << i;
	EXPECT_EQ(pending.word, FUTEX_OWNER_DIED);
}

TEST_F(RobustList, AnUnreadableLinkEndsTheWalkWithoutThePendingEntry)
{
	Native l(4);
	Lock pending = {{nullptr}, tid(), 0};
	static Lock unmapped;

	l.chain();
	l.set_all(tid());
	l.locks[1].link.next = &unmapped.link;
	l.head.list_op_pending = &pending.link;
	{
		UserFaultWindow fault(&unmapped, sizeof(unmapped));

		l.walk();
	}
	/* The entry whose link pointed away is still handled. */
	EXPECT_EQ(l.locks[0].word, FUTEX_OWNER_DIED);
	EXPECT_EQ(l.locks[1].word, FUTEX_OWNER_DIED);
	EXPECT_EQ(l.locks[2].word, tid());
	EXPECT_EQ(pending.word, tid());
}

TEST_F(RobustList, AMisalignedWordEndsTheWalk)
{
	Native l(3);

	l.chain();
	l.set_all(tid());
	l.head.futex_offset = OFFSET + 2;
	l.walk();
	EXPECT_EQ(l.first_not(tid()), -1);
}

TEST_F(RobustList, AnUnreadableHeadChangesNothing)
{
	Native l(2);

	l.chain();
	l.set_all(tid());
	{
		UserFaultWindow fault(&l.head, sizeof(l.head));

		l.walk();
	}
	EXPECT_EQ(l.first_not(tid()), -1);
}

TEST_F(RobustList, APendingEntryOnTheListIsHandledAsPending)
{
	Native l(3);

	l.chain();
	l.set_all(tid() | FUTEX_WAITERS);
	l.head.list_op_pending = &l.locks[1].link;
	l.walk();
	EXPECT_EQ(l.first_not(FUTEX_OWNER_DIED | FUTEX_WAITERS), -1);

	/* A pending lock that was free when the thread died stays free. */
	Native m(0);
	Lock free_lock = {{nullptr}, 0, 0};
	m.chain();
	m.head.list_op_pending = &free_lock.link;
	m.walk();
	EXPECT_EQ(free_lock.word, 0u);
}

/* The 32-bit layout: 4-byte links and offset, in low memory. */
struct Compat {
	struct compat_robust_list_head head;
	struct {
		compat_uptr_t next;
		u32 word;
	} locks[4];
};

TEST_F(RobustList, The32BitLayoutIsWalkedTheSameWay)
{
	void *low = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);

	ASSERT_NE(low, MAP_FAILED);
	Compat *c = (Compat *)low;
	auto addr = [](const void *p) { return (compat_uptr_t)(unsigned long)p; };

	c->head.futex_offset = 4;
	c->head.list.next = addr(&c->locks[0]);
	for (int i = 0; i < 4; i++) {
		c->locks[i].next = i < 3 ? addr(&c->locks[i + 1]) : addr(&c->head.list);
		c->locks[i].word = tid();
	}
	c->locks[2].word = tid() + 1;
	c->head.list_op_pending = 0;
	current->compat_robust_list = &c->head;
	compat_exit_robust_list(current);
	current->compat_robust_list = nullptr;
	EXPECT_EQ(c->locks[0].word, FUTEX_OWNER_DIED);
	EXPECT_EQ(c->locks[1].word, FUTEX_OWNER_DIED);
	EXPECT_EQ(c->locks[2].word, tid() + 1);
	EXPECT_EQ(c->locks[3].word, FUTEX_OWNER_DIED);

	/* A cycle there too. */
	for (int i = 0; i < 4; i++)
		c->locks[i].word = tid();
	c->locks[3].next = addr(&c->locks[0]);
	current->compat_robust_list = &c->head;
	compat_exit_robust_list(current);
	current->compat_robust_list = nullptr;
	EXPECT_EQ(c->locks[3].word, FUTEX_OWNER_DIED);
	munmap(low, 4096);
}

} // namespace

} // namespace robust_list_test
