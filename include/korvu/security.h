/* Security hooks: what credentials, capabilities, user namespaces, the
 * VFS, mounts, the clock and memory commitment ask of the security
 * modules (0 to allow, a negative error to refuse). Each wrapper asks the
 * modules in start-up order (include/korvu/hvk_hooks.h). */
#pragma once

#include <korvu/capability.h>
#include <korvu/gfp_types.h>
#include <korvu/kernel_read_file.h>
#include <korvu/key.h>
#include <korvu/sockptr.h>
#include <korvu/uidgid.h>
#include <korvu/types.h>

struct cred;
struct file;
struct super_block;
struct socket;
struct sock;
struct sockaddr;
struct msghdr;
struct sk_buff;
struct flowi_common;
struct xfrm_policy;
struct xfrm_state;
struct xfrm_sec_ctx;
struct xfrm_user_sec_ctx;
struct request_sock;
struct sctp_association;
struct path;
struct dentry;
struct inode;
struct korvu_binprm;
struct qstr;
struct io_uring_cmd;
struct perf_event_attr;
struct perf_event;
struct posix_acl;
struct mnt_idmap;
struct rlimit;
typedef int pid_t;
struct task_struct;
struct fown_struct;
struct user_namespace;

extern "C" {
int security_capable(const struct cred *cred, struct user_namespace *ns, int cap, unsigned int opts);
int security_capget(struct task_struct *target, kernel_cap_t *effective, kernel_cap_t *inheritable,
		    kernel_cap_t *permitted);
int security_capset(struct cred *new_cred, const struct cred *old, const kernel_cap_t *effective,
		    const kernel_cap_t *inheritable, const kernel_cap_t *permitted);
int security_prepare_creds(struct cred *new_cred, const struct cred *old, gfp_t gfp);
int security_cred_alloc_blank(struct cred *cred, gfp_t gfp);
/* The per-process attribute files of /proc: the module with the given
 * identifier (0: the first active one) answers; with none, -EINVAL. */
int security_getprocattr(struct task_struct *p, int lsmid, const char *name, char **value);
int security_setprocattr(int lsmid, const char *name, void *value, size_t size);
void security_cred_free(struct cred *cred);
int security_kernel_act_as(struct cred *new_cred, u32 secid);
int security_secctx_to_secid(const char *secdata, u32 seclen, u32 *secid);
int security_kernel_create_files_as(struct cred *new_cred, struct inode *inode);
int security_create_user_ns(const struct cred *cred);
int security_task_fix_setgroups(struct cred *new_cred, const struct cred *old);
int security_task_fix_setuid(struct cred *new_cred, const struct cred *old, int flags);
int security_task_fix_setgid(struct cred *new_cred, const struct cred *old, int flags);
int security_task_setnice(struct task_struct *p, int nice);
int security_task_setioprio(struct task_struct *p, int ioprio);
int security_task_getioprio(struct task_struct *p);
int security_task_setscheduler(struct task_struct *p);
int security_task_getscheduler(struct task_struct *p);
int security_task_setpgid(struct task_struct *p, pid_t pgid);
int security_task_getpgid(struct task_struct *p);
int security_task_getsid(struct task_struct *p);
void security_task_getsecid_obj(struct task_struct *p, u32 *secid);
void security_cred_getsecid(const struct cred *c, u32 *secid);
int security_task_prlimit(const struct cred *cred, const struct cred *tcred, unsigned int flags);
int security_task_setrlimit(struct task_struct *p, unsigned int resource, struct rlimit *new_rlim);
int security_task_movememory(struct task_struct *p);
int security_syslog(int type);
int security_uring_override_creds(const struct cred *new_cred);
int security_quotactl(int cmds, int type, int id, const struct super_block *sb);
int security_quota_on(struct dentry *dentry);
int security_path_notify(const struct path *path, u64 mask, unsigned int obj_type);
void security_task_to_inode(struct task_struct *p, struct inode *inode);
int security_inode_init_security_anon(struct inode *inode, const struct qstr *name, const struct inode *context_inode);
/* A new inode's security attributes, handed to the file system's callback
 * as an array of name/value pairs ended by a NULL name. */
struct xattr;
typedef int (*initxattrs)(struct inode *inode, const struct xattr *xattr_array, void *fs_data);
int security_inode_init_security(struct inode *inode, struct inode *dir, const struct qstr *qstr,
				 initxattrs callback, void *fs_data);

/* The capability module's rules. */
int cap_capable(const struct cred *cred, struct user_namespace *targ_ns, int cap, unsigned int opts);
int cap_capget(const struct task_struct *target, kernel_cap_t *effective, kernel_cap_t *inheritable,
	       kernel_cap_t *permitted);
int cap_capset(struct cred *new_cred, const struct cred *old, const kernel_cap_t *effective,
	       const kernel_cap_t *inheritable, const kernel_cap_t *permitted);
int cap_task_fix_setuid(struct cred *new_cred, const struct cred *old, int flags);
int cap_bprm_creds_from_file(struct korvu_binprm *bprm, struct file *file);
/* The new credentials of an execution from its program file. */
int security_bprm_creds_from_file(struct korvu_binprm *bprm, struct file *file);
struct cpu_vfs_cap_data;
struct dentry;
struct mnt_idmap;
int get_vfs_caps_from_disk(struct mnt_idmap *idmap, const struct dentry *dentry, struct cpu_vfs_cap_data *cpu_caps);
/* The form a "security.capability" value being written is stored in: its
 * size, with *ivalue replaced by a new buffer the caller frees when the
 * record had to be rebuilt. */
int cap_convert_nscap(struct mnt_idmap *idmap, struct dentry *dentry, const void **ivalue, size_t size);
int cap_inode_getsecurity(struct mnt_idmap *idmap, struct inode *inode, const char *name, void **buffer, bool alloc);
int cap_inode_setxattr(struct dentry *dentry, const char *name, const void *value, size_t size, int flags);
int cap_inode_removexattr(struct mnt_idmap *idmap, struct dentry *dentry, const char *name);
int cap_inode_need_killpriv(struct dentry *dentry);
int cap_inode_killpriv(struct mnt_idmap *idmap, struct dentry *dentry);
int cap_ptrace_access_check(struct task_struct *child, unsigned int mode);
struct mm_struct;
struct timespec64;
struct timezone;
extern unsigned long dac_mmap_min_addr;
struct ctl_table;
/* The "vm" entry "mmap_min_addr": sets dac_mmap_min_addr and with it
 * mmap_min_addr. */
int mmap_min_addr_handler(const struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos);
int init_mmap_min_addr(void);
int cap_settime(const struct timespec64 *ts, const struct timezone *tz);
int cap_task_setscheduler(struct task_struct *p);
int cap_task_setioprio(struct task_struct *p, int ioprio);
int cap_task_setnice(struct task_struct *p, int nice);
int cap_mmap_addr(unsigned long addr);
int cap_mmap_file(struct file *file, unsigned long reqprot, unsigned long prot, unsigned long flags);
int cap_vm_enough_memory(struct mm_struct *mm, long pages);
int cap_ptrace_traceme(struct task_struct *parent);
int cap_task_prctl(int option, unsigned long arg2, unsigned long arg3, unsigned long arg4, unsigned long arg5);

int security_inode_setxattr(struct mnt_idmap *idmap, struct dentry *dentry, const char *name, const void *value,
			    size_t size, int flags);
int security_inode_removexattr(struct mnt_idmap *idmap, struct dentry *dentry, const char *name);
void security_inode_post_setxattr(struct dentry *dentry, const char *name, const void *value, size_t size, int flags);
void security_inode_post_removexattr(struct dentry *dentry, const char *name);
/* The "security." attribute a module keeps for the inode, in the
 * reader's form (-EOPNOTSUPP: none does). */
int security_inode_getsecurity(struct mnt_idmap *idmap, struct inode *inode, const char *name, void **buffer,
			       bool alloc);
int security_bprm_creds_for_exec(struct korvu_binprm *bprm);
int security_bprm_check(struct korvu_binprm *bprm);
void security_bprm_committing_creds(const struct korvu_binprm *bprm);
void security_bprm_committed_creds(const struct korvu_binprm *bprm);
void security_transfer_creds(struct cred *new_cred, const struct cred *old);
int security_file_alloc(struct file *file);
/* The last reference to an open file is going: its path and counts are still valid. */
void security_file_release(struct file *file);
void security_file_free(struct file *file);
/* A backing file's own blob, beside its file blob; the user file is the
 * one it stands behind. */
int security_backing_file_alloc(struct file *backing_file, const struct file *user_file);
void security_backing_file_free(struct file *backing_file);
int security_mmap_addr(unsigned long addr);
int security_sb_remount(struct super_block *sb, void *mnt_opts);
/* 0 when a new mount with these options may share the superblock. */
int security_sb_mnt_opts_compat(struct super_block *sb, void *mnt_opts);
/* Gives newsb the labelling of oldsb, for file systems that make one
 * superblock from another. */
int security_sb_clone_mnt_opts(const struct super_block *oldsb, struct super_block *newsb, unsigned long kern_flags,
			       unsigned long *set_kern_flags);
struct kernel_siginfo;
int security_task_kill(struct task_struct *p, struct kernel_siginfo *info, int sig, const struct cred *cred);
int security_task_alloc(struct task_struct *task, unsigned long clone_flags);
void security_task_free(struct task_struct *task);
int hvk_blob_alloc(void **dest, size_t size, gfp_t gfp);
int security_ptrace_access_check(struct task_struct *child, unsigned int mode);
int security_ptrace_traceme(struct task_struct *parent);
/* -ENOSYS when no module handles the option. */
int security_task_prctl(int option, unsigned long arg2, unsigned long arg3, unsigned long arg4, unsigned long arg5);
}

