/* Encrypted keys as programs use them: secrets made in the kernel and read
 * back only as blobs sealed under a "user" master key; blobs loaded again
 * (also blobs sealed on the host, so the derivation, cipher and HMAC are
 * checked against an independent implementation); the key-length limits
 * and formats; command parsing; re-sealing under another master key;
 * refusals for a missing or trusted master key and for a changed blob. */
#define _GNU_SOURCE
#include <stdlib.h>
#include <sys/syscall.h>

#include <uapi/korvu/keyctl.h>

#include "keys_encrypted_vectors.h"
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

static key_serial_t add_enc(const char *desc, const char *cmd)
{
	return add_key("encrypted", desc, cmd, strlen(cmd), KEY_SPEC_SESSION_KEYRING);
}

static key_serial_t add_user(const char *desc, const char *payload)
{
	return add_key("user", desc, payload, strlen(payload), KEY_SPEC_SESSION_KEYRING);
}

static void drop(key_serial_t k) { keyctl(KEYCTL_UNLINK, k, KEY_SPEC_SESSION_KEYRING, 0, 0); }

/* The blob of key k, NUL-terminated, in a static buffer (one of two, so
 * two blobs can be compared); NULL when the read fails. */
static const char *blob_of(key_serial_t k)
{
	static char bufs[2][9000];
	static int which;
	char *buf = bufs[which ^= 1];
	long n = keyctl(KEYCTL_READ, k, (unsigned long)buf, sizeof(buf[0]) * 9000 - 1, 0);

	if (n < 0)
		return NULL;
	buf[n] = 0;
	return buf;
}

static int all_lower_hex(const char *p)
{
	for (; *p; p++)
		if (!((*p >= '0' && *p <= '9') || (*p >= 'a' && *p <= 'f')))
			return 0;
	return 1;
}

/* "load" followed by a blob read back: the command that recreates it. */
static const char *load_cmd(const char *blob)
{
	static char cmd[9100];

	snprintf(cmd, sizeof(cmd), "load %s", blob);
	return cmd;
}

static void new_and_read(void)
{
	key_serial_t k = add_enc("enc-new", "new user:kmk 32"), k2;
	char small[181];
	const char *blob, *again;

	CHECK(k > 0);
	/* The size is known before the master key is looked for. */
	CHECK_EQ(keyctl(KEYCTL_READ, k, 0, 0, 0), 182);
	memset(small, 'x', sizeof(small));
	CHECK_EQ(keyctl(KEYCTL_READ, k, (unsigned long)small, sizeof(small), 0), 182);
	CHECK_EQ(small[0], 'x');
	CHECK(blob_of(k) == NULL && errno == ENOKEY);

	CHECK(add_user("kmk", "0123456789abcdef0123456789abcdef") > 0);
	blob = blob_of(k);
	CHECK(blob != NULL);
	if (!blob)
		return;
	CHECK_EQ(strlen(blob), 182);
	CHECK(strncmp(blob, "default user:kmk 32 ", 20) == 0);
	CHECK(all_lower_hex(blob + 20));
	CHECK(blob[20 + 32] == '0' && blob[20 + 33] == '0');
	/* The IV is fixed at creation: reads under one master give one blob. */
	again = blob_of(k);
	CHECK(again && strcmp(blob, again) == 0);

	/* The blob loads into a new key holding the same secret and IV. */
	k2 = add_enc("enc-loaded", load_cmd(blob));
	CHECK(k2 > 0);
	again = blob_of(k2);
	CHECK(again && strcmp(blob, again) == 0);

	/* The stored key-length text is the user's own. */
	drop(k2);
	k2 = add_enc("enc-032", "new user:kmk 032");
	CHECK(k2 > 0);
	again = blob_of(k2);
	CHECK(again && strncmp(again, "default user:kmk 032 ", 21) == 0);
	drop(k2);
	drop(k);
}

