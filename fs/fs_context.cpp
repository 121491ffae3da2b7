// File-system contexts: creation for a mount, a submount or a
// reconfiguration, parameter delivery (the common superblock-flag words,
// the security modules, the type's parser, then "source"), whole option
// strings, the requester's message log, and the legacy context that gathers
// options into one string for types that only have a mount operation.
//
// A context holds references on its type, the requester's credentials and
// user namespace, its log and, once a tree exists, its root dentry together
// with an active reference on the root's superblock; put_fs_context drops
// them all, with the reference on the requester's network namespace.
#include <korvu/cred.h>
#include <korvu/dcache.h>
#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/fs.h>
#include <korvu/fs_context.h>
#include <korvu/net_namespace.h>
#include <korvu/fs_parser.h>
#include <korvu/fs_super.h>
#include <korvu/nsproxy.h>
#include <korvu/printk.h>
#include <korvu/sched.h>
#include <korvu/security.h>
#include <korvu/slab.h>
#include <korvu/sprintf.h>
#include <korvu/string.h>
#include <korvu/user_namespace.h>

namespace {
/* The legacy context's individual-option buffer. */
constexpr size_t kLegacyBufSize = 4096;
// A power of two, so that a slot is the message count masked with 7. It also divides 256, which
// keeps the slot order intact when the 8-bit head and tail counters wrap.
constexpr unsigned int kLogSlots = 8;
// Static text that stands in for a message that could not be allocated. It must never reach kfree,
// so its slot's need_free bit stays clear.
const char kLogOom[] = "OOM: Can't store error string";

// Words that set a bit. The empty entry ends the table for lookup_constant.
const struct constant_table common_set_sb_flag[] = {
	{"dirsync", SB_DIRSYNC}, {"lazytime", SB_LAZYTIME}, {"mand", SB_MANDLOCK},
	{"ro", SB_RDONLY},       {"sync", SB_SYNCHRONOUS},  {},
};

// Words that clear a bit: "rw" names the same bit as "ro" above, and "async" the same as "sync".
const struct constant_table common_clear_sb_flag[] = {
	{"async", SB_SYNCHRONOUS}, {"nolazytime", SB_LAZYTIME}, {"nomand", SB_MANDLOCK},
	{"rw", SB_RDONLY},         {},
};
} // namespace

static int legacy_init_fs_context(struct fs_context *fc);

/* The common superblock-flag words, which every type accepts. */
static int vfs_parse_sb_flag(struct fs_context *fc, const char *key)
{
	// Zero is the not-found result, which works because no word in either table maps to a zero
	// flag.
	unsigned int token = lookup_constant(common_set_sb_flag, key, 0);
	if (token) {
		fc->sb_flags |= token;
		fc->sb_flags_mask |= token;
		return 0;
	}
	token = lookup_constant(common_clear_sb_flag, key, 0);
	if (token) {
		fc->sb_flags &= ~token;
		// The mask records that the bit was named, whichever way it was set. After "ro" then "rw",
		// SB_RDONLY is clear in sb_flags but still set in sb_flags_mask, so an explicit "rw"
		// differs from saying nothing.
		fc->sb_flags_mask |= token;
		return 0;
	}
	return -ENOPARAM;
}

