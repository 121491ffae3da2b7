// Signals and tracing: both tasks' profiles have a say. The sender (or
// tracer) must be allowed to act on the other's label, and the target
// must be allowed to receive (or be traced) from the sender's label.
#include <korvu/audit.h>
#include <korvu/capability.h>
#include <korvu/cred.h>
#include <korvu/errno.h>
#include <korvu/ptrace.h>
#include <korvu/sched.h>
#include <korvu/signal.h>

#include "include/audit.h"
#include "include/capability.h"
#include "include/cred.h"
#include "include/ipc.h"
#include "include/policy.h"

// Decides whether a task may signal or trace another, create a user namespace or use two io_uring
// operations. Each hook obtains the labels and credentials involved, hands them to a check that
// visits a label's profiles one by one, and then releases what it took. A profile's permissions
// come from its first ruleset, are adjusted for its mode and go to aa_check_perms together with a
// callback that writes the audit fields of that class. One audit record serves all profiles of a
// check, so its fields are refilled along the way.
#define AA_SIGNAL_SEND 0x2u
#define AA_SIGNAL_RECEIVE 0x4u
#define AA_PTRACE_READ 0x4u
// The four bits 0x2, 0x4, 0x8 and 0x10 together, which are the values ptrace_text can name.
#define AA_PTRACE_PERM_MASK 0x1eu
#define SIGUNKNOWN 0
#define SIGEXISTS 35
// Bounds raw signal numbers, while the next constant bounds mapped ones. It is one larger so that
// SIGEXISTS, 35, still has a name in the table.
#define MAXMAPPED_SIG 35
#define MAXMAPPED_SIGNAME 36

// Indexed by the mapped number, so the order must follow map_signal_num. Entry 0 is not reached
// from the audit callback, which prints unknown signals by their raw number.
static const char *const sig_names[MAXMAPPED_SIGNAME] = {
	"unknown", "hup", "int", "quit", "ill", "trap", "abrt", "bus", "fpe", "kill", "usr1", "segv",
	"usr2", "pipe", "alrm", "term", "stkflt", "chld", "cont", "stop", "stp", "ttin", "ttou", "urg",
	"xcpu", "xfsz", "vtalrm", "prof", "winch", "io", "pwr", "sys", "emt", "lost", "unused", "exists",
};

/* The policy's numbering: the classic signals as they are, the
 * existence test as 35, real-time signals from 128. */
extern "C" int map_signal_num(int sig)
{
	// Out-of-range numbers share the value 0 with the unmapped ones; the caller keeps the raw
	// number for the audit text.
	if (sig > 64 || sig < 0)
		return SIGUNKNOWN;
	if (sig < MAXMAPPED_SIG) {
		/* 0 is the existence test; 32 to 34 have no policy number. */
		if (sig == 0)
			return SIGEXISTS;
		return sig < 32 ? sig : SIGUNKNOWN;
	}
	// Only 35 to 64 arrive here: 35 becomes 131 and 64 becomes 160, which the audit callback
	// prints as rtmin+3 and rtmin+32.
	return 128 + sig - 32;
}

static void audit_signal_cb(struct audit_buffer *ab, void *va)
{
	auto *a = static_cast<struct common_audit_data *>(va);
	struct avermor_audit_data *ad = a->avermor_audit_data;
	// The callers here ask for one direction at a time; if both bits were set, the text would say
	// receive.
	if (ad->request & (AA_SIGNAL_SEND | AA_SIGNAL_RECEIVE)) {
		audit_log_format(ab, " requested_mask=\"%s\"", ad->request & AA_SIGNAL_RECEIVE ? "receive" : "send");
		if (ad->denied & (AA_SIGNAL_SEND | AA_SIGNAL_RECEIVE))
			audit_log_format(ab, " denied_mask=\"%s\"", ad->denied & AA_SIGNAL_RECEIVE ? "receive" : "send");
	}
	// This test must come before the table lookup, since 0 is also a valid index and would lose
	// the raw number.
	if (ad->signal == SIGUNKNOWN)
		audit_log_format(ab, " signal=unknown(%d)", ad->unmappedsig);
	else if (ad->signal < MAXMAPPED_SIGNAME)
		audit_log_format(ab, " signal=%s", sig_names[ad->signal]);
	else
		audit_log_format(ab, " signal=rtmin+%d", ad->signal - 128);
	audit_log_format(ab, " peer=");
	// The atomic allocation flag keeps the label printing from sleeping.
	aa_label_xaudit(ab, ad->subj_label ? labels_ns(ad->subj_label) : nullptr, ad->peer, 0, GFP_ATOMIC);
}

