/* Inodes, page-cache mappings and the file-system umbrella.
 *
 * An inode is the in-memory object of a file. The inode cache finds it by
 * (super block, key), creates it exactly once (I_NEW until its file system
 * has filled it), counts its users in i_count, keeps it on its super
 * block's LRU once unused and evicts it when the last user of an unlinked
 * file goes or memory runs short.
 *
 * Lock order: inode_hash_lock or s_inode_list_lock, then i_lock, then the
 * LRU list lock. i_lock protects i_state and the alias list i_dentry. */
#pragma once

#include <korvu/atomic.h>
#include <korvu/blk_types.h>
#include <korvu/dcache.h>
#include <korvu/errseq.h>
#include <korvu/list.h>
#include <korvu/mnt_idmapping.h>
#include <korvu/path.h>
#include <korvu/rbtree.h>
#include <korvu/rcupdate.h>
#include <korvu/rwsem.h>
#include <korvu/spinlock.h>
#include <korvu/stringhash.h>
#include <korvu/time64.h>
#include <korvu/types.h>
#include <korvu/uidgid.h>
#include <korvu/xarray.h>
#include <trace/events/migrate.h>

struct cred;
struct file;
struct fsnotify_mark_connector;
struct super_block;
struct address_space;
struct iattr;
struct kstat;
struct posix_acl;
struct fiemap_extent_info;
struct fileattr;
struct delayed_call;
struct bdi_writeback;
struct file_lock_context;
struct pipe_inode_info;
struct cdev;
struct folio;
struct writeback_control;
struct kiocb;
struct offset_ctx;
struct shrink_control;
struct wait_bit_queue_entry;
struct wait_queue_head;
struct page;
struct readahead_control;
struct iov_iter;
struct swap_info_struct;


/* What a file system does for its page cache. Every slot is optional
 * unless its caller says otherwise. */
struct address_space_operations {
	int (*writepage)(struct page *page, struct writeback_control *wbc);
	/* Starts reading a locked folio; unlocks it when the read ends. */
	int (*read_folio)(struct file *, struct folio *);
	int (*writepages)(struct address_space *, struct writeback_control *);
	bool (*dirty_folio)(struct address_space *, struct folio *);
	/* Reads a batch of locked new folios. */
	void (*readahead)(struct readahead_control *);
	/* Returns the folio locked and referenced in *foliop. */
	int (*write_begin)(struct file *, struct address_space *mapping, loff_t pos, unsigned len,
			   struct folio **foliop, void **fsdata);
	/* Unlocks and drops the folio; returns the bytes accepted. */
	int (*write_end)(struct file *, struct address_space *mapping, loff_t pos, unsigned len,
			 unsigned copied, struct folio *folio, void *fsdata);
	sector_t (*bmap)(struct address_space *, sector_t);
	void (*invalidate_folio)(struct folio *, size_t offset, size_t len);
	bool (*release_folio)(struct folio *, gfp_t);
	/* Told after the folio left the cache, before its references go. */
	void (*free_folio)(struct folio *folio);
	ssize_t (*direct_IO)(struct kiocb *, struct iov_iter *iter);
	int (*migrate_folio)(struct address_space *, struct folio *dst, struct folio *src,
			     enum migrate_mode);
	int (*launder_folio)(struct folio *);
	bool (*is_partially_uptodate)(struct folio *, size_t from, size_t count);
	void (*is_dirty_writeback)(struct folio *, bool *dirty, bool *writeback);
	int (*error_remove_folio)(struct address_space *, struct folio *);
	int (*swap_activate)(struct swap_info_struct *sis, struct file *file, sector_t *span);
	void (*swap_deactivate)(struct file *file);
	int (*swap_rw)(struct kiocb *iocb, struct iov_iter *iter);
};

/* The page cache of one file. */
struct address_space {
	struct inode *host;
	struct xarray i_pages;
	struct rw_semaphore invalidate_lock;
	gfp_t gfp_mask;
	atomic_t i_mmap_writable;
	struct rb_root_cached i_mmap;
	unsigned long nrpages;
	unsigned long writeback_index;
	const struct address_space_operations *a_ops;
	unsigned long flags;
	errseq_t wb_err;
	spinlock_t i_private_lock;
	struct list_head i_private_list;
	struct rw_semaphore i_mmap_rwsem;
	void *i_private_data;
};

/* Bits of address_space.flags; the folio-order limits sit above them. */
enum mapping_flags {
	AS_EIO = 0,		 /* a write-back I/O error happened */
	AS_ENOSPC = 1,		 /* a write-back ran out of space */
	AS_MM_ALL_LOCKS = 2,
	AS_UNEVICTABLE = 3,	 /* its folios are never reclaimed */
	AS_EXITING = 4,		 /* the final truncation of an evicted inode runs */
	AS_NO_WRITEBACK_TAGS = 5,
	AS_RELEASE_ALWAYS = 6,	 /* release every folio, private data or not */
	AS_STABLE_WRITES = 7,	 /* writers wait for write-back to end */
	AS_INACCESSIBLE = 8,	 /* the kernel must not touch folio contents */
	AS_FOLIO_ORDER_BITS = 5,
	AS_FOLIO_ORDER_MIN = 16, /* smallest folio order accepted */
	AS_FOLIO_ORDER_MAX = AS_FOLIO_ORDER_MIN + AS_FOLIO_ORDER_BITS, /* largest; 0: single pages */
};

