// Hashing for measurement: file contents read in page-sized pieces,
// buffers, and the template digest of an entry over its fields. Without
// a TPM the entry keeps two digest slots: SHA-1 (the carried format's)
// and the default algorithm, one slot when they are the same.
#include <crypto/hash.h>
#include <korvu/byteorder.h>
#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/fs.h>
#include <korvu/fs_file.h>
#include <korvu/init.h>
#include <korvu/mm.h>
#include <korvu/printk.h>
#include <korvu/slab.h>
#include <korvu/string.h>

#include "ima.h"

// The TPM's identifier of SHA-1, which the SHA-1 slot carries.
constexpr u16 TPM_ALG_SHA1 = 0x0004;

extern "C" {

int ima_hash_algo = HASH_ALGO_SHA256;
int ima_sha1_idx;
int ima_hash_algo_idx;
int ima_extra_slots;
static bool hash_setup_done;

static int __init hash_setup(char *str)
{
	if (hash_setup_done)
		return 1;
	struct ima_template_desc *t = ima_template_desc_current();

	// The "ima" template has room for MD5 and SHA-1 digests only.
	if (t && strcmp(t->name, "ima") == 0) {
		if (strncmp(str, "sha1", 4) == 0) {
			ima_hash_algo = HASH_ALGO_SHA1;
		} else if (strncmp(str, "md5", 3) == 0) {
			ima_hash_algo = HASH_ALGO_MD5;
		} else {
			pr_err("ima: invalid hash algorithm \"%s\" for template \"%s\"", str, "ima");
			return 1;
		}
		hash_setup_done = true;
		return 1;
	}
	for (int i = 0; i < HASH_ALGO__LAST; i++) {
		if (hash_algo_name[i] && strcmp(str, hash_algo_name[i]) == 0) {
			ima_hash_algo = i;
			hash_setup_done = true;
			return 1;
		}
	}
	pr_err("ima: invalid hash algorithm \"%s\"", str);
	return 1;
}
__setup("ima_hash=", hash_setup);

static struct crypto_shash *ima_alloc_tfm(int algo)
{
	return crypto_alloc_shash(hash_algo_name[algo], 0, 0);
}

int __init ima_init_crypto(void)
{
	struct crypto_shash *tfm = ima_alloc_tfm(ima_hash_algo);

	if (IS_ERR(tfm)) {
		pr_err("ima: Can not allocate %s (reason: %ld)\n", hash_algo_name[ima_hash_algo], PTR_ERR(tfm));
		return (int)PTR_ERR(tfm);
	}
	crypto_free_shash(tfm);
	ima_sha1_idx = 0;
	ima_hash_algo_idx = ima_hash_algo == HASH_ALGO_SHA1 ? 0 : 1;
	ima_extra_slots = ima_hash_algo_idx + 1;
	return 0;
}

int ima_calc_buffer_hash(const void *buf, loff_t len, struct ima_digest_data *hash)
{
	struct crypto_shash *tfm = ima_alloc_tfm(hash->hdr.algo);

	if (IS_ERR(tfm))
		return (int)PTR_ERR(tfm);
	SHASH_DESC_ON_STACK(desc, tfm);
	desc->tfm = tfm;
	int rc = crypto_shash_init(desc);
	const u8 *p = (const u8 *)buf;

	while (!rc && len > 0) {
		unsigned int n = len > (loff_t)PAGE_SIZE ? (unsigned int)PAGE_SIZE : (unsigned int)len;

		rc = crypto_shash_update(desc, p, n);
		p += n;
		len -= n;
	}
	if (!rc)
		rc = crypto_shash_final(desc, hash->digest);
	crypto_free_shash(tfm);
	return rc;
}

/* Hashes the whole file from offset 0; its own position is untouched. */
int ima_calc_file_hash(struct file *file, struct ima_digest_data *hash)
{
	// A descriptor opened without read access cannot be hashed.
	if ((file->f_mode & (FM_READ | FM_CAN_READ)) != (FM_READ | FM_CAN_READ))
		return -EBADF;
	struct crypto_shash *tfm = ima_alloc_tfm(hash->hdr.algo);

	if (IS_ERR(tfm))
		return (int)PTR_ERR(tfm);
	u8 *rbuf = (u8 *)kmalloc(PAGE_SIZE, GFP_KERNEL);
	int rc = -ENOMEM;

	if (rbuf) {
		SHASH_DESC_ON_STACK(desc, tfm);
		desc->tfm = tfm;
		loff_t size = i_size_read(file_inode(file)), offset = 0;

		rc = crypto_shash_init(desc);
		while (!rc && offset < size) {
			unsigned long want = (unsigned long)min_t(loff_t, size - offset, (loff_t)PAGE_SIZE);
			int n = integrity_kernel_read(file, offset, rbuf, want);

			if (n < 0) {
				rc = n;
				break;
			}
			if (n == 0)
				break;
			rc = crypto_shash_update(desc, rbuf, (unsigned int)n);
			offset += n;
		}
		if (!rc)
			rc = crypto_shash_final(desc, hash->digest);
		kfree(rbuf);
	}
	crypto_free_shash(tfm);
	return rc;
}

/* The template digest in every slot: for each field its 4-byte length
 * and its bytes, except the "ima" template, whose name field is hashed
 * at its full fixed length without a length word. */
int ima_calc_field_array_hash(struct ima_field_data *field_data, struct ima_template_entry *entry)
{
	struct ima_template_desc *td = entry->template_desc;
	int algos[2] = {HASH_ALGO_SHA1, ima_hash_algo};

	for (int slot = 0; slot < ima_extra_slots; slot++) {
		int algo = algos[slot];
		struct crypto_shash *tfm = ima_alloc_tfm(algo);

		if (IS_ERR(tfm))
			return (int)PTR_ERR(tfm);
		SHASH_DESC_ON_STACK(desc, tfm);
		desc->tfm = tfm;
		int rc = crypto_shash_init(desc);
		bool legacy = strcmp(td->name, "ima") == 0;

		for (int i = 0; !rc && i < td->num_fields; i++) {
			u8 buffer[IMA_EVENT_NAME_LEN_MAX + 1] = {};
			const u8 *data = field_data[i].data;
			u32 len = field_data[i].len;

			if (!legacy) {
				u32 le = cpu_to_le32(len);

				rc = crypto_shash_update(desc, (const u8 *)&le, sizeof(le));
			} else if (strcmp(td->fields[i]->field_id, "n") == 0) {
				memcpy(buffer, data, min_t(u32, len, IMA_EVENT_NAME_LEN_MAX));
				data = buffer;
				len = IMA_EVENT_NAME_LEN_MAX + 1;
			}
			if (!rc)
				rc = crypto_shash_update(desc, data, len);
		}
		if (!rc)
			rc = crypto_shash_final(desc, entry->digests[slot].digest);
		if (slot == ima_sha1_idx)
			entry->digests[slot].alg_id = TPM_ALG_SHA1;
		crypto_free_shash(tfm);
		if (rc)
			return rc;
	}
	return 0;
}

} // extern "C"
