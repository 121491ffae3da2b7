// Splicing inside the kernel, on a task's private kind of pipe (no
// files, so no locking) and ramfs files: a batch placed into a pipe with
// too few free slots, or without readers, gives back every page it did
// not place; the copying read and the page-cache read fill buffers of the
// right lengths; one write takes a batch of buffers and leaves the rest.
// And the stashed dentries behind namespace files and pidfds: one dentry
// per object while any is in use, the object's references balanced.
#include <korvu/anon_inodes.h>
#include <korvu/dcache.h>
#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/fcntl.h>
#include <korvu/file.h>
#include <korvu/fs.h>
#include <korvu/fs_context.h>
#include <korvu/gfp.h>
#include <korvu/ktest.h>
#include <korvu/mm.h>
#include <korvu/mount.h>
#include <korvu/pipe_fs_i.h>
#include <korvu/splice.h>
#include <korvu/stat.h>
#include <korvu/string.h>

#include "ramfs_fixture.h"

namespace splice_ktest {
namespace {

/* A pipe nobody has open: a reader is counted so that it takes data. */
struct PrivatePipe {
	struct pipe_inode_info *pipe = alloc_pipe_info();

	PrivatePipe()
	{
		if (pipe)
			pipe->readers = 1;
	}
	~PrivatePipe()
	{
		if (pipe)
			free_pipe_info(pipe);
	}
	unsigned int used() const { return pipe_occupancy(pipe->head, pipe->tail); }
};

unsigned int released;

void count_release(struct splice_pipe_desc *spd, unsigned int i)
{
	put_page(spd->pages[i]);
	released++;
}

/* Fills n slots of the pipe with one-byte anonymous buffers. */
bool occupy(struct pipe_inode_info *pipe, unsigned int n)
{
	for (unsigned int i = 0; i < n; i++) {
		struct page *page = alloc_page(GFP_KERNEL);
		if (!page)
			return false;
		*pipe_buf(pipe, pipe->head) = (struct pipe_buffer){.page = page, .len = 1, .ops = &default_pipe_buf_ops};
		pipe->head++;
	}
	return true;
}

struct Batch {
	struct page *pages[5] = {};
	struct partial_page partial[5] = {};
	struct splice_pipe_desc spd = {pages, partial, 5, 5, &default_pipe_buf_ops, count_release};

	Batch()
	{
		for (int i = 0; i < 5; i++) {
			pages[i] = alloc_page(GFP_KERNEL);
			partial[i] = {.offset = 10, .len = 100, .private_ = 0};
		}
	}
	bool ok() const
	{
		for (struct page *p : pages)
			if (!p)
				return false;
		return true;
	}
};

/* A ramfs file holding n bytes of a pattern, open read-write. */
struct File {
	struct vfsmount *mnt = ramfs_test_mount(nullptr);
	struct file *file = nullptr;

