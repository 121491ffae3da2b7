// Partition tables written by the host's own partitioning tools (sfdisk
// for MBR, sgdisk and sfdisk for GPT), read back through the disk's page
// cache by the table parsers; damaged copies built from them show which
// header wins, and hand-built extended chains show the loop limits.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

#include <host/log_capture.h>
#include <korvu/blkdev.h>
#include <korvu/crc32.h>
#include <korvu/dcache.h>
#include <korvu/err.h>
#include <korvu/kdev_t.h>
#include <korvu/numa.h>
#include <korvu/pagemap.h>
#include <korvu/unaligned.h>

#include "../partitions/efi.h"
#include "block_harness.h"

namespace partitions_test {

/* The image the disk's page cache is filled from. */
std::vector<u8> image;

int read_image_folio(struct file *, struct folio *folio)
{
	size_t off = (size_t)folio->index * PAGE_SIZE;
	bool ok = off + PAGE_SIZE <= image.size();
	if (ok)
		memcpy(folio_address(folio), image.data() + off, PAGE_SIZE);
	folio_end_read(folio, ok);
	return ok ? 0 : -EIO;
}

const struct address_space_operations image_aops = {.read_folio = read_image_folio};

/* Runs a host partitioning tool on a sparse file of the given size and
 * returns what it wrote; IMG in the command and the input names the file. */
std::vector<u8> make_image(size_t bytes, const std::string &command, const std::string &input = "")
{
	/* Not ending in a digit, so that its partitions are IMG1, IMG2... */
	char path[] = "/tmp/korvu-part-XXXXXX.img";
	int fd = mkstemps(path, 4);
	EXPECT_GE(fd, 0);
	EXPECT_EQ(ftruncate(fd, (off_t)bytes), 0);
	close(fd);
	/* Each search starts after the name just put in: the random part of
	 * the name may itself spell IMG. */
	auto expand = [&](std::string t) {
		for (size_t at = 0; (at = t.find("IMG", at)) != std::string::npos; at += sizeof(path) - 1)
			t.replace(at, 3, path);
		return t;
	};
	std::string cmd = expand(command) + " >/dev/null 2>&1";
	FILE *p = popen(cmd.c_str(), "w");
	EXPECT_NE(p, nullptr);
	fputs(expand(input).c_str(), p);
	EXPECT_EQ(pclose(p), 0) << cmd;
	std::vector<u8> out(bytes);
	FILE *f = fopen(path, "rb");
	EXPECT_EQ(fread(out.data(), 1, bytes, f), bytes);
	fclose(f);
	unlink(path);
	return out;
}

/* A table from an sfdisk script, loaded and written by fdisk with the given
 * logical block size (sfdisk itself writes 512-byte sectors only). */
std::vector<u8> fdisk_image(size_t bytes, unsigned lbs, const std::string &script)
{
	char path[] = "/tmp/korvu-part-XXXXXX";
	int fd = mkstemp(path);
	EXPECT_GE(fd, 0);
	close(fd);
	std::string cmd = "cat > " + std::string(path) + " && printf 'I\\n" + path + "\\nw\\n' | fdisk -b " +
			  std::to_string(lbs) + " IMG && fdisk -b " + std::to_string(lbs) + " -l IMG | grep -q IMG1";
	std::vector<u8> out = make_image(bytes, cmd, script);
	unlink(path);
	return out;
}

using block_harness::init_block_layer;

u32 crc(const void *p, size_t n) { return ~crc32_le(~0u, static_cast<const u8 *>(p), n); }

/* Rewrites the CRCs of the header at LBA lba after a test changed it or
 * its entries. */
void reseal_gpt(std::vector<u8> &img, unsigned lbs, u64 lba)
{
	auto *h = reinterpret_cast<struct gpt_header *>(img.data() + lba * lbs);
	h->partition_entry_array_crc32 =
		crc(img.data() + h->partition_entry_lba * lbs, (size_t)h->num_partition_entries * 128);
	h->header_crc32 = 0;
	h->header_crc32 = crc(h, h->header_size);
}

class Partitions : public ::testing::TestWithParam<unsigned> {
protected:
	static void SetUpTestSuite()
	{
		init_block_layer();
	}

	void TearDown() override
	{
		if (state && !IS_ERR(state))
			free_partitions(state);
		if (disk)
			put_disk(disk);
		image.clear();
	}

