// The life of a method invocation around its execution: admission
// (reentrancy limit, the serialisation mutex and its sync level) and
// termination; the scan that serializes a method which creates named
// objects; and the pass over a table's objects once it is loaded.
//
// A serialized method admits one thread at a time through its own
// mutex, made at its first invocation; the owning thread enters again
// without waiting (recursion). A method that is not serialized but
// creates names would see its second concurrent invocation fail to
// declare them: such a method is serialized by the scan at load, or,
// when the scan is switched off ("acpi_no_auto_serialize"), after that
// failure, once its last invocation has ended. Callers hold the
// interpreter but where a function says otherwise.
#include "dispatch.h"
#include "executor.h"

#include <korvu/semaphore.h>

namespace {

using namespace acpi_ex;

enum class scan : u8 { plain, names, stop };

/* Reads terms without running them, looking for an opcode that creates
 * a named object. A name with the arguments of the method it calls is
 * read as one term, so the data after it is not taken for opcodes. */
struct method_scan {
	struct walk w;
	u32 depth;
};

scan scan_term(method_scan &s, const u8 *&p, const u8 *end);

scan scan_name(method_scan &s, const u8 *&p, const u8 *end, bool call)
{
	struct aml_name n;
	struct acpi_namespace_node *node;

	if (ACPI_FAILURE(parse_name(p, end, &n)))
		return scan::stop;
	if (!call || ACPI_FAILURE(lookup(&s.w, &n, &node)) || node->type != ACPI_TYPE_METHOD || !node->object)
		return scan::plain;
	for (u32 i = 0; i < node->object->method.param_count; i++) {
		scan r = scan_term(s, p, end);

		if (r != scan::plain)
			return r;
	}
	return scan::plain;
}

scan scan_args(method_scan &s, u32 args, const u8 *&p, const u8 *end)
{
	const u8 *pend = end;

	for (; GET_CURRENT_ARG_TYPE(args); INCREMENT_ARG_LIST(args)) {
		scan r = scan::plain;
		u32 size = 0;

		switch (GET_CURRENT_ARG_TYPE(args)) {
		case ARGP_BYTEDATA:
			size = 1;
			break;
		case ARGP_WORDDATA:
			size = 2;
			break;
		case ARGP_DWORDDATA:
			size = 4;
			break;
		case ARGP_QWORDDATA:
			size = 8;
			break;
		case ARGP_CHARLIST:
			while (p < pend && *p)
				p++;
			if (p >= pend)
				return scan::stop;
			p++;
			break;
		case ARGP_PKGLENGTH:
			if (ACPI_FAILURE(pkg_end(p, end, &pend)))
				return scan::stop;
			break;
		case ARGP_NAME:
		case ARGP_NAMESTRING:
			r = scan_name(s, p, pend, false);
			break;
		case ARGP_SIMPLENAME:
		case ARGP_SUPERNAME:
		case ARGP_TARGET:
		case ARGP_NAME_OR_REF:
			r = p < pend && is_name_start(*p) ? scan_name(s, p, pend, false) : scan_term(s, p, pend);
			break;
		case ARGP_TERMARG:
		case ARGP_DATAOBJ:
			r = scan_term(s, p, pend);
			break;
		case ARGP_TERMLIST:
		case ARGP_OBJLIST:
		case ARGP_DATAOBJLIST:
			while (r == scan::plain && p < pend)
				r = scan_term(s, p, pend);
			break;
		case ARGP_BYTELIST:
		case ARGP_FIELDLIST:
			p = pend;
			break;
		default:
			return scan::stop;
		}
		if (r != scan::plain)
			return r;
		if ((u32)(pend - p) < size)
			return scan::stop;
		p += size;
	}
	return scan::plain;
}

scan scan_term(method_scan &s, const u8 *&p, const u8 *end)
{
	u16 op;

	if (p >= end)
		return scan::stop;
	if (is_name_start(*p))
		return scan_name(s, p, end, true);
	if (ACPI_FAILURE(read_opcode(p, end, &op)))
		return scan::stop;
	const struct acpi_opcode_info *info = acpi_ps_get_opcode_info(op);

	if (info->op_class == AML_CLASS_UNKNOWN)
		return scan::stop;
	if (info->flags & (AML_NAMED | AML_CREATE | AML_FIELD))
		return scan::names;
	if (s.depth >= ACPI_MAX_NESTING)
		return scan::stop;
	s.depth++;
	scan r = scan_args(s, info->parse_args, p, end);

	s.depth--;
	return r;
}

} // namespace