static void lengths_and_formats(void)
{
	static const struct {
		const char *desc, *cmd;
		long blob_len; /* 0: refused with EINVAL */
	} cases[] = {
		{"len19", "new user:kmk 19", 0},
		{"len20", "new user:kmk 20", 20 + 2 * (16 + 1 + 32 + 32)},
		{"len4096", "new user:kmk 4096", 22 + 2 * (16 + 1 + 4096 + 32)},
		{"len4097", "new user:kmk 4097", 0},
		{"lenx", "new user:kmk 3x", 0},
		{"enc32a", "new enc32 user:kmk 31", 0},
		{"enc32b", "new enc32 user:kmk 32", 18 + 2 * (16 + 1 + 32 + 32)},
		{"0123456789abcdef", "new ecryptfs user:kmk 32", 0},
		{"0123456789abcdef", "new ecryptfs user:kmk 64", 21 + 2 * (16 + 1 + 64 + 32)},
		{"0123456789abcde", "new ecryptfs user:kmk 64", 0},
		{"0123456789abcdeg", "new ecryptfs user:kmk 64", 0},
		{"len20nl", "new user:kmk 20\n", 21 + 2 * (16 + 1 + 32 + 32)},
	};

	for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		key_serial_t k;

		if (!cases[i].blob_len) {
			CHECK_ERR(add_enc(cases[i].desc, cases[i].cmd), EINVAL);
			continue;
		}
		k = add_enc(cases[i].desc, cases[i].cmd);
		CHECK(k > 0);
		CHECK_EQ(keyctl(KEYCTL_READ, k, 0, 0, 0), cases[i].blob_len);
		const char *blob = blob_of(k);

		CHECK(blob && (long)strlen(blob) == cases[i].blob_len);
		/* Every format's blob loads back to the same blob. */
		if (blob) {
			char desc[32];
			key_serial_t k2;
			const char *again;

			snprintf(desc, sizeof(desc), "%.16s", cases[i].desc);
			drop(k);
			k2 = add_enc(desc, load_cmd(blob));
			CHECK(k2 > 0);
			again = blob_of(k2);
			CHECK(again && strcmp(again, blob) == 0);
			drop(k2);
		} else {
			drop(k);
		}
	}
}

static void parsing(void)
{
	static const char *const bad[] = {
		"",
		"new",
		"new ",
		"new user:",
		"new user:kmk",
		"new kmk 32",
		"new logon:kmk 32",
		"new default",
		"new  user:kmk 32",   /* two separators: an empty master description */
		"load user:kmk 32",
		"update user:kmk",
		"frob user:kmk 32",
		/* Caller-given secrets are off unless the command line allows them. */
		"new user:kmk 32 7373737373737373737373737373737373737373737373737373737373737373",
	};
	key_serial_t k;
	char big[32768 + 1];

	for (size_t i = 0; i < sizeof(bad) / sizeof(bad[0]); i++) {
		errno = 0;
		if (add_enc("parse", bad[i]) != -1 || errno != EINVAL) {
			fprintf(stderr, "check failed: \"%s\" not refused with EINVAL (errno %d)\n", bad[i], errno);
			utest_failures++;
		}
	}
	/* Tokens after the last expected one are ignored; a tab separates. */
	k = add_enc("parse-tab", "new\tuser:kmk\t32");
	CHECK(k > 0);
	drop(k);
	CHECK_ERR(add_key("encrypted", "parse", "", 0, KEY_SPEC_SESSION_KEYRING), EINVAL);
	/* The command is read up to its first zero byte, within 32,767. */
	memset(big, 0, sizeof(big));
	memcpy(big, "new user:kmk 32", 15);
	CHECK_ERR(add_key("encrypted", "parse", big, 32768, KEY_SPEC_SESSION_KEYRING), EINVAL);
	k = add_key("encrypted", "parse-big", big, 32767, KEY_SPEC_SESSION_KEYRING);
	CHECK(k > 0);
	drop(k);
}

/* Another hexadecimal digit in place of the one at p. */
static void change_digit(char *p) { *p = *p == '0' ? '1' : '0'; }

