// /sys/kernel/irq: a directory per interrupt line, appearing when the line
// is allocated (or, for the lines of early boot, when sysfs comes up) and
// going when it is freed, with its read-only files.
#include <korvu/irqdesc.h>
#include <korvu/ktest.h>
#include <korvu/sprintf.h>
#include <korvu/string.h>

#include "../../../drivers/base/tests/sysfs_ktest_util.h"

namespace {

constexpr const char kMnt[] = "/ktest_irq_sys";

const char *irq_file(int irq, const char *file)
{
	static char buf[128];
	snprintf(buf, sizeof(buf), "%s/kernel/irq/%d%s%s", kMnt, irq, file[0] ? "/" : "", file);
	return buf;
}

} // namespace

KTEST(irq_sysfs, a_directory_per_line_from_allocation_to_free)
{
	KTEST_ASSERT_EQ(t, sysfs_ktest::mount_sysfs(kMnt), 0);

	int irq = irq_alloc_desc(NUMA_NO_NODE);
	KTEST_ASSERT(t, irq > 0);
	KTEST_EXPECT(t, sysfs_ktest::exists(irq_file(irq, "")));

	const struct {
		const char *file;
		const char *want;
	} cases[] = {
		{"chip_name", "none\n"},
		{"type", "edge\n"},
		{"wakeup", "disabled\n"},
		// No domain, name or action yet: empty files.
		{"hwirq", ""},
		{"name", ""},
		{"actions", ""},
	};
	char buf[256];
	for (const auto &c : cases) {
		KTEST_EXPECT_EQ(t, sysfs_ktest::read_file(irq_file(irq, c.file), buf, sizeof(buf)),
				(ssize_t)strlen(c.want));
		KTEST_EXPECT_STREQ(t, buf, c.want);
	}
	ssize_t n = sysfs_ktest::read_file(irq_file(irq, "per_cpu_count"), buf, sizeof(buf));
	KTEST_EXPECT_GT(t, n, 1);
	KTEST_EXPECT(t, n > 0 && buf[n - 1] == '\n' && buf[0] == '0');

	irq_free_desc(irq);
	KTEST_EXPECT(t, !sysfs_ktest::exists(irq_file(irq, "")));
	sysfs_ktest::umount_sysfs(kMnt);
}

KTEST(irq_sysfs, lines_allocated_before_sysfs_have_directories)
{
	KTEST_ASSERT_EQ(t, sysfs_ktest::mount_sysfs(kMnt), 0);
	int lines = 0;
	for (int irq = 0; irq < 16; irq++) {
		if (!irq_to_desc(irq))
			continue;
		lines++;
		KTEST_EXPECT(t, sysfs_ktest::exists(irq_file(irq, "type")));
	}
	/* The legacy lines exist from early boot, long before sysfs. */
	KTEST_EXPECT_GT(t, lines, 0);
	sysfs_ktest::umount_sysfs(kMnt);
}
