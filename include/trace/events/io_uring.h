/* Submission-ring trace events (trace system "io_uring"): ring set-up and
 * registration, each request's way through submission, linking,
 * deferral, the worker pool, polling and completion, overflows, failures
 * and task-work runs. Defined in io_uring/io_uring_events.cpp, which
 * includes the ring's own declarations first: the assignments read
 * requests and SQEs. */
#if !defined(TRACE_EVENTS_IO_URING_H) || defined(TRACE_EVENT_EMIT)
#define TRACE_EVENTS_IO_URING_H

#include <korvu/trace_event_define.h>
#include <korvu/types.h>

/* Events that take a request pull the ring, user_data and opcode out of it themselves, so a call
   site passes just the pointer, and req->ctx has to be set before any of them fires. Those that
   record user_data from the request read req->cqe.user_data, so that must already be filled in as
   well. Second requests are treated differently: target_req in io_uring_link and link in
   io_uring_fail_link are stored as bare addresses and not looked into. This declaration is enough
   for the prototypes, but wherever the assignments are expanded the complete type must be visible. */
struct io_kiocb;
/* Only io_uring_complete names this type in its prototype; other events take the ring as void * or
   reach it through req->ctx. In the records it is just an address that tells rings apart, and the
   print formats show it with %p without following it. io_uring_submit_req is the one event that
   reads inside the ring: it masks req->ctx->flags with IORING_SETUPF_SQPOLL. Its sq_thread field
   is a bool, so whichever bit the mask leaves set becomes true and prints as 1; a narrower integer
   field could drop a high bit and show 0. */
struct io_ring_ctx;
/* Read only by io_uring_req_failed, which takes the opcode, its name and user_data from the SQE
   rather than from the request, unlike the other events that print an opcode name. The values are
   copied into the record when the event fires, so printing it later does not depend on the SQE
   still holding them. Two recorded names differ from their source: op_flags comes from rw_flags,
   and pad1 from the first element of __pad2. As an example of the narrowing of ioprio, a submitted
   0x2004 is recorded as 0x04 and prints as prio=4. */
struct io_uring_sqe;
/* Needed for the work field of io_uring_queue_async_work. That event stores &req->work, the
   address of a member inside the request itself, so nothing in the work item is read and the
   pointer means something only as long as the request exists. The same event's rw argument serves
   as a yes or no: any nonzero value prints as "hashed", zero as "normal". */
struct io_wq_work;

/* Field lists like this one are macros that take other macros: whoever expands the list supplies
   F, A and S and so decides what each entry turns into. F(type, name) is a fixed-size value that
   TP_ASSIGN must fill through __entry, while S(name, source) is a string whose source expression
   stands in the list itself, which is why op_str has no assignment in the events below and is read
   back with __get_str. Such a source uses the event's own parameter names, req or sqe, so renaming
   a parameter in TP_PROTO means changing the list too. The header can be read again while
   TRACE_EVENT_EMIT is defined; defining a list again is legal because its text is identical each
   time. */
#define IO_URING_CREATE_FIELDS(F, A, S) \
	F(int, fd)                      \
	F(void *, ctx)                  \
	F(u32, sq_entries)              \
	F(u32, cq_entries)              \
	F(u32, flags)

/* The arguments are the trace system, the event name, the prototype, the argument names, the field
   list, the assignments and the text format, and the later events follow the same pattern. TP_ARGS
   must name the parameters of TP_PROTO in the same order. TP_ASSIGN sees the live arguments, but
   TP_PRINT works from the record alone through REC, so a value that is to be printed must first be
   a field; adding one means touching the list, the assignment and the format together. Record
   order and print order are independent: here fd is the first field but prints after the ring.
   With fd 5, 8 and 16 entries and no flags, the text after the ring pointer is "fd 5 sq size 8, cq
   size 16, flags 0x0". */
