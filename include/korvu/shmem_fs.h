/* tmpfs: files that live in the page cache (and in swap when memory is
 * short). The super block's and each inode's private records, the mount
 * options, and the operations shared between the name side (inodes,
 * directories, links, attributes) and the data side (folios, truncation,
 * faults, file set-up). */
#pragma once

#include <korvu/fs.h>
#include <korvu/mempolicy.h>
#include <korvu/mm_fault.h>
#include <korvu/percpu_counter.h>
#include <korvu/spinlock.h>
#include <korvu/time64.h>
#include <korvu/uidgid.h>
#include <korvu/xattr.h>

struct fid;
struct fileattr;
struct kobj_attribute;
struct kobject;
struct folio;
struct fs_context;
struct fs_parameter;
struct kstat;
struct kstatfs;
struct page;
struct seq_file;
struct shrink_control;
struct vfsmount;
struct vm_area_struct;
struct vm_fault;
struct writeback_control;

#define TMPFS_MAGIC 0x01021994

/* Inode space: one budget for inodes, extra hard links and attributes. */
#define BOGO_INODE_SIZE 1024
/* Nominal size of one directory entry, for the directory's stat size. */
#define BOGO_DIRENT_SIZE 20
/* Symlink targets up to this length with their NUL live out of the
 * page cache. */
#define SHORT_SYMLINK_LEN 128
/* Internal mounts hand inode numbers out per CPU in batches of this many. */
#define SHMEM_INO_BATCH 1024

/* Huge-page modes of a mount, and the global-only ones. */
#define SHMEM_HUGE_NEVER 0
#define SHMEM_HUGE_ALWAYS 1
#define SHMEM_HUGE_WITHIN_SIZE 2
#define SHMEM_HUGE_ADVISE 3
#define SHMEM_HUGE_DENY (-1)
#define SHMEM_HUGE_FORCE (-2)

/* Attribute flags kept in fsflags. */
#define SHMEM_FL_USER_VISIBLE 0x0003dfffu
#define SHMEM_FL_USER_MODIFIABLE 0x000000f0u
#define SHMEM_FL_INHERITED 0x000000c0u
#define SHMEM_IMMUTABLE_FL 0x10u
#define SHMEM_APPEND_FL 0x20u
#define SHMEM_NODUMP_FL 0x40u
#define SHMEM_NOATIME_FL 0x80u

/* Which options a mount request gave. */
#define SHMEM_SEEN_BLOCKS 0x1
#define SHMEM_SEEN_INODES 0x2
#define SHMEM_SEEN_HUGE 0x4
#define SHMEM_SEEN_INUMS 0x8

/* Memfd seal forbidding further sealing: every inode starts with it. */
#define SHMEM_F_SEAL_SEAL 0x0001

struct shmem_inode_info {
	spinlock_t lock; /* guards alloced and swapped */
	unsigned int seals;
	unsigned long flags; /* VM_NORESERVE, VM_LOCKED */
	unsigned long alloced;
	unsigned long swapped;
	union {
		struct offset_ctx dir_offsets; /* directories */
		struct {
			struct list_head shrinklist; /* on the super block's shrinklist */
			struct list_head swaplist;   /* inodes with pages in swap */
		};
	};
	struct timespec64 i_crtime;
	struct shared_policy policy;
	struct simple_xattrs xattrs;
	pgoff_t fallocend;
	unsigned int fsflags;
	atomic_t stop_eviction;
	struct inode vfs_inode;
};

struct shmem_sb_info {
	unsigned long max_blocks;
	struct percpu_counter used_blocks;
	unsigned long max_inodes;
	unsigned long free_ispace;
	/* Guards free_ispace, next_ino, the limits, huge, full_inums,
	 * noswap and mpol. */
	raw_spinlock_t stat_lock;
	umode_t mode;
	unsigned char huge;
	kuid_t uid;
	kgid_t gid;
	bool full_inums;
	bool noswap;
	ino_t next_ino;
	ino_t __percpu *ino_batch;
	struct mempolicy *mpol;
	spinlock_t shrinklist_lock; /* guards the next two */
	struct list_head shrinklist;
	unsigned long shrinklist_len;
};

/* A mount request's private record. */
struct shmem_options {
	unsigned long long blocks;
	unsigned long long inodes;
	struct mempolicy *mpol;
	kuid_t uid;
	kgid_t gid;
	umode_t mode;
	bool full_inums;
	int huge;
	int seen;
	bool noswap;
};

/* How shmem_get_folio treats holes, pages past end of file and folios
 * not yet up to date. */
enum sgp_type {
	SGP_READ,
	SGP_NOALLOC,
	SGP_CACHE,
	SGP_WRITE,
	SGP_FALLOC,
};

static inline struct shmem_inode_info *SHMEM_I(struct inode *inode)
{
	return container_of(inode, struct shmem_inode_info, vfs_inode);
}

static inline struct shmem_sb_info *SHMEM_SB(struct super_block *sb)
{
	return (struct shmem_sb_info *)sb->s_fs_info;
}

