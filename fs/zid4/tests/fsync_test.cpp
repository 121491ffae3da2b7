// fsync without a journal, on the host: nothing commits the directory
// entries of a new file, so fsync itself must write the file, its inode
// and each new directory up the path. What the disk holds right after the
// fsync (no unmount, no other write-back) is mounted as a crash would
// leave it, and the file must be found there with its bytes; a change to
// a directory above the first one that was not new stays unwritten.
#include <string>
#include <vector>

#include "open_file.h"
#include "scratch_image.h"

#include <host/log_capture.h>
#include <korvu/mnt_idmapping.h>

namespace zid4_fsync_test {

using mount_harness::Mount;
using open_file::Open;

class FsyncNoJournal : public open_file::WritableImage {
protected:
	void SetUp() override
	{
		WritableImage::SetUp();
		make_tree("mkdir old && printf 'kept' >old/k");
	}

	// The bytes of the file at a path below the root, or "missing at NAME".
	static std::string read_path(struct super_block *sb, const std::vector<const char *> &path)
	{
		struct dentry *d = dget(sb->s_root);
		for (const char *name : path) {
			struct dentry *next = child(d, name);
			dput(d);
			d = next;
			if (!d_inode(d)) {
				dput(d);
				return std::string("missing at ") + name;
			}
		}
		std::string got;
		{
			Open o(d_inode(d), d);
			got = o.read_all();
		}
		dput(d);
		return got;
	}
};

// For fsync and fdatasync, with barriers and without: a file two new
// directories deep in an old one, fsynced; the disk as it stands is then
// mounted. The new file and both new directories are there; a file made in
// the root meanwhile is not, as the root is above the old directory.
TEST_F(FsyncNoJournal, NewParentsReachTheDiskUpToTheFirstOldOne)
{
	struct Case {
		const char *name;
		int datasync;
		const char *options;
		bool barrier;
	} cases[] = {
		{"fsync", 0, nullptr, true},
		{"fdatasync", 1, nullptr, true},
		{"fsync without barriers", 0, "nobarrier", false},
	};
	const std::string body = std::string(5000, 'f') + "end";
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		LogCapture log;
		std::vector<u8> after_fsync;
		{
			Mount m;
			mount_writable(m, log, make("-b 1024"), c.options);
			struct dentry *root = m.sb->s_root;
			struct dentry *old = child(root, "old");
			ASSERT_NE(d_inode(old), nullptr);
			struct dentry *a = d_alloc_name(old, "a");
			ASSERT_EQ(zid4_mkdir(&nop_mnt_idmap, d_inode(old), a, 0755), 0) << log.text();
			struct dentry *b = d_alloc_name(a, "b");
			ASSERT_EQ(zid4_mkdir(&nop_mnt_idmap, d_inode(a), b, 0755), 0) << log.text();
			struct dentry *f = d_alloc_name(b, "f");
			ASSERT_EQ(zid4_create(&nop_mnt_idmap, d_inode(b), f, S_IFREG | 0644, true), 0) << log.text();
			struct dentry *r = d_alloc_name(root, "r");
			ASSERT_EQ(zid4_create(&nop_mnt_idmap, d_inode(root), r, S_IFREG | 0644, true), 0) << log.text();
			d_inode(f)->i_flags |= S_NOSEC;
			{
				Open o(d_inode(f), f);
				ASSERT_EQ(o.pwrite(0, body), (ssize_t)body.size()) << log.text();
				bool needs_barrier = false;
				EXPECT_EQ(zid4_fsync_nojournal(&o.f, 0, LLONG_MAX, c.datasync, &needs_barrier), 0)
					<< log.text();
				EXPECT_EQ(needs_barrier, c.barrier);
			}
			for (struct dentry *d : {f, b, a})
				EXPECT_FALSE(zid4_test_inode_state(d_inode(d), ZID4_STATE_NEWENTRY));
			EXPECT_TRUE(zid4_test_inode_state(d_inode(r), ZID4_STATE_NEWENTRY));
			after_fsync = m.disk.data;
			for (struct dentry *d : {r, f, b, a, old})
				dput(d);
			m.unmount();
		}
		Mount m;
		ASSERT_EQ(m.mount(after_fsync, SB_RDONLY, nullptr), 0) << log.text();
		EXPECT_EQ(read_path(m.sb, {"old", "a", "b", "f"}), body);
		EXPECT_EQ(read_path(m.sb, {"old", "k"}), "kept");
		EXPECT_EQ(read_path(m.sb, {"r"}), "missing at r");
	}
}

// Through the file operations, the no-journal branch flushes and reports
// the file of an old directory, its new bytes on the disk afterwards.
TEST_F(FsyncNoJournal, AnOldFileThroughTheFileOperations)
{
	LogCapture log;
	std::vector<u8> after_fsync;
	{
		Mount m;
		mount_writable(m, log, make("-b 4096"), nullptr);
		struct dentry *old = child(m.sb->s_root, "old");
		struct dentry *k = child(old, "k");
		ASSERT_NE(d_inode(k), nullptr);
		d_inode(k)->i_flags |= S_NOSEC;
		{
			Open o(d_inode(k), k);
			ASSERT_EQ(o.pwrite(4, std::string(9000, 'z')), 9000) << log.text();
			EXPECT_EQ(zid4_sync_file(&o.f, 0, LLONG_MAX, 0), 0) << log.text();
		}
		after_fsync = m.disk.data;
		dput(k);
		dput(old);
		m.unmount();
	}
	Mount m;
	ASSERT_EQ(m.mount(after_fsync, SB_RDONLY, nullptr), 0) << log.text();
	EXPECT_EQ(read_path(m.sb, {"old", "k"}), "kept" + std::string(9000, 'z'));
}

} // namespace zid4_fsync_test
