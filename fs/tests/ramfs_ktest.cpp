// ramfs and the simple-directory library under it: mount options, names
// made and removed through the directory operations, link counts, and
// directory listings through the per-open cursor.
#include <korvu/attr.h>
#include <korvu/dcache.h>
#include <korvu/err.h>
#include <korvu/fs.h>
#include <korvu/ktest.h>
#include <korvu/mount.h>
#include <korvu/namei.h>
#include <korvu/pagemap.h>
#include <korvu/ramfs.h>
#include <korvu/seq_file.h>
#include <korvu/stat.h>
#include <korvu/string.h>
#include <uapi/korvu/fs.h>

#include "ramfs_fixture.h"

namespace {

/* One fresh instance for a case, unmounted at the end. */
class Ramfs {
public:
	// A constructor cannot return an error, so mnt_ may hold an error pointer; check ok() before
	// using root() or mnt().
	explicit Ramfs(const char *options = nullptr) : mnt_(ramfs_test_mount(options)) {}
	~Ramfs()
	{
		if (!IS_ERR(mnt_))
			kern_unmount(mnt_);
	}
	bool ok() const { return !IS_ERR(mnt_); }
	int err() const { return IS_ERR(mnt_) ? (int)PTR_ERR(mnt_) : 0; }
	struct vfsmount *mnt() const { return mnt_; }
	struct dentry *root() const { return mnt_->mnt_root; }

private:
	struct vfsmount *mnt_;
};

/* A directory listing: the names seen, at most limit per call. */
struct Listing {
	struct dir_context ctx;
	char names[16][16];
	unsigned char types[16];
	// Counts over all calls and is not reset by a read, so several reads into one Listing append
	// to it.
	int n;
	int limit; /* entries accepted by the current call */
};

// The actor that iterate_shared calls for an entry. Returning false refuses the entry and ends the
// call, which leaves that entry for the next read; this is how a test stops a listing part way.
bool collect(struct dir_context *ctx, const char *name, int len, loff_t pos, u64 ino, unsigned type)
{
	Listing *l = container_of(ctx, Listing, ctx);

	// Checked before anything is stored: limit bounds this call, 16 bounds the arrays over all
	// calls.
	if (l->limit == 0 || l->n == 16)
		return false;
	l->limit--;
	// The length comes from len, not from a terminator, and is cut to 15 so that the terminator
	// written next still fits: a name of 20 bytes is kept as its first 15.
	memcpy(l->names[l->n], name, min(len, 15));
	l->names[l->n][min(len, 15)] = '\0';
	l->types[l->n] = (unsigned char)type;
	l->n++;
	return true;
}

/* An open directory, read through its file operations. */
class OpenDir {
public:
	// Fills in a file record by hand, with the position starting at 0. No reference to mnt or dir
	// is taken here, so the mount must outlive this object; the tests get that by declaring it
	// after their Ramfs, since locals are destroyed in reverse order.
	OpenDir(struct vfsmount *mnt, struct dentry *dir)
	{
		file_.f_path.mnt = mnt;
		file_.f_path.dentry = dir;
		file_.f_inode = dir->d_inode;
		file_.f_op = dir->d_inode->i_fop;
		err_ = file_.f_op->open(file_.f_inode, &file_);
	}
	~OpenDir()
	{
		// A failed open left nothing to release.
		if (!err_)
			file_.f_op->release(file_.f_inode, &file_);
	}
	int err() const { return err_; }
	/* One read of at most limit entries into l. */
	void read(Listing *l, int limit)
	{
		l->ctx.actor = collect;
		// The position travels from the file into the context and back after the call, so the next
		// read continues where this one stopped.
		l->ctx.pos = file_.f_pos;
		l->limit = limit;
		// The fixture changes names under the exclusive form of this lock, so one read sees a
		// directory that holds still, while changes can fall between two reads.
		inode_lock_shared(file_.f_inode);
		file_.f_op->iterate_shared(&file_, &l->ctx);
		inode_unlock_shared(file_.f_inode);
		file_.f_pos = l->ctx.pos;
	}
	loff_t seek(loff_t off, int whence) { return file_.f_op->llseek(&file_, off, whence); }

private:
	struct file file_ = {};
	int err_;
};

// The bound check makes a listing that is too short fail the comparison instead of matching an
// unused slot.
bool listed(const Listing &l, int i, const char *name) { return i < l.n && !strcmp(l.names[i], name); }

} // namespace

