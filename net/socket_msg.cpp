// Moving data through sockets: sendto, recvfrom, sendmsg, recvmsg and
// their batched forms, the read and write operations of socket files, the
// kernel-internal send and receive calls, the import of user message
// headers, and the receive-side control messages that report time stamps,
// drop counts and marks.
//
// Names (at most 128 bytes), small vector arrays (8 entries) and small
// control buffers (36 bytes) live on the caller's stack, so the common
// call allocates nothing.
#include <korvu/bug.h>
#include <korvu/compat.h>
#include <korvu/errno.h>
#include <korvu/errqueue.h>
#include <korvu/fcntl.h>
#include <korvu/file.h>
#include <korvu/fs_file.h>
#include <korvu/kernel.h>
#include <korvu/net.h>
#include <korvu/netdevice.h>
#include <korvu/poll.h>
#include <korvu/sched.h>
#include <korvu/security.h>
#include <korvu/slab.h>
#include <korvu/sock.h>
#include <korvu/string.h>
#include <korvu/syscalls.h>
#include <korvu/time.h>
#include <korvu/timekeeping.h>
#include <korvu/uaccess.h>
#include <korvu/uio.h>
#include <trace/events/sock.h>

/* Control data up to this size is copied to the stack. */
#define CMSG_STACK_SIZE 36
#define UIO_MAXIOV_MSG 1024

static inline int sock_sendmsg_nosec(struct socket *sock, struct msghdr *msg)
{
	int ret = READ_ONCE(sock->ops)->sendmsg(sock, msg, msg_data_left(msg));

	BUG_ON(ret == -EIOCBQUEUED);
	trace_sock_send_length(sock->sk, ret, 0);
	return ret;
}

static int __sock_sendmsg(struct socket *sock, struct msghdr *msg)
{
	int err = security_socket_sendmsg(sock, msg, msg_data_left(msg));

	return err ?: sock_sendmsg_nosec(sock, msg);
}

static inline int sock_recvmsg_nosec(struct socket *sock, struct msghdr *msg, int flags)
{
	int ret = READ_ONCE(sock->ops)->recvmsg(sock, msg, msg_data_left(msg), flags);

	trace_sock_recv_length(sock->sk, ret, flags);
	return ret;
}