struct inode_operations {
	struct dentry *(*lookup)(struct inode *, struct dentry *, unsigned int);
	const char *(*get_link)(struct dentry *, struct inode *, struct delayed_call *);
	int (*permission)(struct mnt_idmap *, struct inode *, int);
	struct posix_acl *(*get_inode_acl)(struct inode *, int, bool);
	int (*readlink)(struct dentry *, char *, int);
	int (*create)(struct mnt_idmap *, struct inode *, struct dentry *, umode_t, bool);
	int (*link)(struct dentry *, struct inode *, struct dentry *);
	int (*unlink)(struct inode *, struct dentry *);
	int (*symlink)(struct mnt_idmap *, struct inode *, struct dentry *, const char *);
	int (*mkdir)(struct mnt_idmap *, struct inode *, struct dentry *, umode_t);
	int (*rmdir)(struct inode *, struct dentry *);
	int (*mknod)(struct mnt_idmap *, struct inode *, struct dentry *, umode_t, dev_t);
	int (*rename)(struct mnt_idmap *, struct inode *, struct dentry *, struct inode *,
		      struct dentry *, unsigned int);
	int (*setattr)(struct mnt_idmap *, struct dentry *, struct iattr *);
	int (*getattr)(struct mnt_idmap *, const struct path *, struct kstat *, u32, unsigned int);
	ssize_t (*listxattr)(struct dentry *, char *, size_t);
	int (*fiemap)(struct inode *, struct fiemap_extent_info *, u64 start, u64 len);
	int (*update_time)(struct inode *, int);
	int (*atomic_open)(struct inode *, struct dentry *, struct file *, unsigned open_flag,
			   umode_t create_mode);
	int (*tmpfile)(struct mnt_idmap *, struct inode *, struct file *, umode_t);
	struct posix_acl *(*get_acl)(struct mnt_idmap *, struct dentry *, int);
	int (*set_acl)(struct mnt_idmap *, struct dentry *, struct posix_acl *, int);
	int (*fileattr_set)(struct mnt_idmap *, struct dentry *, struct fileattr *);
	int (*fileattr_get)(struct dentry *, struct fileattr *);
	struct offset_ctx *(*get_offset_ctx)(struct inode *);
};

struct file_operations;

struct inode {
	umode_t i_mode;
	unsigned short i_opflags;
	kuid_t i_uid;
	kgid_t i_gid;
	unsigned int i_flags;
	/* Cached ACLs; ACL_NOT_CACHED until someone has looked. */
	struct posix_acl *i_acl;
	struct posix_acl *i_default_acl;
	const struct inode_operations *i_op;
	struct super_block *i_sb;
	struct address_space *i_mapping;
	void *i_security;
	unsigned long i_ino;
	unsigned int i_nlink;
	dev_t i_rdev;
	loff_t i_size;
	time64_t i_atime_sec;
	time64_t i_mtime_sec;
	time64_t i_ctime_sec;
	u32 i_atime_nsec;
	u32 i_mtime_nsec;
	u32 i_ctime_nsec;
	u32 i_generation;
	/* Protects i_state, i_dentry, i_blocks/i_bytes. */
	spinlock_t i_lock;
	unsigned short i_bytes;
	u8 i_blkbits;
	u8 i_write_hint;
	blkcnt_t i_blocks;
	u32 i_state;
	struct rw_semaphore i_rwsem;
	unsigned long dirtied_when;
	unsigned long dirtied_time_when;
	/* Bucket link; a null pprev means unhashed. */
	struct hlist_node i_hash;
	struct list_head i_io_list;
	struct bdi_writeback *i_wb;
	int i_wb_frn_winner;
	u16 i_wb_frn_avg_time;
	u16 i_wb_frn_history;
	struct list_head i_lru;
	struct list_head i_sb_list;
	struct list_head i_wb_list;
	union {
		struct hlist_head i_dentry;
		struct rcu_head i_rcu;
	};
	atomic64_t i_version;
	atomic64_t i_sequence;
	atomic_t i_count;
	atomic_t i_dio_count;
	atomic_t i_writecount;
	atomic_t i_readcount;
	union {
		const struct file_operations *i_fop;
		void (*free_inode)(struct inode *);
	};
	struct file_lock_context *i_flctx;
	struct address_space i_data;
	struct list_head i_devices;
	union {
		struct pipe_inode_info *i_pipe;
		struct cdev *i_cdev;
		char *i_link;
		unsigned int i_dir_seq;
	};
	u32 i_fsnotify_mask;
	struct fsnotify_mark_connector *i_fsnotify_marks;
	void *i_private;
};

/* The file size. A 64-bit load or store is atomic here; writers
 * serialise on i_rwsem, readers may see either size during a change. */
static inline loff_t i_size_read(const struct inode *inode) { return READ_ONCE(inode->i_size); }
static inline void i_size_write(struct inode *inode, loff_t i_size) { WRITE_ONCE(inode->i_size, i_size); }
static inline unsigned int i_blocksize(const struct inode *inode) { return 1U << inode->i_blkbits; }

/* i_state */
#define I_NEW 0x1u
#define I_SYNC 0x2u
#define I_LRU_ISOLATING 0x4u
#define I_DIRTY_SYNC 0x8u
#define I_DIRTY_DATASYNC 0x10u
#define I_DIRTY_PAGES 0x20u
#define I_WILL_FREE 0x40u
#define I_FREEING 0x80u
#define I_CLEAR 0x100u
#define I_REFERENCED 0x200u
#define I_LINKABLE 0x400u
#define I_DIRTY_TIME 0x800u
#define I_WB_SWITCH 0x1000u
#define I_OVL_INUSE 0x2000u
#define I_CREATING 0x4000u
#define I_DONTCACHE 0x8000u
#define I_SYNC_QUEUED 0x10000u
#define I_PINNING_NETFS_WB 0x20000u
#define I_DIRTY_INODE (I_DIRTY_SYNC | I_DIRTY_DATASYNC)
#define I_DIRTY (I_DIRTY_INODE | I_DIRTY_PAGES)
#define I_DIRTY_ALL (I_DIRTY | I_DIRTY_TIME)

