/* Key retention as programs use it: user and logon keys in the session
 * and process keyrings, read back (a logon key never), linked, unlinked,
 * searched, expired, revoked and refused where the mask says; the limits
 * on names and payloads; a user over its key quota (EDQUOT); requests with
 * no way to construct the key; the listing files; the 32-bit entries;
 * keyring names and user keyrings per user namespace; the public-key
 * operations on a certificate's key; and 10,000 keys
 * made and revoked, whose owner's record is gone from /proc/key-users
 * once the collector has freed them. */
#define _GNU_SOURCE
#include <grp.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/syscall.h>

#include <uapi/korvu/keyctl.h>

#include "keys_pkey_vectors.h"
#include "utest.h"

typedef int key_serial_t;

static key_serial_t add_key(const char *type, const char *desc, const void *payload, size_t plen, key_serial_t ring)
{
	return syscall(SYS_add_key, type, desc, payload, plen, ring);
}

static key_serial_t request_key(const char *type, const char *desc, const char *callout, key_serial_t dest)
{
	return syscall(SYS_request_key, type, desc, callout, dest);
}

static long keyctl(int op, unsigned long a2, unsigned long a3, unsigned long a4, unsigned long a5)
{
	return syscall(SYS_keyctl, op, a2, a3, a4, a5);
}

/* The whole text of a file, NUL-terminated, in a static buffer. */
static const char *slurp(const char *path)
{
	static char buf[1 << 16];
	int fd = open(path, O_RDONLY);
	ssize_t n, total = 0;

	buf[0] = 0;
	if (fd < 0)
		return buf;
	while ((n = read(fd, buf + total, sizeof(buf) - 1 - total)) > 0)
		total += n;
	buf[total] = 0;
	close(fd);
	return buf;
}

static int write_file(const char *path, const char *v)
{
	int fd = open(path, O_WRONLY);
	ssize_t n;

	if (fd < 0)
		return -1;
	n = write(fd, v, strlen(v));
	close(fd);
	return n == (ssize_t)strlen(v) ? 0 : -1;
}

/* The /proc/key-users line of uid, or NULL. */
static const char *key_users_line(unsigned uid)
{
	static char line[256];
	const char *text = slurp("/proc/key-users"), *p = text;
	char want[16];

	snprintf(want, sizeof(want), "%5u:", uid);
	while (*p) {
		const char *end = strchr(p, '\n');
		size_t len = end ? (size_t)(end - p) : strlen(p);

		if (strncmp(p, want, strlen(want)) == 0) {
			snprintf(line, sizeof(line), "%.*s", (int)len, p);
			return line;
		}
		p += len + (end ? 1 : 0);
	}
	return NULL;
}

static void payload_and_names(void)
{
	static char big[32768];
	char name[40];
	key_serial_t k;

	memset(big, 'x', sizeof(big));
	CHECK_ERR(add_key("user", "empty", "", 0, KEY_SPEC_SESSION_KEYRING), EINVAL);
	k = add_key("user", "biggest", big, 32767, KEY_SPEC_SESSION_KEYRING);
	CHECK(k > 0);
	CHECK_EQ(keyctl(KEYCTL_READ, k, 0, 0, 0), 32767);
	CHECK_EQ(keyctl(KEYCTL_UNLINK, k, KEY_SPEC_SESSION_KEYRING, 0, 0), 0);
	CHECK_ERR(add_key("user", "toobig", big, 32768, KEY_SPEC_SESSION_KEYRING), EINVAL);

	/* 31 characters of type name are the most. */
	memset(name, 'a', 32);
	name[32] = 0;
	CHECK_ERR(add_key(name, "d", "p", 1, KEY_SPEC_SESSION_KEYRING), EINVAL);
	name[31] = 0;
	CHECK_ERR(add_key(name, "d", "p", 1, KEY_SPEC_SESSION_KEYRING), ENODEV);
	CHECK_ERR(add_key(".dead", "d", "p", 1, KEY_SPEC_SESSION_KEYRING), EPERM);
	CHECK_ERR(add_key("keyring", ".hidden", NULL, 0, KEY_SPEC_SESSION_KEYRING), EPERM);
	k = add_key("user", ".dotted", "p", 1, KEY_SPEC_SESSION_KEYRING);
	CHECK(k > 0);
	keyctl(KEYCTL_UNLINK, k, KEY_SPEC_SESSION_KEYRING, 0, 0);
	/* An empty description is none, and "user" supplies none. */
	CHECK_ERR(add_key("user", "", "p", 1, KEY_SPEC_SESSION_KEYRING), EINVAL);

	CHECK_ERR(add_key("logon", "nocolon", "p", 1, KEY_SPEC_SESSION_KEYRING), EINVAL);
	CHECK_ERR(add_key("logon", ":front", "p", 1, KEY_SPEC_SESSION_KEYRING), EINVAL);
	k = add_key("logon", "s:secret", "hidden", 6, KEY_SPEC_SESSION_KEYRING);
	CHECK(k > 0);
	CHECK_ERR(keyctl(KEYCTL_READ, k, (unsigned long)name, sizeof(name), 0), EOPNOTSUPP);
	keyctl(KEYCTL_UNLINK, k, KEY_SPEC_SESSION_KEYRING, 0, 0);
}

