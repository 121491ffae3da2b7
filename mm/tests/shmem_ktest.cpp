// tmpfs: mount options and what they do to the root, the block and
// inode-space limits, remount, names (links, renames, whiteouts,
// symlinks, directory sizes) and extended attributes.
#include <initializer_list>

#include <korvu/dcache.h>
#include <korvu/delayed_call.h>
#include <korvu/err.h>
#include <korvu/exportfs.h>
#include <korvu/fileattr.h>
#include <korvu/fs.h>
#include <korvu/fs_context.h>
#include <korvu/kernfs.h>
#include <korvu/kobject.h>
#include <korvu/ktest.h>
#include <korvu/mm.h>
#include <korvu/mount.h>
#include <korvu/namei.h>
#include <korvu/pagemap.h>
#include <korvu/seq_file.h>
#include <korvu/shmem_fs.h>
#include <korvu/sprintf.h>
#include <korvu/stat.h>
#include <korvu/string.h>
#include <korvu/uidgid.h>
#include <korvu/xattr.h>

#include "../../fs/tests/ramfs_fixture.h"
#include "shmem_fixture.h"

namespace {

// Checks tmpfs on small throwaway mounts, driving them through the VFS helpers or by calling their
// operations directly, then comparing return values, inodes and the superblock's counters with
// expected ones. The helpers that come first supply the default block limit, the option text, a
// child's inode and a way to charge one page. Where one mount or setting serves a whole table,
// each row starts from the state the previous row left, so the order of rows matters. The tests of
// machine-wide large-page settings save those settings first and put them back at the end.
unsigned long default_blocks() { return totalram_pages() / 2; }

/* The mount's option text as the mount tables show it. */
void show_options(struct dentry *root, char *text, size_t size)
{
	struct seq_file m = {};

	// The buffer is zeroed and the seq_file told it is one byte shorter, so the text stays
	// NUL-terminated even when it fills the space.
	memset(text, 0, size);
	m.buf = text;
	m.size = size - 1;
	root->d_sb->s_op->show_options(&m, root);
}

// Gives null for a missing name. The lookup's reference is dropped before returning, so the
// pointer is good only while something else, such as the name itself, keeps the inode alive.
struct inode *child_inode(struct dentry *parent, const char *name)
{
	struct dentry *d = ramfs_test_lookup(parent, name);
	struct inode *inode = d ? d->d_inode : nullptr;

	dput(d);
	return inode;
}

/* Charges page index of the file, as a write that reaches it would. */
int write_page(struct dentry *file, pgoff_t index)
{
	struct inode *inode = file->d_inode;
	struct folio *folio = nullptr;
	// The third argument is the file size this write would lead to: index 1 passes 8192 with 4 KiB
	// pages. On success the folio comes back locked and referenced, hence the unlock and put
	// below.
	int err = shmem_get_folio(inode, index, (loff_t)(index + 1) * PAGE_SIZE, &folio, SGP_WRITE);

	if (err)
		return err;
	// A newly allocated page holds no defined data, so it is zeroed before it is marked up to
	// date.
	memset(folio_address(folio), 0, folio_size(folio));
	SetPageUptodate(&folio->page);
	folio_mark_dirty(folio);
	folio_unlock(folio);
	folio_put(folio);
	// The size only grows: writing page 0 after page 1 leaves it at two pages.
	if (i_size_read(inode) < (loff_t)((index + 1) * PAGE_SIZE))
		i_size_write(inode, (loff_t)((index + 1) * PAGE_SIZE));
	return 0;
}

} // namespace

KTEST(shmem, mount_options)
{
	// Sizes round up to whole 4 KiB pages, so 4097 bytes become 2 blocks and show as 8k, and
	// nr_blocks=10 shows as size=40k. Bits of the mode above the permission bits are dropped:
	// 170755 becomes 0755. The two long inode counts sit on either side of the largest accepted
	// one: 2^54 is refused, one less is taken and shown unchanged.
	static const struct {
		const char *options;
		int err;
		umode_t mode;
		uid_t uid;
		unsigned long blocks; /* ~0UL: the default */
		const char *shown;    /* NULL: not compared */
	} cases[] = {
		{nullptr, 0, 01777, 0, ~0UL, ",inode64"},
		{"size=1", 0, 01777, 0, 1, ",size=4k,inode64"},
		{"size=4097", 0, 01777, 0, 2, ",size=8k,inode64"},
		{"size=1M", 0, 01777, 0, 256, ",size=1024k,inode64"},
		{"nr_blocks=10", 0, 01777, 0, 10, ",size=40k,inode64"},
		/* The last of "size" and "nr_blocks" wins. */
		{"nr_blocks=10,size=8k", 0, 01777, 0, 2, nullptr},
		{"size=0", 0, 01777, 0, 0, ",size=0k,inode64"},
		{"mode=0700", 0, 0700, 0, ~0UL, ",mode=700,inode64"},
		{"mode=170755", 0, 0755, 0, ~0UL, ",mode=755,inode64"},
		{"uid=5,gid=6", 0, 01777, 5, ~0UL, ",uid=5,gid=6,inode64"},
		{"inode32", 0, 01777, 0, ~0UL, ",inode32"},
		{"nr_inodes=7", 0, 01777, 0, ~0UL, ",nr_inodes=7,inode64"},
		{"noswap", 0, 01777, 0, ~0UL, ",inode64,noswap"},
		{"mpol=default", 0, 01777, 0, ~0UL, ",inode64"},
		/* "bind:0,2" reaches the parser as one value; whatever the
		 * policy code says of it, the ",2" is no option of its own. */
		{"size=10x", -EINVAL, 0, 0, 0, nullptr},
		{"size=10%x", -EINVAL, 0, 0, 0, nullptr},
		{"nr_blocks=4k2", -EINVAL, 0, 0, 0, nullptr},
		{"nr_inodes=18014398509481984", -EINVAL, 0, 0, 0, nullptr},
		{"nr_inodes=18014398509481983", 0, 01777, 0, ~0UL, ",nr_inodes=18014398509481983,inode64"},
		{"huge=sometimes", -EINVAL, 0, 0, 0, nullptr},
		{"mode=9", -EINVAL, 0, 0, 0, nullptr},
		{"colour=blue", -EINVAL, 0, 0, 0, nullptr},
	};

	for (const auto &c : cases) {
		Tmpfs fs(c.options);

		// Compared for refused mounts as well. Those rows stop at the check that follows, since
		// root() would dereference an error pointer.
		KTEST_EXPECT_EQ(t, fs.err(), c.err);
		if (!fs.ok())
			continue;
		struct inode *root = fs.root()->d_inode;
		struct shmem_sb_info *sbinfo = SHMEM_SB(root->i_sb);

		KTEST_EXPECT_EQ(t, root->i_mode, (umode_t)(S_IFDIR | c.mode));
		// The group is checked only through the shown text, in the "uid=5,gid=6" row.
		KTEST_EXPECT_EQ(t, __kuid_val(root->i_uid), c.uid);
		KTEST_EXPECT_EQ(t, sbinfo->max_blocks, c.blocks == ~0UL ? default_blocks() : c.blocks);
		KTEST_EXPECT_EQ(t, root->i_sb->s_magic, (unsigned long)TMPFS_MAGIC);
		// A new directory counts 40 bytes, as much as two of the 20-byte steps each further name
		// adds.
		KTEST_EXPECT_EQ(t, root->i_size, 40LL);
		KTEST_EXPECT_EQ(t, root->i_nlink, 2u);
		if (c.shown) {
			char text[96];

			show_options(fs.root(), text, sizeof(text));
			KTEST_EXPECT_STREQ(t, text, c.shown);
		}
	}
}

