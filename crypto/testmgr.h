/* The self-test manager's records: the table of tests by algorithm name,
 * the vectors, and the buffer layouts every vector runs under. */
#pragma once

#include <korvu/scatterlist.h>
#include <korvu/slab.h>
#include <korvu/string.h>
#include <korvu/types.h>

/* ---- vectors ---- */

struct hash_testvec {
	const char *key;
	const char *plaintext;
	const char *digest;
	unsigned int psize;
	unsigned short ksize;
	int setkey_error;
	int digest_error;
	bool fips_skip;
};

struct cipher_testvec {
	const char *key;
	const char *iv;
	const char *iv_out;
	const char *ptext;
	const char *ctext;
	unsigned char wk; /* forbid weak keys */
	unsigned short klen;
	unsigned int len;
	bool fips_skip;
	bool generates_iv;
	int setkey_error;
	int crypt_error;
};

struct aead_testvec {
	const char *key;
	const char *iv;
	const char *ptext;
	const char *assoc;
	const char *ctext;
	unsigned char novrfy; /* decryption must fail to authenticate */
	unsigned char wk;
	unsigned char klen;
	unsigned int plen;
	unsigned int clen;
	unsigned int alen;
	int setkey_error;
	int setauthsize_error;
	int crypt_error;
};

/* A deterministic generator's known answer: entropy, then the nonce and
 * personalisation, two generations with additional input, and the
 * expected output of the second. */
struct drbg_testvec {
	const unsigned char *entropy;
	size_t entropylen;
	const unsigned char *entpra;
	const unsigned char *entprb;
	size_t entprlen;
	const unsigned char *addtla;
	const unsigned char *addtlb;
	size_t addtllen;
	const unsigned char *pers;
	size_t perslen;
	const unsigned char *expected;
	size_t expectedlen;
};

/* A seeded generator's known answer: the seed is v, key and dt in that
 * order, and after loops requests of rlen bytes (at most 32) the last
 * one's bytes are result. */
struct cprng_testvec {
	const unsigned char *key;
	const unsigned char *dt;
	const unsigned char *v;
	const unsigned char *result;
	unsigned char klen;
	unsigned short dtlen;
	unsigned short vlen;
	unsigned short rlen;
	unsigned short loops;
};

struct alg_test_desc;
struct crypto_akcipher;
struct crypto_acomp;

/* A public-key vector: encryption then decryption, or with
 * siggen_sigver_test verification then signing; a public key stops after
 * the first operation. The key handed to the algorithm is followed by the
 * algorithm identifier and the parameters. */
struct akcipher_testvec {
	const unsigned char *key;
	const unsigned char *params;
	const unsigned char *m;
	const unsigned char *c;
	unsigned int key_len;
	unsigned int param_len;
	unsigned int m_size;
	unsigned int c_size;
	bool public_key_vec;
	bool siggen_sigver_test;
	u32 algo;
};

/* A compression vector: input and its length; for a decompression suite
 * the compressed input and the expected output. */
struct comp_testvec {
	int inlen;
	int outlen;
	char input[512];
	char output[512];
};

/* A key-agreement vector: party A's secret, its public key and the shared
 * secret with party B's public key; with genkey A's key is made afresh and
 * the two parties' shared secrets must agree instead. */
struct kpp_testvec {
	const unsigned char *secret;
	const unsigned char *b_secret;
	const unsigned char *b_public;
	const unsigned char *expected_a_public;
	const unsigned char *expected_ss;
	unsigned short secret_size;
	unsigned short b_secret_size;
	unsigned short b_public_size;
	unsigned short expected_a_public_size;
	unsigned short expected_ss_size;
	bool genkey;
};

/* One test kind's vectors. */
template <typename T> struct testvec_suite {
	const T *vecs;
	unsigned int count;
};

struct alg_test_desc {
	const char *alg;
	const char *generic_driver;
	int (*test)(const struct alg_test_desc *desc, const char *driver, u32 type, u32 mask);
	int fips_allowed;
	union {
		struct testvec_suite<struct hash_testvec> hash;
		struct testvec_suite<struct cipher_testvec> cipher;
		struct testvec_suite<struct aead_testvec> aead;
		struct testvec_suite<struct cprng_testvec> cprng;
		struct testvec_suite<struct drbg_testvec> drbg;
		struct testvec_suite<struct akcipher_testvec> akcipher;
		struct {
			struct testvec_suite<struct comp_testvec> comp;
			struct testvec_suite<struct comp_testvec> decomp;
		} comp;
		struct testvec_suite<struct kpp_testvec> kpp;
	} suite;
};

