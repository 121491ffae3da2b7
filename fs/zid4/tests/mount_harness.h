// A whole zid4 mount on a host memory disk: the super_block as the VFS
// hands it to zid4_fill_super (opened device, device block size), the
// mount's context from zid4_init_fs_context, and the unmount the VFS
// runs afterwards, and a walk over everything a mount holds. Images without a journal mount completely; a journal
// needs the journal thread, which the host cannot start.
#pragma once

#include <vector>

#include "caches.h"
#include "memdisk.h"

#include <korvu/backing-dev.h>
#include <korvu/dcache.h>
#include <korvu/delayed_call.h>
#include <korvu/fs.h>
#include <korvu/uio.h>
#include <korvu/fs_context.h>
#include <korvu/list_lru.h>
#include <korvu/percpu-rwsem.h>
#include <korvu/quota.h>
#include <korvu/slab.h>
#include <korvu/user_namespace.h>
#include <korvu/zov2.h>

#include "../zid4.h"

namespace mount_harness {

// zid4's start-up, once per program, as its initcall does in the kernel.
inline void start_up()
{
	static bool done = [] {
		image_fixture::start_up();
		/* The device-less write-back owner every harness super block
		 * uses, as the kernel sets it up at its core initcall: dirty
		 * inodes join its lists. */
		if (!noop_backing_dev_info.wb.b_dirty.next && bdi_init(&noop_backing_dev_info))
			return false;
		/* Quota records and the tree format, as their initcalls set
		 * them up: quota images turn quotas on at mount. */
		return mounted::zid4_caches();
	}();
	(void)done;
}

struct Mount {
	image_fixture::Disk disk;
	struct super_block *sb = nullptr;
	struct fs_context *fc = nullptr;
	struct file *bdev_file = nullptr;
	struct inode *bdev_inode_ref = nullptr;
	/* The device refuses writes, as a write-protected disk does. */
	bool read_only_device = false;

	// The mount's result: 0 with sb->s_root set, or the error.
	int mount(const std::vector<u8> &image, unsigned long flags, const char *options = nullptr,
		  struct file_system_type *type = &zid4_fs_type)
	{
		start_up();
		if (!disk.open(image, 512))
			return -ENOMEM;
		if (read_only_device)
			set_disk_ro(disk.disk, true);
		fc = (struct fs_context *)kzalloc(sizeof(*fc), GFP_KERNEL);
		fc->fs_type = type;
		fc->sb_flags = (unsigned int)flags;
		fc->user_ns = &init_user_ns;
		int err = zid4_init_fs_context(fc);
		if (err)
			return err;
		if (options) {
			char *copy = kstrdup(options, GFP_KERNEL);
			err = parse_options(fc, copy);
			kfree(copy);
			if (err)
				return err;
		}
		sb = (struct super_block *)kzalloc(sizeof(*sb), GFP_KERNEL);
		sb->s_type = type;
		sb->s_flags = fc->sb_flags;
		sb->s_user_ns = &init_user_ns;
		sb->s_bdev = disk.bdev;
		sb->s_dev = disk.bdev->bd_dev;
		sb->s_bdi = &noop_backing_dev_info;
		sb->s_time_gran = 1000000000;
		sb->s_time_min = S64_MIN;
		sb->s_time_max = S64_MAX;
		sb->s_maxbytes = S32_MAX;
		init_rwsem(&sb->s_umount);
		INIT_LIST_HEAD(&sb->s_mounts);
		INIT_HLIST_BL_HEAD(&sb->s_roots);
		spin_lock_init(&sb->s_inode_list_lock);
		INIT_LIST_HEAD(&sb->s_inodes);
		spin_lock_init(&sb->s_inode_wblist_lock);
		INIT_LIST_HEAD(&sb->s_inodes_wb);
		mutex_init(&sb->s_sync_lock);
		if (list_lru_init(&sb->s_dentry_lru) || list_lru_init(&sb->s_inode_lru))
			return -ENOMEM;
		atomic_set(&sb->s_active, 1);
		/* Writers take their freeze level, as under the VFS. */
		for (auto &sem : sb->s_writers.rw_sem)
			if (percpu_init_rwsem(&sem))
				return -ENOMEM;
		strcpy(sb->s_id, "memdisk");
		/* The opened device the block size is set through: only its
		 * mapping and its owner mark are looked at. */
		bdev_file = (struct file *)kzalloc(sizeof(struct file), GFP_KERNEL);
		bdev_file->f_mapping = disk.bdev->bd_mapping;
		bdev_file->private_data = disk.bdev;
		sb->s_bdev_file = bdev_file;
		sb_set_blocksize(sb, 512);
		/* Mounting and unmounting hold s_umount, as under the VFS. */
		down_write(&sb->s_umount);
		err = zid4_fill_super(sb, fc);
		up_write(&sb->s_umount);
		if (!err)
			sb->s_flags |= SB_ACTIVE;
		return err;
	}

