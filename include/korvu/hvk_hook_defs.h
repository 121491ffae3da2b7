/* The table of security hooks: one line per hook, in table order, giving
 * its return type, its default result, its name and its parameters.
 * Includers define HVK_HOOK(RET, DEFAULT, NAME, ...) before including it;
 * it is included several times (no include guard) to build the union of
 * hook prototypes and the table of call slots from the same lines.
 * Void hooks give 0 as their default; it is never used. */

/* Binder. */
HVK_HOOK(int, 0, binder_set_context_mgr, const struct cred *mgr)
HVK_HOOK(int, 0, binder_transaction, const struct cred *from, const struct cred *to)
HVK_HOOK(int, 0, binder_transfer_binder, const struct cred *from, const struct cred *to)
HVK_HOOK(int, 0, binder_transfer_file, const struct cred *from, const struct cred *to, const struct file *file)

/* Tracing, capabilities and system. */
HVK_HOOK(int, 0, ptrace_access_check, struct task_struct *child, unsigned int mode)
HVK_HOOK(int, 0, ptrace_traceme, struct task_struct *parent)
HVK_HOOK(int, 0, capget, const struct task_struct *target, kernel_cap_t *effective, kernel_cap_t *inheritable,
	 kernel_cap_t *permitted)
HVK_HOOK(int, 0, capset, struct cred *new_cred, const struct cred *old, const kernel_cap_t *effective,
	 const kernel_cap_t *inheritable, const kernel_cap_t *permitted)
HVK_HOOK(int, 0, capable, const struct cred *cred, struct user_namespace *ns, int cap, unsigned int opts)
HVK_HOOK(int, 0, quotactl, int cmds, int type, int id, const struct super_block *sb)
HVK_HOOK(int, 0, quota_on, struct dentry *dentry)
HVK_HOOK(int, 0, syslog, int type)
HVK_HOOK(int, 0, settime, const struct timespec64 *ts, const struct timezone *tz)
HVK_HOOK(int, 0, vm_enough_memory, struct mm_struct *mm, long pages)

/* Program execution. */
HVK_HOOK(int, 0, bprm_creds_for_exec, struct korvu_binprm *bprm)
HVK_HOOK(int, 0, bprm_creds_from_file, struct korvu_binprm *bprm, struct file *file)
HVK_HOOK(int, 0, bprm_check_security, struct korvu_binprm *bprm)
HVK_HOOK(void, 0, bprm_committing_creds, const struct korvu_binprm *bprm)
HVK_HOOK(void, 0, bprm_committed_creds, const struct korvu_binprm *bprm)

/* File-system contexts, superblocks and mounts. */
HVK_HOOK(int, 0, fs_context_submount, struct fs_context *fc, struct super_block *reference)
HVK_HOOK(int, 0, fs_context_dup, struct fs_context *fc, struct fs_context *src_fc)
HVK_HOOK(int, -ENOPARAM, fs_context_parse_param, struct fs_context *fc, struct fs_parameter *param)
HVK_HOOK(int, 0, sb_alloc_security, struct super_block *sb)
HVK_HOOK(void, 0, sb_delete, struct super_block *sb)
HVK_HOOK(void, 0, sb_free_security, struct super_block *sb)
HVK_HOOK(void, 0, sb_free_mnt_opts, void *mnt_opts)
HVK_HOOK(int, 0, sb_eat_hvk_opts, char *orig, void **mnt_opts)
HVK_HOOK(int, 0, sb_mnt_opts_compat, struct super_block *sb, void *mnt_opts)
HVK_HOOK(int, 0, sb_remount, struct super_block *sb, void *mnt_opts)
HVK_HOOK(int, 0, sb_kern_mount, const struct super_block *sb)
HVK_HOOK(int, 0, sb_show_options, struct seq_file *m, struct super_block *sb)
HVK_HOOK(int, 0, sb_statfs, struct dentry *dentry)
HVK_HOOK(int, 0, sb_mount, const char *dev_name, const struct path *path, const char *type, unsigned long flags,
	 void *data)
HVK_HOOK(int, 0, sb_umount, struct vfsmount *mnt, int flags)
HVK_HOOK(int, 0, sb_pivotroot, const struct path *old_path, const struct path *new_path)
HVK_HOOK(int, 0, sb_set_mnt_opts, struct super_block *sb, void *mnt_opts, unsigned long kern_flags,
	 unsigned long *set_kern_flags)
