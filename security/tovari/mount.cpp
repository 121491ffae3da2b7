// TOVARI's mount check: a mount request becomes a device (or source),
// a mount point, a file-system type and flags, the special operations
// (remount, bind, move, propagation changes) taking pseudo type names,
// and is matched against "file mount" entries.
#include <korvu/errno.h>
#include <korvu/fs.h>
#include <korvu/fs_super.h>
#include <korvu/kernel.h>
#include <korvu/namei.h>
#include <korvu/path.h>
#include <korvu/slab.h>
#include <korvu/string.h>

#include "tovari.h"

// Decides whether a mount request is allowed. tovari_mount_permission turns the operation flags
// into one of the pseudo type names and strips the matching bit; tovari_mount_acl then resolves
// the type, mount point and source into words, and tovari_check_mount_acl compares these with
// policy entries. The pseudo names are recognised by pointer, so the table's own strings must be
// passed along. The words and paths live only for the duration of tovari_mount_acl.
enum tovari_special_mount {
	TOVARI_MOUNT_BIND,
	TOVARI_MOUNT_MOVE,
	TOVARI_MOUNT_REMOUNT,
	TOVARI_MOUNT_MAKE_UNBINDABLE,
	TOVARI_MOUNT_MAKE_PRIVATE,
	TOVARI_MOUNT_MAKE_SLAVE,
	TOVARI_MOUNT_MAKE_SHARED,
	TOVARI_MAX_SPECIAL_MOUNT
};

// Indexed by tovari_special_mount, so the order must follow the enum.
static const char *const tovari_mounts[TOVARI_MAX_SPECIAL_MOUNT] = {
	"--bind", "--move", "--remount", "--make-unbindable", "--make-private", "--make-slave", "--make-shared",
};

/* The mount flags the pseudo types stand for. */
#define TOVARI_MS_REMOUNT 0x20UL
#define TOVARI_MS_BIND 0x1000UL
#define TOVARI_MS_MOVE 0x2000UL
#define TOVARI_MS_UNBINDABLE 0x20000UL
#define TOVARI_MS_PRIVATE 0x40000UL
#define TOVARI_MS_SLAVE 0x80000UL
#define TOVARI_MS_SHARED 0x100000UL
#define TOVARI_MS_MGC_MSK 0xffff0000UL
#define TOVARI_MS_MGC_VAL 0xC0ED0000UL

extern "C" bool tovari_check_mount_acl(struct tovari_request_info *r, const struct tovari_acl_info *ptr)
{
	const auto *acl = container_of(ptr, struct tovari_mount_acl, head);

	// The source is compared only when need_dev is non-zero; otherwise an entry matches whatever
	// source was given.
	return tovari_compare_number_union(r->param.mount.flags, &acl->flags) &&
	       tovari_compare_name_union(r->param.mount.type, &acl->fs_type) &&
	       tovari_compare_name_union(r->param.mount.dir, &acl->dir_name) &&
	       (!r->param.mount.need_dev || tovari_compare_name_union(r->param.mount.dev, &acl->dev_name));
}

// Builds the request's words, then asks for a verdict. Resources are gathered step by step and all
// released at "out", so each failure just sets error and jumps there.
static int tovari_mount_acl(struct tovari_request_info *r, const char *dev_name, const struct path *dir,
			    const char *type, unsigned long flags)
{
	struct tovari_obj_info obj = {};
	struct path path;
	struct file_system_type *fstype = nullptr;
	const char *requested_type = nullptr;
	const char *requested_dir_name = nullptr;
	const char *requested_dev_name = nullptr;
	struct tovari_path_info rtype, rdir, rdev;
	int need_dev = 0;
	int error = -ENOMEM;
	bool have_path = false;

	// obj is on this stack, while r belongs to the caller: r->obj must not be used after the
	// return.
	r->obj = &obj;
	requested_type = tovari_encode(type);
	if (!requested_type)
		goto out;
	rtype.name = requested_type;
	tovari_fill_path_info(&rtype);
	obj.path2 = dir;
	requested_dir_name = tovari_realpath_from_path(dir);
	if (!requested_dir_name)
		goto out;
	rdir.name = requested_dir_name;
	tovari_fill_path_info(&rdir);
	// Compares pointers, not text. A caller's own string "--bind" is not the table's entry and
	// goes to get_fs_type like any other name.
	if (type == tovari_mounts[TOVARI_MOUNT_REMOUNT] || type == tovari_mounts[TOVARI_MOUNT_MAKE_UNBINDABLE] ||
	    type == tovari_mounts[TOVARI_MOUNT_MAKE_PRIVATE] || type == tovari_mounts[TOVARI_MOUNT_MAKE_SLAVE] ||
	    type == tovari_mounts[TOVARI_MOUNT_MAKE_SHARED]) {
		need_dev = 0;
	} else if (type == tovari_mounts[TOVARI_MOUNT_BIND] || type == tovari_mounts[TOVARI_MOUNT_MOVE]) {
		// Like 1, -1 has the source resolved as a path and matched; here no file-system type is
		// looked up.
		need_dev = -1;
	} else {
		fstype = get_fs_type(type);
		if (!fstype) {
			error = -ENODEV;
			goto out;
		}
		if (fstype->fs_flags & FS_REQUIRES_DEV)
			need_dev = 1;
	}
	if (need_dev) {
		// A successful kern_path holds a reference on the path; have_path records that it must be
		// put.
		if (!dev_name || kern_path(dev_name, LOOKUP_FOLLOW, &path)) {
			error = -ENOENT;
			goto out;
		}
		have_path = true;
		obj.path1 = &path;
		requested_dev_name = tovari_realpath_from_path(&path);
		if (!requested_dev_name) {
			error = -ENOENT;
			goto out;
		}
	} else {
		// The source need not be a path here, so its text is taken as it stands, with a
		// placeholder for null.
		requested_dev_name = tovari_encode(dev_name ? dev_name : "<NULL>");
		if (!requested_dev_name)
			goto out;
	}
	rdev.name = requested_dev_name;
	tovari_fill_path_info(&rdev);
	r->param_type = TOVARI_TYPE_MOUNT_ACL;
	r->param.mount.need_dev = need_dev;
	r->param.mount.dev = &rdev;
	r->param.mount.dir = &rdir;
	r->param.mount.type = &rtype;
	r->param.mount.flags = flags;
	// A result of 1 asks for another round, so the entries are checked afresh before the
	// supervisor is called again.
	do {
		tovari_check_acl(r, tovari_check_mount_acl);
		error = tovari_supervisor(r, "file mount %s %s %s 0x%lX\n", rdev.name, rdir.name, rtype.name, flags);
	} while (error == 1);
out:
	// kfree accepts null, so names not yet obtained need no test; the file-system type and path
	// do.
	kfree(requested_dev_name);
	kfree(requested_dir_name);
	if (fstype)
		put_filesystem(fstype);
	kfree(requested_type);
	if (have_path)
		path_put(&path);
	return error;
}

