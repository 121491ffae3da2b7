/* CUBIC: the window grows as a cubic function of the time since the last
 * reduction, centred on the window of the last loss, never slower than
 * standard TCP; hybrid slow start leaves slow start on a train of closely
 * spaced acknowledgements or a rising delay. */
#include <korvu/bitops.h>
#include <korvu/init.h>
#include <korvu/jiffies.h>
#include <korvu/moduleparam.h>
#include <korvu/net_namespace.h>
#include <korvu/printk.h>
#include <korvu/snmp.h>
#include <korvu/tcp.h>
#include <korvu/time64.h>

#undef MODULE_PARAM_PREFIX
#define MODULE_PARAM_PREFIX "tcp_cubic."

/* The curve's clock: 1024 ticks a second. */
#define BICTCP_HZ 10
#define BICTCP_BETA_SCALE 1024
#define HYSTART_ACK_TRAIN 1
#define HYSTART_DELAY 2
#define HYSTART_MIN_SAMPLES 8
#define HYSTART_DELAY_MIN 4000U
#define HYSTART_DELAY_MAX 16000U

static int fast_convergence = 1;
static int beta = 717; /* = 717/1024 */
static int initial_ssthresh;
static int bic_scale = 41;
static int tcp_friendliness = 1;
static int hystart = 1;
static int hystart_detect = HYSTART_ACK_TRAIN | HYSTART_DELAY;
static int hystart_low_window = 16;
static int hystart_ack_delta_us = 2000;

module_param(fast_convergence, int, 0644);
module_param(beta, int, 0644);
module_param(initial_ssthresh, int, 0644);
module_param(bic_scale, int, 0444);
module_param(tcp_friendliness, int, 0644);
module_param(hystart, int, 0644);
module_param(hystart_detect, int, 0644);
module_param(hystart_low_window, int, 0644);
module_param(hystart_ack_delta_us, int, 0644);

/* Fixed at registration: they assume a 100 ms round trip. */
static u32 cube_rtt_scale;
static u32 beta_scale;
static u64 cube_factor;

static_assert(sizeof(struct bictcp) <= ICSK_CA_PRIV_SIZE, "CUBIC's state fits the private area");

