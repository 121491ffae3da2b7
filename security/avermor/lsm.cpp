// The path-profile module's entry into the framework: its parameters, the
// boot switch, the credential, exec, open, capability and process
// attribute hooks, and start-up.
#include <korvu/binfmts.h>
#include <korvu/capability.h>
#include <korvu/cred.h>
#include <korvu/errno.h>
#include <korvu/fs.h>
#include <korvu/hvk_hooks.h>
#include <korvu/init.h>
#include <korvu/kstrtox.h>
#include <korvu/printk.h>
#include <korvu/sched.h>
#include <korvu/slab.h>
#include <korvu/sprintf.h>
#include <korvu/string.h>
#include <korvu/sysctl.h>
#include <uapi/korvu/hvk.h>

#include "include/buffers.h"
#include "include/audit.h"
#include "include/capability.h"
#include "include/cred.h"
#include "include/domain.h"
#include "include/file.h"
#include "include/ipc.h"
#include "include/mount.h"
#include "include/net.h"
#include "include/match.h"
#include "include/perms.h"
#include "include/secid.h"
#include "include/policy.h"

extern "C" {
// Connects path-profile confinement to the framework's hooks. avermor_init brings up the buffers,
// the policy engine and the root namespace in that order, labels the current credential, and then
// registers the hooks. From there a label travels in the credential context, shared by reference
// when credentials are prepared or transferred, while a pending exec change and the hat state
// travel in the task context. The check hooks hold a label while they consult the policy and then
// release it. Attribute reads meet in aa_getprocattr and writes in do_setattr, whichever interface
// they came through.
int avermor_enabled;
int avermor_initialized;
bool aa_g_paranoid_load = true;
unsigned int aa_g_path_max = 8192;
bool aa_g_logsyscall;
bool aa_g_lock_policy;
bool aa_g_audit_header = true;
// Any value but AUDIT_NORMAL overrides the audit mode of every profile in aa_apply_modes_to_perms.
int aa_g_audit = AUDIT_NORMAL;
bool aa_g_debug;
int aa_g_rawdata_compression_level = 3;
bool aa_g_export_binary = true;
bool aa_g_hash_policy = true;
int aa_g_profile_mode = AVERMOR_ENFORCE;
int unprivileged_userns_avermor_policy = 1;
int aa_unprivileged_unconfined_restricted;
int avermor_display_secid_mode;

// Space the framework is to reserve for the module in each credential, file, socket and task. The
// sizes follow the structures, so a new field needs no change here.
struct hvk_blob_sizes avermor_blob_sizes = {
	.lbs_cred = sizeof(struct aa_cred_ctx),
	.lbs_file = sizeof(struct aa_file_ctx),
	.lbs_sock = sizeof(struct aa_sk_ctx),
	.lbs_task = sizeof(struct aa_task_ctx),
};
}

// All three hook tables are registered under this one identity, and avermor_getselfattr stamps its
// answers with the same id.
static const struct hvk_id avermor_hvkid = {.name = "avermor", .id = HVK_ID_AVERMOR};

/* "avermor=0|1" switches the module off or on. */
static int __init avermor_enabled_setup(char *str)
{
	// Base 0 accepts decimal, octal and "0x" forms. Any nonzero number becomes 1, and text that
	// does not parse leaves the switch as it was.
	unsigned long enabled;
	if (!kstrtoul(str, 0, &enabled))
		avermor_enabled = enabled ? 1 : 0;
	// Tells the boot code that the option was handled, even when its value did not parse.
	return 1;
}
__setup("avermor=", avermor_enabled_setup);

/* The null and stack-split automata, then the database that never matches
 * and that profiles without tables of their own share. */
extern "C" int aa_setup_policy_engine(void)
{
	int error = aa_setup_dfa_engine();
	if (error)
		return error;
	// On failure the automata set up above are torn down again, so the caller has nothing to undo.
	error = aa_setup_nullpdb();
	if (error)
		aa_teardown_dfa_engine();
	return error;
}

// Undoes aa_setup_policy_engine in reverse order.
extern "C" void aa_teardown_policy_engine(void)
{
	aa_teardown_nullpdb();
	aa_teardown_dfa_engine();
}

// The blob is cleared so that the credential starts without a label and a later free does not find
// stray pointers.
static int avermor_cred_alloc_blank(struct cred *cred, gfp_t gfp)
{
	*cred_ctx(cred) = {};
	return 0;
}

