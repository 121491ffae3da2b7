/* The PC partition table: four primary entries in sector 0 and a chain of
 * extended boot records holding the logical partitions, numbered from 5. */
#include <korvu/printk.h>
#include <korvu/string.h>
#include <korvu/unaligned.h>

#include "check.h"

namespace {

/* One entry of a table sector; integers little-endian. */
struct msdos_partition {
	u8 boot_ind;
	u8 head;
	u8 sector;
	u8 cyl;
	u8 sys_ind;
	u8 end_head;
	u8 end_sector;
	u8 end_cyl;
	u8 start_sect[4];
	u8 nr_sects[4];
} __attribute__((packed));
static_assert(sizeof(struct msdos_partition) == 16);

constexpr unsigned TABLE_OFFSET = 446;
constexpr unsigned SIGNATURE_OFFSET = 510;
constexpr unsigned DISK_SIGNATURE_OFFSET = 440;
/* Links of an extended chain without a data partition before it is taken
 * for a loop. */
constexpr int MAX_LINKS_WITHOUT_DATA = 100;

enum : u8 {
	DOS_EXTENDED_PARTITION = 0x05,
	LINUX_EXTENDED_PARTITION = 0x85,
	WIN98_EXTENDED_PARTITION = 0x0f,
	EFI_PMBR_OSTYPE_EFI_GPT = 0xee,
	DM6_PARTITION = 0x54,
	EZD_PARTITION = 0x55,
	SOLARIS_X86_PARTITION = 0x82,
	NEW_SOLARIS_X86_PARTITION = 0xbf,
	BSD_PARTITION = 0xa5,
	NETBSD_PARTITION = 0xa9,
	OPENBSD_PARTITION = 0xa6,
	MINIX_PARTITION = 0x81,
	UNIXWARE_PARTITION = 0x63,
};

u32 start_sect(const struct msdos_partition *p) { return get_unaligned_le32(p->start_sect); }

u32 nr_sects(const struct msdos_partition *p) { return get_unaligned_le32(p->nr_sects); }

bool is_extended_partition(const struct msdos_partition *p)
{
	return p->sys_ind == DOS_EXTENDED_PARTITION || p->sys_ind == WIN98_EXTENDED_PARTITION ||
	       p->sys_ind == LINUX_EXTENDED_PARTITION;
}

bool msdos_magic_present(const u8 *data) { return data[SIGNATURE_OFFSET] == 0x55 && data[SIGNATURE_OFFSET + 1] == 0xaa; }

const struct msdos_partition *table(const u8 *data)
{
	return reinterpret_cast<const struct msdos_partition *>(data + TABLE_OFFSET);
}

/* An AIX volume label: its magic, no entry of a PC system type, and the
 * LVM record in sector 7. */
bool aix_magic_present(struct parsed_partitions *state, const u8 *data)
{
	static const u8 AIX_LABEL_MAGIC[4] = {0xC9, 0xC2, 0xD4, 0xC1};
	if (memcmp(data, AIX_LABEL_MAGIC, 4))
		return false;
	const struct msdos_partition *pt = table(data);
	for (int slot = 1; slot <= 4; slot++, pt++) {
		switch (pt->sys_ind) {
		case 0x82: case 0x83: case 0x85: case 0x8e: case 0xfd: case 0x05: case 0x0f:
			return false;
		}
	}
	Sector sect;
	const u8 *d = static_cast<const u8 *>(read_part_sector(state, 7, &sect));
	bool ret = false;
	if (d) {
		ret = !memcmp(d, "_LVM", 4);
		put_dev_sector(sect);
	}
	return ret;
}

/* A FAT boot sector written to the whole disk. */
bool fat_valid_media(u8 media) { return media >= 0xf8 || media == 0xf0; }

bool looks_like_fat(const u8 *data)
{
	return get_unaligned_le16(data + 14) != 0 && data[16] != 0 && fat_valid_media(data[21]);
}

void set_info(struct parsed_partitions *state, int slot, u32 disksig)
{
	if (slot >= state->limit)
		return;
	auto &p = state->parts[slot];
	snprintf(p.info.uuid, sizeof(p.info.uuid), "%08x-%02x", disksig, slot);
	p.info.volname[0] = 0;
	p.has_info = true;
}

/* Walks the chain of extended boot records from the outermost extended
 * partition; every link's offset counts from that partition's start. */
void parse_extended(struct parsed_partitions *state, sector_t first_sector, sector_t first_size, u32 disksig)
{
	sector_t this_sector = first_sector, this_size = first_size;
	const sector_t ss = bdev_logical_block_size(state->disk->part0) / 512;
	int loopct = 0;

	for (;;) {
		if (++loopct > MAX_LINKS_WITHOUT_DATA)
			return;
		if (state->next == state->limit)
			return;
		Sector sect;
		const u8 *data = static_cast<const u8 *>(read_part_sector(state, this_sector, &sect));
		if (!data)
			return;
		if (!msdos_magic_present(data)) {
			put_dev_sector(sect);
			return;
		}

		const struct msdos_partition *p = table(data);
		for (int i = 0; i < 4; i++, p++) {
			if (!nr_sects(p) || is_extended_partition(p))
				continue;
			sector_t offs = (sector_t)start_sect(p) * ss;
			sector_t size = (sector_t)nr_sects(p) * ss;
			sector_t position = this_sector + offs;
			/* Entries 3 and 4 of an extended record must lie inside
			 * it and inside the outermost extended partition. */
			if (i >= 2) {
				if (offs + size > this_size)
					continue;
				if (position < first_sector)
					continue;
				if (position + size > first_sector + first_size)
					continue;
			}
			put_partition(state, state->next, position, size);
			set_info(state, state->next, disksig);
			loopct = 0;
			if (++state->next == state->limit) {
				put_dev_sector(sect);
				return;
			}
		}

		p = table(data);
		int i;
		for (i = 0; i < 4; i++, p++)
			if (nr_sects(p) && is_extended_partition(p))
				break;
		if (i == 4) {
			put_dev_sector(sect);
			return;
		}
		this_sector = first_sector + (sector_t)start_sect(p) * ss;
		this_size = (sector_t)nr_sects(p) * ss;
		put_dev_sector(sect);
	}
}

/* The sub-tables some systems keep inside a primary partition: the call
 * is accepted and adds nothing. */
void parse_freebsd(struct parsed_partitions *, sector_t, sector_t, int) {}
void parse_netbsd(struct parsed_partitions *, sector_t, sector_t, int) {}
void parse_openbsd(struct parsed_partitions *, sector_t, sector_t, int) {}
void parse_minix(struct parsed_partitions *, sector_t, sector_t, int) {}
void parse_unixware(struct parsed_partitions *, sector_t, sector_t, int) {}
void parse_solaris_x86(struct parsed_partitions *, sector_t, sector_t, int) {}

struct subtype {
	u8 type;
	void (*parse)(struct parsed_partitions *, sector_t, sector_t, int);
};

const struct subtype subtypes[] = {
	{BSD_PARTITION, parse_freebsd},
	{NETBSD_PARTITION, parse_netbsd},
	{OPENBSD_PARTITION, parse_openbsd},
	{MINIX_PARTITION, parse_minix},
	{UNIXWARE_PARTITION, parse_unixware},
	{SOLARIS_X86_PARTITION, parse_solaris_x86},
	{NEW_SOLARIS_X86_PARTITION, parse_solaris_x86},
};

} // namespace

