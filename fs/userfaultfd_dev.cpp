// /dev/userfaultfd: another way to make a userfaultfd context, governed by
// the device node's permissions alone instead of the system call's rule.
#include <korvu/fs.h>
#include <korvu/init.h>
#include <korvu/miscdevice.h>
#include <korvu/userfaultfd_k.h>
#include <uapi/korvu/userfaultfd.h>

static long userfaultfd_dev_ioctl(struct file *file, unsigned int cmd, unsigned long flags)
{
	if (cmd != USERFAULTFD_IOC_NEW)
		return -EINVAL;
	return new_userfaultfd((int)flags);
}

static const struct file_operations userfaultfd_dev_fops = {
	.llseek = noop_llseek,
	.unlocked_ioctl = userfaultfd_dev_ioctl,
	.compat_ioctl = userfaultfd_dev_ioctl,
};

static struct miscdevice userfaultfd_misc = {
	.minor = MISC_DYNAMIC_MINOR,
	.name = "userfaultfd",
	.fops = &userfaultfd_dev_fops,
};

extern "C" {

int __init userfaultfd_init(void)
{
	int ret = misc_register(&userfaultfd_misc);

	if (ret)
		return ret;
	userfaultfd_ctx_cache_init();
	return 0;
}

} // extern "C"

fs_initcall(userfaultfd_init);
