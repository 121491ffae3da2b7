/* Files opened by 64-bit programs are large-file files whether or not
 * they ask: open, openat, creat and openat2 (called directly, since the
 * C library adds the flag itself) report O_LARGEFILE, and a write that
 * ends past 2 GiB - 1 succeeds. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <uapi/korvu/openat2.h>

#include "utest.h"

#ifndef SYS_openat2
#define SYS_openat2 437
#endif
#define LARGEFILE 0100000

int main(void)
{
	struct open_how how = {O_RDWR | O_CREAT, 0644, 0};
	struct {
		const char *call;
		long fd;
	} opened[] = {
		{"open", syscall(SYS_open, "/tmp/lf_open", O_RDWR | O_CREAT, 0644)},
		{"openat", syscall(SYS_openat, AT_FDCWD, "/tmp/lf_openat", O_RDWR | O_CREAT, 0644)},
		{"creat", syscall(SYS_creat, "/tmp/lf_creat", 0644)},
		{"openat2", syscall(SYS_openat2, AT_FDCWD, "/tmp/lf_openat2", &how, sizeof(how))},
	};

	for (unsigned i = 0; i < sizeof(opened) / sizeof(opened[0]); i++) {
		int fd = (int)opened[i].fd;
		const off_t edge = 0x7fffffffL; /* 2 GiB - 1 */
		struct stat st;
		int flags;

		if (fd < 0) {
			fprintf(stderr, "%s: errno %d\n", opened[i].call, errno);
			utest_failures++;
			continue;
		}
		flags = fcntl(fd, F_GETFL);
		if (!(flags & LARGEFILE)) {
			fprintf(stderr, "%s: flags %#o lack O_LARGEFILE\n", opened[i].call, flags);
			utest_failures++;
		}
		/* Two bytes across the old limit, one page of the sparse file. */
		if (pwrite(fd, "ab", 2, edge - 1) != 2) {
			fprintf(stderr, "%s: write across 2 GiB: errno %d\n", opened[i].call, errno);
			utest_failures++;
		}
		CHECK_EQ(fstat(fd, &st), 0);
		CHECK_EQ(st.st_size, edge + 1);
		CHECK_EQ(ftruncate(fd, 0), 0);
		close(fd);
	}
	/* An explicit O_LARGEFILE is kept as given. */
	long fd = syscall(SYS_open, "/tmp/lf_open", O_RDONLY | LARGEFILE);
	CHECK(fd >= 0 && (fcntl((int)fd, F_GETFL) & LARGEFILE));
	if (fd >= 0)
		close((int)fd);
	unlink("/tmp/lf_open");
	unlink("/tmp/lf_openat");
	unlink("/tmp/lf_creat");
	unlink("/tmp/lf_openat2");
	return utest_result();
}
