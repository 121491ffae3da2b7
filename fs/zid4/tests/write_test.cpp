// The write side of regular files on the host: the checks every write
// makes (immutable inodes, the block-map limit of files without extents),
// the refusals before any data moves (shut down, no-wait buffered), the
// completion of a direct write growing both sizes, and a DAX fault
// leaving no handle or lock behind.
#include <string>
#include <vector>

#include "scratch_image.h"

#include <host/log_capture.h>
#include <korvu/iomap.h>
#include <korvu/mm.h>
#include <korvu/mm_fault.h>
#include <korvu/percpu-rwsem.h>
#include <korvu/sched.h>

namespace zid4_write_test {

using mount_harness::Mount;

class WriteSide : public scratch_image::ImageTest {
protected:
	void SetUp() override { make_tree("printf 0123456789 >f"); }
	std::vector<u8> make(const std::string &opts) { return ImageTest::make("-b 1024 " + opts); }

	// f of a mount the test writes to as a writable mount would.
	static struct inode *writable_file(Mount &m, LogCapture &log, std::vector<u8> image)
	{
		EXPECT_EQ(m.mount(image, SB_RDONLY), 0) << log.text();
		if (!m.sb || !m.sb->s_root)
			return nullptr;
		m.sb->s_flags &= ~SB_RDONLY;
		return lookup(m.sb, "f");
	}
};

// A file opened for writing, and a request of `len` bytes at `pos`.
struct Request {
	struct file f = {};
	struct kiocb kiocb;
	std::vector<char> buf;
	struct kvec kv;
	struct iov_iter iter;

	Request(struct inode *inode, loff_t pos, size_t len, int ki_flags = 0) : buf(len, 'x')
	{
		f.f_inode = inode;
		f.f_path.dentry = d_find_alias(inode);
		f.f_mapping = inode->i_mapping;
		f.f_op = inode->i_fop;
		f.f_mode = FM_WRITE | FM_LSEEK | FM_PWRITE | FM_CAN_WRITE | FM_NOCMTIME;
		f.f_flags = O_LARGEFILE;
		spin_lock_init(&f.f_lock);
		init_sync_kiocb(&kiocb, &f);
		kiocb.ki_pos = pos;
		kiocb.ki_flags |= ki_flags;
		kv = {buf.data(), buf.size()};
		iov_iter_kvec(&iter, ITER_SOURCE, &kv, 1, kv.iov_len);
	}
	~Request() { dput(f.f_path.dentry); }
};

TEST_F(WriteSide, ChecksAndRefusals)
{
	for (bool extents : {true, false}) {
		SCOPED_TRACE(extents ? "extents" : "block map");
		LogCapture log;
		Mount m;
		ASSERT_EQ(m.mount(make(extents ? "" : "-O ^extent"), SB_RDONLY), 0) << log.text();
		struct inode *f = lookup(m.sb, "f");
		ASSERT_NE(f, nullptr);
		ASSERT_EQ(zid4_test_inode_flag(f, ZID4_INODE_EXTENTS), extents);
		ASSERT_EQ(f->i_fop->write_iter, &zid4_file_write_iter);
		loff_t limit = m.sbi()->s_bitmap_maxbytes;
		ASSERT_LT(limit, m.sb->s_maxbytes - 4096);

		struct Case {
			const char *name;
			loff_t pos;
			size_t len;
			ssize_t extents_result, blockmap_result;
		} cases[] = {
			{"within the file", 0, 100, 100, 100},
			{"at the block-map limit", limit, 100, 100, -EFBIG},
			{"crossing the block-map limit", limit - 30, 100, 100, 30},
		};
		for (auto &c : cases) {
			SCOPED_TRACE(c.name);
			Request r(f, c.pos, c.len);
			EXPECT_EQ(zid4_generic_write_checks(&r.kiocb, &r.iter), extents ? c.extents_result : c.blockmap_result);
		}

		f->i_flags |= S_IMMUTABLE;
		{
			Request r(f, 0, 10);
			EXPECT_EQ(zid4_generic_write_checks(&r.kiocb, &r.iter), -EPERM);
		}
		f->i_flags &= ~S_IMMUTABLE;

		m.sb->s_flags &= ~SB_RDONLY;
		/* No privileges to remove: the harness has no mount to ask. */
		f->i_flags |= S_NOSEC;
		{
			Request r(f, 0, 10, KI_F_NOWAIT);
			EXPECT_EQ(zid4_file_write_iter(&r.kiocb, &r.iter), -EOPNOTSUPP);
		}
		{
			/* A direct request goes to the device: 10 bytes are not a
			 * whole sector, so it is refused before any byte moves,
			 * whichever way the file's blocks are mapped. */
			Request r(f, 0, 10, KI_F_DIRECT);
			EXPECT_EQ(zid4_file_write_iter(&r.kiocb, &r.iter), -EINVAL);
			EXPECT_TRUE(r.kiocb.ki_flags & KI_F_DIRECT);
		}
		m.sbi()->s_zid4_flags |= ZID4_FLAGS_SHUTDOWN;
		{
			Request r(f, 0, 10);
			EXPECT_EQ(zid4_file_write_iter(&r.kiocb, &r.iter), -EIO);
		}
		m.sbi()->s_zid4_flags &= ~ZID4_FLAGS_SHUTDOWN;
		EXPECT_EQ(i_size_read(f), 10);
		m.sb->s_flags |= SB_RDONLY;
		zid4_set_inode_flag(f, ZID4_INODE_EXTENTS);
		iput(f);
	}
}

// A direct write's completion: an error passes through; a write inside
// both sizes changes nothing; one past them raises the in-memory size and
// i_disksize to its end and returns its size; so does one whose range is
// converted from unwritten.
TEST_F(WriteSide, DirectWriteCompletionGrowsTheSizes)
{
	LogCapture log;
	Mount m;
	struct inode *f = writable_file(m, log, make(""));
	ASSERT_NE(f, nullptr);
	ASSERT_EQ(ZID4_I(f)->i_disksize, 10);
	struct Case {
		const char *name;
		loff_t pos;
		ssize_t size;
		int error;
		unsigned flags;
		int result;
		loff_t size_after;
	} cases[] = {
		{"error", 0, 4096, -EIO, 0, -EIO, 10},
		{"inside", 0, 8, 0, 0, 8, 10},
		{"past the end", 4096, 1024, 0, 0, 1024, 5120},
		{"inside again", 0, 4096, 0, 0, 4096, 5120},
		{"unwritten", 8192, 1024, 0, DIO_CONVERT_UNWRITTEN, 1024, 9216},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.name);
		Request r(f, c.pos, 1);
		EXPECT_EQ(zid4_dio_write_end_io(&r.kiocb, c.size, c.error, c.flags), c.result);
		EXPECT_EQ(i_size_read(f), c.size_after);
		EXPECT_EQ(ZID4_I(f)->i_disksize, c.size_after);
		EXPECT_EQ(current->journal_info, nullptr);
	}
	/* The inode went to its slot with the new size. */
	struct zid4_iloc iloc;
	ASSERT_EQ(zid4_get_inode_loc(f, &iloc), 0);
	EXPECT_EQ(le32_to_cpu(zid4_raw_inode(&iloc)->i_size_lo), 9216u);
	brelse(iloc.bh);
	m.sb->s_flags |= SB_RDONLY;
	iput(f);
}

