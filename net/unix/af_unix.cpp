/* Local sockets: the family, creation, addresses and the socket tables;
 * listen, connect, accept, socket pairs, shutdown and release.
 *
 * A socket lives in one bucket of its namespace's table from creation to
 * release (an unbound socket in the bucket of its own address, a bound
 * one in the bucket of its name); a path-bound socket is also in the
 * global path table, found there by the inode of its socket file. A
 * pending connection is a one-byte buffer owned by the embryo, the
 * server-side socket that connect builds in full before it queues the
 * buffer on the listener; accept only gives the embryo a file.
 */
#include <korvu/af_unix.h>
#include <korvu/capability.h>
#include <korvu/compat.h>
#include <korvu/cred.h>
#include <korvu/dcache.h>
#include <korvu/fcntl.h>
#include <korvu/file.h>
#include <korvu/fs.h>
#include <korvu/fs_file.h>
#include <korvu/fs_struct.h>
#include <korvu/init.h>
#include <korvu/mount.h>
#include <korvu/namei.h>
#include <korvu/net_namespace.h>
#include <korvu/pid.h>
#include <korvu/printk.h>
#include <korvu/proc_fs.h>
#include <korvu/random.h>
#include <korvu/sched.h>
#include <korvu/sched/signal.h>
#include <korvu/security.h>
#include <korvu/seq_file.h>
#include <korvu/slab.h>
#include <korvu/sock.h>
#include <korvu/socket.h>
#include <korvu/sprintf.h>
#include <korvu/stat.h>
#include <korvu/string.h>
#include <korvu/uaccess.h>
#include <uapi/korvu/fcntl.h>

#define CAP_NET_ADMIN 12

/* The family field: an address of this length names nothing. */
#define UNIX_NAME_OFFSET ((int)offsetof(struct sockaddr_un, sun_path))

/* Automatic names: five hexadecimal digits after the leading zero byte. */
#define UNIX_AUTOBIND_LEN (UNIX_NAME_OFFSET + 1 + 5)
#define UNIX_AUTOBIND_ROOM (UNIX_NAME_OFFSET + 16)
#define UNIX_AUTOBIND_NAMES 0x100000u

#define UNIX_PATH_BUCKETS (UNIX_HASH_SIZE / 2)

/* The global path table, shared by all namespaces: a socket file leads
 * to its socket whatever the namespace of the one looking. Each lock
 * guards the chain of the same index. */
static struct hlist_head bsd_socket_buckets[UNIX_PATH_BUCKETS];
static spinlock_t bsd_socket_locks[UNIX_PATH_BUCKETS];

atomic_long_t unix_nr_socks_count;

/* ---- bucket indices ---- */

/* Unbound sockets spread over the first half by their own address. */
static unsigned int unix_unbound_hash(struct sock *sk)
{
	unsigned long v = (unsigned long)sk;

	v ^= v >> 16;
	v ^= v >> 8;
	v ^= sk->sk_type;
	return v & UNIX_HASH_MOD;
}

static unsigned int unix_bsd_hash(struct inode *inode) { return inode->i_ino & UNIX_HASH_MOD; }

/* Abstract names take the second half; the type is part of the index, so
 * a lookup never meets a socket of another type. */
static unsigned int unix_abstract_hash(struct sockaddr_un *name, int len, int type)
{
	unsigned int v = (unsigned int)csum_fold(csum_partial(name, len, 0));

	v ^= v >> 8;
	v ^= type;
	return UNIX_HASH_MOD + 1 + (v & UNIX_HASH_MOD);
}

/* Two buckets of one namespace, lower index first; one lock when they are
 * the same. */
static void unix_table_double_lock(struct net *net, unsigned int a, unsigned int b)
{
	spinlock_t *locks = net->unx.table.locks;

	if (a == b) {
		spin_lock(&locks[a]);
		return;
	}
	spin_lock(&locks[min(a, b)]);
	spin_lock_nested(&locks[max(a, b)], SINGLE_DEPTH_NESTING);
}

static void unix_table_double_unlock(struct net *net, unsigned int a, unsigned int b)
{
	spin_unlock(&net->unx.table.locks[a]);
	if (a != b)
		spin_unlock(&net->unx.table.locks[b]);
}

extern "C" {

/* Two sockets' state locks, lower address first; one lock when the second
 * is absent or the same socket. */
void unix_state_double_lock(struct sock *sk1, struct sock *sk2)
{
	if (!sk2 || sk1 == sk2) {
		unix_state_lock(sk1);
		return;
	}
	unix_state_lock(min(sk1, sk2));
	unix_state_lock_nested(max(sk1, sk2), 1);
}

void unix_state_double_unlock(struct sock *sk1, struct sock *sk2)
{
	unix_state_unlock(sk1);
	if (sk2 && sk2 != sk1)
		unix_state_unlock(sk2);
}

bool unix_may_send(struct sock *sk, struct sock *osk)
{
	struct sock *peer_of_target = unix_peer(osk);

	return !peer_of_target || peer_of_target == sk;
}

bool unix_recvq_full_lockless(const struct sock *sk)
{
	return skb_queue_len_lockless(&sk->sk_receive_queue) > READ_ONCE(sk->sk_max_ack_backlog);
}

struct sock *unix_peer_get(struct sock *s)
{
	struct sock *peer;

	unix_state_lock(s);
	peer = unix_peer(s);
	if (peer)
		sock_hold(peer);
	unix_state_unlock(s);
	return peer;
}

} // extern "C"

/* ---- addresses ---- */

static struct unix_address *unix_create_addr(struct sockaddr_un *name, int len)
{
	struct unix_address *addr = (struct unix_address *)kmalloc(sizeof(*addr) + len, GFP_KERNEL);

	if (!addr)
		return nullptr;
	refcount_set(&addr->refcnt, 1);
	addr->len = len;
	memcpy(addr->name, name, len);
	return addr;
}

static void unix_release_addr(struct unix_address *addr)
{
	if (refcount_dec_and_test(&addr->refcnt))
		kfree(addr);
}

extern "C" int unix_validate_addr(struct sockaddr_un *sunaddr, int addr_len)
{
	bool sized = addr_len > UNIX_NAME_OFFSET && addr_len <= (int)sizeof(*sunaddr);

	return sized && sunaddr->sun_family == AF_UNIX ? 0 : -EINVAL;
}

/* Ends a path name at the first zero within the caller's bytes and writes
 * a zero just past them, so that a path filling all 108 bytes is still
 * terminated. Returns the length to store, that zero counted. */
