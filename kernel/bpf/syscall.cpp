/* The bpf system call: the attribute record and its size rule, the
 * command table with each command's attribute bound and permission gate,
 * the in-kernel entry for syscall programs and kernel loaders, the
 * syscall program type, and the two "kernel" sysctls that govern
 * unprivileged use and run statistics.
 *
 * The entry takes no lock of its own; each command takes its objects'
 * locks. bpf_stats_enabled_mutex serialises the statistics switch. */
#include <korvu/bpf.h>
#include <korvu/btf.h>
#include <korvu/capability.h>
#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/fdtable.h>
#include <korvu/file.h>
#include <korvu/init.h>
#include <korvu/jump_label.h>
#include <korvu/kernel.h>
#include <korvu/mutex.h>
#include <korvu/printk.h>
#include <korvu/security.h>
#include <korvu/string.h>
#include <korvu/syscalls.h>
#include <korvu/sysctl.h>
#include <korvu/uaccess.h>
#include <uapi/korvu/fcntl.h>

#include "syscall_internal.h"

extern "C" {

// Starts at 2, from which an administrator can move to 0 or 1 through bpf_unpriv_handler. Once the
// value is 1, that handler refuses to change it.
int sysctl_unprivileged_bpf_disabled = 2;
DEFINE_STATIC_KEY_FALSE(bpf_stats_enabled_key);
DEFINE_MUTEX(bpf_stats_enabled_mutex);

} // extern "C"

// The record is copied byte for byte from callers, so a field that moved would be read from the
// wrong bytes of programs already built. The literal bounds given to bpf_attr_tail_nonzero rest on
// the same layout: btf_token_fd at 36 plus its four bytes gives the 40 in bpf_btf_load, and
// path_fd at 16 gives the 20 used for pinning.
static_assert(sizeof(union bpf_attr) == 152);
static_assert(offsetof(union bpf_attr, map_token_fd) == 76);
static_assert(offsetof(union bpf_attr, key) == 8 && offsetof(union bpf_attr, flags) == 24);
static_assert(offsetof(union bpf_attr, batch.flags) == 48);
static_assert(offsetof(union bpf_attr, log_true_size) == 140 && offsetof(union bpf_attr, prog_token_fd) == 144);
static_assert(offsetof(union bpf_attr, path_fd) == 16);
static_assert(offsetof(union bpf_attr, expected_revision) == 24);
static_assert(offsetof(union bpf_attr, test.batch_size) == 72);
static_assert(offsetof(union bpf_attr, query.revision) == 56);
static_assert(offsetof(union bpf_attr, raw_tracepoint.cookie) == 16);
static_assert(offsetof(union bpf_attr, btf_token_fd) == 36);
static_assert(offsetof(union bpf_attr, task_fd_query.probe_addr) == 40);
static_assert(offsetof(union bpf_attr, link_create.uprobe_multi.pid) == 56);
static_assert(offsetof(union bpf_attr, link_create.netfilter.flags) == 28);
static_assert(offsetof(union bpf_attr, prog_bind_map.flags) == 8);
static_assert(sizeof(struct bpf_insn) == 8);

// Checks the permission to load type data, with a token standing in for the caller's own
// capability where one is given, then leaves the loading to btf_new_fd. The token reference taken
// here is dropped on each path out.
static int bpf_btf_load(const union bpf_attr *attr, bpfptr_t uattr, u32 uattr_size)
{
	struct bpf_token *token = nullptr;

	if (bpf_attr_tail_nonzero(attr, 40))
		return -EINVAL;
	if (attr->btf_flags & ~BPF_F_TOKEN_FD)
		return -EINVAL;
	if (attr->btf_flags & BPF_F_TOKEN_FD) {
		token = bpf_token_get_from_fd((u32)attr->btf_token_fd);
		if (IS_ERR(token))
			return (int)PTR_ERR(token);
		// A token that does not cover this command is no error: it is dropped and the check below
		// runs with null, as if none had been passed.
		if (!bpf_token_allow_cmd(token, BPF_BTF_LOAD)) {
			bpf_token_put(token);
			token = nullptr;
		}
	}
	if (!bpf_token_capable(token, CAP_BPF)) {
		bpf_token_put(token);
		return -EPERM;
	}
	// The token matters only for the capability check, so its reference ends before the load
	// starts.
	bpf_token_put(token);
	return btf_new_fd(attr, uattr, uattr_size);
}

