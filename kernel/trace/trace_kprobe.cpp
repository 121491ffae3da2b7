/* Kernel-probe events: trace events that fire when the kernel reaches an
 * instruction ("p") or returns from a function ("r"), recording the
 * place and the arguments the command defined. Commands come through
 * "kprobe_events", "dynamic_events" and "kprobe_event="; "kprobe_profile"
 * counts hits and misses. The kernel-probe core does the patching.
 *
 * Commands run under dyn_event_ops_mutex and event_mutex; enabling,
 * disabling and the module callback under event_mutex. The dispatchers
 * run in probe context: they read the event flags once, walk the file
 * links under RCU, count hits per CPU and take no lock. */
#include <korvu/cpumask.h>
#include <korvu/ctype.h>
#include <korvu/errno.h>
#include <korvu/fs.h>
#include <korvu/fs_file.h>
#include <korvu/init.h>
#include <korvu/kallsyms.h>
#include <korvu/kprobes.h>
#include <korvu/kstrtox.h>
#include <korvu/module.h>
#include <korvu/mutex.h>
#include <korvu/notifier.h>
#include <korvu/percpu.h>
#include <korvu/printk.h>
#include <korvu/rculist.h>
#include <korvu/sched.h>
#include <korvu/security.h>
#include <korvu/seq_file.h>
#include <korvu/slab.h>
#include <korvu/sprintf.h>
#include <korvu/stdarg.h>
#include <korvu/string.h>
#include <korvu/trace.h>
#include <korvu/trace_output.h>
#include <korvu/trace_probe.h>
#include <korvu/trace_seq.h>
#include <korvu/tracefs.h>
#include <korvu/uaccess.h>
#include <uapi/korvu/fcntl.h>

// Turns text commands into trace events and carries each probe hit to the trace buffers. One
// object holds both the probe given to the kernel-probe core and the event given to the tracing
// core, and container_of leads back to it from either side. Several probes can share one event, so
// enabling walks the event's probe list. At a hit a dispatcher writes one record per attached
// file, and the print functions later turn records into text. Probes on a module that is not
// loaded stay listed but unregistered until the module notifier retries them.
#define KPROBE_EVENT_SYSTEM "kprobes"
// Largest instance count accepted after "r": "r4096" passes, "r4097" is refused with
// MAXACT_TOO_BIG.
#define KRETPROBE_MAXACTIVE_MAX 4096

// Record head of an entry probe. __kprobe_trace_func fills it as plain words, so ip must stay the
// second word; the argument data starts right after the head, at byte 16.
struct kprobe_trace_entry_head {
	struct trace_entry ent;
	unsigned long ip;
};
static_assert(sizeof(struct kprobe_trace_entry_head) == 16);

// Record head of a return probe, filled as words 1 and 2 by __kprobe_trace_func. Moving or adding
// a field means changing those indexes too; the argument data starts at byte 24.
struct kretprobe_trace_entry_head {
	struct trace_entry ent;
	unsigned long func;
	unsigned long ret_ip;
};
static_assert(sizeof(struct kretprobe_trace_entry_head) == 24);
// Ties ret_ip to words[2], the index used when the record is written.
static_assert(offsetof(struct kretprobe_trace_entry_head, ret_ip) == 2 * sizeof(unsigned long));

// One probe, reached from three directions by container_of: from the event registry through
// devent, from the probe core through rp or rp.kp, and from the shared event through tp. The
// members must therefore stay embedded and not become pointers.
struct trace_kprobe {
	struct dyn_event devent;
	struct kretprobe rp; /* rp.kp for entry probes; handler set for return probes */
	// Per-CPU hit counter, so that a dispatcher can count without a lock or an atomic operation;
	// trace_kprobe_nhit adds the copies up.
	unsigned long __percpu *nhit;
	const char *symbol; /* as written, without offset; null for an address */
	// Must stay the last member: alloc_trace_kprobe allocates nargs probe_arg entries directly
	// behind the structure for its argument array.
	struct trace_probe tp;
};

