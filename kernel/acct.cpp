/* Process accounting. A privileged task names a file through acct(2); from
 * then on each process of its pid namespace (or of a namespace below) that
 * ends appends one 64-byte record there. The file is held through a
 * private clone of its mount and a pin on the mount itself, so unmounting
 * the file system switches accounting off (writing one last record) rather
 * than failing. Writing pauses while the file system is nearly full. */
#include <korvu/acct.h>
#include <korvu/atomic.h>
#include <korvu/capability.h>
#include <korvu/completion.h>
#include <korvu/cred.h>
#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/fdtable.h>
#include <korvu/fs.h>
#include <korvu/fs_file.h>
#include <korvu/fs_pin.h>
#include <korvu/fs_super.h>
#include <korvu/init.h>
#include <korvu/jiffies.h>
#include <korvu/kdev_t.h>
#include <korvu/mm.h>
#include <korvu/mmap_lock.h>
#include <korvu/mount.h>
#include <korvu/mutex.h>
#include <korvu/pid.h>
#include <korvu/pid_namespace.h>
#include <korvu/printk.h>
#include <korvu/rcupdate.h>
#include <korvu/sched.h>
#include <korvu/sched/signal.h>
#include <korvu/slab.h>
#include <korvu/stat.h>
#include <korvu/string.h>
#include <korvu/syscalls.h>
#include <korvu/sysctl.h>
#include <korvu/timekeeping.h>
#include <korvu/tty.h>
#include <korvu/uidgid.h>
#include <korvu/workqueue.h>

#include <uapi/korvu/acct.h>
#include <uapi/korvu/fcntl.h>
#include <uapi/korvu/resource.h>

static_assert(sizeof(struct acct_v3) == 64);

/* Resume percentage, suspend percentage, seconds between space checks. */
static int acct_parm[3] = {4, 2, 30};
#define RESUME (acct_parm[0])
#define SUSPEND (acct_parm[1])
#define ACCT_TIMEOUT (acct_parm[2])

struct bsd_acct_struct {
	struct fs_pin pin;
	atomic_long_t count;
	struct rcu_head rcu;
	struct mutex lock;
	bool active;
	bool check_space;
	unsigned long needcheck;
	struct file *file;
	struct pid_namespace *ns;
	struct work_struct work;
	struct completion done;
	struct acct_v3 ac;
};

static DEFINE_MUTEX(acct_on_mutex);

static struct bsd_acct_struct *to_acct(struct fs_pin *p) { return container_of(p, struct bsd_acct_struct, pin); }

extern "C" {

u16 encode_comp_t(u64 value)
{
	const int mantsize = 13, expsize = 3;
	const u64 maxfract = (1ULL << mantsize) - 1;
	int exp = 0, rnd = 0;

	while (value > maxfract) {
		rnd = (int)(value & 4);
		value >>= 3;
		exp++;
	}
	if (rnd) {
		value++;
		if (value > maxfract) {
			value >>= 3;
			exp++;
		}
	}
	if (exp > (1 << expsize) - 1)
		return 0xffff;
	return (u16)(((u64)exp << mantsize) + value);
}

u32 encode_float(u64 value)
{
	unsigned int exp = 190;

	if (value == 0)
		return 0;
	while ((s64)value > 0) {
		value <<= 1;
		exp--;
	}
	return (exp << 23) | (u32)((value >> 40) & 0x7fffffU);
}

} // extern "C"

/* The record counts 1/100 s; the kernel keeps nanoseconds. */
static u64 ns_to_ahz(u64 ns) { return ns / 10000000ULL; }

static void acct_put(struct bsd_acct_struct *acct)
{
	if (atomic_long_dec_and_test(&acct->count))
		kfree_rcu(acct, rcu);
}

