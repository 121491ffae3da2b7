/* /dev/kmsg: one record per read in the "priority,seq,usec,flag;text"
 * form, the level prefix of a write, seeking to the start and the end,
 * a too small buffer, and EPIPE once after the ring overran a reader. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include "utest.h"

static char rec[4096];

/* One record into rec, terminated; its length or -1. */
static long read_rec(int fd)
{
	long n = read(fd, rec, sizeof(rec) - 1);

	rec[n > 0 ? n : 0] = '\0';
	return n;
}

/* The record's priority and sequence number; 0 if it has no header. */
static int parse(unsigned *prio, unsigned long long *seq)
{
	return sscanf(rec, "%u,%llu,", prio, seq) == 2;
}

static const char *text(void)
{
	const char *semi = strchr(rec, ';');

	return semi ? semi + 1 : "";
}

/* Each writer file may write ten records in a burst; a fresh file for
 * each write keeps the rate limit out of the way. */
static void log_line(const char *line)
{
	int fd = open("/dev/kmsg", O_WRONLY);

	CHECK(fd >= 0);
	CHECK_EQ(write(fd, line, strlen(line)), (long)strlen(line));
	close(fd);
}

int main(void)
{
	int fd = open("/dev/kmsg", O_RDONLY | O_NONBLOCK);
	unsigned long long seq, first_seq;
	unsigned prio;

	CHECK(fd >= 0);
	if (fd < 0)
		return utest_result();

	/* From the start: the oldest record, whole and alone. */
	CHECK(read_rec(fd) > 0);
	CHECK(parse(&prio, &first_seq));
	CHECK(rec[strlen(rec) - 1] == '\n');

	CHECK_EQ(lseek(fd, 0, SEEK_END), 0);
	CHECK_ERR(read_rec(fd), EAGAIN);
	struct pollfd pfd = {.fd = fd, .events = POLLIN};
	CHECK_EQ(poll(&pfd, 1, 0), 0);

	/* The level prefix: level and facility; user records never get
	 * facility 0, and a prefix without '>' is text. */
	struct {
		const char *write;
		unsigned prio;
		const char *text;
	} writes[] = {
		{"<13>utest level five\n", 13, "utest level five\n"},
		{"<8>utest level zero\n", 8, "utest level zero\n"},
		{"<190>utest local7\n", 190, "utest local7\n"},
		{"<abc>utest no level\n", 12, "<abc>utest no level\n"},
		{"utest plain\tend\n", 12, "utest plain\\x09end\n"},
	};
	unsigned long long last = 0;
	for (unsigned i = 0; i < sizeof(writes) / sizeof(writes[0]); i++) {
		log_line(writes[i].write);
		CHECK(read_rec(fd) > 0);
		CHECK(parse(&prio, &seq));
		CHECK_EQ(prio, writes[i].prio);
		if (strcmp(text(), writes[i].text))
			fprintf(stderr, "record %s, wanted text %s", rec, writes[i].text);
		CHECK(!strcmp(text(), writes[i].text));
		if (i)
			CHECK_EQ(seq, last + 1);
		last = seq;
	}

	/* Two records, two reads. */
	log_line("<14>utest one\n");
	log_line("<14>utest two\n");
	CHECK_EQ(poll(&pfd, 1, 0), 1);
	CHECK(read_rec(fd) > 0 && !strcmp(text(), "utest one\n"));
	CHECK(read_rec(fd) > 0 && !strcmp(text(), "utest two\n"));

	/* Too small a buffer loses that record for this reader only. */
	log_line("<14>utest lost\n");
	log_line("<14>utest after\n");
	char small[10];
	CHECK_ERR(read(fd, small, sizeof(small)), EINVAL);
	CHECK(read_rec(fd) > 0 && !strcmp(text(), "utest after\n"));

	/* Seeks take offset 0 and SET, DATA or END only. */
	CHECK_ERR(lseek(fd, 0, SEEK_CUR), EINVAL);
	CHECK_ERR(lseek(fd, 1, SEEK_SET), ESPIPE);
	CHECK_EQ(lseek(fd, 0, SEEK_SET), 0);
	CHECK(read_rec(fd) > 0);
	CHECK(parse(&prio, &seq));
	CHECK_EQ(seq, first_seq);

	/* Overrun: a reader parked at the end while the ring wraps learns of
	 * the gap once, then reads the oldest record left. */
	CHECK_EQ(lseek(fd, 0, SEEK_END), 0);
	log_line("<14>utest about to be lost\n");
	char line[1000];
	memset(line, 'x', sizeof(line));
	memcpy(line, "<14>", 4);
	line[sizeof(line) - 1] = '\n';
	int wfd = -1;
	for (int i = 0; i < 300; i++) {
		/* Ten writes per file stay within the file's burst. */
		if (i % 10 == 0) {
			if (wfd >= 0)
				close(wfd);
			wfd = open("/dev/kmsg", O_WRONLY);
		}
		CHECK_EQ(write(wfd, line, sizeof(line)), sizeof(line));
	}
	close(wfd);
	pfd.revents = 0;
	CHECK_EQ(poll(&pfd, 1, 0), 1);
	CHECK(pfd.revents & POLLERR);
	CHECK_ERR(read_rec(fd), EPIPE);
	CHECK(read_rec(fd) > 0);
	CHECK(parse(&prio, &seq));
	CHECK(seq > last + 1);
	CHECK(read_rec(fd) > 0);
	CHECK(parse(&prio, &last));
	CHECK_EQ(last, seq + 1);
	close(fd);

	/* A writer needs no read permission; a reader without the syslog
	 * capability is refused while dmesg is restricted. The node lets
	 * anyone open it, so only the log's own check can refuse. */
	CHECK_EQ(mknod("/tmp/kmsg-any", S_IFCHR | 0666, makedev(1, 11)), 0);
	CHECK_EQ(chmod("/tmp/kmsg-any", 0666), 0);
	if (fork() == 0) {
		CHECK_EQ(setuid(65534), 0);
		CHECK_ERR(open("/tmp/kmsg-any", O_RDONLY), EPERM);
		int wfd = open("/tmp/kmsg-any", O_WRONLY);
		CHECK(wfd >= 0);
		CHECK_EQ(write(wfd, "<14>utest from nobody\n", 22), 22);
		close(wfd);
		_exit(utest_result());
	}
	int status;
	CHECK(wait(&status) > 0);
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);

	return utest_result();
}
