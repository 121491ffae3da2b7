// Terminal drivers and their device nodes.
//
// A driver describes a block of device numbers, one line per number. It
// is allocated with __tty_alloc_driver, filled in by its owner and
// registered: that claims the numbers, lists the driver on tty_drivers
// (newest first) and, unless the driver makes its own nodes, creates one
// "tty" class device per line. Drivers are reference counted: every
// installed terminal and every successful lookup holds one; the last drop
// undoes what registration built, but only for a driver that got as far
// as TTYDRV_INSTALLED.
//
// tty_mutex guards tty_drivers and every driver's ttys table. This file
// also owns the two fixed nodes, /dev/tty (5:0) and /dev/console (5:1).

#include <korvu/cdev.h>
#include <korvu/console.h>
#include <korvu/device.h>
#include <korvu/device/class.h>
#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/init.h>
#include <korvu/kdev_t.h>
#include <korvu/kstrtox.h>
#include <korvu/mutex.h>
#include <korvu/panic.h>
#include <korvu/printk.h>
#include <korvu/slab.h>
#include <korvu/sprintf.h>
#include <korvu/string.h>
#include <korvu/sysctl.h>
#include <korvu/sysfs.h>
#include <korvu/tty.h>

DEFINE_MUTEX(tty_mutex);
LIST_HEAD(tty_drivers);

bool tty_legacy_tiocsti;
int tty_ldisc_autoload = 1;

const struct ktermios tty_std_termios = {
	.c_iflag = 0x500, /* ICRNL | IXON */
	.c_oflag = 0x5,	  /* OPOST | ONLCR */
	.c_cflag = 0x4bf, /* B38400 | CS8 | CREAD | HUPCL */
	.c_lflag = 0x8a3b, /* ISIG | ICANON | ECHO | ECHOE | ECHOK | ECHOCTL | ECHOKE | IEXTEN */
	.c_line = 0,
	.c_cc = {3, 28, 127, 21, 4, 0, 1, 0, 17, 19, 26, 0, 18, 15, 23, 22, 0, 0, 0},
	.c_ispeed = 38400,
	.c_ospeed = 38400,
};

static char *tty_devnode(const struct device *dev, umode_t *mode)
{
	if (mode && (dev->devt == MKDEV(TTYAUX_MAJOR, 0) || dev->devt == MKDEV(TTYAUX_MAJOR, 2)))
		*mode = 0666;
	return nullptr;
}

struct class_ tty_class = {
	.name = "tty",
	.devnode = tty_devnode,
};

int tty_class_init(void) { return class_register(&tty_class); }
postcore_initcall(tty_class_init);

struct tty_driver *__tty_alloc_driver(unsigned int lines, struct module *owner, unsigned long flags)
{
	struct tty_driver *driver;
	unsigned int cdevs = 1;

	if (!lines || ((flags & TTYDRV_UNNUMBERED_NODE) && lines > 1))
		return (struct tty_driver *)ERR_PTR(-EINVAL);

	driver = (struct tty_driver *)kzalloc(sizeof(*driver), GFP_KERNEL);
	if (!driver)
		return (struct tty_driver *)ERR_PTR(-ENOMEM);
	kref_init(&driver->kref);
	driver->num = lines;
	driver->owner = owner;
	driver->flags = flags;

	if (!(flags & TTYDRV_DEVPTS_MEM)) {
		driver->ttys = (struct tty_struct **)kcalloc(lines, sizeof(*driver->ttys), GFP_KERNEL);
		driver->termios = (struct ktermios **)kcalloc(lines, sizeof(*driver->termios), GFP_KERNEL);
		if (!driver->ttys || !driver->termios)
			goto err_free_all;
	}
	if (!(flags & TTYDRV_DYNAMIC_ALLOC)) {
		driver->ports = (struct tty_port **)kcalloc(lines, sizeof(*driver->ports), GFP_KERNEL);
		if (!driver->ports)
			goto err_free_all;
		cdevs = lines;
	}
	driver->cdevs = (struct cdev **)kcalloc(cdevs, sizeof(*driver->cdevs), GFP_KERNEL);
	if (!driver->cdevs)
		goto err_free_all;
	return driver;

err_free_all:
	kfree(driver->ports);
	kfree(driver->ttys);
	kfree(driver->termios);
	kfree(driver->cdevs);
	kfree(driver);
	return (struct tty_driver *)ERR_PTR(-ENOMEM);
}