extern "C" {

int sock_sendmsg(struct socket *sock, struct msghdr *msg)
{
	struct sockaddr_storage *save_addr = (struct sockaddr_storage *)msg->msg_name;
	struct sockaddr_storage address;
	int save_len = msg->msg_namelen;
	int ret;

	/* The family and the security module may rewrite the name: they
	 * rewrite a copy. */
	if (msg->msg_name) {
		BUG_ON(msg->msg_namelen > (int)sizeof(address));
		memcpy(&address, msg->msg_name, msg->msg_namelen);
		msg->msg_name = &address;
	}
	ret = __sock_sendmsg(sock, msg);
	msg->msg_name = save_addr;
	msg->msg_namelen = save_len;
	return ret;
}

int sock_recvmsg(struct socket *sock, struct msghdr *msg, int flags)
{
	int err = security_socket_recvmsg(sock, msg, msg_data_left(msg), flags);

	return err ?: sock_recvmsg_nosec(sock, msg, flags);
}

int kernel_sendmsg(struct socket *sock, struct msghdr *msg, struct kvec *vec, size_t num, size_t size)
{
	iov_iter_kvec(&msg->msg_iter, ITER_SOURCE, vec, num, size);
	return sock_sendmsg(sock, msg);
}

int kernel_sendmsg_locked(struct sock *sk, struct msghdr *msg, struct kvec *vec, size_t num, size_t size)
{
	struct socket *sock = sk->sk_socket;
	const struct proto_ops *ops = READ_ONCE(sock->ops);

	if (!ops->sendmsg_locked)
		return sock_no_sendmsg_locked(sk, msg, size);
	iov_iter_kvec(&msg->msg_iter, ITER_SOURCE, vec, num, size);
	return ops->sendmsg_locked(sk, msg, msg_data_left(msg));
}

int kernel_recvmsg(struct socket *sock, struct msghdr *msg, struct kvec *vec, size_t num, size_t size, int flags)
{
	msg->msg_control_is_user = false;
	iov_iter_kvec(&msg->msg_iter, ITER_DEST, vec, num, size);
	return sock_recvmsg(sock, msg, flags);
}

/* ---- file operations ---- */

/* Non-blocking files and requests that must not wait read and write
 * without blocking. */
static unsigned int sock_iocb_flags(struct file *file, struct kiocb *iocb)
{
	return (file->f_flags & O_NONBLOCK) || (iocb->ki_flags & KI_F_NOWAIT) ? MSG_DONTWAIT : 0;
}

ssize_t sock_read_iter(struct kiocb *iocb, struct iov_iter *to)
{
	struct file *file = iocb->ki_filp;
	struct socket *sock = (struct socket *)file->private_data;
	struct msghdr msg = {};
	ssize_t res;

	if (iocb->ki_pos != 0)
		return -ESPIPE;
	/* An empty read asks nothing of the family, even of a closed socket. */
	if (!iov_iter_count(to))
		return 0;

	msg.msg_iter = *to;
	msg.msg_iocb = iocb;
	msg.msg_flags = sock_iocb_flags(file, iocb);
	res = sock_recvmsg(sock, &msg, msg.msg_flags);
	*to = msg.msg_iter;
	return res;
}

ssize_t sock_write_iter(struct kiocb *iocb, struct iov_iter *from)
{
	struct file *file = iocb->ki_filp;
	struct socket *sock = (struct socket *)file->private_data;
	struct msghdr msg = {};
	ssize_t res;

	if (iocb->ki_pos != 0)
		return -ESPIPE;

	msg.msg_iter = *from;
	msg.msg_iocb = iocb;
	msg.msg_flags = sock_iocb_flags(file, iocb);
	/* Each write is one record. */
	if (sock->type == SOCK_SEQPACKET)
		msg.msg_flags |= MSG_EOR;
	res = __sock_sendmsg(sock, &msg);
	*from = msg.msg_iter;
	return res;
}

/* ---- header import ---- */

/* With save_addr (a receive) the user's name pointer goes back through
 * it and nothing is copied; a send copies the name in. */
int __copy_msghdr(struct msghdr *kmsg, struct user_msghdr *msg, struct sockaddr __user **save_addr)
{
	int namelen = msg->msg_name ? msg->msg_namelen : 0;
	int err;

	kmsg->msg_control_is_user = true;
	kmsg->msg_get_inq = 0;
	kmsg->msg_control_user = msg->msg_control;
	kmsg->msg_controllen = msg->msg_controllen;
	kmsg->msg_flags = msg->msg_flags;

	if (namelen < 0)
		return -EINVAL;
	/* A longer name is cut, not refused. */
	namelen = min_t(int, namelen, sizeof(struct sockaddr_storage));
	if (save_addr)
		*save_addr = (struct sockaddr __user *)msg->msg_name;

	if (namelen) {
		kmsg->msg_namelen = namelen;
		if (!save_addr) {
			err = move_addr_to_kernel(msg->msg_name, namelen, (struct sockaddr_storage *)kmsg->msg_name);
			if (err < 0)
				return err;
		}
	} else {
		kmsg->msg_name = nullptr;
		kmsg->msg_namelen = 0;
	}

	if (msg->msg_iovlen > UIO_MAXIOV_MSG)
		return -EMSGSIZE;
	kmsg->msg_iocb = nullptr;
	kmsg->msg_ubuf = nullptr;
	return 0;
}

int copy_msghdr_from_user(struct msghdr *kmsg, struct user_msghdr __user *umsg, struct sockaddr __user **save_addr,
			  struct iovec **iov)
{
	struct user_msghdr msg;
	ssize_t err;

	if (copy_from_user(&msg, umsg, sizeof(*umsg)))
		return -EFAULT;

	err = __copy_msghdr(kmsg, &msg, save_addr);
	if (err)
		return err;

	err = __import_iovec(save_addr ? ITER_DEST : ITER_SOURCE, msg.msg_iov, msg.msg_iovlen, UIO_FASTIOV, iov,
			     &kmsg->msg_iter, false);
	return err < 0 ? err : 0;
}

} // extern "C"

/* ---- send ---- */

/* The user's control data moves into the kernel: into ctl (CMSG_STACK_SIZE
 * bytes) when it fits, else into option memory charged to the socket,
 * which *buf and *buf_len then name for the caller to free. */
static int sendmsg_import_control(struct socket *sock, struct msghdr *msg_sys, unsigned int flags, unsigned char *ctl,
				  unsigned char **buf, int *buf_len)
{
	int len = msg_sys->msg_controllen;
	int err;

	if (!len)
		return 0;
	if (flags & MSG_CMSG_COMPAT) {
		/* The converted messages land in ctl or in option memory. */
		err = cmsghdr_from_user_compat_to_kern(msg_sys, sock->sk, ctl, CMSG_STACK_SIZE);
		if (!err && msg_sys->msg_control != ctl) {
			*buf = (unsigned char *)msg_sys->msg_control;
			*buf_len = msg_sys->msg_controllen;
		}
		return err;
	}

	static_assert(sizeof(struct cmsghdr) == CMSG_ALIGN(sizeof(struct cmsghdr)));
	if (len > CMSG_STACK_SIZE) {
		*buf = (unsigned char *)sock_kmalloc(sock->sk, len, GFP_KERNEL);
		if (!*buf)
			return -ENOBUFS;
		*buf_len = len;
		ctl = *buf;
	}
	if (copy_from_user(ctl, msg_sys->msg_control_user, len))
		return -EFAULT;
	msg_sys->msg_control = ctl;
	msg_sys->msg_control_is_user = false;
	return 0;
}

