/*
 * Builds ELF notes as byte strings and checks what build_id_parse_buf makes of them, then checks
 * the bounds and error codes of a freader over plain memory. Both parser tests use the same note
 * helpers and pass the bytes together with their length.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include <korvu/buildid.h>
#include <korvu/errno.h>

namespace buildid_test {

namespace {

void put32(std::string &s, uint32_t v) { s.append((const char *)&v, 4); }

// One ELF note: header, name and descriptor, each padded to 4 bytes.
std::string note(uint32_t type, const std::string &name, const std::string &desc)
{
	std::string s;
	put32(s, (uint32_t)name.size());
	put32(s, (uint32_t)desc.size());
	put32(s, type);
	s += name;
	// A 3-byte name ends at 15 and is padded to 16, while the size field still says 3.
	s.resize((s.size() + 3) & ~3ul, '\0');
	s += desc;
	s.resize((s.size() + 3) & ~3ul, '\0');
	return s;
}

// The explicit length keeps the NUL, which counts towards the name size of 4.
const std::string gnu("GNU\0", 4);

std::string id_of(size_t n)
{
	std::string s;
	for (size_t i = 0; i < n; i++)
		s.push_back((char)(0xa0 + i));
	return s;
}

} // namespace

TEST(BuildId, NotesInABuffer)
{
	struct Case {
		const char *what;
		std::string notes;
		int ret;
		std::string id;
	} cases[] = {
		{"a 20-byte ID", note(3, gnu, id_of(20)), 0, id_of(20)},
		{"a 16-byte ID is zero-padded", note(3, gnu, id_of(16)), 0, id_of(16) + std::string(4, '\0')},
		{"after another note", note(18, std::string("Xen\0", 4), "12345678") + note(3, gnu, id_of(8)), 0,
		 id_of(8) + std::string(12, '\0')},
		{"a 24-byte descriptor is skipped", note(3, gnu, id_of(24)) + note(3, gnu, id_of(5)), 0,
		 id_of(5) + std::string(15, '\0')},
		{"an empty descriptor is skipped", note(3, gnu, "") + note(3, gnu, id_of(1)), 0,
		 id_of(1) + std::string(19, '\0')},
		{"another owner", note(3, std::string("GNX\0", 4), id_of(20)), -EINVAL, ""},
		{"a name without its NUL", note(3, "GNU", id_of(20)), -EINVAL, ""},
		{"another type", note(1, gnu, id_of(20)), -EINVAL, ""},
		{"no notes", "", -EINVAL, ""},
		{"a note running past the end", note(3, gnu, id_of(20)).substr(0, 30), -EINVAL, ""},
	};
	for (auto &c : cases) {
		unsigned char id[BUILD_ID_SIZE_MAX];
		// The fill exposes ID bytes the parser leaves unwritten, since short IDs must come back
		// zero-padded.
		memset(id, 0x55, sizeof(id));
		EXPECT_EQ(build_id_parse_buf(c.notes.data(), id, (u32)c.notes.size()), c.ret) << c.what;
		if (!c.ret) {
			EXPECT_EQ(std::string((char *)id, sizeof(id)), c.id) << c.what;
		}
	}
}

TEST(BuildId, HugeSizesDoNotWrap)
{
	// A name size near 2^32 would wrap a 32-bit sum back into the buffer.
	std::string s;
	// Plus the 12-byte header this is 8 in 32 bits, inside the 36-byte buffer.
	put32(s, 0xfffffffcu);
	put32(s, 20);
	put32(s, 3);
	s += gnu + id_of(20);
	unsigned char id[BUILD_ID_SIZE_MAX];
	EXPECT_EQ(build_id_parse_buf(s.data(), id, (u32)s.size()), -EINVAL);
	s = note(3, gnu, id_of(20));
	// Bytes 4 to 7 hold the descriptor size; rounding 0xffffffff up to 4 in 32 bits gives 0.
	memcpy(&s[4], "\xff\xff\xff\xff", 4);
	EXPECT_EQ(build_id_parse_buf(s.data(), id, (u32)s.size()), -EINVAL);
}

TEST(BuildId, MemoryReader)
{
	const char data[32] = "0123456789abcdefghijklmnopqrstu";
	struct freader r;
	freader_init_from_mem(&r, data, sizeof(data));
	// Comparing pointers shows that the reader hands out the caller's memory, not a copy.
	EXPECT_EQ(freader_fetch(&r, 4, 8), data + 4);
	EXPECT_EQ(freader_fetch(&r, 0, 32), data);
	EXPECT_EQ(freader_fetch(&r, 1, 32), nullptr);
	EXPECT_EQ(r.err, -ERANGE);
	// 16 plus the largest size_t wraps to 15, so this needs its own check before the range check.
	EXPECT_EQ(freader_fetch(&r, 16, ~(size_t)0), nullptr);
	EXPECT_EQ(r.err, -EOVERFLOW);
	freader_cleanup(&r);
}

} // namespace buildid_test
