/* A program's function and line information. The loader may describe
 * each subprogram by a function type of the program's own BTF object and
 * each source line by a record naming its file and text; both come as
 * arrays of records whose size the loader gives, so that a newer loader's
 * longer records pass when their extra bytes are zero.
 *
 * Function records are copied and their types checked before the
 * subprograms are found; once they are known, each record must begin its
 * subprogram, and every subprogram must begin with a line record. Without
 * function information only the entry function may read packets by
 * absolute offset or make tail calls: nothing else says what its callees
 * return. */
#include "verifier_internal.h"

#include <korvu/bpf.h>
#include <korvu/btf.h>
#include <korvu/ctype.h>
#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/kernel.h>
#include <korvu/slab.h>
#include <korvu/string.h>

#include "btf_internal.h"

#define MIN_BPF_FUNCINFO_SIZE 8
#define MAX_FUNCINFO_REC_SIZE 252
#define MIN_BPF_LINEINFO_SIZE 16
#define MAX_LINEINFO_REC_SIZE 252
#define MIN_CORE_RELO_SIZE 16
#define MAX_CORE_RELO_SIZE 252
/* The most 16-byte records whose byte size fits a signed 32-bit count. */
#define MAX_RECORDS_16 (INT_MAX / 16)

static bool record_size_ok(u32 size, u32 min, u32 max) { return size >= min && size <= max && !(size & 3); }

/* The bytes of a loader's record beyond the kernel's record must be
 * zero. On a refusal the loader learns the kernel's record size, written
 * into the attribute field at size_field. */
static int check_record_tail(struct bpf_verifier_env *env, bpfptr_t urec, u32 krec_size, u32 urec_size,
			     bpfptr_t uattr, size_t size_field, const char *what)
{
	int ret = bpf_check_uarg_tail_zero(urec, krec_size, urec_size);

	if (ret != -E2BIG)
		return ret;
	verbose(env, "nonzero tailing record in %s", what);
	if (copy_to_bpfptr_offset(uattr, size_field, &krec_size, sizeof(krec_size)))
		return -EFAULT;
	return -E2BIG;
}

/* Only the entry function may read packets by absolute offset or make
 * tail calls when no type says what a subprogram returns. */
static int check_abnormal_return(struct bpf_verifier_env *env)
{
	for (u32 i = 1; i < env->subprog_cnt; i++) {
		if (env->subprog_info[i].has_ld_abs) {
			verbose(env, "LD_ABS is not allowed in subprogs without BTF\n");
			return -EINVAL;
		}
		if (env->subprog_info[i].has_tail_call) {
			verbose(env, "tail_call is not allowed in subprogs without BTF\n");
			return -EINVAL;
		}
	}
	return 0;
}

