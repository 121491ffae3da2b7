/* A line of the vector domain that this processor raises by itself with a
 * fixed self-IPI: the in-kernel tests check the round trip, the benchmark
 * counts its instructions. */
#pragma once

#include <arch/apic.h>
#include <arch/hw_irq.h>
#include <arch/special_insns.h>
#include <korvu/hardirq.h>
#include <korvu/interrupt.h>
#include <korvu/irq.h>
#include <korvu/irqdomain.h>
#include <korvu/numa.h>
#include <korvu/cpumask.h>
#include <korvu/sched.h>
#include <korvu/smp.h>

struct self_ipi_line {
	unsigned int irq;
	unsigned int vector;
	unsigned long handled; /* written by the handler */
	bool in_hardirq;
};

static irqreturn_t self_ipi_handler(int irq, void *dev_id)
{
	auto *line = (struct self_ipi_line *)dev_id;

	line->in_hardirq = in_hardirq();
	WRITE_ONCE(line->handled, line->handled + 1);
	return IRQ_HANDLED;
}

/* 0, or a negative error with nothing left allocated. The caller stays
 * on this processor until self_ipi_line_destroy, and the line is bound
 * to it: with more processors online the vector domain may otherwise
 * place the line's vector on another one. */
static inline int self_ipi_line_init(struct self_ipi_line *line)
{
	struct irq_alloc_info info;
	int irq, ret;

	*line = {};
	migrate_disable();
	init_irq_alloc_info(&info, nullptr);
	irq = irq_domain_alloc_irqs(x86_vector_domain, 1, NUMA_NO_NODE, &info);
	if (irq < 0) {
		migrate_enable();
		return irq;
	}
	irq_set_handler((unsigned int)irq, handle_edge_irq);
	irq_clear_status_flags((unsigned int)irq, IRQ_NOREQUEST);
	/* Set before start-up, which places the vector by this mask. */
	ret = irq_set_affinity((unsigned int)irq, cpumask_of(smp_processor_id()));
	if (!ret)
		ret = request_irq((unsigned int)irq, self_ipi_handler, IRQ_REQ_NO_THREAD, "self-ipi", line);
	if (ret) {
		irq_domain_free_irqs((unsigned int)irq, 1);
		migrate_enable();
		return ret;
	}
	line->irq = (unsigned int)irq;
	line->vector = irqd_cfg(irq_get_irq_data((unsigned int)irq))->vector;
	return 0;
}

static inline void self_ipi_line_destroy(struct self_ipi_line *line)
{
	free_irq(line->irq, line);
	irq_domain_free_irqs(line->irq, 1);
	migrate_enable();
}

/* Raises the line on this processor and waits for its handler to finish
 * (interrupts on). */
static inline void self_ipi_send(struct self_ipi_line *line)
{
	unsigned long seen = READ_ONCE(line->handled);

	__apic_send_IPI_self((int)line->vector);
	for (int i = 0; i < 1000000 && READ_ONCE(line->handled) == seen; i++)
		cpu_relax();
}
