// Host tests of "rsa" and "pkcs1pad" against keys, signatures and
// ciphertexts made with openssl (gen_rsa_vectors.sh): verification of
// good and bad signatures, signing and decryption that match openssl,
// the payload and key-length rules, malformed keys, and the padding
// checks of each direction.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <crypto/internal/akcipher.h>
#include <crypto/internal/rsa.h>
#include <korvu/err.h>
#include <korvu/fips.h>
#include <korvu/mpi.h>
#include <korvu/scatterlist.h>
#include <korvu/string.h>

#include "../internal.h"
#include "../testmgr.h"
#include "../testmgr_akcipher_vectors.h"
#include "rsa_vectors.h"
#include "test_manager.h"

namespace rsa_test {

using namespace crypto_test_manager;
using Bytes = std::vector<u8>;

// The length comes from the array's type, so the whole array is copied; a plain pointer would not
// compile here.
template <size_t N> Bytes B(const unsigned char (&a)[N]) { return Bytes(a, a + N); }

// Fixture for the tests below. alloc() stores a transform in tfm, run() drives one request on it,
// and verify() and op() shape buffers for run(). A test sets a key between alloc() and the
// operations that need one.
class Rsa : public ::testing::Test {
protected:
	// Shared by the tests of the suite and set up once, whereas tfm belongs to a single test.
	static inline TestManager m;

	static void SetUpTestSuite()
	{
		static_branch_enable(&__crypto_boot_test_finished);
		// The manager pointer and the notifier are in place before rsa_init(), because a notifier
		// sees only events raised after it is registered.
		manager = &m;
		crypto_register_notifier(&manager_nb);
		ASSERT_EQ(rsa_init(), 0);
		report_pending(&m);
	}

	struct crypto_akcipher *tfm = nullptr;

	void TearDown() override
	{
		// alloc() leaves an error pointer in tfm when allocation fails, and that must not reach
		// the free call.
		if (tfm && !IS_ERR(tfm))
			crypto_free_akcipher(tfm);
	}

	// The result replaces tfm without freeing what was there, so a test that allocates twice must
	// free the first transform itself.
	struct crypto_akcipher *alloc(const char *name)
	{
		tfm = crypto_alloc_akcipher(name, 0, 0);
		report_pending(&m);
		// An ASSERT needs a function returning void, so this only records the failure; callers
		// wrap the result in ASSERT_FALSE(IS_ERR(...)) to stop the test.
		EXPECT_FALSE(IS_ERR(tfm)) << name;
		return tfm;
	}

	// One operation over flat buffers; src holds the input, and for a
	// verification the digest behind the signature.
	int run(int (*op)(struct akcipher_request *), const Bytes &src, unsigned int src_len, Bytes *dst,
		unsigned int *dst_len)
	{
		// The scatterlist takes writable memory, so the const input is copied first.
		std::vector<u8> in(src);
		// The 0xcc fill makes bytes the operation did not write recognisable. Without dst the
		// vector is empty and is not passed on.
		std::vector<u8> out(dst ? dst->size() : 0, 0xcc);
		struct scatterlist sgi, sgo;
		DECLARE_CRYPTO_WAIT(wait);
		// The algorithm's own request context follows the generic structure, and its size depends
		// on the transform, hence a buffer sized at run time.
		std::vector<u8> reqmem(sizeof(struct akcipher_request) + crypto_akcipher_reqsize(tfm));
		auto *req = (struct akcipher_request *)reqmem.data();

		sg_init_one(&sgi, in.data(), (unsigned int)in.size());
		if (dst)
			sg_init_one(&sgo, out.data(), (unsigned int)out.size());
		akcipher_request_set_tfm(req, tfm);
		akcipher_request_set_callback(req, CRYPTO_TFM_REQ_MAY_SLEEP, crypto_req_done, &wait);
		// src_len is passed apart from the buffer's size because a verification's buffer also
		// holds the digest: src_len then counts the signature alone and *dst_len the digest.
		akcipher_request_set_crypt(req, &sgi, dst ? &sgo : nullptr, src_len, *dst_len);
		// The request, its buffers and wait are all locals, so an asynchronous operation has to
		// complete before this function returns.
		int err = crypto_wait_req(op(req), &wait);
		*dst_len = req->dst_len;
		// The whole buffer is handed back, on failure too; cutting it to the reported length is
		// left to the caller.
		if (dst)
			*dst = out;
		return err;
	}

