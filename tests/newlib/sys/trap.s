! The one way into the kernel for the system-call layer (syscalls.c) on Linux
! SPARC32: the number in %g1, arguments in %o0-%o5, `ta 0x10`; the kernel sets
! the carry flag on failure, with the error number in %o0.
!   int __ek_syscall(int number, int a, int b, int c, int d, int e)
! returns the kernel's result, or minus the error number.
	.text
	.global __ek_syscall
	.type __ek_syscall, #function
	.align 4
__ek_syscall:
	.cfi_startproc
	mov %o0, %g1
	mov %o1, %o0
	mov %o2, %o1
	mov %o3, %o2
	mov %o4, %o3
	mov %o5, %o4
	ta 0x10
	bcc .Ldone
	nop
	sub %g0, %o0, %o0
.Ldone:
	retl
	nop
	.cfi_endproc
	.size __ek_syscall, .-__ek_syscall