extern "C" {

static int trace_kprobe_create(const char *raw_command);
static int trace_kprobe_show(struct seq_file *m, struct dyn_event *ev);
static int trace_kprobe_release(struct dyn_event *ev);
static bool trace_kprobe_is_busy(struct dyn_event *ev);
static bool trace_kprobe_match(const char *system, const char *event, int argc, const char **argv,
			       struct dyn_event *ev);

// The address of this table also serves as the type tag: is_trace_kprobe compares ev->ops with it
// to tell these events from the other kinds on the shared list.
static struct dyn_event_operations trace_kprobe_ops = {
	.list = {},
	.create = trace_kprobe_create,
	.show = trace_kprobe_show,
	.is_busy = trace_kprobe_is_busy,
	.free = trace_kprobe_release,
	.match = trace_kprobe_match,
};

static bool is_trace_kprobe(struct dyn_event *ev) { return ev->ops == &trace_kprobe_ops; }

// Valid only for an event that is_trace_kprobe accepts; on another kind of dynamic event the
// computed pointer would be meaningless.
static struct trace_kprobe *to_trace_kprobe(struct dyn_event *ev) { return container_of(ev, struct trace_kprobe, devent); }

// Walks the shared dynamic event list and runs the body for kernel probes alone. It ends in a bare
// "if", so an "else" written after the loop body would attach to that hidden test.
#define for_each_trace_kprobe(pos, dpos)                       \
	for_each_dyn_event(dpos)                               \
		if (is_trace_kprobe(dpos) && (pos = to_trace_kprobe(dpos)))

// The handler is set once, in alloc_trace_kprobe, and decides the kind from then on: which
// register call is used, which record head is written and which letter is listed.
static bool trace_kprobe_is_return(struct trace_kprobe *tk) { return tk->rp.handler != nullptr; }

static const char *trace_kprobe_symbol(struct trace_kprobe *tk) { return tk->symbol ? tk->symbol : "unknown"; }

static unsigned long trace_kprobe_offset(struct trace_kprobe *tk) { return tk->rp.kp.offset; }

static bool trace_kprobe_has_gone(struct trace_kprobe *tk) { return kprobe_gone(&tk->rp.kp); }

// A registered probe is linked either in the core's hash table or on the list of another probe at
// the same address, so both links must be empty before it counts as unregistered. This relies on
// the links being initialised at allocation and reset after unregistering.
static bool trace_kprobe_is_registered(struct trace_kprobe *tk)
{
	return !(list_empty(&tk->rp.kp.list) && hlist_unhashed(&tk->rp.kp.hlist));
}

// Sums over the possible CPUs, not just the online ones, so that hits counted on a CPU that has
// since gone offline are kept. The sum is not a snapshot, as other CPUs may count while it runs.
static unsigned long trace_kprobe_nhit(struct trace_kprobe *tk)
{
	unsigned long nhit = 0;
	unsigned int cpu;

	for_each_possible_cpu(cpu)
		nhit += *per_cpu_ptr(tk->nhit, cpu);
	return nhit;
}

// A return probe can miss in two places, at the entry probe and when no return instance is
// available, so both counters are added for it.
static unsigned long trace_kprobe_nmissed(struct trace_kprobe *tk)
{
	unsigned long n = tk->rp.kp.nmissed;

	if (trace_kprobe_is_return(tk))
		n += (unsigned long)tk->rp.nmissed;
	return n;
}

/* Whether the module named before the ":" of the symbol is loaded. */
static bool trace_kprobe_module_exist(struct trace_kprobe *tk)
{
	const char *p;
	char *name;
	bool ret;

	// A symbol without a module prefix belongs to no module that could be waited for, so the
	// answer is true and the callers treat a failed registration as final.
	if (!tk->symbol || !(p = strchr(tk->symbol, ':')))
		return true;
	name = kmemdup_nul(tk->symbol, p - tk->symbol, GFP_KERNEL);
	if (!name)
		return false;
	mutex_lock(&module_mutex);
	// The lookup and the state test share one hold of module_mutex, since the module could
	// otherwise go away between them. A module on its way out counts as absent.
	struct module *mod = find_module(name);
	ret = mod && mod->state != MODULE_STATE_GOING;
	mutex_unlock(&module_mutex);
	kfree(name);
	return ret;
}

static bool trace_kprobe_within_module(struct trace_kprobe *tk, struct module *mod)
{
	size_t len = strlen(mod->name);

	// The ":" test after the prefix comparison rejects longer names: for a module "ext" and the
	// symbol "ext4:foo" the first three characters match, but symbol[3] is "4", so the answer is
	// false.
	return tk->symbol && !strncmp(tk->symbol, mod->name, len) && tk->symbol[len] == ':';
}

/* Objects. */

static int kprobe_dispatcher(struct kprobe *kp, struct pt_regs *regs);
static int kretprobe_dispatcher(struct kretprobe_instance *ri, struct pt_regs *regs);
static int trace_kprobe_entry_handler(struct kretprobe_instance *ri, struct pt_regs *regs);

// Accepts null, so that the parser's error path can call it before anything was allocated, and
// also a half-built object from alloc_trace_kprobe. The probe must be unregistered by then,
// because the core works on memory inside tk.
static void free_trace_kprobe(struct trace_kprobe *tk)
{
	if (!tk)
		return;
	trace_probe_cleanup(&tk->tp);
	kfree(tk->symbol);
	free_percpu(tk->nhit);
	kfree(tk);
}

// Builds an unregistered, unlisted probe from either a symbol with offset or an address, and
// returns an ERR_PTR on failure, not null. The strings passed in stay with the caller; symbol is
// duplicated here.
static struct trace_kprobe *alloc_trace_kprobe(const char *group, const char *event, void *addr,
					       const char *symbol, unsigned long offs, int maxactive, int nargs,
					       bool is_return)
{
	struct trace_kprobe *tk;
	int ret = -ENOMEM;

	tk = (struct trace_kprobe *)kzalloc(sizeof(*tk) + sizeof(struct probe_arg) * nargs, GFP_KERNEL);
	if (!tk)
		return (struct trace_kprobe *)ERR_PTR(ret);
	// A zeroed list head does not read as empty, because an empty one points to itself. Without
	// this step trace_kprobe_is_registered would report a fresh probe as registered and
	// __register_trace_kprobe would refuse it.
	INIT_LIST_HEAD(&tk->rp.kp.list);
	INIT_HLIST_NODE(&tk->rp.kp.hlist);
	tk->nhit = alloc_percpu(unsigned long);
	if (!tk->nhit)
		goto error;
	if (symbol) {
		tk->symbol = kstrdup(symbol, GFP_KERNEL);
		if (!tk->symbol)
			goto error;
		// The core's symbol_name borrows tk->symbol, so the string has to live as long as the
		// probe is registered.
		tk->rp.kp.symbol_name = tk->symbol;
		tk->rp.kp.offset = (unsigned int)offs;
	} else {
		tk->rp.kp.addr = (u8 *)addr;
	}
	// Just one of the two handlers is set. A return probe leaves kp.pre_handler to the core, which
	// needs the entry hook to set up the return.
	if (is_return)
		tk->rp.handler = kretprobe_dispatcher;
	else
		tk->rp.kp.pre_handler = kprobe_dispatcher;
	tk->rp.maxactive = maxactive;
	ret = trace_probe_init(&tk->tp, event, group, false, nargs);
	if (ret < 0)
		goto error;
	dyn_event_init(&tk->devent, &trace_kprobe_ops);
	return tk;
error:
	free_trace_kprobe(tk);
	return (struct trace_kprobe *)ERR_PTR(ret);
}

// Finds the first probe with this event and group name. Probes sharing an event share both names,
// so any one of them serves as the handle to append to.
static struct trace_kprobe *find_trace_kprobe(const char *event, const char *group)
{
	struct dyn_event *pos;
	struct trace_kprobe *tk;

	for_each_trace_kprobe(tk, pos) {
		if (!strcmp(trace_probe_name(&tk->tp), event) && !strcmp(trace_probe_group_name(&tk->tp), group))
			return tk;
	}
	return nullptr;
}

/* Registration with the kernel-probe core. */

/* Whether addr lies in a function that has no function-tracing site: a
 * probe there could stop in code that runs while sites are rewritten. */
static bool within_notrace_func(struct trace_kprobe *tk)
{
	unsigned long addr = (unsigned long)tk->rp.kp.addr, size, offset;
	char name[KSYM_NAME_LEN], *dot;

	// A symbol is resolved afresh here because kp.addr is not filled in before registration. The
	// lookup uses the part after the ":", as in "foo" for "mod:foo".
	if (tk->symbol) {
		const char *sym = strchr(tk->symbol, ':');

		addr = kallsyms_lookup_name(sym ? sym + 1 : tk->symbol);
		if (addr)
			addr += tk->rp.kp.offset;
	}
	// An address that cannot be resolved is not reported as untraceable: registration then fails
	// with its own error, and callers need to see -ENOENT to postpone a probe on an absent module.
	if (!addr || !kallsyms_lookup_size_offset(addr, &size, &offset))
		return false;
	// Steps back to the function's start and searches its whole range, as the tracing site need
	// not be at the first byte. For a function of 64 bytes the range is start to start + 63.
	addr -= offset;
	if (ftrace_location_range(addr, addr + size - 1))
		return false;
	/* A compiler-made copy ("name.part.0") is traceable when its base is. */
	if (lookup_symbol_name(addr, name) || !(dot = strchr(name, '.')))
		return true;
	*dot = '\0';
	addr = kallsyms_lookup_name(name);
	if (!addr || !kallsyms_lookup_size_offset(addr, &size, &offset))
		return true;
	addr -= offset;
	return !ftrace_location_range(addr, addr + size - 1);
}

// The one place where a probe is handed to the core, used for new events, appended probes, module
// arrival and local probes alike. On failure the object stays allocated and the caller decides
// whether to free it or keep it waiting.
static int __register_trace_kprobe(struct trace_kprobe *tk)
{
	int ret = security_locked_down(LOCKDOWN_KPROBES);

	if (ret)
		return ret;
	if (trace_kprobe_is_registered(tk))
		return -EINVAL;
	if (within_notrace_func(tk)) {
		pr_warn("Could not probe notrace function %ps\n", (void *)(tk->rp.kp.addr ? (unsigned long)tk->rp.kp.addr
									    : kallsyms_lookup_name(tk->symbol)));
		return -EINVAL;
	}
	// Argument programs may refer to symbols by name, whose addresses are settled at registration.
	// A module probe passes here again when its module arrives, so the addresses are looked up
	// anew.
	for (unsigned int i = 0; i < tk->tp.nr_args; i++) {
		ret = traceprobe_update_arg(&tk->tp.args[i]);
		if (ret)
			return ret;
	}
	// The probe starts in the state of its event: disarmed for a new one, armed when it joins an
	// event that is already enabled or when its module arrives while the event is on.
	if (trace_probe_is_enabled(&tk->tp))
		tk->rp.kp.flags &= ~KPROBE_DISABLED;
	else
		tk->rp.kp.flags |= KPROBE_DISABLED;
	if (trace_kprobe_is_return(tk)) {
		/* The core sizes its instances from an unset count and keeps
		 * it; the listing shows the count as written. */
		int maxactive = tk->rp.maxactive;

		ret = register_kretprobe(&tk->rp);
		tk->rp.maxactive = maxactive;
	} else {
		ret = register_kprobe(&tk->rp.kp);
	}
	return ret;
}

// Takes the probe out of the core but leaves the object and its event alone, so that the module
// callback can register it again. Calling it for an unregistered probe does nothing.
static void __unregister_trace_kprobe(struct trace_kprobe *tk)
{
	if (!trace_kprobe_is_registered(tk))
		return;
	if (trace_kprobe_is_return(tk))
		unregister_kretprobe(&tk->rp);
	else
		unregister_kprobe(&tk->rp.kp);
	/* Cleared so that the probe can be registered again. */
	INIT_HLIST_NODE(&tk->rp.kp.hlist);
	INIT_LIST_HEAD(&tk->rp.kp.list);
	// Drops the address resolved last time, so that the next registration resolves the symbol
	// again; a module may be loaded at a different address. A probe given by address keeps it, as
	// it has nothing else to go by.
	if (tk->rp.kp.symbol_name)
		tk->rp.kp.addr = nullptr;
}

/* Caller holds event_mutex. */
static int unregister_trace_kprobe(struct trace_kprobe *tk)
{
	// While other probes remain on the event, this one can leave even if the event is enabled, and
	// the event call stays. Only the last probe has to pass the busy checks and take the event
	// down with it.
	if (trace_probe_has_sibling(&tk->tp))
		goto unreg;
	if (trace_probe_is_enabled(&tk->tp))
		return -EBUSY;
	if (trace_event_dyn_busy(trace_probe_event_call(&tk->tp)))
		return -EBUSY;
	// The event call goes before the probe: if this step is refused, nothing has been changed yet
	// and -EBUSY leaves a working probe behind.
	if (trace_probe_unregister_event_call(&tk->tp))
		return -EBUSY;
unreg:
	__unregister_trace_kprobe(tk);
	dyn_event_remove(&tk->devent);
	trace_probe_unlink(&tk->tp);
	return 0;
}

// A duplicate is a probe on the same event with the same place and the same argument texts; one
// differing argument makes it a new probe. The argument loop runs by orig's count, which relies on
// append_trace_kprobe having compared the arguments before.
static bool trace_kprobe_has_same_kprobe(struct trace_kprobe *orig, struct trace_kprobe *comp)
{
	struct trace_probe *pos;

	list_for_each_entry(pos, &orig->tp.event->probes, list) {
		struct trace_kprobe *tk = container_of(pos, struct trace_kprobe, tp);
		unsigned int i;

		if (strcmp(trace_kprobe_symbol(tk), trace_kprobe_symbol(comp)) ||
		    trace_kprobe_offset(tk) != trace_kprobe_offset(comp))
			continue;
		/* Address places: the core keeps a symbol place's address too. */
		if (!tk->symbol && tk->rp.kp.addr != comp->rp.kp.addr)
			continue;
		for (i = 0; i < orig->tp.nr_args; i++) {
			if (strcmp(tk->tp.args[i].comm, comp->tp.args[i].comm))
				break;
		}
		if (i == orig->tp.nr_args)
			return true;
	}
	return false;
}

// Adds tk as a further probe of the event that "to" belongs to. The joined probes write records
// that share one format, which is why the argument types have to agree.
static int append_trace_kprobe(struct trace_kprobe *tk, struct trace_kprobe *to)
{
	int ret = trace_probe_compare_arg_type(&tk->tp, &to->tp);

	if (ret) {
		// ret counts arguments from 1 while the command words count from 0 with two words before
		// the arguments, so a mismatch in the first argument, ret 1, points at word 2.
		trace_probe_log_set_index(ret + 1);
		trace_probe_log_err(0, DIFF_ARG_TYPE);
		return -EEXIST;
	}
	if (trace_kprobe_has_same_kprobe(to, tk)) {
		trace_probe_log_set_index(0);
		trace_probe_log_err(0, SAME_PROBE);
		return -EEXIST;
	}
	// Joining comes before registering, because __register_trace_kprobe reads the enabled state
	// through the event: a probe added to a running event must start armed. A failed registration
	// is undone by the unlink below.
	ret = trace_probe_append(&tk->tp, &to->tp);
	if (ret)
		return ret;
	ret = __register_trace_kprobe(tk);
	// A missing symbol is forgiven only while its module is absent. The probe is then listed
	// without being registered, and trace_kprobe_module_callback tries again when the module
	// arrives.
	if (ret == -ENOENT && !trace_kprobe_module_exist(tk)) {
		pr_warn("This probe might be able to register after target module is loaded. Continue.\n");
		ret = 0;
	}
	if (ret)
		trace_probe_unlink(&tk->tp);
	else
		dyn_event_add(&tk->devent, trace_probe_event_call(&tk->tp));
	return ret;
}

static enum print_line_t print_kprobe_event(struct trace_iterator *iter, int flags, struct trace_event *event);
static enum print_line_t print_kretprobe_event(struct trace_iterator *iter, int flags, struct trace_event *event);
static int kprobe_register(struct trace_event_call *event, enum trace_reg type, void *data);
static int kprobe_event_define_fields(struct trace_event_call *event_call);
static int kretprobe_event_define_fields(struct trace_event_call *event_call);

static struct trace_event_functions kretprobe_funcs = {.trace = print_kretprobe_event};
static struct trace_event_functions kprobe_funcs = {.trace = print_kprobe_event};

static const struct trace_event_fields kretprobe_fields_array[] = {
	{TRACE_FUNCTION_TYPE, nullptr, 0, 0, 0, 0, 0, 0, kretprobe_event_define_fields},
	{},
};

static const struct trace_event_fields kprobe_fields_array[] = {
	{TRACE_FUNCTION_TYPE, nullptr, 0, 0, 0, 0, 0, 0, kprobe_event_define_fields},
	{},
};

// Sets the parts of the event call that depend on the kind of probe. Output and field definitions
// must match the record head that the dispatcher of the same kind writes.
static void init_trace_event_call(struct trace_kprobe *tk)
{
	struct trace_event_call *call = trace_probe_event_call(&tk->tp);

	if (trace_kprobe_is_return(tk)) {
		call->event.funcs = &kretprobe_funcs;
		call->class_->fields_array = kretprobe_fields_array;
	} else {
		call->event.funcs = &kprobe_funcs;
		call->class_->fields_array = kprobe_fields_array;
	}
	call->flags = TRACE_EVENT_FL_KPROBE;
	call->class_->reg = kprobe_register;
}

/* Caller holds event_mutex. */
static int register_trace_kprobe(struct trace_kprobe *tk)
{
	struct trace_kprobe *old_tk;
	int ret;

	// A command naming an existing event adds a probe to it instead of failing. Entry and return
	// probes cannot be mixed on one event, since their record heads differ.
	old_tk = find_trace_kprobe(trace_probe_name(&tk->tp), trace_probe_group_name(&tk->tp));
	if (old_tk) {
		if (trace_kprobe_is_return(tk) != trace_kprobe_is_return(old_tk)) {
			trace_probe_log_set_index(0);
			trace_probe_log_err(0, DIFF_PROBE_TYPE);
			return -EEXIST;
		}
		return append_trace_kprobe(tk, old_tk);
	}
	init_trace_event_call(tk);
	ret = traceprobe_set_print_fmt(&tk->tp, trace_kprobe_is_return(tk) ? PROBE_PRINT_RETURN : PROBE_PRINT_NORMAL);
	if (ret < 0)
		return ret;
	// The event is published first and the probe registered after it, still disarmed. If the
	// second step fails, the event is withdrawn again, and the caller frees the object.
	ret = trace_probe_register_event_call(&tk->tp);
	if (ret) {
		if (ret == -EEXIST) {
			trace_probe_log_set_index(0);
			trace_probe_log_err(0, EVENT_EXIST);
		} else {
			pr_warn("Failed to register probe event(%d)\n", ret);
		}
		return ret;
	}
	ret = __register_trace_kprobe(tk);
	if (ret == -ENOENT && !trace_kprobe_module_exist(tk)) {
		pr_warn("This probe might be able to register after target module is loaded. Continue.\n");
		ret = 0;
	}
	// Only a listed probe can be shown, matched or removed, so the event joins the list last, once
	// nothing can fail any more.
	if (ret < 0)
		trace_probe_unregister_event_call(&tk->tp);
	else
		dyn_event_add(&tk->devent, trace_probe_event_call(&tk->tp));
	return ret;
}

/* The symbols of that name: in the module only when one is named (and
 * loaded), else in the kernel and every module. */
static int count_symbols(void *data, const char *name, unsigned long unused)
{
	struct {
		const char *name;
		unsigned int count;
	} *c = (decltype(c))data;

	if (!strcmp(name, c->name))
		c->count++;
	return 0;
}

static unsigned int number_of_same_symbols(const char *mod, const char *func_name)
{
	struct {
		const char *name;
		unsigned int count;
	} c = {func_name, 0};
	unsigned int start, end;

	// kallsyms_lookup_names returns 0 when the name exists and gives the first and last index,
	// both inclusive: 10 and 12 mean three symbols. With a module named, the kernel's own symbols
	// are left out of the count.
	if (!mod && !kallsyms_lookup_names(func_name, &start, &end))
		c.count += end - start + 1;
	module_kallsyms_on_each_symbol(mod, count_symbols, &c);
	return c.count;
}

// Requires the name to be unique: none gives -ENOENT, more than one -EADDRNOTAVAIL, as the probe
// could land in the wrong function. The string is cut at the ":" for the lookup and mended before
// each return, so the caller must pass writable memory.
static int validate_probe_symbol(char *symbol)
{
	struct module *mod = nullptr;
	char *modname = nullptr, *p;
	unsigned int count;

	p = strchr(symbol, ':');
	if (p) {
		modname = symbol;
		*p = '\0';
		symbol = p + 1;
		mutex_lock(&module_mutex);
		mod = find_module(modname);
		bool loaded = mod && mod->state != MODULE_STATE_GOING;
		mutex_unlock(&module_mutex);
		// A module that is not loaded has no symbols to check yet, so the name is accepted for
		// now. trace_kprobe_module_callback makes up for it with validate_module_probe_symbol.
		if (!loaded) {
			*p = ':';
			return 0;
		}
	}
	count = number_of_same_symbols(modname, symbol);
	if (p)
		*p = ':';
	if (count > 1)
		return -EADDRNOTAVAIL;
	if (count == 0)
		return -ENOENT;
	return 0;
}

// The same uniqueness rule at module arrival, where the module is known to be present and no
// answer can be postponed.
static int validate_module_probe_symbol(const char *modname, const char *symbol)
{
	unsigned int count = number_of_same_symbols(modname, symbol);

	if (count > 1)
		return -EADDRNOTAVAIL;
	if (count == 0)
		return -ENOENT;
	return 0;
}

/* The command: p[:[GRP/][EVENT]] PLACE [ARGS] or r[MAXACTIVE][:[GRP/][EVENT]] PLACE [ARGS]. */
static int __trace_kprobe_create(int argc, const char *argv[])
{
	// Parsing goes from left to right: head word, place, event name, then arguments, before the
	// probe is allocated and registered. -ECANCELED means "not a command of this kind" and leaves
	// no error text; other parse failures log the word and position.
	struct trace_kprobe *tk = nullptr;
	int i, len, new_argc = 0, ret = 0;
	bool is_return = false;
	char *symbol = nullptr;
	const char *event = nullptr, *group = KPROBE_EVENT_SYSTEM;
	const char **new_argv = nullptr;
	int maxactive = 0;
	long offset = 0;
	void *addr = nullptr;
	char buf[MAX_EVENT_NAME_LEN];
	char gbuf[MAX_EVENT_NAME_LEN];
	char abuf[MAX_BTF_ARGS_LEN];
	char *dbuf = nullptr;
	struct traceprobe_parse_context ctx = {};
	const char *place;

	switch (argv[0][0]) {
	case 'r':
		is_return = true;
		break;
	case 'p':
		break;
	default:
		return -ECANCELED;
	}
	if (argc < 2)
		return -ECANCELED;

	trace_probe_log_init("trace_kprobe", argc, argv);

	// event points behind the ":" or is null without one. The digits of "r16:ev" are measured
	// against it below.
	event = strchr(&argv[0][1], ':');
	if (event)
		event++;

	if (isdigit((unsigned char)argv[0][1])) {
		char mbuf[64];
		unsigned long v;

		if (!is_return) {
			trace_probe_log_err(1, BAD_MAXACT_TYPE);
			goto parse_error;
		}
		// The count ends at the ":" or at the end of the word. For "r16:ev" event is at index 4,
		// so len is 4 - 1 - 1 = 2, the two digits of 16.
		len = event ? (int)(event - &argv[0][1] - 1) : (int)strlen(&argv[0][1]);
		if (len >= (int)sizeof(mbuf)) {
			trace_probe_log_err(1, BAD_MAXACT);
			goto parse_error;
		}
		memcpy(mbuf, &argv[0][1], len);
		mbuf[len] = '\0';
		// An explicit zero is refused, because maxactive 0 stands for "not given" and
		// trace_kprobe_show then prints no count.
		if (kstrtoul(mbuf, 0, &v) || !v) {
			trace_probe_log_err(1, BAD_MAXACT);
			goto parse_error;
		}
		if (v > KRETPROBE_MAXACTIVE_MAX) {
			trace_probe_log_err(1, MAXACT_TOO_BIG);
			goto parse_error;
		}
		maxactive = (int)v;
	}

	/* The place: an address, or [MOD:]SYM[+OFFS][%return]. */
	place = argv[1];
	{
		unsigned long a;

		// Base 0 accepts decimal, 0x and octal forms. The whole word must be a number, so anything
		// else falls through and is read as a symbol.
		if (!kstrtoul(place, 0, &a)) {
			addr = (void *)a;
			goto parsed_place;
		}
	}
	trace_probe_log_set_index(1);
	// A "/" together with a ":" looks like a file path with an offset, which is no kernel symbol.
	// Declining with -ECANCELED leaves the command to other event types.
	if (strchr(place, '/') && strchr(place, ':')) {
		ret = -ECANCELED;
		goto out;
	}
	symbol = kstrdup(place, GFP_KERNEL);
	if (!symbol) {
		ret = -ENOMEM;
		goto out;
	}
	{
		// The suffix turns a "p" command into a return probe, so "p:ev foo%return" behaves like
		// "r:ev foo". It is cut off before the offset is parsed.
		char *tmp = strchr(symbol, '%');

		if (tmp) {
			if (strcmp(tmp, "%return")) {
				trace_probe_log_err((int)(tmp - symbol), BAD_ADDR_SUFFIX);
				goto parse_error;
			}
			*tmp = '\0';
			is_return = true;
		}
	}
	// Splits the copy in place: "vfs_read+8" leaves symbol "vfs_read" and offset 8. The upper
	// bound matters because alloc_trace_kprobe stores the offset as an unsigned int.
	ret = traceprobe_split_symbol_offset(symbol, &offset);
	if (ret || offset < 0 || offset > (long)UINT_MAX) {
		trace_probe_log_err(0, BAD_PROBE_ADDR);
		goto parse_error;
	}
	ret = validate_probe_symbol(symbol);
	if (ret) {
		if (ret == -EADDRNOTAVAIL)
			trace_probe_log_err(0, NON_UNIQ_SYMBOL);
		else
			trace_probe_log_err(0, BAD_PROBE_ADDR);
		goto parse_error;
	}
	ctx.flags = CTX_KERNEL;
	if (is_return)
		ctx.flags |= CTX_RETURN;
	// 0 means the place is a function's entry, where arguments are still in their registers.
	// -EINVAL rules out a return probe, which must hook the entry. Other results, such as a symbol
	// not found yet, are left for registration to judge.
	ret = kprobe_on_func_entry(nullptr, symbol, offset);
	if (ret == 0 && !is_return)
		ctx.flags |= CTX_FUNC_ENTRY;
	if (ret == -EINVAL && is_return) {
		trace_probe_log_err(0, BAD_RETPROBE);
		goto parse_error;
	}
	ret = 0;
	goto event_name;

parsed_place:
	ctx.flags = CTX_KERNEL;

event_name:
	trace_probe_log_set_index(0);
	if (event) {
		ret = traceprobe_parse_event_name(&event, &group, gbuf, (int)(event - argv[0]));
		if (ret)
			goto parse_error;
	}
	// Covers both a command without a name and one that gave a group alone. The name is made from
	// the place: "p vfs_read+8" becomes "p_vfs_read_8", and "p mod:foo" becomes "p_mod_foo_0" once
	// the loop has replaced the ":".
	if (!event) {
		if (symbol)
			snprintf(buf, MAX_EVENT_NAME_LEN, "%c_%s_%ld", is_return ? 'r' : 'p', symbol, offset);
		else
			snprintf(buf, MAX_EVENT_NAME_LEN, "%c_0x%p", is_return ? 'r' : 'p', addr);
		for (char *p = buf + 1; *p; p++)
			if (*p == ':' || *p == '.' || *p == '*')
				*p = '_';
		event = buf;
	}

	argc -= 2;
	argv += 2;
	ctx.funcname = symbol;
	// One word may expand to several arguments. A null result means nothing was expanded and the
	// original words stay in use; the new array is freed at the end, after the arguments were
	// parsed.
	new_argv = traceprobe_expand_meta_args(argc, argv, &new_argc, abuf, MAX_BTF_ARGS_LEN, &ctx);
	if (IS_ERR(new_argv)) {
		ret = (int)PTR_ERR(new_argv);
		new_argv = nullptr;
		goto out;
	}
	if (new_argv) {
		argc = new_argc;
		argv = new_argv;
	}
	// Checked after the expansion, since the number of words typed says little about the number of
	// arguments that result.
	if (argc > MAX_TRACE_ARGS) {
		ret = -E2BIG;
		goto out;
	}
	ret = traceprobe_expand_dentry_args(argc, argv, &dbuf);
	if (ret)
		goto out;

	// From here on failures must go through "error" to free tk. The "out" path releases just the
	// parser's temporaries, so after success the probe lives on, owned by the event list.
	tk = alloc_trace_kprobe(group, event, addr, symbol, offset, maxactive, argc, is_return);
	if (IS_ERR(tk)) {
		ret = (int)PTR_ERR(tk);
		tk = nullptr;
		goto out;
	}

	for (i = 0; i < argc; i++) {
		// Argument 0 is word 2 of the command, after the head and the place, so that the error
		// marker lands under the right word.
		trace_probe_log_set_index(i + 2);
		ctx.offset = 0;
		ret = traceprobe_parse_probe_arg(&tk->tp, i, argv[i], &ctx);
		if (ret)
			goto error;
	}
	// At return time the argument registers may have been overwritten. A return probe that refers
	// to entry arguments therefore gets a second handler, which saves them in per-instance storage
	// of the size computed here.
	if (is_return && tk->tp.entry_arg) {
		tk->rp.entry_handler = trace_kprobe_entry_handler;
		tk->rp.data_size = (size_t)traceprobe_get_entry_data_size(&tk->tp);
	}

	ret = register_trace_kprobe(tk);
	if (ret) {
		// Points at the place for errors found by the probe core. -EEXIST has already been logged
		// with a more exact reason during registration, and -ENOMEM is no mistake in the command.
		trace_probe_log_set_index(1);
		if (ret == -EILSEQ)
			trace_probe_log_err(0, BAD_INSN_BNDRY);
		else if (ret == -ENOENT)
			trace_probe_log_err(0, BAD_PROBE_ADDR);
		else if (ret != -ENOMEM && ret != -EEXIST)
			trace_probe_log_err(0, FAIL_REG_PROBE);
		goto error;
	}

out:
	traceprobe_finish_parse(&ctx);
	trace_probe_log_clear();
	kfree(new_argv);
	kfree(symbol);
	kfree(dbuf);
	return ret;

parse_error:
	ret = -EINVAL;
error:
	free_trace_kprobe(tk);
	tk = nullptr;
	goto out;
}

static int trace_kprobe_create(const char *raw_command) { return trace_probe_create(raw_command, __trace_kprobe_create); }

static int create_or_delete_trace_kprobe(const char *raw_command)
{
	int ret;

	// A leading "-" removes probes; everything else creates one.
	if (raw_command[0] == '-')
		return dyn_event_release(raw_command, &trace_kprobe_ops);
	ret = dyn_event_create(raw_command, &trace_kprobe_ops);
	// -ECANCELED tells a caller that tries several event types to go on. Here there is no other
	// type to try, so it becomes an ordinary invalid command.
	return ret == -ECANCELED ? -EINVAL : ret;
}

/* Registry operations. */

static int trace_kprobe_show(struct seq_file *m, struct dyn_event *ev)
{
	// Prints the probe in the syntax the parser reads, for example "r16:kprobes/ev foo+4 a=%ax".
	// trace_kprobe_match_command_head compares against the same place format, so the two must
	// change together.
	struct trace_kprobe *tk = to_trace_kprobe(ev);

	seq_putc(m, trace_kprobe_is_return(tk) ? 'r' : 'p');
	if (trace_kprobe_is_return(tk) && tk->rp.maxactive)
		seq_printf(m, "%d", tk->rp.maxactive);
	seq_printf(m, ":%s/%s", trace_probe_group_name(&tk->tp), trace_probe_name(&tk->tp));
	if (!tk->symbol)
		seq_printf(m, " 0x%p", tk->rp.kp.addr);
	else if (tk->rp.kp.offset)
		seq_printf(m, " %s+%u", trace_kprobe_symbol(tk), tk->rp.kp.offset);
	else
		seq_printf(m, " %s", trace_kprobe_symbol(tk));
	for (unsigned int i = 0; i < tk->tp.nr_args; i++)
		seq_printf(m, " %s=%s", tk->tp.args[i].name, tk->tp.args[i].comm);
	seq_putc(m, '\n');
	return 0;
}

static bool trace_kprobe_is_busy(struct dyn_event *ev) { return trace_probe_is_enabled(&to_trace_kprobe(ev)->tp); }

// The object is freed only when unregistering worked. On -EBUSY it stays on the list, fully
// usable.
static int trace_kprobe_release(struct dyn_event *ev)
{
	struct trace_kprobe *tk = to_trace_kprobe(ev);
	int ret = unregister_trace_kprobe(tk);

	if (!ret)
		free_trace_kprobe(tk);
	return ret;
}

// Narrows a removal to one probe of a shared event: with no words any probe matches, with one the
// place must match as listed, and further words are compared with the arguments.
static bool trace_kprobe_match_command_head(struct trace_kprobe *tk, int argc, const char **argv)
{
	char buf[MAX_ARGSTR_LEN + 1];

	if (!argc)
		return true;
	if (!tk->symbol)
		snprintf(buf, sizeof(buf), "0x%p", tk->rp.kp.addr);
	else if (tk->rp.kp.offset)
		snprintf(buf, sizeof(buf), "%s+%u", trace_kprobe_symbol(tk), tk->rp.kp.offset);
	else
		snprintf(buf, sizeof(buf), "%s", trace_kprobe_symbol(tk));
	if (strcmp(buf, argv[0]))
		return false;
	return trace_probe_match_command_args(&tk->tp, argc - 1, argv + 1);
}

static bool trace_kprobe_match(const char *system, const char *event, int argc, const char **argv,
			       struct dyn_event *ev)
{
	struct trace_kprobe *tk = to_trace_kprobe(ev);

	return (event[0] == '\0' || !strcmp(trace_probe_name(&tk->tp), event)) &&
	       (!system || !strcmp(trace_probe_group_name(&tk->tp), system)) &&
	       trace_kprobe_match_command_head(tk, argc, argv);
}

/* Enabling. Caller holds event_mutex. */

static void __disable_trace_kprobe(struct trace_probe *tp)
{
	struct trace_probe *pos;

	// Disarms every probe of the event. Those still waiting for their module are not known to the
	// core and have to be skipped.
	list_for_each_entry(pos, &tp->event->probes, list) {
		struct trace_kprobe *tk = container_of(pos, struct trace_kprobe, tp);

		if (trace_kprobe_is_registered(tk))
			disable_kprobe(&tk->rp.kp);
	}
}

// Attaches one user, a trace file or perf when file is null, and arms the probes if it is the
// first. On failure both the arming and the attachment are undone, so the event is as it was
// before.
static int enable_trace_kprobe(struct trace_event_call *call, struct trace_event_file *file)
{
	struct trace_probe *tp = trace_probe_primary_from_call(call), *pos;
	bool enabled;
	int ret = 0;

	if (WARN_ON_ONCE(!tp))
		return -ENODEV;
	// Read before the new user is recorded, since recording one makes the event count as enabled.
	// If it was enabled already, the probes are armed and nothing more is needed.
	enabled = trace_probe_is_enabled(tp);
	if (file) {
		ret = trace_probe_add_file(tp, file);
		if (ret)
			return ret;
	} else {
		tp->event->flags |= PROBE_EVENT_PERF;
	}
	if (enabled)
		return 0;
	list_for_each_entry(pos, &tp->event->probes, list) {
		struct trace_kprobe *tk = container_of(pos, struct trace_kprobe, tp);

		// An unregistered probe is no error: when its module arrives, __register_trace_kprobe
		// finds the event enabled and arms it then.
		if (trace_kprobe_has_gone(tk) || !trace_kprobe_is_registered(tk))
			continue;
		ret = enable_kprobe(&tk->rp.kp);
		if (ret)
			break;
	}
	if (ret) {
		// If the loop stopped at the first probe, nothing has been armed and there is nothing to
		// roll back.
		if (pos != list_first_entry(&tp->event->probes, struct trace_probe, list))
			__disable_trace_kprobe(tp);
		if (file)
			trace_probe_remove_file(tp, file);
		else
			tp->event->flags &= ~PROBE_EVENT_PERF;
	}
	return ret;
}

// Detaches one user. The probes are disarmed only when neither a file nor perf needs them any
// longer, so the test has to come after the file's removal.
static int disable_trace_kprobe(struct trace_event_call *call, struct trace_event_file *file)
{
	struct trace_probe *tp = trace_probe_primary_from_call(call);

	if (WARN_ON_ONCE(!tp))
		return -ENODEV;
	if (file) {
		if (!trace_probe_get_file_link(tp, file))
			return -ENOENT;
	} else {
		tp->event->flags &= ~PROBE_EVENT_PERF;
	}
	if (file)
		trace_probe_remove_file(tp, file);
	if (!trace_probe_is_enabled(tp))
		__disable_trace_kprobe(tp);
	return 0;
}

// The tracing core's entry point to this event class. For perf the file is passed as null, which
// the two functions take as the sign for the perf flag.
static int kprobe_register(struct trace_event_call *event, enum trace_reg type, void *data)
{
	struct trace_event_file *file = (struct trace_event_file *)data;

	switch (type) {
	case TRACE_REG_REGISTER:
		return enable_trace_kprobe(event, file);
	case TRACE_REG_UNREGISTER:
		return disable_trace_kprobe(event, file);
	case TRACE_REG_PERF_REGISTER:
		return enable_trace_kprobe(event, nullptr);
	case TRACE_REG_PERF_UNREGISTER:
		return disable_trace_kprobe(event, nullptr);
	default:
		return 0;
	}
}

/* Firing: the first stage of a program, and the memory readers. */

static unsigned long kernel_stack_word(struct pt_regs *regs, unsigned long n)
{
	unsigned long addr = regs->sp + n * sizeof(unsigned long), val = 0;

	// Both addresses are rounded down to the stack's base, so a word beyond the stack reads as 0.
	// With a THREAD_SIZE of 0x4000 and sp ending in 0x3ff8, word 1 would lie at 0x4000, in the
	// next block, and is refused.
	if ((addr & ~(THREAD_SIZE - 1)) != (regs->sp & ~(THREAD_SIZE - 1)))
		return 0;
	if (copy_from_kernel_nofault(&val, (void *)addr, sizeof(val)))
		return 0;
	return val;
}

static unsigned long kernel_argument(struct pt_regs *regs, unsigned int n)
{
	// The order of the registers that carry the first six integer arguments in the x86-64 calling
	// convention.
	static const unsigned int argument_offs[] = {
		offsetof(struct pt_regs, di), offsetof(struct pt_regs, si), offsetof(struct pt_regs, dx),
		offsetof(struct pt_regs, cx), offsetof(struct pt_regs, r8), offsetof(struct pt_regs, r9),
	};

	if (n < ARRAY_SIZE(argument_offs))
		return *(unsigned long *)((char *)regs + argument_offs[n]);
	/* Word 0 holds the return address. */
	return kernel_stack_word(regs, n - ARRAY_SIZE(argument_offs) + 1);
}

// Loads the starting value of an argument program and moves *pcode to the following instruction,
// from where the shared probe code goes on. It is passed as a callback both when sizes are
// measured and when values are stored. An unknown operation gives -EILSEQ and leaves *pcode
// untouched.
static int kprobe_fetch_first(const struct fetch_insn **pcode, void *rec, void *edata, unsigned long *val)
{
	struct pt_regs *regs = (struct pt_regs *)rec;
	const struct fetch_insn *code = *pcode;

retry:
	switch (code->op) {
	// param is a byte offset into pt_regs. The bound demands that a whole word fits, and an offset
	// too large reads as 0.
	case FETCH_OP_REG:
		*val = code->param + sizeof(unsigned long) <= sizeof(*regs)
			       ? *(unsigned long *)((char *)regs + code->param)
			       : 0;
		break;
	case FETCH_OP_STACK:
		*val = kernel_stack_word(regs, code->param);
		break;
	case FETCH_OP_STACKP:
		*val = regs->sp;
		break;
	case FETCH_OP_RETVAL:
		*val = regs->ax;
		break;
	case FETCH_OP_ARG:
		*val = kernel_argument(regs, code->param);
		break;
	// Reads what store_trace_entry_data saved at the function's entry; this makes sense for return
	// probes only, as edata is null otherwise.
	case FETCH_OP_EDATA:
		*val = *(unsigned long *)((char *)edata + code->offset);
		break;
	// This instruction loads nothing itself; the value comes from the one after it.
	case FETCH_NOP_SYMBOL:
		code++;
		goto retry;
	case FETCH_OP_IMM:
		*val = code->immediate;
		break;
	case FETCH_OP_COMM:
		*val = (unsigned long)current->comm;
		break;
	case FETCH_OP_DATA:
		*val = (unsigned long)code->data;
		break;
	default:
		return -EILSEQ;
	}
	*pcode = code + 1;
	return 0;
}

} // extern "C"

