/* Socket operations of the ring: send and receive (plain and message),
 * accept (also multishot), connect, socket, bind, listen and shutdown.
 * Sends, receives, accepts and connects try the socket without blocking
 * first and answer -EAGAIN when it would block, so that the submission
 * path waits for readiness and issues them again. Sends and receives,
 * plain and message, may take their data area from a provided buffer; a
 * plain receive also once per arrival (multishot). */
#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/fdtable.h>
#include <korvu/file.h>
#include <korvu/fs_file.h>
#include <korvu/net.h>
#include <korvu/nospec.h>
#include <korvu/poll.h>
#include <korvu/sched/signal.h>
#include <korvu/slab.h>
#include <korvu/sock.h>
#include <korvu/socket.h>
#include <korvu/uaccess.h>
#include <korvu/uio.h>

#include "notif.h"

struct io_sr_msg {
	struct file *file;
	union {
		struct user_msghdr __user *umsg;
		void __user *buf;
	};
	int len;
	int done_io;
	unsigned int msg_flags;
	/* IO_SR_MSG_RETRY: a bundle receive's extension pass is under way;
	 * IO_SR_MSG_PARTIAL_MAP: its buffers could not all be mapped. */
	u8 retry_flags;
	u16 flags;
	u16 addr_len;
	u16 buf_group;
	unsigned int nr_multishot_loops;
	void __user *addr;
	void __user *msg_control;
	/* A zero-copy send's notification, until the send lets go of it. */
	struct io_kiocb *notif;
};

constexpr u8 IO_SR_MSG_RETRY = 1, IO_SR_MSG_PARTIAL_MAP = 2;
/* The completion bits each pass of a bundle receive decides anew. */
constexpr unsigned int CQE_PASS_BITS = IORING_CQEF_MORE | IORING_CQEF_SOCK_NONEMPTY | IORING_CQEF_BUF_MORE;

/* Inline passes of a multishot receive before it yields to other work. */
constexpr unsigned int MULTISHOT_MAX_RETRY = 32;

struct io_async_msghdr {
	struct iovec fast_iov;
	/* An allocated vector array and its length: kept with the record in
	 * the ring's cache, reused by the next message that fits in it. */
	struct iovec *free_iov;
	int free_iov_nr;
	struct sockaddr __user *uaddr;
	/* A multishot message receive's name and control areas in each
	 * buffer, from the user's msghdr. */
	int namelen;
	size_t controllen;
	struct msghdr msg;
	struct sockaddr_storage addr;
};

static_assert(sizeof(struct io_uring_recvmsg_out) == 16);

struct io_accept {
	struct file *file;
	struct sockaddr __user *addr;
	int __user *addr_len;
	int flags;
	u32 iou_flags;
	u32 file_slot;
	unsigned long nofile;
};

struct io_connect {
	struct file *file;
	struct sockaddr __user *addr;
	int addr_len;
	bool in_progress;
	bool seen_econnaborted;
};

struct io_socket {
	struct file *file;
	int domain;
	int type;
	int protocol;
	int flags;
	u32 file_slot;
	unsigned long nofile;
};

struct io_shutdown {
	struct file *file;
	int how;
};

struct io_listen {
	struct file *file;
	int backlog;
};

/* Preparation runs under uring_lock, so the ring's cache serves it. The
 * record starts cleared but for a cached vector array, which the request
 * then owns (and cleans up). */
static struct io_async_msghdr *io_msg_alloc_async(struct io_kiocb *req)
{
	struct io_async_msghdr *hdr = (struct io_async_msghdr *)io_alloc_cache_get(&req->ctx->netmsg_cache);

	if (hdr) {
		struct iovec *iov = hdr->free_iov;
		int nr = hdr->free_iov_nr;

		memset(hdr, 0, sizeof(*hdr));
		hdr->free_iov = iov;
		hdr->free_iov_nr = nr;
		if (iov)
			req->flags |= REQ_F_NEED_CLEANUP;
	} else {
		hdr = (struct io_async_msghdr *)kzalloc(sizeof(*hdr), GFP_KERNEL);
		if (!hdr)
			return nullptr;
	}
	req->async_data = hdr;
	req->flags |= REQ_F_ASYNC_DATA;
	return hdr;
}

static void io_netmsg_iovec_free(struct io_async_msghdr *io)
{
	kfree(io->free_iov);
	io->free_iov = nullptr;
	io->free_iov_nr = 0;
}

void io_sendmsg_recvmsg_cleanup(struct io_kiocb *req)
{
	struct io_async_msghdr *io = (struct io_async_msghdr *)req->async_data;

	if (io)
		io_netmsg_iovec_free(io);
}

void io_netmsg_cache_free(const void *entry)
{
	const struct io_async_msghdr *io = (const struct io_async_msghdr *)entry;

	kfree(io->free_iov);
	kfree(io);
}

/* Gives a finished request's record back to the ring with its vector
 * array. An unlocked issue cannot touch the cache and a request that went
 * through the worker pool may still be looked at there: those keep the
 * record until the request is freed, and an unlocked one drops its array
 * now. */
static void io_netmsg_recycle(struct io_kiocb *req, unsigned int issue_flags)
{
	struct io_async_msghdr *io = (struct io_async_msghdr *)req->async_data;

	if (!(req->flags & REQ_F_ASYNC_DATA) || (req->flags & REQ_F_REFCOUNT))
		return;
	if (issue_flags & IO_URING_F_UNLOCKED) {
		io_netmsg_iovec_free(io);
		req->flags &= ~REQ_F_NEED_CLEANUP;
		return;
	}
	io_req_async_data_recycle(req, &req->ctx->netmsg_cache);
}

/* A failed send or receive reports what it moved before. */
void io_sendrecv_fail(struct io_kiocb *req)
{
	struct io_sr_msg *sr = io_kiocb_to_cmd<struct io_sr_msg>(req);

	if (sr->done_io)
		req->cqe.res = sr->done_io;
	/* A zero-copy send's notification still follows. */
	if ((req->opcode == IORING_OP_SEND_ZC || req->opcode == IORING_OP_SENDMSG_ZC) &&
	    (req->flags & REQ_F_NEED_CLEANUP))
		req->cqe.flags |= IORING_CQEF_MORE;
}

/* Copies a user msghdr and imports its iovecs. */
static int io_msg_copy_hdr(struct io_kiocb *req, struct io_async_msghdr *iomsg, int ddir,
			   struct sockaddr __user **save_addr)
{
	struct io_sr_msg *sr = io_kiocb_to_cmd<struct io_sr_msg>(req);
	struct user_msghdr msg;
	struct iovec *iov = iomsg->free_iov ? iomsg->free_iov : &iomsg->fast_iov;
	unsigned int fast = iomsg->free_iov ? (unsigned int)iomsg->free_iov_nr : 1;
	ssize_t ret;