TRACE_EVENT_SINGLE("io_uring", io_uring_create,
		   TP_PROTO(int fd, void *ctx, u32 sq_entries, u32 cq_entries, u32 flags),
		   TP_ARGS(fd, ctx, sq_entries, cq_entries, flags), IO_URING_CREATE_FIELDS,
		   TP_ASSIGN(__entry->fd = fd; __entry->ctx = ctx; __entry->sq_entries = sq_entries;
			     __entry->cq_entries = cq_entries; __entry->flags = flags;),
		   TP_PRINT("ring %p, fd %d sq size %d, cq size %d, flags 0x%x", REC->ctx, REC->fd, REC->sq_entries,
			    REC->cq_entries, REC->flags))

#define IO_URING_REGISTER_FIELDS(F, A, S) \
	F(void *, ctx)                    \
	F(unsigned, opcode)               \
	F(unsigned, nr_files)             \
	F(unsigned, nr_bufs)              \
	F(long, ret)

TRACE_EVENT_SINGLE("io_uring", io_uring_register,
		   TP_PROTO(void *ctx, unsigned opcode, unsigned nr_files, unsigned nr_bufs, long ret),
		   TP_ARGS(ctx, opcode, nr_files, nr_bufs, ret), IO_URING_REGISTER_FIELDS,
		   TP_ASSIGN(__entry->ctx = ctx; __entry->opcode = opcode; __entry->nr_files = nr_files;
			     __entry->nr_bufs = nr_bufs; __entry->ret = ret;),
		   TP_PRINT("ring %p, opcode %d, nr_user_files %d, nr_user_bufs %d, ret %ld", REC->ctx, REC->opcode,
			    REC->nr_files, REC->nr_bufs, REC->ret))

#define IO_URING_FILE_GET_FIELDS(F, A, S) \
	F(void *, ctx)                    \
	F(void *, req)                    \
	F(u64, user_data)                 \
	F(int, fd)

TRACE_EVENT_SINGLE("io_uring", io_uring_file_get, TP_PROTO(struct io_kiocb *req, int fd), TP_ARGS(req, fd),
		   IO_URING_FILE_GET_FIELDS,
		   TP_ASSIGN(__entry->ctx = req->ctx; __entry->req = req; __entry->user_data = req->cqe.user_data;
			     __entry->fd = fd;),
		   TP_PRINT("ring %p, req %p, user_data 0x%llx, fd %d", REC->ctx, REC->req,
			    (unsigned long long)REC->user_data, REC->fd))

#define IO_URING_QUEUE_ASYNC_WORK_FIELDS(F, A, S) \
	F(void *, ctx)                            \
	F(void *, req)                            \
	F(u64, user_data)                         \
	F(u8, opcode)                             \
	F(unsigned long long, flags)              \
	F(struct io_wq_work *, work)              \
	F(int, rw)                                \
	S(op_str, io_uring_get_opcode(req->opcode))

TRACE_EVENT_SINGLE("io_uring", io_uring_queue_async_work, TP_PROTO(struct io_kiocb *req, int rw), TP_ARGS(req, rw),
		   IO_URING_QUEUE_ASYNC_WORK_FIELDS,
		   TP_ASSIGN(__entry->ctx = req->ctx; __entry->req = req; __entry->user_data = req->cqe.user_data;
			     __entry->opcode = req->opcode; __entry->flags = (unsigned long long)req->flags;
			     __entry->work = &req->work; __entry->rw = rw;),
		   TP_PRINT("ring %p, request %p, user_data 0x%llx, opcode %s, flags 0x%llx, %s queue, work %p", REC->ctx,
			    REC->req, (unsigned long long)REC->user_data, __get_str(op_str), REC->flags,
			    REC->rw ? "hashed" : "normal", REC->work))

#define IO_URING_DEFER_FIELDS(F, A, S) \
	F(void *, ctx)                 \
	F(void *, req)                 \
	F(unsigned long long, data)    \
	F(u8, opcode)                  \
	S(op_str, io_uring_get_opcode(req->opcode))

TRACE_EVENT_SINGLE("io_uring", io_uring_defer, TP_PROTO(struct io_kiocb *req), TP_ARGS(req), IO_URING_DEFER_FIELDS,
		   TP_ASSIGN(__entry->ctx = req->ctx; __entry->req = req; __entry->data = req->cqe.user_data;
			     __entry->opcode = req->opcode;),
		   TP_PRINT("ring %p, request %p, user_data 0x%llx, opcode %s", REC->ctx, REC->req, REC->data,
			    __get_str(op_str)))

