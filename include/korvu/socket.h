/* Sockets inside the kernel: the kernel message header, control-message
 * walking, the 32-bit layouts and the message and system-call bodies of
 * the socket layer. The user ABI is <uapi/korvu/socket.h>. */
#pragma once

#include <uapi/korvu/uio.h>
#include <uapi/korvu/socket.h>

#include <korvu/compiler.h>
#include <uapi/korvu/time_types.h>
#include <korvu/time64.h>
#include <korvu/types.h>
#include <korvu/uio.h>

/* Code that includes this header can write struct sockaddr_storage and get the user ABI's type.
   The macro replaces that token wherever it appears afterwards, including as a variable or member
   name. */
#define sockaddr_storage __kernel_sockaddr_storage
static_assert(sizeof(struct sockaddr_storage) == 128);

struct file;
struct pid;
struct cred;
struct socket;
struct sock;
struct kiocb;
struct ubuf_info;
struct sk_buff;
struct net;

/* Flags the layer itself sets or tests beyond those of the user ABI. */
#define MSG_TRYHARD MSG_DONTROUTE
#define MSG_SENDPAGE_NOPOLICY 0x10000
#define MSG_NO_SHARED_FRAGS 0x100000
#define MSG_SENDPAGE_DECRYPTED 0x100000
#define MSG_SOCK_DEVMEM 0x2000000
#define MSG_SPLICE_PAGES 0x8000000
/* This is bit 31, so it needs an unsigned flags word such as msg_flags below. In a plain int it
   would land on the sign bit. */
#define MSG_CMSG_COMPAT 0x80000000
/* Internal send flags: never taken from user space. */
#define MSG_INTERNAL_SENDMSG_FLAGS (MSG_SPLICE_PAGES | MSG_SENDPAGE_NOPOLICY | MSG_SENDPAGE_DECRYPTED)

/* The kernel message header: one per call, on the caller's stack. */
struct pt_regs;

struct msghdr {
	void *msg_name;
	int msg_namelen;
	int msg_inq;
	/* The position in the data as well as its extent: the iterator's count falls as bytes are
	   consumed. */
	struct iov_iter msg_iter;
	/* One pointer with two views. msg_control_is_user says which one holds, so the flag and the
	   pointer have to change together. The walking helpers below dereference msg_control directly
	   and therefore need the kernel view. */
	union {
		void *msg_control;
		void __user *msg_control_user;
	};
	bool msg_control_is_user : 1;
	bool msg_get_inq : 1;
	unsigned int msg_flags;
	/* Bytes in the control buffer, counted from msg_control. The walkers take it as the end of the
	   buffer, so neither field may change while a walk is under way. */
	size_t msg_controllen;
	struct kiocb *msg_iocb;
	struct ubuf_info *msg_ubuf;
	int (*sg_from_iter)(struct sk_buff *skb, struct iov_iter *from, size_t length);
};

/* Gives what is still to be transferred, not the length the call began with. A caller that needs
   the original length must save it before any copying. */
static inline size_t msg_data_left(const struct msghdr *msg) { return iov_iter_count(&msg->msg_iter); }

/* Control messages, 64-bit layout. */
#define __CMSG_ALIGN_TO sizeof(long)
/* Rounds up to a multiple of the word size, which works because that size is a power of two. With
   8-byte words, 13 becomes 20 and is masked to 16, while 16 stays 16. */
#define CMSG_ALIGN(len) (((len) + __CMSG_ALIGN_TO - 1) & ~(__CMSG_ALIGN_TO - 1))
#define CMSG_DATA(cmsg) ((void *)((unsigned char *)(cmsg) + sizeof(struct cmsghdr)))
#define CMSG_USER_DATA(cmsg) ((void __user *)((unsigned char __user *)(cmsg) + sizeof(struct cmsghdr)))
/* The distance from one message to the next, padding included. CMSG_LEN leaves the padding out and
   is the value for cmsg_len. With a 16-byte header, 4 data bytes give a space of 24 but a length
   of 20. */
#define CMSG_SPACE(len) (sizeof(struct cmsghdr) + CMSG_ALIGN(len))
#define CMSG_LEN(len) (sizeof(struct cmsghdr) + (len))

/* Checks only that a header fits. A shorter or empty buffer gives null, so a walk over it ends
   before its first pass, and the message's own cmsg_len is still unchecked. */
static inline struct cmsghdr *__cmsg_firsthdr(void *ctl, size_t len)
{
	return len >= sizeof(struct cmsghdr) ? (struct cmsghdr *)ctl : nullptr;
}

/* The next message after cmsg in a buffer of size bytes, or none when
 * fewer than a header's bytes remain after it. */
