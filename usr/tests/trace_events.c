/* Trace events through the tracing file system: every event listed in
 * "available_events" has a directory whose "format" describes its record
 * (the scheduler's switch and the interrupt entry exactly); enabling
 * "sched/sched_switch" records each switch with both pids and names;
 * "set_event" takes SYSTEM:EVENT selections and lists what is on; the
 * subsystem's "enable" reads 0, 1 or X; a "filter" keeps only the records
 * it matches and reports a bad expression; a "traceoff" trigger stops
 * recording, counted or under a condition; "set_event_pid" keeps only the
 * switches of the listed tasks; an instance has events of its own; and
 * "kprobe_events" makes probe events on kernel functions, entry and
 * return, whose records carry the fetched arguments; and the system-call
 * events show a write's arguments and result; and function commands in
 * set_ftrace_filter switch an event on and off; and an event probe on the
 * fork event records values of the fork record; and the soft-interrupt
 * events name each kind as it is raised, entered and left; and the
 * address-space lock's events show a mapping's write lock taken and
 * released, with the group of the address space. */
#define _GNU_SOURCE
#include <sched.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include "loopback.h"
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

/* The soft-interrupt and tasklet events: their formats, and records of
 * kinds raised, entered and left while a child sleeps, each printed with
 * the name of its number; a datagram over loopback shows NET_RX. */
static void test_softirq_events(void)
{
	static const char *const names[] = {"HI",	"TIMER", "NET_TX", "NET_RX",  "BLOCK",
					    "IRQ_POLL", "TASKLET", "SCHED",  "HRTIMER", "RCU"};
	static const char *const kinds[] = {"softirq_raise", "softirq_entry", "softirq_exit"};
	const char *I = T "/instances/sirqtest";
	char path[256];

	for (unsigned k = 0; k < 3; k++) {
		snprintf(path, sizeof(path), EV "/irq/%s/format", kinds[k]);
		CHECK(read_file(path) > 0);
		CHECK(strstr(buf, "\n\n\tfield:unsigned int vec;\toffset:8;\tsize:4;\tsigned:0;\n\n"
				  "print fmt: \"vec=%u [action=%s]\", REC->vec, __print_symbolic(REC->vec, "
				  "{HI_SOFTIRQ, \"HI\"}, {TIMER_SOFTIRQ, \"TIMER\"}, ") != NULL);
		CHECK(strstr(buf, "{RCU_SOFTIRQ, \"RCU\"})\n") != NULL);
	}
	CHECK(read_file(EV "/irq/tasklet_entry/format") > 0);
	CHECK(strstr(buf, "\tfield:void * tasklet;\toffset:8;\tsize:8;\tsigned:0;\n"
			  "\tfield:void * func;\toffset:16;\tsize:8;\tsigned:0;\n\n"
			  "print fmt: \"tasklet=%ps function=%ps\", REC->tasklet, REC->func\n") != NULL);
	CHECK(read_file(EV "/irq/tasklet_exit/format") > 0);

	CHECK_EQ(mkdir(I, 0755), 0);
	for (unsigned k = 0; k < 3; k++) {
		snprintf(path, sizeof(path), "%s/events/irq/%s/enable", I, kinds[k]);
		CHECK_EQ(write_file(path, "1"), 0);
	}
	/* A datagram to ourselves over loopback raises and runs NET_RX. */
	int was_up = utest_loopback_set(1);
	int rx = socket(AF_INET, SOCK_DGRAM, 0), tx = socket(AF_INET, SOCK_DGRAM, 0);
	struct sockaddr_in sin = {.sin_family = AF_INET, .sin_addr.s_addr = htonl(INADDR_LOOPBACK)};
	socklen_t slen = sizeof(sin);
	CHECK_EQ(bind(rx, (struct sockaddr *)&sin, sizeof(sin)), 0);
	CHECK_EQ(getsockname(rx, (struct sockaddr *)&sin, &slen), 0);
	CHECK_EQ(sendto(tx, "x", 1, 0, (struct sockaddr *)&sin, sizeof(sin)), 1);
	CHECK_EQ(recv(rx, path, sizeof(path), 0), 1);
	close(rx);
	close(tx);
	utest_loopback_set(was_up);
	snprintf(path, sizeof(path), "%s/trace", I);
	CHECK(read_file(path) > 0);
	for (unsigned k = 0; k < 3; k++) {
		char key[64];
		snprintf(key, sizeof(key), " %s: vec=", kinds[k]);
		/* Every kind recorded is printed by its name. */
		for (const char *r = strstr(buf, key); r; r = strstr(r + 1, key)) {
			unsigned vec = (unsigned)atoi(r + strlen(key));
			char want[64];
			CHECK(vec < 10);
			snprintf(want, sizeof(want), "%s%u [action=%s]\n", key, vec, vec < 10 ? names[vec] : "?");
			CHECK(strncmp(r, want, strlen(want)) == 0);
		}
		const char *rec = strstr(buf, key);
		CHECK(rec != NULL);
		if (!rec) {
			printf("%s\n", buf);
			continue;
		}
		char want[64];
		snprintf(want, sizeof(want), "%s3 [action=%s]\n", key, names[3]);
		CHECK(strstr(rec, want) != NULL);
	}
	snprintf(path, sizeof(path), "%s/events/irq/enable", I);
	CHECK_EQ(write_file(path, "0"), 0);
	CHECK_EQ(rmdir(I), 0);
}