	// With a 256-byte signature and a 32-byte digest the source is 288 bytes, src_len is 256 and
	// dlen is 32. There is no destination, since the result is only the return code.
	int verify(const Bytes &sig, const Bytes &digest)
	{
		Bytes src(sig);
		src.insert(src.end(), digest.begin(), digest.end());
		unsigned int dlen = (unsigned int)digest.size();
		return run(crypto_akcipher_verify, src, (unsigned int)sig.size(), nullptr, &dlen);
	}

	// room is the output space offered. dst is replaced even when the operation fails, so its
	// content means something only after a return of 0.
	int op(int (*f)(struct akcipher_request *), const Bytes &src, Bytes &dst, unsigned int room)
	{
		dst.assign(room, 0);
		unsigned int dlen = room;
		int err = run(f, src, (unsigned int)src.size(), &dst, &dlen);
		// A failed operation can report a length above room, as the 10-byte decryption below
		// shows; the minimum keeps resize() from growing dst with bytes that were never produced.
		dst.resize(std::min<size_t>(dlen, room));
		return err;
	}
};

const Bytes digest = B(rsa_test_digest_sha256);
// strlen() leaves out the terminating NUL, so a decrypted message must match without one.
const Bytes message(rsa_test_message, rsa_test_message + strlen(rsa_test_message));

TEST_F(Rsa, VerifiesOpensslSignatures)
{
	struct {
		Bytes pub, sig;
	} keys[] = {{B(rsa2048_pub), B(rsa2048_sig_sha256)},
		    {B(rsa2047_pub), B(rsa2047_sig_sha256)},
		    {B(rsa1024_pub), B(rsa1024_sig_sha256)}};

	ASSERT_FALSE(IS_ERR(alloc("pkcs1pad(rsa,sha256)")));
	// One transform is given each key in turn, so the accepted signature size follows the current
	// key.
	for (auto &k : keys) {
		ASSERT_EQ(crypto_akcipher_set_pub_key(tfm, k.pub.data(), (unsigned int)k.pub.size()), 0);
		// A 2047-bit modulus still takes 256 bytes.
		Bytes sig(k.sig);
		// Leading zeros do not change the number, and a signature already at full size gains none.
		// One longer than maxsize would wrap the unsigned difference.
		sig.insert(sig.begin(), crypto_akcipher_maxsize(tfm) - sig.size(), 0);
		ASSERT_EQ(verify(sig, digest), 0);

		Bytes other(digest);
		// Only the digest differs, so the padding still checks out and the mismatch is reported as
		// -EKEYREJECTED.
		other[31] ^= 1;
		EXPECT_EQ(verify(sig, other), -EKEYREJECTED);
		// A digest of the wrong length, 20 bytes instead of 32, gives the same error as a wrong
		// value.
		EXPECT_EQ(verify(sig, Bytes(digest.begin(), digest.begin() + 20)), -EKEYREJECTED);
		Bytes bad(sig);
		bad[bad.size() / 2] ^= 0x40;
		int err = verify(bad, digest);
		// The altered signature opens to an unpredictable block, so which check stops it is not
		// fixed and either error is accepted.
		EXPECT_TRUE(err == -EBADMSG || err == -EINVAL) << err;
		// The signature must be exactly as long as the modulus; one byte less is refused.
		EXPECT_EQ(verify(Bytes(sig.begin() + 1, sig.end()), digest), -EINVAL);
	}

	// The right digest behind a SHA-1 DigestInfo.
	ASSERT_EQ(crypto_akcipher_set_pub_key(tfm, rsa2048_pub, sizeof(rsa2048_pub)), 0);
	// -EBADMSG tells a wrong prefix apart from a wrong digest, which gives -EKEYREJECTED.
	EXPECT_EQ(verify(B(rsa2048_sig_sha1_prefix), digest), -EBADMSG);
}

// This padding has no random part, so the signature can be compared byte for byte with openssl's.
// The encoded block is then recovered with the public key and checked field by field.
TEST_F(Rsa, SignsAsOpensslDoesAndPadsAsSpecified)
{
	ASSERT_FALSE(IS_ERR(alloc("pkcs1pad(rsa,sha256)")));
	ASSERT_EQ(crypto_akcipher_set_priv_key(tfm, rsa2048_priv, sizeof(rsa2048_priv)), 0);
	Bytes sig;
	ASSERT_EQ(op(crypto_akcipher_sign, digest, sig, 256), 0);
	EXPECT_EQ(sig, B(rsa2048_sig_sha256));
	Bytes small;
	// A signature fills the full key size, so 255 bytes of room are one too few.
	EXPECT_EQ(op(crypto_akcipher_sign, digest, small, 255), -EOVERFLOW);

	// The raw public operation shows the encoded block.
	struct crypto_akcipher *raw = crypto_alloc_akcipher("rsa", 0, 0);
	// TearDown() frees only tfm, so this second transform is freed by hand once the block is
	// recovered.
	ASSERT_FALSE(IS_ERR(raw));
	ASSERT_EQ(crypto_akcipher_set_pub_key(raw, rsa2048_pub, sizeof(rsa2048_pub)), 0);
	Bytes block(256);
	ASSERT_EQ(crypto_akcipher_sync_encrypt(raw, sig.data(), 256, block.data(), 256), 0);
	crypto_free_akcipher(raw);
	EXPECT_EQ(block[0], 0);
	EXPECT_EQ(block[1], 1);
	// The 256 bytes add up as 2 leading bytes, 202 of 0xff, 1 zero, 19 of prefix and 32 of digest.
	EXPECT_EQ(std::count(block.begin() + 2, block.begin() + 204, 0xff), 202);
	EXPECT_EQ(block[204], 0);
	const u8 prefix[] = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
			     0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
	EXPECT_EQ(Bytes(block.begin() + 205, block.begin() + 224), Bytes(prefix, prefix + 19));
	EXPECT_EQ(Bytes(block.begin() + 224, block.end()), digest);
}

TEST_F(Rsa, DecryptsOpensslCiphertextsAndRoundTrips)
{
	ASSERT_FALSE(IS_ERR(alloc("pkcs1pad(rsa)")));
	ASSERT_EQ(crypto_akcipher_set_priv_key(tfm, rsa2048_priv, sizeof(rsa2048_priv)), 0);
	Bytes out;
	ASSERT_EQ(op(crypto_akcipher_decrypt, B(rsa2048_enc), out, 256), 0);
	EXPECT_EQ(out, message);

	unsigned int dlen = 10;
	Bytes ten(10);
	// run() is called directly because op() would clip the length. On -EOVERFLOW the request still
	// reports the size the message needs.
	EXPECT_EQ(run(crypto_akcipher_decrypt, B(rsa2048_enc), 256, &ten, &dlen), -EOVERFLOW);
	EXPECT_EQ(dlen, message.size());
	EXPECT_EQ(op(crypto_akcipher_decrypt, Bytes(rsa2048_enc, rsa2048_enc + 255), out, 256), -EINVAL);

	// 245 bytes fit a 2048-bit key, 246 do not.
	Bytes msg(245, 0x5a), ct, back;
	// 245 is 256 minus 11: two leading bytes, at least eight of padding and one zero separator.
	ASSERT_EQ(op(crypto_akcipher_encrypt, msg, ct, 256), 0);
	EXPECT_EQ(ct.size(), 256u);
	ASSERT_EQ(op(crypto_akcipher_decrypt, ct, back, 256), 0);
	EXPECT_EQ(back, msg);
	EXPECT_EQ(op(crypto_akcipher_encrypt, Bytes(246, 1), ct, 256), -EOVERFLOW);
	EXPECT_EQ(op(crypto_akcipher_encrypt, msg, ct, 255), -EOVERFLOW);

	// Random padding: two encryptions differ.
	Bytes ct2;
	ASSERT_EQ(op(crypto_akcipher_encrypt, msg, ct2, 256), 0);
	EXPECT_NE(ct, ct2);

	// The other keys' ciphertexts.
	ASSERT_EQ(crypto_akcipher_set_priv_key(tfm, rsa2047_priv, sizeof(rsa2047_priv)), 0);
	Bytes c2047 = B(rsa2047_enc);
	// The ciphertext must be as long as the modulus in bytes, so a shorter one gets leading zeros,
	// as the signatures did.
	c2047.insert(c2047.begin(), 256 - c2047.size(), 0);
	ASSERT_EQ(op(crypto_akcipher_decrypt, c2047, out, 256), 0);
	EXPECT_EQ(out, message);
	ASSERT_EQ(crypto_akcipher_set_priv_key(tfm, rsa1024_priv, sizeof(rsa1024_priv)), 0);
	ASSERT_EQ(op(crypto_akcipher_decrypt, B(rsa1024_enc), out, 128), 0);
	EXPECT_EQ(out, message);
}

// The padded transform would always write correct padding, so malformed blocks are encrypted with
// raw RSA and then given to pkcs1pad to decrypt.
TEST_F(Rsa, DecryptionPaddingChecks)
{
	ASSERT_FALSE(IS_ERR(alloc("pkcs1pad(rsa)")));
	ASSERT_EQ(crypto_akcipher_set_priv_key(tfm, rsa2048_priv, sizeof(rsa2048_priv)), 0);
	struct crypto_akcipher *raw = crypto_alloc_akcipher("rsa", 0, 0);
	ASSERT_FALSE(IS_ERR(raw));
	ASSERT_EQ(crypto_akcipher_set_pub_key(raw, rsa2048_pub, sizeof(rsa2048_pub)), 0);

	// Blocks made by hand and encrypted with the raw primitive.
	auto block = [](u8 type, size_t nonzero, bool terminator) {
		// The first zero byte keeps the block below the modulus. After nonzero padding bytes comes
		// the terminator, and the remaining 253 - nonzero bytes are the message: 8 leaves 245, and
		// 253 leaves none. A larger nonzero would index past the block.
		Bytes b(256, 0x42);
		b[0] = 0;
		b[1] = type;
		b[2 + nonzero] = terminator ? 0 : 0x42;
		return b;
	};
	struct {
		const char *what;
		Bytes b;
		int err;
		size_t msg_len;
	} cases[] = {
		{"eight padding bytes", block(2, 8, true), 0, 256 - 11},
		{"seven padding bytes", block(2, 7, true), -EINVAL, 0},
		{"wrong block type", block(1, 20, true), -EINVAL, 0},
		{"no terminator", block(2, 20, false), -EINVAL, 0},
		{"empty message", block(2, 253, true), 0, 0},
	};
	for (auto &c : cases) {
		Bytes ct(256), out;
		ASSERT_EQ(crypto_akcipher_sync_encrypt(raw, c.b.data(), 256, ct.data(), 256), 0) << c.what;
		EXPECT_EQ(op(crypto_akcipher_decrypt, ct, out, 256), c.err) << c.what;
		// A refused block yields no message, so its length is checked only on success.
		if (!c.err)
			EXPECT_EQ(out.size(), c.msg_len) << c.what;
	}
	crypto_free_akcipher(raw);
}

TEST_F(Rsa, RawPrimitiveRules)
{
	ASSERT_FALSE(IS_ERR(alloc("rsa")));
	Bytes in(256), out(256);

	// No key yet: nothing runs.
	EXPECT_EQ(crypto_akcipher_sync_encrypt(tfm, in.data(), 256, out.data(), 256), -EINVAL);
	ASSERT_EQ(crypto_akcipher_set_pub_key(tfm, rsa2048_pub, sizeof(rsa2048_pub)), 0);
	EXPECT_EQ(crypto_akcipher_maxsize(tfm), 256u);
	// A public key allows encryption only; decryption needs the private part.
	EXPECT_EQ(crypto_akcipher_sync_decrypt(tfm, in.data(), 256, out.data(), 256), -EINVAL);

	// The modulus from the key, and the inputs around it.
	struct rsa_key k = {};
	ASSERT_EQ(rsa_parse_pub_key(&k, rsa2048_pub, sizeof(rsa2048_pub)), 0);
	MPI n = mpi_read_raw_data(k.n, k.n_sz), x = mpi_alloc(0);
	// mpi_read_buffer() writes only the significant bytes, so the result is cut to len and padded
	// on the left to a fixed 256 bytes.
	auto bytes_of = [](MPI v) {
		Bytes b(256);
		unsigned int len;
		EXPECT_EQ(mpi_read_buffer(v, b.data(), 256, &len, nullptr), 0);
		b.resize(len);
		b.insert(b.begin(), 256 - len, 0);
		return b;
	};
	// Together the cases mark out the accepted range, 2 to n - 2: both ends pass, while 0, 1, n -
	// 1 and n are refused.
	struct {
		long delta; // from n, or (when from_zero) the value itself
		bool from_zero;
		int err;
	} cases[] = {{0, true, -EINVAL}, {1, true, -EINVAL}, {2, true, 0},
		     {-1, false, -EINVAL}, {0, false, -EINVAL}, {-2, false, 0}};
	for (auto &c : cases) {
		if (c.from_zero) {
			in.assign(256, 0);
			in[255] = (u8)c.delta;
		} else {
			// mpi_sub_ui() subtracts an unsigned amount, so delta is negated: -2 gives n - 2, and
			// 0 gives n itself.
			ASSERT_EQ(mpi_sub_ui(x, n, (unsigned long)-c.delta), 0);
			in = bytes_of(x);
		}
		EXPECT_EQ(crypto_akcipher_sync_encrypt(tfm, in.data(), 256, out.data(), 256), c.err)
			<< c.delta << " " << c.from_zero;
	}
	mpi_free(x);
	mpi_free(n);

	// The private key's CRT decryption undoes the public operation.
	ASSERT_EQ(crypto_akcipher_set_priv_key(tfm, rsa2048_priv, sizeof(rsa2048_priv)), 0);
	for (int i = 0; i < 256; i++)
		in[i] = (u8)(i * 7 + 3);
	// A 2048-bit modulus has its top bit set, so a first byte of 1 keeps the input below it.
	in[0] = 0x01;
	Bytes ct(256), back(256);
	// Only the private key was set just before; it carries the public exponent as well, so
	// encryption works with it.
	ASSERT_EQ(crypto_akcipher_sync_encrypt(tfm, in.data(), 256, ct.data(), 256), 0);
	// The wrapper returns the length produced.
	ASSERT_EQ(crypto_akcipher_sync_decrypt(tfm, ct.data(), 256, back.data(), 256), 256);
	EXPECT_EQ(back, in);
	// Output room short of whole limbs.
	EXPECT_EQ(crypto_akcipher_sync_encrypt(tfm, in.data(), 256, ct.data(), 250), -EOVERFLOW);
}

TEST_F(Rsa, KeyLengthsAndMalformedKeys)
{
	ASSERT_FALSE(IS_ERR(alloc("rsa")));
	struct {
		const char *what;
		Bytes key;
		// Selects the setter, which lets a key of one kind be offered to the other kind's parser.
		bool priv;
		int err;
	} cases[] = {
		{"2047-bit public", B(rsa2047_pub), false, 0},
		{"2047-bit private", B(rsa2047_priv), true, 0},
		{"2112-bit public", B(rsa2112_pub), false, -EINVAL},
		{"2112-bit private", B(rsa2112_priv), true, -EINVAL},
		{"1024-bit public", B(rsa1024_pub), false, 0},
		// The version is taken for the modulus, and the modulus is then
		// longer than it.
		{"private key as public", B(rsa2048_priv), false, -EINVAL},
		{"public key as private", B(rsa2048_pub), true, -EBADMSG},
	};
	for (auto &c : cases)
		EXPECT_EQ(c.priv ? crypto_akcipher_set_priv_key(tfm, c.key.data(), (unsigned int)c.key.size())
				 : crypto_akcipher_set_pub_key(tfm, c.key.data(), (unsigned int)c.key.size()),
			  c.err)
			<< c.what;

	// Every truncation and a wrong outer tag are refused, and a refused
	// key leaves the transform with none.
	Bytes pub = B(rsa2048_pub), in(256, 0), out(256);
	// 2 is the smallest input raw RSA accepts, so -EINVAL in the loop comes from the missing key
	// and not from the range check.
	in[255] = 2;
	// Lengths 0 to 16 are each tried, to cut inside the leading headers; after that the step is
	// 37, giving 53, 90 and so on.
	for (size_t n = 0; n < pub.size(); n += (n < 16 ? 1 : 37)) {
		// A good key is loaded each round, so the failed call that follows is what must remove it.
		ASSERT_EQ(crypto_akcipher_set_pub_key(tfm, pub.data(), (unsigned int)pub.size()), 0);
		// The error depends on where the cut falls, so any negative value will do.
		EXPECT_LT(crypto_akcipher_set_pub_key(tfm, pub.data(), (unsigned int)n), 0) << n;
		EXPECT_EQ(crypto_akcipher_sync_encrypt(tfm, in.data(), 256, out.data(), 256), -EINVAL) << n;
	}
	Bytes wrong(pub);
	wrong[0] = 0x31;
	EXPECT_EQ(crypto_akcipher_set_pub_key(tfm, wrong.data(), (unsigned int)wrong.size()), -EBADMSG);
	// An empty INTEGER, and an exponent longer than the modulus.
	const u8 empty_n[] = {0x30, 0x05, 0x02, 0x00, 0x02, 0x01, 0x03};
	// The modulus here is one byte and the exponent two. The outer lengths of both arrays match
	// their contents, so neither key counts as truncated.
	const u8 long_e[] = {0x30, 0x07, 0x02, 0x01, 0x05, 0x02, 0x02, 0x01, 0x01};
	EXPECT_EQ(crypto_akcipher_set_pub_key(tfm, empty_n, sizeof(empty_n)), -EINVAL);
	EXPECT_EQ(crypto_akcipher_set_pub_key(tfm, long_e, sizeof(long_e)), -EINVAL);
}

TEST_F(Rsa, TemplateParameters)
{
	// The first name gives an unknown hash, the second a hash where the public-key algorithm
	// belongs.
	for (const char *bad : {"pkcs1pad(rsa,nohash)", "pkcs1pad(sha256)"}) {
		struct crypto_akcipher *t = crypto_alloc_akcipher(bad, 0, 0);
		report_pending(&m);
		EXPECT_TRUE(IS_ERR(t)) << bad;
		if (!IS_ERR(t))
			crypto_free_akcipher(t);
	}
	// The inner algorithm may be named by its driver, as rsa-generic is here.
	for (const char *good : {"pkcs1pad(rsa,sha1)", "pkcs1pad(rsa,sha3-512)", "pkcs1pad(rsa-generic,md5)"}) {
		struct crypto_akcipher *t = crypto_alloc_akcipher(good, 0, 0);
		report_pending(&m);
		ASSERT_FALSE(IS_ERR(t)) << good;
		// No key yet.
		EXPECT_EQ(crypto_akcipher_maxsize(t), 0u);
		crypto_free_akcipher(t);
	}
}

} // namespace rsa_test

