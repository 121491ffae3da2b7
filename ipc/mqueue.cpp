// POSIX message queues: named queues of prioritised messages, each a file
// in the "mqueue" file system of the caller's IPC namespace, with a
// one-shot notification when a queue becomes non-empty.
//
// Data model: a queue's messages (struct msg_msg, their priority in
// m_type) sit in a red-black tree of priority buckets, each a list in
// arrival order; the highest-priority bucket is cached. Blocked senders
// and receivers wait on two lists of struct ext_wait_queue ordered by
// task priority, the most urgent (oldest among equals) last.
//
// Locking: each queue's lock guards its tree, counters, waiter lists and
// registration; mq_lock (global) guards the queue counts, the resource
// charges and each super block's namespace pointer. A waker hands a
// message over by storing it in the waiter's record and setting its state
// ready with release ordering; the sleeper reads the state first without
// the lock. Wake-ups are issued after the queue lock is dropped; under it
// only non-sleeping allocation is used.
#include <korvu/compat.h>
#include <korvu/audit.h>
#include <korvu/capability.h>
#include <korvu/cred.h>
#include <korvu/dcache.h>
#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/file.h>
#include <korvu/fs.h>
#include <korvu/fs_context.h>
#include <korvu/fs_file.h>
#include <korvu/fs_struct.h>
#include <korvu/fs_super.h>
#include <korvu/hrtimer.h>
#include <korvu/init.h>
#include <korvu/ipc_namespace.h>
#include <korvu/kernel.h>
#include <korvu/mnt_idmapping.h>
#include <korvu/mount.h>
#include <korvu/msg.h>
#include <korvu/namei.h>
#include <korvu/netlink.h>
#include <korvu/nsproxy.h>
#include <korvu/path.h>
#include <korvu/pid.h>
#include <korvu/poll.h>
#include <korvu/printk.h>
#include <korvu/rbtree.h>
#include <korvu/sched.h>
#include <korvu/sched/signal.h>
#include <korvu/signal.h>
#include <korvu/slab.h>
#include <korvu/sprintf.h>
#include <korvu/string.h>
#include <korvu/syscalls.h>
#include <korvu/sysctl.h>
#include <korvu/time.h>
#include <korvu/uaccess.h>
#include <korvu/user_namespace.h>
#include <korvu/wait.h>
#include <uapi/korvu/fcntl.h>
#include <uapi/korvu/mqueue.h>
#include <uapi/korvu/poll.h>
#include <uapi/korvu/resource.h>
#include <uapi/korvu/sigevent.h>
#include <uapi/korvu/time_types.h>

#include "util.h"

// Implements the file system, the queue operations and the system-call entries, native and 32-bit.
// The entries copy their arguments in and call the do_mq_* functions, which work on the
// mqueue_inode_info behind a name or descriptor. A send serves a waiting receiver or else fills
// the tree and may notify; a receive empties the tree and lets in one blocked sender's message.
// Opening a new name leads through mqueue_create_attr to mqueue_get_inode, which checks limits and
// charges memory, and mqueue_evict_inode undoes that. init_mqueue_fs sets up the inode cache and
// the first mount beforehand.
#define MQUEUE_MAGIC 0x19800202
#define DIRENT_SIZE 20
#define FILENT_SIZE 80

// Indices into e_wait_q: blocked senders at 0, blocked receivers at 1.
#define SEND 0
#define RECV 1

// A waiter starts at STATE_NONE and is moved on by __pipelined_op; wq_sleep returns 0 only after
// seeing STATE_READY.
#define STATE_NONE 0
#define STATE_READY 1

// One bucket, keyed by priority. While the queue lock is free, a bucket in the tree holds at least
// one message, since msg_get erases it along with its last one. The tree links take 24 bytes, the
// list 16 and the priority 4, padded to the 48 asserted below.
struct posix_msg_tree_node {
	struct rb_node rb_node;
	struct list_head msg_list;
	int priority;
};
/* The resource charge counts a header and a bucket per message as 48
 * bytes each. */
static_assert(sizeof(struct posix_msg_tree_node) == 48);

/* A blocked sender or receiver, on its stack. */
struct ext_wait_queue {
	struct task_struct *task;
	struct list_head list;
	// For a sender, the message to queue, set before it sleeps; for a receiver, null until
	// pipelined_send stores one.
	struct msg_msg *msg;
	int state;
};

// State of one queue, with the VFS inode embedded so that MQUEUE_I can go from the inode to the
// rest. The root directory comes from the same cache, but mqueue_get_inode fills in the queue
// fields for regular files only, so they must not be read for a directory.
struct mqueue_inode_info {
	spinlock_t lock;
	struct inode vfs_inode;
	// Pollers wait here; blocked senders and receivers use e_wait_q.
	wait_queue_head_t wait_q;

	struct rb_root msg_tree;
	// Null when the tree is empty. msg_insert and msg_tree_erase keep it current, which saves
	// msg_get a descent.
	struct rb_node *msg_tree_rightmost;
	// At most one spare bucket, with an empty list, so that an insert under the lock need not
	// allocate while it is there.
	struct posix_msg_tree_node *node_cache;
	struct mq_attr attr;

	// Has a meaning only while notify_owner is set: mqueue_get_inode does not clear it, and
	// remove_notification leaves the old values behind.
	struct sigevent notify;
	struct pid *notify_owner;
	u64 notify_self_exec_id;
	struct user_namespace *notify_user_ns;
	// The record the queue's memory was charged to, with a reference held; null when nothing is
	// charged.
	struct ucounts *ucounts;
	struct sock *notify_sock;
	struct sk_buff *notify_cookie;

	struct ext_wait_queue e_wait_q[2];

	// Sum of m_ts over the queued messages, shown as QSIZE. Whether a queue is full depends on the
	// message count, not on this.
	unsigned long qsize;
};

struct mqueue_fs_context {
	// A counted reference, dropped by mqueue_fs_context_free.
	struct ipc_namespace *ipc_ns;
	bool newns; /* the mount of a namespace being made */
};

extern "C" {
spinlock_t mq_lock = __SPIN_LOCK_UNLOCKED(mq_lock);
}

/* The operation tables, defined at the end of the file. */
namespace {
extern const struct inode_operations mqueue_dir_inode_operations;
extern const struct file_operations mqueue_file_operations;
extern const struct super_operations mqueue_super_ops;
extern const struct fs_context_operations mqueue_fs_context_ops;
} // namespace
static struct kmem_cache *mqueue_inode_cachep;
static void remove_notification(struct mqueue_inode_info *info);

/* Sends a thread registration's cookie, its last byte saying what
 * happened. The send hands the cookie and the socket reference over:
 * nothing is left to remove. */
static void send_cookie(struct mqueue_inode_info *info, char code)
{
	((char *)info->notify_cookie->data)[NOTIFY_COOKIE_LEN - 1] = code;
	netlink_sendskb(info->notify_sock, info->notify_cookie);
	info->notify_sock = nullptr;
	info->notify_cookie = nullptr;
}

static inline struct mqueue_inode_info *MQUEUE_I(struct inode *inode)
{
	return container_of(inode, struct mqueue_inode_info, vfs_inode);
}

/* The namespace of a queue file system, referenced; NULL once it is
 * dying. Caller holds mq_lock. */
static inline struct ipc_namespace *__get_ns_from_inode(struct inode *inode)
{
	return get_ipc_ns((struct ipc_namespace *)inode->i_sb->s_fs_info);
}

// The form for callers that do not hold mq_lock. A result that is not null carries a reference the
// caller must put.
static struct ipc_namespace *get_ns_from_inode(struct inode *inode)
{
	struct ipc_namespace *ns;

	spin_lock(&mq_lock);
	ns = __get_ns_from_inode(inode);
	spin_unlock(&mq_lock);
	return ns;
}

// Worst case of a full queue: the text, a header per message, and a bucket per priority in use, of
// which there are no more than messages or than MQ_PRIO_MAX. For 10 messages of 8192 bytes that is
// 81920 + 480 + 480 = 82880. Creation and eviction must get the same figure, so mq_maxmsg and
// mq_msgsize must stay fixed in between.
static unsigned long mq_charge(const struct mq_attr *attr)
{
	unsigned long mq_treesize = (unsigned long)attr->mq_maxmsg * sizeof(struct msg_msg) +
				    min_t(unsigned int, (unsigned int)attr->mq_maxmsg, MQ_PRIO_MAX) *
					    sizeof(struct posix_msg_tree_node);

	return (unsigned long)attr->mq_maxmsg * (unsigned long)attr->mq_msgsize + mq_treesize;
}

