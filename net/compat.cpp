/* 32-bit tasks and the message calls: their message header and control
 * message layouts, the conversions both ways, and their entries and
 * socketcall multiplexer. */
#include <korvu/audit.h>
#include <korvu/compat.h>
#include <korvu/errno.h>
#include <korvu/fcntl.h>
#include <korvu/file.h>
#include <korvu/net.h>
#include <korvu/nospec.h>
#include <korvu/scm.h>
#include <korvu/sock.h>
#include <korvu/socket.h>
#include <korvu/time.h>
#include <korvu/uaccess.h>
#include <korvu/uio.h>

/* The most argument words a socket call takes. */
#define AUDITSC_ARGS 6

/* The largest vector a message may carry. */
#define UIO_MAXIOV_COMPAT 1024

// Lets 32-bit tasks use the same socket code as native ones by translating message structures at
// the user boundary. Going in, a header is copied and widened field by field, its vector is
// imported as 32-bit entries, and its control messages are rebuilt in kernel layout in a separate
// buffer. Coming out, control messages and passed descriptors are written straight into the user's
// buffer, and the msghdr's control pointer and remaining length move forward past each one. The
// entries cast their pointers to the native types and set MSG_CMSG_COMPAT, which tells the shared
// code which layout the memory really has. The socketcall multiplexer fetches a call's 32-bit
// argument words and passes them to those entries or to the native calls.
struct compat_timeval_rec {
	s32 tv_sec;
	s32 tv_usec;
};
struct compat_timespec_rec {
	s32 tv_sec;
	s32 tv_nsec;
};

