// Directory-entry types from inode modes.
//
// Provisional: stands in for the file-type conversion tables of the
// directory-reading code until they are built; only the mode-to-type
// direction that directory listings need is here.
#include <korvu/compiler.h>
#include <korvu/fs.h>

extern "C" {

__weak unsigned char fs_umode_to_dtype(umode_t mode)
{
	switch (mode & S_IFMT) {
	case S_IFREG:
		return DT_REG;
	case S_IFDIR:
		return DT_DIR;
	case S_IFCHR:
		return DT_CHR;
	case S_IFBLK:
		return DT_BLK;
	case S_IFIFO:
		return DT_FIFO;
	case S_IFSOCK:
		return DT_SOCK;
	case S_IFLNK:
		return DT_LNK;
	default:
		return DT_UNKNOWN;
	}
}

} // extern "C"
