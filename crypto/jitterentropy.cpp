// The jitter entropy collector: entropy from the variation of the time a
// fixed workload takes (memory accesses and hash loops), measured with
// the time-stamp counter, each delta conditioned into a hash pool, with
// the repetition count and adaptive proportion health tests.
//
// The workload only works as written: every access, hash call and loop
// pass must happen, so the collector's functions are built without
// optimisation.
#include <korvu/fips.h>
#include <korvu/kernel.h>

#include "jitterentropy.h"

#pragma GCC optimize("O0")

namespace {

// The adaptive proportion test's cut-offs by oversampling rate - 1.
const unsigned int jent_apt_cutoff_lookup[15] = {325, 422, 459, 477, 488, 494, 499, 502,
						 505, 507, 508, 509, 510, 511, 512};
const unsigned int jent_apt_cutoff_permanent_lookup[15] = {355, 447, 479, 494, 502, 507, 510, 512,
							   512, 512, 512, 512, 512, 512, 512};

constexpr unsigned int JENT_MEMORY_BLOCKS = 64;
constexpr unsigned int JENT_MEMORY_BLOCKSIZE = 32;
constexpr unsigned int JENT_MEMORY_ACCESSLOOPS = 128;
constexpr unsigned int JENT_MEMORY_SIZE = JENT_MEMORY_BLOCKS * JENT_MEMORY_BLOCKSIZE;
constexpr unsigned int JENT_ENTROPY_SAFETY_FACTOR = 64;
constexpr unsigned int JENT_POWERUP_TESTLOOPCOUNT = 1024;
constexpr unsigned int JENT_POWERUP_DISCARD = 100;
constexpr unsigned int JENT_MAX_BACKWARDS = 3;
constexpr unsigned int JENT_MAX_RERUNS = 3;

void jent_apt_init(struct rand_data *ec, unsigned int osr)
{
	if (osr >= ARRAY_SIZE(jent_apt_cutoff_lookup)) {
		ec->apt_cutoff = jent_apt_cutoff_lookup[ARRAY_SIZE(jent_apt_cutoff_lookup) - 1];
		ec->apt_cutoff_permanent = jent_apt_cutoff_permanent_lookup[ARRAY_SIZE(jent_apt_cutoff_lookup) - 1];
	} else {
		ec->apt_cutoff = jent_apt_cutoff_lookup[osr - 1];
		ec->apt_cutoff_permanent = jent_apt_cutoff_permanent_lookup[osr - 1];
	}
}

// A new window whose base is the given delta.
void jent_apt_reset(struct rand_data *ec, unsigned int delta_masked)
{
	ec->apt_count = 0;
	ec->apt_base = delta_masked;
	ec->apt_observations = 0;
}

u64 jent_delta(u64 prev, u64 next) { return next - prev; }

// Stuck when the delta or its first or second derivative is zero.
unsigned int jent_stuck(struct rand_data *ec, u64 current_delta)
{
	s64 delta2 = (s64)jent_delta(ec->last_delta, current_delta);
	s64 delta3 = (s64)jent_delta((u64)ec->last_delta2, (u64)delta2);

	ec->last_delta = current_delta;
	ec->last_delta2 = delta2;

	jent_apt_insert(ec, (unsigned int)current_delta);
	if (!current_delta || !delta2 || !delta3) {
		jent_rct_insert(ec, 1);
		return 1;
	}
	jent_rct_insert(ec, 0);
	return 0;
}

// A count from the low bits of a time stamp, folded bits at a time, plus
// 2^min.
u64 jent_loop_shuffle(unsigned int bits, unsigned int min)
{
	u64 time = 0, shuffle = 0;
	u64 mask = (1ull << bits) - 1;

	jent_get_nstime(&time);
	for (unsigned int i = 0; i < (256 + bits - 1) / bits; i++) {
		shuffle ^= time & mask;
		time >>= bits;
	}
	return shuffle + (1ull << min);
}

// Walks the memory block with a stride of blocksize - 1, incrementing
// each byte touched.
void jent_memaccess(struct rand_data *ec, u64 loop_cnt)
{
	unsigned int wrap;
	u64 acc_loop_cnt = jent_loop_shuffle(7, 0);

	if (loop_cnt)
		acc_loop_cnt = loop_cnt;
	if (!ec || !ec->mem)
		return;
	wrap = ec->memblocksize * ec->memblocks;
	for (u64 i = 0; i < ec->memaccessloops + acc_loop_cnt; i++) {
		unsigned char *tmpval = ec->mem + ec->memlocation;

		*tmpval = (unsigned char)((*tmpval + 1) & 0xff);
		ec->memlocation = (ec->memlocation + ec->memblocksize - 1) % wrap;
	}
}

// The delta into the pool, with the health tests' state as additional
// data.
int jent_condition_data(struct rand_data *ec, u64 time, int stuck)
{
	u32 addtl[4] = {(u32)ec->rct_count, ec->apt_observations, ec->apt_count, ec->apt_base};

	return jent_hash_time(ec->hash_state, time, (u8 *)addtl, sizeof(addtl), JENT_HASH_LOOP_DEFAULT,
			      (unsigned int)stuck);
}

unsigned int jent_measure_jitter(struct rand_data *ec, u64 *ret_current_delta)
{
	u64 time = 0, current_delta;
	unsigned int stuck;

	jent_memaccess(ec, 0);
	jent_get_nstime(&time);
	current_delta = jent_delta(ec->prev_time, time);
	ec->prev_time = time;
	stuck = jent_stuck(ec, current_delta);
	if (jent_condition_data(ec, current_delta, (int)stuck))
		stuck = 1;
	if (ret_current_delta)
		*ret_current_delta = current_delta;
	return stuck;
}

// Enough unstuck measurements for one block, stopping at a health
// failure. The failure word is read whatever the mode: outside FIPS mode
// too a timer the tests reject must end the loop, or a counter that
// never varies would keep it going for ever.
void jent_gen_entropy(struct rand_data *ec)
{
	unsigned int k = 0, safety_factor = fips_enabled ? JENT_ENTROPY_SAFETY_FACTOR : 0;

	jent_measure_jitter(ec, nullptr);
	while (!ec->health_failure) {
		if (jent_measure_jitter(ec, nullptr))
			continue;
		if (++k >= (JENT_BLOCK_SIZE * 8 + safety_factor) * ec->osr)
			break;
	}
}

} // namespace

