// The file-system type registry: types register once, mounts find them by
// name, and a found type is pinned through its module until it is put.
//
// file_systems is a singly linked list in registration order under
// file_systems_lock (read for lookups and listings, write for changes). A
// type outlives the lock through its module reference; removal waits for an
// RCU grace period before the caller may free the type.
#include <korvu/syscalls.h>
#include <korvu/bug.h>
#include <korvu/errno.h>
#include <korvu/fs_super.h>
#include <korvu/init.h>
#include <korvu/err.h>
#include <korvu/module.h>
#include <korvu/printk.h>
#include <korvu/proc_fs.h>
#include <korvu/rcupdate.h>
#include <korvu/seq_file.h>
#include <korvu/slab.h>
#include <korvu/spinlock.h>
#include <korvu/string.h>
#include <korvu/uaccess.h>

static struct file_system_type *file_systems;
static DEFINE_RWLOCK(file_systems_lock);

namespace {
/* Longest name the type-position query copies in. */
constexpr long kFsNameMax = 4096;

} // namespace

/* The link that points at the type named by exactly name[0..len), or the
 * terminating NULL link. Caller holds file_systems_lock. */
static struct file_system_type **find_filesystem(const char *name, unsigned int len)
{
	struct file_system_type **p;

	for (p = &file_systems; *p; p = &(*p)->next)
		if (strncmp((*p)->name, name, len) == 0 && !(*p)->name[len])
			break;
	return p;
}

extern "C" {

void get_filesystem(struct file_system_type *fs) { __module_get(fs->owner); }

void put_filesystem(struct file_system_type *fs) { module_put(fs->owner); }

int register_filesystem(struct file_system_type *fs)
{
	BUG_ON(strchr(fs->name, '.'));
	if (fs->next)
		return -EBUSY;
	Guard<rwlock_t, Write> g(&file_systems_lock);
	struct file_system_type **p = find_filesystem(fs->name, strlen(fs->name));
	if (*p)
		return -EBUSY;
	*p = fs;
	return 0;
}

int unregister_filesystem(struct file_system_type *fs)
{
	{
		Guard<rwlock_t, Write> g(&file_systems_lock);
		struct file_system_type **p = &file_systems;
		while (*p && *p != fs)
			p = &(*p)->next;
		if (!*p)
			return -EINVAL;
		*p = fs->next;
		fs->next = nullptr;
	}
	synchronize_rcu();
	return 0;
}

} // extern "C"

static struct file_system_type *__get_fs_type(const char *name, unsigned int len)
{
	Guard<rwlock_t, Read> g(&file_systems_lock);
	struct file_system_type *fs = *find_filesystem(name, len);
	if (fs && !try_module_get(fs->owner))
		fs = nullptr;
	return fs;
}

extern "C" {

struct file_system_type *get_fs_type(const char *name)
{
	const char *dot = strchr(name, '.');
	unsigned int len = dot ? dot - name : strlen(name);
	struct file_system_type *fs = __get_fs_type(name, len);

	if (!fs && request_module("fs-%.*s", len, name) == 0) {
		fs = __get_fs_type(name, len);
		if (!fs)
			pr_warn_once("request_module fs-%.*s succeeded, but still no fs?\n", len, name);
	}
	if (dot && fs && !(fs->fs_flags & FS_HAS_SUBTYPE)) {
		put_filesystem(fs);
		fs = nullptr;
	}
	return fs;
}

int list_bdev_fs_names(char *buf, size_t size)
{
	int count = 0;
	Guard<rwlock_t, Read> g(&file_systems_lock);
	for (struct file_system_type *p = file_systems; p; p = p->next) {
		if (!(p->fs_flags & FS_REQUIRES_DEV))
			continue;
		size_t len = strlen(p->name) + 1;
		if (len > size) {
			pr_warn("%s: truncating file system list\n", "list_bdev_fs_names");
			break;
		}
		memcpy(buf, p->name, len);
		buf += len;
		size -= len;
		count++;
	}
	return count;
}

int filesystems_proc_show(struct seq_file *m, void *v)
{
	Guard<rwlock_t, Read> g(&file_systems_lock);
	for (struct file_system_type *p = file_systems; p; p = p->next)
		seq_printf(m, "%s\t%s\n", (p->fs_flags & FS_REQUIRES_DEV) ? "" : "nodev", p->name);
	return 0;
}

} // extern "C"

static int __init proc_filesystems_init(void)
{
	proc_create_single("filesystems", 0, nullptr, filesystems_proc_show);
	return 0;
}
device_initcall(proc_filesystems_init);

static int fs_index(const char __user *__name)
{
	char *name = strndup_user(__name, kFsNameMax);
	if (IS_ERR(name))
		return PTR_ERR(name);

	int err = -EINVAL, index = 0;
	{
		Guard<rwlock_t, Read> g(&file_systems_lock);
		for (struct file_system_type *p = file_systems; p; p = p->next, index++) {
			if (strcmp(p->name, name) == 0) {
				err = index;
				break;
			}
		}
	}
	kfree(name);
	return err;
}

static int fs_name(unsigned int index, char __user *buf)
{
	struct file_system_type *p;
	{
		Guard<rwlock_t, Read> g(&file_systems_lock);
		for (p = file_systems; p; p = p->next, index--)
			if (index == 0) {
				if (!try_module_get(p->owner))
					p = nullptr;
				break;
			}
	}
	if (!p)
		return -EINVAL;

	/* The module reference keeps the name alive without the lock. */
	int res = copy_to_user(buf, p->name, strlen(p->name) + 1) ? -EFAULT : 0;
	put_filesystem(p);
	return res;
}

static int fs_maxindex(void)
{
	int index = 0;
	Guard<rwlock_t, Read> g(&file_systems_lock);
	for (struct file_system_type *p = file_systems; p; p = p->next)
		index++;
	return index;
}

extern "C" long __do_sys_sysfs(int option, unsigned long arg1, unsigned long arg2)
{
	switch (option) {
	case 1:
		return fs_index((const char __user *)arg1);
	case 2:
		return fs_name(arg1, (char __user *)arg2);
	case 3:
		return fs_maxindex();
	default:
		return -EINVAL;
	}
}

SYSCALL_WRAP3(sysfs, __do_sys_sysfs, int, option, unsigned long, arg1, unsigned long, arg2)