extern "C" {

int vfs_parse_fs_param_source(struct fs_context *fc, struct fs_parameter *param)
{
	if (strcmp(param->key, "source") != 0)
		return -ENOPARAM;
	if (param->type != fs_value_is_string)
		return invalf(fc, "Non-string source");
	if (fc->source)
		return invalf(fc, "Multiple sources");
	// The context takes over the string. Clearing param->string keeps the caller's later kfree
	// from releasing it, and put_fs_context or vfs_clean_context frees it instead.
	fc->source = param->string;
	param->string = nullptr;
	return 0;
}

// Offers the parameter to each handler in turn. -ENOPARAM means "not mine, try the next"; any
// other result, success or error, ends the search. A type's parser therefore never sees the common
// flag words or what a security module has claimed, but it can handle "source" itself before the
// default does.
int vfs_parse_fs_param(struct fs_context *fc, struct fs_parameter *param)
{
	int ret;

	if (!param->key)
		return invalf(fc, "Unnamed parameter\n");

	ret = vfs_parse_sb_flag(fc, param->key);
	if (ret != -ENOPARAM)
		return ret;

	ret = security_fs_context_parse_param(fc, param);
	if (ret != -ENOPARAM)
		return ret;

	if (fc->ops->parse_param) {
		ret = fc->ops->parse_param(fc, param);
		if (ret != -ENOPARAM)
			return ret;
	}

	ret = vfs_parse_fs_param_source(fc, param);
	if (ret != -ENOPARAM)
		return ret;

	return invalf(fc, "%s: Unknown parameter '%s'", fc->fs_type->name, param->key);
}

int vfs_parse_fs_string(struct fs_context *fc, const char *key, const char *value, size_t v_size)
{
	struct fs_parameter param = {};
	param.key = key;
	param.type = fs_value_is_flag;
	param.size = v_size;

	// A null value makes a flag parameter; an empty but non-null value still makes a string of
	// length 0.
	if (value) {
		param.string = kmemdup_nul(value, v_size, GFP_KERNEL);
		if (!param.string)
			return -ENOMEM;
		param.type = fs_value_is_string;
	}

	int ret = vfs_parse_fs_param(fc, &param);
	// Frees the copy unless a handler kept it and cleared param.string, in which case this is
	// kfree of null.
	kfree(param.string);
	return ret;
}

char *vfs_parse_comma_sep(char **s) { return strsep(s, ","); }

// Splits the string in place, so the caller's buffer is modified. The security modules get the
// whole string first, before any separator is overwritten. The first failing option stops the
// loop, while options already applied stay in the context.
int vfs_parse_monolithic_sep(struct fs_context *fc, void *data, char *(*sep)(char **))
{
	char *options = static_cast<char *>(data), *key;
	int ret;

	if (!options)
		return 0;

	ret = security_sb_eat_hvk_opts(options, &fc->security);
	if (ret)
		return ret;

	while ((key = sep(&options)) != nullptr) {
		// For "ro,,=x,size=4" this skips the empty piece and the check below skips "=x", leaving
		// "ro" as a flag and "size" with the value "4" of length 1.
		if (!*key)
			continue;
		size_t v_len = 0;
		char *value = strchr(key, '=');
		if (value) {
			if (value == key)
				continue;
			*value++ = 0;
			v_len = strlen(value);
		}
		ret = vfs_parse_fs_string(fc, key, value, v_len);
		if (ret < 0)
			break;
	}
	return ret;
}

int generic_parse_monolithic(struct fs_context *fc, void *data)
{
	return vfs_parse_monolithic_sep(fc, data, vfs_parse_comma_sep);
}

int parse_monolithic_mount_data(struct fs_context *fc, void *data)
{
	int (*monolithic_mount_data)(struct fs_context *, void *) = fc->ops->parse_monolithic;
	if (!monolithic_mount_data)
		monolithic_mount_data = generic_parse_monolithic;
	return monolithic_mount_data(fc, data);
}

} // extern "C"

// Takes every reference before the type's init hook runs, so that the hook sees a filled-in
// context and one put_fs_context call can undo a failure. The reference dentry may be null only
// for a mount, the one purpose that does not read it.
static struct fs_context *alloc_fs_context(struct file_system_type *fs_type,
					   struct dentry *reference, unsigned int sb_flags,
					   unsigned int sb_flags_mask,
					   enum fs_context_purpose purpose)
{
	auto *fc = static_cast<struct fs_context *>(kzalloc(sizeof(struct fs_context), GFP_KERNEL_ACCOUNT));
	if (!fc)
		return static_cast<struct fs_context *>(ERR_PTR(-ENOMEM));

	fc->purpose = purpose;
	fc->sb_flags = sb_flags;
	fc->sb_flags_mask = sb_flags_mask;
	get_filesystem(fs_type);
	fc->fs_type = fs_type;
	fc->cred = get_cred(current_cred());
	/* Before the first namespace set exists there is none to hold. */
	fc->net_ns = current->nsproxy && current->nsproxy->net_ns ? get_net(current->nsproxy->net_ns) : nullptr;
	fc->log.prefix = fs_type->name;
	mutex_init(&fc->uapi_mutex);

