/* System V shared memory: two processes see the same bytes; a segment
 * removed while attached lives until its last detach and frees its key at
 * once; attach addresses and their rounding; one detach removes an attach
 * split in two; the forced removal of unattached segments; locking; and
 * the status and info records. */
#define _GNU_SOURCE
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/shm.h>
#include <sys/wait.h>

#include "utest.h"

#define PAGE 4096UL

static void write_file(const char *path, const char *text)
{
	FILE *f = fopen(path, "w");

	CHECK(f != NULL);
	if (f) {
		fputs(text, f);
		CHECK_EQ(fclose(f), 0);
	}
}

static unsigned long nattch(int id)
{
	struct shmid_ds ds;

	if (shmctl(id, IPC_STAT, &ds))
		return (unsigned long)-1;
	return ds.shm_nattch;
}

static void shared_bytes(void)
{
	int id = shmget(IPC_PRIVATE, 3 * PAGE, 0600), status;
	char *p;
	pid_t pid;

	CHECK(id >= 0);
	p = shmat(id, NULL, 0);
	CHECK(p != (char *)-1);
	CHECK_EQ(nattch(id), 1);
	memset(p, 0, 3 * PAGE);

	pid = fork();
	if (pid == 0) {
		/* The child's copy of the attach counts, and a second attach
		 * of its own sees the same bytes. */
		char *q = shmat(id, NULL, 0);

		if (q == (char *)-1 || nattch(id) != 3)
			_exit(1);
		strcpy(q + PAGE + 5, "from the child");
		p[2 * PAGE] = 'z';
		_exit(shmdt(q) == 0 ? 0 : 2);
	}
	CHECK_EQ(waitpid(pid, &status, 0), pid);
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
	CHECK_EQ(strcmp(p + PAGE + 5, "from the child"), 0);
	CHECK_EQ(p[2 * PAGE], 'z');
	CHECK_EQ(nattch(id), 1);

	struct shmid_ds ds;
	CHECK_EQ(shmctl(id, IPC_STAT, &ds), 0);
	CHECK_EQ(ds.shm_segsz, 3 * PAGE);
	CHECK_EQ(ds.shm_cpid, getpid());
	CHECK_EQ(ds.shm_lpid, pid);
	CHECK(ds.shm_atime > 0 && ds.shm_dtime > 0 && ds.shm_ctime > 0);

	CHECK_EQ(shmdt(p), 0);
	CHECK_ERR(shmdt(p), EINVAL);
	CHECK_ERR(shmdt(p + 1), EINVAL);
	CHECK_EQ(shmctl(id, IPC_RMID, NULL), 0);
}

/* Removed while attached: usable until the last detach; the key is free
 * for a new segment at once. */
static void remove_while_attached(void)
{
	key_t key = 0x54a10001;
	int id = shmget(key, PAGE, IPC_CREAT | 0600), id2;
	struct shmid_ds ds;
	char *p;

	CHECK(id >= 0);
	p = shmat(id, NULL, 0);
	CHECK(p != (char *)-1);
	CHECK_EQ(shmctl(id, IPC_RMID, NULL), 0);
	p[10] = 'k';
	CHECK_EQ(p[10], 'k');
	CHECK_EQ(shmctl(id, IPC_STAT, &ds), 0);
	CHECK(ds.shm_perm.mode & SHM_DEST);
	CHECK_EQ(ds.shm_perm.__key, 0);
	id2 = shmget(key, PAGE, IPC_CREAT | IPC_EXCL | 0600);
	CHECK(id2 >= 0 && id2 != id);
	CHECK_EQ(shmdt(p), 0);
	CHECK_ERR(shmctl(id, IPC_STAT, &ds), EINVAL);
	CHECK_EQ(shmctl(id2, IPC_RMID, NULL), 0);
}

