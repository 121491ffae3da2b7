// The character-device number registry: reservations inside one major,
// ranges split across majors, the limits and their messages, the choice of
// dynamic majors and the /proc/devices lines.
#include <gtest/gtest.h>

#include <string>

#include <host/log_capture.h>
#include <korvu/cdev.h>
#include <korvu/errno.h>
#include <korvu/fs_file.h>
#include <korvu/kdev_t.h>
#include <korvu/seq_file.h>

namespace char_dev_test {

namespace {

// What chrdev_show prints for one major.
std::string shown(unsigned int major)
{
	char buf[512] = {};
	struct seq_file m = {};

	m.buf = buf;
	m.size = sizeof(buf);
	chrdev_show(&m, major);
	return std::string(buf, m.count);
}

struct Reserve {
	unsigned int major, baseminor, count;
	int want;
};

// Reservations tried in order inside majors of their own; each row's
// result depends on the rows above it.
TEST(CharDevRegistry, OverlapsInsideAMajorAreRefused)
{
	const Reserve rows[] = {
		{200, 10, 10, 0},	// 10..19
		{200, 20, 5, 0},	// adjacent above
		{200, 0, 10, 0},	// adjacent below
		{200, 19, 2, -EBUSY},	// straddles the first two
		{200, 5, 6, -EBUSY},	// reaches into 10
		{200, 0, 100, -EBUSY},	// covers them all
		{200, 24, 1, -EBUSY},	// last minor of 20..24
		{200, 25, 1, 0},
		{455, 10, 10, 0},	// same chain as 200, other major
		{511, MINORMASK, 2, -EINVAL}, // runs into major 512: undone
		{511, MINORMASK, 1, 0},	      // the very last number
		{512, 0, 1, -EINVAL},
	};
	for (const Reserve &r : rows)
		EXPECT_EQ(register_chrdev_region(MKDEV(r.major, r.baseminor), r.count, "kt"), r.want)
			<< r.major << ":" << r.baseminor << "+" << r.count;

	EXPECT_EQ(shown(200), "200 kt\n200 kt\n200 kt\n200 kt\n");
	EXPECT_EQ(shown(455), "455 kt\n");
	for (const Reserve &r : rows)
		if (r.want == 0)
			unregister_chrdev_region(MKDEV(r.major, r.baseminor), r.count);
	EXPECT_EQ(shown(200), "");
	EXPECT_EQ(shown(511), "");
}

TEST(CharDevRegistry, LimitsAreReportedWithTheirMessages)
{
	LogCapture log;
	dev_t dev;

	EXPECT_EQ(__register_chrdev(512, 0, 1, "big", &def_chr_fops), -EINVAL);
	EXPECT_NE(log.text().find("CHRDEV \"big\" major requested (512) is greater than the maximum (511)\n"),
		  std::string::npos)
		<< log.text();
	EXPECT_EQ(alloc_chrdev_region(&dev, MINORMASK, 2, "wide"), -EINVAL);
	EXPECT_NE(log.text().find("CHRDEV \"wide\" minor range requested (1048575-1048576) is out of range of maximum range (0-1048575) for a single major\n"),
		  std::string::npos)
		<< log.text();
}

TEST(CharDevRegistry, ARangeAcrossMajorsIsSplitAndUndoneOnFailure)
{
	dev_t from = MKDEV(300, MINORMASK - 1);

	ASSERT_EQ(register_chrdev_region(from, 4, "span"), 0);
	EXPECT_EQ(shown(300), "300 span\n");
	EXPECT_EQ(shown(301), "301 span\n");
	// Releasing the same range frees both pieces.
	unregister_chrdev_region(from, 4);
	EXPECT_EQ(shown(300), "");
	EXPECT_EQ(shown(301), "");

	// A failure in the second piece gives the first one back.
	ASSERT_EQ(register_chrdev_region(MKDEV(301, 1), 1, "taken"), 0);
	EXPECT_EQ(register_chrdev_region(from, 4, "span"), -EBUSY);
	EXPECT_EQ(shown(300), "");
	EXPECT_EQ(register_chrdev_region(from, 2, "again"), 0);
	unregister_chrdev_region(from, 2);
	unregister_chrdev_region(MKDEV(301, 1), 1);
}

// Dynamic majors come from 254 down to 234, skipping any whose chain holds
// a major 255 higher, then from 511 down, skipping taken ones.
TEST(CharDevRegistry, DynamicMajorsPreferEmptyChainsThenTheHighRange)
{
	dev_t got[22];

	ASSERT_EQ(register_chrdev_region(MKDEV(509, 0), 1, "shares-254"), 0);
	ASSERT_EQ(register_chrdev_region(MKDEV(511, 0), 1, "high"), 0);
	unsigned int want = 253;
	for (dev_t &d : got) {
		ASSERT_EQ(alloc_chrdev_region(&d, 3, 2, "dyn"), 0);
		EXPECT_EQ(MINOR(d), 3u);
		EXPECT_EQ(MAJOR(d), want);
		// 253 .. 234, then the free ones of 511, 510, 509, 508.
		want = want == 234 ? 510 : want == 510 ? 508 : want - 1;
	}
	for (dev_t d : got)
		unregister_chrdev_region(d, 2);
	unregister_chrdev_region(MKDEV(509, 0), 1);
	unregister_chrdev_region(MKDEV(511, 0), 1);
}

const struct file_operations kt_fops = {};

TEST(CharDevRegistry, RegisteringADriverReturnsItsDynamicMajor)
{
	static bool ready;
	if (!ready) {
		chrdev_init();
		ready = true;
	}
	int major = __register_chrdev(0, 0, 4, "ktdrv", &kt_fops);

	ASSERT_GT(major, 0);
	EXPECT_EQ(shown(major), std::to_string(major) + " ktdrv\n");
	// A second driver cannot take the same minors; a fixed major gives 0.
	EXPECT_EQ(__register_chrdev(major, 2, 4, "other", &kt_fops), -EBUSY);
	EXPECT_EQ(__register_chrdev(major, 4, 4, "other", &kt_fops), 0);
	__unregister_chrdev(major, 4, 4, "other");
	__unregister_chrdev(major, 0, 4, "ktdrv");
	EXPECT_EQ(shown(major), "");
}

} // namespace

} // namespace char_dev_test