HVK_HOOK(int, 0, sb_clone_mnt_opts, const struct super_block *oldsb, struct super_block *newsb,
	 unsigned long kern_flags, unsigned long *set_kern_flags)
HVK_HOOK(int, 0, move_mount, const struct path *from_path, const struct path *to_path)
HVK_HOOK(int, -EOPNOTSUPP, dentry_init_security, struct dentry *dentry, int mode, const struct qstr *name,
	 const char **xattr_name, void **ctx, u32 *ctxlen)
HVK_HOOK(int, 0, dentry_create_files_as, struct dentry *dentry, int mode, const struct qstr *name,
	 const struct cred *old, struct cred *new_cred)

/* Paths. */
HVK_HOOK(int, 0, path_unlink, const struct path *dir, struct dentry *dentry)
HVK_HOOK(int, 0, path_mkdir, const struct path *dir, struct dentry *dentry, umode_t mode)
HVK_HOOK(int, 0, path_rmdir, const struct path *dir, struct dentry *dentry)
HVK_HOOK(int, 0, path_mknod, const struct path *dir, struct dentry *dentry, umode_t mode, unsigned int dev)
HVK_HOOK(void, 0, path_post_mknod, struct mnt_idmap *idmap, struct dentry *dentry)
HVK_HOOK(int, 0, path_truncate, const struct path *path)
HVK_HOOK(int, 0, path_symlink, const struct path *dir, struct dentry *dentry, const char *old_name)
HVK_HOOK(int, 0, path_link, struct dentry *old_dentry, const struct path *new_dir, struct dentry *new_dentry)
HVK_HOOK(int, 0, path_rename, const struct path *old_dir, struct dentry *old_dentry, const struct path *new_dir,
	 struct dentry *new_dentry, unsigned int flags)
HVK_HOOK(int, 0, path_chmod, const struct path *path, umode_t mode)
HVK_HOOK(int, 0, path_chown, const struct path *path, kuid_t uid, kgid_t gid)
HVK_HOOK(int, 0, path_chroot, const struct path *path)
HVK_HOOK(int, 0, path_notify, const struct path *path, u64 mask, unsigned int obj_type)

/* Inodes. */
HVK_HOOK(int, 0, inode_alloc_security, struct inode *inode)
HVK_HOOK(void, 0, inode_free_security, struct inode *inode)
HVK_HOOK(void, 0, inode_free_security_rcu, void *inode_security)
HVK_HOOK(int, -EOPNOTSUPP, inode_init_security, struct inode *inode, struct inode *dir, const struct qstr *qstr,
	 struct xattr *xattrs, int *xattr_count)
HVK_HOOK(int, 0, inode_init_security_anon, struct inode *inode, const struct qstr *name,
	 const struct inode *context_inode)
HVK_HOOK(int, 0, inode_create, struct inode *dir, struct dentry *dentry, umode_t mode)
HVK_HOOK(void, 0, inode_post_create_tmpfile, struct mnt_idmap *idmap, struct inode *inode)
HVK_HOOK(int, 0, inode_link, struct dentry *old_dentry, struct inode *dir, struct dentry *new_dentry)
HVK_HOOK(int, 0, inode_unlink, struct inode *dir, struct dentry *dentry)
HVK_HOOK(int, 0, inode_symlink, struct inode *dir, struct dentry *dentry, const char *old_name)
HVK_HOOK(int, 0, inode_mkdir, struct inode *dir, struct dentry *dentry, umode_t mode)
HVK_HOOK(int, 0, inode_rmdir, struct inode *dir, struct dentry *dentry)
HVK_HOOK(int, 0, inode_mknod, struct inode *dir, struct dentry *dentry, umode_t mode, dev_t dev)
HVK_HOOK(int, 0, inode_rename, struct inode *old_dir, struct dentry *old_dentry, struct inode *new_dir,
	 struct dentry *new_dentry)
