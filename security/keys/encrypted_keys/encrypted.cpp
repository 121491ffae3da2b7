// The "encrypted" key type: a secret of 20 to 4,096 bytes that the kernel
// generates or loads from a blob, and that user space only ever sees
// sealed: AES-256-CBC for secrecy and HMAC-SHA256 for integrity, both under
// keys derived from a master key (a "user" key named "user:DESC").
//
// The payload is one zeroed block: the record, then the payload area (the
// secret, or an "ecryptfs" password token holding it), then the datablob
// (format, master description and key-length text, each zero-terminated;
// the IV; a zero byte; the ciphertext), then the 32-byte HMAC and a zero
// byte. The HMAC covers the datablob, so the description of the master
// key and the key length are sealed with the secret.
//
// Locking: the key core holds the key's semaphore around instantiate,
// update (for writing) and read (for reading); an update publishes a new
// record under RCU and the old one is wiped after a grace period. A read
// re-seals the secret in place, which every concurrent reader does the
// same way, so they write the same bytes. The master key is held with its
// own semaphore read-locked from lookup to release.
#define pr_fmt(fmt) "trusted_key: " fmt

#include <crypto/hash.h>
#include <crypto/skcipher.h>
#include <crypto/utils.h>
#include <keys/encrypted-type.h>
#include <keys/user-type.h>
#include <korvu/ctype.h>
#include <korvu/err.h>
#include <korvu/errno.h>
#include <korvu/hex.h>
#include <korvu/init.h>
#include <korvu/kernel.h>
#include <korvu/kstrtox.h>
#include <korvu/lockdep.h>
#include <korvu/moduleparam.h>
#include <korvu/printk.h>
#include <korvu/random.h>
#include <korvu/rcupdate.h>
#include <korvu/rwsem.h>
#include <korvu/scatterlist.h>
#include <korvu/slab.h>
#include <korvu/sprintf.h>
#include <korvu/string.h>

#undef MODULE_PARAM_PREFIX
#define MODULE_PARAM_PREFIX "encrypted_keys."

/* Caller-supplied secrets for "new", allowed only from the command line. */
static bool user_decrypted_data;
module_param(user_decrypted_data, bool, 0);

