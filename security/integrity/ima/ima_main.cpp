// The measurement hooks: every regular file executed, mapped executable,
// opened or read by the kernel itself is put to the policy; a file the
// policy measures is hashed once per change and listed, a file it
// appraises is judged against its "security.ima" reference. Measurement
// never refuses an access; only a failed appraisal does, when enforced.
// The per-inode record hangs from the inode's security blob.
#include <korvu/binfmts.h>
#include <korvu/cred.h>
#include <korvu/errno.h>
#include <korvu/fs.h>
#include <korvu/fs_file.h>
#include <korvu/hvk_hooks.h>
#include <korvu/init.h>
#include <korvu/mm.h>
#include <korvu/module.h>
#include <korvu/mount.h>
#include <korvu/namei.h>
#include <korvu/printk.h>
#include <korvu/sched.h>
#include <korvu/slab.h>
#include <korvu/stat.h>
#include <korvu/string.h>
#include <uapi/korvu/hvk.h>
#include <uapi/korvu/mman.h>

#include "ima.h"

extern "C" {

const char boot_aggregate_name[] = "boot_aggregate";

// Inodes reserve room for one pointer rather than a whole record, so a file that no rule touches
// costs no more than that; ima_inode_get allocates the record on demand.
struct hvk_blob_sizes ima_blobs = {
	.lbs_cred = 0,
	.lbs_file = 0,
	.lbs_backing_file = 0,
	.lbs_ib = 0,
	.lbs_inode = sizeof(struct ima_iint_cache *),
	.lbs_sock = 0,
	.lbs_superblock = 0,
	.lbs_ipc = 0,
	.lbs_key = 0,
	.lbs_msg_msg = 0,
	.lbs_perf_event = 0,
	.lbs_task = 0,
	.lbs_xattr_count = 0,
	.lbs_tun_dev = 0,
	.lbs_bdev = 0,
};

static struct kmem_cache *ima_iint_cache;

// Returns the address of the pointer inside the blob, so that ima_inode_get can store through it
// as well as read it. The blob must exist; callers that start from an inode test i_security first.
static struct ima_iint_cache **ima_iint_slot(void *blob)
{
	return hvk_blob_at<struct ima_iint_cache *>(blob, ima_blobs.lbs_inode);
}

// Looks up a record without creating one. S_IMA is tested before the slot is read, because
// ima_inode_get sets that flag once the slot is filled. A null result means the inode has not been
// recorded yet, which callers treat as nothing to do.
struct ima_iint_cache *ima_iint_find(struct inode *inode)
{
	if (!(inode->i_flags & S_IMA) || !inode->i_security)
		return nullptr;
	return *ima_iint_slot(inode->i_security);
}

/* Caller holds the inode lock, which serialises creation. */
struct ima_iint_cache *ima_inode_get(struct inode *inode)
{
	struct ima_iint_cache *iint = ima_iint_find(inode);

	if (iint)
		return iint;
	// Without a blob there is no place to keep the record. process_measurement turns the null
	// result into -ENOMEM.
	if (!inode->i_security)
		return nullptr;
	// The inode lock is held here, so the allocation must not make memory reclaim call back into a
	// filesystem; hence GFP_NOFS.
	iint = (struct ima_iint_cache *)kmem_cache_alloc(ima_iint_cache, GFP_NOFS);
	if (!iint)
		return nullptr;
	// An object that comes back from the cache after ima_inode_free_rcu still holds its old
	// fields, among them an ima_hash pointer already freed. Clearing at each allocation keeps that
	// pointer from being freed a second time.
	memset(iint, 0, sizeof(*iint));
	mutex_init(&iint->mutex);
	iint->ima_file_status = INTEGRITY_UNKNOWN;
	iint->ima_mmap_status = INTEGRITY_UNKNOWN;
	iint->ima_bprm_status = INTEGRITY_UNKNOWN;
	iint->ima_read_status = INTEGRITY_UNKNOWN;
	iint->ima_creds_status = INTEGRITY_UNKNOWN;
	*ima_iint_slot(inode->i_security) = iint;
	// Set last, because ima_iint_find takes this flag as the sign that the slot holds a record.
	inode->i_flags |= S_IMA;
	return iint;
}

// Frees the record that belongs to an inode's blob. It gets the blob and not the inode, so it
// cannot test S_IMA and relies on the slot being null where no record was made. The digest is
// owned by the record and goes first; the blob itself is left to the caller.
void ima_inode_free_rcu(void *inode_security)
{
	struct ima_iint_cache *iint = *ima_iint_slot(inode_security);

	if (!iint)
		return;
	kfree(iint->ima_hash);
	kmem_cache_free(ima_iint_cache, iint);
}

static void ima_iint_init_once(void *foo) { memset(foo, 0, sizeof(struct ima_iint_cache)); }

void __init ima_iintcache_init(void)
{
	// SLAB_PANIC stops the boot if the cache cannot be made, which is why ima_inode_get does not
	// test the cache pointer.
	ima_iint_cache = kmem_cache_create("ima_iint_cache", sizeof(struct ima_iint_cache), 0, SLAB_PANIC,
					   ima_iint_init_once);
}

/* A reader that caused a measurement and a writer of the same file make
 * the listed digest untrustworthy: each case is recorded as a violation. */
static void ima_rdwr_violation_check(struct file *file, struct ima_iint_cache *iint, int must_measure,
				     char **pathbuf, const char **pathname, char *filename)
{
	struct inode *inode = file_inode(file);
	fmode_t mode = file->f_mode;
	bool send_tomtou = false, send_writers = false;

	// Writer side: readers are still open and one of them had the file measured, so the listed
	// digest may no longer fit what it reads. Clearing the bit while testing it gives one record
	// per measured read, however many writers follow.
	if (mode & FM_WRITE) {
		if (atomic_read(&inode->i_readcount) && (inode->i_flags & S_IMA)) {
			// The writer itself may match no rule, in which case the caller passes no record. An
			// existing one is looked up but none is created.
			if (!iint)
				iint = ima_iint_find(inode);
			if (iint && test_and_clear_bit(IMA_MUST_MEASURE, &iint->atomic_flags))
				send_tomtou = true;
		}
	} else {
		// Reader side: a nonzero must_measure comes from a nonzero action, for which the caller
		// has already obtained the record. With must_measure at 0 the record may be null, and the
		// tests below stop before touching it.
		if (must_measure)
			set_bit(IMA_MUST_MEASURE, &iint->atomic_flags);
		// With one writer open, the first measured reader sets the bit and is recorded, and a
		// second finds it set and adds nothing. ima_check_last_writer clears the bit, so a later
		// writer can be reported again.
		if (atomic_read(&inode->i_writecount) > 0 && must_measure &&
		    !test_and_set_bit(IMA_EMITTED_OPENWRITERS, &iint->atomic_flags))
			send_writers = true;
	}
	if (!send_tomtou && !send_writers)
		return;
	*pathname = ima_d_path(&file->f_path, pathbuf, filename);
	if (send_tomtou)
		ima_add_violation(file, (const unsigned char *)*pathname, iint, "invalid_pcr", "ToMToU");
	if (send_writers)
		ima_add_violation(file, (const unsigned char *)*pathname, iint, "invalid_pcr", "open_writers");
}

/* On release: the last writer's close makes a changed file due again. */
static void ima_check_last_writer(struct ima_iint_cache *iint, struct inode *inode, struct file *file)
{
	if (!(file->f_mode & FM_WRITE))
		return;
	mutex_lock(&iint->mutex);
	// The closing file still counts as a writer at this point, so a count of 1 means that it is
	// the last one.
	if (atomic_read(&inode->i_writecount) == 1) {
		struct kstat stat;

		bool update;

		clear_bit(IMA_EMITTED_OPENWRITERS, &iint->atomic_flags);
		update = test_and_clear_bit(IMA_UPDATE_XATTR, &iint->atomic_flags);
		// Everything that leaves doubt counts as a change: a new file, a failed stat, a filesystem
		// that reports no change cookie, or a cookie that differs from the one kept with the
		// digest. The order matters, since stat holds nothing usable until vfs_getattr_nosec has
		// succeeded.
		if ((iint->flags & IMA_NEW_FILE) ||
		    vfs_getattr_nosec(&file->f_path, &stat, STATX_CHANGE_COOKIE, AT_STATX_SYNC_AS_STAT) ||
		    !(stat.result_mask & STATX_CHANGE_COOKIE) || stat.change_cookie != iint->real_inode.version) {
			// Dropping the done bits and the register set together makes the next access hash,
			// list and appraise the file again. The new reference value is written while the mutex
			// is still held.
			iint->flags &= ~(IMA_DONE_MASK | IMA_NEW_FILE);
			iint->measured_pcrs = 0;
			if (update)
				ima_update_xattr(iint, file);
		}
	}
	mutex_unlock(&iint->mutex);
}

static void ima_file_free(struct file *file)
{
	struct inode *inode = file_inode(file);

	if (!ima_policy_flag || !inode || !S_ISREG(inode->i_mode))
		return;
	struct ima_iint_cache *iint = ima_iint_find(inode);

	if (iint)
		ima_check_last_writer(iint, inode, file);
}

int ima_get_action(struct mnt_idmap *idmap, struct inode *inode, const struct cred *cred, u32 secid, int mask,
		   enum ima_hooks func, int *pcr, struct ima_template_desc **template_desc, const char *func_data,
		   unsigned int *allowed_algos)
{
	// Kinds of action for which the active policy has no rule are masked out, so the rule walk
	// does not look for them. pcr, template_desc and allowed_algos may be null, as
	// ima_file_mprotect passes them; ima_match_policy tests each before use.
	int flags = IMA_MEASURE | IMA_APPRAISE | IMA_AUDIT | IMA_HASH;

	return ima_match_policy(idmap, inode, cred, secid, func, mask, flags & ima_policy_flag, pcr, template_desc,
				func_data, allowed_algos);
}

// A file mapped writable somewhere cannot be trusted mapped executable.
static int mmap_violation_check(enum ima_hooks func, struct file *file, char **pathbuf, const char **pathname,
				char *filename)
{
	struct inode *inode = file_inode(file);

	// A positive i_mmap_writable means that a shared writable mapping exists; zero or a negative
	// count lets the mapping through. Other hooks leave at once.
	if ((func != MMAP_CHECK && func != MMAP_CHECK_REQPROT) || atomic_read(&file->f_mapping->i_mmap_writable) <= 0)
		return 0;
	if (!*pathname)
		*pathname = ima_d_path(&file->f_path, pathbuf, filename);
	integrity_audit_msg(AUDIT_INTEGRITY_DATA, inode, (const unsigned char *)*pathname, "mmap_file",
			    "mmapped_writers", -ETXTBSY, 0);
	return -ETXTBSY;
}

// Common path of the access hooks. It asks the policy for actions, gets the inode's record,
// strikes out what was done before, then collects the digest, lists it, appraises and audits.
// Failures are carried in rc to the end, where they become -EACCES if appraisal was asked for and
// is enforced, and 0 otherwise.
static int process_measurement(struct file *file, const struct cred *cred, u32 secid, char *buf, loff_t size,
			       int mask, enum ima_hooks func)
{
	struct inode *inode = file_inode(file);
	struct ima_iint_cache *iint = nullptr;
	struct ima_template_desc *template_desc = nullptr;
	struct evm_ima_xattr_data *xattr_value = nullptr;
	char *pathbuf = nullptr;
	char filename[IMA_EVENT_NAME_LEN_MAX + 1];
	const char *pathname = nullptr;
	int rc = 0, action, must_appraise = 0, xattr_len = 0;
	int pcr = CONFIG_IMA_MEASURE_PCR_IDX;
	unsigned int allowed_algos = 0;
	bool violation_check;
	enum hash_algo hash_algo;

	if (!ima_policy_flag || !S_ISREG(inode->i_mode))
		return 0;

	action = ima_get_action(mnt_idmap(file->f_path.mnt), inode, cred, secid, mask, func, &pcr, &template_desc,
				nullptr, &allowed_algos);
	// Violations are looked for even when this access matches no rule, because a writer outside
	// the policy can still spoil the measurement of a reader inside it.
	violation_check = (func == FILE_CHECK || func == MMAP_CHECK || func == MMAP_CHECK_REQPROT) &&
			  (ima_policy_flag & IMA_MEASURE);
	if (!action && !violation_check)
		return 0;

	// Kept aside because action is reduced below to what is still undone. A cached failure must go
	// on refusing access after the appraise bit has been struck out.
	must_appraise = action & IMA_APPRAISE;
	// An appraise rule without "func=" is judged and cached as a file check.
	if (action & (int)IMA_FILE_APPRAISE)
		func = FILE_CHECK;

	// Covers creation of the record and the violation check, and is released before the record's
	// mutex is taken. The appraisal below takes the inode lock inside that mutex, so holding both
	// here in the opposite order could deadlock.
	inode_lock(inode);
	if (action) {
		iint = ima_inode_get(inode);
		if (!iint)
			rc = -ENOMEM;
	}
	if (!rc && violation_check)
		ima_rdwr_violation_check(file, iint, action & IMA_MEASURE, &pathbuf, &pathname, filename);
	inode_unlock(inode);
	if (rc || !action)
		goto out;

	mutex_lock(&iint->mutex);
	// A change of attributes voids the appraisal and its options but leaves the measured registers
	// alone, so the content is not listed again for it.
	if (test_and_clear_bit(IMA_CHANGE_ATTR, &iint->atomic_flags))
		iint->flags &= ~(IMA_APPRAISE | IMA_APPRAISED | IMA_APPRAISE_SUBMASK | IMA_APPRAISED_SUBMASK |
				 IMA_DIGSIG_REQUIRED | IMA_PERMIT_DIRECTIO | IMA_FAIL_UNVERIFIABLE_SIGS |
				 IMA_MODSIG_ALLOWED | IMA_CHECK_BLACKLIST | IMA_VERITY_REQUIRED);
	// A changed xattr voids all results. So does each access on a filesystem marked with
	// unverifiable signatures, unless the other superblock flag or the IMA_FAIL_UNVERIFIABLE_SIGS
	// option is set.
	if (test_and_clear_bit(IMA_CHANGE_XATTR, &iint->atomic_flags) ||
	    ((inode->i_sb->s_iflags & SB_I_UNVERIFIABLE_SIGNATURE) &&
	     !(inode->i_sb->s_iflags & SB_I_IMA_UNVERIFIABLE_SIGNATURE) && !(action & IMA_FAIL_UNVERIFIABLE_SIGS))) {
		iint->flags &= ~IMA_DONE_MASK;
		iint->measured_pcrs = 0;
	}

	// What remains to be done: each "do" bit whose "done" bit is not set,
	// except that measurement stays due for another register.
	iint->flags |= (unsigned long)action;
	action &= (int)IMA_DO_MASK;
	// Each done bit sits one place above its do bit, so a set IMA_APPRAISED shifted down lands on
	// IMA_APPRAISE and removes it from action. IMA_MEASURED is taken out of the mask first,
	// because one bit cannot tell which register was extended.
	action &= ~(int)((iint->flags & (IMA_DONE_MASK ^ IMA_MEASURED)) >> 1);
	// measured_pcrs has one bit per register. After a measurement into register 10, bit 10 (1024)
	// is set, and a rule naming register 10 has nothing left to do while one naming register 11
	// measures again.
	if ((action & IMA_MEASURE) && (iint->measured_pcrs & (1UL << pcr)))
		action ^= IMA_MEASURE;
	// The hash action computes nothing here. It asks for the reference value to be written when
	// the last writer closes, through IMA_UPDATE_XATTR, and marks itself done. A signature found
	// in the xattr is remembered, so that the xattr is not read for it again.
	if (action & IMA_HASH) {
		if (!test_bit(IMA_DIGSIG, &iint->atomic_flags)) {
			struct evm_ima_xattr_data *value = nullptr;
			int len = ima_read_xattr(file_dentry(file), &value, 0);

			if (len > 2 && value->type == EVM_IMA_XATTR_DIGSIG)
				set_bit(IMA_DIGSIG, &iint->atomic_flags);
			kfree(value);
		}
		iint->flags |= IMA_HASHED;
		action ^= IMA_HASH;
		set_bit(IMA_UPDATE_XATTR, &iint->atomic_flags);
	}
	if (!action) {
		if (must_appraise) {
			// Checked again even for a cached verdict, since a writable mapping can appear without
			// changing the record.
			rc = mmap_violation_check(func, file, &pathbuf, &pathname, filename);
			if (!rc)
				rc = ima_get_cache_status(iint, func);
		}
		goto out_locked;
	}

	if ((action & (int)IMA_APPRAISE_SUBMASK) || strcmp(template_desc->name, "ima") != 0) {
		xattr_len = ima_read_xattr(file_dentry(file), &xattr_value, xattr_len);
		if (xattr_len < 0 && xattr_len != -ENODATA)
			xattr_value = nullptr;
	}

	// The reference value is read before hashing because it takes part in choosing the algorithm.
	hash_algo = ima_get_hash_algo(xattr_value, xattr_len);
	rc = ima_collect_measurement(iint, file, buf, size, hash_algo, nullptr);
	// -EBADF and -EINVAL go on, so that the file is still listed; rc stays nonzero, which skips
	// the appraisal and can still refuse the access.
	if (rc && rc != -EBADF && rc != -EINVAL)
		goto out_locked;

	if (!pathbuf && !pathname)
		pathname = ima_d_path(&file->f_path, &pathbuf, filename);
	// Listing comes before appraisal, so a file that is then refused appears in the list too.
	if (action & IMA_MEASURE)
		ima_store_measurement(iint, file, (const unsigned char *)pathname, xattr_value, xattr_len, nullptr, pcr,
				      template_desc);
	if (rc == 0 && (action & (int)IMA_APPRAISE_SUBMASK)) {
		rc = ima_check_blacklist(iint, nullptr, pcr);
		// A -EPERM from the blacklist stands as the verdict. Any other result is replaced by that
		// of the appraisal.
		if (rc != -EPERM) {
			inode_lock(inode);
			rc = ima_appraise_measurement(func, iint, file, (const unsigned char *)pathname, xattr_value,
						      xattr_len, nullptr);
			inode_unlock(inode);
		}
		if (!rc)
			rc = mmap_violation_check(func, file, &pathbuf, &pathname, filename);
	}
	if (action & IMA_AUDIT)
		ima_audit_measurement(iint, (const unsigned char *)pathname);
	// A rule with permit_directio resets the result for a file opened with O_DIRECT. The algorithm
	// test and the signed-file test below can still set an error.
	if ((file->f_flags & O_DIRECT) && (iint->flags & IMA_PERMIT_DIRECTIO))
		rc = 0;
	// allowed_algos has one bit per algorithm number. With 80, which is bits 4 and 6, a digest of
	// algorithm 4 passes (16 & 80 is nonzero) and one of algorithm 2 is refused (4 & 80 is 0).
	if (rc == 0 && must_appraise && allowed_algos && !(allowed_algos & (1U << iint->ima_hash->hdr.algo))) {
		rc = -EACCES;
		integrity_audit_msg(AUDIT_INTEGRITY_DATA, inode, (const unsigned char *)pathname, "collect_data",
				    "denied-hash-algorithm", rc, 0);
	}
out_locked:
	// A signed file may not be opened for writing, unless it is new.
	if ((mask & MAY_WRITE) && test_bit(IMA_DIGSIG, &iint->atomic_flags) && !(iint->flags & IMA_NEW_FILE))
		rc = -EACCES;
	mutex_unlock(&iint->mutex);
	kfree(xattr_value);
out:
	kfree(pathbuf);
	if (must_appraise) {
		if (rc && (ima_appraise & IMA_APPRAISE_ENFORCE))
			return -EACCES;
		// The file will change, so its reference value is due when it is released. The mutex is
		// already dropped, which is why this is an atomic bit and not one of the plain flags.
		if ((file->f_mode & FM_WRITE) && iint)
			set_bit(IMA_UPDATE_XATTR, &iint->atomic_flags);
	}
	return 0;
}

// Indexed by kernel_read_file_id, so the entries must keep the order of that enum. NONE makes both
// read hooks fall back to FILE_CHECK.
static const enum ima_hooks read_idmap[READING_MAX_ID] = {
	NONE, FIRMWARE_CHECK, MODULE_CHECK, KEXEC_KERNEL_CHECK, KEXEC_INITRAMFS_CHECK, POLICY_CHECK, NONE,
};

/* The program is measured under the caller's credentials and again
 * under those prepared for it. */
static int ima_bprm_check(struct korvu_binprm *bprm)
{
	int ret = process_measurement(bprm->file, current_cred(), 0, nullptr, 0, MAY_EXEC, BPRM_CHECK);

	if (ret)
		return ret;
	return process_measurement(bprm->file, bprm->cred, 0, nullptr, 0, MAY_EXEC, CREDS_CHECK);
}

static int ima_file_check(struct file *file, int mask)
{
	// Other bits are cut off because ima_match_rules compares a plain "mask=" for equality; one
	// extra bit would make such a rule miss.
	return process_measurement(file, current_cred(), 0, nullptr, 0, mask & (MAY_READ | MAY_WRITE | MAY_EXEC | MAY_APPEND),
				   FILE_CHECK);
}

/* Both the protection asked for and the one granted are put to the policy. */
static int ima_file_mmap(struct file *file, unsigned long reqprot, unsigned long prot, unsigned long)
{
	if (!file)
		return 0;
	if (reqprot & PROT_EXEC) {
		int ret = process_measurement(file, current_cred(), 0, nullptr, 0, MAY_EXEC, MMAP_CHECK_REQPROT);

		if (ret)
			return ret;
	}
	if (prot & PROT_EXEC)
		return process_measurement(file, current_cred(), 0, nullptr, 0, MAY_EXEC, MMAP_CHECK);
	return 0;
}

/* A mapping made executable later escapes the mapping-time check; only
 * appraisal refuses it, and measured files are audited. */
static int ima_file_mprotect(struct vm_area_struct *vma, unsigned long reqprot, unsigned long prot)
{
	// Only a mapping that gains execute permission matters; one that already had it went through
	// ima_file_mmap.
	if (!(ima_policy_flag & IMA_APPRAISE) || !vma->vm_file || !(prot & PROT_EXEC) || (vma->vm_flags & VM_EXEC))
		return 0;
	struct file *file = vma->vm_file;
	struct inode *inode = file_inode(file);
	struct mnt_idmap *idmap = mnt_idmap(file->f_path.mnt);
	int action = ima_get_action(idmap, inode, current_cred(), 0, MAY_EXEC, MMAP_CHECK, nullptr, nullptr, nullptr,
				    nullptr) |
		     ima_get_action(idmap, inode, current_cred(), 0, MAY_EXEC, MMAP_CHECK_REQPROT, nullptr, nullptr,
				    nullptr, nullptr);

	if (!(action & (IMA_MEASURE | (int)IMA_APPRAISE_SUBMASK)))
		return 0;
	int result = (action & (int)IMA_APPRAISE_SUBMASK) ? -EPERM : 0;
	char *pathbuf = nullptr;
	char filename[IMA_EVENT_NAME_LEN_MAX + 1];
	const char *pathname = ima_d_path(&file->f_path, &pathbuf, filename);

	integrity_audit_msg(AUDIT_INTEGRITY_DATA, inode, (const unsigned char *)pathname, "collect_data",
			    "failed-mprotect", result, 0);
	kfree(pathbuf);
	return result;
}

/* A file created by mknod may be reopened before it has a reference
 * value. */
static void ima_post_path_mknod(struct mnt_idmap *idmap, struct dentry *dentry)
{
	struct inode *inode = d_backing_inode(dentry);

	if (!ima_policy_flag || !inode || !S_ISREG(inode->i_mode))
		return;
	if (!ima_must_appraise(idmap, inode, MAY_ACCESS, FILE_CHECK))
		return;
	inode_lock(inode);
	struct ima_iint_cache *iint = ima_inode_get(inode);

	// The mark lets a file with a signature be opened for writing and makes the last writer's
	// close treat it as changed.
	if (iint)
		iint->flags |= IMA_NEW_FILE;
	inode_unlock(inode);
}

/* An unnamed file made with O_TMPFILE starts with nothing to check: it
 * passes, and its reference value is written when it is released. It is
 * marked new as well: the release judges a file changed by its version,
 * which a file never measured nor asked for its version keeps at 0 through
 * its writes, so its reference value was written only some of the time. */
static void ima_post_create_tmpfile(struct mnt_idmap *idmap, struct inode *inode)
{
	if (!ima_policy_flag || !S_ISREG(inode->i_mode))
		return;
	if (!ima_must_appraise(idmap, inode, MAY_ACCESS, FILE_CHECK))
		return;
	inode_lock(inode);
	struct ima_iint_cache *iint = ima_inode_get(inode);

	if (iint) {
		set_bit(IMA_UPDATE_XATTR, &iint->atomic_flags);
		iint->ima_file_status = INTEGRITY_PASS;
		iint->flags |= IMA_NEW_FILE;
	}
	inode_unlock(inode);
}

/* A truncated file is measured afresh at its next access. */
static void ima_forget_done(struct inode *inode)
{
	if (!ima_policy_flag || !S_ISREG(inode->i_mode))
		return;
	struct ima_iint_cache *iint = ima_iint_find(inode);

	if (!iint)
		return;
	mutex_lock(&iint->mutex);
	iint->flags &= ~IMA_DONE_MASK;
	iint->measured_pcrs = 0;
	mutex_unlock(&iint->mutex);
}

static int ima_file_truncate(struct file *file)
{
	ima_forget_done(file_inode(file));
	return 0;
}

static int ima_path_truncate(const struct path *path)
{
	ima_forget_done(d_backing_inode(path->dentry));
	return 0;
}

/* The RSA signature template is never loaded as a module. */
static int ima_kernel_module_request(char *kmod_name)
{
	static const char pkcs1pad[] = "crypto-pkcs1pad(rsa,";

	// The terminating zero is left out of the comparison, so this is a prefix test:
	// "crypto-pkcs1pad(rsa,sha256)" gives -EINVAL and "crypto-sha256" gives 0.
	return strncmp(kmod_name, pkcs1pad, sizeof(pkcs1pad) - 1) == 0 ? -EINVAL : 0;
}

/* A partial read by the kernel is measured over the whole file now. */
static int ima_read_file(struct file *file, enum kernel_read_file_id read_id, bool contents)
{
	// When the whole contents are to be read, the work is left to ima_post_read_file, which has
	// the buffer.
	if (contents || !file)
		return 0;
	enum ima_hooks func = read_id < READING_MAX_ID && read_idmap[read_id] != NONE ? read_idmap[read_id]
										      : FILE_CHECK;

	return process_measurement(file, current_cred(), 0, nullptr, 0, MAY_READ, func);
}

static int ima_post_read_file(struct file *file, char *buf, loff_t size, enum kernel_read_file_id read_id)
{
	if (!file && read_id == READING_X509_CERTIFICATE)
		return 0;
	// Nothing can be appraised without a file and its bytes, so enforcement refuses. The
	// certificate case above has to come first to escape this.
	if (!file || !buf || size == 0)
		return (ima_appraise & IMA_APPRAISE_ENFORCE) ? -EACCES : 0;
	enum ima_hooks func = read_id < READING_MAX_ID && read_idmap[read_id] != NONE ? read_idmap[read_id]
										      : FILE_CHECK;

	return process_measurement(file, current_cred(), 0, buf, size, MAY_READ, func);
}

/* Loads with no file behind them cannot be appraised: refused where the
 * policy appraises what they load. */
static int ima_load_data(enum kernel_load_data_id id, bool contents)
{
	bool enforce = ima_appraise & IMA_APPRAISE_ENFORCE;

	switch (id) {
	case LOADING_KEXEC_IMAGE:
		if (arch_get_secureboot() || (enforce && (ima_appraise & IMA_APPRAISE_KEXEC))) {
			pr_err("ima: impossible to appraise a kernel image without a file descriptor; try using kexec_file_load syscall.\n");
			return -EACCES;
		}
		break;
	case LOADING_FIRMWARE:
		if (enforce && (ima_appraise & IMA_APPRAISE_FIRMWARE) && !contents) {
			pr_err("ima: Prevent firmware sysfs fallback loading.\n");
			return -EACCES;
		}
		break;
	case LOADING_MODULE:
		if (!is_module_sig_enforced() && enforce && (ima_appraise & IMA_APPRAISE_MODULES)) {
			pr_err("ima: impossible to appraise a module without a file descriptor. sig_enforce kernel parameter might help\n");
			return -EACCES;
		}
		break;
	default:
		break;
	}
	return 0;
}

/* A module image loaded from memory is measured as labelled data. */
static int ima_post_load_data(char *buf, loff_t size, enum kernel_load_data_id load_id, const char *description)
{
	if (load_id == LOADING_FIRMWARE && (ima_appraise & IMA_APPRAISE_ENFORCE) &&
	    (ima_appraise & IMA_APPRAISE_FIRMWARE)) {
		pr_err("ima: Prevent firmware loading_store.\n");
		return -EACCES;
	}
	if (load_id == LOADING_MODULE && buf && size)
		process_buffer_measurement(nullptr, buf, (int)size, "init_module", CRITICAL_DATA, 0, "modules", true,
					   nullptr, 0);
	return 0;
}

int ima_add_boot_aggregate(void)
{
	static const char op[] = "add_boot_aggregate";
	const char *audit_cause = "ENOMEM";
	struct ima_template_entry *entry;
	struct ima_iint_cache tmp_iint = {};
	struct ima_max_digest_data hash = {};
	struct ima_event_data event_data = {};
	int result;

	event_data.iint = &tmp_iint;
	event_data.filename = (const unsigned char *)boot_aggregate_name;
	// Without a TPM the aggregate of its registers is all zeros.
	hash.hdr.algo = (u8)ima_hash_algo;
	hash.hdr.length = (u8)hash_digest_size[ima_hash_algo];
	tmp_iint.ima_hash = (struct ima_digest_data *)&hash;

	// The temporary record lives on the stack and lends its digest just for this call; the
	// all-zero digest gets the length of the configured algorithm.
	result = ima_alloc_init_template(&event_data, &entry, nullptr);
	if (result < 0) {
		audit_cause = "alloc_entry";
		goto err_out;
	}
	result = ima_store_template(entry, 0, nullptr, (const unsigned char *)boot_aggregate_name,
				    CONFIG_IMA_MEASURE_PCR_IDX);
	if (result < 0) {
		// An entry that could not be stored still belongs to this function. After success it must
		// not be freed here.
		ima_free_template_entry(entry);
		audit_cause = "store_entry";
		goto err_out;
	}
	return 0;
err_out:
	integrity_audit_msg(AUDIT_INTEGRITY_PCR, nullptr, (const unsigned char *)boot_aggregate_name, op, audit_cause,
			    result, 0);
	return result;
}

// The steps depend on each other: the aggregate needs the hash and the template. The policy comes
// after the aggregate because ima_policy_flag stays 0 until then and process_measurement returns
// early, so no file is listed ahead of it.
static int __init ima_init(void)
{
	int rc;

	ima_appraise_parse_cmdline();
	pr_info("ima: No TPM chip found, activating TPM-bypass!\n");
	rc = ima_init_crypto();
	if (rc)
		return rc;
	rc = ima_init_template();
	if (rc)
		return rc;
	ima_load_kexec_buffer();
	rc = ima_add_boot_aggregate();
	if (rc)
		return rc;
	ima_init_policy();
	rc = ima_fs_init();
	if (rc)
		return rc;
	ima_measure_kernel_version();
	ima_init_key_queue();
	return 0;
}

static int __init init_ima(void)
{
	ima_init_template_list();
	int error = ima_init();

	if (error)
		return error;
	ima_update_policy_flags();
	return 0;
}
late_initcall(init_ima);

} // extern "C"