	if (copy_from_user(&msg, sr->umsg, sizeof(msg)))
		return -EFAULT;
	iomsg->msg.msg_name = &iomsg->addr;
	ret = __copy_msghdr(&iomsg->msg, &msg, save_addr);
	if (ret)
		return (int)ret;
	sr->msg_control = iomsg->msg.msg_control_user;
	if (req->flags & REQ_F_BUFFER_SELECT) {
		struct iovec one;

		/* The data area comes from a provided buffer: the one vector
		 * there may be only says how much is wanted. */
		if (msg.msg_iovlen == 0) {
			sr->len = 0;
			return 0;
		}
		if (msg.msg_iovlen > 1)
			return -EINVAL;
		if (copy_from_user(&one, msg.msg_iov, sizeof(one)))
			return -EFAULT;
		if (one.iov_len > INT_MAX)
			return -EINVAL;
		sr->len = (int)one.iov_len;
		return 0;
	}
	if (msg.msg_iovlen > UIO_MAXIOV)
		return -EINVAL;
	ret = import_iovec(ddir, msg.msg_iov, (unsigned int)msg.msg_iovlen, fast, &iov, &iomsg->msg.msg_iter);
	if (ret < 0)
		return (int)ret;
	if (iov) {
		/* A new array, longer than what the record had: freed with the
		 * request or kept with the record. */
		kfree(iomsg->free_iov);
		iomsg->free_iov = iov;
		iomsg->free_iov_nr = (int)iomsg->msg.msg_iter.nr_segs;
		req->flags |= REQ_F_NEED_CLEANUP;
	}
	return 0;
}

/* The message state of a send (ITER_SOURCE) or receive (ITER_DEST):
 * one user buffer for the plain forms, the user msghdr for the message
 * forms. Entries that select buffers build it at issue. */
static int io_sr_prep_async(struct io_kiocb *req, int ddir)
{
	struct io_sr_msg *sr = io_kiocb_to_cmd<struct io_sr_msg>(req);
	struct io_async_msghdr *kmsg;

	kmsg = io_msg_alloc_async(req);
	if (!kmsg)
		return -ENOMEM;
	/* The record starts zeroed: no name and no control data. A zero-copy
	 * send imports its data when it is first issued, and an entry that
	 * selects a buffer when it has one. */
	if (req->opcode == IORING_OP_SEND || req->opcode == IORING_OP_RECV || req->opcode == IORING_OP_SEND_ZC) {
		if (ddir == ITER_SOURCE && sr->addr) {
			int ret = move_addr_to_kernel(sr->addr, sr->addr_len, &kmsg->addr);

			if (unlikely(ret < 0))
				return ret;
			kmsg->msg.msg_name = &kmsg->addr;
			kmsg->msg.msg_namelen = sr->addr_len;
		}
		if (ddir == ITER_DEST) {
			/* No report yet: a recycled record's count is not this socket's. */
			kmsg->msg.msg_get_inq = 1;
			kmsg->msg.msg_inq = -1;
		}
		if (req->opcode == IORING_OP_SEND_ZC || (req->flags & REQ_F_BUFFER_SELECT))
			return 0;
		return import_ubuf(ddir, sr->buf, (size_t)sr->len, &kmsg->msg.msg_iter);
	}
	return io_msg_copy_hdr(req, kmsg, ddir, ddir == ITER_DEST ? &kmsg->uaddr : nullptr);
}

int io_sendmsg_prep(struct io_kiocb *req, const struct io_uring_sqe *sqe)
{
	struct io_sr_msg *sr = io_kiocb_to_cmd<struct io_sr_msg>(req);

	sr->done_io = 0;
	sr->retry_flags = 0;
	if (req->opcode == IORING_OP_SEND) {
		if (READ_ONCE(sqe->__pad3[0]))
			return -EINVAL;
		sr->addr = (void __user *)(uintptr_t)READ_ONCE(sqe->addr2);
		sr->addr_len = READ_ONCE(sqe->addr_len);
	} else if (sqe->addr2 || sqe->file_index) {
		return -EINVAL;
	}
	sr->umsg = (struct user_msghdr __user *)(uintptr_t)READ_ONCE(sqe->addr);
	sr->len = (int)READ_ONCE(sqe->len);
	if (sr->len < 0)
		return -EINVAL;
	sr->flags = READ_ONCE(sqe->ioprio);
	if (sr->flags & ~(IORING_RECVSENDF_POLL_FIRST | IORING_RECVSENDF_BUNDLE))
		return -EINVAL;
	sr->msg_flags = READ_ONCE(sqe->msg_flags) | MSG_NOSIGNAL;
	if (sr->msg_flags & MSG_DONTWAIT)
		req->flags |= REQ_F_NOWAIT;
	if (sr->flags & IORING_RECVSENDF_BUNDLE) {
		if (req->opcode == IORING_OP_SENDMSG || !(req->flags & REQ_F_BUFFER_SELECT))
			return -EINVAL;
		/* A bundle goes out whole. */
		sr->msg_flags |= MSG_WAITALL;
		sr->buf_group = req->buf_index;
	}
	return io_sr_prep_async(req, ITER_SOURCE);
}

int io_recvmsg_prep(struct io_kiocb *req, const struct io_uring_sqe *sqe)
{
	struct io_sr_msg *sr = io_kiocb_to_cmd<struct io_sr_msg>(req);

	sr->done_io = 0;
	sr->retry_flags = 0;
	if (unlikely(sqe->file_index || sqe->addr2))
		return -EINVAL;
	sr->umsg = (struct user_msghdr __user *)(uintptr_t)READ_ONCE(sqe->addr);
	sr->len = (int)READ_ONCE(sqe->len);
	if (sr->len < 0)
		return -EINVAL;
	sr->flags = READ_ONCE(sqe->ioprio);
	if (sr->flags & ~(IORING_RECVSENDF_POLL_FIRST | IORING_RECVF_MULTISHOT | IORING_RECVSENDF_BUNDLE))
		return -EINVAL;
	sr->msg_flags = READ_ONCE(sqe->msg_flags);
	if (sr->msg_flags & MSG_DONTWAIT)
		req->flags |= REQ_F_NOWAIT;
	if (sr->msg_flags & MSG_ERRQUEUE)
		req->flags |= REQ_F_CLEAR_POLLIN;
	if (req->flags & REQ_F_BUFFER_SELECT)
		sr->buf_group = req->buf_index;
	sr->nr_multishot_loops = 0;
	if (sr->flags & IORING_RECVF_MULTISHOT) {
		if (!(req->flags & REQ_F_BUFFER_SELECT))
			return -EINVAL;
		if (sr->msg_flags & MSG_WAITALL)
			return -EINVAL;
		if (req->opcode == IORING_OP_RECV && sr->len)
			return -EINVAL;
		req->flags |= REQ_F_APOLL_MULTISHOT;
	}
	if ((sr->flags & IORING_RECVSENDF_BUNDLE) && req->opcode == IORING_OP_RECVMSG)
		return -EINVAL;
	int ret = io_sr_prep_async(req, ITER_DEST);
	if (ret || req->opcode != IORING_OP_RECVMSG || !(req->flags & REQ_F_APOLL_MULTISHOT))
		return ret;
	/* Every buffer must hold the head and both areas. */
	struct io_async_msghdr *kmsg = (struct io_async_msghdr *)req->async_data;
	if (kmsg->msg.msg_namelen < 0)
		return -EOVERFLOW;
	if ((u64)sizeof(struct io_uring_recvmsg_out) + (u64)kmsg->msg.msg_namelen + kmsg->msg.msg_controllen > INT_MAX)
		return -EOVERFLOW;
	kmsg->namelen = kmsg->msg.msg_namelen;
	kmsg->controllen = kmsg->msg.msg_controllen;
	return 0;
}

/* Settles a send or receive that moved ret bytes (or failed): true when
 * it should wait for readiness and go on (a stream with MSG_WAITALL goes
 * on for the rest, what moved counted in done_io); otherwise *res is what
 * it completes with, and a failure is marked. */