static void keyrings_and_search(void)
{
	char buf[64];
	key_serial_t ring, k, k2, other, serials[4];

	k = add_key("user", "foo", "hello", 5, KEY_SPEC_SESSION_KEYRING);
	CHECK(k > 2);
	CHECK_EQ(keyctl(KEYCTL_READ, k, (unsigned long)buf, sizeof(buf), 0), 5);
	CHECK(memcmp(buf, "hello", 5) == 0);
	/* The same type and description replaces the payload of the key. */
	CHECK_EQ(add_key("user", "foo", "world!", 6, KEY_SPEC_SESSION_KEYRING), k);
	CHECK_EQ(keyctl(KEYCTL_READ, k, (unsigned long)buf, sizeof(buf), 0), 6);

	/* The description text, whole or not at all. */
	memset(buf, 0, sizeof(buf));
	CHECK_EQ(keyctl(KEYCTL_DESCRIBE, k, (unsigned long)buf, 10, 0), (long)strlen("user;0;0;3f010000;foo") + 1);
	CHECK_EQ(buf[0], 0);
	CHECK_EQ(keyctl(KEYCTL_DESCRIBE, k, (unsigned long)buf, sizeof(buf), 0), (long)strlen("user;0;0;3f010000;foo") + 1);
	CHECK(strcmp(buf, "user;0;0;3f010000;foo") == 0);

	ring = add_key("keyring", "ring", NULL, 0, KEY_SPEC_SESSION_KEYRING);
	CHECK(ring > 0);
	CHECK_EQ(keyctl(KEYCTL_LINK, k, ring, 0, 0), 0);
	k2 = add_key("user", "bar", "b", 1, ring);
	CHECK(k2 > 0);
	/* A second link keeps bar alive when the ring lets it go. */
	CHECK_EQ(keyctl(KEYCTL_LINK, k2, KEY_SPEC_SESSION_KEYRING, 0, 0), 0);
	CHECK_EQ(keyctl(KEYCTL_READ, ring, (unsigned long)serials, sizeof(serials), 0), 8);
	CHECK((serials[0] == k && serials[1] == k2) || (serials[0] == k2 && serials[1] == k));
	CHECK_ERR(keyctl(KEYCTL_READ, ring, (unsigned long)serials, 6, 0), EINVAL);

	/* Nested searches from the session keyring find keys in the ring. */
	CHECK_EQ(keyctl(KEYCTL_SEARCH, KEY_SPEC_SESSION_KEYRING, (unsigned long)"user", (unsigned long)"bar", 0), k2);
	CHECK_ERR(keyctl(KEYCTL_SEARCH, KEY_SPEC_SESSION_KEYRING, (unsigned long)"user", (unsigned long)"none", 0), ENOKEY);
	CHECK_EQ(request_key("user", "bar", NULL, 0), k2);
	CHECK_ERR(request_key("user", "none", NULL, 0), ENOKEY);
	CHECK_ERR(request_key("keyring", "none", "info", 0), EPERM);

	/* A keyring cannot hold itself, directly or through another. */
	CHECK_ERR(keyctl(KEYCTL_LINK, ring, ring, 0, 0), EDEADLK);
	CHECK_ERR(keyctl(KEYCTL_LINK, KEY_SPEC_SESSION_KEYRING, ring, 0, 0), EDEADLK);
	CHECK_ERR(keyctl(KEYCTL_LINK, k, k2, 0, 0), ENOTDIR);

	CHECK_EQ(keyctl(KEYCTL_UNLINK, k2, ring, 0, 0), 0);
	CHECK_ERR(keyctl(KEYCTL_UNLINK, k2, ring, 0, 0), ENOENT);
	CHECK_ERR(keyctl(KEYCTL_SEARCH, ring, (unsigned long)"user", (unsigned long)"bar", 0), ENOKEY);

	/* A move fails on a match in the destination when exclusive. */
	other = add_key("keyring", "other", NULL, 0, KEY_SPEC_SESSION_KEYRING);
	CHECK(other > 0);
	CHECK_EQ(keyctl(KEYCTL_LINK, k, other, 0, 0), 0);
	CHECK_ERR(keyctl(KEYCTL_MOVE, k, ring, other, KEYCTL_MOVE_EXCL), EEXIST);
	CHECK_EQ(keyctl(KEYCTL_READ, ring, 0, 0, 0), 4);
	CHECK_EQ(keyctl(KEYCTL_UNLINK, k, other, 0, 0), 0);
	CHECK_EQ(keyctl(KEYCTL_MOVE, k, ring, other, KEYCTL_MOVE_EXCL), 0);
	CHECK_EQ(keyctl(KEYCTL_READ, ring, 0, 0, 0), 0);
	CHECK_EQ(keyctl(KEYCTL_READ, other, 0, 0, 0), 4);
	CHECK_ERR(keyctl(KEYCTL_MOVE, k, other, ring, 2), EINVAL);

	CHECK_EQ(keyctl(KEYCTL_CLEAR, other, 0, 0, 0), 0);
	CHECK_EQ(keyctl(KEYCTL_READ, other, 0, 0, 0), 0);

	/* Revoked: gone for reads and searches, and a revoked keyring takes
	 * no links. */
	CHECK_EQ(keyctl(KEYCTL_LINK, k2, ring, 0, 0), 0);
	CHECK_EQ(keyctl(KEYCTL_REVOKE, k2, 0, 0, 0), 0);
	CHECK_ERR(keyctl(KEYCTL_READ, k2, (unsigned long)buf, sizeof(buf), 0), EKEYREVOKED);
	CHECK_ERR(keyctl(KEYCTL_LINK, k2, ring, 0, 0), EKEYREVOKED);
	CHECK_ERR(keyctl(KEYCTL_SEARCH, ring, (unsigned long)"user", (unsigned long)"bar", 0), EKEYREVOKED);
	CHECK_EQ(keyctl(KEYCTL_REVOKE, other, 0, 0, 0), 0);
	CHECK_ERR(keyctl(KEYCTL_LINK, k, other, 0, 0), EKEYREVOKED);
	keyctl(KEYCTL_UNLINK, other, KEY_SPEC_SESSION_KEYRING, 0, 0);

	/* Expiry. */
	CHECK_EQ(keyctl(KEYCTL_SET_TIMEOUT, k, 1, 0, 0), 0);
	sleep(2);
	CHECK_ERR(keyctl(KEYCTL_READ, k, (unsigned long)buf, sizeof(buf), 0), EKEYEXPIRED);
	CHECK_ERR(keyctl(KEYCTL_SEARCH, KEY_SPEC_SESSION_KEYRING, (unsigned long)"user", (unsigned long)"foo", 0),
		  EKEYEXPIRED);
	/* An update of a "user" key leaves it without a timeout. */
	k = add_key("user", "timed", "t", 1, KEY_SPEC_SESSION_KEYRING);
	CHECK_EQ(keyctl(KEYCTL_SET_TIMEOUT, k, 1, 0, 0), 0);
	CHECK_EQ(keyctl(KEYCTL_UPDATE, k, (unsigned long)"u", 1, 0), 0);
	sleep(2);
	CHECK_EQ(keyctl(KEYCTL_READ, k, (unsigned long)buf, sizeof(buf), 0), 1);

	keyctl(KEYCTL_UNLINK, ring, KEY_SPEC_SESSION_KEYRING, 0, 0);
}

