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

/* Where the user's name length and result flags lie, in the layout of
 * the call. */
#define COMPAT_NAMELEN(msg) ((MSG_CMSG_COMPAT & flags) ? (int __user *)&msg##_compat->msg_namelen : &msg->msg_namelen)
#define COMPAT_FLAGS(msg) ((MSG_CMSG_COMPAT & flags) ? &msg##_compat->msg_flags : &msg->msg_flags)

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

ssize_t sock_read_iter(struct kiocb *iocb, struct iov_iter *to)
{
	struct file *file = iocb->ki_filp;
	struct socket *sock = (struct socket *)file->private_data;
	struct msghdr msg = {};
	ssize_t res;

	msg.msg_iter = *to;
	msg.msg_iocb = iocb;
	if (file->f_flags & O_NONBLOCK || (iocb->ki_flags & KI_F_NOWAIT))
		msg.msg_flags = MSG_DONTWAIT;

	if (iocb->ki_pos != 0)
		return -ESPIPE;
	if (!iov_iter_count(to)) /* Match SYS5 behaviour */
		return 0;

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

	msg.msg_iter = *from;
	msg.msg_iocb = iocb;
	if (iocb->ki_pos != 0)
		return -ESPIPE;

	if (file->f_flags & O_NONBLOCK || (iocb->ki_flags & KI_F_NOWAIT))
		msg.msg_flags = MSG_DONTWAIT;
	if (sock->type == SOCK_SEQPACKET)
		msg.msg_flags |= MSG_EOR;

	res = __sock_sendmsg(sock, &msg);
	*from = msg.msg_iter;
	return res;
}

/* ---- header import ---- */

