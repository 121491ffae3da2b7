/*
 * zid4's mount options: the parameter table of accepted names, the table
 * of option bits each token sets or clears, and the parsing of one option
 * into the mount's context. Parsing records wishes only (a value word and
 * a mask of the bits touched); the consistency check judges them against
 * the file system and apply copies them into the per-mount record.
 */
#include <korvu/errno.h>
#include <korvu/fs_context.h>
#include <korvu/fs_parser.h>
#include <korvu/dcache.h>
#include <korvu/jiffies.h>
#include <korvu/printk.h>
#include <korvu/quotaops.h>
#include <korvu/rcupdate.h>
#include <korvu/seq_file.h>
#include <korvu/user_namespace.h>
#include <korvu/slab.h>
#include <korvu/string.h>
#include <korvu/string_helpers.h>

#include "zid4.h"

// Turns mount options into tokens, collects them in a zid4_fs_context and later moves them to the
// mount. An option string is split by parse_options, which feeds zid4_parse_param one option at a
// time; that function finds the token in zid4_param_specs and its bits in zid4_mount_opts. Options
// with a value are handled in its switch, plain bit options by the shared code at its end.
// zid4_check_opt_consistency must run before zid4_apply_options, which does no checking of its
// own. The show functions walk the same bit table to print the mount's state back.
enum {
	Opt_bsd_df, Opt_minix_df, Opt_grpid, Opt_nogrpid, Opt_resgid, Opt_resuid, Opt_sb, Opt_nouid32, Opt_debug,
	Opt_removed, Opt_user_xattr, Opt_acl, Opt_auto_da_alloc, Opt_noauto_da_alloc, Opt_noload, Opt_commit,
	Opt_min_batch_time, Opt_max_batch_time, Opt_journal_dev, Opt_journal_path, Opt_journal_checksum,
	Opt_journal_async_commit, Opt_abort, Opt_data_journal, Opt_data_ordered, Opt_data_writeback, Opt_data_err_abort,
	Opt_data_err_ignore, Opt_test_dummy_encryption, Opt_inlinecrypt, Opt_usrjquota, Opt_grpjquota, Opt_quota,
	Opt_noquota, Opt_barrier, Opt_nobarrier, Opt_err, Opt_usrquota, Opt_grpquota, Opt_prjquota, Opt_dax,
	Opt_dax_always, Opt_dax_inode, Opt_dax_never, Opt_stripe, Opt_delalloc, Opt_nodelalloc, Opt_warn_on_error,
	Opt_nowarn_on_error, Opt_mblk_io_submit, Opt_debug_want_extra_isize, Opt_nomblk_io_submit, Opt_block_validity,
	Opt_noblock_validity, Opt_inode_readahead_blks, Opt_journal_ioprio, Opt_dioread_nolock, Opt_dioread_lock,
	Opt_discard, Opt_nodiscard, Opt_init_itable, Opt_noinit_itable, Opt_max_dir_size_kb, Opt_nojournal_checksum,
	Opt_nombcache, Opt_no_prefetch_block_bitmaps, Opt_mb_optimize_scan, Opt_errors, Opt_data, Opt_data_err,
	Opt_jqfmt, Opt_dax_type,
};

// The values are mount bits, so the parsed result can be set in the first option word as it is.
// The empty entry ends the table.
static const struct constant_table zid4_param_errors[] = {
	{"continue", ZID4_MOUNT_ERRORS_CONT}, {"panic", ZID4_MOUNT_ERRORS_PANIC}, {"remount-ro", ZID4_MOUNT_ERRORS_RO}, {}};

// These too are mount bits, within the ZID4_MOUNT_DATA_FLAGS group that Opt_data clears first.
static const struct constant_table zid4_param_data[] = {
	{"journal", ZID4_MOUNT_JOURNAL_DATA}, {"ordered", ZID4_MOUNT_ORDERED_DATA},
	{"writeback", ZID4_MOUNT_WRITEBACK_DATA}, {}};

// Here the values are tokens, not bits: the parser compares them and takes the bit from the
// option's row in zid4_mount_opts.
static const struct constant_table zid4_param_data_err[] = {{"abort", Opt_data_err_abort}, {"ignore", Opt_data_err_ignore}, {}};

// _zid4_show_options turns these same three numbers back into names, so a new format has to be
// added in both places.
static const struct constant_table zid4_param_jqfmt[] = {{"vfsold", 1}, {"vfsv0", 2}, {"vfsv1", 4}, {}};

// Tokens again, since the three modes are spread over two option words and cannot be one bit
// value.
static const struct constant_table zid4_param_dax[] = {
	{"always", Opt_dax_always}, {"inode", Opt_dax_inode}, {"never", Opt_dax_never}, {}};

/* The option names and the form of their values, as the parser matches
 * them (the first row whose name fits wins). */
