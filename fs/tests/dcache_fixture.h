/* A bare super block for in-kernel tests of the dentry and inode caches:
 * just the fields the caches use, a directory root, no mount. */
#pragma once

#include <korvu/dcache.h>
#include <korvu/fs.h>

namespace dcache_fixture {

struct test_sb {
	struct super_block *sb;
	struct dentry *root;
	/* Inodes evicted through evict_inode. */
	int evicted;
	unsigned long last_evicted_ino;
};

/* A super block whose inodes come from the generic inode cache; root is
 * a directory. NULL when memory runs out. */
struct test_sb *test_sb_create(void);

/* Drops every cached dentry and inode, then frees the super block. */
void test_sb_destroy(struct test_sb *t);

/* An inode of the given type on t's super block (not hashed). */
struct inode *test_inode(struct test_sb *t, umode_t mode);

/* A child named name of parent, bound to inode (negative when NULL) and
 * hashed; the caller holds the one reference. */
struct dentry *test_child(struct dentry *parent, const char *name, struct inode *inode);

} // namespace dcache_fixture
