/* The tracing file system: marker writes come out of "trace" and
 * "trace_pipe" in order with the writer's name and pid; "buffer_size_kb"
 * resizes the per-CPU buffers and keeps what they hold; an instance made
 * with mkdir records apart from the top level; "tracing_on", options,
 * "snapshot", "error_log", "saved_cmdlines", "saved_cmdlines_size",
 * "record-tgid" with "saved_tgids" and "trace_clock" do what they say; a blocking "trace_pipe" read waits for a write; the per-CPU
 * raw files hand out pages in the ring buffer's own format by read,
 * splice and a shared mapping; a user without privilege opens none of the control files;
 * and the debug file system's "tracing" mounts it on first use. */
#define _GNU_SOURCE
#include <pthread.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include "utest.h"
#include <uapi/korvu/trace_mmap.h>

#define T "/sys/kernel/tracing"

static char buf[1 << 20];

/* The whole file, NUL-terminated, in buf; its length or -1. */
static long read_file(const char *path)
{
	int fd = open(path, O_RDONLY | O_NONBLOCK);
	if (fd < 0)
		return -1;
	long n = 0;
	for (;;) {
		long r = read(fd, buf + n, sizeof(buf) - 1 - n);
		if (r <= 0)
			break;
		n += r;
	}
	close(fd);
	buf[n] = 0;
	return n;
}

/* Writes text; 0, or the errno of the write. */
static int write_file(const char *path, const char *text)
{
	int fd = open(path, O_WRONLY);
	if (fd < 0)
		return errno;
	int err = 0;
	if (write(fd, text, strlen(text)) < 0)
		err = errno;
	close(fd);
	return err;
}

/* Empties a buffer: opening "trace" for writing with truncation. */
static void clear_trace(const char *dir)
{
	char path[256];
	snprintf(path, sizeof(path), "%s/trace", dir);
	int fd = open(path, O_WRONLY | O_TRUNC);
	CHECK(fd >= 0);
	close(fd);
}

static void mark(const char *dir, const char *text)
{
	char path[256];
	snprintf(path, sizeof(path), "%s/trace_marker", dir);
	CHECK_EQ(write_file(path, text), 0);
}

/* The number of lines of buf holding needle. */
static int count_lines(const char *needle)
{
	int n = 0;
	for (const char *p = buf; (p = strstr(p, needle)); p += strlen(needle))
		n++;
	return n;
}

/* Every "tracing_mark_write: mark N" line from first to last appears, in
 * order, each once. */
static void check_marks_in_order(int first, int last)
{
	const char *p = buf;
	for (int i = first; i <= last; i++) {
		char want[64];
		snprintf(want, sizeof(want), "tracing_mark_write: mark %d\n", i);
		const char *at = strstr(p, want);
		CHECK(at != NULL);
		if (!at) {
			fprintf(stderr, "missing: %s", want);
			return;
		}
		p = at + strlen(want);
	}
}

static void test_markers_in_order(void)
{
	char line[64];
	clear_trace(T);
	for (int i = 1; i <= 50; i++) {
		snprintf(line, sizeof(line), "mark %d", i);
		mark(T, line);
	}
	CHECK(read_file(T "/trace") > 0);
	CHECK(strstr(buf, "# tracer: nop\n") == buf);
	CHECK(strstr(buf, "# entries-in-buffer/entries-written: 50/50   #P:") != NULL);
	check_marks_in_order(1, 50);
	/* The writer's name and pid, from the saved command lines. */
	snprintf(line, sizeof(line), "tracefs-%d ", getpid());
	CHECK_EQ(count_lines(line), 50);
	CHECK(read_file(T "/saved_cmdlines") > 0);
	snprintf(line, sizeof(line), "%d tracefs\n", getpid());
	CHECK(strstr(buf, line) != NULL);

	/* trace_pipe consumes: the same records, then the buffer is empty. */
	CHECK(read_file(T "/trace_pipe") > 0);
	CHECK(strncmp(buf, "#", 1) != 0);
	check_marks_in_order(1, 50);
	CHECK(read_file(T "/trace") > 0);
	CHECK(strstr(buf, "# entries-in-buffer/entries-written: 0/0   #P:") != NULL);
	CHECK_EQ(count_lines("tracing_mark_write"), 0);

	/* A second all-CPU pipe reader is refused while one is open. */
	int fd = open(T "/trace_pipe", O_RDONLY | O_NONBLOCK);
	CHECK(fd >= 0);
	CHECK_ERR(open(T "/trace_pipe", O_RDONLY | O_NONBLOCK), EBUSY);
	CHECK_ERR(open(T "/per_cpu/cpu0/trace_pipe", O_RDONLY | O_NONBLOCK), EBUSY);
	CHECK_ERR(read(fd, buf, 100), EAGAIN);
	close(fd);
}

/* A thread of this process writes a marker: its thread group is this
 * process, which its own id is not. */
static long marker_thread_tid;

static void *write_from_thread(void *arg)
{
	marker_thread_tid = syscall(SYS_gettid);
	mark(T, (const char *)arg);
	return NULL;
}

/* Thread groups are recorded only while "record-tgid" is set: the map is
 * empty before, then holds the marker thread's group, which "trace" shows
 * beside its pid; an unknown pid shows dashes. */