const struct fs_parameter_spec zid4_param_specs[] = {
	fsparam_flag("bsddf", Opt_bsd_df),
	fsparam_flag("minixdf", Opt_minix_df),
	fsparam_flag("grpid", Opt_grpid),
	fsparam_flag("bsdgroups", Opt_grpid),
	fsparam_flag("nogrpid", Opt_nogrpid),
	fsparam_flag("sysvgroups", Opt_nogrpid),
	fsparam_gid("resgid", Opt_resgid),
	fsparam_uid("resuid", Opt_resuid),
	fsparam_u32("sb", Opt_sb),
	fsparam_enum("errors", Opt_errors, zid4_param_errors),
	fsparam_flag("nouid32", Opt_nouid32),
	fsparam_flag("debug", Opt_debug),
	fsparam_flag("oldalloc", Opt_removed),
	fsparam_flag("orlov", Opt_removed),
	fsparam_flag("user_xattr", Opt_user_xattr),
	fsparam_flag("acl", Opt_acl),
	fsparam_flag("norecovery", Opt_noload),
	fsparam_flag("noload", Opt_noload),
	fsparam_flag("bh", Opt_removed),
	fsparam_flag("nobh", Opt_removed),
	fsparam_u32("commit", Opt_commit),
	fsparam_u32("min_batch_time", Opt_min_batch_time),
	fsparam_u32("max_batch_time", Opt_max_batch_time),
	fsparam_u32("journal_dev", Opt_journal_dev),
	fsparam_bdev("journal_path", Opt_journal_path),
	fsparam_flag_no("journal_checksum", Opt_journal_checksum),
	fsparam_flag("nojournal_checksum", Opt_nojournal_checksum),
	fsparam_flag("journal_async_commit", Opt_journal_async_commit),
	fsparam_flag("abort", Opt_abort),
	fsparam_enum("data", Opt_data, zid4_param_data),
	fsparam_enum("data_err", Opt_data_err, zid4_param_data_err),
	fsparam_string_empty("usrjquota", Opt_usrjquota),
	fsparam_string_empty("grpjquota", Opt_grpjquota),
	fsparam_enum("jqfmt", Opt_jqfmt, zid4_param_jqfmt),
	fsparam_flag("grpquota", Opt_grpquota),
	fsparam_flag("quota", Opt_quota),
	fsparam_flag("noquota", Opt_noquota),
	fsparam_flag("usrquota", Opt_usrquota),
	fsparam_flag("prjquota", Opt_prjquota),
	fsparam_flag("barrier", Opt_barrier),
	fsparam_u32("barrier", Opt_barrier),
	fsparam_flag("nobarrier", Opt_nobarrier),
	fsparam_flag("i_version", Opt_removed),
	fsparam_flag("dax", Opt_dax),
	fsparam_enum("dax", Opt_dax_type, zid4_param_dax),
	fsparam_u32("stripe", Opt_stripe),
	fsparam_flag("delalloc", Opt_delalloc),
	fsparam_flag("nodelalloc", Opt_nodelalloc),
	fsparam_flag("warn_on_error", Opt_warn_on_error),
	fsparam_flag("nowarn_on_error", Opt_nowarn_on_error),
	fsparam_u32("debug_want_extra_isize", Opt_debug_want_extra_isize),
	fsparam_flag("mblk_io_submit", Opt_removed),
	fsparam_flag("nomblk_io_submit", Opt_removed),
	fsparam_flag("block_validity", Opt_block_validity),
	fsparam_flag("noblock_validity", Opt_noblock_validity),
	fsparam_u32("inode_readahead_blks", Opt_inode_readahead_blks),
	fsparam_u32("journal_ioprio", Opt_journal_ioprio),
	fsparam_u32("auto_da_alloc", Opt_auto_da_alloc),
	fsparam_flag("auto_da_alloc", Opt_auto_da_alloc),
	fsparam_flag("noauto_da_alloc", Opt_noauto_da_alloc),
	fsparam_flag("dioread_nolock", Opt_dioread_nolock),
	fsparam_flag("nodioread_nolock", Opt_dioread_lock),
	fsparam_flag("dioread_lock", Opt_dioread_lock),
	fsparam_flag("discard", Opt_discard),
	fsparam_flag("nodiscard", Opt_nodiscard),
	fsparam_u32("init_itable", Opt_init_itable),
	fsparam_flag("init_itable", Opt_init_itable),
	fsparam_flag("noinit_itable", Opt_noinit_itable),
	fsparam_u32("max_dir_size_kb", Opt_max_dir_size_kb),
	fsparam_flag("test_dummy_encryption", Opt_test_dummy_encryption),
	fsparam_string("test_dummy_encryption", Opt_test_dummy_encryption),
	fsparam_flag("inlinecrypt", Opt_inlinecrypt),
	fsparam_flag("nombcache", Opt_nombcache),
	fsparam_flag("no_mbcache", Opt_nombcache),
	fsparam_flag("prefetch_block_bitmaps", Opt_removed),
	fsparam_flag("no_prefetch_block_bitmaps", Opt_no_prefetch_block_bitmaps),
	fsparam_s32("mb_optimize_scan", Opt_mb_optimize_scan),
	fsparam_string("check", Opt_removed),
	fsparam_flag("nocheck", Opt_removed),
	fsparam_flag("reservation", Opt_removed),
	fsparam_flag("noreservation", Opt_removed),
	fsparam_u32("journal", Opt_removed),
	{},
};

// Holds the table to 82 rows plus the empty one that ends it, so adding or dropping a row forces
// this number to be looked at.
static_assert(sizeof(zid4_param_specs) / sizeof(zid4_param_specs[0]) == 82 + 1);

/* Handling flags of an option-bit row. */
#define MOPT_SET 0x0001
// A row marked with this names bits that the option turns off, such as "nobarrier" clearing the
// barrier bit.
#define MOPT_CLEAR 0x0002
// The option is reported as not supported and then skipped, without failing the mount.
#define MOPT_NOSUPPORT 0x0004
// Besides setting its bits, the option leaves a mark in the second word, so that a default can be
// told from a user's request.
#define MOPT_EXPLICIT 0x0008
// Marks the quota options; like the other flags it is gathered into ctx->opt_flags.
#define MOPT_Q 0x0010
#define MOPT_NO_ZID2 0x0020
#define MOPT_NO_ZID3 0x0040
// Both refusals together leave zid4 as the only type that takes the option.
#define MOPT_ZID4_ONLY (MOPT_NO_ZID2 | MOPT_NO_ZID3)
// Keeps a row out of show_row, for options that cannot be printed as a bare name.
#define MOPT_STRING 0x0080
// The row's bits belong to the second option word; both the parser and the show loop pick the word
// by this flag.
#define MOPT_2 0x0100

// Ties one token to the bits it acts on and to how it acts on them.
struct mount_opts {
	int token;
	// Zero in rows whose option stores a value rather than bits; the switch in zid4_parse_param
	// handles those.
	unsigned int mount_opt;
	int flags;
};

