/* What travels with each local-socket buffer beside its bytes: the
 * sender's identity and the files it passes; their accounting while
 * queued, and their delivery as control messages. */
#include <korvu/af_unix.h>
#include <korvu/capability.h>
#include <korvu/cred.h>
#include <korvu/file.h>
#include <korvu/fs.h>
#include <korvu/pid.h>
#include <korvu/sched/signal.h>
#include <korvu/security.h>
#include <korvu/seq_file.h>
#include <korvu/socket.h>
#include <korvu/stat.h>
#include <uapi/korvu/resource.h>

#define CAP_SYS_ADMIN 21
#define CAP_SYS_RESOURCE 24

extern "C" struct sock *unix_get_socket(struct file *filp)
{
	struct inode *inode = file_inode(filp);
	const struct proto_ops *ops;
	struct socket *sock;

	/* A path-only open of a socket file holds no socket. */
	if (!S_ISSOCK(inode->i_mode) || (filp->f_mode & FM_PATH))
		return nullptr;
	sock = SOCKET_I(inode);
	ops = READ_ONCE(sock->ops);
	if (!sock->sk || !ops || ops->family != PF_UNIX)
		return nullptr;
	return sock->sk;
}

/* A user may keep as many files in flight as it may have open, unless
 * privileged. */
static bool too_many_unix_fds(void)
{
	if (likely(READ_ONCE(current_user()->unix_inflight) <= task_rlimit(current, RLIMIT_NOFILE)))
		return false;
	return !capable(CAP_SYS_RESOURCE) && !capable(CAP_SYS_ADMIN);
}

/* The cookie's files move to the buffer. Even when preparing them fails
 * they stay with it, for its destructor to release. */
static int unix_attach_fds(struct scm_cookie *scm, struct sk_buff *skb)
{
	if (too_many_unix_fds())
		return -ETOOMANYREFS;

	UNIXCB(skb).fp = scm->fp;
	scm->fp = nullptr;
	return unix_prepare_fpl(UNIXCB(skb).fp) ? -ENOMEM : 0;
}

extern "C" {

/* A reader takes the files: the list leaves the graph and the cookie
 * keeps the file references until they are delivered or released. */
void unix_detach_fds(struct scm_cookie *scm, struct sk_buff *skb)
{
	scm->fp = UNIXCB(skb).fp;
	UNIXCB(skb).fp = nullptr;
	unix_destroy_fpl(scm->fp);
}

/* A peek hands out duplicates; the buffer keeps its own list. */
void unix_peek_fds(struct scm_cookie *scm, struct sk_buff *skb)
{
	scm->fp = scm_fp_dup(UNIXCB(skb).fp);
	unix_peek_fpl(scm->fp);
}

/* Releases the buffer's pid and files; local sockets among the files
 * close normally through the generic release. */
void unix_destruct_scm(struct sk_buff *skb)
{
	struct scm_cookie scm;

	memset(&scm, 0, sizeof(scm));
	scm.pid = UNIXCB(skb).pid;
	if (UNIXCB(skb).fp)
		unix_detach_fds(&scm, skb);
	scm_destroy(&scm);
}

void unix_wfree(struct sk_buff *skb)
{
	unix_destruct_scm(skb);
	sock_wfree(skb);
}

/* Files go only with the buffers the caller names (a stream send passes
 * them with its first buffer); the destructor is set either way. */
int unix_scm_to_skb(struct scm_cookie *scm, struct sk_buff *skb, bool send_fds)
{
	int err = 0;

	UNIXCB(skb).pid = get_pid(scm->pid);
	UNIXCB(skb).uid = scm->creds.uid;
	UNIXCB(skb).gid = scm->creds.gid;
	UNIXCB(skb).fp = nullptr;
	UNIXCB(skb).secid = scm->secid;
	UNIXCB(skb).consumed = 0;
	if (send_fds && scm->fp)
		err = unix_attach_fds(scm, skb);
	skb->destructor = unix_wfree;
	return err;
}

/* Either end asks for credentials; a receiver without a file (an embryo)
 * gets them as well, for the socket that accepts it. */
bool unix_passcred_enabled(const struct socket *sock, const struct sock *other)
{
	return unix_wants_creds(sock) || !other->sk_socket || unix_wants_creds(other->sk_socket);
}

/* Caller holds the receiver's state lock. Credentials the sender sent
 * explicitly stay as they are. */
void maybe_add_creds(struct sk_buff *skb, const struct sock *sk, const struct sock *other)
{
	if (UNIXCB(skb).pid || !unix_passcred_enabled(sk->sk_socket, other))
		return;
	UNIXCB(skb).pid = get_pid(task_tgid(current));
	UNIXCB(skb).uid = current_uid();
	UNIXCB(skb).gid = current_gid();
}

bool unix_skb_scm_eq(struct sk_buff *skb, struct scm_cookie *scm)
{
	const struct unix_skb_parms *cb = &UNIXCB(skb);

	return cb->pid == scm->pid && uid_eq(cb->uid, scm->creds.uid) && gid_eq(cb->gid, scm->creds.gid) &&
	       cb->secid == scm->secid;
}

/* Caller holds the receiver's state lock. */
void scm_stat_add(struct sock *sk, struct sk_buff *skb)
{
	struct scm_fp_list *fpl = UNIXCB(skb).fp;
	struct unix_sock *receiver = unix_sk(sk);

	if (likely(!fpl || !fpl->count))
		return;
	atomic_add(fpl->count, &receiver->scm_stat.nr_fds);
	unix_add_edges(fpl, receiver);
}

void scm_stat_del(struct sock *sk, struct sk_buff *skb)
{
	struct scm_fp_list *fpl = UNIXCB(skb).fp;

	if (likely(!fpl || !fpl->count))
		return;
	atomic_sub(fpl->count, &unix_sk(sk)->scm_stat.nr_fds);
	unix_del_edges(fpl);
}

} // extern "C"

