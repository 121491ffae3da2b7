// The measurement files under securityfs "integrity/ima": the list in the
// binary form a verifier replays and in text, one pair per digest slot
// (SHA-1 alone without a TPM), the two counters and the policy file,
// written once per boot.
#include <korvu/dcache.h>
#include <korvu/byteorder.h>
#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/fs.h>
#include <korvu/fs_file.h>
#include <korvu/init.h>
#include <korvu/kernel_read_file.h>
#include <korvu/mutex.h>
#include <korvu/printk.h>
#include <korvu/slab.h>
#include <korvu/vmalloc.h>
#include <korvu/rculist.h>
#include <korvu/security.h>
#include <korvu/seq_file.h>
#include <korvu/sprintf.h>
#include <korvu/string.h>

#include "ima.h"

extern "C" {

/* Byte order of the binary list: this little-endian platform's own order
 * already is the canonical one, so the parameter changes nothing. */
bool ima_canonical_fmt;

// Any text after the parameter name is ignored, and returning 1 marks the option as handled.
static int __init default_canonical_fmt_setup(char *)
{
	ima_canonical_fmt = true;
	return 1;
}
__setup("ima_canonical_fmt", default_canonical_fmt_setup);

// Writes raw bytes one at a time, so zero bytes inside digests and length words go out like any
// others. A datalen of zero or less writes nothing.
void ima_putc(struct seq_file *m, const void *data, int datalen)
{
	const char *p = (const char *)data;

	while (datalen-- > 0)
		seq_putc(m, *p++);
}

} // extern "C"

