/* The process-attribute calls: identities, process IDs, process groups and
 * sessions, CPU times, limits, priorities and usage. */
#pragma once

#include <korvu/compiler.h>
#include <korvu/pid.h>
#include <korvu/types.h>
#include <korvu/uidgid.h>
#include <uapi/korvu/resource.h>
#include <uapi/korvu/times.h>

struct sysinfo;

extern "C" {
extern struct pid *cad_pid;

long __sys_setuid(uid_t uid);
long __sys_setgid(gid_t gid);
long __sys_setreuid(uid_t ruid, uid_t euid);
long __sys_setregid(gid_t rgid, gid_t egid);
long __sys_setresuid(uid_t ruid, uid_t euid, uid_t suid);
long __sys_setresgid(gid_t rgid, gid_t egid, gid_t sgid);
long __sys_setfsuid(uid_t uid);
long __sys_setfsgid(gid_t gid);
long __do_sys_getuid(void);
long __do_sys_geteuid(void);
long __do_sys_getgid(void);
long __do_sys_getegid(void);
long __do_sys_getresuid(uid_t __user *ruidp, uid_t __user *euidp, uid_t __user *suidp);
long __do_sys_getresgid(gid_t __user *rgidp, gid_t __user *egidp, gid_t __user *sgidp);
long __do_sys_getpid(void);
long __do_sys_gettid(void);
long __do_sys_getppid(void);
long __do_sys_setpgid(pid_t pid, pid_t pgid);
long __do_sys_getpgid(pid_t pid);
long __do_sys_getpgrp(void);
long __do_sys_getsid(pid_t pid);
int ksys_setsid(void);
long __do_sys_setsid(void);
void do_sys_times(struct tms *tms);
long __do_sys_times(struct tms __user *tbuf);
long __do_sys_getrlimit(unsigned int resource, struct rlimit __user *rlim);
long __do_sys_setrlimit(unsigned int resource, struct rlimit __user *rlim);
long __do_sys_prlimit64(pid_t pid, unsigned int resource, const struct rlimit64 __user *new_rlim,
			struct rlimit64 __user *old_rlim);
long __do_sys_setpriority(int which, int who, int niceval);
long __do_sys_getpriority(int which, int who);
long __do_sys_getrusage(int who, struct rusage __user *ru);
int do_sysinfo(struct sysinfo *info);
long __do_sys_sysinfo(struct sysinfo __user *info);
long __do_sys_umask(int mask);
long __do_sys_getcpu(unsigned __user *cpup, unsigned __user *nodep, void __user *unused);
}
