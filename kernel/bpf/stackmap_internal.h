/* The stack trace map's steps after a chain is taken, shared by the
 * helpers that take it. */
#pragma once

#include <korvu/bpf.h>
#include <korvu/perf_event.h>

/* The id of trace (after the skipped frames) in map, recording it when
 * new: the id, or -EFAULT, -EEXIST, -ENOMEM. */
long __bpf_get_stackid(struct bpf_map *map, struct perf_callchain_entry *trace, u64 flags);
/* Refusals of the copying helpers' flags and size: 0 or -EINVAL. */
int bpf_stack_check_flags(u64 flags, u32 size);
/* The frames after the skipped ones into buf, as addresses or as the
 * addresses of build-id entries still to be resolved, the rest zeroed:
 * bytes written, or -EFAULT (buf zeroed) when the chain is shorter than
 * the skip. */
long bpf_stack_copy_frames(const struct perf_callchain_entry *trace, void *buf, u32 size, u64 flags);
/* User frames' addresses in id_offs[].ip become build ids and offsets
 * where the address space can be read now. */
void stack_map_get_build_id_offset(struct bpf_stack_build_id *id_offs, u32 trace_nr, bool user, bool may_fault);