	/* A disk of the image's size (or capacity sectors) named name,
	 * scanned. */
	void scan(const char *name = "sda", sector_t capacity = 0)
	{
		struct queue_limits lim = {};
		lim.logical_block_size = GetParam();
		disk = __blk_alloc_disk(&lim, NUMA_NO_NODE, nullptr);
		ASSERT_FALSE(IS_ERR(disk));
		strscpy(disk->disk_name, name, sizeof(disk->disk_name));
		set_capacity(disk, capacity ? capacity : image.size() / 512);
		disk->part0->bd_mapping->a_ops = &image_aops;
		log.clear();
		state = check_partition(disk);
	}

	struct Slot {
		sector_t from, size;
		bool operator==(const Slot &) const = default;
	};

	std::vector<std::pair<int, Slot>> slots() const
	{
		std::vector<std::pair<int, Slot>> out;
		for (int i = 1; i < state->limit; i++)
			if (state->parts[i].size)
				out.push_back({i, {state->parts[i].from, state->parts[i].size}});
		return out;
	}

	unsigned lbs() const { return GetParam(); }
	/* The LBA of 512-byte sector n. */
	std::string lba(sector_t n) const { return std::to_string(n / ss()); }
	/* 512-byte sectors per logical block. */
	sector_t ss() const { return GetParam() / 512; }
	std::vector<u8> table(size_t bytes, const std::string &script) const { return fdisk_image(bytes, lbs(), script); }

