/* System V semaphore sets: the operation record, the status and limits
 * records, and the control commands. Plain C types. */
#pragma once

#include "ipc.h"

/* sem_flg bits. */
#define SEM_UNDO 0x1000

/* semctl commands (besides IPC_RMID, IPC_SET, IPC_STAT, IPCCMD_INFO). */
#define GETPID 11
#define GETVAL 12
#define GETALL 13
#define GETNCNT 14
#define GETZCNT 15
#define SETVAL 16
#define SETALL 17
#define SEMCMD_STAT 18
#define SEMCMD_INFO 19
#define SEMCMD_STAT_ANY 20

/* The fixed limits: the largest value and the undo range. */
#define SEMVMX 32767
#define SEMAEM SEMVMX

struct sembuf {
	unsigned short sem_num;
	short sem_op;
	short sem_flg;
};

struct semid64_ds {
	struct ipc64_perm sem_perm;
	long long sem_otime;
	unsigned long long __unused1;
	long long sem_ctime;
	unsigned long long __unused2;
	unsigned long long sem_nsems;
	unsigned long long __unused3;
	unsigned long long __unused4;
};

struct seminfo {
	int semmap;
	int semmni;
	int semmns;
	int semmnu;
	int semmsl;
	int semopm;
	int semume;
	int semusz;
	int semvmx;
	int semaem;
};