extern "C" {

void jent_rct_insert(struct rand_data *ec, int stuck)
{
	if (stuck) {
		ec->rct_count++;
		if (ec->rct_count >= (int)(30 * ec->osr)) {
			ec->rct_count = -1;
			ec->health_failure |= JENT_RCT_FAILURE;
		}
	} else {
		ec->rct_count = 0;
	}
}

void jent_apt_insert(struct rand_data *ec, unsigned int delta_masked)
{
	if (!ec->apt_base_set) {
		ec->apt_base = delta_masked;
		ec->apt_base_set = 1;
		return;
	}
	if (delta_masked == ec->apt_base) {
		ec->apt_count++;
		if (ec->apt_count >= ec->apt_cutoff_permanent)
			ec->health_failure |= JENT_APT_FAILURE_PERMANENT;
		else if (ec->apt_count >= ec->apt_cutoff)
			ec->health_failure |= JENT_APT_FAILURE;
	}
	ec->apt_observations++;
	if (ec->apt_observations >= JENT_APT_WINDOW_SIZE)
		jent_apt_reset(ec, delta_masked);
}

unsigned int jent_health_failure(struct rand_data *ec) { return fips_enabled ? ec->health_failure : 0; }

// -1: no collector or no block; -2: intermittent health failure, tests
// reset; -3: permanent failure. Outside FIPS mode a failure resets the
// tests and the block is made again; only a timer that no longer passes
// the start-up test (or keeps failing) ends the request, with -1.
int jent_read_entropy(struct rand_data *ec, unsigned char *data, unsigned int len)
{
	unsigned char *p = data;
	unsigned int reruns = 0;

	if (!ec)
		return -1;
	while (len > 0) {
		unsigned int tocopy;

		jent_gen_entropy(ec);
		if (ec->health_failure) {
			if (fips_enabled && ec->health_failure > 16)
				return -3;
			if (jent_entropy_init(0, 0, nullptr, ec) || ++reruns > JENT_MAX_RERUNS) {
				ec->health_failure &= JENT_RCT_FAILURE_PERMANENT | JENT_APT_FAILURE_PERMANENT;
				return fips_enabled ? -3 : -1;
			}
			if (fips_enabled)
				return -2;
			continue;
		}
		tocopy = min(len, (unsigned int)JENT_BLOCK_SIZE);
		if (jent_read_random_block(ec->hash_state, (char *)p, tocopy))
			return -1;
		len -= tocopy;
		p += tocopy;
	}
	return 0;
}

struct rand_data *jent_entropy_collector_alloc(unsigned int osr, unsigned int flags, void *hash_state)
{
	struct rand_data *entropy_collector = (struct rand_data *)jent_zalloc(sizeof(struct rand_data));

	if (!entropy_collector)
		return nullptr;
	if (!(flags & JENT_DISABLE_MEMORY_ACCESS)) {
		entropy_collector->mem = (unsigned char *)jent_kvzalloc(JENT_MEMORY_SIZE);
		if (!entropy_collector->mem) {
			jent_zfree(entropy_collector);
			return nullptr;
		}
		entropy_collector->memblocksize = JENT_MEMORY_BLOCKSIZE;
		entropy_collector->memblocks = JENT_MEMORY_BLOCKS;
		entropy_collector->memaccessloops = JENT_MEMORY_ACCESSLOOPS;
	}
	if (osr == 0)
		osr = 1;
	entropy_collector->osr = osr;
	entropy_collector->flags = flags;
	entropy_collector->hash_state = hash_state;
	jent_apt_init(entropy_collector, osr);

	// Fill the pool and the time stamps before the first use.
	jent_gen_entropy(entropy_collector);
	return entropy_collector;
}

void jent_entropy_collector_free(struct rand_data *entropy_collector)
{
	if (!entropy_collector)
		return;
	jent_kvzfree(entropy_collector->mem, JENT_MEMORY_SIZE);
	entropy_collector->mem = nullptr;
	jent_zfree(entropy_collector);
}

// The start-up test. Its health verdict reads the failure word whatever
// the mode, so that a timer the health tests reject is refused here too
// (generation would never finish a block with it).
int jent_entropy_init(unsigned int osr, unsigned int flags, void *hash_state, struct rand_data *p_ec)
{
	struct rand_data *ec = p_ec;
	unsigned int time_backwards = 0;
	int ret = 0;

	if (!ec) {
		ec = jent_entropy_collector_alloc(osr, flags, hash_state);
		if (!ec)
			return JENT_EMEM;
	} else {
		jent_apt_reset(ec, 0);
		ec->apt_base_set = 0;
		ec->rct_count = 0;
		ec->health_failure &= ~(unsigned int)(JENT_RCT_FAILURE | JENT_APT_FAILURE);
	}

	for (unsigned int i = 0; i < JENT_POWERUP_DISCARD + JENT_POWERUP_TESTLOOPCOUNT; i++) {
		u64 start_time, end_time, delta = 0;

		jent_measure_jitter(ec, &delta);
		end_time = ec->prev_time;
		start_time = ec->prev_time - delta;
		if (!start_time || !end_time) {
			ret = JENT_ENOTIME;
			goto out;
		}
		if (!delta || end_time == start_time) {
			ret = JENT_ECOARSETIME;
			goto out;
		}
		if (i < JENT_POWERUP_DISCARD)
			continue;
		if (!(end_time > start_time))
			time_backwards++;
	}
	if (time_backwards > JENT_MAX_BACKWARDS) {
		ret = JENT_ENOMONOTONIC;
		goto out;
	}
	if (ec->health_failure)
		ret = (ec->health_failure & JENT_RCT_FAILURE) ? JENT_ERCT : JENT_EHEALTH;

out:
	if (!p_ec)
		jent_entropy_collector_free(ec);
	return ret;
}

} // extern "C"
