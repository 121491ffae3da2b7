// Futex keys from addresses, against a model of mappings: private keys
// are arithmetic; shared keys name the backing page, so the same file page
// seen through two mappings (of one or two address spaces) gives one key,
// words of one page differ by their offset only, and anonymous pages are
// keyed by their address space. A random walk compares every derivation
// with what the model says the word is.
#include <gtest/gtest.h>

#include <korvu/fs.h>
#include <korvu/mm.h>

#include "../futex_key.h"

#include <map>
#include <random>
#include <vector>

namespace futex_key_test {

namespace {

constexpr unsigned long PG = PAGE_SIZE;

/* A file: its mapping and inode, which only the key's derivation reads. */
struct FakeFile {
	struct inode inode = {};
	struct address_space mapping = {};
	FakeFile() { mapping.host = &inode; }
};

/* A page of the model: allocated from the simulated allocator, so that
 * the folio operations work on it. */
struct Page {
	struct page *page = nullptr;
	FakeFile *file = nullptr; /* NULL: anonymous */
	unsigned long index = 0;
};

/* What each virtual page of an address space maps, and whether writably. */
struct Mapping {
	Page *page;
	bool writable;
};

struct Space {
	struct mm_struct *mm;
	std::map<unsigned long, Mapping> pages;
};

/* The view derive_futex_key asks: this space's pages. */
struct ModelMemory {
	Space *space;
	struct mm_struct *mm() const { return space->mm; }
	int pin(unsigned long address, bool write, struct page **page) const
	{
		auto it = space->pages.find(address);

		if (it == space->pages.end() || (write && !it->second.writable))
			return -EFAULT;
		folio_get(page_folio(it->second.page->page));
		*page = it->second.page->page;
		return 0;
	}
};

struct World {
	std::vector<FakeFile *> files;
	std::vector<Page *> pages;
	struct mm_struct mms[2] = {};
	Space spaces[2] = {{&mms[0], {}}, {&mms[1], {}}};
	static inline char anon_vma_stand_in[64];