// Runs the small program that saves entry arguments: FETCH_OP_ARG loads a value and a following
// FETCH_OP_ST_EDATA writes it. Loading argument 1 and storing at offset 8 puts the second argument
// into bytes 8 to 15, where FETCH_OP_EDATA with the same offset finds it.
void store_trace_entry_data(void *edata, struct trace_probe *tp, struct pt_regs *regs)
{
	struct probe_entry_arg *earg = tp->entry_arg;
	unsigned long val = 0;

	if (!earg)
		return;
	for (unsigned int i = 0; i < earg->size; i++) {
		struct fetch_insn *code = &earg->code[i];

		switch (code->op) {
		case FETCH_OP_ARG:
			val = kernel_argument(regs, code->param);
			break;
		case FETCH_OP_ST_EDATA:
			*(unsigned long *)((char *)edata + code->offset) = val;
			break;
		case FETCH_OP_END:
			return;
		default:
			break;
		}
	}
}

extern "C" {

/* One record of the probe into file: the entry head (the probed address)
 * or, with a return instance, the return head (function and return
 * address), then the arguments. */
static void __kprobe_trace_func(struct trace_kprobe *tk, struct pt_regs *regs, struct kretprobe_instance *ri,
				struct trace_event_file *file)
{
	struct trace_event_call *call = trace_probe_event_call(&tk->tp);
	int head = ri ? sizeof(struct kretprobe_trace_entry_head) : sizeof(struct kprobe_trace_entry_head);
	void *edata = ri ? ri->data : nullptr;
	struct trace_event_buffer fbuffer;
	unsigned long *words;
	int dsize;

	if (WARN_ON_ONCE(call != file->event_call))
		return;
	// Asked before any work is done, so that a file whose triggers have switched it off costs no
	// buffer space.
	if (trace_trigger_soft_disabled(file))
		return;
	// Strings and other data of variable length are measured first, because the reservation must
	// have its final size. With a head of 16, fixed arguments of 8 and 20 bytes of dynamic data,
	// 44 bytes are reserved.
	dsize = trace_probe_dynamic_size(&tk->tp, regs, edata, kprobe_fetch_first, &probe_kernel_mem);
	words = (unsigned long *)trace_event_buffer_reserve(&fbuffer, file, head + tk->tp.size + dsize);
	// Without room in the buffer this record is dropped, though the hit has already been counted.
	if (!words)
		return;
	fbuffer.regs = regs;
	/* The words after the common header. */
	words[1] = (unsigned long)tk->rp.kp.addr;
	if (ri)
		words[2] = get_kretprobe_retaddr(ri);
	store_trace_args((u8 *)words + head, &tk->tp, regs, edata, head, dsize, kprobe_fetch_first, &probe_kernel_mem);
	trace_event_buffer_commit(&fbuffer);
}

static void kprobe_trace_files(struct trace_kprobe *tk, struct pt_regs *regs, struct kretprobe_instance *ri)
{
	struct event_file_link *link;

	// Counted before the flag test, so "kprobe_profile" also shows hits of a probe that is armed
	// for perf alone. The count is per hit, not per file written.
	__this_cpu_inc(*tk->nhit);
	if (!(READ_ONCE(tk->tp.event->flags) & PROBE_EVENT_TRACING))
		return;
	rcu_read_lock();
	// The RCU read section keeps a link from being freed while it is in use here, even if its file
	// is detached at the same time.
	list_for_each_entry_rcu(link, &tk->tp.event->files, list)
		__kprobe_trace_func(tk, regs, ri, link->file);
	rcu_read_unlock();
}

/* Perf records are not made here: perf tracepoint events have no buffer
 * of their own in this kernel, so PROBE_EVENT_PERF only keeps the probe
 * armed. */
static int kprobe_dispatcher(struct kprobe *kp, struct pt_regs *regs)
{
	kprobe_trace_files(container_of(kp, struct trace_kprobe, rp.kp), regs, nullptr);
	// Zero tells the core to carry on with the probed instruction as usual.
	return 0;
}
NOKPROBE_SYMBOL(kprobe_dispatcher)

static int kretprobe_dispatcher(struct kretprobe_instance *ri, struct pt_regs *regs)
{
	struct kretprobe *rp = get_kretprobe(ri);

	// The instance may no longer lead to a kretprobe if the probe is being unregistered while the
	// function is still running; such a return is ignored.
	if (rp)
		kprobe_trace_files(container_of(rp, struct trace_kprobe, rp), regs, ri);
	return 0;
}
NOKPROBE_SYMBOL(kretprobe_dispatcher)

static int trace_kprobe_entry_handler(struct kretprobe_instance *ri, struct pt_regs *regs)
{
	// Runs at function entry for return probes with entry arguments. What it saves in ri->data is
	// read by kretprobe_dispatcher through the same instance when the function returns.
	struct kretprobe *rp = get_kretprobe(ri);
	struct trace_kprobe *tk;

	if (!rp)
		return -ENOENT;
	tk = container_of(rp, struct trace_kprobe, rp);
	if (tk->tp.entry_arg)
		store_trace_entry_data(ri->data, &tk->tp, regs);
	return 0;
}
NOKPROBE_SYMBOL(trace_kprobe_entry_handler)

/* Output. */

/* "NAME: (PLACE)" or "NAME: (RETURN <- FUNC)", then the arguments. */
static enum print_line_t print_probe_line(struct trace_iterator *iter, int flags, struct trace_event *event,
					  unsigned long ip, unsigned long func, int head)
{
	struct trace_seq *s = &iter->seq;
	// Name and arguments come from the event's first probe, whichever probe wrote the record. That
	// works because append_trace_kprobe admits only probes with matching argument types.
	struct trace_probe *tp = trace_probe_primary_from_call(container_of(event, struct trace_event_call, event));

	if (WARN_ON_ONCE(!tp))
		goto out;
	trace_seq_printf(s, "%s: (", trace_probe_name(tp));
	// The place is printed with its offset, while the function of a return probe below is printed
	// without, as its offset would tell nothing.
	if (!seq_print_ip_sym(s, ip, flags | TRACE_ITER_SYM_OFFSET))
		goto out;
	if (func) {
		trace_seq_puts(s, " <- ");
		if (!seq_print_ip_sym(s, func, flags & ~TRACE_ITER_SYM_OFFSET))
			goto out;
	}
	trace_seq_putc(s, ')');
	if (trace_probe_print_args(s, tp->args, (int)tp->nr_args, (u8 *)iter->ent + head, iter->ent) < 0)
		goto out;
	trace_seq_putc(s, '\n');
// A line that did not fit also ends here, and trace_handle_return reports it as partial so that it
// can be printed again.
out:
	return trace_handle_return(s);
}

static enum print_line_t print_kprobe_event(struct trace_iterator *iter, int flags, struct trace_event *event)
{
	struct kprobe_trace_entry_head *field = (struct kprobe_trace_entry_head *)iter->ent;

	// A func of 0 suppresses the " <- " part.
	return print_probe_line(iter, flags, event, field->ip, 0, sizeof(*field));
}

static enum print_line_t print_kretprobe_event(struct trace_iterator *iter, int flags, struct trace_event *event)
{
	struct kretprobe_trace_entry_head *field = (struct kretprobe_trace_entry_head *)iter->ent;

	return print_probe_line(iter, flags, event, field->ret_ip, field->func, sizeof(*field));
}

// Describes the record to filters and the format file. Offsets come from the head structure, and
// the arguments follow at its size, 16 here and 24 in the return version.
static int kprobe_event_define_fields(struct trace_event_call *event_call)
{
	struct trace_probe *tp = trace_probe_primary_from_call(event_call);
	int ret;

	if (WARN_ON_ONCE(!tp))
		return -ENOENT;
	ret = trace_define_field(event_call, "unsigned long", "__probe_ip", offsetof(struct kprobe_trace_entry_head, ip),
				 sizeof(unsigned long), 0, FILTER_OTHER);
	if (ret)
		return ret;
	return traceprobe_define_arg_fields(event_call, sizeof(struct kprobe_trace_entry_head), tp);
}

static int kretprobe_event_define_fields(struct trace_event_call *event_call)
{
	struct trace_probe *tp = trace_probe_primary_from_call(event_call);
	int ret;

	if (WARN_ON_ONCE(!tp))
		return -ENOENT;
	ret = trace_define_field(event_call, "unsigned long", "__probe_func",
				 offsetof(struct kretprobe_trace_entry_head, func), sizeof(unsigned long), 0,
				 FILTER_OTHER);
	if (ret)
		return ret;
	ret = trace_define_field(event_call, "unsigned long", "__probe_ret_ip",
				 offsetof(struct kretprobe_trace_entry_head, ret_ip), sizeof(unsigned long), 0,
				 FILTER_OTHER);
	if (ret)
		return ret;
	return traceprobe_define_arg_fields(event_call, sizeof(struct kretprobe_trace_entry_head), tp);
}

/* "kprobe_events" and "kprobe_profile". */

static int probes_seq_show(struct seq_file *m, void *v)
{
	struct dyn_event *ev = list_entry((struct list_head *)v, struct dyn_event, list);

	// The iterator runs over dynamic events of every kind; returning 0 without output skips the
	// foreign ones.
	if (!is_trace_kprobe(ev))
		return 0;
	return trace_kprobe_show(m, ev);
}

static const struct seq_operations probes_seq_op = {
	.start = dyn_event_seq_start,
	.stop = dyn_event_seq_stop,
	.next = dyn_event_seq_next,
	.show = probes_seq_show,
};

static int probes_open(struct inode *inode, struct file *file)
{
	int ret = security_locked_down(LOCKDOWN_TRACEFS);

	if (ret)
		return ret;
	// Opening with truncation, as a shell's ">" does, removes the existing probes first. If that
	// fails, for example because one is in use, the open fails as well; ">>" keeps them.
	if ((file->f_mode & FM_WRITE) && (file->f_flags & O_TRUNC)) {
		ret = dyn_events_release_all(&trace_kprobe_ops);
		if (ret < 0)
			return ret;
	}
	return seq_open(file, &probes_seq_op);
}

static ssize_t probes_write(struct file *file, const char __user *buffer, size_t count, loff_t *ppos)
{
	// The helper splits the input into command lines and hands each to the callback, so several
	// probes can be written at once.
	return trace_parse_run_command(file, buffer, count, ppos, create_or_delete_trace_kprobe);
}

static const struct file_operations kprobe_events_ops = {
	.owner = nullptr,
	.llseek = seq_lseek,
	.read = seq_read,
	.write = probes_write,
	.open = probes_open,
	.release = seq_release,
};

static int probes_profile_seq_show(struct seq_file *m, void *v)
{
	struct dyn_event *ev = list_entry((struct list_head *)v, struct dyn_event, list);
	struct trace_kprobe *tk;

	if (!is_trace_kprobe(ev))
		return 0;
	tk = to_trace_kprobe(ev);
	// The columns are event name, hits and misses. Probes sharing an event appear on separate
	// lines with the same name.
	seq_printf(m, "  %-44s %15lu %15lu\n", trace_probe_name(&tk->tp), trace_kprobe_nhit(tk),
		   trace_kprobe_nmissed(tk));
	return 0;
}

static const struct seq_operations profile_seq_op = {
	.start = dyn_event_seq_start,
	.stop = dyn_event_seq_stop,
	.next = dyn_event_seq_next,
	.show = probes_profile_seq_show,
};

static int profile_open(struct inode *inode, struct file *file)
{
	int ret = security_locked_down(LOCKDOWN_TRACEFS);

	if (ret)
		return ret;
	return seq_open(file, &profile_seq_op);
}

static const struct file_operations kprobe_profile_ops = {
	.owner = nullptr,
	.llseek = seq_lseek,
	.read = seq_read,
	.write = nullptr,
	.open = profile_open,
	.release = seq_release,
};

/* Module arrival: probes on the module's symbols are registered again. */
static int trace_kprobe_module_callback(struct notifier_block *nb, unsigned long val, void *data)
{
	struct module *mod = (struct module *)data;
	struct dyn_event *pos;
	struct trace_kprobe *tk;
	int ret;

	if (val != MODULE_STATE_COMING)
		return NOTIFY_DONE;
	mutex_lock(&event_mutex);
	for_each_trace_kprobe(tk, pos) {
		if (!trace_kprobe_within_module(tk, mod))
			continue;
		// __register_trace_kprobe refuses a probe that still counts as registered, and a stale
		// address has to be dropped, so the old registration goes first.
		__unregister_trace_kprobe(tk);
		// The ":" is certain to be there, as trace_kprobe_within_module matched it. Uniqueness is
		// checked now because it could not be while the module was absent.
		ret = validate_module_probe_symbol(mod->name, strchr(tk->symbol, ':') + 1);
		if (!ret)
			ret = __register_trace_kprobe(tk);
		// A failure affects this probe only: it remains listed, unregistered, and gets another try
		// at the module's next load.
		if (ret)
			pr_warn("Failed to re-register probe %s on %s: %d\n", trace_probe_name(&tk->tp), mod->name, ret);
	}
	mutex_unlock(&event_mutex);
	return NOTIFY_DONE;
}

static struct notifier_block trace_kprobe_module_nb = {
	.notifier_call = trace_kprobe_module_callback,
	.next = nullptr,
	.priority = 2,
};

// Holds the boot parameter until the initcall below reads it. It is init data and gone after boot,
// so only init code may touch it.
static char kprobe_boot_events_buf[2048] __initdata;

static __init int set_kprobe_boot_events(char *str)
{
	strscpy(kprobe_boot_events_buf, str, sizeof(kprobe_boot_events_buf));
	// Returning 1 marks the parameter as handled.
	return 1;
}
__setup("kprobe_event=", set_kprobe_boot_events);

static __init void setup_boot_kprobe_events(void)
{
	char *p, *cmd = kprobe_boot_events_buf;
	int ret;

	// Spaces are awkward on the kernel command line, so commas stand for them and ";" separates
	// commands: "p:a,foo;p:b,bar" becomes "p:a foo" and "p:b bar".
	for (p = cmd; *p; p++)
		if (*p == ',')
			*p = ' ';
	while (cmd && *cmd != '\0') {
		p = strchr(cmd, ';');
		if (p)
			*p++ = '\0';
		ret = create_or_delete_trace_kprobe(cmd);
		if (ret)
			pr_warn("Failed to add event(%d): %s\n", ret, cmd);
		// p is null after the last command, which ends the loop. A command that fails has just
		// been reported and does not stop the ones after it.
		cmd = p;
	}
	mutex_lock(&event_mutex);
	struct dyn_event *pos;
	struct trace_kprobe *tk;
	struct trace_array *tr = top_trace_array();

	// Probes from the command line are switched on at once in the top trace array, since nobody
	// could do it by hand this early. An event without a file there is passed over.
	for_each_trace_kprobe(tk, pos) {
		struct trace_event_file *file =
			tr ? find_event_file(tr, trace_probe_group_name(&tk->tp), trace_probe_name(&tk->tp)) : nullptr;

		if (file)
			trace_event_enable_disable(file, 1, 0);
	}
	mutex_unlock(&event_mutex);
}

// Runs early in boot, so the command type is known and module arrivals are watched before
// init_kprobe_trace creates the boot probes.
static __init int init_kprobe_trace_early(void)
{
	int ret = dyn_event_register(&trace_kprobe_ops);

	if (ret)
		return ret;
	if (register_module_notifier(&trace_kprobe_module_nb))
		return -EINVAL;
	return 0;
}
core_initcall(init_kprobe_trace_early);

static __init int init_kprobe_trace(void)
{
	// Without tracefs this returns success and also leaves the boot commands unused.
	if (!tracefs_initialized())
		return 0;
	trace_create_file("kprobe_events", 0640, nullptr, nullptr, &kprobe_events_ops);
	trace_create_file("kprobe_profile", 0440, nullptr, nullptr, &kprobe_profile_ops);
	setup_boot_kprobe_events();
	return 0;
}
fs_initcall_sync(init_kprobe_trace);

/* For kernel code. */

bool trace_kprobe_on_func_entry(struct trace_event_call *call)
{
	struct trace_probe *tp = trace_probe_primary_from_call(call);
	struct trace_kprobe *tk;

	if (WARN_ON_ONCE(!tp))
		return false;
	// Looks at the event's first probe alone, even when several share it.
	tk = container_of(tp, struct trace_kprobe, tp);
	// kprobe_on_func_entry returns 0 for "yes", hence the negation. It is given either the address
	// or the symbol with its offset, and a known address has the offset already included.
	return !kprobe_on_func_entry(tk->rp.kp.addr, tk->rp.kp.addr ? nullptr : tk->rp.kp.symbol_name,
				     tk->rp.kp.addr ? 0 : tk->rp.kp.offset);
}

bool trace_kprobe_error_injectable(struct trace_event_call *call)
{
	struct trace_probe *tp = trace_probe_primary_from_call(call);

	// The answer is false for every event; the lookup merely warns about a call without a probe.
	WARN_ON_ONCE(!tp);
	return false;
}

// Makes a probe for a kernel user that is neither on the dynamic event list nor registered as a
// trace event, so it does not show up in "kprobe_events". The caller owns it and must end it with
// destroy_local_trace_kprobe. func has to be writable, as validate_probe_symbol cuts it for a
// moment.
struct trace_event_call *create_local_trace_kprobe(char *func, void *addr, unsigned long offs, bool is_return)
{
	struct trace_kprobe *tk;
	int ret;

	if (func) {
		ret = validate_probe_symbol(func);
		if (ret)
			return (struct trace_event_call *)ERR_PTR(ret);
	}
	// func doubles as the event name; a probe by address gets a fixed one, which cannot clash as
	// the event is not published.
	tk = alloc_trace_kprobe(KPROBE_EVENT_SYSTEM, func ? func : "DUMMY_EVENT", addr, func, offs, 0, 0, is_return);
	if (IS_ERR(tk)) {
		pr_info("Failed to allocate trace_probe.(%d)\n", (int)PTR_ERR(tk));
		return (struct trace_event_call *)tk;
	}
	init_trace_event_call(tk);
	ret = traceprobe_set_print_fmt(&tk->tp, trace_kprobe_is_return(tk) ? PROBE_PRINT_RETURN : PROBE_PRINT_NORMAL);
	if (ret < 0)
		goto error;
	ret = __register_trace_kprobe(tk);
	if (ret < 0)
		goto error;
	return trace_probe_event_call(&tk->tp);
error:
	free_trace_kprobe(tk);
	return (struct trace_event_call *)ERR_PTR(ret);
}

void destroy_local_trace_kprobe(struct trace_event_call *event_call)
{
	struct trace_probe *tp = trace_probe_primary_from_call(event_call);
	struct trace_kprobe *tk;

	if (WARN_ON_ONCE(!tp))
		return;
	tk = container_of(tp, struct trace_kprobe, tp);
	// An enabled probe is left in place with a warning, because its user could still be relying on
	// memory that would be freed here.
	if (WARN_ON_ONCE(trace_probe_is_enabled(tp)))
		return;
	__unregister_trace_kprobe(tk);
	free_trace_kprobe(tk);
}

// Called once the command text is complete; it then takes the same path as a line written to
// "kprobe_events".
static int trace_kprobe_run_command(struct dynevent_cmd *cmd)
{
	return create_or_delete_trace_kprobe(seq_buf_str(&cmd->seq));
}

void kprobe_event_cmd_init(struct dynevent_cmd *cmd, char *buf, int maxlen)
{
	dynevent_cmd_init(cmd, buf, maxlen, DYNEVENT_TYPE_KPROBE, trace_kprobe_run_command);
}

// Appends strings up to a null pointer, so callers must end their list with one. n_fields lives in
// cmd and keeps counting over several calls, so MAX_TRACE_ARGS limits the whole command and not a
// single call.
static int add_kprobe_fields(struct dynevent_cmd *cmd, va_list args)
{
	struct dynevent_arg arg;
	const char *field;
	int ret;

	for (;;) {
		field = va_arg(args, const char *);
		if (!field)
			return 0;
		if (++cmd->n_fields > MAX_TRACE_ARGS)
			return -EINVAL;
		dynevent_arg_init(&arg, 0);
		arg.str = field;
		ret = dynevent_arg_add(cmd, &arg, nullptr);
		if (ret)
			return ret;
	}
}

// Begins a command such as "p:kprobes/ev vfs_read" and appends the fields given after loc. Needs
// kprobe_event_cmd_init first, which sets the type tested here. Nothing is registered yet; the
// text is only collected in cmd.
int __kprobe_event_gen_cmd_start(struct dynevent_cmd *cmd, bool kretprobe, const char *name, const char *loc, ...)
{
	char buf[MAX_EVENT_NAME_LEN];
	struct dynevent_arg arg;
	va_list args;
	int ret;

	if (cmd->type != DYNEVENT_TYPE_KPROBE || !loc)
		return -EINVAL;
	snprintf(buf, MAX_EVENT_NAME_LEN, "%c:%s/%s", kretprobe ? 'r' : 'p', KPROBE_EVENT_SYSTEM, name);
	ret = dynevent_str_add(cmd, buf);
	if (ret)
		return ret;
	dynevent_arg_init(&arg, 0);
	arg.str = loc;
	ret = dynevent_arg_add(cmd, &arg, nullptr);
	if (ret)
		return ret;
	va_start(args, loc);
	ret = add_kprobe_fields(cmd, args);
	va_end(args);
	return ret;
}

// Adds more fields to a command already begun, with the same null-terminated list. An error may
// leave some of the fields appended.
int __kprobe_event_add_fields(struct dynevent_cmd *cmd, ...)
{
	va_list args;
	int ret;

	if (cmd->type != DYNEVENT_TYPE_KPROBE)
		return -EINVAL;
	va_start(args, cmd);
	ret = add_kprobe_fields(cmd, args);
	va_end(args);
	return ret;
}

// Builds "-:NAME" and takes the removal path of "kprobe_events", so a probe in use is refused here
// in the same way.
int kprobe_event_delete(const char *name)
{
	char buf[MAX_EVENT_NAME_LEN];

	snprintf(buf, MAX_EVENT_NAME_LEN, "-:%s", name);
	return create_or_delete_trace_kprobe(buf);
}

} // extern "C"
