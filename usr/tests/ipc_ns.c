/* IPC namespaces: a process in a new one (unshare or clone with
 * CLONE_NEWIPC) sees none of its parent's objects, keys or POSIX queues,
 * its own /proc/sysvipc and its own default limits under /proc/sys; the
 * next-id files pick the next identifier; the "sem" file keeps semmni in
 * range; the parent's namespace is untouched; /proc/PID/ns/ipc names a
 * namespace that setns joins again; and an unprivileged caller may not
 * make one. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <mqueue.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include "utest.h"

#define KEY 0x6e570001

static void read_file(const char *path, char *buf, size_t len)
{
	int fd = open(path, O_RDONLY);
	ssize_t n = fd >= 0 ? read(fd, buf, len - 1) : -1;

	buf[n > 0 ? n : 0] = 0;
	if (fd >= 0)
		close(fd);
}

static int lines(const char *path)
{
	char buf[4096];
	int n = 0;

	read_file(path, buf, sizeof(buf));
	for (char *p = buf; *p; p++)
		n += *p == '\n';
	return n;
}

/* What a process in a new namespace sees. */
static int inside(void)
{
	char buf[256];
	int id;

	CHECK_ERR(semget(KEY, 1, 0), ENOENT);
	CHECK_ERR(msgget(KEY, 0), ENOENT);
	CHECK_ERR(shmget(KEY, 0, 0), ENOENT);
	CHECK_ERR(mq_open("/nsq", O_RDONLY), ENOENT);
	CHECK_EQ(lines("/proc/sysvipc/sem"), 1);
	CHECK_EQ(lines("/proc/sysvipc/msg"), 1);
	CHECK_EQ(lines("/proc/sysvipc/shm"), 1);
	read_file("/proc/sys/kernel/msgmax", buf, sizeof(buf));
	CHECK_EQ(strcmp(buf, "8192\n"), 0);
	read_file("/proc/sys/fs/mqueue/msg_max", buf, sizeof(buf));
	CHECK_EQ(strcmp(buf, "10\n"), 0);

	/* Its own objects, under the same key. */
	id = semget(KEY, 2, IPC_CREAT | 0600);
	CHECK(id >= 0);
	CHECK_EQ(lines("/proc/sysvipc/sem"), 2);

	/* The next identifier on request: sequence 3, index 5. */
	read_file("/proc/sys/kernel/msg_next_id", buf, sizeof(buf));
	CHECK_EQ(strcmp(buf, "-1\n"), 0);
	CHECK_EQ(utest_write_file("/proc/sys/kernel/msg_next_id", "98309\n"), 0);
	CHECK_EQ(msgget(IPC_PRIVATE, 0600), 98309);
	read_file("/proc/sys/kernel/msg_next_id", buf, sizeof(buf));
	CHECK_EQ(strcmp(buf, "-1\n"), 0);
	/* Index taken: the next free one above, same sequence. */
	CHECK_EQ(utest_write_file("/proc/sys/kernel/msg_next_id", "98309\n"), 0);
	CHECK_EQ(msgget(IPC_PRIVATE, 0600), 98310);
	CHECK_EQ(utest_write_file("/proc/sys/kernel/msg_next_id", "-1\n"), EINVAL);

	/* semmni out of range: refused, the first three taken. */
	CHECK_EQ(utest_write_file("/proc/sys/kernel/sem", "250 32000 32 40000\n"), ERANGE);
	read_file("/proc/sys/kernel/sem", buf, sizeof(buf));
	CHECK_EQ(strcmp(buf, "250\t32000\t32\t32000\n"), 0);
	CHECK_EQ(utest_write_file("/proc/sys/kernel/sem", "32000 1024000000 500 32000\n"), 0);

	/* auto_msgmni reads 0 and takes 0 or 1. */
	read_file("/proc/sys/kernel/auto_msgmni", buf, sizeof(buf));
	CHECK_EQ(strcmp(buf, "0\n"), 0);
	CHECK_EQ(utest_write_file("/proc/sys/kernel/auto_msgmni", "1\n"), 0);
	CHECK_EQ(utest_write_file("/proc/sys/kernel/auto_msgmni", "2\n"), EINVAL);
	return utest_result();
}

