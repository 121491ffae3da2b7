// Authenticode signatures embedded in PE/COFF images: the certificate
// table found through the headers, the PKCS#7 SignedData unwrapped from
// its certificate record and verified against the trusted keys, then the
// image digest recomputed the Authenticode way (headers without the
// checksum and the certificate directory entry, sections in file order,
// trailing data up to the certificate table) and compared with the one
// that was signed.
#include <crypto/hash.h>
#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/export.h>
#include <korvu/printk.h>
#include <korvu/slab.h>
#include <korvu/string.h>
#include <korvu/unaligned.h>
#include <korvu/verify_pefile.h>

#include "verify_pefile.h"

#undef pr_fmt
#define pr_fmt(fmt) "PEFILE: " fmt

// Image structures, little-endian, by their offsets.
#define MZ_MAGIC 0x5a4d
// An image must be longer than this, so the four-byte PE header offset at byte 60, which ends at
// byte 64, can be read without a further check.
#define MZ_HDR_SIZE 64
#define MZ_PEADDR 60
#define PE_MAGIC 0x00004550
#define PE_HDR_SIZE 24
#define PE_SECTIONS 6
#define PE_OPT_MAGIC_PE32 0x010b
#define PE_OPT_MAGIC_PE32PLUS 0x020b
#define PE32_OPT_SIZE 96
#define PE32PLUS_OPT_SIZE 112
#define OPT_HEADER_SIZE 60
#define OPT_CSUM 64
// The directory count is the last field before the directory itself, hence 96 - 4 = 92 here and
// 112 - 4 = 108 for PE32+.
#define PE32_DATA_DIRS 92
#define PE32PLUS_DATA_DIRS 108
#define DATA_DIRENT_SIZE 8
// An index, not an offset: the entry starts 4 * 8 = 32 bytes into the directory.
#define DATA_DIRENT_CERTS 4
#define WIN_CERT_REVISION_2_0 0x0200
#define WIN_CERT_TYPE_PKCS_SIGNED_DATA 0x0002
#define WIN_CERT_SIZE 8

// Laid directly over the image bytes, so the layout must not change: 8 + 6 * 4 + 2 * 2 + 4 = 40
// bytes, also the stride of the section table.
struct section_header {
	char name[8];
	u32 virtual_size;
	u32 virtual_address;
	u32 raw_data_size;
	u32 data_addr;
	u32 relocs;
	u32 line_numbers;
	u16 num_relocs;
	u16 num_lin_numbers;
	u32 flags;
};
static_assert(sizeof(struct section_header) == 40);

