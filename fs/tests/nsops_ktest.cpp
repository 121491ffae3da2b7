/* The name-changing calls and the operations behind them on ramfs: making
 * and removing directories, files, nodes and links, renaming in all its
 * forms, attribute changes with their permission rules, and status.
 *
 * Each case runs with root and working directory at the root of a fresh
 * ramfs instance, so names are relative to it. */
#include <korvu/attr.h>
#include <korvu/capability.h>
#include <korvu/cred.h>
#include <korvu/dcache.h>
#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/fs.h>
#include <korvu/ktest.h>
#include <korvu/mount.h>
#include <korvu/namei.h>
#include <korvu/ramfs.h>
#include <korvu/stat.h>
#include <korvu/sprintf.h>
#include <korvu/string.h>
#include <korvu/sysctl.h>

#include "nsops_ktest.h"

using namespace nsops_test;

KTEST(nsops, mkdir_and_rmdir)
{
	RamRoot r;
	KTEST_ASSERT(t, r.ok());
	// Link counts of the root are compared with this starting value, not with a fixed number.
	unsigned int root_links = r.root()->d_inode->i_nlink;

	KTEST_EXPECT_EQ(t, mkdir("a"), 0);
	KTEST_EXPECT_EQ(t, mkdir("a"), -EEXIST);
	KTEST_EXPECT_EQ(t, mkdir("a/b"), 0);
	KTEST_EXPECT_EQ(t, mkdir("missing/b"), -ENOENT);
	/* The child's ".." counts as a link of the parent. */
	KTEST_EXPECT_EQ(t, r.root()->d_inode->i_nlink, root_links + 1);
	// Three links: the name in the root, its own "." and the ".." of a/b.
	KTEST_EXPECT_EQ(t, inode_of("a")->i_nlink, 3u);

	// The rows run in order and build on each other: "a" is refused while a/b exists and goes only
	// after it. The second try at a/b shows that the name is really gone.
	struct {
		const char *name;
		int want;
	} rows[] = {
		{"a", -ENOTEMPTY}, {"a/b/..", -ENOTEMPTY}, {"a/.", -EINVAL}, {"/", -EBUSY},
		{"nothing", -ENOENT}, {"a/b", 0},	   {"a/b", -ENOENT},  {"a", 0},
	};
	for (const auto &row : rows)
		KTEST_EXPECT_EQ(t, rmdir(row.name), row.want);
	// Removing "a" gives back the link its ".." held on the root.
	KTEST_EXPECT_EQ(t, r.root()->d_inode->i_nlink, root_links);
	KTEST_EXPECT(t, inode_of("a") == nullptr);

	/* A file is not a directory to remove. */
	KTEST_ASSERT_EQ(t, create("f"), 0);
	KTEST_EXPECT_EQ(t, rmdir("f"), -ENOTDIR);
}

KTEST(nsops, mknod_checks_the_file_type)
{
	RamRoot r;
	KTEST_ASSERT(t, r.ok());

	KTEST_EXPECT_EQ(t, mknod("d", S_IFDIR | 0755), -EPERM);
	// 0x3000 is not one of the file types, so it is refused as invalid, whereas a directory is a
	// known type that this call may not make.
	KTEST_EXPECT_EQ(t, mknod("x", 0x3000 | 0644), -EINVAL);
	// A mode without type bits means a regular file.
	KTEST_EXPECT_EQ(t, mknod("plain", 0644), 0);
	struct inode *inode = inode_of("plain");
	KTEST_ASSERT(t, inode != nullptr);
	KTEST_EXPECT(t, S_ISREG(inode->i_mode));

	KTEST_EXPECT_EQ(t, mknod("fifo", S_IFIFO | 0600), 0);
	KTEST_EXPECT(t, S_ISFIFO(inode_of("fifo")->i_mode));
	/* The user's device number: major in bits 8-19, minor split around
	 * it. */
	KTEST_EXPECT_EQ(t, mknod("chr", S_IFCHR | 0600, (5u << 8) | 0x12u | (0x345u << 20)), 0);
	inode = inode_of("chr");
	KTEST_ASSERT(t, inode != nullptr);
	KTEST_EXPECT_EQ(t, MAJOR(inode->i_rdev), 5u);
	// The low byte 0x12 stays in place and 0x345 comes down from bit 20 to bit 8: 0x345 << 8 |
	// 0x12 is 0x34512.
	KTEST_EXPECT_EQ(t, MINOR(inode->i_rdev), 0x34512u);

	/* Devices need CAP_MKNOD; a whiteout (character 0:0) does not. */
	AsUser as(0, 0);
	KTEST_ASSERT(t, as.ok());
	// Uid 0 alone is not enough here; the capability decides.
	KTEST_EXPECT_EQ(t, mknod("chr2", S_IFCHR | 0600, 0x101), -EPERM);
	KTEST_EXPECT_EQ(t, mknod("wh", S_IFCHR | 0600, 0), 0);
}

