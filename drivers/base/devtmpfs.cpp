// devtmpfs: a /dev whose device nodes come and go with the devices of the
// device model.
//
// One kernel thread, "kdevtmpfs", owns a private instance of the shmem file
// system and makes every node creation and removal in it, with its own
// root, working directory and credentials rather than those of whichever
// task happened to add or delete the device. Every mount of "devtmpfs"
// shows that one instance.
//
// Requesters push a request living on their own stack onto a stack of
// pending requests (req_lock guards only its head), wake the thread and
// sleep on their request's completion.
#include <korvu/blkdev.h>
#include <korvu/completion.h>
#include <korvu/cred.h>
#include <korvu/dcache.h>
#include <korvu/device.h>
#include <korvu/device/class.h>
#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/fcntl.h>
#include <korvu/fs.h>
#include <korvu/fs_context.h>
#include <korvu/fs_super.h>
#include <korvu/init.h>
#include <korvu/init_syscalls.h>
#include <korvu/kstrtox.h>
#include <korvu/kthread.h>
#include <korvu/mnt_idmapping.h>
#include <korvu/mount.h>
#include <korvu/namei.h>
#include <korvu/path.h>
#include <korvu/printk.h>
#include <korvu/sched.h>
#include <korvu/sched/task.h>
#include <korvu/shmem_fs.h>
#include <korvu/slab.h>
#include <korvu/spinlock.h>
#include <korvu/stat.h>
#include <korvu/string.h>
#include <korvu/attr.h>

#include "base.h"

/* The block layer's class, once there is one: its devices get block
 * nodes, all others character nodes. */

/* The thread; its address also tags every inode it creates. NULL when
 * devtmpfs is unavailable: then creating and deleting are no-ops. */
static struct task_struct *thread;

static int mount_dev;

static DEFINE_SPINLOCK(req_lock);

static struct req {
	struct req *next;
	struct completion done;
	int err;
	const char *name;
	umode_t mode; /* 0: delete */
	kuid_t uid;
	kgid_t gid;
	struct device *dev;
} *requests;

/* Boot parameter "devtmpfs.mount=": mount on /dev at start-up. */
static int __init mount_param(char *str)
{
	unsigned long v = simple_strtoul(str, nullptr, 0);

	mount_dev = v != 0;
	return 1;
}
__setup("devtmpfs.mount=", mount_param);

static struct vfsmount *mnt;

/* Every user mount takes the one instance, reconfigured with the mount's
 * options (which so apply to all mounts). */
static struct dentry *public_dev_mount(struct file_system_type *fs_type, int flags,
				      const char *dev_name, void *data)
{
	struct super_block *s = mnt->mnt_sb;
	int err;

	atomic_inc(&s->s_active);
	down_write(&s->s_umount);
	err = reconfigure_single(s, flags, data);
	if (err < 0) {
		deactivate_locked_super(s);
		return (struct dentry *)ERR_PTR(err);
	}
	/* Returned with s_umount held, as the legacy mount expects. */
	return dget(s->s_root);
}

static struct file_system_type internal_fs_type = {
	.name = "devtmpfs",
	.init_fs_context = shmem_init_fs_context,
	.parameters = nullptr,
	.mount = nullptr,
	.kill_sb = kill_litter_super,
};

static struct file_system_type dev_fs_type = {
	.name = "devtmpfs",
	.mount = public_dev_mount,
};

static bool is_blockdev(const struct device *dev)
{
	return dev->class_ == &block_class;
}

static int devtmpfs_submit_req(struct req *req, const char *tmp)
{
	init_completion(&req->done);

	spin_lock(&req_lock);
	req->next = requests;
	requests = req;
	spin_unlock(&req_lock);

	wake_up_process(thread);
	wait_for_completion(&req->done);

	kfree(tmp);
	return req->err;
}

extern "C" {

int devtmpfs_create_node(struct device *dev)
{
	const char *tmp = nullptr;
	struct req req;

	if (!thread)
		return 0;

	req.mode = 0;
	req.uid = GLOBAL_ROOT_UID;
	req.gid = GLOBAL_ROOT_GID;
	req.name = device_get_devnode(dev, &req.mode, &req.uid, &req.gid, &tmp);
	if (!req.name)
		return -ENOMEM;

	if (req.mode == 0)
		req.mode = 0600;
	if (is_blockdev(dev))
		req.mode |= S_IFBLK;
	else
		req.mode |= S_IFCHR;

	req.dev = dev;
	return devtmpfs_submit_req(&req, tmp);
}

int devtmpfs_delete_node(struct device *dev)
{
	const char *tmp = nullptr;
	struct req req;

	if (!thread)
		return 0;

	req.name = device_get_devnode(dev, nullptr, nullptr, nullptr, &tmp);
	if (!req.name)
		return -ENOMEM;

	req.mode = 0;
	req.dev = dev;
	return devtmpfs_submit_req(&req, tmp);
}

} // extern "C"

