// hv_socket_activate [--max-starts N] PATH PROGRAM [ARG...]
// Binds a SOCK_SEQPACKET listening socket at PATH (mode 0666) and hands it
// to PROGRAM as socket activation does, started on demand: on the first
// connection, and again on the next connection after it exits. The program
// gets the socket as descriptor 3 with LISTEN_FDS=1 and LISTEN_PID naming
// itself (set in the child after fork, before exec, so a program that execs
// in place, such as setpriv, keeps it right). Prints "started PID" and
// "exited STATUS" lines on standard output, for tests to follow. Ends after
// N starts have exited (default: never) or on SIGTERM/SIGINT, which it
// passes on to a running program; the socket is removed on the way out.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <sysexits.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

volatile sig_atomic_t gStop = 0;
volatile pid_t gChild = 0;

void OnStop(int signal) {
  gStop = 1;
  if (gChild > 0) ::kill(gChild, signal);
}

int Fail(const char* what) {
  std::fprintf(stderr, "hv_socket_activate: %s: %s\n", what, std::strerror(errno));
  return EX_OSERR;
}

int Bind(const std::string& path) {
  struct sockaddr_un address {};
  if (path.size() >= sizeof address.sun_path) return -1;
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) ::unlink(path.c_str());
  int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::bind(fd, reinterpret_cast<struct sockaddr*>(&address), sizeof address) != 0 ||
      ::chmod(path.c_str(), 0666) != 0 || ::listen(fd, SOMAXCONN) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

[[noreturn]] void RunChild(int listening, char** program) {
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::signal(SIGTERM, SIG_DFL);
  ::signal(SIGINT, SIG_DFL);
  if (listening == 3) {
    ::fcntl(3, F_SETFD, 0);
  } else if (::dup2(listening, 3) != 3) {
    ::_exit(EX_OSERR);
  }
  ::close_range(4, ~0u, 0);
  std::string pid = std::to_string(::getpid());
  ::setenv("LISTEN_FDS", "1", 1);
  ::setenv("LISTEN_PID", pid.c_str(), 1);
  ::unsetenv("LISTEN_FDNAMES");
  ::execvp(program[0], program);
  std::fprintf(stderr, "hv_socket_activate: exec %s: %s\n", program[0], std::strerror(errno));
  ::_exit(EX_UNAVAILABLE);
}

// Waits until a client connects (or a stop is asked for).
bool AwaitConnection(int listening) {
  struct pollfd poller {};
  poller.fd = listening;
  poller.events = POLLIN;
  while (!gStop) {
    int ready = ::poll(&poller, 1, -1);
    if (ready > 0) return true;
    if (ready < 0 && errno != EINTR) return false;
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  long maxStarts = -1;
  int first = 1;
  if (argc > 2 && std::strcmp(argv[1], "--max-starts") == 0) {
    maxStarts = std::strtol(argv[2], nullptr, 10);
    first = 3;
  }
  if (argc - first < 2) {
    std::fprintf(stderr, "usage: hv_socket_activate [--max-starts N] PATH PROGRAM [ARG...]\n");
    return EX_USAGE;
  }
  std::string path = argv[first];
  struct sigaction action {};
  action.sa_handler = OnStop;
  ::sigaction(SIGTERM, &action, nullptr);
  ::sigaction(SIGINT, &action, nullptr);
  int listening = Bind(path);
  if (listening < 0) return Fail(path.c_str());
  std::printf("listening %s\n", path.c_str());
  std::fflush(stdout);
  for (long starts = 0; maxStarts < 0 || starts < maxStarts; ++starts) {
    if (!AwaitConnection(listening)) break;
    pid_t child = ::fork();
    if (child < 0) return Fail("fork");
    if (child == 0) RunChild(listening, argv + first + 1);
    gChild = child;
    std::printf("started %d\n", child);
    std::fflush(stdout);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    gChild = 0;
    std::printf("exited %d\n", WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
    std::fflush(stdout);
    if (gStop) break;
  }
  ::unlink(path.c_str());
  return EX_OK;
}
