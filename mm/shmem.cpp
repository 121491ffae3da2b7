// tmpfs: the file-system type, mount options, the super block, inode
// numbers and inode space, the inode object cache and start-up.
//
// Every mount has one shmem_sb_info. Its stat_lock (a raw spin lock,
// held for short updates only) guards the inode-space budget, the
// inode-number cursor, the limits, the huge mode, the number width, the
// swap switch and the mount's memory policy. Pages charged to files are
// counted in used_blocks, a per-CPU counter summed only for limit
// checks, statfs and remount.
//
// Inode space is one budget for inodes, extra hard links and extended
// attributes: BOGO_INODE_SIZE bytes per inode or link, and the store's
// own figure per attribute. It is counted only while max_inodes is set.
//
// The internal mount (shm_mnt) has no limits and never shows inode
// numbers to users, so it hands numbers out per CPU in batches and takes
// stat_lock once per SHMEM_INO_BATCH numbers.
#include <arch/cpufeature.h>
#include <korvu/capability.h>
#include <korvu/cmdline.h>
#include <korvu/cred.h>
#include <korvu/err.h>
#include <korvu/fs.h>
#include <korvu/huge_mm.h>
#include <korvu/fs_context.h>
#include <korvu/fs_parser.h>
#include <korvu/init.h>
#include <korvu/kdev_t.h>
#include <korvu/mm.h>
#include <korvu/mount.h>
#include <korvu/percpu.h>
#include <korvu/preempt.h>
#include <korvu/printk.h>
#include <korvu/seq_file.h>
#include <korvu/shmem_fs.h>
#include <korvu/slab.h>
#include <korvu/stat.h>
#include <korvu/string.h>
#include <korvu/user_namespace.h>
#include <korvu/uuid.h>

/* The largest inode count whose space (count x BOGO_INODE_SIZE) fits in
 * 64 bits. */
static constexpr unsigned long long shmem_max_inodes_limit = (1ULL << 54) - 1;
static constexpr umode_t shmem_default_mode = 01777;
static constexpr long shmem_name_max = 255;
/* Huge pages are the page-middle-directory size: folio order 9. */
static constexpr unsigned int shmem_pmd_order = 9;

extern "C" {

// The kernel's internal tmpfs mount, made by shmem_init. It holds an ERR_PTR value if start-up
// failed, so users must test it with IS_ERR as well as for null, as shmem_enabled_store does.
struct vfsmount *shm_mnt;
// The global huge policy, set through shmem_enabled_store. Unlike the per-mount mode, it can also
// be SHMEM_HUGE_DENY or SHMEM_HUGE_FORCE.
int shmem_huge;
// In these four masks bit n stands for folio order n. thpsize_shmem_enabled_store keeps an order
// in one mask at most; an order found in none of them reads back as "never".
unsigned long huge_shmem_orders_always;
unsigned long huge_shmem_orders_inherit;
unsigned long huge_shmem_orders_madvise;
unsigned long huge_shmem_orders_within_size;

} // extern "C"

// Serialises writers of the four order masks, so that moving an order from one mask to another is
// a single step as far as other writers are concerned.
static DEFINE_SPINLOCK(huge_shmem_orders_lock);
static struct kmem_cache *shmem_inode_cachep;

/* Large pages need the processor's page-size extension. */
static bool shmem_thp_supported(void) { return boot_cpu_has(X86_FEATURE_PSE); }

// The default size limit, in pages: half of memory. With 1,000,000 pages of memory a mount may
// hold 500,000.
static unsigned long shmem_default_max_blocks(void) { return totalram_pages() / 2; }

// The default inode limit is one inode for every two pages of memory, subject to the cap below.
static unsigned long shmem_default_max_inodes(void)
{
	unsigned long nr_pages = totalram_pages();
	unsigned long inodes = nr_pages / 2;

	if (inodes > nr_pages)
		inodes = nr_pages;
	// shmem_fill_super multiplies this count by BOGO_INODE_SIZE; the cap keeps that product within
	// 64 bits.
	if (inodes > shmem_max_inodes_limit)
		inodes = shmem_max_inodes_limit;
	return inodes;
}

/* The words of the huge modes, by value; "deny" and "force" are global
 * only. */
static const char *shmem_format_huge(int huge)
{
	// These words are also the input vocabulary of shmem_enabled_store, which compares what was
	// written with them. Changing a word here changes what the sysfs file accepts, and the first
	// four must stay equal to the words in shmem_param_enums_huge for shown mount options to parse
	// again.
	switch (huge) {
	case SHMEM_HUGE_NEVER:
		return "never";
	case SHMEM_HUGE_ALWAYS:
		return "always";
	case SHMEM_HUGE_WITHIN_SIZE:
		return "within_size";
	case SHMEM_HUGE_ADVISE:
		return "advise";
	case SHMEM_HUGE_DENY:
		return "deny";
	case SHMEM_HUGE_FORCE:
		return "force";
	default:
		return "bad_val";
	}
}

/* Inode numbers and inode space. */

