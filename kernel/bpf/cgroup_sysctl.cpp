// Sysctl programs: the current task's group's programs see each read and
// write of a /proc/sys file, its name and its current and new values, and
// may refuse the access or replace the value written.
#include <korvu/bpf-cgroup.h>
#include <korvu/bpf.h>
#include <korvu/bpf_insn.h>
#include <korvu/cgroup.h>
#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/mm.h>
#include <korvu/rcupdate.h>
#include <korvu/sched.h>
#include <korvu/slab.h>
#include <korvu/string.h>
#include <korvu/sysctl.h>

#include "cgroup_run.h"

// Collects a sysctl entry's current value and any incoming one into a context on the stack, runs
// the group's programs over it, then keeps or swaps the caller's buffer according to the verdict.
// The helpers below work on that same context while the programs run, so a value set by one
// program is what the next one reads. When a program is loaded, the functions at the end decide
// which helpers and fields it may use and turn its field accesses into loads and stores on the
// kernel's context.
extern "C" int __cgroup_bpf_run_filter_sysctl(struct ctl_table_header *head, const struct ctl_table *table, int write,
					      char **buf, size_t *pcount, loff_t *ppos,
					      enum cgroup_bpf_attach_type atype)
{
	struct bpf_sysctl_kern ctx = {
		.head = head,
		.table = table,
		.cur_val = nullptr,
		.cur_len = PAGE_SIZE,
		.new_val = nullptr,
		.new_len = 0,
		.new_updated = 0,
		.write = write,
		.ppos = ppos,
	};
	struct css_set *cset;
	// A private position keeps this extra read from moving the caller's *ppos.
	loff_t pos = 0;
	int ret;

	/* The programs decide what an unreadable value means: empty. */
	ctx.cur_val = (char *)kmalloc_track_caller(ctx.cur_len, GFP_KERNEL);
	if (!ctx.cur_val || table->proc_handler((struct ctl_table *)table, 0, ctx.cur_val, &ctx.cur_len, &pos))
		ctx.cur_len = 0;

	// Programs get a copy of at most one page; with 4096-byte pages, a 5000-byte write shows its
	// first 4096 bytes. The caller's buffer stays whole and goes on unless a program replaces it.
	if (write && *buf && *pcount) {
		ctx.new_val = (char *)kmalloc_track_caller(PAGE_SIZE, GFP_KERNEL);
		ctx.new_len = min_t(size_t, PAGE_SIZE, *pcount);
		if (ctx.new_val)
			memcpy(ctx.new_val, *buf, ctx.new_len);
		else
			ctx.new_len = 0;
	}

	// The task's css_set and its group are used only inside this section. Both buffers are
	// allocated before it because GFP_KERNEL may sleep.
	rcu_read_lock();
	cset = task_css_set(current);
	ret = cset ? bpf_prog_run_array_cg(&cset->dfl_cgrp->bpf, atype, &ctx, bpf_prog_run_cg, 0, nullptr) : 0;
	rcu_read_unlock();

	kfree(ctx.cur_val);
	// Ownership of new_val passes to the caller through *buf here, so it must not be freed as
	// well. After a refusal, or with no replacement, *buf and *pcount stay as they were and the
	// copy is dropped.
	if (ret == 0 && ctx.new_updated) {
		kvfree(*buf);
		*buf = ctx.new_val;
		*pcount = ctx.new_len;
	} else {
		kfree(ctx.new_val);
	}
	return ret;
}

/* ---- helpers ---- */

/* Bounded copy of one name; -E2BIG when it did not fit (the buffer still
 * ends in NUL). */
static ssize_t sysctl_cpy_name(char **bufp, size_t *lenp, const char *name)
{
	ssize_t ret = strscpy(*bufp, name, *lenp);

	// On success at least one byte of *lenp remains, because strscpy's count leaves out the NUL.
	// The next piece starts on that NUL and overwrites it.
	if (ret < 0)
		return ret;
	*bufp += ret;
	*lenp -= (size_t)ret;
	return ret;
}

