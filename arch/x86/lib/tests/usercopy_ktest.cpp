// In-kernel tests of the user-access routines. A user page is mapped by
// hand at a fixed user address, with nothing mapped after it, so that
// copies can succeed, fail part-way at the page end, or fail outright.
#include <arch/checksum.h>
#include <arch/page.h>
#include <arch/pgtable_types.h>
#include <arch/processor.h>
#include <arch/setup.h>
#include <arch/special_insns.h>
#include <arch/string.h>
#include <arch/uaccess.h>
#include <arch/word-at-a-time.h>
#include <korvu/ktest.h>
#include <korvu/ktest_mm.h>
#include <korvu/slab.h>
#include <korvu/string.h>
#include <korvu/uaccess.h>

namespace {

constexpr unsigned long UADDR = 0x400000;

/* One page at a fixed user address, mapped for the lifetime of a test
 * through the page tables in CR3: a user page, or (user false) a kernel
 * page there, which supervisor-mode access prevention does not guard. */
class UserPage {
public:
	explicit UserPage(bool user = true)
	{
		static const unsigned int shifts_l4[] = {39, 30, 21};
		static const unsigned int shifts_l5[] = {48, 39, 30, 21};
		const unsigned int *shifts = pgtable_l5_enabled() ? shifts_l5 : shifts_l4;
		unsigned int levels = pgtable_l5_enabled() ? 4 : 3;
		u64 *cur = (u64 *)__va(__native_read_cr3() & PTE_PFN_MASK);

		for (auto &t : tables_)
			t = (u64 *)kzalloc(PAGE_SIZE, GFP_KERNEL);
		page_ = (u8 *)kzalloc(PAGE_SIZE, GFP_KERNEL);

		slot_ = &cur[(UADDR >> shifts[0]) & 511];
		for (unsigned int i = 0; i < levels; i++) {
			cur[(UADDR >> shifts[i]) & 511] = __pa(tables_[i]) | _PAGE_TABLE_NOENC;
			cur = tables_[i];
		}
		cur[(UADDR >> 12) & 511] =
			__pa(page_) | _PAGE_PRESENT | _PAGE_RW | (user ? _PAGE_USER : 0);
	}

	~UserPage()
	{
		*slot_ = 0;
		native_write_cr3(__native_read_cr3());
		for (auto &t : tables_)
			kfree(t);
		kfree(page_);
	}

	/* The kernel's view of the page. */
	u8 *kernel() { return page_; }
	/* A user address at offset off in the page. */
	static void *user(unsigned long off) { return (void *)(UADDR + off); }

private:
	u64 *tables_[4];
	u8 *page_;
	u64 *slot_;
};

} // namespace

static unsigned long kernel_secret = 0x5ec7e75ec7e7UL;

KTEST(uaccess, get_and_put_user_on_a_mapped_page)
{
	UserPage up;
	u32 v32 = 0;
	u64 v64 = 0;
	u8 v8 = 0;

	KTEST_EXPECT_EQ(t, put_user(0x12345678U, (u32 *)UserPage::user(16)), 0);
	KTEST_EXPECT_EQ(t, *(u32 *)(up.kernel() + 16), 0x12345678U);
	KTEST_EXPECT_EQ(t, get_user(v32, (u32 *)UserPage::user(16)), 0);
	KTEST_EXPECT_EQ(t, v32, 0x12345678U);
	KTEST_EXPECT_EQ(t, put_user(0x1122334455667788ULL, (u64 *)UserPage::user(40)), 0);
	KTEST_EXPECT_EQ(t, __get_user(v64, (u64 *)UserPage::user(40)), 0);
	KTEST_EXPECT_EQ(t, v64, 0x1122334455667788ULL);
	KTEST_EXPECT_EQ(t, __put_user((u8)0xab, (u8 *)UserPage::user(PAGE_SIZE - 1)), 0);
	KTEST_EXPECT_EQ(t, get_user(v8, (u8 *)UserPage::user(PAGE_SIZE - 1)), 0);
	KTEST_EXPECT_EQ(t, v8, (u8)0xab);
}

