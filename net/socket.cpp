// Socket files and families: sockfs, where every socket has an inode and
// an open file; the file operations of socket files; the table of
// protocol families; and socket creation and release.
//
// The family table is written under net_family_lock and read under RCU;
// unregistering waits for a grace period, so no creator still uses the
// entry when the family's module goes. The family module is pinned from
// the moment create succeeds (through the module of the operations it
// installed) until release.
#include <korvu/bug.h>
#include <korvu/cred.h>
#include <korvu/dcache.h>
#include <korvu/errno.h>
#include <korvu/fcntl.h>
#include <korvu/file.h>
#include <korvu/fs.h>
#include <korvu/fs_context.h>
#include <korvu/fs_file.h>
#include <korvu/fs_super.h>
#include <korvu/init.h>
#include <korvu/kernel.h>
#include <korvu/mnt_idmapping.h>
#include <korvu/module.h>
#include <korvu/mount.h>
#include <korvu/io_uring/cmd.h>
#include <korvu/net.h>
#include <korvu/net_namespace.h>
#include <korvu/netfilter.h>
#include <korvu/netdevice.h>
#include <korvu/poll.h>
#include <korvu/printk.h>
#include <korvu/proc_fs.h>
#include <korvu/ptp_classify.h>
#include <korvu/rcupdate.h>
#include <korvu/sched.h>
#include <korvu/sched/signal.h>
#include <korvu/security.h>
#include <korvu/seq_file.h>
#include <korvu/slab.h>
#include <korvu/sock.h>
#include <korvu/splice.h>
#include <korvu/stat.h>
#include <korvu/string.h>
#include <korvu/xattr.h>

// Set by sock_init and used by sock_alloc and sock_alloc_file without a test, so no socket can be
// made before sock_init has succeeded.
static struct vfsmount *sock_mnt;
static struct kmem_cache *sock_inode_cachep;

static DEFINE_SPINLOCK(net_family_lock);
// Indexed by family number; a null slot is a free family. The slot holds the registrant's own
// pointer, not a copy, so that structure must stay valid until sock_unregister returns.
static const struct net_proto_family __rcu *net_families[NPROTO];

extern "C" {

const char *const pf_family_names[NPROTO] = {
	"PF_UNSPEC",	"PF_UNIX/PF_LOCAL", "PF_INET",	     "PF_AX25",	      "PF_IPX",	     "PF_APPLETALK",
	"PF_NETROM",	"PF_BRIDGE",	    "PF_ATMPVC",     "PF_X25",	      "PF_INET6",    "PF_ROSE",
	"PF_DECnet",	"PF_NETBEUI",	    "PF_SECURITY",   "PF_KEY",	      "PF_NETLINK/PF_ROUTE",
	"PF_PACKET",	"PF_ASH",	    "PF_ECONET",     "PF_ATMSVC",     "PF_RDS",	     "PF_SNA",
	"PF_IRDA",	"PF_PPPOX",	    "PF_WANPIPE",    "PF_LLC",	      "PF_IB",	     "PF_MPLS",
	"PF_CAN",	"PF_TIPC",	    "PF_BLUETOOTH",  "PF_IUCV",	      "PF_RXRPC",    "PF_ISDN",
	"PF_PHONET",	"PF_IEEE802154",    "PF_CAIF",	     "PF_ALG",	      "PF_NFC",	     "PF_VSOCK",
	"PF_KCM",	"PF_QIPCRTR",	    "PF_SMC",	     "PF_XDP",	      "PF_MCTP",
};

} // extern "C"

/* ---- sockfs ---- */

static struct inode *sock_alloc_inode(struct super_block *sb)
{
	struct socket_alloc *ei;

	// Socket and inode are one allocation, which is why either can be found from the other and why
	// dropping the last inode reference also frees the socket.
	ei = (struct socket_alloc *)kmem_cache_alloc_lru(sock_inode_cachep, &sb->s_inode_lru, GFP_KERNEL);
	if (!ei)
		return nullptr;
	// The cache constructor does not run again when an object is reused, so the socket half has to
	// be reset here on every allocation or it would keep values of its previous user.
	init_waitqueue_head(&ei->socket.wq.wait);
	ei->socket.wq.fasync_list = nullptr;
	ei->socket.wq.flags = 0;