static bool io_net_again(struct io_kiocb *req, struct socket *sock, int ret, int min_ret, unsigned int issue_flags,
			 int *res)
{
	struct io_sr_msg *sr = io_kiocb_to_cmd<struct io_sr_msg>(req);

	if (ret < min_ret) {
		if (ret == -EAGAIN && (issue_flags & IO_URING_F_NONBLOCK))
			return true;
		if (ret > 0 && (sr->msg_flags & MSG_WAITALL) &&
		    (sock->type == SOCK_STREAM || sock->type == SOCK_SEQPACKET)) {
			sr->done_io += ret;
			return true;
		}
		if (ret == -ERESTARTSYS)
			ret = -EINTR;
		req_set_fail(req);
	}
	if (ret >= 0)
		ret += sr->done_io;
	else if (sr->done_io)
		ret = sr->done_io;
	*res = ret;
	return false;
}

/* What a send or receive that moved ret bytes (or failed) completes
 * with; -EAGAIN when it should wait for readiness and go on. */
static int io_net_result(struct io_kiocb *req, struct socket *sock, int ret, int min_ret, unsigned int issue_flags)
{
	int res;

	if (io_net_again(req, sock, ret, min_ret, issue_flags, &res))
		return -EAGAIN;
	io_req_set_res(req, res, 0);
	io_netmsg_recycle(req, issue_flags);
	return IOU_OK;
}

/* Selects a provided buffer of the entry's group, at most len bytes of
 * it (all of it for 0), as the data area of this pass. */
static int io_sr_buffer_import(struct io_kiocb *req, struct io_async_msghdr *kmsg, int ddir, unsigned int issue_flags,
			       struct io_br_sel *sel)
{
	struct io_sr_msg *sr = io_kiocb_to_cmd<struct io_sr_msg>(req);
	size_t len = (size_t)sr->len;
	int ret;

	*sel = io_buffer_select(req, &len, issue_flags);
	if (!sel->addr)
		return -ENOBUFS;
	/* A message form keeps its user msghdr there, for the results. */
	if (req->opcode != IORING_OP_RECVMSG)
		sr->buf = sel->addr;
	sr->len = (int)len;
	ret = import_ubuf(ddir, sel->addr, len, &kmsg->msg.msg_iter);
	if (unlikely(ret))
		io_kbuf_recycle(req, issue_flags);
	return ret;
}

/* How many of a bundle's buffers a transfer of ret bytes used. */
int io_bundle_nbufs(struct io_async_msghdr *kmsg, int ret)
{
	const struct iovec *iov = kmsg->free_iov ? kmsg->free_iov : &kmsg->fast_iov;
	struct iov_iter *iter = &kmsg->msg.msg_iter;
	int nbufs = 0, total;

	if (ret <= 0)
		return 0;
	if (iter_is_ubuf(iter))
		return 1;
	total = (int)(iter_iov(iter) - iov) + (int)iter->nr_segs;
	if (!iov_iter_count(iter))
		return (int)(iter_iov(iter) - iov);
	while (ret > 0 && nbufs < total) {
		int len = iov[nbufs].iov_len < (size_t)ret ? (int)iov[nbufs].iov_len : ret;

		nbufs++;
		ret -= len;
	}
	return nbufs;
}

/* Several provided buffers of the entry's group as the data area of a
 * bundle: a send consumes them at once, a receive when it finishes. The
 * record's vector array grows as needed. *nbufs is how many. */
static int io_sr_bundle_import(struct io_kiocb *req, struct io_async_msghdr *kmsg, int ddir, unsigned int issue_flags,
			       struct io_br_sel *sel, int *nbufs)
{
	struct io_sr_msg *sr = io_kiocb_to_cmd<struct io_sr_msg>(req);
	struct buf_sel_arg arg = {};
	int ret;

	arg.iovs = kmsg->free_iov ? kmsg->free_iov : &kmsg->fast_iov;
	arg.nr_iovs = kmsg->free_iov ? (u16)kmsg->free_iov_nr : 1;
	arg.mode = KBUF_MODE_EXPAND | (kmsg->free_iov ? KBUF_MODE_FREE : 0);
	arg.max_len = (size_t)sr->len;
	/* A receive of no set length wants what the socket last said it has
	 * queued, when that is more than a byte. */
	if (ddir == ITER_DEST && !arg.max_len && kmsg->msg.msg_inq > 1)
		arg.max_len = (size_t)kmsg->msg.msg_inq;
	if (ddir == ITER_SOURCE)
		ret = io_buffers_select(req, &arg, sel, issue_flags);
	else
		ret = io_buffers_peek(req, &arg, sel);
	if (ret <= 0)
		return ret ? ret : -ENOBUFS;
	if (arg.partial_map)
		sr->retry_flags |= IO_SR_MSG_PARTIAL_MAP;
	if (arg.iovs != &kmsg->fast_iov && (arg.iovs != kmsg->free_iov || arg.nr_iovs != kmsg->free_iov_nr)) {
		/* A longer array, the old one freed by the selection. */
		kmsg->free_iov = arg.iovs;
		kmsg->free_iov_nr = arg.nr_iovs;
		req->flags |= REQ_F_NEED_CLEANUP;
	}
	*nbufs = ret;
	sr->len = (int)arg.out_len;
	if (ret == 1)
		return import_ubuf(ddir, arg.iovs[0].iov_base, arg.iovs[0].iov_len, &kmsg->msg.msg_iter);
	iov_iter_init(&kmsg->msg.msg_iter, ddir, arg.iovs, (unsigned long)ret, arg.out_len);
	return 0;
}

/* The end of a pass through a provided buffer. A receive that found
 * nothing gives the buffer back for the retry to select afresh; a pass
 * that goes on later (a send that must wait, a stream receive waiting
 * for the rest) keeps it, consumed now, and continues in it. */
static int io_sr_buffer_result(struct io_kiocb *req, struct socket *sock, struct io_br_sel *sel, int ret, int min_ret,
			       unsigned int issue_flags, bool send)
{
	struct io_sr_msg *sr = io_kiocb_to_cmd<struct io_sr_msg>(req);
	struct io_async_msghdr *kmsg = (struct io_async_msghdr *)req->async_data;
	unsigned int cflags = 0;
	int res;

	if (io_net_again(req, sock, ret, min_ret, issue_flags, &res)) {
		if (!send && ret == -EAGAIN && !sr->done_io) {
			io_kbuf_recycle(req, issue_flags);
			return -EAGAIN;
		}
		if (sel->buf_list)
			io_kbuf_commit(req, sel->buf_list, sr->len, 1);
		req->flags |= REQ_F_BL_NO_RECYCLE;
		return -EAGAIN;
	}
	/* A buffer already consumed is reported even when the pass failed. */
	if (res > 0 || (req->flags & REQ_F_BL_NO_RECYCLE))
		cflags = __io_put_kbufs(req, sel->buf_list, res > 0 ? res : 0,
					(sr->flags & IORING_RECVSENDF_BUNDLE) ? io_bundle_nbufs(kmsg, res) : 1);
	else
		io_kbuf_recycle(req, issue_flags);
	req->flags &= ~REQ_F_BL_NO_RECYCLE;
	io_req_set_res(req, res, cflags);
	io_netmsg_recycle(req, issue_flags);
	return IOU_OK;
}

