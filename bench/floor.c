/* The floor for a management client's start-up: a static C program that connects to
 * 127.0.0.1:PORT, sends one line, reads the answer and exits. Nothing to load, nothing to set up.
 *
 *   floor PORT [LINE]      (LINE defaults to "PING"; the answer is written to standard output)
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    const char* line = argc > 2 ? argv[2] : "PING";
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_port = htons((unsigned short)atoi(argv[1]));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || connect(fd, (struct sockaddr*)&a, sizeof a) != 0) return 1;
    char buf[512];
    int n = snprintf(buf, sizeof buf, "%s\r\n", line);
    if (write(fd, buf, (size_t)n) != n) return 1;
    ssize_t got = read(fd, buf, sizeof buf);
    if (got <= 0) return 1;
    if (write(1, buf, (size_t)got) != got) return 1;
    close(fd);
    return 0;
}