/* used_address, for a batch, names the destination of the last message
 * sent; the same destination again skips the security hook. */
static int ____sys_sendmsg(struct socket *sock, struct msghdr *msg_sys, unsigned int flags,
			   struct used_address *used_address, unsigned int allowed_msghdr_flags)
{
	unsigned char ctl[CMSG_STACK_SIZE] __aligned(sizeof(size_t)) = {};
	unsigned char *ctl_alloc = nullptr;
	int ctl_alloc_len = 0, err;

	if (msg_sys->msg_controllen > INT_MAX)
		return -ENOBUFS;
	flags |= msg_sys->msg_flags & allowed_msghdr_flags;

	err = sendmsg_import_control(sock, msg_sys, flags, ctl, &ctl_alloc, &ctl_alloc_len);
	if (err)
		goto out;

	flags &= ~MSG_INTERNAL_SENDMSG_FLAGS;
	if (sock->file->f_flags & O_NONBLOCK)
		flags |= MSG_DONTWAIT;
	msg_sys->msg_flags = flags;

	if (used_address && msg_sys->msg_name && used_address->name_len == (unsigned int)msg_sys->msg_namelen &&
	    !memcmp(&used_address->name, msg_sys->msg_name, used_address->name_len)) {
		err = sock_sendmsg_nosec(sock, msg_sys);
		goto out;
	}
	err = __sock_sendmsg(sock, msg_sys);
	if (used_address && err >= 0) {
		used_address->name_len = msg_sys->msg_namelen;
		if (msg_sys->msg_name)
			memcpy(&used_address->name, msg_sys->msg_name, used_address->name_len);
	}
out:
	if (ctl_alloc)
		sock_kfree_s(sock->sk, ctl_alloc, ctl_alloc_len);
	return err;
}

/* The user's header, in the layout the flags name. A receive passes uaddr
 * to learn where the sender's name goes; a send has it copied in. */
static int msghdr_import(struct msghdr *msg, struct user_msghdr __user *umsg, unsigned int flags,
			 struct sockaddr __user **uaddr, struct iovec **iov)
{
	if (flags & MSG_CMSG_COMPAT)
		return get_compat_msghdr(msg, (struct compat_msghdr __user *)umsg, uaddr, iov);
	return copy_msghdr_from_user(msg, umsg, uaddr, iov);
}

static int ___sys_sendmsg(struct socket *sock, struct user_msghdr __user *msg, struct msghdr *msg_sys,
			  unsigned int flags, struct used_address *used_address, unsigned int allowed_msghdr_flags)
{
	struct iovec iovstack[UIO_FASTIOV], *iov = iovstack;
	struct sockaddr_storage address;
	int err;

	msg_sys->msg_name = &address;
	err = msghdr_import(msg_sys, msg, flags, nullptr, &iov);
	if (err < 0)
		return err;

	err = ____sys_sendmsg(sock, msg_sys, flags, used_address, allowed_msghdr_flags);
	if (iov != iovstack)
		kfree(iov);
	return err;
}

/* The header of element i of a batch, in the layout the flags name. */
static struct user_msghdr __user *mmsg_header(struct mmsghdr __user *mmsg, int i, unsigned int flags)
{
	if (flags & MSG_CMSG_COMPAT)
		return (struct user_msghdr __user *)&((struct compat_mmsghdr __user *)mmsg)[i].msg_hdr;
	return &mmsg[i].msg_hdr;
}

/* Element i's count of bytes moved. */
static int mmsg_put_len(struct mmsghdr __user *mmsg, int i, unsigned int flags, int len)
{
	if (flags & MSG_CMSG_COMPAT)
		return put_user((u32)len, &((struct compat_mmsghdr __user *)mmsg)[i].msg_len);
	return put_user((unsigned int)len, &mmsg[i].msg_len);
}

