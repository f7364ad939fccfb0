/* Ties a running process to the caller's lifetime with a watchdog process.
 *
 * A process can only ask for its own parent-death signal, and that signal follows the thread
 * that forked it rather than the whole process; neither helps for a child that is already
 * running. Instead the caller starts a small watchdog that holds pidfds of the caller and of the
 * child and sleeps in poll(). When the caller's pidfd becomes readable (the caller has ended,
 * however it ended, SIGKILL included) the watchdog kills the child through its pidfd, which
 * cannot hit a recycled pid; when the child ends first, the watchdog just exits.
 *
 * The watchdog is a grandchild: the caller forks an intermediate process that forks the
 * watchdog and exits at once, and the caller reaps the intermediate. The watchdog so never
 * becomes a zombie of the caller, and the caller's own wait calls never see it. The watchdog
 * closes every inherited descriptor except its two pidfds (so that pipes to the child still
 * reach end-of-file when the caller closes them), drops the caller's signal handlers, leaves the
 * caller's session so that terminal signals meant for the caller's job do not end it, and uses
 * only async-signal-safe calls, as a child of a multi-threaded process must.
 *
 * Being a fork, the watchdog shares the caller's memory copy-on-write: pages that the caller
 * changes while the watchdog runs are copied, so a watchdog can cost up to the caller's resident
 * memory at the time of the call for as long as its child runs. */
#define _GNU_SOURCE
#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <stdint.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "zkn_api.h"

static int pidfd_open_of(pid_t pid) {
  return (int)syscall(SYS_pidfd_open, pid, 0);
}

static int pidfd_kill(int pidfd) {
  return (int)syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, NULL, 0);
}

/* close_range over [first, last]; an empty range succeeds. */
static int close_span(int first, int last) {
  if (first > last) return 0;
  return (int)syscall(SYS_close_range, (unsigned)first, (unsigned)last, 0u);
}

/* Closes every descriptor except `keep_a` and `keep_b`. */
static void close_all_but(int keep_a, int keep_b) {
  const int lo = keep_a < keep_b ? keep_a : keep_b;
  const int hi = keep_a < keep_b ? keep_b : keep_a;
  if (close_span(0, lo - 1) == 0 && close_span(lo + 1, hi - 1) == 0 &&
      syscall(SYS_close_range, (unsigned)hi + 1, ~0u, 0u) == 0)
    return;
  /* Kernels without close_range: close one by one up to the descriptor limit. */
  struct rlimit limit;
  int top = 1 << 20;
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < (rlim_t)top)
    top = (int)limit.rlim_cur;
  for (int fd = 0; fd < top; ++fd)
    if (fd != keep_a && fd != keep_b) close(fd);
}

static _Noreturn void run_watchdog(int caller_fd, int child_fd) {
  /* The caller's signal handlers mean nothing here: back to the defaults, nothing blocked. */
  struct sigaction plain = {.sa_handler = SIG_DFL};
  for (int signal_number = 1; signal_number < NSIG; ++signal_number)
    sigaction(signal_number, &plain, NULL);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, NULL);
  setsid();
  prctl(PR_SET_NAME, "zkn-watchdog", 0, 0, 0);
  close_all_but(caller_fd, child_fd);
  struct pollfd watched[2] = {{.fd = caller_fd, .events = POLLIN},
                              {.fd = child_fd, .events = POLLIN}};
  for (;;) {
    int ready = poll(watched, 2, -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      break; /* cannot watch any more: fail safe and end the child */
    }
    if (watched[1].revents != 0) _exit(0); /* the child ended on its own */
    if (watched[0].revents != 0) break;    /* the caller ended */
  }
  pidfd_kill(child_fd);
  _exit(0);
}

int32_t zkn_kill_with_parent(int32_t process_id) {
  if (process_id <= 0) return -1;
  int child_fd = pidfd_open_of(process_id);
  if (child_fd < 0) return -1;
  int caller_fd = pidfd_open_of(getpid());
  if (caller_fd < 0) {
    close(child_fd);
    return -1;
  }
  pid_t middle = fork();
  if (middle == 0) {
    pid_t watchdog = fork();
    if (watchdog == 0) run_watchdog(caller_fd, child_fd);
    _exit(watchdog > 0 ? 0 : 1);
  }
  close(caller_fd);
  close(child_fd);
  if (middle < 0) return -1;
  int status = 0;
  pid_t reaped;
  do {
    reaped = waitpid(middle, &status, 0);
  } while (reaped < 0 && errno == EINTR);
  /* A caller that ignores SIGCHLD has its children reaped by the kernel (ECHILD): the
   * intermediate's answer is lost then, and the watchdog is assumed to run. */
  if (reaped < 0) return errno == ECHILD ? 0 : -1;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : -1;
}