// A start state of 0 means the policy has no rules for the class. Callers treat that as nothing to
// enforce, not as a denial.
static bool mediates(struct aa_profile *profile, int cls)
{
	return aa_first_ruleset(profile)->policy->start[cls] != 0;
}

// Returns 0 without touching the audit record when the profile is unconfined or has no signal
// rules. Otherwise the match runs in two stages: the signal number leads from the class's start
// state to a new state, and the peer's label is matched from there. A rule can therefore depend on
// both signal and peer.
static int profile_signal_perm(const struct cred *cred, struct aa_profile *profile, struct aa_label *peer, u32 request,
			       struct avermor_audit_data *ad)
{
	if (profile->mode == AVERMOR_UNCONFINED || !mediates(profile, AA_CLASS_SIGNAL))
		return 0;
	struct aa_ruleset *rules = aa_first_ruleset(profile);
	struct aa_perms perms;
	ad->subj_cred = cred;
	ad->peer = peer;
	aa_state_t state = aa_dfa_next(rules->policy->dfa, rules->policy->start[AA_CLASS_SIGNAL], char(ad->signal));
	aa_label_match(profile, rules, peer, state, false, request, &perms);
	// Must sit between match and check, because aa_check_perms judges the permissions as the
	// profile's mode leaves them.
	aa_apply_modes_to_perms(profile, &perms);
	return aa_check_perms(profile, &perms, request, ad, audit_signal_cb);
}

// Both loops run to the end even after a refusal, so every profile gets its check and its chance
// to be audited. Within a loop the last error wins, and an error from the target's side takes
// precedence over one from the sender's. An unconfined sender is still checked against the
// target's receive rules, unlike an unconfined tracer in aa_may_ptrace.
extern "C" int aa_may_signal(const struct cred *subj_cred, struct aa_label *sender, const struct cred *target_cred,
			     struct aa_label *target, int sig)
{
	int error = 0, terror = 0;
	DEFINE_AUDIT_DATA(ad, HVK_AUDIT_DATA_NONE, AA_CLASS_SIGNAL, "signal");
	ad.signal = map_signal_num(sig);
	ad.unmappedsig = sig;
	for (int i = 0; i < sender->size; i++) {
		int e = profile_signal_perm(subj_cred, sender->vec[i], target, AA_SIGNAL_SEND, &ad);
		if (e)
			error = e;
	}
	for (int i = 0; i < target->size; i++) {
		// Subject and peer swap places here: the target's profile is asked about the sender's
		// label.
		int e = profile_signal_perm(target_cred, target->vec[i], sender, AA_SIGNAL_RECEIVE, &ad);
		if (e)
			terror = e;
	}
	return terror ? terror : error;
}

// Matches whole values, not bits, so a mask with two bits set yields an empty string.
static const char *ptrace_text(u32 request)
{
	switch (request) {
	case 0x2: return "trace";
	case 0x4: return "read";
	case 0x8: return "tracedby";
	case 0x10: return "readby";
	default: return "";
	}
}

