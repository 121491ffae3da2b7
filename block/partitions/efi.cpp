/* The GUID partition table: a protective (or hybrid) MBR, a primary header
 * at LBA 1 and a backup header, each with its copy of the entry array and
 * CRC-32s over both; the primary wins when both are good. LBAs count in
 * the disk's logical blocks, the scan's slots in 512-byte sectors. */
#include <korvu/crc32.h>
#include <korvu/init.h>
#include <korvu/printk.h>
#include <korvu/slab.h>
#include <korvu/string.h>

#include "efi.h"

namespace {

constexpr u64 GPT_HEADER_SIGNATURE = 0x5452415020494645ULL; /* "EFI PART" */
constexpr u32 GPT_PRIMARY_PARTITION_TABLE_LBA = 1;
constexpr u8 EFI_PMBR_OSTYPE_EFI_GPT = 0xEE;
constexpr u16 MSDOS_MBR_SIGNATURE = 0xAA55;
/* The largest entry array read, in bytes. */
constexpr u64 MAX_PTES_BYTES = 4194304;

// The GPT checksum is the common CRC-32, whose register starts at all ones and whose result is
// inverted. The seed and the final ~ supply these two steps around crc32_le; without them the sums
// would not match the stored ones.
u32 efi_crc32(const void *buf, size_t len) { return ~crc32_le(~0u, static_cast<const u8 *>(buf), len); }

unsigned int lbs(struct parsed_partitions *state) { return bdev_logical_block_size(state->disk->part0); }

// Capacity counts 512-byte sectors, so it is turned into bytes before the division. 2048 sectors
// are 1048576 bytes: the last LBA is 255 with 4096-byte blocks and 2047 with 512-byte ones.
u64 last_lba(struct parsed_partitions *state)
{
	return ((u64)get_capacity(state->disk) << 9) / lbs(state) - 1;
}

// An all-zero type GUID marks an unused entry, which efi_partition skips.
bool guid_is_zero(const efi_guid &g)
{
	for (u8 b : g.b)
		if (b)
			return false;
	return true;
}

bool pmbr_part_valid(const struct gpt_mbr_record *part)
{
	return part->os_type == EFI_PMBR_OSTYPE_EFI_GPT && part->starting_lba == GPT_PRIMARY_PARTITION_TABLE_LBA;
}

/* 0 when sector 0 is no protective or hybrid MBR. */
int is_pmbr_valid(const struct legacy_mbr *mbr, sector_t total_sectors)
{
	if (mbr->signature != MSDOS_MBR_SIGNATURE)
		return 0;
	int part = -1;
	for (int i = 0; i < 4; i++)
		if (pmbr_part_valid(&mbr->partition_record[i])) {
			part = i;
			break;
		}
	if (part < 0)
		return 0;
	// Any used entry of a type other than 0xEE makes the MBR hybrid. Both kinds are accepted; the
	// difference decides whether the size below is compared and what the debug line says.
	bool hybrid = false;
	for (int i = 0; i < 4; i++) {
		u8 t = mbr->partition_record[i].os_type;
		if (t != 0 && t != EFI_PMBR_OSTYPE_EFI_GPT)
			hybrid = true;
	}
	if (!hybrid) {
		// A size that fits neither the disk nor the 32-bit maximum is logged, but does not make
		// the MBR invalid.
		u32 sz = mbr->partition_record[part].size_in_lba;
		u32 whole = (u32)(total_sectors - 1);
		if (sz != whole && sz != 0xFFFFFFFFu)
			pr_debug("GPT: mbr size in lba (%u) different than whole disk (%u).\n", sz, whole);
	}
	pr_debug("Device has a %s MBR\n", hybrid ? "hybrid" : "protective");
	return 1;
}

// Reports how two valid headers disagree and changes nothing: the caller goes on with the primary
// whatever is found. The LBA fields are compared crosswise, because each header stores its own
// place and that of the other.
void compare_gpts(const struct gpt_header *pgpt, const struct gpt_header *agpt, u64 lastlba)
{
	int error_found = 0;
	auto pair = [](u64 a, u64 b) { pr_warn("GPT:%lld != %lld\n", (long long)a, (long long)b); };
	if (pgpt->my_lba != agpt->alternate_lba) {
		pr_warn("GPT:Primary header LBA != Alt. header alternate_lba\n");
		pair(pgpt->my_lba, agpt->alternate_lba);
		error_found++;
	}
	if (pgpt->alternate_lba != agpt->my_lba) {
		pr_warn("GPT:Primary header alternate_lba != Alt. header my_lba\n");
		pair(pgpt->alternate_lba, agpt->my_lba);
		error_found++;
	}
	if (pgpt->first_usable_lba != agpt->first_usable_lba) {
		pr_warn("GPT:first_usable_lbas don't match.\n");
		pair(pgpt->first_usable_lba, agpt->first_usable_lba);
		error_found++;
	}
	if (pgpt->last_usable_lba != agpt->last_usable_lba) {
		pr_warn("GPT:last_usable_lbas don't match.\n");
		pair(pgpt->last_usable_lba, agpt->last_usable_lba);
		error_found++;
	}
	if (memcmp(&pgpt->disk_guid, &agpt->disk_guid, sizeof(efi_guid))) {
		pr_warn("GPT:disk_guids don't match.\n");
		error_found++;
	}
	if (pgpt->num_partition_entries != agpt->num_partition_entries) {
		pr_warn("GPT:num_partition_entries don't match: 0x%x != 0x%x\n", pgpt->num_partition_entries,
			agpt->num_partition_entries);
		error_found++;
	}
	if (pgpt->sizeof_partition_entry != agpt->sizeof_partition_entry) {
		pr_warn("GPT:sizeof_partition_entry values don't match: 0x%x != 0x%x\n",
			pgpt->sizeof_partition_entry, agpt->sizeof_partition_entry);
		error_found++;
	}
	if (pgpt->partition_entry_array_crc32 != agpt->partition_entry_array_crc32) {
		pr_warn("GPT:partition_entry_array_crc32 values don't match: 0x%x != 0x%x\n",
			pgpt->partition_entry_array_crc32, agpt->partition_entry_array_crc32);
		error_found++;
	}
	// Headers that agree with each other can still both miss the real end of the disk, for example
	// after the disk was enlarged, so each position is also checked against the capacity.
	if (pgpt->alternate_lba != lastlba) {
		pr_warn("GPT:Primary header thinks Alt. header is not at the end of the disk.\n");
		pair(pgpt->alternate_lba, lastlba);
		error_found++;
	}
	if (agpt->my_lba != lastlba) {
		pr_warn("GPT:Alternate GPT header not at the end of the disk.\n");
		pair(agpt->my_lba, lastlba);
		error_found++;
	}
	if (error_found)
		pr_warn("GPT: Use GNU Parted to correct GPT errors.\n");
}

// Returns the entry array, to be released with kvfree, or NULL when it is empty, cannot be
// allocated or is read short. The size is not limited here: is_gpt_valid has to check it against
// MAX_PTES_BYTES first, since it comes from the disk.
struct gpt_entry *alloc_read_gpt_entries(struct parsed_partitions *state, const struct gpt_header *gpt)
{
	u64 count = (u64)gpt->num_partition_entries * gpt->sizeof_partition_entry;
	if (!count)
		return nullptr;
	auto *pte = static_cast<struct gpt_entry *>(kvzalloc(count, GFP_KERNEL));
	if (!pte)
		return nullptr;
	if (read_lba(state, gpt->partition_entry_lba, reinterpret_cast<u8 *>(pte), count) < count) {
		kvfree(pte);
		return nullptr;
	}
	return pte;
}

/* The low 7 bits of each code unit's low byte; what is left unprintable
 * shows as '!'. */
void utf16_le_to_7bit(const struct gpt_entry &e, u8 *out)
{
	constexpr unsigned int size = 36;
	u16 in[size];
	// The entry is a packed structure, so the name is copied into an aligned array before it is
	// read as 16-bit units.
	memcpy(in, reinterpret_cast<const u8 *>(&e) + offsetof(struct gpt_entry, partition_name), sizeof(in));
	out[size] = 0;
	for (unsigned int i = 0; i < size; i++) {
		// Code unit 0x00E9 becomes 0x69 and shows as 'i', while 0x0007 becomes '!'. Zero stays
		// zero and ends the string early; out needs room for 37 bytes.
		u8 c = (u8)(in[i] & 0x7f);
		if (c && !(c >= 0x20 && c < 0x7f))
			c = '!';
		out[i] = c;
	}
}

} // namespace

