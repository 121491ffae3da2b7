/* The instruction printer: one line of text per instruction, written
 * through the caller's callbacks so that the verifier's log and the
 * system call's translated-program view share one formatting. */
#include "verifier_internal.h"

#include <korvu/kernel.h>

const char *const bpf_alu_string[16] = {"+=", "-=", "*=", "/=", "|=", "&=", "<<=", ">>=",
					"neg", "%=", "^=", "=", "s>>=", "endian"};

static const char *const bpf_alu_sign_string[16] = {nullptr, nullptr, nullptr, "s/=", nullptr, nullptr, nullptr,
						    nullptr, nullptr, "s%="};

static const char *const bpf_movsx_string[4] = {"(s8)", "(s16)", nullptr, "(s32)"};

static const char *const bpf_ldst_string[4] = {"u32", "u16", "u8", "u64"};

static const char *const bpf_ldsx_string[4] = {"s32", "s16", "s8"};

static const char *const bpf_jmp_string[16] = {"jmp", "==", ">", ">=", "&", "!=", "s>", "s>=",
					       "call", "exit", "<", "<=", "s<", "s<="};

static const char *const bpf_atomic_alu_string[16] = {"add", nullptr, nullptr, nullptr, "or", "and",
						      nullptr, nullptr, nullptr, nullptr, "xor"};

