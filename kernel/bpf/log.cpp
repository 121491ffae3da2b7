/* The verifier log: messages appended to a user buffer that is either a
 * fixed prefix or a ring of the latest text, rewound when a path's trace
 * is dropped, and put in order at the end with its true size reported.
 *
 * A log belongs to one load and is never shared, so nothing here locks. */
#include "verifier_internal.h"

#include <korvu/bpf_verifier.h>
#include <korvu/btf.h>
#include <korvu/bug.h>
#include <korvu/errno.h>
#include <korvu/kernel.h>
#include <korvu/printk.h>
#include <korvu/sprintf.h>
#include <korvu/string.h>
#include <korvu/uaccess.h>

static bool bpf_vlog_fixed(const struct bpf_verifier_log *log) { return log->level & BPF_LOG_FIXED; }

static void bpf_vlog_update_len_max(struct bpf_verifier_log *log, u32 add_len)
{
	u64 len = log->end_pos + add_len;

	/* The size needed only grows, and saturates rather than wraps. */
	if (len > U32_MAX)
		len = U32_MAX;
	if (len > log->len_max)
		log->len_max = (u32)len;
}

static void bpf_vlog_write(struct bpf_verifier_log *log, u64 pos, const char *src, u32 n)
{
	if (log->ubuf && copy_to_user(log->ubuf + pos, src, n))
		log->ubuf = nullptr;
}

extern "C" {

int bpf_vlog_init(struct bpf_verifier_log *log, u32 log_level, char __user *log_buf, u32 log_size)
{
	log->level = log_level;
	log->ubuf = log_buf;
	log->len_total = log_size;

	if (!!log_buf != !!log_size)
		return -EINVAL;
	if (log_buf && log_level == 0)
		return -EINVAL;
	if (log_level & ~BPF_LOG_MASK)
		return -EINVAL;
	if (log_size > BPF_LOG_SIZE_MAX)
		return -EINVAL;
	return 0;
}

void bpf_verifier_vlog(struct bpf_verifier_log *log, const char *fmt, va_list args)
{
	u64 cur_pos, new_end;
	u32 new_n, n;

	n = (u32)vscnprintf(log->kbuf, BPF_VERIFIER_TMP_LOG_SIZE, fmt, args);

	if (log->level == BPF_LOG_KERNEL) {
		bool newline = n > 0 && log->kbuf[n - 1] == '\n';

		pr_err("BPF: %s%s", log->kbuf, newline ? "" : "\n");
		return;
	}

	n += 1; /* the terminating zero */
	bpf_vlog_update_len_max(log, n);

	if (bpf_vlog_fixed(log)) {
		/* Only the part that fits, its last byte turned to zero, so
		 * the buffer always holds a terminated prefix. */
		if (log->end_pos < log->len_total) {
			new_n = min_t(u32, (u32)(log->len_total - log->end_pos), n);
			log->kbuf[new_n - 1] = '\0';
			bpf_vlog_write(log, log->end_pos, log->kbuf, new_n);
		}
		log->end_pos += n - 1;
		return;
	}

	/* A ring of the last len_total - 1 characters and a zero. */
	new_end = log->end_pos + n;
	if (new_end - log->start_pos >= log->len_total)
		log->start_pos = new_end - log->len_total;
	log->end_pos = new_end - 1;
	if (!log->ubuf)
		return;

	new_n = min(n, log->len_total);
	cur_pos = new_end - new_n;
	{
		u32 buf_start = (u32)(cur_pos % log->len_total);
		u32 buf_end = (u32)(new_end % log->len_total);
		const char *src = log->kbuf + n - new_n;

		if (buf_end == 0)
			buf_end = log->len_total;
		if (buf_start < buf_end) {
			bpf_vlog_write(log, buf_start, src, buf_end - buf_start);
		} else {
			/* The write wraps: to the end of the buffer, then from its
			 * start. */
			u32 first = log->len_total - buf_start;

			bpf_vlog_write(log, buf_start, src, first);
			bpf_vlog_write(log, 0, src + first, buf_end);
		}
	}
}

void bpf_log(struct bpf_verifier_log *log, const char *fmt, ...)
{
	va_list args;

	if (!bpf_verifier_log_needed(log))
		return;
	va_start(args, fmt);
	bpf_verifier_vlog(log, fmt, args);
	va_end(args);
}

void bpf_vlog_reset(struct bpf_verifier_log *log, u64 new_pos)
{
	char zero = 0;
	u64 pos;

	if (WARN_ON_ONCE(new_pos > log->end_pos))
		return;
	if (!bpf_verifier_log_needed(log) || log->level == BPF_LOG_KERNEL)
		return;

	log->end_pos = new_pos;
	if (log->end_pos < log->start_pos)
		log->start_pos = log->end_pos;
	if (!log->ubuf)
		return;

	pos = bpf_vlog_fixed(log) ? new_pos + 1 : new_pos % log->len_total;
	if (pos < log->len_total)
		bpf_vlog_write(log, pos, &zero, 1);
}

} // extern "C"

