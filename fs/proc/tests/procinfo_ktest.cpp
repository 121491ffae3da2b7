// The system-wide /proc files read through a mount of the entry tree:
// their exact layout and values that agree with the counters they show;
// /proc/interrupts with the lines of this machine; the /proc/irq files
// read and written; the device, console, kernel-log and terminal files;
// and the task files shown for a real task.
#include <korvu/console.h>
#include <korvu/cpumask.h>
#include <korvu/err.h>
#include <korvu/fcntl.h>
#include <korvu/fdtable.h>
#include <korvu/fs_file.h>
#include <korvu/fs_super.h>
#include <korvu/init.h>
#include <korvu/init_syscalls.h>
#include <korvu/interrupt.h>
#include <korvu/irqdesc.h>
#include <korvu/kdev_t.h>
#include <korvu/kernel_stat.h>
#include <korvu/kthread.h>
#include <korvu/ktest.h>
#include <korvu/mm.h>
#include <korvu/mount.h>
#include <korvu/nsproxy.h>
#include <korvu/pid.h>
#include <korvu/pid_namespace.h>
#include <korvu/poll.h>
#include <korvu/printk.h>
#include <korvu/sched.h>
#include <korvu/sched/signal.h>
#include <korvu/sched/task.h>
#include <korvu/seq_file.h>
#include <korvu/slab.h>
#include <korvu/sprintf.h>
#include <korvu/stat.h>
#include <korvu/string.h>
#include <korvu/timekeeping.h>
#include <korvu/uaccess.h>
#include <korvu/utsname.h>
#include <korvu/vmalloc.h>
#include <uapi/korvu/poll.h>

#include "../../tests/user_page.h"
#include "../internal.h"
#include "proc_fixture.h"

namespace procinfo_ktest {

constexpr size_t kBuf = 64 * 1024;

/* One file of the entry tree read whole, NUL-terminated; the length or a
 * negative error. */
struct Text {
	char *buf = (char *)kmalloc(kBuf, GFP_KERNEL);
	ssize_t len = -ENOMEM;

	Text(struct vfsmount *mnt, const char *path)
	{
		if (!buf)
			return;
		buf[0] = '\0';
		struct file *f = proc_fixture::open(mnt, path, O_RDONLY);
		if (IS_ERR(f)) {
			len = PTR_ERR(f);
			return;
		}
		len = proc_fixture::read_all(f, buf, kBuf);
		filp_close(f, nullptr);
	}
	~Text() { kfree(buf); }
	Text(const Text &) = delete;

	/* The line that starts with prefix (without its newline, in out), or
	 * false. */
	bool line(const char *prefix, char *out, size_t size) const
	{
		size_t n = strlen(prefix);

		for (const char *p = buf; p && *p; p = strchr(p, '\n') ? strchr(p, '\n') + 1 : nullptr) {
			if (strncmp(p, prefix, n))
				continue;
			const char *end = strchrnul(p, '\n');
			size_t len = min((size_t)(end - p), size - 1);
			memcpy(out, p, len);
			out[len] = '\0';
			return true;
		}
		return false;
	}