/* Superblock and mount-context hooks. */
struct fs_context;
struct fs_parameter;
struct super_block;
extern "C" {
int security_fs_context_submount(struct fs_context *fc, struct super_block *reference);
int security_fs_context_dup(struct fs_context *fc, struct fs_context *src_fc);
int security_fs_context_parse_param(struct fs_context *fc, struct fs_parameter *param);
void security_free_mnt_opts(void **mnt_opts);
int security_sb_eat_hvk_opts(char *options, void **mnt_opts);
int security_sb_set_mnt_opts(struct super_block *sb, void *mnt_opts, unsigned long kern_flags,
			     unsigned long *set_kern_flags);
int security_sb_alloc(struct super_block *sb);
void security_sb_free(struct super_block *sb);
void security_sb_delete(struct super_block *sb);

/* Socket hooks. */
int security_socket_create(int family, int type, int protocol, int kern);
int security_socket_post_create(struct socket *sock, int family, int type, int protocol, int kern);
int security_socket_socketpair(struct socket *socka, struct socket *sockb);
int security_socket_bind(struct socket *sock, struct sockaddr *address, int addrlen);
int security_socket_connect(struct socket *sock, struct sockaddr *address, int addrlen);
int security_socket_listen(struct socket *sock, int backlog);
int security_socket_accept(struct socket *sock, struct socket *newsock);
int security_socket_sendmsg(struct socket *sock, struct msghdr *msg, int size);
int security_socket_recvmsg(struct socket *sock, struct msghdr *msg, int size, int flags);
int security_socket_getsockname(struct socket *sock);
int security_socket_getpeername(struct socket *sock);
int security_socket_getsockopt(struct socket *sock, int level, int optname);
int security_socket_setsockopt(struct socket *sock, int level, int optname);
int security_socket_shutdown(struct socket *sock, int how);
/* A packet about to be queued to a socket: 0 lets it in. */
int security_sock_rcv_skb(struct sock *sk, struct sk_buff *skb);
int security_socket_getpeersec_stream(struct socket *sock, sockptr_t optval, sockptr_t optlen, unsigned int len);
int security_socket_getpeersec_dgram(struct socket *sock, struct sk_buff *skb, u32 *secid);
int security_sk_alloc(struct sock *sk, int family, gfp_t priority);
void security_sk_free(struct sock *sk);
void security_sk_clone(const struct sock *sk, struct sock *newsk);
void security_sock_graft(struct sock *sk, struct socket *parent);
/* 1 when the IPsec state may carry the flow under the policy, else 0. */
int security_xfrm_state_pol_flow_match(struct xfrm_state *x, struct xfrm_policy *xp, const struct flowi_common *flic);
/* Set the flow's secid from the packet or from the socket. */
void security_skb_classify_flow(struct sk_buff *skb, struct flowi_common *flic);
void security_sk_classify_flow(const struct sock *sk, struct flowi_common *flic);
/* Connection requests and the sockets they become. */
int security_inet_conn_request(const struct sock *sk, struct sk_buff *skb, struct request_sock *req);
void security_inet_csk_clone(struct sock *newsk, const struct request_sock *req);
void security_inet_conn_established(struct sock *sk, struct sk_buff *skb);
void security_req_classify_flow(const struct request_sock *req, struct flowi_common *flic);
/* Packet marks: whether the caller may mark packets with secid, and the
 * count of rules that mark them. */
int security_secmark_relabel_packet(u32 secid);
void security_secmark_refcount_inc(void);
void security_secmark_refcount_dec(void);
int security_netlink_send(struct sock *sk, struct sk_buff *skb);
/* TUN queues and InfiniBand contexts keep their blob in a pointer the
 * caller owns: made (and shown to the modules) by the alloc call, freed
 * by the free call. */
int security_tun_dev_alloc_security(void **security);
void security_tun_dev_free_security(void *security);
int security_tun_dev_create(void);
int security_tun_dev_attach_queue(void *security);
int security_tun_dev_attach(struct sock *sk, void *security);
int security_tun_dev_open(void *security);
int security_ib_alloc_security(void **sec);
void security_ib_free_security(void *sec);
int security_ib_pkey_access(void *sec, u64 subnet_prefix, u16 pkey);
int security_ib_endport_manage_subnet(void *sec, const char *dev_name, u8 port_num);
int security_sctp_assoc_request(struct sctp_association *asoc, struct sk_buff *skb);
int security_sctp_bind_connect(struct sock *sk, int optname, struct sockaddr *address, int addrlen);
void security_sctp_sk_clone(struct sctp_association *asoc, struct sock *sk, struct sock *newsk);
int security_sctp_assoc_established(struct sctp_association *asoc, struct sk_buff *skb);
int security_mptcp_add_subflow(struct sock *sk, struct sock *ssk);
/* Labels of IPsec policies and states, given by the key manager. */
int security_xfrm_policy_alloc(struct xfrm_sec_ctx **ctxp, struct xfrm_user_sec_ctx *sec_ctx, gfp_t gfp);
int security_xfrm_policy_clone(struct xfrm_sec_ctx *old_ctx, struct xfrm_sec_ctx **new_ctxp);
void security_xfrm_policy_free(struct xfrm_sec_ctx *ctx);
int security_xfrm_policy_delete(struct xfrm_sec_ctx *ctx);
int security_xfrm_state_alloc(struct xfrm_state *x, struct xfrm_user_sec_ctx *sec_ctx);
int security_xfrm_state_alloc_acquire(struct xfrm_state *x, struct xfrm_sec_ctx *polsec, u32 secid);
void security_xfrm_state_free(struct xfrm_state *x);
int security_xfrm_state_delete(struct xfrm_state *x);
/* 0 when the policy applies to the flow's label, -ESRCH when it does not. */
int security_xfrm_policy_lookup(struct xfrm_sec_ctx *ctx, u32 fl_secid);
int security_xfrm_decode_session(struct sk_buff *skb, u32 *secid);
int security_unix_stream_connect(struct sock *sock, struct sock *other, struct sock *newsk);
int security_unix_may_send(struct socket *sock, struct socket *other);
int security_inode_listsecurity(struct inode *inode, char *buffer, size_t buffer_size);
/* The inode's object security id; left as it was when no module labels it. */
void security_inode_getsecid(struct inode *inode, u32 *secid);
/* The current task's subjective security id, 0 when it has none. */
void security_current_getsecid_subj(u32 *secid);
int security_secid_to_secctx(u32 secid, char **secdata, u32 *seclen);
void security_release_secctx(char *secdata, u32 seclen);
void security_inode_invalidate_secctx(struct inode *inode);
int security_inode_notifysecctx(struct inode *inode, void *ctx, u32 ctxlen);
int security_inode_setsecctx(struct dentry *dentry, void *ctx, u32 ctxlen);
int security_inode_getsecctx(struct inode *inode, void **ctx, u32 *ctxlen);
int security_ismaclabel(const char *name);
int security_dentry_init_security(struct dentry *dentry, int mode, const struct qstr *name, const char **xattr_name,
				  void **ctx, u32 *ctxlen);
int security_dentry_create_files_as(struct dentry *dentry, int mode, const struct qstr *name,
				    const struct cred *old, struct cred *new_cred);
int security_inode_setsecurity(struct inode *inode, const char *name, const void *value, size_t size, int flags);
int security_inode_copy_up(struct dentry *src, struct cred **new_cred);
int security_inode_copy_up_xattr(struct dentry *src, const char *name);
}

