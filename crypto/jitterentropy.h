/* The jitter entropy collector and the services its crypto API binding
 * gives it: time stamps, the conditioning hash, memory. */
#pragma once

#include <korvu/types.h>

struct crypto_rng;
struct crypto_tfm;
struct shash_desc;

#define JENT_DISABLE_MEMORY_ACCESS (1 << 2)

// Health failure bits.
#define JENT_RCT_FAILURE 1
#define JENT_APT_FAILURE 2
#define JENT_RCT_FAILURE_PERMANENT 0x10000
#define JENT_APT_FAILURE_PERMANENT 0x20000
#define JENT_PERMANENT_FAILURE_SHIFT 16
#define JENT_PERMANENT_FAILURE(x) ((x) << JENT_PERMANENT_FAILURE_SHIFT)

// Start-up test codes.
#define JENT_ENOTIME 1
#define JENT_ECOARSETIME 2
#define JENT_ENOMONOTONIC 3
#define JENT_EHEALTH 9
#define JENT_ERCT 10
#define JENT_EMEM 12

#define JENT_APT_WINDOW_SIZE 512
#define JENT_HASH_LOOP_DEFAULT 8
#define JENT_BLOCK_SIZE 32

struct rand_data {
	void *hash_state;
	u64 prev_time;
	u64 last_delta;
	s64 last_delta2;
	unsigned int flags;
	unsigned int osr;
	unsigned char *mem;
	unsigned int memlocation;
	unsigned int memblocks;
	unsigned int memblocksize;
	unsigned int memaccessloops;
	int rct_count;
	unsigned int apt_cutoff;
	unsigned int apt_cutoff_permanent;
	unsigned int apt_observations;
	unsigned int apt_count;
	unsigned int apt_base;
	unsigned int health_failure;
	unsigned int apt_base_set : 1;
};

extern "C" {
// Collector.
struct rand_data *jent_entropy_collector_alloc(unsigned int osr, unsigned int flags, void *hash_state);
void jent_entropy_collector_free(struct rand_data *entropy_collector);
int jent_entropy_init(unsigned int osr, unsigned int flags, void *hash_state, struct rand_data *p_ec);
int jent_read_entropy(struct rand_data *ec, unsigned char *data, unsigned int len);
// Its health tests, reachable for the tests of their counts.
void jent_rct_insert(struct rand_data *ec, int stuck);
void jent_apt_insert(struct rand_data *ec, unsigned int delta_masked);
unsigned int jent_health_failure(struct rand_data *ec);

// Services of the binding.
void jent_get_nstime(u64 *out);
int jent_hash_time(void *hash_state, u64 time, u8 *addtl, unsigned int addtl_len, u64 hash_loop_cnt,
		   unsigned int stuck);
int jent_read_random_block(void *hash_state, char *dst, unsigned int dst_len);
void *jent_zalloc(unsigned int len);
void jent_zfree(void *ptr);
void *jent_kvzalloc(unsigned int len);
void jent_kvzfree(void *ptr, unsigned int len);

// The "jitterentropy_rng" algorithm and its registration (a device
// initcall, after the start-up test).
int jent_kcapi_init(struct crypto_tfm *tfm);
void jent_kcapi_cleanup(struct crypto_tfm *tfm);
int jent_kcapi_random(struct crypto_rng *tfm, const u8 *src, unsigned int slen, u8 *rdata, unsigned int dlen);
int jent_kcapi_reset(struct crypto_rng *tfm, const u8 *seed, unsigned int slen);
int jent_mod_init(void);
}
