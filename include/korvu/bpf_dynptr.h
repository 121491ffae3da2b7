/* Dynamic pointers: a 16-byte handle on a program's stack naming a window
 * of memory with its length, kind and write permission, checked by every
 * access at run time. */
#pragma once

#include <korvu/bpf_verifier.h>
#include <korvu/compiler.h>
#include <korvu/types.h>
#include <uapi/korvu/bpf.h>

/* The kernel's view of struct bpf_dynptr. data null: the pointer is null.
 * size: bits 0-23 the window's length, bits 28-30 the kind, bit 31 set
 * for read-only. offset: the window's start inside the object. */
struct bpf_dynptr_kern {
	void *data;
	u32 size;
	u32 offset;
} __aligned(8);

#define DYNPTR_MAX_SIZE ((1U << 24) - 1)
#define DYNPTR_TYPE_SHIFT 28
#define DYNPTR_SIZE_MASK 0xffffffU
#define DYNPTR_RDONLY_BIT (1U << 31)

extern "C" {

void bpf_dynptr_init(struct bpf_dynptr_kern *ptr, void *data, enum bpf_dynptr_type type, u32 offset, u32 size);
void bpf_dynptr_set_null(struct bpf_dynptr_kern *ptr);
void bpf_dynptr_set_rdonly(struct bpf_dynptr_kern *ptr);
/* -E2BIG for a window larger than a dynamic pointer can name. */
int bpf_dynptr_check_size(u32 size);
u32 __bpf_dynptr_size(const struct bpf_dynptr_kern *ptr);
bool __bpf_dynptr_is_rdonly(const struct bpf_dynptr_kern *ptr);
/* The first len bytes of the window, or null where no direct pointer
 * exists; the _rw form is null for a read-only pointer too. */
const void *__bpf_dynptr_data(const struct bpf_dynptr_kern *ptr, u32 len);
void *__bpf_dynptr_data_rw(const struct bpf_dynptr_kern *ptr, u32 len);

/* The kernel functions every program type may call. */
void *bpf_dynptr_slice(const struct bpf_dynptr *p, u32 offset, void *buffer__opt, u32 buffer__szk);
void *bpf_dynptr_slice_rdwr(const struct bpf_dynptr *p, u32 offset, void *buffer__opt, u32 buffer__szk);
int bpf_dynptr_adjust(const struct bpf_dynptr *p, u32 start, u32 end);
bool bpf_dynptr_is_null(const struct bpf_dynptr *p);
bool bpf_dynptr_is_rdonly(const struct bpf_dynptr *p);
u32 bpf_dynptr_size(const struct bpf_dynptr *p);
int bpf_dynptr_clone(const struct bpf_dynptr *p, struct bpf_dynptr *clone__uninit);

/* The helpers. */
u64 bpf_dynptr_from_mem(u64 data, u64 size, u64 flags, u64 ptr, u64);
u64 bpf_dynptr_read(u64 dst, u64 len, u64 src, u64 offset, u64 flags);
u64 bpf_dynptr_write(u64 dst, u64 offset, u64 src, u64 len, u64 flags);
u64 bpf_dynptr_data(u64 ptr, u64 offset, u64 len, u64, u64);
extern const struct bpf_func_proto bpf_dynptr_from_mem_proto;
extern const struct bpf_func_proto bpf_dynptr_read_proto;
extern const struct bpf_func_proto bpf_dynptr_write_proto;
extern const struct bpf_func_proto bpf_dynptr_data_proto;

}
