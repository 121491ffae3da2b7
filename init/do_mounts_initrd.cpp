// What is left of the legacy initrd: an initrd is only ever unpacked as an
// initramfs, so its options are kept for compatibility and the RAM-disk
// device node is all that loading one still makes.
#include <korvu/cmdline.h>
#include <korvu/fs.h>
#include <korvu/init.h>
#include <korvu/init_syscalls.h>
#include <korvu/initrd.h>
#include <korvu/printk.h>
#include <korvu/root_dev.h>
#include <korvu/sysctl.h>

#include "do_mounts.h"

extern "C" {

int mount_initrd = 1;
phys_addr_t phys_initrd_start;
unsigned long phys_initrd_size;
int real_root_dev;

} // extern "C"

static const struct ctl_table kern_do_mounts_initrd_table[] = {
	{
		.procname = "real-root-dev",
		.data = &real_root_dev,
		.maxlen = sizeof(int),
		.mode = 0644,
		.proc_handler = proc_dointvec,
	},
};

static int __init kernel_do_mounts_initrd_sysctls_init(void)
{
	register_sysctl_sz("kernel", kern_do_mounts_initrd_table, ARRAY_SIZE(kern_do_mounts_initrd_table));
	return 0;
}
late_initcall(kernel_do_mounts_initrd_sysctls_init);

static int __init no_initrd(char *str)
{
	mount_initrd = 0;
	return 1;
}
__setup("noinitrd", no_initrd);

/* "initrd=start,size" and "initrdmem=start,size" place the initrd in
 * physical memory instead of where the loader says. */
static int __init early_initrdmem(char *p)
{
	phys_addr_t start;
	unsigned long size;
	char *endp;

	start = memparse(p, &endp);
	if (*endp == ',') {
		size = memparse(endp + 1, nullptr);
		phys_initrd_start = start;
		phys_initrd_size = size;
	}
	return 0;
}
early_param("initrdmem", early_initrdmem);

static int __init early_initrd(char *p) { return early_initrdmem(p); }
early_param("initrd", early_initrd);

static int __init ramdisk_start_setup(char *str)
{
	pr_warn("ignoring the deprecated load_ramdisk= option\n");
	return 1;
}
__setup("load_ramdisk=", ramdisk_start_setup);

extern "C" bool __init initrd_load(char *root_device_name)
{
	if (mount_initrd)
		create_dev("/dev/ram", Root_RAM0);
	init_unlink("/initrd.image");
	return false;
}