	// The null values carry meaning for __sock_release: null ops means there is no protocol state
	// or module reference to give back, and a null file means the inode reference is still the
	// socket's own to drop.
	ei->socket.state = SS_UNCONNECTED;
	ei->socket.flags = 0;
	ei->socket.ops = nullptr;
	ei->socket.sk = nullptr;
	ei->socket.file = nullptr;
	return &ei->vfs_inode;
}

static void sock_free_inode(struct inode *inode)
{
	struct socket_alloc *ei = container_of(inode, struct socket_alloc, vfs_inode);

	kmem_cache_free(sock_inode_cachep, ei);
}

// Cache constructor, run when slab memory is first set up rather than per allocation. It prepares
// the inode half only; sock_alloc_inode sets the socket half.
static void init_once(void *foo)
{
	struct socket_alloc *ei = (struct socket_alloc *)foo;

	inode_init_once(&ei->vfs_inode);
}

static const struct super_operations sockfs_ops = {
	.alloc_inode = sock_alloc_inode,
	.free_inode = sock_free_inode,
	.statfs = simple_statfs,
};

// Builds the name on demand from the inode number, so a descriptor link under /proc reads like
// socket:[12345].
static char *sockfs_dname(struct dentry *dentry, char *buffer, int buflen)
{
	return dynamic_dname(buffer, buflen, "socket:[%lu]", d_inode(dentry)->i_ino);
}

static const struct dentry_operations sockfs_dentry_operations = {
	.d_dname = sockfs_dname,
};

#define XATTR_NAME_SOCKPROTONAME "system.sockprotoname"
#define XATTR_NAME_SOCKPROTONAME_LEN (sizeof(XATTR_NAME_SOCKPROTONAME) - 1)

// A null value is a size query. For a socket file named TCP the result is 4, and a buffer of 3
// bytes gets -ERANGE rather than a cut-off name.
static int sockfs_xattr_get(const struct xattr_handler *handler, struct dentry *dentry, struct inode *inode,
			    const char *suffix, void *value, size_t size)
{
	/* The value is the protocol name given at file creation, with its
	 * terminating zero. */
	if (value) {
		if (dentry->d_name.len + 1 > size)
			return -ERANGE;
		memcpy(value, dentry->d_name.name, dentry->d_name.len + 1);
	}
	return dentry->d_name.len + 1;
}

static const struct xattr_handler sockfs_xattr_handler = {
	.name = XATTR_NAME_SOCKPROTONAME,
	.prefix = nullptr,
	.flags = 0,
	.list = nullptr,
	.get = sockfs_xattr_get,
	.set = nullptr,
};

static int sockfs_security_xattr_set(const struct xattr_handler *handler, struct mnt_idmap *idmap,
				     struct dentry *dentry, struct inode *inode, const char *suffix, const void *value,
				     size_t size, int flags)
{
	/* The security modules handle these before the socket layer; none
	 * did. */
	return -EAGAIN;
}

static const struct xattr_handler sockfs_security_xattr_handler = {
	.name = nullptr,
	.prefix = "security.",
	.flags = 0,
	.list = nullptr,
	.get = nullptr,
	.set = sockfs_security_xattr_set,
};

static const struct xattr_handler *const sockfs_xattr_handlers[] = {
	&sockfs_xattr_handler,
	&sockfs_security_xattr_handler,
	nullptr,
};

static int sockfs_init_fs_context(struct fs_context *fc)
{
	struct pseudo_fs_context *ctx = init_pseudo(fc, SOCKFS_MAGIC);

	if (!ctx)
		return -ENOMEM;
	ctx->ops = &sockfs_ops;
	ctx->dops = &sockfs_dentry_operations;
	ctx->xattr = sockfs_xattr_handlers;
	return 0;
}

