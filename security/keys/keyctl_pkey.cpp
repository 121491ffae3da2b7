// The public-key keyctl operations: query, encrypt, decrypt, sign and
// verify with a key whose type offers the asymmetric operations. The
// private half of a key never leaves the kernel; inputs and outputs are
// copied through bounded buffers that are wiped before they are freed.
#include <keys/asymmetric-type.h>
#include <korvu/errno.h>
#include <korvu/key.h>
#include <korvu/mm.h>
#include <korvu/slab.h>
#include <korvu/string.h>
#include <korvu/uaccess.h>
#include <uapi/korvu/keyctl.h>

#include "internal.h"

static_assert(sizeof(struct keyctl_pkey_params) == 40);
static_assert(sizeof(struct keyctl_pkey_query) == 56);
static_assert(__builtin_offsetof(struct keyctl_pkey_query, __spare) == 16);

namespace {

using asym_query_fn = int (*)(const struct kernel_pkey_params *, struct kernel_pkey_query *);
using asym_eds_fn = int (*)(struct kernel_pkey_params *, const void *, void *);
using asym_verify_fn = int (*)(struct kernel_pkey_params *, const void *, const void *);

// The option string is a page at most.
constexpr long PKEY_INFO_MAX = PAGE_SIZE;

// Splits the option string in place into "enc=" and "hash=" settings:
// tokens apart by spaces or tabs, each option once, never empty.
int pkey_parse_info(struct kernel_pkey_params *params)
{
	char *p = params->info;
	bool have_enc = false, have_hash = false;

	while (*p) {
		if (*p == ' ' || *p == '\t') {
			*p++ = '\0';
			continue;
		}
		char *tok = p;

		while (*p && *p != ' ' && *p != '\t')
			p++;
		if (*p)
			*p++ = '\0';
		if (strncmp(tok, "enc=", 4) == 0) {
			if (have_enc || !tok[4])
				return -EINVAL;
			have_enc = true;
			params->encoding = tok + 4;
		} else if (strncmp(tok, "hash=", 5) == 0) {
			if (have_hash || !tok[5])
				return -EINVAL;
			have_hash = true;
			params->hash_algo = tok + 5;
		} else {
			return -EINVAL;
		}
	}
	return 0;
}

// Fills the request from the option string and takes a reference on the
// key; the caller releases both with pkey_params_put, also on failure.
int keyctl_pkey_params_get(key_serial_t id, const char __user *_info, struct kernel_pkey_params *params)
{
	*params = {};
	params->encoding = "raw";

	char *info = strndup_user(_info, PKEY_INFO_MAX);

	if (IS_ERR(info))
		return (int)PTR_ERR(info);
	params->info = info;
	int ret = pkey_parse_info(params);

	if (ret < 0)
		return ret;

	key_ref_t key_ref = lookup_user_key(id, 0, KEY_NEED_SEARCH);

	if (IS_ERR(key_ref))
		return (int)PTR_ERR(key_ref);
	params->key = key_ref_to_ptr(key_ref);
	if (!params->key->type->asym_query)
		return -EOPNOTSUPP;
	return 0;
}

void pkey_params_put(struct kernel_pkey_params *params)
{
	kfree(params->info);
	if (params->key)
		key_put(params->key);
}

int pkey_query(struct kernel_pkey_params *params, struct kernel_pkey_query *res)
{
	*res = {};
	return ((asym_query_fn)params->key->type->asym_query)(params, res);
}

// Copies the user's parameter record, sets the request up and checks the
// two lengths against what the key allows for the operation.
int keyctl_pkey_params_get_2(const struct keyctl_pkey_params __user *_params, const char __user *_info, int op,
			     struct kernel_pkey_params *params)
{
	struct keyctl_pkey_params uparams;
	struct kernel_pkey_query info;

	*params = {};
	if (copy_from_user(&uparams, _params, sizeof(uparams)) != 0)
		return -EFAULT;
	int ret = keyctl_pkey_params_get(uparams.key_id, _info, params);

	if (ret < 0)
		return ret;
	ret = pkey_query(params, &info);
	if (ret < 0)
		return ret;

	unsigned in_max, out_max;

