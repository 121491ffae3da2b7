#include "gpt.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "checksum.h"

namespace zid4img {

namespace {

constexpr uint32_t entry_count = 128, entry_size = 128;
constexpr uint64_t entry_sectors = entry_count * entry_size / gpt_sector;
constexpr uint32_t header_size = 92;

// "Linux file system data", in the table's mixed byte order.
constexpr uint8_t linux_data_type[16] = {0xAF, 0x3D, 0xC6, 0x0F, 0x83, 0x84, 0x72, 0x47,
					 0x8E, 0x79, 0x3D, 0x69, 0xD8, 0x47, 0x7D, 0xE4};

// A version-4 GUID made from the seed and a label, so that the disk's and
// the partition's differ but both follow from the seed.
void derived_guid(const uint8_t seed[16], const char *label, uint8_t out[16])
{
	Sha256 h;
	h.update(seed, 16);
	h.update(label, strlen(label));
	auto d = h.finish();
	memcpy(out, d.data(), 16);
	out[7] = (uint8_t)((out[7] & 0x0F) | 0x40); // the third field is little-endian on disk
	out[8] = (uint8_t)((out[8] & 0x3F) | 0x80);
}

void fill_header(uint8_t *h, uint64_t my_lba, uint64_t alt_lba, uint64_t first_usable, uint64_t last_usable,
		 const uint8_t guid[16], uint64_t entries_lba, uint32_t entries_crc)
{
	memset(h, 0, gpt_sector);
	memcpy(h, "EFI PART", 8);
	put_le32(h + 8, 0x00010000);
	put_le32(h + 12, header_size);
	put_le64(h + 24, my_lba);
	put_le64(h + 32, alt_lba);
	put_le64(h + 40, first_usable);
	put_le64(h + 48, last_usable);
	memcpy(h + 56, guid, 16);
	put_le64(h + 72, entries_lba);
	put_le32(h + 80, entry_count);
	put_le32(h + 84, entry_size);
	put_le32(h + 88, entries_crc);
	put_le32(h + 16, crc32_le(h, header_size));
}

// One table (header at `lba`) read and checked; empty string when sound.
std::string read_table(Device &disk, uint64_t lba, std::vector<uint8_t> *entries, uint32_t *size_of_entry)
{
	uint8_t h[gpt_sector];
	if (!disk.read(lba * gpt_sector, h, sizeof(h)))
		return "cannot read the header at sector " + std::to_string(lba);
	if (memcmp(h, "EFI PART", 8))
		return "no table header at sector " + std::to_string(lba);
	uint32_t hsize = le32(h + 12);
	if (hsize < header_size || hsize > gpt_sector)
		return "the header at sector " + std::to_string(lba) + " gives a bad size";
	uint32_t want = le32(h + 16);
	put_le32(h + 16, 0);
	if (crc32_le(h, hsize) != want)
		return "the header at sector " + std::to_string(lba) + " fails its checksum";
	if (le64(h + 24) != lba)
		return "the header at sector " + std::to_string(lba) + " names another sector as its own";
	uint32_t n = le32(h + 80), esize = le32(h + 84);
	// The entry size is a multiple of 128; the count is bounded by what a
	// disk's table could hold, so a damaged header cannot ask for gigabytes.
	if (esize < 128 || esize % 128 || n == 0 || n > 65536)
		return "the header at sector " + std::to_string(lba) + " gives a bad entry array";
	entries->assign((size_t)n * esize, 0);
	if (!disk.read(le64(h + 72) * gpt_sector, entries->data(), entries->size()))
		return "cannot read the entries the header at sector " + std::to_string(lba) + " names";
	if (crc32_le(entries->data(), entries->size()) != le32(h + 88))
		return "the entries of the table at sector " + std::to_string(lba) + " fail their checksum";
	*size_of_entry = esize;
	return "";
}

} // namespace

GptPartition gpt_write_single(Device &disk, const uint8_t seed[16])
{
	uint64_t sectors = disk.size() / gpt_sector;
	uint64_t first_usable = 2 + entry_sectors;
	if (sectors < first_usable + entry_sectors + 1)
		throw Fatal("the disk is too small for a partition table");
	uint64_t last_usable = sectors - 2 - entry_sectors;
	GptPartition p;
	p.first_lba = gpt_align / gpt_sector;
	uint64_t end = (last_usable + 1) * gpt_sector / gpt_align * gpt_align;
	if (end <= p.offset())
		throw Fatal("the disk is too small for a partition of whole MiBs after the table");
	p.last_lba = end / gpt_sector - 1;

	uint8_t disk_guid[16], part_guid[16];
	derived_guid(seed, "disk", disk_guid);
	derived_guid(seed, "partition 1", part_guid);

	std::vector<uint8_t> entries(entry_count * entry_size, 0);
	uint8_t *e = entries.data();
	memcpy(e, linux_data_type, 16);
	memcpy(e + 16, part_guid, 16);
	put_le64(e + 32, p.first_lba);
	put_le64(e + 40, p.last_lba);
	const char name[] = "root";
	for (size_t i = 0; name[i]; i++)
		put_le16(e + 56 + 2 * i, (uint8_t)name[i]);
	uint32_t entries_crc = crc32_le(entries.data(), entries.size());

	// The protective MBR: one partition of type 0xEE over the whole disk
	// (as much of it as 32 bits of sectors say), so that programs that
	// know only MBRs leave the disk alone.
	uint8_t mbr[gpt_sector] = {};
	uint8_t *m = mbr + 446;
	m[1] = 0x00, m[2] = 0x02, m[3] = 0x00; // CHS of sector 1
	m[4] = 0xEE;
	m[5] = m[6] = m[7] = 0xFF;
	put_le32(m + 8, 1);
	put_le32(m + 12, (uint32_t)std::min<uint64_t>(sectors - 1, 0xFFFFFFFFu));
	mbr[510] = 0x55, mbr[511] = 0xAA;

	uint8_t primary[gpt_sector], backup[gpt_sector];
	uint64_t last = sectors - 1;
	fill_header(primary, 1, last, first_usable, last_usable, disk_guid, 2, entries_crc);
	fill_header(backup, last, 1, first_usable, last_usable, disk_guid, last - entry_sectors, entries_crc);
	if (!disk.write(0, mbr, sizeof(mbr)) || !disk.write(gpt_sector, primary, sizeof(primary)) ||
	    !disk.write(2 * gpt_sector, entries.data(), entries.size()) ||
	    !disk.write((last - entry_sectors) * gpt_sector, entries.data(), entries.size()) ||
	    !disk.write(last * gpt_sector, backup, sizeof(backup)))
		throw Fatal("cannot write the partition table");
	return p;
}

std::string gpt_find(Device &disk, unsigned number, GptPartition *out)
{
	uint64_t sectors = disk.size() / gpt_sector;
	if (sectors < 3)
		return "the disk is too small for a partition table";
	std::vector<uint8_t> entries;
	uint32_t esize = 0;
	std::string why = read_table(disk, 1, &entries, &esize);
	if (!why.empty()) {
		std::string backup = read_table(disk, sectors - 1, &entries, &esize);
		if (!backup.empty())
			return why + "; the backup: " + backup;
	}
	if (number == 0 || number > entries.size() / esize)
		return "the table has no partition " + std::to_string(number);
	const uint8_t *e = entries.data() + (size_t)(number - 1) * esize;
	if (is_zero(e, 16))
		return "partition " + std::to_string(number) + " is unused";
	out->first_lba = le64(e + 32);
	out->last_lba = le64(e + 40);
	if (out->first_lba == 0 || out->last_lba < out->first_lba || out->last_lba >= sectors)
		return "partition " + std::to_string(number) + " lies outside the disk";
	return "";
}

} // namespace zid4img