namespace {

struct bictcp *bic_of(struct sock *sk) { return (struct bictcp *)inet_csk_ca(sk); }

void bictcp_reset(struct bictcp *ca)
{
	memset(ca, 0, offsetof(struct bictcp, unused));
	ca->found = 0;
}

u32 bictcp_clock_us(const struct sock *sk) { return (u32)tcp_sk(sk)->tcp_mstamp; }

void bictcp_hystart_reset(struct sock *sk)
{
	struct tcp_sock *tp = tcp_sk(sk);
	struct bictcp *ca = bic_of(sk);

	ca->round_start = ca->last_ack = bictcp_clock_us(sk);
	ca->end_seq = tp->snd_nxt;
	ca->curr_rtt = ~0U;
	ca->sample_cnt = 0;
}

/* The cube root from a seed table and one Newton step; within a few
 * tenths of a percent. */
u32 cubic_root(u64 a)
{
	static const u8 v[] = {
		0,   54,  54,  54,  118, 118, 118, 118, 123, 129, 134, 138, 143, 147, 151, 156,
		157, 161, 164, 168, 170, 173, 176, 179, 181, 185, 187, 190, 192, 194, 197, 199,
		200, 202, 204, 206, 209, 211, 213, 215, 217, 219, 221, 222, 224, 225, 227, 229,
		231, 232, 234, 236, 237, 239, 240, 242, 244, 245, 246, 248, 250, 251, 252, 254,
	};
	u32 x, b, shift;

	b = (u32)fls64(a);
	if (b < 7)
		return ((u32)v[(u32)a] + 35) >> 6;

	b = ((b * 84) >> 8) - 1;
	shift = (u32)(a >> (b * 3));
	x = ((u32)(((u32)v[shift] + 10) << b)) >> 6;
	x = (2 * x + (u32)(a / ((u64)x * (u64)(x - 1))));
	x = ((x * 341) >> 10);
	return x;
}

void bictcp_update(struct bictcp *ca, u32 cwnd, u32 acked)
{
	u32 delta, bic_target, max_cnt;
	u64 offs, t;

	ca->ack_cnt += acked;

	if (ca->last_cwnd == cwnd && (s32)(jiffies - ca->last_time) <= HZ / 32)
		return;

	/* One curve evaluation a jiffy is enough. */
	if (ca->epoch_start && (u32)jiffies == ca->last_time)
		goto tcp_friendliness;

	ca->last_cwnd = cwnd;
	ca->last_time = (u32)jiffies;

	if (ca->epoch_start == 0) {
		ca->epoch_start = (u32)jiffies;
		ca->ack_cnt = acked;
		ca->tcp_cwnd = cwnd;

		if (ca->last_max_cwnd <= cwnd) {
			ca->bic_K = 0;
			ca->bic_origin_point = cwnd;
		} else {
			ca->bic_K = cubic_root(cube_factor * (ca->last_max_cwnd - cwnd));
			ca->bic_origin_point = ca->last_max_cwnd;
		}
	}

	/* Time from the epoch plus one minimum round trip, in 1/1024 s. */
	t = (u64)(s64)(s32)((u32)jiffies - ca->epoch_start);
	t += usecs_to_jiffies(ca->delay_min);
	t <<= BICTCP_HZ;
	t /= HZ;

	if (t < ca->bic_K)
		offs = ca->bic_K - t;
	else
		offs = t - ca->bic_K;

	delta = (u32)((cube_rtt_scale * offs * offs * offs) >> (10 + 3 * BICTCP_HZ));
	if (t < ca->bic_K)
		bic_target = ca->bic_origin_point - delta;
	else
		bic_target = ca->bic_origin_point + delta;

	if (bic_target > cwnd)
		ca->cnt = cwnd / (bic_target - cwnd);
	else
		ca->cnt = 100 * cwnd;

	/* With no loss seen yet grow at least 5% a round trip. */
	if (ca->last_max_cwnd == 0 && ca->cnt > 20)
		ca->cnt = 20;

tcp_friendliness:
	if (tcp_friendliness) {
		u32 scale = beta_scale;

		delta = (cwnd * scale) >> 3;
		while (ca->ack_cnt > delta) {
			ca->ack_cnt -= delta;
			ca->tcp_cwnd++;
		}
		if (ca->tcp_cwnd > cwnd) {
			delta = ca->tcp_cwnd - cwnd;
			max_cnt = cwnd / delta;
			if (ca->cnt > max_cnt)
				ca->cnt = max_cnt;
		}
	}

	/* At most one segment for every two acknowledged. */
	ca->cnt = max(ca->cnt, 2U);
}

/* The time four full offload frames take at the pacing rate, at most
 * 1 ms: acknowledgements spaced by that much are still one train. */
u32 hystart_ack_delay(const struct sock *sk)
{
	unsigned long rate = READ_ONCE(sk->sk_pacing_rate);

	if (!rate)
		return 0;
	return (u32)min((u64)USEC_PER_SEC, (u64)sk->sk_gso_max_size * 4 * USEC_PER_SEC / rate);
}

void hystart_update(struct sock *sk, u32 delay)
{
	struct tcp_sock *tp = tcp_sk(sk);
	struct bictcp *ca = bic_of(sk);
	u32 threshold;

	if (after(tp->snd_una, ca->end_seq))
		bictcp_hystart_reset(sk);

	if (tcp_snd_cwnd(tp) < (u32)hystart_low_window)
		return;

	if (hystart_detect & HYSTART_ACK_TRAIN) {
		u32 now = bictcp_clock_us(sk);

		if ((s32)(now - ca->last_ack) <= hystart_ack_delta_us) {
			ca->last_ack = now;

			threshold = ca->delay_min + hystart_ack_delay(sk);
			/* Without pacing the train arrives in bursts: half of
			 * the round trip is the sign of a full pipe. */
			if (sk->sk_pacing_status == 0)
				threshold >>= 1;

			if ((u32)(now - ca->round_start) > threshold) {
				ca->found = 1;
				pr_debug("hystart_ack_train (%u > %u) delay_min %u (+ ack_delay %u) cwnd %u\n",
					 now - ca->round_start, threshold, ca->delay_min, hystart_ack_delay(sk),
					 tcp_snd_cwnd(tp));
				NET_INC_STATS(sock_net(sk), KORVU_MIB_TCPHYSTARTTRAINDETECT);
				NET_ADD_STATS(sock_net(sk), KORVU_MIB_TCPHYSTARTTRAINCWND, tcp_snd_cwnd(tp));
				tp->snd_ssthresh = tcp_snd_cwnd(tp);
			}
		}
	}

	if (hystart_detect & HYSTART_DELAY) {
		if (ca->curr_rtt > delay)
			ca->curr_rtt = delay;
		if (ca->sample_cnt < HYSTART_MIN_SAMPLES) {
			ca->sample_cnt++;
		} else if (ca->curr_rtt > ca->delay_min + clamp(ca->delay_min >> 3, HYSTART_DELAY_MIN, HYSTART_DELAY_MAX)) {
			ca->found = 1;
			NET_INC_STATS(sock_net(sk), KORVU_MIB_TCPHYSTARTDELAYDETECT);
			NET_ADD_STATS(sock_net(sk), KORVU_MIB_TCPHYSTARTDELAYCWND, tcp_snd_cwnd(tp));
			tp->snd_ssthresh = tcp_snd_cwnd(tp);
		}
	}
}

} // namespace