static struct security_hook_list ima_hooks[] = {
	HVK_HOOK_INIT(bprm_check_security, ima_bprm_check),
	HVK_HOOK_INIT(file_post_open, ima_file_check),
	HVK_HOOK_INIT(inode_post_create_tmpfile, ima_post_create_tmpfile),
	HVK_HOOK_INIT(file_release, ima_file_free),
	HVK_HOOK_INIT(mmap_file, ima_file_mmap),
	HVK_HOOK_INIT(file_mprotect, ima_file_mprotect),
	HVK_HOOK_INIT(file_truncate, ima_file_truncate),
	HVK_HOOK_INIT(path_post_mknod, ima_post_path_mknod),
	HVK_HOOK_INIT(kernel_load_data, ima_load_data),
	HVK_HOOK_INIT(kernel_post_load_data, ima_post_load_data),
	HVK_HOOK_INIT(kernel_read_file, ima_read_file),
	HVK_HOOK_INIT(kernel_post_read_file, ima_post_read_file),
	HVK_HOOK_INIT(path_truncate, ima_path_truncate),
	HVK_HOOK_INIT(kernel_module_request, ima_kernel_module_request),
	HVK_HOOK_INIT(inode_free_security_rcu, ima_inode_free_rcu),
	HVK_HOOK_INIT(key_post_create_or_update, ima_post_key_create_or_update),
};

static const struct hvk_id ima_hvkid = {.name = "ima", .id = HVK_ID_IMA};

extern "C" int init_ima_hvk(void)
{
	// The cache has to exist before hooks that allocate from it are registered.
	ima_iintcache_init();
	security_add_hooks(ima_hooks, ARRAY_SIZE(ima_hooks), &ima_hvkid);
	init_ima_appraise_hvk(&ima_hvkid);
	return 0;
}