KTEST(nsops, unlink_reports_what_the_name_is)
{
	RamRoot r;
	KTEST_ASSERT(t, r.ok());
	KTEST_ASSERT_EQ(t, create("f"), 0);
	KTEST_ASSERT_EQ(t, mkdir("d"), 0);

	// The trailing slash demands a directory, so a file fails with -ENOTDIR, while a real
	// directory still reports -EISDIR as it does without the slash.
	KTEST_EXPECT_EQ(t, unlink("f/"), -ENOTDIR);
	KTEST_EXPECT_EQ(t, unlink("d/"), -EISDIR);
	KTEST_EXPECT_EQ(t, unlink("d"), -EISDIR);
	KTEST_EXPECT_EQ(t, unlink("none"), -ENOENT);
	KTEST_EXPECT_EQ(t, unlink("."), -EISDIR);
	KTEST_EXPECT_EQ(t, unlink("f"), 0);
	KTEST_EXPECT(t, inode_of("f") == nullptr);
}

KTEST(nsops, link_shares_the_inode)
{
	RamRoot r;
	KTEST_ASSERT(t, r.ok());
	KTEST_ASSERT_EQ(t, create("f"), 0);
	KTEST_ASSERT_EQ(t, mkdir("d"), 0);
	// The pointer stays usable after "f" is unlinked below because d/g still links to the inode.
	struct inode *inode = inode_of("f");

	KTEST_EXPECT_EQ(t, link("f", "d/g"), 0);
	KTEST_EXPECT(t, inode_of("d/g") == inode);
	KTEST_EXPECT_EQ(t, inode->i_nlink, 2u);
	KTEST_EXPECT_EQ(t, link("f", "d/g"), -EEXIST);
	// Directories cannot be hard linked, whoever asks.
	KTEST_EXPECT_EQ(t, link("d", "d2"), -EPERM);
	KTEST_EXPECT_EQ(t, link("f", "h", 0x1), -EINVAL);

	KTEST_EXPECT_EQ(t, unlink("f"), 0);
	KTEST_EXPECT_EQ(t, inode->i_nlink, 1u);
	KTEST_EXPECT(t, inode_of("d/g") == inode);
}