namespace {

constexpr unsigned HASH_SIZE = 32;   /* SHA-256 digest and derived-key size */
constexpr int MIN_DATA_SIZE = 20;
constexpr int MAX_DATA_SIZE = 4096;
constexpr int ECRYPTFS_KEY_SIZE = 64;
constexpr int ENC32_KEY_SIZE = 32;
constexpr unsigned ECRYPTFS_DESC_LEN = 16;
constexpr size_t MAX_COMMAND_LEN = 32767;
constexpr unsigned MAX_IV_SIZE = 16;

constexpr char KEY_TRUSTED_PREFIX[] = "trusted:";
constexpr char KEY_USER_PREFIX[] = "user:";
constexpr char DEFAULT_FORMAT[] = "default";
constexpr char ECRYPTFS_FORMAT[] = "ecryptfs";
constexpr char ENC32_FORMAT[] = "enc32";
constexpr char CIPHER_ALG[] = "cbc(aes)";
constexpr char HMAC_ALG[] = "hmac(sha256)";
constexpr char HASH_ALG[] = "sha256";

/* The labels that separate the two keys derived from one master key.
 * Blobs move only between systems that use the same two labels. */
constexpr char ENC_LABEL[] = "SEALENC";
constexpr char AUTH_LABEL[] = "SEALAUTH";
static_assert(sizeof(ENC_LABEL) == 8 && sizeof(AUTH_LABEL) == 9);

enum derived_kind { ENC_KEY, AUTH_KEY };
enum command { CMD_NEW, CMD_LOAD, CMD_UPDATE };

struct crypto_shash *hash_tfm;
unsigned int ivsize;
unsigned int blksize;

template <size_t N> bool has_prefix(const char *s, const char (&prefix)[N])
{
	return strncmp(s, prefix, N - 1) == 0;
}

bool is_format_word(const char *p)
{
	return strcmp(p, DEFAULT_FORMAT) == 0 || strcmp(p, ECRYPTFS_FORMAT) == 0 || strcmp(p, ENC32_FORMAT) == 0;
}

unsigned encrypted_datalen_of(const struct encrypted_key_payload *epayload)
{
	return DIV_ROUND_UP(epayload->decrypted_datalen, blksize) * blksize;
}

u8 *hmac_slot(struct encrypted_key_payload *epayload) { return (u8 *)epayload->format + epayload->datablob_len; }

/* A master description is "trusted:" or "user:" and at least one more
 * character; against an old description its kind must stay the same. */
int valid_master_desc(const char *new_desc, const char *orig_desc)
{
	size_t prefix_len;

	if (has_prefix(new_desc, KEY_TRUSTED_PREFIX))
		prefix_len = sizeof(KEY_TRUSTED_PREFIX) - 1;
	else if (has_prefix(new_desc, KEY_USER_PREFIX))
		prefix_len = sizeof(KEY_USER_PREFIX) - 1;
	else
		return -EINVAL;
	if (!new_desc[prefix_len])
		return -EINVAL;
	if (orig_desc && strncmp(new_desc, orig_desc, prefix_len) != 0)
		return -EINVAL;
	return 0;
}

/* Splits the command text in place. Instantiate passes every slot;
 * update passes only format and master description. Returns the command
 * or -EINVAL. */
int datablob_parse(char *datablob, const char **format, char **master_desc, char **decrypted_datalen,
		   char **hex_encoded_iv, char **decrypted_data)
{
	const bool from_update = !decrypted_datalen;
	const char *op = from_update ? "update" : "instantiate";
	char *keyword = strsep(&datablob, " \t");

	if (!keyword) {
		pr_info("encrypted_key: insufficient parameters specified\n");
		return -EINVAL;
	}
	char *p = strsep(&datablob, " \t");

	if (!p) {
		pr_err("encrypted_key: insufficient parameters specified\n");
		return -EINVAL;
	}
	if (is_format_word(p)) {
		*format = p;
		*master_desc = strsep(&datablob, " \t");
	} else {
		*master_desc = p;
	}
	if (!*master_desc) {
		pr_info("encrypted_key: master key parameter is missing\n");
		return -EINVAL;
	}
	if (valid_master_desc(*master_desc, nullptr) < 0) {
		pr_info("encrypted_key: master key parameter '%s' is invalid\n", *master_desc);
		return -EINVAL;
	}
	if (decrypted_datalen) {
		*decrypted_datalen = strsep(&datablob, " \t");
		if (!*decrypted_datalen) {
			pr_info("encrypted_key: keylen parameter is missing\n");
			return -EINVAL;
		}
	}

	int cmd;

	if (strcmp(keyword, "new") == 0)
		cmd = CMD_NEW;
	else if (strcmp(keyword, "load") == 0)
		cmd = CMD_LOAD;
	else if (strcmp(keyword, "update") == 0)
		cmd = CMD_UPDATE;
	else {
		pr_info("encrypted_key: keyword '%s' not recognized\n", keyword);
		return -EINVAL;
	}
	if ((cmd == CMD_UPDATE) == !from_update) {
		pr_info("encrypted_key: keyword '%s' not allowed when called from .%s method\n", keyword, op);
		return -EINVAL;
	}
	if (cmd == CMD_NEW) {
		*decrypted_data = strsep(&datablob, " \t");
	} else if (cmd == CMD_LOAD) {
		*hex_encoded_iv = strsep(&datablob, " \t");
		if (!*hex_encoded_iv) {
			pr_info("encrypted_key: hex blob is missing\n");
			return -EINVAL;
		}
	}
	return cmd;
}

/* Sizes, charges and allocates the payload for the given format and key
 * length; a caller-given secret is checked here too. */
struct encrypted_key_payload *encrypted_key_alloc(struct key *key, const char *format, const char *master_desc,
						  const char *datalen, const char *decrypted_data)
{
	int decrypted_datalen;
	int ret = kstrtoint(datalen, 10, &decrypted_datalen);

	if (ret < 0 || decrypted_datalen < MIN_DATA_SIZE || decrypted_datalen > MAX_DATA_SIZE)
		return (struct encrypted_key_payload *)ERR_PTR(-EINVAL);

	if (decrypted_data) {
		if (!user_decrypted_data) {
			pr_err("encrypted key: instantiation of keys using provided decrypted data is disabled since CONFIG_USER_DECRYPTED_DATA is set to false\n");
			return (struct encrypted_key_payload *)ERR_PTR(-EINVAL);
		}
		if (strlen(decrypted_data) != (size_t)decrypted_datalen * 2) {
			pr_err("encrypted key: decrypted data provided does not match decrypted data length provided\n");
			return (struct encrypted_key_payload *)ERR_PTR(-EINVAL);
		}
		for (const char *c = decrypted_data; *c; c++) {
			if (!isxdigit(*c)) {
				pr_err("encrypted key: decrypted data provided must contain only hexadecimal characters\n");
				return (struct encrypted_key_payload *)ERR_PTR(-EINVAL);
			}
		}
	}

	unsigned payload_datalen = decrypted_datalen;

	if (format && strcmp(format, ECRYPTFS_FORMAT) == 0) {
		if (decrypted_datalen != ECRYPTFS_KEY_SIZE) {
			pr_err("encrypted_key: keylen for the ecryptfs format must be equal to %d bytes\n",
			       ECRYPTFS_KEY_SIZE);
			return (struct encrypted_key_payload *)ERR_PTR(-EINVAL);
		}
		payload_datalen = sizeof(struct ecryptfs_auth_tok);
	} else if (format && strcmp(format, ENC32_FORMAT) == 0) {
		if (decrypted_datalen != ENC32_KEY_SIZE) {
			pr_err("encrypted_key: enc32 key payload incorrect length: %d\n", decrypted_datalen);
			return (struct encrypted_key_payload *)ERR_PTR(-EINVAL);
		}
	}

	const unsigned encrypted_datalen = DIV_ROUND_UP((unsigned)decrypted_datalen, blksize) * blksize;
	const unsigned format_len = format ? strlen(format) : sizeof(DEFAULT_FORMAT) - 1;
	const unsigned datablob_len = format_len + 1 + strlen(master_desc) + 1 + strlen(datalen) + 1 + ivsize + 1 +
				      encrypted_datalen;
	const size_t area = payload_datalen + datablob_len + HASH_SIZE + 1;

	ret = key_payload_reserve(key, area);
	if (ret < 0)
		return (struct encrypted_key_payload *)ERR_PTR(ret);

	struct encrypted_key_payload *epayload = (struct encrypted_key_payload *)kzalloc(sizeof(*epayload) + area, GFP_KERNEL);

	if (!epayload)
		return (struct encrypted_key_payload *)ERR_PTR(-ENOMEM);
	epayload->payload_datalen = payload_datalen;
	epayload->decrypted_datalen = decrypted_datalen;
	epayload->datablob_len = datablob_len;
	return epayload;
}

/* Lays out the data area and copies the three texts into it. */
void __ekey_init(struct encrypted_key_payload *epayload, const char *format, const char *master_desc,
		 const char *datalen)
{
	const unsigned format_len = format ? strlen(format) : sizeof(DEFAULT_FORMAT) - 1;

	epayload->format = (char *)epayload->payload_data + epayload->payload_datalen;
	epayload->master_desc = epayload->format + format_len + 1;
	epayload->datalen = epayload->master_desc + strlen(master_desc) + 1;
	epayload->iv = (u8 *)epayload->datalen + strlen(datalen) + 1;
	epayload->encrypted_data = epayload->iv + ivsize + 1;
	epayload->decrypted_data = epayload->payload_data;

	if (!format) {
		memcpy(epayload->format, DEFAULT_FORMAT, format_len);
	} else {
		if (strcmp(format, ECRYPTFS_FORMAT) == 0)
			epayload->decrypted_data =
				ecryptfs_get_auth_tok_key((struct ecryptfs_auth_tok *)epayload->payload_data);
		memcpy(epayload->format, format, format_len);
	}
	memcpy(epayload->master_desc, master_desc, strlen(master_desc));
	memcpy(epayload->datalen, datalen, strlen(datalen));
}

/* Finds the "user" key named after "user:" and holds it read-locked; the
 * caller releases it with master_key_put. */
struct key *request_user_key(const char *desc, const u8 **master_key, size_t *master_keylen)
{
	struct key *ukey = request_key_tag(&key_type_user, desc, nullptr, nullptr);