extern "C" int tovari_mount_permission(const char *dev_name, const struct path *path, const char *type,
				       unsigned long flags, void *)
{
	struct tovari_request_info r;
	int error;
	int idx;

	if (tovari_init_request_info(&r, nullptr, TOVARI_MAC_FILE_MOUNT) == TOVARI_CONFIG_DISABLED)
		return 0;
	// Removes the marker in the upper half of the flags before the tests below, or its bits would
	// be taken for operations: 0xC0ED1000 becomes 0x1000, a bind.
	if ((flags & TOVARI_MS_MGC_MSK) == TOVARI_MS_MGC_VAL)
		flags &= ~TOVARI_MS_MGC_MSK;
	// The first match wins: remount, bind, the propagation changes, then move. Only the chosen bit
	// is cleared; the rest stays to be matched against the entry, so 0x5000 becomes a bind with
	// flags 0x4000.
	if (flags & TOVARI_MS_REMOUNT) {
		type = tovari_mounts[TOVARI_MOUNT_REMOUNT];
		flags &= ~TOVARI_MS_REMOUNT;
	} else if (flags & TOVARI_MS_BIND) {
		type = tovari_mounts[TOVARI_MOUNT_BIND];
		flags &= ~TOVARI_MS_BIND;
	} else if (flags & TOVARI_MS_SHARED) {
		// Propagation kinds exclude each other, so a mixture is refused before any policy is
		// consulted.
		if (flags & (TOVARI_MS_PRIVATE | TOVARI_MS_SLAVE | TOVARI_MS_UNBINDABLE))
			return -EINVAL;
		type = tovari_mounts[TOVARI_MOUNT_MAKE_SHARED];
		flags &= ~TOVARI_MS_SHARED;
	} else if (flags & TOVARI_MS_PRIVATE) {
		if (flags & (TOVARI_MS_SHARED | TOVARI_MS_SLAVE | TOVARI_MS_UNBINDABLE))
			return -EINVAL;
		type = tovari_mounts[TOVARI_MOUNT_MAKE_PRIVATE];
		flags &= ~TOVARI_MS_PRIVATE;
	} else if (flags & TOVARI_MS_SLAVE) {
		if (flags & (TOVARI_MS_SHARED | TOVARI_MS_PRIVATE | TOVARI_MS_UNBINDABLE))
			return -EINVAL;
		type = tovari_mounts[TOVARI_MOUNT_MAKE_SLAVE];
		flags &= ~TOVARI_MS_SLAVE;
	} else if (flags & TOVARI_MS_UNBINDABLE) {
		if (flags & (TOVARI_MS_SHARED | TOVARI_MS_PRIVATE | TOVARI_MS_SLAVE))
			return -EINVAL;
		type = tovari_mounts[TOVARI_MOUNT_MAKE_UNBINDABLE];
		flags &= ~TOVARI_MS_UNBINDABLE;
	} else if (flags & TOVARI_MS_MOVE) {
		type = tovari_mounts[TOVARI_MOUNT_MOVE];
		flags &= ~TOVARI_MS_MOVE;
	}
	// The encoding and type lookup that follow need a string.
	if (!type)
		type = "<NULL>";
	idx = tovari_read_lock();
	error = tovari_mount_acl(&r, dev_name, path, type, flags);
	tovari_read_unlock(idx);
	return error;
}
