// The packed Diffie-Hellman secret: a 16-byte header (type, total length
// and the three sizes, in host byte order), then the private key, the
// prime and the generator as unsigned big-endian byte strings.
#include <crypto/dh.h>
#include <korvu/errno.h>
#include <korvu/string.h>

namespace {

constexpr unsigned DH_KPP_SECRET_MIN_SIZE = sizeof(struct kpp_secret) + 3 * sizeof(u32);
static_assert(DH_KPP_SECRET_MIN_SIZE == 16);

/* Appends len bytes at *ptr if they fit before end. */
bool pack(char **ptr, const char *end, const void *src, unsigned int len)
{
	if ((size_t)(end - *ptr) < len)
		return false;
	memcpy(*ptr, src, len);
	*ptr += len;
	return true;
}

} // namespace

extern "C" {

unsigned int crypto_dh_key_len(const struct dh *params)
{
	return DH_KPP_SECRET_MIN_SIZE + params->key_size + params->p_size + params->g_size;
}

int crypto_dh_encode_key(char *buf, unsigned int len, const struct dh *params)
{
	char *ptr = buf;
	const char *end = buf + len;
	struct kpp_secret secret = {
		.type = CRYPTO_KPP_SECRET_TYPE_DH,
		.len = (unsigned short)len,
	};

	if (unlikely(!len))
		return -EINVAL;
	if (!pack(&ptr, end, &secret, sizeof(secret)) || !pack(&ptr, end, &params->key_size, sizeof(u32)) ||
	    !pack(&ptr, end, &params->p_size, sizeof(u32)) || !pack(&ptr, end, &params->g_size, sizeof(u32)) ||
	    !pack(&ptr, end, params->key, params->key_size) || !pack(&ptr, end, params->p, params->p_size) ||
	    !pack(&ptr, end, params->g, params->g_size))
		return -EINVAL;
	if (ptr != end)
		return -EINVAL;
	return 0;
}

int __crypto_dh_decode_key(const char *buf, unsigned int len, struct dh *params)
{
	struct kpp_secret secret;

	if (unlikely(!buf || len < DH_KPP_SECRET_MIN_SIZE))
		return -EINVAL;
	memcpy(&secret, buf, sizeof(secret));
	/* A header that claims more than the buffer holds is refused too. */
	if (secret.type != CRYPTO_KPP_SECRET_TYPE_DH || secret.len > len)
		return -EINVAL;
	memcpy(&params->key_size, buf + 4, sizeof(u32));
	memcpy(&params->p_size, buf + 8, sizeof(u32));
	memcpy(&params->g_size, buf + 12, sizeof(u32));
	/* The sum is taken in 32 bits, as the header's sizes are. */
	if ((u32)(DH_KPP_SECRET_MIN_SIZE + params->key_size + params->p_size + params->g_size) != secret.len)
		return -EINVAL;
	params->key = buf + DH_KPP_SECRET_MIN_SIZE;
	params->p = buf + DH_KPP_SECRET_MIN_SIZE + params->key_size;
	params->g = buf + DH_KPP_SECRET_MIN_SIZE + params->key_size + params->p_size;
	return 0;
}

int crypto_dh_decode_key(const char *buf, unsigned int len, struct dh *params)
{
	int err = __crypto_dh_decode_key(buf, len, params);

	if (err)
		return err;
	if (params->key_size > params->p_size || params->g_size > params->p_size)
		return -EINVAL;
	/* An all-zero or empty prime is no group at all. */
	if (memchr_inv(params->p, 0, params->p_size) == nullptr)
		return -EINVAL;
	return 0;
}

} // extern "C"
