// A file of a host mount opened as a user program would, with reads and
// writes through zid4's file operations, a byte model of what the file
// must hold, and the writable mount of a tool-made image it lives on,
// written back and checked by the tool.
#pragma once

#include <string>
#include <vector>

#include "scratch_image.h"

#include <host/log_capture.h>
#include <korvu/backing-dev.h>
#include <korvu/dcache.h>
#include <korvu/fs.h>
#include <korvu/percpu_counter.h>
#include <korvu/uio.h>
#include <korvu/writeback.h>

#include "../zid4.h"

namespace open_file {

struct Open {
	struct file f = {};
	// The dentry may be given (a new file's is not yet hashed), else the
	// inode's alias is used.
	explicit Open(struct inode *inode, struct dentry *dentry = nullptr)
	{
		f.f_inode = inode;
		f.f_path.dentry = dentry ? dget(dentry) : d_find_alias(inode);
		f.f_mapping = inode->i_mapping;
		f.f_op = inode->i_fop;
		f.f_mode = FM_READ | FM_WRITE | FM_LSEEK | FM_PREAD | FM_PWRITE | FM_CAN_READ | FM_CAN_WRITE |
			   FM_NOCMTIME;
		f.f_flags = O_LARGEFILE | O_NOATIME;
		spin_lock_init(&f.f_lock);
		file_ra_state_init(&f.f_ra, inode->i_mapping);
	}
	~Open() { dput(f.f_path.dentry); }

	ssize_t pwrite(loff_t pos, const std::string &data)
	{
		struct kiocb kiocb;
		init_sync_kiocb(&kiocb, &f);
		kiocb.ki_pos = pos;
		struct kvec kv = {(void *)data.data(), data.size()};
		struct iov_iter iter;
		iov_iter_kvec(&iter, ITER_SOURCE, &kv, 1, kv.iov_len);
		return zid4_file_write_iter(&kiocb, &iter);
	}
	// The whole file (up to 1 MiB), or "error N".
	std::string read_all()
	{
		std::string buf(1 << 20, '\0');
		struct kiocb kiocb;
		init_sync_kiocb(&kiocb, &f);
		struct kvec kv = {buf.data(), buf.size()};
		struct iov_iter iter;
		iov_iter_kvec(&iter, ITER_DEST, &kv, 1, kv.iov_len);
		ssize_t n = zid4_file_read_iter(&kiocb, &iter);
		return n < 0 ? "error " + std::to_string(n) : buf.substr(0, (size_t)n);
	}
};

// Writes into the model as into the file: holes read as zeroes.
inline void model_write(std::string &model, size_t pos, const std::string &data)
{
	if (model.size() < pos + data.size())
		model.resize(pos + data.size(), '\0');
	model.replace(pos, data.size(), data);
}

class WritableImage : public scratch_image::ImageTest {
protected:
	void SetUp() override { saved_batch = percpu_counter_batch; }
	void TearDown() override
	{
		percpu_counter_batch = saved_batch;
		ImageTest::TearDown();
	}
	// A device that writes back: the harness's own has no write-back.
	static struct backing_dev_info *writeback_bdi()
	{
		static struct backing_dev_info *bdi = [] {
			struct backing_dev_info *b = bdi_alloc(NUMA_NO_NODE);
			b->capabilities = BDI_CAP_WRITEBACK;
			return b;
		}();
		return bdi;
	}
	void mount_writable(mount_harness::Mount &m, LogCapture &log, const std::vector<u8> &image,
			    const char *options)
	{
		/* Exact counters keep delayed allocation on a small image. */
		percpu_counter_batch = 0;
		ASSERT_EQ(m.mount(image, SB_RDONLY, options), 0) << log.text();
		m.sb->s_flags &= ~SB_RDONLY;
		m.sb->s_bdi = writeback_bdi();
	}
	// The dentry of a name in a directory, looked up on disk; the caller
	// drops it. A negative dentry when there is no such name.
	static struct dentry *child(struct dentry *parent, const std::string &name)
	{
		struct dentry *d = d_alloc_name(parent, name.c_str());
		struct dentry *res = d_inode(parent)->i_op->lookup(d_inode(parent), d, 0);
		EXPECT_FALSE(IS_ERR(res)) << name;
		if (res && !IS_ERR(res)) {
			dput(d);
			return res;
		}
		return d;
	}
	// Everything written back and the image checked by the tool.
	void commit_and_check(mount_harness::Mount &m)
	{
		struct inode *inode;
		list_for_each_entry(inode, &m.sb->s_inodes, i_sb_list)
		{
			if (inode->i_state & (I_FREEING | I_WILL_FREE | I_NEW))
				continue;
			EXPECT_EQ(filemap_write_and_wait(inode->i_mapping), 0);
			EXPECT_EQ(write_inode_now(inode, 1), 0);
		}
		EXPECT_EQ(zid4_commit_super(m.sb), 0);
		sync_blockdev(m.sb->s_bdev);
		image_fixture::write_file(img, m.disk.data);
		image_fixture::run_tool("check " + img);
	}

	int saved_batch = 0;
};

} // namespace open_file