static void special_ids(void)
{
	unsigned char caps[4] = {1, 2, 3, 4};
	key_serial_t t;

	CHECK_ERR(keyctl(KEYCTL_GET_KEYRING_ID, KEY_SPEC_THREAD_KEYRING, 0, 0, 0), ENOKEY);
	t = keyctl(KEYCTL_GET_KEYRING_ID, KEY_SPEC_THREAD_KEYRING, 1, 0, 0);
	CHECK(t > 0);
	CHECK_EQ(keyctl(KEYCTL_GET_KEYRING_ID, KEY_SPEC_THREAD_KEYRING, 0, 0, 0), t);
	CHECK_ERR(keyctl(KEYCTL_GET_KEYRING_ID, KEY_SPEC_GROUP_KEYRING, 1, 0, 0), EINVAL);
	CHECK_ERR(keyctl(KEYCTL_GET_KEYRING_ID, 0, 1, 0, 0), EINVAL);
	CHECK_ERR(keyctl(KEYCTL_GET_KEYRING_ID, KEY_SPEC_REQKEY_AUTH_KEY, 0, 0, 0), ENOKEY);
	CHECK(keyctl(KEYCTL_GET_KEYRING_ID, KEY_SPEC_USER_KEYRING, 0, 0, 0) > 0);

	/* A process keyring key, read back. */
	CHECK(add_key("user", "pk", "v", 1, KEY_SPEC_PROCESS_KEYRING) > 0);
	CHECK(keyctl(KEYCTL_SEARCH, KEY_SPEC_PROCESS_KEYRING, (unsigned long)"user", (unsigned long)"pk", 0) > 0);

	CHECK_ERR(keyctl(99, 0, 0, 0, 0), EOPNOTSUPP);
	CHECK_ERR(keyctl(KEYCTL_PKEY_QUERY, 1, 1, 0, 0), EINVAL);
	CHECK_ERR(keyctl(KEYCTL_SET_REQKEY_KEYRING, 6, 0, 0, 0), EINVAL);
	long old_default = keyctl(KEYCTL_SET_REQKEY_KEYRING, -1, 0, 0, 0);
	CHECK_EQ(keyctl(KEYCTL_SET_REQKEY_KEYRING, 3, 0, 0, 0), old_default);
	CHECK_EQ(keyctl(KEYCTL_SET_REQKEY_KEYRING, -1, 0, 0, 0), 3);
	CHECK_ERR(keyctl(KEYCTL_REJECT, 1, 0, 512, 0), EINVAL);
	CHECK_ERR(keyctl(KEYCTL_INSTANTIATE, t, (unsigned long)"x", 1, 0), EPERM);
	CHECK_ERR(keyctl(KEYCTL_SETPERM, t, 0x40000000, 0, 0), EINVAL);
	CHECK_ERR(keyctl(KEYCTL_ASSUME_AUTHORITY, -1, 0, 0, 0), EINVAL);

	CHECK_EQ(keyctl(KEYCTL_CAPABILITIES, (unsigned long)caps, sizeof(caps), 0, 0), 2);
	CHECK_EQ(caps[0] & 0xe3, 0xe3);
	CHECK_EQ(caps[1], 0x03);
	CHECK_EQ(caps[2], 0);
	CHECK_EQ(caps[3], 0);
}

