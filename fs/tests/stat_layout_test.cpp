// The user records of stat, statx and the directory-entry names: device
// encodings, overflow checks and truncation, on plain buffers.
#include <gtest/gtest.h>

#include <cstring>

#include <korvu/errno.h>
#include <korvu/fs.h>
#include <korvu/kdev_t.h>
#include <korvu/stat_calls.h>

namespace stat_layout_test {
namespace {

// Builds one ordinary file's attributes as the common starting point for converting to the old,
// new, compat and statx records. The tests change a field or two in their own copy, call a
// converter, and compare its return value and the record it filled. No state passes between them,
// but a value changed here shifts expectations in several tests. The directory-name check at the
// end stands apart and works on plain strings.
struct kstat small_file()
{
	struct kstat k = {};
	k.result_mask = 0x7ff | 0x40000000u;
	k.mode = 0100644;
	k.nlink = 3;
	k.blksize = 4096;
	k.ino = 1234;
	k.dev = MKDEV(8, 1);
	k.rdev = MKDEV(8, 0x12345);
	k.uid = KUIDT_INIT(1000);
	k.gid = KGIDT_INIT(100);
	k.size = 5000;
	k.atime = {0x100000005ll, 7};
	k.mtime = {20, 8};
	k.ctime = {30, 9};
	k.blocks = 16;
	k.attributes = (1ull << 63) | 0x10;
	return k;
}

TEST(StatRecords, DeviceNumbersInEachEncoding)
{
	struct kstat k = small_file();
	struct __old_kernel_stat o;
	struct korvu_stat n;
	struct statx x;
	ASSERT_EQ(cp_old_stat(&k, &o), 0);
	ASSERT_EQ(cp_new_stat(&k, &n), 0);
	ASSERT_EQ(cp_statx(&k, &x), 0);
	EXPECT_EQ(o.st_dev, 0x0801);
	EXPECT_EQ(n.st_dev, 0x801u);
	// The low minor byte 0x45 stays at the bottom, major 8 moves up 8 bits to 0x800, and the
	// remaining minor bits, 0x12300, move up 12 to 0x12300000.
	EXPECT_EQ(n.st_rdev, 0x12300845u);
	EXPECT_EQ(x.stx_dev_major, 8u);
	EXPECT_EQ(x.stx_dev_minor, 1u);
	EXPECT_EQ(x.stx_rdev_minor, 0x12345u);
}

TEST(StatRecords, OverflowIsRefusedBeforeAnythingIsWritten)
{
	// 70000 does not fit the 16-bit inode and link fields of the old record. The compat inode has
	// 32 bits, so it takes 70000 but not 2^32. A size of 3 GiB, 3221225472, is past the signed
	// 32-bit limit of 2147483647, which the compat conversion enforces and the old one does not.
	struct row {
		const char *what;
		void (*edit)(struct kstat *);
		int old_want, compat_want;
	} rows[] = {
		{"a small file", [](struct kstat *) {}, 0, 0},
		{"inode 70000", [](struct kstat *k) { k->ino = 70000; }, -EOVERFLOW, 0},
		{"inode 2^32", [](struct kstat *k) { k->ino = 1ull << 32; }, -EOVERFLOW, -EOVERFLOW},
		{"70000 links", [](struct kstat *k) { k->nlink = 70000; }, -EOVERFLOW, -EOVERFLOW},
		{"a 3 GiB file", [](struct kstat *k) { k->size = 3ll << 30; }, 0, -EOVERFLOW},
		{"owner 70000", [](struct kstat *k) { k->uid = KUIDT_INIT(70000); }, 0, 0},
	};
	for (const row &r : rows) {
		struct kstat k = small_file();
		r.edit(&k);
		struct __old_kernel_stat o;
		struct compat_stat c;
		struct korvu_stat n;
		// A refused conversion must leave this fill in place. st_dev serves as the sample: it
		// would read 0x801 had the record been written.
		memset(&o, 0xa5, sizeof(o));
		memset(&c, 0xa5, sizeof(c));
		EXPECT_EQ(cp_old_stat(&k, &o), r.old_want) << r.what;
		EXPECT_EQ(cp_compat_stat(&k, &c), r.compat_want) << r.what;
		EXPECT_EQ(cp_new_stat(&k, &n), 0) << r.what;
		if (r.old_want) {
			EXPECT_EQ(o.st_dev, 0xa5a5) << r.what;
		}
		if (r.compat_want) {
			EXPECT_EQ(c.st_dev, 0xa5a5a5a5u) << r.what;
		}
	}
}

TEST(StatRecords, NarrowFieldsTruncateOrShowTheOverflowId)
{
	struct kstat k = small_file();
	k.uid = KUIDT_INIT(70000);
	// The low 32 bits of this size are 5, and the old record reports just those without an error.
	k.size = (1ll << 32) + 5;
	struct __old_kernel_stat o;
	ASSERT_EQ(cp_old_stat(&k, &o), 0);
	EXPECT_EQ(o.st_uid, 65534);
	EXPECT_EQ(o.st_gid, 100);
	EXPECT_EQ(o.st_size, 5u);
	EXPECT_EQ(o.st_atime, 5u); /* seconds cut to 32 bits */
	EXPECT_EQ(o.st_mode, 0100644);

	struct korvu_stat n;
	ASSERT_EQ(cp_new_stat(&k, &n), 0);
	EXPECT_EQ(n.st_uid, 70000u);
	EXPECT_EQ(n.st_size, (1ll << 32) + 5);
	EXPECT_EQ(n.st_atime, 0x100000005ull);
	EXPECT_EQ(n.st_ctime_nsec, 9u);
	EXPECT_EQ(n.__pad0, 0u);
}

TEST(StatRecords, StatxHidesTheKernelOnlyBits)
{
	struct kstat k = small_file();
	struct statx x;
	// With this fill, a reserved field reads zero below only if the converter cleared it.
	memset(&x, 0xa5, sizeof(x));
	ASSERT_EQ(cp_statx(&k, &x), 0);
	// Bit 30 of result_mask and bit 63 of attributes are dropped on the way out.
	EXPECT_EQ(x.stx_mask, 0x7ffu);
	EXPECT_EQ(x.stx_attributes, 0x10u);
	EXPECT_EQ(x.stx_atime.tv_sec, 0x100000005ll);
	EXPECT_EQ(x.stx_atime.__reserved, 0);
	EXPECT_EQ(x.__spare0, 0);
	EXPECT_EQ(x.__spare1, 0u);
	for (u64 v : x.__spare3)
		EXPECT_EQ(v, 0u);
}

TEST(DirentNames, EmptyLongAndSlashedNamesAreCorrupt)
{
	// Filled to its last byte, so there is no terminator: the check has to go by the length it is
	// given.
	static char longname[PATH_MAX];
	memset(longname, 'x', sizeof(longname));
	struct row {
		const char *name;
		int len, want;
	} rows[] = {
		{"a", 1, 0},   {"..", 2, 0},		{"", 0, -EIO},	       {"a/b", 3, -EIO},
		{"ab/", 2, 0}, /* the slash lies past the length */ {"ab/", 3, -EIO}, {"x", -1, -EIO},
		{longname, PATH_MAX - 1, 0},	{longname, PATH_MAX, -EIO},
	};
	for (const row &r : rows)
		EXPECT_EQ(verify_dirent_name(r.name, r.len), r.want) << r.len;
}

} // namespace
} // namespace stat_layout_test