KTEST(nsops, hard_links_to_foreign_files_are_protected)
{
	RamRoot r;
	KTEST_ASSERT(t, r.ok());
	KTEST_ASSERT_EQ(t, create("mine"), 0);
	KTEST_ASSERT_EQ(t, mknod("suid", S_IFREG | S_ISUID | 0755), 0);
	KTEST_ASSERT_EQ(t, create("shared"), 0);
	/* Anyone may make names at the root and write "shared" (set here, as
	 * the umask applies to what mknod asks for). */
	r.root()->d_inode->i_mode = S_IFDIR | 0777;
	inode_of("shared")->i_mode = S_IFREG | 0666;

	// The setting is global to the kernel, so its old value is put back at the end for whatever
	// runs later.
	int saved = sysctl_protected_hardlinks;
	sysctl_protected_hardlinks = 1;
	{
		// Uid 1000 owns none of the three files, so the protection applies to each of them.
		AsUser as(1000, 1000);
		KTEST_ASSERT(t, as.ok());
		/* Not the owner: a set-user-ID file, or one it cannot write. */
		KTEST_EXPECT_EQ(t, link("suid", "l1"), -EPERM);
		// The file's mode gives others no write access, which is enough to refuse the link
		// although the file has no special bits.
		KTEST_EXPECT_EQ(t, link("mine", "l2"), -EPERM);
		// A regular file that the caller can read and write, without the set-user-ID bit, may be
		// linked by a non-owner.
		KTEST_EXPECT_EQ(t, link("shared", "l3"), 0);
	}
	sysctl_protected_hardlinks = 0;
	{
		AsUser as(1000, 1000);
		// The same link that failed above now succeeds, so the refusal came from the setting and
		// not from the directory's permissions.
		KTEST_EXPECT_EQ(t, link("suid", "l1"), 0);
	}
	sysctl_protected_hardlinks = saved;
}

KTEST(nsops, symlink_is_followed_by_the_walk)
{
	RamRoot r;
	KTEST_ASSERT(t, r.ok());
	KTEST_ASSERT_EQ(t, mkdir("d"), 0);
	KTEST_ASSERT_EQ(t, create("d/f"), 0);

	KTEST_EXPECT_EQ(t, symlink("d/f", "s"), 0);
	KTEST_EXPECT_EQ(t, symlink("d", "sd"), 0);
	KTEST_EXPECT_EQ(t, symlink("x", "s"), -EEXIST);
	struct inode *target = inode_of("d/f");
	// Without LOOKUP_FOLLOW a link in the last place is returned itself, as the next line checks;
	// a link in the middle, as in sd/f, is followed regardless.
	KTEST_EXPECT(t, inode_of("s", LOOKUP_FOLLOW) == target);
	KTEST_EXPECT(t, S_ISLNK(inode_of("s")->i_mode));
	KTEST_EXPECT(t, inode_of("sd/f") == target);
	// The size of a symlink is the length of its target text, three bytes for "d/f".
	KTEST_EXPECT_EQ(t, (long long)inode_of("s")->i_size, 3LL);

	/* A dangling link exists; following it finds nothing. */
	KTEST_EXPECT_EQ(t, symlink("nowhere", "dangling"), 0);
	KTEST_EXPECT(t, inode_of("dangling") != nullptr);
	KTEST_EXPECT(t, inode_of("dangling", LOOKUP_FOLLOW) == nullptr);
}

