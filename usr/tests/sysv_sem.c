/* System V semaphore sets: creation rules, values and their range, the
 * all-or-nothing operation with IPC_NOWAIT, repeated semaphores within one
 * call, time-outs, sleepers woken by changes and by removal, the waiter
 * counts, undo at exit (clamped, and cleared by SETVAL), and the status
 * and info commands. */
#define _GNU_SOURCE
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>

#include "utest.h"

union semun {
	int val;
	struct semid_ds *buf;
	unsigned short *array;
	struct seminfo *__buf;
};

static double now(void)
{
	struct timespec ts;

	clock_gettime(CLOCK_MONOTONIC, &ts);
	return ts.tv_sec + ts.tv_nsec / 1e9;
}

static int op(int id, unsigned short num, short delta, short flg)
{
	struct sembuf b = {num, delta, flg};

	return semop(id, &b, 1);
}

static int getval(int id, int num) { return semctl(id, num, GETVAL); }

static void setval(int id, int num, int v)
{
	union semun u = {.val = v};

	CHECK_EQ(semctl(id, num, SETVAL, u), 0);
}

/* Until n tasks wait on the semaphore (or a few seconds pass). */
static void wait_for_waiters(int id, int num, int cmd, int n)
{
	struct timespec d = {0, 10 * 1000 * 1000};

	for (int i = 0; i < 1000 && semctl(id, num, cmd) != n; i++)
		nanosleep(&d, NULL);
	CHECK_EQ(semctl(id, num, cmd), n);
}

static void creation(void)
{
	int a = semget(IPC_PRIVATE, 2, 0600), b = semget(IPC_PRIVATE, 2, 0600);
	key_t key = 0x5e3a0001;
	int k;

	CHECK(a >= 0 && b >= 0 && a != b);
	k = semget(key, 3, IPC_CREAT | IPC_EXCL | 0600);
	CHECK(k >= 0);
	CHECK_ERR(semget(key, 3, IPC_CREAT | IPC_EXCL | 0600), EEXIST);
	CHECK_EQ(semget(key, 3, 0600), k);
	CHECK_EQ(semget(key, 0, 0), k);
	CHECK_ERR(semget(key, 4, 0600), EINVAL);
	CHECK_ERR(semget(0x5e3a0002, 3, 0600), ENOENT);
	CHECK_ERR(semget(IPC_PRIVATE, 0, 0600), EINVAL);
	CHECK_ERR(semget(IPC_PRIVATE, -1, 0600), EINVAL);
	CHECK_ERR(semget(IPC_PRIVATE, 32001, 0600), EINVAL);
	CHECK_EQ(semctl(k, 0, IPC_RMID), 0);
	CHECK_ERR(semctl(k, 0, IPC_RMID), EINVAL);
	CHECK_EQ(semctl(a, 0, IPC_RMID), 0);
	CHECK_EQ(semctl(b, 0, IPC_RMID), 0);
}

static void values_and_ops(void)
{
	int id = semget(IPC_PRIVATE, 3, 0600);
	unsigned short all[3] = {1, 2, 3}, got[3];
	union semun u;

	CHECK(id >= 0);
	CHECK_EQ(getval(id, 0), 0);
	union semun big = {.val = 32768};
	CHECK_ERR(semctl(id, 0, SETVAL, big), ERANGE);
	union semun neg = {.val = -1};
	CHECK_ERR(semctl(id, 0, SETVAL, neg), ERANGE);
	CHECK_ERR(semctl(id, 3, GETVAL), EINVAL);
	u.array = all;
	CHECK_EQ(semctl(id, 0, SETALL, u), 0);
	u.array = got;
	CHECK_EQ(semctl(id, 0, GETALL, u), 0);
	CHECK(got[0] == 1 && got[1] == 2 && got[2] == 3);
	CHECK_EQ(semctl(id, 1, GETPID), getpid());
	unsigned short bad[3] = {1, 40000, 3};
	u.array = bad;
	CHECK_ERR(semctl(id, 0, SETALL, u), ERANGE);
	CHECK_EQ(getval(id, 1), 2);

	/* All or nothing: the second element would block. */
	struct sembuf two[2] = {{0, -1, IPC_NOWAIT}, {2, -4, IPC_NOWAIT}};
	CHECK_ERR(semop(id, two, 2), EAGAIN);
	CHECK_EQ(getval(id, 0), 1);
	CHECK_EQ(getval(id, 2), 3);
	/* Above the largest value. */
	setval(id, 0, 32767);
	CHECK_ERR(op(id, 0, 1, 0), ERANGE);
	setval(id, 0, 1);

	/* One semaphore twice in one call: applied in order. */
	struct sembuf same[2] = {{0, -1, 0}, {0, +1, 0}};
	CHECK_EQ(semop(id, same, 2), 0);
	CHECK_EQ(getval(id, 0), 1);
	struct sembuf upthen[2] = {{0, +1, 0}, {0, -2, 0}};
	CHECK_EQ(semop(id, upthen, 2), 0);
	CHECK_EQ(getval(id, 0), 0);
	/* ...and undone as a whole when a later element fails. */
	struct sembuf undo2[2] = {{0, +3, 0}, {0, -5, IPC_NOWAIT}};
	CHECK_ERR(semop(id, undo2, 2), EAGAIN);
	CHECK_EQ(getval(id, 0), 0);

	/* Wait for zero that succeeds at once. */
	CHECK_EQ(op(id, 0, 0, 0), 0);

	/* Bad calls. */
	CHECK_ERR(op(id, 3, 1, 0), EFBIG);
	CHECK_ERR(semop(id, two, 0), EINVAL);
	struct sembuf many[501];
	for (int i = 0; i < 501; i++)
		many[i] = (struct sembuf){0, 0, 0};
	CHECK_ERR(semop(id, many, 501), E2BIG);
	CHECK_ERR(op(-1, 0, 1, 0), EINVAL);
	CHECK_EQ(semop(id, many, 500), 0);

	/* Time-outs: a zero one after one attempt, a short one on time. */
	struct timespec zero = {0, 0}, t = {0, 200 * 1000 * 1000}, bad_ts = {0, 1000000000};
	struct sembuf dec = {1, -5, 0};
	CHECK_ERR(semtimedop(id, &dec, 1, &zero), EAGAIN);
	double t0 = now();
	CHECK_ERR(semtimedop(id, &dec, 1, &t), EAGAIN);
	CHECK(now() - t0 >= 0.2);
	CHECK_ERR(semtimedop(id, &dec, 1, &bad_ts), EINVAL);
	CHECK_EQ(semctl(id, 0, IPC_RMID), 0);
}