/* ---- buffer layouts ---- */

#define TEST_SG_TOTAL 10000
#define XBUFSIZE 8
#define TESTMGR_POISON_BYTE 0xfe
#define TESTMGR_POISON_LEN 16
#define MAX_ALGAPI_ALIGNMASK_TEST 127

enum flush_type {
	FLUSH_TYPE_NONE = 0,
	FLUSH_TYPE_FLUSH,
	FLUSH_TYPE_REIMPORT,
};

enum finalization_type {
	FINALIZATION_TYPE_FINAL = 0,
	FINALIZATION_TYPE_FINUP,
	FINALIZATION_TYPE_DIGEST,
};

enum inplace_mode {
	OUT_OF_PLACE = 0,
	INPLACE_ONE_SGLIST,
	INPLACE_TWO_SGLISTS,
};

/* One piece of the total length: its share and where it lies. */
struct test_sg_division {
	unsigned int proportion_of_total;
	unsigned int offset;
	bool offset_relative_to_alignmask;
	enum flush_type flush_type;
	bool nosimd;
};

struct testvec_config {
	const char *name;
	enum inplace_mode inplace_mode;
	u32 req_flags;
	struct test_sg_division src_divs[XBUFSIZE];
	struct test_sg_division dst_divs[XBUFSIZE];
	unsigned int iv_offset;
	unsigned int key_offset;
	bool iv_offset_relative_to_alignmask;
	bool key_offset_relative_to_alignmask;
	enum finalization_type finalization_type;
	bool nosimd;
	bool nosimd_setkey;
};

/* One scatterlist under test, each entry in a two-page buffer of its own. */
struct test_sglist {
	char *bufs[XBUFSIZE];
	struct scatterlist sgl[XBUFSIZE];
	struct scatterlist sgl_saved[XBUFSIZE];
	struct scatterlist *sgl_ptr;
	unsigned int nents;
};

struct cipher_test_sglists {
	struct test_sglist src;
	struct test_sglist dst;
};

/* A piece of input data. */
struct test_input {
	const void *addr;
	size_t len;
};

#define HASH_TESTVEC_CONFIGS 9
#define CIPHER_TESTVEC_CONFIGS 9

