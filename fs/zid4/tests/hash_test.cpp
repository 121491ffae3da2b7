// Directory name hashes: the worked values every version must give, and
// agreement with zid4-image's own hash (which placed the names of every
// hashed directory it made) over names of every length and byte range.
#include <cstring>
#include <string>
#include <vector>

#include "mounted.h"

#include <host/log_capture.h>

#include "dirhash.h"

namespace zid4_hash_test {

struct Result {
	int err;
	u32 hash, minor;
};

static Result hash(const struct inode *dir, const std::string &name, int version, u32 *seed)
{
	struct dx_hash_info h = {};
	h.hash = h.minor_hash = 0xDEADBEEF;
	h.hash_version = version;
	h.seed = seed;
	int err = zid4fs_dirhash(dir, name.data(), (int)name.size(), &h);
	return {err, h.hash, h.minor_hash};
}

static struct inode plain_dir = {};

// The values an empty name gives: the legacy start value, or the seed words
// themselves for the block hashes, with bit 0 of the major cleared.
TEST(DirHash, EmptyNameGivesTheStartWords)
{
	u32 zero_seed[4] = {0, 0, 0, 0};
	u32 seed[4] = {0x11111111, 0x22222223, 0x33333333, 0x44444444};
	struct {
		int version;
		u32 *seed;
		u32 hash, minor;
	} cases[] = {
		{DX_HASH_LEGACY, nullptr, 0x2547FC5A, 0},
		{DX_HASH_LEGACY_UNSIGNED, seed, 0x2547FC5A, 0}, /* the seed plays no part */
		{DX_HASH_HALF_MD4, nullptr, 0xEFCDAB88, 0x98BADCFE},
		{DX_HASH_HALF_MD4_UNSIGNED, zero_seed, 0xEFCDAB88, 0x98BADCFE},
		{DX_HASH_TEA, nullptr, 0x67452300, 0xEFCDAB89},
		{DX_HASH_TEA_UNSIGNED, zero_seed, 0x67452300, 0xEFCDAB89},
		{DX_HASH_HALF_MD4, seed, 0x22222222, 0x33333333},
		{DX_HASH_TEA, seed, 0x11111110, 0x22222223},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.version);
		Result r = hash(&plain_dir, "", c.version, c.seed);
		EXPECT_EQ(r.err, 0);
		EXPECT_EQ(r.hash, c.hash);
		EXPECT_EQ(r.minor, c.minor);
	}
}

// A major of 0xFFFFFFFE or 0xFFFFFFFF would be the end-of-directory
// position; it is stored as 0xFFFFFFFC.
TEST(DirHash, EndOfDirectoryMajorIsMovedDown)
{
	for (u32 w : {0xFFFFFFFEu, 0xFFFFFFFFu}) {
		u32 md4_seed[4] = {1, w, 3, 4};
		Result r = hash(&plain_dir, "", DX_HASH_HALF_MD4, md4_seed);
		EXPECT_EQ(r.hash, 0xFFFFFFFCu);
		EXPECT_EQ(r.minor, 3u);
		u32 tea_seed[4] = {w, 2, 3, 4};
		r = hash(&plain_dir, "", DX_HASH_TEA_UNSIGNED, tea_seed);
		EXPECT_EQ(r.hash, 0xFFFFFFFCu);
		EXPECT_EQ(r.minor, 2u);
	}
	u32 just_below[4] = {1, 0xFFFFFFFD, 3, 4};
	EXPECT_EQ(hash(&plain_dir, "", DX_HASH_HALF_MD4, just_below).hash, 0xFFFFFFFCu);
	u32 lower[4] = {1, 0xFFFFFFFB, 3, 4};
	EXPECT_EQ(hash(&plain_dir, "", DX_HASH_HALF_MD4, lower).hash, 0xFFFFFFFAu);
}

