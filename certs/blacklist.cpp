// The blacklist: hashes of certificates ("tbs:") and of binaries ("bin:")
// that are never to be trusted, kept as keys of the "blacklist" type in
// the ".blacklist" keyring. A blacklist key has no payload; its
// description is the entry. Only the kernel adds entries.
#include <korvu/bitops.h>
#include <korvu/cred.h>
#include <korvu/err.h>
#include <korvu/ctype.h>
#include <korvu/errno.h>
#include <korvu/export.h>
#include <korvu/init.h>
#include <korvu/kernel.h>
#include <korvu/key.h>
#include <korvu/panic.h>
#include <korvu/printk.h>
#include <korvu/sched.h>
#include <korvu/seq_file.h>
#include <korvu/slab.h>
#include <korvu/sprintf.h>
#include <korvu/string.h>
#include <korvu/verification.h>


/* The longest hash in hexadecimal. */
#define MAX_HASH_LEN 128

/* The permissions of every entry: possessor and user may view and search. */
#define BLACKLIST_KEY_PERM (KEY_POS_VIEW | KEY_POS_SEARCH | KEY_USR_VIEW | KEY_USR_SEARCH)

extern "C" {

struct key *blacklist_keyring;

/* The entries built into the image: none in this system. */
static const char *const blacklist_hashes[] = {nullptr};

int blacklist_vet_description(const char *desc)
{
	int i;

	/* The kind, exactly "tbs" or "bin", then a colon. */
	if (strncmp(desc, "tbs:", 4) != 0 && strncmp(desc, "bin:", 4) != 0)
		return -EINVAL;
	desc += 4;
	for (i = 0; desc[i] && i < MAX_HASH_LEN; i++)
		if (!isxdigit(desc[i]) || isupper(desc[i]))
			return -EINVAL;
	if (desc[i])
		/* Longer than any hash this system knows. */
		return -ENOPKG;
	if (i == 0 || (i & 1))
		return -EINVAL;
	return 0;
}

static int blacklist_key_instantiate(struct key *key, struct key_preparsed_payload *prep)
{
	key->perm = BLACKLIST_KEY_PERM;
	/* Entries come from the kernel alone. */
	if (!test_bit(KEY_FLAG_BUILTIN, &key->flags)) {
		pr_warn_once("blacklist: a blacklist key may not be added from user space\n");
		return -EPERM;
	}
	return generic_key_instantiate(key, prep);
}

static int blacklist_key_update(struct key *key, struct key_preparsed_payload *prep) { return -EPERM; }

static void blacklist_describe(const struct key *key, struct seq_file *m) { seq_puts(m, key->description); }

struct key_type key_type_blacklist = {
	.name = "blacklist",
	.vet_description = blacklist_vet_description,
	.instantiate = blacklist_key_instantiate,
	.update = blacklist_key_update,
	.describe = blacklist_describe,
};

/* The entry text of a hash: "tbs:" or "bin:" and lower-case hexadecimal.
 * The caller frees it. */
static char *get_raw_hash(const u8 *hash, size_t hash_len, enum blacklist_hash_type type)
{
	const char *prefix;
	char *buffer, *p;
	size_t i;

	switch (type) {
	case BLACKLIST_HASH_X509_TBS:
		prefix = "tbs";
		break;
	case BLACKLIST_HASH_BINARY:
		prefix = "bin";
		break;
	default:
		WARN_ON_ONCE(1);
		return (char *)ERR_PTR(-EINVAL);
	}
	buffer = (char *)kmalloc(hash_len * 2 + 5, GFP_KERNEL);
	if (!buffer)
		return (char *)ERR_PTR(-ENOMEM);
	p = buffer;
	memcpy(p, prefix, 3);
	p += 3;
	*p++ = ':';
	for (i = 0; i < hash_len; i++) {
		*p++ = hex_asc_lo(hash[i] >> 4);
		*p++ = hex_asc_lo(hash[i]);
	}
	*p = 0;
	return buffer;
}

int mark_raw_hash_blacklisted(const char *hash)
{
	key_ref_t key;

	key = key_create(make_key_ref(blacklist_keyring, true), "blacklist", hash, nullptr, 0, BLACKLIST_KEY_PERM,
			 KEY_ALLOC_NOT_IN_QUOTA | KEY_ALLOC_BUILT_IN);
	if (IS_ERR(key)) {
		if (PTR_ERR(key) == -EEXIST)
			pr_warn("blacklist: Duplicate blacklisted hash %s\n", hash);
		else
			pr_err("blacklist: Problem blacklisting hash %s: %pe\n", hash, key);
		return PTR_ERR(key);
	}
	key_ref_put(key);
	return 0;
}

int mark_hash_blacklisted(const u8 *hash, size_t hash_len, enum blacklist_hash_type hash_type)
{
	char *buffer = get_raw_hash(hash, hash_len, hash_type);
	int err;

	if (IS_ERR(buffer))
		return PTR_ERR(buffer);
	err = mark_raw_hash_blacklisted(buffer);
	kfree(buffer);
	return err;
}

int is_hash_blacklisted(const u8 *hash, size_t hash_len, enum blacklist_hash_type hash_type)
{
	char *buffer = get_raw_hash(hash, hash_len, hash_type);
	key_ref_t kref;
	int ret = 0;

	if (IS_ERR(buffer))
		return PTR_ERR(buffer);
	// Before the blacklist exists nothing is on it.
	if (!blacklist_keyring) {
		kfree(buffer);
		return 0;
	}
	kref = keyring_search(make_key_ref(blacklist_keyring, true), &key_type_blacklist, buffer, false);
	if (!IS_ERR(kref)) {
		key_ref_put(kref);
		ret = -EKEYREJECTED;
	}
	kfree(buffer);
	return ret;
}
EXPORT_SYMBOL(is_hash_blacklisted);

int is_binary_blacklisted(const u8 *hash, size_t hash_len)
{
	return is_hash_blacklisted(hash, hash_len, BLACKLIST_HASH_BINARY) == -EKEYREJECTED ? -EPERM : 0;
}
EXPORT_SYMBOL(is_binary_blacklisted);

/* Only entries go into the blacklist keyring. */
static int restrict_link_for_blacklist(struct key *dest_keyring, const struct key_type *type,
				       const union key_payload *payload, struct key *restrict_key)
{
	return type == &key_type_blacklist ? 0 : -EOPNOTSUPP;
}

static int __init blacklist_init(void)
{
	struct key_restriction *restriction;
	const char *const *bl;

	if (register_key_type(&key_type_blacklist) < 0)
		panic("Can't allocate system blacklist key type\n");

	restriction = (struct key_restriction *)kzalloc(sizeof(*restriction), GFP_KERNEL);
	if (!restriction)
		panic("Can't allocate blacklist keyring restriction\n");
	restriction->check = restrict_link_for_blacklist;

	blacklist_keyring = keyring_alloc(".blacklist", GLOBAL_ROOT_UID, GLOBAL_ROOT_GID, current_cred(),
					  KEY_POS_VIEW | KEY_POS_READ | KEY_POS_WRITE | KEY_POS_SEARCH | KEY_USR_VIEW |
						  KEY_USR_READ | KEY_USR_SEARCH,
					  KEY_ALLOC_NOT_IN_QUOTA | KEY_ALLOC_SET_KEEP, restriction, nullptr);
	if (IS_ERR(blacklist_keyring))
		panic("Can't allocate system blacklist keyring\n");

	for (bl = blacklist_hashes; *bl; bl++)
		if (mark_raw_hash_blacklisted(*bl) < 0)
			pr_err("blacklist: - blacklisting failed\n");
	return 0;
}
device_initcall(blacklist_init);

} // extern "C"
