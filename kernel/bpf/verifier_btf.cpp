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

// Checks the type and line records handed in with a program, then uses them for log output and for
// checking calls between subprograms. The work comes in two passes: check_btf_info_early takes the
// BTF reference and copies the function records into prog->aux; check_btf_info, which needs
// env->subprog_info filled, matches them to the subprograms and stores linkage and line records.
// Later, btf_prepare_func_args turns a function's prototype into argument descriptions cached in
// its subprog_info entry, and btf_check_subprog_call compares a caller's registers with them. A
// failed comparison sets the unreliable flag in func_info_aux, which makes later calls fail at
// once.
#define MIN_BPF_FUNCINFO_SIZE 8
#define MAX_FUNCINFO_REC_SIZE 252
#define MIN_BPF_LINEINFO_SIZE 16
#define MAX_LINEINFO_REC_SIZE 252
#define MIN_CORE_RELO_SIZE 16
#define MAX_CORE_RELO_SIZE 252
/* The most 16-byte records whose byte size fits a signed 32-bit count. */
#define MAX_RECORDS_16 (INT_MAX / 16)

// The low two bits must be clear, so sizes go in steps of four: with a minimum of 8, sizes 8, 12
// and 252 pass, while 10 and 256 are refused.
static bool record_size_ok(u32 size, u32 min, u32 max) { return size >= min && size <= max && !(size & 3); }

/* The bytes of a loader's record beyond the kernel's record must be
 * zero. On a refusal the loader learns the kernel's record size, written
 * into the attribute field at size_field. */
static int check_record_tail(struct bpf_verifier_env *env, bpfptr_t urec, u32 krec_size, u32 urec_size,
			     bpfptr_t uattr, size_t size_field, const char *what)
{
	int ret = bpf_check_uarg_tail_zero(urec, krec_size, urec_size);

	// Success and errors other than -E2BIG go straight back; only nonzero extra bytes lead to the
	// message and the size report below.
	if (ret != -E2BIG)
		return ret;
	verbose(env, "nonzero tailing record in %s", what);
	// A failed write of the size turns the result into -EFAULT, so the caller sees -E2BIG only
	// when the size was delivered.
	if (copy_to_bpfptr_offset(uattr, size_field, &krec_size, sizeof(krec_size)))
		return -EFAULT;
	return -E2BIG;
}

/* Only the entry function may read packets by absolute offset or make
 * tail calls when no type says what a subprogram returns. */
static int check_abnormal_return(struct bpf_verifier_env *env)
{
	// Subprogram 0 is the entry function and is exempt, so the scan starts at 1.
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

// Copies the function records and checks what can be known without the subprograms: rising offsets
// and a function type with a prototype behind each id. On success the array belongs to prog->aux;
// on failure it is freed here and prog->aux->func_info stays untouched.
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
		// No more than the kernel's record is copied. If the loader's record is shorter, the
		// remaining fields keep the zeros of the allocation.
		if (copy_from_bpfptr(&krecord[i], urecord, min_t(u32, urec_size, sizeof(*krecord))))
			goto err_free;
		ret = -EINVAL;
		if (i == 0 && krecord[i].insn_off) {
			verbose(env, "nonzero insn_off %u for the first func info record", krecord[i].insn_off);
			goto err_free;
		}
		// Offsets must rise strictly, so two records can't claim the same instruction. Offsets 0,
		// 4, 9 pass; 0, 4, 4 stops at the third record. check_btf_func later relies on this order
		// when it pairs record i with subprogram i.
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
		// A function type only names its prototype; the parameters and the return type hang off
		// the prototype. Checking it here means later users start from a record whose type is
		// known to be a function.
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

// First pass, run before the subprograms are known. It does nothing when neither kind of record is
// present, and then prog->aux->btf is not set here.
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
	// The records must refer to the program's own types, so the kernel's BTF object is refused and
	// the reference just taken is given back.
	if (btf_is_kernel(btf)) {
		btf_put(btf);
		return -EACCES;
	}
	// The reference moves into prog->aux before the records are checked, so it is still held
	// there, and not dropped here, when check_btf_func_early fails.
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
	// Modifiers were skipped above, so a typedef of a 64-bit integer counts as a number. A 16-byte
	// integer does not, as it can't fit one 8-byte register.
	return (btf_type_is_int(ret) && ret->size <= 8) || btf_type_is_enum(ret);
}

