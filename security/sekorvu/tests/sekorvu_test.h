/* Host tests of the type-enforcement policy engine: the object caches made
 * once per program, and a little-endian byte writer for stored forms. */
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "../ss/policydb.h"

void sekorvu_test_caches();

/* The set bits of a bitmap, in the walk's order. */
std::set<uint32_t> bits_of(const struct ebitmap *e);

class Bytes {
public:
	Bytes &u8(uint8_t v)
	{
		b_.push_back(v);
		return *this;
	}
	Bytes &u16(uint16_t v) { return u8(v & 0xff).u8(v >> 8); }
	Bytes &u32(uint32_t v) { return u16(v & 0xffff).u16(v >> 16); }
	Bytes &u64(uint64_t v) { return u32((uint32_t)v).u32((uint32_t)(v >> 32)); }
	Bytes &raw(const std::string &s)
	{
		b_.insert(b_.end(), s.begin(), s.end());
		return *this;
	}
	/* A length-prefixed name as most records store it. */
	Bytes &name(const std::string &s) { return u32((uint32_t)s.size()).raw(s); }
	Bytes &append(const Bytes &o)
	{
		b_.insert(b_.end(), o.b_.begin(), o.b_.end());
		return *this;
	}
	/* A stored bitmap holding these bit numbers. */
	Bytes &ebitmap(const std::vector<uint32_t> &bits);

	std::vector<uint8_t> &data() { return b_; }
	const std::vector<uint8_t> &data() const { return b_; }
	size_t size() const { return b_.size(); }
	/* A cursor over a private copy, so that a test may keep the bytes. */
	struct policy_file file()
	{
		return {reinterpret_cast<char *>(b_.data()), b_.size()};
	}

private:
	std::vector<uint8_t> b_;
};
