// Helper process for the pipe tests: a raw sequenced-packet peer of its own, so that the test can
// run it as another user (setpriv).
//   listen FILE    binds and listens at FILE, says "ready", answers one request with "ok" and
//                  its NUL, then waits for the client to hang up
//   connect FILE   connects to FILE, sends "hi", says "reply N" with the reply's length, or
//                  "closed" when the server hung up, or "error ERRNO"
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  struct sockaddr_un sa = {};
  sa.sun_family = AF_UNIX;
  snprintf(sa.sun_path, sizeof sa.sun_path, "%s", argv[2]);
  int fd = socket(AF_UNIX, SOCK_SEQPACKET, 0);
  if (strcmp(argv[1], "listen") == 0) {
    unlink(sa.sun_path);
    if (bind(fd, reinterpret_cast<struct sockaddr*>(&sa), sizeof sa) != 0 || listen(fd, 4) != 0) {
      printf("error %d\n", errno);
      return 1;
    }
    printf("ready\n");
    fflush(stdout);
    int c = accept(fd, nullptr, nullptr);
    char buf[64];
    if (c >= 0 && recv(c, buf, sizeof buf, 0) > 0) send(c, "ok", 3, MSG_NOSIGNAL);
    struct pollfd p = {c, POLLRDHUP, 0};
    poll(&p, 1, 20000);
    unlink(sa.sun_path);
    return 0;
  }
  if (connect(fd, reinterpret_cast<struct sockaddr*>(&sa), sizeof sa) != 0) {
    printf("error %d\n", errno);
    return 0;
  }
  send(fd, "hi", 2, MSG_NOSIGNAL);
  struct pollfd p = {fd, POLLIN, 0};
  poll(&p, 1, 20000);
  char buf[64];
  ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
  if (n > 0)
    printf("reply %zd\n", n);
  else
    printf("closed\n");
  return 0;
}
