/* Capabilities: the capability-set type, the checks every subsystem makes
 * and the capget/capset bodies. The decision itself is the security
 * modules'; these functions pick the credentials asked and record on the
 * caller that it used privilege. */
#pragma once

#include <korvu/types.h>
#include <korvu/uidgid.h>
#include <uapi/korvu/capability.h>

struct task_struct;
struct user_namespace;
struct file;
struct inode;
struct mnt_idmap;

typedef struct {
	u64 val;
} kernel_cap_t;

/* Every capability that exists: bits 0 to CAP_LAST_CAP. */
#define CAP_VALID_MASK ((1ULL << (CAP_LAST_CAP + 1)) - 1)
#define CAP_FULL_SET (kernel_cap_t{CAP_VALID_MASK})
#define CAP_EMPTY_SET (kernel_cap_t{0})

/* Options of security_capable. */
#define CAP_OPT_NONE 0x0
#define CAP_OPT_NOAUDIT 0x2
#define CAP_OPT_INSETID 0x4

static inline bool cap_raised(kernel_cap_t c, int flag) { return (c.val >> flag) & 1; }
static inline void cap_raise(kernel_cap_t &c, int flag) { c.val |= 1ULL << flag; }
static inline void cap_lower(kernel_cap_t &c, int flag) { c.val &= ~(1ULL << flag); }
static inline kernel_cap_t cap_combine(kernel_cap_t a, kernel_cap_t b) { return kernel_cap_t{a.val | b.val}; }
static inline kernel_cap_t cap_intersect(kernel_cap_t a, kernel_cap_t b) { return kernel_cap_t{a.val & b.val}; }
static inline bool cap_isclear(kernel_cap_t c) { return !c.val; }
static inline bool cap_isidentical(kernel_cap_t a, kernel_cap_t b) { return a.val == b.val; }
/* Whether every capability of a is also in set. */
static inline bool cap_issubset(kernel_cap_t a, kernel_cap_t set) { return !(a.val & ~set.val); }

/* A program file's capabilities as read for execution. */
struct cpu_vfs_cap_data {
	u32 magic_etc;
	kuid_t rootid;
	kernel_cap_t permitted;
	kernel_cap_t inheritable;
};

extern "C" {
extern int file_caps_enabled;

bool capable(int cap);
bool ns_capable(struct user_namespace *ns, int cap);
bool ns_capable_noaudit(struct user_namespace *ns, int cap);
bool ns_capable_setid(struct user_namespace *ns, int cap);
bool has_capability(struct task_struct *t, int cap);
bool has_capability_noaudit(struct task_struct *t, int cap);
bool has_ns_capability(struct task_struct *t, struct user_namespace *ns, int cap);
bool has_ns_capability_noaudit(struct task_struct *t, struct user_namespace *ns, int cap);
bool file_ns_capable(const struct file *file, struct user_namespace *ns, int cap);
bool ptracer_capable(struct task_struct *tsk, struct user_namespace *ns);
int file_caps_disable(char *str);
bool privileged_wrt_inode_uidgid(struct user_namespace *ns, struct mnt_idmap *idmap, const struct inode *inode);
/* Whether the caller holds cap in a namespace that can name both the
 * inode's owner and group through the mount's id mapping. */
bool capable_wrt_inode_uidgid(struct mnt_idmap *idmap, const struct inode *inode, int cap);

long __do_sys_capget(cap_user_header_t header, cap_user_data_t dataptr);
long __do_sys_capset(cap_user_header_t header, const cap_user_data_t data);
}
