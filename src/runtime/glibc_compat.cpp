// Linked into the extension modules when they carry their own copy of the C++ runtime (KAVNO_STATIC_RUNTIME), so that
// a module built against this machine's glibc loads on glibc 2.17 (manylinux2014). The runtime's archive was built against a newer
// glibc and asks for symbols of that version; each is answered here, inside the shared object (hidden, never
// exported), by the oldest version glibc still provides or by an equivalent that 2.28 has.
// Built without link-time optimisation: the version pins are assembler directives, which it does not carry over.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#define KAVNO_HIDDEN __attribute__((visibility("hidden")))

extern "C" {

// libstdc++ reads glibc's `__libc_single_threaded` (2.32) to skip the atomic instructions of reference counts while a
// process has one thread; answering "not single-threaded" for good keeps every count atomic, correct whatever runs.
KAVNO_HIDDEN char __libc_single_threaded = 0;  // NOLINT(bugprone-reserved-identifier)

// std::random_device asks for getentropy (2.25) and arc4random (2.36); the getrandom system call they are made of
// gives the same kernel randomness. Up to 256 bytes, as getentropy promises, come in one call.
KAVNO_HIDDEN int getentropy(void* buffer, std::size_t length) noexcept {
    if (length > 256) return -1;
    auto* bytes = static_cast<unsigned char*>(buffer);
    for (std::size_t filled = 0; filled < length;) {
        const long got = syscall(SYS_getrandom, bytes + filled, length - filled, 0);
        if (got < 0) return -1;  // errno is the system call's (EINTR is retried by callers that care)
        filled += static_cast<std::size_t>(got);
    }
    return 0;
}

KAVNO_HIDDEN std::uint32_t arc4random() {
    std::uint32_t value = 0;
    if (getentropy(&value, sizeof value) != 0) std::abort();
    return value;
}

// stat is a function of its own since glibc 2.33; before, the headers turned it into __xstat with the layout's
// version (1 on x86-64), which every glibc still provides.
int kavno_glibc_2_2_5___xstat(int layout, const char* path, struct stat* status);
__asm__(".symver kavno_glibc_2_2_5___xstat,__xstat@GLIBC_2.2.5");
KAVNO_HIDDEN int stat(const char* path, struct stat* status) noexcept { return kavno_glibc_2_2_5___xstat(1, path, status); }

}  // extern "C"

// The thread functions moved from libpthread into libc in glibc 2.34, under a new version; their GLIBC_2.2.5 version
// is the one every glibc since has (in libpthread.so.0 before 2.34, which the modules name as needed, and in libc
// since). Each wrapper calls that version; pointers stand for glibc's types, which only pass through.
#define KAVNO_PIN_TO_2_2_5(result, name, parameters, arguments)                          \
    extern "C" result kavno_glibc_2_2_5_##name parameters;                               \
    __asm__(".symver kavno_glibc_2_2_5_" #name "," #name "@GLIBC_2.2.5");                \
    extern "C" KAVNO_HIDDEN result name parameters { return kavno_glibc_2_2_5_##name arguments; }

KAVNO_PIN_TO_2_2_5(int, pthread_key_create, (unsigned* key, void (*destructor)(void*)), (key, destructor))
KAVNO_PIN_TO_2_2_5(int, __pthread_key_create, (unsigned* key, void (*destructor)(void*)), (key, destructor))
KAVNO_PIN_TO_2_2_5(int, pthread_key_delete, (unsigned key), (key))
KAVNO_PIN_TO_2_2_5(void*, pthread_getspecific, (unsigned key), (key))
KAVNO_PIN_TO_2_2_5(int, pthread_setspecific, (unsigned key, const void* value), (key, value))
KAVNO_PIN_TO_2_2_5(int, pthread_once, (int* control, void (*routine)()), (control, routine))
KAVNO_PIN_TO_2_2_5(int, pthread_rwlock_rdlock, (void* lock), (lock))
KAVNO_PIN_TO_2_2_5(int, pthread_rwlock_wrlock, (void* lock), (lock))
KAVNO_PIN_TO_2_2_5(int, pthread_rwlock_unlock, (void* lock), (lock))

// pow has a faster version of its own since glibc 2.29; the one every glibc has gives the same correctly rounded
// results in all but rare last bits, and only the statistics of a backtest use it.
// (Declared by <cmath> already, which other headers here bring in: it is hidden by the build's default visibility and
// kept in by the modules' version scripts.)
extern "C" double kavno_glibc_2_2_5_pow(double base, double exponent);
__asm__(".symver kavno_glibc_2_2_5_pow,pow@GLIBC_2.2.5");
extern "C" double pow(double base, double exponent) noexcept { return kavno_glibc_2_2_5_pow(base, exponent); }