extern "C" int shmem_reserve_inode(struct super_block *sb, ino_t *inop)
{
	// User mounts charge the inode budget and take a number under stat_lock; the internal mount
	// charges nothing and only hands out a number. A null inop charges the space without using up
	// a number. The one failure is -ENOSPC, returned before anything has changed.
	struct shmem_sb_info *sbinfo = SHMEM_SB(sb);
	ino_t ino;

	if (!(sb->s_flags & SB_KERNMOUNT)) {
		raw_spin_lock(&sbinfo->stat_lock);
		if (sbinfo->max_inodes) {
			if (sbinfo->free_ispace < BOGO_INODE_SIZE) {
				raw_spin_unlock(&sbinfo->stat_lock);
				return -ENOSPC;
			}
			sbinfo->free_ispace -= BOGO_INODE_SIZE;
		}
		if (inop) {
			// The cursor starts at zero, from kzalloc, so the check below skips 0 and the first
			// number handed out is 1.
			ino = sbinfo->next_ino++;
			/* A number with zero low bits looks like "no inode"
			 * to 32-bit programs. */
			if ((u32)ino == 0)
				ino = sbinfo->next_ino++;
			// Numbers are held to 32 bits here. When the cursor reaches 2^32, the low-bits check
			// moves on to 2^32 + 1, this test then catches it, the caller gets 1 and the cursor is
			// left at 2. Numbers given out after such a restart can equal those of inodes that
			// still exist.
			if (!sbinfo->full_inums && ino > U32_MAX) {
				pr_warn("%s: inode number overflow on device %d, consider using inode64 mount option\n",
					__func__, MINOR(sb->s_dev));
				sbinfo->next_ino = 1;
				ino = sbinfo->next_ino++;
			}
			*inop = ino;
		}
		raw_spin_unlock(&sbinfo->stat_lock);
	} else if (inop) {
		ino_t *next_ino;

		// With preemption off the task stays on this CPU and no other task can read the same slot
		// between the load and the store of the next number.
		preempt_disable();
		next_ino = per_cpu_ptr(sbinfo->ino_batch, smp_processor_id());
		ino = *next_ino;
		// A multiple of the batch size means that this CPU's batch is used up, or that its zeroed
		// slot was never filled. With a batch of B, the first refill takes 0 to B-1 and hands out
		// 1 to B-1, as 0 is skipped; when the slot reaches B, the next refill follows. Batches
		// begin at multiples of B because the cursor starts at 0 and moves only in steps of B.
		if (ino % SHMEM_INO_BATCH == 0) {
			raw_spin_lock(&sbinfo->stat_lock);
			ino = sbinfo->next_ino;
			sbinfo->next_ino += SHMEM_INO_BATCH;
			raw_spin_unlock(&sbinfo->stat_lock);
			if ((u32)ino == 0)
				ino++;
		}
		*inop = ino;
		*next_ino = ino + 1;
		preempt_enable();
	}
	return 0;
}

// Undoes the charge of shmem_reserve_inode: one inode's worth of space, plus freed_ispace bytes
// charged on top of it. Without an inode limit nothing was charged, so nothing is given back.
extern "C" void shmem_free_inode(struct super_block *sb, size_t freed_ispace)
{
	struct shmem_sb_info *sbinfo = SHMEM_SB(sb);

	if (sbinfo->max_inodes) {
		raw_spin_lock(&sbinfo->stat_lock);
		sbinfo->free_ispace += BOGO_INODE_SIZE + freed_ispace;
		raw_spin_unlock(&sbinfo->stat_lock);
	}
}

/* The inode object cache. */

extern "C" {

// The slab constructor: it runs when the cache creates an object, not at each allocation. Fields
// it sets up must therefore be back in their initial state when an object is freed.
void shmem_init_inode(void *foo)
{
	struct shmem_inode_info *info = (struct shmem_inode_info *)foo;

	inode_init_once(&info->vfs_inode);
}

// Allocates the whole shmem_inode_info but hands out the VFS inode embedded in it; SHMEM_I goes
// the other way, which is how shmem_free_in_core_inode finds the object to free.
struct inode *shmem_alloc_inode(struct super_block *sb)
{
	struct shmem_inode_info *info =
		(struct shmem_inode_info *)kmem_cache_alloc_lru(shmem_inode_cachep, &sb->s_inode_lru, GFP_KERNEL);

	return info ? &info->vfs_inode : nullptr;
}

// First half of inode teardown, releasing state that depends on the file type. The object itself
// must survive until shmem_free_in_core_inode.
void shmem_destroy_inode(struct inode *inode)
{
	if (S_ISREG(inode->i_mode))
		mpol_free_shared_policy(&SHMEM_I(inode)->policy);
	if (S_ISDIR(inode->i_mode))
		simple_offset_destroy(shmem_get_offset_ctx(inode));
}

// The VFS calls free_inode after an RCU grace period. A path walk under RCU may still be reading
// the symlink text, so i_link is freed here and not in shmem_destroy_inode.
void shmem_free_in_core_inode(struct inode *inode)
{
	if (S_ISLNK(inode->i_mode))
		kfree(inode->i_link);
	kmem_cache_free(shmem_inode_cachep, SHMEM_I(inode));
}

} // extern "C"