/* The helpers by number, as the program's author knows them. */
static const char *const func_id_str[__BPF_FUNC_MAX_ID] = {
	"bpf_unspec", "bpf_map_lookup_elem", "bpf_map_update_elem", "bpf_map_delete_elem", "bpf_probe_read",
	"bpf_ktime_get_ns", "bpf_trace_printk", "bpf_get_prandom_u32", "bpf_get_smp_processor_id",
	"bpf_skb_store_bytes", "bpf_l3_csum_replace", "bpf_l4_csum_replace", "bpf_tail_call", "bpf_clone_redirect",
	"bpf_get_current_pid_tgid", "bpf_get_current_uid_gid", "bpf_get_current_comm", "bpf_get_cgroup_classid",
	"bpf_skb_vlan_push", "bpf_skb_vlan_pop", "bpf_skb_get_tunnel_key", "bpf_skb_set_tunnel_key",
	"bpf_perf_event_read", "bpf_redirect", "bpf_get_route_realm", "bpf_perf_event_output", "bpf_skb_load_bytes",
	"bpf_get_stackid", "bpf_csum_diff", "bpf_skb_get_tunnel_opt", "bpf_skb_set_tunnel_opt",
	"bpf_skb_change_proto", "bpf_skb_change_type", "bpf_skb_under_cgroup", "bpf_get_hash_recalc",
	"bpf_get_current_task", "bpf_probe_write_user", "bpf_current_task_under_cgroup", "bpf_skb_change_tail",
	"bpf_skb_pull_data", "bpf_csum_update", "bpf_set_hash_invalid", "bpf_get_numa_node_id", "bpf_skb_change_head",
	"bpf_xdp_adjust_head", "bpf_probe_read_str", "bpf_get_socket_cookie", "bpf_get_socket_uid", "bpf_set_hash",
	"bpf_setsockopt", "bpf_skb_adjust_room", "bpf_redirect_map", "bpf_sk_redirect_map", "bpf_sock_map_update",
	"bpf_xdp_adjust_meta", "bpf_perf_event_read_value", "bpf_perf_prog_read_value", "bpf_getsockopt",
	"bpf_override_return", "bpf_sock_ops_cb_flags_set", "bpf_msg_redirect_map", "bpf_msg_apply_bytes",
	"bpf_msg_cork_bytes", "bpf_msg_pull_data", "bpf_bind", "bpf_xdp_adjust_tail", "bpf_skb_get_xfrm_state",
	"bpf_get_stack", "bpf_skb_load_bytes_relative", "bpf_fib_lookup", "bpf_sock_hash_update",
	"bpf_msg_redirect_hash", "bpf_sk_redirect_hash", "bpf_lwt_push_encap", "bpf_lwt_seg6_store_bytes",
	"bpf_lwt_seg6_adjust_srh", "bpf_lwt_seg6_action", "bpf_rc_repeat", "bpf_rc_keydown", "bpf_skb_cgroup_id",
	"bpf_get_current_cgroup_id", "bpf_get_local_storage", "bpf_sk_select_reuseport", "bpf_skb_ancestor_cgroup_id",
	"bpf_sk_lookup_tcp", "bpf_sk_lookup_udp", "bpf_sk_release", "bpf_map_push_elem", "bpf_map_pop_elem",
	"bpf_map_peek_elem", "bpf_msg_push_data", "bpf_msg_pop_data", "bpf_rc_pointer_rel", "bpf_spin_lock",
	"bpf_spin_unlock", "bpf_sk_fullsock", "bpf_tcp_sock", "bpf_skb_ecn_set_ce", "bpf_get_listener_sock",
	"bpf_skc_lookup_tcp", "bpf_tcp_check_syncookie", "bpf_sysctl_get_name", "bpf_sysctl_get_current_value",
	"bpf_sysctl_get_new_value", "bpf_sysctl_set_new_value", "bpf_strtol", "bpf_strtoul", "bpf_sk_storage_get",
	"bpf_sk_storage_delete", "bpf_send_signal", "bpf_tcp_gen_syncookie", "bpf_skb_output", "bpf_probe_read_user",
	"bpf_probe_read_kernel", "bpf_probe_read_user_str", "bpf_probe_read_kernel_str", "bpf_tcp_send_ack",
	"bpf_send_signal_thread", "bpf_jiffies64", "bpf_read_branch_records", "bpf_get_ns_current_pid_tgid",
	"bpf_xdp_output", "bpf_get_netns_cookie", "bpf_get_current_ancestor_cgroup_id", "bpf_sk_assign",
	"bpf_ktime_get_boot_ns", "bpf_seq_printf", "bpf_seq_write", "bpf_sk_cgroup_id", "bpf_sk_ancestor_cgroup_id",
	"bpf_ringbuf_output", "bpf_ringbuf_reserve", "bpf_ringbuf_submit", "bpf_ringbuf_discard", "bpf_ringbuf_query",
	"bpf_csum_level", "bpf_skc_to_tcp6_sock", "bpf_skc_to_tcp_sock", "bpf_skc_to_tcp_timewait_sock",
	"bpf_skc_to_tcp_request_sock", "bpf_skc_to_udp6_sock", "bpf_get_task_stack", "bpf_load_hdr_opt",
	"bpf_store_hdr_opt", "bpf_reserve_hdr_opt", "bpf_inode_storage_get", "bpf_inode_storage_delete", "bpf_d_path",
	"bpf_copy_from_user", "bpf_snprintf_btf", "bpf_seq_printf_btf", "bpf_skb_cgroup_classid",
	"bpf_redirect_neigh", "bpf_per_cpu_ptr", "bpf_this_cpu_ptr", "bpf_redirect_peer", "bpf_task_storage_get",
	"bpf_task_storage_delete", "bpf_get_current_task_btf", "bpf_bprm_opts_set", "bpf_ktime_get_coarse_ns",
	"bpf_ima_inode_hash", "bpf_sock_from_file", "bpf_check_mtu", "bpf_for_each_map_elem", "bpf_snprintf",
	"bpf_sys_bpf", "bpf_btf_find_by_name_kind", "bpf_sys_close", "bpf_timer_init", "bpf_timer_set_callback",
	"bpf_timer_start", "bpf_timer_cancel", "bpf_get_func_ip", "bpf_get_attach_cookie", "bpf_task_pt_regs",
	"bpf_get_branch_snapshot", "bpf_trace_vprintk", "bpf_skc_to_unix_sock", "bpf_kallsyms_lookup_name",
	"bpf_find_vma", "bpf_loop", "bpf_strncmp", "bpf_get_func_arg", "bpf_get_func_ret", "bpf_get_func_arg_cnt",
	"bpf_get_retval", "bpf_set_retval", "bpf_xdp_get_buff_len", "bpf_xdp_load_bytes", "bpf_xdp_store_bytes",
	"bpf_copy_from_user_task", "bpf_skb_set_tstamp", "bpf_ima_file_hash", "bpf_kptr_xchg",
	"bpf_map_lookup_percpu_elem", "bpf_skc_to_mptcp_sock", "bpf_dynptr_from_mem", "bpf_ringbuf_reserve_dynptr",
	"bpf_ringbuf_submit_dynptr", "bpf_ringbuf_discard_dynptr", "bpf_dynptr_read", "bpf_dynptr_write",
	"bpf_dynptr_data", "bpf_tcp_raw_gen_syncookie_ipv4", "bpf_tcp_raw_gen_syncookie_ipv6",
	"bpf_tcp_raw_check_syncookie_ipv4", "bpf_tcp_raw_check_syncookie_ipv6", "bpf_ktime_get_tai_ns",
	"bpf_user_ringbuf_drain", "bpf_cgrp_storage_get", "bpf_cgrp_storage_delete",
};