static void loading(void)
{
	key_serial_t k, k2;
	const char *blob;
	char cmd[400];

	/* Blobs sealed on the host: without a format word (its HMAC leaves
	 * the format out, and the blob reads back as "default") and with one. */
	CHECK(add_user("kmkv", kmkv_master) > 0);
	CHECK(add_user("shortv", shortv_master) > 0);
	k = add_enc("host-nofmt", kmkv_load);
	CHECK(k > 0);
	blob = blob_of(k);
	CHECK(blob && strcmp(blob, kmkv_read) == 0);
	drop(k);
	k = add_enc("host-fmt", shortv_load);
	CHECK(k > 0);
	blob = blob_of(k);
	CHECK(blob && strcmp(blob, shortv_read) == 0);
	drop(k);

	/* A blob read back carries its format: without the word the HMAC no
	 * longer matches. */
	snprintf(cmd, sizeof(cmd), "load %s", shortv_read + strlen("default "));
	CHECK_ERR(add_enc("host-nofmt2", cmd), EINVAL);

	/* One changed hex digit of the HMAC, or of the ciphertext. */
	snprintf(cmd, sizeof(cmd), "%s", shortv_load);
	change_digit(&cmd[strlen(cmd) - 1]);
	CHECK_ERR(add_enc("bad-hmac", cmd), EINVAL);
	snprintf(cmd, sizeof(cmd), "%s", shortv_load);
	change_digit(&cmd[strlen("load default user:shortv 20 ") + 40]);
	CHECK_ERR(add_enc("bad-ct", cmd), EINVAL);
	/* Not hexadecimal. */
	snprintf(cmd, sizeof(cmd), "%s", shortv_load);
	cmd[strlen(cmd) - 3] = 'g';
	CHECK_ERR(add_enc("bad-hex", cmd), EINVAL);
	/* Under a master key that is not there: found missing only once the
	 * blob's length is right. */
	snprintf(cmd, sizeof(cmd), "load default user:nokey 20 %s", shortv_load + strlen("load default user:shortv 20 "));
	CHECK_ERR(add_enc("no-master", cmd), ENOKEY);
	cmd[strlen(cmd) - 1] = 0;
	CHECK_ERR(add_enc("short-blob", cmd), EINVAL);
	snprintf(cmd, sizeof(cmd), "load default user:nokey 20 %s0", shortv_load + strlen("load default user:shortv 20 "));
	CHECK_ERR(add_enc("long-blob", cmd), EINVAL);
	/* The wrong master key. */
	snprintf(cmd, sizeof(cmd), "load default user:kmkv 20 %s", shortv_load + strlen("load default user:shortv 20 "));
	CHECK_ERR(add_enc("wrong-master", cmd), EINVAL);

	/* A trusted master key: the key is made, but no read can seal it. */
	k2 = add_enc("trusted-master", "new trusted:tk 32");
	CHECK(k2 > 0);
	CHECK(blob_of(k2) == NULL && errno == EOPNOTSUPP);
	CHECK_ERR(keyctl(KEYCTL_UPDATE, k2, (unsigned long)"update user:other", 17, 0), EINVAL);
	drop(k2);
}

static void update(void)
{
	key_serial_t k = add_enc("upd", "new user:kmk 32"), k2;
	const char *blob, *after;
	char before[200];
	static const char *const bad[] = {
		"update trusted:tk",
		"update user:",
		"update",
		"new user:kmk 32",
		"load user:kmk 32 00",
	};

	CHECK(k > 0);
	blob = blob_of(k);
	CHECK(blob != NULL);
	if (!blob)
		return;
	snprintf(before, sizeof(before), "%s", blob);
	for (size_t i = 0; i < sizeof(bad) / sizeof(bad[0]); i++)
		CHECK_ERR(keyctl(KEYCTL_UPDATE, k, (unsigned long)bad[i], strlen(bad[i]), 0), EINVAL);
	/* A format word is accepted and ignored; the new master is looked for
	 * only when the key is read. */
	CHECK_EQ(keyctl(KEYCTL_UPDATE, k, (unsigned long)"update ecryptfs user:other", 26, 0), 0);
	CHECK(blob_of(k) == NULL && errno == ENOKEY);
	CHECK(add_user("other", "another master key") > 0);
	after = blob_of(k);
	CHECK(after && strncmp(after, "default user:other 32 ", 22) == 0);
	/* Same IV, other ciphertext. */
	CHECK(after && strncmp(after + 22, before + 20, 34) == 0 && strcmp(after + 22, before + 20) != 0);
	/* The same secret: the old blob and the new one load to keys that,
	 * re-sealed under one master, read alike. */
	if (after) {
		k2 = add_enc("upd-new", load_cmd(after));
		CHECK(k2 > 0);
		CHECK_EQ(keyctl(KEYCTL_UPDATE, k2, (unsigned long)"update user:kmk", 15, 0), 0);
		after = blob_of(k2);
		CHECK(after && strcmp(after, before) == 0);
		drop(k2);
	}
	drop(k);
}

int main(void)
{
	CHECK(keyctl(KEYCTL_JOIN_SESSION_KEYRING, 0, 0, 0, 0) > 0);
	new_and_read();
	lengths_and_formats();
	parsing();
	loading();
	update();
	printf("keys_encrypted: %d failures\n", utest_failures);
	return utest_result();
}