/* A message at the tail of its priority's bucket. Caller holds the queue
 * lock. */
static int msg_insert(struct msg_msg *msg, struct mqueue_inode_info *info)
{
	struct rb_node **p, *parent = nullptr;
	struct posix_msg_tree_node *leaf;
	// Stays true if the descent never turns left; a new bucket then has the highest priority of
	// all.
	bool rightmost = true;

	// p is the link to fill and parent the node it belongs to; rb_link_node needs both when the
	// descent ends without a match.
	p = &info->msg_tree.rb_node;
	while (*p) {
		parent = *p;
		leaf = rb_entry(parent, struct posix_msg_tree_node, rb_node);
		if (likely(leaf->priority == msg->m_type)) {
			goto insert_msg;
		} else if (msg->m_type < leaf->priority) {
			p = &(*p)->rb_left;
			rightmost = false;
		} else {
			p = &(*p)->rb_right;
		}
	}
	// The spare's list is already empty, either set up when it was allocated or emptied before its
	// erase, so only a bucket allocated here needs INIT_LIST_HEAD.
	if (info->node_cache) {
		leaf = info->node_cache;
		info->node_cache = nullptr;
	} else {
		leaf = (struct posix_msg_tree_node *)kmalloc(sizeof(*leaf), GFP_ATOMIC);
		// Nothing has been linked or counted yet, so the queue is unchanged and the message still
		// belongs to the caller.
		if (!leaf)
			return -ENOMEM;
		INIT_LIST_HEAD(&leaf->msg_list);
	}
	leaf->priority = (int)msg->m_type;
	if (rightmost)
		info->msg_tree_rightmost = &leaf->rb_node;
	rb_link_node(&leaf->rb_node, parent, p);
	rb_insert_color(&leaf->rb_node, &info->msg_tree);
insert_msg:
	info->attr.mq_curmsgs++;
	info->qsize += msg->m_ts;
	list_add_tail(&msg->m_list, &leaf->msg_list);
	return 0;
}

// The bucket's list must be empty, because msg_insert may take the bucket from node_cache without
// setting the list up again. Caller holds the queue lock.
static inline void msg_tree_erase(struct posix_msg_tree_node *leaf, struct mqueue_inode_info *info)
{
	struct rb_node *node = &leaf->rb_node;

	// Done before rb_erase, since rb_prev needs the node still linked. With priorities 2, 5 and 9,
	// removing 9 makes 5 the rightmost; removing the last bucket leaves null.
	if (info->msg_tree_rightmost == node)
		info->msg_tree_rightmost = rb_prev(node);
	rb_erase(node, &info->msg_tree);
	/* Kept as the spare, or freed. */
	if (info->node_cache)
		kfree(leaf);
	else
		info->node_cache = leaf;
}

/* The oldest message of the highest priority. Caller holds the queue
 * lock. */
static inline struct msg_msg *msg_get(struct mqueue_inode_info *info)
{
	struct rb_node *parent = nullptr;
	struct posix_msg_tree_node *leaf;
	struct msg_msg *msg;

try_again:
	parent = info->msg_tree_rightmost;
	if (!parent) {
		if (info->attr.mq_curmsgs) {
			pr_warn_once("Inconsistency in POSIX message queue, no tree element, but supposedly messages should exist!\n");
			info->attr.mq_curmsgs = 0;
		}
		return nullptr;
	}
	leaf = rb_entry(parent, struct posix_msg_tree_node, rb_node);
	if (unlikely(list_empty(&leaf->msg_list))) {
		pr_warn_once("Inconsistency in POSIX message queue, empty leaf node but we haven't implemented lazy leaf delete!\n");
		msg_tree_erase(leaf, info);
		goto try_again;
	}
	msg = list_first_entry(&leaf->msg_list, struct msg_msg, m_list);
	list_del(&msg->m_list);
	if (list_empty(&leaf->msg_list))
		msg_tree_erase(leaf, info);
	info->attr.mq_curmsgs--;
	info->qsize -= msg->m_ts;
	return msg;
}

// Makes the inode of the root directory or of a queue. For a queue it also sets up the private
// fields, checks the limits and charges the memory; a null attr selects the namespace's defaults.
// On failure it returns an ERR_PTR and leaves nothing charged.
static struct inode *mqueue_get_inode(struct super_block *sb, struct ipc_namespace *ipc_ns, umode_t mode,
				      struct mq_attr *attr)
{
	struct inode *inode;
	int ret = -ENOMEM;

	inode = new_inode(sb);
	if (!inode)
		goto err;

	inode->i_ino = get_next_ino();
	inode->i_mode = mode;
	inode->i_uid = current_fsuid();
	inode->i_gid = current_fsgid();
	simple_inode_init_ts(inode);

	if (S_ISREG(mode)) {
		struct mqueue_inode_info *info = MQUEUE_I(inode);
		unsigned long mq_bytes;

		inode->i_fop = &mqueue_file_operations;
		inode->i_size = FILENT_SIZE;
		// The queue fields are set on every allocation, because the slab constructor prepares only
		// the embedded inode and a reused object still has the values of an earlier queue.
		spin_lock_init(&info->lock);
		init_waitqueue_head(&info->wait_q);
		INIT_LIST_HEAD(&info->e_wait_q[0].list);
		INIT_LIST_HEAD(&info->e_wait_q[1].list);
		info->notify_owner = nullptr;
		info->notify_user_ns = nullptr;
		info->notify_sock = nullptr;
		info->notify_cookie = nullptr;
		info->qsize = 0;
		info->ucounts = nullptr;
		info->msg_tree = RB_ROOT;
		info->msg_tree_rightmost = nullptr;
		info->node_cache = nullptr;
		memset(&info->attr, 0, sizeof(info->attr));
		// A default above the namespace's maximum is cut down to it: with mq_msg_max 10 and
		// mq_msg_default 20 the queue gets 10.
		info->attr.mq_maxmsg = min(ipc_ns->mq_msg_max, ipc_ns->mq_msg_default);
		info->attr.mq_msgsize = min(ipc_ns->mq_msgsize_max, ipc_ns->mq_msgsize_default);
		if (attr) {
			info->attr.mq_maxmsg = attr->mq_maxmsg;
			info->attr.mq_msgsize = attr->mq_msgsize;
		}

		ret = -EINVAL;
		if (info->attr.mq_maxmsg <= 0 || info->attr.mq_msgsize <= 0)
			goto out_inode;
		// The capability lifts the namespace's limits, but not the hard ones.
		if (capable(CAP_SYS_RESOURCE)) {
			if (info->attr.mq_maxmsg > HARD_MSGMAX || info->attr.mq_msgsize > HARD_MSGSIZEMAX)
				goto out_inode;
		} else {
			if (info->attr.mq_maxmsg > (long)ipc_ns->mq_msg_max ||
			    info->attr.mq_msgsize > (long)ipc_ns->mq_msgsize_max)
				goto out_inode;
		}

		ret = -EOVERFLOW;
		// Tested by division so that the product below cannot wrap. mq_maxmsg is known to be
		// positive here, so the divisor is not zero.
		if ((unsigned long)info->attr.mq_msgsize > ULONG_MAX / (unsigned long)info->attr.mq_maxmsg)
			goto out_inode;
		mq_bytes = (unsigned long)info->attr.mq_maxmsg * (unsigned long)info->attr.mq_msgsize;
		// The charge is the text plus headers and buckets, so a total below the text alone means
		// that the sum has wrapped.
		if (mq_charge(&info->attr) < mq_bytes)
			goto out_inode;
		mq_bytes = mq_charge(&info->attr);

		/* Without a user record the queue goes uncharged. */
		info->ucounts = get_ucounts(current_ucounts());
		if (info->ucounts) {
			long msgqueue;

			spin_lock(&mq_lock);
			// Charged first and compared afterwards, then taken back if the total is over the
			// limit. LONG_MAX counts as a refusal whatever the limit is.
			msgqueue = inc_rlimit_ucounts(info->ucounts, UCOUNT_RLIMIT_MSGQUEUE, (long)mq_bytes);
			if (msgqueue == LONG_MAX || (unsigned long)msgqueue > rlimit(RLIMIT_MSGQUEUE)) {
				dec_rlimit_ucounts(info->ucounts, UCOUNT_RLIMIT_MSGQUEUE, (long)mq_bytes);
				spin_unlock(&mq_lock);
				put_ucounts(info->ucounts);
				// The iput at out_inode evicts this inode; with the field null, mqueue_evict_inode
				// does not give the charge back a second time.
				info->ucounts = nullptr;
				ret = -EMFILE;
				goto out_inode;
			}
			spin_unlock(&mq_lock);
		}
	} else if (S_ISDIR(mode)) {
		inc_nlink(inode);
		// Room for two entries at the start; each queue adds one, so with three queues the size is
		// 5 * 20 = 100.
		inode->i_size = 2 * DIRENT_SIZE;
		inode->i_op = &mqueue_dir_inode_operations;
		inode->i_fop = &simple_dir_operations;
	}
	return inode;

out_inode:
	iput(inode);
err:
	return (struct inode *)ERR_PTR(ret);
}