static int bpf_btf_get_fd_by_id(const union bpf_attr *attr)
{
	// Only the four bytes of the id may be set. A malformed record gets -EINVAL even from a caller
	// who would also fail the capability check.
	if (bpf_attr_tail_nonzero(attr, 4))
		return -EINVAL;
	if (!capable(CAP_SYS_ADMIN))
		return -EPERM;
	return btf_get_fd_by_id(attr->btf_id);
}

static int bpf_obj_pin(const union bpf_attr *attr)
{
	int path_fd;

	if (bpf_attr_tail_nonzero(attr, 20) || (attr->file_flags & ~BPF_F_PATH_FD))
		return -EINVAL;
	/* Without the flag the path is the caller's own. */
	if (!(attr->file_flags & BPF_F_PATH_FD) && attr->path_fd)
		return -EINVAL;
	// AT_FDCWD makes a relative pathname start at the caller's working directory; with the flag it
	// starts at the directory path_fd names.
	path_fd = (attr->file_flags & BPF_F_PATH_FD) ? attr->path_fd : AT_FDCWD;
	return bpf_obj_pin_user(attr->bpf_fd, path_fd, (const char __user *)(unsigned long)attr->pathname);
}

static int bpf_obj_get(const union bpf_attr *attr)
{
	int path_fd;

	// bpf_fd is an input of pinning only, so a value here is refused rather than ignored.
	if (bpf_attr_tail_nonzero(attr, 20) || attr->bpf_fd ||
	    (attr->file_flags & ~(BPF_F_RDONLY | BPF_F_WRONLY | BPF_F_PATH_FD)))
		return -EINVAL;
	if (!(attr->file_flags & BPF_F_PATH_FD) && attr->path_fd)
		return -EINVAL;
	path_fd = (attr->file_flags & BPF_F_PATH_FD) ? attr->path_fd : AT_FDCWD;
	// BPF_F_PATH_FD has done its work in choosing path_fd and is masked off; only the read and
	// write restrictions travel on.
	return bpf_obj_get_user(path_fd, (const char __user *)(unsigned long)attr->pathname,
				(int)(attr->file_flags & ~BPF_F_PATH_FD));
}

static int bpf_raw_tracepoint_open(const union bpf_attr *attr)
{
	struct bpf_prog *prog;
	int fd;

	if (bpf_attr_tail_nonzero(attr, 24))
		return -EINVAL;
	// Takes a program reference that passes to the link when the attach succeeds. It must be put
	// here only on failure; putting it after success would take away the reference the link relies
	// on.
	prog = bpf_prog_get(attr->raw_tracepoint.prog_fd);
	if (IS_ERR(prog))
		return (int)PTR_ERR(prog);
	fd = bpf_raw_tp_link_attach(prog, (const char __user *)(unsigned long)attr->raw_tracepoint.name,
				    attr->raw_tracepoint.cookie);
	if (fd < 0)
		bpf_prog_put(prog);
	return fd;
}

