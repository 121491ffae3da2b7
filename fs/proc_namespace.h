/* The mount tables of /proc inside the file-system core: the private
 * record of an open table and its line formatters. */
#pragma once

#include <korvu/path.h>
#include <korvu/seq_file.h>

struct mnt_namespace;
struct super_block;
struct vfsmount;

/* An open table: the reader's namespace and root (both referenced, taken
 * at open time) and the formatter of the file's lines. */
struct proc_mounts {
	struct mnt_namespace *ns;
	struct path root;
	int (*show)(struct seq_file *, struct vfsmount *);
};

extern "C" {
/* One line of "mounts", "mountinfo" or "mountstats"; SEQ_SKIP for a mount
 * outside the reader's root. */
int show_vfsmnt(struct seq_file *m, struct vfsmount *mnt);
int show_mountinfo(struct seq_file *m, struct vfsmount *mnt);
int show_vfsstat(struct seq_file *m, struct vfsmount *mnt);
void show_type(struct seq_file *m, struct super_block *sb);
int show_sb_opts(struct seq_file *m, struct super_block *sb);
void show_vfsmnt_opts(struct seq_file *m, struct vfsmount *mnt);
}