void destruct_tty_driver(struct kref *kref)
{
	struct tty_driver *driver = container_of(kref, struct tty_driver, kref);

	if (driver->flags & TTYDRV_INSTALLED) {
		proc_tty_unregister_driver(driver);
		for (unsigned int i = 0; i < driver->num; i++) {
			if (driver->termios) {
				kfree(driver->termios[i]);
				driver->termios[i] = nullptr;
			}
			if (!(driver->flags & TTYDRV_DYNAMIC_DEV))
				tty_unregister_device(driver, i);
		}
		if (driver->flags & TTYDRV_DYNAMIC_ALLOC)
			cdev_del(driver->cdevs[0]);
	}
	kfree(driver->cdevs);
	kfree(driver->ports);
	kfree(driver->termios);
	kfree(driver->ttys);
	kfree(driver);
}

void tty_driver_kref_put(struct tty_driver *driver) { kref_put(&driver->kref, destruct_tty_driver); }

/* A character device for count numbers from dev, into slot index. */
static int tty_cdev_add(struct tty_driver *driver, dev_t dev, unsigned int index, unsigned int count)
{
	int err;

	driver->cdevs[index] = cdev_alloc();
	if (!driver->cdevs[index])
		return -ENOMEM;
	driver->cdevs[index]->ops = &tty_fops;
	driver->cdevs[index]->owner = driver->owner;
	err = cdev_add(driver->cdevs[index], dev, count);
	if (err) {
		kobject_put(&driver->cdevs[index]->kobj);
		driver->cdevs[index] = nullptr;
	}
	return err;
}

int tty_register_driver(struct tty_driver *driver)
{
	struct device *d;
	dev_t dev;
	int error;
	unsigned int i;

	if (!driver->major) {
		error = alloc_chrdev_region(&dev, driver->minor_start, driver->num, driver->name);
		if (!error) {
			driver->major = MAJOR(dev);
			driver->minor_start = MINOR(dev);
		}
	} else {
		dev = MKDEV(driver->major, driver->minor_start);
		error = register_chrdev_region(dev, driver->num, driver->name);
	}
	if (error < 0)
		return error;

	if (driver->flags & TTYDRV_DYNAMIC_ALLOC) {
		error = tty_cdev_add(driver, dev, 0, driver->num);
		if (error)
			goto err_unreg_char;
	}

	mutex_lock(&tty_mutex);
	list_add(&driver->tty_drivers, &tty_drivers);
	mutex_unlock(&tty_mutex);

	if (!(driver->flags & TTYDRV_DYNAMIC_DEV)) {
		for (i = 0; i < driver->num; i++) {
			d = tty_register_device(driver, i, nullptr);
			if (IS_ERR(d)) {
				error = PTR_ERR(d);
				goto err_unreg_devs;
			}
		}
	}
	proc_tty_register_driver(driver);
	driver->flags |= TTYDRV_INSTALLED;
	return 0;

err_unreg_devs:
	while (i-- > 0)
		tty_unregister_device(driver, i);
	mutex_lock(&tty_mutex);
	list_del(&driver->tty_drivers);
	mutex_unlock(&tty_mutex);
	if (driver->flags & TTYDRV_DYNAMIC_ALLOC) {
		cdev_del(driver->cdevs[0]);
		driver->cdevs[0] = nullptr;
	}
err_unreg_char:
	unregister_chrdev_region(dev, driver->num);
	return error;
}

void tty_unregister_driver(struct tty_driver *driver)
{
	unregister_chrdev_region(MKDEV(driver->major, driver->minor_start), driver->num);
	mutex_lock(&tty_mutex);
	list_del(&driver->tty_drivers);
	mutex_unlock(&tty_mutex);
}

/* Pseudo-terminal lines: prefix, a letter for n / 16 and a hex digit. */
static int pty_line_name(struct tty_driver *driver, int index, char *p)
{
	static const char ptychar[] = "pqrstuvwxyzabcde";
	int i = index + driver->name_base;

	return sprintf(p, "%s%c%x", driver->subtype == PTY_TYPE_SLAVE ? "tty" : driver->name,
		       ptychar[(i >> 4) & 0xf], i & 0xf);
}

int tty_line_name(struct tty_driver *driver, int index, char *p)
{
	if (driver->flags & TTYDRV_UNNUMBERED_NODE)
		return snprintf(p, TTY_NAME_LEN, "%s", driver->name);
	return snprintf(p, TTY_NAME_LEN, "%s%d", driver->name, index + driver->name_base);
}

