// The keyrings a task sees through its credentials (thread, process,
// session) and per user (user and user session keyrings, held by the
// namespace's register), turning a key id from user space into a key
// reference, and searching the caller's keyrings.
//
// Credentials are never changed in place: a keyring made on demand goes
// into new credentials, which are committed before the lookup starts over.
// The namespace's keyring_sem serialises the creation of the per-user
// keyrings and their register; key_session_mutex the joining of named
// session keyrings.
#include <korvu/cred.h>
#include <korvu/errno.h>
#include <korvu/guard.h>
#include <korvu/init.h>
#include <korvu/kernel.h>
#include <korvu/printk.h>
#include <korvu/sched.h>
#include <korvu/sched/user.h>
#include <korvu/security.h>
#include <korvu/slab.h>
#include <korvu/string.h>
#include <korvu/task_work.h>
#include <korvu/timekeeping.h>
#include <korvu/user_namespace.h>

#include "internal.h"

extern "C" {

DEFINE_MUTEX(key_session_mutex);

/* The register of the user keyrings of the caller's namespace, made on
 * first use; the namespace holds it. */
static struct key *get_user_register(struct user_namespace *user_ns)
{
	struct key *reg = READ_ONCE(user_ns->user_keyring_register);

	if (reg)
		return reg;
	down_write(&user_ns->keyring_sem);
	reg = user_ns->user_keyring_register;
	if (!reg) {
		reg = keyring_alloc(".user_reg", user_ns->owner, INVALID_GID, &init_cred, KEY_POS_WRITE | KEY_POS_SEARCH |
				    KEY_USR_VIEW | KEY_USR_READ, 0, nullptr, nullptr);
		if (!IS_ERR(reg))
			smp_store_release(&user_ns->user_keyring_register, reg);
	}
	up_write(&user_ns->keyring_sem);
	return reg;
}

/* Looks in the register for one per-user keyring by name. */
static key_ref_t search_register(struct key *reg, const char *name)
{
	return keyring_search(make_key_ref(reg, true), &key_type_keyring, name, false);
}

int look_up_user_keyrings(struct key **_user_keyring, struct key **_user_session_keyring)
{
	const struct cred *cred = current_cred();
	struct user_namespace *user_ns = current_user_ns();
	struct key *reg, *uid_keyring, *session_keyring;
	key_perm_t user_keyring_perm = KEY_POS_ALL & ~KEY_POS_SETATTR;
	char buf[20];
	key_ref_t uid_keyring_r, session_keyring_r;
	uid_t uid = from_kuid(user_ns, cred->user->uid);
	int ret;

	user_keyring_perm |= KEY_USR_ALL;
	reg = get_user_register(user_ns);
	if (IS_ERR(reg))
		return PTR_ERR(reg);

	down_write(&user_ns->keyring_sem);
	ret = 0;

	snprintf(buf, sizeof(buf), "_uid.%u", uid);
	uid_keyring_r = search_register(reg, buf);
	if (IS_ERR(uid_keyring_r)) {
		ret = PTR_ERR(uid_keyring_r);
		if (ret != -EAGAIN)
			goto error;
		uid_keyring = keyring_alloc(buf, cred->user->uid, INVALID_GID, cred, user_keyring_perm,
					    KEY_ALLOC_UID_KEYRING, nullptr, reg);
		if (IS_ERR(uid_keyring)) {
			ret = PTR_ERR(uid_keyring);
			goto error;
		}
	} else {
		uid_keyring = key_ref_to_ptr(uid_keyring_r);
	}

	snprintf(buf, sizeof(buf), "_uid_ses.%u", uid);
	session_keyring_r = search_register(reg, buf);
	if (IS_ERR(session_keyring_r)) {
		ret = PTR_ERR(session_keyring_r);
		if (ret != -EAGAIN)
			goto error_release;
		session_keyring = keyring_alloc(buf, cred->user->uid, INVALID_GID, cred, user_keyring_perm,
						KEY_ALLOC_UID_KEYRING, nullptr, nullptr);
		if (IS_ERR(session_keyring)) {
			ret = PTR_ERR(session_keyring);
			goto error_release;
		}
		/* The user keyring goes in first, so no caller finds a user
		 * session keyring without it. */
		ret = key_link(session_keyring, uid_keyring);
		if (ret == 0)
			ret = key_link(reg, session_keyring);
		if (ret < 0) {
			key_put(session_keyring);
			goto error_release;
		}
	} else {
		session_keyring = key_ref_to_ptr(session_keyring_r);
	}
	up_write(&user_ns->keyring_sem);

	if (_user_session_keyring)
		*_user_session_keyring = session_keyring;
	else
		key_put(session_keyring);
	if (_user_keyring)
		*_user_keyring = uid_keyring;
	else
		key_put(uid_keyring);
	return 0;

error_release:
	key_put(uid_keyring);
error:
	up_write(&user_ns->keyring_sem);
	return ret;
}

struct key *get_user_session_keyring_rcu(const struct cred *cred)
{
	struct key *reg = READ_ONCE(cred->user_ns->user_keyring_register);
	struct keyring_search_context ctx = {};
	char buf[20];
	key_ref_t session_keyring;

	if (!reg)
		return nullptr;
	snprintf(buf, sizeof(buf), "_uid_ses.%u", from_kuid(cred->user_ns, cred->user->uid));
	ctx.index_key.type = &key_type_keyring;
	ctx.index_key.description = buf;
	ctx.index_key.desc_len = strlen(buf);
	ctx.cred = cred;
	ctx.match_data.cmp = key_default_cmp;
	ctx.match_data.raw_data = buf;
	ctx.match_data.lookup_type = KEYRING_SEARCH_LOOKUP_DIRECT;
	ctx.flags = KEYRING_SEARCH_DO_STATE_CHECK;

	session_keyring = keyring_search_rcu(make_key_ref(reg, true), &ctx);
	if (IS_ERR(session_keyring))
		return nullptr;
	return key_ref_to_ptr(session_keyring);
}

/* A "_tid" or "_pid" keyring for new credentials. */
static struct key *alloc_process_keyring(struct cred *new_cred, const char *name)
{
	return keyring_alloc(name, new_cred->uid, new_cred->gid, new_cred, KEY_POS_ALL | KEY_USR_VIEW,
			     KEY_ALLOC_QUOTA_OVERRUN, nullptr, nullptr);
}

int install_thread_keyring_to_cred(struct cred *new_cred)
{
	struct key *keyring;

	if (new_cred->thread_keyring)
		return 0;
	keyring = alloc_process_keyring(new_cred, "_tid");
	if (IS_ERR(keyring))
		return PTR_ERR(keyring);
	new_cred->thread_keyring = keyring;
	return 0;
}

int install_process_keyring_to_cred(struct cred *new_cred)
{
	struct key *keyring;

	if (new_cred->process_keyring)
		return 0;
	keyring = alloc_process_keyring(new_cred, "_pid");
	if (IS_ERR(keyring))
		return PTR_ERR(keyring);
	new_cred->process_keyring = keyring;
	return 0;
}

/* Installs one of the two per-process keyrings in the caller's own
 * credentials. */
static int install_keyring_to_current(int (*install)(struct cred *))
{
	struct cred *new_cred = prepare_creds();
	int ret;

	if (!new_cred)
		return -ENOMEM;
	ret = install(new_cred);
	if (ret < 0) {
		abort_creds(new_cred);
		return ret;
	}
	return commit_creds(new_cred);
}

int install_session_keyring_to_cred(struct cred *cred, struct key *keyring)
{
	unsigned long flags;
	struct key *old;

	if (!keyring) {
		flags = KEY_ALLOC_QUOTA_OVERRUN;
		if (cred->session_keyring)
			flags = 0;
		keyring = keyring_alloc("_ses", cred->uid, cred->gid, cred, KEY_POS_ALL | KEY_USR_VIEW | KEY_USR_READ,
					flags, nullptr, nullptr);
		if (IS_ERR(keyring))
			return PTR_ERR(keyring);
	} else {
		__key_get(keyring);
	}
	old = cred->session_keyring;
	cred->session_keyring = keyring;
	key_put(old);
	return 0;
}

static int install_session_keyring(struct key *keyring)
{
	struct cred *new_cred = prepare_creds();
	int ret;

	if (!new_cred)
		return -ENOMEM;
	ret = install_session_keyring_to_cred(new_cred, keyring);
	if (ret < 0) {
		abort_creds(new_cred);
		return ret;
	}
	return commit_creds(new_cred);
}

/* How a failed search of one keyring ranks against another's: a
 * negative key's -ENOKEY over nothing found over any other reason. */
static int search_error_rank(key_ref_t key_ref)
{
	switch (PTR_ERR(key_ref)) {
	case -ENOKEY:
		return 3;
	case -EAGAIN:
		return 2;
	default:
		return 1;
	}
}

/* Searches one of the caller's keyrings, folding a failure into *err. */
static bool search_one_keyring(struct key *keyring, struct keyring_search_context *ctx, key_ref_t *found,
			       key_ref_t *err)
{
	key_ref_t key_ref = keyring_search_rcu(make_key_ref(keyring, true), ctx);

	if (!IS_ERR(key_ref)) {
		*found = key_ref;
		return true;
	}
	/* Among reasons of the lowest rank the latest wins. */
	if (!*err || search_error_rank(key_ref) > search_error_rank(*err) ||
	    (search_error_rank(key_ref) == 1 && search_error_rank(*err) == 1))
		*err = key_ref;
	return false;
}

key_ref_t search_cred_keyrings_rcu(struct keyring_search_context *ctx)
{
	const struct cred *cred = ctx->cred;
	struct key *rings[3] = {cred->thread_keyring, cred->process_keyring, cred->session_keyring};
	struct key *user_session;
	key_ref_t found, err = nullptr;
	bool hit;
	unsigned i;

	for (i = 0; i < 3; i++)
		if (rings[i] && search_one_keyring(rings[i], ctx, &found, &err))
			return found;
	if (!cred->session_keyring) {
		user_session = get_user_session_keyring_rcu(cred);
		if (user_session) {
			hit = search_one_keyring(user_session, ctx, &found, &err);
			key_put(user_session);
			if (hit)
				return found;
		}
	}
	return err ? err : make_key_ref((struct key *)ERR_PTR(-EAGAIN), false);
}

key_ref_t search_process_keyrings_rcu(struct keyring_search_context *ctx)
{
	const struct cred *cred = ctx->cred;
	struct request_key_auth *rka;
	key_ref_t key_ref, second;

	key_ref = search_cred_keyrings_rcu(ctx);
	if (!IS_ERR(key_ref))
		return key_ref;

	/* A constructor searches its requester's keyrings too. */
	if (!cred->request_key_auth || cred != current_cred() || ctx->index_key.type == &key_type_request_key_auth ||
	    key_validate(cred->request_key_auth) < 0)
		return key_ref;
	rka = get_request_key_auth(cred->request_key_auth);
	if (!rka)
		return key_ref;
	ctx->cred = rka->cred;
	second = search_cred_keyrings_rcu(ctx);
	ctx->cred = cred;
	if (!IS_ERR(second))
		return second;
	if (PTR_ERR(key_ref) == -ENOKEY || PTR_ERR(second) == -ENOKEY)
		return make_key_ref((struct key *)ERR_PTR(-ENOKEY), false);
	if (PTR_ERR(key_ref) == -EACCES)
		return second;
	return key_ref;
}

bool lookup_user_key_possessed(const struct key *key, const struct key_match_data *match_data)
{
	return key == match_data->raw_data;
}

/* Whether key is reachable through the caller's own keyrings. */
static bool key_possessed_by_current(struct key *key)
{
	struct keyring_search_context ctx = {};
	key_ref_t skey;

	ctx.match_data.cmp = lookup_user_key_possessed;
	ctx.match_data.lookup_type = KEYRING_SEARCH_LOOKUP_DIRECT;
	ctx.flags = KEYRING_SEARCH_NO_STATE_CHECK | KEYRING_SEARCH_RECURSE;
	ctx.index_key = key->index_key;
	ctx.match_data.raw_data = key;
	ctx.cred = current_cred();

	rcu_read_lock();
	skey = search_process_keyrings_rcu(&ctx);
	rcu_read_unlock();
	if (IS_ERR(skey))
		return false;
	key_ref_put(skey);
	return true;
}

key_ref_t lookup_user_key(key_serial_t id, unsigned long lflags, enum key_need_perm need_perm)
{
	struct request_key_auth *rka;
	const struct cred *cred;
	struct key *key, *user_session;
	key_ref_t key_ref;
	int ret;

try_again:
	cred = current_cred();
	key_ref = make_key_ref((struct key *)ERR_PTR(-ENOKEY), false);

	switch (id) {
	case KEY_SPEC_THREAD_KEYRING:
	case KEY_SPEC_PROCESS_KEYRING: {
		bool thread = id == KEY_SPEC_THREAD_KEYRING;

		key = thread ? cred->thread_keyring : cred->process_keyring;
		if (!key) {
			if (!(lflags & KEY_LOOKUP_CREATE))
				goto error;
			ret = install_keyring_to_current(thread ? install_thread_keyring_to_cred
								: install_process_keyring_to_cred);
			if (ret < 0) {
				key_ref = make_key_ref((struct key *)ERR_PTR(ret), false);
				goto error;
			}
			goto reget_creds;
		}
		__key_get(key);
		key_ref = make_key_ref(key, true);
		break;
	}

	case KEY_SPEC_SESSION_KEYRING:
		if (!cred->session_keyring) {
			ret = look_up_user_keyrings(nullptr, &user_session);
			if (ret < 0)
				goto error;
			if (lflags & KEY_LOOKUP_CREATE)
				ret = join_session_keyring(nullptr);
			else
				ret = install_session_keyring(user_session);
			key_put(user_session);
			if (ret < 0)
				goto error;
			goto reget_creds;
		} else if (test_bit(KEY_FLAG_UID_KEYRING, &cred->session_keyring->flags) &&
			   (lflags & KEY_LOOKUP_CREATE)) {
			ret = join_session_keyring(nullptr);
			if (ret < 0)
				goto error;
			goto reget_creds;
		}
		key = cred->session_keyring;
		__key_get(key);
		key_ref = make_key_ref(key, true);
		break;

	case KEY_SPEC_USER_KEYRING:
	case KEY_SPEC_USER_SESSION_KEYRING:
		ret = id == KEY_SPEC_USER_KEYRING ? look_up_user_keyrings(&key, nullptr)
						  : look_up_user_keyrings(nullptr, &key);
		if (ret < 0)
			goto error;
		key_ref = make_key_ref(key, true);
		break;

	case KEY_SPEC_GROUP_KEYRING:
		return make_key_ref((struct key *)ERR_PTR(-EINVAL), false);

	case KEY_SPEC_REQKEY_AUTH_KEY:
		key = cred->request_key_auth;
		if (!key)
			goto error;
		__key_get(key);
		key_ref = make_key_ref(key, true);
		break;

	case KEY_SPEC_REQUESTOR_KEYRING:
		if (!cred->request_key_auth)
			goto error;
		down_read(&cred->request_key_auth->sem);
		if (test_bit(KEY_FLAG_REVOKED, &cred->request_key_auth->flags)) {
			key_ref = make_key_ref((struct key *)ERR_PTR(-EKEYREVOKED), false);
			key = nullptr;
		} else {
			rka = get_request_key_auth(cred->request_key_auth);
			key = rka ? rka->dest_keyring : nullptr;
			if (key)
				__key_get(key);
		}
		up_read(&cred->request_key_auth->sem);
		if (!key)
			goto error;
		key_ref = make_key_ref(key, true);
		break;

	default:
		if (id < 1)
			return make_key_ref((struct key *)ERR_PTR(-EINVAL), false);
		key = key_lookup(id);
		if (IS_ERR(key)) {
			key_ref = make_key_ref(key, false);
			goto error;
		}
		key_ref = make_key_ref(key, key_possessed_by_current(key));
		break;
	}

	if (need_perm != KEY_NEED_UNLINK) {
		if (!(lflags & KEY_LOOKUP_PARTIAL)) {
			ret = wait_for_key_construction(key, true);
			switch (ret) {
			case -ERESTARTSYS:
				goto invalid_key;
			default:
				if (need_perm != KEY_AUTHTOKEN_OVERRIDE && need_perm != KEY_DEFER_PERM_CHECK)
					goto invalid_key;
				break;
			case 0:
				break;
			}
		} else if (need_perm != KEY_DEFER_PERM_CHECK) {
			ret = key_validate(key);
			if (ret < 0)
				goto invalid_key;
		}
		ret = -EIO;
		if (!(lflags & KEY_LOOKUP_PARTIAL) && key_read_state(key) == KEY_IS_UNINSTANTIATED)
			goto invalid_key;
	}

	ret = key_task_permission(key_ref, cred, need_perm);
	if (ret < 0)
		goto invalid_key;
	key->last_used_at = ktime_get_real_seconds();

error:
	return key_ref;

invalid_key:
	key_ref_put(key_ref);
	return make_key_ref((struct key *)ERR_PTR(ret), false);

reget_creds:
	/* The special keyring is in the caller's new credentials now. */
	goto try_again;
}

long join_session_keyring(const char *name)
{
	const struct cred *old;
	struct cred *new_cred;
	struct key *keyring;
	long ret, serial;

	new_cred = prepare_creds();
	if (!new_cred)
		return -ENOMEM;
	old = current_cred();

	if (!name) {
		ret = install_session_keyring_to_cred(new_cred, nullptr);
		if (ret < 0)
			goto error;
		serial = new_cred->session_keyring->serial;
		ret = commit_creds(new_cred);
		return ret == 0 ? serial : ret;
	}

	mutex_lock(&key_session_mutex);
	keyring = find_keyring_by_name(name, false);
	if (PTR_ERR(keyring) == -ENOKEY) {
		keyring = keyring_alloc(name, old->uid, old->gid, old, KEY_POS_ALL | KEY_USR_VIEW | KEY_USR_READ |
					KEY_USR_LINK, 0, nullptr, nullptr);
		if (IS_ERR(keyring)) {
			ret = PTR_ERR(keyring);
			goto error2;
		}
	} else if (IS_ERR(keyring)) {
		ret = PTR_ERR(keyring);
		goto error2;
	} else if (keyring == new_cred->session_keyring) {
		ret = 0;
		goto error3;
	}

	ret = install_session_keyring_to_cred(new_cred, keyring);
	if (ret < 0)
		goto error3;
	commit_creds(new_cred);
	mutex_unlock(&key_session_mutex);
	ret = keyring->serial;
	key_put(keyring);
	return ret;

error3:
	key_put(keyring);
error2:
	mutex_unlock(&key_session_mutex);
error:
	abort_creds(new_cred);
	return ret;
}

void key_change_session_keyring(struct callback_head *twork)
{
	const struct cred *old = current_cred();
	struct cred *new_cred = container_of(twork, struct cred, rcu);

	if (unlikely(current->flags & PF_EXITING)) {
		put_cred(new_cred);
		return;
	}
	new_cred->ucounts = get_ucounts(old->ucounts);
	if (!new_cred->ucounts) {
		WARN_ONCE(1, "In %s get_ucounts failed\n", __func__);
		put_cred(new_cred);
		return;
	}
	new_cred->uid = old->uid;
	new_cred->euid = old->euid;
	new_cred->suid = old->suid;
	new_cred->fsuid = old->fsuid;
	new_cred->gid = old->gid;
	new_cred->egid = old->egid;
	new_cred->sgid = old->sgid;
	new_cred->fsgid = old->fsgid;
	new_cred->user = get_uid(old->user);
	new_cred->user_ns = get_user_ns(old->user_ns);
	new_cred->group_info = get_group_info(old->group_info);
	new_cred->securebits = old->securebits;
	new_cred->cap_inheritable = old->cap_inheritable;
	new_cred->cap_permitted = old->cap_permitted;
	new_cred->cap_effective = old->cap_effective;
	new_cred->cap_ambient = old->cap_ambient;
	new_cred->cap_bset = old->cap_bset;
	new_cred->jit_keyring = old->jit_keyring;
	new_cred->thread_keyring = key_get(old->thread_keyring);
	new_cred->process_keyring = key_get(old->process_keyring);
	security_transfer_creds(new_cred, old);
	commit_creds(new_cred);
}

static int __init init_root_keyring(void) { return look_up_user_keyrings(nullptr, nullptr); }
late_initcall(init_root_keyring);

} // extern "C"