extern "C" {

long __sys_sendmsg_sock(struct socket *sock, struct msghdr *msg, unsigned int flags)
{
	return ____sys_sendmsg(sock, msg, flags, nullptr, 0);
}

long __sys_sendmsg(int fd, struct user_msghdr __user *msg, unsigned int flags, bool forbid_cmsg_compat)
{
	struct msghdr msg_sys;
	struct socket *sock;
	long err;

	if (forbid_cmsg_compat && (flags & MSG_CMSG_COMPAT))
		return -EINVAL;

	struct fd f = fdget(fd);
	if (fd_empty(f))
		return -EBADF;
	sock = sock_from_file(fd_file(f));
	err = sock ? ___sys_sendmsg(sock, msg, &msg_sys, flags, nullptr, 0) : -ENOTSOCK;
	fdput(f);
	return err;
}

int __sys_sendmmsg(int fd, struct mmsghdr __user *mmsg, unsigned int vlen, unsigned int flags,
		   bool forbid_cmsg_compat)
{
	struct used_address used_address;
	struct msghdr msg_sys;
	struct socket *sock;
	int err = 0, sent = 0;

	if (forbid_cmsg_compat && (flags & MSG_CMSG_COMPAT))
		return -EINVAL;

	struct fd f = fdget(fd);
	if (fd_empty(f))
		return -EBADF;
	sock = sock_from_file(fd_file(f));
	if (unlikely(!sock)) {
		fdput(f);
		return -ENOTSOCK;
	}

	vlen = min_t(unsigned int, vlen, UIO_MAXIOV_MSG);
	/* No first destination can match. */
	used_address.name_len = UINT_MAX;

	while (sent < (int)vlen) {
		/* Every message but the last hints that more follow. */
		unsigned int mflags = sent == (int)vlen - 1 ? flags : flags | MSG_BATCH;

		err = ___sys_sendmsg(sock, mmsg_header(mmsg, sent, flags), &msg_sys, mflags, &used_address, MSG_EOR);
		if (err < 0)
			break;
		err = mmsg_put_len(mmsg, sent, flags, err);
		if (err)
			break;
		++sent;
		/* A message only partly sent ends the batch. */
		if (msg_data_left(&msg_sys))
			break;
		cond_resched();
	}
	fdput(f);

	/* Elements sent count more than a later element's error. */
	return sent ? sent : err;
}

} // extern "C"

/* ---- receive ---- */

/* The results a receive writes back into the user's header: its flags
 * (without the layout bit) and the control bytes produced. */
static int recvmsg_put_results(struct user_msghdr __user *umsg, unsigned int flags, unsigned int result_flags,
			       unsigned long control_used)
{
	result_flags &= ~MSG_CMSG_COMPAT;
	if (flags & MSG_CMSG_COMPAT) {
		struct compat_msghdr __user *cmsg = (struct compat_msghdr __user *)umsg;

		if (put_user(result_flags, &cmsg->msg_flags))
			return -EFAULT;
		return put_user(control_used, &cmsg->msg_controllen);
	}
	if (put_user(result_flags, &umsg->msg_flags))
		return -EFAULT;
	return put_user(control_used, &umsg->msg_controllen);
}

static int ____sys_recvmsg(struct socket *sock, struct msghdr *msg_sys, struct user_msghdr __user *msg,
			   struct sockaddr __user *uaddr, unsigned int flags, int nosec)
{
	int __user *uaddr_len = (flags & MSG_CMSG_COMPAT) ? &((struct compat_msghdr __user *)msg)->msg_namelen
							  : &msg->msg_namelen;
	unsigned long control_start = (unsigned long)msg_sys->msg_control;
	/* Zeroed, so that nothing a family leaves unwritten reaches the
	 * caller. */
	struct sockaddr_storage addr = {};
	int len, err;

	/* Every family fills at most a sockaddr_storage and says how much. */
	msg_sys->msg_name = &addr;
	msg_sys->msg_namelen = 0;
	msg_sys->msg_flags = flags & (MSG_CMSG_CLOEXEC | MSG_CMSG_COMPAT);

	if (sock->file->f_flags & O_NONBLOCK)
		flags |= MSG_DONTWAIT;
	len = nosec ? sock_recvmsg_nosec(sock, msg_sys, flags) : sock_recvmsg(sock, msg_sys, flags);
	if (len < 0)
		return len;

	if (uaddr) {
		err = move_addr_to_user(&addr, msg_sys->msg_namelen, uaddr, uaddr_len);
		if (err < 0)
			return err;
	}
	err = recvmsg_put_results(msg, flags, msg_sys->msg_flags, (unsigned long)msg_sys->msg_control - control_start);
	return err ? err : len;
}

static int ___sys_recvmsg(struct socket *sock, struct user_msghdr __user *msg, struct msghdr *msg_sys,
			  unsigned int flags, int nosec)
{
	struct iovec iovstack[UIO_FASTIOV], *iov = iovstack;
	struct sockaddr __user *uaddr;
	int err;

	err = msghdr_import(msg_sys, msg, flags, &uaddr, &iov);
	if (err < 0)
		return err;

	err = ____sys_recvmsg(sock, msg_sys, msg, uaddr, flags, nosec);
	if (iov != iovstack)
		kfree(iov);
	return err;
}