/* The directories around an entry, outermost first, each followed by a
 * separator; the root's empty name adds nothing. */
static ssize_t sysctl_cpy_dir(const struct ctl_dir *dir, char **bufp, size_t *lenp, const char *start)
{
	ssize_t ret;

	if (!dir)
		return 0;
	// The parent is written first, which puts the outermost directory in front; the recursion ends
	// at the null parent above the root.
	ret = sysctl_cpy_dir(dir->header.parent, bufp, lenp, start);
	if (ret < 0)
		return ret;
	ret = sysctl_cpy_name(bufp, lenp, dir->header.ctl_table[0].procname);
	if (ret < 0)
		return ret;
	if (*bufp != start)
		return sysctl_cpy_name(bufp, lenp, "/");
	return 0;
}

static u64 bpf_sysctl_get_name(u64 ctx_, u64 buf_, u64 buf_len_, u64 flags, u64)
{
	struct bpf_sysctl_kern *ctx = (struct bpf_sysctl_kern *)ctx_;
	char *buf = (char *)buf_, *tmp = buf;
	size_t buf_len = buf_len_;
	ssize_t ret;

	if (!buf)
		return (u64)-EINVAL;
	// Only the full path needs the header. For net/ipv4/tcp_mem the directories write "net/ipv4/",
	// 9 bytes, and the entry 7 more, so the result is 16, without the NUL.
	if (!(flags & BPF_F_SYSCTL_BASE_NAME)) {
		if (!ctx->head)
			return (u64)-EINVAL;
		ret = sysctl_cpy_dir(ctx->head->parent, &tmp, &buf_len, buf);
		if (ret < 0)
			return (u64)ret;
	}
	ret = sysctl_cpy_name(&tmp, &buf_len, ctx->table->procname);
	if (ret < 0)
		return (u64)ret;
	return (u64)(tmp - buf);
}

static int copy_sysctl_value(char *dst, size_t dst_len, const char *src, size_t src_len)
{
	if (!dst)
		return -EINVAL;
	// Must come before the copying below, where dst_len - 1 would wrap around for a zero length.
	if (!dst_len)
		return -E2BIG;
	if (!src || !src_len) {
		memset(dst, 0, dst_len);
		return -EINVAL;
	}
	memcpy(dst, src, min(dst_len, src_len));
	// The comparison is strict so that a NUL fits. The value "12345" in 6 bytes returns 5; in 5
	// bytes it becomes "1234" and a NUL, with -E2BIG. Zeroing the tail leaves no byte of the
	// program's buffer unwritten, which its prototype's uninitialised-memory argument relies on.
	if (dst_len > src_len) {
		memset(dst + src_len, '\0', dst_len - src_len);
		return (int)src_len;
	}
	dst[dst_len - 1] = '\0';
	return -E2BIG;
}

static u64 bpf_sysctl_get_current_value(u64 ctx_, u64 buf, u64 buf_len, u64, u64)
{
	struct bpf_sysctl_kern *ctx = (struct bpf_sysctl_kern *)ctx_;

	return (u64)(s64)copy_sysctl_value((char *)buf, buf_len, ctx->cur_val, ctx->cur_len);
}

static u64 bpf_sysctl_get_new_value(u64 ctx_, u64 buf_, u64 buf_len, u64, u64)
{
	struct bpf_sysctl_kern *ctx = (struct bpf_sysctl_kern *)ctx_;
	char *buf = (char *)buf_;

	// A read has no new value. The buffer is still cleared, since the program may pass it
	// uninitialised and look at it afterwards.
	if (!ctx->write) {
		if (buf && buf_len)
			memset(buf, '\0', buf_len);
		return (u64)-EINVAL;
	}
	return (u64)(s64)copy_sysctl_value(buf, buf_len, ctx->new_val, ctx->new_len);
}

