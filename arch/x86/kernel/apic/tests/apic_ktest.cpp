// In-kernel tests of the local APIC and the interrupt controllers behind it:
// the legacy timer ticks through whatever routing start-up chose, a fixed
// self-IPI travels the vector domain to its line's handler and is
// acknowledged, an NMI self-IPI reaches the NMI handlers, and the APIC's
// spurious vector is counted without an end of interrupt.
#include <arch/apic.h>
#include <arch/hardirq.h>
#include <arch/hw_irq.h>
#include <arch/nmi.h>
#include <arch/special_insns.h>
#include <korvu/hardirq.h>
#include <korvu/interrupt.h>
#include <korvu/irqdesc.h>
#include <korvu/irqdomain.h>
#include <korvu/irqflags.h>
#include <korvu/jiffies.h>
#include <korvu/ktest.h>
#include <korvu/numa.h>
#include <korvu/percpu.h>
#include <korvu/smp.h>

#include "self_ipi.h"

/* The tick reaches the processor whichever way it is routed ("noapic",
 * "nolapic", the I/O APIC): halting until the next interrupt sees
 * jiffies move, and interrupt 0 counts the ticks. */
KTEST(apic, legacy_timer_moves_jiffies)
{
	u64 start;
	unsigned int ticks;

	KTEST_ASSERT(t, !irqs_disabled());
	/* Both read between the same two ticks. */
	local_irq_disable();
	start = get_jiffies_64();
	ticks = kstat_irqs_cpu(0, smp_processor_id());
	local_irq_enable();
	/* A late one-shot tick may move jiffies by two: wait for both. */
	for (int i = 0; i < 1000 && (get_jiffies_64() - start < 3 || kstat_irqs_cpu(0, smp_processor_id()) - ticks < 3);
	     i++) {
		local_irq_disable();
		native_safe_halt();
	}
	KTEST_EXPECT_GE(t, get_jiffies_64() - start, 3ULL);
	KTEST_EXPECT_GE(t, kstat_irqs_cpu(0, smp_processor_id()) - ticks, 3u);
}

/* A fixed self-IPI arrives on the vector the vector domain gave the line,
 * runs its handler once with the hard-interrupt count raised, and is
 * acknowledged: a second one arrives as well. */
KTEST(apic, fixed_self_ipi_reaches_its_line)
{
	struct self_ipi_line line;

	if (!apic_accessible())
		KTEST_SKIP(t, "no local APIC");
	KTEST_ASSERT_EQ(t, self_ipi_line_init(&line), 0);
	KTEST_EXPECT_GE(t, line.vector, (unsigned int)FIRST_EXTERNAL_VECTOR);
	KTEST_EXPECT_LT(t, line.vector, (unsigned int)FIRST_SYSTEM_VECTOR);
	KTEST_EXPECT(t, this_cpu_read(vector_irq[line.vector]) == irq_to_desc(line.irq));
	for (unsigned long n = 1; n <= 2; n++) {
		self_ipi_send(&line);
		KTEST_EXPECT_EQ(t, line.handled, n);
	}
	KTEST_EXPECT(t, line.in_hardirq);
	KTEST_EXPECT_EQ(t, kstat_irqs_cpu(line.irq, smp_processor_id()), 2u);
	self_ipi_line_destroy(&line);
}

namespace {

struct nmi_seen {
	int calls;
	bool in_nmi;
};
nmi_seen nmi_rec;

int nmi_recorder(unsigned int type, struct pt_regs *regs)
{
	nmi_rec.calls++;
	nmi_rec.in_nmi = in_nmi();
	return NMI_HANDLED;
}

} // namespace

/* An NMI sent to this processor runs the local NMI handlers in NMI
 * context and is counted; the handler that claims it keeps it from the
 * unknown-NMI report. */
KTEST(apic, nmi_self_ipi_runs_the_local_handlers)
{
	unsigned int count = this_cpu_read(irq_stat.__nmi_count);

	if (!apic_accessible())
		KTEST_SKIP(t, "no local APIC");
	nmi_rec = {};
	KTEST_ASSERT_EQ(t, register_nmi_handler(NMI_LOCAL, nmi_recorder, 0, "ktest_apic"), 0);
	__apic_send_IPI_self(NMI_VECTOR);
	/* Delivery is asynchronous to the sending write. */
	for (int i = 0; i < 100000 && !READ_ONCE(nmi_rec.calls); i++)
		cpu_relax();
	unregister_nmi_handler(NMI_LOCAL, "ktest_apic");
	KTEST_EXPECT_EQ(t, nmi_rec.calls, 1);
	KTEST_EXPECT(t, nmi_rec.in_nmi);
	KTEST_EXPECT_EQ(t, this_cpu_read(irq_stat.__nmi_count) - count, 1u);
	KTEST_EXPECT(t, !in_nmi());
}

/* The APIC's own spurious vector is counted and never acknowledged;
 * INT 0xff enters through its gate as the APIC would deliver it. */
KTEST(apic, spurious_vector_is_counted)
{
	unsigned int count = this_cpu_read(irq_stat.irq_spurious_count);

	if (!apic_accessible())
		KTEST_SKIP(t, "no local APIC");
	asm volatile("int $0xff" ::: "memory");
	KTEST_EXPECT_EQ(t, this_cpu_read(irq_stat.irq_spurious_count) - count, 1u);
	KTEST_EXPECT_EQ(t, preempt_count(), 0);
}