static int check_btf_func_early(struct bpf_verifier_env *env, const union bpf_attr *attr, bpfptr_t uattr)
{
	u32 nfuncs = attr->func_info_cnt, urec_size = attr->func_info_rec_size, prev_offset = 0;
	struct bpf_prog *prog = env->prog;
	const struct btf *btf = prog->aux->btf;
	struct bpf_func_info *krecord;
	bpfptr_t urecord;
	int ret = -EINVAL;

	if (!nfuncs)
		return 0;
	if (!record_size_ok(urec_size, MIN_BPF_FUNCINFO_SIZE, MAX_FUNCINFO_REC_SIZE)) {
		verbose(env, "invalid func info rec size %u\n", urec_size);
		return -EINVAL;
	}
	krecord = (struct bpf_func_info *)kvcalloc(nfuncs, sizeof(*krecord), GFP_KERNEL | __GFP_NOWARN);
	if (!krecord)
		return -ENOMEM;
	urecord = make_bpfptr(attr->func_info, uattr.is_kernel);
	for (u32 i = 0; i < nfuncs; i++, bpfptr_add(&urecord, urec_size)) {
		const struct btf_type *type, *proto;

		ret = check_record_tail(env, urecord, sizeof(*krecord), urec_size, uattr,
					offsetof(union bpf_attr, func_info_rec_size), "func info");
		if (ret)
			goto err_free;
		ret = -EFAULT;
		if (copy_from_bpfptr(&krecord[i], urecord, min_t(u32, urec_size, sizeof(*krecord))))
			goto err_free;
		ret = -EINVAL;
		if (i == 0 && krecord[i].insn_off) {
			verbose(env, "nonzero insn_off %u for the first func info record", krecord[i].insn_off);
			goto err_free;
		}
		if (i && krecord[i].insn_off <= prev_offset) {
			verbose(env, "same or smaller insn offset (%u) than previous func info record (%u)",
				krecord[i].insn_off, prev_offset);
			goto err_free;
		}
		type = btf_type_by_id(btf, krecord[i].type_id);
		if (!type || !btf_type_is_func(type)) {
			verbose(env, "invalid type id %d in func info", krecord[i].type_id);
			goto err_free;
		}
		proto = btf_type_by_id(btf, type->type);
		if (!proto || !btf_type_is_func_proto(proto))
			goto err_free;
		prev_offset = krecord[i].insn_off;
	}
	prog->aux->func_info = krecord;
	prog->aux->func_info_cnt = nfuncs;
	return 0;

err_free:
	kvfree(krecord);
	return ret;
}

int check_btf_info_early(struct bpf_verifier_env *env, const union bpf_attr *attr, bpfptr_t uattr)
{
	struct btf *btf;

	/* Without records the subprograms are checked once they are
	 * known (check_btf_info). */
	if (!attr->func_info_cnt && !attr->line_info_cnt)
		return 0;
	btf = btf_get_by_fd((int)attr->prog_btf_fd);
	if (IS_ERR(btf))
		return (int)PTR_ERR(btf);
	if (btf_is_kernel(btf)) {
		btf_put(btf);
		return -EACCES;
	}
	env->prog->aux->btf = btf;
	return check_btf_func_early(env, attr, uattr);
}

/* A return type a caller may take as a number. */
static bool returns_scalar(const struct btf *btf, const struct btf_type *func)
{
	const struct btf_type *proto = btf_type_by_id(btf, func->type);
	const struct btf_type *ret = proto ? btf_type_skip_modifiers(btf, proto->type, nullptr) : nullptr;

	if (!ret)
		return false;
	return (btf_type_is_int(ret) && ret->size <= 8) || btf_type_is_enum(ret);
}

static int check_btf_func(struct bpf_verifier_env *env, const union bpf_attr *attr)
{
	struct bpf_prog_aux *aux = env->prog->aux;
	const struct btf *btf = aux->btf;
	struct bpf_func_info_aux *info_aux;

	if (!aux->func_info)
		return check_abnormal_return(env);
	if (attr->func_info_cnt != env->subprog_cnt) {
		verbose(env, "number of funcs in func_info doesn't match number of subprogs\n");
		return -EINVAL;
	}
	info_aux = (struct bpf_func_info_aux *)kcalloc(env->subprog_cnt, sizeof(*info_aux), GFP_KERNEL | __GFP_NOWARN);
	if (!info_aux)
		return -ENOMEM;
	for (u32 i = 0; i < env->subprog_cnt; i++) {
		const struct btf_type *type = btf_type_by_id(btf, aux->func_info[i].type_id);

		if (env->subprog_info[i].start != aux->func_info[i].insn_off) {
			verbose(env, "func_info BTF section doesn't match subprog layout in BPF program\n");
			goto err_free;
		}
		info_aux[i].linkage = btf_type_vlen(type);
		if (i == 0 || returns_scalar(btf, type))
			continue;
		if (env->subprog_info[i].has_ld_abs) {
			verbose(env, "LD_ABS is only allowed in functions that return 'int'.\n");
			goto err_free;
		}
		if (env->subprog_info[i].has_tail_call) {
			verbose(env, "tail_call is only allowed in functions that return 'int'.\n");
			goto err_free;
		}
	}
	aux->func_info_aux = info_aux;
	return 0;

err_free:
	kfree(info_aux);
	return -EINVAL;
}

