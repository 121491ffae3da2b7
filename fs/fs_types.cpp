// Conversions between inode mode types, the file-type codes file systems
// store and directory-entry types; the shared "fs" sysctl entries.
#include <korvu/fs.h>
#include <korvu/init.h>
#include <korvu/kernel.h>
#include <korvu/sysctl.h>


/* Indexed by the mode's type bits (12-15). */
#define S_DT(mode) (((mode) & S_IFMT) >> 12)

extern "C" {

// Sixteen slots cover every value S_DT can give, so lookups need no range check. Type bits that
// name no file type, such as 3 or 15, hold FT_UNKNOWN.
const unsigned char fs_ftype_by_dtype[S_DT(S_IFMT) + 1] = {
	FT_UNKNOWN, FT_FIFO,     FT_CHRDEV,  FT_UNKNOWN, FT_DIR,     FT_UNKNOWN, FT_BLKDEV,  FT_UNKNOWN,
	FT_REG_FILE, FT_UNKNOWN, FT_SYMLINK, FT_UNKNOWN, FT_SOCK,    FT_UNKNOWN, FT_UNKNOWN, FT_UNKNOWN,
};

const unsigned char fs_dtype_by_ftype[FT_MAX] = {
	DT_UNKNOWN, DT_REG, DT_DIR, DT_CHR, DT_BLK, DT_FIFO, DT_SOCK, DT_LNK,
};

unsigned char fs_umode_to_ftype(umode_t mode) { return fs_ftype_by_dtype[S_DT(mode)]; }

unsigned char fs_ftype_to_dtype(unsigned int filetype)
{
	// Unlike a mode's type bits, this code can be any number, so it is bounded before indexing.
	if (filetype >= FT_MAX)
		return DT_UNKNOWN;
	return fs_dtype_by_ftype[filetype];
}

// Goes through both tables: a directory has type bits 4, which gives FT_DIR and then DT_DIR.
unsigned char fs_umode_to_dtype(umode_t mode) { return fs_ftype_to_dtype(fs_umode_to_ftype(mode)); }

} // extern "C"

// The first table is filled by position, so a changed mode constant must stop the build rather
// than shift its entries.
static_assert(S_DT(S_IFIFO) == 1 && S_DT(S_IFCHR) == 2 && S_DT(S_IFDIR) == 4 && S_DT(S_IFBLK) == 6 &&
	      S_DT(S_IFREG) == 8 && S_DT(S_IFLNK) == 10 && S_DT(S_IFSOCK) == 12);

// Writes to either entry are held between zero and SYSCTL_MAXOLDUID by the minmax handler.
static const struct ctl_table fs_shared_sysctls[] = {
	{
		.procname = "overflowuid",
		.data = &fs_overflowuid,
		.maxlen = sizeof(int),
		.mode = 0644,
		.proc_handler = proc_dointvec_minmax,
		.extra1 = SYSCTL_ZERO,
		.extra2 = SYSCTL_MAXOLDUID,
	},
	{
		.procname = "overflowgid",
		.data = &fs_overflowgid,
		.maxlen = sizeof(int),
		.mode = 0644,
		.proc_handler = proc_dointvec_minmax,
		.extra1 = SYSCTL_ZERO,
		.extra2 = SYSCTL_MAXOLDUID,
	},
};

static int __init init_fs_sysctls(void)
{
	register_sysctl_sz("fs", fs_shared_sysctls, ARRAY_SIZE(fs_shared_sysctls));
	return 0;
}
early_initcall(init_fs_sysctls);