// The search takes the first row with a matching token, and options are shown in table order. The
// Opt_err row has to stay last, because the loops over this table stop only there.
const struct mount_opts zid4_mount_opts[] = {
	{Opt_minix_df, ZID4_MOUNT_MINIX_DF, MOPT_SET},
	{Opt_bsd_df, ZID4_MOUNT_MINIX_DF, MOPT_CLEAR},
	{Opt_grpid, ZID4_MOUNT_GRPID, MOPT_SET},
	{Opt_nogrpid, ZID4_MOUNT_GRPID, MOPT_CLEAR},
	{Opt_block_validity, ZID4_MOUNT_BLOCK_VALIDITY, MOPT_SET},
	{Opt_noblock_validity, ZID4_MOUNT_BLOCK_VALIDITY, MOPT_CLEAR},
	{Opt_dioread_nolock, ZID4_MOUNT_DIOREAD_NOLOCK, MOPT_ZID4_ONLY | MOPT_SET},
	{Opt_dioread_lock, ZID4_MOUNT_DIOREAD_NOLOCK, MOPT_ZID4_ONLY | MOPT_CLEAR},
	{Opt_discard, ZID4_MOUNT_DISCARD, MOPT_SET},
	{Opt_nodiscard, ZID4_MOUNT_DISCARD, MOPT_CLEAR},
	{Opt_delalloc, ZID4_MOUNT_DELALLOC, MOPT_ZID4_ONLY | MOPT_SET | MOPT_EXPLICIT},
	{Opt_nodelalloc, ZID4_MOUNT_DELALLOC, MOPT_ZID4_ONLY | MOPT_CLEAR},
	{Opt_warn_on_error, ZID4_MOUNT_WARN_ON_ERROR, MOPT_SET},
	{Opt_nowarn_on_error, ZID4_MOUNT_WARN_ON_ERROR, MOPT_CLEAR},
	{Opt_commit, 0, MOPT_NO_ZID2},
	{Opt_debug_want_extra_isize, 0, 0},
	{Opt_nojournal_checksum, ZID4_MOUNT_JOURNAL_CHECKSUM, MOPT_ZID4_ONLY | MOPT_CLEAR},
	{Opt_journal_checksum, ZID4_MOUNT_JOURNAL_CHECKSUM, MOPT_ZID4_ONLY | MOPT_SET | MOPT_EXPLICIT},
	{Opt_journal_async_commit, ZID4_MOUNT_JOURNAL_ASYNC_COMMIT | ZID4_MOUNT_JOURNAL_CHECKSUM,
	 MOPT_ZID4_ONLY | MOPT_SET | MOPT_EXPLICIT},
	{Opt_noload, ZID4_MOUNT_NOLOAD, MOPT_NO_ZID2 | MOPT_SET},
	{Opt_data_err, ZID4_MOUNT_DATA_ERR_ABORT, MOPT_NO_ZID2},
	{Opt_barrier, ZID4_MOUNT_BARRIER, MOPT_SET},
	{Opt_nobarrier, ZID4_MOUNT_BARRIER, MOPT_CLEAR},
	{Opt_noauto_da_alloc, ZID4_MOUNT_NO_AUTO_DA_ALLOC, MOPT_SET},
	{Opt_auto_da_alloc, ZID4_MOUNT_NO_AUTO_DA_ALLOC, MOPT_CLEAR},
	{Opt_noinit_itable, ZID4_MOUNT_INIT_INODE_TABLE, MOPT_CLEAR},
	{Opt_dax_type, 0, MOPT_ZID4_ONLY},
	{Opt_journal_dev, 0, MOPT_NO_ZID2},
	{Opt_journal_path, 0, MOPT_NO_ZID2},
	{Opt_journal_ioprio, 0, MOPT_NO_ZID2},
	{Opt_data, 0, MOPT_NO_ZID2},
	{Opt_user_xattr, ZID4_MOUNT_XATTR_USER, MOPT_SET},
	{Opt_acl, ZID4_MOUNT_POSIX_ACL, MOPT_SET},
	{Opt_nouid32, ZID4_MOUNT_NO_UID32, MOPT_SET},
	{Opt_debug, ZID4_MOUNT_DEBUG, MOPT_SET},
	{Opt_quota, ZID4_MOUNT_QUOTA | ZID4_MOUNT_USRQUOTA, MOPT_SET | MOPT_Q},
	{Opt_usrquota, ZID4_MOUNT_QUOTA | ZID4_MOUNT_USRQUOTA, MOPT_SET | MOPT_Q},
	{Opt_grpquota, ZID4_MOUNT_QUOTA | ZID4_MOUNT_GRPQUOTA, MOPT_SET | MOPT_Q},
	{Opt_prjquota, ZID4_MOUNT_QUOTA | ZID4_MOUNT_PRJQUOTA, MOPT_SET | MOPT_Q},
	{Opt_noquota,
	 ZID4_MOUNT_QUOTA | ZID4_MOUNT_USRQUOTA | ZID4_MOUNT_GRPQUOTA | ZID4_MOUNT_PRJQUOTA, MOPT_CLEAR | MOPT_Q},
	{Opt_usrjquota, 0, MOPT_Q},
	{Opt_grpjquota, 0, MOPT_Q},
	{Opt_jqfmt, 0, MOPT_Q},
	{Opt_nombcache, ZID4_MOUNT_NO_MBCACHE, MOPT_SET},
	{Opt_no_prefetch_block_bitmaps, ZID4_MOUNT_NO_PREFETCH_BLOCK_BITMAPS, MOPT_SET},
	{Opt_err, 0, 0},
};

// The 46 rows include the closing Opt_err row.
static_assert(sizeof(zid4_mount_opts) / sizeof(zid4_mount_opts[0]) == 46);

// Sets the bits and records them as touched. Because both helpers add to the mask, a value bit is
// set only where the mask bit is too, which zid4_apply_options relies on when it merges.
static void ctx_set(unsigned int *vals, unsigned int *mask, unsigned int bits)
{
	*vals |= bits;
	*mask |= bits;
}

// A cleared bit is still recorded in the mask; otherwise "nobarrier" would look the same as not
// naming the option, and the mount's own bit would stay on. With both forms given, the later one
// wins.
static void ctx_clear(unsigned int *vals, unsigned int *mask, unsigned int bits)
{
	*vals &= ~bits;
	*mask |= bits;
}

// Works on the context's first word only; the mount itself stays unchanged until
// zid4_apply_options.
static void ctx_set_opt(struct zid4_fs_context *ctx, unsigned int bits)
{
	ctx_set(&ctx->vals_s_mount_opt, &ctx->mask_s_mount_opt, bits);
}

static void ctx_clear_opt(struct zid4_fs_context *ctx, unsigned int bits)
{
	ctx_clear(&ctx->vals_s_mount_opt, &ctx->mask_s_mount_opt, bits);
}

// The same for the second word. The bits of the two words overlap in number, so a ZID4_MOUNT2_
// constant belongs here and not in ctx_set_opt.
static void ctx_set_opt2(struct zid4_fs_context *ctx, unsigned int bits)
{
	ctx_set(&ctx->vals_s_mount_opt2, &ctx->mask_s_mount_opt2, bits);
}

static void ctx_clear_opt2(struct zid4_fs_context *ctx, unsigned int bits)
{
	ctx_clear(&ctx->vals_s_mount_opt2, &ctx->mask_s_mount_opt2, bits);
}

// Records the quota file name for one quota type. The name is a private copy owned by the context
// until zid4_apply_options hands it over.
static int note_qf_name(struct fs_context *fc, int qtype, struct fs_parameter *param)
{
	auto *ctx = (struct zid4_fs_context *)fc->fs_private;
	static const char *const quotatypes[] = {"user", "group", "project"};
	if (strchr(param->string, '/')) {
		zid4_msg(nullptr, KERN_ERR, "quotafile must be on filesystem root");
		return -EINVAL;
	}
	// Giving the same name twice is accepted and changes nothing; a different second name is
	// refused.
	if (ctx->s_qf_names[qtype]) {
		if (strcmp(ctx->s_qf_names[qtype], param->string) != 0) {
			zid4_msg(nullptr, KERN_ERR, "%s quota file already specified", quotatypes[qtype]);
			return -EINVAL;
		}
		return 0;
	}
	char *name = kstrdup(param->string, GFP_KERNEL);
	if (!name)
		return -ENOMEM;
	ctx->s_qf_names[qtype] = name;
	// One bit per quota type marks which names this context speaks about. With USRQUOTA as 0 and
	// GRPQUOTA as 1, naming both gives 3.
	ctx->qname_spec |= 1 << qtype;
	ctx->spec |= ZID4_SPEC_JQUOTA;
	return 0;
}

