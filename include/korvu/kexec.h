/* Loading and starting another kernel: what the rest of the kernel asks. */
#pragma once

#include <korvu/atomic.h>
#include <korvu/types.h>

extern "C" {
/* A reboot into a loaded kernel is under way. */
extern bool kexec_in_progress;
/* Starts the loaded kernel image in place of this one. */
int kernel_kexec(void);

struct kimage;
/* Held (1) while an image is loaded, unloaded or started; taken only by
 * try, so that a crash never waits for it. */
extern atomic_t __kexec_lock;
/* The loaded kernel and the loaded crash kernel, or NULL. */
extern struct kimage *kexec_image;
extern struct kimage *kexec_crash_image;
}

static inline bool kexec_trylock(void)
{
	int unlocked = 0;

	return atomic_try_cmpxchg_acquire(&__kexec_lock, &unlocked, 1);
}
static inline void kexec_unlock(void) { atomic_set_release(&__kexec_lock, 0); }
