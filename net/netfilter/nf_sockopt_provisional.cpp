/* Until the netfilter option registry: no module registers socket options,
 * so every option passed on here is unknown. */
#include <korvu/errno.h>
#include <korvu/netfilter.h>

extern "C" {

int nf_setsockopt(struct sock *sk, u8 pf, int optval, sockptr_t opt, unsigned int len)
{
	(void)sk;
	(void)pf;
	(void)optval;
	(void)opt;
	(void)len;
	return -ENOPROTOOPT;
}

int nf_getsockopt(struct sock *sk, u8 pf, int optval, char __user *opt, int *len)
{
	(void)sk;
	(void)pf;
	(void)optval;
	(void)opt;
	(void)len;
	return -ENOPROTOOPT;
}

} // extern "C"
