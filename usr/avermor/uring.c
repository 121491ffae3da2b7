/* uring: sets up an io_uring with a kernel polling thread and prints "ok"
 * or the error, for the profile's io_uring rules. */
#define _GNU_SOURCE
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <uapi/korvu/io_uring.h>

#define SYS_io_uring_setup 425

int main(void)
{
	struct io_uring_params p;
	memset(&p, 0, sizeof(p));
	p.flags = IORING_SETUPF_SQPOLL;
	long fd = syscall(SYS_io_uring_setup, 4, &p);
	if (fd < 0) {
		printf("%s\n", strerror(errno));
		return 1;
	}
	printf("ok\n");
	return 0;
}