static int check_btf_line(struct bpf_verifier_env *env, const union bpf_attr *attr, bpfptr_t uattr)
{
	u32 nr_linfo = attr->line_info_cnt, rec_size = attr->line_info_rec_size, prev_offset = 0, s = 0;
	struct bpf_subprog_info *sub = env->subprog_info;
	struct bpf_prog *prog = env->prog;
	const struct btf *btf = prog->aux->btf;
	struct bpf_line_info *linfo;
	bpfptr_t ulinfo;
	int err = -EINVAL;

	if (!nr_linfo)
		return 0;
	if (nr_linfo > MAX_RECORDS_16 || !record_size_ok(rec_size, MIN_BPF_LINEINFO_SIZE, MAX_LINEINFO_REC_SIZE))
		return -EINVAL;
	linfo = (struct bpf_line_info *)kvcalloc(nr_linfo, sizeof(*linfo), GFP_KERNEL | __GFP_NOWARN);
	if (!linfo)
		return -ENOMEM;
	ulinfo = make_bpfptr(attr->line_info, uattr.is_kernel);
	for (u32 i = 0; i < nr_linfo; i++, bpfptr_add(&ulinfo, rec_size)) {
		err = check_record_tail(env, ulinfo, sizeof(*linfo), rec_size, uattr,
					offsetof(union bpf_attr, line_info_rec_size), "line_info");
		if (err)
			goto err_free;
		err = -EFAULT;
		if (copy_from_bpfptr(&linfo[i], ulinfo, min_t(u32, rec_size, sizeof(*linfo))))
			goto err_free;
		err = -EINVAL;
		if ((i && linfo[i].insn_off <= prev_offset) || linfo[i].insn_off >= prog->len) {
			verbose(env, "Invalid line_info[%u].insn_off:%u (prev_offset:%u prog->len:%u)\n", i,
				linfo[i].insn_off, prev_offset, prog->len);
			goto err_free;
		}
		/* The second half of a 64-bit constant has opcode 0. */
		if (!prog->insnsi[linfo[i].insn_off].code) {
			verbose(env, "Invalid insn code at line_info[%u].insn_off\n", i);
			goto err_free;
		}
		if (!btf_name_offset_valid(btf, linfo[i].line_off) || !btf_name_offset_valid(btf, linfo[i].file_name_off)) {
			verbose(env, "Invalid line_info[%u].line_off or .file_name_off\n", i);
			goto err_free;
		}
		if (s != env->subprog_cnt) {
			if (linfo[i].insn_off == sub[s].start) {
				sub[s].linfo_idx = i;
				s++;
			} else if (sub[s].start < linfo[i].insn_off) {
				verbose(env, "missing bpf_line_info for func#%u\n", s);
				goto err_free;
			}
		}
		prev_offset = linfo[i].insn_off;
	}
	if (s != env->subprog_cnt) {
		verbose(env, "missing bpf_line_info for %u funcs starting from func#%u\n", env->subprog_cnt - s, s);
		goto err_free;
	}
	prog->aux->linfo = linfo;
	prog->aux->nr_linfo = nr_linfo;
	return 0;

err_free:
	kvfree(linfo);
	return err;
}