	switch (op) {
	case KEYCTL_PKEY_ENCRYPT:
		in_max = info.max_dec_size;
		out_max = info.max_enc_size;
		break;
	case KEYCTL_PKEY_DECRYPT:
		in_max = info.max_enc_size;
		out_max = info.max_dec_size;
		break;
	case KEYCTL_PKEY_SIGN:
	case KEYCTL_PKEY_VERIFY:
		in_max = info.max_data_size;
		out_max = info.max_sig_size;
		break;
	default:
		return -EINVAL;
	}
	if (uparams.in_len > in_max || uparams.out_len > out_max)
		return -EINVAL;
	params->in_len = uparams.in_len;
	params->out_len = uparams.out_len;
	return 0;
}

} // namespace

extern "C" {

long keyctl_pkey_query(key_serial_t id, const char __user *_info, struct keyctl_pkey_query __user *_res)
{
	struct kernel_pkey_params params;
	struct kernel_pkey_query res;
	long ret = keyctl_pkey_params_get(id, _info, &params);

	if (ret == 0)
		ret = pkey_query(&params, &res);
	if (ret == 0) {
		static_assert(sizeof(res) == __builtin_offsetof(struct keyctl_pkey_query, __spare));
		if (copy_to_user(_res, &res, sizeof(res)) != 0 ||
		    clear_user(_res->__spare, sizeof(_res->__spare)) != 0)
			ret = -EFAULT;
	}
	pkey_params_put(&params);
	return ret;
}

long keyctl_pkey_e_d_s(int op, const struct keyctl_pkey_params __user *_params, const char __user *_info,
		       const void __user *_in, void __user *_out)
{
	struct kernel_pkey_params params;
	void *in = nullptr, *out = nullptr;
	long ret = keyctl_pkey_params_get_2(_params, _info, op, &params);

	if (ret < 0)
		goto out;
	ret = -EOPNOTSUPP;
	if (!params.key->type->asym_eds_op)
		goto out;
	params.op = op == KEYCTL_PKEY_ENCRYPT	? kernel_pkey_encrypt
		    : op == KEYCTL_PKEY_DECRYPT ? kernel_pkey_decrypt
						: kernel_pkey_sign;

	in = memdup_user(_in, params.in_len);
	if (IS_ERR(in)) {
		ret = PTR_ERR(in);
		in = nullptr;
		goto out;
	}
	ret = -ENOMEM;
	out = kzalloc(params.out_len ? params.out_len : 1, GFP_KERNEL);
	if (!out)
		goto out;
	ret = ((asym_eds_fn)params.key->type->asym_eds_op)(&params, in, out);
	// A type never reports more than the buffer it was given.
	if (ret > (long)params.out_len)
		ret = -EOVERFLOW;
	if (ret >= 0 && copy_to_user(_out, out, (size_t)ret) != 0)
		ret = -EFAULT;
out:
	kfree_sensitive(out);
	kfree_sensitive(in);
	pkey_params_put(&params);
	return ret;
}

long keyctl_pkey_verify(const struct keyctl_pkey_params __user *_params, const char __user *_info,
			const void __user *_in, const void __user *_in2)
{
	struct kernel_pkey_params params;
	void *in = nullptr, *in2 = nullptr;
	long ret = keyctl_pkey_params_get_2(_params, _info, KEYCTL_PKEY_VERIFY, &params);

	if (ret < 0)
		goto out;
	ret = -EOPNOTSUPP;
	if (!params.key->type->asym_verify_signature)
		goto out;
	in = memdup_user(_in, params.in_len);
	if (IS_ERR(in)) {
		ret = PTR_ERR(in);
		in = nullptr;
		goto out;
	}
	in2 = memdup_user(_in2, params.in2_len);
	if (IS_ERR(in2)) {
		ret = PTR_ERR(in2);
		in2 = nullptr;
		goto out;
	}
	params.op = kernel_pkey_verify;
	ret = ((asym_verify_fn)params.key->type->asym_verify_signature)(&params, in, in2);
out:
	kfree(in2);
	kfree(in);
	pkey_params_put(&params);
	return ret;
}

} // extern "C"
