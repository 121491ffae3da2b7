/* Until the IPv4 packet path: routes carry these steps, but nothing here
 * builds, sends, delivers or forwards a packet; each step drops what it
 * is given, and no option is accepted. */
#include <korvu/errno.h>
#include <korvu/ip.h>

extern "C" {

int ip_output(struct net *net, struct sock *sk, struct sk_buff *skb)
{
	(void)net;
	(void)sk;
	kfree_skb(skb);
	return -ENETDOWN;
}

int ip_mc_output(struct net *net, struct sock *sk, struct sk_buff *skb) { return ip_output(net, sk, skb); }

int __ip_local_out(struct net *net, struct sock *sk, struct sk_buff *skb) { return ip_output(net, sk, skb); }

int ip_local_deliver(struct sk_buff *skb)
{
	kfree_skb(skb);
	return 0;
}

int ip_forward(struct sk_buff *skb)
{
	kfree_skb(skb);
	return 0;
}

int __ip_options_compile(struct net *net, struct ip_options *opt, struct sk_buff *skb, __be32 *info)
{
	(void)net;
	(void)opt;
	(void)skb;
	(void)info;
	return -EINVAL;
}

} // extern "C"
