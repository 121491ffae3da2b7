/* What the boot tests' initramfs (usr/gen-test-initramfs.sh) leaves in
 * rootfs: names, types, modes, sizes, contents and hard links, for every
 * compression it is packed with, next to the built-in /dev/console. */
#include <korvu/err.h>
#include <korvu/fcntl.h>
#include <korvu/fs.h>
#include <korvu/fs_file.h>
#include <korvu/init_syscalls.h>
#include <korvu/initramfs.h>
#include <korvu/kdev_t.h>
#include <korvu/ktest.h>
#include <korvu/slab.h>
#include <korvu/sprintf.h>
#include <korvu/stat.h>
#include <korvu/string.h>
#include <uapi/korvu/fcntl.h>

namespace initramfs_ktest {

/* The whole content of a regular file, or NULL; *len gets its length. */
static char *read_whole(const char *path, size_t max, size_t *len)
{
	// An open failure returns before *len is written, so the caller may use the length only after
	// checking the pointer.
	struct file *f = filp_open(path, O_RDONLY, 0);
	if (IS_ERR(f))
		return nullptr;
	// The caller owns this buffer and frees it with kfree. It holds raw bytes with no terminator,
	// so contents are compared by length.
	char *buf = (char *)kmalloc(max, GFP_KERNEL);
	loff_t pos = 0;
	size_t got = 0;
	// One read may return less than asked for, so reading goes on until end of file, an error or a
	// full buffer. An error part-way looks like a short file: only the length tells.
	while (buf && got < max) {
		ssize_t n = kernel_read(f, buf + got, max - got, &pos);
		if (n <= 0)
			break;
		got += n;
	}
	fput(f);
	*len = got;
	return buf;
}

// Unless follow is set, a symlink in the last path component is examined itself rather than its
// target.
static int stat_of(const char *path, struct kstat *st, bool follow = false)
{
	memset(st, 0, sizeof(*st));
	return init_stat(path, st, follow ? 0 : AT_SYMLINK_NOFOLLOW);
}

} // namespace initramfs_ktest

using namespace initramfs_ktest;

KTEST(initramfs, builtin_console_and_root)
{
	struct kstat st;

	// Unpacking may still be running asynchronously; without this wait the lookups below could
	// miss files.
	wait_for_initramfs();
	KTEST_ASSERT_EQ(t, stat_of("/dev/console", &st), 0);
	KTEST_EXPECT(t, S_ISCHR(st.mode));
	KTEST_EXPECT_EQ(t, MAJOR(st.rdev), 5u);
	KTEST_EXPECT_EQ(t, MINOR(st.rdev), 1u);
	KTEST_ASSERT_EQ(t, stat_of("/root", &st), 0);
	KTEST_EXPECT(t, S_ISDIR(st.mode));
	KTEST_ASSERT_EQ(t, stat_of("/dev", &st), 0);
	KTEST_EXPECT(t, S_ISDIR(st.mode));
}

KTEST(initramfs, initrd_contents)
{
	struct kstat st, st2;
	size_t len;

	wait_for_initramfs();
	if (stat_of("/etc/korvu-initramfs-test", &st) != 0)
		KTEST_SKIP(t, "booted without the test initramfs");

	KTEST_ASSERT_EQ(t, stat_of("/etc", &st), 0);
	KTEST_EXPECT_EQ(t, st.mode, (umode_t)(S_IFDIR | 0750));
	KTEST_ASSERT_EQ(t, stat_of("/bin", &st), 0);
	KTEST_EXPECT_EQ(t, st.mode, (umode_t)(S_IFDIR | 0755));

	KTEST_ASSERT_EQ(t, stat_of("/etc/motd", &st), 0);
	KTEST_EXPECT_EQ(t, st.mode, (umode_t)(S_IFREG | 0640));
	KTEST_EXPECT_EQ(t, st.size, 16);
	// The limit exceeds the expected 16 bytes, so surplus content would show up in len.
	char *motd = read_whole("/etc/motd", 64, &len);
	KTEST_ASSERT(t, motd != nullptr);
	KTEST_EXPECT_EQ(t, len, 16u);
	KTEST_EXPECT(t, memcmp(motd, "korvu initramfs\n", 16) == 0);
	kfree(motd);

	/* Two names of one file: the archive carries the data with the
	 * second only. */
	KTEST_ASSERT_EQ(t, stat_of("/bin/data", &st), 0);
	KTEST_ASSERT_EQ(t, stat_of("/bin/data-link", &st2), 0);
	KTEST_EXPECT_EQ(t, st.ino, st2.ino);
	KTEST_EXPECT_EQ(t, st.nlink, 2u);
	KTEST_EXPECT_EQ(t, st.mode, (umode_t)(S_IFREG | 0755));

	/* The numbers 1 to 12000, one per line. */
	size_t want_len = 0;
	// With no buffer, snprintf only returns the length: 2 for "1\n", 6 for "12000\n". The sum is
	// 18 + 270 + 3600 + 45000 + 12006 = 60894.
	for (int i = 1; i <= 12000; i++)
		want_len += snprintf(nullptr, 0, "%d\n", i);
	KTEST_EXPECT_EQ(t, st.size, (loff_t)want_len);
	char *data = read_whole("/bin/data", want_len + 16, &len);
	KTEST_ASSERT(t, data != nullptr);
	KTEST_EXPECT_EQ(t, len, want_len);
	size_t at = 0;
	// Starting from the length check keeps memcmp inside the data that was read; the first
	// mismatch ends the loop.
	bool same = len == want_len;
	for (int i = 1; same && i <= 12000; i++) {
		char line[16];
		int n = snprintf(line, sizeof(line), "%d\n", i);
		same = memcmp(data + at, line, n) == 0;
		at += n;
	}
	KTEST_EXPECT(t, same);
	kfree(data);

	KTEST_ASSERT_EQ(t, stat_of("/etc/link", &st), 0);
	KTEST_EXPECT(t, S_ISLNK(st.mode));
	// A symlink's size is the length of its target path, not of the file it leads to.
	KTEST_EXPECT_EQ(t, st.size, 4);
	KTEST_ASSERT_EQ(t, stat_of("/etc/link", &st, true), 0);
	KTEST_ASSERT_EQ(t, stat_of("/etc/motd", &st2), 0);
	KTEST_EXPECT_EQ(t, st.ino, st2.ino);

	KTEST_ASSERT_EQ(t, stat_of("/etc/fifo", &st), 0);
	KTEST_EXPECT_EQ(t, st.mode, (umode_t)(S_IFIFO | 0600));
}
