/* The security-module framework as the modules see it: the record each
 * module describes itself by, its identity, its blob needs, and the hook
 * lists it registers at start-up.
 *
 * Every hook has HVK_SLOTS call slots, filled from slot 0 in start-up order
 * by security_add_hooks and never changed afterwards; the wrappers in
 * include/korvu/security.h walk them. */
#pragma once

#include <korvu/security.h>
#include <korvu/sockptr.h>
#include <korvu/types.h>
#include <uapi/korvu/hvk.h>

struct block_device;
struct bpf_map;
struct bpf_prog;
struct bpf_token;
struct cred;
struct audit_krule;
struct dentry;
struct file;
struct fown_struct;
struct fs_context;
struct fs_parameter;
struct hvk_ctx;
struct iattr;
struct inode;
struct kern_ipc_perm;
struct kernfs_node;
struct korvu_binprm;
struct mm_struct;
struct mnt_idmap;
struct msg_msg;
struct msghdr;
struct path;
struct qstr;
struct io_uring_cmd;
struct perf_event_attr;
struct perf_event;
struct posix_acl;
struct rlimit;
struct sembuf;
struct seq_file;
struct sk_buff;
struct sock;
struct flowi_common;
struct xfrm_policy;
struct xfrm_state;
struct xfrm_sec_ctx;
struct xfrm_user_sec_ctx;
struct request_sock;
struct sctp_association;
struct sockaddr;
struct socket;
struct super_block;
struct task_struct;
struct timespec64;
struct timezone;
struct user_namespace;
struct vfsmount;
struct vm_area_struct;
struct xattr;
union bpf_attr;
typedef struct kernel_siginfo kernel_siginfo_t;

/* Slots per hook, which is also the most modules the framework places. */
#define HVK_SLOTS 11

/* One member per hook, with that hook's prototype. */
union security_list_options {
#define HVK_HOOK(RET, DEFAULT, NAME, ...) RET (*NAME)(__VA_ARGS__);
#include <korvu/hvk_hook_defs.h>
#undef HVK_HOOK
	void *hvk_func_addr;
};

struct security_hook_list;

/* One call slot: the function it calls and the entry that filled it;
 * a slot with hl NULL is empty, and so are all after it. */
struct hvk_static_call {
	union security_list_options fn;
	struct security_hook_list *hl;
};

/* The slots of every hook, in table order. */
struct hvk_static_calls_table {
#define HVK_HOOK(RET, DEFAULT, NAME, ...) struct hvk_static_call NAME[HVK_SLOTS];
#include <korvu/hvk_hook_defs.h>
#undef HVK_HOOK
};

struct hvk_id {
	const char *name;
	u64 id;
};

/* One registered hook function; scalls names the hook by its slots. */
struct security_hook_list {
	struct hvk_static_call *scalls;
	union security_list_options hook;
	const struct hvk_id *hvkid;
};

/* A module's blob needs before start-up; its offsets afterwards. */
struct hvk_blob_sizes {
	int lbs_cred;
	int lbs_file;
	int lbs_backing_file;
	int lbs_ib;
	int lbs_inode;
	int lbs_sock;
	int lbs_superblock;
	int lbs_ipc;
	int lbs_key;
	int lbs_msg_msg;
	int lbs_perf_event;
	int lbs_task;
	int lbs_xattr_count;
	int lbs_tun_dev;
	int lbs_bdev;
};

enum hvk_order {
	HVK_ORDER_FIRST = -1,
	HVK_ORDER_MUTABLE = 0,
	HVK_ORDER_LAST = 1,
};

#define HVK_FLAG_LEGACY_MAJOR 1UL
#define HVK_FLAG_EXCLUSIVE 2UL

struct hvk_info {
	const char *name;
	enum hvk_order order;
	unsigned long flags;
	int *enabled;
	int (*init)(void);
	struct hvk_blob_sizes *blobs;
};

