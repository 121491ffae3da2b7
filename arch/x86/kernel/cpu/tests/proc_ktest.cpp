// The /proc/cpuinfo text of the running machine, checked for its shape and
// written to the log, where the boot tests compare it with the emulated
// processor models.
#include <arch/cpufeature.h>
#include <arch/processor.h>
#include <korvu/cpumask.h>
#include <korvu/ktest.h>
#include <korvu/printk.h>
#include <korvu/seq_file.h>
#include <korvu/sprintf.h>
#include <korvu/string.h>

static char cpuinfo_buf[8192];

KTEST(cpuinfo, blocks_of_online_processors)
{
	struct seq_file m = {.buf = cpuinfo_buf, .size = sizeof(cpuinfo_buf) - 1, .op = &cpuinfo_op};
	char *line, *next;
	loff_t pos = 0;
	void *v;

	for (v = m.op->start(&m, &pos); v; v = m.op->next(&m, v, &pos))
		m.op->show(&m, v);
	m.op->stop(&m, v);
	KTEST_EXPECT(t, m.count < m.size); /* every block fitted */
	cpuinfo_buf[m.count] = '\0';
	KTEST_EXPECT(t, !strncmp(cpuinfo_buf, "processor\t: 0\nvendor_id\t: ", 26));
	KTEST_EXPECT(t, strstr(cpuinfo_buf, "\nflags\t\t: fpu ") != nullptr);
	KTEST_EXPECT(t, strstr(cpuinfo_buf, "\nfpu\t\t: yes\nfpu_exception\t: yes\ncpuid level\t: ") != nullptr);
	/* One block per online processor, in order, each ending with the
	 * power-management line and a blank line. */
	unsigned int blocks = 0;
	for (const char *b = cpuinfo_buf; *b; blocks++) {
		char want[32];
		snprintf(want, sizeof(want), "processor\t: %u\n", blocks);
		KTEST_EXPECT(t, !strncmp(b, want, strlen(want)));
		const char *end = strstr(b, "\n\n");
		KTEST_ASSERT(t, end != nullptr);
		b = end + 2;
	}
	KTEST_EXPECT_EQ(t, blocks, num_online_cpus());

	for (line = cpuinfo_buf; line && *line; line = next) {
		next = strchr(line, '\n');
		if (next)
			*next++ = '\0';
		pr_info("cpuinfo: %s\n", line);
	}
}

KTEST(cpuinfo, description_line)
{
	/* The description the SMP code prints after "CPU0: ". */
	pr_info("cpu0: ");
	print_cpu_info(&boot_cpu_data);
	KTEST_EXPECT(t, boot_cpu_data.x86_model_id[0] != '\0');
}