/* A request whose constructor cannot be started leaves a negative key;
 * a second request finds it without trying again. */
static void failed_construction(void)
{
	const char *keys;

	if (access("/sbin/request-key", X_OK) == 0)
		return;
	CHECK_ERR(request_key("user", "nobody-makes-me", "info", KEY_SPEC_SESSION_KEYRING), ENOENT);
	CHECK_ERR(request_key("user", "nobody-makes-me", "info", KEY_SPEC_SESSION_KEYRING), ENOKEY);
	/* Negative, instantiated, for a minute (less by now). */
	keys = slurp("/proc/keys");
	CHECK(strstr(keys, "I--Q-N-") != NULL);
	CHECK(strstr(keys, " 3f010000     0     0 user      nobody-makes-me\n") != NULL);
	CHECK(strstr(keys, "   1m 3f010000") != NULL || strstr(keys, "s 3f010000     0     0 user      nobody") != NULL);
}

static void listing_files(void)
{
	char want[64];
	key_serial_t k = add_key("user", "listed", "12345", 5, KEY_SPEC_SESSION_KEYRING);
	const char *keys;

	CHECK_EQ(keyctl(KEYCTL_SET_TIMEOUT, k, 90, 0, 0), 0);
	keys = slurp("/proc/keys");
	snprintf(want, sizeof(want), "%08x I--Q---", k);
	CHECK(strstr(keys, want) != NULL);
	CHECK(strstr(keys, "   1m 3f010000     0     0 user      listed: 5\n") != NULL);
	CHECK(strstr(keys, " perm ") != NULL);
	CHECK(strcmp(slurp("/proc/sys/kernel/keys/maxkeys"), "200\n") == 0);
	CHECK_ERR(write_file("/proc/sys/kernel/keys/maxkeys", "0"), EINVAL);
	CHECK(key_users_line(0) != NULL);
	keyctl(KEYCTL_UNLINK, k, KEY_SPEC_SESSION_KEYRING, 0, 0);
}

