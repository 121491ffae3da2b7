/* lsattr's and chattr's ioctls and the inode flags the tests set. */
#ifndef KORVU_TESTS_INODE_FLAGS_H
#define KORVU_TESTS_INODE_FLAGS_H
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#define GETFLAGS 0x80086601
#define SETFLAGS 0x40086602
enum {
	FL_IMMUTABLE = 0x10,
	FL_APPEND = 0x20,
	FL_NODUMP = 0x40,
	FL_EXTENTS = 0x80000,
	FL_INLINE = 0x10000000,
	FL_CASEFOLD = 0x40000000
};

/* The flag word is an int, whatever the command's size says. */
static inline int set_flags(const char *p, int flags)
{
	int fd = open(p, O_RDONLY);
	int ret = fd < 0 ? -1 : ioctl(fd, SETFLAGS, &flags);
	if (fd >= 0)
		close(fd);
	return ret;
}

/* The flag word of p, or -1. */
static inline int get_flags(const char *p)
{
	int flags = -1;
	int fd = open(p, O_RDONLY);
	if (fd < 0 || ioctl(fd, GETFLAGS, &flags))
		flags = -1;
	if (fd >= 0)
		close(fd);
	return flags;
}
#endif