extern "C" {

long __sys_recvmsg_sock(struct socket *sock, struct msghdr *msg, struct user_msghdr __user *umsg,
			struct sockaddr __user *uaddr, unsigned int flags)
{
	return ____sys_recvmsg(sock, msg, umsg, uaddr, flags, 0);
}

long __sys_recvmsg(int fd, struct user_msghdr __user *msg, unsigned int flags, bool forbid_cmsg_compat)
{
	struct msghdr msg_sys;
	struct socket *sock;
	long err;

	if (forbid_cmsg_compat && (flags & MSG_CMSG_COMPAT))
		return -EINVAL;

	struct fd f = fdget(fd);
	if (fd_empty(f))
		return -EBADF;
	sock = sock_from_file(fd_file(f));
	err = sock ? ___sys_recvmsg(sock, msg, &msg_sys, flags, 0) : -ENOTSOCK;
	fdput(f);
	return err;
}

/* The moment a batch receive gives up: now plus the time-out, or {0, 0}
 * for no waiting at all. */
static int recvmmsg_end_time(struct timespec64 *to, const struct timespec64 *timeout)
{
	if (timeout->tv_sec < 0 || timeout->tv_nsec < 0 || timeout->tv_nsec >= (long)NSEC_PER_SEC)
		return -EINVAL;
	if (!timeout->tv_sec && !timeout->tv_nsec) {
		to->tv_sec = to->tv_nsec = 0;
	} else {
		ktime_get_ts64(to);
		*to = timespec64_add_safe(*to, *timeout);
	}
	return 0;
}

/* The time left before end_time goes into *timeout; false when none is
 * left and the batch ends. */
static bool recvmmsg_time_left(struct timespec64 *timeout, const struct timespec64 *end_time)
{
	struct timespec64 now;

	ktime_get_ts64(&now);
	*timeout = timespec64_sub(*end_time, now);
	if (timeout->tv_sec < 0) {
		timeout->tv_sec = timeout->tv_nsec = 0;
		return false;
	}
	return timeout->tv_sec || timeout->tv_nsec;
}

int do_recvmmsg(int fd, struct mmsghdr __user *mmsg, unsigned int vlen, unsigned int flags,
		struct timespec64 *timeout)
{
	struct timespec64 end_time;
	struct msghdr msg_sys;
	struct socket *sock;
	int err = 0, received = 0;

	if (timeout && recvmmsg_end_time(&end_time, timeout))
		return -EINVAL;

	struct fd f = fdget(fd);
	if (fd_empty(f))
		return -EBADF;
	sock = sock_from_file(fd_file(f));
	if (unlikely(!sock)) {
		fdput(f);
		return -ENOTSOCK;
	}

	/* A pending error is the result, unless the error queue is read. */
	if (likely(!(flags & MSG_ERRQUEUE))) {
		err = sock_error(sock->sk);
		if (err) {
			fdput(f);
			return err;
		}
	}

	while (received < (int)vlen) {
		/* The security hook runs for the first message only. */
		err = ___sys_recvmsg(sock, mmsg_header(mmsg, received, flags), &msg_sys, flags & ~MSG_WAITFORONE,
				     received);
		if (err < 0)
			break;
		err = mmsg_put_len(mmsg, received, flags, err);
		if (err)
			break;
		++received;

		/* After the first message, the rest only if already there. */
		if (flags & MSG_WAITFORONE)
			flags |= MSG_DONTWAIT;
		if (timeout && !recvmmsg_time_left(timeout, &end_time))
			break;
		/* Urgent data ends the batch at once. */
		if (msg_sys.msg_flags & MSG_OOB)
			break;
		cond_resched();
	}

	/* A later error is kept for the next call (or SO_ERROR). */
	if (err && received && err != -EAGAIN)
		WRITE_ONCE(sock->sk->sk_err, -err);
	fdput(f);
	return received ? received : err;
}

int __sys_recvmmsg(int fd, struct mmsghdr __user *mmsg, unsigned int vlen, unsigned int flags,
		   struct __kernel_timespec __user *timeout, struct old_timespec32 __user *timeout32)
{
	struct timespec64 timeout_sys;
	int received;

	if (timeout && get_timespec64(&timeout_sys, timeout))
		return -EFAULT;
	if (timeout32 && get_old_timespec32(&timeout_sys, timeout32))
		return -EFAULT;
	if (!timeout && !timeout32)
		return do_recvmmsg(fd, mmsg, vlen, flags, nullptr);

	received = do_recvmmsg(fd, mmsg, vlen, flags, &timeout_sys);
	if (received <= 0)
		return received;
	/* The messages are consumed even when the time left cannot be told. */
	if (timeout && put_timespec64(&timeout_sys, timeout))
		received = -EFAULT;
	if (timeout32 && put_old_timespec32(&timeout_sys, timeout32))
		received = -EFAULT;
	return received;
}

/* ---- sendto, recvfrom ---- */

int __sys_sendto(int fd, void __user *buff, size_t len, unsigned int flags, struct sockaddr __user *addr,
		 int addr_len)
{
	struct sockaddr_storage address;
	struct msghdr msg = {};
	struct socket *sock;
	int err;

	/* A bad buffer is reported before the descriptor is looked at. */
	err = import_ubuf(ITER_SOURCE, buff, len, &msg.msg_iter);
	if (unlikely(err))
		return err;

	struct fd f = fdget(fd);
	if (fd_empty(f))
		return -EBADF;
	sock = sock_from_file(fd_file(f));
	if (unlikely(!sock)) {
		err = -ENOTSOCK;
		goto out;
	}
	if (addr) {
		err = move_addr_to_kernel(addr, addr_len, &address);
		if (err < 0)
			goto out;
		msg.msg_name = (struct sockaddr *)&address;
		msg.msg_namelen = addr_len;
	}
	flags &= ~MSG_INTERNAL_SENDMSG_FLAGS;
	if (sock->file->f_flags & O_NONBLOCK)
		flags |= MSG_DONTWAIT;
	msg.msg_flags = flags;
	err = __sock_sendmsg(sock, &msg);
out:
	fdput(f);
	return err;
}

int __sys_recvfrom(int fd, void __user *ubuf, size_t size, unsigned int flags, struct sockaddr __user *addr,
		   int __user *addr_len)
{
	struct sockaddr_storage address;
	struct msghdr msg = {};
	struct socket *sock;
	int err, addr_err;

	err = import_ubuf(ITER_DEST, ubuf, size, &msg.msg_iter);
	if (unlikely(err))
		return err;

	struct fd f = fdget(fd);
	if (fd_empty(f))
		return -EBADF;
	sock = sock_from_file(fd_file(f));
	if (unlikely(!sock)) {
		err = -ENOTSOCK;
		goto out;
	}
	/* The family fills a name only when the caller wants one. */
	msg.msg_name = addr ? (struct sockaddr *)&address : nullptr;
	if (sock->file->f_flags & O_NONBLOCK)
		flags |= MSG_DONTWAIT;
	err = sock_recvmsg(sock, &msg, flags);
	if (err >= 0 && addr) {
		addr_err = move_addr_to_user(&address, msg.msg_namelen, addr, addr_len);
		if (addr_err < 0)
			err = addr_err;
	}
out:
	fdput(f);
	return err;
}

/* ---- receive time stamps and the other receive control messages ---- */

void __sock_tx_timestamp(u32 tsflags, __u8 *tx_flags)
{
	u8 flags = *tx_flags;

	if (tsflags & SOF_TIMESTAMPING_TX_HARDWARE) {
		flags |= SKBTX_HW_TSTAMP;
		if (tsflags & SOF_TIMESTAMPING_BIND_PHC)
			flags |= SKBTX_HW_TSTAMP_USE_CYCLES;
	}
	if (tsflags & SOF_TIMESTAMPING_TX_SOFTWARE)
		flags |= SKBTX_SW_TSTAMP;
	if (tsflags & SOF_TIMESTAMPING_TX_SCHED)
		flags |= SKBTX_SCHED_TSTAMP;
	*tx_flags = flags;
}

} // extern "C"

