/*
 * BLAKE2s compression in SSSE3 and in AVX-512VL, one block per iteration:
 * blake2s_compress_*(state, block, nblocks, inc) with the arguments and
 * results of blake2s_compress_generic. Both accept unaligned blocks and
 * do nothing for nblocks 0; the caller holds a kernel vector-unit section.
 *
 * The working vector lives in four rows of four lanes: a = h[0..3] in
 * xmm0, b = h[4..7] in xmm1, c = IV[0..3] in xmm2, d = IV[4..7] ^ (t, f)
 * in xmm3; the counter and flags stay in xmm14, where the increment is a
 * 64-bit add. A column step is G on all four lanes at once; for the
 * diagonal step b stays in place, a turns one lane towards higher lanes,
 * d by two and c one lane towards lower lanes, so that lane j holds the
 * diagonal through b's word j, then the rows turn back.
 *
 * The SSSE3 form gathers each round's message words through SIGMA (byte
 * indices: the column steps' first inputs, their second inputs, then the
 * diagonal steps' first and second inputs in lane order) and rotates by 16
 * and 8 with byte shuffles. The AVX-512VL form keeps the block in two ymm
 * registers, permutes it in place each round with SIGMA2 (from the
 * previous round's arrangement to this one's) and rotates with vprord.
 */

	.section .rodata
	.balign 64
IV:	.long 0x6A09E667, 0xBB67AE85, 0x3C6EF372, 0xA54FF53A
	.long 0x510E527F, 0x9B05688C, 0x1F83D9AB, 0x5BE0CD19
ROT16:	.byte 2, 3, 0, 1, 6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13
ROR328:	.byte 1, 2, 3, 0, 5, 6, 7, 4, 9, 10, 11, 8, 13, 14, 15, 12
SIGMA:	.byte 0, 2, 4, 6, 1, 3, 5, 7, 14, 8, 10, 12, 15, 9, 11, 13
	.byte 14, 4, 9, 13, 10, 8, 15, 6, 5, 1, 0, 11, 3, 12, 2, 7
	.byte 11, 12, 5, 15, 8, 0, 2, 13, 9, 10, 3, 7, 4, 14, 6, 1
	.byte 7, 3, 13, 11, 9, 1, 12, 14, 15, 2, 5, 4, 8, 6, 10, 0
	.byte 9, 5, 2, 10, 0, 7, 4, 15, 3, 14, 11, 6, 13, 1, 12, 8
	.byte 2, 6, 0, 8, 12, 10, 11, 3, 1, 4, 7, 15, 9, 13, 5, 14
	.byte 12, 1, 14, 4, 5, 15, 13, 10, 8, 0, 6, 9, 11, 7, 3, 2
	.byte 13, 7, 12, 3, 11, 14, 1, 9, 2, 5, 15, 8, 10, 0, 4, 6
	.byte 6, 14, 11, 0, 15, 9, 3, 8, 10, 12, 13, 1, 5, 2, 7, 4
	.byte 10, 8, 7, 1, 2, 4, 6, 5, 13, 15, 9, 3, 0, 11, 14, 12
	.balign 64
SIGMA2:	.long 0, 2, 4, 6, 1, 3, 5, 7, 14, 8, 10, 12, 15, 9, 11, 13
	.long 8, 2, 13, 15, 10, 9, 12, 3, 6, 4, 0, 14, 5, 11, 1, 7
	.long 11, 13, 8, 6, 5, 10, 14, 3, 2, 4, 12, 15, 1, 0, 7, 9
	.long 11, 10, 7, 0, 8, 15, 1, 13, 3, 6, 2, 12, 4, 14, 9, 5
	.long 4, 10, 9, 14, 15, 0, 11, 8, 1, 7, 3, 13, 2, 5, 6, 12
	.long 2, 11, 4, 15, 14, 3, 10, 8, 13, 6, 5, 7, 0, 12, 1, 9
	.long 4, 8, 15, 9, 14, 11, 13, 5, 3, 2, 1, 12, 6, 10, 7, 0
	.long 6, 13, 0, 14, 12, 2, 1, 11, 15, 4, 5, 8, 7, 9, 3, 10
	.long 15, 5, 4, 13, 10, 7, 3, 11, 12, 2, 0, 6, 9, 8, 1, 14
	.long 8, 7, 14, 11, 13, 15, 0, 12, 10, 4, 5, 6, 3, 2, 1, 9

