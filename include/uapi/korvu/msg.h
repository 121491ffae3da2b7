/* System V message queues: the status and limits records, the receive
 * flags and the control commands. Plain C types. */
#pragma once

#include "ipc.h"

/* msgrcv flags (IPC_NOWAIT is shared). */
#define MSG_NOERROR 010000
#define MSGRCVF_EXCEPT 020000
#define MSGRCVF_COPY 040000

/* msgctl commands (besides the shared ones). */
#define MSGCMD_STAT 11
#define MSGCMD_INFO 12
#define MSGCMD_STAT_ANY 13

/* A message as msgsnd and msgrcv take it: the type, then the text. */
struct msgbuf {
	long mtype;
	char mtext[1];
};

struct msqid64_ds {
	struct ipc64_perm msg_perm;
	long long msg_stime;
	long long msg_rtime;
	long long msg_ctime;
	unsigned long long msg_cbytes;
	unsigned long long msg_qnum;
	unsigned long long msg_qbytes;
	int msg_lspid;
	int msg_lrpid;
	unsigned long long __unused4;
	unsigned long long __unused5;
};

struct msginfo {
	int msgpool;
	int msgmap;
	int msgmax;
	int msgmnb;
	int msgmni;
	int msgssz;
	int msgtql;
	unsigned short msgseg;
};
