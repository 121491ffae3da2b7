/* The records of 32-bit System V IPC callers and the conversions between
 * them and the native ones. Two layouts exist: the 64-bit-style records a
 * command with IPCCMD_64 asks for (times as two 32-bit halves, counts in
 * 32 bits) and the old ones (16-bit identities, pids and counts, 32-bit
 * times, pointer fields that read as 0). */
#pragma once

#include <korvu/compat.h>
#include <korvu/compiler.h>
#include <korvu/types.h>
#include <uapi/korvu/ipc.h>

struct kern_ipc_perm;
struct old_timespec32;
struct sembuf;

typedef s32 compat_long_t;
typedef u32 compat_ulong_t;
typedef u16 compat_ushort_t;
typedef s32 compat_key_t;
typedef u16 __compat_uid_t;
typedef u16 __compat_gid_t;
typedef u32 __compat_uid32_t;
typedef u32 __compat_gid32_t;
typedef u16 compat_mode_t;

/* The record layout a 32-bit command selects, and the native one. */
#define IPC_OLD 0
#define IPC_64 IPCCMD_64
#define IPC_NATIVE (-1)

/* The operations of the multiplexed call. */
enum : u32 {
	SEMOP = 1,
	SEMGET = 2,
	SEMCTL = 3,
	SEMTIMEDOP = 4,
	MSGSND = 11,
	MSGRCV = 12,
	MSGGET = 13,
	MSGCTL = 14,
	SHMAT = 21,
	SHMDT = 22,
	SHMGET = 23,
	SHMCTL = 24,
};

/* The alignment of a 32-bit caller's attach address. */
#define COMPAT_SHMLBA 4096

struct compat_ipc64_perm {
	compat_key_t key;
	__compat_uid32_t uid;
	__compat_gid32_t gid;
	__compat_uid32_t cuid;
	__compat_gid32_t cgid;
	compat_mode_t mode;
	unsigned char __pad1[2];
	compat_ushort_t seq;
	compat_ushort_t __pad2;
	compat_ulong_t unused1;
	compat_ulong_t unused2;
};

struct compat_ipc_perm {
	compat_key_t key;
	__compat_uid_t uid;
	__compat_gid_t gid;
	__compat_uid_t cuid;
	__compat_gid_t cgid;
	compat_mode_t mode;
	compat_ushort_t seq;
};

struct compat_semid64_ds {
	struct compat_ipc64_perm sem_perm;
	compat_ulong_t sem_otime;
	compat_ulong_t sem_otime_high;
	compat_ulong_t sem_ctime;
	compat_ulong_t sem_ctime_high;
	compat_ulong_t sem_nsems;
	compat_ulong_t __unused3;
	compat_ulong_t __unused4;
};

struct compat_semid_ds {
	struct compat_ipc_perm sem_perm;
	compat_long_t sem_otime;
	compat_long_t sem_ctime;
	compat_uptr_t sem_base;
	compat_uptr_t sem_pending;
	compat_uptr_t sem_pending_last;
	compat_uptr_t undo;
	compat_ushort_t sem_nsems;
};

struct compat_msqid64_ds {
	struct compat_ipc64_perm msg_perm;
	compat_ulong_t msg_stime;
	compat_ulong_t msg_stime_high;
	compat_ulong_t msg_rtime;
	compat_ulong_t msg_rtime_high;
	compat_ulong_t msg_ctime;
	compat_ulong_t msg_ctime_high;
	compat_ulong_t msg_cbytes;
	compat_ulong_t msg_qnum;
	compat_ulong_t msg_qbytes;
	compat_ulong_t msg_lspid;
	compat_ulong_t msg_lrpid;
	compat_ulong_t __unused4;
	compat_ulong_t __unused5;
};

struct compat_msqid_ds {
	struct compat_ipc_perm msg_perm;
	compat_uptr_t msg_first;
	compat_uptr_t msg_last;
	compat_long_t msg_stime;
	compat_long_t msg_rtime;
	compat_long_t msg_ctime;
	compat_ulong_t msg_lcbytes;
	compat_ulong_t msg_lqbytes;
	compat_ushort_t msg_cbytes;
	compat_ushort_t msg_qnum;
	compat_ushort_t msg_qbytes;
	u16 msg_lspid;
	u16 msg_lrpid;
};

struct compat_shmid64_ds {
	struct compat_ipc64_perm shm_perm;
	compat_size_t shm_segsz;
	compat_ulong_t shm_atime;
	compat_ulong_t shm_atime_high;
	compat_ulong_t shm_dtime;
	compat_ulong_t shm_dtime_high;
	compat_ulong_t shm_ctime;
	compat_ulong_t shm_ctime_high;
	s32 shm_cpid;
	s32 shm_lpid;
	compat_ulong_t shm_nattch;
	compat_ulong_t __unused4;
	compat_ulong_t __unused5;
};

