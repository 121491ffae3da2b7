/* IPC permissions as a user without rights: the mode's classes for get,
 * operate, attach and receive (EACCES), the owner rules for IPC_SET and
 * IPC_RMID (EPERM, and allowed once made owner), the capacity and the
 * queue limits only a privileged caller may raise, and the same for
 * POSIX queues. Root makes the objects; a child drops to uid/gid 1000
 * (or 2000 as another user of group 1000) and tries. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <grp.h>
#include <mqueue.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/wait.h>

#include "utest.h"

union semun {
	int val;
	struct semid_ds *buf;
};

static int sem_ro, sem_rw, sem_grp, msg_id, shm_id;

/* Runs fn as uid (gid 1000, no supplementary groups); fn returns the
 * number of failed checks. */
static void as_user(uid_t uid, int (*fn)(void))
{
	int status;
	pid_t pid = fork();

	if (pid == 0) {
		if (setgroups(0, NULL) || setgid(1000) || setuid(uid))
			_exit(100);
		_exit(fn());
	}
	CHECK_EQ(waitpid(pid, &status, 0), pid);
	CHECK(WIFEXITED(status));
	if (WIFEXITED(status) && WEXITSTATUS(status)) {
		fprintf(stderr, "as uid %d: %d failed checks\n", uid, WEXITSTATUS(status));
		utest_failures++;
	}
}

static int other_user(void)
{
	struct sembuf dec = {0, -1, IPC_NOWAIT}, wait0 = {0, 0, IPC_NOWAIT};
	struct { long t; char c[8]; } m = {1, "x"};
	union semun u = {.val = 3};
	struct semid_ds ds;
	struct msqid_ds mds;
	mqd_t q;

	/* Read-only for others: read works, change does not. */
	CHECK_EQ(semget(0x7e110001, 1, 0444), sem_ro);
	CHECK_ERR(semget(0x7e110001, 1, 0666), EACCES);
	CHECK_ERR(semop(sem_ro, &dec, 1), EACCES);
	CHECK_EQ(semop(sem_ro, &wait0, 1), 0);
	CHECK(semctl(sem_ro, 0, GETVAL) >= 0);
	CHECK_ERR(semctl(sem_ro, 0, SETVAL, u), EACCES);
	u.buf = &ds;
	CHECK_EQ(semctl(sem_ro, 0, IPC_STAT, u), 0);
	/* Not the owner or creator. */
	CHECK_ERR(semctl(sem_ro, 0, IPC_RMID), EPERM);
	CHECK_ERR(semctl(sem_ro, 0, IPC_SET, u), EPERM);

	/* Mode 0600: nothing at all for others (a get asking for no
	 * access still finds it). */
	CHECK_ERR(semget(0x7e110002, 1, 0400), EACCES);
	CHECK_EQ(semget(0x7e110002, 1, 0), sem_rw);
	u.buf = &ds;
	CHECK_ERR(semctl(sem_rw, 0, IPC_STAT, u), EACCES);
	CHECK_ERR(semctl(sem_rw, 0, GETVAL), EACCES);
	/* STAT_ANY skips the permission test. */
	CHECK(semctl(sem_rw & 0x7fff, 0, SEM_STAT_ANY, u) == sem_rw);

	/* Group 1000 has rights on this one. */
	struct sembuf inc = {0, 1, 0};
	CHECK_EQ(semop(sem_grp, &inc, 1), 0);

	/* Message queue 0620: the group may send, others may not receive. */
	CHECK_EQ(msgsnd(msg_id, &m, 1, IPC_NOWAIT), 0);
	CHECK_ERR(msgrcv(msg_id, &m, 8, 0, IPC_NOWAIT), EACCES);
	CHECK_ERR(msgctl(msg_id, IPC_STAT, &mds), EACCES);
	CHECK_ERR(msgctl(msg_id, IPC_RMID, NULL), EPERM);

	/* Shared memory 0640 of group 1000: attach read-only works,
	 * read-write does not. */
	CHECK((long)shmat(shm_id, NULL, SHM_RDONLY) != -1);
	CHECK_ERR((long)shmat(shm_id, NULL, 0), EACCES);
	CHECK_ERR(shmctl(shm_id, IPC_RMID, NULL), EPERM);
	CHECK_ERR(shmctl(shm_id, SHM_LOCK, NULL), EPERM);

	/* POSIX queues: the file's mode, and the limits without the
	 * resource capability. */
	CHECK_ERR(mq_open("/perm", O_RDONLY), EACCES);
	struct mq_attr a = {0};
	a.mq_maxmsg = 11;
	a.mq_msgsize = 8;
	CHECK_ERR(mq_open("/big", O_CREAT | O_RDWR, 0600, &a), EINVAL);
	a.mq_maxmsg = 10;
	q = mq_open("/mine", O_CREAT | O_RDWR, 0600, &a);
	CHECK(q >= 0);
	mq_close(q);
	CHECK_EQ(mq_unlink("/mine"), 0);
	/* The sysctl files are root's. */
	CHECK_ERR(open("/proc/sys/kernel/msgmax", O_WRONLY), EACCES);
	CHECK_ERR(open("/proc/sys/fs/mqueue/msg_max", O_WRONLY), EACCES);
	return utest_result();
}

