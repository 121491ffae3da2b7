/* Trace events through the tracing file system: every event listed in
 * "available_events" has a directory whose "format" describes its record
 * (the scheduler's switch and the interrupt entry exactly); enabling
 * "sched/sched_switch" records each switch with both pids and names;
 * "set_event" takes SYSTEM:EVENT selections and lists what is on; the
 * subsystem's "enable" reads 0, 1 or X; a "filter" keeps only the records
 * it matches and reports a bad expression; a "traceoff" trigger stops
 * recording, counted or under a condition; "set_event_pid" keeps only the
 * switches of the listed tasks; and an instance has events of its own. */
#define _GNU_SOURCE
#include <sched.h>
#include <stdlib.h>
#include <sys/stat.h>

#include "utest.h"

#define T "/sys/kernel/tracing"
#define EV T "/events"

static char buf[1 << 20];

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

/* 0 or the errno of the open or the write. */
static int write_flags(const char *path, const char *text, int flags)
{
	int fd = open(path, O_WRONLY | flags);
	if (fd < 0)
		return errno;
	int err = 0;
	if (write(fd, text, strlen(text)) < 0)
		err = errno;
	close(fd);
	return err;
}

static int write_file(const char *path, const char *text) { return write_flags(path, text, 0); }

static void clear_trace(const char *dir)
{
	char path[256];
	snprintf(path, sizeof(path), "%s/trace", dir);
	close(open(path, O_WRONLY | O_TRUNC));
}

/* A child that sleeps a few times, so that the processor switches and
 * wakes it. */
static void sleepy_child(int rounds)
{
	pid_t pid = fork();
	if (pid == 0) {
		struct timespec ts = {0, 2000000};
		for (int i = 0; i < rounds; i++)
			nanosleep(&ts, NULL);
		_exit(0);
	}
	int status;
	CHECK_EQ(waitpid(pid, &status, 0), pid);
}

static int count(const char *needle)
{
	int n = 0;
	for (char *p = buf; (p = strstr(p, needle)); p++)
		n++;
	return n;
}

static void test_format_exact(void)
{
	char id[32];

	CHECK(read_file(EV "/sched/sched_switch/id") > 0);
	snprintf(id, sizeof(id), "ID: %d\n", atoi(buf));
	CHECK(atoi(buf) > 0);
	CHECK(read_file(EV "/sched/sched_switch/format") > 0);
	CHECK(strstr(buf, "name: sched_switch\n") == buf);
	CHECK(strstr(buf, id) != NULL);
	CHECK(strstr(buf, "format:\n"
			  "\tfield:unsigned short common_type;\toffset:0;\tsize:2;\tsigned:0;\n"
			  "\tfield:unsigned char common_flags;\toffset:2;\tsize:1;\tsigned:0;\n"
			  "\tfield:unsigned char common_preempt_count;\toffset:3;\tsize:1;\tsigned:0;\n"
			  "\tfield:int common_pid;\toffset:4;\tsize:4;\tsigned:1;\n"
			  "\n"
			  "\tfield:char prev_comm[16];\toffset:8;\tsize:16;\tsigned:1;\n"
			  "\tfield:int prev_pid;\toffset:24;\tsize:4;\tsigned:1;\n"
			  "\tfield:int prev_prio;\toffset:28;\tsize:4;\tsigned:1;\n"
			  "\tfield:long prev_state;\toffset:32;\tsize:8;\tsigned:1;\n"
			  "\tfield:char next_comm[16];\toffset:40;\tsize:16;\tsigned:1;\n"
			  "\tfield:int next_pid;\toffset:56;\tsize:4;\tsigned:1;\n"
			  "\tfield:int next_prio;\toffset:60;\tsize:4;\tsigned:1;\n"
			  "\n"
			  "print fmt: \"prev_comm=%s prev_pid=%d prev_prio=%d prev_state=%s ==> next_comm=%s "
			  "next_pid=%d next_prio=%d\", REC->prev_comm, REC->prev_pid, REC->prev_prio, "
			  "__print_symbolic(REC->prev_state, {0, \"R\"}, ") != NULL);

	/* A text field is a data-location word, its type kept whole. */
	CHECK(read_file(EV "/irq/irq_handler_entry/format") > 0);
	CHECK(strstr(buf, "\n\n\tfield:int irq;\toffset:8;\tsize:4;\tsigned:1;\n"
			  "\tfield:__data_loc char[] name;\toffset:12;\tsize:4;\tsigned:0;\n\n"
			  "print fmt: \"irq=%d name=%s\", REC->irq, __get_str(name)\n") != NULL);
	CHECK_ERR(open(EV "/irq/irq_handler_entry/nosuch", O_RDONLY), ENOENT);
}

