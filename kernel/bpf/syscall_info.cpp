/* Object ids and information: walking the ids of each kind, reopening an
 * object by id, the information records of programs, maps and links
 * behind a descriptor, and which program sits behind another task's
 * tracing descriptor.
 *
 * Every lookup by id takes its reference under the table's lock, so an
 * object found cannot be freed under the finder. */
#include <korvu/bpf.h>
#include <korvu/btf.h>
#include <korvu/capability.h>
#include <korvu/cred.h>
#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/file.h>
#include <korvu/guard.h>
#include <korvu/idr.h>
#include <korvu/kallsyms.h>
#include <korvu/pid.h>
#include <korvu/sched.h>
#include <korvu/sched/user.h>
#include <korvu/slab.h>
#include <korvu/string.h>
#include <korvu/uaccess.h>
#include <korvu/uidgid.h>
#include <korvu/user_namespace.h>

#include "syscall_internal.h"

// The id commands demand CAP_SYS_ADMIN and give back an id or a new descriptor; the information
// command starts from a descriptor and picks the filler by the file's operations table. The map,
// link and program fillers agree a length through info_len, fill a zeroed record on the stack and
// finish in info_done. In a program record the counts are input and output: the caller's capacity
// is read, then replaced by the real count, and the smaller of the two is copied. Which kernel
// addresses show depends on the descriptor's opener, not on the caller.
static_assert(sizeof(struct bpf_map_info) == 88);
// The records are copied to user space byte for byte, so a field that moves would break programs
// already built against the layout. These checks stop the build instead.
static_assert(offsetof(struct bpf_map_info, map_extra) == 80);
static_assert(sizeof(struct bpf_prog_info) == 232);
static_assert(offsetof(struct bpf_prog_info, netns_dev) == 88);
// The field is 4 bytes long, so the named fields end at 228 and the last 4 of the 232 bytes are
// padding.
static_assert(offsetof(struct bpf_prog_info, attach_btf_id) == 224);
static_assert(sizeof(struct bpf_link_info) == 64);
static_assert(offsetof(struct bpf_link_info, perf_event.kprobe.cookie) == 56);
static_assert(offsetof(struct bpf_link_info, uprobe_multi.pid) == 60);

// Finds the lowest id above start_id in the given table. With ids 3, 5 and 9, a start of 5 gives 9
// and a start of 0 gives 3; past the last id the answer is -ENOENT, which ends the caller's walk.
extern "C" int bpf_obj_get_next_id(const union bpf_attr *attr, union bpf_attr __user *uattr, struct idr *idr,
				   spinlock_t *lock)
{
	u32 next_id = attr->start_id;
	int err = 0;

	if (bpf_attr_tail_nonzero(attr, 8) || next_id >= BPF_ID_MAX)
		return -EINVAL;
	if (!capable(CAP_SYS_ADMIN))
		return -EPERM;

	// Stepping past start_id keeps a walk that feeds each result back in from finding the same id
	// again.
	next_id++;
	{
		Guard<spinlock_t, Bh> g(lock);
		int id = (int)next_id;

		if (!idr_get_next(idr, &id))
			err = -ENOENT;
		next_id = (u32)id;
	}
	// Done after the lock is released, because writing to user memory can fault and sleep, which a
	// spinlock does not allow.
	if (!err)
		err = put_user(next_id, &uattr->next_id);
	return err;
}

// The reference bpf_prog_by_id takes passes to the new descriptor, so it is put here only when no
// descriptor could be made.
extern "C" int bpf_prog_get_fd_by_id(const union bpf_attr *attr)
{
	struct bpf_prog *prog;
	int fd;

	if (bpf_attr_tail_nonzero(attr, 4))
		return -EINVAL;
	if (!capable(CAP_SYS_ADMIN))
		return -EPERM;
	prog = bpf_prog_by_id(attr->prog_id);
	if (IS_ERR(prog))
		return (int)PTR_ERR(prog);
	fd = bpf_prog_new_fd(prog);
	if (fd < 0)
		bpf_prog_put(prog);
	return fd;
}