#define IO_URING_LINK_FIELDS(F, A, S) \
	F(void *, ctx)                \
	F(void *, req)                \
	F(void *, target_req)

TRACE_EVENT_SINGLE("io_uring", io_uring_link, TP_PROTO(struct io_kiocb *req, struct io_kiocb *target_req),
		   TP_ARGS(req, target_req), IO_URING_LINK_FIELDS,
		   TP_ASSIGN(__entry->ctx = req->ctx; __entry->req = req; __entry->target_req = target_req;),
		   TP_PRINT("ring %p, request %p linked after %p", REC->ctx, REC->req, REC->target_req))

#define IO_URING_CQRING_WAIT_FIELDS(F, A, S) \
	F(void *, ctx)                       \
	F(int, min_events)

TRACE_EVENT_SINGLE("io_uring", io_uring_cqring_wait, TP_PROTO(void *ctx, int min_events), TP_ARGS(ctx, min_events),
		   IO_URING_CQRING_WAIT_FIELDS, TP_ASSIGN(__entry->ctx = ctx; __entry->min_events = min_events;),
		   TP_PRINT("ring %p, min_events %d", REC->ctx, REC->min_events))

#define IO_URING_FAIL_LINK_FIELDS(F, A, S) \
	F(void *, ctx)                     \
	F(void *, req)                     \
	F(unsigned long long, user_data)   \
	F(u8, opcode)                      \
	F(void *, link)                    \
	S(op_str, io_uring_get_opcode(req->opcode))

TRACE_EVENT_SINGLE("io_uring", io_uring_fail_link, TP_PROTO(struct io_kiocb *req, struct io_kiocb *link),
		   TP_ARGS(req, link), IO_URING_FAIL_LINK_FIELDS,
		   TP_ASSIGN(__entry->ctx = req->ctx; __entry->req = req; __entry->user_data = req->cqe.user_data;
			     __entry->opcode = req->opcode; __entry->link = link;),
		   TP_PRINT("ring %p, request %p, user_data 0x%llx, opcode %s, link %p", REC->ctx, REC->req,
			    REC->user_data, __get_str(op_str), REC->link))

#define IO_URING_COMPLETE_FIELDS(F, A, S) \
	F(void *, ctx)                    \
	F(void *, req)                    \
	F(u64, user_data)                 \
	F(int, res)                       \
	F(unsigned, cflags)               \
	F(u64, extra1)                    \
	F(u64, extra2)

TRACE_EVENT_SINGLE("io_uring", io_uring_complete,
		   TP_PROTO(struct io_ring_ctx *ctx, void *req, u64 user_data, int res, unsigned cflags, u64 extra1,
			    u64 extra2),
		   TP_ARGS(ctx, req, user_data, res, cflags, extra1, extra2), IO_URING_COMPLETE_FIELDS,
		   TP_ASSIGN(__entry->ctx = ctx; __entry->req = req; __entry->user_data = user_data; __entry->res = res;
			     __entry->cflags = cflags; __entry->extra1 = extra1; __entry->extra2 = extra2;),
		   TP_PRINT("ring %p, req %p, user_data 0x%llx, result %d, cflags 0x%x extra1 %llu extra2 %llu ",
			    REC->ctx, REC->req, (unsigned long long)REC->user_data, REC->res, REC->cflags,
			    (unsigned long long)REC->extra1, (unsigned long long)REC->extra2))

#define IO_URING_SUBMIT_REQ_FIELDS(F, A, S) \
	F(void *, ctx)                      \
	F(void *, req)                      \
	F(unsigned long long, user_data)    \
	F(u8, opcode)                       \
	F(unsigned long long, flags)        \
	F(bool, sq_thread)                  \
	S(op_str, io_uring_get_opcode(req->opcode))

