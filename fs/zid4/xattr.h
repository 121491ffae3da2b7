/* zid4's extended attributes inside the file system: the search records,
 * the request of one set, and the steps of get, list and set over the
 * in-inode area, the shared attribute block and attribute inodes. */
#pragma once

#include <korvu/mbcache.h>
#include <korvu/xattr.h>

#include "zid4.h"
#include "zid4_format.h"

/* The first entry of a block, and the first after an in-inode header. */
#define BHDR(bh) ((struct zid4_xattr_header *)((bh)->b_data))
/* Steps over the block header by pointer arithmetic on its type, so a change to the header's size
   moves the first entry. */
#define BFIRST(bh) ((struct zid4_xattr_entry *)(BHDR(bh) + 1))
/* The position depends on the i_extra_isize of the in-memory inode. Once that field changes, the
   same raw inode yields a different header address, so the attributes must be moved to match. */
#define IHDR(inode, raw)                                                                               \
	((struct zid4_xattr_ibody_header *)((char *)(raw) + ZID4_GOOD_OLD_INODE_SIZE + ZID4_I(inode)->i_extra_isize))
#define IFIRST(hdr) ((struct zid4_xattr_entry *)((hdr) + 1))
/* The step depends on the name length alone, as values are stored apart from the entries. Check
   that the result is inside the area before reading through it. */
#define ZID4_XATTR_NEXT(e) ((struct zid4_xattr_entry *)((char *)(e) + ZID4_XATTR_LEN((e)->e_name_len)))
/* Reads four bytes at e, so they must be inside the area. An entry whose first four bytes are zero
   ends the list. */
#define IS_LAST_ENTRY(e) (*(__u32 *)(e) == 0)
#define ZID4_XATTR_MIN_LARGE_EA_SIZE(bs) ((bs) - sizeof(struct zid4_xattr_header) - 24)

/* The handle type of attribute changes. */
#define ZID4_HT_XATTR 10

/* Asks for a zero-filled value of the given length. */
#define ZID4_ZERO_XATTR_VALUE ((const void *)-1)

/* The quota charge for a value of len bytes: whole clusters. */
static inline u64 zid4_xattr_cluster_bytes(struct super_block *sb, size_t len)
{
	/* With 4096-byte blocks and s_cluster_bits of 4 a cluster is 65536 bytes: a length of 1 is
	   charged 65536, 65537 is charged 131072, and 0 is charged nothing. The cast comes before the
	   shift so that it is done in 64 bits. */
	u64 cluster = (u64)sb->s_blocksize << ZID4_SB(sb)->s_cluster_bits;
	return ((len + cluster - 1) / cluster) * cluster;
}

/* The name space is carried by name_index and the name is given without its prefix, matching how
   entries are compared in xattr_find_entry. */
struct zid4_xattr_info {
	const char *name;
	/* May also be ZID4_ZERO_XATTR_VALUE, which is a marker and not an address, so test for it
	   before reading through this pointer. */
	const void *value; /* NULL removes */
	size_t value_len;
	int name_index;
	int in_inode; /* store the value in an attribute inode */
};

/* The pointers refer straight into a buffer and do not own it. They are usable just as long as
   that buffer is held and the entries are not moved. */
struct zid4_xattr_search {
	struct zid4_xattr_entry *first;
	/* For a block this is the start of its data, for the in-inode area the first entry. Mixing the
	   two up shifts each value by the size of the header. */
	void *base; /* where value offsets count from */
	void *end;
	struct zid4_xattr_entry *here;
	int not_found;
};

/* Keeps the search together with the inode location whose buffer its pointers refer to, so that
   buffer must not be released before the search is finished with. */
struct zid4_xattr_ibody_find {
	struct zid4_xattr_search s;
	struct zid4_iloc iloc;
};

/* The same pairing for the attribute block. An inode may have no such block, so the buffer can be
   absent. */
struct zid4_xattr_block_find {
	struct zid4_xattr_search s;
	struct buffer_head *bh;
};

/* Attribute inodes whose references were dropped while an inode was
 * deleted, put after its handle ends. */
struct zid4_xattr_inode_array {
	unsigned int count;
	/* A flexible array: its storage has to be allocated together with the structure, and sizeof
	   does not include it. */
	struct inode *inodes[];
};