HVK_HOOK(int, 0, inode_readlink, struct dentry *dentry)
HVK_HOOK(int, 0, inode_follow_link, struct dentry *dentry, struct inode *inode, bool rcu)
HVK_HOOK(int, 0, inode_permission, struct inode *inode, int mask)
HVK_HOOK(int, 0, inode_setattr, struct mnt_idmap *idmap, struct dentry *dentry, struct iattr *attr)
HVK_HOOK(void, 0, inode_post_setattr, struct mnt_idmap *idmap, struct dentry *dentry, int ia_valid)
HVK_HOOK(int, 0, inode_getattr, const struct path *path)
HVK_HOOK(int, 0, inode_xattr_skipcap, const char *name)
HVK_HOOK(int, 0, inode_setxattr, struct mnt_idmap *idmap, struct dentry *dentry, const char *name, const void *value,
	 size_t size, int flags)
HVK_HOOK(void, 0, inode_post_setxattr, struct dentry *dentry, const char *name, const void *value, size_t size,
	 int flags)
HVK_HOOK(int, 0, inode_getxattr, struct dentry *dentry, const char *name)
HVK_HOOK(int, 0, inode_listxattr, struct dentry *dentry)
HVK_HOOK(int, 0, inode_removexattr, struct mnt_idmap *idmap, struct dentry *dentry, const char *name)
HVK_HOOK(void, 0, inode_post_removexattr, struct dentry *dentry, const char *name)
HVK_HOOK(int, 0, inode_set_acl, struct mnt_idmap *idmap, struct dentry *dentry, const char *acl_name,
	 struct posix_acl *kacl)
HVK_HOOK(int, 0, inode_get_acl, struct mnt_idmap *idmap, struct dentry *dentry, const char *acl_name)
HVK_HOOK(int, 0, inode_remove_acl, struct mnt_idmap *idmap, struct dentry *dentry, const char *acl_name)
HVK_HOOK(int, 0, inode_need_killpriv, struct dentry *dentry)
HVK_HOOK(int, 0, inode_killpriv, struct mnt_idmap *idmap, struct dentry *dentry)
HVK_HOOK(int, -EOPNOTSUPP, inode_getsecurity, struct mnt_idmap *idmap, struct inode *inode, const char *name,
	 void **buffer, bool alloc)
HVK_HOOK(int, -EOPNOTSUPP, inode_setsecurity, struct inode *inode, const char *name, const void *value, size_t size,
	 int flags)
HVK_HOOK(int, 0, inode_listsecurity, struct inode *inode, char *buffer, size_t buffer_size)
HVK_HOOK(void, 0, inode_getsecid, struct inode *inode, u32 *secid)
HVK_HOOK(int, 0, inode_copy_up, struct dentry *src, struct cred **new_cred)
HVK_HOOK(int, -EOPNOTSUPP, inode_copy_up_xattr, struct dentry *src, const char *name)
HVK_HOOK(int, 0, inode_setintegrity, const struct inode *inode, enum hvk_integrity_type type, const void *value,
	 size_t size)
HVK_HOOK(int, 0, kernfs_init_security, struct kernfs_node *kn_dir, struct kernfs_node *kn)

/* Files. */
HVK_HOOK(int, 0, file_permission, struct file *file, int mask)
HVK_HOOK(int, 0, file_alloc_security, struct file *file)
HVK_HOOK(void, 0, file_release, struct file *file)
HVK_HOOK(void, 0, file_free_security, struct file *file)
HVK_HOOK(int, 0, backing_file_alloc, struct file *backing_file, const struct file *user_file)
HVK_HOOK(void, 0, backing_file_free, struct file *backing_file)
HVK_HOOK(int, 0, file_ioctl, struct file *file, unsigned int cmd, unsigned long arg)
HVK_HOOK(int, 0, file_ioctl_compat, struct file *file, unsigned int cmd, unsigned long arg)
HVK_HOOK(int, 0, mmap_addr, unsigned long addr)
HVK_HOOK(int, 0, mmap_file, struct file *file, unsigned long reqprot, unsigned long prot, unsigned long flags)
HVK_HOOK(int, 0, mmap_backing_file, struct vm_area_struct *vma, struct file *backing_file, struct file *user_file)
HVK_HOOK(int, 0, file_mprotect, struct vm_area_struct *vma, unsigned long reqprot, unsigned long prot)
HVK_HOOK(int, 0, file_lock, struct file *file, unsigned int cmd)
HVK_HOOK(int, 0, file_fcntl, struct file *file, unsigned int cmd, unsigned long arg)
HVK_HOOK(void, 0, file_set_fowner, struct file *file)
HVK_HOOK(int, 0, file_send_sigiotask, struct task_struct *tsk, struct fown_struct *fown, int sig)
HVK_HOOK(int, 0, file_receive, struct file *file)
HVK_HOOK(int, 0, file_open, struct file *file)
HVK_HOOK(int, 0, file_post_open, struct file *file, int mask)
HVK_HOOK(int, 0, file_truncate, struct file *file)