static void test_tgids(void)
{
	struct stat st;
	CHECK_EQ(stat(T "/saved_tgids", &st), 0);
	CHECK_EQ(st.st_mode & 07777, 0440);
	CHECK_EQ(read_file(T "/saved_tgids"), 0);
	clear_trace(T);
	CHECK_EQ(write_file(T "/options/record-tgid", "1"), 0);
	CHECK(read_file(T "/trace_options") > 0);
	CHECK(strstr(buf, "\nrecord-tgid\n") != NULL);
	pthread_t th;
	CHECK_EQ(pthread_create(&th, NULL, write_from_thread, (void *)"from a thread"), 0);
	CHECK_EQ(pthread_join(th, NULL), 0);
	CHECK(marker_thread_tid > 0 && marker_thread_tid != getpid());
	char line[96];
	CHECK(read_file(T "/saved_tgids") > 0);
	snprintf(line, sizeof(line), "%ld %d\n", marker_thread_tid, getpid());
	CHECK(strstr(buf, line) != NULL);
	CHECK(read_file(T "/trace") > 0);
	CHECK(strstr(buf, "#           TASK-PID       TGID    CPU#") != NULL);
	snprintf(line, sizeof(line), "-%-7ld (%7d) [", marker_thread_tid, getpid());
	CHECK(strstr(buf, line) != NULL);
	CHECK(strstr(buf, "tracing_mark_write: from a thread\n") != NULL);
	CHECK_EQ(write_file(T "/options/record-tgid", "0"), 0);
	/* The map stays once made; "trace" drops the column. */
	CHECK(read_file(T "/saved_tgids") > 0);
	CHECK(read_file(T "/trace") > 0);
	CHECK(strstr(buf, "TGID") == NULL);
	clear_trace(T);
}

/* The name table: 6552 slots from boot, never fewer (a block of at least
 * 64 pages), a size change empties it, and sizes outside 1..32768 are
 * refused. */
static void test_saved_cmdlines_size(void)
{
	struct stat st;
	CHECK_EQ(stat(T "/saved_cmdlines_size", &st), 0);
	CHECK_EQ(st.st_mode & 07777, 0640);
	CHECK(read_file(T "/saved_cmdlines_size") > 0);
	CHECK_EQ(strcmp(buf, "6552\n"), 0);
	mark(T, "named");
	char line[64];
	snprintf(line, sizeof(line), "%d tracefs\n", getpid());
	CHECK(read_file(T "/saved_cmdlines") > 0);
	CHECK(strstr(buf, line) != NULL);
	CHECK_EQ(write_file(T "/saved_cmdlines_size", "1"), 0);
	CHECK(read_file(T "/saved_cmdlines_size") > 0);
	CHECK_EQ(strcmp(buf, "6552\n"), 0);
	CHECK(read_file(T "/saved_cmdlines") >= 0);
	CHECK(strstr(buf, line) == NULL);
	CHECK_EQ(write_file(T "/saved_cmdlines_size", "0"), EINVAL);
	CHECK_EQ(write_file(T "/saved_cmdlines_size", "32769"), EINVAL);
	CHECK_EQ(write_file(T "/saved_cmdlines_size", "8000"), 0);
	CHECK(read_file(T "/saved_cmdlines_size") > 0);
	CHECK_EQ(strtol(buf, NULL, 10) >= 8000, 1);
	CHECK_EQ(write_file(T "/saved_cmdlines_size", "128"), 0);
	clear_trace(T);
}

static long size_kb(const char *path)
{
	if (read_file(path) <= 0)
		return -1;
	return strtol(buf, NULL, 10);
}

/* What a size in kilobytes becomes: whole sub-buffers of 4080 data
 * bytes each, at least two. */
static long rounded_kb(long kb)
{
	long pages = (kb * 1024 + 4079) / 4080;
	return (pages < 2 ? 2 : pages) * 4080 / 1024;
}

static void test_buffer_size(void)
{
	long ncpus = sysconf(_SC_NPROCESSORS_CONF);
	long old = size_kb(T "/buffer_size_kb");
	/* A buffer nothing has used yet is still at its minimum and says what
	 * it grows to on first use: that size is the one to put back, or the
	 * tests after this one find a buffer of a few kilobytes. */
	const char *expanded = strstr(buf, "(expanded: ");
	if (expanded)
		old = strtol(expanded + strlen("(expanded: "), NULL, 10);
	CHECK(old > 0);

	clear_trace(T);
	mark(T, "mark 1");
	CHECK_EQ(write_file(T "/buffer_size_kb", "64"), 0);
	CHECK(read_file(T "/buffer_size_kb") > 0);
	CHECK_EQ(strtol(buf, NULL, 10), rounded_kb(64));
	CHECK_EQ(size_kb(T "/buffer_total_size_kb"), rounded_kb(64) * ncpus);
	CHECK_EQ(size_kb(T "/per_cpu/cpu0/buffer_size_kb"), rounded_kb(64));
	/* What the buffer held is still there after the resize. */
	CHECK(read_file(T "/trace") > 0);
	check_marks_in_order(1, 1);
	CHECK_EQ(write_file(T "/buffer_size_kb", "0"), EINVAL);
	CHECK_EQ(write_file(T "/buffer_size_kb", "x"), EINVAL);

	/* One CPU alone: the sizes differ. */
	if (ncpus > 1) {
		CHECK_EQ(write_file(T "/per_cpu/cpu0/buffer_size_kb", "128"), 0);
		CHECK_EQ(size_kb(T "/per_cpu/cpu0/buffer_size_kb"), rounded_kb(128));
		CHECK(read_file(T "/buffer_size_kb") > 0);
		CHECK(strcmp(buf, "X\n") == 0);
	}

	/* A small buffer overwrites its oldest records and counts them. */
	CHECK_EQ(write_file(T "/buffer_size_kb", "8"), 0);
	clear_trace(T);
	char line[64];
	for (int i = 1; i <= 2000; i++) {
		snprintf(line, sizeof(line), "mark %d", i);
		mark(T, line);
	}
	CHECK(read_file(T "/trace") > 0);
	unsigned long present = 0, written = 0;
	const char *info = strstr(buf, "entries-written: ");
	CHECK(info != NULL);
	if (info)
		sscanf(info, "entries-written: %lu/%lu", &present, &written);
	CHECK_EQ(written, 2000);
	CHECK(present > 0 && present < 2000);
	CHECK_EQ(count_lines("tracing_mark_write"), present);
	check_marks_in_order(2000, 2000);

	snprintf(line, sizeof(line), "%ld", old);
	CHECK_EQ(write_file(T "/buffer_size_kb", line), 0);
	clear_trace(T);
}