KTEST(ramfs, mount_mode_option)
{
	// The mode is read as octal: 700 gives 0700, while 8 is no octal digit and fails the mount.
	// The shown text is empty whenever the mode ends up as 0755, be it by default, after an
	// ignored option, or because 170755 lost its higher bits.
	static const struct {
		const char *options;
		int err;
		umode_t mode;
		const char *shown; /* by show_options */
	} cases[] = {
		{nullptr, 0, 0755, ""},
		{"mode=700", 0, 0700, ",mode=700"},
		{"mode=1777", 0, 01777, ",mode=1777"},
		/* Only the permission bits are kept. */
		{"mode=170755", 0, 0755, ""},
		/* Options ramfs does not have are ignored. */
		{"size=10m", 0, 0755, ""},
		{"mode=8", -EINVAL, 0, nullptr},
	};

	for (const auto &c : cases) {
		Ramfs fs(c.options);

		KTEST_EXPECT_EQ(t, fs.err(), c.err);
		// A failed mount has no root to look at, so the mode and text of that row are never
		// compared.
		if (!fs.ok())
			continue;
		KTEST_EXPECT_EQ(t, fs.root()->d_inode->i_mode, (umode_t)(S_IFDIR | c.mode));
		KTEST_EXPECT_EQ(t, fs.root()->d_sb->s_magic, (unsigned long)RAMFS_MAGIC);
		KTEST_EXPECT_EQ(t, fs.root()->d_inode->i_nlink, 2u);

		// The buffer is zeroed and the last byte is kept out of the size given to the seq_file, so
		// the text ends in a terminator for the string comparison.
		char text[32] = {};
		struct seq_file m = {.buf = text, .size = sizeof(text) - 1};
		KTEST_EXPECT_EQ(t, fs.root()->d_sb->s_op->show_options(&m, fs.root()), 0);
		KTEST_EXPECT_STREQ(t, text, c.shown);
	}
}

KTEST(ramfs, statfs)
{
	Ramfs fs;
	KTEST_ASSERT(t, fs.ok());
	struct kstatfs st;

	// Starts from all ones, so the zeros expected below must have been written by statfs and
	// cannot be left over.
	memset(&st, 0xff, sizeof(st));
	KTEST_ASSERT_EQ(t, fs.root()->d_sb->s_op->statfs(fs.root(), &st), 0);
	KTEST_EXPECT_EQ(t, st.f_type, (long)RAMFS_MAGIC);
	KTEST_EXPECT_EQ(t, st.f_bsize, 4096L);
	KTEST_EXPECT_EQ(t, st.f_namelen, 255L);
	KTEST_EXPECT_EQ(t, st.f_blocks, 0ull);
	KTEST_EXPECT_EQ(t, st.f_files, 0ull);
	dev_t dev = fs.root()->d_sb->s_dev;
	// The device number is packed with the low 8 bits of the minor at the bottom, the major from
	// bit 8 and the rest of the minor from bit 20. Major 0 and minor 300 (0x12c) give 0x10002c.
	KTEST_EXPECT_EQ(t, st.f_fsid.val[0], (int)((MAJOR(dev) << 8) | (MINOR(dev) & 0xff) | ((MINOR(dev) >> 8) << 20)));
	KTEST_EXPECT_EQ(t, st.f_fsid.val[1], 0);
}

KTEST(ramfs, instances_are_independent)
{
	Ramfs a, b;
	KTEST_ASSERT(t, a.ok() && b.ok());
	// Two mounts sharing one super block would also share their names, and the lookup in b below
	// would then find the file made in a.
	KTEST_EXPECT_NE(t, a.root()->d_sb, b.root()->d_sb);
	KTEST_ASSERT(t, !IS_ERR(ramfs_test_create(a.root(), "only-in-a")));
	struct dentry *d = ramfs_test_lookup(b.root(), "only-in-a");
	KTEST_EXPECT(t, d == nullptr);
	dput(d);
}

