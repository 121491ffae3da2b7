// Buffer measurements in the running kernel: the argument checks of
// labelled data, and the digest handed back (of the data, or with hashing
// asked for, of the data's digest) while no policy is in force, in which
// case nothing is listed. The integrity keyrings and signature checks.
#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/key.h>
#include <korvu/mm.h>
#include <korvu/slab.h>
#include <korvu/ktest.h>
#include <korvu/string.h>
#include <korvu/verification.h>

#include "../../../usr/tests/ima_vectors.h"
#include "../evm/evm.h"
#include "../ima/ima.h"

namespace {

const u8 sha256_abc[32] = {0xba, 0x78, 0x16, 0xbf, 0x8f, 0x01, 0xcf, 0xea, 0x41, 0x41, 0x40,
			   0xde, 0x5d, 0xae, 0x22, 0x23, 0xb0, 0x03, 0x61, 0xa3, 0x96, 0x17,
			   0x7a, 0x9c, 0xb4, 0x10, 0xff, 0x61, 0xf2, 0x00, 0x15, 0xad};
const u8 sha256_sha256_abc[32] = {0x4f, 0x8b, 0x42, 0xc2, 0x2d, 0xd3, 0x72, 0x9b, 0x51, 0x9b, 0xa6,
				  0xf6, 0x8d, 0x2d, 0xa7, 0xcc, 0x5b, 0x2d, 0x60, 0x6d, 0x05, 0xda,
				  0xed, 0x5a, 0xd5, 0x12, 0x8c, 0xc0, 0x3e, 0x6c, 0x63, 0x58};

} // namespace

KTEST(ima, critical_data_digests)
{
	u8 digest[32];
	long before = atomic_long_read(&ima_htable.len);

	KTEST_EXPECT_EQ(t, ima_measure_critical_data("ktest", "abc", "abc", 0, false, digest, sizeof(digest)),
			-ENOPARAM);
	KTEST_EXPECT_EQ(t, ima_measure_critical_data("ktest", nullptr, "abc", 3, false, digest, sizeof(digest)),
			-ENOPARAM);
	KTEST_EXPECT_EQ(t, ima_measure_critical_data("ktest", "abc", "abc", 3, false, digest, 31), -EINVAL);
	if (ima_policy_flag)
		KTEST_SKIP(t, "a measurement policy is in force");
	KTEST_EXPECT_EQ(t, ima_measure_critical_data("ktest", "abc", "abc", 3, false, nullptr, 0), -ENOENT);
	KTEST_EXPECT_EQ(t, ima_measure_critical_data("ktest", "abc", "abc", 3, false, digest, sizeof(digest)), 1);
	KTEST_EXPECT(t, memcmp(digest, sha256_abc, 32) == 0);
	KTEST_EXPECT_EQ(t, ima_measure_critical_data("ktest", "abc", "abc", 3, true, digest, sizeof(digest)), 1);
	KTEST_EXPECT(t, memcmp(digest, sha256_sha256_abc, 32) == 0);
	KTEST_EXPECT_EQ(t, atomic_long_read(&ima_htable.len), before);
	KTEST_EXPECT_EQ(t, (int)ima_get_current_hash_algo(), (int)HASH_ALGO_SHA256);
}

