/* The module's context mount options (mntopts.cpp). */
#pragma once

#include <korvu/types.h>

struct fs_context;
struct fs_parameter;
struct fs_parameter_spec;
struct path;
struct seq_file;
struct super_block;

extern "C" {
extern const struct fs_parameter_spec sekorvu_fs_parameters[];

/* Records one option (a token of sekorvu_fs_parameters) with its value in
 * *mnt_opts, allocating it first. */
int sekorvu_add_opt(int token, const char *s, void **mnt_opts);
void sekorvu_free_mnt_opts(void *mnt_opts);
int sekorvu_fs_context_parse_param(struct fs_context *fc, struct fs_parameter *param);
int sekorvu_fs_context_dup(struct fs_context *fc, struct fs_context *src_fc);
int sekorvu_fs_context_submount(struct fs_context *fc, struct super_block *reference);
/* Takes the module's options out of a comma-separated option string. */
int sekorvu_sb_eat_hvk_opts(char *options, void **mnt_opts);
int sekorvu_cmp_sb_context(const struct super_block *oldsb, const struct super_block *newsb);
int sekorvu_sb_clone_mnt_opts(const struct super_block *oldsb, struct super_block *newsb, unsigned long kern_flags,
			      unsigned long *set_kern_flags);
int sekorvu_sb_mnt_opts_compat(struct super_block *sb, void *mnt_opts);
int sekorvu_sb_remount(struct super_block *sb, void *mnt_opts);
/* "=" and the SID's context, quoted when it holds a comma. */
int show_sid(struct seq_file *m, u32 sid);
int sekorvu_sb_show_options(struct seq_file *m, struct super_block *sb);
int sekorvu_mount(const char *dev_name, const struct path *path, const char *type, unsigned long flags, void *data);
int sekorvu_move_mount(const struct path *from_path, const struct path *to_path);
}