	int lines() const
	{
		int n = 0;
		for (const char *p = buf; *p; p++)
			n += *p == '\n';
		return n;
	}
};

/* The whitespace-separated fields of a line, counted. */
static int fields(const char *s)
{
	int n = 0;

	while (*s) {
		while (*s == ' ')
			s++;
		if (!*s)
			break;
		n++;
		while (*s && *s != ' ')
			s++;
	}
	return n;
}

/* Text made of only digits, at least one. */
static bool digits(const char *s, size_t n)
{
	if (!n)
		return false;
	for (size_t i = 0; i < n; i++)
		if (s[i] < '0' || s[i] > '9')
			return false;
	return true;
}

struct Mount {
	struct vfsmount *mnt = proc_fixture::mount();
	~Mount()
	{
		if (!IS_ERR(mnt))
			mntput(mnt);
	}
};

KTEST(procinfo, meminfo_lines_are_labelled_aligned_and_agree_with_the_allocator)
{
	static const char *const labels[] = {
		"MemTotal:", "MemFree:", "MemAvailable:", "Buffers:", "Cached:", "SwapCached:", "Active:",
		"Inactive:", "Active(anon):", "Inactive(anon):", "Active(file):", "Inactive(file):", "Unevictable:",
		"Mlocked:", "SwapTotal:", "SwapFree:", "Dirty:", "Writeback:", "AnonPages:", "Mapped:", "Shmem:",
		"KReclaimable:", "Slab:", "SReclaimable:", "SUnreclaim:", "KernelStack:", "PageTables:",
		"SecPageTables:", "NFS_Unstable:", "Bounce:", "WritebackTmp:", "CommitLimit:", "Committed_AS:",
		"VmallocTotal:", "VmallocUsed:", "VmallocChunk:", "Percpu:", "HardwareCorrupted:", "AnonHugePages:",
		"ShmemHugePages:", "ShmemPmdMapped:", "FileHugePages:", "FilePmdMapped:", "Unaccepted:",
	};
	Mount m;
	KTEST_ASSERT(t, !IS_ERR(m.mnt));
	Text text(m.mnt, "meminfo");
	KTEST_ASSERT(t, text.len > 0);

	// The labels in order, each padded to 16 columns (the longer one
	// followed by a space), the kB value right-aligned to width 8.
	const char *p = text.buf;
	for (const char *label : labels) {
		size_t n = strlen(label);
		const char *end = strchr(p, '\n');
		KTEST_ASSERT(t, end);
		KTEST_EXPECT(t, !strncmp(p, label, n));
		size_t value_at = n < 16 ? 16 : n + 1;
		size_t width = !strcmp(label, "HardwareCorrupted:") ? 5 : 8;
		const char *kb = end - 3;
		KTEST_EXPECT(t, !strncmp(kb, " kB", 3));
		// Spaces up to the value, then digits: at least width columns.
		const char *v = p + n;
		while (*v == ' ')
			v++;
		KTEST_EXPECT(t, digits(v, (size_t)(kb - v)));
		KTEST_EXPECT_GE(t, (size_t)(kb - p), value_at + width);
		if ((size_t)(kb - v) < width)
			KTEST_EXPECT_EQ(t, (size_t)(kb - p), value_at + width);
		p = end + 1;
	}
	// Then the huge-page pools and the direct map.
	KTEST_EXPECT(t, !strncmp(p, "HugePages_Total:   ", 19));
	char line[96];
	KTEST_EXPECT(t, text.line("Hugepagesize:       2048 kB", line, sizeof(line)));
	KTEST_EXPECT(t, text.line("DirectMap4k:    ", line, sizeof(line)));
	KTEST_EXPECT(t, text.line("DirectMap2M:    ", line, sizeof(line)));

	unsigned long total, avail, vtotal;
	KTEST_ASSERT(t, text.line("MemTotal:", line, sizeof(line)));
	KTEST_ASSERT_EQ(t, sscanf(line, "MemTotal: %lu kB", &total), 1);
	KTEST_EXPECT_EQ(t, total, totalram_pages() * (PAGE_SIZE / 1024));
	KTEST_ASSERT(t, text.line("MemAvailable:", line, sizeof(line)));
	KTEST_ASSERT_EQ(t, sscanf(line, "MemAvailable: %lu kB", &avail), 1);
	KTEST_EXPECT_LE(t, avail, total);
	KTEST_EXPECT_GT(t, avail, 0ul);
	// Without swap: none of it, and nothing in its cache.
	KTEST_EXPECT(t, text.line("SwapTotal:             0 kB", line, sizeof(line)));
	KTEST_EXPECT(t, text.line("SwapFree:              0 kB", line, sizeof(line)));
	KTEST_EXPECT(t, text.line("SwapCached:            0 kB", line, sizeof(line)));
	// The whole vmalloc range, less one byte: 32 TiB with 4-level paging.
	KTEST_ASSERT(t, text.line("VmallocTotal:", line, sizeof(line)));
	KTEST_ASSERT_EQ(t, sscanf(line, "VmallocTotal: %lu kB", &vtotal), 1);
	KTEST_EXPECT_EQ(t, vtotal, (VMALLOC_END - VMALLOC_START) >> 10);
}

KTEST(procinfo, stat_has_a_cpu_line_per_online_cpu_and_a_count_per_interrupt_number)
{
	Mount m;
	KTEST_ASSERT(t, !IS_ERR(m.mnt));
	unsigned long forks_before = total_forks;
	struct timespec64 boot;
	getboottime64(&boot);
	Text text(m.mnt, "stat");
	KTEST_ASSERT(t, text.len > 0);
	char *line = (char *)kmalloc(kBuf, GFP_KERNEL);
	KTEST_ASSERT(t, line);

	// "cpu  " and ten sums, then one line per online CPU in order.
	KTEST_EXPECT(t, !strncmp(text.buf, "cpu  ", 5));
	KTEST_ASSERT(t, text.line("cpu ", line, kBuf));
	KTEST_EXPECT_EQ(t, fields(line), 11);
	const char *p = strchr(text.buf, '\n') + 1;
	unsigned int cpu, cpu_lines = 0;
	for_each_online_cpu(cpu) {
		char name[16];
		int n = snprintf(name, sizeof(name), "cpu%u ", cpu);
		KTEST_EXPECT(t, !strncmp(p, name, (size_t)n));
		cpu_lines++;
		p = strchr(p, '\n') + 1;
	}
	KTEST_EXPECT_EQ(t, cpu_lines, num_online_cpus());

	// "intr", the total, and one count for every descriptor number.
	KTEST_EXPECT(t, !strncmp(p, "intr ", 5));
	KTEST_ASSERT(t, text.line("intr ", line, kBuf));
	KTEST_EXPECT_EQ(t, fields(line), 2 + nr_irqs);
	// Numbers without a descriptor count 0; the timer's line counts.
	unsigned long long total = 0, timer = 0;
	KTEST_ASSERT_EQ(t, sscanf(line, "intr %llu %llu", &total, &timer), 2);
	KTEST_EXPECT_GT(t, timer, 0ull);
	KTEST_EXPECT_GE(t, total, timer);

	unsigned long long ctxt, btime;
	unsigned long processes;
	unsigned int running, blocked;
	KTEST_ASSERT(t, text.line("ctxt ", line, kBuf));
	KTEST_ASSERT_EQ(t, sscanf(line, "ctxt %llu", &ctxt), 1);
	KTEST_EXPECT_GT(t, ctxt, 0ull);
	KTEST_ASSERT(t, text.line("btime ", line, kBuf));
	KTEST_ASSERT_EQ(t, sscanf(line, "btime %llu", &btime), 1);
	KTEST_EXPECT_EQ(t, btime, (unsigned long long)boot.tv_sec);
	KTEST_ASSERT(t, text.line("processes ", line, kBuf));
	KTEST_ASSERT_EQ(t, sscanf(line, "processes %lu", &processes), 1);
	KTEST_EXPECT_GE(t, processes, forks_before);
	KTEST_EXPECT_LE(t, processes, total_forks);
	KTEST_ASSERT(t, text.line("procs_running ", line, kBuf));
	KTEST_ASSERT_EQ(t, sscanf(line, "procs_running %u", &running), 1);
	// The reader itself runs.
	KTEST_EXPECT_GE(t, running, 1u);
	KTEST_EXPECT(t, text.line("procs_blocked ", line, kBuf));
	KTEST_ASSERT_EQ(t, sscanf(line, "procs_blocked %u", &blocked), 1);

	// "softirq", the total and the ten kinds; the total is their sum.
	KTEST_ASSERT(t, text.line("softirq ", line, kBuf));
	KTEST_EXPECT_EQ(t, fields(line), 12);
	unsigned long long sum = 0, v[11];
	KTEST_ASSERT_EQ(t, sscanf(line, "softirq %llu %llu %llu %llu %llu %llu %llu %llu %llu %llu %llu", &v[0], &v[1],
				  &v[2], &v[3], &v[4], &v[5], &v[6], &v[7], &v[8], &v[9], &v[10]),
			11);
	for (int i = 1; i < 11; i++)
		sum += v[i];
	KTEST_EXPECT_EQ(t, v[0], sum);
	KTEST_EXPECT_EQ(t, text.lines(), (int)num_online_cpus() + 8);
	kfree(line);
}

KTEST(procinfo, uptime_and_loadavg_have_their_formats_and_values)
{
	Mount m;
	KTEST_ASSERT(t, !IS_ERR(m.mnt));
	u64 before = ktime_get_boottime_ns();
	Text up(m.mnt, "uptime");
	u64 after = ktime_get_boottime_ns();
	KTEST_ASSERT(t, up.len > 0);

	unsigned long s, cs, is, ics;
	int n = 0;
	KTEST_ASSERT_EQ(t, sscanf(up.buf, "%lu.%lu %lu.%lu\n%n", &s, &cs, &is, &ics, &n), 4);
	KTEST_EXPECT_EQ(t, (ssize_t)n, up.len);
	// Two decimals each.
	const char *dot = strchr(up.buf, '.');
	KTEST_EXPECT(t, dot && digits(dot + 1, 2) && dot[3] == ' ');
	u64 shown = s * NSEC_PER_SEC + cs * (NSEC_PER_SEC / 100);
	KTEST_EXPECT_GE(t, shown + NSEC_PER_SEC / 100, before);
	KTEST_EXPECT_LE(t, shown, after);
	// Idle time is summed over the CPUs: at most all of them all along.
	KTEST_EXPECT_LE(t, is, (s + 1) * num_possible_cpus());

	Text load(m.mnt, "loadavg");
	KTEST_ASSERT(t, load.len > 0);
	unsigned long a[6];
	unsigned int running;
	int threads, last_pid;
	n = 0;
	KTEST_ASSERT_EQ(t, sscanf(load.buf, "%lu.%lu %lu.%lu %lu.%lu %u/%d %d\n%n", &a[0], &a[1], &a[2], &a[3], &a[4],
				  &a[5], &running, &threads, &last_pid, &n),
			9);
	KTEST_EXPECT_EQ(t, (ssize_t)n, load.len);
	for (int i = 0; i < 3; i++) {
		KTEST_EXPECT_LE(t, a[2 * i + 1], 99ul);
		KTEST_EXPECT(t, load.buf[strchr(load.buf, '.') - load.buf + 3] == ' ');
	}
	KTEST_EXPECT_GE(t, running, 1u);
	KTEST_EXPECT_GE(t, threads, (int)running);
	KTEST_EXPECT_LE(t, threads, nr_threads);
	// The last number handed out: no process has a higher one.
	KTEST_EXPECT_GE(t, last_pid, 1);
	KTEST_EXPECT(t, !find_vpid(last_pid + 1) || last_pid + 1 > pid_max);
}

KTEST(procinfo, version_cmdline_cpuinfo_and_softirqs_show_their_sources)
{
	Mount m;
	KTEST_ASSERT(t, !IS_ERR(m.mnt));
	char *want = (char *)kmalloc(4096, GFP_KERNEL);
	KTEST_ASSERT(t, want);

	Text version(m.mnt, "version");
	const struct new_utsname *uts = &current->nsproxy->uts_ns->name;
	snprintf(want, 4096, korvu_proc_banner, uts->sysname, uts->release, uts->version);
	KTEST_EXPECT_STREQ(t, version.buf, want);
	KTEST_EXPECT(t, !strncmp(version.buf, "Korvu version ", 14));

	Text cmdline(m.mnt, "cmdline");
	snprintf(want, 4096, "%s\n", saved_command_line);
	KTEST_EXPECT_STREQ(t, cmdline.buf, want);

	Text cpuinfo(m.mnt, "cpuinfo");
	KTEST_EXPECT(t, !strncmp(cpuinfo.buf, "processor\t: 0\n", 14));

	// A header of 20 blanks and a column per possible CPU, then the ten
	// kinds, each named right-aligned in 12 columns.
	Text softirqs(m.mnt, "softirqs");
	int n = snprintf(want, 4096, "%20s", "");
	unsigned int cpu;
	for_each_possible_cpu(cpu)
		n += snprintf(want + n, 4096 - (size_t)n, "CPU%-8u", cpu);
	snprintf(want + n, 4096 - (size_t)n, "\n");
	KTEST_EXPECT(t, !strncmp(softirqs.buf, want, strlen(want)));
	KTEST_EXPECT_EQ(t, softirqs.lines(), 11);
	char line[256];
	KTEST_ASSERT(t, softirqs.line("       TIMER:", line, sizeof(line)));
	KTEST_EXPECT_EQ(t, strlen(line), 13 + 11 * (size_t)num_possible_cpus());
	KTEST_EXPECT(t, softirqs.line("         RCU:", line, sizeof(line)));
	kfree(want);
}

/* The width of the first /proc/interrupts column. */
static int irq_prec(void)
{
	int prec = 3;
	for (long long j = 1000; prec < 10 && j <= nr_irqs; ++prec)
		j *= 10;
	return prec;
}

/* The /proc/interrupts line of irq, or false. */
static bool irq_line(const Text &text, unsigned int irq, char *out, size_t size)
{
	char prefix[16];

	snprintf(prefix, sizeof(prefix), "%*u: ", irq_prec(), irq);
	return text.line(prefix, out, size);
}

static bool ends_with(const char *s, const char *tail)
{
	size_t n = strlen(s), m = strlen(tail);
	return n >= m && !strcmp(s + n - m, tail);
}

/* Opens the first serial port through a node of its own: the port starts
 * and requests its interrupt. */
static struct file *open_serial(void)
{
	init_unlink("/ttyS0_procinfo");
	int err = init_mknod("/ttyS0_procinfo", S_IFCHR | 0600, new_encode_dev(MKDEV(4, 64)));
	if (err)
		return (struct file *)ERR_PTR(err);
	return filp_open("/ttyS0_procinfo", O_RDWR | O_NOCTTY | O_NONBLOCK, 0);
}

static void serial_interrupt_lines(struct ktest *t, char __user *)
{
	Mount m;
	KTEST_ASSERT(t, !IS_ERR(m.mnt));
	struct file *tty = open_serial();
	KTEST_ASSERT(t, !IS_ERR(tty));
	struct irq_desc *serial_desc = irq_to_desc(4);
	KTEST_ASSERT(t, serial_desc && serial_desc->action);

	Text text(m.mnt, "interrupts");
	KTEST_ASSERT(t, text.len > 0);
	int prec = irq_prec();
	char *line = (char *)kmalloc(4096, GFP_KERNEL);
	KTEST_ASSERT(t, line);

	// The header: prec + 8 blanks, then a column per online CPU.
	int n = snprintf(line, 4096, "%*s", prec + 8, "");
	unsigned int cpu;
	for_each_online_cpu(cpu)
		n += snprintf(line + n, 4096 - (size_t)n, "CPU%-8u", cpu);
	KTEST_EXPECT(t, !strncmp(text.buf, line, (size_t)n) && text.buf[n] == '\n');

	// The timer and the serial port, each with its counts per CPU, the
	// chip, the number on the chip, the flow and the handler's name.
	KTEST_ASSERT(t, irq_line(text, 0, line, 4096));
	KTEST_EXPECT(t, ends_with(line, "  timer"));
	KTEST_EXPECT(t, strstr(line, " IO-APIC ") != nullptr);
	KTEST_EXPECT_EQ(t, fields(line), 1 + (int)num_online_cpus() + 3);
	unsigned int count = 0;
	KTEST_EXPECT_EQ(t, sscanf(line + prec + 2, "%10u", &count), 1);
	KTEST_EXPECT_LE(t, count, kstat_irqs_usr(0));
	KTEST_ASSERT(t, irq_line(text, 4, line, 4096));
	KTEST_EXPECT(t, ends_with(line, "  ttyS0"));
	// Counts are 10 wide, each followed by a space.
	KTEST_EXPECT_EQ(t, line[prec + 1], ' ');
	KTEST_EXPECT(t, line[prec + 2 + 10] == ' ' && line[prec + 2 + 9] >= '0');

	// A number shows a line only while it has a handler of its own.
	for (unsigned int irq = 0; irq < (unsigned int)nr_irqs; irq++) {
		struct irq_desc *desc = irq_to_desc(irq);
		bool shown = desc && desc->action && desc->kstat_irqs && !(desc->status_use_accessors & IRQ_HIDDEN);
		KTEST_EXPECT_EQ(t, irq_line(text, irq, line, 4096), shown);
	}
	// Then the architecture's summary in the same first column.
	snprintf(line, 4096, "%*s: ", prec, "LOC");
	KTEST_EXPECT(t, strstr(text.buf, line) != nullptr);
	snprintf(line, 4096, "\n%*s: ", prec, "ERR");
	KTEST_EXPECT(t, strstr(text.buf, line) != nullptr);

	// The serial port's handler has its directory under /proc/irq.
	struct file *dir = proc_fixture::open(m.mnt, "irq/4/ttyS0", O_RDONLY | O_DIRECTORY);
	KTEST_EXPECT(t, !IS_ERR(dir));
	if (!IS_ERR(dir))
		filp_close(dir, nullptr);
	fput(tty);
	settle_fput();
	init_unlink("/ttyS0_procinfo");
	kfree(line);
}

static irqreturn_t not_mine(int irq, void *dev_id) { return IRQ_NONE; }

/* A line of this machine with no handler, or -1. */
static int free_line(void)
{
	for (int irq = 1; irq < 16 && irq < nr_irqs; irq++) {
		struct irq_desc *desc = irq_to_desc((unsigned int)irq);
		if (desc && !desc->action && desc->dir)
			return irq;
	}
	return -1;
}

KTEST(procinfo, shared_handlers_show_in_order_with_one_directory_per_name)
{
	Mount m;
	KTEST_ASSERT(t, !IS_ERR(m.mnt));
	int irq = free_line();
	if (irq < 0)
		KTEST_SKIP(t, "no free legacy line");
	static int cookies[3];
	char line[512], path[64];

	KTEST_ASSERT_EQ(t, request_irq((unsigned int)irq, not_mine, IRQ_REQ_SHARED, "procinfo", &cookies[0]), 0);
	KTEST_ASSERT_EQ(t, request_irq((unsigned int)irq, not_mine, IRQ_REQ_SHARED, "procinfo", &cookies[1]), 0);
	KTEST_ASSERT_EQ(t, request_irq((unsigned int)irq, not_mine, IRQ_REQ_SHARED, "procinfo2", &cookies[2]), 0);
	{
		Text text(m.mnt, "interrupts");
		KTEST_EXPECT(t, irq_line(text, (unsigned int)irq, line, sizeof(line)));
		KTEST_EXPECT(t, ends_with(line, "  procinfo, procinfo, procinfo2"));
		snprintf(path, sizeof(path), "irq/%d", irq);
		struct file *dir = proc_fixture::open(m.mnt, path, O_RDONLY | O_DIRECTORY);
		KTEST_ASSERT(t, !IS_ERR(dir));
		proc_fixture::list(dir, line, sizeof(line));
		filp_close(dir, nullptr);
		// One directory for the two handlers named alike (entries list
		// shorter names first).
		KTEST_EXPECT_STREQ(t, line, ". .. node procinfo spurious procinfo2 smp_affinity affinity_hint "
					    "smp_affinity_list effective_affinity effective_affinity_list");
	}
	// Freeing takes each handler's directory away with it.
	free_irq((unsigned int)irq, &cookies[2]);
	free_irq((unsigned int)irq, &cookies[1]);
	free_irq((unsigned int)irq, &cookies[0]);
	snprintf(path, sizeof(path), "irq/%d/procinfo", irq);
	struct file *gone = proc_fixture::open(m.mnt, path, O_RDONLY | O_DIRECTORY);
	KTEST_EXPECT_EQ(t, PTR_ERR(gone), (long)-ENOENT);
	Text after(m.mnt, "interrupts");
	KTEST_EXPECT(t, !irq_line(after, (unsigned int)irq, line, sizeof(line)));
}

KTEST(procinfo, interrupts_show_the_timer_and_the_serial_port_of_this_machine)
{
	run_with_user_page(t, [t](char __user *u) { serial_interrupt_lines(t, u); });
}

/* Writes text (through user memory) to a /proc file; the result. */
static long write_proc(struct vfsmount *mnt, const char *path, const char *text, char __user *u)
{
	struct file *f = proc_fixture::open(mnt, path, O_WRONLY);
	loff_t pos = 0;

	if (IS_ERR(f))
		return PTR_ERR(f);
	size_t n = strlen(text);
	if (copy_to_user(u, text, n))
		return -EFAULT;
	long ret = vfs_write(f, u, n, &pos);
	filp_close(f, nullptr);
	return ret;
}

/* The read-only files of a line: node, spurious counts, affinity hint
 * and effective affinity. */
static void read_only_irq_files(struct ktest *t, struct vfsmount *mnt, unsigned int irq)
{
	struct irq_desc *desc = irq_to_desc(irq);
	char path[64], want[64];

	snprintf(path, sizeof(path), "irq/%u/node", irq);
	Text node(mnt, path);
	snprintf(want, sizeof(want), "%d\n", (int)irq_data_get_node(&desc->irq_data));
	KTEST_EXPECT_STREQ(t, node.buf, want);

	snprintf(path, sizeof(path), "irq/%u/spurious", irq);
	Text spurious(mnt, path);
	unsigned int c, un, last;
	int n = 0;
	KTEST_EXPECT_EQ(t, sscanf(spurious.buf, "count %u\nunhandled %u\nlast_unhandled %u ms\n%n", &c, &un, &last, &n), 3);
	KTEST_EXPECT_EQ(t, (ssize_t)n, spurious.len);

	// Without a hint: all zeros, in the layout of a mask.
	snprintf(path, sizeof(path), "irq/%u/affinity_hint", irq);
	Text hint(mnt, path);
	if (!desc->affinity_hint) {
		snprintf(want, sizeof(want), "%*pb\n", cpumask_pr_args(cpumask_of(0)));
		for (char *p = want; *p; p++)
			if (*p != ',' && *p != '\n')
				*p = '0';
		KTEST_EXPECT_STREQ(t, hint.buf, want);
	}

	snprintf(path, sizeof(path), "irq/%u/effective_affinity", irq);
	Text effective(mnt, path);
	snprintf(want, sizeof(want), "%*pb\n", cpumask_pr_args(irq_data_get_effective_affinity_mask(&desc->irq_data)));
	KTEST_EXPECT_STREQ(t, effective.buf, want);
	snprintf(path, sizeof(path), "irq/%u/effective_affinity_list", irq);
	Text effective_list(mnt, path);
	snprintf(want, sizeof(want), "%*pbl\n", cpumask_pr_args(irq_data_get_effective_affinity_mask(&desc->irq_data)));
	KTEST_EXPECT_STREQ(t, effective_list.buf, want);
}

static void affinity_files(struct ktest *t, char __user *u)
{
	Mount m;
	KTEST_ASSERT(t, !IS_ERR(m.mnt));
	char path[64], want[64];
	unsigned int irq;

	// The default for new lines: refused empty, kept otherwise.
	Text dflt(m.mnt, "irq/default_smp_affinity");
	snprintf(want, sizeof(want), "%*pb\n", cpumask_pr_args(irq_default_affinity));
	KTEST_EXPECT_STREQ(t, dflt.buf, want);
	KTEST_EXPECT_EQ(t, write_proc(m.mnt, "irq/default_smp_affinity", "0\n", u), (long)-EINVAL);
	KTEST_EXPECT_EQ(t, write_proc(m.mnt, "irq/default_smp_affinity", dflt.buf, u), (long)strlen(dflt.buf));
	Text dflt_after(m.mnt, "irq/default_smp_affinity");
	KTEST_EXPECT_STREQ(t, dflt_after.buf, dflt.buf);

	// The timer line's files.
	KTEST_ASSERT(t, irq_to_desc(0) && irq_to_desc(0)->dir);
	read_only_irq_files(t, m.mnt, 0);

	// A line whose affinity users may not set: its affinity files are
	// read-only, and a write (by one who may write anyway) is refused.
	for (irq = 0; irq < (unsigned int)nr_irqs; irq++)
		if (irq_to_desc(irq) && irq_to_desc(irq)->dir && !irq_can_set_affinity_usr(irq))
			break;
	if (irq < (unsigned int)nr_irqs) {
		snprintf(path, sizeof(path), "irq/%u/smp_affinity", irq);
		struct file *f = proc_fixture::open(m.mnt, path, O_RDONLY);
		KTEST_ASSERT(t, !IS_ERR(f));
		KTEST_EXPECT_EQ(t, file_inode(f)->i_mode & 0777, (umode_t)0444);
		filp_close(f, nullptr);
		KTEST_EXPECT_EQ(t, write_proc(m.mnt, path, "1\n", u), (long)-EPERM);
	}

	// The first line that lets users move it.
	for (irq = 0; irq < (unsigned int)nr_irqs; irq++)
		if (irq_to_desc(irq) && irq_to_desc(irq)->dir && irq_can_set_affinity_usr(irq))
			break;
	if (irq == (unsigned int)nr_irqs)
		KTEST_SKIP(t, "no interrupt allows its affinity to be set");
	struct irq_desc *desc = irq_to_desc(irq);

	snprintf(path, sizeof(path), "irq/%u/smp_affinity", irq);
	Text hex(m.mnt, path);
	snprintf(want, sizeof(want), "%*pb\n", cpumask_pr_args(irq_data_get_affinity_mask(&desc->irq_data)));
	KTEST_EXPECT_STREQ(t, hex.buf, want);
	snprintf(path, sizeof(path), "irq/%u/smp_affinity_list", irq);
	Text list(m.mnt, path);
	snprintf(want, sizeof(want), "%*pbl\n", cpumask_pr_args(irq_data_get_affinity_mask(&desc->irq_data)));
	KTEST_EXPECT_STREQ(t, list.buf, want);

	// No CPU at all, or only CPUs that are not online: refused; a mask
	// past the possible CPUs does not parse.
	snprintf(path, sizeof(path), "irq/%u/smp_affinity", irq);
	KTEST_EXPECT_EQ(t, write_proc(m.mnt, path, "0\n", u), (long)-EINVAL);
	if (nr_cpu_ids < 128)
		KTEST_EXPECT_EQ(t, write_proc(m.mnt, path, "ffffffff,ffffffff,ffffffff,ffffffff,0\n", u), (long)-EOVERFLOW);
	unsigned int cpu;
	for_each_possible_cpu(cpu) {
		if (cpu_online(cpu))
			continue;
		char offline[32];
		snprintf(offline, sizeof(offline), "%u\n", cpu);
		snprintf(path, sizeof(path), "irq/%u/smp_affinity_list", irq);
		KTEST_EXPECT_EQ(t, write_proc(m.mnt, path, offline, u), (long)-EINVAL);
		snprintf(path, sizeof(path), "irq/%u/smp_affinity", irq);
		break;
	}
	// CPU 0 as a mask and as a list: the same affinity, the whole count.
	KTEST_EXPECT_EQ(t, write_proc(m.mnt, path, "1\n", u), 2l);
	Text one(m.mnt, "irq/0/smp_affinity_list");
	snprintf(path, sizeof(path), "irq/%u/smp_affinity_list", irq);
	KTEST_EXPECT_EQ(t, write_proc(m.mnt, path, "0\n", u), 2l);
	Text back(m.mnt, path);
	KTEST_EXPECT_STREQ(t, back.buf, "0\n");
	KTEST_EXPECT_EQ(t, write_proc(m.mnt, path, "nonsense\n", u), (long)-EINVAL);
	// CPUs 0 and 1 as the list 0-1 and as the mask 3.
	if (num_online_cpus() >= 2) {
		KTEST_EXPECT_EQ(t, write_proc(m.mnt, path, "0-1\n", u), 4l);
		snprintf(path, sizeof(path), "irq/%u/smp_affinity", irq);
		Text mask(m.mnt, path);
		DECLARE_BITMAP(pair_bits, NR_CPUS) = {3};
		snprintf(want, sizeof(want), "%*pb\n", (int)nr_cpu_ids, pair_bits);
		KTEST_EXPECT_STREQ(t, mask.buf, want);
		KTEST_EXPECT_EQ(t, write_proc(m.mnt, path, "3\n", u), 2l);
		snprintf(path, sizeof(path), "irq/%u/smp_affinity_list", irq);
		Text pair(m.mnt, path);
		KTEST_EXPECT_STREQ(t, pair.buf, "0-1\n");
	}
	// Back to where it was.
	KTEST_EXPECT_EQ(t, write_proc(m.mnt, path, list.buf, u), (long)strlen(list.buf));
}

KTEST(procinfo, irq_affinity_files_read_and_change_the_lines)
{
	run_with_user_page(t, [t](char __user *u) { affinity_files(t, u); });
}

KTEST(procinfo, devices_consoles_and_terminal_drivers_are_listed)
{
	Mount m;
	KTEST_ASSERT(t, !IS_ERR(m.mnt));
	char line[128];

	// Character majors first, one line per registration, then the
	// block majors after an empty line: the extended major of disks
	// without numbers of their own.
	Text devices(m.mnt, "devices");
	KTEST_EXPECT(t, !strncmp(devices.buf, "Character devices:\n  1 mem\n", 27));
	KTEST_EXPECT(t, strstr(devices.buf, "\n  4 ttyS\n") != nullptr);
	KTEST_EXPECT(t, strstr(devices.buf, "\n  5 /dev/tty\n  5 /dev/console\n  5 /dev/ptmx\n") != nullptr);
	KTEST_EXPECT(t, ends_with(devices.buf, "\n\nBlock devices:\n259 blkext\n"));

	// The serial console: its name padded to 20 columns, a space, what it
	// can do, its flags and its terminal's numbers.
	Text consoles(m.mnt, "consoles");
	KTEST_ASSERT(t, consoles.line("ttyS0 ", line, sizeof(line)));
	KTEST_EXPECT(t, !strncmp(line, "ttyS0                ", 21));
	KTEST_EXPECT(t, line[22] == 'W' && line[23] == '-' && line[24] == ' ' && line[25] == '(');
	KTEST_EXPECT(t, line[26] == 'E' && line[27] == 'C' && line[33] == ')');
	KTEST_EXPECT(t, ends_with(line, ")    4:64"));

	// The fixed nodes first, then the drivers, newest first.
	Text drivers(m.mnt, "tty/drivers");
	static const char fixed[] = "/dev/tty             /dev/tty        5       0 system:/dev/tty\n"
				    "/dev/console         /dev/console    5       1 system:console\n"
				    "/dev/ptmx            /dev/ptmx       5       2 system\n"
				    "/dev/vc/0            /dev/vc/0       4       0 system:vtmaster\n";
	KTEST_EXPECT(t, !strncmp(drivers.buf, fixed, strlen(fixed)));
	KTEST_EXPECT(t, strstr(drivers.buf, "\nserial               /dev/ttyS       4 64-95 serial\n") != nullptr);
	// A driver over a whole major's minors: one line for that major.
	KTEST_EXPECT(t, strstr(drivers.buf, "\npty_slave            /dev/pts      136 0-1048575 pty:slave\n") != nullptr);

	Text ldiscs(m.mnt, "tty/ldiscs");
	KTEST_EXPECT(t, !strncmp(ldiscs.buf, "n_tty       0\n", 14));
	// A driver with a proc_show routine has its file; the directory is
	// the owner's only.
	Text serial(m.mnt, "tty/driver/serial");
	KTEST_EXPECT(t, !strncmp(serial.buf, "serinfo:1.0 driver revision:\n", 29));
	struct file *dir = proc_fixture::open(m.mnt, "tty/driver", O_RDONLY | O_DIRECTORY);
	KTEST_ASSERT(t, !IS_ERR(dir));
	KTEST_EXPECT_EQ(t, file_inode(dir)->i_mode & 0777, (umode_t)0500);
	filp_close(dir, nullptr);
	dir = proc_fixture::open(m.mnt, "tty/ldisc", O_RDONLY | O_DIRECTORY);
	KTEST_ASSERT(t, !IS_ERR(dir));
	KTEST_EXPECT_EQ(t, file_inode(dir)->i_mode & 0777, (umode_t)0555);
	filp_close(dir, nullptr);
}

static void kmsg_reads(struct ktest *t, char __user *u)
{
	Mount m;
	KTEST_ASSERT(t, !IS_ERR(m.mnt));
	struct file *f = proc_fixture::open(m.mnt, "kmsg", O_RDONLY | O_NONBLOCK);
	KTEST_ASSERT(t, !IS_ERR(f));
	KTEST_EXPECT_EQ(t, file_inode(f)->i_mode & 0777, (umode_t)0400);
	loff_t pos = 0;
	long n;
	int reads = 0;

	// Take what is unread until nothing is left: then a read does not wait.
	while ((n = vfs_read(f, u, PAGE_SIZE, &pos)) > 0 && reads < 10000)
		reads++;
	KTEST_EXPECT_EQ(t, n, (long)-EAGAIN);
	KTEST_EXPECT_EQ(t, vfs_poll(f, nullptr) & (POLLIN | POLLRDNORM), 0u);

	pr_info("procinfo kmsg token %d\n", 4711);
	KTEST_EXPECT_EQ(t, vfs_poll(f, nullptr) & (POLLIN | POLLRDNORM), (unsigned int)(POLLIN | POLLRDNORM));
	char *buf = (char *)kzalloc(PAGE_SIZE + 1, GFP_KERNEL);
	KTEST_ASSERT(t, buf);
	n = vfs_read(f, u, PAGE_SIZE, &pos);
	KTEST_ASSERT(t, n > 0);
	KTEST_EXPECT_EQ(t, copy_from_user(buf, u, (unsigned long)n), 0ul);
	KTEST_EXPECT(t, strstr(buf, "procinfo kmsg token 4711") != nullptr);
	kfree(buf);
	filp_close(f, nullptr);
}

KTEST(procinfo, kmsg_reads_the_log_and_does_not_wait_when_nonblocking)
{
	run_with_user_page(t, [t](char __user *u) { kmsg_reads(t, u); });
}

/* The task files of the running test thread, shown straight into a
 * sequential buffer. */
KTEST(procinfo, the_running_task_shows_its_status_stat_and_statm)
{
	struct seq_file m = {};
	char *buf = (char *)kzalloc(8192, GFP_KERNEL);
	struct pid *pid = task_pid(current);
	char want[64];

	KTEST_ASSERT(t, buf);
	m.buf = buf;
	m.size = 8192;
	KTEST_EXPECT_EQ(t, proc_pid_status(&m, &init_pid_ns, pid, current), 0);
	KTEST_ASSERT(t, m.count < m.size);
	snprintf(want, sizeof(want), "Name:\t%s\n", current->comm);
	KTEST_EXPECT(t, !strncmp(buf, want, strlen(want)));
	KTEST_EXPECT(t, strstr(buf, "\nState:\tR (running)\n") != nullptr);
	snprintf(want, sizeof(want), "\nPid:\t%d\n", current->pid);
	KTEST_EXPECT(t, strstr(buf, want) != nullptr);
	snprintf(want, sizeof(want), "\nKthread:\t%c\n", current->flags & PF_KTHREAD ? '1' : '0');
	KTEST_EXPECT(t, strstr(buf, want) != nullptr);
	struct mm_struct *mm = get_task_mm(current);
	KTEST_EXPECT_EQ(t, strstr(buf, "\nVmSize:") != nullptr, mm != nullptr);
	if (mm)
		mmput(mm);
	KTEST_EXPECT(t, strstr(buf, "\nCpus_allowed_list:\t") != nullptr);
	KTEST_EXPECT(t, strstr(buf, "\nSpeculation_Store_Bypass:\t") != nullptr);
	KTEST_EXPECT_EQ(t, buf[m.count - 1], '\n');

	memset(buf, 0, 8192);
	m.count = 0;
	KTEST_EXPECT_EQ(t, proc_tgid_stat(&m, &init_pid_ns, pid, current), 0);
	int n = snprintf(want, sizeof(want), "%d (%s) R ", current->pid, current->comm);
	KTEST_EXPECT(t, !strncmp(buf, want, (size_t)n));
	// 52 fields after the name, which has no spaces here.
	KTEST_EXPECT_EQ(t, fields(buf), 52);
	KTEST_EXPECT_EQ(t, buf[m.count - 1], '\n');

	memset(buf, 0, 8192);
	m.count = 0;
	KTEST_EXPECT_EQ(t, proc_pid_statm(&m, &init_pid_ns, pid, current), 0);
	if (!current->mm || (current->flags & PF_KTHREAD))
		KTEST_EXPECT_STREQ(t, buf, "0 0 0 0 0 0 0\n");
	KTEST_EXPECT_EQ(t, fields(buf), 7);
	kfree(buf);
}

} // namespace procinfo_ktest

