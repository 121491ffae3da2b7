// Measurements of buffers that have no file of their own: labelled kernel
// data (the kernel release at start-up, module images loaded from
// memory). The buffer is hashed with the default algorithm and listed
// with the "ima-buf" template, or only its digest when asked to hash.
#include <korvu/errno.h>
#include <korvu/fs.h>
#include <korvu/cred.h>
#include <korvu/string.h>
#include <korvu/utsname.h>

#include "ima.h"

namespace {

const char *const ima_hooks_measure_str[] = {
	"none",		     "file_check",	   "mmap_check",	    "mmap_check_reqprot",
	"bprm_check",	     "creds_check",	   "post_setattr",	    "module_check",
	"firmware_check",    "kexec_kernel_check", "kexec_initramfs_check", "policy_check",
	"kexec_cmdline",     "key_check",	   "critical_data",	    "setxattr_check",
};

} // namespace

extern "C" {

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

	(void)func_data;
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
		action = ima_match_policy(inode, current_cred(), 0, func, 0, ima_policy_flag & (int)IMA_MEASURE, &pcr,
					  &template_desc);
		if (!(action & IMA_MEASURE) && !digest)
			return -ENOENT;
	}
	if (!pcr)
		pcr = CONFIG_IMA_MEASURE_PCR_IDX;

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
		memcpy(digest_hash, hash.digest, len);
		ret = ima_calc_buffer_hash(digest_hash, len, iint.ima_hash);
		if (ret < 0) {
			audit_cause = "hashing_error";
			goto out;
		}
		event_data.buf = digest_hash;
		event_data.buf_len = len;
	}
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
		ima_free_template_entry(entry);
	}
out:
	if (ret < 0)
		integrity_audit_message(AUDIT_INTEGRITY_PCR, nullptr, (const unsigned char *)eventname,
					func <= SETXATTR_CHECK ? ima_hooks_measure_str[func] : "measuring_none",
					audit_cause, ret, 0, ret);
	return ret;
}

int ima_measure_critical_data(const char *event_label, const char *event_name, const void *buf, size_t buf_len,
			      bool hash, u8 *digest, size_t digest_len)
{
	if (!event_name || !event_label || !buf || !buf_len)
		return -ENOPARAM;
	return process_buffer_measurement(nullptr, buf, (int)buf_len, event_name, CRITICAL_DATA, 0, event_label, hash,
					  digest, digest_len);
}

void ima_measure_kernel_version(void)
{
	const char *release = init_uts_ns.name.release;

	ima_measure_critical_data("kernel_info", "kernel_version", release, strlen(release), false, nullptr, 0);
}

} // extern "C"
