// Measurements of buffers that have no file of their own: labelled kernel
// data (the kernel release at start-up, module images loaded from
// memory, kexec command lines). The buffer is hashed with the default algorithm and listed
// with the "ima-buf" template, or only its digest when asked to hash.
#include <korvu/errno.h>
#include <korvu/file.h>
#include <korvu/fs.h>
#include <korvu/ima.h>
#include <korvu/cred.h>
#include <korvu/kernel.h>
#include <korvu/slab.h>
#include <korvu/string.h>
#include <korvu/utsname.h>

#include "ima.h"

namespace {

// Indexed directly by the ima_hooks value, so the order of names must follow the enum; the audit
// call at the end of process_buffer_measurement uses SETXATTR_CHECK as its upper bound.
const char *const ima_hooks_measure_str[] = {
	"none",		     "file_check",	   "mmap_check",	    "mmap_check_reqprot",
	"bprm_check",	     "creds_check",	   "post_setattr",	    "module_check",
	"firmware_check",    "kexec_kernel_check", "kexec_initramfs_check", "policy_check",
	"kexec_cmdline",     "key_check",	   "critical_data",	    "setxattr_check",
};

} // namespace

extern "C" {

// Returns 1 when only the digest was produced, a negative code on failure or when there is nothing
// to do, and otherwise what ima_store_template gave. The early -EINVAL and -ENOENT returns leave
// no audit record.
int process_buffer_measurement(struct inode *inode, const void *buf, int size, const char *eventname,
			       enum ima_hooks func, int pcr, const char *func_data, bool buf_hash, u8 *digest,
			       size_t digest_len)
{
	struct ima_template_desc *template_desc = nullptr;
	struct ima_max_digest_data hash = {};
	struct ima_iint_cache iint = {};
	struct ima_event_data event_data = {};
	struct ima_template_entry *entry = nullptr;
	u8 digest_hash[IMA_MAX_DIGEST_SIZE];
	const char *audit_cause = "ENOMEM";
	int len = hash_digest_size[ima_hash_algo];
	int action = 0, ret = 0;

	// Checked before any work, so a short buffer is never partly filled: with SHA-256 the digest
	// takes 32 bytes, and a digest_len of 20 is refused.
	if (digest && digest_len < (size_t)len)
		return -EINVAL;
	if (!ima_policy_flag && !digest)
		return -ENOENT;
	template_desc = ima_template_desc_buf();
	if (!template_desc) {
		ret = -EINVAL;
		audit_cause = "ima_template_desc_buf";
		goto out;
	}
	if (func != NONE) {
		// The policy gets pcr and template_desc by address, so a matching rule can replace the
		// caller's PCR and the default template chosen above. A pcr still 0 afterwards becomes the
		// configured one.
		action = ima_match_policy(&nop_mnt_idmap, inode, current_cred(), 0, func, 0,
					  ima_policy_flag & (int)IMA_MEASURE, &pcr, &template_desc, func_data, nullptr);
		if (!(action & IMA_MEASURE) && !digest)
			return -ENOENT;
	}
	if (!pcr)
		pcr = CONFIG_IMA_MEASURE_PCR_IDX;

	// The record and its digest both live on the stack, so nothing here needs freeing. The
	// algorithm must be set before hashing, because ima_calc_buffer_hash picks its transform from
	// the header.
	iint.ima_hash = (struct ima_digest_data *)&hash;
	hash.hdr.algo = (u8)ima_hash_algo;
	hash.hdr.length = (u8)len;
	event_data.iint = &iint;
	event_data.filename = (const unsigned char *)eventname;
	event_data.buf = buf;
	event_data.buf_len = size;

	ret = ima_calc_buffer_hash(buf, size, iint.ima_hash);
	if (ret < 0) {
		audit_cause = "hashing_error";
		goto out;
	}
	if (buf_hash) {
		// The first digest is copied out because the second pass writes its result over
		// hash.digest. The entry then carries this copy instead of the data: with SHA-256, a
		// 5000-byte buffer is listed as 32 bytes.
		memcpy(digest_hash, hash.digest, len);
		ret = ima_calc_buffer_hash(digest_hash, len, iint.ima_hash);
		if (ret < 0) {
			audit_cause = "hashing_error";
			goto out;
		}
		event_data.buf = digest_hash;
		event_data.buf_len = len;
	}
	// Filled before the policy result is applied, so a caller asking for the digest gets it even
	// when nothing is listed.
	if (digest)
		memcpy(digest, hash.digest, len);
	if (!ima_policy_flag || (func != NONE && !(action & IMA_MEASURE)))
		return 1;

	ret = ima_alloc_init_template(&event_data, &entry, template_desc);
	if (ret < 0) {
		audit_cause = "alloc_entry";
		goto out;
	}
	// The audit record names the event: the buffer itself need not be a
	// string.
	ret = ima_store_template(entry, 0, nullptr, (const unsigned char *)eventname, pcr);
	if (ret < 0) {
		audit_cause = "store_entry";
		// The entry is freed here only when storing failed; after a successful store the
		// measurement list refers to it.
		ima_free_template_entry(entry);
	}
out:
	if (ret < 0)
		integrity_audit_message(AUDIT_INTEGRITY_PCR, nullptr, (const unsigned char *)eventname,
					func <= SETXATTR_CHECK ? ima_hooks_measure_str[func] : "measuring_none",
					audit_cause, ret, 0, ret);
	return ret;
}

// The label goes to the policy as func_data for rules to match on, while event_name becomes the
// name in the list entry. A missing name, label or buffer, or a zero length, gives -ENOPARAM.
int ima_measure_critical_data(const char *event_label, const char *event_name, const void *buf, size_t buf_len,
			      bool hash, u8 *digest, size_t digest_len)
{
	if (!event_name || !event_label || !buf || !buf_len)
		return -ENOPARAM;
	return process_buffer_measurement(nullptr, buf, (int)buf_len, event_name, CRITICAL_DATA, 0, event_label, hash,
					  digest, digest_len);
}

/* A kexec command line belongs to the kernel file it was given with. */
void ima_kexec_cmdline(int kernel_fd, const void *buf, int size)
{
	struct fd f;

	if (!buf || !size)
		return;
	f = fdget(kernel_fd);
	if (!fd_file(f))
		return;
	process_buffer_measurement(file_inode(fd_file(f)), buf, size, "kexec-cmdline", KEXEC_CMDLINE, 0, nullptr,
				   false, nullptr, 0);
	// The reference is held until the measurement is done, since the inode handed to the policy
	// comes from this file.
	fdput(f);
}

void ima_measure_kernel_version(void)
{
	const char *release = init_uts_ns.name.release;

	ima_measure_critical_data("kernel_info", "kernel_version", release, strlen(release), false, nullptr, 0);
}

} // extern "C"