extern "C" {

static const char dsmethod[] = "dsmethod";
static const char dsinit[] = "dsinit";

u32 acpi_method_count;

/* Admission of one invocation on a thread; trace_walk is what method
 * tracing is told of. */
acpi_status acpi_ds_admit_method(struct acpi_namespace_node *method_node, struct acpi_operand_object *obj_desc,
				 struct acpi_thread_state *thread, void *trace_walk)
{
	if (!method_node)
		return AE_NULL_ENTRY;
	acpi_ex_start_trace_method(method_node, obj_desc, trace_walk);
	if (obj_desc->method.thread_count == ACPI_MAX_METHOD_THREADS) {
		acpi_error(dsmethod, __LINE__, "Method reached maximum reentrancy limit (%u)", ACPI_MAX_METHOD_THREADS);
		acpi_ex_stop_trace_method(method_node, obj_desc, trace_walk);
		return AE_AML_METHOD_LIMIT;
	}
	if (obj_desc->method.info_flags & ACPI_METHOD_SERIALIZED) {
		bool ignore_sync = obj_desc->method.info_flags & ACPI_METHOD_IGNORE_SYNC_LEVEL;
		acpi_status status = AE_OK;

		if (!obj_desc->method.mutex) {
			obj_desc->method.mutex = acpi_ut_create_internal_object(ACPI_TYPE_MUTEX);
			if (obj_desc->method.mutex) {
				obj_desc->method.mutex->mutex.sync_level = obj_desc->method.sync_level;
				obj_desc->method.mutex->mutex.node = method_node;
			} else {
				status = AE_NO_MEMORY;
			}
		}
		struct acpi_operand_object *mutex = obj_desc->method.mutex;

		if (ACPI_SUCCESS(status) && !ignore_sync && thread->current_sync_level > mutex->mutex.sync_level) {
			acpi_error(dsmethod, __LINE__,
				   "Cannot acquire Mutex for method [%4.4s], current SyncLevel is too large (%u)",
				   method_node->name.ascii, thread->current_sync_level);
			status = AE_AML_MUTEX_ORDER;
		}
		if (ACPI_SUCCESS(status) && mutex->mutex.thread_id != thread->thread_id) {
			status = acpi_ex_system_wait_mutex(mutex->mutex.os_mutex, ACPI_WAIT_FOREVER);
			if (ACPI_SUCCESS(status)) {
				mutex->mutex.original_sync_level = thread->current_sync_level;
				mutex->mutex.thread_id = thread->thread_id;
				if (!ignore_sync)
					thread->current_sync_level = obj_desc->method.sync_level;
			}
		}
		if (ACPI_FAILURE(status)) {
			acpi_ex_stop_trace_method(method_node, obj_desc, trace_walk);
			return status;
		}
		mutex->mutex.acquisition_depth++;
	}
	obj_desc->method.thread_count++;
	acpi_method_count++;
	return AE_OK;
}

/* The end of one invocation admitted on thread (null: none ran). */
void acpi_ds_leave_method(struct acpi_namespace_node *method_node, struct acpi_operand_object *method_desc,
			  struct acpi_thread_state *thread, void *trace_walk)
{
	if (!method_desc)
		return;
	struct acpi_operand_object *mutex = method_desc->method.mutex;

	/* This invocation's entry: the outermost one gives the mutex back. */
	if (thread && mutex && mutex->mutex.acquisition_depth && mutex->mutex.thread_id == thread->thread_id &&
	    !--mutex->mutex.acquisition_depth) {
		thread->current_sync_level = mutex->mutex.original_sync_level;
		mutex->mutex.thread_id = 0;
		up(mutex->mutex.os_mutex);
	}
	if (!method_desc->method.thread_count) {
		acpi_error(dsmethod, __LINE__, "Invalid zero thread count in method");
	} else if (!--method_desc->method.thread_count &&
		   (method_desc->method.info_flags & ACPI_METHOD_SERIALIZED_PENDING)) {
		if (thread && method_node)
			acpi_info("Marking method %4.4s as Serialized because of AE_ALREADY_EXISTS error",
				  method_node->name.ascii);
		method_desc->method.info_flags &= ~ACPI_METHOD_SERIALIZED_PENDING;
		method_desc->method.info_flags |= ACPI_METHOD_SERIALIZED | ACPI_METHOD_IGNORE_SYNC_LEVEL;
		method_desc->method.sync_level = 0;
	}
	if (thread && method_node)
		acpi_ex_stop_trace_method(method_node, method_desc, trace_walk);
}

/* Without a walk state the invocation is the running thread's. */
acpi_status acpi_ds_begin_method_execution(struct acpi_namespace_node *method_node,
					   struct acpi_operand_object *obj_desc, struct acpi_walk_state *walk_state)
{
	struct acpi_thread_state *thread = walk_state ? walk_state->thread : acpi_gbl_current_thread;

	if (!thread && (obj_desc->method.info_flags & ACPI_METHOD_SERIALIZED))
		return AE_BAD_PARAMETER;
	return acpi_ds_admit_method(method_node, obj_desc, thread, walk_state);
}

void acpi_ds_terminate_control_method(struct acpi_operand_object *method_desc, struct acpi_walk_state *walk_state)
{
	if (!method_desc)
		return;
	acpi_ds_leave_method(walk_state ? walk_state->method_node : nullptr, method_desc,
			     walk_state ? walk_state->thread : acpi_gbl_current_thread, walk_state);
}

/* A method whose body declares names is serialized at level 0, levels
 * not checked; code the scan cannot read is left as it is, to fail
 * when it runs. */
acpi_status acpi_ds_auto_serialize_method(struct acpi_namespace_node *node, struct acpi_operand_object *obj_desc)
{
	method_scan s = {};
	const u8 *p = obj_desc->method.aml_start;

	if (!p)
		return AE_OK;
	s.w.scope = node;
	const u8 *end = p + obj_desc->method.aml_length;
	scan r = scan::plain;

	while (r == scan::plain && p < end)
		r = scan_term(s, p, end);
	if (r == scan::names) {
		obj_desc->method.sync_level = 0;
		obj_desc->method.info_flags |= ACPI_METHOD_SERIALIZED | ACPI_METHOD_IGNORE_SYNC_LEVEL;
	}
	return AE_OK;
}

/* Regions are told of their space's handler as they are declared. */
acpi_status acpi_ds_initialize_region(struct acpi_namespace_node *node)
{
	return acpi_ev_initialize_region(acpi_ns_get_attached_object(node));
}

acpi_status acpi_ds_init_one_object(acpi_handle obj_handle, u32 level, void *context, void **return_value)
{
	struct acpi_init_walk_info *info = (struct acpi_init_walk_info *)context;
	struct acpi_namespace_node *node = (struct acpi_namespace_node *)obj_handle;

	if (node->owner_id != info->owner_id)
		return AE_OK;
	info->object_count++;
	switch (node->type) {
	case ACPI_TYPE_METHOD: {
		struct acpi_operand_object *obj = acpi_ns_get_attached_object(node);

		if (!obj)
			break;
		info->method_count++;
		if (obj->method.info_flags & ACPI_METHOD_SERIALIZED) {
			info->serial_method_count++;
			break;
		}
		if (acpi_gbl_auto_serialize_methods) {
			acpi_ds_auto_serialize_method(node, obj);
			if (obj->method.info_flags & ACPI_METHOD_SERIALIZED) {
				info->serial_method_count++;
				info->serialized_method_count++;
				break;
			}
		}
		info->non_serial_method_count++;
		break;
	}
	case ACPI_TYPE_REGION:
		/* Initialised when declared, handler and all. */
		info->op_region_count++;
		break;
	case ACPI_TYPE_DEVICE:
		info->device_count++;
		break;
	}
	return AE_OK;
}

/* After a table's code ran: its methods are counted and those that
 * declare names serialized. Caller does not hold the interpreter (the
 * table list is looked at first). */
acpi_status acpi_ds_initialize_objects(u32 table_index, struct acpi_namespace_node *start_node)
{
	struct acpi_init_walk_info info = {};
	acpi_status status = acpi_tb_get_owner_id(table_index, &info.owner_id);

	if (ACPI_FAILURE(status))
		return status;
	info.table_index = table_index;
	acpi_ex_enter_interpreter();
	status = acpi_ns_walk_namespace(ACPI_TYPE_ANY, start_node, ACPI_UINT32_MAX, acpi_ds_init_one_object, nullptr,
					&info, nullptr);
	acpi_ex_exit_interpreter();
	if (ACPI_FAILURE(status))
		acpi_exception(dsinit, __LINE__, status, "During WalkNamespace");
	struct acpi_table_header *table;

	status = acpi_get_table_by_index(table_index, &table);
	if (ACPI_SUCCESS(status))
		acpi_put_table(table);
	return status;
}

} // extern "C"