/* Inode, path and file hooks of the VFS. */
struct dentry;
struct file;
struct iattr;
struct kernfs_node;
struct mnt_idmap;
struct path;
extern "C" {
int security_inode_alloc(struct inode *inode, gfp_t gfp);
void security_inode_free(struct inode *inode);
void security_d_instantiate(struct dentry *dentry, struct inode *inode);
int security_inode_create(struct inode *dir, struct dentry *dentry, umode_t mode);
int security_inode_mkdir(struct inode *dir, struct dentry *dentry, umode_t mode);
int security_inode_mknod(struct inode *dir, struct dentry *dentry, umode_t mode, dev_t dev);
int security_inode_symlink(struct inode *dir, struct dentry *dentry, const char *old_name);
int security_inode_link(struct dentry *old_dentry, struct inode *dir, struct dentry *new_dentry);
int security_inode_unlink(struct inode *dir, struct dentry *dentry);
int security_inode_rmdir(struct inode *dir, struct dentry *dentry);
int security_inode_rename(struct inode *old_dir, struct dentry *old_dentry, struct inode *new_dir,
			  struct dentry *new_dentry, unsigned int flags);
int security_inode_setattr(struct mnt_idmap *idmap, struct dentry *dentry, struct iattr *attr);
void security_inode_post_setattr(struct mnt_idmap *idmap, struct dentry *dentry, int ia_valid);
int security_inode_need_killpriv(struct dentry *dentry);
int security_inode_killpriv(struct mnt_idmap *idmap, struct dentry *dentry);
int security_inode_getattr(const struct path *path);
int security_inode_readlink(struct dentry *dentry);
int security_inode_follow_link(struct dentry *dentry, struct inode *inode, bool rcu);
int security_inode_permission(struct inode *inode, int mask);
int security_inode_getxattr(struct dentry *dentry, const char *name);
int security_inode_listxattr(struct dentry *dentry);
int security_inode_set_acl(struct mnt_idmap *idmap, struct dentry *dentry, const char *acl_name,
			   struct posix_acl *kacl);
int security_inode_get_acl(struct mnt_idmap *idmap, struct dentry *dentry, const char *acl_name);
int security_inode_remove_acl(struct mnt_idmap *idmap, struct dentry *dentry, const char *acl_name);
int security_kernfs_init_security(struct kernfs_node *kn_dir, struct kernfs_node *kn);
int security_path_mknod(const struct path *dir, struct dentry *dentry, umode_t mode, unsigned int dev);
void security_path_post_mknod(struct mnt_idmap *idmap, struct dentry *dentry);
void security_inode_post_create_tmpfile(struct mnt_idmap *idmap, struct inode *inode);
int security_path_mkdir(const struct path *dir, struct dentry *dentry, umode_t mode);
int security_path_rmdir(const struct path *dir, struct dentry *dentry);
int security_path_unlink(const struct path *dir, struct dentry *dentry);
int security_path_symlink(const struct path *dir, struct dentry *dentry, const char *old_name);
int security_path_link(struct dentry *old_dentry, const struct path *new_dir, struct dentry *new_dentry);
int security_path_rename(const struct path *old_dir, struct dentry *old_dentry, const struct path *new_dir,
			 struct dentry *new_dentry, unsigned int flags);
int security_path_truncate(const struct path *path);
int security_path_chmod(const struct path *path, umode_t mode);
int security_path_chown(const struct path *path, kuid_t uid, kgid_t gid);
int security_path_chroot(const struct path *path);
int security_file_open(struct file *file);
int security_file_post_open(struct file *file, int mask);
int security_file_permission(struct file *file, int mask);
int security_file_truncate(struct file *file);
int security_file_fcntl(struct file *file, unsigned int cmd, unsigned long arg);
int security_file_lock(struct file *file, unsigned int cmd);
int security_file_receive(struct file *file);
void security_file_set_fowner(struct file *file);
int security_file_send_sigiotask(struct task_struct *tsk, struct fown_struct *fown, int sig);
int security_file_ioctl(struct file *file, unsigned int cmd, unsigned long arg);
int security_file_ioctl_compat(struct file *file, unsigned int cmd, unsigned long arg);
}