/* The namespace's instance, referenced and locked; nullptr when it has none. */
static struct bsd_acct_struct *acct_get(struct pid_namespace *ns)
{
	for (;;) {
		rcu_read_lock();
		struct fs_pin *pin = READ_ONCE(ns->bacct);
		if (!pin) {
			rcu_read_unlock();
			return nullptr;
		}
		struct bsd_acct_struct *res = to_acct(pin);
		if (!atomic_long_inc_not_zero(&res->count)) {
			/* Being freed: the pointer is about to change. */
			rcu_read_unlock();
			schedule_timeout_uninterruptible(1);
			continue;
		}
		rcu_read_unlock();
		mutex_lock(&res->lock);
		if (READ_ONCE(ns->bacct) == pin)
			return res;
		mutex_unlock(&res->lock);
		acct_put(res);
	}
}

/* Examines free space at most once per interval; whether to write. */
static bool check_free_space(struct bsd_acct_struct *acct)
{
	struct kstatfs sbuf;

	if (!acct->check_space)
		return acct->active;
	if (vfs_statfs(&acct->file->f_path, &sbuf))
		return acct->active;
	bool was = acct->active;
	acct->active = acct_space_verdict(was, sbuf.f_bavail, sbuf.f_blocks, RESUME, SUSPEND);
	if (was && !acct->active)
		pr_info("Process accounting paused\n");
	else if (!was && acct->active)
		pr_info("Process accounting resumed\n");
	acct->needcheck = jiffies + (unsigned long)ACCT_TIMEOUT * HZ;
	return acct->active;
}

/* Builds the record of the current task into acct->ac. */
static void fill_ac(struct bsd_acct_struct *acct)
{
	struct acct_v3 *ac = &acct->ac;
	struct task_struct *tsk = current;
	struct pacct_struct *pacct = &tsk->signal->pacct;

	if (time_is_after_jiffies(acct->needcheck)) {
		acct->check_space = false;
		if (!acct->active)
			return;
	} else {
		acct->check_space = true;
	}

	memset(ac, 0, sizeof(*ac));
	ac->ac_version = ACCT_VERSION;
	strscpy(ac->ac_comm, tsk->comm, sizeof(ac->ac_comm));

	u64 run_ns = ktime_get_ns() - tsk->group_leader->start_time;
	ac->ac_etime = encode_float(ns_to_ahz(run_ns));
	s64 btime = ktime_get_real_seconds() - (s64)(run_ns / NSEC_PER_SEC);
	ac->ac_btime = btime < 0 ? 0 : btime > 0xffffffffLL ? 0xffffffffU : (u32)btime;

	spin_lock_irq(&tsk->sighand->siglock);
	struct tty_struct *tty = tsk->signal->tty;
	if (tty) {
		dev_t dev = tty_devnum(tty);
		ac->ac_tty = (u16)((MAJOR(dev) << 8) | MINOR(dev));
	}
	ac->ac_utime = encode_comp_t(ns_to_ahz(pacct->ac_utime));
	ac->ac_stime = encode_comp_t(ns_to_ahz(pacct->ac_stime));
	ac->ac_flag = (u8)pacct->ac_flag;
	ac->ac_mem = encode_comp_t(pacct->ac_mem);
	ac->ac_minflt = encode_comp_t(pacct->ac_minflt);
	ac->ac_majflt = encode_comp_t(pacct->ac_majflt);
	ac->ac_exitcode = (u32)pacct->ac_exitcode;
	spin_unlock_irq(&tsk->sighand->siglock);

	struct user_namespace *ns = acct->file->f_cred->user_ns;
	const struct cred *cred = current_cred();
	ac->ac_uid = from_kuid_munged(ns, cred->uid);
	ac->ac_gid = from_kgid_munged(ns, cred->gid);
	ac->ac_pid = (u32)task_tgid_nr_ns(tsk, acct->ns);
	rcu_read_lock();
	ac->ac_ppid = (u32)task_tgid_nr_ns(rcu_dereference(tsk->real_parent), acct->ns);
	rcu_read_unlock();
}