/* Mount options. */

enum shmem_param {
	Opt_gid,
	Opt_huge,
	Opt_mode,
	Opt_mpol,
	Opt_nr_blocks,
	Opt_nr_inodes,
	Opt_size,
	Opt_uid,
	Opt_inode32,
	Opt_inode64,
	Opt_noswap,
};

// "deny" and "force" are absent, so fs_parse rejects them as mount options. The empty entry ends
// the table.
static const struct constant_table shmem_param_enums_huge[] = {
	{"never", SHMEM_HUGE_NEVER},
	{"always", SHMEM_HUGE_ALWAYS},
	{"within_size", SHMEM_HUGE_WITHIN_SIZE},
	{"advise", SHMEM_HUGE_ADVISE},
	{},
};

// Sizes and counts are taken as strings because shmem_parse_one runs them through memparse, which
// accepts suffixes such as k, m and g. The mode is read as octal.
extern "C" const struct fs_parameter_spec shmem_fs_parameters[] = {
	fsparam_gid("gid", Opt_gid),
	fsparam_enum("huge", Opt_huge, shmem_param_enums_huge),
	fsparam_u32oct("mode", Opt_mode),
	fsparam_string("mpol", Opt_mpol),
	fsparam_string("nr_blocks", Opt_nr_blocks),
	fsparam_string("nr_inodes", Opt_nr_inodes),
	fsparam_string("size", Opt_size),
	fsparam_uid("uid", Opt_uid),
	fsparam_flag("inode32", Opt_inode32),
	fsparam_flag("inode64", Opt_inode64),
	fsparam_flag("noswap", Opt_noswap),
	{},
};

// Records one option in the context and touches no mount; shmem_fill_super or shmem_reconfigure
// applies the result later. The seen bits tell an option that was given as zero, meaning no limit,
// from one that was not given at all.
extern "C" int shmem_parse_one(struct fs_context *fc, struct fs_parameter *param)
{
	struct shmem_options *ctx = (struct shmem_options *)fc->fs_private;
	struct fs_parse_result result;
	unsigned long long size;
	char *rest;
	int opt;

	opt = fs_parse(fc, shmem_fs_parameters, param, &result);
	if (opt < 0)
		return opt;

	switch (opt) {
	case Opt_size:
		size = memparse(param->string, &rest);
		// A percentage of memory. With 4 KiB pages and 1000 pages of memory, "50%" becomes 50 x
		// 4096 x 1000 / 100 = 2,048,000 bytes, which the division below turns into 500 blocks.
		if (*rest == '%') {
			size <<= PAGE_SHIFT;
			size *= totalram_pages();
			size /= 100;
			rest++;
		}
		// Anything left after the number, its suffix and a percent sign makes the value invalid.
		if (*rest)
			goto bad_value;
		// Rounded up, so a size of one byte still gives one block and not 0, which would mean no
		// limit.
		ctx->blocks = DIV_ROUND_UP(size, PAGE_SIZE);
		ctx->seen |= SHMEM_SEEN_BLOCKS;
		break;
	case Opt_nr_blocks:
		ctx->blocks = memparse(param->string, &rest);
		// The limit is later compared as a signed 64-bit number in shmem_reconfigure, so larger
		// values are refused here.
		if (*rest || ctx->blocks > LLONG_MAX)
			goto bad_value;
		ctx->seen |= SHMEM_SEEN_BLOCKS;
		break;
	case Opt_nr_inodes:
		ctx->inodes = memparse(param->string, &rest);
		if (*rest || ctx->inodes > shmem_max_inodes_limit)
			goto bad_value;
		ctx->seen |= SHMEM_SEEN_INODES;
		break;
	case Opt_mode:
		// Keeps the permission, set-id and sticky bits; file-type bits are dropped because
		// shmem_fill_super adds S_IFDIR itself.
		ctx->mode = result.uint_32 & 07777;
		break;
	case Opt_uid:
		/* The owner must also be nameable inside the mount's own
		 * namespace. */
		if (!kuid_has_mapping(fc->user_ns, result.uid))
			goto bad_value;
		ctx->uid = result.uid;
		break;
	case Opt_gid:
		if (!kgid_has_mapping(fc->user_ns, result.gid))
			goto bad_value;
		ctx->gid = result.gid;
		break;
	case Opt_huge:
		// "never" is accepted on every processor, so an option string that spells it out still
		// mounts where large pages are unsupported.
		if (result.uint_32 != SHMEM_HUGE_NEVER && !shmem_thp_supported())
			return invalfc(fc, "Unsupported parameter '%s'", param->key);
		ctx->huge = (int)result.uint_32;
		ctx->seen |= SHMEM_SEEN_HUGE;
		break;
	case Opt_mpol:
		// A repeated option replaces the earlier policy. The pointer is cleared before parsing so
		// that, if parsing fails, shmem_free_fc does not drop the old reference a second time.
		mpol_put(ctx->mpol);
		ctx->mpol = nullptr;
		if (mpol_parse_str(param->string, &ctx->mpol))
			goto bad_value;
		break;
	case Opt_inode32:
		ctx->full_inums = false;
		ctx->seen |= SHMEM_SEEN_INUMS;
		break;
	case Opt_inode64:
		ctx->full_inums = true;
		ctx->seen |= SHMEM_SEEN_INUMS;
		break;
	case Opt_noswap:
		// User namespaces may mount tmpfs, so the capability alone is not enough: the mount must
		// also belong to the initial namespace. Pages that cannot be swapped stay in memory.
		if (fc->user_ns != &init_user_ns || !capable(CAP_SYS_ADMIN))
			return invalfc(fc, "Turning off swap in unprivileged tmpfs mounts unsupported");
		ctx->noswap = true;
		break;
	}
	return 0;

bad_value:
	return invalfc(fc, "Bad value for '%s'", param->key);
}