/* Mount hooks. */
struct seq_file;
struct vfsmount;
extern "C" {
int security_sb_mount(const char *dev_name, const struct path *path, const char *type, unsigned long flags,
		      void *data);
int security_sb_kern_mount(const struct super_block *sb);
int security_sb_umount(struct vfsmount *mnt, int flags);
int security_sb_pivotroot(const struct path *old_path, const struct path *new_path);
int security_move_mount(const struct path *from_path, const struct path *to_path);
int security_sb_show_options(struct seq_file *m, struct super_block *sb);
int security_sb_statfs(struct dentry *dentry);
}

/* What the kernel loads from memory, by kind. */
enum kernel_load_data_id {
	LOADING_UNKNOWN = 0,
	LOADING_FIRMWARE = 1,
	LOADING_MODULE = 2,
	LOADING_KEXEC_IMAGE = 3,
	LOADING_KEXEC_INITRAMFS = 4,
	LOADING_POLICY = 5,
	LOADING_X509_CERTIFICATE = 6,
	LOADING_MAX_ID = 7,
};

/* The reasons the lockdown policy may refuse, in its order. */
enum lockdown_reason {
	LOCKDOWN_NONE = 0,
	LOCKDOWN_MODULE_SIGNATURE = 1,
	LOCKDOWN_DEV_MEM = 2,
	LOCKDOWN_EFI_TEST = 3,
	LOCKDOWN_KEXEC = 4,
	LOCKDOWN_HIBERNATION = 5,
	LOCKDOWN_PCI_ACCESS = 6,
	LOCKDOWN_IOPORT = 7,
	LOCKDOWN_MSR = 8,
	LOCKDOWN_ACPI_TABLES = 9,
	LOCKDOWN_DEVICE_TREE = 10,
	LOCKDOWN_PCMCIA_CIS = 11,
	LOCKDOWN_TIOCSSERIAL = 12,
	LOCKDOWN_MODULE_PARAMETERS = 13,
	LOCKDOWN_MMIOTRACE = 14,
	LOCKDOWN_DEBUGFS = 15,
	LOCKDOWN_XMON_WR = 16,
	LOCKDOWN_BPF_WRITE_USER = 17,
	LOCKDOWN_DBG_WRITE_KERNEL = 18,
	LOCKDOWN_RTAS_ERROR_INJECTION = 19,
	LOCKDOWN_XEN_USER_ACTIONS = 20,
	/* Every reason up to here guards the kernel's integrity. */
	LOCKDOWN_INTEGRITY_MAX = 21,
	LOCKDOWN_KCORE = 22,
	LOCKDOWN_KPROBES = 23,
	LOCKDOWN_BPF_READ_KERNEL = 24,
	LOCKDOWN_DBG_READ_KERNEL = 25,
	LOCKDOWN_PERF = 26,
	LOCKDOWN_TRACEFS = 27,
	LOCKDOWN_XMON_RW = 28,
	LOCKDOWN_XFRM_SECRET = 29,
	/* And the rest its secrets. */
	LOCKDOWN_CONFIDENTIALITY_MAX = 30,
};