namespace rsa_test {

// DER of RSAPublicKey { n, e } with n taken from the 2048-bit key.
Bytes pub_with_exponent(const Bytes &e)
{
	struct rsa_key k = {};
	EXPECT_EQ(rsa_parse_pub_key(&k, rsa2048_pub, sizeof(rsa2048_pub)), 0);
	// 0x82 announces a length in two big-endian bytes; 257, for instance, is written 01 01.
	Bytes body = {0x02, 0x82, (u8)(k.n_sz >> 8), (u8)k.n_sz};
	body.insert(body.end(), k.n, k.n + k.n_sz);
	body.push_back(0x02);
	// The one-byte length form holds only up to 127, so e must be shorter than 128 bytes.
	body.push_back((u8)e.size());
	body.insert(body.end(), e.begin(), e.end());
	// The outer header is built last, since it needs the finished body's size.
	Bytes der = {0x30, 0x82, (u8)(body.size() >> 8), (u8)body.size()};
	der.insert(der.end(), body.begin(), body.end());
	return der;
}

// The same keys are loaded twice. The first pass shows that each one parses and is accepted, so a
// refusal in the second is due to FIPS mode alone.
TEST_F(Rsa, FipsModeNarrowsKeys)
{
	ASSERT_FALSE(IS_ERR(alloc("rsa")));
	struct {
		const char *what;
		Bytes key;
		int err;
	} cases[] = {
		{"e = 3", pub_with_exponent({3}), -EINVAL},
		{"e = 65536", pub_with_exponent({1, 0, 0}), -EINVAL},
		{"e = 65537", pub_with_exponent({1, 0, 1}), 0},
		{"e = 2^256 + 1", pub_with_exponent(Bytes{1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
						     0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}),
		 -EINVAL},
		{"1024-bit modulus", B(rsa1024_pub), -EINVAL},
		// 256 octets, the top one non-zero: enough.
		{"2047-bit modulus", B(rsa2047_pub), 0},
	};
	// Outside FIPS mode only the length rule applies.
	for (auto &c : cases)
		EXPECT_EQ(crypto_akcipher_set_pub_key(tfm, c.key.data(), (unsigned int)c.key.size()), 0) << c.what;
	fips_enabled = 1;
	for (auto &c : cases)
		EXPECT_EQ(crypto_akcipher_set_pub_key(tfm, c.key.data(), (unsigned int)c.key.size()), c.err) << c.what;
	// The flag is global and this fixture's TearDown() does not clear it. The loops use EXPECT
	// rather than ASSERT, so a failure still gets here.
	fips_enabled = 0;
}

} // namespace rsa_test