KTEST(shmem, size_as_a_share_of_memory)
{
	static const struct {
		const char *options;
		unsigned int percent;
	} cases[] = {{"size=50%", 50}, {"size=1%", 1}, {"size=100%", 100}, {"size=0%", 0}};

	// Multiplying before dividing keeps the fraction that the rounding up needs. With 1001 pages,
	// 50% is 2050048 bytes or 500.5 pages, so the limit is 501. Dividing the page count first
	// would give 500.
	for (const auto &c : cases) {
		Tmpfs fs(c.options);

		KTEST_ASSERT(t, fs.ok());
		/* Bytes of the share, rounded up to whole pages. */
		unsigned long long bytes = (unsigned long long)totalram_pages() * PAGE_SIZE * c.percent / 100;
		KTEST_EXPECT_EQ(t, SHMEM_SB(fs.root()->d_sb)->max_blocks, (unsigned long)DIV_ROUND_UP(bytes, PAGE_SIZE));
	}
}

KTEST(shmem, huge_option_follows_the_processor)
{
	// Whether this mount succeeds depends on the machine, so both outcomes are checked: the mode
	// is stored and shown, or the option is refused with -EINVAL and no other error.
	Tmpfs fs("huge=within_size");

	/* Large pages need the page-size extension; "never" is always fine. */
	if (fs.ok()) {
		char text[96];

		KTEST_EXPECT_EQ(t, SHMEM_SB(fs.root()->d_sb)->huge, (unsigned char)SHMEM_HUGE_WITHIN_SIZE);
		show_options(fs.root(), text, sizeof(text));
		KTEST_EXPECT_STREQ(t, text, ",inode64,huge=within_size");
	} else {
		KTEST_EXPECT_EQ(t, fs.err(), -EINVAL);
	}
	Tmpfs never("huge=never");
	KTEST_EXPECT(t, never.ok());
}

KTEST(shmem, legacy_option_string_keeps_node_lists_whole)
{
	struct file_system_type *type = get_fs_type("tmpfs");
	KTEST_ASSERT(t, type != nullptr);
	// A context without a mount is enough here: the parsed values can be read straight from it,
	// even after an error.
	struct fs_context *fc = fs_context_for_mount(type, 0);
	put_filesystem(type);
	KTEST_ASSERT(t, !IS_ERR(fc));

	/* A comma before a digit stays inside the value: "mpol" sees
	 * "bind:0,2" and refuses it here as a whole, while "size" and
	 * "mode" around it are applied. */
	char options[] = "size=8k,,mode=700,mpol=bind:0,2";
	// The string sits in a writable array because the parser splits it in place. The empty option
	// between the two commas is passed over.
	int err = fc->ops->parse_monolithic(fc, options);
	struct shmem_options *ctx = (struct shmem_options *)fc->fs_private;

	// 8k is two 4 KiB blocks. Options are applied from left to right, so the values set before
	// "mpol" failed are still in the context.
	KTEST_EXPECT_EQ(t, ctx->blocks, 2ull);
	KTEST_EXPECT_EQ(t, ctx->mode, (umode_t)0700);
	KTEST_EXPECT_EQ(t, err, -EINVAL);
	// This comes last because ctx belongs to the context and goes with it.
	put_fs_context(fc);
}

KTEST(shmem, statfs_reports_limits_and_use)
{
	Tmpfs fs("nr_inodes=4,size=16k");
	KTEST_ASSERT(t, fs.ok());
	struct kstatfs st = {};

	KTEST_ASSERT(t, !IS_ERR(ramfs_test_create(fs.root(), "a")));
	KTEST_ASSERT_EQ(t, fs.root()->d_sb->s_op->statfs(fs.root(), &st), 0);
	KTEST_EXPECT_EQ(t, st.f_type, (long)TMPFS_MAGIC);
	KTEST_EXPECT_EQ(t, st.f_bsize, 4096L);
	KTEST_EXPECT_EQ(t, st.f_namelen, 255L);
	KTEST_EXPECT_EQ(t, st.f_files, 4ull);
	KTEST_EXPECT_EQ(t, st.f_ffree, 2ull); /* the root and "a" */
	KTEST_EXPECT_EQ(t, st.f_blocks, 4ull);
	// The empty file takes an inode but no page, so all four blocks of the 16k remain free.
	KTEST_EXPECT_EQ(t, st.f_bfree, 4ull);

	const u32 *uuid = (const u32 *)fs.root()->d_sb->s_uuid;
	// The file system id folds the 16-byte UUID into two 32-bit words by XOR of the words two
	// apart.
	KTEST_EXPECT_EQ(t, (u32)st.f_fsid.val[0], uuid[0] ^ uuid[2]);
	KTEST_EXPECT_EQ(t, (u32)st.f_fsid.val[1], uuid[1] ^ uuid[3]);

	/* Zero means unlimited, and statfs then reports no totals. */
	Tmpfs unlimited("nr_inodes=0,size=0");
	KTEST_ASSERT(t, unlimited.ok());
	// Cleared so that the first mount's counts of 4 cannot linger in fields that statfs leaves
	// alone.
	st = {};
	KTEST_ASSERT_EQ(t, unlimited.root()->d_sb->s_op->statfs(unlimited.root(), &st), 0);
	KTEST_EXPECT_EQ(t, st.f_files, 0ull);
	KTEST_EXPECT_EQ(t, st.f_blocks, 0ull);
}