extern "C" {
/* Raises the lockdown level (never lowers it); where names the source. */
int lock_kernel_down(const char *where, enum lockdown_reason level);
}

/* Files the kernel reads for itself, the initial RAM file system, the
 * clock and memory commitment. */
struct mm_struct;
struct timespec64;
struct timezone;
extern "C" {
/* The security modules' say before a read (contents: a whole-file read)
 * and over the contents after one. */
int security_kernel_read_file(struct file *file, enum kernel_read_file_id id, bool contents);
int security_kernel_post_read_file(struct file *file, char *buf, loff_t size, enum kernel_read_file_id id);
/* The same for data handed in from memory (contents: the whole of it
 * follows), and for a request to load a module by name. */
int security_kernel_load_data(enum kernel_load_data_id id, bool contents);
int security_kernel_post_load_data(char *buf, loff_t size, enum kernel_load_data_id id, const char *description);
int security_kernel_module_request(char *kmod_name);
/* 0 when the lockdown state allows what the reason names. */
int security_locked_down(enum lockdown_reason what);
struct audit_krule;
/* Label fields of audit rules: compile (0, -EINVAL when the text is not
 * valid for the loaded policy, or another error), whether a rule has
 * fields the modules compile, match (1, 0 or a negative error, -ESTALE
 * when compiled for an older policy) and free. */
int security_audit_rule_init(u32 field, u32 op, char *rulestr, void **hvkrule, gfp_t gfp);
int security_audit_rule_known(struct audit_krule *krule);
int security_audit_rule_match(u32 secid, u32 field, u32 op, void *hvkrule);
void security_audit_rule_free(void *hvkrule);
void security_initramfs_populated(void);
/* 0 when the current task may create a submission-ring polling thread. */
int security_uring_sqpoll(void);
int security_uring_cmd(struct io_uring_cmd *ioucmd);

/* What a perf event is opened for. */
#define PERF_SECURITY_OPEN 0
#define PERF_SECURITY_CPU 1
#define PERF_SECURITY_KERNEL 2
#define PERF_SECURITY_TRACEPOINT 3
int security_perf_event_open(struct perf_event_attr *attr, int type);
/* An event's blob: made (and shown to the modules) when the event is,
 * freed with it. */
int security_perf_event_alloc(struct perf_event *event);
void security_perf_event_free(struct perf_event *event);
int security_perf_event_read(struct perf_event *event);
int security_perf_event_write(struct perf_event *event);

int security_binder_set_context_mgr(const struct cred *mgr);
int security_binder_transaction(const struct cred *from, const struct cred *to);
int security_binder_transfer_binder(const struct cred *from, const struct cred *to);
int security_binder_transfer_file(const struct cred *from, const struct cred *to, const struct file *file);
int security_settime64(const struct timespec64 *ts, const struct timezone *tz);
int security_vm_enough_memory_mm(struct mm_struct *mm, long pages);
}

