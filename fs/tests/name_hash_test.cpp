/* The component hash must be identical wherever it is computed: the
 * counted form, the NUL-terminated form and (later) the walk's scanner.
 * A reference transcription of the mix checks the word boundaries, and a
 * guard page checks that no byte past the end of a name is read. */
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include <korvu/stringhash.h>

namespace {

constexpr unsigned long long G = 0x61C8864680B583EBull;

unsigned long long rol(unsigned long long v, int s) { return (v << s) | (v >> (64 - s)); }

/* The mix written out byte by byte from its definition. */
unsigned int reference_hash(const void *salt, const std::string &s)
{
	unsigned long long x = 0, y = (unsigned long long)(unsigned long)salt;
	size_t i = 0;
	for (; i + 8 <= s.size(); i += 8) {
		unsigned long long a = 0;
		for (int b = 7; b >= 0; b--)
			a = (a << 8) | (unsigned char)s[i + b];
		x ^= a;
		y ^= x;
		x = rol(x, 12);
		x += y;
		y = rol(y, 45);
		y *= 9;
	}
	unsigned long long tail = 0;
	for (size_t b = s.size(); b > i; b--)
		tail = (tail << 8) | (unsigned char)s[b - 1];
	x ^= tail;
	y ^= x * G;
	return (unsigned int)((y * G) >> 32);
}

std::string name_of(size_t len)
{
	std::string s;
	for (size_t i = 0; i < len; i++)
		s.push_back((char)('a' + (i * 7 + 3) % 26));
	return s;
}

TEST(NameHash, EveryLengthAgreesWithReferenceAndStringForm)
{
	const void *salts[] = {nullptr, (void *)0xffff888000123440ul, (void *)0x1234};
	for (const void *salt : salts) {
		for (size_t len = 0; len <= 40; len++) {
			std::string s = name_of(len);
			unsigned int h = full_name_hash(salt, s.data(), (unsigned int)len);
			EXPECT_EQ(h, reference_hash(salt, s)) << "len " << len;
			u64 hl = hashlen_string(salt, s.c_str());
			EXPECT_EQ(hashlen_hash(hl), h) << "len " << len;
			EXPECT_EQ(hashlen_len(hl), len);
		}
	}
}

TEST(NameHash, EmptyNameIsTheFoldOfTheSaltAlone)
{
	const void *salt = (void *)0xffff888012345678ul;
	unsigned long long y = (unsigned long long)(unsigned long)salt;
	unsigned int want = (unsigned int)((y * G) >> 32);
	EXPECT_EQ(full_name_hash(salt, "", 0), want);
	EXPECT_EQ(hashlen_string(salt, ""), hashlen_create(want, 0));
}

TEST(NameHash, BytesAfterTheEndNeverCount)
{
	/* Same prefix, different garbage behind it. */
	const char a[] = "abcdefghijk\0XYZW";
	const char b[] = "abcdefghijk\0pqrs";
	EXPECT_EQ(full_name_hash(nullptr, a, 11), full_name_hash(nullptr, b, 11));
	EXPECT_EQ(hashlen_string(nullptr, a), hashlen_string(nullptr, b));
	EXPECT_EQ(hashlen_len(hashlen_string(nullptr, a)), 11u);
}

TEST(NameHash, SaltSeparatesDirectories)
{
	int collisions = 0;
	for (size_t len = 1; len <= 40; len++) {
		std::string s = name_of(len);
		if (full_name_hash((void *)0x1000, s.data(), (unsigned)len) ==
		    full_name_hash((void *)0x2000, s.data(), (unsigned)len))
			collisions++;
	}
	EXPECT_EQ(collisions, 0);
}

/* Names that end exactly at the last byte before an unmapped page: a read
 * of a whole word past the end would fault. */
TEST(NameHash, NameEndingAtPageEdgeIsReadSafely)
{
	long page = sysconf(_SC_PAGESIZE);
	char *map = (char *)mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	ASSERT_NE(map, MAP_FAILED);
	ASSERT_EQ(mprotect(map + page, page, PROT_NONE), 0);
	char *edge = map + page;
	for (size_t len = 0; len <= 40; len++) {
		std::string s = name_of(len);
		/* Counted form: the name's last byte is the page's last byte. */
		memcpy(edge - len, s.data(), len);
		EXPECT_EQ(full_name_hash(nullptr, edge - len, (unsigned)len), reference_hash(nullptr, s));
		/* String form: the NUL is the page's last byte. */
		memcpy(edge - len - 1, s.c_str(), len + 1);
		EXPECT_EQ(hashlen_string(nullptr, edge - len - 1),
			  hashlen_create(reference_hash(nullptr, s), len));
	}
	munmap(map, 2 * page);
}

} // namespace

/* Kernel names: embedded up to 4,063 bytes, a separate record up to
 * 4,095, refused beyond. */
#include <korvu/err.h>
#include <korvu/fs.h>
#include <korvu/slab.h>

namespace {

TEST(Filename, KernelNameStorageBySize)
{
	if (!names_cachep)
		names_cachep = kmem_cache_create("names_cache", PATH_MAX, 0, 0, nullptr);
	ASSERT_NE(names_cachep, nullptr);

	struct row {
		size_t len;
		int err;
		bool embedded;
	} rows[] = {
		{0, 0, true}, {4063, 0, true}, {4064, 0, false}, {4095, 0, false}, {4096, -ENAMETOOLONG, false},
	};
	for (const row &r : rows) {
		std::string s(r.len, 'n');
		struct filename *f = getname_kernel(s.c_str());
		if (r.err) {
			EXPECT_EQ(PTR_ERR(f), r.err) << r.len;
			continue;
		}
		ASSERT_FALSE(IS_ERR(f)) << r.len;
		EXPECT_EQ(f->name == f->iname, r.embedded) << r.len;
		EXPECT_EQ(strlen(f->name), r.len);
		EXPECT_EQ(f->uptr, nullptr);
		EXPECT_EQ(atomic_read(&f->refcnt), 1);
		/* A second holder keeps it alive past the first putname. */
		atomic_inc(&f->refcnt);
		putname(f);
		EXPECT_EQ(strlen(f->name), r.len);
		putname(f);
	}
	putname((struct filename *)ERR_PTR(-ENOENT));
}

} // namespace