static int unix_mkname_bsd(struct sockaddr_un *sunaddr, int addr_len)
{
	/* The socket layer hands over a whole sockaddr_storage: the byte past
	 * a full path is still the caller's buffer. */
	static_assert(sizeof(struct sockaddr_storage) > sizeof(struct sockaddr_un));

	((char *)sunaddr)[addr_len] = 0;
	return UNIX_NAME_OFFSET + (int)strnlen(sunaddr->sun_path, addr_len - UNIX_NAME_OFFSET) + 1;
}

/* ---- table membership ---- */

static spinlock_t *unix_bucket_lock(struct net *net, struct sock *sk) { return &net->unx.table.locks[sk->sk_hash]; }

/* Bucket lock held. The bucket's link holds a reference of the socket. */
static void unix_link_bucket(struct net *net, struct sock *sk)
{
	DEBUG_NET_WARN_ON_ONCE(!sk_unhashed(sk));
	sk_add_node(sk, &net->unx.table.buckets[sk->sk_hash]);
}

static void unix_insert_unbound_socket(struct net *net, struct sock *sk)
{
	spin_lock(unix_bucket_lock(net, sk));
	unix_link_bucket(net, sk);
	spin_unlock(unix_bucket_lock(net, sk));
}

static void unix_remove_socket(struct net *net, struct sock *sk)
{
	spin_lock(unix_bucket_lock(net, sk));
	sk_del_node_init(sk);
	spin_unlock(unix_bucket_lock(net, sk));
}

/* Both buckets locked: the socket moves to the bucket of its name, and the
 * address, complete by now, becomes visible to lock-free readers. */
static void __unix_set_addr_hash(struct net *net, struct sock *sk, struct unix_address *addr, unsigned int hash)
{
	sk_del_node_init(sk);
	smp_store_release(&unix_sk(sk)->addr, addr);
	sk->sk_hash = hash;
	unix_link_bucket(net, sk);
}

static void unix_insert_bsd_socket(struct sock *sk)
{
	spin_lock(&bsd_socket_locks[sk->sk_hash]);
	sk_add_bind_node(sk, &bsd_socket_buckets[sk->sk_hash]);
	spin_unlock(&bsd_socket_locks[sk->sk_hash]);
}

static void unix_remove_bsd_socket(struct sock *sk)
{
	if (hlist_unhashed(&sk->sk_bind_node))
		return;
	spin_lock(&bsd_socket_locks[sk->sk_hash]);
	__sk_del_bind_node(sk);
	spin_unlock(&bsd_socket_locks[sk->sk_hash]);
	INIT_HLIST_NODE(&sk->sk_bind_node);
}

/* Bucket lock held; takes no reference. */
static struct sock *__unix_find_socket_byname(struct net *net, struct sockaddr_un *name, int len, unsigned int hash)
{
	struct sock *s;

	sk_for_each(s, &net->unx.table.buckets[hash])
	{
		struct unix_address *addr = unix_sk(s)->addr;

		if (addr->len == len && !memcmp(addr->name, name, len))
			return s;
	}
	return nullptr;
}

static struct sock *unix_find_socket_byname(struct net *net, struct sockaddr_un *name, int len, unsigned int hash)
{
	struct sock *s;

	spin_lock(&net->unx.table.locks[hash]);
	s = __unix_find_socket_byname(net, name, len, hash);
	if (s)
		sock_hold(s);
	spin_unlock(&net->unx.table.locks[hash]);
	return s;
}

static struct sock *unix_find_socket_byinode(struct inode *inode)
{
	unsigned int hash = unix_bsd_hash(inode);
	struct sock *found = nullptr, *s;

	spin_lock(&bsd_socket_locks[hash]);
	sk_for_each_bound(s, &bsd_socket_buckets[hash])
	{
		struct dentry *dentry = unix_sk(s)->path.dentry;

		if (dentry && d_backing_inode(dentry) == inode) {
			sock_hold(s);
			found = s;
			break;
		}
	}
	spin_unlock(&bsd_socket_locks[hash]);
	return found;
}

/* ---- creation and destruction ---- */

static void unix_sock_destructor(struct sock *sk)
{
	struct unix_sock *u = unix_sk(sk);

	skb_queue_purge_reason(&sk->sk_receive_queue, SKB_DROP_REASON_QUEUE_PURGE);

	DEBUG_NET_WARN_ON_ONCE(refcount_read(&sk->sk_wmem_alloc));
	DEBUG_NET_WARN_ON_ONCE(!sk_unhashed(sk));
	DEBUG_NET_WARN_ON_ONCE(sk->sk_socket);
	if (!sock_flag(sk, SOCK_DEAD)) {
		pr_info("unix: Attempt to release alive unix socket: %p\n", sk);
		return;
	}

	if (u->addr)
		unix_release_addr(u->addr);
	atomic_long_dec(&unix_nr_socks_count);
	sock_prot_inuse_add(sock_net(sk), sk->sk_prot, -1);
}

extern "C" void init_peercred(struct sock *sk)
{
	sk->sk_peer_pid = get_pid(task_tgid(current));
	sk->sk_peer_cred = get_cred(current_cred());
}

/* A listener records its caller afresh for every listen. */
static void update_peercred(struct sock *sk)
{
	struct pid *prev_pid;
	const struct cred *prev_cred;

	spin_lock(&sk->sk_peer_lock);
	prev_pid = sk->sk_peer_pid;
	prev_cred = sk->sk_peer_cred;
	init_peercred(sk);
	spin_unlock(&sk->sk_peer_lock);

	put_pid(prev_pid);
	put_cred(prev_cred);
}

/* Caller holds the listener's state lock, so its record stays put. */
static void copy_peercred(struct sock *sk, struct sock *listener)
{
	lockdep_assert_held(&unix_sk(listener)->lock);

	spin_lock(&sk->sk_peer_lock);
	sk->sk_peer_pid = get_pid(listener->sk_peer_pid);
	sk->sk_peer_cred = get_cred(listener->sk_peer_cred);
	spin_unlock(&sk->sk_peer_lock);
}