/* As uid 1000 in a session of its own: root's key is out of reach, and
 * the 200-key quota counts the session keyring. */
static int unprivileged(key_serial_t root_key)
{
	char buf[64];
	int made = 0;
	const char *line;

	if (setgroups(0, NULL) || setgid(1000) || setuid(1000))
		return 100;
	CHECK(keyctl(KEYCTL_JOIN_SESSION_KEYRING, 0, 0, 0, 0) > 0);
	CHECK_ERR(keyctl(KEYCTL_READ, root_key, (unsigned long)buf, sizeof(buf), 0), EACCES);
	CHECK_ERR(keyctl(KEYCTL_DESCRIBE, root_key, (unsigned long)buf, sizeof(buf), 0), EACCES);
	CHECK_ERR(keyctl(KEYCTL_CHOWN, keyctl(KEYCTL_GET_KEYRING_ID, KEY_SPEC_SESSION_KEYRING, 0, 0, 0), 0, -1, 0),
		  EACCES);

	/* Possessor read, owner view: readable through the session keyring;
	 * held only by the user keyring, which a session keyring hides, it
	 * can be viewed and no longer read. */
	key_serial_t k = add_key("user", "mine", "m", 1, KEY_SPEC_SESSION_KEYRING);
	CHECK_EQ(keyctl(KEYCTL_SETPERM, k, KEY_POS_ALL | KEY_USR_VIEW, 0, 0), 0);
	CHECK_EQ(keyctl(KEYCTL_READ, k, (unsigned long)buf, sizeof(buf), 0), 1);
	CHECK_EQ(keyctl(KEYCTL_LINK, k, KEY_SPEC_USER_KEYRING, 0, 0), 0);
	CHECK_EQ(keyctl(KEYCTL_UNLINK, k, KEY_SPEC_SESSION_KEYRING, 0, 0), 0);
	CHECK_ERR(keyctl(KEYCTL_READ, k, (unsigned long)buf, sizeof(buf), 0), EACCES);
	CHECK(keyctl(KEYCTL_DESCRIBE, k, (unsigned long)buf, sizeof(buf), 0) > 0);
	CHECK_EQ(keyctl(KEYCTL_UNLINK, k, KEY_SPEC_USER_KEYRING, 0, 0), 0);
	CHECK_ERR(keyctl(KEYCTL_READ, k, (unsigned long)buf, sizeof(buf), 0), ENOKEY);

	/* The session keyring and the two user keyrings are three keys. */
	for (;;) {
		char desc[16];

		snprintf(desc, sizeof(desc), "q%d", made);
		if (add_key("user", desc, "1", 1, KEY_SPEC_SESSION_KEYRING) < 0)
			break;
		made++;
	}
	CHECK_EQ(errno, EDQUOT);
	line = key_users_line(1000);
	CHECK(line && strstr(line, " 200/200 "));
	CHECK_EQ(made, 197);
	return utest_result();
}

/* 10,000 keys of uid 2000, made and revoked: with no grace delay the
 * collector frees them all, and the user's record goes with the last. */
