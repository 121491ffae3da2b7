// The key system calls: add_key, request_key and keyctl with each of its
// operations. Every string and buffer from user space is copied and
// bounded here; payload copies are wiped before they are freed.
#include <korvu/capability.h>
#include <korvu/compat.h>
#include <korvu/cred.h>
#include <korvu/errno.h>
#include <korvu/kernel.h>
#include <korvu/sched.h>
#include <korvu/sched/signal.h>
#include <korvu/sched/task.h>
#include <korvu/security.h>
#include <korvu/slab.h>
#include <korvu/string.h>
#include <korvu/syscalls.h>
#include <korvu/task_work.h>
#include <korvu/uaccess.h>
#include <korvu/uio.h>
#include <korvu/user_namespace.h>

#include "internal.h"

/* The largest description, callout, restriction or keyring name,
 * terminating NUL included. */
#define KEY_STRING_MAX 4096
/* The largest payload of add_key and of instantiation. */
#define KEY_PAYLOAD_MAX (1024 * 1024 - 1)

extern "C" {

/* Copies a key type name: 1 to 31 characters, none reserved. */
static int key_get_type_from_user(char *type, const char __user *_type, unsigned len)
{
	// strncpy_from_user returns the length without the NUL, or len when no NUL was met. With the
	// callers' 32-byte buffers a 31-character name returns 31 and passes, while a longer one
	// returns 32 and is refused.
	long ret = strncpy_from_user(type, _type, len);

	if (ret < 0)
		return ret;
	// An empty name and one that filled the whole buffer share -EINVAL. The cast keeps the
	// comparison signed, to match ret.
	if (ret == 0 || ret >= (long)len)
		return -EINVAL;
	if (type[0] == '.')
		return -EPERM;
	type[len - 1] = '\0';
	return 0;
}

// The result is an allocated string which the caller must kfree, or an error pointer which must be
// tested with IS_ERR and not passed on to kfree. A string too long for the limit is refused, not
// cut short.
static char *key_strdup_user(const char __user *s) { return strndup_user(s, KEY_STRING_MAX); }

// Returns the serial of the key created or updated, or a negative error. All user memory is copied
// before the keyring is looked up, so the early failures have no key reference to drop. The labels
// then release things in reverse order of acquisition.
SYSCALL_DEFINE5(add_key, const char __user *, _type, const char __user *, _description, const void __user *, _payload,
		size_t, plen, key_serial_t, ringid)
{
	key_ref_t keyring_ref, key_ref;
	char type[32], *description;
	void *payload;
	long ret;

	// Checked before anything is allocated, so a caller cannot ask for an arbitrarily large kernel
	// buffer.
	if (plen > KEY_PAYLOAD_MAX)
		return -EINVAL;
	ret = key_get_type_from_user(type, _type, sizeof(type));
	if (ret < 0)
		return ret;

	description = nullptr;
	if (_description) {
		description = key_strdup_user(_description);
		if (IS_ERR(description))
			return PTR_ERR(description);
		// Setting the pointer to null after the free matters twice: key_create_or_update then sees
		// that no description was given, and the kfree at the end does not free the string a
		// second time.
		if (!*description) {
			/* An empty description is none: the type may give one. */
			kfree(description);
			description = nullptr;
		} else if ((description[0] == '.') && (strncmp(type, "keyring", 7) == 0)) {
			// Keyring names that begin with a dot are reserved, as are type names that do. For
			// other key types a leading dot in the description is accepted.
			ret = -EPERM;
			goto error;
		}
	}

	payload = nullptr;
	if (plen) {
		// The error code is set ahead of each step that can fail, so that the bare goto carries
		// the right value. This pattern recurs in the functions below.
		ret = -ENOMEM;
		payload = kvmalloc(plen, GFP_KERNEL);
		if (!payload)
			goto error;
		ret = -EFAULT;
		if (copy_from_user(payload, _payload, plen) != 0)
			goto error2;
	}

	keyring_ref = lookup_user_key(ringid, KEY_LOOKUP_CREATE, KEY_NEED_WRITE);
	if (IS_ERR(keyring_ref)) {
		ret = PTR_ERR(keyring_ref);
		goto error2;
	}
	key_ref = key_create_or_update(keyring_ref, type, description, payload, plen, KEY_PERM_UNDEF, 0);
	if (!IS_ERR(key_ref)) {
		// The serial is read while the reference is still held, because the key may go away once
		// it is put.
		ret = key_ref_to_ptr(key_ref)->serial;
		key_ref_put(key_ref);
	} else {
		ret = PTR_ERR(key_ref);
	}
	key_ref_put(keyring_ref);
error2:
	// The length passed here is the allocated one, so the whole copy is wiped even when
	// copy_from_user failed part way through.
	kvfree_sensitive(payload, plen);
error:
	kfree(description);
	return ret;
}

// Finds a key by type and description or has one constructed, and returns its serial. The callout
// string and the destination keyring are optional: a null pointer or an id of 0 leaves them out.
// Each label drops one resource and falls through to those taken before it.
SYSCALL_DEFINE4(request_key, const char __user *, _type, const char __user *, _description,
		const char __user *, _callout_info, key_serial_t, destringid)
{
	struct key_type *ktype;
	struct key *key;
	key_ref_t dest_ref;
	size_t callout_len;
	char type[32], *description, *callout_info;
	long ret;

	ret = key_get_type_from_user(type, _type, sizeof(type));
	if (ret < 0)
		return ret;
	description = key_strdup_user(_description);
	if (IS_ERR(description))
		return PTR_ERR(description);

	callout_info = nullptr;
	callout_len = 0;
	if (_callout_info) {
		callout_info = key_strdup_user(_callout_info);
		if (IS_ERR(callout_info)) {
			ret = PTR_ERR(callout_info);
			goto error2;
		}
		// The length leaves out the terminating NUL. An empty callout string therefore gives
		// length 0 with a pointer that is not null, which differs from giving no callout at all.
		callout_len = strlen(callout_info);
	}

	dest_ref = nullptr;
	if (destringid) {
		dest_ref = lookup_user_key(destringid, KEY_LOOKUP_CREATE, KEY_NEED_WRITE);
		if (IS_ERR(dest_ref)) {
			ret = PTR_ERR(dest_ref);
			goto error3;
		}
	}

	ktype = key_type_lookup(type);
	if (IS_ERR(ktype)) {
		ret = PTR_ERR(ktype);
		goto error4;
	}
	// With no destination, dest_ref is null and so is the keyring pointer taken from it. The type
	// reference from key_type_lookup is kept until this call and the wait below are done.
	key = request_key_and_link(ktype, description, nullptr, callout_info, callout_len, nullptr,
				   key_ref_to_ptr(dest_ref), 0);
	if (IS_ERR(key)) {
		ret = PTR_ERR(key);
		goto error5;
	}
	// The key returned may still be under construction, so its serial is handed out only after the
	// wait succeeds. The true argument makes the wait interruptible, so a signal can end it with
	// an error. The key reference is dropped in either case.
	ret = wait_for_key_construction(key, true);
	if (ret == 0)
		ret = key->serial;
	key_put(key);
error5:
	key_type_put(ktype);
error4:
	key_ref_put(dest_ref);
error3:
	kfree(callout_info);
error2:
	kfree(description);
	return ret;
}

// Turns an id, which may be one of the special negative ones, into the real serial of the keyring.
// A keyring that does not exist yet is created only when create is nonzero. Search permission is
// enough, since nothing but the serial is revealed.
long keyctl_get_keyring_ID(key_serial_t id, int create)
{
	key_ref_t key_ref;
	long ret;

	key_ref = lookup_user_key(id, create ? KEY_LOOKUP_CREATE : 0, KEY_NEED_SEARCH);
	if (IS_ERR(key_ref))
		return PTR_ERR(key_ref);
	ret = key_ref_to_ptr(key_ref)->serial;
	key_ref_put(key_ref);
	return ret;
}

// A null name is passed on as null, to ask for an anonymous session keyring. Names that begin with
// a dot are refused with -EPERM, as in add_key.
long keyctl_join_session_keyring(const char __user *_name)
{
	char *name = nullptr;
	long ret;

	if (_name) {
		name = key_strdup_user(_name);
		if (IS_ERR(name))
			return PTR_ERR(name);
		ret = -EPERM;
		if (name[0] == '.')
			goto out;
	}
	ret = join_session_keyring(name);
out:
	kfree(name);
	return ret;
}

// Replaces the payload of an existing key. The limit is one page, well below that of add_key. A
// plen of 0 goes on with a null payload, and it is left to key_update to accept or refuse that.
long keyctl_update_key(key_serial_t id, const void __user *_payload, size_t plen)
{
	key_ref_t key_ref;
	void *payload = nullptr;
	long ret;

	if (plen > PAGE_SIZE)
		return -EINVAL;
	if (plen) {
		payload = kvmalloc(plen, GFP_KERNEL);
		if (!payload)
			return -ENOMEM;
		ret = -EFAULT;
		if (copy_from_user(payload, _payload, plen) != 0)
			goto error;
	}
	key_ref = lookup_user_key(id, 0, KEY_NEED_WRITE);
	if (IS_ERR(key_ref)) {
		ret = PTR_ERR(key_ref);
		goto error;
	}
	ret = key_update(key_ref, payload, plen);
	key_ref_put(key_ref);
error:
	kvfree_sensitive(payload, plen);
	return ret;
}

// Either write or set-attribute permission suffices. The second lookup is made only after -EACCES,
// so that other errors, such as a missing key, reach the caller unchanged.
long keyctl_revoke_key(key_serial_t id)
{
	key_ref_t key_ref;
	struct key *key;
	long ret;

	key_ref = lookup_user_key(id, 0, KEY_NEED_WRITE);
	if (IS_ERR(key_ref)) {
		ret = PTR_ERR(key_ref);
		if (ret != -EACCES)
			return ret;
		key_ref = lookup_user_key(id, 0, KEY_NEED_SETATTR);
		if (IS_ERR(key_ref))
			return PTR_ERR(key_ref);
	}
	key = key_ref_to_ptr(key_ref);
	ret = 0;
	// A key flagged KEEP cannot be revoked, whatever permission the caller has. Invalidation,
	// clearing and timeouts test the same flag.
	if (test_bit(KEY_FLAG_KEEP, &key->flags))
		ret = -EPERM;
	else
		key_revoke(key);
	key_ref_put(key_ref);
	return ret;
}

// Normally needs search permission. An administrator who fails that lookup may still invalidate
// the key, but only if it carries KEY_FLAG_ROOT_CAN_INVAL.
long keyctl_invalidate_key(key_serial_t id)
{
	key_ref_t key_ref;
	struct key *key;
	long ret;

	key_ref = lookup_user_key(id, 0, KEY_NEED_SEARCH);
	if (IS_ERR(key_ref)) {
		ret = PTR_ERR(key_ref);
		if (!capable(CAP_SYS_ADMIN))
			return ret;
		// The override skips the permission check, so the flag test that follows is what limits
		// this path. When the flag is clear, ret still holds the first lookup's error, and that is
		// what the caller gets.
		key_ref = lookup_user_key(id, 0, KEY_SYSADMIN_OVERRIDE);
		if (IS_ERR(key_ref))
			return PTR_ERR(key_ref);
		if (!test_bit(KEY_FLAG_ROOT_CAN_INVAL, &key_ref_to_ptr(key_ref)->flags)) {
			key_ref_put(key_ref);
			return ret;
		}
	}
	key = key_ref_to_ptr(key_ref);
	ret = 0;
	if (test_bit(KEY_FLAG_KEEP, &key->flags))
		ret = -EPERM;
	else
		key_invalidate(key);
	key_ref_put(key_ref);
	return ret;
}

// Empties a keyring, with the same administrator fallback as invalidation but governed by
// KEY_FLAG_ROOT_CAN_CLEAR. The ordinary lookup may create a special keyring, while the override
// lookup passes no create flag.
long keyctl_keyring_clear(key_serial_t ringid)
{
	key_ref_t keyring_ref;
	struct key *keyring;
	long ret;

	keyring_ref = lookup_user_key(ringid, KEY_LOOKUP_CREATE, KEY_NEED_WRITE);
	if (IS_ERR(keyring_ref)) {
		ret = PTR_ERR(keyring_ref);
		if (!capable(CAP_SYS_ADMIN))
			return ret;
		keyring_ref = lookup_user_key(ringid, 0, KEY_SYSADMIN_OVERRIDE);
		if (IS_ERR(keyring_ref))
			return PTR_ERR(keyring_ref);
		if (!test_bit(KEY_FLAG_ROOT_CAN_CLEAR, &key_ref_to_ptr(keyring_ref)->flags)) {
			key_ref_put(keyring_ref);
			return ret;
		}
	}
	keyring = key_ref_to_ptr(keyring_ref);
	if (test_bit(KEY_FLAG_KEEP, &keyring->flags))
		ret = -EPERM;
	else
		ret = keyring_clear(keyring);
	key_ref_put(keyring_ref);
	return ret;
}

// Linking changes the keyring and not the key, so the keyring needs write permission and the key
// only link permission. The keyring is looked up first and put last.
long keyctl_keyring_link(key_serial_t id, key_serial_t ringid)
{
	key_ref_t keyring_ref, key_ref;
	long ret;

	keyring_ref = lookup_user_key(ringid, KEY_LOOKUP_CREATE, KEY_NEED_WRITE);
	if (IS_ERR(keyring_ref))
		return PTR_ERR(keyring_ref);
	key_ref = lookup_user_key(id, KEY_LOOKUP_CREATE, KEY_NEED_LINK);
	if (IS_ERR(key_ref)) {
		ret = PTR_ERR(key_ref);
		goto out;
	}
	ret = key_link(key_ref_to_ptr(keyring_ref), key_ref_to_ptr(key_ref));
	key_ref_put(key_ref);
out:
	key_ref_put(keyring_ref);
	return ret;
}

long keyctl_keyring_unlink(key_serial_t id, key_serial_t ringid)
{
	key_ref_t keyring_ref, key_ref;
	struct key *keyring, *key;
	long ret;

	keyring_ref = lookup_user_key(ringid, 0, KEY_NEED_WRITE);
	if (IS_ERR(keyring_ref))
		return PTR_ERR(keyring_ref);
	// PARTIAL lets the lookup return a key that is not fully constructed, so that such a key can
	// be unlinked too.
	key_ref = lookup_user_key(id, KEY_LOOKUP_PARTIAL, KEY_NEED_UNLINK);
	if (IS_ERR(key_ref)) {
		ret = PTR_ERR(key_ref);
		goto out;
	}
	keyring = key_ref_to_ptr(keyring_ref);
	key = key_ref_to_ptr(key_ref);
	// The unlink is refused only when both sides are flagged KEEP. An ordinary key can be removed
	// from a kept keyring, and a kept key from an ordinary keyring.
	if (test_bit(KEY_FLAG_KEEP, &keyring->flags) && test_bit(KEY_FLAG_KEEP, &key->flags))
		ret = -EPERM;
	else
		ret = key_unlink(keyring, key);
	key_ref_put(key_ref);
out:
	key_ref_put(keyring_ref);
	return ret;
}

// Hands the move to key_move as one operation instead of a link followed by an unlink. Both
// keyrings need write permission and the key link permission. Only the destination is looked up
// with the create flag, since a source made on the spot could not hold the key.
long keyctl_keyring_move(key_serial_t id, key_serial_t from_ringid, key_serial_t to_ringid, unsigned int flags)
{
	key_ref_t key_ref, from_ref, to_ref;
	long ret;

	// Unknown flag bits are refused, so a program cannot set them and have them silently ignored.
	if (flags & ~KEYCTL_MOVE_EXCL)
		return -EINVAL;
	key_ref = lookup_user_key(id, KEY_LOOKUP_CREATE, KEY_NEED_LINK);
	if (IS_ERR(key_ref))
		return PTR_ERR(key_ref);
	from_ref = lookup_user_key(from_ringid, 0, KEY_NEED_WRITE);
	if (IS_ERR(from_ref)) {
		ret = PTR_ERR(from_ref);
		goto error2;
	}
	to_ref = lookup_user_key(to_ringid, KEY_LOOKUP_CREATE, KEY_NEED_WRITE);
	if (IS_ERR(to_ref)) {
		ret = PTR_ERR(to_ref);
		goto error3;
	}
	ret = key_move(key_ref_to_ptr(key_ref), key_ref_to_ptr(from_ref), key_ref_to_ptr(to_ref), flags);
	key_ref_put(to_ref);
error3:
	key_ref_put(from_ref);
error2:
	key_ref_put(key_ref);
	return ret;
}

// Writes "type;uid;gid;perm;description" with a terminating NUL and returns the full size needed,
// even if the buffer is null or too small. A caller can thus ask for the size first and then call
// again.
long keyctl_describe_key(key_serial_t keyid, char __user *buffer, size_t buflen)
{
	struct key *key, *instkey;
	key_ref_t key_ref;
	char *infobuf;
	long ret;
	int desclen, infolen;

	key_ref = lookup_user_key(keyid, KEY_LOOKUP_PARTIAL, KEY_NEED_VIEW);
	if (IS_ERR(key_ref)) {
		/* A constructor may describe the key it is building. */
		if (PTR_ERR(key_ref) != -EACCES)
			return PTR_ERR(key_ref);
		// The authorisation key is only proof that the caller is constructing this key, so it is
		// put at once. If there is none, the original -EACCES is reported. The second lookup then
		// skips the permission check.
		instkey = key_get_instantiation_authkey(keyid);
		if (IS_ERR(instkey))
			return PTR_ERR(key_ref);
		key_put(instkey);
		key_ref = lookup_user_key(keyid, KEY_LOOKUP_PARTIAL, KEY_AUTHTOKEN_OVERRIDE);
		if (IS_ERR(key_ref))
			return PTR_ERR(key_ref);
	}
	key = key_ref_to_ptr(key_ref);
	desclen = strlen(key->description);

	ret = -ENOMEM;
	// The ids are translated into the caller's user namespace. The munged variants give the
	// overflow id where there is no mapping, so the field is still filled with a number.
	infobuf = kasprintf(GFP_KERNEL, "%s;%d;%d;%08x;", key->type->name,
			    from_kuid_munged(current_user_ns(), key->uid), from_kgid_munged(current_user_ns(), key->gid),
			    key->perm);
	if (!infobuf)
		goto error;
	infolen = strlen(infobuf);
	// The extra 1 counts the NUL. For type user, ids 1000 and 1000, an eight-digit perm and
	// description "foo", infolen is 5 + 5 + 5 + 9 = 24 and the result is 24 + 3 + 1 = 28.
	ret = infolen + desclen + 1;

	/* The text goes out whole or not at all. */
	if (buffer && buflen >= (size_t)ret) {
		if (copy_to_user(buffer, infobuf, infolen) != 0 ||
		    copy_to_user(buffer + infolen, key->description, desclen + 1) != 0)
			ret = -EFAULT;
	}
	kfree(infobuf);
error:
	key_ref_put(key_ref);
	return ret;
}

// Searches the tree below a keyring and returns the serial of the match, linking it into
// destringid when that is not 0. The destination is resolved before the search, so a bad
// destination fails without searching.
long keyctl_keyring_search(key_serial_t ringid, const char __user *_type, const char __user *_description,
			   key_serial_t destringid)
{
	struct key_type *ktype;
	key_ref_t keyring_ref, key_ref, dest_ref;
	char type[32], *description;
	long ret;

	ret = key_get_type_from_user(type, _type, sizeof(type));
	if (ret < 0)
		return ret;
	description = key_strdup_user(_description);
	if (IS_ERR(description))
		return PTR_ERR(description);

	keyring_ref = lookup_user_key(ringid, 0, KEY_NEED_SEARCH);
	if (IS_ERR(keyring_ref)) {
		ret = PTR_ERR(keyring_ref);
		goto error;
	}
	dest_ref = nullptr;
	if (destringid) {
		dest_ref = lookup_user_key(destringid, KEY_LOOKUP_CREATE, KEY_NEED_WRITE);
		if (IS_ERR(dest_ref)) {
			ret = PTR_ERR(dest_ref);
			goto error2;
		}
	}
	ktype = key_type_lookup(type);
	if (IS_ERR(ktype)) {
		ret = PTR_ERR(ktype);
		goto error3;
	}
	key_ref = keyring_search(keyring_ref, ktype, description, true);
	if (IS_ERR(key_ref)) {
		ret = PTR_ERR(key_ref);
		// The search reports -EAGAIN when it finds nothing; programs are given the plainer
		// -ENOKEY. Other errors pass through unchanged.
		if (ret == -EAGAIN)
			ret = -ENOKEY;
		goto error4;
	}
	if (dest_ref) {
		// The search does not grant the right to link, so that is checked here, and only when a
		// destination was given. If the check or the link fails, the error is returned in place of
		// the serial.
		ret = key_task_permission(key_ref, current_cred(), KEY_NEED_LINK);
		if (ret == 0)
			ret = key_link(key_ref_to_ptr(dest_ref), key_ref_to_ptr(key_ref));
		if (ret < 0)
			goto error5;
	}
	ret = key_ref_to_ptr(key_ref)->serial;
error5:
	key_ref_put(key_ref);
error4:
	key_type_put(ktype);
error3:
	key_ref_put(dest_ref);
error2:
	key_ref_put(keyring_ref);
error:
	kfree(description);
	return ret;
}

/* Reads the payload under the key's read lock. */
static long __keyctl_read_key(struct key *key, char *buffer, size_t buflen)
{
	long ret;

	down_read(&key->sem);
	// Validated under the lock, so that the check and the read see the same state of the key: a
	// revoked or expired key gives an error and its type's read is not called.
	ret = key_validate(key);
	if (ret == 0)
		ret = key->type->read(key, buffer, buflen);
	up_read(&key->sem);
	return ret;
}

// Returns the payload's length and copies the payload only when all of it fits. The type's read
// method fills a kernel buffer, and the copy to user space is made after the key's lock is
// released, so a page fault on the user buffer does not happen with the lock held.
long keyctl_read_key(key_serial_t keyid, char __user *buffer, size_t buflen)
{
	struct key *key;
	key_ref_t key_ref;
	char *key_data = nullptr;
	size_t key_data_len;
	long ret;

	// The permission check is deferred because possession can stand in for read permission below.
	// Any lookup failure is reported as -ENOKEY.
	key_ref = lookup_user_key(keyid, 0, KEY_DEFER_PERM_CHECK);
	if (IS_ERR(key_ref))
		return -ENOKEY;
	key = key_ref_to_ptr(key_ref);

	// A negative state is the error of a rejected key and is returned as the result of the read.
	ret = key_read_state(key);
	if (ret < 0)
		goto key_put_out;

	ret = key_task_permission(key_ref, current_cred(), KEY_NEED_READ);
	if (ret) {
		/* A key reached through the caller's own keyrings may be read
		 * without read permission. */
		if (ret != -EACCES || !is_key_possessed(key_ref))
			goto key_put_out;
	}

	ret = -EOPNOTSUPP;
	if (!key->type->read)
		goto key_put_out;

	// A size query: the payload's length is returned and nothing is copied.
	if (!buffer || !buflen) {
		ret = __keyctl_read_key(key, nullptr, 0);
		goto key_put_out;
	}

	// Buffers up to a page are allocated at the caller's size. For a larger claim the first pass
	// reads into no buffer just to learn the real length, so the allocation follows the key and
	// not the number the caller passed.
	key_data_len = buflen <= PAGE_SIZE ? buflen : 0;
	for (;;) {
		if (key_data_len) {
			key_data = (char *)kvmalloc(key_data_len, GFP_KERNEL);
			if (!key_data) {
				ret = -ENOMEM;
				goto key_put_out;
			}
		}
		ret = __keyctl_read_key(key, key_data, key_data_len);
		// A length above buflen ends the loop with nothing copied, and the caller learns the size
		// needed. With buflen 100 and a 300-byte payload the result is 300.
		if (ret <= 0 || (size_t)ret > buflen)
			break;
		// With 4096-byte pages, a buflen of 8192 and a 5000-byte payload, the first pass has
		// key_data_len 0 and returns 5000. The second allocates 5000 bytes, reads again and copies
		// them out. The loop repeats if the payload grew in between.
		if ((size_t)ret > key_data_len) {
			/* The key grew, or the buffer was never made: read again
			 * into one of its size. */
			kvfree_sensitive(key_data, key_data_len);
			// Cleared so that the free after the loop does not see the old pointer if a later pass
			// leaves without a new buffer.
			key_data = nullptr;
			key_data_len = ret;
			continue;
		}
		if (copy_to_user(buffer, key_data, ret))
			ret = -EFAULT;
		break;
	}
	kvfree_sensitive(key_data, key_data_len);

key_put_out:
	key_put(key);
	return ret;
}

// Changes owner, group or both, where -1 leaves that one alone. A change of owner also moves the
// key's share of quota and key counts to the new user's record. newowner and zapowner hold the
// references that must be dropped at the end.
long keyctl_chown_key(key_serial_t id, uid_t user, gid_t group)
{
	struct key_user *newowner = nullptr, *zapowner = nullptr;
	struct key *key;
	key_ref_t key_ref;
	kuid_t uid = make_kuid(current_user_ns(), user);
	kgid_t gid = make_kgid(current_user_ns(), group);
	long ret;

	if (user == (uid_t)-1 && group == (gid_t)-1)
		return 0;
	// An id with no mapping in the caller's namespace is refused, except for -1, which means no
	// change and is not meant to map.
	if (user != (uid_t)-1 && !uid_valid(uid))
		return -EINVAL;
	if (group != (gid_t)-1 && !gid_valid(gid))
		return -EINVAL;

	key_ref = lookup_user_key(id, KEY_LOOKUP_CREATE | KEY_LOOKUP_PARTIAL, KEY_NEED_SETATTR);
	if (IS_ERR(key_ref))
		return PTR_ERR(key_ref);
	key = key_ref_to_ptr(key_ref);

	// The key's semaphore is held for writing over the checks and the changes, so that the
	// ownership tested is the ownership replaced.
	down_write(&key->sem);
	ret = -EACCES;
	if (!capable(CAP_SYS_ADMIN)) {
		// Without CAP_SYS_ADMIN the owner can only be set to what it already is, and the group
		// only to the present one or to one the caller belongs to.
		if (user != (uid_t)-1 && !uid_eq(key->uid, uid))
			goto error_put;
		if (group != (gid_t)-1 && !gid_eq(gid, key->gid) && !in_group_p(gid))
			goto error_put;
	}

	if (user != (uid_t)-1 && !uid_eq(uid, key->uid)) {
		ret = -ENOMEM;
		newowner = key_user_lookup(uid);
		if (!newowner)
			goto error_put;
		if (test_bit(KEY_FLAG_IN_QUOTA, &key->flags)) {
			int maxkeys = key_quota_limit_keys(uid), maxbytes = key_quota_limit_bytes(uid);

			spin_lock_irq(&newowner->lock);
			// With a limit of 200 keys, a user who has 199 may take this one and a user who has
			// 200 may not. The last test refuses a byte total that came out smaller than it was
			// before the addition.
			if (newowner->qnkeys + 1 > maxkeys || newowner->qnbytes + key->quotalen > maxbytes ||
			    newowner->qnbytes + key->quotalen < newowner->qnbytes) {
				spin_unlock_irq(&newowner->lock);
				ret = -EDQUOT;
				goto error_put;
			}
			// The new owner is charged before the old one is relieved, each under its own lock.
			// The two locks are not held together, so no order between them is needed.
			newowner->qnkeys++;
			newowner->qnbytes += key->quotalen;
			spin_unlock_irq(&newowner->lock);

			spin_lock_irq(&key->user->lock);
			key->user->qnkeys--;
			key->user->qnbytes -= key->quotalen;
			spin_unlock_irq(&key->user->lock);
		}
		atomic_dec(&key->user->nkeys);
		atomic_inc(&newowner->nkeys);
		// nikeys counts instantiated keys, so it moves only if the key has got past the
		// uninstantiated state. nkeys above moves for every key.
		if (key->state != KEY_IS_UNINSTANTIATED) {
			atomic_dec(&key->user->nikeys);
			atomic_inc(&newowner->nikeys);
		}
		// The key's reference to its old user is taken over by zapowner and newowner's reference
		// passes to the key. Clearing newowner keeps the exit path from dropping a reference the
		// key now owns.
		zapowner = key->user;
		key->user = newowner;
		key->uid = uid;
		newowner = nullptr;
	}
	if (group != (gid_t)-1)
		key->gid = gid;
	ret = 0;

error_put:
	// The user records are put after the semaphore is released and the key reference is dropped.
	up_write(&key->sem);
	key_put(key);
	if (newowner)
		key_user_put(newowner);
	if (zapowner)
		key_user_put(zapowner);
	return ret;
}

// Replaces the whole permission mask; bits outside the possessor, user, group and other sets are
// refused. Set-attribute permission gets the caller through the lookup, but the change also
// requires owning the key or CAP_SYS_ADMIN.
long keyctl_setperm_key(key_serial_t id, key_perm_t perm)
{
	struct key *key;
	key_ref_t key_ref;
	long ret;

	if (perm & ~(KEY_POS_ALL | KEY_USR_ALL | KEY_GRP_ALL | KEY_OTH_ALL))
		return -EINVAL;
	key_ref = lookup_user_key(id, KEY_LOOKUP_CREATE | KEY_LOOKUP_PARTIAL, KEY_NEED_SETATTR);
	if (IS_ERR(key_ref))
		return PTR_ERR(key_ref);
	key = key_ref_to_ptr(key_ref);

	ret = -EACCES;
	down_write(&key->sem);
	if (uid_eq(key->uid, current_fsuid()) || capable(CAP_SYS_ADMIN)) {
		key->perm = perm;
		ret = 0;
	}
	up_write(&key->sem);
	key_put(key);
	return ret;
}

/* The keyring an instantiated key goes into: none for 0, the requester's
 * for a special id other than the authorisation key's. */
static long get_instantiation_keyring(key_serial_t ringid, struct request_key_auth *rka, struct key **_dest_keyring)
{
	key_ref_t dkref;

	*_dest_keyring = nullptr;
	if (ringid == 0)
		return 0;
	if (ringid > 0) {
		// The lookup's reference passes to the caller along with the pointer, so the caller must
		// key_put the keyring when it has finished. The key_get on the requester's keyring below
		// gives the same ownership.
		dkref = lookup_user_key(ringid, KEY_LOOKUP_CREATE, KEY_NEED_WRITE);
		if (IS_ERR(dkref))
			return PTR_ERR(dkref);
		*_dest_keyring = key_ref_to_ptr(dkref);
		return 0;
	}
	if (ringid == KEY_SPEC_REQKEY_AUTH_KEY)
		return -EINVAL;
	if (ringid >= KEY_SPEC_REQUESTOR_KEYRING) {
		*_dest_keyring = key_get(rka->dest_keyring);
		return 0;
	}
	// Reached only by negative ids below KEY_SPEC_REQUESTOR_KEYRING, which name no keyring that
	// can be used here.
	return -ENOKEY;
}

/* Gives up the caller's assumed authority, or takes authkey's. */
static int keyctl_change_reqkey_auth(struct key *key)
{
	// Credentials are not changed in place: a private copy is altered and then committed. The copy
	// holds its own reference to the old authority, which must be put before the field is
	// overwritten. A null key clears the authority.
	struct cred *new_cred = prepare_creds();

	if (!new_cred)
		return -ENOMEM;
	key_put(new_cred->request_key_auth);
	new_cred->request_key_auth = key_get(key);
	return commit_creds(new_cred);
}

/* The record of the caller's assumed authority over key id, with a
 * reference, or an error. */
static struct request_key_auth *keyctl_authority_for(key_serial_t id, struct key **_instkey)
{
	struct request_key_auth *rka;
	// Borrowed from the current credentials without a reference of its own. It remains valid while
	// those credentials keep it, so callers must use it before they change the authority.
	struct key *instkey = current_cred()->request_key_auth;

	if (!instkey)
		return (struct request_key_auth *)ERR_PTR(-EPERM);
	rka = request_key_auth_get(instkey);
	if (!rka)
		return (struct request_key_auth *)ERR_PTR(-EKEYREVOKED);
	// Authority covers exactly one key: the one whose construction was requested. Another id gives
	// -EPERM, even if the caller could otherwise write to that key.
	if (rka->target_key->serial != id) {
		request_key_auth_put(rka);
		return (struct request_key_auth *)ERR_PTR(-EPERM);
	}
	*_instkey = instkey;
	return rka;
}

// The shared body of both instantiate calls. It checks the authority, copies the payload, picks
// the destination and instantiates the key. A null iterator means an empty payload.
static long keyctl_instantiate_key_common(key_serial_t id, struct iov_iter *from, key_serial_t ringid)
{
	struct request_key_auth *rka;
	struct key *instkey, *dest_keyring;
	size_t plen = from ? iov_iter_count(from) : 0;
	void *payload = nullptr;
	long ret;

	if (plen > KEY_PAYLOAD_MAX)
		return -EINVAL;
	rka = keyctl_authority_for(id, &instkey);
	if (IS_ERR(rka))
		return PTR_ERR(rka);

	if (plen) {
		ret = -ENOMEM;
		payload = kvmalloc(plen, GFP_KERNEL);
		if (!payload)
			goto error;
		ret = -EFAULT;
		if (!copy_from_iter_full(payload, plen, from))
			goto error2;
	}

	// On success dest_keyring is either null or a reference owned here, and it is put straight
	// after the instantiation, whether that worked or not.
	ret = get_instantiation_keyring(ringid, rka, &dest_keyring);
	if (ret < 0)
		goto error2;
	ret = key_instantiate_and_link(rka->target_key, payload, plen, dest_keyring, instkey);
	key_put(dest_keyring);
	// The authority is used up by a successful instantiation. After a failure it stays in place,
	// so the constructor can try again or reject the key.
	if (ret == 0)
		keyctl_change_reqkey_auth(nullptr);
error2:
	kvfree_sensitive(payload, plen);
error:
	request_key_auth_put(rka);
	return ret;
}

// Wraps the single buffer in a one-element iterator so that the common body need handle only one
// form. A null pointer or a zero length instantiates the key with no payload, whatever the other
// argument says.
long keyctl_instantiate_key(key_serial_t id, const void __user *_payload, size_t plen, key_serial_t ringid)
{
	if (_payload && plen) {
		struct iov_iter from;
		struct iovec iov = {.iov_base = (void __user *)_payload, .iov_len = plen};

		iov_iter_init(&from, ITER_SOURCE, &iov, 1, plen);
		return keyctl_instantiate_key_common(id, &from, ringid);
	}
	return keyctl_instantiate_key_common(id, nullptr, ringid);
}

long keyctl_instantiate_key_iov(key_serial_t id, const struct iovec __user *_payload_iov, unsigned ioc,
				key_serial_t ringid)
{
	// Short arrays are imported into the stack space and longer ones into an allocation. On return
	// iov is null if the stack was used, so the kfree below frees only what was allocated.
	struct iovec iovstack[UIO_FASTIOV], *iov = iovstack;
	struct iov_iter from;
	long ret;

	if (!_payload_iov)
		ioc = 0;
	/* A 32-bit caller's array has the 32-bit layout. */
	ret = __import_iovec(ITER_SOURCE, _payload_iov, ioc, ARRAY_SIZE(iovstack), &iov, &from, in_compat_syscall());
	if (ret < 0)
		return ret;
	ret = keyctl_instantiate_key_common(id, &from, ringid);
	kfree(iov);
	return ret;
}

// Completes construction with an error that later users of the key will get, for timeout seconds.
// It follows the same course as instantiation: check authority, choose the destination, act, and
// give up the authority on success.
long keyctl_reject_key(key_serial_t id, unsigned timeout, unsigned error, key_serial_t ringid)
{
	struct request_key_auth *rka;
	struct key *instkey, *dest_keyring;
	long ret;

	/* Only errors a program can see, and none of the restart codes. */
	if (error <= 0 || error >= MAX_ERRNO || error == ERESTARTSYS || error == ERESTARTNOINTR ||
	    error == ERESTARTNOHAND || error == ERESTART_RESTARTBLOCK)
		return -EINVAL;
	rka = keyctl_authority_for(id, &instkey);
	if (IS_ERR(rka))
		return PTR_ERR(rka);
	ret = get_instantiation_keyring(ringid, rka, &dest_keyring);
	if (ret < 0)
		goto error;
	ret = key_reject_and_link(rka->target_key, timeout, error, dest_keyring, instkey);
	key_put(dest_keyring);
	if (ret == 0)
		keyctl_change_reqkey_auth(nullptr);
error:
	request_key_auth_put(rka);
	return ret;
}

// A negative key is a rejected key whose error is ENOKEY, so that lookups report it as not found
// until the timeout passes.
long keyctl_negate_key(key_serial_t id, unsigned timeout, key_serial_t ringid)
{
	return keyctl_reject_key(id, timeout, ENOKEY, ringid);
}

// Sets where requested keys are linked by default and returns the previous setting, so that a
// caller can restore it. NO_CHANGE only queries, and returns before any credentials are copied.
long keyctl_set_reqkey_keyring(int reqkey_defl)
{
	struct cred *new_cred;
	int ret, old_setting;

	old_setting = current_cred()->jit_keyring;
	if (reqkey_defl == KEY_REQKEY_DEFL_NO_CHANGE)
		return old_setting;

	new_cred = prepare_creds();
	if (!new_cred)
		return -ENOMEM;
	switch (reqkey_defl) {
	// The thread and process keyrings may not exist yet, so they are installed in the new
	// credentials before being made the default. If that fails, the copy is discarded and the old
	// setting stands.
	case KEY_REQKEY_DEFL_THREAD_KEYRING:
		ret = install_thread_keyring_to_cred(new_cred);
		if (ret < 0)
			goto error;
		goto set;
	case KEY_REQKEY_DEFL_PROCESS_KEYRING:
		ret = install_process_keyring_to_cred(new_cred);
		if (ret < 0)
			goto error;
		goto set;
	case KEY_REQKEY_DEFL_DEFAULT:
	case KEY_REQKEY_DEFL_SESSION_KEYRING:
	case KEY_REQKEY_DEFL_USER_KEYRING:
	case KEY_REQKEY_DEFL_USER_SESSION_KEYRING:
	case KEY_REQKEY_DEFL_REQUESTOR_KEYRING:
		goto set;
	default:
		ret = -EINVAL;
		goto error;
	}
set:
	new_cred->jit_keyring = reqkey_defl;
	// The commit takes over the reference to new_cred, and the error path gives it back with
	// abort_creds. Each path must do exactly one of the two.
	commit_creds(new_cred);
	return old_setting;
error:
	abort_creds(new_cred);
	return ret;
}

/* Looks id up needing set-attribute, or, for a constructor of the key,
 * with its authority. */
static key_ref_t lookup_setattr_or_authority(key_serial_t id)
{
	struct key *instkey;
	key_ref_t key_ref;

	key_ref = lookup_user_key(id, KEY_LOOKUP_CREATE | KEY_LOOKUP_PARTIAL, KEY_NEED_SETATTR);
	// Only -EACCES leads to the fallback. If the caller has no authorisation key, key_ref still
	// holds that first error and is returned as it is.
	if (IS_ERR(key_ref) && PTR_ERR(key_ref) == -EACCES) {
		instkey = key_get_instantiation_authkey(id);
		if (!IS_ERR(instkey)) {
			key_put(instkey);
			key_ref = lookup_user_key(id, KEY_LOOKUP_PARTIAL, KEY_AUTHTOKEN_OVERRIDE);
		}
	}
	return key_ref;
}

// A constructor may set the timeout of the key it is building, even without set-attribute
// permission. Keys flagged KEEP are refused, since an expiry would be another way to lose them.
long keyctl_set_timeout(key_serial_t id, unsigned timeout)
{
	struct key *key;
	key_ref_t key_ref;
	long ret = 0;

	key_ref = lookup_setattr_or_authority(id);
	if (IS_ERR(key_ref))
		return PTR_ERR(key_ref);
	key = key_ref_to_ptr(key_ref);
	if (test_bit(KEY_FLAG_KEEP, &key->flags))
		ret = -EPERM;
	else
		key_set_timeout(key, timeout);
	key_put(key);
	return ret;
}

// Takes on the authority to construct key id, which instantiation and rejection then require, and
// returns the authorisation key's serial. An id of 0 drops the present authority; negative special
// ids are not accepted.
long keyctl_assume_authority(key_serial_t id)
{
	struct key *authkey;
	long ret;

	if (id < 0)
		return -EINVAL;
	if (id == 0)
		return keyctl_change_reqkey_auth(nullptr);

	authkey = key_get_instantiation_authkey(id);
	if (IS_ERR(authkey))
		return PTR_ERR(authkey);
	ret = keyctl_change_reqkey_auth(authkey);
	if (ret == 0)
		ret = authkey->serial;
	// The credentials took their own reference in keyctl_change_reqkey_auth, so the one from the
	// lookup is dropped here on success and failure alike.
	key_put(authkey);
	return ret;
}

// Returns the full length of the security label, even where the buffer holds less. Unlike the
// description, a label too long for the buffer is copied in part.
long keyctl_get_security(key_serial_t keyid, char __user *buffer, size_t buflen)
{
	struct key *key, *instkey;
	key_ref_t key_ref;
	char *context;
	long ret;

	key_ref = lookup_user_key(keyid, KEY_LOOKUP_PARTIAL, KEY_NEED_VIEW);
	if (IS_ERR(key_ref)) {
		if (PTR_ERR(key_ref) != -EACCES)
			return PTR_ERR(key_ref);
		instkey = key_get_instantiation_authkey(keyid);
		if (IS_ERR(instkey))
			return PTR_ERR(instkey);
		key_put(instkey);
		key_ref = lookup_user_key(keyid, KEY_LOOKUP_PARTIAL, KEY_AUTHTOKEN_OVERRIDE);
		if (IS_ERR(key_ref))
			return PTR_ERR(key_ref);
	}
	key = key_ref_to_ptr(key_ref);
	ret = security_key_getsecurity(key, &context);
	if (ret == 0) {
		/* No label reads as an empty string. */
		ret = 1;
		if (buffer && buflen > 0 && copy_to_user(buffer, "", 1) != 0)
			ret = -EFAULT;
	} else if (ret > 0) {
		if (buffer && buflen > 0) {
			if (buflen > (size_t)ret)
				buflen = ret;
			if (copy_to_user(buffer, context, buflen) != 0)
				ret = -EFAULT;
		}
		// The label was allocated by the security call only when ret was positive at that point,
		// so it is freed only in this branch.
		kfree(context);
	}
	key_ref_put(key_ref);
	return ret;
}

// Gives the parent process the caller's session keyring. Another task's credentials cannot be
// changed directly, so a prepared set is queued as task work which the parent runs itself on its
// way back to user space.
long keyctl_session_to_parent(void)
{
	struct task_struct *me, *parent;
	const struct cred *mycred, *pcred;
	struct callback_head *newwork, *oldwork;
	key_ref_t keyring_r;
	struct cred *cred;
	int ret;

	keyring_r = lookup_user_key(KEY_SPEC_SESSION_KEYRING, 0, KEY_NEED_LINK);
	if (IS_ERR(keyring_r))
		return PTR_ERR(keyring_r);

	ret = -ENOMEM;
	cred = cred_alloc_blank();
	if (!cred)
		goto error_keyring;
	// The rcu head inside the credentials doubles as the work item, so no second allocation is
	// needed and the credentials can be found again from the callback.
	newwork = &cred->rcu;
	// The lookup's reference passes to the new credentials. From here on, putting cred is what
	// releases the keyring.
	cred->session_keyring = key_ref_to_ptr(keyring_r);
	keyring_r = nullptr;
	init_task_work(newwork, key_change_session_keyring);

	me = current;
	rcu_read_lock();
	write_lock_irq(&tasklist_lock);

	ret = -EPERM;
	oldwork = nullptr;
	// The tasklist lock keeps real_parent from changing, and the RCU read lock covers the parent's
	// credentials read below. The allocation had to come first because nothing may sleep here.
	parent = rcu_dereference_protected(me->real_parent, lockdep_is_held(&tasklist_lock));
	// Init and kernel threads, which have no mm, are refused.
	if (parent->pid <= 1 || !parent->mm)
		goto unlock;
	// The parent must be single-threaded, because the work would change the credentials of one
	// thread only.
	if (!thread_group_empty(parent))
		goto unlock;

	mycred = current_cred();
	pcred = __task_cred(parent);
	// Sharing the session keyring already counts as success. newwork is still set, so the unused
	// credentials are put on the way out.
	if (mycred == pcred || mycred->session_keyring == pcred->session_keyring) {
		ret = 0;
		goto unlock;
	}
	// The parent's real, effective and saved ids must all equal the caller's effective ids. A
	// parent running set-user-ID or set-group-ID, with ids that differ, is therefore left alone.
	if (!uid_eq(pcred->uid, mycred->euid) || !uid_eq(pcred->euid, mycred->euid) ||
	    !uid_eq(pcred->suid, mycred->euid) || !gid_eq(pcred->gid, mycred->egid) ||
	    !gid_eq(pcred->egid, mycred->egid) || !gid_eq(pcred->sgid, mycred->egid))
		goto unlock;
	// Both session keyrings must also belong to the caller's effective user. The parent may have
	// none, which is why only its pointer is tested.
	if ((pcred->session_keyring && !uid_eq(pcred->session_keyring->uid, mycred->euid)) ||
	    !uid_eq(mycred->session_keyring->uid, mycred->euid))
		goto unlock;

	/* A replacement queued before and not yet run gives way. */
	oldwork = task_work_cancel_func(parent, key_change_session_keyring);
	ret = task_work_add(parent, newwork, TWA_RESUME);
	// Once queued, the credentials belong to the work item. Clearing newwork prevents the put
	// below; if queueing failed, it stays set and they are released here.
	if (!ret)
		newwork = nullptr;
unlock:
	write_unlock_irq(&tasklist_lock);
	rcu_read_unlock();
	// The cancelled work will not run, so its credentials are released here. Both puts wait until
	// the locks are dropped.
	if (oldwork)
		put_cred(container_of(oldwork, struct cred, rcu));
	if (newwork)
		put_cred(cred);
	return ret;

error_keyring:
	key_ref_put(keyring_r);
	return ret;
}

// Type and restriction must be given together or both left out. With neither, null is passed for
// both; one without the other gives -EINVAL.
long keyctl_restrict_keyring(key_serial_t id, const char __user *_type, const char __user *_restriction)
{
	key_ref_t key_ref;
	char type[32];
	char *restriction = nullptr;
	long ret;

	key_ref = lookup_user_key(id, 0, KEY_NEED_SETATTR);
	if (IS_ERR(key_ref))
		return PTR_ERR(key_ref);

	ret = -EINVAL;
	if (_type) {
		if (!_restriction)
			goto error;
		ret = key_get_type_from_user(type, _type, sizeof(type));
		if (ret < 0)
			goto error;
		restriction = key_strdup_user(_restriction);
		if (IS_ERR(restriction)) {
			ret = PTR_ERR(restriction);
			// Cleared so that the shared exit does not hand an error pointer to kfree.
			restriction = nullptr;
			goto error;
		}
	} else if (_restriction) {
		goto error;
	}
	ret = keyring_restrict(key_ref, _type ? type : nullptr, restriction);
error:
	kfree(restriction);
	key_ref_put(key_ref);
	return ret;
}

// Returns the size of the kernel's table, whatever the buffer's size. A buflen of 1 gets one byte,
// and a buflen of 8 gets the two bytes and six zeros, so a program built for a longer table reads
// the bits unknown here as unset.
long keyctl_capabilities(unsigned char __user *_buffer, size_t buflen)
{
	static const unsigned char caps[2] = {
		KEYCTL_CAPS0_CAPABILITIES | KEYCTL_CAPS0_PERSISTENT_KEYRINGS | KEYCTL_CAPS0_DIFFIE_HELLMAN |
			KEYCTL_CAPS0_PUBLIC_KEY |
			KEYCTL_CAPS0_INVALIDATE |
			KEYCTL_CAPS0_RESTRICT_KEYRING | KEYCTL_CAPS0_MOVE,
		KEYCTL_CAPS1_NS_KEYRING_NAME | KEYCTL_CAPS1_NS_KEY_TAG,
	};
	size_t n = buflen < sizeof(caps) ? buflen : sizeof(caps);

	if (copy_to_user(_buffer, caps, n) != 0)
		return -EFAULT;
	if (buflen > sizeof(caps) && clear_user(_buffer + sizeof(caps), buflen - sizeof(caps)) != 0)
		return -EFAULT;
	return sizeof(caps);
}

// Casts the untyped arguments to what each operation takes and returns its result. The serials are
// cut to their 32-bit signed type, which restores negative special ids.
SYSCALL_DEFINE5(keyctl, int, option, unsigned long, arg2, unsigned long, arg3, unsigned long, arg4, unsigned long,
		arg5)
{
	switch (option) {
	case KEYCTL_GET_KEYRING_ID:
		return keyctl_get_keyring_ID((key_serial_t)arg2, (int)arg3);
	case KEYCTL_JOIN_SESSION_KEYRING:
		return keyctl_join_session_keyring((const char __user *)arg2);
	case KEYCTL_UPDATE:
		return keyctl_update_key((key_serial_t)arg2, (const void __user *)arg3, (size_t)arg4);
	case KEYCTL_REVOKE:
		return keyctl_revoke_key((key_serial_t)arg2);
	case KEYCTL_DESCRIBE:
		return keyctl_describe_key((key_serial_t)arg2, (char __user *)arg3, (unsigned)arg4);
	case KEYCTL_CLEAR:
		return keyctl_keyring_clear((key_serial_t)arg2);
	case KEYCTL_LINK:
		return keyctl_keyring_link((key_serial_t)arg2, (key_serial_t)arg3);
	case KEYCTL_UNLINK:
		return keyctl_keyring_unlink((key_serial_t)arg2, (key_serial_t)arg3);
	case KEYCTL_SEARCH:
		return keyctl_keyring_search((key_serial_t)arg2, (const char __user *)arg3, (const char __user *)arg4,
					     (key_serial_t)arg5);
	case KEYCTL_READ:
		return keyctl_read_key((key_serial_t)arg2, (char __user *)arg3, (size_t)arg4);
	case KEYCTL_CHOWN:
		return keyctl_chown_key((key_serial_t)arg2, (uid_t)arg3, (gid_t)arg4);
	case KEYCTL_SETPERM:
		return keyctl_setperm_key((key_serial_t)arg2, (key_perm_t)arg3);
	case KEYCTL_INSTANTIATE:
		return keyctl_instantiate_key((key_serial_t)arg2, (const void __user *)arg3, (size_t)arg4,
					      (key_serial_t)arg5);
	case KEYCTL_NEGATE:
		return keyctl_negate_key((key_serial_t)arg2, (unsigned)arg3, (key_serial_t)arg4);
	case KEYCTL_SET_REQKEY_KEYRING:
		return keyctl_set_reqkey_keyring((int)arg2);
	case KEYCTL_SET_TIMEOUT:
		return keyctl_set_timeout((key_serial_t)arg2, (unsigned)arg3);
	case KEYCTL_ASSUME_AUTHORITY:
		return keyctl_assume_authority((key_serial_t)arg2);
	case KEYCTL_GET_SECURITY:
		return keyctl_get_security((key_serial_t)arg2, (char __user *)arg3, (size_t)arg4);
	case KEYCTL_SESSION_TO_PARENT:
		return keyctl_session_to_parent();
	case KEYCTL_REJECT:
		return keyctl_reject_key((key_serial_t)arg2, (unsigned)arg3, (unsigned)arg4, (key_serial_t)arg5);
	case KEYCTL_INSTANTIATE_IOV:
		return keyctl_instantiate_key_iov((key_serial_t)arg2, (const struct iovec __user *)arg3,
						  (unsigned)arg4, (key_serial_t)arg5);
	case KEYCTL_INVALIDATE:
		return keyctl_invalidate_key((key_serial_t)arg2);
	case KEYCTL_GET_PERSISTENT:
		return keyctl_get_persistent((uid_t)arg2, (key_serial_t)arg3);
	case KEYCTL_PKEY_QUERY:
		// The argument is reserved and must be zero.
		if (arg3 != 0)
			return -EINVAL;
		return keyctl_pkey_query((key_serial_t)arg2, (const char __user *)arg4,
					 (struct keyctl_pkey_query __user *)arg5);
	case KEYCTL_PKEY_ENCRYPT:
	case KEYCTL_PKEY_DECRYPT:
	case KEYCTL_PKEY_SIGN:
		return keyctl_pkey_e_d_s(option, (const struct keyctl_pkey_params __user *)arg2,
					 (const char __user *)arg3, (const void __user *)arg4, (void __user *)arg5);
	case KEYCTL_PKEY_VERIFY:
		return keyctl_pkey_verify((const struct keyctl_pkey_params __user *)arg2, (const char __user *)arg3,
					  (const void __user *)arg4, (const void __user *)arg5);
	case KEYCTL_DH_COMPUTE:
		// Only the last structure differs in layout for a 32-bit caller; the first is passed on
		// with the same type in both calls.
		if (in_compat_syscall())
			return compat_keyctl_dh_compute((struct keyctl_dh_params __user *)arg2, (char __user *)arg3,
							(size_t)arg4, (struct compat_keyctl_kdf_params __user *)arg5);
		return keyctl_dh_compute((struct keyctl_dh_params __user *)arg2, (char __user *)arg3, (size_t)arg4,
					 (struct keyctl_kdf_params __user *)arg5);
	case KEYCTL_RESTRICT_KEYRING:
		return keyctl_restrict_keyring((key_serial_t)arg2, (const char __user *)arg3,
					       (const char __user *)arg4);
	case KEYCTL_MOVE:
		return keyctl_keyring_move((key_serial_t)arg2, (key_serial_t)arg3, (key_serial_t)arg4,
					   (unsigned int)arg5);
	case KEYCTL_CAPABILITIES:
		return keyctl_capabilities((unsigned char __user *)arg2, (size_t)arg3);
	default:
		return -EOPNOTSUPP;
	}
}

/* The 32-bit calls: their arguments zero-extended, into the same bodies. */

long __ia32_compat_sys_keyctl(const struct pt_regs *regs)
{
	// A special id of -3 arrives as 4294967293 and becomes -3 again at the key_serial_t cast in
	// the dispatcher. Pointers and sizes keep their upper half zero.
	return __do_sys_keyctl((u32)regs->bx, (u32)regs->cx, (u32)regs->dx, (u32)regs->si, (u32)regs->di);
}

} // extern "C"
