// The AML opcode table and the parse tree: one row of facts per opcode,
// found through a one-byte and an extended index; parse ops, their
// argument lists and depth-first walks; the parser's scope stack.
#include "parser.h"

#include <arch/irqflags.h>
#include <korvu/slab.h>

/* Catch-all rows after the opcodes' own. */
#define _UNK 128
// Row for bytes that can begin a name. The one-byte index sends 0x41 to 0x5A (A to Z) and 0x5F
// (underscore) here, the same set that acpi_ps_is_leading_char accepts.
#define _ASC 129
// Row for bytes that introduce a name path instead of an opcode: 0x2E, 0x2F, 0x5C and 0x5E in the
// one-byte index.
#define _PFX 130

// Rows are found by position: both index tables below store row numbers, so inserting or removing
// a row shifts the ones after it, and the index tables and the three catch-all numbers must then
// change too. Rows 0 to 98 serve one-byte opcodes, 99 to 127 the 0x5b ones, and 128 to 130 are the
// catch-alls. The flags steer this file: AML_DEFER and AML_NAMED pick the kind of parse op, and
// AML_HAS_ARGS decides whether it may have an argument list.
const struct acpi_opcode_info acpi_gbl_aml_op_info[131] = {
	/* 0x00 Zero */ {0x00000000, 0x00000000, AML_CONSTANT, ACPI_TYPE_INTEGER, AML_CLASS_ARGUMENT, AML_TYPE_CONSTANT},
	/* 0x01 One */ {0x00000000, 0x00000000, AML_CONSTANT, ACPI_TYPE_INTEGER, AML_CLASS_ARGUMENT, AML_TYPE_CONSTANT},
	/* 0x06 Alias */ {0x00000109, 0xffffffff, AML_NAMED | AML_NSNODE | AML_NSOPCODE | AML_NSOBJECT | AML_HAS_ARGS, ACPI_TYPE_LOCAL_ALIAS, AML_CLASS_NAMED_OBJECT, AML_TYPE_NAMED_SIMPLE},
	/* 0x08 Name */ {0x00000088, 0xffffffff, AML_NAMED | AML_NSNODE | AML_NSOPCODE | AML_NSOBJECT | AML_HAS_ARGS, ACPI_TYPE_ANY, AML_CLASS_NAMED_OBJECT, AML_TYPE_NAMED_COMPLEX},
	/* 0x0A ByteConst (byte prefix) */ {0x00000001, 0xffffffff, AML_CONSTANT, ACPI_TYPE_INTEGER, AML_CLASS_ARGUMENT, AML_TYPE_LITERAL},
	/* 0x0B WordConst (word prefix) */ {0x00000010, 0xffffffff, AML_CONSTANT, ACPI_TYPE_INTEGER, AML_CLASS_ARGUMENT, AML_TYPE_LITERAL},
	/* 0x0C DWordConst (dword prefix) */ {0x00000006, 0xffffffff, AML_CONSTANT, ACPI_TYPE_INTEGER, AML_CLASS_ARGUMENT, AML_TYPE_LITERAL},
	/* 0x0D String (string prefix) */ {0x00000003, 0xffffffff, AML_CONSTANT, ACPI_TYPE_STRING, AML_CLASS_ARGUMENT, AML_TYPE_LITERAL},
	/* 0x0E QWordConst (qword prefix) */ {0x00000011, 0xffffffff, AML_CONSTANT, ACPI_TYPE_INTEGER, AML_CLASS_ARGUMENT, AML_TYPE_LITERAL},
	/* 0x10 Scope */ {0x00003d0b, 0xffffffff, AML_NAMED | AML_NSNODE | AML_NSOPCODE | AML_NSOBJECT | AML_HAS_ARGS, ACPI_TYPE_LOCAL_SCOPE, AML_CLASS_NAMED_OBJECT, AML_TYPE_NAMED_NO_OBJ},
	/* 0x11 Buffer */ {0x000009cb, 0x00000006, AML_DEFER | AML_HAS_ARGS | AML_CONSTANT, ACPI_TYPE_BUFFER, AML_CLASS_CREATE, AML_TYPE_CREATE_OBJECT},
	/* 0x12 Package */ {0x0000142b, 0x00000006, AML_DEFER | AML_HAS_ARGS | AML_CONSTANT, ACPI_TYPE_PACKAGE, AML_CLASS_CREATE, AML_TYPE_CREATE_OBJECT},
	/* 0x13 VarPackage */ {0x000015cb, 0x00000006, AML_DEFER | AML_HAS_ARGS, ACPI_TYPE_PACKAGE, AML_CLASS_CREATE, AML_TYPE_CREATE_OBJECT},
	/* 0x14 Method */ {0x0007850b, 0xffffffff, AML_DEFER | AML_NAMED | AML_NSNODE | AML_NSOPCODE | AML_NSOBJECT | AML_HAS_ARGS, ACPI_TYPE_METHOD, AML_CLASS_NAMED_OBJECT, AML_TYPE_NAMED_COMPLEX},
	/* 0x15 External */ {0x00000428, 0x00001cc6, AML_NAMED | AML_NSNODE | AML_NSOPCODE | AML_NSOBJECT | AML_HAS_ARGS, ACPI_TYPE_ANY, AML_CLASS_NAMED_OBJECT, AML_TYPE_NAMED_SIMPLE},
	/* 0x2D internal: name path */ {0x00000009, 0xffffffff, AML_NSNODE | AML_NSOBJECT, ACPI_TYPE_LOCAL_REFERENCE, AML_CLASS_ARGUMENT, AML_TYPE_LITERAL},
	/* 0x30 internal: named field */ {0x00000009, 0xffffffff, AML_NAMED | AML_NSNODE | AML_NSOPCODE | AML_NSOBJECT, ACPI_TYPE_ANY, AML_CLASS_INTERNAL, AML_TYPE_BOGUS},
	/* 0x31 internal: reserved field */ {0x00000009, 0xffffffff, 0, ACPI_TYPE_ANY, AML_CLASS_INTERNAL, AML_TYPE_BOGUS},
	/* 0x32 internal: access field */ {0x00000009, 0xffffffff, 0, ACPI_TYPE_ANY, AML_CLASS_INTERNAL, AML_TYPE_BOGUS},
	/* 0x33 internal: byte list */ {0x00000009, 0xffffffff, 0, ACPI_TYPE_ANY, AML_CLASS_ARGUMENT, AML_TYPE_LITERAL},
	/* 0x34 internal: static string */ {0x00000009, 0xffffffff, 0, ACPI_TYPE_ANY, AML_CLASS_INTERNAL, AML_TYPE_BOGUS},
	/* 0x35 internal: method call */ {0x00000009, 0xffffffff, AML_NSNODE | AML_NSOBJECT | AML_HAS_ARGS, ACPI_TYPE_METHOD, AML_CLASS_METHOD_CALL, AML_TYPE_METHOD_CALL},
	/* 0x36 internal: return value (placeholder) */ {0x00000000, 0x00000000, AML_HAS_RETVAL | AML_HAS_ARGS, ACPI_TYPE_ANY, AML_CLASS_RETURN_VALUE, AML_TYPE_RETURN},
	/* 0x37 internal: evaluate subtree */ {0x00003d0b, 0xffffffff, AML_NSNODE | AML_NSOPCODE | AML_NSOBJECT | AML_HAS_ARGS, ACPI_TYPE_ANY, AML_CLASS_NAMED_OBJECT, AML_TYPE_NAMED_NO_OBJ},
	/* 0x38 internal: connection */ {0x00000009, 0xffffffff, AML_HAS_ARGS, ACPI_TYPE_ANY, AML_CLASS_INTERNAL, AML_TYPE_BOGUS},
	/* 0x39 internal: extended access field */ {0x00000009, 0xffffffff, 0, ACPI_TYPE_ANY, AML_CLASS_INTERNAL, AML_TYPE_BOGUS},
	/* 0x60 Local0 */ {0x00000000, 0x00000000, 0, ACPI_TYPE_LOCAL_REFERENCE, AML_CLASS_ARGUMENT, AML_TYPE_LOCAL_VARIABLE},
	/* 0x61 Local1 */ {0x00000000, 0x00000000, 0, ACPI_TYPE_LOCAL_REFERENCE, AML_CLASS_ARGUMENT, AML_TYPE_LOCAL_VARIABLE},
	/* 0x62 Local2 */ {0x00000000, 0x00000000, 0, ACPI_TYPE_LOCAL_REFERENCE, AML_CLASS_ARGUMENT, AML_TYPE_LOCAL_VARIABLE},
	/* 0x63 Local3 */ {0x00000000, 0x00000000, 0, ACPI_TYPE_LOCAL_REFERENCE, AML_CLASS_ARGUMENT, AML_TYPE_LOCAL_VARIABLE},
	/* 0x64 Local4 */ {0x00000000, 0x00000000, 0, ACPI_TYPE_LOCAL_REFERENCE, AML_CLASS_ARGUMENT, AML_TYPE_LOCAL_VARIABLE},
	/* 0x65 Local5 */ {0x00000000, 0x00000000, 0, ACPI_TYPE_LOCAL_REFERENCE, AML_CLASS_ARGUMENT, AML_TYPE_LOCAL_VARIABLE},
	/* 0x66 Local6 */ {0x00000000, 0x00000000, 0, ACPI_TYPE_LOCAL_REFERENCE, AML_CLASS_ARGUMENT, AML_TYPE_LOCAL_VARIABLE},
	/* 0x67 Local7 */ {0x00000000, 0x00000000, 0, ACPI_TYPE_LOCAL_REFERENCE, AML_CLASS_ARGUMENT, AML_TYPE_LOCAL_VARIABLE},
	/* 0x68 Arg0 */ {0x00000000, 0x00000000, 0, ACPI_TYPE_LOCAL_REFERENCE, AML_CLASS_ARGUMENT, AML_TYPE_METHOD_ARGUMENT},
	/* 0x69 Arg1 */ {0x00000000, 0x00000000, 0, ACPI_TYPE_LOCAL_REFERENCE, AML_CLASS_ARGUMENT, AML_TYPE_METHOD_ARGUMENT},
	/* 0x6A Arg2 */ {0x00000000, 0x00000000, 0, ACPI_TYPE_LOCAL_REFERENCE, AML_CLASS_ARGUMENT, AML_TYPE_METHOD_ARGUMENT},
	/* 0x6B Arg3 */ {0x00000000, 0x00000000, 0, ACPI_TYPE_LOCAL_REFERENCE, AML_CLASS_ARGUMENT, AML_TYPE_METHOD_ARGUMENT},
	/* 0x6C Arg4 */ {0x00000000, 0x00000000, 0, ACPI_TYPE_LOCAL_REFERENCE, AML_CLASS_ARGUMENT, AML_TYPE_METHOD_ARGUMENT},
	/* 0x6D Arg5 */ {0x00000000, 0x00000000, 0, ACPI_TYPE_LOCAL_REFERENCE, AML_CLASS_ARGUMENT, AML_TYPE_METHOD_ARGUMENT},
	/* 0x6E Arg6 */ {0x00000000, 0x00000000, 0, ACPI_TYPE_LOCAL_REFERENCE, AML_CLASS_ARGUMENT, AML_TYPE_METHOD_ARGUMENT},
	/* 0x70 Store */ {0x0000018e, 0x000002f2, AML_HAS_RETVAL | AML_HAS_TARGET | AML_HAS_ARGS, ACPI_TYPE_ANY, AML_CLASS_EXECUTE, AML_TYPE_EXEC_1A_1T_1R},
	/* 0x71 RefOf */ {0x00000012, 0x0000000c, AML_HAS_RETVAL | AML_HAS_ARGS, ACPI_TYPE_ANY, AML_CLASS_EXECUTE, AML_TYPE_EXEC_1A_0T_1R},
	/* 0x72 Add */ {0x000035ce, 0x000018cf, AML_MATH | AML_HAS_RETVAL | AML_HAS_TARGET | AML_HAS_ARGS | AML_CONSTANT, ACPI_TYPE_ANY, AML_CLASS_EXECUTE, AML_TYPE_EXEC_2A_1T_1R},
	/* 0x73 Concatenate */ {0x000035ce, 0x0000042f, AML_HAS_RETVAL | AML_HAS_TARGET | AML_HAS_ARGS | AML_CONSTANT, ACPI_TYPE_ANY, AML_CLASS_EXECUTE, AML_TYPE_EXEC_2A_1T_1R},
	/* 0x74 Subtract */ {0x000035ce, 0x000018cf, AML_MATH | AML_HAS_RETVAL | AML_HAS_TARGET | AML_HAS_ARGS | AML_CONSTANT, ACPI_TYPE_ANY, AML_CLASS_EXECUTE, AML_TYPE_EXEC_2A_1T_1R},
	/* 0x75 Increment */ {0x0000000c, 0x0000000f, AML_HAS_RETVAL | AML_HAS_ARGS | AML_CONSTANT, ACPI_TYPE_ANY, AML_CLASS_EXECUTE, AML_TYPE_EXEC_1A_0T_1R},
	/* 0x76 Decrement */ {0x0000000c, 0x0000000f, AML_HAS_RETVAL | AML_HAS_ARGS | AML_CONSTANT, ACPI_TYPE_ANY, AML_CLASS_EXECUTE, AML_TYPE_EXEC_1A_0T_1R},
	/* 0x77 Multiply */ {0x000035ce, 0x000018cf, AML_MATH | AML_HAS_RETVAL | AML_HAS_TARGET | AML_HAS_ARGS | AML_CONSTANT, ACPI_TYPE_ANY, AML_CLASS_EXECUTE, AML_TYPE_EXEC_2A_1T_1R},
	/* 0x78 Divide */ {0x0006b5ce, 0x000319ef, AML_HAS_RETVAL | AML_HAS_TARGET | AML_HAS_ARGS | AML_CONSTANT, ACPI_TYPE_ANY, AML_CLASS_EXECUTE, AML_TYPE_EXEC_2A_2T_1R},
	/* 0x79 ShiftLeft */ {0x000035ce, 0x000018cf, AML_MATH | AML_HAS_RETVAL | AML_HAS_TARGET | AML_HAS_ARGS | AML_CONSTANT, ACPI_TYPE_ANY, AML_CLASS_EXECUTE, AML_TYPE_EXEC_2A_1T_1R},
	/* 0x7A ShiftRight */ {0x000035ce, 0x000018cf, AML_MATH | AML_HAS_RETVAL | AML_HAS_TARGET | AML_HAS_ARGS | AML_CONSTANT, ACPI_TYPE_ANY, AML_CLASS_EXECUTE, AML_TYPE_EXEC_2A_1T_1R},
	/* 0x7B And */ {0x000035ce, 0x000018cf, AML_MATH | AML_HAS_RETVAL | AML_HAS_TARGET | AML_HAS_ARGS | AML_CONSTANT, ACPI_TYPE_ANY, AML_CLASS_EXECUTE, AML_TYPE_EXEC_2A_1T_1R},
	/* 0x7C NAnd */ {0x000035ce, 0x000018cf, AML_MATH | AML_HAS_RETVAL | AML_HAS_TARGET | AML_HAS_ARGS | AML_CONSTANT, ACPI_TYPE_ANY, AML_CLASS_EXECUTE, AML_TYPE_EXEC_2A_1T_1R},
	/* 0x7D Or */ {0x000035ce, 0x000018cf, AML_MATH | AML_HAS_RETVAL | AML_HAS_TARGET | AML_HAS_ARGS | AML_CONSTANT, ACPI_TYPE_ANY, AML_CLASS_EXECUTE, AML_TYPE_EXEC_2A_1T_1R},
	/* 0x7E NOr */ {0x000035ce, 0x000018cf, AML_MATH | AML_HAS_RETVAL | AML_HAS_TARGET | AML_HAS_ARGS | AML_CONSTANT, ACPI_TYPE_ANY, AML_CLASS_EXECUTE, AML_TYPE_EXEC_2A_1T_1R},
	/* 0x7F XOr */ {0x000035ce, 0x000018cf, AML_MATH | AML_HAS_RETVAL | AML_HAS_TARGET | AML_HAS_ARGS | AML_CONSTANT, ACPI_TYPE_ANY, AML_CLASS_EXECUTE, AML_TYPE_EXEC_2A_1T_1R},
	/* 0x80 Not */ {0x000001ae, 0x000000cf, AML_HAS_RETVAL | AML_HAS_TARGET | AML_HAS_ARGS | AML_CONSTANT, ACPI_TYPE_ANY, AML_CLASS_EXECUTE, AML_TYPE_EXEC_1A_1T_1R},
	/* 0x81 FindSetLeftBit */ {0x000001ae, 0x000000cf, AML_HAS_RETVAL | AML_HAS_TARGET | AML_HAS_ARGS | AML_CONSTANT, ACPI_TYPE_ANY, AML_CLASS_EXECUTE, AML_TYPE_EXEC_1A_1T_1R},
	/* 0x82 FindSetRightBit */ {0x000001ae, 0x000000cf, AML_HAS_RETVAL | AML_HAS_TARGET | AML_HAS_ARGS | AML_CONSTANT, ACPI_TYPE_ANY, AML_CLASS_EXECUTE, AML_TYPE_EXEC_1A_1T_1R},
	/* 0x83 DerefOf */ {0x0000000c, 0x00000015, AML_HAS_RETVAL | AML_HAS_ARGS, ACPI_TYPE_ANY, AML_CLASS_EXECUTE, AML_TYPE_EXEC_1A_0T_1R},
	/* 0x84 ConcatenateResTemplate */ {0x000035ce, 0x0000210f, AML_HAS_RETVAL | AML_HAS_TARGET | AML_HAS_ARGS | AML_CONSTANT, ACPI_TYPE_ANY, AML_CLASS_EXECUTE, AML_TYPE_EXEC_2A_1T_1R},
	/* 0x85 Mod */ {0x000035ce, 0x000018cf, AML_HAS_RETVAL | AML_HAS_TARGET | AML_HAS_ARGS | AML_CONSTANT, ACPI_TYPE_ANY, AML_CLASS_EXECUTE, AML_TYPE_EXEC_2A_1T_1R},
	/* 0x86 Notify */ {0x000001cc, 0x000001a6, AML_HAS_ARGS, ACPI_TYPE_ANY, AML_CLASS_EXECUTE, AML_TYPE_EXEC_2A_0T_0R},
	/* 0x87 SizeOf */ {0x0000000c, 0x00000013, AML_HAS_RETVAL | AML_HAS_ARGS | AML_NO_OPERAND_RESOLVE, ACPI_TYPE_ANY, AML_CLASS_EXECUTE, AML_TYPE_EXEC_1A_0T_1R},
	/* 0x88 Index */ {0x000035ce, 0x000050cf, AML_HAS_RETVAL | AML_HAS_TARGET | AML_HAS_ARGS, ACPI_TYPE_ANY, AML_CLASS_EXECUTE, AML_TYPE_EXEC_2A_1T_1R},
	/* 0x89 Match */ {0x1ce0b82e, 0x04651946, AML_HAS_RETVAL | AML_HAS_ARGS | AML_CONSTANT, ACPI_TYPE_ANY, AML_CLASS_EXECUTE, AML_TYPE_EXEC_6A_0T_1R},
	/* 0x8A CreateDWordField */ {0x000021ce, 0x000020ce, AML_CREATE | AML_DEFER | AML_NSNODE | AML_NSOBJECT | AML_HAS_ARGS, ACPI_TYPE_BUFFER_FIELD, AML_CLASS_CREATE, AML_TYPE_CREATE_FIELD},
	/* 0x8B CreateWordField */ {0x000021ce, 0x000020ce, AML_CREATE | AML_DEFER | AML_NSNODE | AML_NSOBJECT | AML_HAS_ARGS, ACPI_TYPE_BUFFER_FIELD, AML_CLASS_CREATE, AML_TYPE_CREATE_FIELD},
	/* 0x8C CreateByteField */ {0x000021ce, 0x000020ce, AML_CREATE | AML_DEFER | AML_NSNODE | AML_NSOBJECT | AML_HAS_ARGS, ACPI_TYPE_BUFFER_FIELD, AML_CLASS_CREATE, AML_TYPE_CREATE_FIELD},
	/* 0x8D CreateBitField */ {0x000021ce, 0x000020ce, AML_CREATE | AML_DEFER | AML_NSNODE | AML_NSOBJECT | AML_HAS_ARGS, ACPI_TYPE_BUFFER_FIELD, AML_CLASS_CREATE, AML_TYPE_CREATE_FIELD},
	/* 0x8E ObjectType */ {0x00000012, 0x00000001, AML_HAS_RETVAL | AML_HAS_ARGS | AML_NO_OPERAND_RESOLVE, ACPI_TYPE_ANY, AML_CLASS_EXECUTE, AML_TYPE_EXEC_1A_0T_1R},
	/* 0x8F CreateQWordField */ {0x000021ce, 0x000020ce, AML_CREATE | AML_DEFER | AML_NSNODE | AML_NSOBJECT | AML_HAS_ARGS, ACPI_TYPE_BUFFER_FIELD, AML_CLASS_CREATE, AML_TYPE_CREATE_FIELD},
	/* 0x90 LAnd */ {0x000001ce, 0x000000c6, AML_LOGICAL_NUMERIC | AML_HAS_RETVAL | AML_HAS_ARGS | AML_CONSTANT, ACPI_TYPE_ANY, AML_CLASS_EXECUTE, AML_TYPE_EXEC_2A_0T_1R},
	/* 0x91 LOr */ {0x000001ce, 0x000000c6, AML_LOGICAL_NUMERIC | AML_HAS_RETVAL | AML_HAS_ARGS | AML_CONSTANT, ACPI_TYPE_ANY, AML_CLASS_EXECUTE, AML_TYPE_EXEC_2A_0T_1R},
	/* 0x92 LNot */ {0x0000000e, 0x00000006, AML_HAS_RETVAL | AML_HAS_ARGS | AML_CONSTANT, ACPI_TYPE_ANY, AML_CLASS_EXECUTE, AML_TYPE_EXEC_1A_0T_1R},
	/* 0x93 LEqual */ {0x000001ce, 0x0000014a, AML_LOGICAL | AML_HAS_RETVAL | AML_HAS_ARGS | AML_CONSTANT, ACPI_TYPE_ANY, AML_CLASS_EXECUTE, AML_TYPE_EXEC_2A_0T_1R},
	/* 0x94 LGreater */ {0x000001ce, 0x0000014a, AML_LOGICAL | AML_HAS_RETVAL | AML_HAS_ARGS | AML_CONSTANT, ACPI_TYPE_ANY, AML_CLASS_EXECUTE, AML_TYPE_EXEC_2A_0T_1R},
	/* 0x95 LLess */ {0x000001ce, 0x0000014a, AML_LOGICAL | AML_HAS_RETVAL | AML_HAS_ARGS | AML_CONSTANT, ACPI_TYPE_ANY, AML_CLASS_EXECUTE, AML_TYPE_EXEC_2A_0T_1R},
	/* 0x96 ToBuffer */ {0x000001ae, 0x00000150, AML_HAS_RETVAL | AML_HAS_TARGET | AML_HAS_ARGS | AML_CONSTANT, ACPI_TYPE_ANY, AML_CLASS_EXECUTE, AML_TYPE_EXEC_1A_1T_1R},
	/* 0x97 ToDecimalString */ {0x000001ae, 0x00000150, AML_HAS_RETVAL | AML_HAS_TARGET | AML_HAS_ARGS | AML_CONSTANT, ACPI_TYPE_ANY, AML_CLASS_EXECUTE, AML_TYPE_EXEC_1A_1T_1R},
	/* 0x98 ToHexString */ {0x000001ae, 0x00000150, AML_HAS_RETVAL | AML_HAS_TARGET | AML_HAS_ARGS | AML_CONSTANT, ACPI_TYPE_ANY, AML_CLASS_EXECUTE, AML_TYPE_EXEC_1A_1T_1R},
	/* 0x99 ToInteger */ {0x000001ae, 0x00000150, AML_HAS_RETVAL | AML_HAS_TARGET | AML_HAS_ARGS | AML_CONSTANT, ACPI_TYPE_ANY, AML_CLASS_EXECUTE, AML_TYPE_EXEC_1A_1T_1R},
	/* 0x9C ToString */ {0x000035ce, 0x000020d0, AML_HAS_RETVAL | AML_HAS_TARGET | AML_HAS_ARGS | AML_CONSTANT, ACPI_TYPE_ANY, AML_CLASS_EXECUTE, AML_TYPE_EXEC_2A_1T_1R},
	/* 0x9D CopyObject */ {0x0000024e, 0x00000031, AML_HAS_RETVAL | AML_HAS_TARGET | AML_HAS_ARGS, ACPI_TYPE_ANY, AML_CLASS_EXECUTE, AML_TYPE_EXEC_1A_1T_1R},
	/* 0x9E Mid */ {0x0006b9ce, 0x000498cf, AML_HAS_RETVAL | AML_HAS_TARGET | AML_HAS_ARGS | AML_CONSTANT, ACPI_TYPE_ANY, AML_CLASS_EXECUTE, AML_TYPE_EXEC_3A_1T_1R},
	/* 0x9F Continue */ {0x00000000, 0xffffffff, 0, ACPI_TYPE_ANY, AML_CLASS_CONTROL, AML_TYPE_CONTROL},
	/* 0xA0 If */ {0x00003dcb, 0xffffffff, AML_HAS_ARGS, ACPI_TYPE_ANY, AML_CLASS_CONTROL, AML_TYPE_CONTROL},
	/* 0xA1 Else */ {0x000001eb, 0xffffffff, AML_HAS_ARGS, ACPI_TYPE_ANY, AML_CLASS_CONTROL, AML_TYPE_CONTROL},
	/* 0xA2 While */ {0x00003dcb, 0xffffffff, AML_HAS_ARGS, ACPI_TYPE_ANY, AML_CLASS_CONTROL, AML_TYPE_CONTROL},
	/* 0xA3 Noop */ {0x00000000, 0x00000000, 0, ACPI_TYPE_ANY, AML_CLASS_CONTROL, AML_TYPE_CONTROL},
	/* 0xA4 Return */ {0x0000000e, 0xffffffff, AML_HAS_ARGS, ACPI_TYPE_ANY, AML_CLASS_CONTROL, AML_TYPE_CONTROL},
	/* 0xA5 Break */ {0x00000000, 0x00000000, 0, ACPI_TYPE_ANY, AML_CLASS_CONTROL, AML_TYPE_CONTROL},
	/* 0xA6 LNotEqual (internal) */ {0x000001ce, 0xffffffff, AML_HAS_ARGS | AML_CONSTANT, ACPI_TYPE_ANY, AML_CLASS_INTERNAL, AML_TYPE_BOGUS},
	/* 0xA7 LLessEqual (internal) */ {0x000001ce, 0xffffffff, AML_HAS_ARGS | AML_CONSTANT, ACPI_TYPE_ANY, AML_CLASS_INTERNAL, AML_TYPE_BOGUS},
	/* 0xA8 LGreaterEqual (internal) */ {0x000001ce, 0xffffffff, AML_HAS_ARGS | AML_CONSTANT, ACPI_TYPE_ANY, AML_CLASS_INTERNAL, AML_TYPE_BOGUS},
	/* 0xA9 Comment */ {0x00000281, 0xffffffff, AML_CONSTANT, ACPI_TYPE_STRING, AML_CLASS_ARGUMENT, AML_TYPE_LITERAL},
	/* 0xCC BreakPoint */ {0x00000000, 0x00000000, 0, ACPI_TYPE_ANY, AML_CLASS_CONTROL, AML_TYPE_CONTROL},
	/* 0xFF Ones */ {0x00000000, 0x00000000, AML_CONSTANT, ACPI_TYPE_INTEGER, AML_CLASS_ARGUMENT, AML_TYPE_CONSTANT},
	/* 0x5B01 Mutex */ {0x00000028, 0xffffffff, AML_NAMED | AML_NSNODE | AML_NSOPCODE | AML_NSOBJECT | AML_HAS_ARGS, ACPI_TYPE_MUTEX, AML_CLASS_NAMED_OBJECT, AML_TYPE_NAMED_SIMPLE},
	/* 0x5B02 Event */ {0x00000008, 0xffffffff, AML_NAMED | AML_NSNODE | AML_NSOPCODE | AML_NSOBJECT, ACPI_TYPE_EVENT, AML_CLASS_NAMED_OBJECT, AML_TYPE_NAMED_SIMPLE},
	/* 0x5B12 CondRefOf */ {0x000001b2, 0x0000018f, AML_HAS_RETVAL | AML_HAS_TARGET | AML_HAS_ARGS, ACPI_TYPE_ANY, AML_CLASS_EXECUTE, AML_TYPE_EXEC_1A_1T_1R},
	/* 0x5B13 CreateField */ {0x000439ce, 0x000418ce, AML_CREATE | AML_FIELD | AML_DEFER | AML_NSNODE | AML_NSOBJECT | AML_HAS_ARGS, ACPI_TYPE_BUFFER_FIELD, AML_CLASS_CREATE, AML_TYPE_CREATE_FIELD},
	/* 0x5B1F LoadTable */ {0x1ce739ce, 0x0e739ce1, AML_HAS_RETVAL | AML_HAS_ARGS, ACPI_TYPE_ANY, AML_CLASS_EXECUTE, AML_TYPE_EXEC_6A_0T_1R},
	/* 0x5B20 Load */ {0x00000189, 0x000002cf, AML_HAS_RETVAL | AML_HAS_TARGET | AML_HAS_ARGS, ACPI_TYPE_ANY, AML_CLASS_EXECUTE, AML_TYPE_EXEC_1A_1T_1R},
	/* 0x5B21 Stall */ {0x0000000e, 0x00000006, AML_HAS_ARGS, ACPI_TYPE_ANY, AML_CLASS_EXECUTE, AML_TYPE_EXEC_1A_0T_0R},
	/* 0x5B22 Sleep */ {0x0000000e, 0x00000006, AML_HAS_ARGS, ACPI_TYPE_ANY, AML_CLASS_EXECUTE, AML_TYPE_EXEC_1A_0T_0R},
	/* 0x5B23 Acquire */ {0x0000020c, 0x00000086, AML_HAS_RETVAL | AML_HAS_ARGS, ACPI_TYPE_ANY, AML_CLASS_EXECUTE, AML_TYPE_EXEC_2A_0T_1R},
	/* 0x5B24 Signal */ {0x0000000c, 0x00000003, AML_HAS_ARGS, ACPI_TYPE_ANY, AML_CLASS_EXECUTE, AML_TYPE_EXEC_1A_0T_0R},
	/* 0x5B25 Wait */ {0x000001cc, 0x00000066, AML_HAS_RETVAL | AML_HAS_ARGS, ACPI_TYPE_ANY, AML_CLASS_EXECUTE, AML_TYPE_EXEC_2A_0T_1R},
	/* 0x5B26 Reset */ {0x0000000c, 0x00000003, AML_HAS_ARGS, ACPI_TYPE_ANY, AML_CLASS_EXECUTE, AML_TYPE_EXEC_1A_0T_0R},
	/* 0x5B27 Release */ {0x0000000c, 0x00000004, AML_HAS_ARGS, ACPI_TYPE_ANY, AML_CLASS_EXECUTE, AML_TYPE_EXEC_1A_0T_0R},
	/* 0x5B28 FromBCD */ {0x000001ae, 0x000000d0, AML_HAS_RETVAL | AML_HAS_TARGET | AML_HAS_ARGS | AML_CONSTANT, ACPI_TYPE_ANY, AML_CLASS_EXECUTE, AML_TYPE_EXEC_1A_1T_1R},
	/* 0x5B29 ToBCD */ {0x000001ae, 0x000000d0, AML_HAS_RETVAL | AML_HAS_TARGET | AML_HAS_ARGS | AML_CONSTANT, ACPI_TYPE_ANY, AML_CLASS_EXECUTE, AML_TYPE_EXEC_1A_1T_1R},
	/* 0x5B2A Unload */ {0x0000000c, 0x00000005, AML_HAS_ARGS, ACPI_TYPE_ANY, AML_CLASS_EXECUTE, AML_TYPE_EXEC_1A_0T_0R},
	/* 0x5B30 Revision */ {0x00000000, 0x00000000, 0, ACPI_TYPE_INTEGER, AML_CLASS_ARGUMENT, AML_TYPE_CONSTANT},
	/* 0x5B31 Debug */ {0x00000000, 0x00000000, 0, ACPI_TYPE_LOCAL_REFERENCE, AML_CLASS_ARGUMENT, AML_TYPE_CONSTANT},
	/* 0x5B32 Fatal */ {0x000038c1, 0x000018c6, AML_HAS_ARGS, ACPI_TYPE_ANY, AML_CLASS_EXECUTE, AML_TYPE_EXEC_3A_0T_0R},
	/* 0x5B33 Timer */ {0x00000000, 0x00000000, AML_HAS_RETVAL | AML_NO_OPERAND_RESOLVE, ACPI_TYPE_ANY, AML_CLASS_EXECUTE, AML_TYPE_EXEC_0A_0T_1R},
	/* 0x5B80 OperationRegion */ {0x00073828, 0x000000c6, AML_DEFER | AML_NAMED | AML_NSNODE | AML_NSOPCODE | AML_NSOBJECT | AML_HAS_ARGS, ACPI_TYPE_REGION, AML_CLASS_NAMED_OBJECT, AML_TYPE_NAMED_COMPLEX},
	/* 0x5B81 Field */ {0x0003852b, 0xffffffff, AML_FIELD | AML_NSOPCODE | AML_NSOBJECT | AML_HAS_ARGS, ACPI_TYPE_ANY, AML_CLASS_NAMED_OBJECT, AML_TYPE_NAMED_FIELD},
	/* 0x5B82 Device */ {0x0000290b, 0xffffffff, AML_NAMED | AML_NSNODE | AML_NSOPCODE | AML_NSOBJECT | AML_HAS_ARGS, ACPI_TYPE_DEVICE, AML_CLASS_NAMED_OBJECT, AML_TYPE_NAMED_NO_OBJ},
	/* 0x5B83 Processor */ {0x1413050b, 0xffffffff, AML_NAMED | AML_NSNODE | AML_NSOPCODE | AML_NSOBJECT | AML_HAS_ARGS, ACPI_TYPE_PROCESSOR, AML_CLASS_NAMED_OBJECT, AML_TYPE_NAMED_SIMPLE},
	/* 0x5B84 PowerResource */ {0x00a8050b, 0xffffffff, AML_NAMED | AML_NSNODE | AML_NSOPCODE | AML_NSOBJECT | AML_HAS_ARGS, ACPI_TYPE_POWER, AML_CLASS_NAMED_OBJECT, AML_TYPE_NAMED_SIMPLE},
	/* 0x5B85 ThermalZone */ {0x0000290b, 0xffffffff, AML_NAMED | AML_NSNODE | AML_NSOPCODE | AML_NSOBJECT | AML_HAS_ARGS, ACPI_TYPE_THERMAL, AML_CLASS_NAMED_OBJECT, AML_TYPE_NAMED_NO_OBJ},
	/* 0x5B86 IndexField */ {0x0070a52b, 0xffffffff, AML_FIELD | AML_NSOPCODE | AML_NSOBJECT | AML_HAS_ARGS, ACPI_TYPE_ANY, AML_CLASS_NAMED_OBJECT, AML_TYPE_NAMED_FIELD},
	/* 0x5B87 BankField */ {0x0e17252b, 0x00000006, AML_FIELD | AML_DEFER | AML_NSOPCODE | AML_NSOBJECT | AML_HAS_ARGS, ACPI_TYPE_LOCAL_BANK_FIELD, AML_CLASS_NAMED_OBJECT, AML_TYPE_NAMED_FIELD},
	/* 0x5B88 DataTableRegion */ {0x000739c8, 0x00001ce7, AML_DEFER | AML_NAMED | AML_NSNODE | AML_NSOPCODE | AML_NSOBJECT | AML_HAS_ARGS, ACPI_TYPE_REGION, AML_CLASS_NAMED_OBJECT, AML_TYPE_NAMED_COMPLEX},
	/* unknown */ {0, 0, AML_HAS_ARGS, ACPI_TYPE_INVALID, AML_CLASS_UNKNOWN, AML_TYPE_BOGUS},
	/* name character */ {0, 0, AML_HAS_ARGS, ACPI_TYPE_ANY, AML_CLASS_ASCII, AML_TYPE_BOGUS},
	/* name prefix */ {0, 0, AML_HAS_ARGS, ACPI_TYPE_ANY, AML_CLASS_PREFIX, AML_TYPE_BOGUS},
};