	Page *file_page(FakeFile *f, unsigned long index)
	{
		Page *p = new Page;

		p->page = alloc_page(GFP_KERNEL);
		p->file = f;
		p->index = index;
		page_folio(p->page)->mapping = &f->mapping;
		page_folio(p->page)->index = index;
		pages.push_back(p);
		return p;
	}
	Page *anon_page()
	{
		Page *p = new Page;

		p->page = alloc_page(GFP_KERNEL);
		page_folio(p->page)->mapping =
			(struct address_space *)((unsigned long)anon_vma_stand_in | PAGE_MAPPING_ANON);
		pages.push_back(p);
		return p;
	}
	FakeFile *file()
	{
		files.push_back(new FakeFile);
		return files.back();
	}
	~World()
	{
		for (Page *p : pages) {
			page_folio(p->page)->mapping = nullptr;
			__free_page(p->page);
			delete p;
		}
		for (FakeFile *f : files)
			delete f;
	}
};

int key_of(Space &s, unsigned long addr, unsigned int flags, enum futex_access rw, union futex_key *key)
{
	ModelMemory mem{&s};

	*key = FUTEX_KEY_INIT;
	return derive_futex_key(mem, addr, flags, key, rw);
}

constexpr unsigned int PRIVATE = FLAGS_SIZE_32, SHARED = FLAGS_SIZE_32 | FLAGS_SHARED;

TEST(FutexKey, PrivateKeysAreTheAddressInTheAddressSpace)
{
	World w;
	union futex_key k;

	/* No page needed: not even mapped. */
	ASSERT_EQ(key_of(w.spaces[0], 0x10000000 + 0x124, PRIVATE, FUTEX_READ, &k), 0);
	EXPECT_EQ(k.private_.mm, w.spaces[0].mm);
	EXPECT_EQ(k.private_.address, 0x10000000UL);
	EXPECT_EQ(k.both.offset, 0x124u);

	union futex_key other;
	ASSERT_EQ(key_of(w.spaces[1], 0x10000000 + 0x124, PRIVATE, FUTEX_READ, &other), 0);
	EXPECT_FALSE(futex_match(&k, &other)) << "same address, another address space";
}

TEST(FutexKey, BadAddressesAreRefused)
{
	World w;
	union futex_key k;

	/* Not 4-byte aligned: -EINVAL, shared or not. */
	for (unsigned int off : {1u, 2u, 3u, 4094u})
		EXPECT_EQ(key_of(w.spaces[0], 0x10000000 + off, PRIVATE, FUTEX_READ, &k), -EINVAL) << off;
	EXPECT_EQ(key_of(w.spaces[0], 0x10000002, SHARED, FUTEX_READ, &k), -EINVAL);
	/* Above the user range: -EFAULT before any page is looked at. */
	EXPECT_EQ(key_of(w.spaces[0], USER_PTR_MAX + 8, PRIVATE, FUTEX_READ, &k), -EFAULT);
	EXPECT_EQ(key_of(w.spaces[0], USER_PTR_MAX + 8, SHARED, FUTEX_READ, &k), -EFAULT);
	/* Shared, nothing mapped. */
	EXPECT_EQ(key_of(w.spaces[0], 0x10000000, SHARED, FUTEX_READ, &k), -EFAULT);
}

TEST(FutexKey, OneFilePageThroughTwoMappingsIsOneFutex)
{
	World w;
	FakeFile *f = w.file();
	Page *p = w.file_page(f, 7);
	union futex_key a, b, c, d;

	w.spaces[0].pages[0x10000000] = {p, true};
	w.spaces[0].pages[0x20000000] = {p, true};
	w.spaces[1].pages[0x30000000] = {p, false};

	ASSERT_EQ(key_of(w.spaces[0], 0x10000000 + 0x40, SHARED, FUTEX_WRITE, &a), 0);
	ASSERT_EQ(key_of(w.spaces[0], 0x20000000 + 0x40, SHARED, FUTEX_READ, &b), 0);
	/* Read-only in the other space: fine for a wait, which only reads. */
	ASSERT_EQ(key_of(w.spaces[1], 0x30000000 + 0x40, SHARED, FUTEX_READ, &c), 0);
	EXPECT_TRUE(futex_match(&a, &b));
	EXPECT_TRUE(futex_match(&a, &c));
	EXPECT_EQ(a.both.offset, 0x40u | FUT_OFF_INODE);
	EXPECT_EQ(a.shared.pgoff, 7UL);
	EXPECT_EQ(a.shared.i_seq, get_inode_sequence_number(&f->inode));
	EXPECT_NE(a.shared.i_seq, 0ULL);
	/* The same bucket for equal keys. */
	EXPECT_EQ(futex_hash(&a), futex_hash(&c));

	/* Another word of the page: another futex. */
	ASSERT_EQ(key_of(w.spaces[0], 0x10000000 + 0x44, SHARED, FUTEX_READ, &d), 0);
	EXPECT_FALSE(futex_match(&a, &d));
	EXPECT_EQ(d.shared.pgoff, a.shared.pgoff);

	/* Writing through the read-only mapping is refused. */
	EXPECT_EQ(key_of(w.spaces[1], 0x30000000 + 0x40, SHARED, FUTEX_WRITE, &c), -EFAULT);
}

TEST(FutexKey, InodeSequenceNumbersAreSetOnceAndNeverShared)
{
	World w;
	FakeFile *f = w.file(), *g = w.file();
	u64 a = get_inode_sequence_number(&f->inode);

	EXPECT_EQ(get_inode_sequence_number(&f->inode), a);
	EXPECT_NE(get_inode_sequence_number(&g->inode), a);
}

TEST(FutexKey, SharedAnonymousPagesAreKeyedByAddressSpace)
{
	World w;
	Page *p = w.anon_page();
	union futex_key a, b;

	w.spaces[0].pages[0x10000000] = {p, true};
	w.spaces[1].pages[0x10000000] = {p, false};
	ASSERT_EQ(key_of(w.spaces[0], 0x10000000 + 8, SHARED, FUTEX_READ, &a), 0);
	EXPECT_EQ(a.private_.mm, w.spaces[0].mm);
	EXPECT_EQ(a.private_.address, 0x10000000UL);
	EXPECT_EQ(a.both.offset, 8u | FUT_OFF_MMSHARED);
	/* Differs from the private key of the same word. */
	ASSERT_EQ(key_of(w.spaces[0], 0x10000000 + 8, PRIVATE, FUTEX_READ, &b), 0);
	EXPECT_FALSE(futex_match(&a, &b));
	/* Nobody can wake a word nobody can change. */
	EXPECT_EQ(key_of(w.spaces[1], 0x10000000 + 8, SHARED, FUTEX_READ, &b), -EFAULT);
}

TEST(FutexKey, APageWithoutMappingHasNoKey)
{
	World w;
	Page *p = w.anon_page();
	union futex_key k;

	page_folio(p->page)->mapping = nullptr;
	w.spaces[0].pages[0x10000000] = {p, true};
	EXPECT_EQ(key_of(w.spaces[0], 0x10000000, SHARED, FUTEX_READ, &k), -EFAULT);
	/* The reference the lookup took was dropped. */
	EXPECT_EQ(page_ref_count(p->page), 1);
}

/* Random mappings and queries: every key must be what the model says, and
 * two keys must match exactly when the model says they name one word. */
TEST(FutexKey, RandomMappingsAgreeWithTheModel)
{
	World w;
	std::mt19937 rng(47);
	std::vector<FakeFile *> files = {w.file(), w.file(), w.file()};
	std::vector<Page *> pool;

	for (FakeFile *f : files) {
		for (unsigned long i = 0; i < 4; i++)
			pool.push_back(w.file_page(f, i * 3));
	}
	for (int i = 0; i < 4; i++)
		pool.push_back(w.anon_page());
	for (Space &s : w.spaces) {
		for (unsigned long v = 0; v < 32; v++) {
			if (rng() % 4)
				s.pages[0x10000000 + v * PG] = {pool[rng() % pool.size()], (rng() % 3) != 0};
		}
	}

	/* The identity of a word in the model, or none. */
	struct Word {
		bool ok;
		const void *object; /* file, or address space for private keys */
		unsigned long where;
		unsigned int offset;
		int kind;
	};
	auto model = [&](int si, unsigned long addr, bool shared, enum futex_access rw) -> Word {
		Space &s = w.spaces[si];
		unsigned long page = addr & ~(PG - 1);
		unsigned int off = (unsigned int)(addr & (PG - 1));

		if (!shared)
			return {true, s.mm, page, off, 0};
		auto it = s.pages.find(page);
		if (it == s.pages.end())
			return {false, nullptr, 0, 0, 0};
		Page *p = it->second.page;
		if (p->file) {
			if (rw == FUTEX_WRITE && !it->second.writable)
				return {false, nullptr, 0, 0, 0};
			return {true, p->file, p->index, off, FUT_OFF_INODE};
		}
		if (!it->second.writable)
			return {false, nullptr, 0, 0, 0};
		return {true, s.mm, page, off, FUT_OFF_MMSHARED};
	};

	struct Seen {
		Word word;
		union futex_key key;
	};
	std::vector<Seen> seen;
	for (int i = 0; i < 4000; i++) {
		int si = (int)(rng() % 2);
		unsigned long addr = 0x10000000 + (rng() % 34) * PG + (rng() % 8) * 4;
		bool shared = rng() % 4 != 0;
		enum futex_access rw = (rng() % 2) ? FUTEX_READ : FUTEX_WRITE;
		Word want = model(si, addr, shared, rw);
		union futex_key k;
		int ret = key_of(w.spaces[si], addr, shared ? SHARED : PRIVATE, rw, &k);

		ASSERT_EQ(ret == 0, want.ok) << "query " << i << " at " << std::hex << addr;
		if (!want.ok) {
			EXPECT_EQ(ret, -EFAULT);
			continue;
		}
		EXPECT_EQ(k.both.offset, want.offset | (unsigned int)want.kind);
		for (const Seen &o : seen) {
			bool same = o.word.object == want.object && o.word.where == want.where &&
				    o.word.offset == want.offset && o.word.kind == want.kind;

			ASSERT_EQ((bool)futex_match(&k, (union futex_key *)&o.key), same) << "query " << i;
		}
		if (seen.size() < 300)
			seen.push_back({want, k});
	}
	/* Every lookup gave its reference back. */
	for (Page *p : pool)
		EXPECT_EQ(page_ref_count(p->page), 1);
}

} // namespace

} // namespace futex_key_test