/* Reverses len bytes of the user buffer from start, a chunk from each end
 * at a time through the two halves of the formatting buffer. */
static void bpf_vlog_reverse_ubuf(struct bpf_verifier_log *log, u64 start, u64 end)
{
	constexpr u64 chunk_max = BPF_VERIFIER_TMP_LOG_SIZE / 2;
	char *lbuf = log->kbuf, *rbuf = log->kbuf + chunk_max;

	while (end > start + 1 && log->ubuf) {
		u64 half = (end - start) / 2;
		u64 n = min(half, chunk_max);

		if (copy_from_user(lbuf, log->ubuf + start, n) || copy_from_user(rbuf, log->ubuf + end - n, n)) {
			log->ubuf = nullptr;
			return;
		}
		for (u64 i = 0; i < n / 2; i++) {
			char l = lbuf[i], r = rbuf[i];

			lbuf[i] = lbuf[n - 1 - i];
			lbuf[n - 1 - i] = l;
			rbuf[i] = rbuf[n - 1 - i];
			rbuf[n - 1 - i] = r;
		}
		/* The left chunk goes to the right end and the right one to
		 * the left. */
		if (copy_to_user(log->ubuf + start, rbuf, n) || copy_to_user(log->ubuf + end - n, lbuf, n)) {
			log->ubuf = nullptr;
			return;
		}
		start += n;
		end -= n;
	}
}

extern "C" int bpf_vlog_finalize(struct bpf_verifier_log *log, u32 *log_size_actual)
{
	*log_size_actual = 0;
	if (!log || log->level == 0 || log->level == BPF_LOG_KERNEL)
		return 0;

	if (log->ubuf && log->start_pos) {
		/* The ring wrapped: rotate it so that the oldest byte comes
		 * first. */
		u64 sublen = log->len_total - (log->start_pos % log->len_total);

		bpf_vlog_reverse_ubuf(log, 0, log->len_total);
		bpf_vlog_reverse_ubuf(log, 0, sublen);
		bpf_vlog_reverse_ubuf(log, sublen, log->len_total);
	}

	*log_size_actual = log->len_max;

	/* A failed user write on the way. */
	if (!!log->ubuf != !!log->len_total)
		return -EFAULT;
	if (log->ubuf && log->len_max > log->len_total)
		return -ENOSPC;
	return 0;
}

extern "C" int tnum_strn(char *str, size_t size, struct tnum a)
{
	if (tnum_is_const(a))
		return snprintf(str, size, a.value <= 65535 ? "%llu" : "%#llx", a.value);
	return snprintf(str, size, "(%#llx; %#llx)", a.value, a.mask);
}

/* ---- the state printers ---- */

static void verbose_snum(struct bpf_verifier_env *env, s64 num)
{
	if (num >= -32768 && num <= 32767)
		verbose(env, "%lld", (long long)num);
	else
		verbose(env, "%#llx", (unsigned long long)num);
}

static void verbose_unum(struct bpf_verifier_env *env, u64 num)
{
	if (num <= 65535)
		verbose(env, "%llu", (unsigned long long)num);
	else
		verbose(env, "%#llx", (unsigned long long)num);
}

