// Names at the top of /proc that read as process numbers, the order of
// names within an entry directory, and the range names of map_files.
#include <gtest/gtest.h>

#include <korvu/dcache.h>
#include <korvu/string.h>

#include "../internal.h"

static unsigned int number_of(const char *s)
{
	struct qstr q = {};

	q.name = (const unsigned char *)s;
	q.len = (u32)strlen(s);
	return name_to_int(&q);
}

TEST(ProcNames, ProcessNumbers)
{
	const struct {
		const char *name;
		unsigned int value;
	} cases[] = {
		{"0", 0},
		{"", 0},
		{"7", 7},
		{"123", 123},
		{"4294967279", 4294967279U}, // the largest accepted
		{"4294967280", ~0U},         // the value before the last digit reached the limit
		{"4294967295", ~0U},
		{"99999999999", ~0U},
		{"0123", ~0U}, // a leading zero is not a number
		{"00", ~0U},
		{"12a", ~0U},
		{"a", ~0U},
		{"-1", ~0U},
		{"self", ~0U},
	};

	for (const auto &c : cases)
		EXPECT_EQ(number_of(c.name), c.value) << '"' << c.name << '"';
}

TEST(ProcNames, ShorterNamesSortFirstThenBytes)
{
	alignas(proc_dir_entry) unsigned char storage[SIZEOF_PDE] = {};
	struct proc_dir_entry *de = reinterpret_cast<struct proc_dir_entry *>(storage);
	const struct {
		const char *name;
		int sign;
	} cases[] = {
		{"z", -1},    // shorter than "ab"
		{"abc", 1},   // longer
		{"ab", 0},
		{"aa", -1},
		{"a\x80", 1}, // bytes compare unsigned
	};

	de->name = de->inline_name;
	strcpy(de->name, "ab");
	de->namelen = 2;
	for (const auto &c : cases) {
		int r = proc_match(c.name, de, (unsigned int)strlen(c.name));

		EXPECT_EQ((r > 0) - (r < 0), c.sign) << c.name;
	}
}

TEST(ProcNames, MapFilesRanges)
{
	const struct {
		const char *name;
		int result;
		unsigned long start, end;
	} cases[] = {
		{"400000-401000", 0, 0x400000, 0x401000},
		{"7fffABCD000-7fffabce0000", 0, 0x7fffabcd000UL, 0x7fffabce0000UL},
		{"0-1000", 0, 0, 0x1000},
		{"-1000", 0, 0, 0x1000}, // an empty start reads as 0
		{"1000-0", 0, 0x1000, 0},
		{"ffffffffffffffff-ffffffffffffffff", 0, ~0UL, ~0UL},
		{"400000-0401000", -EINVAL, 0, 0}, // one name per range
		{"0400000-401000", -EINVAL, 0, 0},
		{"00-1000", -EINVAL, 0, 0},
		{"1000-00", -EINVAL, 0, 0},
		{"10000000000000000-1", -EINVAL, 0, 0}, // more than 64 bits
		{"1-10000000000000000", -EINVAL, 0, 0},
		{"400000", -EINVAL, 0, 0},
		{"400000-", 0, 0x400000, 0},
		{"400000-401000x", -EINVAL, 0, 0},
		{"400000 401000", -EINVAL, 0, 0},
		{"g-1", -EINVAL, 0, 0},
	};

	for (const auto &c : cases) {
		unsigned long start = 0x5a5a, end = 0x5a5a;

		EXPECT_EQ(dname_to_vma_addr(c.name, &start, &end), c.result) << c.name;
		if (c.result == 0) {
			EXPECT_EQ(start, c.start) << c.name;
			EXPECT_EQ(end, c.end) << c.name;
		} else {
			EXPECT_EQ(start, 0x5a5aUL) << c.name;
			EXPECT_EQ(end, 0x5a5aUL) << c.name;
		}
	}
}