KTEST(shmem, inode_limit_gives_enospc_and_recovers)
{
	// The root takes one of the three, which leaves room for two more.
	Tmpfs fs("nr_inodes=3");
	KTEST_ASSERT(t, fs.ok());
	struct dentry *root = fs.root();

	KTEST_ASSERT(t, !IS_ERR(ramfs_test_create(root, "a")));
	KTEST_ASSERT(t, !IS_ERR(ramfs_test_mkdir(root, "d")));
	/* Root, "a" and "d" use the whole budget. */
	KTEST_EXPECT_EQ(t, PTR_ERR(ramfs_test_create(root, "b")), -ENOSPC);
	KTEST_EXPECT_EQ(t, PTR_ERR(ramfs_test_symlink(root, "s", "a")), -ENOSPC);
	// A hard link makes no new inode but is charged like one, so it fails too when the budget is
	// spent.
	KTEST_EXPECT_EQ(t, shmem_test_link(root, "a", root, "a2"), -ENOSPC);
	// The refused creation must leave no name behind.
	KTEST_EXPECT(t, child_inode(root, "b") == nullptr);

	/* Removing a name gives its inode's space back. */
	KTEST_EXPECT_EQ(t, ramfs_test_rmdir(root, "d"), 0);
	// The link takes the space the directory gave back, so the creation after it fails again.
	KTEST_EXPECT_EQ(t, shmem_test_link(root, "a", root, "a2"), 0);
	KTEST_EXPECT_EQ(t, PTR_ERR(ramfs_test_create(root, "b")), -ENOSPC);
	/* Unlinking one of two links gives the link's space back. */
	KTEST_EXPECT_EQ(t, ramfs_test_unlink(root, "a2"), 0);
	KTEST_EXPECT(t, !IS_ERR(ramfs_test_create(root, "b")));
	// The root, "a" and "b" now use all three.
	KTEST_EXPECT_EQ(t, SHMEM_SB(root->d_sb)->free_ispace, 0ul);
	KTEST_EXPECT_EQ(t, ramfs_test_unlink(root, "a"), 0);
	KTEST_EXPECT_EQ(t, ramfs_test_unlink(root, "b"), 0);
	// Only the root is left, so two of the three inodes' worth of space are free.
	KTEST_EXPECT_EQ(t, SHMEM_SB(root->d_sb)->free_ispace, 2ul * BOGO_INODE_SIZE);
}

KTEST(shmem, size_limit_gives_enospc_and_recovers)
{
	// Two pages of 4 KiB, shared by all files on the mount.
	Tmpfs fs("size=8k");
	KTEST_ASSERT(t, fs.ok());
	struct dentry *root = fs.root();
	struct dentry *a = ramfs_test_create(root, "a");
	KTEST_ASSERT(t, !IS_ERR(a));

	KTEST_EXPECT_EQ(t, write_page(a, 0), 0);
	KTEST_EXPECT_EQ(t, write_page(a, 1), 0);
	KTEST_EXPECT_EQ(t, write_page(a, 2), -ENOSPC);
	// Creating an empty file needs no page, so this succeeds on a full mount. Its first write does
	// not.
	struct dentry *b = ramfs_test_create(root, "b");
	KTEST_ASSERT(t, !IS_ERR(b));
	KTEST_EXPECT_EQ(t, write_page(b, 0), -ENOSPC);

	/* The pages of a removed file count no more. */
	KTEST_EXPECT_EQ(t, ramfs_test_unlink(root, "a"), 0);
	KTEST_EXPECT_EQ(t, write_page(b, 0), 0);
	KTEST_EXPECT_EQ(t, write_page(b, 1), 0);
	// "b" now holds exactly the two pages that "a" released, so the freed space was counted back
	// once and not twice.
	KTEST_EXPECT_EQ(t, write_page(b, 2), -ENOSPC);
}

KTEST(shmem, remount_changes_limits_but_not_below_use)
{
	// Ten inodes and four pages. The root, "a" and "b" leave seven inodes' worth of space free.
	Tmpfs fs("nr_inodes=10,size=16k");
	KTEST_ASSERT(t, fs.ok());
	struct dentry *root = fs.root();
	struct shmem_sb_info *sbinfo = SHMEM_SB(root->d_sb);
	struct dentry *a = ramfs_test_create(root, "a");

	KTEST_ASSERT(t, !IS_ERR(a));
	KTEST_ASSERT(t, !IS_ERR(ramfs_test_create(root, "b")));
	KTEST_ASSERT_EQ(t, write_page(a, 0), 0);
	KTEST_ASSERT_EQ(t, write_page(a, 1), 0);

	// The rows run in order on one mount, and a refused row must leave all three values as they
	// were. Raising a limit adds to what is free: 20 inodes with 3 in use leave 17. The 17 in the
	// rows with unlimited inodes is not compared.
	static const struct {
		const char *options;
		int err;
		unsigned long max_blocks, max_inodes, free_ispace;
	} cases[] = {
		/* Three inodes and two pages are in use. */
		{"nr_inodes=2", -EINVAL, 4, 10, 7 * BOGO_INODE_SIZE},
		{"size=4k", -EINVAL, 4, 10, 7 * BOGO_INODE_SIZE},
		{"noswap", -EINVAL, 4, 10, 7 * BOGO_INODE_SIZE},
		{"inode32", 0, 4, 10, 7 * BOGO_INODE_SIZE},
		{"nr_inodes=3,size=8k", 0, 2, 3, 0},
		{"nr_inodes=20", 0, 2, 20, 17 * BOGO_INODE_SIZE},
		/* The owner and mode of the root stay. */
		{"mode=0700,uid=7", 0, 2, 20, 17 * BOGO_INODE_SIZE},
		/* Zero lifts a limit, and it cannot come back. */
		{"size=0", 0, 0, 20, 17 * BOGO_INODE_SIZE},
		{"size=64k", -EINVAL, 0, 20, 17 * BOGO_INODE_SIZE},
		{"nr_inodes=0", 0, 0, 0, 17 * BOGO_INODE_SIZE},
		{"nr_inodes=30", -EINVAL, 0, 0, 17 * BOGO_INODE_SIZE},
	};
	for (const auto &c : cases) {
		KTEST_EXPECT_EQ(t, fs.remount(c.options), c.err);
		KTEST_EXPECT_EQ(t, sbinfo->max_blocks, c.max_blocks);
		KTEST_EXPECT_EQ(t, sbinfo->max_inodes, c.max_inodes);
		// With no inode limit there is no budget to measure, so the free space is checked only
		// while a limit stands.
		if (sbinfo->max_inodes)
			KTEST_EXPECT_EQ(t, sbinfo->free_ispace, c.free_ispace);
	}
	// The remount with "mode=0700,uid=7" was accepted, yet the root keeps the values from the
	// mount.
	KTEST_EXPECT_EQ(t, root->d_inode->i_mode, (umode_t)(S_IFDIR | 01777));
	KTEST_EXPECT_EQ(t, __kuid_val(root->d_inode->i_uid), 0u);
	// The "inode32" row still holds: the later remounts did not name an inode width and so did not
	// reset it.
	KTEST_EXPECT(t, !sbinfo->full_inums);
}