// An empty value asks for the name to be dropped. The type's bit is set although the pointer is
// null, and that pair is what tells "remove it" from "not mentioned".
static void unnote_qf_name(struct fs_context *fc, int qtype)
{
	auto *ctx = (struct zid4_fs_context *)fc->fs_private;
	kfree(ctx->s_qf_names[qtype]);
	ctx->s_qf_names[qtype] = nullptr;
	ctx->qname_spec |= 1 << qtype;
	ctx->spec |= ZID4_SPEC_JQUOTA;
}

// Parses one option into the context. Returns 0 when it was taken or knowingly ignored and a
// negative error otherwise; wishes recorded before an error stay in the context.
int zid4_parse_param(struct fs_context *fc, struct fs_parameter *param)
{
	auto *ctx = (struct zid4_fs_context *)fc->fs_private;
	struct fs_parse_result result;
	int token = fs_parse(fc, zid4_param_specs, param, &result);
	// The code from fs_parse is passed on unchanged, so the caller can tell an unknown name from a
	// bad value.
	if (token < 0)
		return token;
	bool is_remount = fc->purpose == FS_CONTEXT_FOR_RECONFIGURE;

	// Old names are still accepted with a warning, so that existing mount tables keep working.
	if (token == Opt_removed) {
		zid4_msg(nullptr, KERN_WARNING, "Ignoring removed %s option", param->key);
		return 0;
	}
	const struct mount_opts *m = zid4_mount_opts;
	// Tokens without a row, such as Opt_resuid or Opt_abort, stop at the Opt_err row, whose flags
	// are 0; m is therefore valid in all cases.
	while (m->token != Opt_err && m->token != token)
		m++;
	ctx->opt_flags |= m->flags;
	// journal_async_commit lands in the second branch as well, since its row includes the checksum
	// bit. An explicit row with neither bit is refused, so a new one needs its own mark here.
	if (m->flags & MOPT_EXPLICIT) {
		if (m->mount_opt & ZID4_MOUNT_DELALLOC)
			ctx_set_opt2(ctx, ZID4_MOUNT2_EXPLICIT_DELALLOC);
		else if (m->mount_opt & ZID4_MOUNT_JOURNAL_CHECKSUM)
			ctx_set_opt2(ctx, ZID4_MOUNT2_EXPLICIT_JOURNAL_CHECKSUM);
		else
			return -EINVAL;
	}
	if (m->flags & MOPT_NOSUPPORT) {
		zid4_msg(nullptr, KERN_ERR, "%s option not supported", param->key);
		return 0;
	}

	switch (token) {
	case Opt_usrjquota:
		return *param->string ? note_qf_name(fc, USRQUOTA, param) : (unnote_qf_name(fc, USRQUOTA), 0);
	case Opt_grpjquota:
		return *param->string ? note_qf_name(fc, GRPQUOTA, param) : (unnote_qf_name(fc, GRPQUOTA), 0);
	case Opt_sb:
		// A remount ignores this with a warning, while the journal options below refuse the
		// remount outright.
		if (is_remount) {
			zid4_msg(nullptr, KERN_WARNING, "Ignoring %s option on remount", param->key);
		} else {
			ctx->s_sb_block = result.uint_32;
			ctx->spec |= ZID4_SPEC_s_sb_block;
		}
		return 0;
	case Opt_removed:
		return 0;
	case Opt_inlinecrypt:
		zid4_msg(nullptr, KERN_ERR, "inline encryption not supported");
		return 0;
	case Opt_errors:
		// The whole group is cleared first, so a later errors= replaces an earlier one, and the
		// mask covers the group so that the mount's old choice goes too.
		ctx_clear_opt(ctx, ZID4_MOUNT_ERRORS_MASK);
		ctx_set_opt(ctx, result.uint_32);
		return 0;
	case Opt_abort:
		ctx_set_opt2(ctx, ZID4_MOUNT2_ABORT);
		return 0;
	case Opt_jqfmt:
		ctx->s_jquota_fmt = result.uint_32;
		ctx->spec |= ZID4_SPEC_JQFMT;
		return 0;
	case Opt_commit:
		// 0 asks for the default interval and is not an error.
		if (result.uint_32 == 0)
			result.uint_32 = ZID4_DEF_COMMIT_SECONDS;
		else if (result.uint_32 > ZID4_MAX_COMMIT_SECONDS) {
			zid4_msg(nullptr, KERN_ERR, "Invalid commit interval %d, must be smaller than %d", result.uint_32,
				 ZID4_MAX_COMMIT_SECONDS);
			return -EINVAL;
		}
		// Kept in jiffies: with HZ at 250, commit=5 is stored as 1250, and showing it divides by
		// HZ again.
		ctx->s_commit_interval = (unsigned long)HZ * result.uint_32;
		ctx->spec |= ZID4_SPEC_s_commit_interval;
		return 0;
	case Opt_debug_want_extra_isize:
		// The size must be even and at least 4: 28 passes, 2 and 7 do not. The upper limit depends
		// on the inode size, which only zid4_check_opt_consistency knows.
		if ((result.uint_32 & 1) || result.uint_32 < 4) {
			zid4_msg(nullptr, KERN_ERR, "Invalid want_extra_isize %d", result.uint_32);
			return -EINVAL;
		}
		ctx->s_want_extra_isize = result.uint_32;
		ctx->spec |= ZID4_SPEC_s_want_extra_isize;
		return 0;
	case Opt_max_batch_time:
		ctx->s_max_batch_time = result.uint_32;
		ctx->spec |= ZID4_SPEC_s_max_batch_time;
		return 0;
	case Opt_min_batch_time:
		ctx->s_min_batch_time = result.uint_32;
		ctx->spec |= ZID4_SPEC_s_min_batch_time;
		return 0;
	case Opt_inode_readahead_blks:
		// n & (n - 1) is 0 only for a power of two: 32 & 31 is 0 and passes, 48 & 47 is 32 and
		// fails. Zero is let through by the first test, and 2^30 is the largest value taken.
		if (result.uint_32 && (result.uint_32 > (1u << 30) || (result.uint_32 & (result.uint_32 - 1)))) {
			zid4_msg(nullptr, KERN_ERR,
				 "ZID4-fs: inode_readahead_blks must be 0 or a power of 2 smaller than 2^31");
			return -EINVAL;
		}
		ctx->s_inode_readahead_blks = result.uint_32;
		ctx->spec |= ZID4_SPEC_s_inode_readahead_blks;
		return 0;
	case Opt_init_itable:
		ctx_set_opt(ctx, ZID4_MOUNT_INIT_INODE_TABLE);
		// "init_itable=20" stores 20, while the bare flag has no number to read and gets the
		// default multiplier.
		ctx->s_li_wait_mult = param->type == fs_value_is_string ? result.uint_32 : ZID4_DEF_LI_WAIT_MULT;
		ctx->spec |= ZID4_SPEC_s_li_wait_mult;
		return 0;
	case Opt_max_dir_size_kb:
		ctx->s_max_dir_size_kb = result.uint_32;
		ctx->spec |= ZID4_SPEC_s_max_dir_size_kb;
		return 0;
	case Opt_stripe:
		ctx->s_stripe = result.uint_32;
		ctx->spec |= ZID4_SPEC_s_stripe;
		return 0;
	case Opt_resuid:
		ctx->s_resuid = result.uid;
		ctx->spec |= ZID4_SPEC_s_resuid;
		return 0;
	case Opt_resgid:
		ctx->s_resgid = result.gid;
		ctx->spec |= ZID4_SPEC_s_resgid;
		return 0;
	case Opt_journal_dev:
		if (is_remount) {
			zid4_msg(nullptr, KERN_ERR, "Cannot specify journal on remount");
			return -EINVAL;
		}
		ctx->journal_devnum = result.uint_32;
		ctx->spec |= ZID4_SPEC_JOURNAL_DEV;
		return 0;
	case Opt_journal_path:
		if (is_remount) {
			zid4_msg(nullptr, KERN_ERR, "Cannot specify journal on remount");
			return -EINVAL;
		}
		/* Until zid4's journal loading: a path names no device yet. */
		zid4_msg(nullptr, KERN_ERR, "error: could not find journal device path");
		return -EINVAL;
	case Opt_journal_ioprio:
		// The level is added to the best-effort base, so journal_ioprio=3 stores the base plus 3.
		if (result.uint_32 > 7) {
			zid4_msg(nullptr, KERN_ERR, "Invalid journal IO priority (must be 0-7)");
			return -EINVAL;
		}
		ctx->journal_ioprio = ZID4_IOPRIO_BE_BASE + result.uint_32;
		ctx->spec |= ZID4_SPEC_JOURNAL_IOPRIO;
		return 0;
	case Opt_test_dummy_encryption:
		/* Until file encryption: no test policy can be installed. */
		zid4_msg(nullptr, KERN_WARNING, "test_dummy_encryption option not supported");
		return -EINVAL;
	case Opt_dax:
	case Opt_dax_type: {
		// A bare "dax" means the same as "dax=always".
		int type = token == Opt_dax ? Opt_dax_always : (int)result.uint_32;
		// "Always" lives in the first word and "never" in the second, so choosing one has to clear
		// the other. The last branch, for "inode", clears both before setting its own bit.
		if (type == Opt_dax_always) {
			ctx_set_opt(ctx, ZID4_MOUNT_DAX_ALWAYS);
			ctx_clear_opt2(ctx, ZID4_MOUNT2_DAX_NEVER);
		} else if (type == Opt_dax_never) {
			ctx_set_opt2(ctx, ZID4_MOUNT2_DAX_NEVER);
			ctx_clear_opt(ctx, ZID4_MOUNT_DAX_ALWAYS);
		} else {
			ctx_clear_opt(ctx, ZID4_MOUNT_DAX_ALWAYS);
			ctx_clear_opt2(ctx, ZID4_MOUNT2_DAX_NEVER);
			ctx_set_opt2(ctx, ZID4_MOUNT2_DAX_INODE);
		}
		return 0;
	}
	case Opt_data_err:
		// The row has neither MOPT_SET nor MOPT_CLEAR, since the direction comes from the value;
		// it only supplies the bit.
		if (result.uint_32 == Opt_data_err_abort)
			ctx_set_opt(ctx, m->mount_opt);
		else
			ctx_clear_opt(ctx, m->mount_opt);
		return 0;
	case Opt_mb_optimize_scan:
		if (result.int_32 == 1) {
			ctx_set_opt2(ctx, ZID4_MOUNT2_MB_OPTIMIZE_SCAN);
		} else if (result.int_32 == 0) {
			ctx_clear_opt2(ctx, ZID4_MOUNT2_MB_OPTIMIZE_SCAN);
		} else {
			zid4_msg(nullptr, KERN_WARNING, "mb_optimize_scan should be set to 0 or 1.");
			return -EINVAL;
		}
		// Recorded for both 0 and 1, so that an explicit choice can be told from none.
		ctx->spec |= ZID4_SPEC_MB_OPTIMIZE_SCAN;
		return 0;
	case Opt_data:
		// The modes exclude each other, so the group is emptied before the new one is set; the
		// mask then covers all of it.
		ctx_clear_opt(ctx, ZID4_MOUNT_DATA_FLAGS);
		ctx_set_opt(ctx, result.uint_32);
		ctx->spec |= ZID4_SPEC_DATAJ;
		return 0;
	}

	/* The generic rows: set or clear their bits; a value of 0 turns the
	 * action round ("barrier=0", "auto_da_alloc=0"). */
	if (m->token == Opt_err || !(m->flags & (MOPT_SET | MOPT_CLEAR))) {
		// Reached when a token is in the names table but has neither a case above nor a row with a
		// direction; a newly added option needs one of the two.
		zid4_msg(nullptr, KERN_WARNING, "buggy handling of option %s", param->key);
		WARN_ON(1);
		return -EINVAL;
	}
	bool set = m->flags & MOPT_SET;
	// A bare flag has no value, so result is read only for the other types. "barrier=0" turns a
	// set row into a clear; "auto_da_alloc=0" turns a clear row round and so sets
	// ZID4_MOUNT_NO_AUTO_DA_ALLOC.
	if (param->type != fs_value_is_flag && result.uint_32 == 0)
		set = !set;
	if (m->flags & MOPT_2) {
		if (set)
			ctx_set_opt2(ctx, m->mount_opt);
		else
			ctx_clear_opt2(ctx, m->mount_opt);
	} else {
		if (set)
			ctx_set_opt(ctx, m->mount_opt);
		else
			ctx_clear_opt(ctx, m->mount_opt);
	}
	return 0;
}