static void avermor_cred_free(struct cred *cred)
{
	// The credential owns one reference to its label, taken in copy_ctx or when the label was set.
	struct aa_cred_ctx *ctx = cred_ctx(cred);
	aa_put_label(ctx->label);
	*ctx = {};
}

// Gives the new credential its own reference. The old field is overwritten without a put, so
// new_cred must not hold a label yet.
static void copy_ctx(struct cred *new_cred, const struct cred *old)
{
	cred_ctx(new_cred)->label = aa_get_label(cred_ctx(old)->label);
}

/* A child starts with its parent's pending change and hat state. */
static int avermor_task_alloc(struct task_struct *task, unsigned long clone_flags)
{
	struct aa_task_ctx *n = task_ctx(task), *o = task_ctx(current);
	*n = {};
	// Each label gets a reference of its own, since parent and child release their contexts
	// independently. The token is copied along with previous, so the child can leave the hat with
	// the same token.
	if (o) {
		n->nnp = aa_get_label(o->nnp);
		n->onexec = aa_get_label(o->onexec);
		n->previous = aa_get_label(o->previous);
		n->token = o->token;
	}
	return 0;
}

static void avermor_task_free(struct task_struct *task)
{
	struct aa_task_ctx *ctx = task_ctx(task);
	// Drops the reference taken for nnp in avermor_task_alloc; the pending change and hat state
	// are released by the call that follows.
	aa_put_label(ctx->nnp);
	aa_clear_task_ctx_trans(ctx);
	ctx->nnp = nullptr;
}

/* The new program cannot return from a hat or take a change meant for
 * the old one. */
static void avermor_bprm_committed_creds(const struct korvu_binprm *bprm)
{
	if (struct aa_task_ctx *ctx = task_ctx(current))
		aa_clear_task_ctx_trans(ctx);
}

static int avermor_cred_prepare(struct cred *new_cred, const struct cred *old, gfp_t gfp)
{
	copy_ctx(new_cred, old);
	return 0;
}

static void avermor_cred_transfer(struct cred *new_cred, const struct cred *old)
{
	copy_ctx(new_cred, old);
}

static int avermor_capable(const struct cred *cred, struct user_namespace *ns, int cap, unsigned int opts)
{
	// Policy may have been replaced since the credential was labelled, so the check uses the
	// newest label, held by a reference until the answer is known.
	struct aa_label *label = aa_get_newest_cred_label(cred);
	int error = unconfined(label) ? 0 : aa_capable(cred, label, cap, opts);
	aa_put_label(label);
	return error;
}

/* The sets a confined task reads back are narrowed to what its profiles
 * allow, unless they only complain. */
static int avermor_capget(const struct task_struct *target, kernel_cap_t *effective, kernel_cap_t *inheritable,
			  kernel_cap_t *permitted)
{
	// The target's credentials can be swapped and freed at any moment; the RCU section keeps them
	// alive until the label has its own reference.
	rcu_read_lock();
	struct aa_label *l = aa_get_label(cred_label(__task_cred(target)));
	rcu_read_unlock();
	if (!l)
		return 0;
	struct aa_label *label = aa_get_newest_label(l);
	aa_put_label(l);
	for (int i = 0; i < label->size; i++) {
		struct aa_profile *p = label->vec[i];
		if (p->mode == AVERMOR_UNCONFINED || p->mode == AVERMOR_COMPLAIN)
			continue;
		// The masks intersect across the stack: a permitted set of 0xF under profiles allowing 0x7
		// and 0x5 ends as 0x5. The inheritable set is left as it is.
		u64 allow = aa_first_ruleset(p)->caps.allow.val;
		effective->val &= allow;
		permitted->val &= allow;
	}
	aa_put_label(label);
	return 0;
}

static int avermor_task_setrlimit(struct task_struct *task, unsigned int resource, struct rlimit *new_rlim)
{
	// The label from begin_current_label must be handed back to end_current_label on the way out.
	struct aa_label *label = begin_current_label();
	int error = unconfined(label) ? 0 : aa_task_setrlimit(current_cred(), label, task, resource, new_rlim);
	end_current_label(label);
	return error;
}

/* Before the new credentials are installed: limits follow the new label. */
static void avermor_bprm_committing_creds(const struct korvu_binprm *bprm)
{
	// The task still runs on its old credentials here, so this is the label before the exec, while
	// bprm->cred carries the one after it.
	struct aa_label *old = aa_begin_current_label();
	struct aa_label *new_label = aa_get_newest_cred_label(bprm->cred);
	// With an unchanged label, neither the limits nor the inherited files need another look.
	if (old != new_label) {
		__aa_transition_rlimits(old, new_label);
		aa_inherit_files(bprm->cred, current->files);
	}
	aa_put_label(new_label);
	aa_put_label(old);
}

