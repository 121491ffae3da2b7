// Requesting a key: a search of the caller's keyrings and, when nothing
// is found and the caller gave callout information, construction of the
// key by its type's constructor or by the program "/sbin/request-key"
// under an authorisation key.
//
// A user's constructions are serialised by the user's cons_lock; within
// it, key_construction_mutex and a second search close the race between
// two requesters of one key, so only one constructs and the other waits
// on the key's under-construction bit.
#include <korvu/cred.h>
#include <korvu/errno.h>
#include <korvu/kernel.h>
#include <korvu/printk.h>
#include <korvu/sched.h>
#include <korvu/slab.h>
#include <korvu/string.h>
#include <korvu/umh.h>
#include <korvu/user_namespace.h>
#include <korvu/wait_bit.h>

#include "internal.h"

extern "C" {

static const char request_key_program[] = "/sbin/request-key";

/* Failed constructions leave a negative key for this long. */
#define KEY_NEGATIVE_TIMEOUT 60

void complete_request_key(struct key *authkey, int error)
{
	struct request_key_auth *rka = get_request_key_auth(authkey);
	struct key *key = rka ? rka->target_key : nullptr;

	if (error < 0 && key)
		key_reject_and_link(key, KEY_NEGATIVE_TIMEOUT, ENOKEY, nullptr, authkey);
	else
		key_revoke(authkey);
}

/* Gives the helper its session keyring before it starts. */
static int umh_keys_init(struct subprocess_info *info, struct cred *cred)
{
	struct key *keyring = (struct key *)info->data;

	return install_session_keyring_to_cred(cred, keyring);
}

static void umh_keys_cleanup(struct subprocess_info *info) { key_put((struct key *)info->data); }

/* Runs the program and waits for it to exit. */
static int call_usermodehelper_keys(const char *path, char **argv, char **envp, struct key *session_keyring,
				    int wait)
{
	struct subprocess_info *info;

	info = call_usermodehelper_setup(path, argv, envp, GFP_KERNEL, umh_keys_init, umh_keys_cleanup,
					 key_get(session_keyring));
	if (!info) {
		key_put(session_keyring);
		return -ENOMEM;
	}
	return call_usermodehelper_exec(info, wait);
}

static int call_sbin_request_key(struct key *authkey, void *aux)
{
	struct request_key_auth *rka = get_request_key_auth(authkey);
	const struct cred *cred = current_cred();
	key_serial_t prkey, sskey;
	struct key *key = rka->target_key, *keyring, *session, *user_session;
	char *argv[9], *envp[3], uid_str[12], gid_str[12];
	char key_str[12], keyring_str[3][12];
	char desc[20];
	int ret, i;

	ret = look_up_user_keyrings(nullptr, &user_session);
	if (ret < 0)
		goto error_us;

	snprintf(desc, sizeof(desc), "_req.%u", key->serial);
	cred = get_cred(current_cred());
	keyring = keyring_alloc(desc, cred->fsuid, cred->fsgid, cred, KEY_POS_ALL | KEY_USR_VIEW | KEY_USR_READ,
				KEY_ALLOC_QUOTA_OVERRUN, nullptr, nullptr);
	put_cred(cred);
	cred = current_cred();
	if (IS_ERR(keyring)) {
		ret = PTR_ERR(keyring);
		goto error_alloc;
	}
	ret = key_link(keyring, authkey);
	if (ret < 0)
		goto error_link;

	snprintf(uid_str, sizeof(uid_str), "%d", from_kuid(&init_user_ns, cred->fsuid));
	snprintf(gid_str, sizeof(gid_str), "%d", from_kgid(&init_user_ns, cred->fsgid));
	snprintf(key_str, sizeof(key_str), "%d", key->serial);
	snprintf(keyring_str[0], sizeof(keyring_str[0]), "%d", cred->thread_keyring ? cred->thread_keyring->serial : 0);
	prkey = cred->process_keyring ? cred->process_keyring->serial : 0;
	snprintf(keyring_str[1], sizeof(keyring_str[1]), "%d", prkey);
	session = cred->session_keyring ? cred->session_keyring : user_session;
	sskey = session->serial;
	snprintf(keyring_str[2], sizeof(keyring_str[2]), "%d", sskey);

	i = 0;
	envp[i++] = (char *)"HOME=/";
	envp[i++] = (char *)"PATH=/sbin:/bin:/usr/sbin:/usr/bin";
	envp[i] = nullptr;

	i = 0;
	argv[i++] = (char *)request_key_program;
	argv[i++] = rka->op;
	argv[i++] = key_str;
	argv[i++] = uid_str;
	argv[i++] = gid_str;
	argv[i++] = keyring_str[0];
	argv[i++] = keyring_str[1];
	argv[i++] = keyring_str[2];
	argv[i] = nullptr;

	ret = call_usermodehelper_keys(request_key_program, argv, envp, keyring, UMH_WAIT_PROC);
	if (ret >= 0) {
		/* The helper's exit status counts for nothing once the key is
		 * instantiated. */
		if (test_bit(KEY_FLAG_USER_CONSTRUCT, &key->flags) || key_validate(key) < 0)
			ret = -ENOKEY;
		else
			ret = 0;
	}

error_link:
	key_put(keyring);
error_alloc:
	key_put(user_session);
error_us:
	complete_request_key(authkey, ret);
	return ret;
}

/* Asks the constructor to build key, under a new authorisation key. */
static int construct_key(struct key *key, const void *callout_info, size_t callout_len, void *aux,
			 struct key *dest_keyring)
{
	int (*actor)(struct key *, void *);
	struct key *authkey;
	int ret;

	authkey = request_key_auth_new(key, "create", callout_info, callout_len, dest_keyring);
	if (IS_ERR(authkey))
		return PTR_ERR(authkey);

	actor = key->type->request_key ? key->type->request_key : call_sbin_request_key;
	ret = actor(authkey, aux);
	/* A constructor that failed has given up its authority already. */
	WARN_ON(ret < 0 && !test_bit(KEY_FLAG_INVALIDATED, &authkey->flags) &&
		!test_bit(KEY_FLAG_REVOKED, &authkey->flags));
	key_put(authkey);
	return ret;
}

/* The keyring that receives a key constructed without a given
 * destination, by the caller's request-key default. */
static int construct_get_dest_keyring(struct key **_dest_keyring)
{
	struct request_key_auth *rka;
	const struct cred *cred = current_cred();
	struct key *dest_keyring = *_dest_keyring, *authkey;
	int ret;

	if (dest_keyring) {
		__key_get(dest_keyring);
		return 0;
	}

	switch (cred->jit_keyring) {
	case KEY_REQKEY_DEFL_DEFAULT:
	case KEY_REQKEY_DEFL_REQUESTOR_KEYRING:
		if (cred->request_key_auth) {
			authkey = cred->request_key_auth;
			down_read(&authkey->sem);
			rka = get_request_key_auth(authkey);
			if (!test_bit(KEY_FLAG_REVOKED, &authkey->flags) && rka)
				dest_keyring = key_get(rka->dest_keyring);
			up_read(&authkey->sem);
			if (dest_keyring) {
				*_dest_keyring = dest_keyring;
				return 0;
			}
		}
		[[fallthrough]];
	case KEY_REQKEY_DEFL_THREAD_KEYRING:
		dest_keyring = key_get(cred->thread_keyring);
		if (dest_keyring)
			break;
		[[fallthrough]];
	case KEY_REQKEY_DEFL_PROCESS_KEYRING:
		dest_keyring = key_get(cred->process_keyring);
		if (dest_keyring)
			break;
		[[fallthrough]];
	case KEY_REQKEY_DEFL_SESSION_KEYRING:
		dest_keyring = key_get(cred->session_keyring);
		if (dest_keyring)
			break;
		[[fallthrough]];
	case KEY_REQKEY_DEFL_USER_SESSION_KEYRING:
		ret = look_up_user_keyrings(nullptr, &dest_keyring);
		if (ret < 0)
			return ret;
		break;
	case KEY_REQKEY_DEFL_USER_KEYRING:
		ret = look_up_user_keyrings(&dest_keyring, nullptr);
		if (ret < 0)
			return ret;
		break;
	default:
		BUG();
	}

	ret = key_task_permission(make_key_ref(dest_keyring, true), cred, KEY_NEED_WRITE);
	if (ret) {
		key_put(dest_keyring);
		return ret;
	}
	*_dest_keyring = dest_keyring;
	return 0;
}

/* Allocates the key to construct and links it into the destination, or
 * finds that another requester has just made it (-EINPROGRESS, *_key the
 * existing key). */
static int construct_alloc_key(struct keyring_search_context *ctx, struct key *dest_keyring, unsigned long flags,
			       struct key_user *user, struct key **_key)
{
	struct keyring_edit edit = {};
	struct key *key;
	key_perm_t perm;
	key_ref_t key_ref;
	int ret;

	perm = KEY_POS_VIEW | KEY_POS_SEARCH | KEY_POS_LINK | KEY_POS_SETATTR | KEY_USR_VIEW;
	if (ctx->index_key.type->read)
		perm |= KEY_POS_READ;
	if (ctx->index_key.type == &key_type_keyring || ctx->index_key.type->update)
		perm |= KEY_POS_WRITE;

	key = key_alloc(ctx->index_key.type, ctx->index_key.description, ctx->cred->fsuid, ctx->cred->fsgid,
			ctx->cred, perm, flags, nullptr);
	if (IS_ERR(key)) {
		*_key = nullptr;
		return PTR_ERR(key);
	}
	set_bit(KEY_FLAG_USER_CONSTRUCT, &key->flags);

	if (dest_keyring) {
		ret = __key_link_lock(dest_keyring, &key->index_key);
		if (ret < 0)
			goto link_lock_failed;
	}

	mutex_lock(&key_construction_mutex);
	rcu_read_lock();
	key_ref = search_process_keyrings_rcu(ctx);
	rcu_read_unlock();
	if (!IS_ERR(key_ref))
		goto key_already_present;

	if (dest_keyring) {
		ret = __key_link_begin(dest_keyring, &key->index_key, &edit);
		if (ret < 0) {
			mutex_unlock(&key_construction_mutex);
			goto link_alloc_failed;
		}
		__key_link(dest_keyring, key, &edit);
	}
	mutex_unlock(&key_construction_mutex);
	if (dest_keyring)
		__key_link_end(dest_keyring, &key->index_key, &edit);
	*_key = key;
	return 0;

key_already_present:
	/* Someone else made it meanwhile: use theirs. */
	key_put(key);
	mutex_unlock(&key_construction_mutex);
	key = key_ref_to_ptr(key_ref);
	ret = 0;
	if (dest_keyring) {
		ret = __key_link_begin(dest_keyring, &key->index_key, &edit);
		if (ret == 0) {
			ret = __key_link_check_live_key(dest_keyring, key);
			if (ret == 0)
				__key_link(dest_keyring, key, &edit);
		}
		__key_link_end(dest_keyring, &key->index_key, &edit);
	}
	*_key = key;
	return ret ? ret : -EINPROGRESS;

link_alloc_failed:
	__key_link_end(dest_keyring, &key->index_key, &edit);
link_lock_failed:
	key_put(key);
	*_key = nullptr;
	return ret;
}

static struct key *construct_key_and_link(struct keyring_search_context *ctx, const char *callout_info,
					  size_t callout_len, void *aux, struct key *dest_keyring,
					  unsigned long flags)
{
	struct key_user *user;
	struct key *key;
	int ret;

	if (ctx->index_key.type == &key_type_keyring)
		return (struct key *)ERR_PTR(-EPERM);

	ret = construct_get_dest_keyring(&dest_keyring);
	if (ret)
		return (struct key *)ERR_PTR(ret);

	user = key_user_lookup(current_fsuid());
	if (!user) {
		key_put(dest_keyring);
		return (struct key *)ERR_PTR(-ENOMEM);
	}
	mutex_lock(&user->cons_lock);
	ret = construct_alloc_key(ctx, dest_keyring, flags, user, &key);
	mutex_unlock(&user->cons_lock);
	key_user_put(user);

	if (ret == 0) {
		ret = construct_key(key, callout_info, callout_len, aux, dest_keyring);
		if (ret < 0) {
			key_reject_and_link(key, KEY_NEGATIVE_TIMEOUT, ENOKEY, nullptr, nullptr);
			key_put(key);
			key = (struct key *)ERR_PTR(ret);
		}
	} else if (ret == -EINPROGRESS) {
		ret = 0;
	} else {
		if (key)
			key_put(key);
		key = (struct key *)ERR_PTR(ret);
	}
	key_put(dest_keyring);
	return key;
}

struct key *request_key_and_link(struct key_type *type, const char *description, struct key_tag *domain_tag,
				 const void *callout_info, size_t callout_len, void *aux, struct key *dest_keyring,
				 unsigned long flags)
{
	struct keyring_search_context ctx = {};
	struct key *key;
	key_ref_t key_ref;
	int ret;

	ctx.index_key.type = type;
	ctx.index_key.domain_tag = domain_tag;
	ctx.index_key.description = description;
	ctx.index_key.desc_len = strlen(description);
	ctx.cred = current_cred();
	ctx.match_data.cmp = key_default_cmp;
	ctx.match_data.raw_data = description;
	ctx.match_data.lookup_type = KEYRING_SEARCH_LOOKUP_DIRECT;
	ctx.flags = KEYRING_SEARCH_DO_STATE_CHECK | KEYRING_SEARCH_SKIP_EXPIRED | KEYRING_SEARCH_RECURSE;

	if (type->match_preparse) {
		ret = type->match_preparse(&ctx.match_data);
		if (ret < 0)
			return (struct key *)ERR_PTR(ret);
	}

	rcu_read_lock();
	key_ref = search_process_keyrings_rcu(&ctx);
	rcu_read_unlock();

	if (!IS_ERR(key_ref)) {
		key = key_ref_to_ptr(key_ref);
		if (dest_keyring) {
			ret = key_task_permission(key_ref, current_cred(), KEY_NEED_LINK);
			if (ret == 0)
				ret = key_link(dest_keyring, key);
			if (ret < 0) {
				key_put(key);
				key = (struct key *)ERR_PTR(ret);
			}
		}
	} else if (PTR_ERR(key_ref) != -EAGAIN) {
		key = key_ref_to_ptr(key_ref);
	} else if (!callout_info) {
		key = (struct key *)ERR_PTR(-ENOKEY);
	} else {
		key = construct_key_and_link(&ctx, (const char *)callout_info, callout_len, aux, dest_keyring, flags);
	}

	if (type->match_free)
		type->match_free(&ctx.match_data);
	return key;
}

int wait_for_key_construction(struct key *key, bool intr)
{
	int ret;

	ret = wait_on_bit(&key->flags, KEY_FLAG_USER_CONSTRUCT, intr ? TASK_INTERRUPTIBLE : TASK_UNINTERRUPTIBLE);
	if (ret)
		return -ERESTARTSYS;
	ret = key_read_state(key);
	if (ret < 0)
		return ret;
	return key_validate(key);
}

/* Requests a key and waits, uninterruptibly, for its construction. */
static struct key *request_key_and_wait(struct key_type *type, const char *description, struct key_tag *domain_tag,
					const void *callout_info, size_t callout_len, void *aux)
{
	struct key *key;
	int ret;

	key = request_key_and_link(type, description, domain_tag, callout_info, callout_len, aux, nullptr, 0);
	if (!IS_ERR(key)) {
		ret = wait_for_key_construction(key, false);
		if (ret < 0) {
			key_put(key);
			return (struct key *)ERR_PTR(ret);
		}
	}
	return key;
}

struct key *request_key_tag(struct key_type *type, const char *description, struct key_tag *domain_tag,
			    const char *callout_info)
{
	return request_key_and_wait(type, description, domain_tag, callout_info,
				    callout_info ? strlen(callout_info) : 0, nullptr);
}

struct key *request_key_with_auxdata(struct key_type *type, const char *description, struct key_tag *domain_tag,
				     const void *callout_info, size_t callout_len, void *aux)
{
	return request_key_and_wait(type, description, domain_tag, callout_info, callout_len, aux);
}

struct key *request_key_rcu(struct key_type *type, const char *description, struct key_tag *domain_tag)
{
	struct keyring_search_context ctx = {};
	key_ref_t key_ref;

	ctx.index_key.type = type;
	ctx.index_key.domain_tag = domain_tag;
	ctx.index_key.description = description;
	ctx.index_key.desc_len = strlen(description);
	ctx.cred = current_cred();
	ctx.match_data.cmp = key_default_cmp;
	ctx.match_data.raw_data = description;
	ctx.match_data.lookup_type = KEYRING_SEARCH_LOOKUP_DIRECT;
	ctx.flags = KEYRING_SEARCH_DO_STATE_CHECK | KEYRING_SEARCH_SKIP_EXPIRED;

	key_ref = search_process_keyrings_rcu(&ctx);
	if (IS_ERR(key_ref)) {
		if (PTR_ERR(key_ref) == -EAGAIN)
			return (struct key *)ERR_PTR(-ENOKEY);
		return key_ref_to_ptr(key_ref);
	}
	return key_ref_to_ptr(key_ref);
}

} // extern "C"