/* Bit numbers of i_state that sleepers wait on. */
#define __I_NEW 0
#define __I_LRU_ISOLATING 2

/* i_flags */
#define S_SYNC 0x1u
#define S_NOATIME 0x2u
#define S_APPEND 0x4u
#define S_IMMUTABLE 0x8u
#define S_DEAD 0x10u
#define S_NOQUOTA 0x20u
#define S_DIRSYNC 0x40u
#define S_NOCMTIME 0x80u
#define S_SWAPFILE 0x100u
#define S_PRIVATE 0x200u
#define S_IMA 0x400u
#define S_AUTOMOUNT 0x800u
#define S_NOSEC 0x1000u
#define S_DAX 0x2000u
#define S_ENCRYPTED 0x4000u
#define S_CASEFOLD 0x8000u
#define S_VERITY 0x10000u
#define S_KERNEL_FILE 0x20000u

/* i_opflags: facts about the operations, cached on first look. */
#define IOP_FASTPERM 0x1u
#define IOP_LOOKUP 0x2u
#define IOP_NOFOLLOW 0x4u
#define IOP_XATTR 0x8u
#define IOP_DEFAULT_READLINK 0x10u

/* A cached ACL pointer with bit 0 set is a marker, not an ACL. */
#define ACL_NOT_CACHED ((struct posix_acl *)(~0UL))

/* File types and permission bits in i_mode; the same values as the C
 * library's, which host test programs may have defined already. */
#ifndef S_IFMT
#define S_IFMT 00170000
#define S_IFSOCK 0140000
#define S_IFLNK 0120000
#define S_IFREG 0100000
#define S_IFBLK 0060000
#define S_IFDIR 0040000
#define S_IFCHR 0020000
#define S_IFIFO 0010000
#define S_ISUID 0004000
#define S_ISGID 0002000
#define S_ISVTX 0001000
#define S_IRWXU 00700
#define S_IRUSR 00400
#define S_IWUSR 00200
#define S_IXUSR 00100
#define S_IRWXG 00070
#define S_IRGRP 00040
#define S_IWGRP 00020
#define S_IXGRP 00010
#define S_IRWXO 00007
#define S_IROTH 00004
#define S_IWOTH 00002
#define S_IXOTH 00001
#endif
#ifndef S_ISLNK
#define S_ISLNK(m) (((m) & S_IFMT) == S_IFLNK)
#define S_ISREG(m) (((m) & S_IFMT) == S_IFREG)
#define S_ISDIR(m) (((m) & S_IFMT) == S_IFDIR)
#define S_ISCHR(m) (((m) & S_IFMT) == S_IFCHR)
#define S_ISBLK(m) (((m) & S_IFMT) == S_IFBLK)
#define S_ISFIFO(m) (((m) & S_IFMT) == S_IFIFO)
#define S_ISSOCK(m) (((m) & S_IFMT) == S_IFSOCK)
#endif

/* Time-update flags. */
enum file_time_flags {
	S_ATIME = 1,
	S_MTIME = 2,
	S_CTIME = 4,
	S_VERSION = 8,
};

/* A path name copied into the kernel. */
struct filename {
	const char *name;
	const char *uptr;
	atomic_t refcnt;
	struct audit_names *aname;
	const char iname[];
};

#define PATH_MAX 4096
#define EMBEDDED_NAME_MAX (PATH_MAX - offsetof(struct filename, iname))

/* The "inode-nr"/"inode-state" record. */
struct inodes_stat_t {
	long nr_inodes;
	long nr_unused;
	long dummy[5];
};

extern struct hlist_head *inode_hashtable;
extern unsigned int i_hash_shift;
extern unsigned int i_hash_mask;
extern spinlock_t inode_hash_lock;
extern unsigned long ihash_entries;
extern struct kmem_cache *inode_cachep;
extern struct kmem_cache *names_cachep;
/* Creates names_cachep; start-up calls it once, before the first lookup. */
void names_cache_init(void);
extern const struct inode_operations empty_iops;
extern const struct address_space_operations empty_aops;

