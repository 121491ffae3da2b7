// The measurement files under securityfs "integrity/ima": the list in the
// binary form a verifier replays and in text, one pair per digest slot
// (SHA-1 alone without a TPM), the two counters and the policy file.
#include <korvu/dcache.h>
#include <korvu/byteorder.h>
#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/fs.h>
#include <korvu/fs_file.h>
#include <korvu/init.h>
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

static int __init default_canonical_fmt_setup(char *)
{
	ima_canonical_fmt = true;
	return 1;
}
__setup("ima_canonical_fmt", default_canonical_fmt_setup);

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
	struct list_head *next = rcu_dereference(qe->later.next);
	rcu_read_unlock();
	(*pos)++;
	return next == &ima_measurements ? nullptr : list_entry(next, struct ima_queue_entry, later);
}

void ima_measurements_stop(struct seq_file *, void *) {}

const char *template_title(const struct ima_template_entry *e)
{
	return e->template_desc->name[0] ? e->template_desc->name : e->template_desc->fmt;
}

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
	if (!is_ima_template) {
		u32 len = cpu_to_le32(e->template_data_len);

		ima_putc(m, &len, sizeof(len));
	}
	for (int i = 0; i < e->template_desc->num_fields; i++) {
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
	seq_printf(m, "%2d ", e->pcr);
	for (int i = 0; i < TPM_DIGEST_SIZE; i++)
		seq_printf(m, "%02x", e->digests[ima_sha1_idx].digest[i]);
	seq_printf(m, " %s", template_title(e));
	for (int i = 0; i < e->template_desc->num_fields; i++) {
		seq_putc(m, ' ');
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
	ima_symlink = securityfs_create_symlink("ima", nullptr, "integrity/ima", nullptr);
	if (IS_ERR(ima_symlink)) {
		ret = (int)PTR_ERR(ima_symlink);
		goto out;
	}
	// Without a TPM the SHA-1 slot is the only one published.
	d = securityfs_create_file("ascii_runtime_measurements_sha1", S_IRUSR | S_IRGRP, ima_dir, nullptr,
				   &ima_ascii_measurements_ops);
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
		return 0;
	ret = (int)PTR_ERR(d);
out:
	if (!IS_ERR_OR_NULL(ima_symlink))
		securityfs_remove(ima_symlink);
	securityfs_recursive_remove(ima_dir);
	return ret;
}

} // extern "C"
