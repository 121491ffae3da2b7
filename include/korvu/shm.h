/* System V shared memory as the rest of the kernel sees it: the clean-up
 * of the segments a task created, and the test for a segment's attach
 * file. */
#pragma once

#include <korvu/types.h>

struct file;
struct task_struct;

extern "C" {
/* At exit, and when the task gives up its IPC namespace: each segment
 * the task created is destroyed or becomes an orphan. */
void exit_shm(struct task_struct *task);
/* The attach of a segment by identifier: 0 with the address in *raddr,
 * or a negative error. */
long do_shmat(int shmid, char __user *shmaddr, int shmflg, unsigned long *raddr, unsigned long shmlba);
long ksys_shmdt(char __user *shmaddr);
bool is_file_shm_hugepages(struct file *file);
}