static const char *str_or_empty(const char *s) { return s ? s : ""; }

extern "C" const char *func_id_name(int id)
{
	if (id >= 0 && id < __BPF_FUNC_MAX_ID && func_id_str[id])
		return func_id_str[id];
	return "unknown";
}

static const char *call_name(const struct bpf_insn_cbs *cbs, const struct bpf_insn *insn, char *buf, size_t len)
{
	const char *name;

	if (insn->src_reg == 0 && insn->imm >= 0 && insn->imm < __BPF_FUNC_MAX_ID && func_id_str[insn->imm])
		return func_id_str[insn->imm];
	name = cbs->cb_call ? cbs->cb_call(cbs->private_data, insn) : nullptr;
	if (name)
		return name;
	if (insn->src_reg == BPF_PSEUDO_CALL)
		snprintf(buf, len, "%+d", insn->imm);
	else if (insn->src_reg == BPF_PSEUDO_KFUNC_CALL)
		snprintf(buf, len, "kernel-function");
	else
		snprintf(buf, len, "unknown");
	return buf;
}

static void print_alu(const struct bpf_insn_cbs *cbs, const struct bpf_insn *insn)
{
	void *p = cbs->private_data;
	u8 cls = BPF_CLASS(insn->code), op = BPF_OP(insn->code);
	char r = cls == BPF_ALU64 ? 'r' : 'w';

	if (op == BPF_END) {
		if (cls == BPF_ALU64)
			cbs->cb_print(p, "(%02x) r%d = bswap%d r%d\n", insn->code, insn->dst_reg, insn->imm,
				      insn->dst_reg);
		else
			cbs->cb_print(p, "(%02x) r%d = %s%d r%d\n", insn->code, insn->dst_reg,
				      BPF_SRC(insn->code) == BPF_TO_BE ? "be" : "le", insn->imm, insn->dst_reg);
	} else if (op == BPF_NEG) {
		cbs->cb_print(p, "(%02x) %c%d = -%c%d\n", insn->code, r, insn->dst_reg, r, insn->dst_reg);
	} else if (cls == BPF_ALU64 && op == BPF_MOV && BPF_SRC(insn->code) == BPF_X && insn->off == 1) {
		cbs->cb_print(p, "(%02x) r%d = addr_space_cast(r%d, %d, %d)\n", insn->code, insn->dst_reg,
			      insn->src_reg, ((u32)insn->imm) >> 16, (u16)insn->imm);
	} else if (cls == BPF_ALU64 && op == BPF_MOV && BPF_SRC(insn->code) == BPF_X && insn->off == -1) {
		cbs->cb_print(p, "(%02x) r%d = &(void __percpu *)(r%d)\n", insn->code, insn->dst_reg, insn->src_reg);
	} else if (BPF_SRC(insn->code) == BPF_X) {
		const char *opstr = bpf_alu_string[op >> 4];
		const char *cast = "";

		if ((op == BPF_DIV || op == BPF_MOD) && insn->off == 1)
			opstr = bpf_alu_sign_string[op >> 4];
		if (op == BPF_MOV && insn->off && (insn->off >> 3) - 1 >= 0 && (insn->off >> 3) - 1 < 4)
			cast = str_or_empty(bpf_movsx_string[(insn->off >> 3) - 1]);
		cbs->cb_print(p, "(%02x) %c%d %s %s%c%d\n", insn->code, r, insn->dst_reg, str_or_empty(opstr), cast, r,
			      insn->src_reg);
	} else {
		const char *opstr = bpf_alu_string[op >> 4];

		if ((op == BPF_DIV || op == BPF_MOD) && insn->off == 1)
			opstr = bpf_alu_sign_string[op >> 4];
		cbs->cb_print(p, "(%02x) %c%d %s %d\n", insn->code, r, insn->dst_reg, str_or_empty(opstr), insn->imm);
	}
}

