! Entry, system-call gate and hand-over of the test loader for SPARC Linux
! programs.  _start gives the C part the initial stack; loader_enter flushes
! the loader's register windows and jumps to the program with its own stack.
        .section ".text"
        .global _start
        .type   _start, #function
_start:
        mov     %g0, %fp
        add     %sp, 64, %o0
        sub     %sp, 96, %sp
        call    loader_main
         nop
        mov     127, %o0
        mov     1, %g1
        ta      0x10
        .size   _start, .-_start

! loader_syscall(number, a, b, c, d, e, f): the kernel sets the carry flag on
! failure and leaves the error number in %o0; the answer is then -errno.
        .global loader_syscall
        .type   loader_syscall, #function
loader_syscall:
        mov     %o0, %g1
        mov     %o1, %o0
        mov     %o2, %o1
        mov     %o3, %o2
        mov     %o4, %o3
        mov     %o5, %o4
        ld      [%sp + 92], %o5
        ta      0x10
        bcc     1f
         nop
        sub     %g0, %o0, %o0
1:      retl
         nop
        .size   loader_syscall, .-loader_syscall

! loader_enter(entry, argc address, thread pointer): never returns.  The
! register windows still holding loader frames are written out first so that
! no later window spill lands in the program's stack.
        .global loader_enter
        .type   loader_enter, #function
loader_enter:
        ta      3
        mov     %o2, %g7
        sub     %o1, 64, %sp
        mov     %g0, %fp
        mov     %g0, %g1
        jmp     %o0
         nop
        .size   loader_enter, .-loader_enter

! loader_flush(address): make patched instructions visible to fetch.
        .global loader_flush
        .type   loader_flush, #function
loader_flush:
        flush   %o0
        retl
         nop
        .size   loader_flush, .-loader_flush

        .section .note.GNU-stack,"",@progbits