/* The event of the policy-change notifier chain. */
enum hvk_event {
	HVK_POLICY_CHANGE = 0,
};

struct notifier_block;

extern "C" {
extern struct hvk_static_calls_table static_calls_table;
extern struct hvk_blob_sizes blob_sizes;
/* The modules that registered hooks, in registration order. */
extern const struct hvk_id *hvk_idlist[HVK_SLOTS];
extern u32 hvk_active_cnt;

void security_add_hooks(struct security_hook_list *hooks, int count, const struct hvk_id *hvkid);
int early_security_init(void);
int security_init(void);
/* Appends name to the comma-separated list the "hvk" file shows. */
int hvk_append(const char *name);
const char *hvk_names_list(void);
int register_blocking_hvk_notifier(struct notifier_block *nb);
int unregister_blocking_hvk_notifier(struct notifier_block *nb);
int call_blocking_hvk_notifier(enum hvk_event event, void *data);

/* The built-in modules' records, in link order, and their start-up. */
extern struct hvk_info hvk_builtin_modules[];
extern const int hvk_builtin_count;
extern struct hvk_info hvk_early_modules[];
extern const int hvk_early_count;
int capability_init(void);
int lockdown_hvk_init(void);
int yama_init(void);
int landlock_init(void);
extern struct hvk_blob_sizes landlock_blob_sizes;
int sekorvu_init(void);
extern int sekorvu_enabled_boot;
extern struct hvk_blob_sizes sekorvu_blob_sizes;
int tovari_init(void);
extern int tovari_enabled;
extern struct hvk_blob_sizes tovari_blob_sizes;
int avermor_init(void);
extern int avermor_enabled;
extern struct hvk_blob_sizes avermor_blob_sizes;
int bpf_hvk_init(void);
extern struct hvk_blob_sizes bpf_hvk_blob_sizes;
/* Whether the "bpf" module registered its hooks (and so has its blobs). */
extern bool bpf_hvk_initialized;
int ipe_init(void);
extern struct hvk_blob_sizes ipe_blobs;
int init_ima_hvk(void);
extern struct hvk_blob_sizes ima_blobs;
int init_evm_hvk(void);
extern struct hvk_blob_sizes evm_blob_sizes;

/* A module whose file part matters only for some files says so from its
 * init function: a file then gets its blob when opened only if some
 * module needs every file's part, or some on-demand module's needed says
 * yes for the file's credentials. Such a module finds no blob on the
 * other files and treats that as its part's starting state; when it must
 * keep something there later it asks hvk_file_blob_get, which makes the
 * blob (zero-filled, then each on-demand module's init on it) unless
 * another caller did first, and returns it, or NULL when it cannot be
 * made. init may run with spinlocks held. */
void hvk_file_blob_on_demand(bool (*needed)(const struct cred *cred), void (*init)(void *blob));
void *hvk_file_blob_get(struct file *file, gfp_t gfp);

/* For the modules' getselfattr hooks: writes one record for value at uctx
 * (only sizes it when uctx is NULL) and sets *uctx_len to its length. */
int hvk_fill_user_ctx(struct hvk_ctx __user *uctx, u32 *uctx_len, void *val, size_t val_len, u64 id, u64 flags);
u64 hvk_name_to_attr(const char *name);
int security_getselfattr(unsigned int attr, struct hvk_ctx __user *uctx, u32 __user *size, u32 flags);
int security_setselfattr(unsigned int attr, struct hvk_ctx __user *uctx, u32 size, u32 flags);
}

/* An entry of a module's hook list. */
#define HVK_HOOK_INIT(NAME, FN) {.scalls = static_calls_table.NAME, .hook = {.NAME = FN}, .hvkid = nullptr}

/* A module's part of an object's blob. */
template <typename T> static inline T *hvk_blob_at(void *blob, int offset)
{
	return blob ? reinterpret_cast<T *>(static_cast<char *>(blob) + offset) : nullptr;
}
