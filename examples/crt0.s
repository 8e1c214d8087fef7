! Minimal start-up for a freestanding SPARC Linux program: call main with no
! arguments and pass its result to the exit system call.
        .section ".text"
        .global _start
        .type   _start, #function
_start:
        mov     %g0, %fp
        sub     %sp, 64, %sp
        call    main
         nop
        mov     1, %g1          ! exit
        ta      0x10
        .size   _start, .-_start

! The start-up code runs with a stack that is not executable.
        .section .note.GNU-stack,"",@progbits