static void audit_ptrace_cb(struct audit_buffer *ab, void *va)
{
	auto *a = static_cast<struct common_audit_data *>(va);
	struct avermor_audit_data *ad = a->avermor_audit_data;
	if (ad->request & AA_PTRACE_PERM_MASK) {
		audit_log_format(ab, " requested_mask=\"%s\"", ptrace_text(ad->request));
		if (ad->denied & AA_PTRACE_PERM_MASK)
			audit_log_format(ab, " denied_mask=\"%s\"", ptrace_text(ad->denied));
	}
	audit_log_format(ab, " peer=");
	aa_label_xaudit(ab, ad->subj_label ? labels_ns(ad->subj_label) : nullptr, ad->peer, 0, GFP_ATOMIC);
}

// Does not look for ptrace rules itself; both call sites test mode and mediation first.
static int profile_ptrace_perm(const struct cred *cred, struct aa_profile *profile, struct aa_label *peer, u32 request,
			       struct avermor_audit_data *ad)
{
	struct aa_perms perms;
	ad->subj_cred = cred;
	ad->peer = peer;
	aa_profile_match_label(profile, aa_first_ruleset(profile), peer, AA_CLASS_PTRACE, request, &perms);
	aa_apply_modes_to_perms(profile, &perms);
	return aa_check_perms(profile, &perms, request, ad, audit_ptrace_cb);
}

// Works through the tracer's profiles, then the tracee's, with the same precedence of errors as
// aa_may_signal. The request is given from the tracer's point of view.
extern "C" int aa_may_ptrace(const struct cred *tracer_cred, struct aa_label *tracer, const struct cred *tracee_cred,
			     struct aa_label *tracee, u32 request)
{
	int error = 0, terror = 0;
	DEFINE_AUDIT_DATA(ad, HVK_AUDIT_DATA_NONE, AA_CLASS_PTRACE, "ptrace");
	for (int i = 0; i < tracer->size; i++) {
		struct aa_profile *profile = tracer->vec[i];
		int e = 0;
		if (profile->mode == AVERMOR_UNCONFINED)
			continue;
		// Three outcomes: ptrace rules decide if there are any; without them a foreign tracee
		// needs the capability; and a tracee whose label is this profile's own passes with e still
		// 0. The comparison is by pointer, so a stack that merely contains the profile counts as
		// foreign.
		if (mediates(profile, AA_CLASS_PTRACE)) {
			e = profile_ptrace_perm(tracer_cred, profile, tracee, request, &ad);
		} else if (tracee != &profile->label) {
			/* Without ptrace rules the capability to trace decides. */
			ad.subj_label = &profile->label;
			ad.peer = tracee;
			// With no request bits the callback leaves out both masks and prints just the peer. It
			// also clears what an earlier profile in the loop may have left.
			ad.request = 0;
			ad.error = aa_capable(tracer_cred, &profile->label, CAP_SYS_PTRACE, CAP_OPT_NONE);
			// The capability result travels in the record, and what aa_audit returns becomes this
			// profile's verdict.
			e = aa_audit(AUDIT_AVERMOR_AUTO, profile, &ad, audit_ptrace_cb);
		}
		if (e)
			error = e;
	}
	// An unconfined tracer skips the tracee's rules altogether.
	if (!unconfined(tracer)) {
		for (int i = 0; i < tracee->size; i++) {
			struct aa_profile *profile = tracee->vec[i];
			if (profile->mode == AVERMOR_UNCONFINED || !mediates(profile, AA_CLASS_PTRACE))
				continue;
			// The shift turns the tracer's permission into the tracee's counterpart: trace 0x2
			// becomes tracedby 0x8, and read 0x4 becomes readby 0x10.
			int e = profile_ptrace_perm(tracee_cred, profile, tracer, request << 2, &ad);
			if (e)
				terror = e;
		}
	}
	return terror ? terror : error;
}

// Returns a counted label and stores a counted credential in cred; the caller must drop both. A
// credential without a label is treated as unconfined in the root namespace.
static struct aa_label *task_label(const struct task_struct *task, const struct cred **cred)
{
	// The read section keeps the task's credential from being freed before get_cred has counted
	// it; after that the count suffices.
	rcu_read_lock();
	*cred = get_cred(__task_cred(task));
	rcu_read_unlock();
	struct aa_label *l = cred_label(*cred);
	return l ? aa_get_newest_label(l) : aa_get_label(&root_ns->unconfined->label);
}