extern "C" {

// Fills kmsg from a 32-bit header that is already in kernel memory. A non-null save_addr marks the
// receive direction: the user's address pointer is handed back through it and no address is read.
// With a null save_addr, kmsg->msg_name must already point at storage for a sockaddr_storage,
// since the address is copied there.
int __get_compat_msghdr(struct msghdr *kmsg, struct compat_msghdr *msg, struct sockaddr __user **save_addr)
{
	ssize_t err;

	kmsg->msg_flags = msg->msg_flags;
	kmsg->msg_namelen = msg->msg_namelen;

	// The length is zeroed before the sign check, so a negative length with a null name is
	// accepted, while one with a real name gives -EINVAL.
	if (!msg->msg_name)
		kmsg->msg_namelen = 0;
	if (kmsg->msg_namelen < 0)
		return -EINVAL;
	// An oversized length is cut rather than refused, which keeps the address copy below inside
	// the sockaddr_storage that msg_name points at.
	if (kmsg->msg_namelen > (int)sizeof(struct sockaddr_storage))
		kmsg->msg_namelen = sizeof(struct sockaddr_storage);

	kmsg->msg_control_is_user = true;
	kmsg->msg_get_inq = 0;
	kmsg->msg_control_user = compat_ptr(msg->msg_control);
	kmsg->msg_controllen = msg->msg_controllen;

	if (save_addr)
		*save_addr = (struct sockaddr __user *)compat_ptr(msg->msg_name);

	if (msg->msg_name && kmsg->msg_namelen) {
		if (!save_addr) {
			err = move_addr_to_kernel(compat_ptr(msg->msg_name), kmsg->msg_namelen,
						  (struct sockaddr_storage *)kmsg->msg_name);
			if (err < 0)
				return err;
		}
	} else {
		// With no address, pointer and length are cleared together, so later code can't take the
		// caller's storage for a supplied name.
		kmsg->msg_name = nullptr;
		kmsg->msg_namelen = 0;
	}

	if (msg->msg_iovlen > UIO_MAXIOV_COMPAT)
		return -EMSGSIZE;

	kmsg->msg_iocb = nullptr;
	kmsg->msg_ubuf = nullptr;
	return 0;
}

// Copies the header from user memory once and works on that copy, so the values checked are the
// values used. On entry *iov should point at an array of UIO_FASTIOV entries; for a longer vector
// __import_iovec allocates one and returns it through iov, and the caller has to free it.
int get_compat_msghdr(struct msghdr *kmsg, struct compat_msghdr __user *umsg, struct sockaddr __user **save_addr,
		      struct iovec **iov)
{
	struct compat_msghdr msg;
	ssize_t err;

	if (copy_from_user(&msg, umsg, sizeof(*umsg)))
		return -EFAULT;

	err = __get_compat_msghdr(kmsg, &msg, save_addr);
	if (err)
		return err;

	/* The vector is of 32-bit entries whatever the task. */
	err = __import_iovec(save_addr ? ITER_DEST : ITER_SOURCE, (const struct iovec __user *)compat_ptr(msg.msg_iov),
			     msg.msg_iovlen, UIO_FASTIOV, iov, &kmsg->msg_iter, true);
	// The import returns the total byte count on success, which is folded to 0 here; the count
	// stays available in kmsg->msg_iter.
	return err < 0 ? err : 0;
}

/* The next 32-bit message, or none when not one byte of it lies inside
 * the control data. */
static struct compat_cmsghdr __user *cmsg_compat_nxthdr(struct msghdr *msg, struct compat_cmsghdr __user *cmsg,
						       int cmsg_len)
{
	// The step is the length rounded up to the 32-bit alignment: a message of 13 bytes puts the
	// next header 16 bytes further on.
	char __user *ptr = (char __user *)cmsg + CMSG_COMPAT_ALIGN(cmsg_len);

	// The offset is compared as unsigned, so a pointer that landed before the control data becomes
	// a huge value and also ends the walk.
	if ((unsigned long)(ptr - (char __user *)msg->msg_control_user) >= msg->msg_controllen)
		return nullptr;
	return (struct compat_cmsghdr __user *)ptr;
}

// A usable length covers at least its own header and doesn't run past the end of the control data.
// ucmsg must lie inside that data, otherwise the subtraction would wrap and admit too much.
static bool cmsg_compat_ok(const struct msghdr *msg, u32 len, const struct compat_cmsghdr __user *ucmsg)
{
	return len >= sizeof(struct compat_cmsghdr) &&
	       len <= msg->msg_controllen - ((const char __user *)ucmsg - (const char __user *)msg->msg_control_user);
}

/* The kernel form of a 32-bit message of len bytes: the data moves four
 * bytes up behind the wider header. */
static size_t cmsg_compat_to_kern_space(u32 len)
{
	// For one passed descriptor len is 16: 16 - 12 + 16 = 20, which aligns to 24 bytes on a 64-bit
	// kernel.
	return CMSG_ALIGN(len - sizeof(struct compat_cmsghdr) + sizeof(struct cmsghdr));
}

// Replaces the user's 32-bit control messages by a kernel copy, sizing in one pass and converting
// in a second. The copy goes into stackbuf when it fits, otherwise into memory charged to sk. On
// success kmsg points at the copy and a charged buffer becomes the caller's to free; on failure it
// is freed here and kmsg keeps its user pointer and length.
int cmsghdr_from_user_compat_to_kern(struct msghdr *kmsg, struct sock *sk, unsigned char *stackbuf,
				     int stackbuf_size)
{
	struct compat_cmsghdr __user *ucmsg;
	struct cmsghdr *kcmsg, *kcmsg_base;
	size_t ucmlen;
	size_t kcmlen, tmp;
	int err = -EFAULT;

	static_assert(sizeof(struct compat_cmsghdr) == CMSG_COMPAT_ALIGN(sizeof(struct compat_cmsghdr)));

	kcmlen = 0;
	kcmsg_base = (struct cmsghdr *)stackbuf;
	ucmsg = kmsg->msg_controllen >= sizeof(struct compat_cmsghdr)
			? (struct compat_cmsghdr __user *)kmsg->msg_control_user
			: nullptr;
	/* First pass: how much room the kernel form needs. */
	while (ucmsg != nullptr) {
		u32 len;

		if (get_user(len, &ucmsg->cmsg_len))
			return -EFAULT;
		if (!cmsg_compat_ok(kmsg, len, ucmsg))
			return -EINVAL;

		kcmlen += cmsg_compat_to_kern_space(len);
		ucmsg = cmsg_compat_nxthdr(kmsg, ucmsg, len);
		/* A last message followed by too few bytes for a header. */
		if (ucmsg && (unsigned long)((char __user *)ucmsg - (char __user *)kmsg->msg_control_user) +
					 sizeof(struct compat_cmsghdr) >
				     kmsg->msg_controllen)
			return -EINVAL;
	}
	// Reached with zero when the control data is too short for even one header, since any accepted
	// message adds at least a header's worth.
	if (kcmlen == 0)
		return -EINVAL;

	if (kcmlen > (size_t)stackbuf_size)
		kcmsg_base = (struct cmsghdr *)sock_kmalloc(sk, kcmlen, GFP_KERNEL);
	if (kcmsg_base == nullptr)
		return -ENOMEM;
	kcmsg = kcmsg_base;

	/* Second pass: convert, checking again since user memory may have
	 * changed meanwhile. */
	memset(kcmsg, 0, kcmlen);
	ucmsg = (struct compat_cmsghdr __user *)kmsg->msg_control_user;
	while (ucmsg != nullptr) {
		struct compat_cmsghdr cmsg;

		if (copy_from_user(&cmsg, ucmsg, sizeof(cmsg)))
			goto fault;
		if (!cmsg_compat_ok(kmsg, cmsg.cmsg_len, ucmsg))
			goto einval;
		tmp = cmsg_compat_to_kern_space(cmsg.cmsg_len);
		// A length that grew since the first pass could overrun the buffer, so the space left is
		// compared with this message's converted size before anything is written.
		if ((char *)kcmsg_base + kcmlen - (char *)kcmsg < (ptrdiff_t)tmp)
			goto einval;
		kcmsg->cmsg_level = cmsg.cmsg_level;
		kcmsg->cmsg_type = cmsg.cmsg_type;
		// The stored length is unpadded: a 16-byte user message becomes 20 here, although the next
		// header starts 24 bytes on.
		kcmsg->cmsg_len = cmsg.cmsg_len + sizeof(struct cmsghdr) - sizeof(struct compat_cmsghdr);
		ucmlen = cmsg.cmsg_len - sizeof(struct compat_cmsghdr);
		if (copy_from_user(CMSG_DATA(kcmsg), CMSG_COMPAT_DATA(ucmsg), ucmlen))
			goto fault;

		kcmsg = (struct cmsghdr *)((char *)kcmsg + tmp);
		ucmsg = cmsg_compat_nxthdr(kmsg, ucmsg, cmsg.cmsg_len);
	}

	/* The user changed the messages between the two passes. */
	if ((char *)kcmsg - (char *)kcmsg_base != (ptrdiff_t)kcmlen)
		goto einval;

	// The length must become kcmlen along with the pointer: later walks use it as the bound, and
	// it is also the size a charged buffer has to be freed with.
	kmsg->msg_controllen = kcmlen;
	kmsg->msg_control = kcmsg_base;
	kmsg->msg_control_is_user = false;
	return 0;

einval:
	err = -EINVAL;
fault:
	// Memory from sock_kmalloc must be returned with the same size so that the charge on sk is
	// undone; the caller's stack buffer must not be freed at all.
	if (kcmsg_base != (struct cmsghdr *)stackbuf)
		sock_kfree_s(sk, kcmsg_base, kcmlen);
	return err;
}

// Appends one control message to the user's buffer in 32-bit form. Lack of room isn't an error:
// the message is cut short or dropped, MSG_CTRUNC is set and 0 is returned. -EFAULT means the user
// memory couldn't be written, and the control pointer then stays where it was.
int put_cmsg_compat(struct msghdr *kmsg, int level, int type, int len, void *data)
{
	struct compat_cmsghdr __user *cm = (struct compat_cmsghdr __user *)kmsg->msg_control_user;
	struct compat_cmsghdr cmhdr;
	struct compat_timeval_rec ctv;
	struct compat_timespec_rec cts[3];
	int cmlen;

	if (cm == nullptr || kmsg->msg_controllen < sizeof(*cm)) {
		kmsg->msg_flags |= MSG_CTRUNC;
		return 0;
	}

	/* Times narrow to 32 bits. */
	if (level == SOL_SOCKET && type == SO_TIMESTAMP_OLD) {
		struct __kernel_old_timeval *tv = (struct __kernel_old_timeval *)data;

		ctv.tv_sec = (s32)tv->tv_sec;
		ctv.tv_usec = (s32)tv->tv_usec;
		data = &ctv;
		len = sizeof(ctv);
	}
	if (level == SOL_SOCKET && (type == SO_TIMESTAMPNS_OLD || type == SO_TIMESTAMPING_OLD)) {
		// SO_TIMESTAMPING_OLD carries three times and SO_TIMESTAMPNS_OLD one, so the narrowed
		// payload is 24 or 8 bytes whatever len the caller passed.
		int count = type == SO_TIMESTAMPNS_OLD ? 1 : 3;
		int i;
		struct __kernel_old_timespec_sock *ts = (struct __kernel_old_timespec_sock *)data;

		for (i = 0; i < count; i++) {
			cts[i].tv_sec = (s32)ts[i].tv_sec;
			cts[i].tv_nsec = (s32)ts[i].tv_nsec;
		}
		len = sizeof(cts[0]) * count;
		data = &cts;
	}

	cmlen = CMSG_COMPAT_LEN(len);
	// The entry check guarantees room for the header, so the cut length can't fall below it and
	// the payload size computed further down can't go negative. With 16 bytes left and an 8-byte
	// payload, cmlen drops from 20 to 16 and 4 payload bytes are written.
	if (kmsg->msg_controllen < (size_t)cmlen) {
		kmsg->msg_flags |= MSG_CTRUNC;
		cmlen = (int)kmsg->msg_controllen;
	}
	cmhdr.cmsg_level = level;
	cmhdr.cmsg_type = type;
	cmhdr.cmsg_len = cmlen;

	if (copy_to_user(cm, &cmhdr, sizeof(cmhdr)))
		return -EFAULT;
	if (copy_to_user(CMSG_COMPAT_DATA(cm), data, cmlen - sizeof(struct compat_cmsghdr)))
		return -EFAULT;
	// The pointer advances by the padded size, but cmsg_len keeps the unpadded one: 5 payload
	// bytes give a length of 17 and a step of 20. The step is capped at what remains, so
	// msg_controllen can't wrap below zero.
	cmlen = CMSG_COMPAT_SPACE(len);
	if (kmsg->msg_controllen < (size_t)cmlen)
		cmlen = (int)kmsg->msg_controllen;
	kmsg->msg_control_user = (char __user *)kmsg->msg_control_user + cmlen;
	kmsg->msg_controllen -= cmlen;
	return 0;
}

// How many descriptors fit behind one header; 23 bytes leave 11 after the header, hence 2. The
// early return keeps the unsigned subtraction from wrapping when the buffer is no larger than a
// header.
static int scm_max_fds_compat(struct msghdr *msg)
{
	if (msg->msg_controllen <= sizeof(struct compat_cmsghdr))
		return 0;
	return (int)((msg->msg_controllen - sizeof(struct compat_cmsghdr)) / sizeof(int));
}

// Installs the passed files in the receiving task and writes their numbers as one SCM_RIGHTS
// message. With 5 files and 20 bytes of control space, (20 - 12) / 4 = 2 are delivered and
// MSG_CTRUNC reports the loss.
void scm_detach_fds_compat(struct msghdr *msg, struct scm_cookie *scm)
{
	struct compat_cmsghdr __user *cm = (struct compat_cmsghdr __user *)msg->msg_control_user;
	unsigned int o_flags = (msg->msg_flags & MSG_CMSG_CLOEXEC) ? O_CLOEXEC : 0;
	int fdmax = min_t(int, scm_max_fds_compat(msg), scm->fp->count);
	int __user *cmsg_data = (int __user *)CMSG_COMPAT_DATA(cm);
	int err = 0, i;

	for (i = 0; i < fdmax; i++) {
		err = receive_fd(scm->fp->fp[i], cmsg_data + i, o_flags);
		if (err < 0)
			break;
	}

	// The header is written after the descriptors because its length depends on how many were
	// really installed. If none was, no message appears and the control space is left untouched.
	if (i > 0) {
		int cmlen = CMSG_COMPAT_LEN(i * sizeof(int));

		err = put_user(SOL_SOCKET, &cm->cmsg_level);
		if (!err)
			err = put_user(SCM_RIGHTS, &cm->cmsg_type);
		if (!err)
			err = put_user((u32)cmlen, &cm->cmsg_len);
		if (!err) {
			cmlen = CMSG_COMPAT_SPACE(i * sizeof(int));
			if (msg->msg_controllen < (size_t)cmlen)
				cmlen = (int)msg->msg_controllen;
			msg->msg_control_user = (char __user *)msg->msg_control_user + cmlen;
			msg->msg_controllen -= cmlen;
		}
	}

	if (i < scm->fp->count || (scm->fp->count && fdmax <= 0))
		msg->msg_flags |= MSG_CTRUNC;

	// Drops the cookie's own hold on the files on every path, delivered or not, so the caller must
	// not use scm->fp afterwards.
	__scm_destroy(scm);
}

/* ---- the 32-bit entries ---- */

long __compat_sys_sendmsg(int fd, struct compat_msghdr __user *msg, unsigned int flags)
{
	return __sys_sendmsg(fd, (struct user_msghdr __user *)msg, flags | MSG_CMSG_COMPAT, false);
}

long __compat_sys_sendmmsg(int fd, struct compat_mmsghdr __user *mmsg, unsigned int vlen, unsigned int flags)
{
	return __sys_sendmmsg(fd, (struct mmsghdr __user *)mmsg, vlen, flags | MSG_CMSG_COMPAT, false);
}

long __compat_sys_recvmsg(int fd, struct compat_msghdr __user *msg, unsigned int flags)
{
	return __sys_recvmsg(fd, (struct user_msghdr __user *)msg, flags | MSG_CMSG_COMPAT, false);
}

long __compat_sys_recvfrom(int fd, void __user *buf, u32 len, unsigned int flags, struct sockaddr __user *addr,
			   int __user *addrlen)
{
	return __sys_recvfrom(fd, buf, len, flags | MSG_CMSG_COMPAT, addr, addrlen);
}

long __compat_sys_recv(int fd, void __user *buf, u32 len, unsigned int flags)
{
	return __compat_sys_recvfrom(fd, buf, len, flags, nullptr, nullptr);
}

long __compat_sys_recvmmsg_time64(int fd, struct compat_mmsghdr __user *mmsg, unsigned int vlen,
				  unsigned int flags, struct __kernel_timespec __user *timeout)
{
	return __sys_recvmmsg(fd, (struct mmsghdr __user *)mmsg, vlen, flags | MSG_CMSG_COMPAT, timeout, nullptr);
}

long __compat_sys_recvmmsg_time32(int fd, struct compat_mmsghdr __user *mmsg, unsigned int vlen,
				  unsigned int flags, struct old_timespec32 __user *timeout)
{
	// The two timeout layouts have separate parameters, the 64-bit one first; exactly one may
	// carry the user's pointer here, so its type decides how the memory is read.
	return __sys_recvmmsg(fd, (struct mmsghdr __user *)mmsg, vlen, flags | MSG_CMSG_COMPAT, nullptr, timeout);
}

/* Argument bytes of each call, in 32-bit words. */
#define AL(x) ((x) * sizeof(u32))
// Indexed by call number, with slot 0 as filler because numbering starts at 1. Call 11, for
// example, takes 6 words, so 24 bytes are fetched from the user.
static const unsigned char nas[21] = {AL(0), AL(3), AL(3), AL(3), AL(2), AL(3), AL(3), AL(3), AL(4), AL(4), AL(4),
				      AL(6), AL(6), AL(2), AL(5), AL(5), AL(3), AL(3), AL(4), AL(5), AL(4)};
#undef AL

// The call number picks how many argument words to fetch and which function receives them. Words
// holding user pointers go through compat_ptr, the others are passed as plain integers.
long __compat_sys_socketcall(int call, u32 __user *args)
{
	u32 a[AUDITSC_ARGS] = {};
	unsigned int len;
	u32 a0, a1;
	int ret;

	if (call < 1 || call > 20)
		return -EINVAL;
	// Clamps the index under speculation too, so a mispredicted range check can't read beyond the
	// table.
	call = array_index_nospec(call, 21);
	len = nas[call];
	// The longest entry exactly fills the array; this guards the copy below if the table ever
	// gains a longer one.
	if (len > sizeof(a))
		return -EINVAL;

	if (copy_from_user(a, args, len))
		return -EFAULT;

	// The audit hook takes unsigned long words, so the fetched 32-bit ones are widened into a
	// second array. A non-zero result ends the call before any socket function runs.
	if (audit_context_active()) {
		unsigned long wide[AUDITSC_ARGS];
		unsigned int i;

		for (i = 0; i < len / sizeof(u32); i++)
			wide[i] = a[i];
		ret = __audit_socketcall(len / sizeof(u32), wide);
		if (ret)
			return ret;
	}

	a0 = a[0];
	a1 = a[1];

	switch (call) {
	case 1:
		ret = __sys_socket(a0, a1, a[2]);
		break;
	case 2:
		ret = __sys_bind(a0, (struct sockaddr __user *)compat_ptr(a1), a[2]);
		break;
	case 3:
		ret = __sys_connect(a0, (struct sockaddr __user *)compat_ptr(a1), a[2]);
		break;
	case 4:
		ret = __sys_listen(a0, a1);
		break;
	case 5:
		ret = __sys_accept4(a0, (struct sockaddr __user *)compat_ptr(a1), (int __user *)compat_ptr(a[2]), 0);
		break;
	case 6:
		ret = __sys_getsockname(a0, (struct sockaddr __user *)compat_ptr(a1), (int __user *)compat_ptr(a[2]));
		break;
	case 7:
		ret = __sys_getpeername(a0, (struct sockaddr __user *)compat_ptr(a1), (int __user *)compat_ptr(a[2]));
		break;
	case 8:
		ret = __sys_socketpair(a0, a1, a[2], (int __user *)compat_ptr(a[3]));
		break;
	case 9:
		ret = __sys_sendto(a0, compat_ptr(a1), a[2], a[3], nullptr, 0);
		break;
	case 10:
		ret = (int)__compat_sys_recvfrom(a0, compat_ptr(a1), a[2], a[3], nullptr, nullptr);
		break;
	case 11:
		ret = __sys_sendto(a0, compat_ptr(a1), a[2], a[3], (struct sockaddr __user *)compat_ptr(a[4]), a[5]);
		break;
	case 12:
		ret = (int)__compat_sys_recvfrom(a0, compat_ptr(a1), a[2], a[3],
						 (struct sockaddr __user *)compat_ptr(a[4]),
						 (int __user *)compat_ptr(a[5]));
		break;
	case 13:
		ret = __sys_shutdown(a0, a1);
		break;
	case 14:
		ret = __sys_setsockopt(a0, a1, a[2], (char __user *)compat_ptr(a[3]), a[4]);
		break;
	case 15:
		ret = __sys_getsockopt(a0, a1, a[2], (char __user *)compat_ptr(a[3]), (int __user *)compat_ptr(a[4]));
		break;
	case 16:
		ret = (int)__compat_sys_sendmsg(a0, (struct compat_msghdr __user *)compat_ptr(a1), a[2]);
		break;
	case 17:
		ret = (int)__compat_sys_recvmsg(a0, (struct compat_msghdr __user *)compat_ptr(a1), a[2]);
		break;
	case 18:
		ret = __sys_accept4(a0, (struct sockaddr __user *)compat_ptr(a1), (int __user *)compat_ptr(a[2]), a[3]);
		break;
	case 19:
		ret = (int)__compat_sys_recvmmsg_time32(a0, (struct compat_mmsghdr __user *)compat_ptr(a1), a[2], a[3],
							(struct old_timespec32 __user *)compat_ptr(a[4]));
		break;
	case 20:
		ret = (int)__compat_sys_sendmmsg(a0, (struct compat_mmsghdr __user *)compat_ptr(a1), a[2], a[3]);
		break;
	default:
		ret = -EINVAL;
		break;
	}
	return ret;
}

} // extern "C"