static int mqueue_fill_super(struct super_block *sb, struct fs_context *fc)
{
	struct ipc_namespace *ns = (struct ipc_namespace *)sb->s_fs_info;
	struct inode *inode;

	sb->s_iflags |= SB_I_NOEXEC | SB_I_NODEV;
	sb->s_blocksize = PAGE_SIZE;
	sb->s_blocksize_bits = PAGE_SHIFT;
	sb->s_magic = MQUEUE_MAGIC;
	sb->s_op = &mqueue_super_ops;

	inode = mqueue_get_inode(sb, ns, (umode_t)(S_IFDIR | S_ISVTX | S_IRWXUGO), nullptr);
	if (IS_ERR(inode))
		return (int)PTR_ERR(inode);
	// d_make_root takes over the inode and drops it itself on failure, so no iput is needed here.
	sb->s_root = d_make_root(inode);
	return sb->s_root ? 0 : -ENOMEM;
}

/* One super block per namespace; a namespace being made gets a new one
 * (it cannot be found yet). */
static int mqueue_get_tree(struct fs_context *fc)
{
	struct mqueue_fs_context *ctx = (struct mqueue_fs_context *)fc->fs_private;

	if (ctx->newns) {
		fc->s_fs_info = ctx->ipc_ns;
		return get_tree_nodev(fc, mqueue_fill_super);
	}
	// Keyed by namespace: a further mount in the same namespace finds the existing super block and
	// so shows the same queues.
	return get_tree_keyed(fc, mqueue_fill_super, ctx->ipc_ns);
}

static void mqueue_fs_context_free(struct fs_context *fc)
{
	struct mqueue_fs_context *ctx = (struct mqueue_fs_context *)fc->fs_private;

	put_ipc_ns(ctx->ipc_ns);
	kfree(ctx);
}

static int mqueue_init_fs_context(struct fs_context *fc)
{
	struct mqueue_fs_context *ctx = (struct mqueue_fs_context *)kzalloc(sizeof(*ctx), GFP_KERNEL);

	if (!ctx)
		return -ENOMEM;
	ctx->ipc_ns = get_ipc_ns(current->nsproxy->ipc_ns);
	// The context came with a user namespace of its own; it is exchanged for the one that owns the
	// IPC namespace.
	put_user_ns(fc->user_ns);
	fc->user_ns = get_user_ns(ctx->ipc_ns->user_ns);
	fc->fs_private = ctx;
	fc->ops = &mqueue_fs_context_ops;
	return 0;
}

static struct file_system_type mqueue_fs_type = {
	.name = "mqueue",
	.fs_flags = FS_USERNS_MOUNT,
	.init_fs_context = mqueue_init_fs_context,
	.kill_sb = kill_litter_super,
};

/* The internal mount of a namespace. */
static struct vfsmount *mq_create_mount(struct ipc_namespace *ns)
{
	struct mqueue_fs_context *ctx;
	struct fs_context *fc;
	struct vfsmount *mnt;

	fc = fs_context_for_mount(&mqueue_fs_type, SB_KERNMOUNT);
	if (IS_ERR(fc))
		return (struct vfsmount *)fc;

	// mqueue_init_fs_context has filled the context in for the current task's namespace. Both
	// references, IPC and user, are exchanged here for those of ns, to which the current task need
	// not belong.
	ctx = (struct mqueue_fs_context *)fc->fs_private;
	ctx->newns = true;
	put_ipc_ns(ctx->ipc_ns);
	ctx->ipc_ns = get_ipc_ns(ns);
	put_user_ns(fc->user_ns);
	fc->user_ns = get_user_ns(ctx->ipc_ns->user_ns);

	mnt = fc_mount(fc);
	// Done on success and failure alike; it also frees ctx and its namespace reference through
	// mqueue_fs_context_free.
	put_fs_context(fc);
	return mnt;
}

static void init_once(void *foo)
{
	struct mqueue_inode_info *p = (struct mqueue_inode_info *)foo;

	inode_init_once(&p->vfs_inode);
}

static struct inode *mqueue_alloc_inode(struct super_block *sb)
{
	struct mqueue_inode_info *ei = (struct mqueue_inode_info *)kmem_cache_alloc(mqueue_inode_cachep, GFP_KERNEL);

	return ei ? &ei->vfs_inode : nullptr;
}

static void mqueue_free_inode(struct inode *inode) { kmem_cache_free(mqueue_inode_cachep, MQUEUE_I(inode)); }

/* The queue's storage goes with its inode, and its charge. */
static void mqueue_evict_inode(struct inode *inode)
{
	struct mqueue_inode_info *info;
	struct ipc_namespace *ipc_ns;
	struct msg_msg *msg, *nmsg;
	LIST_HEAD(tmp_msg);

	clear_inode(inode);
	if (S_ISDIR(inode->i_mode))
		return;

	ipc_ns = get_ns_from_inode(inode);
	info = MQUEUE_I(inode);
	spin_lock(&info->lock);
	// Messages are only collected under the spin lock and are freed after it is dropped.
	while ((msg = msg_get(info)) != nullptr)
		list_add_tail(&msg->m_list, &tmp_msg);
	// Has to follow the loop, because erasing the buckets puts one of them into node_cache.
	kfree(info->node_cache);
	info->node_cache = nullptr;
	spin_unlock(&info->lock);

	list_for_each_entry_safe(msg, nmsg, &tmp_msg, m_list) {
		list_del(&msg->m_list);
		free_msg(msg);
	}

	if (info->ucounts) {
		unsigned long mq_bytes = mq_charge(&info->attr);

		spin_lock(&mq_lock);
		dec_rlimit_ucounts(info->ucounts, UCOUNT_RLIMIT_MSGQUEUE, (long)mq_bytes);
		/* A queue that was charged counted in its namespace. */
		if (ipc_ns)
			ipc_ns->mq_queues_count--;
		spin_unlock(&mq_lock);
		put_ucounts(info->ucounts);
		info->ucounts = nullptr;
	}
	if (ipc_ns)
		put_ipc_ns(ipc_ns);
}

// Reserves a place in the namespace's count under mq_lock, then drops the lock, because
// mqueue_get_inode may sleep and takes mq_lock itself. If that fails, the place is given back. arg
// is the wanted mq_attr, or null for the defaults.
static int mqueue_create_attr(struct dentry *dentry, umode_t mode, void *arg)
{
	struct inode *dir = dentry->d_parent->d_inode;
	struct mq_attr *attr = (struct mq_attr *)arg;
	struct ipc_namespace *ipc_ns;
	struct inode *inode;
	int error;

	spin_lock(&mq_lock);
	ipc_ns = __get_ns_from_inode(dir);
	if (!ipc_ns) {
		error = -EACCES;
		goto out_unlock;
	}

	// With a maximum of 256, the 256th queue passes at a count of 255; the next one needs the
	// capability.
	if (ipc_ns->mq_queues_count >= ipc_ns->mq_queues_max && !capable(CAP_SYS_RESOURCE)) {
		error = -ENOSPC;
		goto out_unlock;
	}
	ipc_ns->mq_queues_count++;
	spin_unlock(&mq_lock);

	inode = mqueue_get_inode(dir->i_sb, ipc_ns, mode, attr);
	if (IS_ERR(inode)) {
		error = (int)PTR_ERR(inode);
		spin_lock(&mq_lock);
		ipc_ns->mq_queues_count--;
		// Leaves with mq_lock held again, as out_unlock expects.
		goto out_unlock;
	}

	put_ipc_ns(ipc_ns);
	dir->i_size += DIRENT_SIZE;
	simple_inode_init_ts(dir);

	/* Pinned until unlink. */
	d_instantiate(dentry, inode);
	dget(dentry);
	return 0;

out_unlock:
	spin_unlock(&mq_lock);
	if (ipc_ns)
		put_ipc_ns(ipc_ns);
	return error;
}