// The digest IMA holds for a file, computed on demand into a private
// record when none is current; the file's own record is never changed.
static int __ima_inode_hash(struct inode *inode, struct file *file, char *buf, size_t buf_size)
{
	struct ima_iint_cache *iint = nullptr, tmp_iint;
	int hash_algo;

	if (ima_policy_flag) {
		iint = ima_iint_find(inode);
		if (iint)
			mutex_lock(&iint->mutex);
	}
	// Only a caller with an open file can have the hash computed; ima_inode_hash passes none and
	// so gets just what is already collected. The cached record's mutex is dropped first, as the
	// private one replaces it.
	if ((!iint || !(iint->flags & IMA_COLLECTED)) && file) {
		if (iint)
			mutex_unlock(&iint->mutex);
		memset(&tmp_iint, 0, sizeof(tmp_iint));
		mutex_init(&tmp_iint.mutex);
		int rc = ima_collect_measurement(&tmp_iint, file, nullptr, 0, (enum hash_algo)ima_hash_algo, nullptr);

		if (rc < 0) {
			if (rc != -ENOMEM)
				kfree(tmp_iint.ima_hash);
			return -EOPNOTSUPP;
		}
		iint = &tmp_iint;
		// Taken on the private record too, so the code below can unlock either kind the same way.
		mutex_lock(&iint->mutex);
	}
	if (!iint)
		return -EOPNOTSUPP;
	if (!iint->ima_hash || !(iint->flags & IMA_COLLECTED)) {
		mutex_unlock(&iint->mutex);
		return -EOPNOTSUPP;
	}
	if (buf) {
		// A short buffer gets a truncated digest and no error: 32 bytes into a buffer of 20 copies
		// the first 20. With a null buf only the algorithm is reported.
		size_t copied = min_t(size_t, iint->ima_hash->hdr.length, buf_size);

		memcpy(buf, iint->ima_hash->digest, copied);
	}
	hash_algo = iint->ima_hash->hdr.algo;
	mutex_unlock(&iint->mutex);
	// Only the private record's hash is owned here; a cached one stays with its record.
	if (iint == &tmp_iint)
		kfree(iint->ima_hash);
	return hash_algo;
}

extern "C" {

int ima_file_hash(struct file *file, char *buf, size_t buf_size)
{
	if (!file)
		return -EINVAL;
	return __ima_inode_hash(file_inode(file), file, buf, buf_size);
}

int ima_inode_hash(struct inode *inode, char *buf, size_t buf_size)
{
	if (!inode)
		return -EINVAL;
	return __ima_inode_hash(inode, nullptr, buf, buf_size);
}

enum hash_algo ima_get_current_hash_algo(void) { return (enum hash_algo)ima_hash_algo; }

} // extern "C"