static u64 bpf_sysctl_set_new_value(u64 ctx_, u64 buf, u64 buf_len, u64, u64)
{
	struct bpf_sysctl_kern *ctx = (struct bpf_sysctl_kern *)ctx_;

	// A value can only be replaced, not introduced: an empty write, or one whose copy could not be
	// allocated, has no new_val or a zero new_len.
	if (!ctx->write || !ctx->new_val || !ctx->new_len || !buf || !buf_len)
		return (u64)-EINVAL;
	/* One byte stays for the terminating NUL. */
	if (buf_len > PAGE_SIZE - 1)
		return (u64)-E2BIG;
	memcpy(ctx->new_val, (const void *)buf, buf_len);
	ctx->new_len = buf_len;
	ctx->new_val[buf_len] = '\0';
	// Only marks the replacement; the runner acts on it if the final verdict is 0.
	ctx->new_updated = 1;
	return 0;
}

static const struct bpf_func_proto bpf_sysctl_get_name_proto = {
	.func = bpf_sysctl_get_name,
	.ret_type = RET_INTEGER,
	.arg1_type = ARG_PTR_TO_CTX,
	.arg2_type = ARG_PTR_TO_MEM,
	.arg3_type = ARG_CONST_SIZE,
	.arg4_type = ARG_ANYTHING,
};

static const struct bpf_func_proto bpf_sysctl_get_current_value_proto = {
	.func = bpf_sysctl_get_current_value,
	.ret_type = RET_INTEGER,
	.arg1_type = ARG_PTR_TO_CTX,
	.arg2_type = ARG_PTR_TO_UNINIT_MEM,
	.arg3_type = ARG_CONST_SIZE,
};

static const struct bpf_func_proto bpf_sysctl_get_new_value_proto = {
	.func = bpf_sysctl_get_new_value,
	.ret_type = RET_INTEGER,
	.arg1_type = ARG_PTR_TO_CTX,
	.arg2_type = ARG_PTR_TO_UNINIT_MEM,
	.arg3_type = ARG_CONST_SIZE,
};

// The buffer is only read, so MEM_RDONLY lets a program pass read-only memory.
static const struct bpf_func_proto bpf_sysctl_set_new_value_proto = {
	.func = bpf_sysctl_set_new_value,
	.ret_type = RET_INTEGER,
	.arg1_type = ARG_PTR_TO_CTX,
	.arg2_type = (enum bpf_arg_type)((u32)ARG_PTR_TO_MEM | (u32)MEM_RDONLY),
	.arg3_type = ARG_CONST_SIZE,
};

/* No event output exists yet: the cgroup helpers, the sysctl ones, the
 * coarse clock and the base set are offered. */
static const struct bpf_func_proto *sysctl_func_proto(enum bpf_func_id func_id, const struct bpf_prog *prog)
{
	const struct bpf_func_proto *func_proto = cgroup_common_func_proto(func_id, prog);

	if (func_proto)
		return func_proto;
	func_proto = cgroup_current_func_proto(func_id, prog);
	if (func_proto)
		return func_proto;
	switch (func_id) {
	case BPF_FUNC_sysctl_get_name:
		return &bpf_sysctl_get_name_proto;
	case BPF_FUNC_sysctl_get_current_value:
		return &bpf_sysctl_get_current_value_proto;
	case BPF_FUNC_sysctl_get_new_value:
		return &bpf_sysctl_get_new_value_proto;
	case BPF_FUNC_sysctl_set_new_value:
		return &bpf_sysctl_set_new_value_proto;
	case BPF_FUNC_ktime_get_coarse_ns:
		return &bpf_ktime_get_coarse_ns_proto;
	default:
		return bpf_base_func_proto(func_id, prog);
	}
}

/* ---- the context ---- */

static bool sysctl_is_valid_access(int off, int size, enum bpf_access_type type, const struct bpf_prog *prog,
				   struct bpf_insn_access_aux *info)
{
	const int size_default = sizeof(u32);