static void acct_write_process(struct bsd_acct_struct *acct)
{
	struct file *file = acct->file;
	const struct cred *orig = override_creds(file->f_cred);

	if (check_free_space(acct)) {
		if (S_ISREG(file_inode(file)->i_mode)) {
			loff_t pos = 0;

			file_start_write(file);
			/* A lost record is not an error of the exiting task. */
			(void)__kernel_write(file, &acct->ac, sizeof(acct->ac), &pos);
			file_end_write(file);
		}
	}
	revert_creds(orig);
}

static void do_acct_process(struct bsd_acct_struct *acct)
{
	struct rlimit *fsize = &current->signal->rlim[RLIMIT_FSIZE];
	unsigned long flim = fsize->rlim_cur;

	/* The record is whole even when the process may not grow files. */
	fsize->rlim_cur = RLIM_INFINITY;
	fill_ac(acct);
	acct_write_process(acct);
	fsize->rlim_cur = flim;
}

static void close_work(struct work_struct *work)
{
	struct bsd_acct_struct *acct = container_of(work, struct bsd_acct_struct, work);
	struct file *file = acct->file;

	acct_write_process(acct);
	if (file->f_op->flush)
		file->f_op->flush(file, nullptr);
	__fput_sync(file);
	complete(&acct->done);
}

extern "C" void acct_pin_kill(struct fs_pin *pin)
{
	struct bsd_acct_struct *acct = to_acct(pin);

	mutex_lock(&acct->lock);
	fill_ac(acct);
	INIT_WORK(&acct->work, close_work);
	init_completion(&acct->done);
	schedule_work(&acct->work);
	wait_for_completion(&acct->done);
	cmpxchg(&acct->ns->bacct, pin, (struct fs_pin *)nullptr);
	mutex_unlock(&acct->lock);
	pin_remove(pin);
	acct_put(acct);
}

static int acct_on(struct filename *pathname)
{
	struct pid_namespace *ns = task_active_pid_ns(current);

	struct bsd_acct_struct *acct = (struct bsd_acct_struct *)kzalloc(sizeof(*acct), GFP_KERNEL);
	if (!acct)
		return -ENOMEM;

	struct file *file = file_open_name(pathname, O_WRONLY | O_APPEND | O_LARGEFILE, 0);
	if (IS_ERR(file)) {
		kfree(acct);
		return (int)PTR_ERR(file);
	}
	int err = 0;
	if (!S_ISREG(file_inode(file)->i_mode))
		err = -EACCES;
	else if ((file_inode(file)->i_sb->s_flags & (SB_NOUSER | SB_KERNMOUNT)) ||
		 (file_inode(file)->i_sb->s_iflags & SB_I_USERNS_VISIBLE))
		err = -EINVAL;
	else if (!(file->f_mode & FM_CAN_WRITE))
		err = -EIO;
	if (err) {
		kfree(acct);
		filp_close(file, nullptr);
		return err;
	}

	struct vfsmount *internal = mnt_clone_internal(&file->f_path);
	if (IS_ERR(internal)) {
		kfree(acct);
		filp_close(file, nullptr);
		return (int)PTR_ERR(internal);
	}
	err = mnt_get_write_access(internal);
	if (err) {
		mntput(internal);
		kfree(acct);
		filp_close(file, nullptr);
		return err;
	}
	/* The file now keeps the clone; the pin watches the mount it was
	 * opened on, whose write access and reference go below. */
	struct vfsmount *mnt = file->f_path.mnt;
	file->f_path.mnt = internal;

	atomic_long_set(&acct->count, 1);
	init_fs_pin(&acct->pin, acct_pin_kill);
	acct->file = file;
	acct->needcheck = jiffies;
	acct->ns = ns;
	mutex_init(&acct->lock);
	INIT_WORK(&acct->work, close_work);
	init_completion(&acct->done);

	mutex_lock(&acct->lock);
	pin_insert(&acct->pin, mnt);

	rcu_read_lock();
	struct fs_pin *old = xchg(&ns->bacct, &acct->pin);
	mutex_unlock(&acct->lock);
	if (old)
		pin_kill(old); /* leaves the RCU section */
	else
		rcu_read_unlock();
	mnt_put_write_access(mnt);
	mntput(mnt);
	return 0;
}