// Names of every length from 0 to 255 (half-MD4 blocks split at 32 bytes,
// TEA blocks at 16), ASCII and high bytes, hash as the tool hashed them,
// under every version and both with and without a seed.
TEST(DirHash, AgreesWithTheImageToolOnEveryLength)
{
	u32 seed[4] = {0x9E3779B9, 0x7F4A7C15, 0xF39CC060, 0x5CEDC834};
	int compared = 0;
	for (int len = 0; len <= 255; len++) {
		std::string ascii, high;
		for (int i = 0; i < len; i++) {
			ascii += (char)('a' + (i * 7 + len) % 26);
			high += (char)(0x80 + (i * 13 + len) % 128);
		}
		for (const std::string *name : {&ascii, &high})
			for (int version = 0; version <= 5; version++)
				for (u32 *s : {(u32 *)nullptr, seed}) {
					uint32_t want_hash, want_minor;
					ASSERT_EQ(zid4img::dirhash((const uint8_t *)name->data(), len, version, s,
								   &want_hash, &want_minor),
						  0);
					Result r = hash(&plain_dir, *name, version, s);
					ASSERT_EQ(r.err, 0);
					ASSERT_EQ(r.hash, want_hash) << "len " << len << " version " << version;
					ASSERT_EQ(r.minor, want_minor) << "len " << len << " version " << version;
					compared++;
				}
	}
	EXPECT_EQ(compared, 256 * 2 * 6 * 2);
}

// Pure ASCII hashes alike under signed and unsigned bytes; one byte above
// 0x7F makes every pair differ.
TEST(DirHash, SignednessMattersOnlyForHighBytes)
{
	for (int v = 0; v < 3; v++) {
		SCOPED_TRACE(v);
		Result s = hash(&plain_dir, "plain-name.txt", v, nullptr);
		Result u = hash(&plain_dir, "plain-name.txt", v + 3, nullptr);
		EXPECT_EQ(s.hash, u.hash);
		EXPECT_EQ(s.minor, u.minor);
		s = hash(&plain_dir, "caf\xc3\xa9", v, nullptr);
		u = hash(&plain_dir, "caf\xc3\xa9", v + 3, nullptr);
		EXPECT_NE(s.hash, u.hash);
	}
	// A 33-byte name takes a second half-MD4 block, so its last byte counts.
	std::string a(33, 'x'), b = a;
	b[32] = 'y';
	EXPECT_NE(hash(&plain_dir, a, DX_HASH_HALF_MD4, nullptr).hash, hash(&plain_dir, b, DX_HASH_HALF_MD4, nullptr).hash);
}

// Unknown versions are refused with both results zeroed and one warning;
// SipHash without a directory key is refused and leaves the results alone.
TEST(DirHash, UnsupportedVersionsAreRefused)
{
	image_fixture::start_up();
	mounted::Scratch scratch;
	ASSERT_TRUE(scratch.make("zid4-hash", "os.makedirs(s)\n"));
	std::string img = scratch.dir + "/img";
	image_fixture::run_tool("make " + img + " 8M -d " + scratch.src);
	mounted::Mounted m;
	ASSERT_TRUE(m.open(image_fixture::read_file(img), true));
	struct inode dir = {};
	dir.i_sb = m.sb;
	dir.i_ino = 2;
	for (int version : {7, -1, 200}) {
		SCOPED_TRACE(version);
		LogCapture log;
		Result r = hash(&dir, "name", version, nullptr);
		EXPECT_EQ(r.err, -EINVAL);
		EXPECT_EQ(r.hash, 0u);
		EXPECT_EQ(r.minor, 0u);
		char want[96];
		snprintf(want, sizeof(want), "ZID4-fs warning (device memdisk): __zid4fs_dirhash:");
		EXPECT_NE(log.text().find(want), std::string::npos) << log.text();
		snprintf(want, sizeof(want), "invalid/unsupported hash tree version %u", (unsigned)version);
		EXPECT_NE(log.text().find(want), std::string::npos) << log.text();
	}
	LogCapture log;
	Result r = hash(&dir, "name", DX_HASH_SIPHASH, nullptr);
	EXPECT_EQ(r.err, -1);
	EXPECT_EQ(r.hash, 0xDEADBEEFu);
	EXPECT_EQ(r.minor, 0xDEADBEEFu);
	EXPECT_NE(log.text().find("inode #2: comm"), std::string::npos) << log.text();
	EXPECT_NE(log.text().find("Siphash requires key"), std::string::npos) << log.text();
	scratch.remove();
}

} // namespace zid4_hash_test