namespace {

struct dentry *ima_dir;
struct dentry *ima_symlink;

ssize_t ima_show_counter(char __user *buf, size_t count, loff_t *ppos, atomic_long_t *val)
{
	// A 64-bit long needs at most 20 characters, so with newline and terminator 32 bytes are
	// enough. The value is formatted anew on each read, and simple_read_from_buffer uses ppos to
	// end the file.
	char tmpbuf[32];
	ssize_t len = scnprintf(tmpbuf, sizeof(tmpbuf), "%li\n", atomic_long_read(val));

	return simple_read_from_buffer(buf, count, ppos, tmpbuf, (size_t)len);
}

ssize_t ima_show_htable_violations(struct file *, char __user *buf, size_t count, loff_t *ppos)
{
	return ima_show_counter(buf, count, ppos, &ima_htable.violations);
}

ssize_t ima_show_measurements_count(struct file *, char __user *buf, size_t count, loff_t *ppos)
{
	return ima_show_counter(buf, count, ppos, &ima_htable.len);
}

const struct file_operations ima_htable_violations_ops = {
	.llseek = generic_file_llseek,
	.read = ima_show_htable_violations,
};

const struct file_operations ima_measurements_count_ops = {
	.llseek = generic_file_llseek,
	.read = ima_show_measurements_count,
};

// The list only grows and its entries live as long as the system, so an
// iteration needs no lock between its steps.
void *ima_measurements_start(struct seq_file *, loff_t *pos)
{
	// Counts down from the head on each call, so resuming a long list costs a walk: at position 2
	// the test fails for l of 2 and 1 and succeeds at 0, on the third entry. A position past the
	// end returns null, which ends the output.
	loff_t l = *pos;
	struct ima_queue_entry *qe, *found = nullptr;

	rcu_read_lock();
	list_for_each_entry_rcu(qe, &ima_measurements, later) {
		if (!l--) {
			found = qe;
			break;
		}
	}
	rcu_read_unlock();
	return found;
}

void *ima_measurements_next(struct seq_file *, void *v, loff_t *pos)
{
	auto *qe = (struct ima_queue_entry *)v;

	rcu_read_lock();
	// The list is circular, so a next pointer equal to the head means v was the last entry. The
	// position is advanced in that case as well, so a later start does not show the last entry
	// again.
	struct list_head *next = rcu_dereference(qe->later.next);
	rcu_read_unlock();
	(*pos)++;
	return next == &ima_measurements ? nullptr : list_entry(next, struct ima_queue_entry, later);
}

// Nothing to release: start and next both drop the RCU read lock before returning.
void ima_measurements_stop(struct seq_file *, void *) {}

// A template without a name is identified by its format string, in both the binary and the text
// list.
const char *template_title(const struct ima_template_entry *e)
{
	return e->template_desc->name[0] ? e->template_desc->name : e->template_desc->fmt;
}

// Writes one record as PCR, SHA-1 digest, name length, name, data length and fields. For "ima-buf"
// that is 4 + 20 + 4 + 7 + 4 = 39 bytes before the first field. The order and widths are the
// format a verifier parses, so they must not change.
int ima_measurements_show(struct seq_file *m, void *v)
{
	auto *qe = (struct ima_queue_entry *)v;
	struct ima_template_entry *e = qe->entry;

	if (!e)
		return -1;
	const char *name = template_title(e);
	u32 pcr = cpu_to_le32((u32)e->pcr);
	u32 namelen = cpu_to_le32((u32)strlen(name));
	bool is_ima_template = strcmp(name, "ima") == 0;

	ima_putc(m, &pcr, sizeof(pcr));
	ima_putc(m, e->digests[ima_sha1_idx].digest, TPM_DIGEST_SIZE);
	ima_putc(m, &namelen, sizeof(namelen));
	ima_putc(m, name, (int)strlen(name));
	// Records of the "ima" template carry no total data length; a reader has to know their layout
	// from the name.
	if (!is_ima_template) {
		u32 len = cpu_to_le32(e->template_data_len);

		ima_putc(m, &len, sizeof(len));
	}
	for (int i = 0; i < e->template_desc->num_fields; i++) {
		// The "ima" template keeps its older field encoding: the digest goes out without a length
		// and the name in the old string form. Fields of other templates use the plain binary
		// form.
		enum ima_show_type show = IMA_SHOW_BINARY;
		const struct ima_template_field *field = e->template_desc->fields[i];

		if (is_ima_template && strcmp(field->field_id, "d") == 0)
			show = IMA_SHOW_BINARY_NO_FIELD_LEN;
		if (is_ima_template && strcmp(field->field_id, "n") == 0)
			show = IMA_SHOW_BINARY_OLD_STRING_FMT;
		field->field_show(m, show, &e->template_data[i]);
	}
	return 0;
}

int ima_ascii_measurements_show(struct seq_file *m, void *v)
{
	auto *qe = (struct ima_queue_entry *)v;
	struct ima_template_entry *e = qe->entry;

	if (!e)
		return -1;
	// The PCR is padded to two columns, so 9 prints as " 9" and 10 as "10".
	seq_printf(m, "%2d ", e->pcr);
	for (int i = 0; i < TPM_DIGEST_SIZE; i++)
		seq_printf(m, "%02x", e->digests[ima_sha1_idx].digest[i]);
	seq_printf(m, " %s", template_title(e));
	for (int i = 0; i < e->template_desc->num_fields; i++) {
		seq_putc(m, ' ');
		// The separating space is already out, so an empty field leaves two spaces in a row and
		// the later columns can still be told apart.
		if (e->template_data[i].len == 0)
			continue;
		e->template_desc->fields[i]->field_show(m, IMA_SHOW_ASCII, &e->template_data[i]);
	}
	seq_putc(m, '\n');
	return 0;
}

const struct seq_operations ima_measurments_seqops = {
	.start = ima_measurements_start,
	.stop = ima_measurements_stop,
	.next = ima_measurements_next,
	.show = ima_measurements_show,
};

const struct seq_operations ima_ascii_measurements_seqops = {
	.start = ima_measurements_start,
	.stop = ima_measurements_stop,
	.next = ima_measurements_next,
	.show = ima_ascii_measurements_show,
};

int ima_measurements_open(struct inode *, struct file *file) { return seq_open(file, &ima_measurments_seqops); }

int ima_ascii_measurements_open(struct inode *, struct file *file)
{
	return seq_open(file, &ima_ascii_measurements_seqops);
}

const struct file_operations ima_measurements_ops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = ima_measurements_open,
	.release = seq_release,
};

const struct file_operations ima_ascii_measurements_ops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = ima_ascii_measurements_open,
	.release = seq_release,
};