namespace {

// (x, s) lies inside the image and not below the lower limit.
bool pefile_range_ok(size_t lower, size_t x, size_t s, size_t pelen)
{
	// The last test refuses a sum that wraps. With pelen 110, x = 100 and s = 20 fail because 120
	// > 110.
	return x >= lower && s < pelen && x + s <= pelen && x + s >= x;
}

// Fills ctx with the offsets and counts that the wrapper and digest steps use without checking
// them again. Each field is range-checked before it is read or stored for use as an offset.
// Malformed headers give -ELIBBAD, while a well-formed image with no certificate table gives
// -ENODATA.
int pefile_parse_binary(const u8 *pebuf, unsigned int pelen, struct pefile_context *ctx)
{
	unsigned int peaddr, cursor, opt, dirs_start;
	u32 certs_addr, certs_size;

	if (pelen <= MZ_HDR_SIZE || get_unaligned_le16(pebuf) != MZ_MAGIC)
		return -ELIBBAD;
	peaddr = get_unaligned_le32(pebuf + MZ_PEADDR);
	if (peaddr < MZ_HDR_SIZE || !pefile_range_ok(MZ_HDR_SIZE, peaddr, PE_HDR_SIZE, pelen))
		return -ELIBBAD;
	if (get_unaligned_le32(pebuf + peaddr) != PE_MAGIC)
		return -ELIBBAD;
	ctx->n_sections = get_unaligned_le16(pebuf + peaddr + PE_SECTIONS);

	opt = peaddr + PE_HDR_SIZE;
	// Only the two magic bytes are known to be needed yet; the full size depends on the format
	// they select and is checked in each case.
	if (!pefile_range_ok(opt, opt, 2, pelen))
		return -ELIBBAD;
	switch (get_unaligned_le16(pebuf + opt)) {
	case PE_OPT_MAGIC_PE32:
		if (!pefile_range_ok(opt, opt, PE32_OPT_SIZE, pelen))
			return -ELIBBAD;
		ctx->n_data_dirents = get_unaligned_le32(pebuf + opt + PE32_DATA_DIRS);
		cursor = opt + PE32_OPT_SIZE;
		break;
	case PE_OPT_MAGIC_PE32PLUS:
		if (!pefile_range_ok(opt, opt, PE32PLUS_OPT_SIZE, pelen))
			return -ELIBBAD;
		ctx->n_data_dirents = get_unaligned_le32(pebuf + opt + PE32PLUS_DATA_DIRS);
		cursor = opt + PE32PLUS_OPT_SIZE;
		break;
	default:
		pr_warn("Unknown PEOPT magic = %04hx\n", get_unaligned_le16(pebuf + opt));
		return -ELIBBAD;
	}
	ctx->image_checksum_offset = opt + OPT_CSUM;
	ctx->header_size = get_unaligned_le32(pebuf + opt + OPT_HEADER_SIZE);
	pr_debug("checksum @ %x\n", ctx->image_checksum_offset);
	pr_debug("header size = %x\n", ctx->header_size);

	dirs_start = cursor;
	// Dividing the space left, rather than multiplying the count, avoids overflow: a count of
	// 0x20000000 times 8 would wrap to 0 in 32 bits. The first test keeps the subtraction from
	// going negative.
	if (dirs_start >= ctx->header_size || ctx->header_size >= pelen ||
	    ctx->n_data_dirents > (ctx->header_size - dirs_start) / DATA_DIRENT_SIZE)
		return -ELIBBAD;

	// The certificate entry is read whatever the directory's count says,
	// so it must lie inside the headers too.
	ctx->cert_dirent_offset = dirs_start + DATA_DIRENT_CERTS * DATA_DIRENT_SIZE;
	if (ctx->cert_dirent_offset + DATA_DIRENT_SIZE > ctx->header_size)
		return -ELIBBAD;
	certs_addr = get_unaligned_le32(pebuf + ctx->cert_dirent_offset);
	certs_size = get_unaligned_le32(pebuf + ctx->cert_dirent_offset + 4);
	if (!certs_addr || !certs_size) {
		pr_warn("Unsigned PE binary\n");
		return -ENODATA;
	}
	// With the header size as lower limit, the table cannot overlap the headers.
	if (!pefile_range_ok(ctx->header_size, certs_addr, certs_size, pelen))
		return -ELIBBAD;
	ctx->sig_offset = certs_addr;
	ctx->sig_len = certs_size;
	// Kept apart from sig_len, which is later cut down to the PKCS#7 blob; the digest step needs
	// the size of the whole table.
	ctx->certs_size = certs_size;
	pr_debug("cert = %x @%x [%*ph]\n", ctx->sig_len, ctx->sig_offset, 10, pebuf + ctx->sig_offset);

	// The section table follows the counted entries. With 16 entries in PE32+ it starts at opt +
	// 112 + 128 = opt + 240. The earlier count check keeps cursor within header_size, so the
	// subtraction below cannot wrap.
	cursor = dirs_start + ctx->n_data_dirents * DATA_DIRENT_SIZE;
	if (ctx->n_sections > (ctx->header_size - cursor) / sizeof(struct section_header))
		return -ELIBBAD;
	// Points into the image, without a copy, so pebuf must stay valid while ctx->secs is in use.
	ctx->secs = (const struct section_header *)(pebuf + cursor);
	return 0;
}

// The PKCS#7 blob inside the first certificate record, cut to the length
// its outer SEQUENCE gives (the table may be padded for alignment).
int pefile_strip_sig_wrapper(const u8 *pebuf, struct pefile_context *ctx)
{
	const u8 *pkcs7;
	u32 length;
	u16 revision, cert_type;
	unsigned int len;

	if (ctx->sig_len < WIN_CERT_SIZE) {
		pr_warn("Signature wrapper too short\n");
		return -ELIBBAD;
	}
	length = get_unaligned_le32(pebuf + ctx->sig_offset);
	revision = get_unaligned_le16(pebuf + ctx->sig_offset + 4);
	cert_type = get_unaligned_le16(pebuf + ctx->sig_offset + 6);
	pr_debug("sig wrapper = { %x, %x, %x }\n", length, revision, cert_type);

	if (length > ctx->sig_len) {
		pr_warn("Signature wrapper bigger than sig len (%x > %x)\n", ctx->sig_len, length);
		return -ELIBBAD;
	}
	if (revision != WIN_CERT_REVISION_2_0) {
		pr_warn("Signature is not revision 2.0\n");
		return -ENOTSUPP;
	}
	if (cert_type != WIN_CERT_TYPE_PKCS_SIGNED_DATA) {
		pr_warn("Signature certificate type is not PKCS\n");
		return -ENOTSUPP;
	}

	// The wrapper's header is not part of the blob.
	if (length < WIN_CERT_SIZE + 4) {
		pr_warn("Signature data missing\n");
		return -EKEYREJECTED;
	}
	// At least four bytes remain after this, enough for the tag and the longest length form
	// decoded below.
	ctx->sig_len = length - WIN_CERT_SIZE;
	ctx->sig_offset += WIN_CERT_SIZE;

	pkcs7 = pebuf + ctx->sig_offset;
	if (pkcs7[0] != 0x30)
		goto not_pkcs7;
	// The length includes the tag and length bytes. For example, 30 82 05 d8 gives 0x5d8 + 4 =
	// 1500, so a 1504-byte blob loses four bytes of padding. Values below 0x80 are the length
	// itself; forms with more than two length bytes are refused.
	switch (pkcs7[1]) {
	case 0x80: // indefinite: keep the blob length
		len = ctx->sig_len;
		break;
	case 0x81:
		len = pkcs7[2] + 3;
		break;
	case 0x82:
		len = ((pkcs7[2] << 8) | pkcs7[3]) + 4;
		break;
	default:
		if (pkcs7[1] > 0x82)
			return -EMSGSIZE;
		len = pkcs7[1] + 2;
		break;
	}
	if (len > ctx->sig_len)
		goto not_pkcs7;
	ctx->sig_len = len;
	return 0;

not_pkcs7:
	pr_warn("Signature data not PKCS#7\n");
	return -ELIBBAD;
}

// File offset, then virtual address, name, virtual size and raw size.
int pefile_compare_shdrs(const struct section_header *shdra, const struct section_header *shdrb)
{
	int rc;

	if (shdra->data_addr != shdrb->data_addr)
		return shdra->data_addr > shdrb->data_addr ? 1 : -1;
	if (shdra->virtual_address != shdrb->virtual_address)
		return shdra->virtual_address > shdrb->virtual_address ? 1 : -1;
	// Bounded by the field size, since an eight-character name has no terminator.
	rc = strncmp(shdra->name, shdrb->name, sizeof(shdra->name));
	if (rc != 0)
		return rc;
	if (shdra->virtual_size != shdrb->virtual_size)
		return shdra->virtual_size > shdrb->virtual_size ? 1 : -1;
	if (shdra->raw_data_size != shdrb->raw_data_size)
		return shdra->raw_data_size > shdrb->raw_data_size ? 1 : -1;
	return 0;
}

// Feeds the image to an already initialised desc and leaves finalising to the caller. With opt at
// 0x98 in PE32+, the header part covers 0 to 0xd8, 0xdc to 0x128, and 0x130 to header_size.
int pefile_digest_pe_contents(const u8 *pebuf, unsigned int pelen, struct pefile_context *ctx,
			      struct shash_desc *desc)
{
	unsigned int *canon, tmp, loop, i, hashed_bytes;
	int ret;