	explicit File(size_t n)
	{
		if (IS_ERR(mnt))
			return;
		struct dentry *d = ramfs_test_create(mnt->mnt_root, "f");
		if (IS_ERR(d))
			return;
		struct path path = {mnt, d};
		file = dentry_open(&path, O_RDWR | O_LARGEFILE, current_cred());
		if (IS_ERR(file)) {
			file = nullptr;
			return;
		}
		static char chunk[512];
		for (size_t i = 0; i < sizeof(chunk); i++)
			chunk[i] = (char)(i * 7 + 3);
		loff_t pos = 0;
		while ((size_t)pos < n) {
			size_t part = min(n - (size_t)pos, sizeof(chunk));
			if (kernel_write(file, chunk, part, &pos) != (ssize_t)part)
				break;
		}
	}
	~File()
	{
		if (file)
			fput(file);
		if (!IS_ERR(mnt))
			kern_unmount(mnt);
	}
};

} // namespace

KTEST(splice, batch_into_pipe_with_three_free_slots)
{
	PrivatePipe p;
	Batch b;

	KTEST_ASSERT(t, p.pipe && b.ok());
	KTEST_ASSERT(t, occupy(p.pipe, p.pipe->max_usage - 3));
	released = 0;
	KTEST_EXPECT_EQ(t, splice_to_pipe(p.pipe, &b.spd), (ssize_t)300);
	KTEST_EXPECT_EQ(t, released, 2u);
	KTEST_EXPECT_EQ(t, p.used(), p.pipe->max_usage);
	KTEST_EXPECT_EQ(t, pipe_buf(p.pipe, p.pipe->head - 1)->offset, 10u);

	/* A full pipe: nothing placed, everything given back. */
	Batch c;
	KTEST_ASSERT(t, c.ok());
	released = 0;
	KTEST_EXPECT_EQ(t, splice_to_pipe(p.pipe, &c.spd), (ssize_t)-EAGAIN);
	KTEST_EXPECT_EQ(t, released, 5u);
}

KTEST(splice, batch_into_pipe_without_readers)
{
	PrivatePipe p;
	Batch b;

	KTEST_ASSERT(t, p.pipe && b.ok());
	p.pipe->readers = 0;
	released = 0;
	KTEST_EXPECT_EQ(t, splice_to_pipe(p.pipe, &b.spd), (ssize_t)-EPIPE);
	KTEST_EXPECT_EQ(t, released, 5u);
	KTEST_EXPECT_EQ(t, p.used(), 0u);
	p.pipe->readers = 1;
}

KTEST(splice, copying_read_fills_page_buffers)
{
	PrivatePipe p;
	File f(5000);

	KTEST_ASSERT(t, p.pipe && f.file);
	loff_t pos = 0;
	KTEST_EXPECT_EQ(t, copy_splice_read(f.file, &pos, p.pipe, 1 << 20, 0), (ssize_t)5000);
	KTEST_EXPECT_EQ(t, pos, (loff_t)5000);
	KTEST_ASSERT_EQ(t, p.used(), 2u);
	KTEST_EXPECT_EQ(t, pipe_buf(p.pipe, p.pipe->tail)->len, 4096u);
	KTEST_EXPECT_EQ(t, pipe_buf(p.pipe, p.pipe->tail + 1)->len, 904u);
	/* The bytes are the file's. */
	char *d = (char *)page_address(pipe_buf(p.pipe, p.pipe->tail + 1)->page);
	KTEST_EXPECT_EQ(t, d[0], (char)((4096 % 512) * 7 + 3));
}

KTEST(splice, page_cache_read_limited_by_pipe)
{
	PrivatePipe p;
	File f(200000);

	KTEST_ASSERT(t, p.pipe && f.file);
	loff_t pos = 100;
	/* 16 slots of 4,096 bytes at most, whatever is asked. */
	ssize_t n = do_splice_read(f.file, &pos, p.pipe, 1 << 20, 0);
	KTEST_EXPECT(t, n > 0 && n <= 65536);
	KTEST_EXPECT_EQ(t, pos, (loff_t)(100 + n));
	KTEST_EXPECT_EQ(t, p.used(), p.pipe->max_usage);
	/* Page-cache pages are lent, not copied. */
	KTEST_EXPECT(t, pipe_buf(p.pipe, p.pipe->tail)->ops == &page_cache_pipe_buf_ops);
	KTEST_EXPECT_EQ(t, pipe_buf(p.pipe, p.pipe->tail)->offset, 100u);
	/* Nothing to read without a read mode. */
	f.file->f_mode &= ~FM_READ;
	KTEST_EXPECT_EQ(t, do_splice_read(f.file, &pos, p.pipe, 10, 0), (ssize_t)-EBADF);
	f.file->f_mode |= FM_READ;
}

KTEST(splice, one_write_takes_a_batch_of_buffers)
{
	PrivatePipe p;
	File f(0);

	KTEST_ASSERT(t, p.pipe && f.file);
	for (int i = 0; i < 3; i++) {
		struct page *page = alloc_page(GFP_KERNEL);
		KTEST_ASSERT(t, page);
		memset(page_address(page), 'a' + i, 4096);
		*pipe_buf(p.pipe, p.pipe->head) =
			(struct pipe_buffer){.page = page, .len = 4096, .ops = &default_pipe_buf_ops};
		p.pipe->head++;
	}
	p.pipe->writers = 1;
	loff_t pos = 0;
	KTEST_EXPECT_EQ(t, iter_file_splice_write(p.pipe, f.file, &pos, 10000, 0), (ssize_t)10000);
	KTEST_EXPECT_EQ(t, pos, (loff_t)10000);
	KTEST_ASSERT_EQ(t, p.used(), 1u);
	KTEST_EXPECT_EQ(t, pipe_buf(p.pipe, p.pipe->tail)->len, 2288u);
	KTEST_EXPECT_EQ(t, pipe_buf(p.pipe, p.pipe->tail)->offset, 1808u);
	KTEST_EXPECT_EQ(t, i_size_read(file_inode(f.file)), (loff_t)10000);
	/* Empty, writers gone: the end. */
	p.pipe->tail = p.pipe->head;
	pipe_buf_release(p.pipe, pipe_buf(p.pipe, p.pipe->head - 1));
	p.pipe->writers = 0;
	KTEST_EXPECT_EQ(t, iter_file_splice_write(p.pipe, f.file, &pos, 10, 0), (ssize_t)0);
}

/* ---- stashed dentries ---- */

namespace {

struct Object {
	struct dentry *stashed = nullptr;
	int refs = 1;
	bool fail_init = false;
};

int inits, puts;

void obj_put(void *data)
{
	((Object *)data)->refs--;
	puts++;
}

int obj_init_inode(struct inode *inode, void *data)
{
	inits++;
	inode->i_private = data;
	inode->i_mode |= S_IRUSR;
	return ((Object *)data)->fail_init ? -EIO : 0;
}

void obj_evict(struct inode *inode)
{
	clear_inode(inode);
	if (inode->i_private)
		obj_put(inode->i_private);
}

const struct stashed_operations obj_stashed_ops = {.put_data = obj_put, .init_inode = obj_init_inode};
const struct super_operations obj_sops = {.evict_inode = obj_evict, .statfs = simple_statfs};
const struct dentry_operations obj_dops = {
	.d_delete = always_delete_dentry,
	.d_prune = stashed_dentry_prune,
};

int obj_fs_init(struct fs_context *fc)
{
	struct pseudo_fs_context *ctx = init_pseudo(fc, 0x5354);
	if (!ctx)
		return -ENOMEM;
	ctx->ops = &obj_sops;
	ctx->dops = &obj_dops;
	fc->s_fs_info = (void *)&obj_stashed_ops;
	return 0;
}

struct file_system_type obj_fs = {.name = "ktest_stashed", .init_fs_context = obj_fs_init, .kill_sb = kill_anon_super};

} // namespace

KTEST(stashed, one_dentry_per_object_and_references_balanced)
{
	struct vfsmount *mnt = kern_mount(&obj_fs);
	KTEST_ASSERT(t, !IS_ERR(mnt));
	Object obj;
	struct path a, b, c;

	inits = puts = 0;
	/* Each call hands over one object reference. */
	obj.refs++;
	KTEST_ASSERT_EQ(t, path_from_stashed(&obj.stashed, mnt, &obj, &a), 0);
	KTEST_EXPECT_EQ(t, inits, 1);
	KTEST_EXPECT(t, obj.stashed == a.dentry);
	KTEST_EXPECT(t, S_ISREG(d_inode(a.dentry)->i_mode) && IS_IMMUTABLE(d_inode(a.dentry)));
	obj.refs++;
	KTEST_ASSERT_EQ(t, path_from_stashed(&obj.stashed, mnt, &obj, &b), 0);
	KTEST_EXPECT(t, a.dentry == b.dentry);
	KTEST_EXPECT_EQ(t, inits, 1);
	KTEST_EXPECT_EQ(t, puts, 1); /* the second reference was not needed */
	KTEST_EXPECT_EQ(t, obj.refs, 2);

	/* Both gone: the stash clears and the inode's reference goes. */
	path_put(&a);
	path_put(&b);
	KTEST_EXPECT(t, obj.stashed == nullptr);
	KTEST_EXPECT_EQ(t, obj.refs, 1);

	/* A new open builds again. */
	obj.refs++;
	KTEST_ASSERT_EQ(t, path_from_stashed(&obj.stashed, mnt, &obj, &c), 0);
	KTEST_EXPECT_EQ(t, inits, 2);
	path_put(&c);
	KTEST_EXPECT_EQ(t, obj.refs, 1);

	/* A failing set-up leaves nothing stashed and releases the
	 * reference it was given. */
	obj.fail_init = true;
	obj.refs++;
	KTEST_EXPECT_EQ(t, path_from_stashed(&obj.stashed, mnt, &obj, &c), -EIO);
	KTEST_EXPECT(t, obj.stashed == nullptr);
	KTEST_EXPECT_EQ(t, obj.refs, 1);
	kern_unmount(mnt);
}

KTEST(anon_inodes, shared_and_own_inodes)
{
	static const struct file_operations fops_a = {}, fops_b = {};
	struct file *a = anon_inode_getfile("[ktest_a]", &fops_a, nullptr, O_RDWR | O_APPEND);
	struct file *b = anon_inode_getfile("[ktest_b]", &fops_b, nullptr, O_RDONLY);
	struct file *c = anon_inode_create_getfile("[ktest_c]", &fops_a, nullptr, O_RDWR, nullptr);
	struct file *d = anon_inode_create_getfile("[ktest_d]", &fops_a, nullptr, O_RDWR, nullptr);

	KTEST_ASSERT(t, !IS_ERR(a) && !IS_ERR(b) && !IS_ERR(c) && !IS_ERR(d));
	KTEST_EXPECT_EQ(t, file_inode(a)->i_ino, file_inode(b)->i_ino);
	KTEST_EXPECT(t, file_inode(c)->i_ino != file_inode(d)->i_ino);
	KTEST_EXPECT(t, file_inode(c)->i_ino != file_inode(a)->i_ino);
	/* Only the access mode and non-blocking bits reach the file. */
	KTEST_EXPECT_EQ(t, a->f_flags & O_APPEND, 0u);
	char buf[64];
	char *name = d_path(&a->f_path, buf, sizeof(buf));
	KTEST_EXPECT(t, !IS_ERR(name) && strcmp(name, "anon_inode:[ktest_a]") == 0);
	fput(a);
	fput(b);
	fput(c);
	fput(d);
}

} // namespace splice_ktest