static int io_sendrecv(struct io_kiocb *req, unsigned int issue_flags, bool send)
{
	struct io_sr_msg *sr = io_kiocb_to_cmd<struct io_sr_msg>(req);
	struct io_async_msghdr *kmsg = (struct io_async_msghdr *)req->async_data;
	unsigned int flags;
	struct socket *sock;
	int min_ret = 0;
	int ret;

	struct io_br_sel sel = {};

	sock = sock_from_file(req->file);
	if (unlikely(!sock))
		return -ENOTSOCK;
	if (!(req->flags & REQ_F_POLLED) && (sr->flags & IORING_RECVSENDF_POLL_FIRST))
		return -EAGAIN;
retry_bundle:
	/* A pass that had to wait keeps the buffer it selected. */
	if ((req->flags & REQ_F_BUFFER_SELECT) && !(req->flags & (REQ_F_BUFFER_SELECTED | REQ_F_BUFFER_RING))) {
		int nbufs;

		if (send && (sr->flags & IORING_RECVSENDF_BUNDLE))
			ret = io_sr_bundle_import(req, kmsg, ITER_SOURCE, issue_flags, &sel, &nbufs);
		else
			ret = io_sr_buffer_import(req, kmsg, send ? ITER_SOURCE : ITER_DEST, issue_flags, &sel);
		if (ret) {
			req_set_fail(req);
			io_req_set_res(req, sr->done_io ? sr->done_io : ret, 0);
			io_netmsg_recycle(req, issue_flags);
			return IOU_OK;
		}
	}

	flags = sr->msg_flags;
	if (issue_flags & IO_URING_F_NONBLOCK)
		flags |= MSG_DONTWAIT;
	/* A bundle goes out whole or not at all in one pass. */
	if ((flags & MSG_WAITALL) || (send && (sr->flags & IORING_RECVSENDF_BUNDLE)))
		min_ret = (int)iov_iter_count(&kmsg->msg.msg_iter);

	if (send) {
		/* Control data goes once, with the first pass. */
		if (req->opcode == IORING_OP_SENDMSG)
			kmsg->msg.msg_control_user = sr->msg_control;
		kmsg->msg.msg_flags = flags;
		ret = sock_sendmsg(sock, &kmsg->msg);
		if (ret > 0 && ret < min_ret)
			sr->msg_control = nullptr;
	} else {
		kmsg->msg.msg_flags = 0;
		kmsg->msg.msg_inq = -1;
		if (req->opcode == IORING_OP_RECVMSG)
			ret = __sys_recvmsg_sock(sock, &kmsg->msg, sr->umsg, kmsg->uaddr, flags);
		else
			ret = sock_recvmsg(sock, &kmsg->msg, (int)flags);
		if (ret > 0 && (flags & MSG_WAITALL) && (kmsg->msg.msg_flags & (MSG_TRUNC | MSG_CTRUNC)))
			req_set_fail(req);
	}
	if (send && (sr->flags & IORING_RECVSENDF_BUNDLE) && (req->flags & (REQ_F_BUFFER_SELECTED | REQ_F_BUFFER_RING)) &&
	    ret > 0 && ret >= min_ret) {
		/* Each pass reports the buffers it sent with a completion of
		 * its own while the group has more and the socket took them
		 * without a wait; the next pass takes what the group has. */
		const int res = ret + sr->done_io;
		const unsigned int cflags = __io_put_kbufs(req, sel.buf_list, res, io_bundle_nbufs(kmsg, res));

		req->flags &= ~REQ_F_BL_NO_RECYCLE;
		/* Extra completions are posted under the ring's lock. */
		if (!(req->flags & (REQ_F_BL_EMPTY | REQ_F_POLLED)) && !(issue_flags & IO_URING_F_UNLOCKED) &&
		    io_req_post_cqe(req, res, cflags | IORING_CQEF_MORE)) {
			sr->len = 0;
			sr->done_io = 0;
			sr->retry_flags = 0;
			req->buf_index = sr->buf_group;
			sel = {};
			goto retry_bundle;
		}
		io_req_set_res(req, res, cflags);
		io_netmsg_recycle(req, issue_flags);
		return IOU_OK;
	}
	if (req->flags & (REQ_F_BUFFER_SELECTED | REQ_F_BUFFER_RING))
		return io_sr_buffer_result(req, sock, &sel, ret, min_ret, issue_flags, send);
	return io_net_result(req, sock, ret, min_ret, issue_flags);
}

int io_sendmsg(struct io_kiocb *req, unsigned int issue_flags) { return io_sendrecv(req, issue_flags, true); }
int io_send(struct io_kiocb *req, unsigned int issue_flags) { return io_sendrecv(req, issue_flags, true); }
static int io_recvmsg_multishot(struct io_kiocb *req, unsigned int issue_flags);

int io_recvmsg(struct io_kiocb *req, unsigned int issue_flags)
{
	if (req->flags & REQ_F_APOLL_MULTISHOT)
		return io_recvmsg_multishot(req, issue_flags);
	return io_sendrecv(req, issue_flags, false);
}

static inline int io_recv_finish(struct io_kiocb *req, int ret, unsigned int cflags, unsigned int issue_flags)
{
	io_req_set_res(req, ret, cflags);
	io_netmsg_recycle(req, issue_flags);
	return (issue_flags & IO_URING_F_MULTISHOT) ? IOU_STOP_MULTISHOT : IOU_OK;
}

/* What a multishot receive does after a pass that received ret bytes
 * with the buffer flags cflags: completes, posts a completion and waits
 * for more, or goes on at once (IO_RECV_MSHOT_AGAIN) while the socket has
 * data, up to a bound of passes in a row. */
constexpr int IO_RECV_MSHOT_AGAIN = 1 << 30;

static int io_recv_mshot_next(struct io_kiocb *req, struct io_async_msghdr *kmsg, int ret, unsigned int cflags,
			      unsigned int issue_flags)
{
	struct io_sr_msg *sr = io_kiocb_to_cmd<struct io_sr_msg>(req);

	if (!(req->flags & REQ_F_APOLL_MULTISHOT) || ret <= 0)
		return io_recv_finish(req, ret, cflags, issue_flags);
	if (!io_req_post_cqe(req, ret, cflags | IORING_CQEF_MORE))
		return io_recv_finish(req, ret, cflags, issue_flags);
	req->flags &= ~(REQ_F_BL_EMPTY | REQ_F_BL_NO_RECYCLE);
	sr->done_io = 0;
	sr->retry_flags = 0;
	sr->len = 0;
	req->buf_index = sr->buf_group;
	if (kmsg->msg.msg_inq > 0 || kmsg->msg.msg_inq < 0) {
		if (sr->nr_multishot_loops++ < MULTISHOT_MAX_RETRY)
			return IO_RECV_MSHOT_AGAIN;
		sr->nr_multishot_loops = 0;
		return (issue_flags & IO_URING_F_MULTISHOT) ? IOU_REQUEUE : -EAGAIN;
	}
	return (issue_flags & IO_URING_F_MULTISHOT) ? IOU_ISSUE_SKIP_COMPLETE : -EAGAIN;
}

/* The socket of a receive and its flags for this issue; 0, or -EAGAIN
 * to wait for readiness first, or -ENOTSOCK. */
static int io_recv_start(struct io_kiocb *req, unsigned int issue_flags, struct socket **sock, unsigned int *flags)
{
	struct io_sr_msg *sr = io_kiocb_to_cmd<struct io_sr_msg>(req);

	*sock = sock_from_file(req->file);
	if (unlikely(!*sock))
		return -ENOTSOCK;
	if (!(req->flags & REQ_F_POLLED) && (sr->flags & IORING_RECVSENDF_POLL_FIRST))
		return -EAGAIN;
	*flags = sr->msg_flags;
	if (issue_flags & IO_URING_F_NONBLOCK)
		*flags |= MSG_DONTWAIT;
	return 0;
}