namespace rsa_test {

// The start-up self-tests of both suites pass, and a vector with a wrong
// ciphertext, signature or message fails them.
TEST_F(Rsa, SelfTestsPassAndCatchWrongVectors)
{
	EXPECT_EQ(alg_test("rsa-generic", "rsa", 0, 0), 0);
	EXPECT_EQ(alg_test("pkcs1pad(rsa-generic,sha256)", "pkcs1pad(rsa,sha256)", 0, 0), 0);

	ASSERT_FALSE(IS_ERR(alloc("pkcs1pad(rsa,sha256)")));
	// Copies, so that flipping bits does not touch the shared vectors.
	Bytes sig = B(rsa_tv_sig), dig = B(rsa_tv_digest);
	// The vector points into dig and sig, so later flips reach it without rebuilding; neither may
	// be resized while v is in use.
	akcipher_testvec v = {.key = rsa_tv_priv_der,
			      .m = dig.data(),
			      .c = sig.data(),
			      .key_len = sizeof(rsa_tv_priv_der),
			      .m_size = (unsigned int)dig.size(),
			      .c_size = (unsigned int)sig.size(),
			      .siggen_sigver_test = true};
	EXPECT_EQ(test_akcipher_one(tfm, &v), 0);
	sig[100] ^= 1;
	EXPECT_NE(test_akcipher_one(tfm, &v), 0);
	// The signature is restored first, so that the next failure can come only from the digest.
	sig[100] ^= 1;
	dig[0] ^= 1;
	EXPECT_EQ(test_akcipher_one(tfm, &v), -EKEYREJECTED);
	// alloc() is about to overwrite tfm, and TearDown() will free only the new transform.
	crypto_free_akcipher(tfm);

	// Raw RSA: a wrong ciphertext is caught by comparison, and a vector
	// without one still decrypts its own.
	ASSERT_FALSE(IS_ERR(alloc("rsa")));
	Bytes c = B(rsa_tv_c);
	akcipher_testvec e = {.key = rsa_tv_priv_der,
			      .m = rsa_tv_m,
			      .c = c.data(),
			      .key_len = sizeof(rsa_tv_priv_der),
			      .m_size = sizeof(rsa_tv_m),
			      .c_size = (unsigned int)c.size()};
	EXPECT_EQ(test_akcipher_one(tfm, &e), 0);
	c[5] ^= 1;
	EXPECT_EQ(test_akcipher_one(tfm, &e), -EINVAL);
	e.c = nullptr;
	EXPECT_EQ(test_akcipher_one(tfm, &e), 0);
}

} // namespace rsa_test