static void test_instance(void)
{
	const char *foo = T "/instances/foo";
	CHECK_EQ(mkdir(foo, 0755), 0);
	CHECK_ERR(mkdir(foo, 0755), EEXIST);
	struct stat st;
	CHECK_EQ(stat(T "/instances/foo/trace_marker", &st), 0);
	CHECK_EQ(stat(T "/instances/foo/per_cpu/cpu0/trace", &st), 0);
	CHECK_EQ(stat(T "/instances/foo/options/overwrite", &st), 0);
	/* Options of the top level only. */
	CHECK_ERR(stat(T "/instances/foo/options/trace_printk", &st), ENOENT);
	CHECK_ERR(stat(T "/instances/foo/options/record-cmd", &st), ENOENT);
	CHECK_ERR(stat(T "/instances/foo/saved_cmdlines", &st), ENOENT);
	/* Created at full size. */
	CHECK(read_file(T "/instances/foo/buffer_size_kb") > 0);
	CHECK(strstr(buf, "expanded") == NULL);

	clear_trace(T);
	mark(T, "top");
	mark(foo, "in foo");
	CHECK(read_file(T "/trace") > 0);
	CHECK_EQ(count_lines("tracing_mark_write: top\n"), 1);
	CHECK_EQ(count_lines("in foo"), 0);
	CHECK(read_file(T "/instances/foo/trace") > 0);
	CHECK_EQ(count_lines("tracing_mark_write: in foo\n"), 1);
	CHECK_EQ(count_lines("top"), 0);

	/* Switching one off leaves the other recording. */
	CHECK_EQ(write_file(T "/instances/foo/tracing_on", "0"), 0);
	CHECK_EQ(write_file(T "/instances/foo/trace_marker", "lost"), EBADF);
	mark(T, "still on");
	CHECK(read_file(T "/tracing_on") > 0);
	CHECK(strcmp(buf, "1\n") == 0);
	CHECK(read_file(T "/instances/foo/tracing_on") > 0);
	CHECK(strcmp(buf, "0\n") == 0);
	CHECK(read_file(T "/trace") > 0);
	CHECK_EQ(count_lines("tracing_mark_write: still on\n"), 1);

	/* An open reader keeps the instance. */
	int fd = open(T "/instances/foo/trace", O_RDONLY);
	CHECK(fd >= 0);
	CHECK_ERR(rmdir(foo), EBUSY);
	close(fd);
	CHECK_EQ(rmdir(foo), 0);
	CHECK_ERR(stat(foo, &st), ENOENT);
	CHECK_ERR(rmdir(T "/instances/none"), ENOENT);
	/* The name is free again. */
	CHECK_EQ(mkdir(foo, 0755), 0);
	CHECK(read_file(T "/instances/foo/trace") > 0);
	CHECK_EQ(count_lines("tracing_mark_write"), 0);
	CHECK_EQ(rmdir(foo), 0);
	clear_trace(T);
}

static void test_switches(void)
{
	clear_trace(T);
	CHECK_EQ(write_file(T "/tracing_on", "0"), 0);
	CHECK_EQ(write_file(T "/trace_marker", "off"), EBADF);
	CHECK_EQ(write_file(T "/tracing_on", "1"), 0);
	mark(T, "on");

	/* Markers can be switched off by their option. */
	CHECK_EQ(write_file(T "/options/markers", "0"), 0);
	CHECK_EQ(write_file(T "/trace_marker", "no"), EINVAL);
	CHECK(read_file(T "/trace_options") > 0);
	CHECK(strstr(buf, "\nnomarkers\n") != NULL);
	CHECK_EQ(write_file(T "/trace_options", "markers"), 0);
	CHECK(read_file(T "/options/markers") > 0);
	CHECK(strcmp(buf, "1\n") == 0);
	CHECK_EQ(write_file(T "/trace_options", "nosuchoption"), EINVAL);

	/* The nop tracer's test options: one taken, one refused. */
	CHECK_EQ(write_file(T "/options/test_nop_accept", "1"), 0);
	CHECK(read_file(T "/options/test_nop_accept") > 0);
	CHECK(strcmp(buf, "1\n") == 0);
	CHECK_EQ(write_file(T "/options/test_nop_refuse", "1"), EINVAL);
	CHECK(read_file(T "/options/test_nop_refuse") > 0);
	CHECK(strcmp(buf, "0\n") == 0);
	CHECK_EQ(write_file(T "/options/test_nop_accept", "0"), 0);

	CHECK(read_file(T "/available_tracers") > 0);
	CHECK(strstr(buf, "nop") != NULL);
	CHECK_EQ(write_file(T "/current_tracer", "nosuch"), EINVAL);
	CHECK_EQ(write_file(T "/current_tracer", "nop"), 0);
	CHECK(read_file(T "/current_tracer") > 0);
	CHECK(strcmp(buf, "nop\n") == 0);

	/* "pause-on-trace": a reader of "trace" stops recording until it closes. */
	CHECK_EQ(write_file(T "/options/pause-on-trace", "1"), 0);
	int fd = open(T "/trace", O_RDONLY);
	CHECK(fd >= 0);
	CHECK_EQ(write_file(T "/trace_marker", "paused"), EBADF);
	close(fd);
	mark(T, "resumed");
	CHECK_EQ(write_file(T "/options/pause-on-trace", "0"), 0);
	fd = open(T "/trace", O_RDONLY);
	mark(T, "not paused");
	close(fd);

	CHECK_EQ(write_file(T "/buffer_percent", "101"), EINVAL);
	CHECK_EQ(write_file(T "/buffer_percent", "7"), 0);
	CHECK(read_file(T "/buffer_percent") > 0);
	CHECK(strcmp(buf, "7\n") == 0);
	CHECK_EQ(write_file(T "/buffer_percent", "50"), 0);
	clear_trace(T);
}

