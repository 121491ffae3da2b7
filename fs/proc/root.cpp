// The proc file system: its type, mount contexts and options, the root
// directory of every mount, and the start-up of /proc.
//
// A mount is bound to the PID namespace of the task that made its
// context. Its root merges the static entry tree (proc_root) with one
// directory per process of that namespace and the links "self" and
// "thread-self". Every mount gets its own superblock, so options never
// leak from one mount to another.
//
// The options live in proc_fs_info as plain values; lookups and
// permission checks read them without locks, and a remount changes them
// in place.
#include <korvu/bug.h>
#include <korvu/cred.h>
#include <korvu/dcache.h>
#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/fs.h>
#include <korvu/fs_context.h>
#include <korvu/fs_parser.h>
#include <korvu/fs_super.h>
#include <korvu/kstrtox.h>
#include <korvu/pid.h>
#include <korvu/pid_namespace.h>
#include <korvu/printk.h>
#include <korvu/rcupdate.h>
#include <korvu/sched.h>
#include <korvu/sched/task.h>
#include <korvu/seq_file.h>
#include <korvu/shrinker.h>
#include <korvu/slab.h>
#include <korvu/stat.h>
#include <korvu/string.h>
#include <korvu/user_namespace.h>

#include "internal.h"

/* The superblock flags every proc mount carries. */
static constexpr unsigned long PROC_SB_NOSUID = 0x2;
static constexpr unsigned long PROC_SB_NOEXEC = 0x8;
static constexpr unsigned long PROC_SB_NODIRATIME = 0x800;
static constexpr unsigned long PROC_SUPER_MAGIC = 0x9fa0;
/* Nothing may be stacked on /proc. */
static constexpr int FILESYSTEM_MAX_STACK_DEPTH = 2;

/* Root listing positions: entries below 256, then the links, then the
 * processes at 258 + thread-group ID, up to the highest ID limit. */
static constexpr loff_t ROOT_POS_SELF = 256;
static constexpr loff_t ROOT_POS_THREAD_SELF = 257;
static constexpr loff_t TGID_OFFSET = 258;
static constexpr loff_t ROOT_POS_END = TGID_OFFSET + PID_MAX_LIMIT;

/* The mount context's private data. */
struct proc_fs_context {
	struct pid_namespace *pid_ns;
	unsigned int mask; /* bit n: option n was given */
	enum proc_hidepid hidepid;
	int gid;
	enum proc_pidonly pidonly;
};

enum proc_param {
	Opt_gid,
	Opt_hidepid,
	Opt_subset,
};

static const struct fs_parameter_spec proc_fs_parameters[] = {
	fsparam_u32("gid", Opt_gid),
	fsparam_string("hidepid", Opt_hidepid),
	fsparam_string_empty("subset", Opt_subset),
	{},
};

static bool valid_hidepid(unsigned int value)
{
	return value == HIDEPID_OFF || value == HIDEPID_NO_ACCESS || value == HIDEPID_INVISIBLE ||
	       value == HIDEPID_NOT_PTRACEABLE;
}

static int proc_parse_hidepid_param(struct fs_context *fc, struct fs_parameter *param)
{
	struct proc_fs_context *ctx = (struct proc_fs_context *)fc->fs_private;
	static const struct {
		const char *name;
		enum proc_hidepid value;
	} words[] = {
		{"off", HIDEPID_OFF},
		{"noaccess", HIDEPID_NO_ACCESS},
		{"invisible", HIDEPID_INVISIBLE},
		{"ptraceable", HIDEPID_NOT_PTRACEABLE},
	};
	unsigned int value;

	/* The messages name the file system themselves; the log ends the line. */
	if (param->type != fs_value_is_string) {
		errorf(fc, "proc: unexpected type of hidepid value");
		return -EINVAL;
	}
	if (!kstrtouint(param->string, 0, &value)) {
		if (!valid_hidepid(value)) {
			errorf(fc, "proc: unknown value of hidepid - %s", param->string);
			return -EINVAL;
		}
		ctx->hidepid = (enum proc_hidepid)value;
		return 0;
	}
	for (const auto &w : words) {
		if (!strcmp(param->string, w.name)) {
			ctx->hidepid = w.value;
			return 0;
		}
	}
	errorf(fc, "proc: unknown value of hidepid - %s", param->string);
	return -EINVAL;
}