/* Row of each one-byte opcode. */
const u8 acpi_gbl_short_op_index[256] = {
	0, 1, _UNK, _UNK, _UNK, _UNK, 2, _UNK, 3, _UNK, 4, 5, 6, 7, 8, _UNK,
	9, 10, 11, 12, 13, 14, _UNK, _UNK, _UNK, _UNK, _UNK, _UNK, _UNK, _UNK, _UNK, _UNK,
	_UNK, _UNK, _UNK, _UNK, _UNK, _UNK, _UNK, _UNK, _UNK, _UNK, _UNK, _UNK, _UNK, 15, _PFX, _PFX,
	16, 17, 18, 19, 20, 21, 22, 23, 24, 25, _UNK, _UNK, _UNK, _UNK, _UNK, _UNK,
	_UNK, _ASC, _ASC, _ASC, _ASC, _ASC, _ASC, _ASC, _ASC, _ASC, _ASC, _ASC, _ASC, _ASC, _ASC, _ASC,
	_ASC, _ASC, _ASC, _ASC, _ASC, _ASC, _ASC, _ASC, _ASC, _ASC, _ASC, _UNK, _PFX, _UNK, _PFX, _ASC,
	26, 27, 28, 29, 30, 31, 32, 33, 34, 35, 36, 37, 38, 39, 40, _UNK,
	41, 42, 43, 44, 45, 46, 47, 48, 49, 50, 51, 52, 53, 54, 55, 56,
	57, 58, 59, 60, 61, 62, 63, 64, 65, 66, 67, 68, 69, 70, 71, 72,
	73, 74, 75, 76, 77, 78, 79, 80, 81, 82, _UNK, _UNK, 83, 84, 85, 86,
	87, 88, 89, 90, 91, 92, 93, 94, 95, 96, _UNK, _UNK, _UNK, _UNK, _UNK, _UNK,
	_UNK, _UNK, _UNK, _UNK, _UNK, _UNK, _UNK, _UNK, _UNK, _UNK, _UNK, _UNK, _UNK, _UNK, _UNK, _UNK,
	_UNK, _UNK, _UNK, _UNK, _UNK, _UNK, _UNK, _UNK, _UNK, _UNK, _UNK, _UNK, 97, _UNK, _UNK, _UNK,
	_UNK, _UNK, _UNK, _UNK, _UNK, _UNK, _UNK, _UNK, _UNK, _UNK, _UNK, _UNK, _UNK, _UNK, _UNK, _UNK,
	_UNK, _UNK, _UNK, _UNK, _UNK, _UNK, _UNK, _UNK, _UNK, _UNK, _UNK, _UNK, _UNK, _UNK, _UNK, _UNK,
	_UNK, _UNK, _UNK, _UNK, _UNK, _UNK, _UNK, _UNK, _UNK, _UNK, _UNK, _UNK, _UNK, _UNK, _UNK, 98,
};

