/* Trace events of the IPv6 routing tables (trace system "fib6").
 *
 * fib6_table_lookup fires once per table lookup with the flow and what
 * selection chose (the null entry when nothing matched). */
#pragma once

#include <korvu/tracepoint.h>

struct net;
struct fib6_result;
struct fib6_table;
struct flowi6;

DECLARE_TRACE(fib6_table_lookup,
			TP_PROTO(const struct net *net, const struct fib6_result *res, struct fib6_table *table,
				 const struct flowi6 *flp),
			TP_ARGS(net, res, table, flp));

extern "C" {
/* The empty probe of the event's signature. */
void __probestub_fib6_table_lookup(void *data, const struct net *net, const struct fib6_result *res,
				   struct fib6_table *table, const struct flowi6 *flp);
/* Hands the four arguments to the BPF programs attached to the event. */
void __bpf_trace_fib6_table_lookup(void *link, const struct net *net, const struct fib6_result *res,
				   struct fib6_table *table, const struct flowi6 *flp);
}
