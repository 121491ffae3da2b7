// The checksums the image formats use and the digest of file contents,
// written for this tool alone (the file system has its own).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace zid4img {

// CRC-16 with the reflected polynomial 0xA001, no final inversion.
uint16_t crc16(uint16_t crc, const void *data, size_t len);

// The CRC-32C (Castagnoli, reflected) register continued over the bytes,
// with neither initial nor final inversion: the caller passes the seed.
uint32_t crc32c(uint32_t crc, const void *data, size_t len);

// Convenience for the 4-byte little-endian words that seed many checksums.
uint32_t crc32c_le32(uint32_t crc, uint32_t value);
uint32_t crc32c_le64(uint32_t crc, uint64_t value);
uint32_t crc32c_zeros(uint32_t crc, size_t len);

// The reflected CRC-32 (polynomial 0xEDB88320) of the bytes, with the
// initial and final inversion: the partition table's checksum.
uint32_t crc32_le(const void *data, size_t len);

// The big-endian CRC-32 (polynomial 0x04C11DB7, not reflected), register
// continued from the seed, no final inversion.
uint32_t crc32_be(uint32_t crc, const void *data, size_t len);

class Sha256 {
public:
	Sha256();
	void update(const void *data, size_t len);
	std::array<uint8_t, 32> finish();
	std::string hex();

private:
	void block(const uint8_t *p);
	uint32_t h_[8];
	uint8_t buf_[64];
	size_t fill_ = 0;
	uint64_t total_ = 0;
};

} // namespace zid4img