static void test_snapshot(void)
{
	clear_trace(T);
	CHECK(read_file(T "/snapshot") > 0);
	CHECK(strstr(buf, "# * Snapshot is freed *") != NULL);
	mark(T, "before");
	CHECK_EQ(write_file(T "/snapshot", "1"), 0);
	mark(T, "after");
	CHECK(read_file(T "/snapshot") > 0);
	CHECK_EQ(count_lines("tracing_mark_write: before\n"), 1);
	CHECK_EQ(count_lines("after"), 0);
	CHECK(read_file(T "/trace") > 0);
	CHECK_EQ(count_lines("tracing_mark_write: after\n"), 1);
	CHECK_EQ(count_lines("before"), 0);
	/* Per CPU: neither allocate nor free. */
	CHECK_EQ(write_file(T "/per_cpu/cpu0/snapshot", "1"), EINVAL);
	CHECK_EQ(write_file(T "/per_cpu/cpu0/snapshot", "0"), EINVAL);
	CHECK_EQ(write_file(T "/snapshot", "2"), 0);
	CHECK(read_file(T "/snapshot") > 0);
	CHECK(strstr(buf, "# * Snapshot is allocated *") != NULL);
	CHECK_EQ(write_file(T "/snapshot", "0"), 0);
	CHECK(read_file(T "/snapshot") > 0);
	CHECK(strstr(buf, "# * Snapshot is freed *") != NULL);
	clear_trace(T);
}

/* A blocking "trace_pipe" read sleeps until a marker arrives, then
 * returns it. */
static void test_pipe_blocks_and_wakes(void)
{
	clear_trace(T);
	utest_need_proc();
	int pid = fork();
	CHECK(pid >= 0);
	if (pid == 0) {
		char text[4096];
		int fd = open(T "/trace_pipe", O_RDONLY);
		if (fd < 0)
			_exit(2);
		long n = read(fd, text, sizeof(text) - 1);
		if (n <= 0)
			_exit(3);
		text[n] = 0;
		_exit(strstr(text, "tracing_mark_write: wake up\n") ? 0 : 4);
	}
	CHECK_EQ(utest_wait_proc_sleeping(pid), 0);
	int status;
	CHECK_EQ(waitpid(pid, &status, WNOHANG), 0);
	mark(T, "wake up");
	CHECK_EQ(waitpid(pid, &status, 0), pid);
	CHECK(WIFEXITED(status));
	CHECK_EQ(WEXITSTATUS(status), 0);
}

/* The time stamp of each marker line in buf, in order; their number. */
static int marker_stamps(char stamps[][32], int max)
{
	int n = 0;
	for (const char *p = buf; n < max && (p = strstr(p, ": tracing_mark_write:")); p++) {
		const char *end = p, *start = p;
		while (start > buf && start[-1] != ' ')
			start--;
		snprintf(stamps[n], sizeof(stamps[n]), "%.*s", (int)(end - start), start);
		n++;
	}
	return n;
}

/* "trace_clock" lists the ten clocks with the current one bracketed; a
 * change empties the buffer and stamps later events with the new clock,
 * printed as raw counts for clocks that do not count nanoseconds. */
static void test_trace_clock(void)
{
	char stamps[3][32];
	CHECK(read_file(T "/trace_clock") > 0);
	CHECK(strcmp(buf, "[local] global counter uptime perf mono mono_raw boot tai x86-tsc\n") == 0);
	mark(T, "old clock");
	CHECK_EQ(write_file(T "/trace_clock", "counter\n"), 0);
	CHECK(read_file(T "/trace_clock") > 0);
	CHECK(strcmp(buf, "local global [counter] uptime perf mono mono_raw boot tai x86-tsc\n") == 0);
	CHECK(read_file(T "/trace") > 0);
	CHECK_EQ(count_lines("old clock"), 0);
	for (int i = 0; i < 3; i++)
		mark(T, "counted");
	CHECK(read_file(T "/trace") > 0);
	CHECK_EQ(marker_stamps(stamps, 3), 3);
	unsigned long long last = 0;
	for (int i = 0; i < 3; i++) {
		char *end;
		unsigned long long v = strtoull(stamps[i], &end, 10);
		/* A count: digits only, strictly rising. */
		CHECK(*end == 0 && v > last);
		last = v;
	}
	/* Names are matched whole; white space around them is dropped. */
	CHECK_EQ(write_file(T "/trace_clock", "count"), EINVAL);
	CHECK_EQ(write_file(T "/trace_clock", "nonsense"), EINVAL);
	CHECK_EQ(write_file(T "/trace_clock", "  global  "), 0);
	CHECK(read_file(T "/trace_clock") > 0);
	CHECK(strcmp(buf, "local [global] counter uptime perf mono mono_raw boot tai x86-tsc\n") == 0);
	mark(T, "timed");
	CHECK(read_file(T "/trace") > 0);
	CHECK_EQ(marker_stamps(stamps, 1), 1);
	CHECK(strchr(stamps[0], '.') != NULL);
	/* An instance keeps a clock of its own. */
	CHECK_EQ(mkdir(T "/instances/clocks", 0755), 0);
	CHECK(read_file(T "/instances/clocks/trace_clock") > 0);
	CHECK(strcmp(buf, "[local] global counter uptime perf mono mono_raw boot tai x86-tsc\n") == 0);
	CHECK_EQ(rmdir(T "/instances/clocks"), 0);
	CHECK_EQ(write_file(T "/trace_clock", "local"), 0);
	CHECK(read_file(T "/trace_clock") > 0);
	CHECK(strcmp(buf, "[local] global counter uptime perf mono mono_raw boot tai x86-tsc\n") == 0);
	clear_trace(T);
}

