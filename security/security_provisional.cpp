/* Until security modules: the hooks the capability module has no rule for.
 * Each allows (the capability checks are made where the rules ask for
 * them), keeps no per-object state and gives a mount no options of its
 * own; the clock and memory-commitment hooks apply the capability rule.
 * The hook framework replaces each by name.
 * The System V IPC and message hooks allow likewise and keep no blob on
 * IPC objects or messages (the permission bits and capabilities are
 * tested by the IPC code); so does the file-mapping hook shmat asks.
 * The socket hooks allow too: no socket carries a security blob or a
 * peer context, and socket inodes have no security attributes. New
 * inodes get no security attributes either. No module answers the
 * attribute files of /proc: a read or a write of one fails with EINVAL,
 * as the framework answers when no module has the attribute. */
#include <korvu/capability.h>
#include <korvu/compiler.h>
#include <korvu/cred.h>
#include <korvu/errno.h>
#include <korvu/fs_parser.h>
#include <korvu/ipc.h>
#include <korvu/mm.h>
#include <korvu/sched.h>
#include <korvu/security.h>
#include <korvu/sockptr.h>
#include <korvu/user_namespace.h>

extern "C" {

/* No module labels new inodes: there is nothing to store. */
__weak int security_inode_init_security(struct inode *inode, struct inode *dir, const struct qstr *qstr,
					initxattrs callback, void *fs_data)
{
	// Returns success without calling the callback, so no attribute reaches the file system this
	// way and fs_data is never looked at.
	return 0;
}

// Nothing is carried over from the reference superblock to fc, because neither side holds security
// state.
__weak int security_fs_context_submount(struct fs_context *fc, struct super_block *reference)
{
	return 0;
}

// The copied context needs no security state of its own; nothing is allocated here, so duplication
// cannot fail at this step.
__weak int security_fs_context_dup(struct fs_context *fc, struct fs_context *src_fc) { return 0; }

__weak int security_fs_context_parse_param(struct fs_context *fc, struct fs_parameter *param)
{
	// This is not a refusal. The code says that the parameter was not claimed here, so the parser
	// goes on to offer it to the file system. Returning 0 instead would mark every mount parameter
	// as consumed.
	return -ENOPARAM;
}

// No hook here allocates options, so there is no memory to release. Clearing the pointer leaves
// the caller with "no options", and a second call is harmless; mnt_opts itself must point to a
// valid pointer.
__weak void security_free_mnt_opts(void **mnt_opts) { *mnt_opts = nullptr; }

// The option string stays as it was, so the file system still sees every word of it. *mnt_opts is
// not written either: the caller must have set it before the call.
__weak int security_sb_eat_hvk_opts(char *options, void **mnt_opts) { return 0; }

// Both mnt_opts and kern_flags are ignored, and *set_kern_flags is not written. A caller that
// reads it afterwards gets the value it stored there itself, so it has to initialise it.
__weak int security_sb_set_mnt_opts(struct super_block *sb, void *mnt_opts,
				    unsigned long kern_flags, unsigned long *set_kern_flags)
{
	return 0;
}

// Nothing is attached to the superblock, which is why the free and delete hooks below have empty
// bodies. A version that allocates here would need a matching release there.
__weak int security_sb_alloc(struct super_block *sb) { return 0; }

__weak void security_sb_free(struct super_block *sb) {}

__weak void security_sb_delete(struct super_block *sb) {}

// The gfp argument goes unused since no memory is taken, so inode allocation never fails on
// account of this hook.
__weak int security_inode_alloc(struct inode *inode, gfp_t gfp) { return 0; }

__weak void security_inode_free(struct inode *inode) {}

// With no label to work out, tying an inode to its dentry leaves both untouched.
__weak void security_d_instantiate(struct dentry *dentry, struct inode *inode) {}

// Zero means "no objection" in this hook and in the permission hooks after it; a refusal would be
// a negative errno. The mode is an input only and is not altered.
__weak int security_inode_create(struct inode *dir, struct dentry *dentry, umode_t mode) { return 0; }

__weak int security_inode_mkdir(struct inode *dir, struct dentry *dentry, umode_t mode) { return 0; }

__weak int security_inode_mknod(struct inode *dir, struct dentry *dentry, umode_t mode, dev_t dev) { return 0; }

__weak int security_inode_symlink(struct inode *dir, struct dentry *dentry, const char *old_name) { return 0; }

// Neither the existing entry nor the target directory is examined, so the answer is the same for
// each pair.
__weak int security_inode_link(struct dentry *old_dentry, struct inode *dir, struct dentry *new_dentry)
{
	return 0;
}

__weak int security_inode_unlink(struct inode *dir, struct dentry *dentry) { return 0; }

__weak int security_inode_rmdir(struct inode *dir, struct dentry *dentry) { return 0; }

// The flags are not looked at: a rename that exchanges two entries gets the same answer as a plain
// one.
__weak int security_inode_rename(struct inode *old_dir, struct dentry *old_dentry, struct inode *new_dir,
				 struct dentry *new_dentry, unsigned int flags)
{
	return 0;
}

// attr is passed by pointer but is neither read nor changed, so the requested attributes go on
// exactly as the caller built them.
__weak int security_inode_setattr(struct mnt_idmap *idmap, struct dentry *dentry, struct iattr *attr)
{
	return 0;
}

// Returns void, so a hook in this place can only take note of the change and has no way to refuse
// it.
__weak void security_inode_post_setattr(struct mnt_idmap *idmap, struct dentry *dentry, int ia_valid) {}

__weak int security_inode_need_killpriv(struct dentry *dentry) { return 0; }

__weak int security_inode_killpriv(struct mnt_idmap *idmap, struct dentry *dentry) { return 0; }

__weak int security_inode_getattr(const struct path *path) { return 0; }

__weak int security_inode_readlink(struct dentry *dentry) { return 0; }

/* No module labels nodes: every node may be created. */
__weak int security_kernfs_init_security(struct kernfs_node *kn_dir, struct kernfs_node *kn)
{
	return 0;
}

// The path hooks receive the directory as a path, mount included, where the inode hooks above get
// only the inode. Both groups answer on their own: a zero here does not stand in for the inode
// hook's answer.
__weak int security_path_mknod(const struct path *dir, struct dentry *dentry, umode_t mode, unsigned int dev)
{
	return 0;
}

__weak void security_path_post_mknod(struct mnt_idmap *idmap, struct dentry *dentry) {}

__weak int security_path_mkdir(const struct path *dir, struct dentry *dentry, umode_t mode) { return 0; }

__weak int security_path_rmdir(const struct path *dir, struct dentry *dentry) { return 0; }

__weak int security_path_unlink(const struct path *dir, struct dentry *dentry) { return 0; }

__weak int security_path_symlink(const struct path *dir, struct dentry *dentry, const char *old_name)
{
	return 0;
}

__weak int security_path_link(struct dentry *old_dentry, const struct path *new_dir, struct dentry *new_dentry)
{
	return 0;
}

// As with the inode rename hook, the flags have no influence on the answer.
__weak int security_path_rename(const struct path *old_dir, struct dentry *old_dentry, const struct path *new_dir,
				struct dentry *new_dentry, unsigned int flags)
{
	return 0;
}

__weak int security_path_truncate(const struct path *path) { return 0; }

__weak int security_path_chmod(const struct path *path, umode_t mode) { return 0; }

__weak int security_path_chown(const struct path *path, kuid_t uid, kgid_t gid) { return 0; }

__weak int security_path_chroot(const struct path *path) { return 0; }

__weak int security_file_open(struct file *file) { return 0; }

__weak int security_file_post_open(struct file *file, int mask) { return 0; }

// The mask is not examined, so reading and writing get the same answer, and nothing decided at
// open time is checked again here.
__weak int security_file_permission(struct file *file, int mask) { return 0; }

__weak int security_file_truncate(struct file *file) { return 0; }

// arg may be a number or a user address depending on cmd; it is never dereferenced here.
__weak int security_file_fcntl(struct file *file, unsigned int cmd, unsigned long arg) { return 0; }

// Nothing about the owner is recorded, so a later hook could not find any security state about it
// on the file.
__weak void security_file_set_fowner(struct file *file) {}

__weak int security_file_ioctl(struct file *file, unsigned int cmd, unsigned long arg) { return 0; }

__weak int security_file_ioctl_compat(struct file *file, unsigned int cmd, unsigned long arg) { return 0; }

// No argument is read, so a null dev_name, type or data makes no difference to this hook.
__weak int security_sb_mount(const char *dev_name, const struct path *path, const char *type,
			     unsigned long flags, void *data)
{
	return 0;
}

__weak int security_sb_kern_mount(const struct super_block *sb) { return 0; }

__weak int security_sb_umount(struct vfsmount *mnt, int flags) { return 0; }

__weak int security_sb_pivotroot(const struct path *old_path, const struct path *new_path) { return 0; }

__weak int security_move_mount(const struct path *from_path, const struct path *to_path) { return 0; }

// Zero with nothing written to m adds no text to the mount's option list.
__weak int security_sb_show_options(struct seq_file *m, struct super_block *sb) { return 0; }

__weak int security_sb_statfs(struct dentry *dentry) { return 0; }

/* Until security modules: loading from memory and module requests are
 * allowed, and nothing is locked down. */
__weak int security_kernel_load_data(enum kernel_load_data_id id, bool contents) { return 0; }

// The buffer has been filled by the time it gets here; it is neither inspected nor changed, and
// the size is not checked.
__weak int security_kernel_post_load_data(char *buf, loff_t size, enum kernel_load_data_id id,
					  const char *description)
{
	return 0;
}

__weak int security_kernel_module_request(char *kmod_name) { return 0; }

__weak int security_locked_down(enum lockdown_reason what) { return 0; }

__weak int security_kernel_read_file(struct file *file, enum kernel_read_file_id id, bool contents)
{
	return 0;
}

// Like the hook for loaded data, this accepts the contents unread, so buf and size play no part.
__weak int security_kernel_post_read_file(struct file *file, char *buf, loff_t size, enum kernel_read_file_id id)
{
	return 0;
}

__weak void security_initramfs_populated(void) {}

// Only the privilege is decided here: a task without CAP_SYS_TIME gets -EPERM, one with it gets 0.
// Neither ts nor tz is examined, so their ranges must be checked by other code.
__weak int security_settime64(const struct timespec64 *ts, const struct timezone *tz)
{
	return capable(CAP_SYS_TIME) ? 0 : -EPERM;
}

__weak int security_vm_enough_memory_mm(struct mm_struct *mm, long pages)
{
	// cap_capable returns 0 when the capability is held, so the comparison turns 0 into 1 and an
	// error such as -EPERM into 0. The credentials are those of the current task, not of the owner
	// of mm. CAP_OPT_NOAUDIT is there because this is a probe: lacking the capability is normal
	// and should not be logged as a denial.
	int cap_sys_admin = cap_capable(current_cred(), &init_user_ns, CAP_SYS_ADMIN, CAP_OPT_NOAUDIT) == 0;
	// The capability is only an input to the accounting code, whose result is passed back
	// unchanged; lacking it does not by itself refuse the mapping.
	return __vm_enough_memory(mm, pages, cap_sys_admin);
}

/* System V IPC and POSIX message queues. */
int security_ipc_permission(struct kern_ipc_perm *ipcp, short flag) { return 0; }

int security_sem_alloc(struct kern_ipc_perm *sma)
{
	// Sets the pointer explicitly, so it never holds a leftover value, whatever the object's
	// memory contained.
	sma->security = nullptr;
	return 0;
}
// Only clears the pointer; there is no blob to free, as the alloc hook attached none.
void security_sem_free(struct kern_ipc_perm *sma) { sma->security = nullptr; }
int security_sem_associate(struct kern_ipc_perm *sma, int semflg) { return 0; }
int security_sem_semctl(struct kern_ipc_perm *sma, int cmd) { return 0; }
int security_sem_semop(struct kern_ipc_perm *sma, struct sembuf *sops, unsigned nsops, int alter) { return 0; }

// Same pattern as for semaphores: the pointer is cleared on creation and again on release, with no
// allocation that could fail.
int security_msg_queue_alloc(struct kern_ipc_perm *msq)
{
	msq->security = nullptr;
	return 0;
}
void security_msg_queue_free(struct kern_ipc_perm *msq) { msq->security = nullptr; }
int security_msg_queue_associate(struct kern_ipc_perm *msq, int msqflg) { return 0; }
int security_msg_queue_msgctl(struct kern_ipc_perm *msq, int cmd) { return 0; }
int security_msg_queue_msgsnd(struct kern_ipc_perm *msq, struct msg_msg *msg, int msqflg) { return 0; }
// target is the task that would receive the message and need not be the caller; neither it nor
// type and mode affects the answer.
int security_msg_queue_msgrcv(struct kern_ipc_perm *msq, struct msg_msg *msg, struct task_struct *target,
			      long type, int mode)
{
	return 0;
}
// Unlike the three IPC object hooks, this one does not touch the message at all, and the free hook
// expects nothing to be attached.
int security_msg_msg_alloc(struct msg_msg *msg) { return 0; }
void security_msg_msg_free(struct msg_msg *msg) {}

int security_shm_alloc(struct kern_ipc_perm *shp)
{
	shp->security = nullptr;
	return 0;
}
void security_shm_free(struct kern_ipc_perm *shp) { shp->security = nullptr; }
int security_shm_associate(struct kern_ipc_perm *shp, int shmflg) { return 0; }
int security_shm_shmctl(struct kern_ipc_perm *shp, int cmd) { return 0; }
// shmaddr is a user address and is not dereferenced here.
int security_shm_shmat(struct kern_ipc_perm *shp, char __user *shmaddr, int shmflg) { return 0; }

/* The capability module's mmap rule (the lowest mapping address) is the
 * mapping code's own test. */
int security_mmap_file(struct file *file, unsigned long prot, unsigned long flags) { return 0; }


// Called with numbers only, as no socket is passed; the post_create hook is the one that receives
// the socket.
__weak int security_socket_create(int family, int type, int protocol, int kern) { return 0; }
__weak int security_socket_post_create(struct socket *sock, int family, int type, int protocol, int kern) { return 0; }
__weak int security_socket_socketpair(struct socket *socka, struct socket *sockb) { return 0; }
// Neither address nor addrlen is examined, so this hook adds no check of the address length or
// family.
__weak int security_socket_bind(struct socket *sock, struct sockaddr *address, int addrlen) { return 0; }
__weak int security_socket_connect(struct socket *sock, struct sockaddr *address, int addrlen) { return 0; }
__weak int security_socket_listen(struct socket *sock, int backlog) { return 0; }
__weak int security_socket_accept(struct socket *sock, struct socket *newsock) { return 0; }
__weak int security_socket_sendmsg(struct socket *sock, struct msghdr *msg, int size) { return 0; }
__weak int security_socket_recvmsg(struct socket *sock, struct msghdr *msg, int size, int flags) { return 0; }
__weak int security_socket_getsockname(struct socket *sock) { return 0; }
__weak int security_socket_getpeername(struct socket *sock) { return 0; }
__weak int security_socket_getsockopt(struct socket *sock, int level, int optname) { return 0; }
__weak int security_socket_setsockopt(struct socket *sock, int level, int optname) { return 0; }
__weak int security_socket_shutdown(struct socket *sock, int how) { return 0; }
__weak int security_socket_getpeersec_stream(struct socket *sock, sockptr_t optval, sockptr_t optlen, unsigned int len)
{
	// Reports the option as unsupported. optval and optlen are not written, so the caller must not
	// take a length from them.
	return -ENOPROTOOPT;
}
// *secid is left unwritten on this error, so the caller must not use it as a result.
__weak int security_socket_getpeersec_dgram(struct socket *sock, struct sk_buff *skb, u32 *secid) { return -ENOPROTOOPT; }
// No state is put on the sock, which leaves the free, clone and graft hooks below with nothing to
// release, copy or pass on.
__weak int security_sk_alloc(struct sock *sk, int family, gfp_t priority) { return 0; }
__weak void security_sk_free(struct sock *sk) {}
__weak void security_sk_clone(const struct sock *sk, struct sock *newsk) {}
__weak void security_sock_graft(struct sock *sk, struct socket *parent) {}
__weak int security_unix_stream_connect(struct sock *sock, struct sock *other, struct sock *newsk) { return 0; }
__weak int security_unix_may_send(struct socket *sock, struct socket *other) { return 0; }
// Zero here is a length, not a permission: the list of names is empty. The buffer is not written,
// so its size does not matter.
__weak int security_inode_listsecurity(struct inode *inode, char *buffer, size_t buffer_size) { return 0; }
// There is no text form for any secid. On this error secdata and seclen stay unwritten, and no
// string exists for the release hook below to free.
__weak int security_secid_to_secctx(u32 secid, char **secdata, u32 *seclen) { return -EOPNOTSUPP; }
__weak void security_release_secctx(char *secdata, u32 seclen) {}
// *value is not set on this error, so the caller has nothing to read or free.
__weak int security_getprocattr(struct task_struct *p, int lsmid, const char *name, char **value) { return -EINVAL; }
__weak int security_setprocattr(int lsmid, const char *name, void *value, size_t size) { return -EINVAL; }


/* No module rules BPF objects: every command and object is allowed, and
 * none carries a blob to free. */
__weak int security_bpf(int cmd, union bpf_attr *attr, unsigned int size) { return 0; }
__weak int security_bpf_map(struct bpf_map *map, unsigned int fmode) { return 0; }
__weak int security_bpf_prog(struct bpf_prog *prog) { return 0; }
__weak int security_bpf_map_create(struct bpf_map *map, union bpf_attr *attr, struct bpf_token *token) { return 0; }
__weak void security_bpf_map_free(struct bpf_map *map) {}
__weak int security_bpf_prog_load(struct bpf_prog *prog, union bpf_attr *attr, struct bpf_token *token) { return 0; }
__weak void security_bpf_prog_free(struct bpf_prog *prog) {}
// Zero means that this hook does not object to the token being used for cap; neither argument is
// examined.
__weak int security_bpf_token_capable(const struct bpf_token *token, int cap) { return 0; }

} // extern "C"