/* A receive into provided buffers: each pass selects a buffer (unless a
 * consumed one is still held from an attempt that had to wait), and a
 * multishot receive posts a completion per pass while it stays armed. */
static int io_recv_buffers(struct io_kiocb *req, unsigned int issue_flags)
{
	struct io_sr_msg *sr = io_kiocb_to_cmd<struct io_sr_msg>(req);
	struct io_async_msghdr *kmsg = (struct io_async_msghdr *)req->async_data;
	unsigned int flags, cflags;
	struct socket *sock;
	int ret, min_ret = 0;

	ret = io_recv_start(req, issue_flags, &sock, &flags);
	if (ret)
		return ret;
retry_multishot:
	struct io_br_sel sel = {};

	int nbufs = 1;
	bool bundle = (sr->flags & IORING_RECVSENDF_BUNDLE) && !(issue_flags & IO_URING_F_UNLOCKED);

	if (!(req->flags & (REQ_F_BUFFER_SELECTED | REQ_F_BUFFER_RING))) {
		/* Several buffers only where the ring's lock keeps the group. */
		if (bundle)
			ret = io_sr_bundle_import(req, kmsg, ITER_DEST, issue_flags, &sel, &nbufs);
		else
			ret = io_sr_buffer_import(req, kmsg, ITER_DEST, issue_flags, &sel);
		if (ret) {
			req_set_fail(req);
			return io_recv_finish(req, sr->done_io && ret == -ENOBUFS ? sr->done_io : ret, 0, issue_flags);
		}
	}
	if (flags & MSG_WAITALL)
		min_ret = (int)iov_iter_count(&kmsg->msg.msg_iter);

	kmsg->msg.msg_flags = 0;
	kmsg->msg.msg_inq = -1;
	ret = sock_recvmsg(sock, &kmsg->msg, (int)flags);
	if (ret < min_ret) {
		if (ret == -EAGAIN && (issue_flags & IO_URING_F_NONBLOCK)) {
			/* Nothing arrived: the buffer goes back untouched. */
			io_kbuf_recycle(req, issue_flags);
			return (issue_flags & IO_URING_F_MULTISHOT) ? IOU_ISSUE_SKIP_COMPLETE : -EAGAIN;
		}
		if (ret > 0 && (sr->msg_flags & MSG_WAITALL) &&
		    (sock->type == SOCK_STREAM || sock->type == SOCK_SEQPACKET)) {
			/* The rest goes into the same buffer: it is consumed now. */
			sr->done_io += ret;
			if (sel.buf_list)
				io_kbuf_commit(req, sel.buf_list, sr->len, nbufs);
			req->flags |= REQ_F_BL_NO_RECYCLE;
			return -EAGAIN;
		}
		if (ret == -ERESTARTSYS)
			ret = -EINTR;
		req_set_fail(req);
	} else if ((flags & MSG_WAITALL) && (kmsg->msg.msg_flags & (MSG_TRUNC | MSG_CTRUNC))) {
		req_set_fail(req);
	}
	if (ret > 0)
		ret += sr->done_io;
	else if (sr->done_io)
		ret = sr->done_io;

	cflags = kmsg->msg.msg_inq > 0 ? IORING_CQEF_SOCK_NONEMPTY : 0;
	if (ret > 0 && (sr->flags & IORING_RECVSENDF_BUNDLE)) {
		const bool extension = sr->retry_flags & IO_SR_MSG_RETRY;
		const int pass = extension ? ret - sr->done_io : ret;

		cflags |= __io_put_kbufs(req, sel.buf_list, pass, io_bundle_nbufs(kmsg, pass));
		/* One completion covers both passes: the first's buffer, the
		 * last's state of the socket. */
		if (extension)
			cflags = req->cqe.flags | (cflags & CQE_PASS_BITS);
		/* The buffers filled and more is queued: a second pass takes
		 * it into further buffers of the group. */
		if (bundle && !sr->retry_flags && !(req->flags & REQ_F_BL_EMPTY) && kmsg->msg.msg_inq > 1 && pass > 0 &&
		    !iov_iter_count(&kmsg->msg.msg_iter)) {
			req->cqe.flags = cflags & ~CQE_PASS_BITS;
			sr->len = kmsg->msg.msg_inq;
			sr->done_io += pass;
			sr->retry_flags |= IO_SR_MSG_RETRY;
			req->buf_index = sr->buf_group;
			goto retry_multishot;
		}
	} else if (ret > 0) {
		cflags |= __io_put_kbufs(req, sel.buf_list, ret, 1);
	} else {
		/* Nothing landed in it. */
		req->flags &= ~REQ_F_BL_NO_RECYCLE;
		io_kbuf_recycle(req, issue_flags);
	}
	ret = io_recv_mshot_next(req, kmsg, ret, cflags, issue_flags);
	if (ret == IO_RECV_MSHOT_AGAIN)
		goto retry_multishot;
	return ret;
}

/* A multishot message receive's pass: the buffer starts with the head,
 * then the name and control areas, then the payload. */
static int io_recvmsg_multishot(struct io_kiocb *req, unsigned int issue_flags)
{
	struct io_sr_msg *sr = io_kiocb_to_cmd<struct io_sr_msg>(req);
	struct io_async_msghdr *kmsg = (struct io_async_msghdr *)req->async_data;
	const size_t hdr = sizeof(struct io_uring_recvmsg_out);
	struct io_uring_recvmsg_out out;
	unsigned int flags, cflags;
	struct socket *sock;
	int ret;

	ret = io_recv_start(req, issue_flags, &sock, &flags);
	if (ret)
		return ret;
	if (req->file->f_flags & OF_NONBLOCK)
		flags |= MSG_DONTWAIT;
retry_multishot:
	struct io_br_sel sel = {};
	size_t len = (size_t)sr->len;
	size_t areas = hdr + (size_t)kmsg->namelen + kmsg->controllen;

	sel = io_buffer_select(req, &len, issue_flags);
	if (!sel.addr) {
		req_set_fail(req);
		return io_recv_finish(req, -ENOBUFS, 0, issue_flags);
	}
	if (len < areas) {
		io_kbuf_recycle(req, issue_flags);
		req_set_fail(req);
		return io_recv_finish(req, -EFAULT, 0, issue_flags);
	}
	ret = import_ubuf(ITER_DEST, (char __user *)sel.addr + areas, len - areas, &kmsg->msg.msg_iter);
	if (unlikely(ret)) {
		io_kbuf_recycle(req, issue_flags);
		req_set_fail(req);
		return io_recv_finish(req, ret, 0, issue_flags);
	}
	kmsg->msg.msg_name = kmsg->namelen ? &kmsg->addr : nullptr;
	kmsg->msg.msg_namelen = 0;
	kmsg->msg.msg_control_user = (char __user *)sel.addr + hdr + kmsg->namelen;
	kmsg->msg.msg_control_is_user = true;
	kmsg->msg.msg_controllen = kmsg->controllen;
	kmsg->msg.msg_flags = flags & (MSG_CMSG_CLOEXEC | MSG_CMSG_COMPAT);
	kmsg->msg.msg_inq = -1;
	ret = sock_recvmsg(sock, &kmsg->msg, (int)flags);
	if (ret <= 0) {
		if (ret == -EAGAIN && (issue_flags & IO_URING_F_NONBLOCK)) {
			io_kbuf_recycle(req, issue_flags);
			return (issue_flags & IO_URING_F_MULTISHOT) ? IOU_ISSUE_SKIP_COMPLETE : -EAGAIN;
		}
		if (ret == -ERESTARTSYS)
			ret = -EINTR;
		if (ret < 0)
			req_set_fail(req);
		io_kbuf_recycle(req, issue_flags);
		return io_recv_finish(req, ret, 0, issue_flags);
	}
	out.namelen = (u32)kmsg->msg.msg_namelen;
	out.controllen = (u32)(kmsg->controllen - kmsg->msg.msg_controllen);
	out.payloadlen = (u32)ret;
	out.flags = kmsg->msg.msg_flags & ~MSG_CMSG_COMPAT;
	if (copy_to_user(sel.addr, &out, hdr) ||
	    copy_to_user((char __user *)sel.addr + hdr, &kmsg->addr,
			 (size_t)min(kmsg->msg.msg_namelen, kmsg->namelen))) {
		req_set_fail(req);
		cflags = __io_put_kbufs(req, sel.buf_list, (int)len, 1);
		return io_recv_finish(req, -EFAULT, cflags, issue_flags);
	}
	ret = (int)(areas + min((size_t)ret, len - areas));
	cflags = __io_put_kbufs(req, sel.buf_list, ret, 1);
	ret = io_recv_mshot_next(req, kmsg, ret, cflags, issue_flags);
	if (ret == IO_RECV_MSHOT_AGAIN)
		goto retry_multishot;
	return ret;
}

