// A mount of the /proc entry tree for in-kernel tests.
#include <korvu/dcache.h>
#include <korvu/err.h>
#include <korvu/fs.h>
#include <korvu/fs_context.h>
#include <korvu/fs_file.h>
#include <korvu/fs_super.h>
#include <korvu/mount.h>
#include <korvu/path.h>
#include <korvu/string.h>

#include "../internal.h"
#include "proc_fixture.h"

namespace proc_fixture {

// Wraps a kernel-internal proc mount so that tests can open paths relative to its root and get
// file contents or directory names as NUL-terminated strings. A caller mounts first, passes the
// mount to the open helper, and hands the resulting file to the read or list helper. Closing files
// and dropping the mount are left to the caller.
struct vfsmount *mount(void) { return kern_mount(&proc_fs_type); }

struct file *open(struct vfsmount *mnt, const char *path, int flags)
{
	struct path root = {.mnt = mnt, .dentry = mnt->mnt_root};

	return file_open_root(&root, path, flags, 0);
}

ssize_t read_all(struct file *f, char *buf, size_t size)
{
	loff_t pos = 0;
	ssize_t n = kernel_read(f, buf, size - 1, &pos);

	buf[n > 0 ? n : 0] = '\0';
	return n;
}

struct lister {
	struct dir_context ctx;
	char *out;
	size_t size, used;
};

static bool list_one(struct dir_context *ctx, const char *name, int len, loff_t pos, u64 ino, unsigned type)
{
	struct lister *l = container_of(ctx, struct lister, ctx);

	// The 2 covers a separating space and the final NUL: adding "ab" after "z" needs 1 + 2 + 2 = 5
	// bytes. Returning false ends the listing, leaving the names so far terminated.
	if (l->used + (size_t)len + 2 > l->size)
		return false;
	if (l->used)
		l->out[l->used++] = ' ';
	memcpy(l->out + l->used, name, (size_t)len);
	l->used += (size_t)len;
	l->out[l->used] = '\0';
	return true;
}

int list(struct file *dir, char *out, size_t size)
{
	struct lister l = {.ctx = {.actor = list_one, .pos = 0}, .out = out, .size = size, .used = 0};

	out[0] = '\0';
	return iterate_dir(dir, &l.ctx);
}

} // namespace proc_fixture