/* Every event's format parses: a header, fields at rising offsets within
 * the record, and a print format. */
static void test_every_format_parses(void)
{
	static char list[1 << 16];
	int events = 0;

	CHECK(read_file(T "/available_events") > 0);
	strcpy(list, buf);
	for (char *line = strtok(list, "\n"); line; line = strtok(NULL, "\n")) {
		char path[256], *colon = strchr(line, ':');
		if (!colon) {
			CHECK(colon != NULL);
			continue;
		}
		*colon = '/';
		snprintf(path, sizeof(path), EV "/%s/format", line);
		if (read_file(path) <= 0) {
			fprintf(stderr, "no format for %s\n", line);
			CHECK(0);
			continue;
		}
		CHECK(strncmp(buf, "name: ", 6) == 0);
		CHECK(strstr(buf, "\nID: ") != NULL);
		CHECK(strstr(buf, "\nprint fmt: \"") != NULL);
		int last_end = 0, fields = 0;
		for (char *f = strstr(buf, "\tfield:"); f; f = strstr(f + 1, "\tfield:")) {
			char *o = strstr(f, "\toffset:");
			int offset = -1, size = -1, sign = -1;
			if (!o || sscanf(o, "\toffset:%d;\tsize:%d;\tsigned:%d;", &offset, &size, &sign) != 3) {
				fprintf(stderr, "%s: bad field line\n", line);
				CHECK(0);
				break;
			}
			/* The common fields start again at 0 only once. */
			if (fields == 4)
				last_end = 8;
			CHECK(offset >= last_end || fields == 0);
			CHECK(size > 0 && (sign == 0 || sign == 1));
			last_end = offset + size;
			fields++;
		}
		CHECK(fields >= 4);
		events++;
	}
	CHECK(events >= 7);
}

static void test_sched_switch(void)
{
	char needle[64];

	clear_trace(T);
	CHECK_EQ(write_file(EV "/sched/sched_switch/enable", "2"), EINVAL);
	CHECK_EQ(write_file(EV "/sched/sched_switch/enable", "1"), 0);
	CHECK(read_file(EV "/sched/sched_switch/enable") > 0);
	CHECK(strcmp(buf, "1\n") == 0);
	CHECK(read_file(EV "/sched/enable") > 0);
	CHECK(strcmp(buf, "X\n") == 0);
	sleepy_child(5);
	CHECK_EQ(write_file(EV "/sched/sched_switch/enable", "0"), 0);
	CHECK(read_file(EV "/sched/sched_switch/enable") > 0);
	CHECK(strcmp(buf, "0\n") == 0);
	CHECK(read_file(T "/trace") > 0);
	/* This process leaves the processor while it waits for its child. */
	snprintf(needle, sizeof(needle), "sched_switch: prev_comm=trace_events prev_pid=%d ", getpid());
	CHECK(strstr(buf, needle) != NULL);
	snprintf(needle, sizeof(needle), "==> next_comm=trace_events next_pid=%d ", getpid());
	CHECK(strstr(buf, needle) != NULL);
	CHECK(strstr(buf, " prev_state=S ==> ") != NULL);
	/* Nothing after the disable. */
	long n = count("sched_switch:");
	CHECK(n > 0);
	sleepy_child(2);
	CHECK(read_file(T "/trace") > 0);
	CHECK_EQ(count("sched_switch:"), n);
}

/* A filter keeps only the switches to this process; a bad one is refused
 * and reads back with its report. */
