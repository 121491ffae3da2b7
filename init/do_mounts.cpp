// The root file system and mounting the real root.
//
// "rootfs" is the first mount of the initial namespace: a tmpfs, or a
// ramfs when the command line names a root of its own (unless the types
// it lists include tmpfs). When the initramfs
// unpacked into it holds no init program, PID 1 waits for the root device
// named by "root=", mounts it on /root, moves that mount onto / and makes
// it the root of the name space. A root no file system can mount panics
// after the messages that list what could be used.
#include <korvu/dcache.h>
#include <korvu/errno.h>
#include <korvu/fs.h>
#include <korvu/fs_context.h>
#include <korvu/fs_file.h>
#include <korvu/fs_struct.h>
#include <korvu/fs_super.h>
#include <korvu/gfp.h>
#include <korvu/init.h>
#include <korvu/init_syscalls.h>
#include <korvu/initrd.h>
#include <korvu/kdev_t.h>
#include <korvu/kstrtox.h>
#include <korvu/mount.h>
#include <korvu/panic.h>
#include <korvu/printk.h>
#include <korvu/ramfs.h>
#include <korvu/shmem_fs.h>
#include <korvu/root_dev.h>
#include <korvu/sched.h>
#include <korvu/sprintf.h>
#include <korvu/string.h>
#include <korvu/task_work.h>

#include "do_mounts.h"

extern "C" {

dev_t ROOT_DEV;
int root_mountflags = MS_RDONLY | MS_SILENT;

} // extern "C"

char saved_root_name[64];
int root_delay;
int root_wait;
static char *root_mount_data;
static char *root_fs_names;
static bool is_tmpfs;

/* ---- options ---- */

static int __init readonly(char *str)
{
	if (*str)
		return 0;
	root_mountflags |= MS_RDONLY;
	return 1;
}

static int __init readwrite(char *str)
{
	if (*str)
		return 0;
	root_mountflags &= ~MS_RDONLY;
	return 1;
}

__setup("ro", readonly);
__setup("rw", readwrite);

static int __init root_dev_setup(char *line)
{
	strscpy(saved_root_name, line, sizeof(saved_root_name));
	return 1;
}
__setup("root=", root_dev_setup);

static int __init rootwait_setup(char *str)
{
	if (*str)
		return 0;
	root_wait = -1;
	return 1;
}
__setup("rootwait", rootwait_setup);

static int __init rootwait_timeout_setup(char *str)
{
	int sec;

	if (kstrtoint(str, 0, &sec) || sec < 0) {
		pr_warn("ignoring invalid rootwait value\n");
		goto ignore;
	}
	if (__builtin_mul_overflow(sec, 1000, &root_wait)) {
		pr_warn("ignoring excessive rootwait value\n");
		goto ignore;
	}
	return 1;
ignore:
	/* Fall back to waiting forever. */
	root_wait = -1;
	return 1;
}
__setup("rootwait=", rootwait_timeout_setup);

static int __init root_data_setup(char *str)
{
	root_mount_data = str;
	return 1;
}
__setup("rootflags=", root_data_setup);

static int __init fs_names_setup(char *str)
{
	root_fs_names = str;
	return 1;
}
__setup("rootfstype=", fs_names_setup);

static int __init root_delay_setup(char *str)
{
	root_delay = simple_strtoul(str, nullptr, 0);
	return 1;
}
__setup("rootdelay=", root_delay_setup);

/* ---- trying file-system types ---- */

/* Copies the "rootfstype=" list into page as NUL-separated names;
 * returns how many there are. */
static int __init split_fs_names(char *page, size_t size)
{
	int count = 1;
	char *p = page;

	strscpy(p, root_fs_names, size);
	while (*p++) {
		if (p[-1] == ',') {
			p[-1] = '\0';
			count++;
		}
	}
	return count;
}

/* Calls fn on each of the count names packed in names. */
template <typename Fn>
static void for_each_name(const char *names, int count, Fn fn)
{
	for (int i = 0; i < count; i++, names += strlen(names) + 1)
		fn(names);
}

