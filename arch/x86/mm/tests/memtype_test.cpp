// Host tests of the translation between cache modes and the memory-type
// bits of an entry, before and after the attribute table is programmed.
#include <gtest/gtest.h>

#include <cstring>

#include <arch/memtype.h>

namespace memtype_test {

/* Saves and restores the two tables around a test that reprograms them. */
class CacheModes : public ::testing::Test {
protected:
	void SetUp() override
	{
		memcpy(c2p_, __cachemode2pte_tbl, sizeof(c2p_));
		memcpy(p2c_, __pte2cachemode_tbl, sizeof(p2c_));
	}
	void TearDown() override
	{
		memcpy(__cachemode2pte_tbl, c2p_, sizeof(c2p_));
		memcpy(__pte2cachemode_tbl, p2c_, sizeof(p2c_));
	}

	/* The layout most systems program: WB WC UC- UC WB WP UC- WT. */
	static void program_common_layout()
	{
		const enum page_cache_mode layout[8] = {
			_PAGE_CACHE_MODE_WB, _PAGE_CACHE_MODE_WC, _PAGE_CACHE_MODE_UC_MINUS, _PAGE_CACHE_MODE_UC,
			_PAGE_CACHE_MODE_WB, _PAGE_CACHE_MODE_WP, _PAGE_CACHE_MODE_UC_MINUS, _PAGE_CACHE_MODE_WT,
		};

		/* Later entries overwrite the mode's bits, as with the hardware
		 * layout where entry 4 repeats WB: the set-up goes from 7 down. */
		for (int e = 7; e >= 0; e--)
			update_cache_mode_entry((unsigned int)e, layout[e]);
	}

private:
	u16 c2p_[_PAGE_CACHE_MODE_NUM];
	u8 p2c_[8];
};

namespace {

const unsigned long PWT = 0x8, PCD = 0x10, PAT = 0x80;

} // namespace

TEST_F(CacheModes, DefaultTablesFallBackToUncachedMinus)
{
	const struct {
		enum page_cache_mode mode;
		unsigned long bits;
	} cases[] = {
		{_PAGE_CACHE_MODE_WB, 0},
		{_PAGE_CACHE_MODE_WC, PCD},
		{_PAGE_CACHE_MODE_UC_MINUS, PCD},
		{_PAGE_CACHE_MODE_UC, PCD | PWT},
		{_PAGE_CACHE_MODE_WT, PCD},
		{_PAGE_CACHE_MODE_WP, PCD},
	};

	for (const auto &c : cases)
		EXPECT_EQ(cachemode2protval(c.mode), c.bits) << c.mode;
	EXPECT_FALSE(x86_has_pat_wp());
}

TEST_F(CacheModes, EntryBitsTranslateBack)
{
	const struct {
		unsigned long bits;
		enum page_cache_mode before, after;
	} cases[] = {
		/* Bits outside PWT, PCD and PAT are ignored. */
		{0x8000000000000063UL, _PAGE_CACHE_MODE_WB, _PAGE_CACHE_MODE_WB},
		{PWT, _PAGE_CACHE_MODE_UC_MINUS, _PAGE_CACHE_MODE_WC},
		{PCD, _PAGE_CACHE_MODE_UC_MINUS, _PAGE_CACHE_MODE_UC_MINUS},
		{PCD | PWT, _PAGE_CACHE_MODE_UC, _PAGE_CACHE_MODE_UC},
		{PAT, _PAGE_CACHE_MODE_WB, _PAGE_CACHE_MODE_WB},
		{PAT | PWT, _PAGE_CACHE_MODE_UC_MINUS, _PAGE_CACHE_MODE_WP},
		{PAT | PCD, _PAGE_CACHE_MODE_UC_MINUS, _PAGE_CACHE_MODE_UC_MINUS},
		{PAT | PCD | PWT, _PAGE_CACHE_MODE_UC, _PAGE_CACHE_MODE_WT},
	};

	for (const auto &c : cases)
		EXPECT_EQ(pgprot2cachemode(__pgprot(c.bits)), c.before) << std::hex << c.bits;
	program_common_layout();
	for (const auto &c : cases)
		EXPECT_EQ(pgprot2cachemode(__pgprot(c.bits)), c.after) << std::hex << c.bits;
}

TEST_F(CacheModes, ProgrammedLayoutOffersEveryMode)
{
	program_common_layout();
	for (int m = _PAGE_CACHE_MODE_WB; m <= _PAGE_CACHE_MODE_WP; m++) {
		enum page_cache_mode mode = (enum page_cache_mode)m;

		EXPECT_EQ(pgprot2cachemode(__pgprot(cachemode2protval(mode))), mode) << m;
	}
	EXPECT_EQ(cachemode2protval(_PAGE_CACHE_MODE_WC), PWT);
	EXPECT_EQ(cachemode2protval(_PAGE_CACHE_MODE_WT), PAT | PCD | PWT);
	EXPECT_TRUE(x86_has_pat_wp());
}

} // namespace memtype_test