KTEST(shmem, inode32_refuses_after_a_large_number)
{
	Tmpfs fs;
	KTEST_ASSERT(t, fs.ok());
	struct shmem_sb_info *sbinfo = SHMEM_SB(fs.root()->d_sb);

	/* Numbers skip those whose low 32 bits are zero. */
	sbinfo->next_ino = 1ul << 32;
	// The counter stands at 2^32, whose low half is zero, so the file gets 2^32 + 1.
	struct dentry *big = ramfs_test_create(fs.root(), "big");
	KTEST_ASSERT(t, !IS_ERR(big));
	KTEST_EXPECT_EQ(t, big->d_inode->i_ino, (1ul << 32) + 1);
	// A number above 32 bits has been handed out, so the narrow mode can no longer be promised.
	// The refusal leaves full_inums set.
	KTEST_EXPECT_EQ(t, fs.remount("inode32"), -EINVAL);
	KTEST_EXPECT(t, sbinfo->full_inums);

	/* A 32-bit mount wraps to 1 instead. */
	Tmpfs narrow("inode32");
	KTEST_ASSERT(t, narrow.ok());
	// Puts the counter on the last 32-bit number. The first file gets it; the next would have a
	// zero low half, so it gets 1. The two creations must stay in this order.
	SHMEM_SB(narrow.root()->d_sb)->next_ino = 0xffffffffUL;
	struct dentry *last = ramfs_test_create(narrow.root(), "last");
	struct dentry *wrapped = ramfs_test_create(narrow.root(), "wrapped");
	KTEST_ASSERT(t, !IS_ERR(last) && !IS_ERR(wrapped));
	KTEST_EXPECT_EQ(t, last->d_inode->i_ino, 0xfffffffful);
	KTEST_EXPECT_EQ(t, wrapped->d_inode->i_ino, 1ul);
}

KTEST(shmem, directory_sizes_and_links)
{
	Tmpfs fs;
	KTEST_ASSERT(t, fs.ok());
	struct dentry *root = fs.root();
	struct dentry *dir = ramfs_test_mkdir(root, "dir");
	KTEST_ASSERT(t, !IS_ERR(dir));
	struct inode *d = dir->d_inode;

	KTEST_EXPECT_EQ(t, d->i_size, 40LL);
	KTEST_EXPECT_EQ(t, d->i_nlink, 2u);
	// Two links of its own and one for the ".." of "dir".
	KTEST_EXPECT_EQ(t, root->d_inode->i_nlink, 3u);
	for (const char *name : {"x", "y", "z"})
		KTEST_ASSERT(t, !IS_ERR(ramfs_test_create(dir, name)));
	// 40 bytes for the empty directory and 20 for each of three names.
	KTEST_EXPECT_EQ(t, d->i_size, 100LL);

	KTEST_EXPECT_EQ(t, shmem_test_link(dir, "x", dir, "x2"), 0);
	struct inode *x = child_inode(dir, "x");
	KTEST_ASSERT(t, x != nullptr);
	KTEST_EXPECT_EQ(t, x->i_nlink, 2u);
	// Both names lead to the same inode. The directory still grows by 20 bytes, since its size
	// counts names and not inodes.
	KTEST_EXPECT_EQ(t, child_inode(dir, "x2"), x);
	KTEST_EXPECT_EQ(t, d->i_size, 120LL);

	KTEST_EXPECT_EQ(t, ramfs_test_rmdir(root, "dir"), -ENOTEMPTY);
	// "x" and "x2" are unlinked separately: the inode outlives the first removal, and the
	// directory loses 20 bytes for each name.
	for (const char *name : {"x", "x2", "y", "z"})
		KTEST_EXPECT_EQ(t, ramfs_test_unlink(dir, name), 0);
	KTEST_EXPECT_EQ(t, d->i_size, 40LL);
	KTEST_EXPECT_EQ(t, ramfs_test_rmdir(root, "dir"), 0);
	// Removing "dir" takes back the link of its ".." and the 20 bytes of its name.
	KTEST_EXPECT_EQ(t, root->d_inode->i_nlink, 2u);
	KTEST_EXPECT_EQ(t, root->d_inode->i_size, 40LL);
}

KTEST(shmem, rename_moves_replaces_exchanges_and_whiteouts)
{
	Tmpfs fs;
	KTEST_ASSERT(t, fs.ok());
	struct dentry *root = fs.root();
	struct dentry *a = ramfs_test_mkdir(root, "a");
	struct dentry *b = ramfs_test_mkdir(root, "b");
	KTEST_ASSERT(t, !IS_ERR(a) && !IS_ERR(b));
	KTEST_ASSERT(t, !IS_ERR(ramfs_test_create(a, "f")));
	KTEST_ASSERT(t, !IS_ERR(ramfs_test_create(b, "g")));
	// Kept so that later checks can tell a moved inode from a new one under the same name.
	struct inode *f = child_inode(a, "f");

	// A flag the rename does not accept. Both names must survive the refusal, as the next step
	// renames them again.
	KTEST_EXPECT_EQ(t, shmem_test_rename(a, "f", b, "g", 0x8), -EINVAL);

	/* Replacing: "g" goes, "f" lives on under its name. */
	KTEST_EXPECT_EQ(t, shmem_test_rename(a, "f", b, "g", 0), 0);
	KTEST_EXPECT_EQ(t, child_inode(b, "g"), f);
	KTEST_EXPECT(t, child_inode(a, "f") == nullptr);
	// "a" lost its only entry, 60 down to 40 bytes. "b" lost "g" and gained "f" under that name,
	// so it stays at 60.
	KTEST_EXPECT_EQ(t, a->d_inode->i_size, 40LL);
	KTEST_EXPECT_EQ(t, b->d_inode->i_size, 60LL);

	/* A directory moving between parents moves its ".." link. */
	KTEST_ASSERT(t, !IS_ERR(ramfs_test_mkdir(a, "sub")));
	KTEST_EXPECT_EQ(t, a->d_inode->i_nlink, 3u);
	KTEST_EXPECT_EQ(t, shmem_test_rename(a, "sub", b, "sub", 0), 0);
	KTEST_EXPECT_EQ(t, a->d_inode->i_nlink, 2u);
	KTEST_EXPECT_EQ(t, b->d_inode->i_nlink, 3u);

	/* A non-empty directory cannot be replaced. */
	KTEST_ASSERT(t, !IS_ERR(ramfs_test_mkdir(a, "full")));
	KTEST_ASSERT(t, !IS_ERR(ramfs_test_create(b, "sub2")));
	struct dentry *sub = ramfs_test_lookup(b, "sub");
	KTEST_ASSERT(t, sub != nullptr);
	KTEST_ASSERT(t, !IS_ERR(ramfs_test_create(sub, "inside")));
	// The lookup's reference is only needed to create "inside", so it is dropped before the
	// rename.
	dput(sub);
	// Despite its name, "full" is the empty directory here. The target "sub" holds "inside", and
	// that is what blocks the replacement.
	KTEST_EXPECT_EQ(t, shmem_test_rename(a, "full", b, "sub", 0), -ENOTEMPTY);

	/* Exchange swaps the two inodes. */
	struct inode *g = child_inode(b, "g");
	// One is a regular file and the other a directory, so the exchange also has to work between
	// different types. Both keep a name throughout, so the pointers stay valid.
	struct inode *full = child_inode(a, "full");
	KTEST_EXPECT_EQ(t, shmem_test_rename(b, "g", a, "full", RENAME_EXCHANGE), 0);
	KTEST_EXPECT_EQ(t, child_inode(a, "full"), g);
	KTEST_EXPECT_EQ(t, child_inode(b, "g"), full);

	/* Whiteout leaves a character device 0/0 under the old name. */
	KTEST_EXPECT_EQ(t, shmem_test_rename(b, "sub2", a, "moved", RENAME_WHITEOUT), 0);
	struct inode *wh = child_inode(b, "sub2");
	KTEST_ASSERT(t, wh != nullptr);
	// The mode is the bare file type, without permission bits.
	KTEST_EXPECT_EQ(t, wh->i_mode, (umode_t)S_IFCHR);
	KTEST_EXPECT_EQ(t, wh->i_rdev, (dev_t)0);
	KTEST_EXPECT(t, child_inode(a, "moved") != nullptr);
}

