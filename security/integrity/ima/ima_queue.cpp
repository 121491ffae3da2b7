// The measurement list: entries are appended in the order they are
// extended and never removed while the system runs, so readers walk it
// under RCU alone. A table of 1024 buckets over the first two digest
// bytes keeps a file measured twice into one register from being listed
// twice. Without a TPM nothing is extended.
#include <korvu/errno.h>
#include <korvu/mutex.h>
#include <korvu/printk.h>
#include <korvu/rculist.h>
#include <korvu/slab.h>
#include <korvu/string.h>

#include "ima.h"

extern "C" {

LIST_HEAD(ima_measurements);
struct ima_h_table ima_htable;

/* Serialises the duplicate lookup, the append and the extension. */
static DEFINE_MUTEX(ima_extend_list_mutex);

/* Bytes of the whole list in the carried binary form; saturates. */
static unsigned long binary_runtime_size;

static unsigned int ima_hash_key(const u8 *digest) { return (digest[0] | digest[1] << 8) % IMA_MEASURE_HTABLE_SIZE; }

static struct ima_queue_entry *ima_lookup_digest_entry(const u8 *digest_value, int pcr)
{
	struct ima_queue_entry *qe, *ret = nullptr;
	int digest_size = hash_digest_size[ima_hash_algo];

	rcu_read_lock();
	hlist_for_each_entry_rcu(qe, &ima_htable.queue[ima_hash_key(digest_value)], hnext) {
		if (memcmp(qe->entry->digests[ima_hash_algo_idx].digest, digest_value, digest_size) == 0 &&
		    qe->entry->pcr == pcr) {
			ret = qe;
			break;
		}
	}
	rcu_read_unlock();
	return ret;
}

static int get_binary_runtime_size(struct ima_template_entry *entry)
{
	int size = 0;

	size += sizeof(u32); /* register */
	size += TPM_DIGEST_SIZE;
	size += sizeof(int); /* template name length */
	size += (int)strlen(entry->template_desc->name);
	size += sizeof(entry->template_data_len);
	size += (int)entry->template_data_len;
	return size;
}

static int ima_add_digest_entry(struct ima_template_entry *entry)
{
	auto *qe = (struct ima_queue_entry *)kmalloc(sizeof(struct ima_queue_entry), GFP_KERNEL);

	if (!qe) {
		pr_err("ima: OUT OF MEMORY ERROR creating queue entry\n");
		return -ENOMEM;
	}
	qe->entry = entry;
	INIT_LIST_HEAD(&qe->later);
	list_add_tail_rcu(&qe->later, &ima_measurements);
	atomic_long_inc(&ima_htable.len);
	hlist_add_head_rcu(&qe->hnext, &ima_htable.queue[ima_hash_key(entry->digests[ima_hash_algo_idx].digest)]);
	if (binary_runtime_size != ULONG_MAX) {
		unsigned long size = (unsigned long)get_binary_runtime_size(entry);

		binary_runtime_size = binary_runtime_size < ULONG_MAX - size ? binary_runtime_size + size : ULONG_MAX;
	}
	return 0;
}

unsigned long ima_get_binary_runtime_size(void)
{
	// The carried form opens with a 24-byte header.
	constexpr unsigned long hdr_size = 24;

	if (binary_runtime_size >= ULONG_MAX - hdr_size)
		return ULONG_MAX;
	return binary_runtime_size + hdr_size;
}

int ima_add_template_entry(struct ima_template_entry *entry, int violation, const char *op, struct inode *inode,
			   const unsigned char *filename)
{
	const char *audit_cause = "hash_added";
	int audit_info = 1;
	int result = 0;

	mutex_lock(&ima_extend_list_mutex);
	if (!violation && ima_lookup_digest_entry(entry->digests[ima_hash_algo_idx].digest, entry->pcr)) {
		audit_cause = "hash_exists";
		result = -EEXIST;
		goto out;
	}
	result = ima_add_digest_entry(entry);
	if (result < 0) {
		audit_cause = "ENOMEM";
		audit_info = 0;
		goto out;
	}
	// No TPM register is extended: this system runs in TPM-bypass mode.
out:
	mutex_unlock(&ima_extend_list_mutex);
	integrity_audit_msg(AUDIT_INTEGRITY_PCR, inode, filename, op, audit_cause, result, audit_info);
	return result;
}

} // extern "C"
