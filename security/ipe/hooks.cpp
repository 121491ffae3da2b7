// IPE's hooks: every program execution, executable mapping and kernel
// load becomes an event for the evaluator, and the block-device, verity
// and initramfs code report the integrity facts the properties test.
#include <korvu/binfmts.h>
#include <korvu/blk_types.h>
#include <korvu/bug.h>
#include <korvu/errno.h>
#include <korvu/fs.h>
#include <korvu/fs_struct.h>
#include <korvu/fs_super.h>
#include <korvu/init.h>
#include <korvu/kernel.h>
#include <korvu/mm.h>
#include <korvu/mount.h>
#include <korvu/sched.h>
#include <korvu/slab.h>
#include <korvu/string.h>
#include <uapi/korvu/mman.h>

#include "ipe.h"

extern "C" {

// Turns execution, mapping and kernel-load hooks into evaluation events, and stores the per-object
// facts those events are judged by. The event hooks pick an operation and pass it through
// ipe_evaluate_file, whose result becomes the hook's own return value. The remaining hooks write
// flags and a root hash into blobs attached to superblocks, block devices and inodes, so a fact
// has to be reported before the event that relies on it. ipe_init registers the hooks first and
// then activates the built-in policy, if there is one.
bool ipe_enabled;

// Space is requested for inodes, superblocks and block devices only. The accessors below pass
// these same fields to hvk_blob_at, so per-object state on another kind of object needs both an
// entry here and an accessor.
struct hvk_blob_sizes ipe_blobs = {
	.lbs_cred = 0,
	.lbs_file = 0,
	.lbs_backing_file = 0,
	.lbs_ib = 0,
	.lbs_inode = sizeof(struct ipe_inode),
	.lbs_sock = 0,
	.lbs_superblock = sizeof(struct ipe_superblock),
	.lbs_ipc = 0,
	.lbs_key = 0,
	.lbs_msg_msg = 0,
	.lbs_perf_event = 0,
	.lbs_task = 0,
	.lbs_xattr_count = 0,
	.lbs_tun_dev = 0,
	.lbs_bdev = sizeof(struct ipe_bdev),
};

struct ipe_superblock *ipe_sb(const struct super_block *sb)
{
	return hvk_blob_at<struct ipe_superblock>(sb->s_security, ipe_blobs.lbs_superblock);
}

struct ipe_inode *ipe_inode(const struct inode *inode)
{
	return hvk_blob_at<struct ipe_inode>(inode->i_security, ipe_blobs.lbs_inode);
}

struct ipe_bdev *ipe_bdev(struct block_device *bdev)
{
	return hvk_blob_at<struct ipe_bdev>(bdev->bd_security, ipe_blobs.lbs_bdev);
}

// file is null for anonymous memory and for ipe_kernel_load_data, so the context has to be
// buildable without one.
static int ipe_evaluate_file(const struct file *file, enum ipe_op_type op, enum ipe_hook_type hook)
{
	struct ipe_eval_ctx ctx;

	ipe_build_eval_ctx(&ctx, file, op, hook);
	return ipe_evaluate_event(&ctx);
}

int ipe_bprm_check_security(struct korvu_binprm *bprm)
{
	return ipe_evaluate_file(bprm->file, IPE_OP_EXEC, IPE_HOOK_BPRM_CHECK);
}

int ipe_mmap_file(struct file *f, unsigned long reqprot, unsigned long prot, unsigned long flags)
{
	// prot is the protection the kernel will apply, which can include execute permission that
	// reqprot lacks, so the decision rests on prot.
	if (!(prot & PROT_EXEC))
		return 0;
	return ipe_evaluate_file(f, IPE_OP_EXEC, IPE_HOOK_MMAP);
}

int ipe_file_mprotect(struct vm_area_struct *vma, unsigned long reqprot, unsigned long prot)
{
	/* Code already mapped executable was judged when it was mapped. */
	if (vma->vm_flags & VM_EXEC)
		return 0;
	// What remains is a mapping without execute permission: read-write to read-execute goes on to
	// evaluation, read-only to read-write stops here.
	if (!(prot & PROT_EXEC))
		return 0;
	return ipe_evaluate_file(vma->vm_file, IPE_OP_EXEC, IPE_HOOK_MPROTECT);
}

/* The kernel read and load identifiers share their numbers. */
static enum ipe_op_type kernel_load_op(int id)
{
	static_assert((int)READING_X509_CERTIFICATE == (int)LOADING_X509_CERTIFICATE);
	switch (id) {
	case READING_FIRMWARE:
		return IPE_OP_FIRMWARE;
	case READING_MODULE:
		return IPE_OP_KERNEL_MODULE;
	case READING_KEXEC_IMAGE:
		return IPE_OP_KEXEC_IMAGE;
	case READING_KEXEC_INITRAMFS:
		return IPE_OP_KEXEC_INITRAMFS;
	case READING_POLICY:
		return IPE_OP_POLICY;
	case READING_X509_CERTIFICATE:
		return IPE_OP_X509;
	// __IPE_OP_MAX is one past the last operation and marks an id without a rule list. Both
	// callers warn about it and still send the event to the evaluator.
	default:
		return __IPE_OP_MAX;
	}
}

int ipe_kernel_read_file(struct file *file, enum kernel_read_file_id id, bool contents)
{
	enum ipe_op_type op = kernel_load_op(id);

	if (op == __IPE_OP_MAX)
		WARN(1, "no rule setup for kernel_read_file enum %d", id);
	return ipe_evaluate_file(file, op, IPE_HOOK_KERNEL_READ);
}

int ipe_kernel_load_data(enum kernel_load_data_id id, bool contents)
{
	enum ipe_op_type op = kernel_load_op(id);

	if (op == __IPE_OP_MAX)
		WARN(1, "no rule setup for kernel_load_data enum %d", id);
	// The data arrives without a file, so there is no inode, superblock or block device to take
	// facts from.
	return ipe_evaluate_file(nullptr, op, IPE_HOOK_KERNEL_LOAD);
}

void ipe_unpack_initramfs(void)
{
	// The flag goes on the superblock of the current task's root, so it covers that whole file
	// system. This must run while the initramfs is still the root.
	struct ipe_superblock *isb = ipe_sb(current->fs->root.mnt->mnt_sb);

	if (isb)
		isb->initramfs = true;
}

void ipe_bdev_free_security(struct block_device *bdev)
{
	struct ipe_bdev *blob = ipe_bdev(bdev);

	if (!blob)
		return;
	ipe_digest_free(blob->root_hash);
	// With the pointer cleared, a repeated call does nothing, since ipe_digest_free ignores null.
	blob->root_hash = nullptr;
}

static struct digest_info *copy_root_hash(const struct dm_verity_digest *digest)
{
	struct digest_info *info = static_cast<struct digest_info *>(kzalloc(sizeof(*info), GFP_KERNEL));

	if (!info)
		return nullptr;
	info->alg = kstrdup(digest->alg, GFP_KERNEL);
	info->digest = static_cast<const u8 *>(kmemdup(digest->digest, digest->digest_len, GFP_KERNEL));
	info->digest_len = digest->digest_len;
	// A null digest is a failure only when there were bytes to copy. Fields that were not filled
	// are null, so ipe_digest_free can release a half-built copy.
	if (!info->alg || (!info->digest && digest->digest_len)) {
		ipe_digest_free(info);
		return nullptr;
	}
	return info;
}

int ipe_bdev_setintegrity(struct block_device *bdev, enum hvk_integrity_type type, const void *value, size_t size)
{
	struct ipe_bdev *blob = ipe_bdev(bdev);

	if (!blob)
		return 0;
	switch (type) {
	case HVK_INT_DMVERITY_SIG_VALID:
		// A null value or a zero size clears the flag, so the same call also withdraws an earlier
		// report.
		blob->dm_verity_signed = value && size;
		return 0;
	case HVK_INT_DMVERITY_ROOTHASH: {
		struct digest_info *info = nullptr;
		// A null value leaves info null, which drops the stored hash below.
		if (value) {
			info = copy_root_hash(static_cast<const struct dm_verity_digest *>(value));
			if (!info)
				return -ENOMEM;
		}
		// The old hash is freed only after the copy succeeded, so -ENOMEM leaves the previous one
		// in place.
		ipe_digest_free(blob->root_hash);
		blob->root_hash = info;
		return 0;
	}
	default:
		return -EINVAL;
	}
}

int ipe_inode_setintegrity(const struct inode *inode, enum hvk_integrity_type type, const void *value, size_t size)
{
	struct ipe_inode *blob = ipe_inode(inode);

	// The type is checked before the blob, so an unsupported type fails even for an inode without
	// one.
	if (type != HVK_INT_FSVERITY_BUILTINSIG_VALID)
		return -EINVAL;
	if (blob)
		blob->fs_verity_signed = value && size;
	return 0;
}

} // extern "C"

