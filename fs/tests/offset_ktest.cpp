// Directories with stable entry offsets (tmpfs directories): positions
// that survive deletions, the end-of-directory mark, seeking, renames
// and an exhausted offset range.
#include <initializer_list>

#include <korvu/dcache.h>
#include <korvu/err.h>
#include <korvu/fs.h>
#include <korvu/fs_file.h>
#include <korvu/ktest.h>
#include <korvu/maple_tree.h>
#include <korvu/namei.h>
#include <korvu/sprintf.h>
#include <korvu/string.h>
#include <uapi/korvu/fs.h>

#include "../../mm/tests/shmem_fixture.h"
#include "ramfs_fixture.h"

namespace {

constexpr int kMaxNames = 40;

/* What a run of reads saw: names and the position each came with. */
struct Seen {
	struct dir_context ctx;
	char names[kMaxNames][12];
	loff_t pos[kMaxNames];
	int n;
	int budget; /* entries the current read accepts */
};

bool record(struct dir_context *ctx, const char *name, int len, loff_t pos, u64 ino, unsigned type)
{
	Seen *s = container_of(ctx, Seen, ctx);

	if (s->budget == 0 || s->n == kMaxNames)
		return false;
	s->budget--;
	memcpy(s->names[s->n], name, min(len, 11));
	s->names[s->n][min(len, 11)] = '\0';
	s->pos[s->n] = pos;
	s->n++;
	return true;
}

/* A directory read through its file operations; no open is needed. */
class Reader {
public:
	Reader(struct vfsmount *mnt, struct dentry *dir)
	{
		file_.f_path.mnt = mnt;
		file_.f_path.dentry = dir;
		file_.f_inode = dir->d_inode;
		file_.f_op = dir->d_inode->i_fop;
		seen_.ctx.actor = record;
	}
	/* One read of at most budget entries. */
	void read(int budget)
	{
		seen_.ctx.pos = file_.f_pos;
		seen_.budget = budget;
		inode_lock_shared(file_.f_inode);
		file_.f_op->iterate_shared(&file_, &seen_.ctx);
		inode_unlock_shared(file_.f_inode);
		file_.f_pos = seen_.ctx.pos;
	}
	loff_t pos() const { return file_.f_pos; }
	loff_t seek(loff_t off, int whence) { return file_.f_op->llseek(&file_, off, whence); }
	const Seen &seen() const { return seen_; }
	int count(const char *name) const
	{
		int c = 0;

		for (int i = 0; i < seen_.n; i++)
			c += !strcmp(seen_.names[i], name);
		return c;
	}

private:
	struct file file_ = {};
	Seen seen_ = {};
};

unsigned long offset_of(struct dentry *parent, const char *name)
{
	struct dentry *d = ramfs_test_lookup(parent, name);
	unsigned long off = d ? (unsigned long)d->d_fsdata : 0;

	dput(d);
	return off;
}

void name_of(char *buf, int i) { snprintf(buf, 12, "n%02d", i); }

} // namespace

KTEST(offset_dir, offsets_count_up_from_three)
{
	Tmpfs fs;
	KTEST_ASSERT(t, fs.ok());
	KTEST_EXPECT_EQ(t, fs.root()->d_inode->i_fop, &simple_offset_dir_operations);

	for (const char *name : {"a", "b", "c"})
		KTEST_ASSERT(t, !IS_ERR(ramfs_test_create(fs.root(), name)));
	KTEST_EXPECT_EQ(t, offset_of(fs.root(), "a"), 3ul);
	KTEST_EXPECT_EQ(t, offset_of(fs.root(), "b"), 4ul);
	KTEST_EXPECT_EQ(t, offset_of(fs.root(), "c"), 5ul);
	/* A removed entry's offset is not handed out again. */
	KTEST_EXPECT_EQ(t, ramfs_test_unlink(fs.root(), "b"), 0);
	KTEST_ASSERT(t, !IS_ERR(ramfs_test_create(fs.root(), "d")));
	KTEST_EXPECT_EQ(t, offset_of(fs.root(), "d"), 6ul);
}