extern "C" {
/* Path names. */
struct filename *getname(const char __user *filename);
struct filename *getname_flags(const char __user *filename, int flags);
struct filename *getname_uflags(const char __user *filename, int uflags);
struct filename *getname_kernel(const char *filename);
void putname(struct filename *name);
/* Frees a name whatever its count; for names never handed out. */
void putname_free(struct filename *name);

/* Allocation, hashing and teardown. */
struct inode *alloc_inode(struct super_block *sb);
int inode_init_always_gfp(struct super_block *sb, struct inode *inode, gfp_t gfp);
void inode_init_once(struct inode *inode);
void address_space_init_once(struct address_space *mapping);
void destroy_inode(struct inode *inode);
void __destroy_inode(struct inode *inode);
void free_inode_nonrcu(struct inode *inode);
void evict(struct inode *inode);
void evict_inodes(struct super_block *sb);
void invalidate_inodes(struct super_block *sb);
void clear_inode(struct inode *inode);
void discard_new_inode(struct inode *inode);
void __insert_inode_hash(struct inode *inode, unsigned long hashval);
void __remove_inode_hash(struct inode *inode);
void __wait_on_freeing_inode(struct inode *inode, bool is_inode_hash_locked);

/* The inode cache. */
struct inode *iget_locked(struct super_block *sb, unsigned long ino);
struct inode *iget5_locked(struct super_block *sb, unsigned long hashval,
			   int (*test)(struct inode *, void *), int (*set)(struct inode *, void *), void *data);
struct inode *iget5_locked_rcu(struct super_block *sb, unsigned long hashval,
			       int (*test)(struct inode *, void *), int (*set)(struct inode *, void *),
			       void *data);
struct inode *inode_insert5(struct inode *inode, unsigned long hashval, int (*test)(struct inode *, void *),
			    int (*set)(struct inode *, void *), void *data);
int insert_inode_locked(struct inode *inode);
int insert_inode_locked4(struct inode *inode, unsigned long hashval, int (*test)(struct inode *, void *),
			 void *data);
void unlock_new_inode(struct inode *inode);
/* A directory's inode lock takes its type's directory class (the test
 * builds' lock checker; nothing elsewhere): called once the mode is known,
 * as the inode is unlocked as new or bound to a dentry. */
void inode_set_dir_lock_class(struct inode *inode);
struct inode *ilookup(struct super_block *sb, unsigned long ino);
struct inode *ilookup5(struct super_block *sb, unsigned long hashval, int (*test)(struct inode *, void *),
		       void *data);
struct inode *ilookup5_nowait(struct super_block *sb, unsigned long hashval,
			      int (*test)(struct inode *, void *), void *data);
struct inode *find_inode_nowait(struct super_block *sb, unsigned long hashval,
				int (*match)(struct inode *, unsigned long, void *), void *data);
struct inode *find_inode_rcu(struct super_block *sb, unsigned long hashval,
			     int (*test)(struct inode *, void *), void *data);
struct inode *find_inode_by_ino_rcu(struct super_block *sb, unsigned long ino);
struct inode *new_inode(struct super_block *sb);
struct inode *new_inode_pseudo(struct super_block *sb);
void inode_sb_list_add(struct inode *inode);
struct inode *igrab(struct inode *inode);
void ihold(struct inode *inode);
void iput(struct inode *inode);
int generic_delete_inode(struct inode *inode);
void inode_add_lru(struct inode *inode);
long prune_icache_sb(struct super_block *sb, struct shrink_control *sc);
unsigned int get_next_ino(void);
ino_t iunique(struct super_block *sb, ino_t max_reserved);
long get_nr_inodes(void);
long get_nr_dirty_inodes(void);
/* The "inode-nr" and "inode-state" sysctls under "fs". */
extern const struct ctl_table inodes_sysctls[];
int proc_nr_inodes(const struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos);
struct wait_queue_head *inode_bit_waitqueue(struct wait_bit_queue_entry *wqe, struct inode *inode, u32 bit);
bool inode_dio_finished(const struct inode *inode);
void inode_dio_wait(struct inode *inode);
void inode_dio_wait_interruptible(struct inode *inode);
void lock_two_nondirectories(struct inode *a, struct inode *b);
void unlock_two_nondirectories(struct inode *a, struct inode *b);
void init_special_inode(struct inode *inode, umode_t mode, dev_t rdev);
int no_open(struct inode *inode, struct file *file);
void inode_nohighmem(struct inode *inode);
void inode_set_flags(struct inode *inode, unsigned int flags, unsigned int mask);
int bmap(struct inode *inode, sector_t *block);
void dump_mapping(const struct address_space *mapping);
void inode_init_early(void);
void inode_init(void);

/* Time stamps, ownership and link counts. */
struct timespec64 timestamp_truncate(struct timespec64 t, struct inode *inode);
struct timespec64 current_time(struct inode *inode);
struct timespec64 inode_set_ctime_current(struct inode *inode);
int inode_needs_update_time(struct inode *inode);
int inode_update_timestamps(struct inode *inode, int flags);
int generic_update_time(struct inode *inode, int flags);
int inode_update_time(struct inode *inode, int flags);
bool atime_needs_update(const struct path *path, struct inode *inode);
void touch_atime(const struct path *path);
int file_update_time(struct file *file);
int file_modified(struct file *file);
int kiocb_modified(struct kiocb *iocb);
int file_remove_privs(struct file *file);
int file_remove_privs_flags(struct file *file, unsigned int flags);
int dentry_needs_remove_privs(struct mnt_idmap *idmap, struct dentry *dentry);
int inode_needs_sync(struct inode *inode);
umode_t mode_strip_sgid(struct mnt_idmap *idmap, const struct inode *dir, umode_t mode);
void inode_init_owner(struct mnt_idmap *idmap, struct inode *inode, const struct inode *dir, umode_t mode);
bool in_group_or_capable(struct mnt_idmap *idmap, const struct inode *inode, vfsgid_t vfsgid);
bool inode_owner_or_capable(struct mnt_idmap *idmap, const struct inode *inode);
void set_nlink(struct inode *inode, unsigned int nlink);
void inc_nlink(struct inode *inode);
void drop_nlink(struct inode *inode);
void clear_nlink(struct inode *inode);
void __inode_add_bytes(struct inode *inode, loff_t bytes);
void inode_add_bytes(struct inode *inode, loff_t bytes);
void __inode_sub_bytes(struct inode *inode, loff_t bytes);
void inode_sub_bytes(struct inode *inode, loff_t bytes);
/* Caller holds i_lock. */
loff_t __inode_get_bytes(struct inode *inode);
loff_t inode_get_bytes(struct inode *inode);
void inode_set_bytes(struct inode *inode, loff_t bytes);

/* Stacked file systems. */
void fsstack_copy_attr_all(struct inode *dest, const struct inode *src);
void fsstack_copy_inode_size(struct inode *dst, struct inode *src);
}

