/* /proc/PID/oom_score: the badness scaled to 0-2000, following
 * oom_score_adj: -1000 (never chosen) reads 0, 1000 reads nearly
 * 1333 (the whole memory added: twice the middle's 666, less what the
 * adjustment's rounding to thousandths of memory loses), 0 reads 666 and a
 * little more. */
#include <fcntl.h>
#include <stdlib.h>

#include "utest.h"

static long read_score(void)
{
	char buf[32];
	int fd = open("/proc/self/oom_score", O_RDONLY);
	ssize_t n = fd < 0 ? -1 : read(fd, buf, sizeof(buf) - 1);

	if (fd >= 0)
		close(fd);
	if (n <= 1 || buf[n - 1] != '\n')
		return -1;
	buf[n] = '\0';
	return strtol(buf, NULL, 10);
}

static void set_adj(const char *value)
{
	int fd = open("/proc/self/oom_score_adj", O_WRONLY);

	CHECK(fd >= 0);
	CHECK_EQ(write(fd, value, strlen(value)), (long)strlen(value));
	close(fd);
}

static int child(void)
{
	long base = read_score();

	CHECK(base >= 0 && base <= 2000);
	CHECK(base >= 666 && base < 700);
	set_adj("1000");
	long high = read_score();
	if (high <= 1300)
		fprintf(stderr, "oom_score at oom_score_adj 1000: %ld (at 0: %ld)\n", high, base);
	CHECK(high > 1300 && high <= 1334);
	set_adj("-1000");
	CHECK_EQ(read_score(), 0);
	set_adj("0");
	long again = read_score();
	CHECK(again >= base - 1 && again <= base + 1);
	return utest_result();
}

int main(int argc, char **argv)
{
	utest_need_proc();
	/* In a child: the adjustments must not outlive the test. */
	pid_t pid = fork();
	if (pid == 0)
		_exit(child());
	int status;
	CHECK_EQ(waitpid(pid, &status, 0), pid);
	CHECK_EQ(status, 0);
	return utest_result();
}