KTEST(shmem, symlink_bodies)
{
	Tmpfs fs;
	KTEST_ASSERT(t, fs.ok());
	// Room for the longest target tried, 4096 characters, and its NUL. It is static to keep a
	// page-sized array off the kernel stack.
	static char target[4097];
	// The lengths sit on both sides of two limits, each counting the NUL: 127 characters fill 128
	// bytes and stay short, 128 characters need a page, 4095 just fill that page, and 4096 are too
	// long.
	static const struct {
		size_t len;
		int err;
		bool short_body;
	} cases[] = {
		{1, 0, true},
		{127, 0, true},
		{128, 0, false},
		{4095, 0, false},
		{4096, -ENAMETOOLONG, false},
	};

	for (const auto &c : cases) {
		char name[16];

		// The fill letter follows the length, so a body left from another row would not match: 1
		// gives 'b', 127 'x', 128 'y' and 4095 'n'.
		memset(target, 'a' + (int)(c.len % 26), c.len);
		target[c.len] = '\0';
		snprintf(name, sizeof(name), "l%zu", c.len);
		struct dentry *l = ramfs_test_symlink(fs.root(), name, target);
		if (c.err) {
			KTEST_EXPECT_EQ(t, PTR_ERR(l), (long)c.err);
			continue;
		}
		KTEST_ASSERT(t, !IS_ERR(l));
		struct inode *inode = child_inode(fs.root(), name);
		KTEST_ASSERT(t, inode != nullptr);
		KTEST_EXPECT_EQ(t, inode->i_size, (loff_t)c.len);
		KTEST_EXPECT_EQ(t, inode->i_op == &shmem_short_symlink_operations, c.short_body);
		// A short body takes no page-cache page; a long one takes exactly one.
		KTEST_EXPECT_EQ(t, inode->i_mapping->nrpages, c.short_body ? 0ul : 1ul);

		struct dentry *d = ramfs_test_lookup(fs.root(), name);
		// get_link may leave a release in this call, for instance of the page that holds the body.
		// It runs only after the comparison, because the body may not be valid afterwards.
		DEFINE_DELAYED_CALL(done);
		const char *body = inode->i_op->get_link(d, inode, &done);
		KTEST_ASSERT(t, !IS_ERR(body));
		KTEST_EXPECT_STREQ(t, body, target);
		do_delayed_call(&done);
		dput(d);
	}
}

