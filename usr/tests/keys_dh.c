/* Diffie-Hellman through keyctl: the prime, base and private exponent in
 * "user" keys, the value 2^x mod p against one computed on the host, the
 * size query and the short-buffer refusal, the counter-mode derivation
 * at several lengths and its limits, the 32-bit form of the derivation
 * record, and the refusals for keys of other kinds, missing keys and keys
 * the caller may not read. */
#define _GNU_SOURCE
#include <stdlib.h>
#include <sys/syscall.h>

#include <uapi/korvu/keyctl.h>

#include "keys_dh_vectors.h"
#include "utest.h"

typedef int key_serial_t;

static key_serial_t add_key(const char *type, const char *desc, const void *payload, size_t plen, key_serial_t ring)
{
	return syscall(SYS_add_key, type, desc, payload, plen, ring);
}

static long keyctl(int op, unsigned long a2, unsigned long a3, unsigned long a4, unsigned long a5)
{
	return syscall(SYS_keyctl, op, a2, a3, a4, a5);
}

static long dh(const struct keyctl_dh_params *p, void *buf, size_t len, const struct keyctl_kdf_params *kdf)
{
	return keyctl(KEYCTL_DH_COMPUTE, (unsigned long)p, (unsigned long)buf, len, (unsigned long)kdf);
}

static long int80(long nr, long a, long b, long c, long d, long e)
{
	long ret;

	__asm__ volatile("int $0x80" : "=a"(ret) : "a"(nr), "b"(a), "c"(b), "d"(c), "S"(d), "D"(e) : "memory");
	return ret;
}

static unsigned char out[2048];

static void raw_value(const struct keyctl_dh_params *p)
{
	/* A zero length asks for the prime's size and computes nothing. */
	CHECK_EQ(dh(p, NULL, 0, NULL), 256);
	CHECK_ERR(dh(p, out, 255, NULL), EOVERFLOW);
	CHECK_ERR(dh(p, NULL, 256, NULL), EINVAL);
	CHECK_ERR(dh(NULL, out, 256, NULL), EINVAL);
	memset(out, 0xaa, sizeof(out));
	CHECK_EQ(dh(p, out, sizeof(out), NULL), 256);
	CHECK(memcmp(out, dh_public, 256) == 0);
	CHECK_EQ(out[256], 0xaa);
}

static void derivation(const struct keyctl_dh_params *p)
{
	static const size_t lengths[] = {1, 31, 32, 33, 100, 1024};
	struct keyctl_kdf_params kdf = {
		.hashname = "sha256",
		.otherinfo = (char *)dh_otherinfo,
		.otherinfolen = sizeof(dh_otherinfo) - 1,
	};
	char other[65] = {0};

	/* Each length is a prefix of the same derivation. */
	for (size_t i = 0; i < sizeof(lengths) / sizeof(lengths[0]); i++) {
		memset(out, 0, sizeof(out));
		CHECK_EQ(dh(p, out, lengths[i], &kdf), (long)lengths[i]);
		CHECK(memcmp(out, dh_kdf_sha256, lengths[i]) == 0);
		CHECK_EQ(out[lengths[i]], 0);
	}
	CHECK_ERR(dh(p, out, 1025, &kdf), EMSGSIZE);

	kdf.otherinfo = other;
	kdf.otherinfolen = 64;
	CHECK_EQ(dh(p, out, 32, &kdf), 32);
	kdf.otherinfolen = 65;
	CHECK_ERR(dh(p, out, 32, &kdf), EMSGSIZE);
	kdf.otherinfolen = 0;
	kdf.hashname = "no-such-hash";
	CHECK_ERR(dh(p, out, 32, &kdf), ENOENT);
	kdf.hashname = "sha256";
	/* A spare word set is refused before any key is read. */
	{
		struct keyctl_dh_params none = {.priv = 0x7ffffff0, .prime = 0x7ffffff1, .base = 0x7ffffff2};

		kdf.__spare[3] = 1;
		CHECK_ERR(dh(&none, out, 32, &kdf), EINVAL);
		kdf.__spare[3] = 0;
		CHECK_ERR(dh(&none, out, 32, &kdf), ENOKEY);
	}
}

/* The 32-bit entry takes the 44-byte record; this program's data lies
 * below 4 GiB, so its addresses fit. */