/* Row of each extended opcode, by the byte after 0x5b. */
const u8 acpi_gbl_long_op_index[137] = {
	_UNK, 99, 100, _UNK, _UNK, _UNK, _UNK, _UNK, _UNK, _UNK, _UNK, _UNK, _UNK, _UNK, _UNK, _UNK,
	_UNK, _UNK, 101, 102, _UNK, _UNK, _UNK, _UNK, _UNK, _UNK, _UNK, _UNK, _UNK, _UNK, _UNK, 103,
	104, 105, 106, 107, 108, 109, 110, 111, 112, 113, 114, _UNK, _UNK, _UNK, _UNK, _UNK,
	115, 116, 117, 118, _UNK, _UNK, _UNK, _UNK, _UNK, _UNK, _UNK, _UNK, _UNK, _UNK, _UNK, _UNK,
	_UNK, _UNK, _UNK, _UNK, _UNK, _UNK, _UNK, _UNK, _UNK, _UNK, _UNK, _UNK, _UNK, _UNK, _UNK, _UNK,
	_UNK, _UNK, _UNK, _UNK, _UNK, _UNK, _UNK, _UNK, _UNK, _UNK, _UNK, _UNK, _UNK, _UNK, _UNK, _UNK,
	_UNK, _UNK, _UNK, _UNK, _UNK, _UNK, _UNK, _UNK, _UNK, _UNK, _UNK, _UNK, _UNK, _UNK, _UNK, _UNK,
	_UNK, _UNK, _UNK, _UNK, _UNK, _UNK, _UNK, _UNK, _UNK, _UNK, _UNK, _UNK, _UNK, _UNK, _UNK, _UNK,
	119, 120, 121, 122, 123, 124, 125, 126, 127,
};