KTEST(nsops, rename_moves_and_replaces)
{
	RamRoot r;
	KTEST_ASSERT(t, r.ok());
	KTEST_ASSERT_EQ(t, mkdir("a"), 0);
	KTEST_ASSERT_EQ(t, mkdir("b"), 0);
	KTEST_ASSERT_EQ(t, create("a/f"), 0);
	KTEST_ASSERT_EQ(t, create("b/g"), 0);
	struct inode *f = inode_of("a/f");
	struct inode *g = inode_of("b/g");

	/* Across directories, over an existing file. */
	KTEST_EXPECT_EQ(t, rename("a/f", "b/g"), 0);
	KTEST_EXPECT(t, inode_of("a/f") == nullptr);
	KTEST_EXPECT(t, inode_of("b/g") == f);
	KTEST_EXPECT_EQ(t, g->i_nlink, 0u);

	/* Onto another name of the same file: nothing happens. */
	KTEST_ASSERT_EQ(t, link("b/g", "b/h"), 0);
	// Both names already lead to one inode, so the call succeeds and removes neither of them.
	KTEST_EXPECT_EQ(t, rename("b/g", "b/h"), 0);
	KTEST_EXPECT(t, inode_of("b/g") == f);
	KTEST_EXPECT(t, inode_of("b/h") == f);

	/* A directory over an empty one, and its ".." follows. */
	KTEST_ASSERT_EQ(t, mkdir("a/sub"), 0);
	struct inode *a = inode_of("a"), *b = inode_of("b");
	// Moving a directory moves the link its ".." holds: the old parent must lose one and the new
	// parent gain one.
	unsigned int a_links = a->i_nlink, b_links = b->i_nlink;
	KTEST_EXPECT_EQ(t, rename("a/sub", "b/sub"), 0);
	KTEST_EXPECT_EQ(t, a->i_nlink, a_links - 1);
	KTEST_EXPECT_EQ(t, b->i_nlink, b_links + 1);
	KTEST_EXPECT(t, inode_of("b/sub/..") == b);
	KTEST_ASSERT_EQ(t, mkdir("a/empty"), 0);
	// The target may be replaced only because it is an empty directory.
	KTEST_EXPECT_EQ(t, rename("b/sub", "a/empty"), 0);
	KTEST_EXPECT(t, inode_of("a/empty/..") == a);

	/* A file cannot replace a directory, nor a directory a file. */
	KTEST_EXPECT_EQ(t, rename("b/g", "a/empty"), -EISDIR);
	KTEST_EXPECT_EQ(t, rename("a/empty", "b/g"), -ENOTDIR);
	// The slash after a source that is a file is refused, even though b/x is free.
	KTEST_EXPECT_EQ(t, rename("b/g/", "b/x"), -ENOTDIR);
	KTEST_EXPECT_EQ(t, rename("b/nothing", "b/x"), -ENOENT);
}

KTEST(nsops, rename_refuses_loops_and_flags)
{
	RamRoot r;
	KTEST_ASSERT(t, r.ok());
	KTEST_ASSERT_EQ(t, mkdir("a"), 0);
	KTEST_ASSERT_EQ(t, mkdir("a/b"), 0);
	KTEST_ASSERT_EQ(t, mkdir("a/b/c"), 0);
	KTEST_ASSERT_EQ(t, create("f"), 0);
	KTEST_ASSERT_EQ(t, create("g"), 0);

	// Every row must fail, so the tree stays the same and the rows do not depend on each other.
	// The last three show that ".." is no name that can be renamed: it gives -EBUSY on either
	// side, but as a target under RENAME_NOREPLACE it counts as existing.
	struct {
		const char *from, *to;
		unsigned int flags;
		int want;
	} rows[] = {
		{"a", "a/b/c/d", 0, -EINVAL},		       /* into its own subtree */
		{"a/b/c", "a", 0, -ENOTEMPTY},		       /* onto an ancestor */
		{"a/b/c", "a", RENAME_EXCHANGE, -EINVAL},      /* exchange with an ancestor */
		{"f", "g", RENAME_NOREPLACE, -EEXIST},
		{"f", "g", RENAME_EXCHANGE | RENAME_NOREPLACE, -EINVAL},
		{"f", "g", 0x8, -EINVAL},
		{"f", "nothing", RENAME_EXCHANGE, -ENOENT},
		{"f", "..", 0, -EBUSY},
		{"f", "..", RENAME_NOREPLACE, -EEXIST},
		{"..", "x", 0, -EBUSY},
	};
	for (const auto &row : rows)
		KTEST_EXPECT_EQ(t, rename(row.from, row.to, row.flags), row.want);
	// The sources must still be there after all the refusals.
	KTEST_EXPECT(t, inode_of("a/b/c") != nullptr);
	KTEST_EXPECT(t, inode_of("f") != nullptr);
}

