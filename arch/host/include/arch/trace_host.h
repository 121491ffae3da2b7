// The last entry the tracing error log was given on the host.
#pragma once

#include <korvu/types.h>

struct trace_array;

struct host_trace_err {
	char loc[64];
	char cmd[256];
	const char *msg;
	u8 type;
	u16 pos;
	unsigned int count;
};

extern "C" {
extern struct host_trace_err host_last_trace_err;
void tracing_log_err(struct trace_array *tr, const char *loc, const char *cmd, const char **errs, u8 type,
		     u16 pos);
}