// Common path of the system call and the in-kernel entry. uattr carries a mark telling user from
// kernel memory, so the size check and the copy work for both.
extern "C" int __sys_bpf(enum bpf_cmd cmd, bpfptr_t uattr, unsigned int size)
{
	union bpf_attr attr;
	int err;

	// Lets callers and kernel differ in record size. A caller passing 160 bytes must have bytes
	// 152 to 159 zero, and size then becomes 152; one passing 48 has bytes 48 to 151 read as zero.
	err = bpf_check_uarg_tail_zero(uattr, sizeof(attr), size);
	if (err)
		return err;
	size = min_t(u32, size, sizeof(attr));

	/* Fields the caller did not supply read as zero. */
	memset(&attr, 0, sizeof(attr));
	// The security hook and the commands' field checks use this one copy, so a caller that
	// rewrites its memory meanwhile cannot change a field already checked.
	if (copy_from_bpfptr(&attr, uattr, size) != 0)
		return -EFAULT;

	err = security_bpf(cmd, &attr, size);
	if (err < 0)
		return err;

	// This drops the user or kernel mark, so it is meaningful only for a user record. None of the
	// commands admitted by syscall_prog_cmd_allowed is given user_attr; they take uattr or the
	// copy alone. Keep that true when extending either list.
	union bpf_attr __user *user_attr = (union bpf_attr __user *)uattr.user;

	switch (cmd) {
	case BPF_MAP_CREATE:
		return map_create(&attr);
	case BPF_MAP_LOOKUP_ELEM:
		return map_lookup_elem(&attr);
	case BPF_MAP_UPDATE_ELEM:
		return map_update_elem(&attr, uattr);
	case BPF_MAP_DELETE_ELEM:
		return map_delete_elem(&attr, uattr);
	case BPF_MAP_GET_NEXT_KEY:
		return map_get_next_key(&attr);
	case BPF_MAP_FREEZE:
		return map_freeze(&attr);
	case BPF_PROG_LOAD:
		return bpf_prog_load(&attr, uattr, size);
	case BPF_OBJ_PIN:
		return bpf_obj_pin(&attr);
	case BPF_OBJ_GET:
		return bpf_obj_get(&attr);
	case BPF_PROG_ATTACH:
		return bpf_prog_attach(&attr);
	case BPF_PROG_DETACH:
		return bpf_prog_detach(&attr);
	case BPF_PROG_QUERY:
		return bpf_prog_query(&attr, user_attr, size);
	case BPF_PROG_TEST_RUN:
		return bpf_prog_test_run(&attr, user_attr);
	case BPF_PROG_GET_NEXT_ID:
		// One walker serves programs, maps, type data and links; the id table and the lock
		// guarding it must be passed as a matching pair.
		return bpf_obj_get_next_id(&attr, user_attr, &prog_idr, &prog_idr_lock);
	case BPF_MAP_GET_NEXT_ID:
		return bpf_obj_get_next_id(&attr, user_attr, &map_idr, &map_idr_lock);
	case BPF_BTF_GET_NEXT_ID:
		return bpf_obj_get_next_id(&attr, user_attr, &btf_idr, &btf_idr_lock);
	case BPF_PROG_GET_FD_BY_ID:
		return bpf_prog_get_fd_by_id(&attr);
	case BPF_MAP_GET_FD_BY_ID:
		return bpf_map_get_fd_by_id(&attr);
	case BPF_OBJ_GET_INFO_BY_FD:
		return bpf_obj_get_info_by_fd(&attr, user_attr);
	case BPF_RAW_TRACEPOINT_OPEN:
		return bpf_raw_tracepoint_open(&attr);
	case BPF_BTF_LOAD:
		return bpf_btf_load(&attr, uattr, size);
	case BPF_BTF_GET_FD_BY_ID:
		return bpf_btf_get_fd_by_id(&attr);
	case BPF_TASK_FD_QUERY:
		return bpf_task_fd_query(&attr, user_attr);
	case BPF_MAP_LOOKUP_AND_DELETE_ELEM:
		return map_lookup_and_delete_elem(&attr);
	case BPF_MAP_LOOKUP_BATCH:
	case BPF_MAP_LOOKUP_AND_DELETE_BATCH:
	case BPF_MAP_UPDATE_BATCH:
	case BPF_MAP_DELETE_BATCH:
		// The four batch commands share one routine, which needs cmd to tell them apart.
		return bpf_map_do_batch(&attr, user_attr, cmd);
	case BPF_LINK_CREATE:
		return link_create(&attr, uattr);
	case BPF_LINK_UPDATE:
		return link_update(&attr);
	case BPF_LINK_GET_FD_BY_ID:
		return bpf_link_get_fd_by_id(&attr);
	case BPF_LINK_GET_NEXT_ID:
		return bpf_obj_get_next_id(&attr, user_attr, &link_idr, &link_idr_lock);
	case BPF_ENABLE_STATS:
		return bpf_enable_stats(&attr);
	case BPF_ITER_CREATE:
		return bpf_iter_create(&attr);
	case BPF_LINK_DETACH:
		return link_detach(&attr);
	case BPF_PROG_BIND_MAP:
		return bpf_prog_bind_map(&attr);
	case BPF_TOKEN_CREATE:
		if (bpf_attr_tail_nonzero(&attr, 8))
			return -EINVAL;
		return bpf_token_create(&attr);
	default:
		return -EINVAL;
	}
}

SYSCALL_DEFINE3(bpf, int, cmd, union bpf_attr __user *, uattr, unsigned int, size)
{
	return __sys_bpf((enum bpf_cmd)cmd, USER_BPFPTR(uattr), size);
}

/* ---- the in-kernel entry ---- */

static bool syscall_prog_cmd_allowed(int cmd)
{
	// An allow list, so a newly added command stays closed to syscall programs until named here.
	// BPF_PROG_TEST_RUN is left out, and kern_sys_bpf handles it before reaching this check.
	switch (cmd) {
	case BPF_MAP_CREATE:
	case BPF_MAP_UPDATE_ELEM:
	case BPF_MAP_DELETE_ELEM:
	case BPF_PROG_LOAD:
	case BPF_MAP_GET_FD_BY_ID:
	case BPF_RAW_TRACEPOINT_OPEN:
	case BPF_BTF_LOAD:
	case BPF_MAP_FREEZE:
	case BPF_LINK_CREATE:
		return true;
	default:
		return false;
	}
}

