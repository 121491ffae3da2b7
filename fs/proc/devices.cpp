// /proc/devices: the registered character majors, then the block majors.
// Records 0-511 are the character majors, 512-1023 the block majors;
// majors with no registration add no line.
#include <korvu/blkdev.h>
#include <korvu/cdev.h>
#include <korvu/init.h>
#include <korvu/proc_fs.h>
#include <korvu/seq_file.h>

#include "internal.h"

static constexpr loff_t kBlockFirst = CHRDEV_MAJOR_MAX;
static constexpr loff_t kRecords = CHRDEV_MAJOR_MAX + BLKDEV_MAJOR_MAX;

static int devinfo_show(struct seq_file *f, void *v)
{
	int i = (int)*(loff_t *)v;

	if (i < kBlockFirst) {
		if (i == 0)
			seq_puts(f, "Character devices:\n");
		chrdev_show(f, i);
	} else {
		i -= (int)kBlockFirst;
		if (i == 0)
			seq_puts(f, "\nBlock devices:\n");
		blkdev_show(f, i);
	}
	return 0;
}

static void *devinfo_start(struct seq_file *f, loff_t *pos) { return *pos < kRecords ? pos : nullptr; }

static void *devinfo_next(struct seq_file *f, void *v, loff_t *pos)
{
	(*pos)++;
	return *pos < kRecords ? pos : nullptr;
}

static void devinfo_stop(struct seq_file *f, void *v) {}

static const struct seq_operations devinfo_ops = {
	.start = devinfo_start,
	.stop = devinfo_stop,
	.next = devinfo_next,
	.show = devinfo_show,
};

static int __init proc_devices_init(void)
{
	struct proc_dir_entry *pde = proc_create_seq("devices", 0, nullptr, &devinfo_ops);

	pde_make_permanent(pde);
	return 0;
}
fs_initcall(proc_devices_init);