/* The rest runs in the thread, with paths relative to its root. */

static int dev_mkdir(const char *name, umode_t mode)
{
	struct dentry *dentry;
	struct path path;
	int err;

	dentry = kern_path_create(AT_FDCWD, name, &path, LOOKUP_DIRECTORY);
	if (IS_ERR(dentry))
		return PTR_ERR(dentry);

	err = vfs_mkdir(&nop_mnt_idmap, d_inode(path.dentry), dentry, mode);
	if (!err)
		/* Marks the directory as made by devtmpfs, to be removed with
		 * its last node. */
		d_inode(dentry)->i_private = &thread;
	done_path_create(&path, dentry);
	return err;
}

static int create_path(const char *nodepath)
{
	char *path, *s;
	int err = 0;

	path = kstrdup(nodepath, GFP_KERNEL);
	if (!path)
		return -ENOMEM;

	s = path;
	for (;;) {
		s = strchr(s, '/');
		if (!s)
			break;
		s[0] = '\0';
		err = dev_mkdir(path, 0755);
		if (err && err != -EEXIST)
			break;
		s[0] = '/';
		s++;
	}
	kfree(path);
	return err;
}

static int handle_create(const char *nodename, umode_t mode, kuid_t uid, kgid_t gid,
			 struct device *dev)
{
	struct dentry *dentry;
	struct path path;
	int err;

	dentry = kern_path_create(AT_FDCWD, nodename, &path, 0);
	if (dentry == ERR_PTR(-ENOENT)) {
		create_path(nodename);
		dentry = kern_path_create(AT_FDCWD, nodename, &path, 0);
	}
	if (IS_ERR(dentry))
		return PTR_ERR(dentry);

	err = vfs_mknod(&nop_mnt_idmap, d_inode(path.dentry), dentry, mode, dev->devt);
	if (!err) {
		struct iattr newattrs = {};

		/* Exactly the requested bits, whatever the umask. */
		newattrs.ia_mode = mode;
		newattrs.ia_uid = uid;
		newattrs.ia_gid = gid;
		newattrs.ia_valid = ATTR_MODE | ATTR_UID | ATTR_GID;
		inode_lock(d_inode(dentry));
		notify_change(&nop_mnt_idmap, dentry, &newattrs, nullptr);
		inode_unlock(d_inode(dentry));

		d_inode(dentry)->i_private = &thread;
	}
	done_path_create(&path, dentry);
	return err;
}

static int dev_rmdir(const char *name)
{
	struct path parent;
	struct dentry *dentry;
	int err;

	dentry = kern_path_locked(name, &parent);
	if (IS_ERR(dentry))
		return PTR_ERR(dentry);
	if (d_really_is_positive(dentry)) {
		/* Only directories made here; user space's stay. */
		if (d_inode(dentry)->i_private == &thread)
			err = vfs_rmdir(&nop_mnt_idmap, d_inode(parent.dentry), dentry);
		else
			err = -EPERM;
	} else {
		err = -ENOENT;
	}
	dput(dentry);
	inode_unlock(d_inode(parent.dentry));
	path_put(&parent);
	return err;
}

static int delete_path(const char *nodepath)
{
	char *path;
	int err = 0;

	path = kstrdup(nodepath, GFP_KERNEL);
	if (!path)
		return -ENOMEM;

	for (;;) {
		char *base = strrchr(path, '/');

		if (!base)
			break;
		base[0] = '\0';
		err = dev_rmdir(path);
		if (err)
			break;
	}
	kfree(path);
	return err;
}

/* Whether the node is the one made for dev: made by devtmpfs, of the
 * right type and number. */
static bool dev_mynode(struct device *dev, struct inode *inode, struct kstat *stat)
{
	if (inode->i_private != &thread)
		return false;
	if (is_blockdev(dev)) {
		if (!S_ISBLK(stat->mode))
			return false;
	} else {
		if (!S_ISCHR(stat->mode))
			return false;
	}
	return stat->rdev == dev->devt;
}