// The policy file: one writer at a time, rules collected until the
// close, committed then or discarded; after the first successful load the
// file itself goes, so a custom policy is loaded once per boot.
constexpr int IMA_FS_BUSY = 0;
// The busy bit is set by a successful open and cleared only when a load fails; after a successful
// load it stays set, so no further open gets through.
unsigned long ima_fs_flags;
// Any failed write turns this false for the whole load, and later good writes do not restore it.
// ima_release_policy sets it back to true once the rules are discarded.
bool valid_policy = true;
// Held while rules are parsed. The busy bit admits a single open, but several threads or processes
// can share that descriptor and write at once.
DEFINE_MUTEX(ima_write_mutex);
struct dentry *ima_policy_file;

// Loads every rule of a policy file named by its absolute path; the read
// is itself put to the policy as POLICY_CHECK.
ssize_t ima_read_policy(char *path)
{
	void *data = nullptr;
	char *text, *datap;
	ssize_t rc, pathlen = (ssize_t)strlen(path);
	size_t size;

	// pathlen was taken before the newline is cut off, so the return value covers all the bytes
	// written: "/etc/policy\n" opens "/etc/policy" and returns 12.
	datap = path;
	strsep(&datap, "\n");
	rc = kernel_read_file_from_path(path, 0, &data, INT_MAX, nullptr, READING_POLICY);
	if (rc < 0) {
		pr_err("ima: Unable to open file: %s (%d)", path, (int)rc);
		return rc;
	}
	// The rule parser works on terminated text.
	size = (size_t)rc;
	text = (char *)vmalloc(size + 1);
	if (!text) {
		vfree(data);
		return -ENOMEM;
	}
	memcpy(text, data, size);
	text[size] = '\0';
	vfree(data);
	rc = 0;
	datap = text;
	while (size > 0) {
		char *line = datap;

		// A non-negative result is the number of bytes used, which moves on to the next rule. On
		// an error the rules already added stay collected; the failed write makes the close
		// discard them.
		rc = ima_parse_add_rule(datap);
		if (rc < 0)
			break;
		pr_debug("ima: rule: %s\n", line);
		// Keeps the unsigned size from wrapping: with 10 bytes left and a result of 11, 10 are
		// taken and the loop ends.
		if ((size_t)rc > size)
			rc = (ssize_t)size;
		size -= (size_t)rc;
		datap += rc;
	}
	vfree(text);
	if (rc < 0)
		return rc;
	if (size != 0)
		return -EINVAL;
	return pathlen;
}

ssize_t ima_write_policy(struct file *, const char __user *buf, size_t datalen, loff_t *ppos)
{
	char *data;
	ssize_t result;

	// Longer writes are cut to one byte less than a page, leaving room for the terminator; with
	// 4096-byte pages a 5000-byte write is taken as 4095.
	if (datalen >= PAGE_SIZE)
		datalen = PAGE_SIZE - 1;
	result = -EINVAL;
	// ppos is not advanced here, so successive plain writes each start at 0, while a write at
	// another offset fails and spoils the load.
	if (*ppos != 0)
		goto out;
	data = (char *)memdup_user_nul(buf, datalen);
	if (IS_ERR(data)) {
		result = PTR_ERR(data);
		goto out;
	}
	result = mutex_lock_interruptible(&ima_write_mutex);
	if (result < 0)
		goto out_free;
	// A leading slash makes the data a path to a policy file; anything else is parsed as rule
	// text. When the policy itself must be appraised, rule text is refused because only a file can
	// carry a signature.
	if (data[0] == '/') {
		result = ima_read_policy(data);
	} else if (ima_appraise & IMA_APPRAISE_POLICY) {
		pr_err("ima: signed policy file (specified as an absolute pathname) required\n");
		integrity_audit_msg(AUDIT_INTEGRITY_STATUS, nullptr, nullptr, "policy_update", "signed policy required",
				    1, 0);
		result = -EACCES;
	} else {
		result = ima_parse_add_rule(data);
	}
	mutex_unlock(&ima_write_mutex);
out_free:
	kfree(data);
out:
	// Reached by every failure, including a bad offset, a failed copy from user space or a signal
	// while waiting for the mutex.
	if (result < 0)
		valid_policy = false;
	return result;
}

} // namespace