// Judges the collected wishes against the superblock and the mount's present state. It writes
// nothing to the mount, though it may drop old-style quota bits from the context. Returns 0 or
// -EINVAL.
int zid4_check_opt_consistency(struct fs_context *fc, struct super_block *sb)
{
	auto *ctx = (struct zid4_fs_context *)fc->fs_private;
	struct zid4_sb_info *sbi = ZID4_SB(sb);
	/* Until zid4's file-system types: every mount is of type zid4, so
	 * the zid2 and zid3 refusals have no mount to refuse. */
	if ((ctx->spec & ZID4_SPEC_s_want_extra_isize) &&
	    ctx->s_want_extra_isize > (unsigned)sbi->s_inode_size - ZID4_GOOD_OLD_INODE_SIZE) {
		// The extra size has to fit behind the fixed part of the inode: if inodes are 256 bytes
		// and the fixed part 128, up to 128 is accepted.
		zid4_msg(nullptr, KERN_ERR, "Invalid want_extra_isize %d", ctx->s_want_extra_isize);
		return -EINVAL;
	}
	const bool quota_feature = ZID4_HAS_RO_COMPAT(sbi->s_es, ZID4_FEATURE_RO_COMPAT_QUOTA);
	const bool quota_loaded = sb_any_quota_loaded(sb) != 0;
	const unsigned int all_quota = ZID4_MOUNT_QUOTA | ZID4_MOUNT_USRQUOTA | ZID4_MOUNT_GRPQUOTA | ZID4_MOUNT_PRJQUOTA;
	if ((ctx->vals_s_mount_opt & ZID4_MOUNT_PRJQUOTA) &&
	    !ZID4_HAS_RO_COMPAT(sbi->s_es, ZID4_FEATURE_RO_COMPAT_PROJECT)) {
		zid4_msg(nullptr, KERN_ERR, "Project quota feature not enabled. Cannot enable project quota enforcement.");
		return -EINVAL;
	}
	// All four quota bits touched and none left set is what "noquota" leaves behind, and it is
	// refused while quota files are in use.
	if (quota_loaded && (ctx->mask_s_mount_opt & all_quota) == all_quota && !(ctx->vals_s_mount_opt & all_quota)) {
		zid4_msg(nullptr, KERN_ERR, "Cannot change quota options when quota turned on");
		return -EINVAL;
	}
	if (ctx->spec & ZID4_SPEC_JQUOTA) {
		static const char *const quotatypes[] = {"user", "group", "project"};
		for (int type = 0; type < ZID4_MAXQUOTAS; type++) {
			// Types this context does not mention keep what the mount has, so there is nothing to
			// compare.
			if (!(ctx->qname_spec & (1 << type)))
				continue;
			const char *mounted = sbi->s_qf_names[type], *wanted = ctx->s_qf_names[type];
			// The two negations compare presence only: adding a name where there was none, or
			// dropping one, is refused while quota is loaded.
			if (quota_loaded && !mounted != !wanted) {
				zid4_msg(nullptr, KERN_ERR, "Cannot change journaled quota options when quota turned on");
				return -EINVAL;
			}
			// Replacing one name by another is refused even with quota off; the old name has to be
			// dropped first.
			if (mounted && wanted && strcmp(mounted, wanted) != 0) {
				zid4_msg(nullptr, KERN_ERR, "%s quota file already specified", quotatypes[type]);
				return -EINVAL;
			}
		}
		// With the feature on, these options are ignored rather than refused, and the remaining
		// quota checks do not apply. zid4_apply_options tests the same feature before it copies
		// names or format.
		if (quota_feature) {
			zid4_msg(nullptr, KERN_INFO, "Journaled quota options ignored when QUOTA feature is enabled");
			return 0;
		}
	}
	if (ctx->spec & ZID4_SPEC_JQFMT) {
		if (quota_loaded && ctx->s_jquota_fmt != sbi->s_jquota_fmt) {
			zid4_msg(nullptr, KERN_ERR, "Cannot change journaled quota options when quota turned on");
			return -EINVAL;
		}
		if (quota_feature) {
			zid4_msg(nullptr, KERN_INFO, "Quota format mount options ignored when QUOTA feature is enabled");
			return 0;
		}
	}
	// A name counts whether it comes from these options or is already on the mount, so a remount
	// is judged by the combined result.
	bool usr_name = ctx->s_qf_names[USRQUOTA] || sbi->s_qf_names[USRQUOTA];
	bool grp_name = ctx->s_qf_names[GRPQUOTA] || sbi->s_qf_names[GRPQUOTA];
	if (usr_name || grp_name) {
		if (usr_name)
			ctx_clear_opt(ctx, ZID4_MOUNT_USRQUOTA);
		if (grp_name)
			ctx_clear_opt(ctx, ZID4_MOUNT_GRPQUOTA);
		// A journaled user name replaces "usrquota", whose bit was just cleared, but "grpquota"
		// without a group name is still set in the context and counts as mixing. Bits already on
		// the mount count as well.
		if ((ctx->vals_s_mount_opt | sbi->s_mount_opt) & (ZID4_MOUNT_USRQUOTA | ZID4_MOUNT_GRPQUOTA)) {
			zid4_msg(nullptr, KERN_ERR, "old and new quota format mixing");
			return -EINVAL;
		}
		// Quota files with names need a format, given either now or by an earlier mount of this
		// superblock.
		if (!(ctx->spec & ZID4_SPEC_JQFMT) && !sbi->s_jquota_fmt) {
			zid4_msg(nullptr, KERN_ERR, "journaled quota format not specified");
			return -EINVAL;
		}
	}
	return 0;
}

