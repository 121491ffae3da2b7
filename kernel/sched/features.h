/* The scheduler's feature switches, in bit order: SCHED_FEAT(name, default).
 * Included several times, each with its own SCHED_FEAT. Bit i of
 * sysctl_sched_features and sched_feat_keys[i] stand for the i-th line. */

/* Placement keeps the entity's lag, scaled for its weight. */
SCHED_FEAT(PLACE_LAG, true)
/* A new task's first deadline is half a virtual slice away. */
SCHED_FEAT(PLACE_DEADLINE_INITIAL, true)
/* A dequeue that is not a sleep keeps the deadline relative to vruntime. */
SCHED_FEAT(PLACE_REL_DEADLINE, true)
/* The picked entity keeps the CPU while eligible until its deadline is renewed. */
SCHED_FEAT(RUN_TO_PARITY, true)
/* A waking entity with a shorter slice may end the running one's protection. */
SCHED_FEAT(PREEMPT_SHORT, true)
/* A wake-up that is not a fork makes the waking entity the next buddy. */
SCHED_FEAT(NEXT_BUDDY, false)
/* The pick prefers an eligible next buddy. */
SCHED_FEAT(PICK_BUDDY, true)
/* Migration keeps cache-hot tasks where they are. */
SCHED_FEAT(CACHE_HOT_BUDDY, true)
/* A sleeping entity that is not eligible stays queued as delayed. */
SCHED_FEAT(DELAY_DEQUEUE, true)
/* A delayed entity's positive lag is dropped when it is re-queued or removed. */
SCHED_FEAT(DELAY_ZERO, true)
/* Wake-ups may pre-empt the running fair task. */
SCHED_FEAT(WAKEUP_PREEMPTION, true)
/* Fair slices end by the high-resolution tick. */
SCHED_FEAT(HRTICK, false)
/* Deadline slices end by the high-resolution tick. */
SCHED_FEAT(HRTICK_DL, false)
/* Tested in the fair tick; no setting changes anything. */
SCHED_FEAT(DOUBLE_TICK, false)
/* Tested nowhere. */
SCHED_FEAT(NONTASK_CAPACITY, true)
/* Remote wake-ups go through the target's wake list. */
SCHED_FEAT(TTWU_QUEUE, true)
/* The idle-CPU search is limited by utilisation. */
SCHED_FEAT(SIS_UTIL, true)
/* Warn when the run-queue clock is updated twice in one section. */
SCHED_FEAT(WARN_DOUBLE_CLOCK, false)
/* Real-time pull by a chain of interrupts. */
SCHED_FEAT(RT_PUSH_IPI, false)
/* Tested nowhere. */
SCHED_FEAT(RT_RUNTIME_SHARE, false)
/* Load balancing skips very light tasks. */
SCHED_FEAT(LB_MIN, false)
/* An entity's averages are aged when it is attached or moved. */
SCHED_FEAT(ATTACH_AGE_LOAD, true)
/* Wake-affine idle test. */
SCHED_FEAT(WA_IDLE, true)
/* Wake-affine load test. */
SCHED_FEAT(WA_WEIGHT, true)
/* Wake-affine bias. */
SCHED_FEAT(WA_BIAS, true)
/* Utilisation estimates. */
SCHED_FEAT(UTIL_EST, true)
/* Reschedule-latency warning in the tick. */
SCHED_FEAT(LATENCY_WARN, false)
/* Random skip of new-idle balancing. */
SCHED_FEAT(NI_RANDOM, true)
