// Page dumps name a page's file mapping as far as it can be read.
#include <gtest/gtest.h>

#include <string>

#include <host/log_capture.h>

#include <korvu/dcache.h>
#include <korvu/fs.h>

namespace {

TEST(DumpMapping, SaysAsMuchAsTheMappingHolds)
{
	struct inode inode = {};
	struct dentry alias = {};
	struct address_space *mapping = &inode.i_data;
	LogCapture log;

	mapping->host = nullptr;
	dump_mapping(mapping);
	EXPECT_NE(log.text().find("aops:"), std::string::npos) << log.text();
	EXPECT_EQ(log.text().find("ino:"), std::string::npos) << log.text();

	log.clear();
	mapping->host = &inode;
	inode.i_ino = 0x2a;
	dump_mapping(mapping);
	EXPECT_NE(log.text().find(" ino:2a\n"), std::string::npos) << log.text();

	/* An alias without a parent is not trusted. */
	log.clear();
	hlist_add_head(&alias.d_u.d_alias, &inode.i_dentry);
	alias.d_name.name = (const unsigned char *)"victim";
	dump_mapping(mapping);
	EXPECT_NE(log.text().find(" ino:2a invalid dentry:"), std::string::npos) << log.text();

	log.clear();
	alias.d_parent = &alias;
	dump_mapping(mapping);
	EXPECT_NE(log.text().find(" ino:2a dentry name(?):\"victim\"\n"), std::string::npos) << log.text();
}

} // namespace
