/* What the files of the terminal core share among themselves. */
#pragma once

#include <korvu/tty.h>

struct work_struct;

extern "C" {
extern spinlock_t redirect_lock;
extern struct file *redirect;

int __tty_fasync(int fd, struct file *filp, int on);
void do_tty_hangup(struct work_struct *work);
void do_SAK_work(struct work_struct *work);
}