static void test_filter(void)
{
	char text[64];
	int kept = 0, others = 0;

	clear_trace(T);
	snprintf(text, sizeof(text), "next_pid == %d\n", getpid());
	CHECK_EQ(write_file(EV "/sched/sched_switch/filter", text), 0);
	CHECK(read_file(EV "/sched/sched_switch/filter") > 0);
	text[strlen(text) - 1] = 0;
	CHECK(strncmp(buf, text, strlen(text)) == 0 && buf[strlen(text)] == '\n');
	CHECK_EQ(write_file(EV "/sched/sched_switch/enable", "1"), 0);
	sleepy_child(5);
	CHECK_EQ(write_file(EV "/sched/sched_switch/enable", "0"), 0);
	CHECK(read_file(T "/trace") > 0);
	for (char *p = buf; (p = strstr(p, " next_pid=")); p++) {
		if (atoi(p + 10) == getpid())
			kept++;
		else
			others++;
	}
	CHECK(kept > 0);
	CHECK_EQ(others, 0);
	CHECK_EQ(write_file(EV "/sched/sched_switch/filter", "next_pid = 1"), EINVAL);
	CHECK(read_file(EV "/sched/sched_switch/filter") > 0);
	CHECK(strstr(buf, "next_pid = 1\n") == buf);
	CHECK(strstr(buf, "parse_error: Invalid operator\n") != NULL);
	CHECK_EQ(write_file(EV "/sched/sched_switch/filter", "0"), 0);
	CHECK(read_file(EV "/sched/sched_switch/filter") > 0);
	CHECK(strcmp(buf, "none\n") == 0);
	CHECK(read_file(EV "/sched/filter") > 0);
	CHECK(strstr(buf, "### global filter ###\n") == buf);
}

/* A "traceoff" trigger on the fork event stops recording when this
 * process forks, once when counted; the trigger file lists it. */
static void test_trigger(void)
{
	const char *trig = EV "/sched/sched_process_fork/trigger";
	char text[96];
	pid_t child;

	CHECK(read_file(trig) > 0);
	CHECK(strcmp(buf, "# Available triggers:\n# traceon traceoff snapshot stacktrace enable_event disable_event\n") == 0);
	snprintf(text, sizeof(text), "traceoff if parent_pid == %d", getpid());
	CHECK_EQ(write_file(trig, text), 0);
	CHECK_EQ(write_file(trig, "traceon"), EEXIST);
	CHECK_EQ(write_file(trig, "nosuch"), EINVAL);
	CHECK(read_file(trig) > 0);
	snprintf(text, sizeof(text), "traceoff:unlimited if parent_pid == %d\n", getpid());
	CHECK(strcmp(buf, text) == 0);
	CHECK(read_file(EV "/sched/sched_process_fork/enable") > 0);
	CHECK(strcmp(buf, "0*\n") == 0);
	CHECK_EQ(write_file(T "/tracing_on", "1"), 0);
	child = fork();
	if (child == 0)
		_exit(0);
	waitpid(child, NULL, 0);
	CHECK(read_file(T "/tracing_on") > 0);
	CHECK(strcmp(buf, "0\n") == 0);
	CHECK_EQ(write_file(trig, "!traceoff"), 0);
	CHECK(read_file(EV "/sched/sched_process_fork/enable") > 0);
	CHECK(strcmp(buf, "0\n") == 0);

	/* Counted: the first fork turns recording off, the second finds the
	 * count used up. */
	CHECK_EQ(write_file(T "/tracing_on", "1"), 0);
	CHECK_EQ(write_file(trig, "traceoff:1"), 0);
	CHECK(read_file(trig) > 0);
	CHECK(strcmp(buf, "traceoff:count=1\n") == 0);
	child = fork();
	if (child == 0)
		_exit(0);
	waitpid(child, NULL, 0);
	CHECK(read_file(T "/tracing_on") > 0);
	CHECK(strcmp(buf, "0\n") == 0);
	CHECK_EQ(write_file(T "/tracing_on", "1"), 0);
	child = fork();
	if (child == 0)
		_exit(0);
	waitpid(child, NULL, 0);
	CHECK(read_file(T "/tracing_on") > 0);
	CHECK(strcmp(buf, "1\n") == 0);
	CHECK(read_file(trig) > 0);
	CHECK(strcmp(buf, "traceoff:count=0\n") == 0);
	CHECK_EQ(write_file(trig, "!traceoff"), 0);
}

