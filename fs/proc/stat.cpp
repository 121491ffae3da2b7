// /proc/stat: CPU time by kind, interrupt and soft-interrupt counts,
// context switches, the boot time and process counts.
//
// Every value is read at the time of the read without a common snapshot:
// the sums and their parts may disagree a little.
#include <korvu/cpumask.h>
#include <korvu/init.h>
#include <korvu/interrupt.h>
#include <korvu/irqdesc.h>
#include <korvu/jiffies.h>
#include <korvu/kernel_stat.h>
#include <korvu/proc_fs.h>
#include <korvu/sched.h>
#include <korvu/sched/task.h>
#include <korvu/seq_file.h>
#include <korvu/tick.h>
#include <korvu/time64.h>
#include <korvu/time_namespace.h>
#include <korvu/timekeeping.h>
#include <arch/hardirq.h>

#include "internal.h"

/* The tick-less accounting's figure when it keeps one for an online CPU
 * (all bits set when it does not), else the tick's counter. */
static u64 sleep_time(const struct kernel_cpustat *kcs, int cpu, enum cpu_usage_stat idx,
		      u64 (*tickless_us)(int, u64 *))
{
	u64 us = ~0ULL;

	if (cpu_online(cpu))
		us = tickless_us(cpu, nullptr);
	return us == ~0ULL ? kcs->cpustat[idx] : us * NSEC_PER_USEC;
}

extern "C" {

u64 get_idle_time(struct kernel_cpustat *kcs, int cpu)
{
	return sleep_time(kcs, cpu, CPUTIME_IDLE, get_cpu_idle_time_us);
}

u64 get_iowait_time(struct kernel_cpustat *kcs, int cpu)
{
	return sleep_time(kcs, cpu, CPUTIME_IOWAIT, get_cpu_iowait_time_us);
}

} // extern "C"

/* The ten times of a cpu line, in the order they are printed. */
struct cpu_times {
	u64 v[10];
};

static void fetch_cpu_times(int cpu, struct cpu_times *t)
{
	struct kernel_cpustat kcpustat;
	u64 *cpustat = kcpustat.cpustat;

	kcpustat_cpu_fetch(&kcpustat, cpu);
	t->v[0] = cpustat[CPUTIME_USER];
	t->v[1] = cpustat[CPUTIME_NICE];
	t->v[2] = cpustat[CPUTIME_SYSTEM];
	t->v[3] = get_idle_time(&kcpustat, cpu);
	t->v[4] = get_iowait_time(&kcpustat, cpu);
	t->v[5] = cpustat[CPUTIME_IRQ];
	t->v[6] = cpustat[CPUTIME_SOFTIRQ];
	t->v[7] = cpustat[CPUTIME_STEAL];
	t->v[8] = cpustat[CPUTIME_GUEST];
	t->v[9] = cpustat[CPUTIME_GUEST_NICE];
}

static void show_cpu_times(struct seq_file *p, const struct cpu_times *t)
{
	for (u64 ns : t->v)
		seq_put_decimal_ull(p, " ", nsec_to_clock_t(ns));
	seq_putc(p, '\n');
}

/* gap numbers without a descriptor: zeros, written in runs. */
static void show_irq_gap(struct seq_file *p, unsigned int gap)
{
	static const char zeros[] = " 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0";

	while (gap > 0) {
		unsigned int inc = min(gap, (unsigned int)(ARRAY_SIZE(zeros) / 2));

		seq_write(p, zeros, 2 * inc);
		gap -= inc;
	}
}

/* The count of every interrupt number as users see it. */
static void show_all_irqs(struct seq_file *p)
{
	unsigned int i, next = 0;

	for (i = irq_get_next_irq(0); i < (unsigned int)nr_irqs; i = irq_get_next_irq(i + 1)) {
		show_irq_gap(p, i - next);
		seq_put_decimal_ull(p, " ", kstat_irqs_usr(i));
		next = i + 1;
	}
	show_irq_gap(p, (unsigned int)nr_irqs - next);
}

static int show_stat(struct seq_file *p, void *v)
{
	struct cpu_times sum = {}, t;
	u64 sum_irq = 0, sum_softirq = 0;
	unsigned int per_softirq_sums[NR_SOFTIRQS] = {};
	struct timespec64 boottime;
	unsigned int cpu;
	int i, j;

	getboottime64(&boottime);
	/* The boot is earlier by what the namespace adds to the boot clock. */
	boottime.tv_sec = timens_sub_boottime_sec(boottime.tv_sec);

	for_each_possible_cpu(cpu) {
		fetch_cpu_times((int)cpu, &t);
		for (j = 0; j < 10; j++)
			sum.v[j] += t.v[j];
		sum_irq += kstat_cpu(cpu).irqs_sum + arch_irq_stat_cpu(cpu);
		for (j = 0; j < NR_SOFTIRQS; j++) {
			unsigned int softirq_stat = kstat_softirqs_cpu(j, (int)cpu);

			per_softirq_sums[j] += softirq_stat;
			sum_softirq += softirq_stat;
		}
	}
	sum_irq += arch_irq_stat();

	seq_puts(p, "cpu ");
	show_cpu_times(p, &sum);

	for_each_online_cpu(cpu) {
		fetch_cpu_times((int)cpu, &t);
		seq_printf(p, "cpu%u", cpu);
		show_cpu_times(p, &t);
	}
	seq_put_decimal_ull(p, "intr ", sum_irq);

	show_all_irqs(p);

	seq_printf(p,
		   "\nctxt %llu\n"
		   "btime %llu\n"
		   "processes %lu\n"
		   "procs_running %u\n"
		   "procs_blocked %u\n",
		   nr_context_switches(), (unsigned long long)boottime.tv_sec, total_forks, nr_running(), nr_iowait());

	seq_put_decimal_ull(p, "softirq ", sum_softirq);
	for (i = 0; i < NR_SOFTIRQS; i++)
		seq_put_decimal_ull(p, " ", per_softirq_sums[i]);
	seq_putc(p, '\n');
	return 0;
}

static int stat_open(struct inode *inode, struct file *file)
{
	/* Room for every line at once, so that one read sees one pass. */
	unsigned int size = 1024 + 128 * num_online_cpus() + 2 * (unsigned int)nr_irqs;

	return single_open_size(file, show_stat, nullptr, size);
}

static const struct proc_ops stat_proc_ops = {
	.proc_flags = PROC_ENTRY_PERMANENT,
	.proc_open = stat_open,
	.proc_read_iter = seq_read_iter,
	.proc_lseek = seq_lseek,
	.proc_release = single_release,
};

static int __init proc_stat_init(void)
{
	proc_create("stat", 0, nullptr, &stat_proc_ops);
	return 0;
}
fs_initcall(proc_stat_init);