/* Switches the namespace's accounting off, writing its last record. */
static void acct_off(struct pid_namespace *ns)
{
	rcu_read_lock();
	struct fs_pin *pin = READ_ONCE(ns->bacct);
	if (pin)
		pin_kill(pin); /* leaves the RCU section */
	else
		rcu_read_unlock();
}

SYSCALL_DEFINE1(acct, const char __user *, name)
{
	if (!capable(CAP_SYS_PACCT))
		return -EPERM;
	if (!name) {
		acct_off(task_active_pid_ns(current));
		return 0;
	}
	struct filename *tmp = getname(name);
	if (IS_ERR(tmp))
		return PTR_ERR(tmp);
	mutex_lock(&acct_on_mutex);
	int err = acct_on(tmp);
	mutex_unlock(&acct_on_mutex);
	putname(tmp);
	return err;
}

/* Its one argument is a pointer: the 32-bit entry is the same call. */

extern "C" void acct_exit_ns(struct pid_namespace *ns) { acct_off(ns); }

extern "C" void acct_collect(long exitcode, int group_dead)
{
	struct task_struct *tsk = current;
	struct pacct_struct *pacct = &tsk->signal->pacct;

	if (group_dead) {
		unsigned long vsize = 0;

		if (tsk->mm) {
			struct mm_struct *mm = tsk->mm;
			VMA_ITERATOR(vmi, mm, 0);
			struct vm_area_struct *vma;

			mmap_read_lock(mm);
			for_each_vma(vmi, vma)
				vsize += vma->vm_end - vma->vm_start;
			mmap_read_unlock(mm);
		}
		spin_lock_irq(&tsk->sighand->siglock);
		pacct->ac_mem = vsize / 1024;
		spin_unlock_irq(&tsk->sighand->siglock);
	}

	spin_lock_irq(&tsk->sighand->siglock);
	if (thread_group_leader(tsk)) {
		pacct->ac_exitcode = exitcode;
		if (tsk->flags & TASKF_FORKNOEXEC)
			pacct->ac_flag |= AFORK;
	}
	if (tsk->flags & TASKF_SUPERPRIV)
		pacct->ac_flag |= ASU;
	if (tsk->flags & PF_DUMPCORE)
		pacct->ac_flag |= ACORE;
	if (tsk->flags & PF_SIGNALED)
		pacct->ac_flag |= AXSIG;
	pacct->ac_utime += tsk->utime;
	pacct->ac_stime += tsk->stime;
	pacct->ac_minflt += tsk->min_flt;
	pacct->ac_majflt += tsk->maj_flt;
	spin_unlock_irq(&tsk->sighand->siglock);
}

extern "C" void acct_process(void)
{
	struct pid_namespace *ns = task_active_pid_ns(current);

	/* Most systems account nothing: find the first namespace that does. */
	for (; ns; ns = ns->parent)
		if (READ_ONCE(ns->bacct))
			break;
	for (; ns; ns = ns->parent) {
		struct bsd_acct_struct *acct = acct_get(ns);
		if (!acct)
			continue;
		do_acct_process(acct);
		mutex_unlock(&acct->lock);
		acct_put(acct);
	}
}

static const struct ctl_table kern_acct_table[] = {
	{
		.procname = "acct",
		.data = &acct_parm,
		.maxlen = 3 * sizeof(int),
		.mode = 0644,
		.proc_handler = proc_dointvec,
	},
};

static int __init kernel_acct_sysctls_init(void)
{
	register_sysctl_init("kernel", kern_acct_table);
	return 0;
}
late_initcall(kernel_acct_sysctls_init);
