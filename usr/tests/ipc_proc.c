/* The /proc/sysvipc files: each starts with its header line, and the row
 * of an object made here is exactly what its status record says, in the
 * file's column format; a removed object's row is gone. */
#define _GNU_SOURCE
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/sem.h>
#include <sys/shm.h>

#include "utest.h"

union semun {
	int val;
	struct semid_ds *buf;
};

static const char sem_header[] =
	"       key      semid perms      nsems   uid   gid  cuid  cgid      otime      ctime\n";
static const char msg_header[] = "       key      msqid perms      cbytes       qnum lspid lrpid   uid   gid  cuid  cgid      "
				 "stime      rtime      ctime\n";
static const char shm_header[] = "       key      shmid perms                  size  cpid  lpid nattch   uid   gid  cuid  cgid "
				 "     atime      dtime      ctime                   rss                  swap\n";

/* The file's header, and the row whose second column is id ("" if
 * none). */
static void read_rows(const char *path, char *header, size_t hlen, int id, char *row, size_t rlen)
{
	FILE *f = fopen(path, "r");
	char line[512];

	header[0] = row[0] = 0;
	CHECK(f != NULL);
	if (!f)
		return;
	if (fgets(line, sizeof(line), f))
		snprintf(header, hlen, "%s", line);
	while (fgets(line, sizeof(line), f)) {
		int key, rid;

		if (sscanf(line, "%d %d", &key, &rid) == 2 && rid == id)
			snprintf(row, rlen, "%s", line);
	}
	fclose(f);
}

static void check_row(const char *what, const char *got, const char *want)
{
	if (strcmp(got, want)) {
		fprintf(stderr, "%s row:\n got  '%s'\n want '%s'\n", what, got, want);
		utest_failures++;
	}
}

int main(void)
{
	char header[512], row[512], want[512];

	utest_need_proc();

	/* A set with one operation done. */
	int sem = semget(0x1234, 3, IPC_CREAT | 0640);
	struct sembuf b = {1, 2, 0};
	struct semid_ds sds;
	union semun u = {.buf = &sds};
	CHECK(sem >= 0);
	CHECK_EQ(semop(sem, &b, 1), 0);
	CHECK_EQ(semctl(sem, 0, IPC_STAT, u), 0);
	read_rows("/proc/sysvipc/sem", header, sizeof(header), sem, row, sizeof(row));
	check_row("sem header", header, sem_header);
	snprintf(want, sizeof(want), "%10d %10d  %4o %10u %5u %5u %5u %5u %10llu %10llu\n", 0x1234, sem, 0640, 3, 0, 0, 0,
		 0, (unsigned long long)sds.sem_otime, (unsigned long long)sds.sem_ctime);
	check_row("sem", row, want);

	/* A queue with two messages, 5 bytes. */
	int msg = msgget(IPC_PRIVATE, 0600);
	struct { long t; char c[8]; } m = {3, "abc"};
	struct msqid_ds mds;
	CHECK(msg >= 0);
	CHECK_EQ(msgsnd(msg, &m, 3, 0), 0);
	CHECK_EQ(msgsnd(msg, &m, 2, 0), 0);
	CHECK_EQ(msgctl(msg, IPC_STAT, &mds), 0);
	read_rows("/proc/sysvipc/msg", header, sizeof(header), msg, row, sizeof(row));
	check_row("msg header", header, msg_header);
	snprintf(want, sizeof(want), "%10d %10d  %4o  %10lu %10lu %5u %5u %5u %5u %5u %5u %10llu %10llu %10llu\n", 0, msg,
		 0600, 5UL, 2UL, getpid(), 0, 0, 0, 0, 0, (unsigned long long)mds.msg_stime, 0ULL,
		 (unsigned long long)mds.msg_ctime);
	check_row("msg", row, want);

	/* A segment of 5000 bytes, attached once, one page touched. */
	int shm = shmget(0x4321, 5000, IPC_CREAT | 0604);
	struct shmid_ds shds;
	CHECK(shm >= 0);
	char *p = shmat(shm, NULL, 0);
	CHECK(p != (char *)-1);
	p[0] = 1;
	CHECK_EQ(shmctl(shm, IPC_STAT, &shds), 0);
	read_rows("/proc/sysvipc/shm", header, sizeof(header), shm, row, sizeof(row));
	check_row("shm header", header, shm_header);
	snprintf(want, sizeof(want),
		 "%10d %10d  %4o %21lu %5u %5u  %5lu %5u %5u %5u %5u %10llu %10llu %10llu %21lu %21lu\n", 0x4321, shm,
		 0604, 5000UL, getpid(), getpid(), 1UL, 0, 0, 0, 0, (unsigned long long)shds.shm_atime, 0ULL,
		 (unsigned long long)shds.shm_ctime, 4096UL, 0UL);
	check_row("shm", row, want);

	/* Marked for destruction: the mode shows it, the key is gone. */
	CHECK_EQ(shmctl(shm, IPC_RMID, NULL), 0);
	read_rows("/proc/sysvipc/shm", header, sizeof(header), shm, row, sizeof(row));
	CHECK(strstr(row, " 1604 ") != NULL);
	CHECK_EQ(atoi(row), 0);
	CHECK_EQ(shmdt(p), 0);

	/* Removed: no row. */
	CHECK_EQ(semctl(sem, 0, IPC_RMID), 0);
	CHECK_EQ(msgctl(msg, IPC_RMID, NULL), 0);
	read_rows("/proc/sysvipc/sem", header, sizeof(header), sem, row, sizeof(row));
	CHECK_EQ(row[0], 0);
	read_rows("/proc/sysvipc/msg", header, sizeof(header), msg, row, sizeof(row));
	CHECK_EQ(row[0], 0);
	read_rows("/proc/sysvipc/shm", header, sizeof(header), shm, row, sizeof(row));
	CHECK_EQ(row[0], 0);
	return utest_result();
}
