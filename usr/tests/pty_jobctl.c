/* An interactive busybox shell on a pseudo-terminal, as a terminal
 * emulator would run it: the shell leads its own session with the slave
 * as controlling terminal, and job control (background jobs, jobs, fg,
 * ^Z, bg, kill) works through the master. */
#define _GNU_SOURCE
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>
#include <uapi/korvu/ioctls.h>

#include "utest.h"

int ioctl(int fd, int req, ...);

static char out[65536];
static int out_len, seen_to;

/* Collects the master's output until text appears after what earlier
 * expectations consumed; gives up after a long quiet spell. */
static int expect(int m, const char *text)
{
	for (;;) {
		char *hit = strstr(out + seen_to, text);
		if (hit) {
			seen_to = hit - out + strlen(text);
			return 1;
		}
		struct pollfd p = {.fd = m, .events = POLLIN};
		if (poll(&p, 1, 10000) <= 0 || out_len >= (int)sizeof(out) - 1)
			break;
		int n = read(m, out + out_len, sizeof(out) - 1 - out_len);
		if (n <= 0)
			break;
		out_len += n;
		out[out_len] = 0;
	}
	fprintf(stderr, "expected \"%s\" in: %s\n", text, out);
	return 0;
}

static void say(int m, const char *cmd) { CHECK_EQ(write(m, cmd, strlen(cmd)), (long)strlen(cmd)); }

/* The state letter and parent of process pid (a decimal string), or 0
 * when it has none or, with comm given, runs another program. */
static char proc_state(const char *pid, const char *comm, int *ppid)
{
	char path[300], line[512], state = 0;
	FILE *f;

	snprintf(path, sizeof(path), "/proc/%s/stat", pid);
	f = fopen(path, "r");
	if (!f)
		return 0;
	if (fgets(line, sizeof(line), f) && (!comm || strstr(line, comm))) {
		char *p = strrchr(line, ')');
		if (p && sscanf(p + 1, " %c %d", &state, ppid) != 2)
			state = 0;
	}
	fclose(f);
	return state;
}

/* The shell echoes a job's command line, hands the terminal to the job,
 * sends it SIGCONT and only then waits for it. A ^Z typed before the
 * hand-over reaches the shell, which ignores it; one typed between the
 * hand-over and the SIGCONT stops the job, and the SIGCONT undoes the stop
 * before the shell looks. So this waits until the terminal's foreground
 * group is no longer the shell's and the shell sleeps: nothing between
 * the hand-over and the wait sleeps. */
static int wait_foreground_leaves(int m, pid_t shell)
{
	for (int i = 0; i < 1000; i++) {
		char pid[16];
		pid_t pg = 0;
		int ppid;

		snprintf(pid, sizeof(pid), "%d", (int)shell);
		if (ioctl(m, TIOCGPGRP, &pg) == 0 && pg != shell && proc_state(pid, NULL, &ppid) == 'S')
			return 1;
		usleep(10000);
	}
	fprintf(stderr, "the shell kept the terminal or did not wait for the job\n");
	return 0;
}

/* The state letter of the shell's child running "sleep", or 0 when it
 * has none. */
static char job_state(pid_t shell)
{
	DIR *d = opendir("/proc");
	struct dirent *e;
	char state = 0;

	while (d && (e = readdir(d)) && !state) {
		int ppid;

		if (e->d_name[0] < '0' || e->d_name[0] > '9')
			continue;
		state = proc_state(e->d_name, "(sleep)", &ppid);
		if (state && ppid != shell)
			state = 0;
	}
	if (d)
		closedir(d);
	return state;
}

/* After bg and kill the job changes state on its own processor and the
 * shell's SIGCHLD comes at any time: a write it interrupts fails with
 * EINTR (the shell's handler does not restart calls) and the C library
 * drops that output, the prompt with it. Once the job has moved, an empty
 * line asks for a fresh prompt. A killed job shows as a zombie a moment
 * before its parent is signalled, and the shell looks for ended jobs only
 * after the signal: were the next command to run a child, the shell's
 * wait for that child would reap the job and report it only after the
 * command's output. So after a kill, empty lines ask again until the
 * shell has reported the job. */