static void tty_device_create_release(struct device *dev)
{
	dev_dbg(dev, "releasing...\n");
	kfree(dev);
}

struct device *tty_register_device(struct tty_driver *driver, unsigned int index, struct device *parent)
{
	return tty_register_device_attr(driver, index, parent, nullptr, nullptr);
}

struct device *tty_register_device_attr(struct tty_driver *driver, unsigned int index, struct device *parent,
					void *drvdata, const struct attribute_group **attr_grp)
{
	char name[TTY_NAME_LEN];
	dev_t devt = MKDEV(driver->major, driver->minor_start) + index;
	struct device *dev;
	int retval;

	if (index >= driver->num) {
		pr_err("%s: Attempt to register invalid tty line number (%d)\n", driver->name, index);
		return (struct device *)ERR_PTR(-EINVAL);
	}

	if (driver->type == TTY_DRIVER_TYPE_PTY)
		pty_line_name(driver, (int)index, name);
	else
		tty_line_name(driver, (int)index, name);

	dev = (struct device *)kzalloc(sizeof(*dev), GFP_KERNEL);
	if (!dev)
		return (struct device *)ERR_PTR(-ENOMEM);

	dev->devt = devt;
	dev->class_ = &tty_class;
	dev->parent = parent;
	dev->release = tty_device_create_release;
	dev_set_name(dev, "%s", name);
	dev->groups = attr_grp;
	dev_set_drvdata(dev, drvdata);
	dev_set_uevent_suppress(dev, 1);

	retval = device_register(dev);
	if (retval)
		goto err_put;

	if (!(driver->flags & TTYDRV_DYNAMIC_ALLOC)) {
		/* A line that gets a new node starts from init_termios. */
		kfree(driver->termios[index]);
		driver->termios[index] = nullptr;
		retval = tty_cdev_add(driver, devt, index, 1);
		if (retval)
			goto err_del;
	}

	dev_set_uevent_suppress(dev, 0);
	kobject_uevent(&dev->kobj, KOBJ_ADD);
	return dev;

err_del:
	device_del(dev);
err_put:
	put_device(dev);
	return (struct device *)ERR_PTR(retval);
}

void tty_unregister_device(struct tty_driver *driver, unsigned int index)
{
	device_destroy(&tty_class, MKDEV(driver->major, driver->minor_start) + index);
	if (!(driver->flags & TTYDRV_DYNAMIC_ALLOC)) {
		cdev_del(driver->cdevs[index]);
		driver->cdevs[index] = nullptr;
	}
}

/* The registered driver whose numbers contain device. Caller holds tty_mutex. */
static struct tty_driver *get_tty_driver(dev_t device, int *index)
{
	struct tty_driver *p;

	list_for_each_entry(p, &tty_drivers, tty_drivers) {
		dev_t base = MKDEV(p->major, p->minor_start);

		if (device < base || device >= base + p->num)
			continue;
		*index = (int)(device - base);
		return tty_driver_kref_get(p);
	}
	return nullptr;
}

struct tty_driver *tty_lookup_driver(dev_t device, struct file *filp, int *index)
{
	struct tty_driver *driver = nullptr;

	if (device == MKDEV(TTYAUX_MAJOR, 1)) {
		struct tty_driver *console_driver = console_device(index);

		if (console_driver) {
			driver = tty_driver_kref_get(console_driver);
			if (driver && filp) {
				/* Opens of /dev/console never block. */
				filp->f_flags |= O_NONBLOCK;
				return driver;
			}
		}
		if (driver)
			tty_driver_kref_put(driver);
		return (struct tty_driver *)ERR_PTR(-ENODEV);
	}

	driver = get_tty_driver(device, index);
	if (!driver)
		return (struct tty_driver *)ERR_PTR(-ENODEV);
	return driver;
}

int tty_dev_name_to_number(const char *name, dev_t *number)
{
	struct tty_driver *p;
	const char *str;
	unsigned int index;
	size_t prefix_length;
	int ret;

	for (str = name; *str && (*str < '0' || *str > '9'); str++)
		;
	if (!*str)
		return -EINVAL;

	ret = kstrtouint(str, 10, &index);
	if (ret)
		return ret;

	prefix_length = (size_t)(str - name);
	mutex_lock(&tty_mutex);
	list_for_each_entry(p, &tty_drivers, tty_drivers) {
		if (prefix_length == strlen(p->name) && !strncmp(name, p->name, prefix_length) &&
		    index < p->num) {
			*number = MKDEV(p->major, p->minor_start) + index;
			mutex_unlock(&tty_mutex);
			return 0;
		}
	}
	mutex_unlock(&tty_mutex);
	return -ENODEV;
}