extern "C" struct sock *unix_create1(struct net *net, struct socket *sock, int kern, int type)
{
	struct proto *prot = type == SOCK_STREAM ? &unix_stream_proto : &unix_dgram_proto;
	struct unix_sock *u;
	struct sock *sk;

	/* The count goes up first so that racing creators see each other.
	 * Twice the file limit is reckoned unsigned: the limit may be as high
	 * as LONG_MAX (init raises it so), whose double a long cannot hold. */
	if ((unsigned long)atomic_long_inc_return(&unix_nr_socks_count) > 2 * get_max_files()) {
		atomic_long_dec(&unix_nr_socks_count);
		return (struct sock *)ERR_PTR(-ENFILE);
	}

	sk = sk_alloc(net, PF_UNIX, GFP_KERNEL, prot, kern);
	if (!sk) {
		atomic_long_dec(&unix_nr_socks_count);
		return (struct sock *)ERR_PTR(-ENOMEM);
	}

	sock_init_data(sock, sk);
	sk->sk_hash = unix_unbound_hash(sk);
	sk->sk_allocation = GFP_KERNEL_ACCOUNT;
	sk->sk_write_space = unix_write_space;
	/* The datagram queue limit until a listen sets the backlog. */
	sk->sk_max_ack_backlog = READ_ONCE(net->unx.sysctl_max_dgram_qlen);
	sk->sk_destruct = unix_sock_destructor;

	u = unix_sk(sk);
	u->addr = nullptr;
	u->path.mnt = nullptr;
	u->path.dentry = nullptr;
	u->peer = nullptr;
	u->listener = nullptr;
	u->vertex = nullptr;
	u->oob_skb = nullptr;
	memset(&u->scm_stat, 0, sizeof(u->scm_stat));
	spin_lock_init(&u->lock);
	mutex_init(&u->iolock);
	mutex_init(&u->bindlock);
	init_waitqueue_head(&u->peer_wait);
	u->peer_wq.fasync_list = nullptr;
	u->peer_wq.flags = 0;
	init_waitqueue_func_entry(&u->peer_wake, unix_dgram_peer_wake_relay);
	u->peer_wake.private_ = nullptr;

	unix_insert_unbound_socket(net, sk);
	sock_prot_inuse_add(net, sk->sk_prot, 1);
	return sk;
}

static int unix_create(struct net *net, struct socket *sock, int protocol, int kern)
{
	const struct proto_ops *ops;
	struct sock *sk;

	if (protocol != 0 && protocol != PF_UNIX)
		return -EPROTONOSUPPORT;

	switch (sock->type) {
	case SOCK_STREAM:
		ops = &unix_stream_ops;
		break;
	case SOCK_RAW:
		/* A local socket has no header to be raw about. */
		sock->type = SOCK_DGRAM;
		ops = &unix_dgram_ops;
		break;
	case SOCK_DGRAM:
		ops = &unix_dgram_ops;
		break;
	case SOCK_SEQPACKET:
		ops = &unix_seqpacket_ops;
		break;
	default:
		return -ESOCKTNOSUPPORT;
	}
	sock->state = SS_UNCONNECTED;
	sock->ops = ops;

	sk = unix_create1(net, sock, kern, sock->type);
	return IS_ERR(sk) ? PTR_ERR(sk) : 0;
}

static bool unix_is_connection_type(const struct sock *sk)
{
	return sk->sk_type == SOCK_STREAM || sk->sk_type == SOCK_SEQPACKET;
}

/* Unread data when the queue head still has bytes or anything follows it:
 * a fully read head alone is no loss to report. */
static bool unix_has_unread(struct sock *sk)
{
	struct sk_buff *head = skb_peek(&sk->sk_receive_queue);

	return head && (unix_skb_len(head) || !skb_queue_is_last(&sk->sk_receive_queue, head));
}

extern "C" void unix_release_sock(struct sock *sk, int embrion)
{
	struct unix_sock *u = unix_sk(sk);
	struct sk_buff *skb;
	struct sock *peer;
	struct path path;
	int old_state;

	unix_remove_socket(sock_net(sk), sk);
	unix_remove_bsd_socket(sk);

	unix_state_lock(sk);
	sock_orphan(sk);
	WRITE_ONCE(sk->sk_shutdown, SHUTDOWN_MASK);
	path = u->path;
	u->path.mnt = nullptr;
	u->path.dentry = nullptr;
	old_state = sk->sk_state;
	WRITE_ONCE(sk->sk_state, TCP_CLOSE);
	peer = unix_peer(sk);
	unix_peer(sk) = nullptr;
	unix_state_unlock(sk);

	/* The out-of-band buffer itself is freed with the queue below. */
	u->oob_skb = nullptr;
	wake_up_interruptible_all(&u->peer_wait);

	if (peer) {
		if (unix_is_connection_type(sk)) {
			bool reset = embrion || unix_has_unread(sk);

			unix_state_lock(peer);
			WRITE_ONCE(peer->sk_shutdown, SHUTDOWN_MASK);
			if (reset)
				WRITE_ONCE(peer->sk_err, ECONNRESET);
			unix_state_unlock(peer);
			peer->sk_state_change(peer);
			sk_wake_async(peer, SOCK_WAKE_WAITD, POLL_HUP);
		}
		unix_dgram_peer_wake_disconnect(sk, peer);
		sock_put(peer);
	}

	/* A listener's queue holds pending connections: their embryos go with
	 * a reset, which the connected clients see. Passed files go with the
	 * buffers' destructors. */
	while ((skb = skb_dequeue(&sk->sk_receive_queue)) != nullptr) {
		if (old_state == TCP_LISTEN)
			unix_release_sock(skb->sk, 1);
		kfree_skb_reason(skb, SKB_DROP_REASON_SOCKET_CLOSE);
	}

	if (path.dentry)
		path_put(&path);
	sock_put(sk);

	/* The socket may have been the last outside holder of a cycle that
	 * only the collector can break. */
	if (READ_ONCE(unix_tot_inflight))
		unix_gc();
}

static int unix_release(struct socket *sock)
{
	struct sock *sk = sock->sk;

	if (!sk)
		return 0;
	sk->sk_prot->close(sk, 0);
	unix_release_sock(sk, 0);
	sock->sk = nullptr;
	return 0;
}

/* ---- binding ---- */

