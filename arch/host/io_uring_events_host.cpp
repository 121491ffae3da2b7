// The ring's trace events on the host: the shared completion code calls
// the completion and overflow tracepoints, whose records and writers live
// in the image only (io_uring/io_uring_events.cpp), so the host defines
// those bare tracepoints.
#include <trace/events/io_uring.h>

DEFINE_TRACE(io_uring_complete,
	     TP_PROTO(struct io_ring_ctx *ctx, void *req, u64 user_data, int res, unsigned cflags, u64 extra1,
		      u64 extra2),
	     TP_ARGS(ctx, req, user_data, res, cflags, extra1, extra2));
DEFINE_TRACE(io_uring_cqe_overflow,
	     TP_PROTO(void *ctx, unsigned long long user_data, s32 res, u32 cflags, void *ocqe),
	     TP_ARGS(ctx, user_data, res, cflags, ocqe));
