/* The random devices' ioctls and the getrandom flags, as programs see
 * them. */
#pragma once

/* ioctl(2) on /dev/random and /dev/urandom ("R" type). */
#define RNDGETENTCNT 0x80045200u   /* read int: credited bits */
#define RNDADDTOENTCNT 0x40045201u /* write int: credit bits (privileged) */
#define RNDADDENTROPY 0x40085203u  /* struct rand_pool_info: mix and credit */
#define RNDZAPENTCNT 0x5204u
#define RNDCLEARPOOL 0x5206u
#define RNDRESEEDCRNG 0x5207u

struct rand_pool_info {
	int entropy_count;
	int buf_size;
	unsigned int buf[];
};

/* getrandom(2) flags. */
#define GRND_NONBLOCK 0x0001
#define GRND_RANDOM 0x0002
#define GRND_INSECURE 0x0004