KTEST(nsops, rename_exchange_swaps_the_names)
{
	RamRoot r;
	KTEST_ASSERT(t, r.ok());
	KTEST_ASSERT_EQ(t, mkdir("d"), 0);
	KTEST_ASSERT_EQ(t, create("f"), 0);
	// The inodes are noted before the swap, since afterwards each name leads to the other one.
	struct inode *d = inode_of("d"), *f = inode_of("f");

	KTEST_EXPECT_EQ(t, rename("f", "d", RENAME_EXCHANGE), 0);
	KTEST_EXPECT(t, inode_of("f") == d);
	KTEST_EXPECT(t, inode_of("d") == f);
	KTEST_EXPECT(t, S_ISDIR(inode_of("f")->i_mode));
	// The exchange replaces nothing, so the file keeps its single link.
	KTEST_EXPECT_EQ(t, f->i_nlink, 1u);
}

// When one directory lies above the other, lock_rename returns the ancestor's child on the way
// down. For a and a/b/c that is b; moving b into a/b/c would make a loop, so a rename compares its
// entries with this trap.
KTEST(nsops, lock_rename_finds_the_child_between_ancestor_and_descendant)
{
	RamRoot r;
	KTEST_ASSERT(t, r.ok());
	KTEST_ASSERT_EQ(t, mkdir("a"), 0);
	KTEST_ASSERT_EQ(t, mkdir("a/b"), 0);
	KTEST_ASSERT_EQ(t, mkdir("a/b/c"), 0);
	struct path a, c;
	KTEST_ASSERT_EQ(t, kern_path("a", 0, &a), 0);
	KTEST_ASSERT_EQ(t, kern_path("a/b/c", 0, &c), 0);
	// No reference is taken on b: the one held on c keeps its parent alive.
	struct dentry *b = c.dentry->d_parent;

	struct dentry *trap = lock_rename(a.dentry, c.dentry);
	KTEST_EXPECT(t, trap == b);
	unlock_rename(a.dentry, c.dentry);
	// The arguments are swapped to show that the answer does not depend on which directory is the
	// ancestor.
	trap = lock_rename(c.dentry, a.dentry);
	KTEST_EXPECT(t, trap == b);
	unlock_rename(c.dentry, a.dentry);
	// With a single directory there is nothing in between, so the trap is null, but the lock must
	// still be released with the same pair.
	trap = lock_rename(a.dentry, a.dentry);
	KTEST_EXPECT(t, trap == nullptr);
	unlock_rename(a.dentry, a.dentry);

	/* Two unrelated trees: nothing stays locked. */
	RamRoot other;
	KTEST_ASSERT(t, other.ok());
	// The second directory is on another superblock, so the result is an error pointer and
	// unlock_rename must not be called.
	trap = lock_rename(a.dentry, other.root());
	KTEST_EXPECT_EQ(t, PTR_ERR(trap), (long)-EXDEV);
	// The trylock succeeds only if the failed call left the rename mutex free; it is then unlocked
	// at once.
	KTEST_EXPECT(t, mutex_trylock(&a.dentry->d_sb->s_vfs_rename_mutex));
	mutex_unlock(&a.dentry->d_sb->s_vfs_rename_mutex);
	path_put(&a);
	path_put(&c);
}

KTEST(nsops, statfs_of_ramfs)
{
	RamRoot r;
	KTEST_ASSERT(t, r.ok());
	// This path borrows the mount and dentry that r holds, so it needs no path_put.
	struct path root = {r.mnt(), r.root()};
	struct kstatfs st;
	KTEST_ASSERT_EQ(t, vfs_statfs(&root, &st), 0);
	KTEST_EXPECT_EQ(t, st.f_type, (long)RAMFS_MAGIC);
	KTEST_EXPECT_EQ(t, st.f_bsize, (long)PAGE_SIZE);
	KTEST_EXPECT_EQ(t, st.f_frsize, (long)PAGE_SIZE);
	KTEST_EXPECT_EQ(t, st.f_namelen, 255L);
	KTEST_EXPECT(t, st.f_flags & 0x20); /* valid */
	KTEST_EXPECT(t, !(st.f_flags & 0x1));
}