/* Cuts a legacy option string at commas, except a comma directly before
 * a digit, which belongs to a node list inside an "mpol" value. */
static char *shmem_next_opt(char **s)
{
	// Works in place and moves *s past the piece returned; *s becomes null after the last one,
	// which ends the caller's loop. For example, "size=1m,mpol=bind:0,2,mode=700" yields
	// "size=1m", "mpol=bind:0,2" and "mode=700". Looking at p[1] stays inside the string, since at
	// worst it is the terminator.
	char *sbegin = *s;
	char *p;

	if (!sbegin)
		return nullptr;
	for (p = sbegin; *p; p++) {
		if (*p == ',' && !(p[1] >= '0' && p[1] <= '9')) {
			*p = '\0';
			*s = p + 1;
			return sbegin;
		}
	}
	*s = nullptr;
	return sbegin;
}

// Splits each piece at its first '=' and hands it to vfs_parse_fs_string, which comes back through
// shmem_parse_one, so both ways of passing options share the same checks. Stops at the first
// error; options already parsed stay in the context.
extern "C" int shmem_parse_options(struct fs_context *fc, void *data)
{
	char *options = (char *)data;
	char *this_char;

	while ((this_char = shmem_next_opt(&options)) != nullptr) {
		char *value;
		size_t len = 0;
		int err;

		// Empty pieces, as in "a,,b" or after a trailing comma, are skipped.
		if (!*this_char)
			continue;
		value = strchr(this_char, '=');
		if (value) {
			*value++ = '\0';
			len = strlen(value);
		}
		err = vfs_parse_fs_string(fc, this_char, value, len);
		if (err < 0)
			return err;
	}
	return 0;
}

/* Remount: limits, huge mode, number width and memory policy change;
 * the owner and mode of the root do not, and swap can only stay off. */
extern "C" int shmem_reconfigure(struct fs_context *fc)
{
	struct shmem_options *ctx = (struct shmem_options *)fc->fs_private;
	struct shmem_sb_info *sbinfo = SHMEM_SB(fc->root->d_sb);
	struct mempolicy *mpol = nullptr;
	unsigned long used_isp;
	const char *err;

	// Every check comes before the first assignment and the lock is held throughout, so a refused
	// remount leaves the mount as it was.
	raw_spin_lock(&sbinfo->stat_lock);
	// Space in use, in bytes. With a limit of 100 inodes and room for 90 left, 10 inodes' worth is
	// in use; a remount to 50 then leaves room for 40. Without a limit, on a mount that never had
	// one, this is zero.
	used_isp = sbinfo->max_inodes * BOGO_INODE_SIZE - sbinfo->free_ispace;

	if ((ctx->seen & SHMEM_SEEN_BLOCKS) && ctx->blocks) {
		// Inode space is not counted while unlimited, and a zero block limit is treated the same
		// way: a limit can be changed or lifted on remount, but not introduced.
		if (!sbinfo->max_blocks) {
			err = "Cannot retroactively limit size";
			goto out;
		}
		// The per-CPU counter is first compared by its approximate value; the exact sum is taken
		// only when that is too close to the limit to decide.
		if (__percpu_counter_compare(&sbinfo->used_blocks, (s64)ctx->blocks, percpu_counter_batch) > 0) {
			err = "Too small a size for current use";
			goto out;
		}
	}
	if ((ctx->seen & SHMEM_SEEN_INODES) && ctx->inodes) {
		if (!sbinfo->max_inodes) {
			err = "Cannot retroactively limit inodes";
			goto out;
		}
		if (ctx->inodes * BOGO_INODE_SIZE < used_isp) {
			err = "Too few inodes for current use";
			goto out;
		}
	}
	// Numbers above 32 bits may already be in use, so the mount cannot go back to the narrow
	// width.
	if ((ctx->seen & SHMEM_SEEN_INUMS) && !ctx->full_inums && sbinfo->next_ino > U32_MAX) {
		err = "Current inum too high to switch to 32-bit inums";
		goto out;
	}
	if (ctx->noswap && !sbinfo->noswap) {
		err = "Cannot disable swap on remount";
		goto out;
	}

	if (ctx->seen & SHMEM_SEEN_HUGE)
		sbinfo->huge = (unsigned char)ctx->huge;
	if (ctx->seen & SHMEM_SEEN_INUMS)
		sbinfo->full_inums = ctx->full_inums;
	if (ctx->seen & SHMEM_SEEN_BLOCKS)
		sbinfo->max_blocks = ctx->blocks;
	if (ctx->seen & SHMEM_SEEN_INODES) {
		sbinfo->max_inodes = ctx->inodes;
		// Usage carries over: the new budget starts with what existing inodes, links and
		// attributes hold already taken off.
		sbinfo->free_ispace = ctx->inodes * BOGO_INODE_SIZE - used_isp;
	}
	if (ctx->mpol) {
		// The old policy is only remembered here. Its reference is dropped after the unlock, so
		// any freeing happens outside the raw spin lock.
		mpol = sbinfo->mpol;
		sbinfo->mpol = ctx->mpol; /* the context gives its reference up */
		ctx->mpol = nullptr;
	}
	if (ctx->noswap)
		sbinfo->noswap = true;
	raw_spin_unlock(&sbinfo->stat_lock);
	mpol_put(mpol);
	return 0;
out:
	raw_spin_unlock(&sbinfo->stat_lock);
	// Reporting is left until the lock has been released; invalfc logs the message and returns
	// -EINVAL.
	return invalfc(fc, "%s", err);
}