/* Four message words, by the SIGMA bytes at \off(%r8), into \dst. */
.macro GATHER off, dst
	movzbl	\off(%r8), %eax
	movd	(%rsi,%rax,4), \dst
	movzbl	\off+1(%r8), %eax
	movd	(%rsi,%rax,4), %xmm8
	punpckldq %xmm8, \dst
	movzbl	\off+2(%r8), %eax
	movd	(%rsi,%rax,4), %xmm9
	movzbl	\off+3(%r8), %eax
	movd	(%rsi,%rax,4), %xmm8
	punpckldq %xmm8, %xmm9
	punpcklqdq %xmm9, \dst
.endm

/* Rotate each lane of \r right by \n with shifts (xmm8 scratch). */
.macro ROR_SHIFT n, r
	movdqa	\r, %xmm8
	psrld	$\n, \r
	pslld	$(32 - \n), %xmm8
	por	%xmm8, \r
.endm

/* G on four lanes with message words \wa and \wb. */
.macro G_SSSE3 wa, wb
	paddd	\wa, %xmm0
	paddd	%xmm1, %xmm0
	pxor	%xmm0, %xmm3
	pshufb	%xmm12, %xmm3
	paddd	%xmm3, %xmm2
	pxor	%xmm2, %xmm1
	ROR_SHIFT 12, %xmm1
	paddd	\wb, %xmm0
	paddd	%xmm1, %xmm0
	pxor	%xmm0, %xmm3
	pshufb	%xmm13, %xmm3
	paddd	%xmm3, %xmm2
	pxor	%xmm2, %xmm1
	ROR_SHIFT 7, %xmm1
.endm

.macro G_AVX512 wa, wb
	vpaddd	\wa, %xmm0, %xmm0
	vpaddd	%xmm1, %xmm0, %xmm0
	vpxor	%xmm0, %xmm3, %xmm3
	vprord	$16, %xmm3, %xmm3
	vpaddd	%xmm3, %xmm2, %xmm2
	vpxor	%xmm2, %xmm1, %xmm1
	vprord	$12, %xmm1, %xmm1
	vpaddd	\wb, %xmm0, %xmm0
	vpaddd	%xmm1, %xmm0, %xmm0
	vpxor	%xmm0, %xmm3, %xmm3
	vprord	$8, %xmm3, %xmm3
	vpaddd	%xmm3, %xmm2, %xmm2
	vpxor	%xmm2, %xmm1, %xmm1
	vprord	$7, %xmm1, %xmm1
.endm

/* Rows to diagonals (a one lane up, d two, c one down) and back. */
.macro DIAGONALISE op
	\op	$0x93, %xmm0, %xmm0
	\op	$0x4e, %xmm3, %xmm3
	\op	$0x39, %xmm2, %xmm2
.endm
.macro UNDIAGONALISE op
	\op	$0x39, %xmm0, %xmm0
	\op	$0x4e, %xmm3, %xmm3
	\op	$0x93, %xmm2, %xmm2
.endm

	.text
	.globl blake2s_compress_ssse3
	.type blake2s_compress_ssse3, @function
blake2s_compress_ssse3:
	testq	%rdx, %rdx
	jz	.Lssse3_done
	movdqu	(%rdi), %xmm0
	movdqu	16(%rdi), %xmm1
	movdqu	32(%rdi), %xmm14
	movdqa	ROT16(%rip), %xmm12
	movdqa	ROR328(%rip), %xmm13
	movl	%ecx, %eax
	movq	%rax, %xmm15
