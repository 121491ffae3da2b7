// A scratch directory for host tests that mount images zid4-image makes:
// a source tree the test describes, the images made of it, and the root
// directory's files looked up in a mount of one.
#pragma once

#include <cstdlib>
#include <string>
#include <vector>

#include "image_fixture.h"
#include "mount_harness.h"

namespace scratch_image {

class ImageTest : public ::testing::Test {
protected:
	static void SetUpTestSuite() { mount_harness::start_up(); }

	// `tree` is a shell command run in the source directory.
	void make_tree(const char *tree)
	{
		char tmpl[] = "/tmp/zid4-scratch-XXXXXX";
		ASSERT_NE(mkdtemp(tmpl), nullptr);
		dir = tmpl;
		img = dir + "/img";
		ASSERT_EQ(std::system(("mkdir -p " + dir + "/src && cd " + dir + "/src && " + tree).c_str()), 0);
	}
	void TearDown() override
	{
		if (!dir.empty())
			std::system(("rm -rf " + dir).c_str());
	}

	// An image of the tree without a journal, and whatever `opts` asks.
	std::vector<u8> make(const std::string &opts, const std::string &size = "8M")
	{
		image_fixture::run_tool("make " + img + " " + size + " -O ^has_journal -d " + dir + "/src " + opts);
		return image_fixture::read_file(img);
	}

	// A file of the root directory, with a reference the caller drops.
	static struct inode *lookup(struct super_block *sb, const char *name)
	{
		struct dentry *root = sb->s_root;
		struct dentry *d = d_alloc_name(root, name);
		struct dentry *res = d_inode(root)->i_op->lookup(d_inode(root), d, 0);
		struct dentry *found = res ? res : d;
		struct inode *inode = !IS_ERR(found) && d_inode(found) ? igrab(d_inode(found)) : nullptr;
		if (res && !IS_ERR(res))
			dput(res);
		dput(d);
		return inode;
	}

	std::string dir, img;
};

} // namespace scratch_image
