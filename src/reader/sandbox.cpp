#include "reader/sandbox.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <new>

#ifdef TWKD_HAVE_SECCOMP
#include <seccomp.h>
#endif

#include "core/readers/reader_protocol.h"

#if defined(__SANITIZE_ADDRESS__)
#define TWKD_READER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TWKD_READER_ASAN 1
#endif
#endif

#ifdef TWKD_READER_ASAN
// AddressSanitizer's allocator hooks (sanitizer/allocator_interface.h, which
// GCC does not ship).
extern "C" {
int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*,
                                                                  std::size_t),
                                              void (*free_hook)(const volatile void*));
std::size_t __sanitizer_get_allocated_size(const volatile void* p);
}
#endif

namespace tarnwick::reader {

namespace {

constexpr rlim_t kMaxDescriptors = 256;

[[noreturn]] void out_of_memory() { ::_exit(core::kReaderExitMemory); }

#ifdef TWKD_READER_ASAN
// Live heap bytes; signed, as blocks allocated before the hooks were
// installed are freed without having been counted.
std::atomic<std::int64_t> heap_bytes{0};
std::int64_t heap_limit = 0;

void count_malloc(const volatile void*, std::size_t size) {
  const auto add = static_cast<std::int64_t>(size);
  if (heap_bytes.fetch_add(add, std::memory_order_relaxed) + add > heap_limit) out_of_memory();
}
void count_free(const volatile void* p) {
  heap_bytes.fetch_sub(static_cast<std::int64_t>(__sanitizer_get_allocated_size(p)),
                       std::memory_order_relaxed);
}
#endif

void lower_limit(int resource, rlim_t value) {
  rlimit now{};
  if (::getrlimit(resource, &now) != 0) return;
  now.rlim_cur = std::min(now.rlim_cur, value);
  now.rlim_max = std::min(now.rlim_max, value);
  ::setrlimit(resource, &now);
}

}  // namespace

void limit_process(std::uint64_t memory_mib) {
  // No core dumps, not even through a core-dump handler of the system.
  lower_limit(RLIMIT_CORE, 0);
  ::prctl(PR_SET_DUMPABLE, 0);
  lower_limit(RLIMIT_NOFILE, kMaxDescriptors);
  const std::uint64_t bytes = memory_mib * 1024 * 1024;
#ifdef TWKD_READER_ASAN
  heap_limit = static_cast<std::int64_t>(bytes);
  __sanitizer_install_malloc_and_free_hooks(count_malloc, count_free);
#else
  lower_limit(RLIMIT_AS, static_cast<rlim_t>(bytes));
#endif
  std::set_new_handler(out_of_memory);
}

void limit_cpu_for_next_file(std::uint32_t seconds) {
  rusage used{};
  rlimit limit{};
  if (::getrusage(RUSAGE_SELF, &used) != 0 || ::getrlimit(RLIMIT_CPU, &limit) != 0) return;
  // Whole seconds, rounded up, of what earlier files used.
  const auto spent = static_cast<rlim_t>(used.ru_utime.tv_sec + used.ru_stime.tv_sec + 1);
  limit.rlim_cur = std::min<rlim_t>(spent + seconds, limit.rlim_max);
  ::setrlimit(RLIMIT_CPU, &limit);
}

#ifndef TWKD_HAVE_SECCOMP

std::string filter_calls() { return "this build has no system-call filter (libseccomp)"; }

#else

namespace {

// Calls reading needs with any arguments: reading and examining files,
// memory, threads' housekeeping, time, and ending.
constexpr int kAllowed[] = {
    SCMP_SYS(read),
    SCMP_SYS(readv),
    SCMP_SYS(pread64),
    SCMP_SYS(preadv),
    SCMP_SYS(preadv2),
    SCMP_SYS(lseek),
    SCMP_SYS(close),
    SCMP_SYS(fstat),
    SCMP_SYS(newfstatat),
    SCMP_SYS(stat),
    SCMP_SYS(lstat),
    SCMP_SYS(statx),
    SCMP_SYS(fstatfs),
    SCMP_SYS(statfs),
    SCMP_SYS(access),
    SCMP_SYS(faccessat),
    SCMP_SYS(faccessat2),
    SCMP_SYS(readlink),
    SCMP_SYS(readlinkat),
    SCMP_SYS(getcwd),
    SCMP_SYS(getdents64),
    SCMP_SYS(fcntl),
    SCMP_SYS(dup),
    SCMP_SYS(munmap),
    SCMP_SYS(mremap),
    SCMP_SYS(madvise),
    SCMP_SYS(brk),
    SCMP_SYS(futex),
    SCMP_SYS(set_robust_list),
    SCMP_SYS(get_robust_list),
    SCMP_SYS(rseq),
    SCMP_SYS(set_tid_address),
    SCMP_SYS(sched_yield),
    SCMP_SYS(sched_getaffinity),
    SCMP_SYS(getpid),
    SCMP_SYS(gettid),
    SCMP_SYS(getppid),
    SCMP_SYS(getuid),
    SCMP_SYS(geteuid),
    SCMP_SYS(getgid),
    SCMP_SYS(getegid),
    SCMP_SYS(exit),
    SCMP_SYS(exit_group),
    SCMP_SYS(rt_sigreturn),
    SCMP_SYS(rt_sigprocmask),
    SCMP_SYS(rt_sigaction),
    SCMP_SYS(sigaltstack),
    SCMP_SYS(clock_gettime),
    SCMP_SYS(clock_getres),
    SCMP_SYS(gettimeofday),
    SCMP_SYS(time),
    SCMP_SYS(clock_nanosleep),
    SCMP_SYS(nanosleep),
    SCMP_SYS(getrandom),
    SCMP_SYS(getrusage),
    SCMP_SYS(sysinfo),
    SCMP_SYS(uname),
    SCMP_SYS(poll),
    SCMP_SYS(ppoll),
    SCMP_SYS(pause),
    SCMP_SYS(restart_syscall),
    SCMP_SYS(membarrier),
};

// Flags that let an open write, create or truncate.
constexpr scmp_datum_t kWritingOpen = O_ACCMODE | O_CREAT | O_TRUNC;

// Adds the rules; false when one the helper cannot do without is refused.
bool add_rules(scmp_filter_ctx ctx) {
  // A call this architecture lacks is refused by libseccomp; that is fine.
  for (const int call : kAllowed) seccomp_rule_add(ctx, SCMP_ACT_ALLOW, call, 0);
  bool ok = true;
  const auto need = [&ok](int rc) { ok = ok && rc == 0; };
#ifdef TWKD_READER_ASAN
  // The sanitizers test whether memory is readable by writing it into a
  // pipe of their own; the process can still open nothing for writing.
  seccomp_rule_add(ctx, SCMP_ACT_ALLOW, SCMP_SYS(pipe2), 0);
  seccomp_rule_add(ctx, SCMP_ACT_ALLOW, SCMP_SYS(pipe), 0);
  need(seccomp_rule_add(ctx, SCMP_ACT_ALLOW, SCMP_SYS(write), 0));
#endif
  // Writing only to the answer channel (0) and standard error (2).
  for (const scmp_datum_t fd : {0, 2}) {
    need(seccomp_rule_add(ctx, SCMP_ACT_ALLOW, SCMP_SYS(write), 1, SCMP_A0(SCMP_CMP_EQ, fd)));
    seccomp_rule_add(ctx, SCMP_ACT_ALLOW, SCMP_SYS(writev), 1, SCMP_A0(SCMP_CMP_EQ, fd));
  }
  // Opening files to read them, never to write, create or truncate one.
  need(seccomp_rule_add(ctx, SCMP_ACT_ALLOW, SCMP_SYS(openat), 1,
                        SCMP_A2(SCMP_CMP_MASKED_EQ, kWritingOpen, 0)));
  seccomp_rule_add(ctx, SCMP_ACT_ALLOW, SCMP_SYS(open), 1,
                   SCMP_A1(SCMP_CMP_MASKED_EQ, kWritingOpen, 0));
  // Memory that is never executable: no code arrives after start-up.
  need(seccomp_rule_add(ctx, SCMP_ACT_ALLOW, SCMP_SYS(mmap), 1,
                        SCMP_A2(SCMP_CMP_MASKED_EQ, PROT_EXEC, 0)));
  need(seccomp_rule_add(ctx, SCMP_ACT_ALLOW, SCMP_SYS(mprotect), 1,
                        SCMP_A2(SCMP_CMP_MASKED_EQ, PROT_EXEC, 0)));
  // Threads (a library may start some), never new processes. Without clone3
  // the C library falls back to clone, whose flags the filter can see.
  seccomp_rule_add(ctx, SCMP_ACT_ALLOW, SCMP_SYS(clone), 1,
                   SCMP_A0(SCMP_CMP_MASKED_EQ, CLONE_THREAD, CLONE_THREAD));
  seccomp_rule_add(ctx, SCMP_ACT_ERRNO(ENOSYS), SCMP_SYS(clone3), 0);
  // Signals only to itself (abort raises one).
  const auto self = static_cast<scmp_datum_t>(::getpid());
  need(seccomp_rule_add(ctx, SCMP_ACT_ALLOW, SCMP_SYS(tgkill), 1, SCMP_A0(SCMP_CMP_EQ, self)));
  seccomp_rule_add(ctx, SCMP_ACT_ALLOW, SCMP_SYS(kill), 1, SCMP_A0(SCMP_CMP_EQ, self));
  // Its own limits: reading any, setting only the next file's processor time.
  need(seccomp_rule_add(ctx, SCMP_ACT_ALLOW, SCMP_SYS(prlimit64), 2, SCMP_A0(SCMP_CMP_EQ, 0),
                        SCMP_A2(SCMP_CMP_EQ, 0)));
  need(seccomp_rule_add(ctx, SCMP_ACT_ALLOW, SCMP_SYS(prlimit64), 2, SCMP_A0(SCMP_CMP_EQ, 0),
                        SCMP_A1(SCMP_CMP_EQ, RLIMIT_CPU)));
  seccomp_rule_add(ctx, SCMP_ACT_ALLOW, SCMP_SYS(getrlimit), 0);
  seccomp_rule_add(ctx, SCMP_ACT_ALLOW, SCMP_SYS(setrlimit), 1, SCMP_A0(SCMP_CMP_EQ, RLIMIT_CPU));
  return ok;
}

}  // namespace

std::string filter_calls() {
  // Every other call fails with EPERM, which libraries report as an error of
  // their own, rather than ending the process.
  const scmp_filter_ctx ctx = seccomp_init(SCMP_ACT_ERRNO(EPERM));
  if (ctx == nullptr) return "libseccomp could not make a filter";
  std::string why;
  if (!add_rules(ctx)) {
    why = "libseccomp refused a rule of the filter";
  } else if (const int rc = seccomp_load(ctx); rc != 0) {
    why = std::string("the kernel refused the filter: ") + std::strerror(-rc);
  }
  seccomp_release(ctx);
  return why;
}

#endif

}  // namespace tarnwick::reader