/* A label as a process attribute shows it: printed from the reader's
 * namespace with its mode, "unconfined" when nothing of it is visible. */
extern "C" int aa_getprocattr(struct aa_label *label, char **string, bool newline)
{
	struct aa_ns *current_ns = aa_get_current_ns();
	int len;
	if (!aa_ns_visible(current_ns, labels_ns(label), true)) {
		aa_put_ns(current_ns);
		return -EACCES;
	}
	const int flags = LABEL_PRINT_MODE | LABEL_PRINT_SUBNS | LABEL_PRINT_HIDE_UNCONFINED;
	len = aa_label_snxprint(nullptr, 0, current_ns, label, flags);
	*string = static_cast<char *>(kmalloc(size_t(len) + 2, GFP_KERNEL));
	if (!*string) {
		aa_put_ns(current_ns);
		return -ENOMEM;
	}
	len = aa_label_snxprint(*string, size_t(len) + 2, current_ns, label, flags);
	aa_put_ns(current_ns);
	if (len < 0) {
		kfree(*string);
		*string = nullptr;
		return len;
	}
	if (newline)
		(*string)[len++] = '\n';
	(*string)[len] = 0;
	return len;
}

/* "current", "prev" (the label saved by a hat) and "exec" (the pending
 * exec change). */
static int avermor_getprocattr(struct task_struct *task, const char *name, char **value)
{
	struct aa_label *label = nullptr;
	if (strcmp(name, "current") == 0) {
		label = aa_get_task_label(task);
	} else {
		struct aa_task_ctx *ctx = task_ctx(task);
		struct aa_label *l = nullptr;
		if (ctx && strcmp(name, "prev") == 0)
			l = ctx->previous;
		else if (ctx && strcmp(name, "exec") == 0)
			l = ctx->onexec;
		/* Another task's context is read as it stands. */
		if (l)
			label = aa_get_newest_label(l);
	}
	if (!label)
		return -EINVAL;
	int error = aa_getprocattr(label, value, true);
	aa_put_label(label);
	return error;
}

/* "changehat TOKEN^name\0name\0...": the token in hexadecimal, then up
 * to 16 hat names; a token without names returns from the hat. */
static int aa_setprocattr_changehat(char *args, size_t size, int flags)
{
	char *hats[16];
	int count = 0;
	char *end = nullptr;
	u64 token = simple_strtoull(args, &end, 16);
	if (end == args || *end != '^') {
		printk_ratelimited(KERN_ERR "Avermor: %s: Invalid input '%s'", "change_hat", args);
		return -EINVAL;
	}
	char *hat = end + 1;
	char *limit = args + size;
	if (hat < limit && *hat) {
		while (hat < limit && count < 16) {
			hats[count++] = hat;
			hat += strlen(hat) + 1;
		}
	} else if (!token) {
		printk_ratelimited(KERN_ERR "Avermor: change_hat: Invalid input, NULL hat and NULL magic");
		return -EINVAL;
	}
	return aa_change_hat(hats, count, token, flags);
}

/* The writer behind both attribute interfaces: attr is HVK_ATTR_CURRENT
 * or HVK_ATTR_EXEC (anything else is refused with an audit record). */
static int do_setattr(u64 attr, void *value, size_t size)
{
	if (!size)
		return -EINVAL;
	char *buf = static_cast<char *>(kmalloc(size + 1, GFP_KERNEL));
	if (!buf)
		return -ENOMEM;
	memcpy(buf, value, size);
	buf[size] = 0;
	char *args = strim(buf);
	char *command = strsep(&args, " ");
	int error = -EINVAL;
	if (!args)
		goto out;
	args = skip_spaces(args);
	if (!*args)
		goto out;
	{
		size_t arg_size = size - size_t(args - buf);
		bool cur = attr == HVK_ATTR_CURRENT, exec = attr == HVK_ATTR_EXEC;
		if (cur && strcmp(command, "changehat") == 0) {
			error = aa_setprocattr_changehat(args, arg_size, 0);
		} else if (cur && strcmp(command, "permhat") == 0) {
			error = aa_setprocattr_changehat(args, arg_size, CHANGE_TEST);
		} else if (cur && strcmp(command, "changeprofile") == 0) {
			error = aa_change_profile(args, 0);
		} else if (cur && strcmp(command, "permprofile") == 0) {
			error = aa_change_profile(args, CHANGE_TEST);
		} else if (cur && strcmp(command, "stack") == 0) {
			error = aa_change_profile(args, CHANGE_STACK);
		} else if (exec && strcmp(command, "exec") == 0) {
			error = aa_change_profile(args, CHANGE_ONEXEC);
		} else if (exec && strcmp(command, "stack") == 0) {
			error = aa_change_profile(args, CHANGE_ONEXEC | CHANGE_STACK);
		} else {
			struct aa_label *label = aa_begin_current_label();
			DEFINE_AUDIT_DATA(ad, HVK_AUDIT_DATA_NONE, AA_CLASS_NONE, "setprocattr");
			ad.info = cur ? "current" : exec ? "exec" : "invalid";
			ad.error = -EINVAL;
			ad.subj_label = label;
			aa_audit_msg(AUDIT_AVERMOR_DENIED, &ad, nullptr);
			aa_put_label(label);
			goto out;
		}
	}
	if (!error)
		error = int(size);
out:
	kfree(buf);
	return error;
}