/* Out to a new namespace and back in through the old one's file. */
static int rejoin(int sem)
{
	struct stat before, after;
	int fd = open("/proc/self/ns/ipc", O_RDONLY);

	CHECK(fd >= 0);
	CHECK_EQ(fstat(fd, &before), 0);
	CHECK_EQ(unshare(CLONE_NEWIPC), 0);
	CHECK_ERR(semget(KEY, 1, 0), ENOENT);
	CHECK_EQ(stat("/proc/self/ns/ipc", &after), 0);
	CHECK(after.st_ino != before.st_ino);
	/* The file is of the IPC kind only. */
	CHECK_ERR(setns(fd, CLONE_NEWUTS), EINVAL);
	CHECK_EQ(setns(fd, CLONE_NEWIPC), 0);
	CHECK_EQ(semget(KEY, 1, 0), sem);
	CHECK_EQ(stat("/proc/self/ns/ipc", &after), 0);
	CHECK_EQ(after.st_ino, before.st_ino);
	close(fd);
	return utest_result();
}

static int clone_child(void *arg)
{
	(void)arg;
	return inside();
}

int main(void)
{
	char buf[256];
	int sem, msg, shm, status;
	mqd_t q;
	pid_t pid;

	utest_need_proc();
	sem = semget(KEY, 1, IPC_CREAT | 0600);
	msg = msgget(KEY, IPC_CREAT | 0600);
	shm = shmget(KEY, 4096, IPC_CREAT | 0600);
	q = mq_open("/nsq", O_CREAT | O_RDWR, 0600, NULL);
	CHECK(sem >= 0 && msg >= 0 && shm >= 0 && q >= 0);
	CHECK_EQ(utest_write_file("/proc/sys/kernel/msgmax", "9999\n"), 0);

	pid = fork();
	if (pid == 0) {
		if (unshare(CLONE_NEWIPC))
			_exit(100);
		_exit(inside());
	}
	CHECK_EQ(waitpid(pid, &status, 0), pid);
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);

	static char stack[64 * 1024];
	pid = clone(clone_child, stack + sizeof(stack), CLONE_NEWIPC | SIGCHLD, NULL);
	CHECK(pid > 0);
	CHECK_EQ(waitpid(pid, &status, 0), pid);
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);

	pid = fork();
	if (pid == 0)
		_exit(rejoin(sem));
	CHECK_EQ(waitpid(pid, &status, 0), pid);
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);

	/* Semaphore undo cannot cross into a new namespace. */
	CHECK_ERR(clone(clone_child, stack + sizeof(stack), CLONE_NEWIPC | CLONE_SYSVSEM | SIGCHLD, NULL), EINVAL);

	/* The parent's namespace is as it was. */
	CHECK_EQ(semget(KEY, 1, 0), sem);
	CHECK_EQ(msgget(KEY, 0), msg);
	CHECK_EQ(shmget(KEY, 0, 0), shm);
	read_file("/proc/sys/kernel/msgmax", buf, sizeof(buf));
	CHECK_EQ(strcmp(buf, "9999\n"), 0);
	read_file("/proc/sys/kernel/msg_next_id", buf, sizeof(buf));
	CHECK_EQ(strcmp(buf, "-1\n"), 0);
	CHECK_EQ(utest_write_file("/proc/sys/kernel/msgmax", "8192\n"), 0);

	/* Not without the administration capability. */
	pid = fork();
	if (pid == 0) {
		if (setuid(1000))
			_exit(100);
		_exit(unshare(CLONE_NEWIPC) == -1 && errno == EPERM ? 0 : 1);
	}
	CHECK_EQ(waitpid(pid, &status, 0), pid);
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);

	semctl(sem, 0, IPC_RMID);
	msgctl(msg, IPC_RMID, NULL);
	shmctl(shm, IPC_RMID, NULL);
	mq_close(q);
	mq_unlink("/nsq");
	return utest_result();
}