/* An error-queue packet: outgoing, marked by the error queue's destructor. */
static bool skb_is_err_queue(const struct sk_buff *skb)
{
	return skb->pkt_type == PACKET_OUTGOING && skb->destructor == sock_rmem_free;
}

/* An error-queue packet with a genuine software time reports that time
 * and no hardware one. */
static bool skb_is_swtx_tstamp(const struct sk_buff *skb, bool made_up)
{
	if (!sock_flag(skb->sk, SOCK_TSTAMP_NEW) && made_up)
		return false;
	return skb->tstamp && !made_up && skb_is_err_queue(skb);
}

/* The receiving device of a packet, found by its polling context. Caller
 * holds the RCU read lock. */
static struct net_device *skb_rx_device(const struct sk_buff *skb) { return dev_get_by_napi_id(skb->napi_id); }

static void put_ts_pktinfo(struct msghdr *msg, struct sk_buff *skb, int if_index)
{
	struct {
		u32 if_index;
		u32 pkt_length;
		u32 reserved[2];
	} ts_pktinfo = {};

	if (!skb_mac_header_was_set(skb))
		return;
	if (!if_index) {
		struct net_device *dev;

		rcu_read_lock();
		dev = skb_rx_device(skb);
		if (dev)
			if_index = dev->ifindex;
		rcu_read_unlock();
	}
	ts_pktinfo.if_index = if_index;
	ts_pktinfo.pkt_length = skb->len - skb_mac_offset(skb);
	put_cmsg(msg, SOL_SOCKET, SCM_TIMESTAMPING_PKTINFO, sizeof(ts_pktinfo), &ts_pktinfo);
}

/* The time a socket asked for with SO_TIMESTAMP or SO_TIMESTAMPNS. */
static void put_sw_timestamp(struct msghdr *msg, struct sock *sk, ktime_t stamp)
{
	bool new_layout = sock_flag(sk, SOCK_TSTAMP_NEW);
	struct timespec64 ts = ktime_to_timespec64(stamp);

	if (!sock_flag(sk, SOCK_RCVTSTAMPNS)) {
		struct __kernel_sock_timeval tv;

		tv.tv_sec = ts.tv_sec;
		tv.tv_usec = ts.tv_nsec / 1000;
		put_cmsg(msg, SOL_SOCKET, new_layout ? SO_TIMESTAMP_NEW : SO_TIMESTAMP_OLD, sizeof(tv), &tv);
	} else {
		struct __kernel_timespec kts = { ts.tv_sec, ts.tv_nsec };

		put_cmsg(msg, SOL_SOCKET, new_layout ? SO_TIMESTAMPNS_NEW : SO_TIMESTAMPNS_OLD, sizeof(kts), &kts);
	}
}