const char *tty_driver_name(const struct tty_struct *tty)
{
	if (!tty || !tty->driver)
		return "";
	return tty->driver->name;
}

const char *tty_name(const struct tty_struct *tty)
{
	if (!tty)
		return "NULL tty";
	return tty->name;
}

static int match_devt(struct device *dev, const void *data) { return dev->devt == *(const dev_t *)data; }

struct device *tty_get_device(struct tty_struct *tty)
{
	dev_t devt = tty_devnum(tty);

	return class_find_device(&tty_class, nullptr, &devt, match_devt);
}

/* The fixed nodes. */

static struct cdev tty_cdev, console_cdev;
static struct device *consdev;

/* /sys/class/tty/console/active: the enabled consoles that have a
 * terminal, the last registered first. */
static ssize_t show_cons_active(struct device *dev, struct device_attribute *attr, char *buf)
{
	struct console *cs[16];
	int i = 0;
	struct console *c;
	ssize_t count = 0;

	console_list_lock();
	for_each_console(c) {
		if (!c->device)
			continue;
		if (!(c->flags & CON_NBCON) && !c->write)
			continue;
		if (!(c->flags & CON_ENABLED))
			continue;
		cs[i++] = c;
		if (i >= (int)ARRAY_SIZE(cs))
			break;
	}

	console_lock();
	while (i--) {
		int index = cs[i]->index;
		struct tty_driver *drv = cs[i]->device(cs[i], &index);

		if (drv && (cs[i]->index > 0 || drv->major != TTY_MAJOR))
			count += tty_line_name(drv, index, buf + count);
		else
			count += sprintf(buf + count, "%s%d", cs[i]->name, cs[i]->index);
		count += sprintf(buf + count, "%c", i ? ' ' : '\n');
	}
	console_unlock();
	console_list_unlock();
	return count;
}
static DEVICE_ATTR(active, 0444, show_cons_active, nullptr);

static struct attribute *cons_dev_attrs[] = {&dev_attr_active.attr, nullptr};
static const struct attribute_group cons_dev_group = {.attrs = cons_dev_attrs};
static const struct attribute_group *cons_dev_groups[] = {&cons_dev_group, nullptr};

void console_sysfs_notify(void)
{
	if (consdev)
		sysfs_notify(&consdev->kobj, nullptr, "active");
}

static const struct ctl_table tty_table[] = {
	{
		.procname = "legacy_tiocsti",
		.data = &tty_legacy_tiocsti,
		.maxlen = sizeof(tty_legacy_tiocsti),
		.mode = 0644,
		.proc_handler = proc_dobool,
	},
	{
		.procname = "ldisc_autoload",
		.data = &tty_ldisc_autoload,
		.maxlen = sizeof(tty_ldisc_autoload),
		.mode = 0644,
		.proc_handler = proc_dointvec_minmax,
		.extra1 = SYSCTL_ZERO,
		.extra2 = SYSCTL_ONE,
	},
};

/* /dev/console through the terminal layer: the terminal of the first
 * console that has a terminal driver. */
static void tty_console_node_init(void)
{
	cdev_init(&console_cdev, &console_fops);
	if (cdev_add(&console_cdev, MKDEV(TTYAUX_MAJOR, 1), 1) ||
	    register_chrdev_region(MKDEV(TTYAUX_MAJOR, 1), 1, "/dev/console") < 0)
		panic("Couldn't register /dev/console driver\n");
	consdev = device_create_with_groups(&tty_class, nullptr, MKDEV(TTYAUX_MAJOR, 1), nullptr, cons_dev_groups,
					    "console");
	if (IS_ERR(consdev))
		consdev = nullptr;
}

int tty_init(void)
{
	register_sysctl("dev/tty", tty_table);

	cdev_init(&tty_cdev, &tty_fops);
	if (cdev_add(&tty_cdev, MKDEV(TTYAUX_MAJOR, 0), 1) ||
	    register_chrdev_region(MKDEV(TTYAUX_MAJOR, 0), 1, "/dev/tty") < 0)
		panic("Couldn't register /dev/tty driver\n");
	device_create(&tty_class, nullptr, MKDEV(TTYAUX_MAJOR, 0), nullptr, "tty");
	tty_console_node_init();
	return 0;
}
