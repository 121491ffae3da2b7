// Windowed running minimum and maximum of three samples.
#include <korvu/win_minmax.h>

namespace {

/* The best sample left the window, or a quarter (half) of it passed
 * without a second (third) choice: move the candidates up. */
u32 minmax_subwin_update(struct minmax *m, u32 win, const struct minmax_sample *val)
{
	u32 dt = val->t - m->s[0].t;

	if (dt > win) {
		m->s[0] = m->s[1];
		m->s[1] = m->s[2];
		m->s[2] = *val;
		if (val->t - m->s[0].t > win) {
			m->s[0] = m->s[1];
			m->s[1] = m->s[2];
			m->s[2] = *val;
		}
	} else if (m->s[1].t == m->s[0].t && dt > win / 4) {
		m->s[2] = m->s[1] = *val;
	} else if (m->s[2].t == m->s[1].t && dt > win / 2) {
		m->s[2] = *val;
	}
	return m->s[0].v;
}

template <bool Better(u32 a, u32 b)> u32 minmax_running(struct minmax *m, u32 win, u32 t, u32 meas)
{
	struct minmax_sample val = {.t = t, .v = meas};

	if (Better(meas, m->s[0].v) || val.t - m->s[2].t > win)
		return minmax_reset(m, t, meas);
	if (Better(meas, m->s[1].v))
		m->s[2] = m->s[1] = val;
	else if (Better(meas, m->s[2].v))
		m->s[2] = val;
	return minmax_subwin_update(m, win, &val);
}

constexpr bool at_least(u32 a, u32 b) { return a >= b; }
constexpr bool at_most(u32 a, u32 b) { return a <= b; }

} // namespace

extern "C" {

u32 minmax_running_max(struct minmax *m, u32 win, u32 t, u32 meas) { return minmax_running<at_least>(m, win, t, meas); }

u32 minmax_running_min(struct minmax *m, u32 win, u32 t, u32 meas) { return minmax_running<at_most>(m, win, t, meas); }

} // extern "C"
