// Inline data on the host, over images zid4-image makes with inline_data:
// small files are written into the inode (i_block, then the "system.data"
// value) and move to a block once they outgrow it, with delayed
// allocation and without; truncation shrinks the inline area; small
// directories keep their entries inline in two runs, are listed, searched,
// renamed within and between, emptied, and become a block directory with
// ".", ".." and the entries in order when full. The written image passes
// the tool's check and, mounted again, reads back as the model says.
#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "open_file.h"
#include "scratch_image.h"

#include <host/log_capture.h>
#include <korvu/backing-dev.h>
#include <korvu/mnt_idmapping.h>
#include <korvu/pagemap.h>
#include <korvu/stat.h>
#include <korvu/writeback.h>

#include "../xattr.h"

namespace zid4_inline_test {

using image_fixture::run_tool;
using image_fixture::write_file;
using mount_harness::Mount;

using open_file::model_write;
using open_file::Open;

class Inline : public open_file::WritableImage {
protected:
	void SetUp() override
	{
		WritableImage::SetUp();
		make_tree("head -c 100 /dev/zero | tr '\\0' q >m && mkdir d && touch d/a d/b");
	}

	static unsigned long ino_of(struct inode *dir, const std::string &name)
	{
		struct zid4_dir_entry_2 *de = nullptr;
		struct qstr q = QSTR_INIT(name.data(), (u32)name.size());
		struct buffer_head *bh = zid4_find_entry(dir, &q, &de, nullptr);
		EXPECT_FALSE(IS_ERR(bh)) << name;
		if (IS_ERR_OR_NULL(bh))
			return 0;
		unsigned long ino = le32_to_cpu(de->inode);
		brelse(bh);
		return ino;
	}
	// The names a directory reader is given, in order.
	static std::vector<std::string> listing(struct dentry *dir)
	{
		struct inode *inode = d_inode(dir);
		struct file f = {};
		f.f_inode = inode;
		f.f_mapping = inode->i_mapping;
		f.f_path.dentry = dir;
		f.f_op = inode->i_fop;
		f.f_mode = FM_READ;
		mount_harness::Lister l = {};
		l.ctx.actor = mount_harness::Lister::actor;
		EXPECT_EQ(f.f_op->open(inode, &f), 0);
		inode_lock_shared(inode);
		EXPECT_EQ(f.f_op->iterate_shared(&f, &l.ctx), 0);
		inode_unlock_shared(inode);
		f.f_op->release(inode, &f);
		std::vector<std::string> out;
		for (auto &n : l.names)
			out.push_back(n.s);
		return out;
	}
};

// A file's way from empty to a block, over both buffered write paths: the
// inline size follows the writes (60 bytes without a value, then the
// value's length), a truncation keeps the attribute and zeroes what it
// cut, and the first write past the largest inline size (128 bytes in a
// 256-byte slot with 32 extra bytes) moves everything to block 0.
TEST_F(Inline, FilesGrowInlineThenMoveToABlock)
{
	for (const char *opts : {"", "nodelalloc"}) {
		SCOPED_TRACE(*opts ? opts : "delalloc");
		LogCapture log;
		Mount m;
		mount_writable(m, log, make("-b 1024 -O inline_data"), *opts ? opts : nullptr);
		struct dentry *root = m.sb->s_root;
		struct dentry *nd = d_alloc_name(root, "n");
		ASSERT_EQ(zid4_create(&nop_mnt_idmap, d_inode(root), nd, S_IFREG | 0644, true), 0);
		struct inode *n = igrab(d_inode(nd));
		n->i_flags |= S_NOSEC;
		ASSERT_EQ(zid4_get_max_inline_size(n), 128);
		enum Op { kWrite, kTruncate };
		struct Step {
			const char *name;
			Op op;
			loff_t pos; // or the new size
			size_t len;
			bool inline_after;
			int inline_size;
		} steps[] = {
			{"40 bytes: i_block only, an empty value", kWrite, 0, 40, true, 60},
			{"to 61 bytes: a 1-byte value", kWrite, 40, 21, true, 61},
			{"to the largest inline size", kWrite, 100, 28, true, 128},
			{"truncated to 10: the value emptied", kTruncate, 10, 0, true, 60},
			{"a byte at 50 over the zeroed tail", kWrite, 50, 1, true, 60},
			{"one byte past the largest size", kWrite, 128, 1, false, 0},
			{"then on blocks", kWrite, 3000, 10, false, 0},
		};
		std::string model;
		char byte = 'a';
		for (auto &s : steps) {
			SCOPED_TRACE(s.name);
			Open o(n, nd);
			if (s.op == kWrite) {
				std::string data(s.len, byte++);
				ASSERT_EQ(o.pwrite(s.pos, data), (ssize_t)s.len) << log.text();
				model_write(model, (size_t)s.pos, data);
			} else {
				struct iattr attr = {};
				attr.ia_valid = ATTR_SIZE;
				attr.ia_size = s.pos;
				inode_lock(n);
				ASSERT_EQ(zid4_setattr(&nop_mnt_idmap, o.f.f_path.dentry, &attr), 0) << log.text();
				inode_unlock(n);
				model.resize((size_t)s.pos);
			}
			/* With delayed allocation the inline bytes wait in a
			 * delayed block 0; write-back removes them. */
			EXPECT_EQ(zid4_test_inode_state(n, ZID4_STATE_MAY_INLINE_DATA), s.inline_after);
			if (s.inline_after || *opts) {
				EXPECT_EQ(zid4_has_inline_data(n), s.inline_after);
				EXPECT_EQ(zid4_get_inline_size(n), s.inline_size);
			}
			EXPECT_EQ(i_size_read(n), (loff_t)model.size());
			EXPECT_EQ(o.read_all(), model);
			if (s.inline_after) {
				EXPECT_EQ(n->i_blocks, 0u);
				EXPECT_FALSE(zid4_test_inode_flag(n, ZID4_INODE_EXTENTS));
			}
		}
		EXPECT_EQ(filemap_write_and_wait(n->i_mapping), 0);
		EXPECT_FALSE(zid4_test_inode_flag(n, ZID4_INODE_INLINE_DATA));
		EXPECT_TRUE(zid4_test_inode_flag(n, ZID4_INODE_EXTENTS));
		EXPECT_EQ(ZID4_I(n)->i_reserved_data_blocks, 0u);

		/* A file the tool made inline grows out of the inode. */
		struct inode *mf = lookup(m.sb, "m");
		ASSERT_NE(mf, nullptr);
		mf->i_flags |= S_NOSEC;
		EXPECT_TRUE(zid4_has_inline_data(mf));
		std::string mm(100, 'q');
		{
			Open o(mf);
			ASSERT_EQ(o.pwrite(2000, "tail"), 4);
			model_write(mm, 2000, "tail");
			EXPECT_EQ(o.read_all(), mm);
		}
		EXPECT_FALSE(zid4_test_inode_state(mf, ZID4_STATE_MAY_INLINE_DATA));
		iput(n);
		iput(mf);
		dput(nd);
		commit_and_check(m);
		EXPECT_EQ(log.text().find("error"), std::string::npos) << log.text();

		/* Mounted again, both read back as written. */
		std::vector<u8> written = m.disk.data;
		m.unmount();
		Mount again;
		mount_writable(again, log, written, nullptr);
		for (auto [name, want] : {std::pair{"n", &model}, std::pair{"m", &mm}}) {
			struct inode *inode = lookup(again.sb, name);
			ASSERT_NE(inode, nullptr);
			Open o(inode);
			EXPECT_EQ(o.read_all(), *want) << name;
			EXPECT_FALSE(zid4_has_inline_data(inode));
			iput(inode);
		}
	}
}

// An inline file stays inline across a remount, and fills folio 0 from
// the inode; SEEK_DATA and stat see its data.
TEST_F(Inline, SmallFileReadBackAfterRemount)
{
	LogCapture log;
	std::vector<u8> written;
	const std::string body = "seventy bytes " + std::string(56, 'x');
	{
		Mount m;
		mount_writable(m, log, make("-b 4096 -O inline_data"), nullptr);
		struct dentry *root = m.sb->s_root;
		struct dentry *d = d_alloc_name(root, "s");
		ASSERT_EQ(zid4_create(&nop_mnt_idmap, d_inode(root), d, S_IFREG | 0644, true), 0);
		struct inode *s = igrab(d_inode(d));
		s->i_flags |= S_NOSEC;
		{
			Open o(s, d);
			ASSERT_EQ(o.pwrite(0, body), (ssize_t)body.size());
		}
		EXPECT_TRUE(zid4_has_inline_data(s));
		EXPECT_EQ(zid4_get_inline_size(s), 70);
		iput(s);
		dput(d);
		commit_and_check(m);
		written = m.disk.data;
		m.unmount();
	}
	Mount m;
	mount_writable(m, log, written, nullptr);
	struct inode *s = lookup(m.sb, "s");
	ASSERT_NE(s, nullptr);
	EXPECT_TRUE(zid4_has_inline_data(s));
	EXPECT_TRUE(zid4_test_inode_state(s, ZID4_STATE_MAY_INLINE_DATA));
	EXPECT_EQ(zid4_get_inline_size(s), 70);
	Open o(s);
	EXPECT_EQ(o.read_all(), body);
	EXPECT_EQ(zid4_llseek(&o.f, 0, SEEK_DATA), 0);
	EXPECT_EQ(zid4_llseek(&o.f, 0, SEEK_HOLE), (loff_t)body.size());
	struct kstat st = {};
	struct path path = {nullptr, o.f.f_path.dentry};
	EXPECT_EQ(zid4_file_getattr(&nop_mnt_idmap, &path, &st, STATX_BASIC_STATS, 0), 0);
	EXPECT_EQ(st.blocks, 1u);
	iput(s);
}

// A directory made on an inline_data file system keeps its entries in the
// inode: 56 bytes of i_block after the parent link, then the attribute
// value as a second run; names are found in both, listed after "." and
// "..", renamed inside it and moved between directories; when both runs
// are full it becomes one block with ".", ".." and the entries in order.
TEST_F(Inline, DirectoriesKeepEntriesInlineUntilFull)
{
	/* Read by hash with the directory index, in record order without. */
	for (bool hashed : {true, false}) {
		const std::string mk = hashed ? "-b 1024 -O inline_data" : "-b 1024 -O inline_data,^dir_index";
		SCOPED_TRACE(mk);
		LogCapture log;
		Mount m;
		mount_writable(m, log, make(mk), nullptr);
		struct dentry *root = m.sb->s_root;
		struct dentry *dd = d_alloc_name(root, "nd");
		ASSERT_EQ(zid4_mkdir(&nop_mnt_idmap, d_inode(root), dd, 0755), 0);
		struct inode *nd = d_inode(dd);
		EXPECT_TRUE(zid4_has_inline_data(nd));
		EXPECT_EQ(nd->i_size, 60);
		EXPECT_EQ(nd->i_nlink, 2u);
		EXPECT_EQ(nd->i_blocks, 0u);
		EXPECT_TRUE(zid4_empty_dir(nd));

		/* Names of 3 bytes take 12-byte records: 4 fit in i_block's run, 5
		 * in the 68-byte value, the tenth moves the directory to a block. */
		std::map<std::string, struct dentry *> live;
		auto add = [&](const std::string &name) {
			struct dentry *f = d_alloc_name(dd, name.c_str());
			EXPECT_EQ(zid4_create(&nop_mnt_idmap, nd, f, S_IFREG | 0644, true), 0) << log.text();
			live[name] = f;
		};
		auto verify = [&](bool inline_after, loff_t size) {
			EXPECT_EQ(zid4_has_inline_data(nd), inline_after);
			EXPECT_EQ(nd->i_size, size);
			EXPECT_FALSE(zid4_empty_dir(nd));
			std::vector<std::string> want = {".", ".."};
			for (auto &[name, f] : live) {
				EXPECT_EQ(ino_of(nd, name), d_inode(f)->i_ino) << name;
				want.push_back(name);
			}
			/* By hash every name comes once, "." and ".." too; in
			 * record order "." and ".." lead. */
			std::vector<std::string> got = listing(dd);
			ASSERT_GE(got.size(), 2u);
			if (!hashed) {
				EXPECT_EQ(got[0], ".");
				EXPECT_EQ(got[1], "..");
			}
			std::sort(got.begin(), got.end());
			std::sort(want.begin(), want.end());
			EXPECT_EQ(got, want);
		};
		struct Step {
			const char *name;
			std::vector<std::string> add, remove;
			bool inline_after;
			loff_t size;
		} steps[] = {
			{"one entry", {"f00"}, {}, true, 60},
			{"i_block's run full", {"f01", "f02", "f03"}, {}, true, 60},
			{"the value becomes a second run", {"f04"}, {}, true, 128},
			{"both runs full", {"f05", "f06", "f07", "f08"}, {}, true, 128},
			{"a name gone from each run", {}, {"f01", "f06"}, true, 128},
			{"their room taken again", {"g00", "g01"}, {}, true, 128},
			{"one more: a block directory", {"h00"}, {}, false, 1024},
		};
		for (auto &st : steps) {
			SCOPED_TRACE(st.name);
			for (auto &name : st.add)
				add(name);
			for (auto &name : st.remove) {
				EXPECT_EQ(zid4_unlink(nd, live[name]), 0);
				EXPECT_EQ(ino_of(nd, name), 0u);
				d_delete(live[name]);
				dput(live[name]);
				live.erase(name);
			}
			verify(st.inline_after, st.size);
			if (std::string(st.name) == "a name gone from each run") {
				/* A rename inside the directory, from the value run into
				 * i_block's: the source is found again by name. */
				struct dentry *to = d_alloc_name(dd, "f09");
				ASSERT_EQ(zid4_rename2(&nop_mnt_idmap, nd, live["f07"], nd, to, 0), 0);
				EXPECT_EQ(ino_of(nd, "f07"), 0u);
				d_move(live["f07"], to);
				dput(to);
				live["f09"] = live["f07"];
				live.erase("f07");
				verify(true, 128);
			}
		}
		/* The block directory: "." then ".." pointing at the root. */
		EXPECT_EQ(ino_of(nd, "."), nd->i_ino);
		EXPECT_EQ(ino_of(nd, ".."), (unsigned long)ZID4_ROOT_INO);

		/* A directory moved between parents keeps its inline parent link up
		 * to date; an empty one goes. */
		struct dentry *sd = d_alloc_name(root, "sub");
		ASSERT_EQ(zid4_mkdir(&nop_mnt_idmap, d_inode(root), sd, 0755), 0);
		struct dentry *dst = child(root, "d");
		struct dentry *moved = d_alloc_name(dst, "sub");
		ASSERT_EQ(zid4_rename2(&nop_mnt_idmap, d_inode(root), sd, d_inode(dst), moved, 0), 0);
		EXPECT_TRUE(zid4_has_inline_data(d_inode(sd)));
		struct zid4_iloc iloc;
		ASSERT_EQ(zid4_get_inode_loc(d_inode(sd), &iloc), 0);
		EXPECT_EQ(le32_to_cpu(zid4_raw_inode(&iloc)->i_block[0]), d_inode(dst)->i_ino);
		brelse(iloc.bh);
		d_move(sd, moved);
		dput(moved);
		EXPECT_EQ(zid4_rmdir(d_inode(dst), sd), 0);
		d_delete(sd);
		dput(sd);
		dput(dst);
		for (auto &[name, f] : live)
			dput(f);
		dput(dd);
		commit_and_check(m);
		EXPECT_EQ(log.text().find("error"), std::string::npos) << log.text();
		std::string dump = run_tool("dump " + img);
		for (auto &[name, f] : live)
			EXPECT_NE(dump.find("/nd/" + name), std::string::npos) << name;

	}
}

// The entry operations on a damaged inline directory: a parent link of 0
// makes it not empty (with its warning); a "data" attribute whose value
// lives in an attribute inode fails the load.
TEST_F(Inline, DamagedInlineDirectories)
{
	LogCapture log;
	Mount m;
	mount_writable(m, log, make("-b 1024 -O inline_data"), nullptr);
	struct inode *d = lookup(m.sb, "d");
	ASSERT_NE(d, nullptr);
	ASSERT_TRUE(zid4_has_inline_data(d));
	struct zid4_iloc iloc;
	ASSERT_EQ(zid4_get_inode_loc(d, &iloc), 0);
	__le32 saved = zid4_raw_inode(&iloc)->i_block[0];
	zid4_raw_inode(&iloc)->i_block[0] = 0;
	EXPECT_FALSE(zid4_empty_dir(d));
	EXPECT_NE(log.text().find("bad inline directory (dir #" + std::to_string(d->i_ino) + ") - no `..'"),
		  std::string::npos)
		<< log.text();
	zid4_raw_inode(&iloc)->i_block[0] = saved;
	/* The entry made to point at a value inode. */
	auto *entry = (struct zid4_xattr_entry *)((char *)zid4_raw_inode(&iloc) + ZID4_I(d)->i_inline_off);
	entry->e_value_inum = cpu_to_le32(12);
	EXPECT_EQ(zid4_find_inline_data_nolock(d), -EFSCORRUPTED);
	EXPECT_NE(log.text().find("inline data xattr refers to an external xattr inode"), std::string::npos);
	entry->e_value_inum = 0;
	brelse(iloc.bh);
	iput(d);
}

} // namespace zid4_inline_test