static int wait_job_settles(int m, pid_t shell, int gone)
{
	for (int i = 0; i < 1000; i++) {
		char st = job_state(shell);
		if (gone ? (st == 0 || st == 'Z') : (st != 0 && st != 'T')) {
			for (int tries = 0; tries < 100; tries++) {
				CHECK_EQ(write(m, "\n", 1), 1);
				if (!expect(m, "$ "))
					return 0;
				if (!gone || strstr(out, "Terminated"))
					return 1;
				usleep(10000);
			}
			fprintf(stderr, "the shell did not report the killed job\n");
			return 0;
		}
		usleep(10000);
	}
	fprintf(stderr, "the job did not %s\n", gone ? "end" : "run on");
	return 0;
}

int main(void)
{
	static const struct {
		const char *input;
		const char *output; /* expected in the master's output */
	} steps[] = {
		{"sleep 100 &\n", "sleep 100 &"},
		{"echo M$((1+1))\n", "M2"},
		{"jobs\n", "[1]+  Running"},
		{"echo M$((1+2))\n", "M3"},
		{"fg\n", "sleep 100"},
		{"\x1a", "Stopped"},
		{"echo M$((1+3))\n", "M4"},
		{"jobs\n", "Stopped"},
		{"bg\n", "sleep 100"},
		{"jobs\n", "Running"},
		{"echo M$((1+4))\n", "M5"},
		{"kill %1\n", "kill %1"},
		{"echo M$((1+5))\n", "M6"},
		{"jobs; echo M$((1+6))\n", "M7"},
		{"echo M$((1+7)) $(jobs | wc -l)\n", "M8 0"},
	};
	int unlock = 0, status;
	int m = open("/dev/ptmx", O_RDWR | O_NOCTTY);

	CHECK(m >= 0);
	CHECK_EQ(ioctl(m, TIOCSPTLCK, &unlock), 0);
	int s = ioctl(m, TIOCGPTPEER, O_RDWR | O_NOCTTY);
	CHECK(s >= 0);
	if (m < 0 || s < 0)
		return utest_result();

	pid_t sh = fork();
	if (sh == 0) {
		setsid();
		if (ioctl(s, TIOCSCTTY, 0))
			_exit(90);
		dup2(s, 0);
		dup2(s, 1);
		dup2(s, 2);
		close(s);
		close(m);
		char *argv[] = {"sh", "-i", NULL};
		char *envp[] = {"PATH=/bin", "PS1=$ ", "HOME=/", NULL};
		execve("/bin/sh", argv, envp);
		_exit(91);
	}
	close(s);

	CHECK(expect(m, "$ "));
	for (unsigned int i = 0; i < sizeof(steps) / sizeof(steps[0]); i++) {
		say(m, steps[i].input);
		/* Each command line runs to its next prompt, except the one
		 * that hands the terminal to a job. */
		int fg = !strcmp(steps[i].input, "fg\n");
		int bg = !strcmp(steps[i].input, "bg\n"), kill = !strcmp(steps[i].input, "kill %1\n");
		int ok = expect(m, steps[i].output);
		if (ok && fg)
			ok = wait_foreground_leaves(m, sh);
		else if (ok && (bg || kill))
			ok = wait_job_settles(m, sh, kill);
		else if (ok)
			ok = expect(m, "$ ");
		if (!ok) {
			fprintf(stderr, "step %u (%s) failed\n", i, steps[i].input);
			utest_failures++;
			break;
		}
	}
	/* The killed job is reported once as done. */
	CHECK(strstr(out, "Terminated") != NULL);
	if (!strstr(out, "Terminated"))
		fprintf(stderr, "the shell said: %s\n", out);

	say(m, "exit\n");
	CHECK_EQ(waitpid(sh, &status, 0), sh);
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
	close(m);
	return utest_result();
}
