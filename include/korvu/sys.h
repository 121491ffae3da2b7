/* The process-attribute calls: identities, process IDs, process groups and
 * sessions, CPU times, limits, priorities and usage. */
#pragma once

#include <korvu/compiler.h>
#include <korvu/pid.h>
#include <korvu/types.h>
#include <korvu/uidgid.h>
#include <uapi/korvu/resource.h>
#include <uapi/korvu/times.h>

/* Only pointers to these two types appear below, so naming them is enough here; a file that reads
   their fields has to include the full definitions itself. */
struct pt_regs;
struct sysinfo;

extern "C" {
extern struct pid *cad_pid;

long __sys_setuid(uid_t uid);
long __sys_setgid(gid_t gid);
/* By the POSIX convention for this call and the setres forms, an ID of -1 leaves that one
   unchanged, which is why the 16-bit variants need their own way to spell -1. */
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
/* Three IDs do not fit one return value, so they go out through separate user pointers, and the
   long is left for the status. */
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
/* Takes a kernel pointer, unlike __do_sys_times, whose buffer is in user memory; the two kinds of
   pointer must not be swapped. do_sysinfo and __do_sys_sysinfo divide the same way. */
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

/* The 16-bit ID calls of 32-bit programs (0xffff in an argument is -1). */
typedef u16 old_uid_t;
typedef u16 old_gid_t;
static inline uid_t low2highuid(old_uid_t uid) { return uid == (old_uid_t)0xffff ? (uid_t)-1 : (uid_t)uid; }
/* Plain widening would turn 0xffff into group 65535 and lose the meaning of -1. Here 0xffff
   becomes 0xffffffff, while 1000 stays 1000. */
static inline gid_t low2highgid(old_gid_t gid) { return gid == (old_gid_t)0xffff ? (gid_t)-1 : (gid_t)gid; }
/* An ID with any bit above bit 15 reads as the overflow ID. */
static inline old_uid_t high2lowuid(uid_t uid) { return (uid & ~0xffffu) ? (old_uid_t)overflowuid : (old_uid_t)uid; }
/* The test comes before the narrowing because a bare cast keeps just the low 16 bits: 0x10000
   would become 0, the root group. With the test it gives overflowgid, and so does (gid_t)-1. 65535
   has no high bit set and passes as 0xffff, which low2highgid reads back as -1, so the two helpers
   are not exact inverses. */
static inline old_gid_t high2lowgid(gid_t gid) { return (gid & ~0xffffu) ? (old_gid_t)overflowgid : (old_gid_t)gid; }
long __do_sys_chown16(const char __user *filename, old_uid_t user, old_gid_t group);
long __do_sys_lchown16(const char __user *filename, old_uid_t user, old_gid_t group);
long __do_sys_fchown16(unsigned int fd, old_uid_t user, old_gid_t group);
long __do_sys_setuid16(old_uid_t uid);
long __do_sys_setgid16(old_gid_t gid);
long __do_sys_setreuid16(old_uid_t ruid, old_uid_t euid);
long __do_sys_setregid16(old_gid_t rgid, old_gid_t egid);
long __do_sys_setresuid16(old_uid_t ruid, old_uid_t euid, old_uid_t suid);
long __do_sys_setresgid16(old_gid_t rgid, old_gid_t egid, old_gid_t sgid);
long __do_sys_setfsuid16(old_uid_t uid);
long __do_sys_setfsgid16(old_gid_t gid);
long __do_sys_getuid16(void);
long __do_sys_geteuid16(void);
long __do_sys_getgid16(void);
long __do_sys_getegid16(void);
/* The user's slots are two bytes wide. Storing a full uid_t through one would overwrite the two
   bytes after it, so values have to be narrowed first. */
long __do_sys_getresuid16(old_uid_t __user *ruidp, old_uid_t __user *euidp, old_uid_t __user *suidp);
long __do_sys_getresgid16(old_gid_t __user *rgidp, old_gid_t __user *egidp, old_gid_t __user *sgidp);
/* gidsetsize counts entries, not bytes: 32 groups take 64 bytes in this layout, against 128 with
   gid_t. */
long __do_sys_getgroups16(int gidsetsize, old_gid_t __user *grouplist);
long __do_sys_setgroups16(int gidsetsize, old_gid_t __user *grouplist);
/* Their 32-bit entries. */
long __ia32_sys_chown16(const struct pt_regs *regs);
long __ia32_sys_lchown16(const struct pt_regs *regs);
long __ia32_sys_fchown16(const struct pt_regs *regs);
long __ia32_sys_setuid16(const struct pt_regs *regs);
long __ia32_sys_setgid16(const struct pt_regs *regs);
long __ia32_sys_setreuid16(const struct pt_regs *regs);
long __ia32_sys_setregid16(const struct pt_regs *regs);
long __ia32_sys_setresuid16(const struct pt_regs *regs);
long __ia32_sys_setresgid16(const struct pt_regs *regs);
long __ia32_sys_setfsuid16(const struct pt_regs *regs);
long __ia32_sys_setfsgid16(const struct pt_regs *regs);
/* Takes the saved registers even though the call has no arguments, so that the signature matches
   the other entries and one function pointer type fits them all. */
long __ia32_sys_getuid16(const struct pt_regs *regs);
long __ia32_sys_geteuid16(const struct pt_regs *regs);
long __ia32_sys_getgid16(const struct pt_regs *regs);
long __ia32_sys_getegid16(const struct pt_regs *regs);
long __ia32_sys_getresuid16(const struct pt_regs *regs);
long __ia32_sys_getresgid16(const struct pt_regs *regs);
long __ia32_sys_getgroups16(const struct pt_regs *regs);
long __ia32_sys_setgroups16(const struct pt_regs *regs);
}
