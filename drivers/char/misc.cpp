// Misc devices: major 10, shared by drivers that need one node each.
//
// misc_mtx guards misc_list (newest first), the minor allocator and every
// open forwarded to a driver, so a driver's open never runs alongside its
// own registration or removal. Fixed minors are whatever the driver asks
// for; dynamic ones come from 256 up, the lowest free first. The
// allocator holds both kinds.
#include <korvu/cdev.h>
#include <korvu/device.h>
#include <korvu/device/class.h>
#include <korvu/errno.h>
#include <korvu/fs.h>
#include <korvu/fs_file.h>
#include <korvu/idr.h>
#include <korvu/init.h>
#include <korvu/miscdevice.h>
#include <korvu/module.h>
#include <korvu/mutex.h>
#include <korvu/printk.h>
#include <korvu/proc_fs.h>
#include <korvu/seq_file.h>
#include <korvu/string.h>

namespace {
constexpr unsigned int kMiscMinorCount = 1U << MINORBITS;
// The allocator range for dynamic minors starts here and ends at kMiscMinorCount - 1, since its
// upper bound is inclusive.
constexpr unsigned int kDynamicMinorFirst = 256;
} // namespace

static LIST_HEAD(misc_list);
static DEFINE_MUTEX(misc_mtx);
static DEFINE_IDA(misc_minors_ida);

// Takes misc_mtx for the whole pass over the list; misc_seq_stop releases it, so the two must stay
// paired even when the list is empty or *pos is past its end.
static void *misc_seq_start(struct seq_file *seq, loff_t *pos)
{
	mutex_lock(&misc_mtx);
	return seq_list_start(&misc_list, *pos);
}

static void *misc_seq_next(struct seq_file *seq, void *v, loff_t *pos)
{
	return seq_list_next(v, &misc_list, pos);
}

static void misc_seq_stop(struct seq_file *seq, void *v) { mutex_unlock(&misc_mtx); }

static int misc_seq_show(struct seq_file *seq, void *v)
{
	const struct miscdevice *p = list_entry((struct list_head *)v, struct miscdevice, list);

	seq_printf(seq, "%3i %s\n", p->minor, p->name ? p->name : "");
	return 0;
}

static const struct seq_operations misc_seq_ops = {
	.start = misc_seq_start,
	.stop = misc_seq_stop,
	.next = misc_seq_next,
	.show = misc_seq_show,
};

// A registered device with this minor whose module can be referenced.
// Caller holds misc_mtx.
static const struct file_operations *misc_find(unsigned int minor, struct miscdevice **found)
{
	struct miscdevice *c;

	list_for_each_entry(c, &misc_list, list) {
		if ((unsigned int)c->minor != minor)
			continue;
		// A matching record without fops, or whose module is going away, ends the search as if
		// nothing were registered. On success the caller owns a module reference.
		if (!c->fops || !try_module_get(c->fops->owner))
			return nullptr;
		*found = c;
		return c->fops;
	}
	return nullptr;
}

// Looks up the driver by minor, hands the file over to its operations and then runs its own open,
// all under misc_mtx.
static int misc_open(struct inode *inode, struct file *file)
{
	unsigned int minor = MINOR(inode->i_rdev);
	struct miscdevice *c = nullptr;
	const struct file_operations *new_fops;
	int err = 0;

	Guard<struct mutex> guard(&misc_mtx);
	new_fops = misc_find(minor, &c);
	if (!new_fops && minor < MISC_DYNAMIC_MINOR) {
		// The lock must be dropped while the module loads: its init may call misc_register, which
		// takes misc_mtx. It is retaken before the second lookup because the list may have
		// changed, and because the guard unlocks it on return.
		mutex_unlock(&misc_mtx);
		__request_module(true, "char-major-%d-%d", MISC_MAJOR, minor);
		mutex_lock(&misc_mtx);
		new_fops = misc_find(minor, &c);
	}
	if (!new_fops)
		return -ENODEV;

	// The driver's operations find their record here.
	file->private_data = c;
	// Swaps references: the one held on the old operations' module is dropped, and the one
	// misc_find took now belongs to the file.
	module_put(file->f_op->owner);
	file->f_op = new_fops;
	if (file->f_op->open)
		err = file->f_op->open(inode, file);
	return err;
}