int io_recv(struct io_kiocb *req, unsigned int issue_flags)
{
	if (req->flags & REQ_F_BUFFER_SELECT)
		return io_recv_buffers(req, issue_flags);
	return io_sendrecv(req, issue_flags, false);
}

/* A socket call's result completes the request; an error fails its
 * chain. */
static int io_net_done(struct io_kiocb *req, int ret, unsigned int issue_flags)
{
	if (ret < 0)
		req_set_fail(req);
	io_req_set_res(req, ret, 0);
	io_netmsg_recycle(req, issue_flags);
	return IOU_OK;
}

int io_accept_prep(struct io_kiocb *req, const struct io_uring_sqe *sqe)
{
	struct io_accept *accept = io_kiocb_to_cmd<struct io_accept>(req);

	if (sqe->len || sqe->buf_index)
		return -EINVAL;
	accept->addr = (struct sockaddr __user *)(uintptr_t)READ_ONCE(sqe->addr);
	accept->addr_len = (int __user *)(uintptr_t)READ_ONCE(sqe->addr2);
	accept->flags = (int)READ_ONCE(sqe->accept_flags);
	accept->nofile = rlimit(RLIMIT_NOFILE);
	accept->iou_flags = READ_ONCE(sqe->ioprio);
	if (accept->iou_flags & ~(IORING_ACCEPTF_MULTISHOT | IORING_ACCEPTF_DONTWAIT | IORING_ACCEPTF_POLL_FIRST))
		return -EINVAL;
	accept->file_slot = READ_ONCE(sqe->file_index);
	if (accept->file_slot) {
		if (accept->flags & SOCK_CLOEXEC)
			return -EINVAL;
		if ((accept->iou_flags & IORING_ACCEPTF_MULTISHOT) && accept->file_slot != IORING_FILE_INDEX_AUTO)
			return -EINVAL;
	}
	if (accept->flags & ~(SOCK_CLOEXEC | SOCK_NONBLOCK))
		return -EINVAL;
	if (SOCK_NONBLOCK != O_NONBLOCK && (accept->flags & SOCK_NONBLOCK))
		accept->flags = (accept->flags & ~SOCK_NONBLOCK) | O_NONBLOCK;
	if (accept->iou_flags & IORING_ACCEPTF_MULTISHOT)
		req->flags |= REQ_F_APOLL_MULTISHOT;
	if (accept->iou_flags & IORING_ACCEPTF_DONTWAIT)
		req->flags |= REQ_F_NOWAIT;
	return 0;
}

int io_accept(struct io_kiocb *req, unsigned int issue_flags)
{
	struct io_accept *accept = io_kiocb_to_cmd<struct io_accept>(req);
	bool fixed = !!accept->file_slot;
	struct proto_accept_arg arg = {
		.flags = (issue_flags & IO_URING_F_NONBLOCK) ? O_NONBLOCK : 0,
	};
	struct file *file;
	unsigned int cflags;
	int ret, fd = -1;

	if (!(req->flags & REQ_F_POLLED) && (accept->iou_flags & IORING_ACCEPTF_POLL_FIRST))
		return -EAGAIN;
retry:
	if (!fixed) {
		fd = __get_unused_fd_flags((unsigned int)accept->flags, accept->nofile);
		if (unlikely(fd < 0))
			return fd;
	}
	arg.err = 0;
	arg.is_empty = -1;
	file = do_accept(req->file, &arg, accept->addr, accept->addr_len, accept->flags);
	if (IS_ERR(file)) {
		if (!fixed)
			put_unused_fd(fd);
		ret = (int)PTR_ERR(file);
		if (ret == -EAGAIN && (issue_flags & IO_URING_F_NONBLOCK) &&
		    !(accept->iou_flags & IORING_ACCEPTF_DONTWAIT)) {
			/* Armed on the listening socket: wait for the next. */
			if (issue_flags & IO_URING_F_MULTISHOT)
				return IOU_ISSUE_SKIP_COMPLETE;
			return -EAGAIN;
		}
		if (ret == -ERESTARTSYS)
			ret = -EINTR;
		req_set_fail(req);
	} else {
		ret = io_install_file(req, issue_flags, file, fd, accept->file_slot);
	}

	cflags = arg.is_empty == 0 ? IORING_CQEF_SOCK_NONEMPTY : 0;
	if (!(req->flags & REQ_F_APOLL_MULTISHOT)) {
		io_req_set_res(req, ret, cflags);
		return IOU_OK;
	}
	if (ret < 0)
		return ret;
	if (io_req_post_cqe(req, ret, cflags | IORING_CQEF_MORE)) {
		if (cflags & IORING_CQEF_SOCK_NONEMPTY || arg.is_empty == -1)
			goto retry;
		if (issue_flags & IO_URING_F_MULTISHOT)
			return IOU_ISSUE_SKIP_COMPLETE;
		return -EAGAIN;
	}
	io_req_set_res(req, ret, cflags);
	return (issue_flags & IO_URING_F_MULTISHOT) ? IOU_STOP_MULTISHOT : IOU_OK;
}

int io_connect_prep(struct io_kiocb *req, const struct io_uring_sqe *sqe)
{
	struct io_connect *conn = io_kiocb_to_cmd<struct io_connect>(req);
	struct io_async_msghdr *io;

	if (sqe->len || sqe->buf_index || sqe->rw_flags || sqe->splice_fd_in)
		return -EINVAL;
	conn->addr = (struct sockaddr __user *)(uintptr_t)READ_ONCE(sqe->addr);
	conn->addr_len = (int)READ_ONCE(sqe->addr2);
	conn->in_progress = conn->seen_econnaborted = false;
	io = io_msg_alloc_async(req);
	if (unlikely(!io))
		return -ENOMEM;
	return move_addr_to_kernel(conn->addr, conn->addr_len, &io->addr);
}