static int mqueue_create(struct mnt_idmap *idmap, struct inode *dir, struct dentry *dentry, umode_t mode, bool excl)
{
	return mqueue_create_attr(dentry, mode, nullptr);
}

static int mqueue_unlink(struct inode *dir, struct dentry *dentry)
{
	struct inode *inode = d_inode(dentry);

	simple_inode_init_ts(dir);
	dir->i_size -= DIRENT_SIZE;
	drop_nlink(inode);
	// Drops the reference that the dget at creation took. A descriptor still open keeps the queue
	// usable until it is closed.
	dput(dentry);
	return 0;
}

/* The status line: the text queued, the registration and its owner. */
static ssize_t mqueue_read_file(struct file *filp, char __user *u_data, size_t count, loff_t *off)
{
	struct inode *inode = file_inode(filp);
	struct mqueue_inode_info *info = MQUEUE_I(inode);
	char buffer[FILENT_SIZE];
	ssize_t ret;

	spin_lock(&info->lock);
	// The padded fields make a line of 17 + 13 + 12 + 18 = 60 characters, newline included, and
	// longer numbers widen it. FILENT_SIZE leaves room for that, and snprintf cuts what does not
	// fit.
	snprintf(buffer, sizeof(buffer), "QSIZE:%-10lu NOTIFY:%-5d SIGNO:%-5d NOTIFY_PID:%-6d\n", info->qsize,
		 info->notify_owner ? info->notify.sigev_notify : 0,
		 (info->notify_owner && info->notify.sigev_notify == SIGEV_SIGNAL) ? info->notify.sigev_signo : 0,
		 pid_vnr(info->notify_owner));
	spin_unlock(&info->lock);
	buffer[sizeof(buffer) - 1] = '\0';

	ret = simple_read_from_buffer(u_data, count, off, buffer, strlen(buffer));
	if (ret <= 0)
		return ret;
	inode_set_atime_to_ts(inode, inode_set_ctime_current(inode));
	return ret;
}

/* Closing any descriptor of the queue in the registered process ends its
 * registration. */
static int mqueue_flush_file(struct file *filp, void *id)
{
	struct mqueue_inode_info *info = MQUEUE_I(file_inode(filp));

	spin_lock(&info->lock);
	// A queue without a registration has a null owner, which does not match a running task.
	if (task_tgid(current) == info->notify_owner)
		remove_notification(info);
	spin_unlock(&info->lock);
	return 0;
}

static unsigned int mqueue_poll_file(struct file *filp, struct poll_table_struct *poll_tab)
{
	struct mqueue_inode_info *info = MQUEUE_I(file_inode(filp));
	unsigned int retval = 0;

	// Joins the wait queue before looking at the counters, so a change made just after the look
	// still wakes the poller.
	poll_wait(filp, &info->wait_q, poll_tab);
	spin_lock(&info->lock);
	if (info->attr.mq_curmsgs)
		retval = POLLIN | POLLRDNORM;
	if (info->attr.mq_curmsgs < info->attr.mq_maxmsg)
		retval |= POLLOUT | POLLWRNORM;
	spin_unlock(&info->lock);
	return retval;
}

/* Queued by task priority, before the first as urgent or more: the list
 * runs from the least urgent to the most, the newest first among equals.
 * Caller holds the queue lock. */
static void wq_add(struct mqueue_inode_info *info, int sr, struct ext_wait_queue *ewp)
{
	struct ext_wait_queue *walk;

	// A lower prio number is more urgent. With waiters at 130, 120 and 100, a newcomer at 120
	// stops at the old 120 and goes in before it: 130, new 120, old 120, 100. Read from the end,
	// 100 is served first and the old 120 before the new one.
	list_for_each_entry(walk, &info->e_wait_q[sr].list, list) {
		if (walk->task->prio <= current->prio) {
			list_add_tail(&ewp->list, &walk->list);
			return;
		}
	}
	list_add_tail(&ewp->list, &info->e_wait_q[sr].list);
}

/* Sleeps until a waker hands over, the absolute real-time expiry passes
 * or a signal comes. Entered with the queue lock held; returns without
 * it. */
static int wq_sleep(struct mqueue_inode_info *info, int sr, ktime_t *timeout, struct ext_wait_queue *ewp)
{
	int retval;
	int time;

	wq_add(info, sr, ewp);

	for (;;) {
		// Set while the queue lock is still held. A waker needs that lock to find the record, so
		// its wake-up comes after this store and is not lost.
		__set_current_state(TASK_INTERRUPTIBLE);
		spin_unlock(&info->lock);
		time = schedule_hrtimeout_range_clock(timeout, 0, HRTIMER_MODE_ABS, CLOCK_REALTIME);

		// Pairs with the release in __pipelined_op: whoever sees the ready state also sees the
		// message stored before it. The record is off the list by then, so the lock is not needed
		// again.
		if (smp_load_acquire(&ewp->state) == STATE_READY) {
			retval = 0;
			goto out;
		}
		spin_lock(&info->lock);

		/* Handed over just now. */
		if (READ_ONCE(ewp->state) == STATE_READY) {
			// A hand-over wins over a signal or an expiry that came at the same moment, because
			// the message has already changed hands.
			retval = 0;
			goto out_unlock;
		}
		if (signal_pending(current)) {
			retval = -ERESTARTSYS;
			break;
		}
		// Zero means that the timer ran out. After a wake-up with no cause the loop sleeps again,
		// and the absolute expiry needs no adjusting.
		if (time == 0) {
			retval = -ETIMEDOUT;
			break;
		}
	}
	// Nobody handed over, so the record is still listed. It lives on the caller's stack and must
	// leave the list before this returns.
	list_del(&ewp->list);
out_unlock:
	spin_unlock(&info->lock);
out:
	return retval;
}

/* The most urgent waiter: the last one. */
static struct ext_wait_queue *wq_get_first_waiter(struct mqueue_inode_info *info, int sr)
{
	struct list_head *ptr = info->e_wait_q[sr].list.prev;

	if (ptr == &info->e_wait_q[sr].list)
		return nullptr;
	return list_entry(ptr, struct ext_wait_queue, list);
}

/* A notification, once: on the change from no message to one, when the
 * message was queued (not handed to a receiver). */
static void __do_notify(struct mqueue_inode_info *info)
{
	// Tested after the insert, so a count of 1 means that the queue was empty before. Caller holds
	// the queue lock.
	if (info->notify_owner && info->attr.mq_curmsgs == 1) {
		switch (info->notify.sigev_notify) {
		case SIGEV_NONE:
			break;
		case SIGEV_SIGNAL: {
			struct kernel_siginfo sig_i;
			struct task_struct *task;

			/* Number 0 registers, and sends nothing. */
			if (!info->notify.sigev_signo)
				break;

			clear_siginfo(&sig_i);
			sig_i.si_signo = info->notify.sigev_signo;
			sig_i.si_errno = 0;
			sig_i.si_code = SI_MESGQ;
			sig_i.si_value = info->notify.sigev_value;
			rcu_read_lock();
			/* The sender as the registrant's namespaces see it. */
			sig_i.si_pid = __task_pid_nr_ns(current, PIDTYPE_TGID,
							info->notify_owner->numbers[info->notify_owner->level].ns);
			sig_i.si_uid = from_kuid_munged(info->notify_user_ns, current_uid());
			/* Only to the process that registered, and not after it
			 * ran another program. */
			task = pid_task(info->notify_owner, PIDTYPE_TGID);
			if (task && task->self_exec_id == info->notify_self_exec_id)
				do_send_sig_info(info->notify.sigev_signo, &sig_i, task, PIDTYPE_TGID);
			rcu_read_unlock();
			break;
		}
		case SIGEV_THREAD:
			send_cookie(info, NOTIFY_WOKENUP);
			break;
		}
		// Whatever its kind, the registration is used up here. For SIGEV_THREAD the cookie pointer
		// is null by now, so no second cookie with NOTIFY_REMOVED follows.
		remove_notification(info);
	}
	// Pollers are woken for each message queued this way, registration or not.
	wake_up_interruptible(&info->wait_q);
}