static struct file_system_type sock_fs_type = {
	.name = "sockfs",
	.init_fs_context = sockfs_init_fs_context,
	.kill_sb = kill_anon_super,
};

// Lists the security module's names first, then the protocol name attribute. With a null buffer
// nothing is written and the return value is the size needed: 21 bytes for the protocol name with
// its zero, so 38 if the security names take 17.
static ssize_t sockfs_listxattr(struct dentry *dentry, char *buffer, size_t size)
{
	ssize_t len;
	ssize_t used = 0;

	len = security_inode_listsecurity(d_inode(dentry), buffer, size);
	if (len < 0)
		return len;
	used += len;
	if (buffer) {
		// The total so far is checked before the buffer moves on, so the copy below starts inside
		// the caller's memory.
		if (size < (size_t)used)
			return -ERANGE;
		buffer += len;
	}

	len = (XATTR_NAME_SOCKPROTONAME_LEN + 1);
	used += len;
	if (buffer) {
		if (size < (size_t)used)
			return -ERANGE;
		memcpy(buffer, XATTR_NAME_SOCKPROTONAME, len);
	}
	return used;
}

// A change of owner must reach the protocol's socket as well as the inode, since sk_uid is a
// separate copy of the user id.
static int sockfs_setattr(struct mnt_idmap *idmap, struct dentry *dentry, struct iattr *iattr)
{
	int err = simple_setattr(&nop_mnt_idmap, dentry, iattr);

	if (!err && (iattr->ia_valid & ATTR_UID)) {
		struct socket *sock = SOCKET_I(d_inode(dentry));

		// sk is null once __sock_release has detached it. sock_close clears it under the inode
		// lock, which the file system layer also holds around setattr, so the pointer cannot
		// vanish between this test and the store.
		if (sock->sk)
			sock->sk->sk_uid = iattr->ia_uid;
		else
			err = -ENOENT;
	}
	return err;
}

static const struct inode_operations sockfs_inode_ops = {
	.setattr = sockfs_setattr,
	.listxattr = sockfs_listxattr,
};

extern "C" {

/* ---- socket objects and files ---- */

struct socket *sock_alloc(void)
{
	struct inode *inode;
	struct socket *sock;

	// The new inode carries one reference. Until a file is attached that reference belongs to the
	// socket, and sock_release drops it.
	inode = new_inode_pseudo(sock_mnt->mnt_sb);
	if (!inode)
		return nullptr;

	sock = SOCKET_I(inode);

	// This number is what sockfs_dname prints, so it identifies the socket to user space.
	inode->i_ino = get_next_ino();
	inode->i_mode = S_IFSOCK | S_IRWXU | S_IRWXG | S_IRWXO;
	inode->i_uid = current_fsuid();
	inode->i_gid = current_fsgid();
	inode->i_op = &sockfs_inode_ops;
	return sock;
}

} // extern "C"

static unsigned int sock_poll(struct file *file, struct poll_table_struct *wait);
static int sock_mmap(struct file *file, struct vm_area_struct *vma);
static int sock_close(struct inode *inode, struct file *file);
static int sock_fasync(int fd, struct file *filp, int on);
static ssize_t sock_splice_read(struct file *file, loff_t *ppos, struct pipe_inode_info *pipe, size_t len,
				unsigned int flags);
static void sock_splice_eof(struct file *file);
static void sock_show_fdinfo(struct seq_file *m, struct file *f);