static inline struct timespec64 inode_get_atime(const struct inode *inode)
{
	return {inode->i_atime_sec, (long)inode->i_atime_nsec};
}
static inline struct timespec64 inode_get_mtime(const struct inode *inode)
{
	return {inode->i_mtime_sec, (long)inode->i_mtime_nsec};
}
static inline struct timespec64 inode_get_ctime(const struct inode *inode)
{
	return {inode->i_ctime_sec, (long)inode->i_ctime_nsec};
}
static inline struct timespec64 inode_set_atime_to_ts(struct inode *inode, struct timespec64 ts)
{
	inode->i_atime_sec = ts.tv_sec;
	inode->i_atime_nsec = (u32)ts.tv_nsec;
	return ts;
}
static inline struct timespec64 inode_set_mtime_to_ts(struct inode *inode, struct timespec64 ts)
{
	inode->i_mtime_sec = ts.tv_sec;
	inode->i_mtime_nsec = (u32)ts.tv_nsec;
	return ts;
}
static inline struct timespec64 inode_set_ctime_to_ts(struct inode *inode, struct timespec64 ts)
{
	inode->i_ctime_sec = ts.tv_sec;
	inode->i_ctime_nsec = (u32)ts.tv_nsec;
	return ts;
}

static inline bool inode_unhashed(const struct inode *inode) { return hlist_unhashed(&inode->i_hash); }
static inline void insert_inode_hash(struct inode *inode) { __insert_inode_hash(inode, inode->i_ino); }
/* A fake hash entry points back at itself: the inode looks hashed to the
 * final iput but sits in no bucket, and nothing ever removes it. */
static inline bool inode_hash_is_fake(const struct inode *inode) { return inode->i_hash.pprev == &inode->i_hash.next; }
static inline void inode_fake_hash(struct inode *inode) { inode->i_hash.pprev = &inode->i_hash.next; }
static inline void remove_inode_hash(struct inode *inode)
{
	if (!inode_unhashed(inode) && !inode_hash_is_fake(inode))
		__remove_inode_hash(inode);
}

/* i_rwsem's subclasses, for inodes locked inside others of their kind:
 * the parent of a name-space operation (PARENT), the second parent of a
 * rename (PARENT2), the second of two non-directories (NONDIR2). Plain
 * inode_lock() is NORMAL: a child, or an inode on its own. */
enum inode_i_mutex_lock_class {
	I_MUTEX_NORMAL,
	I_MUTEX_PARENT,
	I_MUTEX_PARENT2,
	I_MUTEX_CHILD,
	I_MUTEX_XATTR,
	I_MUTEX_NONDIR2,
};

static inline void inode_lock(struct inode *inode) { down_write(&inode->i_rwsem); }
static inline void inode_lock_nested(struct inode *inode, unsigned int subclass)
{
	down_write_nested(&inode->i_rwsem, subclass);
}
static inline void inode_unlock(struct inode *inode) { up_write(&inode->i_rwsem); }
static inline void inode_lock_shared(struct inode *inode) { down_read(&inode->i_rwsem); }
static inline void inode_unlock_shared(struct inode *inode) { up_read(&inode->i_rwsem); }
static inline int inode_trylock(struct inode *inode) { return down_write_trylock(&inode->i_rwsem); }
static inline int inode_trylock_shared(struct inode *inode) { return down_read_trylock(&inode->i_rwsem); }

static inline bool IS_DEADDIR(const struct inode *inode) { return inode->i_flags & S_DEAD; }
static inline bool IS_NOATIME(const struct inode *inode) { return inode->i_flags & S_NOATIME; }
static inline bool IS_APPEND(const struct inode *inode) { return inode->i_flags & S_APPEND; }
static inline bool IS_IMMUTABLE(const struct inode *inode) { return inode->i_flags & S_IMMUTABLE; }
static inline bool IS_AUTOMOUNT(const struct inode *inode) { return inode->i_flags & S_AUTOMOUNT; }
static inline bool IS_SWAPFILE(const struct inode *inode) { return inode->i_flags & S_SWAPFILE; }
static inline bool IS_PRIVATE(const struct inode *inode) { return inode->i_flags & S_PRIVATE; }
static inline bool IS_NOSEC(const struct inode *inode) { return inode->i_flags & S_NOSEC; }
static inline bool IS_NOCMTIME(const struct inode *inode) { return inode->i_flags & S_NOCMTIME; }

/* Super blocks and open files. */
#include <korvu/fs_super.h>
#include <korvu/errno.h>
#include <korvu/fs_file.h>
#include <korvu/attr.h>

/* Write denial on a program file while it runs. A file that may raise
 * pre-content notification events (neither suppression bit set) takes
 * none, and counts as denied; otherwise no writer may hold the inode
 * (-ETXTBSY) and the writer count goes below 0 until the matching allow. */
static inline bool exe_file_write_denied(const struct file *file)
{
	return file->f_mode & (FM_NONOTIFY | FM_NONOTIFY_PERM);
}
static inline int exe_file_deny_write_access(struct file *file)
{
	atomic_t *writers = &file_inode(file)->i_writecount;
	int old = atomic_read(writers);

	if (!exe_file_write_denied(file))
		return 0;
	do {
		if (old > 0)
			return -ETXTBSY;
	} while (!atomic_try_cmpxchg(writers, &old, old - 1));
	return 0;
}
static inline void exe_file_allow_write_access(struct file *file)
{
	if (exe_file_write_denied(file))
		atomic_inc(&file_inode(file)->i_writecount);
}

struct ctl_table;

extern "C" {
/* Copies up to count bytes of from[*ppos .. available) to to and advances
 * *ppos; 0 at or past the end, -EINVAL for a negative position. */
ssize_t memory_read_from_buffer(void *to, size_t count, loff_t *ppos, const void *from, size_t available);
/* The text of a path, built backwards at the end of buf; a pointer to its
 * start, or ERR_PTR(-ENAMETOOLONG). */
char *d_path(const struct path *path, char *buf, int buflen);
char *file_path(struct file *file, char *buf, int buflen);
}