/* Tasks, credentials and kernel reads. */
HVK_HOOK(int, 0, task_alloc, struct task_struct *task, unsigned long clone_flags)
HVK_HOOK(void, 0, task_free, struct task_struct *task)
HVK_HOOK(int, 0, cred_alloc_blank, struct cred *cred, gfp_t gfp)
HVK_HOOK(void, 0, cred_free, struct cred *cred)
HVK_HOOK(int, 0, cred_prepare, struct cred *new_cred, const struct cred *old, gfp_t gfp)
HVK_HOOK(void, 0, cred_transfer, struct cred *new_cred, const struct cred *old)
HVK_HOOK(void, 0, cred_getsecid, const struct cred *c, u32 *secid)
HVK_HOOK(int, 0, kernel_act_as, struct cred *new_cred, u32 secid)
HVK_HOOK(int, 0, kernel_create_files_as, struct cred *new_cred, struct inode *inode)
HVK_HOOK(int, 0, kernel_module_request, char *kmod_name)
HVK_HOOK(int, 0, kernel_load_data, enum kernel_load_data_id id, bool contents)
HVK_HOOK(int, 0, kernel_post_load_data, char *buf, loff_t size, enum kernel_load_data_id id,
	 const char *description)
HVK_HOOK(int, 0, kernel_read_file, struct file *file, enum kernel_read_file_id id, bool contents)
HVK_HOOK(int, 0, kernel_post_read_file, struct file *file, char *buf, loff_t size, enum kernel_read_file_id id)
HVK_HOOK(int, 0, task_fix_setuid, struct cred *new_cred, const struct cred *old, int flags)
HVK_HOOK(int, 0, task_fix_setgid, struct cred *new_cred, const struct cred *old, int flags)
HVK_HOOK(int, 0, task_fix_setgroups, struct cred *new_cred, const struct cred *old)
HVK_HOOK(int, 0, task_setpgid, struct task_struct *p, pid_t pgid)
HVK_HOOK(int, 0, task_getpgid, struct task_struct *p)
HVK_HOOK(int, 0, task_getsid, struct task_struct *p)
HVK_HOOK(void, 0, task_getsecid_obj, struct task_struct *p, u32 *secid)
HVK_HOOK(int, 0, task_setnice, struct task_struct *p, int nice)
HVK_HOOK(int, 0, task_setioprio, struct task_struct *p, int ioprio)
HVK_HOOK(int, 0, task_getioprio, struct task_struct *p)
HVK_HOOK(int, 0, task_prlimit, const struct cred *cred, const struct cred *tcred, unsigned int flags)
HVK_HOOK(int, 0, task_setrlimit, struct task_struct *p, unsigned int resource, struct rlimit *new_rlim)
HVK_HOOK(int, 0, task_setscheduler, struct task_struct *p)
HVK_HOOK(int, 0, task_getscheduler, struct task_struct *p)
HVK_HOOK(int, 0, task_movememory, struct task_struct *p)
HVK_HOOK(int, 0, task_kill, struct task_struct *p, struct kernel_siginfo *info, int sig, const struct cred *cred)
HVK_HOOK(int, -ENOSYS, task_prctl, int option, unsigned long arg2, unsigned long arg3, unsigned long arg4,
	 unsigned long arg5)
HVK_HOOK(void, 0, task_to_inode, struct task_struct *p, struct inode *inode)
HVK_HOOK(int, 0, userns_create, const struct cred *cred)