static void print_stx(const struct bpf_insn_cbs *cbs, const struct bpf_insn *insn)
{
	void *p = cbs->private_data;
	const char *size = bpf_ldst_string[BPF_SIZE(insn->code) >> 3];
	const char *wide = BPF_SIZE(insn->code) == BPF_DW ? "64" : "";
	s32 imm = insn->imm;

	if (BPF_MODE(insn->code) == BPF_MEM) {
		cbs->cb_print(p, "(%02x) *(%s *)(r%d %+d) = r%d\n", insn->code, size, insn->dst_reg, insn->off,
			      insn->src_reg);
	} else if (BPF_MODE(insn->code) == BPF_ATOMIC &&
		   (imm == BPF_ADD || imm == BPF_AND || imm == BPF_OR || imm == BPF_XOR)) {
		cbs->cb_print(p, "(%02x) lock *(%s *)(r%d %+d) %s r%d\n", insn->code, size, insn->dst_reg, insn->off,
			      bpf_alu_string[imm >> 4], insn->src_reg);
	} else if (BPF_MODE(insn->code) == BPF_ATOMIC &&
		   (imm == (BPF_ADD | BPF_FETCH) || imm == (BPF_AND | BPF_FETCH) || imm == (BPF_OR | BPF_FETCH) ||
		    imm == (BPF_XOR | BPF_FETCH))) {
		cbs->cb_print(p, "(%02x) r%d = atomic%s_fetch_%s((%s *)(r%d %+d), r%d)\n", insn->code, insn->src_reg,
			      wide, str_or_empty(bpf_atomic_alu_string[(imm & ~BPF_FETCH) >> 4]), size, insn->dst_reg,
			      insn->off, insn->src_reg);
	} else if (BPF_MODE(insn->code) == BPF_ATOMIC && imm == BPF_CMPXCHG) {
		cbs->cb_print(p, "(%02x) r0 = atomic%s_cmpxchg((%s *)(r%d %+d), r0, r%d)\n", insn->code, wide, size,
			      insn->dst_reg, insn->off, insn->src_reg);
	} else if (BPF_MODE(insn->code) == BPF_ATOMIC && imm == BPF_XCHG) {
		cbs->cb_print(p, "(%02x) r%d = atomic%s_xchg((%s *)(r%d %+d), r%d)\n", insn->code, insn->src_reg, wide,
			      size, insn->dst_reg, insn->off, insn->src_reg);
	} else {
		cbs->cb_print(p, "BUG_%02x\n", insn->code);
	}
}

static void print_jmp(const struct bpf_insn_cbs *cbs, const struct bpf_insn *insn)
{
	void *p = cbs->private_data;
	u8 cls = BPF_CLASS(insn->code), op = BPF_OP(insn->code);
	char r = cls == BPF_JMP32 ? 'w' : 'r';
	char buf[64];

	if (op == BPF_CALL) {
		if (insn->src_reg == BPF_PSEUDO_CALL)
			cbs->cb_print(p, "(%02x) call pc%s\n", insn->code, call_name(cbs, insn, buf, sizeof(buf)));
		else
			cbs->cb_print(p, "(%02x) call %s#%d\n", insn->code, call_name(cbs, insn, buf, sizeof(buf)),
				      insn->imm);
	} else if (insn->code == (BPF_JMP | BPF_JA)) {
		cbs->cb_print(p, "(%02x) goto pc%+d\n", insn->code, insn->off);
	} else if (insn->code == (BPF_JMP | BPF_JCOND) && insn->src_reg == BPF_MAY_GOTO) {
		cbs->cb_print(p, "(%02x) may_goto pc%+d\n", insn->code, insn->off);
	} else if (insn->code == (BPF_JMP32 | BPF_JA)) {
		cbs->cb_print(p, "(%02x) gotol pc%+d\n", insn->code, insn->imm);
	} else if (insn->code == (BPF_JMP | BPF_EXIT)) {
		cbs->cb_print(p, "(%02x) exit\n", insn->code);
	} else if (BPF_SRC(insn->code) == BPF_X) {
		cbs->cb_print(p, "(%02x) if %c%d %s %c%d goto pc%+d\n", insn->code, r, insn->dst_reg,
			      str_or_empty(bpf_jmp_string[op >> 4]), r, insn->src_reg, insn->off);
	} else {
		cbs->cb_print(p, "(%02x) if %c%d %s 0x%x goto pc%+d\n", insn->code, r, insn->dst_reg,
			      str_or_empty(bpf_jmp_string[op >> 4]), (u32)insn->imm, insn->off);
	}
}

