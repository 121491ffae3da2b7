/* The module's records in the framework's blobs, their accessors, and the
 * calls the hook files share. */
#pragma once

struct sctp_association;

#include <korvu/perf_event.h>
#include <korvu/fs_file.h>
#include <korvu/cred.h>
#include <korvu/fs.h>
#include <korvu/fs_super.h>
#include <korvu/hvk_hooks.h>
#include <korvu/ipc.h>
#include <korvu/key.h>
#include <korvu/list.h>
#include <korvu/msg.h>
#include <korvu/mutex.h>
#include <korvu/rcupdate.h>
#include <korvu/sched.h>
#include <korvu/sock.h>
#include <korvu/spinlock.h>
#include <korvu/types.h>

#include "classmap.h"
#include "flask.h"

struct task_security_struct {
	u32 osid; /* before the last exec */
	u32 sid;
	u32 exec_sid;
	u32 create_sid;
	u32 keycreate_sid;
	u32 sockcreate_sid;
};

enum label_initialized {
	LABEL_INVALID,
	LABEL_INITIALIZED,
	LABEL_PENDING,
};

struct inode_security_struct {
	struct inode *inode;
	struct list_head list; /* on the superblock's waiting list */
	u32 task_sid;
	u32 sid;
	u16 sclass;
	unsigned char initialized;
	spinlock_t lock;
};

struct file_security_struct {
	u32 sid;
	u32 fown_sid;
	u32 isid;
	u32 pseqno;
};

/* The label of a TUN/TAP queue. */
struct tun_security_struct {
	u32 sid;
};

/* The label of an InfiniBand security context: its maker's. */
struct ib_security_struct {
	u32 sid;
};

struct perf_event_security_struct {
	u32 sid;
};

struct backing_file_security_struct {
	u32 uf_sid;
};

/* Labelling behaviours. */
#define SECURITY_FS_USE_XATTR 1
#define SECURITY_FS_USE_TRANS 2
#define SECURITY_FS_USE_TASK 3
#define SECURITY_FS_USE_GENFS 4
#define SECURITY_FS_USE_NONE 5
#define SECURITY_FS_USE_MNTPOINT 6
#define SECURITY_FS_USE_NATIVE 7

/* Superblock flags. */
#define CONTEXT_MNT 0x01
#define FSCONTEXT_MNT 0x02
#define ROOTCONTEXT_MNT 0x04
#define DEFCONTEXT_MNT 0x08
#define SBLABEL_MNT 0x10
#define SE_SBINITIALIZED 0x0100
#define SE_SBPROC 0x0200
#define SE_SBGENFS 0x0400
#define SE_SBGENFS_XATTR 0x0800
#define SE_SBNATIVE 0x1000
#define SE_MNTMASK 0x0f

struct superblock_security_struct {
	u32 sid;
	u32 def_sid;
	u32 mntpoint_sid;
	u16 behavior;
	u16 flags;
	struct mutex lock;
	struct list_head isec_head;
	spinlock_t isec_lock;
};

/* Context options parsed for one mount; 0 is an option not given. */
struct sekorvu_mnt_opts {
	u32 fscontext_sid;
	u32 context_sid;
	u32 rootcontext_sid;
	u32 defcontext_sid;
};

/* A BPF map's or program's label; the module allocates it and keeps it
 * in the object's own security pointer. */
struct bpf_security_struct {
	u32 sid;
};

struct ipc_security_struct {
	u16 sclass; /* sem, msgq or shm */
	u32 sid;
};

struct msg_security_struct {
	u32 sid;
};

struct key_security_struct {
	u32 sid;
};

/* How a socket's packets get their network label. */
enum sekorvu_nlbl_state {
	NLBL_UNSET = 0,
	NLBL_REQUIRE,
	NLBL_LABELED,
	NLBL_REQSKB,
	NLBL_CONNLABELED,
};

enum sekorvu_sctp_assoc_state {
	SCTP_ASSOC_UNSET = 0,
	SCTP_ASSOC_SET,
};

struct netlbl_hvk_secattr;

/* Written at creation, at accept and when a connection's peer is known,
 * under the socket's lock; read by the checks. */
struct sk_security_struct {
	enum sekorvu_nlbl_state nlbl_state;
	struct netlbl_hvk_secattr *nlbl_secattr; /* owned; made on first need */
	u32 sid;
	u32 peer_sid; /* 0 while there is no peer */
	u16 sclass;
	enum sekorvu_sctp_assoc_state sctp_assoc_state;
};

#define SECINITSID_FILE 5

/* Kernel flag of a mount: the file system labels its inodes itself. */
#define SECURITY_LSM_NATIVE_LABELS 1UL

#define XATTR_SEKORVU_SUFFIX "sekorvu"
#define XATTR_NAME_SEKORVU "security.sekorvu"