static void print_liveness(struct bpf_verifier_env *env, enum bpf_reg_liveness live)
{
	if (live & (REG_LIVE_READ | REG_LIVE_WRITTEN | REG_LIVE_DONE))
		verbose(env, "_");
	if (live & REG_LIVE_READ)
		verbose(env, "r");
	if (live & REG_LIVE_WRITTEN)
		verbose(env, "w");
	if (live & REG_LIVE_DONE)
		verbose(env, "D");
}

static bool is_signed_bound(int i) { return (i % 4) < 2; }

/* The eight bounds, extremes left out, equal neighbours of the same
 * signedness folded into one "smin=smin32=-3". */
static void print_scalar_ranges(struct bpf_verifier_env *env, const struct bpf_reg_state *reg, const char **sep)
{
	struct {
		const char *name;
		u64 val;
		bool omit;
	} minmaxs[] = {
		{"smin", (u64)reg->smin_value, reg->smin_value == S64_MIN},
		{"smax", (u64)reg->smax_value, reg->smax_value == S64_MAX},
		{"umin", reg->umin_value, reg->umin_value == 0},
		{"umax", reg->umax_value, reg->umax_value == U64_MAX},
		{"smin32", (u64)(s64)reg->s32_min_value, reg->s32_min_value == S32_MIN},
		{"smax32", (u64)(s64)reg->s32_max_value, reg->s32_max_value == S32_MAX},
		{"umin32", reg->u32_min_value, reg->u32_min_value == 0},
		{"umax32", reg->u32_max_value, reg->u32_max_value == U32_MAX},
	};
	const int n = (int)ARRAY_SIZE(minmaxs);

	for (int i = 0; i < n; i++) {
		if (minmaxs[i].omit)
			continue;
		verbose(env, "%s%s=", *sep, minmaxs[i].name);
		*sep = ",";
		for (int j = i + 2; j < n; j += 2) {
			if (minmaxs[j].omit || minmaxs[j].val != minmaxs[i].val)
				continue;
			verbose(env, "%s=", minmaxs[j].name);
			minmaxs[j].omit = true;
		}
		if (is_signed_bound(i)) {
			/* 32-bit signed bounds outside the window read better
			 * as unsigned 32-bit numbers. */
			if (i >= 4 && ((s64)minmaxs[i].val < -32768 || (s64)minmaxs[i].val > 32767))
				verbose_unum(env, (u32)minmaxs[i].val);
			else
				verbose_snum(env, (s64)minmaxs[i].val);
		} else {
			verbose_unum(env, minmaxs[i].val);
		}
	}
}

static void print_reg_state(struct bpf_verifier_env *env, const struct bpf_func_state *state,
			    const struct bpf_reg_state *reg)
{
	u32 t = base_type(reg->type);
	const char *sep = "";
	char tn_buf[48];

	if (t == SCALAR_VALUE && reg->precise)
		verbose(env, "P");
	if (t == SCALAR_VALUE && tnum_is_const(reg->var_off)) {
		verbose_snum(env, (s64)(reg->var_off.value + (u64)(s64)reg->off));
		return;
	}
	verbose(env, "%s", reg_type_str(env, reg->type));
	if (t == PTR_TO_ARENA)
		return;
	if (t == PTR_TO_STACK) {
		if (state->frameno != reg->frameno)
			verbose(env, "[%d]", reg->frameno);
		if (tnum_is_const(reg->var_off)) {
			verbose_snum(env, (s64)(reg->var_off.value + (u64)(s64)reg->off));
			return;
		}
	}
	if (t == PTR_TO_BTF_ID && reg->btf)
		verbose(env, "%s", btf_name_by_offset(reg->btf, btf_type_by_id(reg->btf, reg->btf_id)->name_off));
	verbose(env, "(");
	if (reg->id) {
		verbose(env, "%sid=%d", sep, reg->id & ~BPF_ADD_CONST);
		if (reg->id & BPF_ADD_CONST)
			verbose(env, "%+d", reg->off);
		sep = ",";
	}
	if (reg->ref_obj_id) {
		verbose(env, "%sref_obj_id=%d", sep, reg->ref_obj_id);
		sep = ",";
	}
	if ((t == PTR_TO_MAP_VALUE || t == PTR_TO_MAP_KEY || t == CONST_PTR_TO_MAP) && reg->map_ptr) {
		if (reg->map_ptr->name[0]) {
			verbose(env, "%smap=%s", sep, reg->map_ptr->name);
			sep = ",";
		}
		verbose(env, "%sks=%d,vs=%d", sep, reg->map_ptr->key_size, reg->map_ptr->value_size);
		sep = ",";
	}
	if (t != SCALAR_VALUE && reg->off) {
		verbose(env, "%soff=", sep);
		verbose_snum(env, reg->off);
		sep = ",";
	}
	if (t == PTR_TO_PACKET || t == PTR_TO_PACKET_META) {
		verbose(env, "%sr=", sep);
		verbose_unum(env, (u64)(s64)reg->range);
		sep = ",";
	}
	if (t == PTR_TO_MEM) {
		verbose(env, "%ssz=", sep);
		verbose_unum(env, reg->mem_size);
		sep = ",";
	}
	if (tnum_is_const(reg->var_off)) {
		if (reg->var_off.value) {
			verbose(env, "%simm=", sep);
			verbose_snum(env, (s64)reg->var_off.value);
		}
	} else {
		print_scalar_ranges(env, reg, &sep);
		if (!tnum_is_unknown(reg->var_off)) {
			tnum_strn(tn_buf, sizeof(tn_buf), reg->var_off);
			verbose(env, "%svar_off=%s", sep, tn_buf);
		}
	}
	verbose(env, ")");
}

