/* System V message queues: the receive modes (any, a type, any but a type,
 * the lowest type up to a bound, a copy by position), too-long messages
 * with and without truncation, a capacity that also bounds the number of
 * messages, hand-over to a sleeping receiver (its thread id recorded),
 * blocked senders, removal under sleepers, long messages in segments,
 * and the status and info records. */
#define _GNU_SOURCE
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>

#include "utest.h"

#define MSGRCVF_COPY 040000

struct buf {
	long mtype;
	char mtext[10000];
};

static int send(int id, long type, const char *text, size_t len, int flg)
{
	struct buf b;

	b.mtype = type;
	memcpy(b.mtext, text, len);
	return msgsnd(id, &b, len, flg);
}

/* The type of the message received, or -errno. */
static long recv_type(int id, long typ, int flg, size_t size, char *text)
{
	struct buf b;
	ssize_t n = msgrcv(id, &b, size, typ, flg);

	if (n < 0)
		return -errno;
	if (text) {
		memcpy(text, b.mtext, (size_t)n);
		text[n] = 0;
	}
	return b.mtype;
}

static void wait_qnum(int id, unsigned long want)
{
	struct timespec d = {0, 10 * 1000 * 1000};
	struct msqid_ds ds;

	for (int i = 0; i < 1000; i++) {
		if (msgctl(id, IPC_STAT, &ds) == 0 && ds.msg_qnum == want)
			return;
		nanosleep(&d, NULL);
	}
	CHECK_EQ(ds.msg_qnum, want);
}

/* Until a task sleeps in the kernel: the stat file's state. */
static void wait_sleeping(pid_t pid)
{
	struct timespec d = {0, 10 * 1000 * 1000};
	char path[64], line[256];

	snprintf(path, sizeof(path), "/proc/%d/stat", pid);
	for (int i = 0; i < 1000; i++) {
		FILE *f = fopen(path, "r");
		char *p = NULL;

		if (f) {
			p = fgets(line, sizeof(line), f);
			fclose(f);
		}
		if (p && (p = strrchr(line, ')')) && p[2] == 'S')
			return;
		nanosleep(&d, NULL);
	}
	CHECK(0);
}

static void selection(void)
{
	int id = msgget(IPC_PRIVATE, 0600);
	char text[32];

	CHECK(id >= 0);
	/* Types 7, 3, 2, 3 in that order. */
	CHECK_EQ(send(id, 7, "seven", 5, 0), 0);
	CHECK_EQ(send(id, 3, "three-a", 7, 0), 0);
	CHECK_EQ(send(id, 2, "two", 3, 0), 0);
	CHECK_EQ(send(id, 3, "three-b", 7, 0), 0);

	/* A copy by position leaves the queue alone, every time. */
	CHECK_EQ(recv_type(id, 2, IPC_NOWAIT | MSGRCVF_COPY, 100, text), 2);
	CHECK_EQ(recv_type(id, 2, IPC_NOWAIT | MSGRCVF_COPY, 100, text), 2);
	CHECK_EQ(recv_type(id, 9, IPC_NOWAIT | MSGRCVF_COPY, 100, NULL), -ENOMSG);
	CHECK_EQ(recv_type(id, 2, MSGRCVF_COPY, 100, NULL), -EINVAL);
	CHECK_EQ(recv_type(id, 2, IPC_NOWAIT | MSGRCVF_COPY | MSG_EXCEPT, 100, NULL), -EINVAL);
	wait_qnum(id, 4);

	/* The lowest type up to 5: the 2. */
	CHECK_EQ(recv_type(id, -5, 0, 100, text), 2);
	CHECK_EQ(strcmp(text, "two"), 0);
	/* Type 3: the first 3. */
	CHECK_EQ(recv_type(id, 3, 0, 100, text), 3);
	CHECK_EQ(strcmp(text, "three-a"), 0);
	/* Anything but 7. */
	CHECK_EQ(recv_type(id, 7, MSG_EXCEPT, 100, text), 3);
	CHECK_EQ(strcmp(text, "three-b"), 0);
	CHECK_EQ(recv_type(id, 5, IPC_NOWAIT, 100, NULL), -ENOMSG);
	/* Any: what is left. */
	CHECK_EQ(recv_type(id, 0, 0, 100, text), 7);
	CHECK_EQ(recv_type(id, 0, IPC_NOWAIT, 100, NULL), -ENOMSG);

	/* Too long without MSG_NOERROR: refused and kept; with it cut. */
	CHECK_EQ(send(id, 1, "0123456789abcdefghij", 20, 0), 0);
	CHECK_EQ(recv_type(id, 0, 0, 10, NULL), -E2BIG);
	wait_qnum(id, 1);
	struct buf b;
	CHECK_EQ(msgrcv(id, &b, 10, 0, MSG_NOERROR), 10);
	CHECK_EQ(memcmp(b.mtext, "0123456789", 10), 0);

	/* Sends that are wrong. */
	CHECK_ERR(send(id, 0, "x", 1, 0), EINVAL);
	CHECK_ERR(send(id, -3, "x", 1, 0), EINVAL);
	CHECK_ERR(send(id, 1, "x", 8193, 0), EINVAL);
	CHECK_ERR(msgsnd(id, (void *)8, 1, 0), EFAULT);
	CHECK_ERR(msgsnd(-1, &b, 1, 0), EINVAL);
	/* An empty message is a message. */
	CHECK_EQ(send(id, 4, "", 0, 0), 0);
	CHECK_EQ(recv_type(id, 4, IPC_NOWAIT, 0, NULL), 4);
	CHECK_EQ(msgctl(id, IPC_RMID, NULL), 0);
}