	// The headers without the checksum and the certificate entry.
	ret = crypto_shash_update(desc, pebuf, ctx->image_checksum_offset);
	if (ret < 0)
		return ret;
	tmp = ctx->image_checksum_offset + sizeof(u32);
	ret = crypto_shash_update(desc, pebuf + tmp, ctx->cert_dirent_offset - tmp);
	if (ret < 0)
		return ret;
	tmp = ctx->cert_dirent_offset + DATA_DIRENT_SIZE;
	ret = crypto_shash_update(desc, pebuf + tmp, ctx->header_size - tmp);
	if (ret < 0)
		return ret;

	// Sorts indices, because the section headers belong to the read-only image.
	canon = (unsigned int *)kcalloc(ctx->n_sections, sizeof(unsigned int), GFP_KERNEL);
	if (!canon)
		return -ENOMEM;

	// Insertion sort: equal keys keep their table order.
	if (ctx->n_sections)
		canon[0] = 0;
	// File offsets 0x800, 0x400, 0x600 give canon {0}, then {1, 0}, then {1, 2, 0}. Without a
	// break, i ends equal to loop and the section is appended.
	for (loop = 1; loop < ctx->n_sections; loop++) {
		for (i = 0; i < loop; i++) {
			if (pefile_compare_shdrs(&ctx->secs[canon[i]], &ctx->secs[loop]) > 0) {
				memmove(&canon[i + 1], &canon[i], (loop - i) * sizeof(canon[0]));
				break;
			}
		}
		canon[i] = loop;
	}

	// Counts the bytes covered so far, without the skipped checksum and directory entry being
	// deducted, and then serves as the file offset of the trailing data.
	hashed_bytes = ctx->header_size;
	for (loop = 0; loop < ctx->n_sections; loop++) {
		const struct section_header *s = &ctx->secs[canon[loop]];

		if (s->raw_data_size == 0)
			continue;
		// Raw data outside the image is refused rather than read.
		if (!pefile_range_ok(0, s->data_addr, s->raw_data_size, pelen)) {
			kfree(canon);
			return -ELIBBAD;
		}
		ret = crypto_shash_update(desc, pebuf + s->data_addr, s->raw_data_size);
		if (ret < 0) {
			kfree(canon);
			return ret;
		}
		hashed_bytes += s->raw_data_size;
	}
	kfree(canon);

