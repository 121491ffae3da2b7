/* The argument record of clone3: every field 64-bit, little-endian. */
#pragma once

#include <korvu/types.h>

struct clone_args {
	u64 flags;
	u64 pidfd;
	u64 child_tid;
	u64 parent_tid;
	u64 exit_signal;
	u64 stack;
	u64 stack_size;
	u64 tls;
	u64 set_tid;
	u64 set_tid_size;
	u64 cgroup;
};

/* The sizes of the record's versions: up to tls, up to set_tid_size, up
 * to cgroup. */
#define CLONE_ARGS_SIZE_VER0 64
#define CLONE_ARGS_SIZE_VER1 80
#define CLONE_ARGS_SIZE_VER2 88

static_assert(sizeof(struct clone_args) == CLONE_ARGS_SIZE_VER2);
