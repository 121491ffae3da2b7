// The T10 DIF guard CRC: the table code, and the library front end that
// switches to the best registered "crct10dif" hash at run time.
#include <crypto/algapi.h>
#include <korvu/crc-t10dif.h>
#include <korvu/init.h>
#include <korvu/moduleparam.h>
#include <korvu/notifier.h>
#include <korvu/workqueue.h>

#include "crc_frontend.h"
#include "crc_table.h"

// Computes the guard CRC along one of two paths chosen by a static key: the table loop until a
// transform is installed, the shared front end after that. Initialisation hooks the crypto
// notifier and tries a first rehash; later messages naming the algorithm queue further ones. The
// shared code reaches the key, transform pointer and mutex through crc_t10dif_frontend.
#define CRC_T10DIF_ENTRY(k, i) crc_table::msb<u16>(0x8bb7, i, 16)

static const u16 t10_dif_crc_table[256] = {CRC_TABLE_256(CRC_T10DIF_ENTRY, 0)};

// The input byte is folded into the register's top eight bits, which index the table; the cast
// drops what the shift pushes past bit 15. Starting from 0, the single byte 0x01 yields entry 1,
// 0x8bb7.
extern "C" u16 crc_t10dif_generic(u16 crc, const u8 *p, size_t len)
{
	while (len--)
		crc = (u16)((crc << 8) ^ t10_dif_crc_table[((crc >> 8) ^ *p++) & 0xff]);
	return crc;
}

static struct crypto_shash __rcu *crct10dif_tfm;
static DEFINE_STATIC_KEY_TRUE(crct10dif_fallback);
static DEFINE_MUTEX(crc_t10dif_mutex);
static struct work_struct crct10dif_rehash_work;

static struct crc_frontend crc_t10dif_frontend = {
	.alg_name = CRC_T10DIF_STRING,
	.tfm = &crct10dif_tfm,
	.fallback = &crct10dif_fallback,
	.mutex = &crc_t10dif_mutex,
};

static void crc_t10dif_rehash(struct work_struct *work) { crc_frontend_rehash(&crc_t10dif_frontend); }

static int crc_t10dif_notify(struct notifier_block *self, unsigned long val, void *data)
{
	if (!crc_frontend_wants(&crc_t10dif_frontend, val, data))
		return NOTIFY_DONE;
	// A rehash takes a mutex and may wait for a grace period, so a worker does it, not the
	// notifier chain.
	queue_work(system_percpu_wq, &crct10dif_rehash_work);
	return NOTIFY_OK;
}

static struct notifier_block crc_t10dif_nb = {
	.notifier_call = crc_t10dif_notify,
};

extern "C" {

u16 crc_t10dif_update(u16 crc, const u8 *p, size_t len)
{
	if (static_branch_unlikely(&crct10dif_fallback))
		return crc_t10dif_generic(crc, p, len);
	crc_frontend_update(&crc_t10dif_frontend, &crc, sizeof(crc), p, len);
	return crc;
}

u16 crc_t10dif(const u8 *p, size_t len) { return crc_t10dif_update(0, p, len); }

} // extern "C"

static int __init crc_t10dif_mod_init(void)
{
	// The work item must be ready before the notifier can queue it.
	INIT_WORK(&crct10dif_rehash_work, crc_t10dif_rehash);
	crypto_register_notifier(&crc_t10dif_nb);
	crc_t10dif_rehash(&crct10dif_rehash_work);
	return 0;
}
device_initcall(crc_t10dif_mod_init);

#undef MODULE_PARAM_PREFIX
#define MODULE_PARAM_PREFIX "crc_t10dif."

static int crc_t10dif_transform_show(char *buffer, const struct kernel_param *kp)
{
	return crc_frontend_show(&crc_t10dif_frontend, buffer);
}

static const struct kernel_param_ops crc_t10dif_transform_ops = {
	.get = crc_t10dif_transform_show,
};
module_param_cb(transform, &crc_t10dif_transform_ops, nullptr, 0444);
