/* nvmectl enotty DEV...: every NVMe command number, on the controller's
 * character device and on namespace disks, is refused with ENOTTY until
 * passthrough exists; the device must open. Prints "nvmectl: DEV ok" per
 * device, or "nvmectl: FAIL ..." and exits 1. */
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

/* The NVMe ioctl numbers (type 'N'). */
static const unsigned long numbers[] = {
	0x4E40,	    /* namespace id */
	0xC0484E41, /* admin command */
	0x40304E42, /* submit I/O */
	0xC0484E43, /* I/O command */
	0x4E44,	    /* reset */
	0x4E45,	    /* subsystem reset */
	0x4E46,	    /* rescan */
	0xC0504E47, /* admin command, 64-bit result */
	0xC0504E48, /* I/O command, 64-bit result */
	0xC0504E49, /* vectored I/O command */
};

int main(int argc, char **argv)
{
	if (argc < 3 || strcmp(argv[1], "enotty")) {
		fprintf(stderr, "usage: nvmectl enotty DEV...\n");
		return 2;
	}
	int bad = 0;
	for (int i = 2; i < argc; i++) {
		int fd = open(argv[i], O_RDONLY);
		if (fd < 0) {
			printf("nvmectl: FAIL open %s: %s\n", argv[i], strerror(errno));
			bad = 1;
			continue;
		}
		int dev_bad = 0;
		for (unsigned int n = 0; n < sizeof(numbers) / sizeof(numbers[0]); n++) {
			unsigned char arg[128] = {0};
			errno = 0;
			int r = ioctl(fd, numbers[n], arg);
			if (r != -1 || errno != ENOTTY) {
				printf("nvmectl: FAIL %s ioctl %#lx: result %d errno %d\n", argv[i], numbers[n], r, errno);
				dev_bad = 1;
			}
		}
		close(fd);
		if (!dev_bad)
			printf("nvmectl: %s ok\n", argv[i]);
		bad |= dev_bad;
	}
	return bad;
}
