// The purgatory's check: the loader stores the ranges of every segment
// it loaded and their SHA-256 digest here; the new kernel is entered only
// when the memory still digests to the same value. A mismatch (a crash
// image overwritten by a stray write, say) stops here for good.
//
// Built on its own as a relocatable object without the kernel's run-time:
// it has only its own memory functions and the SHA-256 of lib/crypto.
#include <crypto/sha2.h>
#include <korvu/kexec_purgatory.h>
#include <korvu/types.h>

extern "C" {

/* Written by the loader: a data section, so that they have bytes to set. */
__attribute__((section(".kexec-purgatory"))) struct kexec_sha_region purgatory_sha_regions[KEXEC_SHA_REGIONS];
__attribute__((section(".kexec-purgatory"))) u8 purgatory_sha256_digest[SHA256_DIGEST_SIZE];

void purgatory(void);

void *memcpy(void *dst, const void *src, size_t n)
{
	auto *d = (unsigned char *)dst;
	auto *s = (const unsigned char *)src;

	while (n--)
		*d++ = *s++;
	return dst;
}

void *memset(void *dst, int c, size_t n)
{
	auto *d = (unsigned char *)dst;

	while (n--)
		*d++ = (unsigned char)c;
	return dst;
}

int memcmp(const void *a, const void *b, size_t n)
{
	auto *p = (const unsigned char *)a, *q = (const unsigned char *)b;

	for (; n; n--, p++, q++)
		if (*p != *q)
			return *p - *q;
	return 0;
}

} // extern "C"

static bool digest_matches(void)
{
	struct sha256_state state;
	u8 digest[SHA256_DIGEST_SIZE];

	memset(&state, 0, sizeof(state));
	sha256_init(&state);
	for (const struct kexec_sha_region &r : purgatory_sha_regions)
		sha256_update(&state, (const u8 *)r.start, (unsigned int)r.len);
	sha256_final(&state, digest);
	return !memcmp(digest, purgatory_sha256_digest, sizeof(digest));
}

/* Called from purgatory_start; returning goes on into the new kernel. */
void purgatory(void)
{
	if (!digest_matches())
		for (;;)
			asm volatile("hlt");
}