extern "C" {

int __init do_mount_root(const char *name, const char *fs, const int flags, const void *data)
{
	struct super_block *s;
	char *data_page = nullptr;
	int ret;

	if (data) {
		data_page = (char *)get_zeroed_page(GFP_KERNEL);
		if (!data_page)
			return -ENOMEM;
		strscpy(data_page, (const char *)data, PAGE_SIZE);
	}

	ret = init_mount(name, "/root", fs, flags, data_page);
	if (ret)
		goto out;

	init_chdir("/root");
	s = current->fs->pwd.dentry->d_sb;
	ROOT_DEV = s->s_dev;
	printk(KERN_INFO "VFS: Mounted root (%s filesystem)%s on device %u:%u.\n", s->s_type->name,
	       (s->s_flags & SB_RDONLY) ? " readonly" : "", MAJOR(ROOT_DEV), MINOR(ROOT_DEV));
out:
	if (data_page)
		free_page((unsigned long)data_page);
	return ret;
}

void __init mount_root_generic(char *name, char *pretty_name, int flags)
{
	char *fs_names = (char *)__get_free_page(GFP_KERNEL);
	char b[32];
	int num_fs;

	if (!fs_names)
		panic("VFS: Unable to mount root fs on %s: out of memory", pretty_name);
	scnprintf(b, sizeof(b), "unknown-block(%u,%u)", MAJOR(ROOT_DEV), MINOR(ROOT_DEV));
	if (root_fs_names)
		num_fs = split_fs_names(fs_names, PAGE_SIZE);
	else
		num_fs = list_bdev_fs_names(fs_names, PAGE_SIZE);
retry:
	const char *p = fs_names;
	for (int i = 0; i < num_fs; i++, p += strlen(p) + 1) {
		if (!*p)
			continue;
		int err = do_mount_root(name, p, flags, root_mount_data);
		if (!err) {
			free_page((unsigned long)fs_names);
			return;
		}
		if (err == -EACCES || err == -EINVAL) {
			/* A failed attempt may leave closes pending. */
			flush_delayed_fput();
			task_work_run();
			continue;
		}
		/* Any other error says the device itself is unusable: show
		 * what the user could name instead. */
		printk("VFS: Cannot open root device \"%s\" or %s: error %d\n", pretty_name, b, err);
		printk("Please append a correct \"root=\" boot option; here are the available partitions:\n");
		printk_all_partitions();
		if (root_fs_names)
			num_fs = list_bdev_fs_names(fs_names, PAGE_SIZE);
		if (!num_fs) {
			pr_err("Can't find any bdev filesystem to be used for mount!\n");
		} else {
			pr_err("List of all bdev filesystems:\n");
			for_each_name(fs_names, num_fs, [](const char *n) { pr_err(" %s", n); });
			pr_err("\n");
		}
		panic("VFS: Unable to mount root fs on %s", b);
	}
	if (!(flags & SB_RDONLY)) {
		flags |= SB_RDONLY;
		goto retry;
	}

	printk("List of all partitions:\n");
	printk_all_partitions();
	printk("No filesystem could mount root, tried: ");
	for_each_name(fs_names, num_fs, [](const char *n) { printk(KERN_CONT " %s", n); });
	printk(KERN_CONT "\n");
	panic("VFS: Unable to mount root fs on \"%s\" or %s", pretty_name, b);
}

} // extern "C"

int __init create_dev(const char *name, dev_t dev)
{
	init_unlink(name);
	return init_mknod(name, S_IFBLK | 0600, new_encode_dev(dev));
}

/* Tries the "rootfstype=" types that need no block device; 0 when one
 * mounted. */
static int __init mount_nodev_root(char *root_device_name)
{
	char *fs_names = (char *)__get_free_page(GFP_KERNEL);
	int err = -EINVAL;
	int num_fs;

	if (!fs_names)
		return -EINVAL;
	num_fs = split_fs_names(fs_names, PAGE_SIZE);
	const char *fstype = fs_names;
	for (int i = 0; i < num_fs; i++, fstype += strlen(fstype) + 1) {
		if (!*fstype)
			continue;
		struct file_system_type *fs = get_fs_type(fstype);
		if (!fs)
			continue;
		bool needs_dev = fs->fs_flags & FS_REQUIRES_DEV;
		put_filesystem(fs);
		if (needs_dev)
			continue;
		err = do_mount_root(root_device_name, fstype, root_mountflags, root_mount_data);
		if (!err)
			break;
	}
	free_page((unsigned long)fs_names);
	return err;
}

static void __init mount_block_root(char *root_device_name)
{
	int err = create_dev("/dev/root", ROOT_DEV);

	if (err < 0)
		pr_emerg("Failed to create /dev/root: %d\n", err);
	mount_root_generic((char *)"/dev/root", root_device_name, root_mountflags);
}

extern "C" void __init mount_root(char *root_device_name)
{
	switch (ROOT_DEV) {
	case Root_NFS:
	case Root_CIFS:
		/* No network root file system: rootfs stays the root. */
		return;
	case Root_Generic:
		mount_root_generic(root_device_name, root_device_name, root_mountflags);
		return;
	case 0:
		if (root_device_name[0] && root_fs_names && mount_nodev_root(root_device_name) == 0)
			return;
		[[fallthrough]];
	default:
		mount_block_root(root_device_name);
		return;
	}
}

/* ---- rootfs ---- */

extern "C" {

int rootfs_init_fs_context(struct fs_context *fc)
{
	if (is_tmpfs)
		return shmem_init_fs_context(fc);
	return ramfs_init_fs_context(fc);
}

struct file_system_type rootfs_fs_type = {
	.name = "rootfs",
	.init_fs_context = rootfs_init_fs_context,
	.kill_sb = kill_litter_super,
};

void __init init_rootfs(void)
{
	if (!saved_root_name[0] && !root_fs_names)
		is_tmpfs = true;
	else if (root_fs_names && strstr(root_fs_names, "tmpfs"))
		is_tmpfs = true;
}

} // extern "C"