/* Integrity facts that the block-device and file-verity code learn about
 * a device or an inode, handed to the modules that decide by them. */
enum hvk_integrity_type {
	HVK_INT_DMVERITY_SIG_VALID = 0,
	HVK_INT_DMVERITY_ROOTHASH = 1,
	HVK_INT_FSVERITY_BUILTINSIG_VALID = 2,
};

/* A verified device's root hash as the device-mapper reports it. */
struct dm_verity_digest {
	const char *alg;
	const u8 *digest;
	size_t digest_len;
};

struct block_device;
struct inode;
struct vm_area_struct;
extern "C" {
/* Keys: a key's blob, the modules' say on each use, its label, and the
 * news of a key created or updated through the creation call. */
int security_key_alloc(struct key *key, const struct cred *cred, unsigned long flags);
void security_key_free(struct key *key);
int security_key_permission(key_ref_t key_ref, const struct cred *cred, enum key_need_perm need_perm);
int security_key_getsecurity(struct key *key, char **buffer);
void security_key_post_create_or_update(struct key *keyring, struct key *key, const void *payload,
					size_t payload_len, unsigned long flags, bool create);
/* A block device's blob and its integrity facts. */
int security_bdev_alloc(struct block_device *bdev);
void security_bdev_free(struct block_device *bdev);
int security_bdev_setintegrity(struct block_device *bdev, enum hvk_integrity_type type, const void *value,
			       size_t size);
int security_inode_setintegrity(const struct inode *inode, enum hvk_integrity_type type, const void *value,
				size_t size);
/* Making a mapped area's protection prot (reqprot as asked). */
int security_file_mprotect(struct vm_area_struct *vma, unsigned long reqprot, unsigned long prot);
}

