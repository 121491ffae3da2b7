// Persistent keyrings: one per user and namespace, kept in the
// namespace's persistent register, outliving the user's sessions and
// expiring persistent_keyring_expiry seconds after the last request.
#include <korvu/capability.h>
#include <korvu/cred.h>
#include <korvu/errno.h>
#include <korvu/kernel.h>
#include <korvu/string.h>
#include <korvu/user_namespace.h>

#include "internal.h"

extern "C" {

// Finds or creates the persistent keyring for a uid, links it into a keyring the caller may write,
// and restarts its timeout. keyctl_get_persistent checks the uid and destination, then
// key_get_persistent searches the register under a read lock and falls back to
// key_create_persistent under the write lock. The shared state is the namespace's register pointer
// and this timeout, initially 259200 seconds, which proc.cpp exposes as a sysctl.
unsigned persistent_keyring_expiry = 3 * 24 * 3600;

/* The namespace's register, made on first use. Caller holds keyring_sem
 * for writing. */
static int key_create_persistent_register(struct user_namespace *ns)
{
	struct key *reg = keyring_alloc(".persistent_register", KUIDT_INIT(0), KGIDT_INIT(0), current_cred(),
					(KEY_POS_ALL & ~KEY_POS_SETATTR) | KEY_USR_VIEW | KEY_USR_READ,
					KEY_ALLOC_NOT_IN_QUOTA, nullptr, nullptr);

	if (IS_ERR(reg))
		return PTR_ERR(reg);
	ns->persistent_keyring_register = reg;
	return 0;
}

static key_ref_t key_create_persistent(struct user_namespace *ns, kuid_t uid, struct keyring_index_key *index_key)
{
	struct key *persistent;
	key_ref_t reg_ref, persistent_ref;

	// The search is repeated under the write lock because another caller may have added the same
	// keyring since the read lock was dropped. A register made just now is empty and needs no
	// search.
	if (!ns->persistent_keyring_register) {
		long err = key_create_persistent_register(ns);

		if (err < 0)
			return make_key_ref((struct key *)ERR_PTR(err), false);
	} else {
		reg_ref = make_key_ref(ns->persistent_keyring_register, true);
		persistent_ref = find_key_to_update(reg_ref, index_key);
		if (persistent_ref)
			return persistent_ref;
	}

	// With INVALID_GID the group byte of the mask can't apply to anyone, since key_task_permission
	// tests gid_valid first.
	persistent = keyring_alloc(index_key->description, uid, INVALID_GID, current_cred(),
				   (KEY_POS_ALL & ~KEY_POS_SETATTR) | KEY_USR_VIEW | KEY_USR_READ, KEY_ALLOC_NOT_IN_QUOTA,
				   nullptr, ns->persistent_keyring_register);
	if (IS_ERR(persistent))
		return make_key_ref(persistent, false);
	// Marked as possessed because the owner byte grants just view and read; the link right that
	// key_get_persistent asks for next comes from the possessor byte.
	return make_key_ref(persistent, true);
}

/* Links the user's persistent keyring into the destination and renews
 * its expiry. */
static long key_get_persistent(struct user_namespace *ns, kuid_t uid, key_ref_t dest_ref)
{
	struct keyring_index_key index_key = {};
	struct key *persistent;
	key_ref_t reg_ref, persistent_ref;
	char buf[32];
	long ret;

	index_key.type = &key_type_keyring;
	index_key.description = buf;
	// For uid 1000 the description is "_persistent.1000" and desc_len is 16, without the
	// terminator. A ten-digit uid needs 23 bytes, so buf is large enough.
	index_key.desc_len = snprintf(buf, sizeof(buf), "_persistent.%u", from_kuid(ns, uid));
	key_set_index_key(&index_key);

	// This test is made without the lock; a null seen here is checked again in
	// key_create_persistent under the write lock.
	if (ns->persistent_keyring_register) {
		reg_ref = make_key_ref(ns->persistent_keyring_register, true);
		down_read(&ns->keyring_sem);
		persistent_ref = find_key_to_update(reg_ref, &index_key);
		up_read(&ns->keyring_sem);
		if (persistent_ref)
			goto found;
	}

	down_write(&ns->keyring_sem);
	persistent_ref = key_create_persistent(ns, uid, &index_key);
	up_write(&ns->keyring_sem);
	if (IS_ERR(persistent_ref))
		return PTR_ERR(persistent_ref);

found:
	ret = key_task_permission(persistent_ref, current_cred(), KEY_NEED_LINK);
	if (ret == 0) {
		persistent = key_ref_to_ptr(persistent_ref);
		ret = key_link(key_ref_to_ptr(dest_ref), persistent);
		if (ret == 0) {
			// The timeout restarts only after the link succeeds, so a refused or failed request
			// doesn't prolong the keyring's life.
			key_set_timeout(persistent, persistent_keyring_expiry);
			ret = persistent->serial;
		}
	}
	key_ref_put(persistent_ref);
	return ret;
}

long keyctl_get_persistent(uid_t _uid, key_serial_t destid)
{
	struct user_namespace *ns = current_user_ns();
	key_ref_t dest_ref;
	kuid_t uid;
	long ret;

	// An id of -1 stands for the caller's real uid and skips the mapping and privilege checks.
	if (_uid == (uid_t)-1) {
		uid = current_uid();
	} else {
		uid = make_kuid(ns, _uid);
		if (!uid_valid(uid))
			return -EINVAL;
		/* Another user's persistent keyring is for those who may
		 * become that user. */
		if (!uid_eq(uid, current_uid()) && !uid_eq(uid, current_euid()) && !ns_capable(ns, CAP_SETUID))
			return -EPERM;
	}

	dest_ref = lookup_user_key(destid, KEY_LOOKUP_CREATE, KEY_NEED_WRITE);
	if (IS_ERR(dest_ref))
		return PTR_ERR(dest_ref);
	// The reference is already held here, so a destination of the wrong type leaves through out to
	// drop it.
	if (key_ref_to_ptr(dest_ref)->type != &key_type_keyring) {
		ret = -ENOTDIR;
		goto out;
	}
	ret = key_get_persistent(ns, uid, dest_ref);
out:
	key_ref_put(dest_ref);
	return ret;
}

} // extern "C"
