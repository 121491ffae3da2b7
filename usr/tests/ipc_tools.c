/* The system's IPC tools on what this program makes: ipcs lists the
 * queue, segment and set with their keys, identifiers, modes and sizes,
 * and the limits; ipcrm removes them by key and by identifier (a segment
 * still attached is only marked, and goes at the detach). The tools are
 * Debian's util-linux programs, run from /bin. */
#define _GNU_SOURCE
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/wait.h>

#include "utest.h"

static char out[16384];

/* The command's output in out, and its exit status. */
static int run(const char *cmd)
{
	FILE *p = popen(cmd, "r");
	size_t n = 0;

	out[0] = 0;
	if (!p)
		return -1;
	while (n < sizeof(out) - 1) {
		size_t r = fread(out + n, 1, sizeof(out) - 1 - n, p);

		if (!r)
			break;
		n += r;
	}
	out[n] = 0;
	return pclose(p);
}

/* The output line that starts with the key and has the id next. */
static const char *line_of(const char *key, int id)
{
	static char line[256];
	const char *p = out;

	while ((p = strstr(p, key))) {
		const char *end = strchr(p, '\n');
		size_t len = end ? (size_t)(end - p) : strlen(p);
		int got;

		snprintf(line, sizeof(line), "%.*s", (int)len, p);
		if (sscanf(line + strlen(key), "%d", &got) == 1 && got == id)
			return line;
		p += strlen(key);
	}
	return "";
}

int main(void)
{
	struct { long t; char c[8]; } m = {1, "1234567"};
	struct shmid_ds sds;
	const char *l;
	char cmd[128];
	int owner, perms, nsems, bytes, count, nattch;

	utest_need_proc();
	int sem = semget(0x1a2b3c01, 3, IPC_CREAT | 0640);
	int msg = msgget(0x1a2b3c02, IPC_CREAT | 0600);
	int shm = shmget(0x1a2b3c03, 5000, IPC_CREAT | 0660);
	CHECK(sem >= 0 && msg >= 0 && shm >= 0);
	CHECK_EQ(msgsnd(msg, &m, 7, 0), 0);
	char *p = shmat(shm, NULL, 0);
	CHECK(p != (char *)-1);

	CHECK_EQ(run("ipcs"), 0);
	l = line_of("0x1a2b3c01", sem);
	CHECK(sscanf(l, "%*s %*d %d %o %d", &owner, &perms, &nsems) == 3);
	CHECK(owner == 0 && perms == 0640 && nsems == 3);
	l = line_of("0x1a2b3c02", msg);
	CHECK(sscanf(l, "%*s %*d %d %o %d %d", &owner, &perms, &bytes, &count) == 4);
	CHECK(owner == 0 && perms == 0600 && bytes == 7 && count == 1);
	l = line_of("0x1a2b3c03", shm);
	CHECK(sscanf(l, "%*s %*d %d %o %d %d", &owner, &perms, &bytes, &nattch) == 4);
	CHECK(owner == 0 && perms == 0660 && bytes == 5000 && nattch == 1);

	CHECK_EQ(run("ipcs -l"), 0);
	CHECK(strstr(out, "max queues system wide = 32000") != NULL);
	CHECK(strstr(out, "max ops per semop call = 500") != NULL);
	CHECK(strstr(out, "max number of segments = 4096") != NULL);

	/* By key and by identifier. */
	snprintf(cmd, sizeof(cmd), "ipcrm -S 0x1a2b3c01 -q %d -M 0x1a2b3c03", msg);
	CHECK_EQ(run(cmd), 0);
	CHECK_ERR(semget(0x1a2b3c01, 0, 0), ENOENT);
	CHECK_ERR(msgctl(msg, IPC_STAT, NULL), EINVAL);
	/* Attached: marked, still there until the detach. */
	CHECK_EQ(shmctl(shm, IPC_STAT, &sds), 0);
	CHECK(sds.shm_perm.mode & SHM_DEST);
	CHECK_EQ(run("ipcs -m"), 0);
	CHECK(strstr(line_of("0x00000000", shm), "dest") != NULL);
	CHECK_EQ(shmdt(p), 0);
	CHECK_ERR(shmctl(shm, IPC_STAT, &sds), EINVAL);
	CHECK_EQ(run("ipcs"), 0);
	CHECK(strstr(out, "0x1a2b3c0") == NULL);

	/* Removing what is not there fails. */
	CHECK(run("ipcrm -S 0x1a2b3c01 2>/dev/null") != 0);
	return utest_result();
}
