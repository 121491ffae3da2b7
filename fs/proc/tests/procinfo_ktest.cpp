#include <korvu/err.h>
#include <korvu/fcntl.h>
#include <korvu/fdtable.h>
#include <korvu/fs_file.h>
#include <korvu/ktest.h>
#include <korvu/mount.h>
#include <korvu/printk.h>
#include <korvu/slab.h>
#include <korvu/string.h>

#include "../internal.h"
#include "proc_fixture.h"

KTEST(procinfo, dump)
{
	struct vfsmount *mnt = proc_fixture::mount();
	size_t size = 65536;
	char *buf = (char *)kmalloc(size, GFP_KERNEL);

	KTEST_ASSERT(t, !IS_ERR(mnt) && buf);
	static const char *const names[] = {"meminfo", "stat", "loadavg", "uptime", "version", "cmdline", "cpuinfo", "interrupts", "softirqs", "irq/4/smp_affinity", "irq/4/spurious", "misc", "devices", "consoles", "tty/drivers", "tty/ldiscs", "tty/driver/serial", "irq/0/smp_affinity_list", "irq/default_smp_affinity"};
	for (const char *name : names) {
		struct file *f = proc_fixture::open(mnt, name, O_RDONLY);
		if (IS_ERR(f)) { pr_info("DUMP %s: %ld\n", name, PTR_ERR(f)); continue; }
		ssize_t n = proc_fixture::read_all(f, buf, size);
		pr_info("DUMP %s (%ld):\n", name, (long)n);
		char *line = buf, *nl;
		while ((nl = strchr(line, '\n'))) { *nl = 0; pr_info("| %s\n", line); line = nl + 1; }
		if (*line) pr_info("|(no newline) %s\n", line);
		filp_close(f, nullptr);
	}
	kfree(buf);
	mntput(mnt);
}