extern "C" int bpf_map_get_fd_by_id(const union bpf_attr *attr)
{
	struct bpf_map *map;
	int f_flags, fd;

	if (bpf_attr_tail_nonzero(attr, 12) || (attr->open_flags & ~(BPF_F_RDONLY | BPF_F_WRONLY)))
		return -EINVAL;
	if (!capable(CAP_SYS_ADMIN))
		return -EPERM;
	// Turned into file flags before the lookup, so a bad combination returns with no reference
	// held.
	f_flags = bpf_get_file_flag((int)attr->open_flags);
	if (f_flags < 0)
		return f_flags;

	{
		Guard<spinlock_t, Bh> g(&map_idr_lock);

		map = (struct bpf_map *)idr_find(&map_idr, attr->map_id);
		// The count is raised only if it is not already zero, so a map on its way to being freed
		// is not revived. The true argument takes a user reference as well, which is why the
		// failure path below uses bpf_map_put_with_uref.
		map = map ? __bpf_map_inc_not_zero(map, true) : (struct bpf_map *)ERR_PTR(-ENOENT);
	}
	if (IS_ERR(map))
		return (int)PTR_ERR(map);
	fd = bpf_map_new_fd(map, f_flags);
	if (fd < 0)
		bpf_map_put_with_uref(map);
	return fd;
}

/* ---- information records ---- */

/* The length to work with: the smaller of the caller's and the record's,
 * once the caller's extra bytes are all zero. */
static int info_len(const union bpf_attr *attr, u32 expected, u32 record, u32 *len)
{
	// A caller built against a larger record is accepted as long as what it adds is zero. For
	// programs expected is 228 and record 232, so the trailing padding must be zero too.
	int err = bpf_check_uarg_tail_zero(USER_BPFPTR((void __user *)(unsigned long)attr->info.info), expected,
					   attr->info.info_len);
	if (err)
		return err;
	*len = min_t(u32, record, attr->info.info_len);
	return 0;
}

// Writes the first len bytes of the record and then len itself, so the caller learns how much was
// filled. A caller that passed 64 for the 88-byte map record gets its first 64 bytes and the
// length 64.
static int info_done(union bpf_attr __user *uattr, const void *info, u32 len, void __user *uinfo)
{
	if (copy_to_user(uinfo, info, len) || put_user(len, &uattr->info.info_len))
		return -EFAULT;
	return 0;
}

static int bpf_map_get_info_by_fd(struct file *file, struct bpf_map *map, const union bpf_attr *attr,
				  union bpf_attr __user *uattr)
{
	void __user *uinfo = (void __user *)(unsigned long)attr->info.info;
	struct bpf_map_info info;
	u32 len;
	int err = info_len(attr, sizeof(info), sizeof(info), &len);

	if (err)
		return err;
	// Clears padding as well as fields, so no stack contents reach user space.
	memset(&info, 0, sizeof(info));
	info.type = map->map_type;
	info.id = map->id;
	info.key_size = map->key_size;
	info.value_size = map->value_size;
	info.max_entries = map->max_entries;
	info.map_flags = map->map_flags;
	info.map_extra = map->map_extra;
	memcpy(info.name, map->name, sizeof(map->name));
	// Without BTF the three ids stay 0.
	if (map->btf) {
		info.btf_id = btf_obj_id(map->btf);
		info.btf_key_type_id = map->btf_key_type_id;
		info.btf_value_type_id = map->btf_value_type_id;
	}
	info.btf_vmkorvu_value_type_id = map->btf_vmkorvu_value_type_id;
	return info_done(uattr, &info, len, uinfo);
}

static int bpf_link_get_info_by_fd(struct file *file, struct bpf_link *link, const union bpf_attr *attr,
				   union bpf_attr __user *uattr)
{
	void __user *uinfo = (void __user *)(unsigned long)attr->info.info;
	struct bpf_link_info info;
	u32 len;
	int err = info_len(attr, sizeof(info), sizeof(info), &len);