extern "C" int unix_autobind(struct sock *sk)
{
	struct unix_sock *u = unix_sk(sk);
	struct net *net = sock_net(sk);
	unsigned int old_hash = sk->sk_hash, new_hash;
	struct unix_address *addr;
	u32 number, last;
	int err;

	err = mutex_lock_interruptible(&u->bindlock);
	if (err)
		return err;
	if (u->addr)
		goto out;

	err = -ENOMEM;
	addr = (struct unix_address *)kzalloc(sizeof(*addr) + UNIX_AUTOBIND_ROOM, GFP_KERNEL);
	if (!addr)
		goto out;
	refcount_set(&addr->refcnt, 1);
	addr->len = UNIX_AUTOBIND_LEN;
	addr->name->sun_family = AF_UNIX;

	/* Every name is tried once, starting just after a random one. */
	number = get_random_u32();
	last = number & (UNIX_AUTOBIND_NAMES - 1);
	for (;;) {
		number = (number + 1) & (UNIX_AUTOBIND_NAMES - 1);
		sprintf(addr->name->sun_path + 1, "%05x", number);

		new_hash = unix_abstract_hash(addr->name, addr->len, sk->sk_type);
		unix_table_double_lock(net, old_hash, new_hash);
		if (!__unix_find_socket_byname(net, addr->name, addr->len, new_hash))
			break;
		unix_table_double_unlock(net, old_hash, new_hash);

		cond_resched();
		if (number == last) {
			unix_release_addr(addr);
			err = -ENOSPC;
			goto out;
		}
	}
	__unix_set_addr_hash(net, sk, addr, new_hash);
	unix_table_double_unlock(net, old_hash, new_hash);
	err = 0;
out:
	mutex_unlock(&u->bindlock);
	return err;
}

static int unix_bind_bsd(struct sock *sk, struct sockaddr_un *sunaddr, int addr_len)
{
	umode_t mode = S_IFSOCK | (SOCK_INODE(sk->sk_socket)->i_mode & ~current_umask());
	struct unix_sock *u = unix_sk(sk);
	struct net *net = sock_net(sk);
	unsigned int old_hash, new_hash;
	struct unix_address *addr;
	struct mnt_idmap *idmap;
	struct dentry *dentry;
	struct path parent;
	int err;

	addr = unix_create_addr(sunaddr, unix_mkname_bsd(sunaddr, addr_len));
	if (!addr)
		return -ENOMEM;

	dentry = kern_path_create(AT_FDCWD, addr->name->sun_path, &parent, 0);
	if (IS_ERR(dentry)) {
		err = PTR_ERR(dentry);
		goto out_addr;
	}

	idmap = mnt_idmap(parent.mnt);
	err = security_path_mknod(&parent, dentry, mode, 0);
	if (!err)
		err = vfs_mknod(idmap, d_inode(parent.dentry), dentry, mode, 0);
	if (err)
		goto out_create;

	err = mutex_lock_interruptible(&u->bindlock);
	if (err)
		goto out_unlink;
	if (u->addr) {
		mutex_unlock(&u->bindlock);
		err = -EINVAL;
		goto out_unlink;
	}

	old_hash = sk->sk_hash;
	new_hash = unix_bsd_hash(d_backing_inode(dentry));
	unix_table_double_lock(net, old_hash, new_hash);
	u->path.mnt = mntget(parent.mnt);
	u->path.dentry = dget(dentry);
	__unix_set_addr_hash(net, sk, addr, new_hash);
	unix_table_double_unlock(net, old_hash, new_hash);
	unix_insert_bsd_socket(sk);
	mutex_unlock(&u->bindlock);
	done_path_create(&parent, dentry);
	return 0;

out_unlink:
	/* Only the node this call made goes. */
	vfs_unlink(idmap, d_inode(parent.dentry), dentry, nullptr);
out_create:
	done_path_create(&parent, dentry);
out_addr:
	unix_release_addr(addr);
	return err == -EEXIST ? -EADDRINUSE : err;
}

static int unix_bind_abstract(struct sock *sk, struct sockaddr_un *sunaddr, int addr_len)
{
	struct unix_sock *u = unix_sk(sk);
	struct net *net = sock_net(sk);
	unsigned int old_hash, new_hash;
	struct unix_address *addr;
	int err;

	addr = unix_create_addr(sunaddr, addr_len);
	if (!addr)
		return -ENOMEM;

	err = mutex_lock_interruptible(&u->bindlock);
	if (err)
		goto out_addr;

	err = -EINVAL;
	if (u->addr)
		goto out_mutex;

	old_hash = sk->sk_hash;
	new_hash = unix_abstract_hash(addr->name, addr->len, sk->sk_type);
	unix_table_double_lock(net, old_hash, new_hash);
	if (__unix_find_socket_byname(net, addr->name, addr->len, new_hash)) {
		unix_table_double_unlock(net, old_hash, new_hash);
		err = -EADDRINUSE;
		goto out_mutex;
	}
	__unix_set_addr_hash(net, sk, addr, new_hash);
	unix_table_double_unlock(net, old_hash, new_hash);
	mutex_unlock(&u->bindlock);
	return 0;

out_mutex:
	mutex_unlock(&u->bindlock);
out_addr:
	unix_release_addr(addr);
	return err;
}

static int unix_bind(struct socket *sock, struct sockaddr *uaddr, int addr_len)
{
	struct sockaddr_un *sunaddr = (struct sockaddr_un *)uaddr;
	int err;

	if (addr_len == UNIX_NAME_OFFSET && sunaddr->sun_family == AF_UNIX)
		return unix_autobind(sock->sk);

	err = unix_validate_addr(sunaddr, addr_len);
	if (err)
		return err;
	if (sunaddr->sun_path[0])
		return unix_bind_bsd(sock->sk, sunaddr, addr_len);
	return unix_bind_abstract(sock->sk, sunaddr, addr_len);
}

/* ---- finding a target ---- */

static struct sock *unix_find_bsd(struct sockaddr_un *sunaddr, int addr_len, int type)
{
	struct sock *target = nullptr;
	struct inode *inode;
	struct path path;
	int err;

	unix_mkname_bsd(sunaddr, addr_len);
	err = kern_path(sunaddr->sun_path, LOOKUP_FOLLOW, &path);
	if (err)
		return (struct sock *)ERR_PTR(err);

	inode = d_backing_inode(path.dentry);
	err = inode_permission(mnt_idmap(path.mnt), inode, MAY_WRITE);
	if (err)
		goto out;

	err = -ECONNREFUSED;
	if (S_ISSOCK(inode->i_mode))
		target = unix_find_socket_byinode(inode);
	if (!target)
		goto out;

	if (target->sk_type != type) {
		sock_put(target);
		target = nullptr;
		err = -EPROTOTYPE;
		goto out;
	}
	touch_atime(&path);
	err = 0;
out:
	path_put(&path);
	return err ? (struct sock *)ERR_PTR(err) : target;
}

static struct sock *unix_find_abstract(struct net *net, struct sockaddr_un *sunaddr, int addr_len, int type)
{
	struct sock *target = unix_find_socket_byname(net, sunaddr, addr_len, unix_abstract_hash(sunaddr, addr_len, type));