extern "C" {

// The address of this table is also the type mark of socket files: sock_from_file compares against
// it. A socket file given another table would be refused with -ENOTSOCK by the system calls.
const struct file_operations socket_file_ops = {
	.owner = nullptr,
	.llseek = nullptr,
	.read = nullptr,
	.write = nullptr,
	.read_iter = sock_read_iter,
	.write_iter = sock_write_iter,
	.iterate_shared = nullptr,
	.poll = sock_poll,
	.unlocked_ioctl = sock_ioctl,
	.compat_ioctl = compat_sock_ioctl,
	.mmap = sock_mmap,
	.open = nullptr,
	.flush = nullptr,
	.release = sock_close,
	.fsync = nullptr,
	.fasync = sock_fasync,
	.get_unmapped_area = nullptr,
	.splice_read = sock_splice_read,
	.splice_write = splice_to_socket,
	.splice_eof = sock_splice_eof,
	.fallocate = nullptr,
	.fadvise = nullptr,
	.show_fdinfo = sock_show_fdinfo,
	.copy_file_range = nullptr,
	.remap_file_range = nullptr,
	.uring_cmd = io_uring_cmd_sock,
	.fop_flags = 0,
};

// Wraps a socket in an open file. On success the file owns the socket and closing it releases the
// socket; on failure the socket has already been released, so callers must not release it again.
// The name given here is what the system.sockprotoname attribute returns.
struct file *sock_alloc_file(struct socket *sock, int flags, const char *dname)
{
	struct file *file;

	if (!dname)
		dname = sock->sk ? sock->sk->sk_prot_creator->name : "";

	file = alloc_file_pseudo(SOCK_INODE(sock), sock_mnt, dname, O_RDWR | (flags & O_NONBLOCK), &socket_file_ops);
	if (IS_ERR(file)) {
		sock_release(sock);
		return file;
	}

	file->f_mode |= FM_NOWAIT;
	// sock->file and private_data link the two objects both ways. A non-null sock->file also tells
	// __sock_release that the inode reference is no longer its own to drop.
	sock->file = file;
	file->private_data = sock;
	stream_open(SOCK_INODE(sock), file);
	return file;
}

struct socket *sock_from_file(struct file *file)
{
	// private_data may be read as a socket only after this test, because other kinds of file keep
	// other things there.
	if (likely(file->f_op == &socket_file_ops))
		return (struct socket *)file->private_data;
	return nullptr;
}

// On success the reference taken by fget stays held, and the caller must drop it with fput on
// sock->file. On failure nothing is held and the reason is in err, which is not written on
// success.
struct socket *sockfd_lookup(int fd, int *err)
{
	struct file *file;
	struct socket *sock;

	file = fget(fd);
	if (!file) {
		*err = -EBADF;
		return nullptr;
	}
	sock = sock_from_file(file);
	if (!sock) {
		*err = -ENOTSOCK;
		fput(file);
	}
	return sock;
}

} // extern "C"

// Common end of a socket, with or without a file. sock_close passes the inode so that it is locked
// against sockfs_setattr; sock_release passes null and takes no lock.
static void __sock_release(struct socket *sock, struct inode *inode)
{
	const struct proto_ops *ops = READ_ONCE(sock->ops);

	if (ops) {
		// Remembered now because sock->ops is cleared before the module reference is dropped.
		struct module *owner = ops->owner;

		if (inode)
			inode_lock(inode);
		ops->release(sock);
		sock->sk = nullptr;
		if (inode)
			inode_unlock(inode);
		sock->ops = nullptr;
		// Dropped last: the release function just called lives in this module, which could be
		// unloaded once the reference is gone. This pairs with the reference taken in
		// __sock_create, do_accept or kernel_accept.
		module_put(owner);
	}

	if (sock->wq.fasync_list)
		pr_err("%s: fasync list not empty!\n", __func__);

	// Without a file the inode reference is dropped here, which may free the socket along with it,
	// so sock must not be touched afterwards. With a file, the file's own teardown drops the
	// inode.
	if (!sock->file) {
		iput(SOCK_INODE(sock));
		return;
	}
	sock->file = nullptr;
}

extern "C" {

void sock_release(struct socket *sock) { __sock_release(sock, nullptr); }

} // extern "C"

static int sock_close(struct inode *inode, struct file *filp)
{
	__sock_release(SOCKET_I(inode), inode);
	return 0;
}

/* ---- file operations ---- */

static inline bool sk_can_busy_loop(const struct sock *sk)
{
	// A pending signal ends eligibility, so a task that should handle one does not spin first.
	return READ_ONCE(sk->sk_ll_usec) && !signal_pending(current);
}

