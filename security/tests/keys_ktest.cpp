// Keys in the running kernel, with the collector as work: serials are
// unique and never below 3, a second instantiation is refused, rejecting
// with error 0 and updating a negative key make it positive, a second
// revocation changes nothing, a dropped key's serial is unusable at once,
// and unregistering a type leaves its referenced keys ".dead" without
// payload; an "ecryptfs" encrypted key lays its password token out at
// the fixed offsets.
#include <keys/encrypted-type.h>
#include <korvu/cred.h>
#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/key.h>
#include <korvu/ktest.h>
#include <korvu/string.h>

#include "../keys/internal.h"

namespace {

int probe_revokes, probe_destroys;

int probe_instantiate(struct key *key, struct key_preparsed_payload *prep)
{
	key->payload.data[0] = (void *)0x1234;
	return 0;
}

int probe_update(struct key *key, struct key_preparsed_payload *prep) { return 0; }

void probe_revoke(struct key *key) { probe_revokes++; }

void probe_destroy(struct key *key) { probe_destroys++; }

struct key_type key_type_probe = {
	.name = "ktest_probe",
	.instantiate = probe_instantiate,
	.update = probe_update,
	.revoke = probe_revoke,
	.destroy = probe_destroy,
};

struct key *probe_key(const char *desc)
{
	return key_alloc(&key_type_probe, desc, GLOBAL_ROOT_UID, GLOBAL_ROOT_GID, current_cred(), KEY_POS_ALL,
			 KEY_ALLOC_NOT_IN_QUOTA, nullptr);
}

} // namespace

KTEST(keys, serials_unique_and_above_two)
{
	struct key *keys[64];
	int i, j;

	for (i = 0; i < 64; i++) {
		keys[i] = key_alloc(&key_type_user, "serial", GLOBAL_ROOT_UID, GLOBAL_ROOT_GID, current_cred(),
				    KEY_POS_ALL, KEY_ALLOC_NOT_IN_QUOTA, nullptr);
		KTEST_ASSERT(t, !IS_ERR(keys[i]));
		KTEST_EXPECT(t, keys[i]->serial >= 3);
	}
	for (i = 0; i < 64; i++)
		for (j = i + 1; j < 64; j++)
			KTEST_EXPECT_NE(t, keys[i]->serial, keys[j]->serial);
	/* Once the last reference is gone the serial finds nothing, though
	 * the collector may not have run yet. */
	key_serial_t gone = keys[0]->serial;
	key_put(keys[0]);
	KTEST_EXPECT_EQ(t, PTR_ERR(key_lookup(gone)), -ENOKEY);
	for (i = 1; i < 64; i++)
		key_put(keys[i]);
}

KTEST(keys, instantiation_states)
{
	KTEST_ASSERT_EQ(t, register_key_type(&key_type_probe), 0);
	KTEST_EXPECT_EQ(t, register_key_type(&key_type_probe), -EEXIST);

	struct key *k = probe_key("twice");
	KTEST_ASSERT(t, !IS_ERR(k));
	KTEST_EXPECT_EQ(t, key_instantiate_and_link(k, nullptr, 0, nullptr, nullptr), 0);
	KTEST_EXPECT_EQ(t, key_instantiate_and_link(k, nullptr, 0, nullptr, nullptr), -EBUSY);
	KTEST_EXPECT_EQ(t, key_reject_and_link(k, 10, ENOKEY, nullptr, nullptr), -EBUSY);
	KTEST_EXPECT(t, key_is_positive(k));

	struct key *r = probe_key("reject0");
	KTEST_ASSERT(t, !IS_ERR(r));
	KTEST_EXPECT_EQ(t, key_reject_and_link(r, 10, 0, nullptr, nullptr), 0);
	KTEST_EXPECT(t, key_is_positive(r));

	struct key *n = probe_key("negative");
	KTEST_ASSERT(t, !IS_ERR(n));
	KTEST_EXPECT_EQ(t, key_reject_and_link(n, 10, EKEYREJECTED, nullptr, nullptr), 0);
	KTEST_EXPECT_EQ(t, key_read_state(n), -EKEYREJECTED);
	KTEST_EXPECT_EQ(t, key_update(make_key_ref(n, true), "x", 1), 0);
	KTEST_EXPECT(t, key_is_positive(n));

	/* A second revocation neither calls the type nor moves the time. */
	probe_revokes = 0;
	key_revoke(k);
	time64_t at = k->revoked_at;
	key_revoke(k);
	KTEST_EXPECT_EQ(t, probe_revokes, 1);
	KTEST_EXPECT_EQ(t, k->revoked_at, at);
	KTEST_EXPECT_EQ(t, key_validate(k), -EKEYREVOKED);

	key_put(k);
	key_put(r);
	key_put(n);
	unregister_key_type(&key_type_probe);
}

