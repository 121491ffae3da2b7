/* The payload of "user" and "logon" keys: an opaque blob published under
 * RCU in the key's first payload word. Kernel users of such keys (the
 * encrypted-key master, Diffie-Hellman parameters, signature-check keys)
 * read it under the key's semaphore or an RCU read section. */
#pragma once

#include <korvu/key.h>
#include <korvu/rcupdate.h>

struct user_key_payload {
	struct rcu_head rcu;
	unsigned short datalen;
	char data[] __aligned(8);
};

/* The largest blob a key of these types holds. */
#define USER_KEY_MAX_DATALEN 32767

/* Caller holds the key's semaphore. */
static inline struct user_key_payload *user_key_payload_locked(const struct key *key)
{
	return (struct user_key_payload *)dereference_key_locked(key);
}

/* Caller is in an RCU read section. */
static inline const struct user_key_payload *user_key_payload_rcu(const struct key *key)
{
	return (const struct user_key_payload *)dereference_key_rcu(key);
}