/* A reader of the page format "trace_pipe_raw" hands out: a 16-byte
 * header (time stamp, commit word with the data size in its low 30
 * bits), then events of 4-byte headers: type 29 padding, 30 a time
 * extension, 31 an absolute stamp, 1-28 data of that many words, 0 data
 * whose length follows. Collects the marker texts and checks times. */
struct raw_marks {
	int n;
	int pid_ok;
	int time_ok;
	unsigned long long last_ts;
	char text[512][16];
};

static uint32_t le32(const unsigned char *p) { return p[0] | p[1] << 8 | p[2] << 16 | (uint32_t)p[3] << 24; }
static uint64_t le64(const unsigned char *p) { return le32(p) | (uint64_t)le32(p + 4) << 32; }

/* 0, or -1 for a page that does not parse. */
static int parse_raw_page(const unsigned char *page, long len, struct raw_marks *m)
{
	if (len < 16)
		return -1;
	unsigned long long ts = le64(page);
	unsigned long size = le64(page + 8) & ((1UL << 30) - 1);
	const unsigned char *data = page + 16;
	if (size > (unsigned long)len - 16)
		return -1;
	for (unsigned long i = 0; i < size;) {
		uint32_t w = le32(data + i);
		unsigned int type = w & 31, delta = w >> 5;
		const unsigned char *rec;
		unsigned int rec_len;
		if (type == 29) {
			if (!delta)
				break; /* the rest of the page is empty */
			ts += delta;
			i += le32(data + i + 4) + 4;
			continue;
		}
		if (type == 30 || type == 31) {
			unsigned long long v = (unsigned long long)le32(data + i + 4) << 27 | delta;
			ts = type == 30 ? ts + v : v;
			i += 8;
			continue;
		}
		ts += delta;
		if (type) {
			rec = data + i + 4;
			rec_len = type * 4;
		} else {
			rec = data + i + 8;
			rec_len = le32(data + i + 4) - 4;
		}
		i += (unsigned long)(rec - (data + i)) + rec_len;
		if (i > size)
			return -1;
		/* A text record: type 5, then the pid, the address and the text. */
		if ((rec[0] | rec[1] << 8) != 5 || m->n >= 512)
			continue;
		if ((int)le32(rec + 4) != getpid())
			m->pid_ok = 0;
		if (ts < m->last_ts)
			m->time_ok = 0;
		m->last_ts = ts;
		snprintf(m->text[m->n++], sizeof(m->text[0]), "%.*s", (int)rec_len - 16, (const char *)rec + 16);
	}
	return 0;
}

/* Keeps this process on CPU 0, so its markers go to that CPU's buffer. */
static void pin_cpu0(cpu_set_t *old)
{
	cpu_set_t one;
	CHECK_EQ(sched_getaffinity(0, sizeof(*old), old), 0);
	CPU_ZERO(&one);
	CPU_SET(0, &one);
	CHECK_EQ(sched_setaffinity(0, sizeof(one), &one), 0);
}

/* An empty buffer, then markers "raw 1" to "raw n". */
static void mark_raw(int n)
{
	char line[64];
	clear_trace(T);
	for (int i = 1; i <= n; i++) {
		snprintf(line, sizeof(line), "raw %d", i);
		mark(T, line);
	}
}

/* Markers written on CPU 0 come out of that CPU's "trace_pipe_raw" as
 * whole pages in the ring buffer's format, in order, and are consumed;
 * a read shorter than a page gets the page in pieces; a blocked read
 * wakes when data comes, and returns when its file is closed. */
static void test_pipe_raw(void)
{
	static struct raw_marks m;
	static unsigned char page[4096];
	char line[64];
	cpu_set_t old;
	pin_cpu0(&old);
	mark_raw(300);
	int fd = open(T "/per_cpu/cpu0/trace_pipe_raw", O_RDONLY | O_NONBLOCK);
	CHECK(fd >= 0);
	memset(&m, 0, sizeof(m));
	m.pid_ok = m.time_ok = 1;
	int pages = 0;
	long r;
	while ((r = read(fd, page, sizeof(page))) > 0) {
		CHECK_EQ(r, 4096);
		CHECK_EQ(parse_raw_page(page, r, &m), 0);
		pages++;
	}
	CHECK_EQ(errno, EAGAIN);
	CHECK(pages >= 3);
	CHECK_EQ(m.n, 300);
	for (int i = 0; i < m.n; i++) {
		snprintf(line, sizeof(line), "raw %d\n", i + 1);
		if (strcmp(m.text[i], line)) {
			fprintf(stderr, "raw record %d: \"%s\"\n", i, m.text[i]);
			CHECK(0);
			break;
		}
	}
	CHECK(m.pid_ok && m.time_ok);
	/* Consumed: nothing is left in "trace". */
	CHECK(read_file(T "/trace") > 0);
	CHECK_EQ(count_lines("raw "), 0);

	/* A short read gets the start of a page, the next one the rest. */
	mark(T, "p1");
	mark(T, "p2");
	CHECK_EQ(read(fd, page, 100), 100);
	CHECK_EQ(read(fd, page + 100, sizeof(page)), 4096 - 100);
	memset(&m, 0, sizeof(m));
	CHECK_EQ(parse_raw_page(page, 4096, &m), 0);
	CHECK_EQ(m.n, 2);
	CHECK(strcmp(m.text[0], "p1\n") == 0 && strcmp(m.text[1], "p2\n") == 0);
	CHECK_ERR(read(fd, page, sizeof(page)), EAGAIN);
	close(fd);

	/* Blocking: the reader sleeps until a marker comes; a second one sleeps
	 * until its file is closed by the parent, which shares it. Any close
	 * of a descriptor, the first child's exit too, sends the file's
	 * readers back for good, so each round opens the file anew. */
	utest_need_proc();
	for (int round = 0; round < 2; round++) {
		fd = open(T "/per_cpu/cpu0/trace_pipe_raw", O_RDONLY);
		CHECK(fd >= 0);
		int pid = fork();
		CHECK(pid >= 0);
		if (pid == 0) {
			long n = read(fd, page, sizeof(page));
			struct raw_marks *c = &m;
			memset(c, 0, sizeof(*c));
			if (n < 0)
				fprintf(stderr, "raw read: errno %d\n", errno);
			if (round == 1)
				_exit(n == 0 ? 0 : 5);
			if (n != 4096 || parse_raw_page(page, n, c) || c->n != 1 || strcmp(c->text[0], "woken\n"))
				_exit(6);
			_exit(0);
		}
		CHECK_EQ(utest_wait_proc_sleeping(pid), 0);
		int status;
		CHECK_EQ(waitpid(pid, &status, WNOHANG), 0);
		if (round == 0)
			mark(T, "woken");
		close(fd);
		CHECK_EQ(waitpid(pid, &status, 0), pid);
		CHECK(WIFEXITED(status));
		CHECK_EQ(WEXITSTATUS(status), 0);
	}
	CHECK_EQ(sched_setaffinity(0, sizeof(old), &old), 0);
	clear_trace(T);
}