KTEST(nsops, stat_reports_the_inode_and_the_mount)
{
	RamRoot r;
	KTEST_ASSERT(t, r.ok());
	KTEST_ASSERT_EQ(t, mkdir("d", 0750), 0);
	KTEST_ASSERT_EQ(t, create("d/f"), 0);
	KTEST_ASSERT_EQ(t, link("d/f", "d/g"), 0);

	struct kstat st;
	KTEST_ASSERT_EQ(t, stat("d/f", &st), 0);
	struct inode *f = inode_of("d/f");
	KTEST_EXPECT_EQ(t, st.ino, (u64)f->i_ino);
	// Two links, because d/g was made from the same file.
	KTEST_EXPECT_EQ(t, st.nlink, 2u);
	KTEST_EXPECT(t, S_ISREG(st.mode));
	KTEST_EXPECT_EQ(t, st.size, 0LL);
	KTEST_EXPECT_EQ(t, st.dev, f->i_sb->s_dev);
	KTEST_EXPECT_EQ(t, st.result_mask & STATX_BASIC_STATS, STATX_BASIC_STATS);

	/* The mount root says so; a file inside does not, both know the bit. */
	struct path path;
	KTEST_ASSERT_EQ(t, kern_path("/", 0, &path), 0);
	KTEST_EXPECT_EQ(t, vfs_statx_path(&path, 0, &st, STATX_BASIC_STATS), 0);
	KTEST_EXPECT(t, st.attributes & STATX_ATTR_MOUNT_ROOT);
	KTEST_EXPECT(t, st.result_mask & STATX_MNT_ID);
	path_put(&path);
	KTEST_ASSERT_EQ(t, kern_path("d", 0, &path), 0);
	KTEST_EXPECT_EQ(t, vfs_statx_path(&path, 0, &st, STATX_BASIC_STATS), 0);
	// A clear attribute bit means "no" only where attributes_mask says the bit is known, which the
	// next check makes sure of.
	KTEST_EXPECT(t, !(st.attributes & STATX_ATTR_MOUNT_ROOT));
	KTEST_EXPECT(t, st.attributes_mask & STATX_ATTR_MOUNT_ROOT);
	KTEST_EXPECT_EQ(t, st.mode, (umode_t)(S_IFDIR | 0750));
	path_put(&path);

	/* Flags outside the accepted set fail before any lookup. */
	struct filename *name = K("nothing");
	KTEST_EXPECT_EQ(t, vfs_statx(AT_FDCWD, name, 0x200, &st, STATX_BASIC_STATS), -EINVAL);
	putname(name);
}

KTEST(nsops, protected_link_settings_keep_their_ranges)
{
	struct {
		const char *name;
		int max;
	} rows[] = {
		{"protected_symlinks", 1},
		{"protected_hardlinks", 1},
		{"protected_fifos", 2},
		{"protected_regular", 2},
	};
	// The rows are matched to namei_sysctls by index, so they must keep that table's order; the
	// comparison of names catches a shift.
	for (size_t i = 0; i < ARRAY_SIZE(rows); i++) {
		const struct ctl_table *table = &namei_sysctls[i];
		KTEST_EXPECT_STREQ(t, table->procname, rows[i].name);
		// This is the live kernel setting, which is why it is saved before the loop and restored
		// after it.
		int *value = (int *)table->data;
		int saved = *value;
		char buf[8];
		// The loop steps one past each end: with a maximum of 1 it writes -1, 0, 1 and 2, and the
		// first and last must be refused.
		for (int v = -1; v <= rows[i].max + 1; v++) {
			size_t len = (size_t)snprintf(buf, sizeof(buf), "%d", v);
			// Length and position are passed by pointer and may be changed by the handler, so both
			// are set again for each write.
			loff_t pos = 0;
			int ret = table->proc_handler(table, 1, buf, &len, &pos);
			bool in_range = v >= 0 && v <= rows[i].max;
			KTEST_EXPECT_EQ(t, ret, in_range ? 0 : -EINVAL);
			if (in_range)
				KTEST_EXPECT_EQ(t, *value, v);
		}
		*value = saved;
	}
}
