/* The permission record at the head of every System V IPC object
 * (semaphore set, message queue, shared-memory segment), and the bounds
 * of the identifier space. */
#pragma once

#include <korvu/rcupdate.h>
#include <korvu/refcount.h>
#include <korvu/rhashtable.h>
#include <korvu/spinlock_types.h>
#include <korvu/types.h>
#include <korvu/uidgid.h>

typedef int key_t;

/* The identifier space: ipc_mni objects of a kind, the sequence number
 * above bit ipc_mni_shift; "ipcmni_extend" widens the index part. */
#define IPCMNI_SHIFT 15
#define IPCMNI_EXTEND_SHIFT 24
#define IPCMNI (1 << IPCMNI_SHIFT)
#define IPCMNI_EXTEND (1 << IPCMNI_EXTEND_SHIFT)

struct kern_ipc_perm {
	/* Guards the object's mutable state; taken inside an RCU read
	 * section, after the identifier set's rwsem. */
	spinlock_t lock;
	/* Set on removal: whoever found the object without locks tests it
	 * again once locked. */
	bool deleted;
	int id;
	key_t key;
	kuid_t uid;
	kgid_t gid;
	kuid_t cuid;
	kgid_t cgid;
	umode_t mode;
	unsigned long seq;
	void *security;
	struct rhash_head khtnode;
	struct rcu_head rcu;
	refcount_t refcount;
} __attribute__((aligned(64)));

extern "C" {
extern int ipc_mni;
extern int ipc_mni_shift;
extern int ipc_min_cycle;
}

struct pt_regs;

/* The 32-bit System V entries. */
extern "C" {
long __ia32_compat_sys_ipc(const struct pt_regs *regs);
long __ia32_sys_semget(const struct pt_regs *regs);
long __ia32_compat_sys_semctl(const struct pt_regs *regs);
long __ia32_sys_semtimedop(const struct pt_regs *regs);
long __ia32_sys_msgget(const struct pt_regs *regs);
long __ia32_compat_sys_msgctl(const struct pt_regs *regs);
long __ia32_compat_sys_msgsnd(const struct pt_regs *regs);
long __ia32_compat_sys_msgrcv(const struct pt_regs *regs);
long __ia32_sys_shmget(const struct pt_regs *regs);
long __ia32_compat_sys_shmctl(const struct pt_regs *regs);
long __ia32_compat_sys_shmat(const struct pt_regs *regs);
long __ia32_sys_shmdt(const struct pt_regs *regs);
}
