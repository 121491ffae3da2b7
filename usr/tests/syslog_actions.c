/* The syslog call: reading all since the last clear, clearing, reading
 * and clearing, the destructive read and its unread count, the console
 * level actions, and who may do what. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdlib.h>
#include <sys/klog.h>
#include <sys/wait.h>
#include <unistd.h>

#include "utest.h"

enum {
	READ = 2,
	READ_ALL = 3,
	READ_CLEAR = 4,
	CLEAR = 5,
	CONSOLE_OFF = 6,
	CONSOLE_ON = 7,
	CONSOLE_LEVEL = 8,
	SIZE_UNREAD = 9,
	SIZE_BUFFER = 10,
};

static char buf[256 * 1024];

static void log_line(const char *line)
{
	int fd = open("/dev/kmsg", O_WRONLY);

	CHECK(fd >= 0);
	CHECK_EQ(write(fd, line, strlen(line)), (long)strlen(line));
	close(fd);
}

/* Whether the text read by action type holds a line "<13>...token". */
static int has_line(int type, const char *token)
{
	int n = klogctl(type, buf, sizeof(buf) - 1);

	CHECK(n >= 0);
	buf[n > 0 ? n : 0] = '\0';
	for (char *line = buf; line && *line; line = strchr(line, '\n') ? strchr(line, '\n') + 1 : NULL) {
		char *end = strchr(line, '\n');
		char *hit = strstr(line, token);

		if (hit && (!end || hit < end))
			return !strncmp(line, "<13>", 4);
	}
	return 0;
}

int main(void)
{
	int size = klogctl(SIZE_BUFFER, NULL, 0);

	CHECK_EQ(size, 131072);
	CHECK_ERR(klogctl(42, NULL, 0), EINVAL);
	CHECK_ERR(klogctl(READ_ALL, NULL, 10), EINVAL);
	CHECK_ERR(klogctl(READ_ALL, buf, -1), EINVAL);
	CHECK_EQ(klogctl(READ_ALL, buf, 0), 0);

	/* Read all shows what came since the last clear; read-and-clear
	 * shows it once more and clears. */
	log_line("<13>utest before clear\n");
	CHECK(has_line(READ_ALL, "utest before clear"));
	CHECK_EQ(klogctl(CLEAR, NULL, 0), 0);
	CHECK(!has_line(READ_ALL, "utest before clear"));
	log_line("<13>utest after clear\n");
	CHECK(has_line(READ_CLEAR, "utest after clear"));
	CHECK(!has_line(READ_ALL, "utest after clear"));

	/* The destructive read consumes: drain what is unread, then only a
	 * new record is there, and after reading it nothing is. */
	for (int i = 0; i < 100 && klogctl(SIZE_UNREAD, NULL, 0) > 0; i++)
		CHECK(klogctl(READ, buf, 4096) > 0);
	CHECK_EQ(klogctl(SIZE_UNREAD, NULL, 0), 0);
	log_line("<13>utest unread\n");
	int unread = klogctl(SIZE_UNREAD, NULL, 0);
	CHECK(unread > (int)strlen("<13>utest unread\n") - 1);
	/* (With nothing unread the read would wait for a record.) */
	int n = unread > 0 ? klogctl(READ, buf, sizeof(buf) - 1) : 0;
	CHECK_EQ(n, unread);
	buf[n > 0 ? n : 0] = '\0';
	CHECK(!strncmp(buf, "<13>", 4) && strstr(buf, "utest unread\n"));
	CHECK_EQ(klogctl(SIZE_UNREAD, NULL, 0), 0);

	/* Console level: 1 to 8 only; off and on in any order succeed. (The
	 * levels they leave are checked by the kernel's own tests: no file
	 * shows them here.) */
	CHECK_ERR(klogctl(CONSOLE_LEVEL, NULL, 0), EINVAL);
	CHECK_ERR(klogctl(CONSOLE_LEVEL, NULL, 9), EINVAL);
	CHECK_EQ(klogctl(CONSOLE_OFF, NULL, 0), 0);
	CHECK_EQ(klogctl(CONSOLE_OFF, NULL, 0), 0);
	CHECK_EQ(klogctl(CONSOLE_LEVEL, NULL, 5), 0);
	CHECK_EQ(klogctl(CONSOLE_ON, NULL, 0), 0);
	CHECK_EQ(klogctl(CONSOLE_ON, NULL, 0), 0);
	CHECK_EQ(klogctl(CONSOLE_LEVEL, NULL, 7), 0);

	/* Without the syslog capability, with dmesg restricted: nothing but
	 * open and close. */
	if (fork() == 0) {
		CHECK_EQ(setuid(65534), 0);
		CHECK_ERR(klogctl(READ_ALL, buf, 64), EPERM);
		CHECK_ERR(klogctl(READ, buf, 64), EPERM);
		CHECK_ERR(klogctl(CLEAR, NULL, 0), EPERM);
		CHECK_ERR(klogctl(CONSOLE_LEVEL, NULL, 5), EPERM);
		CHECK_ERR(klogctl(0, NULL, 0), EPERM); /* close needs it too */
		_exit(utest_result());
	}
	int status;
	CHECK(wait(&status) > 0);
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);

	return utest_result();
}