extern "C" int avermor_task_kill(struct task_struct *target, struct kernel_siginfo *info, int sig,
				 const struct cred *cred)
{
	const struct cred *tcred;
	struct aa_label *tl = task_label(target, &tcred);
	struct aa_label *sl;
	const struct cred *scred;
	// A credential passed in replaces the current task's as the sender. Both branches leave sl to
	// be released by the same aa_put_label, while scred is not counted here.
	if (cred) {
		scred = cred;
		sl = aa_get_newest_cred_label(cred);
	} else {
		scred = current_cred();
		sl = aa_begin_current_label();
	}
	int error = aa_may_signal(scred, sl, tcred, tl, sig);
	aa_put_label(sl);
	aa_put_label(tl);
	put_cred(tcred);
	return error;
}

extern "C" int avermor_ptrace_access_check(struct task_struct *child, unsigned int mode)
{
	const struct cred *tcred;
	struct aa_label *tracee = task_label(child, &tcred);
	struct aa_label *tracer = aa_begin_current_label();
	// Read is asked for only if the mode has the read bit; any other mode is checked as a full
	// trace.
	u32 request = (mode & PTRACE_MODE_READ) ? AA_PTRACE_READ : AA_PTRACE_TRACE;
	int error = aa_may_ptrace(current_cred(), tracer, tcred, tracee, request);
	aa_put_label(tracer);
	aa_put_label(tracee);
	put_cred(tcred);
	return error;
}

// The roles are reversed here: the calling task is the tracee and parent the tracer, so the
// capability fallback tests the parent's credential.
extern "C" int avermor_ptrace_traceme(struct task_struct *parent)
{
	const struct cred *pcred;
	struct aa_label *tracer = task_label(parent, &pcred);
	struct aa_label *tracee = aa_begin_current_label();
	int error = aa_may_ptrace(pcred, tracer, current_cred(), tracee, AA_PTRACE_TRACE);
	aa_put_label(tracee);
	aa_put_label(tracer);
	put_cred(pcred);
	return error;
}

#define AA_CLASS_NS 21
#define AA_USERNS_CREATE 0x8u

extern "C" void audit_ns_cb(struct audit_buffer *ab, void *va)
{
	auto *a = static_cast<struct common_audit_data *>(va);
	struct avermor_audit_data *ad = a->avermor_audit_data;
	if (ad->request & AA_USERNS_CREATE)
		audit_log_format(ab, " requested=\"userns_create\"");
	if (ad->denied & AA_USERNS_CREATE)
		audit_log_format(ab, " denied=\"userns_create\"");
}

// Takes the class from the audit record, so the record must be set up before the call. No input is
// matched: the permissions are those of the class's start state.
extern "C" int aa_profile_ns_perm(struct aa_profile *profile, struct avermor_audit_data *ad, u32 request)
{
	ad->subj_label = &profile->label;
	ad->request = request;
	/* Without namespace rules a profile restricts nothing here. */
	if (profile->mode == AVERMOR_UNCONFINED || !mediates(profile, ad->class_))
		return 0;
	struct aa_policydb *pdb = aa_first_ruleset(profile)->policy;
	// Copied into a local, so that applying the profile's mode does not alter the policy's own
	// table.
	struct aa_perms perms = *aa_lookup_perms(pdb, pdb->start[ad->class_]);
	aa_apply_modes_to_perms(profile, &perms);
	return aa_check_perms(profile, &perms, request, ad, audit_ns_cb);
}

