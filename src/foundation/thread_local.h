// The library's thread-local variables. On ELF platforms they use the initial-exec model: a
// library loaded at run time then keeps its few bytes of them in the static TLS block, reached
// without a call into the dynamic loader on each access (the read path touches them on every
// read), and no per-thread dynamic TLS block is made for it.
#pragma once

#if defined(__ELF__)
#define KAZ_THREAD_LOCAL __attribute__((tls_model("initial-exec"))) thread_local
#else
#define KAZ_THREAD_LOCAL thread_local
#endif
