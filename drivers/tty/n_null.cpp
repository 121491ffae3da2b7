// The null line discipline: receives nothing and refuses reads and writes,
// for terminals that must not be used through the normal read and write
// path. Built into the image or as the module n_null, which a terminal
// asking for the discipline loads by its alias.
#include <korvu/bug.h>
#include <korvu/errno.h>
#include <korvu/init.h>
#include <korvu/module.h>
#include <korvu/printk.h>
#include <korvu/tty_ldisc.h>

extern "C" {

ssize_t n_null_read(struct tty_struct *tty, struct file *file, u8 *buf, size_t nr, void **cookie,
		    unsigned long offset)
{
	return -EOPNOTSUPP;
}

ssize_t n_null_write(struct tty_struct *tty, struct file *file, const u8 *buf, size_t nr) { return -EOPNOTSUPP; }

static struct tty_ldisc_ops null_ldisc = {
	.name = "n_null",
	.num = N_NULL,
	.read = n_null_read,
	.write = n_null_write,
	.owner = THIS_MODULE,
};

int n_null_init(void)
{
	int ret = tty_register_ldisc(&null_ldisc);

	WARN(ret, "n_null: registering the discipline failed (%d)\n", ret);
	return 0;
}
void n_null_exit(void) { tty_unregister_ldisc(&null_ldisc); }

} // extern "C"

module_init(n_null_init);
module_exit(n_null_exit);
MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("Null line discipline");
MODULE_ALIAS("tty-ldisc-" __stringify(N_NULL));