static unsigned int sock_poll(struct file *file, struct poll_table_struct *wait)
{
	struct socket *sock = (struct socket *)file->private_data;
	const struct proto_ops *ops = READ_ONCE(sock->ops);
	// Without a poll table there is no key, and the caller is taken to want every event.
	__poll_t events = wait ? wait->_key : ~(__poll_t)0, flag = 0;

	if (!ops->poll)
		return 0;

	if (sk_can_busy_loop(sock->sk)) {
		/* One non-blocking pass when the caller asked for busy polling. */
		if (events & POLL_BUSY_LOOP) {
			unsigned int napi_id = READ_ONCE(sock->sk->sk_napi_id);

			if (napi_id_valid(napi_id)) {
				u16 budget = READ_ONCE(sock->sk->sk_busy_poll_budget);

				// A budget of zero means unset and falls back to 8.
				napi_busy_loop(napi_id, nullptr, nullptr, READ_ONCE(sock->sk->sk_prefer_busy_poll),
					       budget ?: 8);
			}
		}
		/* The busy-poll bit is reported whatever was asked for. */
		flag = POLL_BUSY_LOOP;
	}
	return ops->poll(file, sock, wait) | flag;
}

static int sock_mmap(struct file *file, struct vm_area_struct *vma)
{
	struct socket *sock = (struct socket *)file->private_data;

	return READ_ONCE(sock->ops)->mmap(file, sock, vma);
}

static int sock_fasync(int fd, struct file *filp, int on)
{
	struct socket *sock = (struct socket *)filp->private_data;
	struct sock *sk = sock->sk;
	struct socket_wq *wq = &sock->wq;

	if (sk == nullptr)
		return -EINVAL;

	// The socket lock keeps the list and the SOCK_FASYNC flag in step: two callers adding and
	// removing entries could otherwise leave the flag clear with a listener still on the list.
	lock_sock(sk);
	fasync_helper(fd, filp, on, &wq->fasync_list);
	if (!wq->fasync_list)
		sock_reset_flag(sk, SOCK_FASYNC);
	else
		sock_set_flag(sk, SOCK_FASYNC);
	release_sock(sk);
	return 0;
}

static ssize_t sock_splice_read(struct file *file, loff_t *ppos, struct pipe_inode_info *pipe, size_t len,
				unsigned int flags)
{
	struct socket *sock = (struct socket *)file->private_data;
	const struct proto_ops *ops;

	ops = READ_ONCE(sock->ops);
	// Protocols without a splice routine fall back to the generic one, which reads into fresh
	// pages and hands those to the pipe.
	if (unlikely(!ops->splice_read))
		return copy_splice_read(file, ppos, pipe, len, flags);
	return ops->splice_read(sock, ppos, pipe, len, flags);
}

static void sock_splice_eof(struct file *file)
{
	struct socket *sock = (struct socket *)file->private_data;
	const struct proto_ops *ops;

	ops = READ_ONCE(sock->ops);
	if (ops->splice_eof)
		ops->splice_eof(sock);
}

static void sock_show_fdinfo(struct seq_file *m, struct file *f)
{
	struct socket *sock = (struct socket *)f->private_data;
	const struct proto_ops *ops = READ_ONCE(sock->ops);

	if (ops->show_fdinfo)
		ops->show_fdinfo(m, sock);
}