extern "C" {

void put_partition(struct parsed_partitions *p, int n, sector_t from, sector_t size)
{
	if (n >= p->limit)
		return;
	p->parts[n].from = from;
	p->parts[n].size = size;
	char tmp[1 + DISK_NAME_LEN + 12];
	snprintf(tmp, sizeof(tmp), " %s%d", p->name, n);
	strlcat_pp(p, tmp);
}

int msdos_partition(struct parsed_partitions *state)
{
	const sector_t ss = bdev_logical_block_size(state->disk->part0) / 512;
	Sector sect;
	const u8 *data = static_cast<const u8 *>(read_part_sector(state, 0, &sect));
	if (!data)
		return -1;

	if (aix_magic_present(state, data)) {
		put_dev_sector(sect);
		strlcat_pp(state, " [AIX]");
		return 0;
	}
	if (!msdos_magic_present(data)) {
		put_dev_sector(sect);
		return 0;
	}

	/* A boot indicator other than 0 or 0x80 means this is no table; maybe
	 * a FAT file system on the whole disk. */
	const struct msdos_partition *p = table(data);
	for (int slot = 1; slot <= 4; slot++, p++) {
		if (p->boot_ind != 0 && p->boot_ind != 0x80) {
			if (slot == 1 && looks_like_fat(data)) {
				put_dev_sector(sect);
				strlcat_pp(state, "\n");
				return 1;
			}
			put_dev_sector(sect);
			return 0;
		}
	}
	p = table(data);
	for (int slot = 1; slot <= 4; slot++, p++) {
		if (p->sys_ind == EFI_PMBR_OSTYPE_EFI_GPT) {
			put_dev_sector(sect);
			return 0;
		}
	}

	u32 disksig = get_unaligned_le32(data + DISK_SIGNATURE_OFFSET);
	state->next = 5;
	p = table(data);
	for (int slot = 1; slot <= 4; slot++, p++) {
		sector_t start = (sector_t)start_sect(p) * ss;
		sector_t size = (sector_t)nr_sects(p) * ss;
		if (!size)
			continue;
		if (is_extended_partition(p)) {
			/* The extended partition's own device covers only its
			 * first sectors, so that tools can reach the record without
			 * overlapping the logical partitions. */
			sector_t n = ss > 2 ? ss : 2;
			put_partition(state, slot, start, size < n ? size : n);
			strlcat_pp(state, " <");
			parse_extended(state, start, size, disksig);
			strlcat_pp(state, " >");
			continue;
		}
		put_partition(state, slot, start, size);
		set_info(state, slot, disksig);
		if (p->sys_ind == DM6_PARTITION)
			strlcat_pp(state, "[DM]");
		if (p->sys_ind == EZD_PARTITION)
			strlcat_pp(state, "[EZD]");
	}
	strlcat_pp(state, "\n");

	p = table(data);
	for (int slot = 1; slot <= 4; slot++, p++) {
		if (!nr_sects(p))
			continue;
		for (const auto &st : subtypes)
			if (st.type == p->sys_ind)
				st.parse(state, (sector_t)start_sect(p) * ss, (sector_t)nr_sects(p) * ss, slot);
	}
	put_dev_sector(sect);
	return 1;
}

} // extern "C"
