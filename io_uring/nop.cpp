// The no-op: completes at once, with 0 or with the result it is given.
#include <korvu/errno.h>

#include "io_uring.h"

struct io_nop {
	struct file *file;
	int result;
};

int io_nop_prep(struct io_kiocb *req, const struct io_uring_sqe *sqe)
{
	struct io_nop *nop = io_kiocb_to_cmd<struct io_nop>(req);
	u32 flags = READ_ONCE(sqe->nop_flags);

	if (flags & ~IORING_NOPF_INJECT_RESULT)
		return -EINVAL;
	nop->result = (flags & IORING_NOPF_INJECT_RESULT) ? (int)READ_ONCE(sqe->len) : 0;
	return 0;
}

int io_nop(struct io_kiocb *req, unsigned int issue_flags)
{
	struct io_nop *nop = io_kiocb_to_cmd<struct io_nop>(req);

	if (nop->result < 0)
		req_set_fail(req);
	io_req_set_res(req, nop->result, 0);
	return IOU_OK;
}