	if (!target)
		return (struct sock *)ERR_PTR(-ECONNREFUSED);
	if (unix_sk(target)->path.dentry)
		touch_atime(&unix_sk(target)->path);
	return target;
}

extern "C" struct sock *unix_find_other(struct net *net, struct sockaddr_un *sunaddr, int addr_len, int type)
{
	if (sunaddr->sun_path[0])
		return unix_find_bsd(sunaddr, addr_len, type);
	return unix_find_abstract(net, sunaddr, addr_len, type);
}

/* ---- connections ---- */

static int unix_listen(struct socket *sock, int backlog)
{
	struct sock *sk = sock->sk;
	struct unix_sock *u = unix_sk(sk);
	int err = -EINVAL;

	if (sock->type != SOCK_STREAM && sock->type != SOCK_SEQPACKET)
		return -EOPNOTSUPP;
	if (!READ_ONCE(u->addr))
		return -EINVAL;

	unix_state_lock(sk);
	if (sk->sk_state == TCP_CLOSE || sk->sk_state == TCP_LISTEN) {
		/* Connectors blocked on a full queue retry with the new room. */
		if (backlog > (int)sk->sk_max_ack_backlog)
			wake_up_interruptible_all(&u->peer_wait);
		sk->sk_max_ack_backlog = backlog;
		WRITE_ONCE(sk->sk_state, TCP_LISTEN);
		/* Connecting clients copy these. */
		update_peercred(sk);
		err = 0;
	}
	unix_state_unlock(sk);
	return err;
}

/* Entered with other's state lock held, which it releases. */
extern "C" long unix_wait_for_peer(struct sock *other, long timeo)
{
	struct unix_sock *u = unix_sk(other);
	bool must_sleep;
	DEFINE_WAIT(wait);

	prepare_to_wait_exclusive(&u->peer_wait, &wait, TASK_INTERRUPTIBLE);
	must_sleep = !sock_flag(other, SOCK_DEAD) && !(other->sk_shutdown & RCV_SHUTDOWN) &&
		     unix_recvq_full_lockless(other);
	unix_state_unlock(other);

	if (must_sleep)
		timeo = schedule_timeout(timeo);
	finish_wait(&u->peer_wait, &wait);
	return timeo;
}

/* Only a closed socket may connect. */
static int unix_connect_state_error(unsigned char state)
{
	if (state == TCP_CLOSE)
		return 0;
	return state == TCP_ESTABLISHED ? -EISCONN : -EINVAL;
}

/* Finds the listener and returns it locked with room on its queue; NULL
 * with *err set otherwise (the lock and reference then are dropped). */
static struct sock *unix_lock_listener(struct sock *sk, struct sockaddr_un *sunaddr, int addr_len, long *timeo,
				       int *err)
{
	struct sock *listener;

	for (;;) {
		listener = unix_find_other(sock_net(sk), sunaddr, addr_len, sk->sk_type);
		if (IS_ERR(listener)) {
			*err = PTR_ERR(listener);
			return nullptr;
		}

		unix_state_lock(listener);
		/* Released after the lookup found it: look again. */
		if (sock_flag(listener, SOCK_DEAD)) {
			unix_state_unlock(listener);
			sock_put(listener);
			continue;
		}

		if (listener->sk_state != TCP_LISTEN || (listener->sk_shutdown & RCV_SHUTDOWN)) {
			*err = -ECONNREFUSED;
			break;
		}
		if (!unix_recvq_full_lockless(listener))
			return listener;
		if (!*timeo) {
			*err = -EAGAIN;
			break;
		}

		*timeo = unix_wait_for_peer(listener, *timeo);
		sock_put(listener);
		if (signal_pending(current)) {
			*err = sock_intr_errno(*timeo);
			return nullptr;
		}
	}
	unix_state_unlock(listener);
	sock_put(listener);
	return nullptr;
}

static int unix_stream_connect(struct socket *sock, struct sockaddr *uaddr, int addr_len, int flags)
{
	struct sockaddr_un *sunaddr = (struct sockaddr_un *)uaddr;
	struct sock *sk = sock->sk, *embryo, *listener;
	struct unix_sock *eu, *lu;
	struct sk_buff *request;
	long timeo;
	int err;

	err = unix_validate_addr(sunaddr, addr_len);
	if (err)
		return err;
	err = unix_autobind_for_creds(sock);
	if (err)
		return err;
	timeo = sock_sndtimeo(sk, flags & O_NONBLOCK);

	/* Everything that may sleep or fail is ready before any lock. */
	embryo = unix_create1(sock_net(sk), nullptr, 0, sock->type);
	if (IS_ERR(embryo))
		return PTR_ERR(embryo);
	request = sock_wmalloc(embryo, 1, 0, GFP_KERNEL);
	if (!request) {
		err = -ENOMEM;
		goto out_embryo;
	}

	listener = unix_lock_listener(sk, sunaddr, addr_len, &timeo, &err);
	if (!listener)
		goto out_request;

	/* A listener never connects and a connecting socket never listens:
	 * these tests also refuse self-connect and crossed connects. */
	err = unix_connect_state_error(READ_ONCE(sk->sk_state));
	if (err)
		goto out_listener;
	unix_state_lock_nested(sk, 1);
	err = unix_connect_state_error(sk->sk_state);
	if (!err)
		err = security_unix_stream_connect(sk, listener, embryo);
	if (err) {
		unix_state_unlock(sk);
		goto out_listener;
	}

	/* The embryo is connected to the client before anyone can see it. */
	eu = unix_sk(embryo);
	lu = unix_sk(listener);
	sock_hold(sk);
	unix_peer(embryo) = sk;
	embryo->sk_state = TCP_ESTABLISHED;
	embryo->sk_type = sk->sk_type;
	init_peercred(embryo);
	eu->listener = listener;
	/* Until accept gives it a file, the embryo sleeps on its own peer
	 * queue. */
	RCU_INIT_POINTER(embryo->sk_wq, &eu->peer_wq);
	if (lu->path.dentry) {
		path_get(&lu->path);
		eu->path = lu->path;
	}
	refcount_inc(&lu->addr->refcnt);
	smp_store_release(&eu->addr, lu->addr);

	copy_peercred(sk, listener);
	sock->state = SS_CONNECTED;
	WRITE_ONCE(sk->sk_state, TCP_ESTABLISHED);
	sock_hold(embryo);
	/* A reader that sees the peer sees its reference taken. */
	smp_mb();
	unix_peer(sk) = embryo;
	unix_state_unlock(sk);

	spin_lock(&listener->sk_receive_queue.lock);
	__skb_queue_tail(&listener->sk_receive_queue, request);
	spin_unlock(&listener->sk_receive_queue.lock);
	unix_state_unlock(listener);
	listener->sk_data_ready(listener);
	sock_put(listener);
	return 0;

out_listener:
	unix_state_unlock(listener);
	sock_put(listener);
out_request:
	kfree_skb(request);
out_embryo:
	unix_release_sock(embryo, 0);
	return err;
}