static struct security_hook_list ipe_hooks[] = {
	HVK_HOOK_INIT(bprm_check_security, ipe_bprm_check_security),
	HVK_HOOK_INIT(mmap_file, ipe_mmap_file),
	HVK_HOOK_INIT(file_mprotect, ipe_file_mprotect),
	HVK_HOOK_INIT(kernel_read_file, ipe_kernel_read_file),
	HVK_HOOK_INIT(kernel_load_data, ipe_kernel_load_data),
	HVK_HOOK_INIT(initramfs_populated, ipe_unpack_initramfs),
	HVK_HOOK_INIT(bdev_free_security, ipe_bdev_free_security),
	HVK_HOOK_INIT(bdev_setintegrity, ipe_bdev_setintegrity),
	HVK_HOOK_INIT(inode_setintegrity, ipe_inode_setintegrity),
};

static const struct hvk_id ipe_hvkid = {.name = "ipe", .id = HVK_ID_IPE};

extern "C" int ipe_init(void)
{
	security_add_hooks(ipe_hooks, ARRAY_SIZE(ipe_hooks), &ipe_hvkid);
	ipe_enabled = true;
	if (!ipe_boot_policy)
		return 0;

	// Passing text and no message takes the path of ipe_new_policy that parses a copy of the text
	// without a signature check.
	struct ipe_policy *p = ipe_new_policy(ipe_boot_policy, strlen(ipe_boot_policy), nullptr, 0);
	if (IS_ERR(p))
		return (int)PTR_ERR(p);
	return ipe_set_active_pol(p);
}