TRACE_EVENT_SINGLE("io_uring", io_uring_submit_req, TP_PROTO(struct io_kiocb *req), TP_ARGS(req),
		   IO_URING_SUBMIT_REQ_FIELDS,
		   TP_ASSIGN(__entry->ctx = req->ctx; __entry->req = req; __entry->user_data = req->cqe.user_data;
			     __entry->opcode = req->opcode; __entry->flags = (unsigned long long)req->flags;
			     __entry->sq_thread = req->ctx->flags & IORING_SETUPF_SQPOLL;),
		   TP_PRINT("ring %p, req %p, user_data 0x%llx, opcode %s, flags 0x%llx, sq_thread %d", REC->ctx,
			    REC->req, REC->user_data, __get_str(op_str), REC->flags, REC->sq_thread))

#define IO_URING_POLL_ARM_FIELDS(F, A, S) \
	F(void *, ctx)                    \
	F(void *, req)                    \
	F(unsigned long long, user_data)  \
	F(u8, opcode)                     \
	F(int, mask)                      \
	F(int, events)                    \
	S(op_str, io_uring_get_opcode(req->opcode))

TRACE_EVENT_SINGLE("io_uring", io_uring_poll_arm, TP_PROTO(struct io_kiocb *req, int mask, int events),
		   TP_ARGS(req, mask, events), IO_URING_POLL_ARM_FIELDS,
		   TP_ASSIGN(__entry->ctx = req->ctx; __entry->req = req; __entry->user_data = req->cqe.user_data;
			     __entry->opcode = req->opcode; __entry->mask = mask; __entry->events = events;),
		   TP_PRINT("ring %p, req %p, user_data 0x%llx, opcode %s, mask 0x%x, events 0x%x", REC->ctx, REC->req,
			    REC->user_data, __get_str(op_str), REC->mask, REC->events))

#define IO_URING_TASK_ADD_FIELDS(F, A, S) \
	F(void *, ctx)                    \
	F(void *, req)                    \
	F(unsigned long long, user_data)  \
	F(u8, opcode)                     \
	F(int, mask)                      \
	S(op_str, io_uring_get_opcode(req->opcode))

TRACE_EVENT_SINGLE("io_uring", io_uring_task_add, TP_PROTO(struct io_kiocb *req, int mask), TP_ARGS(req, mask),
		   IO_URING_TASK_ADD_FIELDS,
		   TP_ASSIGN(__entry->ctx = req->ctx; __entry->req = req; __entry->user_data = req->cqe.user_data;
			     __entry->opcode = req->opcode; __entry->mask = mask;),
		   TP_PRINT("ring %p, req %p, user_data 0x%llx, opcode %s, mask %x", REC->ctx, REC->req, REC->user_data,
			    __get_str(op_str), REC->mask))

#define IO_URING_REQ_FAILED_FIELDS(F, A, S) \
	F(void *, ctx)                      \
	F(void *, req)                      \
	F(unsigned long long, user_data)    \
	F(u8, opcode)                       \
	F(u8, flags)                        \
	F(u8, ioprio)                       \
	F(u64, off)                         \
	F(u64, addr)                        \
	F(u32, len)                         \
	F(u32, op_flags)                    \
	F(u16, buf_index)                   \
	F(u16, personality)                 \
	F(u32, file_index)                  \
	F(u64, pad1)                        \
	F(u64, addr3)                       \
	F(int, error)                       \
	S(op_str, io_uring_get_opcode(sqe->opcode))

/* Every field but the error is the SQE's as submitted; ioprio keeps its
 * low eight bits. */