	switch (purpose) {
	case FS_CONTEXT_FOR_MOUNT:
		fc->user_ns = get_user_ns(fc->cred->user_ns);
		break;
	case FS_CONTEXT_FOR_SUBMOUNT:
		fc->user_ns = get_user_ns(reference->d_sb->s_user_ns);
		break;
	case FS_CONTEXT_FOR_RECONFIGURE:
		// A reconfiguration starts with its tree already present, so it takes the same pair of
		// references that put_fs_context drops for a root.
		atomic_inc(&reference->d_sb->s_active);
		fc->user_ns = get_user_ns(reference->d_sb->s_user_ns);
		fc->root = dget(reference);
		break;
	}

	int (*init_fs_context)(struct fs_context *) = fc->fs_type->init_fs_context;
	if (!init_fs_context)
		init_fs_context = legacy_init_fs_context;

	int ret = init_fs_context(fc);
	if (ret < 0) {
		// need_free is still false here, so the type's free hook is not run for a context its init
		// hook did not finish.
		put_fs_context(fc);
		return static_cast<struct fs_context *>(ERR_PTR(ret));
	}
	fc->need_free = true;
	return fc;
}

extern "C" {

struct fs_context *fs_context_for_mount(struct file_system_type *fs_type, unsigned int sb_flags)
{
	return alloc_fs_context(fs_type, nullptr, sb_flags, 0, FS_CONTEXT_FOR_MOUNT);
}

struct fs_context *fs_context_for_reconfigure(struct dentry *dentry, unsigned int sb_flags,
					      unsigned int sb_flags_mask)
{
	return alloc_fs_context(dentry->d_sb->s_type, dentry, sb_flags, sb_flags_mask,
				FS_CONTEXT_FOR_RECONFIGURE);
}

struct fs_context *fs_context_for_submount(struct file_system_type *type,
					   struct dentry *reference)
{
	struct fs_context *fc = alloc_fs_context(type, reference, 0, 0, FS_CONTEXT_FOR_SUBMOUNT);
	if (IS_ERR(fc))
		return fc;

	// The context is complete by now, so a refusal is undone with put_fs_context, which also runs
	// the type's free hook.
	int ret = security_fs_context_submount(fc, reference->d_sb);
	if (ret) {
		put_fs_context(fc);
		return static_cast<struct fs_context *>(ERR_PTR(ret));
	}
	return fc;
}

// Drops the root for a caller that holds the superblock's s_umount, which deactivate_locked_super
// releases. The superblock is read before dput, since the dentry may go away there. With root
// null, put_fs_context does not drop the pair again.
void fc_drop_locked(struct fs_context *fc)
{
	struct super_block *sb = fc->root->d_sb;
	dput(fc->root);
	fc->root = nullptr;
	deactivate_locked_super(sb);
}

struct fs_context *vfs_dup_fs_context(struct fs_context *src_fc)
{
	if (!src_fc->ops->dup)
		return static_cast<struct fs_context *>(ERR_PTR(-EOPNOTSUPP));

	auto *fc = static_cast<struct fs_context *>(kmemdup(src_fc, sizeof(struct fs_context), GFP_KERNEL));
	if (!fc)
		return static_cast<struct fs_context *>(ERR_PTR(-ENOMEM));

	// The byte copy includes the source's mutex, possibly held at the time, so the copy needs a
	// fresh one.
	mutex_init(&fc->uapi_mutex);
	// These still point to what the source owns. Clearing them before anything can fail keeps
	// put_fs_context on the error path from freeing the source's data.
	fc->fs_private = nullptr;
	fc->s_fs_info = nullptr;
	fc->source = nullptr;
	fc->security = nullptr;
	/* A copy that shared the root without its own reference would drop it
	 * twice; take one so that each context releases its own. */
	if (fc->root) {
		dget(fc->root);
		atomic_inc(&fc->root->d_sb->s_active);
	}
	get_filesystem(fc->fs_type);
	get_user_ns(fc->user_ns);
	if (fc->net_ns)
		get_net(fc->net_ns);
	get_cred(fc->cred);
	// The copy shares the source's log rather than getting its own, so messages from both contexts
	// land in the same slots.
	if (fc->log.log)
		atomic_inc(&fc->log.log->usage);

	int ret = fc->ops->dup(fc, src_fc);
	if (ret < 0)
		goto err_fc;

	ret = security_fs_context_dup(fc, src_fc);
	if (ret < 0)
		goto err_fc;
	return fc;

err_fc:
	put_fs_context(fc);
	return static_cast<struct fs_context *>(ERR_PTR(ret));
}

void logfc(struct fc_log *log, const char *prefix, char level, const char *fmt, ...)
{
	va_list va;
	// vaf keeps only a pointer to va, so it can be set up before va_start, but it must not be
	// printed until va_start has run. %pV expands the caller's format inside this one.
	struct va_format vaf = {.fmt = fmt, .va = &va};
	const char *sep = prefix ? ": " : "";

	if (!prefix)
		prefix = "";
	va_start(va, fmt);
	if (!log) {
		switch (level) {
		case 'w':
			printk(KERN_WARNING "%s%s%pV\n", prefix, sep, &vaf);
			break;
		case 'e':
			printk(KERN_ERR "%s%s%pV\n", prefix, sep, &vaf);
			break;
		default:
			printk(KERN_NOTICE "%s%s%pV\n", prefix, sep, &vaf);
			break;
		}
	} else {
		// An entry starts with its level letter: level 'e', prefix "fs" and message "bad" give "e
		// fs: bad" and a newline.
		char *q = kasprintf(GFP_KERNEL, "%c %s%s%pV\n", level, prefix, sep, &vaf);
		unsigned int index = log->head & (kLogSlots - 1);

		// The difference is cut to 8 bits so that it survives wrapping: head 2 and tail 250 give
		// 8, which is full. With head 9 and tail 1, slot 1 holds the oldest entry; it is freed,
		// tail becomes 2 and the new message takes its place.
		if ((u8)(log->head - log->tail) == kLogSlots) {
			/* Full: the oldest entry, in the slot about to be
			 * reused, makes room. */
			if (log->need_free & (1U << index))
				kfree(log->buffer[index]);
			log->tail++;
		}
		log->buffer[index] = q ? q : const_cast<char *>(kLogOom);
		if (q)
			log->need_free |= 1U << index;
		else
			log->need_free &= ~(1U << index);
		log->head++;
	}
	va_end(va);
}

} // extern "C"

