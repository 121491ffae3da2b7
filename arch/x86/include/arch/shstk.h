/* User shadow stacks: the feature bits a task has switched on and the hooks
 * of clone, exit, exec and signal delivery. */
#pragma once

#include <korvu/types.h>

struct task_struct;
struct ksignal;

/* arch_prctl codes, and the feature bits their argument names. */
#define APRCTL_SHSTK_ENABLE 0x5001
#define APRCTL_SHSTK_DISABLE 0x5002
#define APRCTL_SHSTK_LOCK 0x5003
#define APRCTL_SHSTK_UNLOCK 0x5004
#define APRCTL_SHSTK_STATUS 0x5005
#define APRCTL_SHSTK_SHSTK (1UL << 0)
#define APRCTL_SHSTK_WRSS (1UL << 1)

extern "C" {
long shstk_prctl(struct task_struct *task, int option, unsigned long arg2);
unsigned long shstk_alloc_thread_stack(struct task_struct *p, unsigned long clone_flags, unsigned long stack_size);
void shstk_free(struct task_struct *p);
void reset_thread_features(void);
int setup_signal_shadow_stack(struct ksignal *ksig);
int restore_signal_shadow_stack(void);
int shstk_update_last_frame(unsigned long val);
bool shstk_is_enabled(void);
unsigned long get_user_shstk_addr(void);
struct pt_regs;
long __ia32_sys_map_shadow_stack(const struct pt_regs *regs);
}