/* Splice hands out only full pages, one for a length of one and a half;
 * with reads for the rest of the data, every marker comes out once, in
 * order. A position that is not on a page boundary is refused; an empty
 * non-blocking splice says try again; a blocked splice sent back by
 * ioctl 0 returns 0 instead of sleeping again. */
static void test_splice_raw(void)
{
	static struct raw_marks m;
	static unsigned char page[4096];
	char line[64];
	cpu_set_t old;
	int p[2];
	pin_cpu0(&old);
	mark_raw(300);
	int fd = open(T "/per_cpu/cpu0/trace_pipe_raw", O_RDONLY | O_NONBLOCK);
	CHECK(fd >= 0);
	CHECK_EQ(pipe(p), 0);
	memset(&m, 0, sizeof(m));
	m.pid_ok = m.time_ok = 1;
	int spliced = 0;
	CHECK_EQ(splice(fd, NULL, p[1], NULL, 4096 + 2048, SPLICE_F_NONBLOCK), 4096);
	for (;;) {
		CHECK_EQ(read(p[0], page, sizeof(page)), 4096);
		CHECK_EQ(parse_raw_page(page, 4096, &m), 0);
		spliced++;
		long r = splice(fd, NULL, p[1], NULL, 4096, SPLICE_F_NONBLOCK);
		if (r < 0) {
			CHECK_EQ(errno, EAGAIN);
			break;
		}
		CHECK_EQ(r, 4096);
	}
	CHECK(spliced >= 2);
	/* The page the writer is still on comes out by read only. */
	int splice_marks = m.n;
	CHECK(splice_marks > 0 && splice_marks < 300);
	long r;
	while ((r = read(fd, page, sizeof(page))) > 0)
		CHECK_EQ(parse_raw_page(page, r, &m), 0);
	CHECK_EQ(m.n, 300);
	for (int i = 0; i < m.n; i++) {
		snprintf(line, sizeof(line), "raw %d\n", i + 1);
		if (strcmp(m.text[i], line)) {
			fprintf(stderr, "spliced record %d: \"%s\"\n", i, m.text[i]);
			CHECK(0);
			break;
		}
	}
	CHECK(m.pid_ok && m.time_ok);
	/* A read of part of a page leaves the position between pages. */
	mark(T, "half");
	CHECK_EQ(read(fd, page, 100), 100);
	CHECK_ERR(splice(fd, NULL, p[1], NULL, 4096, SPLICE_F_NONBLOCK), EINVAL);
	close(fd);

	utest_need_proc();
	fd = open(T "/per_cpu/cpu0/trace_pipe_raw", O_RDONLY);
	CHECK(fd >= 0);
	int pid = fork();
	CHECK(pid >= 0);
	if (pid == 0)
		_exit(splice(fd, NULL, p[1], NULL, 4096, 0) == 0 ? 0 : 5);
	CHECK_EQ(utest_wait_proc_sleeping(pid), 0);
	int status;
	CHECK_EQ(waitpid(pid, &status, WNOHANG), 0);
	CHECK_EQ(ioctl(fd, 0), 0);
	CHECK_EQ(waitpid(pid, &status, 0), pid);
	CHECK(WIFEXITED(status));
	CHECK_EQ(WEXITSTATUS(status), 0);
	CHECK_ERR(ioctl(fd, 0x52ff), ENOTTY);
	close(fd);
	close(p[0]);
	close(p[1]);
	CHECK_EQ(sched_setaffinity(0, sizeof(old), &old), 0);
	clear_trace(T);
}

/* "snapshot_raw" reads the buffer a snapshot took, in the same page
 * format, and leaves the live buffer alone. */
static void test_snapshot_raw(void)
{
	static struct raw_marks m;
	static unsigned char page[4096];
	cpu_set_t old;
	pin_cpu0(&old);
	clear_trace(T);
	mark(T, "taken");
	CHECK_EQ(write_file(T "/snapshot", "1"), 0);
	mark(T, "live");
	int fd = open(T "/per_cpu/cpu0/snapshot_raw", O_RDONLY | O_NONBLOCK);
	CHECK(fd >= 0);
	memset(&m, 0, sizeof(m));
	long r;
	while ((r = read(fd, page, sizeof(page))) > 0)
		CHECK_EQ(parse_raw_page(page, r, &m), 0);
	CHECK_EQ(errno, EAGAIN);
	CHECK_EQ(m.n, 1);
	CHECK(strcmp(m.text[0], "taken\n") == 0);
	close(fd);
	CHECK(read_file(T "/trace") > 0);
	CHECK_EQ(count_lines("tracing_mark_write: live\n"), 1);
	CHECK_EQ(write_file(T "/snapshot", "0"), 0);
	CHECK_EQ(sched_setaffinity(0, sizeof(old), &old), 0);
	clear_trace(T);
}