struct compat_shmid_ds {
	struct compat_ipc_perm shm_perm;
	s32 shm_segsz;
	compat_long_t shm_atime;
	compat_long_t shm_dtime;
	compat_long_t shm_ctime;
	u16 shm_cpid;
	u16 shm_lpid;
	u16 shm_nattch;
	u16 shm_unused;
	compat_uptr_t shm_unused2;
	compat_uptr_t shm_unused3;
};

struct compat_shminfo64 {
	compat_ulong_t shmmax;
	compat_ulong_t shmmin;
	compat_ulong_t shmmni;
	compat_ulong_t shmseg;
	compat_ulong_t shmall;
	compat_ulong_t __unused1;
	compat_ulong_t __unused2;
	compat_ulong_t __unused3;
	compat_ulong_t __unused4;
};

/* The old limits record: the first five fields. */
struct compat_shminfo {
	compat_ulong_t shmmax;
	compat_ulong_t shmmin;
	compat_ulong_t shmmni;
	compat_ulong_t shmseg;
	compat_ulong_t shmall;
};

struct compat_shm_info {
	compat_ulong_t used_ids;
	compat_ulong_t shm_tot;
	compat_ulong_t shm_rss;
	compat_ulong_t shm_swp;
	compat_ulong_t swap_attempts;
	compat_ulong_t swap_successes;
};

/* The old multiplexed receive's buffer and type. */
struct compat_ipc_kludge {
	compat_uptr_t msgp;
	compat_long_t msgtyp;
};

struct compat_msgbuf {
	compat_long_t mtype;
	char mtext[1];
};

static_assert(sizeof(struct compat_ipc64_perm) == 36 && offsetof(struct compat_ipc64_perm, seq) == 24);
static_assert(sizeof(struct compat_ipc_perm) == 16 && offsetof(struct compat_ipc_perm, seq) == 14);
static_assert(sizeof(struct compat_semid64_ds) == 64 && offsetof(struct compat_semid64_ds, sem_nsems) == 52);
static_assert(sizeof(struct compat_semid_ds) == 44 && offsetof(struct compat_semid_ds, sem_nsems) == 40);
static_assert(sizeof(struct compat_msqid64_ds) == 88 && offsetof(struct compat_msqid64_ds, msg_qbytes) == 68);
static_assert(sizeof(struct compat_msqid_ds) == 56 && offsetof(struct compat_msqid_ds, msg_qbytes) == 48);
static_assert(sizeof(struct compat_shmid64_ds) == 84 && offsetof(struct compat_shmid64_ds, shm_nattch) == 72);
static_assert(sizeof(struct compat_shmid_ds) == 48 && offsetof(struct compat_shmid_ds, shm_nattch) == 36);
static_assert(sizeof(struct compat_shminfo64) == 36 && sizeof(struct compat_shminfo) == 20);
static_assert(sizeof(struct compat_shm_info) == 24 && sizeof(struct compat_ipc_kludge) == 8);
static_assert(offsetof(struct compat_msgbuf, mtext) == 4);

extern "C" {
/* Permission blocks: read for IPC_SET (uid, gid and mode only, the rest
 * zero), written for the STAT commands. */
int get_compat_ipc64_perm(struct ipc64_perm *to, struct compat_ipc64_perm __user *from);
int get_compat_ipc_perm(struct ipc64_perm *to, struct compat_ipc_perm __user *from);
void to_compat_ipc64_perm(struct compat_ipc64_perm *to, struct ipc64_perm *from);
void to_compat_ipc_perm(struct compat_ipc_perm *to, struct ipc64_perm *from);

/* The entries of each kind. */
long compat_ksys_semctl(int semid, int semnum, int cmd, int arg, int version);
long compat_ksys_semtimedop(int semid, struct sembuf __user *tsems, unsigned int nsops,
			    const struct old_timespec32 __user *timeout);
long compat_ksys_msgctl(int msqid, int cmd, void __user *uptr, int version);
long compat_ksys_msgsnd(int msqid, compat_uptr_t msgp, compat_ssize_t msgsz, int msgflg);
long compat_ksys_msgrcv(int msqid, compat_uptr_t msgp, compat_ssize_t msgsz, compat_long_t msgtyp, int msgflg);
long compat_ksys_shmctl(int shmid, int cmd, void __user *uptr, int version);
long compat_ksys_ipc(u32 call, int first, int second, u32 third, compat_uptr_t ptr, u32 fifth);
}

/* The layout a multiplexed control command asks for; the command loses
 * the selecting bit. */
static inline int compat_ipc_parse_version(int *cmd)
{
	int version = *cmd & IPC_64;

	*cmd &= ~IPC_64;
	return version;
}

/* A 64-bit time as the two halves of a 32-bit record. */
static inline compat_ulong_t compat_time_low(s64 t) { return (compat_ulong_t)(u64)t; }
static inline compat_ulong_t compat_time_high(s64 t) { return (compat_ulong_t)((u64)t >> 32); }