// Reads a caller's time-out in the 64-bit layout or, with time32, in the old 32-bit one. A
// negative number of seconds or a nanosecond part of 1000000000 or more gives -EINVAL.
static int prepare_timeout(const struct __kernel_timespec __user *u_abs_timeout, struct timespec64 *ts,
			   bool time32 = false)
{
	if (time32 ? get_old_timespec32(ts, u_abs_timeout) : get_timespec64(ts, u_abs_timeout))
		return -EFAULT;
	if (!timespec64_valid(ts))
		return -EINVAL;
	return 0;
}

/* Caller holds the queue lock. A thread registration still holding its
 * cookie tells the waiting thread that it is gone. */
static void remove_notification(struct mqueue_inode_info *info)
{
	if (info->notify.sigev_notify == SIGEV_THREAD && info->notify_cookie)
		send_cookie(info, NOTIFY_REMOVED);
	put_pid(info->notify_owner);
	put_user_ns(info->notify_user_ns);
	// A null owner is what marks the queue as free for the next registration.
	info->notify_owner = nullptr;
	info->notify_user_ns = nullptr;
}

static int prepare_open(struct dentry *dentry, int oflag, int ro, umode_t mode, struct filename *name,
			struct mq_attr *attr)
{
	// Indexed by access mode: 0 reads, 1 writes, 2 does both. The value 3 has no entry and must be
	// turned away before the array is used.
	static const int oflag2acc[O_ACCMODE] = {MAY_READ, MAY_WRITE, MAY_READ | MAY_WRITE};
	int acc;

	if (d_really_is_negative(dentry)) {
		if (!(oflag & O_CREAT))
			return -ENOENT;
		if (ro)
			return ro;
		// A queue just made is not checked against its own mode; inode_permission below applies to
		// existing queues only.
		return vfs_mkobj(dentry, (umode_t)(mode & ~current_umask()), mqueue_create_attr, attr);
	}
	/* It exists. */
	if ((oflag & (O_CREAT | O_EXCL)) == (O_CREAT | O_EXCL))
		return -EEXIST;
	if ((oflag & O_ACCMODE) == (O_RDWR | O_WRONLY))
		return -EINVAL;
	acc = oflag2acc[oflag & O_ACCMODE];
	return inode_permission(&nop_mnt_idmap, d_inode(dentry), acc);
}

static int do_mq_open(const char __user *u_name, int oflag, umode_t mode, struct mq_attr *attr)
{
	struct vfsmount *mnt = current->nsproxy->ipc_ns->mq_mnt;
	struct dentry *root = mnt->mnt_root;
	struct filename *name;
	struct path path;
	int fd, error;
	int ro;

	name = getname(u_name);
	if (IS_ERR(name))
		return (int)PTR_ERR(name);

	// Reserved before a queue can be made, so that running out of descriptors does not leave a new
	// queue behind.
	fd = get_unused_fd_flags(O_CLOEXEC);
	if (fd < 0)
		goto out_putname;

	/* A refusal matters only if the queue must be made. */
	ro = mnt_want_write(mnt);
	// Held over lookup, creation and open, so that two callers opening the same new name cannot
	// both create it.
	inode_lock(d_inode(root));
	path.dentry = lookup_one_len(name->name, root, (int)strlen(name->name));
	if (IS_ERR(path.dentry)) {
		error = (int)PTR_ERR(path.dentry);
		goto out_putfd;
	}
	path.mnt = mntget(mnt);
	error = prepare_open(path.dentry, oflag, ro, mode, name, attr);
	if (!error) {
		struct file *file = dentry_open(&path, oflag, current_cred());

		if (!IS_ERR(file))
			fd_install((unsigned int)fd, file);
		else
			error = (int)PTR_ERR(file);
	}
	// Drops the references from the lookup and from mntget; an opened file holds its own.
	path_put(&path);
out_putfd:
	if (error) {
		put_unused_fd((unsigned int)fd);
		fd = error;
	}
	inode_unlock(d_inode(root));
	if (!ro)
		mnt_drop_write(mnt);
out_putname:
	putname(name);
	return fd;
}

static long sys_mq_open(const char __user *u_name, int oflag, umode_t mode, struct mq_attr __user *u_attr)
{
	struct mq_attr attr;

	if (u_attr && copy_from_user(&attr, u_attr, sizeof(struct mq_attr)))
		return -EFAULT;
	return do_mq_open(u_name, oflag, mode, u_attr ? &attr : nullptr);
}

static long sys_mq_unlink(const char __user *u_name)
{
	struct vfsmount *mnt = current->nsproxy->ipc_ns->mq_mnt;
	struct inode *inode = nullptr;
	struct filename *name;
	struct dentry *dentry;
	int err;

	name = getname(u_name);
	if (IS_ERR(name))
		return PTR_ERR(name);

	err = mnt_want_write(mnt);
	if (err)
		goto out_name;
	/* The directory is the parent of the name unlinked, whose inode
	 * vfs_unlink locks inside it. */
	inode_lock_nested(d_inode(mnt->mnt_root), I_MUTEX_PARENT);
	dentry = lookup_one_len(name->name, mnt->mnt_root, (int)strlen(name->name));
	if (IS_ERR(dentry)) {
		err = (int)PTR_ERR(dentry);
		goto out_unlock;
	}

	inode = d_inode(dentry);
	if (!inode) {
		err = -ENOENT;
	} else {
		// Keeps the inode past vfs_unlink, so that the last reference, whose drop evicts the queue
		// and frees its messages, is put only after the directory is unlocked.
		ihold(inode);
		err = vfs_unlink(&nop_mnt_idmap, d_inode(dentry->d_parent), dentry, nullptr);
	}
	dput(dentry);

out_unlock:
	inode_unlock(d_inode(mnt->mnt_root));
	if (inode)
		iput(inode);
	mnt_drop_write(mnt);
out_name:
	putname(name);
	return err;
}

/* Takes a waiter off its list and marks it ready: it may go as soon as it
 * sees the state. Caller holds the queue lock. */
static inline void __pipelined_op(struct wake_q_head *wake_q, struct mqueue_inode_info *info,
				  struct ext_wait_queue *t)
{
	struct task_struct *task;

	list_del(&t->list);
	// Taken before the state is set. Once the waiter sees the ready state it may return, and t on
	// its stack is gone, so t must not be touched after the store.
	task = get_task_struct(t->task);
	smp_store_release(&t->state, STATE_READY);
	// Passes the task reference on to the wake queue; the wake-up itself waits for wake_up_q,
	// which callers run without the lock.
	wake_q_add_safe(wake_q, task);
}

// Hands a message straight to a blocked receiver. It bypasses the tree, so the counters do not
// change and no notification is used up.
static inline void pipelined_send(struct wake_q_head *wake_q, struct mqueue_inode_info *info,
				  struct msg_msg *message, struct ext_wait_queue *receiver)
{
	receiver->msg = message;
	__pipelined_op(wake_q, info, receiver);
}

/* After a receive made room: a blocked sender's message goes in at once. */
static inline void pipelined_receive(struct wake_q_head *wake_q, struct mqueue_inode_info *info)
{
	struct ext_wait_queue *sender = wq_get_first_waiter(info, SEND);

	if (!sender) {
		// No sender fills the room, so pollers waiting to write are told. When a sender does fill
		// it, the queue is full again and they are left asleep.
		wake_up_interruptible(&info->wait_q);
		return;
	}
	// Without memory for a bucket the sender stays on its list and keeps its message.
	if (msg_insert(sender->msg, info))
		return;
	__pipelined_op(wake_q, info, sender);
}