/* Items before a bad one may already have taken effect in the context. */
static int proc_parse_subset_param(struct fs_context *fc, char *value)
{
	struct proc_fs_context *ctx = (struct proc_fs_context *)fc->fs_private;

	while (value) {
		char *next = strchr(value, ',');

		if (next)
			*next++ = '\0';
		if (*value) {
			if (strcmp(value, "pid")) {
				errorf(fc, "proc: unsupported subset option - %s", value);
				return -EINVAL;
			}
			ctx->pidonly = PROC_PIDONLY_ON;
		}
		value = next;
	}
	return 0;
}

static int proc_parse_param(struct fs_context *fc, struct fs_parameter *param)
{
	struct proc_fs_context *ctx = (struct proc_fs_context *)fc->fs_private;
	struct fs_parse_result result;
	int opt;

	opt = fs_parse(fc, proc_fs_parameters, param, &result);
	if (opt < 0)
		return opt;

	switch (opt) {
	case Opt_gid:
		ctx->gid = (int)result.uint_32;
		break;
	case Opt_hidepid:
		if (proc_parse_hidepid_param(fc, param))
			return -EINVAL;
		break;
	case Opt_subset:
		if (proc_parse_subset_param(fc, param->string) < 0)
			return -EINVAL;
		break;
	default:
		return -EINVAL;
	}
	ctx->mask |= 1U << opt;
	return 0;
}

/* Options not named keep their value. */
static void proc_apply_options(struct proc_fs_info *fs_info, struct fs_context *fc, struct user_namespace *user_ns)
{
	struct proc_fs_context *ctx = (struct proc_fs_context *)fc->fs_private;

	if (ctx->mask & (1U << Opt_gid))
		fs_info->pid_gid = make_kgid(user_ns, (gid_t)ctx->gid);
	if (ctx->mask & (1U << Opt_hidepid))
		fs_info->hide_pid = ctx->hidepid;
	if (ctx->mask & (1U << Opt_subset))
		fs_info->pidonly = ctx->pidonly;
}

static int proc_fill_super(struct super_block *s, struct fs_context *fc)
{
	struct proc_fs_context *ctx = (struct proc_fs_context *)fc->fs_private;
	struct inode *root_inode;
	struct proc_fs_info *fs_info;
	int ret;

	fs_info = (struct proc_fs_info *)kzalloc(sizeof(*fs_info), GFP_KERNEL);
	if (!fs_info)
		return -ENOMEM;
	fs_info->pid_ns = get_pid_ns(ctx->pid_ns);
	fs_info->pid_gid = GLOBAL_ROOT_GID;
	proc_apply_options(fs_info, fc, current_user_ns());

	s->s_flags |= PROC_SB_NOSUID | PROC_SB_NOEXEC | PROC_SB_NODIRATIME;
	s->s_iflags |= SB_I_USERNS_VISIBLE | SB_I_NOEXEC | SB_I_NODEV;
	s->s_blocksize = 1024;
	s->s_blocksize_bits = 10;
	s->s_magic = PROC_SUPER_MAGIC;
	s->s_op = &proc_sops;
	s->s_time_gran = 1;
	s->s_fs_info = fs_info;
	s->s_stack_depth = FILESYSTEM_MAX_STACK_DEPTH;
	/* Every object of /proc is cheap to make again. */
	if (s->s_shrink)
		s->s_shrink->seeks = 0;

	root_inode = proc_get_inode(s, pde_get(&proc_root));
	if (!root_inode) {
		pr_err("proc_fill_super: get root inode failed\n");
		return -ENOMEM;
	}
	s->s_root = d_make_root(root_inode);
	if (!s->s_root) {
		pr_err("proc_fill_super: allocate dentry failed\n");
		return -ENOMEM;
	}

	ret = proc_setup_self(s);
	if (ret)
		return ret;
	return proc_setup_thread_self(s);
}