/* 16384 empty messages fill a 16384-byte queue. */
static void capacity(void)
{
	int id = msgget(IPC_PRIVATE, 0600), n = 0;

	CHECK(id >= 0);
	while (n < 20000 && send(id, 1, "", 0, IPC_NOWAIT) == 0)
		n++;
	CHECK_EQ(n, 16384);
	CHECK_EQ(errno, EAGAIN);
	CHECK_EQ(msgctl(id, IPC_RMID, NULL), 0);

	/* Bytes bound it too, and a blocked sender goes on once a receive
	 * makes room. */
	id = msgget(IPC_PRIVATE, 0600);
	static char big[8192];
	CHECK_EQ(send(id, 1, big, 8192, 0), 0);
	CHECK_EQ(send(id, 2, big, 8192, 0), 0);
	CHECK_ERR(send(id, 3, big, 1, IPC_NOWAIT), EAGAIN);
	pid_t pid = fork();
	if (pid == 0)
		_exit(send(id, 3, "late", 4, 0) == 0 ? 0 : 1);
	wait_sleeping(pid);
	CHECK_EQ(recv_type(id, 0, 0, 8192, NULL), 1);
	int status;
	CHECK_EQ(waitpid(pid, &status, 0), pid);
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
	wait_qnum(id, 2);
	CHECK_EQ(msgctl(id, IPC_RMID, NULL), 0);
}

/* A receiver thread that sleeps, and gets its message handed over. */
static int handover_id;
static volatile pid_t receiver_tid;
static volatile long received_type;

static void *receiver(void *arg)
{
	(void)arg;
	receiver_tid = (pid_t)syscall(SYS_gettid);
	received_type = recv_type(handover_id, 6, 0, 100, NULL);
	return NULL;
}

