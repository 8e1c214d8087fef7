! Program entry for Linux SPARC32: the kernel (or the test loader) leaves argc
! at %sp+64 and argv from %sp+68.  _start keeps that block untouched, makes a
! frame below it and hands its address to __ek_start (start.c), which never
! returns.  _init and _fini are the empty hooks newlib's init and fini walks call.
	.text
	.global _start
	.type _start, #function
	.align 4
_start:
	.cfi_startproc
	.cfi_undefined %o7
	mov 0, %fp
	add %sp, 64, %o0
	call __ek_start
	sub %sp, 96, %sp
	unimp 0
	.cfi_endproc
	.size _start, .-_start

	.global _init
	.type _init, #function
	.align 4
_init:
	.cfi_startproc
	retl
	nop
	.cfi_endproc
	.size _init, .-_init

	.global _fini
	.type _fini, #function
	.align 4
_fini:
	.cfi_startproc
	retl
	nop
	.cfi_endproc
	.size _fini, .-_fini