int io_connect(struct io_kiocb *req, unsigned int issue_flags)
{
	struct io_connect *connect = io_kiocb_to_cmd<struct io_connect>(req);
	struct io_async_msghdr *io = (struct io_async_msghdr *)req->async_data;
	unsigned int file_flags;
	int ret;
	bool force_nonblock = issue_flags & IO_URING_F_NONBLOCK;

	if (connect->in_progress) {
		struct poll_table_struct pt = {._qproc = nullptr, ._key = POLLERR};

		/* The earlier attempt failed: its error is the result. */
		if (vfs_poll(req->file, &pt) & POLLERR)
			goto get_sock_err;
	}
	file_flags = force_nonblock ? O_NONBLOCK : 0;
	ret = __sys_connect_file(req->file, &io->addr, connect->addr_len, (int)file_flags);
	if ((ret == -EAGAIN || ret == -EINPROGRESS || ret == -ECONNABORTED) && force_nonblock) {
		if (ret == -EINPROGRESS) {
			connect->in_progress = true;
		} else if (ret == -ECONNABORTED) {
			if (connect->seen_econnaborted)
				goto out;
			connect->seen_econnaborted = true;
		}
		return -EAGAIN;
	}
	if (connect->in_progress) {
		/* The earlier attempt settled: its error says how. */
		if (ret == -EBADFD || ret == -EISCONN) {
get_sock_err:
			ret = sock_error(sock_from_file(req->file)->sk);
		}
	}
	if (ret == -ERESTARTSYS)
		ret = -EINTR;
out:
	return io_net_done(req, ret, issue_flags);
}

int io_socket_prep(struct io_kiocb *req, const struct io_uring_sqe *sqe)
{
	struct io_socket *sock = io_kiocb_to_cmd<struct io_socket>(req);

	if (sqe->addr || sqe->rw_flags || sqe->buf_index)
		return -EINVAL;
	sock->domain = READ_ONCE(sqe->fd);
	sock->type = (int)READ_ONCE(sqe->off);
	sock->protocol = (int)READ_ONCE(sqe->len);
	sock->file_slot = READ_ONCE(sqe->file_index);
	sock->nofile = rlimit(RLIMIT_NOFILE);
	sock->flags = sock->type & ~SOCK_TYPE_MASK;
	if (sock->file_slot && (sock->flags & SOCK_CLOEXEC))
		return -EINVAL;
	if (sock->flags & ~(SOCK_CLOEXEC | SOCK_NONBLOCK))
		return -EINVAL;
	return 0;
}

int io_socket(struct io_kiocb *req, unsigned int issue_flags)
{
	struct io_socket *sock = io_kiocb_to_cmd<struct io_socket>(req);
	bool fixed = !!sock->file_slot;
	struct file *file;
	int ret, fd = -1;

	if (!fixed) {
		fd = __get_unused_fd_flags((unsigned int)sock->flags, sock->nofile);
		if (unlikely(fd < 0))
			return fd;
	}
	file = __sys_socket_file(sock->domain, sock->type, sock->protocol);
	if (IS_ERR(file)) {
		if (!fixed)
			put_unused_fd(fd);
		ret = (int)PTR_ERR(file);
		if (ret == -EAGAIN && (issue_flags & IO_URING_F_NONBLOCK))
			return -EAGAIN;
		if (ret == -ERESTARTSYS)
			ret = -EINTR;
		req_set_fail(req);
	} else {
		ret = io_install_file(req, issue_flags, file, fd, sock->file_slot);
	}
	io_req_set_res(req, ret, 0);
	return IOU_OK;
}

int io_bind_prep(struct io_kiocb *req, const struct io_uring_sqe *sqe)
{
	struct io_connect *bind = io_kiocb_to_cmd<struct io_connect>(req);
	struct io_async_msghdr *io;
	int ret;

	if (sqe->len || sqe->buf_index || sqe->rw_flags || sqe->splice_fd_in)
		return -EINVAL;
	bind->addr = (struct sockaddr __user *)(uintptr_t)READ_ONCE(sqe->addr);
	bind->addr_len = (int)READ_ONCE(sqe->addr2);
	io = io_msg_alloc_async(req);
	if (unlikely(!io))
		return -ENOMEM;
	ret = move_addr_to_kernel(bind->addr, bind->addr_len, &io->addr);
	if (ret)
		return ret;
	/* A name in the file system may block: a worker binds it. */
	if (io->addr.ss_family == AF_UNIX && bind->addr_len >= 3 && ((const char *)&io->addr)[2])
		req->flags |= REQ_F_FORCE_ASYNC;
	return 0;
}

int io_bind(struct io_kiocb *req, unsigned int issue_flags)
{
	struct io_connect *bind = io_kiocb_to_cmd<struct io_connect>(req);
	struct io_async_msghdr *io = (struct io_async_msghdr *)req->async_data;
	struct socket *sock = sock_from_file(req->file);
	int ret;

	if (unlikely(!sock))
		return -ENOTSOCK;
	ret = __sys_bind_socket(sock, &io->addr, bind->addr_len);
	return io_net_done(req, ret, issue_flags);
}

int io_listen_prep(struct io_kiocb *req, const struct io_uring_sqe *sqe)
{
	struct io_listen *listen = io_kiocb_to_cmd<struct io_listen>(req);

	if (sqe->addr || sqe->buf_index || sqe->rw_flags || sqe->splice_fd_in || sqe->addr2)
		return -EINVAL;
	listen->backlog = (int)READ_ONCE(sqe->len);
	return 0;
}

int io_listen(struct io_kiocb *req, unsigned int issue_flags)
{
	struct io_listen *listen = io_kiocb_to_cmd<struct io_listen>(req);
	struct socket *sock = sock_from_file(req->file);
	int ret;

	if (unlikely(!sock))
		return -ENOTSOCK;
	ret = __sys_listen_socket(sock, listen->backlog);
	return io_net_done(req, ret, issue_flags);
}

int io_shutdown_prep(struct io_kiocb *req, const struct io_uring_sqe *sqe)
{
	struct io_shutdown *shutdown = io_kiocb_to_cmd<struct io_shutdown>(req);

	if (unlikely(sqe->off || sqe->addr || sqe->rw_flags || sqe->buf_index || sqe->splice_fd_in))
		return -EINVAL;
	shutdown->how = (int)READ_ONCE(sqe->len);
	req->flags |= REQ_F_FORCE_ASYNC;
	return 0;
}

int io_shutdown(struct io_kiocb *req, unsigned int issue_flags)
{
	struct io_shutdown *shutdown = io_kiocb_to_cmd<struct io_shutdown>(req);
	struct socket *sock;
	int ret;

	WARN_ON_ONCE(issue_flags & IO_URING_F_NONBLOCK);
	sock = sock_from_file(req->file);
	if (unlikely(!sock))
		return -ENOTSOCK;
	ret = __sys_shutdown_sock(sock, shutdown->how);
	io_req_set_res(req, ret, 0);
	return IOU_OK;
}

/* ---- zero-copy sends ---- */

