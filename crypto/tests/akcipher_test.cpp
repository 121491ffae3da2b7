// Host tests of the public-key cipher and signature front ends over a
// fake algorithm: the "cipher" adds the key byte to every input byte, a
// "signature" is the digest plus the key byte, and operations may finish
// later through the callback. The synchronous wrappers' lengths, their
// refusal of sizes that do not fit 32 bits, the -ENOSYS defaults, and a
// signature transform found by the public-key cipher's name; and the
// key-agreement type, which only its own algorithms satisfy.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include <crypto/internal/akcipher.h>
#include <crypto/internal/kpp.h>
#include <crypto/sig.h>
#include <korvu/scatterlist.h>
#include <korvu/string.h>

#include "test_manager.h"

namespace akcipher_test {

using namespace crypto_test_manager;

struct FakeCtx {
	u8 key;
	bool has_key;
};

bool async_mode;

FakeCtx *ctx_of(struct akcipher_request *req)
{
	return (FakeCtx *)akcipher_tfm_ctx(crypto_akcipher_reqtfm(req));
}

// Finishes now, or later on another thread through the callback.
int finish(struct akcipher_request *req, int err)
{
	if (!async_mode)
		return err;
	std::thread([req, err] { req->base.complete(req->base.data, err); }).detach();
	return -EINPROGRESS;
}

u8 *flat(struct scatterlist *sg) { return (u8 *)sg_virt(sg); }

int fake_encrypt(struct akcipher_request *req)
{
	u8 *p = flat(req->src);

	for (unsigned i = 0; i < req->src_len; i++)
		p[i] += ctx_of(req)->key;
	req->dst_len = req->src_len;
	return finish(req, 0);
}

int fake_decrypt(struct akcipher_request *req)
{
	u8 *p = flat(req->src);

	for (unsigned i = 0; i < req->src_len; i++)
		p[i] -= ctx_of(req)->key;
	// Fewer bytes out than the room given: the caller must see this count.
	req->dst_len = req->src_len - 1;
	return finish(req, 0);
}

int fake_verify(struct akcipher_request *req)
{
	u8 *p = flat(req->src);
	const u8 *digest = p + req->src_len;

	if (req->src_len != req->dst_len)
		return -EINVAL;
	for (unsigned i = 0; i < req->src_len; i++)
		if ((u8)(digest[i] + ctx_of(req)->key) != p[i])
			return finish(req, -EKEYREJECTED);
	return finish(req, 0);
}

int fake_set_pub_key(struct crypto_akcipher *tfm, const void *key, unsigned int keylen)
{
	FakeCtx *c = (FakeCtx *)akcipher_tfm_ctx(tfm);

	if (keylen != 1)
		return -EINVAL;
	c->key = *(const u8 *)key;
	c->has_key = true;
	return 0;
}

unsigned int fake_max_size(struct crypto_akcipher *tfm) { return 17; }

class Akcipher : public ::testing::Test {
protected:
	static inline TestManager m;
	static inline struct akcipher_alg alg;

	static void SetUpTestSuite()
	{
		static_branch_enable(&__crypto_boot_test_finished);
		manager = &m;
		crypto_register_notifier(&manager_nb);
		memset(&alg, 0, sizeof(alg));
		alg.encrypt = fake_encrypt;
		alg.decrypt = fake_decrypt;
		alg.verify = fake_verify;
		alg.set_pub_key = fake_set_pub_key;
		alg.max_size = fake_max_size;
		alg.base.cra_ctxsize = sizeof(FakeCtx);
		alg.base.cra_priority = 100;
		strscpy(alg.base.cra_name, "fakepk", CRYPTO_MAX_ALG_NAME);
		strscpy(alg.base.cra_driver_name, "fakepk-generic", CRYPTO_MAX_ALG_NAME);
		ASSERT_EQ(crypto_register_akcipher(&alg), 0);
		report_pending(&m);
	}

	static void TearDownTestSuite()
	{
		crypto_unregister_akcipher(&alg);
		crypto_unregister_notifier(&manager_nb);
		manager = nullptr;
	}

