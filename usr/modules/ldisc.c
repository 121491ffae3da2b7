/* Sets a line discipline on a new pseudo-terminal: ldisc NUMBER. Prints
 * the discipline the terminal then reports and exits 0, or prints the
 * error and exits 1. */
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

int main(int argc, char **argv)
{
	int fd, disc, now = -1;

	if (argc != 2) {
		fprintf(stderr, "usage: ldisc NUMBER\n");
		return 2;
	}
	disc = atoi(argv[1]);
	fd = open("/dev/ptmx", O_RDWR | O_NOCTTY);
	if (fd < 0) {
		perror("/dev/ptmx");
		return 1;
	}
	if (ioctl(fd, TIOCSETD, &disc) != 0 || ioctl(fd, TIOCGETD, &now) != 0) {
		printf("ldisc: %d: %s\n", disc, strerror(errno));
		return 1;
	}
	printf("ldisc: %d\n", now);
	return 0;
}