	if (err)
		return err;
	memset(&info, 0, sizeof(info));
	/* Input fields (name buffers and their lengths) reach the type. */
	if (copy_from_user(&info, uinfo, len))
		return -EFAULT;
	info.type = link->type;
	info.id = link->id;
	if (link->prog) {
		rcu_read_lock();
		info.prog_id = link->prog->aux->id;
		rcu_read_unlock();
	}
	// The link type adds its own part; if it fails, the record is not copied out.
	if (link->ops->fill_link_info) {
		err = link->ops->fill_link_info(link, &info);
		if (err)
			return err;
	}
	return info_done(uattr, &info, len, uinfo);
}

/* The instructions as shown to user space: internal forms become the
 * public ones, and addresses the opener may not see become 0 or map ids. */
static struct bpf_insn *bpf_insn_prepare_dump(const struct bpf_prog *prog, const struct cred *f_cred)
{
	bool show_addrs = kallsyms_show_value(f_cred);
	struct bpf_insn *insns;

	// The rewriting is done on a copy, so the program that runs is untouched. The caller frees it;
	// null means no memory.
	insns = (struct bpf_insn *)kmemdup(prog->insnsi, prog->len * sizeof(struct bpf_insn), GFP_USER);
	if (!insns)
		return nullptr;
	for (u32 i = 0; i < prog->len; i++) {
		struct bpf_insn *in = &insns[i];
		u8 code = in->code;

		// The internal tail-call opcode is shown as the helper call it was loaded as.
		if (code == (BPF_JMP | BPF_TAIL_CALL)) {
			in->code = BPF_JMP | BPF_CALL;
			in->imm = BPF_FUNC_tail_call;
			continue;
		}
		if (code == (BPF_JMP | BPF_CALL) || code == (BPF_JMP | BPF_CALL_ARGS)) {
			if (code == (BPF_JMP | BPF_CALL_ARGS))
				in->code = BPF_JMP | BPF_CALL;
			// The immediate of a call can reveal where kernel code lies, so it is cleared for an
			// opener who may not see addresses.
			if (!show_addrs)
				in->imm = 0;
			continue;
		}
		// Loads with fault handling go back to the plain form of the same size, sign-extending or
		// not.
		if (BPF_CLASS(code) == BPF_LDX && (BPF_MODE(code) == BPF_PROBE_MEM || BPF_MODE(code) == BPF_PROBE_MEMSX)) {
			in->code = BPF_LDX | BPF_SIZE(code) | (BPF_MODE(code) == BPF_PROBE_MEM ? BPF_MEM : BPF_MEMSX);
			continue;
		}
		// A 64-bit immediate load takes two instruction slots, so one in the last slot has no
		// second half to read and is left alone.
		if (code != (BPF_LD | BPF_IMM | BPF_DW) || i + 1 >= prog->len)
			continue;
		// The low half is in the first slot and the high half in the second. The casts to u32 stop
		// sign extension: halves of -1 and 1 give 0x1ffffffff, where a plain widening of -1 would
		// set all the high bits.
		u64 imm = ((u64)(u32)in[1].imm << 32) | (u32)in[0].imm;
		for (u32 m = 0; m < prog->aux->used_map_cnt; m++) {
			const struct bpf_map *map = prog->aux->used_maps[m];
			u32 off;

			// The immediate is the map's own address; it becomes the map's id, which user space
			// can use to open the map.
			if ((unsigned long)map == imm) {
				in[0].src_reg = BPF_PSEUDO_MAP_FD;
				in[0].imm = (s32)map->id;
				in[1].imm = 0;
				break;
			}
			// Zero from the callback means the address lies inside the map's value area, with off
			// set to its place there. The second slot then carries that offset.
			if (map->ops->map_direct_value_meta && !map->ops->map_direct_value_meta(map, imm, &off)) {
				in[0].src_reg = BPF_PSEUDO_MAP_VALUE;
				in[0].imm = (s32)map->id;
				in[1].imm = (s32)off;
				break;
			}
		}
		// Steps over the second slot, which is data and not an instruction of its own.
		i++;
	}
	return insns;
}

