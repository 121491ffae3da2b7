// /proc/tty: the terminal drivers (tty/drivers), the line disciplines
// (tty/ldiscs), and tty/driver with one file per driver that describes
// its lines. tty/drivers holds tty_mutex for one buffer fill.
#include <korvu/init.h>
#include <korvu/kdev_t.h>
#include <korvu/mutex.h>
#include <korvu/proc_fs.h>
#include <korvu/seq_file.h>
#include <korvu/stat.h>
#include <korvu/tty.h>
#include <korvu/tty_driver.h>
#include <korvu/tty_ldisc.h>

#include "internal.h"

/* tty/driver: its files are made as drivers register. */
static struct proc_dir_entry *proc_tty_driver;

/* One line of tty/drivers: the driver's lines from from, count of them,
 * all of one major. */
static void show_tty_range(struct seq_file *m, struct tty_driver *p, dev_t from, int count)
{
	seq_printf(m, "%-20s ", p->driver_name ? p->driver_name : "unknown");
	seq_printf(m, "/dev/%-8s ", p->name);
	if (p->num > 1)
		seq_printf(m, "%3d %d-%d ", MAJOR(from), MINOR(from), MINOR(from) + count - 1);
	else
		seq_printf(m, "%3d %7d ", MAJOR(from), MINOR(from));

	switch (p->type) {
	case TTY_DRIVER_TYPE_SYSTEM:
		seq_puts(m, "system");
		if (p->subtype == SYSTEM_TYPE_TTY)
			seq_puts(m, ":/dev/tty");
		else if (p->subtype == SYSTEM_TYPE_SYSCONS)
			seq_puts(m, ":console");
		else if (p->subtype == SYSTEM_TYPE_CONSOLE)
			seq_puts(m, ":vtmaster");
		break;
	case TTY_DRIVER_TYPE_CONSOLE:
		seq_puts(m, "console");
		break;
	case TTY_DRIVER_TYPE_SERIAL:
		seq_puts(m, "serial");
		break;
	case TTY_DRIVER_TYPE_PTY:
		if (p->subtype == PTY_TYPE_MASTER)
			seq_puts(m, "pty:master");
		else if (p->subtype == PTY_TYPE_SLAVE)
			seq_puts(m, "pty:slave");
		else
			seq_puts(m, "pty");
		break;
	default:
		seq_printf(m, "type:%d.%d", p->type, p->subtype);
	}
	seq_putc(m, '\n');
}

static int show_tty_driver(struct seq_file *m, void *v)
{
	struct tty_driver *p = list_entry((struct list_head *)v, struct tty_driver, tty_drivers);
	dev_t from = MKDEV(p->major, p->minor_start);
	dev_t to = from + p->num;

	/* The fixed nodes the core itself serves, before the first driver. */
	if (&p->tty_drivers == tty_drivers.next) {
		static const struct {
			const char *path, *name;
			int major, minor;
			const char *type;
		} fixed[] = {
			{"/dev/tty", "tty", TTYAUX_MAJOR, 0, "system:/dev/tty"},
			{"/dev/console", "console", TTYAUX_MAJOR, 1, "system:console"},
			{"/dev/ptmx", "ptmx", TTYAUX_MAJOR, 2, "system"},
			{"/dev/vc/0", "vc/0", TTY_MAJOR, 0, "system:vtmaster"},
		};

		for (const auto &f : fixed) {
			seq_printf(m, "%-20s /dev/%-8s ", f.path, f.name);
			seq_printf(m, "%3d %7d ", f.major, f.minor);
			seq_printf(m, "%s\n", f.type);
		}
	}

	/* Lines that run past the end of a major get one line per major. */
	while (MAJOR(from) < MAJOR(to)) {
		dev_t next = MKDEV(MAJOR(from) + 1, 0);

		show_tty_range(m, p, from, (int)(next - from));
		from = next;
	}
	if (from != to)
		show_tty_range(m, p, from, (int)(to - from));
	return 0;
}

static void *t_start(struct seq_file *m, loff_t *pos)
{
	mutex_lock(&tty_mutex);
	return seq_list_start(&tty_drivers, *pos);
}

static void *t_next(struct seq_file *m, void *v, loff_t *pos) { return seq_list_next(v, &tty_drivers, pos); }

static void t_stop(struct seq_file *m, void *v) { mutex_unlock(&tty_mutex); }

static const struct seq_operations tty_drivers_op = {
	.start = t_start,
	.stop = t_stop,
	.next = t_next,
	.show = show_tty_driver,
};

extern "C" {

void proc_tty_register_driver(struct tty_driver *driver)
{
	struct proc_dir_entry *ent;

	if (!driver->driver_name || driver->proc_entry || !driver->ops->proc_show)
		return;

	ent = proc_create_single_data(driver->driver_name, 0, proc_tty_driver, driver->ops->proc_show, driver);
	driver->proc_entry = ent;
}

void proc_tty_unregister_driver(struct tty_driver *driver)
{
	struct proc_dir_entry *ent = driver->proc_entry;

	if (!ent)
		return;
	remove_proc_entry(ent->name, proc_tty_driver);
	driver->proc_entry = nullptr;
}

/* Called with the /proc root. Without the tty directory nothing below it
 * is made. */
void proc_tty_init(void)
{
	if (!proc_mkdir("tty", nullptr))
		return;
	proc_mkdir("tty/ldisc", nullptr);
	/* The driver files may tell more than users should see (addresses
	 * of ports, for one): the directory is for the owner only. */
	proc_tty_driver = proc_mkdir_mode("tty/driver", S_IRUSR | S_IXUSR, nullptr);
	proc_create_seq("tty/ldiscs", 0, nullptr, &tty_ldiscs_seq_ops);
	proc_create_seq("tty/drivers", 0, nullptr, &tty_drivers_op);
}

} // extern "C"
