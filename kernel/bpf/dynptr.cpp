// Dynamic pointers: a handle a program keeps on its stack that names a
// window of memory with its length, kind and write permission, so that
// every access through it is checked here at run time rather than proved
// by the verifier.
//
// The handle is struct bpf_dynptr_kern: data (the object; null for a null
// pointer), size (the window's length in bits 0-23, the kind in bits
// 28-30, read-only in bit 31) and offset (the window's start inside the
// object). Local and ring-buffer kinds point at the memory itself; the
// packet kinds point at the packet's record and reach its bytes through
// the packet's own accessors. No XDP buffer exists in this system: nothing
// makes an XDP dynamic pointer, and its accesses find no bytes.
#include <korvu/bpf.h>
#include <korvu/bpf_dynptr.h>
#include <korvu/btf.h>
#include <korvu/bug.h>
#include <korvu/errno.h>
#include <korvu/filter.h>
#include <korvu/skbuff.h>
#include <korvu/string.h>

static_assert(sizeof(struct bpf_dynptr_kern) == sizeof(struct bpf_dynptr));
static_assert(alignof(struct bpf_dynptr_kern) == alignof(struct bpf_dynptr));

static struct bpf_dynptr_kern *kern(const struct bpf_dynptr *p)
{
	return (struct bpf_dynptr_kern *)(unsigned long)p;
}

static enum bpf_dynptr_type bpf_dynptr_get_type(const struct bpf_dynptr_kern *ptr)
{
	return (enum bpf_dynptr_type)((ptr->size & ~DYNPTR_RDONLY_BIT) >> DYNPTR_TYPE_SHIFT);
}

static void bpf_dynptr_set_type(struct bpf_dynptr_kern *ptr, enum bpf_dynptr_type type)
{
	ptr->size = (ptr->size & ~(0x7U << DYNPTR_TYPE_SHIFT)) | ((u32)type << DYNPTR_TYPE_SHIFT);
}

/* Keeps the kind and read-only bits. */
static void bpf_dynptr_set_size(struct bpf_dynptr_kern *ptr, u32 new_size)
{
	ptr->size = (ptr->size & ~DYNPTR_SIZE_MASK) | new_size;
}

/* An access of len bytes at offset must lie inside the window. */
static int bpf_dynptr_check_off_len(const struct bpf_dynptr_kern *ptr, u32 offset, u32 len)
{
	u32 size = __bpf_dynptr_size(ptr);

	if (len > size || offset > size - len)
		return -E2BIG;
	return 0;
}

