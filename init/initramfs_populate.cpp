// Starting the unpacking of the initial RAM file system, and waiting for it.
//
// A "rootfs" initcall schedules the unpacking as an asynchronous call, so
// that later initcalls run meanwhile; whoever needs the unpacked files
// (start-up before running /init, helper programs, the firmware loader)
// waits for it here.
#include <korvu/async.h>
#include <korvu/init.h>
#include <korvu/initramfs.h>
#include <korvu/kstrtox.h>
#include <korvu/mm.h>
#include <korvu/panic.h>
#include <korvu/printk.h>
#include <korvu/fs_file.h>
#include <korvu/security.h>
#include <korvu/task_work.h>
#include <korvu/umh.h>

#include "initramfs_internal.h"

static async_cookie_t initramfs_cookie;
static ASYNC_DOMAIN_EXCLUSIVE(initramfs_domain);

static bool initramfs_async = true;
static int do_retain_initrd;

/* ---- options ---- */

static int __init retain_initrd_param(char *str)
{
	if (*str)
		return 0;
	do_retain_initrd = 1;
	return 1;
}
__setup("retain_initrd", retain_initrd_param);

static int __init initramfs_async_setup(char *str)
{
	return kstrtobool(str, &initramfs_async) == 0;
}
__setup("initramfs_async=", initramfs_async_setup);

/* ---- start-up ---- */

static void __init do_populate_rootfs(void *unused, async_cookie_t cookie)
{
	char *err = unpack_to_rootfs(__initramfs_start, __initramfs_size);
	if (err) {
		__show_mem(0, nullptr, MAX_NR_ZONES - 1);
		panic("%s", err);
	}

	if (initrd_start) {
		printk(KERN_INFO "Trying to unpack rootfs image as initramfs...\n");
		err = unpack_to_rootfs((char *)initrd_start, initrd_end - initrd_start);
		if (err)
			printk(KERN_EMERG "Initramfs unpacking failed: %s\n", err);
	}

	security_initramfs_populated();

	if (initrd_start) {
		if (!do_retain_initrd)
			free_initrd_mem(initrd_start, initrd_end);
		else
			// Kept in memory; there is no firmware directory in
			// sysfs to publish it in.
			pr_err("Failed to create initrd sysfs file\n");
	}
	initrd_start = 0;
	initrd_end = 0;

	// Every file written above is closed before anyone waits on the result.
	flush_delayed_fput();
	task_work_run();
}

extern "C" {

static int __init populate_rootfs(void)
{
	initramfs_cookie = async_schedule_domain(do_populate_rootfs, nullptr, &initramfs_domain);
	usermodehelper_enable();
	if (!initramfs_async)
		wait_for_initramfs();
	return 0;
}
rootfs_initcall(populate_rootfs);

void wait_for_initramfs(void)
{
	if (!initramfs_cookie) {
		// Something asked for files before the unpacking was even
		// scheduled: nothing to wait for yet.
		pr_warn_once("wait_for_initramfs() called before rootfs_initcalls\n");
		return;
	}
	async_synchronize_cookie_domain(initramfs_cookie + 1, &initramfs_domain);
}

} // extern "C"