// Operand counts indexed by the execute op type, targets not counted. The op type constants must
// keep values that match these positions: index 5 gives 2, index 11 gives 6.
const u8 acpi_gbl_argument_count[12] = {0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 6};

// Maps an opcode to its row and never returns null: what neither index covers falls to the unknown
// row, so callers test op_class for AML_CLASS_UNKNOWN instead of testing the pointer. For example,
// 0x5b82 takes entry 0x82 of the extended index, which is row 121, Device.
const struct acpi_opcode_info *acpi_ps_get_opcode_info(u16 opcode)
{
	// The one-byte index has 256 entries, so no further bound is needed. The bare prefix 0x5b is
	// an unknown entry there, because it means nothing without its second byte.
	if (opcode < 256)
		return &acpi_gbl_aml_op_info[acpi_gbl_short_op_index[opcode]];
	// The extended index stops at 0x88, so the low byte has to be bounded. Its entries are one
	// byte wide, which makes sizeof the entry count, 137: 0x5b88 is the last opcode that passes,
	// and 0x5b89 falls through to the unknown row.
	if ((opcode >> 8) == 0x5b && (opcode & 0xff) < sizeof(acpi_gbl_long_op_index))
		return &acpi_gbl_aml_op_info[acpi_gbl_long_op_index[opcode & 0xff]];
	// The 0xffff that acpi_ps_peek_opcode returns at the end of the input also ends up here.
	return &acpi_gbl_aml_op_info[_UNK];
}

