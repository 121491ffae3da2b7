/* Until BPF socket filters: no program can be attached to a socket, so
 * every packet passes untouched; attaching answers -EOPNOTSUPP and reading
 * the filter finds none. Socket-local BPF storage stays empty. */
#include <korvu/errno.h>
#include <korvu/filter.h>
#include <korvu/sock.h>

extern "C" {

int sk_filter_trim_cap(struct sock *sk, struct sk_buff *skb, unsigned int cap) { return 0; }
bool sk_filter_charge(struct sock *sk, struct sk_filter *fp) { return true; }
void sk_filter_uncharge(struct sock *sk, struct sk_filter *fp) {}
int sk_attach_filter(struct sock_fprog *fprog, struct sock *sk) { return -EOPNOTSUPP; }
int sk_attach_bpf(u32 ufd, struct sock *sk) { return -EOPNOTSUPP; }
int sk_reuseport_attach_filter(struct sock_fprog *fprog, struct sock *sk) { return -EOPNOTSUPP; }
int sk_reuseport_attach_bpf(u32 ufd, struct sock *sk) { return -EOPNOTSUPP; }
void sk_reuseport_prog_free(struct bpf_prog *prog) { bpf_prog_destroy(prog); }
int sk_detach_filter(struct sock *sk) { return -ENOENT; }
int sk_get_filter(struct sock *sk, void __user *filter, unsigned int len) { return 0; }

int copy_bpf_fprog_from_user(struct sock_fprog *dst, void __user *src, int len)
{
	if (len != sizeof(struct sock_fprog))
		return -EINVAL;
	if (copy_from_user(dst, src, sizeof(*dst)))
		return -EFAULT;
	return 0;
}

void bpf_sk_storage_free(struct sock *sk) {}
int bpf_sk_storage_clone(const struct sock *sk, struct sock *newsk) { return 0; }

} // extern "C"
