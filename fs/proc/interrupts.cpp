// /proc/interrupts: one record per interrupt number and a last one for the
// architecture's summary lines; the interrupt code prints each.
#include <korvu/init.h>
#include <korvu/interrupt.h>
#include <korvu/irqdesc.h>
#include <korvu/proc_fs.h>
#include <korvu/seq_file.h>

#include "internal.h"

/* Positions 0 to nr_irqs inclusive; the element handed to the printer is
 * the position itself. */
static void *int_seq_start(struct seq_file *f, loff_t *pos) { return *pos <= nr_irqs ? pos : nullptr; }

static void *int_seq_next(struct seq_file *f, void *v, loff_t *pos)
{
	(*pos)++;
	return *pos <= nr_irqs ? pos : nullptr;
}

static void int_seq_stop(struct seq_file *f, void *v) {}

static const struct seq_operations int_seq_ops = {
	.start = int_seq_start,
	.stop = int_seq_stop,
	.next = int_seq_next,
	.show = show_interrupts,
};

static int __init proc_interrupts_init(void)
{
	proc_create_seq("interrupts", 0, nullptr, &int_seq_ops);
	return 0;
}
fs_initcall(proc_interrupts_init);
