// Building, storing and auditing measurements: a file's digest is
// collected once per change into its integrity record, an entry is built
// from the current template and added to the list, and the name recorded
// is the file's absolute path, or its bare name when no path can be made.
#include <korvu/audit.h>
#include <korvu/dcache.h>
#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/fs.h>
#include <korvu/fs_file.h>
#include <korvu/slab.h>
#include <korvu/stat.h>
#include <korvu/string.h>

#include "ima.h"

extern "C" {

// Turns an event on a file into a list entry. ima_collect_measurement comes first and puts the
// digest into the record; ima_store_measurement then has ima_alloc_init_template build an entry,
// passes it through ima_store_template and notes the register as done. ima_add_violation takes the
// same path without hashing the entry. Both callers free the entry themselves when storing fails.
// Flags in the record keep repeated calls from redoing finished work, so callers have to serialise
// access to it.
void ima_free_template_entry(struct ima_template_entry *entry)
{
	// Also works on a half-built entry: the allocation was zeroed, so slots not yet filled hold
	// null, which kfree accepts. The template pointer must already be set.
	for (int i = 0; i < entry->template_desc->num_fields; i++)
		kfree(entry->template_data[i].data);
	kfree(entry->digests);
	kfree(entry);
}

int ima_alloc_init_template(struct ima_event_data *event_data, struct ima_template_entry **entry,
			    struct ima_template_desc *desc)
{
	struct ima_template_desc *template_desc = desc ? desc : ima_template_desc_current();
	int result = 0;

	*entry = nullptr;
	// GFP_NOFS keeps memory reclaim from calling back into the file system, whose locks may be
	// held here.
	auto *e = (struct ima_template_entry *)kzalloc(sizeof(struct ima_template_entry) +
							       (size_t)template_desc->num_fields * sizeof(struct ima_field_data),
						       GFP_NOFS);

	if (!e)
		return -ENOMEM;
	e->digests = (struct tpm_digest *)kcalloc((size_t)ima_extra_slots, sizeof(*e->digests), GFP_NOFS);
	if (!e->digests) {
		kfree(e);
		return -ENOMEM;
	}
	// Set before the first initialiser runs, because the clean-up on failure reads the field count
	// through it.
	e->template_desc = template_desc;
	for (int i = 0; i < template_desc->num_fields; i++) {
		const struct ima_template_field *field = template_desc->fields[i];

		result = field->field_init(event_data, &e->template_data[i]);
		if (result != 0) {
			ima_free_template_entry(e);
			return result;
		}
		// The length prefix counts too: a 34-byte field adds 38.
		e->template_data_len += sizeof(u32) + e->template_data[i].len;
	}
	*entry = e;
	return 0;
}

int ima_store_template(struct ima_template_entry *entry, int violation, struct inode *inode,
		       const unsigned char *filename, int pcr)
{
	static const char op[] = "add_template_measure";

	// A violation has no digest that could be trusted, so the entry is passed on unhashed and the
	// flag tells ima_add_template_entry so.
	if (!violation) {
		int result = ima_calc_field_array_hash(&entry->template_data[0], entry);

		if (result < 0) {
			integrity_audit_msg(AUDIT_INTEGRITY_PCR, inode, (const unsigned char *)entry->template_desc->name,
					    op, "hashing_error", result, 0);
			return result;
		}
	}
	entry->pcr = pcr;
	return ima_add_template_entry(entry, violation, op, inode, filename);
}

void ima_add_violation(struct file *file, const unsigned char *filename, struct ima_iint_cache *iint,
		       const char *op, const char *cause)
{
	struct ima_template_entry *entry;
	struct inode *inode = file_inode(file);
	struct ima_event_data event_data = {};
	int result;

	event_data.iint = iint;
	event_data.file = file;
	event_data.filename = filename;
	event_data.violation = cause;

	atomic_long_inc(&ima_htable.violations);
	result = ima_alloc_init_template(&event_data, &entry, nullptr);
	if (result < 0) {
		result = -ENOMEM;
		goto err_out;
	}
	// Violations go to the default register 10 whatever register a rule names.
	result = ima_store_template(entry, 1, inode, filename, CONFIG_IMA_MEASURE_PCR_IDX);
	if (result < 0)
		ima_free_template_entry(entry);
err_out:
	// Reached on success as well, so a violation leaves an audit record even if its list entry was
	// lost.
	integrity_audit_msg(AUDIT_INTEGRITY_PCR, inode, filename, op, cause, result, 0);
}

int ima_collect_measurement(struct ima_iint_cache *iint, struct file *file, void *buf, loff_t size,
			    enum hash_algo algo, struct modsig *)
{
	struct inode *inode = file_inode(file);
	struct ima_max_digest_data hash = {};
	struct kstat stat;
	u64 i_version = 0;
	int result = 0;

	if (iint->flags & IMA_COLLECTED)
		return 0;
	// Read before hashing: a write that comes during the hashing then leaves an older cookie in
	// the record, and the change can still be noticed.
	if (vfs_getattr_nosec(&file->f_path, &stat, STATX_CHANGE_COOKIE, AT_STATX_SYNC_AS_STAT) == 0 &&
	    (stat.result_mask & STATX_CHANGE_COOKIE))
		i_version = stat.change_cookie;
	hash.hdr.algo = (u8)algo;
	hash.hdr.length = (u8)hash_digest_size[algo];

	// No file system here offers verity digests, so a rule asking for
	// one finds none.
	if (iint->flags & IMA_VERITY_REQUIRED) {
		result = -ENODATA;
	} else if (buf) {
		result = ima_calc_buffer_hash(buf, size, (struct ima_digest_data *)&hash);
	} else {
		result = ima_calc_file_hash(file, (struct ima_digest_data *)&hash);
	}
	// After -EBADF or -EINVAL the record still receives a digest buffer, with the right algorithm
	// and length, so later code finds one. IMA_COLLECTED stays clear and the error is still
	// returned. Other errors leave the previous digest in place.
	if (result && result != -EBADF && result != -EINVAL)
		goto out;

	{
		size_t length = sizeof(hash.hdr) + hash.hdr.length;
		// Goes through a temporary because a failed krealloc keeps the old block, which the record
		// must not lose. A SHA-256 digest needs 4 + 32 = 36 bytes.
		auto *tmp = (struct ima_digest_data *)krealloc(iint->ima_hash, length, GFP_NOFS);

		if (!tmp) {
			result = -ENOMEM;
			goto out;
		}
		iint->ima_hash = tmp;
		memcpy(iint->ima_hash, &hash, length);
		iint->real_inode.version = i_version;
	}
	if (!result)
		iint->flags |= IMA_COLLECTED;
out:
	if (result) {
		const char *cause = (file->f_flags & O_DIRECT)		 ? "failed(directio)"
				    : (iint->flags & IMA_VERITY_REQUIRED) ? "no-verity-digest"
									  : "failed";
		struct name_snapshot filename;

		// The snapshot keeps the name stable while it is printed, as a rename could replace it at
		// any moment.
		take_dentry_name_snapshot(&filename, file->f_path.dentry);
		integrity_audit_msg(AUDIT_INTEGRITY_DATA, inode, (const unsigned char *)filename.name.name,
				    "collect_data", cause, result, 0);
		release_dentry_name_snapshot(&filename);
	}
	return result;
}

void ima_store_measurement(struct ima_iint_cache *iint, struct file *file, const unsigned char *filename,
			   struct evm_ima_xattr_data *xattr_value, int xattr_len, const struct modsig *modsig, int pcr,
			   struct ima_template_desc *template_desc)
{
	static const char op[] = "add_template_measure";
	struct inode *inode = file_inode(file);
	struct ima_template_entry *entry;
	struct ima_event_data event_data = {};
	int result;

	// Register 10, for example, tests bit 0x400.
	if (iint->measured_pcrs & (1UL << pcr))
		return;
	event_data.iint = iint;
	event_data.file = file;
	event_data.filename = filename;
	event_data.xattr_value = xattr_value;
	event_data.xattr_len = xattr_len;
	event_data.modsig = modsig;

	result = ima_alloc_init_template(&event_data, &entry, template_desc);
	if (result < 0) {
		integrity_audit_msg(AUDIT_INTEGRITY_PCR, inode, filename, op, "ENOMEM", result, 0);
		return;
	}
	result = ima_store_template(entry, 0, inode, filename, pcr);
	// -EEXIST means the same measurement is already listed, which is as good as stored, though
	// this duplicate entry is still freed below. Files opened with O_DIRECT are not marked, so
	// they are tried again next time.
	if ((!result || result == -EEXIST) && !(file->f_flags & O_DIRECT)) {
		iint->flags |= IMA_MEASURED;
		iint->measured_pcrs |= (1UL << pcr);
	}
	if (result < 0)
		ima_free_template_entry(entry);
}

void ima_audit_measurement(struct ima_iint_cache *iint, const unsigned char *filename)
{
	static const char hex[] = "0123456789abcdef";
	char hash[2 * IMA_MAX_DIGEST_SIZE + 1];
	struct ima_digest_data *h = iint->ima_hash;

	if (iint->flags & IMA_AUDITED || !h)
		return;
	// High half of the byte first: 0x3f becomes "3f". A 32-byte digest fills 64 characters and the
	// terminator lands at index 64.
	for (int i = 0; i < h->hdr.length; i++) {
		hash[2 * i] = hex[h->digest[i] >> 4];
		hash[2 * i + 1] = hex[h->digest[i] & 15];
	}
	hash[2 * h->hdr.length] = '\0';

	struct audit_buffer *ab = audit_log_start(nullptr, GFP_KERNEL, AUDIT_INTEGRITY_RULE);

	if (!ab)
		return;
	audit_log_format(ab, "file=");
	// File names may hold quotes or control characters, which this call encodes so that they
	// cannot forge parts of the record.
	audit_log_untrustedstring(ab, (const char *)filename);
	audit_log_format(ab, " hash=\"%s:%s\"", hash_algo_name[h->hdr.algo], hash);
	audit_log_task_info(ab);
	audit_log_end(ab);
	// Set only once the record is written; if no audit buffer was available, the next call tries
	// again.
	iint->flags |= IMA_AUDITED;
}

const char *ima_d_path(const struct path *path, char **pathbuf, char *namebuf)
{
	char *pathname = nullptr;

	*pathbuf = (char *)kmalloc(PATH_MAX, GFP_KERNEL);
	if (*pathbuf) {
		pathname = d_absolute_path(path, *pathbuf, PATH_MAX);
		if (IS_ERR(pathname)) {
			// Clearing the pointer lets the caller free it unconditionally, and leads to the
			// fallback on the bare name.
			kfree(*pathbuf);
			*pathbuf = nullptr;
			pathname = nullptr;
		}
	}
	if (!pathname) {
		struct name_snapshot filename;

		take_dentry_name_snapshot(&filename, path->dentry);
		strscpy(namebuf, (const char *)filename.name.name, IMA_EVENT_NAME_LEN_MAX);
		release_dentry_name_snapshot(&filename);
		pathname = namebuf;
	}
	return pathname;
}

} // extern "C"
