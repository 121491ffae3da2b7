// Host tests of the jitter entropy collector. The host's time-stamp
// counter advances by the same step at every read, so every measurement
// here is stuck: that shows the start-up test refusing such a timer in
// both modes, the failure paths of a read (no request runs for ever),
// and, through the health tests' own entry points, their counts and
// cut-offs.
#include <gtest/gtest.h>

#include <vector>

#include <crypto/hash.h>
#include <crypto/internal/hash.h>
#include <crypto/rng.h>
#include <crypto/sha3.h>
#include <korvu/err.h>
#include <korvu/fips.h>
#include <korvu/string.h>

#include "../jitterentropy.h"
#include "../internal.h"
#include "test_manager.h"

namespace jitter_test {

using namespace crypto_test_manager;

struct shash_alg sha3;

class Jitter : public ::testing::Test {
protected:
	static inline TestManager m;

	static void SetUpTestSuite()
	{
		start_manager(&m);
		fill(&sha3, "sha3-256", "sha3-256-generic", 32, 136, sizeof(struct sha3_state));
		sha3.init = crypto_sha3_init;
		sha3.update = crypto_sha3_update;
		sha3.final = crypto_sha3_final;
		ASSERT_EQ(crypto_register_shash(&sha3), 0);
		report_pending(&m);
	}

	struct crypto_shash *tfm = nullptr;
	struct shash_desc *desc = nullptr;

	void SetUp() override
	{
		tfm = crypto_alloc_shash("sha3-256-generic", 0, 0);
		ASSERT_FALSE(IS_ERR(tfm));
		desc = (struct shash_desc *)calloc(1, sizeof(*desc) + crypto_shash_descsize(tfm));
		desc->tfm = tfm;
		ASSERT_EQ(crypto_shash_init(desc), 0);
	}

	void TearDown() override
	{
		free(desc);
		crypto_free_shash(tfm);
		fips_enabled = 0;
	}

	static struct rand_data fresh(unsigned int osr)
	{
		struct rand_data ec = {};
		ec.osr = osr;
		ec.apt_cutoff = 459;
		ec.apt_cutoff_permanent = 479;
		return ec;
	}
};

// A timer that never varies passes none of the health tests: refused at
// start-up in either mode, so the source is not registered.
TEST_F(Jitter, RegularTimerIsRefusedAtStartUp)
{
	EXPECT_EQ(jent_entropy_init(3, 0, desc, nullptr), JENT_ERCT);
	fips_enabled = 1;
	EXPECT_EQ(jent_entropy_init(3, 0, desc, nullptr), JENT_ERCT);
	fips_enabled = 0;
	EXPECT_EQ(jent_mod_init(), -EFAULT);
	struct crypto_rng *rng = crypto_alloc_rng("jitterentropy_rng", 0, 0);
	EXPECT_EQ(PTR_ERR(rng), -ENOENT);
}

// Reads with such a timer end: -3 (permanent) in FIPS mode, -1 outside
// it; a read of nothing takes no measurement; no collector gives -1.
TEST_F(Jitter, ReadsEndWhateverTheTimer)
{
	u8 buf[40];

	EXPECT_EQ(jent_read_entropy(nullptr, buf, sizeof(buf)), -1);
	for (int fips : {0, 1}) {
		fips_enabled = fips;
		struct rand_data *ec = jent_entropy_collector_alloc(3, 0, desc);
		ASSERT_NE(ec, nullptr);
		// Creation's first block already stopped at the repetition test.
		EXPECT_EQ(ec->health_failure & JENT_RCT_FAILURE, (unsigned)JENT_RCT_FAILURE);
		EXPECT_EQ(jent_health_failure(ec), fips ? ec->health_failure : 0u);
		u64 before = ec->prev_time;
		EXPECT_EQ(jent_read_entropy(ec, buf, 0), 0);
		EXPECT_EQ(ec->prev_time, before);
		EXPECT_EQ(jent_read_entropy(ec, buf, sizeof(buf)), fips ? -3 : -1);
		// Only permanent bits survive a failed rerun of the start-up test.
		EXPECT_EQ(ec->health_failure & (JENT_RCT_FAILURE | JENT_APT_FAILURE), 0u);
		jent_entropy_collector_free(ec);
	}
}

TEST_F(Jitter, RepetitionCountCutOff)
{
	for (unsigned int osr : {1u, 3u}) {
		struct rand_data ec = fresh(osr);
		for (unsigned int i = 1; i < 30 * osr; i++)
			jent_rct_insert(&ec, 1);
		EXPECT_EQ(ec.health_failure, 0u) << osr;
		EXPECT_EQ(ec.rct_count, (int)(30 * osr - 1));
		jent_rct_insert(&ec, 1);
		EXPECT_EQ(ec.health_failure, (unsigned)JENT_RCT_FAILURE) << osr;
		EXPECT_EQ(ec.rct_count, -1);
		jent_rct_insert(&ec, 0);
		EXPECT_EQ(ec.rct_count, 0);
	}
}

// At osr 3 the window's base recurring 459 times is a failure, 479 times
// a permanent one; a window of 512 deltas then starts again.
TEST_F(Jitter, AdaptiveProportionCutOffs)
{
	struct {
		unsigned int recurrences;
		unsigned int bits;
	} cases[] = {{458, 0}, {459, JENT_APT_FAILURE}, {478, JENT_APT_FAILURE},
		     {479, JENT_APT_FAILURE | JENT_APT_FAILURE_PERMANENT}};
	for (auto &c : cases) {
		struct rand_data ec = fresh(3);
		jent_apt_insert(&ec, 7); // the base
		EXPECT_TRUE(ec.apt_base_set);
		for (unsigned int i = 0; i < c.recurrences; i++)
			jent_apt_insert(&ec, 7);
		for (unsigned int i = c.recurrences; i < 500; i++)
			jent_apt_insert(&ec, 100 + i);
		EXPECT_EQ(ec.health_failure, c.bits) << c.recurrences;
		EXPECT_EQ(ec.apt_count, c.recurrences);
		EXPECT_EQ(ec.apt_observations, 500u);
	}
	// Spread over two windows, 2 x 300 recurrences never reach 459.
	struct rand_data ec = fresh(3);
	jent_apt_insert(&ec, 9);
	for (int w = 0; w < 2; w++)
		for (unsigned int i = 0; i < 512; i++)
			jent_apt_insert(&ec, i < 300 || i == 511 ? 9 : 1000 + i);
	EXPECT_EQ(ec.health_failure, 0u);
	EXPECT_EQ(ec.apt_observations, 0u);
	EXPECT_EQ(ec.apt_base, 9u);
}

// Conditioning wants a 32-byte digest, and the block is the pool's value
// fed back into it.
TEST_F(Jitter, ConditioningAndBlocks)
{
	u8 addtl[16] = {1, 2, 3};
	ASSERT_EQ(jent_hash_time(desc, 12345, addtl, sizeof(addtl), 8, 0), 0);
	char a[32], b[32];
	ASSERT_EQ(jent_read_random_block(desc, a, sizeof(a)), 0);
	ASSERT_EQ(jent_read_random_block(desc, b, sizeof(b)), 0);
	EXPECT_NE(memcmp(a, b, 32), 0);

	// The second block is SHA3-256 of the first.
	u8 expect[32];
	ASSERT_EQ(crypto_shash_tfm_digest(tfm, (const u8 *)a, 32, expect), 0);
	EXPECT_EQ(memcmp(expect, b, 32), 0);
}

} // namespace jitter_test