extern "C" {
/* The internal mount behind shared anonymous memory, or its error. */
extern struct vfsmount *shm_mnt;
extern int shmem_huge;
extern unsigned long huge_shmem_orders_always;
extern unsigned long huge_shmem_orders_inherit;
extern unsigned long huge_shmem_orders_madvise;
extern unsigned long huge_shmem_orders_within_size;

extern struct file_system_type shmem_fs_type;
extern const struct fs_parameter_spec shmem_fs_parameters[];

/* Super block, options, start-up. */
int shmem_init_fs_context(struct fs_context *fc);
int shmem_parse_one(struct fs_context *fc, struct fs_parameter *param);
int shmem_parse_options(struct fs_context *fc, void *data);
int shmem_get_tree(struct fs_context *fc);
int shmem_fill_super(struct super_block *sb, struct fs_context *fc);
int shmem_reconfigure(struct fs_context *fc);
int shmem_show_options(struct seq_file *seq, struct dentry *root);
int shmem_statfs(struct dentry *dentry, struct kstatfs *buf);
void shmem_put_super(struct super_block *sb);
void shmem_init(void);
int shmem_reserve_inode(struct super_block *sb, ino_t *inop);
void shmem_free_inode(struct super_block *sb, size_t freed_ispace);
struct inode *shmem_alloc_inode(struct super_block *sb);
void shmem_destroy_inode(struct inode *inode);
void shmem_free_in_core_inode(struct inode *inode);
void shmem_init_inode(void *foo);
ssize_t shmem_enabled_show(struct kobject *kobj, struct kobj_attribute *attr, char *buf);
ssize_t shmem_enabled_store(struct kobject *kobj, struct kobj_attribute *attr, const char *buf, size_t count);
ssize_t thpsize_shmem_enabled_show(struct kobject *kobj, struct kobj_attribute *attr, char *buf);
ssize_t thpsize_shmem_enabled_store(struct kobject *kobj, struct kobj_attribute *attr, const char *buf,
				    size_t count);

/* Inodes, directories, links, attributes, file handles. */
extern const struct inode_operations shmem_inode_operations;
extern const struct inode_operations shmem_dir_inode_operations;
extern const struct inode_operations shmem_special_inode_operations;
extern const struct inode_operations shmem_short_symlink_operations;
extern const struct inode_operations shmem_symlink_inode_operations;
extern const struct xattr_handler shmem_security_xattr_handler;
extern const struct xattr_handler shmem_trusted_xattr_handler;
extern const struct xattr_handler shmem_user_xattr_handler;
extern const struct export_operations shmem_export_ops;

struct inode *__shmem_get_inode(struct mnt_idmap *idmap, struct super_block *sb, struct inode *dir, umode_t mode,
				dev_t dev, unsigned long flags);
int shmem_mknod(struct mnt_idmap *idmap, struct inode *dir, struct dentry *dentry, umode_t mode, dev_t dev);
int shmem_create(struct mnt_idmap *idmap, struct inode *dir, struct dentry *dentry, umode_t mode, bool excl);
int shmem_mkdir(struct mnt_idmap *idmap, struct inode *dir, struct dentry *dentry, umode_t mode);
int shmem_tmpfile(struct mnt_idmap *idmap, struct inode *dir, struct file *file, umode_t mode);
int shmem_link(struct dentry *old_dentry, struct inode *dir, struct dentry *dentry);
int shmem_unlink(struct inode *dir, struct dentry *dentry);
int shmem_rmdir(struct inode *dir, struct dentry *dentry);
int shmem_rename2(struct mnt_idmap *idmap, struct inode *old_dir, struct dentry *old_dentry, struct inode *new_dir,
		  struct dentry *new_dentry, unsigned int flags);
int shmem_symlink(struct mnt_idmap *idmap, struct inode *dir, struct dentry *dentry, const char *symname);
const char *shmem_get_link(struct dentry *dentry, struct inode *inode, struct delayed_call *done);
void shmem_put_link(void *arg);
int shmem_getattr(struct mnt_idmap *idmap, const struct path *path, struct kstat *stat, u32 request_mask,
		  unsigned int query_flags);
int shmem_fileattr_get(struct dentry *dentry, struct fileattr *fa);
int shmem_fileattr_set(struct mnt_idmap *idmap, struct dentry *dentry, struct fileattr *fa);
int shmem_initxattrs(struct inode *inode, const struct xattr *xattr_array, void *fs_info);
int shmem_xattr_handler_get(const struct xattr_handler *handler, struct dentry *unused, struct inode *inode,
			    const char *name, void *buffer, size_t size);
int shmem_xattr_handler_set(const struct xattr_handler *handler, struct mnt_idmap *idmap, struct dentry *unused,
			    struct inode *inode, const char *name, const void *value, size_t size, int flags);
ssize_t shmem_listxattr(struct dentry *dentry, char *buffer, size_t size);
int shmem_encode_fh(struct inode *inode, u32 *fh, int *len, struct inode *parent);
struct dentry *shmem_fh_to_dentry(struct super_block *sb, struct fid *fid, int fh_len, int fh_type);
struct dentry *shmem_get_parent(struct dentry *child);
int shmem_match(struct inode *ino, void *vfh);
struct offset_ctx *shmem_get_offset_ctx(struct inode *inode);

/* The data side: folios, accounting, truncation, file set-up, faults. */
extern const struct address_space_operations shmem_aops;
extern const struct file_operations shmem_file_operations;
int shmem_get_folio_gfp(struct inode *inode, pgoff_t index, loff_t write_end, struct folio **foliop,
			enum sgp_type sgp, gfp_t gfp, struct vm_fault *vmf, vm_fault_t *fault_type);
int shmem_get_folio(struct inode *inode, pgoff_t index, loff_t write_end, struct folio **foliop,
		    enum sgp_type sgp);
struct folio *shmem_read_folio_gfp(struct address_space *mapping, pgoff_t index, gfp_t gfp);
struct page *shmem_read_mapping_page_gfp(struct address_space *mapping, pgoff_t index, gfp_t gfp);
struct folio *shmem_get_partial_folio(struct inode *inode, pgoff_t index);
unsigned long shmem_allowable_huge_orders(struct inode *inode, struct vm_area_struct *vma, pgoff_t index,
					  loff_t write_end, bool shmem_huge_force);
bool shmem_charge(struct inode *inode, long pages);
void shmem_uncharge(struct inode *inode, long pages);
int shmem_inode_acct_blocks(struct inode *inode, long pages);
void shmem_inode_unacct_blocks(struct inode *inode, long pages);
void shmem_recalc_inode(struct inode *inode, long alloced, long swapped);
vm_fault_t shmem_fault(struct vm_fault *vmf);
long shmem_unused_huge_count(struct super_block *sb, struct shrink_control *sc);
long shmem_unused_huge_scan(struct super_block *sb, struct shrink_control *sc);
void shmem_undo_range(struct inode *inode, loff_t lstart, loff_t lend, bool unfalloc);
void shmem_truncate_range(struct inode *inode, loff_t lstart, loff_t lend);
int shmem_setattr(struct mnt_idmap *idmap, struct dentry *dentry, struct iattr *attr);
long shmem_fallocate(struct file *file, int mode, loff_t offset, loff_t len);
void shmem_evict_inode(struct inode *inode);
struct file *__shmem_file_setup(struct vfsmount *mnt, const char *name, loff_t size, unsigned long flags,
				unsigned int i_flags);
struct file *shmem_file_setup(const char *name, loff_t size, unsigned long flags);
struct file *shmem_kernel_file_setup(const char *name, loff_t size, unsigned long flags);
/* Locks a file's pages in memory against the user's locked-memory
 * allowance (lock 1), or releases that (lock 0); 0 or -ENOMEM. */
struct ucounts;
int shmem_lock(struct file *file, int lock, struct ucounts *ucounts);
/* After an unlock: the mapping's pages may be evicted again. */
void shmem_unlock_mapping(struct address_space *mapping);
struct file *shmem_file_setup_with_mnt(struct vfsmount *mnt, const char *name, loff_t size, unsigned long flags);
int shmem_zero_setup(struct vm_area_struct *vma);
int shmem_mmap(struct file *file, struct vm_area_struct *vma);
int shmem_file_open(struct inode *inode, struct file *file);
unsigned long shmem_get_unmapped_area(struct file *file, unsigned long addr, unsigned long len,
				      unsigned long pgoff, unsigned long flags);
struct mempolicy *shmem_get_policy(struct vm_area_struct *vma, unsigned long addr, pgoff_t *ilx);
int shmem_set_policy(struct vm_area_struct *vma, struct mempolicy *mpol);
bool vma_is_shmem(struct vm_area_struct *vma);
bool vma_is_anon_shmem(struct vm_area_struct *vma);
bool shmem_mapping(struct address_space *mapping);
int shmem_error_remove_folio(struct address_space *mapping, struct folio *folio);

/* Swap: reclaim's write-out, swap-in of one entry, the checks and split
 * of a file's swap entries, truncation's freeing, usage, and swapoff. */
int shmem_writepage(struct page *page, struct writeback_control *wbc);
int shmem_swapin_folio(struct inode *inode, pgoff_t index, struct folio **foliop, enum sgp_type sgp, gfp_t gfp,
		       struct vm_area_struct *vma, vm_fault_t *fault_type);
int shmem_confirm_swap(struct address_space *mapping, pgoff_t index, swp_entry_t swap);
int shmem_split_large_entry(struct inode *inode, pgoff_t index, swp_entry_t swap, gfp_t gfp);
long shmem_free_swap(struct address_space *mapping, pgoff_t index, pgoff_t max, void *radswap);
unsigned long shmem_partial_swap_usage(struct address_space *mapping, pgoff_t start, pgoff_t end);
unsigned long shmem_swap_usage(struct vm_area_struct *vma);
int shmem_unuse(unsigned int type);
}

/* The data side's own declarations follow. */