static int handle_remove(const char *nodename, struct device *dev)
{
	struct path parent;
	struct dentry *dentry;
	struct kstat stat;
	struct path p;
	bool deleted = false;
	int err;

	dentry = kern_path_locked(nodename, &parent);
	if (IS_ERR(dentry))
		return PTR_ERR(dentry);
	if (d_really_is_negative(dentry)) {
		err = -ENOENT;
		goto out;
	}

	p.mnt = parent.mnt;
	p.dentry = dentry;
	err = vfs_getattr(&p, &stat, STATX_TYPE | STATX_MODE, AT_STATX_SYNC_AS_STAT);
	if (!err && dev_mynode(dev, d_inode(dentry), &stat)) {
		struct iattr newattrs = {};

		/* Whoever still holds it open must not keep using it through
		 * the old owner and permissions. */
		newattrs.ia_uid = GLOBAL_ROOT_UID;
		newattrs.ia_gid = GLOBAL_ROOT_GID;
		newattrs.ia_mode = stat.mode & ~0777;
		newattrs.ia_valid = ATTR_UID | ATTR_GID | ATTR_MODE;
		inode_lock(d_inode(dentry));
		notify_change(&nop_mnt_idmap, dentry, &newattrs, nullptr);
		inode_unlock(d_inode(dentry));
		err = vfs_unlink(&nop_mnt_idmap, d_inode(parent.dentry), dentry, nullptr);
		if (!err || err == -ENOENT)
			deleted = true;
	}
out:
	dput(dentry);
	inode_unlock(d_inode(parent.dentry));
	path_put(&parent);

	if (deleted && strchr(nodename, '/'))
		delete_path(nodename);
	return err;
}

static int handle(const char *name, umode_t mode, kuid_t uid, kgid_t gid, struct device *dev)
{
	if (mode)
		return handle_create(name, mode, uid, gid, dev);
	return handle_remove(name, dev);
}

static void __noreturn devtmpfs_work_loop(void)
{
	for (;;) {
		spin_lock(&req_lock);
		while (requests) {
			struct req *req = requests;

			requests = nullptr;
			spin_unlock(&req_lock);
			while (req) {
				struct req *next = req->next;

				req->err = handle(req->name, req->mode, req->uid, req->gid, req->dev);
				/* The request lives on the requester's stack:
				 * untouchable once completed. */
				complete(&req->done);
				req = next;
			}
			spin_lock(&req_lock);
		}
		__set_current_state(TASK_INTERRUPTIBLE);
		spin_unlock(&req_lock);
		schedule();
	}
}

static DECLARE_COMPLETION(setup_done);

/* A mount namespace of the thread's own, with the instance as its root. */
static int devtmpfs_setup(void *p)
{
	int err;

	err = ksys_unshare(CL_NEW_MNT_NS);
	if (err)
		goto out;
	err = init_mount("devtmpfs", "/", "devtmpfs", MS_SILENT, nullptr);
	if (err)
		goto out;
	/* "/.." is the root of the mount just stacked on "/". */
	init_chdir("/..");
	init_chroot(".");
out:
	*(int *)p = err;
	return err;
}

static int devtmpfsd(void *p)
{
	int err = devtmpfs_setup(p);

	complete(&setup_done);
	if (err)
		return err;
	devtmpfs_work_loop();
}

extern "C" {

int __init devtmpfs_init(void)
{
	char opts[] = "mode=0755";
	int err;

	mnt = vfs_kern_mount(&internal_fs_type, 0, "devtmpfs", opts);
	if (IS_ERR(mnt)) {
		pr_err("devtmpfs: unable to create devtmpfs %ld\n", PTR_ERR(mnt));
		return PTR_ERR(mnt);
	}
	err = register_filesystem(&dev_fs_type);
	if (err) {
		pr_err("devtmpfs: unable to register devtmpfs type %d\n", err);
		return err;
	}

	thread = kthread_run(devtmpfsd, &err, "kdevtmpfs");
	if (!IS_ERR(thread))
		wait_for_completion(&setup_done);
	else
		err = PTR_ERR(thread);

	if (err) {
		pr_err("devtmpfs: unable to create devtmpfs %d\n", err);
		unregister_filesystem(&dev_fs_type);
		thread = nullptr;
		return err;
	}

	pr_info("devtmpfs: initialized\n");
	return 0;
}

int devtmpfs_mount(void)
{
	int err;

	if (!mount_dev)
		return 0;
	if (!thread)
		return 0;

	err = init_mount("devtmpfs", "dev", "devtmpfs", MS_SILENT, nullptr);
	if (err)
		pr_info("devtmpfs: error mounting %d\n", err);
	else
		pr_info("devtmpfs: mounted\n");
	return err;
}

} // extern "C"
