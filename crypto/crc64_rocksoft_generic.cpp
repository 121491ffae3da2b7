// "crc64-rocksoft": the Rocksoft 64-bit CRC as a synchronous hash over
// the table code; the digest is the running value in the machine's byte
// order.
#include <korvu/crc64.h>
#include <korvu/init.h>

#include "crc_shash.h"

using ops = crc_shash<u64, crc64_rocksoft_generic>;

static struct shash_alg alg = {
	.init = ops::init,
	.update = ops::update,
	.final = ops::final,
	.finup = ops::finup,
	.digest = ops::digest,
	.descsize = sizeof(u64),
	.digestsize = sizeof(u64),
	.base = {
		.cra_blocksize = 1,
		.cra_priority = 200,
		.cra_name = CRC64_ROCKSOFT_STRING,
		.cra_driver_name = "crc64-rocksoft-generic",
	},
};

static int __init crc64_rocksoft_init(void) { return crypto_register_shash(&alg); }
device_initcall(crc64_rocksoft_init);