KTEST(uaccess, bad_addresses_return_efault)
{
	UserPage up;
	unsigned long v = 99;
	u32 v32 = 7;

	/* Unmapped user memory. */
	KTEST_EXPECT_EQ(t, get_user(v, (unsigned long *)0x1000), -EFAULT);
	KTEST_EXPECT_EQ(t, v, 0UL);
	KTEST_EXPECT_EQ(t, put_user(1UL, (unsigned long *)0x1000), -EFAULT);
	/* A value that runs off the end of the mapped page. */
	KTEST_EXPECT_EQ(t, get_user(v32, (u32 *)UserPage::user(PAGE_SIZE - 2)), -EFAULT);
	KTEST_EXPECT_EQ(t, v32, 0U);
	/* A kernel address is clamped into the guard page, never read... */
	v = 99;
	KTEST_EXPECT_EQ(t, get_user(v, &kernel_secret), -EFAULT);
	KTEST_EXPECT_EQ(t, v, 0UL);
	KTEST_EXPECT_EQ(t, get_user(v, (unsigned long *)(USER_PTR_MAX + 1)), -EFAULT);
	/* ...and never written. */
	KTEST_EXPECT_EQ(t, put_user(0UL, &kernel_secret), -EFAULT);
	KTEST_EXPECT_EQ(t, kernel_secret, 0x5ec7e75ec7e7UL);
	KTEST_EXPECT_EQ(t, put_user(0U, (u32 *)0xdead000000000000UL), -EFAULT);
}

KTEST(uaccess, copies_stop_exactly_at_the_fault)
{
	UserPage up;
	static u8 buf[600];

	for (unsigned int i = 0; i < PAGE_SIZE; i++)
		up.kernel()[i] = (u8)(i * 7 + 1);

	/* Lengths and start offsets around every path of the copy loop: bytes,
	 * words, the large string copy and its aligned middle. */
	static const unsigned int lens[] = {1, 7, 8, 9, 63, 64, 65, 100, 511, 600};
	static const unsigned int backs[] = {0, 1, 3, 8, 30, 70, 100, 599};

	for (unsigned int len : lens) {
		for (unsigned int back : backs) {
			unsigned long off = PAGE_SIZE - back;
			unsigned long avail = back < len ? back : len;
			unsigned long left;

			memset(buf, 0xee, sizeof(buf));
			left = copy_from_user(buf, UserPage::user(off), len);
			KTEST_EXPECT_EQ(t, left, len - avail);
			KTEST_EXPECT(t, !memcmp(buf, up.kernel() + off, avail));
			/* The rest of the destination is zeroed. */
			for (unsigned long i = avail; i < len; i++)
				if (buf[i]) {
					KTEST_EXPECT_EQ(t, buf[i], 0);
					break;
				}
			if (len < sizeof(buf))
				KTEST_EXPECT_EQ(t, buf[len], 0xee);

			for (unsigned long i = 0; i < len; i++)
				buf[i] = (u8)(i + 3);
			left = copy_to_user(UserPage::user(off), buf, len);
			KTEST_EXPECT_EQ(t, left, len - avail);
			KTEST_EXPECT(t, !memcmp(up.kernel() + off, buf, avail));
		}
	}
}

KTEST(uaccess, whole_copy_refused_outside_user_memory)
{
	u8 buf[32];

	memset(buf, 0x55, sizeof(buf));
	KTEST_EXPECT_EQ(t, copy_from_user(buf, (void *)0x1000, sizeof(buf)), sizeof(buf));
	KTEST_EXPECT_EQ(t, buf[0], 0);
	KTEST_EXPECT_EQ(t, buf[31], 0);
	/* A kernel source is refused before any access. */
	memset(buf, 0x55, sizeof(buf));
	KTEST_EXPECT_EQ(t, copy_from_user(buf, &kernel_secret, 8), 8UL);
	KTEST_EXPECT_EQ(t, buf[0], 0);
	KTEST_EXPECT_EQ(t, copy_to_user(&kernel_secret, buf, 8), 8UL);
	KTEST_EXPECT_EQ(t, kernel_secret, 0x5ec7e75ec7e7UL);
	/* The NMI-safe copy refuses a range that ends above the limit. */
	KTEST_EXPECT_EQ(t, copy_from_user_nmi(buf, (void *)(USER_PTR_MAX - 4), 16), 16UL);
}

