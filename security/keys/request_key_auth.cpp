// Authorisation keys: the ".request_key_auth" type, whose payload records
// the key under construction, where the requester wants it and who the
// requester is. A constructor proves its right to instantiate the target
// by holding one. The type is never registered, so no user names it.
//
// The record is reference counted and freed after a grace period, since
// searches read it under RCU.
#include <korvu/cred.h>
#include <korvu/errno.h>
#include <korvu/kernel.h>
#include <korvu/pid.h>
#include <korvu/sched.h>
#include <korvu/seq_file.h>
#include <korvu/slab.h>
#include <korvu/string.h>

#include "internal.h"

extern "C" {

static void free_request_key_auth(struct request_key_auth *rka)
{
	if (!rka)
		return;
	key_put(rka->target_key);
	key_put(rka->dest_keyring);
	if (rka->cred)
		put_cred(rka->cred);
	kfree(rka->callout_info);
	kfree(rka);
}

static void request_key_auth_rcu_disposal(struct rcu_head *rcu)
{
	free_request_key_auth(container_of(rcu, struct request_key_auth, rcu));
}

void request_key_auth_put(struct request_key_auth *rka)
{
	if (rka && refcount_dec_and_test(&rka->usage))
		call_rcu(&rka->rcu, request_key_auth_rcu_disposal);
}

struct request_key_auth *request_key_auth_get(struct key *authkey)
{
	struct request_key_auth *rka;

	down_read(&authkey->sem);
	rka = test_bit(KEY_FLAG_REVOKED, &authkey->flags) ? nullptr : get_request_key_auth(authkey);
	if (rka)
		refcount_inc(&rka->usage);
	up_read(&authkey->sem);
	return rka;
}

static int request_key_auth_preparse(struct key_preparsed_payload *prep) { return 0; }

static void request_key_auth_free_preparse(struct key_preparsed_payload *prep) {}

static int request_key_auth_instantiate(struct key *key, struct key_preparsed_payload *prep)
{
	rcu_assign_keypointer(key, (void *)prep->data);
	return 0;
}

static void request_key_auth_describe(const struct key *key, struct seq_file *m)
{
	struct request_key_auth *rka = (struct request_key_auth *)dereference_key_rcu(key);

	seq_puts(m, "key:");
	seq_puts(m, key->description);
	if (key_is_positive(key) && rka)
		seq_printf(m, " pid:%d ci:%zu", rka->pid, rka->callout_len);
}

static long request_key_auth_read(const struct key *key, char *buffer, size_t buflen)
{
	struct request_key_auth *rka = (struct request_key_auth *)dereference_key_locked(key);
	size_t datalen;

	if (!rka)
		return -EKEYREVOKED;
	datalen = rka->callout_len;
	if (buffer && buflen > 0)
		memcpy(buffer, rka->callout_info, buflen < datalen ? buflen : datalen);
	return datalen;
}

/* Detaches the record from the key; the key's reference to it goes. */
static void request_key_auth_detach(struct key *key)
{
	struct request_key_auth *rka = (struct request_key_auth *)key->payload.data[0];

	rcu_assign_keypointer(key, (void *)nullptr);
	request_key_auth_put(rka);
}

static void request_key_auth_revoke(struct key *key) { request_key_auth_detach(key); }

static void request_key_auth_destroy(struct key *key) { request_key_auth_detach(key); }

struct key_type key_type_request_key_auth = {
	.name = ".request_key_auth",
	.def_datalen = sizeof(struct request_key_auth),
	.preparse = request_key_auth_preparse,
	.free_preparse = request_key_auth_free_preparse,
	.instantiate = request_key_auth_instantiate,
	.revoke = request_key_auth_revoke,
	.destroy = request_key_auth_destroy,
	.describe = request_key_auth_describe,
	.read = request_key_auth_read,
};

struct key *request_key_auth_new(struct key *target, const char *op, const void *callout_info, size_t callout_len,
				 struct key *dest_keyring)
{
	struct request_key_auth *rka, *irka;
	const struct cred *cred = current_cred();
	struct key *authkey = nullptr;
	char desc[20];
	int ret = -ENOMEM;

	rka = (struct request_key_auth *)kzalloc(sizeof(*rka), GFP_KERNEL);
	if (!rka)
		goto error;
	refcount_set(&rka->usage, 1);
	rka->callout_info = kmemdup(callout_info, callout_len, GFP_KERNEL);
	if (!rka->callout_info && callout_len)
		goto error_free_rka;
	rka->callout_len = callout_len;
	strscpy(rka->op, op, sizeof(rka->op));

	/* A constructor that asks for another key asks on its requester's
	 * behalf. */
	if (cred->request_key_auth) {
		down_read(&cred->request_key_auth->sem);
		if (test_bit(KEY_FLAG_REVOKED, &cred->request_key_auth->flags)) {
			up_read(&cred->request_key_auth->sem);
			ret = -EKEYREVOKED;
			goto error_free_rka;
		}
		irka = get_request_key_auth(cred->request_key_auth);
		rka->cred = get_cred(irka->cred);
		rka->pid = irka->pid;
		up_read(&cred->request_key_auth->sem);
	} else {
		rka->cred = get_cred(current_cred());
		rka->pid = current->pid;
	}
	rka->target_key = __key_get(target);
	rka->dest_keyring = key_get(dest_keyring);

	snprintf(desc, sizeof(desc), "%x", target->serial);
	authkey = key_alloc(&key_type_request_key_auth, desc, cred->fsuid, cred->fsgid, cred,
			    KEY_POS_VIEW | KEY_POS_READ | KEY_POS_SEARCH | KEY_POS_LINK | KEY_USR_VIEW,
			    KEY_ALLOC_NOT_IN_QUOTA, nullptr);
	if (IS_ERR(authkey)) {
		ret = PTR_ERR(authkey);
		goto error_free_rka;
	}
	ret = key_instantiate_and_link(authkey, rka, 0, nullptr, nullptr);
	if (ret < 0) {
		key_put(authkey);
		goto error_free_rka;
	}
	return authkey;

error_free_rka:
	free_request_key_auth(rka);
error:
	return (struct key *)ERR_PTR(ret);
}

struct key *key_get_instantiation_authkey(key_serial_t target_id)
{
	char description[16];
	struct keyring_search_context ctx = {};
	struct key *authkey;
	key_ref_t authkey_ref;

	ctx.index_key.type = &key_type_request_key_auth;
	ctx.index_key.description = description;
	ctx.cred = current_cred();
	ctx.match_data.cmp = key_default_cmp;
	ctx.match_data.raw_data = description;
	ctx.match_data.lookup_type = KEYRING_SEARCH_LOOKUP_DIRECT;
	ctx.flags = KEYRING_SEARCH_DO_STATE_CHECK | KEYRING_SEARCH_RECURSE;
	ctx.index_key.desc_len = snprintf(description, sizeof(description), "%x", target_id);

	rcu_read_lock();
	authkey_ref = search_process_keyrings_rcu(&ctx);
	rcu_read_unlock();

	if (IS_ERR(authkey_ref)) {
		authkey = key_ref_to_ptr(authkey_ref);
		if (PTR_ERR(authkey_ref) == -EAGAIN)
			authkey = (struct key *)ERR_PTR(-ENOKEY);
		return authkey;
	}
	authkey = key_ref_to_ptr(authkey_ref);
	if (test_bit(KEY_FLAG_REVOKED, &authkey->flags)) {
		key_put(authkey);
		return (struct key *)ERR_PTR(-EKEYREVOKED);
	}
	return authkey;
}

} // extern "C"