// Pairs function records with subprograms by index and builds the func_info_aux array, which
// subprog_is_global and the call checks read. The array is published only when the whole loop
// succeeds.
static int check_btf_func(struct bpf_verifier_env *env, const union bpf_attr *attr)
{
	struct bpf_prog_aux *aux = env->prog->aux;
	const struct btf *btf = aux->btf;
	struct bpf_func_info_aux *info_aux;

	// This is reached with line records alone: no function types exist, so the stricter rule for
	// untyped subprograms applies.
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
		// The id was checked by check_btf_func_early, so the lookup is used without another test.
		const struct btf_type *type = btf_type_by_id(btf, aux->func_info[i].type_id);

		if (env->subprog_info[i].start != aux->func_info[i].insn_off) {
			verbose(env, "func_info BTF section doesn't match subprog layout in BPF program\n");
			goto err_free;
		}
		// For a function type, BTF keeps the linkage (static, global or extern) in the field that
		// holds the member count for other kinds.
		info_aux[i].linkage = btf_type_vlen(type);
		// The entry function and functions returning a number may use both features, so only the
		// remaining subprograms are tested below.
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

// Copies and checks the line records, and in the same walk notes in each subprogram the index of
// its first line record. It depends on subprog_info being sorted by start. The array passes to
// prog->aux on success and is freed on failure.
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
	// The count limit is 134217727, since 134217727 * 16 = 2147483632 still fits a signed 32-bit
	// integer and one record more would not.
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
		// Offsets must rise strictly, which the binary search in find_linfo depends on, and must
		// lie inside the program, which the read of insnsi just below depends on.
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
		// Both offsets are later turned into strings by verbose_linfo, so they must point into the
		// BTF string section.
		if (!btf_name_offset_valid(btf, linfo[i].line_off) || !btf_name_offset_valid(btf, linfo[i].file_name_off)) {
			verbose(env, "Invalid line_info[%u].line_off or .file_name_off\n", i);
			goto err_free;
		}
		// Here s is the next subprogram still waiting for its line record. With starts 0 and 5,
		// records at 0, 3, 5 move s to 1, leave it, then move it to 2. With records at 0, 3, 7,
		// the last has passed start 5 while s is still 1, so func#1 is reported as missing.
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
	// The records ran out before reaching the start of every subprogram; the loop notices only a
	// start that a later record has passed.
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
		// The same local record serves each round, so it is cleared first; a shorter loader record
		// then leaves zeros in the fields it lacks.
		memset(&relo, 0, sizeof(relo));
		if (copy_from_bpfptr(&relo, urelo, min_t(u32, rec_size, sizeof(relo))))
			return -EFAULT;
		// This offset counts bytes, unlike those in function and line records, and an instruction
		// takes 8 bytes. Offset 24 names instruction 3, while 20 falls inside an instruction and
		// is refused.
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

// Second pass, run once the subprograms are known. The steps run in order and stop at the first
// error; line records stored by check_btf_line stay in prog->aux even if the step after it fails.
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
	// Hidden subprograms sit at the end of subprog_info and have no function record, so they are
	// left out. With 4 subprograms of which 1 is hidden, records 0 to 2 are updated.
	for (u32 i = 0; i < env->subprog_cnt - env->hidden_subprog_cnt; i++)
		aux->func_info[i].insn_off = env->subprog_info[i].start;
}

/* The line record an instruction belongs to: the last one that does not
 * begin after it. */