extern "C" {

void cubictcp_init(struct sock *sk)
{
	struct bictcp *ca = bic_of(sk);

	bictcp_reset(ca);
	if (hystart)
		bictcp_hystart_reset(sk);
	if (!hystart && initial_ssthresh)
		tcp_sk(sk)->snd_ssthresh = (u32)initial_ssthresh;
}

void cubictcp_cwnd_event(struct sock *sk, enum tcp_ca_event event)
{
	if (event == CA_EVENT_TX_START) {
		struct bictcp *ca = bic_of(sk);
		u32 now = (u32)jiffies;
		s32 delta = (s32)(now - tcp_sk(sk)->lsndtime);

		/* The curve does not advance while the sender was idle. */
		if (ca->epoch_start && delta > 0) {
			ca->epoch_start += (u32)delta;
			if (after(ca->epoch_start, now))
				ca->epoch_start = now;
		}
	}
}

void cubictcp_cong_avoid(struct sock *sk, u32 ack, u32 acked)
{
	struct tcp_sock *tp = tcp_sk(sk);
	struct bictcp *ca = bic_of(sk);

	(void)ack;
	if (!tcp_is_cwnd_limited(sk))
		return;

	if (tcp_in_slow_start(tp)) {
		acked = tcp_slow_start(tp, acked);
		if (!acked)
			return;
	}
	bictcp_update(ca, tcp_snd_cwnd(tp), acked);
	tcp_cong_avoid_ai(tp, ca->cnt, acked);
}

u32 cubictcp_recalc_ssthresh(struct sock *sk)
{
	const struct tcp_sock *tp = tcp_sk(sk);
	struct bictcp *ca = bic_of(sk);

	ca->epoch_start = 0;

	/* A window shrinking between losses gives way to newer flows. */
	if (tcp_snd_cwnd(tp) < ca->last_max_cwnd && fast_convergence)
		ca->last_max_cwnd = (tcp_snd_cwnd(tp) * (BICTCP_BETA_SCALE + beta)) / (2 * BICTCP_BETA_SCALE);
	else
		ca->last_max_cwnd = tcp_snd_cwnd(tp);

	return max((tcp_snd_cwnd(tp) * beta) / BICTCP_BETA_SCALE, 2U);
}

void cubictcp_state(struct sock *sk, u8 new_state)
{
	if (new_state == TCP_CA_Loss) {
		bictcp_reset(bic_of(sk));
		bictcp_hystart_reset(sk);
	}
}

void cubictcp_acked(struct sock *sk, const struct ack_sample *sample)
{
	const struct tcp_sock *tp = tcp_sk(sk);
	struct bictcp *ca = bic_of(sk);
	u32 delay;

	if (sample->rtt_us < 0)
		return;

	/* Delays just after a recovery are not the path's. */
	if (ca->epoch_start && (s32)(jiffies - ca->epoch_start) < HZ)
		return;

	delay = (u32)sample->rtt_us;
	if (delay == 0)
		delay = 1;

	if (ca->delay_min == 0 || ca->delay_min > delay)
		ca->delay_min = delay;

	if (!ca->found && tcp_in_slow_start(tp) && hystart)
		hystart_update(sk, delay);
}

struct tcp_congestion_ops cubictcp = {
	.ssthresh = cubictcp_recalc_ssthresh,
	.cong_avoid = cubictcp_cong_avoid,
	.set_state = cubictcp_state,
	.cwnd_event = cubictcp_cwnd_event,
	.pkts_acked = cubictcp_acked,
	.undo_cwnd = tcp_reno_undo_cwnd,
	.name = "cubic",
	.init = cubictcp_init,
};

int cubictcp_register(void)
{
	beta_scale = 8 * (BICTCP_BETA_SCALE + beta) / 3 / (BICTCP_BETA_SCALE - beta);
	cube_rtt_scale = (u32)(bic_scale * 10);
	/* 2^40 over C: the offset cubed times C is then in segments. */
	cube_factor = 1ULL << (10 + 3 * BICTCP_HZ);
	cube_factor /= (u64)(bic_scale * 10);

	/* Until BPF structure operations: no program can call these, so
	 * there is no function set to publish. */
	return tcp_register_congestion_control(&cubictcp);
}

void cubictcp_unregister(void) { tcp_unregister_congestion_control(&cubictcp); }

} // extern "C"

device_initcall(cubictcp_register);