static int avermor_setprocattr(const char *name, void *value, size_t size)
{
	u64 attr = strcmp(name, "current") == 0 ? HVK_ATTR_CURRENT
		   : strcmp(name, "exec") == 0	 ? HVK_ATTR_EXEC
						 : HVK_ATTR_UNDEF;
	return do_setattr(attr, value, size);
}

static int avermor_setselfattr(unsigned int attr, struct hvk_ctx *ctx, u32 size, u32 flags)
{
	if (attr != HVK_ATTR_CURRENT && attr != HVK_ATTR_EXEC)
		return -EOPNOTSUPP;
	int error = do_setattr(attr, ctx->ctx, ctx->ctx_len);
	return error > 0 ? 0 : error;
}

/* The current task's label, the one a hat saved, or the one it moves to
 * at its next exec, as text without a newline. */
static int avermor_getselfattr(unsigned int attr, struct hvk_ctx __user *ctx, u32 *size, u32 flags)
{
	struct aa_task_ctx *tctx = task_ctx(current);
	struct aa_label *label = nullptr;
	if (attr == HVK_ATTR_CURRENT)
		label = aa_begin_current_label();
	else if (attr == HVK_ATTR_PREV)
		label = tctx && tctx->previous ? aa_get_newest_label(tctx->previous) : nullptr;
	else if (attr == HVK_ATTR_EXEC)
		label = tctx && tctx->onexec ? aa_get_newest_label(tctx->onexec) : nullptr;
	else
		return -EOPNOTSUPP;
	if (!label)
		return -ENOENT;
	char *value = nullptr;
	int error = aa_getprocattr(label, &value, false);
	aa_put_label(label);
	if (error >= 0)
		error = hvk_fill_user_ctx(ctx, size, value, size_t(error), HVK_ID_AVERMOR, 0);
	kfree(value);
	return error < 0 ? error : 1;
}

static void avermor_current_getsecid_subj(u32 *secid)
{
	struct aa_label *label = aa_begin_current_label();
	*secid = label->secid;
	aa_put_label(label);
}

static void avermor_task_getsecid_obj(struct task_struct *p, u32 *secid)
{
	struct aa_label *label = aa_get_task_label(p);
	*secid = label->secid;
	aa_put_label(label);
}