struct common_audit_data;
struct flowi_common;
struct request_sock;
struct sk_buff;
struct sockaddr;

extern "C" {
extern struct hvk_blob_sizes sekorvu_blob_sizes;
extern int sekorvu_enforcing_boot;
extern int default_noexec;
/* True once start-up ran: the blobs hold the module's records. */
extern bool sekorvu_started;

int sekorvu_init(void);
/* The superblock and inode hooks (inode.cpp). */
extern struct security_hook_list sekorvu_inode_hooks[];
extern const int sekorvu_inode_hooks_count;
extern struct security_hook_list sekorvu_mount_hooks[];
extern const int sekorvu_mount_hooks_count;
/* The hooks on IPC objects, keys, BPF, the submission ring and kernel
 * modules (objects.cpp). */
extern struct security_hook_list sekorvu_object_hooks[];
extern const int sekorvu_object_hooks_count;
/* The socket hooks (socket.cpp), and the checks and labels that the
 * transport, filter and association paths share with them. */
extern struct security_hook_list sekorvu_socket_hooks[];
extern const int sekorvu_socket_hooks_count;
/* SCTP, MPTCP, TUN and InfiniBand (sctp_tun_ib.cpp). */
extern struct security_hook_list sekorvu_assoc_hooks[];
extern const int sekorvu_assoc_hooks_count;
int sekorvu_sctp_assoc_request(struct sctp_association *asoc, struct sk_buff *skb);
int sekorvu_sctp_assoc_established(struct sctp_association *asoc, struct sk_buff *skb);
int sekorvu_sctp_bind_connect(struct sock *sk, int optname, struct sockaddr *address, int addrlen);
void sekorvu_sctp_sk_clone(struct sctp_association *asoc, struct sock *sk, struct sock *newsk);
int sekorvu_mptcp_add_subflow(struct sock *sk, struct sock *ssk);
int sekorvu_tun_dev_alloc_security(void *security);
int sekorvu_tun_dev_create(void);
int sekorvu_tun_dev_attach_queue(void *security);
int sekorvu_tun_dev_attach(struct sock *sk, void *security);
int sekorvu_tun_dev_open(void *security);
int sekorvu_ib_alloc_security(void *sec);
int sekorvu_ib_pkey_access(void *sec, u64 subnet_prefix, u16 pkey);
int sekorvu_ib_endport_manage_subnet(void *sec, const char *dev_name, u8 port_num);
u16 socket_type_to_security_class(int family, int type, int protocol);
int __sekorvu_socket_bind(struct sock *sk, struct sockaddr *address, int addrlen);
int sekorvu_socket_connect_helper(struct socket *sock, struct sockaddr *address, int addrlen);
int sekorvu_skb_peerlbl_sid(struct sk_buff *skb, u16 family, u32 *sid);
int sekorvu_conn_sid(u32 sk_sid, u32 skb_sid, u32 *conn_sid);
int sekorvu_inet_conn_request(const struct sock *sk, struct sk_buff *skb, struct request_sock *req);
void sekorvu_inet_csk_clone(struct sock *newsk, const struct request_sock *req);
void sekorvu_inet_conn_established(struct sock *sk, struct sk_buff *skb);
void sekorvu_req_classify_flow(const struct request_sock *req, struct flowi_common *flic);
void sekorvu_sk_clone_security(const struct sock *sk, struct sock *newsk);
/* Fills the network audit data (its family set by the caller) from the
 * packet and points addrp at its source or destination address (netfilter.cpp). */
int sekorvu_parse_skb(struct sk_buff *skb, struct common_audit_data *ad, char **addrp, int src, u8 *proto);
/* Whether any packet can carry a peer label, or a mark (socket.cpp). */
bool sekorvu_peerlbl_enabled(void);
bool sekorvu_secmark_enabled(void);
/* The peer may enter through the interface and from the node. */
int sekorvu_inet_sys_rcv_skb(struct net *ns, int ifindex, char *addrp, u16 family, u32 peer_sid,
			     struct common_audit_data *ad);
/* The six netfilter hooks of one namespace (netfilter.cpp). */
int sekorvu_nf_register(struct net *net);
void sekorvu_nf_unregister(struct net *net);
int sekorvu_nf_ip_init(void);
int sekorvu_secmark_relabel_packet(u32 sid);
void sekorvu_secmark_refcount_inc(void);
void sekorvu_secmark_refcount_dec(void);
void sekorvu_complete_init(void);

int inode_doinit_with_dentry(struct inode *inode, struct dentry *opt_dentry);
int inode_doinit_use_xattr(struct inode *inode, struct dentry *dentry, u32 def_sid, u32 *sid);
int __inode_security_revalidate(struct inode *inode, struct dentry *dentry, bool may_sleep);
struct inode_security_struct *inode_security(struct inode *inode);
struct inode_security_struct *backing_inode_security(struct dentry *dentry);
struct inode_security_struct *inode_security_rcu(struct inode *inode, bool rcu);
int sekorvu_set_mnt_opts(struct super_block *sb, void *mnt_opts, unsigned long kern_flags,
			 unsigned long *set_kern_flags);
int security_fs_use(struct super_block *sb);
/* Finishes a superblock's set-up: label support, the root and the inodes
 * that waited. Caller holds the superblock record's lock. */
int sb_finish_set_opts(struct super_block *sb);
int may_context_mount_sb_relabel(u32 sid, struct superblock_security_struct *sbsec, const struct cred *cred);
int may_context_mount_inode_relabel(u32 sid, struct superblock_security_struct *sbsec, const struct cred *cred);
/* An option of flag with new_sid against the superblock: true when it
 * conflicts (set up: must repeat the value in force; not yet: once). */
bool sekorvu_bad_mnt_option(const struct superblock_security_struct *sbsec, u16 flag, u32 old_sid, u32 new_sid);
u16 inode_mode_to_security_class(umode_t mode);
/* The VFS access bits as permissions of an inode of this mode. */
u32 file_mask_to_av(umode_t mode, int mask);
int inode_has_perm(const struct cred *cred, struct inode *inode, u32 perms, struct common_audit_data *ad);
/* The current task may administer labels: capability and policy agree. */
bool has_cap_mac_admin(bool audit);
/* The module's error record for a context the policy does not know. */
void sekorvu_audit_invalid_context(const char *op, const void *value, size_t size);
int sekorvu_hvk_getattr(unsigned int attr, struct task_struct *p, char **value);
int sekorvu_hvk_setattr(unsigned int attr, void *value, size_t size);
}

