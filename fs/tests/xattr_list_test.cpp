// Listing the names a file system's handler table serves: the two
// access-control-list names appear exactly when the file system has
// access-control lists, and a short buffer is refused whole.
#include <gtest/gtest.h>

#include <string>

#include <korvu/dcache.h>
#include <korvu/errno.h>
#include <korvu/fs.h>
#include <korvu/fs_super.h>
#include <korvu/posix_acl.h>
#include <korvu/xattr.h>

namespace {

const struct xattr_handler user_handler = {.prefix = "user."};
const struct xattr_handler *const handlers[] = {&user_handler, &nop_posix_acl_access, &nop_posix_acl_default,
						nullptr};

TEST(GenericListxattr, AclNamesFollowTheFileSystemsAclFlag)
{
	const std::string both = std::string("system.posix_acl_access") + '\0' + "system.posix_acl_default" + '\0';
	const struct {
		unsigned long s_flags;
		std::string want;
	} cases[] = {{SB_POSIXACL, both}, {0, ""}};

	for (const auto &c : cases) {
		struct super_block sb = {};
		struct dentry dentry = {};
		char buf[128];

		sb.s_flags = c.s_flags;
		sb.s_xattr = handlers;
		dentry.d_sb = &sb;
		SCOPED_TRACE(c.s_flags);
		EXPECT_EQ(posix_acl_xattr_list(&dentry), c.s_flags != 0);
		/* A size query, then the names themselves. */
		EXPECT_EQ(generic_listxattr(&dentry, nullptr, 0), (ssize_t)c.want.size());
		ssize_t n = generic_listxattr(&dentry, buf, sizeof(buf));
		ASSERT_EQ(n, (ssize_t)c.want.size());
		EXPECT_EQ(std::string(buf, (size_t)n), c.want);
		if (!c.want.empty()) {
			EXPECT_EQ(generic_listxattr(&dentry, buf, c.want.size() - 1), -ERANGE);
		}
	}
}

} // namespace
