// The formats' arithmetic against known answers: checksums, digests and
// name hashes, backup-group placement, checksum coverage of descriptors
// and inodes, the 34-bit times and the journal's tag sizes.
#include "checksum.h"
#include "dirhash.h"
#include "test_util.h"

namespace format_test {

using namespace zid4test;

// Inputs to the CRC functions below must stay exactly these nine ASCII digits, since published CRC
// check values are defined over them.
const std::string nine = "123456789";

TEST(Format, ChecksumsMatchTheirStandardCheckValues)
{
	// CRC-32C's check value is computed with inversion on both ends; the
	// image formats keep the raw register.
	EXPECT_EQ(crc32c(0xFFFFFFFF, nine.data(), 9) ^ 0xFFFFFFFF, 0xE3069283u);
	// Feeding the first 4 bytes' result in as the start for the other 5 equals one pass over all
	// 9. This holds because the function does no final inversion, and it lets a checksum be built
	// up piece by piece.
	EXPECT_EQ(crc32c(crc32c(0xFFFFFFFF, nine.data(), 4), nine.data() + 4, 5), crc32c(0xFFFFFFFF, nine.data(), 9));
	// The start of 7 matters: a zero register stays zero over zero bytes, so a start of 0 would
	// match whatever length was used.
	EXPECT_EQ(crc32c_zeros(7, 10), crc32c(7, std::string(10, '\0').data(), 10));
	EXPECT_EQ(crc16(0x0000, nine.data(), 9), 0xBB3Du);
	EXPECT_EQ(crc16(0xFFFF, nine.data(), 9), 0x4B37u);
	EXPECT_EQ(crc32_be(0xFFFFFFFF, nine.data(), 9), 0x0376E6E7u);
}

TEST(Format, Sha256MatchesItsTestVectors)
{
	// The 56-character input leaves no room in its 64-byte block for the padding byte and the
	// 8-byte length, so padding spills into a second block.
	struct {
		std::string in;
		const char *hex;
	} cases[] = {
		{"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
		{"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
		{"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
		 "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
		{std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
	};
	for (const auto &c : cases) {
		Sha256 h;
		// Uneven chunks exercise the buffering.
		for (size_t at = 0; at < c.in.size();) {
			// Sizes run 1, 2, 4, 8 and on, never 0 and at most 97, so updates both fall short of a
			// 64-byte block and straddle its end; min() trims the last. The empty input skips the
			// loop and is hashed with no update at all.
			size_t n = std::min<size_t>(c.in.size() - at, 1 + at % 97);
			h.update(c.in.data() + at, n);
			at += n;
		}
		EXPECT_EQ(h.hex(), c.hex) << c.in.size();
	}
}

TEST(Format, NameHashesOfTheEmptyNameAreTheSeeds)
{
	const uint32_t zero_seed[4] = {0, 0, 0, 0};
	// With no bytes mixed in, the result is the starting state with bit 0 of the hash cleared:
	// MD4's initial word 0xEFCDAB89 comes out as 0xEFCDAB88. The minor hash keeps its low bit, as
	// TEA's 0xEFCDAB89 shows.
	struct {
		int version;
		uint32_t hash, minor;
	} cases[] = {
		{DX_HASH_LEGACY, 0x2547FC5A, 0},	  {DX_HASH_LEGACY_UNSIGNED, 0x2547FC5A, 0},
		{DX_HASH_HALF_MD4, 0xEFCDAB88, 0x98BADCFE}, {DX_HASH_HALF_MD4_UNSIGNED, 0xEFCDAB88, 0x98BADCFE},
		{DX_HASH_TEA, 0x67452300, 0xEFCDAB89},	  {DX_HASH_TEA_UNSIGNED, 0x67452300, 0xEFCDAB89},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.version);
		uint32_t h, m;
		ASSERT_EQ(dirhash((const uint8_t *)"", 0, c.version, nullptr, &h, &m), 0);
		EXPECT_EQ(h, c.hash);
		EXPECT_EQ(m, c.minor);
		// A seed of zero words is no seed.
		ASSERT_EQ(dirhash((const uint8_t *)"", 0, c.version, zero_seed, &h, &m), 0);
		EXPECT_EQ(h, c.hash);
	}
	// Both start at 1 so that the zeros expected below must have been written by the failing call.
	uint32_t h = 1, m = 1;
	EXPECT_EQ(dirhash((const uint8_t *)"x", 1, 7, nullptr, &h, &m), -1);
	EXPECT_EQ(h, 0u);
	EXPECT_EQ(m, 0u);
}

TEST(Format, NameHashesDependOnByteSignednessOnlyAboveAscii)
{
	const uint32_t seed[4] = {0x11111111, 0x22222222, 0x33333333, 0x44444444};
	// Read as signed, 0xC3 is -61 rather than 195. A hex escape swallows every hex digit after it,
	// so the characters following 0xA9 and 0xFF must not be hex digits.
	const std::string ascii = "plain-name.txt", high = "caf\xc3\xa9-\xff.txt";
	// Relies on each unsigned variant being numbered three above its signed one.
	for (int v = 0; v < 3; v++) {
		SCOPED_TRACE(v);
		uint32_t s1, u1, s2, u2, m;
		dirhash((const uint8_t *)ascii.data(), (int)ascii.size(), v, seed, &s1, &m);
		dirhash((const uint8_t *)ascii.data(), (int)ascii.size(), v + 3, seed, &u1, &m);
		EXPECT_EQ(s1, u1);
		dirhash((const uint8_t *)high.data(), (int)high.size(), v, seed, &s2, &m);
		dirhash((const uint8_t *)high.data(), (int)high.size(), v + 3, seed, &u2, &m);
		EXPECT_NE(s2, u2);
		EXPECT_EQ(s1 & 1, 0u);
	}
	// The seed matters to half-MD4 and TEA, not to the legacy hash.
	uint32_t a, b, m;
	dirhash((const uint8_t *)ascii.data(), (int)ascii.size(), DX_HASH_HALF_MD4, seed, &a, &m);
	dirhash((const uint8_t *)ascii.data(), (int)ascii.size(), DX_HASH_HALF_MD4, nullptr, &b, &m);
	EXPECT_NE(a, b);
	dirhash((const uint8_t *)ascii.data(), (int)ascii.size(), DX_HASH_LEGACY, seed, &a, &m);
	dirhash((const uint8_t *)ascii.data(), (int)ascii.size(), DX_HASH_LEGACY, nullptr, &b, &m);
	EXPECT_EQ(a, b);
}

// Builds a geometry with no image behind it. finish() runs after the fields are filled in, and a
// test that then changes first_meta_bg or desc_size must call it again.
Geometry geometry(uint32_t compat, uint32_t incompat, uint32_t ro, uint32_t groups, uint32_t log_bs = 2)
{
	Geometry g;
	g.log_block_size = log_bs;
	g.log_cluster_size = log_bs;
	g.compat = compat;
	g.incompat = incompat;
	g.ro_compat = ro;
	g.blocks_per_group = 8192;
	g.clusters_per_group = 8192;
	g.inodes_per_group = 1024;
	g.desc_size = 32;
	// Without the cast the product would wrap in 32 bits from 524,288 groups on.
	g.blocks_count = (uint64_t)groups * 8192;
	g.inode_size = 256;
	g.finish();
	return g;
}

TEST(Format, BackupGroups)
{
	Geometry sparse = geometry(0, 0, ZID4_FEATURE_RO_COMPAT_SPARSE_SUPER, 400);
	// Group 1 and the powers of 3, 5 and 7 below 400; the next ones, 729, 625 and 2401, lie past
	// the end. Group 0 is left out because it holds the primary.
	std::vector<uint32_t> want = {1, 3, 5, 7, 9, 25, 27, 49, 81, 125, 243, 343};
	EXPECT_EQ(sparse.backup_groups(), want);
	// Products such as 15 = 3 * 5 and 45 = 9 * 5 are not pure powers, so divisibility alone is not
	// enough.
	for (uint32_t g : {15u, 21u, 45u})
		EXPECT_FALSE(sparse.has_super(g)) << g;
	Geometry two = geometry(ZID4_FEATURE_COMPAT_SPARSE_SUPER2, 0, ZID4_FEATURE_RO_COMPAT_SPARSE_SUPER, 400);
	// The two listed groups replace the power rule even though sparse_super is set too, and a 0
	// entry names no backup.
	two.backup_bgs[0] = 1;
	two.backup_bgs[1] = 0;
	EXPECT_EQ(two.backup_groups(), std::vector<uint32_t>{1});
	Geometry all = geometry(0, 0, 0, 5);
	EXPECT_EQ(all.backup_groups(), (std::vector<uint32_t>{1, 2, 3, 4}));
}

TEST(Format, MetaGroupsHoldTheirOwnDescriptorBlocks)
{
	// 4 KiB blocks, 32-byte descriptors: 128 per block.
	Geometry g = geometry(0, ZID4_FEATURE_INCOMPAT_META_BG, ZID4_FEATURE_RO_COMPAT_SPARSE_SUPER, 300);
	// Metagroup 0, groups 0 to 127, keeps the classic table; from metagroup 1 on, a descriptor
	// block lives in the first, second and last group of its own metagroup.
	g.first_meta_bg = 1;
	g.finish();
	ASSERT_EQ(g.desc_per_block, 128u);
	for (uint32_t grp : {128u, 129u, 255u})
		EXPECT_EQ(g.num_gdb(grp), 1u) << grp;
	EXPECT_EQ(g.num_gdb(130), 0u);
	EXPECT_EQ(g.num_gdb(0), 1u) << "a metagroup-0 group with a copy holds first_meta_bg blocks";
	EXPECT_EQ(g.num_gdb(2), 0u);
	EXPECT_EQ(g.descriptor_loc(0), 1u);
	// Group 128 has no superblock copy, not being a power of 3, 5 or 7, so its descriptor block is
	// the group's first block.
	EXPECT_EQ(g.descriptor_loc(1), g.group_first_block(128));
	EXPECT_EQ(g.descriptor_loc(2), g.group_first_block(256));
}

TEST(Format, DescriptorChecksumsCoverWhatTheirFeatureSays)
{
	struct {
		const char *what;
		uint32_t incompat, ro;
		uint32_t desc_size;
		bool covers_byte_40;
	} cases[] = {
		{"crc16, 32-bit", 0, ZID4_FEATURE_RO_COMPAT_GDT_CSUM, 32, false},
		{"crc16, 64-bit", ZID4_FEATURE_INCOMPAT_64BIT, ZID4_FEATURE_RO_COMPAT_GDT_CSUM, 64, true},
		{"crc32c, 64-bit", ZID4_FEATURE_INCOMPAT_64BIT, ZID4_FEATURE_RO_COMPAT_METADATA_CSUM, 64, true},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		Geometry g = geometry(0, c.incompat, c.ro, 4);
		g.desc_size = c.desc_size;
		g.finish();
		// Always 64 bytes, so flipping byte 40 stays in bounds when the descriptor is only 32 long
		// and ends before it.
		uint8_t desc[64] = {};
		for (int i = 0; i < 64; i++)
			desc[i] = (uint8_t)(i * 7);
		uint16_t base = g.desc_csum(3, desc);
		EXPECT_NE(g.desc_csum(4, desc), base) << "the group number is covered";
		desc[30] ^= 1; // the checksum field itself
		EXPECT_EQ(g.desc_csum(3, desc), base);
		desc[40] ^= 1;
		EXPECT_EQ(g.desc_csum(3, desc) != base, c.covers_byte_40);
	}
	Geometry none = geometry(0, 0, 0, 4);
	uint8_t desc[32] = {1, 2, 3};
	EXPECT_EQ(none.desc_csum(0, desc), 0u);
}

TEST(Format, InodeChecksumCoverage)
{
	Geometry g = geometry(0, 0, ZID4_FEATURE_RO_COMPAT_METADATA_CSUM, 4);
	std::vector<uint8_t> raw(256, 0);
	put_le16(raw.data(), S_REG | 0644);
	// The extra fields end at 128 + 32 = 160, so byte 200, flipped below, lies past them and still
	// has to be covered.
	put_le16(raw.data() + 128, 32);
	g.inode_csum_set(12, raw.data());
	EXPECT_TRUE(g.inode_csum_ok(12, raw.data()));
	EXPECT_FALSE(g.inode_csum_ok(13, raw.data())) << "the inode number seeds it";
	raw[200] ^= 1;
	EXPECT_FALSE(g.inode_csum_ok(12, raw.data())) << "the whole slot is covered";
	// An extra size of 0: bytes from 130 on are covered and only the low
	// half is stored.
	std::vector<uint8_t> small(256, 0);
	put_le16(small.data(), S_REG | 0644);
	// Set before the checksum is made: bytes 130 and 131 read 0x5500, and would be overwritten if
	// a high half were stored there.
	small[131] = 0x55;
	g.inode_csum_set(12, small.data());
	EXPECT_EQ(le16(small.data() + 130), 0x5500u);
	EXPECT_TRUE(g.inode_csum_ok(12, small.data()));
	small[131] = 0x56;
	EXPECT_FALSE(g.inode_csum_ok(12, small.data()));
}

TEST(Format, ThirtyFourBitTimes)
{
	uint32_t ns;
	// The base is signed, -2^31 here, and the extra word's low two bits add multiples of 2^32,
	// giving 2147483648, one second past the signed 32-bit range.
	EXPECT_EQ(decode_time(0x80000000u, 1, true, &ns), -2147483648ll + 4294967296ll);
	EXPECT_EQ(decode_time(0x80000000u, 0, false, &ns), -2147483648ll);
	// The last value, 2^33 - 1, has low bits that read as -1, so it needs an epoch of 2: -1 + 2 *
	// 2^32.
	for (int64_t t : {-1000ll, 0ll, 2147483648ll, 4102444800ll, 8589934591ll}) {
		uint32_t base, extra;
		encode_time(t, 123456789, &base, &extra);
		EXPECT_EQ(decode_time(base, extra, true, &ns), t);
		EXPECT_EQ(ns, 123456789u);
	}
}

TEST(Format, JournalTagSizes)
{
	// A version 1 superblock ignores the feature bits. Otherwise 8 bytes grow by 4 for 64-bit
	// block numbers and by 2 for the v2 checksum, 14 with both, while v3 tags are 16 either way.
	struct {
		uint32_t blocktype, incompat, bytes;
	} cases[] = {
		{JBLK_SUPERBLOCK_V1, JFEAT_CSUM_V3, 8},
		{JBLK_SUPERBLOCK_V2, 0, 8},
		{JBLK_SUPERBLOCK_V2, JFEAT_64BIT, 12},
		{JBLK_SUPERBLOCK_V2, JFEAT_CSUM_V2, 10},
		{JBLK_SUPERBLOCK_V2, JFEAT_CSUM_V2 | JFEAT_64BIT, 14},
		{JBLK_SUPERBLOCK_V2, JFEAT_CSUM_V3, 16},
		{JBLK_SUPERBLOCK_V2, JFEAT_CSUM_V3 | JFEAT_64BIT, 16},
	};
	for (const auto &c : cases) {
		Journal j;
		j.sb.blocktype = c.blocktype;
		j.sb.incompat = c.incompat;
		EXPECT_EQ(j.tag_bytes(), c.bytes) << c.incompat;
	}
}

} // namespace format_test