extern "C" int shmem_show_options(struct seq_file *seq, struct dentry *root)
{
	struct shmem_sb_info *sbinfo = SHMEM_SB(root->d_sb);
	struct mempolicy *mpol;

	// Limits, mode and owner appear only where they differ from the defaults. The size is printed
	// in KiB: with 4 KiB pages, 500 blocks show as "size=2000k".
	if (sbinfo->max_blocks != shmem_default_max_blocks())
		seq_printf(seq, ",size=%luk", sbinfo->max_blocks << (PAGE_SHIFT - 10));
	if (sbinfo->max_inodes != shmem_default_max_inodes())
		seq_printf(seq, ",nr_inodes=%lu", sbinfo->max_inodes);
	if (sbinfo->mode != shmem_default_mode)
		seq_printf(seq, ",mode=%03ho", sbinfo->mode);
	if (!uid_eq(sbinfo->uid, GLOBAL_ROOT_UID))
		seq_printf(seq, ",uid=%u", from_kuid_munged(&init_user_ns, sbinfo->uid));
	if (!gid_eq(sbinfo->gid, GLOBAL_ROOT_GID))
		seq_printf(seq, ",gid=%u", from_kgid_munged(&init_user_ns, sbinfo->gid));
	seq_printf(seq, ",inode%d", sbinfo->full_inums ? 64 : 32);
	if (sbinfo->huge)
		seq_printf(seq, ",huge=%s", shmem_format_huge(sbinfo->huge));

	// A remount may replace the policy at any moment. Taking a reference under the lock keeps this
	// one alive while it is formatted, until the mpol_put below.
	raw_spin_lock(&sbinfo->stat_lock);
	mpol = sbinfo->mpol;
	mpol_get(mpol);
	raw_spin_unlock(&sbinfo->stat_lock);
	if (mpol && mpol->mode != MPOL_DEFAULT) {
		char buffer[64];

		mpol_to_str(buffer, sizeof(buffer), mpol);
		seq_printf(seq, ",mpol=%s", buffer);
	}
	mpol_put(mpol);

	if (sbinfo->noswap)
		seq_printf(seq, ",noswap");
	return 0;
}

extern "C" int shmem_statfs(struct dentry *dentry, struct kstatfs *buf)
{
	struct shmem_sb_info *sbinfo = SHMEM_SB(dentry->d_sb);
	const u32 *uuid = (const u32 *)dentry->d_sb->s_uuid;

	buf->f_type = TMPFS_MAGIC;
	buf->f_bsize = PAGE_SIZE;
	buf->f_namelen = shmem_name_max;
	// Without a limit the block fields, and likewise the inode fields below, are left as the
	// caller set them.
	if (sbinfo->max_blocks) {
		buf->f_blocks = sbinfo->max_blocks;
		buf->f_bavail = buf->f_bfree = sbinfo->max_blocks - percpu_counter_sum(&sbinfo->used_blocks);
	}
	if (sbinfo->max_inodes) {
		buf->f_files = sbinfo->max_inodes;
		// Attributes draw on the same budget, so this is how many more inodes would fit, not the
		// limit minus the inodes that exist.
		buf->f_ffree = sbinfo->free_ispace / BOGO_INODE_SIZE;
	}
	// Folds the 128-bit UUID into the 64-bit file-system id by XOR: words 0 and 2, then words 1
	// and 3.
	buf->f_fsid.val[0] = (int)(uuid[0] ^ uuid[2]);
	buf->f_fsid.val[1] = (int)(uuid[1] ^ uuid[3]);
	return 0;
}

