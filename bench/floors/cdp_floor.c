/* The floor of the DevTools benchmark: a minimal blocking client of a headless Chromium over
 * its debugging pipe (NUL-terminated JSON, descriptors 3 and 4). It opens one page target (the
 * URL given, else about:blank), waits for the document to be complete, then times `calls`
 * Runtime.evaluate calls of `expression` in the page's session, one write and blocking reads
 * each. Prints one JSON line: {"p50_us":…,"p99_us":…,"cpu_us_per_call":…,"reply_bytes":…}.
 *   cdp_floor <chromium> <calls> <expression> [url]
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <ftw.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static int to_browser = -1, from_browser = -1;
static char *buf;
static size_t buf_len, buf_cap;
static long next_id = 1;

static double now_us(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec * 1e6 + (double)t.tv_nsec / 1e3;
}

static void die(const char *what) {
  fprintf(stderr, "cdp_floor: %s\n", what);
  exit(1);
}

static void write_all(const char *p, size_t n) {
  while (n > 0) {
    ssize_t w = write(to_browser, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) die("write to the browser failed");
    p += w;
    n -= (size_t)w;
  }
}

/* The next whole message, NUL-terminated in place; valid until the next call. */
static char *read_message(size_t *len) {
  static size_t consumed = 0;
  if (consumed > 0) {
    memmove(buf, buf + consumed, buf_len - consumed);
    buf_len -= consumed;
    consumed = 0;
  }
  for (;;) {
    char *end = memchr(buf, '\0', buf_len);
    if (end) {
      *len = (size_t)(end - buf);
      consumed = *len + 1;
      return buf;
    }
    if (buf_cap - buf_len < 65536) {
      buf_cap = buf_cap * 2 + 65536;
      buf = realloc(buf, buf_cap);
      if (!buf) die("out of memory");
    }
    ssize_t r = read(from_browser, buf + buf_len, buf_cap - buf_len);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) die("the browser closed its pipe");
    buf_len += (size_t)r;
  }
}

/* Sends a command and returns its reply (events before it are skipped). */
static char *command(const char *json_tail, size_t *len) {
  static char *out;
  static size_t out_cap;
  const size_t tail_len = strlen(json_tail);
  if (out_cap < tail_len + 64) {
    out_cap = tail_len + 64;
    out = realloc(out, out_cap);
    if (!out) die("out of memory");
  }
  long id = next_id++;
  int n = snprintf(out, out_cap, "{\"id\":%ld,", id);
  memcpy(out + n, json_tail, tail_len + 1); /* with its NUL */
  write_all(out, (size_t)n + tail_len + 1);
  /* The browser writes a reply's id first: {"id":N,"result":… or {"id":N,"error":… */
  char want[64];
  int w = snprintf(want, sizeof want, "{\"id\":%ld,", id);
  for (;;) {
    char *m = read_message(len);
    if (*len <= (size_t)w || strncmp(m, want, (size_t)w) != 0) continue; /* an event */
    if (strncmp(m + w, "\"error\"", 7) == 0) {
      fprintf(stderr, "cdp_floor: %s\n", m);
      exit(1);
    }
    return m;
  }
}

static void string_field(const char *m, const char *key, char *out, size_t cap) {
  char pat[64];
  snprintf(pat, sizeof pat, "\"%s\":\"", key);
  const char *p = strstr(m, pat);
  if (!p) die("field missing in a reply");
  p += strlen(pat);
  size_t i = 0;
  while (*p && *p != '"' && i + 1 < cap) out[i++] = *p++;
  out[i] = '\0';
}

/* The expression as a JSON string literal. */
static char *json_string(const char *s) {
  char *out = malloc(strlen(s) * 6 + 3), *o = out;
  *o++ = '"';
  for (; *s; ++s) {
    unsigned char c = (unsigned char)*s;
    if (c == '"' || c == '\\') {
      *o++ = '\\';
      *o++ = (char)c;
    } else if (c < 0x20) {
      o += sprintf(o, "\\u%04x", c);
    } else {
      *o++ = (char)c;
    }
  }
  *o++ = '"';
  *o = '\0';
  return out;
}

static int remove_entry(const char *path, const struct stat *sb, int flag, struct FTW *ftw) {
  (void)sb, (void)flag, (void)ftw;
  return remove(path);
}