/* The program's records: its subprograms', or its own. */
static u32 jited_records(const struct bpf_prog *prog, struct bpf_prog *const **recs)
{
	*recs = prog->aux->func_cnt ? prog->aux->func : nullptr;
	// A null array with a count of 1 tells fill_jited_info to use the program itself.
	return prog->aux->func_cnt ? prog->aux->func_cnt : 1;
}

// Fills the native code, symbol addresses and function lengths. The real sizes are reported even
// when show is false; only the pointers are zeroed, to tell the caller that nothing was copied.
static int fill_jited_info(struct bpf_prog *prog, struct bpf_prog_info *info, bool show)
{
	struct bpf_prog *const *recs;
	u32 n = jited_records(prog, &recs), ulen, len = 0;
	char __user *code = (char __user *)(unsigned long)info->jited_prog_insns;

	// An interpreted program never enters the loop, so its length is 0.
	for (u32 i = 0; i < n && prog->jited; i++)
		len += recs ? recs[i]->jited_len : prog->jited_len;
	ulen = info->jited_prog_len;
	info->jited_prog_len = len;
	if (!show || !prog->jited) {
		info->jited_prog_insns = 0;
	} else if (len && ulen) {
		// Copies pieces back to back until the buffer is full. With pieces of 100 and 60 bytes and
		// room for 120, it copies 100 and then 20, while jited_prog_len reports 160.
		for (u32 i = 0; i < n && ulen; i++) {
			const struct bpf_prog *r = recs ? recs[i] : prog;
			u32 part = min_t(u32, r->jited_len, ulen);

			if (copy_to_user(code, (const void *)r->bpf_func, part))
				return -EFAULT;
			code += part;
			ulen -= part;
		}
	}

	ulen = info->nr_jited_ksyms;
	info->nr_jited_ksyms = n;
	if (!prog->jited || !show) {
		info->jited_ksyms = 0;
	} else if (ulen) {
		u64 __user *ksyms = (u64 __user *)(unsigned long)info->jited_ksyms;

		// Limited by both counts, so neither the caller's array nor the program's is overrun.
		for (u32 i = 0; i < min_t(u32, n, ulen); i++)
			if (put_user((u64)(unsigned long)(recs ? recs[i] : prog)->bpf_func, &ksyms[i]))
				return -EFAULT;
	}
	ulen = info->nr_jited_func_lens;
	info->nr_jited_func_lens = n;
	if (!prog->jited || !show) {
		info->jited_func_lens = 0;
	} else if (ulen) {
		u32 __user *lens = (u32 __user *)(unsigned long)info->jited_func_lens;

		for (u32 i = 0; i < min_t(u32, n, ulen); i++)
			if (put_user((recs ? recs[i] : prog)->jited_len, &lens[i]))
				return -EFAULT;
	}
	return 0;
}

static int bpf_prog_get_info_by_fd(struct file *file, struct bpf_prog *prog, const union bpf_attr *attr,
				   union bpf_attr __user *uattr)
{
	void __user *uinfo = (void __user *)(unsigned long)attr->info.info;
	struct bpf_prog_info info;
	struct bpf_prog_kstats stats;
	u32 len, ulen;
	int err;

	err = info_len(attr, offsetof(struct bpf_prog_info, attach_btf_id) + sizeof(u32), sizeof(info), &len);
	if (err)
		return err;
	memset(&info, 0, sizeof(info));
	// The counts and buffer pointers come from the caller. Fields past a short caller's length
	// stay zero, which reads as no room, so nothing is written for fields it does not know.
	if (copy_from_user(&info, uinfo, len))
		return -EFAULT;

	info.type = prog->type;
	info.id = prog->aux->id;
	info.load_time = prog->aux->load_time;
	info.created_by_uid = from_kuid_munged(current_user_ns(), prog->aux->user->uid);
	info.gpl_compatible = 0;
	memcpy(info.tag, prog->tag, sizeof(prog->tag));
	memcpy(info.name, prog->aux->name, sizeof(prog->aux->name));