KTEST(ramfs, make_lookup_and_remove_names)
{
	Ramfs fs;
	KTEST_ASSERT(t, fs.ok());
	struct dentry *root = fs.root();

	struct dentry *dir = ramfs_test_mkdir(root, "dir");
	KTEST_ASSERT(t, !IS_ERR(dir));
	KTEST_EXPECT(t, S_ISDIR(dir->d_inode->i_mode));
	KTEST_EXPECT_EQ(t, dir->d_inode->i_nlink, 2u);
	KTEST_EXPECT_EQ(t, root->d_inode->i_nlink, 3u); /* the new ".." */

	struct dentry *file = ramfs_test_create(dir, "file");
	KTEST_ASSERT(t, !IS_ERR(file));
	KTEST_EXPECT(t, S_ISREG(file->d_inode->i_mode));
	KTEST_EXPECT_EQ(t, file->d_inode->i_nlink, 1u);
	KTEST_EXPECT_EQ(t, dir->d_inode->i_nlink, 2u); /* files add no link */
	KTEST_EXPECT_EQ(t, file->d_inode->i_fop, &ramfs_file_operations);
	// Pages of a ramfs file have no backing store to be written to, so reclaim must leave them
	// alone; the mapping carries that mark.
	KTEST_EXPECT(t, mapping_unevictable(file->d_inode->i_mapping));
	KTEST_EXPECT_EQ(t, PTR_ERR(ramfs_test_create(dir, "file")), -EEXIST);

	struct dentry *found = ramfs_test_lookup(dir, "file");
	// The same dentry must come back, not another one for the same name. The lookup took a
	// reference, which the dput returns.
	KTEST_EXPECT_EQ(t, found, file);
	dput(found);

	KTEST_EXPECT_EQ(t, ramfs_test_unlink(dir, "file"), 0);
	found = ramfs_test_lookup(dir, "file");
	KTEST_EXPECT(t, found == nullptr);
	dput(found);
	// The name is gone, so remove() finds a negative dentry and never reaches the directory's
	// unlink.
	KTEST_EXPECT_EQ(t, ramfs_test_unlink(dir, "file"), -ENOENT);

	// Works only because "file" was unlinked first; the root then loses the link it gained from
	// the directory's "..", going from 3 back to 2.
	KTEST_EXPECT_EQ(t, ramfs_test_rmdir(root, "dir"), 0);
	KTEST_EXPECT_EQ(t, root->d_inode->i_nlink, 2u);
}

KTEST(ramfs, file_attributes_change_in_memory)
{
	Ramfs fs;
	KTEST_ASSERT(t, fs.ok());
	struct dentry *f = ramfs_test_create(fs.root(), "f");
	KTEST_ASSERT(t, !IS_ERR(f));
	struct inode *inode = f->d_inode;

	struct iattr attr = {};
	// Only the fields named in ia_valid are applied; the rest of attr is ignored.
	attr.ia_valid = ATTR_MODE | ATTR_SIZE;
	attr.ia_mode = S_IFREG | 0600;
	attr.ia_size = 10000;
	KTEST_EXPECT_EQ(t, inode->i_op->setattr(&nop_mnt_idmap, f, &attr), 0);
	KTEST_EXPECT_EQ(t, inode->i_mode, (umode_t)(S_IFREG | 0600));
	KTEST_EXPECT_EQ(t, inode->i_size, (loff_t)10000);

	struct kstat st = {};
	struct path p = {fs.mnt(), f};
	KTEST_EXPECT_EQ(t, inode->i_op->getattr(&nop_mnt_idmap, &p, &st, STATX_BASIC_STATS, 0), 0);
	KTEST_EXPECT_EQ(t, st.mode, (umode_t)(S_IFREG | 0600));
	KTEST_EXPECT_EQ(t, st.size, (loff_t)10000);
	KTEST_EXPECT_EQ(t, st.nlink, 1u);
	KTEST_EXPECT_EQ(t, st.ino, (u64)inode->i_ino);
	/* A size alone holds no cached pages. */
	KTEST_EXPECT_EQ(t, st.blocks, 0ull);

	// ia_mode still holds its old value, but without ATTR_MODE this call changes the size alone.
	attr.ia_valid = ATTR_SIZE;
	attr.ia_size = 0;
	KTEST_EXPECT_EQ(t, inode->i_op->setattr(&nop_mnt_idmap, f, &attr), 0);
	KTEST_EXPECT_EQ(t, inode->i_size, (loff_t)0);
}