static int many_keys(void)
{
	key_serial_t ring;
	char desc[16];
	int i, bad = 0;

	if (setgroups(0, NULL) || setgid(2000) || setuid(2000))
		return 100;
	keyctl(KEYCTL_JOIN_SESSION_KEYRING, 0, 0, 0, 0);
	ring = add_key("keyring", "many", NULL, 0, KEY_SPEC_SESSION_KEYRING);
	for (i = 0; i < 10000; i++) {
		key_serial_t k;

		snprintf(desc, sizeof(desc), "m%d", i);
		k = add_key("user", desc, "v", 1, ring);
		if (k < 0 || keyctl(KEYCTL_REVOKE, k, 0, 0, 0) < 0)
			bad++;
	}
	CHECK_EQ(bad, 0);
	return utest_result();
}

/* The 32-bit gate: the same calls with zero-extended arguments (this
 * program lies below 4 GiB, so its pointers pass). */
static long int80(long nr, long a, long b, long c, long d, long e)
{
	long ret;

	__asm__ volatile("int $0x80" : "=a"(ret) : "a"(nr), "b"(a), "c"(b), "d"(c), "S"(d), "D"(e) : "memory");
	return ret;
}

static void compat_entry(void)
{
	static char buf[16];
	long k = int80(286, (long)"user", (long)"k32", (long)"v32", 3, (unsigned)KEY_SPEC_SESSION_KEYRING);

	CHECK(k > 0);
	CHECK_EQ(int80(288, KEYCTL_READ, k, (long)buf, sizeof(buf), 0), 3);
	CHECK(memcmp(buf, "v32", 3) == 0);
	CHECK_EQ(int80(287, (long)"user", (long)"k32", 0, 0, 0), k);
	CHECK_EQ(int80(288, KEYCTL_GET_KEYRING_ID, (unsigned)KEY_SPEC_SESSION_KEYRING, 0, 0, 0),
		 keyctl(KEYCTL_GET_KEYRING_ID, KEY_SPEC_SESSION_KEYRING, 0, 0, 0));
	CHECK_EQ(int80(288, 99, 0, 0, 0, 0), -EOPNOTSUPP);
	keyctl(KEYCTL_UNLINK, k, KEY_SPEC_SESSION_KEYRING, 0, 0);
}

/* Keyring names and the user keyrings belong to a user namespace: a
 * child in a namespace of its own neither joins the parent's named
 * session keyring nor shares its user keyring. */
static void per_namespace(void)
{
	key_serial_t named = keyctl(KEYCTL_JOIN_SESSION_KEYRING, (unsigned long)"ns-named", 0, 0, 0);
	key_serial_t user = keyctl(KEYCTL_GET_KEYRING_ID, KEY_SPEC_USER_KEYRING, 1, 0, 0);
	int status;
	pid_t pid;

	CHECK(named > 0);
	CHECK(user > 0);
	/* Found by name only with search permission, which a named session
	 * keyring's owner gets here; joined again: already the session. */
	CHECK_EQ(keyctl(KEYCTL_SETPERM, named, KEY_POS_ALL | KEY_USR_VIEW | KEY_USR_READ | KEY_USR_SEARCH | KEY_USR_LINK,
			0, 0),
		 0);
	CHECK_EQ(keyctl(KEYCTL_JOIN_SESSION_KEYRING, (unsigned long)"ns-named", 0, 0, 0), 0);
	pid = fork();
	if (pid == 0) {
		if (unshare(CLONE_NEWUSER))
			_exit(100);
		key_serial_t other = keyctl(KEYCTL_JOIN_SESSION_KEYRING, (unsigned long)"ns-named", 0, 0, 0);
		key_serial_t other_user = keyctl(KEYCTL_GET_KEYRING_ID, KEY_SPEC_USER_KEYRING, 1, 0, 0);

		_exit(other > 0 && other != named && other_user > 0 && other_user != user ? 0 : 1);
	}
	waitpid(pid, &status, 0);
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
	CHECK(keyctl(KEYCTL_JOIN_SESSION_KEYRING, 0, 0, 0, 0) > 0);
}