/* A CPU buffer mapped read-only into this process: the meta page says
 * the layout; each GET_READER ioctl hands over the next sub-buffer, read
 * in place, until every marker has come out once, in order, and the
 * buffer is consumed. Writable-private and over-long mappings are
 * refused; while mapped no snapshot can be taken and the buffer cannot
 * be resized; a second mapping keeps the reader working after the first
 * goes, and with none left GET_READER fails. */
static void test_mmap_raw(void)
{
	static struct raw_marks m;
	char line[64];
	cpu_set_t old;
	pin_cpu0(&old);
	mark_raw(300);
	int fd = open(T "/per_cpu/cpu0/trace_pipe_raw", O_RDONLY | O_NONBLOCK);
	CHECK(fd >= 0);
	CHECK_ERR(ioctl(fd, TRACE_MMAP_IOCTL_GET_READER), ENODEV);
	CHECK(mmap(NULL, 4096, PROT_READ, MAP_PRIVATE, fd, 0) == MAP_FAILED && errno == EPERM);
	struct trace_buffer_meta *meta = mmap(NULL, 4096, PROT_READ, MAP_SHARED, fd, 0);
	CHECK(meta != MAP_FAILED);
	if (meta == MAP_FAILED)
		return;
	CHECK_EQ(meta->meta_struct_len, 80);
	CHECK_EQ(meta->subbuf_size, 4096);
	CHECK_EQ(meta->meta_page_size, 4096);
	CHECK(meta->nr_subbufs >= 3);
	CHECK_EQ(meta->entries, 300);
	size_t len = (size_t)(meta->nr_subbufs + 1) * 4096;
	CHECK(mmap(NULL, len + 4096, PROT_READ, MAP_SHARED, fd, 0) == MAP_FAILED && errno == EINVAL);
	unsigned char *map = mmap(NULL, len, PROT_READ, MAP_SHARED, fd, 0);
	CHECK(map != MAP_FAILED);
	if (map == MAP_FAILED)
		return;
	CHECK(mprotect(map, 4096, PROT_READ | PROT_WRITE) < 0);
	/* Mapped: the pages stay put. */
	CHECK_EQ(write_file(T "/snapshot", "1"), EBUSY);
	snprintf(line, sizeof(line), "%ld", 2 * size_kb(T "/per_cpu/cpu0/buffer_size_kb"));
	CHECK_EQ(write_file(T "/per_cpu/cpu0/buffer_size_kb", line), EBUSY);

	memset(&m, 0, sizeof(m));
	m.pid_ok = m.time_ok = 1;
	int fetched = 0;
	unsigned int last_id = ~0u, last_read = ~0u;
	for (int round = 0; round < 64; round++) {
		CHECK_EQ(ioctl(fd, TRACE_MMAP_IOCTL_GET_READER), 0);
		unsigned int id = meta->reader.id, read = meta->reader.read;
		if (id == last_id && read == last_read)
			break;
		CHECK(id < meta->nr_subbufs);
		CHECK_EQ(parse_raw_page(map + (size_t)(id + 1) * 4096, 4096, &m), 0);
		fetched++;
		last_id = id;
		last_read = read;
	}
	CHECK(fetched >= 3);
	CHECK_EQ(m.n, 300);
	for (int i = 0; i < m.n; i++) {
		snprintf(line, sizeof(line), "raw %d\n", i + 1);
		if (strcmp(m.text[i], line)) {
			fprintf(stderr, "mapped record %d: \"%s\"\n", i, m.text[i]);
			CHECK(0);
			break;
		}
	}
	CHECK(m.pid_ok && m.time_ok);
	CHECK_EQ(meta->read, 300);
	CHECK_EQ(meta->reader.lost_events, 0);
	CHECK(read_file(T "/trace") > 0);
	CHECK_EQ(count_lines("raw "), 0);

	/* The first mapping goes; the second still serves the reader. */
	CHECK_EQ(munmap(map, len), 0);
	CHECK_EQ(ioctl(fd, TRACE_MMAP_IOCTL_GET_READER), 0);
	CHECK_EQ(munmap(meta, 4096), 0);
	CHECK_ERR(ioctl(fd, TRACE_MMAP_IOCTL_GET_READER), ENODEV);
	CHECK_EQ(write_file(T "/snapshot", "1"), 0);
	CHECK_EQ(write_file(T "/snapshot", "0"), 0);
	close(fd);

	/* Overwritten events: the first page fetched is flagged and carries
	 * their count after its data; the markers read and those lost add up
	 * to those written, and the ones read are the newest, in order. */
	long kb = size_kb(T "/per_cpu/cpu0/buffer_size_kb");
	CHECK_EQ(write_file(T "/per_cpu/cpu0/buffer_size_kb", "8"), 0);
	mark_raw(1000);
	fd = open(T "/per_cpu/cpu0/trace_pipe_raw", O_RDONLY | O_NONBLOCK);
	CHECK(fd >= 0);
	meta = mmap(NULL, 4096, PROT_READ, MAP_SHARED, fd, 0);
	CHECK(meta != MAP_FAILED);
	if (meta == MAP_FAILED)
		return;
	len = (size_t)(meta->nr_subbufs + 1) * 4096;
	map = mmap(NULL, len, PROT_READ, MAP_SHARED, fd, 0);
	CHECK(map != MAP_FAILED);
	if (map == MAP_FAILED)
		return;
	memset(&m, 0, sizeof(m));
	int flagged = 0;
	unsigned long long stored_lost = 0;
	last_id = last_read = ~0u;
	for (int round = 0; round < 64; round++) {
		CHECK_EQ(ioctl(fd, TRACE_MMAP_IOCTL_GET_READER), 0);
		unsigned int id = meta->reader.id, read = meta->reader.read;
		if (id == last_id && read == last_read)
			break;
		const unsigned char *page = map + (size_t)(id + 1) * 4096;
		uint64_t commit = le64(page + 8);
		if (commit & 1ULL << 31) {
			flagged++;
			if (commit & 1ULL << 30)
				stored_lost += le64(page + 16 + (commit & ((1ULL << 30) - 1)));
		}
		CHECK_EQ(parse_raw_page(page, 4096, &m), 0);
		last_id = id;
		last_read = read;
	}
	CHECK_EQ(flagged, 1);
	CHECK(meta->overrun > 0);
	CHECK_EQ(stored_lost, meta->overrun);
	CHECK_EQ(meta->reader.lost_events, 0);
	CHECK_EQ((unsigned long long)m.n, meta->read);
	CHECK_EQ(m.n + meta->overrun, 1000);
	for (int i = 0; i < m.n; i++) {
		snprintf(line, sizeof(line), "raw %d\n", 1000 - m.n + 1 + i);
		if (strcmp(m.text[i], line)) {
			fprintf(stderr, "mapped record %d after overwrite: \"%s\"\n", i, m.text[i]);
			CHECK(0);
			break;
		}
	}
	CHECK_EQ(munmap(map, len), 0);
	CHECK_EQ(munmap(meta, 4096), 0);
	close(fd);
	snprintf(line, sizeof(line), "%ld", kb);
	CHECK_EQ(write_file(T "/per_cpu/cpu0/buffer_size_kb", line), 0);
	CHECK_EQ(sched_setaffinity(0, sizeof(old), &old), 0);
	clear_trace(T);
}