/* The hardware time to report: the device converts its own stamp when
 * the packet asks for that; *if_index names that device. */
static ktime_t skb_hw_timestamp(const struct sk_buff *skb, struct skb_shared_hwtstamps *hw, u32 tsflags,
				int *if_index)
{
	struct net_device *dev;
	ktime_t stamp = hw->hwtstamp;

	*if_index = 0;
	if (!(skb_shinfo(skb)->tx_flags & SKBTX_HW_TSTAMP_NETDEV))
		return stamp;

	rcu_read_lock();
	dev = skb_rx_device(skb);
	if (dev) {
		*if_index = dev->ifindex;
		if (dev->netdev_ops->ndo_get_tstamp)
			stamp = dev->netdev_ops->ndo_get_tstamp(dev, hw, tsflags & SOF_TIMESTAMPING_BIND_PHC);
	}
	rcu_read_unlock();
	return stamp;
}

/* A slot of the timestamping record is filled when its kind is asked for
 * and either its receive kind is, the packet comes from the error queue,
 * or receive filtering is off. */
static bool ts_slot_wanted(u32 tsflags, u32 kind, u32 rx_kind, const struct sk_buff *skb)
{
	return (tsflags & kind) &&
	       ((tsflags & rx_kind) || skb_is_err_queue(skb) || !(tsflags & SOF_TIMESTAMPING_OPT_RX_FILTER));
}

extern "C" {

void __sock_recv_timestamp(struct msghdr *msg, struct sock *sk, struct sk_buff *skb)
{
	struct skb_shared_hwtstamps *hw = skb_shinfo(skb)->hwtstamps.hwtstamp ? &skb_shinfo(skb)->hwtstamps : nullptr;
	bool want_sw = sock_flag(sk, SOCK_RCVTSTAMP), made_up = false, filled = false;
	u32 tsflags = READ_ONCE(sk->sk_tsflags);
	struct scm_timestamping_internal tss;

	/* Stamping was turned on after the packet arrived: it gets the time
	 * of now, marked as made up. */
	if (want_sw && !skb->tstamp) {
		skb->tstamp = ktime_get_real();
		made_up = true;
	}
	if (want_sw)
		put_sw_timestamp(msg, sk, skb->tstamp);

	memset(&tss, 0, sizeof(tss));
	if (ts_slot_wanted(tsflags, SOF_TIMESTAMPING_SOFTWARE, SOF_TIMESTAMPING_RX_SOFTWARE, skb) && skb->tstamp) {
		tss.ts[0] = ktime_to_timespec64(skb->tstamp);
		filled = true;
	}

	if (hw && ts_slot_wanted(tsflags, SOF_TIMESTAMPING_RAW_HARDWARE, SOF_TIMESTAMPING_RX_HARDWARE, skb) &&
	    !skb_is_swtx_tstamp(skb, made_up)) {
		int if_index;
		/* Until precision-time clocks: no clock converts a stamp, so a
		 * socket bound to one keeps the device's stamp. */
		ktime_t stamp = skb_hw_timestamp(skb, hw, tsflags, &if_index);

		if (stamp) {
			tss.ts[2] = ktime_to_timespec64(stamp);
			filled = true;
			if ((tsflags & SOF_TIMESTAMPING_OPT_PKTINFO) && !skb_is_err_queue(skb))
				put_ts_pktinfo(msg, skb, if_index);
		}
	}

	if (!filled)
		return;
	if (sock_flag(sk, SOCK_TSTAMP_NEW))
		put_cmsg_scm_timestamping64(msg, &tss);
	else
		put_cmsg_scm_timestamping(msg, &tss);
	if (skb_is_err_queue(skb) && skb->len && SKB_EXT_ERR(skb)->opt_stats)
		put_cmsg(msg, SOL_SOCKET, SCM_TIMESTAMPING_OPT_STATS, (int)skb->len, skb->data);
}

void __sock_recv_cmsgs(struct msghdr *msg, struct sock *sk, struct sk_buff *skb)
{
	u32 tsflags = READ_ONCE(sk->sk_tsflags);

	if (sock_flag(sk, SOCK_RCVTSTAMP) || (tsflags & SOF_TIMESTAMPING_RX_SOFTWARE) ||
	    (skb->tstamp && (tsflags & SOF_TIMESTAMPING_SOFTWARE)) ||
	    (skb_shinfo(skb)->hwtstamps.hwtstamp && (tsflags & SOF_TIMESTAMPING_RAW_HARDWARE)))
		__sock_recv_timestamp(msg, sk, skb);
	else
		WRITE_ONCE(sk->sk_stamp, skb->tstamp);

	if (sock_flag(sk, SOCK_RXQ_OVFL) && skb && SOCK_SKB_CB(skb)->dropcount) {
		u32 dropcount = SOCK_SKB_CB(skb)->dropcount;

		put_cmsg(msg, SOL_SOCKET, SO_RXQ_OVFL, sizeof(dropcount), &dropcount);
	}
	if (sock_flag(sk, SOCK_RCVMARK) && skb) {
		__u32 mark = skb->mark;

		put_cmsg(msg, SOL_SOCKET, SO_MARK, sizeof(__u32), &mark);
	}
}

} // extern "C"