// Also the error path of shmem_fill_super, so it must cope with a partly built shmem_sb_info:
// fields not yet set up are zero from kzalloc, and ino_batch stays null on user mounts.
extern "C" void shmem_put_super(struct super_block *sb)
{
	struct shmem_sb_info *sbinfo = SHMEM_SB(sb);

	free_percpu(sbinfo->ino_batch);
	percpu_counter_destroy(&sbinfo->used_blocks);
	mpol_put(sbinfo->mpol);
	kfree(sbinfo);
	sb->s_fs_info = nullptr;
}

// generic_delete_inode drops an inode as soon as its last reference and last link are gone, since
// there is no disk copy to read it back from. Teardown is split between destroy_inode and
// free_inode, the second running after an RCU grace period.
static const struct super_operations shmem_ops = {
	.alloc_inode = shmem_alloc_inode,
	.destroy_inode = shmem_destroy_inode,
	.free_inode = shmem_free_in_core_inode,
	.drop_inode = generic_delete_inode,
	.evict_inode = shmem_evict_inode,
	.put_super = shmem_put_super,
	.statfs = shmem_statfs,
	.show_options = shmem_show_options,
	.nr_cached_objects = shmem_unused_huge_count,
	.free_cached_objects = shmem_unused_huge_scan,
};

static const struct xattr_handler *const shmem_xattr_handlers[] = {
	&shmem_security_xattr_handler,
	&shmem_trusted_xattr_handler,
	&shmem_user_xattr_handler,
	nullptr,
};

// Builds a super block from the parsed context. The limits, lock and counter must be ready before
// the root inode is created, because that step uses the mount's shmem_sb_info. Failures after the
// first allocation go through shmem_put_super.
extern "C" int shmem_fill_super(struct super_block *sb, struct fs_context *fc)
{
	struct shmem_options *ctx = (struct shmem_options *)fc->fs_private;
	struct shmem_sb_info *sbinfo;
	struct inode *inode;
	uuid_t uuid;
	int error = -ENOMEM;

	sbinfo = (struct shmem_sb_info *)kzalloc(sizeof(*sbinfo), GFP_KERNEL);
	if (!sbinfo)
		return -ENOMEM;
	// Set at once, because the failure path finds the structure to free through the super block.
	sb->s_fs_info = sbinfo;

	// Defaults are filled in only for options that were not given, so an explicit size=0 or
	// nr_inodes=0 stays zero and means unlimited.
	if (!(sb->s_flags & SB_KERNMOUNT)) {
		if (!(ctx->seen & SHMEM_SEEN_BLOCKS))
			ctx->blocks = shmem_default_max_blocks();
		if (!(ctx->seen & SHMEM_SEEN_INODES))
			ctx->inodes = shmem_default_max_inodes();
		if (!(ctx->seen & SHMEM_SEEN_INUMS))
			ctx->full_inums = true;
		sbinfo->noswap = ctx->noswap;
	} else {
		/* The internal mount keeps the context's zero limits. */
		sb->s_flags |= SB_NOUSER;
	}
	sb->s_flags |= SB_NOSEC | SB_I_VERSION;

	sbinfo->max_blocks = ctx->blocks;
	sbinfo->max_inodes = ctx->inodes;
	sbinfo->free_ispace = sbinfo->max_inodes * BOGO_INODE_SIZE;
	if (sb->s_flags & SB_KERNMOUNT) {
		sbinfo->ino_batch = alloc_percpu(ino_t);
		if (!sbinfo->ino_batch)
			goto failed;
	}
	sbinfo->uid = ctx->uid;
	sbinfo->gid = ctx->gid;
	sbinfo->full_inums = ctx->full_inums;
	sbinfo->mode = ctx->mode;
	sbinfo->huge = (unsigned char)ctx->huge;
	// The policy reference moves from the context to the mount. Without clearing the context's
	// pointer, shmem_free_fc would drop the same reference again.
	sbinfo->mpol = ctx->mpol;
	ctx->mpol = nullptr;

	raw_spin_lock_init(&sbinfo->stat_lock);
	if (percpu_counter_init(&sbinfo->used_blocks, 0, GFP_KERNEL))
		goto failed;
	spin_lock_init(&sbinfo->shrinklist_lock);
	INIT_LIST_HEAD(&sbinfo->shrinklist);

	sb->s_flags |= SB_POSIXACL;
	sb->s_maxbytes = LLONG_MAX;
	sb->s_blocksize = PAGE_SIZE;
	sb->s_blocksize_bits = PAGE_SHIFT;
	sb->s_magic = TMPFS_MAGIC;
	sb->s_op = &shmem_ops;
	sb->s_export_op = &shmem_export_ops;
	sb->s_time_gran = 1;
	sb->s_xattr = shmem_xattr_handlers;
	// A fresh random UUID for each super block; shmem_statfs derives the file-system id from it.
	uuid_gen(&uuid);
	memcpy(sb->s_uuid, &uuid, sizeof(sb->s_uuid));
	sb->s_uuid_len = sizeof(sb->s_uuid);

	inode = __shmem_get_inode(&nop_mnt_idmap, sb, nullptr, S_IFDIR | sbinfo->mode, 0, VM_NORESERVE);
	if (IS_ERR(inode)) {
		error = (int)PTR_ERR(inode);
		goto failed;
	}
	// The root belongs to the owner given by the mount options, whatever owner inode creation
	// assigned.
	inode->i_uid = sbinfo->uid;
	inode->i_gid = sbinfo->gid;
	// On failure d_make_root releases the inode itself, so only the mount's own data is left to
	// undo. The error is then still the initial -ENOMEM.
	sb->s_root = d_make_root(inode);
	if (!sb->s_root)
		goto failed;
	return 0;

failed:
	shmem_put_super(sb);
	return error;
}