static int run_as(int (*fn)(key_serial_t), key_serial_t arg)
{
	int status;
	pid_t pid = fork();

	if (pid == 0) {
		/* The child counts its own failures. */
		utest_failures = 0;
		_exit(fn(arg));
	}
	waitpid(pid, &status, 0);
	return WIFEXITED(status) ? WEXITSTATUS(status) : 126;
}

/* Query, verify and encrypt with the key of an X.509 certificate: the
 * option string's rules, the length checks against what the key reports,
 * a good and a damaged signature, and a raw encryption equal to openssl's. */
static void public_key_ops(void)
{
	struct keyctl_pkey_query q;
	struct keyctl_pkey_params pp;
	unsigned char out[512], sig[sizeof(pkey_sig)];
	key_serial_t k, user;
	static const struct {
		const char *info;
		int err;
	} infos[] = {
		{"enc=pkcs1 hash=sha256", 0},
		{" \tenc=pkcs1\t\t hash=sha256  ", 0},
		{"enc=pkcs1 enc=raw", EINVAL},
		{"enc=", EINVAL},
		{"hash=sha256 hash=sha256", EINVAL},
		{"enc=pkcs1 padding=none", EINVAL},
	};
	size_t i;

	k = add_key("asymmetric", "", pkey_cert, sizeof(pkey_cert), KEY_SPEC_SESSION_KEYRING);
	CHECK(k > 0);
	if (k <= 0)
		return;
	user = add_key("user", "notpkey", "p", 1, KEY_SPEC_SESSION_KEYRING);

	for (i = 0; i < sizeof(infos) / sizeof(infos[0]); i++) {
		if (infos[i].err)
			CHECK_ERR(keyctl(KEYCTL_PKEY_QUERY, k, 0, (unsigned long)infos[i].info, (unsigned long)&q),
				  infos[i].err);
		else
			CHECK_EQ(keyctl(KEYCTL_PKEY_QUERY, k, 0, (unsigned long)infos[i].info, (unsigned long)&q), 0);
	}
	/* The reserved argument must be 0; a "user" key has no such operations. */
	CHECK_ERR(keyctl(KEYCTL_PKEY_QUERY, k, 1, (unsigned long)"", (unsigned long)&q), EINVAL);
	CHECK_ERR(keyctl(KEYCTL_PKEY_QUERY, user, 0, (unsigned long)"", (unsigned long)&q), EOPNOTSUPP);
	CHECK_ERR(keyctl(KEYCTL_PKEY_QUERY, 0x7ffffff0, 0, (unsigned long)"", (unsigned long)&q), ENOKEY);

	memset(&q, 0xff, sizeof(q));
	CHECK_EQ(keyctl(KEYCTL_PKEY_QUERY, k, 0, (unsigned long)"enc=pkcs1 hash=sha256", (unsigned long)&q), 0);
	/* A public key verifies and encrypts; signing and decrypting need its private half. */
	CHECK_EQ(q.supported_ops, KEYCTL_SUPPORTS_VERIFY | KEYCTL_SUPPORTS_ENCRYPT);
	CHECK_EQ(q.key_size, 2048);
	CHECK_EQ(q.max_sig_size, 256);
	CHECK_EQ(q.max_enc_size, 256);
	for (i = 0; i < 10; i++)
		CHECK_EQ(q.__spare[i], 0);

	memset(&pp, 0, sizeof(pp));
	pp.key_id = k;
	pp.in_len = sizeof(pkey_digest);
	pp.in2_len = sizeof(pkey_sig);
	CHECK_EQ(keyctl(KEYCTL_PKEY_VERIFY, (unsigned long)&pp, (unsigned long)"enc=pkcs1 hash=sha256",
			(unsigned long)pkey_digest, (unsigned long)pkey_sig),
		 0);
	memcpy(sig, pkey_sig, sizeof(sig));
	sig[100] ^= 1;
	CHECK(keyctl(KEYCTL_PKEY_VERIFY, (unsigned long)&pp, (unsigned long)"enc=pkcs1 hash=sha256",
		     (unsigned long)pkey_digest, (unsigned long)sig) < 0);
	/* A signature longer than the key's largest is refused before it is read. */
	pp.in2_len = 257;
	CHECK_ERR(keyctl(KEYCTL_PKEY_VERIFY, (unsigned long)&pp, (unsigned long)"enc=pkcs1 hash=sha256",
			 (unsigned long)pkey_digest, 1),
		  EINVAL);

	/* Encrypting a block without padding matches openssl's result. */
	pp.in_len = sizeof(pkey_block);
	pp.out_len = sizeof(out);
	CHECK_ERR(keyctl(KEYCTL_PKEY_ENCRYPT, (unsigned long)&pp, (unsigned long)"enc=raw", (unsigned long)pkey_block,
			 (unsigned long)out),
		  EINVAL);
	pp.out_len = 256;
	memset(out, 0, sizeof(out));
	CHECK_EQ(keyctl(KEYCTL_PKEY_ENCRYPT, (unsigned long)&pp, (unsigned long)"enc=raw", (unsigned long)pkey_block,
			(unsigned long)out),
		 256);
	CHECK(memcmp(out, pkey_block_enc, 256) == 0);
	CHECK_ERR(keyctl(KEYCTL_PKEY_ENCRYPT, (unsigned long)&pp, (unsigned long)"enc=raw", 1, (unsigned long)out),
		  EFAULT);

	/* A sign request over the largest signature fails before its input is read. */
	pp.in_len = sizeof(pkey_digest);
	pp.out_len = 257;
	CHECK_ERR(keyctl(KEYCTL_PKEY_SIGN, (unsigned long)&pp, (unsigned long)"enc=pkcs1 hash=sha256", 1,
			 (unsigned long)out),
		  EINVAL);
	/* Without the private half the key cannot sign. */
	pp.out_len = 256;
	CHECK(keyctl(KEYCTL_PKEY_SIGN, (unsigned long)&pp, (unsigned long)"enc=pkcs1 hash=sha256",
		     (unsigned long)pkey_digest, (unsigned long)out) < 0);

	/* Diffie-Hellman is offered (keys_dh.c computes with it), and the
	 * capability bytes say so. */
	CHECK_ERR(keyctl(KEYCTL_DH_COMPUTE, 0, 0, 0, 0), EINVAL);
	CHECK_EQ(keyctl(KEYCTL_CAPABILITIES, (unsigned long)out, 2, 0, 0), 2);
	CHECK((out[0] & KEYCTL_CAPS0_PUBLIC_KEY) && (out[0] & KEYCTL_CAPS0_DIFFIE_HELLMAN));

	keyctl(KEYCTL_UNLINK, k, KEY_SPEC_SESSION_KEYRING, 0, 0);
	keyctl(KEYCTL_UNLINK, user, KEY_SPEC_SESSION_KEYRING, 0, 0);
}