	// Held across the copy so that the count and the array match; the error exit inside the loop
	// must release it too.
	mutex_lock(&prog->aux->used_maps_mutex);
	ulen = info.nr_map_ids;
	info.nr_map_ids = prog->aux->used_map_cnt;
	// A caller with room for 2 ids of a program using 5 maps gets 2 ids and the count 5, so it can
	// ask again with a larger array.
	ulen = min_t(u32, info.nr_map_ids, ulen);
	if (ulen) {
		u32 __user *user_map_ids = (u32 __user *)(unsigned long)info.map_ids;

		for (u32 i = 0; i < ulen; i++)
			if (put_user(prog->aux->used_maps[i]->id, &user_map_ids[i])) {
				mutex_unlock(&prog->aux->used_maps_mutex);
				return -EFAULT;
			}
	}
	mutex_unlock(&prog->aux->used_maps_mutex);

	// Array elements are copied whole, so the caller's record size must equal the kernel's.
	// Leaving both count and size zero asks for nothing and passes; the next two checks follow the
	// same rule.
	if ((info.nr_func_info || info.func_info_rec_size) && info.func_info_rec_size != sizeof(struct bpf_func_info))
		return -EINVAL;
	if ((info.nr_line_info || info.line_info_rec_size) && info.line_info_rec_size != sizeof(struct bpf_line_info))
		return -EINVAL;
	if ((info.nr_jited_line_info || info.jited_line_info_rec_size) && info.jited_line_info_rec_size != sizeof(u64))
		return -EINVAL;
	info.func_info_rec_size = sizeof(struct bpf_func_info);
	info.line_info_rec_size = sizeof(struct bpf_line_info);
	info.jited_line_info_rec_size = sizeof(u64);

	bpf_prog_get_stats(prog, &stats);
	info.run_time_ns = stats.nsecs;
	info.run_cnt = stats.cnt;
	info.recursion_misses = stats.misses;
	info.verified_insns = prog->aux->verified_insns;
	if (prog->aux->btf)
		info.btf_id = btf_obj_id(prog->aux->btf);

	// Without either capability the caller still gets the identity and run statistics, but the
	// sizes of the code and its debug tables read as 0.
	if (!capable(CAP_BPF) && !capable(CAP_SYS_ADMIN)) {
		info.jited_prog_len = 0;
		info.xlated_prog_len = 0;
		info.nr_jited_ksyms = 0;
		info.nr_jited_func_lens = 0;
		info.nr_func_info = 0;
		info.nr_line_info = 0;
		info.nr_jited_line_info = 0;
		goto done;
	}

	ulen = info.xlated_prog_len;
	info.xlated_prog_len = prog->len * sizeof(struct bpf_insn);
	if (info.xlated_prog_len && ulen) {
		// The length is still reported, but a blinded program's instructions are withheld from an
		// opener who may not see kernel addresses, and the zero pointer says so.
		if (prog->blinded && !kallsyms_show_value(file->f_cred)) {
			info.xlated_prog_insns = 0;
			goto done;
		}
		struct bpf_insn *insns = bpf_insn_prepare_dump(prog, file->f_cred);

		if (!insns)
			return -ENOMEM;
		ulen = min_t(u32, info.xlated_prog_len, ulen);
		err = copy_to_user((void __user *)(unsigned long)info.xlated_prog_insns, insns, ulen) ? -EFAULT : 0;
		// Freed before the error is looked at, so a failed copy does not leak the dump.
		kfree(insns);
		if (err)
			return err;
	}

	/* Interpreted programs have no code, symbols or JIT line table. The
	 * code, subprogram after subprogram, and its addresses only for an
	 * opener who may see kernel addresses. */
	err = fill_jited_info(prog, &info, kallsyms_show_value(file->f_cred));
	if (err)
		return err;

	info.attach_btf_id = prog->aux->attach_btf_id;
	if (prog->aux->attach_btf)
		info.attach_btf_obj_id = btf_obj_id(prog->aux->attach_btf);