static inline struct task_security_struct *sekorvu_cred(const struct cred *cred)
{
	return hvk_blob_at<struct task_security_struct>(cred->security, sekorvu_blob_sizes.lbs_cred);
}

static inline struct file_security_struct *sekorvu_file(const struct file *file)
{
	return hvk_blob_at<struct file_security_struct>(file->f_security, sekorvu_blob_sizes.lbs_file);
}

static inline struct backing_file_security_struct *sekorvu_backing_file(const struct file *backing_file)
{
	return hvk_blob_at<struct backing_file_security_struct>(backing_file_security(backing_file),
								 sekorvu_blob_sizes.lbs_backing_file);
}

static inline struct perf_event_security_struct *sekorvu_perf_event(const struct perf_event *event)
{
	return hvk_blob_at<struct perf_event_security_struct>(event->security, sekorvu_blob_sizes.lbs_perf_event);
}

static inline struct inode_security_struct *sekorvu_inode(const struct inode *inode)
{
	if (unlikely(!inode->i_security))
		return nullptr;
	return hvk_blob_at<struct inode_security_struct>(inode->i_security, sekorvu_blob_sizes.lbs_inode);
}

static inline struct superblock_security_struct *sekorvu_superblock(const struct super_block *sb)
{
	return hvk_blob_at<struct superblock_security_struct>(sb->s_security, sekorvu_blob_sizes.lbs_superblock);
}

static inline struct ipc_security_struct *sekorvu_ipc(const struct kern_ipc_perm *ipc)
{
	return hvk_blob_at<struct ipc_security_struct>(ipc->security, sekorvu_blob_sizes.lbs_ipc);
}
static inline struct sk_security_struct *sekorvu_sock(const struct sock *sk)
{
	return hvk_blob_at<struct sk_security_struct>(sk->sk_security, sekorvu_blob_sizes.lbs_sock);
}
static inline struct key_security_struct *sekorvu_key(const struct key *key)
{
	return hvk_blob_at<struct key_security_struct>(key->security, sekorvu_blob_sizes.lbs_key);
}
static inline struct msg_security_struct *sekorvu_msg_msg(const struct msg_msg *msg)
{
	return hvk_blob_at<struct msg_security_struct>(msg->security, sekorvu_blob_sizes.lbs_msg_msg);
}

/* The current task's permission on a socket, by its class, audited as a
 * network access. */
int sock_has_perm(struct sock *sk, u32 perms);
/* The check a BPF map or program descriptor needs before use by sid;
 * 0 for any other file (objects.cpp). */
int bpf_fd_pass(const struct file *file, u32 sid);

static inline u32 cred_sid(const struct cred *cred) { return sekorvu_cred(cred)->sid; }

static inline u32 current_sid(void) { return cred_sid(current_cred()); }
/* A task's objective SID: that of its real credentials. */
static inline u32 task_sid_obj(const struct task_struct *task)
{
	rcu_read_lock();
	u32 sid = cred_sid(__task_cred(task));
	rcu_read_unlock();
	return sid;
}