const struct bpf_line_info *find_linfo(const struct bpf_verifier_env *env, u32 insn_off)
{
	const struct bpf_line_info *linfo = env->prog->aux->linfo;
	u32 l = 0, r = env->prog->aux->nr_linfo;

	// After this test record 0 begins at or before the instruction, which is what the search needs
	// to start with l = 0.
	if (!linfo || !r || linfo[0].insn_off > insn_off)
		return nullptr;
	// Record l always begins at or before insn_off, and r is either the end or a record beginning
	// after it. For records at 0, 4, 9 and offset 6: m = 1 sets l to 1, m = 2 sets r to 2, and
	// record 1 is returned.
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
	// Only file and line number are compared, so several records for different columns of one line
	// print once. The remembered record still moves on, which lets the pointer test above catch
	// the next instruction of the same record.
	if (env->prev_linfo && env->prev_linfo->file_name_off == linfo->file_name_off &&
	    BPF_LINE_INFO_LINE_NUM(env->prev_linfo->line_col) == BPF_LINE_INFO_LINE_NUM(linfo->line_col)) {
		env->prev_linfo = linfo;
		return;
	}
	// The caller's prefix is printed only after the early returns, so it never appears without a
	// source line.
	va_start(args, prefix_fmt);
	bpf_verifier_vlog(&env->log, prefix_fmt, args);
	va_end(args);
	s = btf_name_by_offset(env->prog->aux->btf, linfo->line_off);
	// Drops the source line's indentation.
	while (s && isspace(*s))
		s++;
	fname = btf_name_by_offset(env->prog->aux->btf, linfo->file_name_off);
	// Keeps only the last path component: "src/net/a.c" is printed as "a.c".
	if (fname && strrchr(fname, '/'))
		fname = strrchr(fname, '/') + 1;
	verbose(env, "%s @ %s:%u\n", s ? s : "", fname ? fname : "", BPF_LINE_INFO_LINE_NUM(linfo->line_col));
	env->prev_linfo = linfo;
}

/* ---- global subprograms ---- */

/* The "arg:" tags of a function's parameters. */
enum {
	ARG_TAG_CTX = 1,
	ARG_TAG_NONNULL = 2,
	ARG_TAG_TRUSTED = 4,
	ARG_TAG_NULLABLE = 8,
	ARG_TAG_ARENA = 16,
};

bool subprog_is_global(const struct bpf_verifier_env *env, int subprog)
{
	const struct bpf_func_info_aux *aux = env->prog->aux->func_info_aux;

	// Without function information there is no linkage to read, and the answer is false, so such
	// subprograms are treated as not global.
	return aux && aux[subprog].linkage == BTF_FUNC_GLOBAL;
}

const char *subprog_name(const struct bpf_verifier_env *env, int subprog)
{
	const struct bpf_prog_aux *aux = env->prog->aux;
	const struct btf_type *t;

	if (!aux->func_info)
		return "";
	t = btf_type_by_id(aux->btf, aux->func_info[subprog].type_id);
	return t ? btf_name_by_offset(aux->btf, t->name_off) : "";
}

/* The tag bits of parameter arg of function func_id, or -EOPNOTSUPP for
 * a tag this system does not know. */
static int collect_arg_tags(struct bpf_verifier_env *env, const struct btf *btf, u32 func_id, u32 arg, bool global)
{
	static const struct {
		const char *name;
		int bit;
	} names[] = {{"ctx", ARG_TAG_CTX},
		     {"nonnull", ARG_TAG_NONNULL},
		     {"trusted", ARG_TAG_TRUSTED},
		     {"nullable", ARG_TAG_NULLABLE},
		     {"arena", ARG_TAG_ARENA}};
	u32 nr = btf_nr_types(btf);
	int tags = 0;

	// Tags are separate BTF entries that point at the function, so finding them takes a walk over
	// the whole type table. Id 0 is void and is skipped.
	for (u32 id = 1; id < nr; id++) {
		const struct btf_type *t = btf_type_by_id(btf, id);
		const char *tag;
		int bit = 0;

		// A declaration tag names its target in type and the parameter in component_idx, where -1
		// means the function itself; this keeps just the tags on this one parameter.
		if (!t || !btf_type_is_decl_tag(t) || t->type != func_id ||
		    btf_type_decl_tag(t)->component_idx != (s32)arg)
			continue;
		tag = btf_name_by_offset(btf, t->name_off);
		// Tags without the "arg:" prefix serve other purposes and are ignored, even on static
		// functions.
		if (!tag || strncmp(tag, "arg:", 4))
			continue;
		if (!global) {
			verbose(env, "arg#%d type tag is not supported in static functions\n", arg);
			return -EOPNOTSUPP;
		}
		for (const auto &n : names)
			if (!strcmp(tag + 4, n.name))
				bit = n.bit;
		if (!bit) {
			verbose(env, "arg#%d has unsupported set of tags\n", arg);
			return -EOPNOTSUPP;
		}
		// Each tag is its own bit, so several can be combined: "arg:trusted" with "arg:nullable"
		// gives 4 | 8 = 12. The result is never negative, which lets the caller tell it from an
		// error.
		tags |= bit;
	}
	return tags;
}

