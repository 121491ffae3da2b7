/* Several writers share one pipe: each write of at most PIPE_BUF bytes
 * reaches the reader whole, never interleaved with another writer's. */
#include <limits.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include "utest.h"

enum { WRITERS = 4, RECORDS = 64 };

/* A record is filled with its writer's byte, except for the two bytes
 * after the first: the record's sequence number. */
static void fill(unsigned char *rec, size_t size, int writer, int seq)
{
	memset(rec, 'A' + writer, size);
	rec[1] = (unsigned char)seq;
	rec[2] = (unsigned char)(seq >> 8);
}

static void writer(int fd, size_t size, int id)
{
	static unsigned char rec[PIPE_BUF];

	for (int seq = 0; seq < RECORDS; seq++) {
		fill(rec, size, id, seq);
		if (write(fd, rec, size) != (ssize_t)size)
			_exit(1);
	}
	_exit(0);
}

static int read_full(int fd, unsigned char *buf, size_t size)
{
	size_t got = 0;

	/* Odd read sizes so that reads do not line up with the records. */
	while (got < size) {
		size_t want = size - got < 777 ? size - got : 777;
		ssize_t n = read(fd, buf + got, want);
		if (n <= 0)
			return -1;
		got += n;
	}
	return 0;
}

static void check_size(size_t size)
{
	static unsigned char stream[WRITERS * RECORDS * PIPE_BUF];
	size_t total = WRITERS * RECORDS * size;
	int next_seq[WRITERS] = {0};
	int fds[2];
	pid_t pids[WRITERS];

	CHECK_EQ(pipe(fds), 0);
	for (int i = 0; i < WRITERS; i++) {
		pids[i] = fork();
		if (pids[i] == 0) {
			close(fds[0]);
			writer(fds[1], size, i);
		}
	}
	close(fds[1]);
	CHECK_EQ(read_full(fds[0], stream, total), 0);
	/* Every writer is done and its end is closed: end of file. */
	unsigned char extra;
	CHECK_EQ(read(fds[0], &extra, 1), 0);
	close(fds[0]);
	for (int i = 0; i < WRITERS; i++) {
		int status;
		CHECK_EQ(waitpid(pids[i], &status, 0), pids[i]);
		CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
	}

	int bad = 0;
	for (size_t off = 0; off < total && !bad; off += size) {
		unsigned char *rec = stream + off;
		int id = rec[0] - 'A';
		if (id < 0 || id >= WRITERS) {
			bad = 1;
			break;
		}
		unsigned char want[PIPE_BUF];
		fill(want, size, id, next_seq[id]);
		if (memcmp(rec, want, size) != 0)
			bad = 1;
		next_seq[id]++;
	}
	if (bad)
		fprintf(stderr, "records of %zu bytes were interleaved\n", size);
	CHECK(!bad);
	for (int i = 0; i < WRITERS; i++)
		CHECK_EQ(next_seq[i], RECORDS);
}

int main(void)
{
	const size_t sizes[] = {PIPE_BUF, PIPE_BUF - 1, 1500, 100, 3};

	CHECK_EQ(PIPE_BUF, 4096);
	for (unsigned i = 0; i < sizeof(sizes) / sizeof(sizes[0]); i++)
		check_size(sizes[i]);
	return utest_result();
}