	// The size test precedes the modulo, which would otherwise divide by zero. Accesses must be
	// aligned to their own size.
	if (off < 0 || size <= 0 || off + size > (int)sizeof(struct bpf_sysctl) || off % size)
		return false;
	switch (off) {
	case offsetof(struct bpf_sysctl, write) ... offsetof(struct bpf_sysctl, write) + 3:
		if (type != BPF_READ || size > size_default)
			return false;
		// Reads of one or two bytes are allowed anywhere in the field; this width lets the
		// verifier widen them to a load of the whole field, so the conversion below matches field
		// starts only.
		info->ctx_field_size = size_default;
		return true;
	case offsetof(struct bpf_sysctl, file_pos) ... offsetof(struct bpf_sysctl, file_pos) + 3:
		if (type == BPF_READ) {
			if (size > size_default)
				return false;
			info->ctx_field_size = size_default;
			return true;
		}
		// Stores have no such widening and must cover all four bytes.
		return size == size_default;
	default:
		return false;
	}
}

/* The highest of R9, R8 and R7 the instruction does not use. */
static u8 sysctl_scratch_reg(const struct bpf_insn *si)
{
	u8 reg = BPF_REG_9;

	// Two tests are enough, as an instruction names at most two registers: with R9 as source and
	// R8 as destination, the first step gives R8 and the second R7.
	if (si->src_reg == reg || si->dst_reg == reg)
		reg--;
	if (si->src_reg == reg || si->dst_reg == reg)
		reg--;
	return reg;
}

static u32 sysctl_convert_ctx_access(enum bpf_access_type type, const struct bpf_insn *si, struct bpf_insn *insn_buf,
				     struct bpf_prog *prog, u32 *target_size)
{
	struct bpf_insn *insn = insn_buf;
	u8 size = BPF_SIZE(si->code);

	switch (si->off) {
	case offsetof(struct bpf_sysctl, write):
		*insn++ = bpf_ldx_mem(size, si->dst_reg, si->src_reg, offsetof(struct bpf_sysctl_kern, write));
		*target_size = sizeof(u32);
		break;
	case offsetof(struct bpf_sysctl, file_pos):
		// A store needs a register for the ppos pointer while the context and source registers
		// stay intact, so one is saved in tmp_reg and restored afterwards. A read can use its own
		// destination register for the pointer.
		if (type == BPF_WRITE) {
			u8 treg = sysctl_scratch_reg(si);

			*insn++ = bpf_stx_mem(BPF_DW, si->dst_reg, treg, offsetof(struct bpf_sysctl_kern, tmp_reg));
			*insn++ = bpf_ldx_mem(BPF_DW, treg, si->dst_reg, offsetof(struct bpf_sysctl_kern, ppos));
			*insn = *si;
			insn->dst_reg = treg;
			insn->off = 0;
			// Keeps the original class, so register and immediate stores both work. Only the low
			// four bytes of the position change.
			insn->code = (u8)(BPF_CLASS(si->code) | BPF_MEM | BPF_W);
			insn++;
			*insn++ = bpf_ldx_mem(BPF_DW, treg, si->dst_reg, offsetof(struct bpf_sysctl_kern, tmp_reg));
		} else {
			/* The position's low bytes: the machine is little-endian. */
			*insn++ = bpf_ldx_mem(BPF_DW, si->dst_reg, si->src_reg, offsetof(struct bpf_sysctl_kern, ppos));
			*insn++ = bpf_ldx_mem(size, si->dst_reg, si->dst_reg, 0);
		}
		*target_size = sizeof(u32);
		break;
	}
	return (u32)(insn - insn_buf);
}

extern "C" {

// An access must pass is_valid_access before convert_ctx_access rewrites it, so a new context
// field needs a case in both.
const struct bpf_verifier_ops cg_sysctl_verifier_ops = {
	.get_func_proto = sysctl_func_proto,
	.is_valid_access = sysctl_is_valid_access,
	.convert_ctx_access = sysctl_convert_ctx_access,
};

const struct bpf_prog_ops cg_sysctl_prog_ops = {};

} // extern "C"
