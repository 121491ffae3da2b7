// The general-purpose key types: "user" holds an opaque blob that anyone
// with read permission can read back; "logon" holds the same but is never
// read from user space, for secrets only kernel services use.
//
// The blob hangs off the key's first payload word and is published under
// RCU: a reader sees the old blob or the new one, and a replaced blob is
// wiped and freed after a grace period.
#include <keys/user-type.h>
#include <korvu/errno.h>
#include <korvu/rcupdate.h>
#include <korvu/seq_file.h>
#include <korvu/slab.h>
#include <korvu/string.h>

#include "internal.h"

extern "C" {

void user_free_payload_rcu(struct rcu_head *head)
{
	kfree_sensitive(container_of(head, struct user_key_payload, rcu));
}

int user_preparse(struct key_preparsed_payload *prep)
{
	struct user_key_payload *upayload;
	size_t datalen = prep->datalen;

	if (datalen == 0 || datalen > USER_KEY_MAX_DATALEN || !prep->data)
		return -EINVAL;
	upayload = (struct user_key_payload *)kmalloc(sizeof(*upayload) + datalen, GFP_KERNEL);
	if (!upayload)
		return -ENOMEM;
	prep->quotalen = datalen;
	prep->payload.data[0] = upayload;
	upayload->datalen = datalen;
	memcpy(upayload->data, prep->data, datalen);
	return 0;
}

void user_free_preparse(struct key_preparsed_payload *prep) { kfree_sensitive(prep->payload.data[0]); }

int user_update(struct key *key, struct key_preparsed_payload *prep)
{
	struct user_key_payload *zap = nullptr;
	int ret;

	ret = key_payload_reserve(key, prep->datalen);
	if (ret < 0)
		return ret;
	/* These types give no expiry of their own: an update drops any. */
	key->expiry = prep->expiry;
	if (key_is_positive(key))
		zap = user_key_payload_locked(key);
	rcu_assign_keypointer(key, prep->payload.data[0]);
	prep->payload.data[0] = nullptr;
	if (zap)
		call_rcu(&zap->rcu, user_free_payload_rcu);
	return ret;
}

void user_revoke(struct key *key)
{
	struct user_key_payload *upayload = user_key_payload_locked(key);

	key_payload_reserve(key, 0);
	if (upayload) {
		rcu_assign_keypointer(key, (void *)nullptr);
		call_rcu(&upayload->rcu, user_free_payload_rcu);
	}
}

void user_destroy(struct key *key)
{
	kfree_sensitive(key->payload.data[0]);
}

void user_describe(const struct key *key, struct seq_file *m)
{
	seq_puts(m, key->description);
	if (key_is_positive(key))
		seq_printf(m, ": %u", key->datalen);
}

long user_read(const struct key *key, char *buffer, size_t buflen)
{
	const struct user_key_payload *upayload = user_key_payload_locked(key);
	long ret;

	if (!upayload)
		return -EKEYREVOKED;
	ret = upayload->datalen;
	if (buffer && buflen > 0)
		memcpy(buffer, upayload->data, buflen < (size_t)ret ? buflen : (size_t)ret);
	return ret;
}

/* A logon key's description is a non-empty service prefix, a colon and
 * the rest. */
static int logon_vet_description(const char *desc)
{
	const char *p = strchr(desc, ':');

	if (!p || p == desc)
		return -EINVAL;
	return 0;
}

struct key_type key_type_user = {
	.name = "user",
	.preparse = user_preparse,
	.free_preparse = user_free_preparse,
	.instantiate = generic_key_instantiate,
	.update = user_update,
	.revoke = user_revoke,
	.destroy = user_destroy,
	.describe = user_describe,
	.read = user_read,
};

struct key_type key_type_logon = {
	.name = "logon",
	.vet_description = logon_vet_description,
	.preparse = user_preparse,
	.free_preparse = user_free_preparse,
	.instantiate = generic_key_instantiate,
	.update = user_update,
	.revoke = user_revoke,
	.destroy = user_destroy,
	.describe = user_describe,
};

} // extern "C"
