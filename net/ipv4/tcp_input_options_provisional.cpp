/* Until TCP's receive path: it owns option parsing. This reads the
 * options a SYN or an ACK carries (MSS, window scale, SACK permission,
 * timestamps, SACK blocks and fast-open cookies); signature and SMC
 * options are skipped. */
#include <korvu/net_namespace.h>
#include <korvu/printk.h>
#include <korvu/skbuff.h>
#include <korvu/string.h>
#include <korvu/tcp.h>

namespace {

constexpr int OPT_EOL = 0;
constexpr int OPT_NOP = 1;
constexpr int OPT_MSS = 2;
constexpr int OPT_WINDOW = 3;
constexpr int OPT_SACK_PERM = 4;
constexpr int OPT_SACK = 5;
constexpr int OPT_TIMESTAMP = 8;
constexpr int OPT_MD5SIG = 19;
constexpr int OPT_FASTOPEN = 34;
constexpr int OPT_EXP = 254;
constexpr u16 OPT_FASTOPEN_MAGIC = 0xF989;
constexpr int MAX_WSCALE = 14;

u16 get_be16(const u8 *p) { return (u16)(p[0] << 8 | p[1]); }
u32 get_be32(const u8 *p) { return (u32)p[0] << 24 | (u32)p[1] << 16 | (u32)p[2] << 8 | p[3]; }

/* A cookie of 4 to 16 bytes in steps of 2 is taken; none (a request)
 * when the option is empty. */
void parse_fastopen_option(int len, const u8 *cookie, bool syn, struct tcp_fastopen_cookie *foc, bool exp)
{
	if (!foc || !syn || len < 0 || (len & 1))
		return;
	if (len >= TCP_FASTOPEN_COOKIE_MIN && len <= TCP_FASTOPEN_COOKIE_MAX)
		memcpy(foc->val, cookie, (size_t)len);
	else if (len != 0)
		len = -1;
	foc->len = (s8)len;
	foc->exp = exp;
}

} // namespace

extern "C" void tcp_parse_options(const struct net *net, const struct sk_buff *skb,
				  struct tcp_options_received *opt_rx, int estab, struct tcp_fastopen_cookie *foc)
{
	const struct tcphdr *th = tcp_hdr(skb);
	const u8 *ptr = (const u8 *)(th + 1);
	int length = th->doff * 4 - (int)sizeof(struct tcphdr);

	opt_rx->saw_tstamp = 0;
	opt_rx->saw_unknown = 0;
	while (length > 0) {
		int opcode = *ptr++;
		if (opcode == OPT_EOL)
			return;
		if (opcode == OPT_NOP) {
			length--;
			continue;
		}
		if (length < 2)
			return;
		int opsize = *ptr++;
		if (opsize < 2 || opsize > length)
			return;
		switch (opcode) {
		case OPT_MSS:
			if (opsize == 4 && th->syn && !estab) {
				u16 in_mss = get_be16(ptr);
				if (in_mss) {
					if (opt_rx->user_mss && opt_rx->user_mss < in_mss)
						in_mss = opt_rx->user_mss;
					opt_rx->mss_clamp = in_mss;
				}
			}
			break;
		case OPT_WINDOW:
			if (opsize == 3 && th->syn && !estab && READ_ONCE(net->ipv4.sysctl_tcp_window_scaling)) {
				u8 snd_wscale = *ptr;
				opt_rx->wscale_ok = 1;
				if (snd_wscale > MAX_WSCALE) {
					pr_info_ratelimited("TCP: %s: Illegal window scaling value %d > %u received\n",
							     __func__, snd_wscale, MAX_WSCALE);
					snd_wscale = MAX_WSCALE;
				}
				opt_rx->snd_wscale = snd_wscale;
			}
			break;
		case OPT_TIMESTAMP:
			if (opsize == 10 && ((estab && opt_rx->tstamp_ok) ||
					     (!estab && READ_ONCE(net->ipv4.sysctl_tcp_timestamps)))) {
				opt_rx->saw_tstamp = 1;
				opt_rx->rcv_tsval = get_be32(ptr);
				opt_rx->rcv_tsecr = get_be32(ptr + 4);
			}
			break;
		case OPT_SACK_PERM:
			if (opsize == 2 && th->syn && !estab && READ_ONCE(net->ipv4.sysctl_tcp_sack)) {
				opt_rx->sack_ok = 1;
				opt_rx->dsack = 0;
				opt_rx->num_sacks = 0;
			}
			break;
		case OPT_SACK:
			if (opsize >= 10 && !((opsize - 2) % 8) && opt_rx->sack_ok)
				TCP_SKB_CB(skb)->sacked = (u8)((ptr - 2) - (const u8 *)th);
			break;
		case OPT_MD5SIG:
			break;
		case OPT_FASTOPEN:
			parse_fastopen_option(opsize - 2, ptr, th->syn, foc, false);
			break;
		case OPT_EXP:
			if (opsize >= 4 && get_be16(ptr) == OPT_FASTOPEN_MAGIC)
				parse_fastopen_option(opsize - 4, ptr + 2, th->syn, foc, true);
			else
				opt_rx->saw_unknown = 1;
			break;
		default:
			opt_rx->saw_unknown = 1;
		}
		ptr += opsize - 2;
		length -= opsize;
	}
}