namespace procinfo_ktest {

/* The children file of a task, read through a stand-in of its thread
 * directory's inode on a mount of the initial PID namespace. */
struct ChildrenFile {
	struct proc_fs_info info = {};
	struct super_block *sb = (struct super_block *)kzalloc(sizeof(struct super_block), GFP_KERNEL);
	struct proc_inode *ei = (struct proc_inode *)kzalloc(sizeof(struct proc_inode), GFP_KERNEL);
	struct file *file = (struct file *)kzalloc(sizeof(struct file), GFP_KERNEL);
	bool open = false;

	explicit ChildrenFile(struct task_struct *task)
	{
		if (!sb || !ei || !file)
			return;
		info.pid_ns = &init_pid_ns;
		sb->s_fs_info = &info;
		ei->vfs_inode.i_sb = sb;
		ei->pid = task_pid(task);
		file->f_inode = &ei->vfs_inode;
		open = proc_tid_children_operations.open(&ei->vfs_inode, file) == 0;
	}
	~ChildrenFile()
	{
		if (open)
			proc_tid_children_operations.release(&ei->vfs_inode, file);
		kfree(file);
		kfree(ei);
		kfree(sb);
	}
	ChildrenFile(const ChildrenFile &) = delete;

	/* Reads it in reads of chunk bytes; the text, or NULL. */
	ssize_t read(char __user *u, size_t chunk, char *out, size_t size)
	{
		loff_t pos = 0;
		size_t used = 0;
		ssize_t n;

		while (used + chunk < size && (n = proc_tid_children_operations.read(file, u, chunk, &pos)) > 0) {
			if (copy_from_user(out + used, u, (unsigned long)n))
				return -EFAULT;
			used += (size_t)n;
		}
		out[used] = '\0';
		return (ssize_t)used;
	}
};

/* What the children file of task should read: each child's number and a
 * space, in list order. */
static void expected_children(struct task_struct *task, char *out, size_t size)
{
	struct task_struct *child;
	size_t used = 0;

	out[0] = '\0';
	read_lock(&tasklist_lock);
	list_for_each_entry(child, &task->children, sibling)
		used += (size_t)snprintf(out + used, size - used, "%d ", pid_nr(task_pid(child)));
	read_unlock(&tasklist_lock);
}

static void children_reads(struct ktest *t, char __user *u)
{
	constexpr size_t kText = 8192;
	char *before = (char *)kzalloc(kText, GFP_KERNEL), *after = (char *)kzalloc(kText, GFP_KERNEL);
	char *text = (char *)kzalloc(kText, GFP_KERNEL);
	KTEST_ASSERT(t, before && after && text);

	// kthreadd is the parent of every kernel thread; the list may change
	// while it is read, so compare only reads that nothing disturbed.
	bool compared = false;
	for (int attempt = 0; attempt < 5 && !compared; attempt++) {
		ChildrenFile whole(kthreadd_task), bytes(kthreadd_task);
		KTEST_ASSERT(t, whole.open && bytes.open);
		expected_children(kthreadd_task, before, kText);
		ssize_t n = whole.read(u, PAGE_SIZE, text, kText);
		// One byte at a time: each record resumes at its position.
		ssize_t m = bytes.read(u, 1, after, kText);
		KTEST_ASSERT(t, n >= 0 && m >= 0);
		char *check = (char *)kzalloc(kText, GFP_KERNEL);
		KTEST_ASSERT(t, check);
		expected_children(kthreadd_task, check, kText);
		if (!strcmp(before, check)) {
			KTEST_EXPECT(t, strlen(before) > 0);
			KTEST_EXPECT_STREQ(t, text, before);
			KTEST_EXPECT_STREQ(t, after, before);
			compared = true;
		}
		kfree(check);
	}
	KTEST_EXPECT(t, compared);

	// A task without children: an empty file.
	ChildrenFile none(current);
	KTEST_ASSERT(t, none.open);
	expected_children(current, before, kText);
	if (!before[0])
		KTEST_EXPECT_EQ(t, none.read(u, PAGE_SIZE, text, kText), 0l);
	kfree(before);
	kfree(after);
	kfree(text);
}

KTEST(procinfo, children_lists_each_child_followed_by_a_space)
{
	run_with_user_page(t, [t](char __user *u) { children_reads(t, u); });
}

} // namespace procinfo_ktest
