/* The notification instances' lines in /proc/PID/fdinfo: one per mark,
 * with a file handle of the watched inode where the file system gives
 * one. */
#include <korvu/exportfs.h>
#include <korvu/fs.h>
#include <korvu/fsnotify_backend.h>
#include <korvu/rwsem.h>
#include <korvu/seq_file.h>
#include <uapi/korvu/fcntl.h>
#include <uapi/korvu/inotify.h>

#include "fsnotify.h"
#include "inotify/inotify.h"

extern "C" {

// Walks a group's marks under its group lock and prints each one still attached to a live inode.
// The handle helper adds its fields to the line already begun, or nothing if the unmount lock is
// contended or encoding fails. The caller must therefore hold an inode reference and end the line
// itself.
void show_mark_fhandle(struct seq_file *m, struct inode *inode)
{
	union {
		struct fid fid;
		u8 pad[MAX_HANDLE_SZ];
	} f;
	int size = MAX_HANDLE_SZ >> 2;

	/* An unmount in progress may be tearing the file system down. */
	if (!down_read_trylock(&inode->i_sb->s_umount))
		return;
	int type = exportfs_encode_inode_fh(inode, &f.fid, &size, nullptr, FH_FID);
	up_read(&inode->i_sb->s_umount);
	// The encoder counts in four-byte words: a returned size of 3 means 12 bytes, printed as 24
	// hex digits.
	int bytes = size << 2;
	if (type < 0 || type == FILEID_INVALID || bytes <= 0)
		return;
	seq_printf(m, "fhandle-bytes:%x fhandle-type:%x f_handle:", bytes, type);
	for (int i = 0; i < bytes; i++)
		seq_printf(m, "%02x", f.pad[i]);
}

void inotify_show_fdinfo(struct seq_file *m, struct file *f)
{
	auto *group = (struct fsnotify_group *)f->private_data;
	struct fsnotify_mark *mark;

	fsnotify_group_lock(group);
	list_for_each_entry(mark, &group->marks_list, g_list)
	{
		// Read once, so the null and type checks and the later use see the same connector.
		struct fsnotify_mark_connector *conn = READ_ONCE(mark->connector);
		if (!conn || conn->type != FSNOTIFY_OBJ_TYPE_INODE)
			continue;
		auto *i_mark = container_of(mark, struct inotify_inode_mark, fsn_mark);
		// Null when the inode is already being freed; otherwise the reference lasts until the iput
		// below.
		struct inode *inode = igrab(fsnotify_conn_inode(conn));
		if (!inode)
			continue;
		u32 mask = mark->mask & IN_ALL_EVENTS;
		if (mark->flags & FSN_MARK_EXCL_UNLINK)
			mask |= IN_EXCL_UNLINK;
		if (mark->flags & FSN_MARK_IN_ONESHOT)
			mask |= IN_ONESHOT;
		seq_printf(m, "inotify wd:%x ino:%lx sdev:%x mask:%x ignored_mask:0 ", i_mark->wd, inode->i_ino,
			   (unsigned int)inode->i_sb->s_dev, mask);
		show_mark_fhandle(m, inode);
		seq_putc(m, '\n');
		iput(inode);
		// A full buffer means seq_file will retry with a larger one, so further lines would be
		// wasted.
		if (m->count == m->size)
			break;
	}
	fsnotify_group_unlock(group);
}

} // extern "C"
