// Names at the top of /proc that read as process numbers, and the order
// of names within an entry directory.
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