static int proc_reconfigure(struct fs_context *fc)
{
	struct super_block *sb = fc->root->d_sb;

	sync_filesystem(sb);
	proc_apply_options(proc_sb_info(sb), fc, current_user_ns());
	return 0;
}

static int proc_get_tree(struct fs_context *fc) { return get_tree_nodev(fc, proc_fill_super); }

static void proc_fs_context_free(struct fs_context *fc)
{
	struct proc_fs_context *ctx = (struct proc_fs_context *)fc->fs_private;

	if (!ctx)
		return;
	put_pid_ns(ctx->pid_ns);
	kfree(ctx);
}

static const struct fs_context_operations proc_fs_context_ops = {
	.free = proc_fs_context_free,
	.parse_param = proc_parse_param,
	.get_tree = proc_get_tree,
	.reconfigure = proc_reconfigure,
};

static void proc_fs_info_free(struct rcu_head *head)
{
	kfree(container_of(head, struct proc_fs_info, rcu));
}

static void proc_kill_sb(struct super_block *sb)
{
	struct proc_fs_info *fs_info = proc_sb_info(sb);

	if (!fs_info) {
		kill_anon_super(sb);
		return;
	}
	dput(fs_info->proc_self);
	dput(fs_info->proc_thread_self);
	kill_anon_super(sb);
	put_pid_ns(fs_info->pid_ns);
	call_rcu(&fs_info->rcu, proc_fs_info_free);
}

