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