	if (pelen > hashed_bytes) {
		// For pelen 0x3000, hashed_bytes 0x2000 and a table of 0x800, tmp is 0x2800 and 0x800
		// bytes are hashed from 0x2000. The check refuses a wrapped sum and keeps pelen - tmp from
		// going below zero.
		tmp = hashed_bytes + ctx->certs_size;
		if (tmp < hashed_bytes || tmp > pelen)
			return -ELIBBAD;
		ret = crypto_shash_update(desc, pebuf + hashed_bytes, pelen - tmp);
		if (ret < 0)
			return ret;
	}
	return 0;
}

// Needs digest_algo, digest and digest_len already set in ctx from the signed content. Returns
// -EKEYREJECTED when the computed digest differs, and -ENOPKG when the algorithm is not available.
int pefile_digest_pe(const u8 *pebuf, unsigned int pelen, struct pefile_context *ctx)
{
	struct crypto_shash *tfm;
	struct shash_desc *desc;
	size_t digest_size, desc_size;
	u8 *digest;
	int ret;

	pr_debug("Digest: %s\n", ctx->digest_algo);

	tfm = crypto_alloc_shash(ctx->digest_algo, 0, 0);
	if (IS_ERR(tfm))
		return PTR_ERR(tfm) == -ENOENT ? -ENOPKG : (int)PTR_ERR(tfm);

	desc_size = crypto_shash_descsize(tfm) + sizeof(*desc);
	digest_size = crypto_shash_digestsize(tfm);
	// The comparison at the end reads digest_len bytes from both buffers, so the sizes must agree
	// first.
	if (digest_size != ctx->digest_len) {
		pr_warn("Digest size mismatch (%zx != %x)\n", digest_size, ctx->digest_len);
		ret = -EBADMSG;
		goto error_no_desc;
	}
	pr_debug("Digest: desc=%zu size=%zu\n", desc_size, digest_size);

	ret = -ENOMEM;
	// One allocation holds the descriptor, its hash state and, from desc_size on, the computed
	// digest, so a single free releases them all.
	desc = (struct shash_desc *)kzalloc(desc_size + digest_size, GFP_KERNEL);
	if (!desc)
		goto error_no_desc;
	desc->tfm = tfm;
	ret = crypto_shash_init(desc);
	if (ret < 0)
		goto error;

	ret = pefile_digest_pe_contents(pebuf, pelen, ctx, desc);
	if (ret < 0)
		goto error;

	digest = (u8 *)desc + desc_size;
	ret = crypto_shash_final(desc, digest);
	if (ret < 0)
		goto error;
	pr_debug("Digest calc = [%*ph]\n", ctx->digest_len, digest);

	if (memcmp(digest, ctx->digest, ctx->digest_len) != 0) {
		pr_warn("Digest mismatch\n");
		ret = -EKEYREJECTED;
	} else {
		pr_debug("The digests match!\n");
	}

// The descriptor goes before the transform it refers to. Failures that precede its allocation
// enter at the second label.
error:
	kfree_sensitive(desc);
error_no_desc:
	crypto_free_shash(tfm);
	return ret;
}

} // namespace

extern "C" {

// Runs the steps in a fixed order: locate the table, unwrap the blob, verify it, then hash the
// image. The signature covers only the embedded content, so the final digest comparison is what
// ties it to this image.
int verify_pefile_signature(const void *pebuf, unsigned int pelen, struct key *trusted_keys,
			    enum key_being_used_for usage)
{
	struct pefile_context ctx;
	int ret;

	// Zeroed so that ctx.digest is null at the cleanup below if verification fails before a digest
	// is stored.
	memset(&ctx, 0, sizeof(ctx));
	ret = pefile_parse_binary((const u8 *)pebuf, pelen, &ctx);
	if (ret < 0)
		return ret;
	ret = pefile_strip_sig_wrapper((const u8 *)pebuf, &ctx);
	if (ret < 0)
		return ret;

	// No detached data is passed, as the signed content is inside the blob; mscode_parse receives
	// ctx and records the digest and its algorithm there.
	ret = verify_pkcs7_signature(nullptr, 0, (const u8 *)pebuf + ctx.sig_offset, ctx.sig_len, trusted_keys,
				     usage, mscode_parse, &ctx);
	if (ret < 0)
		goto error;
	pr_debug("Digest: %u [%*ph]\n", ctx.digest_len, ctx.digest_len, ctx.digest);

	ret = pefile_digest_pe((const u8 *)pebuf, pelen, &ctx);

error:
	// The digest stored by mscode_parse is owned here and is released on success and failure
	// alike.
	kfree_sensitive(ctx.digest);
	return ret;
}
EXPORT_SYMBOL(verify_pefile_signature);

} // extern "C"