int __copy_msghdr(struct msghdr *kmsg, struct user_msghdr *msg, struct sockaddr __user **save_addr)
{
	ssize_t err;

	kmsg->msg_control_is_user = true;
	kmsg->msg_get_inq = 0;
	kmsg->msg_control_user = msg->msg_control;
	kmsg->msg_controllen = msg->msg_controllen;
	kmsg->msg_flags = msg->msg_flags;

	kmsg->msg_namelen = msg->msg_namelen;
	if (!msg->msg_name)
		kmsg->msg_namelen = 0;

	if (kmsg->msg_namelen < 0)
		return -EINVAL;
	if (kmsg->msg_namelen > (int)sizeof(struct sockaddr_storage))
		kmsg->msg_namelen = sizeof(struct sockaddr_storage);

	if (save_addr)
		*save_addr = (struct sockaddr __user *)msg->msg_name;

	if (msg->msg_name && kmsg->msg_namelen) {
		if (!save_addr) {
			err = move_addr_to_kernel(msg->msg_name, kmsg->msg_namelen, (struct sockaddr_storage *)kmsg->msg_name);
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

static int ____sys_sendmsg(struct socket *sock, struct msghdr *msg_sys, unsigned int flags,
			   struct used_address *used_address, unsigned int allowed_msghdr_flags)
{
	unsigned char ctl[sizeof(struct cmsghdr) + 20] __aligned(sizeof(size_t)) = {};
	unsigned char *ctl_buf = ctl;
	int ctl_len;
	ssize_t err;

	err = -ENOBUFS;

	if (msg_sys->msg_controllen > INT_MAX)
		goto out;
	flags |= (msg_sys->msg_flags & allowed_msghdr_flags);
	ctl_len = msg_sys->msg_controllen;
	if ((MSG_CMSG_COMPAT & flags) && ctl_len) {
		err = cmsghdr_from_user_compat_to_kern(msg_sys, sock->sk, ctl, sizeof(ctl));
		if (err)
			goto out;
		ctl_buf = (unsigned char *)msg_sys->msg_control;
		ctl_len = msg_sys->msg_controllen;
	} else if (ctl_len) {
		static_assert(sizeof(struct cmsghdr) == CMSG_ALIGN(sizeof(struct cmsghdr)));
		if (ctl_len > (int)sizeof(ctl)) {
			ctl_buf = (unsigned char *)sock_kmalloc(sock->sk, ctl_len, GFP_KERNEL);
			if (ctl_buf == nullptr)
				goto out;
		}
		err = -EFAULT;
		if (copy_from_user(ctl_buf, msg_sys->msg_control_user, ctl_len))
			goto out_freectl;
		msg_sys->msg_control = ctl_buf;
		msg_sys->msg_control_is_user = false;
	}
	flags &= ~MSG_INTERNAL_SENDMSG_FLAGS;
	msg_sys->msg_flags = flags;

	if (sock->file->f_flags & O_NONBLOCK)
		msg_sys->msg_flags |= MSG_DONTWAIT;
	/* A batch to one destination runs the security hook once. */
	if (used_address && msg_sys->msg_name && used_address->name_len == (unsigned int)msg_sys->msg_namelen &&
	    !memcmp(&used_address->name, msg_sys->msg_name, used_address->name_len)) {
		err = sock_sendmsg_nosec(sock, msg_sys);
		goto out_freectl;
	}
	err = __sock_sendmsg(sock, msg_sys);
	if (used_address && err >= 0) {
		used_address->name_len = msg_sys->msg_namelen;
		if (msg_sys->msg_name)
			memcpy(&used_address->name, msg_sys->msg_name, used_address->name_len);
	}

out_freectl:
	if (ctl_buf != ctl)
		sock_kfree_s(sock->sk, ctl_buf, ctl_len);
out:
	return err;
}

static int sendmsg_copy_msghdr(struct msghdr *msg, struct user_msghdr __user *umsg, unsigned int flags,
			       struct iovec **iov)
{
	if (flags & MSG_CMSG_COMPAT)
		return get_compat_msghdr(msg, (struct compat_msghdr __user *)umsg, nullptr, iov);
	return copy_msghdr_from_user(msg, umsg, nullptr, iov);
}

static int ___sys_sendmsg(struct socket *sock, struct user_msghdr __user *msg, struct msghdr *msg_sys,
			  unsigned int flags, struct used_address *used_address, unsigned int allowed_msghdr_flags)
{
	struct sockaddr_storage address;
	struct iovec iovstack[UIO_FASTIOV], *iov = iovstack;
	ssize_t err;

	msg_sys->msg_name = &address;

	err = sendmsg_copy_msghdr(msg_sys, msg, flags, &iov);
	if (err < 0)
		return err;

	err = ____sys_sendmsg(sock, msg_sys, flags, used_address, allowed_msghdr_flags);
	if (iov != iovstack)
		kfree(iov);
	return err;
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
	if (unlikely(!sock))
		err = -ENOTSOCK;
	else
		err = ___sys_sendmsg(sock, msg, &msg_sys, flags, nullptr, 0);
	fdput(f);
	return err;
}

int __sys_sendmmsg(int fd, struct mmsghdr __user *mmsg, unsigned int vlen, unsigned int flags,
		   bool forbid_cmsg_compat)
{
	int err, datagrams;
	struct socket *sock;
	struct mmsghdr __user *entry;
	struct compat_mmsghdr __user *compat_entry;
	struct msghdr msg_sys;
	struct used_address used_address;
	unsigned int oflags = flags;

	if (forbid_cmsg_compat && (flags & MSG_CMSG_COMPAT))
		return -EINVAL;

	if (vlen > UIO_MAXIOV_MSG)
		vlen = UIO_MAXIOV_MSG;

	datagrams = 0;

	struct fd f = fdget(fd);
	if (fd_empty(f))
		return -EBADF;
	sock = sock_from_file(fd_file(f));
	if (unlikely(!sock)) {
		fdput(f);
		return -ENOTSOCK;
	}

	used_address.name_len = UINT_MAX;
	entry = mmsg;
	compat_entry = (struct compat_mmsghdr __user *)mmsg;
	err = 0;
	flags |= MSG_BATCH;

	while (datagrams < (int)vlen) {
		if (datagrams == (int)vlen - 1)
			flags = oflags;

		if (MSG_CMSG_COMPAT & flags) {
			err = ___sys_sendmsg(sock, (struct user_msghdr __user *)compat_entry, &msg_sys, flags,
					     &used_address, MSG_EOR);
			if (err < 0)
				break;
			err = put_user((u32)err, &compat_entry->msg_len);
			++compat_entry;
		} else {
			err = ___sys_sendmsg(sock, (struct user_msghdr __user *)entry, &msg_sys, flags, &used_address,
					     MSG_EOR);
			if (err < 0)
				break;
			err = put_user((unsigned int)err, &entry->msg_len);
			++entry;
		}

		if (err)
			break;
		++datagrams;
		if (msg_data_left(&msg_sys))
			break;
		cond_resched();
	}

	fdput(f);

	/* Elements sent count more than a later element's error. */
	if (datagrams != 0)
		return datagrams;
	return err;
}

} // extern "C"

/* ---- receive ---- */

static int recvmsg_copy_msghdr(struct msghdr *msg, struct user_msghdr __user *umsg, unsigned int flags,
			       struct sockaddr __user **uaddr, struct iovec **iov)
{
	ssize_t err;

	if (MSG_CMSG_COMPAT & flags) {
		struct compat_msghdr __user *msg_compat = (struct compat_msghdr __user *)umsg;

		err = get_compat_msghdr(msg, msg_compat, uaddr, iov);
	} else {
		err = copy_msghdr_from_user(msg, umsg, uaddr, iov);
	}
	if (err < 0)
		return err;
	return 0;
}

static int ____sys_recvmsg(struct socket *sock, struct msghdr *msg_sys, struct user_msghdr __user *msg,
			   struct sockaddr __user *uaddr, unsigned int flags, int nosec)
{
	struct compat_msghdr __user *msg_compat = (struct compat_msghdr __user *)msg;
	int __user *uaddr_len = COMPAT_NAMELEN(msg);
	struct sockaddr_storage addr;
	unsigned long cmsg_ptr;
	int len;
	ssize_t err;

	msg_sys->msg_name = &addr;
	cmsg_ptr = (unsigned long)msg_sys->msg_control;
	msg_sys->msg_flags = flags & (MSG_CMSG_CLOEXEC | MSG_CMSG_COMPAT);

	/* We assume all kernel code knows the size of sockaddr_storage. */
	msg_sys->msg_namelen = 0;

	if (sock->file->f_flags & O_NONBLOCK)
		flags |= MSG_DONTWAIT;

	if (unlikely(nosec))
		err = sock_recvmsg_nosec(sock, msg_sys, flags);
	else
		err = sock_recvmsg(sock, msg_sys, flags);

	if (err < 0)
		goto out;
	len = err;

	if (uaddr != nullptr) {
		err = move_addr_to_user(&addr, msg_sys->msg_namelen, uaddr, uaddr_len);
		if (err < 0)
			goto out;
	}
	err = put_user((msg_sys->msg_flags & ~MSG_CMSG_COMPAT), COMPAT_FLAGS(msg));
	if (err)
		goto out;
	if (MSG_CMSG_COMPAT & flags)
		err = put_user((unsigned long)msg_sys->msg_control - cmsg_ptr, &msg_compat->msg_controllen);
	else
		err = put_user((unsigned long)msg_sys->msg_control - cmsg_ptr, &msg->msg_controllen);
	if (err)
		goto out;
	err = len;
out:
	return err;
}

static int ___sys_recvmsg(struct socket *sock, struct user_msghdr __user *msg, struct msghdr *msg_sys,
			  unsigned int flags, int nosec)
{
	struct iovec iovstack[UIO_FASTIOV], *iov = iovstack;
	struct sockaddr __user *uaddr;
	ssize_t err;

	err = recvmsg_copy_msghdr(msg_sys, msg, flags, &uaddr, &iov);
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
	if (unlikely(!sock))
		err = -ENOTSOCK;
	else
		err = ___sys_recvmsg(sock, msg, &msg_sys, flags, 0);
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

int do_recvmmsg(int fd, struct mmsghdr __user *mmsg, unsigned int vlen, unsigned int flags,
		struct timespec64 *timeout)
{
	int err = 0, datagrams;
	struct socket *sock;
	struct mmsghdr __user *entry;
	struct compat_mmsghdr __user *compat_entry;
	struct msghdr msg_sys;
	struct timespec64 end_time;
	struct timespec64 timeout64;

	if (timeout && recvmmsg_end_time(&end_time, timeout))
		return -EINVAL;

	datagrams = 0;

	struct fd f = fdget(fd);
	if (fd_empty(f))
		return -EBADF;
	sock = sock_from_file(fd_file(f));
	if (unlikely(!sock)) {
		err = -ENOTSOCK;
		goto out;
	}

	if (likely(!(flags & MSG_ERRQUEUE))) {
		err = sock_error(sock->sk);
		if (err) {
			datagrams = err;
			goto out_put;
		}
	}

	entry = mmsg;
	compat_entry = (struct compat_mmsghdr __user *)mmsg;

	while (datagrams < (int)vlen) {
		/* No security hook for the messages after the first. */
		if (MSG_CMSG_COMPAT & flags) {
			err = ___sys_recvmsg(sock, (struct user_msghdr __user *)compat_entry, &msg_sys,
					     flags & ~MSG_WAITFORONE, datagrams);
			if (err < 0)
				break;
			err = put_user((u32)err, &compat_entry->msg_len);
			++compat_entry;
		} else {
			err = ___sys_recvmsg(sock, (struct user_msghdr __user *)entry, &msg_sys, flags & ~MSG_WAITFORONE,
					     datagrams);
			if (err < 0)
				break;
			err = put_user((unsigned int)err, &entry->msg_len);
			++entry;
		}

		if (err)
			break;
		++datagrams;

		/* MSG_WAITFORONE turns on MSG_DONTWAIT after one packet. */
		if (flags & MSG_WAITFORONE)
			flags |= MSG_DONTWAIT;

		if (timeout) {
			ktime_get_ts64(&timeout64);
			*timeout = timespec64_sub(end_time, timeout64);
			if (timeout->tv_sec < 0) {
				timeout->tv_sec = timeout->tv_nsec = 0;
				break;
			}
			/* Timeout, return less than vlen datagrams. */
			if (timeout->tv_nsec == 0 && timeout->tv_sec == 0)
				break;
		}

		/* Out of band data, return right away. */
		if (msg_sys.msg_flags & MSG_OOB)
			break;
		cond_resched();
	}

	if (err == 0)
		goto out_put;

	if (datagrams == 0) {
		datagrams = err;
		goto out_put;
	}

	/* A later error is kept for the next call (or SO_ERROR). */
	if (err != -EAGAIN)
		WRITE_ONCE(sock->sk->sk_err, -err);
out_put:
	fdput(f);
	return datagrams;
out:
	fdput(f);
	return err;
}

int __sys_recvmmsg(int fd, struct mmsghdr __user *mmsg, unsigned int vlen, unsigned int flags,
		   struct __kernel_timespec __user *timeout, struct old_timespec32 __user *timeout32)
{
	int datagrams;
	struct timespec64 timeout_sys;

	if (timeout && get_timespec64(&timeout_sys, timeout))
		return -EFAULT;
	if (timeout32 && get_old_timespec32(&timeout_sys, timeout32))
		return -EFAULT;

	if (!timeout && !timeout32)
		return do_recvmmsg(fd, mmsg, vlen, flags, nullptr);

	datagrams = do_recvmmsg(fd, mmsg, vlen, flags, &timeout_sys);
	if (datagrams <= 0)
		return datagrams;

	if (timeout && put_timespec64(&timeout_sys, timeout))
		datagrams = -EFAULT;
	if (timeout32 && put_old_timespec32(&timeout_sys, timeout32))
		datagrams = -EFAULT;
	return datagrams;
}

/* ---- sendto, recvfrom ---- */

int __sys_sendto(int fd, void __user *buff, size_t len, unsigned int flags, struct sockaddr __user *addr,
		 int addr_len)
{
	struct socket *sock;
	struct sockaddr_storage address;
	int err;
	struct msghdr msg = {};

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

	msg.msg_name = nullptr;
	msg.msg_control = nullptr;
	msg.msg_controllen = 0;
	msg.msg_namelen = 0;
	msg.msg_ubuf = nullptr;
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
	int err, err2;

	msg.msg_name = addr ? (struct sockaddr *)&address : nullptr;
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

	msg.msg_control = nullptr;
	msg.msg_controllen = 0;
	/* Save some cycles and don't copy the address if not needed. */
	msg.msg_namelen = 0;
	msg.msg_iocb = nullptr;
	msg.msg_flags = 0;
	if (sock->file->f_flags & O_NONBLOCK)
		flags |= MSG_DONTWAIT;
	err = sock_recvmsg(sock, &msg, flags);

	if (err >= 0 && addr != nullptr) {
		err2 = move_addr_to_user(&address, msg.msg_namelen, addr, addr_len);
		if (err2 < 0)
			err = err2;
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

static bool skb_is_swtx_tstamp(const struct sk_buff *skb, int false_tstamp)
{
	if (!sock_flag(skb->sk, SOCK_TSTAMP_NEW) && false_tstamp)
		return false;
	return skb->tstamp && !false_tstamp && skb_is_err_queue(skb);
}

static void put_ts_pktinfo(struct msghdr *msg, struct sk_buff *skb, int if_index)
{
	struct {
		u32 if_index;
		u32 pkt_length;
		u32 reserved[2];
	} ts_pktinfo = {};
	struct net_device *orig_dev;

	if (!skb_mac_header_was_set(skb))
		return;

	if (!if_index) {
		rcu_read_lock();
		orig_dev = dev_get_by_napi_id(skb->napi_id);
		if (orig_dev)
			if_index = orig_dev->ifindex;
		rcu_read_unlock();
	}
	ts_pktinfo.if_index = if_index;
	ts_pktinfo.pkt_length = skb->len - skb_mac_offset(skb);
	put_cmsg(msg, SOL_SOCKET, SCM_TIMESTAMPING_PKTINFO, sizeof(ts_pktinfo), &ts_pktinfo);
}

extern "C" {

void __sock_recv_timestamp(struct msghdr *msg, struct sock *sk, struct sk_buff *skb)
{
	int need_software_tstamp = sock_flag(sk, SOCK_RCVTSTAMP);
	int new_tstamp = sock_flag(sk, SOCK_TSTAMP_NEW);
	struct scm_timestamping_internal tss;
	int empty = 1, false_tstamp = 0;
	struct skb_shared_hwtstamps *shhwtstamps = skb_shinfo(skb)->hwtstamps.hwtstamp ? &skb_shinfo(skb)->hwtstamps : nullptr;
	int if_index;
	ktime_t hwtstamp;
	u32 tsflags;

	/* Race occurred between timestamp enabling and packet receiving. Fill
	 * in the current time for now. */
	if (need_software_tstamp && skb->tstamp == 0) {
		skb->tstamp = ktime_get_real();
		false_tstamp = 1;
	}

	if (need_software_tstamp) {
		if (!sock_flag(sk, SOCK_RCVTSTAMPNS)) {
			struct __kernel_sock_timeval tv;
			struct timespec64 ts = ktime_to_timespec64(skb->tstamp);

			tv.tv_sec = ts.tv_sec;
			tv.tv_usec = ts.tv_nsec / 1000;
			put_cmsg(msg, SOL_SOCKET, new_tstamp ? SO_TIMESTAMP_NEW : SO_TIMESTAMP_OLD, sizeof(tv), &tv);
		} else {
			struct timespec64 ts = ktime_to_timespec64(skb->tstamp);
			struct __kernel_timespec kts = {ts.tv_sec, ts.tv_nsec};

			put_cmsg(msg, SOL_SOCKET, new_tstamp ? SO_TIMESTAMPNS_NEW : SO_TIMESTAMPNS_OLD, sizeof(kts), &kts);
		}
	}

	memset(&tss, 0, sizeof(tss));
	tsflags = READ_ONCE(sk->sk_tsflags);
	if ((tsflags & SOF_TIMESTAMPING_SOFTWARE &&
	     (tsflags & SOF_TIMESTAMPING_RX_SOFTWARE || skb_is_err_queue(skb) ||
	      !(tsflags & SOF_TIMESTAMPING_OPT_RX_FILTER))) &&
	    skb->tstamp) {
		tss.ts[0] = ktime_to_timespec64(skb->tstamp);
		empty = 0;
	}

	if (shhwtstamps &&
	    (tsflags & SOF_TIMESTAMPING_RAW_HARDWARE &&
	     (tsflags & SOF_TIMESTAMPING_RX_HARDWARE || skb_is_err_queue(skb) ||
	      !(tsflags & SOF_TIMESTAMPING_OPT_RX_FILTER))) &&
	    !skb_is_swtx_tstamp(skb, false_tstamp)) {
		if_index = 0;
		if (skb_shinfo(skb)->tx_flags & SKBTX_HW_TSTAMP_NETDEV) {
			struct net_device *orig_dev;

			rcu_read_lock();
			orig_dev = dev_get_by_napi_id(skb->napi_id);
			if (orig_dev) {
				if_index = orig_dev->ifindex;
				hwtstamp = orig_dev->netdev_ops->ndo_get_tstamp
						   ? orig_dev->netdev_ops->ndo_get_tstamp(orig_dev, shhwtstamps,
											  tsflags & SOF_TIMESTAMPING_BIND_PHC)
						   : shhwtstamps->hwtstamp;
			} else {
				hwtstamp = shhwtstamps->hwtstamp;
			}
			rcu_read_unlock();
		} else {
			hwtstamp = shhwtstamps->hwtstamp;
		}

		/* Until precision-time clocks: no clock converts a stamp, so a
		 * socket bound to one keeps the device's stamp. */
		if (hwtstamp) {
			tss.ts[2] = ktime_to_timespec64(hwtstamp);
			empty = 0;

			if ((tsflags & SOF_TIMESTAMPING_OPT_PKTINFO) && !skb_is_err_queue(skb))
				put_ts_pktinfo(msg, skb, if_index);
		}
	}
	if (!empty) {
		if (sock_flag(sk, SOCK_TSTAMP_NEW))
			put_cmsg_scm_timestamping64(msg, &tss);
		else
			put_cmsg_scm_timestamping(msg, &tss);
		/* Until the error queue carries statistics: no record has any. */
	}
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
