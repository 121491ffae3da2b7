// MMIO fault probes on a device QEMU has: the HPET's registers, mapped
// with ioremap, fault on every access while probed; the pre handler sees
// the access and its decoded kind, the post handler the value read, and
// the access itself reads what an unprobed mapping reads.
#include <korvu/errno.h>
#include <korvu/hpet.h>
#include <korvu/io.h>
#include <korvu/ktest.h>
#include <korvu/mmiotrace.h>
#include <korvu/rcupdate.h>
#include <korvu/sched.h>
#include <arch/acpi.h>
#include <arch/ptrace.h>

namespace kmmio_ktest {

struct seen {
	int pre, post;
	unsigned long addr, ip;
	enum reason_type kind;
	unsigned int width;
	unsigned long value;
};

static void pre(struct kmmio_probe *p, struct pt_regs *regs, unsigned long addr)
{
	struct seen *s = (struct seen *)p->private_;

	s->pre++;
	s->addr = addr;
	s->ip = regs->ip;
	s->kind = get_ins_type(regs->ip);
	s->width = get_ins_mem_width(regs->ip);
}

static void post(struct kmmio_probe *p, unsigned long condition, struct pt_regs *regs)
{
	struct seen *s = (struct seen *)p->private_;

	s->post++;
	// After the step the value read sits in the destination register.
	if (s->kind == REG_READ)
		s->value = get_ins_reg_val(s->ip, regs);
}

KTEST(kmmio, probed_device_reads_fault_and_step)
{
	struct seen s = {};
	struct kmmio_probe probe = {};
	void __iomem *base;
	unsigned int id, again;

	if (!hpet_address)
		KTEST_SKIP(t, "no HPET");
	base = ioremap(hpet_address, HPET_MMAP_SIZE);
	KTEST_ASSERT(t, base);
	KTEST_ASSERT_EQ(t, kmmio_init(), 0);
	probe.addr = (unsigned long)base;
	probe.len = HPET_MMAP_SIZE;
	probe.pre_handler = pre;
	probe.post_handler = post;
	probe.private_ = &s;
	KTEST_ASSERT_EQ(t, register_kmmio_probe(&probe), 0);
	KTEST_EXPECT_EQ(t, kmmio_count, 1u);

	id = readl((const volatile char *)base + HPET_ID);
	// The handlers wrote s behind the compiler's back.
	barrier();
	KTEST_EXPECT_EQ(t, s.pre, 1);
	KTEST_EXPECT_EQ(t, s.post, 1);
	KTEST_EXPECT_EQ(t, s.addr, (unsigned long)base + HPET_ID);
	KTEST_EXPECT_EQ(t, (int)s.kind, (int)REG_READ);
	KTEST_EXPECT_EQ(t, s.width, 4u);
	KTEST_EXPECT_EQ(t, s.value, (unsigned long)id);
	// The driver's own mapping, not probed, reads the same register.
	KTEST_EXPECT_EQ(t, id, hpet_readl(HPET_ID));
	// The page is armed again after the step: a second access is seen.
	again = readl((const volatile char *)base + HPET_PERIOD);
	barrier();
	KTEST_EXPECT_EQ(t, s.pre, 2);
	KTEST_EXPECT_EQ(t, s.post, 2);
	KTEST_EXPECT_EQ(t, s.addr, (unsigned long)base + HPET_PERIOD);
	KTEST_EXPECT_EQ(t, again, hpet_readl(HPET_PERIOD));

	unregister_kmmio_probe(&probe);
	KTEST_EXPECT_EQ(t, kmmio_count, 0u);
	// Unprobed: no fault, the page present again.
	KTEST_EXPECT_EQ(t, readl((const volatile char *)base + HPET_ID), id);
	barrier();
	KTEST_EXPECT_EQ(t, s.pre, 2);
	// The page goes after two grace periods.
	rcu_barrier();
	rcu_barrier();
	kmmio_cleanup();
	// A page nobody probes is not the probes' fault; an address with no
	// entry at all is refused.
	struct pt_regs fake = {};
	static int plain;

	KTEST_EXPECT_EQ(t, kmmio_handler(&fake, (unsigned long)&plain), 0);
	KTEST_EXPECT_EQ(t, kmmio_handler(&fake, 0UL), -EINVAL);
	KTEST_EXPECT_EQ(t, fake.flags, 0UL);
	iounmap(base);
}

} // namespace kmmio_ktest