/* The queue of descriptor mqdes with the access needed, or -EBADF. */
static struct file *mq_file(struct fd f, fmode_t need)
{
	// The file is borrowed from f, so callers hold f while they use it and call fdput after an
	// error as well.
	struct file *file = fd_file(f);

	if (fd_empty(f))
		return (struct file *)ERR_PTR(-EBADF);
	// The operation table identifies a queue. This must precede MQUEUE_I, which for another kind
	// of inode would yield a pointer to something else.
	if (unlikely(file->f_op != &mqueue_file_operations))
		return (struct file *)ERR_PTR(-EBADF);
	if (need && unlikely(!(file->f_mode & need)))
		return (struct file *)ERR_PTR(-EBADF);
	return file;
}

// Queues the message, hands it to a waiting receiver or sleeps while the queue is full. The
// message belongs to this function until one of these succeeds; after a failure it is freed here.
// A null ts waits without limit.
static int do_mq_timedsend(int mqdes, const char __user *u_msg_ptr, size_t msg_len, unsigned int msg_prio,
			   struct timespec64 *ts)
{
	struct posix_msg_tree_node *new_leaf = nullptr;
	struct ext_wait_queue *receiver;
	struct mqueue_inode_info *info;
	ktime_t expires, *timeout = nullptr;
	struct ext_wait_queue wait;
	struct msg_msg *msg_ptr;
	struct inode *inode;
	struct file *file;
	struct fd f;
	int ret = 0;
	DEFINE_WAKE_Q(wake_q);

	if (unlikely(msg_prio >= (unsigned long)MQ_PRIO_MAX))
		return -EINVAL;
	if (ts) {
		expires = timespec64_to_ktime(*ts);
		timeout = &expires;
	}

	f = fdget((unsigned int)mqdes);
	file = mq_file(f, FM_WRITE);
	if (IS_ERR(file)) {
		ret = (int)PTR_ERR(file);
		goto out_fput;
	}
	inode = file_inode(file);
	info = MQUEUE_I(inode);

	// Read without the lock, since mq_msgsize does not change after creation.
	if (unlikely(msg_len > (size_t)info->attr.mq_msgsize)) {
		ret = -EMSGSIZE;
		goto out_fput;
	}

	// Copying from user memory may sleep, so it is done before the spin lock is taken.
	msg_ptr = load_msg(u_msg_ptr, msg_len);
	if (IS_ERR(msg_ptr)) {
		ret = (int)PTR_ERR(msg_ptr);
		goto out_fput;
	}
	msg_ptr->m_ts = msg_len;
	msg_ptr->m_type = msg_prio;

	/* The spare bucket is allocated before the lock. */
	if (!info->node_cache)
		new_leaf = (struct posix_msg_tree_node *)kmalloc(sizeof(*new_leaf), GFP_KERNEL);

	spin_lock(&info->lock);

	// Checked again, because another task may have supplied a spare since the look without the
	// lock; the new bucket is then freed. If the allocation failed, msg_insert can still try its
	// own.
	if (!info->node_cache && new_leaf) {
		INIT_LIST_HEAD(&new_leaf->msg_list);
		info->node_cache = new_leaf;
		new_leaf = nullptr;
	} else {
		kfree(new_leaf);
	}

	if (info->attr.mq_curmsgs == info->attr.mq_maxmsg) {
		if (file->f_flags & O_NONBLOCK) {
			ret = -EAGAIN;
		} else {
			wait.task = current;
			wait.msg = msg_ptr;
			WRITE_ONCE(wait.state, STATE_NONE);
			/* A receiver that makes room inserts the message. */
			ret = wq_sleep(info, SEND, timeout, &wait);
			// wq_sleep has dropped the lock and no wake-ups are pending, so out_unlock is passed
			// over. With ret 0 the message is already in the queue and must not be freed.
			goto out_free;
		}
	} else {
		// Receivers block only while the queue is empty, so a direct hand-over does not overtake a
		// queued message.
		receiver = wq_get_first_waiter(info, RECV);
		if (receiver) {
			pipelined_send(&wake_q, info, msg_ptr, receiver);
		} else {
			ret = msg_insert(msg_ptr, info);
			if (ret)
				goto out_unlock;
			__do_notify(info);
		}
		simple_inode_init_ts(inode);
	}
out_unlock:
	spin_unlock(&info->lock);
	wake_up_q(&wake_q);
out_free:
	if (ret)
		free_msg(msg_ptr);
out_fput:
	fdput(f);
	return ret;
}

// Takes a message from the queue or sleeps until a sender hands one over, then copies it out
// without the lock and returns its length. A null ts waits without limit.
static long do_mq_timedreceive(int mqdes, char __user *u_msg_ptr, size_t msg_len, unsigned int __user *u_msg_prio,
			       struct timespec64 *ts)
{
	struct posix_msg_tree_node *new_leaf = nullptr;
	struct mqueue_inode_info *info;
	ktime_t expires, *timeout = nullptr;
	struct ext_wait_queue wait = {};
	struct msg_msg *msg_ptr = nullptr;
	struct inode *inode;
	struct file *file;
	struct fd f;
	long ret;

	if (ts) {
		expires = timespec64_to_ktime(*ts);
		timeout = &expires;
	}

	f = fdget((unsigned int)mqdes);
	file = mq_file(f, FM_READ);
	if (IS_ERR(file)) {
		ret = PTR_ERR(file);
		goto out_fput;
	}
	inode = file_inode(file);
	info = MQUEUE_I(inode);

	/* A buffer must hold the largest message the queue may hold. */
	if (unlikely(msg_len < (size_t)info->attr.mq_msgsize)) {
		ret = -EMSGSIZE;
		goto out_fput;
	}

	// A receive wants a spare as well: the blocked sender's message it lets in may have a priority
	// with no bucket yet.
	if (!info->node_cache)
		new_leaf = (struct posix_msg_tree_node *)kmalloc(sizeof(*new_leaf), GFP_KERNEL);

	spin_lock(&info->lock);

	if (!info->node_cache && new_leaf) {
		INIT_LIST_HEAD(&new_leaf->msg_list);
		info->node_cache = new_leaf;
	} else {
		kfree(new_leaf);
	}

	if (info->attr.mq_curmsgs == 0) {
		if (file->f_flags & O_NONBLOCK) {
			spin_unlock(&info->lock);
			ret = -EAGAIN;
		} else {
			wait.task = current;
			WRITE_ONCE(wait.state, STATE_NONE);
			ret = wq_sleep(info, RECV, timeout, &wait);
			// Still null when the wait failed; ret is then not zero and the pointer is not used.
			msg_ptr = wait.msg;
		}
	} else {
		DEFINE_WAKE_Q(wake_q);

		msg_ptr = msg_get(info);
		simple_inode_init_ts(inode);
		// Runs after msg_get, which makes the room. In a full queue of 10 with a sender waiting,
		// the count drops to 9 and is back at 10 before the lock is released.
		pipelined_receive(&wake_q, info);
		spin_unlock(&info->lock);
		wake_up_q(&wake_q);
		ret = 0;
	}
	if (ret == 0) {
		// The message has left the queue and belongs to this call, which frees it whether or not
		// the copy to the user succeeds.
		ret = (long)msg_ptr->m_ts;
		if ((u_msg_prio && put_user((unsigned int)msg_ptr->m_type, u_msg_prio)) ||
		    store_msg(u_msg_ptr, msg_ptr, msg_ptr->m_ts))
			ret = -EFAULT;
		free_msg(msg_ptr);
	}
out_fput:
	fdput(f);
	return ret;
}