/* No names are kept in the table. */
const char *acpi_ps_get_opcode_name(u16) { return "OpcodeName unavailable"; }

// Gives the operand count for an execute op type. Types past the table's end have no fixed count
// and give 0, which is also the true count for type 0, so 0 alone does not tell the two apart.
u8 acpi_ps_get_argument_count(u32 op_type)
{
	// Both sides count elements because the table holds single bytes: 11 is the last type looked
	// up, and 12 already gives 0.
	return op_type < sizeof(acpi_gbl_argument_count) ? acpi_gbl_argument_count[op_type] : 0;
}

// Reads the opcode at the current position without moving parser_state->aml, so the caller
// advances by acpi_ps_get_opcode_size itself. The bytes 5b 82 give 0x5b82, and a lone 70 gives
// 0x70. Only the 0x5b prefix joins two bytes: 92 93 is reported as 0x92, with 0x93 left for the
// next read.
u16 acpi_ps_peek_opcode(struct acpi_parse_state *parser_state)
{
	u8 *aml = parser_state->aml;

	// The end pointer is exclusive, so a position equal to it has no byte left to read. The result
	// 0xffff cannot be confused with the Ones opcode, which is 0xff.
	if (aml >= parser_state->aml_end)
		return 0xffff;
	if (*aml != AML_EXT_OP_PREFIX)
		return *aml;
	// A prefix in the last byte has no second half. It is reported as the end of the input, so
	// that aml[1] is not read past the buffer.
	if (aml + 1 >= parser_state->aml_end)
		return 0xffff;
	// The prefix goes in the high byte, the form that acpi_ps_get_opcode_info and
	// acpi_ps_get_opcode_size expect.
	return (u16)(AML_EXT_OP_PREFIX << 8 | aml[1]);
}

