// The compact RSA signature check in the running kernel, against keys and
// signatures made with openssl (gen_digsig_vectors.sh): good signatures
// by 1024- and 2048-bit keys; the short-signature and algorithm refusals
// before any lookup; the key found by its identifier; malformed key
// payloads, changed data or header, and signed values of the wrong
// length refused; a modulus whose length leaves 2 to 7 bytes over whole
// limbs failing every signature; and the integrity layer's first
// signature format reaching this check.
#include <keys/user-type.h>
#include <korvu/cred.h>
#include <korvu/digsig.h>
#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/key.h>
#include <korvu/ktest.h>
#include <korvu/sched.h>
#include <korvu/string.h>

#include "../../security/integrity/integrity.h"
#include "digsig_vectors.h"

namespace digsig_ktest {
namespace {

struct key *make_ring(void)
{
	return keyring_alloc("digsig-test", GLOBAL_ROOT_UID, GLOBAL_ROOT_GID, current_cred(), KEY_POS_ALL,
			     KEY_ALLOC_NOT_IN_QUOTA, nullptr, nullptr);
}

bool add_user_key(struct key *ring, const char *desc, const void *payload, size_t len)
{
	key_ref_t k = key_create_or_update(make_key_ref(ring, true), "user", desc, payload, len, KEY_POS_ALL,
					   KEY_ALLOC_NOT_IN_QUOTA);

	if (IS_ERR(k))
		return false;
	key_ref_put(k);
	return true;
}

int verify(struct key *ring, const unsigned char *sig, size_t siglen, const unsigned char *data, size_t len)
{
	return digsig_verify(ring, (const char *)sig, (int)siglen, (const char *)data, (int)len);
}

} // namespace

KTEST(digsig, signatures_against_user_keys)
{
	struct key *ring = make_ring();
	unsigned char sig[sizeof(digsig_sig2048)], data[sizeof(digsig_data)];

	KTEST_ASSERT(t, !IS_ERR(ring));
	/* Refused before the key is looked for: none is in the keyring yet,
	 * and a search that misses answers -EAGAIN. */
	KTEST_EXPECT_EQ(t, verify(ring, digsig_sig1024, 17, digsig_data, sizeof(digsig_data)), -EINVAL);
	memcpy(sig, digsig_sig1024, 18);
	sig[5] = 1;
	KTEST_EXPECT_EQ(t, verify(ring, sig, 18, digsig_data, sizeof(digsig_data)), -ENOTSUPP);
	KTEST_EXPECT_EQ(t, verify(ring, digsig_sig1024, sizeof(digsig_sig1024), digsig_data, sizeof(digsig_data)),
			-EAGAIN);

	/* The identifier 00 00 00 00 12 34 AB CD names the key "1234ABCD". */
	KTEST_ASSERT(t, add_user_key(ring, "1234ABCD", digsig_pub1024, sizeof(digsig_pub1024)));
	KTEST_ASSERT(t, add_user_key(ring, "C0FFEE12345678", digsig_pub2048, sizeof(digsig_pub2048)));
	KTEST_ASSERT(t, add_user_key(ring, "1040", digsig_pub1040, sizeof(digsig_pub1040)));
	KTEST_EXPECT_EQ(t, verify(ring, digsig_sig1024, sizeof(digsig_sig1024), digsig_data, sizeof(digsig_data)), 0);
	KTEST_EXPECT_EQ(t, verify(ring, digsig_sig2048, sizeof(digsig_sig2048), digsig_data, sizeof(digsig_data)), 0);

	/* One bit of the data, or the header's timestamp, changed. */
	memcpy(data, digsig_data, sizeof(data));
	data[3] ^= 0x10;
	KTEST_EXPECT_EQ(t, verify(ring, digsig_sig1024, sizeof(digsig_sig1024), data, sizeof(data)), -EINVAL);
	memcpy(sig, digsig_sig1024, sizeof(digsig_sig1024));
	sig[2] ^= 1;
	KTEST_EXPECT_EQ(t, verify(ring, sig, sizeof(digsig_sig1024), digsig_data, sizeof(digsig_data)), -EINVAL);
	/* A signed value of 19 or 21 bytes. */
	KTEST_EXPECT_EQ(t, verify(ring, digsig_sig1024_short, sizeof(digsig_sig1024_short), digsig_data,
				  sizeof(digsig_data)),
			-EINVAL);
	KTEST_EXPECT_EQ(t, verify(ring, digsig_sig1024_long, sizeof(digsig_sig1024_long), digsig_data,
				  sizeof(digsig_data)),
			-EINVAL);
	/* A good signature by a 1,040-bit key: the 00 01 block needs one
	 * limb more than the modulus's 130 bytes hold. */
	KTEST_EXPECT_EQ(t, verify(ring, digsig_sig1040, sizeof(digsig_sig1040), digsig_data, sizeof(digsig_data)),
			-EINVAL);

	/* Key payloads of 6 bytes, or saying three integers. */
	unsigned char pub[sizeof(digsig_pub1024)];

	KTEST_ASSERT(t, add_user_key(ring, "1234ABCD", digsig_pub1024, 6));
	KTEST_EXPECT_EQ(t, verify(ring, digsig_sig1024, sizeof(digsig_sig1024), digsig_data, sizeof(digsig_data)),
			-EINVAL);
	memcpy(pub, digsig_pub1024, sizeof(pub));
	pub[6] = 3;
	KTEST_ASSERT(t, add_user_key(ring, "1234ABCD", pub, sizeof(pub)));
	KTEST_EXPECT_EQ(t, verify(ring, digsig_sig1024, sizeof(digsig_sig1024), digsig_data, sizeof(digsig_data)),
			-EINVAL);
	KTEST_ASSERT(t, add_user_key(ring, "1234ABCD", digsig_pub1024, sizeof(digsig_pub1024)));
	KTEST_EXPECT_EQ(t, verify(ring, digsig_sig1024, sizeof(digsig_sig1024), digsig_data, sizeof(digsig_data)), 0);
	key_put(ring);
}

/* The integrity layer's version-1 signatures go to this check with the
 * signature after its type byte; the appraisal keyring holds only
 * certificates, so no key of this kind is found there (a keyring
 * search's miss, -EAGAIN, is the answer). */
KTEST(digsig, integrity_first_format)
{
	unsigned char xattr[1 + sizeof(digsig_sig1024)];

	xattr[0] = 3;
	memcpy(xattr + 1, digsig_sig1024, sizeof(digsig_sig1024));
	KTEST_EXPECT_EQ(t, xattr[1], 1);
	KTEST_EXPECT_EQ(t,
			integrity_digsig_verify(INTEGRITY_KEYRING_IMA, (const char *)xattr, sizeof(xattr),
						(const char *)digsig_data, sizeof(digsig_data)),
			-EAGAIN);
	KTEST_EXPECT_EQ(t,
			integrity_digsig_verify(INTEGRITY_KEYRING_IMA, (const char *)xattr, 17,
						(const char *)digsig_data, sizeof(digsig_data)),
			-EINVAL);
}

} // namespace digsig_ktest