static int check_core_relo(struct bpf_verifier_env *env, const union bpf_attr *attr, bpfptr_t uattr)
{
	u32 nr = attr->core_relo_cnt, rec_size = attr->core_relo_rec_size;
	struct bpf_prog *prog = env->prog;
	struct bpf_core_relo relo;
	bpfptr_t urelo;
	int err;

	if (!nr)
		return 0;
	if (nr > MAX_RECORDS_16 || !record_size_ok(rec_size, MIN_CORE_RELO_SIZE, MAX_CORE_RELO_SIZE))
		return -EINVAL;
	urelo = make_bpfptr(attr->core_relos, uattr.is_kernel);
	for (u32 i = 0; i < nr; i++, bpfptr_add(&urelo, rec_size)) {
		err = check_record_tail(env, urelo, sizeof(relo), rec_size, uattr,
					offsetof(union bpf_attr, core_relo_rec_size), "core_relo");
		if (err)
			return err;
		memset(&relo, 0, sizeof(relo));
		if (copy_from_bpfptr(&relo, urelo, min_t(u32, rec_size, sizeof(relo))))
			return -EFAULT;
		if (relo.insn_off % 8 || relo.insn_off / 8 >= prog->len) {
			verbose(env, "Invalid core_relo[%u].insn_off:%u prog->len:%u\n", i, relo.insn_off, prog->len);
			return -EINVAL;
		}
		/* Relocating against the kernel's types is not done yet: a
		 * program that needs it would run with its compiler's
		 * offsets. */
		verbose(env, "core_relo[%u]: CO-RE relocation is not supported\n", i);
		return -EOPNOTSUPP;
	}
	return 0;
}

int check_btf_info(struct bpf_verifier_env *env, const union bpf_attr *attr, bpfptr_t uattr)
{
	int err;

	if (!attr->func_info_cnt && !attr->line_info_cnt)
		return check_abnormal_return(env);
	err = check_btf_func(env, attr);
	if (!err)
		err = check_btf_line(env, attr, uattr);
	if (!err)
		err = check_core_relo(env, attr, uattr);
	return err;
}

/* Rewriting moves instructions: each visible subprogram's record follows
 * its final start. */
void adjust_btf_func(struct bpf_verifier_env *env)
{
	struct bpf_prog_aux *aux = env->prog->aux;

	if (!aux->func_info)
		return;
	for (u32 i = 0; i < env->subprog_cnt - env->hidden_subprog_cnt; i++)
		aux->func_info[i].insn_off = env->subprog_info[i].start;
}

/* The line record an instruction belongs to: the last one that does not
 * begin after it. */
const struct bpf_line_info *find_linfo(const struct bpf_verifier_env *env, u32 insn_off)
{
	const struct bpf_line_info *linfo = env->prog->aux->linfo;
	u32 l = 0, r = env->prog->aux->nr_linfo;

	if (!linfo || !r || linfo[0].insn_off > insn_off)
		return nullptr;
	while (r - l > 1) {
		u32 m = l + (r - l) / 2;

		if (linfo[m].insn_off <= insn_off)
			l = m;
		else
			r = m;
	}
	return &linfo[l];
}

/* The source line of an instruction, once per line: at each new line
 * record, unless it names the file and line printed last. */
void verbose_linfo(struct bpf_verifier_env *env, u32 insn_off, const char *prefix_fmt, ...)
{
	const struct bpf_line_info *linfo;
	const char *s, *fname;
	va_list args;

	if (!bpf_verifier_log_needed(&env->log))
		return;
	linfo = find_linfo(env, insn_off);
	if (!linfo || linfo == env->prev_linfo)
		return;
	if (env->prev_linfo && env->prev_linfo->file_name_off == linfo->file_name_off &&
	    BPF_LINE_INFO_LINE_NUM(env->prev_linfo->line_col) == BPF_LINE_INFO_LINE_NUM(linfo->line_col)) {
		env->prev_linfo = linfo;
		return;
	}
	va_start(args, prefix_fmt);
	bpf_verifier_vlog(&env->log, prefix_fmt, args);
	va_end(args);
	s = btf_name_by_offset(env->prog->aux->btf, linfo->line_off);
	while (s && isspace(*s))
		s++;
	fname = btf_name_by_offset(env->prog->aux->btf, linfo->file_name_off);
	if (fname && strrchr(fname, '/'))
		fname = strrchr(fname, '/') + 1;
	verbose(env, "%s @ %s:%u\n", s ? s : "", fname ? fname : "", BPF_LINE_INFO_LINE_NUM(linfo->line_col));
	env->prev_linfo = linfo;
}