int io_send_zc_prep(struct io_kiocb *req, const struct io_uring_sqe *sqe)
{
	struct io_sr_msg *zc = io_kiocb_to_cmd<struct io_sr_msg>(req);
	struct io_ring_ctx *ctx = req->ctx;
	struct io_notif_data *nd;
	struct io_kiocb *notif;

	zc->done_io = 0;
	zc->notif = nullptr;
	req->flags |= REQ_F_POLL_NO_LAZY;
	if (unlikely(READ_ONCE(sqe->__pad2[0]) || READ_ONCE(sqe->addr3)))
		return -EINVAL;
	/* The notification always posts: skipping the send's own completion
	 * would leave the program unable to pair them. */
	if (req->flags & REQ_F_CQE_SKIP)
		return -EINVAL;
	notif = zc->notif = io_alloc_notif(ctx);
	if (!notif)
		return -ENOMEM;
	notif->cqe.user_data = req->cqe.user_data;
	notif->cqe.res = 0;
	notif->cqe.flags = IORING_CQEF_NOTIF;
	req->flags |= REQ_F_NEED_CLEANUP;

	zc->flags = READ_ONCE(sqe->ioprio);
	if (zc->flags & ~(IORING_RECVSENDF_POLL_FIRST | IORING_RECVSENDF_FIXED_BUF | IORING_SENDF_ZC_REPORT_USAGE))
		return -EINVAL;
	nd = io_notif_to_data(notif);
	if (zc->flags & IORING_SENDF_ZC_REPORT_USAGE) {
		nd->zc_report = true;
		nd->zc_used = false;
		nd->zc_copied = false;
	}
	if (zc->flags & IORING_RECVSENDF_FIXED_BUF) {
		unsigned int idx = READ_ONCE(sqe->buf_index);

		if (unlikely(idx >= ctx->nr_user_bufs))
			return -EFAULT;
		idx = array_index_nospec(idx, ctx->nr_user_bufs);
		req->imu = ctx->user_bufs[idx];
		/* The notification holds the node, so the buffer outlives every
		 * packet that points into it. */
		notif->rsrc_node = ctx->rsrc_node;
		ctx->rsrc_node->refs++;
	}
	if (req->opcode == IORING_OP_SEND_ZC) {
		if (READ_ONCE(sqe->__pad3[0]))
			return -EINVAL;
		zc->addr = (void __user *)(uintptr_t)READ_ONCE(sqe->addr2);
		zc->addr_len = READ_ONCE(sqe->addr_len);
	} else {
		if (unlikely(sqe->addr2 || sqe->file_index))
			return -EINVAL;
		if (unlikely(zc->flags & IORING_RECVSENDF_FIXED_BUF))
			return -EINVAL;
	}
	zc->buf = (void __user *)(uintptr_t)READ_ONCE(sqe->addr);
	zc->len = (int)READ_ONCE(sqe->len);
	if (zc->len < 0)
		return -EINVAL;
	zc->msg_flags = READ_ONCE(sqe->msg_flags) | MSG_NOSIGNAL | MSG_ZEROCOPY;
	if (zc->msg_flags & MSG_DONTWAIT)
		req->flags |= REQ_F_NOWAIT;
	return io_sr_prep_async(req, ITER_SOURCE);
}

/* The first attempt's data: the registered buffer's pages, or the user's
 * memory charged to the ring's user for as long as the packets hold it. */
static int io_send_zc_import(struct io_kiocb *req, struct io_async_msghdr *kmsg)
{
	struct io_sr_msg *zc = io_kiocb_to_cmd<struct io_sr_msg>(req);
	struct io_ring_ctx *ctx = req->ctx;
	int ret;

	if (zc->flags & IORING_RECVSENDF_FIXED_BUF) {
		ret = io_import_fixed(ITER_SOURCE, &kmsg->msg.msg_iter, req->imu, (u64)(uintptr_t)zc->buf,
				      (size_t)zc->len);
		if (unlikely(ret))
			return ret;
		kmsg->msg.sg_from_iter = io_sg_from_iter;
		return 0;
	}
	ret = import_ubuf(ITER_SOURCE, zc->buf, (size_t)zc->len, &kmsg->msg.msg_iter);
	if (unlikely(ret))
		return ret;
	if (ctx->user) {
		unsigned int pages = ((unsigned int)zc->len >> PAGE_SHIFT) + 2;

		ret = __io_account_mem(ctx->user, pages);
		if (unlikely(ret))
			return ret;
		io_notif_to_data(zc->notif)->account_pages += pages;
	}
	kmsg->msg.sg_from_iter = io_sg_from_iter_iovec;
	return 0;
}

/* What a zero-copy send that moved ret bytes (or failed) completes with;
 * -EAGAIN when it goes on later with the same data and notification. A
 * locked issue lets go of the notification now; a worker's is left to the
 * cleanup, since task work queued from a worker has no order against the
 * send's own completion. */
static int io_send_zc_result(struct io_kiocb *req, struct socket *sock, int ret, int min_ret,
			     unsigned int issue_flags)
{
	struct io_sr_msg *zc = io_kiocb_to_cmd<struct io_sr_msg>(req);
	int done = zc->done_io, res;

	if (io_net_again(req, sock, ret, min_ret, issue_flags, &res)) {
		/* The next attempt goes on with the same iterator. */
		if (req->opcode == IORING_OP_SEND_ZC && zc->done_io > done) {
			zc->len -= zc->done_io - done;
			zc->buf = (char __user *)zc->buf + (zc->done_io - done);
		}
		return -EAGAIN;
	}
	if (!(issue_flags & IO_URING_F_UNLOCKED)) {
		io_notif_flush(zc->notif);
		zc->notif = nullptr;
		io_netmsg_recycle(req, issue_flags);
	}
	io_req_set_res(req, res, IORING_CQEF_MORE);
	return IOU_OK;
}

static int io_send_zc_issue(struct io_kiocb *req, unsigned int issue_flags)
{
	struct io_sr_msg *zc = io_kiocb_to_cmd<struct io_sr_msg>(req);
	struct io_async_msghdr *kmsg = (struct io_async_msghdr *)req->async_data;
	struct socket *sock = sock_from_file(req->file);
	unsigned int msg_flags;
	int ret, min_ret = 0;

	if (unlikely(!sock))
		return -ENOTSOCK;
	if (!test_bit(SOCK_SUPPORT_ZC, &sock->flags))
		return -EOPNOTSUPP;
	if (!(req->flags & REQ_F_POLLED) && (zc->flags & IORING_RECVSENDF_POLL_FIRST))
		return -EAGAIN;
	if (req->opcode == IORING_OP_SEND_ZC) {
		if (!zc->done_io) {
			ret = io_send_zc_import(req, kmsg);
			if (unlikely(ret))
				return ret;
		}
	} else {
		kmsg->msg.msg_control_user = zc->msg_control;
		kmsg->msg.sg_from_iter = io_sg_from_iter_iovec;
	}
	msg_flags = zc->msg_flags;
	if (issue_flags & IO_URING_F_NONBLOCK)
		msg_flags |= MSG_DONTWAIT;
	if (msg_flags & MSG_WAITALL)
		min_ret = (int)iov_iter_count(&kmsg->msg.msg_iter);
	msg_flags &= ~MSG_INTERNAL_SENDMSG_FLAGS;
	kmsg->msg.msg_flags = msg_flags;
	kmsg->msg.msg_ubuf = &io_notif_to_data(zc->notif)->uarg;
	ret = sock_sendmsg(sock, &kmsg->msg);
	return io_send_zc_result(req, sock, ret, min_ret, issue_flags);
}

int io_send_zc(struct io_kiocb *req, unsigned int issue_flags) { return io_send_zc_issue(req, issue_flags); }
int io_sendmsg_zc(struct io_kiocb *req, unsigned int issue_flags) { return io_send_zc_issue(req, issue_flags); }

void io_send_zc_cleanup(struct io_kiocb *req)
{
	struct io_sr_msg *zc = io_kiocb_to_cmd<struct io_sr_msg>(req);

	if (req->flags & REQ_F_ASYNC_DATA)
		io_netmsg_iovec_free((struct io_async_msghdr *)req->async_data);
	if (zc->notif) {
		io_notif_flush(zc->notif);
		zc->notif = nullptr;
	}
}
