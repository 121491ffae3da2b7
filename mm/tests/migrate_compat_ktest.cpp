// The memory-policy and migration calls of 32-bit programs, made through
// the 32-bit dispatcher with the registers such a program loads: the
// address array of move_pages holds 32-bit pointers, and node masks are
// arrays of 32-bit words, read and written no further than the bits asked
// for. Each mask sits in the last four bytes of the program's page, so
// that a 64-bit-word access would fault.
//
// Each case runs on a fresh address space whose first page below 4 GiB is
// the program's memory.
#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/ktest.h>
#include <korvu/ktest_ia32.h>
#include <korvu/ktest_mm.h>
#include <korvu/mm.h>
#include <korvu/syscalls.h>
#include <korvu/uaccess.h>
#include <uapi/korvu/mempolicy.h>
#include <uapi/korvu/mman.h>

namespace migrate_compat_ktest {

enum : unsigned int {
	NR_MBIND = 274,
	NR_GET_MEMPOLICY = 275,
	NR_SET_MEMPOLICY = 276,
	NR_MIGRATE_PAGES = 294,
	NR_MOVE_PAGES = 317,
};

constexpr unsigned long LOW = 0x10000000UL; /* the program's page */
constexpr unsigned long DATA = LOW + PAGE_SIZE; /* a hole */
constexpr unsigned long MASK = PAGE_SIZE - 4;  /* its last word */

/* The program's page, a hole, then two pages it moves. */
struct Prog : ktest_ia32_prog<LOW> {
	bool map()
	{
		return vm_mmap(nullptr, LOW, PAGE_SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED,
			       0) == LOW &&
		       vm_mmap(nullptr, DATA + PAGE_SIZE, 2 * PAGE_SIZE, PROT_READ | PROT_WRITE,
			       MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, 0) == DATA + PAGE_SIZE &&
		       !clear_user((void __user *)LOW, PAGE_SIZE);
	}
};

static void run(struct ktest *t, void (*body)(Prog &p)) { ktest_ia32_run(t, body); }

/* Three 32-bit addresses: a written page, an untouched one, a hole. With
 * 64-bit pointers the first two would read as one address that maps
 * nothing. */
static void move_pages_query(Prog &p)
{
	struct ktest *t = p.t;
	const unsigned long written = DATA + PAGE_SIZE, untouched = written + PAGE_SIZE;

	KTEST_ASSERT_EQ(t, put_user(1, (int __user *)written), 0);
	p.put<u32>(0, (u32)written);
	p.put<u32>(4, (u32)untouched);
	p.put<u32>(8, (u32)DATA);
	for (int i = 0; i < 3; i++)
		p.put<s32>(64 + 4 * i, 99);
	KTEST_EXPECT_EQ(t, Prog::call(NR_MOVE_PAGES, 0, 3, Prog::at(0), 0, Prog::at(64), 0), 0L);
	KTEST_EXPECT_EQ(t, p.get<s32>(64), 0);
	KTEST_EXPECT_EQ(t, p.get<s32>(68), -ENOENT);
	KTEST_EXPECT_EQ(t, p.get<s32>(72), -EFAULT);

	/* Moving to the node it is on: status is the node. */
	p.put<s32>(32, 0);
	p.put<s32>(64, 99);
	KTEST_EXPECT_EQ(t, Prog::call(NR_MOVE_PAGES, 0, 1, Prog::at(0), Prog::at(32), Prog::at(64), MPOL_MBIND_MOVE),
			0L);
	KTEST_EXPECT_EQ(t, p.get<s32>(64), 0);
	/* The flags come from bp: a bad one is refused. */
	KTEST_EXPECT_EQ(t, Prog::call(NR_MOVE_PAGES, 0, 1, Prog::at(0), Prog::at(32), Prog::at(64), 8), (long)-EINVAL);
}

/* One 32-bit word of nodes, at the end of the page. Both masks read, the
 * call goes on to look for the task; two words asked for reach the hole. */
static void migrate_pages_masks(Prog &p)
{
	struct ktest *t = p.t;

	p.put<u32>(MASK, 1);
	KTEST_EXPECT_EQ(t, Prog::call(NR_MIGRATE_PAGES, 999999, 33, Prog::at(MASK), Prog::at(MASK)), (long)-ESRCH);
	KTEST_EXPECT_EQ(t, Prog::call(NR_MIGRATE_PAGES, 999999, 65, Prog::at(MASK), Prog::at(MASK)), (long)-EFAULT);
	/* No node to move to. */
	p.put<u32>(MASK, 0);
	KTEST_EXPECT_EQ(t, Prog::call(NR_MIGRATE_PAGES, 0, 33, Prog::at(MASK), Prog::at(MASK)), (long)-EINVAL);
}

/* mbind with a one-word mask, then get_mempolicy writing one word back at
 * the same place, and set_mempolicy likewise. */
static void policy_masks(Prog &p)
{
	struct ktest *t = p.t;
	const u32 data = (u32)(DATA + PAGE_SIZE);

	p.put<u32>(MASK, 1);
	KTEST_EXPECT_EQ(t, Prog::call(NR_MBIND, data, (u32)PAGE_SIZE, MPOL_BIND, Prog::at(MASK), 33,
				      MPOL_MBIND_STRICT | MPOL_MBIND_MOVE),
			0L);
	p.put<u32>(MASK, 0);
	p.put<s32>(0, -1);
	KTEST_EXPECT_EQ(t, Prog::call(NR_GET_MEMPOLICY, Prog::at(0), Prog::at(MASK), 33, data, MPOL_GET_ADDR), 0L);
	KTEST_EXPECT_EQ(t, p.get<s32>(0), (s32)MPOL_BIND);
	KTEST_EXPECT_EQ(t, p.get<u32>(MASK), 1U);

	KTEST_EXPECT_EQ(t, Prog::call(NR_SET_MEMPOLICY, MPOL_PREFERRED, Prog::at(MASK), 33), 0L);
	p.put<u32>(MASK, 0);
	KTEST_EXPECT_EQ(t, Prog::call(NR_GET_MEMPOLICY, Prog::at(0), Prog::at(MASK), 33, 0, 0), 0L);
	KTEST_EXPECT_EQ(t, p.get<s32>(0), (s32)MPOL_PREFERRED);
	KTEST_EXPECT_EQ(t, p.get<u32>(MASK), 1U);
	KTEST_EXPECT_EQ(t, Prog::call(NR_SET_MEMPOLICY, MPOL_DEFAULT, 0, 0), 0L);
}

} // namespace migrate_compat_ktest

using namespace migrate_compat_ktest;

KTEST(migrate_compat, move_pages_reads_32_bit_addresses)
{
	run(t, move_pages_query);
}

KTEST(migrate_compat, migrate_pages_reads_32_bit_mask_words)
{
	run(t, migrate_pages_masks);
}

KTEST(migrate_compat, policy_masks_are_32_bit_words_both_ways)
{
	run(t, policy_masks);
}