KTEST(ramfs, symlink_keeps_its_target)
{
	Ramfs fs;
	KTEST_ASSERT(t, fs.ok());
	struct dentry *l = ramfs_test_symlink(fs.root(), "link", "0123456789");
	KTEST_ASSERT(t, !IS_ERR(l));
	struct inode *inode = l->d_inode;
	KTEST_EXPECT(t, S_ISLNK(inode->i_mode));
	KTEST_EXPECT_EQ(t, inode->i_mode & 07777, 0777);
	// The size of a symlink is the length of its target without the terminator, here 10
	// characters.
	KTEST_EXPECT_EQ(t, inode->i_size, (loff_t)10);
	const char *body = inode->i_op->get_link(l, inode, nullptr);
	KTEST_EXPECT_STREQ(t, body, "0123456789");
}

KTEST(libfs, rmdir_needs_an_empty_directory)
{
	Ramfs fs;
	KTEST_ASSERT(t, fs.ok());
	struct dentry *dir = ramfs_test_mkdir(fs.root(), "d");
	KTEST_ASSERT(t, !IS_ERR(dir));
	KTEST_ASSERT(t, !IS_ERR(ramfs_test_create(dir, "f")));
	KTEST_ASSERT(t, !IS_ERR(ramfs_test_create(dir, "g")));

	KTEST_EXPECT_EQ(t, ramfs_test_rmdir(fs.root(), "d"), -ENOTEMPTY);
	// The refused rmdir must not have touched the links: 2 for the root itself and 1 for "d".
	KTEST_EXPECT_EQ(t, fs.root()->d_inode->i_nlink, 3u);

	/* An open listing parks its cursor among the children; negative
	 * entries and the cursor are not names. */
	OpenDir od(fs.mnt(), dir);
	KTEST_ASSERT_EQ(t, od.err(), 0);
	Listing l = {};
	od.read(&l, 3); /* ".", "..", "g": the cursor waits before "f" */
	KTEST_EXPECT(t, listed(l, 2, "g"));
	KTEST_EXPECT_EQ(t, ramfs_test_unlink(dir, "f"), 0);
	// simple_empty returns 0 while a name is left, here "g", and 1 once there is none.
	KTEST_EXPECT_EQ(t, simple_empty(dir), 0);
	KTEST_EXPECT_EQ(t, ramfs_test_unlink(dir, "g"), 0);
	KTEST_EXPECT_EQ(t, ramfs_test_unlink(dir, "never-made"), -ENOENT);
	// The listing is still open, so its cursor is among the children, and the failed lookup of
	// "never-made" may have left a negative entry. Counting either as a name would make the rmdir
	// below fail.
	KTEST_EXPECT_EQ(t, simple_empty(dir), 1);
	KTEST_EXPECT_EQ(t, ramfs_test_rmdir(fs.root(), "d"), 0);
	KTEST_EXPECT_EQ(t, fs.root()->d_inode->i_nlink, 2u);
	/* The removed directory, still open, lists nothing more. */
	od.read(&l, 3);
	// Still the three entries of the first read, as n adds up over calls.
	KTEST_EXPECT_EQ(t, l.n, 3);
}

KTEST(libfs, lookup_of_a_long_name)
{
	Ramfs fs;
	KTEST_ASSERT(t, fs.ok());
	char name[257];

	// 256 bytes is one more than a name may have. Moving the terminator to index 255 below gives
	// the longest name that is accepted.
	memset(name, 'n', 256);
	name[256] = '\0';
	struct dentry *d = d_alloc_name(fs.root(), name);
	KTEST_ASSERT(t, d != nullptr);
	KTEST_EXPECT_EQ(t, PTR_ERR(simple_lookup(fs.root()->d_inode, d, 0)), -ENAMETOOLONG);
	dput(d);

	name[255] = '\0';
	d = d_alloc_name(fs.root(), name);
	KTEST_ASSERT(t, d != nullptr);
	// A null result means that no other dentry replaces d: the lookup hashed d itself as a
	// negative entry, so the missing name is now cached.
	KTEST_EXPECT(t, simple_lookup(fs.root()->d_inode, d, 0) == nullptr);
	KTEST_EXPECT(t, d_really_is_negative(d) && !d_unhashed(d));
	KTEST_EXPECT_EQ(t, d->d_op, &simple_dentry_operations);
	dput(d);
}