static void addresses(void)
{
	int id = shmget(IPC_PRIVATE, 2 * PAGE, 0600);
	char *hint, *p;

	CHECK(id >= 0);
	/* A free spot. */
	hint = mmap(NULL, 4 * PAGE, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	munmap(hint, 4 * PAGE);

	CHECK_ERR((long)shmat(id, hint + 1, 0), EINVAL);
	p = shmat(id, hint + 1, SHM_RND);
	CHECK(p == hint);
	/* A fixed address over a mapping needs SHM_REMAP. */
	CHECK_ERR((long)shmat(id, hint, 0), EINVAL);
	CHECK(shmat(id, hint, SHM_REMAP) == hint);
	CHECK_ERR((long)shmat(id, NULL, SHM_REMAP), EINVAL);
	CHECK_EQ(shmdt(hint), 0);

	/* Split by mprotect; one detach removes both pieces. */
	p = shmat(id, NULL, 0);
	CHECK(p != (char *)-1);
	CHECK_EQ(mprotect(p + PAGE, PAGE, PROT_READ), 0);
	CHECK_EQ(nattch(id), 2);
	CHECK_EQ(shmdt(p), 0);
	CHECK_EQ(nattch(id), 0);

	/* Read-only attach. */
	p = shmat(id, NULL, SHM_RDONLY);
	CHECK(p != (char *)-1);
	CHECK_EQ(p[0], 0);
	CHECK_EQ(shmdt(p), 0);

	CHECK_ERR((long)shmat(-1, NULL, 0), EINVAL);
	CHECK_ERR((long)shmat(id + 0x8000, NULL, 0), EINVAL);
	CHECK_EQ(shmctl(id, IPC_RMID, NULL), 0);
}

static void sizes_and_info(void)
{
	struct shm_info before, after;
	struct shminfo si;
	int id;

	CHECK(shmctl(0, SHM_INFO, (struct shmid_ds *)&before) >= 0);
	id = shmget(IPC_PRIVATE, 1, 0600);
	CHECK(id >= 0);
	CHECK(shmctl(0, SHM_INFO, (struct shmid_ds *)&after) >= 0);
	/* One byte takes a page. */
	CHECK_EQ(after.shm_tot - before.shm_tot, 1);
	CHECK_EQ(after.used_ids - before.used_ids, 1);
	char *p = shmat(id, NULL, 0);
	CHECK(p != (char *)-1);
	p[PAGE - 1] = 1;
	CHECK(shmctl(0, SHM_INFO, (struct shmid_ds *)&after) >= 0);
	CHECK(after.shm_rss >= 1);
	CHECK_EQ(shmdt(p), 0);

	CHECK(shmctl(0, IPC_INFO, (struct shmid_ds *)&si) >= 0);
	CHECK_EQ(si.shmmni, 4096);
	CHECK_EQ(si.shmmin, 1);
	CHECK_EQ(si.shmmax, 18446744073692774399UL);

	/* The index form of STAT gives the identifier. */
	struct shmid_ds ds;
	CHECK_EQ(shmctl(id & 0x7fff, SHM_STAT, &ds), id);
	CHECK_EQ(shmctl(id & 0x7fff, SHM_STAT_ANY, &ds), id);

	/* A get for more than a segment's size. */
	CHECK_EQ(shmctl(id, IPC_RMID, NULL), 0);
	id = shmget(0x54a10003, PAGE, IPC_CREAT | 0600);
	CHECK_ERR(shmget(0x54a10003, 2 * PAGE, 0600), EINVAL);
	CHECK_EQ(shmget(0x54a10003, PAGE / 2, 0600), id);
	CHECK_EQ(shmctl(id, IPC_RMID, NULL), 0);

	CHECK_ERR(shmget(IPC_PRIVATE, 0, 0600), EINVAL);
	/* No huge-page pool to take pages from. */
	CHECK_ERR(shmget(IPC_PRIVATE, 2 << 20, SHM_HUGETLB | 0600), ENOMEM);
	CHECK_ERR(shmget(IPC_PRIVATE, 1 << 20, SHM_HUGETLB | SHM_HUGE_1MB | 0600), EINVAL);
	CHECK_ERR(shmctl(-1, IPC_STAT, &ds), EINVAL);
	CHECK_ERR(shmctl(0, 99, &ds), EINVAL);
}

static void locking(void)
{
	int id = shmget(IPC_PRIVATE, 2 * PAGE, 0600);
	struct shmid_ds ds;

	CHECK(id >= 0);
	CHECK_EQ(shmctl(id, SHM_LOCK, NULL), 0);
	CHECK_EQ(shmctl(id, IPC_STAT, &ds), 0);
	CHECK(ds.shm_perm.mode & SHM_LOCKED);
	CHECK_EQ(shmctl(id, SHM_UNLOCK, NULL), 0);
	CHECK_EQ(shmctl(id, IPC_STAT, &ds), 0);
	CHECK(!(ds.shm_perm.mode & SHM_LOCKED));
	CHECK_EQ(shmctl(id, SHM_UNLOCK, NULL), 0);
	CHECK_EQ(shmctl(id, IPC_RMID, NULL), 0);
}

/* With shm_rmid_forced, the last detach destroys a segment even while its
 * creator lives; an orphan left by an exited creator is destroyed when the
 * setting is turned on. */
static void forced_removal(void)
{
	struct shmid_ds ds;
	int id, orphan, status;
	pid_t pid;
	char *p;

	pid = fork();
	if (pid == 0)
		_exit(shmget(0x54a10004, PAGE, IPC_CREAT | 0600) >= 0 ? 0 : 1);
	CHECK_EQ(waitpid(pid, &status, 0), pid);
	orphan = shmget(0x54a10004, PAGE, 0600);
	CHECK(orphan >= 0);

	write_file("/proc/sys/kernel/shm_rmid_forced", "1\n");
	CHECK_ERR(shmctl(orphan, IPC_STAT, &ds), EINVAL);

	id = shmget(IPC_PRIVATE, PAGE, 0600);
	p = shmat(id, NULL, 0);
	CHECK(p != (char *)-1);
	CHECK_EQ(shmctl(id, IPC_STAT, &ds), 0);
	CHECK_EQ(shmdt(p), 0);
	CHECK_ERR(shmctl(id, IPC_STAT, &ds), EINVAL);
	write_file("/proc/sys/kernel/shm_rmid_forced", "0\n");
}

int main(void)
{
	utest_need_proc();
	shared_bytes();
	remove_while_attached();
	addresses();
	sizes_and_info();
	locking();
	forced_removal();
	return utest_result();
}