static void put_fc_log(struct fs_context *fc)
{
	struct fc_log *log = fc->log.log;
	// Duplicated contexts share the log, so only the last one to let go frees it.
	if (!log || !atomic_dec_and_test(&log->usage))
		return;
	for (unsigned int i = 0; i < kLogSlots; i++)
		if (log->need_free & (1U << i))
			kfree(log->buffer[i]);
	kfree(log);
}

extern "C" {

void put_fs_context(struct fs_context *fc)
{
	// The root dentry goes before the active reference, which keeps its superblock alive until
	// then.
	if (fc->root) {
		struct super_block *sb = fc->root->d_sb;
		dput(fc->root);
		fc->root = nullptr;
		deactivate_super(sb);
	}

	// ops can be null when the init hook failed early. The hook must run before put_filesystem
	// below, as the type's reference keeps its code in place.
	if (fc->need_free && fc->ops && fc->ops->free)
		fc->ops->free(fc);

	security_free_mnt_opts(&fc->security);
	if (fc->user_ns)
		put_user_ns(fc->user_ns);
	if (fc->net_ns)
		put_net(fc->net_ns);
	put_cred(fc->cred);
	put_fc_log(fc);
	put_filesystem(fc->fs_type);
	kfree(fc->source);
	kfree(fc);
}

// Readies a context whose tree exists for later reconfiguration. Root, credentials, namespaces and
// log are kept; parameters and the type's private data go. Clearing need_free stops a second run
// of the free hook if the context is put before finish_clean_context sets it up again.
void vfs_clean_context(struct fs_context *fc)
{
	if (fc->need_free && fc->ops && fc->ops->free)
		fc->ops->free(fc);
	fc->need_free = false;
	fc->fs_private = nullptr;
	fc->s_fs_info = nullptr;
	fc->sb_flags = 0;
	security_free_mnt_opts(&fc->security);
	kfree(fc->source);
	fc->source = nullptr;
	fc->exclusive = false;

	fc->purpose = FS_CONTEXT_FOR_RECONFIGURE;
	fc->phase = FS_CONTEXT_AWAITING_RECONF;
}

int finish_clean_context(struct fs_context *fc)
{
	// In any other phase there is nothing to finish, so repeated calls are harmless and return 0.
	if (fc->phase != FS_CONTEXT_AWAITING_RECONF)
		return 0;

	int (*init_fs_context)(struct fs_context *) = fc->fs_type->init_fs_context;
	if (!init_fs_context)
		init_fs_context = legacy_init_fs_context;

	int error = init_fs_context(fc);
	if (error < 0) {
		fc->phase = FS_CONTEXT_FAILED;
		return error;
	}
	fc->need_free = true;
	fc->phase = FS_CONTEXT_RECONF_PARAMS;
	return 0;
}

} // extern "C"