KTEST(shmem, xattrs_set_get_remove_and_space)
{
	// The root and "f" use two of the three, so one inode's worth of space is left for attributes.
	Tmpfs fs("nr_inodes=3");
	KTEST_ASSERT(t, fs.ok());
	struct dentry *f = ramfs_test_create(fs.root(), "f");
	KTEST_ASSERT(t, !IS_ERR(f));
	struct inode *inode = f->d_inode;
	const struct xattr_handler *const *handlers = inode->i_sb->s_xattr;
	struct shmem_sb_info *sbinfo = SHMEM_SB(inode->i_sb);
	char buf[32];

	KTEST_ASSERT(t, handlers != nullptr);
	KTEST_EXPECT_STREQ(t, handlers[0]->prefix, "security.");
	KTEST_EXPECT_STREQ(t, handlers[1]->prefix, "trusted.");
	KTEST_EXPECT_STREQ(t, handlers[2]->prefix, "user.");
	KTEST_EXPECT(t, handlers[3] == nullptr);

	/* Handlers get the name after their prefix, inside the full name. */
	static const char trusted[] = "trusted.colour", security[] = "security.label";
	const struct xattr_handler *th = handlers[1], *sh = handlers[0];
	// The offsets skip the prefixes: "trusted." has 8 characters and "security." has 9.
	const char *tname = trusted + 8, *sname = security + 9;
	unsigned long before = sbinfo->free_ispace;

	KTEST_EXPECT_EQ(t, th->get(th, f, inode, tname, buf, sizeof(buf)), -ENODATA);
	// XATTR_REPLACE needs an existing attribute and XATTR_CREATE a missing one, so the same value
	// is first refused and then stored.
	KTEST_EXPECT_EQ(t, th->set(th, &nop_mnt_idmap, f, inode, tname, "blue", 4, XATTR_REPLACE), -ENODATA);
	KTEST_EXPECT_EQ(t, th->set(th, &nop_mnt_idmap, f, inode, tname, "blue", 4, XATTR_CREATE), 0);
	// The charge covers the full name, prefix included, and the 4 bytes of the value.
	KTEST_EXPECT_EQ(t, sbinfo->free_ispace, before - simple_xattr_space(trusted, 4));
	KTEST_EXPECT_EQ(t, th->set(th, &nop_mnt_idmap, f, inode, tname, "red", 3, XATTR_CREATE), -EEXIST);
	// A null buffer of size 0 asks only for the length. A real buffer that is too short, 3 bytes
	// for "blue", is refused rather than given a cut value.
	KTEST_EXPECT_EQ(t, th->get(th, f, inode, tname, nullptr, 0), 4);
	KTEST_EXPECT_EQ(t, th->get(th, f, inode, tname, buf, 3), -ERANGE);
	KTEST_EXPECT_EQ(t, th->set(th, &nop_mnt_idmap, f, inode, tname, "green", 5, 0), 0);
	// The value is stored without a NUL, so the buffer is zeroed to let the five bytes be compared
	// as a string.
	memset(buf, 0, sizeof(buf));
	KTEST_EXPECT_EQ(t, th->get(th, f, inode, tname, buf, sizeof(buf)), 5);
	KTEST_EXPECT_STREQ(t, buf, "green");
	/* Replacing charges only the new value. */
	KTEST_EXPECT_EQ(t, sbinfo->free_ispace, before - simple_xattr_space(trusted, 5));

	KTEST_EXPECT_EQ(t, sh->set(sh, &nop_mnt_idmap, f, inode, sname, "x", 1, 0), 0);
	KTEST_EXPECT_EQ(t, sh->get(sh, f, inode, sname, buf, sizeof(buf)), 1);
	/* The same suffix in another name space is another attribute. */
	static const char trusted_label[] = "trusted.label";
	KTEST_EXPECT_EQ(t, th->get(th, f, inode, trusted_label + 8, buf, sizeof(buf)), -ENODATA);

	/* Names listed in descending order, each with its NUL. */
	ssize_t len = inode->i_op->listxattr(f, nullptr, 0);
	// Each name is 14 characters and a NUL, and sizeof counts both: 15 + 15 = 30 bytes.
	KTEST_EXPECT_EQ(t, len, (ssize_t)(sizeof(trusted) + sizeof(security)));
	char list[64] = {};
	KTEST_EXPECT_EQ(t, inode->i_op->listxattr(f, list, sizeof(list)), len);
	// The comparison ends at the first NUL, so it checks which name comes first; the returned
	// length accounts for the second.
	KTEST_EXPECT_STREQ(t, list, "trusted.colour");
	KTEST_EXPECT_EQ(t, inode->i_op->listxattr(f, list, 4), (ssize_t)-ERANGE);

	/* Removal gives the space back. */
	KTEST_EXPECT_EQ(t, th->set(th, &nop_mnt_idmap, f, inode, tname, nullptr, 0, 0), 0);
	KTEST_EXPECT_EQ(t, th->get(th, f, inode, tname, buf, sizeof(buf)), -ENODATA);
	// A null value asks for removal. With XATTR_REPLACE, removing what is already gone is an
	// error.
	KTEST_EXPECT_EQ(t, th->set(th, &nop_mnt_idmap, f, inode, tname, nullptr, 0, XATTR_REPLACE), -ENODATA);

	/* A value that does not fit the inode budget is refused, whole. */
	static char big[2 * BOGO_INODE_SIZE];
	// The value alone is two inodes' worth, while less than one is free. The length query that
	// follows shows that no part of it was stored.
	KTEST_EXPECT_EQ(t, th->set(th, &nop_mnt_idmap, f, inode, tname, big, sizeof(big), 0), -ENOSPC);
	KTEST_EXPECT_EQ(t, th->get(th, f, inode, tname, nullptr, 0), -ENODATA);
}

KTEST(shmem, new_inodes_inherit_noatime_and_nodump)
{
	Tmpfs fs;
	KTEST_ASSERT(t, fs.ok());
	struct dentry *dir = ramfs_test_mkdir(fs.root(), "dir");
	KTEST_ASSERT(t, !IS_ERR(dir));

	// Written to the field directly, so the directory's own i_flags do not change. The append flag
	// is there to show that not everything is inherited.
	SHMEM_I(dir->d_inode)->fsflags = SHMEM_NOATIME_FL | SHMEM_NODUMP_FL | SHMEM_APPEND_FL;
	KTEST_ASSERT(t, !IS_ERR(ramfs_test_create(dir, "f")));
	struct inode *f = child_inode(dir, "f");
	KTEST_ASSERT(t, f != nullptr);
	KTEST_EXPECT_EQ(t, SHMEM_I(f)->fsflags, SHMEM_NOATIME_FL | SHMEM_NODUMP_FL);
	// The inherited flags must also reach i_flags on the new inode, not just the stored copy.
	KTEST_EXPECT(t, f->i_flags & S_NOATIME);
	KTEST_EXPECT(t, !(f->i_flags & S_APPEND));
}

KTEST(shmem, file_handles_find_the_inode_while_it_lives)
{
	Tmpfs fs;
	KTEST_ASSERT(t, fs.ok());
	struct dentry *f = ramfs_test_create(fs.root(), "f");
	KTEST_ASSERT(t, !IS_ERR(f));
	struct inode *inode = f->d_inode;
	u32 fh[4] = {};
	// Lengths count 32-bit words. A handle needs three, so two are refused and len is set to the
	// size required.
	int len = 2;

	KTEST_EXPECT_EQ(t, shmem_encode_fh(inode, fh, &len, nullptr), (int)FILEID_INVALID);
	KTEST_EXPECT_EQ(t, len, 3);
	// The failed attempt must not have hashed the inode.
	KTEST_EXPECT(t, inode_unhashed(inode));
	// More room than needed is fine: len comes back as the three words used.
	len = 4;
	KTEST_EXPECT_EQ(t, shmem_encode_fh(inode, fh, &len, nullptr), (int)FILEID_INO32_GEN);
	KTEST_EXPECT_EQ(t, len, 3);
	KTEST_EXPECT_EQ(t, fh[0], inode->i_generation);
	KTEST_EXPECT_EQ(t, fh[1], (u32)inode->i_ino);
	/* Exporting hashes the inode so that a handle can find it. */
	KTEST_EXPECT(t, !inode_unhashed(inode));

	// The lookup returns the dentry that already exists, with a reference that has to be dropped.
	struct dentry *found = shmem_fh_to_dentry(inode->i_sb, (struct fid *)fh, 3, FILEID_INO32_GEN);
	KTEST_EXPECT_EQ(t, found, f);
	dput(found);
	// The handle itself is still right, but a stated length of two words is too short to be read.
	KTEST_EXPECT(t, shmem_fh_to_dentry(inode->i_sb, (struct fid *)fh, 2, FILEID_INO32_GEN) == nullptr);
	/* A wrong generation names nothing. */
	fh[0]++;
	KTEST_EXPECT(t, shmem_fh_to_dentry(inode->i_sb, (struct fid *)fh, 3, FILEID_INO32_GEN) == nullptr);
	KTEST_EXPECT_EQ(t, PTR_ERR(shmem_get_parent(f)), -ESTALE);
}

