// Module signatures against the image's built-in certificate: a module
// signed by the build's key verifies and loses its trailer, a changed
// byte fails it whatever the enforcement, an image whose version data is
// to be ignored counts as unsigned, and a blacklisted whole-file hash
// refuses it.
#include <crypto/sha2.h>
#include <korvu/errno.h>
#include <korvu/ktest.h>
#include <korvu/module.h>
#include <korvu/string.h>
#include <korvu/vmalloc.h>
#include <korvu/verification.h>

#include "../internal.h"
#include "signed_module.h"

/* The marker and the record after the message. */
static const unsigned long trailer_fixed = 28 + 12;

/* A writable copy of the signed module with one byte inverted (at -1
 * none) and its check's verdict. */
static int check_copy(struct ktest *t, long flip, int flags, struct load_info *info)
{
	void *buf = vmalloc(ktest_signed_module_size);
	int ret;

	if (!buf)
		return -ENOMEM;
	memcpy(buf, ktest_signed_module, ktest_signed_module_size);
	if (flip >= 0)
		((u8 *)buf)[flip] ^= 0xff;
	memset(info, 0, sizeof(*info));
	info->hdr = (Elf64_Ehdr *)buf;
	info->len = ktest_signed_module_size;
	ret = module_sig_check(info, flags);
	vfree(buf);
	return ret;
}

static unsigned long message_len(void)
{
	const u8 *r = ktest_signed_module + ktest_signed_module_size - trailer_fixed;

	return ((unsigned long)r[8] << 24) | (r[9] << 16) | (r[10] << 8) | r[11];
}

/* One case: the blacklisting at its end lasts for the boot. */
KTEST(module_signing, signed_by_the_built_in_key)
{
	struct load_info info;
	u8 digest[SHA256_DIGEST_SIZE];

	KTEST_ASSERT(t, !is_module_sig_enforced());
	KTEST_ASSERT_EQ(t, check_copy(t, -1, 0, &info), 0);
	KTEST_EXPECT(t, info.sig_ok);
	/* What is loaded is the image alone. */
	KTEST_EXPECT_EQ(t, info.len, ktest_signed_module_size - trailer_fixed - message_len());

	/* A byte of the ELF header, or of the message, changed: refused
	 * though signatures are not enforced. */
	KTEST_EXPECT_EQ(t, check_copy(t, 20, 0, &info), -EKEYREJECTED);
	KTEST_EXPECT(t, !info.sig_ok);
	KTEST_EXPECT_NE(t, check_copy(t, ktest_signed_module_size - trailer_fixed - message_len() / 2, 0, &info), 0);
	KTEST_EXPECT(t, !info.sig_ok);

	/* Version data to be ignored: no longer what was signed, so
	 * unsigned, and that is allowed here. */
	KTEST_EXPECT_EQ(t, check_copy(t, -1, MODULE_INIT_IGNORE_MODVERSIONS, &info), 0);
	KTEST_EXPECT(t, !info.sig_ok);
	KTEST_EXPECT_EQ(t, info.len, ktest_signed_module_size);

	/* Signed correctly, but the whole file's hash is blacklisted:
	 * refused even when signatures are not enforced. */
	sha256(ktest_signed_module, ktest_signed_module_size, digest);
	KTEST_EXPECT_EQ(t, is_binary_blacklisted(digest, sizeof(digest)), 0);
	KTEST_ASSERT_EQ(t, mark_hash_blacklisted(digest, sizeof(digest), BLACKLIST_HASH_BINARY), 0);
	KTEST_EXPECT_EQ(t, is_binary_blacklisted(digest, sizeof(digest)), -EPERM);
	KTEST_EXPECT_EQ(t, check_copy(t, -1, 0, &info), -EKEYREJECTED);
	KTEST_EXPECT(t, !info.sig_ok);
}
