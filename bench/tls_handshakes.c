// Full TLS handshakes per second against 127.0.0.1:PORT: each of THREADS threads connects,
// completes a handshake with a fresh SSL object (no session offered, so never a resumption),
// sends one "GET PATH" with "Connection: close", reads the answer to its end and closes, for
// SECONDS seconds. Prints the number of completed exchanges and the rate; any failed exchange
// fails the run. wrk cannot measure this: it keeps its SSL objects across reconnections, so
// its next handshake resumes the last session's ticket.
//
//   tls_handshakes PORT PATH THREADS SECONDS CAFILE
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

static int port;
static const char* path;
static SSL_CTX* ctx;
static atomic_long done, failed;
static atomic_int stop;

static int Exchange(void) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  struct sockaddr_in a = {.sin_family = AF_INET, .sin_port = htons((unsigned short)port)};
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int ok = -1;
  SSL* ssl = NULL;
  if (connect(fd, (struct sockaddr*)&a, sizeof a) != 0) goto out;
  ssl = SSL_new(ctx);
  SSL_set_fd(ssl, fd);
  SSL_set1_host(ssl, "127.0.0.1");
  if (SSL_connect(ssl) != 1) goto out;
  char req[256];
  int n = snprintf(req, sizeof req,
                   "GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", path);
  if (SSL_write(ssl, req, n) != n) goto out;
  char buf[4096];
  long got = 0;
  int r;
  while ((r = SSL_read(ssl, buf, sizeof buf)) > 0) {
    if (got == 0 && (r < 12 || memcmp(buf, "HTTP/1.1 200", 12) != 0)) goto out;
    got += r;
  }
  if (got > 0) ok = 0;
out:
  if (ssl != NULL) SSL_free(ssl);
  ERR_clear_error();
  close(fd);
  return ok;
}

static void* Worker(void* arg) {
  (void)arg;
  while (!atomic_load(&stop)) {
    if (Exchange() == 0) {
      atomic_fetch_add(&done, 1);
    } else {
      atomic_fetch_add(&failed, 1);
    }
  }
  return NULL;
}

int main(int argc, char** argv) {
  if (argc != 6) {
    fprintf(stderr, "usage: %s PORT PATH THREADS SECONDS CAFILE\n", argv[0]);
    return 2;
  }
  port = atoi(argv[1]);
  path = argv[2];
  int threads = atoi(argv[3]);
  double seconds = atof(argv[4]);
  ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, NULL);
  if (SSL_CTX_load_verify_locations(ctx, argv[5], NULL) != 1) {
    fprintf(stderr, "cannot load %s\n", argv[5]);
    return 1;
  }
  pthread_t t[64];
  if (threads < 1 || threads > 64) return 2;
  struct timespec t0, t1;
  clock_gettime(CLOCK_MONOTONIC, &t0);
  for (int i = 0; i < threads; ++i) pthread_create(&t[i], NULL, Worker, NULL);
  struct timespec nap = {.tv_sec = (time_t)seconds,
                         .tv_nsec = (long)((seconds - (double)(time_t)seconds) * 1e9)};
  nanosleep(&nap, NULL);
  atomic_store(&stop, 1);
  for (int i = 0; i < threads; ++i) pthread_join(t[i], NULL);
  clock_gettime(CLOCK_MONOTONIC, &t1);
  double elapsed = (double)(t1.tv_sec - t0.tv_sec) + (double)(t1.tv_nsec - t0.tv_nsec) / 1e9;
  printf("%ld exchanges in %.3f s: %.1f/s, %ld failed\n", atomic_load(&done), elapsed,
         (double)atomic_load(&done) / elapsed, atomic_load(&failed));
  return atomic_load(&failed) != 0;
}
