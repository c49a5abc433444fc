// ThreadSanitizer builds of the test programs only: a vfork-like clone goes straight to the C
// library. Qt's QProcess starts its child that way (the child shares the parent's memory and
// runs only until its exec, with the parent suspended). The sanitizer's clone interceptor runs its
// after-fork bookkeeping in that child, and so in the parent's memory: the parent is then taken
// for a process forked with threads, its next thread ends the run ("starting new threads after
// multi-threaded fork"), and its own checks and reports stay switched off. Every other clone
// still goes through the sanitizer. Runs on the thread that starts the child.
#include <dlfcn.h>
#include <sched.h>
#include <sys/types.h>

#include <cerrno>
#include <cstdarg>

namespace {

using CloneFn = int (*)(int (*)(void *), void *, int, void *, ...);

CloneFn libcClone() {
  static const CloneFn fn = [] {
    void *libc = dlopen("libc.so.6", RTLD_NOW | RTLD_NOLOAD);
    return libc ? reinterpret_cast<CloneFn>(dlsym(libc, "clone")) : nullptr;
  }();
  return fn;
}

CloneFn sanitizerClone() {
  static const CloneFn fn = reinterpret_cast<CloneFn>(dlsym(RTLD_NEXT, "clone"));
  return fn;
}

}  // namespace

extern "C" int clone(int (*fn)(void *), void *stack, int flags, void *arg, ...) {
  va_list ap;
  va_start(ap, arg);
  pid_t *parentTid = va_arg(ap, pid_t *);
  void *tls = va_arg(ap, void *);
  pid_t *childTid = va_arg(ap, pid_t *);
  va_end(ap);
  const bool vforkLike = (flags & (CLONE_VM | CLONE_VFORK)) == (CLONE_VM | CLONE_VFORK);
  const CloneFn real = vforkLike ? libcClone() : sanitizerClone();
  if (!real) {
    errno = ENOSYS;
    return -1;
  }
  return real(fn, stack, flags, arg, parentTid, tls, childTid);
}