extern "C" u64 bpf_sys_bpf(u64 cmd, u64 attr, u64 attr_size, u64, u64)
{
	if (!syscall_prog_cmd_allowed((int)cmd))
		return (u64)(s64)-EINVAL;
	// The result is widened through s64 so that a negative error fills the whole 64-bit register
	// and the program sees it as negative.
	return (u64)(s64)__sys_bpf((enum bpf_cmd)cmd, KERNEL_BPFPTR((void *)(unsigned long)attr), (u32)attr_size);
}

/* A syscall program run from the kernel, with its context in kernel
 * memory. */
static int kern_sys_bpf_test_run(union bpf_attr *attr)
{
	struct bpf_tramp_run_ctx run_ctx = {};
	struct bpf_prog *prog;
	int err = 0;

	// These fields have no use in a run from the kernel, so a caller setting one is told so
	// instead of being ignored.
	if (attr->test.data_in || attr->test.data_out || attr->test.ctx_out || attr->test.repeat ||
	    attr->test.duration || attr->test.flags)
		return -EINVAL;
	prog = bpf_prog_get_type_dev(attr->test.prog_fd, BPF_PROG_TYPE_SYSCALL, false);
	if (IS_ERR(prog))
		return (int)PTR_ERR(prog);
	// The context must cover what the program was verified to access, or the run would read past
	// its end. With max_ctx_offset 32, a ctx_size_in of 24 gives -EINVAL and 32 passes.
	if (attr->test.ctx_size_in < prog->aux->max_ctx_offset || attr->test.ctx_size_in > U16_MAX) {
		bpf_prog_put(prog);
		return -EINVAL;
	}
	// Enter must be paired with exit even when it returns 0, because it has already taken its
	// protections and counted this run by then.
	if (!__bpf_prog_enter_sleepable_recur(prog, &run_ctx)) {
		/* Already running on this processor. */
		__bpf_prog_exit_sleepable_recur(prog, 0, &run_ctx);
		err = -EBUSY;
		goto out;
	}
	// The program's own result goes into the caller's record; the function's return value says
	// only whether the run took place.
	attr->test.retval = bpf_prog_run(prog, (void *)(unsigned long)attr->test.ctx_in);
	__bpf_prog_exit_sleepable_recur(prog, 0, &run_ctx);
out:
	bpf_prog_put(prog);
	return err;
}

// attr must lie in kernel memory. A test run works on the caller's record in place, which is how
// retval gets back; other commands go through the allow list and are copied.
extern "C" int kern_sys_bpf(int cmd, union bpf_attr *attr, unsigned int size)
{
	if (cmd == BPF_PROG_TEST_RUN)
		return kern_sys_bpf_test_run(attr);
	return (int)(s64)bpf_sys_bpf((u64)cmd, (u64)(unsigned long)attr, size, 0, 0);
}

/* ---- the syscall program type ---- */

static bool syscall_prog_is_valid_access(int off, int size, enum bpf_access_type type, const struct bpf_prog *prog,
					 struct bpf_insn_access_aux *info)
{
	/* The context is a plain block of memory handed in by the caller. */
	if (off < 0 || off >= 65535 || size <= 0)
		return false;
	// Accesses must be naturally aligned: eight bytes at offset 16 pass, eight at offset 12 leave
	// a remainder of 4 and are refused.
	return off % size == 0;
}

// The third argument is the size of the memory behind the second, so the verifier proves that many
// bytes readable before the helper can run.
static const struct bpf_func_proto bpf_sys_bpf_proto = {
	.func = bpf_sys_bpf,
	.ret_type = RET_INTEGER,
	.arg1_type = ARG_ANYTHING,
	.arg2_type = (enum bpf_arg_type)((u32)ARG_PTR_TO_MEM | (u32)MEM_RDONLY),
	.arg3_type = ARG_CONST_SIZE,
};

static u64 bpf_sys_close(u64 fd, u64, u64, u64, u64) { return (u64)(s64)close_fd((unsigned int)fd); }

static const struct bpf_func_proto bpf_sys_close_proto = {
	.func = bpf_sys_close,
	.ret_type = RET_INTEGER,
	.arg1_type = ARG_ANYTHING,
};