// get_tree_nodev makes a new super block for each mount, so no two mounts made this way share
// limits or contents.
extern "C" int shmem_get_tree(struct fs_context *fc) { return get_tree_nodev(fc, shmem_fill_super); }

// Runs whether or not the mount succeeded. ctx->mpol is null here if a mount or remount took the
// policy over.
static void shmem_free_fc(struct fs_context *fc)
{
	struct shmem_options *ctx = (struct shmem_options *)fc->fs_private;

	if (ctx) {
		mpol_put(ctx->mpol);
		kfree(ctx);
	}
}

static const struct fs_context_operations shmem_fs_context_ops = {
	.free = shmem_free_fc,
	.parse_param = shmem_parse_one,
	.parse_monolithic = shmem_parse_options,
	.get_tree = shmem_get_tree,
	.reconfigure = shmem_reconfigure,
};

// The zeroed context means no limits and no options seen, which is what the internal mount keeps.
// The root defaults to mode 01777, owned by the task that sets up the mount.
extern "C" int shmem_init_fs_context(struct fs_context *fc)
{
	struct shmem_options *ctx = (struct shmem_options *)kzalloc(sizeof(*ctx), GFP_KERNEL);

	if (!ctx)
		return -ENOMEM;
	ctx->mode = shmem_default_mode;
	ctx->uid = current_fsuid();
	ctx->gid = current_fsgid();
	fc->fs_private = ctx;
	fc->ops = &shmem_fs_context_ops;
	return 0;
}

// FS_USERNS_MOUNT lets user namespaces mount tmpfs, which is why shmem_parse_one checks id
// mappings and restricts noswap. kill_litter_super drops the extra references that keep names
// without a disk copy in the dentry cache.
struct file_system_type shmem_fs_type = {
	.name = "tmpfs",
	.fs_flags = FS_USERNS_MOUNT,
	.init_fs_context = shmem_init_fs_context,
	.parameters = shmem_fs_parameters,
	.kill_sb = kill_litter_super,
};

extern "C" void __init shmem_init(void)
{
	int error;

	// Must come before the mount below, whose root inode is allocated from this cache. SLAB_PANIC
	// stops the boot on failure, so the result needs no check.
	shmem_inode_cachep = kmem_cache_create("shmem_inode_cache", sizeof(struct shmem_inode_info), 0,
					       SLAB_PANIC | SLAB_ACCOUNT, shmem_init_inode);

	error = register_filesystem(&shmem_fs_type);
	if (error) {
		pr_err("Could not register tmpfs\n");
		goto out2;
	}
	shm_mnt = kern_mount(&shmem_fs_type);
	if (IS_ERR(shm_mnt)) {
		error = (int)PTR_ERR(shm_mnt);
		pr_err("Could not kern_mount tmpfs\n");
		goto out1;
	}
	// The internal mount takes over the global mode. If large pages are unsupported, or the value
	// lies below SHMEM_HUGE_NEVER, the global mode is reset to "never" instead.
	if (shmem_thp_supported() && shmem_huge >= SHMEM_HUGE_NEVER)
		SHMEM_SB(shm_mnt->mnt_sb)->huge = (unsigned char)shmem_huge;
	else
		shmem_huge = SHMEM_HUGE_NEVER;
	// Only order 9 follows the global policy at first (mask 0x200); other orders are in no mask
	// unless set through their own files.
	huge_shmem_orders_inherit = BIT(shmem_pmd_order);
	return;

// The labels undo the steps in reverse order, and shm_mnt ends up carrying the error code for
// later IS_ERR tests.
out1:
	unregister_filesystem(&shmem_fs_type);
out2:
	kmem_cache_destroy(shmem_inode_cachep);
	shmem_inode_cachep = nullptr;
	shm_mnt = (struct vfsmount *)ERR_PTR(error);
}

/* The "shmem_enabled" files: the global huge policy and the per-size
 * settings. The huge-page code places them in sysfs. */

static constexpr int shmem_enabled_words[] = {
	SHMEM_HUGE_ALWAYS, SHMEM_HUGE_WITHIN_SIZE, SHMEM_HUGE_ADVISE,
	SHMEM_HUGE_NEVER,  SHMEM_HUGE_DENY,	   SHMEM_HUGE_FORCE,
};

