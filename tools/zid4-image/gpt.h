// A GUID partition table: written around one partition that spans the
// disk (the root file system of a bootable image), and read back to find
// a partition's byte range, so that every command can work inside it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "device.h"

namespace zid4img {

// Where partitions may lie: the first starts 1 MiB in, and every start is
// a multiple of 1 MiB, as partitioning programs align them.
constexpr uint64_t gpt_sector = 512;
constexpr uint64_t gpt_align = 1 << 20;

struct GptPartition {
	uint64_t first_lba = 0, last_lba = 0; // inclusive
	uint64_t offset() const { return first_lba * gpt_sector; }
	uint64_t length() const { return (last_lba - first_lba + 1) * gpt_sector; }
};

// Writes a protective MBR, the primary table at sector 1 and the backup
// table at the disk's end, with partition 1 from 1 MiB to the last whole
// MiB before the backup. The partition's type is "Linux file system data";
// the disk's and the partition's GUIDs follow from `seed` (16 bytes, say
// the file system's UUID), so that one seed gives the same disk. Throws
// Fatal when the disk has no room for a partition.
GptPartition gpt_write_single(Device &disk, const uint8_t seed[16]);

// Finds partition `number` (from 1) in the primary table, or in the backup
// when the primary's header or entries fail their checksums. Returns an
// empty string on success, otherwise what is wrong.
std::string gpt_find(Device &disk, unsigned number, GptPartition *out);

// A byte range of another device, seen as a device of its own.
class SliceDevice : public Device {
public:
	SliceDevice(Device &d, uint64_t off, uint64_t len) : dev_(d), off_(off), len_(len) {}
	uint64_t size() const override { return len_; }
	bool read(uint64_t off, void *buf, size_t len) override
	{
		return in_range(off, len) && dev_.read(off_ + off, buf, len);
	}
	bool write(uint64_t off, const void *buf, size_t len) override
	{
		return in_range(off, len) && dev_.write(off_ + off, buf, len);
	}
	void sync() override { dev_.sync(); }

private:
	bool in_range(uint64_t off, size_t len) const { return off <= len_ && len <= len_ - off; }
	Device &dev_;
	uint64_t off_, len_;
};

} // namespace zid4img