// Registers the calling process or, given null, removes its registration. Allocation and the
// netlink steps may sleep and so come before the queue lock. A queue has one registration at a
// time: a further request gets -EBUSY, even from the process that holds it.
static int do_mq_notify(int mqdes, const struct sigevent *notification)
{
	struct mqueue_inode_info *info;
	struct sk_buff *nc = nullptr;
	struct sock *sock = nullptr;
	struct file *file;
	struct fd f;
	int ret;

	if (notification) {
		if (unlikely(notification->sigev_notify != SIGEV_NONE && notification->sigev_notify != SIGEV_SIGNAL &&
			     notification->sigev_notify != SIGEV_THREAD))
			return -EINVAL;
		if (notification->sigev_notify == SIGEV_SIGNAL &&
		    (notification->sigev_signo < 0 || notification->sigev_signo > _NSIG))
			return -EINVAL;
		if (notification->sigev_notify == SIGEV_THREAD) {
			long timeo;

			nc = alloc_skb(NOTIFY_COOKIE_LEN, GFP_KERNEL);
			if (!nc)
				return -ENOMEM;
			if (copy_from_user(nc->data, (const void __user *)notification->sigev_value.sival_ptr,
					   NOTIFY_COOKIE_LEN)) {
				kfree_skb(nc);
				return -EFAULT;
			}
			skb_put(nc, NOTIFY_COOKIE_LEN);
		retry:
			/* The cookie is charged to the socket now, so that
			 * the notification itself can never fail for room. */
			{
				// For SIGEV_THREAD, sigev_signo carries the descriptor of a netlink socket and
				// sival_ptr the address of the cookie.
				struct fd sf = fdget((unsigned int)notification->sigev_signo);

				if (fd_empty(sf)) {
					kfree_skb(nc);
					return -EBADF;
				}
				sock = netlink_getsockbyfilp(fd_file(sf));
				fdput(sf);
			}
			if (IS_ERR(sock)) {
				kfree_skb(nc);
				return (int)PTR_ERR(sock);
			}
			timeo = MAX_SCHEDULE_TIMEOUT;
			ret = netlink_attachskb(sock, nc, &timeo, nullptr);
			/* 1: room was waited for and the socket dropped; the
			 * descriptor may name another one by now. */
			if (ret == 1)
				goto retry;
			/* Any other failure has freed the cookie and dropped
			 * the socket. */
			if (ret)
				return ret;
		}
	}

	f = fdget((unsigned int)mqdes);
	file = mq_file(f, 0);
	if (IS_ERR(file)) {
		ret = (int)PTR_ERR(file);
		goto out_fput;
	}
	info = MQUEUE_I(file_inode(file));

	ret = 0;
	spin_lock(&info->lock);
	if (!notification) {
		// A process that is not the owner changes nothing here and still gets 0.
		if (info->notify_owner == task_tgid(current)) {
			remove_notification(info);
			inode_set_atime_to_ts(file_inode(file), inode_set_ctime_current(file_inode(file)));
		}
	} else if (info->notify_owner) {
		ret = -EBUSY;
	} else {
		switch (notification->sigev_notify) {
		case SIGEV_NONE:
			info->notify.sigev_notify = SIGEV_NONE;
			break;
		case SIGEV_SIGNAL:
			info->notify.sigev_signo = notification->sigev_signo;
			info->notify.sigev_value = notification->sigev_value;
			info->notify.sigev_notify = SIGEV_SIGNAL;
			// Lets __do_notify tell whether the process has since run another program.
			info->notify_self_exec_id = current->self_exec_id;
			break;
		case SIGEV_THREAD:
			info->notify_sock = sock;
			info->notify_cookie = nc;
			// The queue owns the socket reference and the cookie from here on; cleared, they are
			// not detached on the way out.
			sock = nullptr;
			nc = nullptr;
			info->notify.sigev_notify = SIGEV_THREAD;
			break;
		}
		info->notify_owner = get_pid(task_tgid(current));
		// Kept so that __do_notify can express the sender's user id as the registrant sees it.
		info->notify_user_ns = get_user_ns(current_user_ns());
		inode_set_atime_to_ts(file_inode(file), inode_set_ctime_current(file_inode(file)));
	}
	spin_unlock(&info->lock);
out_fput:
	fdput(f);
	/* A cookie that did not become a registration goes back. */
	if (sock)
		netlink_detachskb(sock, nc);
	return ret;
}

// Reads the old attributes before applying the new flag, both under the queue lock, so a caller
// asking for both gets the state before its change. Either pointer may be null. Of newattr only
// mq_flags is looked at.
static int do_mq_getsetattr(int mqdes, struct mq_attr *newattr, struct mq_attr *old)
{
	struct mqueue_inode_info *info;
	struct inode *inode;
	struct file *file;
	struct fd f;

	f = fdget((unsigned int)mqdes);
	file = mq_file(f, 0);
	if (IS_ERR(file)) {
		fdput(f);
		return (int)PTR_ERR(file);
	}

	inode = file_inode(file);
	info = MQUEUE_I(inode);

	spin_lock(&info->lock);
	if (old) {
		*old = info->attr;
		// The flag belongs to the open file, not to the queue, so two descriptors of one queue may
		// differ in it.
		old->mq_flags = file->f_flags & O_NONBLOCK;
	}
	if (newattr) {
		/* Only the descriptor's flag changes. */
		spin_lock(&file->f_lock);
		if (newattr->mq_flags & O_NONBLOCK)
			file->f_flags |= O_NONBLOCK;
		else
			file->f_flags &= ~O_NONBLOCK;
		spin_unlock(&file->f_lock);
		inode_set_atime_to_ts(inode, inode_set_ctime_current(inode));
	}
	spin_unlock(&info->lock);
	fdput(f);
	return 0;
}

namespace {

const struct inode_operations mqueue_dir_inode_operations = {
	.lookup = simple_lookup,
	.create = mqueue_create,
	.unlink = mqueue_unlink,
};

// Messages do not pass through here: read gives the status line, and there is no write. mq_file
// recognises queues by the address of this table.
const struct file_operations mqueue_file_operations = {
	.llseek = default_llseek,
	.read = mqueue_read_file,
	.poll = mqueue_poll_file,
	.flush = mqueue_flush_file,
};

// With generic_delete_inode an inode is evicted at its last reference instead of staying cached,
// so an unlinked queue gives back its memory and charge once it is closed.
const struct super_operations mqueue_super_ops = {
	.alloc_inode = mqueue_alloc_inode,
	.free_inode = mqueue_free_inode,
	.drop_inode = generic_delete_inode,
	.evict_inode = mqueue_evict_inode,
	.statfs = simple_statfs,
};

const struct fs_context_operations mqueue_fs_context_ops = {
	.free = mqueue_fs_context_free,
	.get_tree = mqueue_get_tree,
};

} // namespace

extern "C" {

// Starts the limits at their defaults and makes the namespace's mount, which mq_put_mnt later
// takes down. mq_mnt is written only on success.
int mq_init_ns(struct ipc_namespace *ns)
{
	struct vfsmount *m;

	ns->mq_queues_count = 0;
	ns->mq_queues_max = DFLT_QUEUESMAX;
	ns->mq_msg_max = DFLT_MSGMAX;
	ns->mq_msgsize_max = DFLT_MSGSIZEMAX;
	ns->mq_msg_default = DFLT_MSG;
	ns->mq_msgsize_default = DFLT_MSGSIZE;

	m = mq_create_mount(ns);
	if (IS_ERR(m))
		return (int)PTR_ERR(m);
	ns->mq_mnt = m;
	return 0;
}

// From here on get_ns_from_inode finds no namespace and creating a queue fails with -EACCES. It
// takes no lock itself; the pointer is guarded by mq_lock, which the caller must hold.
void mq_clear_sbinfo(struct ipc_namespace *ns) { ns->mq_mnt->mnt_sb->s_fs_info = nullptr; }

void mq_put_mnt(struct ipc_namespace *ns) { kern_unmount(ns->mq_mnt); }

} // extern "C"

static int init_mqueue_fs(void)
{
	int error;

	// Comes first, because mq_init_ns mounts the file system and the root inode is allocated from
	// this cache.
	mqueue_inode_cachep = kmem_cache_create("mqueue_inode_cache", sizeof(struct mqueue_inode_info), 0,
						SLAB_HWCACHE_ALIGN | SLAB_ACCOUNT, init_once);
	if (!mqueue_inode_cachep)
		return -ENOMEM;

	if (!setup_mq_sysctls(&init_ipc_ns)) {
		pr_warn("sysctl registration failed\n");
		error = -ENOMEM;
		goto out_kmem;
	}

	error = register_filesystem(&mqueue_fs_type);
	if (error)
		goto out_sysctl;

	error = mq_init_ns(&init_ipc_ns);
	if (error)
		goto out_filesystem;
	return 0;

out_filesystem:
	// Undone in reverse order of the setup, each label falling through to the next.
	unregister_filesystem(&mqueue_fs_type);
out_sysctl:
	retire_mq_sysctls(&init_ipc_ns);
out_kmem:
	kmem_cache_destroy(mqueue_inode_cachep);
	return error;
}
device_initcall(init_mqueue_fs);

