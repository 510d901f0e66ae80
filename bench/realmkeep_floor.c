/* The floor for adding a user to a user file: a static C program that does only what any tool
 * must to add one line durably. It reads the whole file in one read, makes one bcrypt hash
 * (libxcrypt, the same library and cost as realmkeep), writes the new line and the old content
 * to a temporary file in one write, syncs it, renames it over the file and syncs the folder.
 * No parsing, no order, no lock, no checks.
 *
 *   realmkeep_floor FILE USER PASSWORD [COST]      (COST defaults to 5)
 */
#include <crypt.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

static int fail(const char* what) {
    perror(what);
    return 1;
}

int main(int argc, char** argv) {
    if (argc < 4) return 2;
    const char* path = argv[1];
    int cost = argc > 4 ? atoi(argv[4]) : 5;
    int in = open(path, O_RDONLY);
    struct stat st;
    if (in < 0 || fstat(in, &st) != 0) return fail(path);

    char random[16];
    char setting[CRYPT_GENSALT_OUTPUT_SIZE];
    struct crypt_data data;
    memset(&data, 0, sizeof data);
    if (getrandom(random, sizeof random, 0) != (ssize_t)sizeof random) return fail("getrandom");
    if (!crypt_gensalt_rn("$2y$", (unsigned long)cost, random, sizeof random, setting,
                          sizeof setting)) {
        return fail("crypt_gensalt_rn");
    }
    const char* hash = crypt_rn(argv[3], setting, &data, sizeof data);
    if (!hash) return fail("crypt_rn");

    size_t head = strlen(argv[2]) + 1 + strlen(hash) + 1;
    size_t size = (size_t)st.st_size;
    char* out = malloc(head + size);
    if (!out) return fail("malloc");
    snprintf(out, head + 1, "%s:%s\n", argv[2], hash);
    if (read(in, out + head, size) != (ssize_t)size) return fail("read");
    close(in);

    size_t pathLength = strlen(path);
    char* temp = malloc(pathLength + 8);
    if (!temp) return fail("malloc");
    snprintf(temp, pathLength + 8, "%s.XXXXXX", path);
    int fd = mkstemp(temp);
    if (fd < 0) return fail(temp);
    if (write(fd, out, head + size) != (ssize_t)(head + size)) return fail("write");
    if (fsync(fd) != 0 || close(fd) != 0) return fail("fsync");
    if (rename(temp, path) != 0) return fail("rename");

    char* slash = strrchr(path, '/');
    char* folder = slash ? strndup(path, (size_t)(slash - path + 1)) : strdup(".");
    int dir = folder ? open(folder, O_RDONLY | O_DIRECTORY) : -1;
    if (dir < 0 || fsync(dir) != 0) return fail("folder");
    close(dir);
    return 0;
}
