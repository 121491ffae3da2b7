// Where an image lives: a file (the command line) or memory (tests and the
// fuzz target). Reads and writes are byte ranges; a read past the end fails.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

namespace zid4img {

// Unrecoverable trouble with the image or the command: the message is the
// whole report.
struct Fatal : std::runtime_error {
	using std::runtime_error::runtime_error;
};

class Device {
public:
	virtual ~Device() = default;
	virtual uint64_t size() const = 0;
	// false when the range is not wholly inside the device or I/O failed
	virtual bool read(uint64_t off, void *buf, size_t len) = 0;
	virtual bool write(uint64_t off, const void *buf, size_t len) = 0;
	virtual void sync() {}
};

class FileDevice : public Device {
public:
	// Opens an existing image; throws Fatal on failure.
	FileDevice(const std::string &path, bool writable);
	// Creates (or truncates) an image of exactly `size` bytes, all zero.
	static FileDevice *create(const std::string &path, uint64_t size);
	~FileDevice() override;
	uint64_t size() const override { return size_; }
	bool read(uint64_t off, void *buf, size_t len) override;
	bool write(uint64_t off, const void *buf, size_t len) override;
	void sync() override;

private:
	FileDevice() = default;
	int fd_ = -1;
	uint64_t size_ = 0;
	std::string path_;
};

class MemDevice : public Device {
public:
	explicit MemDevice(uint64_t size) : data(size) {}
	explicit MemDevice(std::vector<uint8_t> d) : data(std::move(d)) {}
	uint64_t size() const override { return data.size(); }
	bool read(uint64_t off, void *buf, size_t len) override
	{
		if (off > data.size() || len > data.size() - off)
			return false;
		memcpy(buf, data.data() + off, len);
		return true;
	}
	bool write(uint64_t off, const void *buf, size_t len) override
	{
		if (off > data.size() || len > data.size() - off)
			return false;
		memcpy(data.data() + off, buf, len);
		return true;
	}
	std::vector<uint8_t> data;
};

// Little-endian and big-endian field access on byte buffers.
inline uint16_t le16(const void *p)
{
	const uint8_t *b = static_cast<const uint8_t *>(p);
	return (uint16_t)(b[0] | b[1] << 8);
}
inline uint32_t le32(const void *p)
{
	const uint8_t *b = static_cast<const uint8_t *>(p);
	return (uint32_t)b[0] | (uint32_t)b[1] << 8 | (uint32_t)b[2] << 16 | (uint32_t)b[3] << 24;
}
inline uint64_t le64(const void *p)
{
	return (uint64_t)le32(p) | (uint64_t)le32(static_cast<const uint8_t *>(p) + 4) << 32;
}
inline void put_le16(void *p, uint32_t v)
{
	uint8_t *b = static_cast<uint8_t *>(p);
	b[0] = (uint8_t)v;
	b[1] = (uint8_t)(v >> 8);
}
inline void put_le32(void *p, uint32_t v)
{
	uint8_t *b = static_cast<uint8_t *>(p);
	for (int i = 0; i < 4; i++)
		b[i] = (uint8_t)(v >> (8 * i));
}
inline void put_le64(void *p, uint64_t v)
{
	put_le32(p, (uint32_t)v);
	put_le32(static_cast<uint8_t *>(p) + 4, (uint32_t)(v >> 32));
}
inline uint16_t be16(const void *p)
{
	const uint8_t *b = static_cast<const uint8_t *>(p);
	return (uint16_t)(b[0] << 8 | b[1]);
}
inline uint32_t be32(const void *p)
{
	const uint8_t *b = static_cast<const uint8_t *>(p);
	return (uint32_t)b[0] << 24 | (uint32_t)b[1] << 16 | (uint32_t)b[2] << 8 | b[3];
}
inline uint64_t be64(const void *p)
{
	return (uint64_t)be32(p) << 32 | be32(static_cast<const uint8_t *>(p) + 4);
}
inline void put_be16(void *p, uint32_t v)
{
	uint8_t *b = static_cast<uint8_t *>(p);
	b[0] = (uint8_t)(v >> 8);
	b[1] = (uint8_t)v;
}
inline void put_be32(void *p, uint32_t v)
{
	uint8_t *b = static_cast<uint8_t *>(p);
	for (int i = 0; i < 4; i++)
		b[i] = (uint8_t)(v >> (24 - 8 * i));
}
inline void put_be64(void *p, uint64_t v)
{
	put_be32(p, (uint32_t)(v >> 32));
	put_be32(static_cast<uint8_t *>(p) + 4, (uint32_t)v);
}

inline bool is_zero(const void *p, size_t n)
{
	const uint8_t *b = static_cast<const uint8_t *>(p);
	for (size_t i = 0; i < n; i++)
		if (b[i])
			return false;
	return true;
}

// Field offsets of the records, for the byte-level code.
#define ZOFF(type, field) __builtin_offsetof(struct type, field)

} // namespace zid4img
