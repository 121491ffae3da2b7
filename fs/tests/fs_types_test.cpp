// File-type conversions and the NFS status translation tables.
#include <gtest/gtest.h>

#include <korvu/errno.h>
#include <korvu/fs.h>
#include <korvu/nfs_common.h>

namespace fs_types_test {
namespace {

// Runs tables of fixed values through the conversions and compares row by row: mode bits to file
// and directory-entry types, NFS statuses to errnos, and errnos back to statuses. The last test
// instead changes the global nfs_ssc_client_tbl, and leaves both of its slots empty again.
TEST(FsTypes, EveryModeTypeMapsBothWays)
{
	const struct {
		umode_t type;
		unsigned char ftype, dtype;
	} cases[] = {
		{S_IFREG, FT_REG_FILE, DT_REG}, {S_IFDIR, FT_DIR, DT_DIR},     {S_IFCHR, FT_CHRDEV, DT_CHR},
		{S_IFBLK, FT_BLKDEV, DT_BLK},	{S_IFIFO, FT_FIFO, DT_FIFO},   {S_IFSOCK, FT_SOCK, DT_SOCK},
		{S_IFLNK, FT_SYMLINK, DT_LNK},	{0, FT_UNKNOWN, DT_UNKNOWN},
		/* Type bits with no such type. */
		{3 << 12, FT_UNKNOWN, DT_UNKNOWN}, {15 << 12, FT_UNKNOWN, DT_UNKNOWN},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.type);
		// The permission bits never matter.
		EXPECT_EQ(fs_umode_to_ftype(c.type | 07777), c.ftype);
		EXPECT_EQ(fs_umode_to_dtype(c.type | 0644), c.dtype);
		EXPECT_EQ(fs_ftype_to_dtype(c.ftype), c.dtype);
	}
	// FT_MAX is the first value past the known types and ~0u the largest possible; both must give
	// DT_UNKNOWN instead of indexing past a table.
	EXPECT_EQ(fs_ftype_to_dtype(FT_MAX), DT_UNKNOWN);
	EXPECT_EQ(fs_ftype_to_dtype(~0u), DT_UNKNOWN);
}

TEST(NfsStatus, StatusesTranslateToErrors)
{
	// Each status goes through both translators, since the same number can mean different things
	// to them: 10012 is plain -EIO for the first and -EAGAIN for the second.
	const struct {
		u32 status;
		int nfs, nfs4;
	} cases[] = {
		{0, 0, 0},
		{2, -ENOENT, -ENOENT},
		{19, -ENODEV, -EREMOTEIO}, /* only version 2/3 knows it */
		{71, -EREMOTE, -EREMOTEIO},
		{10006, -EREMOTEIO, -EREMOTEIO},
		{10008, -528, -10008},
		{10012, -EIO, -EAGAIN},
		{10029, -EIO, -ELOOP},
		{10044, -EIO, -EOPNOTSUPP},
		{10050, -EIO, -10050}, /* unknown inside the range: negated */
		{10100, -EIO, -10100},
		{10101, -EIO, -EREMOTEIO},
		{9999, -EIO, -EREMOTEIO},
		{0xffffffffu, -EIO, -EREMOTEIO},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.status);
		EXPECT_EQ(nfs_stat_to_errno(c.status), c.nfs);
		// The cast turns 0xffffffff into -1, so this row also covers a negative argument.
		EXPECT_EQ(nfs4_stat_to_errno((int)c.status), c.nfs4);
	}
}

TEST(NfsStatus, LocalErrorsTranslateToStatuses)
{
	// Not the inverse of the table above: status 10012 becomes -EAGAIN, but -EAGAIN goes back as
	// 10008.
	const struct {
		int err;
		u32 stat;
	} cases[] = {
		{0, 0},		 {-ENOENT, 2},	   {-ELOOP, 10029}, {-EREMOTEIO, 5}, /* first table has none */
		{-EAGAIN, 10008}, {-EBADF, 70},    {-ETXTBSY, 5},   {-ENOKEY, 1},
		{-EDEADLK, 10045}, {-ENOTTY, 10006}, /* in neither: server fault */
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.err);
		EXPECT_EQ(nfs_localio_errno_to_nfs4_stat(c.err), c.stat);
	}
}

TEST(NfsSsc, UnregisterClearsOnlyItsOwnSlot)
{
	// Made-up addresses used only as identities to compare; nothing may be called through them.
	auto *a = reinterpret_cast<const struct nfs_ssc_client_ops *>(0x1000);
	auto *b = reinterpret_cast<const struct nfs_ssc_client_ops *>(0x2000);
	auto *a4 = reinterpret_cast<const struct nfs4_ssc_client_ops *>(0x3000);

	nfs_ssc_register(a);
	nfs42_ssc_register(a4);
	// b was never registered, so the slot must go on holding a.
	nfs_ssc_unregister(b);
	EXPECT_EQ(nfs_ssc_client_tbl.ssc_nfs_ops, a);
	nfs_ssc_unregister(a);
	EXPECT_EQ(nfs_ssc_client_tbl.ssc_nfs_ops, nullptr);
	EXPECT_EQ(nfs_ssc_client_tbl.ssc_nfs4_ops, a4);
	nfs42_ssc_unregister(a4);
	EXPECT_EQ(nfs_ssc_client_tbl.ssc_nfs4_ops, nullptr);
}

} // namespace
} // namespace fs_types_test