	if (IS_ERR(ukey))
		return ukey;
	/* A read holds the encrypted key's own semaphore already. */
	down_read_nested(&ukey->sem, SINGLE_DEPTH_NESTING);

	const struct user_key_payload *upayload = user_key_payload_locked(ukey);

	if (!upayload) {
		/* Revoked between the lookup and the lock. */
		up_read(&ukey->sem);
		key_put(ukey);
		return (struct key *)ERR_PTR(-EKEYREVOKED);
	}
	*master_key = (const u8 *)upayload->data;
	*master_keylen = upayload->datalen;
	return ukey;
}

struct key *request_master_key(struct encrypted_key_payload *epayload, const u8 **master_key,
			       size_t *master_keylen)
{
	struct key *mkey;

	if (has_prefix(epayload->master_desc, KEY_TRUSTED_PREFIX)) {
		/* No trusted key type exists to hold such a master key. */
		pr_info("encrypted_key: key %s not found", epayload->master_desc);
		return (struct key *)ERR_PTR(-EOPNOTSUPP);
	}
	if (!has_prefix(epayload->master_desc, KEY_USER_PREFIX))
		return (struct key *)ERR_PTR(-EINVAL);
	mkey = request_user_key(epayload->master_desc + sizeof(KEY_USER_PREFIX) - 1, master_key, master_keylen);
	if (IS_ERR(mkey)) {
		if (PTR_ERR(mkey) == -ENOTSUPP)
			pr_info("encrypted_key: key %s not supported", epayload->master_desc);
		else
			pr_info("encrypted_key: key %s not found", epayload->master_desc);
	}
	return mkey;
}

void master_key_put(struct key *mkey)
{
	up_read(&mkey->sem);
	key_put(mkey);
}

/* SHA-256 over the kind's label, its zero byte and the master key, the
 * whole padded with zeros to at least one digest's length. */
int get_derived_key(u8 *derived_key, enum derived_kind kind, const u8 *master_key, size_t master_keylen)
{
	const char *label = kind == ENC_KEY ? ENC_LABEL : AUTH_LABEL;
	const size_t label_size = kind == ENC_KEY ? sizeof(ENC_LABEL) : sizeof(AUTH_LABEL);
	const size_t derived_buf_len = max_t(size_t, master_keylen + sizeof(AUTH_LABEL), HASH_SIZE);
	u8 *derived_buf = (u8 *)kzalloc(derived_buf_len, GFP_KERNEL);

	if (!derived_buf)
		return -ENOMEM;
	memcpy(derived_buf, label, label_size);
	memcpy(derived_buf + label_size, master_key, master_keylen);

	int ret = crypto_shash_tfm_digest(hash_tfm, derived_buf, derived_buf_len, derived_key);

	kfree_sensitive(derived_buf);
	return ret;
}

int calc_hmac(u8 *digest, const u8 *key, unsigned keylen, const u8 *buf, unsigned buflen)
{
	struct crypto_shash *tfm = crypto_alloc_shash(HMAC_ALG, 0, 0);

	if (IS_ERR(tfm)) {
		pr_err("encrypted_key: can't alloc %s transform: %ld\n", HMAC_ALG, PTR_ERR(tfm));
		return (int)PTR_ERR(tfm);
	}

	int ret = crypto_shash_setkey(tfm, key, keylen);

	if (!ret)
		ret = crypto_shash_tfm_digest(tfm, buf, buflen, digest);
	crypto_free_shash(tfm);
	return ret;
}

/* Seals the datablob: a fresh HMAC over all of it, stored after it. */
int datablob_hmac_append(struct encrypted_key_payload *epayload, const u8 *master_key, size_t master_keylen)
{
	u8 derived_key[HASH_SIZE];
	int ret = get_derived_key(derived_key, AUTH_KEY, master_key, master_keylen);

	if (!ret)
		ret = calc_hmac(hmac_slot(epayload), derived_key, sizeof(derived_key), (const u8 *)epayload->format,
				epayload->datablob_len);
	memzero_explicit(derived_key, sizeof(derived_key));
	return ret;
}

/* A blob loaded without a format word was sealed without one: its HMAC
 * starts at the master description. */
int datablob_hmac_verify(struct encrypted_key_payload *epayload, const char *format, const u8 *master_key,
			 size_t master_keylen)
{
	u8 derived_key[HASH_SIZE];
	u8 digest[HASH_SIZE];
	int ret = get_derived_key(derived_key, AUTH_KEY, master_key, master_keylen);

	if (ret < 0)
		goto out;

	{
		const u8 *p = (const u8 *)epayload->format;
		unsigned len = epayload->datablob_len;

		if (!format) {
			const unsigned skip = strlen(epayload->format) + 1;

			p += skip;
			len -= skip;
		}
		ret = calc_hmac(digest, derived_key, sizeof(derived_key), p, len);
		if (ret < 0)
			goto out;
		ret = crypto_memneq(digest, hmac_slot(epayload), sizeof(digest)) ? -EINVAL : 0;
	}
out:
	memzero_explicit(digest, sizeof(digest));
	memzero_explicit(derived_key, sizeof(derived_key));
	return ret;
}

struct skcipher_request *init_skcipher_req(const u8 *key, unsigned keylen)
{
	struct crypto_skcipher *tfm = crypto_alloc_skcipher(CIPHER_ALG, 0, CRYPTO_ALG_ASYNC);

