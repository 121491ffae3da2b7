// /proc/consoles: one line per registered console with its operations,
// flags and terminal device. The console list lock is held from start to
// stop of one buffer fill; the console lock only around the device
// routine.
#include <korvu/console.h>
#include <korvu/init.h>
#include <korvu/kdev_t.h>
#include <korvu/proc_fs.h>
#include <korvu/seq_file.h>
#include <korvu/tty_driver.h>

#include "internal.h"

static int show_console_dev(struct seq_file *m, void *v)
{
	static const struct {
		int flag;
		char name;
	} con_flags[] = {
		{CON_ENABLED, 'E'}, {CON_CONSDEV, 'C'}, {CON_BOOT, 'B'},    {CON_NBCON, 'N'},
		{CON_PRINTBUFFER, 'p'}, {CON_BRL, 'b'}, {CON_ANYTIME, 'a'},
	};
	char flags[ARRAY_SIZE(con_flags) + 1];
	struct console *con = (struct console *)v;
	unsigned int a;
	dev_t dev = 0;

	if (con->device) {
		const struct tty_driver *driver;
		int index;

		/* The device routine may look at driver state the console
		 * lock guards. */
		console_lock();
		driver = con->device(con, &index);
		console_unlock();
		if (driver) {
			dev = MKDEV(driver->major, driver->minor_start);
			dev += (dev_t)index;
		}
	}

	for (a = 0; a < ARRAY_SIZE(con_flags); a++)
		flags[a] = (con->flags & con_flags[a].flag) ? con_flags[a].name : ' ';
	flags[a] = 0;

	seq_setwidth(m, 21 - 1);
	seq_printf(m, "%s%d", con->name, con->index);
	seq_pad(m, ' ');
	seq_printf(m, "%c%c%c (%s)", con->read ? 'R' : '-',
		   ((con->flags & CON_NBCON) || con->write) ? 'W' : '-', con->unblank ? 'U' : '-', flags);
	if (dev)
		seq_printf(m, " %4d:%d", MAJOR(dev), MINOR(dev));

	seq_putc(m, '\n');
	return 0;
}

static void *c_start(struct seq_file *m, loff_t *pos)
{
	struct console *con;
	loff_t off = 0;

	console_list_lock();
	for_each_console(con)
		if (off++ == *pos)
			break;
	return con;
}

static void *c_next(struct seq_file *m, void *v, loff_t *pos)
{
	struct console *con = (struct console *)v;

	++*pos;
	return hlist_entry_safe(con->node.next, struct console, node);
}

static void c_stop(struct seq_file *m, void *v) { console_list_unlock(); }

static const struct seq_operations consoles_op = {
	.start = c_start,
	.stop = c_stop,
	.next = c_next,
	.show = show_console_dev,
};

static int __init proc_consoles_init(void)
{
	proc_create_seq("consoles", 0, nullptr, &consoles_op);
	return 0;
}
fs_initcall(proc_consoles_init);
