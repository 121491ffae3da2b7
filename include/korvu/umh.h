/* The user-mode helper: programs the kernel starts on its own behalf
 * (core-dump pipes, reboot and power-off commands, ...), and the switch
 * that keeps them from starting while the system is being frozen or
 * stopped. */
#pragma once

#include <korvu/types.h>
#include <korvu/workqueue.h>

struct cred;
struct completion;

/* Wait modes of call_usermodehelper_exec. */
#define UMH_NO_WAIT 0x00
#define UMH_WAIT_EXEC 0x01 /* until the program has been executed */
#define UMH_WAIT_PROC 0x02 /* until it has exited */
#define UMH_KILLABLE 0x04  /* the wait may be killed */
#define UMH_FREEZABLE 0x08

struct subprocess_info {
	struct work_struct work;
	struct completion *complete; /* the waiter's, or NULL: then the worker frees */
	const char *path;
	char **argv;
	char **envp;
	int wait;
	int retval;
	int (*init)(struct subprocess_info *info, struct cred *new_cred);
	void (*cleanup)(struct subprocess_info *info);
	void *data;
};

enum umh_disable_depth {
	UMH_ENABLED = 0,
	UMH_FREEZING,
	UMH_DISABLED,
};

extern "C" {
struct subprocess_info *call_usermodehelper_setup(const char *path, char **argv, char **envp, gfp_t gfp_mask,
						  int (*init)(struct subprocess_info *info, struct cred *new_cred),
						  void (*cleanup)(struct subprocess_info *info), void *data);
/* Always consumes sub_info. */
int call_usermodehelper_exec(struct subprocess_info *sub_info, int wait);
int call_usermodehelper(const char *path, char **argv, char **envp, int wait);
int __usermodehelper_disable(enum umh_disable_depth depth);
void __usermodehelper_set_disable_depth(enum umh_disable_depth depth);
int usermodehelper_read_trylock(void);
long usermodehelper_read_lock_wait(long timeout);
void usermodehelper_read_unlock(void);
}

static inline int usermodehelper_disable(void) { return __usermodehelper_disable(UMH_DISABLED); }
static inline void usermodehelper_enable(void) { __usermodehelper_set_disable_depth(UMH_ENABLED); }