/* ---- the 64-bit entries ---- */

SYSCALL_DEFINE6(sendto, int, fd, void __user *, buff, size_t, len, unsigned int, flags, struct sockaddr __user *,
		addr, int, addr_len)
{
	return __sys_sendto(fd, buff, len, flags, addr, addr_len);
}

SYSCALL_DEFINE6(recvfrom, int, fd, void __user *, ubuf, size_t, size, unsigned int, flags, struct sockaddr __user *,
		addr, int __user *, addr_len)
{
	return __sys_recvfrom(fd, ubuf, size, flags, addr, addr_len);
}

SYSCALL_DEFINE3(sendmsg, int, fd, struct user_msghdr __user *, msg, unsigned int, flags)
{
	return __sys_sendmsg(fd, msg, flags, true);
}

SYSCALL_DEFINE3(recvmsg, int, fd, struct user_msghdr __user *, msg, unsigned int, flags)
{
	return __sys_recvmsg(fd, msg, flags, true);
}

SYSCALL_DEFINE4(sendmmsg, int, fd, struct mmsghdr __user *, mmsg, unsigned int, vlen, unsigned int, flags)
{
	return __sys_sendmmsg(fd, mmsg, vlen, flags, true);
}

SYSCALL_DEFINE5(recvmmsg, int, fd, struct mmsghdr __user *, mmsg, unsigned int, vlen, unsigned int, flags,
		struct __kernel_timespec __user *, timeout)
{
	if (flags & MSG_CMSG_COMPAT)
		return -EINVAL;
	return __sys_recvmmsg(fd, mmsg, vlen, flags, timeout, nullptr);
}

/* ---- the 32-bit entries: headers, vectors and control messages in the
 * 32-bit layouts (MSG_CMSG_COMPAT) ---- */

static int ia32_int(unsigned long v) { return (int)(u32)v; }
template <typename T> static T *ia32_uptr(unsigned long v) { return (T *)compat_ptr((u32)v); }

long __ia32_compat_sys_sendmsg(const struct pt_regs *regs)
{
	return __sys_sendmsg(ia32_int(regs->bx), ia32_uptr<struct user_msghdr>(regs->cx),
			     (u32)regs->dx | MSG_CMSG_COMPAT, false);
}

long __ia32_compat_sys_recvmsg(const struct pt_regs *regs)
{
	return __sys_recvmsg(ia32_int(regs->bx), ia32_uptr<struct user_msghdr>(regs->cx),
			     (u32)regs->dx | MSG_CMSG_COMPAT, false);
}

long __ia32_compat_sys_recvfrom(const struct pt_regs *regs)
{
	return __sys_recvfrom(ia32_int(regs->bx), ia32_uptr<void>(regs->cx), (u32)regs->dx,
			      (u32)regs->si | MSG_CMSG_COMPAT, ia32_uptr<struct sockaddr>(regs->di),
			      ia32_uptr<int>(regs->bp));
}

long __ia32_compat_sys_sendmmsg(const struct pt_regs *regs)
{
	return __sys_sendmmsg(ia32_int(regs->bx), ia32_uptr<struct mmsghdr>(regs->cx), (u32)regs->dx,
			      (u32)regs->si | MSG_CMSG_COMPAT, false);
}

long __ia32_compat_sys_recvmmsg_time32(const struct pt_regs *regs)
{
	return __sys_recvmmsg(ia32_int(regs->bx), ia32_uptr<struct mmsghdr>(regs->cx), (u32)regs->dx,
			      (u32)regs->si | MSG_CMSG_COMPAT, nullptr, ia32_uptr<struct old_timespec32>(regs->di));
}

long __ia32_compat_sys_recvmmsg_time64(const struct pt_regs *regs)
{
	return __sys_recvmmsg(ia32_int(regs->bx), ia32_uptr<struct mmsghdr>(regs->cx), (u32)regs->dx,
			      (u32)regs->si | MSG_CMSG_COMPAT, ia32_uptr<struct __kernel_timespec>(regs->di), nullptr);
}