/* The legacy context: options gathered into one comma-separated string
 * for the type's mount operation. */

static struct legacy_fs_context *legacy_ctx(struct fs_context *fc)
{
	return static_cast<struct legacy_fs_context *>(fc->fs_private);
}

static void legacy_fs_context_free(struct fs_context *fc)
{
	struct legacy_fs_context *ctx = legacy_ctx(fc);
	if (ctx) {
		// Only the buffer built by legacy_parse_param belongs to the context; monolithic data is
		// the caller's and is left alone.
		if (ctx->param_type == LEGACY_FS_INDIVIDUAL_PARAMS)
			kfree(ctx->legacy_data);
		kfree(ctx);
	}
}

static int legacy_fs_context_dup(struct fs_context *fc, struct fs_context *src_fc)
{
	struct legacy_fs_context *src_ctx = legacy_ctx(src_fc);
	auto *ctx = static_cast<struct legacy_fs_context *>(kmemdup(src_ctx, sizeof(*src_ctx), GFP_KERNEL));
	if (!ctx)
		return -ENOMEM;

	// Individual mode implies a buffer exists. The copy gets the full size, not just the used
	// part, because later options are appended without growing it. The extra byte copied is the
	// terminating NUL.
	if (ctx->param_type == LEGACY_FS_INDIVIDUAL_PARAMS) {
		ctx->legacy_data = static_cast<char *>(kmalloc(kLegacyBufSize, GFP_KERNEL));
		if (!ctx->legacy_data) {
			kfree(ctx);
			return -ENOMEM;
		}
		memcpy(ctx->legacy_data, src_ctx->legacy_data, src_ctx->data_size + 1);
	}
	// Set only on success; after a failure fs_private stays null, which legacy_fs_context_free
	// accepts.
	fc->fs_private = ctx;
	return 0;
}

