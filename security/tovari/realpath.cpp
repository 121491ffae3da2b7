// TOVARI names files by path: the absolute path from the root of the
// task's mount namespace where there is one, else a name local to the
// file system prefixed by it; directories end in "/". The text is
// encoded as a word before any matcher sees it.
#include <korvu/dcache.h>
#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/fs.h>
#include <korvu/fs_super.h>
#include <korvu/fs_file.h>
#include <korvu/kdev_t.h>
#include <korvu/mm.h>
#include <korvu/mount.h>
#include <korvu/namei.h>
#include <korvu/path.h>
#include <korvu/sched.h>
#include <korvu/slab.h>
#include <korvu/sprintf.h>
#include <korvu/string.h>

#include "tovari.h"

/* Puts text in front of the name built at pos inside buf. */
static char *tovari_prepend(char *buf, char *pos, const char *text)
{
	const size_t len = strlen(text);

	if ((size_t)(pos - buf) < len)
		return (char *)ERR_PTR(-ENOMEM);
	pos -= len;
	memcpy(pos, text, len);
	return pos;
}

/* A directory's name, built at the end of the buffer, gets its trailing
 * slash: the name moves down one byte and the slash takes the place of
 * its last byte's old position, before the NUL. */
static char *tovari_dir_slash(char *pos, char *const buffer)
{
	const size_t len = strlen(pos);

	if (pos == buffer)
		return (char *)ERR_PTR(-ENOMEM);
	memmove(pos - 1, pos, len);
	pos--;
	pos[len] = '/';
	return pos;
}

static char *tovari_get_local_path(struct dentry *dentry, char *const buffer, const int buflen)
{
	char *pos;
	struct super_block *sb = dentry->d_sb;
	char prefix[64];

	if (buflen < 256)
		return (char *)ERR_PTR(-ENOMEM);
	pos = dentry_path_raw(dentry, buffer, buflen - 1);
	if (IS_ERR(pos))
		return pos;
	if (*pos == '/' && pos[1] && d_is_dir(dentry))
		pos = tovari_dir_slash(pos, buffer);
	if (IS_ERR(pos))
		return pos;
	if (!MAJOR(sb->s_dev) || !sb->s_root->d_inode->i_op->rename) {
		snprintf(prefix, sizeof(prefix), "%s:", sb->s_type->name);
		return tovari_prepend(buffer, pos, prefix);
	}
	snprintf(prefix, sizeof(prefix), "dev(%u,%u):", MAJOR(sb->s_dev), MINOR(sb->s_dev));
	return tovari_prepend(buffer, pos, prefix);
}

extern "C" {

char *tovari_realpath_from_path(const struct path *path)
{
	char *buf = nullptr;
	char *name = nullptr;
	unsigned int buf_len = 4096 / 2;
	struct dentry *dentry = path->dentry;
	struct super_block *sb = dentry->d_sb;

	while (true) {
		char *pos;
		struct inode *inode;

		buf_len <<= 1;
		kfree(buf);
		buf = (char *)kmalloc(buf_len, GFP_NOFS);
		if (!buf)
			break;
		buf[buf_len - 1] = '\0';
		if (dentry->d_op && dentry->d_op->d_dname) {
			pos = dentry->d_op->d_dname(dentry, buf, (int)buf_len - 1);
			goto encode;
		}
		inode = sb->s_root->d_inode;
		if (!inode->i_op->rename && !(sb->s_type->fs_flags & FS_REQUIRES_DEV)) {
			pos = tovari_get_local_path(dentry, buf, (int)buf_len - 1);
		} else {
			pos = (char *)ERR_PTR(-ENOMEM);
			if (buf_len >= 256) {
				pos = d_absolute_path(path, buf, (int)buf_len - 1);
				if (!IS_ERR(pos) && *pos == '/' && pos[1] && d_is_dir(dentry))
					pos = tovari_dir_slash(pos, buf);
			}
			if (pos == ERR_PTR(-EINVAL))
				pos = tovari_get_local_path(path->dentry, buf, (int)buf_len - 1);
		}
encode:
		if (IS_ERR(pos))
			continue;
		name = tovari_encode(pos);
		break;
	}
	kfree(buf);
	if (!name)
		tovari_warn_oom(__func__);
	return name;
}

char *tovari_realpath_nofollow(const char *pathname)
{
	struct path path;

	if (pathname && kern_path(pathname, 0, &path) == 0) {
		char *buf = tovari_realpath_from_path(&path);

		path_put(&path);
		return buf;
	}
	return nullptr;
}

} // extern "C"

extern "C" char *tovari_get_exe(void)
{
	struct file *exe_file;
	char *cp;

	if (!current->mm)
		return nullptr;
	exe_file = get_mm_exe_file(current->mm);
	if (!exe_file)
		return nullptr;
	cp = tovari_realpath_from_path(&exe_file->f_path);
	fput(exe_file);
	return cp;
}
