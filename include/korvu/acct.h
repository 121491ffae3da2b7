/* Process accounting: one record per ending process, appended to the file
 * its pid namespace (and each ancestor namespace) names through acct(2). */
#pragma once

#include <korvu/types.h>

struct pid_namespace;
struct fs_pin;

/* A process's totals, summed as its threads exit; in its signal record,
 * under the signal-handler lock. */
struct pacct_struct {
	int ac_flag;
	long ac_exitcode;
	unsigned long ac_mem; /* KiB, taken by the last thread */
	u64 ac_utime, ac_stime; /* nanoseconds */
	unsigned long ac_minflt, ac_majflt;
};

extern "C" {
void acct_collect(long exitcode, int group_dead);
void acct_process(void);
void acct_exit_ns(struct pid_namespace *ns);
void acct_pin_kill(struct fs_pin *pin);
struct pt_regs;
long __ia32_sys_acct(const struct pt_regs *regs);

/* The record's number formats. */
u16 encode_comp_t(u64 value);
u32 encode_float(u64 value);
}

/* Whether records are written, given the last state and the space free to
 * users: paused at or below the suspend percentage of the blocks, resumed
 * at or above the resume percentage, else unchanged. A file system that
 * reports no size (ramfs) cannot run short, so it never pauses: both
 * thresholds are 0 there, and it would pause and resume by turns. */
static inline bool acct_space_verdict(bool active, u64 avail, u64 blocks, int resume_pct, int suspend_pct)
{
	if (blocks == 0)
		return true;
	if (active && avail <= blocks * (u64)suspend_pct / 100)
		return false;
	if (!active && avail >= blocks * (u64)resume_pct / 100)
		return true;
	return active;
}