extern "C" {

struct pid_namespace *proc_sb_pid_ns(const struct super_block *sb) { return proc_pid_ns(sb); }

int proc_init_fs_context(struct fs_context *fc)
{
	struct proc_fs_context *ctx;

	ctx = (struct proc_fs_context *)kzalloc(sizeof(*ctx), GFP_KERNEL);
	if (!ctx)
		return -ENOMEM;
	ctx->pid_ns = get_pid_ns(task_active_pid_ns(current));
	/* The namespace's owner decides who may mount it. */
	put_user_ns(fc->user_ns);
	fc->user_ns = get_user_ns(ctx->pid_ns->user_ns);
	fc->fs_private = ctx;
	fc->ops = &proc_fs_context_ops;
	return 0;
}

struct file_system_type proc_fs_type = {
	.name = "proc",
	.fs_flags = FS_USERNS_MOUNT,
	.init_fs_context = proc_init_fs_context,
	.parameters = proc_fs_parameters,
	.kill_sb = proc_kill_sb,
};

int proc_show_options(struct seq_file *seq, struct dentry *root)
{
	struct proc_fs_info *fs_info = proc_sb_info(root->d_sb);

	if (!fs_info)
		return 0;
	if (!gid_eq(fs_info->pid_gid, GLOBAL_ROOT_GID))
		seq_printf(seq, ",gid=%u", from_kgid_munged(&init_user_ns, fs_info->pid_gid));
	if (fs_info->hide_pid != HIDEPID_OFF) {
		const char *text;

		switch (fs_info->hide_pid) {
		case HIDEPID_NO_ACCESS:
			text = "noaccess";
			break;
		case HIDEPID_INVISIBLE:
			text = "invisible";
			break;
		case HIDEPID_NOT_PTRACEABLE:
			text = "ptraceable";
			break;
		default:
			WARN_ONCE(1, "bad hide_pid value: %d\n", fs_info->hide_pid);
			text = "unknown";
			break;
		}
		seq_printf(seq, ",hidepid=%s", text);
	}
	if (fs_info->pidonly != PROC_PIDONLY_OFF)
		seq_printf(seq, ",subset=pid");
	return 0;
}

struct dentry *proc_root_lookup(struct inode *dir, struct dentry *dentry, unsigned int flags)
{
	if (!proc_pid_lookup(dentry, flags))
		return nullptr;
	return proc_lookup(dir, dentry, flags);
}

int proc_root_readdir(struct file *file, struct dir_context *ctx)
{
	if (ctx->pos < ROOT_POS_SELF) {
		int error;

		/* A process-only view hides the entries, not the dots. */
		if (proc_pid_only(file_inode(file)->i_sb) && !dir_emit_dots(file, ctx))
			return 0;
		error = proc_readdir(file, ctx);

		if (unlikely(error <= 0))
			return error;
		ctx->pos = ROOT_POS_SELF;
	}
	return proc_pid_readdir(file, ctx);
}

int proc_root_getattr(struct mnt_idmap *idmap, const struct path *path, struct kstat *stat, u32 request_mask,
		      unsigned int query_flags)
{
	generic_fillattr(&nop_mnt_idmap, request_mask, d_inode(path->dentry), stat);
	stat->nlink = proc_root.nlink + (unsigned int)nr_processes();
	return 0;
}

const struct file_operations proc_root_operations = {
	.llseek = generic_file_llseek,
	.read = generic_read_dir,
	.iterate_shared = proc_root_readdir,
};

const struct inode_operations proc_root_inode_operations = {
	.lookup = proc_root_lookup,
	.getattr = proc_root_getattr,
};

struct tgid_iter next_tgid(struct pid_namespace *ns, struct tgid_iter iter)
{
	struct pid *pid;

	if (iter.task)
		put_task_struct(iter.task);
	rcu_read_lock();
	for (;;) {
		iter.task = nullptr;
		pid = find_ge_pid((int)iter.tgid, ns);
		if (!pid)
			break;
		iter.tgid = (unsigned int)pid_nr_ns(pid, ns);
		iter.task = pid_task(pid, PIDTYPE_TGID);
		if (iter.task) {
			get_task_struct(iter.task);
			break;
		}
		/* A thread's number, or a process on its way out. */
		iter.tgid += 1;
	}
	rcu_read_unlock();
	return iter;
}

int proc_pid_readdir(struct file *file, struct dir_context *ctx)
{
	struct tgid_iter iter;
	struct proc_fs_info *fs_info = proc_sb_info(file_inode(file)->i_sb);
	struct pid_namespace *ns = proc_pid_ns(file_inode(file)->i_sb);
	loff_t pos = ctx->pos;

	if (pos >= ROOT_POS_END)
		return 0;

	if (pos == ROOT_POS_SELF) {
		struct inode *inode = d_inode(fs_info->proc_self);

		if (!dir_emit(ctx, "self", 4, inode->i_ino, DT_LNK))
			return 0;
		ctx->pos = pos = pos + 1;
	}
	if (pos == ROOT_POS_THREAD_SELF) {
		struct inode *inode = d_inode(fs_info->proc_thread_self);

		if (!dir_emit(ctx, "thread-self", 11, inode->i_ino, DT_LNK))
			return 0;
		ctx->pos = pos = pos + 1;
	}
	iter.tgid = (unsigned int)(pos - TGID_OFFSET);
	iter.task = nullptr;
	for (iter = next_tgid(ns, iter); iter.task; iter.tgid += 1, iter = next_tgid(ns, iter)) {
		char name[11];
		unsigned int len;

		cond_resched();
		if (!has_pid_permissions(fs_info, iter.task, HIDEPID_INVISIBLE))
			continue;
		len = (unsigned int)snprintf(name, sizeof(name), "%u", iter.tgid);
		ctx->pos = iter.tgid + TGID_OFFSET;
		if (!proc_fill_cache(file, ctx, name, len, proc_pid_instantiate, iter.task, nullptr)) {
			put_task_struct(iter.task);
			return 0;
		}
	}
	ctx->pos = ROOT_POS_END;
	return 0;
}

void proc_root_init(void)
{
	proc_init_kmemcache();
	set_proc_pid_nlink();
	proc_self_init();
	proc_thread_self_init();
	proc_symlink("mounts", nullptr, "self/mounts");
	proc_net_init();
	proc_mkdir("fs", nullptr);
	proc_mkdir("driver", nullptr);
	proc_create_mount_point("fs/nfsd");
	proc_tty_init();
	proc_mkdir("bus", nullptr);
	if (proc_sys_init())
		pr_err("proc: /proc/sys could not be created\n");
	register_filesystem(&proc_fs_type);
}

} // extern "C"
