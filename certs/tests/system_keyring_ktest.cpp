// The system keyrings as start-up leaves them, the blacklist's entry text,
// the kernel-only entries, the blacklist keyring's restriction, the two
// kinds of hash kept apart, and the secondary keyring taking only what a
// trusted key issued.
#include <korvu/cred.h>
#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/key.h>
#include <korvu/ktest.h>
#include <korvu/string.h>
#include <korvu/verification.h>

#include "../../security/keys/internal.h"
#include "issued_certs.h"

KTEST(system_keyring, trusted_keyrings_at_start_up)
{
	KTEST_ASSERT(t, builtin_trusted_keys && secondary_trusted_keys && blacklist_keyring);
	KTEST_EXPECT(t, strcmp(builtin_trusted_keys->description, ".builtin_trusted_keys") == 0);
	KTEST_EXPECT_EQ(t, builtin_trusted_keys->perm, 0x1f0b0000U);
	KTEST_EXPECT_EQ(t, secondary_trusted_keys->perm, 0x1f0f0000U);
	KTEST_EXPECT_EQ(t, blacklist_keyring->perm, 0x0f0b0000U);
	KTEST_EXPECT(t, test_bit(KEY_FLAG_KEEP, &blacklist_keyring->flags));
	/* A search of the secondary keyring covers the built-in one. */
	key_ref_t r = keyring_search(make_key_ref(secondary_trusted_keys, true), &key_type_keyring,
				     ".builtin_trusted_keys", false);
	KTEST_ASSERT(t, !IS_ERR(r));
	KTEST_EXPECT(t, key_ref_to_ptr(r) == builtin_trusted_keys);
	key_ref_put(r);

	/* No key is asymmetric, so none is vouched for. */
	struct key *k = key_alloc(&key_type_user, "kt_untrusted", GLOBAL_ROOT_UID, GLOBAL_ROOT_GID, current_cred(),
				  KEY_POS_ALL, KEY_ALLOC_NOT_IN_QUOTA, nullptr);
	KTEST_ASSERT(t, !IS_ERR(k));
	KTEST_EXPECT_EQ(t, key_instantiate_and_link(k, "v", 1, nullptr, nullptr), 0);
	KTEST_EXPECT_EQ(t, key_link(secondary_trusted_keys, k), -EOPNOTSUPP);
	/* Nor does anything but an entry go into the blacklist. */
	KTEST_EXPECT_EQ(t, key_link(blacklist_keyring, k), -EOPNOTSUPP);
	key_put(k);
}

KTEST(system_keyring, blacklist_entry_text)
{
	char longest[4 + 128 + 1], too_long[4 + 130 + 1];
	const struct {
		const char *desc;
		int want;
	} cases[] = {
		{"tbs:00", 0},
		{"bin:0a1b", 0},
		{"bin:ABCD", -EINVAL},
		{"bin:abc", -EINVAL},
		{"bin:", -EINVAL},
		{"tbsx:00", -EINVAL},
		{"tb:00", -EINVAL},
		{"bin0a", -EINVAL},
		{"bin:0g", -EINVAL},
	};

	for (const auto &c : cases)
		KTEST_EXPECT_EQ(t, blacklist_vet_description(c.desc), c.want);
	memcpy(longest, "tbs:", 4);
	memset(longest + 4, 'a', 128);
	longest[132] = 0;
	KTEST_EXPECT_EQ(t, blacklist_vet_description(longest), 0);
	memcpy(too_long, "tbs:", 4);
	memset(too_long + 4, 'a', 130);
	too_long[134] = 0;
	KTEST_EXPECT_EQ(t, blacklist_vet_description(too_long), -ENOPKG);
}

KTEST(system_keyring, blacklisted_hashes)
{
	static const u8 hash[4] = {0xde, 0xad, 0xbe, 0xef};
	static const u8 other[4] = {0x01, 0x02, 0x03, 0x04};

	KTEST_EXPECT_EQ(t, is_hash_blacklisted(hash, sizeof(hash), BLACKLIST_HASH_BINARY), 0);
	KTEST_ASSERT_EQ(t, mark_hash_blacklisted(hash, sizeof(hash), BLACKLIST_HASH_BINARY), 0);
	KTEST_EXPECT_EQ(t, mark_hash_blacklisted(hash, sizeof(hash), BLACKLIST_HASH_BINARY), -EEXIST);
	KTEST_EXPECT_EQ(t, is_hash_blacklisted(hash, sizeof(hash), BLACKLIST_HASH_BINARY), -EKEYREJECTED);
	KTEST_EXPECT_EQ(t, is_binary_blacklisted(hash, sizeof(hash)), -EPERM);
	KTEST_EXPECT_EQ(t, is_hash_blacklisted(hash, sizeof(hash), BLACKLIST_HASH_X509_TBS), 0);
	KTEST_EXPECT_EQ(t, is_binary_blacklisted(other, sizeof(other)), 0);

	KTEST_ASSERT_EQ(t, mark_hash_blacklisted(other, sizeof(other), BLACKLIST_HASH_X509_TBS), 0);
	KTEST_EXPECT_EQ(t, is_hash_blacklisted(other, sizeof(other), BLACKLIST_HASH_X509_TBS), -EKEYREJECTED);
	KTEST_EXPECT_EQ(t, is_binary_blacklisted(other, sizeof(other)), 0);

	/* Only the kernel adds entries: a caller without the built-in flag is
	 * refused, and an entry cannot be changed. */
	key_ref_t r = key_create(make_key_ref(blacklist_keyring, true), "blacklist", "bin:cafe", nullptr, 0,
				 KEY_PERM_UNDEF, KEY_ALLOC_NOT_IN_QUOTA);
	KTEST_EXPECT_EQ(t, PTR_ERR(r), -EPERM);
}

/* The secondary keyring takes a certificate only when a key it trusts
 * issued it: here the build's signing key, from the built-in keyring. */
KTEST(system_keyring, secondary_takes_certificates_a_trusted_key_issued)
{
	const key_perm_t perm = (KEY_POS_ALL & ~KEY_POS_SETATTR) | KEY_USR_VIEW;
	key_ref_t r;

	r = key_create_or_update(make_key_ref(secondary_trusted_keys, true), "asymmetric", nullptr,
				 ktest_cert_issued_by_untrusted, ktest_cert_issued_by_untrusted_size, perm,
				 KEY_ALLOC_NOT_IN_QUOTA);
	KTEST_EXPECT_EQ(t, PTR_ERR(r), -ENOKEY);

	r = key_create_or_update(make_key_ref(secondary_trusted_keys, true), "asymmetric", nullptr,
				 ktest_cert_issued_by_signing, ktest_cert_issued_by_signing_size, perm,
				 KEY_ALLOC_NOT_IN_QUOTA);
	KTEST_ASSERT(t, !IS_ERR(r));
	struct key *k = key_ref_to_ptr(r);
	KTEST_EXPECT(t, strstr(k->description, "Issued by the signing key") != nullptr);
	KTEST_EXPECT_EQ(t, key_unlink(secondary_trusted_keys, k), 0);
	key_ref_put(r);
}