static inline struct cmsghdr *__cmsg_nxthdr(void *ctl, size_t size, struct cmsghdr *cmsg)
{
	/* The step trusts cmsg_len, so the message must have passed CMSG_OK first. A length of 0 would
	   return the same message again and the walk would not advance. */
	struct cmsghdr *ptr = (struct cmsghdr *)((unsigned char *)cmsg + CMSG_ALIGN(cmsg->cmsg_len));

	/* Tests the end of the next header, not its start. With 16-byte headers and a first cmsg_len
	   of 20, the next header spans bytes 24 to 40: a size of 40 accepts it and 39 does not. The
	   next message's data is not covered here. */
	if ((unsigned long)((char *)(ptr + 1) - (char *)ctl) > size)
		return nullptr;
	return ptr;
}

static inline struct cmsghdr *cmsg_nxthdr(struct msghdr *msg, struct cmsghdr *cmsg)
{
	return __cmsg_nxthdr(msg->msg_control, msg->msg_controllen, cmsg);
}

static inline bool CMSG_OK(const struct msghdr *mhdr, const struct cmsghdr *cmsg)
{
	/* The lower bound guarantees that the walk moves forward, the upper one that the data stays
	   inside the buffer. In a 40-byte buffer, a message at offset 24 may be at most 16 long.
	   Padding is not counted, so the last message may end unaligned. */
	return cmsg->cmsg_len >= sizeof(struct cmsghdr) &&
	       cmsg->cmsg_len <= (unsigned long)(mhdr->msg_controllen - ((char *)cmsg - (char *)mhdr->msg_control));
}

/* The loop does not validate messages. Its body has to apply CMSG_OK before reading data or
   continuing to the next pass. The msg argument is evaluated repeatedly, so it must have no side
   effects. */
#define for_each_cmsghdr(cmsg, msg)                                                                    \
	for (cmsg = __cmsg_firsthdr((msg)->msg_control, (msg)->msg_controllen); cmsg;                  \
	     cmsg = cmsg_nxthdr(msg, cmsg))

/* The 32-bit layouts. */
struct compat_msghdr {
	/* User pointers are held here as 32-bit integers and must be widened before use. */
	u32 msg_name;
	s32 msg_namelen;
	u32 msg_iov;
	u32 msg_iovlen;
	u32 msg_control;
	u32 msg_controllen;
	u32 msg_flags;
};
static_assert(sizeof(struct compat_msghdr) == 28);

/* The element of a 32-bit caller's message vector: 28 bytes of header plus the 4-byte result, so
   entries lie 32 bytes apart. */
struct compat_mmsghdr {
	struct compat_msghdr msg_hdr;
	u32 msg_len;
};
static_assert(sizeof(struct compat_mmsghdr) == 32);

/* This header is 12 bytes against 16 in the 64-bit layout, so messages grow when converted. One
   with 4 data bytes goes from 16 bytes of space to 24. */
struct compat_cmsghdr {
	u32 cmsg_len;
	s32 cmsg_level;
	s32 cmsg_type;
};
/* Alignment is to 4 bytes here, not to the kernel's word: 5 data bytes take 8, for a space of 20
   and a length of 17. */
#define CMSG_COMPAT_ALIGN(len) (((len) + 3) & ~3U)
#define CMSG_COMPAT_DATA(cmsg) ((void __user *)((char __user *)(cmsg) + sizeof(struct compat_cmsghdr)))
#define CMSG_COMPAT_SPACE(len) (sizeof(struct compat_cmsghdr) + CMSG_COMPAT_ALIGN(len))
#define CMSG_COMPAT_LEN(len) (sizeof(struct compat_cmsghdr) + (len))


/* A receive's time stamps before encoding: software, an always-zero slot,
 * raw hardware. */
struct scm_timestamping_internal {
	struct timespec64 ts[3];
};

struct __kernel_old_timespec_sock {
	long tv_sec;
	long tv_nsec;
};

struct scm_timestamping {
	struct __kernel_old_timespec_sock ts[3];
};

/* One sendmmsg call's repeated destination. */
struct used_address {
	/* Meaningful only together with name_len, which says how much of the storage the address
	   occupies. */
	struct sockaddr_storage name;
	unsigned int name_len;
};