extern "C" {

// Signals the owners registered through sock_fasync. Returns -1 when there is nobody to signal and
// 0 otherwise, even where a flag bit suppressed the signal.
int sock_wake_async(struct socket_wq *wq, int how, int band)
{
	if (!wq || !wq->fasync_list)
		return -1;

	switch (how) {
	case SOCK_WAKE_WAITD:
		if (test_bit(SOCKWQ_ASYNC_WAITDATA, &wq->flags))
			break;
		goto call_kill;
	case SOCK_WAKE_SPACE:
		// Test and clear are one atomic step, so a single setting of the bit yields at most one
		// signal even when several wakers run at once.
		if (!test_and_clear_bit(SOCKWQ_ASYNC_NOSPACE, &wq->flags))
			break;
		[[fallthrough]];
	case SOCK_WAKE_IO:
call_kill:
		kill_fasync(&wq->fasync_list, SIGIO, band);
		break;
	case SOCK_WAKE_URG:
		kill_fasync(&wq->fasync_list, SIGURG, band);
		break;
	}
	return 0;
}

/* ---- the family registry ---- */

int sock_register(const struct net_proto_family *ops)
{
	int err;

	// Checked before the family is used as an index into the table and the name list.
	if (ops->family >= NPROTO) {
		pr_crit("protocol %d >= NPROTO(%d)\n", ops->family, NPROTO);
		return -ENOBUFS;
	}

	spin_lock(&net_family_lock);
	// The check and the store happen under one hold of the lock, so of two registrants of the same
	// family one gets -EEXIST instead of overwriting the other.
	if (rcu_access_pointer(net_families[ops->family])) {
		err = -EEXIST;
	} else {
		// Publishes with the ordering that rcu_dereference in __sock_create relies on: a reader
		// that sees the pointer also sees the structure's contents.
		rcu_assign_pointer(net_families[ops->family], ops);
		err = 0;
	}
	spin_unlock(&net_family_lock);

	pr_info("NET: Registered %s protocol family\n", pf_family_names[ops->family]);
	return err;
}

void sock_unregister(int family)
{
	// A family outside the table is a caller's bug and stops the kernel instead of returning an
	// error, since the function has no result to report it through.
	BUG_ON(family < 0 || family >= NPROTO);

	spin_lock(&net_family_lock);
	RCU_INIT_POINTER(net_families[family], nullptr);
	spin_unlock(&net_family_lock);

	// A creator that read the old pointer is still inside its read section until it has pinned the
	// module or given up. After this wait the caller may free the structure. This sleeps, so it
	// must stay outside the spinlock.
	synchronize_rcu();

	pr_info("NET: Unregistered %s protocol family\n", pf_family_names[family]);
}

bool sock_is_registered(int family)
{
	// A snapshot without lock or reference: the family may come or go right after, so the answer
	// must not be used to justify reading the entry.
	return family < NPROTO && family >= 0 && rcu_access_pointer(net_families[family]);
}

/* ---- creation ---- */

int update_socket_protocol(int family, int type, int protocol) { return protocol; }

// Creates a socket in stages: security check, bare socket, family lookup, the family's create,
// then the module references. On success res receives a socket without a file; on failure res is
// not written. kern is 1 for the kernel's own sockets and is passed on to the security hooks and
// the family.
int __sock_create(struct net *net, int family, int type, int protocol, struct socket **res, int kern)
{
	int err;
	struct socket *sock;
	const struct net_proto_family *pf;

	if (family < 0 || family >= NPROTO)
		return -EAFNOSUPPORT;
	if (type < 0 || type >= SOCK_MAX)
		return -EINVAL;

	/* An old form: packet sockets asked for through PF_INET. */
	if (family == PF_INET && type == SOCK_PACKET) {
		pr_info_once("%s uses obsolete (PF_INET,SOCK_PACKET)\n", current->comm);
		// Rewritten before the security check and the table lookup, so both see PF_PACKET.
		family = PF_PACKET;
	}

	err = security_socket_create(family, type, protocol, kern);
	if (err)
		return err;

	sock = sock_alloc();
	if (!sock) {
		if (net_ratelimit())
			pr_warn("socket: no more sockets\n");
		return -ENFILE;
	}
	// Must precede create, whose arguments do not include the type; the family reads it from the
	// socket.
	sock->type = type;

	// Loading a module can sleep, so it is done before the read section opens. Its result is
	// ignored because the lookup below decides whether the family is there now.
	if (rcu_access_pointer(net_families[family]) == nullptr)
		request_module("net-pf-%d", family);

	rcu_read_lock();
	pf = rcu_dereference(net_families[family]);
	err = -EAFNOSUPPORT;
	if (!pf)
		goto out_release;
	// Pins the family's module so that create can run outside the read section, where it may
	// sleep. This fails for a module already being unloaded, which is reported as an unsupported
	// family.
	if (!try_module_get(pf->owner))
		goto out_release;
	rcu_read_unlock();

	err = pf->create(net, sock, protocol, kern);
	if (err < 0) {
		// Cleared so that the release path does not see a pointer to a sock the failed create may
		// already have freed.
		sock->sk = nullptr;
		goto out_module_put;
	}

	// The operations may belong to a different module from the family entry. This reference lasts
	// for the socket's life and is dropped in __sock_release; the one on pf->owner covered the
	// create call only.
	if (!try_module_get(sock->ops->owner))
		goto out_module_busy;

	module_put(pf->owner);
	// From here the socket is complete, so a refusal goes through the full release, including the
	// protocol's release function and its module reference.
	err = security_socket_post_create(sock, family, type, protocol, kern);
	if (err)
		goto out_sock_release;
	*res = sock;
	return 0;

out_module_busy:
	err = -EAFNOSUPPORT;
out_module_put:
	// With ops null, __sock_release skips the protocol's release and the module_put, which would
	// otherwise drop a reference that was not obtained.
	sock->ops = nullptr;
	module_put(pf->owner);
out_sock_release:
	sock_release(sock);
	return err;

out_release:
	rcu_read_unlock();
	goto out_sock_release;
}

// For user requests: uses the calling task's network namespace and kern 0. sock_create_kern takes
// the namespace from its caller instead.
int sock_create(int family, int type, int protocol, struct socket **res)
{
	return __sock_create(current_net(), family, type, protocol, res, 0);
}

int sock_create_kern(struct net *net, int family, int type, int protocol, struct socket **res)
{
	return __sock_create(net, family, type, protocol, res, 1);
}

// Makes a socket with a type but no protocol behind it: ops and sk stay null and the family table
// is not consulted. kernel_accept uses it for the socket that the protocol's accept then fills in.
// Unlike __sock_create, res is written on failure too, with null.
int sock_create_lite(int family, int type, int protocol, struct socket **res)
{
	int err;
	struct socket *sock = nullptr;

	err = security_socket_create(family, type, protocol, 1);
	if (err)
		goto out;

	sock = sock_alloc();
	if (!sock) {
		err = -ENOMEM;
		goto out;
	}

	sock->type = type;
	err = security_socket_post_create(sock, family, type, protocol, 1);
	if (err)
		goto out_release;
out:
	*res = sock;
	return err;
out_release:
	sock_release(sock);
	sock = nullptr;
	goto out;
}

} // extern "C"

