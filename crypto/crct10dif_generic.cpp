// "crct10dif": the T10 DIF CRC as a synchronous hash over the table
// code; the digest is the running value in the machine's byte order.
#include <korvu/crc-t10dif.h>
#include <korvu/init.h>

#include "crc_shash.h"

using ops = crc_shash<u16, crc_t10dif_generic>;

static struct shash_alg alg = {
	.init = ops::init,
	.update = ops::update,
	.final = ops::final,
	.finup = ops::finup,
	.digest = ops::digest,
	.descsize = sizeof(u16),
	.digestsize = CRC_T10DIF_DIGEST_SIZE,
	.base = {
		.cra_blocksize = CRC_T10DIF_BLOCK_SIZE,
		.cra_priority = 100,
		.cra_name = "crct10dif",
		.cra_driver_name = "crct10dif-generic",
	},
};

static int __init crct10dif_mod_init(void) { return crypto_register_shash(&alg); }
subsys_initcall(crct10dif_mod_init);