extern "C" {
/* Address moves. */
int move_addr_to_kernel(void __user *uaddr, int ulen, struct sockaddr_storage *kaddr);
int move_addr_to_user(struct sockaddr_storage *kaddr, int klen, void __user *uaddr, int __user *ulen);

/* Control messages. */
int put_cmsg(struct msghdr *msg, int level, int type, int len, void *data);
int put_cmsg_notrunc(struct msghdr *msg, int level, int type, int len, void *data);
int put_cmsg_compat(struct msghdr *kmsg, int level, int type, int len, void *data);
void put_cmsg_scm_timestamping(struct msghdr *msg, struct scm_timestamping_internal *tss);
void put_cmsg_scm_timestamping64(struct msghdr *msg, struct scm_timestamping_internal *tss);
int cmsghdr_from_user_compat_to_kern(struct msghdr *kmsg, struct sock *sk, unsigned char *stackbuf,
				     int stackbuf_size);

/* Message headers. */
int copy_msghdr_from_user(struct msghdr *kmsg, struct user_msghdr __user *umsg, struct sockaddr __user **save_addr,
			  struct iovec **iov);
/* Takes a header already copied into kernel memory, whereas copy_msghdr_from_user starts from the
   user's pointer. */
int __copy_msghdr(struct msghdr *kmsg, struct user_msghdr *msg, struct sockaddr __user **save_addr);
int get_compat_msghdr(struct msghdr *kmsg, struct compat_msghdr __user *umsg, struct sockaddr __user **save_addr,
		      struct iovec **iov);
int __get_compat_msghdr(struct msghdr *kmsg, struct compat_msghdr *msg, struct sockaddr __user **save_addr);

/* System-call bodies. */
int __sys_socket(int family, int type, int protocol);
struct file *__sys_socket_file(int family, int type, int protocol);
int __sys_socketpair(int family, int type, int protocol, int __user *usockvec);
int __sys_bind(int fd, struct sockaddr __user *umyaddr, int addrlen);
int __sys_bind_socket(struct socket *sock, struct sockaddr_storage *address, int addrlen);
int __sys_listen(int fd, int backlog);
int __sys_listen_socket(struct socket *sock, int backlog);
int __sys_accept4(int fd, struct sockaddr __user *upeer_sockaddr, int __user *upeer_addrlen, int flags);
int __sys_connect(int fd, struct sockaddr __user *uservaddr, int addrlen);
int __sys_connect_file(struct file *file, struct sockaddr_storage *address, int addrlen, int file_flags);
int __sys_getsockname(int fd, struct sockaddr __user *usockaddr, int __user *usockaddr_len);
int __sys_getpeername(int fd, struct sockaddr __user *usockaddr, int __user *usockaddr_len);
int __sys_setsockopt(int fd, int level, int optname, char __user *optval, int optlen);
int __sys_getsockopt(int fd, int level, int optname, char __user *optval, int __user *optlen);
int __sys_shutdown(int fd, int how);
int __sys_shutdown_sock(struct socket *sock, int how);
int __sys_sendto(int fd, void __user *buff, size_t len, unsigned int flags, struct sockaddr __user *addr,
		 int addr_len);
int __sys_recvfrom(int fd, void __user *ubuf, size_t size, unsigned int flags, struct sockaddr __user *addr,
		   int __user *addr_len);
long __sys_sendmsg(int fd, struct user_msghdr __user *msg, unsigned int flags, bool forbid_cmsg_compat);
long __sys_recvmsg(int fd, struct user_msghdr __user *msg, unsigned int flags, bool forbid_cmsg_compat);
long __sys_sendmsg_sock(struct socket *sock, struct msghdr *msg, unsigned int flags);
long __sys_recvmsg_sock(struct socket *sock, struct msghdr *msg, struct user_msghdr __user *umsg,
			struct sockaddr __user *uaddr, unsigned int flags);
int __sys_sendmmsg(int fd, struct mmsghdr __user *mmsg, unsigned int vlen, unsigned int flags,
		   bool forbid_cmsg_compat);
int __sys_recvmmsg(int fd, struct mmsghdr __user *mmsg, unsigned int vlen, unsigned int flags,
		   struct __kernel_timespec __user *timeout, struct old_timespec32 __user *timeout32);
/* The timeout is a kernel timespec64, so either user layout accepted by __sys_recvmmsg has to be
   converted before this call. */
int do_recvmmsg(int fd, struct mmsghdr __user *mmsg, unsigned int vlen, unsigned int flags,
		struct timespec64 *timeout);
/* The 64-bit socketcall entry, which no table leads to. */
long __x64_sys_socketcall(const struct pt_regs *regs);
/* The argument array has 4-byte slots, even for arguments that are pointers, so it must not be
   read as an array of native longs. */
long __compat_sys_socketcall(int call, u32 __user *args);
long __compat_sys_sendmsg(int fd, struct compat_msghdr __user *msg, unsigned int flags);
long __compat_sys_recvmsg(int fd, struct compat_msghdr __user *msg, unsigned int flags);
long __compat_sys_sendmmsg(int fd, struct compat_mmsghdr __user *mmsg, unsigned int vlen, unsigned int flags);
long __compat_sys_recvmmsg_time64(int fd, struct compat_mmsghdr __user *mmsg, unsigned int vlen,
				  unsigned int flags, struct __kernel_timespec __user *timeout);
long __compat_sys_recvmmsg_time32(int fd, struct compat_mmsghdr __user *mmsg, unsigned int vlen,
				  unsigned int flags, struct old_timespec32 __user *timeout);
long __compat_sys_recvfrom(int fd, void __user *buf, u32 len, unsigned int flags, struct sockaddr __user *addr,
			   int __user *addrlen);
long __compat_sys_recv(int fd, void __user *buf, u32 len, unsigned int flags);
}