/* System V IPC and POSIX message-queue hooks. */
struct kern_ipc_perm;
struct msg_msg;
struct sembuf;
extern "C" {
int security_ipc_permission(struct kern_ipc_perm *ipcp, short flag);
void security_ipc_getsecid(struct kern_ipc_perm *ipcp, u32 *secid);
int security_sem_alloc(struct kern_ipc_perm *sma);
void security_sem_free(struct kern_ipc_perm *sma);
int security_sem_associate(struct kern_ipc_perm *sma, int semflg);
int security_sem_semctl(struct kern_ipc_perm *sma, int cmd);
int security_sem_semop(struct kern_ipc_perm *sma, struct sembuf *sops, unsigned nsops, int alter);
int security_msg_queue_alloc(struct kern_ipc_perm *msq);
void security_msg_queue_free(struct kern_ipc_perm *msq);
int security_msg_queue_associate(struct kern_ipc_perm *msq, int msqflg);
int security_msg_queue_msgctl(struct kern_ipc_perm *msq, int cmd);
int security_msg_queue_msgsnd(struct kern_ipc_perm *msq, struct msg_msg *msg, int msqflg);
int security_msg_queue_msgrcv(struct kern_ipc_perm *msq, struct msg_msg *msg, struct task_struct *target,
			      long type, int mode);
int security_msg_msg_alloc(struct msg_msg *msg);
void security_msg_msg_free(struct msg_msg *msg);
int security_shm_alloc(struct kern_ipc_perm *shp);
void security_shm_free(struct kern_ipc_perm *shp);
int security_shm_associate(struct kern_ipc_perm *shp, int shmflg);
int security_shm_shmctl(struct kern_ipc_perm *shp, int cmd);
int security_shm_shmat(struct kern_ipc_perm *shp, char __user *shmaddr, int shmflg);
struct file;
int security_mmap_file(struct file *file, unsigned long prot, unsigned long flags);
int security_mmap_backing_file(struct vm_area_struct *vma, struct file *backing_file, struct file *user_file);
}

