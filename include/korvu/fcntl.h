/* File control: the signal owner of a file and the lists of files that
 * asked for I/O signals (asynchronous notification). */
#pragma once

#include <korvu/pid.h>
#include <korvu/rcupdate.h>
#include <korvu/rwlock_types.h>
#include <korvu/types.h>
#include <korvu/uidgid.h>
#include <uapi/korvu/fcntl.h>

struct file;

/* Who gets a file's I/O signals; allocated on first use and hung on
 * f_owner. The lock is taken with interrupts off: signals are sent from
 * interrupt context. */
struct fown_struct {
	struct file *file;
	rwlock_t lock; /* guards pid, pid_type, uid, euid, signum */
	struct pid *pid; /* referenced, or NULL */
	enum pid_type pid_type; /* PIDTYPE_PID, PIDTYPE_TGID or PIDTYPE_PGID */
	kuid_t uid, euid;	/* of the task that set the owner */
	int signum;		/* 0: the default I/O signal */
};

#define FASYNC_MAGIC 0x4601

/* One entry of a driver's notification list. The list changes under the
 * file's f_lock then fasync_lock; senders walk it under RCU and take
 * fa_lock, which guards fa_file and fa_fd. */
struct fasync_struct {
	rwlock_t fa_lock;
	int magic;
	int fa_fd;
	struct fasync_struct *fa_next;
	struct file *fa_file; /* NULL once the entry is being removed */
	struct rcu_head fa_rcu;
};

/* The 32-bit programs' record-lock layouts. */
struct compat_flock {
	s16 l_type;
	s16 l_whence;
	s32 l_start;
	s32 l_len;
	s32 l_pid;
};
static_assert(sizeof(struct compat_flock) == 16);

struct compat_flock64 {
	s16 l_type;
	s16 l_whence;
	s64 l_start;
	s64 l_len;
	s32 l_pid;
} __attribute__((packed));
static_assert(sizeof(struct compat_flock64) == 24);

struct pt_regs;

extern "C" {
long do_fcntl(int fd, unsigned int cmd, unsigned long arg, struct file *filp);
long ksys_fcntl(unsigned int fd, unsigned int cmd, unsigned long arg);
long do_compat_fcntl64(unsigned int fd, unsigned int cmd, u32 arg);
long kcompat_sys_fcntl(unsigned int fd, unsigned int cmd, u32 arg);
/* The 32-bit entry, with the 32-bit lock records. */
long __ia32_compat_sys_fcntl64(const struct pt_regs *regs);

int file_f_owner_allocate(struct file *file);
void file_f_owner_release(struct file *file);
void __f_setown(struct file *filp, struct pid *pid, enum pid_type type, int force);
int f_setown(struct file *filp, int who, int force);
void f_delown(struct file *filp);
pid_t f_getown(struct file *filp);

int fasync_helper(int fd, struct file *filp, int on, struct fasync_struct **fapp);
struct fasync_struct *fasync_insert_entry(int fd, struct file *filp, struct fasync_struct **fapp,
					  struct fasync_struct *new_entry);
int fasync_remove_entry(struct file *filp, struct fasync_struct **fapp);
struct fasync_struct *fasync_alloc(void);
void fasync_free(struct fasync_struct *fa);
void kill_fasync(struct fasync_struct **fp, int sig, int band);
void send_sigio(struct fown_struct *fown, int fd, int band);
/* Sends SIGURG to the file's owner; 1 when there was one. */
int send_sigurg(struct file *file);

}

/* ioctl: the commands every file answers, then the file's own. */
struct space_resv;
extern "C" {
int do_vfs_ioctl(struct file *filp, unsigned int fd, unsigned int cmd, unsigned long arg);
long vfs_ioctl(struct file *filp, unsigned int cmd, unsigned long arg);
long ksys_ioctl(unsigned int fd, unsigned int cmd, unsigned long arg);
long kcompat_sys_ioctl(unsigned int fd, unsigned int cmd, u32 arg);
long compat_ptr_ioctl(struct file *file, unsigned int cmd, unsigned long arg);
int ioctl_preallocate(struct file *filp, int mode, void __user *argp);
int compat_ioctl_preallocate(struct file *file, int mode, void __user *argp);
int ioctl_file_clone(struct file *dst_file, unsigned long srcfd, u64 off, u64 olen, u64 destoff);
int ioctl_get_fs_sysfs_path(struct file *file, void __user *argp);
}