static int many_keys_arg(key_serial_t unused) { return many_keys(); }

int main(void)
{
	key_serial_t root_key;
	int i;

	utest_need_proc();
	CHECK(keyctl(KEYCTL_JOIN_SESSION_KEYRING, 0, 0, 0, 0) > 0);

	payload_and_names();
	keyrings_and_search();
	special_ids();
	failed_construction();
	listing_files();
	compat_entry();
	per_namespace();
	public_key_ops();

	root_key = add_key("user", "rootonly", "r", 1, KEY_SPEC_SESSION_KEYRING);
	CHECK_EQ(keyctl(KEYCTL_SETPERM, root_key, KEY_POS_ALL | KEY_USR_ALL, 0, 0), 0);
	CHECK_EQ(run_as(unprivileged, root_key), 0);

	CHECK_EQ(write_file("/proc/sys/kernel/keys/maxkeys", "20000"), 0);
	CHECK_EQ(write_file("/proc/sys/kernel/keys/maxbytes", "1000000"), 0);
	CHECK_EQ(write_file("/proc/sys/kernel/keys/gc_delay", "0"), 0);
	CHECK_EQ(run_as(many_keys_arg, 0), 0);
	/* The collector runs as work: give it time, as a loaded host may. */
	for (i = 0; i < 600 && key_users_line(2000); i++)
		usleep(100000);
	CHECK(key_users_line(2000) == NULL);
	write_file("/proc/sys/kernel/keys/gc_delay", "300");
	write_file("/proc/sys/kernel/keys/maxkeys", "200");
	write_file("/proc/sys/kernel/keys/maxbytes", "20000");

	printf("keys: %d failures\n", utest_failures);
	return utest_result();
}