/* System V IPC. */
HVK_HOOK(int, 0, ipc_permission, struct kern_ipc_perm *ipcp, short flag)
HVK_HOOK(void, 0, ipc_getsecid, struct kern_ipc_perm *ipcp, u32 *secid)
HVK_HOOK(int, 0, msg_msg_alloc_security, struct msg_msg *msg)
HVK_HOOK(void, 0, msg_msg_free_security, struct msg_msg *msg)
HVK_HOOK(int, 0, msg_queue_alloc_security, struct kern_ipc_perm *perm)
HVK_HOOK(void, 0, msg_queue_free_security, struct kern_ipc_perm *perm)
HVK_HOOK(int, 0, msg_queue_associate, struct kern_ipc_perm *perm, int msqflg)
HVK_HOOK(int, 0, msg_queue_msgctl, struct kern_ipc_perm *perm, int cmd)
HVK_HOOK(int, 0, msg_queue_msgsnd, struct kern_ipc_perm *perm, struct msg_msg *msg, int msqflg)
HVK_HOOK(int, 0, msg_queue_msgrcv, struct kern_ipc_perm *perm, struct msg_msg *msg, struct task_struct *target,
	 long type, int mode)
HVK_HOOK(int, 0, shm_alloc_security, struct kern_ipc_perm *perm)
HVK_HOOK(void, 0, shm_free_security, struct kern_ipc_perm *perm)
HVK_HOOK(int, 0, shm_associate, struct kern_ipc_perm *perm, int shmflg)
HVK_HOOK(int, 0, shm_shmctl, struct kern_ipc_perm *perm, int cmd)
HVK_HOOK(int, 0, shm_shmat, struct kern_ipc_perm *perm, char __user *shmaddr, int shmflg)
HVK_HOOK(int, 0, sem_alloc_security, struct kern_ipc_perm *perm)
HVK_HOOK(void, 0, sem_free_security, struct kern_ipc_perm *perm)
HVK_HOOK(int, 0, sem_associate, struct kern_ipc_perm *perm, int semflg)
HVK_HOOK(int, 0, sem_semctl, struct kern_ipc_perm *perm, int cmd)
HVK_HOOK(int, 0, sem_semop, struct kern_ipc_perm *perm, struct sembuf *sops, unsigned nsops, int alter)

/* Netlink. */
HVK_HOOK(int, 0, netlink_send, struct sock *sk, struct sk_buff *skb)

/* Process attributes and security contexts. */
HVK_HOOK(void, 0, d_instantiate, struct dentry *dentry, struct inode *inode)
HVK_HOOK(int, -EOPNOTSUPP, getselfattr, unsigned int attr, struct hvk_ctx __user *ctx, u32 *size, u32 flags)
HVK_HOOK(int, -EOPNOTSUPP, setselfattr, unsigned int attr, struct hvk_ctx *ctx, u32 size, u32 flags)
HVK_HOOK(int, -EINVAL, getprocattr, struct task_struct *p, const char *name, char **value)
HVK_HOOK(int, -EINVAL, setprocattr, const char *name, void *value, size_t size)
HVK_HOOK(int, 0, ismaclabel, const char *name)
HVK_HOOK(void, 0, current_getsecid_subj, u32 *secid)
HVK_HOOK(int, -EOPNOTSUPP, secid_to_secctx, u32 secid, char **secdata, u32 *seclen)
HVK_HOOK(int, 0, secctx_to_secid, const char *secdata, u32 seclen, u32 *secid)
HVK_HOOK(void, 0, release_secctx, char *secdata, u32 seclen)
HVK_HOOK(void, 0, inode_invalidate_secctx, struct inode *inode)
HVK_HOOK(int, 0, inode_notifysecctx, struct inode *inode, void *ctx, u32 ctxlen)
HVK_HOOK(int, 0, inode_setsecctx, struct dentry *dentry, void *ctx, u32 ctxlen)
HVK_HOOK(int, -EOPNOTSUPP, inode_getsecctx, struct inode *inode, void **ctx, u32 *ctxlen)