// Lists every mode with the current one in brackets, for example "always within_size advise
// [never] deny force".
extern "C" ssize_t shmem_enabled_show(struct kobject *kobj, struct kobj_attribute *attr, char *buf)
{
	int len = 0;

	for (unsigned int i = 0; i < ARRAY_SIZE(shmem_enabled_words); i++) {
		const char *sep = i ? " " : "";
		const char *word = shmem_format_huge(shmem_enabled_words[i]);

		if (shmem_enabled_words[i] == shmem_huge)
			len += sprintf(buf + len, "%s[%s]", sep, word);
		else
			len += sprintf(buf + len, "%s%s", sep, word);
	}
	len += sprintf(buf + len, "\n");
	return len;
}

extern "C" ssize_t shmem_enabled_store(struct kobject *kobj, struct kobj_attribute *attr, const char *buf,
				       size_t count)
{
	char tmp[16];
	int huge = 0;
	bool found = false;

	// Leaves room for the terminator: at most 15 bytes are accepted, and the longest word with its
	// newline, "within_size", takes 12.
	if (count + 1 > sizeof(tmp))
		return -EINVAL;
	memcpy(tmp, buf, count);
	tmp[count] = '\0';
	if (count && tmp[count - 1] == '\n')
		tmp[count - 1] = '\0';

	for (int word : shmem_enabled_words) {
		if (!strcmp(tmp, shmem_format_huge(word))) {
			huge = word;
			found = true;
			break;
		}
	}
	if (!found)
		return -EINVAL;
	// Without large-page support, only the two modes that ask for no huge pages are accepted.
	if (!shmem_thp_supported() && huge != SHMEM_HUGE_NEVER && huge != SHMEM_HUGE_DENY)
		return -EINVAL;
	/* Forcing applies to the page-middle-directory size alone. */
	if (huge == SHMEM_HUGE_FORCE && READ_ONCE(huge_shmem_orders_inherit) != BIT(shmem_pmd_order))
		return -EINVAL;

	shmem_huge = huge;
	// Values below SHMEM_HUGE_NEVER change the global policy only. The mount test covers writes
	// made when shm_mnt is unset or holds an error.
	if (huge >= SHMEM_HUGE_NEVER && !IS_ERR_OR_NULL(shm_mnt))
		SHMEM_SB(shm_mnt->mnt_sb)->huge = (unsigned char)huge;
	return (ssize_t)count;
}

/* The per-size directory says which order it stands for. */
static int thpsize_shmem_order(struct kobject *kobj) { return thpsize_order(kobj); }

extern "C" ssize_t thpsize_shmem_enabled_show(struct kobject *kobj, struct kobj_attribute *attr, char *buf)
{
	int order = thpsize_shmem_order(kobj);
	const char *output;

	// The masks are tested in a fixed order and the first match is shown in brackets; an order in
	// none of them is shown as "never".
	if (test_bit(order, &huge_shmem_orders_always))
		output = "[always] inherit within_size advise never";
	else if (test_bit(order, &huge_shmem_orders_inherit))
		output = "always [inherit] within_size advise never";
	else if (test_bit(order, &huge_shmem_orders_within_size))
		output = "always inherit [within_size] advise never";
	else if (test_bit(order, &huge_shmem_orders_madvise))
		output = "always inherit within_size [advise] never";
	else
		output = "always inherit within_size advise [never]";
	return sprintf(buf, "%s\n", output);
}

extern "C" ssize_t thpsize_shmem_enabled_store(struct kobject *kobj, struct kobj_attribute *attr, const char *buf,
					       size_t count)
{
	int order = thpsize_shmem_order(kobj);
	// masks and names run in parallel: the index of the matching word picks the mask, so both must
	// keep the same order. Index 1, "inherit", is also tested by number below.
	unsigned long *masks[] = {&huge_shmem_orders_always, &huge_shmem_orders_inherit,
				  &huge_shmem_orders_within_size, &huge_shmem_orders_madvise};
	static const char *const names[] = {"always", "inherit", "within_size", "advise"};
	int chosen = -1;

	for (int i = 0; i < 4; i++)
		if (sysfs_streq(buf, names[i]))
			chosen = i;
	// "never" has no mask of its own. It leaves chosen at -1, so the loop below clears the order
	// from all four.
	if (chosen < 0 && !sysfs_streq(buf, "never"))
		return -EINVAL;

	// Held until the function returns, on the error path too.
	Guard<spinlock_t> guard(&huge_shmem_orders_lock);
	// The counterpart of the check in shmem_enabled_store: while the global mode is "force", no
	// order other than 9 may start to inherit it.
	if (chosen == 1 && shmem_huge == SHMEM_HUGE_FORCE && order != (int)shmem_pmd_order)
		return -EINVAL;
	for (int i = 0; i < 4; i++) {
		if (i == chosen)
			set_bit(order, masks[i]);
		else
			clear_bit(order, masks[i]);
	}
	return (ssize_t)count;
}