	ulen = info.nr_func_info;
	info.nr_func_info = prog->aux->func_info_cnt;
	if (info.nr_func_info && ulen) {
		// The same exchange of capacity for count as with the map ids, here in whole records.
		ulen = min_t(u32, info.nr_func_info, ulen);
		if (copy_to_user((void __user *)(unsigned long)info.func_info, prog->aux->func_info,
				 ulen * sizeof(struct bpf_func_info)))
			return -EFAULT;
	}
	ulen = info.nr_line_info;
	info.nr_line_info = prog->aux->nr_linfo;
	if (info.nr_line_info && ulen) {
		ulen = min_t(u32, info.nr_line_info, ulen);
		if (copy_to_user((void __user *)(unsigned long)info.line_info, prog->aux->linfo,
				 ulen * sizeof(struct bpf_line_info)))
			return -EFAULT;
	}
	info.nr_jited_line_info = prog->aux->jited_linfo ? info.nr_line_info : 0;
	if (!kallsyms_show_value(file->f_cred))
		info.jited_line_info = 0;

	ulen = info.nr_prog_tags;
	// There is at least one tag: without subprograms the program's own is given.
	info.nr_prog_tags = prog->aux->func_cnt ? prog->aux->func_cnt : 1;
	if (ulen) {
		u8 __user *user_tags = (u8 __user *)(unsigned long)info.prog_tags;

		if (!prog->aux->func_cnt) {
			if (copy_to_user(user_tags, prog->tag, BPF_TAG_SIZE))
				return -EFAULT;
		} else {
			ulen = min_t(u32, info.nr_prog_tags, ulen);
			for (u32 i = 0; i < ulen; i++)
				if (copy_to_user(user_tags + i * BPF_TAG_SIZE, prog->aux->func[i]->tag, BPF_TAG_SIZE))
					return -EFAULT;
		}
	}
done:
	return info_done(uattr, &info, len, uinfo);
}

// The operations table is what identifies the object, so private_data may be cast only after a
// match. Links have two tables, one with poll and one without.
extern "C" int bpf_obj_get_info_by_fd(const union bpf_attr *attr, union bpf_attr __user *uattr)
{
	struct file *file;
	int err;

	if (bpf_attr_tail_nonzero(attr, 16))
		return -EINVAL;
	file = fget(attr->info.bpf_fd);
	if (!file)
		return -EBADFD;
	if (file->f_op == &bpf_prog_fops)
		err = bpf_prog_get_info_by_fd(file, (struct bpf_prog *)file->private_data, attr, uattr);
	else if (file->f_op == &bpf_map_fops)
		err = bpf_map_get_info_by_fd(file, (struct bpf_map *)file->private_data, attr, uattr);
	else if (file->f_op == &bpf_link_fops || file->f_op == &bpf_link_fops_poll)
		err = bpf_link_get_info_by_fd(file, (struct bpf_link *)file->private_data, attr, uattr);
	else if (file->f_op == &btf_fops)
		err = btf_get_info_by_fd((const struct btf *)file->private_data, attr, uattr);
	else
		err = -EINVAL;
	// The file reference keeps the object alive while its record is filled, so it is dropped only
	// afterwards.
	fput(file);
	return err;
}

extern "C" int bpf_task_fd_query(const union bpf_attr *attr, union bpf_attr __user *uattr)
{
	struct task_struct *task;
	struct file *file;

	if (bpf_attr_tail_nonzero(attr, 48))
		return -EINVAL;
	if (!capable(CAP_SYS_ADMIN))
		return -EPERM;
	if (attr->task_fd_query.flags)
		return -EINVAL;
	task = find_get_task_by_vpid((pid_t)attr->task_fd_query.pid);
	if (!task)
		return -ENOENT;
	file = fget_task(task, attr->task_fd_query.fd);
	// The task is needed only to look up its descriptor; the file has its own reference, so the
	// task can go at once, also when no file was found.
	put_task_struct(task);
	if (!file)
		return -EBADF;
	/* Only raw-tracepoint links and perf events answer, and neither can
	 * be made yet. */
	fput(file);
	return -ENOTSUPP;
}