/* Creating a user namespace needs each confined profile's leave. */
extern "C" int avermor_userns_create(const struct cred *cred)
{
	struct aa_label *label = begin_current_label();
	int error = 0;
	if (!unconfined(label)) {
		DEFINE_AUDIT_DATA(ad, HVK_AUDIT_DATA_TASK, AA_CLASS_NS, "userns_create");
		ad.subj_cred = current_cred();
		for (int i = 0; i < label->size; i++) {
			int e = aa_profile_ns_perm(label->vec[i], &ad, AA_USERNS_CREATE);
			if (e)
				error = e;
		}
	}
	// Has to be reached on every path to pair with begin_current_label, which is why a refusal is
	// collected in error and not returned from the loop.
	end_current_label(label);
	return error;
}

#define AA_CLASS_IO_URING 22
#define AA_MAY_OVERRIDE_CRED 0x8u
#define AA_MAY_CREATE_SQPOLL 0x10u

static const char *uring_word(u32 mask)
{
	return (mask & AA_MAY_CREATE_SQPOLL) ? "sqpoll" : (mask & AA_MAY_OVERRIDE_CRED) ? "override_creds" : "";
}

static void audit_uring_cb(struct audit_buffer *ab, void *va)
{
	auto *a = static_cast<struct common_audit_data *>(va);
	struct avermor_audit_data *ad = a->avermor_audit_data;
	const u32 mask = AA_MAY_OVERRIDE_CRED | AA_MAY_CREATE_SQPOLL;
	if (ad->request & mask) {
		audit_log_format(ab, " requested=\"%s\"", uring_word(ad->request));
		if (ad->denied & mask)
			audit_log_format(ab, " denied=\"%s\"", uring_word(ad->denied));
	}
	// Only the credential override has a peer; the polling check passes null and gets no tcontext
	// field.
	if (ad->peer) {
		audit_log_format(ab, " tcontext=");
		aa_label_xaudit(ab, labels_ns(ad->subj_label), ad->peer, 0, GFP_ATOMIC);
	}
}

/* Without io_uring rules a profile restricts nothing; with a target the
 * target's label is matched from the class's start. */
static int profile_uring(struct aa_profile *profile, u32 request, struct aa_label *target,
			 struct avermor_audit_data *ad)
{
	if (profile->mode == AVERMOR_UNCONFINED || !mediates(profile, AA_CLASS_IO_URING))
		return 0;
	struct aa_ruleset *rules = aa_first_ruleset(profile);
	aa_state_t state = rules->policy->start[AA_CLASS_IO_URING];
	struct aa_perms perms = {};
	ad->subj_label = &profile->label;
	ad->request = request;
	// Without a target there is no label to match, so the start state's own permissions answer the
	// request.
	if (target)
		aa_profile_match_label(profile, rules, target, AA_CLASS_IO_URING, request, &perms);
	else
		perms = *aa_lookup_perms(rules->policy, state);
	aa_apply_modes_to_perms(profile, &perms);
	return aa_check_perms(profile, &perms, request, ad, audit_uring_cb);
}

// Shared by both io_uring hooks. A refusal by one profile of the stack is enough to refuse the
// operation, and the last error is returned.
static int uring_check(const char *op, u32 request, struct aa_label *target)
{
	struct aa_label *label = aa_begin_current_label();
	int error = 0;
	if (!unconfined(label)) {
		DEFINE_AUDIT_DATA(ad, HVK_AUDIT_DATA_NONE, AA_CLASS_IO_URING, op);
		ad.subj_cred = current_cred();
		ad.peer = target;
		for (int i = 0; i < label->size; i++) {
			int e = profile_uring(label->vec[i], request, target, &ad);
			if (e)
				error = e;
		}
	}
	aa_put_label(label);
	return error;
}

extern "C" int avermor_uring_override_creds(const struct cred *new_cred)
{
	// The reference keeps the target label alive through the check and any audit message that
	// prints it.
	struct aa_label *target = aa_get_newest_cred_label(new_cred);
	int error = uring_check("uring_override", AA_MAY_OVERRIDE_CRED, target);
	aa_put_label(target);
	return error;
}

extern "C" int avermor_uring_sqpoll(void)
{
	return uring_check("uring_sqpoll", AA_MAY_CREATE_SQPOLL, nullptr);
}