// Copies the wishes to the mount. It cannot fail, so what could be refused has to be refused by
// zid4_check_opt_consistency beforehand.
void zid4_apply_options(struct fs_context *fc, struct super_block *sb)
{
	auto *ctx = (struct zid4_fs_context *)fc->fs_private;
	struct zid4_sb_info *sbi = ZID4_SB(sb);
	// Touched bits are taken from the context and the rest keep their value: with 0110 on the
	// mount, mask 0011 and values 0001, the result is 0100 | 0001 = 0101.
	sbi->s_mount_opt = (sbi->s_mount_opt & ~ctx->mask_s_mount_opt) | ctx->vals_s_mount_opt;
	sbi->s_mount_opt2 = (sbi->s_mount_opt2 & ~ctx->mask_s_mount_opt2) | ctx->vals_s_mount_opt2;
	sb->s_flags = (sb->s_flags & ~ctx->mask_s_flags) | ctx->vals_s_flags;
	// The plain values have no mask, so a bit in spec says whether one was given. Without the
	// test, a zero from an unused field would overwrite the mount's setting.
	if (ctx->spec & ZID4_SPEC_s_commit_interval)
		sbi->s_commit_interval = ctx->s_commit_interval;
	if (ctx->spec & ZID4_SPEC_s_stripe)
		sbi->s_stripe = ctx->s_stripe;
	if (ctx->spec & ZID4_SPEC_s_max_batch_time)
		sbi->s_max_batch_time = ctx->s_max_batch_time;
	if (ctx->spec & ZID4_SPEC_s_min_batch_time)
		sbi->s_min_batch_time = ctx->s_min_batch_time;
	if (ctx->spec & ZID4_SPEC_s_want_extra_isize)
		sbi->s_want_extra_isize = ctx->s_want_extra_isize;
	if (ctx->spec & ZID4_SPEC_s_inode_readahead_blks)
		sbi->s_inode_readahead_blks = ctx->s_inode_readahead_blks;
	if (ctx->spec & ZID4_SPEC_s_max_dir_size_kb)
		sbi->s_max_dir_size_kb = ctx->s_max_dir_size_kb;
	if (ctx->spec & ZID4_SPEC_s_li_wait_mult)
		sbi->s_li_wait_mult = ctx->s_li_wait_mult;
	if (ctx->spec & ZID4_SPEC_s_resgid)
		sbi->s_resgid = ctx->s_resgid;
	if (ctx->spec & ZID4_SPEC_s_resuid)
		sbi->s_resuid = ctx->s_resuid;
	if ((ctx->spec & ZID4_SPEC_JQUOTA) && !ZID4_HAS_RO_COMPAT(sbi->s_es, ZID4_FEATURE_RO_COMPAT_QUOTA)) {
		/* The names move to the mount; the context frees what is left. */
		for (int type = 0; type < ZID4_MAXQUOTAS; type++)
			if ((ctx->qname_spec & (1 << type)) && ctx->s_qf_names[type])
				sbi->s_mount_opt |= ZID4_MOUNT_QUOTA;
		// The mount now owns the names, so the context's pointers are nulled for the types handed
		// over; freeing the context would otherwise free strings still in use.
		zid4_replace_qf_names(sbi, ctx->s_qf_names, ctx->qname_spec);
		for (int type = 0; type < ZID4_MAXQUOTAS; type++)
			if (ctx->qname_spec & (1 << type))
				ctx->s_qf_names[type] = nullptr;
	}
	if ((ctx->spec & ZID4_SPEC_JQFMT) && !ZID4_HAS_RO_COMPAT(sbi->s_es, ZID4_FEATURE_RO_COMPAT_QUOTA))
		sbi->s_jquota_fmt = ctx->s_jquota_fmt;
}

