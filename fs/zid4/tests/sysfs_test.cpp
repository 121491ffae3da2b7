// The files of /sys/fs/zid4/<device> on a loaded image: what each kind
// shows, and the limits a write must respect.
#include <cstring>
#include <string>
#include <vector>

#include "mounted.h"

#include <host/log_capture.h>
#include <korvu/sysfs.h>

namespace zid4_sysfs_test {

using mounted::Loaded;

// Calls the attribute handlers directly, with no sysfs mount. The image tool runs once for the
// suite and its image is kept in a static; each test loads that image into its own m before it
// starts, then reads and writes files by name through show and store.
class SysfsFiles : public ::testing::Test {
protected:
	static inline mounted::Scratch scratch;
	static inline std::vector<u8> image;
	Loaded m;

	static void SetUpTestSuite()
	{
		image_fixture::start_up();
		ASSERT_TRUE(scratch.make("zid4-sysfs", "os.makedirs(s)\n"));
		image_fixture::run_tool("make " + scratch.dir + "/img 8M -O ^has_journal -d " + scratch.src);
		image = image_fixture::read_file(scratch.dir + "/img");
	}
	static void TearDownTestSuite() { scratch.remove(); }
	void SetUp() override { ASSERT_TRUE(m.load(image, true)); }

	static struct attribute *find(const struct kobj_type *type, const std::string &name)
	{
		// Walks only the first default group, up to its null end mark. An unknown name fails the
		// test but still returns null, which show and store pass on unchecked.
		for (struct attribute **a = type->default_groups[0]->attrs; *a; a++)
			if (name == (*a)->name)
				return *a;
		ADD_FAILURE() << "no file " << name;
		return nullptr;
	}
	std::string show(const std::string &name)
	{
		/* sysfs hands show a whole page. */
		alignas(4096) char page[4096] = {};
		ssize_t n = zid4_attr_show(&m.sbi->s_kobj, find(&zid4_sb_ktype, name), page);
		// Takes exactly the n bytes reported, so a wrong length shows up in a comparison; a
		// failure becomes text such as "error -22".
		return n < 0 ? "error " + std::to_string(n) : std::string(page, (size_t)n);
	}
	ssize_t store(const std::string &name, const std::string &text)
	{
		return zid4_attr_store(&m.sbi->s_kobj, find(&zid4_sb_ktype, name), text.data(), text.size());
	}
};

TEST_F(SysfsFiles, WritesKeepTheirLimits)
{
	// The rows run in order on one mount, so they can't be shuffled: after 12 is refused the file
	// must still show the 0 stored by the row before. Numbers may be hexadecimal or octal: 077 is
	// 7 * 8 + 7 = 63.
	struct Case {
		const char *file, *text;
		ssize_t result; /* the length, or the error */
		const char *then; /* what the file shows afterwards, or null */
	} const cases[] = {
		{"inode_readahead_blks", "8\n", 2, "8\n"},
		{"inode_readahead_blks", "0", 1, "0\n"},
		{"inode_readahead_blks", "12", -EINVAL, "0\n"},
		{"inode_readahead_blks", "0x40000000", 10, "1073741824\n"},
		{"inode_readahead_blks", "0x80000000", -EINVAL, "1073741824\n"},
		{"reserved_clusters", "abc", -EINVAL, nullptr},
		{"reserved_clusters", "100", 3, "100\n"},
		{"mb_best_avail_max_trim_order", "65", -EINVAL, nullptr},
		{"mb_best_avail_max_trim_order", "64", 2, "64\n"},
		{"err_ratelimit_burst", "-1", -EINVAL, nullptr},
		{"err_ratelimit_burst", "4294967295", -EINVAL, nullptr},
		{"err_ratelimit_burst", "2147483647", 10, "2147483647\n"},
		{"mb_group_prealloc", "0x7fffffff", -EINVAL, nullptr},
		{"last_trim_minblks", "077", 3, "63\n"},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(std::string(c.file) + " <- " + c.text);
		EXPECT_EQ(store(c.file, c.text), c.result);
		if (c.then) {
			EXPECT_EQ(show(c.file), c.then);
		}
	}
	// The cluster count itself is too many to reserve.
	u64 clusters = zid4_blocks_count(m.sbi->s_es) >> m.sbi->s_cluster_bits;
	// The bound is strict: one cluster fewer is accepted, and the store returns its count of
	// digits.
	EXPECT_EQ(store("reserved_clusters", std::to_string(clusters)), -EINVAL);
	EXPECT_EQ(store("reserved_clusters", std::to_string(clusters - 1)),
		  (ssize_t)std::to_string(clusters - 1).size());
}

TEST_F(SysfsFiles, ComputedAndRecordedValues)
{
	// The image is made with ^has_journal, so there is no task to name.
	EXPECT_EQ(show("journal_task"), "<none>\n");
	EXPECT_EQ(show("max_writeback_mb_bump"), "128\n");
	EXPECT_EQ(show("delayed_allocation_blocks"), "0\n");
	EXPECT_EQ(show("first_error_time"), "0\n");
	EXPECT_EQ(show("first_error_func"), "\n");
	EXPECT_EQ(show("trigger_fs_error"), "");
	alignas(4096) char page[4096] = {};
	for (struct attribute **a = zid4_feat_ktype.default_groups[0]->attrs; *a; a++) {
		// 10 is the length of "supported" and its newline. The null kobject shows that these files
		// need no mount.
		ASSERT_EQ(zid4_attr_show(nullptr, *a, page), 10) << (*a)->name;
		EXPECT_STREQ(page, "supported\n");
	}

	// An error raised through the file is recorded like any other.
	{
		LogCapture log;
		// A lone newline is consumed but raises nothing; this must be checked before "boom" enters
		// the same log.
		EXPECT_EQ(store("trigger_fs_error", "\n"), 1);
		EXPECT_EQ(log.text().find("ZID4-fs error"), std::string::npos) << log.text();
		EXPECT_EQ(store("trigger_fs_error", "boom\n"), 5);
		// 129 is the source line that raises the error, expected again in first_error_line below;
		// moving that code means changing both.
		EXPECT_NE(log.text().find("trigger_test_error:129: comm "), std::string::npos) << log.text();
		EXPECT_NE(log.text().find(": boom"), std::string::npos) << log.text();
	}
	// Wait for the queued superblock update, or the reads below could run ahead of it.
	flush_work(&m.sbi->s_sb_upd_work);
	// One, not two: the lone newline was not counted.
	EXPECT_EQ(show("errors_count"), "1\n");
	EXPECT_EQ(show("first_error_func"), "trigger_test_error\n");
	EXPECT_EQ(show("first_error_line"), "129\n");
}

} // namespace zid4_sysfs_test