	struct gendisk *disk = nullptr;
	struct parsed_partitions *state = nullptr;
	LogCapture log;
};

constexpr size_t MiB = 1 << 20;

TEST_P(Partitions, FourPrimaryMbrPartitions)
{
	image = table(8 * MiB,
			   "label: dos\nlabel-id: 0x1234abcd\n"
			   "start=64, size=64, type=83\nstart=128, size=128, type=a5\n"
			   "start=256, size=32, type=82\nstart=512, size=64, type=83\n");
	scan();
	ASSERT_NE(state, nullptr);
	ASSERT_FALSE(IS_ERR(state));
	EXPECT_EQ(slots(), (std::vector<std::pair<int, Slot>>{{1, {64 * ss(), 64 * ss()}},
							     {2, {128 * ss(), 128 * ss()}},
							     {3, {256 * ss(), 32 * ss()}},
							     {4, {512 * ss(), 64 * ss()}}}));
	EXPECT_STREQ(state->pp_buf, " sda: sda1 sda2 sda3 sda4\n");
	EXPECT_STREQ(state->parts[1].info.uuid, "1234abcd-01");
	EXPECT_NE(log.text().find(" sda: sda1 sda2 sda3 sda4\n"), std::string::npos);
}

TEST_P(Partitions, ExtendedChainGivesLogicalPartitionsFromFive)
{
	image = table(8 * MiB,
			   "label: dos\nlabel-id: 0x1234abcd\n"
			   "IMG1 : start=64, size=64, type=83\nIMG2 : start=256, size=1024, type=5\n"
			   "IMG5 : size=64, type=83\nIMG6 : size=64, type=83\nIMG7 : size=64, type=82\n");
	scan();
	ASSERT_NE(state, nullptr);
	ASSERT_FALSE(IS_ERR(state));
	EXPECT_STREQ(state->pp_buf, " sda: sda1 sda2 < sda5 sda6 sda7 >\n");
	/* The extended partition's own device is just its first sectors. */
	EXPECT_EQ(state->parts[2].from, 256 * ss());
	EXPECT_EQ(state->parts[2].size, lbs() == 512 ? 2u : ss());
	sector_t prev_end = 256 * ss();
	for (int n = 5; n <= 7; n++) {
		EXPECT_EQ(state->parts[n].size, 64 * ss()) << n;
		EXPECT_GT(state->parts[n].from, prev_end) << n;
		EXPECT_LE(state->parts[n].from + state->parts[n].size, (256 + 1024) * ss()) << n;
		prev_end = state->parts[n].from + state->parts[n].size;
	}
	EXPECT_STREQ(state->parts[5].info.uuid, "1234abcd-05");
}

/* A hand-made extended record at sector s: one data entry (when data) at
 * offset 1 of size 1, and a link to the record at next (relative to the
 * outermost extended partition at base). */
void put_ebr(std::vector<u8> &img, unsigned lbs, u32 s, bool data, u32 next, u32 base)
{
	u8 *r = img.data() + (size_t)s * lbs;
	memset(r + 446, 0, 64);
	if (data) {
		r[446 + 4] = 0x83;
		put_unaligned_le32(1, r + 446 + 8);
		put_unaligned_le32(1, r + 446 + 12);
	}
	r[462 + 4] = 0x05;
	put_unaligned_le32(next - base, r + 462 + 8);
	put_unaligned_le32(2, r + 462 + 12);
	r[510] = 0x55;
	r[511] = 0xaa;
}

void put_mbr_extended(std::vector<u8> &img, u32 start, u32 size)
{
	memset(img.data() + 446, 0, 64);
	img[446 + 4] = 0x05;
	put_unaligned_le32(start, img.data() + 446 + 8);
	put_unaligned_le32(size, img.data() + 446 + 12);
	img[510] = 0x55;
	img[511] = 0xaa;
}

TEST_P(Partitions, ExtendedChainLoopsAreCut)
{
	struct Case {
		const char *what;
		bool data;
		u32 records;
		int last_slot; /* highest slot filled, 0 for none */
	};
	const Case cases[] = {
		/* A record linking to itself with no data partition. */
		{"self loop", false, 1, 0},
		/* 300 records each holding one data partition: numbering stops
		 * at the last slot. */
		{"long chain", true, 300, 255},
		/* A loop of three records with data: filled until the slots run
		 * out, the same partitions over and over. */
		{"data loop", true, 3, 255},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		image.assign(4 * MiB, 0);
		const u32 base = 16, span = 4 * MiB / lbs() - base;
		put_mbr_extended(image, base, span);
		for (u32 i = 0; i < c.records; i++) {
			u32 s = base + 2 * i;
			u32 next = i + 1 < c.records ? s + 2 : base;
			put_ebr(image, lbs(), s, c.data, next, base);
		}
		scan();
		ASSERT_NE(state, nullptr);
		ASSERT_FALSE(IS_ERR(state));
		int last = 0;
		for (int i = 5; i < state->limit; i++)
			if (state->parts[i].size)
				last = i;
		EXPECT_EQ(last, c.last_slot);
		free_partitions(state);
		state = nullptr;
		put_disk(disk);
		disk = nullptr;
	}
}

TEST_P(Partitions, WholeDiskFatAndDeclinedTables)
{
	/* A FAT boot sector: no table, but recognised as the whole disk. */
	image.assign(1 * MiB, 0);
	image[0] = 0xeb;
	image[14] = 1;
	image[16] = 2;
	image[21] = 0xf8;
	image[446] = 0x29; /* boot indicator garbage */
	image[510] = 0x55;
	image[511] = 0xaa;
	scan();
	ASSERT_NE(state, nullptr);
	ASSERT_FALSE(IS_ERR(state));
	EXPECT_TRUE(slots().empty());
	EXPECT_STREQ(state->pp_buf, " sda:\n");
	free_partitions(state);
	put_disk(disk);
	disk = nullptr;

	/* No signature: both parsers decline, nothing is reported. */
	image.assign(1 * MiB, 0);
	scan();
	EXPECT_EQ(state, nullptr);
	EXPECT_EQ(log.text().find("sda"), std::string::npos);
}

TEST_P(Partitions, UnreadableDiskFailsTheScan)
{
	image.clear(); /* every read fails */
	scan("sda", 2048);
	ASSERT_TRUE(IS_ERR(state));
	EXPECT_NE(log.text().find(" sda: unable to read partition table\n"), std::string::npos);
	state = nullptr;
}

std::string sgdisk_gpt()
{
	return "sgdisk -U 0bad0000-1111-2222-3333-444455556666 "
	       "-n 1:2048:+1M -t 1:8300 -c 1:boot -u 1:01020304-0506-0708-090a-0b0c0d0e0f10 "
	       "-n 2:0:+2M -t 2:8200 -c 2:swap IMG";
}

TEST_P(Partitions, GptFromTheHostTools)
{
	if (lbs() == 512)
		image = make_image(8 * MiB, sgdisk_gpt());
	else
		image = table(16 * MiB,
				   "label: gpt\nstart=" + lba(2048) + ", size=" + lba(2048) +
					   ", type=0FC63DAF-8483-4772-8E79-3D69D8477DE4, "
				   "uuid=01020304-0506-0708-090A-0B0C0D0E0F10, name=boot\n"
				   "start=" + lba(4096) + ", size=" + lba(4096) + ", type=0657FD6D-A4AB-43C4-84E5-0933C84B4F4F, name=swap\n");
	scan("nvme0n1");
	ASSERT_NE(state, nullptr);
	ASSERT_FALSE(IS_ERR(state));
	EXPECT_STREQ(state->pp_buf, " nvme0n1: p1 p2\n");
	/* With 4 KiB blocks, LBAs 256-511 are sectors 2,048 to 4,095. */
	EXPECT_EQ(slots(), (std::vector<std::pair<int, Slot>>{{1, {2048, 2048}}, {2, {4096, 4096}}}));
	EXPECT_STREQ(state->parts[1].info.uuid, "01020304-0506-0708-090a-0b0c0d0e0f10");
	EXPECT_STREQ(reinterpret_cast<const char *>(state->parts[1].info.volname), "boot");
	EXPECT_STREQ(reinterpret_cast<const char *>(state->parts[2].info.volname), "swap");
	EXPECT_TRUE(state->parts[2].has_info);
	EXPECT_EQ(log.text().find("GPT:"), std::string::npos) << log.text();
}

TEST_P(Partitions, DamagedGptHeaders)
{
	auto gpt = [&] {
		return lbs() == 512 ? make_image(8 * MiB, sgdisk_gpt())
				    : table(8 * MiB, "label: gpt\nstart=" + lba(2048) + ", size=" + lba(2048) + ", name=boot\n");
	};
	const std::vector<u8> good = gpt();
	const u64 last = good.size() / lbs() - 1;
	struct Case {
		const char *what;
		void (*damage)(std::vector<u8> &, unsigned lbs, u64 last);
		const char *message;
		bool found;
		/* The boot option "gpt". */
		bool force = false;
	};
	auto primary_crc = [](std::vector<u8> &img, unsigned lbs, u64) { img[lbs + 16] ^= 1; };
	auto primary_entries = [](std::vector<u8> &img, unsigned lbs, u64) {
		auto *h = reinterpret_cast<struct gpt_header *>(img.data() + lbs);
		img[h->partition_entry_lba * lbs + 60] ^= 1;
	};
	const Case cases[] = {
		/* The backup is found through the primary header only, unless
		 * "gpt" makes the parser look at the last LBA; the MBR parser
		 * leaves a protective MBR alone. */
		{"primary header CRC", primary_crc, nullptr, false},
		{"primary header CRC, gpt", primary_crc, "Primary GPT is invalid, using alternate GPT.\n", true, true},
		{"primary entries CRC, gpt", primary_entries, "Primary GPT is invalid, using alternate GPT.\n", true,
		 true},
		{"backup header signature", [](std::vector<u8> &img, unsigned lbs, u64 last) { img[last * lbs] = 'X'; },
		 "Alternate GPT is invalid, using primary GPT.\n", true},
		{"both headers",
		 [](std::vector<u8> &img, unsigned lbs, u64 last) {
			 img[lbs + 16] ^= 1;
			 img[last * lbs + 16] ^= 1;
		 },
		 nullptr, false},
		{"entry size not 128",
		 [](std::vector<u8> &img, unsigned lbs, u64 last) {
			 for (u64 lba : {u64(1), last}) {
				 reinterpret_cast<struct gpt_header *>(img.data() + lba * lbs)->sizeof_partition_entry = 64;
				 reseal_gpt(img, lbs, lba);
			 }
		 },
		 nullptr, false},
		{"my_lba wrong in primary",
		 [](std::vector<u8> &img, unsigned lbs, u64) {
			 reinterpret_cast<struct gpt_header *>(img.data() + lbs)->my_lba = 2;
			 reseal_gpt(img, lbs, 1);
		 },
		 "Primary GPT is invalid, using alternate GPT.\n", true, true},
		/* An MBR without its 0xEE record hides the GPT: the MBR parser
		 * reads the record as an ordinary partition from LBA 1. */
		{"no protective record", [](std::vector<u8> &img, unsigned, u64) { img[446 + 4] = 0x83; }, nullptr, true},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		image = good;
		c.damage(image, lbs(), last);
		force_gpt = c.force;
		scan();
		force_gpt = 0;
		if (!c.found) {
			EXPECT_EQ(state, nullptr);
		} else {
			ASSERT_NE(state, nullptr);
			ASSERT_FALSE(IS_ERR(state));
			if (c.message) {
				EXPECT_NE(log.text().find(c.message), std::string::npos) << log.text();
				EXPECT_EQ(state->parts[1].from, 2048u);
				EXPECT_EQ(std::string(reinterpret_cast<const char *>(state->parts[1].info.volname)), "boot");
			} else {
				EXPECT_STREQ(state->pp_buf, " sda: sda1\n");
				EXPECT_EQ(state->parts[1].from, ss());
			}
			free_partitions(state);
		}
		state = nullptr;
		put_disk(disk);
		disk = nullptr;
	}
}

TEST_P(Partitions, GptCopiedOntoALargerDisk)
{
	image = lbs() == 512 ? make_image(8 * MiB, sgdisk_gpt())
			     : table(8 * MiB, "label: gpt\nstart=" + lba(2048) + ", size=" + lba(2048) + ", name=boot\n");
	image.resize(16 * MiB);
	scan();
	ASSERT_NE(state, nullptr);
	ASSERT_FALSE(IS_ERR(state));
	EXPECT_NE(log.text().find("GPT:Alternate GPT header not at the end of the disk.\n"), std::string::npos);
	EXPECT_NE(log.text().find("GPT:Primary header thinks Alt. header is not at the end of the disk.\n"),
		  std::string::npos);
	EXPECT_NE(log.text().find("GPT: Use GNU Parted to correct GPT errors.\n"), std::string::npos);
	EXPECT_EQ(state->parts[1].from, 2048u);
}

TEST_P(Partitions, GptEntryNamesAndCounts)
{
	image = lbs() == 512 ? make_image(8 * MiB, sgdisk_gpt())
			     : table(8 * MiB, "label: gpt\nstart=" + lba(2048) + ", size=" + lba(2048) + ", name=boot\n");
	auto *h = reinterpret_cast<struct gpt_header *>(image.data() + lbs());
	auto *e = reinterpret_cast<struct gpt_entry *>(image.data() + h->partition_entry_lba * lbs());
	/* 0xE9 loses its high bit; a control character shows as '!'. */
	const u16 name[] = {'a', 0x00E9, 0x0007, 'z', 0};
	memcpy(reinterpret_cast<u8 *>(&e[0]) + 56, name, sizeof(name));
	/* An entry that ends before it starts is not a partition. */
	e[2] = e[0];
	e[2].starting_lba = 300;
	e[2].ending_lba = 299;
	reseal_gpt(image, lbs(), 1);
	scan();
	ASSERT_NE(state, nullptr);
	ASSERT_FALSE(IS_ERR(state));
	EXPECT_STREQ(reinterpret_cast<const char *>(state->parts[1].info.volname), "ai!z");
	EXPECT_EQ(state->parts[3].size, 0u);
}

TEST_P(Partitions, GptWithMoreEntriesThanSlots)
{
	/* 300 entries in the table, every one in use: slots end at 255. */
	image = table(8 * MiB, "label: gpt\ntable-length: 300\nstart=" + lba(2048) + ", size=8\n");
	auto *h = reinterpret_cast<struct gpt_header *>(image.data() + lbs());
	ASSERT_EQ(h->num_partition_entries, 300u);
	auto *e = reinterpret_cast<struct gpt_entry *>(image.data() + h->partition_entry_lba * lbs());
	for (int i = 1; i < 300; i++) {
		e[i] = e[0];
		e[i].starting_lba = e[0].starting_lba + (u64)i;
		e[i].ending_lba = e[i].starting_lba;
	}
	reseal_gpt(image, lbs(), 1);
	scan();
	ASSERT_NE(state, nullptr);
	ASSERT_FALSE(IS_ERR(state));
	EXPECT_EQ(slots().size(), 255u);
	EXPECT_EQ(slots().back().first, 255);
}

TEST_P(Partitions, HybridMbrIsAccepted)
{
	/* sgdisk writes 512-byte sectors only; elsewhere the hybrid record
	 * is added by hand. */
	if (lbs() == 512) {
		image = make_image(8 * MiB, sgdisk_gpt() + " && sgdisk -h 1 IMG");
	} else {
		image = table(8 * MiB, "label: gpt\nstart=" + lba(2048) + ", size=" + lba(2048) + "\nstart=" +
					       lba(4096) + ", size=" + lba(4096) + "\n");
		u8 *r = image.data() + 446 + 16;
		r[4] = 0x83;
		put_unaligned_le32(2048 / ss(), r + 8);
		put_unaligned_le32(2048 / ss(), r + 12);
	}
	scan();
	ASSERT_NE(state, nullptr);
	ASSERT_FALSE(IS_ERR(state));
	EXPECT_STREQ(state->pp_buf, " sda: sda1 sda2\n");
	EXPECT_EQ(log.text().find("GPT:"), std::string::npos);
}

/* The scan proper: partitions become block devices of the disk, with
 * their numbers, and are dropped and found again on a rescan. */
class PartitionScan : public ::testing::Test {
protected:
	static void SetUpTestSuite()
	{
		init_block_layer();
	}