/* "set_event" applies whole words, as echo writes them. */
static void test_set_event(void)
{
	char needle[160];
	pid_t child;

	clear_trace(T);
	CHECK_EQ(write_file(T "/set_event", "sched:sched_wakeup_new\n"), 0);
	CHECK_EQ(write_file(T "/set_event", ":sched_process_fork\n"), 0);
	CHECK(read_file(T "/set_event") > 0);
	CHECK(strstr(buf, "sched:sched_wakeup_new\n") != NULL);
	CHECK(strstr(buf, "sched:sched_process_fork\n") != NULL);
	CHECK(strstr(buf, "sched:sched_switch\n") == NULL);
	CHECK_EQ(write_file(T "/set_event", "nosuch:event\n"), EINVAL);
	CHECK_EQ(write_file(T "/set_event", "nosuch\n"), EINVAL);
	child = fork();
	if (child == 0)
		_exit(0);
	waitpid(child, NULL, 0);
	CHECK(read_file(T "/trace") > 0);
	snprintf(needle, sizeof(needle), "sched_wakeup_new: comm=trace_events pid=%d prio=", child);
	CHECK(strstr(buf, needle) != NULL);
	snprintf(needle, sizeof(needle), "sched_process_fork: comm=trace_events pid=%d child_comm=trace_events child_pid=%d\n",
		 getpid(), child);
	CHECK(strstr(buf, needle) != NULL);
	/* A system and a colon: all its events; "!" with "*" turns them off. */
	CHECK_EQ(write_file(T "/set_event", "irq:\n"), 0);
	CHECK(read_file(EV "/irq/enable") > 0);
	CHECK(strcmp(buf, "1\n") == 0);
	CHECK_EQ(write_file(T "/set_event", "!irq:*\n"), 0);
	CHECK(read_file(EV "/irq/enable") > 0);
	CHECK(strcmp(buf, "0\n") == 0);
	/* Opening with truncation turns every event off. */
	CHECK_EQ(write_flags(T "/set_event", "", O_TRUNC), 0);
	CHECK(read_file(T "/set_event") == 0);
	CHECK(read_file(EV "/enable") > 0);
	CHECK(strcmp(buf, "0\n") == 0);
	CHECK_EQ(write_file(EV "/sched/enable", "1"), 0);
	CHECK(read_file(EV "/sched/sched_waking/enable") > 0);
	CHECK(strcmp(buf, "1\n") == 0);
	CHECK_EQ(write_file(EV "/enable", "0"), 0);
	CHECK(read_file(EV "/sched/enable") > 0);
	CHECK(strcmp(buf, "0\n") == 0);
}

/* With this process alone in "set_event_pid", every recorded switch has
 * it on one side. */
static void test_event_pid(void)
{
	char pid[32];
	int mine = 0, others = 0;

	clear_trace(T);
	snprintf(pid, sizeof(pid), "%d", getpid());
	CHECK_EQ(write_file(T "/set_event_pid", pid), 0);
	CHECK(read_file(T "/set_event_pid") > 0);
	CHECK(atoi(buf) == getpid());
	CHECK_EQ(write_file(EV "/sched/sched_switch/enable", "1"), 0);
	sleepy_child(5);
	CHECK_EQ(write_file(EV "/sched/sched_switch/enable", "0"), 0);
	CHECK(read_file(T "/trace") > 0);
	for (char *p = buf; (p = strstr(p, "sched_switch: ")); p++) {
		int prev = -1, next = -1;
		char *q = strstr(p, " prev_pid="), *r = strstr(p, " next_pid=");
		if (q && r) {
			prev = atoi(q + 10);
			next = atoi(r + 10);
		}
		if (prev == getpid() || next == getpid())
			mine++;
		else
			others++;
	}
	CHECK(mine > 0);
	CHECK_EQ(others, 0);
	CHECK_EQ(write_flags(T "/set_event_pid", "", O_TRUNC), 0);
	CHECK(read_file(T "/set_event_pid") == 0);
}

/* An instance has its own event files and records only into its own
 * buffer. */
static void test_instance_events(void)
{
	const char *I = T "/instances/evtest";

	CHECK_EQ(mkdir(I, 0755), 0);
	clear_trace(T);
	CHECK_EQ(write_file(T "/instances/evtest/events/sched/sched_process_fork/enable", "1"), 0);
	pid_t child = fork();
	if (child == 0)
		_exit(0);
	waitpid(child, NULL, 0);
	CHECK(read_file(T "/instances/evtest/trace") > 0);
	CHECK(strstr(buf, "sched_process_fork: comm=trace_events") != NULL);
	CHECK(read_file(T "/trace") > 0);
	CHECK(strstr(buf, "sched_process_fork:") == NULL);
	CHECK(read_file(T "/instances/evtest/set_event") > 0);
	CHECK(strcmp(buf, "sched:sched_process_fork\n") == 0);
	CHECK(read_file(T "/set_event") == 0);
	CHECK_EQ(rmdir(I), 0);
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
	test_format_exact();
	test_every_format_parses();
	test_sched_switch();
	test_filter();
	test_trigger();
	test_set_event();
	test_event_pid();
	test_instance_events();
	if (own_tracefs)
		CHECK_EQ(umount(T), 0);
	if (own_sysfs)
		CHECK_EQ(umount("/sys"), 0);
	return utest_result();
}