KTEST(offset_dir, full_listing_then_end_of_directory)
{
	Tmpfs fs;
	KTEST_ASSERT(t, fs.ok());
	for (const char *name : {"a", "b", "c"})
		KTEST_ASSERT(t, !IS_ERR(ramfs_test_create(fs.root(), name)));

	Reader r(fs.mnt(), fs.root());
	r.read(100);
	const Seen &s = r.seen();
	KTEST_ASSERT_EQ(t, s.n, 5);
	/* Dots first, then the newest entry: offsets walk downwards. */
	static const char *const order[] = {".", "..", "c", "b", "a"};
	static const loff_t positions[] = {0, 1, 5, 4, 3};
	for (int i = 0; i < 5; i++) {
		KTEST_EXPECT_STREQ(t, s.names[i], order[i]);
		KTEST_EXPECT_EQ(t, s.pos[i], positions[i]);
	}
	KTEST_EXPECT_EQ(t, r.pos(), (loff_t)DIR_OFFSET_EOD);

	/* Past the end nothing more comes, even for a name made since. */
	KTEST_ASSERT(t, !IS_ERR(ramfs_test_create(fs.root(), "late")));
	r.read(100);
	KTEST_EXPECT_EQ(t, r.seen().n, 5);
	KTEST_EXPECT_EQ(t, r.pos(), (loff_t)DIR_OFFSET_EOD);

	/* Rewinding lists it. */
	KTEST_EXPECT_EQ(t, r.seek(0, SEEK_SET), 0LL);
	r.read(100);
	KTEST_EXPECT_EQ(t, r.count("late"), 1);
}

KTEST(offset_dir, resuming_after_deletions_skips_and_repeats_nothing)
{
	/* Names n00..n19 oldest first; a reader takes some, the names at
	 * and around its position go, and it resumes from the saved
	 * position. */
	static const struct {
		int first_read;
		int removed[4];
	} cases[] = {
		/* The entry the reader stopped at (n14). */
		{5, {14, -1}},
		/* That entry and the next older ones. */
		{5, {14, 13, 12, -1}},
		/* Entries already read, and one far ahead. */
		{8, {19, 18, 2, -1}},
		/* The oldest entries, the tail of the listing. */
		{10, {0, 1, 2, -1}},
	};

	for (const auto &c : cases) {
		Tmpfs fs;
		KTEST_ASSERT(t, fs.ok());
		char name[12];

		for (int i = 0; i < 20; i++) {
			name_of(name, i);
			KTEST_ASSERT(t, !IS_ERR(ramfs_test_create(fs.root(), name)));
		}
		Reader r(fs.mnt(), fs.root());
		/* The dots, then entries newest first. */
		r.read(2 + c.first_read);
		bool removed[20] = {};
		for (int k = 0; k < 4 && c.removed[k] >= 0; k++) {
			name_of(name, c.removed[k]);
			KTEST_EXPECT_EQ(t, ramfs_test_unlink(fs.root(), name), 0);
			removed[c.removed[k]] = true;
		}
		loff_t saved = r.pos();

		/* A second reader from the saved position sees the same as
		 * the first one going on. */
		Reader again(fs.mnt(), fs.root());
		KTEST_EXPECT_EQ(t, again.seek(saved, SEEK_SET), saved);
		again.read(100);
		r.read(100);

		for (int i = 0; i < 20; i++) {
			bool read_before = 19 - i < c.first_read;

			name_of(name, i);
			/* Each name once: read before, or after unless removed. */
			KTEST_EXPECT_EQ(t, r.count(name), read_before || !removed[i] ? 1 : 0);
			KTEST_EXPECT_EQ(t, again.count(name), !read_before && !removed[i] ? 1 : 0);
		}
		KTEST_EXPECT_EQ(t, r.pos(), (loff_t)DIR_OFFSET_EOD);
	}
}