/* A pointer tagged as the context: void, or the program type's own
 * context type. */
static int validate_ctx_arg(struct bpf_verifier_env *env, const struct btf *btf, const struct btf_type *t, u32 arg,
			    enum bpf_prog_type prog_type)
{
	enum bpf_attach_type attach = env->prog->expected_attach_type;
	const char *name;

	if (!btf_type_is_ptr(t)) {
		verbose(env, "arg#%d type isn't a pointer\n", arg);
		return -EINVAL;
	}
	t = btf_type_by_id(btf, t->type);
	// Modifiers are peeled one at a time because a typedef counts as one, and bpf_user_pt_regs_t
	// has to be recognised by its name before it is resolved to the type behind it.
	while (btf_type_is_modifier(t)) {
		if ((prog_type == BPF_PROG_TYPE_KPROBE || prog_type == BPF_PROG_TYPE_PERF_EVENT) &&
		    btf_type_is_typedef(t) && !strcmp(btf_name_by_offset(btf, t->name_off), "bpf_user_pt_regs_t"))
			return 0;
		t = btf_type_by_id(btf, t->type);
	}
	if (btf_type_is_void(t))
		return 0;
	name = btf_name_by_offset(btf, t->name_off);
	if (!name || !*name) {
		verbose(env, "arg#%d type doesn't have a name\n", arg);
		return -EINVAL;
	}
	switch (prog_type) {
	case BPF_PROG_TYPE_KPROBE:
	case BPF_PROG_TYPE_PERF_EVENT:
		if (btf_type_is_struct(t) && !strcmp(name, "pt_regs"))
			return 0;
		break;
	case BPF_PROG_TYPE_RAW_TRACEPOINT:
	case BPF_PROG_TYPE_RAW_TRACEPOINT_WRITABLE:
	case BPF_PROG_TYPE_STRUCT_OPS:
	case BPF_PROG_TYPE_HVK:
		// These programs receive their arguments as an array of 64-bit values, so a pointer to an
		// 8-byte integer describes their context.
		if (btf_type_is_int(t) && t->size == 8)
			return 0;
		break;
	case BPF_PROG_TYPE_TRACING:
		if (attach == BPF_TRACE_RAW_TP &&
		    ((btf_type_is_struct(t) && !strcmp(name, "bpf_raw_tracepoint_args")) ||
		     (btf_type_is_int(t) && t->size == 8)))
			return 0;
		if (attach == BPF_TRACE_ITER && btf_type_is_struct(t) && !strncmp(name, "bpf_iter__", 10))
			return 0;
		if ((attach == BPF_TRACE_FENTRY || attach == BPF_TRACE_FEXIT || attach == BPF_MODIFY_RETURN) &&
		    btf_type_is_int(t) && t->size == 8)
			return 0;
		break;
	case BPF_PROG_TYPE_TRACEPOINT:
	case BPF_PROG_TYPE_SYSCALL:
	case BPF_PROG_TYPE_EXT:
		return 0;
	default:
		break;
	}
	/* The other types' contexts are named by the kernel's table of
	 * context types, which this kernel's type information does not
	 * carry. */
	verbose(env, "btf_vmkorvu is malformed\n");
	return -EINVAL;
}

/* The kernel type a trusted argument points to: the one of the same
 * kind and name. */
static int trusted_arg_btf_id(struct bpf_verifier_env *env, const struct btf *btf, const struct btf_type *t, u32 arg)
{
	struct btf *vmkorvu = bpf_get_btf_vmkorvu();
	const char *name = btf_name_by_offset(btf, t->name_off);
	s32 id;

	if (IS_ERR_OR_NULL(vmkorvu)) {
		verbose(env, "arg#%d reference type('%s %s') candidate matching error: %d\n", arg, btf_type_str(t), name,
			-EINVAL);
		return -EINVAL;
	}
	// The id returned belongs to the kernel's BTF, not to the program's, and so does the btf_id
	// stored for the argument.
	id = btf_find_by_name_kind(vmkorvu, name, btf_kind(t));
	if (id < 0) {
		verbose(env, "arg#%d reference type('%s %s') %s\n", arg, btf_type_str(t), name, "has no matches");
		return -ENOENT;
	}
	return id;
}