	void SetUp() override
	{
		disk = __blk_alloc_disk(nullptr, NUMA_NO_NODE, nullptr);
		ASSERT_FALSE(IS_ERR(disk));
		strscpy(disk->disk_name, "sda", sizeof(disk->disk_name));
		disk->major = 8;
		disk->first_minor = 16;
		disk->minors = 16;
		disk->part0->bd_mapping->a_ops = &image_aops;
	}

	void TearDown() override
	{
		drop_all();
		put_disk(disk);
		image.clear();
	}

	void drop_all()
	{
		unsigned long idx;
		void *entry;
		mutex_lock(&disk->open_mutex);
		xa_for_each_start(&disk->part_tbl, idx, entry, 1)
			drop_partition(static_cast<struct block_device *>(entry));
		mutex_unlock(&disk->open_mutex);
	}

	int rescan(bool invalidate = false, sector_t capacity = 0)
	{
		set_capacity(disk, capacity ? capacity : image.size() / 512);
		/* What the disk's cache held of the old table must not be read. */
		invalidate_bdev(disk->part0);
		log.clear();
		mutex_lock(&disk->open_mutex);
		int ret = bdev_disk_changed(disk, invalidate);
		mutex_unlock(&disk->open_mutex);
		return ret;
	}

	struct Part {
		unsigned long partno;
		dev_t dev;
		sector_t start, sectors;
		bool operator==(const Part &) const = default;
	};