// A DAX fault, read or shared write, gives what the mapping engine gave
// and leaves no handle open and the invalidate lock free.
TEST_F(WriteSide, DaxFaultLeavesNothingHeld)
{
	LogCapture log;
	Mount m;
	struct inode *f = writable_file(m, log, make(""));
	ASSERT_NE(f, nullptr);
	/* The page-fault freeze level a write fault holds. */
	struct percpu_rw_semaphore *pf = &m.sb->s_writers.rw_sem[SB_FREEZE_PAGEFAULT - 1];
	ASSERT_EQ(percpu_init_rwsem(pf), 0);
	/* Times stay: the harness has no mount to take write access to. */
	f->i_flags |= S_NOCMTIME;
	Request r(f, 0, 1);
	struct vm_area_struct vma = {};
	vma.vm_file = &r.f;
	for (bool write : {false, true}) {
		SCOPED_TRACE(write ? "shared write" : "read");
		vm_flags_init(&vma, write ? VM_SHARED | VM_WRITE : 0);
		struct vm_fault vmf = {};
		vmf.vma = &vma;
		vmf.flags = write ? FAULT_FLAG_WRITE : 0;
		EXPECT_EQ(zid4_dax_vm_ops.huge_fault(&vmf, 0), (unsigned)VM_FAULT_SIGBUS);
		EXPECT_EQ(current->journal_info, nullptr);
		ASSERT_TRUE(down_write_trylock(&f->i_mapping->invalidate_lock));
		up_write(&f->i_mapping->invalidate_lock);
		percpu_down_write(pf);
		percpu_up_write(pf);
	}
	percpu_free_rwsem(pf);
	m.sb->s_flags |= SB_RDONLY;
	iput(f);
}

} // namespace zid4_write_test