/* BPF hooks: the bpf system call, its objects and delegation tokens. */
union bpf_attr;
struct bpf_map;
struct bpf_prog;
struct bpf_token;
extern "C" {
int security_bpf(int cmd, union bpf_attr *attr, unsigned int size);
/* fmode: the access of the descriptor being made (FM_READ, FM_WRITE). */
int security_bpf_map(struct bpf_map *map, unsigned int fmode);
int security_bpf_prog(struct bpf_prog *prog);
int security_bpf_map_create(struct bpf_map *map, union bpf_attr *attr, struct bpf_token *token);
void security_bpf_map_free(struct bpf_map *map);
int security_bpf_prog_load(struct bpf_prog *prog, union bpf_attr *attr, struct bpf_token *token);
void security_bpf_prog_free(struct bpf_prog *prog);
int security_bpf_token_capable(const struct bpf_token *token, int cap);
}

/* Securityfs: control and status files of the security modules. */
struct file_operations;
struct inode_operations;
extern "C" {
struct dentry *securityfs_create_file(const char *name, umode_t mode, struct dentry *parent, void *data,
				      const struct file_operations *fops);
struct dentry *securityfs_create_dir(const char *name, struct dentry *parent);
struct dentry *securityfs_create_symlink(const char *name, struct dentry *parent, const char *target,
					 const struct inode_operations *iops);
void securityfs_remove(struct dentry *dentry);
void securityfs_recursive_remove(struct dentry *dentry);
}

/* Landlock's calls for 32-bit programs: the same bodies, their arguments
 * taken from the low halves of the saved registers. */
struct pt_regs;
extern "C" {
long __ia32_sys_landlock_create_ruleset(const struct pt_regs *regs);
long __ia32_sys_landlock_add_rule(const struct pt_regs *regs);
long __ia32_sys_landlock_restrict_self(const struct pt_regs *regs);
}