/* Sockets. */
HVK_HOOK(int, 0, unix_stream_connect, struct sock *sock, struct sock *other, struct sock *newsk)
HVK_HOOK(int, 0, unix_may_send, struct socket *sock, struct socket *other)
HVK_HOOK(int, 0, socket_create, int family, int type, int protocol, int kern)
HVK_HOOK(int, 0, socket_post_create, struct socket *sock, int family, int type, int protocol, int kern)
HVK_HOOK(int, 0, socket_socketpair, struct socket *socka, struct socket *sockb)
HVK_HOOK(int, 0, socket_bind, struct socket *sock, struct sockaddr *address, int addrlen)
HVK_HOOK(int, 0, socket_connect, struct socket *sock, struct sockaddr *address, int addrlen)
HVK_HOOK(int, 0, socket_listen, struct socket *sock, int backlog)
HVK_HOOK(int, 0, socket_accept, struct socket *sock, struct socket *newsock)
HVK_HOOK(int, 0, socket_sendmsg, struct socket *sock, struct msghdr *msg, int size)
HVK_HOOK(int, 0, socket_recvmsg, struct socket *sock, struct msghdr *msg, int size, int flags)
HVK_HOOK(int, 0, socket_getsockname, struct socket *sock)
HVK_HOOK(int, 0, socket_getpeername, struct socket *sock)
HVK_HOOK(int, 0, socket_getsockopt, struct socket *sock, int level, int optname)
HVK_HOOK(int, 0, socket_setsockopt, struct socket *sock, int level, int optname)
HVK_HOOK(int, 0, socket_shutdown, struct socket *sock, int how)
HVK_HOOK(int, 0, socket_sock_rcv_skb, struct sock *sk, struct sk_buff *skb)
HVK_HOOK(int, -ENOPROTOOPT, socket_getpeersec_stream, struct socket *sock, sockptr_t optval, sockptr_t optlen,
	 unsigned int len)
HVK_HOOK(int, -ENOPROTOOPT, socket_getpeersec_dgram, struct socket *sock, struct sk_buff *skb, u32 *secid)
HVK_HOOK(int, 0, sk_alloc_security, struct sock *sk, int family, gfp_t priority)
HVK_HOOK(void, 0, sk_free_security, struct sock *sk)
HVK_HOOK(void, 0, sk_clone_security, const struct sock *sk, struct sock *newsk)
HVK_HOOK(void, 0, sock_graft, struct sock *sk, struct socket *parent)
HVK_HOOK(int, 0, inet_conn_request, const struct sock *sk, struct sk_buff *skb, struct request_sock *req)
HVK_HOOK(void, 0, inet_csk_clone, struct sock *newsk, const struct request_sock *req)
HVK_HOOK(void, 0, inet_conn_established, struct sock *sk, struct sk_buff *skb)
HVK_HOOK(int, 0, secmark_relabel_packet, u32 secid)
HVK_HOOK(void, 0, secmark_refcount_inc, void)
HVK_HOOK(void, 0, secmark_refcount_dec, void)
HVK_HOOK(void, 0, req_classify_flow, const struct request_sock *req, struct flowi_common *flic)

/* TUN devices: the blob is the queue's, passed as the caller keeps it. */
HVK_HOOK(int, 0, tun_dev_alloc_security, void *security)
HVK_HOOK(int, 0, tun_dev_create, void)
HVK_HOOK(int, 0, tun_dev_attach_queue, void *security)
HVK_HOOK(int, 0, tun_dev_attach, struct sock *sk, void *security)
HVK_HOOK(int, 0, tun_dev_open, void *security)

/* SCTP and MPTCP. */
HVK_HOOK(int, 0, sctp_assoc_request, struct sctp_association *asoc, struct sk_buff *skb)
HVK_HOOK(int, 0, sctp_bind_connect, struct sock *sk, int optname, struct sockaddr *address, int addrlen)
HVK_HOOK(void, 0, sctp_sk_clone, struct sctp_association *asoc, struct sock *sk, struct sock *newsk)
HVK_HOOK(int, 0, sctp_assoc_established, struct sctp_association *asoc, struct sk_buff *skb)
HVK_HOOK(int, 0, mptcp_add_subflow, struct sock *sk, struct sock *ssk)

/* InfiniBand: the blob is the security context's. */
HVK_HOOK(int, 0, ib_pkey_access, void *sec, u64 subnet_prefix, u16 pkey)
HVK_HOOK(int, 0, ib_endport_manage_subnet, void *sec, const char *dev_name, u8 port_num)
HVK_HOOK(int, 0, ib_alloc_security, void *sec)