extern "C" {

int force_gpt;

size_t read_lba(struct parsed_partitions *state, u64 lba, u8 *buffer, size_t count)
{
	// Testing lba before the multiplication keeps the sector number from overflowing. A block past
	// the end is also refused before read_part_sector could set access_beyond_eod, which would
	// turn a scan that finds no table into an error.
	if (!buffer || lba > last_lba(state))
		return 0;
	// With 4096-byte blocks, LBA 1 starts at sector 8.
	sector_t n = lba * (lbs(state) / 512);
	size_t totalreadcount = 0;
	while (count) {
		Sector sect;
		const u8 *data = static_cast<const u8 *>(read_part_sector(state, n++, &sect));
		if (!data)
			break;
		// The last piece may be shorter than a sector: 700 bytes are copied as 512 and then 188.
		size_t copied = count < 512 ? count : 512;
		memcpy(buffer, data, copied);
		// The data lies inside the folio, so the reference is dropped only after the copy.
		put_dev_sector(sect);
		buffer += copied;
		totalreadcount += copied;
		count -= copied;
	}
	return totalreadcount;
}

// Both outputs are NULL unless the result is 1, so a caller may free them either way. Each check
// relies on those before it: the header size is bounded before the checksum runs over it, and the
// other fields are used only once the checksum matches.
int is_gpt_valid(struct parsed_partitions *state, u64 lba, struct gpt_header **gpt, struct gpt_entry **ptes)
{
	*gpt = nullptr;
	*ptes = nullptr;
	const unsigned int bs = lbs(state);
	auto *h = static_cast<struct gpt_header *>(kzalloc(bs, GFP_KERNEL));
	if (!h)
		return 0;
	auto fail = [&]() {
		kfree(h);
		return 0;
	};
	if (read_lba(state, lba, reinterpret_cast<u8 *>(h), bs) < bs)
		return fail();

	if (h->signature != GPT_HEADER_SIGNATURE) {
		pr_debug("GUID Partition Table Header signature is wrong:%lld != %lld\n", (long long)h->signature,
			 (long long)GPT_HEADER_SIGNATURE);
		return fail();
	}
	if (h->header_size > bs) {
		pr_debug("GUID Partition Table Header size is too large: %u > %u\n", h->header_size, bs);
		return fail();
	}
	if (h->header_size < sizeof(struct gpt_header)) {
		pr_debug("GUID Partition Table Header size is too small: %u < %zu\n", h->header_size,
			 sizeof(struct gpt_header));
		return fail();
	}
	// The header's checksum was computed with its own field set to zero, so the field is cleared
	// for the calculation and then put back.
	u32 origcrc = h->header_crc32;
	h->header_crc32 = 0;
	u32 crc = efi_crc32(h, h->header_size);
	h->header_crc32 = origcrc;
	if (crc != origcrc) {
		pr_debug("GUID Partition Table Header CRC is wrong: %x != %x\n", crc, origcrc);
		return fail();
	}
	// A header names the block it was written to; a copy found at another place is rejected even
	// though its checksum is right.
	if (h->my_lba != lba) {
		pr_debug("GPT my_lba incorrect: %lld != %lld\n", (long long)h->my_lba, (long long)lba);
		return fail();
	}
	u64 lastlba = last_lba(state);
	if (h->first_usable_lba > lastlba) {
		pr_debug("GPT: first_usable_lba incorrect: %lld > %lld\n", (long long)h->first_usable_lba,
			 (long long)lastlba);
		return fail();
	}
	if (h->last_usable_lba > lastlba) {
		pr_debug("GPT: last_usable_lba incorrect: %lld > %lld\n", (long long)h->last_usable_lba,
			 (long long)lastlba);
		return fail();
	}
	if (h->last_usable_lba < h->first_usable_lba) {
		pr_debug("GPT: last_usable_lba incorrect: %lld > %lld\n", (long long)h->last_usable_lba,
			 (long long)h->first_usable_lba);
		return fail();
	}
	if (h->sizeof_partition_entry != sizeof(struct gpt_entry)) {
		pr_debug("GUID Partition Entry Size check failed.\n");
		return fail();
	}
	// The product is formed in 64 bits so that it cannot wrap. With 128-byte entries the limit
	// allows 32768 of them.
	u64 pt_size = (u64)h->num_partition_entries * h->sizeof_partition_entry;
	if (pt_size > MAX_PTES_BYTES) {
		pr_debug("GUID Partition Table is too large: %llu > %lu bytes\n", (unsigned long long)pt_size,
			 (unsigned long)MAX_PTES_BYTES);
		return fail();
	}
	struct gpt_entry *p = alloc_read_gpt_entries(state, h);
	if (!p)
		return fail();
	crc = efi_crc32(p, pt_size);
	if (crc != h->partition_entry_array_crc32) {
		pr_debug("GUID Partition Entry Array CRC check failed.\n");
		kvfree(p);
		return fail();
	}
	*gpt = h;
	*ptes = p;
	return 1;
}

// Returns 1 with the slots filled, or 0 to let the next parser try. Read and allocation failures
// also give 0, so they look like a missing table here.
int efi_partition(struct parsed_partitions *state)
{
	const u64 lastlba = last_lba(state);
	if (!force_gpt) {
		auto *mbr = static_cast<struct legacy_mbr *>(kzalloc(sizeof(struct legacy_mbr), GFP_KERNEL));
		if (!mbr)
			return 0;
		// The result needs no check: after a failed read the buffer is still zeroed, and
		// is_pmbr_valid finds no signature in it.
		read_lba(state, 0, reinterpret_cast<u8 *>(mbr), sizeof(*mbr));
		int good_pmbr = is_pmbr_valid(mbr, get_capacity(state->disk));
		kfree(mbr);
		if (!good_pmbr)
			return 0;
	}

	struct gpt_header *pgpt = nullptr, *agpt = nullptr;
	struct gpt_entry *pptes = nullptr, *aptes = nullptr;
	int good_pgpt = is_gpt_valid(state, GPT_PRIMARY_PARTITION_TABLE_LBA, &pgpt, &pptes);
	int good_agpt = 0;
	// The backup is looked up through the primary. When the primary is bad, only the "gpt" option
	// leads to a try at the last block; without it the scan gives up.
	if (good_pgpt)
		good_agpt = is_gpt_valid(state, pgpt->alternate_lba, &agpt, &aptes);
	if (!good_agpt && force_gpt)
		good_agpt = is_gpt_valid(state, lastlba, &agpt, &aptes);
	/* Until block-device operations: no driver tells of another place
	 * for the backup header. */

	if (!good_pgpt && !good_agpt)
		return 0;
	if (good_pgpt && good_agpt)
		compare_gpts(pgpt, agpt, lastlba);

	struct gpt_header *gpt;
	struct gpt_entry *ptes;
	if (good_pgpt) {
		gpt = pgpt;
		ptes = pptes;
		// The backup has served for the comparison and is not needed further. Both pointers are
		// NULL if it was invalid.
		kfree(agpt);
		kvfree(aptes);
		if (!good_agpt)
			pr_warn("Alternate GPT is invalid, using primary GPT.\n");
	} else {
		gpt = agpt;
		ptes = aptes;
		pr_warn("Primary GPT is invalid, using alternate GPT.\n");
	}
	pr_debug("GUID Partition Table is valid!  Yea!\n");

	const u64 ssz = lbs(state) / 512;
	// Entry i goes to slot i + 1, as slot 0 is not a partition. With a limit of 256 the last entry
	// taken is 254, in slot 255. Skipped entries keep their number, so the partitions after them
	// are not renumbered.
	for (u32 i = 0; i < gpt->num_partition_entries && i < (u32)state->limit - 1; i++) {
		const struct gpt_entry &e = ptes[i];
		/* An entry ending before it starts would wrap to a huge size. */
		if (guid_is_zero(e.partition_type_guid) || e.starting_lba > lastlba || e.ending_lba > lastlba ||
		    e.ending_lba < e.starting_lba)
			continue;
		// Both LBAs are inclusive, hence the + 1. With 4096-byte blocks ssz is 8, and an entry
		// from 256 to 511 becomes start 2048 and size 2048.
		put_partition(state, (int)i + 1, e.starting_lba * ssz, (e.ending_lba - e.starting_lba + 1) * ssz);
		auto &info = state->parts[i + 1].info;
		snprintf(info.uuid, sizeof(info.uuid), "%pUl", e.unique_partition_guid.b);
		utf16_le_to_7bit(e, info.volname);
		state->parts[i + 1].has_info = true;
	}
	strlcat_pp(state, "\n");
	kfree(gpt);
	kvfree(ptes);
	return 1;
}

int force_gpt_fn(char *str)
{
	force_gpt = 1;
	return 1;
}

} // extern "C"

__setup("gpt", force_gpt_fn);