static double cpu_us(void) {
  struct rusage u;
  getrusage(RUSAGE_SELF, &u);
  return (double)(u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e6 + (double)(u.ru_utime.tv_usec + u.ru_stime.tv_usec);
}

static int by_value(const void *a, const void *b) {
  double x = *(const double *)a, y = *(const double *)b;
  return x < y ? -1 : x > y;
}

int main(int argc, char **argv) {
  if (argc < 4) die("usage: cdp_floor <chromium> <calls> <expression> [url]");
  const int calls = atoi(argv[2]);
  const char *url = argc > 4 ? argv[4] : "about:blank";
  char profile[] = "/tmp/cdp-floor-XXXXXX";
  if (!mkdtemp(profile)) die("mkdtemp failed");
  int down[2], up[2];
  if (pipe2(down, O_CLOEXEC) || pipe2(up, O_CLOEXEC)) die("pipe failed");
  pid_t pid = fork();
  if (pid < 0) die("fork failed");
  if (pid == 0) {
    setpgid(0, 0);
    int null = open("/dev/null", O_RDWR);
    dup2(null, 0), dup2(null, 1), dup2(null, 2);
    /* Above 4 first, so that neither end is overwritten or keeps its close-on-exec. */
    int in = fcntl(down[0], F_DUPFD, 10), out = fcntl(up[1], F_DUPFD, 10);
    dup2(in, 3), dup2(out, 4);
    char dir[96];
    snprintf(dir, sizeof dir, "--user-data-dir=%s", profile);
    char *args[] = {(char *)argv[1], "--headless=new", "--remote-debugging-pipe", dir, "--no-first-run",
                    "--no-default-browser-check", "--disable-gpu", "--disable-background-networking",
                    "--disable-component-update", "--disable-sync", "--mute-audio",
                    geteuid() == 0 ? "--no-sandbox" : "--mute-audio", "about:blank", NULL};
    execvp(args[0], args);
    _exit(127);
  }
  close(down[0]);
  close(up[1]);
  to_browser = down[1];
  from_browser = up[0];

  size_t len;
  char *tail = malloc(strlen(url) * 6 + 256);
  char *u = json_string(url);
  sprintf(tail, "\"method\":\"Target.createTarget\",\"params\":{\"url\":%s}}", u);
  char target[128], session[128];
  string_field(command(tail, &len), "targetId", target, sizeof target);
  sprintf(tail, "\"method\":\"Target.attachToTarget\",\"params\":{\"targetId\":\"%s\",\"flatten\":true}}", target);
  string_field(command(tail, &len), "sessionId", session, sizeof session);
  /* Until the page asked for is the document and it is complete. */
  char *ready = malloc(512);
  sprintf(ready, "\"sessionId\":\"%s\",\"method\":\"Runtime.evaluate\",\"params\":{\"expression\":\"document.readyState + ' ' + location.href\",\"returnByValue\":true}}", session);
  char *want = malloc(strlen(url) * 6 + 64);
  char *quoted = json_string(url);
  sprintf(want, "\"value\":\"complete %s", quoted + 1); /* the URL as JSON writes it, with its closing quote */
  for (int tries = 0;; ++tries) {
    if (strstr(command(ready, &len), want)) break;
    if (tries > 3000) die("the page never completed");
    usleep(10000);
  }
  char *expr = json_string(argv[3]);
  char *call = malloc(strlen(expr) + 512);
  sprintf(call, "\"sessionId\":\"%s\",\"method\":\"Runtime.evaluate\",\"params\":{\"expression\":%s,\"returnByValue\":true}}", session, expr);
  double *times = malloc(sizeof(double) * (size_t)calls);
  size_t reply_bytes = 0;
  const double cpu0 = cpu_us();
  for (int i = 0; i < calls; ++i) {
    double t = now_us();
    command(call, &len);
    times[i] = now_us() - t;
    reply_bytes = len;
  }
  const double cpu = (cpu_us() - cpu0) / calls;
  qsort(times, (size_t)calls, sizeof(double), by_value);
  printf("{\"p50_us\":%.1f,\"p99_us\":%.1f,\"cpu_us_per_call\":%.2f,\"reply_bytes\":%zu}\n", times[calls / 2],
         times[(int)(0.99 * (calls - 1))], cpu, reply_bytes);
  fflush(stdout);

  close(to_browser);
  close(from_browser);
  for (int i = 0; i < 200; ++i) {
    if (waitpid(pid, NULL, WNOHANG) == pid) {
      pid = 0;
      break;
    }
    usleep(10000);
  }
  if (pid > 0) {
    kill(-pid, SIGKILL);
    waitpid(pid, NULL, 0);
  }
  nftw(profile, remove_entry, 16, FTW_DEPTH | FTW_PHYS);
  return 0;
}