KTEST(keys, unregistered_type_leaves_dead_keys)
{
	KTEST_ASSERT_EQ(t, register_key_type(&key_type_probe), 0);
	struct key *ring = keyring_alloc("probe_ring", GLOBAL_ROOT_UID, GLOBAL_ROOT_GID, current_cred(), KEY_POS_ALL,
					 KEY_ALLOC_NOT_IN_QUOTA, nullptr, nullptr);
	KTEST_ASSERT(t, !IS_ERR(ring));
	struct key *k = probe_key("doomed");
	KTEST_ASSERT(t, !IS_ERR(k));
	KTEST_EXPECT_EQ(t, key_instantiate_and_link(k, nullptr, 0, ring, nullptr), 0);
	KTEST_EXPECT_EQ(t, keyring_nr_links(ring), 1UL);

	probe_destroys = 0;
	unregister_key_type(&key_type_probe);
	/* Still referenced here, so not freed: dead, unlinked, payload gone. */
	KTEST_EXPECT(t, k->type == &key_type_dead);
	KTEST_EXPECT(t, test_bit(KEY_FLAG_DEAD, &k->flags));
	KTEST_EXPECT_EQ(t, probe_destroys, 1);
	KTEST_EXPECT_EQ(t, keyring_nr_links(ring), 0UL);
	KTEST_EXPECT(t, k->payload.data[0] != (void *)0x1234);
	KTEST_EXPECT_EQ(t, PTR_ERR(key_type_lookup("ktest_probe")), -ENOKEY);
	key_put(k);
	key_put(ring);
}

// An "ecryptfs" encrypted key carries a password token whose
// session-key-encryption key is the secret, at the token's fixed offsets.
KTEST(keys, ecryptfs_token_layout)
{
	static const char cmd[] = "new ecryptfs user:none 64";
	struct key *k = key_alloc(&key_type_encrypted, "0123456789abcdef", GLOBAL_ROOT_UID, GLOBAL_ROOT_GID,
				  current_cred(), KEY_POS_ALL, KEY_ALLOC_NOT_IN_QUOTA, nullptr);

	KTEST_ASSERT(t, !IS_ERR(k));
	KTEST_ASSERT_EQ(t, key_instantiate_and_link(k, cmd, sizeof(cmd) - 1, nullptr, nullptr), 0);

	const struct encrypted_key_payload *ep = (const struct encrypted_key_payload *)k->payload.data[0];
	const u8 *tok = ep->payload_data;
	static const u8 head[] = {0x04, 0x00, 0x00, 0x00};

	KTEST_EXPECT_EQ(t, ep->payload_datalen, 740);
	KTEST_EXPECT_EQ(t, ep->decrypted_datalen, 64);
	KTEST_EXPECT_EQ(t, ep->datablob_len, 8 + 1 + 9 + 1 + 2 + 1 + 16 + 1 + 64);
	KTEST_EXPECT_EQ(t, memcmp(tok, head, sizeof(head)), 0);
	KTEST_EXPECT_EQ(t, tok[632], 10);
	KTEST_EXPECT_EQ(t, tok[640], 64);
	KTEST_EXPECT_EQ(t, tok[644], 0x02);
	KTEST_EXPECT_EQ(t, memcmp(tok + 712, "0123456789abcdef", 17), 0);
	KTEST_EXPECT(t, ep->decrypted_data == tok + 648);
	KTEST_EXPECT_EQ(t, strcmp(ep->format, "ecryptfs"), 0);
	KTEST_EXPECT_EQ(t, strcmp(ep->master_desc, "user:none"), 0);

	int major = -1, minor = -1, file_version = -1;

	ecryptfs_get_versions(&major, &minor, &file_version);
	KTEST_EXPECT(t, major == 0 && minor == 4 && file_version == 3);
	KTEST_EXPECT(t, ecryptfs_get_auth_tok_key((struct ecryptfs_auth_tok *)tok) == tok + 648);
	key_put(k);
}