static int unix_socketpair(struct socket *socka, struct socket *sockb)
{
	struct sock *a = socka->sk, *b = sockb->sk;

	sock_hold(a);
	sock_hold(b);
	unix_peer(a) = b;
	unix_peer(b) = a;
	init_peercred(a);
	init_peercred(b);
	a->sk_state = TCP_ESTABLISHED;
	b->sk_state = TCP_ESTABLISHED;
	socka->state = SS_CONNECTED;
	sockb->state = SS_CONNECTED;
	return 0;
}

static void unix_sock_inherit_flags(const struct socket *listener, struct socket *accepted)
{
	static const int inherited[] = { SOCK_PASSCRED, SOCK_PASSPIDFD, SOCK_PASSSEC };

	for (int bit : inherited)
		if (test_bit(bit, &listener->flags))
			set_bit(bit, &accepted->flags);
}

static int unix_accept(struct socket *sock, struct socket *newsock, struct proto_accept_arg *arg)
{
	struct sock *sk = sock->sk, *embryo;
	struct sk_buff *request;

	if (sock->type != SOCK_STREAM && sock->type != SOCK_SEQPACKET) {
		arg->err = -EOPNOTSUPP;
		return arg->err;
	}
	/* A listener stays one until released: no lock is needed. */
	if (READ_ONCE(sk->sk_state) != TCP_LISTEN) {
		arg->err = -EINVAL;
		return arg->err;
	}

	request = skb_recv_datagram(sk, (arg->flags & O_NONBLOCK) ? MSG_DONTWAIT : 0, &arg->err);
	if (!request) {
		/* No error means the receive side was shut. */
		if (!arg->err)
			arg->err = -EINVAL;
		return arg->err;
	}

	embryo = request->sk;
	skb_free_datagram(sk, request);
	wake_up_interruptible(&unix_sk(sk)->peer_wait);

	unix_state_lock(embryo);
	unix_update_edges(unix_sk(embryo));
	newsock->state = SS_CONNECTED;
	unix_sock_inherit_flags(sock, newsock);
	sock_graft(embryo, newsock);
	unix_state_unlock(embryo);
	return 0;
}

static int unix_getname(struct socket *sock, struct sockaddr *uaddr, int peer)
{
	struct sockaddr_un *sunaddr = (struct sockaddr_un *)uaddr;
	struct unix_address *addr;
	struct sock *sk;
	int len;

	if (peer) {
		sk = unix_peer_get(sock->sk);
		if (!sk)
			return -ENOTCONN;
	} else {
		sk = sock->sk;
		sock_hold(sk);
	}

	addr = smp_load_acquire(&unix_sk(sk)->addr);
	if (addr) {
		len = addr->len;
		memcpy(sunaddr, addr->name, len);
	} else {
		sunaddr->sun_family = AF_UNIX;
		sunaddr->sun_path[0] = 0;
		len = UNIX_NAME_OFFSET;
	}
	sock_put(sk);
	return len;
}

extern "C" void unix_copy_addr(struct msghdr *msg, struct sock *sk)
{
	struct unix_address *addr = smp_load_acquire(&unix_sk(sk)->addr);

	if (!addr)
		return;
	msg->msg_namelen = addr->len;
	memcpy(msg->msg_name, addr->name, addr->len);
}

extern "C" void unix_dgram_disconnected(struct sock *sk, struct sock *other)
{
	if (skb_queue_empty(&sk->sk_receive_queue))
		return;

	skb_queue_purge_reason(&sk->sk_receive_queue, SKB_DROP_REASON_QUEUE_PURGE);
	wake_up_interruptible_all(&unix_sk(sk)->peer_wait);

	/* Messages from other were lost: it hears of it only when it was
	 * connected back to this socket. */
	if (!sock_flag(other, SOCK_DEAD) && unix_peer(other) == sk) {
		WRITE_ONCE(other->sk_err, ECONNRESET);
		sk_error_report(other);
	}
}

/* Finds the new target and returns it with both state locks held; NULL
 * with *err set otherwise. */
static struct sock *unix_dgram_lock_target(struct socket *sock, struct sockaddr_un *sunaddr, int alen, int *err)
{
	struct sock *sk = sock->sk, *target;

	for (;;) {
		target = unix_find_other(sock_net(sk), sunaddr, alen, sock->type);
		if (IS_ERR(target)) {
			*err = PTR_ERR(target);
			return nullptr;
		}
		unix_state_double_lock(sk, target);
		if (!sock_flag(target, SOCK_DEAD))
			break;
		/* Released after the lookup found it: look again. */
		unix_state_double_unlock(sk, target);
		sock_put(target);
	}

	*err = unix_may_send(sk, target) ? 0 : -EPERM;
	if (!*err)
		*err = security_unix_may_send(sk->sk_socket, target->sk_socket);
	if (*err) {
		unix_state_double_unlock(sk, target);
		sock_put(target);
		return nullptr;
	}
	WRITE_ONCE(sk->sk_state, TCP_ESTABLISHED);
	WRITE_ONCE(target->sk_state, TCP_ESTABLISHED);
	return target;
}

static int unix_dgram_connect(struct socket *sock, struct sockaddr *addr, int alen, int flags)
{
	struct sockaddr_un *sunaddr = (struct sockaddr_un *)addr;
	struct sock *sk = sock->sk, *target = nullptr, *old_peer;
	int err;

	(void)flags;
	if (alen < (int)(offsetof(struct sockaddr, sa_family) + sizeof(addr->sa_family)))
		return -EINVAL;

	if (addr->sa_family == AF_UNSPEC) {
		/* An unspecified family dissolves the association. */
		unix_state_double_lock(sk, nullptr);
	} else {
		err = unix_validate_addr(sunaddr, alen);
		if (!err)
			err = unix_autobind_for_creds(sock);
		if (err)
			return err;
		target = unix_dgram_lock_target(sock, sunaddr, alen, &err);
		if (!target)
			return err;
	}

	/* The lookup's reference on the target becomes the peer's. */
	old_peer = unix_peer(sk);
	unix_peer(sk) = target;
	if (!old_peer) {
		unix_state_double_unlock(sk, target);
		return 0;
	}

	if (!target)
		WRITE_ONCE(sk->sk_state, TCP_CLOSE);
	unix_dgram_peer_wake_disconnect_wakeup(sk, old_peer);
	unix_state_double_unlock(sk, target);

	if (old_peer != target) {
		unix_dgram_disconnected(sk, old_peer);
		unix_state_lock(old_peer);
		if (!unix_peer(old_peer))
			WRITE_ONCE(old_peer->sk_state, TCP_CLOSE);
		unix_state_unlock(old_peer);
	}
	sock_put(old_peer);
	return 0;
}

