/* The least a microphone store can do, as the floor of senses_bench's open ears: a TCP server
 * on 127.0.0.1 that takes one connection, skips its upgrade request and answers 101, then
 * blocks in one read() per arrival, unmasks the WebSocket frames it completed and appends their
 * payloads to a buffer, written to a file in FOLDER each time it holds 60 s of 16 kHz 16-bit
 * audio (1,920,000 bytes), as the store writes a segment. It prints its port, and exits at the
 * connection's end.
 *
 *   mic_floor FOLDER
 */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#define SEGMENT_BYTES 1920000

static unsigned char in[1 << 16];
static unsigned char segment[SEGMENT_BYTES + (1 << 16)];

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: mic_floor FOLDER\n");
    return 2;
  }
  const int srv = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_in a = {0};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (srv < 0 || bind(srv, (struct sockaddr*)&a, sizeof a) != 0 || listen(srv, 1) != 0 ||
      getsockname(srv, (struct sockaddr*)&a, &len) != 0) {
    perror("mic_floor: listen");
    return 1;
  }
  printf("%d\n", ntohs(a.sin_port));
  fflush(stdout);
  const int fd = accept(srv, NULL, NULL);
  if (fd < 0) return 1;
  /* The upgrade request, up to its blank line. */
  size_t have = 0;
  for (;;) {
    const ssize_t n = read(fd, in + have, sizeof in - have);
    if (n <= 0) return 1;
    have += (size_t)n;
    unsigned char* end = memmem(in, have, "\r\n\r\n", 4);
    if (end) {
      const size_t used = (size_t)(end + 4 - in);
      memmove(in, in + used, have - used);
      have -= used;
      break;
    }
  }
  static const char ok[] = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n";
  if (write(fd, ok, sizeof ok - 1) != (ssize_t)(sizeof ok - 1)) return 1;
  size_t stored = 0;
  int segments = 0;
  for (;;) {
    /* Whole frames in the buffer: 2 bytes, the extended length, the mask key, the payload. */
    size_t at = 0;
    for (;;) {
      if (have - at < 2) break;
      size_t plen = in[at + 1] & 0x7f, hdr = 2;
      if (plen == 126) {
        if (have - at < 4) break;
        plen = ((size_t)in[at + 2] << 8) | in[at + 3];
        hdr = 4;
      } else if (plen == 127) {
        fprintf(stderr, "mic_floor: frame too long\n");
        return 1;
      }
      const int masked = in[at + 1] & 0x80;
      const size_t need = hdr + (masked ? 4 : 0) + plen;
      if (have - at < need) break;
      const unsigned char* key = in + at + hdr;
      const unsigned char* p = in + at + hdr + (masked ? 4 : 0);
      if ((in[at] & 0x0f) == 0x8) return 0; /* Close */
      for (size_t i = 0; i < plen; ++i) segment[stored + i] = masked ? p[i] ^ key[i & 3] : p[i];
      stored += plen;
      at += need;
      if (stored >= SEGMENT_BYTES) {
        char path[4096];
        snprintf(path, sizeof path, "%s/segment_%d.pcm", argv[1], segments++);
        FILE* f = fopen(path, "wb");
        if (!f || fwrite(segment, 1, stored, f) != stored || fclose(f) != 0) return 1;
        stored = 0;
      }
    }
    memmove(in, in + at, have - at);
    have -= at;
    const ssize_t n = read(fd, in + have, sizeof in - have);
    if (n <= 0) return 0;
    have += (size_t)n;
  }
}
