/* The policy directory tree of the path-profile module. */
#pragma once

struct aa_loaddata;
struct aa_ns;
struct aa_profile;
struct dentry;
struct file_operations;
struct inode_operations;

/* Entries of a namespace's directory, in the namespace's dents. */
enum aafs_ns_type {
	AAFS_NS_DIR,
	AAFS_NS_PROFS,
	AAFS_NS_NS,
	AAFS_NS_RAW_DATA,
	AAFS_NS_LOAD,
	AAFS_NS_REPLACE,
	AAFS_NS_REMOVE,
	AAFS_NS_REVISION,
	AAFS_NS_COUNT,
	AAFS_NS_MAX_COUNT,
	AAFS_NS_SIZE,
	AAFS_NS_MAX_SIZE,
	AAFS_NS_OWNER,
	AAFS_NS_SIZEOF,
};

/* Entries of a profile's directory, in the profile's dents. */
enum aafs_prof_type {
	AAFS_PROF_DIR,
	AAFS_PROF_PROFS,
	AAFS_PROF_NAME,
	AAFS_PROF_MODE,
	AAFS_PROF_ATTACH,
	AAFS_PROF_HASH,
	AAFS_PROF_RAW_DATA,
	AAFS_PROF_RAW_HASH,
	AAFS_PROF_RAW_ABI,
	AAFS_PROF_SIZEOF,
};

/* Entries of a raw policy data record's directory, in its dents; the
 * directory itself is removed last. */
enum aafs_loaddata_type {
	AAFS_LOADDATA_ABI,
	AAFS_LOADDATA_REVISION,
	AAFS_LOADDATA_HASH,
	AAFS_LOADDATA_COMPRESSED_SIZE,
	AAFS_LOADDATA_DATA,
	AAFS_LOADDATA_DIR,
	AAFS_LOADDATA_NDENTS,
};

#define ns_dir(X) ((X)->dents[AAFS_NS_DIR])
#define ns_subns_dir(X) ((X)->dents[AAFS_NS_NS])
#define ns_subprofs_dir(X) ((X)->dents[AAFS_NS_PROFS])
#define prof_dir(X) ((X)->dents[AAFS_PROF_DIR])
#define prof_child_dir(X) ((X)->dents[AAFS_PROF_PROFS])

/* Mask of namespace creation and removal through the directories. */
#define AA_MAY_LOAD_POLICY_NS 0x8

extern "C" {
extern const struct file_operations aa_fs_profile_load;
extern const struct file_operations aa_fs_profile_replace;
extern const struct file_operations aa_fs_profile_remove;
extern const struct inode_operations policy_link_iops;
int __aafs_ns_mkdir(struct aa_ns *ns, struct dentry *parent, const char *name, struct dentry *dent);
void __aafs_ns_rmdir(struct aa_ns *ns);
int __aafs_profile_mkdir(struct aa_profile *profile, struct dentry *parent);
void __aafs_profile_rmdir(struct aa_profile *profile);
void __aafs_profile_migrate_dents(struct aa_profile *old, struct aa_profile *new_);
int aa_setup_aafs(void);
int __aa_fs_create_rawdata(struct aa_ns *ns, struct aa_loaddata *rawdata);
void __aa_fs_remove_rawdata(struct aa_loaddata *rawdata);
int __aa_create_rawdata_symlink_dents(struct aa_profile *profile);
void __aa_remove_rawdata_symlink_dents(struct aa_profile *profile);
}