extern "C" {
extern const struct xattr_handler zid4_xattr_user_handler;
extern const struct xattr_handler zid4_xattr_trusted_handler;
extern const struct xattr_handler zid4_xattr_security_handler;
extern const struct xattr_handler zid4_xattr_hurd_handler;
/* Indexed by an entry's e_name_index. The bound is part of the declaration because
   zid4_xattr_handler takes its limit from ARRAY_SIZE: indexes 1 to 10 are looked up, while 0 and
   11 or more have no handler. A null slot makes listing skip the entry. */
extern const struct xattr_handler *const zid4_xattr_handler_map[11];

/* The name-space handlers' callbacks. */
bool zid4_xattr_user_list(struct dentry *dentry);
int zid4_xattr_user_get(const struct xattr_handler *handler, struct dentry *dentry, struct inode *inode,
			const char *name, void *buffer, size_t size);
int zid4_xattr_user_set(const struct xattr_handler *handler, struct mnt_idmap *idmap, struct dentry *dentry,
			struct inode *inode, const char *name, const void *value, size_t size, int flags);
/* A handler's list callback decides whether its names appear for a dentry. When it returns false,
   zid4_xattr_list_entries leaves them out of both the output and the size. */
bool zid4_xattr_trusted_list(struct dentry *dentry);
int zid4_xattr_trusted_get(const struct xattr_handler *handler, struct dentry *dentry, struct inode *inode,
			   const char *name, void *buffer, size_t size);
int zid4_xattr_trusted_set(const struct xattr_handler *handler, struct mnt_idmap *idmap, struct dentry *dentry,
			   struct inode *inode, const char *name, const void *value, size_t size, int flags);
int zid4_xattr_security_get(const struct xattr_handler *handler, struct dentry *dentry, struct inode *inode,
			    const char *name, void *buffer, size_t size);
int zid4_xattr_security_set(const struct xattr_handler *handler, struct mnt_idmap *idmap, struct dentry *dentry,
			    struct inode *inode, const char *name, const void *value, size_t size, int flags);
bool zid4_xattr_hurd_list(struct dentry *dentry);
int zid4_xattr_hurd_get(const struct xattr_handler *handler, struct dentry *dentry, struct inode *inode,
			const char *name, void *buffer, size_t size);
int zid4_xattr_hurd_set(const struct xattr_handler *handler, struct mnt_idmap *idmap, struct dentry *dentry,
			struct inode *inode, const char *name, const void *value, size_t size, int flags);
int zid4_initxattrs(struct inode *inode, const struct xattr *xattr_array, void *fs_info);
/* The stored access-control list of an inode, inside a caller's handle. */
int __zid4_set_acl(handle_t *handle, struct inode *inode, int type, struct posix_acl *acl, int xattr_flags);

/* Hashes and checksums. */
u32 zid4_xattr_hash_entry(char *name, size_t name_len, __le32 *value, size_t value_count);
u32 zid4_xattr_hash_entry_signed(char *name, size_t name_len, __le32 *value, size_t value_count);
/* Run this before zid4_xattr_block_csum_set, because the block hash it stores is itself covered by
   the checksum. */
void zid4_xattr_rehash(struct zid4_xattr_header *header);
__le32 zid4_xattr_block_csum(struct inode *inode, sector_t block_nr, struct zid4_xattr_header *hdr);
void zid4_xattr_block_csum_set(struct inode *inode, struct buffer_head *bh);

/* Checks of the two areas. */
int check_xattrs(struct inode *inode, struct buffer_head *bh, struct zid4_xattr_entry *entry, void *end,
		 void *value_start, const char *function, unsigned int line);
/* Checks that the entries and values lie inside the area, which the listing walk relies on, as
   that walk makes no bounds test of its own. */
int __xattr_check_inode(struct inode *inode, struct zid4_xattr_ibody_header *header, void *end,
			const char *function, unsigned int line);

/* Reading and listing. */
void zid4_xattr_cache_block(struct inode *inode, struct buffer_head *bh);
/* Pass a nonzero sorted only for a list kept in comparison order. On an unsorted list the search
   could stop early and report an existing name as missing. */
int xattr_find_entry(struct inode *inode, struct zid4_xattr_entry **pentry, void *end, int name_index,
		     const char *name, int sorted);
/* Returns null for an inode without an attribute block, an error pointer on failure, or a held
   buffer that the caller releases. */
struct buffer_head *zid4_xattr_get_block(struct inode *inode);
/* Does not lock by itself; zid4_xattr_get calls it with xattr_sem held for reading. It returns
   -ENODATA when the inode has no in-inode attributes, which sends that caller on to the block. */
int zid4_xattr_ibody_get(struct inode *inode, int name_index, const char *name, void *buffer, size_t buffer_size);
int zid4_xattr_get(struct inode *inode, int name_index, const char *name, void *buffer, size_t buffer_size);
/* Takes no length for the entry list, so the area must have been checked beforehand. If it returns
   -ERANGE, names copied before that point remain in the buffer. */
ssize_t zid4_xattr_list_entries(struct dentry *dentry, struct zid4_xattr_entry *entry, char *buffer,
				size_t buffer_size);
/* In-inode names come first, then those of the block. An error from either part replaces the whole
   result, even when the first part succeeded. */
ssize_t zid4_listxattr(struct dentry *dentry, char *buffer, size_t size);

/* Writing. */
int zid4_xattr_set_credits(struct inode *inode, size_t value_len, bool is_create, int *credits);
int zid4_xattr_ibody_find(struct inode *inode, struct zid4_xattr_info *i, struct zid4_xattr_ibody_find *is);
int zid4_xattr_block_find(struct inode *inode, struct zid4_xattr_info *i, struct zid4_xattr_block_find *bs);
int zid4_xattr_set_entry(struct zid4_xattr_info *i, struct zid4_xattr_search *s, handle_t *handle,
			 struct inode *inode, struct inode *new_ea_inode, bool is_block);
int zid4_xattr_ibody_set(handle_t *handle, struct inode *inode, struct zid4_xattr_info *i,
			 struct zid4_xattr_ibody_find *is);
int zid4_xattr_block_set(handle_t *handle, struct inode *inode, struct zid4_xattr_info *i,
			 struct zid4_xattr_block_find *bs);
bool zid4_xattr_value_same(struct zid4_xattr_search *s, struct zid4_xattr_info *i);
void zid4_xattr_release_block(handle_t *handle, struct inode *inode, struct buffer_head *bh,
			      struct zid4_xattr_inode_array **ea_inode_array, int extra_credits);
int zid4_xattr_set_handle(handle_t *handle, struct inode *inode, int name_index, const char *name,
			  const void *value, size_t value_len, int flags);
int zid4_xattr_set(struct inode *inode, int name_index, const char *name, const void *value, size_t value_len,
		   int flags);
int zid4_expand_extra_isize_ea(struct inode *inode, int new_extra_isize, struct zid4_inode *raw_inode,
			       handle_t *handle);

/* Attribute inodes. */
int zid4_xattr_inode_iget(struct inode *parent, unsigned long ea_ino, u32 ea_inode_hash,
			  struct inode **ea_inode);
int zid4_xattr_inode_read(struct inode *ea_inode, void *buf, size_t size);
/* xattr_copy_value calls this with the entry's own value size, after testing that it fits the
   caller's buffer. */
int zid4_xattr_inode_get(struct inode *inode, struct zid4_xattr_entry *entry, void *buffer, size_t size);
int zid4_xattr_inode_update_ref(handle_t *handle, struct inode *ea_inode, int ref_change);
void zid4_xattr_inode_free_quota(struct inode *parent, struct inode *ea_inode, size_t len);
struct inode *zid4_xattr_inode_lookup_create(handle_t *handle, struct inode *inode, const void *value,
					     size_t value_len);
void zid4_xattr_inode_dec_ref_all(handle_t *handle, struct inode *parent, struct buffer_head *bh,
				  struct zid4_xattr_entry *first, bool block_csum,
				  struct zid4_xattr_inode_array **ea_inode_array, int extra_credits, bool skip_quota);
u32 zid4_xattr_inode_get_hash(struct inode *ea_inode);
int zid4_get_inode_usage(struct inode *inode, s64 *usage);

/* The per-mount caches. */
struct mb_cache *zid4_xattr_create_cache(void);
/* Accepts null, so it can be called for a cache that was not created. */
void zid4_xattr_destroy_cache(struct mb_cache *cache);
}