static int unix_shutdown(struct socket *sock, int how)
{
	struct sock *sk = sock->sk, *peer;
	int mode, peer_mode = 0;

	if (how < SHUT_RD || how > SHUT_RDWR)
		return -EINVAL;
	/* SHUT_RD, SHUT_WR and SHUT_RDWR become the receive, send and both
	 * bits. */
	mode = how + 1;

	unix_state_lock(sk);
	WRITE_ONCE(sk->sk_shutdown, sk->sk_shutdown | mode);
	peer = unix_peer(sk);
	if (peer)
		sock_hold(peer);
	unix_state_unlock(sk);
	sk->sk_state_change(sk);

	if (!peer)
		return 0;

	if (unix_is_connection_type(sk)) {
		const struct proto *prot = READ_ONCE(peer->sk_prot);

		/* Socket maps let go of the peer. */
		if (prot->unhash)
			prot->unhash(peer);

		/* What this side stops receiving, the peer stops sending. */
		if (mode & RCV_SHUTDOWN)
			peer_mode |= SEND_SHUTDOWN;
		if (mode & SEND_SHUTDOWN)
			peer_mode |= RCV_SHUTDOWN;
		unix_state_lock(peer);
		WRITE_ONCE(peer->sk_shutdown, peer->sk_shutdown | peer_mode);
		unix_state_unlock(peer);
		peer->sk_state_change(peer);

		if (peer_mode == SHUTDOWN_MASK)
			sk_wake_async(peer, SOCK_WAKE_WAITD, POLL_HUP);
		else if (peer_mode & RCV_SHUTDOWN)
			sk_wake_async(peer, SOCK_WAKE_WAITD, POLL_IN);
	}
	sock_put(peer);
	return 0;
}

/* ---- ioctls ---- */

extern "C" long unix_inq_len(struct sock *sk)
{
	struct sk_buff *skb;
	long bytes = 0;

	if (READ_ONCE(sk->sk_state) == TCP_LISTEN)
		return -EINVAL;

	spin_lock(&sk->sk_receive_queue.lock);
	if (unix_is_connection_type(sk)) {
		skb_queue_walk(&sk->sk_receive_queue, skb) bytes += unix_skb_len(skb);
	} else {
		skb = skb_peek(&sk->sk_receive_queue);
		bytes = skb ? skb->len : 0;
	}
	spin_unlock(&sk->sk_receive_queue.lock);
	return bytes;
}

extern "C" long unix_outq_len(struct sock *sk) { return sk_wmem_alloc_get(sk); }

/* A path-only open of the socket file, for administrators. */
static int unix_open_file(struct sock *sk)
{
	struct path path;
	struct file *f;
	int fd;

	if (!ns_capable(sock_net(sk)->user_ns, CAP_NET_ADMIN))
		return -EPERM;
	if (!smp_load_acquire(&unix_sk(sk)->addr))
		return -ENOENT;
	path = unix_sk(sk)->path;
	if (!path.dentry)
		return -ENOENT;

	path_get(&path);
	fd = get_unused_fd_flags(O_CLOEXEC);
	if (fd >= 0) {
		f = dentry_open(&path, O_PATH, current_cred());
		if (IS_ERR(f)) {
			put_unused_fd(fd);
			fd = PTR_ERR(f);
		} else {
			fd_install(fd, f);
		}
	}
	path_put(&path);
	return fd;
}

/* Whether the reader stands at the out-of-band byte: it heads the queue,
 * or only a fully read buffer lies before it (or there is none). */
static int unix_at_mark(struct sock *sk)
{
	struct unix_sock *u = unix_sk(sk);
	struct sk_buff *head, *oob;
	int at_mark = 0;

	mutex_lock(&u->iolock);
	head = skb_peek(&sk->sk_receive_queue);
	if (head) {
		oob = READ_ONCE(u->oob_skb);
		if (head == oob)
			at_mark = 1;
		else if (!unix_skb_len(head))
			at_mark = !oob || skb_peek_next(head, &sk->sk_receive_queue) == oob;
	}
	mutex_unlock(&u->iolock);
	return at_mark;
}

static int unix_ioctl(struct socket *sock, unsigned int cmd, unsigned long arg)
{
	struct sock *sk = sock->sk;
	int __user *result = (int __user *)arg;
	long bytes;

	switch (cmd) {
	case SIOCOUTQ:
		return put_user((int)unix_outq_len(sk), result);
	case SIOCINQ:
		bytes = unix_inq_len(sk);
		if (bytes < 0)
			return (int)bytes;
		return put_user((int)bytes, result);
	case SIOCUNIXFILE:
		return unix_open_file(sk);
	case SIOCATMARK:
		if (sk->sk_type != SOCK_STREAM)
			return -EOPNOTSUPP;
		return put_user(unix_at_mark(sk), result);
	default:
		/* The generic layer tries its own commands next. */
		return -ENOIOCTLCMD;
	}
}

static int unix_compat_ioctl(struct socket *sock, unsigned int cmd, unsigned long arg)
{
	return unix_ioctl(sock, cmd, (unsigned long)compat_ptr((compat_uptr_t)arg));
}

/* ---- protocol hooks ---- */

/* Socket maps replace these; a plain local socket has nothing to do. */
static void unix_close(struct sock *sk, long timeout) {}
static void unix_unhash(struct sock *sk) {}

/* The peer's process descriptor is read by the socket layer itself, never
 * by a cgroup program. */
static bool unix_bpf_bypass_getsockopt(int level, int optname) { return level == SOL_SOCKET && optname == SO_PEERPIDFD; }

/* ---- tables ---- */

