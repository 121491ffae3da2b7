// The file-system type registry: registration rules, lookup by exact name
// and with a subtype, the block-device name list and the sysfs call.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include <korvu/errno.h>
#include <korvu/fs_super.h>

namespace filesystems_test {

namespace {

class RegistryTest : public ::testing::Test {
protected:
	struct file_system_type fuse_ = {.name = "tfuse", .fs_flags = FS_HAS_SUBTYPE};
	struct file_system_type disk_a_ = {.name = "tdiska", .fs_flags = FS_REQUIRES_DEV};
	struct file_system_type disk_b_ = {.name = "tdiskbee", .fs_flags = FS_REQUIRES_DEV};
	struct file_system_type plain_ = {.name = "tplain"};
	std::vector<struct file_system_type *> registered_;

	void SetUp() override
	{
		for (auto *t : {&fuse_, &disk_a_, &plain_, &disk_b_}) {
			ASSERT_EQ(register_filesystem(t), 0);
			registered_.push_back(t);
		}
	}

	void TearDown() override
	{
		for (auto *t : registered_)
			EXPECT_EQ(unregister_filesystem(t), 0);
	}

	// Position of the first type this test registers, so that types
	// registered by other code in this program do not matter.
	long base() { return __do_sys_sysfs(1, (unsigned long)"tfuse", 0); }
};

TEST_F(RegistryTest, RegisteringTwiceOrAnEqualNameIsBusy)
{
	EXPECT_EQ(register_filesystem(&plain_), -EBUSY);

	struct file_system_type twin = {.name = "tplain"};
	EXPECT_EQ(register_filesystem(&twin), -EBUSY);
	EXPECT_EQ(twin.next, nullptr);

	struct file_system_type unknown = {.name = "tnever"};
	EXPECT_EQ(unregister_filesystem(&unknown), -EINVAL);
	// Identity, not name, decides removal.
	EXPECT_EQ(unregister_filesystem(&twin), -EINVAL);
}

TEST_F(RegistryTest, LookupByName)
{
	const struct {
		const char *name;
		struct file_system_type *want;
	} cases[] = {
		{"tplain", &plain_},
		{"tdiska", &disk_a_},
		{"tpla", nullptr},       // a prefix of a name is not that name
		{"tplainx", nullptr},
		{"tfuse.sshfs", &fuse_}, // subtypes only for types that accept them
		{"tfuse.", &fuse_},
		{"tplain.sub", nullptr},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		struct file_system_type *t = get_fs_type(c.name);
		EXPECT_EQ(t, c.want);
		if (t)
			put_filesystem(t);
	}
}

TEST_F(RegistryTest, SysfsCall)
{
	long first = base();
	ASSERT_GE(first, 0);
	long count = __do_sys_sysfs(3, 0, 0);
	// Appended in registration order, this test's last.
	EXPECT_EQ(count, first + 4);
	EXPECT_EQ(__do_sys_sysfs(1, (unsigned long)"tdiskbee", 0), first + 3);
	EXPECT_EQ(__do_sys_sysfs(1, (unsigned long)"tdisk", 0), -EINVAL);

	char buf[32];
	memset(buf, 'x', sizeof(buf));
	EXPECT_EQ(__do_sys_sysfs(2, first + 2, (unsigned long)buf), 0);
	EXPECT_STREQ(buf, "tplain");
	EXPECT_EQ(__do_sys_sysfs(2, count, (unsigned long)buf), -EINVAL);
	EXPECT_EQ(__do_sys_sysfs(4, 0, 0), -EINVAL);
	EXPECT_EQ(__do_sys_sysfs(0, 0, 0), -EINVAL);
}

// The test's two device types are the only ones in a fresh program, but count
// from what is listed to stay independent of other registrations.
static std::vector<std::string> split_names(const char *buf, int n)
{
	std::vector<std::string> out;
	for (int i = 0; i < n; i++) {
		out.emplace_back(buf);
		buf += strlen(buf) + 1;
	}
	return out;
}

TEST_F(RegistryTest, BlockDeviceNamesStopWhereTheyNoLongerFit)
{
	char buf[256];
	int all = list_bdev_fs_names(buf, sizeof(buf));
	std::vector<std::string> names = split_names(buf, all);
	ASSERT_GE(names.size(), 2u);
	EXPECT_EQ(names[names.size() - 2], "tdiska");
	EXPECT_EQ(names.back(), "tdiskbee");

	// Room for everything but the last name's terminating NUL.
	size_t need = 0;
	for (const auto &s : names)
		need += s.size() + 1;
	EXPECT_EQ(list_bdev_fs_names(buf, need - 1), all - 1);
	EXPECT_EQ(list_bdev_fs_names(buf, need), all);
}

} // namespace

} // namespace filesystems_test