/* The address-space lock's events: formats, and the write lock an mmap
 * takes, recorded as started, acquired and released, with the same group
 * path in each (empty, or rooted at "/"). */
static void test_mmap_lock_events(void)
{
	static const char *const kinds[] = {"mmap_lock_start_locking", "mmap_lock_acquire_returned",
					    "mmap_lock_released"};
	const char *I = T "/instances/mmltest";
	char path[256], group[256] = "";

	CHECK(read_file(EV "/mmap_lock/mmap_lock_acquire_returned/format") > 0);
	CHECK(strstr(buf, "\n\n\tfield:void * mm;\toffset:8;\tsize:8;\tsigned:0;\n"
			  "\tfield:__data_loc char[] memcg_path;\toffset:16;\tsize:4;\tsigned:0;\n"
			  "\tfield:bool write;\toffset:20;\tsize:1;\tsigned:0;\n"
			  "\tfield:bool success;\toffset:21;\tsize:1;\tsigned:0;\n\n"
			  "print fmt: \"mm=%p memcg_path=%s write=%s success=%s\", REC->mm, __get_str(memcg_path), "
			  "REC->write ? \"true\" : \"false\", REC->success ? \"true\" : \"false\"\n") != NULL);
	CHECK(read_file(EV "/mmap_lock/mmap_lock_released/format") > 0);
	CHECK(strstr(buf, "print fmt: \"mm=%p memcg_path=%s write=%s\", REC->mm, __get_str(memcg_path), "
			  "REC->write ? \"true\" : \"false\"\n") != NULL);
	CHECK(read_file(EV "/mmap_lock/mmap_lock_start_locking/format") > 0);

	CHECK_EQ(mkdir(I, 0755), 0);
	snprintf(path, sizeof(path), "%s/events/mmap_lock/enable", I);
	CHECK_EQ(write_file(path, "1"), 0);
	void *p = mmap(NULL, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	CHECK(p != MAP_FAILED);
	CHECK_EQ(write_file(path, "0"), 0);
	munmap(p, 4096);
	snprintf(path, sizeof(path), "%s/trace", I);
	CHECK(read_file(path) > 0);
	for (unsigned k = 0; k < 3; k++) {
		char key[64];
		snprintf(key, sizeof(key), "trace_events-%d ", getpid());
		const char *rec = buf;
		/* This task's first record of the event taken for writing; of
		 * the acquisitions, the first that succeeded: a try-lock of the
		 * task's own (a fault's upgrade) may fail first, while mmap's
		 * killable lock fails only with the call itself. */
		for (;;) {
			rec = strstr(rec, key);
			if (!rec)
				break;
			const char *end = strchr(rec, '\n');
			const char *ev = strstr(rec, kinds[k]);
			const char *w = strstr(rec, k == 1 ? " write=true success=true" : " write=true");
			if (ev && w && (!end || (ev < end && w < end)))
				break;
			rec++;
		}
		CHECK(rec != NULL);
		if (!rec) {
			printf("no %s write record in:\n%s\n", kinds[k], buf);
			continue;
		}
		const char *g = strstr(rec, " memcg_path=");
		CHECK(g != NULL);
		if (!g)
			continue;
		g += strlen(" memcg_path=");
		char mine[256];
		size_t n = strcspn(g, " ");
		snprintf(mine, sizeof(mine), "%.*s", (int)n, g);
		CHECK(mine[0] == 0 || mine[0] == '/');
		if (k == 0)
			snprintf(group, sizeof(group), "%s", mine);
		CHECK(strcmp(mine, group) == 0);
		const char *tail = k == 1 ? " write=true success=true\n" : " write=true\n";
		if (strncmp(g + n, tail, strlen(tail))) {
			CHECK(strncmp(g + n, tail, strlen(tail)) == 0);
			printf("%.*s\n", (int)strcspn(rec, "\n"), rec);
		}
	}
	CHECK_EQ(rmdir(I), 0);
}

/* The text after "NAME: " of the first record of the event in the trace. */
static const char *record_of(const char *event)
{
	char key[64];
	snprintf(key, sizeof(key), " %s: (", event);
	const char *p = strstr(buf, key);
	return p ? p + strlen(key) - 1 : NULL;
}

/* A probe on the kernel's open with the directory descriptor and the
 * name (a user string), and a return probe with the result: opening a
 * file records both; the listing, format, profile and error log; the
 * names a probe gets, and the commands refused. */
static void test_kprobe_events(void)
{
	const char *kev = T "/kprobe_events";
	char path[64], want[160];
	const char *rec;
	int fd;

	snprintf(path, sizeof(path), "/tmp/kprobe-%d", getpid());
	clear_trace(T);
	CHECK_EQ(write_flags(kev, "p:myprobe do_sys_openat2 dfd=%di:s32 name=+0(%si):string\n", O_TRUNC), 0);
	CHECK_EQ(write_flags(kev, "r:myret do_sys_openat2 ret=$retval:s32 # the result\n", O_APPEND), 0);
	CHECK(read_file(kev) > 0);
	CHECK(strcmp(buf, "p:kprobes/myprobe do_sys_openat2 dfd=%di:s32 name=+0(%si):string\n"
			  "r:kprobes/myret do_sys_openat2 ret=$retval:s32\n") == 0);
	CHECK(read_file(T "/dynamic_events") > 0);
	CHECK(strstr(buf, "r:kprobes/myret do_sys_openat2 ret=$retval:s32\n") != NULL);
	CHECK(read_file(EV "/kprobes/myprobe/format") > 0);
	CHECK(strstr(buf, "\tfield:unsigned long __probe_ip;\toffset:8;\tsize:8;\tsigned:0;\n") != NULL);
	CHECK(strstr(buf, "\tfield:s32 dfd;\toffset:16;\tsize:4;\tsigned:1;\n") != NULL);
	CHECK(strstr(buf, "\tfield:__data_loc char[] name;\toffset:20;\tsize:4;\tsigned:1;\n") != NULL);
	CHECK(strstr(buf, "print fmt: \"(%lx) dfd=%d name=\\\"%s\\\"\", REC->__probe_ip, REC->dfd, __get_str(name)\n") !=
	      NULL);
	CHECK(read_file(EV "/kprobes/myret/format") > 0);
	CHECK(strstr(buf, "\tfield:unsigned long __probe_ret_ip;\toffset:16;\tsize:8;\tsigned:0;\n") != NULL);
	CHECK(strstr(buf, "\tfield:s32 ret;\toffset:24;\tsize:4;\tsigned:1;\n") != NULL);

	CHECK_EQ(write_file(EV "/kprobes/enable", "1"), 0);
	fd = open(path, O_CREAT | O_RDWR, 0600);
	CHECK(fd >= 0);
	CHECK_EQ(write_file(EV "/kprobes/enable", "0"), 0);
	CHECK(read_file(T "/trace") > 0);
	rec = strstr(buf, path);
	CHECK(rec != NULL);
	if (rec) {
		/* The open of the test file, not an earlier one. */
		while (rec > buf && rec[-1] != '\n')
			rec--;
		memmove(buf, rec, strlen(rec) + 1);
	}
	rec = record_of("myprobe");
	CHECK(rec && strncmp(rec, "(do_sys_openat2+0x0/0x", 22) == 0);
	snprintf(want, sizeof(want), ") dfd=-100 name=\"%s\"\n", path);
	CHECK(rec && strstr(rec, want) != NULL);
	rec = record_of("myret");
	CHECK(rec != NULL);
	snprintf(want, sizeof(want), " <- do_sys_openat2) ret=%d\n", fd);
	CHECK(rec && strstr(rec, want) != NULL && strchr(rec, '\n') == strstr(rec, want) + strlen(want) - 1);
	close(fd);
	unlink(path);

	unsigned long hits = 0, misses = 1;
	CHECK(read_file(T "/kprobe_profile") > 0);
	snprintf(want, sizeof(want), "  %-44s ", "myprobe");
	CHECK(strncmp(buf, want, strlen(want)) == 0);
	CHECK_EQ(sscanf(buf + strlen(want), "%lu %lu", &hits, &misses), 2);
	CHECK(hits >= 1);
	CHECK_EQ(misses, 0);

	/* An enabled event is busy: neither removed nor truncated away. */
	CHECK_EQ(write_file(EV "/kprobes/myprobe/enable", "1"), 0);
	CHECK_EQ(write_flags(kev, "-:myprobe\n", O_APPEND), EBUSY);
	CHECK_EQ(write_flags(T "/dynamic_events", "", O_TRUNC), EBUSY);
	CHECK_EQ(write_file(EV "/kprobes/myprobe/enable", "0"), 0);
	CHECK_EQ(write_flags(kev, "-:kprobes/myprobe\n", O_APPEND), 0);
	CHECK_EQ(write_flags(kev, "-:myprobe\n", O_APPEND), ENOENT);
	CHECK(stat(EV "/kprobes/myprobe", &(struct stat){0}) != 0);

	/* Names made for probes without one, and the count of instances. */
	CHECK_EQ(write_flags(kev, "p do_sys_openat2\nr100:kprobes/mr do_sys_openat2\np:g1/pr do_sys_openat2%return\n",
			     O_APPEND), 0);
	CHECK(stat(EV "/kprobes/p_do_sys_openat2_0", &(struct stat){0}) == 0);
	CHECK(read_file(kev) > 0);
	CHECK(strstr(buf, "p:kprobes/p_do_sys_openat2_0 do_sys_openat2\n") != NULL);
	CHECK(strstr(buf, "r100:kprobes/mr do_sys_openat2\n") != NULL);
	CHECK(strstr(buf, "r:g1/pr do_sys_openat2\n") != NULL);

	/* Refused commands, the first reason in the error log. */
	CHECK_EQ(write_flags(T "/error_log", "", O_TRUNC), 0);
	CHECK_EQ(write_flags(kev, "p:bad do_sys_openat2 x=%zz\n", O_APPEND), EINVAL);
	CHECK(read_file(T "/error_log") > 0);
	CHECK(strstr(buf, "] trace_kprobe: error: Invalid register name\n  Command: p:bad do_sys_openat2 x=%zz\n"
			  "                                  ^\n") != NULL);
	static const struct {
		const char *cmd;
		int err;
		const char *msg;
	} refused[] = {
		{"p5:x do_sys_openat2", EINVAL, "Maxactive is only for function exit"},
		{"r5000:x do_sys_openat2", EINVAL, "Maxactive is too big"},
		{"p:x do_sys_openat2%exit", EINVAL, "Invalid probed address suffix"},
		{"r:x do_sys_openat2+4", EINVAL, "Retprobe address must be an function entry"},
		{"p:x no_such_function_here", EINVAL, "Invalid probed address or symbol"},
		{"r:x 0x1000 v=$retval", EINVAL, "$retval is not available on probe"},
		{"p:sched/sched_switch do_sys_openat2", EEXIST, "Given group/event name is already used by another event"},
		{"p:kprobes/mr do_sys_openat2", EEXIST, "Probe type is different from existing probe"},
		{"p:x trace_probe_log_clear", EINVAL, "Failed to register probe event"},
		{"q:x do_sys_openat2", EINVAL, NULL},
		{"p:x /bin/sh:0x10", EINVAL, NULL},
	};
	for (unsigned i = 0; i < sizeof(refused) / sizeof(refused[0]); i++) {
		char line[96];
		CHECK_EQ(write_flags(T "/error_log", "", O_TRUNC), 0);
		snprintf(line, sizeof(line), "%s\n", refused[i].cmd);
		CHECK_EQ(write_flags(kev, line, O_APPEND), refused[i].err);
		read_file(T "/error_log");
		if (refused[i].msg && !strstr(buf, refused[i].msg))
			fprintf(stderr, "%s: no '%s' in: %s\n", refused[i].cmd, refused[i].msg, buf);
		CHECK(!refused[i].msg || strstr(buf, refused[i].msg) != NULL);
	}

	/* Removal by group, then all of the kind by truncation. */
	CHECK_EQ(write_flags(T "/dynamic_events", "-:g1/\n", O_APPEND), 0);
	CHECK(stat(EV "/g1", &(struct stat){0}) != 0);
	CHECK_EQ(write_flags(kev, "", O_TRUNC), 0);
	CHECK(read_file(kev) == 0);
	CHECK(stat(EV "/kprobes", &(struct stat){0}) != 0);
}

/* System-call events: the format of a call's enter and exit events, and
 * a write's descriptor and count at entry and its result at exit, an
 * error as a 64-bit value. */
static void test_syscall_events(void)
{
	char filter[64], want[128];
	int fd = open("/dev/null", O_WRONLY);

	CHECK(fd >= 0);
	CHECK(read_file(EV "/syscalls/sys_enter_write/format") > 0);
	CHECK(strstr(buf, "\tfield:int __syscall_nr;\toffset:8;\tsize:4;\tsigned:1;\n") != NULL);
	CHECK(strstr(buf, "\tfield:unsigned int fd;\toffset:16;\tsize:8;\tsigned:0;\n") != NULL);
	CHECK(strstr(buf, "\tfield:const char * buf;\toffset:24;\tsize:8;\tsigned:0;\n") != NULL);
	CHECK(strstr(buf, "\tfield:size_t count;\toffset:32;\tsize:8;\tsigned:0;\n") != NULL);
	CHECK(strstr(buf, "print fmt: \"fd: 0x%08lx, buf: 0x%08lx, count: 0x%08lx\", ((unsigned long)(REC->fd)), "
			  "((unsigned long)(REC->buf)), ((unsigned long)(REC->count))\n") != NULL);
	CHECK(read_file(EV "/syscalls/sys_exit_write/format") > 0);
	CHECK(strstr(buf, "\tfield:long ret;\toffset:16;\tsize:8;\tsigned:1;\n") != NULL);
	CHECK(strstr(buf, "print fmt: \"0x%lx\", REC->ret\n") != NULL);
	CHECK(read_file(EV "/syscalls/sys_enter_getpid/format") > 0);
	CHECK(strstr(buf, "print fmt: \"\"\n") != NULL);
	/* Calls served by the empty handler have no events. */
	CHECK(stat(EV "/syscalls/sys_enter_ni_syscall", &(struct stat){0}) != 0);

	clear_trace(T);
	snprintf(filter, sizeof(filter), "common_pid == %d", getpid());
	CHECK_EQ(write_file(EV "/syscalls/sys_enter_write/filter", filter), 0);
	CHECK_EQ(write_file(EV "/syscalls/sys_exit_write/filter", filter), 0);
	CHECK_EQ(write_file(EV "/syscalls/sys_enter_write/enable", "1"), 0);
	CHECK_EQ(write_file(EV "/syscalls/sys_exit_write/enable", "1"), 0);
	CHECK_EQ(write(fd, "0123456789abc", 13), 13);
	CHECK_EQ(write(1000, "x", 1), -1);
	CHECK_EQ(write_file(EV "/syscalls/enable", "0"), 0);
	CHECK(read_file(T "/trace") > 0);
	snprintf(want, sizeof(want), " sys_write(fd: %x, buf: ", fd);
	const char *rec = strstr(buf, want);
	CHECK(rec != NULL);
	CHECK(rec && strstr(rec, ", count: d)\n") != NULL);
	CHECK(rec && strstr(rec, " sys_write -> 0xd\n") != NULL);
	CHECK(strstr(buf, " sys_write(fd: 3e8, buf: ") != NULL);
	CHECK(strstr(buf, " sys_write -> 0xfffffffffffffff7\n") != NULL);
	CHECK_EQ(write_file(EV "/syscalls/sys_enter_write/filter", "0"), 0);
	CHECK_EQ(write_file(EV "/syscalls/sys_exit_write/filter", "0"), 0);
	close(fd);
}

/* The function commands: a hit of the function switches the event on
 * (or off), the event held in soft mode while the command exists. */
static void test_event_function_commands(void)
{
	const char *filt = T "/set_ftrace_filter", *en = EV "/sched/sched_waking/enable";

	CHECK_EQ(write_flags(filt, "__x64_sys_getpid:enable_event:sched:sched_waking\n", O_TRUNC), 0);
	CHECK(read_file(filt) > 0);
	CHECK(strstr(buf, "\n__x64_sys_getpid:enable_event:sched:sched_waking:unlimited\n") != NULL);
	CHECK(read_file(en) > 0);
	CHECK(strcmp(buf, "0*\n") == 0);
	syscall(SYS_getpid);
	CHECK(read_file(en) > 0);
	CHECK(strcmp(buf, "1*\n") == 0);
	/* A counted disable acts once. */
	CHECK_EQ(write_flags(filt, "__x64_sys_getppid:disable_event:sched:sched_waking:1\n", O_APPEND), 0);
	syscall(SYS_getppid);
	CHECK(read_file(en) > 0);
	CHECK(strcmp(buf, "0*\n") == 0);
	syscall(SYS_getpid);
	syscall(SYS_getppid);
	CHECK(read_file(en) > 0);
	CHECK(strcmp(buf, "1*\n") == 0);
	CHECK(read_file(filt) > 0);
	CHECK(strstr(buf, "__x64_sys_getppid:disable_event:sched:sched_waking:count=0\n") != NULL);
	CHECK_EQ(write_flags(filt, "x:enable_event:nosuch:event\n", O_APPEND), EINVAL);
	/* A glob that matches no function leaves the event as it was. */
	CHECK_EQ(write_flags(filt, "no_such_function_zz:enable_event:sched:sched_waking\n", O_APPEND), EINVAL);
	CHECK_EQ(write_flags(filt, "!__x64_sys_getpid:enable_event:sched:sched_waking\n", O_APPEND), 0);
	CHECK_EQ(write_flags(filt, "!__x64_sys_getppid:disable_event:sched:sched_waking:1\n", O_APPEND), 0);
	/* Soft mode ends with the event as the last hit left it: on. */
	CHECK(read_file(en) > 0);
	CHECK(strcmp(buf, "1\n") == 0);
	CHECK_EQ(write_file(en, "0"), 0);
	CHECK_EQ(write_flags(filt, "", O_TRUNC), 0);
}

/* Event probes: a probe attached to the fork event records the parent's
 * and the child's pids and the child's name from the fork record, while
 * the fork event itself, enabled only through the probe, keeps nothing;
 * the attached event's trigger file does not show the hidden trigger. */
static void test_event_probes(void)
{
	const char *dev = T "/dynamic_events";
	char want[96];
	int status;

	clear_trace(T);
	CHECK_EQ(write_flags(dev,
			     "e:myfork sched.sched_process_fork parent=$parent_pid:s32 child=$child_pid:s32 "
			     "name=$child_comm:string\n",
			     O_APPEND),
		 0);
	CHECK(read_file(dev) > 0);
	CHECK(strstr(buf, "e:eprobes/myfork sched.sched_process_fork parent=$parent_pid:s32 child=$child_pid:s32 "
			  "name=$child_comm:string\n") != NULL);
	CHECK(read_file(EV "/eprobes/myfork/format") > 0);
	CHECK(strstr(buf, "\tfield:s32 parent;\toffset:8;\tsize:4;\tsigned:1;\n") != NULL);
	CHECK(strstr(buf, "print fmt: \" parent=%d child=%d name=\\\"%s\\\"\", REC->parent, REC->child, __get_str(name)\n") !=
	      NULL);
	CHECK_EQ(write_file(EV "/eprobes/myfork/enable", "1"), 0);
	CHECK(read_file(EV "/sched/sched_process_fork/enable") > 0);
	CHECK(strcmp(buf, "0*\n") == 0);
	CHECK(read_file(EV "/sched/sched_process_fork/trigger") > 0);
	CHECK(strncmp(buf, "# Available triggers:", 21) == 0);
	pid_t child = fork();
	if (child == 0)
		_exit(0);
	CHECK(waitpid(child, &status, 0) == child);
	CHECK_EQ(write_flags(dev, "-:eprobes/myfork\n", O_APPEND), EBUSY);
	CHECK_EQ(write_file(EV "/eprobes/myfork/enable", "0"), 0);
	CHECK(read_file(EV "/sched/sched_process_fork/enable") > 0);
	CHECK(strcmp(buf, "0\n") == 0);
	CHECK(read_file(T "/trace") > 0);
	snprintf(want, sizeof(want), " myfork: (sched.sched_process_fork) parent=%d child=%d name=\"trace_events\"\n",
		 getpid(), child);
	CHECK(strstr(buf, want) != NULL);
	CHECK(strstr(buf, " sched_process_fork: ") == NULL);

	/* With the fork event enabled too, both records are kept. */
	clear_trace(T);
	CHECK_EQ(write_file(EV "/sched/sched_process_fork/enable", "1"), 0);
	CHECK_EQ(write_file(EV "/eprobes/myfork/enable", "1"), 0);
	child = fork();
	if (child == 0)
		_exit(0);
	CHECK(waitpid(child, &status, 0) == child);
	CHECK_EQ(write_file(EV "/eprobes/myfork/enable", "0"), 0);
	CHECK_EQ(write_file(EV "/sched/sched_process_fork/enable", "0"), 0);
	CHECK(read_file(T "/trace") > 0);
	snprintf(want, sizeof(want), " myfork: (sched.sched_process_fork) parent=%d child=%d ", getpid(), child);
	CHECK(strstr(buf, want) != NULL);
	snprintf(want, sizeof(want), " child_pid=%d", child);
	CHECK(strstr(buf, want) != NULL);

	static const struct {
		const char *cmd;
		int err;
		const char *msg;
	} refused[] = {
		{"e:x sched_process_fork", EINVAL, "This requires both group and event name to attach"},
		{"e:x sched.no_such_event", ENODEV, "Attached event does not exist"},
		{"e:x sched.sched_process_fork v=$nosuch", EINVAL, "Invalid $-variable specified"},
		{"e:x sched.sched_process_fork v=%di", EINVAL, "Invalid $-variable specified"},
		{"e:x sched.sched_process_fork v=$child_pid if", EINVAL, "No filter rule after 'if'"},
		{"e:x sched.sched_process_fork v=$child_pid if nosuch == 1", EINVAL, NULL},
		{"e:sched/sched_switch sched.sched_process_fork", EEXIST,
		 "Given group/event name is already used by another event"},
	};
	for (unsigned i = 0; i < sizeof(refused) / sizeof(refused[0]); i++) {
		char line[96];
		CHECK_EQ(write_flags(T "/error_log", "", O_TRUNC), 0);
		snprintf(line, sizeof(line), "%s\n", refused[i].cmd);
		CHECK_EQ(write_flags(dev, line, O_APPEND), refused[i].err);
		read_file(T "/error_log");
		if (refused[i].msg && !strstr(buf, refused[i].msg))
			fprintf(stderr, "%s: no '%s' in: %s\n", refused[i].cmd, refused[i].msg, buf);
		CHECK(!refused[i].msg || strstr(buf, refused[i].msg) != NULL);
	}
	/* A probe may not attach to a kernel-probe event. */
	CHECK_EQ(write_flags(T "/kprobe_events", "p:kp do_sys_openat2\n", O_APPEND), 0);
	CHECK_EQ(write_flags(dev, "e:x kprobes.kp\n", O_APPEND), ENODEV);
	CHECK_EQ(write_flags(dev, "", O_TRUNC), 0);
	CHECK(read_file(dev) == 0);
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
	test_kprobe_events();
	test_syscall_events();
	test_event_function_commands();
	test_event_probes();
	test_softirq_events();
	test_mmap_lock_events();
	if (own_tracefs)
		CHECK_EQ(umount(T), 0);
	if (own_sysfs)
		CHECK_EQ(umount("/sys"), 0);
	return utest_result();
}