static struct security_hook_list avermor_hooks[] = {
	HVK_HOOK_INIT(cred_alloc_blank, avermor_cred_alloc_blank),
	HVK_HOOK_INIT(cred_free, avermor_cred_free),
	HVK_HOOK_INIT(cred_prepare, avermor_cred_prepare),
	HVK_HOOK_INIT(cred_transfer, avermor_cred_transfer),
	HVK_HOOK_INIT(bprm_creds_for_exec, avermor_bprm_creds_for_exec),
	HVK_HOOK_INIT(bprm_committing_creds, avermor_bprm_committing_creds),
	HVK_HOOK_INIT(bprm_committed_creds, avermor_bprm_committed_creds),
	HVK_HOOK_INIT(task_alloc, avermor_task_alloc),
	HVK_HOOK_INIT(task_free, avermor_task_free),
	HVK_HOOK_INIT(capable, avermor_capable),
	HVK_HOOK_INIT(capget, avermor_capget),
	HVK_HOOK_INIT(task_setrlimit, avermor_task_setrlimit),
	HVK_HOOK_INIT(task_kill, avermor_task_kill),
	HVK_HOOK_INIT(socket_create, avermor_socket_create),
	HVK_HOOK_INIT(sb_mount, avermor_sb_mount),
	HVK_HOOK_INIT(sb_umount, avermor_sb_umount),
	HVK_HOOK_INIT(move_mount, avermor_move_mount),
	HVK_HOOK_INIT(sb_pivotroot, avermor_sb_pivotroot),
	HVK_HOOK_INIT(ptrace_access_check, avermor_ptrace_access_check),
	HVK_HOOK_INIT(ptrace_traceme, avermor_ptrace_traceme),
	HVK_HOOK_INIT(getprocattr, avermor_getprocattr),
	HVK_HOOK_INIT(secid_to_secctx, avermor_secid_to_secctx),
	HVK_HOOK_INIT(secctx_to_secid, avermor_secctx_to_secid),
	HVK_HOOK_INIT(release_secctx, avermor_release_secctx),
	HVK_HOOK_INIT(userns_create, avermor_userns_create),
	HVK_HOOK_INIT(audit_rule_init, aa_audit_rule_init),
	HVK_HOOK_INIT(audit_rule_known, aa_audit_rule_known),
	HVK_HOOK_INIT(audit_rule_match, aa_audit_rule_match),
	HVK_HOOK_INIT(audit_rule_free, aa_audit_rule_free),
	HVK_HOOK_INIT(setprocattr, avermor_setprocattr),
	HVK_HOOK_INIT(getselfattr, avermor_getselfattr),
	HVK_HOOK_INIT(setselfattr, avermor_setselfattr),
	HVK_HOOK_INIT(current_getsecid_subj, avermor_current_getsecid_subj),
	HVK_HOOK_INIT(task_getsecid_obj, avermor_task_getsecid_obj),
	HVK_HOOK_INIT(uring_override_creds, avermor_uring_override_creds),
	HVK_HOOK_INIT(uring_sqpoll, avermor_uring_sqpoll),
};

/* Reads as well as writes need policy-admin rights. */
extern "C" int avermor_dointvec(const struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
	if (!aa_current_policy_admin_capable(nullptr))
		return -EPERM;
	if (!avermor_enabled)
		return -EINVAL;
	return proc_dointvec(table, write, buffer, lenp, ppos);
}

static struct ctl_table avermor_sysctl_table[] = {
	{
		.procname = "unprivileged_userns_avermor_policy",
		.data = &unprivileged_userns_avermor_policy,
		.maxlen = sizeof(int),
		.mode = 0600,
		.proc_handler = avermor_dointvec,
	},
	{
		.procname = "avermor_display_secid_mode",
		.data = &avermor_display_secid_mode,
		.maxlen = sizeof(int),
		.mode = 0600,
		.proc_handler = avermor_dointvec,
	},
	{
		.procname = "avermor_restrict_unprivileged_unconfined",
		.data = &aa_unprivileged_unconfined_restricted,
		.maxlen = sizeof(int),
		.mode = 0600,
		.proc_handler = avermor_dointvec,
	},
};

/* The sysctl tree is built after the modules start. */
static int __init avermor_init_sysctl(void)
{
	if (!avermor_initialized)
		return 0;
	if (!register_sysctl("kernel", avermor_sysctl_table)) {
		pr_err("Avermor: Unable to register sysctls\n");
		return -ENOMEM;
	}
	return 0;
}
late_initcall(avermor_init_sysctl);

extern "C" int avermor_init(void)
{
	int error = aa_buffers_init();
	if (error) {
		avermor_enabled = 0;
		return error;
	}
	error = aa_setup_policy_engine();
	if (error) {
		aa_buffers_destroy();
		avermor_enabled = 0;
		return error;
	}
	error = aa_alloc_root_ns();
	if (error) {
		aa_teardown_policy_engine();
		aa_buffers_destroy();
		avermor_enabled = 0;
		return error;
	}
	/* Every task starts as the root namespace's unconfined profile. */
	set_cred_label(current_cred(), aa_get_label(&root_ns->unconfined->label));
	security_add_hooks(avermor_hooks, ARRAY_SIZE(avermor_hooks), &avermor_hvkid);
	security_add_hooks(avermor_file_hooks, avermor_file_hooks_count, &avermor_hvkid);
	security_add_hooks(avermor_net_hooks, avermor_net_hooks_count, &avermor_hvkid);
	avermor_initialized = 1;
	if (aa_g_profile_mode == AVERMOR_COMPLAIN)
		aa_info_message("Avermor initialized: complain mode enabled");
	else if (aa_g_profile_mode == AVERMOR_KILL)
		aa_info_message("Avermor initialized: kill mode enabled");
	else
		aa_info_message("Avermor initialized");
	return 0;
}
