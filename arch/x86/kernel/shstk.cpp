// User shadow stacks. The processors this kernel runs on here (QEMU's
// emulated ones) have none, and switching one on is not built: every
// request to map a shadow stack or enable one is refused as on a processor
// without the feature, so no task ever has the shadow-stack bit in
// thread.features, and the hooks of clone, exit, exec and signal delivery
// find it off. The feature bits themselves (status, lock, a tracer's
// unlock) work as everywhere.
#include <arch/cpufeature.h>
#include <arch/processor.h>
#include <arch/shstk.h>
#include <korvu/compat.h>
#include <korvu/errno.h>
#include <korvu/mm.h>
#include <korvu/sched.h>
#include <korvu/syscalls.h>
#include <korvu/uaccess.h>

extern "C" {

bool shstk_is_enabled(void)
{
	return cpu_feature_enabled(X86_FEATURE_USER_SHSTK) && (current->thread.features & APRCTL_SHSTK_SHSTK);
}

/* Write access to the shadow stack needs one to be enabled. */
static long wrss_control(bool enable)
{
	if (!cpu_feature_enabled(X86_FEATURE_USER_SHSTK))
		return -EOPNOTSUPP;
	if (!shstk_is_enabled())
		return -EPERM;
	return 0;
}

long shstk_prctl(struct task_struct *task, int option, unsigned long arg2)
{
	unsigned long features = arg2;
	struct thread_struct *t = &task->thread;

	if (option == APRCTL_SHSTK_STATUS)
		return put_user((u64)t->features, (u64 __user *)arg2);
	if (option == APRCTL_SHSTK_LOCK) {
		t->features_locked |= features;
		return 0;
	}
	/* Only a tracer takes a lock away, from a stopped tracee. */
	if (task != current) {
		if (option == APRCTL_SHSTK_UNLOCK) {
			t->features_locked &= ~features;
			return 0;
		}
		return -EINVAL;
	}
	if (features & t->features_locked)
		return -EPERM;
	if (features & (features - 1))
		return -EINVAL;

	if (option == APRCTL_SHSTK_DISABLE) {
		if (features & APRCTL_SHSTK_WRSS)
			return wrss_control(false);
		if (features & APRCTL_SHSTK_SHSTK)
			return cpu_feature_enabled(X86_FEATURE_USER_SHSTK) ? 0 : -EOPNOTSUPP;
		return -EINVAL;
	}
	if (option == APRCTL_SHSTK_ENABLE) {
		if (features & APRCTL_SHSTK_SHSTK)
			return -EOPNOTSUPP;
		if (features & APRCTL_SHSTK_WRSS)
			return wrss_control(true);
		return -EINVAL;
	}
	return -EINVAL;
}

/* A new thread of a task without a shadow stack has none either. */
unsigned long shstk_alloc_thread_stack(struct task_struct *p, unsigned long clone_flags, unsigned long stack_size)
{
	p->thread.shstk.base = 0;
	p->thread.shstk.size = 0;
	return 0;
}

void shstk_free(struct task_struct *p)
{
	if (!shstk_is_enabled() || p->mm != current->mm || !p->thread.shstk.base)
		return;
	if (WARN_ON_ONCE(!p->thread.shstk.size))
		return;
	int ret = vm_munmap(p->thread.shstk.base, p->thread.shstk.size);

	WARN_ON_ONCE(ret && ret != -EINTR);
	p->thread.shstk.size = 0;
}

void reset_thread_features(void)
{
	struct thread_struct *t = &current->thread;

	t->shstk.base = 0;
	t->shstk.size = 0;
	t->features = 0;
	t->features_locked = 0;
}

/* Without a shadow stack a signal frame has no shadow part. */
int setup_signal_shadow_stack(struct ksignal *ksig) { return 0; }

int restore_signal_shadow_stack(void) { return 0; }

int shstk_update_last_frame(unsigned long val) { return 0; }

unsigned long get_user_shstk_addr(void) { return 0; }

} // extern "C"

/* Checked in order; with the feature absent the first check refuses. */
SYSCALL_DEFINE3(map_shadow_stack, unsigned long, addr, unsigned long, size, unsigned int, flags)
{
	const unsigned int token = 1;

	if (!cpu_feature_enabled(X86_FEATURE_USER_SHSTK))
		return -EOPNOTSUPP;
	if (flags & ~token)
		return -EINVAL;
	if ((flags & token) && size < 8)
		return -ENOSPC;
	if (addr && addr < 0x100000000UL)
		return -ERANGE;
	if (PAGE_ALIGN(size) < size)
		return -EOVERFLOW;
	return -EOPNOTSUPP;
}