// Values above 0xff carry the 0x5b prefix in their high byte, so they take two bytes in the
// stream: 0x5b80 gives 2 and 0xff gives 1.
u32 acpi_ps_get_opcode_size(u32 opcode) { return opcode > 0xff ? 2 : 1; }

// A name may start with an underscore or a capital letter. Digits and lower case letters are
// refused, and so is anything above 'Z' other than the underscore.
bool acpi_ps_is_leading_char(u32 c) { return c == '_' || (c >= 'A' && c <= 'Z'); }

// The Scope op allocated most recently, or null. acpi_ps_alloc_op sets it and acpi_ps_free_op
// clears it when that same op goes away, so it does not outlive its record. Freeing does not bring
// back an earlier scope, and there is one variable for all parses.
union acpi_parse_object *acpi_gbl_current_scope;

// Takes a record for an opcode and fills in its tag, opcode, stream position and flags; aml is
// stored as given. The flags chosen here decide the record's size and its cache for the rest of
// its life. Returns null when no record can be had, and then changes nothing.
union acpi_parse_object *acpi_ps_alloc_op(u16 opcode, u8 *aml)
{
	const struct acpi_opcode_info *info = acpi_ps_get_opcode_info(opcode);
	u8 flags;

	// Deferral is tested first, so an opcode that is both deferred and named counts as deferred:
	// Method has both flags and gets ACPI_PARSEOP_DEFERRED. Either way it gets the larger record,
	// so its name still has a place.
	if (info->flags & AML_DEFER)
		flags = ACPI_PARSEOP_DEFERRED;
	else if (info->flags & AML_NAMED)
		flags = ACPI_PARSEOP_NAMED_OBJECT;
	else if (opcode == AML_INT_BYTELIST_OP)
		flags = ACPI_PARSEOP_BYTELIST;
	else
		flags = ACPI_PARSEOP_GENERIC;
	/* Only ops that name, defer or hold bytes pay for the named part. */
	size_t size = flags == ACPI_PARSEOP_GENERIC ? sizeof(struct acpi_parse_obj_common)
						    : sizeof(struct acpi_parse_obj_named);
	// The cache and the size must be chosen by the same test. acpi_ps_free_op later repeats the
	// choice from the stored flags.
	auto *op = (union acpi_parse_object *)acpi_ut_take_record(
		flags == ACPI_PARSEOP_GENERIC ? acpi_gbl_ps_node_cache : acpi_gbl_ps_node_ext_cache, size);

