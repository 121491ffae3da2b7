/* File-system pins: a long-lived kernel user of a file on some mount (the
 * process-accounting file) is told to let go when the mount is released
 * or its superblock goes read-only. A pin sits on a list of the mount and
 * one of the superblock; killing it runs its owner's kill callback once,
 * which must end with pin_remove, and other killers wait for that. */
#pragma once

#include <korvu/list.h>
#include <korvu/wait.h>

struct mount;
struct vfsmount;

struct fs_pin {
	wait_queue_head_t wait; /* its lock also guards done */
	int done;		/* 0 live, -1 being killed, 1 removed */
	struct hlist_node s_list;
	struct hlist_node m_list;
	void (*kill)(struct fs_pin *);
};

static inline void init_fs_pin(struct fs_pin *p, void (*kill)(struct fs_pin *))
{
	init_waitqueue_head(&p->wait);
	INIT_HLIST_NODE(&p->s_list);
	INIT_HLIST_NODE(&p->m_list);
	p->done = 0;
	p->kill = kill;
}

extern "C" {
void pin_insert(struct fs_pin *pin, struct vfsmount *m);
void pin_remove(struct fs_pin *pin);
/* Called inside an RCU read-side section, which it leaves. */
void pin_kill(struct fs_pin *p);
void mnt_pin_kill(struct mount *m);
void group_pin_kill(struct hlist_head *p);
}