/* The user namespace the inode's ids are stored in. */
static inline struct user_namespace *i_user_ns(const struct inode *inode) { return inode->i_sb->s_user_ns; }

/* Writes (or, for a directory, name changes) that must reach the disk
 * before they return. */
static inline bool IS_SYNC(const struct inode *inode)
{
	return (inode->i_sb->s_flags & SB_SYNCHRONOUS) || (inode->i_flags & S_SYNC);
}
static inline bool IS_DIRSYNC(const struct inode *inode)
{
	return (inode->i_sb->s_flags & (SB_SYNCHRONOUS | SB_DIRSYNC)) || (inode->i_flags & (S_SYNC | S_DIRSYNC));
}

/* The inode's owner and group as seen through a mount. */
static inline vfsuid_t i_uid_into_vfsuid(struct mnt_idmap *idmap, const struct inode *inode)
{
	return make_vfsuid(idmap, i_user_ns(inode), inode->i_uid);
}
static inline vfsgid_t i_gid_into_vfsgid(struct mnt_idmap *idmap, const struct inode *inode)
{
	return make_vfsgid(idmap, i_user_ns(inode), inode->i_gid);
}

/* Generic fsync, block-count check and the inode change counter. */
struct iov_iter;
extern "C" {
int __generic_file_fsync(struct file *file, loff_t start, loff_t end, int datasync);
int generic_file_fsync(struct file *file, loff_t start, loff_t end, int datasync);
int noop_fsync(struct file *file, loff_t start, loff_t end, int datasync);
int generic_check_addressable(unsigned int blocksize_bits, u64 num_blocks);
ssize_t noop_direct_IO(struct kiocb *iocb, struct iov_iter *iter);
/* Bit 0 of i_version: read since the last increment. */
bool inode_maybe_inc_iversion(struct inode *inode, bool force);
u64 inode_query_iversion(struct inode *inode);
/* The address-space operations of files that live only in the page
 * cache. */
extern const struct address_space_operations ram_aops;
int simple_read_folio(struct file *file, struct folio *folio);
int simple_write_begin(struct file *file, struct address_space *mapping, loff_t pos, unsigned len,
		       struct folio **foliop, void **fsdata);
int simple_write_end(struct file *file, struct address_space *mapping, loff_t pos, unsigned len, unsigned copied,
		     struct folio *folio, void *fsdata);
/* After a direct write that fell back to buffered I/O for its tail. */
ssize_t direct_write_fallback(struct kiocb *iocb, struct iov_iter *iter, ssize_t direct_written,
			      ssize_t buffered_written);
/* Zeroes [start1, end1) and [start2, end2) of a page or of the folio it
 * heads; each end lies within it. */
void zero_user_segments(struct page *page, unsigned int start1, unsigned int end1, unsigned int start2,
			unsigned int end2);
}

/* Default dentry operations for case-folding and encrypted names. */
struct dentry;
struct qstr;
extern "C" {
extern const struct dentry_operations generic_ci_dentry_ops;
extern const struct dentry_operations generic_encrypted_dentry_ops;
void generic_set_sb_d_ops(struct super_block *sb);
int generic_ci_d_hash(const struct dentry *dentry, struct qstr *str);
int generic_ci_d_compare(const struct dentry *dentry, unsigned int len, const char *str, const struct qstr *name);
}

/* ---- libfs: simple directories, pseudo file systems and pinned mounts ----
 *
 * In-memory file systems keep their whole name space in the dentry cache:
 * the children of a directory are its cached positive child dentries, each
 * pinned by the extra reference its creation took. */

struct fs_context;
struct delayed_call;
struct dir_context;
struct kstatfs;
struct file_system_type;
struct vfsmount;
struct xattr_handler;

/* A directory listing in progress: the actor receives one entry at a
 * time (name, length, position, inode number, type) and answers false
 * once the caller's buffer is full; pos is the directory position. */
typedef bool (*filldir_t)(struct dir_context *, const char *, int, loff_t, u64, unsigned);
struct dir_context {
	filldir_t actor;
	loff_t pos;
};

/* Directory-entry types. */
#define DT_UNKNOWN 0
#define DT_FIFO 1
#define DT_CHR 2
#define DT_DIR 4
#define DT_BLK 6
#define DT_REG 8
#define DT_LNK 10
#define DT_SOCK 12
#define DT_WHT 14

/* One file of a table given to simple_fill_super; the table is indexed by
 * inode number, a NULL name skips an index and "" ends the table. */
struct tree_descr {
	const char *name;
	const struct file_operations *ops;
	int mode;
};

/* The fs_private of a pseudo file system's context. */
struct pseudo_fs_context {
	const struct super_operations *ops;
	const struct xattr_handler *const *xattr;
	const struct dentry_operations *dops;
	unsigned long magic;
};

/* What a pseudo file system of stashed dentries (its super block's
 * s_fs_info) does with the object behind each inode. */
struct stashed_operations {
	/* Drops the object reference the caller of path_from_stashed gave. */
	void (*put_data)(void *data);
	/* Attaches the object to a new inode (i_private = data) and takes
	 * the reference over; 0 or a negative error. */
	int (*init_inode)(struct inode *inode, void *data);
};

/* File-type codes as file systems store them. */
#define FT_UNKNOWN 0
#define FT_REG_FILE 1
#define FT_DIR 2
#define FT_CHRDEV 3
#define FT_BLKDEV 4
#define FT_FIFO 5
#define FT_SOCK 6
#define FT_SYMLINK 7
#define FT_MAX 8

