// Security hooks of the credential, capability and user-namespace code.
//
// Until security modules: the capability module is the only module and is
// called directly; hooks it does not implement allow, and credentials carry
// no security blobs, so preparation, allocation and freeing of a blob have
// nothing to do.
#include <korvu/cred.h>
#include <korvu/errno.h>
#include <korvu/security.h>

extern "C" {

int security_capable(const struct cred *cred, struct user_namespace *ns, int cap, unsigned int opts)
{
	return cap_capable(cred, ns, cap, opts);
}

int security_capget(struct task_struct *target, kernel_cap_t *effective, kernel_cap_t *inheritable,
		    kernel_cap_t *permitted)
{
	return cap_capget(target, effective, inheritable, permitted);
}

int security_capset(struct cred *new_cred, const struct cred *old, const kernel_cap_t *effective,
		    const kernel_cap_t *inheritable, const kernel_cap_t *permitted)
{
	return cap_capset(new_cred, old, effective, inheritable, permitted);
}

int security_prepare_creds(struct cred *new_cred, const struct cred *old, gfp_t gfp) { return 0; }
int security_cred_alloc_blank(struct cred *cred, gfp_t gfp) { return 0; }
void security_cred_free(struct cred *cred) { cred->security = nullptr; }
int security_kernel_act_as(struct cred *new_cred, u32 secid) { return 0; }

/* No module translates security contexts. */
int security_secctx_to_secid(const char *secdata, u32 seclen, u32 *secid) { return -EOPNOTSUPP; }

int security_kernel_create_files_as(struct cred *new_cred, struct inode *inode) { return 0; }
int security_create_user_ns(const struct cred *cred) { return 0; }
int security_task_fix_setgroups(struct cred *new_cred, const struct cred *old) { return 0; }
int security_bprm_creds_from_file(struct korvu_binprm *bprm, struct file *file)
{
	return cap_bprm_creds_from_file(bprm, file);
}

int security_task_fix_setuid(struct cred *new_cred, const struct cred *old, int flags)
{
	return cap_task_fix_setuid(new_cred, old, flags);
}
int security_task_fix_setgid(struct cred *new_cred, const struct cred *old, int flags) { return 0; }
int security_task_setnice(struct task_struct *p, int nice) { return 0; }
int security_task_setioprio(struct task_struct *p, int ioprio) { return 0; }
int security_task_getioprio(struct task_struct *p) { return 0; }
int security_task_setscheduler(struct task_struct *p) { return 0; }
int security_task_getscheduler(struct task_struct *p) { return 0; }

/* No module labels per-process inodes. */
void security_task_to_inode(struct task_struct *p, struct inode *inode) {}
/* Nor anonymous inodes. */
int security_inode_init_security_anon(struct inode *inode, const struct qstr *name, const struct inode *context_inode)
{
	return 0;
}

/* The capability module decides alone; Yama and the other modules that
 * have ptrace and prctl rules are not built. */
int security_ptrace_access_check(struct task_struct *child, unsigned int mode)
{
	return cap_ptrace_access_check(child, mode);
}

int security_ptrace_traceme(struct task_struct *parent) { return cap_ptrace_traceme(parent); }

int security_task_prctl(int option, unsigned long arg2, unsigned long arg3, unsigned long arg4, unsigned long arg5)
{
	return cap_task_prctl(option, arg2, arg3, arg4, arg5);
}

} // extern "C"
