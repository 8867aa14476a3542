/* linux_launcher.c: starts a Linux program for the Windows test binary running under Wine.
 *
 * Wine starts a Linux executable with only its standard input and output connected and hands
 * back no process to wait for or end, so this launcher does that part. It connects to the test
 * on 127.0.0.1:PORT and then runs the program:
 *
 *   linux_launcher PORT MODES PROGRAM [ARGUMENT...]
 *
 * Each connection starts with one byte naming it: 'c' the control connection, 'd' the data one,
 * whose bytes are the program's standard output (and its standard input with mode i), and 'e'
 * with mode e, the program's standard error. Mode m puts standard error on the data connection
 * too; with neither, the program keeps the launcher's own. Without i its input is /dev/null.
 * Once the program ends the control connection gets "exit N\n" or "signal N\n"; anything read
 * from it, or its end, first ends the program with SIGTERM. A program that cannot be started
 * exits with 127, as a shell reports it. Built with the host compiler, next to the Windows
 * test binary; it is no part of the Linux build. */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

static int dial(int port, char tag) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_in a;
  memset(&a, 0, sizeof a);
  a.sin_family = AF_INET;
  a.sin_port = htons((unsigned short)port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || connect(fd, (struct sockaddr*)&a, sizeof a) != 0 ||
      send(fd, &tag, 1, MSG_NOSIGNAL) != 1) {
    perror("linux_launcher: connect");
    exit(126);
  }
  return fd;
}

int main(int argc, char** argv) {
  if (argc < 4) {
    fprintf(stderr, "usage: linux_launcher PORT MODES PROGRAM [ARGUMENT...]\n");
    return 2;
  }
  /* Wine hands on some of its own descriptors (the test's sockets among them); a peer holding
   * them would keep those sockets alive past their close. */
  if (syscall(SYS_close_range, 3U, ~0U, 0U) != 0) {
    for (int fd = 3; fd < 1024; fd++) close(fd);
  }
  int port = atoi(argv[1]);
  const char* modes = argv[2];
  int input = strchr(modes, 'i') != NULL, ownErr = strchr(modes, 'e') != NULL,
      merged = strchr(modes, 'm') != NULL;
  int ctl = dial(port, 'c'), data = dial(port, 'd'), err = ownErr ? dial(port, 'e') : -1;

  pid_t pid = fork();
  if (pid < 0) {
    perror("linux_launcher: fork");
    return 126;
  }
  if (pid == 0) {
    /* Wine's own signal settings are not the program's. */
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, NULL);
    for (int s = 1; s < NSIG; s++) signal(s, SIG_DFL);
    int in = input ? data : open("/dev/null", O_RDONLY);
    dup2(in, 0);
    dup2(data, 1);
    if (ownErr) dup2(err, 2);
    else if (merged) dup2(data, 2);
    execvp(argv[3], argv + 3);
    _exit(127);
  }
  /* Only the program holds the data ends now, so they end when it and its children do. */
  close(data);
  if (err >= 0) close(err);
  int null = open("/dev/null", O_RDWR);
  dup2(null, 0);
  dup2(null, 1);

  int pidfd = (int)syscall(SYS_pidfd_open, pid, 0);
  struct pollfd p[2] = {{ctl, POLLIN, 0}, {pidfd, POLLIN, 0}};
  for (;;) {
    if (poll(p, pidfd >= 0 ? 2 : 1, pidfd >= 0 ? -1 : 50) < 0 && errno != EINTR) break;
    if (p[0].revents) {
      kill(pid, SIGTERM);
      break;
    }
    if (p[1].revents) break;
    siginfo_t info;
    info.si_pid = 0;
    if (pidfd < 0 && waitid(P_PID, (id_t)pid, &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
        info.si_pid == pid)
      break;
  }
  int st = 0;
  while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  char msg[32];
  int n = WIFEXITED(st) ? snprintf(msg, sizeof msg, "exit %d\n", WEXITSTATUS(st))
                        : snprintf(msg, sizeof msg, "signal %d\n", WTERMSIG(st));
  (void)!send(ctl, msg, (size_t)n, MSG_NOSIGNAL);
  close(ctl);
  return 0;
}