KTEST(libfs, readdir_lists_dots_then_newest_first)
{
	Ramfs fs;
	KTEST_ASSERT(t, fs.ok());
	struct dentry *root = fs.root();
	KTEST_ASSERT(t, !IS_ERR(ramfs_test_create(root, "a")));
	KTEST_ASSERT(t, !IS_ERR(ramfs_test_mkdir(root, "b")));
	KTEST_ASSERT(t, !IS_ERR(ramfs_test_create(root, "c")));

	OpenDir od(fs.mnt(), root);
	KTEST_ASSERT_EQ(t, od.err(), 0);
	Listing all = {};
	od.read(&all, 16);
	// Two dots and three children. The children come newest first, so making a, b, c lists c, b,
	// a.
	KTEST_ASSERT_EQ(t, all.n, 5);
	KTEST_EXPECT(t, listed(all, 0, ".") && listed(all, 1, ".."));
	KTEST_EXPECT(t, listed(all, 2, "c") && listed(all, 3, "b") && listed(all, 4, "a"));
	KTEST_EXPECT_EQ(t, all.types[0], DT_DIR);
	KTEST_EXPECT_EQ(t, all.types[3], DT_DIR);
	KTEST_EXPECT_EQ(t, all.types[4], DT_REG);

	/* A second read at the end finds nothing more. */
	Listing more = {};
	od.read(&more, 16);
	KTEST_EXPECT_EQ(t, more.n, 0);

	/* Seeking to 2 starts over with the first child. */
	KTEST_EXPECT_EQ(t, od.seek(2, SEEK_SET), (loff_t)2);
	Listing again = {};
	od.read(&again, 16);
	KTEST_EXPECT_EQ(t, again.n, 3);
	KTEST_EXPECT(t, listed(again, 0, "c"));

	/* Seeking to a child's position continues after the children before
	 * it; past the last child nothing is left. */
	KTEST_EXPECT_EQ(t, od.seek(4, SEEK_SET), (loff_t)4);
	Listing tail = {};
	od.read(&tail, 16);
	KTEST_EXPECT_EQ(t, tail.n, 1);
	KTEST_EXPECT(t, listed(tail, 0, "a"));
	// A position past the last child is accepted by the seek; it is the read that finds nothing.
	KTEST_EXPECT_EQ(t, od.seek(9, SEEK_SET), (loff_t)9);
	Listing none = {};
	od.read(&none, 16);
	KTEST_EXPECT_EQ(t, none.n, 0);

	KTEST_EXPECT_EQ(t, od.seek(0, SEEK_END), (loff_t)-EINVAL);
	// Going back 10 from the 9 set above would end below zero.
	KTEST_EXPECT_EQ(t, od.seek(-10, SEEK_CUR), (loff_t)-EINVAL);
}

KTEST(libfs, readdir_one_entry_at_a_time_while_names_change)
{
	Ramfs fs;
	KTEST_ASSERT(t, fs.ok());
	struct dentry *root = fs.root();
	KTEST_ASSERT(t, !IS_ERR(ramfs_test_create(root, "x")));
	KTEST_ASSERT(t, !IS_ERR(ramfs_test_create(root, "y")));

	OpenDir od(fs.mnt(), root);
	KTEST_ASSERT_EQ(t, od.err(), 0);
	Listing l = {};
	// Three reads of one entry give ".", ".." and "y", the newer file. The cursor now stands
	// between "y" and "x".
	for (int i = 0; i < 3; i++)
		od.read(&l, 1);
	KTEST_ASSERT_EQ(t, l.n, 3);
	KTEST_EXPECT(t, listed(l, 2, "y"));

	/* A name made now lands before the cursor: not seen by this pass.
	 * A name removed behind the cursor does not disturb it. */
	KTEST_ASSERT(t, !IS_ERR(ramfs_test_create(root, "z")));
	KTEST_EXPECT_EQ(t, ramfs_test_unlink(root, "y"), 0);
	for (int i = 0; i < 3; i++)
		od.read(&l, 1);
	// Of these three reads the first returns "x" and the other two find the end, so n goes from 3
	// to 4. A higher count would mean that "z" was seen or that an entry came twice.
	KTEST_EXPECT_EQ(t, l.n, 4);
	KTEST_EXPECT(t, listed(l, 3, "x"));
}