KTEST(uaccess, special_copies_report_the_bytes_left)
{
	UserPage up;
	static u8 buf[256];
	unsigned long off = PAGE_SIZE - 100;

	for (unsigned int i = 0; i < PAGE_SIZE; i++)
		up.kernel()[i] = (u8)(i ^ 0x5a);

	/* Non-temporal and flushing copies. */
	memset(buf, 0, sizeof(buf));
	KTEST_EXPECT_EQ(t, copy_to_nontemporal(buf + 1, UserPage::user(off), 200), 100L);
	KTEST_EXPECT(t, !memcmp(buf + 1, up.kernel() + off, 100));
	KTEST_EXPECT_EQ(t, copy_user_flushcache(buf, UserPage::user(off - 64), 128), 0L);
	KTEST_EXPECT(t, !memcmp(buf, up.kernel() + off - 64, 128));

	/* The careful machine-check copy keeps every good byte. */
	__uaccess_begin();
	unsigned long left = copy_mc_fragile(buf, UserPage::user(off + 3), 200);
	__uaccess_end();
	KTEST_EXPECT_EQ(t, left, 103UL);
	KTEST_EXPECT(t, !memcmp(buf, up.kernel() + off + 3, 97));
	__uaccess_begin();
	left = copy_mc_enhanced_fast_string(buf, UserPage::user(off), 150);
	__uaccess_end();
	KTEST_EXPECT_EQ(t, left, 50UL);

	/* Summing copies: a fault gives 0, never a valid sum. */
	KTEST_EXPECT_EQ(t, csum_and_copy_from_user(UserPage::user(off), buf, 101), 0U);
	__wsum sum = csum_and_copy_from_user(UserPage::user(off), buf, 100);
	KTEST_EXPECT(t, sum != 0);
	KTEST_EXPECT_EQ(t, csum_fold(sum), csum_fold(csum_partial(up.kernel() + off, 100, 0xffffffff)));
	KTEST_EXPECT_EQ(t, csum_partial_copy_nocheck(buf, buf + 128, 0), 0xffffffffU);

	/* The NMI copy of a mapped range: it reads only the address space
	 * loaded for the current task, so a kernel thread borrows one. Last,
	 * since this task then runs lazily on that address space. */
	struct nmi_copy {
		struct ktest *t;
		UserPage *src;
	} nc = {t, &up};
	auto nmi_copy_fn = [](struct mm_struct *mm, void *arg) {
		struct nmi_copy *c = (struct nmi_copy *)arg;
		struct ktest *t = c->t;
		UserPage mapped;
		u8 out[64];

		memcpy(mapped.kernel(), c->src->kernel(), PAGE_SIZE);
		KTEST_EXPECT_EQ(t, copy_from_user_nmi(out, UserPage::user(8), 64), 0UL);
		KTEST_EXPECT(t, !memcmp(out, c->src->kernel() + 8, 64));
	};
	KTEST_EXPECT(t, ktest_run_on_fresh_mm(nmi_copy_fn, &nc));
	/* Without an address space of its own the task may not read user
	 * memory from an NMI. */
	KTEST_EXPECT_EQ(t, copy_from_user_nmi(buf, UserPage::user(8), 64), 64UL);
}

KTEST(uaccess, word_loads_zero_pad_at_the_page_end)
{
	/* Kernel memory followed by nothing mapped. */
	UserPage kp(false);
	u8 *end = kp.kernel() + PAGE_SIZE;
	const void *tail = UserPage::user(PAGE_SIZE - 3);

	end[-3] = 0x11;
	end[-2] = 0x22;
	end[-1] = 0x33;
	/* The unmapped page lies at a user address: with supervisor-mode
	 * access prevention a kernel fault there is only repaired inside a
	 * user-access window. */
	__uaccess_begin();
	/* A word read of the last three bytes yields them and zeros. */
	unsigned long word = load_unaligned_zeropad(tail);
	/* The checksum's tail read runs into the unmapped page the same way. */
	__wsum tail3 = csum_partial(tail, 3, 0), tail7 = csum_partial(UserPage::user(PAGE_SIZE - 7), 7, 1);
	__uaccess_end();
	KTEST_EXPECT_EQ(t, word, 0x332211UL);
	KTEST_EXPECT_EQ(t, tail3, csum_partial(end - 3, 3, 0));
	KTEST_EXPECT_EQ(t, tail7, csum_partial(end - 7, 7, 1));
}