/* Made the owner by IPC_SET: may change and remove, but not raise a
 * queue's capacity past the default. */
static int new_owner(void)
{
	struct msqid_ds mds;

	CHECK_EQ(msgctl(msg_id, IPC_STAT, &mds), 0);
	mds.msg_qbytes = 16385;
	CHECK_ERR(msgctl(msg_id, IPC_SET, &mds), EPERM);
	mds.msg_qbytes = 100;
	CHECK_EQ(msgctl(msg_id, IPC_SET, &mds), 0);
	CHECK_EQ(msgctl(msg_id, IPC_RMID, NULL), 0);
	CHECK_EQ(semctl(sem_ro, 0, IPC_RMID), 0);
	return utest_result();
}

int main(void)
{
	utest_need_proc();
	sem_ro = semget(0x7e110001, 1, IPC_CREAT | 0644);
	sem_rw = semget(0x7e110002, 1, IPC_CREAT | 0600);
	sem_grp = semget(IPC_PRIVATE, 1, 0660);
	msg_id = msgget(IPC_PRIVATE, 0620);
	shm_id = shmget(IPC_PRIVATE, 4096, 0640);
	CHECK(sem_ro >= 0 && sem_rw >= 0 && sem_grp >= 0 && msg_id >= 0 && shm_id >= 0);
	/* The group set belongs to group 1000. */
	struct semid_ds ds;
	union semun u = {.buf = &ds};
	CHECK_EQ(semctl(sem_grp, 0, IPC_STAT, u), 0);
	ds.sem_perm.gid = 1000;
	CHECK_EQ(semctl(sem_grp, 0, IPC_SET, u), 0);
	struct msqid_ds mds;
	CHECK_EQ(msgctl(msg_id, IPC_STAT, &mds), 0);
	mds.msg_perm.gid = 1000;
	CHECK_EQ(msgctl(msg_id, IPC_SET, &mds), 0);
	struct shmid_ds sds;
	CHECK_EQ(shmctl(shm_id, IPC_STAT, &sds), 0);
	sds.shm_perm.gid = 1000;
	CHECK_EQ(shmctl(shm_id, IPC_SET, &sds), 0);
	mqd_t q = mq_open("/perm", O_CREAT | O_RDWR, 0600, NULL);
	CHECK(q >= 0);

	as_user(2000, other_user);
	CHECK_EQ(semctl(sem_grp, 0, GETVAL), 1);

	/* Hand the queue and a set to user 1000. */
	CHECK_EQ(msgctl(msg_id, IPC_STAT, &mds), 0);
	mds.msg_perm.uid = 1000;
	CHECK_EQ(msgctl(msg_id, IPC_SET, &mds), 0);
	CHECK_EQ(semctl(sem_ro, 0, IPC_STAT, u), 0);
	ds.sem_perm.uid = 1000;
	CHECK_EQ(semctl(sem_ro, 0, IPC_SET, u), 0);
	as_user(1000, new_owner);
	CHECK_ERR(msgctl(msg_id, IPC_STAT, &mds), EINVAL);

	/* Root: the capacity past the default is allowed. */
	int big = msgget(IPC_PRIVATE, 0600);
	CHECK_EQ(msgctl(big, IPC_STAT, &mds), 0);
	mds.msg_qbytes = 100000;
	CHECK_EQ(msgctl(big, IPC_SET, &mds), 0);
	CHECK_EQ(msgctl(big, IPC_RMID, NULL), 0);

	semctl(sem_rw, 0, IPC_RMID);
	semctl(sem_grp, 0, IPC_RMID);
	shmctl(shm_id, IPC_RMID, NULL);
	mq_close(q);
	mq_unlink("/perm");
	return utest_result();
}