.Lssse3_block:
	paddq	%xmm15, %xmm14
	movdqa	%xmm0, %xmm10
	movdqa	%xmm1, %xmm11
	movdqa	IV(%rip), %xmm2
	movdqa	IV+16(%rip), %xmm3
	pxor	%xmm14, %xmm3
	leaq	SIGMA(%rip), %r8
	leaq	160(%r8), %r9
.Lssse3_round:
	GATHER	0, %xmm4
	GATHER	4, %xmm5
	GATHER	8, %xmm6
	GATHER	12, %xmm7
	G_SSSE3	%xmm4, %xmm5
	DIAGONALISE pshufd
	G_SSSE3	%xmm6, %xmm7
	UNDIAGONALISE pshufd
	addq	$16, %r8
	cmpq	%r9, %r8
	jne	.Lssse3_round
	pxor	%xmm2, %xmm0
	pxor	%xmm10, %xmm0
	pxor	%xmm3, %xmm1
	pxor	%xmm11, %xmm1
	addq	$64, %rsi
	decq	%rdx
	jnz	.Lssse3_block
	movdqu	%xmm0, (%rdi)
	movdqu	%xmm1, 16(%rdi)
	movdqu	%xmm14, 32(%rdi)
.Lssse3_done:
	ret
	.size blake2s_compress_ssse3, . - blake2s_compress_ssse3

	.globl blake2s_compress_avx512
	.type blake2s_compress_avx512, @function
blake2s_compress_avx512:
	testq	%rdx, %rdx
	jz	.Lavx512_done
	vmovdqu	(%rdi), %xmm0
	vmovdqu	16(%rdi), %xmm1
	vmovdqu	32(%rdi), %xmm14
	movl	%ecx, %eax
	vmovq	%rax, %xmm15
.Lavx512_block:
	vpaddq	%xmm15, %xmm14, %xmm14
	vmovdqa	%xmm0, %xmm10
	vmovdqa	%xmm1, %xmm11
	vmovdqa	IV(%rip), %xmm2
	vpxor	IV+16(%rip), %xmm14, %xmm3
	vmovdqu	(%rsi), %ymm6
	vmovdqu	32(%rsi), %ymm7
	leaq	SIGMA2(%rip), %r8
	movl	$10, %eax
.Lavx512_round:
	vmovdqa	(%r8), %ymm8
	vmovdqa	32(%r8), %ymm9
	vpermi2d %ymm7, %ymm6, %ymm8
	vpermi2d %ymm7, %ymm6, %ymm9
	vmovdqa	%ymm8, %ymm6
	vmovdqa	%ymm9, %ymm7
	/* Column inputs in ymm6's halves, diagonal ones in ymm7's. */
	vextracti128 $1, %ymm6, %xmm5
	vextracti128 $1, %ymm7, %xmm9
	G_AVX512 %xmm6, %xmm5
	DIAGONALISE vpshufd
	G_AVX512 %xmm7, %xmm9
	UNDIAGONALISE vpshufd
	addq	$64, %r8
	decl	%eax
	jnz	.Lavx512_round
	vpxor	%xmm2, %xmm0, %xmm0
	vpxor	%xmm10, %xmm0, %xmm0
	vpxor	%xmm3, %xmm1, %xmm1
	vpxor	%xmm11, %xmm1, %xmm1
	addq	$64, %rsi
	decq	%rdx
	jnz	.Lavx512_block
	vmovdqu	%xmm0, (%rdi)
	vmovdqu	%xmm1, 16(%rdi)
	vmovdqu	%xmm14, 32(%rdi)
	vzeroupper
.Lavx512_done:
	ret
	.size blake2s_compress_avx512, . - blake2s_compress_avx512
	.section .note.GNU-stack, "", @progbits