	if (!op)
		return nullptr;
	// Only the tag and opcode are set by this call. The argument list, sibling, parent and list
	// length are not assigned anywhere in this function, so the list code relies on the record
	// arriving zeroed.
	acpi_ps_init_op(op, opcode);
	op->common.aml = aml;
	// These must be stored before the op is named or freed, since both look at
	// ACPI_PARSEOP_GENERIC to learn which kind of record they hold.
	op->common.flags = flags;
	if (opcode == AML_SCOPE_OP)
		acpi_gbl_current_scope = op;
	return op;
}

// Marks a record as a parse op and gives it its opcode, leaving links, flags and name alone. The
// argument functions look up the row from aml_opcode each time, so changing the opcode of a live
// op can also change whether its arguments are visible.
void acpi_ps_init_op(union acpi_parse_object *op, u16 opcode)
{
	op->common.descriptor_type = ACPI_DESC_TYPE_PARSER;
	op->common.aml_opcode = opcode;
}

// Returns one op to the cache it came from. Arguments below it are not freed, and neighbours that
// point to it are not updated; acpi_ps_delete_parse_tree takes care of a whole subtree. A null op
// is accepted.
void acpi_ps_free_op(union acpi_parse_object *op)
{
	// Without this, acpi_gbl_current_scope would go on pointing at a released record.
	if (acpi_gbl_current_scope == op)
		acpi_gbl_current_scope = nullptr;
	// The flags must still be those set at allocation, because changing ACPI_PARSEOP_GENERIC in
	// between would hand the record to the wrong cache.
	if (op)
		acpi_os_release_object(op->common.flags & ACPI_PARSEOP_GENERIC ? acpi_gbl_ps_node_cache
									 : acpi_gbl_ps_node_ext_cache,
				       op);
}

// Makes the root op of a parse tree, a Scope op that bears the root name. As a side effect of the
// allocation it becomes acpi_gbl_current_scope. Returns null when the allocation fails.
union acpi_parse_object *acpi_ps_create_scope_op(u8 *aml)
{
	union acpi_parse_object *op = acpi_ps_alloc_op(AML_SCOPE_OP, aml);

	// The name takes hold because the Scope row has AML_NAMED, which gives the op the larger
	// record.
	if (op)
		acpi_ps_set_name(op, ACPI_ROOT_NAME);
	return op;
}

// A generic op has the short record with no name field, so it answers 0 instead of reading beyond
// its end.
u32 acpi_ps_get_name(union acpi_parse_object *op)
{
	return op->common.flags & ACPI_PARSEOP_GENERIC ? 0 : op->named.name;
}

// Ignored without notice for a generic op: its record ends before the name field, and a write
// there would land outside it.
void acpi_ps_set_name(union acpi_parse_object *op, u32 name)
{
	if (!(op->common.flags & ACPI_PARSEOP_GENERIC))
		op->named.name = name;
}

// Returns argument argn, counted from 0, by walking the sibling chain. Null means that the op
// takes no arguments, that its opcode is unknown or that the list is shorter than asked. The walks
// below use argn 0 to get the first child. op itself must not be null.
union acpi_parse_object *acpi_ps_get_arg(union acpi_parse_object *op, u32 argn)
{
	const struct acpi_opcode_info *info = acpi_ps_get_opcode_info(op->common.aml_opcode);

	// The class needs its own test because the unknown row also has AML_HAS_ARGS set, so the flag
	// alone would let it through.
	if (info->op_class == AML_CLASS_UNKNOWN || !(info->flags & AML_HAS_ARGS))
		return nullptr;
	union acpi_parse_object *arg = op->common.value.arg;

	// For argn 1 on a list X, Y, the first pass steps to Y and the second finds the count at 0 and
	// stops. A short list stops at its null link instead.
	while (arg && argn--)
		arg = arg->common.next;
	return arg;
}

// Appends arg, with whatever chain hangs from its next link, to the end of op's list. A null op,
// an unknown opcode or an opcode without AML_HAS_ARGS leaves both sides unchanged. Since nothing
// is returned, the caller is not told, and a refused arg still belongs to it.
void acpi_ps_append_arg(union acpi_parse_object *op, union acpi_parse_object *arg)
{
	if (!op)
		return;
	const struct acpi_opcode_info *info = acpi_ps_get_opcode_info(op->common.aml_opcode);

	if (info->op_class == AML_CLASS_UNKNOWN) {
		acpi_error("pstree", __LINE__, "Invalid AML Opcode: 0x%2.2X", op->common.aml_opcode);
		return;
	}
	// Event, for example, has no AML_HAS_ARGS, so anything appended to it is dropped here without
	// a message.
	if (!(info->flags & AML_HAS_ARGS))
		return;
	// Following the address of the link instead of the op lets an empty list and a filled one
	// share the same store: on an empty list, tail is still the op's own value.arg.
	union acpi_parse_object **tail = &op->common.value.arg;

	while (*tail)
		tail = &(*tail)->common.next;
	*tail = arg;
	// The whole chain is adopted, not just its head: appending a chain of two to an op with one
	// argument brings arg_list_length to 3. The parent links set here are what the depth-first
	// walk and the delete climb by. A null arg adds nothing.
	for (; arg; arg = arg->common.next) {
		arg->common.parent = op;
		op->common.arg_list_length++;
	}
}