	if (IS_ERR(tfm)) {
		pr_err("encrypted_key: failed to load %s transform (%ld)\n", CIPHER_ALG, PTR_ERR(tfm));
		return (struct skcipher_request *)ERR_CAST(tfm);
	}

	int ret = crypto_skcipher_setkey(tfm, key, keylen);

	if (ret < 0) {
		pr_err("encrypted_key: failed to setkey (%d)\n", ret);
		crypto_free_skcipher(tfm);
		return (struct skcipher_request *)ERR_PTR(ret);
	}

	struct skcipher_request *req = skcipher_request_alloc(tfm, GFP_KERNEL);

	if (!req) {
		pr_err("encrypted_key: failed to allocate request for %s\n", CIPHER_ALG);
		crypto_free_skcipher(tfm);
		return (struct skcipher_request *)ERR_PTR(-ENOMEM);
	}
	return req;
}

void free_skcipher_req(struct skcipher_request *req)
{
	struct crypto_skcipher *tfm = crypto_skcipher_reqtfm(req);

	skcipher_request_free(req);
	crypto_free_skcipher(tfm);
}

/* One CBC pass over a padded copy of the secret; the stored IV is never
 * changed, as the mode advances the IV it is given. */
int derived_key_crypt(struct encrypted_key_payload *epayload, const u8 *derived_key, bool encrypt)
{
	const unsigned encrypted_datalen = encrypted_datalen_of(epayload);
	u8 iv[MAX_IV_SIZE];
	int ret;
	struct skcipher_request *req = init_skcipher_req(derived_key, HASH_SIZE);

	if (IS_ERR(req))
		return (int)PTR_ERR(req);

	u8 *buf = (u8 *)kzalloc(encrypted_datalen, GFP_KERNEL);

	if (!buf) {
		free_skcipher_req(req);
		return -ENOMEM;
	}

	struct scatterlist sg_in, sg_out;
	DECLARE_CRYPTO_WAIT(wait);

	if (encrypt) {
		memcpy(buf, epayload->decrypted_data, epayload->decrypted_datalen);
		sg_init_one(&sg_in, buf, encrypted_datalen);
		sg_init_one(&sg_out, epayload->encrypted_data, encrypted_datalen);
	} else {
		sg_init_one(&sg_in, epayload->encrypted_data, encrypted_datalen);
		sg_init_one(&sg_out, buf, encrypted_datalen);
	}
	memcpy(iv, epayload->iv, ivsize);
	skcipher_request_set_callback(req, CRYPTO_TFM_REQ_MAY_SLEEP, crypto_req_done, &wait);
	skcipher_request_set_crypt(req, &sg_in, &sg_out, encrypted_datalen, iv);
	ret = crypto_wait_req(encrypt ? crypto_skcipher_encrypt(req) : crypto_skcipher_decrypt(req), &wait);
	if (encrypt && ret < 0)
		pr_err("encrypted_key: failed to encrypt (%d)\n", ret);
	/* The padding after the secret is discarded unchecked. */
	if (!encrypt && ret == 0)
		memcpy(epayload->decrypted_data, buf, epayload->decrypted_datalen);
	kfree_sensitive(buf);
	memzero_explicit(iv, sizeof(iv));
	free_skcipher_req(req);
	return ret;
}

int derived_key_encrypt(struct encrypted_key_payload *epayload, const u8 *derived_key)
{
	return derived_key_crypt(epayload, derived_key, true);
}

int derived_key_decrypt(struct encrypted_key_payload *epayload, const u8 *derived_key)
{
	return derived_key_crypt(epayload, derived_key, false);
}

/* Takes IV, ciphertext and HMAC from the hex blob, checks the HMAC under
 * the master key and decrypts the secret. */
int encrypted_key_decrypt(struct encrypted_key_payload *epayload, const char *format, const char *hex_encoded_iv)
{
	const unsigned encrypted_datalen = encrypted_datalen_of(epayload);
	const size_t asciilen = (size_t)(ivsize + 1 + encrypted_datalen + HASH_SIZE) * 2;

	if (strlen(hex_encoded_iv) != asciilen)
		return -EINVAL;

	const char *hex = hex_encoded_iv;

	if (hex2bin(epayload->iv, hex, ivsize) < 0)
		return -EINVAL;
	/* The two characters of the zero byte after the IV are not read. */
	hex += (ivsize + 1) * 2;
	if (hex2bin(epayload->encrypted_data, hex, encrypted_datalen) < 0)
		return -EINVAL;
	hex += encrypted_datalen * 2;
	if (hex2bin(hmac_slot(epayload), hex, HASH_SIZE) < 0)
		return -EINVAL;

	const u8 *master_key;
	size_t master_keylen;
	u8 derived_key[HASH_SIZE];
	struct key *mkey = request_master_key(epayload, &master_key, &master_keylen);
	int ret;

	if (IS_ERR(mkey))
		return (int)PTR_ERR(mkey);
	ret = datablob_hmac_verify(epayload, format, master_key, master_keylen);
	if (ret < 0) {
		pr_err("encrypted_key: bad hmac (%d)\n", ret);
		goto out;
	}
	ret = get_derived_key(derived_key, ENC_KEY, master_key, master_keylen);
	if (ret == 0)
		ret = derived_key_decrypt(epayload, derived_key);
	if (ret < 0)
		pr_err("encrypted_key: failed to decrypt key (%d)\n", ret);
out:
	master_key_put(mkey);
	memzero_explicit(derived_key, sizeof(derived_key));
	return ret;
}

int valid_ecryptfs_desc(const char *ecryptfs_desc)
{
	if (strlen(ecryptfs_desc) != ECRYPTFS_DESC_LEN) {
		pr_err("encrypted_key: key description must be %d hexadecimal characters long\n", ECRYPTFS_DESC_LEN);
		return -EINVAL;
	}
	for (unsigned i = 0; i < ECRYPTFS_DESC_LEN; i++) {
		if (!isxdigit(ecryptfs_desc[i])) {
			pr_err("encrypted_key: key description must contain only hexadecimal characters\n");
			return -EINVAL;
		}
	}
	return 0;
}

int encrypted_init(struct encrypted_key_payload *epayload, const char *key_desc, const char *format,
		   const char *master_desc, const char *datalen, const char *hex_encoded_iv,
		   const char *decrypted_data)
{
	int ret = 0;

	if (format && strcmp(format, ECRYPTFS_FORMAT) == 0) {
		ret = valid_ecryptfs_desc(key_desc);
		if (ret < 0)
			return ret;
		ecryptfs_fill_auth_tok((struct ecryptfs_auth_tok *)epayload->payload_data, key_desc);
	}
	__ekey_init(epayload, format, master_desc, datalen);
	if (hex_encoded_iv) {
		ret = encrypted_key_decrypt(epayload, format, hex_encoded_iv);
	} else if (decrypted_data) {
		get_random_bytes(epayload->iv, ivsize);
		ret = hex2bin(epayload->decrypted_data, decrypted_data, epayload->decrypted_datalen);
	} else {
		get_random_bytes(epayload->iv, ivsize);
		get_random_bytes(epayload->decrypted_data, epayload->decrypted_datalen);
	}
	return ret;
}

/* The command text as a zero-terminated copy, or an error pointer. */
char *copy_command(const struct key_preparsed_payload *prep)
{
	if (prep->datalen == 0 || prep->datalen > MAX_COMMAND_LEN || !prep->data)
		return (char *)ERR_PTR(-EINVAL);

	char *datablob = (char *)kmalloc(prep->datalen + 1, GFP_KERNEL);

	if (!datablob)
		return (char *)ERR_PTR(-ENOMEM);
	memcpy(datablob, prep->data, prep->datalen);
	datablob[prep->datalen] = '\0';
	return datablob;
}

/* The printable blob: the three texts, then IV, zero byte, ciphertext and
 * HMAC in lower-case hex. */
char *datablob_format(struct encrypted_key_payload *epayload, size_t asciiblob_len)
{
	char *ascii_buf = (char *)kmalloc(asciiblob_len + 1, GFP_KERNEL);

	if (!ascii_buf)
		return nullptr;

	int len = sprintf(ascii_buf, "%s %s %s ", epayload->format, epayload->master_desc, epayload->datalen);

	/* IV, zero byte, ciphertext and HMAC lie next to each other. */
	bin2hex(ascii_buf + len, epayload->iv, ivsize + 1 + encrypted_datalen_of(epayload) + HASH_SIZE);
	ascii_buf[asciiblob_len] = '\0';
	return ascii_buf;
}

void encrypted_rcu_free(struct rcu_head *rcu)
{
	kfree_sensitive(container_of(rcu, struct encrypted_key_payload, rcu));
}

} // namespace

