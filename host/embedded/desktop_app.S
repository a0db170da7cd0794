/* The Halvoran program's bytes, read from the file the build names. */
    .section .rodata
    .global quor_desktop_app_start
    .global quor_desktop_app_end
    .balign 16
quor_desktop_app_start:
    .incbin QUOR_DESKTOP_APP_FILE
quor_desktop_app_end:
#ifdef __ELF__
    .section .note.GNU-stack,"",@progbits
#endif
