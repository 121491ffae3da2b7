// Key permissions and key validity.
//
// A mask holds four bytes, possessor, owner, group and other; exactly one
// of owner, group and other applies to a caller, and the possessor byte
// is added when the key was reached through the caller's own keyrings.
#include <korvu/cred.h>
#include <korvu/errno.h>
#include <korvu/security.h>
#include <korvu/timekeeping.h>

#include "internal.h"

extern "C" {

int key_task_permission(const key_ref_t key_ref, const struct cred *cred, enum key_need_perm need_perm)
{
	struct key *key = key_ref_to_ptr(key_ref);
	key_perm_t kperm, mask;

	switch (need_perm) {
	case KEY_NEED_VIEW:
		mask = KEY_OTH_VIEW;
		break;
	case KEY_NEED_READ:
		mask = KEY_OTH_READ;
		break;
	case KEY_NEED_WRITE:
		mask = KEY_OTH_WRITE;
		break;
	case KEY_NEED_SEARCH:
		mask = KEY_OTH_SEARCH;
		break;
	case KEY_NEED_LINK:
		mask = KEY_OTH_LINK;
		break;
	case KEY_NEED_SETATTR:
		mask = KEY_OTH_SETATTR;
		break;
	case KEY_NEED_UNLINK:
	case KEY_SYSADMIN_OVERRIDE:
	case KEY_AUTHTOKEN_OVERRIDE:
	case KEY_DEFER_PERM_CHECK:
		goto hvk;
	default:
		WARN_ON(1);
		return -EACCES;
	}

	if (uid_eq(key->uid, cred->fsuid)) {
		kperm = key->perm >> 16;
	} else if (gid_valid(key->gid) && (key->perm & KEY_GRP_ALL) &&
		   (gid_eq(key->gid, cred->fsgid) || groups_search(cred->group_info, key->gid))) {
		kperm = key->perm >> 8;
	} else {
		kperm = key->perm;
	}
	if (is_key_possessed(key_ref))
		kperm |= key->perm >> 24;
	if ((kperm & mask) != mask)
		return -EACCES;

hvk:
	return security_key_permission(key_ref, cred, need_perm);
}

int key_validate(const struct key *key)
{
	unsigned long flags = READ_ONCE(key->flags);
	time64_t expiry = READ_ONCE(key->expiry);

	if (flags & (1UL << KEY_FLAG_INVALIDATED))
		return -ENOKEY;
	if (flags & ((1UL << KEY_FLAG_REVOKED) | (1UL << KEY_FLAG_DEAD)))
		return -EKEYREVOKED;
	if (expiry != KEY_TIME_NEVER && ktime_get_real_seconds() >= expiry)
		return -EKEYEXPIRED;
	return 0;
}

} // extern "C"