static int legacy_parse_param(struct fs_context *fc, struct fs_parameter *param)
{
	struct legacy_fs_context *ctx = legacy_ctx(fc);
	unsigned int size = ctx->data_size;
	size_t len = 0;

	// "source" is taken out first so that it goes to the mount operation as its own argument and
	// not into the option string. Other options are stored without checking their names, so an
	// unknown one is left for the type's mount or remount operation to judge.
	int ret = vfs_parse_fs_param_source(fc, param);
	if (ret != -ENOPARAM)
		return ret;

	if (ctx->param_type == LEGACY_FS_MONOLITHIC_PARAMS)
		return invalf(fc, "VFS: Legacy: Can't mix monolithic and individual options");

	switch (param->type) {
	case fs_value_is_string:
		len = 1 + param->size;
		[[fallthrough]];
	case fs_value_is_flag:
		len += strlen(param->key);
		break;
	default:
		return invalf(fc, "VFS: Legacy: Parameter type for '%s' not supported", param->key);
	}

	// The 2 covers the joining comma and the NUL. Adding "b=22" to "a=1" has size 3 and len 4, so
	// 9 bytes are needed: "a=1,b=22" and its NUL.
	if (size + len + 2 > kLegacyBufSize)
		return invalf(fc, "VFS: Legacy: Cumulative options too large");
	// A comma inside a key or value would read as an option boundary in the joined string.
	if (strchr(param->key, ',') ||
	    (param->type == fs_value_is_string && memchr(param->string, ',', param->size)))
		return invalf(fc, "VFS: Legacy: Option '%s' contained comma", param->key);

	if (!ctx->legacy_data) {
		ctx->legacy_data = static_cast<char *>(kmalloc(kLegacyBufSize, GFP_KERNEL));
		if (!ctx->legacy_data)
			return -ENOMEM;
	}

	if (size)
		ctx->legacy_data[size++] = ',';
	len = strlen(param->key);
	memcpy(ctx->legacy_data + size, param->key, len);
	size += len;
	if (param->type == fs_value_is_string) {
		ctx->legacy_data[size++] = '=';
		memcpy(ctx->legacy_data + size, param->string, param->size);
		size += param->size;
	}
	ctx->legacy_data[size] = '\0';
	ctx->data_size = size;
	ctx->param_type = LEGACY_FS_INDIVIDUAL_PARAMS;
	return 0;
}

// Keeps the caller's pointer without copying, so the data must outlive its use by the mount or
// remount operation. Even null data fixes the mode, after which individual options are refused.
static int legacy_parse_monolithic(struct fs_context *fc, void *data)
{
	struct legacy_fs_context *ctx = legacy_ctx(fc);

	if (ctx->param_type != LEGACY_FS_UNSET_PARAMS) {
		pr_warn("fs_context: VFS: Can't mix monolithic and individual options\n");
		return -EINVAL;
	}

	ctx->legacy_data = static_cast<char *>(data);
	ctx->param_type = LEGACY_FS_MONOLITHIC_PARAMS;
	if (!ctx->legacy_data)
		return 0;
	// Binary data is not an option string, so it must not be parsed as one.
	if (fc->fs_type->fs_flags & FS_BINARY_MOUNTDATA)
		return 0;
	return security_sb_eat_hvk_opts(ctx->legacy_data, &fc->security);
}

static int legacy_get_tree(struct fs_context *fc)
{
	struct legacy_fs_context *ctx = legacy_ctx(fc);
	struct dentry *root =
		fc->fs_type->mount(fc->fs_type, fc->sb_flags, fc->source, ctx->legacy_data);
	if (IS_ERR(root))
		return PTR_ERR(root);

	BUG_ON(!root->d_sb);
	// The context takes over the references that came with the mounted root, and put_fs_context
	// releases them.
	fc->root = root;
	return 0;
}

static int legacy_reconfigure(struct fs_context *fc)
{
	struct legacy_fs_context *ctx = legacy_ctx(fc);
	struct super_block *sb = fc->root->d_sb;

	// A type without a remount operation accepts the reconfiguration with nothing done.
	if (!sb->s_op->remount_fs)
		return 0;
	int flags = fc->sb_flags;
	// The operation may alter the flags, which are copied back to the context even when it fails.
	// ctx is null between vfs_clean_context and finish_clean_context.
	int ret = sb->s_op->remount_fs(sb, &flags, ctx ? ctx->legacy_data : nullptr);
	fc->sb_flags = flags;
	return ret;
}

static const struct fs_context_operations legacy_fs_context_ops = {
	.free = legacy_fs_context_free,
	.dup = legacy_fs_context_dup,
	.parse_param = legacy_parse_param,
	.parse_monolithic = legacy_parse_monolithic,
	.get_tree = legacy_get_tree,
	.reconfigure = legacy_reconfigure,
};

static int legacy_init_fs_context(struct fs_context *fc)
{
	fc->fs_private = kzalloc(sizeof(struct legacy_fs_context), GFP_KERNEL_ACCOUNT);
	if (!fc->fs_private)
		return -ENOMEM;
	fc->ops = &legacy_fs_context_ops;
	return 0;
}