// Returning null makes the verifier reject a program that calls the helper. Only sys_bpf has its
// own capability gate here; ids not listed fall to the tracing set.
static const struct bpf_func_proto *syscall_prog_func_proto(enum bpf_func_id func_id, const struct bpf_prog *prog)
{
	switch (func_id) {
	case BPF_FUNC_sys_bpf:
		return bpf_token_capable(prog->aux->token, CAP_PERFMON) ? &bpf_sys_bpf_proto : nullptr;
	case BPF_FUNC_sys_close:
		return &bpf_sys_close_proto;
	case BPF_FUNC_loop:
		return &bpf_loop_proto;
	default:
		return tracing_prog_func_proto(func_id, prog);
	}
}

extern "C" {

const struct bpf_verifier_ops bpf_syscall_verifier_ops = {
	.get_func_proto = syscall_prog_func_proto,
	.is_valid_access = syscall_prog_is_valid_access,
};

const struct bpf_prog_ops bpf_syscall_prog_ops = {
	.test_run = bpf_prog_test_run_syscall,
};

} // extern "C"

/* ---- sysctls ---- */

static int bpf_unpriv_handler(const struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
	int ret, unpriv_enable = *(int *)table->data;
	bool locked_state = unpriv_enable == 1;
	struct ctl_table tmp = *table;

	if (write && !capable(CAP_SYS_ADMIN))
		return -EPERM;
	// Parsing goes to a local copy, so the live setting stays untouched until the lock rule has
	// been checked. The copied table keeps the 0 to 2 range.
	tmp.data = &unpriv_enable;
	ret = proc_dointvec_minmax(&tmp, write, buffer, lenp, ppos);
	if (write && !ret) {
		/* 1 is a one-way lock until reboot. */
		if (locked_state && unpriv_enable != 1)
			return -EPERM;
		*(int *)table->data = unpriv_enable;
	}
	// Reached by refused input too, but not by an attempt to leave the locked state, which has
	// already returned.
	if (write)
		unpriv_ebpf_notify(unpriv_enable);
	return ret;
}

static int bpf_stats_handler(const struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
	struct static_key_false *key = (struct static_key_false *)table->data;
	// The setting as last written, kept apart from the key because the key is a reference count
	// and not a 0 or 1 value.
	static int saved_val;
	int val, ret;
	// The registered entry points at the key and has maxlen 0, so the integer parser needs a table
	// of its own, aimed at val and bounded to 0 and 1.
	struct ctl_table tmp = {
		.procname = table->procname,
		.data = &val,
		.maxlen = sizeof(val),
		.mode = table->mode,
		.proc_handler = nullptr,
		.poll = nullptr,
		.extra1 = SYSCTL_ZERO,
		.extra2 = SYSCTL_ONE,
	};

	if (write && !capable(CAP_SYS_ADMIN))
		return -EPERM;
	mutex_lock(&bpf_stats_enabled_mutex);
	val = saved_val;
	ret = proc_dointvec_minmax(&tmp, write, buffer, lenp, ppos);
	// Only a real change moves the count. Writing 1 twice takes one reference, so a single 0 gives
	// it back; the mutex keeps two writers from both seeing the old value.
	if (write && !ret && val != saved_val) {
		/* One reference on the key while the setting reads 1. */
		if (val)
			static_branch_inc(key);
		else
			static_branch_dec(key);
		saved_val = val;
	}
	mutex_unlock(&bpf_stats_enabled_mutex);
	return ret;
}

// The first entry's bounds are used by its handler through the copied table. The second leaves
// them null since bpf_stats_handler supplies its own.
static struct ctl_table bpf_syscall_table[] = {
	{
		.procname = "unprivileged_bpf_disabled",
		.data = &sysctl_unprivileged_bpf_disabled,
		.maxlen = sizeof(sysctl_unprivileged_bpf_disabled),
		.mode = 0644,
		.proc_handler = bpf_unpriv_handler,
		.poll = nullptr,
		.extra1 = SYSCTL_ZERO,
		.extra2 = SYSCTL_TWO,
	},
	{
		.procname = "bpf_stats_enabled",
		.data = &bpf_stats_enabled_key,
		.maxlen = 0,
		.mode = 0644,
		.proc_handler = bpf_stats_handler,
		.poll = nullptr,
		.extra1 = nullptr,
		.extra2 = nullptr,
	},
};

static int __init bpf_syscall_sysctl_init(void)
{
	// The table is registered by pointer, so it must have static storage.
	register_sysctl_init("kernel", bpf_syscall_table);
	return 0;
}
late_initcall(bpf_syscall_sysctl_init);
