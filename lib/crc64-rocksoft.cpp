// The library front end of the Rocksoft 64-bit CRC: the table code until
// a "crc64-rocksoft" hash is installed, then the best registered one.
#include <crypto/algapi.h>
#include <korvu/crc64.h>
#include <korvu/init.h>
#include <korvu/moduleparam.h>
#include <korvu/notifier.h>
#include <korvu/workqueue.h>

#include "crc_frontend.h"

// Routes each CRC update by a static key, to crc64_rocksoft_generic at first and to the published
// transform once a rehash has succeeded. The init call and the notifier's work item both end in
// crc_frontend_rehash, which swaps the transform under the mutex named in crc64_rocksoft_frontend.
static struct crypto_shash __rcu *crc64_rocksoft_tfm;
static DEFINE_STATIC_KEY_TRUE(crc64_rocksoft_fallback);
static DEFINE_MUTEX(crc64_rocksoft_mutex);
static struct work_struct crc64_rocksoft_rehash_work;

static struct crc_frontend crc64_rocksoft_frontend = {
	.alg_name = CRC64_ROCKSOFT_STRING,
	.tfm = &crc64_rocksoft_tfm,
	.fallback = &crc64_rocksoft_fallback,
	.mutex = &crc64_rocksoft_mutex,
};

static void crc64_rocksoft_rehash(struct work_struct *work) { crc_frontend_rehash(&crc64_rocksoft_frontend); }

static int crc64_rocksoft_notify(struct notifier_block *self, unsigned long val, void *data)
{
	if (!crc_frontend_wants(&crc64_rocksoft_frontend, val, data))
		return NOTIFY_DONE;
	// Queuing work that is still pending does nothing, so a burst of messages may end in a single
	// rehash.
	queue_work(system_percpu_wq, &crc64_rocksoft_rehash_work);
	return NOTIFY_OK;
}

static struct notifier_block crc64_rocksoft_nb = {
	.notifier_call = crc64_rocksoft_notify,
};

extern "C" {

// On the table path the inversion at exit is undone at the next entry, so a result can be passed
// back in to continue over more data; with len 0 crc comes back unchanged.
u64 crc64_rocksoft_update(u64 crc, const unsigned char *p, size_t len)
{
	if (static_branch_unlikely(&crc64_rocksoft_fallback))
		return crc64_rocksoft_generic(crc, p, len);
	crc_frontend_update(&crc64_rocksoft_frontend, &crc, sizeof(crc), p, len);
	return crc;
}

u64 crc64_rocksoft(const unsigned char *p, size_t len) { return crc64_rocksoft_update(0, p, len); }

} // extern "C"

static int __init crc64_rocksoft_mod_init(void)
{
	INIT_WORK(&crc64_rocksoft_rehash_work, crc64_rocksoft_rehash);
	crypto_register_notifier(&crc64_rocksoft_nb);
	// Run after registration, so an algorithm loaded in between is not missed. If allocation fails
	// the table code stays in use, and init still returns 0.
	crc64_rocksoft_rehash(&crc64_rocksoft_rehash_work);
	return 0;
}
device_initcall(crc64_rocksoft_mod_init);

#undef MODULE_PARAM_PREFIX
#define MODULE_PARAM_PREFIX "crc64_rocksoft."

static int crc64_rocksoft_transform_show(char *buffer, const struct kernel_param *kp)
{
	return crc_frontend_show(&crc64_rocksoft_frontend, buffer);
}

static const struct kernel_param_ops crc64_rocksoft_transform_ops = {
	.get = crc64_rocksoft_transform_show,
};
module_param_cb(transform, &crc64_rocksoft_transform_ops, nullptr, 0444);