extern "C" void print_bpf_insn(const struct bpf_insn_cbs *cbs, const struct bpf_insn *insn, bool allow_ptr_leaks)
{
	void *p = cbs->private_data;
	u8 cls = BPF_CLASS(insn->code);

	switch (cls) {
	case BPF_ALU:
	case BPF_ALU64:
		print_alu(cbs, insn);
		break;
	case BPF_STX:
		print_stx(cbs, insn);
		break;
	case BPF_ST:
		if (BPF_MODE(insn->code) == BPF_MEM)
			cbs->cb_print(p, "(%02x) *(%s *)(r%d %+d) = %d\n", insn->code,
				      bpf_ldst_string[BPF_SIZE(insn->code) >> 3], insn->dst_reg, insn->off, insn->imm);
		else if (BPF_MODE(insn->code) == BPF_NOSPEC)
			cbs->cb_print(p, "(%02x) nospec\n", insn->code);
		else
			cbs->cb_print(p, "BUG_st_%02x\n", insn->code);
		break;
	case BPF_LDX:
		if (BPF_MODE(insn->code) == BPF_MEM || BPF_MODE(insn->code) == BPF_MEMSX) {
			bool sx = BPF_MODE(insn->code) == BPF_MEMSX;
			const char *size = sx ? bpf_ldsx_string[BPF_SIZE(insn->code) >> 3]
					      : bpf_ldst_string[BPF_SIZE(insn->code) >> 3];

			cbs->cb_print(p, "(%02x) r%d = *(%s *)(r%d %+d)\n", insn->code, insn->dst_reg,
				      str_or_empty(size), insn->src_reg, insn->off);
		} else {
			cbs->cb_print(p, "BUG_ldx_%02x\n", insn->code);
		}
		break;
	case BPF_LD:
		if (BPF_MODE(insn->code) == BPF_ABS) {
			cbs->cb_print(p, "(%02x) r0 = *(%s *)skb[%d]\n", insn->code,
				      bpf_ldst_string[BPF_SIZE(insn->code) >> 3], insn->imm);
		} else if (BPF_MODE(insn->code) == BPF_IND) {
			cbs->cb_print(p, "(%02x) r0 = *(%s *)skb[r%d + %d]\n", insn->code,
				      bpf_ldst_string[BPF_SIZE(insn->code) >> 3], insn->src_reg, insn->imm);
		} else if (BPF_MODE(insn->code) == BPF_IMM && BPF_SIZE(insn->code) == BPF_DW) {
			u64 imm = ((u64)(u32)(insn + 1)->imm << 32) | (u32)insn->imm;
			bool is_ptr = insn->src_reg == BPF_PSEUDO_MAP_FD || insn->src_reg == BPF_PSEUDO_MAP_VALUE;
			char tmp[64];

			if (is_ptr && !allow_ptr_leaks)
				imm = 0;
			if (cbs->cb_imm)
				cbs->cb_print(p, "(%02x) r%d = %s\n", insn->code, insn->dst_reg,
					      cbs->cb_imm(cbs->private_data, insn, imm));
			else {
				snprintf(tmp, sizeof(tmp), "0x%llx", imm);
				cbs->cb_print(p, "(%02x) r%d = %s\n", insn->code, insn->dst_reg, tmp);
			}
		} else {
			cbs->cb_print(p, "BUG_ld_%02x\n", insn->code);
		}
		break;
	default:
		print_jmp(cbs, insn);
		break;
	}
}