// Translates a function's prototype into sub->args for check_subprog_args. Unsuitable static
// functions mostly get a quiet -EINVAL, while global ones get a message. The entries are written
// as the walk goes, but they count only once args_cached is set at the end, so a failed attempt is
// repeated in full next time.
int btf_prepare_func_args(struct bpf_verifier_env *env, int subprog)
{
	struct bpf_subprog_info *sub = &env->subprog_info[subprog];
	struct bpf_prog *prog = env->prog;
	const struct btf *btf = prog->aux->btf;
	enum bpf_prog_type prog_type = prog->type;
	const struct btf_type *fn_t, *t;
	const struct btf_param *args;
	bool global;
	const char *tname;
	u32 btf_id, nargs;

	if (sub->args_cached)
		return 0;
	if (!prog->aux->func_info || !prog->aux->func_info_aux) {
		verbose(env, "Verifier bug\n");
		return -EFAULT;
	}
	global = subprog_is_global(env, subprog);
	btf_id = prog->aux->func_info[subprog].type_id;
	if (!btf_id) {
		if (!global)
			return -EINVAL;
		verbose(env, "Global functions need valid BTF\n");
		return -EFAULT;
	}
	fn_t = btf_type_by_id(btf, btf_id);
	if (!fn_t || !btf_type_is_func(fn_t)) {
		verbose(env, "BTF of func#%d doesn't point to KIND_FUNC\n", subprog);
		return -EFAULT;
	}
	tname = btf_name_by_offset(btf, fn_t->name_off);
	if (prog->aux->func_info_aux[subprog].unreliable) {
		verbose(env, "Verifier bug in function %s()\n", tname);
		return -EFAULT;
	}
	// An extension program stands in for a function of another program, so its context is judged
	// by that program's type.
	if (prog_type == BPF_PROG_TYPE_EXT && prog->aux->dst_prog)
		prog_type = prog->aux->dst_prog->type;
	t = btf_type_by_id(btf, fn_t->type);
	if (!t || !btf_type_is_func_proto(t)) {
		verbose(env, "Invalid type of function %s()\n", tname);
		return -EFAULT;
	}
	args = btf_type_params(t);
	nargs = btf_type_vlen(t);
	if (nargs > MAX_BPF_SUBPROG_ARGS) {
		if (!global)
			return -EINVAL;
		verbose(env, "Global function %s() with %d > %d args. Buggy compiler.\n", tname, nargs,
			MAX_BPF_SUBPROG_ARGS);
		return -EINVAL;
	}
	t = btf_type_skip_modifiers(btf, t->type, nullptr);
	if (!btf_type_is_int(t) && !btf_type_is_enum(t)) {
		if (!global)
			return -EINVAL;
		verbose(env, "Global function %s() doesn't return scalar. Only those are supported.\n", tname);
		return -EINVAL;
	}

	for (u32 i = 0; i < nargs; i++) {
		struct bpf_subprog_arg_info *arg = &sub->args[i];
		const struct btf_type *ref_t;
		int tags = collect_arg_tags(env, btf, btf_id, i, global);
		u32 ref_id;

		// For a static function an "arg:" tag has already ended in an error here, so the tag
		// branches below concern global functions.
		if (tags < 0)
			return tags;
		t = btf_type_skip_modifiers(btf, args[i].type, nullptr);
		if (btf_type_is_ptr(t)) {
			ref_t = btf_type_skip_modifiers(btf, t->type, &ref_id);
			if (tags & ARG_TAG_CTX) {
				int err;

				if (tags & ~ARG_TAG_CTX) {
					verbose(env, "arg#%d has invalid combination of tags\n", i);
					return -EINVAL;
				}
				err = validate_ctx_arg(env, btf, btf_type_by_id(btf, args[i].type), i, prog_type);
				if (err)
					return err;
				arg->arg_type = ARG_PTR_TO_CTX;
				continue;
			}
			// Dynamic pointers are recognised by the name of the pointee alone, before the general
			// pointer cases, and take no tags.
			if ((btf_type_is_struct(ref_t) || btf_type_is_fwd(ref_t)) &&
			    !strcmp(btf_name_by_offset(btf, ref_t->name_off), "bpf_dynptr")) {
				if (tags) {
					verbose(env, "arg#%d has invalid combination of tags\n", i);
					return -EINVAL;
				}
				arg->arg_type = (u32)ARG_PTR_TO_DYNPTR | MEM_RDONLY;
				continue;
			}
			if (tags & ARG_TAG_TRUSTED) {
				int id;

				// A trusted pointer is non-NULL unless tagged nullable, so the nonnull tag is
				// refused here as an invalid combination.
				if (tags & ARG_TAG_NONNULL) {
					verbose(env, "arg#%d has invalid combination of tags\n", i);
					return -EINVAL;
				}
				id = trusted_arg_btf_id(env, btf, ref_t, i);
				if (id < 0)
					return id;
				arg->arg_type = (u32)ARG_PTR_TO_BTF_ID | PTR_TRUSTED;
				if (tags & ARG_TAG_NULLABLE)
					arg->arg_type |= PTR_MAYBE_NULL;
				arg->btf_id = (u32)id;
				continue;
			}
			if (tags & ARG_TAG_ARENA) {
				if (tags & ~ARG_TAG_ARENA) {
					verbose(env, "arg#%d arena cannot be combined with any other tags\n", i);
					return -EINVAL;
				}
				arg->arg_type = ARG_PTR_TO_ARENA;
				continue;
			}
			// A plain pointer becomes memory of the pointee's size: a pointer to a 24-byte struct
			// gives mem_size 24. It may be NULL by default, so the nullable tag is refused and
			// nonnull removes the flag. In static functions a plain pointer falls through to the
			// -EINVAL below.
			if (global) {
				const struct btf_type *sized;
				u32 mem_size = 0;

				if (tags & ARG_TAG_NULLABLE) {
					verbose(env, "arg#%d has invalid combination of tags\n", i);
					return -EINVAL;
				}
				sized = btf_resolve_size(btf, ref_t, &mem_size);
				if (IS_ERR_OR_NULL(sized)) {
					verbose(env, "arg#%d reference type('%s %s') size cannot be determined: %ld\n", i,
						btf_type_str(ref_t), btf_name_by_offset(btf, ref_t->name_off),
						sized ? PTR_ERR(sized) : -EINVAL);
					return -EINVAL;
				}
				arg->arg_type = (u32)ARG_PTR_TO_MEM | PTR_MAYBE_NULL;
				if (tags & ARG_TAG_NONNULL)
					arg->arg_type &= ~PTR_MAYBE_NULL;
				arg->mem_size = mem_size;
				continue;
			}
		}
		// For global functions each pointer case above has continued or returned, so tags that
		// remain here sit on a parameter that is no pointer.
		if (tags) {
			verbose(env, "arg#%d has pointer tag, but is not a pointer type\n", i);
			return -EINVAL;
		}
		if (btf_type_is_int(t) || btf_type_is_enum(t)) {
			arg->arg_type = ARG_ANYTHING;
			continue;
		}
		if (!global)
			return -EINVAL;
		verbose(env, "Arg#%d type %s in %s() is not supported yet.\n", i, btf_type_str(t), tname);
		return -EINVAL;
	}
	// The cast loses nothing because nargs was held to MAX_BPF_SUBPROG_ARGS above. The cached flag
	// comes last, when all entries are complete.
	sub->arg_cnt = (u8)nargs;
	sub->args_cached = true;
	return 0;
}

