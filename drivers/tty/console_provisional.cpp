/* /dev/console (5:1) before the terminal layer exists.
 *
 * Stands in for the console device of the TTY layer: what programs write
 * goes straight to the registered kernel consoles, the same drivers that
 * print kernel messages, without passing through the log. There is no
 * input yet: a read sees end of file. The TTY core's own console device
 * replaces this file. */
#include <korvu/cdev.h>
#include <korvu/console.h>
#include <korvu/errno.h>
#include <korvu/fs.h>
#include <korvu/fs_file.h>
#include <korvu/init.h>
#include <korvu/kdev_t.h>
#include <korvu/poll.h>
#include <korvu/printk.h>
#include <korvu/uaccess.h>

namespace {
constexpr unsigned int kConsoleMajor = 5;
constexpr unsigned int kConsoleMinor = 1;
constexpr size_t kChunk = 256;
} // namespace

static struct cdev console_cdev;

/* Hands text to every enabled console that can print it, under the
 * console lock as the kernel's own messages are. */
static void console_emit(const char *s, unsigned int count)
{
	struct console *con;

	console_lock();
	for_each_console(con) {
		if (!(console_srcu_read_flags(con) & CON_ENABLED) || !con->write)
			continue;
		con->write(con, s, count);
	}
	console_unlock();
}

static ssize_t console_write(struct file *file, const char *buf, size_t count, loff_t *ppos)
{
	char chunk[kChunk];
	size_t done = 0;

	while (done < count) {
		size_t n = count - done < kChunk ? count - done : kChunk;

		if (copy_from_user(chunk, buf + done, n))
			return done ? (ssize_t)done : -EFAULT;
		console_emit(chunk, n);
		done += n;
	}
	return done;
}

static ssize_t console_read(struct file *file, char *buf, size_t count, loff_t *ppos) { return 0; }

static unsigned int console_poll(struct file *file, struct poll_table_struct *wait)
{
	return POLLOUT | POLLWRNORM;
}

static const struct file_operations console_fops = {
	.llseek = noop_llseek,
	.read = console_read,
	.write = console_write,
	.poll = console_poll,
};

static int __init console_dev_init(void)
{
	dev_t dev = MKDEV(kConsoleMajor, kConsoleMinor);
	int err = register_chrdev_region(dev, 1, "/dev/console");

	if (err)
		return err;
	cdev_init(&console_cdev, &console_fops);
	err = cdev_add(&console_cdev, dev, 1);
	if (err) {
		unregister_chrdev_region(dev, 1);
		return err;
	}
	return 0;
}
fs_initcall(console_dev_init);