/* --- the option string in the superblock, and showing the options --- */

int parse_options(struct fs_context *fc, char *options)
{
	if (!options)
		return 0;
	auto *ctx = (struct zid4_fs_context *)fc->fs_private;
	char *key;
	// strsep writes into the string, so the caller must pass a buffer it can spare. An empty item,
	// as in "acl,,debug", is skipped.
	while ((key = strsep(&options, ",")) != nullptr) {
		if (!*key)
			continue;
		struct fs_parameter param = {};
		param.key = key;
		char *value = strchr(key, '=');
		if (value) {
			// An item with nothing before the "=" has no name to look up and is passed over.
			if (value == key)
				continue;
			*value++ = '\0';
			// For "commit=5" the key is cut to "commit", and the value is a copy of "5" with size
			// 1. The copy lives for one call only, so whatever keeps a string, as note_qf_name
			// does, must duplicate it.
			param.string = kstrdup(value, GFP_KERNEL);
			if (!param.string)
				return -ENOMEM;
			param.type = fs_value_is_string;
			param.size = strlen(value);
		} else {
			param.type = fs_value_is_flag;
		}
		int ret = zid4_parse_param(fc, &param);
		kfree(param.string);
		// The first failing option ends the loop; the ones before it are already recorded in the
		// context.
		if (ret < 0)
			return ret;
	}
	/* Journalled quota files replace the old quota options. */
	if (ctx->s_qf_names[USRQUOTA] || ctx->s_qf_names[GRPQUOTA]) {
		// The same rule as in zid4_check_opt_consistency, but judged on this context alone,
		// without the mount's own names or bits.
		if (ctx->s_qf_names[USRQUOTA])
			ctx_clear_opt(ctx, ZID4_MOUNT_USRQUOTA);
		if (ctx->s_qf_names[GRPQUOTA])
			ctx_clear_opt(ctx, ZID4_MOUNT_GRPQUOTA);
		if (ctx->vals_s_mount_opt & (ZID4_MOUNT_USRQUOTA | ZID4_MOUNT_GRPQUOTA)) {
			zid4_msg(nullptr, KERN_ERR, "old and new quota format mixing");
			return -EINVAL;
		}
	}
	return 0;
}

/* The name a token is shown by: its first plain-flag name. */
static const char *token2str(int token)
{
	// Only rows without a value type count, which leaves out "barrier" with a number, for
	// instance. Aliases are shown by the first name in the table: "bsdgroups" comes back as
	// "grpid".
	for (const struct fs_parameter_spec *spec = zid4_param_specs; spec->name; spec++)
		if (spec->opt == token && !spec->type)
			return spec->name;
	return "";
}

/* One row of the bit table as shown: set rows need all their bits, clear
 * rows none; nothing is shown in differences mode when the bits are as
 * the defaults have them. */
static void show_row(struct seq_file *seq, char sep, bool nodefs, int flags, unsigned int bits, const char *name,
		     unsigned int opt, unsigned int def)
{
	if (!(flags & (MOPT_SET | MOPT_CLEAR)) || (flags & MOPT_STRING))
		return;
	// XOR leaves the bits that differ from the defaults. If barriers are on by default and now
	// off, the "barrier" row fails the next test and the "nobarrier" row is printed.
	if (nodefs && !((opt ^ def) & bits))
		return;
	// All bits are required because some rows share one: "grpquota" and "usrquota" both include
	// ZID4_MOUNT_QUOTA, which alone must not show either.
	if ((flags & MOPT_SET) && (opt & bits) != bits)
		return;
	if ((flags & MOPT_CLEAR) && (opt & bits))
		return;
	seq_printf(seq, "%c%s", sep, name);
}

