/* In-kernel tests of the calls of 32-bit programs: the program's memory at
 * Base (below 4 GiB), values put there and read back, and calls made
 * through the 32-bit dispatcher with the registers such a program loads
 * (arguments in bx, cx, dx, si, di, bp). */
#pragma once

#include <korvu/ktest.h>
#include <korvu/ktest_mm.h>
#include <arch/thread_info.h>
#include <korvu/sched.h>
#include <korvu/syscalls.h>
#include <korvu/uaccess.h>

/* A call through the 32-bit dispatcher, marked as a 32-bit call as the
 * entries mark it, and the mark put back as it was. */
static inline long ktest_ia32_call(const struct pt_regs *regs, unsigned int nr)
{
	u32 saved = current->thread_info.status & TS_COMPAT;
	long ret;

	current->thread_info.status |= TS_COMPAT;
	ret = ia32_sys_call(regs, nr);
	current->thread_info.status = (current->thread_info.status & ~TS_COMPAT) | saved;
	return ret;
}

template <unsigned long Base> struct ktest_ia32_prog {
	struct ktest *t;

	static u32 at(unsigned long off) { return (u32)(Base + off); }
	template <typename T> void put(unsigned long off, T v)
	{
		KTEST_EXPECT_EQ(t, copy_to_user((void __user *)(Base + off), &v, sizeof(v)), 0UL);
	}
	template <typename T> T get(unsigned long off)
	{
		T v = {};

		KTEST_EXPECT_EQ(t, copy_from_user(&v, (const void __user *)(Base + off), sizeof(v)), 0UL);
		return v;
	}
	void fill(unsigned long off, unsigned char byte, size_t len)
	{
		for (size_t i = 0; i < len; i++)
			put<unsigned char>(off + i, byte);
	}
	static long call(unsigned int nr, u32 bx = 0, u32 cx = 0, u32 dx = 0, u32 si = 0, u32 di = 0, u32 bp = 0)
	{
		struct pt_regs regs = {};

		regs.bx = bx;
		regs.cx = cx;
		regs.dx = dx;
		regs.si = si;
		regs.di = di;
		regs.bp = bp;
		return ktest_ia32_call(&regs, nr);
	}
};

/* Runs body on a fresh address space once the program's map() has made
 * its memory. */
template <typename Prog> void ktest_ia32_run(struct ktest *t, void (*body)(Prog &p))
{
	struct Arg {
		struct ktest *t;
		void (*body)(Prog &p);
	} arg = {t, body};

	KTEST_ASSERT(t, ktest_run_on_fresh_mm(
				[](struct mm_struct *mm, void *data) {
					Arg *a = (Arg *)data;
					Prog p;

					p.t = a->t;
					if (!p.map()) {
						KTEST_EXPECT(a->t, false);
						return;
					}
					a->body(p);
				},
				&arg));
}