KTEST(shmem, global_huge_setting_reads_and_writes)
{
	int saved = shmem_huge;
	unsigned long saved_inherit = huge_shmem_orders_inherit;
	// Writing the global setting can also change the mode of the internal mount, so that is saved
	// too.
	unsigned char saved_mount = SHMEM_SB(shm_mnt->mnt_sb)->huge;
	char buf[96];

	/* Every write below is valid only with large pages. */
	shmem_huge = SHMEM_HUGE_NEVER;
	// Brackets mark the current choice, and the return value is the length of the text.
	ssize_t shown = shmem_enabled_show(nullptr, nullptr, buf);
	KTEST_EXPECT_EQ(t, shown, (ssize_t)strlen(buf));
	KTEST_EXPECT_STREQ(t, buf, "always within_size advise [never] deny force\n");

	// The rows build on each other. A successful write returns the whole count with any newline,
	// so "advise\n" gives 7. Words must match in full and in case: "Never" and a longer word that
	// begins with "never" are refused, and the last accepted setting stays.
	static const struct {
		const char *text;
		ssize_t ret;
		int huge;	    /* shmem_huge afterwards */
		unsigned char mnt; /* the internal mount's mode afterwards */
	} cases[] = {
		{"always", 6, SHMEM_HUGE_ALWAYS, SHMEM_HUGE_ALWAYS},
		{"advise\n", 7, SHMEM_HUGE_ADVISE, SHMEM_HUGE_ADVISE},
		/* "deny" and "force" leave the internal mount alone. */
		{"deny", 4, SHMEM_HUGE_DENY, SHMEM_HUGE_ADVISE},
		{"force\n", 6, SHMEM_HUGE_FORCE, SHMEM_HUGE_ADVISE},
		{"sometimes", -EINVAL, SHMEM_HUGE_FORCE, SHMEM_HUGE_ADVISE},
		{"Never", -EINVAL, SHMEM_HUGE_FORCE, SHMEM_HUGE_ADVISE},
		{"neverneverneverx", -EINVAL, SHMEM_HUGE_FORCE, SHMEM_HUGE_ADVISE},
		{"never", 5, SHMEM_HUGE_NEVER, SHMEM_HUGE_NEVER},
	};
	// The temporary mount is gone by the end of the statement; only the answer whether large pages
	// are accepted is kept.
	bool large_pages = Tmpfs("huge=always").ok();
	for (const auto &c : cases) {
		if (!large_pages)
			break;
		KTEST_EXPECT_EQ(t, shmem_enabled_store(nullptr, nullptr, c.text, strlen(c.text)), c.ret);
		KTEST_EXPECT_EQ(t, shmem_huge, c.huge);
		KTEST_EXPECT_EQ(t, SHMEM_SB(shm_mnt->mnt_sb)->huge, c.mnt);
	}

	/* Forcing needs the 2 MiB size alone in the inherit mask. */
	huge_shmem_orders_inherit = BIT(9) | BIT(4);
	// With 4 KiB pages, bit 9 is 2 MiB and bit 4 is 64 KiB. The extra size makes this write fail,
	// and the empty mask makes the next one fail.
	KTEST_EXPECT_EQ(t, shmem_enabled_store(nullptr, nullptr, "force", 5), (ssize_t)-EINVAL);
	huge_shmem_orders_inherit = 0;
	KTEST_EXPECT_EQ(t, shmem_enabled_store(nullptr, nullptr, "force", 5), (ssize_t)-EINVAL);

	// Restored by assignment and not through the store function, which can refuse a value or
	// change the internal mount along with it.
	huge_shmem_orders_inherit = saved_inherit;
	shmem_huge = saved;
	SHMEM_SB(shm_mnt->mnt_sb)->huge = saved_mount;
}

/* A per-size directory under /sys/kernel/mm/transparent_hugepage. */
static struct kobject *thpsize_dir(const char *name)
{
	struct kernfs_node *thp = kernfs_find_and_get(mm_kobj->sd, "transparent_hugepage");
	struct kernfs_node *dir;
	struct kobject *kobj;

	if (!thp)
		return nullptr;
	dir = kernfs_find_and_get(thp, name);
	kernfs_put(thp);
	if (!dir)
		return nullptr;
	// The node's private pointer is the kobject. No reference is kept, so the result relies on the
	// directory staying registered for the length of the test.
	kobj = (struct kobject *)dir->priv;
	kernfs_put(dir);
	return kobj;
}

KTEST(shmem, per_size_setting_moves_one_bit)
{
	// One mask per policy and one bit per page order. "never" has no mask: it is the absence of
	// the bit in all four.
	unsigned long *masks[] = {&huge_shmem_orders_always, &huge_shmem_orders_inherit,
				  &huge_shmem_orders_within_size, &huge_shmem_orders_madvise};
	unsigned long saved[4];
	char buf[64];
	struct kobject *pmd = thpsize_dir("hugepages-2048kB"), *small = thpsize_dir("hugepages-64kB");

	// Checked before anything is saved or changed, so stopping here leaves nothing to restore.
	KTEST_ASSERT(t, pmd && small);

	for (int i = 0; i < 4; i++)
		saved[i] = *masks[i];
	static const struct {
		const char *text;
		ssize_t ret;
		const char *shown;
	} cases[] = {
		{"always", 6, "[always] inherit within_size advise never\n"},
		{"within_size\n", 12, "always inherit [within_size] advise never\n"},
		{"advise", 6, "always inherit within_size [advise] never\n"},
		{"inherit", 7, "always [inherit] within_size advise never\n"},
		{"never", 5, "always inherit within_size advise [never]\n"},
		{"maybe", -EINVAL, "always inherit within_size advise [never]\n"},
	};
	// The rows run in order on the 2 MiB directory, so the refused "maybe" must still show the
	// "never" set before it.
	for (const auto &c : cases) {
		KTEST_EXPECT_EQ(t, thpsize_shmem_enabled_store(pmd, nullptr, c.text, strlen(c.text)), c.ret);
		thpsize_shmem_enabled_show(pmd, nullptr, buf);
		KTEST_EXPECT_STREQ(t, buf, c.shown);
		// Counts the masks that hold the 2 MiB bit. Choosing a policy has to clear the bit in the
		// other masks, so there is one at most, and none after "never".
		int set = 0;
		for (unsigned long *m : masks)
			set += test_bit(9, m);
		KTEST_EXPECT_LE(t, set, 1);
	}
	/* Each directory sets its own order's bit only. */
	KTEST_EXPECT_EQ(t, thpsize_shmem_enabled_store(pmd, nullptr, "advise", 6), (ssize_t)6);
	// 64 KiB is 16 pages, order 4, and 2 MiB is 512 pages, order 9. The two writes must not touch
	// each other's bit.
	KTEST_EXPECT_EQ(t, thpsize_shmem_enabled_store(small, nullptr, "always", 6), (ssize_t)6);
	KTEST_EXPECT(t, test_bit(4, &huge_shmem_orders_always));
	KTEST_EXPECT(t, !test_bit(9, &huge_shmem_orders_always));
	KTEST_EXPECT(t, test_bit(9, &huge_shmem_orders_madvise));
	thpsize_shmem_enabled_show(small, nullptr, buf);
	KTEST_EXPECT_STREQ(t, buf, "[always] inherit within_size advise never\n");
	thpsize_shmem_enabled_show(pmd, nullptr, buf);
	KTEST_EXPECT_STREQ(t, buf, "always inherit within_size [advise] never\n");
	// Whole masks are put back, which restores both sizes at once.
	for (int i = 0; i < 4; i++)
		*masks[i] = saved[i];
}