extern "C" void print_verifier_state(struct bpf_verifier_env *env, const struct bpf_func_state *state,
				     bool print_all)
{
	static const char slot_type_char[] = "?rm0di";
	char types_buf[BPF_REG_SIZE + 1];

	if (state->frameno)
		verbose(env, " frame%d:", state->frameno);
	for (int i = 0; i < MAX_BPF_REG; i++) {
		const struct bpf_reg_state *reg = &state->regs[i];

		if (reg->type == NOT_INIT)
			continue;
		if (!print_all && !(env->scratched_regs & (1U << i)))
			continue;
		verbose(env, " R%d", i);
		print_liveness(env, reg->live);
		verbose(env, "=");
		print_reg_state(env, state, reg);
	}
	for (int i = 0; i < state->allocated_stack / BPF_REG_SIZE; i++) {
		const struct bpf_stack_state *slot = &state->stack[i];
		bool valid = false;

		if (!print_all && !(env->scratched_stack_slots & (1ULL << i)))
			continue;
		for (int j = 0; j < BPF_REG_SIZE; j++) {
			u8 t = slot->slot_type[j];

			if (t != STACK_INVALID)
				valid = true;
			types_buf[j] = t < sizeof(slot_type_char) - 1 ? slot_type_char[t] : '?';
		}
		types_buf[BPF_REG_SIZE] = 0;
		if (!valid)
			continue;
		verbose(env, " fp%d", (-i - 1) * BPF_REG_SIZE);
		print_liveness(env, slot->spilled_ptr.live);
		if (slot->slot_type[BPF_REG_SIZE - 1] == STACK_SPILL) {
			char *r = strchr(types_buf, 'r');

			if (r)
				*r = 0;
			verbose(env, "=%s", types_buf);
			print_reg_state(env, state, &slot->spilled_ptr);
		} else {
			verbose(env, "=%s", types_buf);
		}
	}
	verbose(env, "\n");
	if (!print_all)
		mark_verifier_state_clean(env);
}

/* The column the state after an instruction of the given length starts
 * in: a multiple of 8, at least 40, with room for " ;" before it. */
static u32 vlog_alignment(u32 pos) { return round_up(max(pos + 4, 40U), 8U); }

extern "C" void print_insn_state(struct bpf_verifier_env *env, const struct bpf_func_state *state)
{
	if (env->prev_log_pos && env->prev_log_pos == env->log.end_pos) {
		/* The instruction's line is the last one: the state goes on
		 * it, in place of its newline. */
		u32 len = (u32)env->prev_insn_print_pos;

		bpf_vlog_reset(&env->log, env->prev_log_pos - 1);
		verbose(env, "%*c;", (int)(vlog_alignment(len) - len - 1), ' ');
	} else {
		verbose(env, "%d:", env->insn_idx);
	}
	print_verifier_state(env, state, false);
}
