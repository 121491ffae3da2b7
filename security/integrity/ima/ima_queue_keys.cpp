// Measurement of asymmetric keys as they join keyrings. Keys added before
// a custom policy exists wait in a queue, and are measured against that
// policy when it is loaded, or dropped unmeasured if it comes more than
// five minutes after start-up; from then on keys are measured at once.
// The flag is read without the lock on the fast path and tested again
// under it, so a key racing with the closing of the queue is measured by
// its caller and never lost or measured twice.
#include <keys/asymmetric-type.h>
#include <korvu/errno.h>
#include <korvu/init.h>
#include <korvu/jiffies.h>
#include <korvu/key.h>
#include <korvu/mutex.h>
#include <korvu/printk.h>
#include <korvu/slab.h>
#include <korvu/string.h>
#include <korvu/workqueue.h>

#include "ima.h"

namespace {

struct ima_key_entry {
	struct list_head list;
	void *payload;
	size_t payload_len;
	char *keyring_name;
};

constexpr unsigned int ima_key_queue_timeout = 300000; // ms

bool ima_process_keys;
LIST_HEAD(ima_keys);
DEFINE_MUTEX(ima_keys_lock);
bool timer_expired;

void ima_keys_handler(struct work_struct *);
DECLARE_DELAYED_WORK(ima_keys_delayed_work, ima_keys_handler);

void ima_keys_handler(struct work_struct *)
{
	timer_expired = true;
	ima_process_queued_keys();
}

void ima_free_key_entry(struct ima_key_entry *entry)
{
	if (!entry)
		return;
	kfree(entry->payload);
	kfree(entry->keyring_name);
	kfree(entry);
}

struct ima_key_entry *ima_alloc_key_entry(struct key *keyring, const void *payload, size_t payload_len)
{
	struct ima_key_entry *entry = (struct ima_key_entry *)kzalloc(sizeof(*entry), GFP_KERNEL);

	if (entry) {
		entry->payload = kmemdup(payload, payload_len, GFP_KERNEL);
		entry->keyring_name = kstrdup(keyring->description, GFP_KERNEL);
		entry->payload_len = payload_len;
	}
	if (!entry || !entry->payload || !entry->keyring_name) {
		integrity_audit_message(AUDIT_INTEGRITY_PCR, nullptr, (const unsigned char *)keyring->description,
					"measuring_key", "ENOMEM", -ENOMEM, 0, -ENOMEM);
		ima_free_key_entry(entry);
		return nullptr;
	}
	INIT_LIST_HEAD(&entry->list);
	return entry;
}

void measure_key(const char *keyring_name, const void *payload, size_t payload_len)
{
	process_buffer_measurement(nullptr, payload, (int)payload_len, keyring_name, KEY_CHECK, 0, keyring_name,
				   false, nullptr, 0);
}

} // namespace

extern "C" {

bool ima_should_queue_key(void) { return !READ_ONCE(ima_process_keys); }

bool ima_queue_key(struct key *keyring, const void *payload, size_t payload_len)
{
	bool queued = false;
	struct ima_key_entry *entry = ima_alloc_key_entry(keyring, payload, payload_len);

	if (!entry)
		return false;
	mutex_lock(&ima_keys_lock);
	if (!ima_process_keys) {
		list_add_tail(&entry->list, &ima_keys);
		queued = true;
	}
	mutex_unlock(&ima_keys_lock);
	if (!queued)
		ima_free_key_entry(entry);
	return queued;
}

void ima_process_queued_keys(void)
{
	struct ima_key_entry *entry, *tmp;

	if (READ_ONCE(ima_process_keys))
		return;
	mutex_lock(&ima_keys_lock);
	if (ima_process_keys) {
		mutex_unlock(&ima_keys_lock);
		return;
	}
	WRITE_ONCE(ima_process_keys, true);
	mutex_unlock(&ima_keys_lock);

	if (!timer_expired)
		cancel_delayed_work_sync(&ima_keys_delayed_work);
	// Nothing joins the list any more: it is walked without the lock.
	list_for_each_entry_safe(entry, tmp, &ima_keys, list) {
		if (!timer_expired)
			measure_key(entry->keyring_name, entry->payload, entry->payload_len);
		list_del(&entry->list);
		ima_free_key_entry(entry);
	}
}

void __init ima_init_key_queue(void)
{
	schedule_delayed_work(&ima_keys_delayed_work, msecs_to_jiffies(ima_key_queue_timeout));
}

void ima_post_key_create_or_update(struct key *keyring, struct key *key, const void *payload, size_t payload_len,
				   unsigned long, bool)
{
	if (key->type != &key_type_asymmetric || !payload_len)
		return;
	if (ima_should_queue_key() && ima_queue_key(keyring, payload, payload_len))
		return;
	measure_key(keyring->description, payload, payload_len);
}

/* Rules only a secure-boot machine adds; this one never boots so. */
const char *const *arch_get_ima_policy(void) { return nullptr; }

} // extern "C"