static void compat_derivation(const struct keyctl_dh_params *p)
{
	static struct {
		unsigned int hashname, otherinfo, otherinfolen, spare[8];
	} kdf32;
	static struct keyctl_dh_params p32;
	static unsigned char out32[64];

	p32 = *p;
	kdf32.hashname = (unsigned int)(unsigned long)"sha256";
	kdf32.otherinfo = (unsigned int)(unsigned long)dh_otherinfo;
	kdf32.otherinfolen = sizeof(dh_otherinfo) - 1;
	CHECK_EQ(int80(288, KEYCTL_DH_COMPUTE, (long)&p32, (long)out32, 40, (long)&kdf32), 40);
	CHECK(memcmp(out32, dh_kdf_sha256, 40) == 0);
	kdf32.spare[7] = 1;
	CHECK_EQ(int80(288, KEYCTL_DH_COMPUTE, (long)&p32, (long)out32, 40, (long)&kdf32), -EINVAL);
}

static void refusals(key_serial_t prime, key_serial_t base, key_serial_t priv)
{
	key_serial_t logon = add_key("logon", "dh:prime", dh_prime, sizeof(dh_prime), KEY_SPEC_SESSION_KEYRING);
	key_serial_t ring = add_key("keyring", "dh-ring", NULL, 0, KEY_SPEC_SESSION_KEYRING);
	struct keyctl_dh_params p = {.priv = priv, .prime = logon, .base = base};

	CHECK(logon > 0 && ring > 0);
	/* A logon key is not readable by default; readable, it is still no
	 * "user" key. */
	CHECK_ERR(dh(&p, out, sizeof(out), NULL), ENOKEY);
	CHECK_EQ(keyctl(KEYCTL_SETPERM, logon, KEY_POS_ALL, 0, 0), 0);
	CHECK_ERR(dh(&p, out, sizeof(out), NULL), EOPNOTSUPP);
	p.prime = ring;
	CHECK_ERR(dh(&p, out, sizeof(out), NULL), EOPNOTSUPP);
	p.prime = 0x7ffffff0;
	CHECK_ERR(dh(&p, out, sizeof(out), NULL), ENOKEY);
	/* A private exponent the caller may not read. */
	p.prime = prime;
	CHECK_EQ(keyctl(KEYCTL_SETPERM, priv, KEY_POS_VIEW | KEY_POS_SEARCH | KEY_POS_SETATTR, 0, 0), 0);
	CHECK_ERR(dh(&p, out, sizeof(out), NULL), ENOKEY);
	CHECK_EQ(keyctl(KEYCTL_SETPERM, priv, KEY_POS_ALL, 0, 0), 0);
	CHECK_EQ(dh(&p, out, sizeof(out), NULL), 256);
	/* A prime too short for the algorithm. */
	CHECK_EQ(keyctl(KEYCTL_UPDATE, prime, (unsigned long)dh_prime, 191, 0), 0);
	CHECK_ERR(dh(&p, out, sizeof(out), NULL), EINVAL);
	keyctl(KEYCTL_UNLINK, logon, KEY_SPEC_SESSION_KEYRING, 0, 0);
	keyctl(KEYCTL_UNLINK, ring, KEY_SPEC_SESSION_KEYRING, 0, 0);
}

int main(void)
{
	key_serial_t prime, base, priv;
	unsigned char caps[2] = {0};

	CHECK(keyctl(KEYCTL_JOIN_SESSION_KEYRING, 0, 0, 0, 0) > 0);
	CHECK_EQ(keyctl(KEYCTL_CAPABILITIES, (unsigned long)caps, sizeof(caps), 0, 0), 2);
	CHECK(caps[0] & KEYCTL_CAPS0_DIFFIE_HELLMAN);

	prime = add_key("user", "dh-prime", dh_prime, sizeof(dh_prime), KEY_SPEC_SESSION_KEYRING);
	base = add_key("user", "dh-base", dh_base, sizeof(dh_base), KEY_SPEC_SESSION_KEYRING);
	priv = add_key("user", "dh-private", dh_private, sizeof(dh_private), KEY_SPEC_SESSION_KEYRING);
	CHECK(prime > 0 && base > 0 && priv > 0);

	struct keyctl_dh_params p = {.priv = priv, .prime = prime, .base = base};

	raw_value(&p);
	derivation(&p);
	compat_derivation(&p);
	refusals(prime, base, priv);
	printf("keys_dh: %d failures\n", utest_failures);
	return utest_result();
}