extern "C" {
unsigned char fs_umode_to_dtype(umode_t mode);
unsigned char fs_umode_to_ftype(umode_t mode);
unsigned char fs_ftype_to_dtype(unsigned int filetype);

extern const struct dentry_operations simple_dentry_operations;
extern const struct file_operations simple_dir_operations;
extern const struct inode_operations simple_dir_inode_operations;
extern const struct inode_operations simple_symlink_inode_operations;
extern const struct super_operations simple_super_operations;
extern const struct inode_operations empty_dir_inode_operations;
extern const struct file_operations empty_dir_operations;

/* Simple directories. */
struct dentry *simple_lookup(struct inode *dir, struct dentry *dentry, unsigned int flags);
int simple_link(struct dentry *old_dentry, struct inode *dir, struct dentry *dentry);
int simple_unlink(struct inode *dir, struct dentry *dentry);
int simple_rmdir(struct inode *dir, struct dentry *dentry);
int simple_rename(struct mnt_idmap *idmap, struct inode *old_dir, struct dentry *old_dentry,
		  struct inode *new_dir, struct dentry *new_dentry, unsigned int flags);
int simple_rename_exchange(struct inode *old_dir, struct dentry *old_dentry, struct inode *new_dir,
			   struct dentry *new_dentry);
void simple_rename_timestamp(struct inode *old_dir, struct dentry *old_dentry, struct inode *new_dir,
			     struct dentry *new_dentry);
int simple_getattr(struct mnt_idmap *idmap, const struct path *path, struct kstat *stat, u32 request_mask,
		   unsigned int query_flags);
int simple_setattr(struct mnt_idmap *idmap, struct dentry *dentry, struct iattr *iattr);
const char *simple_get_link(struct dentry *dentry, struct inode *inode, struct delayed_call *done);
void kfree_link(void *body);
int simple_empty(struct dentry *dentry);
int always_delete_dentry(const struct dentry *dentry);
int dcache_dir_open(struct inode *inode, struct file *file);
int dcache_dir_close(struct inode *inode, struct file *file);
loff_t dcache_dir_lseek(struct file *file, loff_t offset, int whence);
int dcache_readdir(struct file *file, struct dir_context *ctx);
ssize_t generic_read_dir(struct file *file, char *buf, size_t size, loff_t *ppos);
int simple_open(struct inode *inode, struct file *file);
int simple_statfs(struct dentry *dentry, struct kstatfs *buf);
struct timespec64 simple_inode_init_ts(struct inode *inode);
struct dentry *scan_positives(struct dentry *cursor, struct hlist_node **start, loff_t count,
			      struct dentry *last);

/* Pseudo file systems, pinned internal mounts and tree removal. */
int simple_fill_super(struct super_block *sb, unsigned long magic, const struct tree_descr *files);
struct pseudo_fs_context *init_pseudo(struct fs_context *fc, unsigned long magic);
int pseudo_fs_fill_super(struct super_block *sb, struct fs_context *fc);
int pseudo_fs_get_tree(struct fs_context *fc);
void pseudo_fs_free(struct fs_context *fc);
struct inode *alloc_anon_inode(struct super_block *sb);
/* Stashed dentries: the object's one dentry, made on first need. */
int path_from_stashed(struct dentry **stashed, struct vfsmount *mnt, void *data, struct path *path);
void stashed_dentry_prune(struct dentry *dentry);
int simple_pin_fs(struct file_system_type *type, struct vfsmount **mount, int *count);
/* An entry of a pinned internal file system under parent (its root when
 * null), pinning it while the entry lives: a directory gets iops or the
 * simple ones, a symbolic link iops and link_text (owned by the inode on
 * success), anything else fops. */
struct dentry *simple_pinned_create(struct file_system_type *type, struct vfsmount **mount, int *count,
				    const char *name, umode_t mode, struct dentry *parent, void *data,
				    const struct file_operations *fops, const struct inode_operations *iops,
				    char *link_text);
/* Removes an entry made by simple_pinned_create and drops its pin. */
void simple_pinned_remove(struct vfsmount **mount, int *count, struct dentry *dentry);
void simple_release_fs(struct vfsmount **mount, int *count);
void simple_recursive_removal(struct dentry *dentry, void (*callback)(struct dentry *));
void make_empty_dir_inode(struct inode *inode);
bool is_empty_dir_inode(struct inode *inode);
struct dentry *empty_dir_lookup(struct inode *dir, struct dentry *dentry, unsigned int flags);
void generic_set_sb_d_ops(struct super_block *sb);
ssize_t simple_read_from_buffer(void __user *to, size_t count, loff_t *ppos, const void *from, size_t available);
ssize_t simple_write_to_buffer(void *to, size_t available, loff_t *ppos, const void __user *from, size_t count);
}

/* Reports one entry; false once the caller's buffer is full. */
static inline bool dir_emit(struct dir_context *ctx, const char *name, int namelen, u64 ino, unsigned type)
{
	return ctx->actor(ctx, name, namelen, ctx->pos, ino, type);
}
static inline bool dir_emit_dot(struct file *file, struct dir_context *ctx)
{
	return ctx->actor(ctx, ".", 1, ctx->pos, file->f_path.dentry->d_inode->i_ino, DT_DIR);
}
static inline bool dir_emit_dotdot(struct file *file, struct dir_context *ctx)
{
	return ctx->actor(ctx, "..", 2, ctx->pos, d_parent_ino(file->f_path.dentry), DT_DIR);
}
/* "." at position 0 and ".." at 1, advancing the position past each. */
static inline bool dir_emit_dots(struct file *file, struct dir_context *ctx)
{
	if (ctx->pos == 0) {
		if (!dir_emit_dot(file, ctx))
			return false;
		ctx->pos = 1;
	}
	if (ctx->pos == 1) {
		if (!dir_emit_dotdot(file, ctx))
			return false;
		ctx->pos = 2;
	}
	return true;
}

