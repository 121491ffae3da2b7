// The maple tree's trace events on the host: the tree calls their
// tracepoints, whose records and writers live in the image only
// (lib/maple_tree_trace.cpp), so the host defines the bare tracepoints.
#include <trace/events/maple_tree.h>

DEFINE_TRACE(ma_op, TP_PROTO(const char *fn, struct ma_state *mas), TP_ARGS(fn, mas));
DEFINE_TRACE(ma_read, TP_PROTO(const char *fn, struct ma_state *mas), TP_ARGS(fn, mas));
DEFINE_TRACE(ma_write, TP_PROTO(const char *fn, struct ma_state *mas, unsigned long piv, void *val),
	     TP_ARGS(fn, mas, piv, val));
