/* A running minimum or maximum over a sliding time window, kept as three
 * samples of different sub-windows so that a replacement is at hand when
 * the best one ages out. Times and values are the caller's units; time
 * differences wrap. */
#pragma once

#include <korvu/types.h>

struct minmax_sample {
	u32 t;
	u32 v;
};
struct minmax {
	struct minmax_sample s[3];
};

static inline u32 minmax_get(const struct minmax *m) { return m->s[0].v; }

static inline u32 minmax_reset(struct minmax *m, u32 t, u32 meas)
{
	struct minmax_sample val = {.t = t, .v = meas};

	m->s[2] = m->s[1] = m->s[0] = val;
	return m->s[0].v;
}

extern "C" {
u32 minmax_running_max(struct minmax *m, u32 win, u32 t, u32 meas);
u32 minmax_running_min(struct minmax *m, u32 win, u32 t, u32 meas);
}