/* Directories whose entries keep their readdir positions for life: each
 * entry gets an offset when it is created and keeps it until removed,
 * so a reader that remembers a position neither skips nor repeats
 * entries when others come and go. */
#include <korvu/maple_tree.h>

/* "." and ".." are positions 0 and 1; 2 starts at the first child. */
#define DIR_OFFSET_FIRST 2
#define DIR_OFFSET_MIN 3
/* The end-of-directory position is the largest 32-bit signed value, so
 * that readers with 32-bit positions see it too. */
#define DIR_OFFSET_MAX 2147483646L
#define DIR_OFFSET_EOD 2147483647L

struct offset_ctx {
	struct maple_tree mt; /* offset -> child dentry */
	unsigned long next_offset;
};

extern "C" {
extern const struct file_operations simple_offset_dir_operations;
void simple_offset_init(struct offset_ctx *octx);
int simple_offset_add(struct offset_ctx *octx, struct dentry *dentry);
void simple_offset_remove(struct offset_ctx *octx, struct dentry *dentry);
void simple_offset_rename(struct inode *old_dir, struct dentry *old_dentry, struct inode *new_dir,
			  struct dentry *new_dentry);
int simple_offset_rename_exchange(struct inode *old_dir, struct dentry *old_dentry, struct inode *new_dir,
				  struct dentry *new_dentry);
void simple_offset_destroy(struct offset_ctx *octx);
int offset_readdir(struct file *file, struct dir_context *ctx);
loff_t offset_dir_llseek(struct file *file, loff_t offset, int whence);
struct dentry *offset_dir_lookup(struct dentry *parent, loff_t offset);
struct dentry *find_positive_dentry(struct dentry *parent, struct dentry *dentry, bool next);

int generic_ci_match(const struct inode *parent, const struct qstr *name, const struct qstr *folded_name,
		     const u8 *de_name, u32 de_name_len);

extern const struct inode_operations bad_inode_ops;
extern const struct file_operations bad_file_ops;
void make_bad_inode(struct inode *inode);
bool is_bad_inode(struct inode *inode);
void iget_failed(struct inode *inode);
}

/* ---- Directory reading, symlink bodies and small attribute files ---- */

struct simple_attr;
extern "C" {
int iterate_dir(struct file *file, struct dir_context *ctx);
int wrap_directory_iterator(struct file *file, struct dir_context *ctx,
			    int (*iter)(struct file *, struct dir_context *));
int verify_dirent_name(const char *name, int len);
long ksys_getdents64(unsigned int fd, void __user *dirent, unsigned int count);
long ksys_getdents(unsigned int fd, void __user *dirent, unsigned int count);
long ksys_old_readdir(unsigned int fd, void __user *dirent, unsigned int count);
long kcompat_sys_getdents(unsigned int fd, void __user *dirent, unsigned int count);
long kcompat_sys_old_readdir(unsigned int fd, void __user *dirent, unsigned int count);

const char *page_get_link(struct dentry *dentry, struct inode *inode, struct delayed_call *callback);
const char *page_get_link_raw(struct dentry *dentry, struct inode *inode, struct delayed_call *callback);
void page_put_link(void *arg);
int page_symlink(struct inode *inode, const char *symname, int len);
int page_readlink(struct dentry *dentry, char __user *buffer, int buflen);
int vfs_readlink(struct dentry *dentry, char __user *buffer, int buflen);
const char *vfs_get_link(struct dentry *dentry, struct delayed_call *done);
int readlink_copy(char __user *buffer, int buflen, const char *link);
extern const struct inode_operations page_symlink_inode_operations;

/* A file showing one number: get formats it on read, set parses a write. */
int simple_attr_open(struct inode *inode, struct file *file, int (*get)(void *, u64 *), int (*set)(void *, u64),
		     const char *fmt);
int simple_attr_release(struct inode *inode, struct file *file);
ssize_t simple_attr_read(struct file *file, char __user *buf, size_t len, loff_t *ppos);
ssize_t simple_attr_write(struct file *file, const char __user *buf, size_t len, loff_t *ppos);
ssize_t simple_attr_write_signed(struct file *file, const char __user *buf, size_t len, loff_t *ppos);

/* A file answering one written request per open. */
#define SIMPLE_TRANSACTION_LIMIT (PAGE_SIZE - sizeof(struct simple_transaction_argresp))
struct simple_transaction_argresp {
	ssize_t size;
	char data[];
};
char *simple_transaction_get(struct file *file, const char __user *buf, size_t size);
void simple_transaction_set(struct file *file, size_t n);
ssize_t simple_transaction_read(struct file *file, char __user *buf, size_t size, loff_t *pos);
int simple_transaction_release(struct inode *inode, struct file *file);
loff_t vfs_clone_file_range(struct file *file_in, loff_t pos_in, struct file *file_out, loff_t pos_out,
			    loff_t len, unsigned int remap_flags);
int vfs_dedupe_file_range(struct file *file, struct file_dedupe_range *same);
}

/* Changes a file's owner or mode, as fchown and fchmod do. */
extern "C" {
int vfs_fchown(struct file *file, uid_t user, gid_t group);
int vfs_fchmod(struct file *file, umode_t mode);
/* The bodies of fchownat and fchown, for the 16-bit ID calls too. */
int do_fchownat(int dfd, const char __user *filename, uid_t user, gid_t group, int flag);
long ksys_fchown(unsigned int fd, uid_t user, gid_t group);
}