/* The sender's process descriptor, installed only when its control
 * message was stored. */
static void scm_pidfd_recv(struct msghdr *msg, struct scm_cookie *scm)
{
	size_t room = (msg->msg_flags & MSG_CMSG_COMPAT) ? sizeof(struct compat_cmsghdr) + sizeof(int)
							  : sizeof(struct cmsghdr) + sizeof(int);
	struct file *pidfd_file = nullptr;
	int pidfd;

	if (msg->msg_controllen < room) {
		msg->msg_flags |= MSG_CTRUNC;
		return;
	}
	if (!scm->pid)
		return;

	pidfd = pidfd_prepare(scm->pid, 0, &pidfd_file);
	if (!put_cmsg(msg, SOL_SOCKET, SCM_PIDFD, sizeof(int), &pidfd)) {
		if (pidfd_file)
			fd_install(pidfd, pidfd_file);
	} else if (pidfd_file) {
		put_unused_fd(pidfd);
		fput(pidfd_file);
	}
}

/* Credentials, security context and files as control messages. False
 * when the message has no control buffer: the cookie is released and
 * the loss flagged. */
static bool __scm_recv_common(struct sock *sk, struct msghdr *msg, struct scm_cookie *scm, int flags)
{
	struct socket *sock = sk->sk_socket;
	bool passsec = test_bit(SOCK_PASSSEC, &sock->flags);

	(void)flags;
	if (!msg->msg_control) {
		if (unix_wants_creds(sock) || passsec || scm->fp)
			msg->msg_flags |= MSG_CTRUNC;
		scm_destroy(scm);
		return false;
	}

	if (test_bit(SOCK_PASSCRED, &sock->flags)) {
		struct user_namespace *ns = current_user_ns();
		struct ucred ucred = {
			.pid = scm->creds.pid,
			.uid = from_kuid_munged(ns, scm->creds.uid),
			.gid = from_kgid_munged(ns, scm->creds.gid),
		};

		put_cmsg(msg, SOL_SOCKET, SCM_CREDENTIALS, sizeof(ucred), &ucred);
	}

	if (passsec) {
		char *context;
		u32 len;

		if (!security_secid_to_secctx(scm->secid, &context, &len)) {
			put_cmsg(msg, SOL_SOCKET, SCM_SECURITY, len, context);
			security_release_secctx(context, len);
		}
	}

	if (scm->fp)
		scm_detach_fds(msg, scm);
	return true;
}

extern "C" void scm_recv_unix(struct socket *sock, struct msghdr *msg, struct scm_cookie *scm, int flags)
{
	if (!__scm_recv_common(sock->sk, msg, scm, flags))
		return;
	if (test_bit(SOCK_PASSPIDFD, &sock->flags))
		scm_pidfd_recv(msg, scm);
	scm_destroy_cred(scm);
}

/* The descriptors queued to a listener's embryos. */
static int unix_count_nr_fds(struct sock *listener)
{
	struct sk_buff_head *queue = &listener->sk_receive_queue;
	struct sk_buff *request;
	int nr_fds = 0;

	spin_lock(&queue->lock);
	skb_queue_walk(queue, request) nr_fds += atomic_read(&unix_sk(request->sk)->scm_stat.nr_fds);
	spin_unlock(&queue->lock);
	return nr_fds;
}

extern "C" void unix_show_fdinfo(struct seq_file *m, struct socket *sock)
{
	struct sock *sk = sock->sk;
	unsigned char state;
	int nr_fds = 0;

	if (!sk)
		return;

	/* A connection socket that listens never leaves that state, so the
	 * listener's count needs no lock of its own. */
	state = READ_ONCE(sk->sk_state);
	if (sock->type == SOCK_DGRAM || state == TCP_ESTABLISHED)
		nr_fds = atomic_read(&unix_sk(sk)->scm_stat.nr_fds);
	else if (state == TCP_LISTEN)
		nr_fds = unix_count_nr_fds(sk);
	seq_printf(m, "scm_fds: %u\n", nr_fds);
}