KTEST(offset_dir, seek_accepts_set_and_current_only)
{
	Tmpfs fs;
	KTEST_ASSERT(t, fs.ok());
	Reader r(fs.mnt(), fs.root());

	KTEST_EXPECT_EQ(t, r.seek(7, SEEK_SET), 7LL);
	KTEST_EXPECT_EQ(t, r.seek(3, SEEK_CUR), 10LL);
	KTEST_EXPECT_EQ(t, r.seek(-11, SEEK_CUR), (loff_t)-EINVAL);
	KTEST_EXPECT_EQ(t, r.seek(-1, SEEK_SET), (loff_t)-EINVAL);
	KTEST_EXPECT_EQ(t, r.seek(0, SEEK_END), (loff_t)-EINVAL);
	KTEST_EXPECT_EQ(t, r.pos(), 10LL);
}

KTEST(offset_dir, rename_takes_the_target_offset)
{
	Tmpfs fs;
	KTEST_ASSERT(t, fs.ok());
	struct dentry *root = fs.root();
	for (const char *name : {"a", "b", "c"})
		KTEST_ASSERT(t, !IS_ERR(ramfs_test_create(root, name)));

	/* Onto an existing name: the replaced entry's offset. */
	KTEST_EXPECT_EQ(t, shmem_test_rename(root, "c", root, "a", 0), 0);
	KTEST_EXPECT_EQ(t, offset_of(root, "a"), 3ul);
	/* To a new name: a newly allocated one. */
	KTEST_EXPECT_EQ(t, shmem_test_rename(root, "b", root, "z", 0), 0);
	KTEST_EXPECT_EQ(t, offset_of(root, "z"), 6ul);
	/* Exchange swaps the two. */
	KTEST_EXPECT_EQ(t, shmem_test_rename(root, "a", root, "z", RENAME_EXCHANGE), 0);
	KTEST_EXPECT_EQ(t, offset_of(root, "a"), 3ul);
	KTEST_EXPECT_EQ(t, offset_of(root, "z"), 6ul);

	Reader r(fs.mnt(), root);
	r.read(100);
	KTEST_EXPECT_EQ(t, r.seen().n, 4);
	KTEST_EXPECT_EQ(t, r.count("a"), 1);
	KTEST_EXPECT_EQ(t, r.count("z"), 1);
}

KTEST(offset_dir, exhausted_range_refuses_new_entries)
{
	struct offset_ctx octx;
	struct dentry d = {};
	static int placeholder;

	simple_offset_init(&octx);
	/* Every offset taken but the last. */
	KTEST_ASSERT_EQ(t, mtree_store_range(&octx.mt, DIR_OFFSET_MIN, DIR_OFFSET_MAX - 1, &placeholder, GFP_KERNEL), 0);
	KTEST_EXPECT_EQ(t, simple_offset_add(&octx, &d), 0);
	KTEST_EXPECT_EQ(t, (unsigned long)d.d_fsdata, (unsigned long)DIR_OFFSET_MAX);
	/* A second add of the same dentry is refused before allocating. */
	KTEST_EXPECT_EQ(t, simple_offset_add(&octx, &d), -EBUSY);

	struct dentry e = {};
	KTEST_EXPECT_EQ(t, simple_offset_add(&octx, &e), -ENOSPC);
	KTEST_EXPECT(t, e.d_fsdata == nullptr);
	simple_offset_remove(&octx, &d);
	KTEST_EXPECT(t, d.d_fsdata == nullptr);
	KTEST_EXPECT_EQ(t, simple_offset_add(&octx, &e), 0);
	KTEST_EXPECT_EQ(t, (unsigned long)e.d_fsdata, (unsigned long)DIR_OFFSET_MAX);
	simple_offset_destroy(&octx);
}