/* Labels of IPsec policies, states and flows. */
HVK_HOOK(int, 0, xfrm_policy_alloc_security, struct xfrm_sec_ctx **ctxp, struct xfrm_user_sec_ctx *sec_ctx, gfp_t gfp)
HVK_HOOK(int, 0, xfrm_policy_clone_security, struct xfrm_sec_ctx *old_ctx, struct xfrm_sec_ctx **new_ctxp)
HVK_HOOK(void, 0, xfrm_policy_free_security, struct xfrm_sec_ctx *ctx)
HVK_HOOK(int, 0, xfrm_policy_delete_security, struct xfrm_sec_ctx *ctx)
HVK_HOOK(int, 0, xfrm_state_alloc, struct xfrm_state *x, struct xfrm_user_sec_ctx *sec_ctx)
HVK_HOOK(int, 0, xfrm_state_alloc_acquire, struct xfrm_state *x, struct xfrm_sec_ctx *polsec, u32 secid)
HVK_HOOK(void, 0, xfrm_state_free_security, struct xfrm_state *x)
HVK_HOOK(int, 0, xfrm_state_delete_security, struct xfrm_state *x)
HVK_HOOK(int, 0, xfrm_policy_lookup, struct xfrm_sec_ctx *ctx, u32 fl_secid)
HVK_HOOK(int, 1, xfrm_state_pol_flow_match, struct xfrm_state *x, struct xfrm_policy *xp,
	 const struct flowi_common *flic)
HVK_HOOK(int, 0, xfrm_decode_session, struct sk_buff *skb, u32 *secid, int ckall)
HVK_HOOK(void, 0, sk_getsecid, const struct sock *sk, u32 *secid)

/* BPF. */
HVK_HOOK(int, 0, bpf, int cmd, union bpf_attr *attr, unsigned int size)
HVK_HOOK(int, 0, bpf_map, struct bpf_map *map, unsigned int fmode)
HVK_HOOK(int, 0, bpf_prog, struct bpf_prog *prog)
HVK_HOOK(int, 0, bpf_map_create, struct bpf_map *map, union bpf_attr *attr, struct bpf_token *token)
HVK_HOOK(void, 0, bpf_map_free, struct bpf_map *map)
HVK_HOOK(int, 0, bpf_prog_load, struct bpf_prog *prog, union bpf_attr *attr, struct bpf_token *token)
HVK_HOOK(void, 0, bpf_prog_free, struct bpf_prog *prog)
HVK_HOOK(int, 0, bpf_token_capable, const struct bpf_token *token, int cap)

/* Keys. */
HVK_HOOK(int, 0, key_alloc, struct key *key, const struct cred *cred, unsigned long flags)
HVK_HOOK(void, 0, key_free, struct key *key)
HVK_HOOK(int, 0, key_permission, key_ref_t key_ref, const struct cred *cred, enum key_need_perm need_perm)
HVK_HOOK(int, 0, key_getsecurity, struct key *key, char **buffer)
HVK_HOOK(void, 0, key_post_create_or_update, struct key *keyring, struct key *key, const void *payload,
	 size_t payload_len, unsigned long flags, bool create)

/* Audit rules on security labels: a module compiles a rule's label
 * field, says whether a rule has fields it compiles, matches a security
 * id against a compiled field and frees it. */
HVK_HOOK(int, 0, audit_rule_init, u32 field, u32 op, char *rulestr, void **hvkrule, gfp_t gfp)
HVK_HOOK(int, 0, audit_rule_known, struct audit_krule *krule)
HVK_HOOK(int, 0, audit_rule_match, u32 secid, u32 field, u32 op, void *hvkrule)
HVK_HOOK(void, 0, audit_rule_free, void *hvkrule)

/* Lockdown. */
HVK_HOOK(int, 0, locked_down, enum lockdown_reason what)

/* Initramfs and block devices. */
HVK_HOOK(void, 0, initramfs_populated, void)
HVK_HOOK(int, 0, bdev_alloc_security, struct block_device *bdev)
HVK_HOOK(void, 0, bdev_free_security, struct block_device *bdev)
HVK_HOOK(int, 0, bdev_setintegrity, struct block_device *bdev, enum hvk_integrity_type type, const void *value,
	 size_t size)

/* Submission rings. */
HVK_HOOK(int, 0, uring_override_creds, const struct cred *new_cred)
HVK_HOOK(int, 0, uring_sqpoll, void)
HVK_HOOK(int, 0, uring_cmd, struct io_uring_cmd *ioucmd)
HVK_HOOK(int, 0, perf_event_open, struct perf_event_attr *attr, int type)
HVK_HOOK(int, 0, perf_event_alloc, struct perf_event *event)
HVK_HOOK(int, 0, perf_event_read, struct perf_event *event)
HVK_HOOK(int, 0, perf_event_write, struct perf_event *event)