const struct proto_ops unix_stream_ops = {
	.family = PF_UNIX,
	.owner = nullptr,
	.release = unix_release,
	.bind = unix_bind,
	.connect = unix_stream_connect,
	.socketpair = unix_socketpair,
	.accept = unix_accept,
	.getname = unix_getname,
	.poll = unix_poll,
	.ioctl = unix_ioctl,
	.compat_ioctl = unix_compat_ioctl,
	.gettstamp = nullptr,
	.listen = unix_listen,
	.shutdown = unix_shutdown,
	.setsockopt = nullptr,
	.getsockopt = nullptr,
	.show_fdinfo = unix_show_fdinfo,
	.sendmsg = unix_stream_sendmsg,
	.recvmsg = unix_stream_recvmsg,
	.mmap = sock_no_mmap,
	.splice_read = unix_stream_splice_read,
	.splice_eof = nullptr,
	.set_peek_off = sk_set_peek_off,
	.peek_len = nullptr,
	.read_sock = nullptr,
	.read_skb = unix_stream_read_skb,
	.sendmsg_locked = nullptr,
	.set_rcvlowat = nullptr,
};

const struct proto_ops unix_dgram_ops = {
	.family = PF_UNIX,
	.owner = nullptr,
	.release = unix_release,
	.bind = unix_bind,
	.connect = unix_dgram_connect,
	.socketpair = unix_socketpair,
	.accept = sock_no_accept,
	.getname = unix_getname,
	.poll = unix_dgram_poll,
	.ioctl = unix_ioctl,
	.compat_ioctl = unix_compat_ioctl,
	.gettstamp = nullptr,
	.listen = sock_no_listen,
	.shutdown = unix_shutdown,
	.setsockopt = nullptr,
	.getsockopt = nullptr,
	.show_fdinfo = unix_show_fdinfo,
	.sendmsg = unix_dgram_sendmsg,
	.recvmsg = unix_dgram_recvmsg,
	.mmap = sock_no_mmap,
	.splice_read = nullptr,
	.splice_eof = nullptr,
	.set_peek_off = sk_set_peek_off,
	.peek_len = nullptr,
	.read_sock = nullptr,
	.read_skb = unix_read_skb,
	.sendmsg_locked = nullptr,
	.set_rcvlowat = nullptr,
};

const struct proto_ops unix_seqpacket_ops = {
	.family = PF_UNIX,
	.owner = nullptr,
	.release = unix_release,
	.bind = unix_bind,
	.connect = unix_stream_connect,
	.socketpair = unix_socketpair,
	.accept = unix_accept,
	.getname = unix_getname,
	.poll = unix_dgram_poll,
	.ioctl = unix_ioctl,
	.compat_ioctl = unix_compat_ioctl,
	.gettstamp = nullptr,
	.listen = unix_listen,
	.shutdown = unix_shutdown,
	.setsockopt = nullptr,
	.getsockopt = nullptr,
	.show_fdinfo = unix_show_fdinfo,
	.sendmsg = unix_seqpacket_sendmsg,
	.recvmsg = unix_seqpacket_recvmsg,
	.mmap = sock_no_mmap,
	.splice_read = nullptr,
	.splice_eof = nullptr,
	.set_peek_off = sk_set_peek_off,
	.peek_len = nullptr,
	.read_sock = nullptr,
	.read_skb = nullptr,
	.sendmsg_locked = nullptr,
	.set_rcvlowat = nullptr,
};

struct proto unix_dgram_proto = {
	.close = unix_close,
	.bpf_bypass_getsockopt = unix_bpf_bypass_getsockopt,
	.obj_size = sizeof(struct unix_sock),
	.owner = nullptr,
	.name = "UNIX",
};

struct proto unix_stream_proto = {
	.close = unix_close,
	.bpf_bypass_getsockopt = unix_bpf_bypass_getsockopt,
	.unhash = unix_unhash,
	.obj_size = sizeof(struct unix_sock),
	.owner = nullptr,
	.name = "UNIX-STREAM",
};

static const struct net_proto_family unix_family_ops = {
	.family = PF_UNIX,
	.create = unix_create,
	.owner = nullptr,
};

/* ---- per namespace ---- */

static int unix_net_init(struct net *net)
{
	struct unix_table *table = &net->unx.table;

	net->unx.sysctl_max_dgram_qlen = 10;
	if (unix_sysctl_register(net))
		return -ENOMEM;
	if (!proc_create_net("unix", 0, net->proc_net, &unix_seq_ops, sizeof(struct seq_net_private)))
		goto undo_sysctl;

	table->locks = (spinlock_t *)kvmalloc_array(UNIX_HASH_SIZE, sizeof(spinlock_t), GFP_KERNEL);
	if (!table->locks)
		goto undo_proc;
	table->buckets = (struct hlist_head *)kvmalloc_array(UNIX_HASH_SIZE, sizeof(struct hlist_head), GFP_KERNEL);
	if (!table->buckets)
		goto undo_locks;

	for (int i = 0; i < UNIX_HASH_SIZE; i++) {
		spin_lock_init(&table->locks[i]);
		INIT_HLIST_HEAD(&table->buckets[i]);
	}
	return 0;

undo_locks:
	kvfree(table->locks);
undo_proc:
	remove_proc_entry("unix", net->proc_net);
undo_sysctl:
	unix_sysctl_unregister(net);
	return -ENOMEM;
}

static void unix_net_exit(struct net *net)
{
	kvfree(net->unx.table.buckets);
	kvfree(net->unx.table.locks);
	unix_sysctl_unregister(net);
	remove_proc_entry("unix", net->proc_net);
}

static struct pernet_operations unix_net_ops = {
	.list = {},
	.init = unix_net_init,
	.pre_exit = nullptr,
	.exit = unix_net_exit,
	.exit_batch = nullptr,
	.id = nullptr,
	.size = 0,
};

static int __init af_unix_init(void)
{
	int rc;

	static_assert(sizeof(struct unix_skb_parms) <= sizeof(((struct sk_buff *)0)->cb));

	for (int i = 0; i < UNIX_PATH_BUCKETS; i++) {
		spin_lock_init(&bsd_socket_locks[i]);
		INIT_HLIST_HEAD(&bsd_socket_buckets[i]);
	}

	rc = proto_register(&unix_dgram_proto, 1);
	if (rc)
		goto no_cache;
	rc = proto_register(&unix_stream_proto, 1);
	if (rc) {
		proto_unregister(&unix_dgram_proto);
		goto no_cache;
	}

	sock_register(&unix_family_ops);
	register_pernet_subsys(&unix_net_ops);
	return 0;

no_cache:
	pr_crit("unix: %s: Cannot create unix_sock SLAB cache!\n", __func__);
	return rc;
}

fs_initcall(af_unix_init);
