// The 16-bit ID calls as a 32-bit program makes them: each by its 32-bit
// number with its arguments in bx, cx and dx, on a thread of its own whose
// identities it may change.
#include <korvu/cred.h>
#include <korvu/errno.h>
#include <korvu/ktest.h>
#include <korvu/ktest_ia32.h>
#include <korvu/ktest_mm.h>
#include <korvu/mm.h>
#include <korvu/printk.h>
#include <korvu/syscalls.h>
#include <korvu/uaccess.h>
#include <uapi/korvu/mman.h>

namespace uid16_ktest {

constexpr unsigned long LOW = 0x10000000UL; /* the program's page */
constexpr u32 M1 = 0xffff;

struct Call {
	const char *what;
	unsigned int nr;
	u32 bx, cx, dx;
	long result;
};

static long call(const Call &c)
{
	struct pt_regs regs = {};

	regs.bx = c.bx;
	regs.cx = c.cx;
	regs.dx = c.dx;
	/* The upper halves of the registers are not the program's. */
	regs.bx |= 0xdead000000000000UL;
	regs.cx |= 0xdead000000000000UL;
	regs.dx |= 0xdead000000000000UL;
	return ktest_ia32_call(&regs, c.nr);
}

static u16 slot(unsigned long off)
{
	u16 v = 0;

	if (copy_from_user(&v, (const void __user *)(LOW + off), sizeof(v)))
		return 0xbad;
	return v;
}

/* In order: each call sees what the ones before it left. */
static const Call calls[] = {
	{"setuid16 of 0xffff is -1, no ID", 23, M1, 0, 0, -EINVAL},
	{"setgid16 likewise", 46, M1, 0, 0, -EINVAL},
	{"setreuid16 leaving both", 70, M1, M1, 0, 0},
	{"setregid16 leaving both", 71, M1, M1, 0, 0},
	{"setgroups16 past the limit", 81, 65537, (u32)LOW, 0, -EINVAL},
	{"setgroups16 of three", 81, 3, (u32)LOW, 0, 0},
	{"getgroups16 counts", 80, 0, 0, 0, 3},
	{"getgroups16 into too few", 80, 2, (u32)LOW + 0x100, 0, -EINVAL},
	{"getgroups16 writes", 80, 3, (u32)LOW + 0x100, 0, 3},
	{"setresgid16", 170, 70000 & 0xffff, 200, M1, 0},
	{"setfsuid16 gives the old ID", 138, 77, 0, 0, 0},
	{"setresuid16", 164, 1000, 2000, M1, 0},
	{"getuid16", 24, 0, 0, 0, 1000},
	{"geteuid16", 49, 0, 0, 0, 2000},
	{"getgid16", 47, 0, 0, 0, 70000 & 0xffff},
	{"getegid16", 50, 0, 0, 0, 200},
	{"getresuid16", 165, (u32)LOW + 0x200, (u32)LOW + 0x202, (u32)LOW + 0x204, 0},
	{"getresgid16", 171, (u32)LOW + 0x210, (u32)LOW + 0x212, (u32)LOW + 0x214, 0},
	{"getresuid16 to an unmapped slot", 165, (u32)LOW + 0x220, (u32)LOW + 0x2000, (u32)LOW + 0x224, -EFAULT},
	{"chown16 of a missing path", 182, (u32)LOW + 0x300, 0, 0, -ENOENT},
	{"lchown16 of a missing path", 16, (u32)LOW + 0x300, 0, 0, -ENOENT},
	{"fchown16 of a closed descriptor", 95, 999, 0, 0, -EBADF},
};

static void body(struct mm_struct *mm, void *data)
{
	struct ktest *t = (struct ktest *)data;
	const u16 groups[] = {300, 100, 200};
	static const char missing[] = "/no/such/file";
	unsigned long addr = vm_mmap(nullptr, LOW, PAGE_SIZE, PROT_READ | PROT_WRITE,
				     MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, 0);

	KTEST_ASSERT_EQ(t, addr, LOW);
	KTEST_ASSERT_EQ(t, copy_to_user((void __user *)LOW, groups, sizeof(groups)), 0UL);
	KTEST_ASSERT_EQ(t, copy_to_user((void __user *)(LOW + 0x300), missing, sizeof(missing)), 0UL);
	for (const Call &c : calls) {
		long got = call(c);

		if (got != c.result)
			pr_err("uid16_ktest: %s: %ld, wanted %ld\n", c.what, got, c.result);
		KTEST_EXPECT_EQ(t, got, c.result);
	}
	KTEST_EXPECT_EQ(t, slot(0x100), 100);
	KTEST_EXPECT_EQ(t, slot(0x102), 200);
	KTEST_EXPECT_EQ(t, slot(0x104), 300);
	KTEST_EXPECT_EQ(t, slot(0x200), 1000);
	KTEST_EXPECT_EQ(t, slot(0x202), 2000);
	KTEST_EXPECT_EQ(t, slot(0x204), 0);
	KTEST_EXPECT_EQ(t, slot(0x210), 70000 & 0xffff);
	KTEST_EXPECT_EQ(t, slot(0x212), 200);
	KTEST_EXPECT_EQ(t, slot(0x214), 0);
	/* The real ID was written before the fault. */
	KTEST_EXPECT_EQ(t, slot(0x220), 1000);
	KTEST_EXPECT_EQ(t, current_cred()->fsuid.val, 2000u);
}

KTEST(uid16, calls_by_32_bit_number_widen_and_narrow)
{
	KTEST_ASSERT(t, ktest_run_on_fresh_mm(body, t));
}

} // namespace uid16_ktest
