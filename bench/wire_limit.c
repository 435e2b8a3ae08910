/*
 * The physical limit of HTTP over loopback on this machine, for the upload and download
 * benchmarks: minimal clients and servers that move a body with no copy in user space.
 *
 *   wire_limit sink              listens on 127.0.0.1; prints "port N"; reads each request's head,
 *                                splices its Content-Length body to /dev/null, answers 200 with a
 *                                small JSON body and prints "sink BYTES SECONDS" (its own rate,
 *                                from the head's end to the body's last byte)
 *   wire_limit send PORT FILE    POSTs FILE to 127.0.0.1:PORT with sendfile; prints "send SECONDS"
 *   wire_limit serve FILE        listens on 127.0.0.1; prints "port N"; answers every request with
 *                                FILE as its body, sent with sendfile; prints "serve BYTES SECONDS"
 *   wire_limit fetch PORT OUT    GETs /document from 127.0.0.1:PORT and splices the body into OUT;
 *                                prints "fetch SECONDS"
 *
 * The servers run until killed; each connection carries one request and is then closed.
 */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

enum { kPipeBytes = 1 << 20, kHeadLimit = 64 * 1024 };

static double now(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

static void die(const char* what) {
  perror(what);
  exit(1);
}

static int listenLoopback(void) {
  int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener < 0) die("socket");
  struct sockaddr_in address = {0};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  if (bind(listener, (struct sockaddr*)&address, size) != 0) die("bind");
  if (listen(listener, 16) != 0) die("listen");
  if (getsockname(listener, (struct sockaddr*)&address, &size) != 0) die("getsockname");
  printf("port %d\n", ntohs(address.sin_port));
  fflush(stdout);
  return listener;
}

static int connectLoopback(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) die("socket");
  struct sockaddr_in address = {0};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons((uint16_t)port);
  if (connect(fd, (struct sockaddr*)&address, sizeof address) != 0) die("connect");
  return fd;
}

static int sendAll(int fd, const char* data, size_t count) {
  while (count > 0) {
    ssize_t put = send(fd, data, count, MSG_NOSIGNAL);
    if (put <= 0) return -1;
    data += put;
    count -= (size_t)put;
  }
  return 0;
}

/* Reads up to the end of a head into head (NUL-terminated); the bytes after it stay in head too:
 * *headLength is the head's length, *held all bytes read. -1 when the peer closed first. */
static int readHead(int fd, char* head, size_t* headLength, size_t* held) {
  *held = 0;
  for (;;) {
    if (*held + 1 >= kHeadLimit) return -1;
    ssize_t got = recv(fd, head + *held, kHeadLimit - 1 - *held, 0);
    if (got <= 0) return -1;
    *held += (size_t)got;
    head[*held] = '\0';
    char* end = strstr(head, "\r\n\r\n");
    if (end != NULL) {
      *headLength = (size_t)(end - head) + 4;
      return 0;
    }
  }
}

static long long contentLength(const char* head) {
  const char* line = strcasestr(head, "\r\nContent-Length:");
  return line == NULL ? -1 : atoll(line + 17);
}

/* Splices count bytes from the socket into out through a pipe. -1 when the socket ends first. */
static int spliceBody(int socketFd, int out, long long count) {
  int pipeFds[2];
  if (pipe2(pipeFds, O_CLOEXEC) != 0) die("pipe");
  fcntl(pipeFds[1], F_SETPIPE_SZ, kPipeBytes);
  int result = 0;
  while (count > 0) {
    size_t want = count < kPipeBytes ? (size_t)count : (size_t)kPipeBytes;
    ssize_t got = splice(socketFd, NULL, pipeFds[1], NULL, want, SPLICE_F_MOVE | SPLICE_F_MORE);
    if (got <= 0) {
      result = -1;
      break;
    }
    count -= got;
    while (got > 0) {
      ssize_t put = splice(pipeFds[0], NULL, out, NULL, (size_t)got, SPLICE_F_MOVE | SPLICE_F_MORE);
      if (put <= 0) die("splice out");
      got -= put;
    }
  }
  close(pipeFds[0]);
  close(pipeFds[1]);
  return result;
}