static char *misc_devnode(const struct device *dev, umode_t *mode)
{
	// The record is the driver data that misc_register passed when it created the device.
	const struct miscdevice *c = (const struct miscdevice *)dev_get_drvdata(dev);

	if (mode && c->mode)
		*mode = c->mode;
	if (c->nodename)
		return kstrdup(c->nodename, GFP_KERNEL);
	return nullptr;
}

static const struct class_ misc_class = {
	.name = "misc",
	.devnode = misc_devnode,
};

static const struct file_operations misc_fops = {
	.owner = THIS_MODULE,
	.llseek = noop_llseek,
	.open = misc_open,
};

int misc_register(struct miscdevice *misc)
{
	bool is_dynamic = misc->minor == MISC_DYNAMIC_MINOR;
	dev_t dev;

	// Leaves the node empty if registration fails, so a later misc_deregister warns and returns
	// instead of unlinking it.
	INIT_LIST_HEAD(&misc->list);
	Guard<struct mutex> guard(&misc_mtx);

	if (is_dynamic) {
		int i = ida_alloc_range(&misc_minors_ida, kDynamicMinorFirst, kMiscMinorCount - 1,
					GFP_KERNEL);

		if (i < 0)
			return -EBUSY;
		misc->minor = i;
	} else {
		struct miscdevice *c;

		list_for_each_entry(c, &misc_list, list) {
			if (c->minor == misc->minor)
				return -EBUSY;
		}
		// Reserving the fixed minor also catches a clash with a dynamic one: asking for 300 fails
		// with -EBUSY if 300 was already handed out.
		if (ida_alloc_range(&misc_minors_ida, misc->minor, misc->minor, GFP_KERNEL) < 0)
			return -EBUSY;
	}

	dev = MKDEV(MISC_MAJOR, misc->minor);
	misc->this_device = device_create_with_groups(&misc_class, misc->parent, dev, misc,
						      misc->groups, "%s", misc->name);
	if (IS_ERR(misc->this_device)) {
		int err = PTR_ERR(misc->this_device);

		ida_free(&misc_minors_ida, misc->minor);
		// Restores the request for a dynamic minor, so a retry allocates again instead of
		// insisting on the freed number.
		if (is_dynamic)
			misc->minor = MISC_DYNAMIC_MINOR;
		return err;
	}

	// Listed only once the device exists, so the failure path has nothing to unlink. An open
	// arriving in between waits on misc_mtx.
	list_add(&misc->list, &misc_list);
	return 0;
}

void misc_deregister(struct miscdevice *misc)
{
	if (WARN_ON(list_empty(&misc->list)))
		return;

	Guard<struct mutex> guard(&misc_mtx);
	list_del_init(&misc->list);
	device_destroy(&misc_class, MKDEV(MISC_MAJOR, misc->minor));
	ida_free(&misc_minors_ida, misc->minor);
	// The record can be registered again, dynamically.
	if (misc->minor > MISC_DYNAMIC_MINOR)
		misc->minor = MISC_DYNAMIC_MINOR;
}

static int __init misc_init(void)
{
	// The proc entry is optional: a null result does not stop start-up, it only leaves nothing to
	// remove on failure.
	struct proc_dir_entry *ret = proc_create_seq("misc", 0, nullptr, &misc_seq_ops);
	int err = class_register(&misc_class);

	if (err)
		goto fail_remove;

	err = __register_chrdev(MISC_MAJOR, 0, kMiscMinorCount, "misc", &misc_fops);
	if (err < 0) {
		pr_err("unable to get major %d for misc devices\n", MISC_MAJOR);
		class_unregister(&misc_class);
		goto fail_remove;
	}
	return 0;

fail_remove:
	if (ret)
		remove_proc_entry("misc", nullptr);
	return err;
}
subsys_initcall(misc_init);