// A certificate loaded into the platform keyring, and a stored signature
// checked against it: the test script's signature verifies over its
// digest and fails over another; an unknown key id, a version the system
// cannot check and a short value are refused before any key is used.
KTEST(ima, integrity_keyrings_and_signatures)
{
	KTEST_EXPECT_EQ(t, integrity_load_cert(INTEGRITY_KEYRING_PLATFORM, "ktest", nullptr, 0, KEY_POS_ALL), -EINVAL);
	KTEST_EXPECT_EQ(t,
			integrity_load_cert(INTEGRITY_KEYRING_PLATFORM, "ktest", ima_trusted_cert, sizeof(ima_trusted_cert),
					    (KEY_POS_ALL & ~KEY_POS_SETATTR) | KEY_USR_VIEW),
			0);
	KTEST_EXPECT_EQ(t,
			integrity_digsig_verify(INTEGRITY_KEYRING_PLATFORM, (const char *)ima_script_sig,
						sizeof(ima_script_sig), (const char *)ima_script_sha256, 32),
			0);
	u8 other[32];
	memcpy(other, ima_script_sha256, 32);
	other[31] ^= 1;
	KTEST_EXPECT_NE(t,
			integrity_digsig_verify(INTEGRITY_KEYRING_PLATFORM, (const char *)ima_script_sig,
						sizeof(ima_script_sig), (const char *)other, 32),
			0);
	// The stranger's key is in no keyring.
	KTEST_EXPECT_EQ(t,
			integrity_digsig_verify(INTEGRITY_KEYRING_PLATFORM, (const char *)ima_script_stranger_sig,
						sizeof(ima_script_stranger_sig), (const char *)ima_script_sha256, 32),
			-ENOKEY);
	u8 sig[sizeof(ima_script_sig)];
	memcpy(sig, ima_script_sig, sizeof(sig));
	sig[1] = 4;
	KTEST_EXPECT_EQ(t,
			integrity_digsig_verify(INTEGRITY_KEYRING_PLATFORM, (const char *)sig, sizeof(sig),
						(const char *)ima_script_sha256, 32),
			-EOPNOTSUPP);
	KTEST_EXPECT_EQ(t, integrity_digsig_verify(INTEGRITY_KEYRING_IMA, (const char *)sig, 1, "", 0), -EINVAL);
	KTEST_EXPECT_EQ(t, integrity_digsig_verify(INTEGRITY_KEYRING_MAX, (const char *)sig, sizeof(sig), "", 0),
			-EINVAL);
}

// The verification module's protected names: a full name, or a prefix
// of one without "security.", among the enabled entries, or among all for
// the wider test; and a key longer than the buffer refused without
// closing the way for a later one.
KTEST(ima, evm_protected_names)
{
	static const struct {
		const char *name;
		int enabled, any;
	} cases[] = {
		{"security.ima", 1, 1},	       {"ima", 1, 1},		      {"capab", 1, 1},
		{"security.capability", 1, 1}, {"security.SMACK64", 0, 1}, {"SMACK64EXEC", 0, 1},
		{"security.imax", 0, 0},       {"security.evm", 0, 0},	      {"user.ima", 0, 0},
	};
	for (const auto &c : cases) {
		KTEST_EXPECT_EQ(t, evm_protected_xattr(c.name), c.enabled);
		KTEST_EXPECT_EQ(t, evm_protected_xattr_if_enabled(c.name), c.any);
	}
	static u8 key[MAX_KEY_SIZE + 1];
	if (evm_initialized & EVM_INIT_HMAC)
		KTEST_SKIP(t, "an HMAC key is loaded");
	KTEST_EXPECT_EQ(t, evm_set_key(key, sizeof(key)), -EINVAL);
	KTEST_EXPECT(t, !(evm_initialized & EVM_INIT_HMAC));
}

// A handed-over list's range: inside memory, wrapping, empty, or past the
// end of memory.
KTEST(ima, kexec_buffer_range)
{
	void *inside = kmalloc(64, GFP_KERNEL);

	KTEST_ASSERT(t, inside != nullptr);
	KTEST_EXPECT_EQ(t, ima_validate_range(__pa(inside), 64), 0);
	KTEST_EXPECT_EQ(t, ima_validate_range(~(phys_addr_t)0 - 8, 64), -EINVAL);
	KTEST_EXPECT_EQ(t, ima_validate_range(__pa(inside), 0), -EINVAL);
	KTEST_EXPECT_EQ(t, ima_validate_range((phys_addr_t)1 << 50, 4096), -EINVAL);
	kfree(inside);
}