/* The first line of the namespace's socket statistics file. */
extern "C" void socket_seq_show(struct seq_file *seq)
{
	// Counts the sockets in use of the namespace that the opened proc file belongs to.
	seq_printf(seq, "sockets: used %d\n", sock_inuse_get(seq_file_single_net(seq)));
}

/* ---- start-up ---- */

extern "C" int sock_init(void)
{
	int err;

	err = net_sysctl_init();
	if (err)
		goto out;

	skb_init();

	// The cache must exist before the mount below, since inodes of this file system come from it
	// through sock_alloc_inode. SLAB_PANIC stops the boot on failure, so the result needs no test.
	sock_inode_cachep = kmem_cache_create("sock_inode_cache", sizeof(struct socket_alloc), 0,
					      SLAB_HWCACHE_ALIGN | SLAB_RECLAIM_ACCOUNT | SLAB_ACCOUNT | SLAB_PANIC,
					      init_once);

	err = register_filesystem(&sock_fs_type);
	if (err)
		goto out;
	// An internal mount that user space cannot reach by path; it supplies the super block for
	// sock_alloc and the mount for sock_alloc_file.
	sock_mnt = kern_mount(&sock_fs_type);
	if (IS_ERR(sock_mnt)) {
		err = PTR_ERR(sock_mnt);
		goto out_mount;
	}

	err = netfilter_init();
	if (err)
		goto out;

	ptp_classifier_init();
out:
	return err;

out_mount:
	unregister_filesystem(&sock_fs_type);
	goto out;
}
// The core level runs ahead of the later initcall levels, so code started there can register
// families and create sockets.
core_initcall(sock_init);
