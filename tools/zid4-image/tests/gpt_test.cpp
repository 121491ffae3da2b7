// The partition table around a bootable image: its layout, its checksums
// (the standard CRC-32's check value), finding a partition through a
// damaged primary table, the refusals, and the command line's --gpt and
// --partition.
#include <functional>

#include "gpt.h"
#include "test_util.h"

namespace gpt_test {

using namespace zid4test;

constexpr uint64_t MiB = 1 << 20;

TEST(Gpt, TheChecksumIsTheStandardCrc32)
{
	EXPECT_EQ(crc32_le("123456789", 9), 0xCBF43926u);
	EXPECT_EQ(crc32_le("", 0), 0u);
}

// 64 MiB: sector 1 holds the header, 2-33 the entries; the backup's
// entries and header take the last 33 sectors, so the partition ends at
// 63 MiB, the last whole MiB before them.
TEST(Gpt, OnePartitionFromOneMibToTheLastWholeMib)
{
	MemDevice disk(64 * MiB);
	const uint8_t seed[16] = {1, 2, 3};
	GptPartition p = gpt_write_single(disk, seed);
	EXPECT_EQ(p.offset(), 1 * MiB);
	EXPECT_EQ(p.length(), 62 * MiB);
	const uint8_t *d = disk.data.data();
	uint64_t last = 64 * MiB / 512 - 1;
	// The protective MBR.
	EXPECT_EQ(d[446 + 4], 0xEE);
	EXPECT_EQ(le32(d + 446 + 8), 1u);
	EXPECT_EQ(le32(d + 446 + 12), last);
	EXPECT_EQ(d[510], 0x55);
	EXPECT_EQ(d[511], 0xAA);
	for (uint64_t at : {uint64_t(1), last}) {
		SCOPED_TRACE(at);
		const uint8_t *h = d + at * 512;
		ASSERT_EQ(memcmp(h, "EFI PART", 8), 0);
		EXPECT_EQ(le32(h + 8), 0x00010000u);
		EXPECT_EQ(le32(h + 12), 92u);
		std::vector<uint8_t> copy(h, h + 92);
		put_le32(copy.data() + 16, 0);
		EXPECT_EQ(crc32_le(copy.data(), 92), le32(h + 16));
		EXPECT_EQ(le64(h + 24), at);
		EXPECT_EQ(le64(h + 32), at == 1 ? last : 1);
		EXPECT_EQ(le64(h + 40), 34u);
		EXPECT_EQ(le64(h + 48), last - 33);
		uint64_t entries = le64(h + 72);
		EXPECT_EQ(entries, at == 1 ? 2 : last - 32);
		EXPECT_EQ(le32(h + 80), 128u);
		EXPECT_EQ(le32(h + 84), 128u);
		EXPECT_EQ(crc32_le(d + entries * 512, 128 * 128), le32(h + 88));
		const uint8_t *e = d + entries * 512;
		// "Linux file system data", 0FC63DAF-8483-4772-8E79-3D69D8477DE4.
		const uint8_t type[16] = {0xAF, 0x3D, 0xC6, 0x0F, 0x83, 0x84, 0x72, 0x47,
					  0x8E, 0x79, 0x3D, 0x69, 0xD8, 0x47, 0x7D, 0xE4};
		EXPECT_EQ(memcmp(e, type, 16), 0);
		EXPECT_FALSE(is_zero(e + 16, 16));
		EXPECT_EQ(le64(e + 32), 2048u);
		EXPECT_EQ(le64(e + 40), 63 * MiB / 512 - 1);
		EXPECT_EQ(le16(e + 56), 'r');
		EXPECT_TRUE(is_zero(e + 128, 127 * 128)) << "one partition only";
	}
	// The disk's and the partition's GUIDs follow from the seed alone.
	MemDevice again(64 * MiB), other(64 * MiB);
	gpt_write_single(again, seed);
	EXPECT_EQ(again.data, disk.data);
	const uint8_t seed2[16] = {9};
	gpt_write_single(other, seed2);
	EXPECT_NE(memcmp(other.data.data() + 512 + 56, d + 512 + 56, 16), 0);
	EXPECT_NE(memcmp(other.data.data() + 1024 + 16, d + 1024 + 16, 16), 0);
}

TEST(Gpt, TooSmallADiskIsRefused)
{
	for (uint64_t size : {uint64_t(16 * 1024), 2 * MiB}) {
		SCOPED_TRACE(size);
		MemDevice disk(size);
		const uint8_t seed[16] = {};
		EXPECT_THROW(gpt_write_single(disk, seed), Fatal);
	}
}

// Damage, and what finding partition N then gives: the backup serves when
// the primary is bad; nothing is made up when both are.
TEST(Gpt, FindingAPartitionThroughDamage)
{
	const uint64_t size = 16 * MiB, last = size / 512 - 1;
	auto flip = [](std::vector<uint8_t> &d, uint64_t at) { d[at] ^= 0x40; };
	// Rewrites a header's checksum after a change, so that only the changed
	// field is wrong.
	auto reseal = [](std::vector<uint8_t> &d, uint64_t lba) {
		uint8_t *h = d.data() + lba * 512;
		put_le32(h + 16, 0);
		put_le32(h + 16, crc32_le(h, 92));
	};
	struct Case {
		const char *name;
		std::function<void(std::vector<uint8_t> &)> damage;
		unsigned number;
		const char *error; // empty: found at 1 MiB
	} cases[] = {
		{"sound", [](std::vector<uint8_t> &) {}, 1, ""},
		{"primary header checksum", [&](std::vector<uint8_t> &d) { flip(d, 512 + 40); }, 1, ""},
		{"primary entries", [&](std::vector<uint8_t> &d) { flip(d, 1024 + 33); }, 1, ""},
		{"primary signature gone", [](std::vector<uint8_t> &d) { memset(d.data() + 512, 0, 8); }, 1, ""},
		{"both headers",
		 [&](std::vector<uint8_t> &d) {
			 flip(d, 512 + 40);
			 flip(d, last * 512 + 40);
		 },
		 1, "fails its checksum"},
		{"entry count beyond any disk",
		 [&](std::vector<uint8_t> &d) {
			 for (uint64_t lba : {uint64_t(1), last}) {
				 put_le32(d.data() + lba * 512 + 80, 1u << 30);
				 reseal(d, lba);
			 }
		 },
		 1, "bad entry array"},
		{"header names another sector",
		 [&](std::vector<uint8_t> &d) {
			 for (uint64_t lba : {uint64_t(1), last}) {
				 put_le64(d.data() + lba * 512 + 24, 7);
				 reseal(d, lba);
			 }
		 },
		 1, "names another sector"},
		{"unused entry", [](std::vector<uint8_t> &) {}, 2, "partition 2 is unused"},
		{"number 0", [](std::vector<uint8_t> &) {}, 0, "no partition 0"},
		{"number past the entries", [](std::vector<uint8_t> &) {}, 129, "no partition 129"},
		{"partition past the disk's end",
		 [&](std::vector<uint8_t> &d) {
			 for (uint64_t lba : {uint64_t(2), last - 32})
				 put_le64(d.data() + lba * 512 + 40, last + 1);
			 for (uint64_t lba : {uint64_t(1), last}) {
				 uint8_t *h = d.data() + lba * 512;
				 put_le32(h + 88, crc32_le(d.data() + le64(h + 72) * 512, 128 * 128));
				 reseal(d, lba);
			 }
		 },
		 1, "lies outside the disk"},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		MemDevice disk(size);
		const uint8_t seed[16] = {7};
		gpt_write_single(disk, seed);
		c.damage(disk.data);
		GptPartition p;
		std::string why = gpt_find(disk, c.number, &p);
		if (!*c.error) {
			EXPECT_EQ(why, "");
			EXPECT_EQ(p.offset(), MiB);
			EXPECT_EQ(p.length(), 14 * MiB);
		} else {
			EXPECT_NE(why.find(c.error), std::string::npos) << why;
		}
	}
	MemDevice blank(size);
	GptPartition p;
	EXPECT_NE(gpt_find(blank, 1, &p).find("no table header"), std::string::npos);
}

// A slice refuses what lies outside it, at either end.
TEST(Gpt, ASliceStaysInsideItsRange)
{
	MemDevice disk(4096);
	SliceDevice s(disk, 1024, 2048);
	uint8_t b[16] = {0x5A};
	EXPECT_TRUE(s.write(0, b, 16));
	EXPECT_EQ(disk.data[1024], 0x5A);
	EXPECT_TRUE(s.write(2048 - 16, b, 16));
	EXPECT_FALSE(s.write(2048 - 15, b, 16));
	EXPECT_FALSE(s.read(2049, b, 0));
	EXPECT_FALSE(s.read(UINT64_MAX - 4, b, 8));
}

// The program: a partitioned image checks and dumps through --partition,
// the file system starts at 1 MiB (where the kernel's partition reader and
// any partitioning program find it), and a bare image has no partition.
TEST(Gpt, TheCommandLineMakesAndReadsAPartitionedDisk)
{
	TempDir tmp;
	std::string src = tmp.path() + "/src", img = tmp.path() + "/disk";
	ASSERT_EQ(mkdir(src.c_str(), 0755), 0);
	write_file(src + "/hello", "hello\n");
	std::string bin = beside_program(ZID4_IMAGE_BIN);
	int st;
	run(bin + " make " + img + " 32M --gpt -E time=1 -U 6a2b1c9d-0e3f-4a5b-8c7d-1e2f3a4b5c6d -d " + src, &st);
	ASSERT_EQ(st, 0);
	std::string out = run(bin + " check " + img + " --partition 1", &st);
	EXPECT_EQ(st, 0) << out;
	EXPECT_EQ(out, "clean\n");
	EXPECT_EQ(run(bin + " dump " + img + " --partition 1 --no-blocks", &st), manifest_of(src, false));
	EXPECT_EQ(st, 0);
	EXPECT_EQ(run(bin + " extract " + img + " /hello - --partition 1", &st), "hello\n");
	EXPECT_EQ(st, 0);
	// The file system's superblock magic at 1 MiB + 1024 + 56.
	int fd = open(img.c_str(), O_RDONLY);
	ASSERT_GE(fd, 0);
	uint8_t magic[2];
	ASSERT_EQ(pread(fd, magic, 2, MiB + 1024 + 56), 2);
	close(fd);
	EXPECT_EQ(le16(magic), 0xEF53);
	out = run(bin + " check " + img + " --partition 2 2>&1", &st);
	EXPECT_EQ(st, 1);
	EXPECT_NE(out.find("partition 2 is unused"), std::string::npos) << out;
	run(bin + " make " + tmp.path() + "/bare 8M", &st);
	ASSERT_EQ(st, 0);
	out = run(bin + " check " + tmp.path() + "/bare --partition 1 2>&1", &st);
	EXPECT_EQ(st, 1);
	EXPECT_NE(out.find("no table header"), std::string::npos) << out;
	// Another partitioning program reads the same table, where the host has one.
	if (system("command -v sfdisk >/dev/null 2>&1") == 0) {
		out = run("sfdisk --dump " + img + " 2>&1", &st);
		EXPECT_EQ(st, 0) << out;
		EXPECT_NE(out.find("label: gpt"), std::string::npos) << out;
		EXPECT_NE(out.find("start=        2048, size=       61440, type=0FC63DAF-8483-4772-8E79-3D69D8477DE4"),
			  std::string::npos)
			<< out;
	}
}

} // namespace gpt_test