extern "C" {

void bpf_dynptr_init(struct bpf_dynptr_kern *ptr, void *data, enum bpf_dynptr_type type, u32 offset, u32 size)
{
	ptr->data = data;
	ptr->offset = offset;
	ptr->size = size;
	bpf_dynptr_set_type(ptr, type);
}

void bpf_dynptr_set_null(struct bpf_dynptr_kern *ptr) { memset(ptr, 0, sizeof(*ptr)); }

void bpf_dynptr_set_rdonly(struct bpf_dynptr_kern *ptr) { ptr->size |= DYNPTR_RDONLY_BIT; }

int bpf_dynptr_check_size(u32 size) { return size > DYNPTR_MAX_SIZE ? -E2BIG : 0; }

u32 __bpf_dynptr_size(const struct bpf_dynptr_kern *ptr) { return ptr->size & DYNPTR_SIZE_MASK; }

bool __bpf_dynptr_is_rdonly(const struct bpf_dynptr_kern *ptr) { return ptr->size & DYNPTR_RDONLY_BIT; }

const void *__bpf_dynptr_data(const struct bpf_dynptr_kern *ptr, u32 len)
{
	return bpf_dynptr_slice((const struct bpf_dynptr *)ptr, 0, nullptr, len);
}

void *__bpf_dynptr_data_rw(const struct bpf_dynptr_kern *ptr, u32 len)
{
	if (__bpf_dynptr_is_rdonly(ptr))
		return nullptr;
	return (void *)__bpf_dynptr_data(ptr, len);
}

/* ---- helpers ---- */

u64 bpf_dynptr_from_mem(u64 data, u64 size, u64 flags, u64 ptr, u64)
{
	struct bpf_dynptr_kern *dp = (struct bpf_dynptr_kern *)(unsigned long)ptr;
	int err;

	/* The verifier passes a size that fits the memory, but not one
	 * known to fit the window. */
	err = size > U32_MAX ? -E2BIG : bpf_dynptr_check_size((u32)size);
	if (!err && flags)
		err = -EINVAL;
	if (err) {
		bpf_dynptr_set_null(dp);
		return (u64)(s64)err;
	}
	bpf_dynptr_init(dp, (void *)(unsigned long)data, BPF_DYNPTR_TYPE_LOCAL, 0, (u32)size);
	return 0;
}

const struct bpf_func_proto bpf_dynptr_from_mem_proto = {
	.func = bpf_dynptr_from_mem,
	.ret_type = RET_INTEGER,
	.arg1_type = ARG_PTR_TO_UNINIT_MEM,
	.arg2_type = ARG_CONST_SIZE_OR_ZERO,
	.arg3_type = ARG_ANYTHING,
	.arg4_type = (enum bpf_arg_type)((u32)ARG_PTR_TO_DYNPTR | DYNPTR_TYPE_LOCAL | MEM_UNINIT),
};

static int __bpf_dynptr_read(void *dst, u32 len, const struct bpf_dynptr_kern *src, u32 offset, u64 flags)
{
	enum bpf_dynptr_type type;
	int err;

	if (!src->data || flags)
		return -EINVAL;
	err = bpf_dynptr_check_off_len(src, offset, len);
	if (err)
		return err;
	type = bpf_dynptr_get_type(src);
	switch (type) {
	case BPF_DYNPTR_TYPE_LOCAL:
	case BPF_DYNPTR_TYPE_RINGBUF:
		/* Two dynamic pointers may cover parts of one value. */
		memmove(dst, (const char *)src->data + src->offset + offset, len);
		return 0;
	case BPF_DYNPTR_TYPE_SKB:
		return __bpf_skb_load_bytes((const struct sk_buff *)src->data, src->offset + offset, dst, len);
	case BPF_DYNPTR_TYPE_XDP:
		return -EOPNOTSUPP;
	default:
		WARN_ONCE(true, "bpf_dynptr_read: unknown dynptr type %d\n", type);
		return -EFAULT;
	}
}

u64 bpf_dynptr_read(u64 dst, u64 len, u64 src, u64 offset, u64 flags)
{
	if (len > U32_MAX || offset > U32_MAX)
		return (u64)(s64)-E2BIG;
	return (u64)(s64)__bpf_dynptr_read((void *)(unsigned long)dst, (u32)len,
					   (const struct bpf_dynptr_kern *)(unsigned long)src, (u32)offset, flags);
}

const struct bpf_func_proto bpf_dynptr_read_proto = {
	.func = bpf_dynptr_read,
	.ret_type = RET_INTEGER,
	.arg1_type = ARG_PTR_TO_UNINIT_MEM,
	.arg2_type = ARG_CONST_SIZE_OR_ZERO,
	.arg3_type = (enum bpf_arg_type)((u32)ARG_PTR_TO_DYNPTR | MEM_RDONLY),
	.arg4_type = ARG_ANYTHING,
	.arg5_type = ARG_ANYTHING,
};

static int __bpf_dynptr_write(const struct bpf_dynptr_kern *dst, u32 offset, const void *src, u32 len, u64 flags)
{
	enum bpf_dynptr_type type;
	int err;

	if (!dst->data || __bpf_dynptr_is_rdonly(dst))
		return -EINVAL;
	err = bpf_dynptr_check_off_len(dst, offset, len);
	if (err)
		return err;
	type = bpf_dynptr_get_type(dst);
	switch (type) {
	case BPF_DYNPTR_TYPE_LOCAL:
	case BPF_DYNPTR_TYPE_RINGBUF:
		if (flags)
			return -EINVAL;
		memmove((char *)dst->data + dst->offset + offset, src, len);
		return 0;
	case BPF_DYNPTR_TYPE_SKB:
		/* The flags are the packet store's own. */
		return __bpf_skb_store_bytes((struct sk_buff *)dst->data, dst->offset + offset, src, len, flags);
	case BPF_DYNPTR_TYPE_XDP:
		return flags ? -EINVAL : -EOPNOTSUPP;
	default:
		WARN_ONCE(true, "bpf_dynptr_write: unknown dynptr type %d\n", type);
		return -EFAULT;
	}
}

u64 bpf_dynptr_write(u64 dst, u64 offset, u64 src, u64 len, u64 flags)
{
	if (len > U32_MAX || offset > U32_MAX)
		return (u64)(s64)-E2BIG;
	return (u64)(s64)__bpf_dynptr_write((const struct bpf_dynptr_kern *)(unsigned long)dst, (u32)offset,
					    (const void *)(unsigned long)src, (u32)len, flags);
}

const struct bpf_func_proto bpf_dynptr_write_proto = {
	.func = bpf_dynptr_write,
	.ret_type = RET_INTEGER,
	.arg1_type = (enum bpf_arg_type)((u32)ARG_PTR_TO_DYNPTR | MEM_RDONLY),
	.arg2_type = ARG_ANYTHING,
	.arg3_type = (enum bpf_arg_type)((u32)ARG_PTR_TO_MEM | MEM_RDONLY),
	.arg4_type = ARG_CONST_SIZE_OR_ZERO,
	.arg5_type = ARG_ANYTHING,
};

u64 bpf_dynptr_data(u64 ptr, u64 offset, u64 len, u64, u64)
{
	const struct bpf_dynptr_kern *dp = (const struct bpf_dynptr_kern *)(unsigned long)ptr;
	enum bpf_dynptr_type type;

	if (!dp->data || offset > U32_MAX || len > U32_MAX)
		return 0;
	if (bpf_dynptr_check_off_len(dp, (u32)offset, (u32)len) || __bpf_dynptr_is_rdonly(dp))
		return 0;
	type = bpf_dynptr_get_type(dp);
	switch (type) {
	case BPF_DYNPTR_TYPE_LOCAL:
	case BPF_DYNPTR_TYPE_RINGBUF:
		return (u64)(unsigned long)((char *)dp->data + dp->offset + offset);
	case BPF_DYNPTR_TYPE_SKB:
	case BPF_DYNPTR_TYPE_XDP:
		/* Packet bytes are reached through a slice, which may copy. */
		return 0;
	default:
		WARN_ONCE(true, "bpf_dynptr_data: unknown dynptr type %d\n", type);
		return 0;
	}
}

const struct bpf_func_proto bpf_dynptr_data_proto = {
	.func = bpf_dynptr_data,
	.ret_type = RET_PTR_TO_DYNPTR_MEM_OR_NULL,
	.arg1_type = (enum bpf_arg_type)((u32)ARG_PTR_TO_DYNPTR | MEM_RDONLY),
	.arg2_type = ARG_ANYTHING,
	.arg3_type = ARG_CONST_ALLOC_SIZE_OR_ZERO,
};

/* ---- kernel functions ---- */

__bpf_kfunc void *bpf_dynptr_slice(const struct bpf_dynptr *p, u32 offset, void *buffer__opt, u32 buffer__szk)
{
	const struct bpf_dynptr_kern *ptr = kern(p);
	enum bpf_dynptr_type type;
	u32 len = buffer__szk;

	if (!ptr->data || bpf_dynptr_check_off_len(ptr, offset, len))
		return nullptr;
	type = bpf_dynptr_get_type(ptr);
	switch (type) {
	case BPF_DYNPTR_TYPE_LOCAL:
	case BPF_DYNPTR_TYPE_RINGBUF:
		return (char *)ptr->data + ptr->offset + offset;
	case BPF_DYNPTR_TYPE_SKB: {
		const struct sk_buff *skb = (const struct sk_buff *)ptr->data;
		u32 at = ptr->offset + offset;

		if (at > INT_MAX)
			return nullptr;
		/* In place when linear; else gathered into the buffer. */
		if (buffer__opt)
			return skb_header_pointer(skb, (int)at, (int)len, buffer__opt);
		if (skb_headlen(skb) >= at && skb_headlen(skb) - at >= len)
			return skb->data + at;
		return nullptr;
	}
	case BPF_DYNPTR_TYPE_XDP:
		return nullptr;
	default:
		WARN_ONCE(true, "unknown dynptr type %d\n", type);
		return nullptr;
	}
}

__bpf_kfunc void *bpf_dynptr_slice_rdwr(const struct bpf_dynptr *p, u32 offset, void *buffer__opt, u32 buffer__szk)
{
	const struct bpf_dynptr_kern *ptr = kern(p);

	if (!ptr->data || __bpf_dynptr_is_rdonly(ptr))
		return nullptr;
	return bpf_dynptr_slice(p, offset, buffer__opt, buffer__szk);
}

__bpf_kfunc int bpf_dynptr_adjust(const struct bpf_dynptr *p, u32 start, u32 end)
{
	struct bpf_dynptr_kern *ptr = kern(p);

	if (!ptr->data || start > end)
		return -EINVAL;
	if (end > __bpf_dynptr_size(ptr))
		return -ERANGE;
	ptr->offset += start;
	bpf_dynptr_set_size(ptr, end - start);
	return 0;
}

__bpf_kfunc bool bpf_dynptr_is_null(const struct bpf_dynptr *p) { return !kern(p)->data; }

__bpf_kfunc bool bpf_dynptr_is_rdonly(const struct bpf_dynptr *p)
{
	const struct bpf_dynptr_kern *ptr = kern(p);

	return ptr->data && __bpf_dynptr_is_rdonly(ptr);
}

__bpf_kfunc u32 bpf_dynptr_size(const struct bpf_dynptr *p)
{
	const struct bpf_dynptr_kern *ptr = kern(p);

	if (!ptr->data)
		return (u32)-EINVAL;
	return __bpf_dynptr_size(ptr);
}

__bpf_kfunc int bpf_dynptr_clone(const struct bpf_dynptr *p, struct bpf_dynptr *clone__uninit)
{
	const struct bpf_dynptr_kern *ptr = kern(p);
	struct bpf_dynptr_kern *clone = kern(clone__uninit);

	if (!ptr->data) {
		bpf_dynptr_set_null(clone);
		return -EINVAL;
	}
	*clone = *ptr;
	return 0;
}

} // extern "C"