TRACE_EVENT_SINGLE("io_uring", io_uring_req_failed,
		   TP_PROTO(const struct io_uring_sqe *sqe, struct io_kiocb *req, int error), TP_ARGS(sqe, req, error),
		   IO_URING_REQ_FAILED_FIELDS,
		   TP_ASSIGN(__entry->ctx = req->ctx; __entry->req = req; __entry->user_data = sqe->user_data;
			     __entry->opcode = sqe->opcode; __entry->flags = sqe->flags;
			     __entry->ioprio = (u8)sqe->ioprio; __entry->off = sqe->off; __entry->addr = sqe->addr;
			     __entry->len = sqe->len; __entry->op_flags = sqe->rw_flags;
			     __entry->buf_index = sqe->buf_index; __entry->personality = sqe->personality;
			     __entry->file_index = sqe->file_index; __entry->pad1 = sqe->__pad2[0];
			     __entry->addr3 = sqe->addr3; __entry->error = error;),
		   TP_PRINT("ring %p, req %p, user_data 0x%llx, opcode %s, flags 0x%x, prio=%d, off=%llu, addr=%llu, "
			    "len=%u, rw_flags=0x%x, buf_index=%d, personality=%d, file_index=%d, pad=0x%llx, "
			    "addr3=%llx, error=%d",
			    REC->ctx, REC->req, REC->user_data, __get_str(op_str), REC->flags, REC->ioprio,
			    (unsigned long long)REC->off, (unsigned long long)REC->addr, REC->len, REC->op_flags,
			    REC->buf_index, REC->personality, REC->file_index, (unsigned long long)REC->pad1,
			    (unsigned long long)REC->addr3, REC->error))

#define IO_URING_CQE_OVERFLOW_FIELDS(F, A, S) \
	F(void *, ctx)                        \
	F(unsigned long long, user_data)      \
	F(s32, res)                           \
	F(u32, cflags)                        \
	F(void *, ocqe)

TRACE_EVENT_SINGLE("io_uring", io_uring_cqe_overflow,
		   TP_PROTO(void *ctx, unsigned long long user_data, s32 res, u32 cflags, void *ocqe),
		   TP_ARGS(ctx, user_data, res, cflags, ocqe), IO_URING_CQE_OVERFLOW_FIELDS,
		   TP_ASSIGN(__entry->ctx = ctx; __entry->user_data = user_data; __entry->res = res;
			     __entry->cflags = cflags; __entry->ocqe = ocqe;),
		   TP_PRINT("ring %p, user_data 0x%llx, res %d, cflags 0x%x, overflow_cqe %p", REC->ctx, REC->user_data,
			    REC->res, REC->cflags, REC->ocqe))

#define IO_URING_TASK_WORK_RUN_FIELDS(F, A, S) \
	F(void *, tctx)                        \
	F(unsigned int, count)

TRACE_EVENT_SINGLE("io_uring", io_uring_task_work_run, TP_PROTO(void *tctx, unsigned int count),
		   TP_ARGS(tctx, count), IO_URING_TASK_WORK_RUN_FIELDS,
		   TP_ASSIGN(__entry->tctx = tctx; __entry->count = count;),
		   TP_PRINT("tctx %p, count %u", REC->tctx, REC->count))

#define IO_URING_SHORT_WRITE_FIELDS(F, A, S) \
	F(void *, ctx)                       \
	F(u64, fpos)                         \
	F(u64, wanted)                       \
	F(u64, got)

TRACE_EVENT_SINGLE("io_uring", io_uring_short_write, TP_PROTO(void *ctx, u64 fpos, u64 wanted, u64 got),
		   TP_ARGS(ctx, fpos, wanted, got), IO_URING_SHORT_WRITE_FIELDS,
		   TP_ASSIGN(__entry->ctx = ctx; __entry->fpos = fpos; __entry->wanted = wanted; __entry->got = got;),
		   TP_PRINT("ring %p, fpos %lld, wanted %lld, got %lld", REC->ctx, (long long)REC->fpos,
			    (long long)REC->wanted, (long long)REC->got))

#define IO_URING_LOCAL_WORK_RUN_FIELDS(F, A, S) \
	F(void *, ctx)                          \
	F(int, count)                           \
	F(unsigned int, loops)

TRACE_EVENT_SINGLE("io_uring", io_uring_local_work_run, TP_PROTO(void *ctx, int count, unsigned int loops),
		   TP_ARGS(ctx, count, loops), IO_URING_LOCAL_WORK_RUN_FIELDS,
		   TP_ASSIGN(__entry->ctx = ctx; __entry->count = count; __entry->loops = loops;),
		   TP_PRINT("ring %p, count %d, loops %u", REC->ctx, REC->count, REC->loops))

#endif
