// The CRC front ends' shared machinery. Readers take only the RCU read
// lock; a replacement is serialised by the front end's mutex and frees the
// old transform only after a grace period, so no reader sees it freed.
#include <crypto/algapi.h>
#include <crypto/hash.h>
#include <korvu/bug.h>
#include <korvu/kernel.h>
#include <korvu/rcupdate.h>
#include <korvu/sprintf.h>
#include <korvu/string.h>

#include "crc_frontend.h"

extern "C" {

void crc_frontend_rehash(struct crc_frontend *fe)
{
	struct crypto_shash *new_tfm, *old;

	mutex_lock(fe->mutex);
	old = rcu_dereference_protected(*fe->tfm, lockdep_is_held(fe->mutex));
	new_tfm = crypto_alloc_shash(fe->alg_name, 0, 0);
	if (IS_ERR(new_tfm)) {
		mutex_unlock(fe->mutex);
		return;
	}
	rcu_assign_pointer(*fe->tfm, new_tfm);
	mutex_unlock(fe->mutex);

	if (old) {
		synchronize_rcu();
		crypto_free_shash(old);
	} else {
		static_branch_disable(fe->fallback);
	}
}

bool crc_frontend_wants(struct crc_frontend *fe, unsigned long val, void *data)
{
	struct crypto_alg *alg = (struct crypto_alg *)data;

	return val == CRYPTO_MSG_ALG_LOADED && !strcmp(alg->cra_name, fe->alg_name);
}

void crc_frontend_update(struct crc_frontend *fe, void *state, size_t state_size, const u8 *p, size_t len)
{
	SHASH_DESC_ON_STACK(desc, tfm);
	int err;

	rcu_read_lock();
	desc->tfm = rcu_dereference(*fe->tfm);
	memcpy(shash_desc_ctx(desc), state, state_size);
	do {
		unsigned int n = (unsigned int)min_t(size_t, len, 1u << 30);

		err = crypto_shash_update(desc, p, n);
		p += n;
		len -= n;
	} while (!err && len);
	rcu_read_unlock();
	/* The registered CRC implementations never fail. */
	BUG_ON(err);
	memcpy(state, shash_desc_ctx(desc), state_size);
}

int crc_frontend_show(struct crc_frontend *fe, char *buffer)
{
	struct crypto_shash *tfm;
	int len;

	if (static_key_enabled(fe->fallback))
		return sprintf(buffer, "fallback\n");
	rcu_read_lock();
	tfm = rcu_dereference(*fe->tfm);
	len = snprintf(buffer, PAGE_SIZE, "%s\n", crypto_shash_driver_name(tfm));
	rcu_read_unlock();
	return len;
}

} // extern "C"
