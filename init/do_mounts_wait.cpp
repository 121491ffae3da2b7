// Waiting for the root device and making it the root of the name space.
#include <korvu/async.h>
#include <korvu/errno.h>
#include <korvu/init.h>
#include <korvu/init_syscalls.h>
#include <korvu/initrd.h>
#include <korvu/ktime.h>
#include <korvu/mount.h>
#include <korvu/printk.h>
#include <korvu/root_dev.h>
#include <korvu/string.h>
#include <korvu/timekeeping.h>
#include <korvu/timer.h>

#include "do_mounts.h"

/* The device "root=" names, or 0 when it names none (yet). */
static dev_t __init parse_root_device(char *root_device_name)
{
	dev_t dev;
	int error;

	if (!strncmp(root_device_name, "mtd", 3) || !strncmp(root_device_name, "ubi", 3))
		return Root_Generic;
	if (strcmp(root_device_name, "/dev/nfs") == 0)
		return Root_NFS;
	if (strcmp(root_device_name, "/dev/cifs") == 0)
		return Root_CIFS;
	if (strcmp(root_device_name, "/dev/ram") == 0)
		return Root_RAM0;

	error = early_lookup_bdev(root_device_name, &dev);
	if (error) {
		if (error == -EINVAL && root_wait) {
			pr_err("Disabling rootwait; root= is invalid.\n");
			root_wait = 0;
		}
		return 0;
	}
	return dev;
}

/* Polls until probing is over and the root device shows up, or until
 * root_wait milliseconds have passed when that is finite. */
static void __init wait_for_root(char *root_device_name)
{
	ktime_t end;

	if (ROOT_DEV != 0)
		return;

	pr_info("Waiting for root device %s...\n", root_device_name);
	end = ktime_add_ms(ktime_get_raw(), root_wait);
	while (!driver_probe_done() || early_lookup_bdev(root_device_name, &ROOT_DEV) < 0) {
		msleep(5);
		if (root_wait > 0 && ktime_after(ktime_get_raw(), end))
			break;
	}
	async_synchronize_full();
}

extern "C" void __init prepare_namespace(void)
{
	/* Until block devices: none is what a boot without "root=" could
	 * mean, so rootfs stays the root and the init programs are tried. */
	if (!saved_root_name[0])
		return;

	if (root_delay) {
		printk(KERN_INFO "Waiting %d sec before mounting root device...\n", root_delay);
		msleep(root_delay * 1000);
	}

	/* Devices found so far must be there before the root is looked
	 * for. */
	wait_for_device_probe();

	if (saved_root_name[0])
		ROOT_DEV = parse_root_device(saved_root_name);

	if (initrd_load(saved_root_name))
		goto out;

	if (root_wait)
		wait_for_root(saved_root_name);
	mount_root(saved_root_name);
out:
	devtmpfs_mount();
	init_mount(".", "/", nullptr, MS_MOVE, nullptr);
	init_chroot(".");
}

