/* Mount mediation of the path-profile module. */
#pragma once

/* Declares the permission checks for mounting, unmounting, moving a mount, pivoting the root and
   changing a mount's type. Functions prefixed avermor_ take no label, whereas aa_pivotroot and
   aa_mount_change_type are handed the label to check. */
struct aa_label;
struct cred;
struct path;
struct vfsmount;

extern "C" {
int avermor_sb_mount(const char *dev_name, const struct path *path, const char *type, unsigned long flags,
		     void *data);
int avermor_sb_umount(struct vfsmount *mnt, int flags);
int avermor_move_mount(const struct path *from_path, const struct path *to_path);
int avermor_sb_pivotroot(const struct path *old_path, const struct path *new_path);
int aa_pivotroot(const struct cred *subj_cred, struct aa_label *label, const struct path *old_path,
		 const struct path *new_path);
int aa_mount_change_type(struct aa_label *label, const struct path *path, unsigned long flags);
}