static void test_error_log(void)
{
	/* No module with trace_printk formats is loaded: an empty listing. */
	CHECK_EQ(read_file(T "/printk_formats"), 0);
	struct stat st;
	CHECK_EQ(stat(T "/printk_formats", &st), 0);
	CHECK_EQ(st.st_mode & 07777, 0440);
	CHECK_EQ(read_file(T "/error_log"), 0);
	int fd = open(T "/error_log", O_WRONLY | O_TRUNC);
	CHECK(fd >= 0);
	close(fd);
	CHECK_EQ(read_file(T "/error_log"), 0);
}

/* A user without privilege gets past neither the root directory nor the
 * files' own modes. */
static void test_unprivileged(void)
{
	static const char *const files[] = {
		T "/trace_marker", T "/tracing_on", T "/trace", T "/trace_pipe", T "/buffer_size_kb",
		T "/current_tracer", T "/snapshot", T "/options/markers",
	};
	struct stat st;
	CHECK_EQ(stat(T "/tracing_on", &st), 0);
	CHECK_EQ(st.st_mode & 07777, 0640);
	CHECK_EQ(stat(T "/trace_marker", &st), 0);
	CHECK_EQ(st.st_mode & 07777, 0220);
	CHECK_EQ(stat(T, &st), 0);
	CHECK_EQ(st.st_mode & 07777, 0700);

	pid_t pid = fork();
	if (pid == 0) {
		if (setgid(65534) || setuid(65534))
			_exit(100);
		int bad = 0;
		for (unsigned i = 0; i < sizeof(files) / sizeof(files[0]); i++) {
			errno = 0;
			int fd = open(files[i], O_RDONLY);
			int fdw = open(files[i], O_WRONLY);
			if (fd >= 0 || fdw >= 0 || errno != EACCES) {
				fprintf(stderr, "tracefs: %s opened by an unprivileged user (errno %d)\n", files[i], errno);
				bad++;
			}
		}
		_exit(bad);
	}
	int status;
	CHECK_EQ(waitpid(pid, &status, 0), pid);
	CHECK(WIFEXITED(status));
	CHECK_EQ(WEXITSTATUS(status), 0);
}

/* The debug file system's "tracing" mounts the trace file system on
 * first use, for tools that look for it there. */
static void test_debugfs_automount(void)
{
	struct stat st;
	int own_debugfs = 0;
	if (stat("/sys/kernel/debug/tracing", &st)) {
		CHECK_EQ(mount("nodev", "/sys/kernel/debug", "debugfs", 0, NULL), 0);
		own_debugfs = 1;
	}
	CHECK_EQ(stat("/sys/kernel/debug/tracing/trace_marker", &st), 0);
	CHECK_EQ(stat("/sys/kernel/debug/tracing/instances", &st), 0);
	CHECK(S_ISDIR(st.st_mode));
	CHECK(read_file("/sys/kernel/debug/tracing/available_tracers") > 0);
	CHECK(strstr(buf, "nop") != NULL);
	if (own_debugfs) {
		umount2("/sys/kernel/debug/tracing", MNT_DETACH);
		CHECK_EQ(umount("/sys/kernel/debug"), 0);
	}
}

int main(void)
{
	struct stat st;
	int own_sysfs = 0, own_tracefs = 0;
	if (stat("/sys/kernel", &st)) {
		mkdir("/sys", 0755);
		CHECK_EQ(mount("sysfs", "/sys", "sysfs", 0, NULL), 0);
		own_sysfs = 1;
	}
	if (stat(T "/trace", &st)) {
		CHECK_EQ(mount("nodev", T, "tracefs", 0, NULL), 0);
		own_tracefs = 1;
	}
	test_tgids();
	test_saved_cmdlines_size();
	test_markers_in_order();
	test_buffer_size();
	test_instance();
	test_switches();
	test_snapshot();
	test_pipe_blocks_and_wakes();
	test_trace_clock();
	test_pipe_raw();
	test_splice_raw();
	test_snapshot_raw();
	test_mmap_raw();
	test_error_log();
	test_unprivileged();
	test_debugfs_automount();
	if (own_tracefs)
		CHECK_EQ(umount(T), 0);
	if (own_sysfs)
		CHECK_EQ(umount("/sys"), 0);
	return utest_result();
}
