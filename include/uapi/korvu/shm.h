/* System V shared memory: get and attach flags, the status and limits
 * records and the control commands. Plain C types. */
#pragma once

#include "ipc.h"

/* shmget flags: huge pages (their size's log2 in bits 26-31, 0 the
 * default), no reservation. */
#define SHM_HUGETLB 04000
#define SHMGETF_NORESERVE 010000
#define SHM_HUGE_SHIFT 26
#define SHM_HUGE_MASK 0x3f

/* shmat flags. */
#define SHM_RDONLY 010000
#define SHM_RND 020000
#define SHMATF_REMAP 040000
#define SHMATF_EXEC 0100000

/* State bits in the mode of a segment's permission block. */
#define SHMMODE_DEST 01000
#define SHMMODE_LOCKED 02000

/* shmctl commands (besides the shared ones). */
#define SHMCMD_LOCK 11
#define SHMCMD_UNLOCK 12
#define SHMCMD_STAT 13
#define SHMCMD_INFO 14
#define SHMCMD_STAT_ANY 15

/* Attach addresses are multiples of this. */
#define SHMLBA 4096

struct shmid64_ds {
	struct ipc64_perm shm_perm;
	unsigned long long shm_segsz;
	long long shm_atime;
	long long shm_dtime;
	long long shm_ctime;
	int shm_cpid;
	int shm_lpid;
	unsigned long long shm_nattch;
	unsigned long long __unused4;
	unsigned long long __unused5;
};

struct shminfo64 {
	unsigned long long shmmax;
	unsigned long long shmmin;
	unsigned long long shmmni;
	unsigned long long shmseg;
	unsigned long long shmall;
	unsigned long long __unused1;
	unsigned long long __unused2;
	unsigned long long __unused3;
	unsigned long long __unused4;
};

struct shm_info {
	int used_ids;
	unsigned long long shm_tot;
	unsigned long long shm_rss;
	unsigned long long shm_swp;
	unsigned long long swap_attempts;
	unsigned long long swap_successes;
};
