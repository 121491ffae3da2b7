/* Until delegation tokens: no token can be created, so none is ever
 * handed in; privilege is the caller's own, as without a token: the
 * capability itself or CAP_SYS_ADMIN, in the initial user namespace,
 * with the security module's say. A descriptor never names a token. */
#include <korvu/bpf.h>
#include <korvu/capability.h>
#include <korvu/compiler.h>
#include <korvu/err.h>
#include <korvu/security.h>
#include <korvu/errno.h>
#include <korvu/file.h>

extern "C" {

__weak bool bpf_token_capable(const struct bpf_token *token, int cap)
{
	if (!capable(cap) && (cap == CAP_SYS_ADMIN || !capable(CAP_SYS_ADMIN)))
		return false;
	return security_bpf_token_capable(token, cap) == 0;
}

__weak struct bpf_token *bpf_token_get_from_fd(u32 ufd)
{
	struct fd f = fdget(ufd);

	if (!fd_file(f))
		return (struct bpf_token *)ERR_PTR(-EBADF);
	fdput(f);
	return (struct bpf_token *)ERR_PTR(-EINVAL);
}

__weak void bpf_token_put(struct bpf_token *token) {}

__weak bool bpf_token_allow_cmd(const struct bpf_token *token, enum bpf_cmd cmd) { return false; }

__weak bool bpf_token_allow_map_type(const struct bpf_token *token, enum bpf_map_type type) { return false; }

__weak bool bpf_token_allow_prog_type(const struct bpf_token *token, enum bpf_prog_type prog_type,
				      enum bpf_attach_type attach_type)
{
	return false;
}

} // extern "C"

/* Nor can a token be made. */
extern "C" __weak int bpf_token_create(union bpf_attr *attr) { return -EOPNOTSUPP; }