	struct zid4_sb_info *sbi() { return ZID4_SB(sb); }

	// The VFS's unmount of a live mount; the disk keeps what it wrote.
	void unmount()
	{
		if (sb && sb->s_root) {
			down_write(&sb->s_umount);
			shrink_dcache_for_umount(sb);
			sb->s_flags &= ~SB_ACTIVE;
			evict_inodes(sb);
			zid4_put_super(sb);
			sb->s_root = nullptr;
			up_write(&sb->s_umount);
		}
	}

	~Mount()
	{
		unmount();
		if (sb) {
			list_lru_destroy(&sb->s_dentry_lru);
			list_lru_destroy(&sb->s_inode_lru);
			for (auto &sem : sb->s_writers.rw_sem)
				percpu_free_rwsem(&sem);
		}
		if (fc && fc->ops && fc->ops->free)
			fc->ops->free(fc);
		kfree(fc);
		kfree(bdev_file);
		kfree(sb);
	}
};

// The errors a damaged image may be refused with.
inline bool expected_error(int err)
{
	switch (err) {
	case -EINVAL:
	case -EUCLEAN:
	case -EBADMSG:
	case -EIO:
	case -ENOMEM:
	case -EOPNOTSUPP:
	case -E2BIG:
	case -EROFS:
	case -EFBIG:
	case -ENOSYS: /* a journal: its thread cannot start on the host */
		return true;
	}
	return false;
}

struct Lister {
	struct dir_context ctx;
	struct Name {
		char s[256];
	};
	std::vector<Name> names;
	static bool actor(struct dir_context *ctx, const char *name, int len, loff_t, u64, unsigned)
	{
		auto *l = (Lister *)ctx;
		if (l->names.size() >= 400)
			return false;
		if (len <= 0 || len > 255 || memchr(name, '/', (size_t)len))
			return true;
		Name n;
		memcpy(n.s, name, (size_t)len);
		n.s[len] = '\0';
		l->names.push_back(n);
		return true;
	}
};

inline void read_file(struct inode *inode)
{
	struct file f = {};
	f.f_inode = inode;
	f.f_mapping = inode->i_mapping;
	f.f_op = inode->i_fop;
	f.f_mode = FM_READ | FM_LSEEK | FM_PREAD | FM_CAN_READ;
	f.f_flags = O_NOATIME;
	spin_lock_init(&f.f_lock);
	file_ra_state_init(&f.f_ra, inode->i_mapping);
	if (!f.f_op || !f.f_op->read_iter)
		return;
	std::vector<char> buf(64 << 10);
	struct kiocb kiocb;
	init_sync_kiocb(&kiocb, &f);
	struct kvec kv = {buf.data(), buf.size()};
	struct iov_iter iter;
	iov_iter_kvec(&iter, ITER_DEST, &kv, 1, kv.iov_len);
	(void)f.f_op->read_iter(&kiocb, &iter);
}

// Lists every directory (to a depth of 3), looks every name up, reads
// the first 64 KiB of every file and follows every link.
inline void walk(struct dentry *dir, int depth)
{
	struct inode *inode = d_inode(dir);
	if (!inode->i_fop || !inode->i_fop->iterate_shared || depth > 3)
		return;
	struct file f = {};
	f.f_inode = inode;
	f.f_mapping = inode->i_mapping;
	f.f_path.dentry = dir;
	f.f_op = inode->i_fop;
	f.f_mode = FM_READ;
	Lister l = {};
	l.ctx.actor = Lister::actor;
	if (f.f_op->open && f.f_op->open(inode, &f))
		return;
	inode_lock_shared(inode);
	(void)f.f_op->iterate_shared(&f, &l.ctx);
	inode_unlock_shared(inode);
	if (f.f_op->release)
		f.f_op->release(inode, &f);
	for (const auto &name : l.names) {
		if (!strcmp(name.s, ".") || !strcmp(name.s, ".."))
			continue;
		struct dentry *d = d_alloc_name(dir, name.s);
		if (!d)
			continue;
		inode_lock_shared(inode);
		struct dentry *res = inode->i_op->lookup(inode, d, 0);
		inode_unlock_shared(inode);
		if (IS_ERR(res)) {
			dput(d);
			continue;
		}
		struct dentry *found = res ? res : d;
		if (struct inode *child = d_inode(found)) {
			if (S_ISREG(child->i_mode))
				read_file(child);
			else if (S_ISDIR(child->i_mode))
				walk(found, depth + 1);
			else if (S_ISLNK(child->i_mode) && child->i_op->get_link) {
				DEFINE_DELAYED_CALL(done);
				(void)child->i_op->get_link(found, child, &done);
				do_delayed_call(&done);
			}
		}
		if (res)
			dput(res);
		dput(d);
	}
}

} // namespace mount_harness
