/* The least a program can do to hand the controller a request: prepare the two spool folders and
 * write one request file the way the control tool does (temporary name, fsync, rename, fsync of
 * the folder). Takes the storage root. */
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

/* Builds a spool under the given root and publishes one status request in its requests folder. The
   first id names both the request and its final file; a second only sets the temporary name apart.
   The root is prepared before its subfolders because mkdir creates no missing parents. */
static void prepare(const char* path) {
    mkdir(path, 0700);
    /* mkdir's mode is cut by the umask and an existing folder keeps its own; chmod gives 0700 in
       both cases. */
    chmod(path, 0700);
}

static void uuid(char out[37]) {
    unsigned char b[16];
    if (getrandom(b, sizeof b, 0) != (ssize_t)sizeof b) memset(b, 0x42, sizeof b);
    /* Version and variant bits of a random UUID: 0x42 stays 0x42 in byte 6 and becomes 0x82 in
       byte 8. */
    b[6] = (unsigned char)((b[6] & 0x0F) | 0x40);
    b[8] = (unsigned char)((b[8] & 0x3F) | 0x80);
    snprintf(out, 37, "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", b[0], b[1], b[2], b[3],
             b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
}

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    char requests[4096], responses[4096], id[37], temporary[128], name[64], text[512];
    snprintf(requests, sizeof requests, "%s/requests", argv[1]);
    snprintf(responses, sizeof responses, "%s/responses", argv[1]);
    prepare(argv[1]);
    prepare(requests);
    prepare(responses);

    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    uuid(id);
    const int length = snprintf(text, sizeof text,
                                "{\n  \"command\": \"status\",\n  \"confirmRecoveryTest\": false,\n  \"confirmSleep\": "
                                "false,\n  \"createdAt\": %.7f,\n  \"id\": \"%s\"\n}",
                                (double)now.tv_sec + (double)now.tv_nsec * 1e-9 - 978307200.0, id);
    snprintf(name, sizeof name, "%s.json", id);
    uuid(id);
    snprintf(temporary, sizeof temporary, ".%s.%s.tmp", name, id);

    /* Create, rename and the last sync go through this descriptor, so they act on one folder even
       if its path changes. */
    const int folder = open(requests, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (folder < 0) return 1;
    const int file = openat(folder, temporary, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (file < 0) return 1;
    /* Synced before the rename, so the final name never stands for half-written content. */
    if (write(file, text, (size_t)length) != length || fsync(file) != 0 || close(file) != 0) return 1;
    if (renameat(folder, temporary, folder, name) != 0 || fsync(folder) != 0) return 1;
    close(folder);
    return 0;
}