	std::vector<Part> parts()
	{
		std::vector<Part> out;
		unsigned long idx;
		void *entry;
		xa_for_each_start(&disk->part_tbl, idx, entry, 1)
		{
			auto *b = static_cast<struct block_device *>(entry);
			EXPECT_EQ(bdev_partno(b), idx);
			EXPECT_EQ(b->bd_disk, disk);
			out.push_back({idx, b->bd_dev, b->bd_start_sect, b->bd_nr_sectors});
		}
		return out;
	}

	struct gendisk *disk = nullptr;
	LogCapture log;
};

const char extended_table[] = "label: dos\nIMG1 : start=64, size=64, type=83\nIMG2 : start=256, size=1024, type=5\n"
			      "IMG5 : size=64, type=83\nIMG6 : size=64, type=83\n";

TEST_F(PartitionScan, PartitionsBecomeDevicesOfTheDisk)
{
	image = fdisk_image(1 * MiB, 512, extended_table);
	ASSERT_EQ(rescan(), 0);
	auto found = parts();
	ASSERT_EQ(found.size(), 4u);
	EXPECT_EQ(found[0], (Part{1, MKDEV(8, 17), 64, 64}));
	EXPECT_EQ(found[1], (Part{2, MKDEV(8, 18), 256, 2}));
	EXPECT_EQ(found[2].dev, MKDEV(8, 21));
	EXPECT_EQ(found[3].dev, MKDEV(8, 22));
	EXPECT_EQ(found[2].sectors, 64u);
	EXPECT_NE(log.text().find(" sda: sda1 sda2 < sda5 sda6 >\n"), std::string::npos);

	/* A rescan of a changed table drops what is gone. */
	image = fdisk_image(1 * MiB, 512, "label: dos\nstart=128, size=32, type=83\n");
	ASSERT_EQ(rescan(), 0);
	EXPECT_EQ(parts(), (std::vector<Part>{{1, MKDEV(8, 17), 128, 32}}));

	/* Invalidating empties the disk. */
	ASSERT_EQ(rescan(true), 0);
	EXPECT_TRUE(parts().empty());
	EXPECT_EQ(get_capacity(disk), 0u);
}

TEST_F(PartitionScan, NumbersBeyondTheMinorsAreExtended)
{
	disk->minors = 1;
	image = fdisk_image(1 * MiB, 512, extended_table);
	ASSERT_EQ(rescan(), 0);
	auto found = parts();
	ASSERT_EQ(found.size(), 4u);
	for (size_t i = 0; i < found.size(); i++) {
		EXPECT_EQ(MAJOR(found[i].dev), (unsigned)BLOCK_EXT_MAJOR);
		for (size_t j = 0; j < i; j++)
			EXPECT_NE(found[i].dev, found[j].dev);
	}
}

TEST_F(PartitionScan, RescanWhilePartitionOpenIsRefused)
{
	image = fdisk_image(1 * MiB, 512, extended_table);
	ASSERT_EQ(rescan(), 0);
	disk->open_partitions = 1;
	EXPECT_EQ(rescan(), -EBUSY);
	EXPECT_EQ(parts().size(), 4u);
	disk->open_partitions = 0;
}

TEST_F(PartitionScan, TablesBeyondTheEndAreCut)
{
	/* A table written for 4 MiB on a disk of 2 MiB: the partition across
	 * the end is cut to it, the one past it is left out. */
	image = fdisk_image(4 * MiB, 512, "label: dos\nstart=2048, size=2048, type=83\nstart=4096, size=2048, type=83\n");
	ASSERT_EQ(rescan(false, 5000), 0);
	EXPECT_EQ(parts(), (std::vector<Part>{{1, MKDEV(8, 17), 2048, 2048}, {2, MKDEV(8, 18), 4096, 5000 - 4096}}));
	EXPECT_NE(log.text().find("sda: p2 size 2048 extends beyond EOD, truncated\n"), std::string::npos) << log.text();
	ASSERT_EQ(rescan(false, 4000), 0);
	EXPECT_EQ(parts(), (std::vector<Part>{{1, MKDEV(8, 17), 2048, 4000 - 2048}}));
	EXPECT_NE(log.text().find("sda: p2 start 4096 is beyond EOD, truncated\n"), std::string::npos) << log.text();

	/* A GPT whose backup entries run past the end still gives its
	 * partitions from the primary. */
	image = make_image(4 * MiB, sgdisk_gpt().replace(sgdisk_gpt().find("+2M"), 3, "+1M"));
	auto *backup = reinterpret_cast<struct gpt_header *>(image.data() + (4 * MiB - 512));
	backup->partition_entry_lba = 4 * MiB / 512 - 2;
	backup->header_crc32 = 0;
	backup->header_crc32 = crc(backup, backup->header_size);
	ASSERT_EQ(rescan(), 0);
	EXPECT_NE(log.text().find("Alternate GPT is invalid, using primary GPT.\n"), std::string::npos);
	EXPECT_NE(log.text().find("sda: partition table partially beyond EOD, truncated\n"), std::string::npos)
		<< log.text();
	EXPECT_EQ(parts().size(), 2u);
}

/* A driver that can reach past its reported capacity: the first scan
 * that meets the end asks it once and starts over; later scans cut. */
sector_t native_sectors;
void unlock_to_native(struct gendisk *d) { set_capacity(d, native_sectors); }
const struct block_device_operations unlocking_fops = {.unlock_native_capacity = unlock_to_native};

TEST_F(PartitionScan, NativeCapacityIsUnlockedOnce)
{
	image = fdisk_image(4 * MiB, 512, "label: dos\nstart=2048, size=2048, type=83\nstart=4096, size=2048, type=83\n");
	native_sectors = 4 * MiB / 512;
	disk->fops = &unlocking_fops;
	ASSERT_EQ(rescan(false, 5000), 0);
	EXPECT_NE(log.text().find("sda: p2 size 2048 extends beyond EOD, enabling native capacity\n"), std::string::npos)
		<< log.text();
	EXPECT_EQ(get_capacity(disk), native_sectors);
	EXPECT_EQ(parts(), (std::vector<Part>{{1, MKDEV(8, 17), 2048, 2048}, {2, MKDEV(8, 18), 4096, 2048}}));
	ASSERT_EQ(rescan(false, 5000), 0);
	EXPECT_NE(log.text().find("sda: p2 size 2048 extends beyond EOD, truncated\n"), std::string::npos) << log.text();
	EXPECT_EQ(parts(), (std::vector<Part>{{1, MKDEV(8, 17), 2048, 2048}, {2, MKDEV(8, 18), 4096, 5000 - 4096}}));
	disk->fops = nullptr;
}

INSTANTIATE_TEST_SUITE_P(LogicalBlock, Partitions, ::testing::Values(512u, 1024u, 4096u));

} // namespace partitions_test