static void handover(void)
{
	struct msqid_ds ds;
	pthread_t t;

	handover_id = msgget(IPC_PRIVATE, 0600);
	CHECK(handover_id >= 0);
	pthread_create(&t, NULL, receiver, NULL);
	while (!receiver_tid)
		sched_yield();
	wait_sleeping(receiver_tid);
	CHECK_EQ(send(handover_id, 6, "six", 3, 0), 0);
	pthread_join(t, NULL);
	CHECK_EQ(received_type, 6);
	CHECK_EQ(msgctl(handover_id, IPC_STAT, &ds), 0);
	/* Handed over: the receiving thread's own id, nothing queued. */
	CHECK_EQ(ds.msg_lrpid, receiver_tid);
	CHECK_EQ(ds.msg_lspid, getpid());
	CHECK_EQ(ds.msg_qnum, 0);
	CHECK(ds.msg_rtime > 0 && ds.msg_stime > 0);
	/* Taken from the queue by that thread: the process id. */
	CHECK_EQ(send(handover_id, 1, "x", 1, 0), 0);
	CHECK_EQ(recv_type(handover_id, 0, 0, 10, NULL), 1);
	CHECK_EQ(msgctl(handover_id, IPC_STAT, &ds), 0);
	CHECK_EQ(ds.msg_lrpid, getpid());

	/* A sleeping receiver with too small a buffer gets E2BIG; the
	 * message then stays queued. */
	pid_t pid = fork();
	if (pid == 0)
		_exit(recv_type(handover_id, 1, 0, 10, NULL) == -E2BIG ? 0 : 1);
	wait_sleeping(pid);
	CHECK_EQ(send(handover_id, 1, "0123456789abcdefghij", 20, 0), 0);
	int status;
	CHECK_EQ(waitpid(pid, &status, 0), pid);
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
	wait_qnum(handover_id, 1);

	/* Removal wakes a sleeping receiver with EIDRM. */
	CHECK_EQ(recv_type(handover_id, 0, 0, 100, NULL), 1);
	pid = fork();
	if (pid == 0)
		_exit(recv_type(handover_id, 0, 0, 100, NULL) == -EIDRM ? 0 : 1);
	wait_sleeping(pid);
	CHECK_EQ(msgctl(handover_id, IPC_RMID, NULL), 0);
	CHECK_EQ(waitpid(pid, &status, 0), pid);
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

static void write_file(const char *path, const char *text)
{
	FILE *f = fopen(path, "w");

	CHECK(f != NULL);
	if (f) {
		fputs(text, f);
		CHECK_EQ(fclose(f), 0);
	}
}

/* A 9000-byte message, beyond one page of text, with the limit raised. */
static void long_message(void)
{
	static struct buf b, r;
	int id = msgget(IPC_PRIVATE, 0600);

	write_file("/proc/sys/kernel/msgmax", "10000\n");
	for (int i = 0; i < 9000; i++)
		b.mtext[i] = (char)(i * 7 + 1);
	b.mtype = 5;
	CHECK_EQ(msgsnd(id, &b, 9000, 0), 0);
	CHECK_EQ(msgrcv(id, &r, sizeof(r.mtext), 0, 0), 9000);
	CHECK_EQ(memcmp(b.mtext, r.mtext, 9000), 0);
	write_file("/proc/sys/kernel/msgmax", "8192\n");
	CHECK_ERR(msgsnd(id, &b, 9000, 0), EINVAL);
	CHECK_EQ(msgctl(id, IPC_RMID, NULL), 0);
}

static void status_and_info(void)
{
	int id = msgget(0x3a5e0001, IPC_CREAT | 0640), idx;
	struct msqid_ds ds;
	struct msginfo mi;

	CHECK(id >= 0);
	CHECK_EQ(msgget(0x3a5e0001, 0), id);
	CHECK_ERR(msgget(0x3a5e0001, IPC_CREAT | IPC_EXCL), EEXIST);
	CHECK_EQ(send(id, 1, "abc", 3, 0), 0);
	CHECK_EQ(msgctl(id, IPC_STAT, &ds), 0);
	CHECK_EQ(ds.msg_qnum, 1);
	CHECK_EQ(ds.msg_cbytes, 3);
	CHECK_EQ(ds.msg_qbytes, 16384);
	CHECK_EQ(ds.msg_perm.mode & 0777, 0640);
	CHECK_EQ(ds.msg_rtime, 0);
	CHECK(ds.msg_ctime > 0);

	/* A smaller capacity needs no privilege. */
	ds.msg_qbytes = 100;
	CHECK_EQ(msgctl(id, IPC_SET, &ds), 0);
	CHECK_EQ(msgctl(id, IPC_STAT, &ds), 0);
	CHECK_EQ(ds.msg_qbytes, 100);

	idx = id & 0x7fff;
	CHECK_EQ(msgctl(idx, MSG_STAT, &ds), id);
	CHECK_EQ(msgctl(idx, MSG_STAT_ANY, &ds), id);
	CHECK(msgctl(0, MSG_INFO, (struct msqid_ds *)&mi) >= idx);
	CHECK(mi.msgpool >= 1);
	CHECK(mi.msgmap >= 1);
	CHECK(mi.msgtql >= 3);
	CHECK_EQ(mi.msgmax, 8192);
	CHECK_EQ(mi.msgmnb, 16384);
	CHECK_EQ(mi.msgssz, 16);
	CHECK_EQ(mi.msgseg, 0xffff);
	CHECK(msgctl(0, IPC_INFO, (struct msqid_ds *)&mi) >= idx);
	CHECK_EQ(mi.msgpool, 512000);
	CHECK_ERR(msgctl(id, 77, &ds), EINVAL);
	CHECK_ERR(msgctl(id, IPC_STAT, (void *)8), EFAULT);
	CHECK_EQ(msgctl(id, IPC_RMID, NULL), 0);
	CHECK_ERR(msgctl(id, IPC_STAT, &ds), EINVAL);
}

int main(void)
{
	utest_need_proc();
	selection();
	capacity();
	handover();
	long_message();
	status_and_info();
	return utest_result();
}