/* A sleeper woken by an increase, and one by the removal. */
static void sleepers(void)
{
	int id = semget(IPC_PRIVATE, 2, 0600);
	int status;
	pid_t pid;

	CHECK(id >= 0);
	pid = fork();
	if (pid == 0)
		_exit(op(id, 0, -2, 0) == 0 && op(id, 1, 0, 0) == 0 ? 0 : 1);
	wait_for_waiters(id, 0, GETNCNT, 1);
	CHECK_EQ(semctl(id, 0, GETZCNT), 0);
	setval(id, 1, 1);
	CHECK_EQ(op(id, 0, 2, 0), 0);
	/* Now waiting for semaphore 1 to be zero. */
	wait_for_waiters(id, 1, GETZCNT, 1);
	CHECK_EQ(op(id, 1, -1, 0), 0);
	CHECK_EQ(waitpid(pid, &status, 0), pid);
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
	CHECK_EQ(getval(id, 0), 0);

	/* A complex call counts for the semaphore that blocked it. */
	pid = fork();
	if (pid == 0) {
		struct sembuf b[2] = {{0, 0, 0}, {1, -1, 0}};

		_exit(semop(id, b, 2) == -1 && errno == EIDRM ? 0 : 1);
	}
	wait_for_waiters(id, 1, GETNCNT, 1);
	CHECK_EQ(semctl(id, 0, GETNCNT), 0);
	CHECK_EQ(semctl(id, 0, GETZCNT), 0);
	/* Removal wakes it with EIDRM. */
	CHECK_EQ(semctl(id, 0, IPC_RMID), 0);
	CHECK_EQ(waitpid(pid, &status, 0), pid);
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

static void undo(void)
{
	int id = semget(IPC_PRIVATE, 2, 0600);
	int status, up[2], down[2];
	pid_t pid;
	char c;

	CHECK(id >= 0);
	CHECK_EQ(pipe(up), 0);
	CHECK_EQ(pipe(down), 0);

	/* +5 with undo; someone else takes 3; the exit's -5 clamps at 0. */
	pid = fork();
	if (pid == 0) {
		op(id, 0, 5, SEM_UNDO);
		write(up[1], "x", 1);
		read(down[0], &c, 1);
		_exit(0);
	}
	CHECK_EQ(read(up[0], &c, 1), 1);
	CHECK_EQ(op(id, 0, -3, 0), 0);
	CHECK_EQ(getval(id, 0), 2);
	write(down[1], "y", 1);
	CHECK_EQ(waitpid(pid, &status, 0), pid);
	CHECK_EQ(getval(id, 0), 0);

	/* SETVAL clears every process's adjustment of that semaphore. */
	pid = fork();
	if (pid == 0) {
		op(id, 1, 2, SEM_UNDO);
		op(id, 0, 4, SEM_UNDO);
		write(up[1], "x", 1);
		read(down[0], &c, 1);
		_exit(0);
	}
	CHECK_EQ(read(up[0], &c, 1), 1);
	setval(id, 1, 7);
	write(down[1], "y", 1);
	CHECK_EQ(waitpid(pid, &status, 0), pid);
	CHECK_EQ(getval(id, 1), 7);
	CHECK_EQ(getval(id, 0), 0);

	/* Undo range: adjustments beyond 32767 are refused. */
	setval(id, 0, 0);
	CHECK_EQ(op(id, 0, 30000, SEM_UNDO), 0);
	CHECK_EQ(op(id, 0, -30000, 0), 0);
	CHECK_ERR(op(id, 0, 3000, SEM_UNDO), ERANGE);

	/* A process whose set was removed before it exits: nothing to do. */
	pid = fork();
	if (pid == 0) {
		op(id, 1, 1, SEM_UNDO);
		write(up[1], "x", 1);
		read(down[0], &c, 1);
		_exit(op(id, 1, 1, SEM_UNDO) == -1 && (errno == EIDRM || errno == EINVAL) ? 0 : 1);
	}
	CHECK_EQ(read(up[0], &c, 1), 1);
	CHECK_EQ(semctl(id, 0, IPC_RMID), 0);
	write(down[1], "y", 1);
	CHECK_EQ(waitpid(pid, &status, 0), pid);
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
	close(up[0]);
	close(up[1]);
	close(down[0]);
	close(down[1]);
}

/* Threads share one undo list: the adjustment is undone when the whole
 * process exits, not when one thread does. */
static int thread_fn(void *arg)
{
	int id = *(int *)arg;

	op(id, 0, 3, SEM_UNDO);
	return 0;
}

static void undo_shared_by_threads(void)
{
	int id = semget(IPC_PRIVATE, 1, 0600), status;
	pid_t pid = fork();

	if (pid == 0) {
		static char stack[64 * 1024];
		int tid = clone(thread_fn, stack + sizeof(stack),
				CLONE_VM | CLONE_FS | CLONE_FILES | CLONE_SIGHAND | CLONE_THREAD | CLONE_SYSVSEM, &id);
		struct timespec d = {0, 10 * 1000 * 1000};

		if (tid < 0)
			_exit(2);
		while (semctl(id, 0, GETVAL) != 3)
			nanosleep(&d, NULL);
		/* The thread is gone; the adjustment stays. */
		nanosleep(&d, NULL);
		_exit(semctl(id, 0, GETVAL) == 3 ? 0 : 1);
	}
	CHECK_EQ(waitpid(pid, &status, 0), pid);
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
	CHECK_EQ(getval(id, 0), 0);
	CHECK_EQ(semctl(id, 0, IPC_RMID), 0);
}

static void status_and_info(void)
{
	int id = semget(0x5e3a0003, 4, IPC_CREAT | 0640);
	struct semid_ds ds;
	struct seminfo si;
	union semun u;
	int idx, maxidx;

	CHECK(id >= 0);
	u.buf = &ds;
	CHECK_EQ(semctl(id, 0, IPC_STAT, u), 0);
	CHECK_EQ(ds.sem_nsems, 4);
	CHECK_EQ(ds.sem_perm.mode & 0777, 0640);
	CHECK_EQ(ds.sem_perm.__key, 0x5e3a0003);
	CHECK(ds.sem_ctime > 0);
	CHECK_EQ(ds.sem_otime, 0);
	CHECK_EQ(op(id, 2, 1, 0), 0);
	CHECK_EQ(semctl(id, 0, IPC_STAT, u), 0);
	CHECK(ds.sem_otime > 0);

	/* IPC_SET: the mode's permission bits. */
	ds.sem_perm.mode = 0600;
	CHECK_EQ(semctl(id, 0, IPC_SET, u), 0);
	CHECK_EQ(semctl(id, 0, IPC_STAT, u), 0);
	CHECK_EQ(ds.sem_perm.mode & 0777, 0600);

	/* The index form of STAT gives the full identifier. */
	idx = id & 0x7fff;
	CHECK_EQ(semctl(idx, 0, SEM_STAT, u), id);
	CHECK_EQ(semctl(idx, 0, SEM_STAT_ANY, u), id);
	if (idx != id)
		CHECK_ERR(semctl(idx, 0, IPC_STAT, u), EINVAL);

	u.__buf = &si;
	maxidx = semctl(0, 0, SEM_INFO, u);
	CHECK(maxidx >= idx);
	CHECK_EQ(si.semmsl, 32000);
	CHECK_EQ(si.semopm, 500);
	CHECK_EQ(si.semvmx, 32767);
	CHECK(si.semusz >= 1);
	CHECK(si.semaem >= 4);
	CHECK(semctl(0, 0, IPC_INFO, u) >= idx);
	CHECK_EQ(si.semusz, 20);
	CHECK_EQ(si.semaem, 32767);
	CHECK_ERR(semctl(id, 0, 99), EINVAL);
	CHECK_EQ(semctl(id, 0, IPC_RMID), 0);
}

/* A removed index reused later gets a new identifier. */
static void stale_identifier(void)
{
	int a = semget(IPC_PRIVATE, 1, 0600);

	CHECK(a >= 0);
	CHECK_EQ(semctl(a, 0, IPC_RMID), 0);
	CHECK_ERR(semctl(a, 0, GETVAL), EINVAL);
	CHECK_ERR(op(a, 0, 1, 0), EINVAL);
}

int main(void)
{
	creation();
	values_and_ops();
	sleepers();
	undo();
	undo_shared_by_threads();
	status_and_info();
	stale_identifier();
	return utest_result();
}