KTEST(shmem, attribute_flags_show_in_getattr)
{
	Tmpfs fs;
	KTEST_ASSERT(t, fs.ok());
	struct dentry *f = ramfs_test_create(fs.root(), "f");
	KTEST_ASSERT(t, !IS_ERR(f));
	struct inode *inode = f->d_inode;
	struct path path = {.mnt = fs.mnt(), .dentry = f};
	struct fileattr fa = {};

	// Each row replaces the full set of flags, so the second also clears append. FS_NOATIME_FL is
	// stored but has no bit among the reported attributes, hence 0.
	static const struct {
		u32 flags;
		int err;
		u64 attributes; /* reported by getattr afterwards */
	} cases[] = {
		{FS_APPEND_FL, 0, STATX_ATTR_APPEND},
		{FS_IMMUTABLE_FL | FS_NODUMP_FL, 0, STATX_ATTR_IMMUTABLE | STATX_ATTR_NODUMP},
		{0, 0, 0},
		{FS_NOATIME_FL, 0, 0},
		/* Outside the four: refused, nothing changes. */
		{FS_APPEND_FL | FS_SYNC_FL, -EOPNOTSUPP, 0},
	};
	for (const auto &c : cases) {
		// Fresh for each row, so that bits reported for the previous one cannot remain.
		struct kstat st = {};

		fileattr_fill_flags(&fa, c.flags);
		KTEST_EXPECT_EQ(t, inode->i_op->fileattr_set(&nop_mnt_idmap, f, &fa), c.err);
		KTEST_ASSERT_EQ(t, inode->i_op->getattr(&nop_mnt_idmap, &path, &st, STATX_BTIME, 0), 0);
		KTEST_EXPECT_EQ(t, st.attributes, c.attributes);
		// The mask names the attributes the file system can report, and holds all three even while
		// they are off.
		KTEST_EXPECT_EQ(t, st.attributes_mask & (STATX_ATTR_APPEND | STATX_ATTR_IMMUTABLE | STATX_ATTR_NODUMP),
				(u64)(STATX_ATTR_APPEND | STATX_ATTR_IMMUTABLE | STATX_ATTR_NODUMP));
		KTEST_EXPECT(t, st.result_mask & STATX_BTIME);
	}
	// Left from the fourth row: the refused fifth neither cleared it nor applied its append half.
	KTEST_EXPECT(t, inode->i_flags & S_NOATIME);
	KTEST_EXPECT(t, !(inode->i_flags & (S_APPEND | S_IMMUTABLE)));

	struct fileattr got = {};
	KTEST_EXPECT_EQ(t, inode->i_op->fileattr_get(f, &got), 0);
	KTEST_EXPECT_EQ(t, got.flags, (u32)FS_NOATIME_FL);
}

KTEST(shmem, security_attributes_at_creation)
{
	Tmpfs fs("nr_inodes=3");
	KTEST_ASSERT(t, fs.ok());
	struct dentry *f = ramfs_test_create(fs.root(), "f");
	KTEST_ASSERT(t, !IS_ERR(f));
	struct inode *inode = f->d_inode;
	struct shmem_sb_info *sbinfo = SHMEM_SB(inode->i_sb);
	// Values are passed by length without their NUL: 2 and 6 bytes. The list ends at the entry
	// with a null name.
	char one[] = "v1", two[] = "value2";
	char buf[16] = {};

	/* Space for both is taken at once, each charged with its prefix. */
	const struct xattr pair[] = {{"selinux", one, 2}, {"ima", two, 6}, {nullptr, nullptr, 0}};
	unsigned long before = sbinfo->free_ispace;
	KTEST_EXPECT_EQ(t, shmem_initxattrs(inode, pair, nullptr), 0);
	KTEST_EXPECT_EQ(t, sbinfo->free_ispace,
			before - simple_xattr_space("security.selinux", 2) - simple_xattr_space("security.ima", 6));
	// buf starts zeroed and is longer than the value, so the 6 bytes read back as a string.
	KTEST_EXPECT_EQ(t, simple_xattr_get(&SHMEM_I(inode)->xattrs, "security.ima", buf, sizeof(buf)), 6);
	KTEST_EXPECT_STREQ(t, buf, "value2");
	// The name is stored only with its "security." prefix, so the bare one finds nothing.
	KTEST_EXPECT_EQ(t, simple_xattr_get(&SHMEM_I(inode)->xattrs, "selinux", buf, sizeof(buf)), -ENODATA);

	/* More than the budget holds: refused, nothing stored or charged. */
	static char big[BOGO_INODE_SIZE];
	const struct xattr huge[] = {{"big", big, sizeof(big)}, {nullptr, nullptr, 0}};
	// Taken again because the first pair has already been charged. The value alone is a full
	// inode's worth, more than what is left.
	before = sbinfo->free_ispace;
	KTEST_EXPECT_EQ(t, shmem_initxattrs(inode, huge, nullptr), -ENOSPC);
	KTEST_EXPECT_EQ(t, sbinfo->free_ispace, before);
	// Together with the unchanged free space, this shows that the refusal left nothing half done.
	KTEST_EXPECT_EQ(t, simple_xattr_get(&SHMEM_I(inode)->xattrs, "security.big", nullptr, 0), -ENODATA);
}