/* Memory a subprogram or kernel function takes: as many bytes as its
 * pointee, to be read and written, unless the pointer is NULL. */
int check_mem_reg(struct bpf_verifier_env *env, struct bpf_reg_state *reg, u32 regno, u32 mem_size)
{
	// The NULL flag is lifted in place for the two access checks, as they are told only the
	// register number. The saved copy then restores the whole register state, so the caller still
	// sees a maybe-NULL pointer afterwards.
	bool may_be_null = type_may_be_null(reg->type);
	struct bpf_reg_state saved = *reg;
	int err;

	if (register_is_null(reg))
		return 0;
	if (may_be_null)
		reg->type &= ~PTR_MAYBE_NULL;
	err = check_helper_mem_access(env, (int)regno, (int)mem_size, BPF_READ, true);
	if (!err)
		err = check_helper_mem_access(env, (int)regno, (int)mem_size, BPF_WRITE, true);
	if (may_be_null)
		*reg = saved;
	return err;
}

static int check_subprog_args(struct bpf_verifier_env *env, int subprog, struct bpf_reg_state *regs)
{
	struct bpf_subprog_info *sub = &env->subprog_info[subprog];
	int err = btf_prepare_func_args(env, subprog);

	if (err)
		return err;
	for (u32 i = 0; i < sub->arg_cnt; i++) {
		// Arguments are passed from R1 upwards, so parameter 0 is in R1; R0 is kept for the return
		// value.
		u32 regno = i + 1, arg_type = sub->args[i].arg_type;
		struct bpf_reg_state *reg = &regs[regno];

		switch (base_type(arg_type)) {
		case ARG_ANYTHING:
			if (reg->type != SCALAR_VALUE) {
				verbose(env, "R%d is not a scalar\n", regno);
				return -EINVAL;
			}
			break;
		case ARG_PTR_TO_CTX:
			err = check_func_arg_reg_off(env, reg, (int)regno, ARG_DONTCARE);
			if (err < 0)
				return err;
			if (reg->type != PTR_TO_CTX) {
				verbose(env, "arg#%d expects pointer to ctx\n", i);
				return -EINVAL;
			}
			break;
		case ARG_PTR_TO_MEM:
			err = check_func_arg_reg_off(env, reg, (int)regno, ARG_DONTCARE);
			if (err < 0)
				return err;
			// check_mem_reg accepts a constant NULL and leaves the maybe-NULL flag in place, so
			// the non-NULL requirement needs its own test after it.
			if (check_mem_reg(env, reg, regno, sub->args[i].mem_size))
				return -EINVAL;
			/* The callee's body was checked trusting this one not to
			 * be NULL: a known NULL breaks that as a maybe-NULL does. */
			if (!(arg_type & PTR_MAYBE_NULL) && ((reg->type & PTR_MAYBE_NULL) || register_is_null(reg))) {
				verbose(env, "arg#%d is expected to be non-NULL\n", i);
				return -EINVAL;
			}
			break;
		case ARG_PTR_TO_ARENA:
			if (reg->type != PTR_TO_ARENA && reg->type != SCALAR_VALUE) {
				verbose(env, "R%d is not a pointer to arena or scalar.\n", regno);
				return -EINVAL;
			}
			break;
		case ARG_PTR_TO_BTF_ID:
			// A constant NULL has no type to compare, so for a nullable argument it is accepted
			// before the type check.
			if ((arg_type & PTR_MAYBE_NULL) && register_is_null(reg))
				break;
			err = check_subprog_btf_arg(env, regno, arg_type, &sub->args[i].btf_id);
			if (!err)
				err = check_func_arg_reg_off(env, reg, (int)regno, arg_type);
			if (err)
				return err;
			break;
		default:
			/* Dynamic-pointer arguments wait for the dynamic-pointer checks. */
			verbose(env, "verifier bug: unrecognized arg#%d type %d\n", i, arg_type);
			return -EFAULT;
		}
	}
	return 0;
}

// Checks a call's argument registers against the callee's BTF types. It needs func_info_aux, which
// check_btf_func fills. Returns 0 when they match, otherwise a negative error for the caller to
// act on.
int btf_check_subprog_call(struct bpf_verifier_env *env, int subprog, struct bpf_reg_state *regs)
{
	struct bpf_prog_aux *aux = env->prog->aux;
	int err;

	if (!aux->func_info)
		return -EINVAL;
	if (!aux->func_info[subprog].type_id)
		return -EFAULT;
	if (aux->func_info_aux[subprog].unreliable)
		return -EINVAL;
	err = check_subprog_args(env, subprog, regs);
	// The flag is sticky: one failed comparison marks the callee, and later calls to it get
	// -EINVAL above without being compared again.
	if (err)
		aux->func_info_aux[subprog].unreliable = true;
	return err;
}
