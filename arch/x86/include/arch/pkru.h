/* The protection-key rights register (PKRU). */
#pragma once

/* Every key but key 0 denies access until the program opens it: two bits
 * per key, access-disable and write-disable. */
#define INIT_PKRU_VALUE 0x55555554u