extern "C" {

/* The native entries. */
long __x64_sys_mq_open(const struct pt_regs *regs)
{
	// A 64-bit system call passes its fourth argument in r10, because the syscall instruction
	// overwrites rcx.
	return sys_mq_open((const char __user *)regs->di, (int)regs->si, (umode_t)regs->dx,
			   (struct mq_attr __user *)regs->r10);
}

long __x64_sys_mq_unlink(const struct pt_regs *regs) { return sys_mq_unlink((const char __user *)regs->di); }

/* The 64-bit register layout; a 32-bit caller's arguments are moved there
 * zero-extended, the time-out read in its own layout. */
static long mq_timedsend_regs(const struct pt_regs *regs, bool time32)
{
	const struct __kernel_timespec __user *u_abs_timeout = (const struct __kernel_timespec __user *)regs->r8;
	struct timespec64 ts, *p = nullptr;

	// Without a time-out p stays null, which means a wait without limit.
	if (u_abs_timeout) {
		int res = prepare_timeout(u_abs_timeout, &ts, time32);

		if (res)
			return res;
		p = &ts;
	}
	return do_mq_timedsend((int)regs->di, (const char __user *)regs->si, (size_t)regs->dx, (unsigned int)regs->r10,
			       p);
}

static long mq_timedreceive_regs(const struct pt_regs *regs, bool time32)
{
	const struct __kernel_timespec __user *u_abs_timeout = (const struct __kernel_timespec __user *)regs->r8;
	struct timespec64 ts, *p = nullptr;

	if (u_abs_timeout) {
		int res = prepare_timeout(u_abs_timeout, &ts, time32);

		if (res)
			return res;
		p = &ts;
	}
	return do_mq_timedreceive((int)regs->di, (char __user *)regs->si, (size_t)regs->dx,
				  (unsigned int __user *)regs->r10, p);
}

long __x64_sys_mq_timedsend(const struct pt_regs *regs) { return mq_timedsend_regs(regs, false); }
long __x64_sys_mq_timedreceive(const struct pt_regs *regs) { return mq_timedreceive_regs(regs, false); }

// These two fix the time32 argument, so that __ia32_call_x64 gets a function of the registers
// alone.
static long mq_timedsend_time32(const struct pt_regs *regs) { return mq_timedsend_regs(regs, true); }
static long mq_timedreceive_time32(const struct pt_regs *regs) { return mq_timedreceive_regs(regs, true); }

long __ia32_sys_mq_timedsend_time32(const struct pt_regs *regs) { return __ia32_call_x64(regs, mq_timedsend_time32); }
long __ia32_sys_mq_timedreceive_time32(const struct pt_regs *regs)
{
	return __ia32_call_x64(regs, mq_timedreceive_time32);
}

long __x64_sys_mq_notify(const struct pt_regs *regs)
{
	const struct sigevent __user *u_notification = (const struct sigevent __user *)regs->si;
	struct sigevent n, *p = nullptr;

	// Null is a request of its own, the removal of the registration, so it is passed on and not
	// refused.
	if (u_notification) {
		if (copy_from_user(&n, u_notification, sizeof(struct sigevent)))
			return -EFAULT;
		p = &n;
	}
	return do_mq_notify((int)regs->di, p);
}

long __x64_sys_mq_getsetattr(const struct pt_regs *regs)
{
	const struct mq_attr __user *u_mqstat = (const struct mq_attr __user *)regs->si;
	struct mq_attr __user *u_omqstat = (struct mq_attr __user *)regs->dx;
	struct mq_attr mqstat, omqstat;
	int ret;

	if (u_mqstat) {
		if (copy_from_user(&mqstat, u_mqstat, sizeof(struct mq_attr)))
			return -EFAULT;
		// Bits other than O_NONBLOCK are refused, not ignored, and before anything is changed.
		if (mqstat.mq_flags & (~O_NONBLOCK))
			return -EINVAL;
	}
	ret = do_mq_getsetattr((int)regs->di, u_mqstat ? &mqstat : nullptr, u_omqstat ? &omqstat : nullptr);
	if (!ret && u_omqstat) {
		if (copy_to_user(u_omqstat, &omqstat, sizeof(struct mq_attr)))
			return -EFAULT;
	}
	return ret;
}

} // extern "C"

/* The 32-bit attribute record: four 32-bit numbers and four reserved. */
struct compat_mq_attr {
	// Signed, so that a -1 from a 32-bit caller is still -1 in the wider record and
	// mqueue_get_inode refuses it as not positive.
	s32 mq_flags, mq_maxmsg, mq_msgsize, mq_curmsgs;
	s32 __reserved[4];
};
static_assert(sizeof(struct compat_mq_attr) == 32);

static int get_compat_mq_attr(struct mq_attr *attr, const struct compat_mq_attr __user *uattr)
{
	struct compat_mq_attr v;

	if (copy_from_user(&v, uattr, sizeof(v)))
		return -EFAULT;
	// Clears the native record's reserved fields; the caller's reserved words are not carried
	// over.
	memset(attr, 0, sizeof(*attr));
	attr->mq_flags = v.mq_flags;
	attr->mq_maxmsg = v.mq_maxmsg;
	attr->mq_msgsize = v.mq_msgsize;
	attr->mq_curmsgs = v.mq_curmsgs;
	return 0;
}

static int put_compat_mq_attr(const struct mq_attr *attr, struct compat_mq_attr __user *uattr)
{
	struct compat_mq_attr v;

	// Covers the reserved words too, so that no old stack bytes reach user space.
	memset(&v, 0, sizeof(v));
	v.mq_flags = (s32)attr->mq_flags;
	v.mq_maxmsg = (s32)attr->mq_maxmsg;
	v.mq_msgsize = (s32)attr->mq_msgsize;
	v.mq_curmsgs = (s32)attr->mq_curmsgs;
	return copy_to_user(uattr, &v, sizeof(v)) ? -EFAULT : 0;
}

long __ia32_compat_sys_mq_open(const struct pt_regs *regs)
{
	// The i386 argument order is bx, cx, dx, si, which puts the attributes, the fourth argument,
	// in si.
	auto *uattr = (const struct compat_mq_attr __user *)compat_ptr((u32)regs->si);
	struct mq_attr attr;

	if (uattr && get_compat_mq_attr(&attr, uattr))
		return -EFAULT;
	return do_mq_open((const char __user *)compat_ptr((u32)regs->bx), (int)regs->cx, (umode_t)regs->dx,
			  uattr ? &attr : nullptr);
}

long __ia32_compat_sys_mq_notify(const struct pt_regs *regs)
{
	auto *un = (const struct compat_sigevent __user *)compat_ptr((u32)regs->cx);
	struct sigevent n;

	// The signal event has a 32-bit layout of its own and is widened first; after that
	// do_mq_notify treats both kinds of caller alike.
	if (un && get_compat_sigevent(&n, un))
		return -EFAULT;
	return do_mq_notify((int)regs->bx, un ? &n : nullptr);
}

long __ia32_compat_sys_mq_getsetattr(const struct pt_regs *regs)
{
	auto *unew = (const struct compat_mq_attr __user *)compat_ptr((u32)regs->cx);
	auto *uold = (struct compat_mq_attr __user *)compat_ptr((u32)regs->dx);
	struct mq_attr mqstat, omqstat;
	int ret;

	if (unew) {
		if (get_compat_mq_attr(&mqstat, unew))
			return -EFAULT;
		if (mqstat.mq_flags & (~O_NONBLOCK))
			return -EINVAL;
	}
	ret = do_mq_getsetattr((int)regs->bx, unew ? &mqstat : nullptr, uold ? &omqstat : nullptr);
	// Narrowed into the 32-bit record only after success, so a failed call does not write to the
	// caller's memory.
	if (!ret && uold)
		ret = put_compat_mq_attr(&omqstat, uold);
	return ret;
}

// These calls need no record converted. The two timed ones use the 64-bit time layout; callers
// with 32-bit times have the time32 entries above.
SYSCALL_IA32_AS_X64(mq_unlink)
SYSCALL_IA32_AS_X64(mq_timedsend)
SYSCALL_IA32_AS_X64(mq_timedreceive)
