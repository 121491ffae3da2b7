/* The machinery shared by the CRC front ends that run through the best
 * registered hash of their algorithm: the transform published under RCU,
 * its replacement when a better implementation registers, and the table
 * code until the first transform is installed. */
#pragma once

#include <korvu/jump_label.h>
#include <korvu/mutex.h>
#include <korvu/types.h>

struct crypto_shash;

struct crc_frontend {
	const char *alg_name;
	struct crypto_shash *__rcu *tfm;
	struct static_key_true *fallback; /* on until the first transform */
	struct mutex *mutex; /* serialises replacements */
};

extern "C" {
/* Allocates the best implementation and publishes it; an old transform
 * is freed after the readers are done. */
void crc_frontend_rehash(struct crc_frontend *fe);
/* Whether a crypto notifier message names a newly usable implementation
 * of the front end's algorithm. */
bool crc_frontend_wants(struct crc_frontend *fe, unsigned long val, void *data);
/* Runs the transform over the data with the running value in *state
 * (state_size bytes); the caller has seen the fallback key off. */
void crc_frontend_update(struct crc_frontend *fe, void *state, size_t state_size, const u8 *p, size_t len);
/* The "transform" parameter: "fallback" or the current driver name. */
int crc_frontend_show(struct crc_frontend *fe, char *buffer);
}
