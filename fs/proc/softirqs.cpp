// /proc/softirqs: how often each soft-interrupt kind ran on each CPU.
#include <korvu/cpumask.h>
#include <korvu/init.h>
#include <korvu/interrupt.h>
#include <korvu/kernel_stat.h>
#include <korvu/proc_fs.h>
#include <korvu/seq_file.h>

#include "internal.h"

// Prints one row per soft-interrupt kind and one column per possible CPU, as the show routine of a
// single-record entry registered at boot.
static int show_softirqs(struct seq_file *p, void *v)
{
	unsigned int cpu;
	int i;

	// Twenty blanks make "CPU0" end at column 24, like the first count: 13 for the label, a space,
	// ten digits.
	seq_puts(p, "                    ");
	for_each_possible_cpu(cpu)
		seq_printf(p, "CPU%-8u", cpu);
	seq_putc(p, '\n');

	for (i = 0; i < NR_SOFTIRQS; i++) {
		seq_printf(p, "%12s:", softirq_to_name[i]);
		// Must walk the same CPUs as the header, offline ones included, or counts shift under
		// wrong headings.
		for_each_possible_cpu(cpu)
			seq_put_decimal_ull_width(p, " ", kstat_softirqs_cpu(i, (int)cpu), 10);
		seq_putc(p, '\n');
	}
	return 0;
}

static int __init proc_softirqs_init(void)
{
	struct proc_dir_entry *pde = proc_create_single("softirqs", 0, nullptr, show_softirqs);

	pde_make_permanent(pde);
	return 0;
}
fs_initcall(proc_softirqs_init);