// With nodefs set, mainly what differs from the defaults is printed, separated by commas;
// otherwise each value gets its own line. The separator goes before each item, so the caller's
// text comes first.
int _zid4_show_options(struct seq_file *seq, struct super_block *sb, int nodefs)
{
	struct zid4_sb_info *sbi = ZID4_SB(sb);
	struct zid4_super_block *es = sbi->s_es;
	/* All mode shows every option, one per line. */
	const bool all = !nodefs;
	const char sep = nodefs ? ',' : '\n';

	// Superblock 1 is the usual place and is left out in both modes.
	if (sbi->s_sb_block != 1)
		seq_printf(seq, "%csb=%llu", sep, (unsigned long long)sbi->s_sb_block);
	for (const struct mount_opts *m = zid4_mount_opts; m->token != Opt_err; m++) {
		bool second = m->flags & MOPT_2;
		show_row(seq, sep, nodefs, m->flags, m->mount_opt, token2str(m->token),
			 second ? sbi->s_mount_opt2 : sbi->s_mount_opt,
			 second ? sbi->s_def_mount_opt2 : sbi->s_def_mount_opt);
	}
	/* "abort" sets a bit of the second word without a row of its own. */
	show_row(seq, sep, nodefs, MOPT_SET, ZID4_MOUNT2_ABORT, "abort", sbi->s_mount_opt2, sbi->s_def_mount_opt2);

	if (all || !uid_eq(sbi->s_resuid, make_kuid(&init_user_ns, 0)) || le16_to_cpu(es->s_def_resuid) != 0)
		seq_printf(seq, "%cresuid=%u", sep, from_kuid_munged(&init_user_ns, sbi->s_resuid));
	if (all || !gid_eq(sbi->s_resgid, make_kgid(&init_user_ns, 0)) || le16_to_cpu(es->s_def_resgid) != 0)
		seq_printf(seq, "%cresgid=%u", sep, from_kgid_munged(&init_user_ns, sbi->s_resgid));
	// In all mode -1 matches none of the stored policies, so the one in force is printed;
	// otherwise it is left out when the superblock already asks for it.
	int def_errors = nodefs ? le16_to_cpu(es->s_errors) : -1;
	if ((sbi->s_mount_opt & ZID4_MOUNT_ERRORS_RO) && def_errors != ZID4_ERRORS_RO)
		seq_printf(seq, "%cerrors=remount-ro", sep);
	if ((sbi->s_mount_opt & ZID4_MOUNT_ERRORS_CONT) && def_errors != ZID4_ERRORS_CONTINUE)
		seq_printf(seq, "%cerrors=continue", sep);
	if ((sbi->s_mount_opt & ZID4_MOUNT_ERRORS_PANIC) && def_errors != ZID4_ERRORS_PANIC)
		seq_printf(seq, "%cerrors=panic", sep);
	// The interval is held in jiffies and shown in seconds.
	if (all || sbi->s_commit_interval != ZID4_DEF_COMMIT_SECONDS * HZ)
		seq_printf(seq, "%ccommit=%lu", sep, sbi->s_commit_interval / HZ);
	if (all || sbi->s_min_batch_time != 0)
		seq_printf(seq, "%cmin_batch_time=%u", sep, sbi->s_min_batch_time);
	if (all || sbi->s_max_batch_time != 15000)
		seq_printf(seq, "%cmax_batch_time=%u", sep, sbi->s_max_batch_time);
	if (all || sbi->s_stripe)
		seq_printf(seq, "%cstripe=%lu", sep, sbi->s_stripe);
	// The three modes are compared as a group, because their rows in the bit table have no
	// direction and show_row skips them.
	unsigned int data = sbi->s_mount_opt & ZID4_MOUNT_DATA_FLAGS;
	if (all || data != (sbi->s_def_mount_opt & ZID4_MOUNT_DATA_FLAGS)) {
		if (data == ZID4_MOUNT_JOURNAL_DATA)
			seq_printf(seq, "%cdata=journal", sep);
		else if (data == ZID4_MOUNT_ORDERED_DATA)
			seq_printf(seq, "%cdata=ordered", sep);
		else if (data == ZID4_MOUNT_WRITEBACK_DATA)
			seq_printf(seq, "%cdata=writeback", sep);
	}
	if (all || sbi->s_inode_readahead_blks != 32)
		seq_printf(seq, "%cinode_readahead_blks=%u", sep, sbi->s_inode_readahead_blks);
	// Printed only while the table initialisation is on; when it is off, the "noinit_itable" row
	// speaks for it.
	if ((sbi->s_mount_opt & ZID4_MOUNT_INIT_INODE_TABLE) && (all || sbi->s_li_wait_mult != ZID4_DEF_LI_WAIT_MULT))
		seq_printf(seq, "%cinit_itable=%u", sep, sbi->s_li_wait_mult);
	if (all || sbi->s_max_dir_size_kb)
		seq_printf(seq, "%cmax_dir_size_kb=%u", sep, sbi->s_max_dir_size_kb);
	if (sbi->s_mount_opt & ZID4_MOUNT_DATA_ERR_ABORT)
		seq_printf(seq, "%cdata_err=abort", sep);
	/* Until file encryption: no test policy and no inline encryption to
	 * show. */
	if (sbi->s_mount_opt & ZID4_MOUNT_DAX_ALWAYS) {
		if (sb->s_type && strcmp(sb->s_type->name, "zid2") == 0)
			seq_printf(seq, "%cdax", sep);
		else
			seq_printf(seq, "%cdax=always", sep);
	} else if (sbi->s_mount_opt2 & ZID4_MOUNT2_DAX_NEVER) {
		seq_printf(seq, "%cdax=never", sep);
	} else if (sbi->s_mount_opt2 & ZID4_MOUNT2_DAX_INODE) {
		seq_printf(seq, "%cdax=inode", sep);
	}
	// The expected setting depends on size: from 16 groups on the scan is expected on, below that
	// off. Only a departure is shown, so 20 groups without it give "=0" and 8 groups with it give
	// "=1".
	bool optimize = sbi->s_mount_opt2 & ZID4_MOUNT2_MB_OPTIMIZE_SCAN;
	if (sbi->s_groups_count >= 16 && !optimize)
		seq_printf(seq, "%cmb_optimize_scan=0", sep);
	else if (sbi->s_groups_count < 16 && optimize)
		seq_printf(seq, "%cmb_optimize_scan=1", sep);
	/* The quota file items always go comma-separated. */
	if (sbi->s_jquota_fmt) {
		// The numbers are those of zid4_param_jqfmt.
		const char *fmt = sbi->s_jquota_fmt == 1 ? "vfsold" : sbi->s_jquota_fmt == 2 ? "vfsv0"
							  : sbi->s_jquota_fmt == 4 ? "vfsv1"
										   : "";
		seq_printf(seq, ",jqfmt=%s", fmt);
	}
	// A remount can swap the name strings, so they are read and printed within one RCU read
	// section, which keeps them from being freed meanwhile.
	rcu_read_lock();
	static const char *const keys[] = {"usrjquota", "grpjquota"};
	for (int type = USRQUOTA; type <= GRPQUOTA; type++) {
		const char *name = rcu_dereference(sbi->s_qf_names[type]);
		if (!name)
			continue;
		seq_printf(seq, ",%s=", keys[type]);
		// Commas, blanks, newlines and backslashes in a name are written in octal, so that it
		// cannot be taken for a further option when the line is read back.
		seq_escape_mem(seq, name, strlen(name), ESCAPE_OCTAL, ", \t\n\\");
	}
	rcu_read_unlock();
	return 0;
}

// The short form, listing the differences from the defaults after what the VFS has already
// printed.
int zid4_show_options(struct seq_file *seq, struct dentry *root) { return _zid4_show_options(seq, root->d_sb, 1); }

// The full form, one option per line. The seq_file's private_ must hold the superblock.
int zid4_seq_options_show(struct seq_file *seq, void *offset)
{
	auto *sb = (struct super_block *)seq->private_;
	// Written without a separator, since the options that follow each bring a leading newline; the
	// last line is closed afterwards.
	seq_puts(seq, (sb->s_flags & SB_RDONLY) ? "ro" : "rw");
	int rc = _zid4_show_options(seq, sb, 0);
	seq_puts(seq, "\n");
	return rc;
}