static _Noreturn void sink(void) {
  int listener = listenLoopback();
  int devNull = open("/dev/null", O_WRONLY | O_CLOEXEC);
  char* head = malloc(kHeadLimit);
  static const char answer[] =
      "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 17\r\n"
      "Connection: close\r\n\r\n{\"jobID\":\"bench\"}";
  for (;;) {
    int fd = accept4(listener, NULL, NULL, SOCK_CLOEXEC);
    if (fd < 0) continue;
    size_t headLength = 0, held = 0;
    if (readHead(fd, head, &headLength, &held) == 0) {
      const double start = now();
      long long length = contentLength(head);
      long long rest = length - (long long)(held - headLength);
      if (length >= 0 && rest >= 0 && spliceBody(fd, devNull, rest) == 0) {
        const double seconds = now() - start;
        sendAll(fd, answer, sizeof answer - 1);
        printf("sink %lld %.6f\n", length, seconds);
        fflush(stdout);
      }
    }
    shutdown(fd, SHUT_WR);
    close(fd);
  }
}

static int sendFile(int port, const char* path) {
  int file = open(path, O_RDONLY | O_CLOEXEC);
  struct stat info;
  if (file < 0 || fstat(file, &info) != 0) die(path);
  const double start = now();
  int fd = connectLoopback(port);
  char head[256];
  int headLength =
      snprintf(head, sizeof head,
               "POST /upload HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n"
               "Content-Type: application/octet-stream\r\nContent-Length: %lld\r\n\r\n",
               port, (long long)info.st_size);
  if (sendAll(fd, head, (size_t)headLength) != 0) die("send");
  off_t offset = 0;
  while (offset < info.st_size) {
    if (sendfile(fd, file, &offset, (size_t)(info.st_size - offset)) <= 0) die("sendfile");
  }
  char answer[512];
  while (recv(fd, answer, sizeof answer, 0) > 0) {
  }
  printf("send %.6f\n", now() - start);
  close(fd);
  close(file);
  return 0;
}

static _Noreturn void serve(const char* path) {
  int file = open(path, O_RDONLY | O_CLOEXEC);
  struct stat info;
  if (file < 0 || fstat(file, &info) != 0) die(path);
  int listener = listenLoopback();
  char* head = malloc(kHeadLimit);
  for (;;) {
    int fd = accept4(listener, NULL, NULL, SOCK_CLOEXEC);
    if (fd < 0) continue;
    size_t headLength = 0, held = 0;
    if (readHead(fd, head, &headLength, &held) == 0) {
      char answer[256];
      int answerLength = snprintf(answer, sizeof answer,
                                  "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
                                  "Content-Length: %lld\r\n\r\n",
                                  (long long)info.st_size);
      const double start = now();
      off_t offset = 0;
      int failed = sendAll(fd, answer, (size_t)answerLength);
      while (failed == 0 && offset < info.st_size) {
        failed = sendfile(fd, file, &offset, (size_t)(info.st_size - offset)) <= 0;
      }
      if (!failed) {
        printf("serve %lld %.6f\n", (long long)info.st_size, now() - start);
        fflush(stdout);
      }
    }
    shutdown(fd, SHUT_WR);
    close(fd);
  }
}

static int fetch(int port, const char* path) {
  const double start = now();
  int out = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (out < 0) die(path);
  int fd = connectLoopback(port);
  char request[128];
  int requestLength = snprintf(request, sizeof request,
                               "GET /document HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n\r\n", port);
  if (sendAll(fd, request, (size_t)requestLength) != 0) die("send");
  char* head = malloc(kHeadLimit);
  size_t headLength = 0, held = 0;
  if (readHead(fd, head, &headLength, &held) != 0) die("no answer");
  long long length = contentLength(head);
  if (length < 0) die("no length");
  if (held > headLength && write(out, head + headLength, held - headLength) < 0) die("write");
  if (spliceBody(fd, out, length - (long long)(held - headLength)) != 0) die("cut short");
  close(out);
  printf("fetch %.6f\n", now() - start);
  close(fd);
  free(head);
  return 0;
}

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  if (argc == 2 && strcmp(argv[1], "sink") == 0) sink();
  if (argc == 4 && strcmp(argv[1], "send") == 0) return sendFile(atoi(argv[2]), argv[3]);
  if (argc == 3 && strcmp(argv[1], "serve") == 0) serve(argv[2]);
  if (argc == 4 && strcmp(argv[1], "fetch") == 0) return fetch(atoi(argv[2]), argv[3]);
  fprintf(stderr, "usage: wire_limit sink | send PORT FILE | serve FILE | fetch PORT OUT\n");
  return 2;
}
