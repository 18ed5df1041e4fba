/* One lookup through the C library's getaddrinfo, as a program linked
 * against it makes: every address of the name, IPv4 and IPv6 alike. Prints
 * "ok N" (N addresses), "notfound CODE" or "failed CODE". */
#include <netdb.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>

static const char *codeName(int code) {
    switch (code) {
        case EAI_NONAME: return "EAI_NONAME";
#ifdef EAI_NODATA
        case EAI_NODATA: return "EAI_NODATA";
#endif
        case EAI_AGAIN: return "EAI_AGAIN";
        case EAI_FAIL: return "EAI_FAIL";
        case EAI_SYSTEM: return "EAI_SYSTEM";
        case EAI_MEMORY: return "EAI_MEMORY";
        default: return "EAI_OTHER";
    }
}

int main(int argc, char **argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: %s NAME\n", argv[0]);
        return 2;
    }
    struct addrinfo hints;
    memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo *found = NULL;
    int code = getaddrinfo(argv[1], NULL, &hints, &found);
    if (code == 0) {
        int count = 0;
        for (struct addrinfo *a = found; a; a = a->ai_next) ++count;
        freeaddrinfo(found);
        printf("ok %d\n", count);
        return 0;
    }
    int missing = code == EAI_NONAME;
#ifdef EAI_NODATA
    missing = missing || code == EAI_NODATA;
#endif
    printf("%s %s\n", missing ? "notfound" : "failed", codeName(code));
    return 0;
}
