#include <gtest/gtest.h>

#include <string>

#include <crypto/chacha.h>
#include <host/log_capture.h>
#include <korvu/errno.h>
#include <korvu/notifier.h>
#include <korvu/random.h>
#include <korvu/workqueue.h>

#include "../../../lib/crypto/tests/hex.h"

namespace random_test {

namespace {

size_t count(const std::string &text, const std::string &what)
{
	size_t n = 0;
	for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
		n++;
	return n;
}

int ready_calls;
int on_ready(struct notifier_block *, unsigned long action, void *data)
{
	EXPECT_EQ(action, 0u);
	EXPECT_EQ(data, nullptr);
	ready_calls++;
	return 0;
}

} // namespace

// Each use of a key replaces it with the first half of a ChaCha20 block
// under that key (counter 0) and hands out bytes from the second half;
// from the all-zero key the chain is fixed.
TEST(Crng, FastKeyErasureOnKnownSeed)
{
	u8 key[32] = {};
	u8 out[32];
	struct chacha_state st;

	crng_fast_key_erasure(key, &st, out, sizeof(out));
	EXPECT_EQ(hex(key, 32), "76b8e0ada0f13d90405d6ae55386bd28bdd219b8a08ded1aa836efcc8b770dc7");
	EXPECT_EQ(hex(out, 32), "da41597c5157488d7724e03fb8d84a376a43b8f41518a11cc387b669b2ee6586");
	/* The caller's state still holds the old key, one block on. */
	EXPECT_EQ(st.x[4], 0u);
	EXPECT_EQ(st.x[12], 1u);

	crng_fast_key_erasure(key, &st, out, 5);
	EXPECT_EQ(hex(key, 32), "b0fd14ff96a0bda154c329082c9c6533bb4c9473bf5dde138f82c9ac5553d958");
	EXPECT_EQ(hex(out, 5), "afbdad2845");
}

// The whole life of the generator in one process, as at start-up before
// work queues exist (the host's run work at once, and the periodic reseed
// re-queues itself): flags checked before anything else, the early key at
// 128 bits, readiness at 256 with its notices and notifiers exactly once,
// credit ignored afterwards.
TEST(Crng, CreditThresholdsAndReadiness)
{
	struct WithoutWorkQueues {
		struct workqueue_struct *saved = system_unbound_wq;
		WithoutWorkQueues() { system_unbound_wq = nullptr; }
		~WithoutWorkQueues() { system_unbound_wq = saved; }
	} no_wq;
	LogCapture log;
	struct notifier_block early_nb = {.notifier_call = on_ready, .next = nullptr, .priority = 0};
	struct notifier_block late_nb = {.notifier_call = on_ready, .next = nullptr, .priority = 0};

	ASSERT_EQ(crng_init, (unsigned)CRNG_EMPTY) << "this test needs a fresh generator";
	EXPECT_FALSE(rng_is_initialized());
	struct {
		unsigned int flags;
		long want;
	} before_ready[] = {
		{8, -EINVAL},
		{GRND_RANDOM | GRND_INSECURE, -EINVAL},
		{GRND_NONBLOCK, -EAGAIN},
		{GRND_NONBLOCK | GRND_RANDOM, -EAGAIN},
	};
	for (const auto &c : before_ready)
		EXPECT_EQ(ksys_getrandom(nullptr, 16, c.flags), c.want) << "flags " << c.flags;

	ASSERT_EQ(execute_with_initialized_rng(&early_nb), 0);
	EXPECT_EQ(ready_calls, 0);

	_credit_init_bits(0);
	EXPECT_EQ(crng_init, (unsigned)CRNG_EMPTY);
	_credit_init_bits(127);
	EXPECT_EQ(crng_init, (unsigned)CRNG_EMPTY);
	_credit_init_bits(1);
	EXPECT_EQ(crng_init, (unsigned)CRNG_EARLY);
	EXPECT_FALSE(rng_is_initialized());
	EXPECT_EQ(_vdso_rng_data.is_ready, 0);
	EXPECT_EQ(log.text().find("crng init done"), std::string::npos);

	/* Capped: one big credit crosses once. */
	_credit_init_bits(1000);
	EXPECT_EQ(crng_init, (unsigned)CRNG_READY);
	EXPECT_TRUE(rng_is_initialized());
	EXPECT_EQ(_vdso_rng_data.is_ready, 1);
	EXPECT_EQ(ready_calls, 1);
	EXPECT_EQ(count(log.text(), "random: crng init done"), 1u);

	u64 gen = _vdso_rng_data.generation;
	_credit_init_bits(256);
	EXPECT_EQ(count(log.text(), "random: crng init done"), 1u);
	EXPECT_EQ(_vdso_rng_data.generation, gen) << "no second crossing, no reseed";

	/* After readiness a notifier runs at once. */
	ASSERT_EQ(execute_with_initialized_rng(&late_nb), 0);
	EXPECT_EQ(ready_calls, 2);

	/* The typed getters now come from batches whose used slots are
	 * cleared; values must still differ. */
	u64 a = get_random_u64(), b = get_random_u64();
	EXPECT_NE(a, b);

	EXPECT_EQ(ksys_getrandom(nullptr, 16, GRND_RANDOM | GRND_INSECURE), -EINVAL) << "invalid even when ready";
}

// Bulk output: zero length touches nothing, and lengths around the 32-byte
// first chunk and the 64-byte blocks all fill exactly what was asked.
TEST(Crng, GetRandomBytesFillsExactly)
{
	for (size_t len : {0, 1, 31, 32, 33, 63, 64, 65, 96, 200}) {
		u8 buf[256];

		memset(buf, 0xa5, sizeof(buf));
		get_random_bytes(buf, len);
		for (size_t i = len; i < sizeof(buf); i++)
			ASSERT_EQ(buf[i], 0xa5) << "length " << len << " wrote past the end at " << i;
		if (len >= 16) {
			int same = 0;
			for (size_t i = 0; i < len; i++)
				same += buf[i] == 0xa5;
			EXPECT_LT(same, (int)len / 4) << "length " << len << " left the buffer mostly untouched";
		}
	}
}

} // namespace random_test