	void TearDown() override { async_mode = false; }
};

TEST_F(Akcipher, SyncWrappersInBothCompletionModes)
{
	for (bool a : {false, true}) {
		async_mode = a;
		struct crypto_akcipher *tfm = crypto_alloc_akcipher("fakepk", 0, 0);
		ASSERT_FALSE(IS_ERR(tfm));
		u8 key = 3;
		ASSERT_EQ(crypto_akcipher_set_pub_key(tfm, &key, 1), 0);
		EXPECT_EQ(crypto_akcipher_set_priv_key(tfm, &key, 1), -ENOSYS);

		u8 in[4] = {1, 2, 3, 4}, out[6] = {}, back[6] = {};
		EXPECT_EQ(crypto_akcipher_sync_encrypt(tfm, in, 4, out, 4), 0);
		EXPECT_EQ(out[0], 4);
		EXPECT_EQ(out[3], 7);
		// Decryption answers the length the algorithm produced.
		EXPECT_EQ(crypto_akcipher_sync_decrypt(tfm, out, 4, back, 6), 3) << a;
		EXPECT_EQ(back[0], 1);
		EXPECT_EQ(back[3], 4);
		crypto_free_akcipher(tfm);
	}
}

TEST_F(Akcipher, SizesBeyond32BitsAreRefused)
{
	struct crypto_akcipher *tfm = crypto_alloc_akcipher("fakepk", 0, 0);
	ASSERT_FALSE(IS_ERR(tfm));
	u8 b = 0;
	struct crypto_akcipher_sync_data data = {};

	data.tfm = tfm;
	data.src = &b;
	data.dst = nullptr;
	data.slen = 0x80000000u;
	data.dlen = 0x80000000u;
	EXPECT_EQ(crypto_akcipher_sync_prep(&data), -EOVERFLOW);
	data.dst = &b;
	data.slen = 0xfffffff8u;
	data.dlen = 1;
	EXPECT_EQ(crypto_akcipher_sync_prep(&data), -EOVERFLOW);
	crypto_free_akcipher(tfm);
}

TEST_F(Akcipher, SignatureTransformWrapsThePublicKeyCipher)
{
	for (bool a : {false, true}) {
		async_mode = a;
		struct crypto_sig *sig = crypto_alloc_sig("fakepk", 0, 0);
		ASSERT_FALSE(IS_ERR(sig)) << PTR_ERR(sig);
		u8 key = 9;
		ASSERT_EQ(crypto_sig_set_pubkey(sig, &key, 1), 0);
		EXPECT_EQ(crypto_sig_maxsize(sig), 17);

		u8 digest[3] = {10, 20, 30};
		u8 good[3] = {19, 29, 39}, bad[3] = {19, 29, 40};
		EXPECT_EQ(crypto_sig_verify(sig, good, 3, digest, 3), 0) << a;
		EXPECT_EQ(crypto_sig_verify(sig, bad, 3, digest, 3), -EKEYREJECTED) << a;
		// No signing operation was registered.
		u8 out[3];
		EXPECT_EQ(crypto_sig_sign(sig, digest, 3, out, 3), -ENOSYS);
		crypto_free_sig(sig);
	}
}

int fake_kpp_secret(struct crypto_kpp *tfm, const void *buffer, unsigned int len) { return len ? 0 : -EINVAL; }
int fake_kpp_op(struct kpp_request *req)
{
	req->dst_len = 2;
	return 0;
}
unsigned int fake_kpp_max(struct crypto_kpp *tfm) { return 64; }

TEST_F(Akcipher, KeyAgreementTypeIsItsOwn)
{
	struct kpp_alg kalg = {};

	kalg.set_secret = fake_kpp_secret;
	kalg.generate_public_key = fake_kpp_op;
	kalg.compute_shared_secret = fake_kpp_op;
	kalg.max_size = fake_kpp_max;
	kalg.base.cra_flags = CRYPTO_ALG_TYPE_SKCIPHER; // replaced at registration
	kalg.base.cra_priority = 100;
	strscpy(kalg.base.cra_name, "fakedh", CRYPTO_MAX_ALG_NAME);
	strscpy(kalg.base.cra_driver_name, "fakedh-generic", CRYPTO_MAX_ALG_NAME);
	ASSERT_EQ(crypto_register_kpp(&kalg), 0);
	report_pending(&m);
	EXPECT_EQ(kalg.base.cra_flags & CRYPTO_ALG_TYPE_MASK, (u32)CRYPTO_ALG_TYPE_KPP);

	struct crypto_kpp *tfm = crypto_alloc_kpp("fakedh", 0, 0);
	ASSERT_FALSE(IS_ERR(tfm));
	EXPECT_EQ(crypto_kpp_set_secret(tfm, "s", 1), 0);
	EXPECT_EQ(crypto_kpp_maxsize(tfm), 64u);
	struct kpp_request *req = kpp_request_alloc(tfm, GFP_KERNEL);
	kpp_request_set_output(req, nullptr, 64);
	EXPECT_EQ(crypto_kpp_generate_public_key(req), 0);
	EXPECT_EQ(req->dst_len, 2u);
	kpp_request_free(req);
	crypto_free_kpp(tfm);

	// Neither type satisfies the other's lookup.
	EXPECT_TRUE(crypto_has_kpp("fakedh", 0, 0));
	EXPECT_FALSE(crypto_has_kpp("fakepk", 0, 0));
	struct crypto_akcipher *ak = crypto_alloc_akcipher("fakedh", 0, 0);
	EXPECT_TRUE(IS_ERR(ak));
	crypto_unregister_kpp(&kalg);
}

} // namespace akcipher_test