extern "C" {

int encrypted_instantiate(struct key *key, struct key_preparsed_payload *prep)
{
	const char *format = nullptr;
	char *master_desc = nullptr, *decrypted_datalen = nullptr, *hex_encoded_iv = nullptr,
	     *decrypted_data = nullptr;
	char *datablob = copy_command(prep);
	struct encrypted_key_payload *epayload;
	int ret;

	if (IS_ERR(datablob))
		return (int)PTR_ERR(datablob);
	ret = datablob_parse(datablob, &format, &master_desc, &decrypted_datalen, &hex_encoded_iv, &decrypted_data);
	if (ret < 0)
		goto out;
	epayload = encrypted_key_alloc(key, format, master_desc, decrypted_datalen, decrypted_data);
	if (IS_ERR(epayload)) {
		ret = (int)PTR_ERR(epayload);
		goto out;
	}
	ret = encrypted_init(epayload, key->description, format, master_desc, decrypted_datalen, hex_encoded_iv,
			     decrypted_data);
	if (ret < 0) {
		kfree_sensitive(epayload);
		goto out;
	}
	rcu_assign_keypointer(key, epayload);
out:
	kfree_sensitive(datablob);
	return ret;
}

/* Re-seals the same secret under another master key of the same kind;
 * the new master key is first consulted at the next read. */
int encrypted_update(struct key *key, struct key_preparsed_payload *prep)
{
	struct encrypted_key_payload *epayload = encrypted_key_payload_locked(key);
	struct encrypted_key_payload *new_epayload;
	const char *format = nullptr;
	char *new_master_desc = nullptr;
	char *buf;
	int ret;

	if (key_is_negative(key))
		return -ENOKEY;
	buf = copy_command(prep);
	if (IS_ERR(buf))
		return (int)PTR_ERR(buf);
	ret = datablob_parse(buf, &format, &new_master_desc, nullptr, nullptr, nullptr);
	if (ret < 0)
		goto out;
	ret = valid_master_desc(new_master_desc, epayload->master_desc);
	if (ret < 0)
		goto out;
	new_epayload = encrypted_key_alloc(key, epayload->format, new_master_desc, epayload->datalen, nullptr);
	if (IS_ERR(new_epayload)) {
		ret = (int)PTR_ERR(new_epayload);
		goto out;
	}
	__ekey_init(new_epayload, epayload->format, new_master_desc, epayload->datalen);
	memcpy(new_epayload->iv, epayload->iv, ivsize);
	memcpy(new_epayload->payload_data, epayload->payload_data, epayload->payload_datalen);
	rcu_assign_keypointer(key, new_epayload);
	call_rcu(&epayload->rcu, encrypted_rcu_free);
out:
	kfree_sensitive(buf);
	return ret;
}

long encrypted_read(const struct key *key, char *buffer, size_t buflen)
{
	struct encrypted_key_payload *epayload = encrypted_key_payload_locked(key);
	const size_t asciiblob_len = epayload->datablob_len + ivsize + 1 + encrypted_datalen_of(epayload) +
				     HASH_SIZE * 2;

	if (!buffer || buflen < asciiblob_len)
		return (long)asciiblob_len;

	const u8 *master_key;
	size_t master_keylen;
	u8 derived_key[HASH_SIZE];
	char *ascii_buf = nullptr;
	struct key *mkey = request_master_key(epayload, &master_key, &master_keylen);
	int ret;

	if (IS_ERR(mkey))
		return PTR_ERR(mkey);
	ret = get_derived_key(derived_key, ENC_KEY, master_key, master_keylen);
	if (ret == 0)
		ret = derived_key_encrypt(epayload, derived_key);
	if (ret == 0)
		ret = datablob_hmac_append(epayload, master_key, master_keylen);
	if (ret == 0) {
		ascii_buf = datablob_format(epayload, asciiblob_len);
		if (!ascii_buf)
			ret = -ENOMEM;
	}
	master_key_put(mkey);
	memzero_explicit(derived_key, sizeof(derived_key));
	if (ret < 0)
		return ret;
	memcpy(buffer, ascii_buf, asciiblob_len);
	kfree_sensitive(ascii_buf);
	return (long)asciiblob_len;
}

void encrypted_destroy(struct key *key) { kfree_sensitive(key->payload.data[0]); }

struct key_type key_type_encrypted = {
	.name = "encrypted",
	.instantiate = encrypted_instantiate,
	.update = encrypted_update,
	.destroy = encrypted_destroy,
	.describe = user_describe,
	.read = encrypted_read,
};

/* The IV and block sizes come from the cipher itself. */
static int __init aes_get_sizes(void)
{
	struct crypto_skcipher *tfm = crypto_alloc_skcipher(CIPHER_ALG, 0, CRYPTO_ALG_ASYNC);

	if (IS_ERR(tfm)) {
		pr_err("encrypted_key: failed to alloc_cipher (%ld)\n", PTR_ERR(tfm));
		return (int)PTR_ERR(tfm);
	}
	ivsize = crypto_skcipher_ivsize(tfm);
	blksize = crypto_skcipher_blocksize(tfm);
	crypto_free_skcipher(tfm);
	return ivsize <= MAX_IV_SIZE && blksize ? 0 : -EINVAL;
}

int __init init_encrypted(void)
{
	int ret;

	hash_tfm = crypto_alloc_shash(HASH_ALG, 0, 0);
	if (IS_ERR(hash_tfm)) {
		pr_err("encrypted_key: can't allocate %s transform: %ld\n", HASH_ALG, PTR_ERR(hash_tfm));
		ret = (int)PTR_ERR(hash_tfm);
		hash_tfm = nullptr;
		return ret;
	}
	ret = aes_get_sizes();
	if (ret == 0)
		ret = register_key_type(&key_type_encrypted);
	if (ret < 0) {
		crypto_free_shash(hash_tfm);
		hash_tfm = nullptr;
	}
	return ret;
}

void cleanup_encrypted(void)
{
	crypto_free_shash(hash_tfm);
	hash_tfm = nullptr;
	unregister_key_type(&key_type_encrypted);
}

} // extern "C"

late_initcall(init_encrypted);