extern "C" {
extern const struct testvec_config default_hash_testvec_configs[HASH_TESTVEC_CONFIGS];
extern const struct testvec_config default_cipher_testvec_configs[CIPHER_TESTVEC_CONFIGS];

int __testmgr_alloc_buf(char *buf[XBUFSIZE], int order);
void __testmgr_free_buf(char *buf[XBUFSIZE], int order);
int init_test_sglist(struct test_sglist *tsgl);
void destroy_test_sglist(struct test_sglist *tsgl);
struct cipher_test_sglists *alloc_cipher_test_sglists(void);
void free_cipher_test_sglists(struct cipher_test_sglists *tsgls);
int build_test_sglist(struct test_sglist *tsgl, const struct test_sg_division *divs, unsigned int alignmask,
		      unsigned int total_len, const struct test_input *data, unsigned int nr_data,
		      const struct test_sg_division *out_divs[XBUFSIZE]);
int build_cipher_test_sglists(struct cipher_test_sglists *tsgls, const struct testvec_config *cfg,
			      unsigned int alignmask, unsigned int src_total_len, unsigned int dst_total_len,
			      const struct test_input *inputs, unsigned int nr_inputs);
bool is_test_sglist_corrupted(const struct test_sglist *tsgl);
int verify_correct_output(const struct test_sglist *tsgl, const char *expected, unsigned int len_to_check,
			  unsigned int unchecked_prefix_len, bool check_poison);
bool valid_sg_divisions(const struct test_sg_division *divs, unsigned int count, int *flags_ret);
bool valid_testvec_config(const struct testvec_config *cfg);
int prepare_keybuf(const u8 *key, unsigned int ksize, const struct testvec_config *cfg, unsigned int alignmask,
		   const u8 **keybuf_ret, const u8 **keyptr_ret);
void hexdump(const unsigned char *buf, unsigned int len);

/* The hash tests; the table's entries name them. */
int alg_test_hash(const struct alg_test_desc *desc, const char *driver, u32 type, u32 mask);
int __alg_test_hash(const struct hash_testvec *vecs, unsigned int num_vecs, const char *driver, u32 type,
		    u32 mask);
struct shash_desc;
struct ahash_request;
int check_hash_result(const char *type, const u8 *result, unsigned int digestsize, const struct hash_testvec *vec,
		      const char *vec_name, const char *driver, const struct testvec_config *cfg);
int test_shash_vec_cfg(const struct hash_testvec *vec, const char *vec_name, const struct testvec_config *cfg,
		       struct shash_desc *desc, struct test_sglist *tsgl, u8 *hashstate);
int test_ahash_vec_cfg(const struct hash_testvec *vec, const char *vec_name, const struct testvec_config *cfg,
		       struct ahash_request *req, struct test_sglist *tsgl, u8 *hashstate);
int check_nonfinal_ahash_op(const char *op, int err, u8 *result, unsigned int digestsize, const char *driver,
			    const char *vec_name, const struct testvec_config *cfg);
int alg_test_crc32c(const struct alg_test_desc *desc, const char *driver, u32 type, u32 mask);

/* The cipher tests. */
struct crypto_cipher;
struct skcipher_request;
struct aead_request;
int alg_test_skcipher(const struct alg_test_desc *desc, const char *driver, u32 type, u32 mask);
int test_skcipher(int enc, const struct testvec_suite<struct cipher_testvec> *suite, struct skcipher_request *req,
		  struct cipher_test_sglists *tsgls);
int test_skcipher_vec_cfg(int enc, const struct cipher_testvec *vec, const char *vec_name,
			  const struct testvec_config *cfg, struct skcipher_request *req,
			  struct cipher_test_sglists *tsgls);
int alg_test_aead(const struct alg_test_desc *desc, const char *driver, u32 type, u32 mask);
int test_aead(int enc, const struct testvec_suite<struct aead_testvec> *suite, struct aead_request *req,
	      struct cipher_test_sglists *tsgls);
int test_aead_vec_cfg(int enc, const struct aead_testvec *vec, const char *vec_name,
		      const struct testvec_config *cfg, struct aead_request *req, struct cipher_test_sglists *tsgls);
int test_cipher(struct crypto_cipher *tfm, int enc, const struct cipher_testvec *template_, unsigned int tcount);

/* The generator tests. */
int alg_test_drbg(const struct alg_test_desc *desc, const char *driver, u32 type, u32 mask);
int alg_test_cprng(const struct alg_test_desc *desc, const char *driver, u32 type, u32 mask);
int alg_test_akcipher(const struct alg_test_desc *desc, const char *driver, u32 type, u32 mask);
int alg_test_comp(const struct alg_test_desc *desc, const char *driver, u32 type, u32 mask);
int test_acomp(struct crypto_acomp *tfm, const struct comp_testvec *ctemplate,
	       const struct comp_testvec *dtemplate, int ctcount, int dtcount);
int alg_test_kpp(const struct alg_test_desc *desc, const char *driver, u32 type, u32 mask);
struct crypto_kpp;
int do_test_kpp(struct crypto_kpp *tfm, const struct kpp_testvec *vec, const char *alg);
int test_akcipher_one(struct crypto_akcipher *tfm, const struct akcipher_testvec *vecs);
void *test_pack_u32(void *dst, u32 val);
int alg_test_null(const struct alg_test_desc *desc, const char *driver, u32 type, u32 mask);
}

/* Bits valid_sg_divisions gathers about a list. */
#define SGDIVS_HAVE_FLUSHES 0x1
#define SGDIVS_HAVE_NOSIMD 0x2

static inline void testmgr_poison(void *addr, size_t len) { memset(addr, TESTMGR_POISON_BYTE, len); }

static inline bool testmgr_is_poison(const void *addr, size_t len) { return !memchr_inv(addr, TESTMGR_POISON_BYTE, len); }

/* Sets the key from a copy placed as the configuration says. */
template <typename Tfm>
static inline int do_setkey(int (*setkey)(Tfm *, const u8 *, unsigned int), Tfm *tfm, const char *key, unsigned int ksize,
		     const struct testvec_config *cfg, unsigned int alignmask = 0)
{
	const u8 *keybuf, *keyptr;
	int err;

	err = prepare_keybuf((const u8 *)key, ksize, cfg, alignmask, &keybuf, &keyptr);
	if (err == 0) {
		err = setkey(tfm, keyptr, ksize);
		kfree(keybuf);
	}
	return err;
}
