/* ttyS0 in the UART's loop-back mode: bytes written leave through the
 * transmit interrupt path and come back through the receive interrupt path.
 * Nothing is printed while the loop is on, since the console shares the
 * port. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

#include "utest.h"

#define COUNT 300 /* more than one receive interrupt's worth and a FIFO */

int main(void)
{
	unsigned char out[COUNT], in[COUNT];
	struct termios saved, t;
	int loop = TIOCM_LOOP;
	int fd, got = 0, opened, raw, looped, wrote = -1, unlooped;

	if (access("/dev/ttyS0", F_OK) != 0)
		mknod("/dev/ttyS0", S_IFCHR | 0600, makedev(4, 64));
	fd = open("/dev/ttyS0", O_RDWR | O_NOCTTY | O_NONBLOCK);
	opened = fd >= 0;
	CHECK(opened);
	if (!opened)
		return utest_result();
	fcntl(fd, F_SETFL, 0);

	CHECK_EQ(tcgetattr(fd, &saved), 0);
	t = saved;
	cfmakeraw(&t);
	t.c_cflag |= CLOCAL | CREAD;
	t.c_cc[VMIN] = 0;
	t.c_cc[VTIME] = 20; /* a read gives up after two quiet seconds */
	cfsetspeed(&t, B115200);
	raw = tcsetattr(fd, TCSANOW, &t) == 0;

	for (int i = 0; i < COUNT; i++)
		out[i] = (unsigned char)(i * 7 + 3);

	tcdrain(1);
	looped = ioctl(fd, TIOCMBIS, &loop) == 0;
	if (raw && looped) {
		tcflush(fd, TCIFLUSH);
		wrote = write(fd, out, COUNT);
		while (got < COUNT) {
			ssize_t n = read(fd, in + got, COUNT - got);
			if (n <= 0)
				break;
			got += n;
		}
	}
	tcdrain(fd);
	unlooped = ioctl(fd, TIOCMBIC, &loop) == 0;
	tcsetattr(fd, TCSANOW, &saved);
	close(fd);

	CHECK(raw);
	CHECK(looped);
	CHECK(unlooped);
	CHECK_EQ(wrote, COUNT);
	CHECK_EQ(got, COUNT);
	CHECK(memcmp(in, out, COUNT) == 0);
	return utest_result();
}
