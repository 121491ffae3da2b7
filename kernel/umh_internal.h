/* What the user-mode helper's submission side shares with its worker,
 * which starts the program (umh_exec.cpp). */
#pragma once

#include <korvu/capability.h>
#include <korvu/spinlock.h>
#include <korvu/umh.h>

/* The capability limits of helper programs, under umh_sysctl_lock. */
extern kernel_cap_t usermodehelper_bset;
extern kernel_cap_t usermodehelper_inheritable;
extern spinlock_t umh_sysctl_lock;

extern "C" {
void call_usermodehelper_freeinfo(struct subprocess_info *info);
/* Hands the record to its waiter, or frees it when nobody waits. */
void umh_complete(struct subprocess_info *sub_info);
/* The worker: starts the program as the request asks. */
void call_usermodehelper_exec_work(struct work_struct *work);
}