// Gives the op after op in a walk that visits parents before children and stays inside origin's
// subtree; null ends it. Start with op equal to origin and feed each result back in. With A
// holding B and C, and B holding D, the order from A is A, B, D, C. The tree must not lose the
// current op between calls.
union acpi_parse_object *acpi_ps_get_depth_next(union acpi_parse_object *origin, union acpi_parse_object *op)
{
	if (!op)
		return nullptr;
	if (union acpi_parse_object *child = acpi_ps_get_arg(op, 0))
		return child;
	// An origin without children ends the walk here. This has to come before the sibling test, or
	// the walk would move on to origin's own siblings, outside the subtree.
	if (op == origin)
		return nullptr;
	if (op->common.next)
		return op->common.next;
	/* Climb to the first ancestor with a sibling, unless that leaves the
	 * subtree below origin. */
	for (union acpi_parse_object *parent = op->common.parent; parent; parent = parent->common.parent) {
		// Finding origin among this parent's children means that the climb has come up to origin's
		// own level, so whatever follows is outside its subtree.
		for (union acpi_parse_object *arg = acpi_ps_get_arg(parent, 0); arg; arg = arg->common.next)
			if (arg == origin)
				return nullptr;
		// Reaching origin from below means that its last branch is done. In the example, C has no
		// sibling and its parent is A, so the walk ends.
		if (parent == origin)
			return nullptr;
		if (parent->common.next)
			return parent->common.next;
	}
	// The climb ran past the top of the tree without finding a further sibling.
	return nullptr;
}

// Frees a subtree from the leaves up, without recursion, so a deep tree costs no stack. With A
// holding B and C, and B holding D, the order is D, B, C, A. The root's own siblings and parent
// are left alone, and so is the parent's link to it, which the caller must not follow afterwards.
// A null root does nothing.
void acpi_ps_delete_parse_tree(union acpi_parse_object *subtree_root)
{
	union acpi_parse_object *op = subtree_root, *climbed = nullptr;

	while (op) {
		/* Down to the deepest first child, but not again into the op
		 * just climbed back from. */
		if (op != climbed) {
			// For an op just climbed back to, this read must be skipped: its first child has
			// already been freed, and value.arg still points to it.
			if (union acpi_parse_object *child = acpi_ps_get_arg(op, 0)) {
				op = child;
				continue;
			}
		}
		// Both links, and the root test, are taken before the free, since the record may not be
		// read after it.
		union acpi_parse_object *next = op->common.next, *parent = op->common.parent;
		bool root = op == subtree_root;

		acpi_ps_free_op(op);
		// Stopping here keeps the loop from following the root's next or parent link into the rest
		// of the tree.
		if (root)
			return;
		// A sibling has not been visited yet, so climbed is cleared and its children are looked
		// at. Without a sibling, all children of the parent are gone and the parent is next to be
		// freed.
		if (next) {
			op = next;
			climbed = nullptr;
		} else {
			op = parent;
			climbed = parent;
		}
	}
}

namespace {

// Takes a scope record and sets only its type tag. The callers fill in the rest, and both turn a
// null result into AE_NO_MEMORY before touching parser_state.
struct acpi_pscope_state *new_scope(u8 type)
{
	auto *s = (struct acpi_pscope_state *)acpi_ut_take_record(acpi_gbl_state_cache,
								  sizeof(struct acpi_pscope_state));

	if (s)
		s->descriptor_type = type;
	return s;
}

} // namespace

// Puts the bottom entry on the scope stack. It must come before any push, and on a state without
// live scopes, because the old scope pointer is overwritten and not freed. The op is only pointed
// to; the stack does not own it.
acpi_status acpi_ps_init_scope(struct acpi_parse_state *parser_state, union acpi_parse_object *root_op)
{
	struct acpi_pscope_state *s = new_scope(ACPI_DESC_TYPE_STATE_RPSCOPE);

	if (!s)
		return AE_NO_MEMORY;
	s->op = root_op;
	// A variable count with arg_end at the end of the AML means that the root scope completes when
	// the input runs out, not after a number of arguments.
	s->arg_count = ACPI_VAR_ARGS;
	s->arg_end = parser_state->aml_end;
	s->pkg_end = parser_state->aml_end;
	// The entry's next link is not set here and must be null from the allocation, since
	// acpi_ps_pop_scope recognises the bottom entry by it.
	parser_state->scope = s;
	parser_state->start_op = root_op;
	return AE_OK;
}

// Opens a scope for op and saves what the parser needs to resume the outer one. remaining_args and
// arg_count are kept as given and handed back by acpi_ps_pop_scope. On AE_NO_MEMORY the stack is
// as it was.
acpi_status acpi_ps_push_scope(struct acpi_parse_state *parser_state, union acpi_parse_object *op,
			       u32 remaining_args, u32 arg_count)
{
	struct acpi_pscope_state *s = new_scope(ACPI_DESC_TYPE_STATE_PSCOPE);

	if (!s)
		return AE_NO_MEMORY;
	s->op = op;
	s->arg_list = remaining_args;
	s->arg_count = arg_count;
	// Saved so that the matching pop can restore it. If pkg_end is at offset 0x100 now and is
	// moved to 0x40 for an inner package, the pop puts 0x100 back.
	s->pkg_end = parser_state->pkg_end;
	/* A variable list runs to the package's end; a fixed one ends when
	 * its arguments are read. */
	s->arg_end = arg_count == ACPI_VAR_ARGS ? parser_state->pkg_end : (u8 *)~0UL;
	s->next = parser_state->scope;
	parser_state->scope = s;
	return AE_OK;
}

// Closes the innermost scope and returns its op and argument state through the pointers, which
// must not be null. Only the scope record is freed; the op lives on.
void acpi_ps_pop_scope(struct acpi_parse_state *parser_state, union acpi_parse_object **op, u32 *arg_list,
		       u32 *arg_count)
{
	struct acpi_pscope_state *s = parser_state->scope;

	// The bottom entry has no next and is not popped. The caller then gets a null op and zero
	// counts, pkg_end stays as it is, and the entry remains until acpi_ps_cleanup_scope.
	if (!s || !s->next) {
		*op = nullptr;
		*arg_list = 0;
		*arg_count = 0;
		return;
	}
	parser_state->scope = s->next;
	*op = s->op;
	*arg_list = s->arg_list;
	*arg_count = s->arg_count;
	// The outer package's limit applies again from here on. It has to be read before the record is
	// freed.
	parser_state->pkg_end = s->pkg_end;
	kfree(s);
}

// The op of the innermost open scope, to which newly parsed ops belong; null before the stack is
// set up or after it has been cleaned up.
union acpi_parse_object *acpi_ps_get_parent_scope(struct acpi_parse_state *parser_state)
{
	return parser_state->scope ? parser_state->scope->op : nullptr;
}

// Tells whether the innermost scope expects nothing more. A variable list ends when aml reaches
// arg_end. A fixed one has the highest address as its arg_end, so in practice only a zero
// arg_count ends it. Without any scope the answer is true, so a loop that waits for completion
// does not go on.
bool acpi_ps_has_completed_scope(struct acpi_parse_state *parser_state)
{
	struct acpi_pscope_state *s = parser_state->scope;

	return !s || parser_state->aml >= s->arg_end || !s->arg_count;
}

// Frees whatever scopes are left, the bottom one included, which makes it fit for ending a parse
// early as well as normally. The ops they point to are not freed. The scope pointer ends up null,
// so a second call does nothing.
void acpi_ps_cleanup_scope(struct acpi_parse_state *parser_state)
{
	if (!parser_state)
		return;
	while (struct acpi_pscope_state *s = parser_state->scope) {
		// The stack moves on before the record is freed, so parser_state->scope never points to a
		// freed entry.
		parser_state->scope = s->next;
		kfree(s);
	}
}