KTEST(libfs, rename_moves_directory_links)
{
	Ramfs fs;
	KTEST_ASSERT(t, fs.ok());
	struct dentry *root = fs.root();
	struct dentry *p1 = ramfs_test_mkdir(root, "p1");
	struct dentry *p2 = ramfs_test_mkdir(root, "p2");
	KTEST_ASSERT(t, !IS_ERR(p1) && !IS_ERR(p2));
	struct dentry *d = ramfs_test_mkdir(p1, "d");
	struct dentry *e = ramfs_test_mkdir(p2, "e");
	struct dentry *f = ramfs_test_create(p2, "f");
	KTEST_ASSERT(t, !IS_ERR(d) && !IS_ERR(e) && !IS_ERR(f));
	struct inode *i1 = p1->d_inode, *i2 = p2->d_inode;
	// Each parent has 2 links of its own and 1 from its subdirectory; the file "f" in p2 adds
	// none.
	KTEST_ASSERT_EQ(t, i1->i_nlink, 3u);
	KTEST_ASSERT_EQ(t, i2->i_nlink, 3u);

	// An unsupported flag must be refused with the counts left alone, because the checks below
	// start from 3 and 3.
	KTEST_EXPECT_EQ(t, simple_rename(&nop_mnt_idmap, i1, d, i2, e, 4), -EINVAL);

	/* Exchanging a directory with a file moves one parent link. */
	KTEST_EXPECT_EQ(t, simple_rename(&nop_mnt_idmap, i1, d, i2, f, RENAME_EXCHANGE), 0);
	// p1 gave up the directory and got a file, 3 - 1; p2 did the reverse, 3 + 1.
	KTEST_EXPECT_EQ(t, i1->i_nlink, 2u);
	KTEST_EXPECT_EQ(t, i2->i_nlink, 4u);
	/* ... and back; two directories exchanged move none. */
	KTEST_EXPECT_EQ(t, simple_rename(&nop_mnt_idmap, i2, d, i1, f, RENAME_EXCHANGE), 0);
	KTEST_EXPECT_EQ(t, simple_rename(&nop_mnt_idmap, i1, d, i2, e, RENAME_EXCHANGE), 0);
	KTEST_EXPECT_EQ(t, i1->i_nlink, 3u);
	KTEST_EXPECT_EQ(t, i2->i_nlink, 3u);

	/* Over an empty directory: the old parent loses the moved ".." and
	 * the new parent's count is unchanged (it loses the victim's). */
	struct inode *victim = e->d_inode;
	unsigned int victim_links = victim->i_nlink;
	// The rename removes the victim's name, and with it the file system's hold on it. These two
	// references keep the inode and the dentry alive for the link check and the d_move below.
	ihold(victim);
	dget(e);
	KTEST_EXPECT_EQ(t, simple_rename(&nop_mnt_idmap, i1, d, i2, e, 0), 0);
	KTEST_EXPECT_EQ(t, i1->i_nlink, 2u);
	KTEST_EXPECT_EQ(t, i2->i_nlink, 3u);
	// The victim loses two links, the one for its name and the one for its own ".".
	KTEST_EXPECT_EQ(t, victim->i_nlink, victim_links - 2);
	// simple_rename updates inodes and leaves the dentry tree to its caller. This puts d in the
	// place of e under p2, where the last case below needs it.
	d_move(d, e);
	dput(e);
	iput(victim);

	/* Over a directory that is not empty. */
	KTEST_ASSERT(t, !IS_ERR(ramfs_test_create(d, "inside")));
	struct dentry *g = ramfs_test_mkdir(p1, "g");
	KTEST_ASSERT(t, !IS_ERR(g));
	KTEST_EXPECT_EQ(t, simple_rename(&nop_mnt_idmap, i1, g, i2, d, 0), -ENOTEMPTY);
}