extern "C" {

int ima_open_policy(struct inode *, struct file *filp)
{
	if ((filp->f_flags & O_ACCMODE) != O_WRONLY)
		return -EACCES;
	// Testing and setting the bit is one atomic step, so of two simultaneous opens one succeeds
	// and the other gets -EBUSY.
	if (test_and_set_bit(IMA_FS_BUSY, &ima_fs_flags))
		return -EBUSY;
	return 0;
}

int ima_release_policy(struct inode *, struct file *file)
{
	const char *cause = valid_policy ? "completed" : "failed";

	// A reader never gets this far: the open refuses it.
	if ((file->f_flags & O_ACCMODE) == O_RDONLY)
		return 0;
	// The collected rules are checked as a whole only if each write succeeded; a failure here is
	// treated like a failed write.
	if (valid_policy && ima_check_policy() < 0) {
		cause = "failed";
		valid_policy = false;
	}
	pr_info("ima: policy update %s\n", cause);
	integrity_audit_msg(AUDIT_INTEGRITY_STATUS, nullptr, nullptr, "policy_update", cause, !valid_policy, 0);
	if (!valid_policy) {
		ima_delete_rules();
		// Reset before the busy bit is cleared, so the next writer cannot open the file while the
		// old failure is still recorded.
		valid_policy = true;
		clear_bit(IMA_FS_BUSY, &ima_fs_flags);
		return 0;
	}
	// The new rules take effect before the file goes away.
	ima_update_policy();
	securityfs_remove(ima_policy_file);
	ima_policy_file = nullptr;
	return 0;
}

} // extern "C"

namespace {

const struct file_operations ima_measure_policy_ops = {
	.llseek = generic_file_llseek,
	.read = seq_read,
	.write = ima_write_policy,
	.open = ima_open_policy,
	.release = ima_release_policy,
};

} // namespace

extern "C" {

int __init ima_fs_init(void)
{
	struct dentry *d;
	int ret = integrity_fs_init();

	if (ret)
		return ret;
	ima_dir = securityfs_create_dir("ima", integrity_dir);
	if (IS_ERR(ima_dir))
		return (int)PTR_ERR(ima_dir);
	// Sits at the top of securityfs, outside ima_dir, so the error path has to remove it
	// separately.
	ima_symlink = securityfs_create_symlink("ima", nullptr, "integrity/ima", nullptr);
	if (IS_ERR(ima_symlink)) {
		ret = (int)PTR_ERR(ima_symlink);
		goto out;
	}
	// Without a TPM the SHA-1 slot is the only one published.
	d = securityfs_create_file("ascii_runtime_measurements_sha1", S_IRUSR | S_IRGRP, ima_dir, nullptr,
				   &ima_ascii_measurements_ops);
	// Each step runs only if the one before it succeeded, so d ends up holding the first error,
	// and that is the code returned.
	if (!IS_ERR(d))
		d = securityfs_create_file("binary_runtime_measurements_sha1", S_IRUSR | S_IRGRP, ima_dir, nullptr,
					   &ima_measurements_ops);
	if (!IS_ERR(d))
		d = securityfs_create_symlink("binary_runtime_measurements", ima_dir, "binary_runtime_measurements_sha1",
					      nullptr);
	if (!IS_ERR(d))
		d = securityfs_create_symlink("ascii_runtime_measurements", ima_dir, "ascii_runtime_measurements_sha1",
					      nullptr);
	if (!IS_ERR(d))
		d = securityfs_create_file("runtime_measurements_count", S_IRUSR | S_IRGRP, ima_dir, nullptr,
					   &ima_measurements_count_ops);
	if (!IS_ERR(d))
		d = securityfs_create_file("violations", S_IRUSR | S_IRGRP, ima_dir, nullptr,
					   &ima_htable_violations_ops);
	if (!IS_ERR(d))
		d = ima_policy_file = securityfs_create_file("policy", S_IWUSR, ima_dir, nullptr, &ima_measure_policy_ops);
	if (!IS_ERR(d))
		return 0;
	ret = (int)PTR_ERR(d);
out:
	// When creating the symlink itself failed, the pointer holds an error code and must not be
	// passed to securityfs_remove.
	if (!IS_ERR_OR_NULL(ima_symlink))
		securityfs_remove(ima_symlink);
	// Takes the directory with whatever files and links were created in it, so no step needs its
	// own cleanup.
	securityfs_recursive_remove(ima_dir);
	return ret;
}

} // extern "C"
